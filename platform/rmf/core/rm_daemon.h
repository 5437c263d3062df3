// The daemon object of a resource manager: its trace set-up and the process-controller request
// loop on the main thread.
//
//   talm_rmf::RMDaemon d("ZOV.HostRM", 262144, 1048576, "*:Errors=255", "*:*=255", 0);
//   ... start the manager control point's threads ...
//   int rc = d.handleKEB(0);   // returns after a stop request (or SIGTERM) with the exit status
//
// Started by the process controller (kebmstr), the daemon serves its requests on the socket
// channel: stop (normal, forced), trace on and off, refresh, long status and other requests.
// Started otherwise (qord's start command, by hand) while the controller knows a subsystem of
// the manager's name, the constructor asks the controller to start that subsystem and, when it
// does, ends the process (exit 0): the manager then runs as the controller's child.
// ($QK_RMF_NO_HANDOFF set turns this off.) Else it runs in the foreground and stops on SIGTERM
// or SIGINT (a signal blocked by the caller's mask is not seen).
//
// Trace: the process's trace file is /var/qk/IW/log/vk/<name>/trace, of the first size with
// the trace specification; "trace on" with the long form switches to the detail specification
// and the second size, "trace off" back.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/keb/keb_subsys.h"

namespace talm_base {

// Output of a process-controller request (the status and inform streams).
class CDaemon {
 public:
  virtual ~CDaemon() = default;
  // One line of long-status output ("\n" added when missing).
  static void printString(const char* text);
};

}  // namespace talm_base

namespace talm_rmf {

class RMRmcp;

class RMDaemon : public talm_base::CDaemon {
 public:
  // Throws RMOperError when the process controller's channel cannot be set up.
  RMDaemon(const char* rmName, unsigned traceSize, unsigned detailTraceSize, const char* traceSpec,
           const char* detailTraceSpec, int flags);
  ~RMDaemon() override;
  RMDaemon(const RMDaemon&) = delete;
  RMDaemon& operator=(const RMDaemon&) = delete;

  // ---- virtual operations, in the framework's order ----------------------------------------
  // The request loop; `flags` unused (0). Returns the exit status: 0 after a normal or forced
  // stop or SIGTERM.
  virtual int handleKEB(int flags);
  virtual void stopNormal();
  virtual void stopForce();
  virtual void stopCancel();
  virtual void traceOn(int longTrace);
  virtual void traceOff();
  virtual void refresh();
  virtual void getStatus();
  // 0 when the request was served, non-zero when it is not known.
  virtual int otherRequest(short code, short parm1, short parm2, char* arg, int argLen);
  virtual void traceDetail(int on);
  virtual void debugControl(int value);
  virtual void mainInitThread();

  // ---- services ------------------------------------------------------------------------------
  const char* getName() const { return name_.c_str(); }
  // True when the process controller started the daemon.
  bool underProcessController() const { return keb_; }
  // The free text shown in the long status (printf form).
  void setStatusString(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The cluster the node is in changed: refresh what the framework shows of it.
  void refreshClusterInfo(const char* rmName);
  void outputBasicStatus();
  void outputStatusString();
  void outputMemoryStatus();
  void printShortStatus();
  // Asks the loop to return (any thread; also a signal handler).
  void requestStop();

  // The daemon of the process (null before the first is made).
  static RMDaemon* current();

 private:
  std::string name_;
  unsigned size_, detailSize_;
  std::string spec_, detailSpec_;
  std::string status_;
  std::string cluster_;
  bool keb_ = false;
  keb::SubsysChannel channel_;  // the process controller's requests
  int wake_[2] = {-1, -1};
  volatile int stop_ = 0;
};

}  // namespace talm_rmf
