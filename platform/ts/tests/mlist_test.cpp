// The machine list and the engine configuration made from it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/ts/ts_adapter.h"
#include "platform/ts/ts_conf.h"
#include "platform/ts/ts_mlist.h"

namespace {

using namespace ts;

const char* kWyts = "REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT 12347\nFIXED_PRI -1\nPIN DEFAULT\n"
                    "LOGFILELEN -1\n";
const char* kCluster = "CLUSTER_NAME d3\nCLUSTER_ID abc123\nNODE_NUMBER 1\n";

std::string net(const std::string& name, const std::string& adapters, int freq = 1, int sens = 4) {
  return "NETWORK_NAME " + name + "\nNETWORK_TYPE mixed\nNETWORK_FREQ " + std::to_string(freq) +
         "\nNETWORK_SENS " + std::to_string(sens) +
         "\nNETWORK_SRC_ROUTING 1\nNETWORK_BCAST 1\nNETWORK_NIM_EXEC \nNETWORK_NIM_PAR \n" +
         adapters;
}

// What the engine cannot use is left out, each with its reason; nothing else is lost.
TEST(MachineList, UnusableAdaptersAreLeftOutWithAReason) {
  struct Case {
    std::string adapters;
    std::vector<std::string> kept;  // "link node address"
    std::string warning;
  } cases[] = {
      {"ADAPTER 198.18.1.1 e0 1 CG1\nADAPTER 198.18.1.1 e0 2 CG1\nADAPTER 198.18.1.3 e0 3 CG1\n",
       {"0 3 198.18.1.3"}, "listed 2 times"},
      {"ADAPTER 198.18.1.1 e0 1 CG1\nADAPTER 198.18.1.4 e9 1 CG1\n", {"0 1 198.18.1.1"},
       "already has an adapter"},
      {"ADAPTER fe80::1 e0 1 CG1\nADAPTER 198.18.1.2 e0 2 CG1\n", {"0 2 198.18.1.2"},
       "not an IPv4 address"},
      {"ADAPTER 198.18.1.1 e0 -1 CG1\nADAPTER 198.18.1.2 e0 2048 CG1\nADAPTER 198.18.1.3 e0 7 CG1\n",
       {"0 7 198.18.1.3"}, "outside 1..2047"},
      {"ADAPTER 198.18.1.1 e0 0 CG1\n", {}, "network CG1 left out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adapters);
    MachineList ml;
    std::string error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(buildMachineList(kWyts, kCluster, net("CG1", c.adapters), ml, error, warnings))
        << error;
    std::vector<std::string> kept;
    for (const Adapter& a : ml.adapters)
      kept.push_back(std::to_string(a.link) + " " + std::to_string(a.node) + " " + a.address);
    EXPECT_EQ(kept, c.kept);
    std::string all;
    for (const std::string& w : warnings) all += w + "\n";
    EXPECT_NE(all.find(c.warning), std::string::npos) << all;
    EXPECT_EQ(ml.networks.size(), c.kept.empty() ? 0u : 1u);
  }
}

// An empty network does not take a link number: the networks after it close up, and the
// count against the engine's limit is of networks that carry adapters.
TEST(MachineList, EmptyNetworksTakeNoLink) {
  std::string topo = net("E", "") + net("CG1", "ADAPTER 198.18.1.1 e0 1 CG1\n");
  for (int i = 2; i <= 8; ++i)
    topo += net("CG" + std::to_string(i), "ADAPTER 198.18." + std::to_string(i) + ".1 e0 1 CG" +
                                              std::to_string(i) + "\n");
  MachineList ml;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(buildMachineList(kWyts, kCluster, topo, ml, error, warnings)) << error;
  ASSERT_EQ(ml.networks.size(), 8u);
  EXPECT_EQ(ml.networks[0].group, "CG1");
  EXPECT_EQ(ml.networks[7].link, 7);
  // A port so high that the eight links would run past 65535.
  std::string wyts = "PORT 65530\n";
  EXPECT_FALSE(buildMachineList(wyts, kCluster, topo, ml, error, warnings));
  EXPECT_NE(error.find("no room"), std::string::npos) << error;
}

TEST(MachineList, TextFormRoundTripsAndRefusesDamage) {
  MachineList ml;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(buildMachineList(
      kWyts, kCluster,
      net("net one", "ADAPTER 198.18.1.2 e0 2 net one\nADAPTER 198.18.1.1 e0 1 net one\n", 2, 3) +
          net("CG2", "ADAPTER 198.18.2.1 e1 1 CG2\n"),
      ml, error, warnings))
      << error;
  std::string text = formatMachineList(ml);
  MachineList back;
  ASSERT_TRUE(parseMachineList(text, back, error)) << error;
  EXPECT_EQ(formatMachineList(back), text);
  EXPECT_EQ(back.networks[0].group, "net one");
  EXPECT_EQ(tokenMs(back), 2000u) << "the smaller of 2x3x500 and 1x4x500";

  struct Bad {
    std::string edit, from, to;
  } bad[] = {
      {"magic", "MACHINES 1", "MACHINES 2"},
      {"link out of order", "NETWORK 1 ", "NETWORK 0 "},
      {"link beyond the engine's", "NETWORK 1 ", "NETWORK 8 "},
      {"adapter of no network", "ADAPTER 1 1", "ADAPTER 5 1"},
      {"bad address", "198.18.2.1", "198.18.2.x"},
      {"node 0", "ADAPTER 1 1", "ADAPTER 1 0"},
      {"unknown item", "PIN DEFAULT", "PINS DEFAULT"},
      {"sensitivity out of range", "SENS 3", "SENS 99"},
  };
  for (const Bad& b : bad) {
    std::string t = text;
    size_t at = t.find(b.from);
    ASSERT_NE(at, std::string::npos) << b.edit;
    t.replace(at, b.from.size(), b.to);
    EXPECT_FALSE(parseMachineList(t, back, error)) << b.edit;
    EXPECT_NE(error.find("line"), std::string::npos) << b.edit << ": " << error;
  }
  // A second adapter of one node on one network.
  EXPECT_FALSE(parseMachineList(text + "ADAPTER 1 1 198.18.2.9 e7\n", back, error));
  EXPECT_FALSE(parseMachineList("", back, error));
}

// A network keeps its link from the list in force: one removed leaves its number free, and a
// new one takes the next number above those kept, the lowest free one once none is left.
TEST(MachineList, NetworksKeepTheirLinksFromTheListInForce) {
  // One network per name, each with one adapter of node 1 on a subnet of its own.
  auto topo = [](const std::string& names) {
    std::string t;
    std::istringstream in(names);
    int subnet = 0;
    for (std::string g; in >> g;) {
      ++subnet;
      t += net(g, "ADAPTER 198.18." + std::to_string(subnet) + ".1 e" + std::to_string(subnet) +
                      " 1 " + g + "\n");
    }
    return t;
  };
  // "group:link ..." in link order.
  auto links = [](const MachineList& ml) {
    std::string s;
    for (const Network& n : ml.networks)
      s += (s.empty() ? "" : " ") + n.group + ":" + std::to_string(n.link);
    return s;
  };
  // Each list is built from the one before it, the first from none.
  struct Case {
    const char* what;
    std::vector<std::string> lists;
    std::string links;  // of the last
  } cases[] = {
      {"the first list", {"A B C"}, "A:0 B:1 C:2"},
      {"the middle one removed", {"A B C", "A C"}, "A:0 C:2"},
      {"the first one removed", {"A B C", "B C"}, "B:1 C:2"},
      {"the last one removed", {"A B C", "A B"}, "A:0 B:1"},
      {"one added after the last", {"A B", "A B C"}, "A:0 B:1 C:2"},
      {"one added before the others", {"A B", "C A B"}, "A:0 B:1 C:2"},
      {"one added after a removal", {"A B C", "A C", "A C D"}, "A:0 C:2 D:3"},
      {"one in the removed one's place", {"A B C", "A D C"}, "A:0 C:2 D:3"},
      {"the removed one back", {"A B C", "A C", "A B C"}, "A:0 C:2 B:3"},
      {"no number left above the last", {"A B C D E F G H", "A H", "A B H"}, "A:0 B:1 H:7"},
      {"every network new", {"A B", "C D"}, "C:0 D:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineList ml;
    bool first = true;
    for (const std::string& names : c.lists) {
      MachineList before = ml;
      std::string error;
      std::vector<std::string> warnings;
      ASSERT_TRUE(buildMachineList(kWyts, kCluster, topo(names), ml, error, warnings,
                                   first ? nullptr : &before))
          << names << ": " << error;
      first = false;
    }
    EXPECT_EQ(links(ml), c.links);
    // The text form keeps the gaps, and every adapter is on its network's link.
    MachineList back;
    std::string error;
    ASSERT_TRUE(parseMachineList(formatMachineList(ml), back, error)) << error;
    EXPECT_EQ(formatMachineList(back), formatMachineList(ml));
    for (const Adapter& a : back.adapters) {
      const Network* n = back.network(a.link);
      ASSERT_NE(n, nullptr) << a.address;
      EXPECT_EQ(a.ifname, "e" + a.address.substr(7, a.address.find('.', 7) - 7)) << n->group;
    }
  }
}

// A link left free gets no interface and no address in the engine's configuration, and the
// links around it keep their numbers and ports; a refresh from the list before the removal
// finds no link moved.
TEST(EngineConf, ALinkLeftFreeIsLeftOutAndMovesNoOther) {
  const std::string a = net("A", "ADAPTER 198.18.1.1 e0 1 A\nADAPTER 198.18.1.2 e0 2 A\n"),
                    b = net("B", "ADAPTER 198.18.2.1 e1 1 B\nADAPTER 198.18.2.2 e1 2 B\n"),
                    c = net("C", "ADAPTER 198.18.3.1 e2 1 C\nADAPTER 198.18.3.2 e2 2 C\n");
  MachineList before, after;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(buildMachineList(kWyts, kCluster, a + b + c, before, error, warnings)) << error;
  ASSERT_TRUE(buildMachineList(kWyts, kCluster, a + c, after, error, warnings, &before)) << error;
  EXPECT_EQ(linkCount(after), 3);
  EXPECT_EQ(linkMask(after), 5u);
  EXPECT_EQ(movedLinks(before, after, 1), 0u);
  EXPECT_EQ(movedLinks(after, before, 1), 0u) << "the network back on its own link";
  ConfPaths p{"/r/log", "/r/state"};
  std::string conf = formatCorosyncConf(after, 1, "n1", p, {});
  EXPECT_NE(conf.find("\t\tlinknumber: 2\n\t\tknet_transport: udp\n\t\tmcastport: 12349\n"),
            std::string::npos)
      << conf;
  EXPECT_EQ(conf.find("linknumber: 1"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("ring1_addr"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\t\tnodeid: 2\n\t\tname: qkwyts.2\n\t\tring0_addr: 198.18.1.2\n"
                      "\t\tring2_addr: 198.18.3.2\n\t}\n"),
            std::string::npos)
      << conf;
  // The list without the middle network reads back as it was written.
  MachineList back;
  ASSERT_TRUE(parseMachineList(formatMachineList(after), back, error)) << error;
  EXPECT_EQ(formatCorosyncConf(back, 1, "n1", p, {}), conf);
}

TEST(EngineConf, LinksPlaceholdersTokenAndPlaces) {
  MachineList ml;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(buildMachineList(
      kWyts, kCluster,
      net("CG1",
          "ADAPTER 198.18.1.1 e0 1 CG1\nADAPTER 198.18.1.2 e0 2 CG1\nADAPTER 198.18.1.3 e0 3 CG1\n",
          1, 2) +
          net("CG2", "ADAPTER 198.18.2.1 e1 1 CG2\nADAPTER 198.18.2.2 e1 2 CG2\n"),
      ml, error, warnings))
      << error;
  ConfPaths p{"/r/var/qk/abc123/log/qkwyts/corosync.log", "/r/var/qk/abc123/run/qkwyts/state"};
  std::string conf = formatCorosyncConf(ml, 3, "n3", p, parseLocalSettings("sched_rr no\n"));
  auto has = [&](const std::string& s) {
    EXPECT_NE(conf.find(s), std::string::npos) << "missing: " << s << "\n" << conf;
  };
  has("\ttransport: knet\n");
  has("\ttoken: 1000\n");  // CG1: 1 x 2 x 500
  has("\ttoken_coefficient: 0\n");
  has("\t\tlinknumber: 0\n\t\tknet_transport: udp\n\t\tmcastport: 12347\n"
      "\t\tknet_ping_timeout: 500\n\t\tknet_ping_interval: 125\n");
  has("\t\tlinknumber: 1\n\t\tknet_transport: udp\n\t\tmcastport: 12348\n"
      "\t\tknet_ping_timeout: 1000\n");
  // Node 3 has no adapter on CG2: a loopback placeholder of its own; its entry carries the
  // host name, the others a name of their own.
  has("\t\tnodeid: 3\n\t\tname: n3\n\t\tring0_addr: 198.18.1.3\n\t\tring1_addr: 127.2.0.3\n");
  has("\t\tnodeid: 1\n\t\tname: qkwyts.1\n\t\tring0_addr: 198.18.1.1\n\t\tring1_addr: 198.18.2.1\n");
  has("\tlogfile: /r/var/qk/abc123/log/qkwyts/corosync.log\n");
  has("\tstate_dir: /r/var/qk/abc123/run/qkwyts/state\n");
  has("\tsched_rr: no\n");
  EXPECT_EQ(conf.find("quorum"), std::string::npos) << "no quorum provider";
  EXPECT_EQ(conf.find("/etc/"), std::string::npos);
  EXPECT_EQ(conf.find("/var/log"), std::string::npos);

  // A node that is not in the list, with no network at all: a ring of its own on one link.
  MachineList none;
  ASSERT_TRUE(buildMachineList(kWyts, kCluster, "", none, error, warnings));
  conf = formatCorosyncConf(none, 300, "h", p, {});
  has("\ttoken: 2000\n");
  has("\t\tnodeid: 300\n\t\tname: h\n\t\tring0_addr: 127.1.1.44\n");
  EXPECT_EQ(conf.find("linknumber: 1"), std::string::npos);
  EXPECT_EQ(conf.find("sched_rr: no"), std::string::npos) << "FIXED_PRI -1: the engine's default";
}

// Which links a refresh must take out of the running engine and back: those on which a node
// that both lists hold has another address, placeholders counted as addresses; and the
// configuration without them.
TEST(EngineConf, LinksWithAMovedAddressAreFoundAndCanBeLeftOut) {
  auto list = [](const std::string& cg1, const std::string& cg2) {
    MachineList ml;
    std::string error;
    std::vector<std::string> warnings;
    EXPECT_TRUE(
        buildMachineList(kWyts, kCluster, net("CG1", cg1) + net("CG2", cg2), ml, error, warnings))
        << error;
    return ml;
  };
  const std::string a1 = "ADAPTER 198.18.1.1 e0 1 CG1\n", a2 = "ADAPTER 198.18.1.2 e0 2 CG1\n",
                    b1 = "ADAPTER 198.18.2.1 e1 1 CG2\n", b2 = "ADAPTER 198.18.2.2 e1 2 CG2\n";
  const MachineList before = list(a1 + a2, b1 + b2);
  struct Case {
    const char* what;
    std::string cg1, cg2;
    uint32_t moved;
  } cases[] = {
      {"the same list", a1 + a2, b1 + b2, 0},
      {"node 2's second address changed", a1 + a2, b1 + "ADAPTER 198.18.2.102 e1 2 CG2\n", 2},
      {"this node's own first address changed", "ADAPTER 198.18.1.101 e0 1 CG1\n" + a2, b1 + b2, 1},
      {"both of node 2's addresses changed", a1 + "ADAPTER 198.18.1.102 e0 2 CG1\n",
       b1 + "ADAPTER 198.18.2.102 e1 2 CG2\n", 3},
      {"a new node", a1 + a2 + "ADAPTER 198.18.1.3 e0 3 CG1\n", b1 + b2, 0},
      {"a node gone", a1, b1, 0},
      // Node 2 keeps its place in the ring on a placeholder when its adapter goes away, and the
      // placeholder is an address the engine knows.
      {"node 2's second adapter gone", a1 + a2, b1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MachineList next = list(c.cg1, c.cg2);
    EXPECT_EQ(movedLinks(before, next, 1), c.moved);
  }
  // A node that gains an adapter where it had a placeholder moves too.
  EXPECT_EQ(movedLinks(list(a1 + a2, b1), before, 1), 2u);

  ConfPaths p{"/r/log", "/r/state"};
  std::string conf = formatCorosyncConf(before, 1, "n1", p, {}, 2);
  EXPECT_NE(conf.find("\t\tnodeid: 2\n\t\tname: qkwyts.2\n\t\tring0_addr: 198.18.1.2\n\t}\n"),
            std::string::npos)
      << conf;
  EXPECT_EQ(conf.find("linknumber: 1"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("ring1_addr"), std::string::npos) << conf;
  EXPECT_EQ(formatCorosyncConf(before, 1, "n1", p, {}, 0),
            formatCorosyncConf(before, 1, "n1", p, {}));
}

TEST(AdapterProtocol, FramesRoundTripInPiecesAndDamageBreaksTheStream) {
  std::vector<AdapterState> e = {{0xc6120101u, 1, 0, true}, {0xc6120203u, 3, 1, false}};
  std::vector<uint8_t> bytes = encodeHello({kVersion, 2, 3});
  auto snap = encodeAdapters(kSnapshot, e);
  auto change = encodeAdapters(kChange, {e[1]});
  bytes.insert(bytes.end(), snap.begin(), snap.end());
  bytes.insert(bytes.end(), change.begin(), change.end());
  EXPECT_EQ(snap.size(), kHeaderSize + 4 + 2 * kEntrySize);
  Decoder d;
  std::vector<Frame> got;
  for (uint8_t b : bytes) {  // one byte at a time
    d.feed(&b, 1);
    Frame f;
    while (d.next(f) == 1) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, kHello);
  EXPECT_EQ(got[0].hello.links, 2);
  EXPECT_EQ(got[0].hello.node, 3u);
  EXPECT_EQ(got[1].entries, e);
  EXPECT_EQ(got[2].type, kChange);
  EXPECT_EQ(addressText(got[1].entries[0].address), "198.18.1.1");
  EXPECT_EQ(snap[kHeaderSize + 4], 198) << "the address leads the entry, in network order";

  struct Damage {
    const char* what;
    size_t at;
    uint8_t value;
  } damage[] = {
      {"magic", 0, 0x00},
      {"type", 3, 9},
      {"length beyond the limit", 4, 0x7f},
      {"count not matching the length", kHeaderSize + 3, 5},
      {"state other than 0 or 1", kHeaderSize + 4 + 9, 2},
  };
  for (const Damage& x : damage) {
    std::vector<uint8_t> b = snap;
    b[x.at] = x.value;
    Decoder d2;
    d2.feed(b.data(), b.size());
    Frame f;
    EXPECT_EQ(d2.next(f), -1) << x.what;
    d2.feed(snap.data(), snap.size());
    EXPECT_EQ(d2.next(f), -1) << x.what << ": stays broken";
  }
}

}  // namespace
