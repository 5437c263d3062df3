/*
 * Recognises the distribution from its release file and turns processor-time counters into
 * percentages. getDistroInfo picks the first row of distroList whose file exists, then reads that
 * file in the way the row's id calls for. CpuPercent::update keeps the previous counters in the
 * object, so its result depends on the calls made before it.
 */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/host/hostclass/host_class.h"

namespace hr_host {

namespace {

// The buffer must already hold a terminated string shorter than size. Text that does not fit is
// cut: with size 64 and "SuSE" present, room is 59, which leaves one byte for the terminator.
void append(char* buf, int size, const char* text) {
  if (size <= 0) return;
  size_t have = std::strlen(buf);
  size_t room = size_t(size) - 1 - have;
  std::strncat(buf, text, room);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first run that starts with a digit at the line's start or after a white-space character,
// up to the next white space.
std::string version_word(const char* line) {
  for (const char* p = line; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) continue;
    // In "release 7.3 (x)" the 7 follows a space, so the result is "7.3"; the 8 in "EL8" follows a
    // letter and is passed over.
    if (p != line && !is_space(p[-1])) continue;
    const char* e = p;
    while (*e && !is_space(*e)) ++e;
    return std::string(p, size_t(e - p));
  }
  return {};
}

// Closes the stream on every way out, exceptions included. A copy would close it a second time, so
// it is passed by reference.
struct File {
  FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

void open_release(File& file, const char* installed) {
  file.f = std::fopen(qk::path(installed).c_str(), "r");
  if (file.f == nullptr)
    throw talm_rmf::RMOperError("HostRccp::getDistroInfo", __LINE__, __FILE__, "fopen", errno);
}

}  // namespace

void getDistroInfo(char* name, int nameSize, char* version, int versionSize) {
  if (nameSize > 0) name[0] = 0;
  if (versionSize > 0) version[0] = 0;
  int id = 0;
  const char* file = nullptr;
  for (int i = 0; i < distroListCount; ++i) {
    struct stat st;
    // Only existence is tested here. A file that exists but cannot be opened makes its parser
    // throw; the later rows are not tried.
    if (stat(qk::path(distroList[i].releaseFile).c_str(), &st) != 0) continue;
    id = distroList[i].id;
    file = distroList[i].releaseFile;
    if (distroList[i].displayName[0]) append(name, nameSize, distroList[i].displayName);
    break;
  }
  char line[128];
  switch (id) {
    case 1: {  // Red Hat: the version is a word of the first line
      File f;
      open_release(f, file);
      if (std::fgets(line, sizeof line, f.f) == nullptr)
        throw talm_rmf::RMOperError("HostRccp::getDistroInfo", __LINE__, __FILE__, "fread", EIO);
      std::string v = version_word(line);
      append(version, versionSize, v.empty() ? "Unknown" : v.c_str());
      return;
    }
    case 2: {  // SuSE: the name from the first line, the version from a "VERSION = n" line
      File f;
      open_release(f, file);
      if (std::fgets(line, sizeof line, f.f) == nullptr)
        throw talm_rmf::RMOperError("HostRccp::getDistroInfo", __LINE__, __FILE__, "fread", EIO);
      append(name, nameSize, std::strstr(line, "SLES") ? "SLES" : "SuSE");
      while (std::fgets(line, sizeof line, f.f)) {
        const char* p = line;
        while (is_space(*p)) ++p;
        // Other lines are skipped, but the first line starting with VERSION settles the matter: if
        // no "=" and digit follow, the search ends and "Unknown" is stored below.
        if (std::strncmp(p, "VERSION", 7) != 0) continue;
        p += 7;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != '=') break;
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        const char* e = p;
        while (*e && !is_space(*e)) ++e;
        append(version, versionSize, std::string(p, size_t(e - p)).c_str());
        break;
      }
      if (versionSize > 0 && version[0] == 0) append(version, versionSize, "Unknown");
      return;
    }
    case 5: {  // Debian: the first word of the file, at most 8 characters
      File f;
      open_release(f, file);
      char word[9] = {};
      // The width 8 leaves room for the terminator in word[9], so "trixie/sid" becomes "trixie/s".
      // A file without a word leaves the version empty.
      if (std::fscanf(f.f, "%8s", word) == 1) append(version, versionSize, word);
      return;
    }
    default:
      append(version, versionSize, "Unknown");
      return;
  }
}

void CpuPercent::update(const mt_cpu_times& t) {
  auto delta = [](int64_t now, int64_t& prev) {
    int64_t d = now - prev;
    // The new value is kept even when the counter went backwards, so the next delta starts from
    // there. On the first call the previous values are 0, and the percentages cover the counters'
    // whole totals.
    prev = now;
    return d < 0 ? int64_t(0) : d;
  };
  int64_t di = delta(t.idle, prevIdle);
  int64_t dw = delta(t.wait, prevWait);
  int64_t du = delta(t.user, prevUser);
  int64_t dk = delta(t.kernel, prevKernel);
  int64_t sum = di + dw + du + dk;
  // No counter moved between the samples; this also avoids a division by zero.
  if (sum == 0) {
    idle = 100.0;
    wait = user = kernel = 0.0;
    return;
  }
  user = double(du) * 100.0 / double(sum);
  kernel = double(dk) * 100.0 / double(sum);
  wait = double(dw) * 100.0 / double(sum);
  // Idle is the remainder, so the four add up to 100: deltas of 150 idle, 10 wait, 30 user and 10
  // kernel give user 15, kernel 5, wait 5 and idle 75. Rounding may push it just below zero, hence
  // the clamp.
  idle = 100.0 - user - kernel - wait;
  if (idle < 0.0) idle = 0.0;
}

}  // namespace hr_host
