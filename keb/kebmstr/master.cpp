#include "keb/kebmstr/master.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/keb/keb.h"

namespace kebm {

using namespace keb;

int32_t now() { return int32_t(::time(nullptr)); }

void Master::reply(const Requester& r, const std::vector<uint8_t>& pkt) {
  std::string path = r.retaddr.path();
  if (path.empty()) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return;
  std::memcpy(a.sun_path, path.data(), path.size());
  int n = kebsendpkt(sock_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a),
                     keb_what_sockaddr_size(&a));
  if (n < 0) KEBELOG(path.c_str(), 0, -9053, errno);
}

ValidSubsys* Master::find_def(const std::string& name) {
  for (auto& v : table_)
    if (!v->deleted && v->name() == name) return v.get();
  return nullptr;
}

void Master::load_table() {
  if (opensubsys() < 0) {
    keberr(KEB_CLASS_ODM, ovraerrno, 0, nullptr, nullptr, 0, nullptr);
    ::_exit(1);
  }
  KEBsubsys s;
  for (int rc = readclass(1, nullptr, &s); rc > 0; rc = readclass(2, nullptr, &s)) {
    auto v = std::make_unique<ValidSubsys>();
    v->subsys = s;
    table_.push_back(std::move(v));
  }
  closeclass();
}

void Master::add_def(const std::string& name) {
  if (opensubsys() < 0) {
    KEBELOG(name.c_str(), ovraerrno, -9090, errno);
    return;
  }
  KEBsubsys s;
  int rc = readclass(1, name.c_str(), &s);
  if (rc > 0) {
    auto v = std::make_unique<ValidSubsys>();
    v->subsys = s;
    table_.push_back(std::move(v));
  } else {
    KEBELOG(name.c_str(), ovraerrno, -9090, errno);
  }
  closeclass();
}

void Master::drop_def(const std::string& name) {
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    ValidSubsys* v = it->get();
    if (v->deleted || v->name() != name) continue;
    v->deleted = true;
    if (v->forked == 0) table_.erase(it);
    return;
  }
}

int Master::master_socket_fds(std::vector<int>& out) const {
  out.clear();
  if (sock_ >= 0) out.push_back(sock_);
  if (sigfd_ >= 0) out.push_back(sigfd_);
  return int(out.size());
}

namespace {

// A path with "." or ".." components could pass a prefix test and name any file.
bool plain_path(const std::string& p) {
  return p.find("/../") == std::string::npos && p.find("/./") == std::string::npos &&
         (p.size() < 3 || p.compare(p.size() - 3, 3, "/..") != 0);
}

enum class Check { Pass, Drop, Answered };

}  // namespace

