// Usage and error cases of every control and definition command, one table per command,
// against one node whose store holds a few fixed definitions.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/keb/kebdb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;

struct Case {
  std::vector<std::string> argv;
  int status;
  std::string text;  // expected in standard output or error ("" = nothing printed)
};

class Usage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    root = new qk::testing::TempRoot();
    node = new Node();
    ASSERT_TRUE(node->start()) << node->log();
    // Fixtures: a socket subsystem, a signal subsystem, a subserver and a notify method.
    ASSERT_TRUE(node->define("sock", Node::bin("testdae"), {"-G", "grp"}));
    ASSERT_TRUE(
        node->define("sig", Node::bin("testdae"), {"-a", "--plain", "-S", "-n", "15", "-f", "9"}));
    ASSERT_TRUE(node->define("other", Node::bin("testdae"), {"-t", "othersyn"}));
    ASSERT_EQ(node->run({"kebmksrv", "-t", "srvtype", "-s", "sock", "-c", "5"}).status, 0);
    ASSERT_EQ(node->run({"kebmknotify", "-n", "grp", "-m", "/bin/true"}).status, 0);
    ASSERT_EQ(
        node->run({"kebmkmeth", "-s", "sock", "-A", "3", "-m", "/bin/echo", "-u", "root"}).status,
        0);
  }
  static void TearDownTestSuite() {
    delete node;
    delete root;
  }
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = node->run(c.argv, 20000, {"KEB_TIMEOUT=5"});
      std::string all = r.out + r.err;
      std::string shown;
      for (const auto& a : c.argv) shown += a + " ";
      EXPECT_EQ(r.status, c.status) << shown << "\n" << all;
      if (c.text.empty())
        EXPECT_EQ(all, "") << shown;
      else
        EXPECT_NE(all.find(c.text), std::string::npos)
            << shown << "\nwanted: " << c.text << "\ngot: " << all;
    }
  }
  static qk::testing::TempRoot* root;
  static Node* node;
};
qk::testing::TempRoot* Usage::root = nullptr;
Node* Usage::node = nullptr;

TEST_F(Usage, Kebstart) {
  check({
      {{"kebstart"}, 1, "Usage: kebstart"},
      {{"kebstart", "-I", "-x", "sock"}, 1, "Usage: kebstart"},
      {{"kebstart", "-I", "-s"}, 1, "Usage: kebstart"},
      {{"kebstart", "-I", "-s", "sock", "-g", "grp"}, 1, "Usage: kebstart"},
      {{"kebstart", "-I", "-s", "sock", "extra"}, 1, "Usage: kebstart"},
      {{"kebstart", "-I", "-s", std::string(30, 'n')}, 1, "Usage: kebstart"},
      {{"kebstart", "-I", "-s", "nosuch"}, 1, "(-9004) nosuch is not active"},
      {{"kebstart", "-I", "-s", "sock", "-u", "root", "-U", "secret"}, 1, "(-9136)"},
      {{"kebstart", "-I", "-t", "nosuchtype"}, 1, "(-9008) The subserver type nosuchtype"},
      {{"kebstart", "-I", "-s", "sock", "-h", "no-such-host.invalid"}, 1, "(-9054)"},
  });
}

TEST_F(Usage, Kebhalt) {
  check({
      {{"kebhalt"}, 1, "Usage: kebhalt"},
      {{"kebhalt", "-f", "-c", "-s", "sock"}, 1, "Usage: kebhalt"},
      {{"kebhalt", "-p", "abc"}, 1, "Usage: kebhalt"},
      {{"kebhalt", "-s", "sock", "-e", "x"}, 1, "Usage: kebhalt"},
      {{"kebhalt", "-s", "nosuch"}, 1, "(-9004) nosuch"},
      {{"kebhalt", "-p", "99999"}, 1, "(-9004) 99999"},
      {{"kebhalt", "-g", "grp"}, 1, "(-9004) grp is not active"},
      {{"kebhalt", "-a"}, 1, "(-9004) ALL"},
  });
}

