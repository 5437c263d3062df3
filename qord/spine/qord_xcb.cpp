/*
 * Builds outgoing messages as blocks of buffers, writes queues of them and reads framed messages
 * on non-blocking sockets, and opens listening Unix sockets. A block from alloc_xcb waits on a
 * queue until write_stream_soc gathers it into a writev; finish_head then unlinks it and frees it
 * unless it is marked to be kept. The sent count of a block joins one partial write to the next
 * call. The reader holds no state of its own: the caller's buffer, size and byte count carry a
 * message from call to call.
 */
#include "qord/spine/qord_xcb.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.9";

// ---- transfer blocks ---------------------------------------------------------------------

static size_t xcb_bytes(unsigned slots) {
  return sizeof(qord_xcb) + size_t(slots) * sizeof(qord_xcb_slot);
}

// The sizes must be passed as int, since va_arg reads them as such. For example, 3 slots with
// sizes 100, -1 give three owned buffers of 100 bytes.
qord_xcb* alloc_xcb(qord_xcb_queue* queue, int nslots, ...) {
  QORD_ASSERT(nslots >= 1 && nslots <= 32767, nslots, 0, "alloc_xcb: slot count");
  auto* x = static_cast<qord_xcb*>(qord_malloc_clear(xcb_bytes(unsigned(nslots))));
  std::memcpy(x->tag, "0BCX", 4);
  x->slot_cap = uint16_t(nslots);
  va_list ap;
  va_start(ap, nslots);
  int prev = 0;
  for (int i = 0; i < nslots; ++i) {
    int size = va_arg(ap, int);
    if (size == 0) break;
    if (size == -1) {
      int rep = prev > 0 ? prev : 512;
      for (; i < nslots; ++i) {
        x->slots[i].buf = static_cast<uint8_t*>(qord_malloc(size_t(rep)));
        x->slots[i].owned_size = uint32_t(rep);
      }
      break;
    }
    // A size of 1 takes up a slot without giving it a buffer; owned_size stays 0, so free_xcb
    // leaves whatever buf is later set there alone.
    if (size > 1) {
      x->slots[i].buf = static_cast<uint8_t*>(qord_malloc(size_t(size)));
      x->slots[i].owned_size = uint32_t(size);
    }
    prev = size;
  }
  va_end(ap);
  daemon_cntrs[DC_XCB_ALLOCATED]++;
  if (queue != nullptr) {
    if (queue->tail)
      queue->tail->next = x;
    else
      queue->head = x;
    queue->tail = x;
  }
  return x;
}

qord_xcb* realloc_xcb(qord_xcb* xcb, int n) {
  QORD_ASSERT(n >= 0 && xcb->slot_cap + n + 4 <= 32767, xcb->slot_cap, n, "realloc_xcb");
  unsigned old_cap = xcb->slot_cap;
  // A block of 10 slots grown by 2 ends up with 16. Callers must go on with the returned pointer.
  unsigned cap = old_cap + unsigned(n) + 4;
  auto* x = static_cast<qord_xcb*>(qord_realloc_clear(xcb, xcb_bytes(cap), xcb_bytes(old_cap)));
  x->slot_cap = uint16_t(cap);
  return x;
}

static int xcb_free_counter(uint8_t kind) {
  switch (kind) {
    case XCB_CMDLIST:
      return DC_XCB_FREE_CMDLIST;
    case XCB_MCMDLST:
      return DC_XCB_FREE_MCMDLST;
    case XCB_CLNTCMD:
      return DC_XCB_FREE_CLNTCMD;
    case XCB_CLNTRSP:
      return DC_XCB_FREE_CLNTRSP;
    case XCB_FRMPEER:
      return DC_XCB_FREE_FRMPEER;
    case XCB_ALLPEER:
      return DC_XCB_FREE_ALLPEER;
    case XCB_TOPEER:
      return DC_XCB_FREE_TOPEER;
    case XCB_PEERRSP:
      return DC_XCB_FREE_PEERRSP;
    case XCB_RMRSP:
      return DC_XCB_FREE_RMRSP;
    case XCB_RMCMD:
      return DC_XCB_FREE_RMCMD;
    default:
      return DC_XCB_FREE_UNKNOWN;
  }
}

// The block must already be off its queue, because nothing here unlinks it. A block freed before
// its kind was set counts as XCB_CMDLIST, the zero kind.
void free_xcb(qord_xcb* xcb) {
  if (xcb == nullptr) return;
  QORD_ASSERT(std::memcmp(xcb->tag, "0BCX", 4) == 0, 0, 0, "free_xcb: bad tag");
  daemon_cntrs[DC_XCB_FREE]++;
  daemon_cntrs[xcb_free_counter(xcb->kind)]++;
  // Runs to slot_cap, not slots_used, because alloc_xcb may have given buffers to slots that were
  // never filled.
  for (unsigned i = 0; i < xcb->slot_cap; ++i)
    if (xcb->slots[i].owned_size != 0) std::free(xcb->slots[i].buf);
  std::memset(xcb->tag, 0, 4);
  std::free(xcb);
}

