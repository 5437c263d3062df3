/*
 * Wraps registry tables in C++ objects that throw on error, with an optional layer that keeps
 * changes in memory. RMTree owns the tree handle and deletes the tables still open on it;
 * RMBaseTable writes straight through and gives each thread its own selection snapshot.
 * RMCachedTable, when its sync mode is not 0, queues changes in an RMTableCache shared with its
 * views: reads replay the queue in a transaction that is rolled back, and sync replays it in one
 * that is committed. The create functions turn attribute definition rows into columns, open or
 * create the table and add the columns it lacks.
 */
#include "platform/rmf/core/rm_table.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "platform/rmf/core/rm_error.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

namespace {

// Turns a nonzero registry code into an exception, so callers go on only after success. A handle
// that no destructor will close has to be closed before this is called with a failure.
void check(int rc, const char* function, const char* call) {
  if (rc != 0) RMMapErrorToException(function, call, rc, __LINE__, __FILE__);
}

// Holds pointers into the caller's columns, not copies: the RMColumn array must stay in place
// until the registry call is done.
struct Cols {
  std::vector<const char*> names;
  std::vector<const qk_value_t*> values;
  std::vector<qk_data_type_t> types;
  Cols(const RMColumn* c, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      names.push_back(c[i].name);
      values.push_back(&c[i].value);
      types.push_back(c[i].type);
    }
  }
};

std::string parent_of(const std::string& path) {
  size_t s = path.find_last_of('/');
  if (s == std::string::npos || s == 0) return "/";
  return path.substr(0, s);
}

}  // namespace

// For the scalar types def is the address of the value, for pointer types it is the value itself:
// an int32 default of 5 comes as the address of an int holding 5, a string default as the string's
// own pointer. Pointer values stay borrowed, so the result must not be freed. Null gives an
// all-zero value, as does a type that is neither listed nor a pointer.
qk_value_t RMDefaultValue(qk_data_type_t type, const void* def) {
  qk_value_t v{};
  if (def == nullptr) return v;
  switch (type) {
    case QK_INT32:
      std::memcpy(&v.val_int32, def, 4);
      break;
    case QK_UINT32:
      std::memcpy(&v.val_uint32, def, 4);
      break;
    case QK_FLOAT32:
      std::memcpy(&v.val_float32, def, 4);
      break;
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT64:
      std::memcpy(&v, def, 8);
      break;
    default:
      if (cu_dtc_is_pointer_1(type)) v.ptr = const_cast<void*>(def);
      break;
  }
  return v;
}

// Pointer elements are copied, so the array owns its elements and the caller keeps its own. When a
// copy fails, the partly filled array is freed before the throw.
qk_array_t* RMMakeArrayImm(qk_data_type_t type, uint32_t count, const qk_value_t* elements) {
  qk_array_t* a = cu_new_array_1(type, count);
  if (a == nullptr) throw RMOperError("RMMakeArrayImm", __LINE__, __FILE__, "malloc", ENOMEM);
  for (uint32_t i = 0; i < count; ++i) {
    if (cu_dtc_is_pointer_1(a->element_type)) {
      if (cu_copy_value_1(a->element_type, &elements[i], &a->elements[i]) != 0) {
        qk_value_t v;
        v.ptr_array = a;
        cu_free_value_1(type, &v);
        throw RMOperError("RMMakeArrayImm", __LINE__, __FILE__, "malloc", ENOMEM);
      }
    } else {
      a->elements[i] = elements[i];
    }
  }
  return a;
}

qk_array_t* RMMakeArrayImm(qk_data_type_t type, uint64_t element) {
  qk_value_t v;
  v.val_uint64 = element;
  return RMMakeArrayImm(type, 1, &v);
}

// ---- RMTree ----------------------------------------------------------------------------------

RMTree::RMTree(const char* home) : home_(home ? home : "/var/qk/IW/registry/local_tree") {
  check(sr_open_tree(&tree_, 0, 0, 0), "RMTree::RMTree", "sr_open_tree");
  int rc = sr_mount_local_tree(tree_, "/", home_.c_str(), 1);
  if (rc != 0) {
    // A destructor does not run for an object whose constructor throws, so the tree is closed here
    // before check throws.
    sr_close_tree(tree_);
    check(rc, "RMTree::RMTree", "sr_mount_local_tree");
  }
}

// Tables still open are deleted here, so nobody may use or delete them after the tree. open_ is
// emptied and tree_ cleared first, so that a table's destructor does not call back into forget.
// sr_close_tree comes last, because a cached table still writes its kept changes through its
// handle while it is being deleted.
RMTree::~RMTree() {
  std::vector<RMBaseTable*> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    left.swap(open_);
  }
  for (RMBaseTable* t : left) {
    t->tree_ = nullptr;
    delete t;
  }
  sr_close_tree(tree_);
}

