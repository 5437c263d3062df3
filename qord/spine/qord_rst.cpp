/*
 * Keeps caller-owned objects in key order, with the smallest random priority at the root. Insert,
 * find, delete, array and clean first record their tree in cur_tree, which the recursive insertion
 * and the trace dump read instead of taking a parameter. Insertion descends by key and rotates on
 * the way back up; deletion finds the link to a node and rotates that node down until it can be
 * spliced out. The nodes come from POOL_RSEARCH, while the objects are left alone except when a
 * tree of a text kind is cleaned.
 */
#include "qord/spine/qord_rst.h"

#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_rsrc.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.5";

// With 8-byte pointers the node is 4 bytes, 4 of padding and 3 * 8, exactly 32, so one more field
// would no longer fit.
static_assert(sizeof(rsearch_node) <= 32, "search-tree nodes come from their element pool");

namespace {

// The tree and object of the operation in progress (for the recursive steps and rst_print).
rsearch_tree* cur_tree;
constexpr int kPrintDepth = 16;

// An event record reaches its handle through a pointer; the other handle kind starts with the
// handle itself.
const qk_resource_handle_t* key_handle(const rsearch_tree* t, const void* obj) {
  if (t->rst_kind == RST_EVENT_RSRC)
    return static_cast<const rst_event_rsrc_prefix*>(obj)->rh_record;
  return static_cast<const qk_resource_handle_t*>(obj);
}

const char* key_text(const rsearch_tree* t, const void* obj) {
  const char* const* w = static_cast<const char* const*>(obj);
  return t->rst_kind == RST_TEXT_W0 ? w[0] : w[1];
}

// Objects passed for a lookup are read the same way as stored ones, so a search key must have the
// layout of the tree's kind.
int compare(const rsearch_tree* t, const void* a, const void* b) {
  switch (t->rst_kind) {
    case RST_HANDLE:
    case RST_EVENT_RSRC:
      return rst_cmp_handles(key_handle(t, a), key_handle(t, b));
    case RST_TEXT_W0:
    case RST_TEXT_W1: {
      int c = std::strcmp(key_text(t, a), key_text(t, b));
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    default:
      log_assert(QORD_POS, t->rst_kind, 0, "rsearch tree: bad kind");
  }
}

// Dumps the whole tree at trace levels above 3. It relies on cur_tree, so callers set that first.
void trace_tree(const char* what) {
  if (trace_levels[TRC_RSTREE] > 3) {
    trc_printf("---- %s (%d).\n", what, int(cur_tree->rst_kind));
    int r = rst_print();
    if (r) trc_printf("**** rst_print() returned %d.\n", r);
  }
}

// Lifts the left child above n and returns it as the new subtree root; the caller must store it in
// the link that pointed to n. Key order survives because the child's right subtree lies between
// the two keys.
rsearch_node* rotate_right(rsearch_node* n) {
  rsearch_node* l = n->rsn_left;
  n->rsn_left = l->rsn_right;
  l->rsn_right = n;
  return l;
}

rsearch_node* rotate_left(rsearch_node* n) {
  rsearch_node* r = n->rsn_right;
  n->rsn_right = r->rsn_left;
  r->rsn_left = n;
  return r;
}

// Inserts below *link; returns 1 inserted, 0 present (*object replaced).
int insert_at(rsearch_node** link, void** object) {
  rsearch_node* n = *link;
  if (n == nullptr) {
    n = static_cast<rsearch_node*>(alloc_element(POOL_RSEARCH));
    n->rsn_priority = rand_r(&cur_tree->rst_seed);
    n->rsn_object = *object;
    n->rsn_left = n->rsn_right = nullptr;
    *link = n;
    return 1;
  }
  // Descends to a free link, adds a leaf there and restores the heap order while returning. For
  // example, a new leaf with priority 3 under a parent with 7 is rotated above it, and the
  // parent's caller then compares 3 with the next priority up. Equal priorities do not rotate.
  int c = compare(cur_tree, *object, n->rsn_object);
  if (c == 0) {
    *object = n->rsn_object;
    return 0;
  }
  if (c < 0) {
    // When an equal object was found below, nothing was added, so no rotation is needed on the way
    // up.
    if (!insert_at(&n->rsn_left, object)) return 0;
    if (n->rsn_left->rsn_priority < n->rsn_priority) {
      *link = rotate_right(n);
      trace_tree("post-insert right rotation");
    }
  } else {
    if (!insert_at(&n->rsn_right, object)) return 0;
    if (n->rsn_right->rsn_priority < n->rsn_priority) {
      *link = rotate_left(n);
      trace_tree("post-insert left rotation");
    }
  }
  return 1;
}

// Removes the node at *link (found equal), rotating it down until it has at most one child.
void remove_at(rsearch_node** link) {
  for (;;) {
    rsearch_node* n = *link;
    // With at most one child the node is replaced by that child, or by nullptr for a leaf.
    if (n->rsn_left == nullptr || n->rsn_right == nullptr) {
      *link = n->rsn_left ? n->rsn_left : n->rsn_right;
      free_element(POOL_RSEARCH, n);
      return;
    }
    // The child with the smaller priority must come up, otherwise it would end below its larger
    // sibling and break the heap order.
    if (n->rsn_left->rsn_priority < n->rsn_right->rsn_priority) {
      *link = rotate_right(n);
      trace_tree("pre-delete right rotation");
      // The rotation made n the right child of the new top, so the link follows it down there.
      link = &(*link)->rsn_right;
    } else {
      *link = rotate_left(n);
      trace_tree("pre-delete left rotation");
      link = &(*link)->rsn_left;
    }
  }
}

// Returns the link that points to the equal node, not the node, so that remove_at can rewrite it
// in place; nullptr when no object is equal.
rsearch_node** find_link(rsearch_tree* t, void* object) {
  rsearch_node** link = &t->rst_node;
  while (*link != nullptr) {
    int c = compare(t, object, (*link)->rsn_object);
    if (c == 0) return link;
    link = c < 0 ? &(*link)->rsn_left : &(*link)->rsn_right;
  }
  return nullptr;
}

// In-order walk that recurses on the left and loops on the right. The caller provides room for
// every node.
void fill_array(const rsearch_node* n, void** out, uint32_t* i) {
  while (n != nullptr) {
    fill_array(n->rsn_left, out, i);
    out[(*i)++] = n->rsn_object;
    n = n->rsn_right;
  }
}

void clean_nodes(rsearch_tree* t, rsearch_node* n) {
  while (n != nullptr) {
    clean_nodes(t, n->rsn_left);
    // The right link is read before the node goes back to the pool.
    rsearch_node* right = n->rsn_right;
    if (t->rst_kind == RST_TEXT_W0) {
      free_element(POOL_NODE_NAME, n->rsn_object);
    } else if (t->rst_kind == RST_TEXT_W1) {
      static_cast<void**>(n->rsn_object)[0] = nullptr;
      std::free(n->rsn_object);
    }
    free_element(POOL_RSEARCH, n);
    n = right;
  }
}

// Prints the right subtree first, so the largest key is on top and the dump reads as the tree
// turned on its side. Returns 1 when a node at depth 16 or deeper was left out.
int print_nodes(const rsearch_node* n, int depth) {
  if (n == nullptr) return 0;
  if (depth >= kPrintDepth) return 1;
  int more = print_nodes(n->rsn_right, depth + 1);
  if (cur_tree->rst_kind <= RST_EVENT_RSRC) {
    const qk_resource_handle_t* h = key_handle(cur_tree, n->rsn_object);
    trc_printf("%*s%p(%d) 0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\n", depth * 2, "",
               static_cast<const void*>(n), n->rsn_priority, h->header, h->field1, h->id[0],
               h->id[1], h->id[2], h->id[3]);
  } else {
    trc_printf("%*s%p(%d) %s\n", depth * 2, "", static_cast<const void*>(n), n->rsn_priority,
               key_text(cur_tree, n->rsn_object));
  }
  if (print_nodes(n->rsn_left, depth + 1)) more = 1;
  return more;
}

}  // namespace

int rst_cmp_handles(const qk_resource_handle_t* a, const qk_resource_handle_t* b) {
  if (a->header != b->header) return a->header < b->header ? -1 : 1;
  // For other kinds field1 is ignored, so two handles that differ only there are equal and the
  // second is not inserted.
  if ((a->header & CU_RSRC_KIND_MASK) == CU_RSRC_FIXED && a->field1 != b->field1)
    return a->field1 < b->field1 ? -1 : 1;
  for (int i = 0; i < 4; ++i)
    if (a->id[i] != b->id[i]) return a->id[i] < b->id[i] ? -1 : 1;
  return 0;
}

void rst_init(rsearch_tree* tree, uint32_t kind) {
  QORD_ASSERT(kind <= RST_TEXT_W1, kind, 0, "rst_init: bad kind");
  tree->rst_node = nullptr;
  tree->rst_node_cnt = 0;
  // Seeding from the tree's address usually gives different trees different priority sequences.
  tree->rst_seed = unsigned(reinterpret_cast<uintptr_t>(tree));
  tree->rst_kind = kind;
}

int rst_insert(rsearch_tree* tree, void** object) {
  cur_tree = tree;
  trace_tree("pre-insert");
  int r = insert_at(&tree->rst_node, object);
  if (r) tree->rst_node_cnt++;
  trace_tree("post-insert");
  return r;
}

int rst_find(rsearch_tree* tree, void** object) {
  cur_tree = tree;
  rsearch_node** link = find_link(tree, *object);
  if (link == nullptr) return 0;
  *object = (*link)->rsn_object;
  return 1;
}

int rst_delete(rsearch_tree* tree, void** object) {
  cur_tree = tree;
  trace_tree("pre-delete");
  rsearch_node** link = find_link(tree, *object);
  if (link == nullptr) return 0;
  *object = (*link)->rsn_object;
  // The stored object was handed to the caller just before, because this step frees the node that
  // refers to it.
  remove_at(link);
  tree->rst_node_cnt--;
  trace_tree("post-delete");
  return 1;
}

void rst_array(rsearch_tree* tree, void*** array, uint32_t* count) {
  cur_tree = tree;
  *count = tree->rst_node_cnt;
  if (tree->rst_node_cnt == 0) {
    *array = nullptr;
    return;
  }
  *array = static_cast<void**>(qord_malloc(sizeof(void*) * tree->rst_node_cnt));
  uint32_t i = 0;
  fill_array(tree->rst_node, *array, &i);
  // The count sized the array, so a mismatch means that the counter and the tree disagree.
  QORD_ASSERT(i == tree->rst_node_cnt, i, tree->rst_node_cnt, "rst_array: count");
}

void rst_clean(rsearch_tree* tree) {
  cur_tree = tree;
  clean_nodes(tree, tree->rst_node);
  tree->rst_node = nullptr;
  tree->rst_node_cnt = 0;
}

int rst_print() {
  if (cur_tree == nullptr) return 0;
  int more = print_nodes(cur_tree->rst_node, 0);
  if (more) {
    trc_printf("**** Not all levels printed; there are more than %d levels.\n", kPrintDepth);
    return -1;
  }
  return 0;
}
