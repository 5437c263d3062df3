// qord's class database: the tables that every part of the daemon consults, loaded once at
// start-up from /var/qk/<cluster id>/cfg/vk.cdb (layout: qord/cdb/cdb_layout.h).
//
// The file is decoded field by field into natural in-memory structures: every offset, count
// and text taken from the file is checked against the section or area it names before use, and
// a file that breaks a bound is refused like one with a bad checksum. Names and texts point into
// the class's own copy of its string area; values of pointer data types are rebuilt as the
// common utilities' objects (char*, qk_binary_t*, qk_array_t*, qk_structured_data_t*,
// qk_resource_handle_t*) owned by the class.
//
// Main thread only. The tables live until cdb_unload() (tests) or the end of the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "qord/rmdef/rmdef.h"  // RM_PROP_*

// ---- definition records -----------------------------------------------------------------

struct cdb_variety_range {
  uint32_t first;
  uint32_t last;
};
struct cdb_variety_list {
  std::vector<cdb_variety_range> ranges;
};

// A list of valid values of one base type. Values of pointer types point into the class's
// storage; `high` is kept as stored (not rebuilt) for pointer types.
struct cdb_valid_value {
  qk_value_t low;
  qk_value_t high;
  uint16_t label_msg;
};
struct cdb_vv_list {
  std::vector<cdb_valid_value> entries;
};

struct cdb_sd_element {
  const char* name;
  qk_data_type_t data_type;
  uint16_t display_msg;
  uint16_t desc_msg;
  const cdb_vv_list* valid_values;  // null unless the element's list applies
};
struct cdb_sd_def {
  std::vector<cdb_sd_element> elements;
};

struct rsrc_variable_class_ctrl;
struct node_list_map;  // the daemon's node bit maps (malloc'd, freed with free())

// Persistent attribute (class or resource).
struct cdb_pattr {
  uint32_t tag;
  uint32_t props;  // cdb::kPattr* bits
  const char* name;
  uint16_t desc_msg;
  uint16_t display_msg;
  uint16_t group_msg;
  uint16_t group_id;
  qk_value_t default_value;  // pointer types: null when the attribute has none
  uint32_t attr_id;
  qk_data_type_t data_type;
  const cdb_variety_list* varieties;  // null: none
  const cdb_vv_list* valid_values;
  const cdb_sd_def* sd;
};

// Dynamic attribute (class or resource).
struct cdb_dattr {
  uint32_t props;
  const char* name;
  rsrc_variable_class_ctrl* var_class;  // set by the variable-class pass; null when none
  qk_value_t initial;
  qk_value_t minimum;
  qk_value_t maximum;
  const cdb_variety_list* varieties;
  const cdb_vv_list* valid_values;
  const cdb_sd_def* sd;
  const char* event_expr;  // default event expression, or null
  const char* rearm_expr;
  qk_data_type_t data_type;
  uint32_t var_type;  // 0 Counter, 1 Quantity, 2 State, 3 Quantum
  uint16_t desc_msg;
  uint16_t display_msg;
  uint16_t group_msg;
  uint16_t group_id;
  uint32_t attr_id;
  uint16_t expr_desc_msg;
  uint16_t rearm_desc_msg;
};
enum : uint32_t { CDB_VT_COUNTER = 0, CDB_VT_QUANTITY = 1, CDB_VT_STATE = 2, CDB_VT_QUANTUM = 3 };

struct cdb_action {
  uint32_t action_id;
  uint32_t props;
  uint16_t desc_msg;
  uint16_t display_msg;
  uint16_t confirm_msg;
  uint16_t timeout;
  uint32_t permissions;
  const char* name;
  const cdb_variety_list* varieties;
  const cdb_sd_def* input;
  const cdb_sd_def* response;
};

struct cdb_errdef {
  const char* name;
  const cdb_variety_list* varieties;
  const cdb_sd_def* sd;
};

// ---- control blocks ---------------------------------------------------------------------

// One resource manager named in the database. The definition part comes from the manager's
// definition file (qord/rmdef); rm_classkey 0 means none was loaded. The connection state after
// it belongs to resource-manager control, which keeps whatever else it needs behind `ctl_ext`.
struct rsrc_mgr_ctrl {
  uint32_t rm_cbID;   // the record's entry word
  uint16_t rm_props;  // MkDirs 1, AutoStart 2, ReqClCfgStat 4
  uint16_t rm_ID;
  uint16_t rm_start_time;
  uint16_t rm_classkey;
  const char* rm_name;  // the name in the database
  const char* rm_start_cmd;
  const char* rm_stop_cmd;  // always null
  const char* rm_user_name;
  const char* rm_condition_name;  // empty unless AutoStart was given
  uint16_t state_flags;           // 0x0001 uses shared memory, 0x1000 cluster directories, ...
  int socket;                     // -1
  int start_pipe;                 // -1
  int child_pid;                  // 0
  void* ctl_ext;                  // resource-manager control's own state; null at load
  // storage of the texts above
  std::string name_s, start_cmd_s, user_s, condition_s;
};
enum : uint16_t { RMC_USES_SHM = 0x0001, RMC_CLUSTER_DIRS = 0x1000 };

