#include "rm/config/engine/files/cfd_acl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/files/cfd_files.h"

namespace configrm {

using talm_rmf::RMOperError;

namespace {

const char* kFn = "PeerDomainRccp::updateACLFile";
const char* kACLFile = "/var/qk/cfg/qkqor.acls";
const char* kACLDefault = "/usr/sbin/talm/cfg/qkqor.acls";
const char* kACLNew = "/var/qk/cfg/qkqor.acls.new";
const char* kRootLine = "    none:root            *       rw\n";
const char* kAnyRootLine = "    none:any_root        C       rw\n";
const char* kRootBeforeAnyRoot = "    none:root        *         rw\n";

enum Stanza { kOther, kPeerDomain, kDefault };

// One line as the check sees it (at most its first 255 characters).
struct Parsed {
  bool hasToken = false;
  bool stanza = false;  // its first token starts in the first column
  Stanza which = kOther;
  std::string identity, type, perms;
};

Parsed parse(const std::string& line) {
  Parsed p;
  std::string text = line.substr(0, 255);
  char* s = text.data();
  int len = 0;
  if (!getToken(&s, &len)) return p;
  p.hasToken = true;
  std::string first(s, size_t(len));
  if (s == text.data()) {
    p.stanza = true;
    p.which = first == "ZOV.PeerDomain" ? kPeerDomain : first == "DEFAULT" ? kDefault : kOther;
    return p;
  }
  p.identity = first.substr(0, 127);
  s += len;
  if (getToken(&s, &len)) {
    p.type.assign(s, size_t(len < 3 ? len : 3));
    s += len;
    if (getToken(&s, &len)) p.perms.assign(s, size_t(len < 15 ? len : 15));
  }
  return p;
}

bool goodAnyRoot(const Parsed& p) {
  return (p.type == "C" || p.type == "*") && p.perms.find('r') != std::string::npos &&
         p.perms.find('w') != std::string::npos;
}

// The whole file into `out`: 0, or the errno of the open or read that failed.
int readAll(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return errno;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  return err;
}

void CFDfputs(const char* text, FILE* f) {
  if (std::fputs(text, f) == EOF)
    throw RMOperError(kFn, __LINE__, __FILE__, "fputs", errno ? errno : EIO);
}

}  // namespace

ACLFindings checkACLFile() {
  ACLFindings f;
  std::string data;
  int err = readAll(qk::path(kACLFile), data);
  if (err == ENOENT) return f;
  if (err != 0) throw RMOperError(kFn, __LINE__, __FILE__, "fopen", err);
  std::istringstream in(data);
  Stanza cur = kOther;
  std::string line;
  while (std::getline(in, line)) {
    Parsed p = parse(line);
    if (!p.hasToken) {
      cur = kOther;
      continue;
    }
    if (p.stanza) {
      cur = p.which;
      if (cur == kPeerDomain) f.peerDomain |= 1;
      if (cur == kDefault) f.deflt |= 1;
      continue;
    }
    if (cur == kPeerDomain) {
      if (p.identity == "none:root") f.peerDomain |= 2;
      if (p.identity == "none:any_root") {
        f.peerDomain |= 4;
        if (p.type == "C" || p.type == "*") f.peerDomain |= 8;
        if (p.perms.find('r') != std::string::npos && p.perms.find('w') != std::string::npos)
          f.peerDomain |= 16;
      }
    } else if (cur == kDefault && p.identity == "none:root") {
      f.deflt |= 2;
    }
  }
  return f;
}

bool rewriteACLFile() {
  ACLFindings f = checkACLFile();
  if ((f.peerDomain & 29) == 29 && (f.deflt & 3) == 3) return false;
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(443, uint32_t(f.peerDomain));

  std::string cur = qk::path(kACLFile), tmp = qk::path(kACLNew);
  mode_t mode = 0644;
  struct stat st;
  std::string input;
  int err = readAll(cur, input);
  if (err == 0) {
    if (::stat(cur.c_str(), &st) == 0) mode = st.st_mode & 07777;
  } else if (err == ENOENT) {
    input.clear();
    err = readAll(qk::path(kACLDefault), input);
    // Neither file: qord has only its built-in lines; the stanzas are added to nothing.
    if (err == ENOENT) input.clear(), err = 0;
    if (err != 0) throw RMOperError(kFn, __LINE__, __FILE__, "fopen", err);
  } else {
    throw RMOperError(kFn, __LINE__, __FILE__, "fopen", err);
  }

  FILE* out = std::fopen(tmp.c_str(), "we");
  if (!out) throw RMOperError(kFn, __LINE__, __FILE__, "fopen", errno);
  try {
    ::fchmod(fileno(out), mode);
    Stanza in = kOther;
    bool rootWritten = false, anyRootMet = false, defRootMet = false;
    bool havePd = false, haveDef = false;
    auto close = [&] {
      if (in == kPeerDomain) {
        bool added = false;
        if (!rootWritten) CFDfputs(kRootLine, out), added = true;
        if (!anyRootMet) CFDfputs(kAnyRootLine, out), added = true;
        if (added) CFDfputs("\n", out);
      } else if (in == kDefault && !defRootMet) {
        CFDfputs(kRootLine, out);
      }
      in = kOther;
    };
    size_t at = 0;
    for (;;) {
      if (at >= input.size()) {
        close();
        break;
      }
      size_t nl = input.find('\n', at);
      size_t end = nl == std::string::npos ? input.size() : nl + 1;
      std::string line = input.substr(at, end - at);
      at = end;
      // A last line without its line end gets one, so nothing added can run into it.
      if (line.back() != '\n') line += '\n';
      Parsed p = parse(line.substr(0, line.size() - 1));
      if (!p.hasToken || p.stanza) close();
      if (!p.hasToken) {
        CFDfputs(line.c_str(), out);
      } else if (p.stanza) {
        CFDfputs(line.c_str(), out);
        in = p.which;
        if (in == kPeerDomain) havePd = true, rootWritten = false, anyRootMet = false;
        if (in == kDefault) haveDef = true, defRootMet = false;
      } else if (in == kDefault) {
        CFDfputs(line.c_str(), out);
        if (p.identity == "none:root") defRootMet = true;
      } else if (in == kPeerDomain) {
        if (p.identity == "none:root") {
          if (!rootWritten) CFDfputs(line.c_str(), out);
          rootWritten = true;
        } else if (p.identity == "none:any_root") {
          anyRootMet = true;
          if (!rootWritten) CFDfputs(kRootBeforeAnyRoot, out), rootWritten = true;
          CFDfputs(goodAnyRoot(p) ? line.c_str() : kAnyRootLine, out);
        } else {
          CFDfputs(line.c_str(), out);
        }
      } else {
        CFDfputs(line.c_str(), out);
      }
    }
    if (!haveDef) {
      CFDfputs("DEFAULT\n", out);
      CFDfputs("    root@LOCALHOST       *       rw\n", out);
      CFDfputs("    LOCALHOST            *       r\n", out);
      CFDfputs("    none:root            *       rw\n\n", out);
    }
    if (!havePd) {
      CFDfputs("\nZOV.PeerDomain\n", out);
      CFDfputs(kRootLine, out);
      CFDfputs("    none:any_root        C       rw\n\n", out);
    }
    if (std::fflush(out) != 0) throw RMOperError(kFn, __LINE__, __FILE__, "fflush", errno);
    if (::fsync(fileno(out)) != 0) throw RMOperError(kFn, __LINE__, __FILE__, "fsync", errno);
  } catch (...) {
    std::fclose(out);
    throw;
  }
  if (std::fclose(out) != 0) throw RMOperError(kFn, __LINE__, __FILE__, "fclose", errno);
  if (std::rename(tmp.c_str(), cur.c_str()) != 0)
    throw RMOperError(kFn, __LINE__, __FILE__, "rename", errno);
  return true;
}

void updateACLFile() {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(442);
  if (rewriteACLFile()) refreshSubsystems({"qkqor"});
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(444);
}

}  // namespace configrm
