// libFuzzer target over the expression calls: compile any text, and when it compiles evaluate it
// in all three value forms (the record form over bytes of the input, so that offsets and counts
// are hostile), probe every variable it names, write it back as text, and check that the text
// compiles again to the same form and evaluates to the same result.
//
// Input: one selector byte (kind and flags), the text up to a zero byte, then the bytes of the
// record area.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/cu/cu_expr.h"

namespace {

// Bounds the numbers name_cb gives to variables: a hash taken modulo 24 lies in 0 to 23, so a
// number indexes kVarTypes, the value row and the record map without a further check.
constexpr uint32_t kVars = 24;
constexpr uint32_t kFields = 6;

// The type of a variable follows from its number, so that every name that gets a number reads
// the value made for it.
const qk_data_type_t kVarTypes[kVars] = {
    QK_INT32,
    QK_UINT32,
    QK_INT64,
    QK_UINT64,
    QK_FLOAT32,
    QK_FLOAT64,
    QK_CHAR_PTR,
    QK_BINARY_PTR,
    QK_RSRC_HANDLE_PTR,
    QK_SD_PTR,
    QK_INT32_ARRAY,
    QK_UINT32_ARRAY,
    QK_INT64_ARRAY,
    QK_UINT64_ARRAY,
    QK_FLOAT32_ARRAY,
    QK_FLOAT64_ARRAY,
    QK_CHAR_PTR_ARRAY,
    QK_BINARY_PTR_ARRAY,
    QK_RSRC_HANDLE_PTR_ARRAY,
    QK_SD_PTR_ARRAY,
    QK_CHAR_PTR,
    QK_INT32,
    QK_UINT64_ARRAY,
    QK_SD_PTR,
};
// The elements of each structure that Values::sd builds, and the types name_cb answers for names
// below a parent. Both sides must read this one table, or an expression would be compiled for a
// type the element does not hold.
const qk_data_type_t kFieldTypes[kFields] = {QK_INT32,  QK_CHAR_PTR, QK_INT64_ARRAY,
                                             QK_SD_PTR, QK_FLOAT64,  QK_UINT32};

// FNV-1a with the seed mixed into the start value. The parent number is the seed, so one field
// name may get different numbers under different parents. The result depends on nothing else,
// which the second compile of the written text relies on.
uint32_t hash(const char* s, size_t n, uint32_t seed) {
  uint32_t h = 2166136261u ^ seed;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(s[i])) * 16777619u;
  return h;
}

// The variable numbers handed out in one compile. A set, because two names may hash to the same
// number and then count as one variable when compared with the compiled form's own count.
struct Names {
  std::set<uint32_t> ids;
};

// Resolves a name for the compiler. The answer depends on the parent and the text before "@"
// alone, so a name accepted in the first compile gets the same number and type when the written
// text is compiled again. Field numbers are not recorded, since the set is compared with a count
// of variables.
int name_cb(void* data, char* name, unsigned length, unsigned parent, cu_validate_data_t* out) {
  auto* names = static_cast<Names*>(data);
  if (strlen(name) != length) abort();
  size_t base = strcspn(name, "@");
  uint32_t h = hash(name, base, parent);
  // Refused before anything is written to out or recorded in the set.
  if (h % 23 == 0) return 3;  // some names are refused
  if (parent == CU_EXPR_NO_PARENT) {
    // For example, a hash of 30 gives number 6, a QK_CHAR_PTR.
    out->id = h % kVars;
    out->data_type = kVarTypes[out->id];
    names->ids.insert(out->id);
  } else {
    // Modulo 7 gives 0 to 6 while a structure has elements 0 to 5, so number 6 tests a field that
    // is absent. Its type index wraps to 0 and stays inside the table.
    out->id = h % (kFields + 1);  // sometimes beyond the structure's elements
    out->data_type = kFieldTypes[out->id % kFields];
  }
  return 0;
}

// Values for every variable number, made once.
struct Values {
  // Indexed by variable number. It is sized once in the constructor, so its data pointer stays the
  // same for all evaluations.
  std::vector<qk_value_t> row;
  // Holds the blocks that keep() allocates. They are not freed, because the row and the parameters
  // point into them for as long as the process runs.
  std::vector<void*> blocks;
  // Row entries 8 and 18 and the first parameter point at this member, so the object must stay
  // where it was built.
  qk_resource_handle_t handle{0x1234, 1, {1, 2, 3, 4}};

