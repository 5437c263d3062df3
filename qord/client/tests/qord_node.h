// A test node running the real qord under the process controller, with the shipped and the
// test classes installed, for tests that talk to it over its real sockets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/keb/keb.h"
#include "platform/vk/vk.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace qordtest {

using qk::testing::Node;
using qk::testing::read_file;

// A TCP port nobody listens on now.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

class QordNode {
 public:
  QordNode() = default;

  // Installs the stage (and the test classes), writes the node's files and starts qkqor with
  // the daemon options; waits until the client server answers.
  // `program`: "qord", or "qord_client_daemon" (no command engine: routed commands get the
  // client side's stand-in answers).
  bool start(const std::string& qord_options = "", const std::string& acl_text = "",
             const std::string& program = "qord") {
    if (std::getenv("QK_KEEP_ROOT")) root.keep();
    if (!qk::testing::install_stage(root.dir())) return false;
    std::string test_stage = std::string(std::getenv("QK_BUILD")) + "/stage-test";
    struct stat st {};
    if (stat(test_stage.c_str(), &st) == 0 &&
        std::system(("cp -a '" + test_stage + "/.' '" + root.dir() + "/'").c_str()) != 0)
      return false;
    port = free_port();
    qk::testing::write_file(root("/etc/services"), "qor " + std::to_string(port) + "/tcp\n");
    if (!acl_text.empty()) qk::testing::write_file(root("/var/qk/cfg/qkqor.acls"), acl_text);
    // The test's non-root clients must reach the sockets under the root.
    chmod(root.dir().c_str(), 0755);
    if (!node.start()) return false;
    std::vector<std::string> more = {"-K", "-O"};
    if (!qord_options.empty()) {
      more.push_back("-a");
      more.push_back(qord_options);
    }
    if (!node.define("qkqor", Node::bin(program), more)) return false;
    pid = keb::kebstrt("", "qkqor", "", "", 0, 0);
    if (pid <= 0) return false;
    return Node::poll_until([&] { return stat(root("/var/qk/IW/soc/vk/clsrv").c_str(), &st) == 0; },
                            15000);
  }

  std::string log() const { return read_file(root("/var/qk/IW/log/vk/default")); }
  // Waits until the default log holds the text.
  bool logged(const std::string& text, int ms = 5000) const {
    return Node::poll_until([&] { return log().find(text) != std::string::npos; }, ms);
  }
  size_t count_in_log(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  bool running() { return node.alive(pid); }

  qk::testing::TempRoot root;
  Node node;
  int pid = -1;
  int port = 0;
};

}  // namespace qordtest
