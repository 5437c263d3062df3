/*
 * Supplies the daemon's basic services: checked allocation, counters, index tables, element pools,
 * signal and descriptor clean-up, and CPU usage samples. The index tables and pools take their
 * memory from the checked allocators, so they carry no failure paths of their own. Pools and the
 * usage sampler report through the shared daemon_cntrs array, whose positions match dcounts_names.
 * init_util_base must run before get_utilization_stats, which measures against the base it
 * records. Tables, pools and counters are unlocked global state.
 */
#include "qord/spine/qord_util.h"

#include <signal.h>
#include <sys/times.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qord/spine/qord_log.h"
#include "qord/spine/qord_spine.h"

static const char qord_src_version[] = "1.7";

// ---- memory ------------------------------------------------------------------------------

void* qord_malloc(size_t size) {
  // malloc(0) may return null, which would look like a failure, so a zero size asks for one byte.
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) log_assert(QORD_POS, uint32_t(size), 0, "qord_malloc");
  return p;
}

void* qord_malloc_clear(size_t size) {
  void* p = std::calloc(1, size ? size : 1);
  if (p == nullptr) log_assert(QORD_POS, uint32_t(size), 0, "qord_malloc_clear");
  return p;
}

void* qord_realloc(void* p, size_t size) {
  // Asking for one byte also avoids realloc with size 0, which may free the block. A null p acts
  // as a plain allocation.
  void* q = std::realloc(p, size ? size : 1);
  if (q == nullptr) log_assert(QORD_POS, uint32_t(size), 0, "qord_realloc");
  return q;
}

void* qord_realloc_clear(void* p, size_t new_size, size_t old_size) {
  char* q = static_cast<char*>(qord_realloc(p, new_size));
  // realloc leaves the added bytes undefined. When the block shrinks or keeps its size there is
  // nothing to clear, and the test keeps the subtraction from wrapping.
  if (new_size > old_size) std::memset(q + old_size, 0, new_size - old_size);
  return q;
}

void* qord_malloc_no_err_chk(size_t size) { return std::malloc(size ? size : 1); }
// On failure the old block is still valid and still belongs to the caller, so the result should
// not overwrite the only pointer to it.
void* qord_realloc_no_err_chk(void* p, size_t size) { return std::realloc(p, size ? size : 1); }

char* qord_strdup(const char* s) {
  // The count includes the terminating zero, so the memcpy copies that too. s must not be null,
  // and the copy is released with free.
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(qord_malloc(n));
  std::memcpy(d, s, n);
  return d;
}

const qord_mem_funcs qord_mem_fns = {qord_malloc, std::free, qord_realloc};

// ---- counters ----------------------------------------------------------------------------

uint32_t daemon_cntrs[DC_COUNT];
// Indexed by the qord_counter values; a new counter needs its name at the same position.
const char* const dcounts_names[DC_COUNT] = {
    "GS init attempts", "GS join attempts", "GS resp callback", "writev() stream",
    "msgs wrtn stream", "maxd wrtn stream", "CCI conn rejects", "QOR conn rejects",
    "Retry req msg",    "Retry rsp msg",    "Intervl usr util", "Total usr util",
    "Intervl sys util", "Total sys util",   "Intervl time",     "Total time",
    "lccb's created",   "lccb's freed",     "ctb's created",    "ctb's freed",
    "smb's created",    "smb's freed",      "SAMI recs creatd", "SAMI recs freed",
    "rsrc inst creatd", "rsrc inst freed",  "var inst creatd",  "var inst freed",
    "Events regstrd",   "Events unregstrd", "Insts assigned",   "Insts unassigned",
    "Smem vars obsrv",  "State vars obsrv", "Preds evaluated",  "Events generated",
    "PRM msgs to all",  "PRM msgs to peer", "PRM resp msgs",    "PRM msgs rcvd",
    "PRM_NODATA",       "PRM_HBRECV",       "PRM_BADMSG errs",  "reserved",
    "Sched q elements", "Free q elements",  "xcb allocated",    "xcb free",
    "xcb free cmdlist", "xcb free mcmdlst", "xcb free clntcmd", "xcb free clntrsp",
    "xcb free frmpeer", "xcb free allpeer", "xcb free topeer",  "xcb free peerrsp",
    "xcb free rmrsp",   "xcb free rmcmd",   "xcb free unknown", "reserved",
    "Generic q elems",  "Free gq elems",    "Rsearch nodes",    "Free RS nodes",
    "Rsrc Hndl CBs",    "Free RHCBs",       "Peer Msg Anchors", "Free PMAs",
    "Cached PAttr",     "Free CPAs",        "Event Rsrc CBs",   "free ERCBs",
    "NG RH references", "free NRRs",        "Node Name CBs",    "free NNCBs",
    "rhcl's created",   "rhcl's freed",     "ACL's created",    "ACL's freed",
    "Sec rec methods",  "Sec authent",      "Missed sec rsps",  "Wake sec thread",
    "Wake main thread", "Enq sec request",  "Deq sec request",  "Enq sec response",
    "Deq sec response",
};

