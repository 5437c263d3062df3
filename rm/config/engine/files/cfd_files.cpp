/*
 * Reads and edits the domain list, the one-id files and the autostart markers of a node. Edits of
 * the list share one path: openDomainList reads it whole into a string and keeps the descriptor
 * open, lineAt splits it line by line, and rewrite puts the changed string back through the same
 * descriptor. The helpers close that descriptor before they throw, so callers close it only on the
 * normal way out. findIWDomainId has its own line reader, which skips blank and comment lines.
 */
#include "rm/config/engine/files/cfd_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_command.h"
#include "rm/config/engine/core/cfd_error.h"

namespace configrm {

using talm_rmf::RMOperError;

// Each parent stands before its children, so the directories can be made front to back one level
// at a time. kSubdirCount must change along with the entries: a count that is too high would leave
// null pointers at the end.
const char* const subdirs[kSubdirCount] = {"",
                                           "/log",
                                           "/log/vk",
                                           "/log/vk/ZOV.ConfigRM",
                                           "/log/qkwyts",
                                           "/log/qkwygs",
                                           "/cfg",
                                           "/cfg/rmdefs",
                                           "/run",
                                           "/run/vk",
                                           "/run/vk/ZOV.ConfigRM",
                                           "/run/qkwyts",
                                           "/run/qkwygs",
                                           "/soc",
                                           "/soc/vk",
                                           "/lck",
                                           "/lck/vk",
                                           "/registry",
                                           "/registry/local_tree"};
const char* const defAutoStartFileContent =
    "Do not remove this file as long as the node is defined to any domains.\n";
const char* const defOnlineAutoStartFileContent =
    "Do not remove this file as long as the node is online in a peer domain.\n";

// *text is left at the token's start, not behind it, so the caller adds *length before asking for
// the next one: "  ab cd" gives "ab" and 2. When 0 is returned, neither argument has changed.
int getToken(char** text, int* length) {
  char* p = *text;
  while (*p && std::isspace((unsigned char)*p)) ++p;
  // Only the first character is tested, so "a/b" is still one token.
  if (*p == 0 || *p == '#' || *p == '/') return 0;
  char* e = p;
  while (*e && !std::isspace((unsigned char)*e)) ++e;
  *text = p;
  *length = int(e - p);
  return 1;
}

bool isPeerDomainId(const char* id, size_t length) {
  return length == 22 && std::memchr(id, '-', length) == nullptr;
}

bool isSafePathPart(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos;
}

// The id is not checked here; a caller that got it from outside tests it with isSafePathPart
// first.
std::string domainDir(const std::string& id) { return qk::path(std::string(kBaseDir) + id); }

namespace {

// Writes all of `data` at the start of the descriptor and cuts the file there.
void rewrite(int fd, const std::string& data, const char* call) {
  size_t done = 0;
  while (done < data.size()) {
    // Reading the list has moved the descriptor's offset to the end, so the write names its own
    // offset, counted from 0.
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of no bytes is treated as EIO, as retrying it could loop for ever.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw RMOperError("PeerDomainRccp::changeDomainList", __LINE__, __FILE__, call, err);
    }
    done += size_t(n);
  }
  // Without the cut, a list that became shorter would keep the tail of the old content after its
  // last line.
  if (::ftruncate(fd, off_t(data.size())) != 0 || ::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw RMOperError("PeerDomainRccp::changeDomainList", __LINE__, __FILE__, call, err);
  }
}

// Opens the domain list for reading and writing and reads it whole (it must be shorter than
// the list's room). The descriptor stays open for the rewrite; the caller closes it.
int openDomainList(const char* function, const char* openCall, std::string& data) {
  std::string p = qk::path(kDomainFile);
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw RMOperError(function, __LINE__, __FILE__, openCall, errno);
  char buf[kDomainFileRoom];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw RMOperError(function, __LINE__, __FILE__, "read(domains)", err);
    }
    if (n == 0) break;
    have += size_t(n);
    // A full buffer is refused even if the file ends exactly there, so a list of 4095 bytes is
    // read and one of 4096 is not.
    if (have == sizeof buf) {
      ::close(fd);
      CFDException(function, __LINE__, __FILE__, CFD_E_BUFFER, CFDMSG_2632_009);
    }
  }
  data.assign(buf, have);
  return fd;
}

// One line of the list as offsets into the whole text, so that erasing from start to next takes
// the newline along.
struct Line {
  size_t start, end;  // [start, end) without its newline; `next` after the newline
  size_t next;
  bool hasId = false, hasName = false;
  std::string id, name;
};

