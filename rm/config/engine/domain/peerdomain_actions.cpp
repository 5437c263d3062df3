// The Harvest and RemoveConfig class actions: what a node that defines a domain asks of this one.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_node.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/cfd_propagate.h"
#include "rm/config/engine/domain/pd_action.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/peerdomain_statechange.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/remote/cfd_parallel.h"
#include "rm/config/engine/remote/qk_ping.h"
#include "rm/config/engine/topology/cfd_connect.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"
#include "security/has/has_token.h"

namespace configrm {

using namespace talm_rmf;
using pd::answerError;
using pd::answerMapped;
using pd::elementIs;

// Answers with one record for this node, then one for each interface that passes the filter. Every
// refusal is made before the first record is added: bad input, a foreign domain definition, a
// domain of the same name, a port in use. The answer is left open; invokeClassAction ends it.
void PeerDomainRccp::harvestAction(int actionId, qk_structured_data_t* in, RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::harvestAction";
  // The count is tested first, so that the element checks after it stay within the array. Element
  // 2 is checked for its type only; its value isn't used here.
  if (!in || in->count < 6 || !elementIs(in, 0, QK_UINT32) ||
      in->elements[0].value.val_uint32 > 5 || !elementIs(in, 1, QK_CHAR_PTR) ||
      !elementIs(in, 2, QK_RSRC_HANDLE_PTR) || !elementIs(in, 3, QK_UINT32) ||
      !elementIs(in, 4, QK_UINT32) || !elementIs(in, 5, QK_UINT32))
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010, fn, __LINE__, __FILE__, nullptr));
  try {
    if (checkForForeignDomainDefn())
      return answerError(
          rsp, actionId,
          pkg_error(CFD_E_ADD_NODES, CFDMSG_2632_079, fn, __LINE__, __FILE__, nullptr));
    // A null name passes the type check, so it is turned into an empty string before the lookup.
    const char* name = in->elements[1].value.ptr_char ? in->elements[1].value.ptr_char : "";
    if (findRcpByName(name))
      return answerError(
          rsp, actionId,
          pkg_error(CFD_E_DOMAIN_EXISTS, CFDMSG_2632_006, fn, __LINE__, __FILE__, nullptr, name));
    cu_error_t* port = nullptr;
    checkPortInUse(in->elements[3].value.val_uint32, in->elements[4].value.val_uint32,
                   in->elements[5].value.val_uint32, &port);
    if (port) return answerError(rsp, actionId, port);

    uint16_t nodeClass = getRmcp()->getResourceClassId("ZOV.PeerNode");
    qk_resource_handle_t handle{};
    int rc = getRmcp()->makeResourceHandles(nodeClass, 0, 1, 1, &handle);
    if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "makeResourceHandles", rc);
    sec_buffer_s* token = nullptr;
    rc = sec_get_localhost_token(2, &token);
    if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "sec_get_localhost_token", rc);
    // The key is a copy of the token's bytes, so the token can be released at once, before the
    // null check, and is given back even when the copy could not be allocated.
    qk_binary_t* key = cu_new_binary_1(token->value, uint32_t(token->length));
    sec_release_host_token(&token);
    if (!key) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    qk_structured_data_t* node = nullptr;
    try {
      // The first element tells the receiver the kind of record: 2 for the node, 1 for an
      // interface. The key is freed only after the record has been added, and on both error paths.
      node = newRecord(fn, {sdUint32(2), sdUint64(getRmcp()->getNodeId()), sdHandle(&handle),
                            sdText(cu_get_version_1()), sdBinary(key)});
    } catch (...) {
      std::free(key);
      throw;
    }
    try {
      rsp->addResult(actionId, node);
    } catch (...) {
      std::free(key);
      std::free(node);
      throw;
    }
    std::free(key);
    std::free(node);
    // One record per interface of the harvest, with the switch-adapter fields when asked for
    // and in force (the committed version while a domain is current, else the installed one).
    const bool sw = in->elements[0].value.val_uint32 != 0 && isTremalvineCodeActivated();
    forEachHarvestInterface(fn, [&](const NetIfList& e, const qk_resource_handle_t& h) {
      auto txt = [](const char* t) { return t ? t : ""; };
      const qk_sd_element_t fields[] = {sdUint32(1),
                                        sdText(txt(e.name)),
                                        sdText(e.address),
                                        sdText(e.netmask),
                                        sdUint64(getRmcp()->getNodeId()),
                                        sdHandle(&h),
                                        sdUint32(netIfVariety(&e)),
                                        sdText(e.dstAddress),
                                        sdText(txt(e.deviceName)),
                                        sdUint32(0),
                                        sdUint32(e.adapterType),
                                        sdInt32(e.adapterId),
                                        sdUint32(e.adapterNetworkId)};
      // The three switch-adapter fields stand last, so the short record is simply the first 10 of
      // the 13 fields. A new field placed among the first 10 would shift what both forms carry.
      qk_structured_data_t* r = newRecord(fn, fields, sw ? 13 : 10);
      try {
        rsp->addResult(actionId, r);
      } catch (...) {
        std::free(r);
        throw;
      }
      std::free(r);
    });
  } catch (...) {
    // An exception from any step above, the interface walk included, becomes the action's error
    // answer and goes no further.
    answerMapped(rsp, actionId);
  }
}

