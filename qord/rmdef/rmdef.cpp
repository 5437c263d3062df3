/*
 * Turns a resource-manager definition into one heap record, and on the file route also vets who
 * could have written it. parse walks the text one read at a time, looks each attribute up in a
 * table and fills a Parsed; make_record then packs that and the name into a single block.
 * qor_parse_rm_info runs just these two steps, while qor_get_rm_info checks the name, the opened
 * file and, between the two steps, the start program. Failures go through set_err, which fills the
 * caller's error struct and hands back the result code, and *result stays null until a record is
 * complete.
 */
#include "qord/rmdef/rmdef.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"

namespace {

// Picks the branch of the switch in parse that reads the value.
enum AttrType { kInteger = 0, kString = 1, kKeywords = 2 };

// One row of the attribute table. attr_bit does two jobs: it marks the attribute as seen, which
// catches repeats and missing ones, and it tells parse which field of Parsed takes the value.
struct rm_attr {
  const char* attr_name;
  AttrType attr_type;
  uint32_t attr_bit;
};

// The attributes a stanza gave, one bit each.
enum : uint32_t {
  kSeenClassKey = 0x01,
  kSeenStartCommand = 0x02,
  kSeenStopCommand = 0x04,
  kSeenStartTime = 0x08,
  kSeenProperties = 0x10,
  kSeenUserName = 0x20,
  kSeenStartCondition = 0x40,
};

// The null name ends the search in parse. A new row needs its own branch there too: an integer
// that is not ClassKey is stored as the start time, and a string that matches none of the tested
// bits is stored as the condition.
const rm_attr rm_attrs[] = {
    {"ClassKey", kInteger, kSeenClassKey},
    {"StartCommand", kString, kSeenStartCommand},
    {"StopCommand", kString, kSeenStopCommand},
    {"StartTime", kInteger, kSeenStartTime},
    {"Properties", kKeywords, kSeenProperties},
    {"UserName", kString, kSeenUserName},
    {"StartCondition", kString, kSeenStartCondition},
    {nullptr, kInteger, 0},
};

// Required attributes in the order a missing one is reported.
const char* const attr_reqd[] = {"ClassKey", "StartCommand", "StopCommand", "StartTime"};
// Runs parallel to attr_reqd: entry r here is the bit of name r there. parse walks both with a
// fixed count of four, so a change to one list must be made to the other and to that loop.
const uint32_t attr_reqd_bits[] = {kSeenClassKey, kSeenStartCommand, kSeenStopCommand,
                                   kSeenStartTime};

struct key_words {
  const char* kw_name;
  uint16_t kw_value;
};
// Each keyword has a bit of its own, which lets parse spot a repeat by testing the bits gathered
// so far. The null name ends the search.
const key_words kw_props[] = {{"MkDirs", RM_PROP_MKDIRS},
                              {"AutoStart", RM_PROP_AUTOSTART},
                              {"ReqClCfgStat", RM_PROP_REQCLCFGSTAT},
                              {nullptr, 0}};

const char stanza_name[] = "ResourceManager";

// A line is what one read of at most 1023 characters gives.
constexpr size_t kMaxRead = 1023;

// What parse collects before any record exists. Optional attributes that are left out keep these
// defaults, 0 or an empty string. After a failed parse it may be partly filled, and both callers
// return without using it.
struct Parsed {
  uint16_t classkey = 0, start_time = 0, props = 0;
  std::string start_cmd, stop_cmd, user, condition;
  uint32_t start_cmd_line = 0;
};

// Returns rc unchanged so that a caller can report and leave in one statement. The name is cut to
// fit the fixed array and always terminated, because strncpy writes no terminator when the source
// fills its limit.
int set_err(qor_rminfo_err_t* err, int rc, uint32_t line, uint32_t col, const std::string& name,
            int e = 0) {
  err->rre_errno = e;
  err->rre_error_line = line;
  err->rre_error_position = col;
  std::strncpy(err->rre_error_name, name.c_str(), sizeof err->rre_error_name - 1);
  err->rre_error_name[sizeof err->rre_error_name - 1] = 0;
  return rc;
}

// One string value from `v` (column `col` of its first character). 0, 10 or 13.
int string_value(const std::string& v, uint32_t col, std::string* out, uint32_t* bad_col) {
  // `v` must not be empty, since v[0] is read at once; parse ensures this by refusing a missing
  // value first. Characters are appended to *out, so the caller passes an empty string.
  size_t i = 0;
  bool quoted = false;
  if (v[0] == '"') {
    quoted = true;
    i = 1;
    if (i >= v.size()) {
      *bad_col = col;
      return RMI_QUOTES;
    }
  }
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      if (!quoted) {
        *bad_col = col + uint32_t(i);
        return RMI_QUOTES;
      }
      return 0;  // text after the closing quote is ignored
    }
    if (c == '\\') {
      if (i + 1 >= v.size() || (v[i + 1] != '\\' && v[i + 1] != '"')) {
        *bad_col = col + uint32_t(i);
        return RMI_BAD_CHAR;
      }
      *out += v[++i];
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      *bad_col = col + uint32_t(i);
      return RMI_BAD_CHAR;
    }
    *out += c;
  }
  // The text ran out before a closing quote. The column given is that of the opening quote, not of
  // the line's end.
  if (quoted) {
    *bad_col = col;
    return RMI_QUOTES;
  }
  return 0;
}

