// A simulated process group for engine tests: daemons with one Engine each, components (the
// configurations the group is split into), one total order per component, and virtual
// synchrony: before a component changes, every message already accepted by it is delivered to
// its old members; a daemon's output waits in its outbox until it is handed to the group, so a
// message made before a change can reach the group after it (as with the real group).
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/gs/gs_engine.h"

namespace qk::gs::sim {

struct Daemon {
  DaemonId id;
  std::unique_ptr<Engine> engine;
  bool alive = true;
  int comp = -1;
  std::deque<std::vector<uint8_t>> outbox;
  std::map<std::string, Arm> arms;
  std::vector<Notice> notices;
  bool ended = false;
};

struct Component {
  std::vector<int> members;  // daemon indexes
  std::deque<std::pair<int, std::vector<uint8_t>>> queue;
};

class Sim {
 public:
  std::vector<Daemon> d;
  std::vector<Component> comps;
  std::function<void(int, const Notice&)> on_notice;
  bool keep_notices = true;                  // keep every daemon's notices in Daemon::notices
  BusyJoins busy_joins = BusyJoins::kQueue;  // the rule of the daemons started from now
  uint32_t next_pid = 100;

  // A new daemon on `node`, joining component `comp` (-1: a component of its own).
  int start(uint32_t node, int comp = -1) {
    int i = int(d.size());
    d.push_back({});
    d[i].id = DaemonId{node, next_pid++};
    d[i].engine = std::make_unique<Engine>(d[i].id, busy_joins);
    if (comp < 0) {
      comps.push_back({});
      comp = int(comps.size()) - 1;
    }
    drain(comp);
    std::vector<int> old = comps[comp].members;
    comps[comp].members.push_back(i);
    d[i].comp = comp;
    auto all = ids(comps[comp].members);
    for (int m : old) apply(m, d[m].engine->confchg(all, {}, {d[i].id}));
    apply(i, d[i].engine->confchg(all, {}, {d[i].id}));
    return i;
  }

  void crash(int i) {
    int c = d[i].comp;
    drain(c);
    d[i].alive = false;
    d[i].outbox.clear();
    d[i].arms.clear();
    auto& mem = comps[c].members;
    mem.erase(std::find(mem.begin(), mem.end(), i));
    auto all = ids(mem);
    for (int m : mem) apply(m, d[m].engine->confchg(all, {d[i].id}, {}));
  }

  // Splits component c: `part` goes to a new component.
  void partition(int c, const std::set<int>& part) {
    drain(c);
    std::vector<int> a, b;
    for (int m : comps[c].members) (part.count(m) ? b : a).push_back(m);
    if (a.empty() || b.empty()) return;
    comps[c].members = a;
    comps.push_back({});
    int nc = int(comps.size()) - 1;
    comps[nc].members = b;
    for (int m : b) d[m].comp = nc;
    auto ia = ids(a), ib = ids(b);
    for (int m : a) apply(m, d[m].engine->confchg(ia, ib, {}));
    for (int m : b) apply(m, d[m].engine->confchg(ib, ia, {}));
  }

  void heal(int c1, int c2) {
    if (c1 == c2 || comps[c1].members.empty() || comps[c2].members.empty()) return;
    drain(c1);
    drain(c2);
    auto a = comps[c1].members, b = comps[c2].members;
    comps[c2].members.clear();
    std::vector<int> all = a;
    all.insert(all.end(), b.begin(), b.end());
    comps[c1].members = all;
    for (int m : b) d[m].comp = c1;
    auto iall = ids(all), ia = ids(a), ib = ids(b);
    for (int m : a) apply(m, d[m].engine->confchg(iall, {}, ib));
    for (int m : b) apply(m, d[m].engine->confchg(iall, {}, ia));
  }

  // Daemon i makes message m: through its engine, as the daemon does.
  void send(int i, const Msg& m) { apply(i, d[i].engine->send(encode(m))); }

  // Hands the oldest message of daemon i's outbox to its component.
  bool hand_over(int i) {
    if (!d[i].alive || d[i].outbox.empty()) return false;
    comps[d[i].comp].queue.emplace_back(i, std::move(d[i].outbox.front()));
    d[i].outbox.pop_front();
    return true;
  }

  bool deliver_one(int c) {
    auto& q = comps[c].queue;
    if (q.empty()) return false;
    auto [from, bytes] = std::move(q.front());
    q.pop_front();
    DaemonId sender = d[from].id;
    for (int m : std::vector<int>(comps[c].members)) apply(m, d[m].engine->deliver(sender, bytes));
    return true;
  }

  void drain(int c) {
    while (deliver_one(c)) {
    }
  }

  // Everything handed over and delivered, until nothing moves.
  void settle() {
    for (bool moved = true; moved;) {
      moved = false;
      for (size_t i = 0; i < d.size(); ++i)
        while (hand_over(int(i))) moved = true;
      for (size_t c = 0; c < comps.size(); ++c)
        while (deliver_one(int(c))) moved = true;
    }
  }

  // The time limit armed by daemon i for `group` passes: it multicasts TIMEOUT.
  bool fire(int i, const std::string& group) {
    auto it = d[i].arms.find(group);
    if (it == d[i].arms.end()) return false;
    Msg m;
    m.type = kMsgTimeout;
    m.timeout = {group, it->second.protocol, it->second.phase};
    d[i].arms.erase(it);
    send(i, m);
    return true;
  }

  std::vector<DaemonId> ids(const std::vector<int>& v) const {
    std::vector<DaemonId> r;
    for (int i : v) r.push_back(d[i].id);
    return r;
  }

  void apply(int i, Output&& o) {
    for (auto& m : o.multicast) d[i].outbox.push_back(std::move(m));
    for (auto& a : o.arms) d[i].arms[a.group] = a;
    if (o.end) d[i].ended = true;
    for (auto& n : o.notices) {
      if (on_notice) on_notice(i, n);
      if (keep_notices) d[i].notices.push_back(std::move(n));
    }
  }
};

}  // namespace qk::gs::sim
