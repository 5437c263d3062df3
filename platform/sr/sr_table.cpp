// Tables, columns, rows and selections.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "platform/cu/cu_error.h"
#include "platform/sr/sr_internal.h"

namespace sr {
int drop_table_node(const char* call, Store& s, int64_t id);

Table::~Table() {
  cu_free_expr_1(filter);
  cu_free_expr_1(sel_expr);
  for (size_t i = 0; i < filter_params.size(); ++i)
    cu_free_value_1(filter_params[i].data_type, &filter_params[i].value);
  for (Row& r : rows) free_row(cols, r);
}
}  // namespace sr

using namespace sr;

namespace {

// ---- small helpers ------------------------------------------------------------------------------

int store_err(const char* call, Store& s) { return store_fail(call, s, sqlite3_errcode(s.db)); }

int damaged(const char* call, Store& s) {
  return fail(SR_ESTORE, M_STORE, call, s.home.c_str(), "a row or column is damaged");
}

std::shared_ptr<Table> table_or_fail(const char* call, sr_table_handle h, int* rc) {
  auto t = get_table(h);
  *rc = t ? 0 : fail(SR_EHANDLE, M_HANDLE, call, "table");
  return t;
}

// The message text of the thread's current error, without its final newline.
std::string current_error_text() {
  cu_error_t* e = nullptr;
  std::string out;
  if (cu_get_error_1(&e) == 0 && e) {
    char* text = nullptr;
    if (cu_get_errmsg_1(e, &text) == 0 && text) {
      out = text;
      while (!out.empty() && out.back() == '\n') out.pop_back();
    }
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
  }
  return out;
}

const char* table_shown(const Table& t) { return t.shown.c_str(); }

// Whether a column's name is `name`, byte by byte (names are short, and hold no NUL).
bool same_name(const std::string& col, const char* name) {
  size_t i = 0;
  for (; i < col.size(); ++i)
    if (col[i] != name[i]) return false;
  return name[i] == 0;
}

// n elements, on the stack for as many as a call usually has.
template <class T, size_t N = 16>
class Small {
 public:
  explicit Small(size_t n) : n_(n) {
    if (n > N) big_.resize(n);
  }
  T* data() { return n_ > N ? big_.data() : small_; }
  T& operator[](size_t i) { return data()[i]; }

 private:
  size_t n_;
  T small_[N];
  std::vector<T> big_;
};

// The row-id column every table shows as column 0.
Column rowid_column() {
  Column c;
  c.name = SR_ROWID_COLUMN;
  c.type = QK_UINT64;
  c.qual = SR_QUAL_SYSTEM;
  return c;
}

// ---- column definitions given by callers --------------------------------------------------------

// Checks user column definitions; `existing` are the table's column names (for sr_add_columns).
int check_definitions(const char* call, const sr_column_definition_t* cols, uint32_t count,
                      const std::vector<Column>* existing, bool adding, const char* table) {
  if (count && !cols) return fail(SR_ENULL, M_NULL, call, "column definitions");
  std::set<std::string> names;
  if (existing)
    for (size_t i = 1; i < existing->size(); ++i) names.insert((*existing)[i].name);
  int keys = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const sr_column_definition_t& c = cols[i];
    const char* shown = c.name ? c.name : "(null)";
    if (!c.name || !identifier_ok(c.name))
      return fail(SR_EBADCOLUMN, M_BADCOLUMN, call, shown, "the name is not a valid column name");
    if (!column_type_ok(c.data_type))
      return fail(SR_EDATATYPE, M_DATATYPE, call, c.name, int(c.data_type));
    if (c.qualifier == SR_QUAL_PK) {
      if (adding || ++keys > 1) return fail(SR_EDUPKEY, M_TWOKEYS, call, table);
    } else if (c.qualifier != SR_QUAL_ST) {
      return fail(SR_EBADCOLUMN, M_BADCOLUMN, call, c.name, "the qualifier is not valid");
    }
    if (!names.insert(c.name).second) return fail(SR_EDUPCOLUMN, M_DUPCOLUMN, call, c.name);
    if (check_value(c.data_type, c.default_value) != 0)
      return fail(SR_EBADCOLUMN, M_BADCOLUMN, call, c.name, "the default value is not well formed");
    if (c.sd_definition) {
      if (cu_dtc_base_types_1[c.data_type] != QK_SD_PTR)
        return fail(SR_EBADCOLUMN, M_BADCOLUMN, call, c.name,
                    "only structured-data columns have a structured-data definition");
      const sr_sd_definition_t& sd = *c.sd_definition;
      if (sd.element_count && !sd.elements)
        return fail(SR_EBADCOLUMN, M_BADCOLUMN, call, c.name, "the definition has no elements");
      std::set<std::string> el;
      for (uint32_t k = 0; k < sd.element_count; ++k) {
        const sr_sd_element_definition_t& e = sd.elements[k];
        if (!e.name || !identifier_ok(e.name) || !el.insert(e.name).second ||
            !column_type_ok(e.data_type))
          return fail(SR_EBADCOLUMN, M_BADCOLUMN, call, c.name,
                      "an element of its structured-data definition is not valid");
      }
    }
  }
  if (!adding && keys == 0) return fail(SR_ENOKEY, M_NOKEYCOLUMN, call, table);
  return 0;
}

int insert_columns(const char* call, Store& s, int64_t tbl, int first_pos,
                   const sr_column_definition_t* cols, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const sr_column_definition_t& c = cols[i];
    sqlite3_stmt* st = s.stmt(
        "INSERT INTO col(tbl, pos, name, type, qual, def, sd) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return store_err(call, s);
    qk::Writer def, sd;
    encode_value(def, c.data_type, c.default_value);
    sqlite3_bind_int64(st, 1, tbl);
    sqlite3_bind_int(st, 2, first_pos + int(i));
    sqlite3_bind_text(st, 3, c.name, -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, int(c.data_type));
    sqlite3_bind_int(st, 5, c.qualifier);
    sqlite3_bind_blob(st, 6, def.data(), int(def.size()), SQLITE_STATIC);
    if (c.sd_definition) {
      encode_sd(sd, c.sd_definition);
      sqlite3_bind_blob(st, 7, sd.data(), int(sd.size()), SQLITE_STATIC);
    }
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return store_fail(call, s, rc);
  }
  return 0;
}

// ---- the table's state in the store -------------------------------------------------------------

int compile(const char* call, Table& t, const char* text, cu_expr_t** out,
            std::vector<char>* uses = nullptr);
void add_prefilter(const Table& t, const cu_expr_t* e, const std::vector<char>& uses,
                   Prefilter* pf);

// The statements on the table's SQL table for its current columns.
void make_sql(Table& t) {
  const std::string name = row_table(t.id);
  const size_t n = t.cols.size() - 1;
  std::string cols;
  for (size_t c = 1; c <= n; ++c) cols += ", c" + std::to_string(c);
  t.sql_by_id = "SELECT id" + cols + " FROM " + name + " WHERE id=?1";
  t.sql_by_key =
      "SELECT id" + cols + " FROM " + name + " WHERE c" + std::to_string(t.key_col) + "=?1";
  t.sql_nth = "SELECT id" + cols + " FROM " + name + " ORDER BY id LIMIT 1 OFFSET ?1";
  std::string params = "?1";
  std::string sets;
  for (size_t c = 1; c <= n; ++c) {
    params += ", ?" + std::to_string(c + 1);
    sets += std::string(c > 1 ? ", " : "") + "c" + std::to_string(c) + "=?" + std::to_string(c + 1);
  }
  t.sql_insert = "INSERT INTO " + name + "(id" + cols + ") VALUES(" + params + ")";
  t.sql_update = "UPDATE " + name + " SET " + sets + " WHERE id=?1";
  t.sql_delete = "DELETE FROM " + name + " WHERE id=?1";
  t.sql_count = "SELECT count(*) FROM " + name;
  t.sql_ids = "SELECT id FROM " + name + " ORDER BY id";
}

