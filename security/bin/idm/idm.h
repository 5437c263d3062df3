// The identity-mapping service: the map files ("qksec_map.local", "qksec_map.global") with a
// cache that notices changes, the rule matcher with its one-star patterns, the registry of
// translators that mechanism modules register, the mapping service and a user's groups.
// Failures leave an error package of "qkidm.cat", set 1.
//
// Map file lines: `mnemonic:pattern=user` maps, `mnemonic:!pattern` denies; "#" starts a
// comment; lines of other mechanisms are skipped. Local entries come before global ones.
#pragma once

#include <pthread.h>

#include <cstdint>

extern "C" {

enum : uint32_t {
  IDM_CACHEF_MAGIC = 0x1DCDE501,
  IDM_F_PRESENT = 0x1,
  IDM_F_INUSE = 0x2,
  IDM_F_GONE = 0x4,
  IDM_F_REREAD = 0x80000000u,
};
enum { IDM_NFILES = 3 };

// The service's own statuses; the others are the security library's SEC_S_*
// (security/has/has_types.h).
enum {
  IDM_S_USER = 15,             // a user or the group database cannot be looked up
  IDM_S_NO_TRANSLATOR = 22,    // no translator is registered for the mechanism
  IDM_S_BAD_IDENTIFIER = 31,   // a translator: the identifier is not valid for the mechanism
  IDM_S_HOST_UNRESOLVED = 32,  // a translator: the local host cannot be resolved
  IDM_S_NO_PERMISSION = 36,    // no permission to read a map file
  IDM_S_FILE = 37,             // a map file in use cannot be opened
  IDM_S_NO_MAP = 38,           // no match, or a faulty rule or identity
  IDM_S_BAD_RULE = 39,         // a translator: not a valid rule
};

// Rule states: 0 not validated, 1 valid, else fault bits.
enum : uint16_t {
  IDM_R_VALID = 1,
  IDM_R_AMBIGUOUS = 0x2,
  IDM_R_NO_TOKEN = 0x4,
  IDM_R_NO_RGY = 0x8,
  IDM_R_EMPTY_NAME = 0x10,
  IDM_R_STARS = 0x20,
};

typedef struct idm_cachef {
  uint32_t magic;
  uint32_t count;
  char* names[IDM_NFILES];
  uint32_t flags[IDM_NFILES];
  uint32_t mtime[IDM_NFILES];
  uint32_t rtime[IDM_NFILES];
} idm_cachef_t;

typedef struct idm_entry {
  uint32_t read_at;
  uint32_t deny;
  char* pattern;
  char* name;           // null for a denial
  uint32_t rule_index;  // 0 none; k the k-th cached rule
} idm_entry_t;

typedef struct idm_mapname {
  uint32_t length;
  char* text;
} idm_mapname_t;

typedef struct idm_rule {
  uint16_t state;
  uint16_t token_index;  // 0: the fixed name; k: the identity's k-th token
  char* rgy_type;
  char* rgy_pattern;
  uint32_t ntokens;
  char** tokens;
  idm_mapname_t* mapped;  // null for a denial
} idm_rule_t;

typedef struct idm_identity {
  char* rgy_type;
  char* rgy;
  uint32_t ntokens;
  char** tokens;
} idm_identity_t;

typedef struct idm_mapping {
  uint32_t length;
  char* text;  // new; null for no mapped name
} idm_mapping_t;

// A module's translator: fills rule (when entry is given) and identity from the entry and the
// identifier. 0; 4; 6; 31 identifier not valid; 32 local host unresolvable; 38 the entry
// cannot map it; 39 not a valid rule. The clean-up frees what it put into both.
typedef int (*idm_translator_t)(const idm_entry_t* entry, const char* identifier, idm_rule_t* rule,
                                idm_identity_t* identity);
typedef void (*idm_cleanup_t)(idm_rule_t* rule, idm_identity_t* identity);

typedef struct idm_mech {
  struct idm_mech* next;
  pthread_mutex_t mutex;
  char* mnemonic;
  idm_translator_t translator;
  idm_cleanup_t cleanup;
  idm_cachef_t* cache;
  uint32_t nentries;
  idm_entry_t* entries;
  uint32_t nrules;
  idm_rule_t* rules;
} idm_mech_t;

typedef struct idm_native_state {
  uint32_t reserved;
  uint32_t count;
  pthread_mutex_t mutex;
  idm_mech_t* mechs;
} idm_native_state_t;
extern idm_native_state_t idm__native_state;

// 0 read anew (old list replaced); 1 nothing changed or no file exists (old list kept); 37 a
// file in use cannot be opened; 36 no permission; 30 lock time-out; 6; 23.
int idm__native_read_mapfiles(const char* mnemonic, idm_cachef_t** cache, uint32_t* count,
                              idm_entry_t** entries);
void idm__native_release_cachef(idm_cachef_t* cache);
void idm__native_release_entry_list(uint32_t count, idm_entry_t* entries);
// 0 and the mapping (no text for a rule without a name); 38 no match or a faulty rule or
// identity; 4; 6.
int idm__native_apply_rule(idm_rule_t* rule, const idm_identity_t* identity,
                           idm_mapping_t* mapping);
int idm__native_check_rule(idm_rule_t* rule);
// One-star pattern match (case-sensitive): 1 matches, 0 not.
int idm__pattern_match(const char* pattern, const char* value);
int idm__native_register_translator(const char* mnemonic, idm_translator_t translator,
                                    idm_cleanup_t cleanup);
int idm__native_map_identity(const char* mnemonic, const char* identifier, idm_mapping_t* mapping);
int idm__native_get_groups(const char* user, uint32_t* count, idm_mapping_t** groups);
// The routines a module registered for the mnemonic (null when none). 0; 4.
int _sec_idm_get_translator(const char* mnemonic, idm_translator_t* translator,
                            idm_cleanup_t* cleanup);
void idm__release_buffer(idm_mapping_t* m);

}  // extern "C"
