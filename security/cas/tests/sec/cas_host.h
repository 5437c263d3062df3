// A host of its own for host-based authentication tests: a private root holding the stage, its
// authentication daemon (which makes the host's key pair on its first start and lists itself),
// and its trusted host list, edited through the host library under that root. Several of them
// on one machine stand for several hosts that reach each other over the loopback address.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/qk/path.h"
#include "platform/sec/cas/cas_client.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"
#include "testing/temp_root.h"

namespace sectest {

// Sets QK_ROOT for a scope and puts the previous value back.
class InRoot {
 public:
  explicit InRoot(const std::string& dir) {
    if (const char* old = std::getenv("QK_ROOT")) {
      had_ = true;
      saved_ = old;
    }
    setenv("QK_ROOT", dir.c_str(), 1);
  }
  ~InRoot() {
    if (had_)
      setenv("QK_ROOT", saved_.c_str(), 1);
    else
      unsetenv("QK_ROOT");
  }
  InRoot(const InRoot&) = delete;
  InRoot& operator=(const InRoot&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

class CasHost {
 public:
  // `dir`: an existing root directory the host owns (the stage is installed into it).
  explicit CasHost(std::string dir) : dir_(std::move(dir)) {}
  ~CasHost() { stop(); }
  CasHost(const CasHost&) = delete;
  CasHost& operator=(const CasHost&) = delete;

  const std::string& dir() const { return dir_; }

  // Installs the stage (unless the root already has it) and starts the daemon; true once its
  // socket exists.
  bool start(bool with_stage = true) {
    if (with_stage && !qk::testing::install_stage(dir_)) return false;
    for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/cfg", "/var/qk/IW/log"})
      if (qk::make_dirs(dir_ + d, 0755) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      setenv("QK_ROOT", dir_.c_str(), 1);
      std::string prog = qk::testing::bin_dir() + "/qkcasd";
      execl(prog.c_str(), "qkcasd", "-b", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    std::string sock = dir_ + CAS_SERVER_SOCKET;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    struct stat st {};
    while (stat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stat(sock.c_str(), &st) == 0;
  }

  // Ends the daemon (and removes its socket, so this host no longer offers the method).
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    unlink((dir_ + CAS_SERVER_SOCKET).c_str());
  }

  // Lists `other`'s public key under `name` in this host's trusted host list, replacing what
  // was listed under that name (the daemon's own first start lists its own key there).
  bool trust(const CasHost& other, const std::string& name) {
    sec_buffer_s* tok = nullptr;
    {
      InRoot in(other.dir_);
      if (sec_get_localhost_token(2, &tok) != 0) return false;
    }
    InRoot in(dir_);
    int del = sec_delete_host_token(name.c_str());
    int rc = (del == 0 || del == 16) ? sec_store_host_token(name.c_str(), tok) : del;
    sec_release_host_token(&tok);
    return rc == 0;
  }
  // Removes `name` from the list; true when it is gone.
  bool forget(const std::string& name) {
    InRoot in(dir_);
    int rc = sec_delete_host_token(name.c_str());
    return rc == 0 || rc == 16;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Two hosts that trust each other at the loopback address, as two nodes on one machine.
struct HostPair {
  qk::testing::TempRoot client_root, server_root;
  CasHost client{client_root.dir()}, server{server_root.dir()};
  bool start() {
    return client.start() && server.start() && client.trust(server, "127.0.0.1") &&
           server.trust(client, "127.0.0.1");
  }
};

}  // namespace sectest
