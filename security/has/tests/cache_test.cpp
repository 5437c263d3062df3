/*
 * Exercises the reader/writer lock, the search tree and the host token cache. The lock tests use
 * real threads and poll the writer count under the lock's own mutex, so that a writer is known to
 * be queued before a reader starts. The tree test stores ints and walks the nodes to recheck order
 * and priorities after changes. The cache tests rewrite the list file and set its modification
 * time by hand, because that time is what makes a lookup reload or keep the loaded tree.
 */
#include <pthread.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "security/has/tests/has_fixture.h"

namespace {

using namespace has_test;
using namespace std::chrono_literals;

// ---- reader/writer lock ------------------------------------------------------------------

bool eventually(const std::atomic<int>& v, int want) {
  // 400 waits of 5 ms give the other thread about two seconds before the last look decides.
  for (int i = 0; i < 400; ++i) {
    if (v.load() == want) return true;
    std::this_thread::sleep_for(5ms);
  }
  return v.load() == want;
}

TEST(RwLock, WaitingWriterHoldsNewReadersBack) {
  sec_rwlock_s l;
  sec__lock_init(&l);
  sec__lock_read(&l);
  EXPECT_EQ(sec__trylock_write(&l), -1) << "a reader holds it: no wait, -1";
  std::atomic<int> writer{0}, reader{0};
  std::thread w([&] {
    sec__lock_write(&l);
    // The writer stores 1 on entry and 2 just before it leaves, so a reader let in beside it would
    // see 1 and record -1.
    writer = 1;
    std::this_thread::sleep_for(50ms);
    writer = 2;
    sec__unlock_write(&l);
  });
  while (true) {  // until the writer is counted as waiting
    pthread_mutex_lock(&l.mutex);
    int waiting = l.writers;
    pthread_mutex_unlock(&l.mutex);
    if (waiting == 1) break;
    std::this_thread::sleep_for(1ms);
  }
  std::thread r([&] {
    sec__lock_read(&l);
    reader = writer.load() == 2 ? 1 : -1;  // only after the writer is done
    sec__unlock_read(&l);
  });
  // Gives the reader time to slip in if the lock let it; both values must still be 0 afterwards.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reader.load(), 0) << "the new reader waits behind the writer";
  EXPECT_EQ(writer.load(), 0) << "the writer waits for the first reader";
  sec__unlock_read(&l);
  w.join();
  r.join();
  EXPECT_EQ(reader.load(), 1);
  EXPECT_EQ(sec__trylock_write(&l), 0);
  EXPECT_EQ(sec__trylock_write(&l), -1);
  sec__unlock_write(&l);
  // Promotion and demotion.
  sec__lock_read(&l);
  // The calling thread is the only reader here. The count then shows the state: -1 for a writer, 1
  // for one reader, 0 for a free lock.
  sec__lock_promote(&l);
  EXPECT_EQ(l.count, -1);
  sec__lock_demote(&l);
  EXPECT_EQ(l.count, 1);
  sec__unlock_read(&l);
  EXPECT_EQ(l.count, 0);
  sec__lock_destroy(&l);
}

struct CancelCtx {
  sec_rwlock_s* l;
};

// The test cancels this thread while it waits in sec__lock_write, so the unlock is not reached
// there.
void* wait_write(void* p) {
  sec__lock_write(static_cast<CancelCtx*>(p)->l);
  sec__unlock_write(static_cast<CancelCtx*>(p)->l);
  return nullptr;
}

TEST(RwLock, CancelledWaitingWriterLetsReadersGo) {
  sec_rwlock_s l;
  sec__lock_init(&l);
  sec__lock_read(&l);
  CancelCtx ctx{&l};
  pthread_t w;
  ASSERT_EQ(pthread_create(&w, nullptr, wait_write, &ctx), 0);
  for (;;) {
    pthread_mutex_lock(&l.mutex);
    int waiting = l.writers;
    pthread_mutex_unlock(&l.mutex);
    if (waiting == 1) break;
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<int> reader{0};
  std::thread r([&] {
    sec__lock_read(&l);
    reader = 1;
    sec__unlock_read(&l);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reader.load(), 0);
  pthread_cancel(w);
  pthread_join(w, nullptr);
  EXPECT_TRUE(eventually(reader, 1)) << "the cancelled writer no longer holds readers back";
  r.join();
  // The cancelled wait must also have taken itself out of the count of writers.
  EXPECT_EQ(l.writers, 0);
  sec__unlock_read(&l);
  EXPECT_EQ(l.count, 0);
  sec__lock_destroy(&l);
}

// ---- search tree -------------------------------------------------------------------------

int cmp_int(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  // Comparing instead of subtracting yields -1, 0 or 1 and cannot overflow.
  return (x > y) - (x < y);
}
int g_cleaned = 0;
// Only counts: the objects are ints in the test's own storage, so there is nothing to free.
void count_clean(void*) { ++g_cleaned; }

// Order and heap property of every node; returns the node count.
int check(const rsearch_node* n, const int* lo, const int* hi) {
  // A null bound means no limit. Below a root of 42 the left subtree must stay under 42 and the
  // right one above it, both strictly, so a duplicate fails.
  if (!n) return 0;
  int v = *static_cast<const int*>(n->rsn_object);
  if (lo) {
    EXPECT_GT(v, *lo);
  }
  if (hi) {
    EXPECT_LT(v, *hi);
  }
  if (n->rsn_left) {
    EXPECT_LE(n->rsn_priority, n->rsn_left->rsn_priority);
  }
  if (n->rsn_right) {
    EXPECT_LE(n->rsn_priority, n->rsn_right->rsn_priority);
  }
  return 1 + check(n->rsn_left, lo, &v) + check(n->rsn_right, &v, hi);
}

TEST(SearchTree, InsertFindDeleteArrayClean) {
  // The braces zero the tree. sec__rst_init reads the magic and refuses a tree where it is already
  // set, so the memory must not be left uninitialised.
  rsearch_tree t{};
  ASSERT_EQ(sec__rst_init(&t, cmp_int, count_clean), 0);
  EXPECT_EQ(sec__rst_init(&t, cmp_int, count_clean), -1) << "already initialised";
  rsearch_tree u{};
  EXPECT_EQ(sec__rst_init(&u, nullptr, count_clean), -1);
  static int vals[200];
  // 37 and 200 share no factor, so each value from 0 to 199 occurs once, out of order: 0, 37, 74
  // and so on.
  for (int i = 0; i < 200; ++i) vals[i] = (i * 37) % 200;  // a permutation
  int three = 3, one = 1, two = 2;
  rsearch_tree small{};
  sec__rst_init(&small, cmp_int, count_clean);
  for (int* p : {&three, &one, &two}) {
    void* o = p;
    EXPECT_EQ(sec__rst_insert(&small, &o), 1);
  }
  void** arr = nullptr;
  int n = 0;
  ASSERT_EQ(sec__rst_array(&small, &arr, &n), 1);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(*static_cast<int*>(arr[0]), 1);
  EXPECT_EQ(*static_cast<int*>(arr[1]), 2);
  EXPECT_EQ(*static_cast<int*>(arr[2]), 3);
  free(arr);

  for (int& v : vals) {
    void* o = &v;
    ASSERT_EQ(sec__rst_insert(&t, &o), 1);
  }
  EXPECT_EQ(t.rst_node_cnt, 200u);
  EXPECT_EQ(check(t.rst_node, nullptr, nullptr), 200);
  int dup = 42;
  void* o = &dup;
  EXPECT_EQ(sec__rst_insert(&t, &o), 0);
  EXPECT_NE(o, &dup) << "the stored equal object comes back";
  EXPECT_EQ(*static_cast<int*>(o), 42);

  // Delete roots until one has two children, then check everything else.
  while (!(t.rst_node->rsn_left && t.rst_node->rsn_right)) {
    void* r = t.rst_node->rsn_object;
    ASSERT_EQ(sec__rst_delete(&t, &r), 1);
  }
  // A root with two children makes sec__rst_delete rotate it down before splicing it out, so order
  // and priorities are checked again after that path.
  unsigned before = t.rst_node_cnt;
  int root = *static_cast<int*>(t.rst_node->rsn_object);
  void* r = t.rst_node->rsn_object;
  ASSERT_EQ(sec__rst_delete(&t, &r), 1);
  EXPECT_EQ(*static_cast<int*>(r), root);
  EXPECT_EQ(t.rst_node_cnt, before - 1);
  EXPECT_EQ(check(t.rst_node, nullptr, nullptr), int(before - 1));
  void* gone = &root;
  EXPECT_EQ(sec__rst_find(&t, &gone), 0);
  EXPECT_EQ(sec__rst_delete(&t, &gone), 0);
  // Deletion does not call the clean function; sec__rst_clean calls it once for each node still in
  // the tree.
  g_cleaned = 0;
  EXPECT_EQ(sec__rst_clean(&t), 0);
  EXPECT_EQ(g_cleaned, int(before - 1));
  EXPECT_EQ(t.rst_node_cnt, 0u);
  sec__rst_clean(&small);
  rsearch_tree bad{};
  EXPECT_EQ(sec__rst_clean(&bad), -1);
}

// ---- cache -------------------------------------------------------------------------------

class Cache : public HasTest {
 protected:
  void TearDown() override {
    if (inited_) sec_destroy_thl_cache(&cache_);
  }
  void init() {
    ASSERT_EQ(sec_init_thl_cache(&cache_), 0);
    inited_ = true;
  }
  // The token's single identifier byte, or -rc.
  int lookup(const char* host) {
    Tok t;
    int rc = sec_get_host_token_from_cache(host, &cache_, t.out());
    if (rc) return -rc;
    // The identifier starts after the 8 header bytes. Failures come back negative, so -16 stands
    // for SEC_S_NOHOST.
    return static_cast<uint8_t*>(t.p->value)[8];
  }
  void set_mtime(time_t t) {
    struct utimbuf u {
      t, t
    };
    ASSERT_EQ(utime(thl().c_str(), &u), 0);
  }
  sec_thlcache_s cache_;
  bool inited_ = false;
};

TEST_F(Cache, LooksUpAndReloadsOnlyWhenTheFileChanged) {
  make_thl(record("alpha", 0x2001, {1}) + record("Beta", 0x2001, {2}) +
           record("beta", 0x2001, {3}));
  // A time well in the past keeps the load out of the file's own second, the case the next test
  // covers.
  const time_t past = time(nullptr) - 100;
  set_mtime(past);
  init();
  EXPECT_EQ(cache_.stc_cache, nullptr) << "loaded on the first lookup";
  EXPECT_EQ(lookup("ALPHA"), 1) << "capitals find small letters";
  EXPECT_EQ(lookup("beta"), 2) << "two entries of one name: the first read is served";
  EXPECT_EQ(lookup("gamma"), -16);
  Pkg e = last_error();
  EXPECT_EQ(e.msg, 60);
  EXPECT_EQ(e.args.at(0), "gamma");

  // Same modification time: the tree is not reloaded, even though the bytes changed.
  make_thl(record("alpha", 0x2001, {7}));
  set_mtime(past);
  EXPECT_EQ(lookup("alpha"), 1);
  // A new modification time: reloaded.
  set_mtime(past + 1);
  EXPECT_EQ(lookup("alpha"), 7);
  EXPECT_EQ(lookup("beta"), -16);
  EXPECT_EQ(cache_.stc_tstamp, qk_uint32_t(past + 1));

  // A reload that fails keeps the previous tree and reports the file's error.
  make_thl(record("alpha", 0x2001, {8}).substr(0, 20));
  set_mtime(past + 2);
  rsearch_tree* kept = cache_.stc_cache;
  EXPECT_EQ(lookup("alpha"), -21);
  EXPECT_EQ(cache_.stc_cache, kept);
  make_thl();
  set_mtime(past + 3);
  EXPECT_EQ(lookup("alpha"), -16) << "an empty list is an empty cache";

  EXPECT_EQ(lookup(""), -4);
  Tok t;
  EXPECT_EQ(sec_get_host_token_from_cache("a", nullptr, t.out()), SEC_S_BADARG);
  EXPECT_EQ(sec_get_host_token_from_cache("a", &cache_, nullptr), SEC_S_BADARG);
  // A missing file is an error even though a tree is still loaded.
  unlink(thl().c_str());
  EXPECT_EQ(lookup("alpha"), -21);
}

TEST_F(Cache, ALoadInTheFilesLastSecondIsReloadedNextTime) {
  make_thl(record("h", 0x2001, {1}));
  init();
  // Make the load fall into the second of the file's modification time.
  bool same = false;
  // The clock may tick between setting the time and loading, so the attempt is repeated until both
  // stamps agree.
  for (int attempt = 0; attempt < 20 && !same; ++attempt) {
    set_mtime(time(nullptr));
    cache_.stc_tstamp = 0;  // stale, whatever was loaded before
    ASSERT_EQ(lookup("h"), 1);
    same = cache_.stc_tstamp == cache_.stc_rstamp;
  }
  ASSERT_TRUE(same);
  const time_t second = cache_.stc_tstamp;
  make_thl(record("h", 0x2001, {2}));
  // The modification time is the same as before the rewrite and alone shows no change, so the 2
  // below proves a reload.
  set_mtime(second);
  EXPECT_EQ(lookup("h"), 2) << "a change later in that second is not missed";
}

}  // namespace
