// The trusted host list file: records, finding a host, the single-record edits and one
// complete change (made on a copy that is renamed over the list).
#include "security/has/has_thl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "security/has/has_error.h"
#include "security/has/has_file.h"
#include "security/has/has_token.h"
#include "security/has/thl_entry.h"
#include "security/has/thl_layout.h"
#include "security/has/token_layout.h"

using namespace thl_layout;
using sec_layout::kTokenHeader;
using sec_layout::kTokenMagic;

namespace {

// Size of every buffer that sec__get_thl_filename hands out, so the callers free the name with
// this constant and not with its string length.
constexpr size_t kNameBuf = 4096;

// Case-insensitive for ASCII letters only, whatever the locale.
int ascii_casecmp(const char* a, const char* b) {
  // Bytes are compared unsigned, and those outside A-Z stay as they are, so non-ASCII letters in
  // UTF-8 names must match exactly. "Host" and "hOST" give 0; "ab" against "abc" gives 0 - 'c' =
  // -99.
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y || !x) return int(x) - int(y);
  }
}

// Bytes after the header that an entry's block holds: the slot's rest plus 4 spare zeros.
size_t data_size(qk_uint32_t recsize) { return size_t(recsize - kHeader) + 4; }

// recsize must be at least kHeader, because data_size subtracts the header unsigned. The zero fill
// supplies the spare bytes behind the slot's data.
sec_thl_entry_s* alloc_entry(qk_uint32_t recsize) {
  return static_cast<sec_thl_entry_s*>(
      std::calloc(1, sizeof(sec_thl_entry_s) + data_size(recsize)));
}

// The size is worked out from thl_recsize, so that field must still hold the value the block was
// allocated with. Null is accepted, which lets callers free an entry they never got.
void free_entry(sec_thl_entry_s* e) {
  if (e) sec__safe_free(e, sec__thl_entry_size(e));
}

// explicit_bzero is used because a plain memset on a buffer about to be freed may be optimised
// away.
void wipe(std::vector<uint8_t>& b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}

// Two words decide whether a record counts: striking out zeroes the length, deactivating
// overwrites the active word.
bool present(const sec_thl_entry_s* e) { return thl_layout::present(e->thl_length, e->thl_active); }

qk_int32_t current_offset(int fd, const char* fn, qk_uint32_t* off) {
  return sec__seek_in_file(fd, 0, 1, fn, off);
}

// Status of a failed create, copy or rename of the list's temporary.
qk_int32_t temp_errno(int err, const char* file, const char* what, const char* fn) {
  // A full disk or quota returns the same status as a missing path; only the message tells them
  // apart. `what` names the failing call, while `file` is the list's own name even when the
  // temporary failed.
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return sec_err::fileacc(SEC_S_ACCESS, file, err);
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return sec_err::fileacc(SEC_S_MISSING, file, err);
    case ENOSPC:
    case EDQUOT:
      return sec_err::set(SEC_S_MISSING, SEC_MSG_NOSPACE, {fn, file});
    case ENOMEM:
      return sec_err::nomem(what, 0);
    default:
      return sec_err::internal(what, err, fn);
  }
}

// Gives the directory to flush after the rename: "/var/qk/cfg/qk_has.thl" gives "/var/qk/cfg",
// "/x" gives "/", and a bare "x" gives ".".
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Changes of one process are serialised here: the file locks exclude other processes only.
std::mutex g_modify_mutex;

}  // namespace

extern "C" {

qk_uint32_t sec__thl_entry_size(const sec_thl_entry_s* e) {
  return qk_uint32_t(sizeof(sec_thl_entry_s) + data_size(e->thl_recsize));
}

// *filename must be null on entry; on success the caller owns the buffer of kNameBuf bytes.
qk_int32_t sec__get_thl_filename(char** filename) {
  const char* fn = "sec__get_thl_filename";
  if (!filename || *filename) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(filename));
  const char* env = std::getenv("QKSEC_TESTING_THL_FILE");
  // An empty variable counts as unset. A value from the environment is used as it stands, without
  // going through qk::path.
  std::string name = env && *env ? std::string(env) : qk::path("/var/qk/cfg/qk_has.thl");
  char* buf = static_cast<char*>(std::calloc(kNameBuf, 1));
  if (!buf) return sec_err::nomem(fn, long(kNameBuf));
  // At most 4095 bytes are copied, so the last zero from calloc remains as the terminator.
  std::strncpy(buf, name.c_str(), kNameBuf - 1);
  *filename = buf;
  return SEC_S_OK;
}

