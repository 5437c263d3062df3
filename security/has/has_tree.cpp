// A randomized search tree (treap): a binary search tree on the objects' order that is also a
// heap on random node priorities, the smallest at the root. Not locked: its owner guards it.
#include <cstdlib>
#include <ctime>
#include <vector>

#include "security/has/has_cache.h"

namespace {

bool valid(const rsearch_tree* t) { return t && t->rst_magic == RST_MAGIC && t->rst_comp; }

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

// Inserts below *link; 1 inserted, 0 equal found (stored object through obj), -2 no memory.
int insert_at(rsearch_tree* t, rsearch_node** link, void** obj) {
  rsearch_node* n = *link;
  if (!n) {
    rsearch_node* leaf = static_cast<rsearch_node*>(std::calloc(1, sizeof(rsearch_node)));
    if (!leaf) return -2;
    leaf->rsn_object = *obj;
    leaf->rsn_priority = rand_r(&t->rst_seed);
    *link = leaf;
    return 1;
  }
  int c = t->rst_comp(*obj, n->rsn_object);
  if (c == 0) {
    *obj = n->rsn_object;
    return 0;
  }
  int rc;
  if (c < 0) {
    rc = insert_at(t, &n->rsn_left, obj);
    if (rc == 1 && n->rsn_left->rsn_priority < n->rsn_priority) *link = rotate_right(n);
  } else {
    rc = insert_at(t, &n->rsn_right, obj);
    if (rc == 1 && n->rsn_right->rsn_priority < n->rsn_priority) *link = rotate_left(n);
  }
  return rc;
}

void collect(const rsearch_node* n, std::vector<void*>& out) {
  // Iterative in-order walk: a degenerate tree must not exhaust the stack.
  std::vector<const rsearch_node*> stack;
  while (n || !stack.empty()) {
    while (n) {
      stack.push_back(n);
      n = n->rsn_left;
    }
    n = stack.back();
    stack.pop_back();
    out.push_back(n->rsn_object);
    n = n->rsn_right;
  }
}

void clean_nodes(rsearch_node* n, void (*clean)(void*)) {
  // Left subtree, right subtree, then the node.
  if (!n) return;
  clean_nodes(n->rsn_left, clean);
  clean_nodes(n->rsn_right, clean);
  if (clean) clean(n->rsn_object);
  std::free(n);
}

}  // namespace

extern "C" {

int sec__rst_init(rsearch_tree* tree, int (*comp)(const void*, const void*), void (*clean)(void*)) {
  if (!tree || tree->rst_magic == RST_MAGIC || !comp || !clean) return -1;
  tree->rst_magic = RST_MAGIC;
  tree->rst_node = nullptr;
  tree->rst_node_cnt = 0;
  tree->rst_seed = unsigned(time(nullptr));
  tree->rst_comp = comp;
  tree->rst_clean = clean;
  return 0;
}

int sec__rst_insert(rsearch_tree* tree, void** object) {
  if (!valid(tree) || !object) return -1;
  int rc = insert_at(tree, &tree->rst_node, object);
  if (rc == 1) ++tree->rst_node_cnt;
  return rc;
}

int sec__rst_find(const rsearch_tree* tree, void** object) {
  if (!valid(tree) || !object) return -1;
  const rsearch_node* n = tree->rst_node;
  while (n) {
    int c = tree->rst_comp(*object, n->rsn_object);
    if (c == 0) {
      *object = n->rsn_object;
      return 1;
    }
    n = c < 0 ? n->rsn_left : n->rsn_right;
  }
  return 0;
}

int sec__rst_delete(rsearch_tree* tree, void** object) {
  if (!valid(tree) || !object) return -1;
  rsearch_node** link = &tree->rst_node;
  while (*link) {
    rsearch_node* n = *link;
    int c = tree->rst_comp(*object, n->rsn_object);
    if (c != 0) {
      link = c < 0 ? &n->rsn_left : &n->rsn_right;
      continue;
    }
    // Rotate the node down below its child of smaller priority until it has at most one
    // child, then splice it out.
    while (n->rsn_left && n->rsn_right) {
      if (n->rsn_left->rsn_priority < n->rsn_right->rsn_priority) {
        *link = rotate_right(n);
        link = &(*link)->rsn_right;
      } else {
        *link = rotate_left(n);
        link = &(*link)->rsn_left;
      }
    }
    *link = n->rsn_left ? n->rsn_left : n->rsn_right;
    *object = n->rsn_object;
    std::free(n);
    --tree->rst_node_cnt;
    return 1;
  }
  return 0;
}

int sec__rst_array(const rsearch_tree* tree, void*** array, int* obj_cnt) {
  if (!valid(tree) || !array || !obj_cnt) return -1;
  *array = nullptr;
  *obj_cnt = 0;
  if (!tree->rst_node) return 1;
  std::vector<void*> all;
  all.reserve(tree->rst_node_cnt);
  collect(tree->rst_node, all);
  void** out = static_cast<void**>(std::malloc(all.size() * sizeof(void*)));
  if (!out) return -2;
  for (size_t i = 0; i < all.size(); ++i) out[i] = all[i];
  *array = out;
  *obj_cnt = int(all.size());
  return 1;
}

int sec__rst_clean(rsearch_tree* tree) {
  if (!valid(tree)) return -1;
  clean_nodes(tree->rst_node, tree->rst_clean);
  tree->rst_node = nullptr;
  tree->rst_node_cnt = 0;
  return 0;
}

}  // extern "C"
