/*
 * Keeps the process controller's object classes as tables of an SQLite file and offers searching,
 * adding, changing and removing their records. The element tables drive all of it: they give the
 * columns, the parameters and the place of each field in the memory and stored layouts.
 * keb_ovra_init opens one counted connection that the other store calls need. A search reads its
 * rows into a cursor for the class, which ovra_get_next walks. A failed store call returns -1 and
 * leaves its code in ovraerrno. At the end stand the calls that read, add and remove subsystem
 * definitions and tell a running master.
 */
#include "platform/keb/kebdb.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <map>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/keb/keb.h"

namespace keb {

// Success does not clear it, apart from the keb_ovra_init that opens the store, so it has a
// meaning only straight after a call that failed.
int ovraerrno = 0;

// The stored layout begins with the header's three 4-byte words, which is why the first element of
// each table below is at offset 12.
static_assert(sizeof(ObjHdr) == 12);

// `off` and `size` describe the stored layout and offsetof the struct in memory; the two may
// differ. The member's name also becomes the column's name, so renaming a member changes the SQL.
#define E_(S, name, type, off, size) \
  { #name, type, off, size, offsetof(S, name) }

// The order here is the order of the columns and of the bound parameters. 4-byte fields are
// aligned: contact ends at 1086, so svrkey starts at 1088 and the two bytes between stay zero.
static const ClassElem subsys_elems[] = {
    E_(KEBsubsys, subsysname, ODM_CHAR, 12, 30), E_(KEBsubsys, synonym, ODM_CHAR, 42, 30),
    E_(KEBsubsys, cmdargs, ODM_CHAR, 72, 200),   E_(KEBsubsys, path, ODM_CHAR, 272, 200),
    E_(KEBsubsys, uid, ODM_LONG, 472, 4),        E_(KEBsubsys, auditid, ODM_LONG, 476, 4),
    E_(KEBsubsys, standin, ODM_CHAR, 480, 200),  E_(KEBsubsys, standout, ODM_CHAR, 680, 200),
    E_(KEBsubsys, standerr, ODM_CHAR, 880, 200), E_(KEBsubsys, action, ODM_SHORT, 1080, 2),
    E_(KEBsubsys, multi, ODM_SHORT, 1082, 2),    E_(KEBsubsys, contact, ODM_SHORT, 1084, 2),
    E_(KEBsubsys, svrkey, ODM_LONG, 1088, 4),    E_(KEBsubsys, svrmtype, ODM_LONG, 1092, 4),
    E_(KEBsubsys, priority, ODM_SHORT, 1096, 2), E_(KEBsubsys, signorm, ODM_SHORT, 1098, 2),
    E_(KEBsubsys, sigforce, ODM_SHORT, 1100, 2), E_(KEBsubsys, display, ODM_SHORT, 1102, 2),
    E_(KEBsubsys, waittime, ODM_SHORT, 1104, 2), E_(KEBsubsys, grpname, ODM_CHAR, 1106, 30),
};
static const ClassElem subsvr_elems[] = {
    E_(KEBsubsvr, sub_type, ODM_CHAR, 12, 30),
    E_(KEBsubsvr, subsysname, ODM_CHAR, 42, 30),
    E_(KEBsubsvr, sub_code, ODM_SHORT, 72, 2),
};
static const ClassElem notify_elems[] = {
    E_(KEBnotify, notifyname, ODM_CHAR, 12, 30),
    E_(KEBnotify, notifymethod, ODM_METHOD, 42, 256),
};
static const ClassElem extmeth_elems[] = {
    E_(KEBextmeth, action, ODM_LONG, 12, 4),   E_(KEBextmeth, subsysname, ODM_CHAR, 16, 30),
    E_(KEBextmeth, method, ODM_CHAR, 46, 200), E_(KEBextmeth, methargs, ODM_CHAR, 246, 8192),
    E_(KEBextmeth, user, ODM_CHAR, 8438, 30),
};
#undef E_

// The end of the last element, rounded up to a multiple of 4, must be the record size: for
// KEBsubsvr 72 + 2 = 74, and 2 bytes of padding make 76.
static_assert(1106 + 30 == KEBSUBSYS_SIZE);
static_assert(72 + 2 + 2 == KEBSUBSVR_SIZE);
static_assert(42 + 256 + 2 == KEBNOTIFY_SIZE);
static_assert(8438 + 30 == KEBEXTMETH_SIZE);

// The element count (20 here) bounds every loop over the table and must match it. An array of one
// lets the class name be passed as a Class pointer.
Class KEBsubsys_CLASS[] = {
    {0xdcfac, "KEBsubsys", KEBSUBSYS_SIZE, 20, subsys_elems, 0, 0, 0xfff23054}};
Class KEBsubsvr_CLASS[] = {
    {0xdcfac, "KEBsubsvr", KEBSUBSVR_SIZE, 3, subsvr_elems, 0, 0, 0xfff23054}};
Class KEBnotify_CLASS[] = {
    {0xdcfac, "KEBnotify", KEBNOTIFY_SIZE, 2, notify_elems, 0, 0, 0xfff23054}};
Class KEBextmeth_CLASS[] = {
    {0xdcfac, "KEBextmeth", KEBEXTMETH_SIZE, 5, extmeth_elems, 0, 0, 0xfff23054}};

// A class has to be listed here to get a table and to be accepted by known_class, which compares
// addresses and not names.
static Class* all_classes[] = {KEBsubsys_CLASS, KEBsubsvr_CLASS, KEBnotify_CLASS, KEBextmeth_CLASS};

KEBsubsys defssys() {
  KEBsubsys s;
  set_field(s.standin, "/dev/null");
  set_field(s.standout, "/dev/null");
  set_field(s.standerr, "/dev/null");
  s.action = SUBSYS_RESPAWN;
  s.multi = 0;
  s.contact = CONTACT_SOCKET;
  s.display = 1;
  s.waittime = 20;
  return s;
}

// ---- record layout --------------------------------------------------------------------------

std::vector<uint8_t> ovra_pack(const Class* c, const void* rec) {
  // Starts from zeros, so padding between elements is always stored as 0. The record must begin
  // with its ObjHdr. Numbers go through memcpy because the field's address is only a byte offset
  // into the record.
  std::vector<uint8_t> b(c->structsize, 0);
  const auto* r = static_cast<const uint8_t*>(rec);
  const auto* h = static_cast<const ObjHdr*>(rec);
  qk::put_h32(b.data(), uint32_t(h->_id));
  qk::put_h32(b.data() + 4, uint32_t(h->_reserved));
  qk::put_h32(b.data() + 8, uint32_t(h->_scratch));
  for (int i = 0; i < c->nelem; ++i) {
    const ClassElem& e = c->elem[i];
    if (e.type == ODM_SHORT) {
      int16_t v;
      std::memcpy(&v, r + e.mem, 2);
      qk::put_h16(b.data() + e.offset, uint16_t(v));
    } else if (e.type == ODM_LONG) {
      int32_t v;
      std::memcpy(&v, r + e.mem, 4);
      qk::put_h32(b.data() + e.offset, uint32_t(v));
    } else {
      std::memcpy(b.data() + e.offset, r + e.mem, e.size);
    }
  }
  return b;
}

void ovra_unpack(const Class* c, const uint8_t* b, void* rec) {
  auto* r = static_cast<uint8_t*>(rec);
  auto* h = static_cast<ObjHdr*>(rec);
  h->_id = int32_t(qk::get_h32(b));
  h->_reserved = int32_t(qk::get_h32(b + 4));
  h->_scratch = int32_t(qk::get_h32(b + 8));
  for (int i = 0; i < c->nelem; ++i) {
    const ClassElem& e = c->elem[i];
    if (e.type == ODM_SHORT) {
      int16_t v = int16_t(qk::get_h16(b + e.offset));
      std::memcpy(r + e.mem, &v, 2);
    } else if (e.type == ODM_LONG) {
      int32_t v = int32_t(qk::get_h32(b + e.offset));
      std::memcpy(r + e.mem, &v, 4);
    } else {
      std::memcpy(r + e.mem, b + e.offset, e.size);
      // Text is copied at full size, so the last byte is forced to NUL: a 30-byte name holds at
      // most 29 characters.
      r[e.mem + e.size - 1] = 0;
    }
  }
}

// ---- the store ------------------------------------------------------------------------------

namespace {

sqlite3* g_db = nullptr;
// Successful keb_ovra_init calls not yet matched by keb_ovra_terminate; the connection closes when
// the count falls to 0.
int g_refs = 0;

// A query's rows, read whole at get_first so that no statement (and no read lock) stays open
// between calls.
struct Cursor {
  std::vector<std::vector<uint8_t>> rows;  // stored layouts
  size_t next = 0;
  // Tells a search that matched nothing, where ovra_get_next returns 0, from no search at all,
  // where it fails with OVRA_E_NOCURSOR.
  bool valid = false;
};
// One search for each class: a new ovra_get_first on a class ends the one in progress there, while
// searches on different classes can alternate. The checks in kebmksys_add therefore also end a
// readclass walk.
std::map<const Class*, Cursor> g_cursors;

bool is_text(int type) { return type == ODM_CHAR || type == ODM_METHOD; }

// The object database's code for a failed statement: a store the caller may not write (a user
// other than root, a read-only file system) is told apart from a failing one.
int failure_code(int rc) {
  // The low byte is SQLite's primary code; extended codes add detail above it.
  // SQLITE_BUSY_SNAPSHOT, 517, becomes 5, which is SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
      return OVRA_E_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return OVRA_E_PERM;
    default:
      return OVRA_E_IO;
  }
}

bool exec_sql(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) {
    ovraerrno = failure_code(rc);
    return false;
  }
  return true;
}

bool create_classes() {
  for (Class* c : all_classes) {
    // A table that exists is left as it is, so a new or renamed element does not reach a store
    // made earlier. AUTOINCREMENT keeps the _id of a removed object from being given out again.
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + c->classname +
                      " (_id INTEGER PRIMARY KEY AUTOINCREMENT";
    for (int i = 0; i < c->nelem; ++i)
      sql +=
          std::string(", ") + c->elem[i].elemname +
          (is_text(c->elem[i].type) ? " TEXT NOT NULL DEFAULT ''" : " INTEGER NOT NULL DEFAULT 0");
    sql += ")";
    if (!exec_sql(sql.c_str())) return false;
  }
  return true;
}

const ClassElem* find_elem(const Class* c, std::string_view name) {
  for (int i = 0; i < c->nelem; ++i)
    if (name == c->elem[i].elemname) return &c->elem[i];
  return nullptr;
}

bool known_class(const Class* c) {
  for (Class* k : all_classes)
    if (k == c) return true;
  ovraerrno = OVRA_E_CLASS;
  return false;
}

bool ready(const Class* c) {
  if (!g_db) {
    ovraerrno = OVRA_E_NOTOPEN;
    return false;
  }
  return known_class(c);
}

// Binds the record's fields to ?1..?n in element order.
void bind_fields(sqlite3_stmt* st, const Class* c, const void* rec) {
  const auto* r = static_cast<const uint8_t*>(rec);
  for (int i = 0; i < c->nelem; ++i) {
    const ClassElem& e = c->elem[i];
    if (e.type == ODM_SHORT) {
      int16_t v;
      std::memcpy(&v, r + e.mem, 2);
      sqlite3_bind_int(st, i + 1, v);
    } else if (e.type == ODM_LONG) {
      int32_t v;
      std::memcpy(&v, r + e.mem, 4);
      sqlite3_bind_int(st, i + 1, v);
    } else {
      const char* s = reinterpret_cast<const char*>(r + e.mem);
      // strnlen stops one short of the field's size, so a field without a NUL is cut and not read
      // past its end. SQLITE_TRANSIENT makes SQLite take its own copy.
      sqlite3_bind_text(st, i + 1, s, int(strnlen(s, e.size - 1)), SQLITE_TRANSIENT);
    }
  }
}

}  // namespace

