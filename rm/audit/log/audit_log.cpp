/*
 * Keeps audit records in a memory-mapped block store, as one doubly linked chain ordered by time
 * that all subsystems share. Records refer to each other and to their own field data by file
 * offset, with 0 for no record. prepareFile must come before the record work and after the
 * subsystems and templates are registered, because checks and rebuilds read each record through
 * its template. Adding, querying and pruning take a Guard and then call unguarded helpers, which
 * rely on the lock already held. Per-subsystem counts, used bytes and oldest times live in memory
 * and must change together with the chain. Changes to the file are ordered so that an interrupted
 * one is noticed at the next preparation.
 */
#include "rm/audit/log/audit_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rmf/core/rm_error.h"
#include "rm/audit/log/audit_errors.h"

namespace audit {

using talm_base::CMemMap;

namespace {

// The base address of a store's file and its log header (the store's header area).
uint8_t* baseOf(const CMemMap* m) {
  // getHeader points past the store's own leading kStoreHeader bytes, while record offsets count
  // from the first byte of the file, so that distance is taken off again.
  return static_cast<uint8_t*>(m->getHeader()) - CMemMap::kStoreHeader;
}
uint8_t* headerOf(const CMemMap* m) { return static_cast<uint8_t*>(m->getHeader()); }
// Has to hold before a log header field is read: a truncated file can end inside the header area,
// and the getters below do no check themselves.
bool headerReadable(const CMemMap* m) { return m->getTotalSize() >= m->getHeaderEnd(); }

// Returns 0 for an empty chain. No record can sit at offset 0, because the store's header is
// there, so 0 also serves as the end mark in the next and prev links.
uint32_t firstOf(const CMemMap* m) { return qk::get_le32(headerOf(m) + kHdrFirst); }
uint32_t lastOf(const CMemMap* m) { return qk::get_le32(headerOf(m) + kHdrLast); }
void setFirst(CMemMap* m, uint32_t off) { qk::put_le32(headerOf(m) + kHdrFirst, off); }
void setLast(CMemMap* m, uint32_t off) { qk::put_le32(headerOf(m) + kHdrLast, off); }

// Sets up an empty chain. The caller passes the last sequence number of the log being replaced, so
// that numbering continues after a rebuild; a new log starts from 0.
void writeHeader(CMemMap* m, uint64_t lastSeq) {
  uint8_t* h = headerOf(m);
  qk::put_le32(h + kHdrMagic, kMagicAud2);
  qk::put_le64(h + kHdrLastSeq, lastSeq);
  qk::put_le32(h + kHdrFirst, 0);
  qk::put_le32(h + kHdrLast, 0);
}

uint8_t* recAt(const CMemMap* m, uint32_t off) { return baseOf(m) + off; }
int64_t timeAt(const CMemMap* m, uint32_t off) {
  return int64_t(qk::get_le64(recAt(m, off) + kSlotTime));
}
void setNext(CMemMap* m, uint32_t off, uint32_t next) {
  qk::put_le32(recAt(m, off) + kRecNext, next);
}
void setPrev(CMemMap* m, uint32_t off, uint32_t prev) {
  qk::put_le32(recAt(m, off) + kRecPrev, prev);
}
uint32_t nextOf(const CMemMap* m, uint32_t off) { return qk::get_le32(recAt(m, off) + kRecNext); }
uint32_t prevOf(const CMemMap* m, uint32_t off) { return qk::get_le32(recAt(m, off) + kRecPrev); }

// Links the record at `off` right after `after` (0: at the front) of a store's chain.
void linkAfter(CMemMap* m, uint32_t off, uint32_t after) {
  // Both neighbours are worked out before any link changes. With a chain A, C and `after` at A,
  // next is C: the new record gets prev A and next C, then C's prev and A's next turn to it. A
  // missing neighbour on either side means that the header's first or last offset is updated
  // instead.
  uint32_t next = after ? nextOf(m, after) : firstOf(m);
  setPrev(m, off, after);
  setNext(m, off, next);
  if (next)
    setPrev(m, next, off);
  else
    setLast(m, off);
  if (after)
    setNext(m, after, off);
  else
    setFirst(m, off);
}

// Adds the difference between the new and the old place of a record's content to the slots
// of its pointer-typed fields, so that they address the copied data.
void rebaseSlots(uint8_t* rec, uint32_t length, const Template* t, int64_t delta) {
  for (uint32_t i = 0; i < t->fieldCount(); ++i) {
    // Types held in the slot itself carry a value and not an offset, so shifting them would
    // corrupt the data.
    if (inSlot(t->fieldType(i))) continue;
    uint64_t at = kFieldSlots + uint64_t(i) * kSlotSize;
    // Slots lie in ascending order, so once one reaches past the record all later ones do too, and
    // the loop can end.
    if (at + 4 > kRecPrefix + uint64_t(length)) return;
    // For a record moved from offset 5000 to 2000 the delta is -3000, and a slot that pointed to
    // 5100 now points to 2100. The sum is signed 64-bit, so a move towards the front cannot wrap
    // before the range check.
    int64_t moved = int64_t(qk::get_le32(rec + at)) + delta;
    // An offset that falls outside the file is left as it was: the record then fails the
    // soundness check and is not kept.
    if (moved > 0 && moved <= int64_t(UINT32_MAX)) qk::put_le32(rec + at, uint32_t(moved));
  }
}

// A fixed set of characters, so the result does not depend on the process locale as std::isspace
// would.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void tracePoint(uint32_t id) {
  if (traceOn(1)) pTrace->recordId(id);
}
void tracePoint(uint32_t id, uint32_t a) {
  if (traceOn(1)) pTrace->recordValues32(id, a);
}
void traceText(const char* text) {
  // The text is passed as an argument and not as the format, so a percent sign in it is printed as
  // it stands.
  if (traceOn(0)) pTrace->recordPrintf("%s\n", text);
}

}  // namespace

Match::~Match() { cu_free_expr_1(expr); }

// Called, when set, right after the points at which the state of the file changes. Stopping the
// process inside it reproduces an interruption at exactly that step.
void (*auditStepHook)(int step) = nullptr;

namespace {
inline void step(AuditStep s) {
  if (auditStepHook) auditStepHook(s);
}
}  // namespace

// ---- lifetime and the lock ----------------------------------------------------------------------

AuditLog::AuditLog(std::string path) : path_(std::move(path)), index_(16) {
  // The pthread calls return their error code and do not set errno, so rc is what goes into the
  // exception here and in the lock methods below.
  int rc = pthread_rwlock_init(&lock_, nullptr);
  if (rc != 0)
    throw talm_rmf::RMOperError("AuditLogRccp::AuditLogRccp", __LINE__, __FILE__,
                                "pthread_rwlock_init", rc);
}

AuditLog::~AuditLog() {
  // The store is closed while the lock still exists; the lock goes last.
  map_.reset();
  pthread_rwlock_destroy(&lock_);
}