void RMTree::mountTree() {
  std::lock_guard<std::mutex> g(mu_);
  ++mounts_;
}
void RMTree::unmountTree() {
  std::lock_guard<std::mutex> g(mu_);
  if (mounts_ > 0) --mounts_;
}
bool RMTree::isMounted() const {
  std::lock_guard<std::mutex> g(mu_);
  return mounts_ > 0;
}

// Any mode but SR_MODE_READ opens the table for change. The returned table is listed in open_, so
// it is either closed once with closeTable or left to the tree's destructor.
RMBaseTable* RMTree::openServerTable(const char* path, int mode) {
  sr_table_handle t = 0;
  check(sr_open_table(tree_, path, mode == SR_MODE_READ ? SR_MODE_READ : SR_MODE_CHANGE, &t),
        "RMTree::openServerTable", "sr_open_table");
  return new RMBaseTable(this, t, path);
}

void RMTree::closeTable(RMBaseTable* table) { delete table; }

void RMTree::forget(RMBaseTable* t) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = open_.begin(); it != open_.end(); ++it)
    if (*it == t) {
      open_.erase(it);
      return;
    }
}

// ---- RMBaseTable -------------------------------------------------------------------------------

RMBaseTable::RMBaseTable(RMTree* tree, sr_table_handle handle, const char* path)
    : tree_(tree), table_(handle), path_(path ? path : "") {
  if (tree_) {
    std::lock_guard<std::mutex> g(tree_->mu_);
    tree_->open_.push_back(this);
  }
}

RMBaseTable::~RMBaseTable() {
  {
    std::lock_guard<std::mutex> g(selMu_);
    for (auto& s : selections_) sr_close_table(s.second);
    selections_.clear();
  }
  sr_close_table(table_);
  if (tree_) tree_->forget(this);
}

void RMBaseTable::fail(const char* call, int rc) const {
  RMMapErrorToException(path_.c_str(), call, rc, __LINE__, __FILE__);
}

// Selections are kept by thread, so threads sharing one table object do not disturb each other's
// row numbers. 0 means that this thread has none.
sr_table_handle RMBaseTable::selectionOf() const {
  std::lock_guard<std::mutex> g(selMu_);
  auto it = selections_.find(std::this_thread::get_id());
  return it == selections_.end() ? 0 : it->second;
}

unsigned RMBaseTable::select(const char* selection, const sr_param_t* params, unsigned np) {
  return takeSelection(nullptr, 0, selection, params, np);
}

unsigned RMBaseTable::selectColumns(const char* const* names, unsigned n, const char* selection) {
  return takeSelection(names, n, selection, nullptr, 0);
}

// Runs the query, reads the row count from the result's metadata, then replaces this thread's
// earlier selection. The swap comes last, so when a step fails the earlier selection stays in
// force. The new handle is not in selections_ yet when the metadata call fails, which is why it is
// closed by hand there.
unsigned RMBaseTable::takeSelection(const char* const* names, unsigned n, const char* selection,
                                    const sr_param_t* params, unsigned np) {
  sr_table_handle r = 0;
  // The result is a snapshot: taken with the kept changes, it keeps them after the read.
  readThrough([&] {
    int rc = sr_select_p(table_, names, n, &r, selection, params, np);
    if (rc != 0) fail("sr_select", rc);
  });
  int rc;
  sr_table_metadata_t* md = nullptr;
  rc = sr_get_table_metadata(r, 1, &md);
  if (rc != 0) {
    sr_close_table(r);
    fail("sr_get_table_metadata", rc);
  }
  unsigned rows = md->row_count;
  sr_free_table_metadata(md);
  std::lock_guard<std::mutex> g(selMu_);
  auto& slot = selections_[std::this_thread::get_id()];
  if (slot) sr_close_table(slot);
  slot = r;
  return rows;
}

void RMBaseTable::freeSelection() {
  std::lock_guard<std::mutex> g(selMu_);
  auto it = selections_.find(std::this_thread::get_id());
  if (it == selections_.end()) return;
  sr_close_table(it->second);
  selections_.erase(it);
}

unsigned RMBaseTable::getRowCount() {
  unsigned n = 0;
  readThrough([&] {
    sr_table_metadata_t* md = nullptr;
    int rc = sr_get_table_metadata(table_, 1, &md);
    if (rc != 0) fail("sr_get_table_metadata", rc);
    n = md->row_count;
    sr_free_table_metadata(md);
  });
  return n;
}

// row is a position in this thread's selection if it has one, otherwise in the whole table;
// freeSelection switches back. The values go to local arrays first, so a failed read leaves cols
// as it was.
void RMBaseTable::getRowValues(unsigned row, RMColumn* cols, unsigned n) {
  if (n == 0) return;
  std::vector<const char*> names;
  std::vector<qk_value_t> values(n);
  std::vector<qk_data_type_t> types(n);
  for (unsigned i = 0; i < n; ++i) names.push_back(cols[i].name);
  auto read = [&](sr_table_handle from) {
    int rc = sr_get_fields_by_index(from, row, names.data(), n, values.data(), types.data());
    if (rc != 0) fail("sr_get_fields_by_index", rc);
  };
  if (sr_table_handle sel = selectionOf())
    read(sel);  // a snapshot, taken with whatever was kept then
  else
    readThrough([&] { read(table_); });
  for (unsigned i = 0; i < n; ++i) cols[i].type = types[i], cols[i].value = values[i];
}

