// Parallel remote operations: the address order of a target, its tries, the address list of a
// node's interfaces, the target vector, and the coordinator against nodes that cannot be
// pinged, that are left out, and whose qord answers garbage, slowly or not at all (a stand-in
// server on the loopback address, reached through the path root's service file).
#include "rm/config/engine/remote/cfd_parallel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "rm/config/engine/remote/cfd_harvest.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using talm_rmf::RMErrorList;

std::vector<std::string> order(const QORTargetInfo& t) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < t.getNumIpAddrs(); ++i) out.push_back(t.getIpAddr(int(i)));
  return out;
}

TEST(QORTargetInfo, AddressesStandInTheOrderTheirTypesAsk) {
  struct Case {
    std::vector<std::pair<const char*, int>> adds;
    std::vector<std::string> want;
  } cases[] = {
      {{{"10.0.0.1", 0}, {"10.0.0.2", 2}, {"10.0.0.3", 1}, {"10.0.0.4", 0}},
       {"10.0.0.3", "10.0.0.1", "10.0.0.4", "10.0.0.2"}},
      {{{"10.0.0.1", 1}, {"10.0.0.2", 1}, {"10.0.0.3", 255}}, {"10.0.0.2", "10.0.0.1"}},
      {{{"10.0.0.1", 2}, {"10.0.0.2", 2}, {"fe80::1", 0}}, {"fe80::1", "10.0.0.1", "10.0.0.2"}},
      // Growing past the first four entries keeps every address.
      {{{"1.0.0.1", 0}, {"1.0.0.2", 0}, {"1.0.0.3", 0}, {"1.0.0.4", 0}, {"1.0.0.5", 1}},
       {"1.0.0.5", "1.0.0.1", "1.0.0.2", "1.0.0.3", "1.0.0.4"}},
  };
  for (const Case& c : cases) {
    QORTargetInfo t("n", 0, nullptr, 0);
    for (auto& a : c.adds) t.addIpAddr(a.first, a.second);
    EXPECT_EQ(order(t), c.want);
  }
}

TEST(QORTargetInfo, AnUnresolvableNameThrowsAndLeavesTheListAsItWas) {
  QORTargetInfo t("n", 0, nullptr, 0);
  t.addIpAddr("10.1.1.1", 0);
  EXPECT_ANY_THROW(t.addIpAddr("no-such-host.invalid", 0));
  EXPECT_EQ(order(t), std::vector<std::string>{"10.1.1.1"});
  char* addrs[] = {const_cast<char*>("10.2.2.2"), const_cast<char*>("no-such-host.invalid")};
  EXPECT_ANY_THROW(QORTargetInfo("m", 0, addrs, 2));
}

