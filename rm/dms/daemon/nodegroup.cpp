// ZOV.NodeGroup: named sets of managed nodes, their expanded member lists, and the node-group
// table of qord.
#include <cstdlib>
#include <cstring>
#include <set>

#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

namespace {
std::vector<std::string> strings(const qk_array_t* a) {
  std::vector<std::string> v;
  for (uint32_t i = 0; a && i < a->count; ++i)
    v.emplace_back(a->elements[i].ptr_char ? a->elements[i].ptr_char : "");
  return v;
}
qk_array_t* toArray(const std::vector<std::string>& v) {
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) a->elements[i].ptr_char = strdup(v[i].c_str());
  return a;
}
void freeArray(qk_array_t* a) {
  qk_value_t v{};
  v.ptr_array = a;
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
}
}  // namespace

int checkForDuplicateStrings(const qk_array_t* list) {
  std::set<std::string> seen;
  for (auto& s : strings(list))
    if (!seen.insert(s).second) return 1;
  return 0;
}

NodeGroupRccp::NodeGroupRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : DmsRccpBase(className, type, rmcp) {
  openTables("/ZOV/NodeGroup/Class", "/ZOV/NodeGroup/Resources", persClassAttrs, ng::persResAttrs,
             ng::kCount);
  try {
    loadRows();
  } catch (...) {
    closeTables();
    throw;
  }
  schedule_ = new RMSchedule();
  updateExpMemListAll(0, 0, nullptr);
  sendAllNodeGroupsQORD();
}

NodeGroupRccp::~NodeGroupRccp() {
  delete schedule_;
  schedule_ = nullptr;
  closeTables();
}

void NodeGroupRccp::makeRcp(const qk_resource_handle_t* h, unsigned variety) {
  new NodeGroupRcp(h, this, variety);
}

bool NodeGroupRccp::handleOfName(const char* name, qk_resource_handle_t* h) {
  const char* cols[] = {"ResourceHandle"};
  RMBaseTable* view = resourceTable_->openView(cols, 1, ("Name == " + quoted(name)).c_str());
  bool one = false;
  try {
    unsigned rows = view->select();
    if (rows == 1) {
      qk_value_t v{};
      view->getRowValuesV(0, 1, "ResourceHandle", &v);
      if (v.ptr_rsrc_handle) *h = *v.ptr_rsrc_handle, one = true;
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &v);
    }
    view->freeSelection();
  } catch (...) {
    getRmcp()->getTree()->closeTable(view);
    throw;
  }
  getRmcp()->getTree()->closeTable(view);
  return one;
}

int NodeGroupRccp::ngExist(const char* name, cu_error_t** error) {
  try {
    const char* cols[] = {"Name"};
    RMBaseTable* view = resourceTable_->openView(cols, 1, ("Name == " + quoted(name)).c_str());
    unsigned rows = view->select();
    view->freeSelection();
    getRmcp()->getTree()->closeTable(view);
    return rows > 0 ? 1 : 0;
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("NodeGroupRccp::ngExist", e);
    if (error)
      *error = e;
    else
      cu_rel_error_1(e);
    return -1;
  }
}

static qk_value_t column(NodeGroupRccp* c, const qk_resource_handle_t* h, const char* name) {
  qk_value_t key{};
  key.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(h);
  return c->table()->getValueByKey(key, QK_RSRC_HANDLE_PTR, name);
}

int NodeGroupRccp::isValidateMembersSet(const char* name, cu_error_t** error) {
  try {
    qk_resource_handle_t h;
    if (!handleOfName(name, &h)) {
      *error = pkg_error(DMS_E_UNEXPECTED, DMSMSG_2655_025, "isValidateMembersSet", nullptr,
                         "isValidateMembersSet");
      return -1;
    }
    return column(this, &h, "ValidateNodes").val_uint32 == 1 ? 1 : 0;
  } catch (...) {
    *error = RMMapCurrentExceptionToError();
    dmsrmlog_error("NodeGroupRccp::isValidateMembersSet", *error);
    return -1;
  }
}

int NodeGroupRccp::isMemberofOtherNG(const char* name) {
  std::string entry = std::string("+") + (name ? name : "");
  try {
    unsigned rows = resourceTable_->select();
    int found = 0;
    for (unsigned r = 0; r < rows && !found; ++r) {
      qk_value_t n{}, m{};
      resourceTable_->getRowValuesV(r, 2, "Name", &n, "MemberList", &m);
      if (!(n.ptr_char && name && std::strcmp(n.ptr_char, name) == 0))
        for (auto& s : strings(m.ptr_array))
          if (s == entry) found = 1;
      cu_free_value_1(QK_CHAR_PTR, &n);
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &m);
    }
    resourceTable_->freeSelection();
    return found;
  } catch (...) {
    resourceTable_->freeSelection();
    return -1;
  }
}

