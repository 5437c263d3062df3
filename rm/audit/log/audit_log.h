// The audit log: one memory-mapped block store holding the records of every subsystem in one
// time-ordered chain (layout: audit_layout.h), the subsystem index that ties the number in each
// record to its subsystem, the log lock, and every operation on the records: preparation at
// start-up (finishing an interrupted rebuild, checking, converting the older format, rebuilding
// a damaged log from the raw file), adding, retrieval, deletion by expression, age, size and
// template, and the removal notifications.
//
// Locks. The log lock is a reader/writer lock. Entry points named ...Locked expect the caller to
// hold it (read for walks that only read, write for anything that changes); every other entry
// point takes it itself and must not be called with it held. The callers (the control points)
// take their class lock, when they need it, before the log lock, never after.
//
// Crash safety. A record becomes part of the log only once its magic is written, after its
// links, length, checksum and content; a deleted record loses its magic before its block goes
// back to the store. A rebuild writes the new log completely under "<log>.bak" before the old
// log is removed and the new one renamed, and preparation completes or discards an interrupted
// one. So a process killed at any point leaves a log that preparation turns into a consistent
// one holding every record whose magic was written and not cleared.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_expr.h"
#include "platform/rmf/base/cmemmap.h"
#include "rm/audit/log/audit_layout.h"
#include "rm/audit/log/audit_schema.h"

namespace audit {

constexpr uint32_t kAllSubsystems = 0xFFFFFFFFu;

// The steps of a change at which a stopped process leaves the file half changed. A test that
// wants to stop a writer there sets auditStepHook (null otherwise; the daemon never sets it).
enum AuditStep : int {
  kStepBlockTaken = 1,  // adding: a block allocated, nothing written
  kStepRecordWritten,   // adding: content, length and checksum written, not linked
  kStepRecordLinked,    // adding: linked, magic not yet written
  kStepRecordAdded,     // adding: magic written, accounting not yet done
  kStepMagicCleared,    // deleting: magic cleared, still linked
  kStepRecordUnlinked,  // deleting: unlinked, block not yet freed
  kStepCopyWritten,     // rebuilding: one more record copied into the new log
  kStepOldLogRemoved,   // rebuilding: the old log removed, the new one not yet renamed
  kStepNewLogLinked,    // rebuilding: the new log under its name, its copy's name not removed
};
extern void (*auditStepHook)(int step);

// One entry of the subsystem index.
struct IndexEntry {
  bool inUse = false;
  Subsystem* subsystem = nullptr;
  int64_t oldest = INT64_MAX;  // a lower bound of its oldest record's time; INT64_MAX: none
};

// Pending removal notifications of one deleting call.
struct DeleteToken {
  static constexpr uint32_t kCapacity = 256;
  struct Range {
    uint64_t first, last;
    Subsystem* subsystem;
  };
  uint32_t deleted = 0;
  std::vector<Range> ranges;
};

// What a walk hands its callback: the record and its subsystem and template. The callback
// returns 1 when it deleted the record.
using WalkFn = std::function<int(uint32_t offset, Subsystem* subsystem, Template* tmpl)>;

// A compiled match expression with the fields it names (resource form).
struct Match {
  cu_expr_t* expr = nullptr;  // null: every record matches
  std::vector<uint8_t> fieldBits;
  uint32_t fieldCount = 0;
  Match() = default;
  Match(const Match&) = delete;
  Match& operator=(const Match&) = delete;
  ~Match();
};

// What getRecords hands on: each result (its storage is freed after the call) and, every 10
// results, a flush.
struct RecordSink {
  std::function<void(const qk_structured_data_t* result)> add;
  std::function<void()> flush;
};

// What preparation did (for trace and tests).
enum class Prepared { kNew, kChecked, kConverted, kRecovered };

class AuditLog {
 public:
  // `path` is the log's resolved path; "<path>.bak" its rebuild copy. Throws RMOperError
  // ("pthread_rwlock_init") when the lock cannot be made.
  explicit AuditLog(std::string path);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  const std::string& path() const { return path_; }
  std::string bakPath() const { return path_ + ".bak"; }

