// The registry value text syntax: reading every type and qualifier, writing values back under
// the output contexts, and the name/value pair lists of the operands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/text/reg_value_text.h"

namespace {

using regtext::Fault;

struct Reported {
  int count = 0;
  Fault fault{};
  std::string text;
};

void record(void* ctx, Fault f, const char* text) {
  auto* r = static_cast<Reported*>(ctx);
  ++r->count;
  r->fault = f;
  r->text = text;
}

// Writes a value through a memory stream.
std::string written(qk_data_type_t type, const qk_value_t& v) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  regtext::Out o;
  regtext::write_value(o, f, type, v);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

const qk_data_type_t kShape2[] = {QK_INT32, QK_CHAR_PTR};
const regtext::SdShape kSd2{kShape2, 2};

TEST(ValueText, ReadsEveryTypeAndWritesItBack) {
  struct Case {
    qk_data_type_t type;
    const char* text;
    const char* stop;
    const regtext::SdShape* sd;
    const char* printed;  // the value written back
    const char* rest;     // what the cursor is left on
  } cases[] = {
      {QK_INT32, "42", nullptr, nullptr, "42", ""},
      {QK_INT32, "  -0x10,x", ",", nullptr, "-16", ",x"},
      {QK_INT32, "7 ", nullptr, nullptr, "7", " "},
      {QK_INT32, "010", nullptr, nullptr, "8", ""},
      {QK_INT32, "2147483647", nullptr, nullptr, "2147483647", ""},
      {QK_INT32, "-2147483648", nullptr, nullptr, "-2147483648", ""},
      {QK_INT32, "-0x80000000", nullptr, nullptr, "-2147483648", ""},
      {QK_UINT32, "-0", nullptr, nullptr, "0", ""},
      {QK_FLOAT32, "3.4e38", nullptr, nullptr, "339999995214436424907732413799364296704.000000", ""},
      {QK_FLOAT64, "1e-400", nullptr, nullptr, "0.000000", ""},
      {QK_UINT32, "4294967295", nullptr, nullptr, "4294967295", ""},
      {QK_INT64, "9223372036854775807", nullptr, nullptr, "9223372036854775807", ""},
      {QK_INT64, "-9223372036854775808", nullptr, nullptr, "-9223372036854775808", ""},
      {QK_UINT64, "0xffffffffffffffff", nullptr, nullptr, "18446744073709551615", ""},
      {QK_FLOAT32, "1.5e2", nullptr, nullptr, "150.000000", ""},
      {QK_FLOAT64, "-0.25 ", nullptr, nullptr, "-0.250000", " "},
      {QK_CHAR_PTR, " a b ,c", nullptr, nullptr, " a b ,c", ""},
      {QK_CHAR_PTR, " a b ,c", ",]", nullptr, " a b ", ",c"},
      {QK_CHAR_PTR, "\"q\\\"x\"  ,", ",", nullptr, "q\\\\\"x", ","},
      {QK_CHAR_PTR, "'it''s'", nullptr, nullptr, "it", "'s'"},
      {QK_BINARY_PTR, "0xA0ff01", nullptr, nullptr, "0xa0ff01", ""},
      {QK_BINARY_PTR, "0x", nullptr, nullptr, "", ""},
      {QK_RSRC_HANDLE_PTR, " 0x1 2 3 4 5 0xffffffff  z", nullptr, nullptr,
       "0x0001 0x0002 0x00000003 0x00000004 0x00000005 0xffffffff", "z"},
      {QK_SD_PTR, "[5,abc] ", nullptr, &kSd2, "[5,abc]", ""},
      {QK_SD_PTR, "[]", nullptr, nullptr, "[]", ""},
      {QK_INT32_ARRAY, " {1, 2,3,}x", nullptr, nullptr, "{1,2,3}", "x"},
      {QK_INT32_ARRAY, "{}", nullptr, nullptr, "{}", ""},
      {QK_CHAR_PTR_ARRAY, "{a,b c,\"x,y\",'}'}", nullptr, nullptr, "{a,b c,\"x,y\",\"}\"}", ""},
      {QK_SD_PTR_ARRAY, "{[1,a],[2,b]}", nullptr, &kSd2, "{[1,a],[2,b]}", ""},
      {QK_BINARY_PTR_ARRAY, "{0x01,0x}", nullptr, nullptr, "{0x01,}", ""},
      {QK_UNKNOWN, "zz", nullptr, nullptr, "", "zz"},
      {QK_NONE, "zz", nullptr, nullptr, "", "zz"},
  };
  for (const Case& c : cases) {
    Reported rep;
    regtext::Reporter r{record, &rep};
    qk_value_t v = sr_zero_value();
    const char* cur = c.text;
    ASSERT_EQ(0, regtext::parse_value(r, &v, &cur, c.type, c.stop, c.sd)) << c.text;
    EXPECT_EQ(0, rep.count) << c.text;
    EXPECT_EQ(c.printed, written(c.type, v)) << c.text;
    EXPECT_STREQ(c.rest, cur) << c.text;
    cu_free_value_1(c.type, &v);
  }
}

TEST(ValueText, Faults) {
  struct Case {
    qk_data_type_t type;
    const char* text;
    const regtext::SdShape* sd;
    Fault fault;
    const char* at;  // the text the fault names
  } cases[] = {
      {QK_BINARY_PTR, "0xabc", nullptr, regtext::kFaultBinary, "0xabc"},
      {QK_BINARY_PTR, "abcd", nullptr, regtext::kFaultBinary, "abcd"},
      {QK_RSRC_HANDLE_PTR, "  0x10000 0 0 0 0 0", nullptr, regtext::kFaultHandle,
       "0x10000 0 0 0 0 0"},
      {QK_RSRC_HANDLE_PTR, "1 2 3 4 5", nullptr, regtext::kFaultHandle, "1 2 3 4 5"},
      {QK_RSRC_HANDLE_PTR, "1 2 x 4 5 6", nullptr, regtext::kFaultHandle, "1 2 x 4 5 6"},
      {QK_SD_PTR, "5,abc]", &kSd2, regtext::kFaultSd, "5,abc]"},
      {QK_SD_PTR, "[5]", &kSd2, regtext::kFaultSd, "]"},
      {QK_SD_PTR, "[5,abc", &kSd2, regtext::kFaultSd, ""},
      {QK_INT32_ARRAY, "{1;2}", nullptr, regtext::kFaultArray, ";2}"},
      {QK_INT32_ARRAY, "1,2", nullptr, regtext::kFaultArray, "1,2"},
      {QK_INT32_ARRAY, "{1,2", nullptr, regtext::kFaultArray, ""},
      {QK_CHAR_PTR_ARRAY, "{a b", nullptr, regtext::kFaultArray, ""},
      {QK_CHAR_PTR, "\"open", nullptr, regtext::kFaultQuote, "\"open"},
      {QK_SD_PTR_ARRAY, "{[1,a],[2]}", &kSd2, regtext::kFaultSd, "]}"},
      // Numbers their type cannot hold are refused, not clamped to the nearest limit.
      {QK_INT32, "99999999999", nullptr, regtext::kFaultRange, "99999999999"},
      {QK_INT32, "2147483648", nullptr, regtext::kFaultRange, "2147483648"},
      {QK_INT32, "-2147483649", nullptr, regtext::kFaultRange, "-2147483649"},
      {QK_UINT32, "4294967296", nullptr, regtext::kFaultRange, "4294967296"},
      {QK_UINT32, "0x100000000", nullptr, regtext::kFaultRange, "0x100000000"},
      {QK_INT64, "9223372036854775808", nullptr, regtext::kFaultRange, "9223372036854775808"},
      {QK_UINT64, "18446744073709551616", nullptr, regtext::kFaultRange, "18446744073709551616"},
      {QK_INT32_ARRAY, "{1,3000000000}", nullptr, regtext::kFaultRange, "3000000000}"},
      {QK_SD_PTR, "[9999999999,a]", &kSd2, regtext::kFaultRange, "9999999999,a]"},
      // A minus sign before an unsigned value is not its two's complement.
      {QK_UINT32, "-1", nullptr, regtext::kFaultRange, "-1"},
      {QK_UINT32, "-5", nullptr, regtext::kFaultRange, "-5"},
      {QK_UINT64, "-1", nullptr, regtext::kFaultRange, "-1"},
      {QK_UINT64_ARRAY, "{1,-1}", nullptr, regtext::kFaultRange, "-1}"},
      // Floating-point values that would become infinite.
      {QK_FLOAT32, "1e39", nullptr, regtext::kFaultRange, "1e39"},
      {QK_FLOAT32, "-1e39", nullptr, regtext::kFaultRange, "-1e39"},
      {QK_FLOAT64, "1e309", nullptr, regtext::kFaultRange, "1e309"},
      {QK_FLOAT64_ARRAY, "{1,1e309}", nullptr, regtext::kFaultRange, "1e309}"},
      // A number is the whole of its text, not the digits at its front.
      {QK_UINT32, "12abc", nullptr, regtext::kFaultNumber, "12abc"},
      {QK_INT32, "abc", nullptr, regtext::kFaultNumber, "abc"},
      {QK_INT32, "", nullptr, regtext::kFaultNumber, ""},
      {QK_INT64, "5 6", nullptr, regtext::kFaultNumber, "5 6"},
      {QK_FLOAT64, "1.5x", nullptr, regtext::kFaultNumber, "1.5x"},
      {QK_INT32_ARRAY, "{1,2x}", nullptr, regtext::kFaultNumber, "2x}"},
      {QK_SD_PTR, "[12abc,a]", &kSd2, regtext::kFaultNumber, "12abc,a]"},
  };
  for (const Case& c : cases) {
    Reported rep;
    regtext::Reporter r{record, &rep};
    qk_value_t v = sr_zero_value();
    const char* cur = c.text;
    EXPECT_EQ(-1, regtext::parse_value(r, &v, &cur, c.type, nullptr, c.sd)) << c.text;
    EXPECT_EQ(1, rep.count) << c.text;
    EXPECT_EQ(c.fault, rep.fault) << c.text;
    EXPECT_EQ(c.at, rep.text) << c.text;
    EXPECT_EQ(nullptr, v.ptr) << c.text;
  }
}

TEST(ValueText, StringsUnderTheOutputContexts) {
  struct Case {
    int context;
    const char* text;
    const char* out;
  } cases[] = {
      {regtext::kOutPlain, "a,b}]\"\\", "a,b}]\"\\\\"},
      {regtext::kOutArray, "a,b", "\"a,b\""},
      {regtext::kOutArray, "a}b", "\"a}b\""},
      {regtext::kOutArray, "a]b", "a]b"},
      {regtext::kOutSd, "a]b", "\"a]b\""},
      {regtext::kOutSd, "x,\"y\"\\", "\"x,\\\"y\\\"\\\\\""},
      {regtext::kOutSd, "plain \"q\"", "plain \"q\""},
      {regtext::kOutPlain, "two\nlines\n", "two\\nlines"},
      {regtext::kOutArray, "a,\nb\n", "\"a,\\nb\""},
      // Control bytes (an escape sequence, a bell, a tab, DEL) never reach the terminal raw.
      {regtext::kOutPlain, "\x1b[2Jx\a\t\x7f", "\\x1b[2Jx\\x07\\x09\\x7f"},
      {regtext::kOutArray, "\x1b]0;t,\x07", "\"\\x1b]0;t,\\x07\""},
      {regtext::kOutPlain, "caf\xc3\xa9", "caf\xc3\xa9"},
      // A stored backslash never prints as an escape does: before x, n, t, r, a quote, a
      // backslash or a byte that is escaped it is doubled; anywhere else it stands as it is.
      {regtext::kOutPlain, "ctl\\x01", "ctl\\\\x01"},
      {regtext::kOutPlain, "ctl\x01", "ctl\\x01"},
      {regtext::kOutPlain, "a\\nb", "a\\\\nb"},
      {regtext::kOutPlain, "a\nb", "a\\nb"},
      {regtext::kOutPlain, "\\\\", "\\\\\\\\"},
      {regtext::kOutPlain, "\\\x01", "\\\\\\x01"},
      {regtext::kOutPlain, "C:\\tmp\\.d", "C:\\\\tmp\\.d"},
      {regtext::kOutPlain, "say \\\"hi\\' \\r", "say \\\\\"hi\\\\' \\\\r"},
      {regtext::kOutPlain, "a\\*b\\.c\\d", "a\\*b\\.c\\d"},
      {regtext::kOutSd, "x,\\x01", "\"x,\\\\x01\""},
  };
  for (const Case& c : cases) {
    regtext::Out o;
    if (c.context) o.push(c.context);
    EXPECT_EQ(c.out, regtext::string_text(o, c.text)) << c.text;
  }
  // Contexts nest and unwind; popping never goes below the plain base.
  regtext::Out o;
  o.push(regtext::kOutArray);
  o.push(regtext::kOutSd);
  o.push(regtext::kOutArray);
  EXPECT_EQ("\"a}\"", regtext::string_text(o, "a}"));
  o.pop();
  EXPECT_EQ("\"a]\"", regtext::string_text(o, "a]"));
  for (int i = 0; i < 10; ++i) o.pop();
  EXPECT_EQ(regtext::kOutPlain, o.top());
  EXPECT_EQ("a,]", regtext::string_text(o, "a,]"));
}

TEST(ValueText, NullValuesAndHandles) {
  qk_value_t none = sr_zero_value();
  EXPECT_EQ("", written(QK_CHAR_PTR, none));
  EXPECT_EQ("", written(QK_BINARY_PTR, none));
  EXPECT_EQ("\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"",
            written(QK_RSRC_HANDLE_PTR, none));
  EXPECT_EQ("{}", written(QK_INT32_ARRAY, none));
  EXPECT_EQ("[]", written(QK_SD_PTR, none));
}

TEST(TypeNames, InputAndPrintedForms) {
  struct Case {
    const char* name;
    qk_data_type_t type;
  } cases[] = {
      {"I", QK_INT32},
      {"i", QK_INT32},
      {"int32", QK_INT32},
      {"UI", QK_UINT32},
      {"ui", QK_UINT32},
      {"Ui", QK_UNKNOWN},
      {"Int32", QK_UNKNOWN},
      {"L", QK_INT64},
      {"ul", QK_UINT64},
      {"F", QK_FLOAT32},
      {"d", QK_FLOAT64},
      {"S", QK_CHAR_PTR},
      {"b", QK_BINARY_PTR},
      {"RH", QK_RSRC_HANDLE_PTR},
      {"sd", QK_SD_PTR},
      {"sd_ptr", QK_SD_PTR},
      {"int32_array", QK_INT32_ARRAY},
      {"rsrc_handle_ptr_array", QK_RSRC_HANDLE_PTR_ARRAY},
      {"sd_ptr_array", QK_SD_PTR_ARRAY},
      {"", QK_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type, srcli_set_data_type(c.name)) << c.name;
  EXPECT_STREQ("uknown", srcli_datatype_name(QK_UNKNOWN));
  EXPECT_STREQ("", srcli_datatype_name(QK_NONE));
  EXPECT_STREQ("", srcli_datatype_name(QK_SBS_PTR));
  EXPECT_STREQ("float64", srcli_datatype_name(QK_FLOAT64));
  EXPECT_STREQ("binary_ptr_array", srcli_datatype_name(QK_BINARY_PTR_ARRAY));
  struct Q {
    const char* name;
    int q;
  } quals[] = {{"PK", 3}, {"pk", 3}, {"Pk", 0}, {"ST", 1}, {"st", 1}, {"system", 0}, {"", 0}};
  for (const Q& q : quals) EXPECT_EQ(q.q, srcli_set_qualifier(q.name)) << q.name;
  EXPECT_STREQ("unknown", srcli_qualifier_name(0));
  EXPECT_STREQ("st", srcli_qualifier_name(1));
  EXPECT_STREQ("system", srcli_qualifier_name(2));
  EXPECT_STREQ("pk", srcli_qualifier_name(3));
  EXPECT_STREQ("", srcli_qualifier_name(4));
}

TEST(PairLists, SplitLikeTheCommands) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"", "::", {}},
      {"Name::abc::Count::3", "::", {{"Name", "abc"}, {"Count", "3"}}},
      {"Name::[1,2]::Other::x", "::", {{"Name", "[1,2]"}, {"Other", "x"}}},
      {"Name::[a::b,1]", "::", {{"Name", "[a::b,1]"}}},
      {"Tags::{a::b}::N::1", "::", {{"Tags", "{a::b}"}, {"N", "1"}}},
      {"Name::[open", "::", {{"Name", "[open"}}},
      {"Name", "::", {{"Name", ""}}},
      {"Name::", "::", {{"Name", ""}}},
      // An empty pair shifts the rest: the next pair begins a separator after the value.
      {"A::1::::B::2", "::", {{"A", "1"}, {"", "B"}, {"2", ""}}},
      {"Name::[1]xyOther::2", "::", {{"Name", "[1]"}, {"Other", "2"}}},
      {"Name::[1]x", "::", {{"Name", "[1]"}}},
      {"A|1|B|2", "|", {{"A", "1"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
    AttrPair* list = nullptr;
    int n = srcli_parse_attr_pairs(buf.data(), c.sep, &list);
    std::vector<std::pair<std::string, std::string>> got;
    for (AttrPair* p = list; p; p = p->next) got.emplace_back(p->name, p->value);
    EXPECT_EQ(int(c.want.size()), n) << c.text;
    EXPECT_EQ(c.want, got) << c.text;
    freeAttrPair(list);
  }
}

}  // namespace