int NodeGroupRccp::getandAddMembersToLst(const char* name, strent** groups, strent** nodes,
                                         unsigned evalSelect) {
  try {
    qk_resource_handle_t h;
    if (!handleOfName(name, &h)) return -1;
    qk_value_t ml = column(this, &h, "MemberList"), ss = column(this, &h, "SelectStr"),
               exp = column(this, &h, "ExpMemberList");
    auto add = [](strent** l, const char* t) {
      if (!*l) {
        *l = createstrent(t);
        return *l ? 1 : -1;
      }
      return addstrifuniqtolist(t, *l);
    };
    int rc = 1;
    for (auto& s : strings(ml.ptr_array)) {
      if (rc < 0) break;
      rc = s.size() > 0 && s[0] == '+' ? add(groups, s.c_str() + 1) : add(nodes, s.c_str());
    }
    if (rc >= 0 && ss.ptr_char && *ss.ptr_char) {
      auto* m = static_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("ZOV.ManagedNode"));
      qk_value_t sel{};
      if (evalSelect && m) sel = m->selectStrMembers(ss.ptr_char);
      for (auto& s : strings(evalSelect ? sel.ptr_array : exp.ptr_array))
        if ((rc = add(nodes, s.c_str())) < 0) break;
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &sel);
    }
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &ml);
    cu_free_value_1(QK_CHAR_PTR, &ss);
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &exp);
    return rc < 0 ? -1 : 1;
  } catch (...) {
    return -1;
  }
}

int NodeGroupRccp::checkForCyclicDep(const char* group, const char* member, cu_error_t** error) {
  strent* groups = createstrent(member);
  strent* nodes = nullptr;
  if (!groups) {
    *error = pkg_error(DMS_E_UNEXPECTED, DMSMSG_2655_025, "checkForCyclicDep", nullptr,
                       "checkForCyclicDep");
    return -1;
  }
  for (strent* g = groups; g; g = g->next)
    if (getandAddMembersToLst(g->str, &groups, &nodes, 0) < 0) {
      freestrlst(groups);
      freestrlst(nodes);
      *error = pkg_error(DMS_E_UNEXPECTED, DMSMSG_2655_025, "checkForCyclicDep", nullptr,
                         "checkForCyclicDep");
      return -1;
    }
  int cyc = group && checkstrinlist(group, groups) ? 1 : 0;
  freestrlst(groups);
  freestrlst(nodes);
  return cyc;
}

int NodeGroupRccp::validateMembers(const qk_array_t* members, unsigned validateNodes,
                                   const char* group, cu_error_t** error) {
  auto* m = static_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("ZOV.ManagedNode"));
  for (auto& s : strings(members)) {
    if (!s.empty() && s[0] == '+') {
      const char* g = s.c_str() + 1;
      int x = ngExist(g, error);
      if (x == 0) *error = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_056, "validateMembers", nullptr, g);
      if (x <= 0) return 0;
      x = checkForCyclicDep(group, g, error);
      if (x == 1) *error = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_023, "validateMembers", nullptr, g);
      if (x != 0) return 0;
      if (validateNodes == 1) {
        x = isValidateMembersSet(g, error);
        if (x == 0)
          *error = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_024, "validateMembers", nullptr, g);
        if (x != 1) return 0;
      }
    } else if (validateNodes == 1) {
      int x = m ? m->hostnameExists(s.c_str(), error) : 0;
      if (x == 0)
        *error = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_022, "validateMembers", nullptr, s.c_str());
      if (x != 1) return 0;
    }
  }
  return 1;
}

int NodeGroupRccp::validateSelectStr(const char* sel) {
  if (!sel || !*sel || std::strcmp(sel, "*") == 0) return 1;
  auto* m = static_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("ZOV.ManagedNode"));
  if (!m) return 0;
  try {
    const char* cols[] = {"Hostname"};
    RMBaseTable* v = m->table()->openView(cols, 1, sel);
    getRmcp()->getTree()->closeTable(v);
    return 1;
  } catch (...) {
    return 0;
  }
}

