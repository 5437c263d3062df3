// ZOV.PreManagedNode: nodes described before they are managed, and their conversion.
#include <cstdlib>
#include <cstring>

#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

// Keeps pre-managed nodes as rows of a persistent table, with one object per row, and converts
// them into managed nodes on request. The class object checks and stores new rows, removes rows
// and answers whether a host name is already taken; the node object changes its own row through
// the class's table. Name is kept equal to Hostname whenever Hostname is set. Changes are written
// and synced before success is reported, and notifications come after that. Conversion reads the
// row, translates its attribute ids and hands the values to the ZOV.ManagedNode class.
PreManagedNodeRccp::PreManagedNodeRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : DmsRccpBase(className, type, rmcp) {
  openTables("/ZOV/PreManagedNode/Class", "/ZOV/PreManagedNode/Resources", persClassAttrs,
             pm::persResAttrs, pm::kCount);
  // A destructor does not run for an object whose constructor threw, so the tables have to be
  // closed here before the exception goes on.
  try {
    loadRows();
  } catch (...) {
    closeTables();
    throw;
  }
}

PreManagedNodeRccp::~PreManagedNodeRccp() { closeTables(); }

void PreManagedNodeRccp::makeRcp(const qk_resource_handle_t* h, unsigned variety) {
  new PreManagedNodeRcp(h, this, variety);
}

// Returns 1 if a row matches, 0 if none does and -1 on failure. On failure the error goes to the
// caller if it passed a pointer, and is released here otherwise. The view is declared outside the
// try block so that the handler can close it.
int PreManagedNodeRccp::pMNodeExists(const char* selection, cu_error_t** error) {
  RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"Hostname"};
    view = resourceTable_->openView(cols, 1, selection);
    unsigned rows = view->select();
    view->freeSelection();
    getRmcp()->getTree()->closeTable(view);
    return rows > 0 ? 1 : 0;
  } catch (...) {
    if (view) getRmcp()->getTree()->closeTable(view);
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("PreManagedNodeRccp::pMNodeExists", e);
    if (error)
      *error = e;
    else
      cu_rel_error_1(e);
    return -1;
  }
}

// Gives the same three results as pMNodeExists, so callers must tell 1 from -1 and not just test
// for nonzero.
int PreManagedNodeRccp::hostnameExists(const char* host, cu_error_t** error) {
  return pMNodeExists(("Hostname==" + quoted(host)).c_str(), error);
}

