// Registry access for control points: a tree (one store), its tables and views, selections,
// reads and writes of columns by row number or by key, and the creation of a class's two tables
// from its attribute rows. Built on the registry library (platform/sr/sr.h).
//
//   RMTree* tree = new RMTree("/var/qk/IW/registry/local_tree");
//   tree->mountTree();
//   RMBaseTable* cls = RMCreateClassTable(tree, "/ZOV/Host/Class", persClassAttrs, 1, "Variety");
//   RMCachedTable* res = RMCreateResourceTable(tree, "/ZOV/Host/Resources", persResAttrs, 11,
//                                              "ResourceHandle", nullptr, 1);
//   tree->unmountTree();
//   unsigned n = res->select();                       // the calling thread's selection
//   qk_value_t h; res->getRowValuesV(0, 1, "ResourceHandle", &h); ... cu_free_value_1(...)
//   res->freeSelection();
//   RMColumn c[] = {{"Name", QK_CHAR_PTR, {}}};
//   res->getValuesByKey(&handle, c, 1);               // c[0].value is a new copy
//   tree->closeTable(cls);
//
// Every failure throws: talm_base::CErrorException with the registry's error package (its id
// is the registry's code, such as 405 key not found), or RMOperError. Values read are new
// copies that the caller frees with cu_free_value_1; values written are copied.
//
// Thread-safe: a table may be used by several threads at once. A selection belongs to the
// thread that made it (select, getRowValues by row, freeSelection on one thread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmf/core/rm_types.h"
#include "platform/sr/sr.h"

namespace talm_rmf {

// One column of a read or a write: on a read `type` and `value` are filled (value a new copy);
// on a write they are the value to store (not taken over).
struct RMColumn {
  const char* name;
  qk_data_type_t type;
  qk_value_t value;
};

class RMBaseTable;
class RMCachedTable;
struct RMTableCache;  // the changes a cached table keeps (shared with the views opened through it)

class RMTree {
 public:
  // The store kept in `home` (an installed path; the path root applies), made when missing.
  explicit RMTree(const char* home = "/var/qk/IW/registry/local_tree");
  // Closes the tables still open through it.
  virtual ~RMTree();
  RMTree(const RMTree&) = delete;
  RMTree& operator=(const RMTree&) = delete;

  // The store stays mounted for the tree's life; these count the brackets callers put around
  // table creation (so that isMounted answers as they expect).
  void mountTree();
  void unmountTree();
  bool isMounted() const;

  // Opens an existing table (`mode`: SR_MODE_READ 1 or SR_MODE_CHANGE 2; any other value opens
  // for change). Throws when it does not exist.
  RMBaseTable* openServerTable(const char* path, int mode = SR_MODE_CHANGE);
  // Closes and deletes a table or view of this tree (null is ignored).
  void closeTable(RMBaseTable* table);

  sr_tree_handle handle() const { return tree_; }
  const std::string& home() const { return home_; }

 private:
  friend class RMBaseTable;
  void forget(RMBaseTable* t);
  sr_tree_handle tree_ = 0;
  std::string home_;
  int mounts_ = 0;
  mutable std::mutex mu_;
  std::vector<RMBaseTable*> open_;
};

class RMBaseTable {
  friend class RMTree;

 public:
  // Takes over an open table handle of `tree` (tables are made by RMTree::openServerTable,
  // RMCreate*Table and openView).
  RMBaseTable(RMTree* tree, sr_table_handle handle, const char* path);
  virtual ~RMBaseTable();
  RMBaseTable(const RMBaseTable&) = delete;
  RMBaseTable& operator=(const RMBaseTable&) = delete;

  const char* getPath() const { return path_.c_str(); }
  RMTree* getTree() const { return tree_; }
  sr_table_handle getHandle() const { return table_; }

  // ---- selections (of the calling thread) --------------------------------------------------
  // Selects the rows that match `selection` (null or "": all) with its "$" parameters; the
  // row numbers of the later row calls on this thread count in that selection. Returns the
  // number of rows. A second select replaces the first.
  virtual unsigned select(const char* selection = nullptr, const sr_param_t* params = nullptr,
                          unsigned paramCount = 0);
  // As select, with only the named columns read into the selection's rows.
  unsigned selectColumns(const char* const* names, unsigned n, const char* selection);
  virtual void freeSelection();
  // Rows the table sees now (not the selection).
  virtual unsigned getRowCount();

  // ---- by row number (of the thread's selection, else of the table) -------------------------
  virtual void getRowValues(unsigned row, RMColumn* cols, unsigned n);
  void getRowValues(unsigned row, const char* const* names, qk_value_t* values, unsigned n,
                    qk_data_type_t* types = nullptr);
  // Variadic: n pairs (const char* name, qk_value_t* value).
  void getRowValuesV(unsigned row, unsigned n, ...);
  virtual void setRowValues(unsigned row, const RMColumn* cols, unsigned n);

