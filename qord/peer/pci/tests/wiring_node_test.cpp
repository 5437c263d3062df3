// The real daemon with every module group linked: it starts only with every connection between
// its modules made, and the connections that carry match sets between daemons work — a client
// of one node registers by selection in the peer domain, the other node's daemon asks its
// manager for the match set as a peer's request, and the manager's refusal travels back as a
// match-set answer that ends up as the registration's error event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "qord/peer/pci/tests/peer_pair.h"
#include "testing/node.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::qord_peer_test::enumerate;
using qk::qord_peer_test::Enumeration;
using qk::qord_peer_test::PeerPairTest;
using qk::qord_peer_test::use;
using qk::testing::Node;
using qk::testing::RmNode;

constexpr const char* kClass = "ZOV.Test";

struct Collector {
  std::mutex mu;
  std::vector<std::pair<int32_t, std::string>> events;
  static void cb(vk_session_t, vk_event_2_t* e, void* arg) {
    auto* c = static_cast<Collector*>(arg);
    std::lock_guard<std::mutex> l(c->mu);
    c->events.emplace_back(e->vk_error.vk_errnum,
                           e->vk_error.vk_error_msg ? e->vk_error.vk_error_msg : "");
    vk_free_response_1(e);
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return events.size();
  }
};

// One of the tests' managers (the match-set or the event tests' one) serves the test class.
pid_t start_test_manager(RmNode& n, const std::string& program) {
  std::string link = n.path("/usr/sbin/talm/bin/ZOV.TestRMd");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(Node::bin(program), link);
  pid_t p = n.node().spawn({Node::bin(program), "--resources", "2"});
  if (p < 0 || !Node::poll_until([&] { return n.manager_locked(); }, 15000)) return -1;
  return p;
}

// Tells a node's match-set manager a change and waits until it has made it.
bool tell(RmNode& n, const std::string& line) {
  int fd = ::open(n.path("/var/qk/IW/run/vk/ZOV.TestRM/control").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string l = line + "\n";
  bool ok = write(fd, l.data(), l.size()) == ssize_t(l.size());
  close(fd);
  return ok &&
         Node::poll_until([&] { return n.received().find("control " + line) != std::string::npos; },
                          10000);
}

}  // namespace

TEST(Wiring, TheDaemonStartsWithEveryModuleConnectionMadeAndRoutesThroughTheEngine) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  use(n);
  n.write_mdef("MkDirs");
  n.write_script("resources 2\n");
  ASSERT_GT(n.start_manager(), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  EXPECT_EQ(n.default_log().find("module connection"), std::string::npos) << n.default_log();
  // Commands reach the manager: the routing is the engine's, not a stand-in that refuses.
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0) << n.default_log();
  vk_enum_rsrc_rsp_t* r = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, kClass, nullptr), 0);
  uint32_t got = 0;
  for (uint32_t i = 0; i < count; ++i) got += r[i].vk_rsrc_count;
  vk_free_response_1(r);
  EXPECT_EQ(got, 2u) << n.default_log();
  vk_end_session_1(s);
}

