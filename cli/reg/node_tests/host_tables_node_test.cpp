// The registry commands on the tables of a running resource manager: a node (kebmstr, qord as
// its subsystem, the host manager started by qord through its own subsystem), the host's tables
// listed while the manager holds them, fields changed from the shell, and the manager's answers
// after the class is refreshed. The manager must be the same process throughout: a restarted
// one would re-read its row at start and hide whether the refresh did.
#include <dirent.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "cli/reg/tests/reg_fixture.h"

namespace {

using namespace regtest;
using qk::testing::Node;

const char* const kResources = "/ZOV/Host/Resources";

bool answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The first word after "key:" on the line of /proc/meminfo that starts with it.
std::string meminfo(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string line, word;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) {
      std::istringstream s(line.substr(line.find(':') + 1));
      s >> word;
    }
  return word;
}

class HostTables : public RegTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    ASSERT_TRUE(qk::testing::write_file(root("/etc/debian_version"), "12.5\n"));
    // The manager's program where its start command names it.
    std::string bin = root("/usr/sbin/talm/bin");
    ASSERT_EQ(std::system(("mkdir -p '" + bin + "' && ln -sf '" + Node::bin("ZOV.HostRMd") + "' '" +
                           bin + "/ZOV.HostRMd'")
                              .c_str()),
              0);
    node = std::make_unique<Node>();
    ASSERT_TRUE(node->start()) << node->log();
    RunResult s = node->run({Node::bin("keb-node-setup"), qk::testing::bin_dir()});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_EQ(node->run({"kebstart", "-I", "-s", "qkqor"}).status, 0) << node->log();
    ASSERT_TRUE(Node::poll_until([&] { return answers(root("/var/qk/IW/soc/vk/clsrv")); }, 15000));
    // The first request for the class starts the manager, which creates or opens its tables.
    RunResult h = run({"showres-api", "-s", "ZOV.Host::"});
    ASSERT_EQ(h.status, 0) << h.err << node->log();
    handle = h.out.substr(0, h.out.find('\n'));
    manager = manager_pid();
    ASSERT_FALSE(manager.empty()) << node->log();
  }
  void TearDown() override {
    if (node) node->stop();
    // The segments qord made for the node's managers go with the node.
    std::string dir = root("/var/qk/IW/lck/vk");
    if (DIR* d = opendir(dir.c_str())) {
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 4 || n.compare(n.size() - 3, 3, "SHM") != 0) continue;
        int id = std::atoi(qk::testing::read_file(dir + "/" + n).c_str());
        if (id > 0) shmctl(id, IPC_RMID, nullptr);
      }
      closedir(d);
    }
  }
  // The manager's pid as the process controller lists it while it is active; "" otherwise.
  std::string manager_pid() {
    RunResult st = node->run({"kebstatus", "-s", "ZOV.HostRM"});
    std::istringstream in(st.out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string name, group, pid, status;
      if (w >> name >> group >> pid >> status && name == "ZOV.HostRM" && status == "active")
        return pid;
    }
    return "";
  }
  // The table's change counter as reglstbldef-api prints it; -1 when it cannot be read.
  long counter() {
    RunResult r = run({"reglstbldef-api", "-M", kResources});
    size_t at = r.out.find("table_change_counter::");
    if (r.status != 0 || at == std::string::npos) return -1;
    return std::atol(r.out.c_str() + at + 22);
  }
  // One attribute of the host as the manager answers it: the value after "Name::".
  std::string answer(const std::string& attr) {
    RunResult r = run({"showres-api", "-n", "-s", "ZOV.Host::::" + attr});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string prefix = attr + "::";
    if (r.out.rfind(prefix, 0) != 0) return "(" + r.out + ")";
    return r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
  }
  std::string host_name() {
    char n[256] = {};
    gethostname(n, sizeof n - 1);
    return n;
  }

  std::unique_ptr<Node> node;
  std::string handle;   // the host's resource handle as the client commands print it
  std::string manager;  // the manager's pid in the node
};