// All input is checked before anything is created, and the first bad attribute rejects the whole
// request. This differs from setAttributeValues, which judges each attribute on its own.
void PreManagedNodeRccp::defineResource(RMDefineResourceResponse* r, qk_structured_data_t*,
                                        rm_attribute_value* values, unsigned n) {
  lockRccp l(this);
  const char* fn = "PreManagedNodeRccp::defineResource";
  cu_error_t* e = nullptr;
  bool seen[pm::kCount] = {};
  const char* host = nullptr;
  // Slot 0 is held for the resource handle, which is generated only after the input has passed.
  std::vector<RMColumn> cols(1);
  // Attributes 0, 1 and Name are refused even with the right type; Name is filled in from Hostname
  // further down.
  for (unsigned i = 0; i < n && !e; ++i) {
    int id = values[i].rm_attribute_id;
    if (id < 0 || id >= pm::kCount)
      e = pkg_common_error(RM_ERR_BAD_ATTR_CLASS, fn, nullptr);
    else if (seen[id])
      e = pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, fn, nullptr, pm::persResAttrs[id].name);
    else if (values[i].rm_data_type != pm::persResAttrs[id].dataType)
      e = pkg_common_error(RM_ERR_BAD_TYPE_COMMON, fn, nullptr);
    else if (id == 0 || id == 1 || id == pm::kName)
      e = pkg_error(RM_ERR_BAD_ATTR_CLASS, DMSMSG_2655_001, fn, nullptr, pm::persResAttrs[id].name);
    else if (id == pm::kHostname) {
      // A result of 1 means the name is taken and gets its own error here. On -1 the lookup has
      // already set e, so both cases leave the loop at the test below.
      int x = hostnameExists(values[i].rm_value.ptr_char, &e);
      if (x == 1)
        e = pkg_error(RM_ERR_BAD_ATTR_CLASS, DMSMSG_2655_006, fn, nullptr,
                      values[i].rm_value.ptr_char);
      // Borrowed from the caller's values, not copied; it is used again for the Name column while
      // those values are still valid.
      host = values[i].rm_value.ptr_char;
    }
    if (e) break;
    seen[id] = true;
    cols.push_back({pm::persResAttrs[id].name, values[i].rm_data_type, values[i].rm_value});
  }
  if (!e && !seen[pm::kHostname])
    e = pkg_error(RM_ERR_REQUIRED, DMSMSG_2655_005, fn, nullptr,
                  pm::persResAttrs[pm::kHostname].name);
  if (e) {
    r->respond(nullptr, e);
    cu_rel_error_1(e);
    return;
  }
  qk_resource_handle_t h;
  makeResourceHandles(0, 1, 1, &h);
  qk_value_t vh{}, vv{}, vn{}, vname{};
  vh.ptr_rsrc_handle = &h;
  cols[0] = {"ResourceHandle", QK_RSRC_HANDLE_PTR, vh};
  vv.val_uint32 = 1;
  cols.push_back({"Variety", QK_UINT32, vv});
  // NodeIDs defaults to the node this manager runs on. vn stays null if the caller gave a value,
  // so the cleanup at the end frees only an array made here.
  if (!seen[pm::kNodeIDs]) {
    vn.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, getRmcp()->getNodeId());
    cols.push_back({"NodeIDs", QK_UINT64_ARRAY, vn});
  }
  vname.ptr_char = const_cast<char*>(host);
  cols.push_back({"Name", QK_CHAR_PTR, vname});
  PreManagedNodeRcp* rcp = nullptr;
  try {
    // The object is made before the row, so the handler has to delete it if storing the row fails.
    // rcp is still null there if the constructor itself threw.
    rcp = new PreManagedNodeRcp(&h, this, 1);
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
    resourceTable_->sync();
    r->respond(&h, nullptr);
    reportClassEvent(0);
  } catch (...) {
    if (rcp) rcp->deleteRcp();
    e = RMMapCurrentExceptionToError();
    dmsrmlog_error(fn, e);
    r->respond(nullptr, e);
    cu_rel_error_1(e);
  }
  if (vn.ptr_array) cu_free_value_1(QK_UINT64_ARRAY, &vn);
}

// Each handle gets its own result, and a failure with one does not stop the rest.
void PreManagedNodeRccp::undefineResources(RMUndefineResourcesResponse* r, qk_structured_data_t*,
                                           qk_resource_handle_t* handles, unsigned n) {
  lockRccp l(this);
  std::vector<qk_resource_handle_t> gone;
  for (unsigned i = 0; i < n; ++i) {
    RMRcp* rcp = findRcpByHandle(&handles[i]);
    if (!rcp) {
      cu_error_t* e = pkg_common_error(RM_ERR_BAD_HANDLE, "undefineResource", nullptr);
      r->addResult(&handles[i], e);
      cu_rel_error_1(e);
      continue;
    }
    try {
      // The row goes first and the object after it. If the table throws, the object stays and the
      // handle can still be found for another try.
      resourceTable_->deleteRows("ResourceHandle == $RH", &handles[i]);
      resourceTable_->sync();
      r->addResult(&handles[i], nullptr);
      rcp->deleteRcp();
      // Handles removed are collected so that the class event and the notification go out once for
      // the batch, after the response is complete.
      gone.push_back(handles[i]);
    } catch (...) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      dmsrmlog_error("PreManagedNodeRccp::undefineResources", e);
      r->addResult(&handles[i], e);
      cu_rel_error_1(e);
    }
  }
  r->done();
  if (!gone.empty()) {
    reportClassEvent(1);
    notifyResourcesUndefined(gone.data(), unsigned(gone.size()));
  }
}

