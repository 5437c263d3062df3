/*
 * Walks the ring of error records in a stack file under a lock and prints them as single lines or
 * full reports. qb_dump_stack picks a printer and hands it to walk_stack, which locks the file,
 * checks the header and passes on one record at a time; the printer's result decides whether the
 * walk goes on. The printers check a record's head before its fields and take its description from
 * record_description. Reports go to process-wide streams, so set_report_streams must run before a
 * walk that is to be redirected. qb_scan_files_for_fid uses the same walk to search several files.
 */
#include "qerb/core/stack_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/qk/codec.h"
#include "platform/cu/cu_msg.h"
#include "platform/qerb/debug.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"

namespace qerb {

namespace {

FILE* g_out = nullptr;
FILE* g_err = nullptr;

// l_start and l_len stay 0, so the lock covers the whole file whatever its size, and F_SETLKW
// waits for other holders. Such locks belong to the process: closing another descriptor of the
// same file during a walk would drop the lock.
int lock_fd(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLKW, &fl) != 0)
    if (errno != EINTR) return -1;
  return 0;
}

// pread leaves the file position alone, so callers may read at offsets in any order. A short read
// is continued, and end of file before n bytes is a failure, so true means the buffer is full.
bool read_at(int fd, void* p, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(p) + got, n - got, off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

std::vector<MsgArg> args_of(const StackRecord& r) {
  std::vector<MsgArg> out;
  for (const auto& a : r.args) {
    switch (a.type) {
      case kArgString:
        out.emplace_back(a.text);
        break;
      case kArgDouble: {
        double d;
        // value holds the bit pattern of the double, so its bytes are copied; a cast would convert
        // the number instead.
        std::memcpy(&d, &a.value, 8);
        out.emplace_back(d);
        break;
      }
      case kArgInt:
      case kArgLong:
        // These types count 32 bits: the low word is sign-extended, so 0xFFFFFFFF becomes -1 and
        // not 4294967295.
        out.emplace_back((long long)int32_t(uint32_t(a.value)));
        break;
      default:
        out.emplace_back((long long)a.value);
        break;
    }
  }
  return out;
}

std::string local_time(uint32_t t, const char* fmt) {
  time_t s = time_t(t);
  struct tm tm {};
  ::localtime_r(&s, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit and leaves buf undefined, so buf must not be
  // used then.
  if (std::strftime(buf, sizeof buf, fmt, &tm) == 0) return "";
  return buf;
}

// The identifier field at offset 8 of a record body of at least 43 bytes.
bool record_eid(std::span<const uint8_t> rec, std::string* eid) {
  if (rec.size() < kRecEid + kRecEidField) return false;
  *eid = qk::get_cstr_field(rec.data() + kRecEid, kRecEidField);
  return true;
}

int check_record_head(std::span<const uint8_t> rec) {
  if (rec.size() < 8) return QERB_REC_CORRUPT;
  uint32_t len = qk::get_le32(rec.data());
  if (len == 0) return QERB_INV_RECLEN;
  // The sum is done in 64 bits: in 32 bits a length of 0xFFFFFFFF plus 4 would wrap to 3 and pass.
  if (uint64_t(len) + 4 > rec.size()) return QERB_REC_CORRUPT;
  if (!is_record_version(qk::get_le32(rec.data() + kRecVersion))) return QERB_INV_RECVERSN;
  return QERB_SUCCESS;
}

}  // namespace

void set_report_streams(FILE* out, FILE* err) {
  g_out = out;
  g_err = err;
}
FILE* report_out() { return g_out ? g_out : stdout; }
FILE* report_err() { return g_err ? g_err : stderr; }

int qb_obtain_strlen(const uint8_t* buf, size_t limit) {
  if (buf == nullptr || limit > kMaxStringSpan) return -1;
  const void* z = std::memchr(buf, 0, limit);
  if (z == nullptr) return -1;
  return int(static_cast<const uint8_t*>(z) - buf);
}

std::string record_description(const StackRecord& r) {
  std::string text = r.default_text;
  // The catalog name comes from the stack file, which any user can write: only a plain file
  // name is looked up, and only in the catalog directory.
  if (!r.catalog.empty() && r.catalog.find('/') == std::string::npos && r.catalog != ".." &&
      r.set > 0 && r.number > 0) {
    nl_catd cat = cu_catopen_1(nullptr, r.catalog.c_str(), 0);
    if (cat != (nl_catd)-1) {
      // The null default tells a missing message from a found one, so default_text stays in place
      // when there is none. The text is copied into the string before the catalog is closed,
      // because the pointer may lead into the catalog.
      const char* t = cu_catgets_1(cat, r.set, r.number, nullptr);
      if (t != nullptr) text = t;
      cu_catclose_1(cat);
    }
  }
  return format_message(text, args_of(r));
}

int qb_read_header(int dbg, const char* dbgfile, int fd, StackHeader* hdr) {
  static const char* R = "qb_read_header";
  int rc = QERB_SUCCESS;
  uint8_t b[kStackHeaderSize];
  if (fd == -1)
    rc = QERB_INV_PARAM3;
  else if (hdr == nullptr)
    rc = QERB_INV_PARAM4;
  else if (!read_at(fd, b, sizeof b, 0) || !decode_header(b, hdr))
    rc = QERB_FILE_CORRUPT;
  QB_TRACE(dbg, dbgfile, R, "Returning %s(%d)", rc_name(rc), rc);
  return rc;
}

int qb_dump_header(const Catalog& cat, const StackHeader& h) {
  FILE* o = report_out();
  cat.print(o, kSetStkRpt, QBSTKRPT_NEWLINE);
  cat.print(o, kSetStkRpt, h.version == 0 ? QBSTKRPT_VERSION_ONE : QBSTKRPT_VERSION_UNKNOWN);
  cat.print(o, kSetStkRpt, QBSTKRPT_RECORDS_START,
            {(long long)h.records_start, (long long)h.write_pos, (long long)h.earliest_rec,
             (long long)h.file_size});
  if (h.has_wrapped == 1) cat.print(o, kSetStkRpt, QBSTKRPT_WRAPPED);
  cat.print(o, kSetStkRpt, QBSTKRPT_NEWLINE);
  return QERB_SUCCESS;
}

int walk_stack(int dbg, const char* dbgfile, int fd, bool dump_header, const Catalog& cat,
               const RecordFn& fn, int end_result, const std::function<void()>& after_header) {
  static const char* R = "walk_stack";
  if (lock_fd(fd, F_WRLCK) != 0) return QERB_LOCK;
  // Every return after the lock is taken goes through done, which unlocks and traces.
  auto done = [&](int rc) {
    lock_fd(fd, F_UNLCK);
    QB_TRACE(dbg, dbgfile, R, "Returning %s(%d)", rc_name(rc), rc);
    return rc;
  };
  StackHeader h;
  int rc = qb_read_header(dbg, dbgfile, fd, &h);
  if (rc != QERB_SUCCESS) return done(rc == QERB_INV_PARAM4 ? QERB_FAILURE : rc);
  if (dump_header) qb_dump_header(cat, h);
  if (after_header) after_header();
  uint64_t pos = h.earliest_rec;
  // In a wrapped file a zero length word ends the older records, and the walk then jumps once to
  // records_start. Say records_start is 100, earliest_rec 300 and write_pos 180: a record of
  // length 36 moves pos to 340, a zero word there sends it to 100, and a record of length 76
  // brings it to 180, the end. As the jump happens at most once and pos otherwise grows, the loop
  // cannot go round for ever.
  bool wrap_pending = h.has_wrapped != 0;
  std::vector<uint8_t> buf(kRecordBuf);
  for (;;) {
    uint8_t lw[4];
    if (!read_at(fd, lw, 4, pos)) {
      cat.print(report_out(), kSetStkRpt, QBSTKRPT_CORRUPT);
      return done(QERB_FILE_CORRUPT);
    }
    uint32_t len = qk::get_le32(lw);
    if (len == 0) {
      if (!wrap_pending) return done(end_result);
      wrap_pending = false;
      pos = h.records_start;
      continue;
    }
    // A length the record buffer cannot hold is damage, not a record.
    if (len > kRecordBuf - 4) return done(QERB_FILE_CORRUPT);
    std::memcpy(buf.data(), lw, 4);
    if (!read_at(fd, buf.data() + 4, len, pos + 4)) {
      cat.print(report_out(), kSetStkRpt, QBSTKRPT_CORRUPT);
      return done(QERB_FILE_CORRUPT);
    }
    pos += 4 + uint64_t(len);
    // The span points into buf, which the next record overwrites, so fn must copy what it wants to
    // keep.
    int r = fn(std::span<const uint8_t>(buf.data(), 4 + size_t(len)));
    if (r == 1) return done(QERB_SUCCESS);
    if (r < 0) return done(r);
    // Tested after a record and not before it: when earliest_rec equals write_pos, a test at the
    // top would end the walk with nothing read.
    if (pos == h.write_pos) return done(end_result);
  }
}

int qb_dump_stack(int dbg, const char* dbgfile, bool dump_header, bool all, const char* eid,
                  bool search, int fd, const Catalog& cat) {
  if (eid != nullptr && *eid == '\0') return QERB_INV_PARAM3;
  if (search && eid == nullptr) return QERB_INV_PARAM3;
  if (fd <= 0) return QERB_INV_PARAM4;
  auto fn = [&](std::span<const uint8_t> rec) -> int {
    int r;
    if (search) {
      // A match prints its brief line and stops the walk with 1; QERB_INV_FID means another
      // identifier, so the walk goes on. Other codes fall through to the switch.
      r = qb_print_brief_stack_record(dbg, dbgfile, eid, true, cat, rec);
      if (r == QERB_SUCCESS) return 1;
      if (r == QERB_INV_FID) return 0;
    } else if (all || dump_header) {
      r = qb_print_full_stack_record(dbg, dbgfile, eid, cat, rec);
    } else {
      r = qb_print_brief_stack_record(dbg, dbgfile, eid, false, cat, rec);
    }
    switch (r) {
      case QERB_SUCCESS:
        // With a filter the full printer returns success for skipped records too, so a newline
        // here would appear for each of them.
        if (all && eid == nullptr) cat.print(report_out(), kSetStkRpt, QBSTKRPT_NEWLINE);
        return 0;
      case QERB_INV_FID:
        return 0;
      case QERB_INV_RECLEN:
      case QERB_INV_RECVERSN:
      case QERB_REC_CORRUPT:
      case QERB_INV_PARAM4:
        return QERB_FILE_CORRUPT;
      case QERB_NO_MEMORY:
        return QERB_NO_MEMORY;
      default:
        return QERB_FAILURE;
    }
  };
  std::function<void()> heading;
  if (!search && !all) heading = [&] { cat.print(report_out(), kSetStkRpt, QBSTKRPT_HEADING); };
  return walk_stack(dbg, dbgfile, fd, dump_header, cat, fn, search ? QERB_INV_FID : QERB_SUCCESS,
                    heading);
}

int open_stack_file(const std::string& name, int* fd) {
  if (fd == nullptr) return QERB_INV_PARAM3;
  if (name.empty()) return QERB_INV_PARAM4;
  std::string path = name[0] == '/' ? name : stack_dir() + "/" + name;
  if (path.size() > 4095) path.resize(4095);
  // Never through a link, never blocking on a special file: a stack is a regular file.
  int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (f < 0) {
    switch (errno) {
      case ENOENT:
        return QERB_FILE_MISSING;
      case EACCES:
      case EPERM:
      case ENOTDIR:
      case ELOOP:
      case EISDIR:
        return QERB_FILE_ACCESS;
      case EMFILE:
      case ENFILE:
        return QERB_FILE_LIMIT;
      default:
        return QERB_FAILURE;
    }
  }
  struct stat st {};
  // The check is made on the open descriptor, so the file tested is the file handed back even if
  // the name changes meanwhile.
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(f);
    return QERB_FILE_ACCESS;
  }
  *fd = f;
  return QERB_SUCCESS;
}