TEST_F(Usage, Kebstatus) {
  check({
      {{"kebstatus", "-x"}, 1, "Usage: kebstatus"},
      {{"kebstatus", "-s", "sock", "-g", "grp"}, 1, "Usage: kebstatus"},
      {{"kebstatus", "-l", "-a"}, 1, "Usage: kebstatus"},
      {{"kebstatus", "-s", "nosuch"}, 0, " Subsystem"},  // the heading of an empty report
      {{"kebstatus", "-l", "-s", "sig"}, 1, "(-9005) sig is reached by signals only"},
      {{"kebstatus", "-l", "-s", "sock"}, 1, "(-9036)"},
      {{"kebstatus", "-s", "sock"}, 0, "inoperative"},
      {{"kebstatus", "-d"}, 0, "#subsysname:synonym"},
      {{"kebstatus", "-S", "-s", "other"}, 0, "other:othersyn:"},
      {{"kebstatus", "-S", "-s", "nosuch"}, 1, "(-9062)"},
      {{"kebstatus", "-T"}, 0, "srvtype:sock:5"},
      {{"kebstatus", "-N", "-n", "grp"}, 0, "grp:/bin/true"},
  });
}

TEST_F(Usage, TraceAndRefresh) {
  check({
      {{"kebtraceon"}, 1, "Usage: kebtraceon"},
      {{"kebtraceon", "-a"}, 1, "Usage: kebtraceon"},
      {{"kebtraceon", "-s", "nosuch"}, 1, "(-9036)"},
      {{"kebtraceon", "-s", "sig"}, 1, "(-9036) The addressed instance of sig"},
      {{"kebstart", "-I", "-s", "sig"}, 0, "sig has been started"},
      {{"kebtraceon", "-s", "sig"}, 1, "(-9005) sig is reached by signals only"},
      {{"refresh", "-s", "sig"}, 1, "(-9005)"},
      {{"kebhalt", "-s", "sig"}, 0, "sig was asked to stop"},
      {{"kebtraceon", "-g", "emptygroup"}, 0, ""},
      {{"kebtraceoff"}, 1, "Usage: kebtraceoff"},
      {{"kebtraceoff", "-l", "-s", "sock"}, 1, "Usage: kebtraceoff"},
      {{"kebtraceoff", "-s", "sock"}, 1, "(-9036)"},
      {{"refresh"}, 1, "Usage: refresh"},
      {{"refresh", "-o", "x", "-s", "sock"}, 1, "Usage: refresh"},
      {{"refresh", "-p", "4242"}, 1, "(-9036)"},
  });
}

TEST_F(Usage, Kebconf) {
  check({
      {{"kebconf"}, 1, "Usage: kebconf"},
      {{"kebconf", "-g", "grp"}, 1, "Usage: kebconf"},
      {{"kebconf", "-s", "sock", "-a", std::string(1281, 'a')}, 1, "Usage: kebconf"},
      {{"kebconf", "-s", "sock", "-u", "root", "-U", "pw"}, 1, "(-9136)"},
      {{"kebconf", "-s", "sock", "-q"}, 1, "(-9036)"},
  });
}

TEST_F(Usage, Kebmksys) {
  std::string p = Node::bin("testdae");
  check({
      {{"kebmksys"}, 1, "Usage: kebmksys"},
      {{"kebmksys", "-s", "n1", "-p", p}, 1, "Usage: kebmksys"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-S"}, 1, "Usage: kebmksys"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-I", "7"}, 1, "Usage: kebmksys"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-I", "7", "-m", "0"}, 1, "(-9118)"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-R", "-O"}, 1, "Usage: kebmksys"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-K", "-S", "-n", "1", "-f", "2"},
       1,
       "Usage: kebmksys"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-d", "-D"}, 1, "Usage: kebmksys"},
      {{"kebmksys", "-s", "n1", "-p", "relative/prog", "-u", "0"}, 1, "(-9106)"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "nosuchuser"}, 1, "(-9140) The user nosuchuser"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-E", "40"}, 1, "(-9117)"},
      {{"kebmksys", "-s", std::string(30, 'n'), "-p", p, "-u", "0"}, 1, "(-9102)"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-a", std::string(200, 'a')}, 1, "(-9104)"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-G", std::string(30, 'g')}, 1, "(-9111)"},
      {{"kebmksys", "-s", "n1", "-p", p, "-u", "0", "-w", "ten"}, 1, "Usage: kebmksys"},
      {{"kebmksys", "-s", "sock", "-p", p, "-u", "0"}, 1, "(-9075) The subsystem name sock"},
      {{"kebmksys", "-s", "n2", "-t", "othersyn", "-p", p, "-u", "0"}, 1, "(-9076)"},
      {{"kebmksys", "-s", "n3", "-p", p, "-u", "root", "-S", "-n", "15", "-f", "9"},
       0,
       "n3 has been defined"},
  });
}

