/*
 * Builds a network of nodes on one machine: each node lives in its own namespaces, and one more
 * network namespace plays the switch, joining them with bridges and veth pairs. start() prepares
 * the roots in parallel, launches the namespaces from the calling thread, cables the switch and
 * then brings the nodes up. Later changes to the network are batches of ip commands, worked out
 * from set_of_ (a port's partition set), bridges_ (the bridges made so far) and impaired_ (ports
 * behind a filter). Failures collect in error_ through fail(), and the footprint gathered on the
 * way lets left_behind() search for remains.
 */
#include "testing/cluster.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "testing/temp_root.h"

namespace qk::testing {

namespace {

// What a child needs to enter a namespace: prepared before fork, used after it.
struct NetnsEntry {
  // A fixed buffer, so the child has nothing to allocate between fork and exec;
  // "/proc/<pid>/ns/net" fits easily.
  char path[64];
  unsigned long refuse;  // the test's own network namespace: never run there
};

// Runs in the child before the program does. A nonzero return keeps the program from running in
// the wrong place; switch_ip() reports the resulting status 126 as "no namespace".
int enter_netns(void* arg) {
  auto* e = static_cast<NetnsEntry*>(arg);
  int fd = ::open(e->path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st {};
  // A namespace file's inode number identifies the namespace. If the path led back to the test's
  // own network, the batch that follows would change the machine's real interfaces.
  if (::fstat(fd, &st) != 0 || static_cast<unsigned long>(st.st_ino) == e->refuse) return 1;
  if (::setns(fd, CLONE_NEWNET) != 0) return 1;
  ::close(fd);
  return 0;
}

// What the probe makes belongs to these namespaces and goes when its process ends, so it needs no
// cleanup.
int new_namespaces(void*) {
  return ::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID) == 0
             ? 0
             : 1;
}

// Built from the numbers alone, so a restarted node gets the same address and its peers' fixed
// neighbour entries stay right. Side 1 is the node's end and side 2 the switch's: node 10 on link
// 1, side 1, ends in 01:0a:01. The first byte, 02, marks a locally administered address.
std::string mac(int k, int link, int side) {
  char b[32];
  std::snprintf(b, sizeof b, "02:51:4b:%02x:%02x:%02x", link, k, side);
  return b;
}

// The switch's end of the cable; it carries the node number because all nodes' ends meet in one
// namespace. Node 3 on link 0 is "s3l0".
std::string veth(int k, int link) { return "s" + std::to_string(k) + "l" + std::to_string(link); }
// The node's end. Nodes can share these names because their network namespaces are separate.
std::string dev(int link) { return "e" + std::to_string(link); }
std::string tap(int k, int link, char side) {
  return "t" + std::to_string(k) + "l" + std::to_string(link) + side;
}
// The private bridge that joins an impaired node's veth to its tap a.
std::string hub_bridge(int k, int link) {
  return "d" + std::to_string(k) + "l" + std::to_string(link);
}

// Without spanning tree a port forwards as soon as it is attached, so a move between bridges takes
// effect at once. Without snooping, multicast reaches all ports of the bridge.
constexpr const char* kBridgeOpts = " type bridge stp_state 0 mcast_snooping 0\n";

// For a namespace file the target reads like "net:[4026532001]", which serves as the namespace's
// identity. Failure gives "", which left_behind() must not treat as a match.
std::string ns_link(const std::string& path) {
  char buf[128];
  // readlink() does not terminate the text, so one byte is kept back for the NUL.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

// The interfaces of the test's own network namespace.
std::vector<std::string> interface_names() {
  std::vector<std::string> out;
  if (DIR* d = ::opendir("/sys/class/net")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// A build without a stage-test directory has nothing to add, and that counts as success. A missing
// QK_BUILD is a failure.
bool copy_test_stage(const std::string& root) {
  const char* b = std::getenv("QK_BUILD");
  if (!b) return false;
  std::string stage = std::string(b) + "/stage-test";
  struct stat st {};
  if (::stat(stage.c_str(), &st) != 0) return true;
  // The "/." copies the directory's contents into the root instead of placing the directory itself
  // there.
  RunResult r = run_program({"/bin/cp", "-a", stage + "/.", root + "/"}, 30000);
  return r.status == 0;
}

}  // namespace

// A value of -1 means not started. unimpair() signals the negative of these numbers, so each must
// lead its own process group.
struct Cluster::Impairment {
  pid_t hub = -1, filter = -1;  // sessions in the switch's namespace
};

// Returns "" when clusters can be made, otherwise the reason they cannot. The cheap checks come
// first, then a trial with real namespaces, since being root does not prove that the kernel or a
// container allows them.
std::string Cluster::unavailable() {
  if (::geteuid() != 0) return "needs root";
  for (const char* p : {"unshare", "ip"})
    if (find_program(p).empty()) return std::string("needs ") + p;
  // Everything a cluster makes, once, in namespaces that end with the probe.
  RunResult r = run_program_with({find_program("ip"), "-batch", "-"}, 10000, {},
                                 "link add qkb type bridge\nlink add qkv0 type veth peer name "
                                 "qkv1\nlink set qkv0 master qkb\n",
                                 new_namespaces, nullptr);
  // Status 126 means the hook failed before ip could run; any other failure comes from ip itself.
  if (r.status == 126) return "cannot make namespaces (unshare refused)";
  if (r.status != 0) return "cannot make bridges or veths: " + r.err;
  return "";
}

// A failed start does not throw: the result stays in ok_, the reasons in error_, and whatever was
// already made is left to the destructor.
Cluster::Cluster(int n, ClusterOptions options) : opt_(std::move(options)) { ok_ = start(n); }

Cluster::~Cluster() {
  // Every node at once: each stop waits until its namespace is empty.
  std::vector<std::thread> stops;
  // The reference is to the vector's own element, which stays in place until the joins below.
  for (auto& n : nodes_) stops.emplace_back([&n] { n->stop(); });
  for (auto& t : stops) t.join();
  // The switch goes after the nodes. It is null if start() failed before making it, and dir_ is
  // likewise empty until the directory exists.
  if (switch_) switch_->stop();
  if (!dir_.empty() && !std::getenv("QK_KEEP_ROOT")) remove_tree(dir_);
}

std::string Cluster::error() const {
  std::lock_guard<std::mutex> l(mu_);
  return error_;
}

// Returns false so that callers can fail and return in one statement. Reasons are appended, not
// replaced, because several node threads may fail at the same time; the lock keeps their texts
// whole.
bool Cluster::fail(const std::string& why) const {
  std::lock_guard<std::mutex> l(mu_);
  if (!error_.empty()) error_ += "; ";
  error_ += why;
  return false;
}

// Nodes count from 1 and links from 0. Link -1 passes too and means all links, so code that needs
// one particular link must rule it out itself.
bool Cluster::valid(int k, int link) const {
  if (k < 1 || k > size()) return fail("no node " + std::to_string(k));
  if (link < -1 || link >= opt_.links) return fail("no link " + std::to_string(link));
  return true;
}

std::string Cluster::root(int k) const { return dir_ + "/n" + std::to_string(k); }

// Each link is a subnet of its own: the third number is link + 1 and the last is the node, so node
// 3 on link 0 ends in 1.3.
std::string Cluster::address(int k, int link) {
  return "198.18." + std::to_string(link + 1) + "." + std::to_string(k);
}

std::string Cluster::hostname(int k) { return "n" + std::to_string(k); }

std::string Cluster::log(int k) const {
  if (k < 1 || k > size()) return "";
  return nodes_[size_t(k - 1)]->log();
}

std::string Cluster::logs() const {
  std::string s;
  for (int k = 1; k <= size(); ++k) s += "--- " + hostname(k) + " ---\n" + log(k);
  return s;
}

// An address belongs to one link, so "all links" is refused here. The program's overall limit
// leaves ten seconds beyond the tries: 3 tries of 500 ms give 11500 ms.
bool Cluster::ping(int from, int to, int link, int timeout_ms, int tries) {
  if (!valid(from, link) || !valid(to, link) || link < 0) return false;
  return on(from,
            {"qk_ping", "-c", std::to_string(std::max(1, tries)), "-i", "0", "-W",
             std::to_string(std::max(1, timeout_ms)), address(to, link)},
            tries * timeout_ms + 10000)
             .status == 0;
}

// With two links, -1 gives {0, 1} and 1 gives {1}.
std::vector<int> Cluster::links_of(int link) const {
  std::vector<int> out;
  for (int l = 0; l < opt_.links; ++l)
    if (link < 0 || link == l) out.push_back(l);
  return out;
}

// Set 0 is the whole, unpartitioned network: link 1 is "br1" there and "b2l1" in set 2.
std::string Cluster::bridge(int set, int link) const {
  return set == 0 ? "br" + std::to_string(link)
                  : "b" + std::to_string(set) + "l" + std::to_string(link);
}

// The interface that stands for the node on the network's bridge. Behind a filter that is tap b;
// moving the veth instead would pull it off its private bridge and bypass the filter.
std::string Cluster::port(int k, int link) const {
  return impaired_[size_t(k - 1)][size_t(link)] ? tap(k, link, 'b') : veth(k, link);
}

// Permanent entries for the peers spare the nodes address resolution, so no broadcast has to get
// through first. The addresses are those that plug() gives the nodes' ends, side 1.
std::string Cluster::neighbours(int k, int link) const {
  std::string s;
  for (int j = 1; j <= size(); ++j)
    if (j != k)
      s += "neigh replace " + address(j, link) + " lladdr " + mac(j, link, 1) + " dev " +
           dev(link) + " nud permanent\n";
  return s;
}

// Runs a batch in the switch's network namespace. With tolerate, -force makes ip carry on after a
// failing line and the outcome is ignored, which suits deleting things that may be gone.
bool Cluster::switch_ip(const std::string& script, bool tolerate) {
  NetnsEntry e{};
  std::snprintf(e.path, sizeof e.path, "/proc/%d/ns/net", int(switch_->holder_pid()));
  // The namespace of the test itself, which enter_netns() refuses to work in.
  e.refuse = namespace_inode("net");
  std::vector<std::string> argv{find_program("ip"), "-batch", "-"};
  if (tolerate) argv.insert(argv.begin() + 1, "-force");
  RunResult r = run_program_with(argv, 30000, {}, script, enter_netns, &e);
  if (r.status != 0 && !tolerate)
    return fail("switch: ip: " + r.err + (r.status == 126 ? " (no namespace)" : ""));
  return true;
}

bool Cluster::node_ip(int k, const std::string& script) {
  RunResult r = node(k).exec({"ip", "-batch", "-"}, 30000, {}, script);
  if (r.status != 0) return fail(hostname(k) + ": ip: " + r.err);
  return true;
}

bool Cluster::start(int n) {
  if (n < 2 || n > kMaxNodes) return fail("a cluster has 2 to 32 nodes");
  if (opt_.links < 1 || opt_.links > kMaxLinks) return fail("a cluster has 1 to 8 links");
  if (std::string why = unavailable(); !why.empty()) return fail(why);
  if (::access((testbin_dir() + "/qk_nsinit").c_str(), X_OK) != 0)
    return fail("qk_nsinit is not built in '" + testbin_dir() + "' (run from ctest)");
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() then replaces the X's in the string itself, so tmpl
  // holds the real path afterwards.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qk-cluster.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp");
  dir_ = tmpl;
  footprint_.dir = dir_;
  // Taken before anything is made, so that left_behind() does not blame the cluster for an
  // interface that was there already.
  footprint_.host_interfaces = interface_names();

  std::string hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  for (int k = 1; k <= n; ++k) hosts += address(k) + "\t" + hostname(k) + "\n";
  if (!write_file(dir_ + "/hosts", hosts)) return fail("hosts file");

  ::mkdir((dir_ + "/sw").c_str(), 0755);
  Isolation sw;
  sw.net = true;
  switch_ = std::make_unique<Node>(dir_ + "/sw", sw);
  if (!switch_->start_namespace()) return fail("switch namespace: " + switch_->log());

  // All nodes begin in set 0 on all links. Its bridges are marked as made because the script
  // further down creates them.
  set_of_.assign(size_t(n), std::vector<int>(size_t(opt_.links), 0));
  bridges_.assign(1, std::vector<bool>(size_t(opt_.links), true));
  // Resized, not assigned from a model row: the slots own their Impairment and cannot be copied.
  impaired_.resize(size_t(n));
  for (auto& v : impaired_) v.resize(size_t(opt_.links));

  // The roots and the namespaces, in parallel: each is a copy of the stage and a process.
  std::vector<std::string> errs(static_cast<size_t>(n));
  for (int k = 1; k <= n; ++k) {
    std::string r = root(k);
    ::mkdir(r.c_str(), 0755);
    Isolation iso;
    iso.host = true;
    iso.hostname = hostname(k);
    iso.hosts_file = dir_ + "/hosts";
    iso.env = opt_.env;
    nodes_.push_back(std::make_unique<Node>(r, iso));
  }
  // Runs fn once per node, each call in its own thread, and waits for them all. A thread writes
  // just its own element of errs, so no lock is needed, and the texts are read after the joins.
  // One failing node does not stop the others, so their reasons are reported together.
  auto each = [&](auto fn) {
    std::vector<std::thread> ts;
    for (int k = 1; k <= n; ++k) ts.emplace_back([&, k] { fn(k); });
    for (auto& th : ts) th.join();
    std::string all;
    for (int k = 1; k <= n; ++k)
      if (!errs[size_t(k - 1)].empty()) all += hostname(k) + ": " + errs[size_t(k - 1)] + "; ";
    if (!all.empty()) return fail(all);
    return true;
  };
  // The steps of one node run in order, and the first failure skips the rest by leaving e
  // non-empty.
  if (!each([&](int k) {
        std::string& e = errs[size_t(k - 1)];
        if (!install_stage(root(k))) e = "install_stage";
        if (e.empty() && opt_.test_stage && !copy_test_stage(root(k))) e = "test stage";
        // Many engines at real-time priority on one shared machine would starve it; the
        // topology daemon reads this node-local setting (a test may write it anew).
        if (e.empty() && !write_file(root(k) + "/var/qk/cfg/qkwyts.local", "sched_rr no\n"))
          e = "local settings";
        for (const auto& p : opt_.programs)
          if (e.empty() && !install(k, p)) e = "install " + p;
      }))
    return false;
  // Launched from this thread: a node's holder ends when the thread that started it does.
  for (int k = 1; k <= n; ++k)
    if (!node(k).launch_namespace()) return fail(hostname(k) + ": cannot start its namespace");
  // Waiting is a second loop so that the namespaces come up side by side instead of one after
  // another.
  for (int k = 1; k <= n; ++k)
    if (!node(k).wait_namespace(opt_.start_timeout_ms))
      return fail(hostname(k) + ": namespace: " + node(k).log());

  // The holder may itself sit outside the pid namespace it made for its children, hence
  // pid_for_children. Its link still reads "pid:[...]", the form left_behind() compares with.
  for (const char* kind : {"net", "pid_for_children", "mnt"})
    footprint_.namespaces.push_back(
        ns_link("/proc/" + std::to_string(switch_->holder_pid()) + "/ns/" + kind));
  footprint_.holders.push_back(switch_->holder_pid());
  for (int k = 1; k <= n; ++k) record(k);

  // The switch: one bridge per link, a veth per node and link.
  std::string s;
  for (int l = 0; l < opt_.links; ++l) {
    s += "link add " + bridge(0, l) + kBridgeOpts + "link set " + bridge(0, l) + " up\n";
    footprint_.interfaces.push_back(bridge(0, l));
  }
  // plug() names each node's holder process, so the holders must be running by now.
  for (int k = 1; k <= n; ++k) s += plug(k);
  if (!switch_ip(s)) return false;

  // Comes after the switch script, because the devices that bring_up() configures are created by
  // it.
  return each([&](int k) {
    std::string& e = errs[size_t(k - 1)];
    e = bring_up(k);
  });
}

// Called again after a restart, which brings a new holder and new namespaces. The old ones stay on
// the list, so left_behind() looks for those too.
void Cluster::record(int k) {
  std::lock_guard<std::mutex> g(net_mu_);
  pid_t h = node(k).holder_pid();
  for (const char* kind : {"net", "pid_for_children", "mnt", "uts", "ipc"})
    footprint_.namespaces.push_back(ns_link("/proc/" + std::to_string(h) + "/ns/" + kind));
  footprint_.holders.push_back(h);
}

// Only writes the script and notes the interfaces; the caller runs it. The pair is made from the
// switch's side with the far end placed straight into the node's namespace. The bridge comes from
// set_of_, so a node restarted during a partition returns to its own side.
std::string Cluster::plug(int k) {
  std::string s;
  for (int l = 0; l < opt_.links; ++l) {
    s += "link add " + veth(k, l) + " address " + mac(k, l, 2) + " type veth peer name " + dev(l) +
         " address " + mac(k, l, 1) + " netns " + std::to_string(node(k).holder_pid()) + "\n";
    s += "link set " + veth(k, l) + " master " + bridge(set_of_[size_t(k - 1)][size_t(l)], l) +
         "\nlink set " + veth(k, l) + " up\n";
    footprint_.interfaces.push_back(veth(k, l));
  }
  return s;
}

// Returns "" on success, otherwise the reason. A device is brought up before its neighbour entries
// are written, and kebmstr starts last, when the addresses are in place.
std::string Cluster::bring_up(int k) {
  std::string cfg;
  for (int l = 0; l < opt_.links; ++l)
    cfg += "addr add " + address(k, l) + "/24 dev " + dev(l) + "\nlink set " + dev(l) + " up\n" +
           neighbours(k, l);
  if (!node_ip(k, cfg)) return "addresses";
  if (!opt_.kebmstr) return "";
  if (node(k).start_kebmstr() < 0) return "kebmstr did not start";
  // A started process may not answer yet, so it is asked repeatedly until kebstatus succeeds or
  // the start timeout ends.
  bool ready = until(
      [&] {
        return node(k).exec({"kebstatus", "-a"}, 5000, {"KEB_TIMEOUT=2"}).status == 0;
      },
      opt_.start_timeout_ms, 20);
  if (!ready) return "kebmstr does not answer: " + node(k).log();
  if (opt_.keb_setup) {
    RunResult r = node(k).exec({"keb-node-setup", bin_dir(), bin_dir()});
    if (r.status != 0) return "keb-node-setup: " + r.err;
  }
  return "";
}

// The order matters: removing a filter puts the node's veth back on the network's bridge, which
// needs the veth to exist still, so it happens before the node is stopped.
bool Cluster::stop_node(int k) {
  if (!valid(k, 0)) return false;
  {
    std::lock_guard<std::mutex> g(net_mu_);
    for (int l = 0; l < opt_.links; ++l)
      if (!unimpair(k, l)) return false;
  }
  node(k).stop();
  // Its veths would go with its network namespace, but the kernel frees a namespace without
  // processes only later (seconds on a loaded machine), and until then it still answers: cut
  // them now. One that is gone already is fine.
  std::string s;
  for (int l = 0; l < opt_.links; ++l) s += "link del " + veth(k, l) + "\n";
  // Tolerant, because some of the veths may already have gone with the node's namespace.
  switch_ip(s, true);
  return true;
}

// Also starts a node that was stopped before. The root directory is kept, while the namespaces,
// cables and addresses are made anew.
bool Cluster::restart_node(int k) {
  if (!valid(k, 0)) return false;
  if (node(k).holder_pid() > 0 && !stop_node(k)) return false;
  if (!node(k).start_namespace()) return fail(hostname(k) + ": namespace: " + node(k).log());
  // record() takes net_mu_ itself, so it must not move into the locked block below: the mutex is
  // not recursive.
  record(k);
  std::string s;
  {
    std::lock_guard<std::mutex> g(net_mu_);
    s = plug(k);
  }
  if (!switch_ip(s)) return false;
  std::string e = bring_up(k);
  if (!e.empty()) return fail(hostname(k) + ": " + e);
  return true;
}

// A stopped node stays in nodes_ without a holder process, so its number remains valid while this
// returns false.
bool Cluster::running(int k) const {
  return k >= 1 && k <= size() && nodes_[size_t(k - 1)]->holder_pid() > 0;
}

RunResult Cluster::on(int k, const std::vector<std::string>& argv, int timeout_ms,
                      const std::vector<std::string>& env, const std::string& input) {
  if (!valid(k, 0)) {
    RunResult r;
    r.err = "no node " + std::to_string(k);
    return r;
  }
  return node(k).exec(argv, timeout_ms, env, input);
}

RunResult Cluster::on_switch(const std::vector<std::string>& argv, int timeout_ms) {
  if (!switch_) return RunResult{};
  return switch_->exec(argv, timeout_ms);
}

RunResult Cluster::sh(int k, const std::string& line, int timeout_ms) {
  return on(k, {"/bin/sh", "-c", line}, timeout_ms);
}

pid_t Cluster::spawn(int k, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) {
  if (!valid(k, 0) || argv.empty()) return -1;
  // Looked up beforehand so that a missing program gives -1 and a clear reason, not a process that
  // ends at once.
  if (locate_program(argv[0]).empty()) {
    fail("no program " + argv[0]);
    return -1;
  }
  return node(k).spawn_env(argv, env, true);
}

std::vector<pid_t> Cluster::pids(int k, const std::string& name) {
  if (!valid(k, 0)) return {};
  return node(k).pids(name);
}

// Returns how many processes took the signal; 0 can mean that none has this name or that the node
// does not exist.
int Cluster::kill(int k, const std::string& name, int sig) {
  int n = 0;
  for (pid_t p : pids(k, name))
    if (node(k).kill(p, sig)) ++n;
  return n;
}

bool Cluster::kill(int k, pid_t pid, int sig) { return valid(k, 0) && node(k).kill(pid, sig); }

bool Cluster::alive(int k, pid_t pid) { return valid(k, 0) && node(k).alive(pid); }

int Cluster::wait_exit(int k, pid_t pid, int timeout_ms) {
  return valid(k, 0) ? node(k).wait_exit(pid, timeout_ms) : -1;
}

// Node 0 stands for all nodes, and the first failure ends the round. The program is linked, not
// copied, so the root holds just a symbolic link to the built file.
bool Cluster::install(int k, const std::string& program, const std::string& dir) {
  if (k == 0) {
    for (int j = 1; j <= size(); ++j)
      if (!install(j, program, dir)) return false;
    return true;
  }
  if (k < 1 || k > int(nodes_.size())) return fail("no node " + std::to_string(k));
  std::string src = locate_program(program);
  if (src.empty() || ::access(src.c_str(), X_OK) != 0) return fail("no program " + program);
  std::string to = path(k, dir);
  std::string base = src.substr(src.rfind('/') + 1);
  // Writing a file is the means of getting the directory made; it is deleted again right after. An
  // older link of the same name must go too, because symlink() refuses an existing name.
  if (!write_file(to + "/.keep", "")) return fail("cannot make " + to);
  ::unlink((to + "/.keep").c_str());
  ::unlink((to + "/" + base).c_str());
  if (::symlink(src.c_str(), (to + "/" + base).c_str()) != 0) return fail("cannot link " + base);
  return true;
}

// Node 0 defines the subsystem on all nodes in turn and stops at the first that fails.
bool Cluster::define(int k, const std::string& name, const std::string& path,
                     const std::vector<std::string>& more, int uid) {
  if (k == 0) {
    for (int j = 1; j <= size(); ++j)
      if (!define(j, name, path, more, uid)) return false;
    return true;
  }
  std::vector<std::string> a{"kebmksys", "-s", name, "-p", path, "-u", std::to_string(uid)};
  a.insert(a.end(), more.begin(), more.end());
  RunResult r = on(k, a);
  if (r.status != 0) return fail(hostname(k) + ": kebmksys " + name + ": " + r.err);
  return true;
}

// For node 0 the nodes are started in order: the result is that of the first failure, or of the
// last node if all succeed. For a single node a failing status is left to the caller and not added
// to error_.
RunResult Cluster::start_subsystem(int k, const std::string& name) {
  if (k != 0) return on(k, {"kebstart", "-s", name});
  RunResult r;
  for (int j = 1; j <= size(); ++j)
    if ((r = on(j, {"kebstart", "-s", name})).status != 0) {
      fail(hostname(j) + ": kebstart " + name + ": " + r.err);
      return r;
    }
  return r;
}

bool Cluster::link_down(int k, int link) {
  if (!valid(k, link)) return false;
  std::string s;
  for (int l : links_of(link)) s += "link set " + dev(l) + " down\n";
  return node_ip(k, s);
}

bool Cluster::link_up(int k, int link) {
  if (!valid(k, link)) return false;
  // Taking a device down flushes even permanent neighbour entries: give them back.
  std::string s;
  for (int l : links_of(link)) s += "link set " + dev(l) + " up\n" + neighbours(k, l);
  return node_ip(k, s);
}

// Splits the nodes by moving their ports to one bridge per set; nodes named in no set form a last
// set together. With five nodes, {{1,2},{3}} gives the sets 0, 0, 1, 2, 2. An empty list puts all
// nodes back in set 0. The whole list is checked before the network is touched, and a node named
// twice is refused because a port has one bridge.
bool Cluster::partition(const std::vector<std::vector<int>>& sets, int link) {
  // Node 1 stands in here just to have the link checked.
  if (!valid(1, link)) return false;
  std::lock_guard<std::mutex> g(net_mu_);
  std::vector<int> set(size_t(size()), -1);
  for (size_t i = 0; i < sets.size(); ++i)
    for (int k : sets[i]) {
      if (k < 1 || k > size()) return fail("partition: no node " + std::to_string(k));
      if (set[size_t(k - 1)] >= 0) return fail("partition: node " + std::to_string(k) + " twice");
      set[size_t(k - 1)] = int(i);
    }
  for (int& s : set)
    if (s < 0) s = int(sets.size());
  std::string s;
  for (int l : links_of(link)) {
    for (int k = 1; k <= size(); ++k) {
      int g2 = set[size_t(k - 1)];
      // Bridges are made on first use and kept, so a later partition with the same set number
      // finds them ready.
      if (bridges_.size() <= size_t(g2))
        bridges_.resize(size_t(g2) + 1, std::vector<bool>(size_t(opt_.links)));
      if (!bridges_[size_t(g2)][size_t(l)]) {
        s += "link add " + bridge(g2, l) + kBridgeOpts + "link set " + bridge(g2, l) + " up\n";
        bridges_[size_t(g2)][size_t(l)] = true;
        footprint_.interfaces.push_back(bridge(g2, l));
      }
      // A stopped node's ports come back on its set's bridge when it restarts.
      if (running(k)) s += "link set " + port(k, l) + " master " + bridge(g2, l) + "\n";
    }
  }
  if (!s.empty() && !switch_ip(s)) return false;
  // The sets are stored once the moves have succeeded; plug(), impair() and unimpair() choose
  // their bridges from them.
  for (int l : links_of(link))
    for (int k = 1; k <= size(); ++k) set_of_[size_t(k - 1)][size_t(l)] = set[size_t(k - 1)];
  return true;
}

// Joins all links again. Delays and losses stay in force, since port() moves a filtered node by
// its tap b. Stopped nodes have no port to move, but with their set back at 0 they return to the
// main bridge on restart.
bool Cluster::heal() {
  std::lock_guard<std::mutex> g(net_mu_);
  std::string s;
  for (int l = 0; l < opt_.links; ++l)
    for (int k = 1; k <= size(); ++k)
      if (set_of_[size_t(k - 1)][size_t(l)] != 0 && running(k))
        s += "link set " + port(k, l) + " master " + bridge(0, l) + "\n";
  if (!s.empty() && !switch_ip(s)) return false;
  for (auto& v : set_of_) std::fill(v.begin(), v.end(), 0);
  return true;
}

bool Cluster::impairment_available() {
  return !find_program("vde_switch").empty() && !find_program("wirefilter").empty() &&
         ::access("/dev/net/tun", R_OK | W_OK) == 0;
}

// Replaces whatever impairment the link had, because impair() clears it first: a loss() after a
// delay() leaves only the loss. 50 ms with 10 ms of jitter becomes "-d 50+10"; without jitter it
// is "-d 50".
bool Cluster::delay(int k, int ms, int link, int jitter_ms) {
  if (!valid(k, link)) return false;
  if (ms < 0 || jitter_ms < 0) return fail("delay: negative");
  std::string f = "-d " + std::to_string(ms) + (jitter_ms ? "+" + std::to_string(jitter_ms) : "");
  std::lock_guard<std::mutex> g(net_mu_);
  for (int l : links_of(link))
    if (!impair(k, l, f)) return false;
  return true;
}

bool Cluster::loss(int k, int percent, int link) {
  if (!valid(k, link)) return false;
  if (percent < 0 || percent > 100) return fail("loss: 0 to 100 percent");
  std::lock_guard<std::mutex> g(net_mu_);
  for (int l : links_of(link))
    if (!impair(k, l, "-l " + std::to_string(percent))) return false;
  return true;
}

// A link without an impairment counts as cleared, so this may be called at any time on a valid
// node.
bool Cluster::clear_impairment(int k, int link) {
  if (!valid(k, link)) return false;
  std::lock_guard<std::mutex> g(net_mu_);
  for (int l : links_of(link))
    if (!unimpair(k, l)) return false;
  return true;
}

// Callers hold net_mu_, since this reads set_of_ and changes impaired_ and the footprint.
bool Cluster::impair(int k, int l, const std::string& filter) {
  if (!impairment_available()) return fail("no vde_switch, wirefilter or /dev/net/tun");
  if (!unimpair(k, l)) return false;
  std::string a = tap(k, l, 'a'), b = tap(k, l, 'b'), hb = hub_bridge(k, l);
  // The node's veth goes onto a bridge of its own with tap a; the hub and the filter carry the
  // frames from tap a to tap b, which takes the veth's place on the network's bridge.
  std::string s = "tuntap add " + a + " mode tap\ntuntap add " + b + " mode tap\nlink add " + hb +
                  kBridgeOpts + "link set " + hb + " up\nlink set " + veth(k, l) + " master " + hb +
                  "\nlink set " + a + " master " + hb + "\nlink set " + a + " up\nlink set " + b +
                  " master " + bridge(set_of_[size_t(k - 1)][size_t(l)], l) + "\nlink set " + b +
                  " up\n";
  // Noted before the script runs, so that a batch that fails halfway still has its interfaces
  // looked for.
  for (const auto& x : {a, b, hb}) footprint_.interfaces.push_back(x);
  if (!switch_ip(s)) return false;
  auto imp = std::make_unique<Impairment>();
  // The slot is filled before the processes start. If the hub or the filter then fails, unimpair()
  // still finds the slot and takes the taps and the bridge away.
  impaired_[size_t(k - 1)][size_t(l)] = std::move(imp);
  Impairment& im = *impaired_[size_t(k - 1)][size_t(l)];
  std::string sock = dir_ + "/sw/vde-" + std::to_string(k) + "-" + std::to_string(l);
  // A control socket left by an earlier hub would end the wait below before the new hub is ready.
  remove_tree(sock);
  // Both read commands from standard input and end when it closes: give them one that stays.
  im.hub = switch_->spawn_env(
      {"/bin/sh", "-c",
       "sleep infinity | exec vde_switch --hub --tap " + a + " --sock '" + sock + "'"},
      {}, true);
  struct stat st {};
  // The filter connects to the hub's socket, so it must not start before that exists.
  if (im.hub < 0 || !until([&] { return ::stat((sock + "/ctl").c_str(), &st) == 0; }, 5000, 10))
    return fail("vde_switch did not start: " + switch_->log());
  im.filter = switch_->spawn_env(
      {"/bin/sh", "-c",
       "sleep infinity | exec wirefilter -v '" + sock + ":tap://" + b + "' " + filter},
      {}, true);
  if (im.filter < 0) return fail("wirefilter did not start");
  return true;
}

// Callers hold net_mu_. An empty slot is a success, which lets impair() and stop_node() call this
// without checking.
bool Cluster::unimpair(int k, int l) {
  auto& slot = impaired_[size_t(k - 1)][size_t(l)];
  if (!slot) return true;
  for (pid_t p : {slot->filter, slot->hub})
    if (p > 0) {
      // The negative number signals the whole process group: the "sleep infinity" that feeds the
      // program's input would otherwise live on.
      switch_->kill(-p, SIGKILL);
      switch_->wait_exit(p, 5000);
    }
  // The veth goes back to the bridge of its present set, so a partition made while the filter was
  // in place still holds.
  std::string s = "link set " + veth(k, l) + " master " +
                  bridge(set_of_[size_t(k - 1)][size_t(l)], l) + "\nlink del " + tap(k, l, 'a') +
                  "\nlink del " + tap(k, l, 'b') + "\nlink del " + hub_bridge(k, l) + "\n";
  slot.reset();
  return switch_ip(s);
}

ClusterFootprint Cluster::footprint() const {
  std::lock_guard<std::mutex> g(net_mu_);
  ClusterFootprint f = footprint_;
  // The nodes' device names are the same everywhere, so they are added here once and not for each
  // node.
  for (int l = 0; l < opt_.links; ++l) f.interfaces.push_back(dev(l));
  return f;
}

// Works from the footprint alone, so it can run after the cluster is destroyed. It returns one
// line of findings, or "" if it found nothing.
std::string Cluster::left_behind(const ClusterFootprint& f) {
  std::ostringstream out;
  std::set<std::string> ns(f.namespaces.begin(), f.namespaces.end());
  // A link that could not be read was stored as "". Left in, it would match other unreadable
  // links, and any mount table at all.
  ns.erase("");
  // Namespace inodes are reused as soon as they are freed, by anyone's new namespace: a
  // process counts as the cluster's only when it also carries a QK_ROOT under its tree.
  std::string mark = "QK_ROOT=" + f.dir + "/";
  auto ours = [&](const std::string& proc) {
    std::string env = read_file(proc + "/environ");
    return !f.dir.empty() && env.find(mark) != std::string::npos;
  };
  std::string self = "/proc/" + std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string p = std::string("/proc/") + e->d_name;
      // The test's own process is examined without the QK_ROOT mark, as it may itself still hold a
      // descriptor of one of the namespaces.
      bool mine = p == self;
      if (!mine && !ours(p)) continue;
      std::string cmd = read_file(p + "/cmdline");
      // The arguments in cmdline are separated by NUL bytes; spaces make them readable in the
      // message.
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      for (const char* kind : {"net", "pid", "mnt", "uts", "ipc"}) {
        std::string l = ns_link(p + "/ns/" + kind);
        if (ns.count(l)) out << "process " << e->d_name << " (" << cmd << ") in " << l << "; ";
      }
      // An open descriptor keeps a namespace alive even when no process is in it. Its link text
      // has the same form as those under ns/.
      if (DIR* fd = ::opendir((p + "/fd").c_str())) {
        while (dirent* x = ::readdir(fd)) {
          std::string l = ns_link(p + "/fd/" + x->d_name);
          if (ns.count(l)) out << "process " << e->d_name << " holds " << l << "; ";
        }
        ::closedir(fd);
      }
    }
    ::closedir(d);
  }
  // kill() also succeeds for an ended child not yet collected and for a stranger that got the
  // number later. waitpid() returns 0 just for a child of this process that is still running, and
  // collects one that has ended.
  for (pid_t h : f.holders)
    if (::kill(h, 0) == 0 && ::waitpid(h, nullptr, WNOHANG) == 0)
      out << "holder " << h << " runs; ";
  // Namespaces kept by a bind mount, and mounts of the cluster's tree, in the test's mounts.
  std::string mi = read_file("/proc/self/mountinfo");
  // A bind-mounted namespace shows in mountinfo under the same "net:[...]" text.
  for (const auto& n : ns)
    if (mi.find(n) != std::string::npos) out << "mount of " << n << "; ";
  if (!f.dir.empty() && mi.find(f.dir) != std::string::npos) out << "mount under " << f.dir << "; ";
  // Nothing of ours may show in the test's own network namespace.
  std::vector<std::string> now = interface_names();
  for (const auto& i : f.interfaces)
    if (std::count(now.begin(), now.end(), i) &&
        !std::count(f.host_interfaces.begin(), f.host_interfaces.end(), i))
      out << "interface " << i << "; ";
  struct stat st {};
  if (!f.dir.empty() && ::stat(f.dir.c_str(), &st) == 0) out << "directory " << f.dir << "; ";
  return out.str();
}

// The node list is the same for all nodes; k decides just the log and state paths, which lie in
// that node's root.
std::string Cluster::engine_config(int k, const std::string& cluster_name,
                                   bool to_stderr) const {
  // With a coefficient of 0 the token timeout does not grow with the number of nodes, so
  // token_ms() holds for a cluster of any size.
  std::string s = "totem {\n version: 2\n cluster_name: " + cluster_name +
                  "\n transport: knet\n ip_version: ipv4\n token: " + std::to_string(token_ms()) +
                  "\n token_coefficient: 0\n crypto_cipher: none\n crypto_hash: none\n";
  // Links need different ports: link 0 uses 5405, link 2 uses 5407.
  for (int l = 0; l < links(); ++l)
    s += " interface {\n  linknumber: " + std::to_string(l) +
         "\n  mcastport: " + std::to_string(5405 + l) + "\n }\n";
  s += "}\nnodelist {\n";
  for (int j = 1; j <= size(); ++j) {
    s += " node {\n  nodeid: " + std::to_string(j) + "\n  name: " + hostname(j) + "\n";
    for (int l = 0; l < links(); ++l)
      s += "  ring" + std::to_string(l) + "_addr: " + address(j, l) + "\n";
    s += " }\n";
  }
  s += "}\nlogging {\n to_syslog: no\n to_stderr: " + std::string(to_stderr ? "yes" : "no") +
       "\n to_logfile: yes\n logfile: " + path(k, "/var/log/corosync/corosync.log") +
       "\n timestamp: on\n}\nsystem {\n state_dir: " + path(k, "/var/lib/corosync") +
       "\n sched_rr: no\n move_to_root_cgroup: no\n}\n";
  return s;
}

}  // namespace qk::testing