  void* keep(size_t n) {
    void* p = calloc(1, n);
    blocks.push_back(p);
    return p;
  }
  char* str(const char* s) {
    char* p = static_cast<char*>(keep(strlen(s) + 1));
    strcpy(p, s);
    return p;
  }
  // Header and elements share one zeroed block. An empty list still gives a non-null array, with
  // count 0.
  qk_array_t* array(qk_data_type_t et, std::vector<qk_value_t> el) {
    auto* a = static_cast<qk_array_t*>(keep(sizeof(qk_array_t) + el.size() * sizeof(qk_value_t)));
    a->element_type = et;
    a->count = uint32_t(el.size());
    for (size_t i = 0; i < el.size(); ++i) a->elements[i] = el[i];
    return a;
  }
  // depth is the number of structures nested below this one: sd(2) holds sd(1), which holds sd(0),
  // whose nested element is null. The recursion ends there.
  qk_structured_data_t* sd(int depth) {
    auto* s = static_cast<qk_structured_data_t*>(
        keep(sizeof(qk_structured_data_t) + kFields * sizeof(qk_sd_element_t)));
    s->count = kFields;
    for (uint32_t f = 0; f < kFields; ++f) {
      s->elements[f].data_type = kFieldTypes[f];
      qk_value_t& v = s->elements[f].value;
      switch (kFieldTypes[f]) {
        case QK_INT32:
          v.val_int32 = -3;
          break;
        case QK_CHAR_PTR:
          v.ptr_char = str("field");
          break;
        case QK_INT64_ARRAY:
          v.ptr_array = array(QK_INT64, {v64(1), v64(-2)});
          break;
        case QK_SD_PTR:
          v.ptr_sd = depth > 0 ? sd(depth - 1) : nullptr;
          break;
        case QK_FLOAT64:
          v.val_float64 = 0.5;
          break;
        default:
          v.val_uint32 = 9;
          break;
      }
    }
    return s;
  }
  // Also fills the elements of 32-bit arrays, which works where the members share storage with the
  // low-order bytes first.
  static qk_value_t v64(int64_t x) {
    qk_value_t v{};
    v.val_int64 = x;
    return v;
  }
  // Stores through the generic pointer member, so one helper serves strings, binaries, handles and
  // structures, and also a null element.
  static qk_value_t p(void* x) {
    qk_value_t v{};
    v.ptr = x;
    return v;
  }

  Values() {
    row.resize(kVars);
    auto* bin = static_cast<qk_binary_t*>(keep(sizeof(qk_binary_t) + 3));
    bin->length = 3;
    // The zero in the middle makes any reader that stops at a zero byte instead of using the
    // length see one byte, not three.
    memcpy(bin->data, "a\0b", 3);
    for (uint32_t id = 0; id < kVars; ++id) {
      qk_value_t& v = row[id];
      memset(&v, 0, sizeof v);
      switch (kVarTypes[id]) {
        case QK_INT32:
          // Numbers 20 to 23 repeat earlier types with an empty value: 0 here for number 21, null
          // pointers for 20, 22 and 23.
          v.val_int32 = id == 0 ? -7 : 0;
          break;
        case QK_UINT32:
          v.val_uint32 = 3;
          break;
        case QK_INT64:
          // The one 64-bit value whose negation does not fit its type.
          v.val_int64 = INT64_MIN;
          break;
        case QK_UINT64:
          v.val_uint64 = UINT64_MAX;
          break;
        case QK_FLOAT32:
          v.val_float32 = 1.1f;
          break;
        case QK_FLOAT64:
          // Equal to 0.0 in comparisons, but with the sign bit set.
          v.val_float64 = -0.0;
          break;
        case QK_CHAR_PTR:
          v.ptr_char = id == 6 ? str("eth0 *?[x]") : nullptr;
          break;
        case QK_BINARY_PTR:
          v.ptr_binary = bin;
          break;
        case QK_RSRC_HANDLE_PTR:
          v.ptr_rsrc_handle = &handle;
          break;
        case QK_SD_PTR:
          v.ptr_sd = id == 9 ? sd(2) : nullptr;
          break;
        case QK_INT32_ARRAY:
          v.ptr_array = array(QK_INT32, {v64(1), v64(2), v64(3)});
          break;
        case QK_UINT32_ARRAY:
          v.ptr_array = array(QK_UINT32, {v64(5)});
          break;
        case QK_INT64_ARRAY:
          v.ptr_array = array(QK_INT64, {v64(INT64_MAX), v64(-1)});
          break;
        case QK_UINT64_ARRAY:
          v.ptr_array = id == 13 ? array(QK_UINT64, {v64(0x1f)}) : nullptr;
          break;
        case QK_FLOAT32_ARRAY: {
          qk_value_t f{};
          f.val_float32 = 2.5f;
          v.ptr_array = array(QK_FLOAT32, {f});
          break;
        }
        case QK_FLOAT64_ARRAY:
          // Non-null but empty, unlike the null array of number 22.
          v.ptr_array = array(QK_FLOAT64, {});
          break;
        case QK_CHAR_PTR_ARRAY:
          v.ptr_array = array(QK_CHAR_PTR, {p(str("n1")), p(str(""))});
          break;
        case QK_BINARY_PTR_ARRAY:
          v.ptr_array = array(QK_BINARY_PTR, {p(bin)});
          break;
        case QK_RSRC_HANDLE_PTR_ARRAY:
          v.ptr_array = array(QK_RSRC_HANDLE_PTR, {p(&handle)});
          break;
        case QK_SD_PTR_ARRAY:
          v.ptr_array = array(QK_SD_PTR, {p(sd(1)), p(nullptr)});
          break;
        default:
          break;
      }
    }
  }
};

