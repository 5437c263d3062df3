// The match-set module's answers to the lower groups' ports (connected by the program): the
// manager's start answers and change notifications, failures of a start, and the registration
// side's requests to start and stop a match set.
#include <cstdlib>

#include "platform/pmsg/qorp.h"
#include "qord/base/mcp.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/events/events.h"
#include "qord/matchset/matchset.h"
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_port.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"

namespace {

uint32_t lo(uint64_t v) { return uint32_t(v); }
uint32_t hi(uint64_t v) { return uint32_t(v >> 32); }

}  // namespace

// The manager's answer to a start (status RMC_MATCH_*; moved: to `node`).
void sami_on_match_start(ctb* b, const qk_resource_handle_t* h, uint32_t n, uint32_t status,
                         uint64_t node) {
  uint32_t change = (b->flags & CTB_F_MSET_REFRESH) ? SAMI_C_REFRESH : SAMI_C_FIRST;
  uint32_t error = status == RMC_MATCH_MOVED     ? SAMI_E_NOT_ON_NODE
                   : status != RMC_MATCH_STARTED ? SAMI_E_ENUMERATE
                                                 : SAMI_E_NONE;
  uint64_t from = status == RMC_MATCH_MOVED ? node : node_ID;
  sami_match_rsp(b->origin_index, b->origin_seq, h, n, change, error, nullptr, lo(from), hi(from));
}

// One handle's change in one match set (change types 2, 3, 5).
void sami_on_match_change(uint16_t, const qk_resource_handle_t& h, uint32_t index, uint32_t seq,
                          uint32_t change) {
  sami_match_rsp(index, seq, &h, 1, change, SAMI_E_NONE, nullptr, lo(node_ID), hi(node_ID));
}

// A start that its manager cannot answer: it went away (1) or refused access (3).
void sami_on_start_gone(ctb* b, int error) {
  sami_match_rsp(b->origin_index, b->origin_seq, nullptr, 0,
                 (b->flags & CTB_F_MSET_REFRESH) ? SAMI_C_REFRESH : SAMI_C_FIRST, uint32_t(error),
                 nullptr, lo(node_ID), hi(node_ID));
}

// A registration by selection starts its match set; one that already has one (0x40) asks for a
// refresh of it.
void sami_start_for(ctb* reg) {
  if (cmdu_make_sami_cmd(reg, sami_reg_keeps(reg), reg->mset_node,
                         (reg->flags & CTB_F_MSET_SENT) != 0, sami_reg_selection(reg)))
    return;
  // A selection that no match-set request can carry: the registration hears that its resources
  // cannot be found, rather than waiting for resources that never come.
  uint8_t* ced = mcp_make_ced(reg->locale_name, QMSG_2610_413, nullptr);
  evgen_set_time();
  evgen_err_event_notify(reg, &qord_invalid_handle, qorp::kErrEnum, QMSG_2610_413, ced, nullptr, 0,
                         nullptr, 0);
  std::free(ced);
}

void sami_stop_for(ctb* reg) {
  cmdu_make_sami_cmd(reg, sami_reg_keeps(reg), reg->mset_node, false, nullptr);
}
