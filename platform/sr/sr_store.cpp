// Stores: one SQLite database per tree home, in write-ahead-log mode, with every library call
// one transaction.
//
// Schema (user_version 2, application_id kAppId):
//   node(id, parent, name, kind, changes, layout)  directories and tables; id 1 is the root.
//     changes counts committed changes of a table, layout its column additions.
//   col(tbl, pos, name, type, qual, def, sd)        user columns of each table (pos from 1)
//   seq(id 1, next)                                 the next row id of the store
//   r<N>(id, c1, c2, ...)                           the rows of table node N, a value per column
//                                                   (see bind_column), a unique index on the key
// Names of tables, directories and columns are data in these tables, bound as parameters; no
// name or value is ever part of a statement's text, which holds only numbers the store made.
//
// A store of the first form (user_version 1) kept every row in one table, row(id, tbl, key,
// data) with all fields in one encoded record; it is rewritten in the present form, row ids,
// types and values kept, by the first writer that opens it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/qk/path.h"
#include "platform/sr/sr_internal.h"

namespace sr {

namespace {

constexpr int kAppId = 0x51525347;  // identifies a registry store file
constexpr int kSchema = 2;
constexpr int kFirstSchema = 1;
constexpr const char* kFile = "/registry.db";

const char* const kCreate[] = {
    ("CREATE TABLE IF NOT EXISTS node(id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " parent INTEGER NOT NULL, name TEXT NOT NULL, kind INTEGER NOT NULL,"
     " changes INTEGER NOT NULL DEFAULT 0, layout INTEGER NOT NULL DEFAULT 0,"
     " UNIQUE(parent, name))"),
    ("CREATE TABLE IF NOT EXISTS col(tbl INTEGER NOT NULL, pos INTEGER NOT NULL,"
     " name TEXT NOT NULL, type INTEGER NOT NULL, qual INTEGER NOT NULL, def BLOB NOT NULL,"
     " sd BLOB, PRIMARY KEY(tbl, pos), UNIQUE(tbl, name)) WITHOUT ROWID"),
    "CREATE TABLE IF NOT EXISTS seq(id INTEGER PRIMARY KEY, next INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO seq(id, next) VALUES(1, 1)",
    "INSERT OR IGNORE INTO node(id, parent, name, kind) VALUES(1, 0, '', 2)",
};

int busy_timeout_ms() {
  const char* e = std::getenv("QK_SR_BUSY_TIMEOUT");
  if (e && *e) {
    char* end = nullptr;
    long v = std::strtol(e, &end, 10);
    if (end && *end == 0 && v >= 0 && v <= 3600 * 1000) return int(v);
  }
  return 5000;
}

// Stores open in this process, by database file. A store closes when its last user lets go.
std::mutex g_stores_mu;
std::map<std::string, std::weak_ptr<Store>> g_stores;

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int pragma_int(sqlite3* db, const char* sql, int* out) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    *out = sqlite3_column_int(st, 0);
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

int set_version(sqlite3* db) {
  char sql[96];
  std::snprintf(sql, sizeof sql, "PRAGMA application_id=%d", kAppId);
  int rc = exec(db, sql);
  if (rc != SQLITE_OK) return rc;
  std::snprintf(sql, sizeof sql, "PRAGMA user_version=%d", kSchema);
  return exec(db, sql);
}

// Rewrites a store of the first form in the present one (within a write transaction).
// 0, or an SQLite result code, or -1 when a stored row or column is damaged.
int upgrade_first_form(sqlite3* db) {
  for (size_t i = 0; i < sizeof kCreate / sizeof kCreate[0]; ++i)
    if (int rc = exec(db, kCreate[i])) return rc;
  struct Def {
    qk_data_type_t type;
    std::vector<uint8_t> def;
  };
  std::vector<std::pair<int64_t, std::vector<Def>>> tables;
  std::vector<int> keys;
  {
    sqlite3_stmt* st = nullptr;
    int rc =
        sqlite3_prepare_v2(db, "SELECT id FROM node WHERE kind=1 ORDER BY id", -1, &st, nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      tables.push_back({sqlite3_column_int64(st, 0), {}});
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return rc;
    rc = sqlite3_prepare_v2(db, "SELECT pos, type, qual, def FROM col WHERE tbl=?1 ORDER BY pos",
                            -1, &st, nullptr);
    if (rc != SQLITE_OK) return rc;
    for (auto& [id, cols] : tables) {
      int key = -1;
      sqlite3_bind_int64(st, 1, id);
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 3));
        if (sqlite3_column_int(st, 0) != int(cols.size()) + 1) rc = -1;
        if (sqlite3_column_int(st, 2) == SR_QUAL_PK) key = int(cols.size()) + 1;
        cols.push_back({qk_data_type_t(sqlite3_column_int(st, 1)),
                        std::vector<uint8_t>(p, p + sqlite3_column_bytes(st, 3))});
        if (rc == -1 || !column_type_ok(cols.back().type)) break;
      }
      sqlite3_reset(st);
      if (rc != SQLITE_DONE || key < 0) {
        sqlite3_finalize(st);
        return rc == SQLITE_DONE || rc == SQLITE_ROW ? -1 : rc;
      }
      keys.push_back(key);
    }
    sqlite3_finalize(st);
  }
  sqlite3_stmt* rows = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT id, data FROM row WHERE tbl=?1 ORDER BY id", -1, &rows,
                              nullptr);
  if (rc != SQLITE_OK) return rc;
  for (size_t t = 0; t < tables.size() && rc == SQLITE_OK; ++t) {
    const auto& [id, cols] = tables[t];
    rc = create_row_table(db, id, cols.size(), keys[t]);
    std::string sql = "INSERT INTO " + row_table(id) + "(id";
    for (size_t c = 1; c <= cols.size(); ++c) sql += ", c" + std::to_string(c);
    sql += ") VALUES(?1";
    for (size_t c = 1; c <= cols.size(); ++c) sql += ", ?" + std::to_string(c + 1);
    sql += ")";
    sqlite3_stmt* ins = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr);
    sqlite3_bind_int64(rows, 1, id);
    while (rc == SQLITE_OK && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
      // A row of the first form: u32 n, then columns 1..n; columns added later take their
      // defaults.
      qk::Reader r(sqlite3_column_blob(rows, 1), size_t(sqlite3_column_bytes(rows, 1)));
      uint32_t stored;
      if (!r.le32(stored) || stored > cols.size()) {
        rc = -1;
        break;
      }
      std::vector<qk_value_t> v(cols.size(), sr_zero_value());
      size_t got = 0;
      bool good = true;
      for (; good && got < cols.size(); ++got) {
        bool nomem = false;
        if (got < stored) {
          good = decode_value(r, cols[got].type, &v[got], &nomem);
        } else {
          qk::Reader d(cols[got].def.data(), cols[got].def.size());
          good = decode_value(d, cols[got].type, &v[got], &nomem) && d.left() == 0;
        }
        if (nomem) rc = SQLITE_NOMEM;
      }
      if (!good) --got;
      if (good && r.left() != 0) good = false;
      if (good) {
        sqlite3_bind_int64(ins, 1, sqlite3_column_int64(rows, 0));
        for (size_t c = 0; c < cols.size(); ++c) bind_column(ins, int(c) + 2, cols[c].type, v[c]);
        rc = sqlite3_step(ins);
        rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        sqlite3_reset(ins);
        sqlite3_clear_bindings(ins);
      } else if (rc == SQLITE_ROW) {
        rc = -1;
      }
      for (size_t c = 0; c < got; ++c) cu_free_value_1(cols[c].type, &v[c]);
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    sqlite3_reset(rows);
    sqlite3_finalize(ins);
  }
  sqlite3_finalize(rows);
  if (rc != SQLITE_OK) return rc;
  // Row ids are never given twice: the sequence goes on after the highest ever given.
  if ((rc = exec(db,
                 "UPDATE seq SET next = 1 + max((SELECT coalesce(max(id), 0) FROM row),"
                 " (SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name='row'))"
                 " WHERE id=1")))
    return rc;
  if ((rc = exec(db, "DROP TABLE row"))) return rc;
  exec(db, "DELETE FROM sqlite_sequence WHERE name='row'");
  return set_version(db);
}

}  // namespace

