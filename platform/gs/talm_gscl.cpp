/*
 * Client side of group services: programs ask through provider and subscriber objects, and one
 * controller carries the requests over its connection to the daemon. A request returns the
 * daemon's immediate code; the outcome comes later as a notice that GSController::dispatch reads,
 * hands to the clients that want it, and turns into callbacks and queue entries for
 * waitForNotification. So initialize must succeed before joins or subscriptions, and some thread
 * must keep calling dispatch while others wait. Two locks matter: the controller's conn_mu_ guards
 * the connection, each client's mu_ guards its state. Where both are held, conn_mu_ is taken
 * first, so client methods release mu_ before they call the controller.
 */
#include "platform/gs/talm_gscl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/gs/gs_client.h"
#include "platform/gs/gs_records.h"
#include "platform/ts/ts_domain.h"

using namespace qk::gs;

namespace talm_gscl_V1 {
namespace {

// Milliseconds, passed both when the connection is opened and with each request.
constexpr int kRequestMs = 10000;
// The controller constructed last, or null. Clients look it up at each request and keep no pointer
// to it.
std::atomic<GSController*> g_current{nullptr};

// Every client of the process, whichever controller delivers to it.
std::mutex g_clients_mu;
std::vector<GSClient*> g_clients;

// Returns a copy, so the caller can run callbacks and take client locks without holding
// g_clients_mu; a callback that creates a client would otherwise deadlock on it.
std::vector<GSClient*> all_clients() {
  std::lock_guard<std::mutex> l(g_clients_mu);
  return g_clients;
}

std::vector<wy_gs_provider_t> as_ids(const std::vector<Token>& v) {
  return std::vector<wy_gs_provider_t>(v.begin(), v.end());
}

bool contains(const std::vector<Token>& v, Token t) {
  return std::find(v.begin(), v.end(), t) != v.end();
}

// Copies a caller's buffer into an optional. Null or length 0 is valid and leaves out empty; a
// negative length, one above max, or a null pointer with a positive length returns false. A caller
// that needs a value must therefore also test out.
bool bytes_of(const wy_gs_state_value_t* v, size_t max, std::optional<std::vector<uint8_t>>& out) {
  out.reset();
  if (!v || v->length == 0) return true;
  if (v->length < 0 || size_t(v->length) > max || !v->value) return false;
  const uint8_t* b = static_cast<const uint8_t*>(v->value);
  out.emplace(b, b + v->length);
  return true;
}

}  // namespace

// ---- GSClient -------------------------------------------------------------------------------

GSClient::GSClient(const char* group) : group_(group ? group : "") {
  std::lock_guard<std::mutex> l(g_clients_mu);
  g_clients.push_back(this);
}

GSClient::~GSClient() {
  std::lock_guard<std::mutex> l(g_clients_mu);
  std::erase(g_clients, this);
}

GSController* GSClient::controller() const { return g_current.load(); }

int GSClient::getClientState() {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

int GSClient::getMemberCount() {
  std::lock_guard<std::mutex> l(mu_);
  return int(members_.size());
}

int GSClient::getMemberAt(int place, wy_gs_provider_t* out) {
  std::lock_guard<std::mutex> l(mu_);
  // The negative test comes first, since a negative place cast to size_t would become huge. With
  // two members, places 0 and 1 are valid and 2 is refused.
  if (place < 0 || size_t(place) >= members_.size() || !out) return WY_GS_BAD_REQUEST;
  *out = members_[size_t(place)];
  return WY_GS_OK;
}

// Hands out one queued notification per call, oldest first. The end of group services outranks the
// queue, and with nothing queued and no request outstanding it returns at once instead of blocking
// for good. The deadline is an absolute wall-clock time, not a duration; null waits without limit.
int GSClient::waitForNotification(int, const timespec* deadline, int* type, int* summary) {
  std::unique_lock<std::mutex> l(mu_);
  auto until = [&] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(deadline->tv_sec) +
                                                 std::chrono::nanoseconds(deadline->tv_nsec));
  };
  for (;;) {
    if (over_) return GS_WAIT_OVER;
    if (!seen_.empty()) {
      auto [t, s] = seen_.front();
      seen_.pop_front();
      if (type) *type = t;
      if (summary) *summary = s;
      return GS_WAIT_NOTIFIED;
    }
    if (!outstanding_) return GS_WAIT_NOTHING;
    if (!deadline) {
      // The loop tests everything again after each wake, which covers spurious wakeups and another
      // waiter having taken the entry.
      cv_.wait(l);
    } else if (cv_.wait_until(l, until()) == std::cv_status::timeout && seen_.empty() && !over_) {
      // Reached only if the time ran out with nothing to report: a notification that arrived just
      // at the deadline is still returned by the next pass.
      return GS_WAIT_DEADLINE;
    }
  }
}

