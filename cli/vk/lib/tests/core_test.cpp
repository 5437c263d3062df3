// The client-command library without a session: messages, reports, exit codes, operands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_session.h"
#include "platform/cu/cu_error.h"
#include "platform/vk/vk.h"
#include "testing/temp_root.h"

namespace {

class Vkcli : public ::testing::Test {
 protected:
  void SetUp() override {
    vkcli_reset_state();
    vkcli_set_progname("showres-api");
    unsetenv("QK_CONTACT");
  }
  // Runs fn and gives what it wrote on standard error.
  template <class F>
  std::string err_of(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
  template <class F>
  std::string out_of(F fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
  }
  qk::testing::TempRoot root;  // no catalog file: the compiled-in texts
};

TEST_F(Vkcli, CatalogNumbersAndTexts) {
  struct Case {
    int number;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {1, {"T"}, "showres-api: 2612-001 Not a recognized flag: T.\n"},
      {4,
       {"1 2"},
       "showres-api: 2612-004 A resource handle must be entered using the following format:\n"
       "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n"
       "\"1 2\".\n"},
      {22,
       {"\"local_node\"", "The daemon's socket /x/clsrv could not be reached: No such file."},
       "showres-api: 2612-022 A session could not be established with the QOR daemon on "
       "\"local_node\". The daemon's socket /x/clsrv could not be reached: No such file.\n"},
      {24, {}, "showres-api: 2612-023 No resources found.\n"},
      {29,
       {"C", "A", "9"},
       "showres-api: 2612-028 The resource class definition for resource class C, argument A "
       "contains an invalid data type 9\n.\n"},
      {35,
       {"*x"},
       "showres-api: 2612-034 Syntax of wildcard (*x) in attribute list is not valid. \n"},
      {48, {}, "showres-api: 2612-367 An attribute name is required.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"showres-api"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(vkcli_format_message_v(VKCLI_SET_LIB, c.number, args), c.want) << c.number;
  }
  EXPECT_STREQ(vkcli_fetch_message(VKCLI_SET_LIB, 0), "Reserved: DO NOT USE!");
  // A text with too few inserts is still printed, from the default, not from the arguments
  // that are missing.
  EXPECT_EQ(vkcli_format_message(VKCLI_SET_LIB, 14, {"Attr"}),
            "%1$s: 2612-014 Error processing attribute %2$s value %3$s.\n");
}

TEST_F(Vkcli, UsageTextsGoToStandardOutput) {
  std::string out = out_of([] { vkcli_output_message(VKCLI_SET_RELOADRES, 1); });
  EXPECT_EQ(out,
            "Usage: To refresh the configuration of one or more resource classes.\n"
            "  reloadres-api [-D<OutDelimiter>][-e][-h][-I<InDelimiter>][-k][-T][-V][-c "
            "<ClassName>]...\n");
}

TEST_F(Vkcli, ExitCodeIsTheHighestMet) {
  EXPECT_EQ(vkcli_get_exitcode(), 0);
  EXPECT_EQ(vkcli_set_exitcode(5), 5);
  EXPECT_EQ(vkcli_set_exitcode(1), 1);
  EXPECT_EQ(vkcli_get_exitcode(), 5);
  vkcli_set_exitcode(6);
  EXPECT_EQ(vkcli_get_exitcode(), 6);
}

TEST_F(Vkcli, ErrorLineFormat) {
  vkcli_set_phase(2);
  vkcli_set_operand("ZOV.Test::Name=='a'");
  struct Case {
    const char* delimiter;
    bool quote;
    const char* function;
    int rc;
    const char* text;
    const char* want;
  } cases[] = {
      {"::", false, "vk_set_handle_bp", 262145, "2610-400 bad.\n",
       "ERROR::ZOV.Test::Name=='a'::1::vk_set_handle_bp::262145::2610-400 bad.\n"},
      // A message of several lines is one line: its lines joined with spaces.
      {",", false, "", 0, "first\nsecond\n", "ERROR,ZOV.Test::Name=='a',1,,0,first second\n"},
      {"::", false, "vk_reg_event_select_bp", 196610,
       "2636-063 QOR Error: 2610-301 The resource class name ZOV.Sensr is not defined.\n .\n",
       "ERROR::ZOV.Test::Name=='a'::1::vk_reg_event_select_bp::196610::2636-063 QOR Error: "
       "2610-301 The resource class name ZOV.Sensr is not defined.\n"},
      {"::", true, "f", -1, "say \"x\"\n",
       "ERROR::ZOV.Test::Name=='a'::1::\"f\"::-1::\"say \\\"x\\\"\"\n"},
  };
  for (const auto& c : cases) {
    vkcli_set_output_delimiter(c.delimiter);
    vkcli_set_quotestrings(c.quote);
    EXPECT_EQ(err_of([&] { vkcli_phase2_errmsg(1, c.function, c.rc, c.text); }), c.want);
  }
  EXPECT_EQ(vkcli_get_exitcode(), 1);
}

TEST_F(Vkcli, HelpersUseThePhaseForm) {
  struct Case {
    int phase;
    int (*fn)();
    int exit_code;
    const char* want;
  } cases[] = {
      {1, [] { return vkcli_flag_error("T"); }, 3,
       "showres-api: 2612-001 Not a recognized flag: T.\n"},
      {2, [] { return vkcli_flag_error("T"); }, 3,
       "showres-api: 2612-001 Not a recognized flag: T.\n"},
      {2, [] { return vkcli_operand_error("x"); }, 4,
       "showres-api: 2612-002 Not a recognized operand: x.\n"},
      {1, [] { return vkcli_no_rsrc_found(); }, 6, "showres-api: 2612-023 No resources found.\n"},
      {2, [] { return vkcli_no_rsrc_found(); }, 6,
       "ERROR::op::6::::0::showres-api: 2612-023 No resources found.\n"},
      {2, [] { return vkcli_class_not_defined("ZOV.Nope"); }, 5,
       "ERROR::op::5::::0::showres-api: 2612-010 Resource class ZOV.Nope is not defined.\n"},
      {2, [] { return vkcli_inv_arg_name("Bogus", "ZOV.Test"); }, 5,
       "showres-api: 2612-363 The command argument name \"Bogus\" is not valid for resource "
       "class ZOV.Test.\n"},
      {2, [] { return vkcli_attr_missing(); }, 5,
       "showres-api: 2612-367 An attribute name is required.\n"},
      {2, [] { return vkcli_bad_rsrc_handle_syntax("1 2 3"); }, 5,
       "ERROR::op::5::::0::showres-api: 2612-004 A resource handle must be entered using the "
       "following format: \"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" "
       "instead of: \"1 2 3\".\n"},
  };
  for (const auto& c : cases) {
    vkcli_reset_state();
    vkcli_set_progname("showres-api");
    vkcli_set_phase(c.phase);
    vkcli_set_operand("op");
    int rc = 0;
    EXPECT_EQ(err_of([&] { rc = c.fn(); }), c.want);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(vkcli_get_exitcode(), c.exit_code) << c.want;
  }
}

TEST_F(Vkcli, NoMemoryInPhaseTwoNamesMalloc) {
  vkcli_set_phase(2);
  errno = ENOMEM;
  std::string err = err_of([] { vkcli_nomem_error(); });
  EXPECT_EQ(err,
            "ERROR::::2::malloc::12::showres-api: 2612-033 Required memory could not be "
            "allocated.\n");
  EXPECT_EQ(vkcli_get_exitcode(), 2);
}

TEST_F(Vkcli, ClientLibraryFailures) {
  struct Case {
    int phase;
    int rc;
    const char* contact;
    int exit_code;
    const char* want;
  } cases[] = {
      // The library's reason (where it looked) follows the message.
      {1, 2, nullptr, 1,
       "showres-api: 2612-022 A session could not be established with the QOR daemon on "
       "\"local_node\". the library's own text\n"},
      {2, 2, "nodeB", 5,
       "ERROR::::5::vk_start_session::2::showres-api: 2612-022 A session could not be "
       "established with the QOR daemon on nodeB. the library's own text\n"},
      {2, 39, nullptr, 5,
       "ERROR::::5::vk_start_session::39::showres-api: 2612-024 Could not authenticate user.\n"},
      {1, 40, nullptr, 5,
       "showres-api: 2612-025 User not authorized to access the resource or resource class.\n"},
      {2, 17, nullptr, 1, "ERROR::::1::vk_start_session::17::the library's own text\n"},
      {1, 17, nullptr, 1, "the library's own text\n"},
  };
  for (const auto& c : cases) {
    vkcli_reset_state();
    vkcli_set_progname("showres-api");
    vkcli_set_phase(c.phase);
    if (c.contact) {
      setenv("QK_CONTACT", c.contact, 1);
    } else {
      unsetenv("QK_CONTACT");
    }
    cu_set_error_1(17, nullptr, nullptr, 0, 0, "the library's own text\n");
    EXPECT_EQ(err_of([&] { doQORError("vk_start_session", c.rc); }), c.want);
    EXPECT_EQ(vkcli_get_exitcode(), c.exit_code) << c.want;
  }
  unsetenv("QK_CONTACT");
}

TEST_F(Vkcli, ResponseErrors) {
  struct Case {
    unsigned suppressed;
    int errnum;
    const char* text;
    int exit_code;
    const char* want;
  } cases[] = {
      {1, 0x40001, "2610-407 No resources found.\n", 6, ""},
      {0, 0x40001, "2610-407 No resources found.\n", 1,
       "ERROR::ZOV.X::1::vk_query_p_handle_bp::262145::2610-407 No resources found.\n"},
      {0, 0x30002, "2610-xxx class gone\n", 5,
       "ERROR::ZOV.X::5::vk_query_p_handle_bp::196610::2610-xxx class gone\n"},
      {0, 0x30002, "", 5,
       "ERROR::ZOV.X::5::vk_query_p_handle_bp::196610::showres-api: 2612-010 Resource class "
       "ZOV.X is not defined.\n"},
      {0, 0x70002, "ignored", 5,
       "ERROR::ZOV.X::5::vk_query_p_handle_bp::458754::showres-api: 2612-024 Could not "
       "authenticate user.\n"},
      {0, 0x70003, "ignored", 5,
       "ERROR::ZOV.X::5::vk_query_p_handle_bp::458755::showres-api: 2612-025 User not "
       "authorized to access the resource or resource class.\n"},
  };
  for (const auto& c : cases) {
    vkcli_reset_state();
    vkcli_set_progname("showres-api");
    vkcli_set_phase(2);
    vkcli_set_operand("ZOV.X");
    vkcli_suppress_error_messages(c.suppressed);
    EXPECT_EQ(err_of([&] { doQORRspError(c.errnum, "vk_query_p_handle_bp", c.text); }), c.want);
    EXPECT_EQ(vkcli_get_exitcode(), c.exit_code) << c.want;
  }
}

TEST_F(Vkcli, ManagementScopeFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    uint32_t scope;
  } cases[] = {
      {nullptr, VK_SESSION_OPTS_NONE},
      {"1", VK_SESSION_OPTS_LOCAL_SCOPE},
      {"2", VK_SESSION_OPTS_SR_SCOPE},
      {"3", VK_SESSION_OPTS_DM_SCOPE},
      {"0x3", VK_SESSION_OPTS_DM_SCOPE},
      {"04", VK_SESSION_OPTS_DM_SR_LOCAL_SCOPE},
      {"4", VK_SESSION_OPTS_DM_SR_LOCAL_SCOPE},
      {" 2", VK_SESSION_OPTS_SR_SCOPE},
      {"2abc", VK_SESSION_OPTS_SR_SCOPE},  // conversion stops at the first other character
      {"5", VK_SESSION_OPTS_NONE},
      {"0", VK_SESSION_OPTS_NONE},
      {"-1", VK_SESSION_OPTS_NONE},
      {"abc", VK_SESSION_OPTS_NONE},
      {"", VK_SESSION_OPTS_NONE},
      {"4294967297", VK_SESSION_OPTS_NONE},  // not 1 once clamped to the signed range
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("QK_MANAGEMENT_SCOPE", c.value, 1);
    } else {
      unsetenv("QK_MANAGEMENT_SCOPE");
    }
    EXPECT_EQ(vkcli_session_scope(), c.scope) << (c.value ? c.value : "(unset)");
  }
  unsetenv("QK_MANAGEMENT_SCOPE");
}

TEST_F(Vkcli, DataTypeNames) {
  EXPECT_STREQ(vkcli_get_type_name(QK_SD_PTR_ARRAY), "QK_SD_PTR_ARRAY");
  EXPECT_STREQ(vkcli_get_type_name(23), "QK_UNKNOWN");
  EXPECT_STREQ(vkcli_get_type_name(-1), "QK_UNKNOWN");
  for (int t = 0; t < QK_DATA_TYPE_COUNT; ++t) {
    EXPECT_EQ(vkcli_get_data_type(vkcli_get_type_name(t)), t);
    EXPECT_EQ(vkcli_get_data_type(("(" + std::string(vkcli_get_type_name(t)) + ")").c_str()), t);
  }
  for (const char* bad : {"QK_INT3", "QK_INT32 ", "qk_int32", "(QK_INT32", "()", ""}) {
    EXPECT_EQ(vkcli_get_data_type(bad), -1) << bad;
  }
  EXPECT_STREQ(vkcli_get_vartype_name(3), "quantum");
  EXPECT_STREQ(vkcli_get_vartype_name(4), "counter");
}

TEST_F(Vkcli, ValueErrorsAreErrorLines) {
  vkcli_set_phase(2);
  struct Case {
    const char* text;
    qk_data_type_t type;
    const char* want;
  } cases[] = {
      {"'abc", QK_CHAR_PTR,
       "ERROR::::5::::0::showres-api: 2612-039 The string \"'abc\" is missing a closing quote "
       "character.\n"},
      {"0x123", QK_BINARY_PTR,
       "ERROR::::5::::0::showres-api: 2612-040 The binary value \"0x123\" is not valid.\n"},
      {"{1 2}", QK_INT32_ARRAY,
       "ERROR::::5::::0::showres-api: 2612-362 The array value \"{1 2}\" does not have valid "
       "syntax.\n"},
      {"[1]", QK_SD_PTR,
       "ERROR::::5::::0::showres-api: 2612-361 The structured data value \"[1]\" does not have "
       "valid syntax.\n"},
  };
  for (const auto& c : cases) {
    qk_value_t v{};
    const char* p = c.text;
    std::string err =
        err_of([&] { EXPECT_EQ(vkcli_string_to_value(&v, &p, c.type, nullptr, nullptr), -1); });
    EXPECT_EQ(err, c.want);
  }
}

// A number its type cannot hold, or not the whole of its text, anywhere in a value, is left to
// the caller, which names the attribute or element it was for.
TEST_F(Vkcli, BadNumbersAreLeftToTheCaller) {
  vkcli_set_phase(2);
  const qk_data_type_t pair_t[] = {QK_CHAR_PTR, QK_INT32, QK_UINT32};
  vktext::SdShape pair{pair_t, 3};
  struct Case {
    qk_data_type_t type;
    const char* text;
    const vktext::SdShape* shape;
  } cases[] = {
      {QK_UINT32, "-1", nullptr},          {QK_UINT32, "-5", nullptr},
      {QK_UINT32, "12abc", nullptr},       {QK_UINT64, "-1", nullptr},
      {QK_FLOAT32, "1e39", nullptr},       {QK_FLOAT64, "1e309", nullptr},
      {QK_UINT64_ARRAY, "{1,-1}", nullptr}, {QK_SD_PTR, "[k,1,-1]", &pair},
      {QK_SD_PTR_ARRAY, "{[k,2x,1]}", &pair},
  };
  for (const auto& c : cases) {
    qk_value_t v{};
    const char* p = c.text;
    std::string err = err_of([&] {
      EXPECT_EQ(vkcli_string_to_value(&v, &p, c.type, nullptr, c.shape), VKCLI_BAD_NUMBER)
          << c.text;
    });
    EXPECT_EQ(err, "") << c.text;
  }
}

TEST_F(Vkcli, EveryDataTypeSurvivesTextToValueToText) {
  vkcli_set_phase(2);
  const qk_data_type_t pair_t[] = {QK_CHAR_PTR, QK_INT32, QK_UINT32};
  vktext::SdShape pair{pair_t, 3};
  struct Case {
    qk_data_type_t type;
    const char* text;
    const vktext::SdShape* shape;
  } cases[] = {
      {QK_INT32, "-2147483648", nullptr},
      {QK_UINT32, "4294967295", nullptr},
      {QK_INT64, "-9223372036854775808", nullptr},
      {QK_UINT64, "18446744073709551615", nullptr},
      {QK_FLOAT32, "1.5", nullptr},
      {QK_FLOAT64, "-0.25", nullptr},
      {QK_CHAR_PTR, "some text, with a comma", nullptr},
      {QK_BINARY_PTR, "0x00ff10", nullptr},
      {QK_RSRC_HANDLE_PTR, "0x4064 0x0001 0x00000001 0x00000002 0x00000003 0x00000004", nullptr},
      {QK_SD_PTR, "[key,5,2]", &pair},
      {QK_SD_PTR, "[\"a,b\",-1,0]", &pair},
      {QK_INT32_ARRAY, "{1,-2,3}", nullptr},
      {QK_UINT32_ARRAY, "{}", nullptr},
      {QK_INT64_ARRAY, "{-4294967296}", nullptr},
      {QK_UINT64_ARRAY, "{0,18446744073709551615}", nullptr},
      {QK_FLOAT32_ARRAY, "{0.5,2}", nullptr},
      {QK_FLOAT64_ARRAY, "{1e+100,-3}", nullptr},
      {QK_CHAR_PTR_ARRAY, "{a,\"b,c\",\"d}\"}", nullptr},
      {QK_BINARY_PTR_ARRAY, "{0x01,0xabcd}", nullptr},
      {QK_RSRC_HANDLE_PTR_ARRAY, "{0x0064 0xffff 0x00000001 0x00000002 0x00000003 0x00000004}",
       nullptr},
      {QK_SD_PTR_ARRAY, "{[x,1,2],[\"y]\",3,4]}", &pair},
  };
  for (const auto& c : cases) {
    qk_value_t v{};
    const char* p = c.text;
    ASSERT_EQ(vkcli_string_to_value(&v, &p, c.type, nullptr, c.shape), 0) << c.text;
    EXPECT_EQ(*p, '\0') << c.text;
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    vkcli_format_value(v, c.type, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), c.text) << vkcli_get_type_name(c.type);
    free(buf);
    cu_free_value_1(c.type, &v);
  }
}

