/*
 * Stands in for the engine around the event code, so that registrations and evaluations can run in
 * a unit test without daemon, sockets or resource managers. Tests build classes, managers,
 * handles, variables, sessions and registration blocks through engine's methods; registered()
 * passes a block to reg_register(), and push() stores a value and runs evgen_eval(). The event
 * code calls back through the evx_ functions, which find the test's objects through the global
 * current and mostly log what was asked in calls, targets or queued. take() decodes the queued
 * records for the test to compare. An engine has to exist before these calls are made, and only
 * the latest one is seen.
 */
#include "qord/events/tests/fake/fake_engine.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_event_record.h"
#include "qord/base/mcp_req.h"
#include "qord/spine/qord_util.h"
#include "qord/spine/qord_xcb.h"

namespace fake {

// Set by the constructor and cleared at the end of the destructor. A second live engine would take
// over all callbacks.
engine* current = nullptr;

namespace {

// Backing store for the global lookup tables. The engine's vectors own the objects; these hold
// plain pointers indexed by id.
std::vector<rsrc_class_ctrl*> g_class_ptrs;
std::vector<rsrc_mgr_ctrl*> g_rm_ptrs;

// Rebuilds the class table after a class is added. Classes 3 and 5 give six entries, null except
// at 3 and 5, and CDB_max_class_id 5. The global pointer is set again because assign() may move
// the storage.
void sync_class_table() {
  uint16_t max = 0;
  for (auto& c : current->classes) max = std::max(max, c->class_id);
  g_class_ptrs.assign(max + 1u, nullptr);
  for (auto& c : current->classes) g_class_ptrs[c->class_id] = c.get();
  rsrc_class_ctrl_ptrs = g_class_ptrs.data();
  CDB_max_class_id = max;
}

void sync_rm_table() {
  uint16_t max = 0;
  for (auto& r : current->rms) max = std::max(max, r->rm_ID);
  g_rm_ptrs.assign(max + 1u, nullptr);
  for (auto& r : current->rms) g_rm_ptrs[r->rm_ID] = r.get();
  rsrc_mgr_ctrl_ptrs = g_rm_ptrs.data();
  CDB_max_rm_id = max;
}

// The cast is right only while ev is the first member of var.
var* as_var(ev_var* v) { return reinterpret_cast<var*>(v); }

// A simple error-data record: no arguments but the ints and strings given, the message text
// "msg <n>".
uint8_t* make_ced(const std::string& text, const std::vector<std::pair<int, std::string>>& args) {
  // The record is a 12-byte header (body length, offset of the text, argument count) and a body of
  // 16-byte argument entries, the text, then the string arguments. Offsets count from the start of
  // the body. For "msg 7" with arguments "ab" and 9, the entries take 32 bytes, the text starts at
  // 32, "ab" at 32 + 5 + 1 = 38, and the body is 41 bytes long.
  uint32_t n = uint32_t(args.size());
  std::vector<uint8_t> body(16 * n);
  std::string strings;
  uint32_t str_base = 16 * n + uint32_t(text.size()) + 1;
  for (uint32_t i = 0; i < n; ++i) {
    // Type 5 is a string and stores the offset of its text. Every other type is written as type 0
    // with the number itself, which has to be given as decimal text.
    if (args[i].first == 5) {
      qk::put_h32(&body[16 * i], 5);
      qk::put_h64(&body[16 * i + 8], str_base + strings.size());
      strings += args[i].second;
      strings.push_back('\0');
    } else {
      qk::put_h32(&body[16 * i], 0);
      qk::put_h64(&body[16 * i + 8], uint64_t(std::stoll(args[i].second)));
    }
  }
  body.insert(body.end(), text.begin(), text.end());
  body.push_back(0);
  body.insert(body.end(), strings.begin(), strings.end());
  // Allocated with malloc because the receiver releases it with free(), as registered() does.
  auto* r = static_cast<uint8_t*>(std::malloc(12 + body.size()));
  qk::put_h32(r, uint32_t(body.size()));
  qk::put_h32(r + 4, 16 * n);
  qk::put_h32(r + 8, n);
  std::memcpy(r + 12, body.data(), body.size());
  return r;
}

}  // namespace

// Makes a definition with a zero initial value. The name pointer is kept, not copied, so it must
// outlive the class; string literals do.
cdb_dattr dattr(uint32_t id, const char* name, qk_data_type_t t, uint32_t vt,
                rsrc_variable_class_ctrl* vc) {
  cdb_dattr a{};
  a.name = name;
  a.attr_id = id;
  a.data_type = t;
  a.var_type = vt;
  a.var_class = vc;
  return a;
}

cdb_pattr pattr(uint32_t id, const char* name, qk_data_type_t t) {
  cdb_pattr a{};
  a.name = name;
  a.attr_id = id;
  a.data_type = t;
  return a;
}

engine::engine() { current = this; }

// Tears down from the users to the used: registrations go first, while variables, handles and
// current still exist for any callback, and the global tables are cleared last. Blocks and
// sessions come from calloc, hence free().
engine::~engine() {
  for (cci_conn* s : sessions) reg_unreg_event_all(s);
  for (ctb* b : blocks) {
    free_event_reg(b);
    if (b->cmd_buf) free_xcb(b->cmd_buf);
    remove_ptr_for_index(&idxctrl_cmd_trkng_blk, int(b->trk_index));
    std::free(b);
  }
  for (cci_conn* s : sessions) std::free(s);
  for (auto& v : vars) {
    rvo_del_shm_var(&v->ev);
    // A variable made for an id that the class does not define has no def and therefore no type.
    qk_data_type_t t = v->def ? v->def->data_type : QK_UNKNOWN;
    cu_free_value_1(t, &v->value);
    if (v->has_prev) cu_free_value_1(t, &v->prev);
  }
  for (auto& i : ris)
    for (auto& [id, c] : i->cache) cu_free_value_1(c.type, &c.value);
  rsrc_class_ctrl_ptrs = nullptr;
  CDB_max_class_id = 0;
  rsrc_mgr_ctrl_ptrs = nullptr;
  CDB_max_rm_id = 0;
  current = nullptr;
}

// Adds a class and publishes it in the global table. The returned pointer stays valid when more
// classes are added, because each class is allocated on its own.
rsrc_class_ctrl* engine::add_class(uint16_t id, std::vector<cdb_dattr> dattrs,
                                   std::vector<cdb_pattr> pattrs) {
  auto c = std::make_unique<rsrc_class_ctrl>();
  c->class_id = id;
  c->name = "ZOV.Test";
  c->rsrc_dattrs = std::move(dattrs);
  // The same definitions serve both lists, so a test can use one attribute id for a class variable
  // and a resource variable alike.
  c->class_dattrs = c->rsrc_dattrs;
  c->rsrc_pattrs = std::move(pattrs);
  c->nodeids_attr_id = -1;
  c->locator_id = 0xFFFF;
  c->class_handle.header = id;
  c->class_handle.field1 = 0xFFFF;
  for (auto& w : c->class_handle.id) w = 0xFFFFFFFF;
  // Classes and managers may be added in either order: a class takes the first manager here, or
  // gets one later from add_rm().
  if (!rms.empty()) c->rm = rms.front().get();
  classes.push_back(std::move(c));
  sync_class_table();
  return classes.back().get();
}

rsrc_mgr_ctrl* engine::add_rm(uint16_t id, bool shm) {
  auto r = std::make_unique<rsrc_mgr_ctrl>();
  r->rm_ID = id;
  r->rm_name = "ZOV.TestRM";
  r->state_flags = shm ? RMC_USES_SHM : 0;
  rms.push_back(std::move(r));
  sync_rm_table();
  // Only classes still without a manager are attached. After add_class(1), add_rm(2), add_rm(3),
  // class 1 belongs to manager 2.
  for (auto& c : classes)
    if (!c->rm) c->rm = rms.back().get();
  return rms.back().get();
}

// Returns the handle record for number n of a class, creating it with one reference on first use,
// so repeated calls give the same object. The class id is the low 13 bits of the header, and n
// sits in the last id word.
rh* engine::handle(uint16_t class_id, uint32_t n) {
  for (auto& r : rhs)
    if ((r->h.header & 0x1FFF) == class_id && r->h.id[3] == n) return r.get();
  auto r = std::make_unique<rh>();
  r->h.header = class_id;
  r->h.field1 = 0xFFFF;
  r->h.id[0] = 0x1234;
  r->h.id[1] = 0x5678;
  r->h.id[2] = 7;
  r->h.id[3] = n;
  r->refs = 1;
  rhs.push_back(std::move(r));
  return rhs.back().get();
}

// Returns the one instance of a handle, linked in both directions. The class has to be added
// first, because variable() reads its definitions through cls.
ri* engine::instance(rh* r) {
  if (r->inst) return r->inst;
  auto i = std::make_unique<ri>();
  i->rec = r;
  i->cls = cdbi_class(r->h.header & 0x1FFF);
  r->inst = i.get();
  ris.push_back(std::move(i));
  return ris.back().get();
}

// Returns the instance's variable for an attribute, creating it on first use. Variables are looked
// up by attribute id alone, so kind counts only in the creating call: 'D' takes the class
// definitions, anything else the resource ones.
var* engine::variable(ri* i, uint32_t attr_id, char kind) {
  auto it = i->vars.find(attr_id);
  if (it != i->vars.end()) return it->second;
  auto v = std::make_unique<var>();
  const auto& t = kind == 'D' ? i->cls->class_dattrs : i->cls->rsrc_dattrs;
  for (const cdb_dattr& a : t)
    if (a.attr_id == attr_id) v->def = &a;
  v->inst = i;
  v->kind = kind;
  ev_var_init(&v->ev, v.get());
  // A pointer value is not taken over: the copy would be shallow, and the destructor frees
  // v->value, which would release the class's initial value.
  if (v->def && v->def->var_type != CDB_VT_QUANTUM && !cu_dtc_is_pointer_1(v->def->data_type))
    v->value = v->def->initial;
  i->vars[attr_id] = v.get();
  vars.push_back(std::move(v));
  return vars.back().get();
}

// Makes a zeroed session owned by the engine. A peer session differs from a client's by its
// descriptor, -1 instead of 5.
cci_conn* engine::session(bool peer, uint8_t version) {
  auto* s = static_cast<cci_conn*>(std::calloc(1, sizeof(cci_conn)));
  std::memcpy(s->tag, "BCCL", 4);
  s->fd = peer ? -1 : 5;
  s->version = version;
  s->reg_split[0] = 0xFF;  // row mask
  s->reg_split[1] = 8;     // row shift
  s->reg_split[2] = 0xFF;  // slot mask
  s->reg_split[3] = 0;     // slot shift
  s->node_name = "nodeA";
  sessions.push_back(s);
  return s;
}

// Builds a tracking block together with the register command it would have come from, but does not
// register it. The block is owned by the engine.
ctb* engine::reg_block(cci_conn* s, uint16_t class_id, uint32_t code, uint32_t reg_id,
                       uint32_t options, uint32_t attr_id, const char* expr, const char* rearm,
                       std::vector<uint32_t> ret, char kind) {
  // Room for one slot follows the structure, matching nslots below.
  auto* b = static_cast<ctb*>(std::calloc(1, sizeof(ctb) + sizeof(ctb_slot)));
  std::memcpy(b->magic, "0BTC", 4);
  b->session = s;
  b->version = uint8_t(s->version);
  b->class_id = class_id;
  b->kind = CTB_K_REGISTER;
  b->nslots = 1;
  // The index makes the block reachable through evx_ctb_by_index(). It is also written into the
  // command, and the destructor removes it.
  b->trk_index = uint32_t(save_ptr_get_index(&idxctrl_cmd_trkng_blk, b));
  b->seq = 1000 + b->trk_index;
  if (code == qorp::kCmdRegClassEvent) b->flags |= CTB_F_CLASS;
  qk::Writer w;
  // The fixed part is reserved as zeros and filled in further down, once the offsets are known.
  // With two return ids the expression starts at kRegIds + 8.
  w.zeros(req::kRegIds);
  for (uint32_t id : ret) w.h32(id);
  uint32_t eoff = uint32_t(w.size());
  w.cstr(expr);
  // All ones means that there is no rearm expression; an empty string would still be written and
  // get a real offset.
  uint32_t roff = 0xFFFFFFFF;
  if (rearm) {
    roff = uint32_t(w.size());
    w.cstr(rearm);
  }
  w.align(8);
  // Taken only after the last append, since growing the writer may move its buffer.
  uint8_t* p = w.data();
  qk::put_h32(p + req::kLength, uint32_t(w.size()));
  qk::put_h32(p + req::kCode, code);
  qk::put_h32(p + req::kCmdId, 77);
  qk::put_h32(p + req::kRegId, reg_id);
  qk::put_h32(p + req::kRegZero, b->trk_index);
  qk::put_h32(p + req::kRegTrkIndex, b->trk_index);
  qk::put_h32(p + req::kRegOptions, options);
  p[req::kRegKind] = uint8_t(kind);
  qk::put_h32(p + req::kRegEventAttr, attr_id);
  qk::put_h32(p + req::kRegExprOff, eoff);
  qk::put_h32(p + req::kRegRearmOff, roff);
  qk::put_h32(p + req::kRegCount, uint32_t(ret.size()));
  // The command is copied into the block's own buffer, because the writer goes away on return.
  b->cmd_buf = alloc_xcb(nullptr, 1, int(w.size()), 0);
  b->cmd_buf->kind = XCB_MCMDLST;
  std::memcpy(b->cmd_buf->slots[0].buf, p, w.size());
  b->cmd_buf->slots[0].len = uint32_t(w.size());
  b->cmd_buf->slots_used = 1;
  blocks.push_back(b);
  return b;
}

// Makes a block for a resource handle event and registers it. A refusal fails the test through
// EXPECT_EQ but does not stop it: the block is still returned, without the flag and outside the
// session's list.
ctb* engine::registered(cci_conn* s, uint16_t class_id, uint32_t reg_id, uint32_t options,
                        uint32_t attr_id, const char* expr, const char* rearm,
                        std::vector<uint32_t> ret) {
  ctb* b =
      reg_block(s, class_id, qorp::kCmdRegEventHandle, reg_id, options, attr_id, expr, rearm, ret);
  uint8_t* ced = nullptr;
  uint32_t e = reg_register(b, &ced);
  EXPECT_EQ(e, 0u);
  // The error data is the caller's to release, and free() accepts null when none was set.
  std::free(ced);
  if (e == 0) {
    // On success the block is appended to the session's doubly linked list of registrations,
    // keeping first and last correct for an empty list too.
    b->flags |= CTB_F_REG_RECORDED;
    b->lprev = s->reg_cmds.last;
    if (s->reg_cmds.last)
      s->reg_cmds.last->lnext = b;
    else
      s->reg_cmds.first = b;
    s->reg_cmds.last = b;
  }
  return b;
}

// Takes ownership of x. The current value becomes the previous one and the older previous one is
// freed. From an initial 0, storing 5 and then 7 leaves prev 5 and value 7. has_prev is true after
// the very first store, with the initial value as prev. The variable needs a def.
void engine::store(var* v, const qk_value_t& x) {
  qk_data_type_t t = v->def->data_type;
  v->has_value = true;
  if (v->has_prev) cu_free_value_1(t, &v->prev);
  v->prev = v->value;
  v->has_prev = true;
  v->value = x;
}

// Delivers a new value and evaluates the expressions on it. Clearing the state drops marks such as
// EVX_VS_SHM_GONE from earlier steps, and clearing the chain link makes this a round of its own
// with one variable.
int engine::push(var* v, qk_value_t x) {
  store(v, x);
  v->state = 0;
  v->ev.chained = 0;
  v->ev.ev_next = nullptr;
  return evgen_eval(&v->ev, -1, 0);
}

// Converts x to the attribute's numeric type; -1 for a QK_UINT32 attribute becomes 4294967295. Not
// for pointer types: the number would later be freed as a pointer.
int engine::push_i(var* v, int64_t x) {
  qk_value_t q{};
  switch (v->def->data_type) {
    case QK_INT32:
      q.val_int32 = int32_t(x);
      break;
    case QK_UINT32:
      q.val_uint32 = uint32_t(x);
      break;
    case QK_FLOAT32:
      q.val_float32 = float(x);
      break;
    case QK_FLOAT64:
      q.val_float64 = double(x);
      break;
    default:
      q.val_int64 = x;
  }
  return push(v, q);
}

// Returns the events queued since the last call. queued and trailers run in parallel, so both are
// read by the same index and cleared together.
std::vector<event> engine::take() {
  std::vector<event> out;
  for (size_t i = 0; i < queued.size(); ++i) {
    out.push_back(decode(queued[i]));
    out.back().has_trailer = trailers[i];
  }
  queued.clear();
  trailers.clear();
  return out;
}

// Turns a raw event record into plain fields, checking on the way that it reaches the entry table,
// is a multiple of 8 bytes and states its own length. The checks are EXPECTs, so decoding goes on
// after a failure.
event decode(const std::vector<uint8_t>& rec) {
  event e{};
  const uint8_t* p = rec.data();
  size_t n = rec.size();
  EXPECT_GE(n, vkevr::kEntries);
  EXPECT_EQ(n % 8, 0u);
  EXPECT_EQ(qk::get_h32(p), n);
  e.code = qk::get_h32(p + qorp::kRspCode);
  e.reg_id = qk::get_h32(p + vkevr::kRegId);
  e.flags = qk::get_h32(p + vkevr::kFlags);
  e.error = qk::get_h32(p + qorp::kRspError);
  // The handle's fields are copied byte for byte, not read through the qk accessors used for the
  // other numbers.
  std::memcpy(&e.handle.header, p + vkevr::kHandle, 2);
  std::memcpy(&e.handle.field1, p + vkevr::kHandle + 2, 2);
  std::memcpy(e.handle.id, p + vkevr::kHandle + 4, 16);
  qk::cstr_at(p, n, qk::get_h32(p + vkevr::kClassName), e.class_name);
  uint32_t no = qk::get_h32(p + vkevr::kNodeName);
  // Absence is marked differently per field: offset 0 for the node name, all ones for the message.
  if (no) qk::cstr_at(p, n, no, e.node_name);
  uint32_t mo = qk::get_h32(p + qorp::kRspMsg);
  if (mo != 0xFFFFFFFF) qk::cstr_at(p, n, mo, e.message);
  e.sec = int64_t(qk::get_h64(p + vkevr::kTimeSec));
  e.count = qk::get_h32(p + vkevr::kCount);
  uint32_t doff = qk::get_h32(p + vkevr::kDataOff);
  uint32_t dlen = qk::get_h32(p + vkevr::kDataLen);
  for (uint32_t i = 0; i < e.count; ++i) {
    const uint8_t* x = p + vkevr::kEntries + vkevr::kEntrySize * i;
    event::entry en{};
    qk::cstr_at(p, n, qk::get_h32(x + vkevr::kEName), en.name);
    en.id = qk::get_h32(x + vkevr::kEId);
    en.type = qk::get_h32(x + vkevr::kEType);
    // The raw slot is kept for every type. For pointer types it refers into the data area, from
    // which the value is parsed next.
    en.slot = qk::get_h64(x + vkevr::kEValue);
    if (cu_dtc_is_pointer_1(int(en.type))) {
      EXPECT_NE(doff, 0xFFFFFFFFu);
      qk_value_t v{};
      EXPECT_EQ(qk_pmsg_parse_protocol_value_1(qk_data_type_t(en.type), x + vkevr::kEValue,
                                               p + doff, dlen, &v),
                0);
      if (en.type == QK_CHAR_PTR && v.ptr_char) en.text = v.ptr_char;
      if (en.type == QK_CHAR_PTR_ARRAY && v.ptr_array)
        for (uint32_t k = 0; k < v.ptr_array->count; ++k)
          en.texts.push_back(v.ptr_array->elements[k].ptr_char);
      // The parsed value is a temporary allocation; its strings were copied into the entry above.
      cu_free_value_1(qk_data_type_t(en.type), &v);
    }
    e.entries.push_back(en);
  }
  return e;
}

}  // namespace fake

