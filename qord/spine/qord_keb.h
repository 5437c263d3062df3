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
// 1 for a code outside 0x100 to 0x107, 0 otherwise (also when it reported an error as text).
int d_other_req(short code, short p1, short p2, char* arg, int arglen);
void d_read_keb_soc(uintptr_t fd);

// The daemon's own requests.
struct qord_request_info {
  const char* name;
  bool needs_arg;
};
extern const qord_request_info request_info[8];

// Keeps the newest file whose name begins with "core" as "core.last"; unlinks the others.
void rename_core_file(const char* dir);

// The utilization block of the long status and of "qortimes e".
void print_utilization_block();
