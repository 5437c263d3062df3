// Validation of client commands against the class database and the session: the shared
// checks (targets, routing type, attribute and action names, attribute values) and one
// validator per command family. A validator returns 0 with its validation data, or an error
// number with exactly one error-data record; a refusal leaves nothing else behind.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/cdb/cdb_layout.h"
#include "qord/client/mcp_internal.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_util.h"

// Turns client commands into the validation data their later steps use, or into an error number
// with one error-data record. The usual order is to settle the class, fix its routing flags, check
// nodes and class properties, and then resolve names to ids through the shared checks. The class
// found is left in val_ctrl, so that a later command of an ordered group can take it without
// checking its handle again. The out pointer carries validation data on success and the error
// record on refusal, so the return value decides how it must be read.
static const char qord_src_version[] = "1.7";

// Resets the pointers because a refused selection can be released twice: by mcp_validate_select
// and again by the validator that called it.
void sel_result::release() {
  free_node_range_list(nodes);
  nodes = nullptr;
  has_nodes = false;
  std::free(buf);
  buf = nullptr;
}

// A null session is accepted, as in sess_domain and scope_of. The result is then null, so users of
// the locale have to cope with that.
const char* sess_locale(const cci_conn* s) {
  return s && s->locale_name ? s->locale_name : nullptr;
}

const qord_domain* sess_domain(const cci_conn* s) { return s ? s->domain : nullptr; }

// Meant for ids that validation has already accepted. An id without an entry ends in the
// assertion, not in a refusal to the client, so ids from a message must first pass
// mcp_class_by_name or check_resource_handle.
rsrc_class_ctrl* cls(uint16_t class_id) {
  rsrc_class_ctrl* c = cdbi_class(class_id);
  QORD_ASSERT(c != nullptr, class_id, 0, "validated class without an entry");
  return c;
}

namespace {

uint32_t refuse(uint8_t** ced, uint32_t error, const cci_conn* s, int msg, const char* fmt = "",
                ...) {
  va_list ap;
  va_start(ap, fmt);
  *ced = mcp_vmake_ced(sess_locale(s), msg, fmt, ap);
  va_end(ap);
  return error;
}

// A command aims at a handle when its code has neither the selection bit nor the class bit.
bool handle_targeted(uint32_t code) { return !(code & (qorp::kCodeSelect | qorp::kCodeClass)); }

// No session counts as local scope.
uint32_t scope_of(const cci_conn* s) { return s ? s->flags & CCI_SCOPE_MASK : CCI_SCOPE_LOCAL; }

bool is_sd_type(uint32_t t) { return t == QK_SD_PTR || t == QK_SD_PTR_ARRAY; }

// The (first) local host name stands for this node when there is no domain table.
bool is_local_name(const char* name) { return name && cmp_local_node_name(name) == 0; }

// Node ids of node names (no table: only the local node's name); false with *bad on an unknown
// name. Duplicate names give one id.
bool node_ids_of_names(const cci_conn* s, const std::vector<const char*>& names,
                       std::vector<uint64_t>* ids, const char** bad) {
  // Stops at the first bad name and points *bad at it, or at an empty string for a null name. ids
  // may hold part of the list by then, so it is usable only when the result is true.
  const qord_domain* d = sess_domain(s);
  bool table = mcp_has_node_table(s);
  for (const char* n : names) {
    if (!n || !n[0]) {
      *bad = n ? n : "";
      return false;
    }
    if (!table) {
      // With no table, this node is the one node that can be named; its id comes from node_ID and
      // not from a lookup.
      if (!is_local_name(n)) {
        *bad = n;
        return false;
      }
      ids->push_back(node_ID);
      continue;
    }
    // Room for one node is enough, since a name must stand for exactly one node here. A group name
    // is refused even when the group has a single member.
    uint32_t nodes[1];
    uint32_t count = 0;
    bool group = false;
    uint64_t id;
    if (!base_up().nodes_of_name(d, n, &group, nodes, 1, &count) || group || count != 1 ||
        !base_up().id_of_node(d, nodes[0], &id)) {
      *bad = n;
      return false;
    }
    ids->push_back(id);
  }
  // unique drops only equal neighbours, so the ids are sorted first: 7, 3, 7 becomes 3, 7. The
  // client's order is not kept.
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  return true;
}

// The protocol form of an array of node ids, as it is appended after an argument block.
std::vector<uint8_t> nodeid_array(const std::vector<uint64_t>& ids) {
  // The first 8 bytes hold the element count and the element type, and each id takes 8 more, so
  // two ids give 24 bytes.
  std::vector<uint8_t> out(8 + 8 * ids.size());
  qk::put_h32(out.data(), uint32_t(ids.size()));
  qk::put_h32(out.data() + 4, QK_UINT64);
  for (size_t i = 0; i < ids.size(); ++i) qk::put_h64(out.data() + 8 + 8 * i, ids[i]);
  return out;
}

}  // namespace

// ---- shared checks ------------------------------------------------------------------------------

bool mcp_has_node_table(const cci_conn* s) {
  // True when the session has a domain whose highest node number is above 0. The highest_node
  // entry is tested before the call because it may be unset. Without a table, node names are
  // compared with the local node's name alone.
  const qord_domain* d = sess_domain(s);
  return d && base_up().highest_node && base_up().highest_node(d) > 0;
}

uint32_t check_resource_handle(const qk_resource_handle_t& h, uint16_t* class_id, uint8_t** ced,
                               const cci_conn* s) {
  // The class id is the masked part of the header. The range test comes first, so cdbi_class is
  // asked only about ids up to CDB_max_class_id.
  uint16_t id = h.header & CU_RSRC_CLASS_MASK;
  bool bad = id > CDB_max_class_id || !cdbi_class(id);
  // A fixed resource belongs to a node, so with a node table its node id must also map to a node
  // number; 0xFFFF means it does not. Without a table, or for a resource that is not fixed, the
  // class alone decides.
  if (!bad && mcp_has_node_table(s) && (h.header & CU_RSRC_FIXED)) {
    uint64_t nid = cu_get_resource_node_id_1(&h);
    bad = base_up().node_of_id(sess_domain(s), nid) == 0xFFFF;
  }
  if (bad) return refuse(ced, qorp::kErrBadHandle, s, QMSG_2610_350);
  *class_id = id;
  return 0;
}

uint32_t mcp_get_routing_type(const cci_conn* s, uint16_t class_id, uint32_t* rflags,
                              uint8_t** ced) {
  // Adds one flag to *rflags. A subdivided class gets the subdivided flag in any scope. A
  // globalized class gets the globalized flag in SR scope and the subdivided flag elsewhere,
  // except that DM scope also requires a locator. A globalized class without a locator in DM scope
  // is refused, and so is a class of neither type.
  rsrc_class_ctrl* c = cls(class_id);
  uint32_t scope = scope_of(s);
  if (c->props & cdb::kClassMtypeSubdivided) {
    *rflags |= CTB_F_SUBDIVIDED;
    return 0;
  }
  if (c->props & cdb::kClassMtypeGlobalized) {
    if (scope == CCI_SCOPE_SR) {
      *rflags |= CTB_F_GLOBALIZED;
      return 0;
    }
    // For a globalized class in DM scope the locator is what allows it to be treated as divided
    // among nodes; 0xFFFF means the class has none.
    if (scope != CCI_SCOPE_DM || c->locator_id != 0xFFFF) {
      *rflags |= CTB_F_SUBDIVIDED;
      return 0;
    }
  }
  return refuse(ced, qorp::kErrDmScope, s, QMSG_2610_384, "s", c->name);
}

