// Test helpers for the expression tests: a schema of named variables (the name callback), rows
// of values that own what they point to, and small wrappers around compile and evaluate.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_expr.h"
#include "testing/temp_root.h"

namespace exprtest {

// Every test program of the expressions runs under a private path root, since an expression
// that names __NodeID reads the node's id file.
class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_ = new qk::testing::TempRoot; }
  void TearDown() override {
    delete root_;
    root_ = nullptr;
  }

 private:
  qk::testing::TempRoot* root_ = nullptr;
};
inline ::testing::Environment* const kRootEnvironment =
    ::testing::AddGlobalTestEnvironment(new RootEnvironment);

struct Field {
  std::string name;
  qk_data_type_t type;
  uint32_t id;
};

struct Col {
  std::string name;
  qk_data_type_t type;
  uint32_t id;
  std::vector<Field> fields;  // for structured data
};

// Resolves names as a resource manager would: a name is a column (the text before any '@'),
// a field name is looked up in its parent's fields. Records every call.
struct Schema {
  std::vector<Col> cols;
  struct Seen {
    std::string name;
    unsigned length;
    unsigned parent;
  };
  std::vector<Seen> seen;
  int refuse_with = 1;  // what a refused name returns

  static int cb(void* data, char* name, unsigned length, unsigned parent, cu_validate_data_t* out) {
    auto* s = static_cast<Schema*>(data);
    s->seen.push_back({name, length, parent});
    std::string n(name, length);
    if (parent == CU_EXPR_NO_PARENT) {
      std::string base = n.substr(0, n.find('@'));
      for (const auto& c : s->cols) {
        if (c.name == base) {
          out->data_type = c.type;
          out->id = c.id;
          return 0;
        }
      }
      return s->refuse_with;
    }
    for (const auto& c : s->cols) {
      if (c.id != parent) continue;
      for (const auto& f : c.fields) {
        if (f.name == n) {
          out->data_type = f.type;
          out->id = f.id;
          return 0;
        }
      }
    }
    return s->refuse_with;
  }
};

