/*
 * Implements both ends of a request protocol between commands, a master process and the subsystems
 * it controls, with the tracing, word splitting, /proc reading and socket helpers they need. A
 * command opens a Channel, which picks a local datagram socket, UDP or TCP from the host name,
 * sends one encoded request and then reads packets through next_packet, which tells their kinds
 * apart. Status and request conversations run over several calls, so their channel is kept per
 * thread between calls and the continuation word must start as CONT_NEW. A subsystem takes the
 * return address out of a request with kebrrqs and answers through kebsrpy.
 */
#include "platform/keb/keb.h"
#include "platform/keb/keb_secure.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <memory>
#include <mutex>

#include "common/qk/codec.h"
#include "common/qk/path.h"

namespace keb {

// ---- trace ----------------------------------------------------------------------------------

namespace {
std::string g_trace_header = "keb";
std::string g_trace_file;
// Zero or less means no limit.
int g_trace_lines = 0;
// Counts what this process has written since it last emptied the file, not the lines already in
// it.
int g_trace_written = 0;
}  // namespace

void set_keb_trace_header(const char* h) { g_trace_header = h ? h : ""; }
void set_keb_trace_file(const char* f) { g_trace_file = f ? f : ""; }
void set_keb_trace_loglines(int n) { g_trace_lines = n; }
void set_kebdb_trace_file(const char*) {}

// Does nothing until a trace file is set. The file is opened and closed for each line, so one that
// was removed or renamed is simply made again. With a limit of 3, three lines are written, and the
// fourth call empties the file and becomes its first line. Text beyond 2047 bytes is cut.
void keb_trace(const char* fmt, ...) {
  if (g_trace_file.empty()) return;
  if (g_trace_lines > 0 && g_trace_written >= g_trace_lines) {
    // Start the file again rather than let it grow without bound.
    ::truncate(g_trace_file.c_str(), 0);
    g_trace_written = 0;
  }
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  int fd = ::open(g_trace_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  // The line is put together first and written in one call under O_APPEND, so that it goes to the
  // end of the file as a whole.
  std::string l = g_trace_header + "[" + std::to_string(::getpid()) + "] " + buf + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
  ++g_trace_written;
}

// ---- word splitting -------------------------------------------------------------------------

int keb_split_words(std::string_view s, std::vector<std::string>& words) {
  words.clear();
  // Work on wide characters so that a multibyte character is never split; text that is not
  // valid in the locale is taken byte by byte.
  std::wstring w;
  {
    std::mbstate_t st{};
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
      wchar_t wc;
      size_t n = std::mbrtowc(&wc, p, left, &st);
      // A NUL byte ends the text here, even when the view goes on after it.
      if (n == 0) break;
      // An invalid or an incomplete sequence counts as one byte of its own value. The conversion
      // state is reset, as it is undefined after a failure.
      if (n == size_t(-1) || n == size_t(-2)) {
        wc = wchar_t(static_cast<unsigned char>(*p));
        n = 1;
        st = {};
      }
      w.push_back(wc);
      p += n;
      left -= n;
    }
  }
  auto to_mb = [](const std::wstring& ws) {
    std::string out;
    std::mbstate_t st{};
    char buf[MB_LEN_MAX];
    for (wchar_t c : ws) {
      size_t n = std::wcrtomb(buf, c, &st);
      if (n == size_t(-1)) {
        // Bytes taken over singly on the way in may have no multibyte form; they go back out as
        // the byte they were.
        out.push_back(char(c));
        st = {};
      } else {
        out.append(buf, n);
      }
    }
    return out;
  };
  size_t i = 0, n = w.size();
  while (i < n) {
    while (i < n && std::iswspace(w[i])) ++i;
    if (i >= n) break;
    std::wstring word;
    bool done = false;
    while (i < n && !done) {
      wchar_t c = w[i];
      // Any white space is skipped between words, but only a blank ends one: a tab inside a word
      // stays part of it.
      if (c == L' ') break;
      // The backslash is kept together with the character after it, so an escaped blank or quote
      // neither ends the word nor opens a quotation. At the end of the text i may pass n, which
      // the loop conditions allow for.
      if (c == L'\\') {
        word.push_back(c);
        if (i + 1 < n) word.push_back(w[i + 1]);
        i += 2;
        continue;
      }
      if (c == L'\'' || c == L'"') {
        // Quotes that open a word are removed, quotes further inside are kept. 'x y' z gives the
        // words x y and z, while a"b c" stays a"b c" with its quotes. An empty pair at the start
        // gives an empty word.
        bool at_start = word.empty();
        size_t j = i + 1;
        std::wstring inner;
        while (j < n && w[j] != c) {
          // An escaped quote does not close the quotation; both characters are stored.
          if (w[j] == L'\\' && j + 1 < n) {
            inner.push_back(w[j]);
            inner.push_back(w[j + 1]);
            j += 2;
            continue;
          }
          inner.push_back(w[j]);
          ++j;
        }
        bool closed = j < n;
        if (at_start) {
          word = inner;
        } else {
          word.push_back(c);
          word += inner;
          if (closed) word.push_back(c);
        }
        // The word ends at the closing quote; the character after it is dropped.
        i = closed ? j + 2 : j;
        done = true;
        continue;
      }
      word.push_back(c);
      ++i;
    }
    words.push_back(to_mb(word));
  }
  return 0;
}

// ---- process entries ------------------------------------------------------------------------

static bool read_small(const std::string& path, std::string& out) {
  // Fails only if the file can't be opened. A read error ends the loop like the end of the file,
  // and what was read until then is returned. Reading stops once more than 65536 bytes are held.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  out.clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  return true;
}

int keb_getprocs(pid_t pid, keb_procsinfo& pi) {
  // Cleared before anything can fail, so a caller never sees values of an earlier process. The
  // result is 1 when the record is complete and -1 otherwise.
  pi = keb_procsinfo{};
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat, status;
  if (!read_small(dir + "/stat", stat)) return -1;
  // The command name may itself hold blanks and parentheses, so it runs from the first opening to
  // the last closing one: "12 (a) b) S 1" gives "a) b", and the numeric fields are read after
  // that.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return -1;
  std::string comm = stat.substr(open + 1, close - open - 1);
  // Only the part after the last slash is kept, so "kworker/0:1" becomes "0:1".
  auto slash = comm.rfind('/');
  if (slash != std::string::npos) comm = comm.substr(slash + 1);
  std::snprintf(pi.pi_comm, sizeof pi.pi_comm, "%s", comm.c_str());
  char state = 0;
  long ppid = 0, pgrp = 0, sid = 0, tty = 0;
  unsigned long long start = 0;
  // Fields after the command: 3 state, 4 ppid, 5 pgrp, 6 session, 7 tty, ..., 22 start time.
  int got = std::sscanf(stat.c_str() + close + 1,
                        " %c %ld %ld %ld %ld %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                        "%*d %llu",
                        &state, &ppid, &pgrp, &sid, &tty, &start);
  // Skipped fields do not count as conversions, so 6 means that all values wanted here were read.
  if (got < 6) return -1;
  pi.pi_pid = uint32_t(pid);
  pi.pi_ppid = uint32_t(ppid);
  pi.pi_pgrp = uint32_t(pgrp);
  pi.pi_sid = uint32_t(sid);
  pi.pi_ttyp = uint32_t(tty);
  // Cut to 32 bits. It is good for comparing with another value obtained here, as keb_process_gone
  // does, not as a full time.
  pi.pi_start = uint32_t(start);
  switch (state) {
    case 'D':
      pi.pi_state = 5;
      break;
    case 'R':
      pi.pi_state = 4;
      break;
    case 'S':
    case 'T':
      pi.pi_state = 3;
      break;
    case 'Z':
      pi.pi_state = 2;
      break;
    default:
      pi.pi_state = 0;
  }
  // The user comes from the status file, as the stat line does not carry it. The first number
  // after "Uid:" is the real user id.
  if (!read_small(dir + "/status", status)) return -1;
  size_t pos = 0;
  while (pos < status.size()) {
    size_t eol = status.find('\n', pos);
    std::string line = status.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    size_t b = line.find_first_not_of(" \t");
    if (b != std::string::npos && line.compare(b, 3, "Uid") == 0) {
      size_t k = b + 3;
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
      if (k < line.size() && line[k] == ':') {
        pi.pi_uid = uint32_t(std::strtoul(line.c_str() + k + 1, nullptr, 10));
        return 1;
      }
    }
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return -1;
}

// The start time guards against a process number that was given out again: the same pid with
// another start is a different process. A start of 0 means unknown and skips that check. A process
// whose entry can't be read counts as gone.
bool keb_process_gone(pid_t pid, uint32_t start) {
  keb_procsinfo pi;
  if (keb_getprocs(pid, pi) < 0) return true;
  if (pi.pi_state == 2) return true;  // a zombie has ended
  return start != 0 && pi.pi_start != start;
}

// ---- sockets --------------------------------------------------------------------------------

std::string keb_master_path() { return qk::path("/dev/KEB"); }
std::string keb_unix_dir() { return qk::path("/dev/.KEB-unix"); }
std::string keb_kebd_path() { return qk::path("/dev/.KEB-unix/KEBD"); }
std::string keb_tunnel_path() { return qk::path("/dev/.KEB-unix/KEBtunnel"); }

static int fill_unix(sockaddr_un* a, const std::string& p) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The path has to leave room for its terminating NUL, which comes from the memset;
  // keb_what_sockaddr_size relies on it when it uses strlen.
  if (p.size() >= sizeof a->sun_path) return KEB_E_BAD_RETADDR;
  std::memcpy(a->sun_path, p.data(), p.size());
  return 0;
}

// Kind 0 is the master's address, kind 1 a new return address for one requester, and anything else
// the tunnel's. Kind 1 only forms a name; nothing is created until the socket is bound.
int kebafunixsockaddr(sockaddr_un* addr, int kind) {
  static std::atomic<unsigned> counter{0};
  switch (kind) {
    case 0:
      return fill_unix(addr, keb_master_path());
    case 1: {
      unsigned r = 0;
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ssize_t n = ::read(fd, &r, sizeof r);
        (void)n;
        ::close(fd);
      }
      char name[64];
      // Process number and counter keep the names of running processes and their threads apart.
      // The random part separates them from names left by an earlier process with the same number,
      // and stays 0 if it can't be read.
      std::snprintf(name, sizeof name, "/s%d.%u.%08x", int(::getpid()), counter++, r);
      return fill_unix(addr, keb_unix_dir() + name);
    }
    default:
      return fill_unix(addr, keb_tunnel_path());
  }
}

