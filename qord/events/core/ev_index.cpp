/*
 * Maps an id to a non-negative value through a growable array of rows, each with its own growable
 * slot array. Put and get both split the id with ev_index_split, so a look-up needs the same
 * ev_split the value was stored with. Clearing a slot writes -1 but keeps its memory and its share
 * of the units; only ev_index_free gives them back.
 */
#include "qord/events/core/ev_index.h"

#include <cstdlib>
#include <cstring>

#include "qord/spine/qord_util.h"

uint32_t ev_index_limit = 1u << 18;

namespace {
// C++ leaves a shift by 32 or more undefined for this type, so it is handled apart.
inline uint32_t shr(uint32_t v, uint32_t n) { return n >= 32 ? 0 : v >> n; }
}  // namespace

bool ev_index_split(const ev_split& s, uint32_t id, uint32_t* row, uint32_t* slot) {
  uint32_t r = shr(id, s.row_shift) & s.row_mask;
  uint32_t l = shr(id, s.slot_shift) & s.slot_mask;
  *row = r;
  *slot = l;
  return r <= EVI_MAX_PART && l <= EVI_MAX_PART;
}

int ev_index_put(ev_index* x, const ev_split& s, uint32_t id, int32_t value) {
  uint32_t r, l;
  if (!ev_index_split(s, id, &r, &l)) return EVI_TOO_BIG;
  // The full cost is worked out before anything is allocated, so a refusal changes nothing. Row 2,
  // slot 5 in an empty index costs 3 rows x 4 + 13 slots = 25 units.
  uint64_t units = x->units;
  uint32_t nrows = x->nrows > r ? x->nrows : r + 1;
  units += 4ull * (nrows - x->nrows);
  uint32_t old_count = r < x->nrows ? x->rows[r].count : 0;
  uint32_t count = old_count > l ? old_count : l + 8;
  units += count - old_count;
  if (r < x->nrows && l < old_count && x->rows[r].slots[l] >= 0)
    return x->rows[r].slots[l] == value ? EVI_OK : EVI_BUSY;
  if (units > ev_index_limit) return EVI_TOO_BIG;

  if (nrows > x->nrows) {
    x->rows = static_cast<ev_index_row*>(qord_realloc(x->rows, sizeof(ev_index_row) * nrows));
    std::memset(x->rows + x->nrows, 0, sizeof(ev_index_row) * (nrows - x->nrows));
    x->nrows = nrows;
  }
  ev_index_row& row = x->rows[r];
  if (count > row.count) {
    row.slots = static_cast<int32_t*>(qord_realloc(row.slots, sizeof(int32_t) * count));
    for (uint32_t i = row.count; i < count; ++i) row.slots[i] = -1;
    row.count = count;
  }
  x->units = uint32_t(units);
  row.slots[l] = value;
  return EVI_OK;
}

int32_t ev_index_get(ev_index* x, const ev_split& s, uint32_t id, bool clear, int* miss) {
  int cause = EVI_MISS_NONE;
  int32_t v = -1;
  uint32_t r, l;
  // The order matters: each test makes the next one's array access valid.
  if (!ev_index_split(s, id, &r, &l))
    cause = EVI_MISS_PART;
  else if (x == nullptr || x->rows == nullptr)
    cause = EVI_MISS_NO_INDEX;
  else if (r >= x->nrows)
    cause = EVI_MISS_ROW;
  else if (l >= x->rows[r].count)
    cause = EVI_MISS_SLOT;
  else if ((v = x->rows[r].slots[l]) < 0)
    cause = EVI_MISS_EMPTY;
  else if (clear)
    x->rows[r].slots[l] = -1;
  if (miss) *miss = cause;
  return cause == EVI_MISS_NONE ? v : -1;
}

void ev_index_free(ev_index* x) {
  for (uint32_t i = 0; i < x->nrows; ++i) std::free(x->rows[i].slots);
  std::free(x->rows);
  x->rows = nullptr;
  x->nrows = 0;
  x->units = 0;
}