// Blocks marked XCB_F_KEEP are freed here too; the flag matters only after a completed write.
void free_xcb_queue(qord_xcb_queue* queue) {
  qord_xcb* x = queue->head;
  while (x) {
    qord_xcb* n = x->next;
    free_xcb(x);
    x = n;
  }
  queue->head = queue->tail = nullptr;
}

// ---- stream reader -----------------------------------------------------------------------

int read_stream_soc(int fd, uint8_t** buf, uint32_t* bufsize, uint32_t* nread, uint32_t hdr_size,
                    void* conn, uint32_t trace_kind, uint32_t trace_id) {
  if (*buf == nullptr) {
    uint32_t sz = hdr_size > 512 ? (hdr_size + 3) & ~3u : 512;
    *buf = static_cast<uint8_t*>(qord_malloc_no_err_chk(sz));
    if (*buf == nullptr) return -1;
    *bufsize = sz;
    *nread = 0;
  }
  for (;;) {
    uint32_t want;
    uint32_t total = 0;
    // Asks for the header alone first and then for the rest of this message, so bytes of the next
    // one stay in the socket. With a 16-byte header and a total of 40 the reads ask for 16 and
    // then 24. hdr_size must be at least 4 to cover the length word. After a complete message the
    // caller must set *nread to 0, or the next call asks for 0 bytes and takes the result for end
    // of file.
    if (*nread < hdr_size) {
      want = hdr_size - *nread;
    } else {
      std::memcpy(&total, *buf, 4);
      want = total - *nread;
    }
    ssize_t n = read(fd, *buf + *nread, want);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    uint32_t before = *nread;
    *nread += uint32_t(n);
    // True once per message, on the read that completes the header. The hook has to run before the
    // length is used, as it may put the header into host order.
    if (before < hdr_size && *nread == hdr_size) {
      if (conn != nullptr && qord_hook.stream_hdr_done != nullptr &&
          qord_hook.stream_hdr_done(conn, *buf, *nread) != 0)
        return -1;
      std::memcpy(&total, *buf, 4);
      // A length that does not even cover the header can never complete.
      if (total < hdr_size) return -1;
      if (total > *bufsize) {
        // Rounds up to a multiple of 4, so 513 becomes 516. Above 0xFFFFFFFC adding 3 would wrap
        // round to a tiny size, so such a length breaks the connection.
        uint32_t grown = total > 0xFFFFFFFCu ? 0 : (total + 3) & ~3u;
        if (grown == 0) return -1;
        auto* nb = static_cast<uint8_t*>(qord_realloc_no_err_chk(*buf, grown));
        if (nb == nullptr) return -1;
        *buf = nb;
        *bufsize = grown;
      }
    }
    if (*nread >= hdr_size) {
      std::memcpy(&total, *buf, 4);
      if (*nread == total) break;
    }
    // A short read means the socket is drained for now, which saves a further read that would only
    // report EAGAIN.
    if (uint32_t(n) < want) return 0;
  }
  uint32_t total;
  std::memcpy(&total, *buf, 4);
  if (conn != nullptr && qord_hook.stream_msg_done != nullptr &&
      qord_hook.stream_msg_done(conn, *buf, total) != 0)
    return -1;
  if (trace_levels[TRC_MSGS]) {
    struct iovec iov = {*buf, total};
    dump_msg_iov(trace_kind, 0, trace_id, &iov, 1);
  }
  return 1;
}

// ---- stream writer -----------------------------------------------------------------------

