// In-memory trusted host lists: reading the whole file, recording a list, the set operations
// and the modification-time test.
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "security/has/has_error.h"
#include "security/has/has_file.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"
#include "security/has/token_layout.h"

namespace {

constexpr size_t kNameBuf = 4096;

// Ignores case for ASCII letters and includes the terminating NUL in the comparison. "LocalHost"
// matches, while "localhost.x" fails at the dot against the NUL. The first difference returns, so
// neither string is read past its end.
bool is_localhost(const char* name) {
  static const char kLocal[] = "localhost";
  for (size_t i = 0;; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != kLocal[i]) return false;
    if (!c) return true;
  }
}

bool token_ok(const sec_buffer_s* t) { return t && t->length > 0 && t->value; }

// Lengths are compared first, so memcmp stays within both buffers. Both tokens must be non-null,
// which holds for list nodes because sec__create_thlist_entry rejects an unusable token.
bool same_token(const sec_buffer_s* a, const sec_buffer_s* b) {
  return a->length == b->length && std::memcmp(a->value, b->value, size_t(a->length)) == 0;
}

// Frees one node without touching its neighbours, so the caller has to unlink it or save its next
// pointer first. It also accepts a node whose creation stopped halfway.
void release_node(sec_thlist_s* n) {
  if (n->stl_hostname)
    sec__safe_free(n->stl_hostname, qk_uint32_t(std::strlen(n->stl_hostname) + 1));
  sec_release_host_token(&n->stl_id);
  sec__safe_free(n, sizeof *n);
}

// Copies `node` into the sorted result list.
qk_int32_t copy_in(const sec_thlist_s* node, sec_thlist_s** result) {
  sec_thlist_s* c = nullptr;
  qk_int32_t rc = sec__create_thlist_entry(node->stl_hostname, node->stl_id, &c);
  if (rc) return rc;
  // The insert takes over the copy. It fails only for null arguments, and neither the copy nor its
  // name can be null here.
  return sec__insert_thlist_entry(c, result);
}

// Drops what a set operation has built so far and passes the status through, so a failed operation
// hands back null and not a partial list.
qk_int32_t fail_merge(sec_thlist_s** result, qk_int32_t rc) {
  sec__release_thlist(*result);
  *result = nullptr;
  return rc;
}

}  // namespace

extern "C" {

// Makes a deep copy that the caller releases independently of the original. An old value in *copy
// is overwritten, not freed.
qk_int32_t sec__copy_host_token(const sec_buffer_s* orig, sec_buffer_s** copy) {
  const char* fn = "sec__copy_host_token";
  if (!token_ok(orig)) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(orig));
  if (!copy) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  sec_buffer_s* t = static_cast<sec_buffer_s*>(std::calloc(1, sizeof(sec_buffer_s)));
  void* v = std::malloc(size_t(orig->length));
  // Both allocations are made before the test, so one branch covers either failure; free accepts
  // the null one.
  if (!t || !v) {
    std::free(t);
    std::free(v);
    return sec_err::nomem(fn, orig->length);
  }
  std::memcpy(v, orig->value, size_t(orig->length));
  t->length = orig->length;
  t->value = v;
  *copy = t;
  return SEC_S_OK;
}

qk_int32_t sec__release_thlist(sec_thlist_s* list) {
  while (list) {
    // The next pointer has to be read before the node holding it is freed.
    sec_thlist_s* next = list->stl_next;
    release_node(list);
    list = next;
  }
  return SEC_S_OK;
}

// The list is passed by value, so the caller's own pointer still holds the old address afterwards
// and must not be used again.
qk_int32_t sec_release_thl_list(sec_thlist_s* list) { return sec__release_thlist(list); }