TEST_F(Usage, KebchsysAndKebrmsys) {
  check({
      {{"kebchsys"}, 1, "Usage: kebchsys"},
      {{"kebchsys", "-s", "other"}, 1, "Usage: kebchsys"},
      {{"kebchsys", "-s", "nosuch", "-w", "5"}, 1, "(-9062) The subsystem nosuch"},
      {{"kebchsys", "-s", "other", "-s", "sock"}, 1, "(-9075) The subsystem name sock"},
      {{"kebchsys", "-s", "sock", "-t", "othersyn"}, 1, "(-9076) The synonym othersyn"},
      {{"kebchsys", "-s", "other", "-R", "-O"}, 1, "Usage: kebchsys"},
      {{"kebchsys", "-s", "other", "-p", "rel"}, 1, "(-9106)"},
      {{"kebchsys", "-s", "other", "-w", "45"}, 0, "other has been changed"},
      {{"kebstatus", "-S", "-s", "other"}, 0, ":45:"},
      {{"kebchsys", "-s", "other", "-s", "renamed"}, 0, "other has been changed"},
      {{"kebstatus", "-S", "-s", "renamed"}, 0, "renamed:othersyn:"},
      {{"kebchsys", "-s", "renamed", "-s", "other"}, 0, "renamed has been changed"},
      {{"kebrmsys"}, 1, "Usage: kebrmsys"},
      {{"kebrmsys", "-s", "a", "-s", "b"}, 1, "Usage: kebrmsys"},
      {{"kebrmsys", "-x"}, 1, "Usage: kebrmsys"},
      {{"kebrmsys", "-s", "nosuch"}, 1, "(-9084) No definition matches nosuch"},
  });
}

TEST_F(Usage, SubserverCommands) {
  check({
      {{"kebmksrv", "-t", "t1", "-s", "sock"}, 1, "Usage: kebmksrv"},
      {{"kebmksrv", "-t", "t1", "-s", "sock", "-c", "4096"}, 1, "(-9064)"},
      {{"kebmksrv", "-t", "t1", "-s", "sock", "-c", "4352"}, 1, "(-9064)"},
      {{"kebmksrv", "-t", "t1", "-s", "nosuch", "-c", "6"}, 1, "(-9062)"},
      {{"kebmksrv", "-t", "t1", "-s", "sig", "-c", "6"}, 1, "(-9005)"},
      {{"kebmksrv", "-t", "srvtype", "-s", "sock", "-c", "6"}, 1, "(-9063)"},
      {{"kebmksrv", "-t", "t1", "-s", "sock", "-c", "5"}, 1, "(-9064)"},
      {{"kebmksrv", "-t", "t1", "-s", "sock", "-c", "16"}, 0, "t1 has been defined"},
      {{"kebchsrv"}, 1, "Usage: kebchsrv"},
      {{"kebchsrv", "-t", "t1"}, 1, "Usage: kebchsrv"},
      {{"kebchsrv", "-t", "nosuch", "-c", "7"}, 1, "(-9008)"},
      {{"kebchsrv", "-t", "t1", "-c", "5"}, 1, "(-9064)"},
      {{"kebchsrv", "-t", "t1", "-t", "srvtype"}, 1, "(-9063)"},
      {{"kebchsrv", "-t", "t1", "-s", "sig"}, 1, "(-9005)"},
      {{"kebchsrv", "-t", "t1", "-t", "t2", "-c", "8"}, 0, "t1 has been changed"},
      {{"kebstatus", "-T", "-n", "t2"}, 0, "t2:sock:8"},
      {{"kebrmsrv"}, 1, "Usage: kebrmsrv"},
      {{"kebrmsrv", "-t", "nosuch"}, 1, "(-9084)"},
      {{"kebrmsrv", "-t", "t2"}, 0, "t2 has been removed"},
  });
}