// Finding the name is not enough: the class must also have an entry, since callers go on to cls,
// which asserts on an id without one. *class_id is written only on success.
uint32_t mcp_class_by_name(const cci_conn* s, const char* name, uint16_t* class_id, uint8_t** ced) {
  if (!name || !name[0]) return refuse(ced, qorp::kErrClassNameMissing, s, QMSG_2610_330);
  uint16_t id = cdbi_get_class_id(name);
  if (id == CDB_NO_CLASS || !cdbi_class(id))
    return refuse(ced, qorp::kErrClassUndefined, s, QMSG_2610_301, "s", name);
  *class_id = id;
  return 0;
}

// Matters in DM scope alone. There the class is refused when nlm[1] is missing or counts no nodes;
// other scopes pass without a look at the class.
uint32_t check_for_nodes_in_cluster(const cci_conn* s, uint16_t class_id, uint8_t** ced) {
  if (scope_of(s) != CCI_SCOPE_DM) return 0;
  rsrc_class_ctrl* c = cls(class_id);
  if (c->nlm[1] && c->nlm[1]->nset > 0) return 0;
  return refuse(ced, qorp::kErrNoNodesForCmd, s, QMSG_2610_378);
}

// sel may be null only for commands whose code lacks the selection bit, as the invoke validators
// rely on. A group's class that is already settled in vc replaces the handle check, but the
// routing type is still worked out for each command.
uint32_t mcp_val_cmd_target(cci_conn* s, const cmd_view& cmd, val_ctrl* vc, sel_result* sel,
                            bool* has_select, uint8_t** ced) {
  uint32_t code = cmd.code();
  uint16_t id;
  uint32_t e;
  if (handle_targeted(code)) {
    if (vc->class_id != CDB_NO_CLASS) {
      id = vc->class_id;  // an ordered group's class, taken without the handle's check
    } else if ((e = check_resource_handle(cmd.handle(qorp::kCmdTarget), &id, ced, s)) != 0) {
      return e;
    }
  } else if ((e = mcp_class_by_name(s, cmd.str(qorp::kCmdClass), &id, ced)) != 0) {
    return e;
  }
  // The routing flags have to be in vc before the selection is validated, because
  // mcp_validate_select decides from them whether to add the locator.
  if ((e = mcp_get_routing_type(s, id, &vc->rflags, ced)) != 0) return e;
  // Stored before the selection is checked, so a command refused for its selection still leaves
  // its class in vc. A refused handle, name or routing type does not.
  vc->class_id = id;
  if (has_select) *has_select = false;
  if (!(code & qorp::kCodeSelect)) return 0;
  rsrc_class_ctrl* c = cls(id);
  // A selection picks resources, so a class that cannot have them is refused before the text is
  // compiled.
  if (!(c->props & cdb::kClassHasRsrcInsts))
    return refuse(ced, qorp::kErrClassNoResources, s, QMSG_2610_353, "s", c->name);
  const char* select = cmd.str(qorp::kCmdSelect);
  if (has_select) *has_select = select && select[0];
  // A missing selection is treated like an empty one, which always passes compilation because it
  // is never compiled.
  return mcp_validate_select(s, id, vc->rflags, select ? select : "", sel, ced);
}

// Lower-case kinds read the resource tables and upper-case kinds the class tables. p and P look up
// pattrs; d, D, q and Q look up dattrs, with q and Q refusing quantum variables. A refusal in the
// name loop clears ids, so callers never see part of a list.
uint32_t mcp_validate_attrs(const cci_conn* s, char kind, uint16_t class_id, const cmd_view& cmd,
                            uint32_t count, size_t names_off, const attr_opts& o,
                            std::vector<uint32_t>* ids, bool* nodename, uint8_t** ced) {
  rsrc_class_ctrl* c = cls(class_id);
  bool dynamic = kind == 'd' || kind == 'D' || kind == 'q' || kind == 'Q';
  bool quantum_refused = kind == 'q' || kind == 'Q';
  bool class_level = kind == 'P' || kind == 'D' || kind == 'Q';
  // A count of 0 stands for the whole table, in table order, after the filters. The result can be
  // empty without an error, so callers that cannot use an empty list test for it themselves.
  if (count == 0) {
    if (!dynamic) {
      const auto& t = class_level ? c->class_pattrs : c->rsrc_pattrs;
      for (const cdb_pattr& a : t)
        if (!o.sd_only || is_sd_type(a.data_type)) ids->push_back(a.attr_id);
      // The pseudo attribute is not an entry of the table and has to be appended on request. Only
      // a class with a node-id attribute can offer it, as its names are derived from those ids.
      if (o.add_nodename_all && kind == 'p' && c->nodeids_attr_id >= 0 && !o.sd_only)
        ids->push_back(CDB_NODENAMELIST_ID);
    } else {
      const auto& t = class_level ? c->class_dattrs : c->rsrc_dattrs;
      for (const cdb_dattr& a : t) {
        if (quantum_refused && a.var_type == CDB_VT_QUANTUM) continue;
        if (o.sd_only && !is_sd_type(a.data_type)) continue;
        ids->push_back(a.attr_id);
      }
      // Reached with an empty list when the class has nothing but quantum variables.
      // mcpval_query_attrs refuses an empty table earlier, with a different error.
      if (ids->empty() && quantum_refused && !o.sd_only)
        return refuse(ced, qorp::kErrQueryAllQuantum, s, QMSG_2610_357, "s", c->name);
    }
    return 0;
  }
  std::set<uint32_t> seen;
  bool nodename_seen = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Names are offset fields of 4 bytes, so the name at index 2 is read from names_off + 8.
    // Messages report the index counted from 0.
    const char* name = cmd.given(names_off + 4 * i);
    if (!name) {
      ids->clear();
      return refuse(ced, qorp::kErrAttrNull, s, QMSG_2610_342, "i", int(i));
    }
    uint32_t id, type;
    bool pseudo = false;
    if (!dynamic) {
      const cdb_pattr* a = cdbi_get_pattr_p(class_id, name, class_level ? 'P' : 'p');
      // Where the pseudo attribute is not allowed it is reported as undefined, the same as a name
      // the class does not know.
      if (!a || (a->attr_id == CDB_NODENAMELIST_ID && !o.allow_nodename)) {
        ids->clear();
        return refuse(ced, qorp::kErrAttrUndefined, s, QMSG_2610_343, "is", int(i), name);
      }
      id = a->attr_id;
      type = a->data_type;
      pseudo = id == CDB_NODENAMELIST_ID;
    } else {
      const cdb_dattr* a = cdbi_get_dattr_p(class_id, name, class_level ? 'D' : 'd');
      if (!a) {
        ids->clear();
        return refuse(ced, qorp::kErrAttrUndefined, s, QMSG_2610_343, "is", int(i), name);
      }
      // With q and Q the client wants values, which a quantum variable does not have. Kinds d and
      // D let it through.
      if (quantum_refused && a->var_type == CDB_VT_QUANTUM) {
        ids->clear();
        return refuse(ced, qorp::kErrQueryQuantum, s, QMSG_2610_356, "is", int(i), name);
      }
      id = a->attr_id;
      type = a->data_type;
    }
    if (o.sd_only && !is_sd_type(type)) {
      ids->clear();
      return refuse(ced, qorp::kErrAttrNotSd, s, QMSG_2610_364, "is", int(i), name);
    }
    // The pseudo attribute has a flag of its own because its id may be replaced just below; the
    // set holds the ids of the other attributes.
    bool dup = pseudo ? nodename_seen : !seen.insert(id).second;
    if (dup) {
      ids->clear();
      return refuse(ced, qorp::kErrAttrDuplicate, s, QMSG_2610_337, "is", int(i), name);
    }
    if (pseudo) {
      nodename_seen = true;
      if (nodename) *nodename = true;
      // With keep_nodename the pseudo id stays in the list. Otherwise the class's node-id
      // attribute takes its place, and *nodename is what still tells the caller that names were
      // asked for.
      id = o.keep_nodename ? CDB_NODENAMELIST_ID : uint32_t(c->nodeids_attr_id);
    }
    ids->push_back(id);
  }
  return 0;
}