void AuditLog::rdlock_log() {
  int rc = pthread_rwlock_rdlock(&lock_);
  if (rc != 0)
    throw talm_rmf::RMOperError("AuditLogRccp::rdlock_log", __LINE__, __FILE__,
                                "pthread_rwlock_rdlock_log", rc);
}
void AuditLog::wrlock_log() {
  int rc = pthread_rwlock_wrlock(&lock_);
  if (rc != 0)
    throw talm_rmf::RMOperError("AuditLogRccp::wrlock_log", __LINE__, __FILE__,
                                "pthread_rwlock_wrlock_log", rc);
}
void AuditLog::unlock_log() {
  int rc = pthread_rwlock_unlock(&lock_);
  if (rc != 0)
    throw talm_rmf::RMOperError("AuditLogRccp::unlock_log", __LINE__, __FILE__,
                                "pthread_rwlock_unlock_log", rc);
}

uint8_t* AuditLog::base() const { return map_ ? baseOf(map_.get()) : nullptr; }
uint64_t AuditLog::total() const { return map_ ? map_->getTotalSize() : 0; }

// Gives an empty view for offsets inside the header area, which can never be a record. The view
// points into the mapping, so it may be used only while the lock is held and the record is not
// deleted.
RecordView AuditLog::record(uint32_t offset) const {
  if (!map_ || offset < map_->getHeaderEnd()) return RecordView();
  return RecordView(base(), total(), offset);
}

uint64_t AuditLog::lastSequence() const {
  if (!map_ || !headerReadable(map_.get())) return 0;
  return qk::get_le64(headerOf(map_.get()) + kHdrLastSeq);
}

// ---- subsystem index ------------------------------------------------------------------------

Subsystem* AuditLog::subsystemAt(uint32_t number) const {
  if (number >= index_.size() || !index_[number].inUse) return nullptr;
  return index_[number].subsystem;
}

Subsystem* AuditLog::findSubsystem(const char* name) {
  if (name == nullptr) return nullptr;
  Guard g(*this, false);
  for (const IndexEntry& e : index_)
    if (e.inUse && e.subsystem && e.subsystem->name() == name) return e.subsystem;
  return nullptr;
}

// Reserves the lowest free number and marks it in use under the write lock, so two callers cannot
// get the same one. The entry has no subsystem yet, which is why the other methods test both inUse
// and the pointer.
uint32_t AuditLog::allocSSIndexEntry() {
  Guard g(*this, true);
  for (uint32_t i = 0; i < index_.size(); ++i)
    if (!index_[i].inUse) {
      index_[i].inUse = true;
      return i;
    }
  // With all 16 initial entries taken, number 16 is handed out and the index grows to 32.
  uint32_t at = uint32_t(index_.size());
  index_.resize(index_.size() * 2);
  index_[at].inUse = true;
  return at;
}

void AuditLog::setSSIndexEntry(uint32_t number, Subsystem* subsystem) {
  Guard g(*this, true);
  // Accepts numbers beyond the index, as when a known number is registered again: number 20 in an
  // index of 16 grows it to 28 entries.
  if (number >= index_.size()) index_.resize(size_t(number) + 8);
  // INT64_MAX as the oldest time stands for no records: it is later than any threshold, so time
  // pruning passes the subsystem by, and the first record's time replaces it.
  index_[number] = IndexEntry{true, subsystem, INT64_MAX};
}

void AuditLog::freeSSIndexEntry(uint32_t number) {
  Guard g(*this, true);
  if (number < index_.size()) index_[number] = IndexEntry{};
}

void AuditLog::resetSSTimes(uint32_t number) {
  if (number < index_.size()) index_[number].oldest = INT64_MAX;
}

// Only ever lowers the oldest time. After deletions the value has to be reset or set directly, as
// the delete methods do, because this method cannot raise it.
void AuditLog::updateSSTimes(uint32_t number, int64_t time) {
  if (number < index_.size() && time < index_[number].oldest) index_[number].oldest = time;
}

// ---- templates ----------------------------------------------------------------------------------

Template* AuditLog::addTemplate(const char* subsystemName, uint32_t templateId,
                                const std::function<Template*(Subsystem*)>& build) {
  // The name is looked up here and not through findSubsystem, which would ask for the lock again
  // while this thread holds it for writing. For the same reason build must not call a method that
  // takes a Guard.
  Guard g(*this, true);
  Subsystem* s = nullptr;
  for (const IndexEntry& e : index_)
    if (e.inUse && e.subsystem && subsystemName && e.subsystem->name() == subsystemName)
      s = e.subsystem;
  if (s == nullptr)
    throw NonExistentSubsystem(__func__, __LINE__, __FILE__, subsystemName ? subsystemName : "");
  if (s->templateAt(templateId))
    throw AuditException(__func__, __LINE__, __FILE__,
                         auditError(kErrTemplateId, AUDRM_TEMPLATE_ID_DUP));
  // build runs only after the duplicate check, so a refused id creates nothing. The template is
  // entered under the id it reports itself.
  Template* t = build(s);
  s->setTPIndexEntry(t->templateId(), t);
  return t;
}

// Drops the template but leaves its records in the log. Walks then pass over them, since they can
// no longer be read; removeTemplate is the variant that deletes them first.
void AuditLog::forgetTemplate(Template* tmpl) {
  Guard g(*this, true);
  Subsystem* s = tmpl->subsystem();
  tmpl->releaseFields();
  // The index entry is cleared only if it still points to this template, so another one registered
  // under the same id stays in place.
  if (s->templateAt(tmpl->templateId()) == tmpl) s->setTPIndexEntry(tmpl->templateId(), nullptr);
}

// Tests for templates and frees the number under one write lock, so addTemplate cannot slip a
// template in between. A number outside the index counts as already free.
bool AuditLog::freeSSIndexEntryIfUnused(uint32_t number) {
  Guard g(*this, true);
  if (number >= index_.size()) return true;
  Subsystem* s = index_[number].subsystem;
  if (s && s->getNumTemplates() > 0) return false;
  index_[number] = IndexEntry{};
  return true;
}

void AuditLog::removeTemplate(Template* tmpl) {
  Guard g(*this, true);
  Subsystem* s = tmpl->subsystem();
  // Must come before the index entry is cleared: the walk finds a record's template through that
  // index and skips records that have none, so in the other order nothing would be deleted.
  deleteAllRecords(s, tmpl->templateId());
  tmpl->releaseFields();
  if (s->templateAt(tmpl->templateId()) == tmpl) s->setTPIndexEntry(tmpl->templateId(), nullptr);
}

// ---- record checks ------------------------------------------------------------------------------

Template* AuditLog::templateOf(const RecordView& rec, Subsystem** subsystem) const {
  Subsystem* s = subsystemAt(rec.subsystem());
  if (subsystem) *subsystem = s;
  return s ? s->templateAt(rec.templateId()) : nullptr;
}

bool AuditLog::recordSound(const RecordView& rec, Template* t) const {
  if (!rec.valid() || t == nullptr) return false;
  // A template may have gained fields since the record was written, or the record may be cut
  // short; either way its slots would not cover all fields. The sum is 64-bit so that it cannot
  // wrap.
  if (rec.slotCount() < kCommonSlots + uint64_t(t->fieldCount())) return false;
  for (uint32_t i = 0; i < t->fieldCount(); ++i)
    if (!rec.fieldSound(i, t->fieldType(i))) return false;
  return true;
}

