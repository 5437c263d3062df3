// qord under the process controller: start-up as qkqor, its files, the lock against a second
// instance, stop (normal, forced), SIGTERM, long status, refresh, the daemon's own requests and
// the starts that must fail.
#include "platform/keb/keb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_node.h"
#include "platform/keb/keb_packets.h"
#include "platform/qerb/errlog_line.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using keb::kebsrqt_r;
using keb::kebstat;
using keb::kebstop;
using keb::kebstrt;
using qk::testing::Node;
using qk::testing::read_file;

std::vector<qb::ErrlogRecord> errlog(const Node& n) {
  std::vector<qb::ErrlogRecord> out;
  std::string text = read_file(n.path("/var/adm/qk/errlog"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(std::string_view(text).substr(pos, end - pos), &r)) out.push_back(r);
    pos = end + 1;
  }
  return out;
}

// The records of one template, in order.
std::vector<qb::ErrlogRecord> records(const Node& n, const std::string& label) {
  std::vector<qb::ErrlogRecord> out;
  for (auto& r : errlog(n))
    if (r.label == label) out.push_back(r);
  return out;
}

// The rows of a status reply pad their names with blanks.
std::string first_word(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find(' ', b) - b);
}

bool write_locked(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
  close(fd);
  return held;
}

// The replies to one request of the process controller.
struct Reply {
  int rc = 0;         // the final reply's code, or the master's negative code
  std::string info;   // informational replies, one per line
  std::string error;  // the final reply's message
  std::vector<keb::StatCode> rows;
};

Reply request(const char* subsys, int16_t action, int16_t p1, int16_t p2,
              const std::string& arg = std::string(), bool with_arg = false) {
  keb::SubReq q;
  q.action = action;
  q.parm1 = p1;
  q.parm2 = p2;
  q.objname = subsys;
  std::vector<uint8_t> req = keb::encode_subreq(q);
  if (with_arg) {
    req.insert(req.end(), arg.begin(), arg.end());
    req.push_back(0);
  }
  Reply r;
  int cont = 3;
  uint8_t buf[9000];
  for (int guard = 0; guard < 1000; ++guard) {
    int len = sizeof buf;
    int rc = kebsrqt_r("", subsys, 0, int(req.size()), req.data(), &len, buf, &cont);
    if (rc < 0) {
      r.rc = rc;
      return r;
    }
    keb::Hdr h;
    if (cont == 2) {
      std::vector<keb::StatCode> rows;
      if (keb::decode_statrep(buf, size_t(len), h, rows))
        r.rows.insert(r.rows.end(), rows.begin(), rows.end());
      continue;
    }
    keb::SvrReply s;
    if (!keb::decode_kebrep(buf, size_t(len), h, s)) {
      r.rc = -99999;
      return r;
    }
    if (cont == 1) {
      r.info += s.rtnmsg + "\n";
      continue;
    }
    r.rc = s.rtncode;
    r.error = s.rtnmsg;
    return r;
  }
  r.rc = -99998;
  return r;
}