void RMBaseTable::getRowValues(unsigned row, const char* const* names, qk_value_t* values,
                               unsigned n, qk_data_type_t* types) {
  std::vector<RMColumn> c(n);
  for (unsigned i = 0; i < n; ++i) c[i].name = names[i];
  getRowValues(row, c.data(), n);
  for (unsigned i = 0; i < n; ++i) {
    values[i] = c[i].value;
    if (types) types[i] = c[i].type;
  }
}

// The variable arguments are n pairs of a column name and a qk_value_t* that receives the value.
// The outputs are written after the whole read has succeeded. A wrong n or argument type is
// undefined behaviour.
void RMBaseTable::getRowValuesV(unsigned row, unsigned n, ...) {
  std::vector<RMColumn> c(n);
  std::vector<qk_value_t*> out(n);
  va_list ap;
  va_start(ap, n);
  for (unsigned i = 0; i < n; ++i) {
    c[i].name = va_arg(ap, const char*);
    out[i] = va_arg(ap, qk_value_t*);
  }
  va_end(ap);
  getRowValues(row, c.data(), n);
  for (unsigned i = 0; i < n; ++i) *out[i] = c[i].value;
}

// row is a position in the table itself, even while the thread holds a selection, so a row number
// counted in a selection must not be passed here.
void RMBaseTable::setRowValues(unsigned row, const RMColumn* cols, unsigned n) {
  if (n == 0) return;
  Cols c(cols, n);
  int rc = sr_set_fields_by_index(table_, row, c.names.data(), c.values.data(), c.types.data(), n);
  if (rc != 0) fail("sr_set_fields_by_index", rc);
}

// Looks the row up in the table with the kept changes applied, and pays no regard to the thread's
// selection.
void RMBaseTable::getValuesByKey(const qk_value_t& key, qk_data_type_t keyType, RMColumn* cols,
                                 unsigned n) {
  if (n == 0) return;
  std::vector<const char*> names;
  std::vector<qk_value_t> values(n);
  std::vector<qk_data_type_t> types(n);
  for (unsigned i = 0; i < n; ++i) names.push_back(cols[i].name);
  readThrough([&] {
    int rc =
        sr_get_fields_by_key(table_, key, keyType, names.data(), n, values.data(), types.data());
    if (rc != 0) fail("sr_get_fields_by_key", rc);
  });
  for (unsigned i = 0; i < n; ++i) cols[i].type = types[i], cols[i].value = values[i];
}

void RMBaseTable::getValuesByKey(const qk_resource_handle_t* key, RMColumn* cols, unsigned n) {
  qk_value_t k;
  k.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(key);
  getValuesByKey(k, QK_RSRC_HANDLE_PTR, cols, n);
}

void RMBaseTable::getValuesByKeyV(const qk_value_t& key, qk_data_type_t keyType, unsigned n, ...) {
  std::vector<RMColumn> c(n);
  std::vector<qk_value_t*> out(n);
  va_list ap;
  va_start(ap, n);
  for (unsigned i = 0; i < n; ++i) {
    c[i].name = va_arg(ap, const char*);
    out[i] = va_arg(ap, qk_value_t*);
  }
  va_end(ap);
  getValuesByKey(key, keyType, c.data(), n);
  for (unsigned i = 0; i < n; ++i) *out[i] = c[i].value;
}

qk_value_t RMBaseTable::getValueByKey(const qk_value_t& key, qk_data_type_t keyType,
                                      const char* name, qk_data_type_t* type) {
  RMColumn c{name, QK_UNKNOWN, {}};
  getValuesByKey(key, keyType, &c, 1);
  if (type) *type = c.type;
  return c.value;
}

void RMBaseTable::setValuesByKey(const qk_value_t& key, qk_data_type_t keyType,
                                 const RMColumn* cols, unsigned n) {
  if (n == 0) return;
  Cols c(cols, n);
  int rc = sr_set_fields_by_key(table_, key, keyType, c.names.data(), c.values.data(),
                                c.types.data(), n);
  if (rc != 0) fail("sr_set_fields_by_key", rc);
}

void RMBaseTable::setValuesByKey(const qk_resource_handle_t* key, const RMColumn* cols,
                                 unsigned n) {
  qk_value_t k;
  k.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(key);
  setValuesByKey(k, QK_RSRC_HANDLE_PTR, cols, n);
}

void RMBaseTable::setValueByKey(const qk_value_t& key, qk_data_type_t keyType, const char* name,
                                qk_data_type_t type, const qk_value_t& value) {
  RMColumn c{name, type, value};
  setValuesByKey(key, keyType, &c, 1);
}