// No match, or one without an expression, accepts every record. A caller for whom blank text must
// not mean everything has to test for that itself, as deleteRecords does.
bool AuditLog::matches(const RecordView& rec, Template* t, const Match* match) const {
  if (match == nullptr || match->expr == nullptr) return true;
  // An expression compiled for a subsystem numbers its fields across all templates of that
  // subsystem. A record whose template lacks one of the used fields, or is otherwise incompatible,
  // does not match and is not evaluated.
  if (!match->fieldBits.empty() && !t->checkFieldCompat(match->fieldBits.data(), match->fieldCount))
    return false;
  // The slots hold file offsets, so the evaluator needs the base and size of the mapping to reach
  // the data, and the template's map to turn field numbers into slots.
  cu_exec_ext_t ext{nullptr, 0, base(), size_t(total()), t->fieldMap(), t->fieldMapSize()};
  int result = 0;
  int rc = cu_exec_expr_1(match->expr, CU_EXEC_RECORD, rec.bytes() + kSlotTime, rec.slotCount(),
                          &result, &ext);
  // An expression that fails to evaluate counts as no match, so a failing condition never selects
  // a record for deletion.
  return rc == 0 && result == 1;
}

// ---- preparation --------------------------------------------------------------------------------

Prepared AuditLog::prepareFile() {
  // Settles what an interrupted rebuild left behind, opens the store and then decides by the
  // header's magic whether to check, convert, rebuild or start afresh. Subsystems and templates
  // must be registered first: without them the check fails, and the rebuild that follows drops the
  // records it cannot assign.
  std::string bak = bakPath();
  struct stat st {};
  bool logThere = ::stat(path_.c_str(), &st) == 0;
  // errno is saved before the second stat can overwrite it. Only ENOENT proves that the log is
  // gone; after another error, such as denied access, it may still exist, and the copy must not
  // take its place.
  int logErr = logThere ? 0 : errno;
  bool bakThere = ::stat(bak.c_str(), &st) == 0;
  if (!logThere && logErr == ENOENT && bakThere) {
    // A rebuild had written its new log and removed the old one: finish the rename.
    if (::link(bak.c_str(), path_.c_str()) == 0) ::unlink(bak.c_str());
    tracePoint(31);
  } else if (logThere && bakThere) {
    // A rebuild did not finish writing its copy: the old log is still whole.
    tracePoint(32);
    ::unlink(bak.c_str());
  }
  map_ = std::make_unique<CMemMap>(path_.c_str(), kLogHeaderSize, 0, nullptr);
  // A file too short for its header has no links to follow, and the rebuild then yields an empty
  // log.
  if (!headerReadable(map_.get())) {
    recoverLog();
    return Prepared::kRecovered;
  }
  uint32_t magic = qk::get_le32(headerOf(map_.get()) + kHdrMagic);
  if (magic == kMagicAudt) {
    convertLog();
    return Prepared::kConverted;
  }
  if (magic == kMagicAud2) {
    if (checkLogOk()) return Prepared::kChecked;
    recoverLog();
    return Prepared::kRecovered;
  }
  // Neither magic: a new log, unless the store holds blocks (records whose header was lost) or
  // refuses to hand out any; such a file is rebuilt like a damaged log, which keeps every
  // well-formed record it still holds.
  if (map_->isCorrupted() || map_->getBlockCount() != 0) {
    recoverLog();
    return Prepared::kRecovered;
  }
  writeHeader(map_.get(), 0);
  map_->sync();
  return Prepared::kNew;
}

// Needed before each rebuild: checkLogOk counts while it walks, so a check that fails halfway
// leaves partial totals which would otherwise be added to those of the rebuild.
void AuditLog::clearCounters() {
  recordCount_ = 0;
  for (uint32_t i = 0; i < index_.size(); ++i) {
    resetSSTimes(i);
    if (Subsystem* s = index_[i].subsystem) {
      s->recordCount = 0;
      s->usedBytes = 0;
    }
  }
}

// Walks the chain once, checking it and filling the counters on the way. On false the counters are
// partly filled, and the caller must go on to recoverLog, which clears them.
bool AuditLog::checkLogOk() {
  if (!map_ || map_->isCorrupted() || !headerReadable(map_.get())) return false;
  const CMemMap* m = map_.get();
  uint8_t* b = base();
  uint64_t tot = total();
  uint64_t lastSeq = qk::get_le64(headerOf(m) + kHdrLastSeq);
  uint32_t blocks = m->getBlockCount();
  uint32_t off = firstOf(m), prev = 0, walked = 0;
  while (off != 0) {
    // A chain cannot hold more records than the store has blocks, so this also ends a walk over
    // links that form a loop.
    if (walked >= blocks || off < m->getHeaderEnd()) return false;
    RecordView rec(b, tot, off);
    if (!rec.valid() || rec.prev() != prev || rec.magic() != kMagicAud2) return false;
    Subsystem* s = nullptr;
    Template* t = templateOf(rec, &s);
    if (s == nullptr) return false;
    // Records are read in place later: each must be a whole block of the store, with every
    // field inside it, or the log is rebuilt.
    if (!recordSound(rec, t) || rec.sequence() > lastSeq) return false;
    uint32_t blk = m->getBlkSize(b + off);
    // The length is compared with the block as well as the file: a record running into its
    // neighbour's block would be damaged as soon as that block was reused.
    if (blk < m->getBlkHdrSize() + kRecPrefix + uint64_t(rec.length())) return false;
    updateSSTimes(s->number(), rec.time());
    s->recordCount++;
    s->usedBytes += blk;
    recordCount_++;
    prev = off;
    off = rec.next();
    ++walked;
  }
  if (lastOf(m) != prev) return false;
  // Every block must belong to the chain. With 5 blocks and 4 records walked, one was taken but
  // never linked, or unlinked but never freed; the rebuild gets rid of it.
  return m->getBlockCount() == walked;
}

void AuditLog::replaceWith(std::unique_ptr<CMemMap> fresh) {
  // The order matters here. The copy is written out before the old log is removed, so one complete
  // log exists at each point. Between the removal and the link only the copy is there, and
  // prepareFile finishes the rename; after the link both names lead to the same file, and
  // prepareFile merely removes the spare one.
  fresh->sync();
  map_.reset();
  // The store was opened under the copy's name and stays valid, because link and unlink change
  // names and not the mapped file.
  map_ = std::move(fresh);
  std::string bak = bakPath();
  ::unlink(path_.c_str());
  step(kStepOldLogRemoved);
  if (::link(bak.c_str(), path_.c_str()) != 0)
    throw talm_rmf::RMOperError("AuditLogRccp::replaceWith", __LINE__, __FILE__, "link", errno);
  step(kStepNewLogLinked);
  ::unlink(bak.c_str());
}

