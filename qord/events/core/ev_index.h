// The per-session index from a client's registration id to the registration's command tracking
// block: the id is split by the session's row and slot masks and shifts (sent by the client in
// its session information) into a row index and a slot index; a slot holds the block's tracking
// index or -1.
//
// The masks and shifts come from the client, so the index is bounded: neither part may exceed
// 0xFFFF, and one session's index holds at most ev_index_limit slot units (a slot is one unit,
// a row four), so a client cannot make the daemon allocate 64K rows of 64K slots.
//
// Main thread only.
#pragma once

#include <cstdint>

struct ev_split {
  uint32_t row_mask;
  uint32_t row_shift;
  uint32_t slot_mask;
  uint32_t slot_shift;
};

struct ev_index_row {
  int32_t* slots;
  uint32_t count;
};

struct ev_index {
  ev_index_row* rows;
  uint32_t nrows;
  uint32_t units;  // slots + 4 x rows allocated
};

enum ev_index_result : int {
  EVI_OK = 0,
  EVI_BUSY = 1,     // the slot holds another registration
  EVI_TOO_BIG = 2,  // a part above 0xFFFF, or the session's bound would be passed
};
// Why a look-up missed (for traces).
enum ev_index_miss : int {
  EVI_MISS_NONE = 0,
  EVI_MISS_NO_INDEX = 1,
  EVI_MISS_ROW = 2,
  EVI_MISS_SLOT = 3,
  EVI_MISS_EMPTY = 4,
  EVI_MISS_PART = 5,  // the id splits into a part above 0xFFFF
};

constexpr uint32_t EVI_MAX_PART = 0xFFFF;
// Slot units one session may hold (default 1 << 18: 1 MiB of slots).
extern uint32_t ev_index_limit;

// Splits an id; false when a part is above 0xFFFF. A shift of 32 or more gives 0.
bool ev_index_split(const ev_split& s, uint32_t id, uint32_t* row, uint32_t* slot);
// Stores `value` (>= 0) for the id, growing the row array to row + 1 rows (new rows empty) and
// the row to slot + 8 slots (new slots -1). Nothing changes unless EVI_OK.
int ev_index_put(ev_index* x, const ev_split& s, uint32_t id, int32_t value);
// The value for the id, or -1 (cause in *miss when given). With `clear` the slot becomes -1.
int32_t ev_index_get(ev_index* x, const ev_split& s, uint32_t id, bool clear, int* miss);
// Frees every row and the row array.
void ev_index_free(ev_index* x);
