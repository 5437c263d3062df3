// Everything that ends an instance: stop requests, the cancel deadline, deaths and respawns,
// notify methods, and the master's own end.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "keb/kebmstr/master.h"
#include "platform/keb/keb.h"

namespace kebm {

using namespace keb;

namespace {

std::string target_text(const StopStat& q) {
  const std::string& n = q.head.subsysname;
  if (!n.empty() && n[0] == ALL_MARK) return "ALL";
  if (!n.empty() && n[0] == GROUP_MARK) return n.substr(1);
  if (n.empty() && q.head.pid) return std::to_string(q.head.pid);
  return n;
}

}  // namespace

void Master::do_stop(const Requester& r, const StopStat& q) {
  const std::string& n = q.head.subsysname;
  std::vector<ActiveEntry*> hit;
  for (auto& e : active_) {
    bool yes;
    if (!n.empty() && n[0] == ALL_MARK)
      yes = true;
    else if (!n.empty() && n[0] == GROUP_MARK)
      yes = e->subsys->group() == n.substr(1);
    else if (n.empty())
      yes = q.head.pid != 0 && e->pid == q.head.pid;
    else
      yes = e->subsys->name() == n && (q.head.pid == 0 || e->pid == q.head.pid);
    if (yes) hit.push_back(e.get());
  }
  if (hit.empty()) {
    std::string t = target_text(q);
    keb_auditlog("KEB_Stop", 1, t.c_str(), int(t.size()));
    reply_code(r, KEB_E_NOT_ACTIVE);
    return;
  }
  reply_code(r, int16_t(hit.size()));
  struct Result {
    std::string name;
    int rc;
    bool relay;  // sent to the subsystem, which answers into the tunnel
  };
  std::vector<Result> results;
  for (ActiveEntry* e : hit) {
    std::string name = e->subsys->name();
    bool sent = false;
    int rc = stop_one(*e, r, q, &sent);
    results.push_back({name, rc, sent && r.kind == REQ_TCP && r.tunnel >= 0});
  }
  auto answer = [&](const Result& x, int rc) {
    if (rc < 0) keb_auditlog("KEB_Stop", 1, x.name.c_str(), int(x.name.size()));
    SvrReply sv;
    sv.rtncode = int16_t(rc);
    sv.objname = x.name;
    Hdr h;  // no return address: this reply is the master's own
    h.dversion = r.dversion;
    reply(r, encode_kebrep(h, sv));
  };
  bool relays = false;
  for (const Result& x : results) relays = relays || x.relay;
  if (!relays) {
    for (const Result& x : results) answer(x, x.rc);
    return;
  }
  // Over TCP the subsystems answer into the tunnel, and each instance's result follows what was
  // passed on of its answers. A subsystem may take its time or never answer: the passing on is
  // a child's, so that the master goes on serving meanwhile.
  pid_t p = request_child_ ? 0 : ::fork();
  if (p < 0) {
    for (const Result& x : results) answer(x, x.relay ? KEB_E_START_FAILED : x.rc);
    return;
  }
  if (p > 0) {
    relayed_ = true;  // the child has the connection and the tunnel now
    return;
  }
  become_request_child(r.conn, r.tunnel);
  for (const Result& x : results) answer(x, x.relay ? relay(r) : x.rc);
  ::unlink(r.tunnel_path.c_str());
  ::_exit(0);
}

void Master::become_request_child(int conn, int tunnel) {
  request_child_ = true;
  // Nothing of the master's stays open here: its listening sockets above all, which it may
  // close and open again while this child still runs.
  for (int* fd : {&sock_, &udp_, &tcp_, &sigfd_, &thl_watch_})
    if (*fd >= 0 && *fd != conn && *fd != tunnel) {
      ::close(*fd);
      *fd = -1;
    }
  for (TcpPending& t : tcp_pending_)
    if (t.conn != conn) ::close(t.conn);
  tcp_pending_.clear();
  for (auto& e : active_)
    if (e->pidfd >= 0) {
      ::close(e->pidfd);
      e->pidfd = -1;
    }
  ::signal(SIGALRM, [](int) { ::_exit(0); });
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::alarm(60);
}

int Master::send_to_instance(ActiveEntry& e, const std::vector<uint8_t>& pkt) {
  const KEBsubsys& s = e.subsys->subsys;
  if (s.contact == CONTACT_MSGQ) {
    int q = ::msgget(key_t(s.svrkey), 0);
    if (q < 0) return KEB_E_NOT_ACTIVE;
    std::vector<uint8_t> m(sizeof(long) + pkt.size());
    long type = s.svrmtype;
    std::memcpy(m.data(), &type, sizeof type);
    std::memcpy(m.data() + sizeof type, pkt.data(), pkt.size());
    if (::msgsnd(q, m.data(), pkt.size(), IPC_NOWAIT) != 0) return KEB_E_MSGQ_SEND;
    return 0;
  }
  if (e.sockpath.empty()) return KEB_E_REPLY_SEND;
  // A subsystem busy with earlier requests is given a moment to take this one; one that does
  // not read its socket fails the request, and the master goes on.
  return keb_send_to_path(e.sockpath, pkt.data(), pkt.size(), 1000) < 0 ? KEB_E_REPLY_SEND : 0;
}

int Master::stop_one(ActiveEntry& e, const Requester& r, const StopStat& q, bool* sent) {
  const KEBsubsys& s = e.subsys->subsys;
  if (r.requid != 0 && r.requid != s.uid) return KEB_E_USER_DENIED;
  if ((e.state == S_STOPPING && q.parm1 != STOP_CANCEL) || e.state == S_CANCELLING) {
    if (keb_process_gone(e.pid, e.starttime)) {
      post_death(e.pid, 0);
      return 0;
    }
    return KEB_E_STOPPING;
  }
  if (q.parm1 == STOP_NORMAL || q.parm1 == STOP_FORCED) {
    bool forced = q.parm1 == STOP_FORCED;
    if (s.contact == CONTACT_SIGNAL) {
      if (::kill(e.pid, forced ? s.sigforce : s.signorm) != 0) {
        if (errno == ESRCH) return KEB_E_NOT_ACTIVE;
        if (errno == EINVAL) return forced ? KEB_E_FORCED_SIGNAL : KEB_E_NORMAL_SIGNAL;
        return KEB_E_SIGNAL_FAILED;
      }
      e.state = S_STOPPING;
      return 0;
    }
    Hdr h;
    h.retaddr = r.retaddr;
    h.dversion = r.dversion;
    h.cont = CONT_END;
    SubReq sq;
    sq.object = OBJ_SUBSYS;
    sq.action = R_STOP;
    sq.parm1 = q.parm1;
    sq.parm2 = q.parm2;
    sq.objname = e.subsys->name();
    std::vector<uint8_t> pkt(HDR_SIZE);
    put_hdr(pkt.data(), h);
    auto inner = encode_subreq(sq);
    pkt.insert(pkt.end(), inner.begin(), inner.end());
    int rc = send_to_instance(e, pkt);
    if (rc < 0) return rc;
    e.state = S_STOPPING;
    // Over TCP the subsystem answers into the tunnel; its replies go on first, and this
    // instance's result is that of the last one passed on (see do_stop).
    if (sent) *sent = true;
    return 1;
  }
  if (q.parm1 != STOP_CANCEL) return KEB_E_BAD_PARAMETER;
  ::kill(e.pid, SIGTERM);
  e.warntime = now();
  e.state = S_CANCELLING;
  return 0;
}

int Master::next_deadline_ms() {
  int32_t best = INT32_MAX;
  bool any = false;
  for (auto& e : active_) {
    if (e->state != S_CANCELLING) continue;
    int32_t wait = e->subsys->subsys.waittime < 1 ? 1 : e->subsys->subsys.waittime;
    int32_t left = e->warntime + wait - now();
    if (left < best) best = left;
    any = true;
  }
  if (!deaths_.empty()) return 0;
  if (!any) return -1;
  return best <= 0 ? 0 : best * 1000;
}

void Master::cancel_timer() {
  int32_t t = now();
  for (auto it = active_.begin(); it != active_.end();) {
    ActiveEntry* e = it->get();
    ++it;
    if (e->state != S_CANCELLING) continue;
    int32_t wait = e->subsys->subsys.waittime < 1 ? 1 : e->subsys->subsys.waittime;
    if (e->warntime + wait - t > 0) continue;
    pid_t pid = e->pid;
    remove_entry(e);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void Master::reap_children() {
  for (;;) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p < 0 && errno == EINTR) continue;
    if (p <= 0) break;
    post_death(p, st);
  }
}

void Master::remove_entry(ActiveEntry* e) {
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    if (it->get() != e) continue;
    ValidSubsys* def = e->subsys;
    if (e->pidfd >= 0) ::close(e->pidfd);
    if (!e->sockpath.empty() && e->subsys->subsys.contact == CONTACT_SOCKET)
      ::unlink(e->sockpath.c_str());
    if (e->process_file) remove_process_file(*e);
    active_.erase(it);
    def->forked--;
    if (def->deleted && def->forked <= 0) {
      for (auto t = table_.begin(); t != table_.end(); ++t)
        if (t->get() == def) {
          table_.erase(t);
          break;
        }
    }
    list_changed();
    return;
  }
}

