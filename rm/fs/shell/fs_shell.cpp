/*
 * Gives the generic daemon shell its resource classes, trace pointer and error builders, which it
 * reaches through FSrmShell's static members once fsrm_main starts daemonMain.
 */
#include "rm/fs/shell/fs_shell.h"

#include "rm/fs/cp/fs_rm.h"
#include "rm/fs/cp/fsrm_msgtbl.h"
#include "rm/fs/disc/fs_disc.h"

namespace fsrm {

using namespace talm_rmf;

namespace {

RMRccp* initFileSystemRow(char* n, rm_object_type t, FSrmRmcp* m) {
  return initFileSystem(n, t, m);
}

}  // namespace

const ClassRow resourceClasses[] = {
    {"ZOV.FileSystem", &initFileSystemRow},
};
const int numberOfClasses = int(sizeof resourceClasses / sizeof resourceClasses[0]);

// Returned by reference, so an assignment through it sets the pointer that the trace helper tests.
talm_base::CTraceComponent*& FSrmShell::trace() { return pTrace; }

cu_error_t* FSrmShell::unknownClass(const char* className) {
  return pkg_error(RM_ERR_BAD_CLASS, FSRM_UNKNOWN_CLASS, "createRCCP", className);
}

cu_error_t* FSrmShell::initFailed(const char* className) {
  return pkg_error(RM_ERR_FAILED, FSRM_INIT_FAILED, "createRCCP", className);
}

int fsrm_main() { return rm_shell::daemonMain<FSrmShell>(); }

}  // namespace fsrm
