// The network-device classes: one class control point type (NetDeviceRccp) serves
// ZOV.EthernetDevice, ZOV.TokenRingDevice, ZOV.FDDIDevice and ZOV.ATMDevice, each with its own
// tables and device-name prefix; a NetDeviceRcp stands for one device of the local node.
//
// The class finds its resources itself: a harvest (at construction and at each refreshConfig)
// lists the devices of the metrics library, keeps those whose names begin with the prefix, adds
// a resource for each new one and removes those whose devices have gone. A listing that fails
// changes nothing: the known resources stay until a listing succeeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/rmf/core/rm_control.h"
#include "rm/host/netdev/netdev_attrs.h"
#include "rm/host/program/program_services.h"

class NetDeviceRccp;

class NetDeviceRcp : public talm_rmf::RMRcp {
 public:
  enum Mark : uint8_t { kNotSeen = 0, kAdded = 1, kSeen = 4 };

  // `deviceName` in the system code set (copied).
  NetDeviceRcp(const qk_resource_handle_t* handle, NetDeviceRccp* rccp, const char* deviceName);
  ~NetDeviceRcp() override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* response,
                                    talm_rmf::rm_monitoring_data* data, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                   unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  const char* deviceName() const { return deviceName_.c_str(); }
  uint64_t deviceHandle() const { return deviceHandle_.load(); }
  void setDeviceHandle(uint64_t h) { deviceHandle_.store(h); }
  uint8_t mark() const { return mark_; }
  void setMark(uint8_t m) { mark_ = m; }

 private:
  bool monitored(int id) const { return (monitorBits_[id / 8].load() >> (id % 8)) & 1; }

  uint32_t configChanged_ = 0;
  uint8_t mark_ = kNotSeen;
  std::string deviceName_;
  std::atomic<uint64_t> deviceHandle_{0};
  std::atomic<uint8_t> monitorBits_[3] = {};
};

class NetDeviceRccp : public talm_rmf::RMRccp {
 public:
  // Opens the class's tables, loads its stored resources and runs the first harvest. Throws
  // when the class cannot be set up (the manager answers 0x18001).
  NetDeviceRccp(const char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp,
                hr_host::HostServices* services, const char* resTablePath,
                const char* classTablePath, const char* prefix);
  ~NetDeviceRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return monitor_; }
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  void getClassAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                               unsigned n) override;
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  void coordinatorElected(talm_rmf::RMSimpleResponse* response);

  // One harvest; never throws.
  void doHarvest();
  // The resource of the device named `name` (system code set), or null.
  NetDeviceRcp* findRcpByName(const char* name);
  const char* prefix() const { return prefix_; }

 private:
  void processDevice(const char* name, uint64_t deviceHandle, int* mounted);

  hr_host::HostServices* services_;
  const char* classTablePath_;
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  const char* resTablePath_;
  talm_rmf::RMBaseTable* resourceTable_ = nullptr;
  talm_rmf::RMMonitor* monitor_ = nullptr;
  char prefix_[8] = {};
  unsigned prefixLength_ = 0;
};
