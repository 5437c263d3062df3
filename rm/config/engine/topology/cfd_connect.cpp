/*
 * Runs the connectivity test of two groups in two stages: a local ping through a callback, then
 * one TestConnectivityOp per remaining probing subnet, run together by a second callback. Both
 * stages send the same request shape, with the probing addresses in element 0 and one target list
 * in each later element. The address lists belong to cgConnectivityTest and are only borrowed by
 * the operations, so they are released after the operations are gone. A failed local ping ends the
 * test before the remote stage.
 */
#include "rm/config/engine/topology/cfd_connect.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/remote/cfd_harvest.h"

namespace configrm {

using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;

TestConnectivityOp::TestConnectivityOp(const char* name, uint64_t nodeId, char** names,
                                       int nameCount, qk_array_t* probeAddresses,
                                       qk_array_t** targetLists, unsigned targetCount)
    : QORTargetInfo(name, nodeId, names, nameCount) {
  // One element for the probing list plus one per target subnet: with 3 target lists the request
  // has 4 elements, the targets at indexes 1 to 3.
  request_ = cu_new_sd_1(1 + targetCount);
  if (!request_)
    throw RMOperError("TestConnectivityOp::TestConnectivityOp", __LINE__, __FILE__, "malloc",
                      ENOMEM);
  request_->elements[0].data_type = QK_CHAR_PTR_ARRAY;
  request_->elements[0].value.ptr_array = probeAddresses;
  for (unsigned i = 0; i < targetCount; ++i) {
    request_->elements[1 + i].data_type = QK_CHAR_PTR_ARRAY;
    request_->elements[1 + i].value.ptr_array = targetLists[i];
  }
}

// Frees only the request block; the arrays its elements point to stay with the caller, which
// shares the same target lists among several operations.
TestConnectivityOp::~TestConnectivityOp() { std::free(request_); }

void TestConnectivityOp::doOperation(RMACSessionV1* session, RMErrorList* errors, void*) {
  // Kept in a member because handleCallback is given only the response and needs the list to
  // report a node's error.
  errors_ = errors;
  // A failure to start the action becomes this operation's own failure instead of an exception
  // leaving doOperation.
  try {
    invokeDomainAction("TestConnectivityOp::doOperation", session, this, "TestNetConnectivity",
                       request_);
  } catch (...) {
    failWithCurrentError(errors);
  }
}

int TestConnectivityOp::handleCallback(RMACResponseBaseV1* response) {
  const vk_class_action_rsp_2_t* r =
      static_cast<RMACClassActionResponseV1*>(response)->getClassAction();
  // An error answer leaves `connected` at 0 and marks the target failed, which keeps it apart from
  // a node that answered "not connected".
  if (r->vk_error.vk_errnum != 0) {
    cu_error_t* e = CFDMapRspToError(&r->vk_error);
    if (errors_) errors_->addError(getName(), e);
    cu_rel_error_1(e);
    setOpState(kTgtOpFailed);
    return 0;
  }
  uint32_t c = 0;
  for (uint32_t i = 0; i < r->vk_sd_count; ++i) {
    const qk_structured_data_t* sd = r->vk_sds[i];
    // The type is checked before the union is read. One non-zero QK_UINT32 in the first element of
    // some answer row is enough; null, empty or differently typed rows count as no connection.
    if (sd && sd->count >= 1 && sd->elements[0].data_type == QK_UINT32 &&
        sd->elements[0].value.val_uint32 != 0)
      c = 1;
  }
  connected = c;
  setOpState(kTgtDone);
  return 0;
}

int cgConnectivityTest(CGInfo* first, CGInfo* second, NetIfInfo* interfaces, uint64_t localNodeId,
                       const PingTestFn& ping, const RunOpsFn& run) {
  const char* fn = "PeerDomainRccp::doCGConnectivityTest";
  NetIfInfo **s1 = nullptr, **s2 = nullptr;
  unsigned n1 = 0, n2 = 0;
  int own1 = -1, own2 = -1;
  std::vector<qk_array_t*> probe, target;
  // Holds pointers to the locals, so it frees whatever they contain at exit, on a return or a
  // throw alike. It is declared after the vectors and therefore runs before they are destroyed.
  struct Free {
    NetIfInfo*** a;
    NetIfInfo*** b;
    std::vector<qk_array_t*>* p;
    std::vector<qk_array_t*>* t;
    ~Free() {
      CommunicationGroupRccp::freeSubnetList(*a);
      CommunicationGroupRccp::freeSubnetList(*b);
      for (qk_array_t* l : *p) CommunicationGroupRccp::freeIPAddrList(l);
      for (qk_array_t* l : *t) CommunicationGroupRccp::freeIPAddrList(l);
    }
  } release{&s1, &s2, &probe, &target};
  CommunicationGroupRccp::getSubnetsInCG(first, localNodeId, &s1, &n1, &own1);
  CommunicationGroupRccp::getSubnetsInCG(second, localNodeId, &s2, &n2, &own2);
  // A group without subnets cannot be shown to be connected, so the answer is 0 and nothing is
  // pinged.
  if (n1 == 0 || n2 == 0) return 0;
  // The group that needs fewer remote operations probes. If the first has 3 subnets, one of them
  // this node's, and the second has 3 without this node, then 2 < 3 and the first probes with one
  // local ping and 2 operations. On a tie the second probes.
  unsigned remote1 = n1 - (own1 >= 0 ? 1 : 0), remote2 = n2 - (own2 >= 0 ? 1 : 0);
  bool firstProbes = remote1 < remote2;
  CGInfo* P = firstProbes ? first : second;
  CGInfo* T = firstProbes ? second : first;
  NetIfInfo** ps = firstProbes ? s1 : s2;
  NetIfInfo** ts = firstProbes ? s2 : s1;
  unsigned pn = firstProbes ? n1 : n2, tn = firstProbes ? n2 : n1;
  int ownP = firstProbes ? own1 : own2;
  for (unsigned i = 0; i < tn; ++i) {
    qk_array_t* l = nullptr;
    CommunicationGroupRccp::getIPAddrsInSubnet(T, ts[i], UINT_MAX, &l);
    target.push_back(l);
  }
  for (unsigned i = 0; i < pn; ++i) {
    qk_array_t* l = nullptr;
    // For its own subnet this node offers just its local addresses, since the ping leaves from
    // here; the other subnets list the addresses found in them.
    if (int(i) == ownP)
      CommunicationGroupRccp::getLclIpAddrInCG(P, localNodeId, &l);
    else
      CommunicationGroupRccp::getIPAddrsInSubnet(P, ps[i], UINT_MAX, &l);
    // Entries are pushed in the order of `ps`, so probe[i] belongs to ps[i]; the local ping and
    // the operations both index by that.
    probe.push_back(l);
  }
  int result = 1;
  if (ownP >= 0) {
    qk_structured_data_t* req = cu_new_sd_1(1 + tn);
    if (!req) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    req->elements[0].data_type = QK_CHAR_PTR_ARRAY;
    req->elements[0].value.ptr_array = probe[size_t(ownP)];
    for (unsigned i = 0; i < tn; ++i) {
      req->elements[1 + i].data_type = QK_CHAR_PTR_ARRAY;
      req->elements[1 + i].value.ptr_array = target[i];
    }
    try {
      result = ping(req);
    } catch (...) {
      // Only the request block goes here; `release` frees the lists inside it.
      std::free(req);
      throw;
    }
    std::free(req);
  }
  // Tells whether a probing subnet other than this node's own exists: with pn 1 and ownP 0, 1 > 1
  // is false and the local result stands alone.
  bool remote = pn > (ownP >= 0 ? 1u : 0u);
  if (result == 1 && remote) {
    QORTargetVector ops(4);
    for (unsigned i = 0; i < pn; ++i) {
      if (int(i) == ownP) continue;
      auto* op = new TestConnectivityOp(ps[i]->Subnet ? ps[i]->Subnet : "", 0, nullptr, 0,
                                        probe[i], target.data(), tn);
      ops.addTarget(op);
      // The node of the subnet's representative carries its test; its live addresses are
      // where it is reached.
      for (NetIfInfo* n = interfaces; n; n = n->next)
        if (n->nodeId == ps[i]->nodeId && (n->changeState & 7) != 2 && n->IPAddress &&
            *n->IPAddress) {
          // An address that cannot be added is passed over, and the operation keeps the ones it
          // already has.
          try {
            op->addIpAddr(n->IPAddress, mapIpAddrType(n));
          } catch (...) {
          }
        }
    }
    run(&ops);
    // Errors are looked at before the answers, so a failed node is reported as an error and not as
    // "not connected". The first error is duplicated because `ops` is destroyed as the exception
    // leaves this block.
    if (ops.getErrorCount() > 0) {
      cu_error_t* copy = nullptr;
      cu_dup_error_1(ops.getError(0), &copy);
      CFDException(fn, __LINE__, __FILE__, copy);
    }
    // One operation without a positive answer turns the whole result to 0; `connected` starts at
    // 0, so a node that gave no answer counts against the connection too.
    for (int i = 0; i < ops.numTargets(); ++i)
      if (static_cast<TestConnectivityOp*>(ops.getTargetByIndex(unsigned(i)))->connected == 0)
        result = 0;
  }
  if (pTrace && pTrace->isOn(1))
    pTrace->recordPrintf("connectivity of %s and %s: %d\n", first->Name ? first->Name : "",
                         second->Name ? second->Name : "", result);
  return result;
}

}  // namespace configrm