// Resolves each entry to its index, attribute id and type. Values stay in the message except node
// names, which become an id array in *nodeids; *nodeids_entry is then the index in vals, not in
// the message, of the value they replace. A refusal goes through fail, which resets all three
// outputs.
uint32_t mcp_validate_attrs_vals(const cci_conn* s, uint16_t class_id, char kind,
                                 const cmd_view& cmd, uint32_t count, size_t entries_off,
                                 std::vector<vd_value>* vals, std::vector<uint8_t>* nodeids,
                                 int* nodeids_entry, uint8_t** ced) {
  rsrc_class_ctrl* c = cls(class_id);
  std::set<uint32_t> seen;
  uint32_t arg_len;
  const uint8_t* args = cmd.args(&arg_len);
  auto fail = [&](uint32_t e) {
    vals->clear();
    nodeids->clear();
    *nodeids_entry = -1;
    return e;
  };
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are kAvSize bytes apart, and the offsets used below count from the entry's start.
    size_t e = entries_off + qorp::kAvSize * i;
    const char* name = cmd.given(e + qorp::kAvName);
    if (!name) return fail(refuse(ced, qorp::kErrAttrNull, s, QMSG_2610_342, "i", int(i)));
    const cdb_pattr* a = cdbi_get_pattr_p(class_id, name, kind == 'P' ? 'P' : 'p');
    if (!a) return fail(refuse(ced, qorp::kErrAttrUndefined, s, QMSG_2610_343, "is", int(i), name));
    uint32_t type = cmd.u32(e + qorp::kAvType);
    uint32_t id = a->attr_id;
    if (id == CDB_NODENAMELIST_ID) {
      // Node names become the node ids of the class's node-name attribute.
      if (type != QK_CHAR_PTR_ARRAY)
        return fail(refuse(ced, qorp::kErrAttrType, s, QMSG_2610_352, "si", name, int(i)));
      qk_value_t v{};
      if (qk_pmsg_parse_protocol_value_1(QK_CHAR_PTR_ARRAY, cmd.p + e + qorp::kAvValue, args,
                                         arg_len, &v) != 0)
        return fail(refuse(ced, qorp::kErrAttrType, s, QMSG_2610_352, "si", name, int(i)));
      std::vector<const char*> names;
      if (v.ptr_array)
        for (uint32_t k = 0; k < v.ptr_array->count; ++k)
          names.push_back(v.ptr_array->elements[k].ptr_char);
      std::vector<uint64_t> ids;
      const char* bad = nullptr;
      bool ok = node_ids_of_names(s, names, &ids, &bad);
      // bad points into the parsed value, so the name must be copied before that value is freed.
      // The refusal is built afterwards from the copy.
      std::string bad_name = bad ? bad : "";
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
      if (!ok)
        return fail(
            refuse(ced, qorp::kErrNodeNameUnknown, s, QMSG_2610_377, "s", bad_name.c_str()));
      // From here on the entry counts as the node-id attribute. Giving both the node names and
      // that attribute therefore ends as a duplicate below, even though the two names differ.
      id = uint32_t(c->nodeids_attr_id);
      type = QK_UINT64_ARRAY;
      *nodeids = nodeid_array(ids);
      *nodeids_entry = int(vals->size());
    } else if (type != uint32_t(a->data_type)) {
      return fail(refuse(ced, qorp::kErrAttrType, s, QMSG_2610_352, "si", name, int(i)));
    }
    // Since duplicates are refused, at most one entry can carry node names, and one nodeids array
    // per command is enough.
    if (!seen.insert(id).second)
      return fail(refuse(ced, qorp::kErrAttrDuplicate, s, QMSG_2610_337, "is", int(i), name));
    vals->push_back(vd_value{i, id, type});
  }
  return 0;
}

uint32_t mcp_validate_actions(const cci_conn* s, char kind, uint16_t class_id, const cmd_view& cmd,
                              uint32_t count, size_t names_off, bool sd_required,
                              std::vector<uint32_t>* ids, uint8_t** ced) {
  rsrc_class_ctrl* c = cls(class_id);
  bool class_level = kind == 'I' || kind == 'R';
  bool input = kind == 'i' || kind == 'I';
  const auto& table = class_level ? c->class_actions : c->rsrc_actions;
  auto has_sd = [&](const cdb_action& a) {
    return input ? a.input != nullptr : a.response != nullptr;
  };
  // Without names, actions that lack the required structured data are left out silently, while a
  // named one is refused below. The list may end up empty, which is no error here.
  if (count == 0) {
    for (const cdb_action& a : table)
      if (!sd_required || has_sd(a)) ids->push_back(a.action_id);
    return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = cmd.given(names_off + 4 * i);
    if (!name) {
      ids->clear();
      return refuse(ced, qorp::kErrActionNull, s, QMSG_2610_365, "i", int(i));
    }
    // The lookup takes c or r for class or resource, not the kind letter, whose r means the
    // response of a resource action.
    const cdb_action* a = cdbi_get_action_p(class_id, name, class_level ? 'c' : 'r');
    if (!a) {
      ids->clear();
      return refuse(ced, qorp::kErrActionUndefined, s, QMSG_2610_366, "is", int(i), name);
    }
    if (sd_required && !has_sd(*a)) {
      ids->clear();
      return input
                 ? refuse(ced, qorp::kErrActionNoSdInput, s, QMSG_2610_367, "is", int(i), name)
                 : refuse(ced, qorp::kErrActionNoSdResponse, s, QMSG_2610_368, "is", int(i), name);
    }
    ids->push_back(a->action_id);
  }
  return 0;
}

