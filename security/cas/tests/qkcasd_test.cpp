// The real qkcasd under a private root: it makes its key pair and trusted host list, serves
// credentials over its socket, verifies them again, refuses what it does not serve and ends
// cleanly on SIGTERM; its worker pool's limits, growth and shrinking; the key-file and list
// faults of its start; and the error-log records it writes.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/qerb/errlog_line.h"
#include "platform/sec/cas/cas_client.h"
#include "platform/sec/cas/hba_records.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::RunResult;

bool wait_for(const std::function<bool()>& cond, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The error-log records of one template, in the order written.
std::vector<qb::ErrlogRecord> records(uint32_t templ) {
  std::vector<qb::ErrlogRecord> out;
  std::string text = qk::testing::read_file(qk::path(qb::kErrlogPath));
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(std::string_view(text).substr(pos, end - pos), &r) &&
        r.templ == templ)
      out.push_back(r);
    pos = end + 1;
  }
  return out;
}

// The detail data of a record ("0x" and hex digits) as bytes.
std::string detail_bytes(const qb::ErrlogRecord& r) {
  std::string out;
  for (size_t i = 2; i + 1 < r.details.size(); i += 2)
    out += char(std::stoi(r.details.substr(i, 2), nullptr, 16));
  return out;
}

// A host token of the identity library, released with its owner.
struct Token {
  sec_buffer_s* p = nullptr;
  Token() = default;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() {
    if (p) sec_release_host_token(&p);
  }
  bool same(const Token& o) const {
    return p && o.p && p->length == o.p->length &&
           std::memcmp(p->value, o.p->value, size_t(p->length)) == 0;
  }
};

// Template identifiers of the records these tests look for.
constexpr uint32_t kUp = 0x532F32BF, kDown = 0xCFFB2385, kKeyConfig = 0x579093BA,
                   kListCreate = 0xB9331914, kListKey = 0x514CF318;

class QkcasdTest : public ::testing::Test {
 protected:
  qk::testing::TempRoot root;
  pid_t pid = -1;
  bool drop_dac = false;  // start the daemon without the power to override file permissions

  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/cfg", "/var/qk/IW/log"})
      ASSERT_EQ(qk::make_dirs(root(d), 0755), 0);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  void spawn() {
    pid = fork();
    if (pid == 0) {
      // Root keeps its user id but loses the override of file permissions, so that a
      // directory's mode bits bind the daemon as they would bind anyone.
      if (drop_dac && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                       prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
        _exit(126);
      std::string prog = qk::testing::bin_dir() + "/qkcasd";
      execl(prog.c_str(), "qkcasd", "-b", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
  }
  void start() {
    spawn();
    std::string sock = qk::path(CAS_SERVER_SOCKET);
    ASSERT_TRUE(wait_for([&] { return exists(sock) || waitpid(pid, nullptr, WNOHANG) != 0; }));
    ASSERT_TRUE(exists(sock)) << "qkcasd did not make its socket";
    // The socket's name stands only for a socket that listens: a client that finds it is
    // never refused.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    close(fd);
  }
  // An orderly stop: ::testing::AssertionFailure when the daemon did not end with status 0 in
  // time.
  ::testing::AssertionResult stop() {
    if (pid <= 0 || kill(pid, SIGTERM) != 0) return ::testing::AssertionFailure() << "not running";
    int st = 0;
    bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30000);
    if (!ended) return ::testing::AssertionFailure() << "still running 30 s after SIGTERM";
    pid = -1;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ended with wait status " << st;
  }
  // A start that is expected to fail: the exit status, or -1 when it did not end in time.
  int start_failing() {
    spawn();
    int st = 0;
    bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30000);
    if (!ended) return -1;
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void configure(const std::string& text) {
    qk::testing::write_file(root("/var/qk/cfg/qkcasd.cfg"), text);
  }
  // The trace report of the daemon's trace file.
  std::string trace(const std::string& file) {
    RunResult r =
        qk::testing::run_program({qk::testing::bin_dir() + "/trcfmt", qk::path(file)}, 20000);
    return r.out;
  }
  // Whether the thread that seeds the random generator at start is still there.
  bool seeding() {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && qk::testing::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                                        e->d_name + "/comm") == "qkcasd-seeder\n")
        found = true;
    closedir(d);
    return found;
  }
  int threads() {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
  }

