// Data type names and the monitoring commands' text forms of values.
#include <cstring>

#include "cli/vk/lib/vkcli.h"

namespace {

struct TypeName {
  const char* name;
  size_t length;
};
#define VKCLI_TN(s) \
  { s, sizeof(s) - 1 }
const TypeName kTypeNames[QK_DATA_TYPE_COUNT] = {
    VKCLI_TN("QK_UNKNOWN"),
    VKCLI_TN("QK_NONE"),
    VKCLI_TN("QK_INT32"),
    VKCLI_TN("QK_UINT32"),
    VKCLI_TN("QK_INT64"),
    VKCLI_TN("QK_UINT64"),
    VKCLI_TN("QK_FLOAT32"),
    VKCLI_TN("QK_FLOAT64"),
    VKCLI_TN("QK_CHAR_PTR"),
    VKCLI_TN("QK_BINARY_PTR"),
    VKCLI_TN("QK_RSRC_HANDLE_PTR"),
    VKCLI_TN("QK_SD_PTR"),
    VKCLI_TN("QK_SBS_PTR"),
    VKCLI_TN("QK_INT32_ARRAY"),
    VKCLI_TN("QK_UINT32_ARRAY"),
    VKCLI_TN("QK_INT64_ARRAY"),
    VKCLI_TN("QK_UINT64_ARRAY"),
    VKCLI_TN("QK_FLOAT32_ARRAY"),
    VKCLI_TN("QK_FLOAT64_ARRAY"),
    VKCLI_TN("QK_CHAR_PTR_ARRAY"),
    VKCLI_TN("QK_BINARY_PTR_ARRAY"),
    VKCLI_TN("QK_RSRC_HANDLE_PTR_ARRAY"),
    VKCLI_TN("QK_SD_PTR_ARRAY"),
};
#undef VKCLI_TN

const char* const kVarTypes[4] = {"counter", "quantity", "state", "quantum"};

void report(void* ctx, vktext::Fault fault, const char* text) {
  int number = 0;
  switch (fault) {
    case vktext::kFaultQuote:
      number = VKCLI_MSG_OPEN_QUOTE;
      break;
    case vktext::kFaultBinary:
      number = VKCLI_MSG_BAD_BINARY;
      break;
    case vktext::kFaultHandle:
      number = VKCLI_MSG_HANDLE_FORMAT;
      break;
    case vktext::kFaultSd:
      number = VKCLI_MSG_BAD_SD;
      break;
    case vktext::kFaultArray:
      number = VKCLI_MSG_BAD_ARRAY;
      break;
    case vktext::kFaultRange:
    case vktext::kFaultNumber:
      // The caller names the attribute or element the number was for.
      *static_cast<bool*>(ctx) = true;
      return;
    case vktext::kFaultNoMem: {
      int saved = vkcli_get_phase();
      vkcli_set_phase(2);
      vkcli_nomem_error();
      vkcli_set_phase(saved);
      return;
    }
  }
  vkcli_phase2_errnum(VKCLI_EXIT_INPUT, "", 0, VKCLI_SET_LIB, number,
                      {text != nullptr ? text : ""});
}

}  // namespace

const char* vkcli_get_type_name(int type) {
  if (!cu_dtc_valid_1(type)) type = QK_UNKNOWN;
  return kTypeNames[type].name;
}

int vkcli_get_data_type(const char* text) {
  if (text == nullptr) return -1;
  size_t n = strlen(text);
  const char* p = text;
  if (n >= 2 && text[0] == '(' && text[n - 1] == ')') {
    p = text + 1;
    n -= 2;
  }
  for (int t = 0; t < QK_DATA_TYPE_COUNT; ++t) {
    if (kTypeNames[t].length == n && memcmp(kTypeNames[t].name, p, n) == 0) return t;
  }
  return -1;
}

const char* vkcli_get_vartype_name(unsigned vartype) {
  return kVarTypes[vartype > 3 ? 0 : vartype];
}

int vkcli_string_to_value(qk_value_t* out, const char** cursor, qk_data_type_t type,
                          const char* terms, const vktext::SdShape* sd) {
  vktext::Dialect d;
  d.report = report;
  // A number is taken only as written: never clamped, wrapped or cut short.
  d.numbers_in_range = true;
  bool bad_number = false;
  d.ctx = &bad_number;
  int rc = vktext::parse_value(d, out, cursor, type, terms, sd);
  return rc != 0 && bad_number ? VKCLI_BAD_NUMBER : rc;
}

void vkcli_output_string(FILE* out, const char* text) {
  vktext::write_string(vkcli_writer(), out, text);
}

void vkcli_format_value(const qk_value_t& v, qk_data_type_t type, FILE* out) {
  vktext::write_value(vkcli_writer(), out, type, v);
}

void vkcli_format_named_value(const char* name, const qk_value_t& v, qk_data_type_t type,
                              FILE* out) {
  if (name != nullptr && strcmp(name, "NodeList") == 0 &&
      (type == QK_INT32_ARRAY || type == QK_UINT32_ARRAY) && v.ptr_array != nullptr &&
      v.ptr_array->count == 1) {
    if (type == QK_INT32_ARRAY) {
      fprintf(out, "%d", v.ptr_array->elements[0].val_int32);
    } else {
      fprintf(out, "%u", v.ptr_array->elements[0].val_uint32);
    }
    return;
  }
  vkcli_format_value(v, type, out);
}

void vkcli_format_rh(const qk_resource_handle_t* h, FILE* out) { vktext::write_handle(out, h); }

void vkcli_format_binary(const qk_binary_t* b, FILE* out) { vktext::write_binary(out, b); }
