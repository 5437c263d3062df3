// Superblocks, the description of one file system and its usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "rm/fs/disc/fs_disc.h"

namespace fsrm {

namespace {

// Offsets in the ext superblock.
constexpr size_t kExtSize = 1024;
// Byte offsets within the superblock block itself, not the device. The reserved count and the
// three feature words are read as 32-bit little-endian values, the others as 16-bit ones.
constexpr size_t kExtReserved = 8, kExtMountCount = 52, kExtMaxMount = 54, kExtMagic = 56,
                 kExtState = 58, kExtErrors = 60, kExtCompat = 92, kExtIncompat = 96,
                 kExtRoCompat = 100;
constexpr uint32_t kCompatJournal = 0x4;
// Features an ext2 or ext3 driver cannot read: extents, 64-bit, flexible groups, inline data.
constexpr uint32_t kIncompatExt4 = 0x40 | 0x80 | 0x200 | 0x8000;
// Huge files, group descriptor checksums, large directories, metadata checksums.
constexpr uint32_t kRoCompatExt4 = 0x8 | 0x10 | 0x20 | 0x400;
// The reiserfs superblock.
constexpr size_t kReiserSize = 204, kReiserState = 50, kReiserMagic = 52;

// Reads exactly n bytes or fails. A short read moves both the buffer and the offset on by what has
// arrived; end of data (0) counts as failure, so a device that is too small never yields a
// half-filled buffer.
bool pread_all(int fd, uint8_t* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf + got, n - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// stat follows symbolic links, so a link to a block device passes; a path that cannot be examined
// gives false.
bool is_block_device(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace

// On false `out` is untouched; on success it is reset first, so nothing from an earlier parse
// remains.
bool parseExtSuper(const uint8_t* b, size_t n, SuperInfo& out) {
  if (n < kExtSize) return false;
  uint16_t magic = qk::get_le16(b + kExtMagic);
  if (magic != 0xEF53 && magic != 0xEF51) return false;
  out = SuperInfo{};
  out.kind = SuperInfo::kExt;
  out.reservedBlock = qk::get_le32(b + kExtReserved);
  out.mountCount = qk::get_le16(b + kExtMountCount);
  // The 16-bit word is signed: 0xFFFF becomes -1 here, not 65535.
  out.maxMntCount = int16_t(qk::get_le16(b + kExtMaxMount));
  // Only the exact values 0 and 1 get a text; a word such as 2 or 3 leaves fsState empty.
  switch (qk::get_le16(b + kExtState)) {
    case 0:
      out.fsState = "not clean";
      break;
    case 1:
      out.fsState = "clean";
      break;
  }
  switch (qk::get_le16(b + kExtErrors)) {
    case 1:
      out.errorsBehavior = "continue";
      break;
    case 2:
      out.errorsBehavior = "remount-ro";
      break;
    case 3:
      out.errorsBehavior = "panic";
      break;
  }
  // The feature words tell the generations apart; a journal alone makes ext3 of an ext2.
  uint32_t compat = qk::get_le32(b + kExtCompat);
  uint32_t incompat = qk::get_le32(b + kExtIncompat);
  uint32_t rocompat = qk::get_le32(b + kExtRoCompat);
  // The ext4 features must be tested before the journal, since a file system may have both:
  // incompat 0x42 with compat 0x4 is ext4, while incompat 0x2 with compat 0x4 is ext3.
  if ((incompat & kIncompatExt4) || (rocompat & kRoCompatExt4))
    out.vfs = "ext4";
  else if (compat & kCompatJournal)
    out.vfs = "ext3";
  else
    out.vfs = "ext2";
  return true;
}

bool parseReiserSuper(const uint8_t* b, size_t n, SuperInfo& out) {
  if (n < kReiserSize) return false;
  const char* m = reinterpret_cast<const char*>(b + kReiserMagic);
  // The lengths 9 and 10 include the terminating zero byte, so a longer text that merely starts
  // with a signature does not match.
  if (std::memcmp(m, "ReIsErFs", 9) != 0 && std::memcmp(m, "ReIsEr2Fs", 10) != 0) return false;
  out = SuperInfo{};
  out.kind = SuperInfo::kReiser;
  out.vfs = "reiserfs";
  // The numbering differs from ext: here 2, not 0, means not clean.
  switch (qk::get_le16(b + kReiserState)) {
    case 1:
      out.fsState = "clean";
      break;
    case 2:
      out.fsState = "not clean";
      break;
  }
  return true;
}

int readSuper(int fd, SuperInfo& out) {
  uint8_t ext[kExtSize];
  // A failed read at 1024 is not reported; it leads on to the reiserfs attempt just as a missing
  // magic does.
  if (pread_all(fd, ext, sizeof ext, 1024) && parseExtSuper(ext, sizeof ext, out)) return kFsOk;
  uint8_t reiser[kReiserSize];
  if (!pread_all(fd, reiser, sizeof reiser, 65536)) {
    trace(1, "Not a  reiser file system super block");
    return kFsUnsupported;
  }
  // A readable block without a signature still returns kFsOk, with kind kNone. Callers that need a
  // known file system must look at kind as well as at the status.
  if (!parseReiserSuper(reiser, sizeof reiser, out)) out = SuperInfo{};
  return kFsOk;
}

int isSupported(const std::string& devicePath) {
  if (!is_block_device(devicePath)) {
    trace(1, "Device \"%s\" is not supported.", devicePath.c_str());
    return kFsUnsupported;
  }
  int fd = open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    trace(1, "Device \"%s\" is not supported.", devicePath.c_str());
    return kFsCannotOpen;
  }
  SuperInfo s;
  int rc = readSuper(fd, s);
  close(fd);
  if (rc == kFsOk && s.kind != SuperInfo::kNone) {
    trace(1, "Device \"%s\" holds %s.", devicePath.c_str(), s.vfs.c_str());
    return kFsOk;
  }
  trace(1, "Device \"%s\" is not supported.", devicePath.c_str());
  return kFsUnsupported;
}

// ---- usage --------------------------------------------------------------------------------------

int32_t percentUsed(uint64_t used, uint64_t available) {
  uint64_t d = used + available;
  if (d == 0) return 0;
  // In integers, so that an exact percentage is not pushed up by a rounding error.
  unsigned __int128 u100 = (unsigned __int128)used * 100;
  // Adding d - 1 rounds up: used 1 and available 2 give (100 + 2) / 3 = 34, while 50 and 50 give
  // 5099 / 100 = 50 exactly.
  return int32_t((u100 + d - 1) / d);
}

bool findLinuxStat(const std::string& dir, Usage& out) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) {
    trace(0, "statvfs(\"%s\") failed, errno=%d", dir.c_str(), errno);
    return false;
  }
  // f_blocks counts units of f_frsize; f_bsize stands in only when that is zero.
  uint64_t frag = st.f_frsize ? st.f_frsize : st.f_bsize;
  uint64_t used = st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0;
  // The denominator takes f_bavail, not f_bfree, so blocks kept for the superuser count as neither
  // used nor available. With 1000 blocks, 100 free and 50 available, 900 / 950 gives 95.
  out.percentTotUsed = percentUsed(used, st.f_bavail);
  uint64_t nodesUsed = st.f_files >= st.f_ffree ? st.f_files - st.f_ffree : 0;
  out.percentINodeUsed = percentUsed(nodesUsed, st.f_files - nodesUsed);
  // Multiplying before dividing keeps fragments under 1024 bytes from vanishing: 1000 blocks of
  // 512 give 500, where 512 / 1024 alone would be 0.
  out.size = uint64_t(st.f_blocks) * frag / 1024;
  out.blockSize = uint32_t(frag);
  return true;
}

// ---- one file system ----------------------------------------------------------------------------

int findLinuxAttrs(const std::string& devSys, const std::string& devUtf8, const CodeSets& cs,
                   Description& d) {
  d = Description{};
  if (!is_block_device(devSys)) {
    trace(0, "System call stat(devNameSystem, &statbuf) failed");
    return kFsUnsupported;
  }
  int fd = open(devSys.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    trace(0, "Cannot open device \"%s\"", devSys.c_str());
    return kFsCannotOpen;
  }
  d.dev = devUtf8;
  SuperInfo s;
  int rc = readSuper(fd, s);
  close(fd);
  if (rc != kFsOk) return rc;
  // May be empty when no signature was found; a matching table line below replaces it with its own
  // type.
  d.vfs = s.vfs;
  d.fsState = s.fsState;
  if (s.kind == SuperInfo::kExt) {
    d.errorsBehavior = s.errorsBehavior;
    d.reservedBlock = s.reservedBlock;
    d.mountCount = s.mountCount;
    d.maxMntCount = s.maxMntCount;
  }

  // The static table.
  bool fromFstab = false, defaults = false;
  std::vector<MountLine> lines;
  std::string fstab = qk::path("/etc/fstab");
  if (!readMountTable(fstab, lines)) {
    trace(1, "Cannot open file \"%s\"", fstab.c_str());
  } else {
    for (const MountLine& m : lines) {
      // The device is compared as text, so a line that spells it another way is passed over. The
      // first match wins.
      if (!supportedType(m.type) || m.device != devSys) continue;
      d.mountPoint = cs.toUtf8(m.dir);
      d.hasMountPoint = true;
      d.vfs = m.type;
      d.dumpInterval = m.dump;
      d.fsckPass = m.pass;
      defaults = hasOption(m.options, "defaults");
      fromFstab = true;
      break;
    }
  }

  // The current mount: the root file system by its /etc/mtab line, any other by /proc/mounts.
  const MountLine* now = nullptr;
  // Both vectors live outside the blocks that fill them because `now` points into one of them
  // until the end of the function.
  std::vector<MountLine> mtab, mounts;
  std::string mtabPath = qk::path("/etc/mtab");
  if (!readMountTable(mtabPath, mtab)) {
    trace(1, "Cannot open file \"%s\"", mtabPath.c_str());
  } else {
    for (const MountLine& m : mtab)
      if (m.dir == "/" && supportedType(m.type) && m.device == devSys) {
        now = &m;
        break;
      }
  }
  // Also reached for the root file system when mtab is unreadable or has no matching line.
  if (now == nullptr) {
    std::string mountsPath = procFile("mounts");
    if (!readMountTable(mountsPath, mounts)) {
      trace(0, "Cannot open file \"%s\"", mountsPath.c_str());
    } else {
      for (const MountLine& m : mounts)
        if (supportedType(m.type) && cs.toUtf8(m.device) == devUtf8) {
          now = &m;
          break;
        }
    }
  }
  if (now) {
    d.mountDir = cs.toUtf8(now->dir);
    // The static line has precedence for these fields; the current mount supplies them only when
    // fstab had none.
    if (!fromFstab) {
      d.mountPoint = d.mountDir;
      d.hasMountPoint = true;
      d.vfs = now->type;
      d.dumpInterval = now->dump;
      d.fsckPass = now->pass;
    }
    Usage u;
    // The unconverted directory goes to the system call. If it fails, the usage stays zero but the
    // file system still counts as mounted.
    if (findLinuxStat(now->dir, u)) {
      d.size = u.size;
      d.blockSize = u.blockSize;
      d.percentTotUsed = u.percentTotUsed;
      d.percentINodeUsed = u.percentINodeUsed;
    }
    d.mountState = 1;
    const std::string& o = now->options;
    d.permissions = hasOption(o, "rw") || defaults ? "rw" : hasOption(o, "ro") ? "ro" : "";
    // The restricting word is tested first, so a current nodev wins over "defaults" from fstab.
    // With neither word and no "defaults" the text is empty.
    d.noDev = hasOption(o, "nodev") ? "nodev" : hasOption(o, "dev") || defaults ? "dev" : "";
    d.noSuid = hasOption(o, "nosuid") ? "nosuid" : hasOption(o, "suid") || defaults ? "suid" : "";
  }
  return kFsOk;
}

}  // namespace fsrm