// ---- families -----------------------------------------------------------------------------------

namespace {

template <class T>
uint32_t done(void** out, T* vd) {
  *out = vd;
  return 0;
}

template <class T>
// The record by reference: refusals often make it in the same argument list.
uint32_t failed(void** out, T* vd, uint32_t e, uint8_t*& ced) {
  // Frees the block itself but not a node list or selection buffer inside it, because sel_result
  // has no destructor. Validators holding one must release it before they come here.
  delete vd;
  *out = ced;
  return e;
}

// prop is the class property that the command depends on. A class without it gets one common
// error, with the class name in the message.
uint32_t class_ctl_check(const cci_conn* s, uint16_t id, uint32_t prop, uint8_t** ced) {
  rsrc_class_ctrl* c = cls(id);
  if (c->props & prop) return 0;
  return refuse(ced, qorp::kErrCmdNotSupported, s, QMSG_2610_336, "s", c->name);
}

// A resource handle and its routing type (an ordered group's class stands for the handle's).
uint32_t handle_and_routing(cci_conn* s, const cmd_view& cmd, size_t off, val_ctrl* vc,
                            uint16_t* id, uint8_t** ced) {
  // The class is stored in vc only after the handle and the routing type have both passed, so a
  // command refused here does not settle a class for the commands after it.
  uint32_t e;
  if (vc->class_id != CDB_NO_CLASS) {
    *id = vc->class_id;
  } else if ((e = check_resource_handle(cmd.handle(off), id, ced, s)) != 0) {
    return e;
  }
  if ((e = mcp_get_routing_type(s, *id, &vc->rflags, ced)) != 0) return e;
  vc->class_id = *id;
  return 0;
}

}  // namespace

// The routing flags must be in place before the selection is validated. vc->class_id is set at the
// end, so a refused enumeration leaves it unchanged, though a routing flag may already have been
// added.
uint32_t mcpval_enumerate(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_enumerate{};
  uint8_t* ced = nullptr;
  uint16_t id;
  uint32_t e;
  if ((e = mcp_class_by_name(s, cmd.str(qorp::kCmdClass), &id, &ced)) ||
      (e = mcp_get_routing_type(s, id, &vc->rflags, &ced)) ||
      (e = check_for_nodes_in_cluster(s, id, &ced)))
    return failed(out, vd, e, ced);
  rsrc_class_ctrl* c = cls(id);
  if (!(c->props & cdb::kClassHasRsrcInsts))
    return failed(out, vd, refuse(&ced, qorp::kErrClassNoResources, s, QMSG_2610_353, "s", c->name),
                  ced);
  const char* select = cmd.str(qorp::kCmdSelect);
  vd->has_select = select && select[0];
  if ((e = mcp_validate_select(s, id, vc->rflags, select ? select : "", &vd->sel, &ced))) {
    vd->sel.release();
    return failed(out, vd, e, ced);
  }
  vc->class_id = id;
  vd->class_id = id;
  return done(out, vd);
}

// Null is accepted. The selection's list and buffer have to be released by hand before the block
// is deleted.
void mcpfvd_enumerate(void* p) {
  auto* vd = static_cast<vd_enumerate*>(p);
  if (!vd) return;
  vd->sel.release();
  delete vd;
}

// Checks the target and its selection, then the event expressions, then the attributes to report.
// The texts are copied into strings of the validation data, so they do not depend on the message,
// which is freed once the group is taken.
uint32_t mcpval_register(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_register{};
  uint8_t* ced = nullptr;
  uint32_t e;
  auto fail = [&](uint32_t err) {
    vd->sel.release();
    return failed(out, vd, err, ced);
  };
  if ((e = mcp_val_cmd_target(s, cmd, vc, &vd->sel, &vd->has_select, &ced))) return fail(e);
  uint16_t id = vc->class_id;
  if ((e = check_for_nodes_in_cluster(s, id, &ced))) return fail(e);
  bool class_event = cmd.code() == qorp::kCmdRegClassEvent;
  vd->kind = class_event ? 'D' : 'd';
  const char* expr = cmd.str(qorp::kRegExpr);
  const char* rearm = cmd.str(qorp::kRegRearm);
  // A null rearm field means that none was given. An empty one counts as given, so
  // mcp_validate_exprs accepts it only when the expression names a quantum variable.
  if ((e = mcp_validate_exprs(s, id, vd->kind, expr, rearm, rearm != nullptr, &vd->event_attr,
                              &ced)))
    return fail(e);
  // Zero names means no attributes here. The call has to be skipped in that case, since
  // mcp_validate_attrs would read a count of 0 as a request for all of them.
  uint32_t n = cmd.u32(qorp::kRegCount);
  if (n > 0) {
    attr_opts o;
    // Node names exist at resource level only, so class events do not accept the pseudo attribute.
    o.allow_nodename = !class_event;
    if ((e = mcp_validate_attrs(s, class_event ? 'P' : 'p', id, cmd, n, qorp::kRegNames, o,
                                &vd->attrs, &vd->nodename_attr, &ced)))
      return fail(e);
  }
  // A check-only command ends as a refusal even when everything is valid. It is tested last, so
  // that errors in the target, the expressions or the names are reported in preference to this
  // one.
  if (cmd.u32(qorp::kRegOptions) & qorp::kRegOptNoReg)
    return fail(refuse(&ced, qorp::kErrCheckOnly, s, QMSG_2610_344));
  vd->class_id = id;
  vd->expr = expr ? expr : "";
  vd->has_rearm = rearm != nullptr;
  vd->rearm = rearm ? rearm : "";
  // has_select is true only when the selection field was present and not empty, so the string read
  // here cannot be null.
  if (vd->has_select) vd->select_copy = cmd.str(qorp::kCmdSelect);
  return done(out, vd);
}

void mcpfvd_register(void* p) {
  auto* vd = static_cast<vd_register*>(p);
  if (!vd) return;
  vd->sel.release();
  delete vd;
}

// This command, like mcpval_unreg and mcpval_val_rsrc_handles, succeeds without any check at this
// stage. Null is stored so that *out is defined, and the matching mcpfvd functions have nothing to
// free.
uint32_t mcpval_qevent(cci_conn*, const cmd_view&, void** out, val_ctrl*) {
  *out = nullptr;
  return 0;
}
void mcpfvd_qevent(void*) {}
uint32_t mcpval_unreg(cci_conn*, const cmd_view&, void** out, val_ctrl*) {
  *out = nullptr;
  return 0;
}
void mcpfvd_unreg(void*) {}
uint32_t mcpval_val_rsrc_handles(cci_conn*, const cmd_view&, void** out, val_ctrl*) {
  *out = nullptr;
  return 0;
}
void mcpfvd_val_rsrc_handles(void*) {}

