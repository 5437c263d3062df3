/*
 * Translates in both directions between node ids and node names. One path packs the names of a
 * list of ids into a single array value; the other rewrites a compiled selection so that node
 * names in it become node ids. For the second path qord_expand_select hands three callbacks to
 * cu_expand_expr_1, all working from the same select_expand_ctx. Domain lookups go through the
 * callbacks of spine_up(), and a session without a domain table falls back to the local node id
 * and first local host name.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr.h"
#include "qord/cdb/cdb.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_up_port.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.4";

// An index outside 0 to 2, such as the -1 of a session without a table, gives key 0.
uint32_t domain_key_of(int domain_index) {
  static const uint32_t keys[3] = {4, 1, 3};
  return domain_index >= 0 && domain_index < 3 ? keys[domain_index] : 0;
}

const char* get_node_name_from_number(int domain_index, uint32_t node) {
  const char* n = spine_up().node_name ? spine_up().node_name(domain_index, node) : nullptr;
  return n ? n : unknown_node_name;
}

// The range test comes first, so has_table is not asked about -1.
static bool domain_has_table(int d) {
  return d >= 0 && d < 3 && spine_up().has_table != nullptr && spine_up().has_table(d);
}

// Works in two passes because the offsets precede the texts. With the names "a" and "bcd" the
// texts start at 8 + 8 * 2 = 24, the pairs are (24, 2) and (26, 4), and the 30 bytes are padded to
// 32.
uint8_t* xlate_node_ID_to_NNL(int domain_index, uint32_t node_number, const uint64_t* ids,
                              uint32_t count, uint32_t* len) {
  std::vector<const char*> names(count);
  bool table = domain_has_table(domain_index);
  for (uint32_t i = 0; i < count; ++i) {
    const char* n = unknown_node_name;
    if (!table) {
      if (ids[i] == node_ID) n = local_node_names[0];
    } else if (domain_index == 2) {
      // The lookup here goes by node number, and the caller supplies just one, so no id but the
      // local one can get a name.
      if (ids[i] == node_ID) n = get_node_name_from_number(domain_index, node_number);
    } else {
      n = nid_entry_name(get_nodeID_info_from_ID(domain_key_of(domain_index), ids[i]));
    }
    names[i] = n;
  }
  qk::Writer w;
  w.h32(count);
  w.h32(0);
  uint32_t off = 8 + 8 * count;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t l = uint32_t(std::strlen(names[i]) + 1);
    w.h32(off);
    w.h32(l);
    off += l;
  }
  for (uint32_t i = 0; i < count; ++i) w.cstr(names[i]);
  w.align(8);
  // The writer's buffer ends with this function, so the caller gets its own copy.
  auto* out = static_cast<uint8_t*>(qord_malloc(w.size()));
  std::memcpy(out, w.data(), w.size());
  *len = uint32_t(w.size());
  return out;
}

// ---- expansion callbacks -------------------------------------------------------------------

const char* map_id_to_name(void* ctx, uint32_t id, uint32_t parent) {
  auto* c = static_cast<select_expand_ctx*>(ctx);
  rsrc_class_ctrl* cls = cdbi_class(uint16_t(c->class_id));
  QORD_ASSERT(cls != nullptr, c->class_id, id, "map_id_to_name: no class");
  // Without a parent the id is an attribute id; with one it is the index of a field in the parent
  // attribute's structure.
  if (parent == CU_EXPR_NO_PARENT) {
    if (id == EXPR_ID_NODE_NAMES) {
      // After translation the constants are node ids: the attribute they are compared with is
      // the class's node-id attribute.
      QORD_ASSERT(
          cls->nodeids_attr_id >= 0 && size_t(cls->nodeids_attr_id) < cls->rsrc_pattrs.size(),
          c->class_id, id, "map_id_to_name: no node-id attribute");
      return cls->rsrc_pattrs[size_t(cls->nodeids_attr_id)].name;
    }
    QORD_ASSERT(id < cls->rsrc_pattrs.size() && cls->rsrc_pattrs[id].attr_id == id, c->class_id, id,
                "map_id_to_name: attribute id");
    return cls->rsrc_pattrs[id].name;
  }
  const cdb_pattr* a = nullptr;
  if (parent < cls->rsrc_pattrs.size()) a = &cls->rsrc_pattrs[parent];
  QORD_ASSERT(
      a != nullptr && a->attr_id == parent && a->sd != nullptr && id < a->sd->elements.size(),
      parent, id, "map_id_to_name: field id");
  return a->sd->elements[id].name;
}

// Appends the ids a name stands for. A group is tried first, so a name that is both a group and a
// node gives the group's ids. An unknown name adds nothing, and ids reached through two names are
// appended twice.
static void add_name(const select_expand_ctx* c, const char* name, std::vector<uint64_t>* ids) {
  if (!domain_has_table(c->domain_index)) {
    if (std::strcmp(name, local_node_names[0]) == 0) ids->push_back(node_ID);
    return;
  }
  if (spine_up().group_node_ids && spine_up().group_node_ids(c->domain_index, name, ids)) return;
  uint64_t id;
  if (spine_up().name_node_id && spine_up().name_node_id(c->domain_index, name, &id))
    ids->push_back(id);
}

int translate_value(void* ctx, uint32_t id, qk_data_type_t type, const qk_value_t* value,
                    qk_data_type_t* out_type, qk_value_t* out_value) {
  auto* c = static_cast<select_expand_ctx*>(ctx);
  QORD_ASSERT(id == EXPR_ID_NODE_NAMES && (type == QK_CHAR_PTR || type == QK_CHAR_PTR_ARRAY), id,
              type, "translate_value");
  // Null strings and a null array add no ids and so end in the no-match case below.
  std::vector<uint64_t> ids;
  if (type == QK_CHAR_PTR) {
    if (value->ptr_char) add_name(c, value->ptr_char, &ids);
  } else if (value->ptr_array) {
    for (uint32_t i = 0; i < value->ptr_array->count; ++i)
      if (value->ptr_array->elements[i].ptr_char)
        add_name(c, value->ptr_array->elements[i].ptr_char, &ids);
  }
  // No name matched: an id no node has, so the selection matches nothing.
  if (ids.empty()) ids.push_back(~uint64_t(0));
  qk_array_t* a = cu_new_array_1(QK_UINT64_ARRAY, uint32_t(ids.size()));
  QORD_ASSERT(a != nullptr, uint32_t(ids.size()), 0, "translate_value: no memory");
  for (size_t i = 0; i < ids.size(); ++i) a->elements[i].val_uint64 = ids[i];
  *out_type = QK_UINT64_ARRAY;
  // The array now belongs to the receiver of the value, which releases it through free_value.
  out_value->ptr_array = a;
  return 1;
}

void free_value(void*, qk_data_type_t type, qk_value_t* value) {
  QORD_ASSERT(type == QK_UINT64_ARRAY, type, 0, "free_value");
  cu_free_value_1(type, value);
}

// Ignores the select text and works from the compiled form in the context; without one there is
// nothing to expand and the result is nullptr.
char* qord_expand_select(const char*, void* ctx) {
  auto* c = static_cast<select_expand_ctx*>(ctx);
  if (c == nullptr || c->compiled == nullptr) return nullptr;
  static const cu_expr_mem_t mem = {qord_mem_fns.alloc, qord_mem_fns.free, qord_mem_fns.realloc};
  char* text = nullptr;
  int rc = cu_expand_expr_1(static_cast<const cu_expr_t*>(c->compiled), EXPR_ID_NODE_NAMES,
                            map_id_to_name, translate_value, free_value, c, &text, &mem);
  if (rc != 0) {
    // A failed expansion may have left a text behind; freeing nullptr is harmless.
    std::free(text);
    return nullptr;
  }
  return text;
}
