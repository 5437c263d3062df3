// Definition and variable queries.
#include "qord/engine/qry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/qk/codec.h"
#include "platform/cu/cu_msg.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/client/cmdtab.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.0";

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
const char kNoDescription[] = "description is not available";

// A response record being laid out: the fixed part first, then appended data and texts.
struct Rec {
  std::vector<uint8_t> d;
  explicit Rec(size_t fixed) : d(fixed, 0) {}
  void u32(size_t o, uint32_t v) { qk::put_h32(d.data() + o, v); }
  void u16(size_t o, uint16_t v) { qk::put_h16(d.data() + o, v); }
  void u64(size_t o, uint64_t v) { qk::put_h64(d.data() + o, v); }
  uint32_t text(const std::string& s) {
    uint32_t off = uint32_t(d.size());
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
    return off;
  }
  void align8() { d.resize((d.size() + 7) & ~size_t(7), 0); }
  uint32_t size() const { return uint32_t(d.size()); }
};

uint32_t slot_code(const ctb* b) {
  uint16_t row = b->slots[0].row < CMD_ROWS ? b->slots[0].row : 0;
  return cmd_vgf_funcs[row].code;
}

// Writes the record into the session's response message: head from the command, the laid-out
// fields, the error. value_off/value_len fill head words 5 and 6 (0 length: none).
uint8_t* emit(ctb* b, Rec& r, uint32_t error, const uint8_t* ced, bool last,
              uint32_t value_off = kNone, uint32_t value_len = 0) {
  if (!has_client(b)) return nullptr;
  r.align8();
  uint8_t* out = mcprsp_d_common(b->session, b->version, b, slot_code(b), b->slots[0].cmd_id,
                                 b->pending ? b->pending : 1, r.size(), error, nullptr, ced, 0, 0);
  std::memcpy(out + 56, r.d.data() + 56, r.size() - 56);
  qk::put_h32(out + 20, value_len ? value_off : kNone);
  qk::put_h32(out + 24, value_len);
  qk::put_h32(out + 12, last ? 1 : 0);
  b->slots[0].flags |= CTB_S_ANSWERED;
  return out;
}

// Texts of a class's catalog in the block's locale, with fallbacks.
struct Texts {
  nl_catd cat = reinterpret_cast<nl_catd>(-1);
  nl_catd qor = reinterpret_cast<nl_catd>(-1);
  uint16_t set = 1;
  bool wanted = false;
  Texts(const ctb* b, const rsrc_class_ctrl* c, bool want) : wanted(want) {
    if (!want) return;
    set = c->msg_set ? c->msg_set : 1;
    if (c->catalog && *c->catalog) cat = cat_open_loc_cat(b->locale_name, c->catalog);
    qor = cat_open_loc_cat(b->locale_name, "qk_qor.cat");
  }
  ~Texts() {
    if (cat != reinterpret_cast<nl_catd>(-1)) cu_catclose_1(cat);
    if (qor != reinterpret_cast<nl_catd>(-1)) cu_catclose_1(qor);
  }
  std::string msg(uint16_t n, const char* dflt) const {
    if (n == 0 || cat == reinterpret_cast<nl_catd>(-1)) return dflt;
    return cu_catgets_1(cat, set, n, dflt);
  }
  // qord's own texts (set 3): the synthetic node-name attribute and NodeIDs.
  std::string own(uint16_t n, const char* dflt) const {
    if (n == 0) return dflt;
    const char* d = cu_msgtbl_default_1(&cu_msgset_qord_set, n);
    if (qor == reinterpret_cast<nl_catd>(-1)) return d ? d : dflt;
    return cu_catgets_1(qor, 3, n, d ? d : dflt);
  }
};

struct QdefReq {
  uint32_t code, options, use, count;
  char kind;
  std::vector<uint32_t> ids;
};
QdefReq parse_qdef(const uint8_t* q, uint32_t len) {
  QdefReq r{};
  r.code = qk::get_h32(q + req::kCode);
  r.options = qk::get_h32(q + req::kQdOptions);
  r.kind = char(q[req::kQdKind]);
  r.use = qk::get_h32(q + req::kQdUse);
  r.count = qk::get_h32(q + req::kQdCount);
  for (uint32_t i = 0; i < r.count && req::kQdIds + 4 * (i + 1) <= len; ++i)
    r.ids.push_back(qk::get_h32(q + req::kQdIds + 4 * i));
  return r;
}

// The next entry of the definition-query list (consumed), or null.
qdl_ent* next_entry(ctb* b) {
  auto* l = static_cast<qdl*>(b->local_targets);
  if (!l || l->next >= l->count) return nullptr;
  return &l->e[l->next++];
}

// Every answer of an entry without a manager carries 2610-414.
struct EntryError {
  uint32_t error = 0;
  uint8_t* ced = nullptr;
  EntryError(const ctb* b, const qdl_ent* e, const rsrc_class_ctrl* c) {
    if (e->flags & QDL_NO_MANAGER) {
      error = 0x4000F;
      ced = mcp_make_ced(b->locale_name, QMSG_2610_414, "s", c->name);
    }
  }
  ~EntryError() { std::free(ced); }
};

void done_answer(ctb* b) {
  if (b->slots[0].pending) b->slots[0].pending--;
  if (b->pending) b->pending--;
}