// ---- comparisons -------------------------------------------------------------------------

int cmp_u16(const void* a, const void* b) {
  // memcpy lets the arguments point at unaligned fields inside packed records.
  uint16_t x, y;
  std::memcpy(&x, a, 2);
  std::memcpy(&y, b, 2);
  return x < y ? -1 : x > y ? 1 : 0;
}

int cmp_id32(const void* a, const void* b) {
  int32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  // Comparing instead of subtracting avoids signed overflow, for example with -2147483648 and 1.
  // Ids with the top bit set are negative and sort first, so bsearch needs an array sorted by this
  // same function.
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---- index tables ------------------------------------------------------------------------

qord_idxtbl* idxctrl_log_conn_cb;
qord_idxtbl* idxctrl_cmd_trkng_blk;
qord_idxtbl* idxctrl_send_msg_blk;

// Header plus slots: on a 64-bit build 32 slots take 16 + 32 * 8 = 272 bytes.
static size_t idxtbl_bytes(unsigned slots) { return sizeof(qord_idxtbl) + slots * sizeof(void*); }

// Searches from the slot after the last one given out and wraps round once, so a released index is
// usually not reused at once. The table may move when it grows, so callers keep the address of the
// table pointer, not a copy of it.
int save_ptr_get_index(qord_idxtbl** table, void* p) {
  QORD_ASSERT(p != nullptr, 0, 0, "save_ptr_get_index: null");
  qord_idxtbl* t = *table;
  if (t == nullptr) {
    t = static_cast<qord_idxtbl*>(qord_malloc_clear(idxtbl_bytes(IDXTBL_GROW)));
    t->size_bytes = uint32_t(idxtbl_bytes(IDXTBL_GROW));
    t->highest = IDXTBL_GROW - 1;
    t->next = 0;
    *table = t;
  }
  unsigned count = unsigned(t->highest) + 1;
  if (t->used == count) {
    // Indexes are 16-bit: 65536 slots is the most a table can hold.
    QORD_ASSERT(count + IDXTBL_GROW <= 65536, count, 0, "index table full");
    unsigned grown = count + IDXTBL_GROW;
    // The added slots must be zero, because null is what marks a slot free.
    t = static_cast<qord_idxtbl*>(qord_realloc_clear(t, idxtbl_bytes(grown), idxtbl_bytes(count)));
    t->size_bytes = uint32_t(idxtbl_bytes(grown));
    t->highest = uint16_t(grown - 1);
    // The old slots are all taken, so the search starts at the first new one: growing from 32 to
    // 64 gives index 32 next.
    t->next = uint16_t(count);
    *table = t;
    count = grown;
  }
  unsigned start = t->next <= t->highest ? t->next : 0;
  int found = -1;
  for (unsigned i = start; i < count; ++i)
    if (t->slots[i] == nullptr) {
      found = int(i);
      break;
    }
  // Second half of the search: slots before the starting point that were released earlier.
  if (found < 0)
    for (unsigned i = 0; i < start; ++i)
      if (t->slots[i] == nullptr) {
        found = int(i);
        break;
      }
  QORD_ASSERT(found >= 0, t->used, count, "no free index");
  t->slots[found] = p;
  // After the last slot the next search starts at 0: with 32 slots, storing at 31 sets next to 0.
  t->next = uint16_t(found + 1 < int(count) ? found + 1 : 0);
  t->used++;
  return found;
}

void remove_ptr_for_index(qord_idxtbl** table, int index) {
  qord_idxtbl* t = *table;
  QORD_ASSERT(t != nullptr && index >= 0 && index <= t->highest && t->slots[index] != nullptr,
              uint32_t(index), t ? t->highest : 0, "remove_ptr_for_index");
  t->slots[index] = nullptr;
  // Releasing the last slot frees the table and nulls the caller's pointer. A table created later
  // numbers from 0 again.
  if (--t->used == 0) {
    std::free(t);
    *table = nullptr;
  }
}

void* get_ptr_for_index(const qord_idxtbl* table, int index) {
  // An old index is not detected if its slot has been filled again; the caller then gets the newer
  // pointer.
  if (table == nullptr || index < 0 || index > table->highest) return nullptr;
  return table->slots[index];
}

// ---- element pools -----------------------------------------------------------------------

namespace {

// Overlays the start of a free element, so the list needs no extra memory. Element sizes must
// therefore hold a pointer and be multiples of its alignment.
struct pool_elem {
  pool_elem* next;
};

struct pool_def {
  // Four characters and a terminating zero; only the four are copied into a refill.
  char tag[5];
  uint16_t elem_size;  // room for the owners' records on this build
  uint16_t per_refill;
  int cnt_alloc;
  int cnt_free;
  pool_elem* free_list;
};

pool_def pools[POOL_COUNT] = {
    {"0eqg", 24, 16, DC_POOL0_ALLOC, DC_POOL0_FREE, nullptr},
    {"0nsr", 32, 127, DC_POOL1_ALLOC, DC_POOL1_FREE, nullptr},
    {"bchr", 80, 127, DC_POOL2_ALLOC, DC_POOL2_FREE, nullptr},
    {"0amp", 56, 16, DC_POOL3_ALLOC, DC_POOL3_FREE, nullptr},
    {"0apc", 56, 16, DC_POOL4_ALLOC, DC_POOL4_FREE, nullptr},
    {"0bre", 32, 127, DC_POOL5_ALLOC, DC_POOL5_FREE, nullptr},
    {"0rrn", 24, 16, DC_POOL6_ALLOC, DC_POOL6_FREE, nullptr},
    {"0bnn", 16, 64, DC_POOL7_ALLOC, DC_POOL7_FREE, nullptr},
};

// A refill: its header, then the elements.
struct pool_refill {
  char tag[4];
  uint16_t elem_size;
  uint16_t count;
  alignas(std::max_align_t) unsigned char elems[];
};

// Gets one block for the header and per_refill elements and links them into the free list. With a
// 16-byte header, pool 1 asks for 16 + 32 * 127 = 4080 bytes. The block's address is not kept, so
// its memory is reached only through the elements.
void pool_refill_one(pool_def& pd) {
  size_t bytes = sizeof(pool_refill) + size_t(pd.elem_size) * pd.per_refill;
  auto* r = static_cast<pool_refill*>(qord_malloc(bytes));
  std::memcpy(r->tag, pd.tag, 4);
  r->elem_size = pd.elem_size;
  r->count = pd.per_refill;
  // Pushing from last to first leaves the lowest address at the head, so a new batch is handed out
  // in address order.
  for (int i = pd.per_refill - 1; i >= 0; --i) {
    auto* e = reinterpret_cast<pool_elem*>(r->elems + size_t(i) * pd.elem_size);
    e->next = pd.free_list;
    pd.free_list = e;
  }
  // Both counters rise by the batch size and alloc_element then lowers the free one, so elements
  // in use are allocated minus free. After one allocation from a fresh pool 0 they read 16 and 15.
  daemon_cntrs[pd.cnt_alloc] += pd.per_refill;
  daemon_cntrs[pd.cnt_free] += pd.per_refill;
}

}  // namespace

size_t qord_pool_elem_size(int pool) {
  QORD_ASSERT(pool >= 0 && pool < POOL_COUNT, pool, 0, "pool");
  return pools[pool].elem_size;
}

int qord_pool_per_refill(int pool) {
  QORD_ASSERT(pool >= 0 && pool < POOL_COUNT, pool, 0, "pool");
  return pools[pool].per_refill;
}

void* alloc_element(int pool) {
  QORD_ASSERT(pool >= 0 && pool < POOL_COUNT, pool, 0, "alloc_element");
  pool_def& pd = pools[pool];
  if (pd.free_list == nullptr) pool_refill_one(pd);
  pool_elem* e = pd.free_list;
  pd.free_list = e->next;
  daemon_cntrs[pd.cnt_free]--;
  return e;
}

// The element must come from this same pool, since sizes differ between pools. Its first bytes are
// overwritten by the link, and it is the next one alloc_element returns.
void free_element(int pool, void* element) {
  QORD_ASSERT(pool >= 0 && pool < POOL_COUNT, pool, 0, "free_element");
  QORD_ASSERT(element != nullptr, pool, 0, "free_element: null");
  pool_def& pd = pools[pool];
  auto* e = static_cast<pool_elem*>(element);
  e->next = pd.free_list;
  pd.free_list = e;
  daemon_cntrs[pd.cnt_free]++;
}

// ---- child clean-up ----------------------------------------------------------------------

static bool in_list(const int* list, int sig) {
  // A null list counts as empty. Zero can end the list because no signal has that number.
  if (list == nullptr) return false;
  for (; *list != 0; ++list)
    if (*list == sig) return true;
  return false;
}

void kleenup(int first_fd, const int* ignore, const int* keep) {
  // Numbers that are not open make close fail harmlessly, so the result is ignored.
  for (int fd = first_fd; fd <= 265; ++fd) close(fd);
  for (int sig = 1; sig <= 63; ++sig) {
    // The keep list is tested first, so a signal in both lists stays as it is. SIGKILL and SIGSTOP
    // cannot be changed anyway.
    if (sig == SIGTRAP || sig == SIGKILL || sig == SIGSTOP || in_list(keep, sig)) continue;
    // Signals 32 and 33 belong to the threads library; leave them to it.
    if (sig >= 32 && sig < SIGRTMIN) continue;
    signal(sig, in_list(ignore, sig) ? SIG_IGN : SIG_DFL);
  }
}

// ---- utilization -------------------------------------------------------------------------

qord_util_base qord_util;

void init_util_base() {
  struct tms t {};
  // times() counts ticks from an arbitrary point, so only differences from this base mean
  // anything.
  qord_util.base_elapsed = long(times(&t));
  qord_util.base_user = long(t.tms_utime);
  qord_util.base_sys = long(t.tms_stime);
  // Starting from zero makes the first sample's interval figures equal its totals.
  qord_util.prev_elapsed = qord_util.prev_user = qord_util.prev_sys = 0;
  qord_util.ticks_per_sec = sysconf(_SC_CLK_TCK);
  if (qord_util.ticks_per_sec <= 0) qord_util.ticks_per_sec = 100;
  qord_util.page_size = sysconf(_SC_PAGESIZE);
  if (qord_util.page_size <= 0) qord_util.page_size = 4096;
}

void get_utilization_stats() {
  // Returning here leaves the previous values alone, so the next interval covers the whole time
  // skipped.
  if (qord_flags & QF_UTIL_MEASURE) return;
  struct tms t {};
  long elapsed = long(times(&t)) - qord_util.base_elapsed;
  long user = long(t.tms_utime) - qord_util.base_user;
  long sys = long(t.tms_stime) - qord_util.base_sys;
  // Figures are clock ticks of this process, without its children. With base 5, previous 30 and a
  // reading of 45, the total is 40 and the interval 10.
  daemon_cntrs[DC_INTERVAL_USR] = uint32_t(user - qord_util.prev_user);
  daemon_cntrs[DC_TOTAL_USR] = uint32_t(user);
  daemon_cntrs[DC_INTERVAL_SYS] = uint32_t(sys - qord_util.prev_sys);
  daemon_cntrs[DC_TOTAL_SYS] = uint32_t(sys);
  daemon_cntrs[DC_INTERVAL_TIME] = uint32_t(elapsed - qord_util.prev_elapsed);
  daemon_cntrs[DC_TOTAL_TIME] = uint32_t(elapsed);
  qord_util.prev_elapsed = elapsed;
  qord_util.prev_user = user;
  qord_util.prev_sys = sys;
}