TEST_F(Usage, NotifyCommands) {
  check({
      {{"kebmknotify", "-n", "x"}, 1, "Usage: kebmknotify"},
      {{"kebmknotify", "-n", "nosuch", "-m", "/bin/true"}, 1, "(-9098) nosuch is neither"},
      {{"kebmknotify", "-n", "sock", "-m", "true"}, 1, "(-9156)"},
      {{"kebmknotify", "-n", "grp", "-m", "/bin/true"}, 1, "(-9067)"},
      {{"kebmknotify", "-n", std::string(30, 'n'), "-m", "/bin/true"}, 1, "(-9099)"},
      {{"kebmknotify", "-n", "sock", "-m", "/bin/echo sock"}, 0, "sock has been defined"},
      {{"kebrmnotify"}, 1, "Usage: kebrmnotify"},
      {{"kebrmnotify", "-n", "nosuch"}, 1, "(-9084)"},
      {{"kebrmnotify", "-n", "sock"}, 0, "sock has been removed"},
  });
}

TEST_F(Usage, MethodCommands) {
  check({
      {{"kebmkmeth"}, 1, "Usage: kebmkmeth"},
      {{"kebmkmeth", "-s", "sock", "-A", "7", "-m", "/bin/echo", "-u", "root"},
       1,
       "must be a number from 1 to 6"},
      {{"kebmkmeth", "-s", "sock", "-A", "x", "-m", "/bin/echo", "-u", "root"},
       1,
       "must be a number from 1 to 6"},
      {{"kebmkmeth", "-s", std::string(30, 's'), "-A", "1", "-m", "/bin/echo", "-u", "root"},
       1,
       "shorter than 30"},
      {{"kebmkmeth", "-s", "sock", "-A", "1", "-m", "/bin/echo"}, 1, "Usage: kebmkmeth"},
      {{"kebmkmeth", "-s", "sock", "-s", "x", "-A", "1", "-m", "/bin/echo", "-u", "root"},
       1,
       "Usage: kebmkmeth"},
      {{"kebmkmeth", "-s", "sock", "-A", "1", "-m", "echo", "-u", "root"}, 1, "absolute path"},
      {{"kebmkmeth", "-s", "", "-A", "1", "-m", "/bin/echo", "-u", "root"}, 1, "name is empty"},
      {{"kebmkmeth", "-s", "sock", "-A", "1", "-m", "/bin/echo", "-u", "root", "-q"},
       1,
       "not known"},
      {{"kebmkmeth", "-s", "sock", "-A", "3", "-m", "/bin/echo", "-u", "root"},
       3,
       "already defined"},
      {{"kebmkmeth", "-s", "sock", "-A", "2", "-m", "/bin/echo", "-u", "root", "-a", "x", "-a",
        "y"},
       0,
       ""},
      {{"kebchmeth"}, 1, "Usage: kebchmeth"},
      {{"kebchmeth", "-s", "sock", "-A", "4"}, 3, "No method is defined"},
      {{"kebchmeth", "-s", "sock", "-A", "2", "-m", "/bin/true"}, 0, ""},
      {{"kebrmmeth"}, 1, "Usage: kebrmmeth"},
      {{"kebrmmeth", "-s", "sock", "-A", "99"}, 0, ""},
      {{"kebrmmeth", "-s", "sock", "-A", "2", "-m", "/bin/true"}, 1, "Usage: kebrmmeth"},
  });
  // The repeated arguments were joined, the change kept them.
  ASSERT_EQ(keb::keb_ovra_init(), 0);
  keb::KEBextmeth m;
  ASSERT_EQ(keb::ovra_get_first(keb::KEBextmeth_CLASS, "subsysname = 'sock' and action = 2", &m),
            1);
  EXPECT_EQ(keb::field(m.methargs), "xy");
  EXPECT_EQ(keb::field(m.method), "/bin/true");
  keb::keb_ovra_terminate();
  check({{{"kebrmmeth", "-s", "sock", "-A", "2"}, 0, ""}});
}

}  // namespace