void NodeGroupRccp::defineResource(RMDefineResourceResponse* r, qk_structured_data_t*,
                                   rm_attribute_value* values, unsigned n) {
  lockRccp l(this);
  const char* fn = "defineResource";
  cu_error_t* e = nullptr;
  bool seen[ng::kCount] = {};
  const char* name = nullptr;
  const qk_array_t* members = nullptr;
  const char* sel = nullptr;
  uint32_t validate = 0;
  std::vector<RMColumn> cols(1);
  for (unsigned i = 0; i < n && !e; ++i) {
    int id = values[i].rm_attribute_id;
    if (id < 0 || id >= ng::kCount) {
      e = pkg_common_error(RM_ERR_BAD_ATTR_CLASS, fn, nullptr);
      break;
    }
    const rm_attribute_value& v = values[i];
    if (seen[id])
      e = pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, fn, nullptr, ng::persResAttrs[id].name);
    else if (v.rm_data_type != ng::persResAttrs[id].dataType)
      e = pkg_common_error(RM_ERR_BAD_TYPE_COMMON, fn, nullptr);
    else if (id == 0 || id == 1 || id == ng::kExpMemberList)
      e = pkg_error(RM_ERR_BAD_ATTR_CLASS, DMSMSG_2655_001, fn, nullptr, ng::persResAttrs[id].name);
    else if (id == ng::kName) {
      name = v.rm_value.ptr_char;
      int x = ngExist(name, &e);
      if (x == 1) e = pkg_error(DMS_E_GROUP_EXISTS, DMSMSG_2655_013, fn, nullptr, name ? name : "");
    } else if (id == ng::kValidateNodes) {
      validate = v.rm_value.val_uint32;
      if (validate > 1) e = pkg_error(DMS_E_VALIDATE_NODES, DMSMSG_2655_014, fn, nullptr);
    } else if (id == ng::kMemberList) {
      members = v.rm_value.ptr_array;
      if (checkForDuplicateStrings(members))
        e = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_015, fn, nullptr);
    } else if (id == ng::kSelectStr) {
      sel = v.rm_value.ptr_char;
      if (!validateSelectStr(sel)) e = pkg_error(DMS_E_SELECT_STR, DMSMSG_2655_016, fn, nullptr);
    }
    if (e) break;
    seen[id] = true;
    cols.push_back({ng::persResAttrs[id].name, v.rm_data_type, v.rm_value});
  }
  bool hasMembers = members && members->count > 0, hasSel = sel && *sel;
  qk_value_t one{};
  one.val_uint32 = 1;
  if (!e && hasMembers && hasSel) e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_017, fn, nullptr);
  if (!e && hasMembers) validateMembers(members, validate, name, &e);
  if (!e && hasSel) {
    if (!seen[ng::kValidateNodes])
      cols.push_back({"ValidateNodes", QK_UINT32, one});
    else if (validate == 0)
      e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_053, fn, nullptr);
  }
  if (!e && !seen[ng::kName]) e = pkg_error(RM_ERR_REQUIRED, DMSMSG_2655_005, fn, nullptr, "Name");
  if (e) {
    r->respond(nullptr, e);
    cu_rel_error_1(e);
    return;
  }
  qk_resource_handle_t h;
  makeResourceHandles(0, 1, 1, &h);
  qk_value_t vh{}, vn{};
  vh.ptr_rsrc_handle = &h;
  cols[0] = {"ResourceHandle", QK_RSRC_HANDLE_PTR, vh};
  cols.push_back({"Variety", QK_UINT32, one});
  if (!seen[ng::kNodeIDs]) {
    vn.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, getRmcp()->getNodeId());
    cols.push_back({"NodeIDs", QK_UINT64_ARRAY, vn});
  }
  NodeGroupRcp* rcp = nullptr;
  try {
    rcp = new NodeGroupRcp(&h, this, 1);
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
    resourceTable_->sync();
    if (qk_array_t* exp = rcp->retExpandedMemberList(1)) {
      qk_value_t v{};
      v.ptr_array = exp;
      RMColumn c{"ExpMemberList", QK_CHAR_PTR_ARRAY, v};
      resourceTable_->setValuesByKey(&h, &c, 1);
      freeArray(exp);
    }
    addNodeGroupQORD(name);
    r->respond(&h, nullptr);
    reportClassEvent(0);
  } catch (...) {
    if (rcp) rcp->deleteRcp();
    e = RMMapCurrentExceptionToError();
    dmsrmlog_error("NodeGroupRccp::defineResource", e);
    r->respond(nullptr, e);
    cu_rel_error_1(e);
  }
  if (vn.ptr_array) cu_free_value_1(QK_UINT64_ARRAY, &vn);
}

void NodeGroupRccp::undefineResources(RMUndefineResourcesResponse* r, qk_structured_data_t*,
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
      qk_value_t name = column(this, &handles[i], "Name");
      std::string nm = name.ptr_char ? name.ptr_char : "";
      cu_free_value_1(QK_CHAR_PTR, &name);
      if (isMemberofOtherNG(nm.c_str()) != 0) {
        cu_error_t* e =
            pkg_error(DMS_E_GROUP_IS_MEMBER, DMSMSG_2655_019, "undefineResource", nullptr);
        r->addResult(&handles[i], e);
        cu_rel_error_1(e);
        continue;
      }
      resourceTable_->deleteRows("ResourceHandle == $RH", &handles[i]);
      resourceTable_->sync();
      r->addResult(&handles[i], nullptr);
      removeNodeGroupQORD(nm.c_str());
      rcp->deleteRcp();
      gone.push_back(handles[i]);
    } catch (...) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      dmsrmlog_error("NodeGroupRccp::undefineResources", e);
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