class QordUnderKeb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QK_KEEP_ROOT")) root.keep();
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    ASSERT_TRUE(node.start()) << node.log();
    // -O: a subsystem that ends is not started again (the test ends it on purpose).
    ASSERT_TRUE(node.define("qkqor", Node::bin("qord"), {"-K", "-O"})) << node.log();
  }
  // Starts qkqor and waits until it holds its lock and answers.
  int start(const char* subsys = "qkqor") {
    int pid = kebstrt("", subsys, "", "", 0, 0);
    EXPECT_GT(pid, 0) << node.log();
    bool up = Node::poll_until([&] { return write_locked(lock_file()); }, 15000);
    EXPECT_TRUE(up) << node.log() << read_file(node.path("/var/qk/IW/log/vk/default"));
    return pid;
  }
  std::string lock_file() const { return node.path("/var/qk/IW/lck/vk/qord"); }
  // Waits until the subsystem has no active instance.
  bool gone(const char* subsys = "qkqor") {
    return Node::poll_until(
        [&] {
          uint8_t buf[400];
          int len = sizeof buf, cont = 3;
          if (kebstat("", subsys, 0, &len, buf, &cont) < 0) return false;
          keb::Hdr h;
          std::vector<keb::StatCode> rows;
          if (!keb::decode_statrep(buf, size_t(len), h, rows)) return false;
          // Defined but not running shows as inoperative (11); starting and stopping count as
          // still there.
          bool seen = false;
          for (auto& s : rows) {
            if (first_word(s.objname) != subsys) continue;
            if (s.status != 11) return false;
            seen = true;
          }
          return seen;
        },
        15000);
  }
  // Waits until the process controller noted the subsystem's end with this wait status
  // (a failed instance: exit status 1 is 256).
  bool exited(const char* subsys, int wait_status) {
    std::string want = std::string("name=") + subsys + " status=" + std::to_string(wait_status);
    return Node::poll_until(
        [&] { return read_file(node.path("/var/adm/keb.errlog")).find(want) != std::string::npos; },
        15000);
  }
  int stopped_with(int seen_before) {
    auto stops = records(node, "QORD_INFO_1_ST");
    if (int(stops.size()) <= seen_before) return -1;
    std::string d = stops.back().details;
    size_t eq = d.rfind(": ");
    return eq == std::string::npos ? -1 : std::atoi(d.c_str() + eq + 2);
  }
  qk::testing::TempRoot root;
  Node node;
};