TEST_F(Vkcli, NodeListAttributeWithOneElement) {
  qk_array_t* one = cu_new_array_1(QK_INT32_ARRAY, 1);
  one->elements[0].val_int32 = 3;
  qk_array_t* two = cu_new_array_1(QK_UINT32_ARRAY, 2);
  two->elements[0].val_uint32 = 3;
  two->elements[1].val_uint32 = 4;
  qk_value_t v1, v2;
  v1.ptr_array = one;
  v2.ptr_array = two;
  auto text = [](const char* name, const qk_value_t& v, qk_data_type_t t) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    vkcli_format_named_value(name, v, t, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
  };
  EXPECT_EQ(text("NodeList", v1, QK_INT32_ARRAY), "3");
  EXPECT_EQ(text("Other", v1, QK_INT32_ARRAY), "{3}");
  EXPECT_EQ(text("NodeList", v2, QK_UINT32_ARRAY), "{3,4}");
  cu_free_value_1(QK_INT32_ARRAY, &v1);
  cu_free_value_1(QK_UINT32_ARRAY, &v2);
}

// ---- operands ---------------------------------------------------------------------------------

TEST_F(Vkcli, OperandHeads) {
  struct Case {
    uint16_t kind;
    const char* text;
    bool name_form;
    int rc;
    const char* op_text;
    const char* cls;
    const char* selection;  // null: none
    const char* rest;       // null: none
    int exit_code;
  } cases[] = {
      {VKCLI_OP_CLASS, "ZOV.Test", false, 0, "ZOV.Test", "ZOV.Test", nullptr, nullptr, 0},
      {VKCLI_OP_CLASS, "ZOV.Test::A::B", false, 0, "ZOV.Test", "ZOV.Test", nullptr, "A::B", 0},
      {VKCLI_OP_NAME, "ZOV.Test", false, 0, "ZOV.Test", "ZOV.Test", nullptr, nullptr, 0},
      {VKCLI_OP_NAME, "ZOV.Test::::nodeA", false, 0, "ZOV.Test::::nodeA", "ZOV.Test",
       "NodeNameList|<{\"nodeA\"}", nullptr, 0},
      {VKCLI_OP_NAME, "ZOV.Test::::3", false, 0, "ZOV.Test::::3", "ZOV.Test", "NodeList|<{3}",
       nullptr, 0},
      {VKCLI_OP_NAME, "ZOV.Test::::3", true, 0, "ZOV.Test::::3", "ZOV.Test",
       "NodeNameList|<{\"3\"}", nullptr, 0},
      {VKCLI_OP_NAME, "ZOV.Test::r1", false, 0, "ZOV.Test::r1", "ZOV.Test", "Name=='r1'", nullptr,
       0},
      {VKCLI_OP_NAME, "ZOV.Test::r1::n1::Attr", false, 0, "ZOV.Test::r1::n1", "ZOV.Test",
       "(Name=='r1')&&(NodeNameList|<{\"n1\"})", "Attr", 0},
      {VKCLI_OP_NAME, "ZOV.Test::r1::2::", false, 0, "ZOV.Test::r1::2", "ZOV.Test",
       "(Name=='r1')&&(NodeList|<{2})", "", 0},
      {VKCLI_OP_NAME, "ZOV.Test::it's", false, 0, "ZOV.Test::it's", "ZOV.Test", "Name=='it\\'s'",
       nullptr, 0},
      {VKCLI_OP_NAME, "ZOV.Test::::a\"}||(1==1", false, 0, "ZOV.Test::::a\"}||(1==1", "ZOV.Test",
       "NodeNameList|<{\"a\\\"}||(1==1\"}", nullptr, 0},
      {VKCLI_OP_NAME, "ZOV.Test::::1})||(1==1", false, -1, nullptr, nullptr, nullptr, nullptr, 4},
      {VKCLI_OP_NAME, "::x::y", false, -1, nullptr, nullptr, nullptr, nullptr, 4},
      {VKCLI_OP_SELECTION, "ZOV.Test::", false, 0, "ZOV.Test::", "ZOV.Test", nullptr, nullptr, 0},
      {VKCLI_OP_SELECTION, "ZOV.Test::::Attr1", false, 0, "ZOV.Test::", "ZOV.Test", nullptr,
       "Attr1", 0},
      {VKCLI_OP_SELECTION, "ZOV.Test::Int32>0::A::B", false, 0, "ZOV.Test::Int32>0", "ZOV.Test",
       "Int32>0", "A::B", 0},
      {VKCLI_OP_SELECTION, "ZOV.Test", false, -1, nullptr, nullptr, nullptr, nullptr, 4},
      {VKCLI_OP_SELECTION, "::Name=='x'", false, -1, nullptr, nullptr, nullptr, nullptr, 4},
      {VKCLI_OP_HANDLE, "0x0064 0xffff 1 2 3 4::Name", false, 0, "0x0064 0xffff 1 2 3 4", "",
       nullptr, "Name", 0},
      {VKCLI_OP_HANDLE, "0x0064 0xffff 1 2 3", false, -1, nullptr, nullptr, nullptr, nullptr, 5},
      {VKCLI_OP_HANDLE, "1 2 3 4 5 6 7", false, -1, nullptr, nullptr, nullptr, nullptr, 5},
  };
  for (const auto& c : cases) {
    vkcli_reset_state();
    vkcli_set_progname("x");
    vkcli_operand op;
    std::string rest;
    bool has_rest = false;
    int rc = 0;
    std::string err = err_of([&] {
      rc = vkcli_parse_operand_head(c.kind, c.text, "::", c.name_form, &op, &rest, &has_rest);
    });
    EXPECT_EQ(rc, c.rc) << c.text;
    EXPECT_EQ(vkcli_get_exitcode(), c.exit_code) << c.text;
    if (c.rc != 0) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(op.text, c.op_text) << c.text;
    EXPECT_EQ(op.class_name, c.cls) << c.text;
    EXPECT_EQ(op.has_selection, c.selection != nullptr) << c.text;
    if (c.selection) {
      EXPECT_EQ(op.selection, c.selection) << c.text;
    }
    EXPECT_EQ(has_rest, c.rest != nullptr) << c.text;
    if (c.rest) {
      EXPECT_EQ(rest, c.rest) << c.text;
    }
  }
}

