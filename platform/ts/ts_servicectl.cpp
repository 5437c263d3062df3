// The body of the cluster services' control commands (see ts_servicectl.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/keb/kebdb.h"
#include "platform/ts/ts_domain.h"
#include "platform/ts/ts_servicectl.h"

namespace ts {

namespace {

int usage(const ServiceCtl& s) {
  std::fprintf(stderr, "usage: %s -a -p PORT\n       %s -d\n", s.command, s.command);
  return 2;
}

// Returns the exit code 1, so callers can report and leave in one statement.
int fail(const ServiceCtl& s, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", s.command, why.c_str());
  return 1;
}

// Opens the process controller's definitions on construction and closes them on leaving the scope,
// so every early return in add and remove closes them. A failed open is not closed.
struct Db {
  bool ok = keb::keb_ovra_init() == 0;
  ~Db() {
    if (ok) keb::keb_ovra_terminate();
  }
};

// Only a negative code is a failure; zero and positive codes let the caller go on.
int removeDefinition(const ServiceCtl& s) {
  int rc = keb::kebrmsys_remove(s.subsys);
  if (rc < 0) return fail(s, "cannot remove the subsystem definition");
  return 0;
}

int add(const ServiceCtl& s, int port, const std::string& id) {
  std::string program = qk::path(s.program);
  // Checked before the definitions are opened, so a daemon that is not installed leaves an
  // existing definition in place.
  if (::access(program.c_str(), X_OK) != 0)
    return fail(s, qk::unroot(program) + " is not installed: " + std::strerror(errno));
  keb::KEBsubsys r = keb::defssys();
  std::snprintf(r.subsysname, sizeof r.subsysname, "%s", s.subsys);
  // The terminating null needs a byte too, hence >=; snprintf would otherwise cut the path
  // silently and define another program.
  if (program.size() >= sizeof r.path) return fail(s, "program path too long: " + program);
  std::snprintf(r.path, sizeof r.path, "%s", program.c_str());
  r.uid = 0;
  r.contact = 3;  // socket
  r.action = 1;   // respawn
  Db db;
  if (!db.ok) return fail(s, "cannot open the process controller's definitions");
  // Must precede the add, which then finds no definition from an earlier run.
  if (int rc = removeDefinition(s); rc != 0) return rc;
  int rc = keb::kebmksys_add(r);
  if (rc != 0)
    return fail(s, std::string("cannot define subsystem ") + s.subsys + " (code " +
                       std::to_string(rc) + ")");
  // Comes last, so the port is recorded only once the subsystem is defined.
  if (!ts::writeFileAtomic(s.portFile(id), "PORT " + std::to_string(port) + "\n"))
    return fail(s, "cannot write " + qk::unroot(s.portFile(id)) + ": " + std::strerror(errno));
  return 0;
}

int remove(const ServiceCtl& s, const std::string& id) {
  Db db;
  if (!db.ok) return fail(s, "cannot open the process controller's definitions");
  if (int rc = removeDefinition(s); rc != 0) return rc;
  // An empty id means no configured domain, hence no port file to name. ENOENT counts as removed,
  // so -d can be repeated.
  if (!id.empty() && ::unlink(s.portFile(id).c_str()) != 0 && errno != ENOENT)
    return fail(s, "cannot remove " + qk::unroot(s.portFile(id)) + ": " + std::strerror(errno));
  return 0;
}

}  // namespace

int serviceCtlMain(int argc, char** argv, const ServiceCtl& s) {
  bool a = false, d = false;
  std::string portText;
  int c;
  while ((c = ::getopt(argc, argv, "adp:")) != -1) {
    if (c == 'a')
      a = true;
    else if (c == 'd')
      d = true;
    else if (c == 'p')
      portText = optarg;
    else
      return usage(s);
  }
  // a == d refuses both "neither given" and "both given".
  if (optind != argc || a == d || (d && !portText.empty())) return usage(s);
  const char* cn = std::getenv("QK_CLUSTER_NAME");
  std::string name = cn ? cn : "";
  std::string id = ts::domainIdOf(name);
  // Taken before the port and name checks, which apply only to -a.
  if (d) return remove(s, id);
  char* end = nullptr;
  long port = portText.empty() ? 0 : std::strtol(portText.c_str(), &end, 10);
  // The empty test comes first because end is still null then. "80x" stops at the x and is
  // refused, and a number too large for long comes back as LONG_MAX, outside the range.
  if (portText.empty() || *end || port < 1 || port > 65535) return usage(s);
  if (name.empty()) return fail(s, "QK_CLUSTER_NAME names no domain");
  if (id.empty()) return fail(s, "domain " + name + " is not in the domain list");
  return add(s, int(port), id);
}

}  // namespace ts
