// Helpers of the audit log tests: values and records built from plain C++ values, field
// definitions, a subsystem that records its notifications, and a log under a private root.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_types.h"
#include "rm/audit/log/audit_log.h"
#include "testing/temp_root.h"

namespace audit_test {

// A value owned by the helper (freed by type on destruction).
struct Val {
  qk_data_type_t type = QK_NONE;
  qk_value_t v{};
  Val() = default;
  // Takes over whatever the value points to without copying it, so pointers given here must be
  // heap memory that cu_free_value_1 can release for this type.
  Val(qk_data_type_t t, qk_value_t x) : type(t), v(x) {}
  // Clearing the source leaves one owner; otherwise both destructors would free the same pointer.
  Val(Val&& o) noexcept : type(o.type), v(o.v) { o.v = qk_value_t{}; }
  // Swaps rather than frees: the old value of this object is released when `o` is destroyed.
  Val& operator=(Val&& o) noexcept {
    std::swap(type, o.type);
    std::swap(v, o.v);
    return *this;
  }
  ~Val() { cu_free_value_1(type, &v); }
};

// Null is passed through, since strdup must not be given a null pointer; texts relies on this for
// its absent elements.
inline char* dup(const char* s) { return s ? strdup(s) : nullptr; }
inline Val i32(int32_t x) {
  qk_value_t v{};
  v.val_int32 = x;
  return {QK_INT32, v};
}
inline Val u32(uint32_t x) {
  qk_value_t v{};
  v.val_uint32 = x;
  return {QK_UINT32, v};
}
inline Val i64(int64_t x) {
  qk_value_t v{};
  v.val_int64 = x;
  return {QK_INT64, v};
}
inline Val u64(uint64_t x) {
  qk_value_t v{};
  v.val_uint64 = x;
  return {QK_UINT64, v};
}
inline Val f32(float x) {
  qk_value_t v{};
  v.val_float32 = x;
  return {QK_FLOAT32, v};
}
inline Val f64(double x) {
  qk_value_t v{};
  v.val_float64 = x;
  return {QK_FLOAT64, v};
}
inline Val text(const char* s) {
  qk_value_t v{};
  v.ptr_char = dup(s);
  return {QK_CHAR_PTR, v};
}
inline Val binary(const std::string& b) {
  qk_value_t v{};
  v.ptr_binary = cu_new_binary_1(b.data(), uint32_t(b.size()));
  return {QK_BINARY_PTR, v};
}
// The value is all zero bits: a null pointer for the pointer types, plain 0 for the number types.
inline Val nullOf(qk_data_type_t t) { return {t, qk_value_t{}}; }
// The same number gives the same handle every time, so a test can compare a record read back with
// a fresh one: 2 gives the id words 2, 6, 0xA5A5A5A5 and 9.
inline qk_resource_handle_t handleOf(uint32_t n) {
  qk_resource_handle_t h{};
  h.header = uint16_t(0x4000 | 30);
  h.field1 = 0xffff;
  h.id[0] = n;
  h.id[1] = n * 3;
  h.id[2] = 0xA5A5A5A5u;
  h.id[3] = n + 7;
  return h;
}
inline Val handle(uint32_t n) {
  qk_value_t v{};
  v.ptr_rsrc_handle = static_cast<qk_resource_handle_t*>(malloc(sizeof(qk_resource_handle_t)));
  *v.ptr_rsrc_handle = handleOf(n);
  return {QK_RSRC_HANDLE_PTR, v};
}
// For number arrays only. Float elements get a fraction that binary holds exactly, so a loss of it
// shows: 3 becomes 3.5 in a FLOAT64 array and 3.25 in a FLOAT32 array. Signed and unsigned 32-bit
// arrays share one branch, as -1 stored as 0xFFFFFFFF reads back as -1 through the signed member.
inline Val numbers(qk_data_type_t arrayType, const std::vector<int64_t>& xs) {
  qk_array_t* a = cu_new_array_1(arrayType, uint32_t(xs.size()));
  for (size_t k = 0; k < xs.size(); ++k) {
    if (arrayType == QK_FLOAT64_ARRAY)
      a->elements[k].val_float64 = double(xs[k]) + 0.5;
    else if (arrayType == QK_FLOAT32_ARRAY)
      a->elements[k].val_float32 = float(xs[k]) + 0.25f;
    else if (arrayType == QK_INT32_ARRAY || arrayType == QK_UINT32_ARRAY)
      a->elements[k].val_uint32 = uint32_t(xs[k]);
    else
      a->elements[k].val_int64 = xs[k];
  }
  qk_value_t v{};
  v.ptr_array = a;
  return {arrayType, v};
}
// A text array; a null entry is an absent element.
inline Val texts(const std::vector<const char*>& xs) {
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(xs.size()));
  for (size_t k = 0; k < xs.size(); ++k) a->elements[k].ptr_char = dup(xs[k]);
  qk_value_t v{};
  v.ptr_array = a;
  return {QK_CHAR_PTR_ARRAY, v};
}
inline Val binaries(const std::vector<std::string>& xs) {
  qk_array_t* a = cu_new_array_1(QK_BINARY_PTR_ARRAY, uint32_t(xs.size()));
  for (size_t k = 0; k < xs.size(); ++k)
    a->elements[k].ptr_binary = cu_new_binary_1(xs[k].data(), uint32_t(xs[k].size()));
  qk_value_t v{};
  v.ptr_array = a;
  return {QK_BINARY_PTR_ARRAY, v};
}
inline Val handles(const std::vector<uint32_t>& xs) {
  qk_array_t* a = cu_new_array_1(QK_RSRC_HANDLE_PTR_ARRAY, uint32_t(xs.size()));
  for (size_t k = 0; k < xs.size(); ++k) {
    auto* h = static_cast<qk_resource_handle_t*>(malloc(sizeof(qk_resource_handle_t)));
    *h = handleOf(xs[k]);
    a->elements[k].ptr_rsrc_handle = h;
  }
  qk_value_t v{};
  v.ptr_array = a;
  return {QK_RSRC_HANDLE_PTR_ARRAY, v};
}

