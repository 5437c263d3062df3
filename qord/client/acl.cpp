// The access-control file and the access check.
#include "qord/client/acl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "qord/base/ctb.h"
#include "qord/cdb/cdb.h"
#include "qord/client/dsec.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Turns the access-control text into reference-counted entry lists and decides from them whether a
// block's commands may run. acl_refresh strips and parses line by line into a parse_state, and
// swaps the class table and the default list only after the whole text has parsed, so an error
// leaves the lists in force untouched. Stanza names are resolved to class ids during the read, so
// the class database has to be loaded before a refresh. acl_check walks the resulting lists and
// stops at the first entry that matches the client.
static const char qord_src_version[] = "1.4";

const char* const acl_file = "/var/qk/cfg/qkqor.acls";
const char* const acl_shipped_file = "/usr/sbin/talm/cfg/qkqor.acls";

namespace {

const char* const builtin_lines[] = {"DEFAULT", " root@LOCALHOST * rw", " LOCALHOST      * r"};

// The lists in force: one per class id (a class's own or OTHER's), and DEFAULT. The table
// lives as long as the process (never destroyed at exit, so the lists it holds stay held).
std::vector<acl_list*>& class_lists = *new std::vector<acl_list*>();
acl_list* default_list;
// Set by the first successful refresh, error defaults included, and cleared only by acl_reset;
// acl_reload_hook uses it to tell start-up from a later reload.
bool loaded;

// The list starts with no references; acl_refresh takes them once the whole read has succeeded.
acl_list* new_list() {
  auto* l = new acl_list{};
  std::memcpy(l->tag, "CLCA", 4);
  l->entries.reserve(16);
  daemon_cntrs[DC_ACL_CREATED]++;
  return l;
}

// Drops one reference and frees the list with the last one. A list shared by three classes through
// OTHER has three references and goes at the third call.
void unref(acl_list* l) {
  if (!l || --l->refs > 0) return;
  std::memset(l->tag, 0, 4);
  daemon_cntrs[DC_ACL_FREED]++;
  delete l;
}

void hold(acl_list* l) {
  if (l) l->refs++;
}

// One line without its comments and trailing blanks.
std::string strip(const std::string& raw) {
  std::string out;
  bool seen = false, quoted = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\n' || c == '\r') break;
    // A # ends the line even inside quotes, while // does so only outside them. Leading blanks are
    // kept, because parse_line tells entries from stanzas by the first character.
    if (c == '#') {
      if (!seen) return std::string();
      break;
    }
    if (!quoted && c == '/' && i + 1 < raw.size() && raw[i + 1] == '/') break;
    if (c == '"') quoted = !quoted;
    if (c != ' ' && c != '\t') seen = true;
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    w.push_back(s.substr(i, j - i));
    i = j;
  }
  return w;
}

bool parse_perms(const std::string& w, uint32_t* out) {
  static const struct {
    char letter;
    uint32_t bits;
  } letters[] = {{'q', ACL_Q}, {'l', ACL_L}, {'e', ACL_E}, {'v', ACL_V}, {'d', ACL_D}, {'c', ACL_C},
                 {'s', ACL_S}, {'o', ACL_O}, {'a', ACL_A}, {'r', ACL_R}, {'w', ACL_W}};
  uint32_t bits = 0;
  for (char c : w) {
    uint32_t b = 0;
    for (auto& l : letters)
      if (l.letter == c) b = l.bits;
    // An unknown letter or one whose bits are already set fails the word: "qlev" gives 0xF, the
    // same as "r", but "rq" is refused because r already contains q.
    if (b == 0 || (bits & b)) return false;
    bits |= b;
  }
  *out = bits;
  return true;
}

// "LOCALHOST" alone or after the at sign becomes the node id text.
std::string localize(const std::string& name) {
  if (name == "LOCALHOST") return str_node_ID;
  size_t at = name.find('@');
  if (at != std::string::npos && name.compare(at + 1, std::string::npos, "LOCALHOST") == 0)
    return name.substr(0, at + 1) + str_node_ID;
  return name;
}

