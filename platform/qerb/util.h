// Small routines every QERB command links: the directories, file and directory tests with
// their result codes, zero-filling, the 5 percent free-space rule, dump files, the
// detecting-file field, event types and description cutting.
//
// Routines that trace take the debug flag (1 = trace) and the debug file name first
// (platform/qerb/debug.h); they return the codes of platform/qerb/rc.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qerb {

// The installed directories (pass through qk::path() before use: stack_dir() does).
constexpr const char* kStackDir = "/var/adm/qerb/stacks";
constexpr const char* kDumpDir = "/var/adm/qerb/dumps";
constexpr const char* kQerbDir = "/var/adm/qerb";
std::string stack_dir();  // qk::path(kStackDir)
std::string dump_dir();   // qk::path(kDumpDir)

// Writes `count` zero bytes at the current position, in pieces of at most 1024 bytes,
// retrying interrupted writes. Returns count, or -1 with errno: EBADF (negative fd), EINVAL
// (fd cannot seek), EFBIG (position + count overflows), or the failed write's errno.
ssize_t fclear(int fd, off_t count);

// 0 when path names an existing non-directory. Checks the path's directory first
// (QERB_DIR_ACCESS, QERB_DIR_MISSING, QERB_FAILURE), then the path (QERB_FILE_ACCESS,
// QERB_DIR_MISSING, QERB_FILE_MISSING, QERB_FAILURE, QERB_IS_DIR); "" is QERB_INV_PARAM1.
int qb_test_for_file(int dbg, const char* dbgfile, const std::string& path);
// 0 when path is an existing directory, QERB_NOT_DIR for a file, else qb_test_for_file's code.
int qb_test_for_dir(int dbg, const char* dbgfile, const std::string& path);

// The 5 percent rule on numbers: a file system of `total` blocks of `bsize` bytes with
// `avail` blocks free to ordinary users keeps 5 percent of its blocks in reserve. Gives in
// *out the largest size from `wished` down (in steps of two blocks, staying above
// `minimum`) that leaves the reserve free; QERB_NO_SPACE when none does.
int max_fsize_rule(uint64_t bsize, uint64_t total, uint64_t avail, int64_t wished, int64_t minimum,
                   int64_t* out);
// The rule for the file system holding `path` (a directory or file that exists).
// QERB_INV_PARAM3 for "", QERB_INV_PARAM4 without output; query failures QERB_DIR_ACCESS,
// QERB_DIR_MISSING, QERB_STALE_FILE, QERB_FAILURE; QERB_NO_SPACE.
int qb_determine_max_fsize(int dbg, const char* dbgfile, const std::string& path, int64_t wished,
                           int64_t minimum, int64_t* out);

// The dump file name: dump_dir()/QERBPNAME.pid.YYYYMMDD.HHMMSS (local time).
// QERB_INV_ENV when QERBPNAME is missing, empty or holds a "/" (it must stay a file name);
// QERB_FILE_EXIST when the name exists; other qb_test_for_file failures passed on.
// `pname`, when given, stands in for QERBPNAME.
int qb_get_dump_file_name(int dbg, const char* dbgfile, std::string* out,
                          const char* pname = nullptr);
// Copies in_fd to out_fd in 1024-byte pieces and closes both. QERB_IO_ERROR for a read
// error; a short write is QERB_NO_SPACE (no space, too large, quota) or QERB_FAILURE.
int qb_copy_file(int dbg, const char* dbgfile, int in_fd, int out_fd);
// Copies the detail data file `input` into the dump directory. On success *out is the dump
// file's name; on failure *out is `input` (except when the input itself fails its test).
int qb_make_dump_file_copy(int dbg, const char* dbgfile, const std::string& input, std::string* out,
                           const char* pname = nullptr);

// Flags of qb_make_file_info_msg: which missing parts get their stand-in text.
enum : unsigned {
  kInfoNoProduct = 1,  // "pps_product"
  kInfoNoFile = 2,     // "unknown_file"
  kInfoNoVersion = 4,  // "no_version_num"
  kInfoNoLine = 8,     // line 0
};
// The 46-character detecting-file field "product,basename,version,line", blank-padded; a
// longer text is cut to 45 characters and ">". Returns 46.
int qb_make_file_info_msg(int dbg, const char* dbgfile, std::string* out,
                          const std::string& product, const std::string& file,
                          const std::string& version, int line, unsigned flags);

// The syslog priority of a QERB event type (0-6); others give 7 and set *invalid when given.
int qb_determine_bsd_priority(int event_type, bool* invalid = nullptr);
// The event type's value for its name ("QERB_ERROR" -> 1), or -1.
int event_type_value(const std::string& name);

// The terminal width: $COLUMNS when it is a number of 1 or more, else 80.
int terminal_width();
// Cuts `text` to terminal_width() - start_column characters when longer (not at all when
// the width leaves no room after the start column).
void qb_truncate_description(std::string& text, int start_column);

// errno of a failed open/stat turned into a QERB code the usual way for files.
int file_errno_code(int err);

}  // namespace qerb
