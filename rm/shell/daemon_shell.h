// The daemon shell of a resource manager, once for every manager: its daemon class, its manager
// control point (the registry tree and the table of its classes) and its main. A manager gives
// what is its own in a shell description, a struct derived from ShellDefaults:
//
//   kName, kTraceComponent, kTraceSpec       the manager's name, trace component and trace spec
//   kDetailTraceSize, kThreads               when not the defaults
//   trace()                                  the manager's trace component pointer, set by main
//   classes(), classCount()                  its table of classes (ClassRow<ShellRmcp<Shell>>)
//   unknownClass(name), initFailed(name)     the errors of createRCCP, in its message catalogue
//   tracePoint(id), beforeStart(rmcp), afterRun(rc)   when it records or prepares more
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <exception>

#include "platform/cu/cu_error.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/tr/trace_manager.h"
#include "rm/shell/rm_cdb.h"
#include "rm/shell/rm_shell.h"

namespace rm_shell {

// One row of a class table: a class name and the function that makes its control point.
template <class Rmcp>
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, talm_rmf::rm_object_type type, Rmcp* rmcp);
};

// What a shell description leaves as it is.
struct ShellDefaults {
  static constexpr unsigned kDetailTraceSize = 5242880;
  // Framework threads started on the control point.
  static constexpr int kThreads = 1;
  static void tracePoint(uint32_t) {}
  // After the control point is made, before its threads start; a throw fails the start.
  static void beforeStart(talm_rmf::RMRmcp*) {}
  // After the request loop ended and the daemon is gone, with its exit status.
  static void afterRun(int) {}
};

// The daemon class: the framework's behaviour for every process-controller request.
template <class Shell>
class ShellDaemon : public talm_rmf::RMDaemon {
 public:
  ShellDaemon(const char* rmName, unsigned firstSize, unsigned secondSize, const char* traceSpec,
              const char* detailTraceSpec)
      : talm_rmf::RMDaemon(rmName, firstSize, secondSize, traceSpec, detailTraceSpec, 0) {
    Shell::tracePoint(2);
    Shell::tracePoint(3);
  }
};

template <class Shell>
class ShellRmcp : public talm_rmf::RMRmcp {
 public:
  // The base, then the tree on "/var/qk/IW/registry/local_tree" (a failure propagates).
  // `classList` and `rmId` are for tests (null, 0: the class database's).
  ShellRmcp(const char* rmName, unsigned flag, const talm_rmf::RMClassEntry* classList = nullptr,
            unsigned rmId = 0)
      : talm_rmf::RMRmcp(rmName, flag, classList, rmId, 1) {
    Shell::tracePoint(4);
    tree_ = new talm_rmf::RMTree("/var/qk/IW/registry/local_tree");
    Shell::tracePoint(5);
  }
  ~ShellRmcp() override {
    Shell::tracePoint(6);
    cleanup();
    Shell::tracePoint(7);
  }
  // The framework's clean-up, then the tree.
  void cleanup() {
    talm_rmf::RMRmcp::cleanup();
    if (cleaned_) return;
    cleaned_ = true;
    delete tree_;
    tree_ = nullptr;
  }

  talm_rmf::RMTree* getTree() override { return tree_; }
  // A class of the table; null with 0x10007 (unknown name, letter case included) or 0x18001
  // (its construction failed) in *error.
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override {
    Shell::tracePoint(8);
    talm_rmf::RMRccp* out = nullptr;
    const auto* row = findClassRow(Shell::classes(), Shell::classCount(), className);
    if (row == nullptr) {
      if (error) *error = Shell::unknownClass(className ? className : "");
    } else {
      try {
        out = row->init(className, talm_rmf::RM_OBJECT_TYPE_DEFAULT, this);
      } catch (...) {
        cu_error_t* why = talm_rmf::RMMapCurrentExceptionToError();
        talm_base::CTraceComponent* t = Shell::trace();
        if (t && t->isOn(0)) t->recordError(uint32_t(-1), "createRCCP", __LINE__, __FILE__, why);
        cu_rel_error_1(why);
        out = nullptr;
        if (error) *error = Shell::initFailed(className);
      }
    }
    Shell::tracePoint(9);
    return out;
  }
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t*) override {
    talm_base::CTraceComponent* t = Shell::trace();
    if (t && t->isOn(0)) t->recordValues32(10, uint32_t(code));
    if (level == talm_rmf::RM_ASYNC_ERROR_SEVERE) _exit(1);
  }

 private:
  talm_rmf::RMTree* tree_ = nullptr;
  bool cleaned_ = false;
};

// The daemon's main: returns the exit status.
template <class Shell>
int daemonMain() {
  static tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
  ShellDaemon<Shell>* daemon = nullptr;
  ShellRmcp<Shell>* rmcp = nullptr;
  const char* name = Shell::kName;
  try {
    talm_base::CTraceComponent*& trace = Shell::trace();
    trace = talm_base::CTraceManager::newComponent(Shell::kTraceComponent, traceCategories, 2);
    if (trace == nullptr) throw talm_rmf::RMNoTrace("main", __LINE__, __FILE__);
    daemon =
        new ShellDaemon<Shell>(name, 262144, Shell::kDetailTraceSize, Shell::kTraceSpec, "*:*=255");
    talm_rmf::RMRmcp::setClassDatabase(readClassDatabase);
    rmcp = new ShellRmcp<Shell>(name, 1);
    Shell::beforeStart(rmcp);
    pthread_t threads[Shell::kThreads];
    for (pthread_t& t : threads) rmcp->start(&t);
  } catch (const std::exception& e) {
    reportStartFailure(name, e);
    delete rmcp;
    delete daemon;
    return 1;
  }
  Shell::tracePoint(0);
  int rc = daemon->handleKEB(0);
  delete rmcp;
  delete daemon;
  Shell::afterRun(rc);
  return rc;
}

}  // namespace rm_shell