// Name and token are both copied, so the node shares no memory with its arguments and they may be
// released right after the call. *hentry is written on success alone.
qk_int32_t sec__create_thlist_entry(const char* hname, const sec_buffer_s* htoken,
                                    sec_thlist_s** hentry) {
  const char* fn = "sec__create_thlist_entry";
  if (!hname || !*hname) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(hname));
  if (!token_ok(htoken)) return sec_err::badparm(SEC_S_INTERNAL, fn, 2, uintptr_t(htoken));
  if (!hentry) return sec_err::badparm(SEC_S_INTERNAL, fn, 3);
  // Zero-filled, so the links and the token pointer are null and release_node can take the node
  // even when the token copy fails below.
  sec_thlist_s* n = static_cast<sec_thlist_s*>(std::calloc(1, sizeof(sec_thlist_s)));
  if (!n) return sec_err::nomem(fn, long(sizeof(sec_thlist_s)));
  n->stl_hostname = strdup(hname);
  if (!n->stl_hostname) {
    std::free(n);
    return sec_err::nomem("sec__create_thlist_entry(2)", long(std::strlen(hname) + 1));
  }
  qk_int32_t rc = sec__copy_host_token(htoken, &n->stl_id);
  if (rc) {
    release_node(n);
    return rc;
  }
  *hentry = n;
  return SEC_S_OK;
}

// Links the node itself, not a copy, so the list owns it from here on and it must not be in
// another list. Adding "b" to a, c gives a, b, c; a second "b" goes after the first.
qk_int32_t sec__insert_thlist_entry(sec_thlist_s* entry, sec_thlist_s** after) {
  const char* fn = "sec__insert_thlist_entry";
  if (!entry || !entry->stl_hostname) return sec_err::badparm(SEC_S_INTERNAL, fn, 1);
  if (!after) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  entry->stl_next = entry->stl_prev = nullptr;
  sec_thlist_s* prev = nullptr;
  sec_thlist_s* cur = *after;
  // Before the first node whose name sorts after the new one: equal names keep their order.
  while (cur && std::strcmp(cur->stl_hostname, entry->stl_hostname) <= 0) {
    prev = cur;
    cur = cur->stl_next;
  }
  entry->stl_prev = prev;
  entry->stl_next = cur;
  // Both neighbours have to be linked back. Without a predecessor the new node becomes the head,
  // which is the one case where the caller's list pointer changes.
  if (cur) cur->stl_prev = entry;
  if (prev)
    prev->stl_next = entry;
  else
    *after = entry;
  return SEC_S_OK;
}

// Reads entries from the descriptor until none is left. Opening, locking and closing stay with the
// caller, as in sec_get_thl_list. *list is set after the whole file has been read; a failure on
// the way releases what was built.
qk_int32_t sec__conv_thl_to_list(int thl_fd, sec_thlist_s** list) {
  const char* fn = "sec__conv_thl_to_list";
  if (thl_fd < 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(thl_fd));
  if (!list) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  sec_thlist_s* out = nullptr;
  for (;;) {
    sec_thl_entry_s* e = nullptr;
    qk_int32_t rc = sec__read_entry_from_thl(thl_fd, &e, nullptr);
    if (rc) {
      sec__release_thlist(out);
      return rc;
    }
    // No error and no entry together mean the end of the file.
    if (!e) break;
    // Entries of length 0 and those with thl_active equal to 1 are passed over and do not reach
    // the list.
    if (e->thl_length != 0 && e->thl_active != 1) {
      sec_buffer_s* t = nullptr;
      sec_thlist_s* node = nullptr;
      rc = sec__create_token_from_entry(e, &t);
      if (!rc) {
        rc = sec__create_thlist_entry(reinterpret_cast<const char*>(e->thl_nameid), t, &node);
        // The node has its own copy of the token, so this one is released whether or not the node
        // was created.
        sec_release_host_token(&t);
      }
      if (!rc) rc = sec__insert_thlist_entry(node, &out);
      if (rc) {
        sec__safe_free(e, sec__thl_entry_size(e));
        sec__release_thlist(out);
        return rc;
      }
    }
    sec__safe_free(e, sec__thl_entry_size(e));
  }
  *list = out;
  return SEC_S_OK;
}

