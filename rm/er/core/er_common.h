// What the classes of the event-response manager ZOV.ERrmd share: the trace component, the
// error packages of the catalog "ZOV.ERrm.cat" (set 1), the framework's family errors in the
// manager's own texts, attribute tables in the framework's form, and small owners for values,
// error packages and structured data that are lent to a call.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_types.h"
#include "platform/rmf/rmf.h"
#include "platform/sr/sr.h"

// The daemon's trace component ("_ERD"; categories 0 "Errors", 1 "Info"). Null until main has
// registered it (tests): every trace call then does nothing.
extern talm_base::CTraceComponent* pTrace;

namespace errm {

inline constexpr const char* kCatalog = "ZOV.ERrm.cat";
inline constexpr const char* kConditionClass = "ZOV.Condition";
inline constexpr const char* kEventResponseClass = "ZOV.EventResponse";
inline constexpr const char* kAssociationClass = "ZOV.Association";

// The text of this thread's current error package ("" when there is none).
inline std::string currentErrorText() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  std::string out = cu_errmsg_text(e);
  cu_rel_error_1(e);
  return out;
}

// Error ids the manager's packages carry beyond the framework's common ones.
enum : uint32_t {
  ER_ERR_NO_COND_RCCP = 0x200,
  ER_ERR_NO_ER_RCCP = 0x201,
  ER_ERR_ASSOC_EXISTS = 0x202,
  ER_ERR_ACTION_INPUT = 0x203,
  ER_ERR_COND_NAME_EXISTS = 0x110,
  ER_ERR_NO_ASSOC_RCCP = 0x112,
  ER_ERR_COND_NAME = 0x113,
  ER_ERR_COND_REGISTRY = 0x122,
  ER_ERR_QOR_CHECK = 0x132,
  ER_ERR_QOR = 0x133,
};

// The compiled-in text of message `number` of set 1 (the bad-id text outside 1 to 111).
const char* erDefaultText(int number);

// A new error package: id `errorId`, message `number` of the catalog with its compiled-in text
// as the default and the inserts that text names (as cu_pkg_error_1). Never null.
cu_error_t* erPkg(uint32_t errorId, int number, ...);
// A package without a catalog message: the text as it stands.
cu_error_t* erPkgText(uint32_t errorId, const char* text);

// Trace records: an error package (category "Errors"), a text in either category.
void erTraceError(const char* function, const cu_error_t* error);
void erTraceErrorText(const char* function, const char* text);
void erTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The maker of the framework's family errors in the manager's texts: 0x18000 message 1, 0x18004
// message 6, 0x10005 message 5, 0x18005 message 7 (each with the attribute's name where the
// text takes one) and 0x10008 message 4; null (the framework's own text) for any other id.
cu_error_t* erFamilyError(uint32_t id, const char* attrName, void* ctx);

// Attribute tables in the framework's form, from the daemon's static rows.
template <class PC, class PR, class DC, class DR>
talm_rmf::RMAttrTables erTables(const PC* pc, unsigned npc, const PR* pr, unsigned npr,
                                const DC* dc, unsigned ndc, const DR* dr, unsigned ndr) {
  talm_rmf::RMAttrTables t;
  for (unsigned i = 0; i < npc; ++i)
    t.persClass.push_back({pc[i].name, pc[i].dataType, pc[i].properties, 0, talm_rmf::RM_VT_STATE});
  for (unsigned i = 0; i < npr; ++i)
    t.persRes.push_back({pr[i].name, pr[i].dataType, pr[i].properties, 0, talm_rmf::RM_VT_STATE});
  for (unsigned i = 0; i < ndc; ++i)
    t.dynClass.push_back({dc[i].name, dc[i].dataType, 0, 0, dc[i].variableType});
  for (unsigned i = 0; i < ndr; ++i)
    t.dynRes.push_back({dr[i].name, dr[i].dataType, 0, 0, dr[i].variableType});
  return t;
}

// Opens the class table at `classPath` and the resource table at `resPath` of `rccp`'s tree,
// makes the resource table the class's, and calls `make` with the handle of every row of it.
// On any failure what was opened is closed again, both tables are left null, and the exception
// goes on. `fn` names the constructor in the error of a manager without a tree.
template <class PC, class PR>
void erOpenClassTables(talm_rmf::RMRccp* rccp, talm_rmf::RMTree* tree, const char* fn,
                       const char* classPath, const PC* classAttrs, unsigned nClass,
                       const char* resPath, const PR* resAttrs, unsigned nRes,
                       talm_rmf::RMBaseTable*& classTable, talm_rmf::RMBaseTable*& resourceTable,
                       const std::function<void(qk_resource_handle_t*)>& make) {
  if (tree == nullptr) throw talm_rmf::RMOperError(fn, __LINE__, __FILE__, "getTree", 0);
  bool mounted = false, selected = false;
  try {
    tree->mountTree();
    mounted = true;
    classTable = talm_rmf::RMCreateClassTable(tree, classPath, classAttrs, nClass, "Variety");
    resourceTable = talm_rmf::RMCreateResourceTable(tree, resPath, resAttrs, nRes, "ResourceHandle",
                                                    nullptr, 1);
    tree->unmountTree();
    mounted = false;
    rccp->setResourceTable(resourceTable);
    unsigned rows = resourceTable->select();
    selected = true;
    for (unsigned i = 0; i < rows; ++i) {
      qk_value_t h{};
      resourceTable->getRowValuesV(i, 1, "ResourceHandle", &h);
      try {
        make(h.ptr_rsrc_handle);
      } catch (...) {
        cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
        throw;
      }
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
    }
    resourceTable->freeSelection();
  } catch (...) {
    if (selected) resourceTable->freeSelection();
    if (mounted) tree->unmountTree();
    rccp->setResourceTable(nullptr);
    tree->closeTable(classTable);
    tree->closeTable(resourceTable);
    classTable = resourceTable = nullptr;
    throw;
  }
}

