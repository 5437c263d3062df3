/*
 * Runs the host manager's daemon and makes the control points of its classes. hostrm_main sets up
 * tracing, the daemon object, the signal mask and the class database reader, then builds the
 * manager's control point, starts its callback thread and serves inside handleKEB until the daemon
 * ends. The control point looks up a requested class in resourceClasses and calls that row's
 * function with itself as manager. The tree, scheduler and converters it owns may be absent, in
 * which case start-up still goes on and the failure shows when they are needed.
 */
#include "rm/host/shell/host_shell.h"

#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/protocol/rmp_body.h"
#include "rm/host/hostclass/hostrm_msgtbl.h"
#include "rm/host/hostpublic/hostpublic_init.h"
#include "rm/host/netdev/netdev_init.h"
#include "rm/host/program/program_init.h"
#include "rm/host/program/program_trace.h"
#include "rm/shell/rm_cdb.h"
#include "rm/shell/rm_shell.h"

namespace hr_host {

using namespace talm_rmf;

namespace {

// The null test lets a control point be built in a process that never created the trace component.
void tp(uint32_t point) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(point);
}

// These adapters give every init function the one signature ClassRow holds; the manager's pointer
// fills both of the last two parameters.
RMRccp* initATM(char* n, rm_object_type t, HostRMRmcp* m) {
  return hr_init::initATMDevice(n, t, m, m);
}
RMRccp* initEthernet(char* n, rm_object_type t, HostRMRmcp* m) {
  return hr_init::initEthernetDevice(n, t, m, m);
}
RMRccp* initFDDI(char* n, rm_object_type t, HostRMRmcp* m) {
  return hr_init::initFDDIDevice(n, t, m, m);
}
RMRccp* initTokenRing(char* n, rm_object_type t, HostRMRmcp* m) {
  return hr_init::initTokenRingDevice(n, t, m, m);
}
RMRccp* initHostRow(char* n, rm_object_type t, HostRMRmcp* m) { return initHost(n, t, m, m); }
RMRccp* initProgramRow(char* n, rm_object_type t, HostRMRmcp* m) {
  return hr_init::initProgram(n, t, m, m);
}
RMRccp* initHostPublicRow(char* n, rm_object_type t, HostRMRmcp* m) {
  return hr_init::initHostPublic(n, t, m, m);
}

// The line and file recorded are those of this function; `function` and `call` tell which
// operation failed.
[[noreturn]] void throw_oper(const char* function, const char* call, int err) {
  throw RMOperError(function, __LINE__, __FILE__, call, err);
}

}  // namespace

const ClassRow resourceClasses[] = {
    {"ZOV.ATMDevice", &initATM},
    {"ZOV.EthernetDevice", &initEthernet},
    {"ZOV.FDDIDevice", &initFDDI},
    {"ZOV.TokenRingDevice", &initTokenRing},
    {"ZOV.Host", &initHostRow},
    {"ZOV.Program", &initProgramRow},
    {"ZOV.HostPublic", &initHostPublicRow},
};
// Computed from the table, so a new row is counted without another edit.
const int numberOfClasses = int(sizeof resourceClasses / sizeof resourceClasses[0]);

HostRMRmcp::HostRMRmcp(const char* rmName, unsigned flag, const RMClassEntry* classList,
                       unsigned rmId)
    : RMRmcp(rmName, flag, classList, rmId, 1) {
  tp(4);
  // Tree and scheduler are kept as a pair: if the scheduler throws, the finished tree is deleted
  // too. Both members start as null, so the handler can delete whichever was not made.
  try {
    tree_ = new RMTree("/var/qk/IW/registry/local_tree");
    schedule_ = new RMSchedule();
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("tree or scheduler: %s\n", e.what());
    delete schedule_;
    delete tree_;
    schedule_ = nullptr;
    tree_ = nullptr;
  }
  // Must precede nl_langinfo: until the environment's locale is set, the process is in the "C"
  // locale and would report that locale's code set.
  setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  int rc = cu_iconv_open_1(codeset, 4, &toUtf8_);
  // A converter that cannot be opened stays null, and convert() then refuses each call that needs
  // it.
  if (rc != 0) toUtf8_ = nullptr;
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(11, uint32_t(rc));
  rc = cu_iconv_open_1(codeset, 5, &toSys_);
  if (rc != 0) toSys_ = nullptr;
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(11, uint32_t(rc));
  tp(5);
}

HostRMRmcp::~HostRMRmcp() {
  tp(6);
  cleanup();
  cu_iconv_close_1(toUtf8_);
  cu_iconv_close_1(toSys_);
  tp(7);
}

void HostRMRmcp::cleanup() {
  // The framework's clean-up runs first, while the scheduler and the tree still exist. cleaned_
  // guards only the deletions below, since the destructor calls this again after an explicit
  // cleanup().
  RMRmcp::cleanup();
  if (cleaned_) return;
  cleaned_ = true;
  delete schedule_;
  schedule_ = nullptr;
  delete tree_;
  tree_ = nullptr;
}

