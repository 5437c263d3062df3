// Remote sessions authenticated by host: a real qord node with its own authentication daemon,
// and a client whose root is another host with its daemon, each host's key listed by the other
// at the loopback address. The client reaches qord over TCP; qord names it "root@127.0.0.1"
// and honours an access entry for that identity that an unauthenticated client does not get;
// a client host qord's host does not trust is refused at set-up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_rec.h"
#include "qord/client/tests/qord_node.h"
#include "security/cas/tests/sec/cas_host.h"

namespace {

using qordtest::QordNode;
using sectest::CasHost;
using sectest::InRoot;

constexpr int32_t kDenied = qorp::kErrPermission;
// Permitted: the command goes on and finds no resource manager in this daemon.
constexpr int32_t kPermittedNoManager = qorp::kErrNotOnNode;

QordNode* node;
uint64_t node_id;

qk_resource_handle_t handle() {
  return qk_resource_handle_t{
      uint16_t(100 | 0x4000), 0, {uint32_t(node_id >> 32), uint32_t(node_id), 1, 1}};
}

vkrec::Bytes set_record() {
  qk_value_t v;
  v.val_int32 = 3;
  return vkrec::set_handle(handle(), {{"Int32", QK_INT32, v}});
}

struct Answer {
  int rc = -1;
  int32_t error = -1;
};

// One set over a new TCP session to the node, made from the host whose root is `client_root`.
Answer set_from(const std::string& client_root) {
  InRoot in(client_root);
  Answer a;
  std::string target = "127.0.0.1:" + std::to_string(node->port);
  qk_contact_t remote{QK_CONTACT_IPADDR, target.c_str()};
  vk_session_t s = nullptr;
  a.rc = vk_start_session_2(&remote, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s);
  if (a.rc) return a;
  vk_cmd_grp_t g;
  vk_start_cmd_grp_1(s, 0, &g);
  vk_response_t* r = nullptr;
  uint32_t n = 0;
  vkrec::Bytes rec = set_record();
  vk_add_cmd_1(g, rec.data(), uint32_t(rec.size()), &r, &n);
  a.rc = vk_send_cmd_grp_wait_1(g);
  if (n == 1) a.error = r[0].vk_error.vk_errnum;
  vk_free_response_1(r);
  vk_end_session_1(s);
  return a;
}

class HbaSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node = new QordNode;
    // -m: a remote authenticated client without message protection is refused, so a session
    // that gets through also shows that the exchange agreed message keys.
    ASSERT_TRUE(node->start("-r -m", "DEFAULT\n  root@127.0.0.1 * rw\n", "qord_client_daemon"))
        << node->node.log() << node->log();
    node_id =
        std::stoull(qk::testing::read_file(node->root("/var/qk/cfg/qk_node_id")), nullptr, 16);
  }
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
  }

  void SetUp() override {
    server = std::make_unique<CasHost>(node->root.dir());
    client = std::make_unique<CasHost>(client_root.dir());
    ASSERT_TRUE(server->start(false));
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(server->trust(*client, "127.0.0.1"));
    ASSERT_TRUE(client->trust(*server, "127.0.0.1"));
  }
  void TearDown() override {
    client.reset();
    server.reset();
  }

  qk::testing::TempRoot client_root, plain_root;
  std::unique_ptr<CasHost> server, client;
};

TEST_F(HbaSession, HostAuthenticatedClientGetsWhatItsIdentityIsGranted) {
  Answer a = set_from(client_root.dir());
  ASSERT_EQ(a.rc, 0) << node->log();
  EXPECT_EQ(a.error, kPermittedNoManager);
  // A client host without an authentication daemon stays unauthenticated: the same set is
  // denied to it.
  Answer plain = set_from(plain_root.dir());
  ASSERT_EQ(plain.rc, 0) << node->log();
  EXPECT_EQ(plain.error, kDenied);
}

TEST_F(HbaSession, ClientHostTheNodeDoesNotTrustIsRefused) {
  ASSERT_TRUE(server->forget("127.0.0.1"));
  Answer a = set_from(client_root.dir());
  EXPECT_EQ(a.rc, VK_EAUTHENT);
  // Trusted again, the same client host gets in: the refusal came from the list alone.
  ASSERT_TRUE(server->trust(*client, "127.0.0.1"));
  EXPECT_EQ(set_from(client_root.dir()).error, kPermittedNoManager);
}

}  // namespace
