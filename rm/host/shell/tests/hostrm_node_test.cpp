// The whole node as a user runs it: kebmstr, qord started as its subsystem, the host manager
// started by qord through its own subsystem on the first request for ZOV.Host, and the client
// command showres-api. The host's values are checked against the system, a dynamic attribute
// against the machine's load, and a restart of the node against the persistent attributes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/keb/keb.h"
#include "testing/cpu_load.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;
using qk::testing::RunResult;

std::map<std::string, std::string> fields(const std::string& line) {
  // "Name::value::Name::value..." as showres-api -n prints one resource.
  std::map<std::string, std::string> out;
  std::vector<std::string> parts;
  size_t from = 0;
  std::string l = line.substr(0, line.find('\n'));
  for (;;) {
    size_t d = l.find("::", from);
    parts.push_back(l.substr(from, d == std::string::npos ? std::string::npos : d - from));
    if (d == std::string::npos) break;
    from = d + 2;
  }
  for (size_t i = 0; i + 1 < parts.size(); i += 2) out[parts[i]] = parts[i + 1];
  return out;
}

std::string proc_value(const char* file, const char* key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) {
      std::string v = line.substr(line.find(':') + 1);
      std::istringstream s(v);
      std::string w;
      s >> w;
      return w;
    }
  return "";
}

bool answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class HostNode : public ::testing::Test {
 protected:
  qk::testing::TempRoot root;
  std::unique_ptr<Node> node;

  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    ASSERT_TRUE(qk::testing::write_file(root("/etc/debian_version"), "12.5\n"));
    // The manager's program at its installed place, where qord's start command names it.
    std::string bin = root("/usr/sbin/talm/bin");
    ASSERT_EQ(std::system(("mkdir -p '" + bin + "' && ln -sf '" + Node::bin("ZOV.HostRMd") + "' '" +
                           bin + "/ZOV.HostRMd'")
                              .c_str()),
              0);
    start_node();
  }
  void TearDown() override {
    if (node) node->stop();
    // The segments qord made for the node's managers go with the node.
    std::string dir = root("/var/qk/IW/lck/vk");
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 4 || n.compare(n.size() - 3, 3, "SHM") != 0) continue;
        // "ID SIZE"; 0 is an id like any other (the first of a fresh IPC namespace).
        std::string text = qk::testing::read_file(dir + "/" + n);
        if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
          shmctl(std::atoi(text.c_str()), IPC_RMID, nullptr);
      }
      closedir(d);
    }
  }
  void start_node() {
    node = std::make_unique<Node>();
    ASSERT_TRUE(node->start()) << node->log();
    RunResult s = node->run({Node::bin("keb-node-setup"), qk::testing::bin_dir()});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_NE(s.out.find("defined ZOV.HostRM"), std::string::npos) << s.out;
    ASSERT_GT(keb::kebstrt("", "qkqor", "", "", 0, 0), 0);
    // A socket file left by the node's earlier run does not count: it must answer.
    ASSERT_TRUE(Node::poll_until([&] { return answers(root("/var/qk/IW/soc/vk/clsrv")); }, 15000));
  }
  RunResult showres(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Node::bin("showres-api")};
    argv.insert(argv.end(), args.begin(), args.end());
    return qk::testing::run_program(argv, 60000, {"QK_ROOT=" + root.dir()});
  }
  std::map<std::string, std::string> host(const std::string& attrs) {
    RunResult r = showres({"-n", "-s", "ZOV.Host::::" + attrs});
    EXPECT_EQ(r.status, 0) << r.out << r.err << node->log();
    return fields(r.out);
  }
};

