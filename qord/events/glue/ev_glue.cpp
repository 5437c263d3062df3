// The event side's calls on the command engine and the client side (qord/events/core/
// ev_engine.h), written against their own records.
#include "qord/events/glue/ev_glue.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/base_up_port.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/client/acl.h"
#include "qord/client/cci.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/events/core/ev_engine.h"
#include "qord/events/events.h"
#include "qord/rm/rmc_shm.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

// The engine reads a resource's refresh state by its own names for the same bits.
static_assert(unsigned(ERS_ASSIGN_PENDING) == ENG_RS_ASSIGN_PENDING &&
              unsigned(ERS_ASSIGN_NEW_PENDING) == ENG_RS_ASSIGN_NEW_PENDING &&
              unsigned(ERS_REFRESH_REPORTED) == ENG_RS_REPORTED && ERS_PENDING_MASK == ENG_RS_MASK);

namespace {

var_inst* vi(ev_var* v) { return static_cast<var_inst*>(v->owner); }
rsrc_inst* ri_of(void* p) { return static_cast<rsrc_inst*>(p); }
rh_rec* rh_of(void* p) { return static_cast<rh_rec*>(p); }

}  // namespace

// ---- variable instances ------------------------------------------------------------------------

const cdb_dattr* evx_var_def(ev_var* v) { return vi(v)->def; }
const qk_value_t* evx_var_value(ev_var* v) { return &vi(v)->value; }
const qk_value_t* evx_var_prev(ev_var* v) { return vi(v)->has_prev ? &vi(v)->prev : nullptr; }

void evx_var_store_sample(ev_var* v, const qk_value_t& value) {
  var_inst* p = vi(v);
  inst_store_value(p, p->type, value);
  p->flags &= ~VI_NOT_MONITORED;
}

void evx_var_clear_value(ev_var* v) {
  var_inst* p = vi(v);
  if (cu_dtc_is_pointer_1(p->type)) cu_free_value_1(p->type, &p->value);
  p->value = qk_value_t{};
}

bool evx_var_shm_off(ev_var* v, uint32_t* off) {
  *off = vi(v)->shm_off;
  return *off != 0;
}

// The part lives inside the engine's instance; an instance nobody's registration uses any more
// leaves observation.
void evx_var_maybe_free(ev_var* v) { ev_follow_observation(vi(v)); }
ev_var* evx_var_part(void* owner) { return owner ? &static_cast<var_inst*>(owner)->ev : nullptr; }

uint16_t evx_var_state(ev_var* v) { return vi(v)->flags; }

bool evx_var_has_value(ev_var* v) {
  const var_inst* p = vi(v);
  uint32_t w = p->attr_id / 32;
  return w < p->inst->avail.size() && (p->inst->avail[w] & (1u << (p->attr_id % 32)));
}
char evx_var_kind(ev_var* v) { return vi(v)->kind; }
void* evx_var_rinst(ev_var* v) { return vi(v)->inst; }

void evx_dump_var(ev_var* v, uint32_t id) { dump_instance(vi(v), id); }

void evx_dump_cached(void* rh, uint32_t id) {
  const rsrc_inst* ri = rh ? static_cast<rh_rec*>(rh)->inst : nullptr;
  if (!ri) return;
  for (const cached_attr* a : ri->cache)
    if (a) dump_cached_pattr(ri->cls, a, ri, id);
}

uint8_t evx_var_take_assign(ev_var* v) {
  uint8_t r = vi(v)->refresh;
  vi(v)->refresh = 0;
  return r;
}

int evx_request_monitor(ev_var* v) { return inst_request_monitor_var(vi(v), 'r'); }
int evx_request_stop_monitor(ev_var* v) {
  var_inst* p = vi(v);
  int r = inst_request_stop_monitor_var(p, 'r');
  ev_follow_observation(p);
  return r;
}

void ev_follow_observation(var_inst* v) {
  bool sampled =
      v->def && (v->def->var_type == CDB_VT_COUNTER || v->def->var_type == CDB_VT_QUANTITY);
  // A value whose slot could not be read stays out until its monitoring starts afresh.
  bool want = sampled && v->shm_off != 0 &&
              !(v->flags & (VI_BY_NOTIFY | VI_NOTIFY_FIRST | VI_AWAY | VI_UNDEFINED | VI_SHM_GONE)) &&
              (v->flags & (VI_STARTED_R | VI_STARTED_Q));
  bool observed = v->ev.ol.next != nullptr;
  if (want && !observed) rvo_add_shm_var(&v->ev);
  if (!want && observed) rvo_del_shm_var(&v->ev);
}