qk_int32_t sec_get_thl_list(sec_thlist_s** list) {
  const char* fn = "sec_get_thl_list";
  if (!list) return sec_err::badparm(SEC_S_BADARG, fn, 1);
  char* name = nullptr;
  qk_int32_t rc = sec__get_thl_filename(&name);
  if (rc) return rc;
  int fd = -1;
  rc = sec__open_file(name, 0, &fd);
  if (!rc) {
    // The lock is held until the last entry is read, so the list reflects one state of the file
    // with respect to processes that lock it for writing. A file without usable entries gives
    // success and a null list.
    rc = sec__readlock_file(fd, fn);
    if (!rc) {
      sec_thlist_s* out = nullptr;
      rc = sec__conv_thl_to_list(fd, &out);
      sec__unlock_file(fd, fn);
      if (!rc) *list = out;
    }
    sec__close_file(&fd);
  }
  sec__safe_free(name, kNameBuf);
  return rc;
}

qk_int32_t sec_add_host_token_to_list(const char* hostname, const sec_buffer_s* htoken,
                                      sec_thlist_s** list) {
  const char* fn = "sec_add_host_token_to_list";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(hostname));
  if (!token_ok(htoken)) return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(htoken));
  if (!list) return sec_err::badparm(SEC_S_BADARG, fn, 3);
  sec_thlist_s* n = nullptr;
  qk_int32_t rc = sec__create_thlist_entry(hostname, htoken, &n);
  if (rc) return rc;
  // The new node goes to the front whatever its name, and no search for an equal name is made. Its
  // own back link is already null from creation.
  n->stl_next = *list;
  if (*list) (*list)->stl_prev = n;
  *list = n;
  return SEC_S_OK;
}

// Removes one node, the first with this exact, case-sensitive name; later nodes with the same name
// stay. Removing the last remaining node leaves *list null.
qk_int32_t sec_del_host_token_from_list(const char* hostname, sec_thlist_s** list) {
  const char* fn = "sec_del_host_token_from_list";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(hostname));
  if (!list || !*list) return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(list));
  sec_thlist_s* cur = *list;
  // The list search: the first equal name, stopping at the first name that sorts after it.
  while (cur) {
    int c = std::strcmp(cur->stl_hostname, hostname);
    if (c == 0) break;
    if (c > 0) {
      cur = nullptr;
      break;
    }
    cur = cur->stl_next;
  }
  if (!cur) return sec_err::set(SEC_S_NOHOST, SEC_MSG_NOTOKEN, {hostname});
  // All links, including the head, have to be moved before the node is released, because each step
  // reads the node's own pointers.
  if (cur->stl_prev) cur->stl_prev->stl_next = cur->stl_next;
  if (cur->stl_next) cur->stl_next->stl_prev = cur->stl_prev;
  if (*list == cur) *list = cur->stl_next;
  release_node(cur);
  return SEC_S_OK;
}

// The result is the status together with *location. Null and SEC_S_OK mean the name is absent; a
// node and SEC_S_OK mean name and token agree; a node and SEC_S_NOHOST mean the same name with
// another token. Callers therefore test the status first and then the pointer.
qk_int32_t sec__find_entry_in_thlist(const sec_thlist_s* entry, const sec_thlist_s* list,
                                     const sec_thlist_s** location) {
  if (!location) return sec_err::badparm(SEC_S_INTERNAL, "sec__find_entry_in_thlist", 3);
  *location = nullptr;
  if (!entry || !list) return SEC_S_OK;
  for (const sec_thlist_s* n = list; n; n = n->stl_next) {
    int c = std::strcmp(n->stl_hostname, entry->stl_hostname);
    if (c == 0) {
      *location = n;
      return same_token(n->stl_id, entry->stl_id) ? SEC_S_OK : SEC_S_NOHOST;
    }
    // The list must be sorted by name: when looking for "b" in a, c, the search ends at "c". Of
    // several equal names the first alone is compared.
    if (c > 0) break;
  }
  return SEC_S_OK;
}

