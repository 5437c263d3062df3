// Short status from the master's tables, subsystem requests passed on to the instance, and
// the extended methods run in their place.
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "keb/kebmstr/master.h"
#include "platform/keb/keb.h"

namespace kebm {

using namespace keb;

namespace {

enum class By { All, Group, Name, Pid };

struct Address {
  By by;
  std::string what;
  int pid;
};

Address address_of(const DemnReq& h) {
  const std::string& n = h.subsysname;
  if (!n.empty() && n[0] == ALL_MARK) return {By::All, "", 0};
  if (!n.empty() && n[0] == GROUP_MARK) return {By::Group, n.substr(1), 0};
  if (h.pid != 0) return {By::Pid, n, h.pid};
  if (n.empty()) return {By::All, "", 0};
  return {By::Name, n, 0};
}

std::string fmt(const char* f, const std::string& a) {
  char b[80];
  std::snprintf(b, sizeof b, f, a.c_str());
  return b;
}

}  // namespace

bool password_matches(const std::string& user, const std::string& pass) {
  if (user.empty() || pass.empty()) return false;
  struct passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return false;
  const char* hash = pw->pw_passwd;
  struct spwd* sp = ::getspnam(user.c_str());
  if (sp) hash = sp->sp_pwdp;
  if (!hash || !*hash || hash[0] == '!' || hash[0] == '*') return false;
  struct crypt_data cd {};
  const char* out = ::crypt_r(pass.c_str(), hash, &cd);
  return out && std::strcmp(out, hash) == 0;
}

namespace {}  // namespace

void Master::do_status(const Requester& r, const StopStat& q) {
  Address a = address_of(q.head);
  int room = q.parm2;
  if (room < int(HDR_SIZE + SC_SIZE)) {
    reply_code(r, KEB_E_NO_MEMORY);  // not even one entry fits
    return;
  }
  size_t per = size_t(room - int(HDR_SIZE)) / SC_SIZE;
  if (per > STAT_MAX_ROWS) per = STAT_MAX_ROWS;

  auto instance_addressed = [&](const ActiveEntry& e) {
    switch (a.by) {
      case By::All:
        return true;
      case By::Group:
        return e.subsys->group() == a.what;
      case By::Name:
        return e.subsys->name() == a.what;
      case By::Pid:
        return e.pid == a.pid;
    }
    return false;
  };
  size_t count = 0;
  if (a.by == By::Pid) {
    for (auto& e : active_)
      if (e->pid == a.pid) count = 1;
  } else {
    for (auto& v : table_) {
      bool addressed = a.by == By::All || (a.by == By::Group && v->group() == a.what) ||
                       (a.by == By::Name && v->name() == a.what);
      if (!addressed) continue;
      if (v->forked > 0)
        count += size_t(v->forked);
      else if (v->subsys.display == 1 || a.by == By::Name)
        count += 1;
    }
  }
  // Nothing addressed (a name or group the tables do not hold, a pid of no instance) is no
  // refusal: the heading and the end packet follow as for any report, and a caller reads a
  // report without subsystem entries.
  std::vector<StatCode> rows;
  Hdr h;
  h.dversion = r.dversion;
  h.cont = CONT_STATUS;
  std::string h1, h2;
  kebstathdr(h1, h2);
  StatCode head;
  head.objtype = 0;
  head.status = 0;
  head.objname = h1;
  head.objtext = h2;
  rows.push_back(head);
  size_t left = count;
  auto flush_full = [&] {
    if (rows.size() >= per) {
      reply(r, encode_statrep(h, rows));
      rows.clear();
    }
  };
  for (auto& e : active_) {
    if (left == 0) break;
    if (!instance_addressed(*e)) continue;
    flush_full();
    StatCode s;
    s.objtype = OBJ_SUBSYS;
    if (keb_process_gone(e->pid, e->starttime)) {
      post_death(e->pid, 0);
      s.status = S_INOPERATIVE;
    } else {
      s.status = e->state;
    }
    char t[80];
    std::snprintf(t, sizeof t, "%-16s %-5d  ", e->subsys->group().c_str(), int(e->pid));
    s.objtext = t;
    s.objname = fmt(" %-16s", e->subsys->name());
    rows.push_back(s);
    --left;
  }
  if (a.by != By::Pid) {
    for (auto& v : table_) {
      if (left == 0) break;
      if (v->forked > 0) continue;
      bool show = (a.by == By::All && v->subsys.display == 1) ||
                  (a.by == By::Group && v->group() == a.what && v->subsys.display == 1) ||
                  (a.by == By::Name && v->name() == a.what);
      if (!show) continue;
      flush_full();
      StatCode s;
      s.objtype = OBJ_SUBSYS;
      s.status = S_INOPERATIVE;
      char t[80];
      std::snprintf(t, sizeof t, "%-16s        ", v->group().c_str());
      s.objtext = t;
      s.objname = fmt(" %-16s", v->name());
      rows.push_back(s);
      --left;
    }
  }
  if (!rows.empty()) reply(r, encode_statrep(h, rows));
  Hdr end;
  end.dversion = r.dversion;
  end.cont = CONT_END;
  std::vector<uint8_t> tail(HDR_SIZE);
  put_hdr(tail.data(), end);
  reply(r, tail);
}

int Master::forward(const Requester& r, ActiveEntry& e, const SndReq& q) {
  std::vector<uint8_t> pkt(HDR_SIZE);
  Hdr h;
  h.retaddr = r.retaddr;
  h.dversion = r.dversion;
  h.cont = CONT_END;
  put_hdr(pkt.data(), h);
  pkt.insert(pkt.end(), q.req.begin(), q.req.end());
  // The subsystem sees the plain action: extended requests end at the master.
  uint8_t* act = pkt.data() + HDR_SIZE + SQ_ACTION;
  int16_t v;
  std::memcpy(&v, act, 2);
  v = int16_t(v & ~EXTENDED);
  std::memcpy(act, &v, 2);
  return send_to_instance(e, pkt);
}

void Master::do_request(const Requester& r, const SndReq& q) {
  SubReq inner;
  if (!decode_subreq(q.req.data(), q.req.size(), inner)) {
    reply_code(r, KEB_E_NOT_SUPPORTED);
    return;
  }
  if (q.head.extended() && run_methods(r, q, inner)) return;
  ActiveEntry* hit = nullptr;
  int matches = 0;
  for (auto& e : active_) {
    bool yes = q.head.subsysname.empty() ? (q.head.pid != 0 && e->pid == q.head.pid)
                                         : (e->subsys->name() == q.head.subsysname &&
                                            (q.head.pid == 0 || e->pid == q.head.pid));
    if (!yes) continue;
    if (!hit) hit = e.get();
    ++matches;
  }
  if (!hit) {
    reply_code(r, KEB_E_INSTANCE_NOT_ACTIVE);
    return;
  }
  if (!q.head.subsysname.empty() && matches > 1) {
    reply_code(r, KEB_E_SEVERAL_INSTANCES);
    return;
  }
  if (hit->subsys->subsys.contact == CONTACT_SIGNAL) {
    reply_code(r, KEB_E_SIGNAL_CONTACT);
    return;
  }
  if (hit->state == S_CANCELLING) {
    reply_code(r, KEB_E_STOPPING);
    return;
  }
  if (r.requid != 0 && r.requid != hit->subsys->subsys.uid) {
    reply_code(r, KEB_E_USER_DENIED);
    return;
  }
  int rc = forward(r, *hit, q);
  if (rc < 0) {
    reply_code(r, int16_t(rc));
    return;
  }
  if (r.kind == REQ_TCP && r.tunnel >= 0) {
    relay(r);
    ::alarm(0);
  }
}

bool Master::run_methods(const Requester& r, const SndReq& q, const SubReq& inner) {
  int16_t act = int16_t(inner.action & ~EXTENDED);
  std::string name = q.head.subsysname;
  auto final_reply = [&](int16_t code) {
    SvrReply sv;
    sv.rtncode = code;
    sv.objname = name.substr(0, 29);
    Hdr h;
    h.dversion = r.dversion;
    h.cont = CONT_END;
    reply(r, encode_kebrep(h, sv));
  };
  if (keb_ovra_init() < 0 || ovra_open_class(KEBextmeth_CLASS) < 0) {
    keberr(KEB_CLASS_ODM, ovraerrno, 0, nullptr, nullptr, 0, nullptr);
    keb_ovra_terminate();
    return false;
  }
  std::string user = inner.ext ? inner.ext->xuname : "";
  if (!user.empty() && !password_matches(user, inner.ext->xupass)) {
    keb_ovra_terminate();
    final_reply(KEB_E_USER_DENIED);
    return true;
  }
  std::vector<KEBextmeth> ms;
  std::string crit = ovra_crit("subsysname", name) + " and " + ovra_crit("action", long(act));
  int n = ovra_get_all(KEBextmeth_CLASS, crit, ms);
  keb_ovra_terminate();
  if (n <= 0) return false;
  int ran = 0, refused = 0;
  for (const KEBextmeth& m : ms) {
    if (!m.method[0]) continue;
    std::string mu = field(m.user);
    if (!mu.empty() && mu != user) {
      ++refused;
      continue;
    }
    std::vector<std::string> words, w;
    keb_split_words(field(m.method), words);
    keb_split_words(field(m.methargs), w);
    words.insert(words.end(), w.begin(), w.end());
    if (act == R_CONFIG && inner.ext && !inner.ext->xdata.empty()) {
      keb_split_words(inner.ext->xdata, w);
      words.insert(words.end(), w.begin(), w.end());
    }
    // A method is named by its full path; anything else is not run.
    if (words.empty() || words[0].empty() || words[0][0] != '/') continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) continue;
    pid_t p = ::fork();
    if (p < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      continue;
    }
    if (p == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (!mu.empty()) {
        struct passwd* pw = ::getpwnam(mu.c_str());
        if (!pw) ::_exit(127);
        if (::initgroups(pw->pw_name, pw->pw_gid) != 0 ||
            ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
          ::_exit(127);
      }
      std::vector<int> mine;
      master_socket_fds(mine);
      for (int fd : mine) ::close(fd);
      ::close(fds[0]);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0 && devnull != 0) {
        ::dup2(devnull, 0);
        ::close(devnull);
      }
      std::vector<char*> argv;
      for (auto& x : words) argv.push_back(x.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(1);
    }
    ::close(fds[1]);
    ++ran;
    FILE* f = ::fdopen(fds[0], "r");
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
      size_t len = std::strlen(line);
      if (len && line[len - 1] == '\n') line[--len] = 0;
      if (inner.parm1 != 0) continue;  // quiet: no output lines
      SvrReply sv;
      sv.rtncode = -1;
      sv.objtype = OBJ_SUBSYS;
      sv.objname = name.substr(0, 29);
      sv.rtnmsg = line;
      Hdr h;
      h.dversion = r.dversion;
      h.cont = CONT_MORE;
      reply(r, encode_kebrep(h, sv));
    }
    if (f) std::fclose(f);
  }
  if (ran > 0) {
    final_reply(0);
    return true;
  }
  if (refused > 0) {
    final_reply(KEB_E_USER_DENIED);
    return true;
  }
  return false;
}

}  // namespace kebm