void RMBaseTable::addRow(const RMColumn* cols, unsigned n) {
  Cols c(cols, n);
  int rc = sr_add_row(table_, c.names.data(), c.values.data(), c.types.data(), n);
  if (rc != 0) fail("sr_add_row", rc);
}

// The variable arguments are n triples: name, data type, pointer to the value. The type is read as
// int, the form in which the enum arrives after argument promotion. A null value pointer gives an
// all-zero value.
void RMBaseTable::addRowV(unsigned n, ...) {
  std::vector<RMColumn> c(n);
  va_list ap;
  va_start(ap, n);
  for (unsigned i = 0; i < n; ++i) {
    c[i].name = va_arg(ap, const char*);
    c[i].type = qk_data_type_t(va_arg(ap, int));
    const qk_value_t* v = va_arg(ap, const qk_value_t*);
    c[i].value = v ? *v : qk_value_t{};
  }
  va_end(ap);
  addRow(c.data(), n);
}

// The handle, if given, is bound as the selection's one parameter; without it the selection must
// refer to none.
unsigned RMBaseTable::deleteRows(const char* selection, const qk_resource_handle_t* handle) {
  sr_param_t p{};
  unsigned np = 0;
  if (handle) {
    p.data_type = QK_RSRC_HANDLE_PTR;
    p.value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(handle);
    np = 1;
  }
  uint32_t deleted = 0;
  int rc = sr_delete_rows_p(table_, selection, np ? &p : nullptr, np, &deleted);
  if (rc != 0) fail("sr_delete_rows", rc);
  return deleted;
}

// The view is read-only and is listed in the tree like any table. Because it shares ownership of
// cache_, it may outlive the cached table: the cache object stays alive, and its table field of 0
// then sends the view's reads straight to the store.
RMBaseTable* RMBaseTable::openView(const char* const* columns, unsigned n, const char* selection,
                                   const sr_param_t* params, unsigned np) {
  if (tree_ == nullptr) fail("sr_open_view", SR_EHANDLE);
  sr_table_handle v = 0;
  int rc = sr_open_view(tree_->handle(), path_.c_str(), SR_MODE_READ, columns, n, selection, params,
                        np, &v);
  if (rc != 0) fail("sr_open_view", rc);
  auto* view = new RMBaseTable(tree_, v, path_.c_str());
  view->cache_ = cache_;  // its reads see this table's kept changes too
  return view;
}

long RMBaseTable::getChangeCounter() {
  long c = 0;
  int rc = sr_get_change_counter(table_, &c);
  if (rc != 0) fail("sr_get_change_counter", rc);
  return c;
}

void RMBaseTable::beginChanges() {
  int rc = sr_begin_changes(table_);
  if (rc != 0) fail("sr_begin_changes", rc);
}
void RMBaseTable::commitChanges() {
  int rc = sr_commit_changes(table_);
  if (rc != 0) fail("sr_commit_changes", rc);
}
// The code is ignored: sync calls this while handling an exception, and a second one thrown here
// would replace the first.
void RMBaseTable::abortChanges() { sr_abort_changes(table_); }

// ---- RMCachedTable ---------------------------------------------------------------------------

struct RMTableCache {
  // One kept write. selection belongs to kind 3; key and keyType belong to kinds 1 and 3, where
  // QK_UNKNOWN marks a deletion without a handle. names, types and values run in parallel. The key
  // and the pointer values are copies owned by the change and freed by release.
  struct Change {
    int kind;  // 0 set by row, 1 set by key, 2 add, 3 delete (key: the "$RH" handle, if any)
    unsigned row;
    std::string selection;
    qk_data_type_t keyType;
    qk_value_t key;
    std::vector<std::string> names;
    std::vector<qk_data_type_t> types;
    std::vector<qk_value_t> values;
  };
  // Recursive, because setSyncMode calls sync and deleteRows calls overlay while they already hold
  // it.
  mutable std::recursive_mutex mu;
  int mode = 0;
  sr_table_handle table = 0;  // the cached table's handle; 0 once it is closed
  std::vector<Change> pending;

