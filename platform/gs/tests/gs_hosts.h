// Test hosts running group services: n hosts of the cluster harness, each with its cluster
// engine and qkwygs for one domain ("d<n>"), the ring formed before the daemons start.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace qk::gs::testhosts {

using qk::testing::Cluster;

constexpr const char* kDomainId = "gsdomain";

inline std::string engine_config(Cluster& c, int k) { return c.engine_config(k, kDomainId); }

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Why hosts cannot run here ("" when they can).
inline std::string unavailable() {
  if (std::string why = Cluster::unavailable(); !why.empty()) return why;
  if (qk::testing::find_program("corosync").empty()) return "no corosync";
  return "";
}

class Hosts {
 public:
  // Starts n hosts; error() says what failed.
  explicit Hosts(int n) { start(n); }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  Cluster& cluster() { return *c_; }

  bool start_daemon(int k) {
    if (c_->spawn(k, {"qkwygs"}, {"QK_CLUSTER_NAME=d" + std::to_string(c_->size())}) <= 1) {
      fail(c_->error());
      return false;
    }
    if (!c_->until([&] { return ::access(sock(k).c_str(), F_OK) == 0; }, 15000)) {
      fail("qkwygs on n" + std::to_string(k) + " did not start: " + c_->log(k));
      return false;
    }
    return true;
  }

  std::string sock(int k) const {
    return c_->path(k, std::string("/var/qk/") + kDomainId + "/soc/qkwygs/server_socket");
  }

 private:
  void start(int n) {
    c_ = std::make_unique<Cluster>(
        n, qk::testing::ClusterOptions{.links = 1, .token_ms = 1000, .kebmstr = false});
    if (!c_->ok()) return fail(c_->error());
    for (int k = 1; k <= n; ++k) {
      using qk::testing::write_file;
      if (!write_file(c_->path(k, "/etc/corosync/corosync.conf"), engine_config(*c_, k)) ||
          !write_file(c_->path(k, "/var/lib/corosync/.made"), "") ||
          !write_file(c_->path(k, "/var/log/corosync/.made"), "") ||
          !write_file(c_->path(k, "/var/qk/cfg/clusters"),
                      std::string(kDomainId) + " d" + std::to_string(n) + "\n") ||
          !write_file(c_->path(k, std::string("/var/qk/") + kDomainId + "/cfg/nodedef.cfg"),
                      std::to_string(k) + "\n"))
        return fail("cannot write the host files");
      if (c_->spawn(k, {"corosync", "-f", "-c", c_->path(k, "/etc/corosync/corosync.conf")}) <= 1)
        return fail(c_->error());
    }
    // The ring first, so that the daemons meet in one configuration before any provider
    // joins (daemons that establish groups apart are separate sides, as after a partition).
    auto joined = [&](int k) {
      auto r = c_->on(k, {"corosync-cmapctl", "-b", "runtime.members"}, 5000);
      int m = 0;
      for (size_t p = 0; (p = r.out.find(".status (str) = joined", p)) != std::string::npos; ++p)
        ++m;
      return m;
    };
    if (!c_->until(
            [&] {
              for (int k = 1; k <= n; ++k)
                if (joined(k) != n) return false;
              return true;
            },
            20000 + 1000 * n))
      return fail("the ring did not form");
    for (int k = 1; k <= n; ++k)
      if (!start_daemon(k)) return;
    ::usleep(500000);
    ok_ = true;
  }

  void fail(const std::string& why) { error_ = why; }
  std::unique_ptr<Cluster> c_;
  bool ok_ = false;
  std::string error_;
};

// Three hosts, with helpers for test providers and their logs.
class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    h_ = std::make_unique<Hosts>(3);
    ASSERT_TRUE(h_->ok()) << h_->error();
    c_ = &h_->cluster();
  }

  std::string sock(int k) { return h_->sock(k); }

  std::string log_path(int k, const std::string& name) {
    return c_->path(k, "/var/qk/" + name + ".log");
  }
  std::vector<std::string> log(int k, const std::string& name) {
    return lines(qk::testing::read_file(log_path(k, name)));
  }
  // Lines of a probe's log that begin with `prefix` and hold every one of `parts`.
  int count(int k, const std::string& name, const std::string& prefix,
            const std::vector<std::string>& parts = {}) {
    int n = 0;
    for (const auto& l : log(k, name)) {
      if (l.rfind(prefix, 0) != 0) continue;
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  // A provider on node k logging to `name`; its instance number (one provider per instance
  // on a node) is `instance`.
  pid_t probe(int k, const std::string& name, const std::string& group, int instance,
              std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"qk_gsprobe",
                                  "-s",
                                  sock(k),
                                  "-l",
                                  log_path(k, name),
                                  "-n",
                                  std::to_string(k),
                                  "-i",
                                  std::to_string(instance),
                                  "-T",
                                  "110"};
    if (!group.empty()) {
      a.push_back("-g");
      a.push_back(group);
    }
    a.insert(a.end(), more.begin(), more.end());
    return c_->spawn(k, a);
  }

  std::unique_ptr<Hosts> h_;
  Cluster* c_ = nullptr;
};

}  // namespace qk::gs::testhosts