// Builds a live record from a host name and a token, with the name in UTF-8. The caller owns the
// new entry, and *entry is set only on success.
qk_int32_t sec__create_thl_entry(const char* hostname, const sec_buffer_s* htoken,
                                 sec_thl_entry_s** entry) {
  const char* fn = "sec__create_thl_entry";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(hostname));
  // The minimum length also keeps the unsigned subtraction for n below from wrapping. A token that
  // is all header passes and gives an empty identifier.
  if (!htoken || htoken->length < qk_int32_t(kTokenHeader) || !htoken->value)
    return sec_err::badparm(SEC_S_INTERNAL, fn, 2, uintptr_t(htoken));
  if (!entry || *entry) return sec_err::badparm(SEC_S_INTERNAL, fn, 3, uintptr_t(entry));
  size_t local_len = std::strlen(hostname) + 1, utf8_len = 0;
  char* utf8 = nullptr;
  qk_int32_t rc = sec__conv_str_to_utf8(hostname, &local_len, &utf8, &utf8_len);
  if (rc) return rc;
  // Counted in UTF-8 bytes without the NUL, which can be more than the characters in hostname.
  const qk_uint32_t m = qk_uint32_t(std::strlen(utf8));
  const qk_uint32_t n = qk_uint32_t(htoken->length) - kTokenHeader;
  const qk_uint32_t size = record_size(m, n);
  sec_thl_entry_s* e = alloc_entry(size);
  if (!e) {
    sec__safe_free(utf8, qk_uint32_t(utf8_len));
    return sec_err::nomem(fn, long(sizeof(sec_thl_entry_s) + data_size(size)));
  }
  const uint8_t* v = static_cast<const uint8_t*>(htoken->value);
  // A new record fills its slot exactly, so both sizes agree. They differ later if it is written
  // into a larger old slot, which keeps its own size in the file.
  e->thl_recsize = size;
  e->thl_length = size;
  e->thl_magic = kTokenMagic;
  e->thl_active = kActive;
  e->thl_idtype = qk::get_be32(v + sec_layout::kTokenTypeOff);
  e->thl_idlen = n;
  e->thl_namelen = m;
  std::memcpy(e->thl_nameid, utf8, m);
  e->thl_nameid[m] = 0;
  // The identifier starts right after the name's NUL. With a 5-byte name and a 10-byte identifier,
  // the name is at 0-4, the NUL at 5 and the identifier at 6-15.
  if (n) std::memcpy(e->thl_nameid + m + 1, v + sec_layout::kTokenKeyOff, n);
  sec__safe_free(utf8, qk_uint32_t(utf8_len));
  *entry = e;
  return SEC_S_OK;
}

// Reverses sec__create_thl_entry for the identifier part, finding it through thl_namelen. *htoken
// is written only on success.
qk_int32_t sec__create_token_from_entry(const sec_thl_entry_s* entry, sec_buffer_s** htoken) {
  if (!entry) return sec_err::badparm(SEC_S_INTERNAL, "sec__create_token_from_entry", 1);
  if (!htoken) return sec_err::badparm(SEC_S_INTERNAL, "sec__create_token_from_entry", 2);
  sec_buffer_s* t = nullptr;
  qk_int32_t rc = sec__create_hostid_token(entry->thl_nameid + entry->thl_namelen + 1,
                                           entry->thl_idlen, entry->thl_idtype, &t);
  if (rc == SEC_S_NOMEM) return sec_err::nomem("sec_get_host_token", long(entry->thl_idlen + 8));
  if (rc) return rc;
  *htoken = t;
  return SEC_S_OK;
}

