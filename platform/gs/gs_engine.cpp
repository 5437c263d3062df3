/*
 * Runs membership, voting and shared state of process groups as a replicated state machine:
 * engines fed the same configuration changes and messages in the same order reach the same group
 * records. confchg and deliver are the inputs, and the work to do comes back in an Output. Within
 * a side a group runs one protocol at a time: start_phase opens a vote, check_phase closes it,
 * conclude applies the result and run_next takes the next queued entry. When daemons join, states
 * are exchanged and ordinary messages set aside until finish_sync rebuilds the sides. Tests on
 * self_ may shape only the Output, since a record changed on one daemon alone would split the
 * replicas.
 */
#include "platform/gs/gs_engine.h"

#include <algorithm>

namespace qk::gs {
namespace {

// The splitmix64 step. It uses no per-process seed, so daemons hashing the same input get the same
// epoch.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool contains(const std::vector<Token>& v, Token t) {
  return std::find(v.begin(), v.end(), t) != v.end();
}

// Also finds members marked failed, so callers check that flag themselves. The pointer is good
// only until g.members changes.
MemberRec* find_member(GroupRec& g, Token t) {
  for (auto& m : g.members)
    if (m.token == t) return &m;
  return nullptr;
}

VoteRec* find_vote(ProtocolRec& p, Token t) {
  for (auto& v : p.votes)
    if (v.voter == t) return &v;
  return nullptr;
}

}  // namespace

void Output::append(Output&& o) {
  for (auto& m : o.multicast) multicast.push_back(std::move(m));
  for (auto& n : o.notices) notices.push_back(std::move(n));
  for (auto& a : o.arms) arms.push_back(std::move(a));
  end = end || o.end;
}

// Depends only on the old epoch and the daemons left, so the survivors of a split compute the same
// value without talking to each other. 0 stands for "no side" elsewhere, so a hash of 0 becomes 1.
uint64_t next_epoch(uint64_t epoch, const std::set<DaemonId>& remaining) {
  uint64_t h = mix(epoch ^ 0x5151515151515151ull);
  for (const auto& d : remaining) h = mix(h ^ d.key());
  return h ? h : 1;
}

Engine::Engine(DaemonId self, BusyJoins busy_joins) : self_(self), busy_joins_(busy_joins) {}

// Null for a daemon whose state has not been exchanged yet and for one whose side was dissolved.
Engine::Side* Engine::side_of(DaemonId d) {
  for (auto& [e, s] : sides_)
    if (s.daemons.count(d)) return &s;
  return nullptr;
}
const Engine::Side* Engine::side_of(DaemonId d) const {
  for (const auto& [e, s] : sides_)
    if (s.daemons.count(d)) return &s;
  return nullptr;
}
bool Engine::local(const Side& s) const { return s.daemons.count(self_) != 0; }

uint64_t Engine::epoch() const {
  const Side* s = side_of(self_);
  return s ? s->epoch : 0;
}

const GroupRec* Engine::group(const std::string& name) const {
  const Side* s = side_of(self_);
  if (!s) return nullptr;
  auto it = s->groups.find(name);
  return it == s->groups.end() ? nullptr : &it->second;
}

std::vector<std::string> Engine::group_names() const {
  std::vector<std::string> v;
  if (const Side* s = side_of(self_))
    for (const auto& [n, g] : s->groups) v.push_back(n);
  return v;
}

std::vector<uint8_t> Engine::digest() const {
  Msg m;
  m.type = kMsgState;
  if (const Side* s = side_of(self_)) {
    m.state.epoch = s->epoch;
    for (const auto& [n, g] : s->groups) m.state.groups.push_back(g);
  }
  return encode(m);
}

// An early local look only: another proposal may be delivered before the caller's own, so
// on_propose tests again.
int32_t Engine::busy(const std::string& name) const {
  const GroupRec* g = group(name);
  if (g && (g->active || !g->queued.empty())) return kBusy;
  return kOk;
}

// ---- configuration changes -----------------------------------------------------------------

Output Engine::confchg(const std::vector<DaemonId>& members, const std::vector<DaemonId>& left,
                       const std::vector<DaemonId>& joined) {
  // Kept sorted because deliver searches it by bisection and compares it whole with the
  // configuration named in a state message.
  config_ = members;
  std::sort(config_.begin(), config_.end());
  // Departures are applied before an exchange starts, so the state sent out already shows the lost
  // providers as failed.
  Output out = depart(left);
  if (!joined.empty() || sync_) {
    // New daemons need the state; a change during an exchange starts it again, because the
    // states already exchanged were taken before this change.
    out.append(start_sync(config_));
  } else {
    if (const Side* s = side_of(self_)) out.append(rearm(*s));
  }
  return out;
}