int parse(const char* text, size_t length, Parsed* p, qor_rminfo_err_t* err) {
  uint32_t seen = 0;
  bool stanza = false;
  uint32_t lineno = 0;
  size_t pos = 0;
  while (pos < length) {
    // One read: up to the line end or kMaxRead characters.
    size_t end = pos;
    while (end < length && end - pos < kMaxRead && text[end] != '\n') ++end;
    // A newline is consumed only when the read stopped short of the limit. After exactly 1023
    // characters it stays behind and becomes an empty read of its own, which still counts in
    // lineno.
    bool had_nl = end < length && text[end] == '\n' && end - pos < kMaxRead;
    std::string line(text + pos, end - pos);
    pos = end + (had_nl ? 1 : 0);
    ++lineno;

    // Scan: comments, "//" outside quotes, content.
    bool quoted = false, content = false, comment = false;
    size_t cut = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == ' ' || c == '\t' || c == '\r') continue;
      // Quotes are tracked here only so that "//" inside a value, as in a quoted path, does not
      // start a comment.
      if (c == '"') {
        quoted = !quoted;
        content = true;
        continue;
      }
      // "#" opens a comment only as the first thing on the line; after content it belongs to the
      // value, so /a#b is kept whole.
      if (c == '#' && !content) {
        comment = true;
        break;
      }
      if (!quoted && c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
        cut = i;
        break;
      }
      content = true;
    }
    if (comment || !content) continue;
    line.resize(cut);
    // Blanks left before a trailing comment go here; otherwise string_value would refuse them
    // after an unquoted value.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.pop_back();
    if (line.empty()) continue;

    // The first character decides the kind of line: a blank or tab means an attribute, anything
    // else a stanza header. Words after the first on a header line are ignored.
    if (line[0] != ' ' && line[0] != '\t') {
      size_t w = line.find_first_of(" \t");
      std::string word = line.substr(0, w);
      if (word != stanza_name) return set_err(err, RMI_BAD_STANZA, lineno, 1, word);
      if (stanza) return set_err(err, RMI_SECOND_STANZA, lineno, 1, stanza_name);
      stanza = true;
      continue;
    }
    if (!stanza) return set_err(err, RMI_ATTR_BEFORE_STANZA, lineno, 1, stanza_name);
    size_t i = line.find_first_not_of(" \t");
    size_t name_start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '=') ++i;
    std::string name = line.substr(name_start, i - name_start);
    uint32_t name_col = uint32_t(name_start + 1);
    // The name must touch the equals sign. In "  ClassKey =1" the name stops at index 10, a blank,
    // so column 11 is reported.
    if (i >= line.size() || line[i] != '=')
      return set_err(err, RMI_NO_EQUALS, lineno, uint32_t(i + 1), "");
    const rm_attr* a = rm_attrs;
    while (a->attr_name && name != a->attr_name) ++a;
    if (!a->attr_name) return set_err(err, RMI_UNKNOWN_ATTR, lineno, name_col, name);
    size_t vstart = i + 1;
    uint32_t vcol = uint32_t(vstart + 1);
    // Past this check the value has at least one character, which the v[0] tests below rely on.
    if (vstart >= line.size() || line[vstart] == ' ' || line[vstart] == '\t')
      return set_err(err, RMI_NO_VALUE, lineno, vcol, "");
    if (seen & a->attr_bit) return set_err(err, RMI_ATTR_TWICE, lineno, name_col, name);
    seen |= a->attr_bit;
    std::string v = line.substr(vstart);

    switch (a->attr_type) {
      case kInteger: {
        // strtoul would accept a sign or leading white space, so the first character has to be a
        // digit.
        if (v[0] < '0' || v[0] > '9') return set_err(err, RMI_BAD_CHAR, lineno, vcol, "");
        char* endp = nullptr;
        // Base 0 lets the prefix choose: 0x3c gives 60 and 010 gives 8.
        unsigned long n = std::strtoul(v.c_str(), &endp, 0);
        if (*endp) return set_err(err, RMI_BAD_CHAR, lineno, vcol + uint32_t(endp - v.c_str()), "");
        // Only the low 16 bits are kept, so 65537 becomes 1.
        uint16_t n16 = uint16_t(n);
        if (a->attr_bit == kSeenClassKey)
          p->classkey = n16;
        else
          p->start_time = n16;
        break;
      }
      case kString: {
        std::string out;
        uint32_t bad = 0;
        int rc = string_value(v, vcol, &out, &bad);
        if (rc) return set_err(err, rc, lineno, bad, "");
        if (a->attr_bit == kSeenStartCommand) {
          p->start_cmd = out;
          // Remembered because qor_get_rm_info judges the start program after parsing, when the
          // line could no longer be told.
          p->start_cmd_line = lineno;
        } else if (a->attr_bit == kSeenStopCommand) {
          p->stop_cmd = out;
        } else if (a->attr_bit == kSeenUserName) {
          p->user = out;
        } else {
          p->condition = out;
        }
        break;
      }
      case kKeywords: {
        uint16_t got = 0;
        size_t k = 0;
        // The test is <= so that a trailing comma yields one more, empty keyword, which is refused
        // as unknown. Without one, k ends at size + 1 and the loop stops.
        while (k <= v.size()) {
          size_t comma = v.find(',', k);
          if (comma == std::string::npos) comma = v.size();
          std::string kw = v.substr(k, comma - k);
          const key_words* w = kw_props;
          while (w->kw_name && kw != w->kw_name) ++w;
          if (!w->kw_name) return set_err(err, RMI_UNKNOWN_KEYWORD, lineno, vcol + uint32_t(k), kw);
          if (got & w->kw_value)
            return set_err(err, RMI_KEYWORD_TWICE, lineno, vcol + uint32_t(k), kw);
          got |= w->kw_value;
          k = comma + 1;
        }
        p->props = got;
        break;
      }
    }
  }
  // These checks wait for the end of the text because attributes may come in any order. lineno is
  // by now the number of reads, 0 for an empty text.
  for (int r = 0; r < 4; ++r)
    if (!(seen & attr_reqd_bits[r])) return set_err(err, RMI_MISSING_ATTR, lineno, 0, attr_reqd[r]);
  // Presence is judged by the seen bit, not by the text, so UserName="" counts as given.
  if ((p->props & RM_PROP_MKDIRS) && !(seen & kSeenUserName))
    return set_err(err, RMI_MISSING_ATTR, lineno, 0, "UserName");
  return 0;
}