// Checks that the table still exists, reads its columns again when they changed since the
// handle last read them, and gives its change counter (within an Op).
int refresh(const char* call, Table& t, long* changes = nullptr) {
  Store& s = *t.store;
  // Inside a transaction this thread holds, nothing but this process changes the store, and
  // every change of columns or tables here raises schema_gen.
  const bool held = s.txn_open && s.txn_owner == std::this_thread::get_id();
  // What this call finds holds for the data version of its snapshot only when that snapshot is
  // one that others see too: a transaction that has written nothing (a batch's or a write's may
  // yet be rolled back, which leaves the version as it was).
  t.dv_ok = false;
  auto note_version = [&] {
    if (!held && sqlite3_txn_state(s.db, "main") == SQLITE_TXN_READ)
      t.dv_ok = s.data_version(&t.dv);
  };
  if (!changes && held && t.layout >= 0 && t.checked_txn == s.txn_serial &&
      t.checked_gen == s.schema_gen && t.cols_undo == s.schema_undo)
    return 0;
  sqlite3_stmt* st = s.stmt("SELECT kind, changes, layout FROM node WHERE id=?1");
  if (!st) return store_err(call, s);
  sqlite3_bind_int64(st, 1, t.id);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return store_fail(call, s, rc);
    return fail(SR_ENOTABLE, M_NOTABLE, call, table_shown(t));
  }
  int kind = sqlite3_column_int(st, 0);
  long ch = long(sqlite3_column_int64(st, 1));
  int64_t layout = sqlite3_column_int64(st, 2);
  sqlite3_reset(st);
  if (kind != SR_KIND_TABLE) return fail(SR_ENOTABLE, M_NOTABLE, call, table_shown(t));
  if (changes) *changes = ch;
  if (layout == t.layout && t.cols_undo == s.schema_undo) {
    if (held) t.checked_txn = s.txn_serial, t.checked_gen = s.schema_gen;
    note_version();
    return 0;
  }

  std::vector<Column> cols{rowid_column()};
  int key = -1;
  st = s.stmt("SELECT pos, name, type, qual, def, sd FROM col WHERE tbl=?1 ORDER BY pos");
  if (!st) return store_err(call, s);
  sqlite3_bind_int64(st, 1, t.id);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Column c;
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    c.name = name ? name : "";
    c.type = qk_data_type_t(sqlite3_column_int(st, 2));
    c.qual = sqlite3_column_int(st, 3);
    bool bad = sqlite3_column_int(st, 0) != int(cols.size()) || !column_type_ok(c.type);
    if (!bad) {
      qk::Reader r(sqlite3_column_blob(st, 4), size_t(sqlite3_column_bytes(st, 4)));
      bool nomem;
      qk_data_type_t ty = c.type;
      c.type = QK_UNKNOWN;  // owns nothing until the default is read
      bad = !decode_value(r, ty, &c.def, &nomem) || r.left() != 0;
      c.type = ty;
      if (bad && nomem) {
        sqlite3_reset(st);
        return fail(SR_ENOMEM, M_NOMEM, call);
      }
    }
    if (!bad && sqlite3_column_type(st, 5) == SQLITE_BLOB) {
      c.has_sd = true;
      bad = !decode_sd(static_cast<const uint8_t*>(sqlite3_column_blob(st, 5)),
                       size_t(sqlite3_column_bytes(st, 5)), &c.sd);
    }
    if (bad) {
      sqlite3_reset(st);
      return damaged(call, s);
    }
    if (c.qual == SR_QUAL_PK) key = int(cols.size());
    cols.push_back(std::move(c));
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return store_fail(call, s, rc);
  if (key < 0) return damaged(call, s);

  if (t.kind == kView) {
    std::vector<int> visible;
    for (const std::string& n : t.view_names) {
      size_t i = 1;
      while (i < cols.size() && cols[i].name != n) ++i;
      if (i == cols.size()) return fail(SR_ENOCOLUMN, M_NOCOLUMN, call, n.c_str(), table_shown(t));
      visible.push_back(int(i));
    }
    t.visible = std::move(visible);
  }
  t.cols = std::move(cols);
  t.key_col = key;
  t.layout = layout;
  t.cols_undo = s.schema_undo;
  ++t.cols_serial;
  make_sql(t);
  if (t.kind == kView && !t.filter_text.empty()) {
    cu_free_expr_1(t.filter);
    t.filter = nullptr;
    if (int e = compile(call, t, t.filter_text.c_str(), &t.filter, &t.filter_uses)) {
      t.layout = -1;
      return e;
    }
    t.filter_pf = Prefilter{};
    add_prefilter(t, t.filter, t.filter_uses, &t.filter_pf);
  }
  if (held) t.checked_txn = s.txn_serial, t.checked_gen = s.schema_gen;
  note_version();
  return 0;
}

// The user columns a handle shows, by index into t.cols.
std::vector<int> visible_columns(const Table& t) {
  if (t.kind == kView && !t.view_names.empty()) return t.visible;
  std::vector<int> v;
  for (size_t i = 1; i < t.cols.size(); ++i) v.push_back(int(i));
  return v;
}

// The index of a column the handle shows (0 for the row id, when allowed), or -1.
int column_index(const Table& t, const char* name, bool rowid_ok) {
  if (rowid_ok && std::strcmp(name, SR_ROWID_COLUMN) == 0) return 0;
  const std::string_view n(name);
  if (t.kind == kView && !t.view_names.empty()) {
    for (int i : t.visible)
      if (t.cols[size_t(i)].name == n) return i;
    return -1;
  }
  for (size_t i = 1; i < t.cols.size(); ++i)
    if (t.cols[i].name == n) return int(i);
  return -1;
}

// ---- rows ---------------------------------------------------------------------------------------

// Reads the row at the statement's current step: its id in column 0, user columns 1..n in
// columns 1..n (new copies).
int read_row(const char* call, Table& t, sqlite3_stmt* st, Row* out) {
  out->id = sqlite3_column_int64(st, 0);
  out->values.assign(t.cols.size(), sr_zero_value());
  out->values[0].val_uint64 = uint64_t(out->id);
  for (size_t i = 1; i < t.cols.size(); ++i) {
    bool owned;
    int e = read_column(st, int(i), t.cols[i].type, &out->values[i], false, &owned);
    if (e) {
      free_row(t.cols, *out);
      return e == 2 ? fail(SR_ENOMEM, M_NOMEM, call) : damaged(call, *t.store);
    }
  }
  return 0;
}

// Binds the user columns of a row as parameters 2..n+1 of an insert or update.
int bind_row(const Table& t, sqlite3_stmt* st, const std::vector<const qk_value_t*>& v) {
  for (size_t i = 1; i < t.cols.size(); ++i)
    if (int rc = bind_column(st, int(i) + 1, t.cols[i].type, *v[i])) return rc;
  return 0;
}

// ---- selections ---------------------------------------------------------------------------------

struct NameCtx {
  const Table* t;
  std::string refused;
  std::vector<char>* uses;  // columns the expression reads (may be null)
};

int name_cb(void* data, char* name, unsigned, unsigned parent, cu_validate_data_t* out) {
  auto* ctx = static_cast<NameCtx*>(data);
  const auto& cols = ctx->t->cols;
  if (parent == CU_EXPR_NO_PARENT) {
    for (size_t i = 1; i < cols.size(); ++i)
      if (cols[i].name == name) {
        out->data_type = cols[i].type;
        out->id = uint32_t(i);
        if (ctx->uses) (*ctx->uses)[i] = 1;
        return 0;
      }
  } else if (parent < cols.size() && cols[parent].has_sd) {
    const auto& sd = cols[parent].sd;
    for (size_t k = 0; k < sd.size(); ++k)
      if (sd[k].name == name) {
        out->data_type = sd[k].type;
        out->id = uint32_t(k);
        return 0;
      }
  }
  ctx->refused = name;
  return 1;
}

int expr_fail(const char* call, const Table& t, const char* text, int erc) {
  std::string why = current_error_text();
  int code = (erc == CU_EXPR_ETYPE || erc == CU_EXPR_EOPERAND || erc == CU_EXPR_EFIELD)
                 ? SR_ETYPE
                 : (erc == CU_EXPR_ENOMEM ? SR_ENOMEM : SR_ESELECTION);
  (void)t;
  return fail(code, M_SELECTION, call, text, why.c_str());
}

int compile(const char* call, Table& t, const char* text, cu_expr_t** out,
            std::vector<char>* uses) {
  *out = nullptr;
  if (uses) uses->assign(t.cols.size(), 0);
  NameCtx ctx{&t, {}, uses};
  int erc = cu_comp_expr_1(text, CU_EXPR_KIND_FILTER, name_cb, &ctx, out);
  if (erc == 0) return 0;
  if (erc == CU_EXPR_ENAME)
    return fail(SR_ENOCOLUMN, M_NOCOLUMN, call, ctx.refused.c_str(), table_shown(t));
  return expr_fail(call, t, text, erc);
}

// 1 when the row matches, 0 when not, or a negative SR_E code (set).
int matches(const char* call, const Table& t, const cu_expr_t* e, const char* text,
            const cu_expr_param_t* params, uint32_t nparams, const Row& row) {
  if (!e) return 1;
  cu_exec_ext_t ext{};
  ext.params = params;
  ext.param_count = nparams;
  int result = 0;
  int erc = cu_exec_expr_1(e, CU_EXEC_INDEXED, row.values.data(), uint32_t(row.values.size()),
                           &result, &ext);
  if (erc) return -expr_fail(call, t, text, erc);
  return result ? 1 : 0;
}

bool view_match_needed(const Table& t) { return t.kind == kView && t.filter; }