std::string row_table(int64_t id) {
  std::string name("r");
  name += std::to_string(id);
  return name;
}

int create_row_table(sqlite3* db, int64_t id, size_t ncols, int key) {
  std::string name = row_table(id);
  std::string sql = "CREATE TABLE " + name + "(id INTEGER PRIMARY KEY";
  for (size_t c = 1; c <= ncols; ++c) sql += ", c" + std::to_string(c);
  sql += ")";
  if (int rc = exec(db, sql.c_str())) return rc;
  sql = "CREATE UNIQUE INDEX " + name + "k ON " + name + "(c" + std::to_string(key) + ")";
  return exec(db, sql.c_str());
}

int Store::new_row_id(int64_t* id) {
  if (!seq_loaded) {
    sqlite3_stmt* st = stmt("SELECT next FROM seq WHERE id=1");
    if (!st) return sqlite3_errcode(db);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) next_row_id = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_CORRUPT : rc;
    seq_loaded = true;
  }
  *id = next_row_id++;
  return 0;
}

void Store::touch(int64_t tbl) {
  for (int64_t t : touched)
    if (t == tbl) return;
  touched.push_back(tbl);
}

int Store::flush_pending() {
  if (seq_loaded) {
    sqlite3_stmt* st = stmt("UPDATE seq SET next=?1 WHERE id=1");
    if (!st) return sqlite3_errcode(db);
    sqlite3_bind_int64(st, 1, next_row_id);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return rc;
  }
  for (int64_t t : touched) {
    sqlite3_stmt* st = stmt("UPDATE node SET changes=changes+1 WHERE id=?1");
    if (!st) return sqlite3_errcode(db);
    sqlite3_bind_int64(st, 1, t);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return rc;
  }
  return 0;
}

