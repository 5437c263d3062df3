// Messages of the QERB commands: the catalog "qerb.cat" (one set per command) with
// compiled-in default texts, and a formatter for their positional inserts ("%1$s",
// "%2$-16.16s", "%3$.2d").
//
// Texts are never handed to printf as formats: the formatter reads each conversion itself,
// checks it against a small set of flags and letters, and formats one value at a time, so a
// damaged or hostile catalog text can at worst print the wrong words.
#pragma once

#include <nl_types.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/cu/cu_msg.h"
#include "platform/qerb/qerb_msgtbl.h"

namespace qerb {

// Sets of "qerb.cat".
enum MsgSet {
  kSetInit = 2,     // qbinit, qbinitmsg
  kSetTestStk = 3,  // qbteststk
  kSetLogErr = 4,   // qblogerr
  kSetDispFid = 5,  // qbdispfid
  kSetStkRpt = 6,   // qbstkrpt and the stack reader
  kSetDecode = 7,   // qbdecode
  kSetPushStk = 8,  // qbpushstk
  kSetReport = 9,   // qbreport
  kSetCheck = 10,   // qbcheck
  kSetClear = 11,   // qbclear
};
constexpr const char* kCatalogName = "qerb.cat";

// One insert.
struct MsgArg {
  enum Kind { kInt, kDouble, kString, kChar } kind;
  long long i = 0;
  double d = 0;
  std::string s;
  MsgArg(int v) : kind(kInt), i(v) {}
  MsgArg(long v) : kind(kInt), i(v) {}
  MsgArg(long long v) : kind(kInt), i(v) {}
  MsgArg(unsigned v) : kind(kInt), i(v) {}
  MsgArg(unsigned long v) : kind(kInt), i((long long)v) {}
  MsgArg(unsigned long long v) : kind(kInt), i((long long)v) {}
  MsgArg(double v) : kind(kDouble), d(v) {}
  MsgArg(char c) : kind(kChar), i((unsigned char)c) {}
  MsgArg(const char* v) : kind(kString), s(v ? v : "") {}
  MsgArg(const std::string& v) : kind(kString), s(v) {}
};

// Formats `fmt` with positional ("%2$s") or sequential ("%s") conversions of the letters
// d i u o x X c s e E f g G and "%%", flags "-+ #0", width and precision (digits only) and
// the length letters h l ll z j t (ignored). A conversion that does not match its insert's
// kind converts the insert (a number printed with %s, a text with %d reads its number);
// a missing insert prints nothing; anything else is copied as it stands.
std::string format_message(const std::string& fmt, const std::vector<MsgArg>& args);

// "/usr/lib/nls/msg/<LC_MESSAGES or LANG or C>/<name>" through qk::path(). A locale name
// holding "/" or ".." is not used (the catalog directory is never left): "C" stands in.
std::string qb_get_msgcat_name(const std::string& name);

// The compiled-in table of a set, or null for a set the catalog does not have.
const cu_msgtbl_t* message_table(int set);
// The compiled-in text of a message, or null when the set has no such number.
const char* default_message(int set, int number);
// "Bad message id for message set <set name>".
std::string bad_message_text(int set);

class Catalog {
 public:
  Catalog() = default;
  ~Catalog() { close(); }
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;
  // Opens "qerb.cat" for the process's locale; without it the default texts are used.
  void open();
  void close();
  // The text of a message: the catalog's, else the default, else the bad-id text.
  std::string text(int set, int number) const;
  std::string format(int set, int number, const std::vector<MsgArg>& args = {}) const;
  // Formats and writes to `out` (stdout or stderr).
  void print(FILE* out, int set, int number, const std::vector<MsgArg>& args = {}) const;

 private:
  nl_catd cat_ = (nl_catd)-1;
};

}  // namespace qerb