// A condition in SQL that every row an expression can match meets: for each integer column
// the expression reads, the ranges of values for which it can hold (the expression's probe
// never leaves one out). Rows outside it are never read; those inside are still evaluated, so
// the result is the expression's alone. The condition holds column numbers and placeholders
// only; the bounds are bound as parameters (see Prefilter).
void add_prefilter(const Table& t, const cu_expr_t* e, const std::vector<char>& uses,
                   Prefilter* pf) {
  constexpr uint32_t kMaxRanges = 16;
  if (!e) return;
  for (size_t i = 1; i < t.cols.size() && i < uses.size(); ++i) {
    qk_data_type_t type = t.cols[i].type;
    if (!uses[i] ||
        (type != QK_INT32 && type != QK_UINT32 && type != QK_INT64 && type != QK_UINT64))
      continue;
    cu_probe_result_t* r = nullptr;
    if (cu_probe_expr_1(e, CU_PROBE_BOUNDS, uint32_t(i), &r) != 0 || !r) continue;
    bool usable = r->count % 2 == 0 && r->count / 2 <= kMaxRanges && !(r->complement && !r->count);
    std::vector<int64_t> b;
    for (uint32_t k = 0; usable && k < r->count; ++k) {
      const qk_value_t& v = r->values[k];
      switch (type) {
        case QK_INT32:
          b.push_back(v.val_int32);
          break;
        case QK_UINT32:
          b.push_back(int64_t(v.val_uint32));
          break;
        case QK_INT64:
          b.push_back(v.val_int64);
          break;
        default:
          // Stored as their bits: only bounds below 2^63 compare as they should.
          if (v.val_uint64 > uint64_t(INT64_MAX)) usable = false;
          b.push_back(int64_t(v.val_uint64));
          break;
      }
    }
    bool complement = r->complement != 0;
    std::free(r);
    if (!usable) continue;
    std::string term = b.empty() ? "0" : "";
    for (size_t k = 0; k < b.size(); k += 2) {
      term += std::string(k ? " OR " : "") + "c" + std::to_string(i) + " BETWEEN ? AND ?";
      pf->binds.push_back(b[k]);
      pf->binds.push_back(b[k + 1]);
    }
    pf->where +=
        std::string(pf->where.empty() ? "" : " AND ") + (complement ? "NOT (" : "(") + term + ")";
  }
}

// The selection `text` compiled for a base table or view, with the columns it reads and its
// ranges: kept on the handle for the table's present columns, so that a caller asking again
// with the same text (as pollers do) has it compiled once. Within an Op, after refresh.
int kept_selection(const char* call, Table& t, const char* text) {
  if (t.sel_expr && t.sel_cols == t.cols_serial && t.sel_text == text) return 0;
  cu_free_expr_1(t.sel_expr);
  t.sel_expr = nullptr;
  t.sel_pf = Prefilter{};
  if (int rc = compile(call, t, text, &t.sel_expr, &t.sel_uses)) return rc;
  add_prefilter(t, t.sel_expr, t.sel_uses, &t.sel_pf);
  t.sel_text = text;
  t.sel_cols = t.cols_serial;
  return 0;
}

// One expression a scan evaluates inside its statement.
struct Test {
  const cu_expr_t* e = nullptr;
  const char* text = nullptr;
  const cu_expr_param_t* params = nullptr;
  uint32_t nparams = 0;
  const std::vector<char>* uses = nullptr;  // the columns it reads (null: any)
  const Prefilter* pf = nullptr;            // its ranges (null: none)
};

// What the statement's match function works with: bound to the statement as a pointer of the
// type kEvalPointer, so that no other value can stand for it.
struct EvalCtx {
  const char* call;
  const Table* t;
  Test tests[2];
  int ntests = 0;
  std::vector<int> cols;  // the user column of each argument after the first
  Row row;                // values by column; those not read stay zero
  std::vector<char> owned;
  int err = 0;  // the SR_E code (set) of an evaluation that failed
};
constexpr const char* kEvalPointer = "qk_sr_eval";

// qk_sr_match(ctx, v1, v2, ...): 1 when the row whose columns are v1.. matches every test.
void match_fn(sqlite3_context* c, int argc, sqlite3_value** argv) {
  auto* x =
      argc > 0 ? static_cast<EvalCtx*>(sqlite3_value_pointer(argv[0], kEvalPointer)) : nullptr;
  if (!x || size_t(argc) != x->cols.size() + 1) {
    sqlite3_result_error(c, "qk_sr_match: no evaluation context", -1);
    return;
  }
  int m = 1;
  size_t k = 0;
  for (; k < x->cols.size(); ++k) {
    int col = x->cols[k];
    bool own = false;
    int e = read_value(argv[k + 1], x->t->cols[size_t(col)].type, &x->row.values[size_t(col)], true,
                       &own);
    x->owned[k] = own;
    if (e) {
      x->err = e == 2 ? fail(SR_ENOMEM, M_NOMEM, x->call) : damaged(x->call, *x->t->store);
      m = -1;
      ++k;
      break;
    }
  }
  for (int i = 0; m == 1 && i < x->ntests; ++i) {
    const Test& ts = x->tests[i];
    m = matches(x->call, *x->t, ts.e, ts.text, ts.params, ts.nparams, x->row);
    if (m < 0) x->err = -m;
  }
  for (size_t j = 0; j < k; ++j) {
    int col = x->cols[j];
    if (x->owned[j]) cu_free_value_1(x->t->cols[size_t(col)].type, &x->row.values[size_t(col)]);
    x->owned[j] = 0;
    x->row.values[size_t(col)] = sr_zero_value();
  }
  if (m < 0) {
    sqlite3_result_error(c, "qk_sr_match: the selection cannot be evaluated", -1);
    return;
  }
  sqlite3_result_int(c, m);
}

}  // namespace

namespace sr {
int register_functions(sqlite3* db) {
  // Direct use only: never from a schema, trigger or view stored in the file.
  return sqlite3_create_function_v2(db, "qk_sr_match", -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                    match_fn, nullptr, nullptr, nullptr);
}
}  // namespace sr