// Calls `use` for each IPv4 interface that is not a loopback, with a resource handle made for that
// call. The interface and the handle are valid only during the call, so `use` must copy what it
// wants to keep.
void PeerDomainRccp::forEachHarvestInterface(
    const char* fn,
    const std::function<void(const NetIfList&, const qk_resource_handle_t&)>& use) {
  NetIfList* list = nullptr;
  NetworkInterfaceRccp::getNetIfList(&list, nullptr);
  // Frees the list when the function is left, also when makeResourceHandles fails or `use` throws
  // midway.
  struct FreeList {
    NetIfList* l;
    ~FreeList() { NetworkInterfaceRccp::freeNetIfList(l); }
  } freeList{list};
  uint16_t niClass = getRmcp()->getResourceClassId("ZOV.NetworkInterface");
  for (NetIfList* e = list; e; e = e->next) {
    // Only the first two letters are compared: "lo" and "lo0" are both skipped, while "eth0" goes
    // on to the address family test.
    if (std::strncmp(e->name, "lo", 2) == 0 || e->family != AF_INET) continue;
    qk_resource_handle_t h{};
    int rc = getRmcp()->makeResourceHandles(niClass, 0, 1, 1, &h);
    if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "makeResourceHandles", rc);
    use(*e, h);
  }
}

