// Trees (name spaces with mounted stores), handles, paths and directories.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "platform/sr/sr_internal.h"

namespace sr {

// ---- handles ------------------------------------------------------------------------------------
// A handle is a tag in the top 16 bits and a number that is never used twice in the process, so a
// closed handle, a table handle given as a tree handle, or a made-up number are all refused.

namespace {
constexpr uint64_t kTreeTag = 0x5452ull << 48;
constexpr uint64_t kTableTag = 0x5442ull << 48;
std::mutex g_handles_mu;
uint64_t g_next = 1;
std::unordered_map<uint64_t, std::shared_ptr<Tree>> g_trees;
std::unordered_map<uint64_t, std::shared_ptr<Table>> g_tables;
}  // namespace

uint64_t add_tree(std::shared_ptr<Tree> t) {
  std::lock_guard<std::mutex> g(g_handles_mu);
  uint64_t h = kTreeTag | g_next++;
  g_trees[h] = std::move(t);
  return h;
}
std::shared_ptr<Tree> get_tree(uint64_t h) {
  std::lock_guard<std::mutex> g(g_handles_mu);
  auto it = g_trees.find(h);
  return it == g_trees.end() ? nullptr : it->second;
}
bool drop_tree(uint64_t h) {
  std::lock_guard<std::mutex> g(g_handles_mu);
  return g_trees.erase(h) == 1;
}
uint64_t add_table(std::shared_ptr<Table> t) {
  std::lock_guard<std::mutex> g(g_handles_mu);
  uint64_t h = kTableTag | g_next++;
  g_tables[h] = std::move(t);
  return h;
}
std::shared_ptr<Table> get_table(uint64_t h) {
  std::lock_guard<std::mutex> g(g_handles_mu);
  auto it = g_tables.find(h);
  return it == g_tables.end() ? nullptr : it->second;
}
bool drop_table(uint64_t h) {
  std::shared_ptr<Table> t;  // released outside the lock
  std::lock_guard<std::mutex> g(g_handles_mu);
  auto it = g_tables.find(h);
  if (it == g_tables.end()) return false;
  t = std::move(it->second);
  g_tables.erase(it);
  return true;
}

// ---- paths --------------------------------------------------------------------------------------

constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxName = 255;

std::string join_path(const std::vector<std::string>& names) {
  if (names.empty()) return "/";
  std::string s;
  for (const auto& n : names) s += "/" + n;
  return s;
}

// A path names entries only: "." and ".." are refused rather than resolved, so that no path
// given to a call (a command's operand, a caller's relative name) reaches an entry other than
// the one it spells out.
int check_component(const char* call, const char* path, const std::string& name) {
  if (name == "." || name == "..")
    return fail(SR_EBADPATH, M_BADPATH, call, path, "it holds a \".\" or \"..\" component");
  if (name.size() > kMaxName) return fail(SR_ENAMETOOLONG, M_NAMETOOLONG, call, path);
  return 0;
}

int split_path(const char* call, const char* path, const std::vector<std::string>& base,
               std::vector<std::string>* out) {
  if (!path) return fail(SR_ENULL, M_NULL, call, "path");
  size_t len = std::strlen(path);
  if (len == 0) return fail(SR_EBADPATH, M_BADPATH, call, path, "it is empty");
  if (len > kMaxPath) return fail(SR_ENAMETOOLONG, M_NAMETOOLONG, call, path);
  std::vector<std::string> names = path[0] == '/' ? std::vector<std::string>{} : base;
  const char* p = path;
  while (*p) {
    while (*p == '/') ++p;
    const char* q = p;
    while (*q && *q != '/') {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c < 0x20 || c == 0x7f)
        return fail(SR_EBADPATH, M_BADPATH, call, path, "it holds a control character");
      ++q;
    }
    std::string name(p, size_t(q - p));
    p = q;
    if (name.empty()) continue;
    if (int rc = check_component(call, path, name)) return rc;
    names.push_back(std::move(name));
  }
  *out = std::move(names);
  return 0;
}