namespace {

// Visits the rows the handle sees that match `sel` (null: every one), in row order. The
// visitor gets the row with the columns marked in `need` (null: all of them); the others are
// zero. The values are the scan's, valid during the visit only (a visitor copies what it
// keeps). It returns 0 to go on, 1 to stop, or an SR_E code; it must not use the store. The
// view's filter and `sel` are evaluated inside the statement, after the rows their integer
// ranges leave out. Within an Op (not for result tables).
int scan(const char* call, Table& t, const std::vector<char>* need, const Test& sel,
         const std::function<int(Row&)>& visit) {
  constexpr size_t kMaxKept = 512;  // statements kept per store; more are made for one scan
  Store& s = *t.store;
  const size_t n = t.cols.size();
  std::vector<char> read(n, need ? 0 : 1);
  if (need)
    for (size_t i = 1; i < n && i < need->size(); ++i) read[i] = (*need)[i];
  Prefilter pf;
  auto add = [&](const Prefilter* p) {
    if (!p || p->where.empty()) return;
    pf.where += std::string(pf.where.empty() ? "" : " AND ") + p->where;
    pf.binds.insert(pf.binds.end(), p->binds.begin(), p->binds.end());
  };
  EvalCtx ctx;
  ctx.call = call;
  ctx.t = &t;
  std::vector<char> evaluated(n, 0);
  if (view_match_needed(t)) {
    ctx.tests[ctx.ntests++] = {t.filter, t.filter_text.c_str(), t.filter_params.data(),
                               uint32_t(t.filter_params.size())};
    for (size_t i = 1; i < n && i < t.filter_uses.size(); ++i) evaluated[i] |= t.filter_uses[i];
    add(&t.filter_pf);
  }
  if (sel.e) {
    ctx.tests[ctx.ntests++] = sel;
    for (size_t i = 1; i < n; ++i)
      evaluated[i] |= !sel.uses || (i < sel.uses->size() && (*sel.uses)[i]);
    add(sel.pf);
  }
  std::string sql = "SELECT id";
  std::vector<int> at(n, -1);  // column of the statement that holds user column i
  int next = 1;
  for (size_t i = 1; i < n; ++i)
    if (read[i]) {
      sql += ", c" + std::to_string(i);
      at[i] = next++;
    }
  sql += " FROM " + row_table(t.id);
  std::string where = pf.where;
  int ctx_param = 0;
  if (ctx.ntests) {
    ctx_param = int(pf.binds.size()) + 1;
    where += std::string(where.empty() ? "" : " AND ") + "qk_sr_match(?";
    for (size_t i = 1; i < n; ++i)
      if (evaluated[i]) {
        where += ", c" + std::to_string(i);
        ctx.cols.push_back(int(i));
      }
    where += ")";
    ctx.row.values.assign(n, sr_zero_value());
    ctx.owned.assign(ctx.cols.size(), 0);
  }
  if (!where.empty()) sql += " WHERE " + where;
  sql += " ORDER BY id";
  sqlite3_stmt* st = nullptr;
  bool kept = s.stmts.count(sql) || s.stmts.size() < kMaxKept;
  if (kept) {
    st = s.stmt(sql);
  } else if (sqlite3_prepare_v2(s.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  if (!st) return store_err(call, s);
  for (size_t k = 0; k < pf.binds.size(); ++k) sqlite3_bind_int64(st, int(k) + 1, pf.binds[k]);
  if (ctx_param) sqlite3_bind_pointer(st, ctx_param, &ctx, kEvalPointer, nullptr);
  Row row;
  row.values.assign(n, sr_zero_value());
  std::vector<char> owned(n, 0);
  auto release = [&] {
    for (size_t i = 1; i < n; ++i) {
      if (owned[i]) cu_free_value_1(t.cols[i].type, &row.values[i]);
      owned[i] = 0;
      row.values[i] = sr_zero_value();
    }
  };
  int rc, out = 0;
  bool stop = false;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    row.id = sqlite3_column_int64(st, 0);
    row.values[0].val_uint64 = uint64_t(row.id);
    for (size_t i = 1; i < n && !out; ++i) {
      if (at[i] < 0) continue;
      bool own = false;
      int e = read_column(st, at[i], t.cols[i].type, &row.values[i], true, &own);
      owned[i] = own;
      if (e) out = e == 2 ? fail(SR_ENOMEM, M_NOMEM, call) : damaged(call, s);
    }
    if (!out) {
      int r = visit(row);
      if (r == 1)
        stop = true;
      else
        out = r;
    }
    release();
    if (out || stop) break;
  }
  // The context goes out of scope with this call: the statement lets go of it first.
  if (kept) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  } else {
    sqlite3_finalize(st);
  }
  if (out) return out;
  if (stop) return 0;
  if (ctx.err) return ctx.err;
  if (rc != SQLITE_DONE) return store_fail(call, s, rc);
  return 0;
}

// Copies a row (new values).
int copy_row(const char* call, const Table& t, const Row& in, Row* out) {
  out->id = in.id;
  out->values.assign(t.cols.size(), sr_zero_value());
  out->values[0] = in.values[0];
  for (size_t i = 1; i < t.cols.size(); ++i)
    if (cu_copy_value_1(t.cols[i].type, &in.values[i], &out->values[i]) != 0) {
      free_row(t.cols, *out);
      return fail(SR_ENOMEM, M_NOMEM, call);
    }
  return 0;
}

// Finds the row of a key among the rows the handle sees (within an Op): 0 and the row, or
// SR_EKEYNOTFOUND (set), or another SR_E code.
int row_by_key(const char* call, Table& t, qk_value_t key, qk_data_type_t key_type, Row* out) {
  if (key_type != t.cols[size_t(t.key_col)].type)
    return fail(SR_ETYPE, M_TYPE, call, t.cols[size_t(t.key_col)].name.c_str(), int(key_type),
                int(t.cols[size_t(t.key_col)].type));
  if (cu_dtc_is_pointer_1(key_type) && !key.ptr) return fail(SR_ENULL, M_NULL, call, "key value");
  if (check_value(key_type, key) != 0)
    return fail(SR_ETYPE, M_TYPE, call, t.cols[size_t(t.key_col)].name.c_str(), int(key_type),
                int(t.cols[size_t(t.key_col)].type));
  Store& s = *t.store;
  sqlite3_stmt* st = s.stmt(t.sql_by_key);
  if (!st) return store_err(call, s);
  bind_column(st, 1, key_type, key);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return store_fail(call, s, rc);
    return fail(SR_EKEYNOTFOUND, M_KEYNOTFOUND, call, table_shown(t));
  }
  int e = read_row(call, t, st, out);
  sqlite3_reset(st);
  if (e) return e;
  if (view_match_needed(t)) {
    int m = matches(call, t, t.filter, t.filter_text.c_str(), t.filter_params.data(),
                    uint32_t(t.filter_params.size()), *out);
    if (m != 1) {
      free_row(t.cols, *out);
      return m < 0 ? -m : fail(SR_EKEYNOTFOUND, M_KEYNOTFOUND, call, table_shown(t));
    }
  }
  return 0;
}

// The row of a known id (within an Op): 0, SR_EROWINDEX when it is gone, or an error.
int row_by_id(const char* call, Table& t, int64_t id, uint32_t index, Row* out) {
  Store& s = *t.store;
  sqlite3_stmt* st = s.stmt(t.sql_by_id);
  if (!st) return store_err(call, s);
  sqlite3_bind_int64(st, 1, id);
  int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return store_fail(call, s, rc);
    return fail(SR_EROWINDEX, M_ROWINDEX, call, table_shown(t), (long long)index);
  }
  int e = read_row(call, t, st, out);
  sqlite3_reset(st);
  return e;
}

// The index-th row the handle sees (within an Op). `committed`: the Op sees only committed
// rows and `changes` is their change counter, so the list of row ids may be used and kept.
int row_by_index(const char* call, Table& t, uint32_t index, Row* out, bool committed = false,
                 long changes = -1) {
  Store& s = *t.store;
  if (!view_match_needed(t) && committed && t.kind == kBase) {
    if (t.ids_changes != changes) {
      t.ids.clear();
      t.ids_changes = -1;
      sqlite3_stmt* st = s.stmt(t.sql_ids);
      if (!st) return store_err(call, s);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) t.ids.push_back(sqlite3_column_int64(st, 0));
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) {
        t.ids.clear();
        return store_fail(call, s, rc);
      }
      t.ids_changes = changes;
    }
    if (index >= t.ids.size())
      return fail(SR_EROWINDEX, M_ROWINDEX, call, table_shown(t), (long long)index);
    return row_by_id(call, t, t.ids[index], index, out);
  }
  if (!view_match_needed(t)) {
    sqlite3_stmt* st = s.stmt(t.sql_nth);
    if (!st) return store_err(call, s);
    sqlite3_bind_int64(st, 1, int64_t(index));
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) return store_fail(call, s, rc);
      return fail(SR_EROWINDEX, M_ROWINDEX, call, table_shown(t), (long long)index);
    }
    int e = read_row(call, t, st, out);
    sqlite3_reset(st);
    return e;
  }
  uint32_t n = 0;
  bool found = false;
  int rc = scan(call, t, nullptr, Test{}, [&](Row& r) {
    if (n++ != index) return 0;
    if (int e = copy_row(call, t, r, out)) return e;
    found = true;
    return 1;
  });
  if (rc) return rc;
  if (!found) return fail(SR_EROWINDEX, M_ROWINDEX, call, table_shown(t), (long long)index);
  return 0;
}

// Checks the names, types and values of a change or a new row; gives the column of each in
// idx[0..count).
int check_fields(const char* call, const Table& t, const char* const* names,
                 const qk_value_t* const* values, const qk_data_type_t* types, uint32_t count,
                 int* idx) {
  if (count && (!names || !values || !types))
    return fail(SR_ENULL, M_NULL, call, "column names or values");
  std::vector<char> seen;
  // Callers mostly name the columns in their order: the column after the last one named is
  // tried first.
  const bool all_visible = t.kind != kView || t.view_names.empty();
  size_t next = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (!names[i]) return fail(SR_ENULL, M_NULL, call, "column name");
    int c = all_visible && next < t.cols.size() && same_name(t.cols[next].name, names[i])
                ? int(next)
                : column_index(t, names[i], false);
    if (c < 0) return fail(SR_ENOCOLUMN, M_NOCOLUMN, call, names[i], table_shown(t));
    next = size_t(c) + 1;
    // A few names are checked against each other, many against a mark per column.
    bool dup;
    if (count <= 16) {
      dup = std::find(idx, idx + i, c) != idx + i;
    } else {
      if (seen.empty()) seen.assign(t.cols.size(), 0);
      dup = seen[size_t(c)]++ != 0;
    }
    if (dup) return fail(SR_EDUPCOLUMN, M_DUPCOLUMN, call, names[i]);
    if (!values[i]) return fail(SR_ENULL, M_NULL, call, "value");
    const Column& col = t.cols[size_t(c)];
    // Only pointer values (arrays, structured data) have a form to check.
    if (types[i] != col.type ||
        (cu_dtc_is_pointer_1(types[i]) && check_value(types[i], *values[i]) != 0))
      return fail(SR_ETYPE, M_TYPE, call, names[i], int(types[i]), int(col.type));
    idx[i] = c;
  }
  return 0;
}

int writable(const char* call, const Table& t) {
  if (t.kind == kResult) return fail(SR_EPERM, M_RESULT, call);
  if (t.mode != SR_MODE_CHANGE) return fail(SR_EPERM, M_PERM_TABLE, call, table_shown(t));
  return 0;
}

int bump(const char* call, Store& s, int64_t tbl, bool layout) {
  sqlite3_stmt* st =
      s.stmt(layout ? "UPDATE node SET changes=changes+1, layout=layout+1 WHERE id=?1"
                    : "UPDATE node SET changes=changes+1 WHERE id=?1");
  if (!st) return store_err(call, s);
  sqlite3_bind_int64(st, 1, tbl);
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE ? 0 : store_fail(call, s, rc);
}