// Copies the chain of the older record layout into a new store. The old file is only read, so
// after an interruption prepareFile discards the unfinished copy and converts again.
void AuditLog::convertLog() {
  tracePoint(33);
  std::string bak = bakPath();
  ::unlink(bak.c_str());
  auto fresh = std::make_unique<CMemMap>(bak.c_str(), kLogHeaderSize, 0, nullptr);
  const CMemMap* old = map_.get();
  uint8_t* ob = base();
  uint64_t otot = total();
  writeHeader(fresh.get(), qk::get_le64(headerOf(old) + kHdrLastSeq));
  clearCounters();
  uint32_t looked = 0, prevOld = 0, prevNew = 0;
  uint32_t off = firstOf(old);
  // Each old record takes at least kOldFixed bytes, so the file cannot hold more than this many;
  // the limit ends a looping chain.
  uint64_t limit = otot / kOldFixed + 1;
  while (off != 0 && looked < limit) {
    if (off > otot || off < old->getHeaderEnd()) break;
    // The older records carry no length: a record is what its block holds.
    uint32_t blk = old->getBlkSize(ob + off);
    // Also keeps the subtraction below from wrapping when a damaged block size is smaller than the
    // fixed parts.
    if (blk < old->getBlkHdrSize() + kOldFixed) break;
    uint32_t n = blk - old->getBlkHdrSize() - uint32_t(kOldBody);
    if (uint64_t(off) + kOldBody + n > otot) break;
    const uint8_t* o = ob + off;
    // The back link has to name the record just left. Where it does not, the chain can't be
    // followed reliably, and the copy ends with what has been carried over so far.
    if (qk::get_le32(o + kOldPrev) != prevOld) break;
    Subsystem* s = subsystemAt(qk::get_le32(o + kOldBody + (kSlotSubsystem - kRecPrefix)));
    if (s == nullptr) break;
    ++looked;
    uint32_t nextOld = qk::get_le32(o + kOldNext);
    // A record without a template is left out, but the walk goes on past it; prevOld still moves
    // forward, or the next record's back link would seem wrong.
    Template* t = s->templateAt(qk::get_le32(o + kOldBody + (kSlotTemplate - kRecPrefix)));
    if (t != nullptr) {
      auto* p = static_cast<uint8_t*>(fresh->alloc(n + kRecPrefix, 1));
      if (p == nullptr) {
        fresh.reset();
        throw talm_rmf::RMOperError("AuditLogRccp::convertLog", __LINE__, __FILE__,
                                    "CMemMap::alloc", ENOSPC);
      }
      uint32_t noff = fresh->offset(p);
      std::memcpy(p + kRecPrefix, o + kOldBody, n);
      // The body starts at kOldBody in the old layout and at kRecPrefix in the new one, so the
      // shift is taken between the two bodies and not between the record starts.
      rebaseSlots(p, n, t, int64_t(noff) + kRecPrefix - (int64_t(off) + int64_t(kOldBody)));
      qk::put_le32(p + kRecLength, n);
      // Has to follow rebaseSlots, since the sum covers the slots that it changes.
      qk::put_le32(p + kRecChecksum, chkSum(p + kRecPrefix, n));
      qk::put_le32(p + kRecMagic, kMagicAud2);
      // The size is read after alloc, which can grow the file; an earlier value could make the new
      // record look as if it lay outside.
      RecordView rec(baseOf(fresh.get()), fresh->getTotalSize(), noff);
      if (!recordSound(rec, t)) {
        fresh->free(p);  // its data does not lie inside it: not carried over
      } else {
        // Appended behind the last copied record, so the old order is kept without comparing
        // times.
        linkAfter(fresh.get(), noff, prevNew);
        prevNew = noff;
        step(kStepCopyWritten);
        updateSSTimes(s->number(), rec.time());
        s->usedBytes += fresh->getBlkSize(p);
        s->recordCount++;
        recordCount_++;
      }
    }
    prevOld = off;
    off = nextOld;
  }
  replaceWith(std::move(fresh));
  tracePoint(34, looked);
}

// Places a record by time wherever it turned up in the file. In a chain with times 10, 20 and 30,
// a record of time 25 walks to 30 and is linked behind 30's predecessor, 20. The comparisons with
// both ends spare the walk for records found in order.
void AuditLog::linkByTime(uint32_t off, int64_t time) {
  CMemMap* m = map_.get();
  uint32_t first = firstOf(m), last = lastOf(m);
  if (first == 0) {
    linkAfter(m, off, 0);
  } else if (time <= timeAt(m, first)) {
    linkAfter(m, off, 0);
  } else if (time >= timeAt(m, last)) {
    linkAfter(m, off, last);
  } else {
    uint32_t at = first;
    while (at != 0 && timeAt(m, at) < time) at = nextOf(m, at);
    linkAfter(m, off, at ? prevOf(m, at) : last);
  }
}

// Rebuilds the log by scanning the file for records and not following any link, so it works when
// the chain itself is damaged. Whole records that fit their template are copied to a new store and
// linked by time.
void AuditLog::recoverLog() {
  tracePoint(35);
  std::string bak = bakPath();
  ::unlink(bak.c_str());
  auto fresh = std::make_unique<CMemMap>(bak.c_str(), kLogHeaderSize, 0, nullptr);
  const CMemMap* old = map_.get();
  bool readable = old && headerReadable(old);
  // An unreadable header gives 0 here and, below, a start position at the end of the file, so
  // nothing is scanned.
  uint64_t lastSeq = readable ? qk::get_le64(headerOf(old) + kHdrLastSeq) : 0;
  writeHeader(fresh.get(), lastSeq);
  clearCounters();
  // The new records are linked on the new store while the old one is scanned.
  std::unique_ptr<CMemMap> scanned = std::move(map_);
  map_ = std::move(fresh);
  uint8_t* ob = scanned ? baseOf(scanned.get()) : nullptr;
  uint64_t otot = scanned ? scanned->getTotalSize() : 0;
  uint64_t pos = readable ? scanned->getHeaderEnd() : otot;
  // Candidates are tried at multiples of 4, which is also the step after a miss; a match moves on
  // by its whole padded length, so data inside a record is not taken for another record.
  pos = pad4(pos);
  while (pos < otot && otot - pos >= kMinRecord) {
    const uint8_t* c = ob + pos;
    uint64_t len = qk::get_le32(c + kRecLength);
    // A record is whole: its magic, more than the fixed part, inside the file, and the sum of
    // its bytes as it was written.
    if (qk::get_le32(c + kRecMagic) != kMagicAud2 || len <= kMinLength ||
        len > otot - pos - kRecPrefix ||
        chkSum(c + kRecPrefix, int64_t(len)) != qk::get_le32(c + kRecChecksum)) {
      pos += 4;
      continue;
    }
    RecordView rec(ob, otot, pos);
    uint64_t after = pad4(pos + kRecPrefix + len);
    Subsystem* s = subsystemAt(rec.subsystem());
    if (s == nullptr) break;  // the records after one of a removed subsystem are not kept
    Template* t = s->templateAt(rec.templateId());
    if (t == nullptr || !recordSound(rec, t)) {
      pos = after;  // no template to read it by: passed over
      continue;
    }
    auto* p = static_cast<uint8_t*>(map_->alloc(uint32_t(len) + kRecPrefix, 1));
    if (p == nullptr) {
      // The old store is put back before the throw, so the object still refers to the untouched
      // log and not to the half-filled copy.
      map_ = std::move(scanned);
      throw talm_rmf::RMOperError("AuditLogRccp::recoverLog", __LINE__, __FILE__, "CMemMap::alloc",
                                  ENOSPC);
    }
    uint32_t noff = map_->offset(p);
    std::memcpy(p + kRecPrefix, c + kRecPrefix, size_t(len));
    // Both positions are starts of records in the same layout, so their difference is the shift of
    // the data as well.
    rebaseSlots(p, uint32_t(len), t, int64_t(noff) - int64_t(pos));
    qk::put_le32(p + kRecLength, uint32_t(len));
    qk::put_le32(p + kRecChecksum, chkSum(p + kRecPrefix, int64_t(len)));
    RecordView nrec(base(), total(), noff);
    if (!recordSound(nrec, t)) {
      map_->free(p);
      pos = after;
      continue;
    }
    updateSSTimes(s->number(), nrec.time());
    s->usedBytes += map_->getBlkSize(p);
    s->recordCount++;
    recordCount_++;
    // The header may lag behind the records after damage. It is raised to the highest number
    // found, so new records do not repeat one that was kept.
    if (int64_t(nrec.sequence()) > int64_t(lastSeq)) {
      lastSeq = nrec.sequence();
      qk::put_le64(headerOf(map_.get()) + kHdrLastSeq, lastSeq);
    }
    linkByTime(noff, nrec.time());
    // Set last, once the body, the sum and the links are in place.
    qk::put_le32(p + kRecMagic, kMagicAud2);
    step(kStepCopyWritten);
    pos = after;
  }
  std::unique_ptr<CMemMap> rebuilt = std::move(map_);
  // replaceWith expects the old store in map_ and the new one as its argument, so the swap made
  // for linkByTime is undone first.
  map_ = std::move(scanned);
  replaceWith(std::move(rebuilt));
  tracePoint(36, recordCount_);
}

