// The process controller's object database: the four definition classes (subsystems,
// subservers, notify methods, extended methods) kept in one SQLite store under the path root,
// shared safely by the definition commands and a running kebmstr.
//
// Records are plain structs whose text fields are fixed-size NUL-terminated arrays of the
// classes' sizes. Criteria are texts such as "subsysname = 'x' and action = '3'": they are
// parsed into column comparisons with bound parameters (never pasted into SQL); a value is a
// quoted text ('' stands for one quote inside it) or a number. Build criteria from user text
// with ovra_crit(), which quotes the value so that it is always read back as one literal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keb {

// ---- records --------------------------------------------------------------------------------

// Every record begins with the object header the database fills.
struct ObjHdr {
  int32_t _id = 0;
  int32_t _reserved = 0;
  int32_t _scratch = 0;
};

// KEBsubsys.action: what the master does when an instance ends.
enum : int16_t { SUBSYS_RESPAWN = 1, SUBSYS_ONCE = 2 };
// KEBsubsys.contact: how the master and the subsystem reach each other.
enum : int16_t { CONTACT_MSGQ = 1, CONTACT_SIGNAL = 2, CONTACT_SOCKET = 3 };

struct KEBsubsys {
  ObjHdr hdr;
  char subsysname[30] = {};
  char synonym[30] = {};
  char cmdargs[200] = {};
  char path[200] = {};
  int32_t uid = 0;
  int32_t auditid = 0;
  char standin[200] = {};
  char standout[200] = {};
  char standerr[200] = {};
  int16_t action = 0;
  int16_t multi = 0;
  int16_t contact = 0;
  int32_t svrkey = 0;
  int32_t svrmtype = 0;
  int16_t priority = 0;
  int16_t signorm = 0;
  int16_t sigforce = 0;
  int16_t display = 0;
  int16_t waittime = 0;
  char grpname[30] = {};
};

struct KEBsubsvr {
  ObjHdr hdr;
  char sub_type[30] = {};
  char subsysname[30] = {};
  int16_t sub_code = 0;  // kept in network byte order (big-endian)
};

struct KEBnotify {
  ObjHdr hdr;
  char notifyname[30] = {};
  char notifymethod[256] = {};
};

struct KEBextmeth {
  ObjHdr hdr;
  int32_t action = 0;
  char subsysname[30] = {};
  char method[200] = {};
  char methargs[8192] = {};
  char user[30] = {};
};

// Byte sizes of the classes' stored record layouts.
constexpr size_t KEBSUBSYS_SIZE = 1136, KEBSUBSVR_SIZE = 76, KEBNOTIFY_SIZE = 300,
                 KEBEXTMETH_SIZE = 8468;

// Copies text into a fixed field (cut to size-1, NUL-padded).
template <size_t N>
void set_field(char (&f)[N], std::string_view s) {
  size_t k = s.size() < N - 1 ? s.size() : N - 1;
  for (size_t i = 0; i < N; ++i) f[i] = i < k ? s[i] : '\0';
}
template <size_t N>
std::string field(const char (&f)[N]) {
  size_t k = 0;
  while (k < N && f[k]) ++k;
  return std::string(f, k);
}

// The library's defaults of a new subsystem definition: the three standard files "/dev/null",
// action 1 (respawn), multi 0, contact 3 (socket), display 1, waittime 20, signals 0,
// priority 0 (inherit), uid 0.
KEBsubsys defssys();

// ---- class descriptors ------------------------------------------------------------------------

enum ElemType : int { ODM_CHAR = 0, ODM_SHORT = 3, ODM_LONG = 4, ODM_METHOD = 6 };

struct ClassElem {
  const char* elemname;
  int type;
  size_t offset;  // in the stored record layout
  size_t size;
  size_t mem;  // offset of the member in the struct
};

struct Class {
  uint32_t begin_magic = 0xdcfac;
  const char* classname;
  size_t structsize;
  int nelem;
  const ClassElem* elem;
  int open = 0;
  int current = 0;
  uint32_t end_magic = 0xfff23054;
};

extern Class KEBsubsys_CLASS[];
extern Class KEBsubsvr_CLASS[];
extern Class KEBnotify_CLASS[];
extern Class KEBextmeth_CLASS[];

