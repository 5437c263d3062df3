// kebd: the watch daemon. A new kebmstr is not the parent of the instances it took back from
// an earlier master, so it gets no child signal for them; kebd polls them every 4 seconds and
// posts a death notice to the master for each one that has ended.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/keb/keb.h"

namespace {

// Works from a snapshot taken at start: the parent process first, then each listed process that
// can still be found. After that, entries are only removed. Notices leave from the socket bound at
// the daemon's own path, one of the two return addresses the master accepts for a death. The loop
// ends on SIGTERM, when the parent is gone, or when only the parent's entry is left.
volatile sig_atomic_t g_term = 0;
void on_term(int) { g_term = 1; }

struct Watch {
  pid_t pid;
  std::string name;
  // Kept beside the pid because the system can give the same pid to a later process.
  uint32_t start;
};

bool gone(const Watch& w) { return keb::keb_process_gone(w.pid, w.start); }

}  // namespace

int main() {
  keb::keb_set_progname("kebd");
  keb::set_keb_trace_header("kebd");
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  for (int s : {SIGALRM, SIGCHLD, SIGINT, SIGQUIT, SIGHUP}) ::signal(s, SIG_IGN);

  std::string me = keb::keb_kebd_path();
  ::unlink(me.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", me.c_str());
  int fd = keb::keb_setup_socket(&a, SOCK_DGRAM, 45000, 8192);
  if (fd < 0) {
    ::unlink(me.c_str());
    return 255;
  }
  auto finish = [&](int rc) {
    ::close(fd);
    ::unlink(me.c_str());
    return rc;
  };
  pid_t master = ::getppid();
  keb::keb_procsinfo pi;
  // Parent pid 1 means the starter has already ended, so nobody is left to notify.
  if (master == 1 || keb::keb_getprocs(master, pi) < 0) return finish(0);
  std::list<Watch> watched;
  watched.push_back({master, "kebmstr", pi.pi_start});

  std::string master_path;
  std::ifstream wl(qk::path("/var/adm/KEB/watch_list"));
  std::string line;
  if (std::getline(wl, line)) {
    std::istringstream is(line);
    int zero = 0, fam = 0;
    // The first line holds two integers and the socket path the notices go to; without them no
    // instance is read.
    if (is >> zero >> fam >> master_path) {
      while (std::getline(wl, line)) {
        std::istringstream l(line);
        int pid = 0;
        std::string name;
        if (!(l >> pid >> name)) continue;
        keb::keb_procsinfo p;
        if (keb::keb_getprocs(pid, p) > 0) watched.push_back({pid, name, p.pi_start});
      }
    }
  }
  if (watched.size() <= 1) return finish(0);

  while (!g_term) {
    // Forty naps of 100 ms make up the 4 seconds, with the flag tested between them so that
    // SIGTERM need not wait out the round.
    for (int i = 0; i < 40 && !g_term; ++i) ::usleep(100000);
    if (g_term) break;
    for (auto it = watched.begin(); it != watched.end();) {
      if (!gone(*it)) {
        ++it;
        continue;
      }
      // The parent is at the front of the list, so its end is seen before any notice of that round
      // is sent.
      if (it->pid == master) return finish(0);
      keb::Hvn h;
      h.head.action = keb::A_DEATH;
      h.svrpid = it->pid;
      h.stat = 0;
      auto pkt = keb::encode_hvn(h);
      sockaddr_un to{};
      to.sun_family = AF_UNIX;
      std::snprintf(to.sun_path, sizeof to.sun_path, "%s", master_path.c_str());
      if (keb::kebsendpkt(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to),
                          keb::keb_what_sockaddr_size(&to)) < 0)
        KEBELOG(it->name.c_str(), 0, keb::KEB_E_SOCKET_CALL, errno);
      it = watched.erase(it);
    }
    if (watched.size() <= 1) break;
  }
  return finish(0);
}