using fake::current;

// ---- the engine calls ---------------------------------------------------------------------------

const cdb_dattr* evx_var_def(ev_var* v) { return fake::as_var(v)->def; }
uint16_t evx_var_state(ev_var* v) { return fake::as_var(v)->state; }
bool evx_var_has_value(ev_var* v) { return fake::as_var(v)->has_value; }
char evx_var_kind(ev_var* v) { return fake::as_var(v)->kind; }
void* evx_var_rinst(ev_var* v) { return fake::as_var(v)->inst; }
// Reading resets the mark, so a second call returns 0 until a test sets it again.
uint8_t evx_var_take_assign(ev_var* v) {
  uint8_t a = fake::as_var(v)->assign;
  fake::as_var(v)->assign = 0;
  return a;
}
// The test chooses the outcome beforehand through monitor_result; no monitoring is started.
int evx_request_monitor(ev_var* v) { return fake::as_var(v)->monitor_result; }
int evx_request_stop_monitor(ev_var* v) { return fake::as_var(v)->stop_result; }
const qk_value_t* evx_var_value(ev_var* v) { return &fake::as_var(v)->value; }
// Null until the first store(), so the caller can tell a missing previous value from one that is
// zero.
const qk_value_t* evx_var_prev(ev_var* v) {
  return fake::as_var(v)->has_prev ? &fake::as_var(v)->prev : nullptr;
}
// Counted in sampled, so a test can tell values that the event code stored from those it pushed
// itself.
void evx_var_store_sample(ev_var* v, const qk_value_t& value) {
  fake::var* x = fake::as_var(v);
  current->store(x, value);
  x->sampled++;
  x->state &= ~EVX_VS_NOT_MONITORED;
}
// Zeroed after the free, because store() would otherwise move a dangling pointer into prev and
// free it again.
void evx_var_clear_value(ev_var* v) {
  fake::var* x = fake::as_var(v);
  cu_free_value_1(x->def->data_type, &x->value);
  x->value = qk_value_t{};
}
bool evx_var_shm_off(ev_var* v, uint32_t* off) {
  *off = fake::as_var(v)->shm_off;
  return fake::as_var(v)->shm_valid;
}
// Counts instead of freeing. The engine keeps ownership, and a test can check that a release was
// due: no predicates left and no link in the list.
void evx_var_maybe_free(ev_var* v) {
  if (!ev_var_has_preds(v) && !v->ol.next) fake::as_var(v)->frees++;
}
ev_var* evx_var_part(void* owner) { return &static_cast<fake::var*>(owner)->ev; }
void evx_var_shm_bad(ev_var* v) {
  fake::as_var(v)->shm_bad = true;
  fake::as_var(v)->state |= EVX_VS_SHM_GONE;
}