// Reads the slot size first, checks it against the file, then reads the rest of the slot and
// decodes it. Success leaves the offset at the next slot. Struck-out and inactive records are
// returned too, so callers must test for them.
qk_int32_t sec__read_entry_from_thl(int thl_fd, sec_thl_entry_s** entry, qk_uint32_t* elen) {
  const char* fn = "sec__read_entry_from_thl";
  if (thl_fd < 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(thl_fd));
  if (!entry) return sec_err::badparm(SEC_S_INTERNAL, fn, 2);
  uint8_t word[4];
  size_t got = 0;
  while (got < 4) {
    ssize_t r = read(thl_fd, word + got, 4 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sec_err::internal("read", errno, fn);
    if (r == 0) break;
    got += size_t(r);
  }
  // No bytes at all is the regular end of the list; one to three bytes mean a record cut short.
  if (got == 0) {
    *entry = nullptr;
    if (elen) *elen = 0;
    return SEC_S_OK;
  }
  if (got < 4) return sec_err::corrupt();
  const qk_uint32_t size = qk::get_be32(word);
  // A slot too small for its header, or longer than what is left of the file, cannot be right.
  off_t pos = lseek(thl_fd, 0, SEEK_CUR);
  struct stat st;
  // Checked before the allocation, so a damaged size word cannot ask for a huge buffer. The 4
  // bytes already read are taken off: in a 100-byte file with a slot at 40, pos is 44 and 56 bytes
  // remain, so size may be at most 60.
  if (size < kHeader || pos < 0 || fstat(thl_fd, &st) != 0 ||
      uint64_t(size) - 4 > uint64_t(st.st_size) - uint64_t(pos))
    return sec_err::corrupt();
  std::vector<uint8_t> buf(size, 0);
  std::memcpy(buf.data(), word, 4);
  got = 4;
  while (got < size) {
    ssize_t r = read(thl_fd, buf.data() + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      wipe(buf);
      return sec_err::internal("read", errno, fn);
    }
    if (r == 0) break;
    got += size_t(r);
  }
  // The file can still end early if it was shortened after the fstat.
  if (got < size) {
    wipe(buf);
    return sec_err::corrupt();
  }
  sec_thl_entry_s* e = alloc_entry(size);
  if (!e) {
    wipe(buf);
    return sec_err::nomem("sec__read_entry_from_thl(2)", long(sizeof(sec_thl_entry_s) + size));
  }
  decode_entry(buf.data(), size, e);
  wipe(buf);
  // A live record must carry the magic and sizes that add up inside its slot, with the NUL
  // after its name; anything else would be read past its slot later.
  if (e->thl_length != 0) {
    // Added in 64 bits because the lengths come from the file: 0xFFFFFFF0 + 0x20 would wrap to
    // 0x10 in 32 bits and could pass. Once the sum matches a length within the slot, the index
    // thl_namelen in the NUL test is within the block.
    const uint64_t want = uint64_t(record_size(0, 0)) + e->thl_namelen + e->thl_idlen;
    if (e->thl_magic != kTokenMagic || e->thl_length > size || want != e->thl_length ||
        e->thl_nameid[e->thl_namelen] != 0) {
      free_entry(e);
      return sec_err::corrupt();
    }
  }
  if (elen) *elen = size;
  *entry = e;
  return SEC_S_OK;
}

// Scans slot by slot from the start of the file. On success the caller owns *entry and the offset
// is back at the record, which is where the deactivate, strikeout and replace routines expect it.
qk_int32_t sec__find_host_in_thl(const char* hostname, int thl_fd, sec_thl_entry_s** entry) {
  const char* fn = "sec__find_host_in_thl";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_INTERNAL, fn, 1);
  if (thl_fd < 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 2, uintptr_t(thl_fd));
  if (!entry) return sec_err::badparm(SEC_S_INTERNAL, fn, 3);
  size_t local_len = std::strlen(hostname) + 1, utf8_len = 0;
  char* utf8 = nullptr;
  qk_int32_t rc = sec__conv_str_to_utf8(hostname, &local_len, &utf8, &utf8_len);
  if (rc) return rc;
  qk_uint32_t start = 0;
  rc = sec__seek_in_file(thl_fd, 0, 0, fn, &start);
  while (!rc) {
    sec_thl_entry_s* e = nullptr;
    rc = sec__read_entry_from_thl(thl_fd, &e, nullptr);
    if (rc) break;
    if (!e) {
      rc = sec_err::set(SEC_S_NOHOST, SEC_MSG_NOTOKEN, {hostname});
      break;
    }
    // Inactive and struck-out records are passed over, so an old inactive record of the same host
    // does not hide a later live one.
    if (present(e) && ascii_casecmp(reinterpret_cast<const char*>(e->thl_nameid), utf8) == 0) {
      rc = sec__seek_in_file(thl_fd, start, 0, fn, nullptr);
      if (rc) {
        free_entry(e);
        break;
      }
      *entry = e;
      break;
    }
    free_entry(e);
    // Reading consumed the whole slot, so the present offset is the start of the next one. It is
    // kept because the next read moves past it.
    rc = current_offset(thl_fd, fn, &start);
  }
  sec__safe_free(utf8, qk_uint32_t(utf8_len));
  return rc;
}