// For "ab IW\ncd X\n" and start 0, end is 5 and next is 6. A last line without a newline gets next
// equal to the text's size, which ends the callers' loops. Tokens after the second are ignored.
Line lineAt(const std::string& data, size_t start) {
  Line l;
  l.start = start;
  size_t nl = data.find('\n', start);
  l.end = nl == std::string::npos ? data.size() : nl;
  l.next = nl == std::string::npos ? data.size() : nl + 1;
  std::string text = data.substr(start, l.end - start);
  char* p = text.data();
  int len = 0;
  if (getToken(&p, &len)) {
    l.hasId = true;
    l.id.assign(p, size_t(len));
    p += len;
    if (getToken(&p, &len)) {
      l.hasName = true;
      l.name.assign(p, size_t(len));
    }
  }
  return l;
}

[[noreturn]] void badFormat(const char* function, int fd) {
  ::close(fd);
  CFDException(function, __LINE__, __FILE__, CFD_E_FILE_FORMAT, CFDMSG_2632_042, kDomainFile);
}

// The tree is found by the domain's id and the link by its name; a link that is already gone is no
// error.
void removeDomainFiles(const std::string& id, const std::string& name) {
  // The list is shared with other programs: a token that would reach outside /var/qk/ is never
  // used as a path.
  if (isSafePathPart(id)) remove_tree(domainDir(id));
  if (isSafePathPart(name)) ::unlink(qk::path(std::string(kBaseDir) + name).c_str());
}

void createMarker(const char* path, const char* text) {
  std::string p = qk::path(path);
  struct stat st;
  // An existing marker is left untouched, whatever it holds.
  if (::stat(p.c_str(), &st) == 0) return;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Another process may create the marker between the stat and the open; it then exists, which
    // is all that is wanted.
    if (errno == EEXIST) return;
    throw RMOperError("PeerDomainRccp::enableAutoStart", __LINE__, __FILE__, "open", errno);
  }
  ::fchmod(fd, 0644);
  size_t n = std::strlen(text);
  ssize_t w = ::write(fd, text, n);
  if (w != ssize_t(n)) {
    int err = w < 0 ? errno : EIO;
    ::close(fd);
    throw RMOperError("PeerDomainRccp::enableAutoStart", __LINE__, __FILE__, "write", err);
  }
  ::close(fd);
}

}  // namespace

void changeDomainFile(const char* path, const char* id) {
  char rec[kDomainIdRoom];
  const char* v = (id && *id) ? id : "IW";
  size_t n = std::strlen(v);
  bool hasNl = n > 0 && v[n - 1] == '\n';
  // The limit leaves room in rec: 63 characters, the newline and the zero take 65 of its 66 bytes.
  // It has to be tested before the copy.
  if (n - (hasNl ? 1 : 0) > 63)
    throw RMOperError("PeerDomainRccp::changeDomainFile", __LINE__, __FILE__, "write",
                      ENAMETOOLONG);
  std::memcpy(rec, v, n);
  // From here n counts the newline too, so "IW" is written as 3 bytes; the closing zero is not
  // written.
  if (!hasNl) rec[n++] = '\n';
  rec[n] = 0;
  std::string p = qk::path(path);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw RMOperError("PeerDomainRccp::changeDomainFile", __LINE__, __FILE__, "open", errno);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, rec + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int err = w < 0 ? errno : EIO;
      ::close(fd);
      throw RMOperError("PeerDomainRccp::changeDomainFile", __LINE__, __FILE__, "write", err);
    }
    done += size_t(w);
  }
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw RMOperError("PeerDomainRccp::changeDomainFile", __LINE__, __FILE__, "fdatasync", err);
  }
  ::close(fd);
}

