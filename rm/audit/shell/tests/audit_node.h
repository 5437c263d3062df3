// The audit-log manager in a test node: qord, ZOV.AuditRMd spawned in the node, a session,
// and helpers that define subsystems and templates and add and list records as the
// event-response manager does.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_types.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "testing/testrm/rm_node.h"

namespace audittest {

using qk::testing::Node;
using qk::testing::RmNode;
using qk::testing::RunResult;

// The condition is tried before the clock is read, so it runs at least once even with ms = 0. The
// wait can exceed ms by one 50 ms pause plus the time the condition itself takes.
template <class P>
bool eventually(P pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The text is a heap copy, so the caller owns it and can release it with cu_free_value_1 like any
// other value.
inline qk_value_t textValue(const char* s) {
  qk_value_t v{};
  v.ptr_char = strdup(s);
  return v;
}
inline qk_value_t u32Value(uint32_t x) {
  qk_value_t v{};
  v.val_uint32 = x;
  return v;
}

// A field definition of the event-response manager's form.
struct Field {
  const char* name;
  qk_data_type_t type;
  const char* display;
};

// 2024-01-02 03:04:05 UTC in microseconds, and times after it.
constexpr int64_t kT0 = 1704164645LL * 1000000;

// The helpers talk to the manager through the one session that SetUp opens last. They mostly
// report errors as text, with "" for success, so a test can compare a refusal with the message it
// expects.
class AuditNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(n.ok());
    // With an error code passed, a link that already exists does not throw and end the setup.
    std::error_code ec;
    std::filesystem::create_symlink(Node::bin("ZOV.AuditRMd"),
                                    n.path("/usr/sbin/talm/bin/ZOV.AuditRMd"), ec);
    ASSERT_EQ(qk::make_dirs(n.path("/var/qk/IW/run/vk/ZOV.AuditRM"), 0755), 0);
    // The manager holds its lock before qord starts, because startManager waits for it. The
    // session comes after both, since it needs qord to answer.
    ASSERT_TRUE(startManager()) << log();
    ASSERT_GT(n.start_qord(), 0) << log();
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the session may never have been opened.
    if (s) vk_end_session_1(s);
  }
  bool startManager() {
    manager = n.node().spawn({Node::bin("ZOV.AuditRMd")});
    // A process id shows only that the process was spawned. The lock shows that the manager is up,
    // and the wait for it ends after 20 seconds.
    return manager > 0 && Node::poll_until([&] { return n.manager_locked("ZOV.AuditRM"); }, 20000);
  }
  std::string log() { return n.node().log() + "\n--- qord\n" + n.default_log(); }
  RunResult cmd(std::vector<std::string> argv) {
    // The caller gives the bare program name as the first element, so the list must not be empty.
    argv[0] = Node::bin(argv[0]);
    // The fixed time zone and locale keep printed times and messages the same on each machine.
    return qk::testing::run_program(argv, 60000, {"QK_ROOT=" + n.root(), "TZ=UTC", "LC_ALL=C"});
  }