std::string ovra_store_path() { return qk::path("/var/qk/cfg/keb.db"); }

int keb_ovra_init() {
  if (g_db) {
    ++g_refs;
    return 0;
  }
  std::string p = ovra_store_path();
  // SQLite creates the file but not the directories above it.
  if (qk::make_parent_dirs(p, 0755) != 0) {
    ovraerrno = OVRA_E_OPEN;
    return -1;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a connection that has to be closed; closing a null
    // one does nothing.
    sqlite3_close(db);
    ovraerrno = OVRA_E_OPEN;
    return -1;
  }
  // Commands and the master use the store at the same time: wait for each other's writes.
  sqlite3_busy_timeout(db, 10000);
  // Set before the tables are made, because exec_sql works on g_db. If that fails it is reset to
  // null, and OVRA_E_OPEN replaces the code exec_sql left.
  g_db = db;
  if (!create_classes()) {
    sqlite3_close(g_db);
    g_db = nullptr;
    ovraerrno = OVRA_E_OPEN;
    return -1;
  }
  ::chmod(p.c_str(), 0644);
  g_refs = 1;
  ovraerrno = 0;
  return 0;
}

int keb_ovra_terminate(int) {
  if (!g_db) return 0;
  if (--g_refs > 0) return 0;
  // Reached only by the last user: the cursors of every class go with the connection, so a search
  // cannot be continued after the store is opened again.
  g_cursors.clear();
  for (Class* c : all_classes) c->open = 0;
  sqlite3_close(g_db);
  g_db = nullptr;
  return 0;
}

