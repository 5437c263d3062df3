// Validation through the real daemon: each refused form of a command gets its error number and
// message; ordered groups answer every command; groups that may not be sent at all close the
// connection.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_raw.h"
#include "platform/vk/vk_rec.h"
#include "qord/client/tests/qord_node.h"

namespace {

using qordtest::QordNode;
using Bytes = vkrec::Bytes;

// Shared by the whole suite: made once before its first test, deleted after its last. A test that
// stops this daemon breaks those that follow it.
QordNode* node;
std::string host;  // the node's first host name
// Read from the node's own file in SetUpTestSuite. handle() builds resource handles from it, so no
// handle may be built before that has run, for instance in a global initializer.
uint64_t node_id;

// Fixture around one daemon for the suite and one session for each test. A test builds command
// records, sends them through group() and reads back one vector of responses per command, in the
// order the commands were added.
class Validation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node = new QordNode;
    ASSERT_TRUE(node->start("", "", "qord_client_daemon")) << node->node.log() << node->log();
    char h[256];
    gethostname(h, sizeof h);
    host = h;
    std::string id = qk::testing::read_file(node->root("/var/qk/cfg/qk_node_id"));
    // The file holds the id as hexadecimal text, hence base 16. stoull throws if the text does not
    // begin with a number.
    node_id = std::stoull(id, nullptr, 16);
  }
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
  }
  // Every test starts on a fresh version 19 session, so a connection lost in one test cannot reach
  // the next. A test that needs another version ends this session and puts its own in `s`.
  void SetUp() override {
    setenv("QK_ROOT", node->root.dir().c_str(), 1);
    s = open(19);
    ASSERT_NE(s, nullptr);
  }
  // `s` is null when open() failed. A test that replaced `s` leaves the replacement here to be
  // ended.
  void TearDown() override {
    if (s) vk_end_session_1(s);
  }
  // The return code of the start call is not looked at: callers check the handle, which stays null
  // unless the call sets it. `v` is a local array that `p` points to, so the parameters serve this
  // one call only.
  static vk_session_t open(uint32_t version) {
    uint32_t v[1] = {version};
    vk_session_params_t p{};
    p.versions = v;
    // Version 16 is asked for by naming no version at all: count 0, with `v` ignored. Any other
    // number is sent as a list of one, so open(17) passes {17}.
    p.version_count = version == 16 ? 0 : 1;
    p.protection = 1;
    p.timeout_ms = 10000;
    vk_session_t s = nullptr;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    vk_start_session_ext_1(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &p, &s);
    return s;
  }
  // Sends a group; the responses of each command.
  int group(const std::vector<Bytes>& recs, std::vector<std::vector<vk_response_t>>* out,
            bool ordered = false) {
    // Returns the library's code. 0 means the group was answered, even if with refusals;
    // VK_ECONNLOST means the daemon closed the connection. If the group cannot be started, `out`
    // is left as it was, so check the code before indexing it.
    vk_cmd_grp_t g;
    if (int rc =
            vk_start_cmd_grp_1(s, ordered ? VK_CMD_GRP_OPTS_ORDERED : VK_CMD_GRP_OPTS_NONE, &g))
      return rc;
    // The library gets the address of each element and fills it in by the time the wait returns,
    // so both vectors take their full size here and must not grow afterwards. Elements start as
    // null and 0, so a command without an answer yields an empty vector below.
    std::vector<vk_response_t*> arrays(recs.size());
    std::vector<uint32_t> counts(recs.size());
    for (size_t i = 0; i < recs.size(); ++i)
      vk_add_cmd_1(g, recs[i].data(), uint32_t(recs[i].size()), &arrays[i], &counts[i]);
    // The code is kept rather than returned at once: `out` gets its entry per command after a
    // failed send too, and the lost-connection test indexes it.
    int rc = vk_send_cmd_grp_wait_1(g);
    out->clear();
    for (size_t i = 0; i < recs.size(); ++i) {
      // A shallow copy: the copied structs still point at the message and record that came with
      // the array. The array therefore goes into `keep` instead of being freed here.
      out->emplace_back(arrays[i], arrays[i] + counts[i]);
      keep.push_back(arrays[i]);
    }
    return rc;
  }
  // Runs after TearDown, when the test body can no longer use a response. Each test has its own
  // fixture object, so arrays do not pile up across the suite.
  ~Validation() override {
    for (vk_response_t* a : keep) vk_free_response_1(a);
  }
  // Either null or a session not yet ended, since TearDown ends whatever it finds here. group()
  // sends on this session and takes no other.
  vk_session_t s = nullptr;
  std::vector<vk_response_t*> keep;
};

