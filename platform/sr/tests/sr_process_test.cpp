// Several processes on one store: concurrent writers, a writer killed in the middle of its
// transaction, and a writer that holds the store while another waits for it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/sr/tests/sr_fixture.h"

namespace {

using namespace srtest;

// A child running srtest-writer with its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  explicit Child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string prog = qk::testing::program("srtest-writer");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv{prog.data()};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  // The next line of output, "" at the end.
  std::string line() {
    char buf[256];
    if (!out || !std::fgets(buf, sizeof buf, out)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int wait() {
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) {
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    if (out) std::fclose(out);
  }
};

class ProcessTest : public TreeTest {};

TEST_F(ProcessTest, ConcurrentWritersLoseNothing) {
  sr_table_handle t = create("/c", {{"K", QK_CHAR_PTR, SR_QUAL_PK}, {"N", QK_UINT64}});
  ASSERT_EQ(0, add_row(t, {{"K", str("counter")}, {"N", u64(0)}}));
  const int n = 120;
  Child a({"add", "/c", "A", std::to_string(n)});
  Child b({"add", "/c", "B", std::to_string(n)});
  // This process writes at the same time through a tree of its own.
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(0, sr_begin_changes(t));
    Val key = str("counter");
    const char* names[] = {"N"};
    qk_value_t v = sr_zero_value();
    ASSERT_EQ(0, sr_get_fields_by_key(t, key.v, QK_CHAR_PTR, names, 1, &v, nullptr));
    ASSERT_EQ(0, set_by_key(t, key, {{"N", u64(v.val_uint64 + 1)}}));
    ASSERT_EQ(0, add_row(t, {{"K", str(("C-" + std::to_string(i)).c_str())}}));
    ASSERT_EQ(0, sr_commit_changes(t));
  }
  EXPECT_EQ(0, a.wait());
  EXPECT_EQ(0, b.wait());

  EXPECT_EQ(uint32_t(3 * n + 1), rows(t));
  Val key = str("counter");
  const char* names[] = {"N"};
  qk_value_t v = sr_zero_value();
  ASSERT_EQ(0, sr_get_fields_by_key(t, key.v, QK_CHAR_PTR, names, 1, &v, nullptr));
  EXPECT_EQ(uint64_t(3 * n), v.val_uint64);
  for (const char* p : {"A", "B", "C"})
    for (int i = 0; i < n; ++i) {
      Val k = str((std::string(p) + "-" + std::to_string(i)).c_str());
      qk_value_t got = sr_zero_value();
      const char* kn[] = {"K"};
      EXPECT_EQ(0, sr_get_fields_by_key(t, k.v, QK_CHAR_PTR, kn, 1, &got, nullptr)) << p << i;
      free(got.ptr_char);
    }
}

TEST_F(ProcessTest, KillInTheMiddleOfAWriteKeepsTheLastCommit) {
  const int nrows = 40;
  sr_table_handle t =
      create("/k", {{"K", QK_INT32, SR_QUAL_PK}, {"V", QK_UINT64}, {"Payload", QK_CHAR_PTR}});
  for (int k = 0; k < nrows; ++k) ASSERT_EQ(0, add_row(t, {{"K", i32(k)}, {"V", u64(0)}}));
  std::mt19937 rng(12345);
  uint64_t floor = 0;
  for (int round = 0; round < 4; ++round) {
    Child c({"churn", "/k", std::to_string(nrows)});
    uint64_t last = 0;
    int passes = 2 + int(rng() % 4);
    for (int i = 0; i < passes; ++i) {
      std::string l = c.line();
      ASSERT_FALSE(l.empty()) << "the writer stopped";
      last = std::stoull(l);
    }
    // Kill at some point of a later pass, most likely inside its transaction.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(c.pid, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, c.wait());
    // The writer reports a pass once it is committed: what it reported before it died counts.
    for (std::string l = c.line(); !l.empty(); l = c.line()) last = std::stoull(l);

    // Every row carries one and the same committed pass, not older than the last one reported.
    sr_table_handle r = 0;
    const char* names[] = {"V", "Payload"};
    ASSERT_EQ(0, sr_select(t, names, 2, &r, nullptr)) << current_error_text();
    sr_table_metadata_t* md = nullptr;
    ASSERT_EQ(0, sr_get_table_metadata(r, 1, &md));
    ASSERT_EQ(uint32_t(nrows), md->row_count);
    sr_free_table_metadata(md);
    uint64_t pass = 0;
    for (uint32_t i = 0; i < uint32_t(nrows); ++i) {
      qk_value_t v[2] = {sr_zero_value(), sr_zero_value()};
      ASSERT_EQ(0, sr_get_fields_by_index(r, i, names, 2, v, nullptr));
      if (i == 0) pass = v[0].val_uint64;
      EXPECT_EQ(pass, v[0].val_uint64) << "row " << i;
      ASSERT_NE(nullptr, v[1].ptr_char);
      EXPECT_EQ(std::string(4000, char('a' + pass % 26)), v[1].ptr_char) << "row " << i;
      free(v[1].ptr_char);
    }
    sr_close_table(r);
    EXPECT_GE(pass, last);
    EXPECT_LE(pass, last + 1);
    floor = pass;
    // The store takes writes again at once.
    ASSERT_EQ(0, set_by_key(t, i32(0), {{"V", u64(floor)}}));
  }
}

TEST(ProcessLock, WriterWaitsForTheHolderThenGivesUp) {
  ScopedEnv env("QK_SR_BUSY_TIMEOUT", "200");
  qk::testing::TempRoot root;
  sr_tree_handle tree;
  ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
  ASSERT_EQ(0, sr_mount_local_tree(tree, "/", kHome, 1));
  Defs d({{"K", QK_CHAR_PTR, SR_QUAL_PK}});
  sr_table_handle t;
  ASSERT_EQ(0, sr_create_table(tree, "/h", d.data(), d.size(), &t));

  {
    Child c({"hold", "/h", "1500"});
    ASSERT_EQ("held", c.line());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SR_ELOCKED, add_row(t, {{"K", str("mine")}}));
    EXPECT_EQ(SR_ELOCKED, current_error_id());
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::milliseconds(1400));
    // Readers do not wait, and see only what was committed.
    sr_table_metadata_t* md = nullptr;
    ASSERT_EQ(0, sr_get_table_metadata(t, 1, &md));
    EXPECT_EQ(0u, md->row_count);
    sr_free_table_metadata(md);
    EXPECT_EQ(0, c.wait());
  }
  ASSERT_EQ(0, add_row(t, {{"K", str("mine")}}));
  sr_table_metadata_t* md = nullptr;
  ASSERT_EQ(0, sr_get_table_metadata(t, 1, &md));
  EXPECT_EQ(2u, md->row_count);
  sr_free_table_metadata(md);
  sr_close_table(t);
  sr_close_tree(tree);
}

TEST(ProcessLock, WriterWithinTheTimeoutGetsThrough) {
  qk::testing::TempRoot root;  // default timeout of several seconds
  sr_tree_handle tree;
  ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
  ASSERT_EQ(0, sr_mount_local_tree(tree, "/", kHome, 1));
  Defs d({{"K", QK_CHAR_PTR, SR_QUAL_PK}});
  sr_table_handle t;
  ASSERT_EQ(0, sr_create_table(tree, "/h", d.data(), d.size(), &t));
  Child c({"hold", "/h", "300"});
  ASSERT_EQ("held", c.line());
  EXPECT_EQ(0, add_row(t, {{"K", str("mine")}}));
  EXPECT_EQ(0, c.wait());
  sr_close_table(t);
  sr_close_tree(tree);
}

}  // namespace