Output Engine::depart(const std::vector<DaemonId>& left) {
  Output out;
  // Epochs are collected first and replaced after the loop, so a side losing two daemons in one
  // change is renamed once, from the full set of survivors.
  std::set<uint64_t> shrunk;
  for (const DaemonId& d : left) {
    dissolved_.erase(d);
    if (sync_) sync_->states.erase(d);
    Side* s = side_of(d);
    if (!s) continue;
    // The daemon leaves the side before its providers are failed, so when it is this daemon
    // itself, local(s) is already false and no notices are made for it.
    s->daemons.erase(d);
    shrunk.insert(s->epoch);
    out.append(fail_providers(*s, d, nullptr));
  }
  // Each part of a side that lost daemons takes a new epoch of its own, so two parts of a
  // partition are told apart when they meet again.
  for (uint64_t e : shrunk) {
    // Extracting the node changes the key without copying the side; a side with no daemons left
    // goes away with the node.
    auto node = sides_.extract(e);
    if (node.mapped().daemons.empty()) continue;
    uint64_t ne = next_epoch(e, node.mapped().daemons);
    while (sides_.count(ne)) ne = mix(ne);
    node.key() = ne;
    node.mapped().epoch = ne;
    sides_.insert(std::move(node));
  }
  return out;
}

// Fails the providers of one daemon, all of them or just those in `only`: marks their records,
// drops their waiting joins, gives up on their missing votes, queues one leave for them and then
// moves the group on.
Output Engine::fail_providers(Side& s, DaemonId owner, const std::vector<Token>* only) {
  Output out;
  // The names are copied because run_next and check_phase can erase a group that ends up empty,
  // which would upset a loop over the map itself.
  std::vector<std::string> names;
  for (auto& [n, g] : s.groups) names.push_back(n);
  for (const auto& name : names) {
    auto it = s.groups.find(name);
    if (it == s.groups.end()) continue;
    GroupRec& g = it->second;
    std::vector<Token> failed;
    for (auto& m : g.members) {
      // A record already marked is skipped, so a provider reported twice gets no second failure
      // leave.
      if (m.failed || m.daemon != owner) continue;
      if (only && !contains(*only, m.token)) continue;
      m.failed = true;
      failed.push_back(m.token);
    }
    bool touched = !failed.empty();
    // A join still waiting for a provider that failed is dropped: nobody is left to hear it.
    touched |= std::erase_if(g.queued, [&](const ProtocolRec& q) {
                 return q.kind == kJoin && q.proposer_daemon == owner &&
                        (!only || contains(*only, q.proposer));
               }) != 0;
    if (g.active) {
      ProtocolRec& p = *g.active;
      // A joiner has no member record yet, so its loss is found through the daemon that proposed
      // the join.
      bool joiner_lost =
          p.kind == kJoin && p.proposer_daemon == owner && (!only || contains(*only, p.proposer));
      if (joiner_lost && !p.proposer_lost) {
        p.proposer_lost = true;
        touched = true;
        for (auto& v : p.votes)
          if (v.voter == p.proposer && v.vote == kNoVote) v.lost = true;
      }
      // check_phase will not take a message or state change into another phase once its proposer
      // is gone.
      if ((p.kind == kStateChange || p.kind == kMessage) && contains(failed, p.proposer))
        p.proposer_lost = true;
      // Only missing votes are lost; one cast before the failure still counts.
      for (auto& v : p.votes)
        if (v.vote == kNoVote && contains(failed, v.voter)) v.lost = true;
    }
    if (!touched) continue;
    if (!failed.empty()) {
      ProtocolRec p;
      p.kind = kFailureLeave;
      p.phases = kOnePhase;
      p.default_vote = kApprove;
      p.time_limit = g.failure_limit;
      p.proposer = kNoProvider;
      // One protocol covers the whole batch: if members 4 and 5 of a group were on the lost
      // daemon, both leave in the same vote.
      p.changing = failed;
      queue_membership(g, std::move(p));
    }
    // The running protocol may have been waiting just for the votes now lost, so it is checked
    // again; an idle group starts the leave at once.
    if (g.active)
      out.append(check_phase(s, g));
    else
      out.append(run_next(s, g));
  }
  return out;
}

