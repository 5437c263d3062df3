// The event record's ERRM_ environment and the conversion of typed values into structured data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "rm/er/core/er_event.h"

namespace {

using errm::Event;

// Catalog texts as the manager's UTF-8 catalog gives them, or none at all.
struct Messages : errm::ERMsgSource {
  // Set to false, it makes every lookup return null, as if there were no catalog.
  bool present = true;
  const char* utf8Msg(int n) override {
    static const std::map<int, const char*> t = {{91, "Event"},
                                                 {92, "Rearm event"},
                                                 {93, "Informational"},
                                                 {94, "Warning"},
                                                 {95, "Critical"}};
    if (!present) return nullptr;
    auto it = t.find(n);
    // A number outside the table also gives null, so a missing text and a missing catalog look the
    // same to the caller.
    return it == t.end() ? nullptr : it->second;
  }
};

// Consecutive words make a mix-up of handles or of words visible: seed 0x10 gives 0x4010, 0xffff,
// then 0x10, 0x11, 0x12 and 0x13.
qk_resource_handle_t handle(uint32_t seed) {
  qk_resource_handle_t h{uint16_t(0x4000 | seed), 0xffff, {seed, seed + 1, seed + 2, seed + 3}};
  return h;
}

// Copies an event's list of NAME=value strings twice, in order for position checks and by name for
// lookups, so the tests never parse entries themselves.
struct Env {
  std::vector<std::string> entries;
  std::map<std::string, std::string> byName;
  explicit Env(const Event& e) {
    for (uint32_t i = 0; i < e.envCount(); ++i) {
      std::string s = e.envList()[i];
      entries.push_back(s);
      // The cut is at the first '=', so a value may contain more of them. If a name occurs twice,
      // emplace keeps the first value.
      byName.emplace(s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
    }
    // The list must be closed by a null pointer right after the last counted entry, as an
    // environment for exec needs; building an Env checks this each time.
    EXPECT_EQ(e.envList()[e.envCount()], nullptr);
  }
  bool has(const std::string& n) const { return byName.count(n) != 0; }
  // "<absent>" keeps a missing entry apart from one that is present with an empty value, a
  // difference several cases below depend on.
  std::string operator[](const std::string& n) const {
    auto it = byName.find(n);
    return it == byName.end() ? "<absent>" : it->second;
  }
};

// A plain struct and not a gtest fixture, so the loops can make a fresh one for each case. It is
// declared before the event in each test and so outlives it, together with the handles, time and
// messages whose addresses the event was given.
struct Fixture {
  Messages msgs;
  qk_resource_handle_t cond = handle(0x10), rsrc = handle(0x20), er = handle(0x30);
  timeval t{1700000000, 123456};
  std::unique_ptr<Event> make(qk_data_type_t type, const qk_value_t* value, uint32_t flags = 0,
                              uint32_t severity = 0, const qk_array_t* nodes = nullptr,
                              const char* rname = "r0", const char* classDisp = nullptr) {
    // The null after the expression is the attribute's display name, which is why the tests expect
    // the "Unknown_DynAttrDispName" text. The class has the same pair of display name and program
    // name, with classDisp first.
    return std::make_unique<Event>(&cond, "cond1", "alpha", nodes, severity, &rsrc, rname,
                                   classDisp, "ZOV.Test", &t, flags, "OpState > 5", nullptr,
                                   "OpState", type, value, &er, &msgs);
  }
};

// Each text is duplicated because freeValue() releases them with the array; the caller must free
// the result that way.
qk_array_t* texts(std::vector<const char*> v) {
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) a->elements[i].ptr_char = strdup(v[i]);
  return a;
}
void freeValue(qk_data_type_t t, qk_array_t* a) {
  qk_value_t v{};
  v.ptr_array = a;
  cu_free_value_1(t, &v);
}

// Comparing the whole vector of names checks order, completeness and the absence of extras at
// once: 18 fixed entries, then data type, value and response name make 21.
TEST(EventRecord, FixedEntriesInTheirOrderWithHandlesTimeAndNames) {
  Fixture f;
  qk_value_t v{};
  v.val_int32 = -7;
  auto e = f.make(QK_INT32, &v, 0, 1, nullptr, "a\"quoted\"name", "Test class");
  // The response name is set after construction, so its entry comes last, behind the value.
  e->setEventResponseName("resp1");
  Env env(*e);
  std::vector<std::string> names;
  for (auto& s : env.entries) names.push_back(s.substr(0, s.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"ERRM_COND_HANDLE",      "ERRM_COND_NAME",
                                             "ERRM_NODE_NAME",        "ERRM_NODE_NAMELIST",
                                             "ERRM_COND_SEVERITYID",  "ERRM_COND_SEVERITY",
                                             "ERRM_ER_HANDLE",        "ERRM_RSRC_HANDLE",
                                             "ERRM_RSRC_NAME",        "ERRM_RSRC_CLASS_NAME",
                                             "ERRM_RSRC_CLASS_PNAME", "ERRM_TIME",
                                             "ERRM_TYPEID",           "ERRM_TYPE",
                                             "ERRM_RSRC_TYPE",        "ERRM_EXPR",
                                             "ERRM_ATTR_NAME",        "ERRM_ATTR_PNAME",
                                             "ERRM_DATA_TYPE",        "ERRM_VALUE",
                                             "ERRM_ER_NAME"}));
  EXPECT_EQ(env["ERRM_COND_HANDLE"], "0x4010 0xffff 0x00000010 0x00000011 0x00000012 0x00000013");
  EXPECT_EQ(env["ERRM_ER_HANDLE"], "0x4030 0xffff 0x00000030 0x00000031 0x00000032 0x00000033");
  // Each double quote in a resource name is turned into a blank. Text values are treated
  // differently: ERRM_VALUE keeps its quotes.
  EXPECT_EQ(env["ERRM_RSRC_NAME"], "a quoted name");
  EXPECT_EQ(env["ERRM_RSRC_CLASS_NAME"], "Test class");
  EXPECT_EQ(env["ERRM_RSRC_CLASS_PNAME"], "ZOV.Test");
  EXPECT_EQ(env["ERRM_ATTR_NAME"], "Unknown_DynAttrDispName");
  // Seconds and microseconds are joined by a comma, with no conversion to a calendar date.
  EXPECT_EQ(env["ERRM_TIME"], "1700000000,123456");
  EXPECT_EQ(env["ERRM_COND_SEVERITYID"], "1");
  EXPECT_EQ(env["ERRM_COND_SEVERITY"], "Warning");
  EXPECT_EQ(env["ERRM_TYPEID"], "0");
  EXPECT_EQ(env["ERRM_TYPE"], "Event");
  EXPECT_EQ(env["ERRM_VALUE"], "-7");
  EXPECT_EQ(env["ERRM_ER_NAME"], "resp1");
  EXPECT_EQ(e->getEventTypeMsgId(), 91u);
  EXPECT_STREQ(e->getEventResponseName(), "resp1");
}