// Works on the record at the current offset and overwrites its active word alone; the name and
// identifier stay. The offset returns to the record's start so that another edit can follow.
qk_int32_t sec__deactivate_thl_entry(const char* thl_file, int thl_fd) {
  const char* fn = "sec__deactivate_thl_entry";
  if (thl_fd < 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 2, uintptr_t(thl_fd));
  qk_uint32_t o = 0;
  qk_int32_t rc = current_offset(thl_fd, fn, &o);
  if (!rc) rc = sec__seek_in_file(thl_fd, o + kActiveOff, 0, fn, nullptr);
  uint8_t w[4];
  qk::put_be32(w, kInactive);
  if (!rc) rc = sec__write_to_file(thl_file, thl_fd, w, 4, fn);
  if (!rc) rc = sec__seek_in_file(thl_fd, o, 0, fn, nullptr);
  return rc;
}

// `length` is the size of the whole slot, not of the record in it. The slot's own size word is
// left alone, since readers need it to step over the cleared slot.
qk_int32_t sec__strikeout_thl_entry(qk_uint32_t length, const char* thl_file, int thl_fd) {
  const char* fn = "sec__strikeout_thl_entry";
  if (thl_fd < 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 3, uintptr_t(thl_fd));
  if (length < kHeader) return sec_err::badparm(SEC_S_INTERNAL, fn, 1, length);
  qk_uint32_t o = 0;
  qk_int32_t rc = current_offset(thl_fd, fn, &o);
  uint8_t zero4[4] = {};
  // The length goes first: with a zero length, sec__read_entry_from_thl no longer checks the magic
  // and sizes, so a partly cleared slot can still be stepped over.
  if (!rc) rc = sec__seek_in_file(thl_fd, o + kLengthOff, 0, fn, nullptr);
  if (!rc) rc = sec__write_to_file(thl_file, thl_fd, zero4, 4, fn);
  if (!rc) rc = sec__seek_in_file(thl_fd, o + kStrikeFrom, 0, fn, nullptr);
  if (!rc) {
    std::vector<uint8_t> zeros(length - kStrikeFrom, 0);
    rc = sec__write_to_file(thl_file, thl_fd, zeros.data(), qk_uint32_t(zeros.size()), fn);
  }
  if (!rc) rc = sec__seek_in_file(thl_fd, o, 0, fn, nullptr);
  return rc;
}

