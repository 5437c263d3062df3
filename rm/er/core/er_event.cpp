/*
 * Turns one fired event into the list of "NAME=value" texts that response commands get as their
 * environment, and converts a single typed value into structured data. The Event constructor
 * copies its arguments, builds the fixed entries in order and ends with addValueEntries, which
 * picks a text form by data type with the help of the item formatters above it. Each entry goes
 * through add, which keeps the list null-terminated and grows it when needed. The response name
 * comes later through setEventResponseName, so its entry follows those of the constructor.
 * ERrmQkValueToSD stands apart from the record and shares only the handle's text form.
 */
#include "rm/er/core/er_event.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/rmf/base/cexception.h"
#include "rm/er/core/er_common.h"

namespace errm {

namespace {

// Indexed directly by the type code, so the order must follow the numeric values of
// qk_data_type_t: QK_INT32 is 2, QK_SD_PTR 11, QK_INT32_ARRAY 13 and QK_SD_PTR_ARRAY 22.
const char* const kTypeNames[QK_DATA_TYPE_COUNT] = {
    "QK_UNKNOWN",
    "QK_NONE",
    "QK_INT32",
    "QK_UINT32",
    "QK_INT64",
    "QK_UINT64",
    "QK_FLOAT32",
    "QK_FLOAT64",
    "QK_CHAR_PTR",
    "QK_BINARY_PTR",
    "QK_RSRC_HANDLE_PTR",
    "QK_SD_PTR",
    "QK_SBS_PTR",
    "QK_INT32_ARRAY",
    "QK_UINT32_ARRAY",
    "QK_INT64_ARRAY",
    "QK_UINT64_ARRAY",
    "QK_FLOAT32_ARRAY",
    "QK_FLOAT64_ARRAY",
    "QK_CHAR_PTR_ARRAY",
    "QK_BINARY_PTR_ARRAY",
    "QK_RSRC_HANDLE_PTR_ARRAY",
    "QK_SD_PTR_ARRAY",
};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  char buf[128];
  int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return {};
  // vsnprintf returns the length the full text would have had. A result of 200 therefore means a
  // cut text, of which the 127 characters in the buffer are returned. Texts of open length are
  // joined as strings by the callers and do not pass through here.
  return std::string(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// One item of an array or structured data of a scalar or text type.
std::string scalarItem(qk_data_type_t t, const qk_value_t& v) {
  switch (t) {
    case QK_INT32:
      return fmt("%d", v.val_int32);
    case QK_UINT32:
      return fmt("%u", v.val_uint32);
    case QK_INT64:
      return fmt("%lld", static_cast<long long>(v.val_int64));
    case QK_UINT64:
      return fmt("%llu", static_cast<unsigned long long>(v.val_uint64));
    case QK_FLOAT32:
      return fmt("%f", double(v.val_float32));
    case QK_FLOAT64:
      return fmt("%lf", v.val_float64);
    case QK_CHAR_PTR:
      // Text inside a list is put in quotes, and a null pointer shows as "". A plain text value in
      // addValueEntries goes without quotes.
      return std::string("\"") + (v.ptr_char ? v.ptr_char : "") + "\"";
    default:
      return {};
  }
}

// The bytes in groups of four, each "0x" and its hexadecimal digits, groups separated by a blank.
std::string binaryText(const qk_binary_t* b) {
  std::string out;
  if (b == nullptr) return out;
  // Six bytes 01 to 06 give "0x01020304 0x0506": the last group is simply shorter, with no
  // padding.
  for (uint32_t i = 0; i < b->length; i += 4) {
    if (i) out += ' ';
    out += "0x";
    for (uint32_t k = i; k < b->length && k < i + 4; ++k) out += fmt("%02x", b->data[k]);
  }
  return out;
}

std::string arrayItems(const qk_array_t* a, qk_data_type_t arrayType) {
  std::string out = "{";
  // The table is indexed without a check, so arrayType must be a valid array code; both callers
  // have narrowed the type before they call.
  qk_data_type_t et = cu_dtc_base_types_1[arrayType];
  for (uint32_t i = 0; a && i < a->count; ++i) {
    if (i) out += ',';
    if (et == QK_BINARY_PTR)
      out += binaryText(a->elements[i].ptr_binary);
    else if (et == QK_RSRC_HANDLE_PTR) {
      // The first word holds header in its low half and field1 in its high half: header 0x6007 and
      // field1 1 give 0x00016007. A null handle adds nothing between the commas, so the later
      // items keep their positions.
      const qk_resource_handle_t* h = a->elements[i].ptr_rsrc_handle;
      if (h)
        out += fmt("0x%08x 0x%08x 0x%08x 0x%08x 0x%08x",
                   uint32_t(h->header) | uint32_t(h->field1) << 16, h->id[0], h->id[1], h->id[2],
                   h->id[3]);
    } else
      out += scalarItem(et, a->elements[i]);
  }
  return out + "}";
}

// One item of a structured-data element; false when the element adds nothing to either list.
bool sdItem(const qk_sd_element_t& e, std::string& item, int depth);

std::string sdItems(const qk_structured_data_t* sd, int depth) {
  std::string out = "[";
  // The flag decides on the comma, not the index, because sdItem may skip elements: 5, a QK_NONE
  // and 7 give "[5,7]".
  bool first = true;
  for (uint32_t i = 0; sd && i < sd->count; ++i) {
    std::string item;
    if (!sdItem(sd->elements[i], item, depth)) continue;
    if (!first) out += ',';
    first = false;
    out += item;
  }
  return out + "]";
}

// True with an empty item still claims a place in the list, as for QK_UNKNOWN or a null handle;
// false drops the element. addValueEntries relies on this to keep its value list and type list in
// step.
bool sdItem(const qk_sd_element_t& e, std::string& item, int depth) {
  qk_data_type_t t = e.data_type;
  switch (t) {
    case QK_UNKNOWN:
      item.clear();
      return true;
    case QK_INT32:
    case QK_UINT32:
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT32:
    case QK_FLOAT64:
    case QK_CHAR_PTR:
      item = scalarItem(t, e.value);
      return true;
    case QK_BINARY_PTR:
      item = binaryText(e.value.ptr_binary);
      return true;
    case QK_RSRC_HANDLE_PTR:
      item = e.value.ptr_rsrc_handle ? handleText(e.value.ptr_rsrc_handle) : "";
      return true;
    case QK_SD_PTR:
      // A nested structure shows its own items in brackets (one level deep at most, so that a
      // hostile value cannot make the text grow without bound).
      item = depth < 1 ? sdItems(e.value.ptr_sd, depth + 1) : "[]";
      return true;
    case QK_SD_PTR_ARRAY:
      item = "{}";
      return true;
    default:
      // The range test needs the array codes to be contiguous, from 13 to 21; QK_SD_PTR_ARRAY, 22,
      // has its own case above.
      if (t >= QK_INT32_ARRAY && t <= QK_RSRC_HANDLE_PTR_ARRAY) {
        item = arrayItems(e.value.ptr_array, t);
        return true;
      }
      return false;  // QK_NONE, QK_SBS_PTR, codes above 22
  }
}

}  // namespace

const char* erTypeName(qk_data_type_t type) {
  return cu_dtc_valid_1(type) ? kTypeNames[type] : nullptr;
}

Event::Event(const qk_resource_handle_t* conditionHandle, const char* conditionName,
             const char* nodeName, const qk_array_t* nodeNameList, uint32_t severity,
             const qk_resource_handle_t* resourceHandle, const char* resourceName,
             const char* classDisplayName, const char* className, const timeval* eventTime,
             vk_event_flags_t eventFlags, const char* expression, const char* attrDisplayName,
             const char* attrName, qk_data_type_t dataType, const qk_value_t* value,
             const qk_resource_handle_t* eventResponseHandle, ERMsgSource* messages)
    : conditionHandle_(*conditionHandle),
      eventResponseHandle_(*eventResponseHandle),
      eventTime_(*eventTime),
      eventFlags_(eventFlags) {
  // A destructor does not run for an object whose constructor throws, so the catch below has to
  // free what was built so far. The pointer members start as null, which lets release work from
  // any point.
  try {
    conditionName_ = erStrdup(conditionName ? conditionName : "");
    nodeName_ = erStrdup(nodeName ? nodeName : "");
    envCapacity_ = 37;
    envList_ = static_cast<char**>(std::calloc(envCapacity_, sizeof(char*)));
    if (envList_ == nullptr) throw talm_base::CNoMemory("Event::Event", __LINE__, __FILE__);
    // A missing source or message gives an empty text, so the entry is still present, as in
    // "ERRM_TYPE=".
    auto msg = [&](int n) -> std::string {
      const char* t = messages ? messages->utf8Msg(n) : nullptr;
      return t ? t : "";
    };

    add("ERRM_COND_HANDLE=" + handleText(conditionHandle));
    add(std::string("ERRM_COND_NAME=") + conditionName_);
    add(std::string("ERRM_NODE_NAME=") + nodeName_);
    std::string names = "{";
    for (uint32_t i = 0; nodeNameList && i < nodeNameList->count; ++i) {
      if (i) names += ',';
      if (nodeNameList->elements[i].ptr_char) names += nodeNameList->elements[i].ptr_char;
    }
    add("ERRM_NODE_NAMELIST=" + names + "}");
    // Severities 0, 1 and 2 use messages 93, 94 and 95. Anything higher, such as 7, becomes ID 3
    // with an empty severity text.
    uint32_t sev = severity <= 2 ? severity : 3;
    add(fmt("ERRM_COND_SEVERITYID=%u", sev));
    add("ERRM_COND_SEVERITY=" + (sev <= 2 ? msg(int(93 + sev)) : std::string()));
    add("ERRM_ER_HANDLE=" + handleText(eventResponseHandle));
    add("ERRM_RSRC_HANDLE=" + handleText(resourceHandle));
    std::string rname = resourceName ? resourceName : "";
    // Each double quote in the resource name becomes a blank, so a"b is passed on as a b. This
    // works on the copy, not on the caller's text.
    for (char& c : rname)
      if (c == '"') c = ' ';
    add("ERRM_RSRC_NAME=" + rname);
    add(std::string("ERRM_RSRC_CLASS_NAME=") +
        (classDisplayName ? classDisplayName : "Unknown_ClassDispName"));
    add(std::string("ERRM_RSRC_CLASS_PNAME=") + (className ? className : ""));
    // The microseconds are not padded: 5 seconds and 40 microseconds give "ERRM_TIME=5,40", which
    // must not be read as a decimal fraction.
    add(fmt("ERRM_TIME=%ld,%ld", long(eventTime->tv_sec), long(eventTime->tv_usec)));
    bool rearm = (eventFlags & VK_EVENT_RE_ARM) != 0;
    eventTypeMsgId_ = rearm ? 92 : 91;
    add(rearm ? "ERRM_TYPEID=1" : "ERRM_TYPEID=0");
    add("ERRM_TYPE=" + msg(int(eventTypeMsgId_)));
    // If both flags are set, the new resource wins and the type is 1.
    if (eventFlags & VK_EVENT_ASSIGN_NEW_RESOURCE)
      add("ERRM_RSRC_TYPE=1");
    else if (eventFlags & VK_EVENT_UNASSIGN_UNDEF)
      add("ERRM_RSRC_TYPE=2");
    else
      add("ERRM_RSRC_TYPE=0");
    add(std::string("ERRM_EXPR=") + (expression ? expression : ""));
    add(std::string("ERRM_ATTR_NAME=") +
        (attrDisplayName ? attrDisplayName : "Unknown_DynAttrDispName"));
    add(std::string("ERRM_ATTR_PNAME=") + (attrName ? attrName : ""));
    addValueEntries(dataType, value);
  } catch (...) {
    release();
    throw;
  }
}

Event::~Event() { release(); }

// Pointers and count are reset after freeing, so a second call finds nothing left to free.
void Event::release() {
  std::free(nodeName_);
  std::free(conditionName_);
  std::free(eventResponseName_);
  nodeName_ = conditionName_ = eventResponseName_ = nullptr;
  for (uint32_t i = 0; envList_ && i < envCount_; ++i) std::free(envList_[i]);
  std::free(envList_);
  envList_ = nullptr;
  envCount_ = 0;
}

void Event::add(const std::string& entry) {
  if (entry.empty()) return;
  // One slot is reserved for the closing null. With a capacity of 37, the list takes 36 entries;
  // the next one moves it to 74 slots. The move frees the old block, so a pointer from envList()
  // does not survive a later addition.
  if (envCount_ + 1 >= envCapacity_) {
    uint32_t cap = envCapacity_ * 2;
    auto* grown = static_cast<char**>(std::calloc(cap, sizeof(char*)));
    if (grown == nullptr) throw talm_base::CNoMemory("Event::addToEnvList", __LINE__, __FILE__);
    std::memcpy(grown, envList_, envCount_ * sizeof(char*));
    std::free(envList_);
    envList_ = grown;
    envCapacity_ = cap;
  }
  // The copy is made before the count goes up, so if erStrdup throws, the list is as it was and
  // still ends in null.
  envList_[envCount_] = erStrdup(entry.c_str());
  ++envCount_;
  envList_[envCount_] = nullptr;
}

int Event::addToEnvList(const char* entry) {
  if (entry == nullptr || *entry == '\0') return 0;
  try {
    add(entry);
    return 0;
  } catch (const std::exception&) {
    // For callers outside the constructor, running out of memory becomes a return code here
    // instead of an exception.
    return -1;
  }
}

void Event::setEventResponseName(const char* name) {
  // The new copy is made before the old name is freed, so a failure keeps the old name, and name
  // may even point to it. A second call would append another ERRM_ER_NAME entry.
  char* copy = erStrdup(name ? name : "");
  std::free(eventResponseName_);
  eventResponseName_ = copy;
  addToEnvList((std::string("ERRM_ER_NAME=") + copy).c_str());
}

void Event::addValueEntries(qk_data_type_t type, const qk_value_t* value) {
  // These types add no entry at all, while a valid type with a null value still adds
  // ERRM_DATA_TYPE.
  if (!cu_dtc_valid_1(type) || type == QK_NONE || type == QK_SBS_PTR) return;
  add(std::string("ERRM_DATA_TYPE=") + kTypeNames[type]);
  if (value == nullptr) return;
  const qk_value_t& v = *value;
  switch (type) {
    // For these types only the type entry is given, although binary and handle arrays are written
    // out when they are elements of structured data.
    case QK_UNKNOWN:
    case QK_BINARY_PTR_ARRAY:
    case QK_RSRC_HANDLE_PTR_ARRAY:
    case QK_SD_PTR_ARRAY:
      return;
    case QK_INT32:
    case QK_UINT32:
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT32:
    case QK_FLOAT64:
      add("ERRM_VALUE=" + scalarItem(type, v));
      return;
    case QK_CHAR_PTR:
      add(std::string("ERRM_VALUE=") + (v.ptr_char ? v.ptr_char : ""));
      return;
    case QK_BINARY_PTR:
      // An empty binary value adds no ERRM_VALUE entry, unlike an empty text, which gives
      // "ERRM_VALUE=".
      if (v.ptr_binary && v.ptr_binary->length) add("ERRM_VALUE=" + binaryText(v.ptr_binary));
      return;
    case QK_RSRC_HANDLE_PTR:
      if (v.ptr_rsrc_handle) add("ERRM_VALUE=" + handleText(v.ptr_rsrc_handle));
      return;
    // Values and types are built side by side: an int32 of 5 and the text ab give
    // ERRM_VALUE=[5,"ab"] and ERRM_SD_DATA_TYPES=QK_INT32,QK_CHAR_PTR.
    case QK_SD_PTR: {
      std::string values = "ERRM_VALUE=[", types = "ERRM_SD_DATA_TYPES=";
      bool first = true;
      for (uint32_t i = 0; v.ptr_sd && i < v.ptr_sd->count; ++i) {
        std::string item;
        const qk_sd_element_t& e = v.ptr_sd->elements[i];
        if (!sdItem(e, item, 0)) continue;
        if (!first) values += ',', types += ',';
        first = false;
        values += item;
        // The index is in range because sdItem returned true, which it does only for codes from 0
        // to 22.
        types += kTypeNames[e.data_type];
      }
      add(values + "]");
      // An empty type list is still one entry: "ERRM_SD_DATA_TYPES=".
      add(types);
      return;
    }
    default:  // the arrays 13 to 19
      add("ERRM_VALUE=" + arrayItems(v.ptr_array, type));
      return;
  }
}

// ---- ERrmQkValueToSD --------------------------------------------------------------------------

namespace {

// Converts one element by the element rules; false when memory ran out.
bool convertElement(qk_data_type_t t, const qk_value_t& from, qk_sd_element_t& to, bool inner) {
  to.data_type = t;
  // The value is zeroed first, so the cases that return without copying leave an element with a
  // type and no value.
  to.value = qk_value_t{};
  switch (t) {
    case QK_INT32:
    case QK_UINT32:
    case QK_FLOAT32:
      // The 32 bits are copied unchanged through the unsigned member, so a float32 keeps its exact
      // value; the 64-bit case works the same way.
      to.value.val_uint32 = from.val_uint32;
      return true;
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT64:
      to.value.val_uint64 = from.val_uint64;
      return true;
    case QK_CHAR_PTR:
    case QK_INT32_ARRAY:
    case QK_UINT32_ARRAY:
    case QK_INT64_ARRAY:
    case QK_UINT64_ARRAY:
    case QK_FLOAT32_ARRAY:
    case QK_FLOAT64_ARRAY:
    case QK_CHAR_PTR_ARRAY:
      if (from.ptr == nullptr) return true;
      return cu_copy_value_1(t, &from, &to.value) == 0;
    case QK_RSRC_HANDLE_PTR:
      if (!inner) return true;  // at the top level the handle keeps its type and no value
      // Inside structured data a handle becomes text, so its type changes to QK_CHAR_PTR, even for
      // a null handle. The string is allocated here and belongs to the new structure.
      to.data_type = QK_CHAR_PTR;
      if (from.ptr_rsrc_handle == nullptr) return true;
      to.value.ptr_char = strdup(handleText(from.ptr_rsrc_handle).c_str());
      return to.value.ptr_char != nullptr;
    default:
      return true;  // no value
  }
}

}  // namespace

qk_structured_data_t* ERrmQkValueToSD(qk_data_type_t type, const qk_value_t* value) {
  qk_value_t none{};
  const qk_value_t& v = value ? *value : none;
  // Structured data keeps its element count, or 0 if its pointer is null; any other type gives one
  // element. An int32 of 7 becomes a structure with the single element 7.
  uint32_t n = type == QK_SD_PTR ? (v.ptr_sd ? v.ptr_sd->count : 0) : 1;
  qk_structured_data_t* sd = cu_new_sd_1(n);
  if (sd == nullptr) return nullptr;
  bool ok = true;
  if (type == QK_SD_PTR) {
    for (uint32_t i = 0; ok && i < n; ++i)
      ok = convertElement(v.ptr_sd->elements[i].data_type, v.ptr_sd->elements[i].value,
                          sd->elements[i], true);
  } else {
    ok = convertElement(type, v, sd->elements[0], false);
  }
  if (!ok) {
    // cu_free_value_1 takes a value, so the structure is wrapped in one; this frees it together
    // with the elements already converted.
    qk_value_t w{};
    w.ptr_sd = sd;
    cu_free_value_1(QK_SD_PTR, &w);
    return nullptr;
  }
  return sd;
}

}  // namespace errm