  // One 'hbas' request; the reply record.
  hba_reply_t call(uint32_t code, const char* tuser, const char* thost, uint32_t flags,
                   const cas_buf_t* creds = nullptr) {
    hba_request_t q{};
    q.magic = HBA_REQUEST_MAGIC;
    q.version = 1;
    q.flags = flags;
    if (tuser) cas_buf_text(&q.tuser, tuser);
    if (thost) cas_buf_text(&q.thost, thost);
    if (creds) cas_buf_copy(&q.creds, creds->value, creds->length);
    cas_buf_t data{};
    EXPECT_EQ(hba_marshal_request(&q, &data), 0);
    hba_release_request(&q);
    cas_xdata_t x{};
    EXPECT_EQ(cas_client_call(CAS_SERVICE_HBA, code, &data, 0, &x), 0);
    cas_buf_free(&data);
    hba_reply_t r{};
    cas_buf_t in{x.datalen, x.data};
    if (x.rc == 0) {
      EXPECT_EQ(hba_unmarshal_reply(&in, &r), 0);
    }
    r.rc = r.rc ? r.rc : int32_t(x.rc);
    cas__release_xdata(&x);
    return r;
  }
};

TEST_F(QkcasdTest, MakesItsKeysAndVerifiesTheCredentialsItIssues) {
  start();
  // A first start makes a key pair that only root can read, and lists the host itself.
  std::string pvt = root("/var/qk/cfg/qk_has.qkf"), pub = root("/var/qk/cfg/qk_has.pkf");
  EXPECT_TRUE(exists(pvt));
  EXPECT_EQ(mode_of(pvt) & 077, 0u);
  EXPECT_EQ(mode_of(pub) & 0222, 0u);
  EXPECT_EQ(mode_of(root("/var/qk/IW/soc/qkcas/client")), 01777u);
  // Only the daemon's user may put anything at its socket's path.
  EXPECT_EQ(mode_of(root("/var/qk/IW/soc/qkcas")), 0755u);
  EXPECT_EQ(mode_of(root("/var/qk/IW/soc/qkcas/server")), 0755u);
  sec_buffer_s* tok = nullptr;
  ASSERT_EQ(sec_get_host_token("localhost", &tok), 0);
  sec_release_host_token(&tok);
  // Unresolved version-2 credentials name the host by its system host name, which the
  // interfaces of a test machine need not give: the list learns it as an administrator would
  // teach it, and the daemon's cache picks the change up.
  char h[256] = {};
  gethostname(h, 255);
  ASSERT_EQ(sec_get_localhost_token(2, &tok), 0);
  ASSERT_EQ(sec_store_host_token(h, tok), 0);
  sec_release_host_token(&tok);

  // The target is this host, so the same daemon verifies what it issued: version 2 with an
  // address and with the unresolved host name.
  struct Case {
    const char* thost;
    uint32_t flags;
  } cases[] = {{"127.0.0.1", SEC_F_NO_RESOLVE}, {h, SEC_F_NO_RESOLVE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thost);
    hba_reply_t a = call(HBA_REQ_ACQUIRE, "root", c.thost, c.flags);
    ASSERT_EQ(a.rc, 0);
    ASSERT_GT(a.creds.length, 0u);
    ASSERT_EQ(a.skey.length, 8u);
    hba_reply_t v = call(HBA_REQ_AUTH, "root", nullptr, c.flags, &a.creds);
    ASSERT_EQ(v.rc, 0);
    ASSERT_NE(cas_buf_str(&v.authid), nullptr);
    EXPECT_EQ(std::string(cas_buf_str(&v.authid)).rfind("root@", 0), 0u);
    ASSERT_EQ(v.skey.length, a.skey.length);
    EXPECT_EQ(std::memcmp(v.skey.value, a.skey.value, a.skey.length), 0);

    // The same credentials with one sealed byte changed do not open.
    hba_creds_t cr{};
    ASSERT_EQ(hba_unmarshal_creds(&a.creds, &cr), 0);
    cr.encdata.value[cr.encdata.length / 2] ^= 0x41;
    cas_buf_t bad{};
    ASSERT_EQ(hba_marshal_creds(&cr, &bad), 0);
    hba_reply_t f = call(HBA_REQ_AUTH, "root", nullptr, c.flags, &bad);
    EXPECT_NE(f.rc, 0);
    EXPECT_EQ(f.skey.length, 0u);
    cas_buf_free(&bad);
    hba_release_creds(&cr);
    hba_release_reply(&f);
    hba_release_reply(&v);
    hba_release_reply(&a);
  }

  // A service the daemon does not have, and a request the service does not know.
  cas_xdata_t x{};
  ASSERT_EQ(cas_client_call(0x78787878, HBA_REQ_ACQUIRE, nullptr, 0, &x), 0);
  EXPECT_EQ(x.rc, 100u);
  cas__release_xdata(&x);
  ASSERT_EQ(cas_client_call(CAS_SERVICE_HBA, 0x78787878, nullptr, 0, &x), 0);
  EXPECT_EQ(x.rc, 101u);
  cas__release_xdata(&x);

  // An orderly stop removes the server socket and the clients' sockets.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int st = 0;
  ASSERT_TRUE(wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }));
  pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(exists(qk::path(CAS_SERVER_SOCKET)));
}

