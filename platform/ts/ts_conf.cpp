/*
 * Derives the engine's configuration text from a machine list without touching any file.
 * linkCount() and linkMask() settle which links exist, and both formatCorosyncConf() and
 * engineAddresses() follow them, so the addresses that movedLinks() compares are the ones that
 * would be written. The mask movedLinks() returns has the form of the omitLinks argument, with bit
 * l for link l.
 */
#include "platform/ts/ts_conf.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

namespace ts {

LocalSettings parseLocalSettings(const std::string& text) {
  LocalSettings s;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string key, value;
    // A line with fewer than two words is skipped. Where a key is repeated, the last recognised
    // value wins, and a value other than yes or no changes nothing.
    if (!(w >> key >> value) || key[0] == '#') continue;
    if (key == "sched_rr") {
      if (value == "yes") s.schedRr = 1;
      if (value == "no") s.schedRr = 0;
    }
  }
  return s;
}

std::string placeholderAddress(int link, int node) {
  return "127." + std::to_string(link + 1) + "." + std::to_string((node >> 8) & 0xff) + "." +
         std::to_string(node & 0xff);
}

int linkCount(const MachineList& ml) { return std::max(1, linkSpan(ml)); }

uint32_t linkMask(const MachineList& ml) {
  // Link 0 alone matches the minimum of 1 that linkCount() returns for an empty list.
  if (ml.networks.empty()) return 1;
  uint32_t m = 0;
  for (const Network& n : ml.networks)
    if (n.link >= 0 && n.link < 32) m |= 1u << n.link;
  return m;
}

namespace {

std::vector<int> confNodes(const MachineList& ml, int localNode) {
  std::vector<int> nodes = ml.nodes();
  // The local node may have no adapter in the list, yet it needs an entry of its own. Sorting
  // again puts it in its place by number.
  if (std::find(nodes.begin(), nodes.end(), localNode) == nodes.end()) {
    nodes.push_back(localNode);
    std::sort(nodes.begin(), nodes.end());
  }
  return nodes;
}

}  // namespace

std::map<std::pair<int, int>, std::string> engineAddresses(const MachineList& ml, int localNode) {
  std::map<std::pair<int, int>, std::string> out;
  const int links = linkCount(ml);
  const uint32_t run = linkMask(ml);
  for (int node : confNodes(ml, localNode))
    for (int l = 0; l < links; ++l) {
      // linkCount() is a span and may cover gaps: networks on links 0 and 2 give 3 links and the
      // mask 101 in binary, so link 1 is passed over.
      if (!(run >> l & 1u)) continue;
      const Adapter* a = ml.find(l, node);
      out[{l, node}] = a ? a->address : placeholderAddress(l, node);
    }
  return out;
}

uint32_t movedLinks(const MachineList& prev, const MachineList& next, int localNode) {
  std::map<std::pair<int, int>, std::string> before = engineAddresses(prev, localNode);
  uint32_t moved = 0;
  for (const auto& [key, address] : engineAddresses(next, localNode)) {
    auto it = before.find(key);
    // A node or link found in just one of the lists is no move. A node that swaps a placeholder
    // for a real adapter, or the reverse, does count, because the engine is given another address.
    if (it != before.end() && it->second != address && key.first < 32) moved |= 1u << key.first;
  }
  return moved;
}

std::string formatCorosyncConf(const MachineList& ml, int localNode, const std::string& hostName,
                               const ConfPaths& paths, const LocalSettings& local,
                               uint32_t omitLinks) {
  const int links = linkCount(ml);
  const unsigned token = tokenMs(ml);
  std::string s;
  s += "# Written by qkwyts from the domain's machine list; rewritten on every start and\n";
  s += "# refresh.\n";
  s += "totem {\n";
  s += "\tversion: 2\n";
  s += "\tcluster_name: " + ml.clusterId + "\n";
  s += "\ttransport: knet\n";
  s += "\tip_version: ipv4\n";
  s += "\ttoken: " + std::to_string(token) + "\n";
  s += "\ttoken_coefficient: 0\n";
  s += "\tcrypto_cipher: none\n";
  s += "\tcrypto_hash: none\n";
  const uint32_t run = linkMask(ml);
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  auto omitted = [&](int l) { return l >= 32 || (omitLinks >> l & 1u) != 0 || !(run >> l & 1u); };
  for (int l = 0; l < links; ++l) {
    if (omitted(l)) continue;
    Network n;
    if (const Network* of = ml.network(l)) n = *of;
    unsigned timeout = linkTimeoutMs(n);
    s += "\tinterface {\n";
    s += "\t\tlinknumber: " + std::to_string(l) + "\n";
    s += "\t\tknet_transport: udp\n";
    s += "\t\tmcastport: " + std::to_string(ml.port + l) + "\n";
    s += "\t\tknet_ping_timeout: " + std::to_string(timeout) + "\n";
    // The floor of 1 keeps a very short timeout from producing an interval of 0. A timeout of 1000
    // ms gives a ping every 250 ms.
    s += "\t\tknet_ping_interval: " + std::to_string(std::max(1u, timeout / 4)) + "\n";
    s += "\t}\n";
  }
  s += "}\n";
  s += "nodelist {\n";
  for (int node : confNodes(ml, localNode)) {
    s += "\tnode {\n";
    s += "\t\tnodeid: " + std::to_string(node) + "\n";
    s += "\t\tname: " + (node == localNode ? hostName : "qkwyts." + std::to_string(node)) + "\n";
    for (int l = 0; l < links; ++l) {
      // This is the same test as for the interface sections, so each ring address written here
      // belongs to a link that has a section.
      if (omitted(l)) continue;
      const Adapter* a = ml.find(l, node);
      s += "\t\tring" + std::to_string(l) + "_addr: " +
           (a ? a->address : placeholderAddress(l, node)) + "\n";
    }
    s += "\t}\n";
  }
  s += "}\n";
  s += "logging {\n";
  s += "\tto_syslog: no\n";
  s += "\tto_stderr: no\n";
  s += "\tto_logfile: yes\n";
  s += "\tlogfile: " + paths.logFile + "\n";
  s += "\ttimestamp: hires\n";
  s += "}\n";
  bool rr = local.schedRr >= 0 ? local.schedRr == 1 : ml.fixedPri != 0;
  s += "system {\n";
  s += "\tstate_dir: " + paths.stateDir + "\n";
  s += std::string("\tsched_rr: ") + (rr ? "yes" : "no") + "\n";
  // The engine stays in the control group its daemon runs in.
  s += "\tmove_to_root_cgroup: no\n";
  s += "}\n";
  return s;
}

}  // namespace ts
