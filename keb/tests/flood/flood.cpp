// qk_keb_flood ADDRESS SECONDS COUNT silent|byte: as the unprivileged user nobody, connects to
// the process controller's TCP port at ADDRESS as fast as it can, at most COUNT times within
// SECONDS (or until SIGTERM), and holds each connection (saying nothing, or sending one byte of
// a frame header) until 256 newer ones are open. Prints "flooding" when it begins and "done N
// connections in M ms" at the end.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/keb/keb.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qk_keb_flood ADDRESS SECONDS COUNT silent|byte\n");
    return 2;
  }
  constexpr uid_t kNobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    std::perror("qk_keb_flood: cannot become nobody");
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  to.sin_port = htons(uint16_t(keb::kebgetport()));
  int64_t limit = std::atoll(argv[2]) * 1000;
  long count = std::atol(argv[3]);
  bool byte = std::strcmp(argv[4], "byte") == 0;
  struct sigaction sa {};
  sa.sa_handler = on_term;  // no restart: a connect that waits ends too
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::printf("flooding\n");
  std::fflush(stdout);
  std::deque<int> open;
  long made = 0;
  int64_t t0 = now_ms();
  while (!g_stop && made < count && now_ms() - t0 < limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      ::usleep(1000);
      continue;
    }
    ++made;
    if (byte) {
      const uint8_t first = 0;
      if (::write(fd, &first, 1) != 1) {
        ::close(fd);
        continue;
      }
    }
    open.push_back(fd);
    if (open.size() > 256) {
      ::close(open.front());
      open.pop_front();
    }
  }
  std::printf("done %ld connections in %lld ms\n", made, (long long)(now_ms() - t0));
  for (int fd : open) ::close(fd);
  return 0;
}
