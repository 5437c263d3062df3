// File-system discovery: superblocks from crafted bytes, the kernel's and the static tables
// from crafted text, the usage rounding, the mount-table file updates, and a real ext4 image on
// a loop device found, described, mounted and measured against df.
#include "rm/fs/disc/fs_disc.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "rm/fs/disc/tests/loop_image.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using fsrm::SuperInfo;

// One superblock to build and what parsing it must give. The three expected strings are not
// compared when `ok` is false.
struct ExtCase {
  const char* what;
  uint16_t magic, state, errors;
  uint32_t compat, incompat, rocompat;
  bool ok;
  const char* vfs;
  const char* fsState;
  const char* errorsBehavior;
};

TEST(Superblock, ExtGenerationsStatesAndErrors) {
  // Neighbouring rows differ by few bits, to show what decides the type. 0x38 and 0x3c differ by
  // 0x4, which turns ext2 into ext3; adding 0x40 or 0x200 to the incompat word 0x2, or 0x400 to
  // the rocompat word, turns ext3 into ext4. Unknown state and errors words give empty strings,
  // not a refusal.
  const ExtCase cases[] = {
      {"plain ext2", 0xEF53, 1, 1, 0x38, 0, 0, true, "ext2", "clean", "continue"},
      {"earliest magic", 0xEF51, 0, 2, 0, 0, 0, true, "ext2", "not clean", "remount-ro"},
      {"journal alone", 0xEF53, 1, 3, 0x4, 0, 0, true, "ext3", "clean", "panic"},
      {"journal with the usual features", 0xEF53, 1, 1, 0x3c, 0x2, 0, true, "ext3", "clean",
       "continue"},
      {"extents", 0xEF53, 1, 1, 0x3c, 0x42, 0, true, "ext4", "clean", "continue"},
      {"flexible groups", 0xEF53, 1, 1, 0x3c, 0x202, 0, true, "ext4", "clean", "continue"},
      {"metadata checksums only", 0xEF53, 1, 1, 0x3c, 0x2, 0x400, true, "ext4", "clean",
       "continue"},
      {"odd state and errors words", 0xEF53, 7, 9, 0, 0, 0, true, "ext2", "", ""},
      {"no magic", 0x1234, 1, 1, 0, 0, 0, false, "", "", ""},
  };
  for (const ExtCase& c : cases) {
    uint8_t b[1024] = {};
    // The fields are stored little-endian whatever the host's byte order, at their offsets from
    // the start of the superblock.
    qk::put_le32(b + 8, 4242);
    qk::put_le16(b + 52, 17);
    qk::put_le16(b + 54, 0xFFFF);  // -1: no limit
    qk::put_le16(b + 56, c.magic);
    qk::put_le16(b + 58, c.state);
    qk::put_le16(b + 60, c.errors);
    qk::put_le32(b + 92, c.compat);
    qk::put_le32(b + 96, c.incompat);
    qk::put_le32(b + 100, c.rocompat);
    SuperInfo s;
    // A wrong verdict ends the test here, so the expectations below never look at a SuperInfo that
    // was not filled.
    ASSERT_EQ(fsrm::parseExtSuper(b, sizeof b, s), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(s.vfs, c.vfs) << c.what;
    EXPECT_EQ(s.fsState, c.fsState) << c.what;
    EXPECT_EQ(s.errorsBehavior, c.errorsBehavior) << c.what;
    EXPECT_EQ(s.reservedBlock, 4242u);
    EXPECT_EQ(s.mountCount, 17u);
    EXPECT_EQ(s.maxMntCount, -1);
  }
  // The magic is valid and the buffer whole, so the stated length of 1023, one byte short, is the
  // sole ground for refusal.
  uint8_t b[1024] = {};
  qk::put_le16(b + 56, 0xEF53);
  SuperInfo s;
  EXPECT_FALSE(fsrm::parseExtSuper(b, 1023, s)) << "a short read is no superblock";
}

// `len` counts the terminating zero: "ReIsErFs" is 8 characters and 9 bytes. The row with an X
// where that zero belongs shows that a matching prefix is not enough, and the lower-case row that
// case matters. State 5 is neither known value and gives an empty string.
TEST(Superblock, Reiser) {
  struct Case {
    const char* magic;
    size_t len;
    uint16_t state;
    bool ok;
    const char* fsState;
  } cases[] = {
      {"ReIsErFs", 9, 1, true, "clean"}, {"ReIsEr2Fs", 10, 2, true, "not clean"},
      {"ReIsEr2Fs", 10, 5, true, ""},    {"ReIsErFsX", 10, 1, false, ""},
      {"reiserfs", 9, 1, false, ""},
  };
  for (const Case& c : cases) {
    uint8_t b[204] = {};
    std::memcpy(b + 52, c.magic, c.len);
    qk::put_le16(b + 50, c.state);
    SuperInfo s;
    ASSERT_EQ(fsrm::parseReiserSuper(b, sizeof b, s), c.ok) << c.magic;
    if (c.ok) {
      EXPECT_EQ(s.vfs, "reiserfs");
      EXPECT_EQ(s.fsState, c.fsState) << c.magic;
    }
  }
}

// The lines left out fail for different reasons: the heading and the garbage line at their first
// number, sda and sr for ending in a letter, and ../../etc1 for its slashes although it ends in a
// digit.
TEST(Tables, PartitionNamesAreThoseEndingInADigit) {
  const std::string text =
      "major minor  #blocks  name\n"
      "\n"
      "   8        0  488386584 sda\n"
      "   8        1     524288 sda1\n"
      "   8       10     524288 sda10\n"
      " 259        0  976762584 nvme0n1\n"  // a whole disk that ends in a digit all the same
      " 259        1     524288 nvme0n1p1\n"
      "   7        0       8192 loop0\n"
      "   9      127   10000000 md127\n"
      "  11        0    1048575 sr\n"
      "   1        2          3 ../../etc1\n"
      "garbage line 1\n";
  std::vector<std::string> want = {"sda1", "sda10", "nvme0n1", "nvme0n1p1", "loop0", "md127"};
  EXPECT_EQ(fsrm::partitionNames(text), want);
}

// The second accepted row mixes leading blanks, a tab and an escaped blank. The refused ones are a
// comment, a line of five words, a pass that is no number and an empty line. Among the options,
// "ro" inside "errors=remount-ro" and "dev" inside "nodev" must not count as words of their own.
TEST(Tables, MountLinesAndOptions) {
  struct Case {
    const char* line;
    bool ok;
    const char* device;
    const char* dir;
    uint32_t dump, pass;
  } cases[] = {
      {"/dev/sda1 / ext4 rw,relatime 0 1", true, "/dev/sda1", "/", 0, 1},
      {"  /dev/sdb2\t/mnt/My\\040Disk ext3 defaults 1 2", true, "/dev/sdb2", "/mnt/My Disk", 1, 2},
      {"#/dev/sdc1 /x ext2 defaults 0 0", false, "", "", 0, 0},
      {"/dev/sdc1 /x ext2 defaults 0", false, "", "", 0, 0},
      {"/dev/sdc1 /x ext2 defaults 0 x", false, "", "", 0, 0},
      {"", false, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    fsrm::MountLine m;
    ASSERT_EQ(fsrm::splitMountLine(c.line, m), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(m.device, c.device);
    EXPECT_EQ(m.dir, c.dir);
    EXPECT_EQ(m.dump, c.dump);
    EXPECT_EQ(m.pass, c.pass);
  }
  struct Opt {
    const char* options;
    const char* word;
    bool has;
  } opts[] = {
      {"rw,relatime", "rw", true},           {"ro,errors=remount-ro", "rw", false},
      {"rw,errors=remount-ro", "ro", false}, {"rw,nodev,nosuid", "dev", false},
      {"rw,nodev,nosuid", "nodev", true},    {"defaults", "defaults", true},
      {"defaults,noauto", "noauto", true},
  };
  for (const Opt& o : opts) EXPECT_EQ(fsrm::hasOption(o.options, o.word), o.has) << o.options;
}

// The share is used / (used + avail), rounded up: 251 of 1000 is 25.1 % and gives 26, and 1 of
// 1000001 gives 1. In the last row the sum, 2^63, still fits in 64 bits but used * 100 would not.
// With both figures zero the result must be 0, without a division by zero.
TEST(Usage, RoundsUpAsDfDoes) {
  struct Case {
    uint64_t used, avail;
    int32_t pct;
  } cases[] = {
      {251, 749, 26},  // 25.1 %
      {500, 500, 50},  // exact
      {7, 93, 7},      // exact, where 0.07 * 100 is a little above 7 in floating point
      {0, 100, 0},
      {1, 1000000, 1},
      {100, 0, 100},
      {0, 0, 0},  // an empty file system
      {1ull << 62, 1ull << 62, 50},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fsrm::percentUsed(c.used, c.avail), c.pct) << c.used << "/" << c.avail;
}

// The mount-table file, with the kernel's table a test's copy.
class MtabFile : public ::testing::Test {
 protected:
  // The table lists hda10 before hda1, so a comparison by prefix would pick the wrong line for
  // hda1. The proc line has a type that supportedType refuses.
  void SetUp() override {
    setenv("QK_FS_PROC", root("/proc").c_str(), 1);
    ASSERT_TRUE(qk::testing::write_file(root("/proc/mounts"),
                                        "/dev/hda10 /data ext3 rw 0 0\n/dev/hda1 /home ext2 "
                                        "rw,nodev 0 0\nproc /proc proc rw 0 0\n"));
  }
  // The environment belongs to the whole process; left set, the variable would send later tests to
  // this test's directory.
  void TearDown() override { unsetenv("QK_FS_PROC"); }
  qk::testing::TempRoot root;
};

TEST_F(MtabFile, AddsTheDevicesOwnLineAndRemovesOnlyIt) {
  // The hda10 line is here to survive the removal of hda1, whose name is a prefix of its own.
  const std::string before = "/dev/sda1 / ext3 rw 0 0\n/dev/hda10 /data ext3 rw 0 0\n";
  // The unusual mode 0640 makes it visible below whether the rewritten file takes over the old
  // permissions.
  ASSERT_TRUE(qk::testing::write_file(root("/etc/mtab"), before, 0640));
  EXPECT_TRUE(fsrm::writeToMtab("/dev/hda1"));
  EXPECT_EQ(qk::testing::read_file(root("/etc/mtab")),
            before + "/dev/hda1 /home ext2 rw,nodev 0 0\n");
  EXPECT_FALSE(fsrm::writeToMtab("/dev/hda2")) << "a device the kernel does not list adds nothing";

  EXPECT_TRUE(fsrm::removeFromMtab("/dev/hda1"));
  EXPECT_EQ(qk::testing::read_file(root("/etc/mtab")), before);
  struct stat st;
  ASSERT_EQ(stat(root("/etc/mtab").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the new file keeps the old one's permissions";
  EXPECT_NE(access(root("/etc/mtab~").c_str(), F_OK), 0) << "the temporary file is renamed";

  std::string mountDir;
  // The mtab line for hda10 is not the root entry, so this answer comes from the kernel's table.
  EXPECT_EQ(fsrm::findMtDir("/dev/hda10", mountDir), 0);
  EXPECT_EQ(mountDir, "/data");
  EXPECT_EQ(fsrm::findMtDir("/dev/hda1", mountDir), 0) << "found in the kernel's table";
  EXPECT_EQ(mountDir, "/home");
  // The copy of the kernel's table has no sda1, so nothing but the root line of /etc/mtab can give
  // this answer.
  EXPECT_EQ(fsrm::findMtDir("/dev/sda1", mountDir), 0) << "the root line of /etc/mtab";
  EXPECT_EQ(mountDir, "/");
  EXPECT_EQ(fsrm::findMtDir("/dev/hda9", mountDir), 1);
  // The string still held "/" from the call before, so this shows that it is cleared when the
  // device is not found.
  EXPECT_EQ(mountDir, "");
}

TEST_F(MtabFile, ALinkToTheKernelsTableIsLeftAlone) {
  // The link needs its directory to exist first.
  ASSERT_EQ(qk::make_parent_dirs(root("/etc/mtab"), 0755), 0);
  ASSERT_EQ(symlink("/proc/self/mounts", root("/etc/mtab").c_str()), 0);
  EXPECT_FALSE(fsrm::writeToMtab("/dev/hda1"));
  EXPECT_FALSE(fsrm::removeFromMtab("/dev/hda1"));
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell whether a plain file
  // had replaced it.
  ASSERT_EQ(lstat(root("/etc/mtab").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(MtabFile, AFailedRemovalLeavesTheFileAsItWas) {
  // No /etc/mtab at all: nothing is made.
  EXPECT_FALSE(fsrm::removeFromMtab("/dev/hda1"));
  EXPECT_NE(access(root("/etc/mtab").c_str(), F_OK), 0);
  // The temporary file cannot be made (a directory stands in its way): the file stays.
  ASSERT_TRUE(qk::testing::write_file(root("/etc/mtab"), "/dev/hda1 /home ext2 rw 0 0\n"));
  // A directory under the temporary file's name blocks its creation even for root, whom file
  // permissions would not stop.
  ASSERT_EQ(mkdir(root("/etc/mtab~").c_str(), 0755), 0);
  EXPECT_FALSE(fsrm::removeFromMtab("/dev/hda1"));
  EXPECT_EQ(qk::testing::read_file(root("/etc/mtab")), "/dev/hda1 /home ext2 rw 0 0\n");
}

// The calls return the errno value itself. EINVAL marks arguments refused for what they are,
// ENOENT an empty mount point or a device that does not exist.
TEST(MountCalls, RefuseWhatTheyShouldNotTouch) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::write_file(root("/file"), "x"));
  ASSERT_EQ(mkdir(root("/dir").c_str(), 0755), 0);
  struct Case {
    std::string dev, dir, vfs;
    int err;
  } cases[] = {
      {"/dev/null", root("/dir"), "ext4", EINVAL},      // not a block device
      {"-o", root("/dir"), "ext4", EINVAL},             // an option, not a path
      {"/dev/../etc/x", root("/dir"), "ext4", EINVAL},  // leads elsewhere than it says
      {"/tmp/x", root("/dir"), "ext4", EINVAL},         // not a device path
      {"/dev/loop0", "-rf", "ext4", EINVAL},
      {"/dev/loop0", "relative", "ext4", EINVAL},
      {"/dev/loop0", root("/dir"), "tmpfs", EINVAL},  // not a type of this manager
      {"/dev/loop0", "", "ext4", ENOENT},             // no mount point
      {"/dev/nosuchdevice0", root("/dir"), "ext4", ENOENT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fsrm::mountDevice(c.dev, c.dir, c.vfs), c.err) << c.dev << " " << c.dir;
  EXPECT_EQ(fsrm::unmountDevice("/dev/loop0", ""), ENOENT);
  EXPECT_EQ(fsrm::unmountDevice("/dev/loop0", "x/.."), EINVAL);
  // Whatever is mounted on /proc is not this device's.
  EXPECT_EQ(fsrm::unmountDevice("/dev/loop0", "/proc"), EINVAL);
}

// A real image: found in the partition list, described, mounted, measured and unmounted.
class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs; unsetting a variable that was
    // never set does no harm.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Has to come before a test builds its CodeSets, which takes the code set from the current
    // locale.
    setlocale(LC_ALL, "");
    img = std::make_unique<fstest::LoopImage>(root.dir());
    ASSERT_TRUE(img->ok()) << img->why();
    // The kernel's partition list as a copy holding the image's device and a whole disk.
    ASSERT_TRUE(qk::testing::write_file(
        root("/proc/partitions"),
        "major minor  #blocks  name\n\n 254 0 100 vda\n   7 0 8192 " + img->name() + "\n"));
    mnt = root("/mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  }
  void TearDown() override { unsetenv("QK_FS_PROC"); }
  // The partition list from the copy; the mounts from the kernel.
  void useCopiedPartitions() {
    // A link and not a copy, so that mounts made later in the test show up in the table. The
    // directory exists already, because SetUp wrote the partition list into it.
    ASSERT_EQ(symlink("/proc/self/mounts", root("/proc/mounts").c_str()), 0);
    setenv("QK_FS_PROC", root("/proc").c_str(), 1);
  }
  // Members are destroyed in reverse order, so the image is unmounted, detached and deleted before
  // the directory that holds its file goes.
  qk::testing::TempRoot root;
  std::unique_ptr<fstest::LoopImage> img;
  std::string mnt;
};

// Follows one device through its whole life. The order matters: the description is taken before
// the mount and again after it, and the device must be unmounted for the last two checks.
TEST_F(Image, FoundDescribedMountedAndMeasured) {
  useCopiedPartitions();
  fsrm::CodeSets cs;
  std::vector<fsrm::Partition> parts;
  ASSERT_EQ(fsrm::getPartitions(parts, cs), 0);
  // The list also names vda, which ends in a letter and is dropped, so the loop device alone
  // remains.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].devSys, img->dev());
  EXPECT_EQ(parts[0].devUtf8, img->dev());
  EXPECT_EQ(fsrm::isSupported(root("/proc/partitions")), fsrm::kFsUnsupported);

  // In /etc/fstab with "defaults", not mounted yet.
  ASSERT_TRUE(qk::testing::write_file(
      root("/etc/fstab"), "# static table\n" + img->dev() + " " + mnt + " ext4 defaults 1 2\n"));
  fsrm::Description d;
  ASSERT_EQ(fsrm::findLinuxAttrs(img->dev(), img->dev(), cs, d), 0);
  EXPECT_EQ(d.mountPoint, mnt);
  EXPECT_TRUE(d.hasMountPoint);
  EXPECT_EQ(d.vfs, "ext4");
  EXPECT_EQ(d.fsState, "clean");
  EXPECT_EQ(d.errorsBehavior, "continue");
  EXPECT_EQ(d.dumpInterval, 1u);
  EXPECT_EQ(d.fsckPass, 2u);
  // 2 stands for not mounted; the same field turns to 1 once the device is mounted.
  EXPECT_EQ(d.mountState, 2);
  EXPECT_EQ(d.mountDir, "");
  EXPECT_EQ(d.permissions, "");
  EXPECT_GT(d.reservedBlock, 0u) << "mkfs reserves 5 % for root";

  // Mounted by the manager's own call.
  ASSERT_EQ(fsrm::mountDevice(img->dev(), mnt, d.vfs), 0);
  // Registered straight after the mount, so that a failed assertion further down still leaves the
  // unmounting to the image's destructor.
  img->willUnmount(mnt);
  EXPECT_EQ(fsrm::mountDevice(img->dev(), mnt, d.vfs), EBUSY) << "mounted already";
  std::string dir;
  ASSERT_EQ(fsrm::findMtDir(img->dev(), dir), 0);
  EXPECT_EQ(dir, mnt);
  ASSERT_TRUE(qk::testing::write_file(mnt + "/data", std::string(300 * 1024, 'x')));
  // Writes the data out before the figures are read, so that delayed block allocation does not
  // shift the usage between this reading and the one by df.
  sync();
  ASSERT_EQ(fsrm::findLinuxAttrs(img->dev(), img->dev(), cs, d), 0);
  EXPECT_EQ(d.mountState, 1);
  EXPECT_EQ(d.mountDir, mnt);
  EXPECT_EQ(d.permissions, "rw");
  EXPECT_EQ(d.noDev, "dev") << "the defaults of /etc/fstab";
  EXPECT_EQ(d.noSuid, "suid");
  EXPECT_EQ(d.blockSize, 1024u) << "mkfs makes 1 KiB blocks on a small image";

  // The same figures as df.
  qk::testing::RunResult df =
      qk::testing::run_program({"/usr/bin/df", "-k", "--output=size,pcent,ipcent", mnt});
  ASSERT_EQ(df.status, 0) << df.err;
  // Skips the heading, so that the stream starts at the line of figures.
  std::istringstream in(df.out.substr(df.out.find('\n') + 1));
  uint64_t size = 0;
  std::string pcent, ipcent;
  in >> size >> pcent >> ipcent;
  // df -k counts in units of 1024 bytes, so `size` is in KiB as well.
  EXPECT_EQ(d.size, size);
  // df rounds percentages up, so equal text also confirms the rounding of percentUsed on a real
  // file system.
  EXPECT_EQ(std::to_string(d.percentTotUsed) + "%", pcent);
  EXPECT_EQ(std::to_string(d.percentINodeUsed) + "%", ipcent);
  // 300 KiB on an image of 8 MiB is over 3 %, so a result of 0 or 1 would mean that the data was
  // not counted.
  EXPECT_GT(d.percentTotUsed, 1);

  // Busy while a file is open on it.
  {
    // The open stream keeps the file system busy; it must be closed before the unmount below can
    // succeed.
    FILE* f = std::fopen((mnt + "/data").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fsrm::unmountDevice(img->dev(), mnt), EBUSY);
    std::fclose(f);
  }
  // The directory is right and still mounted, so the refusal can come from the device name alone.
  EXPECT_EQ(fsrm::unmountDevice("/dev/loop-other", mnt), EINVAL) << "another device's name";
  EXPECT_EQ(fsrm::unmountDevice(img->dev(), mnt), 0);
  EXPECT_EQ(fsrm::findMtDir(img->dev(), dir), 1);
  EXPECT_EQ(fsrm::unmountDevice(img->dev(), mnt), EINVAL) << "not mounted any more";
}

// Does not call useCopiedPartitions, so the mounts are read from the real /proc, and no /etc/fstab
// is written under the test root.
TEST_F(Image, WithoutAStaticLineTheCurrentMountGivesTheMountPoint) {
  ASSERT_EQ(fsrm::mountDevice(img->dev(), mnt, "ext4"), 0);
  img->willUnmount(mnt);
  fsrm::CodeSets cs;
  fsrm::Description d;
  ASSERT_EQ(fsrm::findLinuxAttrs(img->dev(), img->dev(), cs, d), 0);
  EXPECT_EQ(d.mountPoint, mnt);
  EXPECT_EQ(d.mountDir, mnt);
  EXPECT_EQ(d.vfs, "ext4");
  EXPECT_EQ(d.permissions, "rw");
  EXPECT_EQ(d.noDev, "") << "the kernel's table names neither dev nor nodev";
  EXPECT_EQ(fsrm::unmountDevice(img->dev(), mnt), 0);
  // Neither in /etc/fstab nor mounted: no mount point at all.
  ASSERT_EQ(fsrm::findLinuxAttrs(img->dev(), img->dev(), cs, d), 0);
  // `d` still holds the values of the mounted device, so this also shows that a new call clears
  // what no longer applies.
  EXPECT_FALSE(d.hasMountPoint);
  EXPECT_EQ(d.mountState, 2);
  // A file that is not a block device.
  EXPECT_EQ(fsrm::findLinuxAttrs(root("/proc/partitions"), "x", cs, d), fsrm::kFsUnsupported);
}

TEST_F(Image, OtherFileSystemsAreNotSupported) {
  // Swap space: a block device with a signature of its own.
  fstest::LoopImage swap(root.dir() + "/mnt", 8, "mkswap", {});
  // The swap image goes into a directory of its own because both image files are named fs.img. Its
  // argument list is empty, since the default options are meant for mkfs.ext4.
  ASSERT_TRUE(swap.ok()) << swap.why();
  EXPECT_EQ(fsrm::isSupported(swap.dev()), fsrm::kFsUnsupported);
  // The ext4 image, checked in the same way, shows that loop devices are not refused as such.
  EXPECT_EQ(fsrm::isSupported(img->dev()), 0);
}

}  // namespace