  // ---- by key -----------------------------------------------------------------------------
  virtual void getValuesByKey(const qk_value_t& key, qk_data_type_t keyType, RMColumn* cols,
                              unsigned n);
  void getValuesByKey(const qk_resource_handle_t* key, RMColumn* cols, unsigned n);
  // Variadic: n pairs (const char* name, qk_value_t* value).
  void getValuesByKeyV(const qk_value_t& key, qk_data_type_t keyType, unsigned n, ...);
  // One column (a new copy; its type through `type`).
  qk_value_t getValueByKey(const qk_value_t& key, qk_data_type_t keyType, const char* name,
                           qk_data_type_t* type = nullptr);
  virtual void setValuesByKey(const qk_value_t& key, qk_data_type_t keyType, const RMColumn* cols,
                              unsigned n);
  void setValuesByKey(const qk_resource_handle_t* key, const RMColumn* cols, unsigned n);
  void setValueByKey(const qk_value_t& key, qk_data_type_t keyType, const char* name,
                     qk_data_type_t type, const qk_value_t& value);

  // ---- rows ---------------------------------------------------------------------------------
  virtual void addRow(const RMColumn* cols, unsigned n);
  // Variadic: n triples (const char* name, qk_data_type_t type, const qk_value_t* value).
  void addRowV(unsigned n, ...);
  // Deletes the rows matching `selection`; with a handle, "$RH" in it is bound to the handle.
  // Returns how many went (0 is no error).
  virtual unsigned deleteRows(const char* selection, const qk_resource_handle_t* handle = nullptr);
  // A view of this table: the columns named (n 0: all) of the rows matching `selection` (every
  // access through it sees only those). Close it through the tree. Throws on a bad selection.
  RMBaseTable* openView(const char* const* columns, unsigned n, const char* selection,
                        const sr_param_t* params = nullptr, unsigned paramCount = 0);
  long getChangeCounter();

  // Groups the following changes of this thread into one transaction.
  void beginChanges();
  void commitChanges();
  void abortChanges();

 protected:
  // Runs `read` so that it sees the changes a cached table keeps (this table's, or those of the
  // cached table this view was opened through), without writing them.
  void readThrough(const std::function<void()>& read);
  unsigned takeSelection(const char* const* names, unsigned n, const char* selection,
                         const sr_param_t* params, unsigned np);
  [[noreturn]] void fail(const char* call, int rc) const;

  RMTree* tree_;
  sr_table_handle table_;
  std::string path_;
  std::shared_ptr<RMTableCache> cache_;  // null for a table without a cache

 private:
  sr_table_handle selectionOf() const;  // the thread's result table, or 0
  mutable std::mutex selMu_;
  std::map<std::thread::id, sr_table_handle> selections_;
};

// A table whose changes, in sync mode 1, are kept until sync() writes them all in one
// transaction. Mode 0 writes at once. Every read through the table, or through a view opened
// from it, sees the kept changes as sync() would write them now (all of them, or none when one
// of them would fail), without writing them: they are made in a transaction of the read's own
// that is rolled back when the read is done, so the store is held only for the read. Deletions
// are kept too (their count is that of the table as the kept changes make it).
class RMCachedTable : public RMBaseTable {
 public:
  RMCachedTable(RMTree* tree, sr_table_handle handle, const char* path);
  ~RMCachedTable() override;  // writes what is pending (errors only traced)

  void setSyncMode(int mode);
  int getSyncMode() const;
  // Writes the pending changes. Throws as the writes do (the changes that failed are dropped:
  // a transaction is all or nothing).
  void sync();
  unsigned pendingChanges() const;

  using RMBaseTable::setValuesByKey;
  void setRowValues(unsigned row, const RMColumn* cols, unsigned n) override;
  void setValuesByKey(const qk_value_t& key, qk_data_type_t keyType, const RMColumn* cols,
                      unsigned n) override;
  void addRow(const RMColumn* cols, unsigned n) override;
  unsigned deleteRows(const char* selection, const qk_resource_handle_t* handle = nullptr) override;
};

// Opens the class table `path` of `tree`, creating it (and its directories) from the rows
// when missing, adding the columns of rows it lacks, and adding its one row (the defaults)
// when it has none. `keyName` names the key column. Throws on failure.
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows,
                                unsigned n, const char* keyName);
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDef* rows,
                                unsigned n, const char* keyName);
RMBaseTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefn* rows,
                                unsigned n, const char* keyName);
// The same for a resource table (no row is added). With a row filter (a selection) the table
// is a view: every later access sees only matching rows. `flags` is kept for the callers (1).
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows,
                                     unsigned n, const char* keyName, const char* rowFilter,
                                     int flags);
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDef* rows,
                                     unsigned n, const char* keyName, const char* rowFilter,
                                     int flags);
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefn* rows,
                                     unsigned n, const char* keyName, const char* rowFilter,
                                     int flags);

// The default value of a row as a qk_value_t (pointer types: the pointer itself; not copied).
qk_value_t RMDefaultValue(qk_data_type_t type, const void* defaultValue);

}  // namespace talm_rmf