void NodeGroupRccp::updateExpMemListAll(int rc, int rm, const char* skip) {
  updateExpMemListAllSlctStrNG(rc, rm, skip);
  updateExpMemListAllmemListNG(rc, rm, skip);
}

static void passOver(NodeGroupRccp* c, int rc, int rm, const char* skip, bool selectGroups) {
  std::vector<qk_resource_handle_t> hs;
  try {
    unsigned rows = c->table()->select();
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{}, n{};
      c->table()->getRowValuesV(r, 2, "ResourceHandle", &h, "Name", &n);
      if (h.ptr_rsrc_handle && !(skip && n.ptr_char && std::strcmp(skip, n.ptr_char) == 0))
        hs.push_back(*h.ptr_rsrc_handle);
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
      cu_free_value_1(QK_CHAR_PTR, &n);
    }
    c->table()->freeSelection();
  } catch (...) {
    c->table()->freeSelection();
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("NodeGroupRccp::updateExpMemListAll", e);
    cu_rel_error_1(e);
    return;
  }
  for (auto& h : hs) {
    auto* g = static_cast<NodeGroupRcp*>(c->findRcpByHandle(&h));
    if (!g) continue;
    cu_error_t* e = nullptr;
    bool want = selectGroups ? g->isSelectStrAttrSet(&e) == 1 : g->containsNG() == 1;
    cu_rel_error_1(e);
    if (want) g->updateExpMemList(rc, rm);
  }
}

void NodeGroupRccp::updateExpMemListAllSlctStrNG(int rc, int rm, const char* skip) {
  passOver(this, rc, rm, skip, true);
}
void NodeGroupRccp::updateExpMemListAllmemListNG(int rc, int rm, const char* skip) {
  passOver(this, rc, rm, skip, false);
}

void NodeGroupRccp::updateExpMemListAllWithLock() {
  lockRccp l(this);
  updateExpMemListAll(1, 1, nullptr);
}

void NodeGroupRccp::scheduleUpdateExpMemList() {
  if (!schedule_) return;
  if (expListUpdateOp) schedule_->removeOperation(expListUpdateOp);
  struct timespec due = dueIn(1);
  expListUpdateOp = schedule_->addOperation("updateExpMemList", &delayedUpdateExpList, this, &due);
}

void NodeGroupRccp::delayedUpdateExpList(void* arg) {
  if (!arg) return;
  auto* c = static_cast<NodeGroupRccp*>(arg);
  c->updateExpMemListAllWithLock();
  c->expListUpdateOp = nullptr;
}

void NodeGroupRccp::scheduleTableSync() {
  if (!schedule_) return;
  struct timespec due = dueIn(1);
  tableSyncOp = schedule_->addOperation("TableSync", &tableSync, this, &due);
}

void NodeGroupRccp::tableSync(void* arg) {
  if (!arg) return;
  auto* c = static_cast<NodeGroupRccp*>(arg);
  try {
    c->table()->sync();
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("NodeGroupRccp::tableSync", e);
    cu_rel_error_1(e);
  }
  c->tableSyncOp = nullptr;
}

void NodeGroupRccp::nodeDelOrChangeCB(const char* host, const char* newHost) {
  lockRccp l(this);
  if (tableSyncOp && schedule_) schedule_->removeOperation(tableSyncOp);
  tableSyncOp = nullptr;
  try {
    unsigned rows = resourceTable_->select();
    std::vector<std::pair<qk_resource_handle_t, std::vector<std::string>>> changes;
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{}, m{}, v{};
      resourceTable_->getRowValuesV(r, 3, "ResourceHandle", &h, "MemberList", &m, "ValidateNodes",
                                    &v);
      std::vector<std::string> list = strings(m.ptr_array);
      if (h.ptr_rsrc_handle && !list.empty() && v.val_uint32 == 1) {
        std::vector<std::string> out;
        bool had = false;
        for (auto& s : list) {
          bool match = host && s == host;
          had |= match;
          if (!match)
            out.push_back(s);
          else if (newHost)
            out.push_back(newHost);
        }
        if (had || newHost) changes.push_back({*h.ptr_rsrc_handle, out});
      }
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &m);
    }
    resourceTable_->freeSelection();
    for (auto& c : changes) {
      qk_array_t* a = toArray(c.second);
      qk_value_t v{};
      v.ptr_array = a;
      RMColumn col{"MemberList", QK_CHAR_PTR_ARRAY, v};
      resourceTable_->setValuesByKey(&c.first, &col, 1);
      if (auto* g = static_cast<NodeGroupRcp*>(findRcpByHandle(&c.first))) {
        g->notifyMembershipChange(a);
        g->updateExpMemList(0, 1);
        g->reportConfigChange();
      }
      freeArray(a);
    }
  } catch (...) {
    resourceTable_->freeSelection();
    return;
  }
  scheduleUpdateExpMemList();
  scheduleTableSync();
}

