// The event module's place in the daemon: the spine's observation and trace-dump slots, and
// what the program puts in the lower groups' ports besides the registration commands:
// evaluation of instances the engine changed, undefined resources, failed event-state queries.
#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "qord/base/ctb.h"
#include "qord/client/cci.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/events/events.h"
#include "qord/events/glue/ev_glue.h"
#include "qord/spine/qord_hooks.h"

// Instances whose values or states the engine changed: their observation follows their
// monitoring, then they are evaluated. The engine calls this while it reads a manager's stream
// and completes the client responses after the whole stream, so that the events of one stream
// travel to each session in one message.
void ev_eval_chain(var_inst* chain) {
  ev_chain c{};
  for (var_inst* v = chain; v; v = v->chain) {
    ev_follow_observation(v);
    if (var_has_regs(v)) ev_chain_add(&c, &v->ev);
  }
  if (!c.first) return;
  bool was = ev_defer_completion;
  ev_defer_completion = true;
  evgen_eval(c.first, -1, 0);
  ev_defer_completion = was;
}

// A manager reported resources undefined: they leave the registrations by handle of their class.
void ev_undefine_reg(ctb* reg, const qk_resource_handle_t* h, uint32_t count) {
  if (count) reg_remove_from_event_rsrc_list(reg, h, count, 0);
}

namespace {

// The first string argument of an error-data record, or null.
const char* first_string_arg(const uint8_t* ced) {
  if (!ced || qk::get_h32(ced + 8) == 0) return nullptr;
  if (qk::get_h32(ced + 12) != 5) return nullptr;
  uint64_t off = qk::get_h64(ced + 12 + 8);
  uint32_t body = qk::get_h32(ced);
  if (off >= body) return nullptr;
  const char* s = reinterpret_cast<const char*>(ced + 12 + off);
  return std::memchr(s, 0, body - off) ? s : nullptr;
}

}  // namespace

// An event-state query that failed on a node (0x40007): the registration hears of it as an
// error event; the query's answer counts the events sent.
int ev_qevent_error(ctb* b, const qk_resource_handle_t* h, uint32_t error, const char* ffdc,
                    const uint8_t* ced) {
  uint32_t reg_id = 0;
  if (b->cmd_buf && b->cmd_buf->slots_used > 0 && b->cmd_buf->slots[0].len >= 16)
    reg_id = qk::get_h32(b->cmd_buf->slots[0].buf + 12);
  ctb* reg = reg_get_reg_ctb(b->session, reg_id, -1);
  if (!reg) return 0;
  const char* node = first_string_arg(ced);
  evgen_set_time();
  int sent = evgen_err_event_notify(reg, h, error, 0, ced, ffdc, EVF_QUERY_EVENT,
                                    node ? node : "Unknown_Node_Name", 0);
  return sent;
}

constinit const qord_hooks_t qord_events_hooks = {
    .obsv_init = rvo_init_obsv_groups,
    .obsv_immediate = rvo_immediate,
    .dump_reg_events = dump_reg_events,
    .dump_obsv_lists = dump_obsv_lists,
};
