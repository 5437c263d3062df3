/*
 * Error packaging, tracing, record building and table access for the manager's classes are
 * gathered here as free functions and one small builder. Errors are made by erPkg from a message
 * number and its compiled-in text, and the row functions turn table exceptions into such error
 * packages, trace them and return the caller's fail code. Values mostly travel as borrowed
 * pointers: parameters, structured data and row writes point into memory that the caller must keep
 * until the call is over. The trace functions share the global pTrace and test it before each use.
 */
#include "rm/er/core/er_common.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_rsrc.h"
#include "rm/er/core/errm_msgtbl.h"

talm_base::CTraceComponent* pTrace = nullptr;

namespace errm {

const char* erDefaultText(int number) {
  // Message numbers index the table directly, so the count itself is already out of range, and 0
  // is refused as well.
  if (number < 1 || number >= int(cu_mesgcnt_ERrm_set)) return cu_badid_ERrm_set;
  return cu_mesgtbl_ERrm_set[number];
}

cu_error_t* erPkg(uint32_t errorId, int number, ...) {
  va_list ap;
  va_start(ap, number);
  cu_error_t* e = nullptr;
  int rc = cu_vpkg_error_1(&e, int(errorId), nullptr, kCatalog, cu_msgset_ERrm_set.set, number,
                           erDefaultText(number), ap);
  va_end(ap);
  if (rc != 0 || e == nullptr) {
    // A default text that the inserts do not fit: the package carries the text alone.
    cu_pkg_error_1(&e, int(errorId), nullptr, kCatalog, cu_msgset_ERrm_set.set, number, "%1$s",
                   erDefaultText(number));
  }
  return e;
}

cu_error_t* erPkgText(uint32_t errorId, const char* text) {
  cu_error_t* e = nullptr;
  // The text goes in as an insert and not as the format, so a percent sign in it stays literal.
  cu_pkg_error_1(&e, int(errorId), nullptr, nullptr, 1, 1, "%1$s", text);
  return e;
}

void erTraceError(const char* function, const cu_error_t* error) {
  if (pTrace && pTrace->isOn(0) && error)
    pTrace->recordError(uint32_t(-1), function ? function : "no funcname", __LINE__, __FILE__,
                        error);
}

void erTraceErrorText(const char* function, const char* text) {
  if (pTrace && pTrace->isOn(0))
    pTrace->recordPrintf("%s: %s\n", function ? function : "no funcname",
                         text ? text : "no errormsg in cumsg");
}

void erTrace(const char* format, ...) {
  // Tested before the arguments are touched, so a switched-off category costs no formatting.
  if (!pTrace || !pTrace->isOn(1)) return;
  va_list ap;
  va_start(ap, format);
  pTrace->recordVfmtString(uint32_t(-1), format, ap);
  va_end(ap);
}

cu_error_t* erFamilyError(uint32_t id, const char* attrName, void*) {
  const char* name = attrName ? attrName : "";
  // Only ids listed here get the manager's wording; messages without an attribute name in their
  // text are packed without an insert.
  switch (id) {
    case talm_rmf::RM_ERR_BAD_ATTR:
      return erPkg(id, ERRM_BAD_ATTR);
    case talm_rmf::RM_ERR_TWICE:
      return erPkg(id, ERRM_TWICE, name);
    case talm_rmf::RM_ERR_READ_ONLY:
      return erPkg(id, ERRM_READ_ONLY, name);
    case talm_rmf::RM_ERR_BAD_TYPE:
      return erPkg(id, ERRM_WRONG_TYPE, name);
    case talm_rmf::RM_ERR_BAD_HANDLE:
      return erPkg(id, ERRM_NO_HANDLE);
    default:
      return nullptr;
  }
}

void SdBuilder::add(qk_data_type_t type, qk_value_t value) {
  qk_sd_element_t e{};
  e.data_type = type;
  e.value = value;
  els.push_back(e);
}
void SdBuilder::addInt32(int32_t v) {
  qk_value_t x{};
  x.val_int32 = v;
  add(QK_INT32, x);
}
void SdBuilder::addUint32(uint32_t v) {
  qk_value_t x{};
  x.val_uint32 = v;
  add(QK_UINT32, x);
}
void SdBuilder::addInt64(int64_t v) {
  qk_value_t x{};
  x.val_int64 = v;
  add(QK_INT64, x);
}
void SdBuilder::addText(const char* text) {
  qk_value_t x{};
  // The pointer is stored, not the characters, so the text must stay unchanged until the block
  // from make() has been used. The cast only satisfies the field's type.
  x.ptr_char = const_cast<char*>(text ? text : "");
  add(QK_CHAR_PTR, x);
}
qk_structured_data_t* SdBuilder::make() const {
  // One block holds the header and the elements, so a single free() releases it; the builder keeps
  // its own list and can make another block.
  size_t size = sizeof(qk_structured_data_t) + els.size() * sizeof(qk_sd_element_t);
  auto* sd = static_cast<qk_structured_data_t*>(std::calloc(1, size));
  if (sd == nullptr) throw talm_base::CNoMemory("SdBuilder::make", __LINE__, __FILE__);
  sd->count = uint32_t(els.size());
  for (size_t i = 0; i < els.size(); ++i) sd->elements[i] = els[i];
  return sd;
}

sr_param_t handleParam(const qk_resource_handle_t* handle) {
  sr_param_t p{};
  p.data_type = QK_RSRC_HANDLE_PTR;
  p.value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(handle);
  return p;
}

sr_param_t textParam(const char* text) {
  sr_param_t p{};
  p.data_type = QK_CHAR_PTR;
  p.value.ptr_char = const_cast<char*>(text ? text : "");
  return p;
}

std::string handleText(const qk_resource_handle_t* h) {
  char buf[64];
  // At these widths the text has 2 * 6 + 4 * 10 digits and prefixes plus 5 spaces, 57 characters,
  // which fits with its terminator; snprintf would cut anything longer.
  std::snprintf(buf, sizeof buf, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header, h->field1,
                h->id[0], h->id[1], h->id[2], h->id[3]);
  return buf;
}

int64_t nowMicros() {
  timeval t;
  // This is wall-clock time, which can step backwards when the system clock is set, so differences
  // between two results are not reliable durations.
  gettimeofday(&t, nullptr);
  return timeMicros(t);
}

char* erStrdup(const char* text) {
  if (text == nullptr) return nullptr;
  char* c = strdup(text);
  if (c == nullptr) throw talm_base::CNoMemory("erStrdup", __LINE__, __FILE__);
  return c;
}

NameFault nameFault(const char* name) {
  if (name == nullptr) return kNameEmpty;
  bool blank = true;
  for (const char* p = name; *p; ++p) {
    // A quote is reported as soon as it is met, even after leading blanks; an empty name skips the
    // loop and ends as kNameEmpty.
    if (*p == '"') return kNameQuote;
    // isspace is undefined for negative values, which plain char can give for bytes above 127,
    // hence the cast.
    if (!std::isspace(static_cast<unsigned char>(*p))) blank = false;
  }
  return blank ? kNameEmpty : kNameOk;
}

unsigned rowsNamed(talm_rmf::RMBaseTable* table, talm_rmf::RMTree* tree, const char* name) {
  talm_rmf::RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"Name"};
    // The name is passed as a parameter rather than written into the selection text, so its
    // characters cannot change the expression.
    sr_param_t p = textParam(name);
    view = table->openView(cols, 1, "Name==$S", &p, 1);
    unsigned found = view->select();
    view->freeSelection();
    tree->closeTable(view);
    return found;
  } catch (...) {
    // view is still null when openView itself threw, and then there is nothing to close.
    if (view) {
      view->freeSelection();
      tree->closeTable(view);
    }
    throw;
  }
}