void Engine::queue_membership(GroupRec& g, ProtocolRec p) {
  // Failures go before every other queued protocol, goodbyes before the joins waiting, each
  // after those of its kind already queued; joins wait at the end in the order they came.
  auto rank = [](uint8_t kind) { return kind == kFailureLeave ? 0 : kind == kGoodbye ? 1 : 2; };
  // Passing over equal ranks keeps arrival order within a kind. With ranks 0, 1, 2, 2 queued, a
  // goodbye (1) goes in at index 2, behind the earlier goodbye and ahead of both joins.
  auto pos = g.queued.begin();
  while (pos != g.queued.end() && rank(pos->kind) <= rank(p.kind)) ++pos;
  g.queued.insert(pos, std::move(p));
}

Output Engine::join_notice(const Side& s, const GroupRec& g, const ProtocolRec& p, uint8_t type,
                           int32_t code, uint32_t summary) const {
  Output out;
  // Other daemons get an empty Output, so callers can call this unconditionally and still treat
  // the group alike everywhere.
  if (p.proposer_daemon != self_ || !local(s)) return out;
  Notice n;
  n.type = type;
  n.group = g.name;
  n.to = {p.proposer};
  n.code = code;
  n.summary = summary;
  n.proposal = view(g, p);
  out.notices.push_back(std::move(n));
  return out;
}

// ---- state exchange ------------------------------------------------------------------------

Output Engine::start_sync(const std::vector<DaemonId>& members) {
  // An exchange started again keeps what the local daemon has still to send, in its order.
  std::vector<std::vector<uint8_t>> dropped, held;
  if (sync_) {
    dropped = std::move(sync_->own_dropped);
    held = std::move(sync_->held);
  }
  // Throws away the states gathered so far; the new configuration then marks the exchange, and
  // deliver ignores states that name another one.
  sync_.emplace();
  sync_->config = members;
  sync_->own_dropped = std::move(dropped);
  sync_->held = std::move(held);
  Msg m;
  m.type = kMsgState;
  m.state.config = members;
  m.state.dissolved = dissolved_.count(self_) != 0;
  if (const Side* s = side_of(self_)) {
    m.state.epoch = s->epoch;
    for (const auto& [n, g] : s->groups) m.state.groups.push_back(g);
  }
  Output out;
  out.multicast.push_back(encode(m));
  return out;
}

// Runs when the last awaited state is delivered, and rebuilds sides_ from the exchanged states
// alone. For example, d1 with groups under epoch 7, d2 with groups under epoch 9 and d3 with epoch
// 0 give side 7 with d1 and d3, and side 9 with d2.
Output Engine::finish_sync() {
  Sync sync = std::move(*sync_);
  sync_.reset();
  // Established sides: an epoch with groups. Its daemons all held the same state; the lowest
  // sender's copy is taken. Daemons without state, or whose side has no groups, are fresh.
  std::map<uint64_t, Side> next;
  std::set<DaemonId> fresh;
  std::set<DaemonId> dissolved;
  for (const auto& [d, st] : sync.states) {
    // Dissolved daemons are put in no side, and deliver goes on ignoring their messages.
    if (st.dissolved) {
      dissolved.insert(d);
      continue;
    }
    if (st.epoch == 0 || st.groups.empty()) {
      fresh.insert(d);
      continue;
    }
    Side& s = next[st.epoch];
    // Only the first sender of an epoch fills in the groups; later ones just add themselves to the
    // daemons.
    if (s.daemons.empty()) {
      s.epoch = st.epoch;
      for (const auto& g : st.groups) s.groups[g.name] = g;
    }
    s.daemons.insert(d);
  }
  if (!fresh.empty()) {
    // Nobody has groups: all fresh daemons start one new side, its epoch hashed from 0 and their
    // set.
    if (next.empty()) {
      uint64_t e = next_epoch(0, fresh);
      next[e].epoch = e;
    }
    // Fresh daemons join the side of the lowest epoch (a choice every daemon makes alike).
    for (const DaemonId& d : fresh) next.begin()->second.daemons.insert(d);
  }
  sides_ = std::move(next);
  dissolved_ = std::move(dissolved);

  Output out;
  // A member whose daemon is not on its side any more has failed.
  for (auto& [e, s] : sides_) {
    // Owners are gathered before any is failed, because fail_providers changes the very lists
    // being walked. Joiners are looked up separately, as they have no member record.
    std::set<DaemonId> owners;
    for (const auto& [n, g] : s.groups) {
      for (const auto& m : g.members)
        if (!m.failed && !s.daemons.count(m.daemon)) owners.insert(m.daemon);
      if (g.active && g.active->kind == kJoin && !s.daemons.count(g.active->proposer_daemon))
        owners.insert(g.active->proposer_daemon);
      for (const auto& q : g.queued)
        if (q.kind == kJoin && !s.daemons.count(q.proposer_daemon))
          owners.insert(q.proposer_daemon);
    }
    for (const DaemonId& d : owners) out.append(fail_providers(s, d, nullptr));
  }
  for (auto& n : domain_control()) out.notices.push_back(std::move(n));
  // The keeper of a group may be another daemon after the exchange, so timers of running protocols
  // are asked for again.
  if (const Side* s = side_of(self_)) out.append(rearm(*s));
  // Dropped messages were made before the held ones: they go first.
  for (auto& m : sync.own_dropped) out.multicast.push_back(std::move(m));
  for (auto& m : sync.held) out.multicast.push_back(std::move(m));
  return out;
}

