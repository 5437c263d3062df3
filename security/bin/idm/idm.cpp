// The identity-mapping service: map files, rules, the translator registry, groups.
#include "security/bin/idm/idm.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "security/bin/qkidm_msgtbl.h"
#include "security/has/has_file.h"

// The registry of mechanisms, a linked list under its own mutex. Each record has a second mutex
// for its callbacks, entries, cached rules and file times. Where both are held, the registry's is
// taken first.
idm_native_state_t idm__native_state;

namespace {

// Registration and lookup both go through this flag before they lock, so whichever runs first
// initialises the registry mutex.
std::once_flag registry_once;

// Records the message with its inserts and hands the status back, so that a caller can report and
// return in one statement. The variable arguments must fit the directives of the text for msg.
int fail(int status, int msg, ...) {
  va_list ap;
  va_start(ap, msg);
  cu_tbl_vset_error_1(status, nullptr, &cu_msgset_qkidm_msg, msg, ap);
  va_end(ap);
  return status;
}

void free_text(char* t) {
  if (!t) return;
  std::memset(t, 0, std::strlen(t));
  std::free(t);
}

// The order matters twice: entries are collected and tried in this order, and test_mapfiles refers
// to the files by index.
const char* const kMapFiles[IDM_NFILES] = {"/var/qk/cfg/qksec_map.local",
                                           "/var/qk/cfg/qksec_map.global",
                                           "/usr/sbin/talm/cfg/qksec_map.global"};

// The block starts zeroed, so a name that was not yet copied is null and a half-filled block can
// be released the ordinary way. The caller's pointer is set once all names are there.
int get_mapfile_names(idm_cachef_t** out) {
  auto* c = static_cast<idm_cachef_t*>(std::calloc(1, sizeof(idm_cachef_t)));
  if (!c) return fail(SEC_S_NOMEM, IDMMSG_2650_654);
  c->magic = IDM_CACHEF_MAGIC;
  c->count = IDM_NFILES;
  for (int i = 0; i < IDM_NFILES; ++i) {
    c->names[i] = strdup(qk::path(kMapFiles[i]).c_str());
    if (!c->names[i]) {
      idm__native_release_cachef(c);
      return fail(SEC_S_NOMEM, IDMMSG_2650_654);
    }
  }
  *out = c;
  return 0;
}

// 0 present (time stored), 1 missing, another status for another failure.
int file_time(const char* name, uint32_t* t) {
  qk_uint32_t ts = 0;
  int rc = sec__time_file(name, &ts);
  // A missing file is an ordinary answer here, so no recorded error is left behind; callers go by
  // the status alone.
  cu_clear_error_1();
  if (rc == SEC_S_MISSING) return 1;
  if (rc) return rc;
  *t = ts;
  return 0;
}

// One file's test; shadow -1 for none. 0 unchanged, 1 changed, else a failure status.
int test_one(idm_cachef_t* c, int i, int s) {
  uint32_t mt = 0;
  int rc = file_time(c->names[i], &mt);
  uint32_t& f = c->flags[i];
  if (rc == 1) {
    // A file that has just vanished counts as one change and carries IDM_F_GONE until the next
    // test. That one round lets the file it shadowed notice, in the same pass, that it must step
    // in.
    if (f & IDM_F_PRESENT) {
      f = IDM_F_GONE;
      c->mtime[i] = c->rtime[i] = 0;
      return 1;
    }
    f &= ~IDM_F_GONE;
    return 0;
  }
  if (rc) return rc;
  // A shadowed file still has its time tracked, but it is not put in use and does not report a
  // change.
  bool shadowed = s >= 0 && (c->flags[s] & IDM_F_PRESENT);
  bool changed = false;
  if (f & IDM_F_PRESENT) {
    bool reread = f & IDM_F_REREAD;
    f = IDM_F_PRESENT;
    if (!shadowed) f |= IDM_F_INUSE;
    // Times count whole seconds. A file written at 100 and read at 100 may have been written again
    // within that second with its time still 100, so it is reported as changed. Once read again at
    // 105, the two times differ and it settles.
    if (mt == c->mtime[i]) {
      if (mt != c->rtime[i]) {
        reread = false;
      } else if (!shadowed) {
        // Changed within the second it was read: read it again to be sure.
        reread = true;
        changed = true;
      }
    } else {
      c->mtime[i] = mt;
      if (!shadowed) {
        reread = true;
        changed = true;
      }
    }
    // This file may be unchanged itself, but the one in front of it disappeared in this pass, so
    // its entries are needed now.
    if (s >= 0 && !shadowed && (c->flags[s] & IDM_F_GONE)) {
      reread = true;
      changed = true;
    }
    if (reread && !shadowed) f |= IDM_F_REREAD;
  } else {
    // First sight of the file, or its return after an absence: its time is noted in either case,
    // and it counts as a change unless it is shadowed.
    f = IDM_F_PRESENT;
    c->mtime[i] = mt;
    if (!shadowed) {
      f |= IDM_F_INUSE | IDM_F_REREAD;
      changed = true;
    }
  }
  return changed ? 1 : 0;
}

// 0 unchanged, 1 changed, else a failure.
int test_mapfiles(idm_cachef_t* c) {
  // The low byte must be 1 and the remaining bits must equal those of IDM_CACHEF_MAGIC, or the
  // block is not taken as a file cache.
  if ((c->magic & 0xFF) != 1 || (c->magic >> 8) != (IDM_CACHEF_MAGIC >> 8))
    return fail(SEC_S_INTERNAL, IDMMSG_2650_651, "idm__native_test_mapfiles");
  bool changed = false;
  // The file at index 2 is used only while the one at index 1 is absent. Files must be tested in
  // ascending order, because test_one looks at the flags its shadow got in this same pass.
  const int shadows[IDM_NFILES] = {-1, -1, 1};
  for (int i = 0; i < IDM_NFILES; ++i) {
    int rc = test_one(c, i, shadows[i]);
    if (rc == 1) changed = true;
    if (rc > 1) {
      for (auto& f : c->flags) f &= ~(IDM_F_INUSE | IDM_F_REREAD);
      return changed ? 1 : 0;
    }
  }
  return changed ? 1 : 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The entry owns copies of both texts. A deny entry has a null name, and if a copy fails the list
// stays as it was.
int add_entry(std::vector<idm_entry_t>* list, bool deny, const std::string& pat,
              const std::string& name) {
  idm_entry_t e{};
  e.read_at = uint32_t(time(nullptr));
  e.deny = deny ? 1 : 0;
  e.pattern = strdup(pat.c_str());
  e.name = deny ? nullptr : strdup(name.c_str());
  if (!e.pattern || (!deny && !e.name)) {
    std::free(e.pattern);
    std::free(e.name);
    return fail(SEC_S_NOMEM, IDMMSG_2650_658);
  }
  list->push_back(e);
  return 0;
}

// One line (a piece of at most 1023 characters) of a map file.
int parse_line(const std::string& mnemonic, const char* line, std::vector<idm_entry_t>* list) {
  const char* p = line;
  while (is_blank(*p)) ++p;
  std::string text(p);
  // A "#" starts a comment wherever it stands, even inside a pattern or a name.
  size_t hash = text.find('#');
  if (hash != std::string::npos) text.resize(hash);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The colon must follow the mnemonic directly: for "abc", the line "abc: x=y" is taken and
  // "abcd: x=y" is passed over. Lines for other mechanisms and malformed lines return 0, so they
  // do not stop the reading.
  if (text.compare(0, mnemonic.size(), mnemonic) != 0 || text.size() <= mnemonic.size() ||
      text[mnemonic.size()] != ':')
    return 0;
  size_t i = mnemonic.size() + 1;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i < text.size() && text[i] == '!') {
    size_t s = ++i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    std::string pat = text.substr(s, i - s);
    // A deny line has a pattern and no name, so one with "=" after the "!" is ignored.
    if (pat.empty() || text.find('=', s) != std::string::npos) return 0;
    return add_entry(list, true, pat, "");
  }
  // For "abc: u1 = n1 x" the pattern becomes "u1" and the name "n1"; whatever follows the name
  // after a blank is dropped.
  size_t s = i;
  while (i < text.size() && !is_blank(text[i]) && text[i] != '=') ++i;
  std::string pat = text.substr(s, i - s);
  size_t eq = text.find('=', i);
  if (pat.empty() || eq == std::string::npos) return 0;
  // Only blanks may stand between the pattern and "=".
  for (size_t k = i; k < eq; ++k)
    if (!is_blank(text[k])) return 0;
  i = eq + 1;
  while (i < text.size() && is_blank(text[i])) ++i;
  s = i;
  while (i < text.size() && !is_blank(text[i])) ++i;
  std::string name = text.substr(s, i - s);
  if (name.empty()) return 0;
  return add_entry(list, false, pat, name);
}

int read_one(const char* mnemonic, const char* name, std::vector<idm_entry_t>* list) {
  const char* fn = "idm__read_mapfile_entries";
  int fd = -1;
  int rc = sec__open_file(name, 0, &fd);
  // The file was there when its time was tested, so unlike in file_time its absence is a failure
  // now.
  if (rc == SEC_S_MISSING) return fail(IDM_S_FILE, IDMMSG_2650_657, name);
  if (rc == SEC_S_ACCESS) return fail(IDM_S_NO_PERMISSION, IDMMSG_2650_653, fn, name);
  if (rc == SEC_S_NOMEM) return fail(SEC_S_NOMEM, IDMMSG_2650_654);
  if (rc) return fail(SEC_S_INTERNAL, IDMMSG_2650_657, name);
  rc = sec__readlock_file(fd, fn);
  if (rc) {
    sec__close_file(&fd);
    return rc == SEC_S_LOCKED ? fail(SEC_S_LOCKED, IDMMSG_2650_656, name)
                              : fail(SEC_S_INTERNAL, IDMMSG_2650_657, name);
  }
  // The stream gets a duplicate descriptor, so that fclose leaves fd open for the unlock and close
  // that follow.
  FILE* f = fdopen(dup(fd), "r");
  if (!f) {
    sec__unlock_file(fd, fn);
    sec__close_file(&fd);
    return fail(SEC_S_INTERNAL, IDMMSG_2650_657, name);
  }
  char buf[1024];
  rc = 0;
  while (rc == 0 && std::fgets(buf, sizeof buf, f)) rc = parse_line(mnemonic, buf, list);
  std::fclose(f);
  sec__unlock_file(fd, fn);
  sec__close_file(&fd);
  return rc;
}

// The entries keep their rule_index, so a caller must replace them together with the rules, or the
// indexes would point into a freed array.
void free_rule_contents(idm_mech_t* m) {
  for (uint32_t i = 0; i < m->nrules; ++i)
    if (m->cleanup) m->cleanup(&m->rules[i], nullptr);
  std::free(m->rules);
  m->rules = nullptr;
  m->nrules = 0;
}

// The array grows by ten whenever nrules is a multiple of ten, which may move it and invalidate
// pointers to rules. The index stored in the entry counts from 1, because 0 means no cached rule.
// On success the array takes over what r points to; on failure it stays with the caller.
int cache_rule(idm_mech_t* m, const idm_rule_t& r, idm_entry_t* e) {
  if (m->nrules % 10 == 0) {
    auto* n =
        static_cast<idm_rule_t*>(std::realloc(m->rules, (m->nrules + 10) * sizeof(idm_rule_t)));
    if (!n) return fail(SEC_S_NOMEM, IDMMSG_2650_654);
    std::memset(n + m->nrules, 0, 10 * sizeof(idm_rule_t));
    m->rules = n;
  }
  m->rules[m->nrules++] = r;
  e->rule_index = m->nrules;
  return 0;
}

// Null counts as no stars, which idm__native_check_rule relies on when a rule has no registry
// pattern.
int stars(const char* s) {
  int n = 0;
  for (; s && *s; ++s) n += *s == '*';
  return n;
}

}  // namespace

