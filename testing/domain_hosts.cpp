#include "testing/domain_hosts.h"

#include <filesystem>
#include <sstream>

#include "testing/temp_root.h"

namespace qk::testing {

namespace {
// Local root may do everything, local users look; the root users of trusted hosts ("any_root")
// may use the peer-domain class; anyone may read the host's public key.
const char kAcl[] =
    "DEFAULT\n root@LOCALHOST * rw\n LOCALHOST      * r\n\n"
    "ZOV.PeerDomain\n    none:root            *       rw\n"
    "    none:any_root        C       rw\n\n"
    "ZOV.HostPublic\n UNAUTHENT * r\n * * r\n";

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}
}  // namespace

ClusterOptions domain_host_options() {
  ClusterOptions o;
  o.keb_setup = true;
  // The managers, and topology services' builder, which a domain's first version runs.
  o.programs = {"ZOV.ConfigRMd", "ZOV.HostRMd", "qkwyts", "qkwytsctrl", "qkwygs", "qkwygsctrl"};
  return o;
}

bool prepare_domain_host(Cluster& c, int k, std::string* why) {
  std::string n = Cluster::hostname(k) + ": ";
  for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/IW/log", "/var/qk/cfg"})
    std::filesystem::create_directories(c.path(k, d));
  const std::pair<const char*, const char*> files[] = {
      {"/var/qk/cfg/clusters", "IW IW\n"},
      {"/var/qk/cfg/default_cluster", "IW\n"},
      {"/var/qk/cfg/current_cluster", "IW\n"},
      {"/etc/services", "qor 657/tcp\nqor 657/udp\n"},
      {"/var/qk/cfg/qkqor.acls", kAcl}};
  for (const auto& f : files)
    if (!write_file(c.path(k, f.first), f.second)) return fail(why, n + "cannot write " + f.first);
  // kebstart's own answer says why it failed; the host's log may have nothing yet.
  auto started = [&](const char* name) {
    RunResult r = c.start_subsystem(k, name);
    if (r.status == 0) return true;
    fail(why, n + name + ": kebstart status " + std::to_string(r.status) + ": " + r.out + r.err +
                  c.log(k));
    return false;
  };
  if (!started("qkcas")) return false;
  if (!c.until([&] { return host_key(c, k).size() == 2; }, 20000))
    return fail(why, n + "no host key: " + c.log(k));
  // qord takes clients from other hosts.
  RunResult ch = c.on(k, {"kebchsys", "-s", "qkqor", "-a", "-r"});
  if (ch.status != 0) return fail(why, n + "kebchsys: " + ch.err);
  if (!started("qkqor")) return false;
  // The configuration manager answers (no domain yet: "no resources").
  bool up = c.until(
      [&] {
        RunResult r = c.on(k, {"showres-api", "-s", "ZOV.PeerDomain::"});
        return (r.out + r.err).find("2612-023") != std::string::npos;
      },
      30000);
  return up ? true : fail(why, n + "ZOV.PeerDomain does not answer: " + c.log(k));
}

bool prepare_domain_hosts(Cluster& c, int n, std::string* why) {
  for (int k = 1; k <= n; ++k)
    if (!prepare_domain_host(c, k, why)) return false;
  return true;
}

std::vector<std::string> host_key(Cluster& c, int k) {
  RunResult r = c.on(k, {"qksthl", "-l"});
  std::istringstream in(r.out);
  std::string line, method, hex;
  bool mine = false;
  while (std::getline(in, line)) {
    if (line.rfind("Host Identity:", 0) == 0) {
      mine = line.find(" " + Cluster::hostname(k)) != std::string::npos;
    } else if (mine && line.rfind("Identifier Generation Method:", 0) == 0) {
      method = line.substr(line.find(':') + 1);
      method.erase(0, method.find_first_not_of(' '));
    } else if (mine && !method.empty() && hex.empty() && !line.empty() &&
               line.find_first_not_of("0123456789abcdefABCDEFx") == std::string::npos) {
      hex = line;
    }
  }
  if (method.empty() || hex.empty()) return {};
  return {method, hex};
}

bool trust_host(Cluster& c, int a, int b, std::string* why) {
  std::vector<std::string> kb = host_key(c, b);
  if (kb.size() != 2) return fail(why, Cluster::hostname(b) + " has no key");
  for (const std::string& n : {Cluster::hostname(b), Cluster::address(b)}) {
    RunResult r = c.on(a, {"qksthl", "-a", "-n", n, "-m", kb[0], "-p", kb[1]});
    if (r.status != 0) return fail(why, "qksthl -a " + n + ": " + r.out + r.err);
  }
  return true;
}

bool trust_all_hosts(Cluster& c, int n, std::string* why) {
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b)
      if (a != b && !trust_host(c, a, b, why)) return false;
  return true;
}

}  // namespace qk::testing