// A message sent during an exchange would be dropped on delivery, so it is held here until
// finish_sync releases it.
Output Engine::send(std::vector<uint8_t> message) {
  Output out;
  if (sync_)
    sync_->held.push_back(std::move(message));
  else
    out.multicast.push_back(std::move(message));
  return out;
}

// With sides of nodes {1, 3} and {2, 4}, node 1 reports the list 2, 1 and node 2 reports 1, 2;
// nodes 3 and 4 stay silent.
std::vector<Notice> Engine::domain_control() const {
  std::vector<Notice> v;
  if (sides_.size() < 2) return v;
  // The lowest node of each side reports every other side to domain control.
  const Side* mine = side_of(self_);
  if (!mine || mine->daemons.empty() || mine->daemons.begin()->node != self_.node) return v;
  for (const auto& [e, other] : sides_) {
    if (&other == mine || other.daemons.empty()) continue;
    Notice n;
    n.type = kDomainControl;
    n.code = 2;
    // The other side's lowest node, then this node (the head of the domain named).
    n.list = {other.daemons.begin()->node, self_.node};
    v.push_back(std::move(n));
  }
  return v;
}

// Asks for the full time limit again for the running protocols this daemon keeps. A limit of 0
// means no timer.
Output Engine::rearm(const Side& s) {
  Output out;
  if (!local(s)) return out;
  for (const auto& [n, g] : s.groups) {
    if (!g.active || g.active->time_limit == 0) continue;
    if (keeper(g) == self_)
      out.arms.push_back(Arm{g.name, g.active->id, g.active->phase, g.active->time_limit});
  }
  return out;
}

// Picks the one daemon that times a group: that of the first live member, which comes out the same
// wherever the records are the same. A group with no live member, such as one being created by its
// first join, falls to the proposer's daemon.
DaemonId Engine::keeper(const GroupRec& g) const {
  for (const auto& m : g.members)
    if (!m.failed) return m.daemon;
  return g.active ? g.active->proposer_daemon : DaemonId{};
}

// ---- delivered messages --------------------------------------------------------------------

Output Engine::deliver(DaemonId sender, std::span<const uint8_t> bytes) {
  Output out;
  // Messages from daemons outside the current configuration are ignored.
  if (!std::binary_search(config_.begin(), config_.end(), sender)) return out;
  Msg m;
  if (!decode(bytes, m)) return out;
  if (m.type == kMsgState) {
    if (!sync_ || m.state.config != sync_->config) return out;  // of another exchange
    // emplace keeps the first state of a sender. The exchange ends only when every daemon of the
    // configuration has one here.
    sync_->states.emplace(sender, std::move(m.state));
    for (const DaemonId& d : sync_->config)
      if (!sync_->states.count(d)) return out;
    return finish_sync();
  }
  if (sync_) {
    // Sent before its daemon saw the change: dropped by every engine alike; ours go again.
    if (sender == self_) sync_->own_dropped.emplace_back(bytes.begin(), bytes.end());
    return out;
  }
  if (dissolved_.count(sender)) return out;
  Side* s = side_of(sender);
  if (!s) return out;
  switch (m.type) {
    case kMsgJoin:
      return on_join(*s, sender, m.join);
    case kMsgLeave:
      return on_leave(*s, sender, m.leave);
    case kMsgPropose:
      return on_propose(*s, sender, m.propose);
    case kMsgVote:
      return on_vote(*s, sender, m.vote);
    case kMsgTimeout:
      return on_timeout(*s, m.timeout);
    case kMsgDissolve:
      return on_dissolve(*s);
    case kMsgFailed: {
      if (m.failed.not_responding) {
        // Tell the local members of each group the providers are in, before they leave.
        for (const auto& [n, g] : s->groups) {
          std::vector<Token> named;
          for (const auto& mem : g.members)
            if (!mem.failed && mem.daemon == sender && contains(m.failed.providers, mem.token))
              named.push_back(mem.token);
          std::vector<Token> to = local_members(*s, g);
          if (named.empty() || to.empty()) continue;
          Notice a;
          a.type = kAnnouncement;
          a.group = n;
          a.to = std::move(to);
          a.summary = kAnnNotResponding;
          a.list = std::move(named);
          out.notices.push_back(std::move(a));
        }
      }
      // The sender is passed as owner, so a daemon can fail only its own providers whatever tokens
      // it lists.
      out.append(fail_providers(*s, sender, &m.failed.providers));
      return out;
    }
    default:
      return out;
  }
}

