// Values, data types and qualifiers as the registry commands read and print them, and the
// name/value pair lists of their operands.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"
#include "cli/reg/text/reg_value_text.h"

namespace {

regtext::Out& out_context() {
  static regtext::Out o;
  return o;
}

void report(void*, regtext::Fault f, const char* text) {
  switch (f) {
    case regtext::kFaultBinary:
      srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_BAD_BINARY, {text});
      break;
    case regtext::kFaultHandle:
      srcli_bad_rsrc_handle_syntax(text);
      break;
    case regtext::kFaultSd:
      srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_BAD_SD, {text});
      break;
    case regtext::kFaultArray:
      srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_BAD_ARRAY, {text});
      break;
    case regtext::kFaultQuote:
      // The conversion itself has no message for this; without one the run would end as if
      // all went well.
      srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_BAD_QUOTE, {text});
      break;
    case regtext::kFaultRange:
      srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_BAD_NUMBER, {text});
      break;
    case regtext::kFaultNumber:
      srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_BAD_NUMERIC_SYNTAX, {text});
      break;
    case regtext::kFaultNoMem:
      errno = ENOMEM;
      srcli_nomem_error();
      break;
  }
}

struct TypeName {
  qk_data_type_t type;
  const char* longname;
  const char* s1;
  const char* s2;
};
const TypeName kTypes[] = {
    {QK_INT32, "int32", "I", "i"},
    {QK_UINT32, "uint32", "UI", "ui"},
    {QK_INT64, "int64", "L", "l"},
    {QK_UINT64, "uint64", "UL", "ul"},
    {QK_FLOAT32, "float32", "F", "f"},
    {QK_FLOAT64, "float64", "D", "d"},
    {QK_CHAR_PTR, "char_ptr", "S", "s"},
    {QK_BINARY_PTR, "binary_ptr", "B", "b"},
    {QK_RSRC_HANDLE_PTR, "rsrc_handle_ptr", "RH", "rh"},
    {QK_SD_PTR, "sd_ptr", "SD", "sd"},
};
const char* const kArrayNames[] = {
    "int32_array",   "uint32_array",   "int64_array",      "uint64_array",          "float32_array",
    "float64_array", "char_ptr_array", "binary_ptr_array", "rsrc_handle_ptr_array", "sd_ptr_array"};

}  // namespace

int srcli_string_to_value(qk_value_t* out, char** cursor, qk_data_type_t type,
                          const char* stop_chars, const sr_sd_definition_t* definition) {
  std::vector<qk_data_type_t> types;
  regtext::SdShape shape;
  if (definition) {
    for (uint32_t i = 0; i < definition->element_count; ++i)
      types.push_back(definition->elements[i].data_type);
    shape = {types.data(), uint32_t(types.size())};
  }
  regtext::Reporter rep{report, nullptr};
  const char* c = *cursor;
  int rc = regtext::parse_value(rep, out, &c, type, stop_chars, definition ? &shape : nullptr);
  *cursor = const_cast<char*>(c);
  return rc;
}

int srcli_parse_rh_ret(char** cursor, qk_resource_handle_t* out) {
  const char* c = *cursor;
  if (regtext::parse_handle(&c, out) != 0) return srcli_bad_rsrc_handle_syntax(*cursor);
  *cursor = const_cast<char*>(c);
  return 0;
}

void format_column_value(qk_data_type_t type, qk_value_t value) {
  regtext::write_value(out_context(), stdout, type, value);
}

void srcli_output_string(FILE* f, const char* text) {
  regtext::write_string(out_context(), f, text);
}

void srcli_push_output_type(int kind) { out_context().push(kind); }
void srcli_pop_output_type() { out_context().pop(); }

const char* srcli_datatype_name(qk_data_type_t type) {
  if (type == QK_UNKNOWN) return "uknown";
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.longname;
  if (type >= QK_INT32_ARRAY && type <= QK_SD_PTR_ARRAY) return kArrayNames[type - QK_INT32_ARRAY];
  return "";
}

void srcli_print_datatype(qk_data_type_t type) { std::fputs(srcli_datatype_name(type), stdout); }

const char* srcli_qualifier_name(int q) {
  switch (q) {
    case 0:
      return "unknown";
    case 1:
      return "st";
    case 2:
      return "system";
    case 3:
      return "pk";
    default:
      return "";
  }
}

void srcli_print_qualifier(int q) { std::fputs(srcli_qualifier_name(q), stdout); }

qk_data_type_t srcli_set_data_type(const char* name) {
  if (!name) return QK_UNKNOWN;
  for (const TypeName& t : kTypes)
    if (!std::strcmp(name, t.longname) || !std::strcmp(name, t.s1) || !std::strcmp(name, t.s2))
      return t.type;
  for (int i = 0; i < 10; ++i)
    if (!std::strcmp(name, kArrayNames[i])) return qk_data_type_t(QK_INT32_ARRAY + i);
  return QK_UNKNOWN;
}

int srcli_set_qualifier(const char* name) {
  if (!name) return 0;
  if (!std::strcmp(name, "PK") || !std::strcmp(name, "pk")) return 3;
  if (!std::strcmp(name, "ST") || !std::strcmp(name, "st")) return 1;
  return 0;
}

int srcli_parse_attr_pairs(char* text, const char* sep, AttrPair** list) {
  *list = nullptr;
  AttrPair** tail = list;
  size_t slen = std::strlen(sep);
  int count = 0;
  char* p = text;
  while (p && *p) {
    char* name = p;
    char* value;
    char* s = slen ? std::strstr(p, sep) : nullptr;
    if (!s) {
      value = p + std::strlen(p);  // the empty text at the end
    } else {
      *s = 0;
      value = s + slen;
    }
    char* end;  // one past the value
    if (!s) {
      end = value;
    } else if (*value == '[' || *value == '{') {
      char* close = std::strchr(value, *value == '[' ? ']' : '}');
      end = close ? close + 1 : value + std::strlen(value);
    } else {
      char* n = slen ? std::strstr(value, sep) : nullptr;
      end = n ? n : value + std::strlen(value);
    }
    bool at_end = *end == 0;
    size_t rest = at_end ? 0 : std::strlen(end);
    *end = 0;
    auto* pair = static_cast<AttrPair*>(std::malloc(sizeof(AttrPair)));
    if (!pair) {
      freeAttrPair(*list);
      *list = nullptr;
      errno = ENOMEM;
      return srcli_nomem_error();
    }
    *pair = {nullptr, name, value};
    *tail = pair;
    tail = &pair->next;
    ++count;
    // The next pair begins one separator length after the value, whatever stands there.
    p = (at_end || rest < slen) ? nullptr : end + slen;
  }
  return count;
}

void freeAttrPair(AttrPair* list) {
  while (list) {
    AttrPair* n = list->next;
    std::free(list);
    list = n;
  }
}