// Writes a changed row (within an Op). `row` holds the stored values; the given ones replace
// them for the write.
int write_row(const char* call, Table& t, const Row& row, const std::vector<int>& idx,
              const qk_value_t* const* values) {
  std::vector<const qk_value_t*> v(t.cols.size());
  for (size_t i = 0; i < t.cols.size(); ++i) v[i] = &row.values[i];
  for (size_t k = 0; k < idx.size(); ++k) v[size_t(idx[k])] = values[k];
  Store& s = *t.store;
  sqlite3_stmt* st = s.stmt(t.sql_update);
  if (!st) return store_err(call, s);
  sqlite3_bind_int64(st, 1, row.id);
  int rc = bind_row(t, st, v);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return fail(SR_EDUPKEY, M_DUPKEY, call, table_shown(t));
  if (rc != SQLITE_DONE) return store_fail(call, s, rc);
  s.touch(t.id);
  return 0;
}

// Copies the named fields of a row out (new values). On failure nothing is left allocated.
int copy_fields(const char* call, const Table& t, const Row& row, const char* const* names,
                uint32_t count, qk_value_t* values, qk_data_type_t* types) {
  if (count && (!names || !values)) return fail(SR_ENULL, M_NULL, call, "column names or places");
  std::vector<int> idx;
  for (uint32_t i = 0; i < count; ++i) {
    if (!names[i]) return fail(SR_ENULL, M_NULL, call, "column name");
    int c = column_index(t, names[i], true);
    if (c < 0) return fail(SR_ENOCOLUMN, M_NOCOLUMN, call, names[i], table_shown(t));
    idx.push_back(c);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Column& col = t.cols[size_t(idx[i])];
    if (cu_copy_value_1(col.type, &row.values[size_t(idx[i])], &values[i]) != 0) {
      for (uint32_t k = 0; k < i; ++k) cu_free_value_1(t.cols[size_t(idx[k])].type, &values[k]);
      return fail(SR_ENOMEM, M_NOMEM, call);
    }
    if (types) types[i] = col.type;
  }
  return 0;
}

// ---- metadata -----------------------------------------------------------------------------------

bool fill_column(const Column& c, sr_column_definition_t* out) {
  *out = sr_column_definition_t{};
  out->default_value = sr_zero_value();
  out->name = strdup(c.name.c_str());
  out->data_type = c.type;
  out->qualifier = c.qual;
  if (!out->name || cu_copy_value_1(c.type, &c.def, &out->default_value) != 0) return false;
  if (c.has_sd) {
    auto* sd = static_cast<sr_sd_definition_t*>(std::calloc(1, sizeof(sr_sd_definition_t)));
    if (!sd) return false;
    out->sd_definition = sd;
    if (!c.sd.empty()) {
      sd->elements = static_cast<sr_sd_element_definition_t*>(
          std::calloc(c.sd.size(), sizeof(sr_sd_element_definition_t)));
      if (!sd->elements) return false;
    }
    for (const SdElement& e : c.sd) {
      sr_sd_element_definition_t& d = sd->elements[sd->element_count];
      d.data_type = e.type;
      d.name = strdup(e.name.c_str());
      if (!d.name) return false;
      ++sd->element_count;
    }
  }
  return true;
}

void free_column(sr_column_definition_t* c) {
  std::free(c->name);
  cu_free_value_1(c->data_type, &c->default_value);
  if (c->sd_definition) {
    for (uint32_t i = 0; i < c->sd_definition->element_count; ++i)
      std::free(c->sd_definition->elements[i].name);
    std::free(c->sd_definition->elements);
    std::free(c->sd_definition);
  }
}

int make_metadata(const char* call, const Table& t, uint32_t rows, long changes,
                  sr_table_metadata_t** out) {
  std::vector<int> cols{0};
  for (int i : visible_columns(t)) cols.push_back(i);
  auto* md = static_cast<sr_table_metadata_t*>(std::calloc(1, sizeof(sr_table_metadata_t)));
  if (!md) return fail(SR_ENOMEM, M_NOMEM, call);
  md->table_name = strdup(t.name.c_str());
  md->row_count = rows;
  md->change_counter = changes;
  md->columns = static_cast<sr_column_definition_t*>(
      std::calloc(cols.size(), sizeof(sr_column_definition_t)));
  bool good = md->table_name && md->columns;
  for (size_t i = 0; good && i < cols.size(); ++i) {
    good = fill_column(t.cols[size_t(cols[i])], &md->columns[i]);
    md->column_count = uint32_t(i + 1);
  }
  if (!good) {
    sr_free_table_metadata(md);
    return fail(SR_ENOMEM, M_NOMEM, call);
  }
  *out = md;
  return 0;
}

// Row count of a base table or view (within an Op).
int count_rows(const char* call, Table& t, uint32_t* n) {
  *n = 0;
  if (!view_match_needed(t)) {
    Store& s = *t.store;
    sqlite3_stmt* st = s.stmt(t.sql_count);
    if (!st) return store_err(call, s);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) *n = uint32_t(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    return rc == SQLITE_ROW ? 0 : store_fail(call, s, rc);
  }
  std::vector<char> none(t.cols.size(), 0);
  return scan(call, t, &none, Test{}, [&](Row&) {
    ++*n;
    return 0;
  });
}

// Finds the table at a path (within an Op): 0 and its id, SR_ENOENT or SR_ENOTABLE (set).
int find_table(const char* call, const Place& pl, int64_t* id) {
  if (pl.names.empty()) return fail(SR_ENOTABLE, M_NOTABLE, call, pl.shown.c_str());
  int kind;
  int rc = find_node(*pl.store, pl.names, pl.names.size(), id, &kind);
  if (rc < 0) return store_fail(call, *pl.store, rc == -1 ? sqlite3_errcode(pl.store->db) : -rc);
  if (rc == SR_ENOENT) return fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str());
  if (rc == 1 || kind != SR_KIND_TABLE) return fail(SR_ENOTABLE, M_NOTABLE, call, pl.shown.c_str());
  return 0;
}

int open_any(const char* call, sr_tree_handle tree, const char* path, int mode,
             std::shared_ptr<Table> t, sr_table_handle* out) {
  if (!out) return fail(SR_ENULL, M_NULL, call, "place for the table handle");
  *out = 0;
  if (mode != SR_MODE_READ && mode != SR_MODE_CHANGE) return fail(SR_EINVAL, M_INVAL, call, "mode");
  auto tr = get_tree(tree);
  if (!tr) return fail(SR_EHANDLE, M_HANDLE, call, "tree");
  Place pl;
  if (int rc = resolve(call, *tr, path, &pl)) return rc;
  Op op(*pl.store, call, false);
  if (op.rc()) return op.rc();
  if (int rc = find_table(call, pl, &t->id)) return rc;
  t->store = pl.store;
  t->name = pl.names.back();
  t->shown = pl.shown;
  t->mode = mode;
  if (int rc = refresh(call, *t)) return rc;
  op.commit();
  *out = add_table(std::move(t));
  ok();
  return 0;
}

// A look-up by key in one statement, outside any transaction, when nothing in the store has
// changed since the handle last found its columns current: the statement's own read then sees
// the table as the handle knows it. It reads only the fields asked for (all of them for a view
// with a filter, which needs them). kSlow when the look-up must take the full path (the store
// changed, a batch is open, or the request is one whose error that path reports), else what the
// call returns.
constexpr int kSlow = -1;