struct parse_state {
  acl_list* other = nullptr;
  acl_list* deflt = nullptr;
  std::vector<acl_list*> classes;  // by class id, this read's own stanzas
  // Owns each list of this read until acl_refresh takes them over; other, deflt, classes and
  // current only point into it. An early return therefore frees everything through the destructor.
  std::vector<acl_list*> made;
  acl_list* current = nullptr;
  bool in_stanza = false;
  bool any_kept = false;
  ~parse_state() {
    for (acl_list* l : made) {
      daemon_cntrs[DC_ACL_FREED]++;
      delete l;
    }
  }
};

void report(int msg, int line_or_errno) {
  log_err(LOG_TO_STDERR, QORD_POS, msg, acl_file, line_or_errno);
}

// Parses one stripped, non-empty line; 0 or the message number of its error.
int parse_line(parse_state& st, const std::string& line) {
  if (line[0] != ' ' && line[0] != '\t') {
    std::string name = words(line)[0];
    st.in_stanza = true;
    st.current = nullptr;
    acl_list** slot = nullptr;
    if (name == "OTHER") {
      slot = &st.other;
    } else if (name == "DEFAULT") {
      slot = &st.deflt;
    } else {
      uint16_t id = cdbi_get_class_id(name.c_str());
      if (id != CDB_NO_CLASS && id < st.classes.size()) slot = &st.classes[id];
    }
    // any_kept stays false here, so a file holding nothing but stanzas of unknown classes is
    // refused as a whole.
    if (!slot) {
      // A stanza of an unknown class is read and checked, and its entries thrown away.
      st.current = new_list();
      st.made.push_back(st.current);
      return 0;
    }
    // A second stanza for the same slot is an error, not an addition to the first.
    if (*slot) return QMSG_2610_223;
    *slot = st.current = new_list();
    st.made.push_back(st.current);
    st.any_kept = true;
    // A kept list is marked by its reference from the slot, taken once the read succeeds.
    st.current->refs = -1;
    return 0;
  }
  if (!st.in_stanza) return QMSG_2610_220_ACL;
  std::vector<std::string> w = words(line);
  if (w.size() < 2) return QMSG_2610_221_ACL;
  acl_entry e{};
  std::string ident = w[0];
  size_t colon = ident.find(':');
  e.utype = ACL_UT_NETWORK;
  if (colon != std::string::npos) {
    std::string type = ident.substr(0, colon);
    if (type == "unix" || type == "host")
      e.utype = ACL_UT_NETWORK;
    else if (type == "none")
      e.utype = ACL_UT_MAPPED;
    else
      return QMSG_2610_228;
    // Only the first colon separates the type, so any later colon stays part of the name.
    ident = ident.substr(colon + 1);
  }
  // Runs before the flags are chosen: a bare LOCALHOST becomes the node id, which without an at
  // sign is then marked as a host entry.
  e.user = localize(ident);
  if (e.utype == ACL_UT_NETWORK) {
    // "UNAUTHENT" is the identity of a client that did not authenticate, not a host name: read
    // as a host it could never match, since that identity has no host part.
    if (e.user == ident_unauthenticated)
      e.flags = 0;
    else if (e.user == "*")
      e.flags = ACL_MATCH_ANY;
    else if (e.user.find('@') == std::string::npos)
      e.flags = ACL_MATCH_HOST;
  }
  const std::string& ot = w[1];
  if (ot == "C")
    e.otype = ACL_OT_CLASS;
  else if (ot == "R")
    e.otype = ACL_OT_RSRC;
  else if (ot == "*")
    e.otype = ACL_OT_BOTH;
  else
    return QMSG_2610_225;
  // Without a third word perms stays 0. Such an entry still matches its client and so denies every
  // block that carries a command.
  if (w.size() >= 3 && !parse_perms(w[2], &e.perms)) return QMSG_2610_226;
  st.current->entries.push_back(std::move(e));
  return 0;
}