// Builds a handle on this node. Class 100 (0x64) gives the header word 0x4064, and a node id of
// 0x1122334455667788 gives the id words 0x11223344, 0x55667788, r, r. In these tests 100 goes with
// ZOV.Test and 20 with ZOV.Host, as the expected messages show.
qk_resource_handle_t handle(uint16_t cls, uint32_t r = 1) {
  return qk_resource_handle_t{
      uint16_t(cls | 0x4000), 0, {uint32_t(node_id >> 32), uint32_t(node_id), r, r}};
}

// The value is marked QK_INT32 whatever the attribute's real type is. The wrong-type case depends
// on this: it gives the attribute Uint32 an int32 value.
vkrec::AttrValue int32(const char* name, int32_t v) {
  qk_value_t x;
  x.val_int32 = v;
  return {name, QK_INT32, x};
}

// One row of the table below: a single command and the answer it must get. The text is compared
// whole, up to its closing newline.
struct Refusal {
  const char* what;
  Bytes record;
  uint32_t error;
  std::string text;  // the message as the client sees it ("" : only the number is checked)
};

// Every record travels alone in an unordered group, so no answer is coloured by another command.
// All rows share one session, which also shows that a refusal leaves the connection usable: if it
// did not, the next row's group would fail.
TEST_F(Validation, EachRefusedFormGetsItsErrorAndText) {
  qk_resource_handle_t h = handle(100);
  qk_structured_data_t* none = nullptr;
  std::vector<Refusal> cases = {
      {"unknown class", vkrec::enumerate("ZOV.Nothing", nullptr), qorp::kErrClassUndefined,
       "2610-301 The resource class name ZOV.Nothing is not defined.\n"},
      {"no class name", vkrec::enumerate(nullptr, nullptr), qorp::kErrClassNameMissing,
       "2610-330 The resource class name is not specified in the command\n"},
      {"empty class name", vkrec::enumerate("", nullptr), qorp::kErrClassNameMissing,
       "2610-330 The resource class name is not specified in the command\n"},
      {"class without resources", vkrec::enumerate("ZOV.TALMParameters", nullptr),
       qorp::kErrClassNoResources,
       "2610-353 The command specified one or more resources but the class ZOV.TALMParameters "
       "does not support resources.\n"},
      {"selection naming an unknown attribute", vkrec::enumerate("ZOV.Test", "Nothing == 1"),
       0x60009, ""},
      {"selection that does not parse", vkrec::enumerate("ZOV.Test", "Name == "), 0x60001, ""},
      {"handle of no class", vkrec::query_handle(true, handle(4000), {}), qorp::kErrBadHandle,
       "2610-350 The specified resource handle is incorrect.\n"},
      {"undefined attribute name", vkrec::query_handle(true, h, {"Name", "Nothing"}),
       qorp::kErrAttrUndefined,
       "2610-343 The attribute array contains an undefined attribute name at index 1: Nothing.\n"},
      {"empty attribute name", vkrec::query_handle(true, h, {""}), qorp::kErrAttrNull,
       "2610-342 The attribute array contains either a NULL pointer or a NULL attribute name at "
       "index 0.\n"},
      {"duplicate attribute name", vkrec::query_handle(true, h, {"Name", "Name"}),
       qorp::kErrAttrDuplicate,
       "2610-337 The attribute array contains a duplicate attribute name at index 1: Name.\n"},
      {"quantum attribute in a dynamic query", vkrec::query_handle(false, h, {"Event"}),
       qorp::kErrQueryQuantum,
       "2610-356 A query dynamic attribute command specified a quantum dynamic attribute name at "
       "index 0: Event.\n"},
      {"dynamic attribute in a persistent query", vkrec::query_handle(true, h, {"OpState"}),
       qorp::kErrAttrUndefined,
       "2610-343 The attribute array contains an undefined attribute name at index 0: OpState.\n"},
      {"attribute value of the wrong type", vkrec::set_handle(h, {int32("Uint32", 1)}),
       qorp::kErrAttrType,
       "2610-352 The attribute array contains an incorrect type for the attribute Uint32 at "
       "index 0.\n"},
      {"set without values", vkrec::set_handle(h, {}), qorp::kErrNoAttrsGiven,
       "2610-358 No attributes are specified in the command. The class is ZOV.Test.\n"},
      {"class attributes of a subdivided class", vkrec::set_class("ZOV.Test", {int32("Limit", 1)}),
       qorp::kErrClassDivided,
       "2610-359 The persistent attributes of the class ZOV.Test cannot be set since the class is "
       "MtypDivided\n"},
      {"define on a class that cannot define", vkrec::define("ZOV.Host", {}, none),
       qorp::kErrCmdNotSupported,
       "2610-336 The class ZOV.Host does not support the specified command.\n"},
      {"node name that is not this node",
       [] {
         // The name is a heap copy and not a literal, because the whole value is handed to
         // cu_free_value_1 below.
         qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, 1);
         a->elements[0].ptr_char = strdup("elsewhere");
         qk_value_t v;
         v.ptr_array = a;
         // The record has to be built before the value is freed, since define reads the name out
         // of the array.
         Bytes r = vkrec::define("ZOV.Test", {{"NodeNameList", QK_CHAR_PTR_ARRAY, v}}, nullptr);
         cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
         return r;
       }(),
       qorp::kErrNodeNameUnknown,
       "2610-377 A command argument specified the node name elsewhere, but this is not a "
       "configured node name.\n"},
      {"structured-data use 8", vkrec::qdef(qorp::kCmdQdefSd, 0, "ZOV.Test", 8, {}),
       qorp::kErrSdUse, "2610-361 An incorrect sd_use argument was specified.\n"},
      {"structured-data use 9 with a name", vkrec::qdef(qorp::kCmdQdefSd, 0, "ZOV.Test", 9, {"x"}),
       qorp::kErrNameCount, "2610-362 An incorrect name count was specified in the command.\n"},
      {"structured data of an attribute that has none",
       vkrec::qdef(qorp::kCmdQdefSd, 0, "ZOV.Test", 1, {"Int32"}), qorp::kErrAttrNotSd,
       "2610-364 The attribute array contains an attribute name at index 0 that is not a "
       "Structured Data type: Int32.\n"},
      {"no structured data for the use", vkrec::qdef(qorp::kCmdQdefSd, 0, "ZOV.Test", 10, {}),
       qorp::kErrNoSdForUse,
       "2610-363 No Structured Data for the specified use are defined for class ZOV.Test.\n"},
      {"valid-value use 6", vkrec::qdef(qorp::kCmdQdefVv, 0, "ZOV.Test", 6, {}), qorp::kErrVvUse,
       "2610-369 An incorrect vv_use argument was specified.\n"},
      {"undefined action", vkrec::invoke_handle(qorp::kCmdInvoke, h, "Nothing", nullptr),
       qorp::kErrActionUndefined,
       "2610-366 The action array contains an undefined action name at index 0: Nothing.\n"},
      {"no action name", vkrec::invoke_handle(qorp::kCmdInvoke, h, "", nullptr),
       qorp::kErrActionNull,
       "2610-365 The action array contains either a NULL pointer or a NULL action name at index "
       "0.\n"},
      {"class action on a node that is not this one",
       vkrec::invoke_class(qorp::kCmdClassInvoke, "ZOV.Test", "Echo", nullptr, {"elsewhere"}),
       qorp::kErrNodeNameUnknown,
       "2610-379 An invoke class action command argument specified the node name elsewhere, but "
       "this is not a configured node name.\n"},
      {"online on an unknown node", vkrec::online(h, {"elsewhere"}, nullptr),
       qorp::kErrNodeNameUnknown,
       "2610-377 A command argument specified the node name elsewhere, but this is not a "
       "configured node name.\n"},
      {"online of a class without control", vkrec::online(handle(20), {}, nullptr),
       qorp::kErrCmdNotSupported,
       "2610-336 The class ZOV.Host does not support the specified command.\n"},
      {"event without expression", vkrec::register_handle(h, "", nullptr, {}, 0, 1),
       qorp::kErrExprMissing,
       "2610-339 The register event command does not specify an expression.\n"},
      {"event expression on no dynamic attribute",
       vkrec::register_handle(h, "1 == 1", nullptr, {}, 0, 1), qorp::kErrExprNoDynAttr,
       "2610-338 The following expression does not contain a dynamic attribute name:\n1 == 1\n"},
      {"event on an unknown attribute", vkrec::register_handle(h, "Nothing > 1", nullptr, {}, 0, 1),
       0x50009, ""},
      {"suffix letter twice", vkrec::register_handle(h, "QuantityU32@PP > 1", nullptr, {}, 0, 1),
       0x50009, ""},
      {"quantum variable compared", vkrec::register_handle(h, "Event == 1", nullptr, {}, 0, 1),
       qorp::kErrExprAttrs,
       "2610-354 The following expression contains more than a single attribute name:\n"
       "Event == 1\n"},
      {"re-arm on another attribute",
       vkrec::register_handle(h, "QuantityU32 > 5", "QuantityU64 < 2", {}, 0, 1),
       qorp::kErrRearmAttr,
       "2610-341 An expression and its associated re-arm expression specify different dynamic "
       "attribute names: QuantityU32 and QuantityU64.\n"},
      {"empty re-arm", vkrec::register_handle(h, "QuantityU32 > 5", "", {}, 0, 1),
       qorp::kErrRearmNull,
       "2610-340 The register event command has specified a NULL re-arm expression.\n"},
      {"re-arm with a quantum variable", vkrec::register_handle(h, "Event", "Event", {}, 0, 1),
       qorp::kErrRearmQuantum,
       "2610-355 The following re-arm expression is specified with a Quantum variable:\nEvent\n"},
      {"check only", vkrec::register_handle(h, "QuantityU32@PR > 5", nullptr, {"Name"}, 1, 1),
       qorp::kErrCheckOnly,
       "2610-344 The event was not registered since only a validity check was requested.\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<vk_response_t>> rs;
    // Fatal on purpose: without a zero code and exactly one response, the reads of rs[0][0] below
    // would have nothing to stand on.
    ASSERT_EQ(group({c.record}, &rs), 0);
    ASSERT_EQ(rs[0].size(), 1u);
    const vk_response_t& r = rs[0][0];
    // The library's number is signed and the table's is unsigned, so the cast keeps the comparison
    // between like types.
    EXPECT_EQ(uint32_t(r.vk_error.vk_errnum), c.error);
    EXPECT_EQ(r.vk_complete, 1u);
    if (!c.text.empty()) {
      EXPECT_STREQ(r.vk_error.vk_error_msg, c.text.c_str());
    } else {
      // Rows with an empty text stand for errors found while compiling an expression. Their
      // wording is not pinned here, only that a message comes with the number.
      EXPECT_NE(r.vk_error.vk_error_msg, nullptr) << "the compiler's own message";
    }
    // Version 19: all-ones in the version word; the family's fields as the generic handler sets.
    vkrec::Response v{r.vk_record, r.vk_length};
    EXPECT_EQ(v.u32(qorp::kRspV16), 0xFFFFFFFFu);
  }
}