// Owns the memory of the values it makes.
class Arena {
 public:
  void* alloc(size_t n) {
    blocks_.emplace_back(new uint8_t[n + 16]());
    return blocks_.back().get();
  }
  char* str(const std::string& s) {
    char* p = static_cast<char*>(alloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }
  qk_binary_t* bin(std::initializer_list<uint8_t> bytes) {
    auto* b = static_cast<qk_binary_t*>(alloc(sizeof(qk_binary_t) + bytes.size()));
    b->length = uint32_t(bytes.size());
    size_t i = 0;
    for (uint8_t x : bytes) b->data[i++] = x;
    return b;
  }
  qk_resource_handle_t* handle(uint16_t h, uint16_t f, uint32_t a, uint32_t b, uint32_t c,
                               uint32_t d) {
    auto* r = static_cast<qk_resource_handle_t*>(alloc(sizeof(qk_resource_handle_t)));
    r->header = h;
    r->field1 = f;
    r->id[0] = a;
    r->id[1] = b;
    r->id[2] = c;
    r->id[3] = d;
    return r;
  }
  qk_array_t* array(qk_data_type_t element_type, std::vector<qk_value_t> elements) {
    auto* a =
        static_cast<qk_array_t*>(alloc(sizeof(qk_array_t) + elements.size() * sizeof(qk_value_t)));
    a->element_type = element_type;
    a->count = uint32_t(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) a->elements[i] = elements[i];
    return a;
  }
  qk_structured_data_t* sd(std::vector<std::pair<qk_data_type_t, qk_value_t>> elements) {
    auto* s = static_cast<qk_structured_data_t*>(
        alloc(sizeof(qk_structured_data_t) + elements.size() * sizeof(qk_sd_element_t)));
    s->count = uint32_t(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      s->elements[i].data_type = elements[i].first;
      s->elements[i].value = elements[i].second;
    }
    return s;
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

inline qk_value_t i32(int32_t x) {
  qk_value_t v{};
  v.val_int32 = x;
  return v;
}
inline qk_value_t u32(uint32_t x) {
  qk_value_t v{};
  v.val_uint32 = x;
  return v;
}
inline qk_value_t i64(int64_t x) {
  qk_value_t v{};
  v.val_int64 = x;
  return v;
}
inline qk_value_t u64(uint64_t x) {
  qk_value_t v{};
  v.val_uint64 = x;
  return v;
}
inline qk_value_t f32(float x) {
  qk_value_t v{};
  v.val_float32 = x;
  return v;
}
inline qk_value_t f64(double x) {
  qk_value_t v{};
  v.val_float64 = x;
  return v;
}
inline qk_value_t ptr(void* p) {
  qk_value_t v{};
  v.ptr = p;
  return v;
}

// A compiled expression freed at the end of its scope.
struct Compiled {
  cu_expr_t* e = nullptr;
  int rc = 0;
  cu_expr_error_info_t err{};
  Compiled() = default;
  Compiled(const std::string& text, int kind, Schema* schema) {
    rc = cu_comp_expr_1(text.c_str(), kind, schema ? Schema::cb : nullptr, schema, &e);
    cu_get_expr_error_1(&err);
  }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { cu_free_expr_1(e); }
};

// Evaluates `text` (compiled with `kind`) over indexed values; returns the result, or -code.
inline int eval_indexed(const std::string& text, int kind, Schema* schema,
                        const std::vector<qk_value_t>& row, const cu_exec_ext_t* ext = nullptr) {
  Compiled c(text, kind, schema);
  if (c.rc != 0) return -1000 - c.rc;
  int result = -1;
  int rc = cu_exec_expr_1(c.e, CU_EXEC_INDEXED, row.data(), uint32_t(row.size()), &result, ext);
  if (rc != 0) return -rc;
  return result;
}

// The persistent attributes that the selection strings of the system name.
inline Schema resource_schema() {
  Schema s;
  s.cols = {
      {"Name", QK_CHAR_PTR, 0, {}},
      {"ResourceHandle", QK_RSRC_HANDLE_PTR, 1, {}},
      {"Variety", QK_UINT32, 2, {}},
      {"NodeIDs", QK_UINT64_ARRAY, 3, {}},
      {"NodeNameList", QK_CHAR_PTR_ARRAY, 4, {}},
      {"NodeList", QK_UINT32_ARRAY, 5, {}},
      {"CommGroup", QK_CHAR_PTR, 6, {}},
      {"ActiveFlag", QK_UINT32, 7, {}},
      {"ConditionHandle", QK_RSRC_HANDLE_PTR, 8, {}},
      {"EventResponseHandle", QK_RSRC_HANDLE_PTR, 9, {}},
      {"Hostname", QK_CHAR_PTR, 10, {}},
      {"ManagerType", QK_CHAR_PTR, 11, {}},
      {"ProgramName", QK_CHAR_PTR, 12, {}},
      {"Filter", QK_CHAR_PTR, 13, {}},
      {"Subsystem", QK_CHAR_PTR, 14, {}},
      {"TemplateId", QK_UINT32, 15, {}},
      {"Time", QK_INT64, 16, {}},
      {"Count", QK_INT32, 17, {{"X", QK_INT32, 0}}},  // a field the callback wrongly accepts
      {"UniversalId", QK_UINT64, 18, {}},
      {"State", QK_UINT32, 19, {}},
      {"Sd", QK_SD_PTR, 20, {{"A", QK_INT32, 0}, {"B", QK_CHAR_PTR, 1}}},
      {"SdList",
       QK_SD_PTR_ARRAY,
       21,
       {{"Count", QK_INT32, 0}, {"Name", QK_CHAR_PTR, 1}, {"List", QK_INT64_ARRAY, 2}}},
      {"Stream", QK_SBS_PTR, 22, {}},
  };
  return s;
}

// The dynamic attributes that event expressions name.
inline Schema event_schema() {
  Schema s;
  s.cols = {
      {"Value", QK_INT32, 0, {}},
      {"PowerStatus", QK_UINT32, 1, {}},
      {"ConfigChanged", QK_INT32, 2, {}},  // a quantum, presented as a 32-bit integer
      {"Processes",
       QK_SD_PTR,
       3,
       {{"CurPidCount", QK_INT32, 0},
        {"PrevPidCount", QK_INT32, 1},
        {"CurrentList", QK_INT64_ARRAY, 2},
        {"ChangeList", QK_INT64_ARRAY, 3}}},
      {"PercentUsed", QK_FLOAT32, 4, {}},
      {"OpState", QK_UINT32, 5, {}},
  };
  return s;
}

}  // namespace exprtest
