// Formatting of validated client commands into tracking blocks: manager commands (the
// resource-manager protocol, platform/pmsg/rmp_layout.h) or local requests
// (qord/base/mcp_req.h), with the block's kind, class, routing marks and node field.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "platform/pmsg/rmp_layout.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/cdb/cdb_layout.h"
#include "qord/client/mcp_internal.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_util.h"

// Turns one validated command at a time into a record on a tracking block, either a manager
// command or a local request. Each formatter sets the block's kind and class, marks where the
// command goes, works out the record's full length, asks for a buffer of that size and fills it
// in. mcp_process_client_cmds ORs the routing flags into the block before formatting and frees the
// validation data afterwards, so whatever a formatter keeps must be copied or detached. Formatters
// that accept several slots share one block across an ordered group, and there the first command
// settles kind and class.
static const char qord_src_version[] = "1.6";

namespace {

// Rounds a length up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

// For formatters that build the whole block around a single command; both the caller's slot count
// and the block's own must be 1.
void one_slot(const ctb* b, int nslots) {
  QORD_ASSERT(nslots == 1 && b->nslots == 1, uint32_t(nslots), b->nslots, "formatter: one slot");
}

// The routing flags validation produced stay on the block; the formatter adds its marks.
void set_kind(ctb* b, uint8_t kind, uint16_t class_id) {
  b->kind = kind;
  b->class_id = class_id;
}

// A validation node list goes to the block: one single-node range becomes the node field.
void take_nodes(ctb* b, bool has_nodes, node_range_list** nodes) {
  // Ownership moves here. The caller's pointer is nulled once the list is on the block or freed,
  // so that releasing the validation data later cannot free it a second time. With no list, the
  // block is left as it was.
  if (!has_nodes || !*nodes) return;
  node_range_list* l = *nodes;
  // A list holding just 5..5 becomes node 5 with CTB_F_ONE_NODE, and the list itself is no longer
  // needed. A list of 5..7, one with several ranges, or an empty one stays a list.
  if (l->count == 1 && l->r[0].first == l->r[0].last) {
    b->node = l->r[0].first;
    b->flags |= CTB_F_ONE_NODE;
    free_node_range_list(l);
  } else {
    free_node_range_list(b->node_list);
    b->node_list = l;
  }
  *nodes = nullptr;
}

// Class-level queries and sets of a subdivided class, outside a local-scope session, go to one
// node: this node in a peer domain, the management domain's node of the class otherwise.
void class_level_node(ctb* b) {
  // Run this after the class is set and after take_nodes: the class id is used below, and a node
  // or list the client chose must win over the default picked here. CTB_F_SUBDIVIDED has to be on
  // the block already, which holds because the validator's flags are merged in before formatting.
  if (!(b->flags & CTB_F_SUBDIVIDED) || (b->flags & CTB_F_ONE_NODE) || b->node_list) return;
  uint32_t scope = b->flags & CTB_F_SCOPE_MASK;
  // A block without any scope bits is treated like a local one and gets no node.
  if (scope == CTB_F_SCOPE_LOCAL || scope == 0) return;
  if (scope == CTB_F_SCOPE_SR) {
    b->node = uint16_t(node_number_SR);
  } else {
    rsrc_class_ctrl* c = cls(b->class_id);
    int n = first_node_in_nlm(c->nlm[1]);
    // A negative result means no node was found and becomes node 0. Casting -1 directly would give
    // 0xFFFF, which other code here treats as "no node".
    b->node = uint16_t(n < 0 ? 0 : n);
  }
  b->flags |= CTB_F_ONE_NODE;
}

// Permission bits access control will ask for, per slot.
void slot_perm(ctb* b, int slot, uint32_t perm) { b->slots[slot].perm = perm; }

// Works on its own copy, so the order in the validation data is left alone. Duplicates are kept.
std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The head of a manager command with a data block.
void put_cmd_head(uint8_t* r, uint32_t len, uint16_t code, uint32_t data_off, uint32_t data_len) {
  // Fills only the fields common to these commands; the caller still has to write the type, counts
  // and other words of its own record layout.
  qk::put_h32(r + rmp::kRecLength, len);
  qk::put_h16(r + rmp::kRecCode, code);
  qk::put_h16(r + rmp::kRecFlags, 0);
  // Without data the offset is kNone whatever the caller passed, so callers can hand over the
  // computed position unconditionally.
  qk::put_h32(r + rmp::kRecDataOff, data_len ? data_off : rmp::kNone);
  qk::put_h32(r + rmp::kRecDataLen, data_len);
}

// Value records of define and set, sorted by attribute id; the node ids built from node names
// follow the argument block in the data block.
struct value_block {
  std::vector<uint8_t> records;  // 16 per value
  std::vector<uint8_t> data;     // the data block
};

// Builds the two variable parts of a define or set record. The data block starts with the client's
// argument block, padded to 8 bytes before any node ids are added: 13 bytes of arguments put the
// ids at offset 16. A negative nodeids_entry means that no value was built from node names, and
// then nothing is appended.
value_block build_values(const cmd_view& cmd, size_t entries_off,
                         const std::vector<vd_value>& values, const std::vector<uint8_t>& nodeids,
                         int nodeids_entry) {
  value_block vb;
  uint32_t arg_len;
  const uint8_t* args = cmd.args(&arg_len);
  // The arguments go in first, at offset 0, and the value slots are later copied unchanged, so an
  // offset in a slot that counts from the start of the argument block still holds.
  if (args) vb.data.assign(args, args + arg_len);
  uint32_t ids_off = 0;
  if (nodeids_entry >= 0) {
    vb.data.resize(align8(uint32_t(vb.data.size())), 0);
    ids_off = uint32_t(vb.data.size());
    vb.data.insert(vb.data.end(), nodeids.begin(), nodeids.end());
  }
  // Indices are sorted instead of the values because nodeids_entry is a position in the unsorted
  // vector. With ids {7, 2} the order becomes {1, 0}; if nodeids_entry is 0, it is recognised at k
  // = 1, where id 7 is written.
  std::vector<size_t> order(values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return values[a].id < values[b].id; });
  vb.records.resize(rmp::kValueSize * values.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const vd_value& v = values[order[k]];
    uint8_t* r = vb.records.data() + rmp::kValueSize * k;
    qk::put_h32(r + rmp::kValueId, v.id);
    qk::put_h32(r + rmp::kValueType, v.type);
    if (int(order[k]) == nodeids_entry) {
      // The value built from node names has its slot replaced by the offset of the node ids in the
      // data block and their length in bytes.
      qk::put_h32(r + rmp::kValueSlot, ids_off);
      qk::put_h32(r + rmp::kValueSlot + 4, uint32_t(nodeids.size()));
    } else {
      // v.entry is the value's index in the client's own array, which need not match its place in
      // the vector or in the sorted output.
      std::memcpy(r + rmp::kValueSlot,
                  cmd.p + entries_off + qorp::kAvSize * v.entry + qorp::kAvValue, 8);
    }
  }
  return vb;
}