// An error detail speaks its session's locale: the daemon's catalog for a locale, opened for
// that locale's first session, serves its later sessions; a session of another locale between
// them keeps its own texts.
TEST_F(Validation, ErrorDetailsFollowEachSessionsLocale) {
  // A null return leaves the locale unchanged, so skipping here has nothing to undo; the guard is
  // needed only from the next step on.
  if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "this machine has no C.UTF-8";
  // The other tests' sessions speak C, however this one ends.
  struct BackToC {
    // A destructor, because a failed ASSERT returns from the middle of the test and would jump
    // over a plain call at its end.
    ~BackToC() { setlocale(LC_ALL, "C"); }
  } back_to_c;
  // The check above has already switched the process to C.UTF-8. Going back now means no session
  // is opened under that locale until the catalog has been written.
  setlocale(LC_ALL, "C");
  // The catalog of C.UTF-8, there before that locale's first session.
  std::string dir = node->root("/usr/lib/nls/msg/C.UTF-8");
  // Message 61 of set 3 takes the index as its first argument and the name as its second. Its
  // wording differs from the built-in text on purpose, so the answer tells which catalog served
  // it.
  ASSERT_TRUE(
      qk::testing::write_file(dir + "/qk_qor.src",
                              "$quote \"\n$set 3\n"
                              "61 \"C.UTF-8 2610-343 undefined name at %1$d: %2$s.\\n\"\n"));
  // gencat turns the source into the binary catalog. The paths are in single quotes because
  // system() passes the line through a shell.
  ASSERT_EQ(0, std::system(("gencat '" + dir + "/qk_qor.cat' '" + dir + "/qk_qor.src'").c_str()));
  const std::string own = "C.UTF-8 2610-343 undefined name at 1: Nothing.\n";
  const std::string plain =
      "2610-343 The attribute array contains an undefined attribute name at index 1: Nothing.\n";
  struct Turn {
    const char* locale;
    const std::string& text;
  };
  // The third turn matters most: C.UTF-8 comes back after a C session has been served in between.
  // The texts are held by reference, so `own` and `plain` must outlive this array.
  const Turn turns[] = {{"C.UTF-8", own}, {"C", plain}, {"C.UTF-8", own}, {"C", plain}};
  Bytes rec = vkrec::query_handle(true, handle(100), {"Name", "Nothing"});
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.locale);
    // The locale has to be set before the session is opened, as the session is expected to keep
    // the one in force at that moment.
    ASSERT_NE(setlocale(LC_ALL, t.locale), nullptr);
    vk_session_t x = open(19);
    ASSERT_NE(x, nullptr);
    // group() sends on `s`, so the turn's session takes its place while `x` keeps the fixture's
    // own.
    std::swap(s, x);
    // Sent twice, so that a later error in the same session is seen to use the same catalog as the
    // first.
    for (int i = 0; i < 2; ++i) {
      std::vector<std::vector<vk_response_t>> rs;
      ASSERT_EQ(group({rec}, &rs), 0);
      ASSERT_EQ(rs[0].size(), 1u);
      EXPECT_EQ(uint32_t(rs[0][0].vk_error.vk_errnum), qorp::kErrAttrUndefined);
      EXPECT_STREQ(rs[0][0].vk_error.vk_error_msg, t.text.c_str());
    }
    // Swapped back first, so that the turn's session is the one ended and TearDown still finds the
    // fixture's in `s`.
    std::swap(s, x);
    vk_end_session_1(x);
  }
}