// The max printed is the count rounded up to a multiple of 16, so 17 entries show as 32.
void dump_list(const acl_list* l) {
  QTRC_LVL(TRC_CONFIG, 2, "    \taclcp=0x%08x ref_count=%d count=%d max=%d\n",
           uint32_t(reinterpret_cast<uintptr_t>(l)), l->refs, int(l->entries.size()),
           int((l->entries.size() + 15) / 16 * 16));
  for (const acl_entry& e : l->entries)
    QTRC_LVL(TRC_CONFIG, 2, "    \t\tperms=0x%08x otype=0x%02x utype=0x%02x flags=0x%02x user=%s\n",
             e.perms, e.otype, e.utype, e.flags, e.user.c_str());
}

}  // namespace

int acl_refresh(int use_error_defaults) {
  std::vector<std::string> lines;
  FILE* f = nullptr;
  if (use_error_defaults) {
    lines.assign(builtin_lines, builtin_lines + 2);
    QTRC_LVL(TRC_CONFIG, 2, "acl: Using error default ACLs\n");
  } else {
    const char* used = acl_file;
    f = std::fopen(qk::path(acl_file).c_str(), "r");
    // Only a missing file leads to the shipped one, and only when that is missing too do the
    // built-in lines apply. Any other open error ends the refresh.
    if (!f && errno == ENOENT) {
      used = acl_shipped_file;
      f = std::fopen(qk::path(acl_shipped_file).c_str(), "r");
    }
    if (!f) {
      if (errno != ENOENT) {
        report(QMSG_2610_219_ACL, errno);
        return 1;
      }
      lines.assign(builtin_lines, builtin_lines + 3);
      QTRC_LVL(TRC_CONFIG, 2, "acl: Using built-in ACLs\n");
    } else {
      QTRC_LVL(TRC_CONFIG, 2, "acl: Using ACL file %s\n", used);
    }
  }
  parse_state st;
  st.classes.assign(size_t(CDB_max_class_id) + 1, nullptr);
  int line_no = 0;
  char buf[1024];
  for (size_t i = 0;; ++i) {
    std::string raw;
    if (f) {
      if (!std::fgets(buf, sizeof buf, f)) break;
      raw = buf;
      // A line longer than the limit is read as one line; what is beyond the limit is dropped.
      if (!raw.empty() && raw.back() != '\n' && !std::feof(f)) {
        // Reading on to the newline keeps the tail from being parsed as a line of its own and
        // keeps line_no in step with the file.
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
      }
    } else {
      if (i >= lines.size()) break;
      raw = lines[i];
    }
    // Counted before blank and comment lines are skipped, so a reported number is the line's place
    // in the file.
    ++line_no;
    std::string line = strip(raw);
    if (line.empty()) continue;
    int err = parse_line(st, line);
    if (err) {
      report(err, line_no);
      if (f) std::fclose(f);
      return 1;
    }
  }
  if (f) std::fclose(f);
  if (!st.any_kept) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_227, acl_file);
    return 1;
  }
  // The new lists replace the old ones as a whole.
  std::vector<acl_list*> kept;
  for (acl_list* l : st.made) {
    if (l->refs == -1) {
      l->refs = 0;
      kept.push_back(l);
    } else {
      daemon_cntrs[DC_ACL_FREED]++;
      delete l;
    }
  }
  // From here the kept lists belong to the tables; left in made, they would be deleted by the
  // destructor of st while in force.
  st.made.clear();
  for (acl_list* l : class_lists) unref(l);
  unref(default_list);
  class_lists.assign(size_t(CDB_max_class_id) + 1, nullptr);
  for (size_t id = 0; id < class_lists.size(); ++id) {
    if (!cdbi_class(uint16_t(id))) continue;
    // A class's own stanza replaces OTHER completely; the two are never merged. With neither, the
    // entry is null and acl_check goes on to DEFAULT.
    acl_list* l = st.classes[id] ? st.classes[id] : st.other;
    hold(l);
    class_lists[id] = l;
  }
  default_list = st.deflt;
  hold(default_list);
  // Lists nobody took (an OTHER that no class needed) go now.
  for (acl_list* l : kept)
    if (l->refs == 0) {
      l->refs = 1;
      unref(l);
    }
  loaded = true;
  if (trace_levels[TRC_CONFIG] >= 2) {
    for (size_t id = 0; id < class_lists.size(); ++id) {
      rsrc_class_ctrl* c = cdbi_class(uint16_t(id));
      if (!c || !class_lists[id]) continue;
      QTRC_LVL(TRC_CONFIG, 2, "acl: ACLs for class %s\n", c->name);
      dump_list(class_lists[id]);
    }
    if (default_list) {
      QTRC_LVL(TRC_CONFIG, 2, "acl: Default ACL\n");
      dump_list(default_list);
    }
  }
  return 0;
}

