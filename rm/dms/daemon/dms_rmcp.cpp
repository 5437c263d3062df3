// The daemon's entry point, its manager control point and the class attributes that every class
// serves the same way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "rm/dms/daemon/dmsrm.h"
#include "rm/shell/rm_cdb.h"

namespace dmsrm {

using namespace talm_rmf;

namespace {
// Starts the daemon, runs it and takes it down, and gives the resource classes their common table
// handling. dmsrm_main() sets up trace, daemon object, control point and log in that order, has
// createAllClasses() build the classes through createRCCP(), and then stays in handleKEB() until
// shutdown. A class constructor calls openTables() and, for existing rows, loadRows(), which hands
// each handle to the class's makeRcp(). The tables hang on the tree owned by DMSRMRmcp, so they
// must be closed before cleanup() deletes it.
template <class T>
RMRccp* makeClass(char* n, rm_object_type t, DMSRMRmcp* m) {
  return new T(n, t, m);
}
// The position is the category number: isOn(0) asks for Errors, isOn(1) for Info. The count given
// to newComponent() must match.
tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
}  // namespace

// Searched by exact name, so the order here has no effect; createAllClasses() sets the start-up
// order.
const ClassRow resourceClasses[5] = {
    {"ZOV.DmsCtrl", &makeClass<DmsCtrlRccp>},
    {"ZOV.PreManagedNode", &makeClass<PreManagedNodeRccp>},
    {"ZOV.ManagedNode", &makeClass<ManagedNodeRccp>},
    {"ZOV.NodeAuthenticate", &makeClass<NodeAuthenticateRccp>},
    {"ZOV.NodeGroup", &makeClass<NodeGroupRccp>},
};

DMSRMRmcp::DMSRMRmcp(const char* name, unsigned flag, const RMClassEntry* classList, unsigned rmId)
    : RMRmcp(name, flag, classList, rmId, 1) {
  tree_ = new RMTree("/var/qk/IW/registry/local_tree");
}

DMSRMRmcp::~DMSRMRmcp() { cleanup(); }

void DMSRMRmcp::cleanup() {
  RMRmcp::cleanup();
  // The destructor calls this again after an explicit cleanup(), so the flag keeps the tree part
  // to one run. Afterwards getTree() returns null, which openTables() reports as ENOENT and
  // closeTables() tolerates.
  if (cleaned_) return;
  cleaned_ = true;
  delete tree_;
  tree_ = nullptr;
}

RMRccp* DMSRMRmcp::createRCCP(char* className, cu_error_t** error) {
  for (const auto& row : resourceClasses) {
    // A null name matches no row and ends in the bad-class error below.
    if (!className || std::strcmp(row.className, className) != 0) continue;
    try {
      return row.init(className, RM_OBJECT_TYPE_DEFAULT, this);
    } catch (...) {
      // The cause goes to the log and is released here; the caller gets a separate package,
      // 2655-004, with the class name.
      cu_error_t* why = RMMapCurrentExceptionToError();
      dmsrmlog_error("DMSRMRmcp::createRCCP", why);
      cu_rel_error_1(why);
      if (error)
        *error = pkg_error(RM_ERR_FAILED, DMSMSG_2655_004, "createRCCP", nullptr, className);
      return nullptr;
    }
  }
  if (error)
    *error = pkg_error(RM_ERR_BAD_CLASS, DMSMSG_2655_003, "createRCCP", nullptr,
                       className ? className : "");
  return nullptr;
}

void DMSRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  // Traced first, because _exit() ends the process at once, without destructors or exit handlers.
  if (pTrace && pTrace->isOn(0)) pTrace->recordValues32(10, uint32_t(code));
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

void createAllClasses(DMSRMRmcp* rmcp) {
  static const char* const order[][2] = {{"ZOV.DmsCtrl", "new DmsCtrl"},
                                         {"ZOV.NodeAuthenticate", "new NodeAuthenticate"},
                                         {"ZOV.PreManagedNode", "new PreManagedNode"},
                                         {"ZOV.ManagedNode", "new ManagedNode"},
                                         {"ZOV.NodeGroup", "new NodeGroup"}};
  for (const auto& o : order) {
    // createRCCP() takes a writable char*, so the literal is copied into a string first.
    std::string n = o[0];
    cu_error_t* e = nullptr;
    RMRccp* c = rmcp->createRCCP(n.data(), &e);
    // The details were logged when the package was made, so the exception carries just the step,
    // such as "new ManagedNode".
    cu_rel_error_1(e);
    if (!c) throw RMOperError("main", __LINE__, "ZOV.DMSRMd", o[1], 0);
  }
}

int dmsrm_main() {
  DMSRMDaemon* daemon = nullptr;
  DMSRMRmcp* rmcp = nullptr;
  const char* name = "ZOV.DMSRM";
  try {
    pTrace = talm_base::CTraceManager::newComponent("_DMD", traceCategories, 2);
    if (pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    daemon =
        new DMSRMDaemon(name, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_DMD:Info=1", "*:*=255");
    // Must precede the control point, which is constructed without a class list and so relies on
    // the class database.
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    rmcp = new DMSRMRmcp(name, 1);
    int rc = evlog_init(&evlogHandle, "_DMD", "kvor.server", kCatalog, kMessageSet);
    // A log that does not open is not fatal. The error is packaged directly and traced, since
    // pkg_error() would try to write to that same log.
    if (rc != 0) {
      cu_error_t* why = evlog_get_error(evlogHandle);
      cu_error_t* e = nullptr;
      if (why)
        cu_pkg_error_1(&e, DMS_E_FAILED, nullptr, kCatalog, kMessageSet, DMSMSG_2655_047,
                       messageText(DMSMSG_2655_047), rc, cu_errmsg_text(why).c_str());
      else
        cu_pkg_error_1(&e, DMS_E_FAILED, nullptr, kCatalog, kMessageSet, DMSMSG_2655_048,
                       messageText(DMSMSG_2655_048), rc);
      if (pTrace->isOn(0)) pTrace->recordError(uint32_t(-1), "DMSRM main", __LINE__, __FILE__, e);
      cu_rel_error_1(e);
      // Cleared after evlog_get_error() has used it; with null here, the next message tries
      // openLog() again.
      evlogHandle = nullptr;
    }
    createAllClasses(rmcp);
    for (int i = 0; i < 5; ++i) {
      pthread_t tid;
      rmcp->start(&tid);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file",
                 name, e.what());
    // The pointer form of dynamic_cast gives null on a mismatch, so these details are printed just
    // for exceptions that carry them.
    if (auto* ce = dynamic_cast<const talm_base::CException*>(&e))
      std::fprintf(stderr, "error code = %d\n", ce->getErrorCode());
    if (auto* ee = dynamic_cast<const talm_base::CErrorException*>(&e))
      std::fprintf(stderr, "  Message=%s\n", cu_errmsg_text(ee->getError()).c_str());
    std::fflush(stderr);
    _exit(1);
  }
  int rc = daemon->handleKEB(0);
  // The control point goes first, while the log is still open and the daemon object still exists.
  delete rmcp;
  if (evlogHandle) evlog_fini(evlogHandle);
  evlogHandle = nullptr;
  delete daemon;
  return rc;
}

// ---- DmsRccpBase ----------------------------------------------------------------------------
DmsRccpBase::DmsRccpBase(char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  setAttributeTables(tablesOf(className));
  setErrorMaker(&dmsrm::familyError, nullptr);
}

std::string DmsRccpBase::rowFilter() {
  if (std::strcmp(getRmcp()->getClusterName(), "IW") == 0) return "";
  char f[64];
  // Sixteen hex digits with leading zeros: node id 0x1a2b gives NodeIDs==0x0000000000001a2b, 27
  // characters, well within the buffer.
  std::snprintf(f, sizeof f, "NodeIDs==0x%016llx", (unsigned long long)getRmcp()->getNodeId());
  return f;
}

void DmsRccpBase::openTables(const char* classPath, const char* resPath,
                             const RMPersAttrDefs* classRows, const RMPersAttrDefs* resRows,
                             unsigned nRes) {
  RMTree* tree = getRmcp()->getTree();
  if (!tree) throw RMOperError("openTables", __LINE__, __FILE__, "getTree", ENOENT);
  // The tree is mounted just while the tables are opened; both the normal and the failing path
  // unmount it.
  tree->mountTree();
  try {
    classTable_ = RMCreateClassTable(tree, classPath, classRows, 1, "Variety");
    // Without resRows the class has no resource table and resourceTable_ stays null, so loadRows()
    // must not be called.
    if (resRows) {
      std::string f = rowFilter();
      resourceTable_ = RMCreateResourceTable(tree, resPath, resRows, nRes, "ResourceHandle",
                                             f.empty() ? nullptr : f.c_str(), 1);
      resourceTable_->setSyncMode(1);
      setResourceTable(resourceTable_);
    }
  } catch (...) {
    tree->unmountTree();
    closeTables();
    throw;
  }
  tree->unmountTree();
}

void DmsRccpBase::closeTables() {
  // The framework lets go of the table before it is closed.
  setResourceTable(nullptr);
  if (RMTree* tree = getRmcp()->getTree()) {
    if (resourceTable_) {
      // This runs in destructors and catch blocks, where an escaping exception would end the
      // process or replace the original error, so a failed sync is dropped.
      try {
        resourceTable_->sync();
      } catch (...) {
      }
    }
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  classTable_ = nullptr;
  resourceTable_ = nullptr;
}

void DmsRccpBase::loadRows() {
  unsigned rows = resourceTable_->select();
  try {
    for (unsigned r = 0; r < rows; ++r) {
      qk_value_t h{}, v{};
      resourceTable_->getRowValuesV(r, 2, "ResourceHandle", &h, "Variety", &v);
      // A row whose Variety is 0 is loaded as variety 1. The handle is freed right after makeRcp()
      // returns, so it is valid just during that call.
      if (h.ptr_rsrc_handle) makeRcp(h.ptr_rsrc_handle, v.val_uint32 ? v.val_uint32 : 1);
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
  } catch (...) {
    resourceTable_->freeSelection();
    throw;
  }
  resourceTable_->freeSelection();
}

void DmsRccpBase::reportClassEvent(int id) {
  if (testMonitoringFlag(id)) reportDynAttributeValues(&id, 1, nullptr);
}

void DmsRccpBase::enumerateResources(RMEnumResourcesResponse* response) {
  lockRccp l(this);
  try {
    addRowHandles(resourceTable_, response);
    // The response ends either with done() or, from the handler, with setError().
    response->done();
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error((std::string(getClassName()) + "::enumerateResources").c_str(), e);
    response->setError(e);
    cu_rel_error_1(e);
  }
}

void DmsRccpBase::enumerateSelectResources(RMEnumResourcesResponse* response, char* selection) {
  lockRccp l(this);
  // Stays null until openView() succeeds, so a selection that fails to open leaves the handler
  // nothing to close.
  RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"ResourceHandle"};
    view = resourceTable_->openView(cols, 1, selection);
    addRowHandles(view, response);
    getRmcp()->getTree()->closeTable(view);
    response->done();
  } catch (...) {
    if (view) getRmcp()->getTree()->closeTable(view);
    cu_error_t* e = RMMapCurrentExceptionToError();
    dmsrmlog_error((std::string(getClassName()) + "::enumerateSelectResources").c_str(), e);
    response->setError(e);
    cu_rel_error_1(e);
  }
}

void DmsRccpBase::validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                          qk_resource_handle_t* handles, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    // A null error marks the handle as known. Each handle gets its own result, so one bad handle
    // does not fail the others.
    cu_error_t* e = findRcpByHandle(&handles[i])
                        ? nullptr
                        : pkg_common_error(RM_ERR_BAD_HANDLE, "validateResourceHandles", nullptr);
    response->addResult(&handles[i], e);
    cu_rel_error_1(e);
  }
  response->done();
}

}  // namespace dmsrm
