// The subsystem side of the process controller: how a program that the master kebmstr started
// takes the request channel the master set up for it, reads the master's requests, serves
// them through a table of handlers and answers them (the final reply, and before it the
// informational replies and the long-status rows a handler writes). The daemon support library
// is built on it; programs without it use it directly.
//
// Requests are served one at a time, on the thread that reads them: the reply output belongs
// to the request being served, and outside a request nothing is written.
//
// Every call leaves errno as it found it, except where a fault carries an errno.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keb/keb.h"

namespace keb {

// ---- the master ---------------------------------------------------------------------------

// The fields of a process entry that tell the master's process from any other.
struct ProcessEntry {
  std::string_view comm;
  long uid = -1, ppid = 0, pid = 0, pgrp = 0, sid = 0, tty = 0;
};
// True for the master: named kebmstr, run by user 0 as a child of init, the leader of its own
// process group and session, without a terminal.
bool is_master_process(const ProcessEntry& e);
// True when the master started the calling process (its parent is the master). False too when
// the parent's entry cannot be read.
bool subsys_started_by_master();

// ---- the request channel ------------------------------------------------------------------

// Why a channel could not be set up.
struct SubsysFault {
  enum Kind {
    kNone,
    kPermission,  // neither the user nor the group is 0: the master answers only them
    kFdRange,     // the wanted descriptor is 0, 1 or 2
    kFdTaken,     // the wanted descriptor is in use
    kSystem,      // `call` failed with `err`
  };
  Kind kind = kNone;
  const char* call = nullptr;
  int err = 0;
  explicit operator bool() const { return kind != kNone; }
  // "<call> failed: <strerror>", or a sentence for the other kinds.
  std::string text() const;
};

struct SubsysHandlers;

// The channel of one subsystem: the socket or message queue, and the buffer of one request.
// The channel is never closed (it lives as long as the process).
class SubsysChannel {
 public:
  SubsysChannel() = default;
  SubsysChannel(const SubsysChannel&) = delete;
  SubsysChannel& operator=(const SubsysChannel&) = delete;

  // Socket form. REQUIRES: descriptor 0 is the socket the master left the process. Moves it to
  // `want_fd` (below 0: the lowest free descriptor from 3 up), leaves /dev/null on descriptor
  // 0, makes the socket non-blocking unless `blocking`, and close-on-exec. `with_text`: the
  // requests may carry text (the subsystem's own requests, 256 and up): up to 1996 bytes of a
  // request are read, else 156.
  SubsysFault take_socket(int want_fd, bool blocking, bool with_text);
  // Message-queue form: the queue of `key` that the master made; requests of message type
  // `mtype`. `with_text` as for take_socket.
  SubsysFault open_queue(key_t key, long mtype, bool with_text);
  // Socket form over a socket the caller set up (a controller of its own, tests).
  SubsysFault use_socket(int fd, bool with_text);

  // The socket descriptor or the queue id; -1 before a set-up succeeded.
  int id() const { return id_; }

  // Reads at most one request (a socket: the waiting datagram, when the socket is
  // non-blocking; a queue: a waiting message, never waiting for one) and serves it with `h`.
  // A packet shorter than a kebreq is dropped unanswered.
  void serve_one(const SubsysHandlers& h);