// Creates the group on its first join, then refuses the join, queues it or starts it. A refusal
// changes no member or queue, and only the joiner's daemon reports it.
Output Engine::on_join(Side& s, DaemonId from, const JoinMsg& m) {
  Output out;
  // A daemon joins only providers of its own node.
  if (token_node(m.provider) != from.node) return out;
  auto delayed = [&](int32_t code) {
    if (from == self_) {
      Notice n;
      n.type = kDelayedError;
      n.group = m.group;
      n.to = {m.provider};
      n.code = code;
      n.proposal.kind = kJoin;
      n.proposal.proposer = m.provider;
      out.notices.push_back(std::move(n));
    }
    return out;
  };
  // Tested before try_emplace, so a refused name leaves no empty group behind.
  if (!s.groups.count(m.group) && s.groups.size() >= kSideGroups) return delayed(kBadRequest);
  auto [it, created] = s.groups.try_emplace(m.group);
  GroupRec& g = it->second;
  if (created) {
    g.name = m.group;
    // The first joiner sets the limits for the life of the group record: if it says 10 and a later
    // joiner says 30, 10 stays.
    g.join_limit = m.join_limit;
    g.failure_limit = m.failure_limit;
  }
  if (busy_joins_ == BusyJoins::kSendBack && (g.active || !g.queued.empty()))
    return delayed(kJoinCollision);
  // A live member, or a provider whose join already runs or waits, is refused as a duplicate.
  // A member record that has failed is no duplicate: its failure leave goes first.
  const MemberRec* mem = find_member(g, m.provider);
  auto joining = [&](const ProtocolRec& q) { return q.kind == kJoin && q.proposer == m.provider; };
  if ((mem && !mem->failed) || (g.active && joining(*g.active)) ||
      std::any_of(g.queued.begin(), g.queued.end(), joining))
    return delayed(kAlreadyMember);
  // Waiting and running joins take up places as well, so that all of them fit if approved: 9
  // records, 2 waiting and 1 running count as 12. Failed records count until their leave removes
  // them.
  size_t waiting = size_t(std::count_if(g.queued.begin(), g.queued.end(),
                                        [](const ProtocolRec& q) { return q.kind == kJoin; }));
  if (g.members.size() + waiting + (g.active && g.active->kind == kJoin) >= kGroupMembers ||
      g.queued.size() >= kMaxQueued)
    return delayed(kBadRequest);
  ProtocolRec p;
  p.kind = kJoin;
  p.phases = kNPhase;
  // A voter lost without a default vote of its own counts as a rejection of the join.
  p.default_vote = kReject;
  p.time_limit = g.join_limit;
  p.proposer = m.provider;
  p.proposer_daemon = from;
  p.changing = {m.provider};
  if (g.active || !g.queued.empty()) {
    // The group is busy: the join waits its turn instead of being sent back to try again.
    queue_membership(g, std::move(p));
    return out;
  }
  // Numbers are given when a protocol starts, not when it is queued, so they follow the order in
  // which protocols run.
  p.id = g.next_protocol++;
  g.active = std::move(p);
  return start_phase(s, g);
}

// Starts or queues a goodbye for a live member, or withdraws a join that is still waiting. A token
// that is neither is ignored.
Output Engine::on_leave(Side& s, DaemonId from, const LeaveMsg& m) {
  Output out;
  auto it = s.groups.find(m.group);
  if (it == s.groups.end()) return out;
  GroupRec& g = it->second;
  MemberRec* mem = find_member(g, m.provider);
  if (!mem) {
    // A provider that leaves while its join still waits withdraws the join; it hears the join
    // refused, so that nothing waits for an approval that cannot come.
    auto q = std::find_if(g.queued.begin(), g.queued.end(), [&](const ProtocolRec& p) {
      return p.kind == kJoin && p.proposer == m.provider && p.proposer_daemon == from;
    });
    if (q == g.queued.end()) return out;
    ProtocolRec p = std::move(*q);
    g.queued.erase(q);
    out.append(join_notice(s, g, p, kRejected, 0, kSumExplicitReject));
    if (!g.active) out.append(run_next(s, g));
    return out;
  }
  // A failed member is already covered by its failure leave, and a daemon cannot take out another
  // daemon's provider.
  if (mem->failed || mem->daemon != from) return out;
  // A repeated leave is ignored while the first one is still queued.
  for (const auto& q : g.queued)
    if (q.kind == kGoodbye && contains(q.changing, m.provider)) return out;
  ProtocolRec p;
  p.kind = kGoodbye;
  p.phases = kOnePhase;
  // A lost voter counts as approval here, so another failure does not hold the leaver back.
  p.default_vote = kApprove;
  p.time_limit = g.failure_limit;
  p.proposer = m.provider;
  p.proposer_daemon = from;
  p.changing = {m.provider};
  queue_membership(g, std::move(p));
  if (!g.active) out.append(run_next(s, g));
  return out;
}