// Copies the argument block; a command without one gives an empty vector, which put_cmd_head then
// records as having no data.
std::vector<uint8_t> arg_data(const cmd_view& cmd) {
  uint32_t n;
  const uint8_t* a = cmd.args(&n);
  return a ? std::vector<uint8_t>(a, a + n) : std::vector<uint8_t>();
}

// A kind-4 command: the first command of a block sets the kind and class; later commands of an
// ordered group join it.
void rm_block(ctb* b, uint16_t class_id) {
  // An empty cmd_buf is what identifies the first command, so call this before asking for the
  // command's buffer. Later commands need no class check here, since validation has already
  // refused an ordered group that mixes classes.
  if (!b->cmd_buf) set_kind(b, CTB_K_RMCMD, class_id);
}

uint16_t handle_node(const ctb* b, const qk_resource_handle_t& h) {
  const cci_conn* s = b->session;
  // A handle that is not fixed names no particular node, and without a node table a node id cannot
  // be turned into a number. Both cases fall back to this node.
  if (!(h.header & CU_RSRC_FIXED) || !mcp_has_node_table(s)) return uint16_t(node_number_SR);
  return base_up().node_of_id(sess_domain(s), cu_get_resource_node_id_1(&h));
}

}  // namespace

// ---- manager commands ---------------------------------------------------------------------------

void mcpfmt_enumerate(const cmd_view&, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_enumerate*>(p);
  set_kind(b, CTB_K_RMCMD, vd->class_id);
  b->flags |= CTB_F_CLASS;
  if (vd->sel.has_nodes && vd->sel.nodes && vd->sel.nodes->count == 0)
    b->flags |= CTB_F_LOCAL | CTB_F_FIRST_PHASE;  // no node can hold a match: answered here
  // Must follow the test for an empty list above, because this call nulls the pointer which that
  // test reads.
  take_nodes(b, vd->sel.has_nodes, &vd->sel.nodes);
  if (vd->sel.buf) {
    // The length counts the terminating zero, so the text "abc" takes 4 bytes before rounding.
    // Without a selection text a fixed-size record with a different code is used.
    uint32_t n = uint32_t(std::strlen(vd->sel.buf)) + 1;
    uint32_t len = align8(rmp::kEnumSelText + n);
    uint8_t* r = mcp_get_next_cmd_buf(b, len, 1);
    qk::put_h32(r + rmp::kRecLength, len);
    qk::put_h16(r + rmp::kRecCode, rmp::kCmdEnumerateSel);
    std::memcpy(r + rmp::kEnumSelText, vd->sel.buf, n);
  } else {
    uint8_t* r = mcp_get_next_cmd_buf(b, rmp::kEnumLen, 1);
    qk::put_h32(r + rmp::kRecLength, rmp::kEnumLen);
    qk::put_h16(r + rmp::kRecCode, rmp::kCmdEnumerate);
  }
  slot_perm(b, slot, cmd_vgf_funcs[9].perm);
}

