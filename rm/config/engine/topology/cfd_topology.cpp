/*
 * Turns group records into the builder's three input texts and those texts into a machine list.
 * readTopologyRows and topologyGroups supply the data, the format functions produce text without
 * touching the disk, and buildList combines the texts with the links of the list in force. There
 * are two ways in: runTopologyBuilder reads inputs that already lie in the cfg directory, while
 * queueMachineList builds from memory first, then writes the inputs and hands the list to the
 * update. Errors raised here carry the function name in kFn, whichever helper throws them.
 */
#include "rm/config/engine/topology/cfd_topology.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/rmf/core/rm_table.h"
#include "platform/rmf/core/rm_verupd.h"
#include "platform/ts/ts_mlist.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/commgroup/talmparams.h"
#include "rm/config/engine/core/cfd_command.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using talm_rmf::RMOperError;

namespace {
const char* kFn = "PeerDomainRccp::updateTopologyConfig";
constexpr unsigned kMachineListObject = 6;  // "/var/qk/%1$s/cfg/machine.lst" of the domain

// The id becomes a directory name, so one that isSafePathPart rejects ends with EINVAL before a
// path is made from it.
std::string cfgDir(const std::string& id) {
  if (!isSafePathPart(id)) throw RMOperError(kFn, __LINE__, __FILE__, "domain id", EINVAL);
  return qk::path("/var/qk/" + id + "/cfg");
}

// Truncates an existing file before writing, so a failure midway leaves it incomplete. Empty text
// still creates the file.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w+e");
  if (!f) throw RMOperError(kFn, __LINE__, __FILE__, "fopen", errno);
  if (!text.empty() && std::fputs(text.c_str(), f) == EOF) {
    // Saved first, because fclose may change errno.
    int err = errno;
    std::fclose(f);
    throw RMOperError(kFn, __LINE__, __FILE__, "fputs", err);
  }
  // Output is buffered, so a full disk may show only when fclose flushes; its result therefore
  // counts as a write error.
  if (std::fclose(f) != 0) throw RMOperError(kFn, __LINE__, __FILE__, "fclose", errno);
}
}  // namespace

std::string formatClusterInfo(const std::string& domainName, const std::string& domainId,
                              int nodeNumber) {
  return "CLUSTER_NAME " + domainName + "\nCLUSTER_ID " + domainId + "\nNODE_NUMBER " +
         std::to_string(nodeNumber) + "\n";
}

std::string formatWytsInfo(int tsPort, const TopologyTuning& t) {
  std::string s = "REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT " + std::to_string(tsPort) + "\n";
  s += "FIXED_PRI " + std::to_string(t.tsFixedPriority) + "\n";
  // Zero means the default; otherwise each set bit adds its word. A value of 5 (0x1 and 0x4) gives
  // "PIN TEXT STACK", and 0 gives "PIN DEFAULT".
  s += "PIN";
  if (t.tsPinnedRegions == 0) {
    s += " DEFAULT";
  } else {
    if (t.tsPinnedRegions & TopologyTuning::kPinText) s += " TEXT";
    if (t.tsPinnedRegions & TopologyTuning::kPinData) s += " DATA";
    if (t.tsPinnedRegions & TopologyTuning::kPinStack) s += " STACK";
  }
  s += "\nLOGFILELEN " + std::to_string(t.tsLogSize) + "\n";
  return s;
}