// Removes a domain's definition from this node, which is allowed only while the domain is offline
// or failed to go offline. The order matters: local files first, while the domain object still
// exists, then the table row, the object, and last the notices to subscribers.
void PeerDomainRccp::removeConfigAction(int actionId, qk_structured_data_t* in,
                                        RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::removeConfigAction";
  if (!in || in->count != 2 || !elementIs(in, 0, QK_CHAR_PTR) ||
      !elementIs(in, 1, QK_RSRC_HANDLE_PTR) || !in->elements[1].value.ptr_rsrc_handle)
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010, fn, __LINE__, __FILE__, nullptr));
  // A copy of the handle, since it is still needed for the row deletion and the notices after the
  // domain's object is gone.
  qk_resource_handle_t handle = *in->elements[1].value.ptr_rsrc_handle;
  auto* d = static_cast<PeerDomainRcp*>(findRcpByHandle(&handle));
  if (!d)
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_NOT_ONLINE, CFDMSG_2632_023, fn, __LINE__, __FILE__, nullptr));
  // In any other state the request is refused, and the message names this node. The lookup of that
  // name may fail without harm: the name then stays "Unknown" and the refusal is sent all the
  // same.
  if (d->getOpState() != kOpOffline && d->getOpState() != kOpFailedOffline) {
    // This node's name in the domain, from the node map of the domain's configuration.
    std::string self = "Unknown";
    NodeIdMap* map = nullptr;
    bool taken = false;
    try {
      RMVerUpd* u = d->getVerUpd();
      // Set only once getVerUpd has returned, so that relVerUpd below is called exactly when there
      // is something to release.
      taken = true;
      PeerNodeRccp::getNodeIdMap(u->getTree(), 0, &map, 1);
      if (const char* n = map ? PeerNodeRccp::lookupNodeName(map, getRmcp()->getNodeId()) : nullptr)
        self = n;
    } catch (...) {
    }
    // `self` holds its own copy of the name by now, so the map can go.
    if (map) PeerNodeRccp::freeNodeIdMap(map);
    if (taken) d->relVerUpd();
    return answerError(rsp, actionId,
                       pkg_error(CFD_E_NOT_OFFLINE, CFDMSG_2632_017, fn, __LINE__, __FILE__,
                                 nullptr, self.c_str()));
  }
  std::string name = d->getName();
  cleanupDomainLocal(1, name.c_str(), &handle);
  try {
    // A failure here is swallowed, and the removal goes on with the object and the notices.
    resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
  } catch (...) {
  }
  d->deleteRcp();
  try {
    // Runs after deleteRcp, so the file is written without the removed domain. A failure is traced
    // and does not fail the action.
    genSecNodeFile(this);
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("genSecNodeFile: %s\n", e.what());
  }
  int id = pd::kResourceUndefined;
  reportDynAttributeValues(&id, 1, nullptr);
  notifyResourcesUndefined(&handle, 1);
  qk_structured_data_t* out = cu_new_sd_1(2);
  if (!out) return answerError(rsp, actionId, commonError(RM_ERR_NOMEM, fn, __LINE__));
  out->elements[0].data_type = QK_UINT32;
  out->elements[1].data_type = QK_UINT32;
  rsp->addResult(actionId, out);
  std::free(out);
}

namespace {
// Compares addresses as text, so both sides must write an address the same way. A null list holds
// nothing, and null entries are skipped.
bool inList(const qk_array_t* list, const char* address) {
  for (uint32_t i = 0; list && i < list->count; ++i)
    if (list->elements[i].ptr_char && std::strcmp(list->elements[i].ptr_char, address) == 0)
      return true;
  return false;
}
// Milliseconds left, negative once the deadline has passed by a millisecond or more. With the
// deadline at 10.100000 s and now at 9.950000 s: 1 * 1000 + (-850000 / 1000) = 150.
long msUntil(const struct timeval& deadline) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_usec - now.tv_usec) / 1000;
}
}  // namespace

// Element 0 lists the addresses of this side; each further element is one group of targets.
// Returns 1 only when every group passes, and 0 at the first that does not or when there is no
// group. Throws when the ping socket cannot be opened. Elements are read as arrays without a type
// check, which netConnectivityAction makes beforehand.
int PeerDomainRccp::doCGPingTest(const qk_structured_data_t* request) {
  if (!request || request->count < 2) return 0;
  int fd = qk_init_ping();
  if (fd < 0)
    throw RMOperError("PeerDomainRccp::doCGPingTest", __LINE__, __FILE__, "qk_init_ping", fd);
  const qk_array_t* mine = request->elements[0].value.ptr_array;
  int result = 1;
  for (uint32_t k = 1; k < request->count && result == 1; ++k) {
    const qk_array_t* targets = request->elements[k].value.ptr_array;
    int sent = 0;
    for (uint32_t i = 0; targets && i < targets->count; ++i)
      if (targets->elements[i].ptr_char && qk_send_ping(fd, targets->elements[i].ptr_char) >= 1)
        ++sent;
    // With no ping sent there is no reply to wait for, so the group fails without using up the
    // wait.
    if (sent == 0) {
      result = 0;
      break;
    }
    struct timeval deadline;
    gettimeofday(&deadline, nullptr);
    // Each group has 200 ms from its last ping. The carry keeps the microseconds below one
    // million: 900000 + 200000 becomes 100000 and one second more.
    deadline.tv_usec += 200000;
    if (deadline.tv_usec >= 1000000) deadline.tv_usec -= 1000000, ++deadline.tv_sec;
    bool decided = false, passed = false;
    while (!decided) {
      long left = msUntil(deadline);
      // A remainder of 0 still makes one receive with a zero time-out, which picks up a reply that
      // has already arrived.
      if (left < 0) break;
      struct timeval t {
        left / 1000, (left % 1000) * 1000
      };
      qk_ping_reply* r = qk_receive_ping_ext(fd, &t);
      // No reply yet: wait again for what is left of the 200 ms, or give up when nothing is left.
      if (!r) {
        if (msUntil(deadline) <= 0) break;
        continue;
      }
      if (pTrace && pTrace->isOn(1))
        pTrace->recordPrintf("ping reply from %s (%s -> %s)\n", r->sender, r->source,
                             r->destination);
      // The first reply from a target of this group settles the group, and passes it only if it
      // came to one of this side's own addresses. Replies from other senders, such as late ones to
      // an earlier group, are dropped and the wait goes on.
      if (inList(targets, r->sender)) {
        decided = true;
        passed = inList(mine, r->destination);
      }
      std::free(r);
    }
    // Also reached when the time ran out undecided, which counts as failed.
    if (!passed) result = 0;
  }
  qk_term_ping(fd);
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("doCGPingTest: %d\n", result);
  return result;
}

