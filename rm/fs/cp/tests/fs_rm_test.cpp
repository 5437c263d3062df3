// ZOV.FileSystem on the framework, with a real ext4 image on a loop device: the harvest makes
// and removes resources from the kernel's partition list (a copy naming only the image), the
// rows follow the file system as it is mounted and unmounted, online/offline mount and unmount
// it, and every refused request gives its code.
#include "rm/fs/cp/fs_rm.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/fs/disc/tests/loop_image.h"
#include "rm/fs/shell/fs_shell.h"
#include "testing/error_text.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;

// Runs the resource class as root against an ext4 image on a loop device, with a temporary root
// holding the partition list and fstab. The fixture prepares these files before start() creates
// the class, because creating it runs the first harvest. Tests then change the files or the mount,
// call refresh() to harvest again, and compare rows, states and the real mount table. OpState is
// followed only after monitorAll(), since unmonitored attributes are not reported.
const RMClassEntry kClasses[] = {{"ZOV.FileSystem", 35}, {nullptr, 0}};
// The responses are made with a sender that does nothing; the tests read the entries, error and
// done mark from the response object itself.
auto noSend = [](RMResponse&, bool) {};

using qk::testing::text_of;

class FsClass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loop devices and mounts need root, so without it the tests are skipped rather than failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    img = std::make_unique<fstest::LoopImage>(root.dir());
    ASSERT_TRUE(img->ok()) << img->why();
    mnt = root("/mnt/data");
    ASSERT_EQ(qk::make_dirs(mnt, 0755), 0);
    ASSERT_EQ(mkdir(root("/proc").c_str(), 0755), 0);
    // Only the partition list is made up. The mounts file links to the kernel's own, so real
    // mounts and unmounts show up in the lookups.
    ASSERT_EQ(symlink("/proc/self/mounts", root("/proc/mounts").c_str()), 0);
    setenv("QK_FS_PROC", root("/proc").c_str(), 1);
    listImage(true);
    ASSERT_TRUE(qk::testing::write_file(root("/etc/fstab"),
                                        img->dev() + " " + mnt + " ext4 defaults 0 2\n"));
  }
  void TearDown() override {
    // fs is a plain pointer into what rmcp owns, so it is cleared before the manager goes. The
    // variable is unset last, so the manager never runs without it.
    fs = nullptr;
    rmcp.reset();
    unsetenv("QK_FS_PROC");
  }
  // The vda line is listed either way and must not become a resource: only() expects exactly one
  // with the image listed, and the count must be 0 without it.
  void listImage(bool on) {
    std::string t = "major minor  #blocks  name\n\n 254 0 1000 vda\n";
    if (on) t += "   7 0 8192 " + img->name() + "\n";
    ASSERT_TRUE(qk::testing::write_file(root("/proc/partitions"), t));
  }
  void start() {
    rmcp = std::make_unique<fsrm::FSrmRmcp>("ZOV.FSRM", 1, kClasses, 7);
    cu_error_t* e = nullptr;
    std::string n = "ZOV.FileSystem";
    // createRCCP takes a writable char*, hence the local string instead of a literal.
    fs = static_cast<fsrm::FileSystemRccp*>(rmcp->createRCCP(n.data(), &e));
    ASSERT_NE(fs, nullptr) << (e ? text_of(e) : "");
    img->willUnmount(mnt);
  }
  // Gives null for no resource as well as for several, so a check against null also checks that
  // there is exactly one.
  fsrm::FileSystemRcp* only() {
    std::vector<RMRcp*> all;
    fs->enumerateRcps(
        [](RMRcp* r, void* a) {
          static_cast<std::vector<RMRcp*>*>(a)->push_back(r);
          return 1;
        },
        &all);
    return all.size() == 1 ? static_cast<fsrm::FileSystemRcp*>(all[0]) : nullptr;
  }
  // One attribute of the resource's row as text.
  std::string attr(fsrm::FileSystemRcp* r, int id) {
    RMAttributeValueResponse resp(0, "", noSend);
    // Goes through the public request, so the id check and the table read are both exercised. A
    // failure comes back as a text in parentheses, which then shows in the failed comparison.
    r->getAttributeValues(&resp, &id, 1);
    const auto& e = resp.entries();
    if (e.size() != 1 || e[0].error.get()) return "(error)";
    switch (e[0].type) {
      case QK_CHAR_PTR:
        return e[0].value.ptr_char ? e[0].value.ptr_char : "(null)";
      case QK_UINT32:
        return std::to_string(e[0].value.val_uint32);
      case QK_INT32:
        return std::to_string(e[0].value.val_int32);
      case QK_UINT64:
        return std::to_string(e[0].value.val_uint64);
      // An array is shown as a number only when it has a single element, as NodeIDs is expected to
      // have here.
      case QK_UINT64_ARRAY:
        return e[0].value.ptr_array && e[0].value.ptr_array->count == 1
                   ? std::to_string(e[0].value.ptr_array->elements[0].val_uint64)
                   : "(array)";
      default:
        return "(type)";
    }
  }
  // The dynamic values as a query with a response gives them: id -> value.
  std::map<int, int64_t> dyn(fsrm::FileSystemRcp* r) {
    std::vector<int> ids = {0, 1, 2, 3};
    RMAttributeValueResponse resp(0, "", noSend);
    // With a response, OpState is given even when unchanged. Ids that are not monitored are left
    // out of the map, so monitorAll() must come first.
    r->reportDynAttributeValues(ids.data(), 4, &resp);
    std::map<int, int64_t> out;
    for (const auto& e : resp.entries())
      out[e.id] = e.type == QK_INT32 ? e.value.val_int32 : int64_t(e.value.val_uint32);
    return out;
  }
  void monitorAll(fsrm::FileSystemRcp* r) {
    rm_monitoring_data d[4] = {{0, 5}, {1, 5}, {2, 5}, {3, 5}};
    RMAttributeValueResponse resp(0, "", noSend);
    // Besides setting the flags, this makes the first report, which stores the derived state as
    // the last one reported. Without it lastReportedState() would stay 0 through online and
    // offline.
    r->startMonitoringResourceAttrs(&resp, d, 4);
    ASSERT_TRUE(resp.isDone());
    for (const auto& e : resp.entries()) ASSERT_EQ(e.error.get(), nullptr) << e.id;
  }
  void refresh() {
    RMSimpleResponse r(0, "", noSend);
    fs->refreshConfig(&r);
    ASSERT_TRUE(r.isDone());
    EXPECT_EQ(r.error(), nullptr);
  }
  // Asks the mount table and not the resource, so the tests can compare what the resource reports
  // with what really happened.
  bool mounted() {
    std::string dir;
    return fsrm::findMtDir(img->dev(), dir) == 0 && dir == mnt;
  }

  qk::testing::TempRoot root;
  std::unique_ptr<fstest::LoopImage> img;
  std::string mnt;
  std::unique_ptr<fsrm::FSrmRmcp> rmcp;
  fsrm::FileSystemRccp* fs = nullptr;
};