int NodeGroupRccp::sendAllNodeGroupsQORD() {
  DiApi& di = diApi();
  unsigned rows = resourceTable_->select();
  std::lock_guard<std::mutex> g(rmcp()->diMutex);
  di_table_t t = nullptr;
  int rc = di.init_table(DI_TABLE_COMPLETE, &t);
  if (rc == 0) rc = di.ngn_null_table(t);
  if (rc != 0) {
    resourceTable_->freeSelection();
    dmsrminfo_trace("sendAllNodeGroupsQORD::di_init_table err rc %d", rc);
    di.free_table(t);
    return rc;
  }
  try {
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t n{}, e{};
      resourceTable_->getRowValuesV(r, 2, "Name", &n, "ExpMemberList", &e);
      std::vector<const char*> names;
      for (uint32_t i = 0; e.ptr_array && i < e.ptr_array->count; ++i)
        names.push_back(e.ptr_array->elements[i].ptr_char);
      int x = di.ngn_table_entry(t, n.ptr_char, names.data(), unsigned(names.size()));
      if (x != 0) dmsrminfo_trace("sendAllNodeGroupsQORD::di_ngn_table_entry err rc %d", x);
      cu_free_value_1(QK_CHAR_PTR, &n);
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &e);
    }
  } catch (...) {
    resourceTable_->freeSelection();
    di.free_table(t);
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("NodeGroupRccp::sendAllNodeGroupsQORD", e);
    cu_rel_error_1(e);
    return -1;
  }
  resourceTable_->freeSelection();
  rc = di.refresh_table(t);
  if (rc == DI_QORD_DOWN) rc = 0;
  if (rc != 0) dmsrminfo_trace("sendAllNodeGroupsQORD::di_refresh_table err rc %d", rc);
  di.free_table(t);
  return rc;
}

int NodeGroupRccp::updateQORNGInfo(di_table_op_t op, const char* name, const char* const* names,
                                   unsigned count) {
  DiApi& di = diApi();
  std::lock_guard<std::mutex> g(rmcp()->diMutex);
  di_table_t t = nullptr;
  int rc = di.init_table(op, &t);
  if (rc == 0) rc = di.ngn_table_entry(t, name, names, count);
  if (rc == 0) rc = di.refresh_table(t);
  if (rc == DI_QORD_DOWN) rc = 0;
  if (rc != 0) dmsrminfo_trace("updateQORNGInfo rc %d", rc);
  di.free_table(t);
  return rc;
}

qk_value_t NodeGroupRccp::getExpMemList(const char* name) {
  qk_value_t v{};
  try {
    qk_resource_handle_t h;
    if (handleOfName(name, &h)) v = column(this, &h, "ExpMemberList");
  } catch (...) {
  }
  return v;
}

static int pushGroup(NodeGroupRccp* c, di_table_op_t op, const char* name) {
  qk_value_t e = c->getExpMemList(name);
  std::vector<const char*> names;
  for (uint32_t i = 0; e.ptr_array && i < e.ptr_array->count; ++i)
    names.push_back(e.ptr_array->elements[i].ptr_char);
  int rc = c->updateQORNGInfo(op, name, names.data(), unsigned(names.size()));
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &e);
  return rc;
}

int NodeGroupRccp::addNodeGroupQORD(const char* name) {
  return pushGroup(this, DI_TABLE_ADD, name);
}
int NodeGroupRccp::removeNodeGroupQORD(const char* name) {
  return updateQORNGInfo(DI_TABLE_REMOVE, name, nullptr, 0);
}
int NodeGroupRccp::updateNodeGroupQORD(const char* name, const char* newName) {
  if (!newName) return pushGroup(this, DI_TABLE_CHANGE, name);
  int rc = removeNodeGroupQORD(name);
  return rc == 0 ? pushGroup(this, DI_TABLE_ADD, newName) : rc;
}

// ---- one node group -------------------------------------------------------------------------
std::string NodeGroupRcp::name() {
  qk_value_t n = column(ng(), getResourceHandle(), "Name");
  std::string s = n.ptr_char ? n.ptr_char : "";
  cu_free_value_1(QK_CHAR_PTR, &n);
  return s;
}

int NodeGroupRcp::isSelectStrAttrSet(cu_error_t** e) {
  try {
    qk_value_t s = column(ng(), getResourceHandle(), "SelectStr");
    int r = s.ptr_char && *s.ptr_char ? 1 : 0;
    cu_free_value_1(QK_CHAR_PTR, &s);
    return r;
  } catch (...) {
    *e = RMMapCurrentExceptionToError();
    return -1;
  }
}

