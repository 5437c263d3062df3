/*
 * Finds the daemon of a domain and exchanges frames with it over a Unix socket. request() numbers
 * a message, sends it and keeps reading until the reply with that number turns up. Both request()
 * and pump() read through read_some(), which gathers bytes in in_ and lets take_frames() sort
 * whole frames into replies_ and notices_ or answer a check on the spot. A read or send that fails
 * inside them closes the connection.
 */
#include "platform/gs/gs_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/qk/path.h"
#include "platform/ts/ts_domain.h"
#include "platform/ts/ts_sock.h"

namespace qk::gs {
namespace {

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

std::string socket_path(const std::string& id) {
  return ts::domainPath(id, "/soc/qkwygs/server_socket");
}

std::string daemon_lock_path(const std::string& id) {
  return ts::domainPath(id, "/soc/qkwygs/daemon.lock");
}

// The lock lives as long as the returned descriptor; LOCK_NB makes a second daemon get -1 at once
// instead of waiting.
int hold_daemon_lock(const std::string& id) {
  std::string p = daemon_lock_path(id);
  if (qk::make_parent_dirs(p, 0700) != 0) return -1;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool daemon_present(const std::string& id) {
  int fd = ::open(daemon_lock_path(id).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared probe fails only against an exclusive holder, so two processes asking at once do not
  // take each other for the daemon.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

std::string current_domain_id() {
  if (const char* cn = std::getenv("QK_CLUSTER_NAME"); cn && *cn) return ts::domainIdOf(cn);
  std::string text;
  if (!ts::readFile(qk::path("/var/qk/cfg/current_cluster"), text, 256)) return "";
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = text.find_first_of(" \t\r\n", b);
  std::string id = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
  // The id becomes a path component, hence no slash, "." or "..". Text starting with a newline
  // gives an empty id and ends here too.
  if (id.empty() || id == "IW" || id.find('/') != std::string::npos || id == "." || id == "..")
    return "";
  return id;
}

Connection::~Connection() { close(); }

// Keeps notices_, so notifications already received can still be taken with next() after the
// connection is lost.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
  replies_.clear();
}

int32_t Connection::open(const std::string& path, uint16_t interval, uint16_t limit,
                         int timeout_ms) {
  close();
  fd_ = ts::connectUnix(path);
  if (fd_ < 0) return kEnded;
  ClientMsg m;
  m.type = kCliSetup;
  m.pid = uint32_t(::getpid());
  m.interval = interval;
  m.limit = limit;
  int32_t rc = request(m, timeout_ms);
  if (rc != kOk) close();
  return rc;
}

bool Connection::send_frame(const ClientMsg& m) {
  std::vector<uint8_t> b;
  encode_client(m, b);
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      // Waits up to a second for room. Callers close after a false, because a frame cut off
      // halfway would garble whatever followed it.
      if (::poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

int32_t Connection::request(ClientMsg m, int timeout_ms) {
  if (fd_ < 0) return kEnded;
  m.seq = ++seq_;
  if (!send_frame(m)) {
    close();
    return kEnded;
  }
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    while (!replies_.empty()) {
      ClientMsg r = std::move(replies_.front());
      replies_.pop_front();
      // A reply with another number belongs to a request that already timed out and is dropped.
      if (r.seq == m.seq) return r.rc;
    }
    int64_t left = deadline - now_ms();
    if (left <= 0 || !read_some(int(left))) {
      // A timeout leaves the connection open; only a failed read closes it.
      if (left <= 0) return kEnded;
      close();
      return kEnded;
    }
  }
}

bool Connection::pump(int wait_ms) {
  if (fd_ < 0) return false;
  if (!read_some(wait_ms)) {
    close();
    return false;
  }
  return true;
}

bool Connection::next(Notice& out) {
  if (notices_.empty()) return false;
  out = std::move(notices_.front());
  notices_.pop_front();
  return true;
}

bool Connection::read_some(int wait_ms) {
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, wait_ms);
  if (n < 0) return errno == EINTR;
  if (n == 0) return true;
  uint8_t buf[65536];
  ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (r < 0) return errno == EAGAIN || errno == EINTR;
  if (r == 0) return false;
  in_.insert(in_.end(), buf, buf + r);
  return take_frames();
}

// Consumes whole frames and leaves a partial one in in_ for the next read: with 20 bytes held and
// a 10-byte body, 14 go (4 of prefix) and 6 stay.
bool Connection::take_frames() {
  size_t off = 0;
  for (;;) {
    std::span<const uint8_t> rest(in_.data() + off, in_.size() - off);
    long n = frame_body_length(rest);
    if (n < 0) return false;
    if (n == 0) break;
    ClientMsg m;
    if (!decode_client(rest.subspan(4, size_t(n)), m)) return false;
    off += 4 + size_t(n);
    if (m.type == kSrvReply) {
      replies_.push_back(std::move(m));
    } else if (m.type == kSrvNotice) {
      notices_.push_back(std::move(m.notice));
    } else if (m.type == kSrvPing) {
      // A handler takes precedence over the fixed answer; a negative result sends no pong.
      int32_t answer = check_ ? check_() : answer_;
      if (answer >= 0) {
        ClientMsg pong;
        pong.type = kCliPong;
        pong.check = m.check;
        pong.answer = answer;
        if (!send_frame(pong)) return false;
      }
    } else {
      return false;
    }
  }
  in_.erase(in_.begin(), in_.begin() + long(off));
  return true;
}

}  // namespace qk::gs