socklen_t keb_what_sockaddr_size(const sockaddr_un* a) {
  return socklen_t(offsetof(sockaddr_un, sun_path) + std::strlen(a->sun_path) + 1);
}

// Returns the descriptor, or a negative code. Without an address the socket stays unbound. With
// one, a name left in the file system is removed first, since bind refuses a name that exists.
int keb_setup_socket(const sockaddr_un* addr, int type, int sndbuf, int rcvbuf) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return KEB_E_SOCKET_CREATE;
  if (sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (addr) {
    ::unlink(addr->sun_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(addr), keb_what_sockaddr_size(addr)) != 0) {
      // close may change errno, so the reason bind failed is put back for the caller.
      int e = errno;
      ::close(fd);
      errno = e;
      return KEB_E_SOCKET_CREATE;
    }
  }
  return fd;
}

int kebsendpkt(int fd, const void* pkt, size_t size, int flags, const sockaddr* to,
               socklen_t tolen) {
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an error code; without it SIGPIPE could end the
    // process.
    ssize_t n = ::sendto(fd, pkt, size, flags | MSG_NOSIGNAL, to, tolen);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    // A caller that must not wait (a daemon answering clients) sees the full receiver at once.
    if (flags & MSG_DONTWAIT) return KEB_E_REPLY_SEND;
    if (errno == ENOBUFS || errno == EAGAIN) {
      // A full receiver: give it a moment rather than lose the packet.
      ::poll(nullptr, 0, 2);
      static thread_local int tries = 0;
      if (++tries < 500) continue;
      tries = 0;
    }
    return KEB_E_REPLY_SEND;
  }
}

int kebrecvpkt(int fd, void* buf, size_t size, int flags, sockaddr* from, socklen_t* fromlen,
               int timeout_ms) {
  for (;;) {
    // A negative time-out skips the poll and blocks in recvfrom. Expiry returns 0, the same as an
    // empty datagram, so callers treat both as no reply. After an interrupted poll the full time
    // starts again.
    if (timeout_ms >= 0) {
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return KEB_E_SOCKET_CALL;
      if (r == 0) return 0;
    }
    ssize_t n = ::recvfrom(fd, buf, size, flags, from, fromlen);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KEB_E_SOCKET_CALL;
    return int(n);
  }
}