void Master::run_notify(const std::string& name, const std::string& group) {
  pid_t p = ::fork();
  if (p != 0) return;  // the parent goes on; the child is reaped like any other
  std::vector<int> mine;
  master_socket_fds(mine);
  for (int fd : mine) ::close(fd);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (keb_ovra_init() < 0) ::_exit(0);
  KEBnotify n;
  int rc = ovra_get_first(KEBnotify_CLASS, ovra_crit("notifyname", name), &n);
  if (rc <= 0 && !group.empty())
    rc = ovra_get_first(KEBnotify_CLASS, ovra_crit("notifyname", group), &n);
  keb_ovra_terminate();
  if (rc > 0) ovra_run_method(field(n.notifymethod), name + " " + group, 0, 0);
  ::_exit(0);
}

void Master::handle_death(pid_t pid, int status) {
  if (pid == kebd_pid_ && kebd_pid_ != 0) {
    kebd_pid_ = 0;
    if (!opt_.no_state && kebd_restarts_ > 0 &&
        (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))) {
      --kebd_restarts_;
      start_kebd();
    }
    return;
  }
  ActiveEntry* e = nullptr;
  for (auto& a : active_)
    if (a->pid == pid) e = a.get();
  if (!e) return;
  const KEBsubsys& s = e->subsys->subsys;
  std::string name = e->subsys->name();
  if (e->pidfd >= 0) {
    // A taken-back instance: its pidfd is done with (a respawn is this master's child).
    ::close(e->pidfd);
    e->pidfd = -1;
  }
  bool stopping = e->state == S_STOPPING || e->state == S_CANCELLING;
  std::string group = stopping ? "" : e->subsys->group();
  if (s.contact == CONTACT_SOCKET && !e->sockpath.empty()) ::unlink(e->sockpath.c_str());
  int32_t t = now();
  if (e->stoptime && t - e->stoptime > s.waittime) {
    e->stoptime = 0;
    e->warntime = 0;
    e->recount = 0;
  }
  if (!stopping && e->action == SUBSYS_RESPAWN &&
      (e->stoptime == 0 || (t - e->stoptime <= s.waittime && e->recount < 2))) {
    if (e->process_file) remove_process_file(*e);
    // The program is started again first; the records of the death follow.
    int np = spawn(*e);
    int err = errno;
    KEBELOG(name.c_str(), status, KEB_E_RESTARTED, 0);
    if (np < 0) {
      KEBELOG(name.c_str(), status, KEB_E_START_FAILED, err);
      remove_entry(e);
      run_notify(name, group);
      return;
    }
    e->recount++;
    e->state = S_ACTIVE;
    if (e->recount == 1) e->stoptime = t;
    e->process_file = !opt_.no_state;
    list_changed();
    return;
  }
  if (stopping) {
    keb_auditlog("KEB_Stop", 0, name.c_str(), int(name.size()));
    remove_entry(e);
    return;
  }
  if (e->action == SUBSYS_RESPAWN) {
    KEBELOG(name.c_str(), status, KEB_E_RESPAWN_LIMIT, 0);
  } else if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
    KEBELOG(name.c_str(), status, KEB_E_PROCESS_MISSING, 0);
  }
  remove_entry(e);
  run_notify(name, group);
}

