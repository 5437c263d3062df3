// The README's everyday-use commands, run as written on the README's node (run.sh with the test
// build and a private root), print what the README shows: the same lines with numbers, handles
// and times of this run, "..." in the README standing for lines left out. Among them a process
// started from the shell, outside the node's process controller, is followed by a ZOV.Program
// resource within the host manager's monitoring interval.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "testing/wholenode/tests/run_sh.h"

namespace {

using qk::testing::RunResult;

// The README's commands keep their files in /tmp/qk-example-<the shell's pid> and name their
// program napper<the shell's pid>, so that neither meets another run of this test nor a user
// who follows the README at the same time (the host manager counts every process of the
// machine by its name). The test, and the node and shell it starts, also see a /tmp of their
// own, a fresh directory bound over /tmp in a mount namespace of this process's own, which
// goes with the test.
class PrivateTmp {
 public:
  PrivateTmp() {
    const char* t = std::getenv("TMPDIR");
    if (t && *t) saved_tmpdir_ = t;
    std::string tmpl = (saved_tmpdir_.empty() ? std::string("/tmp") : saved_tmpdir_) +
                       "/qk-readme-tmp.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 01777);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    // A source or build tree cloned under /tmp stays in sight at its own path: its top
    // folder is bound into the private directory, which then goes over /tmp with it.
    for (const std::string& tree : {qk::testing::source_dir(), qk::testing::bin_dir()}) {
      if (tree.rfind("/tmp/", 0) != 0) continue;
      std::string top = tree.substr(0, tree.find('/', 5));
      std::string at = dir_ + top.substr(4);
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0) continue;  // bound already
      if (::mkdir(at.c_str(), 0755) != 0 ||
          ::mount(top.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        error_ = top + ": " + std::strerror(errno);
        return;
      }
      bound_.push_back(at);
    }
    if (::mount(dir_.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    // The temporary directory the caller named may be out of sight now.
    ::setenv("TMPDIR", "/tmp", 1);
  }
  ~PrivateTmp() {
    if (mounted_) ::umount2("/tmp", MNT_DETACH);
    // A tree bound into the directory must be out of it before the directory is removed: the
    // removal would go into the tree itself.
    bool clear = true;
    for (const std::string& at : bound_)
      if (::umount2(at.c_str(), MNT_DETACH) != 0) clear = false;
    if (saved_tmpdir_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    if (!dir_.empty() && clear) qk::testing::remove_tree(dir_);
  }
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_, saved_tmpdir_, error_;
  std::vector<std::string> bound_;  // trees bound into dir_
  bool mounted_ = false;
};

struct Step {
  std::string command;
  std::vector<std::string> expected;
};

// The "$ " commands of the README's everyday-use section, each with the lines shown after it.
std::vector<Step> readme_steps() {
  std::istringstream in(qk::testing::read_file(qk::testing::source_dir() + "/README.md"));
  std::vector<Step> steps;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Everyday use";
    if (line.rfind("### ", 0) == 0) inside = false;
    if (!inside) continue;
    if (line.rfind("    $ ", 0) == 0) {
      steps.push_back({line.substr(6), {}});
    } else if (line.rfind("    ", 0) == 0 && !steps.empty() && line.find("export ") != 4) {
      steps.back().expected.push_back(line.substr(4));
    } else if (!steps.empty() && !steps.back().expected.empty()) {
      // A text paragraph ends the output of the step before it.
    }
  }
  return steps;
}

// The program the README's shell starts: /tmp/qk-example-N/napperN 600, N the shell's pid.
bool is_napper(const std::string& cmdline) {
  static const std::regex napper("/tmp/qk-example-([0-9]+)/napper\\1");
  const std::string args = std::string(1, '\0') + "600" + std::string(1, '\0');
  size_t end = cmdline.find('\0');
  return end != std::string::npos && cmdline.compare(end, std::string::npos, args) == 0 &&
         std::regex_match(cmdline.substr(0, end), napper);
}

// What differs between runs becomes "#": hexadecimal words, then numbers (a load of 13 is
// printed without decimals, one of 0.52 with them).
std::string normal(std::string s) {
  s = std::regex_replace(s, std::regex("0x[0-9a-fA-F]+"), "#");
  s = std::regex_replace(s, std::regex("[0-9]+(\\.[0-9]+)?"), "#");
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every expected line in order, "..." matching any lines.
bool matches(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  size_t g = 0;
  for (size_t w = 0; w < want.size(); ++w) {
    if (want[w] == "...") {
      if (w + 1 == want.size()) return true;
      while (g < got.size() && normal(got[g]) != normal(want[w + 1])) ++g;
      continue;
    }
    if (g >= got.size() || normal(got[g]) != normal(want[w])) return false;
    ++g;
  }
  return g == got.size();
}

TEST(Readme, EverydayCommandsPrintWhatTheReadmeShows) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  std::vector<Step> steps = readme_steps();
  ASSERT_GE(steps.size(), 12u) << "the README's everyday-use section";
  PrivateTmp tmp;
  ASSERT_TRUE(tmp.ok()) << "a private /tmp: " << tmp.error();
  qk::testing::TempRoot root;
  readme::StopAtEnd stop{root.dir()};
  // The program the commands start from the shell goes with the test, however it ends: the
  // README's napper that runs with this node's root.
  struct KillNapper {
    std::string root;
    ~KillNapper() {
      if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
          int pid = std::atoi(e->d_name);
          if (pid > 0 && readme::has_env(pid, "QK_ROOT=" + root) &&
              is_napper(readme::proc_text(pid, "cmdline")))
            kill(pid, SIGTERM);
        }
        closedir(d);
      }
    }
  } napper_goes{root.dir()};
  // Someone else on the machine runs a program called napper (as the README once had it):
  // the README's program is followed alone all the same.
  struct Decoy {
    pid_t pid = -1;
    Decoy() {
      if (::symlink("/bin/sleep", "/tmp/napper") != 0) return;
      pid = ::fork();
      if (pid == 0) {
        ::execl("/tmp/napper", "/tmp/napper", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
    }
    ~Decoy() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
      ::unlink("/tmp/napper");
    }
  } decoy;
  ASSERT_GT(decoy.pid, 0) << "a napper of someone else";