void reportPendingChanges(talm_rmf::RMRcp* rcp, std::atomic<uint32_t>& pending, const int* ids,
                          unsigned n, talm_rmf::RMAttributeValueResponse* response) {
  std::vector<talm_rmf::rm_attribute_value> v;
  bool done = false;
  for (unsigned i = 0; i < n; ++i) {
    // Monitoring is tested before the bits are taken, so an unmonitored attribute keeps them
    // pending. done stops a repeated id 0 from adding a second value, which would carry the bits
    // already cleared.
    if (ids[i] != 0 || done || !rcp->testMonitoringFlag(0)) continue;
    done = true;
    qk_value_t x{};
    // Reading and clearing in one atomic step loses no change: a bit set by another thread
    // meanwhile is either in this value or left for the next report. With pending 5, the value is
    // 5 and pending becomes 0.
    x.val_uint32 = pending.exchange(0);
    v.push_back({0, QK_UINT32, x});
  }
  if (v.empty()) return;
  if (response)
    response->addValues(v.data(), unsigned(v.size()));
  else
    rcp->notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
}

template <class Def>
cu_error_t* checkDefineValue(const talm_rmf::rm_attribute_value& v, int count, const Def* defs,
                             const uint8_t* notAtDefine, uint32_t twiceId, std::set<int>& given) {
  int id = v.rm_attribute_id;
  // This check comes first because the id is used below as an index into defs and as a bit number.
  if (id < 0 || id >= count) return erPkg(talm_rmf::RM_ERR_BAD_ATTR, ERRM_BAD_ATTR);
  const char* name = defs[id].name;
  if (given.count(id)) return erPkg(twiceId, ERRM_TWICE, name);
  // Noted before the remaining checks, so an id counts as given even when its value is then
  // rejected for its type.
  given.insert(id);
  if (v.rm_data_type != defs[id].dataType)
    return erPkg(talm_rmf::RM_ERR_BAD_TYPE, ERRM_WRONG_TYPE, name);
  if (talm_rmf::RMTestBit(notAtDefine, id))
    return erPkg(talm_rmf::RM_ERR_BAD_ATTR, ERRM_NOT_AT_DEFINE, name);
  return nullptr;
}
// The template's body is visible only in this source file, so each table form used elsewhere needs
// an explicit instantiation here; without one the caller would not link.
template cu_error_t* checkDefineValue(const talm_rmf::rm_attribute_value&, int,
                                      const talm_rmf::RMPersAttrDef*, const uint8_t*, uint32_t,
                                      std::set<int>&);
