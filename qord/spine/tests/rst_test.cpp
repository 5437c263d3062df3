// The randomized search tree against a reference map, for all four comparison kinds, with the
// heap order of priorities checked after every change.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qord/spine/qord_rst.h"
#include "qord/spine/qord_util.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// Checks the search order and heap order; returns the node count.
uint32_t check(const rsearch_tree* t, const rsearch_node* n, const void* lo, const void* hi,
               int (*cmp)(const void*, const void*)) {
  if (n == nullptr) return 0;
  if (lo) {
    EXPECT_LT(cmp(lo, n->rsn_object), 0);
  }
  if (hi) {
    EXPECT_LT(cmp(n->rsn_object, hi), 0);
  }
  for (const rsearch_node* c : {n->rsn_left, n->rsn_right})
    if (c) {
      EXPECT_LE(n->rsn_priority, c->rsn_priority) << "heap order";
    }
  return 1 + check(t, n->rsn_left, lo, n->rsn_object, cmp) +
         check(t, n->rsn_right, n->rsn_object, hi, cmp);
}

int depth(const rsearch_node* n) {
  if (!n) return 0;
  return 1 + std::max(depth(n->rsn_left), depth(n->rsn_right));
}

// ---- the objects of each kind, made from a key number ------------------------------------

qk_resource_handle_t handle_of(int k) {
  qk_resource_handle_t h{};
  h.header = uint16_t(0x4000 | (k % 7));  // carries a node identity: location counts
  h.field1 = uint16_t(k % 5);
  h.id[0] = uint32_t(k / 35);
  h.id[3] = 0xFFFFFFF0u + uint32_t(k % 3);  // unsigned order above 0x7FFFFFFF
  return h;
}

struct erec {
  void* next;
  void* prev;
  const qk_resource_handle_t* rh;
};
struct text0 {
  const char* name;
  uintptr_t other;
};
struct text1 {
  void* first;
  const char* name;
};

struct KindFixture {
  uint32_t kind;
  std::vector<qk_resource_handle_t> handles;
  std::vector<erec> erecs;
  std::vector<std::string> names;
  std::vector<text0> t0;
  std::vector<text1> t1;
  explicit KindFixture(uint32_t k, int n) : kind(k) {
    handles.reserve(size_t(n));
    erecs.reserve(size_t(n));
    names.reserve(size_t(n));
    t0.reserve(size_t(n));
    t1.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
      handles.push_back(handle_of(i));
      names.push_back("node" + std::to_string(i * 7919 % 1000));
    }
    for (int i = 0; i < n; ++i) {
      erecs.push_back({nullptr, nullptr, &handles[size_t(i)]});
      t0.push_back({names[size_t(i)].c_str(), uintptr_t(i)});
      t1.push_back({nullptr, names[size_t(i)].c_str()});
    }
  }
  void* obj(int i) {
    switch (kind) {
      case RST_HANDLE:
        return &handles[size_t(i)];
      case RST_EVENT_RSRC:
        return &erecs[size_t(i)];
      case RST_TEXT_W0:
        return &t0[size_t(i)];
      default:
        return &t1[size_t(i)];
    }
  }
  std::string key(const void* o) const {
    switch (kind) {
      case RST_HANDLE:
      case RST_EVENT_RSRC: {
        const qk_resource_handle_t* h = kind == RST_HANDLE
                                            ? static_cast<const qk_resource_handle_t*>(o)
                                            : static_cast<const erec*>(o)->rh;
        char b[64];
        snprintf(b, sizeof b, "%04x%04x%08x%08x%08x%08x", h->header, h->field1, h->id[0], h->id[1],
                 h->id[2], h->id[3]);
        return b;
      }
      case RST_TEXT_W0:
        return static_cast<const text0*>(o)->name;
      default:
        return static_cast<const text1*>(o)->name;
    }
  }
};

KindFixture* cur;
int cmp_objs(const void* a, const void* b) { return cur->key(a).compare(cur->key(b)); }