void Store::drop_pending() {
  seq_loaded = false;
  touched.clear();
}

Store::~Store() {
  // A transaction left open by a thread that let go of its last table is abandoned.
  if (txn_open && db) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  for (auto& [sql, st] : stmts) sqlite3_finalize(st);
  if (db) sqlite3_close_v2(db);
}

sqlite3_stmt* Store::stmt(const char* sql) {
  auto it = stmts.find(sql);
  if (it != stmts.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    return nullptr;
  stmts.emplace(sql, st);
  return st;
}

int store_fail(const char* call, Store& s, int rc) {
  int prim = rc & 0xff;
  const char* text = s.db ? sqlite3_errmsg(s.db) : sqlite3_errstr(rc);
  switch (prim) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return fail(SR_ELOCKED, M_LOCKED, call, s.home.c_str());
    case SQLITE_NOMEM:
      return fail(SR_ENOMEM, M_NOMEM, call);
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return fail(SR_EPERM, M_PERM_STORE, call, s.home.c_str());
    case SQLITE_CANTOPEN: {
      int e = s.db ? sqlite3_system_errno(s.db) : 0;
      if (e == EACCES || e == EPERM) return fail(SR_EPERM, M_PERM_STORE, call, s.home.c_str());
      return fail(SR_ESTORE, M_STORE, call, s.home.c_str(), text);
    }
    default:
      return fail(SR_ESTORE, M_STORE, call, s.home.c_str(), text);
  }
}

