// qk_gsprobe: a test provider of group services.
//
//   qk_gsprobe -s SOCKET -l LOG [-g GROUP -n NODE -i INSTANCE] [-v VOTES] [-V] [-t LIMIT]
//              [-p PHASES -w MEMBERS -k COUNT] [-S SUBSCRIPTION] [-T SECONDS] [-G] [-N]
//
// Connects to the daemon at SOCKET (retrying while it is not ready), joins GROUP as provider
// NODE.INSTANCE, and appends one line per notification to LOG:
//   <type> group=<g> kind=<k> protocol=<id> phase=<p> proposer=<hex> summary=<hex> code=<c>
//          members=<hex,...> changing=<hex,...> list=<hex,...>
// type is one of joined (its own approved join), approved, rejected, phase, delayed,
// announce, subscription, control. It votes 1 on membership protocols and, on message
// protocols, the VOTES list by phase ("2,1": continue in phase 1, approve in phase 2; the
// last entry repeats); -V: it never votes on message protocols. With -p it proposes COUNT
// messages of PHASES (1 or 2) with time limit LIMIT once the group has MEMBERS members, one
// after the other, repeating a proposal that met another protocol; each approved or
// rejected one is logged as "done <n> <type>". A join that met another protocol is made
// again 100 ms later. It ends after SECONDS (default 120) or when
// group services ends. -G: after setting up (and joining), it writes bytes that are no frame
// of the protocol and logs "gone" once the daemon has dropped it. -N: it stops answering the
// daemon's responsiveness checks once it has joined.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gs/gs_client.h"

using namespace qk::gs;

