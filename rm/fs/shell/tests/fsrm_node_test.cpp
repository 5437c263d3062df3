// The file-system manager end to end: an ext4 image on a loop device, named in the node's
// /etc/fstab, is found by ZOV.FSrmd (started by qord through its subsystem), shown by
// showres-api, mounted and unmounted by onres-api and offres-api, and its usage as the client
// library reads it agrees with df run in the node.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "rm/fs/disc/tests/loop_image.h"
#include "rm/fs/shell/tests/mgr_node.h"

namespace {

using mgrnode::eventually;
using qk::testing::RunResult;

class FsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The image outlives the node: the node's namespace (and the mount in it) goes first.
    img = std::make_unique<fstest::LoopImage>(root.dir());
    ASSERT_TRUE(img->ok()) << img->why();
    mnt = root("/mnt/data");
    ASSERT_EQ(qk::make_dirs(mnt, 0755), 0);
    ASSERT_TRUE(qk::testing::write_file(root("/etc/fstab"),
                                        img->dev() + "  " + mnt + "  ext4  defaults  0  2\n"));
    node = std::make_unique<mgrnode::MgrNode>(root);
    ASSERT_TRUE(node->start()) << node->why();
    sel = "Dev == '" + img->dev() + "'";
  }
  void TearDown() override { node.reset(); }
  // Attributes of the image's resource as showres-api prints them, by name.
  std::map<std::string, std::string> show(const std::string& attrs) {
    RunResult r = node->cmd({"showres-api", "-n", "-s", "ZOV.FileSystem::" + sel + "::" + attrs});
    EXPECT_EQ(r.status, 0) << r.out << r.err << node->log();
    std::map<std::string, std::string> out;
    std::string l = r.out.substr(0, r.out.find('\n'));
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
      size_t d = l.find("::", from);
      parts.push_back(l.substr(from, d == std::string::npos ? std::string::npos : d - from));
      if (d == std::string::npos) break;
      from = d + 2;
    }
    for (size_t i = 0; i + 1 < parts.size(); i += 2) out[parts[i]] = parts[i + 1];
    return out;
  }
  // Dynamic attributes through the client library: name -> value.
  std::map<std::string, long long> dyn(const qk_resource_handle_t& h) {
    const char* names[] = {"OpState", "PercentTotUsed", "PercentINodeUsed"};
    vk_query_rsp_t* q = nullptr;
    std::map<std::string, long long> out;
    if (vk_query_d_handle_bp_1(node->s, &q, &h, names, 3) == 0 && q && q[0].vk_error.vk_errnum == 0)
      for (uint32_t i = 0; i < q[0].vk_attr_count; ++i) {
        const vk_attribute_t& a = q[0].vk_attrs[i];
        out[a.vk_at_name] =
            a.vk_at_dtype == QK_INT32 ? a.vk_at_value.val_int32 : a.vk_at_value.val_uint32;
      }
    vk_free_response_1(q);
    return out;
  }
  bool mountedInNode() {
    return node->inNode("cat /proc/mounts").find(img->dev() + " " + mnt) != std::string::npos;
  }

  qk::testing::TempRoot root;
  std::unique_ptr<fstest::LoopImage> img;
  std::unique_ptr<mgrnode::MgrNode> node;
  std::string mnt, sel;
};

TEST_F(FsNode, FoundMountedMeasuredAndUnmounted) {
  auto a = show("Name::Dev::Vfs::MountPoint::MountDir::Variety::ResourceType::FsState::FsckPass");
  EXPECT_EQ(a["Name"], mnt) << node->log();
  EXPECT_EQ(a["Dev"], img->dev());
  EXPECT_EQ(a["Vfs"], "ext4");
  EXPECT_EQ(a["MountPoint"], mnt);
  EXPECT_EQ(a["MountDir"], "");
  EXPECT_EQ(a["Variety"], "6");
  EXPECT_EQ(a["ResourceType"], "1");
  EXPECT_EQ(a["FsState"], "clean");
  EXPECT_EQ(a["FsckPass"], "2");
  std::vector<qk_resource_handle_t> hs = node->enumerate("ZOV.FileSystem", sel.c_str());
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(dyn(hs[0])["OpState"], 2) << "offline";

  // Online: mounted in the node; some data on it; the usage agrees with df.
  RunResult r = node->cmd({"onres-api", "-s", "ZOV.FileSystem::" + sel});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(eventually([&] { return mountedInNode(); }, 15000)) << node->log();
  node->inNode("dd if=/dev/zero of=" + mnt + "/fill bs=1k count=700 && sync");
  std::istringstream df(node->inNode("df -k --output=size,pcent,ipcent " + mnt + " | tail -1"));
  std::string size, pcent, ipcent;
  df >> size >> pcent >> ipcent;
  auto d = dyn(hs[0]);
  EXPECT_EQ(d["OpState"], 1);
  EXPECT_EQ(std::to_string(d["PercentTotUsed"]) + "%", pcent);
  EXPECT_EQ(std::to_string(d["PercentINodeUsed"]) + "%", ipcent);
  EXPECT_GT(d["PercentTotUsed"], 5);
  // A refresh brings the mount into the resource's row.
  r = node->cmd({"reloadres-api", "-c", "ZOV.FileSystem"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  a = show("MountDir::Size::Permissions::NoDev");
  EXPECT_EQ(a["MountDir"], mnt);
  EXPECT_EQ(a["Size"], size);
  EXPECT_EQ(a["Permissions"], "rw");
  EXPECT_EQ(a["NoDev"], "dev");

  // No attribute can be changed.
  r = node->cmd({"setres-api", "-s", "ZOV.FileSystem::" + sel + "::ManualMode::1"});
  EXPECT_NE(r.status, 0) << r.out << r.err;

  // Offline: unmounted.
  r = node->cmd({"offres-api", "-s", "ZOV.FileSystem::" + sel});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(eventually([&] { return !mountedInNode(); }, 15000)) << node->log();
  EXPECT_TRUE(eventually([&] { return dyn(hs[0])["OpState"] == 2; }, 5000));
}

}  // namespace