// Structured data of the values, moved in (the values are left empty).
inline Val sdOf(std::vector<Val> vals) {
  qk_structured_data_t* sd = cu_new_sd_1(uint32_t(vals.size()));
  for (size_t i = 0; i < vals.size(); ++i) {
    sd->elements[i].data_type = vals[i].type;
    sd->elements[i].value = vals[i].v;
    // The structured data owns the pointer from here on; `vals` is destroyed at the return and
    // would otherwise free it.
    vals[i].v = qk_value_t{};
  }
  qk_value_t v{};
  v.ptr_sd = sd;
  return {QK_SD_PTR, v};
}

// One field definition: name, type, display name, description, properties.
struct FieldDef {
  // The texts are borrowed, and the fixture keeps these definitions to build the templates again,
  // so they must stay valid until the last reopen(); string literals do.
  const char* name;
  qk_data_type_t type;
  uint32_t props = 0;
  uint32_t nameId = 0, descId = 0;
  const char* display = "";
  const char* description = "";
};
// Copies every text, so the result does not depend on `defs`. An empty list gives an array of no
// elements, not a null array.
inline Val fieldDefs(const std::vector<FieldDef>& defs) {
  qk_array_t* a = cu_new_array_1(QK_SD_PTR_ARRAY, uint32_t(defs.size()));
  for (size_t k = 0; k < defs.size(); ++k) {
    std::vector<Val> e;
    // The seven elements are read by position, so this order and these types must stay as they
    // are; each id comes before its default text.
    e.push_back(text(defs[k].name));
    e.push_back(u32(uint32_t(defs[k].type)));
    e.push_back(u32(defs[k].nameId));
    e.push_back(text(defs[k].display));
    e.push_back(u32(defs[k].descId));
    e.push_back(text(defs[k].description));
    e.push_back(u32(defs[k].props));
    Val sd = sdOf(std::move(e));
    a->elements[k].ptr_sd = sd.v.ptr_sd;
    // The array now holds the structured data; without this it would be freed at the end of each
    // pass.
    sd.v = qk_value_t{};
  }
  qk_value_t v{};
  v.ptr_array = a;
  return {QK_SD_PTR_ARRAY, v};
}

