// The registry: directories and tables of typed columns and rows, kept in one store per tree.
//
// Model
//   A tree handle is a name space in which stores are mounted: sr_mount_local_tree makes the
//   store kept under a home directory (the local tree lives in /var/qk/IW/registry/local_tree)
//   appear at a mount point such as "/SR" or "/". Paths are absolute ("/SR/ZOV/Host/Class") or
//   relative to the tree's current directory. Inside a store, directories hold directories and
//   tables; a table has typed columns (one of them its primary key) and rows.
//
//   Column 0 of every table is the system column "__RowID" (QK_UINT64, qualifier 2): the row's
//   number in its store, fixed for the row's life. Users' columns begin at 1; their names are
//   identifiers (a letter or "_", then letters, digits and "_", at most 255 bytes, not beginning
//   with "__"), so that selections can name them. Each table has exactly one primary-key column
//   (qualifier 3); its values are unique and every row has one.
//
//   Values are the common utilities' qk_value_t with their data type (platform/cu/cu_types.h):
//   every type 2..11 and 13..22. Pointer values handed in are copied; pointer values handed out
//   are new copies that the caller frees with cu_free_value_1. A pointer value may be null (a
//   string, binary, handle, structured value or array "not set"); it is stored and read back as
//   null.
//
//   Selections are expressions of the common utilities (platform/cu/cu_expr.h) over the user
//   columns, evaluated on the typed values of each row; the store itself only leaves out rows
//   whose integer columns lie outside the ranges the expression allows (numbers bound to a
//   statement, never any text of the selection): "Count > 3 && Name ?= 'a*'", "ResourceHandle == $RH", "NodeIDs |< {1,2}", "Info.Level == 2" (a field
//   of a structured-data column with a definition). "$NAME" parameters are bound by position
//   (sr_param_t, in the order they are written). A null or empty selection matches every row,
//   except for sr_delete_rows, which requires one.
//
// Handles and tables
//   Tree and table handles are 8-byte numbers filled through a pointer and passed by value. A
//   table handle is one of:
//   - a table opened with sr_open_table or sr_create_table: every row, read (mode 1) or read
//     and change (mode 2);
//   - a view (sr_open_view): the same table seen through a column list and a filter selection;
//     every later access (reads, changes, row numbers, counts, selections, deletions) sees only
//     the rows that match the filter at the time of the access, and only the listed columns;
//   - a result table (sr_select): a snapshot of the matching rows and the chosen columns taken
//     in one read; it can be read by row index and described (sr_get_table_metadata) but not
//     changed. Its column 0 is "__RowID" and its user columns are the chosen ones, in order.
//   Row numbers ("index", from 0) count rows in the order they were added, among the rows the
//   handle sees at the time of the call.
//   Tables stay usable after the tree they were opened in is unmounted or closed; they are
//   released with sr_close_table. A table deleted (or its directory) by anyone makes its open
//   handles fail with SR_ENOTABLE.
//
// Durability and sharing
//   Every call that changes a store is one transaction: it is all done or not at all, and once
//   the call returns 0 the change survives a crash of the process or the machine. Any number of
//   processes and threads may use one store at the same time; a writer waits for another writer
//   up to the busy timeout (5 s, or $QK_SR_BUSY_TIMEOUT in milliseconds) and then fails with
//   SR_ELOCKED. Readers never wait for writers and see only committed states.
//   sr_begin_changes / sr_commit_changes group several calls on one store into one transaction
//   (the store is held by the calling thread until the commit or abort).
//
// Errors
//   Every call returns 0 or one of the SR_E codes below and leaves the common utilities'
//   current error of the thread (cu_get_error_1) set to a package with the same id, catalog
//   "qk_sr.cat", whose text names the call and what failed.
//
// Thread safety: every call may be made from any thread; calls on one store are serialised.
#pragma once

#include <cstdint>

#include "platform/cu/cu_expr.h"
#include "platform/cu/cu_types.h"

