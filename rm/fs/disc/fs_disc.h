// File-system discovery of the file-system manager: the partitions the kernel lists, the
// superblock test and description of a block device, the static and current mount tables, the
// usage of a mounted file system, the mount-table file updates and the checked mount/unmount
// calls. None of it needs the framework, so it is tested on its own.
//
// Files: /etc/fstab, /etc/mtab and "/etc/mtab~" are installed paths (qk::path applies). The
// kernel's tables "partitions" and "mounts" are read from $QK_FS_PROC when it is set (a test's
// copy), else from /proc. Device paths ("/dev/<kernel name>") and mount directories are the
// machine's own and are used as they stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_sys.h"
#include "platform/tr/trace_manager.h"

namespace fsrm {

// The daemon's trace component ("_FSD"); set by main. Null: nothing is recorded.
extern talm_base::CTraceComponent* pTrace;
// A text record of category Info (1) or Errors (0), when that category is on.
void trace(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Status codes of the discovery steps.
enum : int {
  kFsOk = 0,
  kFsCannotOpen = 294,   // a file or device cannot be opened or read
  kFsUnsupported = 295,  // not a block device, or no supported superblock
};

// The kernel table `name` ("partitions", "mounts"): $QK_FS_PROC/<name> or /proc/<name>.
std::string procFile(const char* name);

// Text conversion between the system code set and UTF-8. A failed or missing conversion keeps
// the text as it is (traced as "Conversion of "%s" failed").
class CodeSets {
 public:
  // Opens both converters for the process's code set (setlocale must have run).
  CodeSets();
  ~CodeSets();
  CodeSets(const CodeSets&) = delete;
  CodeSets& operator=(const CodeSets&) = delete;
  // 0 on success, 17 when the converter is missing, else the conversion status; `out` is the
  // converted text on success and untouched otherwise.
  int sysToUtf8(const std::string& in, std::string& out) const;
  int utf8ToSys(const std::string& in, std::string& out) const;
  // The converted text, or `in` itself when the conversion fails.
  std::string toUtf8(const std::string& in) const;
  std::string toSys(const std::string& in) const;
  // The open statuses (0 opened) of the two converters, for the constructor's trace.
  int toUtf8Status() const { return toUtf8Rc_; }
  int toSysStatus() const { return toSysRc_; }

 private:
  cu_iconv_t* toUtf8_ = nullptr;
  cu_iconv_t* toSys_ = nullptr;
  int toUtf8Rc_ = 0, toSysRc_ = 0;
};

// ---- superblocks ------------------------------------------------------------------------------
// What the superblock of a device says.
struct SuperInfo {
  enum Kind { kNone, kExt, kReiser } kind = kNone;
  std::string vfs;             // "ext2", "ext3", "ext4", "reiserfs", or "" (kNone)
  std::string fsState;         // "clean", "not clean" or ""
  std::string errorsBehavior;  // ext only: "continue", "remount-ro", "panic" or ""
  uint32_t reservedBlock = 0;  // ext only
  uint32_t mountCount = 0;
  int32_t maxMntCount = 0;
};
// The ext superblock: the 1024 bytes at offset 1024 of the device. False when `n` is short or
// the magic (0xEF53, or 0xEF51 of the earliest revisions) is absent.
bool parseExtSuper(const uint8_t* block, size_t n, SuperInfo& out);
// The reiserfs superblock: the 204 bytes at offset 65536. False without a signature.
bool parseReiserSuper(const uint8_t* block, size_t n, SuperInfo& out);

// 0 when the path names a block device holding ext2/3/4 or reiserfs, 294 when it cannot be
// opened, 295 otherwise.
int isSupported(const std::string& devicePath);
// Reads the superblock of an open device. 0, or 295 when neither superblock can be read.
int readSuper(int fd, SuperInfo& out);

// ---- tables -----------------------------------------------------------------------------------
struct Partition {
  std::string devSys;   // "/dev/" + kernel name
  std::string devUtf8;  // the same in UTF-8
  bool matched = false;
};
// The partitions of /proc/partitions whose names end in a digit and hold a supported file
// system. 0, or 294 when the table cannot be read.
int getPartitions(std::vector<Partition>& out, const CodeSets& cs);
// The names of /proc/partitions that count as partitions (the pattern " %d %d %d %s " with a
// name ending in a decimal digit), from the table's text.
std::vector<std::string> partitionNames(const std::string& text);

// One line of a mount table: device, directory, type, options, dump, pass. Octal escapes of
// the kernel's table ("\040") are decoded in the device and the directory.
struct MountLine {
  std::string device, dir, type, options;
  uint32_t dump = 0, pass = 0;
  std::string raw;  // the line as read, with its newline
};
// Splits a line into the six words; false when it has fewer, begins with "#", or the last two
// are not decimal numbers.
bool splitMountLine(const std::string& line, MountLine& out);
// The lines of a mount-table file that split (lines longer than `maxLine` are cut there). False
// when the file cannot be opened.
bool readMountTable(const std::string& path, std::vector<MountLine>& out, size_t maxLine = 255);
// ext2, ext3, ext4 or reiserfs.
bool supportedType(const std::string& type);
// True when the comma-separated options hold the option `word` exactly.
bool hasOption(const std::string& options, const char* word);

// The directory the device is mounted on now: the "/" line of /etc/mtab for the device, else
// the first /proc/mounts line of a supported type for it. 0 with the directory, 1 when not
// mounted, 294 when /proc/mounts cannot be read.
int findMtDir(const std::string& device, std::string& mountDir, const CodeSets* cs = nullptr);
// The device of the topmost mount on `dir` in /proc/mounts ("" when nothing is mounted there).
std::string deviceMountedOn(const std::string& dir);

// ---- usage ------------------------------------------------------------------------------------
struct Usage {
  uint64_t size = 0;  // units of 1024 bytes
  uint32_t blockSize = 0;
  int32_t percentTotUsed = 0;
  int32_t percentINodeUsed = 0;
};
// Rounded up as df rounds them: used * 100 / (used + available), 0 for an empty denominator.
int32_t percentUsed(uint64_t used, uint64_t available);
// The statistics of the file system mounted on `dir`. False when statvfs fails.
bool findLinuxStat(const std::string& dir, Usage& out);

// ---- one file system --------------------------------------------------------------------------
struct Description {
  std::string mountPoint;  // "" when none
  bool hasMountPoint = false;
  std::string mountDir;  // where it is mounted now
  std::string dev;       // UTF-8 device path
  std::string vfs, permissions, fsState, errorsBehavior, noDev, noSuid;
  uint32_t dumpInterval = 0, fsckPass = 0, reservedBlock = 0, mountCount = 0;
  int32_t maxMntCount = 0;
  uint32_t blockSize = 0;
  uint64_t size = 0;
  int mountState = 2;  // 1 mounted, 2 not mounted
  int32_t percentTotUsed = 0, percentINodeUsed = 0;
};
// Gathers the description of a partition from its superblock, /etc/fstab and the current
// mount. 0, 294 (cannot open) or 295 (not a block device / no readable superblock).
int findLinuxAttrs(const std::string& devSys, const std::string& devUtf8, const CodeSets& cs,
                   Description& out);

// ---- mount-table file ---------------------------------------------------------------------------
// Appends the device's line of /proc/mounts to /etc/mtab. Returns true when a line was written.
// Nothing is done when /etc/mtab is a symbolic link (the kernel keeps the table itself).
bool writeToMtab(const std::string& device);
// Removes the device's lines from /etc/mtab through "/etc/mtab~" and a rename. /etc/mtab is
// left as it was on any failure. Returns true when /etc/mtab was replaced.
bool removeFromMtab(const std::string& device);

// ---- mount and unmount --------------------------------------------------------------------------
// Mounts `device` on `dir` with type `vfs` (no flags, no data). The arguments are checked
// first: an absolute device path under /dev that names a block device, an absolute directory,
// a supported type; a failing check is EINVAL, a device or directory that is absent ENOENT, a
// directory that is not one ENOTDIR. Returns 0 or the error number.
int mountDevice(const std::string& device, const std::string& dir, const std::string& vfs);
// Unmounts `dir`, only when the topmost mount there is `device` (else EINVAL). 0 or errno.
int unmountDevice(const std::string& device, const std::string& dir);

}  // namespace fsrm