int NodeGroupRcp::isMemListAttrSet(cu_error_t** e) {
  try {
    qk_value_t m = column(ng(), getResourceHandle(), "MemberList");
    int r = m.ptr_array && m.ptr_array->count > 0 ? 1 : 0;
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &m);
    return r;
  } catch (...) {
    *e = RMMapCurrentExceptionToError();
    return -1;
  }
}

int NodeGroupRcp::containsNG() {
  qk_value_t m = column(ng(), getResourceHandle(), "MemberList");
  int r = 0;
  for (auto& s : strings(m.ptr_array))
    if (!s.empty() && s[0] == '+') r = 1;
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &m);
  return r;
}

qk_array_t* NodeGroupRcp::retExpandedMemberList(unsigned selectMode) {
  std::string nm = name();
  strent *groups = nullptr, *nodes = nullptr;
  if (ng()->getandAddMembersToLst(nm.c_str(), &groups, &nodes, selectMode) < 0) {
    freestrlst(groups);
    freestrlst(nodes);
    return nullptr;
  }
  for (strent* g = groups; g; g = g->next)
    if (ng()->getandAddMembersToLst(g->str, &groups, &nodes, 0) < 0) {
      freestrlst(groups);
      freestrlst(nodes);
      return nullptr;
    }
  std::vector<std::string> v;
  for (strent* n = nodes; n; n = n->next) v.emplace_back(n->str);
  freestrlst(groups);
  freestrlst(nodes);
  return toArray(v);
}

void NodeGroupRcp::updateExpMemList(int reportConfig, int reportMembership) {
  try {
    qk_value_t old = column(ng(), getResourceHandle(), "ExpMemberList");
    cu_error_t* e = nullptr;
    qk_array_t* now = retExpandedMemberList(isSelectStrAttrSet(&e) == 1 ? 1 : 0);
    cu_rel_error_1(e);
    if (!now) {
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &old);
      return;
    }
    std::vector<std::string> a = strings(now), o = strings(old.ptr_array), added, removed;
    std::vector<bool> used(o.size());
    for (auto& s : a) {
      bool found = false;
      for (size_t i = 0; i < o.size() && !found; ++i)
        if (!used[i] && o[i] == s) used[i] = found = true;
      if (!found) added.push_back(s);
    }
    for (size_t i = 0; i < o.size(); ++i)
      if (!used[i]) removed.push_back(o[i]);
    if (!added.empty() || !removed.empty()) {
      qk_value_t v{};
      v.ptr_array = now;
      RMColumn c{"ExpMemberList", QK_CHAR_PTR_ARRAY, v};
      ng()->table()->setValuesByKey(getResourceHandle(), &c, 1);
      notifyExpMembershipChange(now);
      if (reportConfig) reportConfigChange();
      if (reportMembership) {
        reportMembershipChange(added, removed, a);
        ng()->updateNodeGroupQORD(name().c_str(), nullptr);
      }
    }
    freeArray(now);
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &old);
  } catch (...) {
  }
}

void NodeGroupRcp::reportConfigChange() {
  if (!testMonitoringFlag(0)) return;
  configChanged_ = 1;
  int id = 0;
  reportDynAttributeValues(&id, 1, nullptr);
  configChanged_ = 0;
}

void NodeGroupRcp::reportMembershipChange(const std::vector<std::string>& added,
                                          const std::vector<std::string>& removed,
                                          const std::vector<std::string>& current) {
  if (!testMonitoringFlag(1)) return;
  added_ = added, removed_ = removed, current_ = current;
  int id = 1;
  reportDynAttributeValues(&id, 1, nullptr);
  added_.clear(), removed_.clear(), current_.clear();
}

void NodeGroupRcp::notifyMembershipChange(const qk_array_t* list) {
  if (!testNotificationFlag(ng::kMemberList)) return;
  rm_attribute_value v{ng::kMemberList, QK_CHAR_PTR_ARRAY, {}};
  v.rm_value.ptr_array = const_cast<qk_array_t*>(list);
  notifyPersistentResourceAttrsModified(&v, 1);
}

void NodeGroupRcp::notifyExpMembershipChange(const qk_array_t* list) {
  if (!testNotificationFlag(ng::kExpMemberList)) return;
  rm_attribute_value v{ng::kExpMemberList, QK_CHAR_PTR_ARRAY, {}};
  v.rm_value.ptr_array = const_cast<qk_array_t*>(list);
  notifyPersistentResourceAttrsModified(&v, 1);
}

void NodeGroupRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* r) {
  std::vector<rm_attribute_value> v;
  qk_structured_data_t* sd = nullptr;
  qk_array_t *a = nullptr, *d = nullptr, *c = nullptr;
  bool met[2] = {};
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id > 1 || met[id] || !testMonitoringFlag(id)) continue;
    met[id] = true;
    if (id == 0) {
      rm_attribute_value x{0, QK_UINT32, {}};
      x.rm_value.val_uint32 = configChanged_;
      v.push_back(x);
    } else {
      a = toArray(added_), d = toArray(removed_), c = toArray(current_);
      sd = cu_new_sd_1(5);
      sd->elements[0].data_type = sd->elements[1].data_type = QK_INT32;
      sd->elements[0].value.val_int32 = int32_t(added_.size());
      sd->elements[1].value.val_int32 = int32_t(removed_.size());
      sd->elements[2].data_type = sd->elements[3].data_type = sd->elements[4].data_type =
          QK_CHAR_PTR_ARRAY;
      sd->elements[2].value.ptr_array = a;
      sd->elements[3].value.ptr_array = d;
      sd->elements[4].value.ptr_array = c;
      rm_attribute_value x{1, QK_SD_PTR, {}};
      x.rm_value.ptr_sd = sd;
      v.push_back(x);
    }
  }
  if (!v.empty()) {
    if (r)
      r->addValues(v.data(), unsigned(v.size()));
    else
      notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
  }
  if (sd) {
    qk_value_t x{};
    x.ptr_sd = sd;
    cu_free_value_1(QK_SD_PTR, &x);
  }
}

void NodeGroupRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                      unsigned n) {
  lockRccp l(ng());
  const char* fn = "setAttributeValues";
  std::string oldName = name();
  cu_error_t* e = nullptr;
  bool seen[ng::kCount] = {};
  std::vector<RMColumn> cols;
  std::vector<int> accepted;
  const qk_array_t* members = nullptr;
  const char* sel = nullptr;
  bool hasSel = false, hasMembers = false, rename = false;
  std::string newName;
  uint32_t validate = column(ng(), getResourceHandle(), "ValidateNodes").val_uint32;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    if (id < 0 || id >= ng::kCount)
      e = pkg_common_error(RM_ERR_BAD_ATTR_CLASS, fn, nullptr);
    else if (seen[id])
      e = pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, fn, nullptr, ng::persResAttrs[id].name);
    else if (ng::persResAttrs[id].properties & RM_PROP_READ_ONLY)
      e = pkg_common_error(RM_ERR_READ_ONLY, fn, nullptr);
    else if (v.rm_data_type != ng::persResAttrs[id].dataType)
      e = pkg_common_error(RM_ERR_BAD_TYPE_COMMON, fn, nullptr);
    else if (id == ng::kName) {
      const char* nn = v.rm_value.ptr_char ? v.rm_value.ptr_char : "";
      if (ng()->ngExist(nn, &e) == 1)
        e = pkg_error(DMS_E_GROUP_EXISTS, DMSMSG_2655_013, fn, nullptr, nn);
      else if (!e && ng()->isMemberofOtherNG(oldName.c_str()) != 0)
        e = pkg_error(DMS_E_GROUP_IS_MEMBER, DMSMSG_2655_019, fn, nullptr);
      else if (!e)
        rename = true, newName = nn;
    } else if (id == ng::kMemberList) {
      if (checkForDuplicateStrings(v.rm_value.ptr_array))
        e = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_015, fn, nullptr);
      else if (!ng()->validateMembers(v.rm_value.ptr_array, validate, oldName.c_str(), &e)) {
      } else
        members = v.rm_value.ptr_array, hasMembers = true;
    } else if (id == ng::kSelectStr) {
      sel = v.rm_value.ptr_char;
      if (validate != 1)
        e = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_053, fn, nullptr);
      else if (!ng()->validateSelectStr(sel))
        e = pkg_error(DMS_E_SELECT_STR, DMSMSG_2655_016, fn, nullptr);
      else
        hasSel = true;
    }
    if (e) {
      response->addResult(id, e);
      cu_rel_error_1(e);
      e = nullptr;
      continue;
    }
    seen[id] = true;
    accepted.push_back(id);
    cols.push_back({ng::persResAttrs[id].name, v.rm_data_type, v.rm_value});
  }
  // Cross checks over the request and the stored values.
  bool memberNonEmpty = hasMembers && members && members->count > 0;
  bool selNonEmpty = hasSel && sel && *sel;
  cu_error_t* cross = nullptr;
  if (memberNonEmpty && selNonEmpty)
    cross = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_017, fn, nullptr);
  else if (memberNonEmpty && !hasSel && isSelectStrAttrSet(&cross) == 1)
    cross = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_026, fn, nullptr);
  else if (selNonEmpty && !hasMembers && isMemListAttrSet(&cross) == 1)
    cross = pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_027, fn, nullptr);
  if (cross) {
    for (int id : accepted) response->addResult(id, cross);
    cu_rel_error_1(cross);
    response->done();
    return;
  }
  if (!cols.empty()) {
    try {
      ng()->table()->setValuesByKey(getResourceHandle(), cols.data(), unsigned(cols.size()));
      ng()->table()->sync();
    } catch (...) {
      cu_error_t* x = RMMapCurrentExceptionToError();
      dmsrmlog_error("NodeGroupRcp::setAttributeValues", x);
      for (int id : accepted) response->addResult(id, x);
      cu_rel_error_1(x);
      response->done();
      return;
    }
  }
  for (int id : accepted) response->addResult(id, nullptr);
  response->done();
  if (accepted.empty()) return;
  if (rename) ng()->updateNodeGroupQORD(oldName.c_str(), newName.c_str());
  if (hasMembers) notifyMembershipChange(members);
  updateExpMemList(0, 1);
  reportConfigChange();
  std::string nm = name();
  if (ng()->isMemberofOtherNG(nm.c_str()) == 1)
    ng()->updateExpMemListAllmemListNG(1, 1, nm.c_str());
}

