// A manager control point with the two audit classes over a private root, and helpers that
// call the control points as the framework does and read their answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_msg.h"
#include "platform/pmsg/pmsg.h"
#include "rm/audit/cp/audit_attrs.h"
#include "rm/audit/cp/auditlog_cp.h"
#include "rm/audit/cp/template_cp.h"
#include "rm/audit/log/tests/audit_fixture.h"
#include "testing/temp_root.h"

namespace audit_cp_test {

using namespace talm_rmf;
using namespace audit_cp;
using namespace audit_test;

// Calls the two audit classes directly in the test process, with no client or messaging in
// between. Each test gets an Rmcp with both class control points, started in SetUp and stopped in
// TearDown. A helper builds a row or structured data from owning Val objects, hands it to a
// control point with a fresh response object, checks that the response was completed within the
// call, and copies the answer out before the response is destroyed. A subsystem has to be defined
// before the templates that name it. Handles stay usable over restart(), but control point
// pointers do not.
inline const RMClassEntry kClasses[] = {
    {"ZOV.AuditLog", 30}, {"ZOV.AuditLogTemplate", 31}, {nullptr, 0}};

// cleanup() is called from this destructor, so it runs while the RMRmcp base is still whole.
struct Rmcp : RMRmcp {
  Rmcp() : RMRmcp("ZOV.AuditRM", 1, kClasses, 3, 0) {}
  ~Rmcp() override { cleanup(); }
};

// Sends nothing on. The entries stay in the response object, where the helpers read them after the
// call returns.
inline auto noSend = [](RMResponse&, bool) {};

// The text of an error package ("" for none).
inline std::string textOf(const cu_error_t* e) {
  if (e == nullptr) return "";
  char* t = nullptr;
  // The default text is the fallback and stays in place when cu_get_errmsg_1 fails. The formatted
  // text is copied into out before t is released.
  std::string out = e->cu_msg_default ? e->cu_msg_default : "";
  if (cu_get_errmsg_1(e, &t) == 0 && t) out = t;
  cu_rel_errmsg_1(t);
  return out;
}

// A protocol locale block whose LC_MESSAGES is `messages` (the rest "C").
inline std::string localeBlock(const char* messages) {
  // The locale struct takes non-const char pointers, hence the local arrays; they need to live
  // only until the block is built below.
  char c[] = "C", cs[] = "UTF-8";
  cu_locale_info_t info{};
  info.cu_codeset = cs;
  info.cu_lc_ctype = info.cu_lc_collate = info.cu_lc_time = info.cu_lc_numeric =
      info.cu_lc_monetary = c;
  info.cu_lc_messages = const_cast<char*>(messages);
  uint32_t size = 0;
  // The first call yields the size and the second fills the buffer. The block is binary, so it
  // travels as a std::string with its length and must not be treated as a C string.
  qk_pmsg_size_locale_info_1(&info, &size);
  std::string block(size, '\0');
  qk_pmsg_build_locale_info_1(&info, block.data(), size);
  return block;
}

// One attribute value to define or set, owning what it holds.
struct Attr {
  int id;
  Val v;
};
// Copies the raw values only, so pointers in the row still belong to attrs. The attrs vector must
// outlive each use of the returned row.
inline std::vector<rm_attribute_value> rowOf(const std::vector<Attr>& attrs) {
  std::vector<rm_attribute_value> out;
  for (const Attr& a : attrs) out.push_back({a.id, a.v.type, a.v.v});
  return out;
}

class CpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT returns before start(), so no control point is built on an incomplete root.
    // TearDown still runs then, and resetting the empty rmcp does nothing.
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/IW/run/vk/ZOV.AuditRM"), 0755), 0);
    start();
  }
  void TearDown() override { stop(); }
  // The order matters: the template class needs the ZOV.AuditLog class of the same rmcp, whose
  // subsystems own the stored templates it rebuilds. prepareFile() follows once both classes
  // exist.
  void start() {
    rmcp = std::make_unique<Rmcp>();
    logs = new AuditLogRccp("ZOV.AuditLog", RM_OBJECT_TYPE_DEFAULT, rmcp.get());
    templates =
        new AuditLogTemplateRccp("ZOV.AuditLogTemplate", RM_OBJECT_TYPE_DEFAULT, rmcp.get());
    logs->prepareFile();
  }
  // logs and templates keep their old values here and must not be used until start() sets them
  // again.
  void stop() { rmcp.reset(); }
  // Simulates a new process over the same root, so what was stored is loaded again. Fetch
  // AuditLogRcp and AuditLogTemplateRcp pointers anew by handle afterwards.
  void restart() {
    stop();
    start();
  }
  uint64_t node() { return rmcp->getNodeId(); }

  // Defines a subsystem: its handle, or the error text in *error.
  qk_resource_handle_t defineSS(const std::vector<Attr>& attrs, std::string* error = nullptr) {
    RMDefineResourceResponse r(0, "", noSend);
    auto row = rowOf(attrs);
    logs->defineResource(&r, nullptr, row.data(), unsigned(row.size()));
    EXPECT_TRUE(r.isDone());
    // A caller that passes no error string expects success, so an error fails the test here. With
    // a string, the caller judges the text and should not rely on the returned handle.
    if (error)
      *error = textOf(r.error());
    else
      EXPECT_EQ(textOf(r.error()), "");
    return r.handle();
  }
  // Gives exactly the four required attributes, so node list, retention and size limit take their
  // defaults.
  qk_resource_handle_t subsystem(const char* name, const char* catalog = "test.cat",
                                 uint32_t descriptionId = 1) {
    std::vector<Attr> a;
    a.push_back({kLogName, text(name)});
    a.push_back({kLogMessageCatalog, text(catalog)});
    a.push_back({kLogMessageSet, u32(1)});
    a.push_back({kLogDescriptionId, u32(descriptionId)});
    return defineSS(std::move(a));
  }
  qk_resource_handle_t defineTP(const std::vector<Attr>& attrs, std::string* error = nullptr) {
    RMDefineResourceResponse r(0, "", noSend);
    auto row = rowOf(attrs);
    templates->defineResource(&r, nullptr, row.data(), unsigned(row.size()));
    EXPECT_TRUE(r.isDone());
    if (error)
      *error = textOf(r.error());
    else
      EXPECT_EQ(textOf(r.error()), "");
    return r.handle();
  }
  // Supplies the five attributes a template definition requires. The fields may be empty, as in
  // the removal test.
  std::vector<Attr> templateAttrs(const char* ss, uint32_t id, std::vector<FieldDef> fields,
                                  const char* format = "%1$s happened") {
    std::vector<Attr> a;
    a.push_back({kTpTemplateId, u32(id)});
    a.push_back({kTpSubsystem, text(ss)});
    a.push_back({kTpFieldDefinitions, fieldDefs(fields)});
    a.push_back({kTpFormatMessageId, u32(2)});
    a.push_back({kTpFormatMessageText, text(format)});
    return a;
  }
  qk_resource_handle_t tmpl(const char* ss, uint32_t id, std::vector<FieldDef> fields,
                            const char* format = "%1$s happened") {
    return defineTP(templateAttrs(ss, id, std::move(fields), format));
  }
  // Gives null when the lookup finds nothing or finds another type, so tests of a doubtful handle
  // check the result first.
  AuditLogRcp* ssRcp(const qk_resource_handle_t& h) {
    return dynamic_cast<AuditLogRcp*>(logs->findRcpByHandle(&h));
  }
  AuditLogTemplateRcp* tpRcp(const qk_resource_handle_t& h) {
    return dynamic_cast<AuditLogTemplateRcp*>(templates->findRcpByHandle(&h));
  }
  // Removes resources of a class: one error text per handle ("" removed).
  std::vector<std::string> undefine(RMRccp* cls, std::vector<qk_resource_handle_t> hs) {
    RMUndefineResourcesResponse r(0, "", noSend);
    cls->undefineResources(&r, nullptr, hs.data(), unsigned(hs.size()));
    EXPECT_TRUE(r.isDone());
    std::vector<std::string> out;
    // A removed resource also has an entry, with a null error that textOf turns into "".
    for (const auto& e : r.entries()) out.push_back(textOf(e.error.get()));
    return out;
  }

  // An action answer: results (copied) and error texts, across the partial answers.
  struct Answer {
    std::vector<Val> results;
    std::vector<std::string> errors;
    // Counts the partial sends before the last one: twelve results sent in tens give 1.
    int flushes = 0;
  };
  // The sender keeps the pointer, so the Answer must outlive the response. It appends on each
  // send, which joins the partial answers in order. The cast holds because only RMActionResponse
  // objects are given this sender.
  static RMResponse::Sender collect(Answer* a) {
    return [a](RMResponse& r, bool last) {
      if (!last) ++a->flushes;
      for (const auto& e : static_cast<RMActionResponse&>(r).entries()) {
        if (e.error.get()) a->errors.push_back(textOf(e.error.get()));
        if (e.result) {
          qk_value_t from{}, to{};
          from.ptr_sd = e.result;
          // Copied because the entry's result belongs to the response; the Val in results then
          // owns the copy.
          cu_copy_value_1(QK_SD_PTR, &from, &to);
          a->results.emplace_back(QK_SD_PTR, to);
        }
      }
    };
  }
  // input is taken by value so that the structured data stays alive until the action has returned.
  Answer classAction(int id, Val input) {
    Answer a;
    RMActionResponse r(0, "", collect(&a));
    logs->invokeClassAction(&r, id, input.v.ptr_sd);
    EXPECT_TRUE(r.isDone());
    return a;
  }
  Answer action(const qk_resource_handle_t& h, int id, Val input, const std::string& locale = "") {
    Answer a;
    RMActionResponse r(0, locale, collect(&a));
    ssRcp(h)->invokeAction(&r, id, input.v.ptr_sd);
    EXPECT_TRUE(r.isDone());
    return a;
  }
  // The input is positional: the match expression is element 0 and the detail level element 1.
  static Val getInput(const char* match, uint32_t detail = 1) {
    std::vector<Val> in;
    in.push_back(text(match));
    in.push_back(u32(detail));
    return sdOf(std::move(in));
  }
  static Val deleteInput(const char* match) {
    std::vector<Val> in;
    in.push_back(text(match));
    return sdOf(std::move(in));
  }
  // An AddRecord input: time, category, template id, source node, then the fields.
  static Val record(int64_t time, uint32_t tid, std::vector<Val> fields, uint32_t category = 0) {
    std::vector<Val> in;
    in.push_back(i64(time));
    in.push_back(u32(category));
    in.push_back(u32(tid));
    in.push_back(u32(7));
    for (auto& f : fields) in.push_back(std::move(f));
    return sdOf(std::move(in));
  }

  // Attribute values of a resource: per asked id, its value (copied) or error text.
  struct Values {
    std::vector<int> ids;
    std::vector<Val> values;
    std::vector<std::string> errors;
  };
  Values attrs(RMRcp* rcp, std::vector<int> ids, const std::string& locale = "") {
    RMAttributeValueResponse r(0, locale, noSend);
    rcp->getAttributeValues(&r, ids.data(), unsigned(ids.size()));
    EXPECT_TRUE(r.isDone());
    Values out;
    for (const auto& e : r.entries()) {
      out.ids.push_back(e.id);
      out.errors.push_back(textOf(e.error.get()));
      qk_value_t copy{};
      if (!e.error.get()) cu_copy_value_1(e.type, &e.value, &copy);
      // A failed entry gets a QK_NONE placeholder, so that one index fits ids, values and errors.
      out.values.emplace_back(e.error.get() ? QK_NONE : e.type, copy);
    }
    return out;
  }
  // Returns the texts of the response's entries. An accepted attribute gets no entry, so an empty
  // vector means that everything was set.
  std::vector<std::string> set(RMRcp* rcp, std::vector<Attr> values) {
    RMAttributeIdResponse r(0, "", noSend);
    auto row = rowOf(values);
    rcp->setAttributeValues(&r, row.data(), unsigned(row.size()));
    EXPECT_TRUE(r.isDone());
    std::vector<std::string> out;
    for (const auto& e : r.entries()) out.push_back(textOf(e.error.get()));
    return out;
  }

  // Declared before rmcp, so it is destroyed after it and the directory outlasts the control
  // points that have files in it.
  qk::testing::TempRoot root;
  std::unique_ptr<Rmcp> rmcp;
  AuditLogRccp* logs = nullptr;
  AuditLogTemplateRccp* templates = nullptr;
};

}  // namespace audit_cp_test