int qb_scan_files_for_fid(int dbg, const char* dbgfile, const char* eid,
                          const std::vector<std::string>& names, int limit, bool want_name, int* fd,
                          std::string* name, const Catalog& cat) {
  static const char* R = "qb_scan_files_for_fid";
  if (eid == nullptr || *eid == '\0') return QERB_INV_PARAM3;
  // n counts the names before limit or the first empty one: "a", "", "b" with a limit of 5 gives
  // 1, so "a" is taken without a search.
  size_t n = 0;
  while (n < names.size() && int(n) < limit && !names[n].empty()) ++n;
  if (n == 0) return QERB_INV_PARAM4;
  for (size_t i = 0; i < n; ++i) {
    int f = -1;
    int rc = open_stack_file(names[i], &f);
    // A candidate that cannot be opened ends the scan with its code; later names are not tried.
    if (rc != QERB_SUCCESS) {
      QB_TRACE(dbg, dbgfile, R, "%s: Returning %s(%d)", names[i].c_str(), rc_name(rc), rc);
      return rc;
    }
    if (n > 1) {
      rc = qb_dump_stack(dbg, dbgfile, false, false, eid, true, f, cat);
      if (rc == QERB_INV_FID) {
        ::close(f);
        continue;
      }
      if (rc != QERB_SUCCESS) {
        ::close(f);
        return QERB_FAILURE;
      }
    }
    // The walk has released its lock by now, so a descriptor handed back is not locked.
    if (want_name) {
      ::close(f);
      if (name) *name = names[i];
    } else if (fd) {
      *fd = f;
    } else {
      ::close(f);
    }
    return QERB_SUCCESS;
  }
  return QERB_INV_FID;
}

