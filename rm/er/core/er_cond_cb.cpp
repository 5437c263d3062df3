// The event callback of the conditions' registrations: it keeps each condition's monitoring
// status and last event, writes the audit records of what happened, and hands a true event or
// rearm event to the condition's active associations.
#include <cstdlib>
#include <cstring>

#include "platform/pmsg/qorp.h"
#include "rm/er/core/er_assoc.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_cond.h"
#include "rm/er/core/er_rmcp.h"
#include "rm/er/core/errm_msgtbl.h"

namespace errm {

using namespace talm_rmf;

namespace {

// Monitoring errors that concern one node: kept in the condition's node error list.
bool nodeError(int32_t n) {
  switch (n) {
    case qorp::kErrShmDamaged:
    case qorp::kErrRsrcStale:
    case qorp::kErrRmNotAvailable:
    case qorp::kErrRmEnded:
    case qorp::kErrRmNoResponse:
    case qorp::kErrEnumRmEnded:
    case qorp::kErrPermission:
    case qorp::kErrClassNotInstalled:
      return true;
    // An error outside this list is held against the condition as a whole: cond_event_process sets
    // monitorError for it and leaves the node list alone.
    default:
      return false;
  }
}

bool named(const vk_attribute_t& a, const char* name) {
  return a.vk_at_name && std::strcmp(a.vk_at_name, name) == 0;
}

constexpr const char* kUnknown = "Unknown_Resource_Name";

}  // namespace

// Owns the event: whatever happens to it, it is freed here exactly once. A condition already
// marked deleted gets no processing, but its event must still be released.
void cond_event_cb(vk_session_t, vk_event_2_t* event, void* argument) {
  if (event == nullptr) return;
  auto* rcp = static_cast<ConditionRcp*>(argument);
  if (rcp && !rcp->isDeleted()) cond_event_process(rcp, event);
  vk_free_response_1(event);
}

// Runs in two stages: status and last event are updated first, for errors and query answers too;
// then audit records and associations follow for what remains. Pointers taken from the event are
// lent and end with the caller's free.
void cond_event_process(ConditionRcp* rcp, const vk_event_2_t* event) {
  ConditionRccp* cd = rcp->cond();
  const int32_t errnum = event->vk_error.vk_errnum;
  const char* node = event->vk_node_name;
  const vk_event_flags_t flags = event->vk_event_flags;
  int kind = 0;
  bool resumed = false;
  {
    // Covers the node list, the error flag and the status together. The block ends before the
    // table is read or associations are called, so this function does not hold the condition's
    // mutex during that work.
    std::lock_guard<std::recursive_mutex> g(rcp->mutex());
    if (errnum != 0) {
      kind = 1;
      if (nodeError(errnum)) {
        // Only the first error from a node changes the list. A second one while the node is still
        // listed adds no duplicate and reports no new status.
        if (node && !rcp->nodeList().isNodeNameExisted(node)) {
          rcp->nodeList().addNodeName(node, 1);
          rcp->updateMonitorStatus(0x20);
        }
      } else {
        rcp->monitorError = 1;
        rcp->updateMonitorStatus(0);
      }
    } else {
      // An event without an error proves that monitoring works again, so the condition-wide flag
      // is cleared before the status is recomputed.
      rcp->monitorError = 0;
      if (node && rcp->nodeList().isNodeNameExisted(node)) {
        rcp->nodeList().removeNodeName(node);
        rcp->updateMonitorStatus(0x20);
        // Set only if the node was listed, so that ordinary events do not each produce a "resumed"
        // audit record.
        resumed = true;
      } else {
        rcp->updateMonitorStatus(0);
      }
      if (flags & VK_EVENT_REFRESH) resumed = true;
      if (flags & VK_EVENT_UNASSIGN_NO_MATCH) kind = 2;
    }
  }

  const uint32_t nattrs = event->vk_attrs ? event->vk_attr_count : 0;
  const char* resourceName = kUnknown;
  // Position 0 holds the watched attribute, 1 the resource name. Name and type are both checked
  // before the union is read as text; otherwise the placeholder stays.
  if (nattrs >= 2 && named(event->vk_attrs[1], "Name") &&
      event->vk_attrs[1].vk_at_dtype == QK_CHAR_PTR && event->vk_attrs[1].vk_at_value.ptr_char)
    resourceName = event->vk_attrs[1].vk_at_value.ptr_char;
  // The node list is third when the name is also present, or second when it stands alone. With
  // {attribute, NodeNameList}, nattrs is 2 and index 1 is used, while resourceName keeps the
  // placeholder.
  const qk_array_t* nodeNames = nullptr;
  if (nattrs >= 3)
    nodeNames = event->vk_attrs[2].vk_at_value.ptr_array;
  else if (nattrs >= 2 && named(event->vk_attrs[1], "NodeNameList"))
    nodeNames = event->vk_attrs[1].vk_at_value.ptr_array;
  if (nodeNames && event->vk_attrs[nattrs >= 3 ? 2 : 1].vk_at_dtype != QK_CHAR_PTR_ARRAY)
    nodeNames = nullptr;

  eventOccur occur{kind,
                   errnum,
                   event->vk_error.vk_error_msg,
                   int(flags),
                   int64_t(event->vk_timestamp.tv_sec),
                   int64_t(event->vk_timestamp.tv_usec),
                   &event->vk_rsrc_hndl,
                   resourceName,
                   node,
                   nattrs ? &event->vk_attrs[0] : nullptr};
  // Comes before the returns below, so that a monitoring error or a query answer also becomes the
  // condition's last event.
  rcp->updateEventOccur(&occur);

  if (errnum != 0) {
    // The name is passed as null because the row has not been read yet; packLog looks it up
    // itself.
    cd->packLog(rcp, ER_TPL_MONITOR_ERROR_ON, nullptr, nullptr, event->vk_error.vk_error_msg, node);
    return;
  }
  // An answer to a query refreshes the stored state only: no audit record, and no association
  // runs.
  if (flags & VK_EVENT_QUERY_EVENT) return;

  rm_attribute_value row[5] = {{CD_ATTR_NAME, QK_CHAR_PTR, {}},
                               {CD_ATTR_SEVERITY, QK_UINT32, {}},
                               {CD_ATTR_CLASS, QK_CHAR_PTR, {}},
                               {CD_ATTR_EXPR, QK_CHAR_PTR, {}},
                               {CD_ATTR_REARM, QK_CHAR_PTR, {}}};
  ErrHolder readErr;
  // A failed read does not stop the event. It goes on with placeholder texts and severity 3, which
  // lies outside the 0 to 2 that defineResource accepts.
  bool haveRow = rcp->getPersResourceAttrsFromTable(row, 5, readErr.place()) == 0;
  auto text = [&](int i) -> const char* {
    return haveRow && row[i].rm_value.ptr_char ? row[i].rm_value.ptr_char : kUnknown;
  };
  const char* condName = text(0);
  uint32_t severity = haveRow ? row[1].rm_value.val_uint32 : 3;
  const char* className = text(2);
  const char* expression = flags & VK_EVENT_RE_ARM ? text(4) : text(3);

  if (resumed) cd->packLog(rcp, ER_TPL_RESUMED_RM_ON, condName, nullptr, nullptr, node);
  // A rearm event counts as true here, since only these three flags exclude an event.
  // VK_EVENT_UNASSIGN is tested separately below.
  const bool trueEvent =
      !(flags & (VK_EVENT_EXPR_FALSE | VK_EVENT_UNASSIGN_NO_MATCH | VK_EVENT_UNASSIGN_NO_GROUP));
  if (trueEvent) cd->packEventLog(event->vk_timestamp, flags, condName, resourceName, node);
  if (flags & VK_EVENT_UNASSIGN)
    cd->packLog(rcp, ER_TPL_RESOURCE_GONE_ON, condName, resourceName, nullptr, node);

  char* classDisplay = nullptr;
  char* attrDisplay = nullptr;
  if (trueEvent) {
    vk_session_t local = cd->getSessHndl(ER_SCOPE_LOCAL);
    getClassDisplayName(local, className, &classDisplay);
    if (nattrs) getDattrDisplayName(local, className, event->vk_attrs[0].vk_at_name, &attrDisplay);
    // The info only borrows its pointers: the row and display names are released at the end of
    // this function, the event by its owner afterwards.
    CondEventInfo info{
        rcp->getResourceHandle(), condName,     node ? node : "", nodeNames,       severity,
        &event->vk_rsrc_hndl,     resourceName, classDisplay,     className,       attrDisplay,
        event->vk_timestamp,      flags,        expression,       event->vk_attrs, nattrs};
    auto* assoc = dynamic_cast<AssociationRccp*>(cd->erRmcp()->findRccpByName(kAssociationClass));
    if (assoc == nullptr) {
      ErrHolder e(erPkg(ER_ERR_NO_ASSOC_RCCP, ERRM_NO_ASSOC_RCCP));
      erTraceError("cond_event_cb", e.e);
    } else {
      assoc->propagateEvent(&info);
    }
  }
  // Must stay after propagateEvent, because condName, className and expression point into these
  // values.
  if (haveRow)
    for (auto& v : row) cu_free_value_1(v.rm_data_type, &v.rm_value);
  std::free(classDisplay);
  std::free(attrDisplay);
}

}  // namespace errm