TEST_F(FsClass, HarvestMakesTheResourceAndFollowsTheMount) {
  start();
  fsrm::FileSystemRcp* r = only();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(attr(r, fsrm::kName), mnt);
  EXPECT_EQ(attr(r, fsrm::kMountPoint), mnt);
  EXPECT_EQ(attr(r, fsrm::kDev), img->dev());
  EXPECT_EQ(attr(r, fsrm::kVfs), "ext4");
  EXPECT_EQ(attr(r, fsrm::kVariety), "6");
  EXPECT_EQ(attr(r, fsrm::kResourceType), "1");
  // With the image listed in fstab but not mounted, the name and mount point come from fstab,
  // while the mount directory is empty and the size 0. The fsck pass 2 is the last field of the
  // fstab line written in SetUp.
  EXPECT_EQ(attr(r, fsrm::kNodeIDs), std::to_string(rmcp->getNodeId()));
  EXPECT_EQ(attr(r, fsrm::kMountDir), "");
  EXPECT_EQ(attr(r, fsrm::kSize), "0");
  EXPECT_EQ(attr(r, fsrm::kFsckPass), "2");
  EXPECT_EQ(attr(r, fsrm::kFsState), "clean");
  EXPECT_EQ(fs->scheduler()->pendingCount(), 1u) << "the daily harvest";

  // Brought online: mounted, and the state goes through pending online to online.
  monitorAll(r);
  EXPECT_EQ(r->lastReportedState(), fsrm::kOffline);
  RMSimpleResponse on(0, "", noSend);
  r->online(&on, nullptr, nullptr, 0);
  EXPECT_TRUE(on.isDone());
  // No error is expected whatever the mount does, as the response is sent before it is tried;
  // mounted() and the reported state are the real checks.
  EXPECT_EQ(on.error(), nullptr);
  EXPECT_TRUE(mounted());
  EXPECT_EQ(r->lastReportedState(), fsrm::kOnline);

  // The next harvest finds the mount: directory, permissions, size as df says.
  ASSERT_TRUE(qk::testing::write_file(mnt + "/fill", std::string(512 * 1024, 'x')));
  // Writes the file's data out before the harvest and df each read the usage, so that both see the
  // same block counts.
  sync();
  refresh();
  EXPECT_EQ(attr(r, fsrm::kMountDir), mnt);
  EXPECT_EQ(attr(r, fsrm::kPermissions), "rw");
  qk::testing::RunResult df =
      qk::testing::run_program({"/usr/bin/df", "-k", "--output=size,pcent", mnt});
  // Skips the heading line of df. From a second line such as "7000 12%" the stream gives size
  // "7000" and pcent "12%", which is why a percent sign is appended to the reported number below.
  std::istringstream in(df.out.substr(df.out.find('\n') + 1));
  std::string size, pcent;
  in >> size >> pcent;
  EXPECT_EQ(attr(r, fsrm::kSize), size);
  auto d = dyn(r);
  EXPECT_EQ(std::to_string(d[fsrm::kPercentTotUsed]) + "%", pcent);
  EXPECT_EQ(d[fsrm::kOpState], fsrm::kOnline);
  unsigned adds = fs->added();
  refresh();
  EXPECT_EQ(fs->added(), adds) << "an unchanged node adds nothing";

  // Offline while a file is open on it: stuck online, then online again; then offline.
  {
    // The open handle keeps the file system busy, so the unmount is refused. It must be closed
    // before the next offline, which is expected to succeed.
    FILE* f = std::fopen((mnt + "/fill").c_str(), "r");
    ASSERT_NE(f, nullptr);
    RMSimpleResponse off(0, "", noSend);
    r->offline(&off, nullptr, 0);
    EXPECT_TRUE(off.isDone());
    EXPECT_EQ(off.error(), nullptr) << "a failed unmount is told through the state";
    EXPECT_TRUE(mounted());
    // The reported states pass through pending offline and stuck online, but the last report is
    // derived from the mount table, so online is what remains.
    EXPECT_EQ(r->lastReportedState(), fsrm::kOnline);
    std::fclose(f);
  }
  RMSimpleResponse off(0, "", noSend);
  r->offline(&off, nullptr, 0);
  EXPECT_FALSE(mounted());
  EXPECT_EQ(r->lastReportedState(), fsrm::kOffline);
  // Reset of an unmounted file system changes nothing.
  RMSimpleResponse rs(0, "", noSend);
  // The state goes to pending offline, the unmount fails, and the derived state brings it back to
  // offline.
  r->reset(&rs, nullptr);
  EXPECT_EQ(rs.error(), nullptr);
  EXPECT_EQ(r->lastReportedState(), fsrm::kOffline);
  // Online twice: the second mount is refused, the state shows it mounted.
  RMSimpleResponse on1(0, "", noSend), on2(0, "", noSend);
  r->online(&on1, nullptr, nullptr, 0);
  r->online(&on2, nullptr, nullptr, 0);
  EXPECT_TRUE(mounted());
  EXPECT_EQ(r->lastReportedState(), fsrm::kOnline);
  RMSimpleResponse off2(0, "", noSend);
  // One offline is enough after two online requests, which shows that the refused second one did
  // not stack another mount.
  r->offline(&off2, nullptr, 0);
  EXPECT_FALSE(mounted());
}

