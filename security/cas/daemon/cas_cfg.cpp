// Settings of qkcasd: the trace environment variables, then the configuration file of
// "KEY = value" lines, then the trace component.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_time.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/cas_trace.h"

// Holds the daemon's one settings object and fills it in steps: the defaults, then the trace
// variables of the environment, then the configuration file; last, the trace library is set up
// from the result. The reader does not call the defaults itself, so they have to run before it for
// the services to be preset. The trace setup has to follow the reader, because it uses the file
// name, size and levels chosen there. A bad variable or key leaves its name in the stanza field
// for later reports. The time-to-live converter stands apart: it turns text into seconds and
// touches no setting.
cas_settings cas_cfg;
// A const object at namespace scope is local to its file by default; the extern declaration in the
// header is what makes this one and the next visible to other files.
const char* const cas__default_tracefile = "/var/qk/IW/log/qksec/qkcasd/trace";
const char* const cas__default_tracelevel = "_SEC:Info=1,_SEC:Errors=1";

namespace {

// Replaces whatever levels were chosen when tracing is off, so that a level named in the
// environment or the file cannot switch these categories on again.
const char* const kOffLevels = "_SEC:Info=0,_SEC:Errors=0,_SEC:Perf=0,_SEC:API=0";
// Ceiling of the time arithmetic: larger values are cut to it instead of wrapping.
constexpr uint32_t kMaxInt = 2147483647u;

std::string upper(std::string_view s) {
  std::string u(s);
  // The cast is needed because toupper is undefined for a negative char, which bytes above 127 can
  // be.
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Only the length of `word` is compared, and `word` itself must be upper-case. Anything may follow
// it: "true" and "Trueish" both begin with TRUE.
bool starts_upper(std::string_view v, const char* word) {
  size_t n = std::strlen(word);
  return v.size() >= n && upper(v.substr(0, n)) == word;
}

// Decimal with the usual leading-digits rule; a negative text counts as 0.
long number(const std::string& v) {
  // strtol stops at the first character that is no digit: "64k" gives 64, a text without digits
  // gives 0, and a number too large gives LONG_MAX.
  long n = std::strtol(v.c_str(), nullptr, 10);
  return n < 0 ? 0 : n;
}

int env_error(const char* name) {
  // One byte less than the field is copied, so the last byte stays NUL; strncpy also fills the
  // rest with NULs, so no tail of a longer earlier name remains.
  std::strncpy(cas_cfg.stanza, name, sizeof cas_cfg.stanza - 1);
  return cas_err(CAS_EINVAL, CASM_ENV_VAR, name);
}

int cfg_error(const char* key) {
  std::strncpy(cas_cfg.stanza, key, sizeof cas_cfg.stanza - 1);
  return cas_err(CAS_EMISSING, CASM_CFG);
}

// The newline is left out because it ends a line. With '\r' in the set, files with CR LF line ends
// parse like others.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The whole file, with a newline appended.
int read_cfg_file(std::string* text) {
  std::string path = casd__cfg_path();
  // Stored before the checks, so the path is known even when reading it fails.
  cas_cfg.cfg_file = path;
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
    return cfg_error("QK_CAS_CONFIG");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cfg_error("QK_CAS_CONFIG");
  text->resize(size_t(st.st_size));
  ssize_t n = read(fd, text->data(), text->size());
  close(fd);
  // A short read, as when the file shrank after stat, fails as a whole rather than applying half
  // of the settings.
  if (n != st.st_size) return cfg_error("QK_CAS_CONFIG");
  // The parser relies on this newline: its search for the end of a line then always succeeds, also
  // on a last line that had none.
  text->push_back('\n');
  return CAS_OK;
}

// The values index kKeys, so both lists must keep the same order. K_NONE is at once the number of
// names and the mark for "no match".
enum Key {
  K_TRACEFILE,
  K_TRACELEVELS,
  K_TRACESIZE,
  K_TRACE,
  K_RQUEUESIZE,
  K_MAXTHREADS,
  K_MINTHREADS,
  K_SSHKEYS,
  K_PRVKEYFILE,
  K_PUBKEYFILE,
  K_THLFILE,
  K_KEYGEN,
  K_TTL,
  K_THREADSTACK,
  K_SERVICES,
  K_NONE
};
// In the order they are tried: the first name that begins a line wins.
const char* const kKeys[] = {"TRACEFILE",      "TRACELEVELS",    "TRACESIZE",   "TRACE",
                             "RQUEUESIZE",     "MAXTHREADS",     "MINTHREADS",  "HBA_USING_SSH_KEYS",
                             "HBA_PRVKEYFILE", "HBA_PUBKEYFILE", "HBA_THLFILE", "HBA_KEYGEN_METHOD",
                             "HBA_CRED_TIMETOLIVE", "THREADSTACK", "SERVICES"};

int set_file_var(const char* var, const std::string& path) {
  if (setenv(var, path.c_str(), 1) != 0) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  return CAS_OK;
}

}  // namespace

void casd__cfg_defaults() {
  // Assigning a fresh object also empties the trace file and levels, which the reader takes as
  // "not set" when it fills in the built-in ones.
  cas_cfg = cas_settings{};
  cas_cfg.services[0] = CAS_SERVICE_HBA;
  cas_cfg.services[1] = CAS_SERVICE_CAS;
  cas_cfg.no_of_services = 2;
  cas_cfg.traceservices = "HBA CAS";
}

// QK_CAS_CONFIG wins as soon as it is set, even to an empty text, which the reader then rejects.
// Its value is used as it stands, while the two built-in places go through qk::path.
std::string casd__cfg_path() {
  const char* env = std::getenv("QK_CAS_CONFIG");
  if (env) return env;
  std::string local = qk::path("/var/qk/cfg/qkcasd.cfg");
  if (access(local.c_str(), F_OK) == 0) return local;
  return qk::path("/usr/sbin/talm/cfg/qkcasd.cfg");
}

// Accepts digits, blanks and at most one M and one S in either case. "2m 30s" gives 120 + 30 =
// 150, "90" gives 90 and an empty text gives 0. The output is zeroed before the syntax checks, so
// a caller that gets a syntax error finds 0 there.
int cas__convert_time_to_sec(const char* text, size_t length, uint32_t* seconds) {
  if (!text || !seconds)
    return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, "cas__convert_time_to_sec", !text ? 1 : 3,
                   0);
  *seconds = 0;
  if (length > 79) return cas_err(CAS_EMISSING, CASM_CFG);
  std::string v = upper(std::string_view(text, length));
  int s_count = 0, m_count = 0;
  bool inner_blank = false;
  for (char c : v) {
    if (c == 'S')
      ++s_count;
    else if (c == 'M')
      ++m_count;
    else if (c == ' ' || c == '\t')
      inner_blank = true;
    else if (!std::isdigit(static_cast<unsigned char>(c)))
      return cas_err(CAS_EMISSING, CASM_CFG);
  }
  if (s_count > 1 || m_count > 1) return cas_err(CAS_EMISSING, CASM_CFG);
  // Without a unit a blank cannot separate anything meaningful: "10 20" is refused rather than
  // added up to 30.
  if (s_count == 0 && m_count == 0 && inner_blank) return cas_err(CAS_EMISSING, CASM_CFG);
  uint64_t total = 0, num = 0;
  bool have = false;
  auto add = [&](uint64_t s) { total = std::min<uint64_t>(total + s, kMaxInt); };
  // Runs one step past the end with a made-up blank, which closes a number that ends the text.
  for (size_t i = 0; i <= v.size(); ++i) {
    char c = i < v.size() ? v[i] : ' ';
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Cutting at each digit keeps the product far below the 64-bit limit, however many digits
      // follow.
      num = std::min<uint64_t>(num * 10 + uint64_t(c - '0'), kMaxInt);
      have = true;
      continue;
    }
    if (c == 'M' || c == 'S') {
      // A unit letter needs its number.
      if (!have) return cas_err(CAS_EMISSING, CASM_CFG);
      // 35791394 * 60 is 2147483640, the last multiple of 60 below the ceiling; from that count of
      // minutes on the result is the ceiling itself.
      add(c == 'M' ? (num >= 35791394 ? uint64_t(kMaxInt) : num * 60) : num);
    } else if (have) {
      // A number without a unit counts as seconds, so "1M30" is 90. It also means the unit must
      // touch its number: in "10 S" the blank closes the 10, and the S then has none and fails.
      add(num);
    }
    num = 0;
    have = false;
  }
  *seconds = uint32_t(total);
  return CAS_OK;
}