// Here kErrNotOnNode is the sign of success: the command got through validation and was refused
// only afterwards, because its class is not available on the node.
TEST_F(Validation, AcceptedFormsPassOn) {
  qk_resource_handle_t h = handle(100);
  // Near neighbours of refused forms. A suffix such as @PR does not make QuantityU32 a different
  // attribute from the one in the re-arm, and an empty re-arm passes with the quantum variable
  // Event although it is refused with "QuantityU32 > 5".
  std::vector<Bytes> ok = {
      vkrec::register_handle(h, "QuantityU32@PR > 5", "QuantityU32 < 1", {"Name"}, 0, 1),
      vkrec::register_handle(h, "Event", "", {}, 0, 2),
      vkrec::query_handle(true, h, {"NodeNameList"}),
      vkrec::enumerate("ZOV.Test", "Name == 'x' && String ?= 'b*'"),
      vkrec::qdef(qorp::kCmdQdefClass, 0, nullptr, 0, {}),
  };
  std::vector<std::vector<vk_response_t>> rs;
  ASSERT_EQ(group(ok, &rs), 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    ASSERT_EQ(rs[i].size(), 1u) << i;
    EXPECT_EQ(rs[i][0].vk_error.vk_errnum, qorp::kErrNotOnNode)
        << i << ": " << rs[i][0].vk_error.vk_error_msg;
  }
  // The catalog's text, whole: the node's name and the closing newline.
  const std::string text = rs[0][0].vk_error.vk_error_msg ? rs[0][0].vk_error.vk_error_msg : "";
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this prefix.
  EXPECT_EQ(text.rfind("2610-426 The specified resource or resource class is not currently "
                       "available on node ",
                       0),
            0u)
      << text;
  // The size is tested first because substr throws when its start, size() - 2, wraps round on a
  // shorter text.
  EXPECT_TRUE(text.size() > 2 && text.substr(text.size() - 2) == ".\n") << text;
}