// A handle query stores its target in the slot, a selection query is marked local and first-phase,
// and all other codes address the class. In an ordered group each command adds its own record to
// the same block.
void mcpfmt_query_p_attrs(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  auto* vd = static_cast<vd_query*>(p);
  uint32_t code = cmd.code();
  // Read this before the buffer is requested further down; after that cmd_buf is set and every
  // command would look like a later one.
  bool first = !b->cmd_buf;
  rm_block(b, vd->class_id);
  if (code == qorp::kCmdQueryPHandle) {
    qk_resource_handle_t h = cmd.handle(qorp::kCmdTarget);
    cmdu_assign_rsrc_hndls(b, slot, &h);
  } else if (code == qorp::kCmdQueryPSelect) {
    b->flags |= CTB_F_LOCAL | CTB_F_FIRST_PHASE;
  } else {
    b->flags |= CTB_F_CLASS;
  }
  std::vector<uint32_t> ids = sorted(vd->ids);
  if (vd->nodename_attr) {
    // Managers know the node ids, not their names: NodeNameList is asked as NodeIDs, and the
    // answer turns the ids into names.
    int32_t nodeids = cls(vd->class_id)->nodeids_attr_id;
    // Remembers whether the client also asked for NodeIDs itself. If that attribute has id 5, a
    // request for {2, NodeNameList} is sent as {2, 5} with only CTB_S_NODE_NAMES set. A request
    // for {2, 5, NodeNameList} is sent as the same {2, 5}, but CTB_S_NODE_IDS is set as well, and
    // this flag is all that tells the two apart.
    bool named = false;
    for (uint32_t id : ids) named = named || (nodeids >= 0 && id == uint32_t(nodeids));
    std::vector<uint32_t> asked;
    for (uint32_t id : ids)
      if (id != CDB_NODENAMELIST_ID) asked.push_back(id);
    // A negative nodeids_attr_id is never sent as an attribute id; NodeNameList is then dropped
    // without a replacement.
    if (!named && nodeids >= 0) asked.push_back(uint32_t(nodeids));
    ids = sorted(asked);
    b->slots[slot].flags |= CTB_S_NODE_NAMES | (named ? CTB_S_NODE_IDS : 0);
  }
  // Computed only after the NodeNameList substitution, which can change the number of ids.
  uint32_t len = align8(uint32_t(rmp::kGetIds + 4 * ids.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, uint32_t(nslots));
  qk::put_h32(r + rmp::kRecLength, len);
  qk::put_h16(r + rmp::kRecCode, rmp::kCmdGetPattr);
  qk::put_h32(r + rmp::kGetCount, uint32_t(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) qk::put_h32(r + rmp::kGetIds + 4 * i, ids[i]);
  // The selection and its node list belong to the whole block, so just the first command hands
  // them over. A missing selection text is passed on as an empty string.
  if (first && code == qorp::kCmdQueryPSelect) {
    take_nodes(b, vd->sel.has_nodes, &vd->sel.nodes);
    mcp_set_selection_buf(b, vd->sel.buf ? vd->sel.buf : "");
  }
  if (code == qorp::kCmdClassQueryP) class_level_node(b);
  if (vd->nodename_attr) b->flags |= CTB_F_NODE_NAMES;
  slot_perm(b, slot, cmd_row(code)->perm);
}

void mcpfmt_define_rsrc(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_define*>(p);
  set_kind(b, CTB_K_RMCMD, vd->class_id);
  b->flags |= CTB_F_CLASS;
  // A node of 0xFFFF means validation settled on none. The node is used only for a subdivided
  // class; otherwise the block keeps its routing without a node.
  if (vd->node != 0xFFFF && (b->flags & CTB_F_SUBDIVIDED)) {
    b->node = vd->node;
    b->flags |= CTB_F_ONE_NODE;
  }
  value_block vb = build_values(cmd, qorp::kDefEntries, vd->values, vd->nodeids, vd->nodeids_entry);
  // The value records follow the fixed part and the data block follows them: with two values of 16
  // bytes, data starts at kDefValues + 32. Offsets inside value slots count from the start of the
  // data block, not of the record.
  uint32_t data_at = uint32_t(rmp::kDefValues + vb.records.size());
  uint32_t len = align8(data_at + uint32_t(vb.data.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, 1);
  put_cmd_head(r, len, rmp::kCmdDefine, data_at, uint32_t(vb.data.size()));
  qk::put_h32(r + rmp::kDefType, rmp::kSdType);
  qk::put_h32(r + rmp::kDefWord6, cmd.u32(qorp::kDefWord32));
  qk::put_h32(r + rmp::kDefWord7, cmd.u32(qorp::kDefWord36));
  qk::put_h32(r + rmp::kDefCount, uint32_t(vd->values.size()));
  if (!vb.records.empty()) std::memcpy(r + rmp::kDefValues, vb.records.data(), vb.records.size());
  if (!vb.data.empty()) std::memcpy(r + data_at, vb.data.data(), vb.data.size());
  if (vd->nodeids_entry >= 0) b->flags |= CTB_F_NODE_NAMES;
  slot_perm(b, slot, cmd_vgf_funcs[26].perm);
}

// There is no validation data for this command. The class comes from the low bits of the handle's
// header, and the target node, when the class is subdivided, from the handle too.
void mcpfmt_undefine_rsrc(const cmd_view& cmd, void*, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  qk_resource_handle_t h = cmd.handle(qorp::kUndefHandle);
  set_kind(b, CTB_K_RMCMD, uint16_t(h.header & CU_RSRC_CLASS_MASK));
  b->flags |= CTB_F_CLASS;
  if (b->flags & CTB_F_SUBDIVIDED) {
    b->node = handle_node(b, h);
    b->flags |= CTB_F_ONE_NODE;
  }
  std::vector<uint8_t> data = arg_data(cmd);
  uint32_t len = align8(uint32_t(rmp::kUndefData + data.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, 1);
  put_cmd_head(r, len, rmp::kCmdUndefine, rmp::kUndefData, uint32_t(data.size()));
  qk::put_h32(r + rmp::kUndefType, rmp::kSdType);
  qk::put_h32(r + rmp::kUndefWord6, cmd.u32(qorp::kUndefWord56));
  qk::put_h32(r + rmp::kUndefWord7, cmd.u32(qorp::kUndefWord60));
  // The layout carries a handle count, and this formatter always writes one handle.
  qk::put_h32(r + rmp::kUndefCount, 1);
  qk::put_h16(r + rmp::kUndefHandle, h.header);
  qk::put_h16(r + rmp::kUndefHandle + 2, h.field1);
  for (int i = 0; i < 4; ++i) qk::put_h32(r + rmp::kUndefHandle + 4 + 4 * size_t(i), h.id[i]);
  if (!data.empty()) std::memcpy(r + rmp::kUndefData, data.data(), data.size());
  slot_perm(b, slot, cmd_vgf_funcs[27].perm);
}

void mcpfmt_refresh_cfg(const cmd_view&, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_refresh*>(p);
  set_kind(b, CTB_K_RMCMD, vd->class_id);
  b->flags |= CTB_F_CLASS;
  uint8_t* r = mcp_get_next_cmd_buf(b, rmp::kRefreshLen, 1);
  qk::put_h32(r + rmp::kRecLength, rmp::kRefreshLen);
  qk::put_h16(r + rmp::kRecCode, rmp::kCmdRefresh);
  slot_perm(b, slot, cmd_vgf_funcs[28].perm);
}

// Chooses its target in the same three ways as mcpfmt_query_p_attrs and lays out values and data
// as mcpfmt_define_rsrc does, though it may share its block with other commands of an ordered
// group.
void mcpfmt_set_attrs(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  auto* vd = static_cast<vd_set*>(p);
  uint32_t code = cmd.code();
  bool first = !b->cmd_buf;
  rm_block(b, vd->class_id);
  if (code == qorp::kCmdSetHandle) {
    qk_resource_handle_t h = cmd.handle(qorp::kCmdTarget);
    cmdu_assign_rsrc_hndls(b, slot, &h);
  } else if (code == qorp::kCmdSetSelect) {
    b->flags |= CTB_F_LOCAL | CTB_F_FIRST_PHASE;
  } else {
    b->flags |= CTB_F_CLASS;
  }
  value_block vb = build_values(cmd, qorp::kSetEntries, vd->values, vd->nodeids, vd->nodeids_entry);
  uint32_t data_at = uint32_t(rmp::kSetValues + vb.records.size());
  uint32_t len = align8(data_at + uint32_t(vb.data.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, uint32_t(nslots));
  put_cmd_head(r, len, rmp::kCmdSetPattr, data_at, uint32_t(vb.data.size()));
  qk::put_h32(r + rmp::kSetCount, uint32_t(vd->values.size()));
  if (!vb.records.empty()) std::memcpy(r + rmp::kSetValues, vb.records.data(), vb.records.size());
  if (!vb.data.empty()) std::memcpy(r + data_at, vb.data.data(), vb.data.size());
  // As in the persistent query, the selection goes to the block once, from the group's first
  // command.
  if (first && code == qorp::kCmdSetSelect) {
    take_nodes(b, vd->sel.has_nodes, &vd->sel.nodes);
    mcp_set_selection_buf(b, vd->sel.buf ? vd->sel.buf : "");
  }
  if (code == qorp::kCmdClassSet) class_level_node(b);
  if (vd->nodeids_entry >= 0) b->flags |= CTB_F_NODE_NAMES;
  slot_perm(b, slot, cmd_row(code)->perm);
}

void mcpfmt_invoke_action(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  auto* vd = static_cast<vd_invoke*>(p);
  uint32_t code = cmd.code();
  // Two codes stand for a class action. Every other code reaching this formatter carries a
  // resource handle at kCmdTarget.
  bool class_action = code == qorp::kCmdClassInvoke || code == qorp::kCmdClassInvokeV16;
  rm_block(b, vd->class_id);
  if (class_action) {
    b->flags |= CTB_F_CLASS;
    // The client's node list has to be taken first; class_level_node then sees it and picks its
    // default node only when there is none.
    take_nodes(b, vd->has_nodes, &vd->nodes);
    class_level_node(b);
  } else {
    qk_resource_handle_t h = cmd.handle(qorp::kCmdTarget);
    cmdu_assign_rsrc_hndls(b, slot, &h);
  }
  std::vector<uint8_t> data = arg_data(cmd);
  uint32_t len = align8(uint32_t(rmp::kInvData + data.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, uint32_t(nslots));
  put_cmd_head(r, len, rmp::kCmdInvoke, rmp::kInvData, uint32_t(data.size()));
  qk::put_h32(r + rmp::kInvActionId, vd->action_id);
  qk::put_h32(r + rmp::kInvType, rmp::kSdType);
  qk::put_h32(r + rmp::kInvWord8, cmd.u32(qorp::kActWord56));
  qk::put_h32(r + rmp::kInvWord9, cmd.u32(qorp::kActWord60));
  if (!data.empty()) std::memcpy(r + rmp::kInvData, data.data(), data.size());
  // An action asks for the bits its definition gives; one that gives none needs one of the
  // bits that change resources (d, c, s, o), never just a reader's.
  slot_perm(b, slot, vd->perm ? vd->perm : 0xF0);
}

void mcpfmt_online(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  auto* vd = static_cast<vd_online*>(p);
  qk_resource_handle_t h = cmd.handle(qorp::kCtlHandle);
  rm_block(b, uint16_t(h.header & CU_RSRC_CLASS_MASK));
  cmdu_assign_rsrc_hndls(b, slot, &h);
  // Validation data may be null here, which counts as no node ids.
  std::vector<uint64_t> ids = vd ? vd->node_ids : std::vector<uint64_t>();
  // The record keeps room for at least one node id even when none is given. With no ids the count
  // is 0 and the data starts at kOnNodeIds + 8; with three ids it starts at kOnNodeIds + 24.
  uint32_t room = ids.empty() ? 1 : uint32_t(ids.size());
  std::vector<uint8_t> data = arg_data(cmd);
  uint32_t data_at = uint32_t(rmp::kOnNodeIds + 8 * room);
  uint32_t len = align8(data_at + uint32_t(data.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, uint32_t(nslots));
  put_cmd_head(r, len, rmp::kCmdOnline, data_at, uint32_t(data.size()));
  qk::put_h32(r + rmp::kOnType, rmp::kSdType);
  qk::put_h32(r + rmp::kOnWord6, cmd.u32(qorp::kCtlWord56));
  qk::put_h32(r + rmp::kOnWord7, cmd.u32(qorp::kCtlWord60));
  qk::put_h32(r + rmp::kOnNodeCount, uint32_t(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) qk::put_h64(r + rmp::kOnNodeIds + 8 * i, ids[i]);
  if (!data.empty()) std::memcpy(r + data_at, data.data(), data.size());
  slot_perm(b, slot, cmd_row(cmd.code())->perm);
}

// Works from the command alone, without validation data. The client's options word is copied as it
// stands, and the arguments, if there are any, follow the fixed part.
void mcpfmt_offline(const cmd_view& cmd, void*, ctb* b, int slot, int nslots) {
  qk_resource_handle_t h = cmd.handle(qorp::kCtlHandle);
  rm_block(b, uint16_t(h.header & CU_RSRC_CLASS_MASK));
  cmdu_assign_rsrc_hndls(b, slot, &h);
  std::vector<uint8_t> data = arg_data(cmd);
  uint32_t len = align8(uint32_t(rmp::kOffData + data.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, uint32_t(nslots));
  put_cmd_head(r, len, rmp::kCmdOffline, rmp::kOffData, uint32_t(data.size()));
  qk::put_h32(r + rmp::kOffOptions, cmd.u32(qorp::kOfflineOpts));
  qk::put_h32(r + rmp::kOffType, rmp::kSdType);
  qk::put_h32(r + rmp::kOffWord8, cmd.u32(qorp::kCtlWord56));
  qk::put_h32(r + rmp::kOffWord9, cmd.u32(qorp::kCtlWord60));
  if (!data.empty()) std::memcpy(r + rmp::kOffData, data.data(), data.size());
  slot_perm(b, slot, cmd_row(cmd.code())->perm);
}

void mcpfmt_reset(const cmd_view& cmd, void*, ctb* b, int slot, int nslots) {
  qk_resource_handle_t h = cmd.handle(qorp::kCtlHandle);
  rm_block(b, uint16_t(h.header & CU_RSRC_CLASS_MASK));
  cmdu_assign_rsrc_hndls(b, slot, &h);
  std::vector<uint8_t> data = arg_data(cmd);
  uint32_t len = align8(uint32_t(rmp::kRstData + data.size()));
  uint8_t* r = mcp_get_next_cmd_buf(b, len, uint32_t(nslots));
  put_cmd_head(r, len, rmp::kCmdReset, rmp::kRstData, uint32_t(data.size()));
  qk::put_h32(r + rmp::kRstType, rmp::kSdType);
  qk::put_h32(r + rmp::kRstWord6, cmd.u32(qorp::kCtlWord56));
  qk::put_h32(r + rmp::kRstWord7, cmd.u32(qorp::kCtlWord60));
  if (!data.empty()) std::memcpy(r + rmp::kRstData, data.data(), data.size());
  slot_perm(b, slot, cmd_vgf_funcs[40].perm);
}

// ---- local requests -----------------------------------------------------------------------------

void mcpfmt_query_d_attrs(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  // Builds a local request that holds the wanted attribute ids twice, as a sorted list and as a
  // bitmap, so that a reader can either walk them or test one directly.
  one_slot(b, nslots);
  auto* vd = static_cast<vd_query*>(p);
  uint32_t code = cmd.code();
  set_kind(b, CTB_K_DQUERY, vd->class_id);
  bool selection = code == qorp::kCmdQueryDSelect;
  if (code == qorp::kCmdQueryDHandle) {
    qk_resource_handle_t h = cmd.handle(qorp::kCmdTarget);
    cmdu_assign_rsrc_hndls(b, slot, &h);
  } else if (selection) {
    b->flags |= CTB_F_LOCAL | CTB_F_FIRST_PHASE;
  } else {
    b->flags |= CTB_F_CLASS;
  }
  rsrc_class_ctrl* c = cls(vd->class_id);
  // The letter decides which attribute table sizes the bitmap: 'D' uses the class's own dynamic
  // attributes, 'd' those of its resources.
  char letter = vd->kind == 'Q' ? 'D' : 'd';
  size_t nattrs = letter == 'D' ? c->class_dattrs.size() : c->rsrc_dattrs.size();
  std::vector<uint32_t> ids = sorted(vd->ids);
  // One bit per attribute, rounded up to whole 32-bit words: 32 attributes need one word, 33 need
  // two.
  uint32_t words = uint32_t((nattrs + 31) / 32);
  uint32_t bitmap_at = uint32_t(req::kDqIds + 4 * ids.size());
  uint32_t len = align8(bitmap_at + 4 * words);
  // The last argument is the number of buffers the request will use. A selection query takes two,
  // the record and then the selection text, and the second call below must pass the same number.
  uint8_t* r = mcp_get_next_mcmd_buf(b, len, selection ? 2 : 1);
  qk::put_h32(r + req::kLength, len);
  qk::put_h32(r + req::kCode, code);
  qk::put_h32(r + req::kCmdId, cmd.id());
  r[req::kDqKind] = uint8_t(letter);
  qk::put_h32(r + req::kDqBitmapOff, bitmap_at);
  qk::put_h32(r + req::kDqCount, uint32_t(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) {
    qk::put_h32(r + req::kDqIds + 4 * i, ids[i]);
    // Id 37 sets bit 5 of word 1. An id past the end of the bitmap appears only in the list. The
    // bit is ORed into what the word already holds, so the bitmap area must start out as zeros.
    if (ids[i] < 32 * words) {
      uint8_t* w = r + bitmap_at + 4 * (ids[i] / 32);
      qk::put_h32(w, qk::get_h32(w) | (1u << (ids[i] % 32)));
    }
  }
  if (selection) {
    take_nodes(b, vd->sel.has_nodes, &vd->sel.nodes);
    const char* buf = vd->sel.buf ? vd->sel.buf : "";
    uint8_t* sb = mcp_get_next_mcmd_buf(b, uint32_t(std::strlen(buf) + 1), 2);
    std::memcpy(sb, buf, std::strlen(buf) + 1);
  }
  if (code == qorp::kCmdClassQueryD) class_level_node(b);
  slot_perm(b, slot, cmd_row(code)->perm);
}

// The record holds the sorted attribute ids, then the expression and, if given, the rearm
// expression, both zero-terminated and found through offsets. A registration by selection also
// carries two texts in separate buffers.
void mcpfmt_register(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_register*>(p);
  uint32_t code = cmd.code();
  set_kind(b, CTB_K_REGISTER, vd->class_id);
  b->flags |= CTB_F_LOCAL | CTB_F_FIRST_PHASE;
  if (code == qorp::kCmdRegClassEvent) b->flags |= CTB_F_CLASS;
  if (vd->nodename_attr) b->flags |= CTB_F_NODE_NAMES;
  if (code == qorp::kCmdRegEventHandle) {
    qk_resource_handle_t h = cmd.handle(qorp::kCmdTarget);
    cmdu_assign_rsrc_hndls(b, slot, &h);
  }
  std::vector<uint32_t> ids = sorted(vd->attrs);
  // With two attributes, the expression "x>1" and the rearm "x<1", the expression is at kRegIds +
  // 8, the rearm at kRegIds + 12 and the end at kRegIds + 16. Without a rearm expression the end
  // falls back to rearm_at and the stored offset is 0xFFFFFFFF, which keeps "none" distinct from
  // an empty text.
  uint32_t expr_at = uint32_t(req::kRegIds + 4 * ids.size());
  uint32_t rearm_at = expr_at + uint32_t(vd->expr.size()) + 1;
  uint32_t end = rearm_at + (vd->has_rearm ? uint32_t(vd->rearm.size()) + 1 : 0);
  uint32_t len = align8(end);
  bool selection = code == qorp::kCmdRegEventSelect;
  // A selection needs three buffers: this record, the selection text and select_copy. They are
  // requested in that order below, each time with the same total.
  uint8_t* r = mcp_get_next_mcmd_buf(b, len, selection ? 3 : 1);
  qk::put_h32(r + req::kLength, len);
  qk::put_h32(r + req::kCode, code);
  qk::put_h32(r + req::kCmdId, cmd.id());
  qk::put_h32(r + req::kRegId, cmd.u32(qorp::kCmdRegId));
  qk::put_h32(r + req::kRegTrkIndex, b->trk_index);
  qk::put_h32(r + req::kRegOptions, cmd.u32(qorp::kRegOptions));
  r[req::kRegKind] = uint8_t(vd->kind);
  qk::put_h32(r + req::kRegEventAttr, vd->event_attr);
  qk::put_h32(r + req::kRegExprOff, expr_at);
  qk::put_h32(r + req::kRegRearmOff, vd->has_rearm ? rearm_at : 0xFFFFFFFF);
  qk::put_h32(r + req::kRegCount, uint32_t(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) qk::put_h32(r + req::kRegIds + 4 * i, ids[i]);
  std::memcpy(r + expr_at, vd->expr.c_str(), vd->expr.size() + 1);
  if (vd->has_rearm) std::memcpy(r + rearm_at, vd->rearm.c_str(), vd->rearm.size() + 1);
  take_nodes(b, vd->sel.has_nodes, &vd->sel.nodes);
  if (selection) {
    const char* buf = vd->sel.buf ? vd->sel.buf : "";
    uint8_t* sb = mcp_get_next_mcmd_buf(b, uint32_t(std::strlen(buf) + 1), 3);
    std::memcpy(sb, buf, std::strlen(buf) + 1);
    uint8_t* cs = mcp_get_next_mcmd_buf(b, uint32_t(vd->select_copy.size() + 1), 3);
    std::memcpy(cs, vd->select_copy.c_str(), vd->select_copy.size() + 1);
  }
  slot_perm(b, slot, cmd_row(code)->perm);
}

// The registration is identified by its id alone, so the block has no class.
void mcpfmt_qevent(const cmd_view& cmd, void*, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  set_kind(b, CTB_K_QEVENT, CDB_NO_CLASS);
  b->flags |= CTB_F_LOCAL | CTB_F_FIRST_PHASE;
  uint8_t* r = mcp_get_next_mcmd_buf(b, req::kQeSize, 1);
  qk::put_h32(r + req::kLength, req::kQeSize);
  qk::put_h32(r + req::kCode, cmd.code());
  qk::put_h32(r + req::kCmdId, cmd.id());
  qk::put_h32(r + req::kQeRegId, cmd.u32(qorp::kCmdRegId));
  r[req::kQeKind] = 'd';
  slot_perm(b, slot, cmd_row(cmd.code())->perm);
}

// Also works by registration id without a class, but unlike mcpfmt_qevent it does not mark the
// block as first-phase.
void mcpfmt_unreg(const cmd_view& cmd, void*, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  set_kind(b, CTB_K_UNREG, CDB_NO_CLASS);
  b->flags |= CTB_F_LOCAL;
  uint8_t* r = mcp_get_next_mcmd_buf(b, req::kUnregSize, 1);
  qk::put_h32(r + req::kLength, req::kUnregSize);
  qk::put_h32(r + req::kCode, cmd.code());
  qk::put_h32(r + req::kCmdId, cmd.id());
  qk::put_h32(r + req::kUnregRegId, cmd.u32(qorp::kCmdRegId));
  slot_perm(b, slot, cmd_row(cmd.code())->perm);
}

namespace {

// Shared body of the definition queries. The wrappers below differ only in which of kind and use
// they pass on; the one that does not apply is 0.
void qdef_request(const cmd_view& cmd, const vd_qdef* vd, ctb* b, int slot, char kind,
                  uint32_t use) {
  set_kind(b, CTB_K_QDEF, vd->class_id);
  std::vector<uint32_t> ids = sorted(vd->ids);
  // Selection 0 uses a fixed-size record; the others grow by 4 bytes per id, rounded up to 8.
  uint32_t len =
      vd->selection == 0 ? req::kQdClassSize : align8(uint32_t(req::kQdIds + 4 * ids.size()));
  uint8_t* r = mcp_get_next_mcmd_buf(b, len, 1);
  qk::put_h32(r + req::kLength, len);
  qk::put_h32(r + req::kCode, cmd.code());
  qk::put_h32(r + req::kCmdId, cmd.id());
  qk::put_h32(r + req::kQdOptions, cmd.u32(qorp::kQdefOptions));
  r[req::kQdKind] = uint8_t(kind);
  qk::put_h32(r + req::kQdUse, use);
  qk::put_h32(r + req::kQdCount, uint32_t(ids.size()));
  for (size_t i = 0; i < ids.size(); ++i) qk::put_h32(r + req::kQdIds + 4 * i, ids[i]);
  slot_perm(b, slot, cmd_row(cmd.code())->perm);
}

}  // namespace

void mcpfmt_qdef_class(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  qdef_request(cmd, static_cast<vd_qdef*>(p), b, slot, 0, 0);
}
void mcpfmt_qdef_attr(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_qdef*>(p);
  qdef_request(cmd, vd, b, slot, vd->kind, 0);
}
// This query and the next one pass the use from validation and leave the kind at 0.
void mcpfmt_qdef_sd(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_qdef*>(p);
  qdef_request(cmd, vd, b, slot, 0, vd->use);
}
void mcpfmt_qdef_vv(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_qdef*>(p);
  qdef_request(cmd, vd, b, slot, 0, vd->use);
}
void mcpfmt_qdef_action(const cmd_view& cmd, void* p, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  auto* vd = static_cast<vd_qdef*>(p);
  // The kind tells class actions ('I') from resource actions ('i').
  qdef_request(cmd, vd, b, slot, vd->kind, 0);
}

// Sorts the handles into invalid ones and groups that share a node and a class, then writes one
// request: the invalid handles, the group count, and for each group a head followed by a complete
// validate command. Two handles of class 3 on node 1 plus one whose class id is out of range give
// one invalid handle and one group of two. Handles keep their relative order, and groups appear in
// the order in which they were first met.
void mcpfmt_val_rsrc_handles(const cmd_view& cmd, void*, ctb* b, int slot, int nslots) {
  one_slot(b, nslots);
  set_kind(b, CTB_K_VALIDATE, CDB_NO_CLASS);
  b->flags |= CTB_F_LOCAL;
  const cci_conn* s = b->session;
  uint32_t n = cmd.u32(qorp::kValCount);
  std::vector<qk_resource_handle_t> invalid;
  struct group {
    uint16_t node;
    uint16_t class_id;
    uint32_t rflags;
    std::vector<qk_resource_handle_t> handles;
  };
  std::vector<group> groups;
  for (uint32_t i = 0; i < n; ++i) {
    qk_resource_handle_t h = cmd.handle(qorp::kValHandles + qorp::kHandleSize * i);
    uint16_t cid = h.header & CU_RSRC_CLASS_MASK;
    // The range check comes before the lookup, since the class id is taken straight from the
    // client's handle.
    rsrc_class_ctrl* c = cid <= CDB_max_class_id ? cdbi_class(cid) : nullptr;
    uint32_t rf = 0;
    uint8_t* ced = nullptr;
    bool ok = c && mcp_get_routing_type(s, cid, &rf, &ced) == 0;
    // The routing call may leave an error record behind. Only its result matters here, so the
    // record is dropped in every case; freeing null does nothing.
    std::free(ced);
    // Handles of classes that are not subdivided stay with this node.
    uint16_t node = uint16_t(node_number_SR);
    if (ok && (rf & CTB_F_SUBDIVIDED)) {
      if (h.header & CU_RSRC_FIXED) {
        uint64_t nid = cu_get_resource_node_id_1(&h);
        if (mcp_has_node_table(s)) {
          // With a node table, an id it does not know gives 0xFFFF and makes the handle invalid.
          // Without one, only handles carrying this node's own id can be accepted.
          node = base_up().node_of_id(sess_domain(s), nid);
          ok = node != 0xFFFF;
        } else {
          ok = nid == node_ID;
        }
      } else {
        // A handle that is not fixed names no node, so within a subdivided class it is accepted
        // only if the class lacks kClassMtypeSubdivided.
        ok = !(c->props & cdb::kClassMtypeSubdivided);
      }
    }
    if (!ok) {
      invalid.push_back(h);
      continue;
    }
    group* g = nullptr;
    for (group& x : groups)
      if (x.node == node && x.class_id == cid) g = &x;
    // push_back may move the whole vector, so the pointer is taken after it and looked up afresh
    // for each handle.
    if (!g) {
      groups.push_back(group{node, cid, rf, {}});
      g = &groups.back();
    }
    g->handles.push_back(h);
  }
  // This sum has to match what is written below step by step. The extra 4 bytes are the group
  // count, and each group adds its head plus its command rounded up to 8.
  uint32_t len = uint32_t(req::kValInvalid + qorp::kHandleSize * invalid.size() + 4);
  for (const group& g : groups)
    len += req::kValGroupHead +
           align8(uint32_t(rmp::kValHandles + qorp::kHandleSize * g.handles.size()));
  len = align8(len);
  uint8_t* r = mcp_get_next_mcmd_buf(b, len, 1);
  qk::put_h32(r + req::kLength, len);
  qk::put_h32(r + req::kCode, cmd.code());
  qk::put_h32(r + req::kCmdId, cmd.id());
  qk::put_h32(r + req::kValInvalidCount, uint32_t(invalid.size()));
  auto put_handle = [](uint8_t* at, const qk_resource_handle_t& h) {
    qk::put_h16(at, h.header);
    qk::put_h16(at + 2, h.field1);
    for (int i = 0; i < 4; ++i) qk::put_h32(at + 4 + 4 * size_t(i), h.id[i]);
  };
  size_t at = req::kValInvalid;
  for (const qk_resource_handle_t& h : invalid) {
    put_handle(r + at, h);
    at += qorp::kHandleSize;
  }
  qk::put_h32(r + at, uint32_t(groups.size()));
  at += 4;
  for (const group& g : groups) {
    // Must be the same formula as in the size calculation above, or the groups would run past the
    // buffer or leave a gap.
    uint32_t clen = align8(uint32_t(rmp::kValHandles + qorp::kHandleSize * g.handles.size()));
    qk::put_h16(r + at + req::kVgNode, g.node);
    qk::put_h16(r + at + req::kVgClass, g.class_id);
    qk::put_h32(r + at + req::kVgFlags, g.rflags);
    qk::put_h32(r + at + req::kVgCount, uint32_t(g.handles.size()));
    qk::put_h32(r + at + req::kVgCmdLen, clen);
    // The embedded command has its own length field, equal to the kVgCmdLen in the group head, so
    // it can be handled apart from the request around it.
    uint8_t* c = r + at + req::kValGroupHead;
    qk::put_h32(c + rmp::kRecLength, clen);
    qk::put_h16(c + rmp::kRecCode, rmp::kCmdValidate);
    qk::put_h32(c + rmp::kValCount, uint32_t(g.handles.size()));
    for (size_t k = 0; k < g.handles.size(); ++k)
      put_handle(c + rmp::kValHandles + qorp::kHandleSize * k, g.handles[k]);
    at += req::kValGroupHead + clen;
  }
  slot_perm(b, slot, cmd_vgf_funcs[25].perm);
}