// ---- walks ------------------------------------------------------------------------------------

void AuditLog::walk(uint32_t subsystem, bool oneSubsystem, uint32_t templateId, bool oneTemplate,
                    const Match* match, bool resetTimes, const WalkFn& fn) {
  // Common walk behind the scan methods. With resetTimes the oldest times are cleared and then
  // built up again from the records that remain; this writes to the index, so it needs the write
  // lock. Readers pass false.
  if (resetTimes) {
    if (oneSubsystem)
      resetSSTimes(subsystem);
    else
      for (uint32_t i = 0; i < index_.size(); ++i) resetSSTimes(i);
  }
  if (!map_ || !headerReadable(map_.get())) return;
  uint8_t* b = base();
  uint64_t tot = total();
  // Fixed before the walk starts. Deletions by fn lower the block count, and a limit recomputed on
  // the way could stop the walk too early.
  uint64_t steps = 0, limit = uint64_t(map_->getBlockCount()) + 1;
  uint32_t off = firstOf(map_.get());
  while (off != 0) {
    RecordView rec(b, tot, off);
    if (++steps > limit || !rec.valid() || off < map_->getHeaderEnd()) {
      traceText("audit log chain is broken; the walk ends here");
      return;
    }
    // Read before fn runs, because fn may free the record and its links with it.
    uint32_t next = rec.next();
    uint32_t number = rec.subsystem();
    if (oneSubsystem && number != subsystem) {
      off = next;
      continue;
    }
    Subsystem* s = nullptr;
    Template* t = templateOf(rec, &s);
    if (t == nullptr) {
      traceText("audit record without its subsystem or template passed over");
      off = next;
      continue;
    }
    int deleted = 0;
    bool wanted = !(oneTemplate && rec.templateId() != templateId) && matches(rec, t, match);
    if (wanted) deleted = fn(off, s, t);
    // Records that fn was not called for count too: they survive, so their time still matters for
    // the subsystem's oldest.
    if (resetTimes && deleted == 0) updateSSTimes(number, rec.time());
    off = next;
  }
}

void AuditLog::scanAllRecords(const Match* match, bool resetTimes, const WalkFn& fn) {
  walk(0, false, 0, false, match, resetTimes, fn);
}
void AuditLog::scanSSRecords(uint32_t subsystem, const Match* match, bool resetTimes,
                             const WalkFn& fn) {
  walk(subsystem, true, 0, false, match, resetTimes, fn);
}
void AuditLog::scanTPRecords(uint32_t subsystem, uint32_t templateId, const Match* match,
                             bool resetTimes, const WalkFn& fn) {
  walk(subsystem, true, templateId, true, match, resetTimes, fn);
}

std::vector<uint32_t> AuditLog::chainLocked() const {
  std::vector<uint32_t> out;
  if (!map_ || !headerReadable(map_.get())) return out;
  // Bounds the list when the links form a loop; the walk also ends quietly at the first invalid
  // record.
  uint64_t limit = uint64_t(map_->getBlockCount()) + 1;
  for (uint32_t off = firstOf(map_.get()); off != 0 && out.size() < limit;) {
    RecordView rec(base(), total(), off);
    if (!rec.valid()) break;
    out.push_back(off);
    off = rec.next();
  }
  return out;
}

// ---- deletion -----------------------------------------------------------------------------------

void AuditLog::unlinkLocked(uint32_t off) {
  // Takes the record out of the chain and leaves its own links and its block alone; freeing is up
  // to the caller.
  CMemMap* m = map_.get();
  uint32_t next = nextOf(m, off), prev = prevOf(m, off);
  if (prev)
    setNext(m, prev, next);
  else
    setFirst(m, next);
  if (next)
    setPrev(m, next, prev);
  else
    setLast(m, prev);
}

// Expects the write lock. The returned 1 tells walk that the record is gone, so its time is not
// counted again. The token collects what was removed, and the caller must flush it at the end or
// the subsystem is not told about the last ranges.
int AuditLog::deleteRecordLocked(DeleteToken& token, uint32_t off, Subsystem* subsystem) {
  uint8_t* p = base() + off;
  // The size has to be asked for before the block is freed. usedBytes counts whole blocks, as when
  // records are added, and the min keeps it from wrapping below zero.
  uint32_t blk = map_->getBlkSize(p);
  subsystem->usedBytes -= std::min<uint64_t>(blk, subsystem->usedBytes);
  if (recordCount_) --recordCount_;
  if (subsystem->recordCount) --subsystem->recordCount;
  if (subsystem->recordsRemovedMonitored()) {
    if (token.ranges.size() >= DeleteToken::kCapacity) flushDeletes(token);
    uint64_t seq = qk::get_le64(p + kSlotSequence);
    // Consecutive numbers of one subsystem are joined: deleting 5, 6, 7 and 9 gives the ranges 5
    // to 7 and 9 to 9. Only the latest range is looked at.
    if (!token.ranges.empty() && token.ranges.back().subsystem == subsystem &&
        token.ranges.back().last + 1 == seq)
      token.ranges.back().last = seq;
    else
      token.ranges.push_back({seq, seq, subsystem});
  }
  // The magic goes first: from here on no check or rebuild takes the block for a record, even
  // when the process ends before the record is unlinked and its block freed.
  qk::put_le32(p + kRecMagic, 0);
  step(kStepMagicCleared);
  unlinkLocked(off);
  qk::put_le32(p + kRecLength, 0);
  step(kStepRecordUnlinked);
  map_->free(p);
  token.deleted++;
  return 1;
}

void AuditLog::flushDeletes(DeleteToken& token) {
  // Each pass takes out all ranges of the first one's subsystem and reports them in a single call,
  // as a flat list of pairs. Ranges 5-7 and 10-12 of one subsystem with 8-8 of another between
  // them become 5, 7, 10, 12 and then 8, 8. The token shrinks with each pass, so the loop ends.
  while (!token.ranges.empty()) {
    Subsystem* s = token.ranges.front().subsystem;
    std::vector<int64_t> values;
    std::vector<DeleteToken::Range> rest;
    for (const auto& r : token.ranges) {
      if (r.subsystem == s) {
        values.push_back(int64_t(r.first));
        values.push_back(int64_t(r.last));
      } else {
        rest.push_back(r);
      }
    }
    token.ranges.swap(rest);
    if (!values.empty() && s->recordsRemovedMonitored()) s->recordsRemoved(values);
  }
}

