// The node's small domain files under /var/qk/cfg and the per-domain directory tree:
//   clusters          one "id name\n" line per cluster the node knows; the line named IW gives
//                     the id of the node outside any peer domain; a peer domain's id has 22
//                     characters and no '-', anything else is a foreign cluster definition
//   default_cluster   the id the node comes up in, one token and a newline ("IW" when empty)
//   current_cluster   the id the node is in now, the same form
//   ConfigRM.autostart, ConfigRM-online.autostart   markers; only their presence counts
// The files are shared with programs outside the daemon: the readers and writers here keep
// their formats byte for byte. They are rewritten in place and their data flushed; no lock is
// taken. Paths are installed absolute paths; each is resolved through qk::path().
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace configrm {

constexpr const char* kDomainFile = "/var/qk/cfg/clusters";
constexpr const char* kDefDomainFile = "/var/qk/cfg/default_cluster";
constexpr const char* kCurDomainFile = "/var/qk/cfg/current_cluster";
constexpr const char* kAutoStartFile = "/var/qk/cfg/ConfigRM.autostart";
constexpr const char* kOnlineAutoStartFile = "/var/qk/cfg/ConfigRM-online.autostart";
constexpr const char* kDebugFile = "/var/qk/cfg/DEBUG";
constexpr const char* kBaseDir = "/var/qk/";
constexpr const char* kNodeDefFile = "/cfg/nodedef.cfg";
constexpr unsigned kDomainFileRoom = 4096;  // the domain list must be shorter than this
constexpr unsigned kDomainIdRoom = 66;      // an id of at most 65 characters and its zero
constexpr int kSubdirCount = 19;
// The directories of a domain's tree below /var/qk/<domain id>, in creation order ("" is the
// domain directory itself).
extern const char* const subdirs[kSubdirCount];
extern const char* const defAutoStartFileContent;
extern const char* const defOnlineAutoStartFileContent;

// Skips white space; 0 when the text then ends or holds '#' or '/' next (no token); else the
// token's start in *text, its length in *length, and 1.
int getToken(char** text, int* length);

// True for a peer-domain id: exactly 22 characters, no '-'.
bool isPeerDomainId(const char* id, size_t length);
// True when `part` can name one entry of /var/qk/ (not empty, not "." or "..", no '/').
bool isSafePathPart(const std::string& part);

// Replaces the content of a marker file with the id and a newline ("IW\n" for null or ""); an
// id ending in a newline gets no second one. An id of more than 63 characters is refused
// (ENAMETOOLONG). Throws RMOperError ("open", "write", "fdatasync").
void changeDomainFile(const char* path, const char* id);
// *out = a new copy (malloc) of the first token of the file (at most 256 bytes are read; ""
// for an empty file). Throws RMOperError ("open", "read", "strdup").
void readDomainFile(const char* path, char** out);
// The id of the IW line of the domain list (comment and blank lines skipped), at most 65
// characters; "" when there is none. Throws RMOperError ("fopen(domains)", "fgets").
void findIWDomainId(char* out);
// Takes peer-domain lines out of the domain list: the one with `id` (when not null) and every
// one whose name has no resource (`hasResource`). Each removed domain's tree /var/qk/<id> and
// link /var/qk/<name> go too. Foreign lines and the IW line stay. Throws RMOperError, the
// daemon's error 22 (2632-042) for a line of fewer than two tokens, 9 (2632-009) for a list of
// 4096 bytes or more.
void cleanupDomainDefn(const char* id, const std::function<bool(const std::string&)>& hasResource);
// 1 when the domain list holds a foreign line, else 0. Errors as cleanupDomainDefn.
int checkForForeignDomainDefn();
// Adds "id name\n" at the end of the domain list (an identical line is not kept twice; a last
// line without its newline gets one). Throws RMOperError, or 9 when the list would not fit.
void addDomainDefn(const char* name, const char* id);
void enableAutoStart();
void disableAutoStart();
void enableOnlineAutoStart();
void disableOnlineAutoStart();

// /var/qk/<domain id> resolved through qk::path().
std::string domainDir(const std::string& id);

}  // namespace configrm
