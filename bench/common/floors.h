// The floors the benchmarks of local exchanges are judged against, each one call per exchange:
// a bare round trip over a Unix socket pair to an echo thread, and two in a row through a relay
// (client -> relay -> echo and back, the floor of a request a daemon passes to a manager).
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace qk::bench {

namespace floors_detail {

inline void write_all(int fd, const char* p, size_t n) {
  if (write(fd, p, n) != ssize_t(n)) std::abort();
}
inline void read_all(int fd, char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, p + got, n - got);
    if (k <= 0) std::abort();
    got += size_t(k);
  }
}

// Passes what `in` brings to `out`; with a way back, waits for as much on `back_in` and passes
// it to `back_out` before the next. Ends when `in` closes.
inline void pump(int in, int out, int back_in, int back_out) {
  char buf[256];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n <= 0) return;
    if (write(out, buf, size_t(n)) != n) return;
    if (back_in < 0) continue;
    size_t got = 0;
    while (got < size_t(n)) {
      ssize_t k = read(back_in, buf + got, size_t(n) - got);
      if (k <= 0) return;
      got += size_t(k);
    }
    if (write(back_out, buf, size_t(n)) != n) return;
  }
}

}  // namespace floors_detail

// One round trip of a message of `size` bytes (at most 256) to an echo thread.
class EchoPair {
 public:
  explicit EchoPair(size_t size) : msg_(size) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) std::abort();
    echo_ = std::thread([fd = sv_[1]] { floors_detail::pump(fd, fd, -1, -1); });
  }
  void once() {
    floors_detail::write_all(sv_[0], msg_.data(), msg_.size());
    floors_detail::read_all(sv_[0], msg_.data(), msg_.size());
  }
  ~EchoPair() {
    close(sv_[0]);
    echo_.join();
    close(sv_[1]);
  }

 private:
  int sv_[2] = {-1, -1};
  std::vector<char> msg_;
  std::thread echo_;
};

// Two round trips in a row of a 112-byte message. With `processes`, the relay and the echo are
// child processes instead of threads, as a daemon and a manager are.
class TwoHop {
 public:
  explicit TwoHop(bool processes = false) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a_) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b_) != 0)
      std::abort();
    if (!processes) {
      relay_ = std::thread([this] { floors_detail::pump(a_[1], b_[0], b_[0], a_[1]); });
      echo_ = std::thread([this] { floors_detail::pump(b_[1], b_[1], -1, -1); });
      return;
    }
    // Each child keeps only its own ends, so that it ends when the parent closes its side.
    if ((children_[0] = fork()) == 0) {
      close(a_[0]);
      close(b_[1]);
      floors_detail::pump(a_[1], b_[0], b_[0], a_[1]);
      _exit(0);
    }
    if ((children_[1] = fork()) == 0) {
      close(a_[0]);
      close(a_[1]);
      close(b_[0]);
      floors_detail::pump(b_[1], b_[1], -1, -1);
      _exit(0);
    }
    if (children_[0] < 0 || children_[1] < 0) std::abort();
    close(a_[1]);
    close(b_[0]);
    close(b_[1]);
    a_[1] = b_[0] = b_[1] = -1;
  }
  void once() {
    char msg[112] = {};
    floors_detail::write_all(a_[0], msg, sizeof msg);
    floors_detail::read_all(a_[0], msg, sizeof msg);
  }
  ~TwoHop() {
    close(a_[0]);
    if (relay_.joinable()) relay_.join();
    if (b_[0] >= 0) close(b_[0]);
    if (echo_.joinable()) echo_.join();
    if (a_[1] >= 0) close(a_[1]);
    if (b_[1] >= 0) close(b_[1]);
    for (pid_t c : children_)
      if (c > 0) waitpid(c, nullptr, 0);
  }

 private:
  int a_[2] = {-1, -1}, b_[2] = {-1, -1};
  std::thread relay_, echo_;
  pid_t children_[2] = {-1, -1};
};

}  // namespace qk::bench