// ---- one pre-managed node -------------------------------------------------------------------
void PreManagedNodeRcp::setAttributeValues(RMAttributeIdResponse* response,
                                           rm_attribute_value* values, unsigned n) {
  // Bad attributes are answered at once and skipped. Good ones are collected, written in one call
  // and answered only after the write, since their result depends on it.
  lockRcp l(this);
  auto* cls = static_cast<PreManagedNodeRccp*>(getRccp());
  std::vector<RMColumn> cols;
  std::vector<rm_attribute_value> notify;
  std::vector<int> accepted;
  bool seen[pm::kCount] = {};
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    cu_error_t* e = nullptr;
    if (id < 0 || id >= pm::kCount)
      e = pkg_common_error(RM_ERR_BAD_ATTR_CLASS, "setAttributeValues", nullptr);
    else if (seen[id])
      e = pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, "setAttributeValues", nullptr,
                    pm::persResAttrs[id].name);
    else if (pm::persResAttrs[id].properties & RM_PROP_READ_ONLY)
      e = pkg_common_error(RM_ERR_READ_ONLY, "setAttributeValues", nullptr);
    else if (v.rm_data_type != pm::persResAttrs[id].dataType)
      e = pkg_common_error(RM_ERR_BAD_TYPE_COMMON, "setAttributeValues", nullptr);
    else if (id == pm::kHostname) {
      int x = cls->hostnameExists(v.rm_value.ptr_char, &e);
      if (x == 1)
        e = pkg_error(RM_ERR_BAD_ATTR_CLASS, DMSMSG_2655_006, "PreManagedNodeRccp::defineResource",
                      nullptr, v.rm_value.ptr_char ? v.rm_value.ptr_char : "");
    }
    if (e) {
      response->addResult(id, e);
      cu_rel_error_1(e);
      continue;
    }
    // Marked only on acceptance, so a value refused earlier in the request does not make a later
    // one for the same attribute a duplicate.
    seen[id] = true;
    accepted.push_back(id);
    cols.push_back({pm::persResAttrs[id].name, v.rm_data_type, v.rm_value});
    if (testNotificationFlag(id)) notify.push_back(v);
    // A new Hostname also sets Name to the same value. Given just Hostname "n1", the write has two
    // columns, both "n1". Marking Name as seen makes a Name that comes later in the same request
    // count as a duplicate.
    if (id == pm::kHostname) {
      seen[pm::kName] = true;
      accepted.push_back(pm::kName);
      cols.push_back({"Name", QK_CHAR_PTR, v.rm_value});
      if (testNotificationFlag(pm::kName)) notify.push_back({pm::kName, QK_CHAR_PTR, v.rm_value});
    }
  }
  if (!cols.empty()) {
    try {
      cls->table()->setValuesByKey(getResourceHandle(), cols.data(), unsigned(cols.size()));
      cls->table()->sync();
    } catch (...) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      dmsrmlog_error("PreManagedNodeRcp::setAttributeValues", e);
      // The write covers all accepted attributes together, so each gets the same error. Returning
      // here also keeps monitors from hearing of values that were not stored.
      for (int id : accepted) response->addResult(id, e);
      cu_rel_error_1(e);
      response->done();
      return;
    }
  }
  for (int id : accepted)
    if (id != pm::kName || seen[pm::kHostname]) response->addResult(id, nullptr);
  response->done();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  // The change is signalled as a pulse: the value is 1 just while it is reported and then goes
  // back to 0, so later queries do not see an old change. The null response makes the report a
  // notification.
  if (!accepted.empty() && testMonitoringFlag(0)) {
    configChangedValue_ = 1;
    int id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
    configChangedValue_ = 0;
  }
}

void PreManagedNodeRcp::reportDynAttributeValues(int* ids, unsigned n,
                                                 RMAttributeValueResponse* r) {
  // Only attribute 0 is handled, and only while it is monitored. With a response the value answers
  // a query; without one it is sent to the monitors. The return after the first match means a
  // repeated id is reported once.
  for (unsigned i = 0; i < n; ++i)
    if (ids[i] == 0 && testMonitoringFlag(0)) {
      rm_attribute_value v{0, QK_UINT32, {}};
      v.rm_value.val_uint32 = configChangedValue_;
      if (r)
        r->addValues(&v, 1);
      else
        notifyDynamicResourceAttrsModified(&v, 1);
      return;
    }
}