// The caller releases *out with free. It is null whenever this throws.
void readDomainFile(const char* path, char** out) {
  *out = nullptr;
  std::string p = qk::path(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw RMOperError("PeerDomainRccp::readDomainFile", __LINE__, __FILE__, "open", errno);
  char buf[257];
  size_t have = 0;
  // One byte of buf stays free for the closing zero, which lands at index 256 at most.
  while (have < 256) {
    ssize_t n = ::read(fd, buf + have, 256 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw RMOperError("PeerDomainRccp::readDomainFile", __LINE__, __FILE__, "read", err);
    }
    if (n == 0) break;
    have += size_t(n);
  }
  ::close(fd);
  buf[have] = 0;
  // Only blanks and tabs are skipped, so a file that begins with a newline yields "".
  char* s = buf;
  while (*s == ' ' || *s == '\t') ++s;
  char* e = s;
  while (*e && !std::isspace((unsigned char)*e)) ++e;
  *e = 0;
  *out = ::strdup(s);
  if (!*out)
    throw RMOperError("PeerDomainRccp::readDomainFile", __LINE__, __FILE__, "strdup", ENOMEM);
}

// `out` must have room for kDomainIdRoom bytes. It is emptied first, so a list without the wanted
// line leaves "".
void findIWDomainId(char* out) {
  out[0] = 0;
  std::string p = qk::path(kDomainFile);
  FILE* f = std::fopen(p.c_str(), "re");
  if (!f)
    throw RMOperError("PeerDomainRccp::findIWDomainId", __LINE__, __FILE__, "fopen(domains)",
                      errno);
  char line[128];
  for (;;) {
    if (!std::fgets(line, sizeof line, f)) {
      if (std::ferror(f)) {
        int err = errno ? errno : EIO;
        std::fclose(f);
        throw RMOperError("PeerDomainRccp::findIWDomainId", __LINE__, __FILE__, "fgets", err);
      }
      break;
    }
    char* s = line;
    while (*s && std::isspace((unsigned char)*s)) ++s;
    if (*s == 0 || *s == '#') continue;
    char* idEnd = s;
    while (*idEnd && !std::isspace((unsigned char)*idEnd)) ++idEnd;
    if (*idEnd == 0) continue;  // no white space after the id: no name
    char* name = idEnd;
    while (*name && std::isspace((unsigned char)*name)) ++name;
    char* nameEnd = name;
    while (*nameEnd && !std::isspace((unsigned char)*nameEnd)) ++nameEnd;
    // The length test keeps a longer name such as "IWX" from matching, since strncmp looks at two
    // characters only.
    if (nameEnd - name == 2 && std::strncmp(name, "IW", 2) == 0) {
      size_t n = size_t(idEnd - s);
      // A longer id is cut to 65 characters so that its zero still fits.
      if (n > kDomainIdRoom - 1) n = kDomainIdRoom - 1;
      std::memcpy(out, s, n);
      out[n] = 0;
      break;
    }
  }
  std::fclose(f);
}

void cleanupDomainDefn(const char* id, const std::function<bool(const std::string&)>& hasResource) {
  const char* fn = "PeerDomainRccp::cleanupDomainDefn";
  std::string data;
  int fd = openDomainList(fn, "open(domains)", data);
  bool removed = false;
  size_t at = 0;
  while (at < data.size()) {
    Line l = lineAt(data, at);
    if (!l.hasId || !l.hasName) badFormat(fn, fd);
    // The tests run in order: the IW line and foreign lines stay whatever the arguments say. The
    // line with the given id goes even if its name has a resource, and an empty `hasResource` lets
    // every peer-domain line go.
    bool keep = l.name == "IW" || !isPeerDomainId(l.id.data(), l.id.size()) ||
                ((id == nullptr || l.id != id) && hasResource && hasResource(l.name));
    if (keep) {
      at = l.next;
      continue;
    }
    removeDomainFiles(l.id, l.name);
    // `at` stays as it is, because the following line has moved up to this offset.
    data.erase(l.start, l.next - l.start);
    removed = true;
  }
  // An unchanged list is not written at all.
  if (removed) rewrite(fd, data, "write(domains)");
  ::close(fd);
}

int checkForForeignDomainDefn() {
  const char* fn = "PeerDomainRccp::checkForForeignDomainDefn";
  std::string data;
  int fd = openDomainList(fn, "open", data);
  int foreign = 0;
  for (size_t at = 0; at < data.size();) {
    Line l = lineAt(data, at);
    if (!l.hasId || !l.hasName) badFormat(fn, fd);
    // The IW line is excepted because its id need not have the form of a peer-domain id.
    if (l.name != "IW" && !isPeerDomainId(l.id.data(), l.id.size())) {
      foreign = 1;
      break;
    }
    at = l.next;
  }
  ::close(fd);
  return foreign;
}

void addDomainDefn(const char* name, const char* id) {
  const char* fn = "PeerDomainRccp::addDomainDefn";
  std::string data;
  int fd = openDomainList(fn, "open(domains)", data);
  for (size_t at = 0; at < data.size();) {
    Line l = lineAt(data, at);
    // Both tokens must match; a line with the same id and another name stays.
    if (l.hasId && l.hasName && l.id == id && l.name == name)
      data.erase(l.start, l.next - l.start);
    else
      at = l.next;
  }
  // Otherwise the new entry would run into the last line, and "cd X" and "ef Y" would be read as
  // one line "cd Xef Y".
  if (!data.empty() && data.back() != '\n') data += '\n';
  std::string entry = std::string(id) + " " + name + "\n";
  // The same bound as in openDomainList, so a list written here can be read again. It is tested
  // before the write, which leaves the file unchanged on refusal.
  if (data.size() + entry.size() >= kDomainFileRoom) {
    ::close(fd);
    CFDException(fn, __LINE__, __FILE__, CFD_E_BUFFER, CFDMSG_2632_009);
  }
  data += entry;
  rewrite(fd, data, "write(domains)");
  ::close(fd);
}

void enableAutoStart() { createMarker(kAutoStartFile, defAutoStartFileContent); }
void enableOnlineAutoStart() { createMarker(kOnlineAutoStartFile, defOnlineAutoStartFileContent); }
// The result of unlink is ignored, so removing a marker that does not exist does nothing.
void disableAutoStart() { ::unlink(qk::path(kAutoStartFile).c_str()); }
void disableOnlineAutoStart() { ::unlink(qk::path(kOnlineAutoStartFile).c_str()); }

}  // namespace configrm
