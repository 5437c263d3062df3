/*
 * Builds the machine list from the three configuration texts, and writes and reads it in its own
 * text form. Each input goes through lines(), which yields numbered key and rest pairs, and
 * toInt() checks the numbers. buildMachineList() drops unusable adapters with a warning, gives
 * each remaining network a link number and sorts by link; formatMachineList() writes that order
 * and parseMachineList() insists on it for networks. The timing functions at the end turn a
 * network's two tunables into milliseconds.
 */
#include "platform/ts/ts_mlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

namespace ts {

namespace {

struct Line {
  int number = 0;
  std::string key, rest;  // rest: the text after the key and one run of blanks
};

// Counting the carriage return as a blank lets files with CRLF line ends parse like any others.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits text into its meaningful lines, leaving out empty ones and those whose first character
// after blanks is #. The line "  PORT  10000 " becomes the key "PORT" and the rest "10000", while
// blanks inside the rest are kept.
std::vector<Line> lines(const std::string& text) {
  std::vector<Line> out;
  size_t at = 0;
  int n = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // A last line without a newline moves `at` to the end of the text, which ends the loop after
    // that line.
    at = nl == std::string::npos ? text.size() : nl + 1;
    // Skipped lines are counted too, so the numbers in messages match the file.
    ++n;
    while (!l.empty() && blank(l.back())) l.pop_back();
    size_t b = 0;
    while (b < l.size() && blank(l[b])) ++b;
    if (b == l.size() || l[b] == '#') continue;
    size_t e = b;
    while (e < l.size() && !blank(l[e])) ++e;
    Line x;
    x.number = n;
    x.key = l.substr(b, e - b);
    while (e < l.size() && blank(l[e])) ++e;
    x.rest = l.substr(e);
    out.push_back(std::move(x));
  }
  return out;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> w;
  std::istringstream in(s);
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// A whole signed decimal within [lo, hi].
bool toInt(const std::string& s, long lo, long hi, int& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  // strtol() would also accept leading white space, so the characters are checked by hand first.
  // With that done, errno remains to catch a number too large for long.
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  // `out` is assigned only on success, so a caller's default survives a bad value.
  out = int(v);
  return true;
}

bool ipv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

std::string at(const char* file, int line) {
  return std::string(file) + " line " + std::to_string(line) + ": ";
}

// An adapter as written in the topology text, before its values are checked. The node stays text
// and the line number is kept, so that a later warning can quote both.
struct RawAdapter {
  std::string address, ifname, node;
  int line = 0;
};
struct RawNetwork {
  Network net;
  std::vector<RawAdapter> adapters;
};

bool parseSwitch(const std::string& v, int& out) { return toInt(v, 0, 1, out); }

}  // namespace

// Returns a pointer into `adapters`, which is valid only until that vector is changed. Null means
// that the node has no adapter on the link.
const Adapter* MachineList::find(int link, int node) const {
  for (const Adapter& a : adapters)
    if (a.link == link && a.node == node) return &a;
  return nullptr;
}

const Network* MachineList::network(int link) const {
  for (const Network& n : networks)
    if (n.link == link) return &n;
  return nullptr;
}

int linkSpan(const MachineList& ml) {
  // The last network has the highest link only because the list is kept sorted by link. Networks
  // on links 0 and 3 give 4, gap included.
  return ml.networks.empty() ? 0 : ml.networks.back().link + 1;
}

std::vector<int> MachineList::nodes() const {
  // The set removes duplicates and sorts, so the result is in ascending order. A node without an
  // adapter does not appear in it.
  std::set<int> s;
  for (const Adapter& a : adapters) s.insert(a.node);
  return {s.begin(), s.end()};
}

bool checkTunable(const std::string& tunable, std::string& why) {
  size_t colon = tunable.rfind(':');
  if (colon == std::string::npos) {
    why = "expected NAME:value";
    return false;
  }
  std::string name = tunable.substr(0, colon), value = tunable.substr(colon + 1);
  int lo, hi;
  if (name == "NETWORK_FREQ") {
    lo = kFreqMin;
    hi = kFreqMax;
  } else if (name == "NETWORK_SENS") {
    lo = kSensMin;
    hi = kSensMax;
  } else {
    why = "unknown tunable " + name;
    return false;
  }
  int v;
  // The value is read with the full range of int first, so that text which is no number and a
  // number out of bounds get different messages.
  if (!toInt(value, INT_MIN, INT_MAX, v)) {
    why = name + ": \"" + value + "\" is not a number";
    return false;
  }
  if (v < lo || v > hi) {
    why = name + " " + value + " is outside " + std::to_string(lo) + ".." + std::to_string(hi);
    return false;
  }
  return true;
}

// Works on a local list that is moved into `out` at the very end, so an error leaves `out`
// unchanged, though warnings may already have been added. Malformed lines fail the whole build,
// whereas an adapter with an unusable address or node number is only left out. `previous` may be
// null; otherwise its networks lend their link numbers to networks of the same name.
bool buildMachineList(const std::string& wytsInfo, const std::string& clusterInfo,
                      const std::string& topologyInfo, MachineList& out, std::string& error,
                      std::vector<std::string>& warnings, const MachineList* previous) {
  MachineList ml;
  bool havePort = false;
  for (const Line& l : lines(wytsInfo)) {
    if (l.key == "PORT") {
      if (!toInt(l.rest, 1, 65535, ml.port)) {
        error = at("wyts.info", l.number) + "bad PORT \"" + l.rest + "\"";
        return false;
      }
      havePort = true;
    } else if (l.key == "FIXED_PRI") {
      if (!toInt(l.rest, INT_MIN, INT_MAX, ml.fixedPri)) {
        error = at("wyts.info", l.number) + "bad FIXED_PRI \"" + l.rest + "\"";
        return false;
      }
    } else if (l.key == "LOGFILELEN") {
      if (!toInt(l.rest, INT_MIN, INT_MAX, ml.logFileLen)) {
        error = at("wyts.info", l.number) + "bad LOGFILELEN \"" + l.rest + "\"";
        return false;
      }
    } else if (l.key == "PIN") {
      ml.pin = l.rest;
    }
    // REALM and ENVIRONMENT describe the caller; nothing here depends on them.
  }
  if (!havePort) {
    error = "wyts.info: no PORT line";
    return false;
  }
  for (const Line& l : lines(clusterInfo)) {
    // The name keeps its inner blanks, while the id is cut to its first word. If a key is
    // repeated, the last line wins.
    if (l.key == "CLUSTER_NAME") ml.clusterName = l.rest;
    if (l.key == "CLUSTER_ID") ml.clusterId = words(l.rest).empty() ? "" : words(l.rest)[0];
  }
  if (ml.clusterName.empty() || ml.clusterId.empty() || ml.clusterId.find('/') != std::string::npos ||
      ml.clusterId == "." || ml.clusterId == "..") {
    error = "cluster.info: CLUSTER_NAME and a plain CLUSTER_ID are required";
    return false;
  }

  std::vector<RawNetwork> raw;
  for (const Line& l : lines(topologyInfo)) {
    if (l.key == "NETWORK_NAME") {
      if (l.rest.empty()) {
        error = at("topology.info", l.number) + "NETWORK_NAME without a name";
        return false;
      }
      // A repeated NETWORK_NAME opens a further network instead of adding to the earlier one. The
      // lines that follow apply to the newest entry.
      raw.emplace_back();
      raw.back().net.group = l.rest;
      continue;
    }
    // This holds for any key, even one that would be ignored inside a network.
    if (raw.empty()) {
      error = at("topology.info", l.number) + l.key + " before any NETWORK_NAME";
      return false;
    }
    RawNetwork& r = raw.back();
    if (l.key == "NETWORK_FREQ" || l.key == "NETWORK_SENS") {
      std::string why;
      if (!checkTunable(l.key + ":" + l.rest, why)) {
        error = at("topology.info", l.number) + "network " + r.net.group + ": " + why;
        return false;
      }
      // The check above has accepted the text as a whole number within range, so atoi() can
      // neither fail nor overflow here.
      int v = std::atoi(l.rest.c_str());
      (l.key == "NETWORK_FREQ" ? r.net.freq : r.net.sens) = v;
    } else if (l.key == "NETWORK_BCAST" || l.key == "NETWORK_SRC_ROUTING") {
      int& f = l.key == "NETWORK_BCAST" ? r.net.bcast : r.net.srcRouting;
      if (!parseSwitch(l.rest, f)) {
        error = at("topology.info", l.number) + l.key + " must be 0 or 1";
        return false;
      }
    } else if (l.key == "ADAPTER") {
      // ADAPTER <address> <interface name> <node number> <group name...>
      std::vector<std::string> w = words(l.rest);
      if (w.size() < 4) {
        error = at("topology.info", l.number) + "ADAPTER needs address, name, node and group";
        return false;
      }
      std::string group;
      {
        // The group is the rest of the line after the third word.
        size_t p = 0;
        for (int k = 0; k < 3; ++k) {
          p = l.rest.find_first_not_of(" \t", p);
          p = l.rest.find_first_of(" \t", p);
        }
        group = l.rest.substr(l.rest.find_first_not_of(" \t", p));
      }
      // The comparison is exact, so a different run of blanks inside the name counts as another
      // group.
      if (group != r.net.group) {
        error = at("topology.info", l.number) + "adapter of group \"" + group +
                "\" inside network \"" + r.net.group + "\"";
        return false;
      }
      r.adapters.push_back({w[0], w[1], w[2], l.number});
    }
    // NETWORK_TYPE and the NIM lines have no meaning for the engine's links.
  }

  // Addresses given more than once are nobody's: the engine cannot tell the nodes apart.
  std::map<std::string, int> seen;
  // The count covers all networks and is taken before any adapter is dropped. An entry that is
  // later left out for its node number therefore still counts against others with the same
  // address.
  for (const RawNetwork& r : raw)
    for (const RawAdapter& a : r.adapters) seen[a.address]++;

  std::vector<std::pair<Network, std::vector<Adapter>>> usable;
  for (RawNetwork& r : raw) {
    std::vector<Adapter> mine;
    std::set<int> nodesHere;
    for (const RawAdapter& a : r.adapters) {
      std::string where = at("topology.info", a.line);
      int node;
      if (!ipv4(a.address)) {
        warnings.push_back(where + "adapter " + a.address + " left out: not an IPv4 address");
        continue;
      }
      if (!toInt(a.node, 1, kMaxNodeNumber, node)) {
        warnings.push_back(where + "adapter " + a.address + " left out: node number " + a.node +
                           " is outside 1.." + std::to_string(kMaxNodeNumber));
        continue;
      }
      if (seen[a.address] > 1) {
        warnings.push_back(where + "adapter " + a.address + " left out: the address is listed " +
                           std::to_string(seen[a.address]) + " times");
        continue;
      }
      // The first usable adapter of a node on a network wins. A node is entered only after the
      // other checks have passed, so a dropped entry does not take its place.
      if (!nodesHere.insert(node).second) {
        warnings.push_back(where + "adapter " + a.address + " left out: node " +
                           std::to_string(node) + " already has an adapter on network " +
                           r.net.group);
        continue;
      }
      // The link of 0 is a filler; the real number is set once links have been assigned.
      mine.push_back({0, node, a.address, a.ifname});
    }
    if (mine.empty()) {
      warnings.push_back("network " + r.net.group + " left out: no usable adapter");
      continue;
    }
    usable.emplace_back(r.net, std::move(mine));
  }
  // Networks without a usable adapter are already gone and do not count. This limit also ensures
  // that the search for a free link below finds one.
  if (usable.size() > size_t(kMaxLinks)) {
    error = std::to_string(usable.size()) +
            " networks given; the heartbeat engine carries at most " + std::to_string(kMaxLinks) +
            " networks (links) per domain";
    return false;
  }
  // Links kept from the list in force first, then the new networks' numbers.
  std::vector<int> links(usable.size(), -1);
  // A kept number means that a running link is not renumbered when other networks come or go. The
  // insert into `taken` also stops two networks of the same name from claiming one link: the
  // second moves on and, without another match, gets a new number.
  std::set<int> taken;
  if (previous)
    for (size_t i = 0; i < usable.size(); ++i)
      for (const Network& n : previous->networks)
        if (n.group == usable[i].first.group && n.link >= 0 && n.link < kMaxLinks &&
            taken.insert(n.link).second) {
          links[i] = n.link;
          break;
        }
  // New networks start above the highest kept link, which leaves gaps below it alone for as long
  // as possible. If links 0 and 2 are kept, a new network gets 3 and not the free 1, provided 3 is
  // below kMaxLinks.
  int next = taken.empty() ? 0 : *taken.rbegin() + 1;
  for (size_t i = 0; i < usable.size(); ++i) {
    if (links[i] >= 0) continue;
    while (next < kMaxLinks && taken.count(next)) ++next;
    // When the numbers above are used up, the search starts again from 0 and takes the lowest gap.
    if (next >= kMaxLinks) {
      next = 0;
      while (taken.count(next)) ++next;  // fewer networks than kMaxLinks: one is free
    }
    links[i] = next;
    taken.insert(next);
  }
  const int highest = taken.empty() ? 0 : *taken.rbegin();
  // A link uses the port PORT + link, so the highest link decides and not the number of networks.
  // PORT 65534 with links 0 and 2 would need port 65536 and is refused.
  if (ml.port + highest > 65535) {
    error = "wyts.info: PORT " + std::to_string(ml.port) + " leaves no room for one port per network";
    return false;
  }
  std::vector<Network> nets;
  std::vector<Adapter> adapters;
  for (size_t i = 0; i < usable.size(); ++i) {
    auto& [net, mine] = usable[i];
    net.link = links[i];
    nets.push_back(net);
    for (Adapter& a : mine) {
      a.link = net.link;
      adapters.push_back(a);
    }
  }
  // The order is required: linkSpan() reads the last entry, and parseMachineList() rejects
  // networks that are not in ascending order.
  std::sort(nets.begin(), nets.end(),
            [](const Network& a, const Network& b) { return a.link < b.link; });
  std::stable_sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) {
    return a.link != b.link ? a.link < b.link : a.node < b.node;
  });
  ml.networks = std::move(nets);
  ml.adapters = std::move(adapters);
  out = std::move(ml);
  return true;
}