void PreManagedNodeRcp::invokeAction(RMActionResponse* response, int action,
                                     qk_structured_data_t* input) {
  if (action == 0) {
    convertToManagedNode(response, 0, input);
  } else {
    cu_error_t* e = pkg_common_error(RM_ERR_NOT_SUPPORTED, "invokeAction", nullptr);
    response->addError(action, e);
    cu_rel_error_1(e);
  }
  // Completes the response for both branches, so convertToManagedNode must add its result or error
  // without finishing the response itself.
  response->done();
}

void PreManagedNodeRcp::convertToManagedNode(RMActionResponse* response, int action,
                                             qk_structured_data_t* input) {
  auto* cls = static_cast<PreManagedNodeRccp*>(getRccp());
  // The columns are set up with name and type for the whole attribute table, so an attribute id
  // can be used directly as an index into the row.
  std::vector<RMColumn> cols(pm::kCount);
  for (int i = 0; i < pm::kCount; ++i)
    cols[size_t(i)] = {pm::persResAttrs[i].name, pm::persResAttrs[i].dataType, {}};
  try {
    cls->table()->getValuesByKey(getResourceHandle(), cols.data(), pm::kCount);
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("PreManagedNodeRcp::convertToManagedNode", e);
    response->addError(action, e);
    cu_rel_error_1(e);
    return;
  }
  std::vector<rm_attribute_value> vals;
  const char* host = nullptr;
  for (int i = 0; i < pm::kCount; ++i) {
    // A negative entry marks an attribute with no counterpart in the managed node class; it is
    // left out. The values pushed below still point into cols, which must therefore live until the
    // create call is over.
    if (pm::toManagedId[i] < 0) continue;
    vals.push_back({pm::toManagedId[i], cols[size_t(i)].type, cols[size_t(i)].value});
    if (i == pm::kHostname) host = cols[size_t(i)].value.ptr_char;
  }
  uint64_t id = 0;
  cu_error_t* e = nullptr;
  // Input is optional, and without it the id stays 0. The type is checked before the count: two
  // elements starting with a string give the type error, two starting with a 64-bit number give
  // the count error, and so does an empty input.
  if (input) {
    if (input->count >= 1 && input->elements[0].data_type != QK_UINT64)
      e = pkg_error(RM_ERR_BAD_TYPE_COMMON, DMSMSG_2655_012, "convertToManagedNode", nullptr);
    else if (input->count != 1)
      e = pkg_error(DMS_E_CONVERT_INPUT, DMSMSG_2655_011, "convertToManagedNode", nullptr);
    else
      id = input->elements[0].value.val_uint64;
  }
  rm_attribute_value uid{mn::kUniversalId, QK_UINT64, {}};
  uid.rm_value.val_uint64 = id;
  vals.push_back(uid);
  if (!e) {
    // The managed node class is looked up by name when needed; if it is not registered, the action
    // fails as not supported.
    auto* m = static_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("ZOV.ManagedNode"));
    if (!m) {
      e = pkg_common_error(RM_ERR_NOT_SUPPORTED, "convertToManagedNode", nullptr);
    } else {
      qk_value_t h = m->createOrUpdateResource(host, id, vals.data(), unsigned(vals.size()), &e);
      if (!e && h.ptr_rsrc_handle) {
        qk_structured_data_t* sd = cu_new_sd_1(1);
        sd->elements[0].data_type = QK_RSRC_HANDLE_PTR;
        sd->elements[0].value.ptr_rsrc_handle = h.ptr_rsrc_handle;
        response->addResult(action, sd);
        // sd only borrowed the handle. Clearing the pointer before sd is freed leaves the handle
        // to the single free below, which also covers a handle returned along with an error.
        sd->elements[0].value.ptr_rsrc_handle = nullptr;
        qk_value_t x{};
        x.ptr_sd = sd;
        cu_free_value_1(QK_SD_PTR, &x);
      }
      if (h.ptr_rsrc_handle) std::free(h.ptr_rsrc_handle);
    }
  }
  if (e) {
    response->addError(action, e);
    cu_rel_error_1(e);
  }
  // Done last because host and the values given to the managed node class point into these
  // columns.
  for (auto& c : cols) cu_free_value_1(c.type, &c.value);
}

}  // namespace dmsrm
