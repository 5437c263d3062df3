/*
 * Keeps one process-wide connection to the group services daemon and turns its notices into the C
 * callbacks the groups were joined with. wy_gs_setup builds a State and puts it in g; the other
 * calls look there and fail while g is empty. Requests go out through send, which waits for the
 * daemon's answer. Notices are handled in wy_gs_dispatch, where remember stores the protocol and
 * phase of a phase notice before deliver runs the callbacks, so that a vote made inside a callback
 * finds what it is for. wy_gs_quit drops the connection and the groups together.
 */
#include "platform/gs/wy_gs.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gs/gs_client.h"
#include "platform/gs/gs_records.h"
#include "platform/ts/ts_domain.h"

using namespace qk::gs;

namespace {

constexpr int kRequestMs = 10000;
constexpr int kFirstSetupWaitMs = 3000;

struct Group {
  std::string name;
  Token provider = 0;
  // A member-wise copy of the caller's request: group_name and attributes still point at the
  // caller's memory. After the join only the callbacks are read from it, and the name is taken
  // from the string above.
  wy_gs_join_request_t request{};
};

// The protocol and phase a group's vote is for: those of its last phase notification.
struct Current {
  uint32_t protocol = 0;
  uint16_t phase = 0;
};

struct State {
  Connection conn;
  uint32_t node = 0;
  std::map<std::string, Current> current;
  wy_gs_responsiveness_cb_t responsiveness = nullptr;
  wy_gs_notify_cb_t error = nullptr;
  std::map<wy_gs_token_t, Group> groups;
  wy_gs_token_t next = 1;
};

std::unique_ptr<State> g;

// A null value and a length of 0 both succeed and leave out unset. A negative length, one above
// max, or a null pointer with a length fails, so callers can tell nothing given from a bad
// argument.
bool bytes_of(const wy_gs_state_value_t* v, size_t max, std::optional<std::vector<uint8_t>>& out) {
  out.reset();
  if (!v || v->length == 0) return true;
  if (v->length < 0 || size_t(v->length) > max || !v->value) return false;
  const uint8_t* b = static_cast<const uint8_t*>(v->value);
  out.emplace(b, b + v->length);
  return true;
}

int32_t send(ClientMsg m) {
  if (!g) return WY_GS_ENDED;
  return g->conn.request(std::move(m), kRequestMs);
}

Group* find(wy_gs_token_t t) {
  if (!g) return nullptr;
  auto it = g->groups.find(t);
  return it == g->groups.end() ? nullptr : &it->second;
}

void remember(const Notice& n) {
  if (n.type == kPhase) g->current[n.group] = {n.proposal.protocol, n.proposal.phase};
}

void deliver(const Notice& n) {
  Records rec;
  if (n.type == kAnnouncement && n.group.empty()) {
    // Daemon-wide (group services ending): every group hears it.
    for (auto& [t, grp] : g->groups)
      if (grp.request.announce_cb) grp.request.announce_cb(rec.announcement(n, t));
    return;
  }
  // One process may hold several providers of the same group, so the walk goes on after a match.
  // An empty n.to addresses them all; otherwise only the records whose provider is listed get the
  // callback.
  for (auto& [t, grp] : g->groups) {
    if (grp.name != n.group) continue;
    bool mine = n.to.empty();
    for (Token x : n.to) mine = mine || x == grp.provider;
    if (!mine) continue;
    const wy_gs_join_request_t& r = grp.request;
    switch (n.type) {
      case kPhase:
        if (r.nphase_cb) r.nphase_cb(rec.protocol(n, t));
        break;
      case kApproved:
        if (r.approve_cb) r.approve_cb(rec.protocol(n, t));
        break;
      case kRejected:
        if (r.reject_cb) r.reject_cb(rec.protocol(n, t));
        break;
      case kAnnouncement:
        if (r.announce_cb) r.announce_cb(rec.announcement(n, t));
        break;
      case kDelayedError:
        if (g->error) g->error(rec.delayed(n, t));
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" {

int wy_gs_setup(int, int, int* descriptor, int, const wy_gs_responsiveness_t* resp, int,
                wy_gs_responsiveness_cb_t responsiveness_cb, wy_gs_notify_cb_t error_cb,
                wy_gs_notify_cb_t) {
  std::string id = current_domain_id();
  if (id.empty() || !descriptor) return WY_GS_RETRY_SETUP;
  auto s = std::make_unique<State>();
  int node = ts::nodeNumberOf(id);
  if (node < 1) return WY_GS_RETRY_SETUP;
  s->node = uint32_t(node);
  s->responsiveness = responsiveness_cb;
  s->error = error_cb;
  uint16_t interval = resp ? resp->interval : 0, limit = resp ? resp->limit : 0;
  if (responsiveness_cb)
    s->conn.set_check_handler([cb = responsiveness_cb] { return int32_t(cb() ? 1 : 0); });
  const std::string path = socket_path(id);
  int32_t rc = s->conn.open(path, interval, limit, kRequestMs);
  // The process's first set-up waits a moment for a daemon of the domain that is starting or
  // still exchanging state: a process started again together with group services (the daemon
  // ended, and both are started again at once) would otherwise wait for its next try. With no
  // daemon there (a node that starts: its configuration manager starts group services only
  // after this process is up) there is nothing to wait for.
  static bool first = true;
  if (rc != kOk && first && daemon_present(id)) {
    // Sleeps in steps of 100 ms, so 3000 ms allow up to 30 more opens; time spent inside open
    // itself is not counted.
    for (int waited = 0; rc != kOk && waited < kFirstSetupWaitMs; waited += 100) {
      ::usleep(100000);
      rc = s->conn.open(path, interval, limit, kRequestMs);
    }
  }
  first = false;
  if (rc != kOk) return WY_GS_RETRY_SETUP;
  *descriptor = s->conn.fd();
  // Reached only after a successful open: a failed set-up leaves an earlier connection in g as it
  // was, a successful one replaces it together with its groups and tokens.
  g = std::move(s);
  return WY_GS_OK;
}

int wy_gs_join(wy_gs_token_t* token, const wy_gs_join_request_t* req) {
  if (!g || !token || !req || !req->group_name) return WY_GS_BAD_REQUEST;
  std::string name = req->group_name;
  if (name.empty() || name.size() > kMaxGroupName) return WY_GS_BAD_REQUEST;
  uint32_t node = g->node;
  Group grp;
  grp.name = name;
  grp.provider = make_token(node, req->instance);
  grp.request = *req;
  ClientMsg m;
  m.type = kCliJoin;
  m.join = {name, grp.provider, uint16_t(req->attributes ? req->attributes->join_limit : 0),
            uint16_t(req->attributes ? req->attributes->failure_limit : 0)};
  int32_t rc = send(m);
  // The group is recorded only after the daemon has accepted, so a refused join leaves no record
  // and does not touch the caller's token.
  if (rc != kOk) return rc;
  // A join made again after one that collided or was rejected keeps the group's token: a
  // second record of the same provider would have every notification delivered twice.
  for (auto& [t, old] : g->groups) {
    if (old.name == grp.name && old.provider == grp.provider) {
      old = grp;
      *token = t;
      return WY_GS_OK;
    }
  }
  wy_gs_token_t t = g->next++;
  g->groups[t] = grp;
  *token = t;
  return WY_GS_OK;
}

int wy_gs_vote(wy_gs_token_t token, int vote, const wy_gs_state_value_t* sv,
               const wy_gs_provider_message_t* msg, int default_vote) {
  Group* grp = find(token);
  if (!grp) return WY_GS_BAD_REQUEST;
  // The caller does not say which protocol it votes on: the last phase notice of the group
  // decides. Before the first such notice there is nothing to vote on and the call is refused.
  auto cur = g->current.find(grp->name);
  if (cur == g->current.end()) return WY_GS_BAD_REQUEST;
  ClientMsg m;
  m.type = kCliVote;
  m.vote.group = grp->name;
  m.vote.protocol = cur->second.protocol;
  m.vote.phase = cur->second.phase;
  m.vote.voter = grp->provider;
  m.vote.vote = uint8_t(vote);
  // A default vote outside 0 to 3 is sent as 0, whereas a vote out of range refuses the whole
  // call.
  m.vote.default_vote = uint8_t(default_vote >= 0 && default_vote <= 3 ? default_vote : 0);
  if (vote < kApprove || vote > kReject) return WY_GS_BAD_REQUEST;
  if (!bytes_of(sv, kMaxStateValue, m.vote.state_value) ||
      !bytes_of(msg, kMaxProviderMessage, m.vote.message))
    return WY_GS_BAD_REQUEST;
  return send(m);
}

int wy_gs_propose(wy_gs_token_t token, const wy_gs_proposal_info_t* p) {
  Group* grp = find(token);
  if (!grp || !p) return WY_GS_BAD_REQUEST;
  if (p->messageLength > kMaxProviderMessage || (p->messageLength && !p->message))
    return WY_GS_BAD_REQUEST;
  ClientMsg m;
  m.type = kCliPropose;
  m.propose.group = grp->name;
  m.propose.proposer = grp->provider;
  m.propose.kind = kMessage;
  // Only a count of 1 asks for one phase; 2 and every other number are sent as n-phase.
  m.propose.phases = p->phases == 1 ? kOnePhase : kNPhase;
  m.propose.default_vote = kReject;
  m.propose.time_limit = p->timeLimit;
  const uint8_t* b = static_cast<const uint8_t*>(p->message);
  m.propose.message.emplace(b, b + p->messageLength);
  return send(m);
}

int wy_gs_goodbye(wy_gs_token_t token) {
  Group* grp = find(token);
  if (!grp) return WY_GS_BAD_REQUEST;
  ClientMsg m;
  m.type = kCliLeave;
  m.leave = {grp->name, grp->provider};
  // The group's record stays in g, so notices that follow the goodbye still find their callbacks.
  return send(m);
}

int wy_gs_dispatch(int) {
  if (!g) return WY_GS_ENDED;
  if (!g->conn.pump(0)) return WY_GS_ENDED;
  Notice n;
  while (g && g->conn.next(n)) {
    remember(n);
    deliver(n);
  }
  return WY_GS_OK;
}

void wy_gs_quit(void) { g.reset(); }

}  // extern "C"