TEST(QORTargetInfo, OneAddressIsTriedFourTimesTwoAddressesTwice) {
  struct Case {
    std::vector<const char*> addrs;
    std::vector<std::string> tried;
  } cases[] = {
      {{"10.0.0.1"}, {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1"}},
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.2"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    QORTargetInfo t("n", 0, nullptr, 0);
    for (const char* a : c.addrs) t.addIpAddr(a, 0);
    t.init();
    std::vector<std::string> tried;
    for (int guard = 0; guard < 20 && t.getCurIpAddr(); ++guard) {
      tried.push_back(t.getCurIpAddr());
      t.nextIpIndex();
    }
    EXPECT_EQ(tried, c.tried);
  }
  QORTargetInfo t("n", 0, nullptr, 0);
  t.addIpAddr("10.0.0.1", 0);
  t.addIpAddr("10.0.0.2", 0);
  EXPECT_TRUE(t.setCurIpAddr("10.0.0.2"));
  EXPECT_STREQ(t.getCurIpAddr(), "10.0.0.2");
  EXPECT_FALSE(t.setCurIpAddr("10.0.0.3"));
}

NetIfInfo* iface(const char* addr, uint64_t node, uint32_t hb, NetIfInfo* next) {
  qk_resource_handle_t h{};
  NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo("e", 0, &h, node, 1, addr, "255.0.0.0", "",
                                                      "", "", nullptr, hb, 0, -1, 0);
  n->next = next;
  return n;
}

TEST(BldIpAddrList, TheNodesAddressesInTheirOrderCutAtTheLimit) {
  // List order: a (plain), b (down), c (first), d (other node), e (shared), f (plain).
  NetIfInfo* list =
      iface("1.0.0.1", 7, 0, iface("1.0.0.2", 7, kHbDown, iface("1.0.0.3", 7, kHbFirst,
      iface("2.0.0.1", 8, 0, iface("1.0.0.5", 7, kHbShared, iface("1.0.0.6", 7, 0, nullptr))))));
  struct Case {
    unsigned max;
    std::vector<std::string> want;
  } cases[] = {{8, {"1.0.0.3", "1.0.0.1", "1.0.0.6", "1.0.0.2"}}, {2, {"1.0.0.3", "1.0.0.1"}}};
  for (const Case& c : cases) {
    qk_sd_element_t el[8] = {};
    unsigned n = 99;
    bldIpAddrList(&list, nullptr, 7, el, &n, c.max);
    std::vector<std::string> got;
    for (unsigned i = 0; i < n; ++i) got.push_back(el[i].value.ptr_char);
    EXPECT_EQ(got, c.want) << "max " << c.max;
  }
  NetIfInfo* moved = nullptr;
  qk_sd_element_t el[8] = {};
  unsigned n = 0;
  bldIpAddrList(&list, &moved, 7, el, &n, 8);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->IPAddress, "2.0.0.1");
  EXPECT_EQ(list->next, nullptr) << "only the other node's record stays";
  unsigned count = 0;
  for (NetIfInfo* m = moved; m; m = m->next) ++count;
  EXPECT_EQ(count, 5u);
  NetworkInterfaceRccp::freeNetIfInfo(list);
  NetworkInterfaceRccp::freeNetIfInfo(moved);

  struct TypeCase {
    uint32_t hb;
    int type;
  } types[] = {{0, 0}, {kHbFirst, 1}, {kHbDown, 2}, {kHbDown | kHbFirst, 2}, {kHbShared | kHbFirst, 255}};
  for (const TypeCase& t : types) {
    NetIfInfo* one = iface("3.0.0.1", 1, t.hb, nullptr);
    EXPECT_EQ(mapIpAddrType(one), t.type) << std::hex << t.hb;
    NetworkInterfaceRccp::freeNetIfInfo(one);
  }
}

TEST(QORTargetVector, RemovalKeepsTheOrderOfTheOthers) {
  QORTargetVector v(2);
  const uint64_t ids[] = {1, 2, 2, 3, 2};
  for (unsigned i = 0; i < 5; ++i)
    v.addTarget(new QORTargetInfo(("t" + std::to_string(i)).c_str(), ids[i], nullptr, 0));
  v.removeTargetByNodeId(2);
  ASSERT_EQ(v.numTargets(), 2);
  EXPECT_STREQ(v.getTargetByIndex(0)->getName(), "t0");
  EXPECT_STREQ(v.getTargetByIndex(1)->getName(), "t3");
  v.removeTargetByIndex(7);
  EXPECT_EQ(v.numTargets(), 2);
  EXPECT_EQ(v.getTargetByNodeId(3), v.getTargetByIndex(1));
  EXPECT_EQ(v.getTargetByNodeId(9), nullptr);
  EXPECT_EQ(v.getTargetByIndex(2), nullptr);
}

// Counts the operations run.
struct CountingOp : QORTargetInfo {
  using QORTargetInfo::QORTargetInfo;
  void doOperation(RMACSessionV1*, RMErrorList*, void*) override {
    ++runs;
    setOpState(kTgtDone);
  }
  static std::atomic<int> runs;
};
std::atomic<int> CountingOp::runs{0};

std::string textOf(const cu_error_t* e) {
  char* t = nullptr;
  std::string s;
  if (e && cu_get_errmsg_1(e, &t) == 0 && t) s = t;
  cu_rel_errmsg_1(t);
  return s;
}

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the echo requests need a raw socket (root)";
  }
  qk::testing::TempRoot root;
};

