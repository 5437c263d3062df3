/*
 * Exercises the system helpers against the running machine: host look-ups, codeset conversion, the
 * process table, and the handling of a failed critical resource. The look-up and conversion tests
 * also run several threads at once, each counting its failures in its own slot, which the main
 * thread reads after the joins. The process test makes real children and follows them through
 * exec, kill and reaping. The critical-resource tests work under a temporary root, which must
 * exist before the first call so that settings and log are found there.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_sys.h"
#include "testing/temp_root.h"

namespace {

TEST(HostLookup, LocalNamesAndAddresses) {
  struct hostent* h = nullptr;
  ASSERT_EQ(0, cu_gethostbyname_1("localhost", &h));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, memcmp(h->h_addr_list[0], &lo, 4));

  ASSERT_EQ(0, cu_gethostbyaddr_1(&lo, 4, AF_INET, &h));
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->h_name, nullptr);
  EXPECT_GT(strlen(h->h_name), 0u);

  // A non-null junk pointer shows that a failed look-up itself clears the result; starting from
  // null would prove nothing.
  h = reinterpret_cast<hostent*>(1);
  EXPECT_EQ(-1, cu_gethostbyname_1("", &h));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(-1, cu_gethostbyname_1(nullptr, &h));
  EXPECT_EQ(-1, cu_gethostbyaddr_1(&lo, 16, AF_INET, &h)) << "length does not fit the family";
  EXPECT_EQ(-1, cu_gethostbyaddr_1(&lo, 4, AF_INET6, &h));
  EXPECT_EQ(-1, cu_gethostbyaddr_1(nullptr, 4, AF_INET, &h));
}

TEST(HostLookup, EachThreadKeepsItsOwnEntry) {
  // Address texts resolve without any name service, each to itself: a look-up that shared one
  // buffer between threads would hand a thread another thread's name or address.
  constexpr int kThreads = 8;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &bad] {
      for (int k = 0; k < 300; ++k) {
        // The address encodes thread and round, so a mixed-up entry can be told apart: thread 3 in
        // round 260 asks for 10.3.10.7. The remainder keeps the octet below 250, so the last 50
        // rounds repeat earlier names.
        std::string name = "10." + std::to_string(t) + "." + std::to_string(k % 250) + ".7";
        struct hostent* h = nullptr;
        if (cu_gethostbyname_1(name.c_str(), &h) != 0 || !h) {
          ++bad[t];
          continue;
        }
        in_addr want{};
        inet_pton(AF_INET, name.c_str(), &want);
        // Yielding between look-up and check gives other threads a chance to overwrite the entry
        // if it were shared.
        std::this_thread::yield();
        if (name != h->h_name || memcmp(h->h_addr_list[0], &want, 4) != 0) ++bad[t];
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// Converts a whole string and returns the result, or the error number in angle brackets, so that
// one string comparison covers success and failure. The input must hold no NUL, because the output
// is measured with strlen.
std::string convert(cu_iconv_t* h, const std::string& in, int* rc = nullptr) {
  char* out = nullptr;
  // The length leaves out the NUL. For an empty string it is therefore 0, which the converter
  // takes as "up to the NUL", with the same empty result.
  size_t in_len = in.size(), out_len = 0;
  int r = cu_iconv_str_1(h, 0, in.c_str(), &in_len, &out, &out_len);
  if (rc) *rc = r;
  if (r != 0) {
    EXPECT_EQ(out, nullptr);
    return "<" + std::to_string(r) + ">";
  }
  EXPECT_EQ(in_len, in.size());
  EXPECT_EQ(out_len, strlen(out) + 1) << "the length counts the terminating NUL";
  std::string s = out;
  // The converter allocates the output and the caller releases it with free().
  free(out);
  return s;
}

TEST(Iconv, BothDirectionsAndFailures) {
  cu_iconv_t *to = nullptr, *from = nullptr;
  // Without the flag the converter goes from the named codeset to UTF-8; CU_ICONV_FROM_UTF8 turns
  // the direction round.
  ASSERT_EQ(0, cu_iconv_open_1("ISO-8859-1", 0, &to));
  ASSERT_EQ(0, cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8 | 0x4, &from));
  EXPECT_EQ(convert(to, "caf\xe9"), "caf\xc3\xa9");
  EXPECT_EQ(convert(from, "caf\xc3\xa9"), "caf\xe9");
  EXPECT_EQ(convert(from, ""), "");
  EXPECT_EQ(convert(from, "\xe2\x82\xac"), "<21>") << "the euro sign has no Latin-1 form";
  EXPECT_EQ(convert(from, "ok \xff"), "<21>") << "not UTF-8";
  EXPECT_EQ(convert(from, "still works"), "still works") << "a failure leaves no state behind";

  // The input length may count the NUL; 0 means up to the NUL.
  char* out = nullptr;
  // Four letters and the NUL make 5. The output length is 5 as well, so a NUL that came with the
  // input is not counted twice.
  size_t in_len = 5, out_len = 0;
  ASSERT_EQ(0, cu_iconv_str_1(to, 0, "abcd", &in_len, &out, &out_len));
  EXPECT_STREQ(out, "abcd");
  EXPECT_EQ(out_len, 5u);
  free(out);
  ASSERT_EQ(0, cu_iconv_str_1(to, 0, "xy", nullptr, &out, &out_len));
  EXPECT_STREQ(out, "xy");
  EXPECT_EQ(out_len, 3u);
  free(out);

  EXPECT_EQ(CU_EBADHANDLE, cu_iconv_str_1(nullptr, 0, "x", nullptr, &out, nullptr));
  EXPECT_EQ(CU_EINVAL, cu_iconv_str_1(to, 0, nullptr, nullptr, &out, nullptr));
  cu_iconv_t* h = reinterpret_cast<cu_iconv_t*>(1);
  EXPECT_EQ(CU_ENOTSUP, cu_iconv_open_1("NO-SUCH-CODESET-X", 0, &h));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(CU_EINVAL, cu_iconv_open_1(nullptr, 0, &h));
  // The error record describes the latest failure, here the open with a null codeset name, and is
  // handed back with cu_rel_error_1.
  cu_error_t* e = nullptr;
  ASSERT_EQ(0, cu_get_error_1(&e));
  EXPECT_EQ(e->cu_error_id, CU_EINVAL);
  cu_rel_error_1(e);

  // One converter serves several threads at once.
  std::vector<std::thread> ts;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([t, to, &bad] {
      // Each thread has its own length and letter, so output from another thread cannot pass as
      // its own. Latin-1 0xe0 + t becomes the two bytes 0xc3, 0xa0 + t: thread 5 sends 105 bytes
      // of 0xe5 and expects 210 bytes.
      std::string in(100 + t, char(0xe0 + t));
      std::string want;
      for (size_t i = 0; i < in.size(); ++i) want += std::string{char(0xc3), char(0xa0 + t)};
      for (int k = 0; k < 200; ++k)
        if (convert(to, in) != want) ++bad[t];
    });
  for (auto& t : ts) t.join();
  for (int b : bad) EXPECT_EQ(b, 0);
  // The converters may be closed only here, after the joins, since the threads were still using
  // "to".
  cu_iconv_close_1(to);
  cu_iconv_close_1(from);
  EXPECT_EQ(0, cu_iconv_close_1(nullptr));
}

TEST(ProcessTable, OwnProcessChildrenAndZombies) {
  cu_proc_info_t me;
  ASSERT_EQ(1, cu_get_proc_info_1(&me, getpid()));
  EXPECT_EQ(me.pid, getpid());
  EXPECT_EQ(me.ppid, getppid());
  EXPECT_EQ(me.ruid, getuid());
  EXPECT_EQ(me.euid, geteuid());
  // The process is running at the moment it reads its own entry, so no other state is possible.
  EXPECT_EQ(me.state, 'R');
  EXPECT_EQ(me.flags & (CU_PROC_SYSTEM | CU_PROC_NOEXEC), 0u);
  // This ties the test to the name of its executable; renaming the binary means changing this
  // string.
  EXPECT_STREQ(me.comm, "cu_sys_test");
  EXPECT_GE(me.nthreads, 1);

  // A child that has exec'd: its arguments; a buffer too small says EFAULT.
  pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit keeps the child from running on into the test framework
    // with a copy of the parent's state.
    _exit(127);
  }
  char buf[64];
  bool seen = false;
  // Until exec has happened the child still shows the parent's arguments, so poll for up to two
  // seconds (200 times 10 ms).
  for (int i = 0; i < 200 && !seen; ++i) {
    if (cu_get_proc_args_1(kid, buf, sizeof buf) == 0 && strcmp(buf, "sleep") == 0) {
      seen = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen);
  // Each argument ends in a NUL and one more NUL closes the list: 6 + 3 + 1 = 10 bytes. The
  // literal is split because "\030" in one piece would be read as a single octal escape.
  EXPECT_EQ(0, memcmp(buf,
                      "sleep\0"
                      "30\0\0",
                      10));
  errno = 0;
  EXPECT_EQ(-1, cu_get_proc_args_1(kid, buf, 9));
  EXPECT_EQ(errno, EFAULT);
  EXPECT_EQ(0, cu_get_proc_args_1(kid, buf, 10)) << "exactly the bytes needed";
  cu_proc_info_t k;
  ASSERT_EQ(1, cu_get_proc_info_1(&k, kid));
  EXPECT_STREQ(k.comm, "sleep");
  EXPECT_EQ(k.ppid, getpid());
  EXPECT_EQ(k.flags & CU_PROC_NOEXEC, 0u);

  cu_proc_info_t* table = nullptr;
  int n = cu_get_procs_1(&table);
  ASSERT_GT(n, 1);
  bool found_me = false, found_kid = false;
  for (int i = 0; i < n; ++i) {
    // A pid can be reused, so the start time is compared too; both readings must agree on it.
    found_me |= table[i].pid == getpid() && table[i].start_time == me.start_time;
    found_kid |= table[i].pid == kid;
  }
  free(table);
  EXPECT_TRUE(found_me);
  EXPECT_TRUE(found_kid);

  kill(kid, SIGKILL);
  // Killed and not reaped: a zombie.
  bool zombie = false;
  // The kill takes effect some time after the call returns, hence another poll.
  for (int i = 0; i < 200 && !zombie; ++i) {
    zombie = cu_get_proc_info_1(&k, kid) == 1 && k.state == 'Z';
    if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(zombie);
  int st;
  waitpid(kid, &st, 0);
  EXPECT_EQ(0, cu_get_proc_info_1(&k, kid)) << "a reaped process is gone";
  errno = 0;
  EXPECT_EQ(-1, cu_get_proc_args_1(kid, buf, sizeof buf));
  EXPECT_EQ(errno, ESRCH);

  // A child that has forked but not exec'd.
  int pfd[2];
  // The child blocks reading the pipe, so it is sure to be alive and not exec'd while its entry is
  // read. The byte written afterwards lets it exit.
  ASSERT_EQ(0, pipe(pfd));
  pid_t fk = fork();
  ASSERT_GE(fk, 0);
  if (fk == 0) {
    char c;
    ssize_t r = read(pfd[0], &c, 1);
    _exit(r == 1 ? 0 : 1);
  }
  ASSERT_EQ(1, cu_get_proc_info_1(&k, fk));
  EXPECT_NE(k.flags & CU_PROC_NOEXEC, 0u);
  ASSERT_EQ(1, write(pfd[1], "x", 1));
  waitpid(fk, &st, 0);
  close(pfd[0]);
  close(pfd[1]);
}

TEST(CriticalResource, RecordsWhatItWouldDoAndDoesNothing) {
  qk::testing::TempRoot root;
  struct Case {
    int method;
    int rc;
    const char* action;
  } cases[] = {
      {0, 0, "method 0: no action"},
      {1, 0, "method 1: reboot the operating system"},
      {2, 0, "method 2: halt the operating system"},
      {3, 0, "method 3: reboot the operating system"},
      {4, 0, "method 4: halt the operating system"},
      {5, 0, "method 5: no action"},
      {6, 0, "method 6: recycle the cluster software"},
      {9, CU_EINVAL, "method 9: unknown method"},
  };
  // A fresh root has no setting: the calls below only record (never stop this machine).
  ASSERT_EQ(cu_crit_rsrc_acting_1(), 0);
  // The unknown method 9 returns an error but must leave a line in the log like the others.
  for (const auto& c : cases) EXPECT_EQ(cu_protect_crit_rsrc_1(c.method), c.rc) << c.method;
  std::string log = qk::testing::read_file(root(CU_CRIT_RSRC_LOG));
  // The method number is part of each text, so methods 1 and 3, with the same action, need a line
  // each.
  for (const auto& c : cases) EXPECT_NE(log.find(c.action), std::string::npos) << c.action;
  EXPECT_EQ(log.find("carried out"), std::string::npos) << log;
}

// Only the two acting values act; a missing file, "record", an unknown value or a malformed
// line record only. (The acting values themselves are shown on the cluster harness's hosts,
// whose pid namespaces the test made: this process may be in the machine's own.)
TEST(CriticalResource, SettingsThatDoNotActRecordOnly) {
  qk::testing::TempRoot root;
  EXPECT_EQ(cu_crit_rsrc_acting_1(), 0);
  // In turn: the recording value, an unknown value, no value, a comment, a different keyword, and
  // an empty file.
  for (const char* text : {"act record\n", "act sometimes\n", "act\n", "# a comment\n",
                           "acting record\n", ""}) {
    // The same file is rewritten within one process, so the setting has to be read afresh at each
    // call.
    ASSERT_TRUE(qk::testing::write_file(root(CU_CRIT_RSRC_SETTINGS), text));
    EXPECT_EQ(cu_crit_rsrc_acting_1(), 0) << text;
  }
}

}  // namespace