  RunResult up = readme::run_sh(root.dir());
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("node started under " + root.dir()), std::string::npos) << up.out;
  EXPECT_NE(up.out.find("the host, as showres-api lists it:"), std::string::npos) << up.out;

  // One shell runs them all, as a user types them, each after a marker line. Its output goes
  // to a file: a command left running in the background keeps it open.
  std::string script, out = root("/readme.out");
  for (size_t i = 0; i < steps.size(); ++i)
    script += "echo '@@@ " + std::to_string(i) + "'\n" + steps[i].command + "\n";
  ASSERT_TRUE(qk::testing::write_file(root("/readme.sh"), script));
  RunResult r = qk::testing::run_program(
      {"/bin/bash", "-c",
       "cd '" + qk::testing::source_dir() + "' && bash '" + root("/readme.sh") + "' >'" + out +
           "' 2>&1"},
      240000,
      {"QK_ROOT=" + root.dir(), "PATH=" + qk::testing::bin_dir() + ":" + std::getenv("PATH")});
  ASSERT_FALSE(r.timed_out);
  std::vector<std::vector<std::string>> got(steps.size());
  {
    std::istringstream in(qk::testing::read_file(out));
    int at = -1;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("@@@ ", 0) == 0) {
        at = std::atoi(line.c_str() + 4);
        continue;
      }
      if (at >= 0) got[size_t(at)].push_back(line);
    }
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string shown;
    for (auto& l : got[i]) shown += l + "\n";
    EXPECT_TRUE(matches(steps[i].expected, got[i]))
        << "$ " << steps[i].command << "\nprinted:\n" << shown;
  }

  // The process the shell started (it runs /bin/sleep as napperN) is the one the node followed,
  // and the only one (the README removes the resource at its end, the process goes with the
  // test).
  std::string followed;
  std::smatch m;
  for (const auto& lines : got)
    for (const std::string& l : lines)
      if (std::regex_search(l, m, std::regex("Processes::\\[1,0,\\{([0-9]+)\\}"))) followed = m[1];
  ASSERT_FALSE(followed.empty()) << "no followed process in the README's output";
  int napper = std::atoi(followed.c_str());
  EXPECT_TRUE(is_napper(readme::proc_text(napper, "cmdline")))
      << readme::proc_text(napper, "cmdline");
  EXPECT_TRUE(readme::has_env(napper, "QK_ROOT=" + root.dir())) << "started by this test's shell";
}

}  // namespace