// A value into a value region that starts at `base` of the record; the slot at `slot_at`.
// Pointer values get {offset from the region start, length}.
void put_value(Rec& r, uint32_t base, size_t slot_at, qk_data_type_t type, const qk_value_t& v) {
  if (!cu_dtc_is_pointer_1(type)) {
    uint64_t raw = 0;
    if (type == QK_INT32 || type == QK_UINT32 || type == QK_FLOAT32)
      raw = qk::get_h32(reinterpret_cast<const uint8_t*>(&v));
    else if (type != QK_NONE && type != QK_UNKNOWN)
      raw = qk::get_h64(reinterpret_cast<const uint8_t*>(&v));
    r.u64(slot_at, raw);
    return;
  }
  if (v.ptr == nullptr) {
    r.u32(slot_at, kNone);
    r.u32(slot_at + 4, 0);
    return;
  }
  uint32_t need = 0;
  QORD_ASSERT(qk_pmsg_size_conv_protocol_value_1(type, &v, &need) == QK_PMSG_OK, type, 0,
              "value conversion: size");
  r.align8();
  uint32_t at = r.size();
  r.d.resize(at + need, 0);
  uint8_t slot[8];
  uint32_t used = 0;
  // The region is the record from `base`: offsets inside count from there.
  QORD_ASSERT(
      qk_pmsg_build_conv_protocol_value_1(type, &v, r.d.data() + base, uint32_t(r.d.size() - base),
                                          at - base, slot, &used) == QK_PMSG_OK,
      type, need, "value conversion: build");
  r.d.resize(at + used);
  std::memcpy(r.d.data() + slot_at, slot, 8);
}

uint32_t put_varieties(Rec& r, const cdb_variety_list* vl, uint32_t* count) {
  *count = vl ? uint32_t(vl->ranges.size()) : 0;
  if (!vl || vl->ranges.empty()) return kNone;
  r.align8();
  uint32_t at = r.size();
  for (auto& x : vl->ranges) {
    size_t o = r.d.size();
    r.d.resize(o + 8);
    r.u32(o, x.first);
    r.u32(o + 4, x.last);
  }
  return at;
}

// ---- the resource class -------------------------------------------------------------------------

void class_answer(ctb* b, qdl_ent* e) {
  rsrc_class_ctrl* c = cdbi_class(e->class_id);
  QORD_ASSERT(c != nullptr, e->class_id, 0, "definition query of an unknown class");
  Texts t(b, c, e->flags & QDL_DESCRIPTIONS);
  EntryError ee(b, e, c);
  std::vector<const class_mgr_map*> maps;
  for (uint32_t i = 0; i < CDB_number_cmmaps; ++i)
    if (class_mgr_maps[i].class_id == c->class_id) maps.push_back(&class_mgr_maps[i]);
  Rec r(116 + 12 * (maps.empty() ? 1 : maps.size()));
  r.u32(56, c->props);
  r.u32(60, r.text(c->name));
  r.u16(64, c->class_id);
  r.u32(68, t.wanted ? r.text(t.msg(c->display_msg, c->name)) : kNone);
  r.u32(72, t.wanted ? r.text(t.msg(c->desc_msg, kNoDescription)) : kNone);
  uint32_t loc = kNone;
  if (c->locator_id != 0xFFFF && c->locator_id < c->rsrc_pattrs.size()) {
    loc = int32_t(c->locator_id) == c->nodeids_attr_id ? r.text("NodeNameList")
                                                       : r.text(c->rsrc_pattrs[c->locator_id].name);
  }
  r.u32(76, loc);
  r.u32(80, uint32_t(c->class_pattrs.size()));
  r.u32(84, uint32_t(c->class_dattrs.size()));
  r.u32(88, uint32_t(c->rsrc_pattrs.size()));
  r.u32(92, uint32_t(c->rsrc_dattrs.size()));
  r.u32(96, uint32_t(c->rsrc_actions.size()));
  r.u32(100, uint32_t(c->class_actions.size()));
  r.u32(104, uint32_t(c->errdefs.size()));
  r.u32(108, 0);
  r.u32(112, uint32_t(maps.size()));
  for (size_t i = 0; i < maps.size(); ++i) {
    rsrc_mgr_ctrl* rm = cdbi_rm(maps[i]->rm_id);
    r.u32(116 + 12 * i, r.text(rm_name_of(rm)));
    r.u32(116 + 12 * i + 4, maps[i]->first_key);
    r.u32(116 + 12 * i + 8, maps[i]->last_key);
  }
  emit(b, r, ee.error, ee.ced, b->pending <= 1);
  done_answer(b);
}

// ---- attributes ---------------------------------------------------------------------------------

void pattr_answer(ctb* b, const rsrc_class_ctrl* c, const Texts& t, const EntryError& ee,
                  const cdb_pattr& a, bool own_texts, bool last) {
  Rec r(104);
  r.u32(56, a.props);
  r.u32(60, r.text(a.name));
  uint32_t vcount = 0;
  // Value data first (it starts at 104), then the varieties, then the texts.
  bool ptr = cu_dtc_is_pointer_1(a.data_type);
  if (ptr) {
    put_value(r, 104, 96, a.data_type, a.default_value);
  } else {
    put_value(r, 104, 96, a.data_type, a.default_value);
  }
  uint32_t vlen = r.size() > 104 ? r.size() - 104 : 0;
  uint32_t voff = put_varieties(r, a.varieties, &vcount);
  r.u32(88, voff);
  r.u32(92, vcount);
  auto text = [&](uint16_t n, const char* dflt) {
    return own_texts ? t.own(n, dflt) : t.msg(n, dflt);
  };
  r.u32(64, t.wanted ? r.text(text(a.display_msg, a.name)) : kNone);
  r.u32(68, t.wanted ? r.text(text(a.group_msg, kNoDescription)) : kNone);
  r.u32(72, t.wanted ? r.text(text(a.desc_msg, kNoDescription)) : kNone);
  r.u32(76, a.attr_id);
  r.u32(80, a.group_id);
  r.u32(84, uint32_t(a.data_type));
  (void)c;
  emit(b, r, ee.error, ee.ced, last, 104, vlen);
}

