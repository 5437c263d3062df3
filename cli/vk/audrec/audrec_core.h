// The audit-record commands showlogrec (list) and droplogrec (remove), one program audrec: the
// command's texts, its options and operands, the rewriting of date and time specifications in
// a selection, and the layout of the records it lists. The talk to qord is audrec.cpp's.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"

namespace audrec {

enum class Command { kShow, kDrop, kOther };
// The command by the last path component of argv[0].
Command commandOf(const char* argv0);

// ---- texts ------------------------------------------------------------------------------------
// Message `number` of set 4 of "ZOV.AuditRM.cat" in the process's locale, the compiled-in text
// when the catalog has none; a number the set does not hold gives "Bad message id for message
// set AuditCmd_set".
std::string text(int number);
// The message with its inserts (texts or numbers, in the order of their positions). Texts
// from records and catalogs are inserts, never formats.
struct Insert {
  bool isNumber;
  long long number;
  std::string text;
  Insert(const char* s) : isNumber(false), number(0), text(s ? s : "") {}
  Insert(const std::string& s) : isNumber(false), number(0), text(s) {}
  Insert(long long n) : isNumber(true), number(n) {}
  Insert(int n) : isNumber(true), number(n) {}
  Insert(uint32_t n) : isNumber(true), number(n) {}
};
std::string message(int number, const std::vector<Insert>& inserts);
void closeCatalog();

// ---- options and operands -----------------------------------------------------------------------
struct Options {
  Command command = Command::kShow;
  std::string program;    // "showlogrec" or "droplogrec"
  bool all = false;       // -a
  bool help = false;      // -h
  bool longForm = false;  // -l
  bool headings = true;   // cleared by -x
  bool verbose = false;   // -V
  bool haveSelection = false;
  std::string selection;           // -s, as given
  std::string subsystem;           // -S
  std::vector<std::string> nodes;  // -n, split at commas, empty names dropped
  bool star = false;               // the one operand "*"
  std::vector<int> columns;        // field numbers of the operands named
};
// Field numbers of the columns: 0 Time, 1 Subsystem, 2 SequenceNumber, 3 Category,
// 4 TemplateId, 5 Message, 6 NodeName.
enum : int { kTime = 0, kSubsystem, kSequence, kCategory, kTemplateId, kMessage, kNodeName };
extern const char* const kFieldNames[7];

// Reads the options and operands. Returns -1 to go on, else the exit status: the usage (with
// -h or after an error) goes to *out, error messages to *err.
int parseArgs(int argc, char** argv, Options* options, std::string* out, std::string* err);

// The columns to show (field numbers in display order) when no operand names them.
std::vector<int> defaultColumns(const Options& options, bool domain);

// ---- selections ---------------------------------------------------------------------------------
// Replaces each "#" outside double-quoted strings by the time it gives (see the usage):
// "#[-]MMDDhhmmYYYY" (2, 4, 6, 8 or 12 digits) as "0x%016llx" microseconds since the epoch,
// absolute or `now` minus the parts given. Returns 0 and *out, or the exit status after the
// message in *err (5: the specification; a result that is empty or all blanks gives 5 and no
// message).
int rewriteSelection(const std::string& prog, const std::string& in, const std::tm& now,
                     std::string* out, std::string* err);

// A record's Category is a number (0 Info, 1 Error) that the listing shows by its name: a
// comparison of Category with 'Info' or 'Error' (== or !=, either quote, any case) outside
// strings becomes one with 0 or 1, so a selection can use what the listing prints. Done at the
// end of rewriteSelection.
std::string categoryNamesAsNumbers(const std::string& selection);

// Escapes a name for a single-quoted string of a selection.
std::string quoted(const std::string& name);

// ---- records ------------------------------------------------------------------------------------
// One record of GetRecords checked: at least six elements of the types time, subsystem, sequence,
// category, template id, message. False when it cannot be shown.
bool recordValid(const qk_structured_data_t* r);
// The display width of a text in the locale's character set.
int displayWidth(const std::string& s);
// The local time of a number of seconds as "%x %X" ("" when it cannot be formatted).
std::string timeText(time_t seconds);

// The template of a record kind, for the long form: its insert count and the extended fields
// (data type and label) after the inserts.
struct ExtField {
  qk_data_type_t type;
  std::string label;
  int width;
};
struct TemplateInfo {
  uint32_t inserts = 0;
  std::vector<ExtField> fields;
  int widest = 0;
};

// The layout of one run's output.
class Layout {
 public:
  // `columns` in display order; `nodes` the -n names (their longest sets the node column).
  Layout(const Options& options, std::vector<int> columns, const std::string& nowText);
  const std::vector<int>& columns() const { return columns_; }
  // The heading line (with its newline).
  std::string headingLine() const;
  // One record in the table form (heading line first when it is the first record and
  // headings are on), or in the long form with its template; `node` its node name.
  std::string tabular(const qk_structured_data_t* r, const std::string& message,
                      const std::string& node);
  std::string longForm(const qk_structured_data_t* r, const std::string& message,
                       const std::string& node, const TemplateInfo& t) const;
  bool printedAny() const { return printed_; }

 private:
  std::string column(int field, const qk_structured_data_t* r, const std::string& line,
                     const std::string& node) const;
  std::vector<int> columns_;
  std::vector<std::string> headings_;
  std::vector<int> widths_;
  bool headingsOn_, printed_ = false, nodesGiven_;
  int widestHeading_ = 0;
  std::string info_, error_;
};

}  // namespace audrec