// Checks both directions: a partition gone from the list takes its resource and row with it, and
// one that comes back gets a resource again.
TEST_F(FsClass, PartitionsComeAndGoWithTheKernelsList) {
  start();
  ASSERT_NE(only(), nullptr);
  listImage(false);
  refresh();
  EXPECT_EQ(fs->getRcpCount(), 0u);
  EXPECT_EQ(fs->getResourceTable()->getRowCount(), 0u) << "the row goes with the resource";
  listImage(true);
  refresh();
  EXPECT_EQ(fs->getRcpCount(), 1u);
  // A restart keeps the resource and its handle.
  qk_resource_handle_t h = *only()->getResourceHandle();
  // The handle was copied by value above because the resource it came from is destroyed here. The
  // temporary root stays, so the second start() finds the tables the first one left.
  fs = nullptr;
  rmcp.reset();
  start();
  ASSERT_NE(only(), nullptr);
  EXPECT_TRUE(cu_rsrcs_are_same_1(only()->getResourceHandle(), &h));
  // Without a partition list, nothing changes and no daily harvest is set.
  unlink(root("/proc/partitions").c_str());
  // The unreadable list ends the harvest with its error before any resource is touched; an unread
  // list must not be taken for an empty one, which would delete the resource.
  EXPECT_EQ(fs->harvest(1), fsrm::kFsCannotOpen);
  EXPECT_EQ(fs->getRcpCount(), 1u);
}