  qk_resource_handle_t defineSubsystem(const char* name) {
    vk_attribute_t a[4] = {
        {const_cast<char*>("Name"), 0, QK_CHAR_PTR, textValue(name)},
        {const_cast<char*>("MessageCatalog"), 3, QK_CHAR_PTR, textValue("ZOV.ERrm.cat")},
        {const_cast<char*>("MessageSet"), 4, QK_UINT32, u32Value(1)},
        {const_cast<char*>("DescriptionId"), 5, QK_UINT32, u32Value(38)}};
    vk_define_rsrc_rsp_t* r = nullptr;
    EXPECT_EQ(vk_define_resource_bp_1(s, &r, "ZOV.AuditLog", a, 4, nullptr), 0);
    qk_resource_handle_t h{};
    if (r) {
      // The return code covers the call as a whole, while the response carries the error of the
      // resource itself, so both are checked. A null message is replaced because it must not be
      // streamed.
      EXPECT_EQ(r[0].vk_error.vk_errnum, 0) << (r[0].vk_error.vk_error_msg ?: "");
      h = r[0].vk_rsrc_hndl;
    }
    vk_free_response_1(r);
    // The values are owned here and released by their type after the blocking call; the attribute
    // names are literals and are not freed.
    for (auto& x : a) cu_free_value_1(x.vk_at_dtype, &x.vk_at_value);
    return h;
  }
  // A template as the event-response manager defines its own; "" or the error text. The format
  // text is the default of message `msgId` of the subsystem's catalog, which wins when it has it.
  std::string defineTemplate(const char* ss, uint32_t id, const char* format,
                             const std::vector<Field>& fields, uint32_t msgId = 85) {
    qk_array_t* defs = cu_new_array_1(QK_SD_PTR_ARRAY, uint32_t(fields.size()));
    for (size_t k = 0; k < fields.size(); ++k) {
      qk_structured_data_t* d = cu_new_sd_1(7);
      // A definition has seven elements of exactly these types; the schema tests show that six
      // elements or another type are refused. The name goes into element 0, the type code into 1
      // and the display text into 3, while 2, 4 and 6 get a type but no value here.
      qk_data_type_t shape[7] = {QK_CHAR_PTR, QK_UINT32,   QK_UINT32, QK_CHAR_PTR,
                                 QK_UINT32,   QK_CHAR_PTR, QK_UINT32};
      for (int e = 0; e < 7; ++e) d->elements[e].data_type = shape[e];
      d->elements[0].value.ptr_char = strdup(fields[k].name);
      d->elements[1].value.val_uint32 = uint32_t(fields[k].type);
      d->elements[3].value.ptr_char = strdup(fields[k].display);
      d->elements[5].value.ptr_char = strdup("");
      defs->elements[k].ptr_sd = d;
    }
    qk_value_t dv{};
    // From here the array belongs to the attribute list, and the loop after the call frees it with
    // its definitions and their strings.
    dv.ptr_array = defs;
    vk_attribute_t a[5] = {
        {const_cast<char*>("TemplateId"), 2, QK_UINT32, u32Value(id)},
        {const_cast<char*>("Subsystem"), 3, QK_CHAR_PTR, textValue(ss)},
        {const_cast<char*>("FieldDefinitions"), 4, QK_SD_PTR_ARRAY, dv},
        {const_cast<char*>("FormatMessageId"), 5, QK_UINT32, u32Value(msgId)},
        {const_cast<char*>("FormatMessageText"), 6, QK_CHAR_PTR, textValue(format)}};
    vk_define_rsrc_rsp_t* r = nullptr;
    // This text stays if the call fails or brings no response; otherwise it is replaced by the
    // resource's error or by "".
    std::string out = "call failed";
    if (vk_define_resource_bp_1(s, &r, "ZOV.AuditLogTemplate", a, 5, nullptr) == 0 && r)
      out = r[0].vk_error.vk_errnum ? (r[0].vk_error.vk_error_msg ?: "error") : "";
    vk_free_response_1(r);
    for (auto& x : a) cu_free_value_1(x.vk_at_dtype, &x.vk_at_value);
    return out;
  }
  // AddRecord on a subsystem with text fields: "" or the error text.
  std::string add(const qk_resource_handle_t& h, int64_t time, uint32_t tid, uint32_t category,
                  const std::vector<const char*>& texts) {
    // Four fixed elements come before the texts: time, category, template id and a number that
    // gets no value here. Two texts therefore make six elements, with the first text at index 4.
    qk_structured_data_t* in = cu_new_sd_1(uint32_t(4 + texts.size()));
    in->elements[0] = {QK_INT64, 0, {}};
    in->elements[0].value.val_int64 = time;
    for (int i = 1; i < 4; ++i) in->elements[i].data_type = QK_UINT32;
    in->elements[1].value.val_uint32 = category;
    in->elements[2].value.val_uint32 = tid;
    for (size_t i = 0; i < texts.size(); ++i) {
      in->elements[4 + i].data_type = QK_CHAR_PTR;
      in->elements[4 + i].value.ptr_char = strdup(texts[i]);
    }
    // This remains if the call succeeds but the callback never runs, which keeps that case apart
    // from "call failed" and from success.
    std::string out = "no answer";
    int rc = vk_invoke_action_bc_1(
        s,
        [](vk_session_t, vk_action_rsp_t* r, void* arg) {
          auto* o = static_cast<std::string*>(arg);
          *o = r[0].vk_error.vk_errnum ? (r[0].vk_error.vk_error_msg ?: "error") : "";
          vk_free_response_1(r);
        },
        &out, &h, "AddRecord", in);
    if (rc != 0) out = "call failed";
    // Wrapping the structure in a value lets one call free it together with the copied texts.
    qk_value_t v{};
    v.ptr_sd = in;
    cu_free_value_1(QK_SD_PTR, &v);
    return out;
  }
  std::string setAttr(const qk_resource_handle_t& h, const char* name, int id, uint32_t value) {
    vk_attribute_t a{const_cast<char*>(name), id, QK_UINT32, u32Value(value)};
    vk_set_rsp_t* r = nullptr;
    std::string out = "call failed";
    // Errors are looked for at three levels: the call, the resource, and the count of attribute
    // errors, which can be set while the resource itself reports none.
    if (vk_set_handle_bp_1(s, &r, &h, &a, 1) == 0 && r)
      out = r[0].vk_error.vk_errnum ? (r[0].vk_error.vk_error_msg ?: "error")
                                    : (r[0].vk_error_count ? "attribute refused" : "");
    vk_free_response_1(r);
    return out;
  }
  // The sequence numbers of every record, by the class's GetRecords.
  std::vector<int64_t> sequences(std::vector<int64_t>* times = nullptr) {
    qk_structured_data_t* in = cu_new_sd_1(2);
    in->elements[0].data_type = QK_CHAR_PTR;
    in->elements[0].value.ptr_char = strdup("");
    in->elements[1].data_type = QK_UINT32;
    struct Out {
      std::vector<int64_t> seqs, times;
    } out;
    vk_invoke_class_action_bc_2(
        s,
        [](vk_session_t, vk_class_action_rsp_2_t* r, void* arg) {
          auto* o = static_cast<Out*>(arg);
          // Elements 0 and 2 are the time and the sequence number, in the order of the common
          // fields. Both lists grow together, so equal positions belong to one record, and further
          // responses are appended.
          for (uint32_t i = 0; i < r[0].vk_sd_count; ++i) {
            o->times.push_back(r[0].vk_sds[i]->elements[0].value.val_int64);
            o->seqs.push_back(r[0].vk_sds[i]->elements[2].value.val_int64);
          }
          vk_free_response_1(r);
        },
        &out, "ZOV.AuditLog", "GetRecords", nullptr, 0, in);
    qk_value_t v{};
    v.ptr_sd = in;
    cu_free_value_1(QK_SD_PTR, &v);
    if (times) *times = out.times;
    return out.seqs;
  }
  // The records of the event-response manager's kind used below.
  void ermSubsystem() {
    // The subsystem comes first because both templates name it. A failed ASSERT leaves just this
    // function, so the calling test continues unless it checks for the failure.
    errm = defineSubsystem("ERRM");
    ASSERT_EQ(defineTemplate("ERRM", 1, "Monitoring of condition %1$s is started successfully.\n",
                             {{"ConditionName", QK_CHAR_PTR, "Condition Name"}}),
              "");
    // The text has two inserts but the template three fields: ErrorMsg is kept in the record
    // without appearing in the formatted message.
    ASSERT_EQ(defineTemplate("ERRM", 32, "Error detected during monitoring for %1$s on %2$s.\n",
                             {{"ConditionName", QK_CHAR_PTR, "Condition Name"},
                              {"Node", QK_CHAR_PTR, "Node"},
                              {"ErrorMsg", QK_CHAR_PTR, "Error Message"}},
                             103),
              "");
  }

  RmNode n;
  vk_session_t s = nullptr;
  // Stays -1 until startManager has spawned the process.
  pid_t manager = -1;
  qk_resource_handle_t errm{};
};

}  // namespace audittest