void dattr_answer(ctb* b, const Texts& t, const EntryError& ee, const cdb_dattr& a, bool last) {
  Rec r(152);
  r.u32(56, a.props);
  r.u32(60, r.text(a.name));
  if (cu_dtc_is_pointer_1(a.data_type)) {
    put_value(r, 152, 104, a.data_type, a.initial);
    r.u64(112, ~uint64_t(0));
    r.u64(120, ~uint64_t(0));
  } else {
    put_value(r, 152, 104, a.data_type, a.initial);
    put_value(r, 152, 112, a.data_type, a.minimum);
    put_value(r, 152, 120, a.data_type, a.maximum);
  }
  uint32_t vlen = r.size() > 152 ? r.size() - 152 : 0;
  uint32_t vcount = 0;
  r.u32(92, put_varieties(r, a.varieties, &vcount));
  r.u32(96, vcount);
  r.u32(64, t.wanted ? r.text(t.msg(a.display_msg, a.name)) : kNone);
  r.u32(68, t.wanted ? r.text(t.msg(a.group_msg, kNoDescription)) : kNone);
  r.u32(72, t.wanted ? r.text(t.msg(a.desc_msg, kNoDescription)) : kNone);
  r.u32(76, a.attr_id);
  r.u32(80, a.group_id);
  r.u32(84, uint32_t(a.data_type));
  r.u32(88, a.var_type);
  r.u32(100, 0);
  r.u32(128, a.event_expr ? r.text(a.event_expr) : kNone);
  r.u32(132, a.event_expr && t.wanted ? r.text(t.msg(a.expr_desc_msg, kNoDescription)) : kNone);
  r.u32(136, a.rearm_expr ? r.text(a.rearm_expr) : kNone);
  r.u32(140, a.rearm_expr && t.wanted ? r.text(t.msg(a.rearm_desc_msg, kNoDescription)) : kNone);
  r.u32(144, kNone);
  r.u32(148, 0);
  emit(b, r, ee.error, ee.ced, last, 152, vlen);
}

// ---- structured data and valid values -----------------------------------------------------------

// The structured-data definition of a use (0..13) and id, with its id and name.
const cdb_sd_def* sd_of(const rsrc_class_ctrl* c, uint32_t use, uint32_t id, const char** name) {
  *name = nullptr;
  auto pat = [&](const std::vector<cdb_pattr>& v) -> const cdb_sd_def* {
    if (id >= v.size()) return nullptr;
    *name = v[id].name;
    return v[id].sd;
  };
  auto dat = [&](const std::vector<cdb_dattr>& v) -> const cdb_sd_def* {
    if (id >= v.size()) return nullptr;
    *name = v[id].name;
    return v[id].sd;
  };
  auto act = [&](const std::vector<cdb_action>& v, bool in) -> const cdb_sd_def* {
    if (id >= v.size()) return nullptr;
    *name = v[id].name;
    return in ? v[id].input : v[id].response;
  };
  switch (use) {
    case 0:
      return pat(c->class_pattrs);
    case 1:
      return pat(c->rsrc_pattrs);
    case 2:
      return dat(c->class_dattrs);
    case 3:
      return dat(c->rsrc_dattrs);
    case 4:
      return act(c->rsrc_actions, true);
    case 5:
      return act(c->rsrc_actions, false);
    case 6:
      return act(c->class_actions, true);
    case 7:
      return act(c->class_actions, false);
    case 8:
      if (id >= c->errdefs.size()) return nullptr;
      *name = c->errdefs[id].name;
      return c->errdefs[id].sd;
    default:
      return use <= 13 ? c->arg_defs[use - 9] : nullptr;
  }
}

void sd_answer(ctb* b, const rsrc_class_ctrl* c, const Texts& t, const EntryError& ee, uint32_t use,
               uint32_t id, bool has_id, bool last) {
  const char* name = nullptr;
  const cdb_sd_def* sd = sd_of(c, use, id, &name);
  size_t n = sd ? sd->elements.size() : 0;
  Rec r(76 + 20 * (n ? n : 1));
  r.u32(56, use >= 9 ? 0 : id);
  r.u32(60, use < 9 && name ? r.text(name) : kNone);
  r.u32(64, use);
  r.u32(72, uint32_t(n));
  for (size_t i = 0; i < n; ++i) {
    const cdb_sd_element& el = sd->elements[i];
    size_t at = 76 + 20 * i;
    r.u32(at, r.text(el.name));
    r.u32(at + 4, t.wanted ? r.text(t.msg(el.display_msg, el.name)) : kNone);
    r.u32(at + 8, t.wanted ? r.text(t.msg(el.desc_msg, kNoDescription)) : kNone);
    r.u32(at + 12, uint32_t(el.data_type));
    r.u32(at + 16, uint32_t(i));
  }
  (void)has_id;
  emit(b, r, ee.error, ee.ced, last);
}

