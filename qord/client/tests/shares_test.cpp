// The shares of qord's client descriptors, through the accept step itself: each remote address
// holds at most its share of connections whether they are set up or not, and remote clients
// never take the descriptors kept for local clients and for root, which root's own local
// connections still get.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "qord/client/tests/core.h"

namespace {

using coretest::Core;

Core* core;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { core = new Core; }
  void TearDown() override { delete core; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// One accepted end of a socket pair, adopted as a remote client from `addr` or as a local one
// (the test runs as root, so its local connections are root's).
struct Adopted {
  cci_conn* c = nullptr;
  int fd = -1;
  int peer = -1;
};
// `peer_high`: the test's own end goes to a descriptor of 600 or more, so that the adopted ones
// follow one another as a daemon's would.
Adopted adopt(bool remote, uint32_t addr = 0, bool peer_high = false) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  if (peer_high) {
    int hi = fcntl(fds[1], F_DUPFD_CLOEXEC, 600);
    EXPECT_GE(hi, 600);
    close(fds[1]);
    fds[1] = hi;
  }
  Adopted a;
  a.fd = fds[0];
  a.peer = fds[1];
  a.c = cci_adopt_connection(fds[0], remote, addr);
  return a;
}
void drop(std::vector<Adopted>& v) {
  for (Adopted& a : v) {
    if (a.c && cci_find_conn(a.c->lcid, a.c->unique) == a.c) close_client_conn(a.c);
    if (a.peer >= 0) close(a.peer);
  }
  v.clear();
  core->drain_queues();
}

TEST(Shares, EachRemoteAddressHoldsItsShareSetUpOrNot) {
  const uint32_t a = 0x0100007f, b = 0x0200007f;
  std::vector<Adopted> held;
  for (int i = 0; i < cci_conns_per_source; ++i) {
    held.push_back(adopt(true, a));
    ASSERT_NE(held.back().c, nullptr) << i;
    held.back().c->state = CCI_ST_OPEN;  // set up: not counted among the unfinished ones
  }
  Adopted over = adopt(true, a);
  EXPECT_EQ(over.c, nullptr) << "one more from the same address";
  close(over.peer);
  Adopted other = adopt(true, b);
  EXPECT_NE(other.c, nullptr) << "another address still gets in";
  held.push_back(other);
  Adopted local = adopt(false);
  EXPECT_NE(local.c, nullptr) << "a local client still gets in";
  held.push_back(local);
  drop(held);
  // Once the address's connections are gone it gets in again.
  Adopted again = adopt(true, a);
  EXPECT_NE(again.c, nullptr);
  held.push_back(again);
  drop(held);
}

TEST(Shares, RemoteClientsLeaveTheLocalAndRootSharesFree) {
  const int saved_limit = cci_fd_limit, saved_source = cci_conns_per_source;
  cci_conns_per_source = 0;  // no address limit here: only the descriptor shares count
  // The lowest free descriptor now; two remote connections' descriptors fit below the bound.
  int lowest = dup(0);
  close(lowest);
  cci_fd_limit = lowest + 4 + cci_local_reserve + cci_root_reserve;
  const int remote_bound = cci_fd_limit - cci_root_reserve - cci_local_reserve;
  std::vector<Adopted> held;
  for (int i = 0;; ++i) {
    Adopted r = adopt(true, 0x0100007f + uint32_t(i << 24));
    if (!r.c) {
      EXPECT_GE(r.fd, remote_bound) << "refused below the bound";
      close(r.peer);
      break;
    }
    EXPECT_LT(r.fd, remote_bound);
    held.push_back(r);
    ASSERT_LT(i, 10);
  }
  EXPECT_FALSE(held.empty());
  // Root's local connections take descriptors above the remote bound, up to the limit.
  int root_above = 0;
  for (int i = 0; i < 400; ++i) {
    Adopted l = adopt(false);
    if (!l.c) {
      EXPECT_GE(l.fd, cci_fd_limit) << "root refused below the limit";
      close(l.peer);
      break;
    }
    if (l.fd >= remote_bound) ++root_above;
    held.push_back(l);
  }
  EXPECT_GT(root_above, cci_local_reserve / 2);
  drop(held);
  cci_fd_limit = saved_limit;
  cci_conns_per_source = saved_source;
}

TEST(Shares, AFewAddressesLeaveRoomForAnAddressThatHoldsNone) {
  const int saved_limit = cci_fd_limit;
  int lowest = dup(0);
  close(lowest);
  // A remote share of 200 descriptors above what the test already has open.
  cci_fd_limit = lowest + 200 + cci_local_reserve + cci_root_reserve;
  const int remote_bound = cci_fd_limit - cci_root_reserve - cci_local_reserve;
  std::vector<Adopted> held;
  std::vector<int> per(13);
  int first = -1;  // the descriptors below it were the test's own
  for (int round = 0; round < cci_conns_per_source; ++round)
    for (int a = 0; a < 13; ++a) {
      Adopted r = adopt(true, htonl(0xc6120164u + uint32_t(a)), true);
      if (!r.c) {
        close(r.peer);
        continue;
      }
      r.c->state = CCI_ST_OPEN;
      per[size_t(a)]++;
      if (first < 0) first = r.fd;
      held.push_back(r);
    }
  int total = int(held.size());
  const int share = remote_bound - first;
  ASSERT_GT(share, 100);
  // Each leaves four times what it holds: together they hold at most 13/17 of the share.
  EXPECT_LE(total, share * 13 / 17 + 13) << "of " << share;
  for (int n : per) EXPECT_GE(n, share / 17 - 1) << "each address still got a fair part";
  Adopted fresh = adopt(true, htonl(0xc6120102u), true);
  EXPECT_NE(fresh.c, nullptr) << "an address that holds none gets in";
  EXPECT_LT(fresh.fd, remote_bound);
  held.push_back(fresh);
  drop(held);
  cci_fd_limit = saved_limit;
}

// A TCP connection over the loopback from 127.0.0.<src>, its socket made as `uid` (the kernel
// records the socket's owner when it is made), accepted from `server` and adopted as qord's
// accept does with a TCP client.
Adopted adopt_loopback(int server, int src, uid_t uid) {
  setfsuid(uid);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setfsuid(0);
  Adopted a;
  a.peer = fd;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(src));
  sockaddr_in to{};
  socklen_t tl = sizeof to;
  EXPECT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&to), &tl), 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  a.fd = accept4(server, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
  EXPECT_GE(a.fd, 0);
  a.c = cci_adopt_connection(a.fd, true, peer.sin_addr.s_addr);
  return a;
}