TEST_F(HostNode, ListsTheHostStartedThroughItsSubsystem) {
  RunResult r = showres({"-s", "ZOV.Host::"});
  ASSERT_EQ(r.status, 0) << r.err << node->log();
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex("0x[0-9a-f]{4}( 0x[0-9a-f]{4}){1}( 0x[0-9a-f]{8}){4}\n")))
      << r.out;
  // qord's start command handed the start to the process controller: kebmstr is the
  // manager's parent and knows it as active.
  RunResult st = node->run({Node::bin("kebstatus"), "-s", "ZOV.HostRM"});
  EXPECT_NE(st.out.find("active"), std::string::npos) << st.out;

  auto v = host(
      "Name::Variety::NodeIDs::NumProcessors::RealMemSize::OSName::KernelVersion::"
      "DistributionName::DistributionVersion::Architecture");
  struct utsname u;
  uname(&u);
  char name[256];
  gethostname(name, sizeof name);
  int cpus = 0;
  {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) cpus += line.rfind("processor", 0) == 0;
  }
  EXPECT_EQ(v["Name"], name);
  EXPECT_EQ(v["Variety"], "2");
  EXPECT_EQ(v["NumProcessors"], std::to_string(cpus)) << "one per processor of /proc/cpuinfo";
  EXPECT_EQ(v["RealMemSize"], proc_value("/proc/meminfo", "MemTotal"));
  EXPECT_EQ(v["OSName"], u.sysname);
  EXPECT_EQ(v["KernelVersion"], u.release);
  EXPECT_EQ(v["Architecture"], u.machine);
  EXPECT_EQ(v["DistributionName"], "Debian");
  EXPECT_EQ(v["DistributionVersion"], "12.5");
  EXPECT_EQ(v["NodeIDs"].front(), '{');

  // A selection with its attribute names in full: the command's enumeration and qord's, behind
  // its query by the same selection, reach the manager in one burst and are evaluated once. A
  // busy qord may write them apart now and then, so a few commands are given the chance.
  const char* kOnce = "answered from the one read with it";
  std::string trace;
  for (int i = 0; i < 5 && trace.find(kOnce) == std::string::npos; ++i) {
    EXPECT_EQ(host("Name")["Name"], name);
    trace = node->run({Node::bin("trcfmt"), root("/var/qk/IW/log/vk/ZOV.HostRM/trace")}).out;
  }
  EXPECT_NE(trace.find(kOnce), std::string::npos) << trace;
}

TEST_F(HostNode, SampledValuesAreTheManagersOnTheFirstQuery) {
  // The first query of the node starts monitoring for itself: the framework puts the sampled
  // values into the segment qord gave the manager, and qord answers with what it read there.
  auto v = host("UpTime::PctRealMemFree::TotalPgSpSize");
  double up = 0;
  std::ifstream("/proc/uptime") >> up;
  ASSERT_FALSE(v["UpTime"].empty());
  int64_t uptime = std::stoll(v["UpTime"]);
  EXPECT_NEAR(double(uptime), up, 5.0) << "seconds since boot, not the slot's initial 0";
  double total = std::stod(proc_value("/proc/meminfo", "MemTotal"));
  double avail = std::stod(proc_value("/proc/meminfo", "MemAvailable"));
  EXPECT_NEAR(std::stod(v["PctRealMemFree"]), avail * 100.0 / total, 5.0);
  EXPECT_EQ(v["TotalPgSpSize"], proc_value("/proc/meminfo", "SwapTotal"));

  // The manager wrote the value into its segment (the slots follow the header page). qord
  // names the segment in its key file on its own time: a busy machine may make that late.
  std::string key;
  ASSERT_TRUE(Node::poll_until(
      [&] {
        key = qk::testing::read_file(root("/var/qk/IW/lck/vk/RMZOV.HostRMSHM"));
        return !key.empty() && std::isdigit(static_cast<unsigned char>(key[0]));
      },
      15000))
      << key;
  int id = std::atoi(key.c_str());
  void* seg = shmat(id, nullptr, SHM_RDONLY);
  ASSERT_NE(seg, reinterpret_cast<void*>(-1));
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  bool found = false;
  for (size_t off = page; off + 8 <= ds.shm_segsz && off < 2 * page && !found; off += 8) {
    int64_t x;
    std::memcpy(&x, static_cast<const uint8_t*>(seg) + off, 8);
    found = x == uptime;
  }
  shmdt(seg);
  EXPECT_TRUE(found) << "UpTime " << uptime << " in a slot of the segment";
}

int64_t vmstat(const char* key) {
  std::ifstream in("/proc/vmstat");
  std::string k;
  int64_t v = 0;
  while (in >> k >> v)
    if (k == key) return v;
  return -1;
}