int qb_print_brief_stack_record(int dbg, const char* dbgfile, const char* filter, bool search,
                                const Catalog& cat, std::span<const uint8_t> rec) {
  static const char* R = "qb_print_brief_stack_record";
  if (rec.data() == nullptr) return QERB_INV_PARAM4;
  int rc = check_record_head(rec);
  if (rc != QERB_SUCCESS) {
    if (rc == QERB_REC_CORRUPT) cat.print(report_out(), kSetStkRpt, QBSTKRPT_CORRUPT);
    return rc;
  }
  // The filter comes before the full decode, which records with another identifier therefore never
  // reach. A record without an identifier matches no filter.
  if (filter != nullptr) {
    std::string eid;
    if (!record_eid(rec, &eid)) {
      cat.print(report_out(), kSetStkRpt, QBSTKRPT_CORRUPT);
      return QERB_REC_CORRUPT;
    }
    if (eid.empty() || eid != filter) return search ? QERB_INV_FID : QERB_SUCCESS;
  }
  StackRecord r;
  if (decode_record(rec, &r) != RecDecode::kOk) {
    cat.print(report_out(), kSetStkRpt, QBSTKRPT_CORRUPT);
    QB_TRACE(dbg, dbgfile, R, "Returning %s(%d)", rc_name(QERB_REC_CORRUPT), QERB_REC_CORRUPT);
    return QERB_REC_CORRUPT;
  }
  std::string desc = record_description(r);
  // One line per record: a description with line ends would break the column layout.
  for (char& c : desc)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  qb_truncate_description(desc, 30);
  time_t s = time_t(r.time);
  struct tm tm {};
  ::localtime_r(&s, &tm);
  // tm_mon counts from 0 and tm_year from 1900, so a stored 0 and 100 print as 1 and 2000.
  cat.print(report_out(), kSetStkRpt, QBSTKRPT_LINE,
            {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_year + 1900, r.pname, desc});
  return QERB_SUCCESS;
}