std::string formatTopologyInfo(std::vector<TopologyGroup> groups) {
  // Sorts the by-value copy, so the caller's order is untouched. Priorities 2, 1, 2 come out as
  // the second group, then the first, then the third.
  std::stable_sort(
      groups.begin(), groups.end(),
      [](const TopologyGroup& a, const TopologyGroup& b) { return a.priority < b.priority; });
  std::string s;
  for (const TopologyGroup& g : groups) {
    // Looks ahead for an adapter that will be written, so that no network header appears without
    // an ADAPTER line. A group with no adapters at all is skipped the same way.
    bool any = false;
    for (const TopologyAdapter& a : g.adapters) any = any || !a.addressShared;
    if (!any) continue;
    s += "NETWORK_NAME " + g.name + "\nNETWORK_TYPE mixed\n";
    s += "NETWORK_FREQ " + std::to_string(g.period) + "\nNETWORK_SENS " +
         std::to_string(g.sensitivity) + "\nNETWORK_SRC_ROUTING " +
         std::to_string(g.useSourceRouting) + "\nNETWORK_BCAST " + std::to_string(g.useBroadcast) +
         "\nNETWORK_NIM_EXEC " + g.nimPathName + "\nNETWORK_NIM_PAR " + g.nimParameters + "\n";
    for (const TopologyAdapter& a : g.adapters) {
      if (a.addressShared) continue;
      s += "ADAPTER " + a.ipAddress + " " + a.name + " " + std::to_string(a.nodeNumber) + " " +
           g.name + "\n";
    }
  }
  return s;
}

// The files are written one after another with no rollback: if wyts.info fails, cluster.info is
// already new. The machine list itself is not built here.
void writeTopologyFiles(const std::string& domainId, const std::string& domainName, int nodeNumber,
                        int tsPort, const TopologyTuning& tuning,
                        const std::vector<TopologyGroup>& groups) {
  std::string dir = cfgDir(domainId);
  writeFile(dir + "/cluster.info", formatClusterInfo(domainName, domainId, nodeNumber));
  writeFile(dir + "/wyts.info", formatWytsInfo(tsPort, tuning));
  writeFile(dir + "/topology.info", formatTopologyInfo(groups));
}