int ovra_open_class(Class* c) {
  if (!ready(c)) return -1;
  c->open = 1;
  return 0;
}

int ovra_close_class(Class* c) {
  // Tests the class but not the connection, so closing a class also works once the store is
  // closed.
  if (!known_class(c)) return -1;
  c->open = 0;
  g_cursors.erase(c);
  return 0;
}

// ---- criteria -------------------------------------------------------------------------------

namespace {

// Reads criteria from left to right. Each reader skips blanks first and moves i past what it took;
// `s` only views the caller's text.
struct Lexer {
  std::string_view s;
  size_t i = 0;
  void blanks() {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  bool ident(std::string& out) {
    blanks();
    size_t b = i;
    if (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
      ++i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    }
    out.assign(s.substr(b, i - b));
    return i > b;
  }
  bool op(std::string& out) {
    blanks();
    // The two-character operators come first; otherwise "<=" would be read as "<" and leave "=" to
    // spoil the value.
    static const char* ops[] = {"!=", "<>", "<=", ">=", "=", "<", ">"};
    for (const char* o : ops) {
      size_t n = std::strlen(o);
      if (s.substr(i, n) == o) {
        out = o;
        i += n;
        return true;
      }
    }
    std::string w;
    size_t save = i;
    if (ident(w)) {
      for (auto& ch : w) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (w == "like") {
        out = "LIKE";
        return true;
      }
    }
    i = save;
    return false;
  }
  // A quoted text ('' is one quote) or a number. `quoted` tells which.
  bool value(std::string& out, bool& quoted) {
    blanks();
    out.clear();
    if (i < s.size() && s[i] == '\'') {
      quoted = true;
      ++i;
      // The text 'it''s' gives it's: at the first inner quote the next character is a quote too,
      // so one is kept and both are passed; the last quote stands alone and ends the value.
      while (i < s.size()) {
        if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          return true;
        }
        out += s[i++];
      }
      return false;  // unterminated
    }
    quoted = false;
    size_t b = i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    // Marks where the digits begin, so that a sign with no digit after it is refused.
    size_t d = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == d) return false;
    out.assign(s.substr(b, i - b));
    return true;
  }
  bool at_end() {
    blanks();
    return i >= s.size();
  }
};

