// The security mechanism layer: the mechanisms a node offers (the security configuration),
// up to eight mechanism slots with their modules loaded on demand, translation between
// mechanism codes and names, and the tagged buffers that carry mechanism data, sealed data
// and client identities. Statuses (SEC_S_*, the numbers in the comments below): 0; 6 no memory;
// 7 malformed buffer; 8 unknown mechanism; 9 unsupported buffer version; 21 configuration
// problem; 22 module load failure; 23 internal; 26 code-set conversion. Failures leave an error
// package of "qksec.cat", set 1 (the messages SECMSG_2650_nnn of security/bin/qksec_msgtbl.h).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include "security/has/has_cache.h"
#include "security/has/has_types.h"

extern "C" {

enum : uint32_t {
  SEC_SLOT_FREE = 0,
  SEC_SLOT_RESERVED = 1,
  SEC_SLOT_LOADED = 0x2,
  SEC_SLOT_STALE = 0x80000000u,
};
enum { SEC_MAX_MPMS = 8, SEC_MAX_MNEMONIC = 16 };

// The layer's own statuses; the others are the library's (security/has/has_types.h).
enum {
  SEC_S_BADBUF = 7,      // a malformed buffer
  SEC_S_NOMECH = 8,      // a mechanism that is not configured
  SEC_S_BUFVERSION = 9,  // a buffer version that is not supported
  SEC_S_NOMODULE = 22,   // a mechanism module that cannot be loaded
};

// The tagged buffers: the first byte names the kind.
enum : uint8_t {
  SEC_BUF_MECH_LIST = 0x81,  // mechanism list: tag, SEC_MECH_LIST_VERSION, 4-byte codes
  SEC_BUF_MECH_DATA = 0x82,  // mechanism data: tag, version 1 or 2, code, (2: two bytes), data
  SEC_BUF_SEALED = 0x86,     // sealed data: tag, value, code, data
  SEC_BUF_CLIENT_ID = 0x87,  // client identity: tag, value, code, flags, texts (below)
};
enum : uint8_t { SEC_MECH_LIST_VERSION = 0x01 };
// Flags of a client identity: a name follows (set by the writer), a mapped name and the
// groups follow it.
enum : uint32_t { SEC_CID_F_NAMED = 0x200, SEC_CID_F_MAPPED = 0x400000 };
// Flags of a configuration record (its fifth field).
enum : uint32_t { SEC_CFG_F_I = 0x1, SEC_CFG_F_U = 0x2 };

typedef struct sec_mpm_entry {
  uint32_t reserved;
  uint32_t state;
  sec_rwlock_s lock;
  uint32_t code;
  uint32_t reserved2;
  char* mnemonic;
  char* path;
  void* handle;
} sec_mpm_entry_t;

typedef struct sec_config_rec {
  uint32_t reserved;
  uint32_t code;
  uint32_t priority;
  uint32_t flags;  // SEC_CFG_F_I for i/I, SEC_CFG_F_U for u/U
  char* mnemonic;
  char* path;
  struct sec_config_rec* prev;
  struct sec_config_rec* next;
} sec_config_rec_t;

typedef struct sec_state {
  pthread_mutex_t lock;
  char* config_path;
  uint32_t last_read;  // seconds; 0 never read
  uint32_t nrecs;
  sec_config_rec_t* recs;
  uint32_t nslots;
  sec_mpm_entry_t slots[SEC_MAX_MPMS];
} sec_state_t;
extern sec_state_t SEC_STATE;

typedef struct sec_mech_data {
  uint32_t reserved[2];
  sec_mpm_entry_t* slot;
  struct sec_mech_data* next;
} sec_mech_data_t;

// A service token: the head of its mechanism-data list, changed under its own mutex.
typedef struct sec_svc_token {
  uint32_t magic;  // 0x73657276
  pthread_mutex_t mutex;
  uint32_t flags;
  uint32_t cleared;
  sec_mech_data_t* mech_data;
} sec_svc_token_t;

typedef struct sec_group {
  uint32_t length;
  char* name;
} sec_group_t;

typedef struct sec_privset_info {
  char* name;
  char* mapped;
  uint32_t ngroups;
  sec_group_t* groups;
} sec_privset_info_t;

// Once per process: zeroes SEC_STATE, chooses the configuration path ($QK_SEC_CONFIG, else
// /var/qk/cfg/qksec.cfg when it exists, else /usr/sbin/talm/cfg/qksec.cfg).
void sec__qks_init();
// Caller holds SEC_STATE.lock. Rereads the file when it changed since the last read; a bad
// file leaves the previous list in force. 0; 21; 6.
int sec__read_config();
// Parses a configuration text into a new list (for the reader and its tests). 0; 21; 6.
int sec__parse_config(const char* text, size_t length, sec_config_rec_t** list, uint32_t* count);
void sec__free_config_recs(sec_config_rec_t* list);
// Caller holds SEC_STATE.lock. 0 and the slot; 21 no free slot; 6.
int sec__reserve_mpm(const sec_config_rec_t* rec, sec_mpm_entry_t** slot);
// A new null-terminated array of the slots in use that are not stale (free() it). 0; 6.
int sec__select_mpms(sec_mpm_entry_t*** slots);
// Reads the configuration, reserves a slot per record, selects when `slots` is given.
int sec__read_reserve_select(sec_mpm_entry_t*** slots);
// The slot in use with the code, or null (takes the layer's lock).
sec_mpm_entry_t* sec__get_mpm_entry(uint32_t code);
// Loads the slot's module (dlopen, immediate binding) and calls its mpm_init once. 0; 22.
int sec__load_mpm(sec_mpm_entry_t* slot);
// The token's node for the slot, pushed at the head when new. 0; 6.
int sec__check_mech_data(sec_svc_token_t* token, sec_mpm_entry_t* slot, sec_mech_data_t** node);
// As above by mechanism code; 8 when no slot has it.
int sec__check_mech_data2(sec_svc_token_t* token, uint32_t code, sec_mech_data_t** node);

// Blank-separated names to a mechanism-list buffer (0x81 0x01, then 4-byte codes, none = 0,
// no code twice). Strict: an unknown name is 8, else skipped. 0; 8; 6.
int sec__translate_mech_mnemonics(int strict, const char* names, sec_buffer_s* out,
                                  uint32_t* count);
// A mechanism-list buffer back to names separated by blanks (codes of no slot left out).
int sec__translate_mech_codes(const sec_buffer_s* list, uint32_t count, std::string* out);
int sec__contains_mech_none(const char* names);
// "NAME=value" in a static buffer; 21 for a name over 64 or a value over 256 characters.
int sec__create_varval(const char* name, const char* value, const char** out);
int sec__create_empty_varval(const char* name, const char** out);

int sec__wrap_mech_ccdb(const sec_buffer_s* data, uint32_t code, uint8_t version, uint8_t v1,
                        uint8_t v2, sec_buffer_s* out);
int sec__unwrap_mech_ccdb(const sec_buffer_s* in, uint32_t* code, uint8_t* version, uint8_t* v1,
                          uint8_t* v2, sec_buffer_s* data);
int sec__wrap_seal_buff(const sec_buffer_s* data, uint32_t code, uint8_t value, sec_buffer_s* out);
int sec__unwrap_seal_buff(const sec_buffer_s* in, uint32_t* code, uint8_t* value,
                          sec_buffer_s* data);
int sec__wrap_cid_buff(uint32_t code, uint8_t value, uint32_t flags, const sec_privset_info_t* id,
                       sec_buffer_s* out);
int sec__unwrap_cid_buff(const sec_buffer_s* in, uint32_t* code, uint8_t* value, uint32_t* flags,
                         sec_privset_info_t* id);
// A caller's status block (76 bytes).
typedef struct sec_status {
  uint32_t words[19];
} sec_status_t;
static_assert(sizeof(sec_status_t) == 76);
// Saves the thread's first error: the pointer, a copy of the status block and the thread's
// current error package (a later capture on the same thread keeps the first). 0.
int sec__error_capture(void* pointer, const sec_status_t* status);
// Gives a saved error back (the package becomes current again) and forgets it. 0; with no
// per-thread store the block's first word becomes 25. Nothing saved: pointer null, block kept.
int sec__error_retrieve(void** pointer, sec_status_t* status);
// Forgets the thread's saved error and zeroes the caller's block.
void sec__error_clear(sec_status_t* status);

// Zeroes and frees a buffer's value and empties it.
void sec__free_buffer(sec_buffer_s* b);
void sec__free_privset_info(sec_privset_info_t* id);

}  // extern "C"