// The environment is read first and its flags keep the file from overriding it. Most bad values
// end the reading at once, leaving the settings made so far in place; the lines after the error
// have no effect.
int casd__read_cfg() {
  cas_settings& s = cas_cfg;
  s.tracesize = 0xF5000;
  s.trace = 1;
  bool env_file = false, env_levels = false, env_size = false, env_trace = false;
  if (const char* v = std::getenv("QK_TR_FILENAME")) {
    if (!*v) return env_error("QK_TR_FILENAME");
    s.tracefile = v;
    env_file = true;
  }
  if (const char* v = std::getenv("QK_TR_TRACELEVELS")) {
    if (!*v) return env_error("QK_TR_TRACELEVELS");
    s.tracelevel = v;
    env_levels = true;
  }
  if (const char* v = std::getenv("QK_TR_SIZE")) {
    if (!*v) return env_error("QK_TR_SIZE");
    s.tracesize = uint32_t(number(v));
    env_size = true;
  }
  if (const char* v = std::getenv("QK_TR_TRACE")) {
    std::string u = upper(v);
    if (u == "ON")
      s.trace = 1;
    else if (u == "OFF")
      s.trace = 0;
    else
      return env_error("QK_TR_TRACE");
    env_trace = true;
  }

  std::string text;
  if (int rc = read_cfg_file(&text)) return rc;
  // Set before the lines are parsed, so that a key file entry replaces its default and a missing
  // or empty entry keeps it.
  s.private_key = qk::path("/var/qk/cfg/qk_has.qkf");
  s.public_key = qk::path("/var/qk/cfg/qk_has.pkf");
  s.thl = qk::path("/var/qk/cfg/qk_has.thl");
  bool file_tracefile = false, file_levels = false;
  int result = CAS_OK;
  size_t i = 0, end = text.size();
  while (i < end) {
    if (text[i] == '\n') {
      ++i;
      continue;
    }
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    size_t eol = text.find('\n', i);
    std::string_view line(text.data() + i, eol - i);
    if (line[0] == '#') {
      i = eol;
      continue;
    }
    Key key = K_NONE;
    // TRACE also begins TRACEFILE, TRACELEVELS and TRACESIZE, so it has to be tried after them;
    // otherwise "TRACESIZE = 8192" would be taken as TRACE with the bad value 8192.
    for (int k = 0; k < K_NONE; ++k)
      if (starts_upper(line, kKeys[k])) {
        key = Key(k);
        break;
      }
    if (key == K_NONE) {
      // An unknown line is reported but does not stop the daemon.
      cas_err(CAS_EMISSING, CASM_CFG);
      i = eol;
      continue;
    }
    // Only the first '=' splits the line, so a value may contain more of them, as "_SEC:Info=1"
    // does.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return cfg_error(kKeys[key]);
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
    i = eol;
    // A key with nothing after the '=' leaves its setting unchanged.
    if (v.empty()) continue;
    std::string value(v);
    std::string u = upper(value);
    switch (key) {
      case K_TRACEFILE:
        // The first TRACEFILE line with a value wins, as with TRACELEVELS below; for the other
        // keys a later line replaces an earlier one.
        if (!env_file && !file_tracefile) {
          s.tracefile = value;
          file_tracefile = true;
        }
        break;
      case K_TRACELEVELS:
        if (!env_levels && !file_levels) {
          s.tracelevel = value;
          file_levels = true;
        }
        break;
      case K_TRACESIZE:
        if (!env_size) s.tracesize = uint32_t(number(value));
        break;
      case K_TRACE:
        if (!env_trace) {
          if (u == "ON")
            s.trace = 1;
          else if (u == "OFF" || starts_upper(u, "FALSE"))
            s.trace = 0;
          else
            return cfg_error("TRACE");
        }
        break;
      case K_RQUEUESIZE:
        // A queue without a slot could never take a request.
        s.rqueue_size = int(std::max<long>(1, std::min<long>(number(value), INT_MAX)));
        break;
      case K_MAXTHREADS:
        s.thpool_max = int(std::min<long>(number(value), INT_MAX));
        break;
      case K_MINTHREADS:
        s.thpool_min = int(std::min<long>(number(value), INT_MAX));
        break;
      case K_THREADSTACK:
        s.thread_stack_size = number(value);
        break;
      case K_SSHKEYS:
        if (starts_upper(u, "TRUE"))
          s.hba_using_ssh_keys = 1;
        else if (starts_upper(u, "FALSE"))
          s.hba_using_ssh_keys = 0;
        else
          return cfg_error("HBA_USING_SSH_KEYS");
        break;
      case K_PRVKEYFILE:
      case K_PUBKEYFILE:
      case K_THLFILE: {
        if (value.size() > 4095) return cfg_error(kKeys[key]);
        std::string& dst =
            key == K_PRVKEYFILE ? s.private_key : key == K_PUBKEYFILE ? s.public_key : s.thl;
        // Absolute paths of the configuration name installed files: through the path root.
        dst = value[0] == '/' ? qk::path(value) : value;
        break;
      }
      case K_KEYGEN:
        if (starts_upper(u, "RSA512"))
          s.key_method = sec_layout::kMethodRsa512;
        else if (starts_upper(u, "RSA1024"))
          s.key_method = sec_layout::kMethodRsa1024;
        else
          return cfg_error("HBA_KEYGEN_METHOD");
        break;
      case K_TTL: {
        uint32_t secs = 0;
        int rc = cas__convert_time_to_sec(value.c_str(), value.size(), &secs);
        // Bad time syntax does not stop the reading: the lifetime becomes 0, the remaining lines
        // still apply, and the error is returned at the end unless a later line fails first.
        if (rc == CAS_EMISSING) {
          s.hcred_ttl = 0;
          cfg_error("HBA_CRED_TIMETOLIVE");
          result = CAS_EMISSING;
        } else if (rc) {
          return cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "cas__convert_time_to_sec", 23,
                         "casd__read_cfg");
        } else {
          s.hcred_ttl = secs;
        }
        break;
      }
      // Each SERVICES line with a value starts the list anew. Words are split at blanks and
      // recognised by their first three letters.
      case K_SERVICES: {
        s.traceservices = value;
        s.no_of_services = 0;
        size_t p = 0;
        while (p < u.size()) {
          while (p < u.size() && is_blank(u[p])) ++p;
          if (p >= u.size()) break;
          size_t q = p;
          while (q < u.size() && !is_blank(u[q])) ++q;
          std::string word = u.substr(p, q - p);
          p = q;
          uint32_t id = 0;
          if (word.compare(0, 3, "HBA") == 0)
            id = CAS_SERVICE_HBA;
          else if (word.compare(0, 3, "CAS") == 0)
            id = CAS_SERVICE_CAS;
          else
            return cfg_error("SERVICES");
          bool dup = false;
          // Dropping repeats also bounds the list: with two known services it never holds more
          // than two entries, whatever the length of the line.
          for (int k = 0; k < s.no_of_services; ++k) dup = dup || s.services[k] == id;
          if (!dup) s.services[s.no_of_services++] = id;
        }
        break;
      }
      case K_NONE:
        break;
    }
  }
  if (s.tracefile.empty()) s.tracefile = cas__default_tracefile;
  if (s.tracelevel.empty()) s.tracelevel = cas__default_tracelevel;
  if (!s.trace) s.tracelevel = kOffLevels;
  // The host identity library takes its file names from these variables: set them whatever
  // the file said, so the library always works on the daemon's own files.
  set_file_var("QKSEC_TESTING_PVTK_FILE", s.private_key);
  set_file_var("QKSEC_TESTING_PUBK_FILE", s.public_key);
  set_file_var("QKSEC_TESTING_THL_FILE", s.thl);
  return result;
}