// Appends when the offset is at the end of the file, otherwise writes into the slot at the offset.
// In the second case the caller must make sure that the record fits, as the slot's size is not
// read here.
qk_int32_t sec__write_host_to_thl(const sec_thl_entry_s* entry, const char* thl_file, int thl_fd) {
  const char* fn = "sec__write_host_to_thl";
  if (!entry || entry->thl_magic != kTokenMagic || entry->thl_recsize < kHeader)
    return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(entry));
  if (thl_fd < 0) return sec_err::badparm(SEC_S_INTERNAL, fn, 3, uintptr_t(thl_fd));
  qk_uint32_t o = 0, end = 0;
  qk_int32_t rc = current_offset(thl_fd, fn, &o);
  if (!rc) rc = sec__seek_in_file(thl_fd, 0, 2, fn, &end);
  if (rc) return rc;
  std::vector<uint8_t> rec = encode_entry(entry);
  if (o == end) {
    // Only an append makes the file grow, so only this branch tests for space. The seek that found
    // `end` has already put the offset there.
    rc = sec__test_filesys_space(thl_file, thl_fd, qk_int32_t(rec.size()));
    if (!rc) rc = sec__write_to_file(thl_file, thl_fd, rec.data(), qk_uint32_t(rec.size()), fn);
  } else {
    // Inside the file: the slot keeps its first word, its own size.
    rc = sec__seek_in_file(thl_fd, o + 4, 0, fn, nullptr);
    if (!rc)
      rc = sec__write_to_file(thl_file, thl_fd, rec.data() + 4, qk_uint32_t(rec.size() - 4), fn);
  }
  wipe(rec);
  if (!rc) rc = sec__seek_in_file(thl_fd, o, 0, fn, nullptr);
  return rc;
}

// Expects the offset at the start of the old record and, on success, leaves it there, even when
// the new record went to the end.
qk_int32_t sec__replace_host_in_thl(const sec_thl_entry_s* oldentry,
                                    const sec_thl_entry_s* newentry, const char* thl_file,
                                    int thl_fd) {
  const char* fn = "sec__replace_host_in_thl";
  if (!oldentry || oldentry->thl_magic != kTokenMagic)
    return sec_err::badparm(SEC_S_INTERNAL, fn, 1, uintptr_t(oldentry));
  if (!newentry || newentry->thl_magic != kTokenMagic)
    return sec_err::badparm(SEC_S_INTERNAL, fn, 2, uintptr_t(newentry));
  // Deactivated and struck out first: a failure before the new record is written leaves the
  // host without an entry, never with two.
  qk_int32_t rc = sec__deactivate_thl_entry(thl_file, thl_fd);
  if (!rc) rc = sec__strikeout_thl_entry(oldentry->thl_recsize, thl_file, thl_fd);
  if (rc) return rc;
  // With an old slot of 80 bytes, a 72-byte record goes into it and the slot stays 80 long, its
  // tail already zeroed by the strikeout. A 96-byte record is appended, and the old slot remains
  // as a struck-out gap.
  if (newentry->thl_recsize > oldentry->thl_recsize) {
    qk_uint32_t o = 0;
    rc = current_offset(thl_fd, fn, &o);
    // Being at the end is what makes sec__write_host_to_thl append.
    if (!rc) rc = sec__seek_in_file(thl_fd, 0, 2, fn, nullptr);
    if (!rc) rc = sec__write_host_to_thl(newentry, thl_file, thl_fd);
    if (!rc) rc = sec__seek_in_file(thl_fd, o, 0, fn, nullptr);
    return rc;
  }
  return sec__write_host_to_thl(newentry, thl_file, thl_fd);
}

