// Transfer blocks (one outgoing message as a list of buffers), the non-blocking stream reader
// and writer used for client, resource-manager and peer sockets, and Unix stream servers.
#pragma once

#include <cstdint>

#include "qord/spine/qord_spine.h"

// Kinds of transfer blocks; each has its own counter of freed blocks.
enum qord_xcb_kind : uint8_t {
  XCB_CMDLIST = 0,
  XCB_MCMDLST = 1,
  XCB_CLNTCMD = 4,
  XCB_CLNTRSP = 5,
  XCB_FRMPEER = 6,
  XCB_ALLPEER = 7,
  XCB_TOPEER = 8,
  XCB_PEERRSP = 9,
  XCB_RMRSP = 10,
  XCB_RMCMD = 11,
};
enum : uint8_t {
  XCB_F_TRACED = 0x1,  // already written to the message trace
  XCB_F_KEEP = 0x2,    // keep the block after sending
};

struct qord_xcb_slot {
  uint32_t owned_size;  // size of the owned buffer, 0 when the buffer is not owned
  uint8_t* buf;
  uint32_t len;  // bytes to send
};

struct qord_xcb {
  char tag[4];     // "0BCX", cleared before the block is freed
  qord_xcb* next;  // next block in the owner's write queue
  void* owner;     // connection or resource-manager record
  uint32_t total_len;
  uint32_t sent;
  uint8_t kind;
  uint8_t flags;
  uint16_t slots_used;
  uint16_t first_slot;  // first slot to send
  uint16_t slot_cap;
  qord_xcb_slot slots[];
};

// A write queue of transfer blocks.
struct qord_xcb_queue {
  qord_xcb* head;
  qord_xcb* tail;
};

// A new zeroed block with `nslots` slots (1 to 32767, else an internal assertion). For each
// slot the next size of the list is taken: 0 ends the list (the remaining slots stay empty),
// -1 repeats the previous size for every remaining slot (512 when there was none), a size
// above 1 gets an owned buffer of that size. Appended to `queue` when one is given. The
// caller fills total_len, kind, owner and each slot's len.
qord_xcb* alloc_xcb(qord_xcb_queue* queue, int nslots, ...);
// Grows the slot capacity by n + 4 (new slots zeroed); the block may move, so a queued block
// must not be grown.
qord_xcb* realloc_xcb(qord_xcb* xcb, int n);
// Counts the block, frees every owned buffer, clears the tag and frees the block.
void free_xcb(qord_xcb* xcb);
// Frees every block of a queue and empties it.
void free_xcb_queue(qord_xcb_queue* queue);

// Reads one framed message whose first 32-bit word (host order once the connection's header
// hook has run) is its total length. *buf (grown as needed), *bufsize and *nread carry the
// state between calls; start with *buf == nullptr. Returns 1 complete (the message is in
// *buf[0..total)), 0 incomplete (call again when readable), -1 broken (end of file, read
// error, a total length below the header size, a failed hook or no memory).
// With `conn` the header and message hooks of qord_hook run; a complete message is copied to
// the message trace under `trace_kind` and `trace_id` while "msgs" is on.
int read_stream_soc(int fd, uint8_t** buf, uint32_t* bufsize, uint32_t* nread, uint32_t hdr_size,
                    void* conn, uint32_t trace_kind, uint32_t trace_id);

// Writes a queue. Returns 0 all written (queue empty), 1 partly written (call again when
// writable), -1 connection gone. Any other write error is a system-call error that ends the
// daemon.
int write_stream_soc(int fd, qord_xcb_queue* queue, uint32_t trace_id);

// A listening non-blocking Unix stream socket at the installed path `path` (through qk::path) (an
// address in use is unlinked and bound again), chmod'ed to `mode`, backlog 128, registered for
// reading with its descriptor as argument. A failing socket, bind or listen ends the daemon.
// Returns the fd.
int make_Unix_server(const char* path, soc_handler_t handler, unsigned mode);