// Writes the form that parseMachineList() reads, with networks ahead of the adapters that refer to
// them. The network name comes last on its line because it may contain blanks.
std::string formatMachineList(const MachineList& ml) {
  std::string s = "MACHINES 1\n";
  s += "CLUSTER_NAME " + ml.clusterName + "\n";
  s += "CLUSTER_ID " + ml.clusterId + "\n";
  s += "PORT " + std::to_string(ml.port) + "\n";
  s += "FIXED_PRI " + std::to_string(ml.fixedPri) + "\n";
  s += "PIN" + (ml.pin.empty() ? std::string() : " " + ml.pin) + "\n";
  s += "LOGFILELEN " + std::to_string(ml.logFileLen) + "\n";
  for (const Network& n : ml.networks)
    s += "NETWORK " + std::to_string(n.link) + " FREQ " + std::to_string(n.freq) + " SENS " +
         std::to_string(n.sens) + " BCAST " + std::to_string(n.bcast) + " SRC_ROUTING " +
         std::to_string(n.srcRouting) + " NAME " + n.group + "\n";
  for (const Adapter& a : ml.adapters)
    s += "ADAPTER " + std::to_string(a.link) + " " + std::to_string(a.node) + " " + a.address +
         " " + a.ifname + "\n";
  return s;
}