// Makes one change: lock the list, copy it to a temporary, edit the copy, flush it and rename it
// over the list. Until the rename, a failure drops the copy and leaves the list's contents as they
// were. The entry is only read and stays the caller's.
qk_int32_t sec__modify_thl(const char* hostname, const sec_thl_entry_s* newentry, int recopts) {
  const char* fn = "sec__modify_thl";
  const bool record = recopts & SEC_THL_RECORD, deactivate = recopts & SEC_THL_DEACTIVATE;
  // Equal means both options or neither. The flush bit takes no part in the test.
  if (record == deactivate) return sec_err::badparm(SEC_S_INTERNAL, fn, 3, uintptr_t(recopts));
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_INTERNAL, fn, 1);
  if (record && (!newentry || newentry->thl_magic != kTokenMagic))
    return sec_err::badparm(SEC_S_INTERNAL, fn, 2, uintptr_t(newentry));
  char* cname = nullptr;
  qk_int32_t rc = sec__get_thl_filename(&cname);
  if (rc) return rc;
  const std::string name = cname;
  sec__safe_free(cname, kNameBuf);
  rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl);
  if (rc) return rc;

  // Taken before the mode is changed, so that one thread's restore_mode cannot make the list
  // read-only while another thread is about to open it.
  std::lock_guard<std::mutex> serial(g_modify_mutex);
  rc = sec__change_file_perms(name.c_str(), 0644);
  if (rc) return rc;
  auto restore_mode = [&]() { chmod(name.c_str(), 0444); };

  // Lock the list; a lock obtained on a file that another change has meanwhile replaced
  // belongs to the old version, so open the new one and lock again.
  int fd = -1;
  struct stat st;
  // A process that waited for the lock while another renamed its copy wakes up holding the old
  // inode; stat on the name then shows a different one. The loop gives up at the 101st mismatch.
  for (int attempt = 0;; ++attempt) {
    rc = sec__open_file(name.c_str(), 1, &fd);
    if (rc) {
      restore_mode();
      return rc;
    }
    rc = sec__writelock_file(fd, fn);
    if (rc) {
      sec__close_file(&fd);
      restore_mode();
      return rc;
    }
    struct stat now;
    if (fstat(fd, &st) == 0 && stat(name.c_str(), &now) == 0 && st.st_ino == now.st_ino &&
        st.st_dev == now.st_dev)
      break;
    sec__unlock_file(fd, fn);
    sec__close_file(&fd);
    if (attempt >= 100) {
      restore_mode();
      return sec_err::set(SEC_S_LOCKED, SEC_MSG_LOCK, {fn});
    }
  }

  // The copy the change is made on, beside the list so that the rename stays in one file
  // system.
  std::string tmpl = name.substr(0, 4080) + ".tmpXXXXXX";
  std::vector<char> tmpname(tmpl.begin(), tmpl.end());
  tmpname.push_back(0);
  int tfd = -1;
  // Common exit for failures once the lock is held. The temporary is removed before the lock is
  // released. Calls that pass errno read it before this body runs, so close and unlink cannot
  // disturb it.
  auto finish = [&](qk_int32_t result) {
    if (tfd >= 0) {
      close(tfd);
      unlink(tmpname.data());
    }
    sec__unlock_file(fd, fn);
    sec__close_file(&fd);
    restore_mode();
    return result;
  };
  // The copy needs as much room as the whole list, so this is tested before the temporary is
  // created.
  rc = sec__test_filesys_space(name.c_str(), fd, qk_int32_t(st.st_size > 0 ? st.st_size : 0));
  if (rc) return finish(rc);
  tfd = mkostemp(tmpname.data(), O_CLOEXEC);
  if (tfd < 0) {
    rc = temp_errno(errno, name.c_str(), "mkstemp", fn);
    return finish(rc);
  }
  {
    std::vector<uint8_t> copy(size_t(st.st_size), 0);
    size_t got = 0;
    if (lseek(fd, 0, SEEK_SET) < 0) return finish(sec_err::internal("lseek", errno, fn));
    while (got < copy.size()) {
      ssize_t r = read(fd, copy.data() + got, copy.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return finish(sec_err::internal("read", errno, fn));
      if (r == 0) break;
      got += size_t(r);
    }
    // Keeps just the bytes really read, so a file that ended early does not gain a zero-filled
    // tail.
    copy.resize(got);
    rc = sec__write_to_file(name.c_str(), tfd, copy.data(), qk_uint32_t(copy.size()), fn);
    wipe(copy);
    if (rc) return finish(rc);
  }

  sec_thl_entry_s* found = nullptr;
  // Searching the copy also sets its offset to the record, which both edits below rely on.
  rc = sec__find_host_in_thl(hostname, tfd, &found);
  if (deactivate) {
    // Deleting a host that has no live record keeps the SEC_S_NOHOST from the search, and the list
    // is not replaced.
    if (!rc) rc = sec__deactivate_thl_entry(name.c_str(), tfd);
  } else if (rc == 0) {
    rc = sec__replace_host_in_thl(found, newentry, name.c_str(), tfd);
  } else if (rc == SEC_S_NOHOST) {
    rc = sec__seek_in_file(tfd, 0, 2, fn, nullptr);
    if (!rc) rc = sec__write_host_to_thl(newentry, name.c_str(), tfd);
  }
  free_entry(found);
  if (rc) return finish(rc);

  // Every change is flushed before it replaces the list, whatever the flush option says: a
  // renamed file whose data never reached the disk could come back empty after a crash.
  if (fsync(tfd) != 0) return finish(temp_errno(errno, name.c_str(), "fsync", fn));
  // The mode is set before the rename, so the list is already read-only when it appears under its
  // name. That is why the success path does not call restore_mode.
  if (fchmod(tfd, 0444) != 0) return finish(temp_errno(errno, name.c_str(), "fchmod", fn));
  if (fchown(tfd, st.st_uid, st.st_gid) != 0) {
    // Only root may give the file away; the list keeps the owner of whoever changes it then.
  }
  // rename swaps the name atomically: another process opening the list gets either the whole old
  // file or the whole new one.
  if (rename(tmpname.data(), name.c_str()) != 0)
    return finish(temp_errno(errno, name.c_str(), "rename", fn));
  close(tfd);
  tfd = -1;
  // Flushing the directory makes the rename itself last through a crash. Failures are ignored here
  // because the new list is already in place.
  int dfd = open(dir_of(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  // Released only after the rename, so that a waiting process finds the inode changed and opens
  // the new list.
  sec__unlock_file(fd, fn);
  sec__close_file(&fd);
  return SEC_S_OK;
}

// Looks the host up under a shared file lock. *htoken must be null on entry, and the caller owns
// the token returned.
qk_int32_t sec_get_host_token(const char* hostname, sec_buffer_s** htoken) {
  const char* fn = "sec_get_host_token";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(hostname));
  if (!htoken || *htoken) return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(htoken));
  char* name = nullptr;
  qk_int32_t rc = sec__get_thl_filename(&name);
  if (rc) return rc;
  rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl);
  int fd = -1;
  if (!rc) rc = sec__open_file(name, 0, &fd);
  if (!rc) {
    rc = sec__readlock_file(fd, fn);
    if (!rc) {
      sec_thl_entry_s* e = nullptr;
      rc = sec__find_host_in_thl(hostname, fd, &e);
      // The entry is a private copy in memory, so the lock is not needed while the token is built.
      sec__unlock_file(fd, fn);
      if (!rc) rc = sec__create_token_from_entry(e, htoken);
      free_entry(e);
    }
    sec__close_file(&fd);
  }
  sec__safe_free(name, kNameBuf);
  return rc;
}

