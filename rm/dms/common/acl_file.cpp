/*
 * Edits one stanza of an access control file by streaming the old file line by line into a
 * temporary file and renaming that over the original. The add, delete and delete-stanza calls
 * share one driver, which takes a process mutex and a lock file, opens both files, copies up to
 * the stanza, rewrites it, copies the rest and swaps. The steps pass the current line along in a
 * shared buffer, so a line read but not yet copied must be written or deliberately dropped before
 * the next read. Any failure before the rename leaves the existing file's content in place.
 */
#include "rm/dms/common/acl_file.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/qk/path.h"

// Shared by all ACLFile objects in the process, because fcntl record locks belong to the process
// and would not keep two of its threads apart.
std::mutex ACLFile::_file_mutex;

namespace {

// Leaves room for 512 characters and the terminator; a longer piece is refused, not cut.
constexpr size_t kPieceSize = 513;  // buffer of one formatted piece
constexpr int kLockTries = 3;

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The target needs max + 1 bytes. Longer text is cut silently, and null is stored as empty text.
void copy_text(char* to, const char* from, size_t max) {
  if (!from) from = "";
  size_t n = strnlen(from, max);
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// An identity the reader takes as one word of an entry line and nothing more.
bool safe_identity(const char* s) {
  if (!*s) return false;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // A single slash is accepted but a double one is not: "a/b" passes and "a//b" is refused.
    if (is_space(c) || is_control(c) || c == '#' || (c == '/' && p[1] == '/')) return false;
  }
  return true;
}

// A comment that stays on its line (a tab is harmless after "#").
bool safe_comment(const char* s) {
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_control(c) && c != '\t') return false;
  }
  return true;
}

// A name that the editor and the reader both take as a stanza header and its first word.
bool safe_stanza_name(const char* s) {
  // A header is recognised only by a letter in its first column, so a stanza written under any
  // other name could not be found again.
  if (!is_letter(static_cast<unsigned char>(*s))) return false;
  for (const char* p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (is_space(c) || is_control(c) || c == '#' || (c == '/' && p[1] == '/')) return false;
  }
  return true;
}

}  // namespace

const char* get_permission_type(ACLFile::PermissionType type) {
  switch (type) {
    case ACLFile::PERM_CLASS:
      return "C";
    case ACLFile::PERM_RESOURCE:
      return "R";
    case ACLFile::PERM_BOTH:
      return "*";
  }
  return "";
}

// LEVEL_NONE yields empty text, which the entry format pads to two blanks, so the line keeps its
// columns.
const char* get_permission_level(ACLFile::PermissionLevel level) {
  switch (level) {
    case ACLFile::LEVEL_NONE:
      return "";
    case ACLFile::LEVEL_READ:
      return "r";
    case ACLFile::LEVEL_WRITE:
      return "w";
    case ACLFile::LEVEL_READ_WRITE:
      return "rw";
  }
  return "";
}

void StanzaEntry::init(const char* id, ACLFile::PermissionType t, ACLFile::PermissionLevel l,
                       const char* c) {
  copy_text(identity, id, kMaxText);
  type = t;
  level = l;
  copy_text(comment, c, kMaxText);
}

void StanzaEntry::dump() const {
  std::printf("[%s][%d][%d][%s]\n", identity, int(type), int(level), comment);
}

ACLFile::ACLFile(const char* file) {
  std::string name = file ? std::string(file) : qk::path(kDefaultFile);
  // An overlong name is remembered rather than cut, since a cut name could point at another file;
  // opening then answers ACL_NO_FILE.
  if (name.size() > kMaxName) {
    _name_too_long = true;
    return;
  }
  copy_text(_file_name, name.c_str(), kMaxName);
}

ACLFile::~ACLFile() {
  _closeFiles();
  std::free(_line);
}

int ACLFile::AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count) {
  return _processFile(stanza, entries, count, MODE_ADD);
}

