#include "rm/fs/shell/fs_shell.h"

#include <unistd.h>

#include "platform/rmf/base/cexception.h"
#include "platform/tr/trace_manager.h"
#include "rm/fs/cp/fs_rm.h"
#include "rm/fs/cp/fsrm_msgtbl.h"
#include "rm/shell/rm_cdb.h"
#include "rm/shell/rm_shell.h"

namespace fsrm {

using namespace talm_rmf;

namespace {

RMRccp* initFileSystemRow(char* n, rm_object_type t, FSrmRmcp* m) {
  return initFileSystem(n, t, m);
}

tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;

}  // namespace

const ClassRow resourceClasses[] = {
    {"ZOV.FileSystem", &initFileSystemRow},
};
const int numberOfClasses = int(sizeof resourceClasses / sizeof resourceClasses[0]);

FSrmRmcp::FSrmRmcp(const char* rmName, unsigned flag, const RMClassEntry* classList, unsigned rmId)
    : RMRmcp(rmName, flag, classList, rmId, 1) {
  tree_ = new RMTree("/var/qk/IW/registry/local_tree");
}

FSrmRmcp::~FSrmRmcp() { cleanup(); }

void FSrmRmcp::cleanup() {
  RMRmcp::cleanup();
  if (cleaned_) return;
  cleaned_ = true;
  delete tree_;
  tree_ = nullptr;
}

RMRccp* FSrmRmcp::createRCCP(char* className, cu_error_t** error) {
  const ClassRow* row = rm_shell::findClassRow(resourceClasses, numberOfClasses, className);
  if (row == nullptr) {
    if (error)
      *error =
          pkg_error(RM_ERR_BAD_CLASS, FSRM_UNKNOWN_CLASS, "createRCCP", className ? className : "");
    return nullptr;
  }
  try {
    return row->init(className, RM_OBJECT_TYPE_DEFAULT, this);
  } catch (...) {
    cu_error_t* why = RMMapCurrentExceptionToError();
    if (pTrace && pTrace->isOn(0))
      pTrace->recordError(uint32_t(-1), "createRCCP", __LINE__, __FILE__, why);
    cu_rel_error_1(why);
    if (error) *error = pkg_error(RM_ERR_FAILED, FSRM_INIT_FAILED, "createRCCP", className);
    return nullptr;
  }
}

void FSrmRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (pTrace && pTrace->isOn(0)) pTrace->recordValues32(10, uint32_t(code));
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

int fsrm_main() {
  FSrmDaemon* daemon = nullptr;
  FSrmRmcp* rmcp = nullptr;
  const char* name = "ZOV.FSRM";
  try {
    pTrace = talm_base::CTraceManager::newComponent("_FSD", traceCategories, numberOfCategories);
    if (pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    daemon =
        new FSrmDaemon(name, 262144, 5242880, "*:Errors=255,_RMF:Info=2,_FSD:Info=1", "*:*=255");
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    rmcp = new FSrmRmcp(name, 1);
    pthread_t tid;
    rmcp->start(&tid);
  } catch (const std::exception& e) {
    rm_shell::reportStartFailure(name, e);
    delete rmcp;
    delete daemon;
    return 1;
  }
  int rc = daemon->handleKEB(0);
  delete rmcp;
  delete daemon;
  return rc;
}

}  // namespace fsrm
