// The real qkcasd under a private root: it makes its key pair and trusted host list, serves
// credentials over its socket, verifies them again, refuses what it does not serve and ends
// cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "security/cas/proto/cas_client.h"
#include "security/cas/proto/hba_records.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"
#include "testing/temp_root.h"

namespace {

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

class QkcasdTest : public ::testing::Test {
 protected:
  qk::testing::TempRoot root;
  pid_t pid = -1;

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

  void start() {
    pid = fork();
    if (pid == 0) {
      std::string prog = qk::testing::bin_dir() + "/qkcasd";
      execl(prog.c_str(), "qkcasd", "-b", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string sock = qk::path(CAS_SERVER_SOCKET);
    ASSERT_TRUE(wait_for([&] { return exists(sock) || waitpid(pid, nullptr, WNOHANG) != 0; }));
    ASSERT_TRUE(exists(sock)) << "qkcasd did not make its socket";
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

}  // namespace
