// Test helpers of the QERB commands: a private node root with the commands and auxiliary
// programs in their installed places, running a command or a shell script and collecting its
// exit code and output, and writing stack files of chosen content.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/stack_format.h"
#include "platform/qerb/util.h"
#include "testing/temp_root.h"

namespace qerb::testing {

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

// Runs argv (argv[0] a name found in the build's bin directory, or a path) with the extra
// environment assignments, standard input from /dev/null.
inline Result run(std::vector<std::string> argv,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  if (!argv.empty() && argv[0].find('/') == std::string::npos)
    argv[0] = qk::testing::bin_dir() + "/" + argv[0];
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string path = qk::testing::bin_dir() + ":/usr/bin:/bin:/usr/sbin:/sbin";
    ::setenv("PATH", path.c_str(), 1);
    for (const auto& [k, v] : env) {
      if (v == "\x01unset")
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Result r;
  // Standard error is small; read it after standard output is done.
  r.out = read_all(out[0]);
  r.err = read_all(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Runs a bash script (its text) with the build's programs on PATH.
inline Result run_script(const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::string file = qk::path("/tmp/test-script.sh");
  qk::testing::write_file(file, text, 0755);
  return run({"/bin/bash", file}, env);
}

inline bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A node root with the QERB directories and the programs qbreport runs in their places.
class QerbNode : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QERBADDR", "QERBPNAME", "QERBEPID", "QERBSTACK", "QERBSDISABLE",
                          "QERBDEBUG", "TZ", "COLUMNS"})
      ::unsetenv(v);
    ASSERT_EQ(qk::make_dirs(qk::path("/var/adm"), 0755), 0);
    ASSERT_EQ(qk::make_dirs(qk::path("/var/adm/qerb"), 0777), 0);
    ASSERT_EQ(qk::make_dirs(stack_dir(), 01777), 0);
    ASSERT_EQ(qk::make_dirs(dump_dir(), 01777), 0);
    install("/usr/sbin/talm/bin/qbstkrpt", "qbstkrpt");
    install("/usr/sbin/talm/bin/qbsysparse", "qbsysparse");
    install("/usr/sbin/talm/bin/qbslogrpt", "qbslogrpt");
    install("/usr/bin/logrevue", "logrevue");
    ASSERT_EQ(encode_addr_text("127.0.0.1", &local_addr_), 0);
    ASSERT_EQ(encode_addr_text("192.0.2.77", &remote_addr_), 0);
  }
  void install(const std::string& where, const std::string& prog) {
    std::string dst = qk::path(where);
    ASSERT_EQ(qk::make_parent_dirs(dst, 0755), 0);
    ASSERT_EQ(::symlink((qk::testing::bin_dir() + "/" + prog).c_str(), dst.c_str()), 0) << dst;
  }
  // An executable shell script at an installed path.
  void fake(const std::string& where, const std::string& body) {
    ASSERT_TRUE(qk::testing::write_file(qk::path(where), "#!/bin/sh\n" + body, 0755));
  }

  // A stack identifier for `file` (in the stack directory) from this node or another.
  std::string stack_eid(const std::string& file, bool remote = false, int usec = 0) {
    struct stat st {};
    EXPECT_EQ(::stat((stack_dir() + "/" + file).c_str(), &st), 0) << file;
    char eid[kEidSize];
    struct timeval tv {
      1700000000 + usec, usec
    };
    compose_eid(9, b64_field(uint64_t(st.st_ino), 6), tv, remote ? remote_addr_ : local_addr_, eid);
    return eid;
  }

  // Writes a stack file (not wrapped) holding the records; returns its path.
  std::string write_stack(const std::string& name, const std::vector<StackRecord>& recs,
                          uint32_t size = 16384) {
    std::string path = stack_dir() + "/" + name;
    std::vector<uint8_t> file(size, 0);
    StackHeader h;
    h.file_size = size;
    uint32_t pos = h.records_start;
    for (const auto& r : recs) {
      auto bytes = encode_record(r);
      EXPECT_LE(pos + bytes.size() + 4, size);
      std::memcpy(file.data() + pos, bytes.data(), bytes.size());
      pos += uint32_t(bytes.size());
    }
    h.write_pos = pos;
    encode_header(h, file.data());
    EXPECT_TRUE(qk::testing::write_file(
        path, std::string(reinterpret_cast<const char*>(file.data()), file.size()), 0644));
    return path;
  }

  static StackRecord rec(const std::string& eid, const std::string& assoc, const std::string& text,
                         int pid = 100, int ppid = 1, const std::string& pname = "proc") {
    StackRecord r;
    r.eid = eid;
    r.assoc = assoc;
    r.time = 1700000000;
    r.pname = pname;
    r.pid = pid;
    r.ppid = ppid;
    r.tid = pid;
    r.file = "script.sh";
    r.file_version = "1.2";
    r.product = "TALM";
    r.line = 42;
    r.default_text = text;
    r.detail = "detail of " + text;
    return r;
  }

  qk::testing::TempRoot root_;
  std::string local_addr_, remote_addr_;
};

}  // namespace qerb::testing
