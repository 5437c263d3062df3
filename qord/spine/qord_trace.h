// Trace of the daemon: the trace component "_VKD" with its 26 categories, the levels set at
// start-up (-d) and at run time ("qortrace"), and the message trace file, into which every
// protocol message read or written is copied while "msgs" is on.
//
// Every trace point tests its category's level byte first and calls the trace library only
// when the category is on:  QTRC(TRC_CCI, "cci: closing %d\n", fd);
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "platform/tr/tr.h"

// Level indexes of the categories.
enum qord_trace_cat {
  TRC_INIT = 0,
  TRC_CONFIG = 1,
  TRC_INSTS = 2,
  TRC_RMCTRL = 3,
  TRC_CCI = 4,
  TRC_MCP = 5,
  TRC_OBSV = 6,
  TRC_EVGN = 7,
  TRC_REG = 8,
  TRC_PCI = 9,
  TRC_MSGS = 10,
  TRC_QUERY = 11,
  TRC_GSI = 12,
  TRC_EVAL = 13,
  TRC_RDI = 14,
  TRC_SCHED = 15,
  TRC_SHM = 16,
  TRC_SEC = 17,
  TRC_ROUTG = 18,
  TRC_CMDPROC = 19,
  TRC_SAMI = 20,
  TRC_RSTREE = 21,
  TRC_RCV = 22,
  TRC_SRI = 23,
  TRC_DCFG = 24,
  TRC_IOLISTS = 25,
};
constexpr int num_trace_levels = 26;

// The category table handed to the trace library, in long-status order: {level index, name,
// default level of an item without "=level", reserved}.
extern const tr_category_t trace_categories[num_trace_levels];
extern uint8_t trace_levels[num_trace_levels];       // kept current by the library
extern uint8_t init_trace_levels[num_trace_levels];  // from -d

#define QTRC(cat, ...)                              \
  do {                                              \
    if (trace_levels[cat]) trc_printf(__VA_ARGS__); \
  } while (0)
#define QTRC_LVL(cat, lvl, ...)                              \
  do {                                                       \
    if (trace_levels[cat] >= (lvl)) trc_printf(__VA_ARGS__); \
  } while (0)

// Record calls (the caller has tested the level).
void trc_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trc_id(uint32_t id);
void trc_values32(uint32_t id, int count, const uint32_t* values);
void trc_values64(uint32_t id, int count, const uint64_t* values);
void trc_data(uint32_t id, const void* data, uint32_t len);
void trc_strings(uint32_t id, int count, const char* const* strings);
void trc_data_v(uint32_t id, const tr_block_t* blocks, int count);

// One -d option: 0, or -1 for a name it does not know.
int set_initial_trace_level(const char* spec);
// Registers the component, applies the initial levels, opens the message trace file when
// "msgs" is on. Failures are logged as trace errors; start-up goes on.
void trc_enable();
// One piece of a "qortrace" request: 0, or the trace library's non-zero result.
int trc_set_level(const char* spec);
// Close / reopen the message trace file around dae_init.
void trc_suspend();
void trc_restore();

// ---- message trace file --------------------------------------------------------------------
extern const char* const qord_msgtrace_file;  // installed path
extern int msgtrace_fd;
extern uint32_t msgtrace_seqno;
constexpr uint32_t QOR_TRACE_MSG_MAGIC = 0x54724d67;
constexpr int QOR_TRACE_MSG_HDR_LEN = 32;
constexpr uint32_t QOR_TRACE_TYPE_SIGNATURE = 12;

struct qord_xcb;
// Appends one record for a transfer block (every slot in order) when the file is open.
void dump_msg(const qord_xcb* xcb, uint32_t id);
// Appends one record for a message given as pieces (type = transfer-block kind).
void dump_msg_iov(uint32_t type, uint32_t flags, uint32_t id, const struct iovec* iov, int n);

// Client commands (kind 4) and client responses (kind 5) are written with the security tokens of
// their authenticate commands and answers overwritten, so that the file never holds a
// credential; every other byte is kept.
void msgtrace_mask_tokens(uint32_t type, uint8_t* msg, uint32_t len);