TEST_F(Vkcli, HandleOperandValue) {
  vkcli_operand op;
  std::string rest;
  bool has_rest;
  ASSERT_EQ(vkcli_parse_operand_head(VKCLI_OP_HANDLE, "0x4064 3 0x10 0 0xffffffff 017", "::", false,
                                     &op, &rest, &has_rest),
            0);
  EXPECT_EQ(op.handle.header, 0x4064);
  EXPECT_EQ(op.handle.field1, 3);
  EXPECT_EQ(op.handle.id[0], 0x10u);
  EXPECT_EQ(op.handle.id[2], 0xffffffffu);
  EXPECT_EQ(op.handle.id[3], 15u);
}

TEST_F(Vkcli, NameLists) {
  struct Case {
    const char* text;
    int rc;
    std::vector<std::string> names;
    bool wildcard;
    const char* err;
  } cases[] = {
      {"a::::b", 0, {"a", "b"}, false, ""},
      {"::a::", 0, {"a"}, false, ""},
      {"", 0, {}, false, ""},
      {"*", 0, {"*"}, true, ""},
      {"Name::*p0x20", 0, {"Name", "*p0x20"}, true, ""},
      {"*d::*b7::*p010", 0, {"*d", "*b7", "*p010"}, true, ""},
      {"a::*x::b",
       -1,
       {},
       false,
       "x: 2612-034 Syntax of wildcard (*x::b) in attribute list is not valid. \n"},
      {"*p12z",
       -1,
       {},
       false,
       "x: 2612-034 Syntax of wildcard (*p12z) in attribute list is not valid. \n"},
      {"*pp",
       -1,
       {},
       false,
       "x: 2612-034 Syntax of wildcard (*pp) in attribute list is not valid. \n"},
      {"*p-1",
       -1,
       {},
       false,
       "x: 2612-034 Syntax of wildcard (*p-1) in attribute list is not valid. \n"},
  };
  for (const auto& c : cases) {
    vkcli_reset_state();
    vkcli_set_progname("x");
    std::vector<std::string> names;
    bool wild = false;
    int rc = 0;
    std::string err = err_of([&] { rc = vkcli_parse_name_list(c.text, "::", &names, &wild); });
    EXPECT_EQ(rc, c.rc) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
    if (rc == 0) {
      EXPECT_EQ(names, c.names) << c.text;
      EXPECT_EQ(wild, c.wildcard) << c.text;
    } else {
      EXPECT_EQ(vkcli_get_exitcode(), 5);
    }
  }
  vkcli_wildcard w;
  ASSERT_EQ(vkcli_wildcard_of("*p0x20", &w), 1);
  EXPECT_TRUE(w.persistent && !w.dynamic && w.has_mask && w.mask == 0x20);
  ASSERT_EQ(vkcli_wildcard_of("*", &w), 1);
  EXPECT_TRUE(w.persistent && w.dynamic && !w.has_mask);
}

