// ZOV.HostPublic: the local host's public key as one resource whose PublicKey (text) and
// PublicKeyBinary (the host token) other nodes read. The class is built from its class
// definition record; the framework keeps its tables and attribute operations, and this code
// adds the key refresh: at every query of the resource's attributes, when monitoring of its
// ConfigChanged starts, and every 60 seconds while that lasts ("UpdateKey" on the host
// scheduler). The attributes change only when the token differs from the stored one.
#pragma once

#include <mutex>

#include "platform/rmf/core/rm_control.h"
#include "rm/host/program/program_services.h"

namespace hr_hostpublic {
extern const talm_rmf::RMClassDef HostPublicClassDef;
enum { kResourceHandle = 0, kVariety = 1, kNodeIDs = 2, kPublicKey = 3, kPublicKeyBinary = 4 };
}  // namespace hr_hostpublic

class HostPublicRcp;

class HostPublicRccp : public talm_rmf::RMRccp {
 public:
  // Makes sure the class has its one resource; a failure to make it is dropped (traced), and
  // the class then answers without a resource.
  HostPublicRccp(const talm_rmf::RMClassDef* classDef, talm_rmf::RMRmcp* rmcp, unsigned flags,
                 hr_host::HostServices* services);
  ~HostPublicRccp() override;

  talm_rmf::RMRcp* createRCP(const qk_resource_handle_t* handle, cu_error_t** error) override;
  talm_rmf::RMRcp* createRCP(const qk_resource_handle_t* handle,
                             talm_rmf::rm_attribute_value* values, unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  void validateSetClassParms(talm_rmf::rm_attribute_value* values, cu_error_t** errors,
                             unsigned n) override;
  void startMonitoring(int id, unsigned interval) override;
  void stopMonitoring(int id) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  // Adds the class's resource with empty key attributes. Throws what the registry throws.
  void createResource();
  hr_host::HostServices* services() const { return services_; }

 private:
  hr_host::HostServices* services_;
};

class HostPublicRcp : public talm_rmf::RMRcp {
 public:
  HostPublicRcp(const qk_resource_handle_t* handle, HostPublicRccp* rccp,
                talm_rmf::rm_attribute_value* values, unsigned n);
  ~HostPublicRcp() override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void validateSetResourceParms(talm_rmf::rm_attribute_value* values, cu_error_t** errors,
                                unsigned n) override;
  void startMonitoring(int id, unsigned interval) override;
  void stopMonitoring(int id) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  // Publishes the local public key when it differs from the stored one. Throws the framework's
  // exception when the host identity library or the registry fails.
  void updateKey();
  // The scheduled operation "UpdateKey": one refresh, then itself again 60 s later.
  static void stubUpdateKey(void* rcp);
  bool cycleRunning();
  // Stops the "UpdateKey" cycle (also waits for a run in progress).
  void cancelCycle();

 private:
  hr_host::HostServices* services_;
  uint32_t configChanged_ = 0;
  std::mutex opMu_;
  void* pending_ = nullptr;
  bool cycle_ = false;  // between start and stop of ConfigChanged's monitoring
};