// Deletes the subsystem's records up to and including the threshold. The chain is ordered by time,
// so the first later record of this subsystem is its new oldest and nothing behind it needs a
// look.
void AuditLog::deleteSSRecordsByTime(uint32_t number, int64_t threshold) {
  Subsystem* s = subsystemAt(number);
  if (s == nullptr || !map_ || !headerReadable(map_.get())) return;
  DeleteToken token;
  bool remains = false;
  uint64_t steps = 0, limit = uint64_t(map_->getBlockCount()) + 1;
  for (uint32_t off = firstOf(map_.get()); off != 0 && ++steps <= limit;) {
    RecordView rec(base(), total(), off);
    if (!rec.valid()) break;
    uint32_t next = rec.next();
    if (rec.subsystem() == number) {
      if (rec.time() > threshold) {
        index_[number].oldest = rec.time();
        remains = true;
        break;
      }
      deleteRecordLocked(token, off, s);
    }
    off = next;
  }
  if (!remains) resetSSTimes(number);
  flushDeletes(token);
}

// Removes the subsystem's records from the old end until their blocks add up to the wanted bytes,
// and at least one if there is any. Asked for 200 bytes with blocks of 120, it deletes two, since
// 80 are still wanted after the first, and the third becomes the oldest. The caller flushes the
// token.
void AuditLog::deleteOldest(Subsystem* s, int64_t bytes, DeleteToken& token) {
  uint32_t number = s->number();
  bool any = false, remains = false;
  uint64_t steps = 0, limit = uint64_t(map_->getBlockCount()) + 1;
  for (uint32_t off = firstOf(map_.get()); off != 0 && ++steps <= limit;) {
    RecordView rec(base(), total(), off);
    if (!rec.valid()) break;
    uint32_t next = rec.next();
    if (rec.subsystem() == number) {
      if (any && bytes < 1) {
        index_[number].oldest = rec.time();
        remains = true;
        break;
      }
      bytes -= map_->getBlkSize(base() + off);
      deleteRecordLocked(token, off, s);
      any = true;
    }
    off = next;
  }
  if (!remains) resetSSTimes(number);
}

void AuditLog::deleteSSRecordsBySize(uint32_t number, int64_t bytes) {
  Subsystem* s = subsystemAt(number);
  if (s == nullptr || !map_ || !headerReadable(map_.get())) return;
  DeleteToken token;
  deleteOldest(s, bytes, token);
  flushDeletes(token);
}

void AuditLog::deleteAllRecords(Subsystem* s, uint32_t templateId) {
  DeleteToken token;
  scanTPRecords(
      s->number(), templateId, nullptr, true,
      [&](uint32_t off, Subsystem* ss, Template*) { return deleteRecordLocked(token, off, ss); });
  flushDeletes(token);
  if (map_) map_->sync();
}

// ---- match expressions --------------------------------------------------------------------------

namespace {

// The name must stay the first member: compareit treats a pointer to an entry as a pointer to its
// name, which works only at offset 0.
struct ComField {
  const char* name;
  qk_data_type_t type;
  uint32_t number;
};
// Sorted by name (byte-wise) for the binary search.
const ComField kComFields[] = {
    {"Category", QK_UINT32, kFieldCategory},
    {"SequenceNumber", QK_INT64, kFieldSequence},
    {"Subsystem", QK_CHAR_PTR, kFieldSubsystem},
    {"TemplateId", QK_UINT32, kFieldTemplateId},
    {"Time", QK_INT64, kFieldTime},
};

int compareit(const void* a, const void* b) {
  return std::strcmp(*static_cast<const char* const*>(a), *static_cast<const char* const*>(b));
}

}  // namespace

int resolveFieldNameGbl(void*, char* name, unsigned, unsigned index, cu_validate_data_t* out) {
  // Just plain top-level names are known here; a nested name makes the compilation fail. The key
  // needs only its name, the one part that compareit reads.
  if (index != CU_EXPR_NO_PARENT || name == nullptr) return -1;
  ComField key{name, QK_UNKNOWN, 0};
  auto* hit = static_cast<const ComField*>(std::bsearch(
      &key, kComFields, sizeof kComFields / sizeof kComFields[0], sizeof kComFields[0], compareit));
  if (hit == nullptr) return -1;
  out->data_type = hit->type;
  out->id = hit->number;
  return 0;
}

int resolveFieldName(void* data, char* name, unsigned, unsigned index, cu_validate_data_t* out) {
  auto* d = static_cast<ResolveData*>(data);
  if (index != CU_EXPR_NO_PARENT || d == nullptr || d->subsystem == nullptr) return -1;
  uint32_t f = d->subsystem->findField(name);
  if (f == kNoField) return -1;
  out->data_type = d->subsystem->fieldType(f);
  out->id = f;
  // Marks the field as used so that matches can test it against each template. Field 10 sets bit 2
  // of byte 1 and raises the field count to at least 11.
  if (d->fieldBits->size() <= f / 8) d->fieldBits->resize(f / 8 + 1, 0);
  (*d->fieldBits)[f / 8] |= uint8_t(1u << (f % 8));
  if (*d->fieldCount < f + 1) *d->fieldCount = f + 1;
  return 0;
}

cu_error_t* AuditLog::compileMatchLocked(const char* text, Subsystem* subsystem, Match* out) {
  while (text && isSpace(*text)) ++text;
  // Blank or missing text is no error: it leaves `out` without an expression, and the caller
  // decides what that means.
  if (text == nullptr || *text == 0) return nullptr;
  int rc;
  // Without a subsystem only the common fields can be named, and no field bits are set, so matches
  // skips the compatibility test. With one, the names are looked up in that subsystem.
  if (subsystem == nullptr) {
    rc = cu_comp_expr_1(text, CU_EXPR_KIND_MATCH, resolveFieldNameGbl, nullptr, &out->expr);
  } else {
    out->fieldBits.assign((subsystem->fieldCount() + 7) / 8, 0);
    out->fieldCount = 0;
    ResolveData d{subsystem, &out->fieldBits, &out->fieldCount};
    rc = cu_comp_expr_1(text, CU_EXPR_KIND_MATCH, resolveFieldName, &d, &out->expr);
  }
  if (rc == 0) return nullptr;
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  return e;
}

// ---- retrieval ----------------------------------------------------------------------------------