int Master::run() {
  // Start-up: a clean descriptor table and signals, /dev/null as the standard files.
  for (int fd = 0; fd < 256; ++fd) ::close(fd);
  for (int s = 1; s < 64; ++s)
    if (s != SIGTRAP && s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  ::open("/dev/null", O_RDONLY);
  ::open("/dev/null", O_WRONLY);
  ::open("/dev/null", O_WRONLY);
  // The daemons started here check that their parent leads its own session and has no
  // terminal.
  if (::setsid() < 0 && ::getsid(0) != ::getpid()) {
    pid_t p = ::fork();
    if (p < 0) ::_exit(1);
    if (p > 0) ::_exit(0);
    ::setsid();
  }

  if (lock_kebmstr(0) < 0) {
    keberr(KEB_CLASS_KEB, -9037, 0, nullptr, nullptr, 0, nullptr);
    return 1;
  }
  load_table();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGALRM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  qk::make_parent_dirs(keb_master_path(), 0755);
  sockaddr_un ma;
  kebafunixsockaddr(&ma, 0);
  sock_ = keb_setup_socket(&ma, SOCK_DGRAM, 45000, 65536);
  if (sock_ < 0 || sigfd_ < 0) {
    keberr(KEB_CLASS_KEB, -9057, 0, "/dev/KEB", nullptr, 0, nullptr);
    return 1;
  }
  ::chmod(ma.sun_path, 0666);
  lock_kebmstr(1);
  if (opt_.remote_udp || opt_.remote_tcp)
    KEBELOG("remote", 0, -9002, 0);  // no secure channel yet: remote sockets stay closed

  bool adopted = false;
  if (!opt_.no_state) {
    qk::make_dirs(state_dir(), 0660);
    ::chmod(state_dir().c_str(), 0660);
    ::chown(state_dir().c_str(), 0, 0);
    readopt();
    adopted = !active_.empty();
  }
  if (!adopted) {
    remove_tree(keb_unix_dir());
    ::umask(007);
    qk::make_dirs(keb_unix_dir(), 0770);
    ::chown(keb_unix_dir().c_str(), 0, 0);
  }
  if (!opt_.no_state && adopted) start_kebd();

  std::vector<uint8_t> buf(RECV_MAX + 64);
  while (!ending_) {
    while (!deaths_.empty()) {
      auto d = deaths_.front();
      deaths_.pop_front();
      handle_death(d.first, d.second);
    }
    pollfd p[2] = {{sock_, POLLIN, 0}, {sigfd_, POLLIN, 0}};
    int rc = ::poll(p, 2, next_deadline_ms());
    if (rc < 0) {
      if (errno != EINTR) KEBELOG("poll", 0, -9053, errno);
      continue;
    }
    cancel_timer();
    if (p[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sigfd_, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGTERM) ending_ = true;
        // SIGCHLD: reaped below; SIGALRM: deadlines are the loop's time-out.
      }
      reap_children();
      if (ending_) break;
    }
    if (!(p[0].revents & POLLIN)) continue;

    std::memset(buf.data(), 0, buf.size());
    sockaddr_un from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(sock_, buf.data(), RECV_MAX, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) KEBELOG("recvfrom", 0, -9053, errno);
      continue;
    }
    if (n <= 0) continue;
    Requester req;
    std::string from_path;
    if (fl > offsetof(sockaddr_un, sun_path) && from.sun_path[0] != '\0')
      from_path.assign(from.sun_path, strnlen(from.sun_path, fl - offsetof(sockaddr_un, sun_path)));
    req.retaddr = RetAddr::unix_path(from_path);

    // Version check: the version field sits at the same place in every packet to the master.
    if (n < 4) continue;  // too short to carry a version: dropped
    DemnReq head = get_demn(buf.data());
    if (head.dversion != DVERSION) {
      reply(req, encode_dver());
      continue;
    }
    req.dversion = head.dversion;
    int16_t action = head.base_action();

    // Sender check.
    Check chk = Check::Pass;
    const std::string dir = keb_unix_dir() + "/";
    if (from_path.empty()) {
      chk = Check::Drop;  // nowhere to answer
    } else if (!plain_path(from_path)) {
      reply_code(req, -9032);
      chk = Check::Answered;
    } else if (action == A_DEATH) {
      if (from_path != keb_master_path() && from_path != keb_kebd_path()) {
        reply_code(req, -9032);
        chk = Check::Answered;
      }
    } else if (from_path == keb_master_path()) {
      chk = Check::Drop;
    } else if (from_path.compare(0, dir.size(), dir) != 0) {
      reply_code(req, -9032);
      chk = Check::Answered;
    } else if (!(action >= A_ADD_DEF && action <= A_TCP_CLOSE)) {
      struct stat st {};
      if (::lstat(from_path.c_str(), &st) != 0) {
        chk = Check::Drop;
      } else if (st.st_uid != 0 && st.st_gid != 0) {
        reply_code(req, -9019);
        chk = Check::Answered;
      } else if (!S_ISSOCK(st.st_mode)) {
        chk = Check::Drop;
      }
    }
    if (chk != Check::Pass) continue;

    // Extended check. Requests only come from this host (the remote sockets stay closed), so
    // the requester is unrestricted.
    if (opt_.ext_only && !head.extended()) {
      reply_code(req, -9141);
      continue;
    }
    req.requid = 0;

    // A packet shorter than its record, or whose lengths run past their fields, is refused.
    if (size_t(n) < request_size(action, head.extended())) {
      if (action != A_DEATH) reply_code(req, -9002);
      continue;
    }
    switch (action) {
      case A_START: {
        StartReq q;
        if (!decode_start(buf.data(), size_t(n), q)) {
          reply_code(req, -9002);
          break;
        }
        do_start(req, q);
        break;
      }
      case A_STOP: {
        StopStat q;
        if (!decode_stopstat(buf.data(), size_t(n), q)) {
          reply_code(req, -9002);
          break;
        }
        if (active_.empty()) {
          keb_auditlog("KEB_Stop", 1, "ALL", 3);
          reply_code(req, -9004);
          break;
        }
        do_stop(req, q);
        break;
      }
      case A_STATUS: {
        StopStat q;
        if (!decode_stopstat(buf.data(), size_t(n), q)) {
          reply_code(req, -9002);
          break;
        }
        do_status(req, q);
        if (write_retry_ && !opt_.no_state) write_list_or_flag();
        break;
      }
      case A_REQUEST:
      case A_REQUEST_START: {
        SndReq q;
        if (!decode_sndreq(buf.data(), size_t(n), q)) {
          reply_code(req, -9002);
          break;
        }
        if (action == A_REQUEST_START && q.head.pid == 0) {
          bool running = false;
          for (auto& e : active_)
            if (e->subsys->name() == q.head.subsysname) running = true;
          if (!running) {
            ValidSubsys* def = find_def(q.head.subsysname);
            int rc = def ? start_one(def, req, "", "", 0) : -9004;
            if (rc < 0)
              keb_auditlog("KEB_Start", 1, q.head.subsysname.c_str(),
                           int(q.head.subsysname.size()));
          }
        }
        do_request(req, q);
        break;
      }
      case A_DEATH: {
        Hvn h = decode_hvn(buf.data());
        handle_death(h.svrpid, h.stat);
        break;
      }
      case A_ADD_DEF:
        add_def(head.subsysname);
        break;
      case A_DROP_DEF:
        drop_def(head.subsysname);
        break;
      case A_UDP_OPEN:
      case A_UDP_CLOSE:
      case A_TCP_OPEN:
      case A_TCP_CLOSE:
        break;  // the remote sockets are never open here
      default:
        reply_code(req, -9002);
        break;
    }
  }
  end_master();
  return 0;
}

}  // namespace kebm