// Queues a notification and wakes the waiters. settles is true when the notice answers the
// client's outstanding request; a voting phase or an announcement passes false, so the waiter can
// go on waiting for the result.
void GSClient::noted(int type, int summary, bool settles) {
  std::lock_guard<std::mutex> l(mu_);
  seen_.emplace_back(type, summary);
  if (settles) outstanding_ = false;
  cv_.notify_all();
}

void GSClient::set_state(int state, std::vector<wy_gs_provider_t> members) {
  std::lock_guard<std::mutex> l(mu_);
  state_ = state;
  members_ = std::move(members);
}

void GSClient::ended() {
  std::lock_guard<std::mutex> l(mu_);
  over_ = true;
  state_ = GS_CLIENT_OUT;
  cv_.notify_all();
}

// ---- GSProvider -----------------------------------------------------------------------------

GSProvider::GSProvider(const char* group, short instance, const char*)
    : GSClient(group), instance_(uint16_t(instance)) {}

GSProvider::~GSProvider() = default;

// Only stores the limits; they reach the daemon with the next joinGroup.
void GSProvider::setGroupAttributes(const wy_gs_group_attributes_t* a) {
  if (!a) return;
  join_limit_ = a->join_limit;
  failure_limit_ = a->failure_limit;
}

int GSProvider::change_attributes(const wy_gs_group_attributes_t* a) {
  setGroupAttributes(a);
  return WY_GS_OK;
}

int GSProvider::joinGroup() {
  GSController* c = controller();
  // The token is built from the node number, so without one there is nothing to join with.
  if (!c || !c->nodeNumber()) return WY_GS_ENDED;
  token_ = make_token(c->nodeNumber(), instance_);
  ClientMsg m;
  m.type = kCliJoin;
  m.join = {group_, token_, join_limit_, failure_limit_};
  {
    // Reset before the request goes out: the dispatching thread may deliver the approval before
    // call() returns, and clearing afterwards would throw it away.
    std::lock_guard<std::mutex> l(mu_);
    over_ = false;
    seen_.clear();
    outstanding_ = true;
  }
  int32_t rc = c->call(&m);
  // A refused join brings no later notice, so the mark is taken back and waitForNotification
  // doesn't block on it.
  if (rc != kOk) {
    std::lock_guard<std::mutex> l(mu_);
    outstanding_ = false;
  }
  return rc;
}

// Only sends the request. The state becomes GS_CLIENT_OUT when deliver() gets the approval that
// lists this token among those changing.
int GSProvider::goodbyeGroup() {
  GSController* c = controller();
  if (!c) return WY_GS_ENDED;
  ClientMsg m;
  m.type = kCliLeave;
  m.leave = {group_, token_};
  return c->call(&m);
}

int GSProvider::changeStateValue(const wy_gs_state_value_t* value) {
  GSController* c = controller();
  if (!c) return WY_GS_ENDED;
  ClientMsg m;
  m.type = kCliPropose;
  m.propose.group = group_;
  m.propose.proposer = token_;
  m.propose.kind = kStateChange;
  m.propose.phases = kOnePhase;
  m.propose.default_vote = kReject;
  // bytes_of accepts an absent value, but a state change needs one, so an empty result is refused
  // too.
  if (!bytes_of(value, kMaxStateValue, m.propose.state_value) || !m.propose.state_value)
    return WY_GS_BAD_REQUEST;
  outstanding();
  return c->call(&m);
}

int GSProvider::send_message(const wy_gs_proposal_info_t* p) {
  GSController* c = controller();
  if (!c) return WY_GS_ENDED;
  if (!p || p->messageLength > kMaxProviderMessage || (p->messageLength && !p->message))
    return WY_GS_BAD_REQUEST;
  ClientMsg m;
  m.type = kCliPropose;
  m.propose.group = group_;
  m.propose.proposer = token_;
  m.propose.kind = kMessage;
  // Exactly 1 means one phase; any other count, 0 or 3 alike, is sent as kNPhase.
  m.propose.phases = p->phases == 1 ? kOnePhase : kNPhase;
  m.propose.default_vote = kReject;
  m.propose.time_limit = p->timeLimit;
  const uint8_t* b = static_cast<const uint8_t*>(p->message);
  // A length of 0 still sends a message, an empty one, where bytes_of would leave the field unset.
  m.propose.message.emplace(b, b + p->messageLength);
  outstanding();
  int32_t rc = c->call(&m);
  if (rc != kOk) {
    std::lock_guard<std::mutex> l(mu_);
    outstanding_ = false;
  }
  return rc;
}