// Returns null on failure and then sets *error, if the caller gave a place for it; on success
// *error is not written.
RMRccp* HostRMRmcp::createRCCP(char* className, cu_error_t** error) {
  tp(8);
  RMRccp* out = nullptr;
  const ClassRow* row = rm_shell::findClassRow(resourceClasses, numberOfClasses, className);
  if (row == nullptr) {
    if (error)
      *error = hostMessage(RM_ERR_BAD_CLASS, HOSTRM_UNKNOWN_CLASS, className ? className : "");
  } else {
    // No exception passes to the caller. The cause is traced and released here, and the caller
    // gets the general HOSTRM_INIT_FAILED message with the class name.
    try {
      out = row->init(className, RM_OBJECT_TYPE_DEFAULT, this);
    } catch (...) {
      cu_error_t* why = RMMapCurrentExceptionToError();
      if (pTrace && pTrace->isOn(0))
        pTrace->recordError(uint32_t(-1), "createRCCP", __LINE__, __FILE__, why);
      cu_rel_error_1(why);
      out = nullptr;
      if (error) *error = hostMessage(RM_ERR_FAILED, HOSTRM_INIT_FAILED, className);
    }
  }
  tp(9);
  return out;
}

void HostRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (pTrace && pTrace->isOn(0)) pTrace->recordValues32(10, uint32_t(code));
  // Ends the process at once, with no destructors or exit handlers run.
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
  // A scope notice is a notify-level code whose bits outside the mask equal the base. 0x1003
  // carries scopes 3; 0x1008 has a bit outside the mask and is ignored.
  if (level != RM_ASYNC_ERROR_NOTIFY ||
      (uint32_t(code) & ~rmp::kClusterModeMask) != rmp::kClusterStatusBase)
    return;
  // Stored before the class is looked up, so a notice that arrives before ZOV.Host exists still
  // shows in activeScopes().
  scopes_ = uint32_t(code) & rmp::kClusterModeMask;
  RMRccp* host = findRccpByName("ZOV.Host");
  if (host == nullptr) return;
  host->enumerateRcps(
      [](RMRcp* r, void* self) {
        auto* me = static_cast<HostRMRmcp*>(self);
        if (cu_get_resource_node_id_1(r->getResourceHandle()) != me->getNodeId()) return 1;
        int id = kActiveMgtScopes;
        r->reportDynAttributeValues(&id, 1, nullptr);
        return 0;
      },
      this);
}

static int convert(cu_iconv_t* c, const char* in, char** out) {
  // Here *out is left untouched, so callers must check the return code before reading it.
  if (c == nullptr) return 17;
  *out = nullptr;
  size_t len = 0;
  int rc = cu_iconv_str_1(c, 0, in, nullptr, out, &len);
  if (rc != 0 && pTrace && pTrace->isOn(1)) pTrace->recordValues32(12, uint32_t(rc));
  return rc;
}

int HostRMRmcp::convUtf8ToSys(const char* in, char** out) { return convert(toSys_, in, out); }
int HostRMRmcp::convSysToUtf8(const char* in, char** out) { return convert(toUtf8_, in, out); }

// ---- main ---------------------------------------------------------------------------------------

namespace {
// A category's place in this table is the number given to isOn: 0 for errors, 1 for information.
tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;
}  // namespace

int hostrm_main() {
  // Declared outside the try so that the handler can delete whatever was made; a null pointer is
  // fine there.
  HostRMDaemon* daemon = nullptr;
  HostRMRmcp* rmcp = nullptr;
  const char* name = "ZOV.HostRM";
  try {
    pTrace = talm_base::CTraceManager::newComponent("_HOD", traceCategories, numberOfCategories);
    if (pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    hr_trace::setOperErrorThrower(&throw_oper);
    daemon =
        new HostRMDaemon(name, 262144, 1048576,
                         "*:Errors=255,_RMF:Info=2,_HOD:Info=1,_SRA:*=255,_SDK:*=255", "*:*=255");
    // Every thread made from here on starts with this mask: only SIGTERM (and the synchronous
    // signals) reach the daemon.
    sigset_t set;
    sigemptyset(&set);
    for (int s :
         {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN,
          SIGTTOU, SIGURG, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO, SIGPWR})
      sigaddset(&set, s);
    // SIG_SETMASK replaces the inherited mask, so SIGTERM gets through even if the parent had
    // blocked it.
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    // Must be set before the control point is built, because that is given no class list and takes
    // its classes from the database.
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    rmcp = new HostRMRmcp(name, 1);
    // This manager's persistent attributes and enumerations come from its own tables and the
    // host's own calls (its name, processors and memory): answered where the request is read,
    // a one-shot command waits for no thread hand-off in the manager.
    rmcp->setQuickQueries(true);
    pthread_t tid;
    rmcp->startCallbackThread(&tid, nullptr);
  } catch (const std::exception& e) {
    rm_shell::reportStartFailure(name, e);
    delete rmcp;
    delete daemon;
    return 1;
  }
  tp(0);
  int rc = daemon->handleKEB(0);
  // The control point goes before the daemon, the reverse of the order they were made in.
  delete rmcp;
  delete daemon;
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(1, uint32_t(rc));
  return rc;
}

}  // namespace hr_host