// A configured trace file is checked before use: the path needs a slash, must be shorter than 4096
// bytes, must not name a directory, and its parent directory must exist. If not, the default file
// takes its place.
int cas__setup_trace() {
  cas_settings& s = cas_cfg;
  std::string replaced;
  if (s.tracefile != cas__default_tracefile) {
    std::string resolved = qk::path(s.tracefile);
    struct stat st {};
    size_t slash = s.tracefile.rfind('/');
    bool bad = s.tracefile.size() >= 4096 || slash == std::string::npos ||
               (stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (!bad) {
      // The parent is the part before the last slash; for a file directly under the root, such as
      // "/trace", that part would be empty, so the slash itself is kept.
      std::string dir = qk::path(s.tracefile.substr(0, slash == 0 ? 1 : slash));
      bad = stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    }
    if (bad) {
      replaced = s.tracefile;
      s.tracefile = cas__default_tracefile;
    }
  }
  // Both masks act on the whole process and the second stays in force: 077 leaves new directories
  // to the owner, 0177 then limits new files to mode 0600.
  umask(077);
  if (s.tracefile == cas__default_tracefile) {
    cas__create_directory(qk::path("/var/qk/IW/log/qksec").c_str(), 0700);
    cas__create_directory(qk::path("/var/qk/IW/log/qksec/qkcasd").c_str(), 0700);
    cu_clear_error_1();
  }
  umask(0177);
  cas__trace_register_qkcas();
  // The replacement was noted earlier but can be recorded only now, after the component is
  // registered.
  if (!replaced.empty())
    tr_record_strings_1(kCasTrace, CTP_TRACEFILE_REPLACED, replaced, s.tracefile);
  int rc = 0;
  if (s.trace) {
    // A size from 1 to 4095 is raised to 4096; 0 means that no size is set and the library keeps
    // its own.
    if (s.tracesize > 0 && s.tracesize < 4096) s.tracesize = 4096;
    rc = tr_set_filename_1(s.tracefile.c_str());
    if (rc == 0 && s.tracesize) rc = tr_set_size_1(s.tracesize);
    if (rc == 0 && !s.tracelevel.empty()) rc = tr_set_trace_levels_1(s.tracelevel.c_str());
  } else {
    tr_set_trace_levels_1(s.tracelevel.c_str());
  }
  if (cas_tr_at(CAS_TR_PERF, {1, 2, 3, 4, 7})) {
    char name[4097] = {};
    if (tr_get_filename_1(name, sizeof name) != 0) std::strcpy(name, "unknown");
    tr_record_strings_1(kCasTrace, CTP_PERF_SETUP,
                        std::to_string(cas__trace_detail_levels[CAS_TR_PERF]), name,
                        std::to_string(tr_get_size_1()));
  }
  return rc;
}