int GSProvider::vote(int v, int default_vote, const wy_gs_state_value_t* sv,
                     const wy_gs_provider_message_t* msg) {
  GSController* c = controller();
  if (!c) return WY_GS_ENDED;
  if (v < kApprove || v > kReject) return WY_GS_BAD_REQUEST;
  ClientMsg m;
  m.type = kCliVote;
  {
    // The vote names the protocol and phase that deliver() stored last, so it answers the latest
    // phase notice. Both are copied under one lock so that they belong together.
    std::lock_guard<std::mutex> l(mu_);
    m.vote.protocol = protocol_;
    m.vote.phase = phase_;
  }
  m.vote.group = group_;
  m.vote.voter = token_;
  m.vote.vote = uint8_t(v);
  // A default vote outside 0 to kReject is sent as 0 and not refused, unlike the vote itself.
  m.vote.default_vote = uint8_t(default_vote >= 0 && default_vote <= kReject ? default_vote : 0);
  if (!bytes_of(sv, kMaxStateValue, m.vote.state_value) ||
      !bytes_of(msg, kMaxProviderMessage, m.vote.message))
    return WY_GS_BAD_REQUEST;
  return c->call(&m);
}

// An announcement without a group concerns every provider. Anything else must name this group, and
// if it lists recipients, this token must be among them.
bool GSProvider::wants(const Notice& n) const {
  if (n.type == kAnnouncement && n.group.empty()) return true;
  if (n.group != group_) return false;
  return n.to.empty() || contains(n.to, token_);
}

void GSProvider::deliver(const Notice& n) {
  Records rec;
  const ProposalView& v = n.proposal;
  switch (n.type) {
    case kPhase: {
      {
        // Stored before the callback, because nPhaseCb may call vote(), which reads them. The lock
        // is released first, as vote() takes it again.
        std::lock_guard<std::mutex> l(mu_);
        protocol_ = v.protocol;
        phase_ = v.phase;
      }
      nPhaseCb(rec.protocol(n, 0));
      noted(n.type, int(n.summary), false);
      return;
    }
    case kApproved: {
      bool membership = v.kind == kJoin || v.kind == kFailureLeave || v.kind == kGoodbye;
      if (membership) {
        // A goodbye whose changing list holds this token gives GS_CLIENT_OUT and no members;
        // another provider's goodbye keeps this one a member with the new list.
        bool out = (v.kind != kJoin) && contains(v.changing, token_);
        set_state(out ? GS_CLIENT_OUT : GS_CLIENT_MEMBER,
                  out ? std::vector<wy_gs_provider_t>{} : as_ids(v.members));
      }
      // Approvals of an own join carry this provider's token as the proposer; other joins'
      // too, so a join is this provider's when it is the one joining.
      bool mine = v.kind == kJoin ? contains(v.changing, token_) : v.proposer == token_;
      // The callback first: what it records is there when the waiter wakes.
      approvedCb(rec.protocol(n, 0));
      if (mine) noted(n.type, int(n.summary), true);
      return;
    }
    case kRejected: {
      bool mine = v.kind == kJoin ? contains(v.changing, token_) : v.proposer == token_;
      rejectedCb(rec.protocol(n, 0));
      if (mine) noted(n.type, int(n.summary), true);
      return;
    }
    case kDelayedError:
      delayedErrorCb(rec.delayed(n, 0));
      noted(n.type, n.code, true);
      return;
    case kAnnouncement:
      announcementCb(rec.announcement(n, 0));
      noted(n.type, int(n.summary), false);
      // Comes after the callback and the queue entry, since ended() makes every later wait return
      // GS_WAIT_OVER until the next join.
      if (n.summary & kAnnEnding) ended();
      return;
    default:
      return;
  }
}

// ---- GSSubscriber ---------------------------------------------------------------------------