void evx_var_shm_bad(ev_var* v) {
  vi(v)->flags |= VI_SHM_GONE;
  inst_set_avail(vi(v), true);
  // A query waiting for the value is answered now ("shared memory is damaged").
  eng_wakeup_ri(vi(v)->inst, 0);
}

// ---- resource instances, handle records ---------------------------------------------------------

void evx_rinst_info(void* p, ev_rinfo* out) {
  *out = ev_rinfo{};
  rsrc_inst* ri = ri_of(p);
  if (!ri) return;
  out->handle = &ri->rec->handle;
  out->rh = ri->rec;
  out->rh_flags = ri->rec->flags;
  out->ri_flags = ri->flags;
  out->node = ri->redirect_node;
  out->cls = ri->cls;
}

bool evx_rinst_cached(void* p, uint32_t id, qk_data_type_t* type, qk_value_t* value) {
  rsrc_inst* ri = ri_of(p);
  if (id >= ri->cache.size() || !ri->cache[id]) return false;
  const cached_attr* e = ri->cache[id];
  if (!(e->flags & CA_CACHED)) return false;
  *type = e->type;
  *value = e->value;
  return true;
}

ev_var* evx_rinst_var(void* p, uint32_t attr_id) {
  rsrc_inst* ri = ri_of(p);
  if (attr_id >= ri->vars.size() || !ri->vars[attr_id]) return nullptr;
  return &ri->vars[attr_id]->ev;
}

bool evx_rinst_chain_once(void* p) {
  rsrc_inst* ri = ri_of(p);
  if (ri->flags & RI_ON_CHAIN) return false;
  ri->flags |= RI_ON_CHAIN;
  return true;
}

void* evx_rh_get(uint16_t class_id, const qk_resource_handle_t* h) {
  cls_ext* ce = cls_ext_of(class_id);
  QORD_ASSERT(ce, class_id, 0, "event resource of a class that is not loaded");
  return rh_find_or_add(ce, *h);
}

void evx_rh_ref(void* rh, int delta) {
  if (delta > 0)
    rh_ref(rh_of(rh));
  else
    rh_unref(rh_of(rh));
}
uint16_t evx_rh_flags(void* rh) { return rh_of(rh)->flags; }
void* evx_rh_rinst(void* rh) { return rh_of(rh)->inst; }

uint16_t evx_node_of_handle(const ctb* b, const qk_resource_handle_t* h) {
  if ((h->header & CU_RSRC_KIND_MASK) != CU_RSRC_FIXED) return CU_RSRC_NO_NODE;
  uint32_t scope = b->flags & CTB_F_SCOPE_MASK;
  if (scope == 0 || (scope & CTB_F_SCOPE_LOCAL)) return 0xFFFF;
  uint64_t id = cu_get_resource_node_id_1(h);
  if (id == node_ID || !base_up().node_of_id) return 0xFFFF;
  return base_up().node_of_id(&cluster_domain_info[scope == CTB_F_SCOPE_SR ? 0 : 1], id);
}

uint16_t evx_local_node(const ctb* b) {
  uint32_t scope = b->flags & CTB_F_SCOPE_MASK;
  if (scope == CTB_F_SCOPE_SR) return uint16_t(node_number_SR);
  if (scope == CTB_F_SCOPE_DM && base_up().node_of_id)
    return base_up().node_of_id(&cluster_domain_info[1], node_ID);
  return 0xFFFF;
}

// A management server's registrations reach a managed node on a pseudo-connection named after
// the server (the managers here see who asks); their events name this node, where they happened,
// or the server would take every managed node's event for its own.
const char* evx_event_node_name(const cci_conn* s) {
  if (s->fd < 0 && s->domain == &cluster_domain_info[2] && local_node_name_count > 0 &&
      local_node_names[0][0])
    return local_node_names[0];
  return s->node_name ? s->node_name : "";
}

int evx_rm_segment(uint16_t rm_id) {
  rsrc_mgr_ctrl* rm = cdbi_rm(rm_id);
  seg_ctrl* s = rm ? shm_seg_of(rm) : nullptr;
  return s ? s->shmid : -1;
}