// With a null instance the caller gets a fully reset structure, without handle or class.
void evx_rinst_info(void* p, ev_rinfo* out) {
  auto* i = static_cast<fake::ri*>(p);
  *out = ev_rinfo{};
  if (!i) return;
  out->handle = &i->rec->h;
  out->rh = i->rec;
  out->rh_flags = i->rec->flags;
  out->ri_flags = i->flags;
  out->node = i->node;
  out->cls = i->cls;
}
// The value is handed out without a copy; the cache keeps ownership and the destructor frees it.
bool evx_rinst_cached(void* p, uint32_t id, qk_data_type_t* type, qk_value_t* value) {
  auto* i = static_cast<fake::ri*>(p);
  auto it = i->cache.find(id);
  if (it == i->cache.end()) return false;
  *type = it->second.type;
  *value = it->second.value;
  return true;
}
ev_var* evx_rinst_var(void* p, uint32_t attr_id) {
  auto* i = static_cast<fake::ri*>(p);
  auto it = i->vars.find(attr_id);
  return it == i->vars.end() ? nullptr : &it->second->ev;
}
bool evx_rinst_chain_once(void*) { return true; }

// Finds a record by the whole handle, or creates one with a single reference and no instance.
// Unlike engine::handle(), a difference in any byte makes it another handle.
void* evx_rh_get(uint16_t class_id, const qk_resource_handle_t* h) {
  for (auto& r : current->rhs)
    if (std::memcmp(&r->h, h, sizeof *h) == 0) return r.get();
  auto r = std::make_unique<fake::rh>();
  r->h = *h;
  r->refs = 1;
  (void)class_id;
  current->rhs.push_back(std::move(r));
  return current->rhs.back().get();
}
// Only the count moves. Nothing is released at 0, so tests can still read refs to check the
// balance.
void evx_rh_ref(void* rh, int delta) { static_cast<fake::rh*>(rh)->refs += delta; }
uint16_t evx_rh_flags(void* rh) { return static_cast<fake::rh*>(rh)->flags; }
void* evx_rh_rinst(void* rh) { return rh ? static_cast<fake::rh*>(rh)->inst : nullptr; }
uint16_t evx_node_of_handle(const ctb*, const qk_resource_handle_t* h) {
  return uint16_t(h->field1 == 0xFFFF ? 0xFFFF : h->field1);
}
uint16_t evx_local_node(const ctb*) { return current->local_node; }
const char* evx_event_node_name(const cci_conn* s) { return s->node_name ? s->node_name : ""; }
int evx_rm_segment(uint16_t rm_id) {
  auto it = current->segments.find(rm_id);
  return it == current->segments.end() ? -1 : it->second;
}