// Severities above 2 have no text, and the id is capped: 7 is reported as "3". When both resource
// flags are set, the assign flag wins and the kind is "1"; the unassign flag alone gives "2".
// Without a catalog the texts are empty, yet their entries stay and the message id is still 92 for
// a rearm event.
TEST(EventRecord, SeverityTypeAndResourceKindByFlags) {
  struct Case {
    uint32_t severity, flags;
    bool catalog;
    const char *sevId, *sev, *typeId, *type, *rsrcType;
    uint32_t msgId;
  } cases[] = {
      {0, 0, true, "0", "Informational", "0", "Event", "0", 91},
      {2, VK_EVENT_RE_ARM, true, "2", "Critical", "1", "Rearm event", "0", 92},
      {3, 0, true, "3", "", "0", "Event", "0", 91},
      {7, VK_EVENT_ASSIGN_NEW_RESOURCE | VK_EVENT_UNASSIGN_UNDEF, true, "3", "", "0", "Event", "1",
       91},
      {1, VK_EVENT_UNASSIGN_UNDEF, true, "1", "Warning", "0", "Event", "2", 91},
      {1, VK_EVENT_RE_ARM, false, "1", "", "1", "", "0", 92},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Must be set before make(), since the texts are looked up while the event is built.
    f.msgs.present = c.catalog;
    qk_value_t v{};
    auto e = f.make(QK_UINT32, &v, c.flags, c.severity);
    Env env(*e);
    SCOPED_TRACE(c.severity);
    EXPECT_EQ(env["ERRM_COND_SEVERITYID"], c.sevId);
    EXPECT_EQ(env["ERRM_COND_SEVERITY"], c.sev);
    EXPECT_EQ(env["ERRM_TYPEID"], c.typeId);
    EXPECT_EQ(env["ERRM_TYPE"], c.type);
    EXPECT_EQ(env["ERRM_RSRC_TYPE"], c.rsrcType);
    EXPECT_EQ(e->getEventTypeMsgId(), c.msgId);
  }
}