// Serves the four attribute queries, which differ in their target (selection, handle or class) and
// in the table they read. The command code decides the kind letter, and the rest is common.
uint32_t mcpval_query_attrs(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_query{};
  uint8_t* ced = nullptr;
  uint32_t e;
  auto fail = [&](uint32_t err) {
    vd->sel.release();
    return failed(out, vd, err, ced);
  };
  uint32_t code = cmd.code();
  // Has to be taken before mcp_val_cmd_target, which sets vc->class_id itself. It tells whether an
  // earlier command of an ordered group settled the class; the node check is then not repeated.
  bool settled = handle_targeted(code) && vc->class_id != CDB_NO_CLASS;
  if ((e = mcp_val_cmd_target(s, cmd, vc, &vd->sel, nullptr, &ced))) return fail(e);
  uint16_t id = vc->class_id;
  if (!settled && (e = check_for_nodes_in_cluster(s, id, &ced))) return fail(e);
  char kind;
  switch (code) {
    case qorp::kCmdQueryPSelect:
    case qorp::kCmdQueryPHandle:
      kind = 'p';
      break;
    case qorp::kCmdQueryDSelect:
    case qorp::kCmdQueryDHandle:
      // q rather than d, so that quantum variables are refused when named and left out when all
      // attributes are asked for.
      kind = 'q';
      break;
    case qorp::kCmdClassQueryP:
      kind = 'P';
      break;
    default:
      kind = 'Q';
      break;
  }
  rsrc_class_ctrl* c = cls(id);
  uint32_t n = cmd.u32(qorp::kQryCount);
  size_t have = kind == 'p'   ? c->rsrc_pattrs.size()
                : kind == 'q' ? c->rsrc_dattrs.size()
                : kind == 'P' ? c->class_pattrs.size()
                              : c->class_dattrs.size();
  // A count of 0 asks for all attributes, which an empty table cannot supply. Given names go on to
  // mcp_validate_attrs, where the first one is refused as undefined.
  if (n == 0 && have == 0) {
    static const int msgs[4] = {QMSG_2610_346, QMSG_2610_347, QMSG_2610_348, QMSG_2610_349};
    static const uint32_t errs[4] = {qorp::kErrNoPAttrs, qorp::kErrNoDAttrs,
                                     qorp::kErrNoClassPAttrs, qorp::kErrNoClassDAttrs};
    // Picks the same position in msgs and errs, so both arrays must stay in the order p, q, P, Q.
    int k = kind == 'p' ? 0 : kind == 'q' ? 1 : kind == 'P' ? 2 : 3;
    return fail(refuse(&ced, errs[k], s, msgs[k], "s", c->name));
  }
  attr_opts o;
  // The pseudo attribute is valid for resource queries alone, and it stays in ids under its own
  // id.
  o.allow_nodename = kind == 'p';
  o.keep_nodename = true;
  if ((e = mcp_validate_attrs(s, kind, id, cmd, n, qorp::kQryNames, o, &vd->ids, &vd->nodename_attr,
                              &ced)))
    return fail(e);
  vd->class_id = id;
  vd->kind = kind;
  return done(out, vd);
}

void mcpfvd_query_attrs(void* p) {
  auto* vd = static_cast<vd_query*>(p);
  if (!vd) return;
  vd->sel.release();
  delete vd;
}

// The class name is optional here, unlike in the other definition queries. Without it,
// CDB_NO_CLASS goes into both vd and vc, and later steps must read that as no particular class.
uint32_t mcpval_qdef_class(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_qdef{};
  uint8_t* ced = nullptr;
  const char* name = cmd.given(qorp::kQdefClass);
  vd->class_id = CDB_NO_CLASS;
  if (name) {
    uint16_t id = cdbi_get_class_id(name);
    if (id == CDB_NO_CLASS || !cdbi_class(id))
      return failed(out, vd, refuse(&ced, qorp::kErrClassUndefined, s, QMSG_2610_301, "s", name),
                    ced);
    vd->class_id = id;
  }
  vc->class_id = vd->class_id;
  return done(out, vd);
}

// vd_qdef owns nothing beyond its vector, so a plain delete is enough. Null is harmless to delete.
void mcpfvd_qdef(void* p) { delete static_cast<vd_qdef*>(p); }

uint32_t mcpval_qdef_pattr(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_qdef{};
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = mcp_class_by_name(s, cmd.str(qorp::kQdefClass), &id, &ced)))
    return failed(out, vd, e, ced);
  rsrc_class_ctrl* c = cls(id);
  // A nonzero selector asks for class attributes, zero for resource attributes.
  char kind = cmd.u32(qorp::kQdefSelector) ? 'P' : 'p';
  uint32_t n = cmd.u32(qorp::kQdefCount);
  size_t have = kind == 'P' ? c->class_pattrs.size()
                            : c->rsrc_pattrs.size() + (c->nodeids_attr_id >= 0 ? 1 : 0);
  if (n == 0 && have == 0)
    return failed(out, vd,
                  kind == 'p'
                      ? refuse(&ced, qorp::kErrNoPAttrs, s, QMSG_2610_346, "s", c->name)
                      : refuse(&ced, qorp::kErrNoClassPAttrs, s, QMSG_2610_348, "s", c->name),
                  ced);
  // With no names given, the node-name pseudo attribute is added to the resource attributes, so a
  // client asking for all definitions learns of it as well. The option has no effect for kind P.
  attr_opts o;
  o.allow_nodename = kind == 'p';
  o.keep_nodename = true;
  o.add_nodename_all = true;
  if ((e = mcp_validate_attrs(s, kind, id, cmd, n, qorp::kQdefNames, o, &vd->ids, nullptr, &ced)))
    return failed(out, vd, e, ced);
  vd->class_id = id;
  vd->selection = 'a';
  vd->kind = kind;
  vc->class_id = id;
  return done(out, vd);
}

// Follows the same steps as the pattr query, but over the dynamic attributes and without the
// pseudo attribute. No routing type is worked out, since the answer depends on the class
// definition alone.
uint32_t mcpval_qdef_dattr(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_qdef{};
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = mcp_class_by_name(s, cmd.str(qorp::kQdefClass), &id, &ced)))
    return failed(out, vd, e, ced);
  rsrc_class_ctrl* c = cls(id);
  // Kinds d and D keep quantum variables, because a definition can be given for them even though a
  // value cannot.
  char kind = cmd.u32(qorp::kQdefSelector) ? 'D' : 'd';
  uint32_t n = cmd.u32(qorp::kQdefCount);
  size_t have = kind == 'D' ? c->class_dattrs.size() : c->rsrc_dattrs.size();
  if (n == 0 && have == 0)
    return failed(out, vd,
                  kind == 'd'
                      ? refuse(&ced, qorp::kErrNoDAttrs, s, QMSG_2610_347, "s", c->name)
                      : refuse(&ced, qorp::kErrNoClassDAttrs, s, QMSG_2610_349, "s", c->name),
                  ced);
  if ((e = mcp_validate_attrs(s, kind, id, cmd, n, qorp::kQdefNames, attr_opts{}, &vd->ids, nullptr,
                              &ced)))
    return failed(out, vd, e, ced);
  vd->class_id = id;
  vd->selection = 'a';
  vd->kind = kind;
  vc->class_id = id;
  return done(out, vd);
}