// For {a, b} and {b, c} the result is a, b, c if both tokens for b agree; if they differ, the call
// fails and *result is null. The inputs are not changed, as each node is copied. Entries for
// localhost are left out, so differing localhost tokens do not count as a conflict.
qk_int32_t sec__union_thlists(const sec_thlist_s* in1, const sec_thlist_s* in2,
                              sec_thlist_s** result) {
  if (!result) return sec_err::badparm(SEC_S_INTERNAL, "sec__union_thlists", 3);
  *result = nullptr;
  for (const sec_thlist_s* n = in1; n; n = n->stl_next) {
    if (is_localhost(n->stl_hostname)) continue;
    qk_int32_t rc = copy_in(n, result);
    if (rc) return fail_merge(result, rc);
  }
  for (const sec_thlist_s* n = in2; n; n = n->stl_next) {
    if (is_localhost(n->stl_hostname)) continue;
    const sec_thlist_s* at = nullptr;
    // The search runs in the result, not in in1, so it also sees nodes already taken from in2 and
    // a repeated name there is added once.
    if (sec__find_entry_in_thlist(n, *result, &at) == SEC_S_NOHOST)
      return fail_merge(result, sec_err::set(SEC_S_NOHOST, SEC_MSG_MISMATCH,
                                             {"sec__union_thlists", n->stl_hostname}));
    if (at) continue;
    qk_int32_t rc = copy_in(n, result);
    if (rc) return fail_merge(result, rc);
  }
  return SEC_S_OK;
}

qk_int32_t sec__intersect_thlists(const sec_thlist_s* in1, const sec_thlist_s* in2,
                                  sec_thlist_s** result) {
  if (!result) return sec_err::badparm(SEC_S_INTERNAL, "sec__intersect_thlists", 3);
  *result = nullptr;
  // An empty input makes the intersection empty, which is a success with a null list.
  if (!in1 || !in2) return SEC_S_OK;
  for (const sec_thlist_s* n = in1; n; n = n->stl_next) {
    if (is_localhost(n->stl_hostname)) continue;
    const sec_thlist_s* at = nullptr;
    // A name present in both lists with different tokens is an error, not a name that is merely
    // absent from the intersection.
    if (sec__find_entry_in_thlist(n, in2, &at) == SEC_S_NOHOST)
      return fail_merge(result, sec_err::set(SEC_S_NOHOST, SEC_MSG_MISMATCH,
                                             {"sec__intersect_thlists", n->stl_hostname}));
    if (!at) continue;
    qk_int32_t rc = copy_in(n, result);
    if (rc) return fail_merge(result, rc);
  }
  return SEC_S_OK;
}

qk_int32_t sec__differ_thlists(const sec_thlist_s* in1, const sec_thlist_s* in2,
                               sec_thlist_s** result) {
  if (!result) return sec_err::badparm(SEC_S_INTERNAL, "sec__differ_thlists", 3);
  *result = nullptr;
  // The difference is symmetric, so the same loop runs once in each direction. {a, b} and {b, c}
  // give a from the first pass and c from the second; b is found on the other side both times and
  // skipped.
  const sec_thlist_s* sides[2][2] = {{in1, in2}, {in2, in1}};
  for (const auto& side : sides) {
    for (const sec_thlist_s* n = side[0]; n; n = n->stl_next) {
      if (is_localhost(n->stl_hostname)) continue;
      const sec_thlist_s* at = nullptr;
      if (sec__find_entry_in_thlist(n, side[1], &at) == SEC_S_NOHOST)
        return fail_merge(result, sec_err::set(SEC_S_NOHOST, SEC_MSG_MISMATCH,
                                               {"sec__differ_thlists", n->stl_hostname}));
      if (at) continue;
      qk_int32_t rc = copy_in(n, result);
      if (rc) return fail_merge(result, rc);
    }
  }
  return SEC_S_OK;
}