cu_error_t* AuditLog::getRecords(Subsystem* subsystem, const qk_structured_data_t* input,
                                 uint32_t languageIndex, const char* language,
                                 const RecordSink& sink) {
  // A read lock is enough, so queries can run side by side; therefore the walks below must not
  // reset the times. The sink is called with the lock held.
  Guard g(*this, false);
  if (input == nullptr || input->count < 2) return auditError(kErrParameters, AUDRM_GET_COUNT);
  if (input->elements[0].data_type != QK_CHAR_PTR || input->elements[1].data_type != QK_UINT32)
    return auditError(kErrParameters, AUDRM_GET_TYPES);
  uint32_t detail = input->elements[1].value.val_uint32;
  if (detail > 1) return auditError(kErrParameters, AUDRM_GET_DETAIL);
  Match match;
  if (cu_error_t* e = compileMatchLocked(input->elements[0].value.ptr_char, subsystem, &match))
    return e;
  uint32_t results = 0;
  WalkFn each = [&](uint32_t off, Subsystem* s, Template* t) {
    RecordView rec = record(off);
    if (!recordSound(rec, t)) {
      traceText("audit record that does not fit its template passed over");
      return 0;
    }
    // With detail 0 only the fields used as message inserts are returned. A template with 5 fields
    // and 2 inserts gives 8 elements, and 11 with detail 1; the first 6 are the common ones.
    uint32_t n = detail ? t->fieldCount() : std::min(t->insertCount(), t->fieldCount());
    qk_structured_data_t* sd = cu_new_sd_1(6 + n);
    if (sd == nullptr) return 0;
    qk_value_t sdv{};
    sdv.ptr_sd = sd;
    // The elements need their own malloc copies, since the whole structure is freed at the end of
    // the record.
    auto text = [](const std::string& s) {
      char* p = static_cast<char*>(std::malloc(s.size() + 1));
      if (p) std::memcpy(p, s.c_str(), s.size() + 1);
      return p;
    };
    qk_sd_element_t* el = sd->elements;
    el[0].data_type = QK_INT64;
    el[0].value.val_int64 = rec.time();
    el[1].data_type = QK_CHAR_PTR;
    el[1].value.ptr_char = text(s->name());
    el[2].data_type = QK_INT64;
    el[2].value.val_int64 = int64_t(rec.sequence());
    el[3].data_type = QK_UINT32;
    el[3].value.val_uint32 = rec.category();
    el[4].data_type = QK_UINT32;
    el[4].value.val_uint32 = rec.templateId();
    el[5].data_type = QK_CHAR_PTR;
    el[5].value.ptr_char =
        text(s->getMessage(languageIndex, language, t->formatMessageId(), t->formatText().c_str()));
    bool ok = el[1].value.ptr_char && el[5].value.ptr_char;
    for (uint32_t i = 0; ok && i < n; ++i) {
      qk_sd_element_t& e = el[6 + i];
      e.data_type = t->recordDescription()[6 + i];
      // Such a field holds a message number, which is replaced by its text in the wanted language,
      // or by an empty string when there is none.
      if (t->fieldIsMessage(i)) {
        uint32_t number = qk::get_le32(rec.slot(kCommonSlots + i));
        bool found = false;
        std::string m = s->getMessage(languageIndex, language, number, "", &found);
        e.value.ptr_char = text(found ? m : std::string());
        ok = e.value.ptr_char != nullptr;
      } else {
        ok = rec.decodeField(i, t->fieldType(i), &e.value) == 0;
      }
    }
    if (ok) {
      // The sink must have finished with the structure when add returns, because it is freed just
      // below. A record with an element that could not be filled is left out and the query
      // continues.
      sink.add(sd);
      if (++results % 10 == 0 && sink.flush) sink.flush();
    }
    cu_free_value_1(QK_SD_PTR, &sdv);
    return 0;
  };
  if (subsystem == nullptr)
    scanAllRecords(&match, false, each);
  else
    scanSSRecords(subsystem->number(), &match, false, each);
  return nullptr;
}

cu_error_t* AuditLog::deleteRecords(Subsystem* subsystem, const qk_structured_data_t* input,
                                    uint32_t* deleted) {
  *deleted = 0;
  Guard g(*this, true);
  if (input == nullptr || input->count < 1)
    return auditError(kErrDeleteParameters, AUDRM_DEL_COUNT);
  if (input->elements[0].data_type != QK_CHAR_PTR)
    return auditError(kErrParameters, AUDRM_DEL_TYPES);
  DeleteToken token;
  Match match;
  if (cu_error_t* e = compileMatchLocked(input->elements[0].value.ptr_char, subsystem, &match))
    return e;
  // A blank match deletes nothing, although the same text in getRecords selects every record;
  // without this test matches would accept them all.
  if (match.expr != nullptr) {
    WalkFn del = [&](uint32_t off, Subsystem* s, Template*) {
      return deleteRecordLocked(token, off, s);
    };
    if (subsystem == nullptr)
      scanAllRecords(&match, true, del);
    else
      scanSSRecords(subsystem->number(), &match, true, del);
    flushDeletes(token);
  }
  if (map_) map_->sync();
  *deleted = token.deleted;
  return nullptr;
}

// ---- adding -------------------------------------------------------------------------------------

void* AuditLog::allocate(Subsystem* s, uint32_t size, bool trimmed, DeleteToken& token) {
  // The store takes free space first and grows the file only when none fits.
  errno = 0;
  // errno was cleared above because it is read after a failure, and a value left by an earlier
  // call could be taken for a full disk.
  void* p = map_->alloc(size, 1);
  // A full file system refuses the record: the records already committed are not given up
  // for it (the space comes back, the records would not).
  if (p == nullptr && (errno == ENOSPC || errno == EDQUOT)) return nullptr;
  // Nothing more is given up when the caller has already made room under the size limit, or when
  // the subsystem's own records together are smaller than the new one.
  if (p != nullptr || trimmed || s->usedBytes < size) return p;
  // The file cannot grow: the writer gives up its own oldest records, one at a time, until the
  // record fits or as many bytes as it needs are gone.
  uint64_t given = 0;
  while (p == nullptr && given < size && s->recordCount > 0) {
    uint64_t before = s->usedBytes;
    // Asking for 1 byte removes exactly one record, since any block covers it. The difference in
    // usedBytes shows how much that freed.
    deleteOldest(s, 1, token);
    given += before - s->usedBytes;
    p = map_->alloc(size, 0);
  }
  return p;
}