// Reads the list back more strictly than buildMachineList() reads its inputs: an unknown key or a
// bad adapter fails the whole text. `out` is assigned only after the last check.
bool parseMachineList(const std::string& text, MachineList& out, std::string& error) {
  MachineList ml;
  bool magic = false, havePort = false;
  auto bad = [&](const Line& l, const std::string& what) {
    error = at("machine list", l.number) + what;
    return false;
  };
  for (const Line& l : lines(text)) {
    // The first line that is neither empty nor a comment has to be the format line, so other files
    // are refused before any of their content is used.
    if (!magic) {
      if (l.key != "MACHINES" || l.rest != "1") return bad(l, "not a machine list (MACHINES 1)");
      magic = true;
      continue;
    }
    if (l.key == "CLUSTER_NAME") {
      ml.clusterName = l.rest;
    } else if (l.key == "CLUSTER_ID") {
      ml.clusterId = l.rest;
    } else if (l.key == "PORT") {
      if (!toInt(l.rest, 1, 65535, ml.port)) return bad(l, "bad PORT");
      havePort = true;
    } else if (l.key == "FIXED_PRI") {
      if (!toInt(l.rest, INT_MIN, INT_MAX, ml.fixedPri)) return bad(l, "bad FIXED_PRI");
    } else if (l.key == "PIN") {
      ml.pin = l.rest;
    } else if (l.key == "LOGFILELEN") {
      if (!toInt(l.rest, INT_MIN, INT_MAX, ml.logFileLen)) return bad(l, "bad LOGFILELEN");
    } else if (l.key == "NETWORK") {
      std::vector<std::string> w = words(l.rest);
      // The name is cut from the text and not taken from the words, which would lose runs of
      // blanks. The first " NAME " is the marker, since only numbers and fixed keywords may stand
      // before it, so a name that contains the same word stays whole.
      size_t name = l.rest.find(" NAME ");
      Network n;
      // Eleven words are the minimum: the link, four keyword and value pairs, NAME, and at least
      // one word of the name itself.
      if (w.size() < 11 || w[1] != "FREQ" || w[3] != "SENS" || w[5] != "BCAST" ||
          w[7] != "SRC_ROUTING" || w[9] != "NAME" || name == std::string::npos ||
          !toInt(w[0], 0, kMaxLinks - 1, n.link) || !toInt(w[2], kFreqMin, kFreqMax, n.freq) ||
          !toInt(w[4], kSensMin, kSensMax, n.sens) || !parseSwitch(w[6], n.bcast) ||
          !parseSwitch(w[8], n.srcRouting))
        return bad(l, "bad NETWORK line");
      // Requiring a strictly higher link also rules out two networks with the same one.
      if (!ml.networks.empty() && n.link <= ml.networks.back().link)
        return bad(l, "networks out of order");
      n.group = l.rest.substr(name + 6);
      ml.networks.push_back(n);
    } else if (l.key == "ADAPTER") {
      std::vector<std::string> w = words(l.rest);
      Adapter a;
      if (w.size() != 4 || !toInt(w[0], 0, kMaxLinks - 1, a.link) ||
          !toInt(w[1], 1, kMaxNodeNumber, a.node) || !ipv4(w[2]))
        return bad(l, "bad ADAPTER line");
      // Only networks read so far are known, so a network's line has to come before its adapters.
      if (!ml.network(a.link)) return bad(l, "adapter of an unknown network");
      if (ml.find(a.link, a.node)) return bad(l, "second adapter of one node on one network");
      a.address = w[2];
      a.ifname = w[3];
      ml.adapters.push_back(a);
    } else {
      return bad(l, "unknown item " + l.key);
    }
  }
  if (!magic) {
    error = "machine list: empty";
    return false;
  }
  if (!havePort || ml.clusterId.empty()) {
    error = "machine list: PORT and CLUSTER_ID are required";
    return false;
  }
  // Without networks the span is 0, and the floor keeps the highest link from becoming -1.
  if (ml.port + std::max(0, linkSpan(ml) - 1) > 65535) {
    error = "machine list: PORT leaves no room for one port per network";
    return false;
  }
  out = std::move(ml);
  return true;
}

// The network with the smallest freq * sens decides, at 500 ms per unit of the product. Products
// of 4 and 10 give 2000 and 5000, so the token is 2000 ms; a product of 1 would give 500 and is
// raised to 1000. A list without networks uses the default tunables.
unsigned tokenMs(const MachineList& ml) {
  unsigned best = unsigned(kDefaultFreq * kDefaultSens * 500);
  if (!ml.networks.empty()) {
    best = UINT_MAX;
    for (const Network& n : ml.networks) best = std::min(best, unsigned(n.freq * n.sens * 500));
  }
  return std::max(1000u, best);
}

// This is half of what the same network contributes in tokenMs(): freq 2 and sens 5 give 2500 ms
// here against 5000 there. No floor is applied.
unsigned linkTimeoutMs(const Network& n) { return unsigned(n.freq * n.sens * 250); }

}  // namespace ts