// Encodes/decodes a record in its stored byte layout (host byte order), by the descriptor.
std::vector<uint8_t> ovra_pack(const Class* c, const void* rec);
void ovra_unpack(const Class* c, const uint8_t* bytes, void* rec);

// ---- the database calls -----------------------------------------------------------------------

// The last error number of the object database (0 = none). Numbers:
constexpr int OVRA_E_OPEN = 5001;      // the store cannot be opened or created
constexpr int OVRA_E_CRIT = 5002;      // criteria that do not parse, or name no field
constexpr int OVRA_E_IO = 5003;        // the store failed a read or write
constexpr int OVRA_E_NOTOPEN = 5004;   // called outside keb_ovra_init / terminate
constexpr int OVRA_E_CLASS = 5005;     // unknown class
constexpr int OVRA_E_NOCURSOR = 5006;  // get_next without get_first
constexpr int OVRA_E_BUSY = 5007;      // the store stayed locked
constexpr int OVRA_E_PERM = 5008;      // the caller may not change the store (not root, read-only)
extern int ovraerrno;

// The store's file: qk::path("/var/qk/cfg/keb.db").
std::string ovra_store_path();

// Opens (and creates on first use, with its empty classes) the store. 0 or a negative value
// (ovraerrno set). Calls nest: every init needs a terminate.
int keb_ovra_init();
int keb_ovra_terminate(int flag = 0);

int ovra_open_class(Class* c);  // 0, or -1
int ovra_close_class(Class* c);

// The first record matching `criteria` ("" = all) into `rec` (which may be null: only the
// answer). Returns 1 when found, 0 when none, -1 on error.
int ovra_get_first(Class* c, std::string_view criteria, void* rec);
// The next record of the same query. 1, 0 when none is left, -1 on error.
int ovra_get_next(Class* c, void* rec);
// Adds a record: its new _id (> 0), or -1.
int ovra_add_obj(Class* c, void* rec);
// Rewrites the record whose _id the record carries: 0, or -1.
int ovra_change_obj(Class* c, const void* rec);
// Removes every matching record: the count removed, or -1.
int ovra_rm_obj(Class* c, std::string_view criteria);
// Every record matching, in insertion order (the convenient form of first/next).
// Returns the count or -1.
template <class R>
int ovra_get_all(Class* c, std::string_view criteria, std::vector<R>& out) {
  out.clear();
  R r;
  int rc = ovra_get_first(c, criteria, &r);
  while (rc > 0) {
    out.push_back(r);
    rc = ovra_get_next(c, &r);
  }
  return rc < 0 ? -1 : int(out.size());
}

// Runs a command line (split into words like the start arguments) with `params` appended as
// further words; the program path must be absolute. Waits for it; its exit status, or -1
// when it could not run.
int ovra_run_method(const std::string& command, const std::string& params, int, int);

// A text for an object-database error number.
int ovra_err_msg(int number, const char** text);

// "field = 'value'" with the value quoted for the criteria parser.
std::string ovra_crit(std::string_view fieldname, std::string_view value);
std::string ovra_crit(std::string_view fieldname, long value);

// The parsed form of a criteria text, exposed for tests: the SQL condition with placeholders
// and the values bound to them. False when the text does not parse or names a field that is
// not one of the class's.
struct CritSql {
  std::string where;
  std::vector<std::string> values;
  std::vector<bool> numeric;  // the value is compared with a numeric field
};
bool ovra_parse_criteria(const Class* c, std::string_view criteria, CritSql& out);

// ---- the master's reading of subsystem definitions ---------------------------------------------

int opensubsys();  // 0 or -1
// how 1: first, 2: next; name null or empty: every definition, else that one. > 0 read,
// 0 none, < 0 error.
int readclass(int how, const char* name, KEBsubsys* entry);
int closeclass();

// Definition-level helpers used by the definition commands (kebmksys / kebrmsys add and
// remove calls; they tell a running master through actions 10 and 11).
// kebmksys: 0 success, -1 database failure, else a process-controller code (KEB_E_NO_SUBSYSTEM..
// etc.).
int kebmksys_add(KEBsubsys& rec);
// Count removed (> 0), 0 nothing, -1 failure.
int kebrmsys_remove(const std::string& name);
// Sends action 10 / 11 for `name` to the local master, when one runs. Errors are ignored.
void keb_tell_master(int16_t action, const std::string& name);

}  // namespace keb