// The limit of 10 digits keeps std::stoll in prepare_where within range, where it would otherwise
// throw. It is a limit on length only: 9999999999 passes though it exceeds 32 bits.
bool is_integer(const std::string& v) {
  size_t i = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
  if (i >= v.size() || v.size() - i > 10) return false;
  for (; i < v.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
  return true;
}

}  // namespace

// Accepts "field op value" terms joined by "and"; empty criteria match every object. "subsysname =
// 'abc' and uid = 0" gives the condition "subsysname = ? AND uid = ?" with the values abc and 0.
// Only column names from the element table and known operators enter the SQL, while values are
// bound. After false, `out` may hold the terms read so far.
bool ovra_parse_criteria(const Class* c, std::string_view criteria, CritSql& out) {
  out = {};
  Lexer lx{criteria};
  if (lx.at_end()) return true;
  for (;;) {
    std::string name, op, val;
    bool quoted = false;
    if (!lx.ident(name)) return false;
    const ClassElem* e = find_elem(c, name);
    if (!e || !lx.op(op) || !lx.value(val, quoted)) return false;
    // A number may be written in quotes but cannot be used with LIKE; a text must be quoted.
    if (!is_text(e->type)) {
      if (!is_integer(val) || op == "LIKE") return false;
    } else if (!quoted) {
      return false;
    }
    if (!out.where.empty()) out.where += " AND ";
    out.where += std::string(e->elemname) + " " + (op == "!=" ? "<>" : op) + " ?";
    out.values.push_back(val);
    out.numeric.push_back(!is_text(e->type));
    if (lx.at_end()) return true;
    std::string conj;
    if (!lx.ident(conj)) return false;
    for (auto& ch : conj) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (conj != "and") return false;
  }
}