TEST_F(Coordinator, EmptyInactiveAndAddresslessTargets) {
  QORTargetVector empty;
  empty.doParallelOperation(nullptr);
  EXPECT_EQ(empty.getErrorCount(), 0u);

  CountingOp::runs = 0;
  QORTargetVector v;
  for (int i = 0; i < 3; ++i) {
    auto* t = new CountingOp("off", 0, nullptr, 0);
    t->setActive(false);
    v.addTarget(t);
  }
  auto* none = new CountingOp("nowhere", 0, nullptr, 0);
  v.addTarget(none);
  auto start = std::chrono::steady_clock::now();
  v.doParallelOperation(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(CountingOp::runs.load(), 0);
  for (int i = 0; i < v.numTargets(); ++i) {
    QORTargetInfo* t = v.getTargetByIndex(unsigned(i));
    EXPECT_EQ(t->getOpState(), t == none ? kTgtFailed : kTgtDone) << t->getName();
  }
  ASSERT_EQ(v.getErrorCount(), 1u);
  const char* name = nullptr;
  std::string msg = textOf(v.getError(0, &name));
  EXPECT_STREQ(name, "nowhere");
  EXPECT_NE(msg.find("2632-040 Node nowhere cannot be pinged"), std::string::npos) << msg;
}

TEST_F(Coordinator, FinishedTargetsStandInReverseFinishingOrder) {
  // Targets left out finish in the order they are visited: a, b, then c.
  QORTargetVector v;
  for (const char* n : {"a", "b", "c"}) {
    auto* t = new CountingOp(n, 0, nullptr, 0);
    t->setActive(false);
    v.addTarget(t);
  }
  v.doParallelOperation(nullptr);
  ASSERT_EQ(v.numTargets(), 3);
  EXPECT_STREQ(v.getTargetByIndex(0)->getName(), "c");
  EXPECT_STREQ(v.getTargetByIndex(1)->getName(), "b");
  EXPECT_STREQ(v.getTargetByIndex(2)->getName(), "a");
}

// A stand-in for another node's qord on 127.0.0.2 (a loopback address that is no interface's,
// so the target counts as another node): it accepts and then answers garbage, says nothing, or
// closes at once.
class FakeQord {
 public:
  enum Mode { kGarbage, kSilent, kClose };
  explicit FakeQord(Mode m) : mode_(m) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    th_ = std::thread([this] { serve(); });
  }
  ~FakeQord() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    th_.join();
    close(fd_);
    for (int c : conns_) close(c);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (mode_ == kClose) {
        close(c);
        continue;
      }
      conns_.push_back(c);
      if (mode_ == kGarbage) {
        char junk[256];
        for (size_t i = 0; i < sizeof junk; ++i) junk[i] = char(0xA5 ^ i);
        if (write(c, junk, sizeof junk) < 0) {
        }
      }
    }
  }
  Mode mode_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::vector<int> conns_;
};

TEST_F(Coordinator, ANodeAnsweringBadlyFailsAloneWithinTheLimit) {
  const FakeQord::Mode modes[] = {FakeQord::kGarbage, FakeQord::kSilent, FakeQord::kClose};
  for (FakeQord::Mode m : modes) {
    FakeQord q(m);
    ASSERT_TRUE(qk::testing::write_file(root("/etc/services"),
                                        "qor " + std::to_string(q.port()) + "/tcp\n"));
    QORTargetVector v;
    v.sessionTimeoutMs = 1500;
    auto* h = new HarvestInfo("peer");
    h->addIpAddr("127.0.0.2", 0);
    v.addTarget(h);
    HarvestOpData op;
    qk_resource_handle_t dh{};
    op.domainName = "d";
    op.domainHandle = &dh;
    auto start = std::chrono::steady_clock::now();
    v.doParallelOperation(&op);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(6)) << "mode " << m;
    EXPECT_EQ(h->getOpState(), kTgtFailed) << "mode " << m;
    EXPECT_EQ(h->harvested, 0u);
    ASSERT_GE(v.getErrorCount(), 1u) << "mode " << m;
    const char* name = nullptr;
    v.getError(0, &name);
    EXPECT_STREQ(name, "peer");
  }
}

}  // namespace
}  // namespace configrm