// Built on first use and not destroyed, so the pointers inside it hold for all inputs.
Values& values() {
  static Values* v = new Values;
  return *v;
}

// The table is filled on the first call and shared by all later ones. The caller states separately
// how many entries are offered.
cu_expr_param_t* params() {
  static cu_expr_param_t p[4];
  static bool made = false;
  if (!made) {
    made = true;
    p[0].data_type = QK_RSRC_HANDLE_PTR;
    p[0].value.ptr_rsrc_handle = &values().handle;
    p[1].data_type = QK_CHAR_PTR;
    p[1].value.ptr_char = values().str("0x1234 1 1 2 3 4");
    p[2].data_type = QK_INT64;
    p[2].value.val_int64 = 0;
    p[3].data_type = QK_CHAR_PTR_ARRAY;
    p[3].value = values().row[16];
  }
  return p;
}

struct Outcome {
  int rc;
  int result;
};

// Evaluates over the value row. A failed evaluation reports result 0, so two outcomes can be
// compared whatever the call left in its output.
Outcome run(const cu_expr_t* e, uint32_t param_count) {
  cu_exec_ext_t ext{params(), param_count, nullptr, 0, nullptr, 0};
  // Neither 0 nor 1, so a call that succeeds without writing a result trips the caller's check.
  int result = -1;
  int rc = cu_exec_expr_1(e, CU_EXEC_INDEXED, values().row.data(), kVars, &result, &ext);
  return {rc, rc == 0 ? result : 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool init = false;
  if (!init) {
    init = true;
    cu_set_expr_node_id_1(0x1f);
  }
  static const int kKinds[5] = {0, 1, 2, 3, 8};
  // The one byte is read three ways. With 106, 106 % 5 = 1 picks kind 1, bits 3 and 4 give one
  // parameter, and the top three bits give 3, so the views form gets four views.
  int kind = kKinds[data[0] % 5];
  uint32_t param_count = (data[0] >> 3) & 3;
  const char* text_begin = reinterpret_cast<const char*>(data + 1);
  // Without a zero byte the text takes all the remaining input; a one-byte input gives the empty
  // text.
  size_t text_len = strnlen(text_begin, size - 1);
  std::string text(text_begin, text_len);
  // The zero byte is skipped where there is one. With size 6 and a text of 2 the area starts at
  // offset 4 and has 2 bytes; with size 3 it starts at the end and is empty.
  const uint8_t* area = data + 1 + text_len + (1 + text_len < size ? 1 : 0);
  size_t area_len = size - size_t(area - data);

  Names names;
  cu_expr_t* e = nullptr;
  int rc = cu_comp_expr_1(text.c_str(), kind, name_cb, &names, &e);
  // A failed compile must leave the output null and record an error with the same code and a
  // position at most one past the end of the text.
  if (rc != 0) {
    if (e) abort();
    cu_expr_error_info_t info;
    cu_get_expr_error_1(&info);
    if (info.code != rc || info.position > int(text_len) + 1) abort();
    return 0;
  }

  cu_expr_props_t props;
  if (cu_get_expr_props_1(e, &props) != 0 || props.variables != names.ids.size()) abort();

  Outcome first = run(e, param_count);
  if (first.rc == 0 && first.result != 0 && first.result != 1) abort();

  // The views form: four views of the one variable.
  if (names.ids.size() == 1) {
    qk_value_t views[4];
    // The views are equal, and the count passed below is 1 to 4, so it stays within this array.
    for (auto& v : views) v = values().row[*names.ids.begin()];
    int result = 0;
    cu_exec_expr_1(e, CU_EXEC_VIEWS, views, 1 + (data[0] >> 5) % 4, &result);
  }

  // The record form over the input's own bytes: slots first, then whatever follows.
  {
    // A heap copy of just this length lets a memory checker notice a read past the record.
    std::vector<uint8_t> rec(area, area + area_len);
    // 24 slots of 8 bytes need 192 bytes; a shorter area is padded with zeros so that each slot
    // exists.
    if (rec.size() < kVars * 8) rec.resize(kVars * 8, 0);
    cu_expr_field_map_entry_t map[kVars];
    for (uint32_t f = 0; f < kVars; ++f) map[f] = {int32_t(f), nullptr};
    // Number 6 is mapped by a name and -1 instead of by its own number, so both kinds of map entry
    // are used.
    map[6] = {-1, "ERRM"};
    cu_exec_ext_t ext{params(), param_count, rec.data(), rec.size(), map, kVars};
    int result = 0;
    // The bytes are arbitrary, so neither the status nor the result is checked.
    cu_exec_expr_1(e, CU_EXEC_RECORD, rec.data(), kVars, &result, &ext);
  }

  // Probes of every variable, in both forms.
  for (uint32_t id : names.ids) {
    for (int form : {CU_PROBE_BOUNDS, CU_PROBE_VALUES}) {
      cu_probe_result_t* r = nullptr;
      // A probe may be refused; the checks hold for those that succeed. Bounds must come as an
      // even count of values, and no string may be longer than the text it came from.
      if (cu_probe_expr_1(e, form, id, &r) == 0) {
        if (!r || (form == CU_PROBE_BOUNDS && r->count % 2 != 0)) abort();
        for (uint32_t i = 0; i < r->count; ++i) {
          if (r->data_type == QK_CHAR_PTR_ARRAY && strlen(r->values[i].ptr_char) > text_len) {
            abort();
          }
        }
        free(r);
      }
    }
  }

  // Written back, the text compiles to the same form and evaluates the same.
  char* again = nullptr;
  if (cu_expand_expr_1(e, CU_EXPR_NO_VARIABLE, nullptr, nullptr, nullptr, nullptr, &again) != 0) {
    abort();
  }
  Names names2;
  cu_expr_t* e2 = nullptr;
  // The same kind and callback as in the first compile, so a difference can come only from the
  // written text.
  int rc2 = cu_comp_expr_1(again, kind, name_cb, &names2, &e2);
  if (rc2 != 0) {
    fprintf(stderr, "text %s\nwritten %s\nrecompile %d\n", text.c_str(), again, rc2);
    abort();
  }
  int same = 0;
  if (cu_same_expr_1(e, e2, 0, &same) != 0 || same != 1) {
    fprintf(stderr, "text %s\nwritten %s\nnot the same form\n", text.c_str(), again);
    abort();
  }
  Outcome second = run(e2, param_count);
  // Failures count too: an expression whose evaluation fails must fail with the same code after
  // being written back.
  if (first.rc != second.rc || first.result != second.result) {
    fprintf(stderr, "text %s\nwritten %s\n%d/%d vs %d/%d\n", text.c_str(), again, first.rc,
            first.result, second.rc, second.result);
    abort();
  }
  free(again);
  cu_free_expr_1(e2);
  cu_free_expr_1(e);
  return 0;
}