// Doubles quotes in the value, which Lexer::value undoes: it's becomes 'it''s'. Without this a
// quote in a name would end the value early.
std::string ovra_crit(std::string_view fieldname, std::string_view value) {
  std::string s(fieldname);
  s += " = '";
  for (char ch : value) {
    if (ch == '\'') s += '\'';
    s += ch;
  }
  s += "'";
  return s;
}

std::string ovra_crit(std::string_view fieldname, long value) {
  return std::string(fieldname) + " = " + std::to_string(value);
}

// ---- queries --------------------------------------------------------------------------------

namespace {

// Prepares "<head> WHERE <criteria>" with the criteria's values bound from `first`.
sqlite3_stmt* prepare_where(const Class* c, const std::string& head, std::string_view criteria,
                            const std::string& tail, int first = 1) {
  // The caller must finalize the statement returned. On null, ovraerrno tells bad criteria
  // (OVRA_E_CRIT) from a statement SQLite refused (OVRA_E_IO).
  CritSql cs;
  if (!ovra_parse_criteria(c, criteria, cs)) {
    ovraerrno = OVRA_E_CRIT;
    return nullptr;
  }
  std::string sql = head;
  if (!cs.where.empty()) sql += " WHERE " + cs.where;
  sql += tail;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(g_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ovraerrno = OVRA_E_IO;
    return nullptr;
  }
  for (size_t k = 0; k < cs.values.size(); ++k) {
    const std::string& v = cs.values[k];
    if (cs.numeric[k])
      sqlite3_bind_int64(st, first + int(k), std::stoll(v));
    else
      sqlite3_bind_text(st, first + int(k), v.c_str(), int(v.size()), SQLITE_TRANSIENT);
  }
  return st;
}

std::vector<uint8_t> row_to_layout(const Class* c, sqlite3_stmt* st) {
  std::vector<uint8_t> b(c->structsize, 0);
  // Column 0 is _id, so element i is column i + 1. This relies on the order column_list gives.
  qk::put_h32(b.data(), uint32_t(sqlite3_column_int(st, 0)));
  for (int i = 0; i < c->nelem; ++i) {
    const ClassElem& e = c->elem[i];
    if (e.type == ODM_SHORT) {
      qk::put_h16(b.data() + e.offset, uint16_t(int16_t(sqlite3_column_int(st, i + 1))));
    } else if (e.type == ODM_LONG) {
      qk::put_h32(b.data() + e.offset, uint32_t(int32_t(sqlite3_column_int64(st, i + 1))));
    } else {
      // The text is fetched before its length because the fetch may convert the value, and the
      // length must be that of the result. At most size - 1 bytes are copied, so the zero fill
      // leaves a NUL.
      const unsigned char* t = sqlite3_column_text(st, i + 1);
      int n = sqlite3_column_bytes(st, i + 1);
      if (t && n > 0)
        std::memcpy(b.data() + e.offset, t, size_t(n) < e.size - 1 ? size_t(n) : e.size - 1);
    }
  }
  return b;
}

// Columns are named, not selected with "*", so their positions follow the element table and not
// the table in the file.
std::string column_list(const Class* c) {
  std::string s = "_id";
  for (int i = 0; i < c->nelem; ++i) s += std::string(", ") + c->elem[i].elemname;
  return s;
}

}  // namespace