TEST(Shares, ALocalUsersLoopbackConnectionsAreHeldToItsOwnShare) {
  const int saved_user = cci_conns_per_user;
  cci_conns_per_user = 8;
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(server, 64), 0);
  constexpr uid_t kUser = 65534;
  std::vector<Adopted> held;
  int taken = 0;
  // Two from each of 10 loopback addresses: the user's share, whatever the address.
  for (int src = 2; src < 12; ++src)
    for (int i = 0; i < 2; ++i) {
      Adopted a = adopt_loopback(server, src, kUser);
      if (a.c) {
        ++taken;
        EXPECT_TRUE(a.c->owner_here && a.c->owner_known) << src;
        EXPECT_EQ(a.c->owner_uid, kUser);
      }
      held.push_back(a);
    }
  EXPECT_EQ(taken, cci_conns_per_user);
  // A remote address and root's own loopback connections still get in.
  Adopted remote = adopt(true, htonl(0xc6120102u));
  EXPECT_NE(remote.c, nullptr);
  held.push_back(remote);
  for (int i = 0; i < cci_conns_per_user + 2; ++i) {
    Adopted r = adopt_loopback(server, 40, 0);
    EXPECT_NE(r.c, nullptr) << i;
    held.push_back(r);
  }
  drop(held);
  close(server);
  cci_conns_per_user = saved_user;
}

}  // namespace