// Owns an error package: released when the owner goes.
struct ErrHolder {
  cu_error_t* e = nullptr;
  ErrHolder() = default;
  explicit ErrHolder(cu_error_t* x) : e(x) {}
  ErrHolder(const ErrHolder&) = delete;
  ErrHolder& operator=(const ErrHolder&) = delete;
  ~ErrHolder() { cu_rel_error_1(e); }
  cu_error_t** place() { return &e; }
  cu_error_t* take() {
    cu_error_t* x = e;
    e = nullptr;
    return x;
  }
};

// Owns a value of a type: freed (cu_free_value_1) when the owner goes.
struct ValueHolder {
  qk_data_type_t type = QK_NONE;
  qk_value_t value{};
  ValueHolder() = default;
  ValueHolder(const ValueHolder&) = delete;
  ValueHolder& operator=(const ValueHolder&) = delete;
  ~ValueHolder() { cu_free_value_1(type, &value); }
};

// Read columns: every value freed when the list goes.
struct ColumnHolder {
  std::vector<talm_rmf::RMColumn> cols;
  ColumnHolder() = default;
  ColumnHolder(const ColumnHolder&) = delete;
  ColumnHolder& operator=(const ColumnHolder&) = delete;
  ~ColumnHolder() {
    for (auto& c : cols) cu_free_value_1(c.type, &c.value);
  }
};

// A structured data built of lent elements: make() gives one malloc'd block whose element
// values point into what the caller still owns; free it with free(), never cu_free_value_1.
struct SdBuilder {
  std::vector<qk_sd_element_t> els;
  void add(qk_data_type_t type, qk_value_t value);
  void addInt32(int32_t v);
  void addUint32(uint32_t v);
  void addInt64(int64_t v);
  void addText(const char* text);  // null is sent as the empty text
  qk_structured_data_t* make() const;
};

// A parameter of a selection ("$RH", "$S").
sr_param_t handleParam(const qk_resource_handle_t* handle);
sr_param_t textParam(const char* text);

// "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x"
std::string handleText(const qk_resource_handle_t* handle);
// Microseconds since the Epoch: now, and of a time stamp.
int64_t nowMicros();
inline int64_t timeMicros(const timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

// A copy of a text with malloc (null stays null); throws talm_base::CNoMemory.
char* erStrdup(const char* text);

// What is wrong with a resource name a define or change gives: kNameEmpty (null or nothing but
// white space), kNameQuote (a double quote in it), else kNameOk.
enum NameFault { kNameOk, kNameEmpty, kNameQuote };
NameFault nameFault(const char* name);
// How many rows of `table` have the Name `name`. The view it opens is closed again in `tree`,
// also when the table throws (the exception goes on to the caller).
unsigned rowsNamed(talm_rmf::RMBaseTable* table, talm_rmf::RMTree* tree, const char* name);

// True when `nodeIds` (a define's NodeIDs) names at least one node and the first is `nodeId`.
inline bool firstNodeIs(const qk_array_t* nodeIds, uint64_t nodeId) {
  return nodeIds != nullptr && nodeIds->count != 0 && nodeIds->elements[0].val_uint64 == nodeId;
}

// The one dynamic attribute (id 0) of a resource whose pending change bits are `pending`: when
// `ids` asks for it and it is monitored, the bits (cleared as they are taken) to `response`, or
// pushed to qord without one.
void reportPendingChanges(talm_rmf::RMRcp* rcp, std::atomic<uint32_t>& pending, const int* ids,
                          unsigned n, talm_rmf::RMAttributeValueResponse* response);

// The checks each value of a define passes first, in this order: an id below `count`
// (ERRM_BAD_ATTR), not given before (ERRM_TWICE with error id `twiceId`; the id is then noted in
// `given`), of its attribute's type in `defs` (ERRM_WRONG_TYPE) and not one of `notAtDefine`
// (ERRM_NOT_AT_DEFINE). Null when it passes, else the error. For both forms of attribute table
// (RMPersAttrDef, RMPersAttrDefn).
template <class Def>
cu_error_t* checkDefineValue(const talm_rmf::rm_attribute_value& v, int count, const Def* defs,
                             const uint8_t* notAtDefine, uint32_t twiceId, std::set<int>& given);

// The persistent values asked for in `values` from the row of `handle` in `table`, each typed
// as `defs` has it; attribute `handleId` is the handle itself (no column). The row's values are
// lent to the caller. 0, or `failCode` with the table's error in *error (traced as `fn`).
int readRowValues(talm_rmf::RMBaseTable* table, const qk_resource_handle_t* handle,
                  const talm_rmf::RMPersAttrDefn* defs, int handleId,
                  talm_rmf::rm_attribute_value* values, unsigned n, const char* fn, int failCode,
                  cu_error_t** error);
// The given values into the row of `handle` in `table`, columns named by `defs`; attribute
// `handleId` is not a column and is passed over. 0, or `failCode` as readRowValues.
int writeRowValues(talm_rmf::RMBaseTable* table, const qk_resource_handle_t* handle,
                   const talm_rmf::RMPersAttrDefn* defs, int handleId,
                   const talm_rmf::rm_attribute_value* values, unsigned n, const char* fn,
                   int failCode, cu_error_t** error);

}  // namespace errm