int resolve(const char* call, Tree& t, const char* path, Place* out) {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> g(t.mu);
    if (int rc = split_path(call, path, t.cwd, &names)) return rc;
    const Mount* best = nullptr;
    for (const Mount& m : t.mounts) {
      if (m.point.size() > names.size()) continue;
      if (!std::equal(m.point.begin(), m.point.end(), names.begin())) continue;
      if (!best || m.point.size() > best->point.size()) best = &m;
    }
    out->shown = join_path(names);
    if (!best) return fail(SR_ENOENT, M_NOENT, call, out->shown.c_str());
    out->store = best->store;
    out->names.assign(names.begin() + ptrdiff_t(best->point.size()), names.end());
  }
  return 0;
}

int find_node(Store& s, const std::vector<std::string>& names, size_t upto, int64_t* id,
              int* kind) {
  int64_t cur = 1;
  int k = SR_KIND_DIRECTORY;
  for (size_t i = 0; i < upto; ++i) {
    if (k != SR_KIND_DIRECTORY) return SR_ENOENT;
    sqlite3_stmt* st = s.stmt("SELECT id, kind FROM node WHERE parent=?1 AND name=?2");
    if (!st) return -1;
    sqlite3_bind_int64(st, 1, cur);
    sqlite3_bind_text(st, 2, names[i].data(), int(names[i].size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      cur = sqlite3_column_int64(st, 0);
      k = sqlite3_column_int(st, 1);
      sqlite3_reset(st);
      continue;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return -rc;
    return i + 1 == upto ? 1 : SR_ENOENT;
  }
  *id = cur;
  *kind = k;
  return 0;
}

// find_node with its failures reported: a negative result is a store failure.
static int find_reported(const char* call, Store& s, const Place& pl, size_t upto, int64_t* id,
                         int* kind) {
  int rc = find_node(s, pl.names, upto, id, kind);
  if (rc < 0) return store_fail(call, s, rc == -1 ? sqlite3_errcode(s.db) : -rc);
  return rc;
}

}  // namespace sr

using namespace sr;

namespace {

std::shared_ptr<Tree> tree_or_fail(const char* call, sr_tree_handle h, int* rc) {
  auto t = get_tree(h);
  *rc = t ? 0 : fail(SR_EHANDLE, M_HANDLE, call, "tree");
  return t;
}

int step_done(const char* call, Store& s, sqlite3_stmt* st) {
  if (!st) return store_fail(call, s, sqlite3_errcode(s.db));
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return store_fail(call, s, rc);
  return 0;
}

// Ids of every node below `id` (not `id` itself), parents before children.
int descendants(const char* call, Store& s, int64_t id, std::vector<std::pair<int64_t, int>>* out) {
  std::vector<int64_t> todo{id};
  while (!todo.empty()) {
    int64_t p = todo.back();
    todo.pop_back();
    sqlite3_stmt* st = s.stmt("SELECT id, kind FROM node WHERE parent=?1");
    if (!st) return store_fail(call, s, sqlite3_errcode(s.db));
    sqlite3_bind_int64(st, 1, p);
    int rc;
    std::vector<int64_t> found;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      int64_t c = sqlite3_column_int64(st, 0);
      int k = sqlite3_column_int(st, 1);
      out->push_back({c, k});
      if (k == SR_KIND_DIRECTORY) found.push_back(c);
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return store_fail(call, s, rc);
    todo.insert(todo.end(), found.begin(), found.end());
  }
  return 0;
}

}  // namespace

namespace sr {
// Removes a table's rows, columns and node (within an Op).
int drop_table_node(const char* call, Store& s, int64_t id) {
  // The statements kept for the table's rows go first (a statement on a dropped table could
  // never run again). A handle may hold one of them by its pointer: raising the generation makes
  // it fetch its statement again, also when the drop is rolled back and the table stays.
  const std::string name = row_table(id);
  for (auto it = s.stmts.begin(); it != s.stmts.end();) {
    size_t at = it->first.find(" " + name);
    char next = at == std::string::npos || at + 1 + name.size() >= it->first.size()
                    ? '\0'
                    : it->first[at + 1 + name.size()];
    if (at != std::string::npos && (next == '\0' || next == ' ' || next == '(')) {
      sqlite3_finalize(it->second);
      it = s.stmts.erase(it);
    } else {
      ++it;
    }
  }
  ++s.stmts_gen;
  ++s.schema_gen;
  int rc = sqlite3_exec(s.db, ("DROP TABLE IF EXISTS " + name).c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return store_fail(call, s, rc);
  const char* const sqls[] = {"DELETE FROM col WHERE tbl=?1", "DELETE FROM node WHERE id=?1"};
  for (const char* sql : sqls) {
    sqlite3_stmt* st = s.stmt(sql);
    if (st) sqlite3_bind_int64(st, 1, id);
    if (int rc = step_done(call, s, st)) return rc;
  }
  return 0;
}
}  // namespace sr

extern "C" {

int sr_open_tree(sr_tree_handle* tree, int, int, int) {
  if (!tree) return fail(SR_ENULL, M_NULL, "sr_open_tree", "place for the tree handle");
  *tree = add_tree(std::make_shared<Tree>());
  ok();
  return 0;
}

int sr_close_tree(sr_tree_handle tree) {
  if (!drop_tree(tree)) return fail(SR_EHANDLE, M_HANDLE, "sr_close_tree", "tree");
  ok();
  return 0;
}

int sr_mount_local_tree(sr_tree_handle tree, const char* mount_point, const char* home,
                        int create) {
  const char* call = "sr_mount_local_tree";
  int rc;
  auto t = tree_or_fail(call, tree, &rc);
  if (!t) return rc;
  if (!mount_point) return fail(SR_ENULL, M_NULL, call, "mount point");
  if (!home || !*home) return fail(SR_ENULL, M_NULL, call, "home directory");
  if (mount_point[0] != '/')
    return fail(SR_EBADPATH, M_BADPATH, call, mount_point, "a mount point is absolute");
  if (home[0] != '/') return fail(SR_EBADPATH, M_BADPATH, call, home, "a home is absolute");
  std::vector<std::string> point;
  if ((rc = split_path(call, mount_point, {}, &point))) return rc;
  {
    std::lock_guard<std::mutex> g(t->mu);
    for (const Mount& m : t->mounts)
      if (m.point == point) return fail(SR_EMOUNT, M_MOUNTED, call, join_path(point).c_str());
  }
  std::shared_ptr<Store> s;
  if ((rc = open_store(call, home, create != 0, &s))) return rc;
  std::lock_guard<std::mutex> g(t->mu);
  for (const Mount& m : t->mounts)
    if (m.point == point) return fail(SR_EMOUNT, M_MOUNTED, call, join_path(point).c_str());
  t->mounts.push_back({std::move(point), std::move(s)});
  ok();
  return 0;
}

int sr_unmount_directory(sr_tree_handle tree, const char* mount_point) {
  const char* call = "sr_unmount_directory";
  int rc;
  auto t = tree_or_fail(call, tree, &rc);
  if (!t) return rc;
  if (!mount_point) return fail(SR_ENULL, M_NULL, call, "mount point");
  std::vector<std::string> point;
  if ((rc = split_path(call, mount_point, {}, &point))) return rc;
  std::shared_ptr<Store> keep;  // closed (if last) outside the tree's lock
  std::lock_guard<std::mutex> g(t->mu);
  for (auto it = t->mounts.begin(); it != t->mounts.end(); ++it)
    if (it->point == point) {
      keep = std::move(it->store);
      t->mounts.erase(it);
      ok();
      return 0;
    }
  return fail(SR_EMOUNT, M_NOTMOUNTED, call, join_path(point).c_str());
}

int sr_change_current_directory(sr_tree_handle tree, const char* directory) {
  const char* call = "sr_change_current_directory";
  int rc;
  auto t = tree_or_fail(call, tree, &rc);
  if (!t) return rc;
  Place pl;
  if ((rc = resolve(call, *t, directory, &pl))) return rc;
  Op op(*pl.store, call, false);
  if (op.rc()) return op.rc();
  int64_t id;
  int kind;
  rc = find_reported(call, *pl.store, pl, pl.names.size(), &id, &kind);
  if (rc == 1 || rc == SR_ENOENT) return fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str());
  if (rc) return rc;
  if (kind != SR_KIND_DIRECTORY)
    return fail(SR_EBADPATH, M_BADPATH, call, pl.shown.c_str(), "it is a table");
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> g(t->mu);
    split_path(call, directory, t->cwd, &names);
    t->cwd = std::move(names);
  }
  ok();
  return 0;
}

int sr_get_current_directory(sr_tree_handle tree, char** directory) {
  const char* call = "sr_get_current_directory";
  int rc;
  auto t = tree_or_fail(call, tree, &rc);
  if (!t) return rc;
  if (!directory) return fail(SR_ENULL, M_NULL, call, "place for the directory");
  std::string s;
  {
    std::lock_guard<std::mutex> g(t->mu);
    s = join_path(t->cwd);
  }
  *directory = strdup(s.c_str());
  if (!*directory) return fail(SR_ENOMEM, M_NOMEM, call);
  ok();
  return 0;
}

int sr_create_directory(sr_tree_handle tree, const char* path, int, int parents) {
  const char* call = "sr_create_directory";
  int rc;
  auto t = tree_or_fail(call, tree, &rc);
  if (!t) return rc;
  Place pl;
  if ((rc = resolve(call, *t, path, &pl))) return rc;
  Store& s = *pl.store;
  Op op(s, call, true);
  if (op.rc()) return op.rc();
  int64_t cur = 1;
  for (size_t i = 0; i < pl.names.size(); ++i) {
    bool last = i + 1 == pl.names.size();
    int64_t id;
    int kind;
    rc = find_reported(call, s, pl, i + 1, &id, &kind);
    if (rc == 0) {
      if (kind != SR_KIND_DIRECTORY)
        return last ? fail(SR_ETABLEEXISTS, M_TABLEEXISTS, call, pl.shown.c_str())
                    : fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str());
      if (last && !parents) return fail(SR_EEXIST, M_EXIST, call, pl.shown.c_str());
      cur = id;
      continue;
    }
    if (rc != 1) return rc == SR_ENOENT ? fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str()) : rc;
    if (!last && !parents) return fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str());
    sqlite3_stmt* st = s.stmt("INSERT INTO node(parent, name, kind) VALUES(?1, ?2, 2)");
    if (st) {
      sqlite3_bind_int64(st, 1, cur);
      sqlite3_bind_text(st, 2, pl.names[i].data(), int(pl.names[i].size()), SQLITE_STATIC);
    }
    if ((rc = step_done(call, s, st))) return rc;
    cur = sqlite3_last_insert_rowid(s.db);
  }
  if (pl.names.empty() && !parents) return fail(SR_EEXIST, M_EXIST, call, pl.shown.c_str());
  if ((rc = op.commit())) return rc;
  ok();
  return 0;
}