template cu_error_t* checkDefineValue(const talm_rmf::rm_attribute_value&, int,
                                      const talm_rmf::RMPersAttrDefn*, const uint8_t*, uint32_t,
                                      std::set<int>&);

int readRowValues(talm_rmf::RMBaseTable* table, const qk_resource_handle_t* handle,
                  const talm_rmf::RMPersAttrDefn* defs, int handleId,
                  talm_rmf::rm_attribute_value* values, unsigned n, const char* fn, int failCode,
                  cu_error_t** error) {
  std::vector<talm_rmf::RMColumn> cols;
  std::vector<unsigned> at;
  for (unsigned i = 0; i < n; ++i) {
    // The id indexes defs unchecked, so callers must pass only ids that the table has.
    int id = values[i].rm_attribute_id;
    values[i].rm_data_type = defs[id].dataType;
    values[i].rm_value = qk_value_t{};
    if (id == handleId) {
      values[i].rm_value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(handle);
      continue;
    }
    cols.push_back({defs[id].name, defs[id].dataType, {}});
    // Remembers which entry of values each column belongs to, since the handle takes no column.
    // For ids 2, handleId, 4 there are two columns and at is {0, 2}.
    at.push_back(i);
  }
  // When only the handle was asked for, the answer is complete without reading the table.
  if (cols.empty()) return 0;
  try {
    table->getValuesByKey(handle, cols.data(), unsigned(cols.size()));
  } catch (const std::exception& e) {
    *error = talm_rmf::RMMapExceptionToError(e);
    erTraceError(fn, *error);
    return failCode;
  }
  for (size_t k = 0; k < cols.size(); ++k) {
    // The type comes from the column as read and replaces the one preset from defs.
    values[at[k]].rm_data_type = cols[k].type;
    values[at[k]].rm_value = cols[k].value;
  }
  return 0;
}

int writeRowValues(talm_rmf::RMBaseTable* table, const qk_resource_handle_t* handle,
                   const talm_rmf::RMPersAttrDefn* defs, int handleId,
                   const talm_rmf::rm_attribute_value* values, unsigned n, const char* fn,
                   int failCode, cu_error_t** error) {
  std::vector<talm_rmf::RMColumn> cols;
  for (unsigned i = 0; i < n; ++i) {
    int id = values[i].rm_attribute_id;
    if (id == handleId) continue;
    // The column takes the type the caller gave with the value, not the one in defs, so type
    // checking has to happen before this call.
    cols.push_back({defs[id].name, values[i].rm_data_type, values[i].rm_value});
  }
  // With nothing but the handle given, the row is left untouched and the call succeeds.
  if (cols.empty()) return 0;
  try {
    table->setValuesByKey(handle, cols.data(), unsigned(cols.size()));
  } catch (const std::exception& e) {
    *error = talm_rmf::RMMapExceptionToError(e);
    erTraceError(fn, *error);
    return failCode;
  }
  return 0;
}

}  // namespace errm
