// What the manager does with a hardware console's programs, run here as small scripts in the
// private root: the partition status from the status command's result files, and the frame
// keys made for the console's frames and handed to them, with the retry of failed hand-overs.
#include <unistd.h>

#include <set>

#include "common/qk/path.h"
#include "rm/dms/common/sd_sign.h"
#include "rm/dms/daemon/tests/dms_fixture.h"

namespace dms_test {
namespace {

strent* list(const std::vector<std::string>& names) {
  strent* l = nullptr;
  for (auto& n : names) {
    strent* e = createstrent(n.c_str());
    if (l)
      addstrtolst(l, e);
    else
      l = e;
  }
  return l;
}
std::vector<std::string> names(const strent* l) {
  std::vector<std::string> out;
  for (; l; l = l->next) out.push_back(l->str);
  return out;
}

struct Seen {
  std::vector<std::string> changed, deleted, frms;
};

TEST(PartitionStatusTest, StatusFromTheConsoleFiles) {
  qk::testing::TempRoot root;
  // The status command leaves its lists in /tmp; here it copies prepared ones.
  ASSERT_TRUE(qk::testing::write_file(root("/opt/kvor/bin/getcimstatus"),
                                      "#!/bin/sh\ncp \"$QK_ROOT\"/ready/* \"$QK_ROOT\"/tmp/\n",
                                      0755));
  ASSERT_TRUE(qk::testing::write_file(root("/ready/actptnlist.txt"), "1*M*S1\n3*M*S3\n"));
  ASSERT_TRUE(qk::testing::write_file(root("/ready/ptnlist.txt"), "1*M*S1\n2*M*S2\n"));
  ASSERT_TRUE(qk::testing::write_file(root("/ready/frmlist.txt"), "FRM-A\nFRM-B\n"));
  ASSERT_EQ(qk::make_dirs(root("/tmp"), 01777), 0);

  Seen seen;
  PartitionStatus ps;
  ps.setCallbacks(
      [](void* a, strent* hosts) {
        auto* s = static_cast<Seen*>(a);
        for (auto& n : names(hosts)) s->changed.push_back(n);
      },
      &seen, [](void* a, char* host) { static_cast<Seen*>(a)->deleted.push_back(host); }, &seen);
  PartitionStatus::registerForFRMList(
      [](void* a, strent* frms) { static_cast<Seen*>(a)->frms = names(frms); }, &seen);
  ps.addHost("h1", "1*M*S1");
  ps.addHost("h2", "2*M*S2");
  ps.addHost("h3", "3*M*S3");
  EXPECT_EQ(ps.getHostStatus("h2"), 1) << "a new partition counts as up";
  ps.updateStatus();
  EXPECT_EQ(ps.getHostStatus("h1"), 1);
  EXPECT_EQ(ps.getHostStatus("h2"), 0);
  EXPECT_EQ(ps.getHostStatus("h3"), 1);
  EXPECT_EQ(ps.getHostStatus("h4"), 127);
  EXPECT_EQ(seen.changed, (std::vector<std::string>{"h2"}));
  std::set<std::string> deleted(seen.deleted.begin(), seen.deleted.end());
  EXPECT_EQ(deleted, (std::set<std::string>{"h2", "h3"}))
      << "inactive partitions and partitions the console no longer lists";
  EXPECT_EQ(seen.frms, (std::vector<std::string>{"FRM-A", "FRM-B"}));

  // Without the active list nothing is known about any partition.
  ASSERT_EQ(unlink(root("/ready/actptnlist.txt").c_str()), 0);
  ASSERT_EQ(unlink(root("/tmp/actptnlist.txt").c_str()), 0);
  seen = Seen{};
  ps.updateStatus();
  EXPECT_EQ(ps.getHostStatus("h1"), 127);
  EXPECT_EQ(seen.changed, (std::vector<std::string>{"h1", "h2", "h3"}));
  ps.removeHost("h1");
  EXPECT_EQ(ps.getHostStatus("h1"), 127);
  PartitionStatus::registerForFRMList(nullptr, nullptr);
}

class FrameKeys : public Dms {
 protected:
  void SetUp() override {
    Dms::SetUp();
    ASSERT_EQ(qk::make_dirs(root("/tmp"), 01777), 0);
    // The hand-over program records its frame and key length and answers from a file per
    // frame (no file: it fails before writing a result).
    ASSERT_TRUE(
        qk::testing::write_file(root("/opt/kvor/bin/setkeyonfrm"),
                                "#!/bin/sh\n"
                                "echo \"$1 ${#2} $3\" >> \"$QK_ROOT/pushes\"\n"
                                "[ -f \"$QK_ROOT/answer.$1\" ] || exit 1\n"
                                "cp \"$QK_ROOT/answer.$1\" \"$QK_ROOT/tmp/setkeyresult.txt\"\n",
                                0755));
  }
  void answer(const std::string& frm, const char* text) {
    ASSERT_TRUE(qk::testing::write_file(root("/answer." + frm), text));
  }
  std::string pushes() {
    std::string p = qk::testing::read_file(root("/pushes"));
    unlink(root("/pushes").c_str());
    return p;
  }
  std::vector<uint8_t> key(const std::string& frm) {
    std::lock_guard<std::mutex> g(na->frmKeyMutex);
    auto k = na->frmKeys.find(frm);
    if (k == na->frmKeys.end()) return {};
    auto* b = static_cast<uint8_t*>(k->second.value);
    return std::vector<uint8_t>(b, b + k->second.length);
  }
  std::map<std::string, int> status() {
    std::lock_guard<std::mutex> g(na->frmKeyMutex);
    return na->frmKeyStatus;
  }
};

TEST_F(FrameKeys, KeysFollowTheFrameList) {
  answer("F1", "0");
  answer("F2", "7");
  strent* l = list({"F1", "F2"});
  na->processFRMList(l);
  const std::string len = std::to_string(KVOR_COMMON::kKeyLength);
  const std::string hex = std::to_string(2 * KVOR_COMMON::kKeyLength);
  EXPECT_EQ(pushes(), "F1 " + hex + " " + len + "\nF2 " + hex + " " + len + "\n")
      << "each frame gets its key as hexadecimal text and its length in bytes";
  EXPECT_EQ(status(), (std::map<std::string, int>{{"F1", 1}, {"F2", 0}}));
  EXPECT_NE(na->setKeyOpHandle, nullptr) << "a failed hand-over is retried";
  std::vector<uint8_t> k1 = key("F1");
  ASSERT_EQ(k1.size(), size_t(KVOR_COMMON::kKeyLength));
  EXPECT_NE(k1, key("F2"));

  // The same list again: the same keys, pushed again.
  na->processFRMList(l);
  EXPECT_EQ(key("F1"), k1);
  EXPECT_NE(pushes(), "");
  freestrlst(l);

  // The retry pushes only what failed; once every frame has its key it stops.
  answer("F2", "0");
  na->tryToSetKeyOnFRM();
  EXPECT_EQ(pushes(), "F2 " + hex + " " + len + "\n");
  EXPECT_EQ(status(), (std::map<std::string, int>{{"F1", 1}, {"F2", 1}}));
  EXPECT_EQ(na->setKeyOpHandle, nullptr);

  // F1 leaves the list and loses its key; when it comes back it gets a new one.
  l = list({"F2"});
  na->processFRMList(l);
  freestrlst(l);
  EXPECT_TRUE(key("F1").empty());
  EXPECT_EQ(status().count("F1"), 0u);
  l = list({"F1", "F2"});
  na->processFRMList(l);
  freestrlst(l);
  EXPECT_FALSE(key("F1").empty());
  EXPECT_NE(key("F1"), k1);
}

// The result file is read as it is found and left in place: one left by an earlier run is this
// run's result; without one the hand-over failed and is tried again.
TEST_F(FrameKeys, TheResultFileIsReadAsFoundAndLeftInPlace) {
  strent* l = list({"F3"});  // no answer file: the program fails without a result
  na->processFRMList(l);
  freestrlst(l);
  EXPECT_EQ(status(), (std::map<std::string, int>{{"F3", 0}}));
  EXPECT_NE(na->setKeyOpHandle, nullptr);

  ASSERT_TRUE(qk::testing::write_file(root("/tmp/setkeyresult.txt"), "0"));
  na->tryToSetKeyOnFRM();
  EXPECT_EQ(status(), (std::map<std::string, int>{{"F3", 1}}));
  EXPECT_EQ(access(root("/tmp/setkeyresult.txt").c_str(), F_OK), 0);
  EXPECT_EQ(na->setKeyOpHandle, nullptr) << "every key handed over";

  // A result of 0 counts even when the program's exit status says otherwise.
  ASSERT_TRUE(qk::testing::write_file(
      root("/opt/kvor/bin/setkeyonfrm"),
      "#!/bin/sh\necho 0 > \"$QK_ROOT/tmp/setkeyresult.txt\"\nexit 3\n", 0755));
  l = list({"F3", "F4"});
  na->processFRMList(l);
  freestrlst(l);
  EXPECT_EQ(status(), (std::map<std::string, int>{{"F3", 1}, {"F4", 1}}));
}

}  // namespace
}  // namespace dms_test