// Valid values of a use (0..11): the list of the attribute itself, or the lists of the elements
// of its structured-data definition.
void vv_answer(ctb* b, const rsrc_class_ctrl* c, const Texts& t, const EntryError& ee, uint32_t use,
               uint32_t id, bool last) {
  struct Item {
    const cdb_vv_list* list;
    qk_data_type_t type;
    uint32_t element;
  };
  std::vector<Item> items;
  qk_data_type_t type = QK_NONE;
  const cdb_vv_list* own = nullptr;
  const cdb_sd_def* sd = nullptr;
  bool input = false;
  switch (use) {
    case 0:
    case 1: {
      const auto& v = use == 0 ? c->class_pattrs : c->rsrc_pattrs;
      if (id < v.size()) type = v[id].data_type, own = v[id].valid_values, sd = v[id].sd;
      break;
    }
    case 2:
    case 3: {
      const auto& v = use == 2 ? c->class_dattrs : c->rsrc_dattrs;
      if (id < v.size()) type = v[id].data_type, own = v[id].valid_values, sd = v[id].sd;
      break;
    }
    case 4:
    case 5: {
      const auto& v = use == 4 ? c->rsrc_actions : c->class_actions;
      if (id < v.size()) sd = v[id].input;
      input = true;
      type = QK_SD_PTR;
      break;
    }
    case 6:
      if (id < c->errdefs.size()) sd = c->errdefs[id].sd;
      input = true;
      type = QK_SD_PTR;
      break;
    default:
      if (use <= 11) sd = c->arg_defs[use - 7];
      input = true;
      type = QK_SD_PTR;
  }
  if (type == QK_SD_PTR || type == QK_SD_PTR_ARRAY || input) {
    if (sd)
      for (size_t i = 0; i < sd->elements.size(); ++i)
        items.push_back({sd->elements[i].valid_values, sd->elements[i].data_type, uint32_t(i)});
  } else {
    items.push_back({own, type, 0});
  }
  size_t n = 0;
  for (auto& it : items) n += it.list ? it.list->entries.size() : 0;
  Rec r(80 + 32 * (n ? n : 1));
  r.u32(56, id);
  r.u32(60, use);
  r.u32(64, uint32_t(type));
  r.u32(68, kNone);
  r.u32(72, 0);
  r.u32(76, uint32_t(n));
  if (n == 0) r.u32(80 + 16, kNone);
  size_t k = 0;
  uint32_t base = 80 + 32 * uint32_t(n ? n : 1);
  for (auto& it : items) {
    if (!it.list) continue;
    qk_data_type_t et = cu_dtc_is_array_1(it.type) ? cu_dtc_base_types_1[it.type] : it.type;
    for (auto& vv : it.list->entries) {
      size_t at = 80 + 32 * k++;
      put_value(r, base, at, et, vv.low);
      if (!cu_dtc_is_pointer_1(et)) put_value(r, base, at + 8, et, vv.high);
      r.u32(at + 16,
            t.wanted && vv.label_msg ? r.text(t.msg(vv.label_msg, kNoDescription)) : kNone);
      r.u32(at + 20, items.size() == 1 && !input && !(type == QK_SD_PTR) ? 0 : it.element);
      r.u32(at + 24, uint32_t(et));
      r.u32(at + 28, 0);
    }
  }
  emit(b, r, ee.error, ee.ced, last, base, r.size() > base ? r.size() - base : 0);
}

// ---- actions ------------------------------------------------------------------------------------

void action_answer(ctb* b, const rsrc_class_ctrl* c, const Texts& t, const EntryError& ee,
                   bool class_actions, const std::vector<uint32_t>& ids) {
  const auto& acts = class_actions ? c->class_actions : c->rsrc_actions;
  std::vector<const cdb_action*> sel;
  for (uint32_t id : ids)
    if (id < acts.size()) sel.push_back(&acts[id]);
  Rec r(64 + 40 * (sel.empty() ? 1 : sel.size()));
  r.u16(56, c->class_id);
  r.u32(60, uint32_t(sel.size()));
  for (size_t i = 0; i < sel.size(); ++i) {
    const cdb_action& a = *sel[i];
    size_t at = 64 + 40 * i;
    r.u32(at, a.props);
    r.u32(at + 4, r.text(a.name));
    r.u32(at + 8, t.wanted ? r.text(t.msg(a.display_msg, a.name)) : kNone);
    r.u32(at + 12, t.wanted ? r.text(t.msg(a.desc_msg, kNoDescription)) : kNone);
    r.u32(at + 16,
          t.wanted && a.confirm_msg ? r.text(t.msg(a.confirm_msg, kNoDescription)) : kNone);
    r.u32(at + 20, a.action_id);
    uint32_t vc = 0;
    r.u32(at + 24, put_varieties(r, a.varieties, &vc));
    r.u32(at + 28, vc);
    r.u32(at + 32, a.timeout);
    r.u32(at + 36, a.permissions);
  }
  emit(b, r, ee.error, ee.ced, b->pending <= 1);
}

const uint8_t* request_of(const ctb* b, uint32_t* len) {
  const qord_xcb* x = b->cmd_buf;
  QORD_ASSERT(x && x->slots_used >= 1, b->trk_index, 0, "query without request");
  *len = x->slots[0].len;
  return x->slots[0].buf;
}

}  // namespace

void query_qdef_rsrc_class(ctb* b, const uint8_t*) {
  if (qdl_ent* e = next_entry(b)) class_answer(b, e);
}

void query_qdef_pattr(ctb* b, const uint8_t* q) {
  qdl_ent* e = next_entry(b);
  if (!e) return;
  uint32_t len = qk::get_h32(q);
  QdefReq r = parse_qdef(q, len);
  rsrc_class_ctrl* c = cdbi_class(e->class_id);
  Texts t(b, c, e->flags & QDL_DESCRIPTIONS);
  EntryError ee(b, e, c);
  const auto& v = r.kind == 'P' ? c->class_pattrs : c->rsrc_pattrs;
  for (size_t i = 0; i < r.ids.size(); ++i) {
    uint32_t id = r.ids[i];
    bool last = i + 1 == r.ids.size();
    if (id == CDB_NODENAMELIST_ID && c->nodeids_attr_id >= 0) {
      pattr_answer(b, c, t, ee, c->nodenamelist, true, last);
    } else if (id < v.size()) {
      bool nodeids = r.kind == 'p' && int32_t(id) == c->nodeids_attr_id;
      pattr_answer(b, c, t, ee, v[id], nodeids, last);
    }
  }
  done_answer(b);
}

