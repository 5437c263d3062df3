// Resource-manager definition files: /usr/sbin/talm/cfg/rmdefs/<manager>.mdef, one stanza
// "ResourceManager" with the manager's class key, start and stop commands, start window, user
// and properties.
//
//   ResourceManager
//           ClassKey=1
//           StartCommand=/usr/sbin/talm/bin/ZOV.HostRMd
//           StopCommand="/usr/sbin/talm/bin/kebhalt -s ZOV.HostRM"
//           StartTime=60
//           Properties=MkDirs,AutoStart
//           UserName=root
//
// Because qord runs the start command as root, a definition is accepted only from a file owned
// by root that neither its group nor others may write, and only when the start command names
// its program by an absolute path to a regular file with the same ownership and modes
// (results 15 to 17).
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The keywords of Properties, as bits of rm_props.
enum : uint16_t { RM_PROP_MKDIRS = 1, RM_PROP_AUTOSTART = 2, RM_PROP_REQCLCFGSTAT = 4 };

// One allocation: the record followed by its strings; the caller frees it with one free().
typedef struct rsrc_manager {
  uint32_t rm_cbID;   // not set by the reader
  uint16_t rm_props;  // RM_PROP_* bits
  uint16_t rm_ID;     // not set by the reader
  uint16_t rm_start_time;
  uint16_t rm_classkey;
  char* rm_name;  // the name the reader was called with
  char* rm_start_cmd;
  char* rm_stop_cmd;
  char* rm_user_name;       // "" when not given
  char* rm_condition_name;  // "" when not given
} rsrc_manager_t;

typedef struct qor_rminfo_err {
  int32_t rre_errno;            // system error for results 1, 2, 15 and 17, else 0
  uint32_t rre_error_line;      // 1-based; for result 14 the number of lines read
  uint32_t rre_error_position;  // 1-based column, 0 where none applies
  char rre_error_name[64];      // the word concerned (cut to 63 bytes), or ""
} qor_rminfo_err_t;

}  // extern "C"

// Results.
enum : int {
  RMI_OK = 0,
  RMI_NO_MEMORY = 1,
  RMI_CANNOT_OPEN = 2,
  RMI_SECOND_STANZA = 3,
  RMI_ATTR_BEFORE_STANZA = 4,
  RMI_NO_EQUALS = 5,
  RMI_UNKNOWN_ATTR = 6,
  RMI_BAD_STANZA = 7,
  RMI_NO_VALUE = 8,
  RMI_ATTR_TWICE = 9,
  RMI_BAD_CHAR = 10,
  RMI_UNKNOWN_KEYWORD = 11,
  RMI_KEYWORD_TWICE = 12,
  RMI_QUOTES = 13,
  RMI_MISSING_ATTR = 14,
  // Refusals of a definition qord must not run.
  RMI_UNSAFE_FILE = 15,         // the definition file is not root's or is writable by others
  RMI_START_NOT_ABSOLUTE = 16,  // the start command's program is not an absolute path
  RMI_UNSAFE_START = 17,        // the program is missing, not a regular file, not root's, or
                                // writable by group or others
};

// Reads qk::path("/usr/sbin/talm/cfg/rmdefs/<name>.mdef"). Returns 0 with *result a new record;
// 0 with *result null when the file does not exist; otherwise a result above with *result null
// and *err filled. A name that is empty, ".", ".." or holds "/" cannot name a file here
// (result 2, EINVAL).
int qor_get_rm_info(const char* name, rsrc_manager_t** result, qor_rminfo_err_t* err);

// Parses the text of a definition file without any file check (the start program is not
// examined either). Results 0 and 1 to 14 as above.
int qor_parse_rm_info(const char* text, size_t length, const char* name, rsrc_manager_t** result,
                      qor_rminfo_err_t* err);
