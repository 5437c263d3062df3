// Group services: the replicated protocol engine.
//
// Every daemon of a domain runs one Engine and feeds it, in the process group's agreed order,
// each delivered message (deliver) and each configuration change (confchg). The engine does no
// I/O: each call returns what the daemon must do — messages to multicast, notifications for its
// local clients, time limits to arm, a domain-control report, or the order to end. Because every
// daemon of one side sees the same inputs in the same order, every engine of that side holds the
// same groups, members, order and state values (the property its tests check).
//
// Sides: daemons that met in one configuration and exchanged their state form one side, named
// by its epoch. A partition gives each part a new epoch (derived from the old one and the part's
// daemons), so when the parts meet again the engine sees two established sides; it keeps them
// apart (each message acts only on its sender's side), reports the meeting to domain control on
// the lowest node of each side, and a DISSOLVE from a daemon ends its own side.
//
// State exchange: after a configuration change that adds daemons, every daemon multicasts its
// side's state (STATE) named by the new configuration; until a STATE of every member of that
// configuration is delivered the engine is syncing: other messages are dropped by every engine
// alike and the local daemon's own dropped messages are handed back for sending again once the
// exchange is over. A further configuration change during the exchange starts it again.
//
// A daemon's messages act in the order the daemon made them: everything it multicasts goes
// through send(), which holds what is made while the engine is syncing; when the exchange ends
// the dropped messages go again first, then the held ones. Nothing the daemon made during the
// exchange is in the group before the exchange ends, so nothing can overtake a dropped message
// sent again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/gs/gs_wire.h"

namespace qk::gs {

// A time limit to arm: when it passes, the daemon multicasts TIMEOUT{group, protocol, phase}.
// A later Arm for the same group replaces an earlier one.
// Bounds of one side, so that its state always fits one state-exchange message that every
// daemon accepts: groups of a side, members of a group.
constexpr size_t kSideGroups = 256;
constexpr size_t kGroupMembers = 2048;
static_assert(kSideGroups <= kMaxGroups && kGroupMembers <= kMaxList);

struct Arm {
  std::string group;
  uint32_t protocol = 0;
  uint16_t phase = 0;
  uint16_t seconds = 0;
  friend bool operator==(const Arm&, const Arm&) = default;
};

struct Output {
  std::vector<std::vector<uint8_t>> multicast;  // encoded messages to send, in order
  std::vector<Notice> notices;                  // for local providers (Notice::to)
  std::vector<Arm> arms;
  bool end = false;  // this daemon's side was dissolved: tell clients and exit
  void append(Output&& o);
};

// How a join that meets a busy group is answered. Every daemon of a domain must use the same
// rule (the engines would no longer agree otherwise): daemons of an earlier build send such a
// join back with the collision code, and a domain that still runs one is kept on that rule.
enum class BusyJoins { kQueue, kSendBack };

class Engine {
 public:
  explicit Engine(DaemonId self, BusyJoins busy_joins = BusyJoins::kQueue);

  // REQUIRES: calls in the order the process group delivers; `members` includes self.
  Output confchg(const std::vector<DaemonId>& members, const std::vector<DaemonId>& left,
                 const std::vector<DaemonId>& joined);
  Output deliver(DaemonId sender, std::span<const uint8_t> message);
  // A message of the local daemon for the group: multicast now, or held while syncing. Every
  // message the daemon multicasts other than the engine's own output goes through here.
  Output send(std::vector<uint8_t> message);

  DaemonId self() const { return self_; }
  bool syncing() const { return sync_.has_value(); }
  bool established() const { return side_of(self_) != nullptr; }
  uint64_t epoch() const;
  size_t side_count() const { return sides_.size(); }

  // The local side's view of a group; null when the group does not exist there.
  const GroupRec* group(const std::string& name) const;
  std::vector<std::string> group_names() const;

  // A canonical encoding of the local side's groups (members, order, state values, protocols):
  // equal on every daemon of a side.
  std::vector<uint8_t> digest() const;

  // While the domain is in several sides and this daemon is the lowest node of its side: one
  // domain-control notice per other side (type 2, list {other side's lowest node, this
  // node}); the engine gives them when the sides meet, the daemon again while they last.
  std::vector<Notice> domain_control() const;

  // Local check before a request is multicast: kBusy when the group already runs or queues a
  // protocol (the proposer gets the answer at once rather than a delayed error), else kOk.
  int32_t busy(const std::string& group) const;

 private:
  struct Side {
    uint64_t epoch = 0;
    std::set<DaemonId> daemons;
    std::map<std::string, GroupRec> groups;
  };
  struct Sync {
    std::vector<DaemonId> config;
    std::map<DaemonId, StateMsg> states;
    std::vector<std::vector<uint8_t>> own_dropped;
    std::vector<std::vector<uint8_t>> held;  // made by the local daemon during the exchange
  };

  Side* side_of(DaemonId d);
  const Side* side_of(DaemonId d) const;
  bool local(const Side& s) const;

  Output start_sync(const std::vector<DaemonId>& members);
  Output finish_sync();
  Output depart(const std::vector<DaemonId>& left);
  Output fail_providers(Side& s, DaemonId owner, const std::vector<Token>* only);

  Output on_join(Side& s, DaemonId from, const JoinMsg& m);
  Output on_leave(Side& s, DaemonId from, const LeaveMsg& m);
  Output on_propose(Side& s, DaemonId from, const ProposeMsg& m);
  Output on_vote(Side& s, DaemonId from, const VoteMsg& m);
  Output on_timeout(Side& s, const TimeoutMsg& m);
  Output on_dissolve(Side& s);

  // Protocol machinery of one group.
  Output run_next(Side& s, GroupRec& g);
  Output start_phase(Side& s, GroupRec& g);
  Output check_phase(Side& s, GroupRec& g);
  Output conclude(Side& s, GroupRec& g, bool approved, uint32_t summary);
  void queue_membership(GroupRec& g, ProtocolRec p);
  // A notice about a join that did not run, for its provider when it is local.
  Output join_notice(const Side& s, const GroupRec& g, const ProtocolRec& p, uint8_t type,
                     int32_t code, uint32_t summary) const;
  void drop_if_empty(Side& s, const std::string& name);

  ProposalView view(const GroupRec& g, const ProtocolRec& p) const;
  std::vector<Token> local_members(const Side& s, const GroupRec& g) const;
  Output rearm(const Side& s);
  DaemonId keeper(const GroupRec& g) const;

  DaemonId self_;
  BusyJoins busy_joins_;
  std::vector<DaemonId> config_;  // current configuration
  std::map<uint64_t, Side> sides_;
  std::set<DaemonId> dissolved_;  // daemons whose side was dissolved
  std::optional<Sync> sync_;
};

// The epoch a part of a side takes after daemons left it.
uint64_t next_epoch(uint64_t epoch, const std::set<DaemonId>& remaining);

}  // namespace qk::gs
