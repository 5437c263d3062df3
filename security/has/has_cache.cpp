// The trusted host list cache: the whole list in a search tree keyed by host name, shared by
// all threads of a process under the cache's reader/writer lock, reloaded when the file's
// modification time shows a change.
#include "security/has/has_cache.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "security/has/has_error.h"
#include "security/has/has_file.h"
#include "security/has/has_token.h"

namespace {

constexpr size_t kNameBuf = 4096;

int ascii_casecmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y || !x) return int(x) - int(y);
  }
}

// Unlocks the read share when a cancellation or an early return leaves the lookup.
struct ReadShare {
  sec_rwlock_s* l;
  explicit ReadShare(sec_rwlock_s* lock) : l(lock) { sec__lock_read(l); }
  ~ReadShare() { sec__unlock_read(l); }
};

void free_tree(rsearch_tree* t) {
  if (!t) return;
  sec__rst_clean(t);
  std::free(t);
}

}  // namespace

extern "C" {

int sec__thl_cache_comparitor(const void* obj1, const void* obj2) {
  // A null object sorts before any other, a null name before any other name.
  if (!obj1 || !obj2) return obj1 ? 1 : obj2 ? -1 : 0;
  const char* a = static_cast<const sec_thlist_s*>(obj1)->stl_hostname;
  const char* b = static_cast<const sec_thlist_s*>(obj2)->stl_hostname;
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  return ascii_casecmp(a, b);
}

void sec__thl_cache_cleanup(void* obj) {
  sec_thlist_s* n = static_cast<sec_thlist_s*>(obj);
  if (!n) return;
  if (n->stl_hostname)
    sec__safe_free(n->stl_hostname, qk_uint32_t(std::strlen(n->stl_hostname) + 1));
  if (n->stl_id) {
    sec__safe_free(n->stl_id->value, n->stl_id->length > 0 ? qk_uint32_t(n->stl_id->length) : 0);
    sec__safe_free(n->stl_id, sizeof *n->stl_id);
  }
  sec__safe_free(n, sizeof *n);
}

qk_int32_t sec__conv_thlist_to_rstree(sec_thlist_s* thlist, rsearch_tree** tree) {
  const char* fn = "sec__conv_thlist_to_rstree";
  if (!tree || !*tree) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  // The nodes move into the tree one by one (in list order): the first of each name stays,
  // a later one of an equal name is released.
  sec_thlist_s* n = thlist;
  while (n) {
    sec_thlist_s* next = n->stl_next;
    n->stl_next = n->stl_prev = nullptr;
    if (next) next->stl_prev = nullptr;
    void* obj = n;
    int rc = sec__rst_insert(*tree, &obj);
    if (rc == 0) {
      sec__thl_cache_cleanup(n);
    } else if (rc < 0) {
      // The node and the rest of the list are still ours.
      n->stl_next = next;
      if (next) next->stl_prev = n;
      sec__release_thlist(n);
      if (rc == -2) return sec_err::nomem("sec__rst_insert", 16);
      return sec_err::internal("sec__rst_insert", rc, fn);
    }
    n = next;
  }
  return SEC_S_OK;
}

qk_int32_t sec__test_thl_cache(sec_thlcache_s* cache, qk_uint32_t* newstamp) {
  qk_uint32_t m = 0;
  qk_int32_t rc = sec__time_file(cache->stc_name, &m);
  if (rc) return rc;
  if (newstamp) *newstamp = m;
  // Fresh only when loaded after the second of the file's last change: a tree loaded within
  // that second may have missed a later change in it.
  return cache->stc_cache && cache->stc_tstamp == m && cache->stc_tstamp != cache->stc_rstamp ? 1
                                                                                              : 0;
}

qk_int32_t sec__get_thl_cache(sec_thlcache_s* cache) {
  qk_uint32_t m = 0;
  qk_int32_t fresh = sec__test_thl_cache(cache, &m);
  if (fresh == 1) return SEC_S_OK;
  if (fresh != 0) return fresh;  // the file's error
  sec__lock_promote(&cache->stc_mutex);
  // The list is read with this cache's file name, whatever the environment says by now.
  sec_thlist_s* list = nullptr;
  qk_int32_t rc = SEC_S_OK;
  {
    int fd = -1;
    rc = sec__open_file(cache->stc_name, 0, &fd);
    if (!rc) {
      rc = sec__readlock_file(fd, "sec__get_thl_cache");
      if (!rc) {
        rc = sec__conv_thl_to_list(fd, &list);
        sec__unlock_file(fd, "sec__get_thl_cache");
      }
      sec__close_file(&fd);
    }
  }
  if (rc == SEC_S_BADARG) rc = SEC_S_INTERNAL;
  rsearch_tree* tree = nullptr;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const qk_uint32_t loaded = qk_uint32_t(tv.tv_sec);
  if (!rc) {
    tree = static_cast<rsearch_tree*>(std::calloc(1, sizeof(rsearch_tree)));
    if (!tree) {
      rc = sec_err::nomem("sec__get_thl_cache", long(sizeof(rsearch_tree)));
    } else if (sec__rst_init(tree, sec__thl_cache_comparitor, sec__thl_cache_cleanup) != 0) {
      rc = sec_err::set(SEC_S_NOMEM, SEC_MSG_INTERNAL, {"sec__rst_init", -1, "sec__get_thl_cache"});
    } else {
      // An empty list gives an empty tree: lookups then answer "not in the list".
      rc = sec__conv_thlist_to_rstree(list, &tree);
      list = nullptr;
    }
    if (rc) {
      free_tree(tree);
      tree = nullptr;
    }
  }
  sec__release_thlist(list);
  if (!rc) {
    free_tree(cache->stc_cache);
    cache->stc_cache = tree;
    cache->stc_tstamp = m;
    cache->stc_rstamp = loaded;
  }
  // A failed reload keeps the previous tree.
  sec__lock_demote(&cache->stc_mutex);
  return rc;
}

qk_int32_t sec_init_thl_cache(sec_thlcache_s* cache) {
  if (!cache) return sec_err::badparm(SEC_S_BADARG, "sec_init_thl_cache", 1);
  char* name = nullptr;
  qk_int32_t rc = sec__get_thl_filename(&name);
  if (rc) return rc;
  std::memset(cache, 0, sizeof *cache);
  std::strncpy(cache->stc_name, name, sizeof cache->stc_name - 1);
  sec__safe_free(name, kNameBuf);
  sec__lock_init(&cache->stc_mutex);
  return SEC_S_OK;
}

void sec_destroy_thl_cache(sec_thlcache_s* cache) {
  if (!cache) return;
  free_tree(cache->stc_cache);
  sec__lock_destroy(&cache->stc_mutex);
  std::memset(cache, 0, sizeof *cache);
}

qk_int32_t sec_get_host_token_from_cache(const char* hostname, sec_thlcache_s* cache,
                                         sec_buffer_s** token) {
  const char* fn = "sec_get_host_token_from_cache";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(hostname));
  if (!cache) return sec_err::badparm(SEC_S_BADARG, fn, 2);
  if (!token || *token) return sec_err::badparm(SEC_S_BADARG, fn, 3, uintptr_t(token));
  sec_thlist_s probe;
  std::memset(&probe, 0, sizeof probe);
  probe.stl_hostname = const_cast<char*>(hostname);
  ReadShare share(&cache->stc_mutex);
  qk_int32_t rc = sec__get_thl_cache(cache);
  if (rc) return rc;
  if (!cache->stc_cache) return sec_err::set(SEC_S_NOHOST, SEC_MSG_NOTOKEN, {hostname});
  void* obj = &probe;
  int found = sec__rst_find(cache->stc_cache, &obj);
  if (found == 0) return sec_err::set(SEC_S_NOHOST, SEC_MSG_NOTOKEN, {hostname});
  if (found < 0) return sec_err::internal("sec__rst_find", found, fn);
  const sec_thlist_s* node = static_cast<const sec_thlist_s*>(obj);
  sec_buffer_s* copy = nullptr;
  rc = sec__copy_host_token(node->stl_id, &copy);
  if (rc) return rc;
  *token = copy;
  return SEC_S_OK;
}

}  // extern "C"