int ovra_get_first(Class* c, std::string_view criteria, void* rec) {
  if (!ready(c)) return -1;
  Cursor& cur = g_cursors[c];
  // Dropped before the new search is tried, so after bad criteria ovra_get_next reports no search
  // and does not go on with the old one.
  cur = Cursor{};
  sqlite3_stmt* st = prepare_where(c, "SELECT " + column_list(c) + " FROM " + c->classname,
                                   criteria, " ORDER BY _id");
  if (!st) return -1;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) cur.rows.push_back(row_to_layout(c, st));
  sqlite3_finalize(st);
  // Only SQLITE_DONE means that all rows were read; on any other result the partial set is thrown
  // away.
  if (rc != SQLITE_DONE) {
    ovraerrno = failure_code(rc);
    cur = Cursor{};
    return -1;
  }
  cur.valid = true;
  return ovra_get_next(c, rec);
}

// Returns 1 with a record, 0 past the last one and -1 on an error. The rows are those found by
// ovra_get_first, so later changes do not show. With a null rec the cursor still advances, which
// makes a plain test for existence possible.
int ovra_get_next(Class* c, void* rec) {
  if (!ready(c)) return -1;
  auto it = g_cursors.find(c);
  if (it == g_cursors.end() || !it->second.valid) {
    ovraerrno = OVRA_E_NOCURSOR;
    return -1;
  }
  Cursor& cur = it->second;
  if (cur.next >= cur.rows.size()) return 0;
  if (rec) ovra_unpack(c, cur.rows[cur.next].data(), rec);
  ++cur.next;
  return 1;
}

// The _id in rec is not used for the insert; the store assigns one, which is written back to rec
// and returned.
int ovra_add_obj(Class* c, void* rec) {
  if (!ready(c)) return -1;
  std::string cols, qs;
  for (int i = 0; i < c->nelem; ++i) {
    if (i) {
      cols += ", ";
      qs += ", ";
    }
    cols += c->elem[i].elemname;
    qs += "?" + std::to_string(i + 1);
  }
  std::string sql =
      std::string("INSERT INTO ") + c->classname + " (" + cols + ") VALUES (" + qs + ")";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(g_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ovraerrno = OVRA_E_IO;
    return -1;
  }
  bind_fields(st, c, rec);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    ovraerrno = failure_code(rc);
    return -1;
  }
  int id = int(sqlite3_last_insert_rowid(g_db));
  static_cast<ObjHdr*>(rec)->_id = id;
  return id;
}

// Rewrites every element of the object whose _id is in rec, so rec should come from a search or
// from ovra_add_obj. With the 20 elements of KEBsubsys, the fields are ?1 to ?20 and _id is ?21.
int ovra_change_obj(Class* c, const void* rec) {
  if (!ready(c)) return -1;
  std::string sets;
  for (int i = 0; i < c->nelem; ++i) {
    if (i) sets += ", ";
    sets += std::string(c->elem[i].elemname) + " = ?" + std::to_string(i + 1);
  }
  std::string sql = std::string("UPDATE ") + c->classname + " SET " + sets + " WHERE _id = ?" +
                    std::to_string(c->nelem + 1);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(g_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ovraerrno = OVRA_E_IO;
    return -1;
  }
  bind_fields(st, c, rec);
  sqlite3_bind_int(st, c->nelem + 1, static_cast<const ObjHdr*>(rec)->_id);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    ovraerrno = failure_code(rc);
    return -1;
  }
  // SQLite counts matched rows even when the values are the same, so 0 means that no object has
  // this _id.
  if (sqlite3_changes(g_db) != 1) {
    ovraerrno = OVRA_E_IO;
    return -1;
  }
  return 0;
}

// Returns how many objects were removed, 0 when none matched. Empty criteria remove every object
// of the class.
int ovra_rm_obj(Class* c, std::string_view criteria) {
  if (!ready(c)) return -1;
  sqlite3_stmt* st = prepare_where(c, std::string("DELETE FROM ") + c->classname, criteria, "");
  if (!st) return -1;
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    ovraerrno = failure_code(rc);
    return -1;
  }
  return sqlite3_changes(g_db);
}

