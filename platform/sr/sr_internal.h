// Inside the registry library: stores, trees, tables, the value codec and error reporting.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr.h"
#include "platform/sr/sr.h"

namespace sr {

// ---- errors ----------------------------------------------------------------------------------
// Sets the thread's current error to message `msg` of catalog "qk_sr.cat" with the inserts (the
// first always the name of the failing library call).
void set_error(int code, int msg, ...);
template <class... A>
int fail(int code, int msg, const char* call, A... inserts) {
  set_error(code, msg, call, inserts...);
  return code;
}
// The message numbers of qk_sr.msg.
enum {
  M_STORE = 1,
  M_NOMEM,
  M_PERM_STORE,
  M_PERM_TABLE,
  M_NAMETOOLONG,
  M_DATATYPE,
  M_NOENT,
  M_NOTEMPTY,
  M_EXIST,
  M_TABLEEXISTS,
  M_BADPATH,
  M_NULL,
  M_INVAL,
  M_HANDLE,
  M_MOUNTED,
  M_NOTMOUNTED,
  M_LOCKED,
  M_NOTABLE,
  M_DUPCOLUMN,
  M_NOKEYCOLUMN,
  M_NOKEYVALUE,
  M_KEYNOTFOUND,
  M_TWOKEYS,
  M_DUPKEY,
  M_NOCOLUMN,
  M_NOMATCH,
  M_SELECTION,
  M_ROWINDEX,
  M_TYPE,
  M_BADCOLUMN,
  M_RESULT,
  M_TXN,
};
// Clears the current error (a call that succeeds leaves none).
void ok();

// ---- values -----------------------------------------------------------------------------------
// True for the data types a column (or a structured-data element) may have: 2..11, 13..22.
bool column_type_ok(int type);
// Checks that a value of `type` is well formed: array element types, structured-data element
// types, nesting no deeper than kMaxNesting. Returns 0 or SR_ETYPE.
constexpr int kMaxNesting = 8;
int check_value(qk_data_type_t type, const qk_value_t& v, int depth = 0);
// Appends the stored form of a value (the type is known from the column; pointer values carry a
// presence byte). The same value always gives the same bytes, so keys compare as bytes.
void encode_value(qk::Writer& w, qk_data_type_t type, const qk_value_t& v);
// Reads a value written by encode_value into *out (new storage). False (nothing allocated) when
// the bytes are damaged or memory is short (*nomem tells which).
bool decode_value(qk::Reader& r, qk_data_type_t type, qk_value_t* out, bool* nomem, int depth = 0);
// Structured-data definitions in their stored form.
void encode_sd(qk::Writer& w, const sr_sd_definition_t* sd);

// Values in their columns: numbers as SQLite integers (floats by their bits, so that every
// value, NaN and -0.0 included, comes back as it went in), strings as text, binaries as blobs,
// every other pointer type as a blob of its encoded form; a null pointer is SQL NULL.
// Binds `v` as parameter `idx`. The statement copies what it needs.
int bind_column(sqlite3_stmt* st, int idx, qk_data_type_t type, const qk_value_t& v);
// Reads column `col` of the current row into *out. With `borrow`, a string points into the
// statement's row (valid until it steps or resets) and *owned is false; anything else is new
// storage (*owned true). 0, or 1 when the stored value is damaged, or 2 when memory is short.
int read_column(sqlite3_stmt* st, int col, qk_data_type_t type, qk_value_t* out, bool borrow,
                bool* owned);
// The same for a value handed to a function of a statement.
int read_value(sqlite3_value* v, qk_data_type_t type, qk_value_t* out, bool borrow, bool* owned);
// Registers the functions the registry's statements use on a connection. An SQLite result code.
int register_functions(sqlite3* db);

// ---- in-memory descriptions ------------------------------------------------------------------
struct SdElement {
  qk_data_type_t type;
  std::string name;
};

// One column; owns its default value.
struct Column {
  std::string name;
  qk_data_type_t type = QK_UNKNOWN;
  int qual = SR_QUAL_ST;
  qk_value_t def = sr_zero_value();
  bool has_sd = false;
  std::vector<SdElement> sd;