extern "C" {

void idm__native_release_cachef(idm_cachef_t* c) {
  if (!c) return;
  for (auto* n : c->names) std::free(n);
  std::free(c);
}

void idm__native_release_entry_list(uint32_t count, idm_entry_t* entries) {
  for (uint32_t i = 0; entries && i < count; ++i) {
    free_text(entries[i].pattern);
    free_text(entries[i].name);
  }
  std::free(entries);
}

// Frees the text but not the structure, and resets it so that a second call does nothing more.
void idm__release_buffer(idm_mapping_t* m) {
  if (!m) return;
  free_text(m->text);
  m->text = nullptr;
  m->length = 0;
}

// Returns 0 with a new list, 1 when nothing changed, else a failure status. On entry count and
// entries must describe the current list, or zero and null: it is released just before the new one
// is stored, and on any other result it is left alone.
int idm__native_read_mapfiles(const char* mnemonic, idm_cachef_t** cache, uint32_t* count,
                              idm_entry_t** entries) {
  if (!mnemonic || !*mnemonic || !cache || !count || !entries)
    return fail(SEC_S_INTERNAL, IDMMSG_2650_651, "idm__native_read_mapfiles");
  if (!*cache)
    if (int rc = get_mapfile_names(cache)) return rc;
  idm_cachef_t* c = *cache;
  int t = test_mapfiles(c);
  if (t == 0) return 1;
  if (t != 1) return t;
  std::vector<idm_entry_t> list;
  int rc = 0;
  for (int i = 0; i < IDM_NFILES && rc == 0; ++i) {
    // Every file in use is read, not just the changed one, because the new list replaces the old
    // one whole.
    if (!(c->flags[i] & IDM_F_INUSE)) continue;
    rc = read_one(mnemonic, c->names[i], &list);
    if (rc == 0) {
      // The next test compares this time with the file's own to detect a write within the same
      // second.
      c->rtime[i] = uint32_t(time(nullptr));
      c->flags[i] &= ~IDM_F_REREAD;
    }
  }
  if (rc) {
    for (auto& e : list) {
      free_text(e.pattern);
      free_text(e.name);
    }
    return rc;
  }
  idm_entry_t* arr = nullptr;
  if (!list.empty()) {
    // Room is rounded up to tens: 10 entries get 10 places and 11 get 20, the spare ones zeroed.
    size_t room = (list.size() + 9) / 10 * 10;
    arr = static_cast<idm_entry_t*>(std::calloc(room, sizeof(idm_entry_t)));
    if (!arr) {
      for (auto& e : list) {
        free_text(e.pattern);
        free_text(e.name);
      }
      return fail(SEC_S_NOMEM, IDMMSG_2650_658);
    }
    // The copy moves ownership of the texts to the array, so the vector's entries must not be
    // freed after this.
    std::memcpy(arr, list.data(), list.size() * sizeof(idm_entry_t));
  }
  idm__native_release_entry_list(*count, *entries);
  *count = uint32_t(list.size());
  *entries = arr;
  return 0;
}

int idm__pattern_match(const char* pattern, const char* value) {
  const char* star = std::strchr(pattern, '*');
  if (!star) return std::strcmp(pattern, value) == 0;
  size_t pre = size_t(star - pattern), post = std::strlen(star + 1), n = std::strlen(value);
  // Without this test the parts before and after the star could overlap: "ab*ba" needs at least 4
  // characters, so "aba" is refused although it starts with "ab" and ends with "ba". The star may
  // stand for nothing, so "abba" matches.
  if (n < pre + post) return 0;
  return std::strncmp(value, pattern, pre) == 0 && std::strcmp(value + n - post, star + 1) == 0;
}

// The outcome is kept in the rule's state, so the checks run once: a valid rule returns at once,
// and a faulty one fails again with the same bits. Faults are collected rather than stopping at
// the first.
int idm__native_check_rule(idm_rule_t* r) {
  if (r->state == IDM_R_VALID) return 0;
  if (r->state != 0) return fail(IDM_S_NO_MAP, IDMMSG_2650_662, unsigned(r->state));
  uint16_t faults = 0;
  if (!r->rgy_type || !*r->rgy_type || !r->rgy_pattern || !*r->rgy_pattern) faults |= IDM_R_NO_RGY;
  if (stars(r->rgy_pattern) > 1) faults |= IDM_R_STARS;
  // A rule without a mapped name is allowed; one that has a name must have it filled in.
  if (r->mapped && (r->mapped->length == 0 || !r->mapped->text || !*r->mapped->text))
    faults |= IDM_R_EMPTY_NAME;
  if (r->ntokens == 0 || !r->tokens) {
    faults |= IDM_R_NO_TOKEN;
  } else {
    for (uint32_t i = 0; i < r->ntokens; ++i) {
      if (!r->tokens[i] || !*r->tokens[i]) {
        faults |= IDM_R_NO_TOKEN;
        break;
      }
      if (stars(r->tokens[i]) > 1) faults |= IDM_R_STARS;
    }
  }
  uint16_t index = 0;
  if (!faults && r->mapped) {
    const char* name = r->mapped->text;
    // A mapped name of "*" stands for one of the identity's tokens, counted from 1. A lone "*"
    // token wins: {"a*", "*"} gives 2. Failing that, the single token containing a star is taken:
    // {"a*", "b"} gives 1. A sole token without stars also gives 1, while {"*", "*"} or {"a", "b"}
    // is ambiguous. For any other name the index stays 0 and the name is used literally.
    if (std::strcmp(name, "*") == 0) {
      std::vector<uint32_t> exact, any;
      for (uint32_t i = 0; i < r->ntokens; ++i) {
        if (std::strcmp(r->tokens[i], "*") == 0) exact.push_back(i + 1);
        if (std::strchr(r->tokens[i], '*')) any.push_back(i + 1);
      }
      if (exact.size() == 1)
        index = uint16_t(exact[0]);
      else if (exact.empty() && any.size() == 1)
        index = uint16_t(any[0]);
      else if (exact.empty() && any.empty() && r->ntokens == 1)
        index = 1;
      else
        faults |= IDM_R_AMBIGUOUS;
    } else if (std::strchr(name, '*')) {
      faults |= IDM_R_AMBIGUOUS;
    }
  }
  if (faults) {
    r->state = faults;
    return fail(IDM_S_NO_MAP, IDMMSG_2650_662, unsigned(faults));
  }
  r->state = IDM_R_VALID;
  r->token_index = index;
  return 0;
}

int idm__native_apply_rule(idm_rule_t* rule, const idm_identity_t* id, idm_mapping_t* mapping) {
  if (!rule || !id || !mapping)
    return fail(SEC_S_BADARG, IDMMSG_2650_651, "idm__native_apply_rule");
  // Cleared before the first check, so that a failure further down leaves an empty mapping.
  mapping->length = 0;
  mapping->text = nullptr;
  if (int rc = idm__native_check_rule(rule)) return rc;
  if (!id->rgy_type || !*id->rgy_type || !id->rgy || !*id->rgy || id->ntokens == 0 || !id->tokens)
    return fail(IDM_S_NO_MAP, IDMMSG_2650_665);
  if (rule->ntokens != id->ntokens) return fail(IDM_S_NO_MAP, IDMMSG_2650_664);
  // The registry type must be equal; the registry name and the tokens may match through a star.
  if (std::strcmp(rule->rgy_type, id->rgy_type) != 0) return fail(IDM_S_NO_MAP, IDMMSG_2650_663);
  if (!idm__pattern_match(rule->rgy_pattern, id->rgy)) return fail(IDM_S_NO_MAP, IDMMSG_2650_667);
  for (uint32_t i = 0; i < id->ntokens; ++i) {
    if (!rule->tokens[i] || !*rule->tokens[i] || !id->tokens[i] || !*id->tokens[i])
      return fail(SEC_S_BADARG, IDMMSG_2650_650);
    if (!idm__pattern_match(rule->tokens[i], id->tokens[i]))
      return fail(IDM_S_NO_MAP, IDMMSG_2650_666);
  }
  // A match without a mapped name succeeds with a null text, so a caller must look at the text and
  // not just at the status.
  if (!rule->mapped) return 0;
  const char* src = rule->token_index ? id->tokens[rule->token_index - 1] : rule->mapped->text;
  mapping->text = strdup(src);
  if (!mapping->text) return fail(SEC_S_NOMEM, IDMMSG_2650_654);
  // Both lengths belong to the text copied above; the one worked out here includes the terminating
  // null.
  mapping->length = rule->token_index ? uint32_t(std::strlen(src) + 1) : rule->mapped->length;
  return 0;
}

int idm__native_register_translator(const char* mnemonic, idm_translator_t translator,
                                    idm_cleanup_t cleanup) {
  if (!mnemonic || !*mnemonic)
    return fail(SEC_S_INTERNAL, IDMMSG_2650_651, "idm__native_register_translator");
  std::call_once(registry_once, [] { pthread_mutex_init(&idm__native_state.mutex, nullptr); });
  pthread_mutex_lock(&idm__native_state.mutex);
  for (idm_mech_t* m = idm__native_state.mechs; m; m = m->next) {
    // idm__native_map_identity holds this mutex throughout its walk over the entries, so the
    // callbacks cannot be exchanged in the middle of it.
    pthread_mutex_lock(&m->mutex);
    bool same = std::strcmp(m->mnemonic, mnemonic) == 0;
    if (same) {
      m->translator = translator;
      m->cleanup = cleanup;
    }
    pthread_mutex_unlock(&m->mutex);
    if (same) {
      pthread_mutex_unlock(&idm__native_state.mutex);
      return 0;
    }
  }
  auto* m = static_cast<idm_mech_t*>(std::calloc(1, sizeof(idm_mech_t)));
  int rc = m ? pthread_mutex_init(&m->mutex, nullptr) : ENOMEM;
  if (rc == 0) {
    m->mnemonic = strdup(mnemonic);
    if (!m->mnemonic) rc = ENOMEM;
  }
  if (rc) {
    if (m) std::free(m->mnemonic);
    std::free(m);
    pthread_mutex_unlock(&idm__native_state.mutex);
    return rc == ENOMEM ? fail(SEC_S_NOMEM, IDMMSG_2650_654)
                        : fail(SEC_S_INTERNAL, IDMMSG_2650_661);
  }
  m->translator = translator;
  m->cleanup = cleanup;
  // The record is complete before it is linked in, at the head of the list.
  m->next = idm__native_state.mechs;
  idm__native_state.mechs = m;
  ++idm__native_state.count;
  pthread_mutex_unlock(&idm__native_state.mutex);
  return 0;
}

// The record is used after the registry mutex is released. That holds because nothing here unlinks
// or frees a registered record; code that removed one would have to change this.
static idm_mech_t* find_mech(const char* mnemonic) {
  std::call_once(registry_once, [] { pthread_mutex_init(&idm__native_state.mutex, nullptr); });
  pthread_mutex_lock(&idm__native_state.mutex);
  idm_mech_t* found = nullptr;
  for (idm_mech_t* m = idm__native_state.mechs; m && !found; m = m->next)
    if (std::strcmp(m->mnemonic, mnemonic) == 0) found = m;
  pthread_mutex_unlock(&idm__native_state.mutex);
  return found;
}

int _sec_idm_get_translator(const char* mnemonic, idm_translator_t* translator,
                            idm_cleanup_t* cleanup) {
  if (!mnemonic || !*mnemonic || !translator || !cleanup) return SEC_S_BADARG;
  // An unknown mnemonic is no error: the call returns 0 with both callbacks null.
  idm_mech_t* m = find_mech(mnemonic);
  *translator = m ? m->translator : nullptr;
  *cleanup = m ? m->cleanup : nullptr;
  return 0;
}

// Refreshes the mechanism's entries if a map file changed, then tries them in file order until one
// applies, all under the record's mutex.
int idm__native_map_identity(const char* mnemonic, const char* identifier, idm_mapping_t* mapping) {
  if (!mnemonic || !identifier || !mapping)
    return fail(SEC_S_INTERNAL, IDMMSG_2650_651, "idm__native_map_identity");
  mapping->length = 0;
  mapping->text = nullptr;
  idm_mech_t* m = find_mech(mnemonic);
  if (!m || !m->translator) return fail(IDM_S_NO_TRANSLATOR, IDMMSG_2650_660, mnemonic);
  pthread_mutex_lock(&m->mutex);
  // Local copies are passed because the call frees the old list and overwrites them on success.
  // The record takes the new values only after its old rules are gone.
  uint32_t n = m->nentries;
  idm_entry_t* e = m->entries;
  int rc = idm__native_read_mapfiles(mnemonic, &m->cache, &n, &e);
  if (rc == 0) {
    // New entries: the rules cached for the old ones go with them.
    free_rule_contents(m);
    m->nentries = n;
    m->entries = e;
  }
  // 1 means the cached entries still hold. A real failure ends the lookup, though the old entries
  // remain in the record.
  if (rc != 0 && rc != 1) {
    pthread_mutex_unlock(&m->mutex);
    return rc;
  }
  // This value is returned when there are no entries or all are skipped for a faulty cached rule.
  int last = 38;
  for (uint32_t i = 0; i < m->nentries; ++i) {
    idm_entry_t* en = &m->entries[i];
    idm_identity_t id{};
    idm_rule_t fresh{};
    idm_rule_t* rule = nullptr;
    int t;
    // With a cached rule the translator gets no entry and has just the identifier to take apart;
    // otherwise it also builds the rule from the entry.
    if (en->rule_index) {
      rule = &m->rules[en->rule_index - 1];
      if (rule->state > IDM_R_VALID) continue;
      t = m->translator(nullptr, identifier, rule, &id);
    } else {
      t = m->translator(en, identifier, &fresh, &id);
      rule = &fresh;
    }
    int a = t;
    if (t == 0) a = idm__native_apply_rule(rule, &id, mapping);
    if (!en->rule_index) {
      // When translation succeeded, idm__native_apply_rule has already checked the rule. In these
      // two cases it did not run, so the state is settled here before the rule is cached.
      if (t == IDM_S_BAD_IDENTIFIER || t == IDM_S_NO_MAP) idm__native_check_rule(&fresh);
      if (t == IDM_S_BAD_RULE) {
        // What the translator left of an unusable rule is dropped, and an empty one with a fault
        // bit is cached in its place, so that the entry is not translated again.
        if (m->cleanup) m->cleanup(&fresh, nullptr);
        fresh = idm_rule_t{};
        fresh.state = IDM_R_STARS;
      }
      if (t == 0 || t == IDM_S_BAD_IDENTIFIER || t == IDM_S_NO_MAP || t == IDM_S_BAD_RULE) {
        // Failing to cache does not fail the lookup, since the mapping is already made; the entry
        // keeps index 0 and is translated again next time.
        if (cache_rule(m, fresh, en)) {
          if (m->cleanup) m->cleanup(&fresh, nullptr);
        }
        rule = en->rule_index ? &m->rules[en->rule_index - 1] : nullptr;
      } else {
        if (m->cleanup) m->cleanup(&fresh, nullptr);
        rule = nullptr;
      }
    }
    // The identity is released in each round, which the mapping survives because it holds its own
    // copy of the text.
    if (m->cleanup) m->cleanup(nullptr, &id);
    last = t;
    // The identifier is the same for every entry, so one that cannot be understood ends the
    // search.
    if (t == IDM_S_BAD_IDENTIFIER) break;
    if (t == 0 && a == 0) {
      last = 0;
      break;
    }
    idm__release_buffer(mapping);
  }
  pthread_mutex_unlock(&m->mutex);
  return last;
}

// Lists the primary group first, then the others that name the user as a member. On success the
// caller owns the array and each text in it; with no groups the result is 0 and a null array.
int idm__native_get_groups(const char* user, uint32_t* count, idm_mapping_t** groups) {
  *count = 0;
  *groups = nullptr;
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_t(sz > 0 ? sz : 16384));
  passwd pw{};
  passwd* res = nullptr;
  int e = getpwnam_r(user, &pw, buf.data(), buf.size(), &res);
  // An unknown user gives no error number, just a null result, and is reported as ENOENT.
  if (e != 0 || !res) return fail(IDM_S_USER, IDMMSG_2650_698, user, e ? e : ENOENT);
  std::vector<std::string> names;
  std::string primary;
  long gsz = sysconf(_SC_GETGR_R_SIZE_MAX);
  // Group entries carry member lists, so the suggested size is multiplied by four: 1024 gives
  // 4096, and no suggestion gives 65536.
  std::vector<char> gbuf(size_t(gsz > 0 ? gsz : 16384) * 4);
  group g{};
  group* gres = nullptr;
  e = getgrgid_r(pw.pw_gid, &g, gbuf.data(), gbuf.size(), &gres);
  if (e != 0) return fail(IDM_S_USER, IDMMSG_2650_699, user, e);
  // A primary group id without a group entry is accepted, and the list then starts with the first
  // membership found.
  if (gres) {
    primary = gres->gr_name;
    names.push_back(primary);
  }
  setgrent();
  for (;;) {
    e = getgrent_r(&g, gbuf.data(), gbuf.size(), &gres);
    if (e == EINTR) continue;
    // ENOENT marks the end of the group entries, not a failure.
    if (e == ENOENT) break;
    if (e != 0) {
      endgrent();
      return fail(IDM_S_USER, IDMMSG_2650_700, e);
    }
    // The primary group is already in the list and must not appear twice.
    if (primary == g.gr_name) continue;
    for (char** mem = g.gr_mem; mem && *mem; ++mem) {
      if (std::strcmp(*mem, user) == 0) {
        names.emplace_back(g.gr_name);
        break;
      }
    }
  }
  endgrent();
  if (names.empty()) return 0;
  auto* a = static_cast<idm_mapping_t*>(std::calloc(names.size(), sizeof(idm_mapping_t)));
  if (!a) return fail(SEC_S_NOMEM, IDMMSG_2650_654);
  for (size_t i = 0; i < names.size(); ++i) {
    a[i].text = strdup(names[i].c_str());
    a[i].length = uint32_t(names[i].size() + 1);
    if (!a[i].text) {
      // Only the texts before i were copied, so just those are freed along with the array.
      for (size_t j = 0; j < i; ++j) std::free(a[j].text);
      std::free(a);
      return fail(SEC_S_NOMEM, IDMMSG_2650_654);
    }
  }
  *count = uint32_t(names.size());
  *groups = a;
  return 0;
}

}  // extern "C"