// The faulty command sits in the middle, so both an earlier and a later neighbour are seen to be
// unaffected. Responses are filed by the command's place in the group, not by when they arrive.
TEST_F(Validation, UnorderedGroupAnswersItsFailureAtOnce) {
  qk_resource_handle_t h = handle(100);
  std::vector<std::vector<vk_response_t>> rs;
  ASSERT_EQ(
      group({vkrec::query_handle(true, h, {"Name"}), vkrec::query_handle(true, h, {"Nothing"}),
             vkrec::query_handle(true, h, {"Int32"})},
            &rs),
      0);
  EXPECT_EQ(rs[1][0].vk_error.vk_errnum, qorp::kErrAttrUndefined);
  EXPECT_EQ(rs[0][0].vk_error.vk_errnum, qorp::kErrNotOnNode) << "routed on its own";
  EXPECT_EQ(rs[2][0].vk_error.vk_errnum, qorp::kErrNotOnNode);
}

// The counterpart of the unordered case: one fault at position 1 decides all four answers. The
// valid command before it gets kErrOtherInGroup, the faulty one its own error, and the two after
// it kErrGroupEarlier.
TEST_F(Validation, OrderedGroupWithAFailureRunsNothing) {
  qk_resource_handle_t h = handle(100);
  std::vector<std::vector<vk_response_t>> rs;
  ASSERT_EQ(
      group({vkrec::query_handle(true, h, {"Name"}), vkrec::query_handle(true, h, {"Nothing"}),
             vkrec::set_handle(h, {int32("Int32", 1)}), vkrec::query_handle(true, h, {})},
            &rs, true),
      0);
  // Entry i belongs to command i of the group above. A command added there needs an entry here and
  // a higher bound in the loop.
  struct {
    uint32_t error;
    const char* text;
  } want[] = {
      {qorp::kErrOtherInGroup,
       "2610-300 This command is correctly specified but another command in the ordered command "
       "group is not.\n"},
      {qorp::kErrAttrUndefined,
       "2610-343 The attribute array contains an undefined attribute name at index 0: Nothing.\n"},
      {qorp::kErrGroupEarlier,
       "2610-360 This command could not be validated since a previous command in the ordered "
       "command group was incorrectly specified.\n"},
      {qorp::kErrGroupEarlier,
       "2610-360 This command could not be validated since a previous command in the ordered "
       "command group was incorrectly specified.\n"},
  };
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(rs[i].size(), 1u) << i;
    EXPECT_EQ(uint32_t(rs[i][0].vk_error.vk_errnum), want[i].error) << i;
    EXPECT_STREQ(rs[i][0].vk_error.vk_error_msg, want[i].text) << i;
    EXPECT_EQ(rs[i][0].vk_complete, 1u);
  }
}