TEST_F(HostTables, ListedWhileTheManagerRuns) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  unsigned long long node_id =
      std::strtoull(qk::testing::read_file(root("/var/qk/cfg/qk_node_id")).c_str(), nullptr, 16);
  std::string row =
      "Name::" + host_name() + "::ResourceHandle::" + handle + "::Variety::2::NodeIDs::{" +
      std::to_string(node_id) +
      "}::NumProcessors::" + std::to_string(sysconf(_SC_NPROCESSORS_CONF)) +
      "::RealMemSize::" + meminfo("MemTotal") + "::OSName::" + u.sysname +
      "::KernelVersion::" + u.release +
      "::DistributionName::Debian::DistributionVersion::12.5::Architecture::" + u.machine + "\n";
  long changes = counter();
  ASSERT_GE(changes, 1) << "the manager's start wrote the host row";
  std::string definition =
      "TableName::Resources::number_of_columns::12::number_of_rows::1::table_change_counter::" +
      std::to_string(changes) +
      "\n"
      "col::Name::type::char_ptr::qual::st::def::\n"
      "col::ResourceHandle::type::rsrc_handle_ptr::qual::pk::def::\"0x0000 0x0000 0x00000000 "
      "0x00000000 0x00000000 0x00000000\"\n"
      "col::Variety::type::uint32::qual::st::def::0\n"
      "col::NodeIDs::type::uint64_array::qual::st::def::{}\n"
      "col::NumProcessors::type::uint32::qual::st::def::0\n"
      "col::RealMemSize::type::int64::qual::st::def::0\n"
      "col::OSName::type::char_ptr::qual::st::def::\n"
      "col::KernelVersion::type::char_ptr::qual::st::def::\n"
      "col::DistributionName::type::char_ptr::qual::st::def::\n"
      "col::DistributionVersion::type::char_ptr::qual::st::def::\n"
      "col::Architecture::type::char_ptr::qual::st::def::\n";
  check_all({
      {"the class's directory", {"regls-api", "/ZOV/Host"}, "Class\nResources\n", "", 0},
      {"the host row, named", {"reglstbl-api", "-n", "-s", kResources}, row, "", 0},
      {"the class row", {"reglstbl-api", "-n", "-s", "/ZOV/Host/Class"}, "Variety::1\n", "", 0},
      {"the resource table's definition", {"reglstbldef-api", kResources}, definition, "", 0},
  });
  // The listings neither disturbed the manager nor its answers.
  EXPECT_EQ(answer("Variety"), "2");
  EXPECT_EQ(manager_pid(), manager);
}

TEST_F(HostTables, ChangedFieldsAreSeenByTheManagerAfterRefresh) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::string cpus = std::to_string(sysconf(_SC_NPROCESSORS_CONF));
  // A refresh with nothing stale reads the row and writes nothing.
  long before = counter();
  ASSERT_EQ(run({"reloadres-api", "-c", "ZOV.Host"}).status, 0);
  EXPECT_EQ(counter(), before);

  // How the field is changed, what the manager answers before and after the class refresh
  // (what the row then holds), and how many writes the manager makes at the query and at the
  // refresh: it writes a field back only where it differs from the system.
  struct Step {
    const char* column;
    const char* value;
    bool by_key;  // -k by the host's handle, else -s by a selection
    std::string before, after;
    int query_writes, refresh_writes;
  };
  const std::vector<Step> steps = {
      // Fields the manager takes from the system: the refresh puts the system's back.
      {"KernelVersion", "0.0-stale", true, "0.0-stale", u.release, 0, 1},
      {"OSName", "Plan9", false, "Plan9", u.sysname, 0, 1},
      {"DistributionVersion", "0.1", true, "0.1", "12.5", 0, 1},
      // A field it never rewrites after the row was made: the change stays and is answered.
      {"Architecture", "m68k", false, "m68k", "m68k", 0, 0},
      // Fields a query checks against the system first: put back at the query already.
      {"Name", "renamed", true, host_name(), host_name(), 1, 0},
      {"NumProcessors", "9999", false, cpus, cpus, 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.column);
    std::string col = s.column;
    std::string operand = s.by_key
                              ? std::string(kResources) + "::ResourceHandle::" + handle +
                                    "::::" + col + "::" + s.value
                              : std::string(kResources) + "::Variety == 2::" + col + "::" + s.value;
    long c0 = counter();
    check({"changed from the shell", {"regchfld-api", s.by_key ? "-k" : "-s", operand}, "", "", 0});
    check({"the row holds the change",
           {"reglstbl-api", "-s", std::string(kResources) + "::::" + col},
           std::string(s.value) + "\n",
           "",
           0});
    EXPECT_EQ(counter(), c0 + 1);
    EXPECT_EQ(answer(col), s.before) << "before the refresh";
    EXPECT_EQ(counter(), c0 + 1 + s.query_writes);
    RunResult r = run({"reloadres-api", "-c", "ZOV.Host"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(counter(), c0 + 1 + s.query_writes + s.refresh_writes);
    EXPECT_EQ(answer(col), s.after) << "after the refresh";
    check({"the row after the refresh",
           {"reglstbl-api", "-s", std::string(kResources) + "::::" + col},
           s.after + "\n",
           "",
           0});
  }
  // One manager served it all: none of the answers came from a fresh start.
  EXPECT_EQ(manager_pid(), manager) << node->log();
}

}  // namespace