qk_int32_t sec_merge_thl_lists(const sec_thlist_s* in1, const sec_thlist_s* in2, qk_int32_t command,
                               sec_thlist_s** merged) {
  const char* fn = "sec_merge_thl_lists";
  // The range is checked here because the default branch below takes whatever is left after union
  // and intersection.
  if (command < SEC_THL_UNION || command > SEC_THL_DIFFER)
    return sec_err::badparm(SEC_S_BADARG, fn, 3, uintptr_t(command));
  if (!merged) return sec_err::badparm(SEC_S_BADARG, fn, 4);
  *merged = nullptr;
  // The operation works on a local pointer, so *merged stays null on failure.
  sec_thlist_s* out = nullptr;
  qk_int32_t rc;
  switch (command) {
    case SEC_THL_UNION:
      rc = sec__union_thlists(in1, in2, &out);
      break;
    case SEC_THL_INTERSECT:
      rc = sec__intersect_thlists(in1, in2, &out);
      break;
    default:
      rc = sec__differ_thlists(in1, in2, &out);
      break;
  }
  if (rc) return rc;
  *merged = out;
  return SEC_S_OK;
}

// Entries go to the file one by one. A failure stops the loop at that node, and the nodes before
// it have already been handed to sec__modify_thl.
qk_int32_t sec_rec_thl_list(const sec_thlist_s* list) {
  if (!list) return sec_err::badparm(SEC_S_BADARG, "sec_rec_thl_list", 1);
  for (const sec_thlist_s* n = list; n; n = n->stl_next) {
    sec_thl_entry_s* e = nullptr;
    qk_int32_t rc = sec__create_thl_entry(n->stl_hostname, n->stl_id, &e);
    if (rc) return rc;
    // The flush flag accompanies the last node alone: for three nodes the commands are record,
    // record, record with flush. An early return therefore means that no call with the flag
    // succeeded.
    rc = sec__modify_thl(n->stl_hostname, e, SEC_THL_RECORD | (n->stl_next ? 0 : SEC_THL_FLUSH));
    sec__safe_free(e, sec__thl_entry_size(e));
    if (rc) return rc;
  }
  return SEC_S_OK;
}

// *timestamp is input and output: the time last seen, moved forward when the file is newer.
// Starting from 0, the first call on an ordinary file gives 1 and stores its time; a second call
// with no change in between gives 0.
qk_int32_t sec_is_thl_modified(time_t* timestamp, qk_int32_t* modified) {
  const char* fn = "sec_is_thl_modified";
  if (!timestamp) return sec_err::badparm(SEC_S_BADARG, fn, 1);
  if (!modified) return sec_err::badparm(SEC_S_BADARG, fn, 2);
  struct timeval now;
  gettimeofday(&now, nullptr);
  // A time ahead of the clock is rejected, since it would make later changes look old; 0 is always
  // accepted.
  if (*timestamp != 0 && *timestamp > now.tv_sec)
    return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(*timestamp));
  char* name = nullptr;
  qk_int32_t rc = sec__get_thl_filename(&name);
  if (rc) return rc;
  struct stat st;
  // On failure neither *modified nor *timestamp is written. The comparison is in whole seconds,
  // and a file time equal to or older than *timestamp counts as unmodified.
  if (stat(name, &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP)
      rc = sec_err::fileacc(SEC_S_MISSING, name, err);
    else if (err == EACCES)
      rc = sec_err::fileacc(SEC_S_ACCESS, name, err);
    else if (err == ENOMEM)
      rc = sec_err::nomem("stat", 0);
    else
      rc = sec_err::internal("stat", err, fn);
  } else if (st.st_mtime > *timestamp) {
    *modified = 1;
    *timestamp = st.st_mtime;
  } else {
    *modified = 0;
  }
  sec__safe_free(name, kNameBuf);
  return rc;
}

}  // extern "C"