// Records the token for the host, replacing its live record if there is one. The token is copied
// into a temporary entry, which is freed here whatever the outcome.
qk_int32_t sec_store_host_token(const char* hostname, const sec_buffer_s* htoken) {
  const char* fn = "sec_store_host_token";
  if (!hostname || !*hostname) return sec_err::badparm(SEC_S_BADARG, fn, 1, uintptr_t(hostname));
  if (!htoken || htoken->length < qk_int32_t(kTokenHeader) || !htoken->value)
    return sec_err::badparm(SEC_S_BADARG, fn, 2, uintptr_t(htoken));
  sec_thl_entry_s* e = nullptr;
  qk_int32_t rc = sec__create_thl_entry(hostname, htoken, &e);
  if (rc) return rc;
  rc = sec__modify_thl(hostname, e, SEC_THL_RECORD | SEC_THL_FLUSH);
  free_entry(e);
  return rc;
}

// Marks the record inactive and does not free its slot. Storing the same host again later appends
// a new record, because the search skips the inactive one.
qk_int32_t sec_delete_host_token(const char* hostname) {
  if (!hostname || !*hostname)
    return sec_err::badparm(SEC_S_BADARG, "sec_delete_host_token", 1, uintptr_t(hostname));
  return sec__modify_thl(hostname, nullptr, SEC_THL_DEACTIVATE | SEC_THL_FLUSH);
}

}  // extern "C"
