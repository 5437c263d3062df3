/*
 * Turns daemon messages, notices and client frames into bytes and back. Small put_ and get_
 * helpers are combined into one pair per body, and the two helpers of a pair handle the fields in
 * the same order, so a change to one needs the same change in the other. The public functions add
 * a header, choose the body by its type, and on decoding accept only input that the body uses up
 * exactly. Client frames also carry a length prefix, which frame_body_length reads and
 * decode_client expects to be gone. Size limits are checked on decoding only, so whoever fills a
 * message must keep within them.
 */
#include "platform/gs/gs_wire.h"

#include "common/qk/codec.h"

namespace qk::gs {
namespace {

// ---- primitive pieces ----------------------------------------------------------------------

void put_text(Writer& w, const std::string& s) {
  w.le16(uint16_t(s.size()));
  w.str(s);
}
void put_blob(Writer& w, const std::vector<uint8_t>& b) {
  w.le32(uint32_t(b.size()));
  w.bytes(b.data(), b.size());
}
void put_opt(Writer& w, const std::optional<std::vector<uint8_t>>& b) {
  w.u8(b ? 1 : 0);
  if (b) put_blob(w, *b);
}
void put_tokens(Writer& w, const std::vector<Token>& v) {
  w.le16(uint16_t(v.size()));
  for (Token t : v) w.le32(t);
}
void put_daemon(Writer& w, const DaemonId& d) {
  w.le32(d.node);
  w.le32(d.pid);
}

// The length is tested against both the field's limit and the bytes left before anything is
// copied, so a false length cannot make the copy run past the input.
bool get_text(Reader& r, std::string& s, size_t max) {
  uint16_t n;
  if (!r.le16(n)) return false;
  if (n > max || n > r.left()) return r.fail();
  s.assign(reinterpret_cast<const char*>(r.cur()), n);
  return r.skip(n);
}
bool get_blob(Reader& r, std::vector<uint8_t>& b, size_t max) {
  uint32_t n;
  if (!r.le32(n)) return false;
  if (n > max || n > r.left()) return r.fail();
  b.assign(r.cur(), r.cur() + n);
  return r.skip(n);
}
// Absent and empty stay distinct: a byte of 0 clears the optional, while 1 followed by length 0
// gives a present, empty vector. Other presence bytes are refused.
bool get_opt(Reader& r, std::optional<std::vector<uint8_t>>& b, size_t max) {
  uint8_t present;
  if (!r.u8(present)) return false;
  if (present > 1) return r.fail();
  if (!present) {
    b.reset();
    return true;
  }
  b.emplace();
  return get_blob(r, *b, max);
}
// With 40 bytes left and entries of at least 4 bytes, a count of 10 passes and 11 is refused.
// Passing does not prove that the entries are complete, since some may be longer than the minimum,
// so callers still check each read.
bool get_count(Reader& r, size_t& n, size_t max, size_t min_entry) {
  uint16_t c;
  if (!r.le16(c)) return false;
  // Each entry takes at least min_entry bytes: a count that cannot fit is refused before any
  // room is made for it.
  if (c > max || size_t(c) * min_entry > r.left()) return r.fail();
  n = c;
  return true;
}
bool get_tokens(Reader& r, std::vector<Token>& v) {
  size_t n;
  if (!get_count(r, n, kMaxList, 4)) return false;
  v.resize(n);
  for (auto& t : v)
    if (!r.le32(t)) return false;
  return true;
}
bool get_daemon(Reader& r, DaemonId& d) { return r.le32(d.node) && r.le32(d.pid); }
// Only 0 and 1 are accepted, so a flag has a single encoding for each value.
bool get_flag(Reader& r, bool& b) {
  uint8_t v;
  if (!r.u8(v)) return false;
  if (v > 1) return r.fail();
  b = v;
  return true;
}
// Bodies that act on a group refuse an empty name through this test. Notices do not use it, so a
// notice may carry an empty group name.
bool valid_group(const std::string& g) { return !g.empty(); }

// ---- bodies --------------------------------------------------------------------------------

void put_join(Writer& w, const JoinMsg& m) {
  put_text(w, m.group);
  w.le32(m.provider);
  w.le16(m.join_limit);
  w.le16(m.failure_limit);
}
bool get_join(Reader& r, JoinMsg& m) {
  return get_text(r, m.group, kMaxGroupName) && valid_group(m.group) && r.le32(m.provider) &&
         r.le16(m.join_limit) && r.le16(m.failure_limit);
}
void put_leave(Writer& w, const LeaveMsg& m) {
  put_text(w, m.group);
  w.le32(m.provider);
}
bool get_leave(Reader& r, LeaveMsg& m) {
  return get_text(r, m.group, kMaxGroupName) && valid_group(m.group) && r.le32(m.provider);
}
void put_propose(Writer& w, const ProposeMsg& m) {
  put_text(w, m.group);
  w.le32(m.proposer);
  w.u8(m.kind);
  w.u8(m.phases);
  w.u8(m.default_vote);
  w.le16(m.time_limit);
  put_opt(w, m.state_value);
  put_opt(w, m.message);
}
bool get_propose(Reader& r, ProposeMsg& m) {
  if (!(get_text(r, m.group, kMaxGroupName) && valid_group(m.group) && r.le32(m.proposer) &&
        r.u8(m.kind) && r.u8(m.phases) && r.u8(m.default_vote) && r.le16(m.time_limit) &&
        get_opt(r, m.state_value, kMaxStateValue) && get_opt(r, m.message, kMaxProviderMessage)))
    return false;
  // Only the proposals a client may make: a state-value change or a message.
  if (m.kind != kStateChange && m.kind != kMessage) return r.fail();
  if (m.phases != kOnePhase && m.phases != kNPhase) return r.fail();
  // A proposal must name a default vote from kApprove to kReject; the looser test in get_vote
  // applies only to votes.
  if (m.default_vote < kApprove || m.default_vote > kReject) return r.fail();
  return true;
}
void put_vote(Writer& w, const VoteMsg& m) {
  put_text(w, m.group);
  w.le32(m.protocol);
  w.le16(m.phase);
  w.le32(m.voter);
  w.u8(m.vote);
  w.u8(m.default_vote);
  put_opt(w, m.state_value);
  put_opt(w, m.message);
}
bool get_vote(Reader& r, VoteMsg& m) {
  if (!(get_text(r, m.group, kMaxGroupName) && valid_group(m.group) && r.le32(m.protocol) &&
        r.le16(m.phase) && r.le32(m.voter) && r.u8(m.vote) && r.u8(m.default_vote) &&
        get_opt(r, m.state_value, kMaxStateValue) && get_opt(r, m.message, kMaxProviderMessage)))
    return false;
  // The vote itself must lie between kApprove and kReject, but the default vote has only the upper
  // bound, so a voter may send a value below kApprove there.
  if (m.vote < kApprove || m.vote > kReject || m.default_vote > kReject) return r.fail();
  return true;
}
void put_timeout(Writer& w, const TimeoutMsg& m) {
  put_text(w, m.group);
  w.le32(m.protocol);
  w.le16(m.phase);
}
bool get_timeout(Reader& r, TimeoutMsg& m) {
  return get_text(r, m.group, kMaxGroupName) && valid_group(m.group) && r.le32(m.protocol) &&
         r.le16(m.phase);
}

// Carries a running or queued protocol inside a state message, including the votes collected so
// far, so the receiver gets its progress and not just the proposal.
void put_protocol(Writer& w, const ProtocolRec& p) {
  w.le32(p.id);
  w.u8(p.kind);
  w.u8(p.phases);
  w.u8(p.default_vote);
  w.le16(p.phase);
  w.le16(p.time_limit);
  w.le32(p.proposer);
  put_daemon(w, p.proposer_daemon);
  put_tokens(w, p.changing);
  put_opt(w, p.state_value);
  put_opt(w, p.message);
  w.le16(uint16_t(p.votes.size()));
  for (const auto& v : p.votes) {
    w.le32(v.voter);
    w.u8(v.vote);
    w.u8(v.default_vote);
    w.u8(v.lost ? 1 : 0);
  }
  put_opt(w, p.vote_state);
  put_opt(w, p.vote_message);
  w.u8(p.proposer_lost ? 1 : 0);
}
bool get_protocol(Reader& r, ProtocolRec& p) {
  if (!(r.le32(p.id) && r.u8(p.kind) && r.u8(p.phases) && r.u8(p.default_vote) && r.le16(p.phase) &&
        r.le16(p.time_limit) && r.le32(p.proposer) && get_daemon(r, p.proposer_daemon) &&
        get_tokens(r, p.changing) && get_opt(r, p.state_value, kMaxStateValue) &&
        get_opt(r, p.message, kMaxProviderMessage)))
    return false;
  // Joins, failure leaves and goodbyes are accepted here although get_propose refuses them: this
  // record describes protocols a group already holds, not a client's request.
  if (p.kind != kJoin && p.kind != kFailureLeave && p.kind != kGoodbye && p.kind != kStateChange &&
      p.kind != kMessage)
    return r.fail();
  if (p.phases != kOnePhase && p.phases != kNPhase) return r.fail();
  if (p.default_vote > kReject) return r.fail();
  size_t n;
  // The 7 bytes are the voter (4) and one byte each for vote, default vote and lost flag.
  if (!get_count(r, n, kMaxList, 7)) return false;
  p.votes.resize(n);
  for (auto& v : p.votes) {
    if (!(r.le32(v.voter) && r.u8(v.vote) && r.u8(v.default_vote) && get_flag(r, v.lost)))
      return false;
    // There is no lower bound here, unlike for the vote in get_vote, so a vote entry may hold a
    // value below kApprove.
    if (v.vote > kReject || v.default_vote > kReject) return r.fail();
  }
  return get_opt(r, p.vote_state, kMaxStateValue) &&
         get_opt(r, p.vote_message, kMaxProviderMessage) && get_flag(r, p.proposer_lost);
}
void put_group(Writer& w, const GroupRec& g) {
  put_text(w, g.name);
  w.le16(g.join_limit);
  w.le16(g.failure_limit);
  w.le32(g.next_protocol);
  w.le16(uint16_t(g.members.size()));
  for (const auto& m : g.members) {
    w.le32(m.token);
    put_daemon(w, m.daemon);
    w.u8(m.failed ? 1 : 0);
  }
  put_opt(w, g.state_value);
  // The flag tells the reader whether a protocol record follows; without it the bytes of the queue
  // count would be read as the start of one.
  w.u8(g.active ? 1 : 0);
  if (g.active) put_protocol(w, *g.active);
  w.le16(uint16_t(g.queued.size()));
  for (const auto& q : g.queued) put_protocol(w, q);
}
bool get_group(Reader& r, GroupRec& g) {
  if (!(get_text(r, g.name, kMaxGroupName) && valid_group(g.name) && r.le16(g.join_limit) &&
        r.le16(g.failure_limit) && r.le32(g.next_protocol)))
    return false;
  size_t n;
  // A member takes 13 bytes: token 4, daemon 8 (node and pid), failed flag 1.
  if (!get_count(r, n, kMaxList, 13)) return false;
  g.members.resize(n);
  for (auto& m : g.members)
    if (!(r.le32(m.token) && get_daemon(r, m.daemon) && get_flag(r, m.failed))) return false;
  if (!get_opt(r, g.state_value, kMaxStateValue)) return false;
  bool active;
  if (!get_flag(r, active)) return false;
  if (active) {
    g.active.emplace();
    if (!get_protocol(r, *g.active)) return false;
  } else {
    // Clears any earlier protocol, so a reused record does not keep one that the input lacks.
    g.active.reset();
  }
  if (!get_count(r, n, kMaxQueued, 33)) return false;
  g.queued.resize(n);
  for (auto& q : g.queued)
    if (!get_protocol(r, q)) return false;
  return true;
}
// The configuration goes first and names the exchange this state belongs to; the sender's epoch,
// dissolved flag and groups follow.
void put_state(Writer& w, const StateMsg& m) {
  w.le16(uint16_t(m.config.size()));
  for (const auto& d : m.config) put_daemon(w, d);
  w.le64(m.epoch);
  w.u8(m.dissolved ? 1 : 0);
  w.le16(uint16_t(m.groups.size()));
  for (const auto& g : m.groups) put_group(w, g);
}
bool get_state(Reader& r, StateMsg& m) {
  size_t n;
  if (!get_count(r, n, kMaxList, 8)) return false;
  m.config.resize(n);
  for (auto& d : m.config)
    if (!get_daemon(r, d)) return false;
  if (!(r.le64(m.epoch) && get_flag(r, m.dissolved))) return false;
  // The smallest group takes 17 bytes: name length 2 and one character, two limits 4, next
  // protocol 4, member count 2, absent state 1, inactive flag 1, queue count 2.
  if (!get_count(r, n, kMaxGroups, 17)) return false;
  m.groups.resize(n);
  for (auto& g : m.groups)
    if (!get_group(r, g)) return false;
  return true;
}

void put_header(Writer& w, uint8_t type) {
  w.le16(kMagic);
  w.u8(kVersion);
  w.u8(type);
}
// Magic and version must match exactly, so a peer with another version has its messages refused.
// The type is not judged here; the switch in each caller rejects unknown ones.
bool get_header(Reader& r, uint8_t& type) {
  uint16_t magic;
  uint8_t version;
  if (!(r.le16(magic) && r.u8(version) && r.u8(type))) return false;
  if (magic != kMagic || version != kVersion) return r.fail();
  return true;
}

void put_proposal_view(Writer& w, const ProposalView& p) {
  w.le32(p.protocol);
  w.u8(p.kind);
  w.le16(p.phase);
  w.le32(p.proposer);
  w.le32(p.flags);
  put_tokens(w, p.members);
  put_tokens(w, p.changing);
  put_opt(w, p.current_state);
  put_opt(w, p.proposed_state);
  put_opt(w, p.message);
}
bool get_proposal_view(Reader& r, ProposalView& p) {
  return r.le32(p.protocol) && r.u8(p.kind) && r.le16(p.phase) && r.le32(p.proposer) &&
         r.le32(p.flags) && get_tokens(r, p.members) && get_tokens(r, p.changing) &&
         get_opt(r, p.current_state, kMaxStateValue) &&
         get_opt(r, p.proposed_state, kMaxStateValue) && get_opt(r, p.message, kMaxProviderMessage);
}
// The proposal view is written for every notice type, even where most of it is unused, because the
// layout does not depend on the type. A delayed error, for instance, takes its protocol kind from
// there.
void put_notice_body(Writer& w, const Notice& n) {
  w.u8(n.type);
  put_text(w, n.group);
  put_tokens(w, n.to);
  w.le32(n.summary);
  w.le32(uint32_t(n.code));
  put_proposal_view(w, n.proposal);
  put_tokens(w, n.list);
}
bool get_notice_body(Reader& r, Notice& n) {
  uint32_t code;
  if (!(r.u8(n.type) && get_text(r, n.group, kMaxGroupName) && get_tokens(r, n.to) &&
        r.le32(n.summary) && r.le32(code) && get_proposal_view(r, n.proposal) &&
        get_tokens(r, n.list)))
    return false;
  // The code travels as unsigned bits and is turned back here, so -1 goes out as 0xFFFFFFFF and
  // returns as -1.
  n.code = int32_t(code);
  // The range test relies on the notice types being numbered without gaps from kDelayedError to
  // kDomainControl; a type added outside that range would be refused.
  if (n.type < kDelayedError || n.type > kDomainControl) return r.fail();
  return true;
}

}  // namespace

// Only the body chosen by m.type is written; whatever the other members of the message hold is
// ignored.
std::vector<uint8_t> encode(const Msg& m) {
  Writer w(64);
  put_header(w, m.type);
  switch (m.type) {
    case kMsgJoin:
      put_join(w, m.join);
      break;
    case kMsgLeave:
      put_leave(w, m.leave);
      break;
    case kMsgFailed:
      put_tokens(w, m.failed.providers);
      w.u8(m.failed.not_responding ? 1 : 0);
      break;
    case kMsgPropose:
      put_propose(w, m.propose);
      break;
    case kMsgVote:
      put_vote(w, m.vote);
      break;
    case kMsgTimeout:
      put_timeout(w, m.timeout);
      break;
    case kMsgState:
      put_state(w, m.state);
      break;
    case kMsgDissolve:
      w.le64(m.dissolve.epoch);
      break;
  }
  return w.take();
}

// A bad header leaves out untouched, but a later failure leaves it partly filled, so its contents
// count only when the result is true.
bool decode(std::span<const uint8_t> in, Msg& out) {
  Reader r(in);
  uint8_t type;
  if (!get_header(r, type)) return false;
  out = Msg{};
  out.type = MsgType(type);
  bool ok;
  switch (type) {
    case kMsgJoin:
      ok = get_join(r, out.join);
      break;
    case kMsgLeave:
      ok = get_leave(r, out.leave);
      break;
    case kMsgFailed:
      ok = get_tokens(r, out.failed.providers) && get_flag(r, out.failed.not_responding);
      break;
    case kMsgPropose:
      ok = get_propose(r, out.propose);
      break;
    case kMsgVote:
      ok = get_vote(r, out.vote);
      break;
    case kMsgTimeout:
      ok = get_timeout(r, out.timeout);
      break;
    case kMsgState:
      ok = get_state(r, out.state);
      break;
    case kMsgDissolve:
      ok = r.le64(out.dissolve.epoch);
      break;
    default:
      return false;
  }
  // Leftover bytes make the message invalid, so a field added at the end is refused by a decoder
  // that does not know it.
  return ok && r.ok() && r.left() == 0;
}

// Appends to out without a length, while decode_notice accepts exactly one notice, so the caller
// must keep the boundary between notices itself.
void encode_notice(const Notice& n, std::vector<uint8_t>& out) {
  Writer w(64);
  put_notice_body(w, n);
  auto b = w.take();
  out.insert(out.end(), b.begin(), b.end());
}

bool decode_notice(std::span<const uint8_t> in, Notice& out) {
  Reader r(in);
  out = Notice{};
  return get_notice_body(r, out) && r.ok() && r.left() == 0;
}

// Appends a whole frame, so several frames can be gathered in one buffer and sent together.
void encode_client(const ClientMsg& m, std::vector<uint8_t>& out) {
  Writer w(64);
  w.le32(0);  // length, patched below
  put_header(w, m.type);
  w.le32(m.seq);
  switch (m.type) {
    case kCliSetup:
      w.le32(m.pid);
      w.le16(m.interval);
      w.le16(m.limit);
      break;
    case kCliJoin:
      put_join(w, m.join);
      break;
    case kCliLeave:
      put_leave(w, m.leave);
      break;
    case kCliPropose:
      put_propose(w, m.propose);
      break;
    case kCliVote:
      put_vote(w, m.vote);
      break;
    case kCliSubscribe:
    case kCliUnsubscribe:
      put_text(w, m.group);
      break;
    case kCliDissolve:
    case kCliQuit:
      break;
    case kCliPong:
      w.le32(m.check);
      w.le32(uint32_t(m.answer));
      break;
    case kSrvReply:
      w.le32(uint32_t(m.rc));
      break;
    case kSrvNotice:
      put_notice_body(w, m.notice);
      break;
    case kSrvPing:
      w.le32(m.check);
      break;
  }
  // The length leaves out its own 4 bytes. A quit frame has 12 bytes in all, prefix 4, header 4
  // and sequence number 4, so the prefix holds 8.
  put_le32(w.at(0), uint32_t(w.size() - 4));
  auto b = w.take();
  out.insert(out.end(), b.begin(), b.end());
}

// The body starts at the header, after the length prefix. Client requests and server answers are
// both decoded here, so the receiver must still check that the type is one its peer may send.
bool decode_client(std::span<const uint8_t> body, ClientMsg& out) {
  Reader r(body);
  uint8_t type;
  if (!get_header(r, type)) return false;
  out = ClientMsg{};
  out.type = type;
  if (!r.le32(out.seq)) return false;
  bool ok;
  uint32_t v = 0;  // read only where its read succeeded
  switch (type) {
    case kCliSetup:
      ok = r.le32(out.pid) && r.le16(out.interval) && r.le16(out.limit);
      break;
    case kCliJoin:
      ok = get_join(r, out.join);
      break;
    case kCliLeave:
      ok = get_leave(r, out.leave);
      break;
    case kCliPropose:
      ok = get_propose(r, out.propose);
      break;
    case kCliVote:
      ok = get_vote(r, out.vote);
      break;
    case kCliSubscribe:
    case kCliUnsubscribe:
      ok = get_text(r, out.group, kMaxGroupName) && valid_group(out.group);
      break;
    case kCliDissolve:
    case kCliQuit:
      ok = true;
      break;
    case kCliPong:
      ok = r.le32(out.check) && r.le32(v);
      if (ok) out.answer = int32_t(v);
      break;
    case kSrvReply:
      ok = r.le32(v);
      if (ok) out.rc = int32_t(v);
      break;
    case kSrvNotice:
      ok = get_notice_body(r, out.notice);
      break;
    case kSrvPing:
      ok = r.le32(out.check);
      break;
    default:
      return false;
  }
  return ok && r.ok() && r.left() == 0;
}

// Returns 0 when more bytes are needed, -1 when the length can never be valid, and otherwise the
// body length. With a prefix of 8, 11 buffered bytes give 0 and 12 give 8; the caller then
// consumes the body and the 4 prefix bytes.
long frame_body_length(std::span<const uint8_t> buffered) {
  if (buffered.size() < 4) return 0;
  uint32_t n = get_le32(buffered.data());
  // Tested before waiting for the body, so an oversized length is refused at once and the caller
  // does not go on buffering for it.
  if (n < kHeaderSize || n > kMaxFrame) return -1;
  if (buffered.size() - 4 < n) return 0;
  return long(n);
}

}  // namespace qk::gs