namespace {
std::string readInput(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Whatever keeps the file from opening is reported as ENOENT.
  if (!in) throw RMOperError(kFn, __LINE__, __FILE__, "open", ENOENT);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The machine list built here from the texts of the three input files, as topology services'
// builder makes it. Built in the manager: a commit waits on it, and a program run per change
// cost more than the rest of the commit. A refusal is the builder's error 27 (2632-058) with
// status 1 and the lines the builder program prints, so that callers see one error whichever
// builds the list. The networks of the domain's list in force (in `dir`) keep their links, so
// that removing one renumbers none of the others; a list that is missing or cannot be read
// leaves the networks numbered afresh.
std::string buildList(const std::string& dir, const std::string& wyts, const std::string& cluster,
                      const std::string& topology) {
  ts::MachineList before, ml;
  std::string error;
  std::ifstream in(dir + "/machine.lst", std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  // The old list is used only if it was opened and parsed; otherwise the builder gets a null
  // pointer.
  bool havePrev = in && ts::parseMachineList(text.str(), before, error);
  // Clears what parsing the old list may have left, so that it cannot appear as the builder's
  // reason for a refusal.
  error.clear();
  std::vector<std::string> warnings;
  bool ok = ts::buildMachineList(wyts, cluster, topology, ml, error, warnings,
                                 havePrev ? &before : nullptr);
  std::string lines;
  // Warnings come before the error in the message. When the build succeeds they are dropped.
  for (const std::string& w : warnings) lines += "qkwyts: " + w + "\n";
  if (!ok) {
    lines += "qkwyts: " + error + "\n";
    CFDException(kFn, __LINE__, __FILE__, CFD_E_TOPOLOGY_CMD, CFDMSG_2632_058, 1, lines.c_str());
  }
  return ts::formatMachineList(ml);
}
}  // namespace

std::string runTopologyBuilder(const std::string& domainId) {
  std::string dir = cfgDir(domainId);
  return buildList(dir, readInput(dir + "/wyts.info"), readInput(dir + "/cluster.info"),
                   readInput(dir + "/topology.info"));
}

// Results go straight into the caller's pointers, so rows read before a failure remain reachable
// for freeing. The tree is unmounted on both ways out.
void readTopologyRows(talm_rmf::RMTree* tree, CGInfo** groups, NetIfInfo** interfaces,
                      NodeIdMap** map, TALMParamsInfo* tuning) {
  tree->mountTree();
  try {
    CommunicationGroupRccp::getCGInfo(groups, tree, nullptr);
    NetworkInterfaceRccp::getNetIfInfo(interfaces, tree, nullptr);
    if (tuning) TALMParametersRccp::getTALMParamsInfo(tuning, tree);
    PeerNodeRccp::getNodeIdMap(tree, 0, map, 0);
  } catch (...) {
    tree->unmountTree();
    throw;
  }
  tree->unmountTree();
}

void takeGroupValues(TopologyGroup& t, const CGInfo& g) {
  t.priority = g.Priority;
  t.period = g.Period;
  t.sensitivity = g.Sensitivity;
  t.useSourceRouting = g.UseSourceRouting;
  t.useBroadcast = g.UseBroadcast;
  // A null string in the record becomes an empty one, as a std::string cannot be assigned from
  // null.
  t.nimPathName = g.NIMPathName ? g.NIMPathName : "";
  t.nimParameters = g.NIMParameters ? g.NIMParameters : "";
}

// Copies names and addresses into plain records, so the result does not depend on the group
// records staying alive. Groups keep list order here; formatTopologyInfo sorts them by priority.
std::vector<TopologyGroup> topologyGroups(const CGInfo* groups,
                                          const std::function<int(uint64_t)>& numberOf) {
  std::vector<TopologyGroup> out;
  for (const CGInfo* g = groups; g; g = g->next) {
    TopologyGroup t;
    t.name = g->Name ? g->Name : "";
    takeGroupValues(t, *g);
    // A group may have no interface array, and the array may hold null slots; a group without
    // interfaces still yields a record.
    for (uint32_t i = 0; g->interfaces && i < g->interfaces->count; ++i) {
      const NetIfInfo* n = g->interfaces->entries[i];
      if (!n) continue;
      TopologyAdapter a;
      a.ipAddress = n->IPAddress ? n->IPAddress : "";
      a.name = n->Name ? n->Name : "";
      a.nodeNumber = numberOf(n->nodeId);
      // A shared interface is kept and only flagged; leaving it out is up to formatTopologyInfo.
      a.addressShared = (n->HeartbeatActive & kHbShared) != 0;
      t.adapters.push_back(std::move(a));
    }
    out.push_back(std::move(t));
  }
  return out;
}

void queueMachineList(talm_rmf::RMVerUpd* upd, const std::string& domainId,
                      const std::string& domainName, int nodeNumber, int tsPort,
                      const TopologyTuning& tuning, const std::vector<TopologyGroup>& groups) {
  std::string dir = cfgDir(domainId);
  std::string cluster = formatClusterInfo(domainName, domainId, nodeNumber);
  std::string wyts = formatWytsInfo(tsPort, tuning);
  std::string topology = formatTopologyInfo(groups);
  // Must come before the writes below: a refusal throws here, while the input files on disk still
  // match the previous build.
  std::string list = buildList(dir, wyts, cluster, topology);
  // The inputs stay beside the list for whoever looks at how it was made.
  writeFile(dir + "/cluster.info", cluster);
  writeFile(dir + "/wyts.info", wyts);
  writeFile(dir + "/topology.info", topology);
  // A scratch file beside the list, because replaceFile takes a path. It is unlinked after success
  // and failure alike, so replaceFile has to be finished with it on return. This function leaves
  // machine.lst itself alone.
  std::string made = dir + "/machine.new";
  try {
    writeFile(made, list);
    upd->replaceFile(kMachineListObject, made.c_str(), nullptr);
  } catch (...) {
    ::unlink(made.c_str());
    throw;
  }
  ::unlink(made.c_str());
}

}  // namespace configrm