namespace {

// What differs between the structured-data and valid-value definition queries: the selector
// values they take and the refusals they give.
struct qdef_form {
  // The selectors fall into three runs: attributes below first_action, actions from there up to
  // gap, and command arguments from first_argument to last_use. gap itself is refused, and letters
  // needs one letter for each selector below it.
  uint32_t last_use;  // highest selector; selector `gap` is not used either
  uint32_t gap;
  const char* letters;  // validation kind per selector below the command-argument ones
  uint32_t first_action, first_argument;
  bool sd_only;  // only attributes with structured data qualify
  uint32_t bad_selector;
  int bad_selector_msg;
  uint32_t nothing_defined;
  int nothing_defined_msg;
};

// Resolves the class, then lets the selector choose between attributes, actions and a command
// argument. vd->selection records which of the three the ids belong to, since an id means nothing
// without it.
uint32_t qdef_by_selector(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc,
                          const qdef_form& f) {
  auto* vd = new vd_qdef{};
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = mcp_class_by_name(s, cmd.str(qorp::kQdefClass), &id, &ced)))
    return failed(out, vd, e, ced);
  rsrc_class_ctrl* c = cls(id);
  uint32_t use = cmd.u32(qorp::kQdefSelector);
  uint32_t n = cmd.u32(qorp::kQdefCount);
  // Keeps the lookups below in bounds: a selector that passes is either below gap, and so has a
  // letter, or indexes arg_defs from first_argument on.
  if (use > f.last_use || use == f.gap)
    return failed(out, vd, refuse(&ced, f.bad_selector, s, f.bad_selector_msg), ced);
  if (use < f.first_action) {
    attr_opts o;
    // allow_nodename stays false, so the node-name pseudo attribute is refused as undefined in
    // these queries.
    o.sd_only = f.sd_only;
    if ((e = mcp_validate_attrs(s, f.letters[use], id, cmd, n, qorp::kQdefNames, o, &vd->ids,
                                nullptr, &ced)))
      return failed(out, vd, e, ced);
    vd->selection = 'a';
    vd->kind = f.letters[use];
  } else if (use < f.gap) {
    if ((e = mcp_validate_actions(s, f.letters[use], id, cmd, n, qorp::kQdefNames, true, &vd->ids,
                                  &ced)))
      return failed(out, vd, e, ced);
    vd->selection = 'A';
    vd->kind = f.letters[use];
  } else {
    // The selector alone identifies a command argument, so names have no place. The id kept is the
    // index into arg_defs, and it is added only if the class defines that argument.
    if (n != 0) return failed(out, vd, refuse(&ced, qorp::kErrNameCount, s, QMSG_2610_362), ced);
    vd->selection = 'c';
    if (c->arg_defs[use - f.first_argument]) vd->ids.push_back(use - f.first_argument);
  }
  // Given names have produced ids or a refusal by now, so an empty list means that the class has
  // nothing to offer for this selector.
  if (vd->ids.empty())
    return failed(out, vd, refuse(&ced, f.nothing_defined, s, f.nothing_defined_msg, "s", c->name),
                  ced);
  vd->class_id = id;
  vd->use = use;
  vc->class_id = id;
  return done(out, vd);
}

}  // namespace

// Selectors 0 to 3 take attributes, 4 to 7 actions, and 9 to 13 the arguments 0 to 4. Selector 5,
// for instance, has the letter r and asks for the responses of resource actions; selector 10 reads
// arg_defs[1].
uint32_t mcpval_qdef_sd(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  static const qdef_form f{.last_use = 13,
                           .gap = 8,
                           .letters = "PpDdirIR",
                           .first_action = 4,
                           .first_argument = 9,
                           .sd_only = true,
                           .bad_selector = qorp::kErrSdUse,
                           .bad_selector_msg = QMSG_2610_361,
                           .nothing_defined = qorp::kErrNoSdForUse,
                           .nothing_defined_msg = QMSG_2610_363};
  return qdef_by_selector(s, cmd, out, vc, f);
}

// Here 4 and 5 cover the inputs of resource and class actions, and responses have no selector, so
// the arguments 0 to 4 sit at 7 to 11. Attributes need no structured data, but actions still do,
// as qdef_by_selector requires it for both forms.
uint32_t mcpval_qdef_vv(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  static const qdef_form f{.last_use = 11,
                           .gap = 6,
                           .letters = "PpDdiI",
                           .first_action = 4,
                           .first_argument = 7,
                           .sd_only = false,
                           .bad_selector = qorp::kErrVvUse,
                           .bad_selector_msg = QMSG_2610_369,
                           .nothing_defined = qorp::kErrNothingForUse,
                           .nothing_defined_msg = QMSG_2610_370};
  return qdef_by_selector(s, cmd, out, vc, f);
}

// An empty result is not refused: for a class without actions, a query without names succeeds with
// no ids.
uint32_t mcpval_qdef_action(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_qdef{};
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = mcp_class_by_name(s, cmd.str(qorp::kQdefClass), &id, &ced)))
    return failed(out, vd, e, ced);
  char kind = cmd.u32(qorp::kQdefSelector) ? 'I' : 'i';
  if ((e = mcp_validate_actions(s, kind, id, cmd, cmd.u32(qorp::kQdefCount), qorp::kQdefNames,
                                false, &vd->ids, &ced)))
    return failed(out, vd, e, ced);
  vd->class_id = id;
  vd->selection = 'A';
  vd->kind = kind;
  vc->class_id = id;
  return done(out, vd);
}