extern "C" {

// ---- return codes -------------------------------------------------------------------------------
enum {
  SR_OK = 0,
  SR_ESTORE = 1,          // the store cannot be read or written (I/O error, damaged store)
  SR_ENOMEM = 12,         // out of memory
  SR_EPERM = 22,          // no permission (files of the store, or a change through a read handle)
  SR_ENAMETOOLONG = 31,   // a path or one of its names is too long
  SR_EDATATYPE = 35,      // a data type that a column cannot have
  SR_ENOENT = 200,        // a directory of the path does not exist
  SR_ENOTEMPTY = 201,     // the directory holds tables or directories
  SR_EEXIST = 203,        // a directory of that name exists
  SR_ETABLEEXISTS = 204,  // a table of that name exists
  SR_EBADPATH = 206,      // the path is not valid (empty name, control character, not a directory)
  SR_ENULL = 207,         // a required name, value or selection is null or empty
  SR_EINVAL = 208,        // another argument is not valid (mode, flags, counts)
  SR_EHANDLE = 209,       // not an open tree or table handle
  SR_EMOUNT = 210,        // the mount point is in use, or nothing is mounted there
  SR_ELOCKED = 211,       // another writer held the store longer than the busy timeout
  SR_ENOTABLE = 400,      // the table does not exist
  SR_EDUPCOLUMN = 402,    // a column name given twice, or already in the table
  SR_ENOKEY = 404,        // no primary-key column, or no value for it
  SR_EKEYNOTFOUND = 405,  // no row (that the handle sees) has the key value
  SR_EDUPKEY = 406,       // a second primary-key column, or a key value that a row already has
  SR_ENOCOLUMN = 410,     // a column name not in the table (or not in the view)
  SR_ENOMATCH = 411,      // no row matches the selection
  SR_ESELECTION = 412,    // the selection does not compile or cannot be evaluated
  SR_EROWINDEX = 413,     // a row index beyond the rows the handle sees
  SR_ETYPE = 416,         // a value's data type differs from its column's
  SR_EBADCOLUMN = 419,    // a column definition with a bad name, qualifier or default
};

typedef uint64_t sr_tree_handle;
typedef uint64_t sr_table_handle;
typedef sr_tree_handle sr_tree_handle_t;
typedef sr_table_handle sr_table_handle_t;

// Column qualifiers.
enum {
  SR_QUAL_UNKNOWN = 0,
  SR_QUAL_ST = 1,      // an ordinary column
  SR_QUAL_SYSTEM = 2,  // kept by the registry (column 0)
  SR_QUAL_PK = 3,      // the primary key
};

// Open modes.
enum { SR_MODE_READ = 1, SR_MODE_CHANGE = 2 };

// Kinds of directory entries.
enum { SR_KIND_TABLE = 1, SR_KIND_DIRECTORY = 2 };

// The element types and names of a structured-data column (for selections naming its fields
// and for the commands that read and print its values).
typedef struct sr_sd_element_definition {
  qk_data_type_t data_type;  // 2..11 or 13..22
  char* name;                // an identifier as column names are
} sr_sd_element_definition_t;

typedef struct sr_sd_definition {
  uint32_t element_count;
  sr_sd_element_definition_t* elements;  // element_count entries
} sr_sd_definition_t;

typedef struct sr_column_definition {
  char* name;
  qk_data_type_t data_type;
  int32_t qualifier;                  // SR_QUAL_*; 0 given to sr_create_table means SR_QUAL_ST
  qk_value_t default_value;           // of data_type; the value of rows that were not given one
  sr_sd_definition_t* sd_definition;  // structured-data columns (11, 22) only; may be null
  uint32_t reserved;                  // 0
} sr_column_definition_t;

typedef struct sr_table_metadata {
  char* table_name;                 // the table's own name (the last name of its path)
  uint32_t row_count;               // rows the handle sees
  uint32_t column_count;            // column 0 included
  long change_counter;              // raised by every committed change of the table
  sr_column_definition_t* columns;  // column_count entries; [0] is "__RowID"
} sr_table_metadata_t;

typedef struct sr_directory_entry {
  char* name;    // relative to the listed directory ("sub", "sub/Tab" when recursive)
  int32_t kind;  // SR_KIND_TABLE or SR_KIND_DIRECTORY
  uint32_t reserved;
} sr_directory_entry_t;

// A bound "$NAME" parameter of a selection: the data type and the value (not copied; it must
// stay valid during the call).
typedef cu_expr_param_t sr_param_t;

#define SR_ROWID_COLUMN "__RowID"

// A value with all eight bytes zero (a null pointer of any pointer type, 0 of any number).
// Written "qk_value_t v{}", only the union's first member (four bytes) is sure to be zero:
// some compilers leave the other four as they were.
static inline qk_value_t sr_zero_value(void) {
  qk_value_t v;
  v.val_uint64 = 0;
  return v;
}

// ---- trees --------------------------------------------------------------------------------------
// A new tree with nothing mounted and "/" as its current directory. The three further arguments
// are reserved (0).
int sr_open_tree(sr_tree_handle* tree, int reserved1, int reserved2, int reserved3);
// Unmounts everything and releases the tree. Tables opened in it stay open.
int sr_close_tree(sr_tree_handle tree);
// Mounts the store kept in the directory `home` (an installed path such as
// "/var/qk/IW/registry/local_tree"; the path root applies) at `mount_point` (absolute; "/" mounts
// it as the whole name space). With `create` 1 the home directory and an empty store are made
// when missing; with 0 a missing store is SR_ENOENT. SR_EMOUNT when something is mounted there.
int sr_mount_local_tree(sr_tree_handle tree, const char* mount_point, const char* home, int create);
// Removes the mount at `mount_point` (SR_EMOUNT when none is there).
int sr_unmount_directory(sr_tree_handle tree, const char* mount_point);
// Makes `directory` (absolute, or relative to the current one) the current directory; it must
// exist in a mounted store.
int sr_change_current_directory(sr_tree_handle tree, const char* directory);
// The current directory as a new string (free()).
int sr_get_current_directory(sr_tree_handle tree, char** directory);

// ---- directories --------------------------------------------------------------------------------
// Creates the directory `path`. `reserved` is 1. With `parents` 1 missing parents are made and
// an existing directory is no error; with 0 a missing parent is SR_ENOENT and an existing
// directory SR_EEXIST.
int sr_create_directory(sr_tree_handle tree, const char* path, int reserved, int parents);
// Deletes the directory `path`; with `recursive` 1 also everything in it, else SR_ENOTEMPTY when
// it holds anything. The root of a store cannot be deleted (SR_EBADPATH).
int sr_delete_directory(sr_tree_handle tree, const char* path, int recursive);
// The entries of the directory `path` (with `recursive` 1, of every directory below it, each
// directory before its contents), sorted by name within a directory. *entries is null when
// *count is 0; release with sr_free_directory_list.
int sr_get_directory_list(sr_tree_handle tree, const char* path, int recursive,
                          sr_directory_entry_t** entries, uint32_t* count);
int sr_free_directory_list(sr_directory_entry_t* entries, uint32_t count);

// ---- tables -------------------------------------------------------------------------------------
// Creates the table `path` (its directory must exist) with the given user columns, exactly one
// of them with qualifier SR_QUAL_PK, and opens it in mode 2 into *table (null: not opened).
int sr_create_table(sr_tree_handle tree, const char* path, const sr_column_definition_t* columns,
                    uint32_t count, sr_table_handle* table);
// Deletes the table `path` with its rows.
int sr_delete_table(sr_tree_handle tree, const char* path);
// Opens the table `path` with `mode` SR_MODE_READ or SR_MODE_CHANGE.
int sr_open_table(sr_tree_handle tree, const char* path, int mode, sr_table_handle* table);
// Opens a view of the table `path`: the `count` columns `names` (0: every user column) of the
// rows that match `selection` (null or empty: every row), with its parameters.
int sr_open_view(sr_tree_handle tree, const char* path, int mode, const char* const* names,
                 uint32_t count, const char* selection, const sr_param_t* params,
                 uint32_t param_count, sr_table_handle* table);
// Releases a table, view or result table.
int sr_close_table(sr_table_handle table);
// A description of the table as the handle sees it. `reserved` is 1. Release with
// sr_free_table_metadata.
int sr_get_table_metadata(sr_table_handle table, int reserved, sr_table_metadata_t** metadata);
int sr_free_table_metadata(sr_table_metadata_t* metadata);
// The table's change counter alone (cheap: for callers that keep copies of rows).
int sr_get_change_counter(sr_table_handle table, long* counter);
// Adds user columns (never a primary key: SR_EDUPKEY). Existing rows take the defaults.
int sr_add_columns(sr_table_handle table, const sr_column_definition_t* columns, uint32_t count);

// ---- rows ---------------------------------------------------------------------------------------
// Adds one row: `count` columns with their values and types (types[i] must be the column's
// type). The primary key must be among them; columns not named take their defaults.
int sr_add_row(sr_table_handle table, const char* const* names, const qk_value_t* const* values,
               const qk_data_type_t* types, uint32_t count);
// Changes fields of the row whose primary key equals `key` (of `key_type`, the key column's).
// The key column itself may be among the names (the row then gets a new key).
int sr_set_fields_by_key(sr_table_handle table, qk_value_t key, qk_data_type_t key_type,
                         const char* const* names, const qk_value_t* const* values,
                         const qk_data_type_t* types, uint32_t count);
// Reads fields of the row whose primary key equals `key` into values[i] (new copies) and, when
// `types` is not null, their types.
int sr_get_fields_by_key(sr_table_handle table, qk_value_t key, qk_data_type_t key_type,
                         const char* const* names, uint32_t count, qk_value_t* values,
                         qk_data_type_t* types);
// The same by row number.
int sr_set_fields_by_index(sr_table_handle table, uint32_t index, const char* const* names,
                           const qk_value_t* const* values, const qk_data_type_t* types,
                           uint32_t count);
int sr_get_fields_by_index(sr_table_handle table, uint32_t index, const char* const* names,
                           uint32_t count, qk_value_t* values, qk_data_type_t* types);
// One field by row number (a new copy).
int sr_get_field_by_index(sr_table_handle table, uint32_t index, const char* name,
                          qk_value_t* value);
// Deletes the rows that match `selection` (required: SR_ENULL when null or empty); SR_ENOMATCH
// when none does.
int sr_delete_rows(sr_table_handle table, const char* selection);
// The same with bound parameters; *deleted (may be null) gets the number of rows deleted, and
// no matching row is then 0 with *deleted 0 rather than SR_ENOMATCH.
int sr_delete_rows_p(sr_table_handle table, const char* selection, const sr_param_t* params,
                     uint32_t param_count, uint32_t* deleted);
// A result table of the rows that match `selection` with the `count` columns `names` (0: every
// user column the handle sees).
int sr_select(sr_table_handle table, const char* const* names, uint32_t count,
              sr_table_handle* result, const char* selection);
int sr_select_p(sr_table_handle table, const char* const* names, uint32_t count,
                sr_table_handle* result, const char* selection, const sr_param_t* params,
                uint32_t param_count);

// ---- transactions -------------------------------------------------------------------------------
// Groups the following calls of this thread on the table's store into one transaction, until
// sr_commit_changes (all of them are kept) or sr_abort_changes (none is). Other threads' calls on
// that store wait meanwhile (up to the busy timeout); so do other processes' changes. The three
// calls are made on one thread; a second begin on a store this thread holds is SR_EINVAL. A call
// that fails inside the transaction leaves nothing of its own behind; the transaction goes on.
int sr_begin_changes(sr_table_handle table);
int sr_commit_changes(sr_table_handle table);
int sr_abort_changes(sr_table_handle table);

}  // extern "C"
