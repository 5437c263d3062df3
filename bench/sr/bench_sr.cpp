// Costs of the registry calls the resource managers make most: a row added in its own
// transaction (durable on return) against rows added in one transaction, reads by key and by
// row number, a selection over a table, and the change counter a cached table polls.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/gb_ratio.h"
#include "bench/common/ratio.h"
#include "platform/sr/sr.h"
#include "testing/temp_root.h"

namespace {

struct Fixture {
  qk::testing::TempRoot root;
  sr_tree_handle tree = 0;
  sr_table_handle table = 0;
  int next = 0;
  explicit Fixture(int rows) {
    sr_open_tree(&tree, 0, 0, 0);
    sr_mount_local_tree(tree, "/", "/var/qk/IW/registry/local_tree", 1);
    sr_column_definition_t c[4] = {};
    const char* names[] = {"K", "Name", "Count", "NodeIDs"};
    qk_data_type_t types[] = {QK_INT32, QK_CHAR_PTR, QK_UINT32, QK_UINT64_ARRAY};
    for (int i = 0; i < 4; ++i) {
      c[i].name = const_cast<char*>(names[i]);
      c[i].data_type = types[i];
      c[i].qualifier = i == 0 ? SR_QUAL_PK : SR_QUAL_ST;
      c[i].default_value = sr_zero_value();
    }
    sr_create_table(tree, "/t", c, 4, &table);
    sr_begin_changes(table);
    for (int i = 0; i < rows; ++i) add();
    sr_commit_changes(table);
  }
  ~Fixture() {
    sr_close_table(table);
    sr_close_tree(tree);
  }
  int add() {
    qk_value_t k = sr_zero_value(), name = sr_zero_value(), count = sr_zero_value();
    k.val_int32 = next++;
    char n[32];
    std::snprintf(n, sizeof n, "node%d", k.val_int32);
    name.ptr_char = n;
    count.val_uint32 = uint32_t(k.val_int32 % 10);
    const char* names[] = {"K", "Name", "Count"};
    const qk_value_t* vals[] = {&k, &name, &count};
    qk_data_type_t types[] = {QK_INT32, QK_CHAR_PTR, QK_UINT32};
    return sr_add_row(table, names, vals, types, 3);
  }
};

void BM_AddRowDurable(benchmark::State& st) {
  Fixture f(0);
  for (auto _ : st)
    if (f.add()) st.SkipWithError("add");
}
BENCHMARK(BM_AddRowDurable);

void BM_AddRowsInOneTransaction(benchmark::State& st) {
  Fixture f(0);
  for (auto _ : st) {
    sr_begin_changes(f.table);
    for (int i = 0; i < 100; ++i) f.add();
    sr_commit_changes(f.table);
  }
  st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_AddRowsInOneTransaction);

void BM_GetFieldsByKey(benchmark::State& st) {
  Fixture f(int(st.range(0)));
  const char* names[] = {"Name", "Count"};
  int k = 0;
  for (auto _ : st) {
    qk_value_t key = sr_zero_value(), v[2] = {sr_zero_value(), sr_zero_value()};
    key.val_int32 = k++ % int(st.range(0));
    if (sr_get_fields_by_key(f.table, key, QK_INT32, names, 2, v, nullptr)) st.SkipWithError("get");
    cu_free_value_1(QK_CHAR_PTR, &v[0]);
  }
}
BENCHMARK(BM_GetFieldsByKey)->Arg(100)->Arg(1000);

void BM_SetFieldsByKey(benchmark::State& st) {
  Fixture f(1000);
  const char* names[] = {"Count"};
  qk_data_type_t types[] = {QK_UINT32};
  int k = 0;
  for (auto _ : st) {
    qk_value_t key = sr_zero_value(), c = sr_zero_value();
    key.val_int32 = k % 1000;
    c.val_uint32 = uint32_t(k++);
    const qk_value_t* vals[] = {&c};
    if (sr_set_fields_by_key(f.table, key, QK_INT32, names, vals, types, 1))
      st.SkipWithError("set");
  }
}
BENCHMARK(BM_SetFieldsByKey);

void BM_GetRowZero(benchmark::State& st) {
  Fixture f(1000);
  const char* names[] = {"Name"};
  for (auto _ : st) {
    qk_value_t v = sr_zero_value();
    if (sr_get_fields_by_index(f.table, 0, names, 1, &v, nullptr)) st.SkipWithError("get");
    cu_free_value_1(QK_CHAR_PTR, &v);
  }
}
BENCHMARK(BM_GetRowZero);

// Rows read by number, walking the table as a reader of all its rows does.
void BM_GetRowByNumber(benchmark::State& st) {
  Fixture f(int(st.range(0)));
  const char* names[] = {"Name"};
  uint32_t n = 0, rows = uint32_t(st.range(0));
  for (auto _ : st) {
    qk_value_t v = sr_zero_value();
    if (sr_get_fields_by_index(f.table, n, names, 1, &v, nullptr)) st.SkipWithError("get");
    cu_free_value_1(QK_CHAR_PTR, &v);
    n = (n + 7919) % rows;
  }
}
BENCHMARK(BM_GetRowByNumber)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_Select(benchmark::State& st) {
  Fixture f(int(st.range(0)));
  const char* names[] = {"K"};
  for (auto _ : st) {
    sr_table_handle r = 0;
    if (sr_select(f.table, names, 1, &r, "Count == 3 && Name ?= 'node1*'"))
      st.SkipWithError("select");
    sr_close_table(r);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Select)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// Rows added 100 to a transaction to a table that already holds range(0) rows.
void BM_AddRowsInOneTransactionAt(benchmark::State& st) {
  Fixture f(int(st.range(0)));
  for (auto _ : st) {
    sr_begin_changes(f.table);
    for (int i = 0; i < 100; ++i) f.add();
    sr_commit_changes(f.table);
  }
  st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_AddRowsInOneTransactionAt)->Arg(1000)->Arg(10000)->Arg(100000);

// The peer: plain SQLite doing the same work on a table of the same columns, in a database file
// set up as the registry sets up its store (write-ahead log, full synchronisation, its page
// cache).
//
// `shaped`: the table laid out as the registry stores its rows instead (a row id of the store's
// sequence, untyped columns, a unique index on the key; the sequence and the table's change
// counter written as each transaction commits), on a connection opened as the registry opens
// its store (without SQLite's own locking of the connection, which the registry does itself).
// Against it the ratio is the library's own cost; against the plain table it also holds what
// that layout costs SQLite.
struct Plain {
  qk::testing::TempRoot root;
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* seq = nullptr;
  sqlite3_stmt* changes = nullptr;
  int next = 0;
  bool shaped;
  explicit Plain(int rows, bool shaped_as_registry = false) : shaped(shaped_as_registry) {
    std::string file = root.dir() + "/plain.db";
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | (shaped ? SQLITE_OPEN_NOMUTEX : 0);
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr);
    if (!shaped) {
      sqlite3_exec(db,
                   "CREATE TABLE t(K INTEGER PRIMARY KEY, Name TEXT NOT NULL, Count INTEGER NOT"
                   " NULL, NodeIDs BLOB)",
                   nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(db, "INSERT INTO t(K, Name, Count) VALUES(?1, ?2, ?3)", -1, &ins, nullptr);
    } else {
      sqlite3_exec(db,
                   "CREATE TABLE t(id INTEGER PRIMARY KEY, c1, c2, c3, c4);"
                   "CREATE UNIQUE INDEX tk ON t(c1);"
                   "CREATE TABLE seq(id INTEGER PRIMARY KEY, next INTEGER NOT NULL);"
                   "INSERT INTO seq VALUES(1, 1);"
                   "CREATE TABLE node(id INTEGER PRIMARY KEY, changes INTEGER NOT NULL);"
                   "INSERT INTO node VALUES(1, 0)",
                   nullptr, nullptr, nullptr);
      sqlite3_prepare_v2(db, "INSERT INTO t(id, c1, c2, c3, c4) VALUES(?4, ?1, ?2, ?3, NULL)", -1,
                         &ins, nullptr);
      sqlite3_prepare_v2(db, "UPDATE seq SET next=?1 WHERE id=1", -1, &seq, nullptr);
      sqlite3_prepare_v2(db, "UPDATE node SET changes=changes+1 WHERE id=1", -1, &changes, nullptr);
    }
    begin();
    for (int i = 0; i < rows; ++i) add();
    commit();
  }
  ~Plain() {
    sqlite3_finalize(ins);
    sqlite3_finalize(seq);
    sqlite3_finalize(changes);
    sqlite3_close(db);
  }
  void begin() { sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
  void commit() {
    if (shaped) {
      sqlite3_bind_int(seq, 1, next + 1);
      sqlite3_step(seq);
      sqlite3_reset(seq);
      sqlite3_step(changes);
      sqlite3_reset(changes);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  void add() {
    int k = next++;
    char n[32];
    std::snprintf(n, sizeof n, "node%d", k);
    sqlite3_bind_int(ins, 1, k);
    sqlite3_bind_text(ins, 2, n, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, k % 10);
    if (shaped) sqlite3_bind_int(ins, 4, k + 1);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
};

void BM_PlainAddRowsInOneTransactionAt(benchmark::State& st) {
  Plain p(int(st.range(0)));
  for (auto _ : st) {
    p.begin();
    for (int i = 0; i < 100; ++i) p.add();
    p.commit();
  }
  st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_PlainAddRowsInOneTransactionAt)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ShapedAddRowsInOneTransactionAt(benchmark::State& st) {
  Plain p(int(st.range(0)), true);
  for (auto _ : st) {
    p.begin();
    for (int i = 0; i < 100; ++i) p.add();
    p.commit();
  }
  st.SetItemsProcessed(st.iterations() * 100);
}
BENCHMARK(BM_ShapedAddRowsInOneTransactionAt)->Arg(1000)->Arg(10000)->Arg(100000);

// The same selection, its keys collected as the registry's result table holds them.
void BM_PlainSelect(benchmark::State& st) {
  Plain p(int(st.range(0)));
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(p.db, "SELECT K FROM t WHERE Count = 3 AND Name GLOB 'node1*'", -1, &q,
                     nullptr);
  for (auto _ : st) {
    std::vector<int> keys;
    while (sqlite3_step(q) == SQLITE_ROW) keys.push_back(sqlite3_column_int(q, 0));
    sqlite3_reset(q);
    benchmark::DoNotOptimize(keys.data());
  }
  sqlite3_finalize(q);
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_PlainSelect)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ChangeCounter(benchmark::State& st) {
  Fixture f(100);
  long c;
  for (auto _ : st)
    if (sr_get_change_counter(f.table, &c)) st.SkipWithError("counter");
}
BENCHMARK(BM_ChangeCounter);

// Pages a commit writes to the write-ahead log of the database `file`, by the log's length after
// `commits` commits made by `commit`, the log emptied first (on a connection of its own, between
// two transactions of the writer's). Below 0 when the log could not be emptied.
template <class F>
double log_pages_per_commit(const std::string& file, int commits, F&& commit) {
  sqlite3* db = nullptr;
  double pages = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    int page = 0;
    bool emptied = false;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      page = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    // One row: whether it was held up, then the log's frames and those copied back.
    if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      emptied = sqlite3_column_int(st, 0) == 0;
    sqlite3_finalize(st);
    struct stat log {};
    if (emptied && page > 0) {
      for (int i = 0; i < commits; ++i) commit();
      // The log: a 32-byte header, then a 24-byte header and a page per frame.
      if (::stat((file + "-wal").c_str(), &log) == 0 && log.st_size > 32)
        pages = double(log.st_size - 32) / (page + 24) / commits;
    }
  }
  sqlite3_close(db);
  return pages;
}

// Each figure and its peer timed in alternating rounds on the same tables, so that both see the
// same state of a shared machine (whose speed changes from one second to the next); the
// figure is the median round of each.
template <class A, class B>
bool paired(const char* what, const char* against, int rounds, int reps, A&& a, B&& b,
            double target) {
  std::vector<double> ta, tb;
  auto time = [&](auto& f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) f();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / reps;
  };
  for (int r = 0; r < rounds; ++r) {
    ta.push_back(time(a));
    tb.push_back(time(b));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return qk::bench::report(what, ta[ta.size() / 2], "us", against, tb[tb.size() / 2], target);
}

// SR_RATIOS, when set, names the ratio figures to run (any of "insert", "lookup", "selection",
// "number"), e.g. to profile one of them alone.
bool wanted(const char* figure) {
  const char* only = std::getenv("SR_RATIOS");
  return !only || !*only || std::strstr(only, figure);
}

bool ratios() {
  bool ok = true;
  const char* names[] = {"K"};
  for (int n : {1000, 10000, 100000}) {
    char what[64], against[64];
    if (wanted("insert")) {
      Fixture f(n);
      Plain p(n);
      std::snprintf(what, sizeof what, "100 rows in one transaction at %d", n);
      std::snprintf(against, sizeof against, "plain SQLite at %d", n);
      ok &= paired(
          what, against, 21, 2,
          [&] {
            sr_begin_changes(f.table);
            for (int i = 0; i < 100; ++i) f.add();
            sr_commit_changes(f.table);
          },
          [&] {
            p.begin();
            for (int i = 0; i < 100; ++i) p.add();
            p.commit();
          },
          1.5);
      Fixture g(n);
      Plain shaped(n, true);
      std::snprintf(against, sizeof against, "SQLite, registry layout, %d", n);
      auto [reg, peer] = qk::bench::paired_median_us(
          21, 2,
          [&] {
            sr_begin_changes(g.table);
            for (int i = 0; i < 100; ++i) g.add();
            sr_commit_changes(g.table);
          },
          [&] {
            shaped.begin();
            for (int i = 0; i < 100; ++i) shaped.add();
            shaped.commit();
          });
      qk::bench::note(what, reg, "us", against, peer);
      // What each commit writes: the rows' pages, the key index's, the sequence's and the
      // table node's (the registry's layout), against the rows' pages alone.
      auto batch = [](auto&& begin, auto&& add, auto&& commit) {
        begin();
        for (int i = 0; i < 100; ++i) add();
        commit();
      };
      double reg_pages = log_pages_per_commit(
          g.root("/var/qk/IW/registry/local_tree/registry.db"), 20, [&] {
            batch([&] { sr_begin_changes(g.table); }, [&] { g.add(); },
                  [&] { sr_commit_changes(g.table); });
          });
      double shaped_pages = log_pages_per_commit(shaped.root("/plain.db"), 20, [&] {
        batch([&] { shaped.begin(); }, [&] { shaped.add(); }, [&] { shaped.commit(); });
      });
      double plain_pages = log_pages_per_commit(p.root("/plain.db"), 20, [&] {
        batch([&] { p.begin(); }, [&] { p.add(); }, [&] { p.commit(); });
      });
      if (reg_pages > 0 && shaped_pages > 0 && plain_pages > 0) {
        std::snprintf(what, sizeof what, "pages to the log per commit at %d", n);
        std::snprintf(against, sizeof against, "plain SQLite at %d", n);
        qk::bench::note(what, reg_pages, "pg", against, plain_pages);
        std::snprintf(against, sizeof against, "SQLite, registry layout, %d", n);
        qk::bench::note(what, reg_pages, "pg", against, shaped_pages);
      }
    }
    if (wanted("lookup")) {
      // Two fields of a row by its key, keys in turn over the whole table; the peer a prepared
      // SELECT of the same two columns, its string copied out as the registry's caller gets it.
      Fixture f(n);
      Plain p(n);
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(p.db, "SELECT Name, Count FROM t WHERE K=?1", -1, &q, nullptr);
      const char* two[] = {"Name", "Count"};
      int kf = 0, kp = 0;
      std::snprintf(what, sizeof what, "look-up by key, 2 fields, at %d", n);
      std::snprintf(against, sizeof against, "prepared SELECT at %d", n);
      ok &= paired(
          what, against, 21, 2000,
          [&] {
            qk_value_t key = sr_zero_value(), v[2] = {sr_zero_value(), sr_zero_value()};
            key.val_int32 = kf;
            kf = (kf + 7919) % n;
            if (sr_get_fields_by_key(f.table, key, QK_INT32, two, 2, v, nullptr)) std::abort();
            benchmark::DoNotOptimize(v[1].val_uint32);
            cu_free_value_1(QK_CHAR_PTR, &v[0]);
          },
          [&] {
            sqlite3_bind_int(q, 1, kp);
            kp = (kp + 7919) % n;
            if (sqlite3_step(q) != SQLITE_ROW) std::abort();
            char* name = strdup(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
            uint32_t count = uint32_t(sqlite3_column_int64(q, 1));
            sqlite3_reset(q);
            benchmark::DoNotOptimize(count);
            std::free(name);
          },
          1.5);
      sqlite3_finalize(q);
    }
    if (!wanted("selection")) continue;
    Fixture f(n);
    Plain p(n);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(p.db, "SELECT K FROM t WHERE Count = 3 AND Name GLOB 'node1*'", -1, &q,
                       nullptr);
    std::snprintf(what, sizeof what, "selection over %d rows", n);
    std::snprintf(against, sizeof against, "the same in SQL, %d rows", n);
    ok &= paired(
        what, against, 21, n >= 100000 ? 2 : 20,
        [&] {
          sr_table_handle r = 0;
          if (sr_select(f.table, names, 1, &r, "Count == 3 && Name ?= 'node1*'")) std::abort();
          sr_close_table(r);
        },
        [&] {
          std::vector<int> keys;
          while (sqlite3_step(q) == SQLITE_ROW) keys.push_back(sqlite3_column_int(q, 0));
          sqlite3_reset(q);
          benchmark::DoNotOptimize(keys.data());
        },
        2.0);
    sqlite3_finalize(q);
  }
  // Reading a row by number must not grow with the table (a look-up, not a walk).
  if (!wanted("number")) return ok;
  Fixture big(100000), small(1000);
  uint32_t nb = 0, ns = 0;
  const char* col[] = {"Name"};
  auto read = [&](Fixture& f, uint32_t* at, uint32_t rows) {
    qk_value_t v = sr_zero_value();
    if (sr_get_fields_by_index(f.table, *at, col, 1, &v, nullptr)) std::abort();
    cu_free_value_1(QK_CHAR_PTR, &v);
    *at = (*at + 7919) % rows;
  };
  ok &= paired(
      "row by number in 100000 rows", "the same in 1000 rows", 21, 200,
      [&] { read(big, &nb, 100000); }, [&] { read(small, &ns, 1000); }, 2.0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The absolute figures of every call, then the ratios, each against its peer.
  int rc = qk::bench::run_with_ratios(argc, argv, {});
  std::printf("\n");
  if (!ratios()) rc = 1;
  return rc;
}