// Hands cgConnectivityTest the ping test and the parallel run as callables, together with this
// node's id.
int PeerDomainRccp::doCGConnectivityTest(CGInfo* first, CGInfo* second, NetIfInfo* interfaces) {
  return cgConnectivityTest(
      first, second, interfaces, getRmcp()->getNodeId(),
      [](const qk_structured_data_t* r) { return doCGPingTest(r); },
      [](QORTargetVector* ops) { ops->doParallelOperation(nullptr); });
}

void PeerDomainRccp::netConnectivityAction(int actionId, qk_structured_data_t* in,
                                           RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::netConnectivityAction";
  bool ok = in && in->count >= 2;
  // Every element must be an array of strings, because doCGPingTest reads each as one unchecked.
  for (uint32_t i = 0; ok && i < in->count; ++i)
    ok = in->elements[i].data_type == QK_CHAR_PTR_ARRAY;
  if (!ok)
    return answerError(rsp, actionId,
                       pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_062, fn, __LINE__, __FILE__,
                                 nullptr, pd::classActions[pd::TestNetConnectivity].name));
  try {
    int connected = doCGPingTest(in);
    qk_structured_data_t* out = cu_new_sd_1(1);
    if (!out) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    out->elements[0].data_type = QK_UINT32;
    out->elements[0].value.val_uint32 = uint32_t(connected);
    rsp->addResult(actionId, out);
    std::free(out);
  } catch (...) {
    answerMapped(rsp, actionId);
  }
}