int sr_delete_directory(sr_tree_handle tree, const char* path, int recursive) {
  const char* call = "sr_delete_directory";
  int rc;
  auto t = tree_or_fail(call, tree, &rc);
  if (!t) return rc;
  Place pl;
  if ((rc = resolve(call, *t, path, &pl))) return rc;
  if (pl.names.empty())
    return fail(SR_EBADPATH, M_BADPATH, call, pl.shown.c_str(), "it is the root of a store");
  Store& s = *pl.store;
  Op op(s, call, true);
  if (op.rc()) return op.rc();
  int64_t id;
  int kind;
  rc = find_reported(call, s, pl, pl.names.size(), &id, &kind);
  if (rc == 1 || rc == SR_ENOENT) return fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str());
  if (rc) return rc;
  if (kind != SR_KIND_DIRECTORY)
    return fail(SR_EBADPATH, M_BADPATH, call, pl.shown.c_str(), "it is a table");
  std::vector<std::pair<int64_t, int>> below;
  if ((rc = descendants(call, s, id, &below))) return rc;
  if (!below.empty() && !recursive) return fail(SR_ENOTEMPTY, M_NOTEMPTY, call, pl.shown.c_str());
  for (auto& [n, k] : below) {
    if (k == SR_KIND_TABLE) {
      if ((rc = drop_table_node(call, s, n))) return rc;
    } else {
      sqlite3_stmt* st = s.stmt("DELETE FROM node WHERE id=?1");
      if (st) sqlite3_bind_int64(st, 1, n);
      if ((rc = step_done(call, s, st))) return rc;
    }
  }
  sqlite3_stmt* st = s.stmt("DELETE FROM node WHERE id=?1");
  if (st) sqlite3_bind_int64(st, 1, id);
  if ((rc = step_done(call, s, st))) return rc;
  if ((rc = op.commit())) return rc;
  ok();
  return 0;
}

