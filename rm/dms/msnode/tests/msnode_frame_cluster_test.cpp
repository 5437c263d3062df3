// A management server on a hardware console and nodes that run in the console's server frames.
// The console's domain manager makes a key for every frame it lists and hands it to the frame
// (its hand-over program, a stand-in in n1's root, leaves what it was given in n1's root); the
// test plays the frame and gives each partition its frame's key ("/var/qk/cfg/frame.key" in the
// node's root). What a key decides, between the hosts:
//   - a node that holds its frame's key asks to be managed signed, and is taken without being
//     expected; a key of the wrong frame, a forged key, or a key file others may read is not;
//   - setACL and clearACL, signed with the frame's key, admit a node to the server's
//     access-control file and trusted host list and withdraw it; the answer is signed too.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "rm/dms/common/sd_sign.h"
#include "rm/dms/msnode/tests/msnode_hosts.h"
#include "security/has/has_token.h"
#include "security/has/token_layout.h"
#include "testing/node.h"

namespace {

using qk::testing::read_file;
using qk::testing::RunResult;
using qk::testing::write_file;

std::string hexOf(const void* p, size_t n) {
  char* t = KVOR_COMMON::SecBufferConvert::convertKeyToASCII(p, int(n));
  std::string s = t ? t : "";
  delete[] t;
  return s;
}

std::vector<uint8_t> bytesOf(const std::string& hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return b;
}

class FrameNodes : public msnode_test::ManagedNodes {
 protected:
  void SetUp() override {
    ManagedNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // n1 is the console: its package query names the console's package and its listing program
    // is there. The status program leaves the console's lists (two frames, F2 and F3) in /tmp.
    ASSERT_TRUE(c->install(1, qk::testing::testbin_dir() + "/rpm", "/usr/bin")) << c->error();
    ASSERT_TRUE(write_file(c->path(1, "/etc/qk_test_packages"), "ZOVtolma.cimprovider\n"));
    ASSERT_TRUE(write_file(c->path(1, "/opt/tolma/bin/lstolma"), "#!/bin/sh\n", 0755));
    ASSERT_TRUE(write_file(c->path(1, "/opt/kvor/bin/getcimstatus"),
                           "#!/bin/sh\ncp \"$QK_ROOT\"/console/*.txt \"$QK_ROOT\"/tmp/\n", 0755));
    std::filesystem::create_directories(c->path(1, "/tmp"));
    ASSERT_TRUE(write_file(c->path(1, "/console/ptnlist.txt"), "P2*M*S2\nP3*M*S3\n"));
    ASSERT_TRUE(write_file(c->path(1, "/console/actptnlist.txt"), "P2*M*S2\nP3*M*S3\n"));
    ASSERT_TRUE(write_file(c->path(1, "/console/frmlist.txt"), "F2\nF3\n"));
    // The hand-over to a frame: the frame keeps what it is given, readable by root alone.
    ASSERT_TRUE(write_file(c->path(1, "/opt/kvor/bin/setkeyonfrm"),
                           "#!/bin/sh\numask 077\nmkdir -p \"$QK_ROOT/frames\"\n"
                           "printf '%s %s\\n' \"$1\" \"$2\" > \"$QK_ROOT/frames/$1\"\n"
                           "echo 0 > \"$QK_ROOT/tmp/setkeyresult.txt\"\n",
                           0755));
    // The domain manager starts with the first request for its classes and hands the keys over.
    nodes();
    for (const char* f : {"F2", "F3"})
      ASSERT_TRUE(c->until([&] { return !frameKey(f).empty(); }, 30000)) << f << traces();
  }
  // The key handed to frame f, as hexadecimal text ("" before the hand-over).
  std::string frameKey(const std::string& f) {
    std::istringstream in(read_file(c->path(1, "/frames/" + f)));
    std::string name, hex;
    in >> name >> hex;
    return name == f ? hex : "";
  }
  // The frame gives node k its name and key (mode: the key file's permissions).
  void giveKey(int k, const std::string& frame, const std::string& hex, mode_t mode = 0600) {
    std::string f = c->path(k, "/var/qk/cfg/frame.key");
    ASSERT_TRUE(write_file(f, frame + " " + hex + "\n"));
    ASSERT_EQ(chmod(f.c_str(), mode), 0);
  }
  // A signature of the elements under the frame key given as text, as hexadecimal text.
  static std::string sign(const std::vector<qk_sd_element_t>& e, const std::string& keyHex) {
    std::vector<uint8_t> k = bytesOf(keyHex);
    sec_buffer_s key{qk_int32_t(k.size()), k.data()}, sig{0, nullptr};
    EXPECT_EQ(KVOR_COMMON::signSD(e.data(), int(e.size()), &key, &sig), 0);
    std::string s = hexOf(sig.value, size_t(sig.length));
    KVOR_COMMON::releaseBuffer(&sig);
    return s;
  }
  static qk_sd_element_t str(const std::string& s) {
    qk_sd_element_t e{};
    e.data_type = QK_CHAR_PTR;
    e.value.ptr_char = const_cast<char*>(s.c_str());
    return e;
  }
  // Node k's public host token, as its key listing gives the key.
  std::string publicToken(int k) {
    std::vector<std::string> key = qk::testing::host_key(*c, k);
    EXPECT_EQ(key.size(), 2u);
    if (key.size() != 2) return "";
    std::string hex = key[1].rfind("0x", 0) == 0 ? key[1].substr(2) : key[1];
    sec_buffer_s* t = nullptr;
    EXPECT_EQ(sec_set_host_token(hex.c_str(), sec_layout::kMethodRsa1024, &t), 0);
    std::string out = t ? hexOf(t->value, size_t(t->length)) : "";
    sec_release_host_token(&t);
    return out;
  }
  // n3's names for n1, as element 5 and 6 of setACL (clearACL's 4 and 5): its address, which
  // n1's qord knows n3's root by, gets the access-control entries and the key; its name only
  // the key (authentication between hosts finds a host's key by its name or by the address it
  // comes from). Not signed: the signature covers the request's fixed elements.
  static std::string names() {
    return "QK_CHAR_PTR_ARRAY::{" + msnode_test::Cluster::address(3) + "}::QK_CHAR_PTR_ARRAY::{n3}";
  }
  // setACL from n3 to n1, unauthenticated, as n3's partition software asks it: the signature of
  // PartitionID, MTMS, NodePublicKey and NodeHostname under `keyHex`.
  RunResult setACL(const std::string& frame, const std::string& keyHex) {
    std::string token = publicToken(3);
    std::vector<uint8_t> tb = bytesOf(token);
    qk_binary_t* b = cu_new_binary_1(tb.data(), uint32_t(tb.size()));
    std::string part = "P3", host = "n3";
    std::vector<qk_sd_element_t> e{str(part), str(frame), {}, str(host)};
    e[2].data_type = QK_BINARY_PTR;
    e[2].value.ptr_binary = b;
    std::string digest = sign(e, keyHex);
    std::free(b);
    return c->on(3,
                 {"doaction-api", "-t", "-c",
                  "ZOV.NodeAuthenticate::::setACL::QK_BINARY_PTR::0x" + digest +
                      "::QK_CHAR_PTR::" + part + "::QK_CHAR_PTR::" + frame + "::QK_BINARY_PTR::0x" +
                      token + "::QK_CHAR_PTR::" + host + "::" + names()},
                 60000, {"QK_CONTACT=n1", "QK_SEC_MECH=none"});
  }
  RunResult clearACL(const std::string& frame, const std::string& keyHex) {
    std::string part = "P3", host = "n3";
    std::string digest = sign({str(part), str(frame), str(host)}, keyHex);
    return c->on(
        3,
        {"doaction-api", "-t", "-c",
         "ZOV.NodeAuthenticate::::clearACL::QK_BINARY_PTR::0x" + digest + "::QK_CHAR_PTR::" + part +
             "::QK_CHAR_PTR::" + frame + "::QK_CHAR_PTR::" + host + "::" + names()},
        60000, {"QK_CONTACT=n1", "QK_SEC_MECH=none"});
  }
  // n3's root asks n1, authenticated between the hosts, to expect n2.
  RunResult defineFromN3() {
    return c->on(3, {"newres-api", "ZOV.ManagedNode::Hostname::n2::AllowManageRequest::1"}, 60000,
                 {"QK_CONTACT=n1"});
  }
  // The ZOV.ManagedNode entries of n1's access-control file for n3's address.
  std::string n3Entries() {
    const std::string n3 = msnode_test::Cluster::address(3);
    std::istringstream in(read_file(c->path(1, "/var/qk/cfg/qkqor.acls")));
    std::string out, line;
    bool inStanza = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#')
        inStanza = line.rfind("ZOV.ManagedNode", 0) == 0;
      else if (inStanza && line.find(n3) != std::string::npos)
        out += line + "\n";
    }
    return out;
  }
};