TEST_F(HostNode, PageRatesComeWithTheFirstQueryFromTheManagersOwnSamples) {
  // The four page rates are Counters the host manager samples from its start: it gives each
  // its first rate (over a window of a second at least) with the start of monitoring, so the
  // first query does not wait for qord's first rate one reporting delay later (the class
  // reports every 10 s: 11 s). The manager starts with this query, after `before`.
  const char* keys[] = {"pgpgin", "pgpgout", "pswpin", "pswpout"};
  const char* attrs[] = {"VMPgInRate", "VMPgOutRate", "VMPgSpInRate", "VMPgSpOutRate"};
  int64_t before[4], after[4];
  for (int i = 0; i < 4; ++i) before[i] = vmstat(keys[i]);
  auto t0 = std::chrono::steady_clock::now();
  auto v = host("VMPgInRate::VMPgOutRate::VMPgSpInRate::VMPgSpOutRate");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < 4; ++i) after[i] = vmstat(keys[i]);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(attrs[i]);
    ASSERT_FALSE(v[attrs[i]].empty()) << node->log();
    int64_t r = std::stoll(v[attrs[i]]);
    // A rate over a second or more of what the kernel counted while the query ran (the raw
    // count, or a rate over a shorter window, exceeds it).
    EXPECT_GE(r, 0);
    if (before[i] >= 0) {
      EXPECT_LE(r, after[i] - before[i]);
    }
  }
  EXPECT_LT(secs, 11.0) << "the first rates waited for the reporting delay";
}

TEST_F(HostNode, AMonitoredValueFollowsTheLoadAndRestartKeepsTheHost) {
  // Each query samples the value anew, and the manager's figure covers the time since the
  // sample before: the kernel's counters read around both queries bound what it can be, however
  // busy the rest of the machine is.
  using qk::testing::kernel_cpu_ticks;
  auto sampled = [&](const std::string& attrs, qk::testing::CpuTicks* before,
                     qk::testing::CpuTicks* after) {
    *before = kernel_cpu_ticks();
    std::string v = host(attrs)["PctTotalTimeUser"];
    *after = kernel_cpu_ticks();
    return v.empty() ? -1.0 : std::stod(v);
  };
  qk::testing::CpuTicks b0, a0, b1, a1, b2, a2;
  sampled("PctTotalTimeUser", &b0, &a0);  // the first sample covers the time since boot
  // The figure is machine-wide: the processors this test may use make up only their share of
  // it, and other work on the machine takes part of theirs.
  qk::testing::CpuLoad load;
  usleep(1500000);
  double busy = sampled("PctTotalTimeUser", &b1, &a1);
  load.stop();
  usleep(1500000);
  double calm = sampled("PctTotalTimeUser::UpTime::ActiveMgtScopes", &b2, &a2);
  // Tests running beside this one share the processors, so only a part of the share is asked.
  EXPECT_GT(busy, 0.25 * qk::testing::reachable_share())
      << qk::testing::usable_processors() << " of " << qk::testing::online_processors()
      << " processors loaded";
  constexpr double kPrinted = 0.01;  // the figure as showres-api prints it
  qk::testing::ShareRange during = qk::testing::user_share_range(b0, a0, b1, a1);
  EXPECT_GE(busy, during.lo - kPrinted) << "the kernel's user share of that window";
  EXPECT_LE(busy, during.hi + kPrinted) << "the kernel's user share of that window";
  qk::testing::ShareRange later = qk::testing::user_share_range(b1, a1, b2, a2);
  EXPECT_GE(calm, later.lo - kPrinted) << "the kernel's user share of that window";
  EXPECT_LE(calm, later.hi + kPrinted) << "the kernel's user share of that window";

  // Stop the node and start it again on the same root: the same host, the same handle.
  RunResult before = showres({"-n", "-s", "ZOV.Host::::ResourceHandle::Name::NodeIDs"});
  ASSERT_EQ(before.status, 0);
  node->stop();
  node.reset();
  start_node();
  RunResult after = showres({"-n", "-s", "ZOV.Host::::ResourceHandle::Name::NodeIDs"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, before.out);
  RunResult list = showres({"-s", "ZOV.Host::"});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 1) << list.out;
}

}  // namespace