int ACLFile::DeleteEntries(const char* stanza, const char* const* identities, int count) {
  std::vector<StanzaEntry> entries;
  try {
    entries.resize(count > 0 ? size_t(count) : 0);
  } catch (const std::bad_alloc&) {
    // Returned before any lock is taken, so there is nothing to undo.
    return -1;
  }
  // Deletion compares identities only; the type, level and comment are fillers.
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i].init(identities[i], PERM_BOTH, LEVEL_READ, "");
  return _processFile(stanza, entries.data(), int(entries.size()), MODE_DELETE);
}

int ACLFile::DeleteStanza(const char* stanza) {
  return _processFile(stanza, nullptr, 0, MODE_DELETE_STANZA);
}

int ACLFile::_processFile(const char* stanza, const StanzaEntry* entries, int count, int mode) {
  if (!stanza) stanza = "";
  if (count < 0 || (count > 0 && !entries)) count = 0;
  // On failure the lock step has already given back the mutex, so returning directly is right.
  // Past this point every path must reach the close and release calls at the end.
  if (int rc = _aquireFileLocks()) return rc;
  int rc = _openFiles();
  if (rc == ACL_OK) {
    bool found = false;
    rc = _copy_till_stanza_found(stanza, &found);
    if (rc == ACL_OK && found) {
      // The header is still in the line buffer. Copying it keeps the stanza; skipping the copy is
      // what removes the header in delete-stanza mode.
      if (mode != MODE_DELETE_STANZA && _copyLine() != 0) rc = ACL_COPY_FAILED;
      // New entries go directly under the header, before the old lines are filtered. An update is
      // therefore a fresh line here plus the removal of the old line of that identity below.
      if (rc == ACL_OK && mode == MODE_ADD) rc = _print_all_entries(entries, count);
      bool at_header = false;
      if (rc == ACL_OK) rc = _copy_stanza_to_outfile(entries, count, mode, &at_header);
      if (rc == ACL_OK && at_header) {
        // The next stanza's header was read to detect the end of this one and must be written
        // before another read overwrites it.
        if (_copyLine() != 0) rc = ACL_SWAP_FAILED;
        while (rc == ACL_OK) {
          int r = _readLine();
          if (r == 0) break;
          if (r < 0 || _copyLine() != 0) rc = ACL_COPY_FAILED;
        }
      }
    } else if (rc == ACL_OK && mode == MODE_ADD) {
      // A last line without its line end would otherwise run into the new header.
      if (!_last_line_ended && _printToFile("\n") != 0) rc = ACL_SWAP_FAILED;
      // The name is checked only here, where it becomes a new header; a lookup merely compares it.
      if (rc == ACL_OK && (!safe_stanza_name(stanza) || _printToFile("%s\n", stanza) != 0))
        rc = ACL_SWAP_FAILED;
      if (rc == ACL_OK) rc = _print_all_entries(entries, count);
      if (rc == ACL_OK) {
        // A newly created stanza also gets these two entries, after the caller's own. An existing
        // stanza does not.
        StanzaEntry defaults[2];
        defaults[0].init("root@LOCALHOST", PERM_BOTH, LEVEL_READ_WRITE,
                         "root on this node always has access");
        defaults[1].init("LOCALHOST", PERM_BOTH, LEVEL_READ,
                         "every one else on this node can read only");
        rc = _print_all_entries(defaults, 2);
      }
    }
    // Reached also when a deletion found no stanza; the file is then replaced by an identical
    // copy.
    if (rc == ACL_OK) rc = _SwapFiles();
  }
  _closeFiles();
  // Released last, so that the whole read, rewrite and rename is one step to other users of the
  // lock.
  _releaseFileLocks();
  return rc;
}