  // ---- the log lock --------------------------------------------------------------------------
  // Throw RMOperError naming the call when the lock call fails.
  void rdlock_log();
  void wrlock_log();
  void unlock_log();
  class Guard {
   public:
    Guard(AuditLog& log, bool write) : log_(log) { write ? log.wrlock_log() : log.rdlock_log(); }
    ~Guard() { log_.unlock_log(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    AuditLog& log_;
  };

  // ---- subsystem index (each takes the write lock; findSubsystem the read lock) ------------
  Subsystem* findSubsystem(const char* name);
  // The lowest free entry, marked in use; a full index doubles first.
  uint32_t allocSSIndexEntry();
  // Enters a subsystem under its number (the index grows to number + 8 when needed).
  void setSSIndexEntry(uint32_t number, Subsystem* subsystem);
  void freeSSIndexEntry(uint32_t number);
  uint32_t indexSize() const { return uint32_t(index_.size()); }
  const IndexEntry& indexEntry(uint32_t number) const { return index_[number]; }
  // The subsystem of an entry in use, or null (a number beyond the index too).
  Subsystem* subsystemAt(uint32_t number) const;
  // No lock (the caller holds the write lock or runs before other threads).
  void resetSSTimes(uint32_t number);
  void updateSSTimes(uint32_t number, int64_t time);

  // ---- templates (each takes the write lock) ------------------------------------------------
  // Finds the subsystem named `subsystemName` and runs `build` with it (a template's
  // construction registers its fields), then enters the result under `templateId`; all under
  // the write lock, so that the subsystem cannot go meanwhile. Throws NonExistentSubsystem when
  // there is none, an AuditException (2639-028) when the subsystem has a template of that id;
  // an exception of `build` propagates with nothing entered.
  Template* addTemplate(const char* subsystemName, uint32_t templateId,
                        const std::function<Template*(Subsystem*)>& build);
  // Deletes every record of the template, drops its field registrations and clears its entry.
  // The template object stays the caller's.
  void removeTemplate(Template* tmpl);
  // The same without touching records: for a template whose definition failed after it was
  // entered.
  void forgetTemplate(Template* tmpl);
  // Frees the number of a subsystem that has no template left; false (and nothing changed)
  // while it has one.
  bool freeSSIndexEntryIfUnused(uint32_t number);

  // ---- preparation (start-up only, no lock) --------------------------------------------------
  // Settles an interrupted rebuild, maps the log, and converts, checks (rebuilding when the
  // check fails) or starts it. Throws the block store's exceptions and RMOperError
  // ("CMemMap::alloc") when a rebuild finds no room.
  Prepared prepareFile();
  bool checkLogOk();
  void convertLog();
  void recoverLog();

  // ---- the walks (caller holds the lock) ------------------------------------------------------
  void scanAllRecords(const Match* match, bool resetTimes, const WalkFn& fn);
  void scanSSRecords(uint32_t subsystem, const Match* match, bool resetTimes, const WalkFn& fn);
  void scanTPRecords(uint32_t subsystem, uint32_t templateId, const Match* match, bool resetTimes,
                     const WalkFn& fn);

  // ---- deletion (caller holds the write lock) ---------------------------------------------------
  // Removes one record (the walks' deletion callback); returns 1.
  int deleteRecordLocked(DeleteToken& token, uint32_t offset, Subsystem* subsystem);
  void flushDeletes(DeleteToken& token);
  void deleteSSRecordsByTime(uint32_t subsystem, int64_t threshold);
  void deleteSSRecordsBySize(uint32_t subsystem, int64_t bytes);
  void deleteAllRecords(Subsystem* subsystem, uint32_t templateId);

  // ---- requests (each takes the lock it needs) -------------------------------------------------
  // Compiles a match text for the class (subsystem null: the common fields only) or for one
  // subsystem. Leading spaces skipped; empty means no expression. null, or the compiler's
  // error package (the caller releases it). Caller holds the lock (it reads the field list).
  cu_error_t* compileMatchLocked(const char* text, Subsystem* subsystem, Match* out);
  // GetRecords of the class (subsystem null) or of one subsystem; `languageIndex`/`language`
  // name the client's language. Returns null or an error package.
  cu_error_t* getRecords(Subsystem* subsystem, const qk_structured_data_t* input,
                         uint32_t languageIndex, const char* language, const RecordSink& sink);
  // DeleteRecords: null and *deleted, or an error package.
  cu_error_t* deleteRecords(Subsystem* subsystem, const qk_structured_data_t* input,
                            uint32_t* deleted);
  // AddRecord of a subsystem: null, or an error package.
  cu_error_t* addRecord(Subsystem* subsystem, const qk_structured_data_t* input);
  // Deletes records older than the retention: of one subsystem, or of all (kAllSubsystems).
  void pruneByTime(uint32_t subsystem);
  // A new retention (microseconds) / size limit (bytes), pruning at once as they require.
  void setRetention(Subsystem* subsystem, int64_t retention);
  void setSizeLimit(Subsystem* subsystem, uint32_t limit);
  // Gives the store's free tail back to the file system.
  void compress();

  // ---- the language index (own lock) ---------------------------------------------------------
  uint32_t getLangIndex(const char* language);
  std::string getLang(uint32_t number);

  // ---- state ---------------------------------------------------------------------------------
  uint32_t recordCount() const { return recordCount_; }
  uint64_t lastSequence() const;
  talm_base::CMemMap* map() const { return map_.get(); }
  // The records of the chain in order (offsets), for tests and tools. Caller holds the lock.
  std::vector<uint32_t> chainLocked() const;
  // A view of the record at an offset (invalid when it does not fit the file).
  RecordView record(uint32_t offset) const;

 private:
  void walk(uint32_t subsystem, bool oneSubsystem, uint32_t templateId, bool oneTemplate,
            const Match* match, bool resetTimes, const WalkFn& fn);
  bool matches(const RecordView& rec, Template* tmpl, const Match* match) const;
  bool recordSound(const RecordView& rec, Template* tmpl) const;
  Template* templateOf(const RecordView& rec, Subsystem** subsystem) const;
  void unlinkLocked(uint32_t offset);
  void linkByTime(uint32_t offset, int64_t time);
  void* allocate(Subsystem* subsystem, uint32_t size, bool trimmed, DeleteToken& token);
  void deleteOldest(Subsystem* subsystem, int64_t bytes, DeleteToken& token);
  void clearCounters();
  void replaceWith(std::unique_ptr<talm_base::CMemMap> fresh);
  uint8_t* base() const;
  uint64_t total() const;

  std::string path_;
  std::unique_ptr<talm_base::CMemMap> map_;
  pthread_rwlock_t lock_;
  std::vector<IndexEntry> index_;
  uint32_t recordCount_ = 0;
  std::mutex langMu_;
  std::vector<std::string> languages_;
};

// The name callbacks of match expressions: over the common fields (the class's GetRecords and
// DeleteRecords) and over one subsystem's field list.
int resolveFieldNameGbl(void* data, char* name, unsigned length, unsigned index,
                        cu_validate_data_t* out);
struct ResolveData {
  Subsystem* subsystem;
  std::vector<uint8_t>* fieldBits;
  uint32_t* fieldCount;
};
int resolveFieldName(void* data, char* name, unsigned length, unsigned index,
                     cu_validate_data_t* out);

}  // namespace audit