 private:
  int form_ = 0;
  int id_ = -1;
  long mtype_ = 0;
  std::unique_ptr<unsigned char[]> buf_;  // 4-byte message-type word, the packet, a NUL
  size_t len_ = 0;                        // usable bytes of buf_ (one more is allocated)
  SubsysFault make_buffer(bool with_text);
};

// ---- requests -----------------------------------------------------------------------------

// One request of the master, decoded.
struct SubsysRequest {
  const ReplyHandle* reply = nullptr;  // where its replies go (kebrrqs)
  int16_t objtype = 0, action = 0, parm1 = 0, parm2 = 0;
  char objname[SQ_OBJNAME_LEN] = {};
  char* arg = nullptr;  // the text after the kebreq, NUL-terminated; null when none
  int arglen = 0;
};

// The handlers of a subsystem (null: not offered). A handler writes its output through the
// subsys_* calls below.
struct SubsysHandlers {
  void (*normal_stop)() = nullptr;  // null: exit(0) after the reply
  void (*forced_stop)() = nullptr;  // null: exit(0) after the reply
  void (*trace_on)(int long_trace) = nullptr;
  void (*trace_off)() = nullptr;
  void (*refresh)() = nullptr;
  void (*long_status)() = nullptr;
  // The subsystem's own requests (256 and up); 0 when it served the code, non-zero when it
  // does not know it.
  int (*other)(short code, short parm1, short parm2, char* arg, int arglen) = nullptr;
};

// Serves one request: runs its handler with the reply output open and sends the final reply,
// 0 with no error text, -1 with the error text the handler wrote, or the master's refusals
// (KEB_E_SUBSYS_NOT_SUPPORTED a request the subsystem does not offer or an object other than the
// subsystem, KEB_E_BAD_PARAMETER a parameter or action it does not know). A stop is answered before
// its handler runs.
void subsys_serve(const SubsysRequest& q, const SubsysHandlers& h);

// The final reply to a request: `code` and `objtype`, the request's object name and `msg`
// (null: none; cut to 255 bytes). Byte count or KEB_E_REPLY_SEND (kebsrpy).
int subsys_final_reply(const SubsysRequest& q, int16_t code, int16_t objtype, const char* msg);

// ---- the reply output of a request --------------------------------------------------------
// Three streams: status rows (long status only: a name column of up to 29 characters set by
// the margin calls, text up to 64 beside it, 80 rows a packet), informational replies (lines
// packed into replies of up to 137 characters) and error text (up to 137 characters, sent in
// the final reply). Each write returns -1 (doing nothing) when its stream is not open, else
// the length of the text; a "%" in status or error text is doubled.

// Opens the streams for a request whose replies go to `h` (copied); the status stream only
// `with_status`.
void subsys_output_open(const ReplyHandle& h, bool with_status);
// Closes them, sending what is pending. The collected error text (valid until the next close),
// or null when none was written.
const char* subsys_output_close();

int subsys_status_puts(const char* text);
int subsys_margin_puts(int margin, const char* text);
int subsys_inform_puts(const char* text);
int subsys_error_puts(const char* text);
int subsys_status_vprintf(const char* fmt, va_list ap);
int subsys_margin_vprintf(int margin, const char* fmt, va_list ap);
int subsys_inform_vprintf(const char* fmt, va_list ap);
int subsys_error_vprintf(const char* fmt, va_list ap);
int subsys_status_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int subsys_margin_printf(int margin, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int subsys_inform_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int subsys_error_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Sends the pending rows / informational text now. 0, or -1 when the stream is not open.
int subsys_status_flush();
int subsys_inform_flush();
// Adds the master's short status of this process as rows. 0, or -1 when the status stream is
// not open.
int subsys_status_short();
// The master's short status of this process: every row over all its replies.
std::vector<StatCode> subsys_short_status_rows();

// ---- a plain start ------------------------------------------------------------------------

// The start of a program that has no daemon start-up of its own: the hang-up, interrupt, quit
// and terminal stop signals and SIGPIPE ignored, `term` run on SIGTERM (interrupted calls
// restarted), a session of its own where it can have one, "/" as the working directory and a
// zero file-mode mask; and, when the master started the process, the channel taken from
// descriptor 0 (take_socket with any descriptor from 3 up, non-blocking). The standard files
// stay as they are. Returns 1 when the master started the process and the channel is taken, 0
// when the master did not start it (no channel), -1 with *fault when the channel cannot be
// taken.
int subsys_start(SubsysChannel& channel, void (*term)(int), bool with_text, SubsysFault* fault);

}  // namespace keb