TEST_F(Vkcli, NameValueLists) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    bool want_second;
    int rc;
    V first, second;
    int message;  // the 2612 number expected, 0 none
  } cases[] = {
      {"a::1::b", false, -1, {}, {}, 36},
      {"::a::1", false, -1, {}, {}, 35},
      {"a::::b::2", false, 0, {"a", "", "b", "2"}, {}, 0},
      {"", false, 0, {}, {}, 0},
      {"Name::resA::NodeNameList::{nodeA}::::Opt::1",
       true,
       0,
       {"Name", "resA", "NodeNameList", "{nodeA}"},
       {"Opt", "1"},
       0},
      {"::::Opt::1", true, -1, {}, {}, 37},
      {"Name::x::::Opt", true, -1, {}, {}, 38},
      {"Name", true, -1, {}, {}, 36},
      {"Name::x::::Opt::1::::b::2", true, -1, {}, {}, 37},
  };
  for (const auto& c : cases) {
    vkcli_reset_state();
    vkcli_set_progname("x");
    V first, second;
    int rc = 0;
    std::string err = err_of([&] {
      rc = vkcli_parse_name_value_list(c.text, "::", &first, c.want_second ? &second : nullptr);
    });
    EXPECT_EQ(rc, c.rc) << c.text;
    if (c.message) {
      EXPECT_NE(err.find("2612-0" + std::to_string(c.message)), std::string::npos)
          << c.text << ": " << err;
      EXPECT_NE(err.find(std::string("\"") + c.text + "\""), std::string::npos) << err;
      EXPECT_EQ(vkcli_get_exitcode(), 5);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(second, c.second) << c.text;
    }
  }
}