// ---- blocks and commands ------------------------------------------------------------------------

ctb* evx_ctb_by_index(int32_t index) {
  return static_cast<ctb*>(get_ptr_for_index(idxctrl_cmd_trkng_blk, index));
}

void evx_ctb_add_target(ctb* b, bool peer, void* rh, uint16_t flags, uint16_t node, uint16_t hop) {
  void*& slot = peer ? b->peer_targets : b->local_targets;
  rhcl* l = static_cast<rhcl*>(slot);
  // A resource already waiting in the list (the handle a registration by handle was formatted
  // with) is not listed twice.
  if (l)
    for (uint32_t i = l->proc_cursor; i < l->count; ++i)
      if (l->e[i].rec == rh) {
        l->e[i].flags |= flags;
        return;
      }
  if (!l) l = alloc_rhcl(b, 4);
  l = rhcl_add(l, rh_of(rh), peer ? node : 0xFFFF, hop);
  l->e[l->count - 1].flags |= flags;
  slot = l;
}

uint16_t evx_hop_count() { return ctb_hop_count; }
void evx_ctb_route(ctb* b) { ctb_queue_for_routing(b); }
void evx_ctb_free_check(ctb* b) { free_ctb_check(b); }

void evx_make_punreg_cmd(ctb* reg, void* const* rhs, uint32_t count, int kind) {
  ev_reg* r = reg_of(reg);
  if (!r || count == 0) return;
  ctb* p = alloc_ctb(
      1, reg->locale, reg->locale_len, reg->identity,
      CTB_F_INTERNAL | (reg->flags & (CTB_F_SCOPE_MASK | CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED)));
  p->kind = CTB_K_PARTIAL_UNREG;
  p->class_id = reg->class_id;
  p->version = reg->version;
  p->origin_index = reg->trk_index;
  p->origin_seq = reg->seq;
  uint8_t* q = mcp_get_next_mcmd_buf(p, ev_punreg_req_size, 1);
  qk::put_h32(q + 0, ev_punreg_req_size);
  qk::put_h32(q + 8, r->reg_id);
  qk::put_h32(q + 12, uint32_t(kind));
  p->cmd_buf->slots[0].len = ev_punreg_req_size;
  p->cmd_buf->slots_used = 1;
  for (uint32_t i = 0; i < count; ++i) {
    rh_rec* rec = rh_of(rhs[i]);
    uint16_t node = evx_node_of_handle(reg, &rec->handle);
    bool peer = !(node == 0xFFFF || node == evx_local_node(reg));
    evx_ctb_add_target(p, peer, rec, 0, node, peer ? ctb_hop_count : 0);
  }
  QTRC(TRC_REG, "reg: proxy unregistration of %u resources of registration %u, kind %d\n", count,
       r->reg_id, kind);
  ctb_queue_for_routing(p);
}

void evx_stop_monitor(void* const* vars, uint32_t count) {
  // One request per class and kind of attribute.
  std::map<std::pair<uint16_t, char>, std::vector<var_inst*>> groups;
  for (uint32_t i = 0; i < count; ++i) {
    auto* v = static_cast<var_inst*>(vars[i]);
    groups[{v->inst->cls->class_id, v->kind}].push_back(v);
  }
  for (auto& [key, vs] : groups) {
    for (size_t i = 0; i < vs.size(); ++i) vs[i]->chain = i + 1 < vs.size() ? vs[i + 1] : nullptr;
    cmdu_stop_monitor(1, key.first, vs[0], uint32_t(vs.size()));
  }
}

void evx_stop_caching(void* const* rinsts, uint32_t count, char kind, uint32_t nids,
                      const uint32_t* ids) {
  if (count == 0 || nids == 0) {
    for (uint32_t i = 0; i < count; ++i) ri_of(rinsts[i])->flags &= ~RI_ON_CHAIN;
    return;
  }
  for (uint32_t i = 0; i < count; ++i)
    ri_of(rinsts[i])->chain = i + 1 < count ? ri_of(rinsts[i + 1]) : nullptr;
  inst_request_stop_pattr_caching(ri_of(rinsts[0]), count, kind, nids, ids);
}

