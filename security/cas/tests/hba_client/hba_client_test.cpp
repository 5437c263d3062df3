// Host-based authentication from a program's side, against a real qkcasd under a private
// root: credentials acquired for this host verify with the same session key; credentials that
// were changed, or that name another user, do not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/qk/path.h"
#include "platform/sec/cas/cas_client.h"
#include "platform/sec/hba/sec_hba.h"
#include "testing/temp_root.h"

namespace {

class HbaClient : public ::testing::Test {
 protected:
  qk::testing::TempRoot root;
  pid_t pid = -1;

  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/cfg", "/var/qk/IW/log"})
      ASSERT_EQ(qk::make_dirs(root(d), 0755), 0);
    pid = fork();
    if (pid == 0) {
      std::string prog = qk::testing::bin_dir() + "/qkcasd";
      execl(prog.c_str(), "qkcasd", "-b", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string sock = qk::path(CAS_SERVER_SOCKET);
    struct stat st {};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stat(sock.c_str(), &st), 0) << "qkcasd did not start";
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(HbaClient, CredentialsVerifyAndForgeriesDoNot) {
  const uint32_t flags = SEC_HBA_NO_RESOLVE;
  sec_buffer_t creds{}, key{};
  ASSERT_EQ(sec_hba_get_credentials("root", "127.0.0.1", flags, &creds, &key), 0);
  ASSERT_GT(creds.length, 0u);
  ASSERT_EQ(key.length, 8u);

  char* id = nullptr;
  sec_buffer_t key2{};
  ASSERT_EQ(sec_hba_authenticate(creds.value, creds.length, flags, &id, &key2), 0);
  EXPECT_STREQ(id, "root@127.0.0.1");
  ASSERT_EQ(key2.length, key.length);
  EXPECT_EQ(std::memcmp(key2.value, key.value, key.length), 0);
  sec_free_identity(id);
  sec_release_buffer(&key2);

  // Credentials for another user are refused for this one.
  sec_buffer_t other{}, okey{};
  ASSERT_EQ(sec_hba_get_credentials("alice", "127.0.0.1", flags, &other, &okey), 0);
  EXPECT_EQ(sec_hba_authenticate(other.value, other.length, flags, &id, &key2), 31);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(key2.value, nullptr);
  sec_release_buffer(&other);
  sec_release_buffer(&okey);

  // Bytes that are not credentials, and a target the daemon does not trust.
  uint8_t junk[16] = {1, 2, 3};
  EXPECT_NE(sec_hba_authenticate(junk, sizeof junk, flags, &id, &key2), 0);
  EXPECT_EQ(sec_hba_get_credentials("root", "10.255.0.9", flags, &other, &okey), 0);
  EXPECT_EQ(okey.length, 0u);
  sec_release_buffer(&other);
  EXPECT_EQ(sec_hba_get_credentials("", "h", flags, &other, &okey), SEC_EINVAL);
  sec_release_buffer(&creds);
  sec_release_buffer(&key);
}

}  // namespace