// A handle of class 20 is not wrong in itself: in the refusal table it gets as far as "does not
// support the specified command". Here it is refused because the group's first command has set the
// class to 100.
TEST_F(Validation, OrderedGroupStaysWithItsClass) {
  // The second command's handle is of another class than the group's.
  std::vector<std::vector<vk_response_t>> rs;
  ASSERT_EQ(group({vkrec::query_handle(true, handle(100), {"Name"}),
                   vkrec::query_handle(true, handle(20), {"Name"})},
                  &rs, true),
            0);
  EXPECT_EQ(rs[0][0].vk_error.vk_errnum, qorp::kErrOtherInGroup);
  EXPECT_EQ(rs[1][0].vk_error.vk_errnum, qorp::kErrBadHandle);
  EXPECT_STREQ(rs[1][0].vk_error.vk_error_msg,
               "2610-350 The specified resource handle is incorrect.\n");
}

// These differ from refused commands: the send itself returns VK_ECONNLOST and no command is
// answered, whereas a refusal returns 0 with an error in the response.
TEST_F(Validation, GroupsThatMayNotBeSentCloseTheConnection) {
  qk_resource_handle_t h = handle(100);
  Bytes select_query = vkrec::query_select(true, "ZOV.Test", nullptr, {});
  Bytes flagless = select_query;
  // Only the command code is overwritten, with a value whose top byte is zero. The rest stays a
  // well-formed select query, so the code alone must bring the connection down.
  qk::put_h32(flagless.data() + qorp::kCmdCode, 0x0000000a);
  // Each row names the version its session is opened with. The two online rows form a pair: each
  // form is sent on a version that does not take it.
  struct {
    const char* what;
    uint32_t version;
    std::vector<Bytes> recs;
    bool ordered;
  } cases[] = {
      {"a dynamic query in an ordered group", 19, {vkrec::query_handle(false, h, {})}, true},
      {"a code without its flag byte", 19, {flagless}, false},
      {"the version-16 online on version 17", 17, {vkrec::online16(h, 0)}, false},
      {"the later online on version 16", 16, {vkrec::online(h, {}, nullptr)}, false},
      {"an event code",
       19,
       {[] {
         // An otherwise ordinary command record with its code replaced by an event's.
         Bytes r = vkrec::query_event(1);
         qk::put_h32(r.data() + qorp::kCmdCode, qorp::kEvtResource);
         return r;
       }()},
       false},
      {"a set-up code after set-up", 19, {vkrec::protect(true)}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row lost its connection, but its handle must still be ended, and each row needs
    // a session of its own version. The first pass ends the one from SetUp.
    vk_end_session_1(s);
    s = open(c.version);
    ASSERT_NE(s, nullptr);
    std::vector<std::vector<vk_response_t>> rs;
    EXPECT_EQ(group(c.recs, &rs, c.ordered), VK_ECONNLOST);
    // The entry exists although nothing was answered, because group() fills `out` after a failed
    // send as well.
    EXPECT_TRUE(rs[0].empty());
  }
  // Only the connections were closed; the daemon itself has to survive every row, as the later
  // tests use it too.
  EXPECT_TRUE(node->running());
}

TEST_F(Validation, Version16ResponsesCarryZeroInTheVersionWord) {
  vk_end_session_1(s);
  s = open(16);
  ASSERT_NE(s, nullptr);
  uint32_t v = 0;
  vk_get_session_version_1(s, &v);
  // open(16) names no version, so this confirms that the session really settled on 16 before the
  // record's layout is judged.
  EXPECT_EQ(v, 16u);
  std::vector<std::vector<vk_response_t>> rs;
  ASSERT_EQ(group({vkrec::enumerate("ZOV.Nothing", nullptr)}, &rs), 0);
  // Reads the record where the library left it; the memory stays valid because group() put the
  // array into `keep`.
  vkrec::Response r{rs[0][0].vk_record, rs[0][0].vk_length};
  EXPECT_EQ(r.u32(qorp::kRspV16), 0u);
  // This error is read from the record itself, not from the vk_error field that the other tests
  // check.
  EXPECT_EQ(r.error(), 0x30002u);
  // The enumerate family's fields: the invalid handle, no class name.
  qk_resource_handle_t inv = r.handle(qorp::kRspHandle);
  EXPECT_EQ(inv.header, 0xFFFF);
  EXPECT_EQ(inv.id[3], 0xFFFFFFFFu);
  EXPECT_EQ(r.u32(qorp::kRspClassName), 0xFFFFFFFFu);
}

// Takes the callback path of vk_add_cmd_2 instead of group(), and covers both ways a group can
// end: sent or cancelled. Either way the callback must have run exactly once by the time the call
// returns, so the counters are read without any waiting.
TEST_F(Validation, CompletionCallsRunInsideTheGroup) {
  struct Got {
    int calls = 0;
    uint32_t count = 0;
    int32_t error = 0;
  };
  // It captures nothing, so that it converts to a plain function pointer; its state comes in
  // through `arg`.
  auto done = [](void* arg, vk_response_t* r, uint32_t n) {
    auto* g = static_cast<Got*>(arg);
    g->calls++;
    g->count = n;
    // With a count of 0 there is no first response to read.
    if (n) g->error = r[0].vk_error.vk_errnum;
    // The callback owns the array it is given, so it frees it here and nothing goes into `keep`.
    vk_free_response_1(r);
  };
  // The group holds their addresses, so both must live until it has been sent or cancelled.
  Got sent, cancelled;
  Bytes rec = vkrec::enumerate("ZOV.Nothing", nullptr);
  vk_cmd_grp_t g;
  ASSERT_EQ(vk_start_cmd_grp_1(s, 0, &g), 0);
  ASSERT_EQ(vk_add_cmd_2(g, rec.data(), uint32_t(rec.size()), done, &sent), 0);
  ASSERT_EQ(vk_send_cmd_grp_wait_1(g), 0);
  EXPECT_EQ(sent.calls, 1);
  EXPECT_EQ(sent.count, 1u);
  EXPECT_EQ(sent.error, qorp::kErrClassUndefined);
  ASSERT_EQ(vk_start_cmd_grp_1(s, 0, &g), 0);
  ASSERT_EQ(vk_add_cmd_2(g, rec.data(), uint32_t(rec.size()), done, &cancelled), 0);
  // The command never leaves the client, yet its callback still runs, with a count of 0, which
  // lets a caller release what it tied to `arg`.
  ASSERT_EQ(vk_cancel_cmd_grp_1(g), 0);
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(cancelled.count, 0u);
}

}  // namespace