GSSubscriber::GSSubscriber(const char* group, wy_gs_subscription_ctrl_t) : GSClient(group) {}
GSSubscriber::~GSSubscriber() = default;

int GSSubscriber::subscribeGroup() {
  GSController* c = controller();
  if (!c) return WY_GS_ENDED;
  ClientMsg m;
  m.type = kCliSubscribe;
  m.group = group_;
  {
    std::lock_guard<std::mutex> l(mu_);
    over_ = false;
    outstanding_ = true;
  }
  int32_t rc = c->call(&m);
  if (rc == kOk) {
    set_state(GS_CLIENT_SUBSCRIBED, {});
  } else {
    std::lock_guard<std::mutex> l(mu_);
    outstanding_ = false;
  }
  return rc;
}

int GSSubscriber::unsubscribeGroup() {
  GSController* c = controller();
  if (!c) return WY_GS_ENDED;
  ClientMsg m;
  m.type = kCliUnsubscribe;
  m.group = group_;
  int32_t rc = c->call(&m);
  // The client counts as out whatever the daemon answered.
  set_state(GS_CLIENT_OUT, {});
  return rc;
}

bool GSSubscriber::wants(const Notice& n) const {
  return (n.type == kSubscription && n.group == group_) ||
         (n.type == kAnnouncement && n.group.empty());
}

void GSSubscriber::deliver(const Notice& n) {
  Records rec;
  if (n.type == kAnnouncement) {
    // Group services ending: the subscription is lost.
    Notice lost = n;
    // The announcement is recast as a subscription notice with kSubLost and an empty list, so the
    // program learns of the loss through its usual subscribeCb.
    lost.type = kSubscription;
    lost.summary = kSubLost;
    lost.list.clear();
    set_state(GS_CLIENT_OUT, {});
    subscribeCb(rec.subscription(lost, 0, group_ == "allAdapterMembership"));
    noted(kSubscription, kSubLost, true);
    ended();
    return;
  }
  // Only a notice flagged kSubFull replaces the member list; other notices reach the callback but
  // leave the list as it was.
  if (n.summary & kSubFull) set_state(GS_CLIENT_SUBSCRIBED, as_ids(n.list));
  subscribeCb(rec.subscription(n, 0, group_ == "allAdapterMembership"));
  noted(n.type, int(n.summary), true);
}

// ---- GSController ---------------------------------------------------------------------------

GSController::GSController() { g_current.store(this); }

GSController::~GSController() {
  GSController* self = this;
  // Clears the global only if it still points here. If A and then B were constructed, destroying A
  // leaves B current.
  g_current.compare_exchange_strong(self, nullptr);
  delete conn_;
}

GSController* GSController::current() { return g_current.load(); }

int GSController::initialize() {
  std::string id = current_domain_id();
  int node = id.empty() ? -1 : ts::nodeNumberOf(id);
  if (node < 1) return WY_GS_RETRY_SETUP;
  auto* c = new Connection();
  c->set_check_handler([this] { return int32_t(responsivenessCb() ? 1 : 0); });
  // Opened before conn_mu_ is taken, so the old connection stays in place until the new one works,
  // and a failure leaves it untouched.
  int32_t rc = c->open(socket_path(id), resp_.interval, resp_.limit, kRequestMs);
  if (rc != kOk) {
    delete c;
    return rc == kNotReady ? WY_GS_NOT_READY : WY_GS_RETRY_SETUP;
  }
  std::lock_guard<std::mutex> l(conn_mu_);
  delete conn_;
  conn_ = c;
  node_ = uint32_t(node);
  ended_ = false;
  quit_ = false;
  return WY_GS_OK;
}

void GSController::quit() {
  {
    std::lock_guard<std::mutex> l(conn_mu_);
    if (conn_) conn_->close();
    ended_ = true;
    quit_ = true;
  }
  // Wakes every waiter, since no further notice will come to do it.
  for (GSClient* c : all_clients()) c->ended();
}

// True only when the connection ended without quit(), so a caller can tell a lost daemon from its
// own shutdown.
bool GSController::lost() {
  std::lock_guard<std::mutex> l(conn_mu_);
  return conn_ && ended_ && !quit_;
}

// p must point to a ClientMsg. conn_mu_ is held for the whole request, so requests go one at a
// time and the caller must not hold that lock.
int32_t GSController::call(void* p) {
  std::lock_guard<std::mutex> l(conn_mu_);
  if (!conn_ || ended_) return WY_GS_ENDED;
  return conn_->request(*static_cast<ClientMsg*>(p), kRequestMs);
}