// Answers a StartNode request and claims the state change for it. The answer is 0 (may start), 1
// (a state change is already under way), 2 (another domain is online), 3 (this domain is already
// online) or 4 (domain not known). A thread is returned only with 0; the caller then owns the
// claim and must either start the node or call clearStateChange. A non-empty `catchUpFrom` means
// the configuration must be fetched first.
StateChangeThread* PeerDomainRccp::startNodeAction(int actionId, qk_structured_data_t* in,
                                                   RMActionResponse* rsp, PeerDomainRcp** domainOut,
                                                   std::vector<std::string>* catchUpFrom,
                                                   uint64_t* catchUpVersion) {
  const char* fn = "PeerDomainRccp::startNodeAction";
  *domainOut = nullptr;
  bool ok = in && in->count >= 5 && in->elements[0].data_type == QK_CHAR_PTR &&
            in->elements[1].data_type == QK_RSRC_HANDLE_PTR &&
            in->elements[1].value.ptr_rsrc_handle != nullptr &&
            in->elements[2].data_type == QK_UINT64 && in->elements[3].data_type == QK_UINT32 &&
            in->elements[4].data_type == QK_UINT32;
  // The address count is read only after its type has been checked. The start index must lie below
  // the count, unless there are no addresses at all.
  uint32_t n = ok ? in->elements[4].value.val_uint32 : 0;
  if (ok) ok = in->count >= 5 + n && (n == 0 || in->elements[3].value.val_uint32 < n);
  for (uint32_t i = 0; ok && i < n; ++i) ok = in->elements[5 + i].data_type == QK_CHAR_PTR;
  if (!ok) {
    answerError(rsp, actionId,
                pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_022, fn, __LINE__, __FILE__, nullptr));
    return nullptr;
  }
  uint32_t result = 0;
  StateChangeThread* thread = nullptr;
  auto* domain =
      static_cast<PeerDomainRcp*>(findRcpByHandle(in->elements[1].value.ptr_rsrc_handle));
  if (!domain) {
    result = 4;
  } else if ((thread = setStateChange()) == nullptr) {
    // The online check comes after the claim, so that it is made while this request holds the
    // state change. When a domain is found online the claim is given back at once.
    result = 1;
  } else if (PeerDomainRcp* busy = findOnlineRcp()) {
    result = busy == domain ? 3 : 2;
    clearStateChange();
    thread = nullptr;
  }
  if (result == 0) {
    try {
      // A node whose configuration is not the sender's is brought up to the sender's after the
      // answer (the sender serves the changes only once it has its answer): the addresses to
      // fetch them from are kept for the caller.
      if (catchUpFrom) catchUpFrom->clear();
      if (domain->getConfigVersion() != in->elements[2].value.val_uint64) {
        // The versions differ and there is nowhere to fetch the sender's from, so the node must
        // not start.
        if (!catchUpFrom || n == 0)
          CFDException(fn, __LINE__, __FILE__, CFD_E_NODE_UNREACHABLE, CFDMSG_2632_027,
                       domain->getName());
        const uint32_t first = in->elements[3].value.val_uint32;
        for (uint32_t i = 0; i < n; ++i)
          catchUpFrom->push_back(in->elements[5 + (first + i) % n].value.ptr_char);
        *catchUpVersion = in->elements[2].value.val_uint64;
      }
    } catch (...) {
      clearStateChange();
      answerMapped(rsp, actionId);
      return nullptr;
    }
  }
  qk_structured_data_t* out = cu_new_sd_1(1);
  if (!out) {
    // `thread` is set here only if the claim is still held; the refusals above have cleared it or
    // never had it.
    if (thread) clearStateChange();
    answerError(
        rsp, actionId,
        pkg_error(RM_ERR_FAILED, CFDMSG_2632_004, fn, __LINE__, __FILE__, nullptr, "malloc"));
    return nullptr;
  }
  out->elements[0].data_type = QK_UINT32;
  out->elements[0].value.val_uint32 = result;
  rsp->addResult(actionId, out);
  std::free(out);
  *domainOut = result == 0 ? domain : nullptr;
  return result == 0 ? thread : nullptr;
}

// Fetches the sender's configuration and tells whether this node now has exactly `version`. `from`
// must not be empty, as its first address names the target.
bool PeerDomainRccp::catchUpWithSender(PeerDomainRcp* domain, const std::vector<std::string>& from,
                                       uint64_t version) {
  QORTargetVector one(1);
  auto* op = new UpdateConfigOp(from[0].c_str(), 0, domain);
  one.addTarget(op);
  for (const std::string& a : from) {
    try {
      op->addIpAddr(a.c_str(), kAddrPlain);
    } catch (...) {
      // An address that cannot be used leaves the others.
    }
  }
  one.doParallelOperation(nullptr);
  bool level = false;
  try {
    // The version reached decides, not the operation's result, which is only traced. If the
    // version cannot be read, the node counts as not level.
    level = domain->getConfigVersion() == version;
  } catch (...) {
  }
  if (pTrace && pTrace->isOn(0))
    pTrace->recordPrintf("StartNode: update from the sender: %d, %s\n", op->updateResult,
                         level ? "level" : "still another version");
  return level;
}

}  // namespace configrm