// Proposals are not queued as joins are. When two race for an idle group, the one delivered first
// starts and the other's proposer gets kBusy, if the first is still running by then.
Output Engine::on_propose(Side& s, DaemonId from, const ProposeMsg& m) {
  Output out;
  auto delayed = [&](int32_t code) {
    if (from == self_) {
      Notice n;
      n.type = kDelayedError;
      n.group = m.group;
      n.to = {m.proposer};
      n.code = code;
      n.proposal.kind = m.kind;
      n.proposal.proposer = m.proposer;
      out.notices.push_back(std::move(n));
    }
    return out;
  };
  auto it = s.groups.find(m.group);
  if (it == s.groups.end()) return delayed(kNotMember);
  GroupRec& g = it->second;
  MemberRec* mem = find_member(g, m.proposer);
  // A proposal sent by a daemon that does not own the proposer is answered like one from a
  // stranger.
  if (!mem || mem->failed || mem->daemon != from) return delayed(kNotMember);
  if (g.active || !g.queued.empty()) return delayed(kBusy);
  ProtocolRec p;
  p.id = g.next_protocol++;
  p.kind = m.kind;
  p.phases = m.phases;
  p.default_vote = m.default_vote;
  p.time_limit = m.time_limit;
  p.proposer = m.proposer;
  p.proposer_daemon = from;
  p.state_value = m.state_value;
  p.message = m.message;
  g.active = std::move(p);
  return start_phase(s, g);
}

Output Engine::on_vote(Side& s, DaemonId from, const VoteMsg& m) {
  Output out;
  auto it = s.groups.find(m.group);
  if (it == s.groups.end()) return out;
  GroupRec& g = it->second;
  // Both numbers must match, so a vote for phase 1 that arrives once phase 2 has begun is not
  // counted there.
  if (!g.active || g.active->id != m.protocol || g.active->phase != m.phase) return out;
  ProtocolRec& p = *g.active;
  VoteRec* v = find_vote(p, m.voter);
  // The first vote stands, and a vote given up as lost is not revived by a late message.
  if (!v || v->vote != kNoVote || v->lost) return out;
  // Only the daemon of the voter votes for it.
  const MemberRec* mem = find_member(g, m.voter);
  // The only voter without a member record is a joiner voting on its own join; it belongs to the
  // proposing daemon.
  DaemonId owner = mem ? mem->daemon : p.proposer_daemon;
  if (owner != from) return out;
  v->vote = m.vote;
  // This default outlives the phase: start_phase carries it over to the next vote.
  if (m.default_vote != kNoVote) v->default_vote = m.default_vote;
  // If several votes of a phase carry a state value or a message, the last one delivered wins.
  if (m.state_value) p.vote_state = m.state_value;
  if (m.message) p.vote_message = m.message;
  return check_phase(s, g);
}

Output Engine::on_timeout(Side& s, const TimeoutMsg& m) {
  auto it = s.groups.find(m.group);
  if (it == s.groups.end()) return {};
  GroupRec& g = it->second;
  // A timer is not cancelled when its phase ends; one firing late finds another protocol or phase
  // here and does nothing.
  if (!g.active || g.active->id != m.protocol || g.active->phase != m.phase) return {};
  return conclude(s, g, false, kSumDefaultReject | kSumTimeLimit);
}

Output Engine::on_dissolve(Side& s) {
  Output out;
  // Read before the erase below, which destroys s; nothing may use s after that.
  out.end = local(s);
  // deliver drops what these daemons send from now on, and depart forgets each one when it leaves
  // the configuration.
  for (const DaemonId& d : s.daemons) dissolved_.insert(d);
  sides_.erase(s.epoch);
  return out;
}

// ---- protocols -----------------------------------------------------------------------------