void query_qdef_dattr(ctb* b, const uint8_t* q) {
  qdl_ent* e = next_entry(b);
  if (!e) return;
  QdefReq r = parse_qdef(q, qk::get_h32(q));
  rsrc_class_ctrl* c = cdbi_class(e->class_id);
  Texts t(b, c, e->flags & QDL_DESCRIPTIONS);
  EntryError ee(b, e, c);
  const auto& v = r.kind == 'D' ? c->class_dattrs : c->rsrc_dattrs;
  for (size_t i = 0; i < r.ids.size(); ++i)
    if (r.ids[i] < v.size()) dattr_answer(b, t, ee, v[r.ids[i]], i + 1 == r.ids.size());
  done_answer(b);
}

void query_qdef_sd(ctb* b, const uint8_t* q) {
  qdl_ent* e = next_entry(b);
  if (!e) return;
  QdefReq r = parse_qdef(q, qk::get_h32(q));
  rsrc_class_ctrl* c = cdbi_class(e->class_id);
  Texts t(b, c, e->flags & QDL_DESCRIPTIONS);
  EntryError ee(b, e, c);
  if (r.use >= 9 || r.ids.empty()) {
    sd_answer(b, c, t, ee, r.use, r.ids.empty() ? 0 : r.ids[0], false, true);
  } else {
    for (size_t i = 0; i < r.ids.size(); ++i)
      sd_answer(b, c, t, ee, r.use, r.ids[i], true, i + 1 == r.ids.size());
  }
  done_answer(b);
}

void query_qdef_vv(ctb* b, const uint8_t* q) {
  qdl_ent* e = next_entry(b);
  if (!e) return;
  QdefReq r = parse_qdef(q, qk::get_h32(q));
  rsrc_class_ctrl* c = cdbi_class(e->class_id);
  Texts t(b, c, e->flags & QDL_DESCRIPTIONS);
  EntryError ee(b, e, c);
  if (r.ids.empty()) {
    vv_answer(b, c, t, ee, r.use, 0, true);
  } else {
    for (size_t i = 0; i < r.ids.size(); ++i)
      vv_answer(b, c, t, ee, r.use, r.ids[i], i + 1 == r.ids.size());
  }
  done_answer(b);
}

void query_qdef_action(ctb* b, const uint8_t* q) {
  qdl_ent* e = next_entry(b);
  if (!e) return;
  QdefReq r = parse_qdef(q, qk::get_h32(q));
  rsrc_class_ctrl* c = cdbi_class(e->class_id);
  Texts t(b, c, e->flags & QDL_DESCRIPTIONS);
  EntryError ee(b, e, c);
  action_answer(b, c, t, ee, r.kind == 'I', r.ids);
  done_answer(b);
}

void query_qdef_block(ctb* b) {
  uint32_t len = 0;
  const uint8_t* q = request_of(b, &len);
  uint32_t code = qk::get_h32(q + req::kCode) & qorp::kCodeIndexMask;
  auto* l = static_cast<qdl*>(b->local_targets);
  while (l && l->next < l->count) {
    uint32_t before = l->next;
    switch (code) {
      case qorp::kCmdQdefClass:
        query_qdef_rsrc_class(b, q);
        break;
      case qorp::kCmdQdefPAttr:
        query_qdef_pattr(b, q);
        break;
      case qorp::kCmdQdefDAttr:
        query_qdef_dattr(b, q);
        break;
      case qorp::kCmdQdefSd:
        query_qdef_sd(b, q);
        break;
      case qorp::kCmdQdefVv:
        query_qdef_vv(b, q);
        break;
      case qorp::kCmdQdefAction:
        query_qdef_action(b, q);
        break;
      default:
        log_assert(QORD_POS, code, b->trk_index, "definition query of unknown type");
    }
    if (l->next == before) break;
  }
}

// ---- variable queries ---------------------------------------------------------------------------

namespace {

// A query waiting on a resource instance for first values. The waits that are alive are kept by
// serial number, so that the timer which bounds a wait (actions cannot be cancelled) finds out
// whether its wait is still there.
struct QueryWait {
  uint32_t trk, seq;
  int entry;
  std::vector<uint32_t> mask;
  rsrc_inst* ri;
  uint64_t serial;
};
std::unordered_map<uint64_t, QueryWait*> live_waits;
uint64_t next_wait_serial = 1;

// The wake-up reason of a wait whose first values did not come in time: it is answered with what
// is there (a reason other than 1, which means the instance went away).
constexpr uint32_t kWaitDue = 2;

std::vector<uint32_t> dq_ids(const ctb* b, char* kind) {
  uint32_t len = 0;
  const uint8_t* q = request_of(b, &len);
  *kind = char(q[req::kDqKind]);
  uint32_t n = qk::get_h32(q + req::kDqCount);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < n && req::kDqIds + 4 * (i + 1) <= len; ++i)
    ids.push_back(qk::get_h32(q + req::kDqIds + 4 * i));
  return ids;
}

rh_rec* rec_of(ctb* b, int entry) {
  if (entry < 0) return &cls_ext_of(b->class_id)->rec;
  return local_list(b)->e[entry].rec;
}

std::vector<var_inst*> vars_of(ctb* b, int entry) {
  char kind = 'd';
  std::vector<uint32_t> ids = dq_ids(b, &kind);
  rh_rec* rec = rec_of(b, entry);
  std::vector<var_inst*> vars;
  for (uint32_t id : ids) vars.push_back(inst_find_var_inst(b->class_id, id, kind, rec));
  return vars;
}

