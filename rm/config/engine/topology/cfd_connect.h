// Whether two communication groups are one network: from the subnets of one group the subnets
// of the other are pinged, here where this node has a subnet in the probing group and through
// the TestNetConnectivity class action on one node of each other probing subnet. The groups are
// one network only when every probing subnet reaches every target subnet with the replies
// arriving on the probing subnet's addresses.
#pragma once

#include <cstdint>
#include <functional>

#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {

// One probing subnet's test on another node.
class TestConnectivityOp : public RMACClassActionCallbackV1, public QORTargetInfo {
 public:
  // The request is built at once from the probing list and the target lists (not owned: they
  // must outlive the operation). Throws RMOperError ("malloc").
  TestConnectivityOp(const char* name, uint64_t nodeId, char** names, int nameCount,
                     qk_array_t* probeAddresses, qk_array_t** targetLists, unsigned targetCount);
  ~TestConnectivityOp() override;
  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* arg) override;
  int handleCallback(RMACResponseBaseV1* response) override;

  uint32_t connected = 0;  // 1 connected; 0 until an answer says so
  const qk_structured_data_t* pingRequest() const { return request_; }

 private:
  talm_rmf::RMErrorList* errors_ = nullptr;
  qk_structured_data_t* request_ = nullptr;
};

// The decision, with the local ping round and the parallel run given (the class's members pass
// doCGPingTest and QORTargetVector::doParallelOperation). 1 connected, 0 not. A remote node's
// error is thrown (CFDException with it).
using PingTestFn = std::function<int(const qk_structured_data_t* request)>;
using RunOpsFn = std::function<void(QORTargetVector* ops)>;
int cgConnectivityTest(CGInfo* first, CGInfo* second, NetIfInfo* interfaces, uint64_t localNodeId,
                       const PingTestFn& ping, const RunOpsFn& run);

}  // namespace configrm