TEST_F(QkcasdTest, KeepsAnExistingKeyPairAcrossRestarts) {
  start();
  sec_buffer_s* first = nullptr;
  ASSERT_EQ(sec_get_localhost_token(2, &first), 0);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
  start();
  sec_buffer_s* second = nullptr;
  ASSERT_EQ(sec_get_localhost_token(2, &second), 0);
  ASSERT_EQ(first->length, second->length);
  EXPECT_EQ(std::memcmp(first->value, second->value, size_t(first->length)), 0);
  sec_release_host_token(&first);
  sec_release_host_token(&second);
}

TEST_F(QkcasdTest, RefusesABadConfigurationWithItsExitCode) {
  // A key without "=" ends reading with an error; the daemon does not start.
  qk::testing::write_file(root("/var/qk/cfg/qkcasd.cfg"), "MAXTHREADS\n");
  auto r = [&] {
    pid_t p = fork();
    if (p == 0) {
      std::string prog = qk::testing::bin_dir() + "/qkcasd";
      execl(prog.c_str(), "qkcasd", "-b", static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return st;
  }();
  EXPECT_TRUE(WIFEXITED(r));
  EXPECT_EQ(WEXITSTATUS(r), 2);
}

// The pool's limits as the configuration gives them, corrected where they make no sense, and a
// stack size the threads library refuses: the workers start with the default stack, and the
// size is given up after the first refusal.
TEST_F(QkcasdTest, WorkerPoolLimitsAndTheStackFallback) {
  struct Case {
    const char* what;
    const char* cfg;
    int workers;
    int refusals;  // "thread stack size ... refused" records
    int sized;     // workers started with the configured stack
  } cases[] = {
      {"minimum 0 gives one worker", "MINTHREADS = 0\n", 1, 0, 0},
      {"a minimum above the maximum gives one", "MINTHREADS = 20\nMAXTHREADS = 10\n", 1, 0, 0},
      {"maximum 0 is 10, so a minimum of 3 stands", "MINTHREADS = 3\nMAXTHREADS = 0\n", 3, 0, 0},
      {"a refused stack size", "MINTHREADS = 3\nTHREADSTACK = 1\n", 3, 1, 0},
      {"an accepted stack size", "MINTHREADS = 2\nTHREADSTACK = 1048576\n", 2, 0, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = "/var/qk/IW/log/pool" + std::to_string(++n);
    configure(std::string("TRACE = ON\nTRACEFILE = ") + file +
              "\nTRACELEVELS = _SEC:Info=1,_SEC:Errors=1\n" + c.cfg);
    start();
    std::string t;
    ASSERT_TRUE(wait_for([&] { return (t = trace(file)).find("serving") != std::string::npos; }))
        << t;
    EXPECT_EQ(count_of(t, "worker started: thread"), c.workers) << t;
    EXPECT_EQ(count_of(t, "refused: default used"), c.refusals) << t;
    EXPECT_EQ(count_of(t, "thread stack size 1048576\n"), c.sized) << t;
    // The workers serve, whatever their stack.
    hba_reply_t a = call(HBA_REQ_ACQUIRE, "root", "127.0.0.1", SEC_F_NO_RESOLVE);
    EXPECT_EQ(a.rc, 0);
    hba_release_reply(&a);
    ASSERT_TRUE(stop());
  }
}

// Clients that connect and then say nothing hold a worker each (until their read times out).
// With more than four waiting, the dispatcher adds a worker at a time up to the maximum; when
// the clients go, the pool falls back to its minimum.
TEST_F(QkcasdTest, WorkerPoolGrowsWithABacklogAndFallsBackToItsMinimum) {
  const std::string file = "/var/qk/IW/log/pool";
  configure("TRACE = ON\nTRACEFILE = " + file +
            "\nTRACELEVELS = _SEC:Info=1,_SEC:Perf=7,_SEC:Errors=1\nMINTHREADS = 1\n"
            "MAXTHREADS = 3\n");
  start();
  std::string t;
  ASSERT_TRUE(wait_for([&] { return (t = trace(file)).find("serving") != std::string::npos; }));
  // The seeder ends once the generator is seeded, which a busy machine may take a while to do.
  ASSERT_TRUE(wait_for([&] { return !seeding(); }, 30000));
  const int at_rest = threads();
  ASSERT_GT(at_rest, 1);
  // A backlog of real requests: many clients at once, each asking again as soon as it has its
  // answer. (Connections that send nothing make none: the listener holds them, not a worker.)
  std::atomic<bool> loaded{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 48; ++i)
    clients.emplace_back([&] {
      while (loaded) {
        hba_reply_t r = call(HBA_REQ_ACQUIRE, "root", "127.0.0.1", SEC_F_NO_RESOLVE);
        if (r.rc == 0) answered++;
        hba_release_reply(&r);
      }
    });
  auto unload = [&] {
    loaded = false;
    for (std::thread& c : clients) c.join();
    clients.clear();
  };
  int most = 0;
  bool grew = wait_for(
      [&] {
        most = std::max(most, threads());
        return trace(file).find("worker added: 3 workers") != std::string::npos;
      },
      30000);
  if (!grew) unload();
  ASSERT_TRUE(grew) << most << " threads at most, " << at_rest << " at rest";
  // The maximum holds while the backlog lasts (the dispatcher looks every 2 s).
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  unload();
  EXPECT_EQ(most, at_rest + 2);
  EXPECT_GT(answered.load(), 0);
  t = trace(file);
  EXPECT_NE(t.find("worker added: 3 workers"), std::string::npos) << t;
  EXPECT_EQ(t.find("worker added: 4 workers"), std::string::npos) << t;
  ASSERT_TRUE(wait_for([&] { return threads() == at_rest; }, 20000)) << threads();
  t = trace(file);
  EXPECT_NE(t.find("worker removed: 1 workers"), std::string::npos) << t;
  // And the one left serves.
  hba_reply_t r = call(HBA_REQ_ACQUIRE, "root", "127.0.0.1", SEC_F_NO_RESOLVE);
  EXPECT_EQ(r.rc, 0);
  hba_release_reply(&r);
  EXPECT_TRUE(stop());
}

// One byte with room for one descriptor beside it.
struct FdMessage {
  char byte = 0;
  iovec v{&byte, 1};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// A connection to the daemon made by a process of `uid` (the daemon takes its peer's user from
// the kernel at the connect): a child takes that user's identity, connects through the socket's
// directory opened before (the test's root is not open to other users), and hands the
// connection back. `part`: it also writes part of a request.
int connect_as(uid_t uid, const std::string& sock, bool part) {
  const uint8_t head[6] = {0, 0, 0, 64, 1, 2};
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    std::string dir = sock.substr(0, sock.rfind('/')), name = sock.substr(sock.rfind('/') + 1);
    int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string via = "/proc/self/fd/" + std::to_string(d) + "/" + name;
    if (via.size() >= sizeof a.sun_path) _exit(2);
    std::memcpy(a.sun_path, via.c_str(), via.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
    if (part && write(fd, head, sizeof head) != ssize_t(sizeof head)) _exit(4);
    FdMessage out;
    cmsghdr* c = CMSG_FIRSTHDR(&out.m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    _exit(sendmsg(pair[1], &out.m, 0) == 1 ? 0 : 5);
  }
  close(pair[1]);
  int fd = -1;
  FdMessage in;
  if (child > 0 && recvmsg(pair[0], &in.m, MSG_CMSG_CLOEXEC) == 1) {
    cmsghdr* c = CMSG_FIRSTHDR(&in.m);
    if (c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  close(pair[0]);
  int st = 0;
  if (child > 0) waitpid(child, &st, 0);
  return fd;
}

// Connections that send nothing, or a part of a request, hold no worker: a request is answered
// while more of them are open than there are workers. A user's oldest such connection goes
// when the user opens too many; the others go when their time for the request has run out.
// Root's connections (the node's own daemons) are not held to a user's number: more of them
// than a user may have wait for their requests, and go only when their time has run out.
TEST_F(QkcasdTest, SilentConnectionsHoldNoWorker) {
  configure("MINTHREADS = 1\nMAXTHREADS = 2\n");
  start();
  const std::string sock = qk::path(CAS_SERVER_SOCKET);
  constexpr uid_t kUser = 65534;
  auto open_one = [&](bool part) {
    int fd = connect_as(kUser, sock, part);
    EXPECT_GE(fd, 0);
    return fd;
  };
  // Closed by the daemon: the end of the connection is readable.
  auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  std::vector<int> held, roots;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 24; ++i) {
    int fd = connect_as(0, sock, i % 2 == 1);
    EXPECT_GE(fd, 0);
    roots.push_back(fd);
  }
  for (int i = 0; i < 12; ++i) held.push_back(open_one(i % 2 == 1));
  hba_reply_t r = call(HBA_REQ_ACQUIRE, "root", "127.0.0.1", SEC_F_NO_RESOLVE);
  EXPECT_EQ(r.rc, 0);
  hba_release_reply(&r);
  // Four more of the same user: its oldest four go at once.
  for (int i = 0; i < 8; ++i) held.push_back(open_one(false));
  EXPECT_TRUE(wait_for([&] { return closed(held[0]) && closed(held[3]); }, 5000));
  EXPECT_FALSE(closed(held[4]));
  for (size_t i = 0; i < roots.size(); ++i) EXPECT_FALSE(closed(roots[i])) << "root's " << i;
  held.insert(held.end(), roots.begin(), roots.end());
  // The rest within their time for the request (10 s from each one's connection).
  EXPECT_TRUE(wait_for(
      [&] {
        for (int fd : held)
          if (!closed(fd)) return false;
        return true;
      },
      20000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  for (int fd : held) close(fd);
  EXPECT_TRUE(stop());
}

// The key files and the trusted host list at start: the faults that stop the start, those that
// are only reported, and the states it repairs.
TEST_F(QkcasdTest, KeyFileAndListFaultsAtStart) {
  const std::string pvt = root("/var/qk/cfg/qk_has.qkf"), pub = root("/var/qk/cfg/qk_has.pkf"),
                    thl = root("/var/qk/cfg/qk_has.thl");
  // A first start makes the pair and the list; each case begins from copies of them.
  start();
  ASSERT_TRUE(stop());
  const std::string pvt_bytes = qk::testing::read_file(pvt),
                    pub_bytes = qk::testing::read_file(pub),
                    thl_bytes = qk::testing::read_file(thl);
  ASSERT_FALSE(pvt_bytes.empty());
  auto lay = [&](bool with_pvt, bool with_pub) {
    for (const std::string& f : {pvt, pub, thl, pvt + ".tmp", pub + ".tmp", thl + ".cir"}) {
      chmod(f.c_str(), 0600);
      unlink(f.c_str());
    }
    if (with_pvt) qk::testing::write_file(pvt, pvt_bytes);
    if (with_pub) qk::testing::write_file(pub, pub_bytes);
    qk::testing::write_file(thl, thl_bytes);
    chmod(pvt.c_str(), 0400);
    chmod(pub.c_str(), 0444);
    chmod(thl.c_str(), 0444);
  };

  struct Stop {
    const char* what;
    bool pvt, pub;
    const std::string missing;  // the file the record names
  } stops[] = {
      {"only the public key", false, true, pvt},
      {"only the private key", true, false, pub},
  };
  for (const Stop& c : stops) {
    SCOPED_TRACE(c.what);
    lay(c.pvt, c.pub);
    size_t before = records(kKeyConfig).size();
    EXPECT_EQ(start_failing(), 5);
    auto rs = records(kKeyConfig);
    ASSERT_EQ(rs.size(), before + 1);
    EXPECT_NE(rs.back().text.find("key file " + c.missing + " not present"), std::string::npos)
        << rs.back().text;
    EXPECT_EQ(exists(c.missing), false) << "nothing was made in its place";
  }

  // The private key with a public temporary: a pair was being written when the daemon
  // stopped. A new pair is made and the daemon serves.
  lay(true, false);
  qk::testing::write_file(pub + ".tmp", "half");
  start();
  EXPECT_NE(qk::testing::read_file(pvt), pvt_bytes) << "a new pair";
  EXPECT_TRUE(exists(pub));
  EXPECT_FALSE(exists(pub + ".tmp"));
  ASSERT_TRUE(stop());

  // The marker beside the list: the host's own entries are written again (the new key
  // replaces the one of the list copied back), and the marker is gone.
  qk::testing::write_file(thl + ".cir", "");
  chmod(thl.c_str(), 0444);
  Token before, own;
  ASSERT_EQ(sec_get_host_token("localhost", &before.p), 0);
  ASSERT_EQ(sec_get_localhost_token(2, &own.p), 0);
  const bool listed_before = before.same(own);
  start();
  EXPECT_FALSE(exists(thl + ".cir"));
  Token after;
  ASSERT_EQ(sec_get_host_token("localhost", &after.p), 0);
  EXPECT_TRUE(after.same(own)) << "the entry holds the local key again (it did "
                               << (listed_before ? "" : "not ") << "before)";
  ASSERT_TRUE(stop());

  // An entry for one of the host's names that holds another key: reported, and the daemon
  // starts.
  Token other;
  ASSERT_EQ(sec_get_localhost_token(2, &other.p), 0);
  static_cast<uint8_t*>(other.p->value)[other.p->length - 1] ^= 0x5a;
  ASSERT_EQ(sec_store_host_token("localhost", other.p), 0);
  size_t keyed = records(kListKey).size();
  start();
  auto rs = records(kListKey);
  ASSERT_EQ(rs.size(), keyed + 1);
  EXPECT_NE(rs.back().text.find(thl), std::string::npos) << rs.back().text;
  EXPECT_NE(rs.back().text.find(pub), std::string::npos) << rs.back().text;
  ASSERT_TRUE(stop());

  // A list whose directory the daemon may not write: reported, and the daemon starts.
  const std::string dir = root("/var/qk/locked");
  ASSERT_EQ(mkdir(dir.c_str(), 0555), 0);
  configure("HBA_THLFILE = /var/qk/locked/qk_has.thl\n");
  drop_dac = true;
  size_t created = records(kListCreate).size();
  start();
  rs = records(kListCreate);
  ASSERT_EQ(rs.size(), created + 1);
  EXPECT_NE(rs.back().text.find(dir + "/qk_has.thl"), std::string::npos) << rs.back().text;
  EXPECT_FALSE(exists(dir + "/qk_has.thl"));
  EXPECT_TRUE(stop());
}

// The records of a run: one for the start and one for the stop, informational, from the
// daemon's resource and component; a path above 60 bytes stands cut in the detail data and
// whole in the text.
TEST_F(QkcasdTest, ErrorLogRecordsOfARun) {
  start();
  ASSERT_TRUE(stop());
  for (uint32_t id : {kUp, kDown}) {
    auto rs = records(id);
    ASSERT_EQ(rs.size(), 1u) << std::hex << id;
    EXPECT_EQ(rs[0].event, 2);
    EXPECT_EQ(rs[0].resource, "qkcasd");
    EXPECT_EQ(rs[0].product, "talm.core.sec");
    EXPECT_EQ(rs[0].text, id == kUp ? "qkcasd Daemon Started" : "qkcasd Daemon Stopped");
    EXPECT_EQ(rs[0].details, "");
  }
  const std::string deep = "/var/qk/cfg/a-directory-name-long-enough-to-pass-sixty-bytes";
  ASSERT_EQ(qk::make_dirs(root(deep), 0755), 0);
  const std::string pvt = root(deep + "/qk_has.qkf");
  ASSERT_GT(pvt.size(), 60u);
  qk::testing::write_file(root(deep + "/qk_has.pkf"), "x");
  configure("HBA_PRVKEYFILE = " + deep + "/qk_has.qkf\nHBA_PUBKEYFILE = " + deep + "/qk_has.pkf\n");
  EXPECT_EQ(start_failing(), 5);
  auto rs = records(kKeyConfig);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].event, 1);
  EXPECT_NE(rs[0].text.find(pvt + " not present"), std::string::npos) << rs[0].text;
  EXPECT_EQ(detail_bytes(rs[0]), pvt.substr(0, 60));
}

}  // namespace
