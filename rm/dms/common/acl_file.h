// The access-control file of the monitoring daemon (qkqor.acls) and its editor.
//
// The file is a list of stanzas, one per resource class (or OTHER, DEFAULT), each a header
// line (the stanza name in column 1) followed by entry lines that grant a user identity access
// to the class, its resources or both:
//
//   ZOV.ManagedNode
//   \t                root@LOCALHOST\t* rw # root on this node always has access
//
// The monitoring daemon only reads the file; the editor is the one writer. Every edit copies
// the file line by line into a temporary file ("<file>.new_file"), rewriting the one stanza
// being changed, and renames the temporary file over the file after a hard link to the
// previous content has been kept as the backup ("<file>.orig", once per editor object). A
// reader therefore sees either the old or the new file, never a half-written one, and the
// file is never changed in place. Edits are serialised within the process by a class-wide
// mutex and between processes by a write lock on the fixed lock file
// qk::path("/var/qk/lck/qkqor.acls.lock"), whichever file is edited. A missing or empty file
// is first replaced by the shipped default qk::path("/usr/sbin/talm/cfg/qkqor.acls").
//
// Lines are classified whole: a header begins with an ASCII letter (its first word is the
// stanza name, compared exactly), a comment begins with "#", anything else is a body line of
// the stanza above it (lines before the first header are a preamble of no stanza). The
// identity of a body line is its first word, compared with entry identities without regard to
// case over at most 128 characters. Lines that an edit does not touch are copied byte for
// byte, whatever their length.
//
// The editor writes no messages: every edit reports through its result code. After a
// successful edit the caller asks the monitoring daemon to re-read the file (refreshqor).
//
// Thread safety: editor objects may be used from several threads (each object by one thread
// at a time); the class-wide mutex serialises their edits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

struct StanzaEntry;

class ACLFile {
 public:
  // What an entry covers (4 bytes).
  enum PermissionType : int32_t {
    PERM_CLASS = 0,     // "C": the resource class
    PERM_RESOURCE = 1,  // "R": the resources of the class
    PERM_BOTH = 2,      // "*": both
  };
  // The permission an entry grants (4 bytes).
  enum PermissionLevel : int32_t {
    LEVEL_NONE = 0,        // "": none
    LEVEL_READ = 1,        // "r"
    LEVEL_WRITE = 2,       // "w"
    LEVEL_READ_WRITE = 3,  // "rw"
  };
  // Result codes of the three edits.
  enum Result : int {
    ACL_OK = 0,           // done; the file holds the new content
    ACL_NO_FILE = 1,      // the file cannot be prepared or opened; unchanged (a missing or
                          // empty file may have been replaced by the shipped default)
    ACL_NO_LOCK = 2,      // the lock cannot be obtained; unchanged
    ACL_COPY_FAILED = 3,  // reading the file or writing the temporary file failed (also an
                          // entry that cannot be written safely); unchanged
    ACL_SWAP_FAILED = 4,  // a header could not be written (also a new stanza name that cannot
                          // head a stanza), the new content is empty, or the backup or the
                          // rename failed; unchanged
  };

  static constexpr const char* kDefaultFile = "/var/qk/cfg/qkqor.acls";
  static constexpr const char* kShippedFile = "/usr/sbin/talm/cfg/qkqor.acls";
  static constexpr const char* kLockFile = "/var/qk/lck/qkqor.acls.lock";
  static constexpr size_t kMaxName = 512;  // longest file name; a longer one edits nothing (1)

  // `file` is used as given; null means qk::path(kDefaultFile). No file is opened here.
  explicit ACLFile(const char* file = nullptr);
  ~ACLFile();
  ACLFile(const ACLFile&) = delete;
  ACLFile& operator=(const ACLFile&) = delete;

  // Adds the entries to the stanza, in their order, right under its header, and drops from
  // the stanza the first existing line of each entry's identity. A missing stanza is appended
  // at the end of the file with the entries and the two default entries (root@LOCALHOST rw,
  // LOCALHOST r). An entry whose identity is empty or holds blanks, control characters, "#" or
  // "//", or whose comment holds a line end or other control character, is not written and
  // fails the edit (3): such text would change what the reader takes from the file.
  int AddOrUpdateEntries(const char* stanza, const StanzaEntry* entries, int count);
  // Removes from the stanza the first line of each identity. -1 when the working entries
  // cannot be allocated.
  int DeleteEntries(const char* stanza, const char* const* identities, int count);
  // Removes the stanza's header and body lines; its comment lines stay.
  int DeleteStanza(const char* stanza);

  const char* fileName() const { return _file_name; }

 private:
  enum Mode { MODE_DELETE = 0, MODE_ADD = 1, MODE_DELETE_STANZA = 2 };

  int _processFile(const char* stanza, const StanzaEntry* entries, int count, int mode);
  int _aquireFileLocks();
  void _releaseFileLocks();
  int _openFiles();
  bool _fileExists(const char* name, bool* empty, int* error);
  bool _copyDefaultFile();
  void _closeFiles();
  int _readLine();  // 1 a line, 0 the end, -1 an error
  int _copy_till_stanza_found(const char* stanza, bool* found);
  int _copy_stanza_to_outfile(const StanzaEntry* entries, int count, int mode, bool* at_header);
  int _print_all_entries(const StanzaEntry* entries, int count);
  int _print_entry(const StanzaEntry& entry);
  int _printToFile(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int _copyLine();
  const char* _first_token(char* word, size_t size) const;
  int _entry_exists(const char* identity, const StanzaEntry* entries, bool* struck,
                    int count) const;
  bool _lineIsStanzaHeader() const;
  bool _lineIsComment() const;
  int _SwapFiles();

  static std::mutex _file_mutex;

  std::FILE* _in = nullptr;
  std::FILE* _out = nullptr;
  int _lock_fd = -1;
  char* _line = nullptr;  // the line last read, line end included (getline's buffer)
  size_t _line_cap = 0;
  ssize_t _line_len = 0;
  bool _last_line_ended = true;
  char _file_name[kMaxName + 1] = {};
  char _temp_name[kMaxName + 16] = {};
  bool _name_too_long = false;
  bool _backup_made = false;
};

// One entry to write or match.
struct StanzaEntry {
  static constexpr size_t kMaxText = 128;

  char identity[kMaxText + 1] = {};
  ACLFile::PermissionType type = ACLFile::PERM_BOTH;
  ACLFile::PermissionLevel level = ACLFile::LEVEL_NONE;
  char comment[kMaxText + 1] = {};

  // Fills all four fields; null texts give empty ones, longer texts are cut to 128 bytes.
  void init(const char* identity, ACLFile::PermissionType type, ACLFile::PermissionLevel level,
            const char* comment);
  // Prints "[identity][type][level][comment]\n" to standard output (a diagnostic aid).
  void dump() const;
};

// The letter of a permission type ("C", "R", "*", else "") and the text of a permission level
// ("", "r", "w", "rw", else "").
const char* get_permission_type(ACLFile::PermissionType type);
const char* get_permission_level(ACLFile::PermissionLevel level);
