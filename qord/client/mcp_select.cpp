// Selection strings and event expressions of client commands: which names they may use, the
// node lists a selection on the locator attribute gives, the selection-string buffer sent on
// to the managers, and the expansion of node names into node ids.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_expr.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/cdb/cdb_layout.h"
#include "qord/client/mcp_internal.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Checks the selection strings and event expressions of client commands against the class tables,
// by compiling them with callbacks that resolve names and note what was used. A selection is then
// probed for node names or locator values to give a routing list, and its text goes into a buffer
// for the managers. Event expressions are compiled for checking alone; what remains is the id of
// the dynamic attribute they watch. A compiled expression is freed before its function returns,
// while the node list and the buffer pass to the caller in sel_result.
static const char qord_src_version[] = "1.3";

namespace {

const cu_expr_mem_t* mem() { return reinterpret_cast<const cu_expr_mem_t*>(&qord_mem_fns); }

// Bit k-1 stands for variety k, so a range of 2 to 4 gives 0xE. A null list means no restriction
// and sets all 64 bits; variety 0 and varieties above 64 have no bit and are skipped.
uint64_t variety_mask(const cdb_variety_list* v) {
  if (!v) return ~uint64_t(0);
  uint64_t m = 0;
  for (const cdb_variety_range& r : v->ranges)
    for (uint32_t k = r.first; k <= r.last && k <= 64; ++k)
      if (k >= 1) m |= uint64_t(1) << (k - 1);
  return m;
}

// Notes gathered by validate_select_cb during one compilation. The id fields hold -1 until an
// attribute is met; further counts mentions that differ from the first attribute, so a selection
// on A, B and B leaves it at 2.
struct select_ctx {
  uint16_t class_id;
  int64_t locator = -1;  // the locator attribute met first
  bool nodename = false;
  int64_t first_attr = -1;
  uint32_t further = 0;
  uint64_t varieties = ~uint64_t(0);
};

// Returns 0 to accept a name and fill in its type and id. Refusals are 1 for an unknown attribute,
// 4 for one that is not selectable, 2 for a field of something without structured data and 3 for
// an unknown field.
int validate_select_cb(void* data, char* name, unsigned, unsigned parent, cu_validate_data_t* out) {
  auto* x = static_cast<select_ctx*>(data);
  if (parent == CU_EXPR_NO_PARENT) {
    const cdb_pattr* a = cdbi_get_pattr_p(x->class_id, name, 'p');
    if (!a) return 1;
    if (!(a->props & cdb::kPattrSelectable)) return 4;
    out->data_type = a->data_type;
    out->id = a->attr_id;
    // The pseudo attribute is kept apart from the locator, because mcp_validate_select probes it
    // for names and prefers it when both occur.
    if (a->attr_id == CDB_NODENAMELIST_ID) {
      x->nodename = true;
    } else if (x->locator < 0 && cdbi_attr_is_locator(x->class_id, a->attr_id)) {
      x->locator = a->attr_id;
    }
    if (x->first_attr < 0)
      x->first_attr = a->attr_id;
    else if (uint32_t(x->first_attr) != a->attr_id)
      x->further++;
    // An attribute present in varieties 1 and 2 (0b011) and another in 2 and 3 (0b110) leave
    // 0b010. Attributes with no variety in common leave 0.
    x->varieties &= variety_mask(a->varieties);
    return 0;
  }
  // With a parent, the name is a structured-data field and parent is the attribute id handed out
  // for the outer name. The field's id is its position among the elements.
  const cdb_pattr* p = nullptr;
  rsrc_class_ctrl* c = cls(x->class_id);
  for (const cdb_pattr& a : c->rsrc_pattrs)
    if (a.attr_id == parent) p = &a;
  if (!p || (p->data_type != QK_SD_PTR && p->data_type != QK_SD_PTR_ARRAY)) return 2;
  int f = p->sd ? cdbi_get_sd_field_id(p->sd, name) : -1;
  if (f < 0) return 3;
  out->data_type = p->sd->elements[size_t(f)].data_type;
  out->id = uint32_t(f);
  return 0;
}

uint32_t from_cu_error(const cci_conn* s, uint32_t base, int rc, uint8_t** ced) {
  cu_error_t* e = nullptr;
  // The record is built from the library's error object, so the release has to come last.
  cu_get_error_1(&e);
  *ced = mcp_make_ced_from_cu_error(sess_locale(s), e);
  cu_rel_error_1(e);
  return base | uint32_t(rc);
}

uint32_t refuse(uint8_t** ced, uint32_t error, const cci_conn* s, int msg, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  *ced = mcp_vmake_ced(sess_locale(s), msg, fmt, ap);
  va_end(ap);
  return error;
}

// ---- node-name expansion (the callbacks of the expansion into node ids) -------------------------

struct expand_ctx {
  uint16_t class_id;
  const qord_domain* domain;
  bool table;
};

// Turns the ids given out by validate_select_cb back into names for the expanded text. An id that
// matches nothing ends in log_assert, as the expression was compiled against the same tables.
const char* map_id_to_name(void* data, uint32_t id, uint32_t parent) {
  auto* x = static_cast<expand_ctx*>(data);
  rsrc_class_ctrl* c = cls(x->class_id);
  if (parent != CU_EXPR_NO_PARENT) {
    for (const cdb_pattr& a : c->rsrc_pattrs)
      if (a.attr_id == parent && a.sd && id < a.sd->elements.size()) return a.sd->elements[id].name;
    log_assert(QORD_POS, id, parent, "map_id_to_name: field");
  }
  // The pseudo attribute is written under the name of the class's node-id attribute, since
  // translate_value swaps its names for ids. nodeids_attr_id is used as an index here, so
  // attribute ids must equal table positions.
  if (id == CDB_NODENAMELIST_ID) {
    QORD_ASSERT(c->nodeids_attr_id >= 0, id, 0, "map_id_to_name: node names");
    return c->rsrc_pattrs[size_t(c->nodeids_attr_id)].name;
  }
  for (const cdb_pattr& a : c->rsrc_pattrs)
    if (a.attr_id == id) return a.name;
  log_assert(QORD_POS, id, 0, "map_id_to_name: attribute");
}

// Returns 0 to leave a value alone, or 1 with a new array in *out_value, which free_value
// releases. Unknown names are skipped rather than refused, and a group name adds the id of each
// member found.
int translate_value(void* data, uint32_t id, qk_data_type_t type, const qk_value_t* value,
                    qk_data_type_t* out_type, qk_value_t* out_value) {
  auto* x = static_cast<expand_ctx*>(data);
  // Only the node-name pseudo attribute's texts are translated; anything else stays.
  if (id != CDB_NODENAMELIST_ID || (type != QK_CHAR_PTR && type != QK_CHAR_PTR_ARRAY)) return 0;
  std::vector<const char*> names;
  if (type == QK_CHAR_PTR)
    names.push_back(value->ptr_char);
  else if (value->ptr_array)
    for (uint32_t i = 0; i < value->ptr_array->count; ++i)
      names.push_back(value->ptr_array->elements[i].ptr_char);
  std::vector<uint64_t> ids;
  for (const char* n : names) {
    if (!n) continue;
    if (!x->table) {
      if (cmp_local_node_name(n) == 0) ids.push_back(node_ID);
      continue;
    }
    uint32_t nodes[4096];
    uint32_t count = 0;
    bool group = false;
    if (!base_up().nodes_of_name(x->domain, n, &group, nodes, 4096, &count)) continue;
    for (uint32_t k = 0; k < count && k < 4096; ++k) {
      uint64_t nid;
      if (base_up().id_of_node(x->domain, nodes[k], &nid)) ids.push_back(nid);
    }
  }
  if (ids.empty()) ids.push_back(~uint64_t(0));  // matches no node
  qk_array_t* a = cu_new_array_1(QK_UINT64_ARRAY, uint32_t(ids.size()));
  QORD_ASSERT(a != nullptr, uint32_t(ids.size()), 0, "translate_value: array");
  for (size_t i = 0; i < ids.size(); ++i) a->elements[i].val_uint64 = ids[i];
  *out_type = QK_UINT64_ARRAY;
  out_value->ptr_array = a;
  return 1;
}

void free_value(void*, qk_data_type_t type, qk_value_t* value) {
  QORD_ASSERT(type == QK_UINT64_ARRAY, uint32_t(type), 0, "free_value");
  cu_free_value_1(type, value);
}

struct select_expand_arg {
  uint16_t class_id;
  const cci_conn* s;
};

// Compiles the text again, because it is handed the string and not the compiled form. The result
// is an allocated string either way: the expansion or a copy of the input.
char* expand_node_names(const char* select, void* arg) {
  auto* a = static_cast<select_expand_arg*>(arg);
  select_ctx sx{};
  sx.class_id = a->class_id;
  cu_expr_t* e = nullptr;
  int rc = cu_comp_expr_1(select, CU_EXPR_KIND_SELECT, validate_select_cb, &sx, &e, mem());
  char* text = nullptr;
  if (rc == 0) {
    expand_ctx x{a->class_id, sess_domain(a->s), mcp_has_node_table(a->s)};
    rc = cu_expand_expr_1(e, CDB_NODENAMELIST_ID, map_id_to_name, translate_value, free_value, &x,
                          &text, mem());
    cu_free_expr_1(e, CU_EXPR_KIND_SELECT, mem());
  }
  // The text was validated a moment ago; should its expansion still fail, the managers get it
  // unexpanded (the node names then match no node id) rather than the daemon stopping.
  if (rc != 0 || !text) {
    QTRC(TRC_MCP, "mcp: node names of a selection not expanded (%d)\n", rc);
    return qord_strdup(select);
  }
  return text;
}

}  // namespace