// Checks the whole input and computes the size before anything changes, then makes room, writes
// the record and links it. The input holds the time, category and template id first; the
// template's fields start at element 4.
cu_error_t* AuditLog::addRecord(Subsystem* s, const qk_structured_data_t* input) {
  Guard g(*this, true);
  const char* name = s->name().c_str();
  if (input == nullptr || input->count < 4) return auditError(kErrRecord, AUDRM_REC_COUNT, name);
  const qk_sd_element_t* el = input->elements;
  if (el[0].data_type != QK_INT64 || el[1].data_type != QK_UINT32 || el[2].data_type != QK_UINT32 ||
      el[3].data_type != QK_UINT32)
    return auditError(kErrRecord, AUDRM_REC_COMMON_TYPE, name);
  uint32_t tid = el[2].value.val_uint32;
  Template* t = s->templateAt(tid);
  if (t == nullptr) return auditError(kErrRecord, AUDRM_REC_TEMPLATE, int(tid), name);
  uint32_t n = t->fieldCount();
  // Summed in 64 bits, so a large field count cannot wrap round to a matching value.
  if (input->count != 4 + uint64_t(n)) return auditError(kErrRecord, AUDRM_REC_COUNT, name);
  uint64_t data = 0;
  for (uint32_t i = 0; i < n; ++i) {
    qk_data_type_t type = s->fieldType(t->fieldIndex(i));
    // A wrong type and a value that cannot be encoded both end up as UINT64_MAX, and so as the
    // same error.
    uint64_t bytes = type == el[4 + i].data_type ? encodedSize(type, el[4 + i].value) : UINT64_MAX;
    if (bytes == UINT64_MAX)
      return auditError(kErrRecord, AUDRM_REC_FIELD_TYPE, int(4 + i), int(tid), name);
    data += bytes;
  }
  uint64_t size = kMinRecord + uint64_t(n) * kSlotSize + data;
  // Because of this check, subtracting the size from the limit further down cannot wrap.
  if (size > s->sizeLimit() || !map_ || !headerReadable(map_.get()))
    return auditError(kErrNoRoom, AUDRM_NO_ROOM);
  DeleteToken token;
  uint32_t number = s->number();
  // Expired records go first, which may already make the trimming by size unnecessary. A threshold
  // of 0 means that nothing expires.
  int64_t threshold = s->getThresholdTime(nowMicros());
  if (threshold != 0 && number < index_.size() && index_[number].oldest <= threshold)
    deleteSSRecordsByTime(number, threshold);
  bool trimmed = false;
  if (s->usedBytes > s->sizeLimit() - size) {
    // Asks for just the missing bytes. With a limit of 10000, 9900 used and a record of 300, 100
    // are free and 200 must go.
    deleteOldest(s, int64_t(size) - (int64_t(s->sizeLimit()) - int64_t(s->usedBytes)), token);
    trimmed = true;
  }
  auto* p = static_cast<uint8_t*>(allocate(s, uint32_t(size), trimmed, token));
  // Comes before the null test: the records removed to make room are gone even if the new one is
  // refused, and the subsystem has to be told.
  flushDeletes(token);
  if (p == nullptr) return auditError(kErrNoRoom, AUDRM_NO_ROOM);
  step(kStepBlockTaken);
  uint32_t off = map_->offset(p);
  int64_t time = el[0].value.val_int64;
  qk::put_le64(p + kSlotTime, uint64_t(time));
  qk::put_le32(p + kSlotSubsystem, number);
  qk::put_le32(p + kSlotCategory, el[1].value.val_uint32);
  qk::put_le32(p + kSlotTemplate, tid);
  uint8_t* hdr = headerOf(map_.get());
  uint64_t seq = qk::get_le64(hdr + kHdrLastSeq) + 1;
  // The number is stored before the record is complete. If the process ends in between, a number
  // is skipped, but none is used twice.
  qk::put_le64(hdr + kHdrLastSeq, seq);
  qk::put_le64(p + kSlotSequence, seq);
  uint64_t at = kFieldSlots + uint64_t(n) * kSlotSize;
  for (uint32_t i = 0; i < n; ++i) {
    qk_data_type_t type = s->fieldType(t->fieldIndex(i));
    // Each field gets its slot from the fixed array and its data from the area behind the slots.
    // The last argument is the data's file offset, which pointer-typed slots store.
    encodeField(type, el[4 + i].value, p + kFieldSlots + size_t(i) * kSlotSize, p + at,
                uint32_t(off + at));
    at += encodedSize(type, el[4 + i].value);
  }
  qk::put_le32(p + kRecLength, uint32_t(size - kRecPrefix));
  qk::put_le32(p + kRecChecksum, chkSum(p + kRecPrefix, int64_t(size - kRecPrefix)));
  step(kStepRecordWritten);
  // Link after the last record whose time is not later, so equal times keep their order.
  CMemMap* m = map_.get();
  // Searching from the end stops at once for records that arrive in time order. With times 10, 20
  // and 20 in the chain, another 20 goes last, and a 15 goes right after the 10.
  uint32_t after = lastOf(m);
  while (after != 0 && timeAt(m, after) > time) after = prevOf(m, after);
  linkAfter(m, off, after);
  step(kStepRecordLinked);
  // Written only after the body, the sum and the links. If the process ends earlier, checkLogOk
  // finds a chain record without its magic and has the log rebuilt.
  qk::put_le32(p + kRecMagic, kMagicAud2);
  step(kStepRecordAdded);
  updateSSTimes(number, time);
  recordCount_++;
  s->recordCount++;
  s->usedBytes += map_->getBlkSize(p);
  // The record is synced before the subsystem is notified, and the notification runs with the
  // write lock held.
  map_->sync();
  if (s->recordsAddedMonitored()) s->recordsAdded();
  if (traceOn(1)) pTrace->recordValues32(37, uint32_t(s->usedBytes), s->recordCount);
  return nullptr;
}

// ---- retention and limits ---------------------------------------------------------------------

void AuditLog::pruneByTime(uint32_t subsystem) {
  Guard g(*this, true);
  // One time for the whole pass, so all subsystems are measured against the same moment.
  int64_t now = nowMicros();
  for (uint32_t i = 0; i < index_.size(); ++i) {
    if (subsystem != kAllSubsystems && i != subsystem) continue;
    const IndexEntry& e = index_[i];
    if (!e.inUse || e.subsystem == nullptr) continue;
    int64_t threshold = e.subsystem->getThresholdTime(now);
    // The cached oldest time saves a walk through the chain when nothing has expired; for an empty
    // subsystem it is INT64_MAX and never qualifies.
    if (threshold != 0 && e.oldest <= threshold) deleteSSRecordsByTime(i, threshold);
  }
}

void AuditLog::setRetention(Subsystem* s, int64_t retention) {
  Guard g(*this, true);
  int64_t old = s->retention();
  // Set before the deletion, because getThresholdTime works from the new value. Records are
  // deleted at once only if the period became limited or did not grow; 0 sets no limit, and a
  // longer period expires nothing new.
  s->setRetention(retention);
  if (retention != 0 && (old == 0 || retention <= old))
    deleteSSRecordsByTime(s->number(), s->getThresholdTime(nowMicros()));
}

void AuditLog::setSizeLimit(Subsystem* s, uint32_t limit) {
  Guard g(*this, true);
  // Deletes only if the lower limit is already exceeded: with 9000 bytes used and a new limit of
  // 6000, the oldest records worth at least 3000 bytes go.
  if (limit < s->sizeLimit() && limit < s->usedBytes)
    deleteSSRecordsBySize(s->number(), int64_t(s->usedBytes) - int64_t(limit));
  s->setSizeLimit(limit);
}

void AuditLog::compress() {
  Guard g(*this, true);
  if (map_) map_->compress();
}

// ---- languages ----------------------------------------------------------------------------------

uint32_t AuditLog::getLangIndex(const char* language) {
  // Guarded by its own mutex and not by the log's lock, so it may be called whether or not that
  // one is held.
  std::lock_guard<std::mutex> g(langMu_);
  std::string l = language ? language : "";
  for (uint32_t i = 0; i < languages_.size(); ++i)
    if (languages_[i] == l) return i;
  // Entries are only appended, so a number once given out keeps its language. A null language
  // shares the entry of the empty string.
  languages_.push_back(l);
  return uint32_t(languages_.size() - 1);
}

std::string AuditLog::getLang(uint32_t number) {
  std::lock_guard<std::mutex> g(langMu_);
  // An unknown number gives an empty string. The result is a copy, since the vector may move its
  // strings once the mutex is released.
  return number < languages_.size() ? languages_[number] : std::string();
}

}  // namespace audit