// A Counter's first rate takes its class's reporting delay (11 s for a class reporting every
// 10 s) after monitoring starts. Stopping it as soon as a query is answered would make every
// later query wait that long again, so once the last query of a started Counter is done, the
// variable stays monitored for kQueryHoldSeconds more as if a query still used it (one count of
// `queries`): a query within that time answers at once with the current rate. A query that
// comes to a held variable renews the hold. Quantities are read at once when monitoring starts
// and are stopped as before, so that a query shows what the manager wrote last.
constexpr double kQueryHoldSeconds = 60.0;

struct Held {
  int64_t until;
};
std::unordered_map<var_inst*, Held> held_vars;
bool hold_sweep_armed = false;

bool holdable(const var_inst* v) {
  return v->def && v->def->var_type == CDB_VT_COUNTER &&
         (v->flags & (VI_STARTED_Q | VI_PENDING_Q)) &&
         !(v->flags & (VI_AWAY | VI_UNDEFINED | VI_UNKNOWN | VI_REFUSED));
}

void hold_sweep(uintptr_t, uintptr_t);

void arm_hold_sweep(double delay) {
  if (hold_sweep_armed) return;
  hold_sweep_armed = true;
  sched_action(hold_sweep, 0, delay);
}

// Ends the holds that ran out; the variables their hold alone kept are stopped (one request
// per class and instance, as a query's end would), and their instances freed when unused.
void hold_sweep(uintptr_t, uintptr_t) {
  hold_sweep_armed = false;
  int64_t now = sched_clock();
  int64_t next = 0;
  std::vector<var_inst*> ending;
  for (auto& [v, h] : held_vars) {
    if (h.until <= now)
      ending.push_back(v);
    else if (!next || h.until < next)
      next = h.until;
  }
  std::unordered_map<rsrc_inst*, std::pair<var_inst*, uint32_t>> stops;
  std::vector<rsrc_inst*> touched;
  for (var_inst* v : ending) {
    held_vars.erase(v);
    v->held = false;
    if (v->queries) v->queries--;
    if (std::find(touched.begin(), touched.end(), v->inst) == touched.end())
      touched.push_back(v->inst);
    if (v->queries == 0 && inst_request_stop_monitor_var(v, 'q') == 2) {
      auto& s = stops[v->inst];
      v->chain = s.first;
      s.first = v;
      s.second++;
    }
  }
  for (rsrc_inst* ri : touched) {
    auto it = stops.find(ri);
    if (it != stops.end())
      cmdu_stop_monitor(it->second.second, ri->cls->class_id, it->second.first, 1);
    inst_free_rsrc_inst(ri);
  }
  if (next) arm_hold_sweep(double(next - now) / 1e9);
}

// Stops what only queries kept monitored, once their last query is done. keep: the query was
// answered (a query whose client went away holds nothing).
void release_query_refs(ctb* b, std::vector<var_inst*>& vars, bool keep = true) {
  var_inst* chain = nullptr;
  uint32_t n = 0;
  int64_t now = sched_clock();
  for (var_inst* v : vars) {
    if (v->queries) v->queries--;
    if (v->held) {
      // Only the hold is left: it runs on from this query's end.
      if (v->queries == 1) held_vars[v].until = now + int64_t(kQueryHoldSeconds * 1e9);
      continue;
    }
    if (v->queries == 0 && keep && holdable(v)) {
      v->held = true;
      v->queries = 1;
      held_vars[v] = Held{now + int64_t(kQueryHoldSeconds * 1e9)};
      arm_hold_sweep(kQueryHoldSeconds);
      continue;
    }
    if (v->queries == 0 && inst_request_stop_monitor_var(v, 'q') == 2) {
      v->chain = chain;
      chain = v;
      ++n;
    }
  }
  if (chain) cmdu_stop_monitor(n, b->class_id, chain, 1);
  if (!vars.empty()) {
    rsrc_inst* ri = vars[0]->inst;
    ri->flags &= ~RI_QUERY_WAITS;
    inst_free_rsrc_inst(ri);
  }
}

bool avail(const var_inst* v) { return inst_has_value(v); }

bool started(const var_inst* v) { return v->flags & (VI_STARTED_R | VI_STARTED_Q); }

// Monitoring runs and no value has come yet, but one is still due: a value kept in shared memory
// until observation has read it, a value by notification until the manager has sent it.
bool first_value_due(const var_inst* v, int64_t now) {
  return started(v) && !avail(v) && now < v->due_ns;
}

// The bound of a wait: when its first values are all in, or overdue, it is answered; otherwise
// it looks again when the next of them falls due (a start the manager has not answered yet is
// looked at again one delay later: the manager answers it or its departure marks the values).
void query_check_due(uintptr_t serial, uintptr_t) {
  auto it = live_waits.find(serial);
  if (it == live_waits.end()) return;
  QueryWait* w = it->second;
  rsrc_inst* ri = w->ri;
  int64_t now = sched_clock();
  int64_t next = 0;
  for (size_t word = 0; word < w->mask.size(); ++word) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if (!(w->mask[word] & (1u << bit))) continue;
      size_t id = word * 32 + bit;
      var_inst* v = id < ri->vars.size() ? ri->vars[id] : nullptr;
      if (!v || avail(v)) continue;
      int64_t due = started(v) ? v->due_ns : now + int64_t(inst_first_value_delay(v) * 1e9);
      if (due > now && due > next) next = due;
    }
  }
  if (next) {
    sched_action(query_check_due, serial, double(next - now) / 1e9);
    return;
  }
  // Every value it waits for is overdue: nothing the wait needs is missing any more.
  std::fill(w->mask.begin(), w->mask.end(), 0);
  eng_wakeup_ri(ri, kWaitDue);
}

