// The partition table, the mount tables, code-set conversion and the trace helper.
#include <langinfo.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/qk/path.h"
#include "rm/fs/disc/fs_disc.h"

namespace fsrm {

// While this is null, trace() returns at once, so the functions here also run where no trace
// component has been set up.
talm_base::CTraceComponent* pTrace = nullptr;

void trace(int category, const char* format, ...) {
  if (pTrace == nullptr || !pTrace->isOn(category)) return;
  va_list ap;
  va_start(ap, format);
  pTrace->recordVfmtString(uint32_t(-1), format, ap);
  va_end(ap);
}

// An unset or empty QK_FS_PROC means /proc; with QK_FS_PROC=/tmp/p, "mounts" gives /tmp/p/mounts.
// The variable is read at each call, so a change takes effect at the next table read.
std::string procFile(const char* name) {
  const char* dir = std::getenv("QK_FS_PROC");
  std::string base = dir && *dir ? dir : "/proc";
  return base + "/" + name;
}

// ---- code sets ----------------------------------------------------------------------------------

CodeSets::CodeSets() {
  // nl_langinfo answers for the locale in force now, so setlocale must have run before a CodeSets
  // is built; a later change of locale does not reach the open converters.
  const char* codeset = nl_langinfo(CODESET);
  toUtf8Rc_ = cu_iconv_open_1(codeset, 4, &toUtf8_);
  if (toUtf8Rc_ != 0) toUtf8_ = nullptr;
  toSysRc_ = cu_iconv_open_1(codeset, 5, &toSys_);
  if (toSysRc_ != 0) toSys_ = nullptr;
}

CodeSets::~CodeSets() {
  if (toUtf8_) cu_iconv_close_1(toUtf8_);
  if (toSys_) cu_iconv_close_1(toSys_);
}

// Returns 0 with `out` replaced, or a nonzero code with `out` untouched; 17 stands for a converter
// that could not be opened. The input goes in as a C string, so it ends at its first zero byte.
static int convert(cu_iconv_t* c, const std::string& in, std::string& out) {
  if (c == nullptr) return 17;
  char* text = nullptr;
  size_t len = 0;
  int rc = cu_iconv_str_1(c, 0, in.c_str(), nullptr, &text, &len);
  if (rc == 0 && text) out = text;
  std::free(text);
  if (rc != 0) trace(0, "Conversion of \"%s\" failed", in.c_str());
  return rc;
}

int CodeSets::sysToUtf8(const std::string& in, std::string& out) const {
  return convert(toUtf8_, in, out);
}
int CodeSets::utf8ToSys(const std::string& in, std::string& out) const {
  return convert(toSys_, in, out);
}
// Falls back to the unconverted input, so the caller gets a usable name even when the conversion
// fails.
std::string CodeSets::toUtf8(const std::string& in) const {
  std::string out;
  return sysToUtf8(in, out) == 0 ? out : in;
}
std::string CodeSets::toSys(const std::string& in) const {
  std::string out;
  return utf8ToSys(in, out) == 0 ? out : in;
}

// ---- /proc/partitions ---------------------------------------------------------------------------

std::vector<std::string> partitionNames(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // At most 127 characters remain, so a name always fits `name` with its terminating zero. The
    // rest of a long line is dropped, not read as a further line.
    if (line.size() > 127) line.resize(127);
    int major = 0, minor = 0, blocks = 0;
    char name[128] = {};
    // The heading and blank lines fail at the first number and drop out here.
    if (std::sscanf(line.c_str(), " %d %d %d %127s ", &major, &minor, &blocks, name) != 4) continue;
    size_t n = std::strlen(name);
    // A whole disk ends in a letter; its partitions end in their number.
    if (n == 0 || !std::isdigit(static_cast<unsigned char>(name[n - 1]))) continue;
    // A kernel name never holds these; a table that does is not believed.
    if (std::strchr(name, '/') || name[0] == '.' || name[0] == '-') continue;
    out.emplace_back(name);
  }
  return out;
}