TEST_F(FrameNodes, ASignedRequestIsTakenWithoutBeingExpectedAndAForgedOneIsNot) {
  // n3 asks with keys that do not make it a partition of a frame the console knows: each is
  // refused and leaves n3 unmanaged. A key file others may read is not used at all.
  std::string forged = frameKey("F2");
  forged[0] = forged[0] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string frame, key;
    mode_t mode;
    const char* message;
  } cases[] = {
      {"another frame's name", "F9", frameKey("F3"), 0600, "2655-038"},
      {"a forged key", "F2", forged, 0600, "2655-043"},
      {"n3's own frame's key, but readable by others", "F3", frameKey("F3"), 0644,
       "no other user may read or write"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    giveKey(3, k.frame, k.key, k.mode);
    RunResult r = askToBeManaged(3);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE((r.out + r.err).find(k.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(nodes().find("n3::"), std::string::npos) << nodes();
    EXPECT_FALSE(holdsKey(1, 3));
  }

  // n2 holds its frame's key: n1 takes it although it neither expects n2 nor adds unrecognized
  // nodes. The answer came signed with the same key (else n2 would have refused it), and each
  // host now holds the other's key.
  giveKey(2, "F2", frameKey("F2"));
  RunResult r = askToBeManaged(2);
  ASSERT_EQ(r.status, 0) << r.out << r.err << traces();
  EXPECT_NE(nodes().find("n2::Managed::"), std::string::npos) << nodes();
  EXPECT_TRUE(holdsKey(1, 2));
  EXPECT_TRUE(holdsKey(2, 1));
  RunResult m = c->on(2, {"showres-api", "-s", "ZOV.ManagementServer::::Hostname::MgmtSvrNodeID"});
  EXPECT_NE(m.out.find("n1::" + std::to_string(id[1])), std::string::npos) << m.out;

  // The same node unsigned (its key file gone) is not expected and is refused.
  ASSERT_EQ(unlink(c->path(3, "/var/qk/cfg/frame.key").c_str()), 0);
  RunResult u = askToBeManaged(3);
  EXPECT_NE(u.status, 0);
  EXPECT_NE((u.out + u.err).find("2655-043"), std::string::npos) << u.out << u.err;
}

TEST_F(FrameNodes, SignedSetAndClearOfTheAccessControlBetweenHosts) {
  // Refused, and nothing changes on n1: a signature under another frame's key, and a frame the
  // console does not know.
  for (auto [frame, key] :
       {std::pair<std::string, std::string>{"F3", frameKey("F2")}, {"F7", frameKey("F3")}}) {
    RunResult r = setACL(frame, key);
    EXPECT_NE(r.status, 0) << frame;
    EXPECT_NE((r.out + r.err).find("2655-201"), std::string::npos) << r.out << r.err;
    RunResult cl = clearACL(frame, key);
    EXPECT_NE((cl.out + cl.err).find("2655-201"), std::string::npos) << cl.out << cl.err;
  }
  EXPECT_EQ(n3Entries(), "");
  EXPECT_FALSE(holdsKey(1, 3));
  RunResult before = defineFromN3();
  EXPECT_NE(before.status, 0) << before.out << before.err;

  // Signed with F3's key: n3 is in n1's access-control file (root r/w, everyone else read) and
  // its key in n1's trusted host list. The answer is n1's public key, signed with F3's key.
  RunResult r = setACL("F3", frameKey("F3"));
  ASSERT_EQ(r.status, 0) << r.out << r.err << traces();
  std::string e = n3Entries();
  EXPECT_NE(e.find("root@" + msnode_test::Cluster::address(3)), std::string::npos) << e;
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 2) << e;
  EXPECT_TRUE(holdsKey(1, 3));
  // "<node>::QK_BINARY_PTR::0x<n1's token>::QK_BINARY_PTR::0x<signature>"
  std::smatch got;
  ASSERT_TRUE(std::regex_search(
      r.out, got, std::regex("QK_BINARY_PTR::0x([0-9a-f]+)::QK_BINARY_PTR::0x([0-9a-f]+)")))
      << r.out;
  std::string serverToken = got[1], sigHex = got[2];
  std::vector<std::string> k1 = qk::testing::host_key(*c, 1);
  ASSERT_EQ(k1.size(), 2u);
  std::string k1hex = k1[1].rfind("0x", 0) == 0 ? k1[1].substr(2) : k1[1];
  EXPECT_NE(serverToken.find(k1hex), std::string::npos) << serverToken << " / " << k1hex;
  std::vector<uint8_t> tb = bytesOf(serverToken);
  qk_binary_t* b = cu_new_binary_1(tb.data(), uint32_t(tb.size()));
  qk_sd_element_t el{};
  el.data_type = QK_BINARY_PTR;
  el.value.ptr_binary = b;
  EXPECT_EQ(sign({el}, frameKey("F3")), sigHex) << r.out;
  EXPECT_NE(sign({el}, frameKey("F2")), sigHex);
  // n3 takes the key the answer carries: its root, authenticated, now defines on n1 (the entries
  // give root on n3 read and write access to the class).
  for (const std::string& n : {std::string("n1"), msnode_test::Cluster::address(1)})
    ASSERT_EQ(c->on(3, {"qksthl", "-a", "-n", n, "-m", k1[0], "-p", k1[1]}).status, 0);
  RunResult admitted = defineFromN3();
  EXPECT_EQ(admitted.status, 0) << admitted.out << admitted.err << traces();
  EXPECT_NE(nodes().find("n2::"), std::string::npos) << nodes();
  std::free(b);

  // Admitted twice: still one pair of entries.
  RunResult again = setACL("F3", frameKey("F3"));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  e = n3Entries();
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 2) << e;

  // clearACL signed with F3's key withdraws both.
  RunResult cl = clearACL("F3", frameKey("F3"));
  ASSERT_EQ(cl.status, 0) << cl.out << cl.err << traces();
  EXPECT_EQ(n3Entries(), "");
  EXPECT_FALSE(holdsKey(1, 3));
  RunResult after =
      c->on(3, {"delres-api", "-s", "ZOV.ManagedNode::Hostname=='n2'"}, 60000, {"QK_CONTACT=n1"});
  EXPECT_NE(after.status, 0) << after.out << after.err;
  EXPECT_NE(nodes().find("n2::"), std::string::npos) << nodes();
}

}  // namespace