  // Copying or moving a Change copies the bits of its key, so only one of the two may be released:
  // after a std::move into pending the source must be left alone. For kinds 0 and 2 the key was
  // not filled, so it is not freed.
  static void release(Change& c) {
    for (size_t i = 0; i < c.values.size(); ++i) cu_free_value_1(c.types[i], &c.values[i]);
    if ((c.kind == 1 || c.kind == 3) && c.keyType != QK_UNKNOWN) cu_free_value_1(c.keyType, &c.key);
    c.values.clear();
  }
  // Makes one kept change through `t`: 0 or the registry's code, with the failing call.
  static int apply(sr_table_handle t, const Change& c, const char** call,
                   uint32_t* deleted = nullptr) {
    std::vector<const char*> names;
    std::vector<const qk_value_t*> values;
    for (size_t i = 0; i < c.names.size(); ++i) {
      names.push_back(c.names[i].c_str());
      values.push_back(&c.values[i]);
    }
    uint32_t n = uint32_t(names.size());
    // Setting no columns counts as done, with no registry call. *call is filled in each branch so
    // that the caller can name the failing call in its error.
    if (c.kind == 0) {
      *call = "sr_set_fields_by_index";
      return n ? sr_set_fields_by_index(t, c.row, names.data(), values.data(), c.types.data(), n)
               : 0;
    }
    if (c.kind == 1) {
      *call = "sr_set_fields_by_key";
      return n ? sr_set_fields_by_key(t, c.key, c.keyType, names.data(), values.data(),
                                      c.types.data(), n)
               : 0;
    }
    if (c.kind == 3) {
      *call = "sr_delete_rows";
      sr_param_t p{};
      p.data_type = c.keyType;
      p.value = c.key;
      return sr_delete_rows_p(t, c.selection.c_str(), &p, c.keyType == QK_UNKNOWN ? 0 : 1, deleted);
    }
    *call = "sr_add_row";
    return sr_add_row(t, names.data(), values.data(), c.types.data(), n);
  }
  // Runs `read` (under `mu`) inside a transaction holding the kept changes, rolled back after it,
  // so that it sees them and the registry keeps nothing. When one of them fails, sync would write
  // none of them: `read` then sees the stored state (still inside a transaction when `always`,
  // for a read that changes the table).
  template <class F>
  void overlay(RMBaseTable& on, bool always, F&& read);
};

template <class F>
void RMTableCache::overlay(RMBaseTable& on, bool always, F&& read) {
  // With a column stored as 1 and a kept change to 2, a read begins a transaction, writes 2, reads
  // 2 and aborts, so the store still holds 1. mu stays locked throughout, so no other thread can
  // add to pending or sync in between. The price is that each read replays the whole queue.
  std::unique_lock<std::recursive_mutex> g(mu);
  if (table == 0 || (pending.empty() && !always)) {
    g.unlock();  // nothing kept: other threads' reads need not wait for this one
    return read();
  }
  sr_table_handle t = table;
  auto begin = [&] {
    int rc = sr_begin_changes(t);
    if (rc != 0) RMMapErrorToException(on.getPath(), "sr_begin_changes", rc, __LINE__, __FILE__);
  };
  begin();
  bool open = true;
  try {
    for (const auto& c : pending) {
      const char* call = nullptr;
      if (apply(t, c, &call) != 0) {
        sr_abort_changes(t);
        // Cleared before begin is tried again: if that throws, the catch block must not abort a
        // transaction that was not started.
        open = false;
        if (always) {
          begin();
          open = true;
        }
        break;
      }
    }
    read();
  } catch (...) {
    if (open) sr_abort_changes(t);
    throw;
  }
  if (open) sr_abort_changes(t);
}

void RMBaseTable::readThrough(const std::function<void()>& read) {
  if (!cache_) return read();
  cache_->overlay(*this, false, read);
}

RMCachedTable::RMCachedTable(RMTree* tree, sr_table_handle handle, const char* path)
    : RMBaseTable(tree, handle, path) {
  cache_ = std::make_shared<RMTableCache>();
  cache_->table = handle;
}

// sync has to run in this body, while the handle is open: the base destructor closes it
// afterwards. Its error is traced rather than passed on, since an exception that leaves a
// destructor ends the program.
RMCachedTable::~RMCachedTable() {
  try {
    sync();
  } catch (const std::exception& e) {
    tr_record_printf_1("_RMF", "cached table %s: changes lost at close: %s\n", path_.c_str(),
                       e.what());
  }
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  for (auto& c : cache_->pending) RMTableCache::release(c);
  cache_->pending.clear();
  cache_->table = 0;  // views still open read the store alone
}

void RMCachedTable::setSyncMode(int mode) {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  // Written back before the mode changes, so if sync throws the mode stays as it was.
  if (mode == 0) sync();
  cache_->mode = mode;
}

int RMCachedTable::getSyncMode() const {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  return cache_->mode;
}

unsigned RMCachedTable::pendingChanges() const {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  return unsigned(cache_->pending.size());
}

namespace {

using Change = RMTableCache::Change;

// Copies the values into the change and appends it to pending. It takes over c from the call on:
// when a copy fails it frees what c holds, the key included, so callers must not release c again.
void keep(RMTableCache& cache, Change&& c, const RMColumn* cols, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    qk_value_t v{};
    if (cu_copy_value_1(cols[i].type, &cols[i].value, &v) != 0) {
      RMTableCache::release(c);
      throw RMOperError("RMCachedTable::keep", __LINE__, __FILE__, "malloc", ENOMEM);
    }
    c.names.emplace_back(cols[i].name ? cols[i].name : "");
    c.types.push_back(cols[i].type);
    c.values.push_back(v);
  }
  cache.pending.push_back(std::move(c));
}