int ACLFile::_aquireFileLocks() {
  // On success the mutex stays locked until _releaseFileLocks; each failure path here unlocks it.
  _file_mutex.lock();
  std::string lock = qk::path(kLockFile);
  qk::make_parent_dirs(lock, 0755);
  // O_EXCL tells a new lock file from an existing one, so only its creator sets the mode. With a
  // umask of 022, open alone would give 0640 instead of 0660.
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd >= 0)
    ::fchmod(fd, 0660);  // whatever the umask
  else if (errno == EEXIST)
    fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    _file_mutex.unlock();
    return ACL_NO_LOCK;
  }
  // F_SETLK does not wait, so a lock held elsewhere is tried three times with a second's sleep
  // after each, about three seconds in all.
  for (int tries = 0; tries < kLockTries; ++tries) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (::fcntl(fd, F_SETLK, &fl) == 0) {
      _lock_fd = fd;
      return ACL_OK;
    }
    // Only these two codes mean that another process holds the lock; waiting would not help with
    // others.
    if (errno != EACCES && errno != EAGAIN) break;
    ::sleep(1);
  }
  ::close(fd);
  _file_mutex.unlock();
  return ACL_NO_LOCK;
}

void ACLFile::_releaseFileLocks() {
  if (_lock_fd < 0) return;
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(_lock_fd, F_SETLK, &fl);
  ::close(_lock_fd);
  _lock_fd = -1;
  _file_mutex.unlock();
}

// When stat fails, error carries its errno and empty is left untouched, which lets the caller tell
// a missing file from one it cannot examine.
bool ACLFile::_fileExists(const char* name, bool* empty, int* error) {
  struct stat st {};
  if (::stat(name, &st) != 0) {
    *error = errno;
    return false;
  }
  *empty = st.st_size == 0;
  *error = 0;
  return true;
}

// Puts the shipped default in place of the file through the temporary file, so that a reader
// never sees a partial copy. On failure the (missing or empty) file is removed.
bool ACLFile::_copyDefaultFile() {
  std::string shipped = qk::path(kShippedFile);
  bool ok = false;
  int in = ::open(shipped.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat src {};
  if (in >= 0 && ::fstat(in, &src) == 0 && S_ISREG(src.st_mode)) {
    // The copy stays private to its owner until it is complete, then takes the shipped file's
    // permission bits.
    int out = ::open(_temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out >= 0) {
      ok = true;
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // A write may take fewer bytes than asked, so the rest of the block is offered again from
        // off.
        for (ssize_t off = 0; off < n && ok;) {
          ssize_t w = ::write(out, buf + off, size_t(n - off));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0)
            ok = false;
          else
            off += w;
        }
        if (!ok) break;
      }
      // Synced before the rename, so the final name does not come to stand for data still
      // unwritten after a crash.
      ok = ok && ::fchmod(out, src.st_mode & 0777) == 0 && ::fsync(out) == 0;
      // The close comes first in the expression so that it runs even when the copy has already
      // failed.
      ok = ::close(out) == 0 && ok;
      ok = ok && ::rename(_temp_name, _file_name) == 0;
      if (!ok) ::unlink(_temp_name);
    }
  }
  if (in >= 0) ::close(in);
  // The copy counts only when both files are there with the same size.
  struct stat a {
  }, b{};
  ok = ok && ::stat(shipped.c_str(), &a) == 0 && ::stat(_file_name, &b) == 0 &&
       a.st_size == b.st_size;
  if (!ok) ::unlink(_file_name);
  return ok;
}

int ACLFile::_openFiles() {
  if (_name_too_long || !_file_name[0]) return ACL_NO_FILE;
  std::snprintf(_temp_name, sizeof _temp_name, "%s.%s", _file_name, "new_file");
  bool empty = false;
  int error = 0;
  // Only a missing file may be replaced by the default. Any other stat error stops here, so that
  // an existing file is not overwritten.
  if (!_fileExists(_file_name, &empty, &error) && error != ENOENT) return ACL_NO_FILE;
  if ((error == ENOENT || empty) && !_copyDefaultFile()) return ACL_NO_FILE;
  _in = std::fopen(_file_name, "re");
  if (!_in) return ACL_NO_FILE;
  std::rewind(_in);
  struct stat st {};
  mode_t mode = ::fstat(fileno(_in), &st) == 0 ? (st.st_mode & 07777) : 0644;
  int fd = ::open(_temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, mode);  // the new file keeps the permissions of the old one
  _out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (!_out) {
    // When fdopen fails, the descriptor still belongs to this function and _closeFiles does not
    // know it.
    if (fd >= 0) ::close(fd);
    _closeFiles();
    return ACL_NO_FILE;
  }
  // Reset for each operation, as the object may be used again after a file whose last line had no
  // line end.
  _last_line_ended = true;
  return ACL_OK;
}