namespace {
// One unbound datagram socket of `domain` for the whole process, made at first use; threads
// that race to make it keep the first one.
int shared_dgram_socket(std::atomic<int>& slot, int domain) {
  int fd = slot.load();
  if (fd >= 0) return fd;
  int made = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (made < 0) return -1;
  int expected = -1;
  // The slot is filled only if it still holds -1. A thread that loses the race closes its own
  // socket, and the failed exchange has put the winner's descriptor into expected, which is
  // returned.
  if (slot.compare_exchange_strong(expected, made)) return made;
  ::close(made);
  return expected;
}
}  // namespace

namespace {
int send_bounded(int fd, const void* pkt, size_t size, const sockaddr* to, socklen_t tolen,
                 int wait_ms);
}  // namespace

// Sends one datagram without a return address. A negative wait_ms leaves the waiting to
// kebsendpkt; 0 means a single try, and a positive value bounds the wait for a full receiver.
int keb_send_to_path(const std::string& path, const void* pkt, size_t size, int wait_ms) {
  static std::atomic<int> shared{-1};
  int fd = shared_dgram_socket(shared, AF_UNIX);
  if (fd < 0) return KEB_E_REPLY_SEND;
  sockaddr_un a;
  if (fill_unix(&a, path) != 0) return KEB_E_REPLY_SEND;
  if (wait_ms >= 0)
    return send_bounded(fd, pkt, size, reinterpret_cast<sockaddr*>(&a), keb_what_sockaddr_size(&a),
                        wait_ms);
  return kebsendpkt(fd, pkt, size, 0, reinterpret_cast<sockaddr*>(&a), keb_what_sockaddr_size(&a));
}

// ---- the master's lock ----------------------------------------------------------------------

namespace {
// Stays open for as long as the lock is wanted: a record lock goes away when the process closes
// any descriptor of that file.
int g_lock_fd = -1;
}

// Works in two steps. Phase 0 takes the lock, and any other phase writes the process number into
// the file already locked. The lock belongs to the process that took it and is not inherited by a
// forked child.
int lock_kebmstr(int phase) {
  std::string p = qk::path("/var/run/kebmstr.lock");
  if (phase == 0) {
    if (qk::make_parent_dirs(p, 0755) != 0) return -1;
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // Only a lock file of root's counts: anyone else's could be held to keep the master out.
    if (::fstat(fd, &st) != 0 || st.st_uid != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    ::fchmod(fd, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait, so a second master fails here at once instead of hanging.
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
      ::close(fd);
      return -1;
    }
    g_lock_fd = fd;
    return 0;
  }
  if (g_lock_fd < 0) return -1;
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since a shorter number written over a longer one would leave old digits behind
  // it.
  if (::ftruncate(g_lock_fd, 0) != 0) return -1;
  return ::pwrite(g_lock_fd, pid.data(), pid.size(), 0) == ssize_t(pid.size()) ? 0 : -1;
}

void unlock_kebmstr() {
  if (g_lock_fd >= 0) {
    ::close(g_lock_fd);
    // Closing the descriptor released the lock; the file itself stays. The reset makes a second
    // call harmless and lets a later phase 1 fail.
    g_lock_fd = -1;
  }
}

// ---- requests -------------------------------------------------------------------------------

int keb_reply_timeout_ms() {
  const char* t = std::getenv("KEB_TIMEOUT");
  if (t && *t) {
    // KEB_TIMEOUT is in seconds, and 1 to 3599 are accepted: "45" gives 45000 ms. Zero, negative,
    // larger or non-numeric values fall through to 30 seconds.
    long v = std::strtol(t, nullptr, 10);
    if (v > 0 && v < 3600) return int(v * 1000);
  }
  return 30000;
}

// Binds a socket under a name of its own, to which the master and the subsystems send their
// replies. A constructor can't return a code, so a failure is kept in err_ and handed out by
// send_master.
ReturnSocket::ReturnSocket() {
  sockaddr_un a;
  if (kebafunixsockaddr(&a, 1) != 0) {
    err_ = KEB_E_BAD_RETADDR;
    return;
  }
  fd_ = keb_setup_socket(&a, SOCK_DGRAM, 0, 65536);
  if (fd_ < 0) {
    fd_ = -1;
    err_ = KEB_E_HOST_UNREACHABLE;  // no /dev/.KEB-unix: no master has run here
    return;
  }
  // Remembered for the destructor, which has to remove the name as well as close the socket. Mode
  // 0600 leaves sending to this socket to its owner and root.
  path_ = a.sun_path;
  ::chmod(path_.c_str(), 0600);
}

ReturnSocket::~ReturnSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

// Sent from the bound socket, so the kernel gives the receiver this socket's address. Any failure
// to send is reported as an unreachable host.
int ReturnSocket::send_master(const std::vector<uint8_t>& pkt) {
  if (fd_ < 0) return err_;
  sockaddr_un m;
  fill_unix(&m, keb_master_path());
  int n = kebsendpkt(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&m),
                     keb_what_sockaddr_size(&m));
  return n < 0 ? KEB_E_HOST_UNREACHABLE : n;
}

int ReturnSocket::recv(std::vector<uint8_t>& pkt, int timeout_ms) {
  // Room for the largest packet taken here; a longer datagram is cut to 8192 bytes. After a
  // time-out or failure the packet is left empty.
  pkt.assign(8192, 0);
  int n = kebrecvpkt(fd_, pkt.data(), pkt.size(), 0, nullptr, nullptr, timeout_ms);
  pkt.resize(n > 0 ? size_t(n) : 0);
  return n;
}

// An empty name, localhost and this machine's own name are accepted without a lookup. Any other
// name must resolve, and a single address outside loopback makes it remote.
bool keb_host_is_local(const std::string& host) {
  if (host.empty() || host == "localhost") return true;
  char me[256] = {};
  if (::gethostname(me, sizeof me - 1) == 0 && host == me) return true;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool local = true;
  for (addrinfo* r = res; r; r = r->ai_next) {
    if (r->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(r->ai_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) local = false;
    } else if (r->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(r->ai_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) local = false;
    }
  }
  ::freeaddrinfo(res);
  return local;
}

// Makes a Channel use TCP for a loopback host too; a remote host gets TCP whatever it says.
bool kebflag_R = false;
// A non-empty user name makes the start, stop and status requests carry the extended part with
// name and password.
std::string kebargusername, kebarguserpass;