int make_record(const char* name, const Parsed& p, rsrc_manager_t** result, qor_rminfo_err_t* err) {
  // The empty first slot stands for the name, which arrives as a plain pointer and is counted
  // separately.
  const std::string* texts[] = {nullptr, &p.start_cmd, &p.stop_cmd, &p.user, &p.condition};
  size_t need = sizeof(rsrc_manager_t) + std::strlen(name) + 1;
  // Every string stored below must be counted here with its terminator, or the copies would run
  // past the block. An empty string still takes one byte.
  for (int i = 1; i < 5; ++i) need += texts[i]->size() + 1;
  auto* r = static_cast<rsrc_manager_t*>(std::malloc(need));
  if (!r) return set_err(err, RMI_NO_MEMORY, 0, 0, "", errno ? errno : ENOMEM);
  // Clears the record alone, leaving rm_cbID and rm_ID at 0; the string area is fully written by
  // put.
  std::memset(r, 0, sizeof *r);
  r->rm_props = p.props;
  r->rm_start_time = p.start_time;
  r->rm_classkey = p.classkey;
  char* s = reinterpret_cast<char*>(r + 1);
  // Copies one string to the cursor s, terminates it, moves s past it and returns where it begins.
  auto put = [&](const char* t, size_t n) {
    char* at = s;
    std::memcpy(s, t, n);
    s[n] = 0;
    s += n + 1;
    return at;
  };
  r->rm_name = put(name, std::strlen(name));
  r->rm_start_cmd = put(p.start_cmd.data(), p.start_cmd.size());
  r->rm_stop_cmd = put(p.stop_cmd.data(), p.stop_cmd.size());
  r->rm_user_name = put(p.user.data(), p.user.size());
  r->rm_condition_name = put(p.condition.data(), p.condition.size());
  *result = r;
  return 0;
}

