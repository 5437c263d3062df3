// A randomized binary search tree (treap) of caller-owned objects: a search tree by key whose
// nodes carry random priorities in heap order, which keeps the expected depth logarithmic with
// no balance bookkeeping. The comparison is one of four fixed kinds per tree. Main thread only;
// calls must not interleave (the recursive steps share process-wide state).
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

enum rst_kind : uint32_t {
  RST_HANDLE = 0,      // the object begins with a resource handle (qk_resource_handle_t)
  RST_EVENT_RSRC = 1,  // an event resource record: two list links, then a pointer to a
                       // resource handle record, which begins with the handle
  RST_TEXT_W0 = 2,     // the object's first word is a text (node-name control blocks of the
                       // node-name pool; rst_clean returns them to that pool)
  RST_TEXT_W1 = 3,     // the object's second word is a text (rst_clean clears the first word
                       // and frees the object)
};

struct rsearch_node {
  int rsn_priority;
  void* rsn_object;
  rsearch_node* rsn_left;
  rsearch_node* rsn_right;
};

struct rsearch_tree {
  rsearch_node* rst_node;  // root, nullptr when empty
  uint32_t rst_node_cnt;
  unsigned rst_seed;  // the tree's own pseudo-random sequence
  uint32_t rst_kind;
};

// The prefix of an event resource record that the tree relies on.
struct rst_event_rsrc_prefix {
  void* next;
  void* prev;
  const qk_resource_handle_t* rh_record;  // the record begins with its handle
};

// Handle order: header (unsigned); for handles carrying a node identity (the kind bits are
// CU_RSRC_FIXED) the location field; then the four id words, unsigned. -1, 0 or 1.
int rst_cmp_handles(const qk_resource_handle_t* a, const qk_resource_handle_t* b);

void rst_init(rsearch_tree* tree, uint32_t kind);
// 1 inserted; 0 when an equal object is present, and *object is replaced by it.
int rst_insert(rsearch_tree* tree, void** object);
// 1 found (*object replaced by the stored object), 0 not found.
int rst_find(rsearch_tree* tree, void** object);
// 1 removed (*object replaced by the object that was stored), 0 not found.
int rst_delete(rsearch_tree* tree, void** object);
// A new array (qord_malloc; the caller frees it) of all objects in ascending order; nullptr
// and 0 for an empty tree.
void rst_array(rsearch_tree* tree, void*** array, uint32_t* count);
// Frees every node (see the kinds for what happens to the objects); the tree is empty and
// reusable afterwards.
void rst_clean(rsearch_tree* tree);
// Trace dump of the tree last operated on: 0, or -1 when the tree was deeper than the dump's
// level limit.
int rst_print();
