// The trusted host list cache for many threads: a reader/writer lock with promotion and
// demotion, a randomized search tree (treap), and the cache that holds the whole list in such a
// tree and reloads it when the file's modification time shows a change.
#pragma once

#include <pthread.h>

#include "security/has/has_thl.h"
#include "security/has/has_types.h"

extern "C" {

// ---- reader/writer lock (writers preferred) ---------------------------------------------
typedef struct sec_rwlock_s {
  pthread_mutex_t mutex;  // guards the counters
  pthread_cond_t r_cond;  // readers wait here
  pthread_cond_t w_cond;  // writers wait here
  int count;              // readers holding the lock; -1 while a writer holds it; 0 free
  int writers;            // writers waiting (including promoting readers)
} sec_rwlock_s;

void sec__lock_init(sec_rwlock_s* lock);
void sec__lock_destroy(sec_rwlock_s* lock);
void sec__lock_read(sec_rwlock_s* lock);
void sec__unlock_read(sec_rwlock_s* lock);
void sec__lock_write(sec_rwlock_s* lock);
void sec__unlock_write(sec_rwlock_s* lock);
// 0 when the write lock was free and is now held, else -1 at once.
int sec__trylock_write(sec_rwlock_s* lock);
// Read share to write lock, not atomically: the share is given up first.
void sec__lock_promote(sec_rwlock_s* lock);
// Write lock to read share, not atomically: waiting writers go first.
void sec__lock_demote(sec_rwlock_s* lock);

// ---- search tree ------------------------------------------------------------------------
// Results: 1 done, 0 not done, -1 bad tree or arguments, -2 out of memory.
typedef struct rsearch_node {
  int rsn_priority;
  void* rsn_object;
  struct rsearch_node* rsn_left;
  struct rsearch_node* rsn_right;
} rsearch_node;

typedef struct rsearch_tree {
  qk_uint32_t rst_magic;  // 0x72737472 ("rstr") while initialised
  rsearch_node* rst_node;
  unsigned rst_node_cnt;
  unsigned rst_seed;  // rand_r state, from the time at initialisation
  int (*rst_comp)(const void*, const void*);
  void (*rst_clean)(void*);
} rsearch_tree;

enum { RST_MAGIC = 0x72737472u };

// The caller zeroes a new tree record first. 0, or -1 for a null or initialised tree or a null
// routine.
int sec__rst_init(rsearch_tree* tree, int (*comp)(const void*, const void*), void (*clean)(void*));
// 1 inserted; 0 an equal object is there (returned through object); -1; -2.
int sec__rst_insert(rsearch_tree* tree, void** object);
int sec__rst_find(const rsearch_tree* tree, void** object);
// 1 and the stored object (not cleaned) through object, or 0.
int sec__rst_delete(rsearch_tree* tree, void** object);
// A new array (malloc) of all objects in ascending order and their number; null and 0 when
// empty.
int sec__rst_array(const rsearch_tree* tree, void*** array, int* obj_cnt);
// Releases every node, calling the cleanup on each object; 0 or -1.
int sec__rst_clean(rsearch_tree* tree);

// ---- cache ------------------------------------------------------------------------------
typedef struct sec_thlcache_s {
  sec_rwlock_s stc_mutex;
  char stc_name[4097];      // list file name, fixed at initialisation
  qk_uint32_t stc_tstamp;   // modification time of the file when the tree was loaded
  qk_uint32_t stc_rstamp;   // time of day at which the tree was loaded
  rsearch_tree* stc_cache;  // null before the first load
} sec_thlcache_s;

qk_int32_t sec_init_thl_cache(sec_thlcache_s* cache);
// No lookup may run at the same time.
void sec_destroy_thl_cache(sec_thlcache_s* cache);
// A new copy of the host's token (name compared without regard to ASCII case). 0; 4; 16
// (message 60); 6; 23; the file's errors. An empty list file gives an empty cache (16).
qk_int32_t sec_get_host_token_from_cache(const char* hostname, sec_thlcache_s* cache,
                                         sec_buffer_s** token);

// Cache internals.
int sec__thl_cache_comparitor(const void* obj1, const void* obj2);
void sec__thl_cache_cleanup(void* obj);
qk_int32_t sec__conv_thlist_to_rstree(sec_thlist_s* thlist, rsearch_tree** tree);
qk_int32_t sec__test_thl_cache(sec_thlcache_s* cache, qk_uint32_t* newstamp);
qk_int32_t sec__get_thl_cache(sec_thlcache_s* cache);

}  // extern "C"