// After the class and value checks, derives the node that the new resource belongs to from the
// locator's value. The node stays 0xFFFF when the class is not subdivided, has no locator, or a
// client in local scope left the locator out.
uint32_t mcpval_define_rsrc(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_define{};
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = mcp_class_by_name(s, cmd.str(qorp::kDefClass), &id, &ced)) ||
      (e = mcp_get_routing_type(s, id, &vc->rflags, &ced)) ||
      (e = check_for_nodes_in_cluster(s, id, &ced)) ||
      (e = class_ctl_check(s, id, cdb::kClassCanDefineUndefine, &ced)) ||
      (e = mcp_validate_attrs_vals(s, id, 'p', cmd, cmd.u32(qorp::kDefCount), qorp::kDefEntries,
                                   &vd->values, &vd->nodeids, &vd->nodeids_entry, &ced)))
    return failed(out, vd, e, ced);
  rsrc_class_ctrl* c = cls(id);
  vd->node = 0xFFFF;
  if ((c->props & cdb::kClassMtypeSubdivided) && c->locator_id != 0xFFFF) {
    // At most one value can match, since mcp_validate_attrs_vals refuses duplicate ids.
    const vd_value* loc = nullptr;
    for (const vd_value& v : vd->values)
      if (v.id == c->locator_id) loc = &v;
    const cdb_pattr* la =
        c->locator_id < c->rsrc_pattrs.size() ? &c->rsrc_pattrs[c->locator_id] : nullptr;
    const char* lname = la ? la->name : "";
    if (!loc) {
      // In local scope the resource can do without a locator value. In any other scope nothing
      // else says which node is meant, so the value is required.
      if (scope_of(s) != CCI_SCOPE_LOCAL)
        return failed(
            out, vd, refuse(&ced, qorp::kErrLocatorMissing, s, QMSG_2610_351, "ss", lname, c->name),
            ced);
    } else if (!cu_dtc_is_array_1(int(loc->type))) {
      // A locator that is not an array has its node number in the entry's value field, so no
      // parsing is needed.
      vd->node = uint16_t(cmd.u32(qorp::kDefEntries + qorp::kAvSize * loc->entry + qorp::kAvValue));
    } else {
      // The locator's one element: a node id (the node-name attribute) or a node number.
      uint64_t element = 0;
      uint32_t count = 0;
      // nodeids_entry indexes the same vector that loc points into, so equal addresses mean the
      // locator was given as node names. The count is then read from the head of the id array and
      // the id from offset 8. Duplicates were merged before, so one name given twice counts as
      // one.
      if (int(vd->nodeids_entry) >= 0 && &vd->values[size_t(vd->nodeids_entry)] == loc) {
        count = qk::get_h32(vd->nodeids.data());
        if (count == 1) element = qk::get_h64(vd->nodeids.data() + 8);
      } else {
        uint32_t arg_len;
        const uint8_t* args = cmd.args(&arg_len);
        // An array given directly is parsed from the message. A failed parse leaves count at 0 and
        // ends in the same refusal as a wrong number of elements.
        qk_value_t v{};
        size_t e2 = qorp::kDefEntries + qorp::kAvSize * loc->entry + qorp::kAvValue;
        if (qk_pmsg_parse_protocol_value_1(qk_data_type_t(loc->type), cmd.p + e2, args, arg_len,
                                           &v) == 0 &&
            v.ptr_array) {
          count = v.ptr_array->count;
          if (count == 1) element = v.ptr_array->elements[0].val_uint64;
        }
        cu_free_value_1(qk_data_type_t(loc->type), &v);
      }
      if (count != 1)
        return failed(out, vd, refuse(&ced, qorp::kErrLocatorNotOne, s, QMSG_2610_374, "s", lname),
                      ced);
      // The node-id attribute holds an id, which must be turned into a node number. Any other
      // array locator holds the number itself.
      if (int32_t(c->locator_id) == c->nodeids_attr_id) {
        bool ok;
        if (!mcp_has_node_table(s)) {
          // Without a node table the one valid id is this node's own, and its number is
          // node_number_SR.
          ok = element == node_ID;
          vd->node = uint16_t(node_number_SR);
        } else {
          uint16_t n = base_up().node_of_id(sess_domain(s), element);
          ok = n != 0xFFFF;
          vd->node = n;
        }
        if (!ok)
          return failed(out, vd,
                        refuse(&ced, qorp::kErrLocatorInvalid, s, QMSG_2610_383, "s", lname), ced);
      } else {
        vd->node = uint16_t(element);
      }
    }
  }
  vd->class_id = id;
  vc->class_id = id;
  return done(out, vd);
}

void mcpfvd_define_rsrc(void* p) { delete static_cast<vd_define*>(p); }

// There is no validation data: on success *out stays null and the class travels in vc. On refusal
// *out holds the error record.
uint32_t mcpval_undefine_rsrc(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  *out = nullptr;
  if ((e = handle_and_routing(s, cmd, qorp::kUndefHandle, vc, &id, &ced)) ||
      (e = class_ctl_check(s, id, cdb::kClassCanDefineUndefine, &ced)) ||
      (e = check_for_nodes_in_cluster(s, id, &ced))) {
    *out = ced;
    return e;
  }
  return 0;
}
void mcpfvd_undefine_rsrc(void*) {}

// Needs just the class, its routing type and a node to run on. The class goes into both vd and vc,
// as in the other commands addressed by name.
uint32_t mcpval_refresh_cfg(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_refresh{};
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = mcp_class_by_name(s, cmd.str(qorp::kRefreshClass), &id, &ced)) ||
      (e = mcp_get_routing_type(s, id, &vc->rflags, &ced)) ||
      (e = check_for_nodes_in_cluster(s, id, &ced)))
    return failed(out, vd, e, ced);
  vd->class_id = id;
  vc->class_id = id;
  return done(out, vd);
}
void mcpfvd_refresh_cfg(void* p) { delete static_cast<vd_refresh*>(p); }

// Checks the target and its selection first, then whether the class has attributes of the kind at
// all, then the entries. The fail lambda releases the selection, which may already be filled when
// a later check refuses.
uint32_t mcpval_set_attrs(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  auto* vd = new vd_set{};
  uint8_t* ced = nullptr;
  uint32_t e;
  auto fail = [&](uint32_t err) {
    vd->sel.release();
    return failed(out, vd, err, ced);
  };
  if ((e = mcp_val_cmd_target(s, cmd, vc, &vd->sel, nullptr, &ced))) return fail(e);
  uint16_t id = vc->class_id;
  if ((e = check_for_nodes_in_cluster(s, id, &ced))) return fail(e);
  rsrc_class_ctrl* c = cls(id);
  char kind = cmd.code() == qorp::kCmdClassSet ? 'P' : 'p';
  size_t have = kind == 'P' ? c->class_pattrs.size() : c->rsrc_pattrs.size();
  if (have == 0)
    return fail(kind == 'p'
                    ? refuse(&ced, qorp::kErrNoPAttrs, s, QMSG_2610_346, "s", c->name)
                    : refuse(&ced, qorp::kErrNoClassPAttrs, s, QMSG_2610_348, "s", c->name));
  uint32_t n = cmd.u32(qorp::kSetCount);
  // A query reads a count of 0 as all attributes, but setting needs values, so an empty list is
  // refused.
  if (n == 0) return fail(refuse(&ced, qorp::kErrNoAttrsGiven, s, QMSG_2610_358, "s", c->name));
  // Class attributes of a subdivided class cannot be set. As this comes after the count, an empty
  // request on such a class gets the error for missing attributes instead.
  if (kind == 'P' && (c->props & cdb::kClassMtypeSubdivided))
    return fail(refuse(&ced, qorp::kErrClassDivided, s, QMSG_2610_359, "s", c->name));
  if ((e = mcp_validate_attrs_vals(s, id, kind, cmd, n, qorp::kSetEntries, &vd->values,
                                   &vd->nodeids, &vd->nodeids_entry, &ced)))
    return fail(e);
  vd->class_id = id;
  vd->kind = kind;
  return done(out, vd);
}

void mcpfvd_set_attrs(void* p) {
  auto* vd = static_cast<vd_set*>(p);
  if (!vd) return;
  vd->sel.release();
  delete vd;
}

