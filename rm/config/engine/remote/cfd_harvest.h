// The remote operations of defining and removing a domain: Harvest (a node's identity, version,
// host key and interfaces), InitConfig (the domain's first configuration placed on a node) and
// RemoveConfig (taken away again), each a class action of ZOV.PeerDomain on the node; and the
// key harvest that reads a node's host key from its ZOV.HostPublic class before this node
// trusts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {

// The argument of a HarvestInfo parallel operation.
struct HarvestOpData {
  enum : uint32_t { kHarvest = 0, kInitConfig = 1, kRemoveConfig = 2 };
  uint32_t operation = kHarvest;
  const char* domainName = nullptr;
  const qk_resource_handle_t* domainHandle = nullptr;
  uint32_t tsPort = 0, gsPort = 0, qorPort = 0;
  const char* version = nullptr;
  uint32_t mixedVersions = 0;
  const qk_binary_t* configData = nullptr;
};

// A package for an error answer of another node's qord (its number and its formatted text).
cu_error_t* CFDMapRspToError(const vk_errnum_t* e);

class HarvestInfo : public RMACClassActionCallbackV1, public QORTargetInfo {
 public:
  explicit HarvestInfo(const char* nodeName);
  ~HarvestInfo() override;

  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* data) override;
  int handleCallback(RMACResponseBaseV1* answer) override;

  void addNetworkInterface(const char* name, unsigned variety, const char* ipAddress,
                           const char* subnetMask, uint64_t nodeId,
                           const qk_resource_handle_t* handle, const char* dstAddress,
                           const char* deviceName, unsigned heartbeatFlags, unsigned deviceSubType,
                           int logicalId, unsigned networkId);
  void addNetworkInterface(NetIfInfo* netIf);  // takes ownership
  NetIfInfo* getNetIfInfo(int i) const;
  NetIfInfo* getAndForgetNetIfInfo(int i);
  int numNetIfs() const { return int(netIfs_.size()); }
  // -1, 0, 1 or 100 + index (see the define operation).
  int compare(const HarvestInfo* other) const;
  void setNodeNames(char** names, unsigned n);
  const std::vector<std::string>& getNodeNames() const { return nodeNames_; }

  // Filled by the operations.
  unsigned configured = 0;
  unsigned harvested = 0;
  unsigned nodeNumber = 0;
  qk_resource_handle_t nodeHandle{};
  std::vector<unsigned char> nodeKey;  // the host token; empty: none
  std::string version;                 // empty: none

 private:
  void failed(cu_error_t* e);  // files e (taken over) and marks the target failed
  talm_rmf::RMErrorList* errors_ = nullptr;
  std::vector<NetIfInfo*> netIfs_;
  std::vector<std::string> nodeNames_;
};

// The duplicate rules of a domain's harvested nodes, for target i of `targets` (those before it
// already checked): an address t lists twice gets 2632-076 against t; of t and a later harvested
// target that are the same node (2632-067, or 2632-068 when their interfaces differ) the one with
// the higher node number is dropped, the error filed against it; a later target that shares one of
// t's addresses gets 2632-075 against it. Returns the target that stays when t itself was dropped
// (t is deleted then, and position i holds the next target), otherwise null. `fn` names the
// operation in the errors.
HarvestInfo* dropDuplicateTargets(QORTargetVector& targets, unsigned i, const char* fn);

class HarvestKey : public RMACQueryResourcesCallbackV1, public QORTargetInfo {
 public:
  HarvestKey(const char* nodeName, unsigned index);
  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* data) override;
  int handleCallback(RMACResponseBaseV1* answer) override;

  unsigned index;
  std::vector<unsigned char> key;  // empty: none

 private:
  talm_rmf::RMErrorList* errors_ = nullptr;
};

}  // namespace configrm