// Opens the database file and makes sure it holds a registry store of this schema.
static int open_db(const char* call, Store& s, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(s.file.c_str(), &s.db, flags, nullptr);
  int sys = s.db ? sqlite3_system_errno(s.db) : 0;
  if (rc != SQLITE_OK && (sys == EACCES || sys == EPERM || (rc & 0xff) == SQLITE_READONLY)) {
    // A user who may only read the store still lists it; changes then fail with SR_EPERM.
    if (s.db) sqlite3_close_v2(s.db);
    s.db = nullptr;
    rc =
        sqlite3_open_v2(s.file.c_str(), &s.db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  }
  if (rc != SQLITE_OK) return store_fail(call, s, rc);
  sqlite3_extended_result_codes(s.db, 1);
  sqlite3_busy_timeout(s.db, s.busy_ms);
  // The store is data only: nothing in it may run code or reach other files.
  sqlite3_db_config(s.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(s.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(s.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(s.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(s.db, SQLITE_LIMIT_ATTACHED, 0);
  if ((rc = register_functions(s.db)) != SQLITE_OK) return store_fail(call, s, rc);

  // Every committed change reaches the disk before the call returns (the upgrade of an older
  // store below included).
  if ((rc = exec(s.db, "PRAGMA synchronous=FULL")) != SQLITE_OK) return store_fail(call, s, rc);
  int app = 0, ver = 0;
  if ((rc = pragma_int(s.db, "PRAGMA application_id", &app)) != SQLITE_OK ||
      (rc = pragma_int(s.db, "PRAGMA user_version", &ver)) != SQLITE_OK)
    return store_fail(call, s, rc);
  if (app == 0 && ver == 0) {
    // A new file (or one that another process is making right now): make the schema in one
    // immediate transaction; a second maker finds it done.
    if ((rc = exec(s.db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return store_fail(call, s, rc);
    if ((rc = exec(s.db, "BEGIN IMMEDIATE")) != SQLITE_OK) return store_fail(call, s, rc);
    for (const char* sql : kCreate)
      if ((rc = exec(s.db, sql)) != SQLITE_OK) {
        exec(s.db, "ROLLBACK");
        return store_fail(call, s, rc);
      }
    set_version(s.db);
    if ((rc = exec(s.db, "COMMIT")) != SQLITE_OK) {
      exec(s.db, "ROLLBACK");
      return store_fail(call, s, rc);
    }
  } else if (app == kAppId && ver == kFirstSchema) {
    // Upgraded once, by whichever opener takes the write lock first; the others find it done.
    if ((rc = exec(s.db, "BEGIN IMMEDIATE")) != SQLITE_OK) {
      if ((rc & 0xff) == SQLITE_READONLY)
        return fail(SR_ESTORE, M_STORE, call, s.home.c_str(),
                    "the store is of an earlier form; its owner must open it once to upgrade it");
      return store_fail(call, s, rc);
    }
    if ((rc = pragma_int(s.db, "PRAGMA user_version", &ver)) == SQLITE_OK && ver == kFirstSchema)
      rc = upgrade_first_form(s.db);
    if (rc != SQLITE_OK || (rc = exec(s.db, "COMMIT")) != SQLITE_OK) {
      exec(s.db, "ROLLBACK");
      if (rc == -1)
        return fail(SR_ESTORE, M_STORE, call, s.home.c_str(), "a row or column is damaged");
      return store_fail(call, s, rc);
    }
  } else if (app != kAppId || ver != kSchema) {
    return fail(SR_ESTORE, M_STORE, call, s.home.c_str(), "the file is not a registry store");
  }
  exec(s.db, "PRAGMA foreign_keys=OFF");
  // Room for the pages of a table of some 100 000 rows, so that reading rows by number or key
  // keeps to memory; the cache grows only as pages are read.
  exec(s.db, "PRAGMA cache_size=-8192");
  return 0;
}

// The registry holds every manager's tables: its directory and files are for their owner
// (root) only. A new store's file is made 0600 before SQLite opens it (SQLite gives its log
// and index files the mode of the database file); an existing store of the caller's that
// others could read is closed to them, and keeps its contents.
namespace {

void restrict_to_owner(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
}

void make_owner_only_file(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

int open_store(const char* call, const std::string& home, bool create,
               std::shared_ptr<Store>* out) {
  std::string dir = qk::path(home);
  if (create && (qk::make_parent_dirs(dir, 0755) != 0 || qk::make_dirs(dir, 0700) != 0)) {
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      return fail(SR_EPERM, M_PERM_STORE, call, home.c_str());
    return fail(SR_ESTORE, M_STORE, call, home.c_str(), std::strerror(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (errno == EACCES) return fail(SR_EPERM, M_PERM_STORE, call, home.c_str());
    return fail(SR_ENOENT, M_NOENT, call, home.c_str());
  }
  char* real = ::realpath(dir.c_str(), nullptr);
  std::string file = std::string(real ? real : dir.c_str()) + kFile;
  std::free(real);
  if (!create && ::access(file.c_str(), F_OK) != 0)
    return fail(SR_ENOENT, M_NOENT, call, home.c_str());
  if (create) make_owner_only_file(file);
  restrict_to_owner(dir, 0700);
  for (const char* suffix : {"", "-wal", "-shm"}) restrict_to_owner(file + suffix, 0600);

  struct stat fileSt {};
  const bool haveFile = ::stat(file.c_str(), &fileSt) == 0;
  std::lock_guard<std::mutex> g(g_stores_mu);
  auto it = g_stores.find(file);
  if (it != g_stores.end())
    if (auto s = it->second.lock()) {
      // A connection still open on a file that was removed (its home deleted and made again)
      // would serve the removed tables and lose what is written: only the file at the path now
      // is shared. Those still holding the old connection keep it until they let go.
      if (haveFile && s->dev == fileSt.st_dev && s->ino == fileSt.st_ino) {
        *out = s;
        return 0;
      }
    }
  auto s = std::make_shared<Store>();
  s->home = home;
  s->file = file;
  s->busy_ms = busy_timeout_ms();
  if (int rc = open_db(call, *s, create)) return rc;
  struct stat opened {};
  if (::stat(file.c_str(), &opened) == 0) {
    s->dev = opened.st_dev;
    s->ino = opened.st_ino;
  }
  g_stores[file] = s;
  *out = s;
  return 0;
}

// ---- one call's hold on a store ---------------------------------------------------------------

// Every library call that holds a store in a transaction of its own runs two of these.
int control(Store& s, const char* sql) {
  sqlite3_stmt* st = s.stmt(sql);
  if (!st) return exec(s.db, sql);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool Store::data_version(unsigned* out) {
  // No name: the main database, without looking its name up.
  return sqlite3_file_control(db, nullptr, SQLITE_FCNTL_DATA_VERSION, out) == SQLITE_OK;
}

Op::Op(Store& s, const char* call, bool write, bool own_savepoint) : s_(s), call_(call) {
  if (!s_.mu.try_lock_for(std::chrono::milliseconds(s_.busy_ms))) {
    rc_ = fail(SR_ELOCKED, M_LOCKED, call, s_.home.c_str());
    return;
  }
  locked_ = true;
  // Statements are kept per table and per form of selection: a process that goes through many
  // tables lets them go now and then, between calls (no statement is in use then).
  constexpr size_t kMaxStatements = 1024;
  if (s_.stmts.size() > kMaxStatements && s_.mu.held_once()) {
    for (auto& [sql, st] : s_.stmts) sqlite3_finalize(st);
    s_.stmts.clear();
    ++s_.stmts_gen;
  }
  int rc;
  gen0_ = s_.schema_gen;
  if (s_.txn_open && s_.txn_owner == std::this_thread::get_id()) {
    if (!own_savepoint) return;
    rc = control(s_, "SAVEPOINT sr_call");
    savepoint_ = rc == SQLITE_OK;
  } else {
    rc = control(s_, write ? "BEGIN IMMEDIATE" : "BEGIN");
    began_ = rc == SQLITE_OK;
  }
  if (rc != SQLITE_OK) rc_ = store_fail(call, s_, rc);
}

int Op::commit() {
  if (rc_) return rc_;
  int rc = SQLITE_OK;
  if (savepoint_) {
    rc = control(s_, "RELEASE sr_call");
  } else if (began_) {
    rc = s_.flush_pending();
    if (rc == SQLITE_OK) rc = control(s_, "COMMIT");
    s_.drop_pending();
  }
  if (rc != SQLITE_OK) return rc_ = store_fail(call_, s_, rc);
  done_ = true;
  return 0;
}

Op::~Op() {
  if (!done_) {
    if (savepoint_) {
      control(s_, "ROLLBACK TO sr_call");
      control(s_, "RELEASE sr_call");
    } else if (began_) {
      control(s_, "ROLLBACK");
      s_.drop_pending();
    }
    if ((savepoint_ || began_) && s_.schema_gen != gen0_) ++s_.schema_undo;
  }
  if (locked_) s_.mu.unlock();
}

}  // namespace sr