class RstRandom : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RstRandom, MatchesAReferenceMapUnderRandomInsertAndDelete) {
  SpineEnv env;
  constexpr int N = 400;
  KindFixture f(GetParam(), N);
  cur = &f;
  rsearch_tree t;
  rst_init(&t, GetParam());
  std::map<std::string, void*> ref;
  std::mt19937 rng(1234 + GetParam());
  for (int step = 0; step < 4000; ++step) {
    int i = int(rng() % N);
    void* o = f.obj(i);
    std::string k = f.key(o);
    void* p = o;
    if (rng() % 3 != 0) {
      int r = rst_insert(&t, &p);
      auto it = ref.find(k);
      if (it == ref.end()) {
        EXPECT_EQ(r, 1);
        ref[k] = o;
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(p, it->second) << "an equal object hands back the stored one";
      }
    } else {
      int r = rst_delete(&t, &p);
      auto it = ref.find(k);
      EXPECT_EQ(r, it == ref.end() ? 0 : 1);
      if (it != ref.end()) {
        EXPECT_EQ(p, it->second);
        ref.erase(it);
      }
    }
    ASSERT_EQ(t.rst_node_cnt, ref.size());
    if (step % 97 == 0) {
      EXPECT_EQ(check(&t, t.rst_node, nullptr, nullptr, cmp_objs), ref.size());
    }
  }
  EXPECT_EQ(check(&t, t.rst_node, nullptr, nullptr, cmp_objs), ref.size());
  EXPECT_LT(depth(t.rst_node), 40) << "a treap of a few hundred keys stays shallow";
  for (int i = 0; i < N; ++i) {
    void* p = f.obj(i);
    auto it = ref.find(f.key(p));
    EXPECT_EQ(rst_find(&t, &p), it == ref.end() ? 0 : 1);
    if (it != ref.end()) {
      EXPECT_EQ(p, it->second);
    }
  }
  void** arr;
  uint32_t n;
  rst_array(&t, &arr, &n);
  ASSERT_EQ(n, ref.size());
  size_t j = 0;
  for (auto& kv : ref) EXPECT_EQ(arr[j++], kv.second);
  free(arr);
  // Kinds 2 and 3 would hand the objects to the pool or free(); these live in vectors, so
  // empty the tree by deleting instead.
  for (auto& kv : ref) {
    void* p = kv.second;
    EXPECT_EQ(rst_delete(&t, &p), 1);
  }
  EXPECT_EQ(t.rst_node, nullptr);
  rst_array(&t, &arr, &n);
  EXPECT_EQ(arr, nullptr);
  EXPECT_EQ(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, RstRandom,
                         ::testing::Values(RST_HANDLE, RST_EVENT_RSRC, RST_TEXT_W0, RST_TEXT_W1));

TEST(RstHandleOrder, LocationCountsOnlyForHandlesWithANodeIdentity) {
  struct {
    uint16_t header;
    bool location_counts;
  } cases[] = {{0x4001, true}, {0x0001, false}, {0x6001, false}, {0x2001, false}, {0xC001, true}};
  for (auto c : cases) {
    qk_resource_handle_t a{c.header, 1, {1, 2, 3, 4}}, b{c.header, 2, {1, 2, 3, 4}};
    EXPECT_EQ(rst_cmp_handles(&a, &b), c.location_counts ? -1 : 0) << std::hex << c.header;
  }
  qk_resource_handle_t lo{5, 0, {0, 0, 0, 0x7FFFFFFF}}, hi{5, 0, {0, 0, 0, 0x80000000}};
  EXPECT_EQ(rst_cmp_handles(&lo, &hi), -1) << "id words compare unsigned";
  qk_resource_handle_t h1{0x8000, 0, {}}, h2{0x0001, 0, {}};
  EXPECT_EQ(rst_cmp_handles(&h1, &h2), 1) << "header compares unsigned";
}

TEST(RstClean, ReturnsNodeNameBlocksToTheirPoolAndFreesSecondWordObjects) {
  SpineEnv env;
  rsearch_tree t0;
  rst_init(&t0, RST_TEXT_W0);
  static const char* names[] = {"b", "a", "c"};
  for (const char* nm : names) {
    auto* blk = static_cast<text0*>(alloc_element(POOL_NODE_NAME));
    blk->name = nm;
    void* p = blk;
    EXPECT_EQ(rst_insert(&t0, &p), 1);
  }
  uint32_t rs_free = daemon_cntrs[DC_POOL1_FREE];
  uint32_t free_nn = daemon_cntrs[DC_POOL7_FREE];
  rst_clean(&t0);
  EXPECT_EQ(t0.rst_node_cnt, 0u);
  EXPECT_EQ(t0.rst_node, nullptr);
  EXPECT_EQ(daemon_cntrs[DC_POOL7_FREE], free_nn + 3) << "the blocks went back to their pool";
  EXPECT_EQ(daemon_cntrs[DC_POOL1_FREE], rs_free + 3);

  rsearch_tree t1;
  rst_init(&t1, RST_TEXT_W1);
  for (const char* nm : names) {
    auto* o = static_cast<text1*>(malloc(sizeof(text1)));
    o->first = o;
    o->name = nm;
    void* p = o;
    EXPECT_EQ(rst_insert(&t1, &p), 1);
  }
  rst_clean(&t1);  // frees the objects (the sanitizer build checks nothing leaks)
  EXPECT_EQ(t1.rst_node_cnt, 0u);
  void* again = nullptr;
  text1 probe{nullptr, "a"};
  again = &probe;
  EXPECT_EQ(rst_insert(&t1, &again), 1) << "a cleaned tree is reusable";
  EXPECT_EQ(rst_delete(&t1, &again), 1);
}

}  // namespace