// One variable class: a named group of a class's dynamic attributes with its intervals.
struct rsrc_variable_class_ctrl {
  uint16_t obsv_interval;    // seconds
  uint16_t report_interval;  // seconds
  const char* name;
  const char* compat_name;  // null when none
  std::vector<char> strings;
  void* obsv_group;  // the observation group hung here at start-up; null at load
};

// Two list heads for commands that wait on the class; their elements belong to command
// processing, which initialises and walks them.
struct cdb_wait_list {
  void* head;
  void* tail;
};

class cdb_class_storage;

// One resource class.
struct rsrc_class_ctrl {
  uint32_t props;  // cdb::kClass* bits
  const char* name;
  const char* text2;  // the record's second text, or null
  std::vector<cdb_pattr> class_pattrs;
  std::vector<cdb_dattr> class_dattrs;
  std::vector<cdb_pattr> rsrc_pattrs;
  std::vector<cdb_dattr> rsrc_dattrs;
  const cdb_sd_def* arg_defs[5];  // define, undefine, online, offline, reset (null: none)
  std::vector<cdb_action> class_actions;
  std::vector<cdb_action> rsrc_actions;
  std::vector<cdb_errdef> errdefs;
  std::vector<uint8_t> table8;  // count x 8 bytes, carried
  std::vector<uint8_t> area_b;  // carried, not interpreted
  uint16_t table8_count;
  uint16_t class_id;
  uint16_t desc_msg;
  uint16_t display_msg;
  uint16_t locator_id;  // 0xFFFF none
  // The daemon's own fields.
  rsrc_mgr_ctrl* rm;  // null until a map row binds the class
  uint16_t flags;     // CLS_HAS_SHM_VARS
  uint16_t msg_set;
  uint16_t max_variety;  // highest variety used by a resource attribute
  const char* catalog;   // null until bound
  cdb_wait_list class_point_wait;
  cdb_wait_list rsrc_wait;
  qk_resource_handle_t class_handle;  // filled by the class hook (all zero at load)
  void* handle_ext;                   // the handle record of command processing; null at load
  void* rsrc_tree;                    // the search tree of resource handle records; null at load
  node_list_map* nlm[2];              // the class's two node maps, kept by the node-list code
  int32_t nodeids_attr_id;            // id of NodeIDs (type 16), -1 when none
  cdb_pattr nodenamelist;             // synthetic; valid when nodeids_attr_id >= 0
  std::shared_ptr<cdb_class_storage> store;
};
enum : uint16_t { CLS_HAS_SHM_VARS = 0x1 };

struct class_mgr_map {
  uint16_t class_id;
  uint16_t rm_id;
  uint16_t first_key;
  uint16_t last_key;
};

// ---- globals ----------------------------------------------------------------------------
extern char CDB_version[32];  // "%d,%d,%d" of header words 0, 1 and 3
extern uint16_t CDB_max_rm_id;
extern uint16_t CDB_max_class_id;
extern rsrc_mgr_ctrl** rsrc_mgr_ctrl_ptrs;      // CDB_max_rm_id + 1 entries
extern rsrc_class_ctrl** rsrc_class_ctrl_ptrs;  // CDB_max_class_id + 1 entries
extern rsrc_variable_class_ctrl** rsrc_variable_class_ctrl_ptrs;
extern uint32_t CDB_number_rvclass;
extern class_mgr_map* class_mgr_maps;
extern uint32_t CDB_number_cmmaps;

constexpr uint16_t CDB_NO_CLASS = 0x1FFF;  // the "no class" id of the daemon
constexpr uint32_t CDB_NODENAMELIST_ID = 0x7FFFFFFF;

// ---- logging, trace and exit ------------------------------------------------------------

// One error-log record the reader asks for: the row of qord's template table and its detail
// fields in template order (numbers first, then the text).
struct cdb_errlog_rec {
  int row;            // 4 internal error, 6 system call, 7 cannot open, 8 error in database,
                      // 9 version file, 10 definition file
  const char* label;  // "QORD_2610_105_ER" ...
  int nums[4];        // numeric detail fields
  int n_nums;
  std::string text;  // the text detail field (path, call name, manager name), already cut
  const char* file;  // source file and line of the report
  int line;
};

struct cdb_hooks {
  // Writes one error-log record. Default: a line on standard error.
  void (*errlog)(const cdb_errlog_rec& rec);
  // One trace line of the class-database component (text ends with "\n"). Default: nothing.
  void (*trace)(const char* text);
  // Ends the daemon with the status; must not return. Default: exit(status).
  void (*exit)(int status);
};
// Installs the daemon's hooks; a null member keeps the default.
void cdb_set_hooks(const cdb_hooks& hooks);
// Writes the record through the errlog hook and ends the daemon through the exit hook.
[[noreturn]] void cdb_report_fatal(const cdb_errlog_rec& rec, int status);

