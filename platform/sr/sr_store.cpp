// Stores: one SQLite database per tree home, in write-ahead-log mode, with every library call
// one transaction.
//
// Schema (user_version 1, application_id kAppId):
//   node(id, parent, name, kind, changes, layout)  directories and tables; id 1 is the root.
//     changes counts committed changes of a table, layout its column additions.
//   col(tbl, pos, name, type, qual, def, sd)        user columns of each table (pos from 1)
//   row(id, tbl, key, data)                         rows: the stored key value and all fields
// Names of tables, directories and columns are data in these tables, bound as parameters; no
// name or value is ever part of a statement's text.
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
constexpr int kSchema = 1;
constexpr const char* kFile = "/registry.db";

const char* const kCreate[] = {
    ("CREATE TABLE IF NOT EXISTS node(id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " parent INTEGER NOT NULL, name TEXT NOT NULL, kind INTEGER NOT NULL,"
     " changes INTEGER NOT NULL DEFAULT 0, layout INTEGER NOT NULL DEFAULT 0,"
     " UNIQUE(parent, name))"),
    ("CREATE TABLE IF NOT EXISTS col(tbl INTEGER NOT NULL, pos INTEGER NOT NULL,"
     " name TEXT NOT NULL, type INTEGER NOT NULL, qual INTEGER NOT NULL, def BLOB NOT NULL,"
     " sd BLOB, PRIMARY KEY(tbl, pos), UNIQUE(tbl, name)) WITHOUT ROWID"),
    ("CREATE TABLE IF NOT EXISTS row(id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " tbl INTEGER NOT NULL, key BLOB NOT NULL, data BLOB NOT NULL, UNIQUE(tbl, key))"),
    "CREATE INDEX IF NOT EXISTS row_tbl ON row(tbl, id)",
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

}  // namespace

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
    char sql[96];
    std::snprintf(sql, sizeof sql, "PRAGMA application_id=%d", kAppId);
    exec(s.db, sql);
    std::snprintf(sql, sizeof sql, "PRAGMA user_version=%d", kSchema);
    exec(s.db, sql);
    if ((rc = exec(s.db, "COMMIT")) != SQLITE_OK) {
      exec(s.db, "ROLLBACK");
      return store_fail(call, s, rc);
    }
  } else if (app != kAppId || ver != kSchema) {
    return fail(SR_ESTORE, M_STORE, call, s.home.c_str(), "the file is not a registry store");
  }
  // Every committed change reaches the disk before the call returns.
  if ((rc = exec(s.db, "PRAGMA synchronous=FULL")) != SQLITE_OK) return store_fail(call, s, rc);
  exec(s.db, "PRAGMA foreign_keys=OFF");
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

  std::lock_guard<std::mutex> g(g_stores_mu);
  auto it = g_stores.find(file);
  if (it != g_stores.end())
    if (auto s = it->second.lock()) {
      *out = s;
      return 0;
    }
  auto s = std::make_shared<Store>();
  s->home = home;
  s->file = file;
  s->busy_ms = busy_timeout_ms();
  if (int rc = open_db(call, *s, create)) return rc;
  g_stores[file] = s;
  *out = s;
  return 0;
}

// ---- one call's hold on a store ---------------------------------------------------------------

Op::Op(Store& s, const char* call, bool write, bool own_savepoint) : s_(s), call_(call) {
  if (!s_.mu.try_lock_for(std::chrono::milliseconds(s_.busy_ms))) {
    rc_ = fail(SR_ELOCKED, M_LOCKED, call, s_.home.c_str());
    return;
  }
  locked_ = true;
  int rc;
  if (s_.txn_open && s_.txn_owner == std::this_thread::get_id()) {
    if (!own_savepoint) return;
    rc = exec(s_.db, "SAVEPOINT sr_call");
    savepoint_ = rc == SQLITE_OK;
  } else {
    rc = exec(s_.db, write ? "BEGIN IMMEDIATE" : "BEGIN");
    began_ = rc == SQLITE_OK;
  }
  if (rc != SQLITE_OK) rc_ = store_fail(call, s_, rc);
}

int Op::commit() {
  if (rc_) return rc_;
  int rc = SQLITE_OK;
  if (savepoint_) {
    rc = exec(s_.db, "RELEASE sr_call");
  } else if (began_) {
    rc = exec(s_.db, "COMMIT");
  }
  if (rc != SQLITE_OK) return rc_ = store_fail(call_, s_, rc);
  done_ = true;
  return 0;
}

Op::~Op() {
  if (!done_) {
    if (savepoint_) {
      exec(s_.db, "ROLLBACK TO sr_call");
      exec(s_.db, "RELEASE sr_call");
    } else if (began_) {
      exec(s_.db, "ROLLBACK");
    }
  }
  if (locked_) s_.mu.unlock();
}

}  // namespace sr