ctb* evx_ctb_by_index(int32_t index) {
  return static_cast<ctb*>(get_ptr_for_index(idxctrl_cmd_trkng_blk, index));
}
// Records the target and takes a reference on its handle, so rh must not be null.
void evx_ctb_add_target(ctb* b, bool peer, void* rh, uint16_t flags, uint16_t node, uint16_t) {
  current->targets.push_back({b, peer, static_cast<fake::rh*>(rh), flags, node});
  evx_rh_ref(rh, 1);
}
uint16_t evx_hop_count() { return 2; }
void evx_ctb_route(ctb* b) {
  b->flags |= CTB_F_ON_RTGQ;
  current->calls.push_back({"route", 0, {}, {}, b});
}
void evx_ctb_free_check(ctb* b) { current->calls.push_back({"free_check", 0, {}, {}, b}); }
// Copies the handles themselves, as the pointer array is the caller's and may be gone when the
// test looks.
void evx_make_punreg_cmd(ctb* b, void* const* rhs, uint32_t count, int kind) {
  fake::call c{"punreg", kind, {}, {}, b};
  for (uint32_t i = 0; i < count; ++i) c.handles.push_back(static_cast<fake::rh*>(rhs[i])->h);
  current->calls.push_back(c);
}
void evx_stop_monitor(void* const* vars, uint32_t count) {
  fake::call c{"stop", 0, {}, {}, nullptr};
  for (uint32_t i = 0; i < count; ++i) c.vars.push_back(&static_cast<fake::var*>(vars[i])->ev);
  current->calls.push_back(c);
}
void evx_stop_caching(void* const*, uint32_t count, char kind, uint32_t, const uint32_t*) {
  // Kind and count are packed into one number: kind 'D' (68) with 3 entries is logged as 68003.
  // The two stay separable while count is below 1000.
  current->calls.push_back({"caching", int(kind) * 1000 + int(count), {}, {}, nullptr});
}
void evx_make_runreg_cmd(ctb* b) { current->calls.push_back({"runreg", 0, {}, {}, b}); }
void evx_remove_match_set(ctb* b) { current->calls.push_back({"unsami", 0, {}, {}, b}); }
void evx_redirect_command(ctb* b, void*) { current->calls.push_back({"redirect", 0, {}, {}, b}); }
void evx_send_rh_to_unlink(ctb* b, void* const* rhs, uint32_t count) {
  fake::call c{"unlink", 0, {}, {}, b};
  for (uint32_t i = 0; i < count; ++i) c.handles.push_back(static_cast<fake::rh*>(rhs[i])->h);
  current->calls.push_back(c);
}
void evx_assign_handles(ctb* q, const qk_resource_handle_t* hs, uint32_t count) {
  current->calls.push_back({"assign", 0, std::vector<qk_resource_handle_t>(hs, hs + count), {}, q});
}
bool evx_ctb_take_local_targets(ctb*, ctb*) { return false; }
// Makes a distinct id for each node number that does not fit in 32 bits: node 2 gives 0x100000002.
bool evx_node_id_of(int, uint16_t node, uint64_t* id) {
  *id = 0x100000000ull + node;
  return true;
}
void evx_make_sami_cmd(ctb* b) { current->calls.push_back({"sami", 0, {}, {}, b}); }
void evx_rh_clear_redirect(void* rh) { static_cast<fake::rh*>(rh)->redirect_cleared = true; }
// The trace dumps are the engine's; the fake has nothing to dump.
void evx_dump_var(ev_var*, uint32_t) {}
void evx_dump_cached(void*, uint32_t) {}
void evx_rinst_reset_redir(void* ri) {
  if (ri) static_cast<fake::ri*>(ri)->flags &= ~EVX_RI_REDIRECTED;
}
void evx_resend_local(ctb* b, void* const*, uint32_t count) {
  current->calls.push_back({"resend", int(count), {}, {}, b});
}
// Access is granted unless the test set denied on the instance, which must not be null.
bool evx_acl_check(ctb*, void* ri) { return !static_cast<fake::ri*>(ri)->denied; }
// The record is copied, as the buffer is the caller's. Of the trailer only its presence is kept;
// one entry goes to each list per event, which take() relies on.
void evx_queue_event(ctb*, const uint8_t* rec, uint32_t len, const uint8_t* trailer) {
  current->queued.emplace_back(rec, rec + len);
  current->trailers.push_back(trailer != nullptr);
}
void evx_complete_responses() { current->completes++; }
uint8_t* evx_make_ced(const char*, int msg_no, const char* fmt, ...) {
  std::vector<std::pair<int, std::string>> args;
  va_list ap;
  va_start(ap, fmt);
  // Each character of fmt stands for one argument: 's' a string, 'L' a long long, any other an
  // int. The caller's argument types must match exactly, since va_arg cannot check them. A null
  // fmt means no arguments.
  for (const char* f = fmt; f && *f; ++f) {
    if (*f == 's')
      args.emplace_back(5, va_arg(ap, const char*));
    else if (*f == 'L')
      args.emplace_back(2, std::to_string(va_arg(ap, long long)));
    else
      args.emplace_back(0, std::to_string(va_arg(ap, int)));
  }
  va_end(ap);
  return fake::make_ced("msg " + std::to_string(msg_no), args);
}
// Carries over the arguments of a library error, with a null string turned into an empty one.
// Without an error or a default message the text is "?".
uint8_t* evx_make_ced_cu(const char*, const cu_error_t* e) {
  std::vector<std::pair<int, std::string>> args;
  for (uint32_t i = 0; e && i < e->cu_arg_cnt; ++i) {
    if (e->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
      args.emplace_back(5, e->cu_args[i].cu_arg_value.cu_arg_char_str
                               ? e->cu_args[i].cu_arg_value.cu_arg_char_str
                               : "");
    else
      args.emplace_back(0, std::to_string(e->cu_args[i].cu_arg_value.cu_arg_int));
  }
  return fake::make_ced(e && e->cu_msg_default ? e->cu_msg_default : "?", args);
}