TEST_F(QordUnderKeb, StartsAsQkqorWithItsFilesAndStopsEveryWay) {
  int pid = start();
  struct stat st {};
  ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(node.path("/var/qk/IW/run/vk").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  for (const char* d : {"/var/qk/IW/lck/vk", "/var/qk/IW/soc/vk", "/var/qk/IW/log/vk"}) {
    ASSERT_EQ(stat(node.path(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  ASSERT_EQ(stat(node.path("/var/qk/IW/log/vk/default").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(Node::poll_until([&] {
    return stat(node.path("/var/qk/IW/log/vk/trace").c_str(), &st) == 0;
  })) << "the init category is on from the start";
  EXPECT_EQ(records(node, "QORD_INFO_0_ST").size(), 1u);

  // Normal stop, forced stop and SIGTERM each end the daemon with status 0 and say how.
  struct {
    const char* what;
    int how;
  } stops[] = {{"normal", 1}, {"forced", 2}, {"SIGTERM", 3}};
  for (auto& s : stops) {
    SCOPED_TRACE(s.what);
    int before = int(records(node, "QORD_INFO_1_ST").size());
    if (s.how != 1) pid = start();
    if (s.how == 3) {
      ASSERT_TRUE(node.kill(pid, SIGTERM));
    } else {
      int len = 474;
      uint8_t reply[474];
      EXPECT_EQ(kebstop("", "qkqor", 0, s.how == 1 ? 0 : 1, &len, reply, 0), 0) << node.log();
    }
    EXPECT_TRUE(gone()) << node.log();
    EXPECT_TRUE(Node::poll_until([&] { return stopped_with(before) == s.how; }, 5000))
        << "stopping command " << stopped_with(before);
    EXPECT_TRUE(Node::poll_until([&] { return !write_locked(lock_file()); }, 5000));
  }
  // None of the stops was a failure the process controller had to note.
  EXPECT_EQ(read_file(node.path("/var/adm/keb.errlog")).find("name=qkqor "), std::string::npos)
      << read_file(node.path("/var/adm/keb.errlog"));
}

TEST_F(QordUnderKeb, SecondInstanceGivesUpAfterItsRetries) {
  start();
  ASSERT_TRUE(node.define("qkqor2", Node::bin("qord"), {"-K", "-O"}));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_GT(kebstrt("", "qkqor2", "", "", 0, 0), 0);
  ASSERT_TRUE(exited("qkqor2", 256)) << read_file(node.path("/var/adm/keb.errlog"));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 3.4) << "15 tries 250 ms apart";
  bool fcntl_logged = false;
  for (auto& r : records(node, "QORD_2610_103_ER"))
    if (r.details.find("fcntl") != std::string::npos) fcntl_logged = true;
  EXPECT_TRUE(fcntl_logged);
  // The trace shows the 15 tries.
  auto tr = node.run({"trcfmt", node.path("/var/qk/IW/log/vk/trace")});
  for (int i = 1; i <= 15; ++i) {
    std::string want = "init: retry daemon lock set (" + std::to_string(i) + ")";
    EXPECT_NE(tr.out.find(want), std::string::npos) << want << "\n" << tr.out << tr.err;
  }
  EXPECT_EQ(tr.out.find("init: retry daemon lock set (16)"), std::string::npos);
  EXPECT_TRUE(write_locked(lock_file())) << "the first instance keeps its lock";
  EXPECT_EQ(request("qkqor", 5, 0, 0).rc, 0) << "and keeps answering";
}

TEST_F(QordUnderKeb, LongStatusHasItsSections) {
  start();
  Reply r = request("qkqor", 2, 1, 0);
  ASSERT_EQ(r.rc, 0) << r.error;
  EXPECT_FALSE(r.rows.empty()) << "the controller's own status rows come first";
  for (const char* h :
       {"Trace flags set:", "         cci = 1  ",
        "Configuration Data Base version from local copy of CDB:", "Daemon started on ",
        "Daemon has been running ", "Daemon communications are enabled.",
        "Logical Connection Information for Local Clients", "Resource Manager Information",
        "Highest file descriptor in use is ", "Internal Daemon Counters",
        "    GS init attempts =", "Deq sec response =", "Daemon Resource Utilization Last Interval",
        "User:         ", "User+System:  ", "Daemon Resource Utilization Total",
        "Data segment size:  ", "Heap in use:  "})
    EXPECT_NE(r.info.find(h), std::string::npos) << h << "\n" << r.info;
  // Each manager row lines up under the section's header: read back its five fields and
  // print them again in the row's fixed columns.
  const size_t sec = r.info.find("Resource Manager Information\n");
  ASSERT_NE(sec, std::string::npos);
  const size_t head = r.info.find('\n', sec) + 1;
  size_t at = r.info.find('\n', head) + 1;
  int rows = 0;
  for (size_t end; (end = r.info.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
    const std::string row = r.info.substr(at, end - at + 1);
    char name[64];
    int key, id, fd, shm;
    ASSERT_EQ(std::sscanf(row.c_str(), "%63s %d %d %d %d", name, &key, &id, &fd, &shm), 5) << row;
    char want[160];
    std::snprintf(want, sizeof want, "%-22s    %4d       %3d        %3d       %6d\n", name, key, id,
                  fd, shm);
    EXPECT_EQ(row, want);
    ++rows;
  }
  EXPECT_GT(rows, 0) << "the class database names managers\n" << r.info;
  EXPECT_EQ(r.info.substr(head, r.info.find('\n', head) - head),
            "Resource Manager           Key        ID         FD       SHM ID");
  EXPECT_EQ(r.info.find("Logical Connection Information for Peers"), std::string::npos)
      << "no peer section outside a peer domain";
  EXPECT_EQ(r.info.find("Remote Clients"), std::string::npos);
  EXPECT_EQ(r.info.find("Domain Status"), std::string::npos);
}

TEST_F(QordUnderKeb, OwnRequestsWithGoodAndBadArguments) {
  start();
  struct {
    int16_t code;
    std::string arg;
    bool with_arg;
    int rc;
    std::string error;
  } cases[] = {
      {0x100, "", false, -1, "qortrace: the -a flag must be specified with this command\n"},
      {0x100, "", true, -1, "qortrace: the -a flag must be specified with this command\n"},
      {0x100, "cci=3,nosuchflag", true, -1, "qortrace: the \"nosuchflag\" trace flag is invalid\n"},
      {0x100, "sched=2", true, 0, ""},
      {0x101, "", false, -1, "qorrefresh: the -a flag must be specified with this command\n"},
      {0x101, "anything", true, 0, ""},
      {0x102, "", false, -1, "qortimes: the -a flag must be specified with this command\n"},
      {0x102, "x", true, 0, ""},
      {0x102, "begin", true, 0, ""},
      {0x103, "", false, 0, ""},
      {0x104, "", false, 0, ""},
      {0x106, "", false, 0, ""},
      {0x107, "", false, -1, "qorsetmsgpolicy: the -a flag must be specified with this command\n"},
      {0x107, "Required", true, 0, ""},
      {0x107, "xyz", true, -1, "qorsetmsgpolicy: the \"xyz\" message policy is invalid\n"},
      {0x107, "E", true, 0, ""},
      {0x108, "", false, keb::KEB_E_SUBSYS_NOT_SUPPORTED, ""},
      {0x1ff, "a", true, keb::KEB_E_SUBSYS_NOT_SUPPORTED, ""},
  };
  for (auto& c : cases) {
    Reply r = request("qkqor", c.code, 0, 0, c.arg, c.with_arg);
    EXPECT_EQ(r.rc, c.rc) << std::hex << c.code << " " << c.arg << " " << r.error;
    if (c.rc == -1) {
      EXPECT_EQ(r.error, c.error) << std::hex << c.code << " " << c.arg;
    }
  }
  // "qortimes e" closes the interval and prints it; the trace levels set above show.
  Reply t = request("qkqor", 0x102, 0, 0, "end", true);
  EXPECT_EQ(t.rc, 0);
  EXPECT_NE(t.info.find("Daemon Resource Utilization Last Interval"), std::string::npos) << t.info;
  EXPECT_NE(t.info.find("Daemon Resource Utilization Total"), std::string::npos);
  Reply st = request("qkqor", 2, 1, 0);
  EXPECT_NE(st.info.find("         cci = 3  "), std::string::npos) << st.info;
  EXPECT_NE(st.info.find("       sched = 2  "), std::string::npos);
  // The message trace file opens with "msgs" (mode 0600) and closes again.
  std::string mt = node.path("/var/qk/IW/log/vk/msgtrace");
  EXPECT_EQ(request("qkqor", 0x100, 0, 0, "msgs=1", true).rc, 0);
  struct stat sb {};
  ASSERT_EQ(stat(mt.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(request("qkqor", 0x100, 0, 0, "all_but_msgs=0", true).rc, 0);
  Reply off = request("qkqor", 2, 1, 0);
  EXPECT_NE(off.info.find("        msgs = 0  "), std::string::npos) << off.info;
  // Refresh is answered (no access-control module linked: nothing to report).
  Reply rf = request("qkqor", 5, 0, 0);
  EXPECT_EQ(rf.rc, 0) << rf.error;
  // Trace on and off of the controller are not offered.
  EXPECT_EQ(request("qkqor", 4, 0, 1).rc, keb::KEB_E_SUBSYS_NOT_SUPPORTED);
}

TEST_F(QordUnderKeb, ByHandAndNonRootStartsFail) {
  // By hand: the daemon support library refuses a parent that is not the process controller.
  auto r = qk::testing::run_program({Node::bin("qord")}, 30000, {"QK_ROOT=" + node.root()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  bool pwrong = false;
  for (auto& rec : records(node, "QORD_2610_101_ER"))
    if (rec.details.find("DAE_EM_PWRONG_OTHER") != std::string::npos) pwrong = true;
  EXPECT_TRUE(pwrong);
  EXPECT_FALSE(write_locked(lock_file()));

  // Not root: the record names the user id, exit 1 before daemonizing. The node's files must
  // be readable for that user so it gets as far as its user check.
  uint64_t id;
  ASSERT_EQ(cu_get_node_id_1(&id), 0);
  chmod(node.root().c_str(), 0755);
  for (const char* d : {"/var", "/var/qk", "/var/qk/cfg", "/var/adm", "/var/adm/qk"}) {
    qk::make_dirs(node.path(d), 0755);
    chmod(node.path(d).c_str(), 0755);
  }
  chmod(node.path("/var/adm/qk").c_str(), 0777);
  if (read_file(node.path("/var/adm/qk/errlog")).empty())
    qk::testing::write_file(node.path("/var/adm/qk/errlog"), "", 0666);
  chmod(node.path("/var/adm/qk/errlog").c_str(), 0666);
  chmod(node.path("/var/qk/cfg/qk_node_id").c_str(), 0644);
  ASSERT_TRUE(node.define("qkqoru", Node::bin("qord"), {"-K", "-O"}, 65534));
  ASSERT_GT(kebstrt("", "qkqoru", "", "", 0, 0), 0);
  ASSERT_TRUE(exited("qkqoru", 256)) << read_file(node.path("/var/adm/keb.errlog"));
  auto uid = records(node, "QORD_2610_102_ER");
  ASSERT_EQ(uid.size(), 1u);
  EXPECT_NE(uid[0].details.find("65534"), std::string::npos) << uid[0].details;
}

}  // namespace

namespace {

// The prune of stale client sockets runs at start and at every refresh. A root without /tmp has
// nothing to prune and logs nothing; another failure is logged once, not at every cycle.
TEST_F(QordUnderKeb, PruneLogsAFailingSocketDirectoryOnce) {
  struct Case {
    const char* name;
    bool tmp_is_a_file;
    size_t logged;
  };
  for (Case c : {Case{"no /tmp", false, 0}, Case{"/tmp a plain file", true, 1}}) {
    SCOPED_TRACE(c.name);
    std::string tmp = node.path("/tmp");
    std::remove(tmp.c_str());
    if (c.tmp_is_a_file) {
      ASSERT_TRUE(qk::testing::write_file(tmp, "not a directory"));
    }
    int pid = start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(request("qkqor", 5, 0, 0).rc, 0) << i;
    std::string log = read_file(node.path("/var/qk/IW/log/vk/default"));
    size_t n = 0;
    for (size_t at = log.find("opendir"); at != std::string::npos; at = log.find("opendir", at + 1))
      ++n;
    EXPECT_EQ(n, c.logged) << log;
    ASSERT_TRUE(node.kill(pid, SIGKILL));
    ASSERT_TRUE(gone());
    std::remove(node.path("/var/qk/IW/log/vk/default").c_str());
  }
}

}  // namespace

namespace {

// A root requester that asks for qord's long status over and over and never reads the
// replies: qord answers into its socket until it is full, gives that requester up, and goes on
// serving everyone else.
TEST_F(QordUnderKeb, ARequesterThatDoesNotReadLosesItsRepliesNotQordItsLoop) {
  start();
  keb::SubReq q;
  q.action = 2;  // status; parm1 1: the long form
  q.parm1 = 1;
  q.objname = "qkqor";
  keb::SndReq sr;
  sr.head.action = keb::A_REQUEST;
  sr.head.subsysname = "qkqor";
  sr.req = keb::encode_subreq(q);
  std::vector<uint8_t> pkt = keb::encode_sndreq(sr);
  {
    keb::ReturnSocket unread;
    ASSERT_TRUE(unread.ok());
    for (int i = 0; i < 3; ++i) ASSERT_GT(unread.send_master(pkt), 0);
    // While that socket stays full, others are served (each within the clients' own wait).
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      Reply r = request("qkqor", 2, 1, 0);
      EXPECT_EQ(r.rc, 0) << r.error;
      EXPECT_NE(r.info.find("cci"), std::string::npos) << r.info;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
  }
  EXPECT_EQ(request("qkqor", 2, 1, 0).rc, 0);
}

}  // namespace