// A missing list and an empty one must read the same, "{}", so a script can parse the entry
// without a special case.
TEST(EventRecord, NodeNameList) {
  qk_array_t* two = texts({"alpha", "beta"});
  qk_array_t* none = texts({});
  struct Case {
    const qk_array_t* list;
    const char* want;
  } cases[] = {{two, "{alpha,beta}"}, {nullptr, "{}"}, {none, "{}"}};
  for (const Case& c : cases) {
    Fixture f;
    qk_value_t v{};
    auto e = f.make(QK_UINT32, &v, 0, 0, c.list);
    EXPECT_EQ(Env(*e)["ERRM_NODE_NAMELIST"], c.want);
  }
  // Freed only after the loop, as the events are built from these arrays.
  freeValue(QK_CHAR_PTR_ARRAY, two);
  freeValue(QK_CHAR_PTR_ARRAY, none);
}

// Each row gives a type, a value and the two entries expected from them. A null means the entry
// must be missing altogether, not empty: an unknown type still names itself but has no value,
// while QK_NONE, QK_SBS_PTR and the out-of-range 40 give neither.
TEST(EventRecord, ValueEntriesByDataType) {
  qk_value_t v{};
  // The lengths probe the grouping of binary data into 4-byte words: 2 bytes give one short group
  // "0xabcd", 5 give a full group and a rest "0x01020304 0x0a", and 8 give exactly two groups with
  // no trailing blank.
  uint8_t two[] = {0xab, 0xcd}, five[] = {1, 2, 3, 4, 0x0a}, eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A binary of length 0 yields no value entry, in contrast to the empty array below, which yields
  // "{}".
  qk_binary_t* b0 = cu_new_binary_1(nullptr, 0);
  qk_binary_t* b2 = cu_new_binary_1(two, 2);
  qk_binary_t* b5 = cu_new_binary_1(five, 5);
  qk_binary_t* b8 = cu_new_binary_1(eight, 8);
  qk_array_t* ints = cu_new_array_1(QK_INT32_ARRAY, 3);
  for (int i = 0; i < 3; ++i) ints->elements[i].val_int32 = i + 1;
  qk_array_t* empty = cu_new_array_1(QK_UINT64_ARRAY, 0);
  // Inside an array each text is wrapped in double quotes, so "y z" stays one item; a text on its
  // own is written bare.
  qk_array_t* strs = texts({"x", "y z"});
  qk_array_t* floats = cu_new_array_1(QK_FLOAT64_ARRAY, 1);
  floats->elements[0].val_float64 = 0.5;
  qk_resource_handle_t h = handle(1);
  struct Case {
    qk_data_type_t type;
    qk_value_t value;
    const char* dataType;  // null: no entry
    const char* value_;    // null: no entry
  };
  // Builds a zeroed value and lets the given lambda fill the one union member that the type reads.
  auto val = [](auto set) {
    qk_value_t x{};
    set(x);
    return x;
  };
  std::vector<Case> cases = {
      {QK_UNKNOWN, v, "QK_UNKNOWN", nullptr},
      {QK_NONE, v, nullptr, nullptr},
      {QK_UINT32, val([](qk_value_t& x) { x.val_uint32 = 4000000000u; }), "QK_UINT32",
       "4000000000"},
      {QK_INT64, val([](qk_value_t& x) { x.val_int64 = -5000000000LL; }), "QK_INT64",
       "-5000000000"},
      {QK_UINT64, val([](qk_value_t& x) { x.val_uint64 = ~0ULL; }), "QK_UINT64",
       "18446744073709551615"},
      {QK_FLOAT32, val([](qk_value_t& x) { x.val_float32 = 1.5f; }), "QK_FLOAT32", "1.500000"},
      {QK_FLOAT64, val([](qk_value_t& x) { x.val_float64 = -0.25; }), "QK_FLOAT64", "-0.250000"},
      {QK_CHAR_PTR, val([](qk_value_t& x) { x.ptr_char = const_cast<char*>("a \"b\""); }),
       "QK_CHAR_PTR", "a \"b\""},
      {QK_BINARY_PTR, val([&](qk_value_t& x) { x.ptr_binary = b0; }), "QK_BINARY_PTR", nullptr},
      {QK_BINARY_PTR, val([&](qk_value_t& x) { x.ptr_binary = b2; }), "QK_BINARY_PTR", "0xabcd"},
      {QK_BINARY_PTR, val([&](qk_value_t& x) { x.ptr_binary = b5; }), "QK_BINARY_PTR",
       "0x01020304 0x0a"},
      {QK_BINARY_PTR, val([&](qk_value_t& x) { x.ptr_binary = b8; }), "QK_BINARY_PTR",
       "0x01020304 0x05060708"},
      {QK_RSRC_HANDLE_PTR, val([&](qk_value_t& x) { x.ptr_rsrc_handle = &h; }),
       "QK_RSRC_HANDLE_PTR", "0x4001 0xffff 0x00000001 0x00000002 0x00000003 0x00000004"},
      {QK_SBS_PTR, v, nullptr, nullptr},
      {QK_INT32_ARRAY, val([&](qk_value_t& x) { x.ptr_array = ints; }), "QK_INT32_ARRAY",
       "{1,2,3}"},
      {QK_UINT64_ARRAY, val([&](qk_value_t& x) { x.ptr_array = empty; }), "QK_UINT64_ARRAY", "{}"},
      {QK_FLOAT64_ARRAY, val([&](qk_value_t& x) { x.ptr_array = floats; }), "QK_FLOAT64_ARRAY",
       "{0.500000}"},
      {QK_CHAR_PTR_ARRAY, val([&](qk_value_t& x) { x.ptr_array = strs; }), "QK_CHAR_PTR_ARRAY",
       "{\"x\",\"y z\"}"},
      {QK_BINARY_PTR_ARRAY, v, "QK_BINARY_PTR_ARRAY", nullptr},
      {QK_RSRC_HANDLE_PTR_ARRAY, v, "QK_RSRC_HANDLE_PTR_ARRAY", nullptr},
      {QK_SD_PTR_ARRAY, v, "QK_SD_PTR_ARRAY", nullptr},
      {qk_data_type_t(40), v, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto e = f.make(c.type, &c.value);
    e->setEventResponseName("r");
    Env env(*e);
    SCOPED_TRACE(int(c.type));
    // Presence is checked apart from the text, so a missing entry and a wrong one fail on
    // different lines.
    EXPECT_EQ(env.has("ERRM_DATA_TYPE"), c.dataType != nullptr);
    if (c.dataType) {
      EXPECT_EQ(env["ERRM_DATA_TYPE"], c.dataType);
    }
    EXPECT_EQ(env.has("ERRM_VALUE"), c.value_ != nullptr);
    if (c.value_) {
      EXPECT_EQ(env["ERRM_VALUE"], c.value_);
    }
    EXPECT_FALSE(env.has("ERRM_SD_DATA_TYPES"));
    // 18 fixed entries and the response's name, then what the type gives.
    EXPECT_EQ(e->envCount(), 19u + (c.dataType ? 1 : 0) + (c.value_ ? 1 : 0));
  }
  // These hold their data without further heap blocks, so one free is enough. The text array has a
  // block per string and goes through freeValue().
  for (auto* p : {b0, b2, b5, b8}) std::free(p);
  for (auto* p : {ints, empty, floats}) std::free(p);
  freeValue(QK_CHAR_PTR_ARRAY, strs);
}

// The value lists the items in square brackets, and a further entry lists their types. An unknown
// item leaves an empty place but keeps its type, while a QK_NONE item vanishes from both lists, so
// the four elements of the mixed case give three items, "[,"t",{}]", and three types.
TEST(EventRecord, StructuredValuesListTheirItemsAndTypes) {
  qk_array_t* pair = cu_new_array_1(QK_INT32_ARRAY, 2);
  pair->elements[0].val_int32 = 1;
  pair->elements[1].val_int32 = 2;
  qk_resource_handle_t h = handle(2);
  // The elements are stored as they are, without copies: they may point to a literal, to the local
  // handle or to the shared pair array. That is why the structure is later released with a plain
  // free and not with cu_free_value_1, which would free those too.
  auto sd = [](std::vector<std::pair<qk_data_type_t, qk_value_t>> els) {
    qk_structured_data_t* s = cu_new_sd_1(uint32_t(els.size()));
    for (size_t i = 0; i < els.size(); ++i) {
      s->elements[i].data_type = els[i].first;
      s->elements[i].value = els[i].second;
    }
    return s;
  };
  qk_value_t i5{}, u6{}, arr{}, text{}, hv{}, none{};
  i5.val_int32 = 5;
  u6.val_uint64 = 6;
  arr.ptr_array = pair;
  text.ptr_char = const_cast<char*>("t");
  hv.ptr_rsrc_handle = &h;
  struct Case {
    qk_structured_data_t* value;
    const char *items, *types;
  } cases[] = {
      {sd({{QK_INT32, i5}, {QK_UINT64, u6}}), "[5,6]", "QK_INT32,QK_UINT64"},
      {sd({}), "[]", ""},
      {sd({{QK_INT32_ARRAY, arr}}), "[{1,2}]", "QK_INT32_ARRAY"},
      {sd({{QK_UNKNOWN, none}, {QK_NONE, none}, {QK_CHAR_PTR, text}, {QK_SD_PTR_ARRAY, none}}),
       "[,\"t\",{}]", "QK_UNKNOWN,QK_CHAR_PTR,QK_SD_PTR_ARRAY"},
      {sd({{QK_RSRC_HANDLE_PTR, hv}}),
       "[0x4002 0xffff 0x00000002 0x00000003 0x00000004 0x00000005]", "QK_RSRC_HANDLE_PTR"},
  };
  for (const Case& c : cases) {
    Fixture f;
    qk_value_t v{};
    v.ptr_sd = c.value;
    auto e = f.make(QK_SD_PTR, &v);
    e->setEventResponseName("r");
    Env env(*e);
    EXPECT_EQ(env["ERRM_DATA_TYPE"], "QK_SD_PTR");
    EXPECT_EQ(env["ERRM_VALUE"], c.items);
    // With no elements the type list is expected to be present and empty; a missing entry would
    // read "<absent>" and fail.
    EXPECT_EQ(env["ERRM_SD_DATA_TYPES"], c.types);
    // The value, then the type list, then the response's name.
    ASSERT_EQ(e->envCount(), 22u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(env.entries[19].rfind("ERRM_VALUE=", 0), 0u);
    EXPECT_EQ(env.entries[20].rfind("ERRM_SD_DATA_TYPES=", 0), 0u);
    std::free(c.value);
  }
  // Still in use by one case until the loop ends, so it is freed here, once.
  std::free(pair);
}

TEST(EventRecord, TheListGrowsWhenOnlyTheEndSlotIsFree) {
  Fixture f;
  qk_value_t v{};
  // QK_NONE adds neither type nor value, and no response name is set, so the list starts with just
  // the 18 fixed entries.
  auto e = f.make(QK_NONE, &v);
  // The numbers below rest on this capacity, so a different one stops the test at once.
  ASSERT_EQ(e->envCapacity(), 37u);
  while (e->envCount() < 36) ASSERT_EQ(e->addToEnvList("X=1"), 0);
  EXPECT_EQ(e->envCapacity(), 37u);
  // 36 entries and the closing null fill all 37 slots. One more entry would leave no room for the
  // null, so the capacity doubles to 74 before the text is stored.
  ASSERT_EQ(e->addToEnvList("LAST=yes"), 0);
  EXPECT_EQ(e->envCapacity(), 74u);
  EXPECT_EQ(e->envCount(), 37u);
  EXPECT_STREQ(e->envList()[36], "LAST=yes");
  EXPECT_EQ(e->envList()[37], nullptr);
  // An empty or null text is accepted with 0 but adds nothing, so the count stays at 37.
  EXPECT_EQ(e->addToEnvList(""), 0);
  EXPECT_EQ(e->addToEnvList(nullptr), 0);
  EXPECT_EQ(e->envCount(), 37u);
}

TEST(ValueToSD, ScalarsStructuresAndHandles) {
  qk_value_t seven{};
  seven.val_int32 = 7;
  // A plain value comes back wrapped as structured data with a single element of the same type.
  qk_structured_data_t* a = errm::ERrmQkValueToSD(QK_INT32, &seven);
  ASSERT_EQ(a->count, 1u);
  EXPECT_EQ(a->elements[0].data_type, QK_INT32);
  EXPECT_EQ(a->elements[0].value.val_int32, 7);

  // A handle at the top keeps its type without a value; inside structured data it becomes text.
  qk_resource_handle_t h = handle(3);
  qk_value_t hv{};
  hv.ptr_rsrc_handle = &h;
  qk_structured_data_t* b = errm::ERrmQkValueToSD(QK_RSRC_HANDLE_PTR, &hv);
  EXPECT_EQ(b->elements[0].data_type, QK_RSRC_HANDLE_PTR);
  EXPECT_EQ(b->elements[0].value.ptr, nullptr);

  // Built with borrowed pointers, the handle on the stack and a literal. Element 2 gets a type but
  // no value and is expected to come through with its type and a null pointer.
  qk_structured_data_t* in = cu_new_sd_1(3);
  in->elements[0].data_type = QK_RSRC_HANDLE_PTR;
  in->elements[0].value.ptr_rsrc_handle = &h;
  in->elements[1].data_type = QK_CHAR_PTR;
  in->elements[1].value.ptr_char = const_cast<char*>("text");
  in->elements[2].data_type = QK_BINARY_PTR;
  qk_value_t sv{};
  sv.ptr_sd = in;
  qk_structured_data_t* c = errm::ERrmQkValueToSD(QK_SD_PTR, &sv);
  ASSERT_EQ(c->count, 3u);
  EXPECT_EQ(c->elements[0].data_type, QK_CHAR_PTR);
  EXPECT_STREQ(c->elements[0].value.ptr_char,
               "0x4003 0xffff 0x00000003 0x00000004 0x00000005 0x00000006");
  EXPECT_STREQ(c->elements[1].value.ptr_char, "text");
  // The text must be a copy, because the result is freed on its own and must not share memory with
  // its input.
  EXPECT_NE(c->elements[1].value.ptr_char, in->elements[1].value.ptr_char);
  EXPECT_EQ(c->elements[2].data_type, QK_BINARY_PTR);
  EXPECT_EQ(c->elements[2].value.ptr, nullptr);
  // Only the outer block is released, as the elements belong to others.
  std::free(in);
  // The results own what they hold, so they are freed in depth, unlike the input above.
  for (auto* s : {a, b, c}) {
    qk_value_t x{};
    x.ptr_sd = s;
    cu_free_value_1(QK_SD_PTR, &x);
  }
}

}  // namespace