Output Engine::run_next(Side& s, GroupRec& g) {
  Output out;
  // Skips entries that have become pointless until one starts or the queue is empty. start_phase
  // may conclude at once and come back here through conclude, even erasing the group, so the code
  // returns straight after it without touching g.
  while (!g.active && !g.queued.empty()) {
    ProtocolRec p = std::move(g.queued.front());
    g.queued.erase(g.queued.begin());
    if (p.kind == kJoin) {
      // A joiner that is a member by now (a record of it still there) is told so and left out.
      if (find_member(g, p.proposer)) {
        out.append(join_notice(s, g, p, kDelayedError, kAlreadyMember, 0));
        continue;
      }
      p.id = g.next_protocol++;
      p.phase = 1;
      g.active = std::move(p);
      out.append(start_phase(s, g));
      return out;
    }
    // A leaver that is no longer a member (or failed meanwhile, for a goodbye) is left out.
    std::vector<Token> still;
    for (Token t : p.changing) {
      const MemberRec* m = find_member(g, t);
      if (!m) continue;
      if (p.kind == kGoodbye && m->failed) continue;
      still.push_back(t);
    }
    // For example, a member fails while its goodbye waits: the failure leave goes first and
    // removes it, and the goodbye then has nobody left to take out.
    if (still.empty()) continue;
    p.changing = std::move(still);
    p.id = g.next_protocol++;
    p.phase = 1;
    g.active = std::move(p);
    out.append(start_phase(s, g));
    return out;
  }
  // g may be gone after this call, so callers must not use it once run_next returns.
  if (!g.active) drop_if_empty(s, g.name);
  return out;
}

void Engine::drop_if_empty(Side& s, const std::string& name) {
  auto it = s.groups.find(name);
  if (it == s.groups.end()) return;
  const GroupRec& g = it->second;
  // A failed member's record, a running protocol or a queued one keeps the group alive.
  if (g.members.empty() && !g.active && g.queued.empty()) s.groups.erase(it);
}

// Opens a vote for the current phase of g.active, which must be set: lists the voters, tells the
// local ones, asks for the timer and checks whether the vote is already settled.
Output Engine::start_phase(Side& s, GroupRec& g) {
  Output out;
  ProtocolRec& p = *g.active;
  // Default votes survive the clearing of the votes: a member that gave kApprove as its default in
  // phase 1 and is lost in phase 2 counts as approving.
  std::map<Token, uint8_t> defaults;
  for (const auto& v : p.votes) defaults[v.voter] = v.default_vote;
  p.votes.clear();
  p.vote_state.reset();
  p.vote_message.reset();
  std::vector<Token> local_voters;
  auto add = [&](Token t, DaemonId d) {
    VoteRec v;
    v.voter = t;
    auto it = defaults.find(t);
    if (it != defaults.end()) v.default_vote = it->second;
    p.votes.push_back(v);
    if (d == self_ && local(s)) local_voters.push_back(t);
  };
  for (const auto& m : g.members) {
    if (m.failed) continue;
    // Those leaving have no say in their own leave.
    if ((p.kind == kFailureLeave || p.kind == kGoodbye) && contains(p.changing, m.token)) continue;
    add(m.token, m.daemon);
  }
  // The joiner votes on its own join along with the members.
  if (p.kind == kJoin && !p.proposer_lost) add(p.proposer, p.proposer_daemon);
  if (!local_voters.empty()) {
    Notice n;
    n.type = kPhase;
    n.group = g.name;
    n.to = std::move(local_voters);
    n.proposal = view(g, p);
    out.notices.push_back(std::move(n));
  }
  if (p.time_limit && keeper(g) == self_ && local(s))
    out.arms.push_back(Arm{g.name, p.id, p.phase, p.time_limit});
  // With no voters the protocol is approved right here, as when the last member says goodbye. The
  // timer asked for above then matches nothing.
  out.append(check_phase(s, g));
  return out;
}

