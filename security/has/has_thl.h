// The trusted host list: the file that binds the names of trusted hosts to their identifiers
// (public key tokens), its single-record operations and the in-memory lists.
//
// File: $QKSEC_TESTING_THL_FILE, else "/var/qk/cfg/qk_has.thl" through the path root; layout in
// thl_layout.h. The library never creates it: every operation on a missing file gives 21 with
// message 17. The file is kept at mode 0444.
//
// Changes: each change is one complete edit under the exclusive whole-file lock. The edit is
// made on a copy, a temporary file beside the list, which is flushed, set to 0444 and renamed
// over the list; so a crash or a full file system never leaves a half-written list, and
// readers that have the file open keep a whole, consistent old version. The edit itself is
// the in-place one (a slot reused, struck out, or a record appended), so the bytes of the
// resulting file are those an edit in place would give.
//
// Host names are compared without regard to the case of ASCII letters in the file operations,
// byte for byte in the lists.
#pragma once

#include <ctime>

#include "security/has/has_types.h"

extern "C" {

// A record in memory: the header words in host byte order, then the slot's bytes after the
// header (name, NUL, identifier, zero fill) in a buffer 4 bytes longer than needed and
// zero-filled. Allocated as one block (sec__safe_free(entry, sec__thl_entry_size(entry))).
typedef struct sec_thl_entry_s {
  qk_uint32_t thl_recsize;
  qk_uint32_t thl_length;
  qk_uint32_t thl_magic;
  qk_uint32_t thl_active;
  qk_uint32_t thl_idtype;
  qk_uint32_t thl_idlen;
  qk_uint32_t thl_namelen;
  unsigned char thl_nameid[];
} sec_thl_entry_s;

// Bytes of the block of an entry.
qk_uint32_t sec__thl_entry_size(const sec_thl_entry_s* entry);

// Record options of a change: exactly one of RECORD and DEACTIVATE; FLUSH forces the data to
// disk before the lock is released (every change through the temporary file is flushed).
enum {
  SEC_THL_RECORD = 0x1,
  SEC_THL_DEACTIVATE = 0x2,
  SEC_THL_FLUSH = int(0x80000000u),
};

// Public entry points.
qk_int32_t sec_get_host_token(const char* hostname, sec_buffer_s** htoken);
qk_int32_t sec_store_host_token(const char* hostname, const sec_buffer_s* htoken);
qk_int32_t sec_delete_host_token(const char* hostname);

// Internal routines (bad arguments: 23 with message 10).
qk_int32_t sec__get_thl_filename(char** filename);
qk_int32_t sec__create_thl_entry(const char* hostname, const sec_buffer_s* htoken,
                                 sec_thl_entry_s** entry);
qk_int32_t sec__create_token_from_entry(const sec_thl_entry_s* entry, sec_buffer_s** htoken);
// Reads the record at the current offset; *entry null at the end of the file. A record cut
// short, or one whose sizes or magic cannot be right, gives 21 with message 18.
qk_int32_t sec__read_entry_from_thl(int thl_fd, sec_thl_entry_s** entry, qk_uint32_t* elen);
// Finds the host's present entry and leaves the offset at its start; 16 (message 60) when
// there is none.
qk_int32_t sec__find_host_in_thl(const char* hostname, int thl_fd, sec_thl_entry_s** entry);
qk_int32_t sec__deactivate_thl_entry(const char* thl_file, int thl_fd);
qk_int32_t sec__strikeout_thl_entry(qk_uint32_t length, const char* thl_file, int thl_fd);
qk_int32_t sec__write_host_to_thl(const sec_thl_entry_s* entry, const char* thl_file, int thl_fd);
qk_int32_t sec__replace_host_in_thl(const sec_thl_entry_s* oldentry,
                                    const sec_thl_entry_s* newentry, const char* thl_file,
                                    int thl_fd);
qk_int32_t sec__modify_thl(const char* hostname, const sec_thl_entry_s* newentry, int recopts);

// ---- in-memory lists ---------------------------------------------------------------------

// A doubly linked list node; the list is known by its first node (null for an empty list).
typedef struct sec_thlist_s {
  char* stl_hostname;    // owned; UTF-8 for lists read from the file
  sec_buffer_s* stl_id;  // owned token
  struct sec_thlist_s* stl_next;
  struct sec_thlist_s* stl_prev;
} sec_thlist_s;

enum { SEC_THL_UNION = 0, SEC_THL_INTERSECT = 1, SEC_THL_DIFFER = 2 };

// The whole file (struck-out and inactive records skipped) as a new list sorted by name
// (strcmp; equal names keep file order). An empty file gives a null list and 0.
qk_int32_t sec_get_thl_list(sec_thlist_s** list);
qk_int32_t sec_release_thl_list(sec_thlist_s* list);
// Copies of the name and token at the front of the list.
qk_int32_t sec_add_host_token_to_list(const char* hostname, const sec_buffer_s* htoken,
                                      sec_thlist_s** list);
qk_int32_t sec_del_host_token_from_list(const char* hostname, sec_thlist_s** list);
// 0 union, 1 intersection, 2 symmetric difference into a new list (inputs unchanged); names
// "localhost" (any case) are never copied. A name on both sides with different tokens: 16
// with message 52. The searches expect name-sorted inputs.
qk_int32_t sec_merge_thl_lists(const sec_thlist_s* in1, const sec_thlist_s* in2, qk_int32_t command,
                               sec_thlist_s** merged);
// Records every node, one complete change each (the last one flushed); stops at the first
// failure, the nodes before it staying recorded.
qk_int32_t sec_rec_thl_list(const sec_thlist_s* list);
qk_int32_t sec_is_thl_modified(time_t* timestamp, qk_int32_t* modified);

// Internal list routines.
qk_int32_t sec__copy_host_token(const sec_buffer_s* orig, sec_buffer_s** copy);
qk_int32_t sec__release_thlist(sec_thlist_s* list);
qk_int32_t sec__create_thlist_entry(const char* hname, const sec_buffer_s* htoken,
                                    sec_thlist_s** hentry);
qk_int32_t sec__insert_thlist_entry(sec_thlist_s* entry, sec_thlist_s** after);
qk_int32_t sec__conv_thl_to_list(int thl_fd, sec_thlist_s** list);
qk_int32_t sec__find_entry_in_thlist(const sec_thlist_s* entry, const sec_thlist_s* list,
                                     const sec_thlist_s** location);
qk_int32_t sec__union_thlists(const sec_thlist_s* in1, const sec_thlist_s* in2,
                              sec_thlist_s** result);
qk_int32_t sec__intersect_thlists(const sec_thlist_s* in1, const sec_thlist_s* in2,
                                  sec_thlist_s** result);
qk_int32_t sec__differ_thlists(const sec_thlist_s* in1, const sec_thlist_s* in2,
                               sec_thlist_s** result);

}  // extern "C"
