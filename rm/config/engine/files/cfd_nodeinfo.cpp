/*
 * Turns the nodes of several domains into one text in which a node shared by domains appears once,
 * and replaces the node identity file with such a text. formatSecNodeFile only builds the string;
 * writeSecNodeFile puts it on disk through a temporary file, so that readers see either the old
 * content or the new.
 */
#include "rm/config/engine/files/cfd_nodeinfo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"

namespace configrm {

using talm_rmf::RMOperError;

namespace {
const char* kFn = "genSecNodeFile";
const char* kNodeFile = "/var/qk/cfg/qksec.nodeinfo";
const char* kNodeTmp = "/var/qk/cfg/qksec.nodeinfo.tmp";

std::string hexId(uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, " 0x%016" PRIx64, id);
  return buf;
}
}  // namespace

// The domains come by value because the work sorts them and zeroes node ids. With A at version 5
// and B at version 3 both holding id 0x10, the node is written under A with "CLUSTER: A B", and
// B's copy becomes 0 and is skipped at its turn. Equal versions keep the caller's order.
std::string formatSecNodeFile(std::vector<NodeInfoDomain> domains, uint64_t localNodeId) {
  std::stable_sort(
      domains.begin(), domains.end(),
      [](const NodeInfoDomain& a, const NodeInfoDomain& b) { return a.version > b.version; });
  std::string out;
  for (size_t d = 0; d < domains.size(); ++d) {
    for (NodeInfoNode& n : domains[d].nodes) {
      if (n.nodeId == 0) continue;
      out += n.nodeId == localNodeId ? "NODE:\n    NAME: LOCALHOST " : "NODE:\n    NAME: ";
      for (const std::string& name : n.names) out += " " + name;
      out += hexId(n.nodeId);
      out += "\n    ADDRESS:";
      for (const std::string& a : n.addresses) out += " " + a;
      out += hexId(n.nodeId);
      out += "\n    CLUSTER: " + domains[d].name;
      for (size_t later = d + 1; later < domains.size(); ++later)
        for (NodeInfoNode& m : domains[later].nodes)
          if (m.nodeId == n.nodeId) {
            out += " " + domains[later].name;
            m.nodeId = 0;  // written once, under the first domain that has it
            break;
          }
      out += "\n\n";
    }
  }
  return out;
}

void writeSecNodeFile(const std::string& content) {
  std::string tmp = qk::path(kNodeTmp), file = qk::path(kNodeFile);
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) throw RMOperError(kFn, __LINE__, __FILE__, "fopen", errno);
  // `err` is taken by value before fclose and unlink can change errno.
  auto fail = [&](const char* call, int err) {
    std::fclose(f);
    ::unlink(tmp.c_str());
    throw RMOperError(kFn, __LINE__, __FILE__, call, err);
  };
  if (!content.empty() && std::fputs(content.c_str(), f) == EOF) fail("fputs", errno);
  if (std::fflush(f) != 0) fail("fflush", errno);
  if (::fdatasync(fileno(f)) != 0) fail("fdatasync", errno);
  // The stream is gone after fclose even when it fails, so `fail`, which would close it again,
  // can't be used from here on.
  if (std::fclose(f) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw RMOperError(kFn, __LINE__, __FILE__, "fclose", err);
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw RMOperError(kFn, __LINE__, __FILE__, "rename", err);
  }
}

}  // namespace configrm