// Settles the phase once each voter has voted or is lost. One rejection does not cut the vote
// short: with approve, reject and one vote missing it still waits.
Output Engine::check_phase(Side& s, GroupRec& g) {
  ProtocolRec& p = *g.active;
  bool any_reject = false, default_reject = false, any_continue = false;
  for (const auto& v : p.votes) {
    if (v.lost) {
      // The voter's own default goes before the protocol's; anything but kApprove rejects.
      uint8_t d = v.default_vote != kNoVote ? v.default_vote : p.default_vote;
      if (d != kApprove) default_reject = true;
      continue;
    }
    if (v.vote == kNoVote) return {};  // still waiting
    if (v.vote == kReject) any_reject = true;
    if (v.vote == kContinue) any_continue = true;
  }
  // An explicit rejection is reported ahead of a default one when both occurred.
  if (any_reject) return conclude(s, g, false, kSumExplicitReject);
  if (default_reject) return conclude(s, g, false, kSumDefaultReject);
  if (p.kind == kJoin && p.proposer_lost) return conclude(s, g, false, kSumDefaultReject);
  // A single continue is enough: approve, continue, approve leads to phase 2. In a one-phase
  // protocol a continue counts as approval.
  if (any_continue && p.phases == kNPhase) {
    // The proposer of a message carries its later parts in its votes: without it the
    // message cannot go on.
    if (p.proposer_lost) return conclude(s, g, false, kSumDefaultReject);
    // No phase number is left to go on with, so the protocol ends here instead of the counter
    // wrapping.
    if (p.phase == 0xFFFF) return conclude(s, g, false, kSumDefaultReject);
    if (p.vote_state) p.state_value = p.vote_state;
    // The message is replaced even when no vote brought one, so the next phase then has none; a
    // proposed state stays until a vote changes it.
    p.message = p.vote_message;
    ++p.phase;
    return start_phase(s, g);
  }
  return conclude(s, g, true, 0);
}

// Ends the active protocol: applies it if approved, tells the local providers concerned, then
// starts what is queued.
Output Engine::conclude(Side& s, GroupRec& g, bool approved, uint32_t summary) {
  Output out;
  // Moved out and cleared first, so that run_next finds the group idle at the end.
  ProtocolRec p = std::move(*g.active);
  g.active.reset();
  if (approved && p.vote_state) p.state_value = p.vote_state;
  std::vector<Token> extra;  // local recipients besides the members
  if (approved) {
    if (p.kind == kJoin) {
      // Added before the recipients are worked out, so the joiner hears of its approval as a
      // member.
      g.members.push_back(MemberRec{p.proposer, p.proposer_daemon, false});
    } else if (p.kind == kFailureLeave || p.kind == kGoodbye) {
      // The leaver is no longer a member once erased, so its own daemon adds it as an extra
      // recipient. Failed providers are not told.
      if (p.kind == kGoodbye && p.proposer_daemon == self_) extra = p.changing;
      std::erase_if(g.members, [&](const MemberRec& m) { return contains(p.changing, m.token); });
    }
    if (p.state_value && (p.kind == kJoin || p.kind == kStateChange || p.kind == kMessage))
      g.state_value = p.state_value;
  } else if (p.kind == kJoin && p.proposer_daemon == self_ && !p.proposer_lost) {
    // A refused joiner is no member either, and hears of it only if it is still there.
    extra = {p.proposer};
  }
  std::vector<Token> to = local(s) ? local_members(s, g) : std::vector<Token>{};
  if (local(s))
    for (Token t : extra)
      if (!contains(to, t)) to.push_back(t);
  if (!to.empty()) {
    // Taken after the change, so the notice shows the new member list and the new group state.
    ProposalView v = view(g, p);
    if (approved) v.proposed_state = p.state_value;
    uint8_t type = approved ? kApproved : kRejected;
    if (approved && p.kind == kJoin) {
      // Each member's approval of a join names that member itself as the proposer.
      for (Token t : to) {
        Notice n;
        n.type = type;
        n.group = g.name;
        n.to = {t};
        n.proposal = v;
        n.proposal.proposer = t;
        out.notices.push_back(std::move(n));
      }
    } else {
      Notice n;
      n.type = type;
      n.group = g.name;
      n.to = std::move(to);
      n.summary = summary;
      n.proposal = std::move(v);
      out.notices.push_back(std::move(n));
    }
  }
  // Comes last, so this outcome is reported before the next protocol's first phase. It may erase
  // the group.
  out.append(run_next(s, g));
  return out;
}

ProposalView Engine::view(const GroupRec& g, const ProtocolRec& p) const {
  ProposalView v;
  v.protocol = p.id;
  v.kind = p.kind;
  v.phase = p.phase;
  v.proposer = p.proposer;
  v.flags = (p.kind == kJoin || p.kind == kFailureLeave) ? kFlagMembership : 0;
  // Failed members are hidden from providers at once, although their records stay until the
  // failure leave is approved.
  for (const auto& m : g.members)
    if (!m.failed) v.members.push_back(m.token);
  v.changing = p.changing;
  v.current_state = g.state_value;
  v.proposed_state = p.state_value;
  v.message = p.message;
  return v;
}

std::vector<Token> Engine::local_members(const Side& s, const GroupRec& g) const {
  std::vector<Token> v;
  if (!local(s)) return v;
  for (const auto& m : g.members)
    if (!m.failed && m.daemon == self_) v.push_back(m.token);
  return v;
}

}  // namespace qk::gs