void ACLFile::_closeFiles() {
  if (_in) std::fclose(_in);
  if (_out) std::fclose(_out);
  _in = _out = nullptr;
}

// Answers 1 for a line, 0 at the end of the file and -1 on a read error. The buffer is reused and
// may move, so pointers into it do not outlive the next call.
int ACLFile::_readLine() {
  errno = 0;
  _line_len = ::getline(&_line, &_line_cap, _in);
  if (_line_len < 0) return std::ferror(_in) ? -1 : 0;
  _last_line_ended = _line[_line_len - 1] == '\n';
  return 1;
}

// Writes one formatted piece; it must fit the piece buffer and reach the file whole.
int ACLFile::_printToFile(const char* format, ...) {
  char buf[kPieceSize];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length it needed, so 513 or more means the text was cut, and nothing is
  // written.
  if (n < 0 || size_t(n) >= sizeof buf) return -1;
  if (std::fwrite(buf, 1, size_t(n), _out) != size_t(n) || std::fflush(_out) != 0) return -1;
  return 0;
}

// Copies the line last read as it stands.
int ACLFile::_copyLine() {
  // Written by length rather than as a string, so a null byte inside the line survives.
  size_t n = size_t(_line_len);
  if (std::fwrite(_line, 1, n, _out) != n || std::fflush(_out) != 0) return -1;
  return 0;
}

const char* ACLFile::_first_token(char* word, size_t size) const {
  const char* p = _line;
  const char* end = _line + _line_len;
  while (p < end && is_space(static_cast<unsigned char>(*p))) ++p;
  size_t n = 0;
  while (p < end && !is_space(static_cast<unsigned char>(*p))) {
    // Keeps one byte for the terminator; the excess of a longer word is skipped. Callers pass the
    // line length plus one, so their words are never cut.
    if (n + 1 < size) word[n++] = *p;
    ++p;
  }
  word[n] = '\0';
  return word;
}

bool ACLFile::_lineIsStanzaHeader() const {
  return _line_len > 0 && is_letter(static_cast<unsigned char>(_line[0]));
}

// Only a "#" in the first column counts. An indented "# note" is an ordinary line and goes when
// its stanza is deleted.
bool ACLFile::_lineIsComment() const { return _line_len > 0 && _line[0] == '#'; }

// On success with found set, the header is in the line buffer and not yet copied; everything
// before it has been written.
int ACLFile::_copy_till_stanza_found(const char* stanza, bool* found) {
  *found = false;
  for (;;) {
    int r = _readLine();
    if (r == 0) return ACL_OK;
    if (r < 0) return ACL_COPY_FAILED;
    if (_lineIsStanzaHeader()) {
      // A name longer than any word compared cannot match a cut word.
      std::string word(size_t(_line_len) + 1, '\0');
      _first_token(word.data(), word.size());
      // The whole first word must match, with case, unlike identities, which ignore case.
      if (std::strcmp(word.c_str(), stanza) == 0) {
        *found = true;
        return ACL_OK;
      }
    }
    if (_copyLine() != 0) return ACL_COPY_FAILED;
  }
}

int ACLFile::_entry_exists(const char* identity, const StanzaEntry* entries, bool* struck,
                           int count) const {
  // Entries already struck are passed over, so an identity given twice can remove two of its
  // lines.
  for (int i = 0; i < count; ++i)
    if (!struck[i] && strncasecmp(identity, entries[i].identity, StanzaEntry::kMaxText) == 0)
      return i;
  return -1;
}