int acl_reload_hook() {
  if (acl_refresh(0) == 0) return 0;
  // After start-up the previous lists are still in force, so the failure is passed on. Before any
  // list exists, the error defaults are loaded, which admit only root of this node.
  if (loaded) return 1;
  int rc = acl_refresh(1);
  QORD_ASSERT(rc == 0, uint32_t(rc), 0, "error default ACLs");
  return 0;
}

int acl_check(const ctb* b, int arg) {
  if (!b) return 1;
  // A block without identity is settled here and never reaches the lists: it passes only if it has
  // the internal flag.
  if (!b->identity) return (b->flags & CTB_F_INTERNAL) ? 0 : 1;
  if (arg != 0 || ident_type(b->identity) != IDENT_NETWORK) return 1;
  const char* network = ident_network(b->identity);
  const char* host = ident_host(b->identity);
  const char* mapped = ident_mapped(b->identity);
  const char* cname = "";
  const acl_list* lists[2] = {nullptr, default_list};
  if (b->class_id < class_lists.size()) {
    lists[0] = class_lists[b->class_id];
    if (rsrc_class_ctrl* c = cdbi_class(b->class_id)) cname = c->name;
  }
  // An entry for both object types has the bits 1 and 2 set, so it passes the test against either
  // value.
  uint8_t want = (b->flags & CTB_F_CLASS) ? ACL_OT_CLASS : ACL_OT_RSRC;
  // Network entries of both lists are tried before any mapped entry. A network match in DEFAULT
  // therefore decides ahead of a mapped match in the class's own list.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && !mapped) break;
    uint8_t utype = pass == 0 ? ACL_UT_NETWORK : ACL_UT_MAPPED;
    for (int li = 0; li < 2; ++li) {
      const acl_list* l = lists[li];
      if (!l) continue;
      QTRC_LVL(TRC_CONFIG, 3,
               li == 0 ? "acl: ACLs for class %s\n" : "acl: Default ACLs for class %s\n", cname);
      for (size_t i = 0; i < l->entries.size(); ++i) {
        const acl_entry& e = l->entries[i];
        if (e.utype != utype || !(e.otype & want)) continue;
        // The "*" entry excludes the unauthenticated identity, a host entry needs the client's
        // host part to be equal, and the rest compare the whole name.
        bool match;
        if (utype == ACL_UT_MAPPED)
          match = e.user == mapped;
        else if (e.flags & ACL_MATCH_ANY)
          match = std::strcmp(network, ident_unauthenticated) != 0;
        else if (e.flags & ACL_MATCH_HOST)
          match = host && e.user == host;
        else
          match = e.user == network;
        if (!match) continue;
        QTRC_LVL(TRC_CONFIG, 3, "acl: Matched ACL entry index %d for class %s\n", int(i), cname);
        // The first matching entry is final, even if a later one would grant more. Each command
        // must share a bit with its permissions: with "r" (0xF) a command needing 0x2 passes, but
        // one needing 0x20 denies the whole block. A block without commands is permitted.
        for (int s = 0; s < b->nslots; ++s)
          if (!(b->slots[s].perm & e.perms)) return 1;
        return 0;
      }
    }
  }
  return 1;
}

const acl_list* acl_class_list(uint16_t class_id) {
  return class_id < class_lists.size() ? class_lists[class_id] : nullptr;
}
const acl_list* acl_default_list() { return default_list; }

// Clearing loaded as well makes the next acl_reload_hook behave as at start-up, falling back to
// the error defaults.
void acl_reset() {
  for (acl_list* l : class_lists) unref(l);
  class_lists.clear();
  unref(default_list);
  default_list = nullptr;
  loaded = false;
}
