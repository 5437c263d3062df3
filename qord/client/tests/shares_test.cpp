// The shares of qord's client descriptors, through the accept step itself: each remote address
// holds at most its share of connections whether they are set up or not, and remote clients
// never take the descriptors kept for local clients and for root, which root's own local
// connections still get.
#include <gtest/gtest.h>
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
Adopted adopt(bool remote, uint32_t addr = 0) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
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

}  // namespace