// ctx must point to the select_expand_arg that mcp_validate_select passes to alloc_select_str_buf;
// that type is private to these sources.
char* mcp_expand_node_names(const char* select, void* ctx) {
  return expand_node_names(select, ctx);
}

// Works in stages: compile, varieties, node list, buffer. An empty selection goes straight to the
// last stage and may still get a buffer for the locator. If out came in empty, a refusal leaves
// neither list nor buffer in it.
uint32_t mcp_validate_select(const cci_conn* s, uint16_t class_id, uint32_t rflags,
                             const char* select, sel_result* out, uint8_t** ced) {
  rsrc_class_ctrl* c = cls(class_id);
  select_ctx x{};
  x.class_id = class_id;
  bool has = select && select[0];
  cu_expr_t* e = nullptr;
  if (has) {
    int rc = cu_comp_expr_1(select, CU_EXPR_KIND_SELECT, validate_select_cb, &x, &e, mem());
    if (rc != 0) return from_cu_error(s, qorp::kErrSelectBase, rc, ced);
  }
  uint64_t varieties = 0;
  if (has && c->max_variety > 1) {
    varieties = x.varieties;
    // With max_variety 3 the mask is 7. At 64 the shift would be undefined, and there is no bit to
    // remove.
    if (c->max_variety < 64) varieties &= (uint64_t(1) << c->max_variety) - 1;
    // At least two different attributes must be involved; a lone attribute with an empty mask
    // passes.
    if (x.further > 0 && varieties == 0) {
      cu_free_expr_1(e, CU_EXPR_KIND_SELECT, mem());
      return refuse(ced, qorp::kErrSelectNothing, s, QMSG_2610_375, "s", select);
    }
  }
  // In a domain, a selection on the locator tells which nodes can hold matching resources.
  if (has && mcp_has_node_table(s) && (x.nodename || x.locator >= 0)) {
    const qord_domain* d = sess_domain(s);
    cu_probe_result_t* p = nullptr;
    uint32_t var = x.nodename ? CDB_NODENAMELIST_ID : uint32_t(x.locator);
    int rc = cu_probe_expr_1(e, x.nodename ? CU_PROBE_VALUES : CU_PROBE_BOUNDS, var, &p);
    uint32_t err = 0;
    if (rc != 0) {
      err = from_cu_error(s, qorp::kErrSelectBase, rc, ced);
    } else if (x.nodename) {
      if (cu_dtc_base_types_1[p->data_type] != QK_CHAR_PTR) {
        err = refuse(ced, qorp::kErrSelectNodeName, s, QMSG_2610_376, "s", select);
      } else {
        // Names that match no node may leave l null. An empty list is stored then, because "no
        // node can match" must differ from having no node list.
        node_range_list* l = nullptr;
        mcp_make_node_list_from_node_names(d, p, nullptr, 0, &l, nullptr);
        out->has_nodes = true;
        out->nodes = l ? l : alloc_node_range_list(0);
      }
    } else {
      // A 64-bit locator holds node ids, which are converted to node numbers in a second result; a
      // 32-bit one is used directly. q equals p in that case, hence the test before q is freed.
      cu_probe_result_t* q = p;
      bool ids = cu_dtc_base_types_1[p->data_type] == QK_UINT64;
      if (ids && !convert_probe_results(d, p, &q)) {
        err = refuse(ced, qorp::kErrSelectNodeIds, s, QMSG_2610_382, "s", select);
      } else if (cu_dtc_base_types_1[q->data_type] != QK_UINT32) {
        err = refuse(ced, qorp::kErrSelectNodeNumber, s, QMSG_2610_318, "s", select);
      } else {
        node_range_list* l = make_node_list_from_node_numbers(d, q);
        if (!l) {
          int hi = int(base_up().highest_node(d));
          err = refuse(ced, qorp::kErrSelectNodeRange, s, QMSG_2610_381, "iis", hi, hi, select);
        } else {
          out->has_nodes = true;
          out->nodes = l;
        }
      }
      if (q != p) std::free(q);
    }
    std::free(p);
    if (err) {
      cu_free_expr_1(e, CU_EXPR_KIND_SELECT, mem());
      out->release();
      return err;
    }
  }
  if (e) cu_free_expr_1(e, CU_EXPR_KIND_SELECT, mem());
  // The buffer for the managers: the selection, narrowed to this node's resources where the
  // class's locator says where a resource lives.
  uint32_t scope = s ? s->flags & CCI_SCOPE_MASK : CCI_SCOPE_LOCAL;
  const cdb_pattr* loc = nullptr;
  // The locator is added in local scope, or in DM scope for a globalized class. Otherwise the
  // buffer carries the client's selection alone, and with no selection either buf stays null.
  if ((rflags & CTB_F_SUBDIVIDED) && c->locator_id != 0xFFFF &&
      c->locator_id < c->rsrc_pattrs.size() &&
      (scope == CCI_SCOPE_LOCAL ||
       (scope == CCI_SCOPE_DM && (c->props & cdb::kClassMtypeGlobalized))))
    loc = &c->rsrc_pattrs[c->locator_id];
  if (has || loc) {
    // ea lives on the stack, so the expansion callback may use it only during this call.
    select_expand_arg ea{class_id, s};
    out->buf =
        alloc_select_str_buf(loc ? loc->name : nullptr, loc ? uint32_t(loc->data_type) : 0,
                             scope == CCI_SCOPE_DM ? 1 : 0, has ? select : nullptr,
                             x.nodename ? EXPR_ID_NODE_NAMES : 0, &ea, varieties, c->max_variety);
  }
  out->nodename_used = x.nodename;
  return 0;
}