TEST_F(Vkcli, NodeNameLists) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    int rc;
    V names;
    const char* err;
  } cases[] = {
      {" nodeA , nodeB ", 0, {"nodeA", "nodeB"}, ""},
      {"nodeA", 0, {"nodeA"}, ""},
      {"'node A',\"b,c\"", 0, {"node A", "b,c"}, ""},
      {"nodeA,,nodeB",
       -1,
       {},
       "ERROR::::5::::0::x: 2612-362 The array value \",nodeB\" does not have valid syntax.\n"},
      {"nodeA nodeB",
       -1,
       {},
       "ERROR::::5::::0::x: 2612-362 The array value \"nodeB\" does not have valid syntax.\n"},
      {"nodeA,",
       -1,
       {},
       "ERROR::::5::::0::x: 2612-362 The array value \"\" does not have valid syntax.\n"},
  };
  for (const auto& c : cases) {
    vkcli_reset_state();
    vkcli_set_progname("x");
    V names;
    int rc = 0;
    std::string err = err_of([&] { rc = vkcli_parse_nodename_list(c.text, &names); });
    EXPECT_EQ(rc, c.rc) << c.text;
    EXPECT_EQ(err, c.err) << c.text;
    EXPECT_EQ(names, c.names) << c.text;
  }
}