// `out` is emptied first, so a failed open leaves no stale entries. An empty list still returns
// kFsOk.
int getPartitions(std::vector<Partition>& out, const CodeSets& cs) {
  out.clear();
  std::string path = procFile("partitions");
  std::ifstream in(path);
  if (!in) {
    trace(0, "Cannot open file \"%s\"", path.c_str());
    return kFsCannotOpen;
  }
  std::stringstream text;
  text << in.rdbuf();
  for (const std::string& name : partitionNames(text.str())) {
    Partition p;
    p.devSys = "/dev/" + name;
    // A whole disk such as nvme0n1 also ends in a digit and passes the name test, so the device
    // itself is examined here.
    if (isSupported(p.devSys) != kFsOk) continue;
    p.devUtf8 = cs.toUtf8(p.devSys);
    out.push_back(std::move(p));
  }
  trace(1, "Number of current file systems=%d", int(out.size()));
  return kFsOk;
}

// ---- mount tables -------------------------------------------------------------------------------

namespace {

// The kernel writes blanks, tabs, newlines and backslashes of paths as three octal digits.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte: \040 gives 0*64 + 4*8 + 0 = 32,
    // a blank, and \377 gives 255. Anything else after a backslash is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool decimal(const std::string& w, uint32_t& v) {
  // Nine digits reach 999999999 at most, which fits in 32 bits; ten could overflow.
  if (w.empty() || w.size() > 9) return false;
  v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  return true;
}

}  // namespace

// Needs six words and ignores further ones. `out` has meaning only after true, since `dump` may
// already be set when `pass` is refused.
bool splitMountLine(const std::string& line, MountLine& out) {
  std::istringstream in(line);
  std::string w[6];
  for (auto& x : w)
    if (!(in >> x)) return false;
  if (w[0][0] == '#') return false;
  if (!decimal(w[4], out.dump) || !decimal(w[5], out.pass)) return false;
  // Decoding has to follow the split into words: a decoded /mnt/My\040Disk would fall apart at its
  // blank.
  out.device = unescape(w[0]);
  out.dir = unescape(w[1]);
  out.type = w[2];
  out.options = w[3];
  out.raw = line + "\n";
  return true;
}

// False means the file could not be opened; true with an empty `out` means that no line was
// accepted.
bool readMountTable(const std::string& path, std::vector<MountLine>& out, size_t maxLine) {
  out.clear();
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > maxLine) line.resize(maxLine);
    MountLine m;
    if (splitMountLine(line, m)) out.push_back(std::move(m));
  }
  return true;
}

bool supportedType(const std::string& type) {
  return type == "ext2" || type == "ext3" || type == "ext4" || type == "reiserfs";
}

// Compares whole words between commas, so "dev" is not found in "rw,nodev".
bool hasOption(const std::string& options, const char* word) {
  size_t from = 0;
  for (;;) {
    size_t comma = options.find(',', from);
    if (options.compare(from, comma == std::string::npos ? std::string::npos : comma - from,
                        word) == 0)
      return true;
    if (comma == std::string::npos) return false;
    from = comma + 1;
  }
}

// Returns kFsOk with the directory, 1 with an empty one if the device is not mounted, or
// kFsCannotOpen with `mountDir` unchanged.
int findMtDir(const std::string& device, std::string& mountDir, const CodeSets* cs) {
  std::vector<MountLine> lines;
  std::string mtab = qk::path("/etc/mtab");
  // From /etc/mtab just the root entry counts; other mounts are looked up in the kernel's table.
  // An unreadable mtab is passed over.
  if (readMountTable(mtab, lines, 127)) {
    for (const MountLine& m : lines)
      if (m.dir == "/" && supportedType(m.type) && m.device == device) {
        mountDir = m.dir;
        return kFsOk;
      }
  }
  std::string mounts = procFile("mounts");
  if (!readMountTable(mounts, lines, 127)) {
    trace(0, "Cannot open file \"%s\"", mounts.c_str());
    return kFsCannotOpen;
  }
  for (const MountLine& m : lines)
    if (supportedType(m.type) && m.device == device) {
      mountDir = cs ? cs->toUtf8(m.dir) : m.dir;
      return kFsOk;
    }
  mountDir.clear();
  trace(1, "Device \"%s\" is not mounted.", device.c_str());
  return 1;
}

// Unlike findMtDir this has no filter on the type. An empty result means either an unreadable
// table or nothing mounted on exactly this path.
std::string deviceMountedOn(const std::string& dir) {
  std::vector<MountLine> lines;
  if (!readMountTable(procFile("mounts"), lines, 4096)) return "";
  std::string dev;
  for (const MountLine& m : lines)
    if (m.dir == dir) dev = m.device;  // later lines lie on top of earlier ones
  return dev;
}

}  // namespace fsrm