namespace {

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string hexlist(const std::vector<Token>& v) {
  std::string s;
  char b[16];
  for (Token t : v) {
    std::snprintf(b, sizeof b, "%s%x", s.empty() ? "" : ",", t);
    s += b;
  }
  return s.empty() ? "-" : s;
}

FILE* g_log = nullptr;

void logline(const std::string& s) {
  std::fprintf(g_log, "%s\n", s.c_str());
  std::fflush(g_log);
}

const char* type_name(const Notice& n, Token self) {
  switch (n.type) {
    case kDelayedError:
      return "delayed";
    case kPhase:
      return "phase";
    case kApproved:
      return n.proposal.kind == kJoin && n.proposal.changing.size() == 1 &&
                     n.proposal.changing[0] == self
                 ? "joined"
                 : "approved";
    case kRejected:
      return "rejected";
    case kAnnouncement:
      return "announce";
    case kSubscription:
      return "subscription";
    case kDomainControl:
      return "control";
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  std::string sock, log, group, sub;
  uint32_t node = 0, instance = 0;
  std::vector<uint8_t> votes = {kApprove};
  bool no_vote = false, garbage = false, deaf = false;
  int phases = 0, want = 0, count = 0, limit = 0, seconds = 120;
  int c;
  while ((c = ::getopt(argc, argv, "s:l:g:n:i:v:Vt:p:w:k:S:T:GN")) != -1) {
    switch (c) {
      case 's':
        sock = optarg;
        break;
      case 'l':
        log = optarg;
        break;
      case 'g':
        group = optarg;
        break;
      case 'n':
        node = uint32_t(std::atoi(optarg));
        break;
      case 'i':
        instance = uint32_t(std::atoi(optarg));
        break;
      case 'v':
        votes.clear();
        for (const char* p = optarg; *p; ++p)
          if (*p >= '1' && *p <= '3') votes.push_back(uint8_t(*p - '0'));
        if (votes.empty()) votes = {kApprove};
        break;
      case 'V':
        no_vote = true;
        break;
      case 't':
        limit = std::atoi(optarg);
        break;
      case 'p':
        phases = std::atoi(optarg);
        break;
      case 'w':
        want = std::atoi(optarg);
        break;
      case 'k':
        count = std::atoi(optarg);
        break;
      case 'S':
        sub = optarg;
        break;
      case 'T':
        seconds = std::atoi(optarg);
        break;
      case 'G':
        garbage = true;
        break;
      case 'N':
        deaf = true;
        break;
      default:
        return 2;
    }
  }
  if (sock.empty() || log.empty()) return 2;
  g_log = std::fopen(log.c_str(), "a");
  if (!g_log) return 1;
  int64_t end = now_ms() + int64_t(seconds) * 1000;
  Connection conn;
  int32_t rc;
  while ((rc = conn.open(sock, 1, 2, 2000)) != kOk) {
    if (now_ms() > end) return 1;
    ::usleep(100000);
  }
  logline("setup " + std::to_string(rc));
  Token self = make_token(node, instance);
  auto join = [&] {
    ClientMsg m;
    m.type = kCliJoin;
    m.join = {group, self, 10, 10};
    logline("join " + std::to_string(conn.request(m, 5000)));
  };
  int64_t rejoin_at = 0;
  if (!group.empty()) join();
  if (!sub.empty()) {
    ClientMsg m;
    m.type = kCliSubscribe;
    m.group = sub;
    logline("subscribe " + std::to_string(conn.request(m, 5000)));
  }
  if (garbage) {
    // A length word the daemon accepts, then a body of no known message.
    const uint8_t junk[12] = {8, 0, 0, 0, 0x47, 0x53, 1, 0xEE, 1, 2, 3, 4};
    if (::write(conn.fd(), junk, sizeof junk) != ssize_t(sizeof junk)) logline("write failed");
  }
  size_t members = 0;
  int sent = 0, done = 0;
  bool outstanding = false;
  int64_t retry_at = 0;
  while (now_ms() < end) {
    if (!conn.pump(20)) {
      logline("gone");
      return 0;
    }
    Notice n;
    while (conn.next(n)) {
      char b[512];
      std::snprintf(b, sizeof b,
                    "%s group=%s kind=%u protocol=%u phase=%u proposer=%x summary=%x code=%d "
                    "members=%s changing=%s list=%s",
                    type_name(n, self), n.group.empty() ? "-" : n.group.c_str(), n.proposal.kind,
                    n.proposal.protocol, n.proposal.phase, n.proposal.proposer, n.summary, n.code,
                    hexlist(n.proposal.members).c_str(), hexlist(n.proposal.changing).c_str(),
                    hexlist(n.list).c_str());
      logline(b);
      if (n.type == kAnnouncement && (n.summary & kAnnEnding)) return 0;
      if (n.type == kApproved) members = n.proposal.members.size();
      if (deaf && n.type == kApproved && n.proposal.kind == kJoin) conn.set_answer(-1);
      bool mine = n.proposal.proposer == self && n.proposal.kind == kMessage;
      if (mine && (n.type == kApproved || n.type == kRejected)) {
        outstanding = false;
        logline("done " + std::to_string(++done) + " " + type_name(n, self));
      }
      if (n.type == kDelayedError && n.proposal.kind == kJoin && n.code == kJoinCollision)
        rejoin_at = now_ms() + 100;  // another protocol ran: join again shortly
      if (mine && n.type == kDelayedError) {
        outstanding = false;
        --sent;
        retry_at = now_ms() + 5;
      }
      if (n.type == kPhase) {
        uint8_t v = kApprove;
        if (n.proposal.kind == kMessage) {
          if (no_vote) continue;
          size_t k = std::min<size_t>(n.proposal.phase - 1, votes.size() - 1);
          v = votes[k];
        }
        ClientMsg m;
        m.type = kCliVote;
        m.vote = {n.group, n.proposal.protocol, n.proposal.phase, self, v,
                  kNoVote, std::nullopt,        std::nullopt};
        conn.request(m, 5000);
      }
    }
    if (rejoin_at && now_ms() >= rejoin_at) {
      rejoin_at = 0;
      join();
    }
    if (phases && sent < count && !outstanding && members >= size_t(want) && now_ms() >= retry_at) {
      ClientMsg m;
      m.type = kCliPropose;
      m.propose = {group,        self,
                   kMessage,     uint8_t(phases == 2 ? kNPhase : kOnePhase),
                   kReject,      uint16_t(limit),
                   std::nullopt, std::vector<uint8_t>{uint8_t(sent)}};
      int32_t r = conn.request(m, 5000);
      if (r == kOk) {
        ++sent;
        outstanding = true;
      } else {
        retry_at = now_ms() + 5;
      }
    }
  }
  return 0;
}