int kebgetport() {
  const char* p = std::getenv("KEB_PORT");
  if (p && *p) {
    // Ports 1 to 65535 are accepted; anything else falls back to 6920.
    long v = std::strtol(p, nullptr, 10);
    if (v > 0 && v < 65536) return int(v);
  }
  return 6920;
}

// Puts three big-endian words before the packet: the header's size, the packet's size and the
// method. Header and packet go out from one buffer, and the result counts the packet alone.
int kebsendtcppkt(int fd, const uint8_t* pkt, size_t size, int flags, uint32_t method) {
  std::vector<uint8_t> b(TCPHDR_SIZE + size);
  qk::put_be32(b.data(), uint32_t(TCPHDR_SIZE));
  qk::put_be32(b.data() + 4, uint32_t(size));
  qk::put_be32(b.data() + 8, method);
  if (size) std::memcpy(b.data() + TCPHDR_SIZE, pkt, size);
  size_t off = 0;
  while (off < b.size()) {
    // A stream may take only part of the buffer, so the rest is sent from where the last call
    // stopped.
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KEB_E_REPLY_SEND;
    off += size_t(n);
  }
  return int(size);
}

namespace {

// Reads exactly n bytes; false on time-out, end or failure.
bool read_full(int fd, uint8_t* p, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    // The time-out is for each wait, not for the whole read: a sender that keeps delivering a few
    // bytes can take longer in total.
    int r = ::poll(&pf, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(fd, p + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

// Looks at IPv4 addresses only. out is set to the first one, and only when every address is in
// 127.x.x.x; otherwise it keeps its old value.
bool all_loopback(const std::string& host, sockaddr_in& out) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = true;
  for (addrinfo* r = res; r; r = r->ai_next) {
    auto* in = reinterpret_cast<sockaddr_in*>(r->ai_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) ok = false;
  }
  if (ok) out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

int kebrecvtcppkt(int fd, std::vector<uint8_t>& pkt, size_t max, int timeout_ms,
                  uint32_t* method) {
  uint8_t h[TCPHDR_SIZE];
  pkt.clear();
  // A time-out and the end of the connection both return 0, as for a datagram that did not come.
  if (!read_full(fd, h, sizeof h, timeout_ms)) return 0;
  uint32_t hl = qk::get_be32(h), len = qk::get_be32(h + 4);
  if (method) *method = qk::get_be32(h + 8);
  // The length comes from the other end, so it is checked against max before memory is reserved
  // for it.
  if (hl != TCPHDR_SIZE || len > max) return KEB_E_SOCKET_CALL;
  pkt.resize(len);
  if (len && !read_full(fd, pkt.data(), len, timeout_ms)) return 0;
  return int(len);
}

// No host name means the local datagram socket. A name that resolves to loopback uses UDP, or TCP
// if kebflag_R is set, and any other host uses TCP with the secure exchange. As with ReturnSocket,
// a failure is kept in err_, which callers test through ok and error.
Channel::Channel(const char* host) {
  std::string h = host ? host : "";
  if (h.empty()) {
    local_ = std::make_unique<ReturnSocket>();
    err_ = local_->ok() ? 0 : local_->error();
    return;
  }
  sockaddr_in to{};
  if (!all_loopback(h, to)) {
    // Another host is reached over TCP only, through the secure channel.
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) {
      err_ = KEB_E_HOST_UNREACHABLE;
      return;
    }
    to = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    ::freeaddrinfo(res);
    secure_ = true;
  }
  to.sin_port = htons(uint16_t(kebgetport()));
  tcp_ = kebflag_R || secure_;
  fd_ = ::socket(AF_INET, (tcp_ ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    err_ = KEB_E_HOST_UNREACHABLE;
    return;
  }
  if (!tcp_) {
    // The master takes UDP requests only from reserved ports (a root process).
    bool bound = false;
    // Goes down from 1023 until a free port is found. Binding a port below 1024 normally needs
    // privilege, so without it the loop runs out and the channel is marked unreachable.
    for (int port = 1023; port >= 600 && !bound; --port) {
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      me.sin_port = htons(uint16_t(port));
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0;
    }
    // Not connected: the subsystem a request is passed on to answers from its own address.
    if (!bound) err_ = KEB_E_HOST_UNREACHABLE;
    to_ = to;
    return;
  }
  if (!secure_) {
    // This host's master takes a plain request over TCP as root's when it comes from a
    // reserved port, as over UDP; others need a user and its password.
    for (int port = 1023; port >= 600; --port) {
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      me.sin_port = htons(uint16_t(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) break;
      if (errno == EACCES || errno == EPERM) break;  // not root: any port
    }
  }
  // A host that drops the connection request must not hold the command for the kernel's own
  // retry time: the connect waits no longer than a reply would.
  int ms = keb_reply_timeout_ms();
  // Split into seconds and microseconds: 45000 ms becomes 45 and 0. On Linux the send time-out
  // bounds connect as well.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    err_ = KEB_E_HOST_UNREACHABLE;
}

// Only the network socket is closed here; the local one belongs to local_, which closes it and
// removes its name.
Channel::~Channel() {
  if (fd_ >= 0) ::close(fd_);
}

int Channel::send_master(const std::vector<uint8_t>& pkt) {
  if (err_) return err_;
  if (local_) return local_->send_master(pkt);
  if (secure_) {
    // The channel authenticates and signs, but does not encrypt: a password stays here. The
    // root user of a trusted host needs none.
    if (!kebarguserpass.empty()) return KEB_E_PASSWORD_CLEAR_CHANNEL;
    // One request per channel: the signature covers this packet alone.
    if (sent_) return KEB_E_HOST_UNREACHABLE;
    // Set before sending, so a failed attempt uses the channel up too.
    sent_ = true;
    return kebsec_client_send(fd_, pkt, keb_reply_timeout_ms());
  }
  if (tcp_)
    return kebsendtcppkt(fd_, pkt.data(), pkt.size()) < 0 ? KEB_E_HOST_UNREACHABLE
                                                          : int(pkt.size());
  ssize_t n = ::sendto(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  return n < 0 ? KEB_E_HOST_UNREACHABLE : int(n);
}

int Channel::recv(std::vector<uint8_t>& pkt, int timeout_ms) {
  if (err_) return err_;
  if (local_) return local_->recv(pkt, timeout_ms);
  if (tcp_) return kebrecvtcppkt(fd_, pkt, 8192, timeout_ms);
  pkt.assign(8192, 0);
  int n = kebrecvpkt(fd_, pkt.data(), pkt.size(), 0, nullptr, nullptr, timeout_ms);
  pkt.resize(n > 0 ? size_t(n) : 0);
  return n;
}

namespace {

enum class Kind { None, Code, Dver, Strt, Rep, Stat, StatEnd };

// Packets carry no type word, so their size tells them apart. The three fixed sizes are tested
// first, and the header is read only once the packet is known to hold one. A status continuation
// wins over the other header-based kinds; a bare header without it ends a status list.
Kind classify(const std::vector<uint8_t>& p) {
  if (p.size() == 2) return Kind::Code;
  if (p.size() == DV_SIZE) return Kind::Dver;
  if (p.size() == SP_SIZE) return Kind::Strt;
  if (p.size() < HDR_SIZE) return Kind::None;
  Hdr h = get_hdr(p.data());
  if (h.cont == CONT_STATUS) return Kind::Stat;
  if (p.size() == HDR_SIZE) return Kind::StatEnd;
  if (p.size() >= KR_MIN_SIZE && p.size() <= KR_SIZE) return Kind::Rep;
  return Kind::None;
}

// The cast gives back the sign: a negative value is an error code, while zero or more is a count
// of replies to expect.
int16_t code_of(const std::vector<uint8_t>& p) { return int16_t(qk::get_h16(p.data())); }

// Receives the next packet that is one of the protocol's; KEB_E_NO_REPLY on time-out.
int next_packet(Channel& s, std::vector<uint8_t>& p, Kind& k) {
  for (;;) {
    // Each packet gets the full reply time. One that fits no kind is dropped and the wait starts
    // afresh, so the time-out limits the silence between packets rather than the whole call.
    int n = s.recv(p, keb_reply_timeout_ms());
    if (n == 0) return KEB_E_NO_REPLY;
    if (n < 0) return n;
    k = classify(p);
    if (k != Kind::None) return 0;
  }
}

DemnReq head(int16_t action, const char* subsys, int pid) {
  DemnReq d;
  d.action = action;
  d.pid = pid;
  d.subsysname = subsys ? subsys : "";
  return d;
}

std::string display_name(const char* subsys) {
  std::string s = subsys ? subsys : "";
  // Removes one leading group or all mark, so that messages show the plain name. The mark itself
  // has to stay in the request.
  if (!s.empty() && (s[0] == GROUP_MARK || s[0] == ALL_MARK)) s = s.substr(1);
  return s;
}

void print_host_down(const char* host) {
  std::string h = host && *host ? host : "the local host";
  keberr(KEB_CLASS_RESULT, KEB_E_HOST_UNREACHABLE, 1, h.c_str(), nullptr, 0, nullptr);
}

}  // namespace

// The master answers first with a code packet holding the number of instances, or a negative
// error, and then with one start reply for each. If a later reply does not come, the error is
// returned and out keeps those already received.
int kebstrt_all(const char* host, const char* subsys, const char* env, const char* args, int rstrt,
                std::vector<StrtReply>& out) {
  out.clear();
  Channel s(host);
  if (!s.ok()) return s.error();
  StartReq r;
  if (!kebargusername.empty()) r.ext = ExtReq{kebargusername, kebarguserpass, ""};
  r.head = head(A_START, subsys, 0);
  r.rstrt = int16_t(rstrt);
  r.args = args ? args : "";
  r.env = env ? env : "";
  int rc = s.send_master(encode_start(r));
  if (rc < 0) return rc;
  std::vector<uint8_t> p;
  Kind k;
  if ((rc = next_packet(s, p, k)) < 0) return rc;
  if (k == Kind::Dver) return KEB_E_VERSION;
  if (k != Kind::Code) return KEB_E_SOCKET_CALL;
  int n = code_of(p);
  if (n < 0) return n;
  while (int(out.size()) < n) {
    if ((rc = next_packet(s, p, k)) < 0) return rc;
    // Other kinds of packet are read and passed over; only start replies count towards n.
    if (k == Kind::Strt) out.push_back(decode_strtreply(p.data()));
  }
  return n;
}

int kebstrt(const char* host, const char* subsys, const char* env, const char* args, int rstrt,
            int print) {
  std::vector<StrtReply> all;
  int n = kebstrt_all(host, subsys, env, args, rstrt, all);
  if (n < 0) {
    if (print && n == KEB_E_HOST_UNREACHABLE) print_host_down(host);
    return n;
  }
  bool group = subsys && subsys[0] == GROUP_MARK;
  int result = 0, first_fail = 0;
  for (const StrtReply& r : all) {
    if (r.pid >= 0) {
      result = r.pid;
      if (print) {
        std::string pid = std::to_string(r.pid);
        keberr(KEB_CLASS_KEB, KEB_OK_STARTED, 1, r.subsysname.c_str(), pid.c_str(), 0, nullptr);
      }
    } else {
      // The first failure decides the result even if later instances start. Replies with 501, a
      // failure and 502 return the failure; without it the result is 502, the last process number.
      if (!first_fail) first_fail = r.pid;
      // With a group the single return code can't say which member failed, so each failure is
      // printed by name.
      if (print && group)
        keberr(KEB_CLASS_RESULT, r.pid, 1, r.subsysname.c_str(), nullptr, 0, nullptr);
    }
  }
  return first_fail ? first_fail : result;
}

namespace {
// Set when a stop times out after the master had reported on every instance. It is cleared at the
// start of each kebstop, so it describes the last stop of this thread only.
thread_local std::string g_stop_unanswered;
}  // namespace

std::string keb_stop_unanswered() { return g_stop_unanswered; }

int kebstop(const char* host, const char* subsys, int pid, int type, int* replen, uint8_t* reply,
            int print) {
  g_stop_unanswered.clear();
  Channel s(host);
  if (!s.ok()) {
    if (print && s.error() == KEB_E_HOST_UNREACHABLE) print_host_down(host);
    return s.error();
  }
  StopStat r;
  r.head = head(A_STOP, subsys, pid);
  if (!kebargusername.empty()) r.ext = ExtReq{kebargusername, kebarguserpass, ""};
  r.parm1 = int16_t(type);
  int rc = s.send_master(encode_stopstat(r));
  if (rc < 0) return rc;
  std::vector<uint8_t> p;
  Kind k;
  if ((rc = next_packet(s, p, k)) < 0) return rc;
  if (k == Kind::Dver) return KEB_E_VERSION;
  if (k != Kind::Code) return KEB_E_SOCKET_CALL;
  int n = code_of(p);
  if (n < 0) return n;
  int masters = 0, result = 0;
  // The master's replies and the instances' own final replies come from different senders, so
  // they interleave in any order: the count of stops passed on and of final replies decide the
  // end, and the names only say which instance left its reply out.
  std::vector<std::string> passed, answered;
  auto unanswered = [&] {
    // Works on a copy and removes one entry per answer, as several instances can share a name:
    // passed a, a, b with one answer from a leaves a and b.
    std::vector<std::string> left = passed;
    for (const std::string& a : answered) {
      auto it = std::find(left.begin(), left.end(), a);
      if (it != left.end()) left.erase(it);
    }
    return left;
  };
  // Runs until the master has reported on all n instances and each stop passed on has its final
  // reply. With n = 2 and one of them passed on, that takes two master replies and one final
  // reply, in any order.
  while (masters < n || answered.size() < passed.size()) {
    if ((rc = next_packet(s, p, k)) < 0) {
      // Before the master has reported on everything the list of stops passed on is incomplete, so
      // no name is recorded.
      if (rc == KEB_E_NO_REPLY && masters == n) {
        auto left = unanswered();
        if (!left.empty()) g_stop_unanswered = left.front();
      }
      // A failure already reported says more than the missing reply and is returned in its place.
      return result ? result : rc;
    }
    if (k != Kind::Rep) continue;
    Hdr h;
    SvrReply sv;
    decode_kebrep(p.data(), p.size(), h, sv);
    // Each reply overwrites the one before, so the caller ends up with the last one received, cut
    // or zero-filled to its buffer.
    if (reply && replen) {
      size_t cp = p.size() < size_t(*replen) ? p.size() : size_t(*replen);
      std::memset(reply, 0, size_t(*replen));
      std::memcpy(reply, p.data(), cp);
    }
    // The sender is told from the return address: empty in the master's own replies, filled in
    // those of a subsystem.
    if (h.retaddr.empty()) {
      // The master's reply about one instance.
      ++masters;
      // Code 1 means the stop was passed on to the subsystem, whose own final reply is then
      // awaited; a negative code is a failure that ends the matter for that instance.
      if (sv.rtncode == 1) {
        passed.push_back(sv.objname);
      } else if (sv.rtncode < 0) {
        if (!result) result = sv.rtncode;
      } else if (print) {
        keberr(KEB_CLASS_KEB, KEB_OK_STOP_ASKED, 1, sv.objname.c_str(), nullptr, 0, nullptr);
      }
    } else if (h.cont == CONT_MORE) {
      if (print && !sv.rtnmsg.empty()) std::printf("%s\n", sv.rtnmsg.c_str());
    } else {
      // The subsystem's own final reply to the stop passed on to it.
      answered.push_back(sv.objname);
      if (sv.rtncode < 0) {
        if (!result) result = sv.rtncode;
        if (print && sv.rtncode == -1)
          keberr(KEB_CLASS_RESULT, -1, 1, sv.objname.c_str(), nullptr, 0, sv.rtnmsg.c_str());
      } else if (print) {
        keberr(KEB_CLASS_KEB, KEB_OK_STOP_ASKED, 1, sv.objname.c_str(), nullptr, 0, nullptr);
      }
    }
  }
  return result;
}

namespace {
// A status or request conversation runs over several calls (the continuation word); each
// thread has its own, so that threads of one daemon can talk to the master at the same time.
thread_local std::unique_ptr<Channel> g_stat_sock;
thread_local std::unique_ptr<Channel> g_req_sock;
}  // namespace

int kebstat(const char* host, const char* subsys, int pid, int* replen, uint8_t* reply, int* cont) {
  // Each call returns one packet. CONT_NEW opens the channel and sends the request; any other
  // value goes on with this thread's channel and fails if there is none. An old conversation left
  // unfinished is dropped first.
  if (*cont == CONT_NEW) {
    g_stat_sock.reset();
    g_stat_sock = std::make_unique<Channel>(host);
    if (!g_stat_sock->ok()) {
      int e = g_stat_sock->error();
      g_stat_sock.reset();
      return e;
    }
    StopStat r;
    r.head = head(A_STATUS, subsys, pid);
    if (!kebargusername.empty()) r.ext = ExtReq{kebargusername, kebarguserpass, ""};
    int len = *replen;
    // The field in the request has 16 bits, so a larger buffer is announced as 32767.
    r.parm2 = int16_t(len > 0x7fff ? 0x7fff : len);
    int rc = g_stat_sock->send_master(encode_stopstat(r));
    if (rc < 0) {
      g_stat_sock.reset();
      return rc;
    }
  } else if (!g_stat_sock) {
    return KEB_E_SOCKET_CALL;
  }
  std::vector<uint8_t> p;
  Kind k;
  int rc = next_packet(*g_stat_sock, p, k);
  // A code or version packet in place of rows ends the conversation, and the channel is released
  // so that the next call has to start anew.
  if (rc < 0 || k == Kind::Code || k == Kind::Dver) {
    g_stat_sock.reset();
    *cont = CONT_END;
    if (rc < 0) return rc;
    return k == Kind::Dver ? KEB_E_VERSION : code_of(p);
  }
  // On entry replen is the size of the buffer, on return the bytes copied; a packet that does not
  // fit is cut.
  size_t cp = p.size() < size_t(*replen) ? p.size() : size_t(*replen);
  std::memcpy(reply, p.data(), cp);
  *replen = int(cp);
  *cont = cp >= HDR_SIZE ? int(get_hdr(p.data()).cont) : int(CONT_END);
  if (*cont != CONT_STATUS) {
    *cont = CONT_END;
    g_stat_sock.reset();
  }
  return 0;
}

int kebsrqt_r(const char* host, const char* subsys, int pid, int reqlen, const uint8_t* req,
              int* replen, uint8_t* reply, int* cont) {
  // The conversation rules are those of kebstat, with a channel of its own, so a thread can have a
  // status listing and a request open side by side.
  if (*cont == CONT_NEW) {
    g_req_sock.reset();
    g_req_sock = std::make_unique<Channel>(host);
    if (!g_req_sock->ok()) {
      int e = g_req_sock->error();
      g_req_sock.reset();
      return e;
    }
    SndReq r;
    // An extended inner request makes the whole request extended.
    bool ext = reqlen >= int(SQX_SIZE) && (int16_t(qk::get_h16(req + SQ_ACTION)) & EXTENDED);
    r.head = head(int16_t(A_REQUEST | (ext ? EXTENDED : 0)), subsys, pid);
    r.replen = int16_t(*replen > 0x7fff ? 0x7fff : *replen);
    // A request longer than SR_REQ_LEN is cut to that length.
    r.req.assign(req, req + (reqlen < int(SR_REQ_LEN) ? reqlen : int(SR_REQ_LEN)));
    int rc = g_req_sock->send_master(encode_sndreq(r));
    if (rc < 0) {
      g_req_sock.reset();
      return rc;
    }
  } else if (!g_req_sock) {
    return KEB_E_SOCKET_CALL;
  }
  std::vector<uint8_t> p;
  Kind k;
  int rc = next_packet(*g_req_sock, p, k);
  if (rc < 0 || k == Kind::Code || k == Kind::Dver || k == Kind::Strt) {
    g_req_sock.reset();
    *cont = CONT_END;
    if (rc < 0) return rc;
    return k == Kind::Dver ? KEB_E_VERSION : (k == Kind::Code ? code_of(p) : KEB_E_SOCKET_CALL);
  }
  size_t cp = p.size() < size_t(*replen) ? p.size() : size_t(*replen);
  std::memset(reply, 0, size_t(*replen));
  std::memcpy(reply, p.data(), cp);
  *replen = int(cp);
  int16_t c = get_hdr(p.data()).cont;
  // Only a reply record that announces no more ends the conversation. Text with more to come,
  // status rows and bare headers keep the channel for the next call.
  if (k == Kind::Rep && c != CONT_MORE) {
    *cont = CONT_END;
    g_req_sock.reset();
  } else {
    *cont = c == CONT_MORE ? CONT_MORE : CONT_STATUS;
  }
  return 0;
}

int kebsrqt(const char* host, const char* subsys, int pid, int reqlen, const uint8_t* req,
            int* replen, uint8_t* reply, int print, int* cont) {
  // The size is kept because each kebsrqt_r call replaces its length with the bytes received;
  // without a fresh copy the buffer would seem to shrink from packet to packet.
  int cap = *replen;
  for (;;) {
    int len = cap;
    int rc = kebsrqt_r(host, subsys, pid, reqlen, req, &len, reply, cont);
    if (rc < 0) {
      *replen = 0;
      return rc;
    }
    *replen = len;
    if (len < int(KR_MIN_SIZE)) {
      if (*cont == CONT_END) return 0;
      continue;  // status rows are not what this call collects
    }
    Hdr h;
    SvrReply sv;
    decode_kebrep(reply, size_t(len), h, sv);
    if (*cont == CONT_MORE) {
      if (print && !sv.rtnmsg.empty()) {
        std::printf("%s\n", sv.rtnmsg.c_str());
        // Flushed at once, so that progress text of a long request shows while the next packet is
        // awaited, even through a pipe.
        std::fflush(stdout);
      }
      continue;
    }
    // The final reply's own code is the result, and the record stays in the caller's buffer.
    if (*cont == CONT_END) return sv.rtncode;
  }
}

// ---- status listing -------------------------------------------------------------------------

void kebstathdr(std::string& first, std::string& second) {
  char a[64], b[80];
  std::snprintf(a, sizeof a, " %-16s", "Subsystem");
  std::snprintf(b, sizeof b, "%-16s %-5s  %s", "Group", "PID", "Status");
  first = a;
  second = b;
}

// Stopping and cancelling are shown with the same word, and an unknown status gives an empty
// string, never null, as rows_text appends it directly.
const char* keb_status_word(int status) {
  switch (status) {
    case S_ACTIVE:
      return "active";
    case S_STOPPING:
      return "stopping";
    case S_CANCELLING:
      return "stopping";
    case S_INOPERATIVE:
      return "inoperative";
    default:
      return "";
  }
}

namespace {

std::string rows_text(const std::vector<StatCode>& rows) {
  std::string t;
  for (const StatCode& r : rows) {
    std::string line = r.objname + r.objtext;
    // A status of 0 adds no word: such a row carries its whole text in the name and text fields.
    if (r.status != 0) line += keb_status_word(r.status);
    if (line.empty() || line.back() != '\n') line += '\n';
    t += line;
  }
  return t;
}

// Allocated with malloc, so the receiver releases it with free. The result is null when memory
// runs out.
char* dup_text(const std::string& s) {
  char* t = static_cast<char*>(std::malloc(s.size() + 1));
  if (t) std::memcpy(t, s.c_str(), s.size() + 1);
  return t;
}

// Keeps the encoded request between the calls of one conversation: it is built on CONT_NEW only,
// while kebsrqt_r is handed it each time.
thread_local std::vector<uint8_t> g_sbuf_req;

}  // namespace

int kebsbuf(const char* host, int object, const char* subsys, const char* objname, int pid,
            int stattype, int print, char** text, int* cont) {
  *text = nullptr;
  // The short status of a subsystem is answered by the master through kebstat. Everything else is
  // asked of the subsystem through kebsrqt_r. Either way one call gives the text of one packet,
  // and a failure leaves text null.
  if (stattype == 0 && object == OBJ_SUBSYS) {
    std::vector<uint8_t> buf(8192);
    int len = int(buf.size());
    int rc = kebstat(host, subsys, pid, &len, buf.data(), cont);
    if (rc < 0) {
      if (print) {
        std::string n = display_name(subsys);
        // A status asked for by process number has no name to show, so the number stands in for it
        // in the message.
        if (n.empty() && pid) n = std::to_string(pid);
        if (rc == KEB_E_HOST_UNREACHABLE)
          print_host_down(host);
        else
          keberr(KEB_CLASS_RESULT, rc, 1, n.c_str(), nullptr, 0, nullptr);
      }
      return rc;
    }
    Hdr h;
    std::vector<StatCode> rows;
    decode_statrep(buf.data(), size_t(len), h, rows);
    *text = dup_text(rows_text(rows));
    return 0;
  }
  // Long status (or a subserver's status): a status request to the subsystem itself.
  if (*cont == CONT_NEW) {
    SubReq q;
    q.object = int16_t(object);
    q.action = R_STATUS;
    q.parm1 = int16_t(stattype ? 1 : 0);
    // Without an object name the request is about the subsystem itself, named without its group or
    // all mark.
    q.objname = objname && *objname ? objname : display_name(subsys);
    g_sbuf_req = encode_subreq(q);
  }
  std::vector<uint8_t> buf(8192);
  int len = int(buf.size());
  int rc = kebsrqt_r(host, subsys, pid, int(g_sbuf_req.size()), g_sbuf_req.data(), &len, buf.data(),
                     cont);
  if (rc < 0) {
    if (print) {
      std::string n = display_name(subsys);
      if (rc == KEB_E_HOST_UNREACHABLE)
        print_host_down(host);
      else
        keberr(KEB_CLASS_RESULT, rc, 1, n.c_str(), nullptr, 0, nullptr);
    }
    return rc;
  }
  Hdr h = get_hdr(buf.data());
  if (h.cont == CONT_STATUS) {
    std::vector<StatCode> rows;
    decode_statrep(buf.data(), size_t(len), h, rows);
    *text = dup_text(rows_text(rows));
    return 0;
  }
  SvrReply sv;
  decode_kebrep(buf.data(), size_t(len), h, sv);
  if (h.cont == CONT_MORE) {
    *text = dup_text(sv.rtnmsg + "\n");
    return 0;
  }
  // A final reply without an error gives an empty text instead of null, so a caller can tell the
  // end of the listing from a failure.
  if (sv.rtncode != 0) {
    if (print)
      keberr(KEB_CLASS_RESULT, sv.rtncode, 1, sv.objname.c_str(), nullptr, 0, sv.rtnmsg.c_str());
    return sv.rtncode;
  }
  *text = dup_text("");
  return 0;
}

// ---- the subsystem side ---------------------------------------------------------------------

ReplyHandle* kebrrqs(const uint8_t* packet) {
  // One handle for the whole process: the next call overwrites it, so it is good only until then
  // and must not be freed by the caller.
  static ReplyHandle h;
  Hdr hd = get_hdr(packet);
  h.addr = hd.retaddr;
  h.dversion = hd.dversion;
  h.gone = false;
  // The socket of the previous requester is closed here, and kebsrpy opens a new one when the
  // first reply is sent.
  if (h.fd >= 0) ::close(h.fd);
  h.fd = -1;
  return &h;
}

namespace {

// One datagram, waiting at most about `wait_ms` for a full receiver to read (never blocking
// in the kernel). The byte count, or KEB_E_REPLY_SEND.
int send_bounded(int fd, const void* pkt, size_t size, const sockaddr* to, socklen_t tolen,
                 int wait_ms) {
  // Counts 2 ms a round: a wait_ms of 250 allows up to 125 pauses and one last try. Only a full
  // receiver is waited for; a socket that is gone fails at once.
  for (int waited = 0;; waited += 2) {
    ssize_t n = ::sendto(fd, pkt, size, MSG_DONTWAIT | MSG_NOSIGNAL, to, tolen);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) || waited >= wait_ms)
      return KEB_E_REPLY_SEND;
    ::poll(nullptr, 0, 2);
  }
}

// Return sockets found full for a whole wait, for a while: the next requests from the same
// socket (which cannot have drained unread) lose their replies at once instead of costing
// the daemon another wait each. Return socket names are not reused soon.
struct Stuck {
  std::string path;
  // The monotonic time at which the entry stops counting; 0 marks an unused one.
  int64_t until_ms = 0;
};
std::mutex g_stuck_mu;
// A ring of fixed size: the seventeenth path noted overwrites the oldest, so the table needs no
// clean-up.
Stuck g_stuck[16];
size_t g_stuck_next = 0;

int64_t mono_ms() {
  // The monotonic clock, so that setting the date neither prolongs nor cuts short an entry.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool is_stuck(const std::string& path) {
  std::lock_guard<std::mutex> g(g_stuck_mu);
  int64_t now = mono_ms();
  // Expired entries are not removed, just passed over until their place is taken again.
  for (const Stuck& s : g_stuck)
    if (s.until_ms > now && s.path == path) return true;
  return false;
}

void note_stuck(const std::string& path) {
  std::lock_guard<std::mutex> g(g_stuck_mu);
  // Remembered for 10 seconds, after which the next reply is tried with a full wait again.
  g_stuck[g_stuck_next] = {path, mono_ms() + 10000};
  g_stuck_next = (g_stuck_next + 1) % (sizeof g_stuck / sizeof g_stuck[0]);
}

}  // namespace

// Writes the header into the caller's record, so the record must begin with HDR_SIZE bytes left
// for it. gone and fd change although the handle is const: after one failed reply the later ones
// for the same request fail at once.
int kebsrpy(const ReplyHandle* h, uint8_t* record, int length, int cont) {
  if (!h || length < int(HDR_SIZE)) return KEB_E_REPLY_SEND;
  if (h->gone) return KEB_E_REPLY_SEND;
  Hdr hd;
  hd.retaddr = h->addr;
  hd.dversion = h->dversion;
  hd.cont = int16_t(cont);
  put_hdr(record, hd);
  if (h->addr.family() == AF_INET) {
    // A requester over UDP: the reply goes straight back to its address.
    static std::atomic<int> shared{-1};
    int ufd = shared_dgram_socket(shared, AF_INET);
    sockaddr_in to{};
    std::memcpy(&to, h->addr.b, sizeof to);
    // Sent without waiting, so a slow network requester can't hold up the daemon.
    return kebsendpkt(ufd, record, size_t(length), MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::string path = h->addr.path();
  if (path.empty()) return KEB_E_REPLY_SEND;
  sockaddr_un a;
  if (fill_unix(&a, path) != 0) return KEB_E_REPLY_SEND;
  if (is_stuck(path)) {
    h->gone = true;
    return KEB_E_REPLY_SEND;
  }
  // Opened with the first reply and kept in the handle, so a long run of replies uses one socket.
  if (h->fd < 0) h->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (h->fd < 0) return KEB_E_REPLY_SEND;
  int n = send_bounded(h->fd, record, size_t(length), reinterpret_cast<sockaddr*>(&a),
                       keb_what_sockaddr_size(&a), 250);
  if (n < 0) {
    h->gone = true;
    // errno is still that of the last sendto. Only a full receiver is noted for later requests;
    // one that has vanished just marks this handle as gone.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) note_stuck(path);
  }
  return n;
}

}  // namespace keb
