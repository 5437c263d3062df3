// Access control through the daemon: a user who is not root, a remote unauthenticated client,
// and a refresh of the rules by the process controller.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_rec.h"
#include "qord/client/tests/qord_node.h"

namespace {

using qordtest::QordNode;
using Bytes = vkrec::Bytes;

// Runs one real daemon for the whole suite and sends it single commands as root, as another user
// in a forked child, and over a remote contact. Each answer is reduced to a return code, an error
// number and a text. A permitted command is recognised by kErrNotOnNode, the error met after the
// permission check, so no resource manager is needed. The tests share the node and its rules file,
// so a test that changes the rules has to restore them.
QordNode* node;
uint64_t node_id;

constexpr uid_t kNobody = 65534;
const char kDenied[] =
    "2610-418 Permission is denied to access the resources or resource class specified in this "
    "command.\n";

class Access : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node = new QordNode;
    ASSERT_TRUE(node->start("-r", "", "qord_client_daemon")) << node->node.log() << node->log();
    // The file holds the id in hexadecimal, hence base 16; it is read after the daemon has
    // started.
    node_id =
        std::stoull(qk::testing::read_file(node->root("/var/qk/cfg/qk_node_id")), nullptr, 16);
  }
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
  }
  // Directs the client library to this node's root. The forked child inherits the variable.
  void SetUp() override { setenv("QK_ROOT", node->root.dir().c_str(), 1); }
};

// The 64-bit node id is split into its high and low words: 0x1122334455667788 becomes 0x11223344
// and 0x55667788.
qk_resource_handle_t handle() {
  return qk_resource_handle_t{
      uint16_t(100 | 0x4000), 0, {uint32_t(node_id >> 32), uint32_t(node_id), 1, 1}};
}

Bytes set_record() {
  qk_value_t v;
  v.val_int32 = 3;
  return vkrec::set_handle(handle(), {{"Int32", QK_INT32, v}});
}

// One command over a new session from a contact; its error number and text ("" on failure).
struct Answer {
  int rc = -1;
  int32_t error = -1;
  std::string text;
};
// A failed session start returns with error still -1, which keeps it apart from an answer of the
// daemon. The text is copied into the string before the response that holds it is freed.
Answer ask(const qk_contact_t& contact, const Bytes& rec) {
  Answer a;
  vk_session_t s = nullptr;
  a.rc = vk_start_session_2(&contact, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s);
  if (a.rc) return a;
  vk_cmd_grp_t g;
  vk_start_cmd_grp_1(s, 0, &g);
  vk_response_t* r = nullptr;
  uint32_t n = 0;
  vk_add_cmd_1(g, rec.data(), uint32_t(rec.size()), &r, &n);
  a.rc = vk_send_cmd_grp_wait_1(g);
  if (n == 1) {
    a.error = r[0].vk_error.vk_errnum;
    a.text = r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "";
  }
  vk_free_response_1(r);
  vk_end_session_1(s);
  return a;
}

// The same from a child process running as another user; the answer comes back over a pipe.
Answer ask_as(uid_t uid, const Bytes& rec) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    // The test itself therefore has to run as root.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    qk_contact_t local{QK_CONTACT_LOCAL, nullptr};
    Answer a = ask(local, rec);
    std::string out = std::to_string(a.rc) + "\n" + std::to_string(a.error) + "\n" + a.text;
    ssize_t w = write(p[1], out.data(), out.size());
    // _exit keeps the child from running the parent's exit handlers and flushing its copied output
    // buffers.
    _exit(w == ssize_t(out.size()) ? 0 : 3);
  }
  // The parent's copy of the write end must be closed, or the read loop would never see the end of
  // the pipe. Reading comes before waitpid so that a child blocked on a full pipe cannot hang
  // both.
  close(p[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Answer a;
  // Only the first two newlines separate fields, so the message keeps its own: "0\n5\ntext\n"
  // gives l1 = 1, l2 = 3 and the text "text\n".
  size_t l1 = got.find('\n'), l2 = got.find('\n', l1 + 1);
  if (l1 == std::string::npos || l2 == std::string::npos) return a;
  a.rc = std::stoi(got.substr(0, l1));
  a.error = std::stoi(got.substr(l1 + 1, l2 - l1 - 1));
  a.text = got.substr(l2 + 1);
  return a;
}

TEST_F(Access, UserOtherThanRootMayReadButNotSet) {
  Answer set = ask_as(kNobody, set_record());
  ASSERT_EQ(set.rc, 0);
  EXPECT_EQ(set.error, qorp::kErrPermission);
  EXPECT_EQ(set.text, kDenied);
  Answer query = ask_as(kNobody, vkrec::query_handle(true, handle(), {"Name"}));
  ASSERT_EQ(query.rc, 0);
  EXPECT_EQ(query.error, qorp::kErrNotOnNode)
      << "permitted: it goes on (and finds no resource manager)";
  qk_contact_t local{QK_CONTACT_LOCAL, nullptr};
  Answer root = ask(local, set_record());
  ASSERT_EQ(root.rc, 0);
  EXPECT_EQ(root.error, qorp::kErrNotOnNode);
}

TEST_F(Access, RemoteUnauthenticatedClientGetsNothingByDefault) {
  std::string target = "127.0.0.1:" + std::to_string(node->port);
  qk_contact_t remote{QK_CONTACT_IPADDR, target.c_str()};
  Answer a = ask(remote, vkrec::query_handle(true, handle(), {"Name"}));
  // The session itself starts; the refusal comes with the command.
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.error, qorp::kErrPermission);
  EXPECT_EQ(a.text, kDenied);
}

TEST_F(Access, RefreshReplacesTheRulesAndKeepsThemOnError) {
  ASSERT_TRUE(qk::testing::write_file(node->root("/var/qk/cfg/qkqor.acls"), "DEFAULT\n  * R rw\n"));
  auto r = node->node.run({"refresh", "-s", "qkqor"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Answer set = ask_as(kNobody, set_record());
  EXPECT_EQ(set.error, qorp::kErrNotOnNode)
      << "'*' now lets every authenticated user write resources";
  // A file with an error: the refresh says so and the rules in force stay.
  ASSERT_TRUE(qk::testing::write_file(node->root("/var/qk/cfg/qkqor.acls"), "DEFAULT\n  * R wx\n"));
  r = node->node.run({"refresh", "-s", "qkqor"});
  EXPECT_NE(r.out + r.err, "");
  EXPECT_TRUE(
      node->logged("2610-226 In the ACL file /var/qk/cfg/qkqor.acls an invalid permission "
                   "is specified on line 2."));
  // The built-in rules would deny this write, so reaching kErrNotOnNode shows that the earlier
  // file's rules are still in force.
  set = ask_as(kNobody, set_record());
  EXPECT_EQ(set.error, qorp::kErrNotOnNode);
  // Removing the file and refreshing puts the built-in rules back for the other tests on this
  // node.
  unlink(node->root("/var/qk/cfg/qkqor.acls").c_str());
  r = node->node.run({"refresh", "-s", "qkqor"});
  set = ask_as(kNobody, set_record());
  EXPECT_EQ(set.error, qorp::kErrPermission) << "back to the built-in rules";
}

}  // namespace