static bool write_gone(int err) {
  // These errors cost only the one connection; an error outside this list is logged by
  // write_stream_soc and ends the daemon.
  switch (err) {
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNRESET:
    case ENOBUFS:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// Linux accepts at most 1024 entries in one writev and fails a longer list with EINVAL.
constexpr int kMaxIov = 1024;

// Adds what is left of one block to the gather list, from where its sending stands. Returns
// false when the list filled up before the block's last slot.
static bool gather_block(qord_xcb* x, struct iovec* iov, int* n, size_t* asked) {
  uint32_t skip = x->sent;
  unsigned slot = x->first_slot;
  // Steps over slots already sent, and empty ones. With lengths 10, 20, 30 and sent at 15, skip
  // drops to 5 in the second slot, so its last 15 bytes and then the 30 of the third are listed.
  while (slot < x->slots_used && skip >= x->slots[slot].len) {
    skip -= x->slots[slot].len;
    ++slot;
  }
  for (unsigned s = slot; s < x->slots_used; ++s) {
    uint32_t off = s == slot ? skip : 0;
    // Empty slots take no entry, and as this test comes before the limit check, empty slots at the
    // end do not make a full list look cut.
    if (x->slots[s].len == off) continue;
    if (*n == kMaxIov) return false;
    iov[*n].iov_base = x->slots[s].buf + off;
    iov[*n].iov_len = x->slots[s].len - off;
    *asked += iov[*n].iov_len;
    ++*n;
  }
  return true;
}

// The bytes of a block not yet written.
static uint32_t block_left(const qord_xcb* x) {
  uint64_t all = 0;
  for (unsigned s = x->first_slot; s < x->slots_used; ++s) all += x->slots[s].len;
  return all > x->sent ? uint32_t(all - x->sent) : 0;
}

// Takes a block that is written whole off the head of the queue.
static void finish_head(qord_xcb_queue* queue) {
  qord_xcb* x = queue->head;
  // Holds only if the total_len the caller filled in equals the sum of the slot lengths from
  // first_slot on.
  QORD_ASSERT(x->sent == x->total_len, x->sent, x->total_len, "write_stream_soc: length");
  daemon_cntrs[DC_MSGS_WRTN_STREAM]++;
  queue->head = x->next;
  if (queue->head == nullptr) queue->tail = nullptr;
  x->next = nullptr;
  if (x->flags & XCB_F_KEEP) {
    // Puts a kept block back to its unsent state, so that it can be queued again, go out from its
    // first byte and be traced again.
    x->sent = 0;
    x->flags &= uint8_t(~XCB_F_TRACED);
    if (x->kind == XCB_CMDLIST && qord_hook.xcb_kept_written != nullptr)
      qord_hook.xcb_kept_written(x->owner);
  } else {
    free_xcb(x);
  }
}

// Every queued block goes out in one gathered write as far as the list holds, so a queue of
// several answers or commands costs one system call, not one per block.
int write_stream_soc(int fd, qord_xcb_queue* queue, uint32_t trace_id) {
  while (queue->head != nullptr) {
    struct iovec iov[kMaxIov];
    int n = 0;
    size_t asked = 0;
    bool cut = false;
    for (qord_xcb* x = queue->head; x != nullptr && !cut; x = x->next) {
      // The flag keeps a block from being traced twice when a partial or interrupted write brings
      // it through this loop again.
      if (trace_levels[TRC_MSGS] && !(x->flags & XCB_F_TRACED)) {
        dump_msg(x, trace_id);
        x->flags |= XCB_F_TRACED;
      }
      cut = !gather_block(x, iov, &n, &asked);
      if (cut && x == queue->head) daemon_cntrs[DC_MAXD_WRTN_STREAM]++;
      if (n == kMaxIov) cut = true;
    }
    if (n == 0) {
      // Nothing left in any block: they are all written.
      while (queue->head != nullptr) finish_head(queue);
      return 0;
    }
    daemon_cntrs[DC_WRITEV_STREAM]++;
    ssize_t w = writev(fd, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
      if (write_gone(errno)) return -1;
      log_syscall_err(QORD_POS, "writev", errno);
      qord_exit(1);
    }
    // Hand the written bytes to the blocks in order; a block the write ended inside is
    // partial (the socket is full) unless the gather list itself ended there.
    size_t done = size_t(w);
    // With blocks of 100 and 50 bytes and 120 written, the first is finished and the second keeps
    // sent at 20; 120 is less than the 150 asked for, so the caller must wait until the socket is
    // writable. If all that was asked for went out, the list was the limit and the outer loop
    // gathers again.
    while (queue->head != nullptr) {
      qord_xcb* x = queue->head;
      uint32_t left = block_left(x);
      if (done < left) {
        x->sent += uint32_t(done);
        if (size_t(w) < asked) return 1;
        break;
      }
      x->sent += left;
      done -= left;
      finish_head(queue);
    }
  }
  return 0;
}

// ---- Unix stream server ------------------------------------------------------------------

int make_Unix_server(const char* path, soc_handler_t handler, unsigned mode) {
  // The socket is bound under a name of its own and renamed into place once it listens, so a
  // client that finds the server's name is never refused, and a file left by an earlier run
  // is replaced in one step.
  std::string p = qk::path(path);
  std::string staging = p + ".new";
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // The longer staging name must fit with its terminating null, so the limit for the final path is
  // four characters lower than sun_path alone would allow.
  QORD_ASSERT(staging.size() < sizeof(sa.sun_path), uint32_t(staging.size()), 0, p.c_str());
  std::memcpy(sa.sun_path, staging.c_str(), staging.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    log_syscall_err(QORD_POS, "socket", errno);
    qord_exit(1);
  }
  // bind fails if the name exists, so a staging file left over from a start that broke off has to
  // go first.
  unlink(staging.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    log_syscall_err(QORD_POS, "bind", errno);
    qord_exit(1);
  }
  // bind creates the file under the umask; setting the mode before the rename means the final name
  // never shows with other permissions.
  chmod(staging.c_str(), mode);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (listen(fd, 128) != 0) {
    log_syscall_err(QORD_POS, "listen", errno);
    unlink(staging.c_str());
    qord_exit(1);
  }
  // A rename keeps the socket bound, since clients reach it through the file itself and not
  // through the name it was bound under.
  if (rename(staging.c_str(), p.c_str()) != 0) {
    log_syscall_err(QORD_POS, "rename", errno);
    unlink(staging.c_str());
    qord_exit(1);
  }
  add_read_select(fd, uintptr_t(fd), handler);
  return fd;
}
