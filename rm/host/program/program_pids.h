// The process-id lists of one program: the ids of the processes that run it now
// (CurrentList) and the ids that came, or went, since the last report (ChangeList), kept so
// that one report holds only additions or only removals.
//
//   ProgramPids (subclass) p;    // reportProcesses() sends the Processes value
//   p.addPid(5);  p.addPid(3);   // additions pending: ChangeList {3, 5}
//   p.removePid(3);              // first reports the pending additions, then a removal batch
//   qk_structured_data_t* v = p.processesValue();  // borrowed lists inside; free(v) only
//   p.reported();                // after sending: nothing pending, ChangeList emptied
//
// Not thread-safe: the program class's lock guards every call.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

// Sorted QK_INT64_ARRAY sets (element count, element type, then signed 64-bit values in
// ascending order, no duplicates). An array of capacity N is one malloc block of 8N + 8 bytes;
// `*capacity` is N. Insertion creates the array (capacity 8) and doubles it when full; a failed
// allocation throws the framework's exception for "malloc" and leaves the array unchanged.
// Returns 1 when inserted, 0 when already there.
int insertInt64ArrayElm(qk_array_t** array, unsigned* capacity, long long value);
// Returns 1 when removed, 0 when absent or when there is no array; the capacity stays.
int removeInt64ArrayElm(qk_array_t** array, unsigned* capacity, long long value);
// 1 when the sorted array holds the value.
int findInt64ArrayElm(const qk_array_t* array, long long value);

class ProgramPids {
 public:
  enum ChangeState { kNoChange = 0, kAdditions = 1, kRemovals = 2 };

  ProgramPids() = default;
  virtual ~ProgramPids();
  ProgramPids(const ProgramPids&) = delete;
  ProgramPids& operator=(const ProgramPids&) = delete;

  // 1 when the id was added to CurrentList. A new id first sends pending removals.
  int addPid(int pid);
  // 1 when the id was removed. An id that is there first sends pending additions.
  int removePid(int pid);
  // Sends the pending changes (reportProcesses) when there are any.
  void flushPidChanges();

  // The Processes value {CurPidCount, PrevPidCount, CurrentList, ChangeList}: a new structured
  // data whose two list elements point at this object's lists (or at the shared empty array);
  // the caller frees the block alone (free()) once the value is sent. Null when out of memory.
  qk_structured_data_t* processesValue() const;
  // After a report of Processes: no change pending and ChangeList emptied.
  void reported();
  // Empties both lists and forgets pending changes (monitoring begins or ends).
  void clearPids();
  // Forgets pending changes but keeps CurrentList (the first scan's result is the start).
  void clearChanges();

  int changeState() const { return changeState_; }
  const qk_array_t* currentList() const { return currentList_; }
  const qk_array_t* changeList() const { return changeList_; }
  unsigned currentCapacity() const { return currentCapacity_; }
  unsigned pidCount() const { return currentList_ ? currentList_->count : 0; }

 protected:
  // Sends the Processes value of this program (the class reports dynamic attribute 1).
  virtual void reportProcesses() = 0;

 private:
  int changeState_ = kNoChange;
  unsigned currentCapacity_ = 0;
  qk_array_t* currentList_ = nullptr;
  unsigned changeCapacity_ = 0;
  qk_array_t* changeList_ = nullptr;
};
