// Group services: the one codec of the daemon's messages, both those it multicasts to the
// daemons of its domain on the process group and those it exchanges with its local clients.
//
// Every message is a 4-byte header followed by the body of its type, all integers
// little-endian:
//   0  2  magic    0x5347 ("GS" read as text)
//   2  1  version  1
//   3  1  type     MsgType
// Texts are a 16-bit length and their bytes (no NUL); byte strings a 32-bit length and their
// bytes; lists a 16-bit count and their entries. Every length and count is checked against
// its bound and against the bytes left before anything is read; a message with bytes after
// its body is refused.
//
// REQUIRES of every decoder: nothing (any bytes may be given). Decoders return false for
// anything that is not a whole, well-formed message of their kind and leave no partial
// result the caller should use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gs/wy_gs.h"

namespace qk::gs {

constexpr uint16_t kMagic = 0x5347;
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 4;

// Bounds of what the codec accepts.
constexpr size_t kMaxGroupName = 64;            // bytes of a group name
constexpr size_t kMaxStateValue = 256;          // bytes of a group state value
constexpr size_t kMaxProviderMessage = 4096;    // bytes of a provider message
constexpr size_t kMaxList = 4096;               // entries of a provider list
constexpr size_t kMaxGroups = 1024;             // groups in one state exchange
constexpr size_t kMaxQueued = 4096;             // queued protocols of one group
constexpr size_t kMaxFrame = 16 * 1024 * 1024;  // one client frame

// A daemon of the domain: its node number and process id as the process group names it.
struct DaemonId {
  uint32_t node = 0;
  uint32_t pid = 0;
  uint64_t key() const { return (uint64_t(node) << 32) | pid; }
  friend bool operator==(const DaemonId&, const DaemonId&) = default;
  friend auto operator<=>(const DaemonId& a, const DaemonId& b) { return a.key() <=> b.key(); }
};

// A provider's identity: node number in the upper 16 bits, provider instance in the lower.
using Token = uint32_t;
constexpr Token kNoProvider = 0xFFFFFFFFu;  // "group services started this protocol"
inline uint32_t token_node(Token t) { return t >> 16; }
inline Token make_token(uint32_t node, uint32_t instance) {
  return (node << 16) | (instance & 0xFFFF);
}

// Protocol kinds.
enum Kind : uint8_t {
  kJoin = 1,
  kFailureLeave = 2,
  kGoodbye = 3,
  kStateChange = 5,
  kMessage = 6,
};

// Votes. A default vote other than kApprove counts as a reject for a voter that is lost.
enum Vote : uint8_t { kNoVote = 0, kApprove = 1, kContinue = 2, kReject = 3 };

// Phase modes of a proposal: one phase, or as many as the votes ask.
enum Phases : uint8_t { kOnePhase = 1, kNPhase = 2 };

// Notification types (as the client interface numbers them).
enum NoticeType : uint8_t {
  kDelayedError = 2,
  kPhase = 3,
  kApproved = 4,
  kRejected = 5,
  kAnnouncement = 6,
  kSubscription = 7,
  kDomainControl = 8,
};

// Summary bits (the client library's names, platform/gs/wy_gs.h).
constexpr uint32_t kSumExplicitReject = WY_GS_EXPLICIT_REJECT;
constexpr uint32_t kSumDefaultReject = WY_GS_DEFAULT_REJECT;
constexpr uint32_t kSumTimeLimit = WY_GS_TIME_LIMIT;
constexpr uint32_t kAnnNotResponding = WY_GS_NOT_RESPONDING;
constexpr uint32_t kAnnEnding = WY_GS_ENDING;
// Subscription summary bits.
constexpr uint32_t kSubJoined = WY_GS_SUB_JOINED;
constexpr uint32_t kSubLeft = WY_GS_SUB_LEFT;
constexpr uint32_t kSubFull = WY_GS_SUB_FULL_LIST;
constexpr uint32_t kSubLost = WY_GS_SUB_LOST;
constexpr uint32_t kSubNothing = WY_GS_SUB_NOTHING;

// Proposal flag bits (0x20 on the protocols group services starts for membership).
constexpr uint32_t kFlagMembership = 0x20;

// Return codes of requests and delayed errors.
enum Rc : int32_t {
  kOk = 0,
  kEnded = 3,          // group services ended
  kBadRequest = 4,     // a malformed or impossible request
  kNotMember = 5,      // the provider is not a member of the group
  kAlreadyMember = 6,  // a provider with that identity is already in the group
  kSubscribeAgain = 10,
  // Another protocol runs: repeat the join later. Joins now wait in the group's queue instead;
  // clients still take this answer, which a daemon of an earlier build gives.
  kJoinCollision = 15,
  kBusy = 16,      // another protocol runs: repeat the proposal later
  kNotReady = 18,  // the daemon has not finished its state exchange
};

// ---- messages on the process group ---------------------------------------------------------

enum MsgType : uint8_t {
  kMsgJoin = 1,
  kMsgLeave = 2,
  kMsgFailed = 3,
  kMsgPropose = 4,
  kMsgVote = 5,
  kMsgTimeout = 6,
  kMsgState = 7,
  kMsgDissolve = 8,
};

// A join request: the provider and the group's time limits (seconds; the first joiner's
// attributes stay the group's).
struct JoinMsg {
  std::string group;
  Token provider = 0;
  uint16_t join_limit = 0;
  uint16_t failure_limit = 0;
  friend bool operator==(const JoinMsg&, const JoinMsg&) = default;
};

struct LeaveMsg {
  std::string group;
  Token provider = 0;
  friend bool operator==(const LeaveMsg&, const LeaveMsg&) = default;
};

// Providers of the sending daemon that have failed (their process ended or stopped answering).
struct FailedMsg {
  std::vector<Token> providers;
  bool not_responding = false;  // they stopped answering the responsiveness check
  friend bool operator==(const FailedMsg&, const FailedMsg&) = default;
};

struct ProposeMsg {
  std::string group;
  Token proposer = 0;
  uint8_t kind = kMessage;
  uint8_t phases = kOnePhase;
  uint8_t default_vote = kReject;
  uint16_t time_limit = 0;  // seconds, 0 = none
  std::optional<std::vector<uint8_t>> state_value;
  std::optional<std::vector<uint8_t>> message;
  friend bool operator==(const ProposeMsg&, const ProposeMsg&) = default;
};

struct VoteMsg {
  std::string group;
  uint32_t protocol = 0;
  uint16_t phase = 0;
  Token voter = 0;
  uint8_t vote = kApprove;
  uint8_t default_vote = kNoVote;  // kNoVote keeps the voter's default as it was
  std::optional<std::vector<uint8_t>> state_value;
  std::optional<std::vector<uint8_t>> message;
  friend bool operator==(const VoteMsg&, const VoteMsg&) = default;
};

struct TimeoutMsg {
  std::string group;
  uint32_t protocol = 0;
  uint16_t phase = 0;
  friend bool operator==(const TimeoutMsg&, const TimeoutMsg&) = default;
};

// ---- replicated state, carried by the state exchange ---------------------------------------

struct MemberRec {
  Token token = 0;
  DaemonId daemon;
  bool failed = false;
  friend bool operator==(const MemberRec&, const MemberRec&) = default;
};

struct VoteRec {
  Token voter = 0;
  uint8_t vote = kNoVote;  // this phase's vote, kNoVote while outstanding
  uint8_t default_vote =
      kNoVote;        // the voter's default for this protocol (kNoVote: the protocol's)
  bool lost = false;  // the voter was lost before voting: its default applies
  friend bool operator==(const VoteRec&, const VoteRec&) = default;
};

struct ProtocolRec {
  uint32_t id = 0;
  uint8_t kind = 0;
  uint8_t phases = kOnePhase;
  uint8_t default_vote = kReject;
  uint16_t phase = 1;
  uint16_t time_limit = 0;
  Token proposer = kNoProvider;
  DaemonId proposer_daemon;                         // for a join: the joiner's daemon
  std::vector<Token> changing;                      // joiner, leavers, failed providers
  std::optional<std::vector<uint8_t>> state_value;  // proposed for this phase
  std::optional<std::vector<uint8_t>> message;
  std::vector<VoteRec> votes;  // one per voter of the phase, in member order
  // The state value and provider message of the last vote of this phase that carried one:
  // they go on to the next phase (or the state value becomes the group's on approval).
  std::optional<std::vector<uint8_t>> vote_state;
  std::optional<std::vector<uint8_t>> vote_message;
  bool proposer_lost = false;
  friend bool operator==(const ProtocolRec&, const ProtocolRec&) = default;
};

struct GroupRec {
  std::string name;
  uint16_t join_limit = 0;
  uint16_t failure_limit = 0;
  uint32_t next_protocol = 1;
  std::vector<MemberRec> members;  // join order: place 0 is the leader
  std::optional<std::vector<uint8_t>> state_value;
  std::optional<ProtocolRec> active;
  // Membership protocols waiting: failures first, then goodbyes, then joins in arrival order.
  std::vector<ProtocolRec> queued;
  friend bool operator==(const GroupRec&, const GroupRec&) = default;
};

// One daemon's contribution to a state exchange: its side's state as it stood when it saw the
// configuration `config` (the sorted daemons of that configuration, which names the exchange).
struct StateMsg {
  std::vector<DaemonId> config;
  uint64_t epoch = 0;      // 0: this daemon has no state of its own
  bool dissolved = false;  // this daemon's side was dissolved; it takes no part
  std::vector<GroupRec> groups;
  friend bool operator==(const StateMsg&, const StateMsg&) = default;
};

struct DissolveMsg {
  uint64_t epoch = 0;
  friend bool operator==(const DissolveMsg&, const DissolveMsg&) = default;
};

// One message of the process group; exactly the member of `type` is meaningful.
struct Msg {
  MsgType type = kMsgJoin;
  JoinMsg join;
  LeaveMsg leave;
  FailedMsg failed;
  ProposeMsg propose;
  VoteMsg vote;
  TimeoutMsg timeout;
  StateMsg state;
  DissolveMsg dissolve;
};

std::vector<uint8_t> encode(const Msg& m);
bool decode(std::span<const uint8_t> in, Msg& out);

// ---- notifications to local clients --------------------------------------------------------

// What a client sees of a protocol.
struct ProposalView {
  uint32_t protocol = 0;
  uint8_t kind = 0;
  uint16_t phase = 0;
  Token proposer = kNoProvider;
  uint32_t flags = 0;
  std::vector<Token> members;   // current members, leader first
  std::vector<Token> changing;  // joiner / leavers
  std::optional<std::vector<uint8_t>> current_state;
  std::optional<std::vector<uint8_t>> proposed_state;
  std::optional<std::vector<uint8_t>> message;
  friend bool operator==(const ProposalView&, const ProposalView&) = default;
};

struct Notice {
  uint8_t type = 0;  // NoticeType
  std::string group;
  std::vector<Token> to;  // local providers it is for (empty: every client of the daemon)
  uint32_t summary = 0;
  int32_t code = 0;  // delayed error: the return code; domain control: the control type
  ProposalView proposal;
  std::vector<Token> list;  // announcement: the providers named; domain control: {node}
  friend bool operator==(const Notice&, const Notice&) = default;
};

void encode_notice(const Notice& n, std::vector<uint8_t>& out);
bool decode_notice(std::span<const uint8_t> in, Notice& out);

// ---- the local client socket ---------------------------------------------------------------
//
// Every frame is a 32-bit little-endian length (of what follows, at most kMaxFrame) and a
// message of the header above. A client sends requests, each with a sequence number that the
// daemon's reply repeats; the daemon sends replies, notifications and responsiveness checks.

enum ClientType : uint8_t {
  kCliSetup = 32,        // {pid, responsiveness interval s, limit s}
  kCliJoin = 33,         // JoinMsg
  kCliLeave = 34,        // LeaveMsg
  kCliPropose = 35,      // ProposeMsg
  kCliVote = 36,         // VoteMsg
  kCliSubscribe = 37,    // {group}
  kCliUnsubscribe = 38,  // {group}
  kCliDissolve = 39,     // {}
  kCliPong = 40,         // {check number, answer}
  kCliQuit = 41,         // {}
  kSrvReply = 64,        // {rc}
  kSrvNotice = 65,       // Notice
  kSrvPing = 66,         // {check number}
};

struct ClientMsg {
  uint8_t type = 0;
  uint32_t seq = 0;       // request number (replies repeat it; 0 for unsolicited)
  int32_t rc = 0;         // reply
  uint32_t pid = 0;       // setup
  uint16_t interval = 0;  // setup: responsiveness check interval (s), 0 = none
  uint16_t limit = 0;     // setup: answer limit (s)
  uint32_t check = 0;     // ping / pong
  int32_t answer = 0;     // pong
  std::string group;      // subscribe / unsubscribe
  JoinMsg join;
  LeaveMsg leave;
  ProposeMsg propose;
  VoteMsg vote;
  Notice notice;
};

// Appends one whole frame (length word included).
void encode_client(const ClientMsg& m, std::vector<uint8_t>& out);
// Decodes one frame body (without its length word).
bool decode_client(std::span<const uint8_t> body, ClientMsg& out);

// Frame splitting of a byte stream: the length of the first whole frame's body, 0 when more
// bytes are needed, or -1 when the length word is out of bounds (the stream is broken).
long frame_body_length(std::span<const uint8_t> buffered);

}  // namespace qk::gs