namespace {

// Notes from one compilation. attr_name points into the class tables, so it remains usable in
// messages after the expression is freed.
struct expr_ctx {
  uint16_t class_id;
  char kind;
  int64_t attr = -1;
  bool quantum = false;
  const char* attr_name = nullptr;
};

// Accepts one dynamic attribute per expression, optionally followed by @ and P, R or both. Size@PR
// is looked up as Size, while Size@PP gives 3 and Size@X gives 1.
int expr_name_cb(void* data, char* name, unsigned length, unsigned parent,
                 cu_validate_data_t* out) {
  auto* x = static_cast<expr_ctx*>(data);
  if (parent != CU_EXPR_NO_PARENT) {
    if (x->attr < 0) return 7;
    rsrc_class_ctrl* c = cls(x->class_id);
    const auto& t = x->kind == 'D' ? c->class_dattrs : c->rsrc_dattrs;
    const cdb_dattr* p = nullptr;
    for (const cdb_dattr& a : t)
      if (a.attr_id == parent) p = &a;
    if (!p || (p->data_type != QK_SD_PTR && p->data_type != QK_SD_PTR_ARRAY)) return 8;
    int f = p->sd ? cdbi_get_sd_field_id(p->sd, name) : -1;
    if (f < 0) return 9;
    out->data_type = p->sd->elements[size_t(f)].data_type;
    out->id = uint32_t(f);
    return 0;
  }
  std::string n(name, length);
  size_t at = n.find('@');
  if (at != std::string::npos) {
    std::string suffix = n.substr(at + 1);
    if (suffix.empty()) return 2;
    if (suffix.size() > 2) return 4;
    for (char ch : suffix)
      if (ch != 'P' && ch != 'R') return 1;
    if (suffix.size() == 2 && suffix[0] == suffix[1]) return 3;
    n.resize(at);
  }
  const cdb_dattr* a = cdbi_get_dattr_p(x->class_id, n.c_str(), x->kind);
  if (!a) return 5;
  // A repeated mention must name the same attribute, and a quantum variable may not be repeated at
  // all.
  if (x->attr >= 0 && (uint32_t(x->attr) != a->attr_id || a->var_type == CDB_VT_QUANTUM)) return 6;
  x->attr = a->attr_id;
  x->attr_name = a->name;
  x->quantum = a->var_type == CDB_VT_QUANTUM;
  // A quantum variable has no value; the compiler sees it as a 32-bit integer.
  out->data_type = x->quantum ? QK_INT32 : a->data_type;
  out->id = a->attr_id;
  return 0;
}

}  // namespace

