// A private root with the local tree mounted at "/", and small helpers to build columns and
// values for the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_types.h"
#include "platform/sr/sr.h"
#include "testing/temp_root.h"

namespace srtest {

// Gives the registry tests their set-up and their data. Val and Col hold values and column
// definitions as C++ objects, and Fields and Defs turn them into the arrays of raw pointers that
// the sr_ calls take. Those pointers lead into the C++ objects, so the objects must outlive the
// call that uses them. TreeTest opens a tree and mounts the local tree before a test, and closes
// the recorded tables and then the tree after it.
inline constexpr const char* kHome = "/var/qk/IW/registry/local_tree";

// Sets an environment variable for a scope and puts the old value back.
struct ScopedEnv {
  std::string name, old;
  // Tells a variable that was unset from one set to an empty string; old is empty in both cases,
  // but only the first is unset again.
  bool had;
  ScopedEnv(const char* n, const char* v) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    // Copied before setenv below, which may invalidate the pointer getenv gave.
    if (o) old = o;
    ::setenv(n, v, 1);
  }
  ~ScopedEnv() {
    if (had)
      ::setenv(name.c_str(), old.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// The id of the thread's current error package.
inline int current_error_id() {
  cu_error_t* e = nullptr;
  // With no error package to read the answer is -1.
  if (cu_get_error_1(&e) != 0 || !e) return -1;
  // Read before the release, after which the package must not be touched.
  int id = e->cu_error_id;
  cu_rel_error_1(e);
  return id;
}

// Copies the message into a string before the message and the package are released. The result is
// empty when there is no package or no text.
inline std::string current_error_text() {
  cu_error_t* e = nullptr;
  std::string s;
  if (cu_get_error_1(&e) == 0 && e) {
    char* t = nullptr;
    if (cu_get_errmsg_1(e, &t) == 0 && t) s = t;
    cu_rel_errmsg_1(t);
    cu_rel_error_1(e);
  }
  return s;
}

// A column definition that owns its name and default.
struct Col {
  std::string name;
  qk_data_type_t type;
  int qual = SR_QUAL_ST;
  // Copied as a plain value, without cu_copy_value_1, so a pointer inside it must stay valid while
  // this column or a Defs made from it is in use.
  qk_value_t def = sr_zero_value();
  std::vector<std::pair<qk_data_type_t, std::string>> sd;
  Col(std::string n, qk_data_type_t t, int q = SR_QUAL_ST, qk_value_t d = sr_zero_value(),
      std::vector<std::pair<qk_data_type_t, std::string>> s = {})
      : name(std::move(n)), type(t), qual(q), def(d), sd(std::move(s)) {}
};

// Column definitions in the library's form, kept alive with their strings.
class Defs {
 public:
  // Copies the columns first: the raw pointers built here lead into cols_, so the caller's vector
  // may go away afterwards. For the same reason cols_ must not change once the constructor is
  // done.
  explicit Defs(const std::vector<Col>& cols) : cols_(cols) {
    for (auto& c : cols_) {
      sr_column_definition_t d{};
      d.name = c.name.data();
      d.data_type = c.type;
      d.qualifier = c.qual;
      d.default_value = c.def;
      defs_.push_back(d);
    }
    // Both vectors get their full size before the loop, because defs_ keeps addresses of elements
    // of sds_ and growth would move them.
    sds_.resize(cols_.size());
    elems_.resize(cols_.size());
    for (size_t i = 0; i < cols_.size(); ++i) {
      // Such a column keeps the null sd_definition it got from d{}.
      if (cols_[i].sd.empty()) continue;
      for (auto& [t, n] : cols_[i].sd) elems_[i].push_back({t, n.data()});
      // Taken only once elems_[i] is complete, since push_back can move its storage.
      sds_[i] = {uint32_t(elems_[i].size()), elems_[i].data()};
      defs_[i].sd_definition = &sds_[i];
    }
  }
  const sr_column_definition_t* data() const { return defs_.data(); }
  uint32_t size() const { return uint32_t(defs_.size()); }

 private:
  std::vector<Col> cols_;
  std::vector<sr_column_definition_t> defs_;
  std::vector<sr_sd_definition_t> sds_;
  std::vector<std::vector<sr_sd_element_definition_t>> elems_;
};

// One owned value.
struct Val {
  qk_data_type_t type = QK_UNKNOWN;
  qk_value_t v = sr_zero_value();
  Val() = default;
  // Takes over whatever x points to; the destructor hands it to cu_free_value_1.
  Val(qk_data_type_t t, qk_value_t x) : type(t), v(x) {}
  // Goes through cu_copy_value_1 because both objects free their value at the end; a plain copy
  // would free one pointer twice.
  Val(const Val& o) : type(o.type) { cu_copy_value_1(type, &o.v, &v); }
  Val& operator=(const Val& o) {
    if (this != &o) {
      // Frees under the old type, so this comes before type is overwritten. The self-assignment
      // check above keeps it from freeing the source.
      cu_free_value_1(type, &v);
      type = o.type;
      cu_copy_value_1(type, &o.v, &v);
    }
    return *this;
  }
  ~Val() { cu_free_value_1(type, &v); }
};

inline Val i32(int32_t x) {
  qk_value_t v = sr_zero_value();
  v.val_int32 = x;
  return {QK_INT32, v};
}
inline Val u32(uint32_t x) {
  qk_value_t v = sr_zero_value();
  v.val_uint32 = x;
  return {QK_UINT32, v};
}
inline Val i64(int64_t x) {
  qk_value_t v = sr_zero_value();
  v.val_int64 = x;
  return {QK_INT64, v};
}
inline Val u64(uint64_t x) {
  qk_value_t v = sr_zero_value();
  v.val_uint64 = x;
  return {QK_UINT64, v};
}
inline Val f32(float x) {
  qk_value_t v = sr_zero_value();
  v.val_float32 = x;
  return {QK_FLOAT32, v};
}
inline Val f64(double x) {
  qk_value_t v = sr_zero_value();
  v.val_float64 = x;
  return {QK_FLOAT64, v};
}
inline Val str(const char* s) {
  qk_value_t v = sr_zero_value();
  v.ptr_char = s ? strdup(s) : nullptr;
  return {QK_CHAR_PTR, v};
}
inline Val bin(const std::string& bytes) {
  qk_value_t v = sr_zero_value();
  // The length is passed along, so zero bytes inside the string are kept.
  v.ptr_binary = cu_new_binary_1(bytes.data(), uint32_t(bytes.size()));
  return {QK_BINARY_PTR, v};
}
inline Val rh(uint16_t a, uint16_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) {
  qk_value_t v = sr_zero_value();
  v.ptr_rsrc_handle = static_cast<qk_resource_handle_t*>(std::malloc(sizeof(qk_resource_handle_t)));
  *v.ptr_rsrc_handle = {a, b, {c, d, e, f}};
  return {QK_RSRC_HANDLE_PTR, v};
}
inline Val null_of(qk_data_type_t t) { return {t, sr_zero_value()}; }
// An array of `t` (array type) from element values (copied).
inline Val arr(qk_data_type_t t, const std::vector<Val>& el) {
  qk_value_t v = sr_zero_value();
  // The one type t stands for the whole array; the elements' own types steer only the copying.
  v.ptr_array = cu_new_array_1(t, uint32_t(el.size()));
  for (size_t i = 0; i < el.size(); ++i)
    cu_copy_value_1(el[i].type, &el[i].v, &v.ptr_array->elements[i]);
  return {t, v};
}
inline Val sd(const std::vector<Val>& el) {
  qk_value_t v = sr_zero_value();
  v.ptr_sd = cu_new_sd_1(uint32_t(el.size()));
  for (size_t i = 0; i < el.size(); ++i) {
    // Unlike in an array, each element carries its own type, so a mixed list such as {i32(1),
    // str("low")} works.
    v.ptr_sd->elements[i].data_type = el[i].type;
    cu_copy_value_1(el[i].type, &el[i].v, &v.ptr_sd->elements[i].value);
  }
  return {QK_SD_PTR, v};
}

// A row given as column names and values, in the form sr_add_row takes.
struct Fields {
  std::vector<const char*> names;
  std::vector<const qk_value_t*> values;
  std::vector<qk_data_type_t> types;
  // Held by shared_ptr so that the addresses in values stay good when this vector grows, and also
  // when a Fields is copied.
  std::vector<std::shared_ptr<Val>> keep;
  Fields(std::initializer_list<std::pair<const char*, Val>> f) {
    for (auto& [n, v] : f) {
      // The list's elements are const and end with the caller's expression, so each value is
      // copied. Names are not: they must be literals or strings that outlive the call.
      keep.push_back(std::make_shared<Val>(v));
      names.push_back(n);
      values.push_back(&keep.back()->v);
      types.push_back(keep.back()->type);
    }
  }
  uint32_t size() const { return uint32_t(names.size()); }
};

inline int add_row(sr_table_handle t, const Fields& f) {
  return sr_add_row(t, f.names.data(), f.values.data(), f.types.data(), f.size());
}
// Changes the named fields of the row with this key; the others keep their values.
inline int set_by_key(sr_table_handle t, const Val& key, const Fields& f) {
  return sr_set_fields_by_key(t, key.v, key.type, f.names.data(), f.values.data(), f.types.data(),
                              f.size());
}

// A test with its own root and the local tree mounted at "/".
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
    ASSERT_EQ(0, sr_mount_local_tree(tree, "/", kHome, 1));
  }
  void TearDown() override {
    // Tables go first, since they were opened through the tree.
    for (auto t : tables) sr_close_table(t);
    sr_close_tree(tree);
  }
  // Opens (and closes at the end) a table.
  sr_table_handle open(const char* path, int mode = SR_MODE_CHANGE) {
    sr_table_handle t = 0;
    EXPECT_EQ(0, sr_open_table(tree, path, mode, &t)) << path << ": " << current_error_text();
    // Recorded for TearDown, so a test must not close the handle itself.
    tables.push_back(t);
    return t;
  }
  sr_table_handle create(const char* path, const std::vector<Col>& cols) {
    // Has to live until sr_create_table has returned, as the call reads through its pointers.
    Defs d(cols);
    sr_table_handle t = 0;
    EXPECT_EQ(0, sr_create_table(tree, path, d.data(), d.size(), &t))
        << path << ": " << current_error_text();
    tables.push_back(t);
    return t;
  }
  uint32_t rows(sr_table_handle t) {
    sr_table_metadata_t* md = nullptr;
    EXPECT_EQ(0, sr_get_table_metadata(t, 1, &md));
    uint32_t n = md ? md->row_count : 0;
    sr_free_table_metadata(md);
    return n;
  }

  // Built with the fixture, before SetUp opens the tree, and destroyed after TearDown has closed
  // it.
  qk::testing::TempRoot root;
  sr_tree_handle tree = 0;
  std::vector<sr_table_handle> tables;
};

}  // namespace srtest