// Returns the program's exit status, or -1 when it was not started or was ended by a signal;
// ovraerrno is not set. The command is split into words and executed directly, without a shell.
int ovra_run_method(const std::string& command, const std::string& params, int, int) {
  std::vector<std::string> words;
  if (keb_split_words(command, words) != 0) return -1;
  std::vector<std::string> more;
  if (!params.empty() && keb_split_words(params, more) != 0) return -1;
  words.insert(words.end(), more.begin(), more.end());
  // A method is a program named by its full path: a bare name would be looked up in whatever
  // search path the caller happens to have.
  if (words.empty() || words[0].empty() || words[0][0] != '/') return -1;
  // The pointers lead into `words`, which must not change from here on. The list is built before
  // the fork, so the child has only to call execv; if that fails, _exit ends it with 255 without
  // running the parent's exit handlers.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(255);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The text is a constant that the caller must not free. An unlisted number gets the general text,
// and the result is 0 in either case.
int ovra_err_msg(int number, const char** text) {
  const char* t;
  switch (number) {
    case 0:
      t = "No object database error.";
      break;
    case OVRA_E_OPEN:
      t = "The object database cannot be opened or created.";
      break;
    case OVRA_E_CRIT:
      t = "The search criteria are not valid for the object class.";
      break;
    case OVRA_E_IO:
      t = "The object database could not read or write a record.";
      break;
    case OVRA_E_NOTOPEN:
      t = "The object database is not open.";
      break;
    case OVRA_E_CLASS:
      t = "The object class is not known.";
      break;
    case OVRA_E_NOCURSOR:
      t = "There is no search in progress for the object class.";
      break;
    case OVRA_E_BUSY:
      t = "The object database stayed locked by another program.";
      break;
    case OVRA_E_PERM:
      t = "Permission denied: the object database can be changed only by root.";
      break;
    default:
      t = "Unknown object database error.";
      break;
  }
  if (text) *text = t;
  return 0;
}

// ---- the master's reading ------------------------------------------------------------------

int opensubsys() {
  if (keb_ovra_init() < 0) return -1;
  // Gives back the reference just taken, so that a failed opensubsys needs no closeclass.
  if (ovra_open_class(KEBsubsys_CLASS) < 0) {
    keb_ovra_terminate();
    return -1;
  }
  return 0;
}

// 1 starts a search, for one name or for all definitions when the name is null or empty; any other
// value goes on with it. The result is that of ovra_get_next: 1, 0 or -1.
int readclass(int how, const char* name, KEBsubsys* entry) {
  if (how == 1) {
    std::string crit = (name && *name) ? ovra_crit("subsysname", name) : "";
    return ovra_get_first(KEBsubsys_CLASS, crit, entry);
  }
  return ovra_get_next(KEBsubsys_CLASS, entry);
}

int closeclass() {
  ovra_close_class(KEBsubsys_CLASS);
  return keb_ovra_terminate();
}

// The searches pass no record, since only the number found matters. On success rec carries its new
// _id, and the master is told only after the record is stored.
int kebmksys_add(KEBsubsys& rec) {
  int n = ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", field(rec.subsysname)), nullptr);
  if (n < 0) return -1;
  if (n > 0) return KEB_E_NAME_IN_USE;
  // An unset synonym is stored as empty text, so searching for it would find every other
  // definition without one and refuse the new record.
  if (rec.synonym[0]) {
    int r = ovra_get_first(KEBsubsys_CLASS, ovra_crit("synonym", field(rec.synonym)), nullptr);
    if (r < 0) return -1;
    if (r > 0) return KEB_E_SYNONYM_IN_USE;
  }
  if (ovra_add_obj(KEBsubsys_CLASS, &rec) < 0) return -1;
  keb_tell_master(A_ADD_DEF, field(rec.subsysname));
  return 0;
}

int kebrmsys_remove(const std::string& name) {
  int n = ovra_rm_obj(KEBsubsys_CLASS, ovra_crit("subsysname", name));
  // Nothing is sent when no definition had the name or the removal failed.
  if (n > 0) keb_tell_master(A_DROP_DEF, name);
  return n;
}

}  // namespace keb

namespace keb {

void keb_tell_master(int16_t action, const std::string& name) {
  // Only when a master runs: its socket exists. The master does not answer these actions.
  struct stat st {};
  if (::stat(keb_master_path().c_str(), &st) != 0) return;
  ReturnSocket s;
  // Telling the master is an attempt only: there is no result, and the change in the store stands
  // whether or not the message gets through.
  if (!s.ok()) return;
  DemnReq d;
  d.action = action;
  d.subsysname = name;
  std::vector<uint8_t> pkt(DM_SIZE);
  put_demn(pkt.data(), d);
  // Datagrams are taken in order, so a request sent after this one finds the table changed.
  s.send_master(pkt);
}

}  // namespace keb
