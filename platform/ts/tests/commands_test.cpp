// qkwytsctrl and the daemon's start-up refusals, run as the programs under a private root
// (nothing here starts an engine).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/qk/path.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::read_file;
using qk::testing::run_program;
using qk::testing::write_file;

// The literal 77aa is also written out in Root's node definition and in the machine list of
// StartRefusals, so a change here has to be made there too.
const std::string kId = "77aa";

// Each instance is a separate root holding a list of two domains, 1111 (IW) and 77aa (d1), and a
// definition that makes this node number 2 of d1.
struct Root {
  qk::testing::TempRoot root;
  Root() {
    write_file(root("/var/qk/cfg/clusters"), "1111 IW\n" + kId + " d1\n");
    write_file(root("/var/qk/" + kId + "/cfg/nodedef.cfg"), "2 -------- -------- 77aa d1 2\n");
  }
  // An empty domain still sets QK_CLUSTER_NAME, to an empty value; the "names no domain" cases
  // depend on that.
  std::vector<std::string> env(const std::string& domain) const {
    std::vector<std::string> e{"QK_ROOT=" + root.dir()};
    e.push_back("QK_CLUSTER_NAME=" + domain);
    return e;
  }
};

TEST(TopologyControl, DefinesAndRemovesTheSubsystem) {
  Root r;
  qk::make_dirs(r.root("/usr/sbin/talm/bin"), 0755);
  // Only a link to the built daemon is placed here, so the unlink at the end of the test takes
  // away the installation and not the program itself.
  ASSERT_EQ(::symlink(qk::testing::Node::bin("qkwyts").c_str(),
                      r.root("/usr/sbin/talm/bin/qkwyts").c_str()),
            0);
  auto ctrl = [&](std::vector<std::string> args, const std::string& domain = "d1") {
    args.insert(args.begin(), "qkwytsctrl");
    return run_program(args, 30000, r.env(domain));
  };
  // A nonzero status from kebstatus reads as "", the same as no output.
  auto listed = [&] {
    auto s = run_program({"kebstatus", "-S", "-s", "qkwyts"}, 30000, {"QK_ROOT=" + r.root.dir()});
    return s.status == 0 ? s.out : std::string();
  };
  // Status 2 goes with a malformed command line, status 1 with a well-formed one whose domain
  // cannot be resolved. Ports 0 and 65536 lie just outside 1..65535.
  struct Case {
    std::vector<std::string> args;
    std::string domain;
    int status;
    const char* err;
  } refused[] = {
      {{}, "d1", 2, "usage"},
      {{"-a"}, "d1", 2, "usage"},
      {{"-a", "-p", "0"}, "d1", 2, "usage"},
      {{"-a", "-p", "65536"}, "d1", 2, "usage"},
      {{"-a", "-p", "12x"}, "d1", 2, "usage"},
      {{"-a", "-d", "-p", "1"}, "d1", 2, "usage"},
      {{"-d", "-p", "1"}, "d1", 2, "usage"},
      {{"-a", "-p", "12347", "extra"}, "d1", 2, "usage"},
      {{"-a", "-p", "12347"}, "", 1, "names no domain"},
      {{"-a", "-p", "12347"}, "nosuch", 1, "not in the domain list"},
  };
  for (const Case& c : refused) {
    auto res = ctrl(c.args, c.domain);
    EXPECT_EQ(res.status, c.status) << res.err;
    EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
  }
  // All the refused calls share one root, so a definition left by any of them would still show
  // here; this has to come before the first accepted call.
  EXPECT_EQ(listed(), "") << "nothing defined by a refused call";

  auto res = ctrl({"-a", "-p", "12347"});
  ASSERT_EQ(res.status, 0) << res.err;
  std::string def = listed();
  EXPECT_NE(def.find(r.root("/usr/sbin/talm/bin/qkwyts")), std::string::npos) << def;
  EXPECT_EQ(read_file(r.root("/var/qk/" + kId + "/cfg/qkwyts.cfg")), "PORT 12347\n");
  // Again, with another port: one definition, the new port.
  ASSERT_EQ(ctrl({"-a", "-p", "12400"}).status, 0);
  // The whole file is compared, so a second PORT line added after the old one would fail.
  EXPECT_EQ(read_file(r.root("/var/qk/" + kId + "/cfg/qkwyts.cfg")), "PORT 12400\n");
  ASSERT_EQ(ctrl({"-d"}).status, 0);
  EXPECT_EQ(listed(), "");
  EXPECT_EQ(read_file(r.root("/var/qk/" + kId + "/cfg/qkwyts.cfg")), "");
  // The definition is already gone by now, so this also requires that removing nothing succeeds.
  EXPECT_EQ(ctrl({"-d"}, "").status, 0) << "without a domain, -d still removes the definition";

  // An installation without the daemon cannot be configured.
  ::unlink(r.root("/usr/sbin/talm/bin/qkwyts").c_str());
  // These are arguments that were accepted earlier, which leaves the missing program as the only
  // cause of the refusal.
  res = ctrl({"-a", "-p", "12347"});
  EXPECT_EQ(res.status, 1);
  EXPECT_NE(res.err.find("is not installed"), std::string::npos) << res.err;
}

