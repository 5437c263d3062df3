// The domain tables of qord: damaged files refused with the results the writer relies on,
// numbering and the indexes, replacement of a table with what carries over, the request codes.
#include "qord/domain/dcfg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/di/di_image.h"
#include "qord/domain/dcfg_port.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/tests/spine_test_util.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::write_file;

// Runs the domain tables against real files in a temporary root. The helpers build valid images
// with the table writer and damage single words; the fixture resets the daemon's globals and
// unloads the tables around each test. A test writes a file, loads the domain or sends a request,
// then looks at the indexes, entry states and result codes. Calls up are observed through ports
// with just the needed slot filled, and those ports are disconnected again before the test ends.
dtab::Entry node(uint64_t id, uint16_t number, std::vector<std::string> names, uint32_t seq = 1,
                 std::string key = "") {
  dtab::Entry e;
  e.node_id = id;
  e.number = number;
  e.names = std::move(names);
  e.seq = seq;
  e.key_token = std::move(key);
  return e;
}

std::string image(uint32_t type, std::vector<dtab::Entry> entries, uint32_t seq = 1) {
  dtab::Table t;
  t.type = type;
  t.seq = seq;
  t.entries = std::move(entries);
  std::vector<uint8_t> v = dtab::build_image(t);
  return std::string(v.begin(), v.end());
}

// Patches a 32-bit word of an image and, unless told otherwise, keeps the checksum right.
std::string patched(std::string img, size_t off, uint32_t v, bool fix_sum = true) {
  auto* p = reinterpret_cast<uint8_t*>(img.data());
  qk::put_h32(p + off, v);
  // Done after the patch, so the sum covers the new word. Otherwise the checksum check would
  // refuse the image first and the check under test would never be reached.
  if (fix_sum) qk::put_h32(p + dtab::kChecksum, dtab::checksum(p, img.size()));
  return img;
}

class DcfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_misc();
    // The local node. Tables that list this id as "me" thereby describe the daemon itself.
    node_ID = 0x1002;
    // Must agree with the directory in sr(), which spells the same domain name.
    std::snprintf(cluster_id, sizeof cluster_id, "dom1");
    qord_flags = 0;
  }
  void TearDown() override {
    // The tables are global, so one left loaded would be seen by the next test.
    dcfg_unload();
    qord_flags = 0;
  }
  std::string sr() { return env.root("/var/qk/dom1/cfg/qkqor.srcntbl"); }
  std::string mn() { return env.root("/var/qk/cfg/qkqor.mntbl"); }
  SpineEnv env;
};

TEST_F(DcfgTest, DamagedFilesAreRefused) {
  // All damaged cases start from this one image, and the "good" case shows that it loads, so a
  // refusal comes from the one change made.
  std::string good = image(dtab::kTypeSharedRsrc, {node(1, 1, {"a"}), node(2, 2, {"b"})});
  struct Case {
    const char* what;
    std::string data;
    bool create;
    int want;
  } cases[] = {
      {"missing", "", false, DCFG_NO_FILE},
      {"empty", "", true, DCFG_EMPTY_FILE},
      {"good", good, true, DCFG_OK},
      {"first word not the size", patched(good, dtab::kTotalLen, uint32_t(good.size() + 4)), true,
       DCFG_INVALID},
      {"checksum", patched(good, 70, 0xdeadbeef, false), true, DCFG_INVALID},
      {"type", patched(good, dtab::kType, dtab::kTypeManagedNode), true, DCFG_INVALID},
      {"count beyond the entries", patched(good, dtab::kCount, 3), true, DCFG_INVALID},
      {"name list beyond its section", patched(good, dtab::kHdrSize + dtab::kSrNames, 4096), true,
       DCFG_INVALID},
      {"section beyond the file", patched(good, dtab::kStrLen, 1 << 20), true, DCFG_INVALID},
      {"short header", good.substr(0, 40), true, DCFG_INVALID},
  };
  // The file is removed before each case; without that "missing" would find the file of an earlier
  // case.
  for (const Case& c : cases) {
    ::unlink(sr().c_str());
    if (c.create) write_file(sr(), c.data);
    dcfg_anchor* a = nullptr;
    EXPECT_EQ(dcfg_cache_table(sr(), dtab::kTypeSharedRsrc, &a), c.want) << c.what;
    EXPECT_EQ(a != nullptr, c.want == DCFG_OK) << c.what;
    // Also runs for the refused cases, where the pointer is null.
    dcfg_free_anchor(a);
  }
}