// A client's globalized query of a resource (entry >= 0) or class now served by another
// node: forwarded there while hops are left (the resource's expected answer moves with it; a
// class target's is counted again by routing). A peer's query is answered with the node that
// serves it, for the peer to forward the query itself. False when the query cannot follow its
// target: the caller answers that it is not available here.
bool redirect_query(ctb* b, rh_rec* rec, int entry, rsrc_inst* ri) {
  if (!(b->flags & CTB_F_GLOBALIZED) || !b->session || (b->flags & CTB_F_INTERNAL)) return false;
  uint16_t node = ri->redirect_node;
  if (b->session->fd == -1) {
    uint64_t id = 0;
    if (!base_up().id_of_node || !base_up().id_of_node(&cluster_domain_info[0], node, &id))
      return false;
    done_answer(b);
    mcprsp_peer_moved(b, 0, slot_code(b), entry >= 0 ? uint32_t(entry) : 0, id);
    return true;
  }
  uint16_t hops = entry >= 0 ? local_list(b)->e[entry].hops : b->hop_count;
  if (hops < 2) return false;
  QTRC(TRC_QUERY, "qry: block %u follows its %s to node %u\n", b->trk_index,
       entry >= 0 ? "resource" : "class", node);
  cmdu_redirect_command(b, node, entry >= 0 ? rec : nullptr, 0, hops);
  if (entry < 0) done_answer(b);
  return true;
}

}  // namespace

void query_d_block(ctb* b) {
  // A peer asks this node because it serves the target: a redirection this node keeps is
  // dropped. A client's query of a target served elsewhere follows it.
  auto redirected = [&](rh_rec* rec, int entry) {
    rsrc_inst* ri = rec->inst;
    if (!ri || !(ri->flags & RI_REDIRECTED)) return false;
    if (b->session && b->session->fd == -1) {
      inst_reset_redir_state(ri);
      return false;
    }
    if (redirect_query(b, rec, entry, ri)) return true;
    std::vector<var_inst*> none;
    queue_rsp(b, none, entry);  // not available here
    return true;
  };
  if (b->flags & CTB_F_CLASS) {
    if (redirected(rec_of(b, -1), -1)) return;
    std::vector<var_inst*> vars = vars_of(b, -1);
    query_var_insts(b, vars, -1);
  } else {
    rhcl* l = local_list(b);
    QORD_ASSERT(l != nullptr, b->trk_index, 0, "dynamic query without handle list");
    uint32_t end = l->count;
    for (uint32_t i = l->proc_cursor; i < end; ++i) {
      l = local_list(b);
      if (l->e[i].flags & (RHE_DONE | RHE_REPORTED)) continue;
      l->e[i].flags |= RHE_DONE;
      if (redirected(l->e[i].rec, int(i))) continue;
      std::vector<var_inst*> vars = vars_of(b, int(i));
      query_var_insts(b, vars, int(i));
    }
    local_list(b)->proc_cursor = std::max(local_list(b)->proc_cursor, end);
  }
}

void query_var_insts(ctb* b, std::vector<var_inst*>& vars, int entry) {
  if (vars.empty()) {
    queue_rsp(b, vars, entry);
    return;
  }
  rsrc_inst* ri = vars[0]->inst;
  var_inst* chain = nullptr;
  uint32_t nstart = 0;
  std::vector<uint32_t> mask(ri->avail.size(), 0);
  bool wait = false;
  double bound = 0;
  int64_t now = sched_clock();
  for (var_inst* v : vars) {
    QORD_ASSERT(v->inst == ri, v->attr_id, 0, "query over several instances");
    int r = inst_request_monitor_var(v, 'q');
    v->queries++;
    bool w = false;
    if (r == 2) {
      v->chain = chain;
      chain = v;
      ++nstart;
      w = true;
    } else if (r == 1) {
      w = true;
    } else if ((v->flags & (VI_NOT_MONITORED | VI_AWAY)) == VI_NOT_MONITORED) {
      w = true;
    } else if (first_value_due(v, now)) {
      // Started for someone else and its first value is still to come (a Counter's first
      // rate, say): the query waits for it rather than show the definition's initial value.
      w = true;
    }
    if (w && !avail(v)) {
      wait = true;
      bound =
          std::max(bound, started(v) ? double(v->due_ns - now) / 1e9 : inst_first_value_delay(v));
      if (v->attr_id / 32 >= mask.size()) mask.resize(v->attr_id / 32 + 1, 0);
      mask[v->attr_id / 32] |= 1u << (v->attr_id % 32);
    }
  }
  if (!wait) {
    if (chain) cmdu_start_monitor(nstart, b->class_id, chain, 1);
    queue_rsp(b, vars, entry);
    return;
  }
  if (ri->avail.size() < mask.size()) ri->avail.resize(mask.size(), 0);
  mask.resize(ri->avail.size(), 0);
  auto* w = new QueryWait{b->trk_index, b->seq, entry, std::move(mask), ri, next_wait_serial++};
  live_waits[w->serial] = w;
  ri->flags |= RI_QUERY_WAITS;
  sched_wait_ri(ri, w, w->mask.data(), 0);
  // A value that never comes (a manager that sends nothing, a segment nobody reads) must not
  // keep the query from its answer.
  sched_action(query_check_due, w->serial, bound);
  if (chain) cmdu_start_monitor(nstart, b->class_id, chain, 1);
}

