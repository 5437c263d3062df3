// testdae: a small daemon on the daemon support library, for the integration tests of the
// process controller and of the library. It records what it was started with and every
// request handler it runs, so a test can check both.
//
//   testdae [--record FILE] [--log FILE] [--form sock|msq|sig] [--key K] [--mtype T]
//           [--allow MASK] [--excl PATH] [--crash N] [--plain] [--no-forced] [--sleep] [--deaf]
//
// --record FILE: before anything else, writes uid, gid, nice, cwd, argv, environment and the
//   targets of descriptors 0-2 to FILE.
// --crash N: exits with status N right after recording (a subsystem that dies at once).
// --plain: does not use the library; sleeps until killed (for start checks as any user).
// --deaf: initializes the library but never reads its request channel (a subsystem that does
//   not answer); ends on SIGTERM.
// --log FILE: appends "start <pid>" first, one line per handler call, and
//   "init <code> <detail> mode <m> chan <fd> pid <pid>" after dae_init.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/dae/dae.h"

extern char** environ;

namespace {

std::string g_log;
volatile sig_atomic_t g_term = 0;

void logline(const std::string& s) {
  if (g_log.empty()) return;
  int fd = ::open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return;
  std::string l = s + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

std::string fd_target(int fd) {
  char path[64], buf[512] = {};
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "closed";
}

void record(const std::string& file, int argc, char** argv) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) return;
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  char cwd[512] = {};
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  std::fprintf(f, "uid=%d\ngid=%d\nnice=%d\ncwd=%s\nppid=%d\n", int(::getuid()), int(::getgid()),
               nice, cwd, int(::getppid()));
  for (int i = 0; i < argc; ++i) std::fprintf(f, "argv=%s\n", argv[i]);
  for (char** e = environ; *e; ++e) std::fprintf(f, "env=%s\n", *e);
  for (int fd = 0; fd < 3; ++fd) std::fprintf(f, "fd%d=%s\n", fd, fd_target(fd).c_str());
  std::fclose(f);
}

void on_normal() {
  logline("normal_stop");
  std::exit(0);
}
void on_forced() {
  logline("forced_stop");
  std::exit(0);
}
void on_term(int) { g_term = 1; }
void on_trace_on(int l) { logline("trace_on " + std::to_string(l)); }
void on_trace_off() { logline("trace_off"); }
void on_refresh() {
  logline("refresh");
  dae_inform_puts("refreshed\n");
}
void on_status() {
  logline("long_status");
  dae_status_short();
  dae_margin_printf(12, "Requests:");
  dae_status_printf("%d served\n", 7);
  dae_margin_printf(12, "Load:");
  dae_status_puts("50%\n");
}
int on_other(short code, short p1, short p2, char* arg, int len) {
  logline("other " + std::to_string(code) + " " + std::to_string(p1) + " " + std::to_string(p2) +
          " " + std::string(arg ? arg : "", size_t(len)));
  if (code == 300) {
    dae_inform_printf("echo %.*s\n", len, arg ? arg : "");
    return 0;
  }
  if (code == 301) {
    dae_error_puts("first problem\n");
    dae_error_puts("second problem\n");
    return 0;
  }
  return 1;  // not known
}

}  // namespace

int main(int argc, char** argv) {
  std::string rec, form = "sock", excl;
  int allow = DAE_P_KEB, crash = -1;
  long key = 0, mtype = 1;
  bool plain = false, no_forced = false, deaf = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--record")
      rec = next();
    else if (a == "--log")
      g_log = next();
    else if (a == "--form")
      form = next();
    else if (a == "--key")
      key = std::strtol(next().c_str(), nullptr, 0);
    else if (a == "--mtype")
      mtype = std::strtol(next().c_str(), nullptr, 0);
    else if (a == "--allow")
      allow = int(std::strtol(next().c_str(), nullptr, 0));
    else if (a == "--excl")
      excl = next();
    else if (a == "--crash")
      crash = std::atoi(next().c_str());
    else if (a == "--plain")
      plain = true;
    else if (a == "--no-forced")
      no_forced = true;
    else if (a == "--deaf")
      deaf = true;
  }
  logline("start " + std::to_string(::getpid()));
  if (!rec.empty()) record(rec, argc, argv);
  if (crash >= 0) return crash;
  if (plain) {
    for (;;) ::pause();
  }
  if (const char* d = std::getenv("DAE_DEBUG"); d && std::strcmp(d, "stop") == 0)
    dae_pause_for_debugger();

  int chan = -1;
  dae_KEB_handlers_t h{};
  h.normal_stop = on_normal;
  h.forced_stop = no_forced ? nullptr : on_forced;
  h.term = on_term;
  h.trace_on = on_trace_on;
  h.trace_off = on_trace_off;
  h.refresh = on_refresh;
  h.long_status = on_status;
  h.other = on_other;
  if (form == "msq")
    dae_init_KEB_msq(&chan, key_t(key), mtype, &h, 1);
  else if (form == "sig")
    dae_init_term_sig(on_term, 1);
  else
    dae_init_KEB_sock(&chan, &h, 1);
  if (!excl.empty()) dae_init_exclusive(7, excl.c_str(), 'k');
  dae_detail_t d{};
  int modes = allow;
  int rc = dae_init(&modes, &d);
  logline("init " + std::to_string(rc) + " " + d.error + " mode " + std::to_string(modes) +
          " chan " + std::to_string(chan) + " pid " + std::to_string(::getpid()));
  if (rc != 0) {
    std::fprintf(stderr, "testdae: dae_init %d %s\n", rc, d.error);
    return rc;
  }
  while (!g_term) {
    if (form == "sig" || deaf) {
      ::pause();
      continue;
    }
    pollfd p{chan, POLLIN, 0};
    int n = ::poll(&p, form == "msq" ? 0 : 1, form == "msq" ? 20 : 1000);
    if (n < 0 && errno == EINTR) continue;
    if (form == "msq" || (p.revents & POLLIN)) dae_KEB_req();
  }
  logline("term");
  return 0;
}