TEST_F(DcfgTest, FileLockedByItsWriterIsLeftAlone) {
  write_file(sr(), image(dtab::kTypeSharedRsrc, {node(1, 1, {"a"})}));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The lock has to be held by another process: fcntl locks belong to the process, so one taken
  // here would not conflict with the reader's own.
  pid_t child = fork();
  if (child == 0) {
    int fd = open(sr().c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    fcntl(fd, F_SETLK, &fl);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    // Keeps the process, and with it the lock, alive until the parent kills it.
    pause();
    _exit(0);
  }
  char c;
  // Blocks until the child has made its lock call, so the first read of the table can't run ahead
  // of it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  dcfg_anchor* a = nullptr;
  EXPECT_EQ(dcfg_cache_table(sr(), dtab::kTypeSharedRsrc, &a), DCFG_LOCKED);
  kill(child, SIGKILL);
  // The lock goes when the process ends; waiting for that keeps the second attempt from meeting it
  // still held.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(dcfg_cache_table(sr(), dtab::kTypeSharedRsrc, &a), DCFG_OK);
  dcfg_free_anchor(a);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(DcfgTest, NumberingAndIndexes) {
  qord_flags = QF_MODE_SR;
  // Numbered entries first, then the lowest free numbers from 1 for the others; two entries
  // naming "dup" leave the name with the first.
  write_file(sr(), image(dtab::kTypeSharedRsrc,
                         {node(0x1001, 3, {"n3", "dup"}), node(0x1002, 0, {"me", "dup"}),
                          node(0x1003, 5, {"n5"}), node(0x1004, 0, {"x"})}));
  dcfg_init_sr_domain();
  dcfg_domain* d = dcfg_dom(DCFG_SR);
  ASSERT_NE(d->cur, nullptr);
  EXPECT_EQ(d->index_size, 6u);  // max(highest 5, count 4) + 1
  struct Want {
    uint32_t number;
    uint64_t id;
  } want[] = {{1, 0x1002}, {2, 0x1004}, {3, 0x1001}, {5, 0x1003}};
  // 3 and 5 are taken by the file, so the first unnumbered entry, 0x1002, gets 1 and the next,
  // 0x1004, gets 2.
  for (const Want& w : want) {
    ASSERT_NE(dcfg_entry_by_number(DCFG_SR, w.number), nullptr) << w.number;
    EXPECT_EQ(dcfg_entry_by_number(DCFG_SR, w.number)->nid.node_id, w.id) << w.number;
    EXPECT_EQ(dcfg_entry_by_id(DCFG_SR, w.id)->nid.node_number, w.number);
  }
  // 4 lies inside the index but belongs to no entry: a gap reads as null.
  EXPECT_EQ(dcfg_entry_by_number(DCFG_SR, 4), nullptr);
  EXPECT_EQ(dcfg_entry_by_name(DCFG_SR, "dup")->nid.node_id, 0x1001u);
  EXPECT_EQ(node_number_SR, 1u);  // the local node id's number
  EXPECT_STREQ(node_name_SR, "me");
  EXPECT_EQ(hop_count_SR, 5);
  EXPECT_STREQ(get_node_name_from_number(0, 5), "Unknown_Node_Name");  // no lookups installed
}

// Both entries ask for 2 outright. Sharing 0 is fine, as that only means no number was given. The
// exception stands in for the end of the process.
TEST_F(DcfgTest, DuplicateNodeNumbersEndTheDaemon) {
  qord_flags = QF_MODE_SR;
  write_file(sr(), image(dtab::kTypeSharedRsrc, {node(1, 2, {"a"}), node(2, 2, {"b"})}));
  EXPECT_THROW(dcfg_init_sr_domain(), qord_exited);
}

TEST_F(DcfgTest, ReplacedManagedNodeTableCarriesNodesOver) {
  qord_flags = QF_MODE_DD;
  write_file(mn(), image(dtab::kTypeManagedNode,
                         {node(0x10, 0, {"m1"}, 1, "m1.key"), node(0x20, 0, {"m2"}, 1, "m2.key"),
                          node(0x30, 0, {"m3"}, 1, "m3.key")}));
  dcfg_init_dd_domain();
  // All three came without a number, so they were numbered 1, 2, 3 in file order.
  ASSERT_EQ(dcfg_entry_by_id(DCFG_DD, 0x30)->nid.node_number, 3);
  // Set by hand as run-time state that the file doesn't hold, to see it survive the replacement.
  dcfg_entry_by_id(DCFG_DD, 0x20)->status = NS_REACHABLE | NS_PRM_ADDED;
  dcfg_entry_by_id(DCFG_DD, 0x20)->flevel = 3;
  bool dropped = false;
  // The slot is a plain function pointer, so the lambda can't capture and reaches the local flag
  // through a static.
  static bool* s_dropped = &dropped;
  static const dcfg_up_port peer = [] {
    dcfg_up_port p{};
    p.rm_DM_nodes_addrs = [](int) { *s_dropped = true; };
    return p;
  }();
  dcfg_connect_up(&peer);
  // 0x10 goes; 0x20 changes its key; 0x30 stays as it was; 0x40 is new.
  write_file(mn() + ".s1",
             image(dtab::kTypeManagedNode,
                   {node(0x30, 0, {"m3"}, 1, "m3.key"), node(0x20, 0, {"m2"}, 2, "m2.newkey"),
                    node(0x40, 0, {"m4"}, 2, "m4.key")},
                   2));
  // The text is the suffix of the candidate file, here ".s1" next to the managed node table.
  EXPECT_EQ(dcfg_request(0, 0, "s1"), 0);
  dcfg_connect_up(nullptr);
  EXPECT_TRUE(dropped);
  EXPECT_NE(access(mn().c_str(), F_OK), -1);
  EXPECT_EQ(access((mn() + ".s1").c_str(), F_OK), -1);  // renamed to the table's own name
  dcfg_entry* m2 = dcfg_entry_by_id(DCFG_DD, 0x20);
  ASSERT_NE(m2, nullptr);
  // The new file lists 0x30 before 0x20, yet both keep their numbers: these follow the node id,
  // not the position.
  EXPECT_EQ(m2->nid.node_number, 2);
  EXPECT_EQ(m2->status, NS_REACHABLE | NS_PRM_ADDED);
  EXPECT_EQ(m2->flevel, 3);
  // Its sequence number and its key both differ from the old entry. 0x30 has neither change and so
  // ends with no flags.
  EXPECT_EQ(m2->flags, EF_CHANGED | EF_KEY_CHANGED);
  EXPECT_EQ(dcfg_entry_by_id(DCFG_DD, 0x30)->nid.node_number, 3);
  EXPECT_EQ(dcfg_entry_by_id(DCFG_DD, 0x30)->flags, 0);
  // 0x10 held number 1 and left, which makes 1 the lowest free number for the newcomer.
  EXPECT_EQ(dcfg_entry_by_id(DCFG_DD, 0x40)->nid.node_number, 1);  // the freed number
  EXPECT_EQ(dcfg_entry_by_id(DCFG_DD, 0x10), nullptr);
  EXPECT_EQ(dcfg_entry_by_name(DCFG_DD, "m1"), nullptr);
}

TEST_F(DcfgTest, PeerDomainNodeStillReachableKeepsTheOldTable) {
  qord_flags = QF_MODE_SR;
  write_file(sr(), image(dtab::kTypeSharedRsrc, {node(0x1002, 1, {"me"}), node(0x7, 2, {"b"})}));
  dcfg_init_sr_domain();
  // Node 0x7 counts as still up, and the next table no longer lists it.
  dcfg_entry_by_number(DCFG_SR, 2)->status = NS_REACHABLE;
  write_file(sr() + ".n", image(dtab::kTypeSharedRsrc, {node(0x1002, 1, {"me"})}, 2));
  // The refusal changes nothing: the old table stays current and no candidate is left pending.
  EXPECT_EQ(dcfg_request(3, 0, "n"), 2);
  EXPECT_EQ(dcfg_dom(DCFG_SR)->cur->seq_no, 1u);
  EXPECT_EQ(dcfg_dom(DCFG_SR)->pending, nullptr);
  EXPECT_NE(dcfg_entry_by_number(DCFG_SR, 2), nullptr);
  // Once it is gone from the group the same table goes in.
  dcfg_entry_by_number(DCFG_SR, 2)->status = 0;
  // The file isn't written again, so this also shows that the refused request left it in place.
  EXPECT_EQ(dcfg_request(3, 0, "n"), 0);
  EXPECT_EQ(dcfg_dom(DCFG_SR)->cur->seq_no, 2u);
  EXPECT_EQ(dcfg_entry_by_number(DCFG_SR, 2), nullptr);
  // One node gives 2, as four nodes gave 5 in the numbering test.
  EXPECT_EQ(hop_count_SR, 2);
}

TEST_F(DcfgTest, RequestCodes) {
  write_file(sr() + ".ok", image(dtab::kTypeSharedRsrc, {node(0x1002, 1, {"me"})}));
  static uint32_t got_n, got_m;
  static const dcfg_up_port peer = [] {
    dcfg_up_port p{};
    p.hb_tuning = [](uint32_t n, uint32_t m) {
      got_n = n;
      got_m = m;
    };
    return p;
  }();
  dcfg_connect_up(&peer);
  // The cases run in order against one state: code 5 first answers 5 and, after the table "ok"
  // went in and code 4 ran, answers 0. In the tuning text, "0x20" reads as 32 and "010" as 8; an
  // empty left side counts as 0, while an empty right side is refused.
  struct Case {
    short code;
    const char* text;
    int want;
    uint32_t n, m;
  } cases[] = {
      {8, "10:0x20", 0, 10, 32}, {8, "10:", 1, 0, 0},     {8, "10", 1, 0, 0},
      {8, ":5", 0, 0, 5},        {8, "7:010", 0, 7, 8},   {8, nullptr, 1, 0, 0},
      {8, "1:2x", 1, 0, 0},      {0, "x", 5, 0, 0},       {5, nullptr, 5, 0, 0},
      {3, nullptr, 1, 0, 0},     {3, "../../x", 1, 0, 0}, {3, "nosuch", DCFG_NO_FILE, 0, 0},
      {3, "ok", 0, 0, 0},        {9, nullptr, 1, 0, 0},   {4, nullptr, 0, 0, 0},
      {5, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A value no case expects, so a slot that wasn't called shows up as a mismatch.
    got_n = got_m = 0xffff;
    EXPECT_EQ(dcfg_request(c.code, 0, c.text), c.want) << c.code << " " << (c.text ? c.text : "");
    // Refused tuning texts are judged by their result code alone.
    if (c.code == 8 && c.want == 0) {
      EXPECT_EQ(got_n, c.n) << c.text;
      EXPECT_EQ(got_m, c.m) << c.text;
    }
  }
  dcfg_connect_up(nullptr);
}

}  // namespace