// Root's and not writable by group or others.
bool safe_owner(const struct stat& st) {
  // 0644 passes; 0664 fails on the group's write bit and 0646 on that of others.
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int qor_parse_rm_info(const char* text, size_t length, const char* name, rsrc_manager_t** result,
                      qor_rminfo_err_t* err) {
  *result = nullptr;
  std::memset(err, 0, sizeof *err);
  Parsed p;
  int rc = parse(text, length, &p, err);
  if (rc) return rc;
  return make_record(name, p, result, err);
}

int qor_get_rm_info(const char* name, rsrc_manager_t** result, qor_rminfo_err_t* err) {
  *result = nullptr;
  std::memset(err, 0, sizeof *err);
  // The name becomes part of a path, so anything that could lead out of the directory is refused
  // before the path is built.
  if (!name || !*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return set_err(err, RMI_CANNOT_OPEN, 0, 0, "", EINVAL);
  std::string path = qk::path("/usr/sbin/talm/cfg/rmdefs/" + std::string(name) + ".mdef");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // An absent definition is not a failure; the caller has to look at *result to tell it from
    // success.
    if (errno == ENOENT) return 0;
    return set_err(err, RMI_CANNOT_OPEN, 0, 0, "", errno);
  }
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file checked is the file read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return set_err(err, RMI_CANNOT_OPEN, 0, 0, "", e);
  }
  // Also stops a directory, which opens for reading without error.
  if (!S_ISREG(st.st_mode) || !safe_owner(st)) {
    ::close(fd);
    return set_err(err, RMI_UNSAFE_FILE, 0, 0, "", EPERM);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return set_err(err, RMI_CANNOT_OPEN, 0, 0, "", e);
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);

  Parsed p;
  int rc = parse(text.data(), text.size(), &p, err);
  if (rc) return rc;
  // The program is the first word of the command, as the start splits it.
  std::string prog = p.start_cmd.substr(0, p.start_cmd.find_first_of(" \t"));
  // prog is empty when the command is "" or begins with a blank inside its quotes.
  if (prog.empty() || prog[0] != '/')
    return set_err(err, RMI_START_NOT_ABSOLUTE, p.start_cmd_line, 0, "StartCommand");
  struct stat ps {};
  // stat follows symbolic links, so the owner and mode judged are those of the target.
  if (::stat(qk::path(prog).c_str(), &ps) != 0)
    return set_err(err, RMI_UNSAFE_START, p.start_cmd_line, 0, "StartCommand", errno);
  // No system call failed here, so EPERM is supplied as the error.
  if (!S_ISREG(ps.st_mode) || !safe_owner(ps))
    return set_err(err, RMI_UNSAFE_START, p.start_cmd_line, 0, "StartCommand", EPERM);
  return make_record(name, p, result, err);
}
