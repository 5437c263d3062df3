// ZOV.MSNodeRMd, the managed node's side of a management domain: the class
// ZOV.ManagementServer, one resource for every management server that manages this node.
//
// Defining a resource (its Hostname names the server) asks that server to manage this node:
// the class action RequestNodeManagement of the server's ZOV.NodeAuthenticate carries this
// node's name, node id and public host key; the server stores the key and answers with its own
// node id and public key, which this node stores in its trusted host list under the server's
// name. The resources' servers make the node's management control point table in qord, so the
// two qord daemons take each other as peers. The resource action SyncData exchanges the server's
// domain data for this node's own system data; ConfigChanged changes with every change of a
// resource and is what the server's domain manager watches to follow this node.
//
// On the server the manager also serves ZOV.NodeHwCtrl, a stand-in for the hardware control of
// the nodes (there is no hardware console here): one resource per node, its Hostname naming the
// node, whose PowerStatus is what an administrator last set as PowerSetting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"

namespace msnode {

using talm_rmf::rm_attribute_value;

enum : int {
  kResourceHandle = 0,
  kHostname = 1,
  kVariety = 2,
  kNodeIDs = 3,
  kManagerType = 4,
  kMgmtSvrNodeID = 5,
  kMgmtSvrPrimaryNames = 6,
  kMgmtSvrHostNamesList = 7,
  kClusterTM = 8,
  kClusterSNum = 9,
  kPersResCount = 10,
};

// What a management server answered to this node's request to be managed.
struct ServerAnswer {
  uint64_t nodeId = 0;
  std::vector<uint8_t> publicKey;  // the server's public host token
  std::string clusterTM, clusterSNum;
  std::vector<std::string> primaryNames, routeNames;
};

// Asks the management server `server` (its qord, unauthenticated: the server does not know
// this node's key yet) to manage this node. A node in a server frame (its root holds the
// frame's name and key in /var/qk/cfg/frame.key) signs the request with the frame's key and
// takes only an answer signed with it. 0 with *answer, or -1 with the reason in *error (the
// server's own message when it refused).
int requestNodeManagement(const char* server, uint64_t nodeId, ServerAnswer* answer,
                          std::string* error);

class MSNodeRccp;

class MSNodeRcp : public talm_rmf::RMRcp {
 public:
  MSNodeRcp(const qk_resource_handle_t* h, talm_rmf::RMRccp* c) : talm_rmf::RMRcp(h, c, 1) {}
  void invokeAction(talm_rmf::RMActionResponse* response, int action,
                    qk_structured_data_t* input) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  // A change of the resource: ConfigChanged moves on and is reported.
  void configChanged();

 private:
  void syncData(talm_rmf::RMActionResponse* response, qk_structured_data_t* input);
  uint32_t configChanged_ = 1;
};

class MSNodeRccp : public talm_rmf::RMRccp {
 public:
  MSNodeRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~MSNodeRccp() override;
  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  talm_rmf::RMCachedTable* table() const { return resourceTable_; }
  // Hands qord the management control point table of every resource with a server node id.
  // 0, or the domain-information library's result.
  int sendControlPoints();

 private:
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
};

class HwCtrlRcp : public talm_rmf::RMRcp {
 public:
  HwCtrlRcp(const qk_resource_handle_t* h, talm_rmf::RMRccp* c) : talm_rmf::RMRcp(h, c, 1) {}
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values,
                          unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
};

class HwCtrlRccp : public talm_rmf::RMRccp {
 public:
  HwCtrlRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~HwCtrlRccp() override;
  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  talm_rmf::RMCachedTable* table() const { return resourceTable_; }

 private:
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
};

class MSNodeRmcp : public talm_rmf::RMRmcp {
 public:
  MSNodeRmcp(const char* name, unsigned flag);
  ~MSNodeRmcp() override;
  talm_rmf::RMTree* getTree() override { return tree_; }
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;

 private:
  talm_rmf::RMTree* tree_ = nullptr;
};

int msnode_main();

}  // namespace msnode
