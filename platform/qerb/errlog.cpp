// Error-log records: the message maker and the logging call.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/errlog_line.h"
#include "platform/qerb/internal.h"
#include "platform/qerb/qerb.h"
#include "platform/qerb/qerb_msgtbl.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"

namespace qb {

namespace {

thread_local int t_error = 0;
std::atomic<int> g_facility{LOG_USER};

// What qb_mk_syslog_msg_1 last built on this thread, so that the record written from that
// buffer can carry the template name and the decoded fields.
struct MadeMessage {
  const char* buf = nullptr;
  std::string text;
  std::string label;
  std::string fields;
};
thread_local MadeMessage t_made;

std::string collapse_blanks(const char* s) {
  std::string out;
  bool blank = false;
  for (; s && *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c < 0x20 || c == 0x7f ? '?' : char(c);
  }
  return out;
}

std::string hex_bytes(const uint8_t* p, size_t n) {
  std::string s = "0x";
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// One detail field's value as text.
std::string decode_field(const uint8_t* p, size_t have, uint32_t length, uint32_t display) {
  char b[32];
  switch (display) {
    case QB_DETAIL_TEXT: {
      size_t n = 0;
      while (n < have && p[n] != 0) ++n;
      std::string s(reinterpret_cast<const char*>(p), n);
      return collapse_blanks(s.c_str());
    }
    case QB_DETAIL_DEC:
      if (have == length) {
        if (length == 1) return std::to_string(int(int8_t(p[0])));
        if (length == 2) {
          int16_t v;
          std::memcpy(&v, p, 2);
          return std::to_string(v);
        }
        if (length == 4) {
          int32_t v;
          std::memcpy(&v, p, 4);
          return std::to_string(v);
        }
        if (length == 8) {
          int64_t v;
          std::memcpy(&v, p, 8);
          return std::to_string(v);
        }
      }
      return hex_bytes(p, have);
    default:
      if (have == length && length == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        std::snprintf(b, sizeof b, "0x%08X", v);
        return b;
      }
      if (have == length && length == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        std::snprintf(b, sizeof b, "0x%016llX", (unsigned long long)v);
        return b;
      }
      return hex_bytes(p, have);
  }
}

std::string decode_fields(const qb_err_tbl_t* row, const void* detail, int detail_len,
                          nl_catd cat) {
  std::string out;
  const uint8_t* d = static_cast<const uint8_t*>(detail);
  size_t len = (d != nullptr && detail_len > 0) ? size_t(detail_len) : 0;
  size_t off = 0;
  for (uint32_t i = 0; row->error_detail != nullptr && i < row->number_detail; ++i) {
    const qb_err_detail_t& f = row->error_detail[i];
    if (off >= len) break;
    size_t have = f.length < len - off ? f.length : len - off;
    const char* label = f.label ? f.label : "";
    if (cat != (nl_catd)-1) label = ::catgets(cat, int(f.label_set), int(f.label_msg), label);
    if (!out.empty()) out += "; ";
    out += collapse_blanks(label);
    out += ": ";
    out += decode_field(d + off, have, f.length, f.display_type);
    off += f.length;
  }
  return out;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// The sequence number of the file's last line (0 for an empty file or a damaged tail).
uint64_t last_seq(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return 0;
  off_t want = st.st_size < 65536 ? st.st_size : 65536;
  std::string buf(size_t(want), '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), st.st_size - want);
  if (n <= 0) return 0;
  buf.resize(size_t(n));
  while (!buf.empty() && buf.back() == '\n') buf.pop_back();
  size_t nl = buf.find_last_of('\n');
  std::string last = nl == std::string::npos ? buf : buf.substr(nl + 1);
  ErrlogRecord r;
  return parse_errlog_line(last, &r) ? r.seq : 0;
}

// Appends the record to the error-log file, opened for this record only. True when written.
bool append_errlog(ErrlogRecord& r) {
  std::string path = errlog_path();
  if (qk::make_parent_dirs(path, 0755) != 0 && errno != EEXIST) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = false;
  if (::flock(fd, LOCK_EX) == 0) {
    r.seq = last_seq(fd) + 1;
    ok = write_all(fd, encode_errlog_line(r));
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int set_error(int id) {
  t_error = id;
  // The reason also stands as the thread's current error package, where callers of the
  // common utilities read it.
  if (id == 0)
    cu_clear_error_1();
  else
    cu_tbl_set_error_1(id, nullptr, &cu_msgset_qerb_lib, QBMSG_2615_001, id);
  return id;
}

int generic_facility() { return g_facility.load(); }
void set_daemon_facility() { g_facility.store(LOG_DAEMON); }

std::string time_text(const struct timeval& tv) {
  struct tm tm {};
  time_t s = tv.tv_sec;
  ::localtime_r(&s, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, long(tv.tv_usec));
  return buf;
}

std::string process_name() {
  const char* p = std::getenv("QERBPNAME");
  if (p != nullptr && *p != '\0') return p;
  return program_invocation_short_name;
}

std::string dump_name() {
  std::string n = process_name();
  for (char& c : n)
    if (c == '/') c = '_';
  if (n.empty() || n == "." || n == "..") n = "qerb";
  return n;
}

std::string node_addr25() {
  const char* a = std::getenv("QERBADDR");
  if (a != nullptr && std::strlen(a) == 25 && qerb::is_b64_text(a, 24) &&
      (a[24] == '.' || a[24] == '/'))
    return a;
  static std::once_flag once;
  static std::string computed;
  std::call_once(once, [] {
    std::string a24;
    char type = 0;
    if (qerb::qb_get_ipaddr(0, nullptr, &a24, &type) == qerb::QERB_SUCCESS) computed = a24 + type;
  });
  return computed;
}

struct timeval unique_time() {
  static std::mutex mu;
  static struct timeval last {};
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  std::lock_guard<std::mutex> lock(mu);
  if (now.tv_sec < last.tv_sec || (now.tv_sec == last.tv_sec && now.tv_usec <= last.tv_usec)) {
    now = last;
    if (++now.tv_usec >= 1000000) {
      now.tv_usec = 0;
      ++now.tv_sec;
    }
  }
  last = now;
  return now;
}

int send_syslog(int facility, int priority, const std::string& message) {
  std::string sock = qk::path("/dev/log");
  struct stat st {};
  if (::stat(sock.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (sock.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  char head[96];
  std::snprintf(head, sizeof head, "<%d>%s %s[%d]: ", facility | priority, stamp,
                process_name().substr(0, 32).c_str(), int(::getpid()));
  std::string dgram = head + message;
  // A socket for this message only: a daemon that closes every descriptor when it detaches
  // must not leave us writing into a descriptor number that now belongs to something else.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
    if (ok) {
      std::string m = type == SOCK_STREAM ? dgram + '\0' : dgram;
      ok = ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
    }
    int err = errno;
    ::close(fd);
    if (ok) return 1;
    if (err != EPROTOTYPE) return -1;
  }
  return -1;
}

}  // namespace qb

using namespace qb;

extern "C" {

int qb_recorded_1(int rc) {
  switch (rc) {
    case QB_OK:
    case QB_ATT_DETAIL_BOTH:
    case QB_ATT_NO_RESOURCE:
    case QB_ATT_NO_SOURCE:
    case QB_ATT_NO_DESCRIPTION:
    case QB_ATT_NO_CATALOG_MSG:
    case QB_ATT_DUMP_COPY:
    case QB_ATT_NO_TEXT:
    case QB_ATT_NO_DETAILS:
    case QB_ATT_DETAIL_CUT:
    case QB_ATT_RECORD_CUT:
      return 1;
    default:
      return 0;
  }
}

int qb_get_error_id_1(void) { return qb::t_error; }

int qb_init_1(int) {
  set_daemon_facility();
  std::string addr = node_addr25();
  if (std::getenv("QERBPNAME") == nullptr) ::setenv("QERBPNAME", program_invocation_short_name, 0);
  if (addr.empty()) return set_error(QB_ERR_ENV_SETUP);
  const char* cur = std::getenv("QERBADDR");
  if (cur == nullptr || addr != cur) ::setenv("QERBADDR", addr.c_str(), 1);
  return set_error(QB_OK);
}

int qb_mk_syslog_msg_1(const qb_err_tbl_t* row, const void* detail, int detail_len, char* buf,
                       int size, nl_catd cat) {
  if (row == nullptr || buf == nullptr || size < 1) return -1;
  const char* desc = row->desc_default_msg ? row->desc_default_msg : "";
  if (cat != (nl_catd)-1)
    desc = ::catgets(cat, int(row->desc_set_number), int(row->desc_msg_number), desc);
  std::string label = row->error_label ? row->error_label : "";
  std::string fields = decode_fields(row, detail, detail_len, cat);
  std::string text = label.empty() ? collapse_blanks(desc) : label + ": " + collapse_blanks(desc);
  if (!fields.empty()) text += " " + fields;
  if (text.size() > size_t(size - 1)) text.resize(size_t(size - 1));
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  t_made.buf = buf;
  t_made.text = text;
  t_made.label = label;
  t_made.fields = fields;
  return int(text.size());
}

int qb_log_error_1(qb_eid_t fid, const char* assoc_fid, const char* resource, const char* product,
                   const char* file, const char* version, int line, int, int event_type,
                   uint32_t template_id, const void* detail, int detail_len,
                   const char* detail_file, const char* text) {
  auto empty = [](const char* s) { return s == nullptr || *s == '\0'; };
  int attention = QB_OK;
  auto note = [&](int id) {
    if (attention == QB_OK) attention = id;
  };
  if (fid) fid[0] = '\0';

  ErrlogRecord r;
  struct timeval tv = unique_time();
  r.time = time_text(tv);
  r.epoch = tv.tv_sec;
  r.templ = template_id;
  r.event = event_type;
  r.resource = empty(resource) ? "" : resource;
  r.assoc = empty(assoc_fid) ? "" : std::string(assoc_fid).substr(0, QB_EID_LEN);
  r.product = empty(product) ? "" : product;
  r.file = empty(file) ? "" : file;
  r.version = empty(version) ? "" : version;
  r.line = line;
  r.process = process_name() + "[" + std::to_string(::getpid()) + "]";
  r.text = empty(text) ? "" : text;

  bool both = detail != nullptr && detail_len > 0 && !empty(detail_file);
  if (both) note(QB_ATT_DETAIL_BOTH);
  if (empty(resource)) note(QB_ATT_NO_RESOURCE);
  if (empty(file) || empty(version) || line <= 0) note(QB_ATT_NO_SOURCE);
  if (empty(text)) note(QB_ATT_NO_TEXT);

  int len = detail != nullptr && detail_len > 0 ? detail_len : 0;
  bool cut = len > QB_MAX_DETAIL;
  if (cut) len = QB_MAX_DETAIL;
  if (!empty(text) && t_made.buf == text && t_made.text == text) {
    r.label = t_made.label;
    r.details = t_made.fields;
  } else if (len > 0) {
    r.details = hex_bytes(static_cast<const uint8_t*>(detail), size_t(len));
  }
  if (!both && !empty(detail_file)) {
    std::string copy;
    std::string pname = dump_name();
    if (qerb::qb_make_dump_file_copy(0, nullptr, detail_file, &copy, pname.c_str()) ==
        qerb::QERB_SUCCESS)
      r.dump = copy;
    else
      note(QB_ATT_DUMP_COPY);
  }

  int priority = qerb::qb_determine_bsd_priority(event_type);
  std::string addr = node_addr25();
  char eid[qerb::kEidSize] = {};
  int grc = qerb::QERB_FAILURE;
  if (!addr.empty()) {
    if (template_id != 0)
      grc = qerb::generate_eid_with_addr(0, nullptr, nullptr, template_id, -1, 0, addr, &tv,
                                         nullptr, eid);
    else
      grc = qerb::generate_eid_with_addr(0, nullptr, nullptr, 0, generic_facility(), priority, addr,
                                         &tv, nullptr, eid);
  }
  if (grc != qerb::QERB_SUCCESS) eid[0] = '\0';
  r.eid = eid;

  bool logged = append_errlog(r);
  std::string msg = "QERB " + (r.eid.empty() ? std::string("-") : r.eid) + " " +
                    (r.assoc.empty() ? std::string("-") : r.assoc) + " " +
                    (r.resource.empty() ? std::string("-") : r.resource) + ": " + r.text;
  int sent = send_syslog(template_id != 0 ? LOG_USER : generic_facility(), priority, msg);
  if (!logged && sent != 1) return set_error(QB_ERR_NOT_RECORDED);
  if (fid && !r.eid.empty()) std::memcpy(fid, r.eid.c_str(), r.eid.size() + 1);
  if (r.eid.empty()) return set_error(QB_ERR_NO_FID);
  if (attention == QB_OK && cut) attention = QB_ATT_DETAIL_CUT;
  if (attention == QB_OK && len == 0 && empty(detail_file)) attention = QB_ATT_NO_DETAILS;
  return set_error(attention);
}

}  // extern "C"
