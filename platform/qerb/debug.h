// The debug trace of the QERB commands: one shared, fixed-size, wrapping text file named by
// $QERBDEBUG, to which any number of processes (of any user) append entries under an
// exclusive lock.
//
// Layout: a 36-byte header line "QBTFO=<offset> QBTFW=<wraps> QBTFS=<size>\n" (each number
// left-aligned in five characters), then entries. An entry is the byte 0x01, the local time
// as ctime gives it, "\tQERB Routine: <name>\n\tCalled by PID <pid> Thread <tid>\n" and the
// trace text in lines of a tab and at most 72 characters. "[END OF FINAL ENTRY]\n" follows
// the last entry written; "[FILE RECYCLES HERE]\n\0" marks where the writer last went back
// to the start, and the rest of the file behind it is zero.
#pragma once

#include <cstdint>
#include <string>

namespace qerb {

constexpr int kDebugHeaderSize = 36;
constexpr const char* kEndMarker = "[END OF FINAL ENTRY]\n";      // 21 bytes
constexpr const char* kRecycleMarker = "[FILE RECYCLES HERE]\n";  // 21 bytes and a zero
constexpr int64_t kDebugWishedSize = 16384;
constexpr int64_t kDebugMinSize = 8192;

// Reads $QERBDEBUG: 3 when unset or empty; 1 when it names an existing file; 2 when the file
// does not exist yet; the name is copied to *name in cases 1 and 2. Failures:
// QERB_INV_PARAM1 (no output), QERB_NAME_TOO_LONG, QERB_DIR_ACCESS, QERB_DIR_MISSING,
// QERB_LINK_LOOP, QERB_STALE_FILE, QERB_IS_DIR, QERB_FAILURE.
int qb_is_debug_file_set(std::string* name);

// Creates a new trace file at `path`: zero-filled, header with offset 36 and wrap count 0,
// mode 0666 whatever the umask. `wished`/`minimum` sizes go through the 5 percent rule of
// the file's directory. Returns 0 (also when the file exists already: *size is then not
// set), QERB_INV_PARAM3, the rule's codes, QERB_NO_SPACE, QERB_READ_ONLY, QERB_FILE_LIMIT,
// QERB_LOCK or QERB_FAILURE.
int qb_allocate_file(int dbg, const char* dbgfile, const std::string& path, int64_t wished,
                     int64_t minimum, int64_t* size);
int qb_create_debug_file(const std::string& name);

// Writes one entry (text formatted into at most 255 characters). Returns 0 or a QERB code;
// callers never act on it.
int qb_debug(const char* dbgfile, const char* routine, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The commands' start-up convention: tracing is on when $QERBDEBUG names an existing file,
// or names none and the file could be created.
struct Debug {
  int on = 0;
  std::string file;
  const char* name() const { return file.c_str(); }
};
Debug debug_setup();

}  // namespace qerb

// Traces one line when the flag is on: QB_TRACE(dbg, dbgfile, "routine", "fmt", ...).
#define QB_TRACE(dbg, dbgfile, routine, ...)                     \
  do {                                                           \
    if ((dbg) == 1 && (dbgfile) != nullptr)                      \
      (void)::qerb::qb_debug((dbgfile), (routine), __VA_ARGS__); \
  } while (0)
