// The state files under /var/adm/KEB that let a new master take back the instances an
// earlier one started, and the watch daemon that reports their deaths.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "common/qk/path.h"
#include "keb/kebmstr/master.h"
#include "platform/keb/keb.h"

namespace kebm {

using namespace keb;

std::string state_dir() { return qk::path("/var/adm/KEB"); }

std::string process_file(const std::string& name, pid_t pid) {
  return state_dir() + "/active_file." + name + "." + std::to_string(pid);
}

static int rm_one(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

int remove_tree(const std::string& dir) {
  if (dir.empty() || dir == "/") return -1;
  return ::nftw(dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS);
}

bool same_def(const KEBsubsys& a, const KEBsubsys& b) {
  // Compare the definition fields, not the object header.
  return std::memcmp(&a.subsysname, &b.subsysname,
                     sizeof(KEBsubsys) - offsetof(KEBsubsys, subsysname)) == 0;
}

namespace {

std::string or_us(const std::string& s) { return s.empty() ? "_" : s; }
std::string or_null(const std::string& s) { return s.empty() ? "/dev/null" : s; }

}  // namespace

std::string format_record_tail(const ActiveEntry& e, const KEBsubsys& s) {
  std::ostringstream o;
  int family = e.sockpath.empty() ? 0 : 1;
  o << " " << e.recount << " " << e.state << " " << e.stoptime << " " << e.warntime << " "
    << e.env.size() << " " << e.parm.size() << " " << e.action << " 0 " << family << " "
    << or_us(e.sockpath) << "\n";
  o << or_us(e.env) << "\n" << or_us(e.parm) << "\n";
  o << field(s.subsysname) << " " << or_us(field(s.synonym)) << "\n";
  o << or_us(field(s.cmdargs)) << "\n";
  o << field(s.path) << " " << s.uid << " " << s.auditid << " " << or_null(field(s.standin)) << " "
    << or_null(field(s.standout)) << " " << or_null(field(s.standerr)) << " " << s.action << " "
    << s.multi << " " << s.contact << " " << s.svrkey << " " << s.svrmtype << " " << s.priority
    << " " << s.signorm << " " << s.sigforce << " " << s.display << " " << s.waittime << " "
    << or_us(field(s.grpname)) << "\n";
  return o.str();
}

std::string format_record(const ActiveEntry& e, const KEBsubsys& s, bool with_start) {
  std::string head = with_start ? "V01 " + std::to_string(e.starttime) + "\n" : "";
  return head + std::to_string(e.pid) + format_record_tail(e, s);
}

namespace {

struct Cursor {
  const std::string& t;
  size_t& pos;
  bool line(std::string& out) {
    if (pos >= t.size()) return false;
    size_t eol = t.find('\n', pos);
    if (eol == std::string::npos) return false;
    out = t.substr(pos, eol - pos);
    pos = eol + 1;
    return true;
  }
  // Exactly n bytes and the newline.
  bool bytes(size_t n, std::string& out) {
    if (pos + n >= t.size() || t[pos + n] != '\n') return false;
    out = t.substr(pos, n);
    pos += n + 1;
    return true;
  }
};

std::string us_empty(const std::string& s) { return s == "_" ? "" : s; }

}  // namespace

int parse_record(const std::string& text, size_t& pos, ActiveEntry& e, KEBsubsys& s,
                 bool& had_start) {
  while (pos < text.size() && (text[pos] == '\n' || text[pos] == ' ')) ++pos;
  if (pos >= text.size()) return 0;
  Cursor c{text, pos};
  std::string l;
  if (!c.line(l)) return -1;
  had_start = false;
  {
    std::istringstream is(l);
    std::string first;
    is >> first;
    if (first == "V01") {
      unsigned long st = 0;
      if (!(is >> st)) return -1;
      e.starttime = uint32_t(st);
      had_start = true;
      if (!c.line(l)) return -1;
    }
  }
  std::istringstream l2(l);
  int envlen = 0, parmlen = 0, ign = 0, fam = 0;
  std::string sock;
  if (!(l2 >> e.pid >> e.recount >> e.state >> e.stoptime >> e.warntime >> envlen >> parmlen >>
        e.action >> ign >> fam >> sock))
    return -1;
  e.sockpath = us_empty(sock);
  auto text_line = [&](int len, std::string& out) {
    if (len > 0) return c.bytes(size_t(len), out);
    std::string w;
    if (!c.line(w)) return false;
    out = us_empty(w);
    return true;
  };
  if (envlen < 0 || parmlen < 0 || !text_line(envlen, e.env) || !text_line(parmlen, e.parm))
    return -1;
  s = KEBsubsys{};
  std::string name, syn;
  if (!c.line(l)) return -1;
  {
    std::istringstream is(l);
    if (!(is >> name >> syn)) return -1;
  }
  set_field(s.subsysname, name);
  set_field(s.synonym, us_empty(syn));
  if (!c.line(l)) return -1;
  set_field(s.cmdargs, us_empty(l.substr(0, 199)));
  if (!c.line(l)) return -1;
  std::istringstream l7(l);
  std::string path, in, out, err, grp;
  if (!(l7 >> path >> s.uid >> s.auditid >> in >> out >> err >> s.action >> s.multi >> s.contact >>
        s.svrkey >> s.svrmtype >> s.priority >> s.signorm >> s.sigforce >> s.display >>
        s.waittime >> grp))
    return -1;
  set_field(s.path, path);
  set_field(s.standin, in);
  set_field(s.standout, out);
  set_field(s.standerr, err);
  set_field(s.grpname, us_empty(grp));
  return 1;
}

namespace {

bool write_whole(const std::string& path, const std::string& data) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += size_t(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

int Master::write_active_list() {
  if (opt_.no_state) return 0;
  std::string data;
  for (auto& e : active_) {
    keb_procsinfo pi;
    bool shown = keb_getprocs(e->pid, pi) > 0;
    data += format_record(*e, e->subsys->subsys, shown);
  }
  std::string tmp = state_dir() + "/active_list.tmp";
  if (!write_whole(tmp, data)) return -1;
  if (::rename(tmp.c_str(), (state_dir() + "/active_list").c_str()) != 0) return -1;
  write_retry_ = false;
  return 0;
}

void Master::write_list_or_flag() {
  if (write_active_list() < 0) {
    KEBELOG("active_list", 0, KEB_E_ACTIVE_LIST, errno);
    write_retry_ = true;
    return;
  }
  // The list now holds every instance: their process files have done their part.
  for (auto& e : active_)
    if (e->process_file) {
      remove_process_file(*e);
      e->process_file = false;
    }
}

void Master::list_changed() {
  // Written at once: whoever hears of a start, a respawn or an end may rely on a successor
  // master finding the list as it now is.
  if (!opt_.no_state) write_list_or_flag();
}

void Master::remove_process_file(const ActiveEntry& e) {
  ::unlink(process_file(e.subsys->name(), e.pid).c_str());
}

int Master::write_watch_list() {
  std::string data = "0 1 " + keb_master_path() + "\n";
  int n = 0;
  for (auto& e : active_) {
    data += std::to_string(e->pid) + " " + e->subsys->name() + "\n";
    ++n;
  }
  return write_whole(state_dir() + "/watch_list", data) ? n : -1;
}

void Master::readopt() {
  keb_procsinfo init;
  uint32_t boot_ticks = keb_getprocs(1, init) > 0 ? init.pi_start : 0;
  // The moment process 1 started, in wall-clock time: now less the time since boot, plus
  // process 1's start after boot. Files older than that are from before a reboot. The
  // figures are taken to the nanosecond and a file is stale only when it is clearly older:
  // a node whose process 1 started a moment before its first list was written (a fresh pid
  // namespace, say) must not lose that list to rounding. An instance named by a list kept by
  // that margin is still checked against the process table below.
  timespec real{}, since_boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  long hz = ::sysconf(_SC_CLK_TCK);
  const double boot = double(real.tv_sec) + real.tv_nsec / 1e9 -
                      (double(since_boot.tv_sec) + since_boot.tv_nsec / 1e9) +
                      (hz > 0 ? double(boot_ticks) / double(hz) : 0.0);
  constexpr double kStaleMargin = 2.0;
  auto before_boot = [&](const struct stat& st) {
    return double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9 < boot - kStaleMargin;
  };

  auto take = [&](const std::string& path) {
    std::string text;
    {
      FILE* f = std::fopen(path.c_str(), "r");
      if (!f) {
        KEBELOG(path.c_str(), 0, KEB_E_ACTIVE_LIST, errno);
        return;
      }
      char b[4096];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) text.append(b, n);
      std::fclose(f);
    }
    size_t pos = 0;
    for (;;) {
      auto e = std::make_unique<ActiveEntry>();
      KEBsubsys s;
      bool had_start = false;
      int rc = parse_record(text, pos, *e, s, had_start);
      if (rc <= 0) break;
      keb_procsinfo pi;
      bool alive = keb_getprocs(e->pid, pi) > 0 && pi.pi_state != 2 &&
                   int32_t(pi.pi_uid) == s.uid && pi.pi_ppid == 1 &&
                   (!had_start || pi.pi_start == e->starttime);
      bool dup = false;
      for (auto& a : active_)
        if (a->pid == e->pid) dup = true;
      if (!alive || dup) {
        if (!alive && !e->sockpath.empty()) ::unlink(e->sockpath.c_str());
        continue;
      }
      if (!had_start) e->starttime = pi.pi_start;
      ValidSubsys* def = nullptr;
      for (auto& v : table_)
        if (!v->deleted && v->name() == field(s.subsysname) && same_def(v->subsys, s))
          def = v.get();
      if (!def) {
        auto v = std::make_unique<ValidSubsys>();
        v->subsys = s;
        v->deleted = true;  // goes away with its last instance
        def = v.get();
        table_.push_back(std::move(v));
      }
      e->subsys = def;
      def->forked++;
      watch_adopted(*e);
      active_.push_back(std::move(e));
    }
  };

  std::string dir = state_dir();
  struct stat st {};
  std::string list = dir + "/active_list";
  if (::stat(list.c_str(), &st) == 0) {
    if (before_boot(st))
      ::unlink(list.c_str());
    else
      take(list);
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) names.push_back(de->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
      if (n == "." || n == ".." || n == "watch_list" || n == "active_list") continue;
      std::string p = dir + "/" + n;
      if (::stat(p.c_str(), &st) != 0) continue;
      if (before_boot(st) || n == "active_list.tmp")
        ::unlink(p.c_str());
      else if (n.rfind("active_file.", 0) == 0) {
        take(p);
        ::unlink(p.c_str());
      }
    }
  }
  write_list_or_flag();
  int n = write_watch_list();
  if (n < 0) {
    KEBELOG("watch_list", 0, KEB_E_ACTIVE_LIST, errno);
    return;
  }
  kebd_restarts_ = n > 0 ? 5 : 0;
}

// An instance taken back is not this master's child: no child signal tells of its end. Its
// pidfd does, at once (the watch daemon's polls are the fallback where there is none). The
// pid was checked against /proc before; once the pidfd is open it names that process or one
// that is already gone, which the check after it finds.
void Master::watch_adopted(ActiveEntry& e) {
  int fd = int(::syscall(SYS_pidfd_open, e.pid, 0));
  if (fd < 0) return;
  e.pidfd = fd;
  if (keb_process_gone(e.pid, e.starttime)) {
    ::close(fd);
    e.pidfd = -1;
    post_death(e.pid, 0);
  }
}

void Master::start_kebd() {
  std::string path = qk::path("/sbin/kebd");
  if (::access(path.c_str(), X_OK) != 0) {
    char self[1024] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string s = n > 0 ? std::string(self, size_t(n)) : "";
    path = s.substr(0, s.rfind('/') + 1) + "kebd";
  }
  pid_t p = ::fork();
  if (p < 0) {
    KEBELOG("kebd", 0, KEB_E_START_FAILED, errno);
    return;
  }
  if (p == 0) {
    std::vector<int> mine;
    master_socket_fds(mine);
    for (int fd : mine) ::close(fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {const_cast<char*>("kebd"), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(255);
  }
  kebd_pid_ = p;
}

}  // namespace kebm
