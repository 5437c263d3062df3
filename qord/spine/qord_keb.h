// qord's side of the process controller: daemonize (channel, detach, run directory, core file,
// lock), and the handlers through which the controller stops and refreshes the daemon, asks
// for its long status and sends it the daemon's own requests 0x100 to 0x107.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

// The request socket's descriptor (-1 before daemonize).
extern int keb_sock;
extern struct timeval Daemon_start_time;
extern struct tm Dst;
extern uint64_t daemon_incarnation;
extern uintptr_t daemon_data_start;
extern const char* const qord_lock_file;  // /var/qk/IW/lck/vk/qord

// Called once by main; returns only on success.
void daemonize();

void d_stop_normal();
void d_stop_forced();
void d_refresh();
void d_long_status();
// The daemon's own requests: the codes the process controller passes on as "other" requests.
enum : short {
  QORD_REQ_TRACE = 0x100,  // "qortrace": trace levels
  QORD_REQ_REFRESH = 0x101,
  QORD_REQ_TIMES = 0x102,  // "qortimes": utilization measurement, b(egin) or e(nd)
  QORD_REQ_START_PORT = 0x103,
  QORD_REQ_STOP_PORT = 0x104,
  QORD_REQ_DCFG = 0x105,
  QORD_REQ_DOMAIN_STATUS = 0x106,
  QORD_REQ_SET_MSG_POLICY = 0x107,
  QORD_REQ_FIRST = QORD_REQ_TRACE,
  QORD_REQ_LAST = QORD_REQ_SET_MSG_POLICY,
};
// 1 for a code outside QORD_REQ_FIRST to QORD_REQ_LAST, 0 otherwise (also when it reported an
// error as text).
int d_other_req(short code, short p1, short p2, char* arg, int arglen);
void d_read_keb_soc(uintptr_t fd);

// The daemon's own requests, from QORD_REQ_FIRST on.
struct qord_request_info {
  const char* name;
  bool needs_arg;
};
extern const qord_request_info request_info[QORD_REQ_LAST - QORD_REQ_FIRST + 1];

// Keeps the newest file whose name begins with "core" as "core.last"; unlinks the others.
void rename_core_file(const char* dir);

// The utilization block of the long status and of "qortimes e".
void print_utilization_block();
