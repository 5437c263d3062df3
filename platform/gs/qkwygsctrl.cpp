// qkwygsctrl: configures group services for the domain named by QK_CLUSTER_NAME.
//
//   qkwygsctrl -a -p PORT   defines the process-controller subsystem "qkwygs" (the installed
//                           daemon, run as root, socket contact, respawned) and records the
//                           domain's group-services port in /var/qk/<id>/cfg/qkwygs.cfg
//   qkwygsctrl -d           removes the subsystem definition and the port record
//
// Exit 0 on success, 1 with the reason on standard error (the configuration manager reports
// both), 2 on a usage error. A definition left by an earlier run is replaced, so -a may be
// repeated; -d of a domain that is not configured succeeds.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/keb/kebdb.h"
#include "platform/ts/ts_domain.h"

namespace {

constexpr const char* kSubsys = "qkwygs";
constexpr const char* kProgram = "/usr/sbin/talm/bin/qkwygs";

// /var/qk/<id>/cfg/qkwygs.cfg
std::string portFile(const std::string& id) { return ts::domainPath(id, "/cfg/qkwygs.cfg"); }

int usage() {
  std::fprintf(stderr, "usage: qkwygsctrl -a -p PORT\n       qkwygsctrl -d\n");
  return 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "qkwygsctrl: %s\n", why.c_str());
  return 1;
}

struct Db {
  bool ok = keb::keb_ovra_init() == 0;
  ~Db() {
    if (ok) keb::keb_ovra_terminate();
  }
};

int removeDefinition() {
  int rc = keb::kebrmsys_remove(kSubsys);
  if (rc < 0) return fail("cannot remove the subsystem definition");
  return 0;
}

int add(int port, const std::string& id) {
  std::string program = qk::path(kProgram);
  if (::access(program.c_str(), X_OK) != 0)
    return fail(qk::unroot(program) + " is not installed: " + std::strerror(errno));
  keb::KEBsubsys r = keb::defssys();
  std::snprintf(r.subsysname, sizeof r.subsysname, "%s", kSubsys);
  if (program.size() >= sizeof r.path) return fail("program path too long: " + program);
  std::snprintf(r.path, sizeof r.path, "%s", program.c_str());
  r.uid = 0;
  r.contact = 3;  // socket
  r.action = 1;   // respawn
  Db db;
  if (!db.ok) return fail("cannot open the process controller's definitions");
  if (int rc = removeDefinition(); rc != 0) return rc;
  int rc = keb::kebmksys_add(r);
  if (rc != 0) return fail("cannot define subsystem qkwygs (code " + std::to_string(rc) + ")");
  if (!ts::writeFileAtomic(portFile(id), "PORT " + std::to_string(port) + "\n"))
    return fail("cannot write " + qk::unroot(portFile(id)) + ": " + std::strerror(errno));
  return 0;
}

int remove(const std::string& id) {
  Db db;
  if (!db.ok) return fail("cannot open the process controller's definitions");
  if (int rc = removeDefinition(); rc != 0) return rc;
  if (!id.empty() && ::unlink(portFile(id).c_str()) != 0 && errno != ENOENT)
    return fail("cannot remove " + qk::unroot(portFile(id)) + ": " + std::strerror(errno));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
      return usage();
  }
  if (optind != argc || a == d || (d && !portText.empty())) return usage();
  const char* cn = std::getenv("QK_CLUSTER_NAME");
  std::string name = cn ? cn : "";
  std::string id = ts::domainIdOf(name);
  if (d) return remove(id);
  char* end = nullptr;
  long port = portText.empty() ? 0 : std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end || port < 1 || port > 65535) return usage();
  if (name.empty()) return fail("QK_CLUSTER_NAME names no domain");
  if (id.empty()) return fail("domain " + name + " is not in the domain list");
  return add(int(port), id);
}