TEST_F(Vkcli, OptionReader) {
  struct Case {
    std::vector<const char*> argv;
    const char* optstring;
    const char* want;  // each result as "c=arg" / "c" / "?c", then "|" and the operands
  } cases[] = {
      {{"p", "-e", "-c", "X", "-kn"}, "c:ekn", "e c=X k n|"},
      {{"p", "-cX", "-D,"}, "c:D:", "c=X D=,|"},
      {{"p", "-T", "-e"}, "eT", "T e|"},
      {{"p", "-Z", "-e"}, "e", "?Z e|"},
      {{"p", "-c"}, "c:", "?c|"},
      {{"p", "a", "-e", "b"}, "e", "e|a b"},
      {{"p", "-e", "--", "-k"}, "ek", "e|-k"},
      {{"p", "-"}, "e", "|-"},
      {{"p", "-:"}, "e", "?:|"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    vkcli_getopt g(static_cast<int>(argv.size()), argv.data(), c.optstring);
    std::string got;
    for (int r; (r = g.get()) != -1;) {
      if (!got.empty()) got += " ";
      if (r == '?') {
        got += std::string("?") + g.opt;
      } else {
        got += static_cast<char>(r);
        if (g.arg) got += std::string("=") + g.arg;
      }
    }
    got += "|";
    for (size_t i = 0; i < g.operands.size(); ++i) got += (i ? " " : "") + g.operands[i];
    EXPECT_EQ(got, c.want) << c.want;
  }
}

}  // namespace