// The daemon refuses to start, with its reason and exit 1, before it detaches or starts the
// engine.
TEST(TopologyDaemon, StartRefusals) {
  const std::string good =
      "MACHINES 1\nCLUSTER_NAME d1\nCLUSTER_ID 77aa\nPORT 12347\nFIXED_PRI -1\nPIN DEFAULT\n"
      "LOGFILELEN -1\nNETWORK 0 FREQ 1 SENS 4 BCAST 1 SRC_ROUTING 1 NAME CG1\n"
      "ADAPTER 0 2 198.18.1.2 e0\n";
  // Each row spoils one thing in a set-up that is otherwise valid, so the message can be tied to
  // it. An empty list means no file is written, while an empty nodedef is written as an empty
  // file.
  struct Case {
    const char* what;
    std::string domain, list, nodedef;
    const char* err;
  } cases[] = {
      {"no domain", "", good, "2 x", "names no domain"},
      {"unknown domain", "d9", good, "2 x", "not in the domain list"},
      {"no node number", "d1", good, "", "no node number"},
      {"node number out of range", "d1", good, "4000 x", "no node number"},
      {"no machine list", "d1", "", "2 x", "cannot read the machine list"},
      {"another domain's list", "d1", std::string(good).replace(good.find("77aa"), 4, "88bb"),
       "2 x", "belongs to domain 88bb"},
      {"damaged list", "d1", good + "NETWORK 3\n", "2 x", "bad NETWORK line"},
      {"no engine", "d1", good, "2 x", "the engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case keeps one row's machine list or engine link from reaching the next.
    Root r;
    write_file(r.root("/var/qk/" + kId + "/cfg/nodedef.cfg"), c.nodedef);
    if (!c.list.empty()) write_file(r.root("/var/qk/" + kId + "/cfg/machine.lst"), c.list);
    // The link gives the other cases an engine to find, one that would exit with failure at once
    // if it were run.
    if (std::string(c.what) != "no engine") {
      qk::make_dirs(r.root("/usr/sbin"), 0755);
      ::symlink("/bin/false", r.root("/usr/sbin/corosync").c_str());
    }
    // The path after -m is given without the root, which the program gets through QK_ROOT. The
    // value of -M is two quote characters, not an empty string.
    auto res = run_program({"qkwyts", "-m", "/var/qk/" + kId + "/cfg/machine.lst", "-M", "\"\""},
                           10000, r.env(c.domain));
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
    EXPECT_EQ(::access(r.root("/var/qk/" + kId + "/soc/qkwyts/server_socket").c_str(), F_OK), -1);
  }
}

}  // namespace
