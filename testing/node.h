// A test node: a private path root and a pid namespace whose process 1 is qk_nsinit, with
// kebmstr started as its child (so the daemons' parent check sees the process controller the
// way a real node has it). Programs run from the test talk to the node's kebmstr through the
// sockets under the root. Everything the node started is killed when the Node goes.
//
//   qk::testing::Node node;            // uses the TempRoot in scope, or makes its own
//   ASSERT_TRUE(node.start());         // namespace + kebmstr, waits until it answers
//   auto r = node.run({"kebmksys", "-s", "x", "-p", node.bin("testdae"), "-u", "0"});
//   EXPECT_EQ(r.status, 0) << r.out << r.err;
//
// Pids handed out by the node (kebmstr's, those in kebstart's replies) are pids inside the
// namespace: signal them through node.kill().
//
// A node of a cluster (testing/cluster.h) is a whole test host: Node(root, isolation) with
// network, UTS and IPC namespaces of its own, tmpfs on /run and /dev/shm, its host name and
// hosts file; node.exec() runs a command inside all its namespaces with its output captured.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace qk::testing {

struct RunResult {
  int status = -1;  // exit status (0-255), or 128 + signal, or -1 when it could not run
  std::string out, err;
  bool timed_out = false;
};

// Runs a program (a name without "/" is taken from program()), waits at most timeout_ms,
// capturing its standard output and error. `input` is fed to its standard input. Extra
// environment entries ("NAME=value") are added to the test's own.
RunResult run_program(const std::vector<std::string>& argv, int timeout_ms = 30000,
                      const std::vector<std::string>& env = {}, const std::string& input = "");

// As run_program, with `prepare(arg)` called in the child just before the program replaces it
// (only system calls there: the test may have threads). A non-zero return ends the child with
// status 126 instead. argv[0] is taken as given (no bin_dir() look-up).
RunResult run_program_with(const std::vector<std::string>& argv, int timeout_ms,
                           const std::vector<std::string>& env, const std::string& input,
                           int (*prepare)(void*), void* arg);

// A program on PATH (or in /usr/sbin, /sbin): its full path, or "" when there is none.
std::string find_program(const std::string& name);

// A program named without "/": the built one (bin_dir()), else the test-only one
// (testbin_dir()), else one on PATH; "" when there is none. A path is returned as it is.
std::string locate_program(const std::string& name);

// The inode of one of this process's namespaces ("pid", "net", ...), or 0.
unsigned long namespace_inode(const std::string& kind, pid_t pid = 0);

// What a node's namespaces hold beyond its pid and mount namespaces.
struct Isolation {
  bool host = false;       // network, UTS and IPC namespaces; tmpfs /run, /dev/shm; lo up
  bool net = false;        // a network namespace only (a switch between nodes)
  std::string hostname;    // with host
  std::string hosts_file;  // with host: bind-mounted on /etc/hosts
  std::vector<std::string> env = {};  // "NAME=value" for every program of the namespace
};

class Node {
 public:
  // Uses $QK_ROOT when a TempRoot (or the caller) set it; otherwise makes a TempRoot.
  Node();
  // A node under `root` (which must exist), not changing the test's QK_ROOT; programs in the
  // namespace see QK_ROOT=root.
  Node(const std::string& root, const Isolation& isolation);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The root directory of the node.
  const std::string& root() const { return root_; }
  // root() + abs
  std::string path(const std::string& abs) const { return root_ + abs; }
  // A built program or test helper: program(name).
  static std::string bin(const std::string& name);

  // Starts the namespace (if needed) and kebmstr with `args`; waits until kebmstr answers a
  // status request. False on failure (what went wrong is in log()).
  bool start(const std::vector<std::string>& kebmstr_args = {});
  // Starts the namespace only.
  bool start_namespace();
  // start_namespace() in two steps, so that many nodes start at once: launch (in the thread
  // that keeps the node: its namespace ends when that thread does), then wait for process 1.
  bool launch_namespace();
  bool wait_namespace(int timeout_ms);
  // Starts kebmstr as a child of process 1 (namespace pid, or -1).
  pid_t start_kebmstr(const std::vector<std::string>& args = {});
  // Waits until kebmstr answers (a status of all succeeds).
  bool wait_ready(int timeout_ms = 10000);
  pid_t kebmstr_pid() const { return kebmstr_; }

  // Any program inside the namespace as a child of process 1; its output goes to log().
  pid_t spawn(const std::vector<std::string>& argv);
  // Signals a namespace pid (or, negative, a process group of the namespace). True when sent.
  bool kill(pid_t nspid, int sig);
  // Starts a program inside the namespace with extra environment entries (a name without "/"
  // is looked up by locate_program(); argv[0] reaches it as given); `session`: in a
  // session (and process group) of its own, so kill(-pid) reaches all it starts. Output to
  // log(). The namespace pid, or -1.
  pid_t spawn_env(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  bool session = false);
  // Runs a command inside the namespace, in a session of its own, and waits at most timeout_ms
  // (then kills its session). A name without "/" is looked up by locate_program(); argv[0]
  // reaches the program as given. Output and exit status as run_program.
  RunResult exec(const std::vector<std::string>& argv, int timeout_ms = 30000,
                 const std::vector<std::string>& env = {}, const std::string& input = "") const;
  // Namespace pids of the processes whose command name or program base name is `name`.
  std::vector<pid_t> pids(const std::string& name) const;
  // The pid, in the test's pid namespace, of the process that holds the node's namespaces
  // (its /proc/<pid>/ns/ names them), or -1.
  pid_t holder_pid() const { return unshare_; }
  // Waits for a child of process 1 (kebmstr, spawned programs) to end: its wait status, or
  // -1 on time-out.
  int wait_exit(pid_t nspid, int timeout_ms);
  // True while the namespace pid runs (not a zombie).
  bool alive(pid_t nspid);

  // Runs a program from the test (outside the namespace), as run_program.
  RunResult run(const std::vector<std::string>& argv, int timeout_ms = 30000,
                const std::vector<std::string>& env = {}) const;

  // Defines a subsystem: kebmksys -s name -p path -u uid plus `more` options. True on success.
  bool define(const std::string& name, const std::string& path,
              const std::vector<std::string>& more = {}, int uid = 0);

  // Polls `pred` every 20 ms until it is true or timeout_ms passed.
  template <class P>
  static bool poll_until(P pred, int timeout_ms = 10000);

  // The output of the namespace's programs (kebmstr, spawned ones).
  std::string log() const;

  // Ends everything in the namespace and waits (at most 10 s) until it is gone.
  void stop();

 private:
  std::string ctl(const std::vector<std::string>& words, int timeout_ms = 15000) const;
  // Removes the IPC objects the node's daemons leave in the machine's namespace (stop()).
  void drop_ipc_left();
  std::unique_ptr<TempRoot> own_root_;
  std::string root_;
  std::string ctl_path_, log_path_;
  Isolation iso_;
  pid_t unshare_ = -1;  // in the test's pid namespace
  pid_t kebmstr_ = -1;  // in the node's
};

bool sleep_ms(int ms);

template <class P>
bool Node::poll_until(P pred, int timeout_ms) {
  for (int waited = 0;; waited += 20) {
    if (pred()) return true;
    if (waited >= timeout_ms) return false;
    sleep_ms(20);
  }
}

}  // namespace qk::testing