// Two nodes of one peer domain, each with its daemon and a manager of the test class.
class PeerPair : public PeerPairTest {
 protected:
  void start(const std::string& manager) {
    start_pair([&](RmNode& n) { return start_test_manager(n, manager); });
  }
  // A session of node A in the peer domain, once the peers found each other (within a few
  // heartbeats; until then node B is not asked).
  void open_session() {
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_SR_SCOPE, &s), 0) << a.default_log();
    ASSERT_TRUE(Node::poll_until(
        [&] {
          Enumeration e = enumerate(s, kClass);
          return e.answered && e.resources == 4;
        },
        15000))
        << a.default_log() << b.default_log();
  }
  uint32_t reg_select(Collector& col, uint32_t options) {
    vk_reg_event_rsp_t* r = nullptr;
    EXPECT_EQ(vk_reg_event_select_bp_2(s, &r, options, kClass, "Name == 'r1'", nullptr, 0,
                                       "OpState >= 0", nullptr, Collector::cb, &col),
              0);
    if (!r) return 0;
    EXPECT_EQ(r[0].vk_error.vk_errnum, 0)
        << (r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
    uint32_t id = r[0].vk_reg_id;
    vk_free_response_1(r);
    return id;
  }
  // A class event of node A's client ("ClassLoad > 5"), answered without error: its id, or 0.
  uint32_t reg_class(Collector& col) {
    vk_reg_event_rsp_t* r = nullptr;
    EXPECT_EQ(vk_reg_class_event_bp_2(s, &r, 0, kClass, nullptr, 0, "ClassLoad > 5", nullptr,
                                      Collector::cb, &col),
              0);
    if (!r) return 0;
    uint32_t id = r[0].vk_error.vk_errnum == 0 ? r[0].vk_reg_id : 0;
    EXPECT_EQ(r[0].vk_error.vk_errnum, 0)
        << (r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
    vk_free_response_1(r);
    return id;
  }
  size_t count_in(RmNode& n, const std::string& what) {
    std::string text = n.received();
    size_t k = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
    return k;
  }
};

TEST_F(PeerPair, APeersRefusedMatchSetComesBackAsTheRegistrationsErrorEvent) {
  start("qord_matchset_rm");
  use(b);
  ASSERT_TRUE(tell(b, "refuse on")) << b.received();
  use(a);
  open_session();
  Collector col;
  reg_select(col, 0);
  // Node B's manager was asked as the peer's request, and refused.
  EXPECT_TRUE(Node::poll_until([&] { return count_in(b, "match_on") > 0; }, 10000))
      << b.received() << b.default_log();
  // Node A's own resource is watched as usual; node B's refusal is an error event.
  auto refused = [&] {
    std::lock_guard<std::mutex> l(col.mu);
    for (auto& [error, text] : col.events)
      if (error != 0) return text;
    return std::string();
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (refused().empty() && std::chrono::steady_clock::now() < until) {
    vk_dispatch_1(s, VK_DISPATCH_ONCE);
    usleep(10000);
  }
  std::string text = refused();
  EXPECT_NE(text.find("2610-413"), std::string::npos) << text << "\nA:\n"
                                                      << a.default_log() << "\nB:\n"
                                                      << b.default_log();
}

// However a client's registration ends, by unregistering or with its session, the other
// node's copy goes with it and stops watching.
TEST_F(PeerPair, AClientsRegistrationEndsOnTheOtherNodeToo) {
  start("qord_events_rm");
  open_session();
  for (const char* how : {"unregister", "end of session"}) {
    SCOPED_TRACE(how);
    Collector col;
    size_t starts = count_in(b, "cmd 0x4020"), stops = count_in(b, "cmd 0x4021");
    uint32_t id = reg_class(col);
    ASSERT_NE(id, 0u);
    // Node B watches its class for the registration of node A's client.
    ASSERT_TRUE(Node::poll_until([&] { return count_in(b, "cmd 0x4020") > starts; }, 10000))
        << b.received() << b.default_log();
    if (std::string(how) == "unregister") {
      vk_unreg_event_rsp_t* r = nullptr;
      ASSERT_EQ(vk_unreg_event_bp_1(s, &r, id), 0);
      EXPECT_EQ(r[0].vk_error.vk_errnum, 0);
      vk_free_response_1(r);
    } else {
      vk_end_session_1(s);
      s = nullptr;
    }
    EXPECT_TRUE(Node::poll_until([&] { return count_in(b, "cmd 0x4021") > stops; }, 10000))
        << b.received() << "\nB:\n"
        << b.default_log();
  }
}

// A node whose daemon starts again gets the registrations of the other node's clients again,
// once the other node sees it back.
TEST_F(PeerPair, ARegistrationReachesANodeAgainWhenItsDaemonComesBack) {
  start("qord_events_rm");
  open_session();
  Collector col;
  ASSERT_NE(reg_class(col), 0u);
  ASSERT_TRUE(Node::poll_until([&] { return count_in(b, "cmd 0x4020") > 0; }, 10000))
      << b.received() << b.default_log();
  size_t starts = count_in(b, "cmd 0x4020");
  use(b);
  b.kill_qord();
  use(a);
  // Node A notices that B's daemon is gone (its commands fail for B) before it comes back.
  ASSERT_TRUE(Node::poll_until(
      [&] {
        Enumeration e = enumerate(s, kClass);
        return e.answered && e.failed_with(qorp::kErrNodeNotThere);
      },
      20000))
      << a.default_log();
  use(b);
  ASSERT_GT(b.start_qord(), 0) << b.node().log() << b.default_log();
  use(a);
  EXPECT_TRUE(Node::poll_until([&] { return count_in(b, "cmd 0x4020") > starts; }, 20000))
      << b.received() << "\nA:\n"
      << a.default_log() << "\nB:\n"
      << b.default_log();
}

// The one-time dumps of a running daemon, asked for through its process controller and read
// back with the trace report command: "dcfgs" gives the peer domain's node table in its record
// form, "regs" each registration with the variable instances it watches (trace point 336: class
// and attribute names, the instance's address, the resource handle; then its two values).
TEST_F(PeerPair, TheDumpsShowTheDomainTableAndTheInstancesOfARegistration) {
  start("qord_events_rm");
  open_session();
  Collector col;
  ASSERT_NE(reg_class(col), 0u);
  auto trace = [&](const char* what) {
    // The name is handed on to the trace library too, which refuses it as a category.
    a.node().exec({"qk_subsysreq", "qkqor", "256", what}, 15000);
    return a.node().run({"trcfmt", a.path("/var/qk/IW/log/vk/trace")}).out;
  };
  std::string out = trace("dcfgs");
  for (const char* want :
       {"Configuration Table Anchor  cfgtp = 0x", "\ttable type = 4  seq_no = 1  size = ",
        "  count = 2\n", "Shared Resource Cluster Node Table\n",
        "\tnode ID = 0x00aa000000000001  table type = 4  seq_no = 1  flags = 0x0000\n",
        "\tnode ID = 0x00aa000000000002  table type = 4  seq_no = 1  flags = 0x0000\n",
        "\tnode number = 1\n", "\tnode number = 2\n", "\tnode status = 0x0001\n",
        "\tnode flevel = 3\n", "\tnode names(1):\n", "\t\tnodeA\n", "\t\tnodeB\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\n" << out;
  }
  // The peer table has no key tokens or addresses.
  EXPECT_EQ(out.find("\tkey token = "), std::string::npos);
  // The registration watches the class's ClassLoad once its monitoring has started.
  ASSERT_TRUE(Node::poll_until(
      [&] { return (out = trace("regs")).find("predicates 1\n") != std::string::npos; }, 10000))
      << out;
  size_t at = out.rfind("Register Class Event class ZOV.Test");
  ASSERT_NE(at, std::string::npos) << out;
  std::string tail = out.substr(at);
  size_t head = tail.find("id=0x00000150");  // 336
  ASSERT_NE(head, std::string::npos) << tail;
  // Its data blocks: the class name, the attribute name (each with its NUL), then the id and
  // address, then the class's own handle.
  EXPECT_NE(tail.find("|ZOV.Test.", head), std::string::npos) << tail;
  EXPECT_NE(tail.find("|ClassLoad.", head), std::string::npos) << tail;
  EXPECT_NE(tail.find("0x00000156"), std::string::npos) << tail;  // 342: float64 values
}