int quick_get_by_key(const char* call, Table& t, qk_value_t key, qk_data_type_t key_type,
                     const char* const* names, uint32_t count, qk_value_t* values,
                     qk_data_type_t* types) {
  if (count && (!names || !values)) return kSlow;
  // The handle's columns and statements change under the store's lock only.
  Store& s = *t.store;
  if (!s.mu.try_lock_for(std::chrono::milliseconds(s.busy_ms)))
    return fail(SR_ELOCKED, M_LOCKED, call, s.home.c_str());
  struct Unlock {
    Store& s;
    ~Unlock() { s.mu.unlock(); }
  } unlock{s};
  if (!t.dv_ok || t.layout < 0 || s.txn_open || !sqlite3_get_autocommit(s.db)) return kSlow;
  const Column& kc = t.cols[size_t(t.key_col)];
  if (key_type != kc.type || (cu_dtc_is_pointer_1(key_type) && !key.ptr) ||
      check_value(key_type, key) != 0)
    return kSlow;
  const bool whole = view_match_needed(t);
  int small[8];
  std::vector<int> big;
  const int* idx;
  sqlite3_stmt* st;
  // A caller mostly asks for the same fields as last time: their names are compared with the
  // columns the kept statement reads, which column_index found for the same columns (names are
  // unique in a table, and no column's name is that of the row id).
  const bool kept = !whole && t.get_st && t.get_cols_serial == t.cols_serial &&
                    t.get_gen == s.stmts_gen && t.get_cols.size() == count;
  uint32_t same = 0;
  if (kept)
    while (same < count && names[same] &&
           same_name(t.cols[size_t(t.get_cols[same])].name, names[same]))
      ++same;
  if (kept && same == count) {
    idx = t.get_cols.data();
    st = t.get_st;
  } else {
    int* found = count <= 8 ? small : (big.resize(count), big.data());
    for (uint32_t i = 0; i < count; ++i)
      if (!names[i] || (found[i] = column_index(t, names[i], true)) < 0) return kSlow;
    idx = found;
    if (whole) {
      if (!(st = s.stmt(t.sql_by_key))) return kSlow;
    } else {
      // The row id only when it is asked for (or nothing is): every column costs SQLite its
      // step, the id it finds in the key's index too.
      const bool with_id = count == 0 || std::find(idx, idx + count, 0) != idx + count;
      std::string sql = with_id ? "SELECT id" : "SELECT ";
      for (uint32_t i = 0; i < count; ++i)
        if (idx[i] > 0) sql += (sql.size() > 7 ? ", c" : "c") + std::to_string(idx[i]);
      sql += " FROM " + row_table(t.id) + " WHERE c" + std::to_string(t.key_col) + "=?1";
      if (!(st = s.stmt(sql))) return kSlow;
      t.get_st = st;
      t.get_cols.assign(idx, idx + count);
      t.get_cols_serial = t.cols_serial;
      t.get_gen = s.stmts_gen;
      idx = t.get_cols.data();
    }
  }
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() { sqlite3_reset(st); }
  } reset{st};
  if (bind_column(st, 1, key_type, key) != SQLITE_OK) return kSlow;
  int rc = sqlite3_step(st);
  // The version of the snapshot this statement read: the handle's columns hold for it only
  // when it is the version they were found current under.
  unsigned v = 0;
  if ((rc != SQLITE_ROW && rc != SQLITE_DONE) || !s.data_version(&v) || v != t.dv) return kSlow;
  if (rc == SQLITE_DONE) return fail(SR_EKEYNOTFOUND, M_KEYNOTFOUND, call, table_shown(t));

  if (whole) {
    Row row;
    if (int e = read_row(call, t, st, &row)) return e;
    int m = matches(call, t, t.filter, t.filter_text.c_str(), t.filter_params.data(),
                    uint32_t(t.filter_params.size()), row);
    int e = m < 0    ? -m
            : m == 0 ? fail(SR_EKEYNOTFOUND, M_KEYNOTFOUND, call, table_shown(t))
                     : copy_fields(call, t, row, names, count, values, types);
    free_row(t.cols, row);
    if (!e) ok();
    return e;
  }
  // The kept statement's first column is the row id when it was asked for.
  int col = std::find(idx, idx + count, 0) != idx + count ? 1 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const Column& c = t.cols[size_t(idx[i])];
    int e = 0;
    if (idx[i] == 0) {
      values[i] = sr_zero_value();
      values[i].val_uint64 = uint64_t(sqlite3_column_int64(st, 0));
    } else {
      bool owned;
      e = read_column(st, col++, c.type, &values[i], false, &owned);
    }
    if (e) {
      for (uint32_t k = 0; k < i; ++k) cu_free_value_1(t.cols[size_t(idx[k])].type, &values[k]);
      return e == 2 ? fail(SR_ENOMEM, M_NOMEM, call) : damaged(call, s);
    }
    if (types) types[i] = c.type;
  }
  ok();
  return 0;
}

int copy_params(const char* call, const sr_param_t* params, uint32_t n,
                std::vector<cu_expr_param_t>* out) {
  if (n && !params) return fail(SR_ENULL, M_NULL, call, "parameters");
  for (uint32_t i = 0; i < n; ++i) {
    cu_expr_param_t p{};
    p.value = sr_zero_value();
    p.data_type = params[i].data_type;
    if (!cu_dtc_valid_1(p.data_type) ||
        cu_copy_value_1(p.data_type, &params[i].value, &p.value) != 0)
      return fail(SR_EINVAL, M_INVAL, call, "parameters");
    out->push_back(p);
  }
  return 0;
}

}  // namespace

