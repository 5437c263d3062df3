// Resource-manager control as a module group of qord.
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_shm.h"
#include "qord/spine/qord_hooks.h"

namespace {

void rmm_check_locks(int refresh) { qor_check_locks(-1, refresh); }

void rmm_send(qord_qlink* link) {
  rmc_ext* x = qord_container_of(link, rmc_ext, cmd_link);
  x->rm->state_flags &= ~RMC_QUEUED;
  qor_send_cmd(x->rm, 0);
}

}  // namespace

void qord_rm_init() {
  qord_hook.rmc_open_server = qor_make_Unix_server;
  qord_hook.shm_reclaim = shm_reclaim_shm_segs;
  qord_hook.rmc_check_locks = rmm_check_locks;
  qord_hook.shm_check = shm_chk_shm_segs;
  qord_hook.rmc_reap_children = qor_bury_them;
  qord_hook.rm_send_commands = rmm_send;
  qord_hook.status_rms = rmc_status_rows;
}
