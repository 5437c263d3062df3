// The daemon support library: start-up of a daemon under the process controller kebmstr (or
// by hand), its request channel to the controller, the replies and text output of requests,
// the exclusive-run lock, process entries and error detail.
//
// A daemon calls, in this order: any of the dae_init_* set-up calls (they take effect only
// before dae_init), optionally dae_pause_for_debugger() (when DAE_DEBUG is "stop"), then
// dae_init() once. With the message-queue or socket channel it then calls dae_KEB_req()
// whenever the channel descriptor is readable (socket form) or periodically (queue form).
//
// Every entry point returns a small status (0 success) and leaves errno as it found it.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstdint>

// ---- start modes ------------------------------------------------------------------------------

enum : int {
  DAE_MODE_KEB = 0,    // started by the process controller
  DAE_MODE_INETD = 1,  // started by inetd (0, 1, 2 are one IPv4 socket)
  DAE_MODE_OTHER = 2,  // by hand, from a script
};
enum : int { DAE_P_KEB = 1 << 0, DAE_P_INETD = 1 << 1, DAE_P_OTHER = 1 << 2 };

// Channel forms.
enum : int { DAE_KEB_SIG = 0, DAE_KEB_MSQ = 1, DAE_KEB_SOCK = 2 };

// Status codes of dae_init.
enum : int {
  DAE_OK = 0,
  DAE_E_AGAIN = 1,
  DAE_E_PINVALID = 2,
  DAE_E_PWRONG = 3,
  DAE_E_PARENT = 4,
  DAE_E_BACKGROUND = 5,
  DAE_E_SESSION = 6,
  DAE_E_SIGNAL = 7,
  DAE_E_DEVNULL = 9,
  DAE_E_CHDIR = 10,
  DAE_E_KEB = 11,
  DAE_E_PSNOTSUP = 12,
  DAE_E_PSINVALID = 13,
  DAE_E_EXCLINVALID = 15,
  DAE_E_EXCLSYS = 16,
  DAE_E_EXCLBUSY = 17,
};

// ---- records ----------------------------------------------------------------------------------

// Error detail, owned by the caller of dae_init and filled by the library. line 0: no detail.
struct dae_detail_t {
  char function[20];  // the entry point that failed ("dae_init")
  char error[80];     // a "DAE_EM_..." identifier or "<call> failed: <strerror>"
  char file[20];      // base name of the source file that found the failure
  char version[10];   // that file's version text
  int line;           // its line
};

// One process's entry from /proc.
struct dae_procentry_t {
  int32_t pid, ppid, sid, pgrp, uid;
  int32_t state;  // 4 running or sleeping (R, S, D), 3 stopped (T), 2 zombie, 0 other
  uint32_t flags;
  int32_t tty;
  char comm[40];  // at most 15 characters
};

typedef void (*dae_handler_t)(void);
typedef void (*dae_trace_on_t)(int long_trace);
// Returns 0 when it handled the code, non-zero when it does not know it.
typedef int (*dae_other_t)(short code, short parm1, short parm2, char* arg, int arglen);
typedef void (*dae_sig_handler_t)(int);

// The request handlers of the message-queue and socket forms (null: not offered).
struct dae_KEB_handlers_t {
  dae_handler_t normal_stop;  // [0]
  dae_handler_t forced_stop;  // [1]
  dae_sig_handler_t term;     // [2] SIGTERM
  dae_trace_on_t trace_on;    // [3]
  dae_handler_t trace_off;    // [4]
  dae_handler_t refresh;      // [5]
  dae_handler_t long_status;  // [6]
  dae_other_t other;          // [7]
};

// The handlers of the signal form.
struct dae_KEB_sig_handlers_t {
  dae_sig_handler_t normal_stop;
  dae_sig_handler_t forced_stop;
  dae_sig_handler_t term;
};

// ---- set-up calls (before dae_init; ignored afterwards) -------------------------------------

// `modes` is a mask of DAE_P_* bits: the mode records the call changes.
void dae_init_psalloc(int modes, uint32_t v1, uint32_t v2, uint32_t v3);
void dae_init_lowps(int modes, uint32_t value, int flag);
void dae_init_prevent_zombies(int modes, int restart);
// REQUIRES: path names an existing file (the key is derived from it); projid != 0.
void dae_init_exclusive(int modes, const char* path, unsigned char projid);
void dae_init_keep_files_open(int modes);
// Signal form. handlers null: all three null.
void dae_init_KEB_sig(int normsig, int forcesig, const dae_KEB_sig_handlers_t* handlers,
                      int restart);
void dae_init_term_sig(dae_sig_handler_t handler, int restart);
// Message-queue form. *channel receives the queue id after dae_init (-1: none).
void dae_init_KEB_msq(int* channel, key_t key, long mtype, const dae_KEB_handlers_t* handlers,
                      int restart);
// Socket form. *channel holds the wanted descriptor (below 0: any from 3 up) and receives the
// channel descriptor after dae_init.
void dae_init_KEB_sock(int* channel, const dae_KEB_handlers_t* handlers, int restart);
void dae_init_KEB_sock_block(void);

// ---- entry points -----------------------------------------------------------------------------

// *modes: in, the allowed modes (DAE_P_* mask); out, the bit of the mode found. detail may be
// null. Returns a DAE_* status; never exits, except that the first process of a by-hand start
// exits 0 once it has handed over to its child.
int dae_init(int* modes, dae_detail_t* detail);
// True in the process that dae_init succeeded in (false in children forked later).
bool dae_process_is_the_daemon(void);
// Waits in pause() until a signal (SIGCONT) arrives.
void dae_pause_for_debugger(void);
// Reads and serves at most one request from the channel.
void dae_KEB_req(void);

// ---- output during a request ------------------------------------------------------------------
// Each returns -1 (doing nothing) when its stream is not open, else the length of the text.

int dae_status_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int dae_status_vprintf(const char* fmt, va_list ap);
int dae_status_puts(const char* text);
int dae_margin_printf(int margin, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int dae_margin_vprintf(int margin, const char* fmt, va_list ap);
int dae_margin_puts(int margin, const char* text);
int dae_inform_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int dae_inform_vprintf(const char* fmt, va_list ap);
int dae_inform_puts(const char* text);
int dae_error_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int dae_error_vprintf(const char* fmt, va_list ap);
int dae_error_puts(const char* text);
int dae_status_flush(void);
int dae_inform_flush(void);
// Adds the process controller's short status of this process as rows. Returns 0.
int dae_status_short(void);
// The daemon's subsystem name (a new 30-byte text the caller frees with free()), or null.
char* dae_subsysname(void);

// ---- process entries and the lock -------------------------------------------------------------

// 1 when filled, -1 on failure (the current detail holds the errno form).
int dae_getprocs(pid_t pid, dae_procentry_t* entry);
// The exit handler of the exclusive-run lock (registered by dae_init).
void dae_release(void);
