// Expression evaluation speed: a typical event expression over one variable's views, and a
// selection of ten terms over 100 000 registry rows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_expr.h"

namespace {

// A column's position in the table below is its id, so the order there must match the order in
// which Rows fills a row.
struct Col {
  const char* name;
  qk_data_type_t type;
};

const Col kCols[] = {
    {"Name", QK_CHAR_PTR},        {"Variety", QK_UINT32},    {"NodeIDs", QK_UINT64_ARRAY},
    {"CommGroup", QK_CHAR_PTR},   {"ActiveFlag", QK_UINT32}, {"State", QK_UINT32},
    {"Count", QK_INT32},          {"Time", QK_INT64},        {"Hostname", QK_CHAR_PTR},
    {"ManagerType", QK_CHAR_PTR}, {"Value", QK_INT32},
};

// Returns 0 when the name is known and 1 to refuse it. A name that has a parent is refused
// outright.
int resolve(void*, char* name, unsigned length, unsigned parent, cu_validate_data_t* out) {
  if (parent != CU_EXPR_NO_PARENT) return 1;
  std::string n(name, length);
  // Cuts a suffix such as "@P", so Value and Value@P both resolve to id 10; without an '@', find
  // gives npos and the name stays whole.
  n = n.substr(0, n.find('@'));
  for (uint32_t i = 0; i < sizeof kCols / sizeof kCols[0]; ++i) {
    if (n == kCols[i].name) {
      out->data_type = kCols[i].type;
      out->id = i;
      return 0;
    }
  }
  return 1;
}

// Aborts on failure, so callers use the result unchecked; they release it with cu_free_expr_1.
cu_expr_t* compile(const char* text, int kind) {
  cu_expr_t* e = nullptr;
  if (cu_comp_expr_1(text, kind, resolve, nullptr, &e) != 0) {
    fprintf(stderr, "does not compile: %s\n", text);
    abort();
  }
  return e;
}

void BM_EventExpression(benchmark::State& state) {
  cu_expr_t* e =
      compile("(Value - Value@P) * 100 / (Value@P + 1) > 10 && Value > 90", CU_EXPR_KIND_EVENT_QOR);
  qk_value_t views[2];
  memset(views, 0, sizeof views);
  int i = 0;
  int hits = 0;
  for (auto _ : state) {
    // Both values stay within 80 to 111 and differ by 7 or, after the wrap, by 25: i = 0 gives 80
    // and 87, i = 25 gives 105 and 80.
    views[0].val_int32 = 80 + (i & 31);
    views[1].val_int32 = 80 + ((i + 7) & 31);
    ++i;
    int result = 0;
    cu_exec_expr_1(e, CU_EXEC_VIEWS, views, 2, &result);
    hits += result;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  cu_free_expr_1(e);
}
BENCHMARK(BM_EventExpression);

// 100 000 rows of the registry table the selection runs over.
struct Rows {
  static constexpr int kRows = 100000;
  std::vector<std::vector<qk_value_t>> rows;
  std::vector<std::string> texts;
  std::vector<std::unique_ptr<uint8_t[]>> arrays;
  Rows() {
    // Rows keep raw pointers into these strings, and a short string's characters may lie inside
    // the string object, so a reallocation would leave them dangling. A fifth text per row needs a
    // larger reserve.
    texts.reserve(kRows * 4);
    rows.resize(kRows);
    for (int r = 0; r < kRows; ++r) {
      auto& row = rows[r];
      row.resize(sizeof kCols / sizeof kCols[0]);
      // Value, the last column, is not filled below and stays zero.
      for (auto& v : row) memset(&v, 0, sizeof v);
      texts.push_back("node" + std::to_string(r));
      texts.push_back(r % 3 ? "grp1" : "grp2");
      texts.push_back("ms" + std::to_string(r % 10));
      texts.push_back(r % 5 ? "KVOR" : "OTHER");
      row[0].ptr_char = texts[texts.size() - 4].data();
      row[1].val_uint32 = 1 + r % 8;
      auto block = std::make_unique<uint8_t[]>(sizeof(qk_array_t) + sizeof(qk_value_t));
      auto* a = reinterpret_cast<qk_array_t*>(block.get());
      a->element_type = QK_UINT64;
      a->count = 1;
      a->elements[0].val_uint64 = 0x1f + r % 4;
      // Moving the unique_ptr leaves the heap block where it is, so `a` stays valid.
      arrays.push_back(std::move(block));
      row[2].ptr_array = a;
      row[3].ptr_char = texts[texts.size() - 3].data();
      row[4].val_uint32 = r % 2;
      row[5].val_uint32 = r % 7;
      row[6].val_int32 = r % 100;
      // The base equals the selection's Time bound, so that term holds for every row.
      row[7].val_int64 = 0x0005f5e0ff3b3000LL + r;
      row[8].ptr_char = texts[texts.size() - 2].data();
      row[9].ptr_char = texts[texts.size() - 1].data();
    }
  }
};

void BM_SelectionOverRows(benchmark::State& state) {
  // Built once and kept, since the library may call this function several times while it settles
  // the iteration count.
  static Rows* rows = new Rows;
  // Row 77 matches by name alone, its Variety being 1 + 77 % 8 = 6, which the list omits; row 41
  // meets all the other terms.
  cu_expr_t* e = compile(
      "Name == 'node77' || ((Variety |< {1..3,5,7,8}) && (NodeIDs |< {0x1f, 0x20}) && "
      "CommGroup == 'grp1' && ActiveFlag == 1 && State != 3 && Count > 10 && "
      "Time >= 0x0005f5e0ff3b3000 && Hostname ?= 'ms*' && ManagerType == 'KVOR')",
      CU_EXPR_KIND_FILTER);
  int matched = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports one pass's matches.
    matched = 0;
    for (const auto& row : rows->rows) {
      int result = 0;
      cu_exec_expr_1(e, CU_EXEC_INDEXED, row.data(), uint32_t(row.size()), &result);
      matched += result;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = matched;
  state.SetItemsProcessed(state.iterations() * Rows::kRows);
  cu_free_expr_1(e);
}
BENCHMARK(BM_SelectionOverRows)->Unit(benchmark::kMillisecond);

void BM_CompileSelection(benchmark::State& state) {
  cu_set_expr_node_id_1(0x1f);  // else each compile would read the node's id file
  for (auto _ : state) {
    cu_expr_t* e = compile(
        "(NodeIDs |< {__NodeID}) && (Variety |< {1..3,5,7,8}) && "
        "(Name == 'x' && CommGroup == 'grp1')",
        CU_EXPR_KIND_SELECT);
    // Freed inside the loop, so the measured time covers compiling and freeing.
    cu_free_expr_1(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileSelection);

}  // namespace

BENCHMARK_MAIN();