// Both expressions must use the same dynamic attribute, whose id is stored only on success.
// rearm_given separates an absent rearm expression, which is fine, from an empty one, which passes
// only for a quantum variable.
uint32_t mcp_validate_exprs(const cci_conn* s, uint16_t class_id, char kind, const char* expr,
                            const char* rearm, bool rearm_given, uint32_t* attr_id, uint8_t** ced) {
  if (!expr || !expr[0]) return refuse(ced, qorp::kErrExprMissing, s, QMSG_2610_339, "");
  expr_ctx x{class_id, kind};
  cu_expr_t* e = nullptr;
  int rc = cu_comp_expr_1(expr, CU_EXPR_KIND_EVENT_QOR, expr_name_cb, &x, &e, mem());
  if (rc != 0) return from_cu_error(s, qorp::kErrExprBase, rc, ced);
  if (x.attr < 0) {
    cu_free_expr_1(e, CU_EXPR_KIND_EVENT_QOR, mem());
    return refuse(ced, qorp::kErrExprNoDynAttr, s, QMSG_2610_338, "s", expr);
  }
  // With no value to compare, a quantum variable must stand as a bare name: X passes, X > 0 is
  // refused.
  if (x.quantum) {
    cu_expr_props_t p{};
    cu_get_expr_props_1(e, &p);
    if (p.names != 1 || p.operators != 0 || p.constants != 0) {
      cu_free_expr_1(e, CU_EXPR_KIND_EVENT_QOR, mem());
      return refuse(ced, qorp::kErrExprAttrs, s, QMSG_2610_354, "s", expr);
    }
  }
  cu_free_expr_1(e, CU_EXPR_KIND_EVENT_QOR, mem());
  if (rearm_given) {
    if (!rearm || !rearm[0]) {
      if (!x.quantum) return refuse(ced, qorp::kErrRearmNull, s, QMSG_2610_340, "");
    } else {
      if (x.quantum) return refuse(ced, qorp::kErrRearmQuantum, s, QMSG_2610_355, "s", rearm);
      expr_ctx r{class_id, kind};
      rc = cu_comp_expr_1(rearm, CU_EXPR_KIND_EVENT_QOR, expr_name_cb, &r, &e, mem());
      if (rc != 0) return from_cu_error(s, qorp::kErrExprBase, rc, ced);
      cu_free_expr_1(e, CU_EXPR_KIND_EVENT_QOR, mem());
      if (r.attr < 0) return refuse(ced, qorp::kErrExprNoDynAttr, s, QMSG_2610_338, "s", rearm);
      if (r.attr != x.attr)
        return refuse(ced, qorp::kErrRearmAttr, s, QMSG_2610_341, "ss", x.attr_name, r.attr_name);
    }
  }
  *attr_id = uint32_t(x.attr);
  return 0;
}