// Match sets are the match-set side's (through the engine's port, which the daemon checks at
// start). A registration's end reaches the other nodes as the engine's remote unregistration.
void evx_remove_match_set(ctb* b) {
  if (eng_up().remove_sami) eng_up().remove_sami(b);
}
void evx_make_sami_cmd(ctb* b) {
  if (eng_up().make_sami) eng_up().make_sami(b);
}
void evx_make_runreg_cmd(ctb* b) { cmdu_make_runreg_cmd(b); }
// A local client's registration follows a resource (or class) that another node serves now,
// with two hops: there, and back here should that node name yet another one.
void evx_redirect_command(ctb* b, void* ri) {
  rsrc_inst* r = static_cast<rsrc_inst*>(ri);
  cmdu_redirect_command(b, r->redirect_node, r->kind == 'D' ? nullptr : r->rec, 0, 2);
}

void ev_resource_moved(rsrc_inst* ri, uint16_t) {
  std::vector<ev_var*> vars;
  for (var_inst* v : ri->vars)
    if (v && var_has_regs(v)) vars.push_back(&v->ev);
  if (!vars.empty()) reg_redirect(vars.data(), uint32_t(vars.size()));
}

void evx_send_rh_to_unlink(ctb* b, void* const* rhs, uint32_t count) {
  if (count == 0) return;
  std::vector<qk_resource_handle_t> hs;
  for (uint32_t i = 0; i < count; ++i) hs.push_back(rh_of(rhs[i])->handle);
  eng_up().unlink_at_peer(b, hs.data(), count);
}
// A registration whose node is gone watches here again: forwarded to this node with the last
// hop, so that it is not sent on even while the instance still names another node (its
// redirection is reset right after). A resource that left the registration meanwhile is not
// taken back.
void evx_resend_local(ctb* b, void* const* rhs, uint32_t count) {
  uint16_t me = uint16_t(node_number_SR);
  if (count == 0) {
    cmdu_redirect_command(b, me, nullptr, 0, 1);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) cmdu_redirect_command(b, me, rh_of(rhs[i]), 0, 1);
}
// A handle record keeps no redirection of its own here: the redirect node is the instance's,
// and a resource that moved keeps it (its registrations follow it there).
void evx_rh_clear_redirect(void*) {}

void evx_assign_handles(ctb* q, const qk_resource_handle_t* handles, uint32_t count) {
  if (count) cmdu_assign_rsrc_hndls_n(q, handles, count);
}

bool evx_ctb_take_local_targets(ctb* from, ctb* to) {
  rhcl* l = local_list(from);
  if (!l) return false;
  for (uint32_t i = l->proc_cursor; i < l->count; ++i)
    evx_ctb_add_target(to, false, l->e[i].rec, l->e[i].flags, l->e[i].node, l->e[i].hops);
  free_rhcl(l);
  from->local_targets = nullptr;
  return true;
}

bool evx_node_id_of(int domain, uint16_t node, uint64_t* id) {
  if (domain < 0 || domain > 1 || !base_up().id_of_node) return false;
  return base_up().id_of_node(&cluster_domain_info[domain], node, id);
}

void evx_rinst_reset_redir(void* ri) {
  if (ri) inst_reset_redir_state(ri_of(ri));
}

bool evx_acl_check(ctb* b, void*) { return acl_check(b, 0) == 0; }

// ---- responses ----------------------------------------------------------------------------------

void evx_queue_event(ctb* b, const uint8_t* rec, uint32_t len, const uint8_t* trailer) {
  cci_conn* s = b->session;
  if (!s) return;
  uint32_t size = len + (trailer ? qorp::kRspTrailerSize : 0);
  uint8_t order = qk::host_is_little() ? qorp::kOrderLittle : qorp::kOrderBig;
  uint8_t* out = mcp_get_next_rsp_buf(s, size, 1, order);
  std::memcpy(out, rec, len);
  if (trailer) {
    std::memcpy(out + len, trailer, qorp::kRspTrailerSize);
    qk::put_h32(out + qorp::kRspLength, size);
    qk::put_h32(out + qorp::kRspTrailer, len);
  }
}

void evx_complete_responses() { mcp_complete_response_queue(); }

uint8_t* evx_make_ced(const char* locale, int msg_no, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  uint8_t* r = mcp_vmake_ced(locale, msg_no, fmt, ap);
  va_end(ap);
  return r;
}

uint8_t* evx_make_ced_cu(const char* locale, const cu_error_t* e) {
  return mcp_make_ced_from_cu_error(locale, e);
}
