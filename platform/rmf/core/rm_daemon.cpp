#include "platform/rmf/core/rm_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qk/heap.h"
#include "platform/cu/cu_node.h"
#include "platform/keb/keb.h"
#include "platform/keb/keb_subsys.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/tr/trace_manager.h"

namespace talm_base {

void CDaemon::printString(const char* text) {
  if (text == nullptr) return;
  size_t n = std::strlen(text);
  if (n && text[n - 1] == '\n')
    keb::subsys_inform_printf("%s", text);
  else
    keb::subsys_inform_printf("%s\n", text);
}

}  // namespace talm_base

namespace talm_rmf {

namespace {

RMDaemon* g_daemon = nullptr;

// The controller's answer to a start of a subsystem that runs already.
constexpr int kAlreadyActive = keb::KEB_E_ALREADY_ACTIVE;

// The framework's own trace component.
tr_category_t kRmfCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}, {2, "Detail", 1, 0}};

void on_stop_signal(int) {
  if (g_daemon) g_daemon->requestStop();
}

void h_normal() {
  if (g_daemon) g_daemon->stopNormal();
}
void h_forced() {
  if (g_daemon) g_daemon->stopForce();
}
void h_term(int) {
  if (g_daemon) g_daemon->requestStop();
}
void h_trace_on(int lng) {
  if (g_daemon) g_daemon->traceOn(lng);
}
void h_trace_off() {
  if (g_daemon) g_daemon->traceOff();
}
void h_refresh() {
  if (g_daemon) g_daemon->refresh();
}
void h_status() {
  if (g_daemon) g_daemon->getStatus();
}
int h_other(short code, short p1, short p2, char* arg, int len) {
  return g_daemon ? g_daemon->otherRequest(code, p1, p2, arg, len) : 1;
}

const keb::SubsysHandlers kHandlers = {.normal_stop = h_normal,
                                       .forced_stop = h_forced,
                                       .trace_on = h_trace_on,
                                       .trace_off = h_trace_off,
                                       .refresh = h_refresh,
                                       .long_status = h_status,
                                       .other = h_other};

}  // namespace

RMDaemon* RMDaemon::current() { return g_daemon; }

RMDaemon::RMDaemon(const char* rmName, unsigned traceSize, unsigned detailTraceSize,
                   const char* traceSpec, const char* detailTraceSpec, int)
    : name_(rmName ? rmName : ""),
      size_(traceSize),
      detailSize_(detailTraceSize),
      spec_(traceSpec ? traceSpec : ""),
      detailSpec_(detailTraceSpec ? detailTraceSpec : "") {
  g_daemon = this;
  talm_base::CTraceManager::newComponent("_RMF", kRmfCategories, 3);
  if (!name_.empty() && name_.find('/') == std::string::npos)
    talm_base::CTraceManager::setFileName(("/var/qk/IW/log/vk/" + name_ + "/trace").c_str());
  if (size_) talm_base::CTraceManager::setFileSize(size_);
  if (!spec_.empty()) talm_base::CTraceManager::setTraceLevels(spec_.c_str());

  // Under the process controller the channel is its socket; anything else is a start by hand,
  // which runs in the foreground and keeps the process as it was started.
  if (keb::subsys_started_by_master()) {
    keb::SubsysFault fault;
    int rc = keb::subsys_start(channel_, h_term, true, &fault);
    if (rc < 0) {
      int err = fault.kind == keb::SubsysFault::kSystem       ? fault.err
                : fault.kind == keb::SubsysFault::kPermission ? EPERM
                                                              : EBADF;
      throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__,
                        fault.call ? fault.call : "process controller channel", err);
    }
    keb_ = rc == 1;
    // The start leaves a zero mask; files of the manager are not world-writable.
    umask(022);
  } else if (!name_.empty()) {
    // Started outside the process controller (by qord's start command, or by hand) while the
    // controller knows the manager as a subsystem: the start goes to the controller, which
    // becomes the manager's parent and serves its stop, trace and status requests. When the
    // controller does not start one, this process serves in the foreground. One the controller
    // already runs is the manager: a second would fight it for its lock and its clients, so this
    // process ends instead.
    const char* off = std::getenv("QK_RMF_NO_HANDOFF");
    if (!(off && *off)) {
      int rc = keb::kebstrt("", name_.c_str(), "", "", 0, 0);
      if (rc >= 0 || rc == kAlreadyActive) std::exit(0);
    }
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    throw RMOperError("RMDaemon::RMDaemon", __LINE__, __FILE__, "pipe", errno);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  if (!keb_) sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  cu_cluster_info_t ci{};
  if (cu_get_cluster_info_1(&ci) == 0) cluster_ = ci.cu_cluster_name;
}