namespace {

// v16 marks the form without a node list; its node count is taken as 0 and the field is not read.
// Both forms serve resource and class actions, told apart by the command code.
uint32_t invoke_common(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc, bool v16) {
  auto* vd = new vd_invoke{};
  uint8_t* ced = nullptr;
  uint32_t e;
  auto fail = [&](uint32_t err) {
    free_node_range_list(vd->nodes);
    vd->nodes = nullptr;
    return failed(out, vd, err, ced);
  };
  if ((e = mcp_val_cmd_target(s, cmd, vc, nullptr, nullptr, &ced))) return fail(e);
  uint16_t id = vc->class_id;
  if ((e = check_for_nodes_in_cluster(s, id, &ced))) return fail(e);
  uint32_t code = cmd.code();
  bool class_action = code == qorp::kCmdClassInvoke || code == qorp::kCmdClassInvokeV16;
  std::vector<uint32_t> ids;
  // The action name is a single offset field; it is validated as a list of one.
  if ((e = mcp_validate_actions(s, class_action ? 'I' : 'i', id, cmd, 1, qorp::kActName, false,
                                &ids, &ced)))
    return fail(e);
  rsrc_class_ctrl* c = cls(id);
  // A list of one that passed validation gives exactly one id, so the first element exists.
  vd->action_id = ids[0];
  const auto& table = class_action ? c->class_actions : c->rsrc_actions;
  // Validation returns ids and not entries, so the table is searched again for the action's
  // permission bits.
  for (const cdb_action& a : table)
    if (a.action_id == vd->action_id) vd->perm = a.permissions;
  uint32_t n = v16 ? 0 : cmd.u32(qorp::kActNodeCount);
  // Node names matter for kCmdClassInvoke alone; a count in a resource action is ignored. The
  // class must be subdivided, as otherwise there are no separate parts to address by node.
  if (code == qorp::kCmdClassInvoke && n > 0) {
    if (!(c->props & cdb::kClassMtypeSubdivided))
      return fail(refuse(&ced, qorp::kErrClassNotSubdivided, s, QMSG_2610_380));
    std::vector<const char*> names;
    for (uint32_t i = 0; i < n; ++i) names.push_back(cmd.str(qorp::kActNodes + 4 * i));
    if (!mcp_has_node_table(s)) {
      const char* bad = nullptr;
      for (const char* nm : names)
        if (!bad && !is_local_name(nm)) bad = nm ? nm : "";
      // Without a table the list may hold the local node once. If the local name is given twice,
      // the second entry is the one reported.
      if (!bad && n > 1) bad = names[1];
      if (bad) return fail(refuse(&ced, qorp::kErrNodeNameUnknown, s, QMSG_2610_379, "s", bad));
    } else {
      const char* bad = nullptr;
      node_range_list* list = nullptr;
      if (!mcp_make_node_list_from_node_names(sess_domain(s), nullptr, names.data(), n, &list,
                                              &bad))
        return fail(refuse(&ced, qorp::kErrNodeNameUnknown, s, QMSG_2610_379, "s", bad ? bad : ""));
      // From here the list belongs to the validation data, and mcpfvd_invoke_action frees it.
      vd->has_nodes = true;
      vd->nodes = list;
    }
  }
  vd->class_id = id;
  return done(out, vd);
}

}  // namespace

uint32_t mcpval_invoke_action_0(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  return invoke_common(s, cmd, out, vc, true);
}
uint32_t mcpval_invoke_action(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  return invoke_common(s, cmd, out, vc, false);
}
void mcpfvd_invoke_action(void* p) {
  auto* vd = static_cast<vd_invoke*>(p);
  if (!vd) return;
  free_node_range_list(vd->nodes);
  delete vd;
}

// Takes one node number where mcpval_online takes names. The validation data is created after the
// checks, so a refusal has only the error record to hand back.
uint32_t mcpval_online_0(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = handle_and_routing(s, cmd, qorp::kCtlHandle, vc, &id, &ced)) ||
      (e = class_ctl_check(s, id, cdb::kClassHasCtrlInterface, &ced))) {
    *out = ced;
    return e;
  }
  auto* vd = new vd_online{};
  uint32_t node = cmd.u32(qorp::kOnline16Node);
  // A number that matches no node is not refused but kept as the all-ones id, so later steps have
  // to expect that value.
  uint64_t nid = ~uint64_t(0);  // unknown
  uint64_t found;
  if (mcp_has_node_table(s)) {
    if (base_up().id_of_node(sess_domain(s), node, &found)) nid = found;
  } else if (node == node_number_SR) {
    nid = node_ID;
  }
  vd->node_ids.push_back(nid);
  *out = vd;
  return 0;
}

uint32_t mcpval_online(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  if ((e = handle_and_routing(s, cmd, qorp::kCtlHandle, vc, &id, &ced)) ||
      (e = class_ctl_check(s, id, cdb::kClassHasCtrlInterface, &ced))) {
    *out = ced;
    return e;
  }
  auto* vd = new vd_online{};
  uint32_t n = cmd.u32(qorp::kOnlineNodeCount);
  // Without names the id list stays empty and has_nodes false. With names, a single unknown one
  // refuses the whole command.
  if (n > 0) {
    std::vector<const char*> names;
    for (uint32_t i = 0; i < n; ++i) names.push_back(cmd.str(qorp::kOnlineNodes + 4 * i));
    const char* bad = nullptr;
    if (!node_ids_of_names(s, names, &vd->node_ids, &bad)) {
      std::string b = bad ? bad : "";
      delete vd;
      *out = mcp_make_ced(sess_locale(s), QMSG_2610_377, "s", b.c_str());
      return qorp::kErrNodeNameUnknown;
    }
    // Tells that names were given. The result is in node_ids; the nodes list is not filled here
    // and stays null.
    vd->has_nodes = true;
  }
  *out = vd;
  return 0;
}

void mcpfvd_online(void* p) {
  auto* vd = static_cast<vd_online*>(p);
  if (!vd) return;
  free_node_range_list(vd->nodes);
  delete vd;
}

namespace {

// Offline and reset need a valid handle, a routing type and a class with the control interface,
// and nothing from the rest of the message. *out is null from the start, so success needs no
// further step, and only a refusal replaces it with the record.
uint32_t ctl_common(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  uint8_t* ced = nullptr;
  uint32_t e;
  uint16_t id;
  *out = nullptr;
  if ((e = handle_and_routing(s, cmd, qorp::kCtlHandle, vc, &id, &ced)) ||
      (e = class_ctl_check(s, id, cdb::kClassHasCtrlInterface, &ced))) {
    *out = ced;
    return e;
  }
  return 0;
}

}  // namespace

uint32_t mcpval_offline(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  return ctl_common(s, cmd, out, vc);
}
void mcpfvd_offline(void*) {}
uint32_t mcpval_reset(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc) {
  return ctl_common(s, cmd, out, vc);
}
void mcpfvd_reset(void*) {}