void Master::end_master() {
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
  ::signal(SIGCHLD, SIG_DFL);
  int wait = 0;
  for (auto& e : active_) {
    ::kill(e->pid, SIGTERM);
    if (e->subsys->subsys.contact == CONTACT_SOCKET && !e->sockpath.empty())
      ::unlink(e->sockpath.c_str());
    if (e->subsys->subsys.waittime > wait) wait = e->subsys->subsys.waittime;
  }
  // Wait up to the largest grace time, but no longer than the instances take to go.
  for (int ms = 0; !active_.empty() && ms < wait * 1000; ms += 50) {
    bool all_gone = true;
    for (auto& e : active_) {
      int st;
      if (::waitpid(e->pid, &st, WNOHANG) == 0 && !keb_process_gone(e->pid, e->starttime))
        all_gone = false;
    }
    if (all_gone) break;
    ::usleep(50000);
  }
  for (auto& e : active_) {
    ::kill(-e->pid, SIGKILL);
    ::kill(e->pid, SIGKILL);
  }
  active_.clear();
  table_.clear();
  if (!opt_.no_state) {
    if (kebd_pid_ > 0) ::kill(kebd_pid_, SIGTERM);
    remove_tree(state_dir());
  }
  unlock_kebmstr();
  remove_tree(keb_unix_dir());
  ::unlink(keb_master_path().c_str());
}

}  // namespace kebm