// Puts the columns into a kept change (a later value of a column replaces the earlier one).
// False, with `c` as it was, when a column changes its type (the registry decides on that).
bool merge(Change& c, const RMColumn* cols, unsigned n) {
  // The checks and copies come before the first write to c, so a refusal or a failed copy leaves
  // it whole. at[i] is the slot of column i in c, or -1 for a new one: merging B=5, C=7 into A=1,
  // B=2 gives at = 1, -1 and the result A=1, B=5, C=7.
  std::vector<qk_value_t> copies(n);
  std::vector<long> at(n, -1);
  for (unsigned i = 0; i < n; ++i) {
    std::string name = cols[i].name ? cols[i].name : "";
    if (cols[i].type == c.keyType) return false;  // may give the row a new key
    for (unsigned k = 0; k < i; ++k)
      if (name == (cols[k].name ? cols[k].name : "")) return false;  // named twice: as it comes
    for (size_t j = 0; j < c.names.size(); ++j)
      if (c.names[j] == name) {
        if (c.types[j] != cols[i].type) return false;
        at[i] = long(j);
      }
  }
  for (unsigned i = 0; i < n; ++i)
    if (cu_copy_value_1(cols[i].type, &cols[i].value, &copies[i]) != 0) {
      for (unsigned k = 0; k < i; ++k) cu_free_value_1(cols[k].type, &copies[k]);
      throw RMOperError("RMCachedTable::keep", __LINE__, __FILE__, "malloc", ENOMEM);
    }
  for (unsigned i = 0; i < n; ++i) {
    long j = at[i];
    if (j >= 0) {
      cu_free_value_1(c.types[size_t(j)], &c.values[size_t(j)]);
      c.values[size_t(j)] = copies[i];
    } else {
      c.names.emplace_back(cols[i].name ? cols[i].name : "");
      c.types.push_back(cols[i].type);
      c.values.push_back(copies[i]);
    }
  }
  return true;
}

}  // namespace

// Writes the kept changes in the order they were made, in one transaction. pending is emptied
// first and is not refilled on failure: if one change fails, all are rolled back and dropped, and
// a caller that still wants them must make them again.
void RMCachedTable::sync() {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  if (cache_->pending.empty()) return;
  std::vector<Change> work;
  work.swap(cache_->pending);
  // Frees the copies on each way out, including a beginChanges that throws.
  struct Release {
    std::vector<Change>& w;
    ~Release() {
      for (auto& c : w) RMTableCache::release(c);
    }
  } rel{work};
  beginChanges();
  try {
    for (auto& c : work) {
      const char* call = nullptr;
      int rc = RMTableCache::apply(table_, c, &call);
      if (rc != 0) fail(call, rc);
    }
  } catch (...) {
    abortChanges();
    throw;
  }
  commitChanges();
}

void RMCachedTable::setRowValues(unsigned row, const RMColumn* cols, unsigned n) {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  if (cache_->mode == 0) return RMBaseTable::setRowValues(row, cols, n);
  Change c{};
  c.kind = 0;
  // Kept as a position, which is looked up when the change is applied, after the changes kept
  // before it.
  c.row = row;
  keep(*cache_, std::move(c), cols, n);
}

void RMCachedTable::setValuesByKey(const qk_value_t& key, qk_data_type_t keyType,
                                   const RMColumn* cols, unsigned n) {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  if (cache_->mode == 0) return RMBaseTable::setValuesByKey(key, keyType, cols, n);
  // A change of a row that is already kept by key goes into that change, as long as only other
  // rows' changes by key came after it: every read applies what is kept, so a run of changes of
  // a few rows stays a few changes.
  // A change that writes a value of the key's type may give a row a new key: nothing goes past
  // it.
  for (auto it = cache_->pending.rbegin(); it != cache_->pending.rend() && it->kind == 1; ++it) {
    if (std::find(it->types.begin(), it->types.end(), keyType) != it->types.end()) break;
    if (it->keyType != keyType || !cu_values_equal_1(keyType, &it->key, &key)) continue;
    if (merge(*it, cols, n)) return;
    break;
  }
  Change c{};
  c.kind = 1;
  c.keyType = keyType;
  if (cu_copy_value_1(keyType, &key, &c.key) != 0)
    throw RMOperError("RMCachedTable::setValuesByKey", __LINE__, __FILE__, "malloc", ENOMEM);
  keep(*cache_, std::move(c), cols, n);
}

void RMCachedTable::addRow(const RMColumn* cols, unsigned n) {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  if (cache_->mode == 0) return RMBaseTable::addRow(cols, n);
  Change c{};
  c.kind = 2;
  keep(*cache_, std::move(c), cols, n);
}