int ACLFile::_copy_stanza_to_outfile(const StanzaEntry* entries, int count, int mode,
                                     bool* at_header) {
  *at_header = false;
  // Each given entry removes at most one line: the first of its identity.
  std::unique_ptr<bool[]> struck(new bool[size_t(count > 0 ? count : 0) + 1]());
  for (;;) {
    int r = _readLine();
    if (r == 0) return ACL_OK;
    if (r < 0) return ACL_COPY_FAILED;
    if (_lineIsStanzaHeader()) {
      *at_header = true;
      return ACL_OK;
    }
    bool keep = true;
    // Comment lines are kept in every mode, even when their stanza is deleted; they then follow
    // whatever precedes it.
    if (!_lineIsComment()) {
      if (mode == MODE_DELETE_STANZA) {
        keep = false;
      } else {
        std::string word(size_t(_line_len) + 1, '\0');
        // A blank line has no first word and is kept, except in delete-stanza mode.
        if (*_first_token(word.data(), word.size())) {
          int i = _entry_exists(word.c_str(), entries, struck.get(), count);
          if (i >= 0) {
            struck[i] = true;
            keep = false;
          }
        }
      }
    }
    if (keep && _copyLine() != 0) return ACL_COPY_FAILED;
  }
}

int ACLFile::_print_all_entries(const StanzaEntry* entries, int count) {
  // One refused entry does not stop the others from being written, but the error remains and
  // prevents the swap.
  int rc = ACL_OK;
  for (int i = 0; i < count; ++i)
    if (_print_entry(entries[i]) != 0) rc = ACL_COPY_FAILED;
  return rc;
}

int ACLFile::_print_entry(const StanzaEntry& e) {
  // Checked before the first write, so a refused entry leaves no half line behind.
  if (!safe_identity(e.identity) || !safe_comment(e.comment)) return -1;
  // The leading tab keeps the line from being read as a header. The identity is right-aligned in
  // 30 columns: "root@LOCALHOST" has 14 characters and gets 16 blanks before it.
  if (_printToFile("\t%30s\t%s %-2s", e.identity, get_permission_type(e.type),
                   get_permission_level(e.level)) != 0)
    return -1;
  // A separate piece, so that the comment has the 512 character limit to itself.
  return _printToFile(" # %s\n", e.comment);
}

int ACLFile::_SwapFiles() {
  // Made once per object: after several edits through the same object, ".orig" still holds the
  // content from before the first.
  if (!_backup_made) {
    bool empty = false;
    int error = 0;
    if (!_fileExists(_file_name, &empty, &error)) return ACL_SWAP_FAILED;
    if (!empty) {
      char backup[kMaxName + 16];
      std::snprintf(backup, sizeof backup, "%s.orig", _file_name);
      // link does not replace an existing name, so an earlier backup must go first; its absence is
      // fine.
      if (::unlink(backup) != 0 && errno != ENOENT) return ACL_SWAP_FAILED;
      // A hard link costs no copying. The later rename moves only the main name to the new file,
      // and the old content stays reachable under ".orig".
      if (::link(_file_name, backup) != 0) return ACL_SWAP_FAILED;
    }
    _backup_made = true;
  }
  if (std::fflush(_out) != 0 || ::fdatasync(fileno(_out)) != 0) return ACL_SWAP_FAILED;
  struct stat st {};
  // An empty result is never swapped in. Deleting the only stanza of a file that holds nothing
  // else therefore ends in ACL_SWAP_FAILED and changes nothing.
  if (::fstat(fileno(_out), &st) != 0 || st.st_size == 0) return ACL_SWAP_FAILED;
  // rename replaces the name in one step, so a reader opening the file gets either the old content
  // or the new, never a mixture.
  if (::rename(_temp_name, _file_name) != 0) return ACL_SWAP_FAILED;
  return ACL_OK;
}
