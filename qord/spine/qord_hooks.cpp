// The daemon's slots, built from the module groups' constant tables at start.
#include "qord/spine/qord_hooks.h"

namespace {

qord_hooks_t built;
qord_hooks_t doubled;  // a slot filled by more than one table: that slot set to the second

}  // namespace

// Each slot once, in the order of the table: a slot added to qord_hooks_t but not here would be
// neither built nor checked, so the count below must match.
#define QORD_HOOK_SLOTS(QK_SLOT) \
  QK_SLOT(sec_start)             \
  QK_SLOT(dcfg_init)             \
  QK_SLOT(cdb_read_version)      \
  QK_SLOT(cdb_load)              \
  QK_SLOT(gsi_start)             \
  QK_SLOT(pci_start)             \
  QK_SLOT(obsv_init)             \
  QK_SLOT(cci_open_unix)         \
  QK_SLOT(cci_open_tcp)          \
  QK_SLOT(cci_close_tcp)         \
  QK_SLOT(rmc_open_server)       \
  QK_SLOT(shm_reclaim)           \
  QK_SLOT(rmc_check_locks)       \
  QK_SLOT(shm_check)             \
  QK_SLOT(rh_collect_invalid)    \
  QK_SLOT(rmc_reap_children)     \
  QK_SLOT(complete_responses)    \
  QK_SLOT(obsv_immediate)        \
  QK_SLOT(route_list)            \
  QK_SLOT(pci_flush_sends)       \
  QK_SLOT(send_response)         \
  QK_SLOT(responses_sent)        \
  QK_SLOT(rm_send_commands)      \
  QK_SLOT(qry_continue)          \
  QK_SLOT(acl_reload)            \
  QK_SLOT(dcfg_request)          \
  QK_SLOT(prm_trace)             \
  QK_SLOT(cdb_version_text)      \
  QK_SLOT(status_domain)         \
  QK_SLOT(status_peer_group)     \
  QK_SLOT(status_connections)    \
  QK_SLOT(remote_client_count)   \
  QK_SLOT(status_rms)            \
  QK_SLOT(status_domain_table)   \
  QK_SLOT(dump_reg_events)       \
  QK_SLOT(dump_obsv_lists)       \
  QK_SLOT(dump_cached_tables)    \
  QK_SLOT(stream_hdr_done)       \
  QK_SLOT(stream_msg_done)       \
  QK_SLOT(xcb_kept_written)

#define QK_COUNT_SLOT(slot) +1
static_assert(sizeof(qord_hooks_t) == (0 QORD_HOOK_SLOTS(QK_COUNT_SLOT)) * sizeof(void (*)()),
              "every slot of qord_hooks_t is listed in QORD_HOOK_SLOTS");
#undef QK_COUNT_SLOT

const qord_hooks_t& qord_hook = built;

void qord_install_hooks(std::initializer_list<const qord_hooks_t*> tables) {
  qord_hooks_t h;
  qord_hooks_t twice;
  for (const qord_hooks_t* t : tables) {
#define QK_TAKE_SLOT(slot)      \
  if (t->slot) {                \
    if (!h.slot)                \
      h.slot = t->slot;         \
    else if (h.slot != t->slot) \
      twice.slot = t->slot;     \
  }
    QORD_HOOK_SLOTS(QK_TAKE_SLOT)
#undef QK_TAKE_SLOT
  }
  built = h;
  doubled = twice;
}

std::vector<std::string> qord_hook_faults() {
  std::vector<std::string> v;
#define QK_EMPTY_SLOT(slot)                         \
  if (!built.slot) v.push_back("qord_hook." #slot); \
  if (doubled.slot) v.push_back("qord_hook." #slot " (filled twice)");
  QORD_HOOK_SLOTS(QK_EMPTY_SLOT)
#undef QK_EMPTY_SLOT
  return v;
}