extern "C" {

int sr_create_table(sr_tree_handle tree, const char* path, const sr_column_definition_t* columns,
                    uint32_t count, sr_table_handle* table) {
  const char* call = "sr_create_table";
  if (table) *table = 0;
  auto tr = get_tree(tree);
  if (!tr) return fail(SR_EHANDLE, M_HANDLE, call, "tree");
  Place pl;
  if (int rc = resolve(call, *tr, path, &pl)) return rc;
  if (pl.names.empty())
    return fail(SR_EBADPATH, M_BADPATH, call, pl.shown.c_str(), "it is the root of a store");
  if (int rc = check_definitions(call, columns, count, nullptr, false, pl.shown.c_str())) return rc;
  Store& s = *pl.store;
  {
    Op op(s, call, true);
    if (op.rc()) return op.rc();
    int64_t parent, id;
    int kind;
    int rc = find_node(s, pl.names, pl.names.size() - 1, &parent, &kind);
    if (rc < 0) return store_err(call, s);
    if (rc != 0 || kind != SR_KIND_DIRECTORY)
      return fail(SR_ENOENT, M_NOENT, call, pl.shown.c_str());
    rc = find_node(s, pl.names, pl.names.size(), &id, &kind);
    if (rc < 0) return store_err(call, s);
    if (rc == 0)
      return kind == SR_KIND_TABLE ? fail(SR_ETABLEEXISTS, M_TABLEEXISTS, call, pl.shown.c_str())
                                   : fail(SR_EEXIST, M_EXIST, call, pl.shown.c_str());
    sqlite3_stmt* st = s.stmt("INSERT INTO node(parent, name, kind) VALUES(?1, ?2, 1)");
    if (!st) return store_err(call, s);
    sqlite3_bind_int64(st, 1, parent);
    sqlite3_bind_text(st, 2, pl.names.back().data(), int(pl.names.back().size()), SQLITE_STATIC);
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return store_fail(call, s, rc);
    id = sqlite3_last_insert_rowid(s.db);
    if ((rc = insert_columns(call, s, id, 1, columns, count))) return rc;
    int key = 1;
    while (columns[key - 1].qualifier != SR_QUAL_PK) ++key;
    ++s.schema_gen;
    if ((rc = create_row_table(s.db, id, count, key)) != SQLITE_OK) return store_fail(call, s, rc);
    if ((rc = op.commit())) return rc;
  }
  if (table) {
    auto t = std::make_shared<Table>();
    if (int rc = open_any(call, tree, path, SR_MODE_CHANGE, t, table)) return rc;
  }
  ok();
  return 0;
}

int sr_delete_table(sr_tree_handle tree, const char* path) {
  const char* call = "sr_delete_table";
  auto tr = get_tree(tree);
  if (!tr) return fail(SR_EHANDLE, M_HANDLE, call, "tree");
  Place pl;
  if (int rc = resolve(call, *tr, path, &pl)) return rc;
  Op op(*pl.store, call, true);
  if (op.rc()) return op.rc();
  int64_t id;
  if (int rc = find_table(call, pl, &id)) return rc;
  if (int rc = drop_table_node(call, *pl.store, id)) return rc;
  if (int rc = op.commit()) return rc;
  ok();
  return 0;
}

int sr_open_table(sr_tree_handle tree, const char* path, int mode, sr_table_handle* table) {
  return open_any("sr_open_table", tree, path, mode, std::make_shared<Table>(), table);
}

int sr_open_view(sr_tree_handle tree, const char* path, int mode, const char* const* names,
                 uint32_t count, const char* selection, const sr_param_t* params,
                 uint32_t param_count, sr_table_handle* table) {
  const char* call = "sr_open_view";
  auto t = std::make_shared<Table>();
  t->kind = kView;
  if (count && !names) return fail(SR_ENULL, M_NULL, call, "column names");
  for (uint32_t i = 0; i < count; ++i) {
    if (!names[i]) return fail(SR_ENULL, M_NULL, call, "column name");
    t->view_names.push_back(names[i]);
  }
  if (selection) t->filter_text = selection;
  if (int rc = copy_params(call, params, param_count, &t->filter_params)) return rc;
  return open_any(call, tree, path, mode, t, table);
}

int sr_close_table(sr_table_handle table) {
  if (!drop_table(table)) return fail(SR_EHANDLE, M_HANDLE, "sr_close_table", "table");
  ok();
  return 0;
}

int sr_get_table_metadata(sr_table_handle table, int, sr_table_metadata_t** metadata) {
  const char* call = "sr_get_table_metadata";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (!metadata) return fail(SR_ENULL, M_NULL, call, "place for the metadata");
  *metadata = nullptr;
  if (t->kind == kResult) {
    if ((rc = make_metadata(call, *t, uint32_t(t->rows.size()), t->change_counter, metadata)))
      return rc;
    ok();
    return 0;
  }
  Op op(*t->store, call, false);
  if (op.rc()) return op.rc();
  long changes = 0;
  uint32_t rows = 0;
  if ((rc = refresh(call, *t, &changes)) || (rc = count_rows(call, *t, &rows)) ||
      (rc = make_metadata(call, *t, rows, changes, metadata)))
    return rc;
  op.commit();
  ok();
  return 0;
}

int sr_free_table_metadata(sr_table_metadata_t* md) {
  if (md) {
    if (md->columns)
      for (uint32_t i = 0; i < md->column_count; ++i) free_column(&md->columns[i]);
    std::free(md->columns);
    std::free(md->table_name);
    std::free(md);
  }
  ok();
  return 0;
}

int sr_get_change_counter(sr_table_handle table, long* counter) {
  const char* call = "sr_get_change_counter";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (!counter) return fail(SR_ENULL, M_NULL, call, "place for the counter");
  if (t->kind == kResult) {
    *counter = t->change_counter;
    ok();
    return 0;
  }
  Op op(*t->store, call, false);
  if (op.rc()) return op.rc();
  if ((rc = refresh(call, *t, counter))) return rc;
  op.commit();
  ok();
  return 0;
}

int sr_add_columns(sr_table_handle table, const sr_column_definition_t* columns, uint32_t count) {
  const char* call = "sr_add_columns";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if ((rc = writable(call, *t))) return rc;
  if (count == 0) return fail(SR_ENULL, M_NULL, call, "column definition");
  Op op(*t->store, call, true);
  if (op.rc()) return op.rc();
  if ((rc = refresh(call, *t))) return rc;
  if ((rc = check_definitions(call, columns, count, &t->cols, true, table_shown(*t)))) return rc;
  if ((rc = insert_columns(call, *t->store, t->id, int(t->cols.size()), columns, count))) return rc;
  // The new columns of the rows there are hold their defaults.
  Store& s = *t->store;
  ++s.schema_gen;
  const std::string name = row_table(t->id);
  std::string sets;
  for (uint32_t i = 0; i < count; ++i) {
    std::string c = "c" + std::to_string(t->cols.size() + i);
    rc = sqlite3_exec(s.db, ("ALTER TABLE " + name + " ADD COLUMN " + c).c_str(), nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK) return store_fail(call, s, rc);
    sets += std::string(i ? ", " : "") + c + "=?" + std::to_string(i + 1);
  }
  sqlite3_stmt* up = nullptr;
  rc = sqlite3_prepare_v2(s.db, ("UPDATE " + name + " SET " + sets).c_str(), -1, &up, nullptr);
  for (uint32_t i = 0; rc == SQLITE_OK && i < count; ++i)
    rc = bind_column(up, int(i) + 1, columns[i].data_type, columns[i].default_value);
  if (rc == SQLITE_OK) rc = sqlite3_step(up);
  sqlite3_finalize(up);
  if (rc != SQLITE_DONE) return store_fail(call, s, rc == SQLITE_OK ? SQLITE_ERROR : rc);
  if ((rc = bump(call, s, t->id, true)) || (rc = op.commit())) return rc;
  ok();
  return 0;
}

int sr_add_row(sr_table_handle table, const char* const* names, const qk_value_t* const* values,
               const qk_data_type_t* types, uint32_t count) {
  const char* call = "sr_add_row";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if ((rc = writable(call, *t))) return rc;
  // Its one statement undoes itself when it fails, so in a batch it needs no savepoint of its
  // own.
  Op op(*t->store, call, true, false);
  if (op.rc()) return op.rc();
  if ((rc = refresh(call, *t))) return rc;
  Small<int> idx(count);
  if ((rc = check_fields(call, *t, names, values, types, count, idx.data()))) return rc;
  const size_t ncols = t->cols.size();
  Small<const qk_value_t*> v(ncols);
  qk_value_t zero = sr_zero_value();
  v[0] = &zero;
  for (size_t i = 1; i < ncols; ++i) v[i] = &t->cols[i].def;
  bool key_given = false;
  for (uint32_t k = 0; k < count; ++k) {
    v[size_t(idx[k])] = values[k];
    if (idx[k] == t->key_col) key_given = true;
  }
  const Column& kc = t->cols[size_t(t->key_col)];
  if (!key_given || (cu_dtc_is_pointer_1(kc.type) && !v[size_t(t->key_col)]->ptr))
    return fail(SR_ENOKEY, M_NOKEYVALUE, call, kc.name.c_str());
  Store& s = *t->store;
  int64_t id = 0;
  if ((rc = s.new_row_id(&id))) return store_fail(call, s, rc);
  // The statement is left reset and unbound after each row.
  sqlite3_stmt* st = t->ins_st;
  if (!st || t->ins_cols != t->cols_serial || t->ins_gen != s.stmts_gen) {
    if (!(st = s.stmt(t->sql_insert))) return store_err(call, s);
    t->ins_st = st;
    t->ins_cols = t->cols_serial;
    t->ins_gen = s.stmts_gen;
  }
  sqlite3_bind_int64(st, 1, id);
  rc = SQLITE_OK;
  for (size_t i = 1; i < ncols && rc == SQLITE_OK; ++i)
    rc = bind_column(st, int(i) + 1, t->cols[i].type, *v[i]);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_reset(st);
  // The kept statement holds none of the caller's strings or binaries once the row is in;
  // every other parameter is bound again for the next row.
  for (size_t i = 1; i < ncols; ++i)
    if (cu_dtc_is_pointer_1(t->cols[i].type) && v[i]->ptr) sqlite3_bind_null(st, int(i) + 1);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return fail(SR_EDUPKEY, M_DUPKEY, call, table_shown(*t));
  if (rc != SQLITE_DONE) return store_fail(call, s, rc);
  // The change counter and the row id sequence are written once, as the transaction commits.
  s.touch(t->id);
  if ((rc = op.commit())) return rc;
  ok();
  return 0;
}

int sr_set_fields_by_key(sr_table_handle table, qk_value_t key, qk_data_type_t key_type,
                         const char* const* names, const qk_value_t* const* values,
                         const qk_data_type_t* types, uint32_t count) {
  const char* call = "sr_set_fields_by_key";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if ((rc = writable(call, *t))) return rc;
  Op op(*t->store, call, true);
  if (op.rc()) return op.rc();
  if ((rc = refresh(call, *t))) return rc;
  std::vector<int> idx(count);
  if ((rc = check_fields(call, *t, names, values, types, count, idx.data()))) return rc;
  Row row;
  if ((rc = row_by_key(call, *t, key, key_type, &row))) return rc;
  if (count) rc = write_row(call, *t, row, idx, values);
  free_row(t->cols, row);
  if (rc || (rc = op.commit())) return rc;
  ok();
  return 0;
}

int sr_get_fields_by_key(sr_table_handle table, qk_value_t key, qk_data_type_t key_type,
                         const char* const* names, uint32_t count, qk_value_t* values,
                         qk_data_type_t* types) {
  const char* call = "sr_get_fields_by_key";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (t->kind == kResult) {
    if (t->key_col < 0) return fail(SR_ENOKEY, M_NOKEYCOLUMN, call, table_shown(*t));
    const Column& kc = t->cols[size_t(t->key_col)];
    if (key_type != kc.type)
      return fail(SR_ETYPE, M_TYPE, call, kc.name.c_str(), int(key_type), int(kc.type));
    for (const Row& r : t->rows)
      if (cu_values_equal_1(kc.type, &r.values[size_t(t->key_col)], &key)) {
        if ((rc = copy_fields(call, *t, r, names, count, values, types))) return rc;
        ok();
        return 0;
      }
    return fail(SR_EKEYNOTFOUND, M_KEYNOTFOUND, call, table_shown(*t));
  }
  if ((rc = quick_get_by_key(call, *t, key, key_type, names, count, values, types)) != kSlow)
    return rc;
  Op op(*t->store, call, false);
  if (op.rc()) return op.rc();
  if ((rc = refresh(call, *t))) return rc;
  Row row;
  if ((rc = row_by_key(call, *t, key, key_type, &row))) return rc;
  rc = copy_fields(call, *t, row, names, count, values, types);
  free_row(t->cols, row);
  if (rc) return rc;
  op.commit();
  ok();
  return 0;
}

int sr_set_fields_by_index(sr_table_handle table, uint32_t index, const char* const* names,
                           const qk_value_t* const* values, const qk_data_type_t* types,
                           uint32_t count) {
  const char* call = "sr_set_fields_by_index";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if ((rc = writable(call, *t))) return rc;
  Op op(*t->store, call, true);
  if (op.rc()) return op.rc();
  if ((rc = refresh(call, *t))) return rc;
  std::vector<int> idx(count);
  if ((rc = check_fields(call, *t, names, values, types, count, idx.data()))) return rc;
  Row row;
  if ((rc = row_by_index(call, *t, index, &row))) return rc;
  if (count) rc = write_row(call, *t, row, idx, values);
  free_row(t->cols, row);
  if (rc || (rc = op.commit())) return rc;
  ok();
  return 0;
}

int sr_get_fields_by_index(sr_table_handle table, uint32_t index, const char* const* names,
                           uint32_t count, qk_value_t* values, qk_data_type_t* types) {
  const char* call = "sr_get_fields_by_index";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (t->kind == kResult) {
    if (index >= t->rows.size())
      return fail(SR_EROWINDEX, M_ROWINDEX, call, table_shown(*t), (long long)index);
    if ((rc = copy_fields(call, *t, t->rows[index], names, count, values, types))) return rc;
    ok();
    return 0;
  }
  Op op(*t->store, call, false);
  if (op.rc()) return op.rc();
  long changes = 0;
  if ((rc = refresh(call, *t, &changes))) return rc;
  Row row;
  if ((rc = row_by_index(call, *t, index, &row, op.own_transaction(), changes))) return rc;
  rc = copy_fields(call, *t, row, names, count, values, types);
  free_row(t->cols, row);
  if (rc) return rc;
  op.commit();
  ok();
  return 0;
}

int sr_get_field_by_index(sr_table_handle table, uint32_t index, const char* name,
                          qk_value_t* value) {
  if (!name) return fail(SR_ENULL, M_NULL, "sr_get_field_by_index", "column name");
  return sr_get_fields_by_index(table, index, &name, 1, value, nullptr);
}

int sr_delete_rows_p(sr_table_handle table, const char* selection, const sr_param_t* params,
                     uint32_t param_count, uint32_t* deleted) {
  const char* call = deleted ? "sr_delete_rows_p" : "sr_delete_rows";
  if (deleted) *deleted = 0;
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (!selection || !*selection) return fail(SR_ENULL, M_NULL, call, "selection");
  if (param_count && !params) return fail(SR_ENULL, M_NULL, call, "parameters");
  if ((rc = writable(call, *t))) return rc;
  Op op(*t->store, call, true);
  if (op.rc()) return op.rc();
  if ((rc = refresh(call, *t))) return rc;
  if ((rc = kept_selection(call, *t, selection))) return rc;
  std::vector<int64_t> ids;
  std::vector<char> none(t->cols.size(), 0);
  rc = scan(call, *t, &none,
            Test{t->sel_expr, selection, params, param_count, &t->sel_uses, &t->sel_pf},
            [&](Row& r) {
              ids.push_back(r.id);
              return 0;
            });
  if (rc) return rc;
  Store& s = *t->store;
  for (int64_t id : ids) {
    sqlite3_stmt* st = s.stmt(t->sql_delete);
    if (!st) return store_err(call, s);
    sqlite3_bind_int64(st, 1, id);
    int r = sqlite3_step(st);
    sqlite3_reset(st);
    if (r != SQLITE_DONE) return store_fail(call, s, r);
  }
  if (ids.empty()) {
    if (!deleted) return fail(SR_ENOMATCH, M_NOMATCH, call, table_shown(*t));
    ok();
    return 0;
  }
  s.touch(t->id);
  if ((rc = op.commit())) return rc;
  if (deleted) *deleted = uint32_t(ids.size());
  ok();
  return 0;
}

int sr_delete_rows(sr_table_handle table, const char* selection) {
  return sr_delete_rows_p(table, selection, nullptr, 0, nullptr);
}

int sr_select_p(sr_table_handle table, const char* const* names, uint32_t count,
                sr_table_handle* result, const char* selection, const sr_param_t* params,
                uint32_t param_count) {
  const char* call = "sr_select";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (!result) return fail(SR_ENULL, M_NULL, call, "place for the result table");
  *result = 0;
  if (count && !names) return fail(SR_ENULL, M_NULL, call, "column names");
  if (param_count && !params) return fail(SR_ENULL, M_NULL, call, "parameters");
  bool all = !selection || !*selection;

  std::unique_ptr<Op> op;
  if (t->kind != kResult) {
    op = std::make_unique<Op>(*t->store, call, false);
    if (op->rc()) return op->rc();
    if ((rc = refresh(call, *t))) return rc;
  }
  // The result's columns: the row id, then those asked for (or every one the handle shows).
  std::vector<int> pick;
  if (count == 0) {
    pick = visible_columns(*t);
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      if (!names[i]) return fail(SR_ENULL, M_NULL, call, "column name");
      int c = column_index(*t, names[i], false);
      if (c < 0) return fail(SR_ENOCOLUMN, M_NOCOLUMN, call, names[i], table_shown(*t));
      pick.push_back(c);
    }
  }
  auto r = std::make_shared<Table>();
  r->kind = kResult;
  r->name = t->name;
  r->shown = t->shown;
  r->mode = SR_MODE_READ;
  r->cols.push_back(rowid_column());
  for (int c : pick) {
    if (c == t->key_col) r->key_col = int(r->cols.size());
    r->cols.push_back(t->cols[size_t(c)]);
  }

  // A result table's own selections are compiled for the call; a table's are kept on it.
  cu_expr_t* own = nullptr;
  const cu_expr_t* e = nullptr;
  std::vector<char> picked(t->cols.size(), 0);
  if (!all && t->kind == kResult) {
    if ((rc = compile(call, *t, selection, &own))) return rc;
    e = own;
  } else if (!all) {
    if ((rc = kept_selection(call, *t, selection))) return rc;
    e = t->sel_expr;
  }
  for (int c : pick) picked[size_t(c)] = 1;
  auto take = [&](const Row& row, bool tested) -> int {
    int m = tested ? 1 : matches(call, *t, e, selection, params, param_count, row);
    if (m < 0) return -m;
    if (!m) return 0;
    Row out;
    out.id = row.id;
    out.values.push_back(row.values[0]);
    for (int c : pick) {
      qk_value_t v = sr_zero_value();
      if (cu_copy_value_1(t->cols[size_t(c)].type, &row.values[size_t(c)], &v) != 0) {
        free_row(r->cols, out);
        return fail(SR_ENOMEM, M_NOMEM, call);
      }
      out.values.push_back(v);
    }
    r->rows.push_back(std::move(out));
    return 0;
  };
  if (t->kind == kResult) {
    rc = 0;
    for (const Row& row : t->rows)
      if ((rc = take(row, false))) break;
    r->change_counter = t->change_counter;
  } else {
    rc = scan(call, *t, &picked, Test{e, selection, params, param_count, &t->sel_uses, &t->sel_pf},
              [&](Row& row) { return take(row, true); });
    if (!rc) rc = refresh(call, *t, &r->change_counter);
  }
  cu_free_expr_1(own);
  if (rc) return rc;
  if (op) op->commit();
  *result = add_table(std::move(r));
  ok();
  return 0;
}

