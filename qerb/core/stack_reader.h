// The error-stack reader: header check, the wrap-around walk, and the brief and full report
// of a record. Linked into qbstkrpt and qbclear. The reader never changes a stack file; it
// holds an exclusive record lock on it while it walks, so a walk sees the header and the
// records of one moment (writers lock the same way).
//
// Reports go to the streams set with set_report_streams (standard output and error unless
// changed); the texts are messages of set 6 of the catalog.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/qerb/stack_format.h"
#include "qerb/core/msg.h"

namespace qerb {

void set_report_streams(FILE* out, FILE* err);
FILE* report_out();
FILE* report_err();

// Reads and checks the header of the stack open on fd. 0; QERB_INV_PARAM3 for fd -1;
// QERB_INV_PARAM4 without output; QERB_FILE_CORRUPT for a short read or a header that
// breaks the rules.
int qb_read_header(int dbg, const char* dbgfile, int fd, StackHeader* hdr);
// Prints the control information. Returns 0.
int qb_dump_header(const Catalog& cat, const StackHeader& h);

// Walks the records of the stack on fd in age order under the lock, handing each (length
// word and body) to fn. fn returns 0 for a finished record, 1 to stop the walk with result 0,
// or a QERB code (< 0) that ends the walk with it. A walk that reaches its end returns
// `end_result`. With dump_header the control information is printed first; after_header (when
// given) runs once the header has passed its checks.
// Returns QERB_LOCK, QERB_FILE_CORRUPT (header, a record cut short or longer than the record
// buffer; message 6 is printed for a record cut short), or what fn or the end give.
using RecordFn = std::function<int(std::span<const uint8_t>)>;
int walk_stack(int dbg, const char* dbgfile, int fd, bool dump_header, const Catalog& cat,
               const RecordFn& fn, int end_result, const std::function<void()>& after_header = {});

// The report walk. search: find the record of `eid` (0 found, QERB_INV_FID not found);
// otherwise print every record (brief, or full with all or dump_header), `eid` as a filter
// when given. Results: 0, QERB_INV_FID, QERB_INV_PARAM3 (empty eid), QERB_INV_PARAM4 (fd of
// 0 or less), QERB_LOCK, QERB_FILE_CORRUPT, QERB_NO_MEMORY, QERB_FAILURE.
int qb_dump_stack(int dbg, const char* dbgfile, bool dump_header, bool all, const char* eid,
                  bool search, int fd, const Catalog& cat);

// Which of the candidate stack files (names in the stack directory, or absolute paths)
// holds `eid`. One candidate is taken without searching. With want_name the name is handed
// back and the file closed; otherwise *fd is the open descriptor (the caller closes it).
// QERB_INV_FID when none holds it; open failures QERB_FILE_MISSING, QERB_FILE_ACCESS,
// QERB_FILE_LIMIT, QERB_FAILURE; QERB_INV_PARAM3 without eid, QERB_INV_PARAM4 without names.
int qb_scan_files_for_fid(int dbg, const char* dbgfile, const char* eid,
                          const std::vector<std::string>& names, int limit, bool want_name, int* fd,
                          std::string* name, const Catalog& cat);

// Record printers (record = length word and body).
int qb_print_brief_stack_record(int dbg, const char* dbgfile, const char* filter, bool search,
                                const Catalog& cat, std::span<const uint8_t> rec);
int qb_print_full_stack_record(int dbg, const char* dbgfile, const char* filter, const Catalog& cat,
                               std::span<const uint8_t> rec);

// Length of the zero-terminated text in buf, or -1 without buf, for a limit above 1024, or
// with no zero byte within the limit.
int qb_obtain_strlen(const uint8_t* buf, size_t limit);

// The description of a record: its catalog message (a catalog named by a plain file name
// only) or its default text, formatted with its arguments.
std::string record_description(const StackRecord& r);

// Opens a stack by name for reading and writing (the lock needs it): a name starting with
// "/" as it is, any other in the stack directory. 0 with *fd set; QERB_INV_PARAM4 for "";
// QERB_FILE_MISSING, QERB_FILE_ACCESS, QERB_FILE_LIMIT, QERB_FAILURE.
int open_stack_file(const std::string& name, int* fd);

}  // namespace qerb