unsigned RMCachedTable::deleteRows(const char* selection, const qk_resource_handle_t* handle) {
  std::lock_guard<std::recursive_mutex> g(cache_->mu);
  if (cache_->mode == 0) {
    sync();  // a deletion acts on every change made before it
    return RMBaseTable::deleteRows(selection, handle);
  }
  // Kept like any other change. How many rows it takes is counted now, on the table as the
  // kept changes make it; a bad selection fails here rather than at the write-back.
  Change c{};
  c.kind = 3;
  c.selection = selection ? selection : "";
  c.keyType = QK_UNKNOWN;
  // The handle is copied because the deletion is applied again later, when the caller's handle may
  // be gone. keyType is set once the copy exists, so release frees a key only when there is one.
  if (handle) {
    qk_value_t k;
    k.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(handle);
    if (cu_copy_value_1(QK_RSRC_HANDLE_PTR, &k, &c.key) != 0)
      throw RMOperError("RMCachedTable::deleteRows", __LINE__, __FILE__, "malloc", ENOMEM);
    c.keyType = QK_RSRC_HANDLE_PTR;
  }
  uint32_t deleted = 0;
  try {
    // The second argument is true because the deletion itself has to be rolled back, even when
    // nothing else is kept. This is a trial run for the count; the lasting deletion is made by
    // sync.
    cache_->overlay(*this, true, [&] {
      const char* call = nullptr;
      int rc = RMTableCache::apply(table_, c, &call, &deleted);
      if (rc != 0) fail(call, rc);
    });
  } catch (...) {
    RMTableCache::release(c);
    throw;
  }
  if (deleted == 0)
    RMTableCache::release(c);  // nothing to write back
  else
    cache_->pending.push_back(std::move(c));
  return deleted;
}

// ---- table creation -------------------------------------------------------------------------