// Why a load failed, for the caller that does not want the reader to end the process.
struct cdb_failure {
  int exit_code;  // the status the daemon ends with
  cdb_errlog_rec rec;
};

// ---- loading ----------------------------------------------------------------------------

// The database path of a cluster: qk::path("/var/qk/<cluster id>/cfg/vk.cdb"), and its version
// file ".../vk.cdb_vers".
std::string cdb_path(const char* cluster_id);
std::string cdb_vers_path(const char* cluster_id);

struct cdb_load_options {
  // Read each manager's definition file (/usr/sbin/talm/cfg/rmdefs/<name>.mdef). Off for the
  // fuzzer, which has no files.
  bool read_rm_defs = true;
  // Write the version file after a successful load.
  bool write_version_file = true;
};

// Reads the first 80 bytes of the database and sets CDB_version. Returns 0, or -1 after logging
// the failure's record (f, when given, says how the daemon must end: a database shorter than
// 80 bytes or absent: 0; another open failure: internal error, 1).
int get_CDB_version_from_CDB(const char* cluster_id, cdb_failure* f = nullptr);

// Maps, checks and loads the database of the cluster and writes its version file. The version
// must have been taken by get_CDB_version_from_CDB first; a file whose version changed since is
// refused. Returns 0, or -1 after logging the failure's record, with f filled when given.
// Does not exit: the caller ends the daemon with f->exit_code (or calls read_reloc_cdb_or_exit).
int cdb_read_reloc(const char* cluster_id, const cdb_load_options& opt = {},
                   cdb_failure* f = nullptr);

// The daemon's start-up step: cdb_read_reloc, and on failure the exit hook with the status.
// After it returns the caller sets qord_flags bit 0x400000, assigns nodes to the node lists and
// refreshes the access-control list.
void read_reloc_cdb(const char* cluster_id);

// Loads a database image held in memory (no version check, no version file). For the fuzzer
// and tests. Returns 0 or -1 with f filled; the tables of a failed load are freed.
int cdb_load_image(const uint8_t* data, size_t size, const cdb_load_options& opt, cdb_failure* f);

// Frees every table and resets the globals (CDB_version is kept).
void cdb_unload();

// Why a class's manager still has no usable definition.
struct cdb_late_failure {
  int rc = 0;                      // the definition reader's result (qord/rmdef), 0 none
  int err = 0;                     // its system error
  rsrc_mgr_ctrl* manager = nullptr;
  std::string program;             // the start command's program, when it is what failed
};
// The manager of a class. A class whose manager had no usable definition at load (its program
// not installed yet, say) is looked at again: the definition file is read anew and, when it is
// usable now, the class is bound to its manager. Returns the bound manager, or the manager that
// the class's map rows name (rm_classkey 0: still no definition; `why` says what failed), or
// null when no row names one.
rsrc_mgr_ctrl* cdb_bind_late(rsrc_class_ctrl* c, cdb_late_failure* why = nullptr);

// Called for each class after the database is loaded, so that command processing can make the
// class's own handle, search tree and handle record. Default: none.
void cdb_set_class_init_hook(void (*hook)(rsrc_class_ctrl* cls));

// ---- look-ups (linear; none allocates) -------------------------------------------------

// The manager id whose name equals the text, or -1.
int cdbi_get_rm_id(const char* name);
// The class id whose name equals the text, or CDB_NO_CLASS (8191).
uint16_t cdbi_get_class_id(const char* name);
// REQUIRES (else fatal internal error): a loaded class id and a kind letter of the call's two.
// 'P' class attributes; 'p' resource attributes, then the synthetic NodeNameList.
const cdb_pattr* cdbi_get_pattr_p(uint16_t class_id, const char* name, char kind);
// 'D' class, 'd' resource dynamic attributes.
const cdb_dattr* cdbi_get_dattr_p(uint16_t class_id, const char* name, char kind);
// 'c' class actions, 'r' resource actions.
const cdb_action* cdbi_get_action_p(uint16_t class_id, const char* name, char kind);
// True when the id is the class's locator attribute id.
bool cdbi_attr_is_locator(uint16_t class_id, uint32_t attr_id);
// The index of the element of that name, or -1.
int cdbi_get_sd_field_id(const cdb_sd_def* sd, const char* name);

// The loaded class of an id, or null (ids above the highest too).
rsrc_class_ctrl* cdbi_class(uint16_t class_id);
rsrc_mgr_ctrl* cdbi_rm(uint16_t rm_id);

// Data type helpers (the common utilities' type table): pointer types 8..22, array types 13..22
// with their element types.
bool cdb_type_is_pointer(uint32_t type);
bool cdb_type_is_array(uint32_t type);
qk_data_type_t cdb_array_base_type(uint32_t type);