int GSController::changeResponsiveness(const wy_gs_responsiveness_t* r) {
  if (!r) return WY_GS_BAD_REQUEST;
  // Kept even if the request fails: the next initialize() opens its connection with these values.
  resp_ = *r;
  ClientMsg m;
  m.type = kCliSetup;
  m.pid = uint32_t(::getpid());
  m.interval = r->interval;
  m.limit = r->limit;
  return call(&m);
}

int GSController::dissolveDomain(const wy_gs_domain_spec_t*) {
  ClientMsg m;
  m.type = kCliDissolve;
  return call(&m);
}

// Returns 0 while the connection lasts and 1 once it has ended. dispatch_mu_ is held throughout,
// so notices are delivered by one thread at a time and a callback must not call dispatch itself.
int GSController::dispatch(wy_gs_dispatch_flag_t flag) {
  std::lock_guard<std::mutex> d(dispatch_mu_);
  int fd = -1;
  bool closed = false;
  {
    std::lock_guard<std::mutex> l(conn_mu_);
    if (!conn_ || ended_) return 1;
    // A request of another thread (a vote from a callback, say) found the daemon gone and
    // closed the connection: group services ended all the same, and the clients must hear it,
    // or nothing would ever tell the daemon's own code that they are lost.
    if (!conn_->is_open())
      ended_ = closed = true;
    else
      fd = conn_->fd();
  }
  if (closed) {
    for (GSClient* c : all_clients()) c->ended();
    return 1;
  }
  if (flag == 1) {
    // Waits a moment without holding the connection, so requests go on meanwhile.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
  std::vector<Notice> got;
  {
    std::lock_guard<std::mutex> l(conn_mu_);
    // Tested again because quit() may have run during the poll.
    if (!conn_ || ended_) return 1;
    bool alive = conn_->pump(0);
    Notice n;
    while (conn_->next(n)) got.push_back(std::move(n));
    // Only marked here: notices read before the loss are still delivered below, and the clients
    // are told of the end after them.
    if (!alive) ended_ = true;
  }
  // From here conn_mu_ is free, so callbacks can send votes and other requests.
  std::vector<GSClient*> cs = all_clients();
  std::vector<const Notice*> controls;
  for (const Notice& n : got) {
    if (n.type == kDomainControl) {
      // Group services repeat a domain-control notice every second while two sides last, and a
      // callback may take seconds (it asks the other side across the network): the repeats
      // that piled up meanwhile are one question, answered once. Answering each in turn would
      // hold this thread from the connection long enough to fail the responsiveness check.
      if (std::any_of(controls.begin(), controls.end(), [&](const Notice* c) { return *c == n; }))
        continue;
      // Pointers into got stay valid because the vector no longer changes in this loop.
      controls.push_back(&n);
      Records rec;
      domainControlCb(rec.domain_control(n));
      continue;
    }
    for (GSClient* c : cs)
      if (c->wants(n)) c->deliver(n);
  }
  std::lock_guard<std::mutex> l(conn_mu_);
  if (ended_) {
    for (GSClient* c : cs) c->ended();
    return 1;
  }
  return 0;
}

}  // namespace talm_gscl_V1

// Returns string literals, which the caller must not free; a code outside the list gives
// WY_GS_UNKNOWN, never null.
const char* gscl_rc_name(int rc) {
  switch (rc) {
    case WY_GS_OK:
      return "WY_GS_OK";
    case WY_GS_ENDED:
      return "WY_GS_ENDED";
    case WY_GS_BAD_REQUEST:
      return "WY_GS_BAD_REQUEST";
    case WY_GS_NOT_MEMBER:
      return "WY_GS_NOT_MEMBER";
    case WY_GS_ALREADY_MEMBER:
      return "WY_GS_ALREADY_MEMBER";
    case WY_GS_SUBSCRIBE_AGAIN:
      return "WY_GS_SUBSCRIBE_AGAIN";
    case WY_GS_COLLIDED:
      return "WY_GS_COLLIDED";
    case WY_GS_BUSY:
      return "WY_GS_BUSY";
    case WY_GS_NOT_READY:
      return "WY_GS_NOT_READY";
    case WY_GS_RETRY_SETUP:
      return "WY_GS_RETRY_SETUP";
  }
  return "WY_GS_UNKNOWN";
}