  Column() = default;
  Column(const Column& o);
  Column& operator=(const Column& o);
  ~Column();
};

bool decode_sd(const uint8_t* p, size_t n, std::vector<SdElement>* out);
// True for names a column, a structured-data element or a parameter may have.
bool identifier_ok(std::string_view name);

// One row decoded: values[i] of column i (values[0] the row id as QK_UINT64).
struct Row {
  int64_t id = 0;
  std::vector<qk_value_t> values;
};
void free_row(const std::vector<Column>& cols, Row& row);

// ---- stores ----------------------------------------------------------------------------------
// A recursive lock with a timeout: held by one thread at a time, any number of times.
//
// A thread that holds it already (every call inside a batch does) takes and lets go of it again
// without the mutex: only the holder writes its own id as the owner and clears it again, so a
// thread that reads its own id there holds the lock; and while held, the count moves only by
// the holder. The mutex guards the hand-over from one holder to the next; a free lock is taken,
// and one nobody waits for let go, without the condition variable.
class StoreLock {
 public:
  // False when another thread held it for the whole of `ms`.
  bool try_lock_for(std::chrono::milliseconds ms) {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      depth_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    std::unique_lock<std::mutex> l(m_);
    if (depth_.load(std::memory_order_relaxed) != 0) {
      ++waiters_;
      const bool free =
          cv_.wait_for(l, ms, [&] { return depth_.load(std::memory_order_relaxed) == 0; });
      --waiters_;
      if (!free) return false;
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_.store(1, std::memory_order_relaxed);
    return true;
  }
  // REQUIRES: the calling thread holds the lock. True when it holds it once (no call of its own
  // is under way around this one).
  bool held_once() const { return depth_.load(std::memory_order_relaxed) == 1; }
  // REQUIRES: the calling thread holds the lock.
  void unlock() {
    if (depth_.load(std::memory_order_relaxed) > 1) {
      depth_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    std::lock_guard<std::mutex> l(m_);
    if (depth_.load(std::memory_order_relaxed) == 1) {
      owner_.store(std::thread::id(), std::memory_order_relaxed);
      depth_.store(0, std::memory_order_relaxed);
      if (waiters_) cv_.notify_one();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> depth_{0};
  int waiters_ = 0;  // threads waiting for it (under m_)
};

// One SQLite connection to the store of one home directory, shared by every tree and table of
// the process that mounts that home. `mu` serialises every use of the connection; a thread in an
// explicit transaction holds it from begin to commit.
struct Store {
  std::string home;  // as given (installed path), for messages
  std::string file;  // resolved path of the database file
  // The database file this connection opened: a store whose home was removed and made again
  // is another file at the same path, and gets a connection of its own.
  dev_t dev = 0;
  ino_t ino = 0;
  sqlite3* db = nullptr;
  StoreLock mu;
  std::thread::id txn_owner;  // set while an explicit transaction is open
  bool txn_open = false;
  int busy_ms = 5000;
  std::unordered_map<std::string, sqlite3_stmt*> stmts;
  // Raised whenever the kept statements are finalized: a handle that kept a statement of
  // `stmts` by its pointer holds it only while this number stays.
  uint64_t stmts_gen = 0;

  // Within one write transaction: the next row id of the store (read from the store at the
  // transaction's first new row) and the tables whose rows changed. Both are written just
  // before the transaction commits, once, however many rows it added or changed.
  bool seq_loaded = false;
  int64_t next_row_id = 0;
  std::vector<int64_t> touched;
  // Raised by every change of columns or tables in this process, and by every explicit
  // transaction's begin: a handle checked against the store under the same numbers (inside a
  // transaction this thread holds, so that no other can change the store) needs no check again.
  uint64_t schema_gen = 0;
  uint64_t txn_serial = 0;
  // Raised when a transaction or savepoint in which columns or tables changed here is rolled
  // back: the store's count of a table's column changes then comes back to an earlier value,
  // which later changes give again for other columns, so columns read under a rollback number
  // of before are read again whatever that count says.
  uint64_t schema_undo = 0;
  uint64_t txn_schema_gen = 0;  // schema_gen as the explicit transaction began

  ~Store();
  // A prepared statement, kept for the connection's life; reset and unbound.
  sqlite3_stmt* stmt(const char* sql);
  sqlite3_stmt* stmt(const std::string& sql) { return stmt(sql.c_str()); }
  // A new row id (within a write transaction). 0 or an SQLite result code.
  int new_row_id(int64_t* id);
  // Notes that rows of table `tbl` changed in the current transaction.
  void touch(int64_t tbl);
  // Writes the row id sequence and the change counters of the touched tables. 0 or an SQLite
  // result code.
  int flush_pending();
  // Forgets what flush_pending would write (the transaction is rolled back or committed).
  void drop_pending();
  // The data version of the database file: it changes with every transaction committed on it,
  // by this connection or any other, and is read anew as each read transaction starts (so,
  // read while a statement is under way, it is that of the snapshot the statement reads).
  // False when it cannot be read.
  bool data_version(unsigned* out);
};

// Opens (or finds open in this process) the store under `home`. 0 or an SR_E code (set).
int open_store(const char* call, const std::string& home, bool create, std::shared_ptr<Store>* out);

// Holds a store for one library call: takes its mutex (SR_ELOCKED after the busy timeout) and,
// unless this thread has an explicit transaction open, begins one (immediate for `write`);
// inside an explicit transaction a savepoint makes the call atomic all the same.
class Op {
 public:
  // Inside a batch of the same thread a call runs in a savepoint of its own, so that its
  // failure leaves the batch as it was. `own_savepoint` false: the call undoes its own partial
  // work instead (a savepoint copies every page the call touches).
  Op(Store& s, const char* call, bool write, bool own_savepoint = true);
  ~Op();  // rolls back unless commit() succeeded
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  int rc() const { return rc_; }  // 0 when the store is held
  // Whether the call runs in a transaction of its own (not inside a batch): it then sees only
  // what is committed.
  bool own_transaction() const { return began_; }
  int commit();  // 0 or an SR_E code (set)
  Store& store() { return s_; }

 private:
  Store& s_;
  const char* call_;
  bool locked_ = false;
  bool began_ = false;
  bool savepoint_ = false;
  bool done_ = false;
  uint64_t gen0_ = 0;  // the store's schema_gen as the call began
  int rc_ = 0;
};

// Maps a failing SQLite result to an SR_E code and sets the current error.
int store_fail(const char* call, Store& s, int sqlite_rc);
// Runs a statement of transaction control, prepared once per connection. 0 or an SQLite result
// code.
int control(Store& s, const char* sql);

// ---- trees -----------------------------------------------------------------------------------
struct Mount {
  std::vector<std::string> point;  // names of the mount point ("/" has none)
  std::shared_ptr<Store> store;
};

struct Tree {
  std::mutex mu;
  std::vector<Mount> mounts;
  std::vector<std::string> cwd;  // names of the current directory
};

// A path resolved against a tree: the store it lies in and its names inside that store.
struct Place {
  std::shared_ptr<Store> store;
  std::vector<std::string> names;  // inside the store; empty for its root
  std::string shown;               // the absolute path in the tree, for messages
};
// 0 or SR_EBADPATH, SR_ENAMETOOLONG, SR_ENULL, SR_ENOENT (no mount), all set.
int resolve(const char* call, Tree& t, const char* path, Place* out);
// Splits and normalises a path ("." and ".." taken logically). 0 or an SR_E code (set).
int split_path(const char* call, const char* path, const std::vector<std::string>& base,
               std::vector<std::string>* out);
std::string join_path(const std::vector<std::string>& names);

// Node look-ups inside a store (within an Op). Each returns 0 and the node's id and kind, or
// SR_ENOENT (some directory before the last name is missing: not set) or 1 when only the last
// name is missing (not set).
int find_node(Store& s, const std::vector<std::string>& names, size_t upto, int64_t* id, int* kind);

// The SQL table that holds the rows of registry table `id` (named by the number alone).
std::string row_table(int64_t id);
// Makes the SQL table of a registry table with user columns 1..ncols (untyped: each keeps the
// storage class it is given) and a unique index on the key column at position `key`. 0 or an
// SQLite result code.
int create_row_table(sqlite3* db, int64_t id, size_t ncols, int key);

// ---- tables ----------------------------------------------------------------------------------
enum TableKind { kBase, kView, kResult };

// A condition in SQL on a table's columns that every row an expression can match meets, with
// "?" placeholders and the numbers bound to them in their order.
struct Prefilter {
  std::string where;
  std::vector<int64_t> binds;
};

struct Table {
  TableKind kind = kBase;
  std::shared_ptr<Store> store;  // null for a result table
  int64_t id = 0;                // node id of the table
  std::string name;              // its own name
  std::string shown;             // the path it was opened by, for messages
  int mode = SR_MODE_READ;

  // Columns as last read (kBase, kView); layout is the table's layout counter they belong to,
  // cols_undo the store's schema_undo as they were read. cols_serial is raised whenever they are
  // read again: what is made for them (statements, compiled selections) holds while it stays.
  int64_t layout = -1;
  uint64_t cols_undo = 0;
  uint64_t cols_serial = 0;
  std::vector<Column> cols;  // [0] is the row id column
  int key_col = -1;

  // kView: the visible user columns (names; empty: all) and the filter.
  std::vector<std::string> view_names;
  std::vector<int> visible;  // indices into cols, for the current layout
  std::string filter_text;
  std::vector<cu_expr_param_t> filter_params;  // deep copies
  std::vector<qk_data_type_t> filter_param_types;
  cu_expr_t* filter = nullptr;  // compiled for the current layout

  // kResult: the snapshot.
  std::vector<Row> rows;
  long change_counter = 0;

  // Statements on the table's own SQL table for the current layout (kBase, kView).
  std::string sql_by_id;   // c1..cn of the row ?1
  std::string sql_by_key;  // id, c1..cn of the row whose key is ?1
  std::string sql_insert;  // id ?1, c1..cn ?2..
  std::string sql_update;  // c1..cn ?2.. of the row ?1
  std::string sql_delete;  // the row ?1
  std::string sql_count;
  std::string sql_ids;            // row ids in row order
  std::string sql_nth;            // id, c1..cn of the row at offset ?1
  std::vector<char> filter_uses;  // kView: columns the filter reads
  Prefilter filter_pf;            // kView: the filter's ranges
  // The last selection compiled on this handle (kBase, kView), for the layout sel_layout.
  std::string sel_text;
  uint64_t sel_cols = 0;  // cols_serial it was compiled for
  cu_expr_t* sel_expr = nullptr;
  std::vector<char> sel_uses;
  Prefilter sel_pf;
  // The store's numbers under which the table was last checked (see Store::schema_gen).
  uint64_t checked_gen = 0, checked_txn = 0;
  // The store's data version under which the columns were last found current, in a
  // transaction that had written nothing (valid while dv_ok): while the store's version stays,
  // nothing in it has changed, and a look-up needs no check of the table first.
  bool dv_ok = false;
  unsigned dv = 0;
  // The statement of the last look-up by key on this handle: the columns it reads and the
  // columns (cols_serial) and statement generation it was made for.
  std::vector<int> get_cols;
  sqlite3_stmt* get_st = nullptr;
  uint64_t get_cols_serial = 0;
  uint64_t get_gen = 0;
  // The insert of a row, kept for the columns (cols_serial) and statement generation it was
  // made for.
  sqlite3_stmt* ins_st = nullptr;
  uint64_t ins_cols = 0;
  uint64_t ins_gen = 0;

  // kBase: the row ids in row-number order, as of the committed change counter `ids_changes`
  // (-1: none). Every write of the table's rows counts a change, so the list holds while the
  // counter stays; reading row n is then one look-up by id.
  std::vector<int64_t> ids;
  long ids_changes = -1;

  ~Table();
};

// ---- handles ---------------------------------------------------------------------------------
uint64_t add_tree(std::shared_ptr<Tree> t);
std::shared_ptr<Tree> get_tree(uint64_t h);
bool drop_tree(uint64_t h);
uint64_t add_table(std::shared_ptr<Table> t);
std::shared_ptr<Table> get_table(uint64_t h);
bool drop_table(uint64_t h);

}  // namespace sr