TEST_F(FsClass, WithoutAMountPointItCannotComeOnline) {
  // Replaces the fstab from SetUp before start(), because the first harvest already takes the
  // mount point from it.
  ASSERT_TRUE(qk::testing::write_file(root("/etc/fstab"), "# nothing\n"));
  start();
  fsrm::FileSystemRcp* r = only();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(attr(r, fsrm::kName), "");
  monitorAll(r);
  RMSimpleResponse on(0, "", noSend);
  r->online(&on, nullptr, nullptr, 0);
  EXPECT_EQ(on.error(), nullptr);
  EXPECT_FALSE(mounted());
  // The failed mount is not in the response. The state went to pending online and then back to the
  // offline derived from the mount table.
  EXPECT_EQ(r->lastReportedState(), fsrm::kOffline);
}

TEST_F(FsClass, RefusedRequestsGiveTheirCodes) {
  start();
  fsrm::FileSystemRcp* r = only();
  ASSERT_NE(r, nullptr);
  // Each row gives an id and the code expected from each kind of request, 0 meaning no error. The
  // ids -1 and 32 lie just outside the table's 0 to 31. The same bad id gives 0x10006 for get and
  // set but 0x18000 for notification, since those requests pass checkPersId different codes.
  struct Case {
    const char* what;
    int id;
    uint32_t get, set, notify, monitor;
  } cases[] = {
      {"negative id", -1, 0x10006, 0x10006, 0x18000, 0x18000},
      {"past the table", 32, 0x10006, 0x10006, 0x18000, 0x18000},
      {"Log: not of variety 6", fsrm::kLog, 0x10015, 0x10015, 0x10015, 0},
      {"ManualMode: read-only", fsrm::kManualMode, 0, 0x10005, 0, 0},
      {"Name: read-only like all", fsrm::kName, 0, 0x10005, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RMAttributeValueResponse g(0, "", noSend);
    int id = c.id;
    r->getAttributeValues(&g, &id, 1);
    ASSERT_EQ(g.entries().size(), 1u);
    const cu_error_t* e = g.entries()[0].error.get();
    EXPECT_EQ(e ? uint32_t(e->cu_error_id) : 0u, c.get);

    RMAttributeIdResponse s(0, "", noSend);
    // The value's type does not matter: setAttributeValues refuses by id alone, so the text
    // attribute Name sent as a QK_UINT32 still gives the read-only code.
    rm_attribute_value v{c.id, QK_UINT32, {}};
    r->setAttributeValues(&s, &v, 1);
    ASSERT_EQ(s.entries().size(), 1u);
    e = s.entries()[0].error.get();
    EXPECT_EQ(e ? uint32_t(e->cu_error_id) : 0u, c.set);

    RMAttributeValueResponse n(0, "", noSend);
    r->enablePersResourceAttrsNotification(&n, &id, 1);
    // Enabling a valid id may answer with its value, so only entries with an error count; got
    // stays 0 when there is none.
    uint32_t got = 0;
    for (const auto& x : n.entries())
      if (x.error.get()) got = uint32_t(x.error.get()->cu_error_id);
    EXPECT_EQ(got, c.notify);
  }
  // The ids -1 and 4 are the nearest ones outside the four dynamic attributes, and 2 is a valid
  // one.
  struct Dyn {
    int id;
    uint32_t code;
  } dyns[] = {{-1, 0x18000}, {4, 0x18000}, {2, 0}};
  for (const Dyn& c : dyns) {
    rm_monitoring_data d{c.id, 5};
    RMAttributeValueResponse m(0, "", noSend);
    r->startMonitoringResourceAttrs(&m, &d, 1);
    uint32_t got = 0;
    for (const auto& x : m.entries())
      if (x.error.get()) got = uint32_t(x.error.get()->cu_error_id);
    EXPECT_EQ(got, c.code) << c.id;
  }

  // Class attributes: Variety only; a second Variety in one get has the manager's message.
  int ids[] = {0, 0, 1};
  RMAttributeValueResponse cg(0, "", noSend);
  fs->getClassAttributeValues(&cg, ids, 3);
  ASSERT_EQ(cg.entries().size(), 3u);
  std::vector<std::string> got;
  for (const auto& x : cg.entries()) {
    const cu_error_t* e = x.error.get();
    char buf[32];
    // Each entry becomes one text of id, code and message or value, such as "0:0x0:1" for Variety
    // read as 1, so a single comparison covers them all.
    std::snprintf(buf, sizeof buf, "%d:0x%x:", x.id, e ? unsigned(e->cu_error_id) : 0u);
    got.push_back(buf + (e ? text_of(e) : std::to_string(x.value.val_uint32)));
  }
  // Sorted so that the check does not depend on the order in which values and errors were added to
  // the response.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "0:0x0:1",
                "0:0x18004:2637-006 Attribute \"Variety\" appears in request more than once.\n",
                "1:0x10006:2618-005 The attribute identifier is not valid for the resource "
                "class.\n"}));
  rm_attribute_value cv[2] = {{0, QK_UINT32, {}}, {0, QK_UINT32, {}}};
  RMAttributeIdResponse cs(0, "", noSend);
  fs->setClassAttributeValues(&cs, cv, 2);
  // A repeated id is no special case when setting: both entries are answered, and with the same
  // code, unlike in the get above.
  ASSERT_EQ(cs.entries().size(), 2u);
  for (const auto& x : cs.entries()) {
    ASSERT_NE(x.error.get(), nullptr);
    EXPECT_EQ(uint32_t(x.error.get()->cu_error_id), 0x10005u) << "read-only each time";
  }
  // An unknown handle.
  qk_resource_handle_t bad = *r->getResourceHandle();
  // Flipping one bit of a real handle makes a well-formed one that differs from that of the only
  // resource.
  bad.id[3] ^= 1;
  RMValidateResourceHandlesResponse vr(0, "", noSend);
  fs->validateResourceHandles(&vr, &bad, 1);
  ASSERT_EQ(vr.entries().size(), 1u);
  ASSERT_NE(vr.entries()[0].error.get(), nullptr);
  EXPECT_EQ(uint32_t(vr.entries()[0].error.get()->cu_error_id), 0x10008u);
  // Class names the manager does not serve.
  for (const char* name : {"ZOV.filesystem", "ZOV.Sensor"}) {
    // The first name differs from the served one only in case, so this also shows that class names
    // are compared case-sensitively.
    cu_error_t* e = nullptr;
    std::string n = name;
    EXPECT_EQ(rmcp->createRCCP(n.data(), &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint32_t(e->cu_error_id), 0x10007u);
    EXPECT_EQ(text_of(e), "2637-008 Resource class name \"" + std::string(name) +
                              "\" is not recognized by this resource manager.\n");
    cu_rel_error_1(e);
  }
}

}  // namespace