// The message of an error package, which is released ("" for none).
inline std::string messageOf(cu_error_t* e) {
  if (e == nullptr) return "";
  // The default text is the fallback when the lookup below gives nothing. It is copied, because
  // the package that holds it is released before the return.
  std::string m = e->cu_msg_default ? e->cu_msg_default : "";
  char* t = nullptr;
  if (cu_get_errmsg_1(e, &t) == 0 && t) m = t;
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
  return m;
}

// A subsystem that keeps what it was told.
class TestSubsystem : public audit::Subsystem {
 public:
  using audit::Subsystem::Subsystem;
  // One switch for both kinds of notification. reopen() builds new subsystems, so this flag is
  // false again afterwards and the two records below start empty.
  bool monitored = false;
  // Counts calls, not records.
  int added = 0;
  // One entry for each call, holding pairs of first and last numbers: {3, 5, 8, 8} means 3 to 5,
  // and 8 alone.
  std::vector<std::vector<int64_t>> removed;
  bool recordsAddedMonitored() const override { return monitored; }
  void recordsAdded() override { ++added; }
  bool recordsRemovedMonitored() const override { return monitored; }
  void recordsRemoved(const std::vector<int64_t>& r) override { removed.push_back(r); }
};

// An AuditLog under a private root with subsystems and templates made on demand; reopen()
// builds the same subsystems and templates again over the file, as a restart does.
class LogFixture : public ::testing::Test {
 protected:
  struct TemplateSpec {
    // The number that subsystem() returned, not a name.
    uint32_t subsystem;
    uint32_t id;
    std::vector<FieldDef> fields;
    uint32_t inserts;
    std::string format;
  };
  // The log is not opened here. Until open() is called, subsystem() and tmpl() only note what to
  // build.
  void SetUp() override {
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/IW/run/vk/ZOV.AuditRM"), 0755), 0);
    path = qk::path("/var/qk/IW/run/vk/ZOV.AuditRM/auditlog");
  }
  // Members are destroyed in reverse order of declaration, which would take the templates and
  // subsystems away before the log that points to them; closing here keeps the right order.
  void TearDown() override { close(); }

  // A subsystem (number = its place) with the given limits.
  uint32_t subsystem(const char* name, int64_t retention = 0, uint32_t limit = 2147483647u) {
    specsSS.push_back({name, retention, limit});
    uint32_t n = uint32_t(specsSS.size() - 1);
    // With a log already open the subsystem is entered at once; otherwise open() does it from the
    // list.
    if (log) enterSubsystem(n);
    return n;
  }
  // `ss` must come from an earlier subsystem() call, as enterTemplate looks the subsystem up by
  // that number.
  void tmpl(uint32_t ss, uint32_t id, std::vector<FieldDef> fields, uint32_t inserts = 0,
            std::string format = "text") {
    specsTP.push_back({ss, id, std::move(fields), inserts, std::move(format)});
    if (log) enterTemplate(specsTP.back());
  }
  // Subsystems go in before templates, which are added by subsystem name, and prepareFile comes
  // last so that it meets the file with all of them known. Call close() first when a log is open,
  // or the list of templates would gather a second set.
  audit::Prepared open() {
    log = std::make_unique<audit::AuditLog>(path);
    for (uint32_t i = 0; i < specsSS.size(); ++i) enterSubsystem(i);
    for (const auto& t : specsTP) enterTemplate(t);
    return log->prepareFile();
  }
  // The log goes first because it holds bare pointers to the others, then the templates, which
  // point to their subsystems. The spec lists stay, so open() can build all again. Pointers from
  // ss() are invalid afterwards, and a second call does nothing.
  void close() {
    log.reset();
    templates.clear();
    subsystems.clear();
  }
  audit::Prepared reopen() {
    close();
    return open();
  }
  TestSubsystem* ss(uint32_t n) { return subsystems[n].get(); }