void query_wait_for_insts(rsrc_inst* ri, void* wait, uint32_t reason, uint32_t) {
  auto* w = static_cast<QueryWait*>(wait);
  ctb* b = ctb_find(w->trk, w->seq);
  int entry = w->entry;
  live_waits.erase(w->serial);
  delete w;
  if (!b) return;
  std::vector<var_inst*> vars = vars_of(b, entry);
  if (reason == 1 || !has_client(b)) {
    if (reason == 1 && has_client(b)) {
      // The instance went away under the query: the client still gets its end.
      uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_401, nullptr);
      const qk_resource_handle_t* h = &rec_of(b, entry)->handle;
      cmdu_class_error(b, 0, h, qorp::kErrRsrcUndefined, ced, b->slots[0].pending <= 1);
      std::free(ced);
    }
    release_query_refs(b, vars, false);
    done_answer(b);
    free_ctb_check(b);
    (void)ri;
    return;
  }
  queue_rsp(b, vars, entry);
  free_ctb_check(b);
}

void queue_rsp(ctb* b, std::vector<var_inst*>& vars, int entry) {
  rh_rec* rec = rec_of(b, entry);
  rsrc_class_ctrl* c = cdbi_class(b->class_id);
  uint32_t error = 0;
  uint8_t* ced = nullptr;
  const char* node = b->session && b->session->node_name ? b->session->node_name : "unknown";
  rsrc_inst* ri = vars.empty() ? rec->inst : vars[0]->inst;
  bool shm_gone = false, away = false;
  for (var_inst* v : vars) {
    shm_gone |= (v->flags & VI_SHM_GONE) != 0;
    away |= (v->flags & VI_AWAY) != 0;
  }
  if (rec->flags & RH_INVALID) {
    error = qorp::kErrRsrcNotDefined;
    ced = mcp_make_ced(b->locale_name, QMSG_2610_400, nullptr);
  } else if (rec->flags & RH_UNDEFINED) {
    error = qorp::kErrRsrcUndefined;
    ced = mcp_make_ced(b->locale_name, QMSG_2610_401, nullptr);
  } else if (ri && (ri->flags & RI_REDIRECTED) && redirect_query(b, rec, entry, ri)) {
    // Moved while the query waited for its values: the node that serves it now answers.
    release_query_refs(b, vars);
    return;
  } else if (ri && (ri->flags & RI_REDIRECTED)) {
    error = qorp::kErrNotOnNode;
    ced = mcp_make_ced(b->locale_name, QMSG_2610_426, "s", node);
  } else if (shm_gone) {
    error = qorp::kErrShmDamaged;
    ced = mcp_make_ced(b->locale_name, QMSG_2610_402, nullptr);
  } else if (away) {
    error = qorp::kErrRsrcStale;
    ced = mcp_make_ced(b->locale_name, QMSG_2610_403, nullptr);
  }
  uint32_t code = slot_code(b);
  bool selection = code == qorp::kCmdQueryDSelect;
  bool answer = true;
  bool last = b->slots[0].pending <= 1 && !(b->flags & CTB_F_ENUMERATING);
  if (selection && (error == qorp::kErrRsrcNotDefined || error == qorp::kErrRsrcUndefined) &&
      !(b->session && b->session->fd == -1)) {
    // A resource of a selection that turned out not to exist is not reported on its own.
    std::free(ced);
    ced = nullptr;
    if (!last) {
      answer = false;
    } else if (b->slots[0].flags & CTB_S_ANSWERED) {
      error = 0;
    } else {
      error = qorp::kErrNoResources;
      ced = mcp_make_ced(b->locale_name, QMSG_2610_407, nullptr);
    }
  }
  if (answer && has_client(b)) {
    std::vector<var_inst*> shown;
    uint32_t no_value = 0;
    if (error == 0 || error == qorp::kErrShmDamaged || error == qorp::kErrRsrcStale) {
      for (var_inst* v : vars) {
        if (v->flags & VI_UNKNOWN) continue;
        // No value has come for it (by notification, or read from shared memory): what the
        // variable holds is the definition's initial value, which the manager never gave.
        if (!avail(v)) {
          ++no_value;
          continue;
        }
        shown.push_back(v);
      }
    }
    if (error == 0 && no_value) {
      error = qorp::kErrDValues;
      ced = mcp_make_ced(b->locale_name, QMSG_2610_432, "i", int(no_value));
    }
    size_t n = shown.size();
    Rec r(88 + 24 * (n ? n : 1));
    const qk_resource_handle_t& h =
        error == qorp::kErrNoResources ? *cu_ptr_invld_rsrc_hndl_1 : rec->handle;
    qk::put_h16(r.d.data() + 56, h.header);
    qk::put_h16(r.d.data() + 58, h.field1);
    for (int i = 0; i < 4; ++i) r.u32(60 + 4 * i, h.id[i]);
    r.u32(80, 0);
    r.u32(84, uint32_t(n));
    if (n == 0) r.u32(88, kNone);
    std::vector<uint32_t> names(n);
    for (size_t i = 0; i < n; ++i) {
      size_t at = 88 + 24 * i;
      r.u32(at + 4, shown[i]->attr_id);
      r.u32(at + 8, uint32_t(shown[i]->type));
      r.u32(at + 12, 0);
    }
    uint32_t class_name = r.text(c ? c->name : "");
    for (size_t i = 0; i < n; ++i)
      r.u32(88 + 24 * i, r.text(shown[i]->def && shown[i]->def->name ? shown[i]->def->name : ""));
    r.align8();
    uint32_t base = r.size();
    for (size_t i = 0; i < n; ++i)
      put_value(r, base, 88 + 24 * i + 16, shown[i]->type, shown[i]->value);
    r.u32(76, class_name);
    emit(b, r, error, ced, last, base, r.size() > base ? r.size() - base : 0);
  }
  std::free(ced);
  release_query_refs(b, vars);
  done_answer(b);
}
