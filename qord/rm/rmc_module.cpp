// Resource-manager control as a module group of qord.
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_shm.h"
#include "qord/spine/qord_hooks.h"

namespace {

// Fits this group's functions to the slots of the spine's hook table, two of them through wrappers
// that supply the manager id or find the manager from its queue link.
void rmm_check_locks(int refresh) { qor_check_locks(-1, refresh); }

void rmm_send(qord_qlink* link) {
  rmc_ext* x = qord_container_of(link, rmc_ext, cmd_link);
  // Cleared before the write, so the flag no longer says queued if more output arrives.
  x->rm->state_flags &= ~RMC_QUEUED;
  qor_send_cmd(x->rm, 0);
}

}  // namespace

constinit const qord_hooks_t qord_rm_hooks = {
    .rmc_open_server = qor_make_Unix_server,
    .shm_reclaim = shm_reclaim_shm_segs,
    .rmc_check_locks = rmm_check_locks,
    .shm_check = shm_chk_shm_segs,
    .rmc_reap_children = qor_bury_them,
    .rm_send_commands = rmm_send,
    .status_rms = rmc_status_rows,
};