  // Adds a record; "" on success, else the message of the error.
  std::string add(uint32_t s, int64_t time, uint32_t tid, std::vector<Val> fields,
                  uint32_t category = 0) {
    std::vector<Val> in;
    // Four fixed elements lead the input: time, category, template id and a zero. The template's
    // own fields follow from index 4, in the order of its definitions.
    in.push_back(i64(time));
    in.push_back(u32(category));
    in.push_back(u32(tid));
    in.push_back(u32(0));
    for (auto& f : fields) in.push_back(std::move(f));
    Val sd = sdOf(std::move(in));
    return messageOf(log->addRecord(ss(s), sd.v.ptr_sd));
  }
  // Records of a GetRecords (subsystem null: the class form), as copies.
  std::vector<Val> get(TestSubsystem* s, const char* match, uint32_t detail = 1,
                       std::string* error = nullptr, int* flushes = nullptr) {
    std::vector<Val> out;
    std::vector<Val> in;
    in.push_back(text(match));
    in.push_back(u32(detail));
    Val sd = sdOf(std::move(in));
    audit::RecordSink sink;
    sink.add = [&](const qk_structured_data_t* r) {
      qk_value_t from{}, to{};
      // The value type has no const pointer, so the const is cast away; the record serves only as
      // the source of the copy.
      from.ptr_sd = const_cast<qk_structured_data_t*>(r);
      EXPECT_EQ(cu_copy_value_1(QK_SD_PTR, &from, &to), 0);
      out.emplace_back(QK_SD_PTR, to);
    };
    sink.flush = [&] {
      if (flushes) ++*flushes;
    };
    std::string e = messageOf(log->getRecords(s, sd.v.ptr_sd, 0, "C", sink));
    // A caller that passes `error` checks the text itself, "" meaning success; for others an error
    // fails the test.
    if (error)
      *error = e;
    else
      EXPECT_EQ(e, "");
    return out;
  }
  // Sequence numbers of the records a GetRecords returns.
  std::vector<int64_t> seqs(TestSubsystem* s = nullptr, const char* match = "") {
    std::vector<int64_t> out;
    // Element 2 is the sequence number, after time and subsystem.
    for (auto& r : get(s, match, 0)) out.push_back(r.v.ptr_sd->elements[2].value.val_int64);
    return out;
  }
  uint32_t del(TestSubsystem* s, const char* match, std::string* error = nullptr) {
    std::vector<Val> in;
    in.push_back(text(match));
    Val sd = sdOf(std::move(in));
    uint32_t n = 0;
    std::string e = messageOf(log->deleteRecords(s, sd.v.ptr_sd, &n));
    if (error)
      *error = e;
    else
      EXPECT_EQ(e, "");
    return n;
  }
  // Times of the chain, in chain order.
  std::vector<int64_t> chainTimes() {
    // Held for the whole walk, since the offsets from chainLocked are good only while no writer
    // changes the chain.
    audit::AuditLog::Guard g(*log, false);
    std::vector<int64_t> out;
    for (uint32_t off : log->chainLocked()) out.push_back(log->record(off).time());
    return out;
  }

  qk::testing::TempRoot root;  // first: everything below lives under it
  std::string path;
  std::unique_ptr<audit::AuditLog> log;
  std::vector<std::unique_ptr<TestSubsystem>> subsystems;
  std::vector<std::unique_ptr<audit::Template>> templates;

 private:
  struct SSSpec {
    std::string name;
    int64_t retention;
    uint32_t limit;
  };
  void enterSubsystem(uint32_t n) {
    const SSSpec& s = specsSS[n];
    // Makes room for index n, so that a subsystem's place in the vector is its number in the log.
    if (subsystems.size() <= n) subsystems.resize(n + 1);
    subsystems[n] =
        std::make_unique<TestSubsystem>(s.name.c_str(), n, "test.cat", 1, 1, s.retention, s.limit);
    log->setSSIndexEntry(n, subsystems[n].get());
  }
  // The log gets a bare pointer and the fixture owns the template. The builder refers to `defs`
  // and `t` on this stack, so it may run only during addTemplate.
  void enterTemplate(const TemplateSpec& t) {
    Val defs = fieldDefs(t.fields);
    TestSubsystem* s = ss(t.subsystem);
    templates.emplace_back(log->addTemplate(s->name().c_str(), t.id, [&](audit::Subsystem* in) {
      return new audit::Template(in, t.id, 1, t.format.c_str(), t.inserts, defs.v.ptr_array);
    }));
  }
  // The place in this list is the subsystem number, so entries must not be removed or reordered:
  // the file's records would meet other subsystems after a reopen().
  std::vector<SSSpec> specsSS;
  std::vector<TemplateSpec> specsTP;
};

}  // namespace audit_test