RMDaemon::~RMDaemon() {
  if (g_daemon == this) g_daemon = nullptr;
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void RMDaemon::requestStop() {
  stop_ = 1;
  char c = 1;
  [[maybe_unused]] ssize_t r = write(wake_[1], &c, 1);
}

int RMDaemon::handleKEB(int) {
  mainInitThread();
  while (!stop_) {
    struct pollfd p[2];
    int n = 0;
    p[n++] = {wake_[0], POLLIN, 0};
    if (keb_ && channel_.id() >= 0) p[n++] = {channel_.id(), POLLIN, 0};
    int rc = poll(p, nfds_t(n), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) {
      char buf[16];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (n > 1 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      channel_.serve_one(kHandlers);
      // The controller went away: a daemon without it has no one to take its stop from.
      if (p[1].revents & (POLLHUP | POLLERR) && !(p[1].revents & POLLIN)) break;
    }
  }
  return 0;
}

void RMDaemon::stopNormal() { requestStop(); }
void RMDaemon::stopForce() { requestStop(); }
void RMDaemon::stopCancel() { requestStop(); }

void RMDaemon::traceOn(int longTrace) {
  if (longTrace) {
    if (detailSize_) talm_base::CTraceManager::setFileSize(detailSize_);
    if (!detailSpec_.empty()) talm_base::CTraceManager::setTraceLevels(detailSpec_.c_str());
  } else {
    talm_base::CTraceManager::setTraceLevels("*:*=1");
  }
}

void RMDaemon::traceOff() {
  if (size_) talm_base::CTraceManager::setFileSize(size_);
  talm_base::CTraceManager::setTraceLevels(spec_.empty() ? "*:*=0" : spec_.c_str());
}

void RMDaemon::refresh() {}

void RMDaemon::getStatus() {
  outputBasicStatus();
  outputStatusString();
  outputMemoryStatus();
}

int RMDaemon::otherRequest(short, short, short, char*, int) { return 1; }
void RMDaemon::traceDetail(int on) { on ? traceOn(1) : traceOff(); }
void RMDaemon::debugControl(int) {}
void RMDaemon::mainInitThread() {}

void RMDaemon::setStatusString(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  status_ = buf;
}

void RMDaemon::refreshClusterInfo(const char*) {
  cu_cluster_info_t ci{};
  if (cu_get_cluster_info_1(&ci) == 0) cluster_ = ci.cu_cluster_name;
}

void RMDaemon::outputBasicStatus() {
  keb::subsys_inform_printf("Resource manager %s, process %d, cluster %s\n", name_.c_str(), int(getpid()),
                    cluster_.empty() ? "IW" : cluster_.c_str());
  keb::subsys_inform_printf("Trace file %s\n", talm_base::CTraceManager::getFileName().c_str());
}

void RMDaemon::outputStatusString() {
  if (!status_.empty()) printString(status_.c_str());
}

void RMDaemon::outputMemoryStatus() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  keb::subsys_inform_printf("Largest resident size %ld KiB\n", ru.ru_maxrss);
  // What is live now (the resident size keeps what the allocator holds for later use).
  keb::subsys_inform_printf("Heap in use %llu KiB\n",
                            static_cast<unsigned long long>((qk::heap_in_use() + 1023) / 1024));
}

void RMDaemon::printShortStatus() { keb::subsys_status_short(); }

}  // namespace talm_rmf
