// The resource class ZOV.Association: links of one condition to one event response. An active
// association holds one association reference on its condition's event registration and lets
// the condition's events reach its response (propagateEvent).
#pragma once

#include <atomic>

#include "platform/rmf/rmf.h"
#include "rm/er/core/er_event.h"

namespace errm {

class ERrmRmcp;
class ConditionRccp;
class EventResponseRccp;

extern const talm_rmf::RMPersAttrDefn asPersClassAttrs[2];
extern const talm_rmf::RMPersAttrDefn asPersResAttrs[7];
extern const talm_rmf::RMDynAttrDefn asDynClassAttrs[3];
extern const talm_rmf::RMDynAttrDefn asDynResAttrs[1];
extern const uint8_t AssociationReqdAttrList[1];
extern const uint8_t AssociationInvAttrList[1];
enum : int {
  AS_ATTR_HANDLE = 0,
  AS_ATTR_NAME = 1,
  AS_ATTR_VARIETY = 2,
  AS_ATTR_ACTIVE = 3,
  AS_ATTR_CONDITION = 4,
  AS_ATTR_RESPONSE = 5,
  AS_ATTR_NODEIDS = 6,
  AS_ATTR_COUNT = 7
};

class AssociationRccp : public talm_rmf::RMRccp {
 public:
  AssociationRccp(char* className, talm_rmf::rm_object_type type, ERrmRmcp* rmcp);
  ~AssociationRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* response) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* response,
                                char* selection) override;
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  void invokeClassAction(talm_rmf::RMActionResponse* response, int actionId,
                         qk_structured_data_t* input) override;

  // Start of the condition class (its result), or 512 when it cannot be found.
  int StartUp();
  // Every active association takes its reference on its condition. 0, or 512.
  int registerActiveRes();
  // 0 when no association has this pair; 514 with 2636-059, or 546 with the table's error.
  int validateAssoUnique(const qk_resource_handle_t* condition,
                         const qk_resource_handle_t* response, cu_error_t** error);
  // 0 when an association has the handle, 65544 otherwise.
  int validateAssoRH(const qk_resource_handle_t* handle);
  // Removes every association whose ConditionHandle (which 1) or EventResponseHandle (which 2)
  // is the handle; with 2 the references of the active ones are given back.
  void deleteRHfromTable(int which, const qk_resource_handle_t* handle);
  // One Event per active association of the event's condition, each queued to the
  // event-response class.
  void propagateEvent(const CondEventInfo* info);
  void setActiveFlags(talm_rmf::RMActionResponse* response, int actionId,
                      qk_structured_data_t* input);

  ERrmRmcp* erRmcp() const { return rmcp_; }
  ConditionRccp* condition() const;
  EventResponseRccp* eventResponse() const;

 private:
  ERrmRmcp* rmcp_;
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMBaseTable* resourceTable_ = nullptr;
};

class AssociationRcp : public talm_rmf::RMRcp {
 public:
  AssociationRcp(const qk_resource_handle_t* handle, AssociationRccp* rccp);

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  // Fills the type and value of each entry (ids set by the caller) from the row; 0, or 546
  // with the error. Id 0 gets the control point's own handle (never to be freed).
  int getPersResourceAttrsFromTable(talm_rmf::rm_attribute_value* values, unsigned n,
                                    cu_error_t** error);
  // Writes the entries (id 0 left out); 0, or 547 with the error.
  int setPersResourceAttrsToTable(talm_rmf::rm_attribute_value* values, unsigned n,
                                  cu_error_t** error);
  // Gives the reference back (when held) and deletes the row. 0, 512, 546 or 545.
  int undefineThisFromTable(cu_error_t** error);
  // The notifications and the ConfigChanged report after a change. 0.
  int reportConfigChanged(talm_rmf::rm_attribute_value* values, unsigned n);

  // 1 while the association holds a reference on its condition's registration.
  std::atomic<int> registered{0};

 private:
  AssociationRccp* as_;
  std::atomic<uint32_t> pendingDynChanges_{0};
};

}  // namespace errm