void NodeGroupRcp::memberAction(RMActionResponse* r, int action, qk_structured_data_t* in,
                                bool add) {
  lockRccp l(ng());
  const char* an = add ? "AddMembers" : "RemMembers";
  cu_error_t* e = nullptr;
  if (!in || in->count != 1)
    e = pkg_error(DMS_E_ACTION_INPUT, DMSMSG_2655_028, an, nullptr, an);
  else if (in->elements[0].data_type != QK_CHAR_PTR_ARRAY)
    e = pkg_error(DMS_E_ACTION_INPUT, DMSMSG_2655_029, an, nullptr, an);
  else if (isSelectStrAttrSet(&e) == 1)
    e = pkg_error(DMS_E_ACTION_INPUT, DMSMSG_2655_026, an, nullptr);
  if (e) {
    r->addError(action, e);
    cu_rel_error_1(e);
    return;
  }
  const qk_array_t* input = in->elements[0].value.ptr_array;
  if (!input || input->count == 0) return;
  qk_value_t cur = column(ng(), getResourceHandle(), "MemberList");
  std::vector<std::string> list = strings(cur.ptr_array), out;
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &cur);
  std::vector<std::string> in2 = strings(input);
  if (add) {
    uint32_t validate = column(ng(), getResourceHandle(), "ValidateNodes").val_uint32;
    std::set<std::string> s(list.begin(), list.end());
    for (auto& x : in2)
      if (s.count(x)) e = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_030, an, nullptr);
    if (!e && checkForDuplicateStrings(input))
      e = pkg_error(DMS_E_MEMBERS, DMSMSG_2655_015, an, nullptr);
    if (!e) ng()->validateMembers(input, validate, name().c_str(), &e);
    if (e) {
      r->addError(action, e);
      cu_rel_error_1(e);
      return;
    }
    out = list;
    for (auto& x : in2) out.push_back(x);
  } else {
    std::set<std::string> s(in2.begin(), in2.end());
    for (auto& x : list)
      if (!s.count(x)) out.push_back(x);
    if (out.size() == list.size()) return;
  }
  qk_array_t* a = toArray(out);
  qk_value_t v{};
  v.ptr_array = a;
  RMColumn c{"MemberList", QK_CHAR_PTR_ARRAY, v};
  ng()->table()->setValuesByKey(getResourceHandle(), &c, 1);
  ng()->table()->sync();
  notifyMembershipChange(a);
  freeArray(a);
  updateExpMemList(0, 1);
  reportConfigChange();
  std::string nm = name();
  if (ng()->isMemberofOtherNG(nm.c_str()) == 1)
    ng()->updateExpMemListAllmemListNG(1, 1, nm.c_str());
}

void NodeGroupRcp::invokeAction(RMActionResponse* r, int action, qk_structured_data_t* in) {
  try {
    if (action == 0) {
      qk_value_t e = column(ng(), getResourceHandle(), "ExpMemberList");
      bool has = e.ptr_array && e.ptr_array->count > 0;
      qk_structured_data_t* sd = cu_new_sd_1(has ? 1 : 0);
      if (has) {
        sd->elements[0].data_type = QK_CHAR_PTR_ARRAY;
        sd->elements[0].value.ptr_array = e.ptr_array;
      }
      r->addResult(action, sd);
      std::free(sd);
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &e);
    } else if (action == 1 || action == 2) {
      memberAction(r, action, in, action == 1);
    } else {
      cu_error_t* e = pkg_common_error(RM_ERR_NOT_SUPPORTED, "invokeAction", nullptr);
      r->addError(action, e);
      cu_rel_error_1(e);
    }
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error("NodeGroupRcp::invokeAction", e);
    r->addError(action, e);
    cu_rel_error_1(e);
  }
  r->done();
}

}  // namespace dmsrm
