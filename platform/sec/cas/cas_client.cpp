/*
 * Carries one request to the daemon over a fresh Unix stream socket and brings back one reply.
 * Each call binds its own name in the client directory, connects, checks who listens, then
 * marshals, sends, receives and unmarshals in that order. If the connection fails and the caller
 * allows it, the starter program runs and the connection is tried once more. Nothing stays open
 * between calls; the only state they share is a counter used in the bound names.
 */
#include "platform/sec/cas/cas_client.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/sec/cas/cas_err.h"

extern char** environ;

namespace {

// Keeps names apart when threads of one process call at once: in process 812 the first two calls
// bind c812_0_… and c812_1_….
std::atomic<uint32_t> g_seq{0};

bool fill_addr(sockaddr_un* a, const std::string& path) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused rather than cut.
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A connected socket, bound to a new name in the client directory (*bound gets that name).
int connect_daemon(std::string* bound, int* fd_out) {
  *fd_out = -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return cas_err(CAS_ESOCKET, CASM_SOCKET, "socket()", errno);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *bound = qk::path(CAS_CLIENT_DIR) + "/c" + std::to_string(getpid()) + "_" +
           std::to_string(g_seq.fetch_add(1)) + "_" + std::to_string(ts.tv_nsec % 100000);
  sockaddr_un me{}, srv{};
  if (!fill_addr(&me, *bound) || !fill_addr(&srv, qk::path(CAS_SERVER_SOCKET))) {
    close(fd);
    bound->clear();
    return cas_err(CAS_ESOCKET, CASM_SOCKET, "bind()", ENAMETOOLONG);
  }
  // A file left over under this name would make bind fail with EADDRINUSE.
  unlink(bound->c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    close(fd);
    bound->clear();
    return cas_err(CAS_ESOCKET, CASM_SOCKET, "bind()", e);
  }
  int rc;
  do rc = connect(fd, reinterpret_cast<sockaddr*>(&srv), sizeof srv);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    unlink(bound->c_str());
    bound->clear();
    return cas_err(CAS_ESOCKET, CASM_NO_DAEMON);
  }
  if (int prc = cas_check_server_peer(fd, srv.sun_path)) {
    close(fd);
    unlink(bound->c_str());
    bound->clear();
    return prc;
  }
  *fd_out = fd;
  return CAS_OK;
}

// Runs the starter; a program anyone but root could have written is not run.
int run_starter() {
  std::string prog = qk::path(CAS_STARTER);
  struct stat st {};
  // Mode 0755 owned by root passes; 0775 fails on the group write bit.
  if (stat(prog.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) || !(st.st_mode & S_IXUSR))
    return cas_err(CAS_ESOCKET, CASM_STARTER, -1);
  char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  int rc = posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return cas_err(CAS_ESOCKET, CASM_STARTER, rc);
  int status = 0;
  pid_t w;
  do w = waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  // A caller that reaps its children itself leaves nothing to wait for: try the daemon anyway.
  if (w == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return cas_err(CAS_ESOCKET, CASM_STARTER, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return CAS_OK;
}

}  // namespace

extern "C" int cas_check_server_peer(int fd, const char* path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return cas_err(CAS_ESOCKET, CASM_SOCKET, "getsockopt()", errno);
  if (cred.uid != CAS_DAEMON_UID) return cas_err(CAS_ESOCKET, CASM_NOT_DAEMON, path, int(cred.uid));
  return CAS_OK;
}

extern "C" int cas_client_call(uint32_t service, uint32_t request, const cas_buf_t* data,
                               int start, cas_xdata_t* reply) {
  std::memset(reply, 0, sizeof *reply);
  std::string bound;
  int fd = -1;
  int rc = connect_daemon(&bound, &fd);
  if (rc && start) {
    if (int s = run_starter()) return s;
    // The failed first try left neither socket nor name behind, so this one starts afresh under a
    // new name.
    rc = connect_daemon(&bound, &fd);
  }
  if (rc) return rc;
  cas_xdata_t req{cas_wire::kMagic, cas_wire::kVersion, service, request, 0, {0, 0, 0},
                  data ? data->length : 0, data ? data->value : nullptr};
  cas_buf_t out{}, in{};
  rc = cas__marshal_xdata(&req, &out);
  if (rc == 0) rc = cas__send_data(fd, &out);
  if (rc == 0) rc = cas__receive_data(fd, &in);
  // A receive that succeeds with no bytes counts as a read failure, and the reply stays zeroed.
  if (rc == 0) rc = in.length ? cas__unmarshal_xdata(&in, reply) : cas_err(CAS_ESOCKET, CASM_READ_INTR);
  cas_buf_free(&out);
  cas_buf_free(&in);
  close(fd);
  // Closing a bound Unix socket leaves its file, so without this every call would add an entry to
  // the client directory.
  unlink(bound.c_str());
  return rc;
}