int qb_print_full_stack_record(int dbg, const char* dbgfile, const char* filter, const Catalog& cat,
                               std::span<const uint8_t> rec) {
  static const char* R = "qb_print_full_stack_record";
  if (rec.data() == nullptr) return QERB_INV_PARAM4;
  int rc = check_record_head(rec);
  if (rc != QERB_SUCCESS) {
    if (rc == QERB_REC_CORRUPT) cat.print(report_out(), kSetStkRpt, QBSTKRPT_CORRUPT);
    return rc;
  }
  std::string eid;
  if (!record_eid(rec, &eid)) {
    cat.print(report_out(), kSetStkRpt, QBSTKRPT_CORRUPT);
    return QERB_REC_CORRUPT;
  }
  if (filter != nullptr && (eid.empty() || eid != filter)) return QERB_SUCCESS;
  FILE* o = report_out();
  // Printed field by field as the record is read, so that a record damaged half-way still
  // shows what could be read before the corruption notice.
  uint32_t len = qk::get_le32(rec.data());
  qk::Reader body(rec.data() + 4, len);
  std::string assoc, s;
  uint32_t t = 0, u = 0;
  auto corrupt = [&] {
    cat.print(o, kSetStkRpt, QBSTKRPT_CORRUPT);
    QB_TRACE(dbg, dbgfile, R, "Returning %s(%d)", rc_name(QERB_REC_CORRUPT), QERB_REC_CORRUPT);
    return QERB_REC_CORRUPT;
  };
  // A text is accepted when at most kMaxStringSpan bytes of the body are left, the same bound that
  // qb_obtain_strlen puts on its limit.
  auto str = [&](std::string* out) {
    return body.left() <= kMaxStringSpan && body.cstr(*out, body.left());
  };
  // The version and the identifier were read above and are stepped over. From here the order of
  // reads is the record's layout: texts vary in length, so each field is found by reading the one
  // before it.
  body.skip(4 + kRecEidField);
  if (eid.empty())
    cat.print(o, kSetStkRpt, QBSTKRPT_FID_NONE);
  else
    cat.print(o, kSetStkRpt, QBSTKRPT_FID, {eid});
  if (!body.cstr_field(assoc, kRecEidField)) return corrupt();
  cat.print(o, kSetStkRpt, QBSTKRPT_ASSOCIATED_FID, {assoc});
  if (!body.le32(t)) return corrupt();
  cat.print(o, kSetStkRpt, QBSTKRPT_RECORDING_PROCESS, {local_time(t, "%c %Z\n")});
  if (!str(&s)) return corrupt();
  cat.print(o, kSetStkRpt, QBSTKRPT_PROCESS_NAME, {s});
  for (int m : {QBSTKRPT_PID, QBSTKRPT_PPID, QBSTKRPT_TID}) {
    if (!body.le32(u)) return corrupt();
    cat.print(o, kSetStkRpt, m, {(long long)int32_t(u)});
  }
  for (int m : {QBSTKRPT_FILE_INFO, QBSTKRPT_FILE_VERSION, QBSTKRPT_PACKAGE}) {
    if (!str(&s)) return corrupt();
    cat.print(o, kSetStkRpt, m, {s});
  }
  if (!body.le32(u)) return corrupt();
  cat.print(o, kSetStkRpt, QBSTKRPT_LOCATION, {(long long)int32_t(u)});
  // The description needs the whole of the rest: decode the record for it.
  StackRecord r;
  if (decode_record(rec, &r) != RecDecode::kOk) return corrupt();
  cat.print(o, kSetStkRpt, QBSTKRPT_DESCRIPTION, {record_description(r)});
  cat.print(o, kSetStkRpt, QBSTKRPT_DETAIL, {r.detail});
  return QERB_SUCCESS;
}

}  // namespace qerb