int sr_select(sr_table_handle table, const char* const* names, uint32_t count,
              sr_table_handle* result, const char* selection) {
  return sr_select_p(table, names, count, result, selection, nullptr, 0);
}

// ---- transactions -----------------------------------------------------------------------------

int sr_begin_changes(sr_table_handle table) {
  const char* call = "sr_begin_changes";
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (t->kind == kResult) return fail(SR_EINVAL, M_INVAL, call, "table");
  Store& s = *t->store;
  if (!s.mu.try_lock_for(std::chrono::milliseconds(s.busy_ms)))
    return fail(SR_ELOCKED, M_LOCKED, call, s.home.c_str());
  if (s.txn_open) {
    s.mu.unlock();
    return fail(SR_EINVAL, M_TXN, call, "a transaction is already open on this store");
  }
  rc = control(s, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    s.mu.unlock();
    return store_fail(call, s, rc);
  }
  s.txn_open = true;
  s.txn_owner = std::this_thread::get_id();
  ++s.txn_serial;
  s.txn_schema_gen = s.schema_gen;
  s.drop_pending();
  ok();
  return 0;
}

static int end_changes(const char* call, sr_table_handle table, bool commit) {
  int rc;
  auto t = table_or_fail(call, table, &rc);
  if (!t) return rc;
  if (t->kind == kResult) return fail(SR_EINVAL, M_INVAL, call, "table");
  Store& s = *t->store;
  // The owner of a transaction holds the store already; anyone else waits and is then refused.
  if (!s.mu.try_lock_for(std::chrono::milliseconds(s.busy_ms)))
    return fail(SR_ELOCKED, M_LOCKED, call, s.home.c_str());
  if (!s.txn_open || s.txn_owner != std::this_thread::get_id()) {
    s.mu.unlock();
    return fail(SR_EINVAL, M_TXN, call, "this thread has no transaction open on this store");
  }
  rc = SQLITE_OK;
  if (commit) rc = s.flush_pending();
  if (commit && rc == SQLITE_OK) rc = control(s, "COMMIT");
  if (!commit || rc != SQLITE_OK) {
    control(s, "ROLLBACK");
    if (s.schema_gen != s.txn_schema_gen) ++s.schema_undo;
  }
  s.drop_pending();
  s.txn_open = false;
  s.txn_owner = std::thread::id();
  int out = rc == SQLITE_OK ? 0 : store_fail(call, s, rc);
  s.mu.unlock();  // this call's hold
  s.mu.unlock();  // the transaction's hold
  if (!out) ok();
  return out;
}

int sr_commit_changes(sr_table_handle table) {
  return end_changes("sr_commit_changes", table, true);
}
int sr_abort_changes(sr_table_handle table) {
  return end_changes("sr_abort_changes", table, false);
}

}  // extern "C"