int sr_get_directory_list(sr_tree_handle tree, const char* path, int recursive,
                          sr_directory_entry_t** entries, uint32_t* count) {
  const char* call = "sr_get_directory_list";
  int rc;
  auto t = tree_or_fail(call, tree, &rc);
  if (!t) return rc;
  if (!entries || !count) return fail(SR_ENULL, M_NULL, call, "place for the entries");
  *entries = nullptr;
  *count = 0;
  Place pl;
  if ((rc = resolve(call, *t, path, &pl))) return rc;
  Store& s = *pl.store;
  Op op(s, call, false);
  if (op.rc()) return op.rc();
  int64_t id;
  int kind;
  rc = find_reported(call, s, pl, pl.names.size(), &id, &kind);
  if (rc == 1 || rc == SR_ENOENT) return fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str());
  if (rc) return rc;
  if (kind != SR_KIND_DIRECTORY)
    return fail(SR_EBADPATH, M_BADPATH, call, pl.shown.c_str(), "it is a table");

  std::vector<std::pair<std::string, int>> found;
  std::function<int(int64_t, const std::string&)> walk = [&](int64_t dir,
                                                             const std::string& prefix) -> int {
    sqlite3_stmt* st = s.stmt("SELECT id, name, kind FROM node WHERE parent=?1 ORDER BY name");
    if (!st) return store_fail(call, s, sqlite3_errcode(s.db));
    sqlite3_bind_int64(st, 1, dir);
    std::vector<std::tuple<int64_t, std::string, int>> here;
    int r;
    while ((r = sqlite3_step(st)) == SQLITE_ROW) {
      const char* n = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      here.emplace_back(sqlite3_column_int64(st, 0), n ? n : "", sqlite3_column_int(st, 2));
    }
    sqlite3_reset(st);
    if (r != SQLITE_DONE) return store_fail(call, s, r);
    for (auto& [cid, name, k] : here) {
      found.emplace_back(prefix + name, k);
      if (recursive && k == SR_KIND_DIRECTORY)
        if (int e = walk(cid, prefix + name + "/")) return e;
    }
    return 0;
  };
  if ((rc = walk(id, ""))) return rc;
  op.commit();
  if (found.empty()) {
    ok();
    return 0;
  }
  auto* list =
      static_cast<sr_directory_entry_t*>(std::calloc(found.size(), sizeof(sr_directory_entry_t)));
  if (!list) return fail(SR_ENOMEM, M_NOMEM, call);
  for (size_t i = 0; i < found.size(); ++i) {
    list[i].name = strdup(found[i].first.c_str());
    list[i].kind = found[i].second;
    if (!list[i].name) {
      sr_free_directory_list(list, uint32_t(i));
      return fail(SR_ENOMEM, M_NOMEM, call);
    }
  }
  *entries = list;
  *count = uint32_t(found.size());
  ok();
  return 0;
}

int sr_free_directory_list(sr_directory_entry_t* entries, uint32_t count) {
  if (entries)
    for (uint32_t i = 0; i < count; ++i) std::free(entries[i].name);
  std::free(entries);
  ok();
  return 0;
}

}  // extern "C"