namespace {

struct Def {
  const char* name;
  qk_data_type_t type;
  const RMSdDef* sd;
  const void* def;
};

// Column definitions in the form the registry calls take, together with the storage they point
// into. A copy would still point into the original's sds and sd_elems, so a ColumnSet is used in
// place.
struct ColumnSet {
  std::vector<sr_column_definition_t> cols;
  std::vector<std::vector<sr_sd_element_definition_t>> sd_elems;
  std::vector<sr_sd_definition_t> sds;
  ColumnSet(const std::vector<Def>& defs, const char* key) {
    // Reserved so that growth never moves an element: c.sd_definition points into sds, and without
    // this a later push_back could leave the pointers of earlier columns dangling.
    sd_elems.reserve(defs.size());
    sds.reserve(defs.size());
    for (const Def& d : defs) {
      sr_column_definition_t c{};
      c.name = const_cast<char*>(d.name);
      c.data_type = d.type;
      // The column whose name equals key becomes the primary key; with a null key no column does.
      c.qualifier = key && std::strcmp(key, d.name) == 0 ? SR_QUAL_PK : SR_QUAL_ST;
      c.default_value = RMDefaultValue(d.type, d.def);
      if (d.sd && (d.type == QK_SD_PTR || d.type == QK_SD_PTR_ARRAY)) {
        sd_elems.emplace_back();
        for (uint32_t i = 0; i < d.sd->count; ++i)
          sd_elems.back().push_back(
              {d.sd->elements[i].dataType, const_cast<char*>(d.sd->elements[i].name)});
        sds.push_back({d.sd->count, sd_elems.back().data()});
        c.sd_definition = &sds.back();
      }
      cols.push_back(c);
    }
  }
};

// Opens the table, creating it and its directory when it is not there, and adds columns that the
// stored table lacks. Stored columns that defs does not name are left alone. A column whose stored
// type differs from its definition raises an error instead of being converted. The caller owns the
// returned handle.
sr_table_handle open_or_create(RMTree* tree, const char* path, const std::vector<Def>& defs,
                               const char* key, bool* created) {
  *created = false;
  sr_table_handle t = 0;
  int rc = sr_open_table(tree->handle(), path, SR_MODE_CHANGE, &t);
  ColumnSet cs(defs, key);
  if (rc == SR_ENOTABLE || rc == SR_ENOENT) {
    std::string dir = parent_of(path);
    if (dir != "/")
      check(sr_create_directory(tree->handle(), dir.c_str(), 1, 1), "RMCreateTable",
            "sr_create_directory");
    rc = sr_create_table(tree->handle(), path, cs.cols.data(), uint32_t(cs.cols.size()), &t);
    if (rc == SR_ETABLEEXISTS)
      rc = sr_open_table(tree->handle(), path, SR_MODE_CHANGE,
                         &t);  // made by another process meanwhile
    else if (rc == 0)
      *created = true;
    check(rc, "RMCreateTable", "sr_create_table");
    return t;
  }
  check(rc, "RMCreateTable", "sr_open_table");
  // Columns of rows the stored table does not have yet (a newer class definition).
  sr_table_metadata_t* md = nullptr;
  rc = sr_get_table_metadata(t, 1, &md);
  if (rc != 0) {
    sr_close_table(t);
    check(rc, "RMCreateTable", "sr_get_table_metadata");
  }
  std::vector<sr_column_definition_t> missing;
  for (const auto& c : cs.cols) {
    bool have = false;
    for (uint32_t i = 0; i < md->column_count; ++i)
      if (std::strcmp(md->columns[i].name, c.name) == 0) {
        have = true;
        if (md->columns[i].data_type != c.data_type) {
          sr_free_table_metadata(md);
          sr_close_table(t);
          // c.name comes from the caller's definitions, not from md, so it is still valid after md
          // has been freed.
          throw RMOperError("RMCreateTable", __LINE__, __FILE__, c.name, SR_ETYPE);
        }
      }
    if (!have) {
      missing.push_back(c);
      // Added as an ordinary column even when key names it: this path does not give an existing
      // table a primary key.
      missing.back().qualifier = SR_QUAL_ST;
    }
  }
  sr_free_table_metadata(md);
  if (!missing.empty()) {
    rc = sr_add_columns(t, missing.data(), uint32_t(missing.size()));
    if (rc != 0 && rc != SR_EDUPCOLUMN) {
      sr_close_table(t);
      check(rc, "RMCreateTable", "sr_add_columns");
    }
  }
  return t;
}

template <class R>
std::vector<Def> defs_of(const R* rows, unsigned n);
template <>
std::vector<Def> defs_of(const RMPersAttrDefs* r, unsigned n) {
  std::vector<Def> d;
  for (unsigned i = 0; i < n; ++i)
    d.push_back({r[i].name, r[i].dataType, r[i].sdDef, r[i].defaultValue});
  return d;
}
template <>
std::vector<Def> defs_of(const RMPersAttrDef* r, unsigned n) {
  std::vector<Def> d;
  for (unsigned i = 0; i < n; ++i)
    d.push_back({r[i].name, r[i].dataType, r[i].sdDef, r[i].defaultValue});
  return d;
}
// These rows supply no structure definition, so ColumnSet leaves sd_definition null for them, even
// for the QK_SD types.
template <>
std::vector<Def> defs_of(const RMPersAttrDefn* r, unsigned n) {
  std::vector<Def> d;
  for (unsigned i = 0; i < n; ++i)
    d.push_back({r[i].name, r[i].dataType, nullptr, r[i].defaultValue});
  return d;
}

RMBaseTable* make_class_table(RMTree* tree, const char* path, const std::vector<Def>& defs,
                              const char* key) {
  if (tree == nullptr) throw RMOperError("RMCreateClassTable", __LINE__, __FILE__, "tree", EINVAL);
  bool created;
  sr_table_handle t = open_or_create(tree, path, defs, key, &created);
  auto* table = new RMBaseTable(tree, t, path);
  try {
    // Decided by the row count and not by whether the table was just created, so a table that
    // exists but is still empty gets its row too.
    if (table->getRowCount() == 0) {
      // The class's one row: every attribute at its default.
      std::vector<RMColumn> cols;
      for (const Def& d : defs) cols.push_back({d.name, d.type, RMDefaultValue(d.type, d.def)});
      try {
        table->addRow(cols.data(), unsigned(cols.size()));
      } catch (const talm_base::CErrorException& e) {
        // Another process added it first.
        if (e.getErrorCode() != SR_EDUPKEY) throw;
      }
    }
  } catch (...) {
    // Closes the handle and takes the table off the tree's list, so a failed creation leaves no
    // open table behind.
    delete table;
    throw;
  }
  return table;
}

// open_or_create runs even when a filter is given, so that the table and its columns exist before
// a view is opened on them; the table's handle is then exchanged for the view's. A null or empty
// filter means the whole table. The result writes straight through until setSyncMode gets a
// nonzero mode.
RMCachedTable* make_resource_table(RMTree* tree, const char* path, const std::vector<Def>& defs,
                                   const char* key, const char* filter) {
  if (tree == nullptr)
    throw RMOperError("RMCreateResourceTable", __LINE__, __FILE__, "tree", EINVAL);
  bool created;
  sr_table_handle t = open_or_create(tree, path, defs, key, &created);
  if (filter && *filter) {
    sr_close_table(t);
    t = 0;
    check(sr_open_view(tree->handle(), path, SR_MODE_CHANGE, nullptr, 0, filter, nullptr, 0, &t),
          "RMCreateResourceTable", "sr_open_view");
  }
  return new RMCachedTable(tree, t, path);
}

}  // namespace

RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows,
                                unsigned n, const char* key) {
  return make_class_table(tree, path, defs_of(rows, n), key);
}
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDef* rows,
                                unsigned n, const char* key) {
  return make_class_table(tree, path, defs_of(rows, n), key);
}
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefn* rows,
                                unsigned n, const char* key) {
  return make_class_table(tree, path, defs_of(rows, n), key);
}
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows,
                                     unsigned n, const char* key, const char* filter, int) {
  return make_resource_table(tree, path, defs_of(rows, n), key, filter);
}
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDef* rows,
                                     unsigned n, const char* key, const char* filter, int) {
  return make_resource_table(tree, path, defs_of(rows, n), key, filter);
}
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefn* rows,
                                     unsigned n, const char* key, const char* filter, int) {
  return make_resource_table(tree, path, defs_of(rows, n), key, filter);
}

}  // namespace talm_rmf
