#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "testing/temp_root.h"

namespace {

cu_error_arg_t I(int v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = v;
  return a;
}
cu_error_arg_t L(long v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_LONG;
  a.cu_arg_value.cu_arg_long = v;
  return a;
}
cu_error_arg_t LL(long long v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
  a.cu_arg_value.cu_arg_long_long = v;
  return a;
}
cu_error_arg_t D(double v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
  a.cu_arg_value.cu_arg_double = v;
  return a;
}
cu_error_arg_t S(const char* v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  a.cu_arg_value.cu_arg_char_str = const_cast<char*>(v);
  return a;
}
cu_error_arg_t P(void* v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_VOID_PTR;
  a.cu_arg_value.cu_arg_void_ptr = v;
  return a;
}

// Formats and returns the text, or "<rc N>" when formatting failed.
std::string fmt(const char* format, std::vector<cu_error_arg_t> args) {
  char* out = reinterpret_cast<char*>(1);
  int rc = cu_fmt_errmsg_1(format, args.data(), unsigned(args.size()), &out);
  if (rc != 0) {
    EXPECT_EQ(out, nullptr) << "a failed format leaves no text";
    return "<rc " + std::to_string(rc) + ">";
  }
  std::string s = out;
  cu_rel_errmsg_1(out);
  return s;
}

TEST(Format, ConversionsFormatTheirArguments) {
  struct Case {
    const char* format;
    std::vector<cu_error_arg_t> args;
    const char* want;
  } cases[] = {
      {"2610-204 closed (%1$d).\n", {I(7)}, "2610-204 closed (7).\n"},
      {"%2$s owns %1$d files", {I(3), S("root")}, "root owns 3 files"},
      {"%3$s-%1$s-%2$s", {S("a"), S("b"), S("c")}, "c-a-b"},
      {"%1$s and %1$s again", {S("x")}, "x and x again"},
      {"%s has %d", {S("disk"), I(4)}, "disk has 4"},
      {"[%1$5d|%1$-5d|%1$05d]", {I(42)}, "[   42|42   |00042]"},
      {"[%1$8.3s]", {S("abcdef")}, "[     abc]"},
      {"%1$x %1$X %1$o %1$u", {I(-1)}, "ffffffff FFFFFFFF 37777777777 4294967295"},
      {"%1$lld %1$llx", {LL(-2)}, "-2 fffffffffffffffe"},
      {"%1$ld", {L(1L << 40)}, "1099511627776"},
      {"%1$d", {LL(5)}, "5"},
      {"%1$hhd %1$hu", {I(0x1ff)}, "-1 511"},
      {"%1$.2f %1$e", {D(2.5)}, "2.50 2.500000e+00"},
      {"%1$c%2$c", {I('o'), I('k')}, "ok"},
      {"100%% sure", {}, "100% sure"},
      {"%1$s", {S(nullptr)}, "(null)"},
      {"no conversions", {I(1)}, "no conversions"},
      // Inserts are data: a "%" in them is printed as it stands and never read as a conversion.
      {"value: %1$s", {S("100% %s %n %1$s")}, "value: 100% %s %n %1$s"},
      {"%2$s/%1$s", {S("%d"), S("%%")}, "%%/%d"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.format, c.args), c.want) << c.format;

  int x = 0;
  EXPECT_NE(fmt("%1$p", {P(&x)}), "<rc 19>");
}

TEST(Format, MismatchedOrMalformedConversionsAreRefused) {
  struct Case {
    const char* format;
    std::vector<cu_error_arg_t> args;
  } cases[] = {
      {"%1$s", {I(1)}},            // a number where a string is read: printf would crash
      {"%1$d", {S("x")}},          // a string where a number is read
      {"%1$f", {I(1)}},            // an integer read as a double
      {"%1$d", {D(1.0)}},          // a double read as an integer
      {"%1$p", {I(1)}},            // an integer read as a pointer
      {"%1$s", {P(nullptr)}},      // a pointer read as a string
      {"%2$s", {S("only one")}},   // no second argument
      {"%s %s", {S("only one")}},  // sequence runs past the arguments
      {"%1$n", {I(0)}},            // would write through an argument
      {"%1$*d", {I(3), I(4)}},     // width from an argument
      {"%1$.*d", {I(3), I(4)}},    // precision from an argument
      {"%1$ls", {S("w")}},         // wide string
      {"trailing %", {}},          // conversion cut off
      {"%1$q", {I(1)}},            // no conversion letter
      {"%1$k", {I(1)}},            // unknown conversion
      {"%1$99999d", {I(1)}},       // absurd width
      {"%0$d", {I(1)}},            // position 0
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.format, c.args), "<rc 19>") << c.format;
}

TEST(Package, VariadicBuildersTakeInsertTypesFromTheDefaultText) {
  char name[] = "disk";
  cu_error_t* e = nullptr;
  // Inserts are passed in position order; the text may use them in any order.
  ASSERT_EQ(0, cu_pkg_error_1(&e, 0x10007, "qerbid", "x.cat", 1, 2,
                              "%3$s: %2$s has %1$lld blocks (%4$.1f%%)\n", 123456789012LL, name,
                              "fs", 99.5));
  ASSERT_NE(e, nullptr);
  name[0] = 'D';  // the package keeps its own copy
  EXPECT_EQ(e->cu_error_id, 0x10007);
  EXPECT_STREQ(e->cu_qerb_id, "qerbid");
  EXPECT_STREQ(e->cu_msg_cat, "x.cat");
  EXPECT_EQ(e->cu_msg_set, 1);
  EXPECT_EQ(e->cu_msg_num, 2);
  ASSERT_EQ(e->cu_arg_cnt, 4u);
  EXPECT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_LONG_LONG);
  EXPECT_EQ(e->cu_args[1].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
  EXPECT_EQ(e->cu_args[3].cu_arg_type, CU_ERROR_ARG_DOUBLE);
  char* text = nullptr;
  ASSERT_EQ(0, cu_get_errmsg_1(e, &text));
  EXPECT_STREQ(text, "fs: disk has 123456789012 blocks (99.5%)\n");
  cu_rel_errmsg_1(text);

  cu_error_t* copy = nullptr;
  ASSERT_EQ(0, cu_dup_error_1(e, &copy));
  cu_rel_error_1(e);  // the copy owns its strings
  ASSERT_EQ(0, cu_get_errmsg_1(copy, &text));
  EXPECT_STREQ(text, "fs: disk has 123456789012 blocks (99.5%)\n");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(copy);
}

TEST(Package, BuildersRefuseTextsThatCannotSayTheInsertTypes) {
  const char* bad[] = {
      "%1$s and %3$s",  // position 2's type is unknown, so is every later one's place
      "%1$s or %1$d",   // one insert read as two kinds
      "%1$n",           // no such conversion
  };
  for (const char* t : bad) {
    cu_error_t* e = reinterpret_cast<cu_error_t*>(1);
    EXPECT_EQ(CU_EFORMAT, cu_pkg_error_1(&e, 1, nullptr, "x.cat", 1, 1, t, "a", 1, "b")) << t;
    EXPECT_EQ(e, nullptr);
  }
}

TEST(Package, ArrayBuilderCopiesAndRefusesUnknownTypes) {
  std::string s = "fs1";
  std::vector<cu_error_arg_t> args = {I(5), S(s.c_str())};
  cu_error_t* e = nullptr;
  ASSERT_EQ(0, cu_apkg_error_1(&e, 9, nullptr, nullptr, 0, 0, "%2$s:%1$d", args.data(), 2));
  s[0] = 'X';
  char* text = nullptr;
  ASSERT_EQ(0, cu_get_errmsg_1(e, &text));
  EXPECT_STREQ(text, "fs1:5");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);

  for (int t : {4, 7, -1}) {
    cu_error_arg_t a = I(1);
    a.cu_arg_type = cu_error_arg_type_t(t);
    EXPECT_EQ(CU_EINVAL, cu_apkg_error_1(&e, 9, nullptr, nullptr, 0, 0, "x", &a, 1)) << t;
    EXPECT_EQ(e, nullptr);
  }
}

TEST(CurrentError, EachThreadHasItsOwn) {
  cu_set_error_1(100, nullptr, "main.cat", 1, 1, "main thread %1$d", 0);
  constexpr int kThreads = 8;
  std::vector<std::string> seen(kThreads);
  std::vector<int> ids(kThreads);
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([i, &seen, &ids] {
        // Before setting anything a new thread has no error of its own.
        cu_error_t* none = nullptr;
        ASSERT_EQ(0, cu_get_error_1(&none));
        EXPECT_EQ(none->cu_error_id, 0);
        cu_rel_error_1(none);
        for (int round = 0; round < 200; ++round)
          EXPECT_EQ(i + 1, cu_set_error_1(i + 1, nullptr, "t.cat", 1, 2, "thread %1$d round %2$d",
                                          i, round));
        cu_error_t* e = nullptr;
        ASSERT_EQ(0, cu_get_error_1(&e));
        ids[i] = e->cu_error_id;
        char* text = nullptr;
        ASSERT_EQ(0, cu_get_errmsg_1(e, &text));
        seen[i] = text;
        cu_rel_errmsg_1(text);
        cu_rel_error_1(e);
      });
    }
    for (auto& t : ts) t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(ids[i], i + 1);
    EXPECT_EQ(seen[i], "thread " + std::to_string(i) + " round 199");
  }
  cu_error_t* e = nullptr;
  ASSERT_EQ(0, cu_get_error_1(&e));
  EXPECT_EQ(e->cu_error_id, 100);
  char* text = nullptr;
  ASSERT_EQ(0, cu_get_errmsg_1(e, &text));
  EXPECT_STREQ(text, "main thread 0");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);

  // A copy saved and put back restores the package.
  cu_error_t* saved = nullptr;
  ASSERT_EQ(0, cu_get_error_1(&saved));
  cu_set_error_1(5, nullptr, nullptr, 0, 0, "other");
  cu_aset_error_1(saved->cu_error_id, saved->cu_qerb_id, saved->cu_msg_cat, saved->cu_msg_set,
                  saved->cu_msg_num, saved->cu_msg_default, saved->cu_args, saved->cu_arg_cnt);
  cu_rel_error_1(saved);
  ASSERT_EQ(0, cu_get_error_1(&e));
  EXPECT_EQ(e->cu_error_id, 100);
  cu_rel_error_1(e);

  cu_clear_error_1();
  ASSERT_EQ(0, cu_get_error_1(&e));
  EXPECT_EQ(e->cu_error_id, 0);
  ASSERT_EQ(0, cu_get_errmsg_1(e, &text));
  EXPECT_STREQ(text, "No error information is available.");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
}

TEST(CurrentError, UnpackageableInsertsKeepTheMessageWithoutThem) {
  // The id must survive even when the default text is faulty: callers return it.
  EXPECT_EQ(77, cu_set_error_1(77, nullptr, "x.cat", 1, 3, "%1$s %3$s", "a", "b", "c"));
  cu_error_t* e = nullptr;
  ASSERT_EQ(0, cu_get_error_1(&e));
  EXPECT_EQ(e->cu_error_id, 77);
  EXPECT_EQ(e->cu_arg_cnt, 0u);
  EXPECT_STREQ(e->cu_msg_default, "%1$s %3$s");
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(CU_EFORMAT, cu_get_errmsg_1(e, &text));
  EXPECT_EQ(text, nullptr);
  cu_rel_error_1(e);
}

// Writes a gencat source and compiles it into the root's catalog directory for `locale`.
void make_catalog(const qk::testing::TempRoot& root, const std::string& locale,
                  const std::string& name, const std::string& source) {
  std::string dir = root("/usr/lib/nls/msg/" + locale);
  ASSERT_TRUE(qk::testing::write_file(dir + "/" + name + ".src", source));
  std::string cmd = "gencat '" + dir + "/" + name + "' '" + dir + "/" + name + ".src'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
}

TEST(ErrorText, CatalogTextWinsAndAFaultyTranslationFallsBackToTheDefault) {
  qk::testing::TempRoot root;
  make_catalog(root, "C", "err.cat",
               "$quote \"\n$set 2\n"
               "1 \"catalog: %2$s then %1$d\"\n"
               "2 \"broken: %1$s\"\n");  // reads the number as a string
  struct Case {
    int number;
    const char* want;
  } cases[] = {
      {1, "catalog: fs then 3"},  // the catalog's text, inserts reordered
      {2, "default fs 3"},        // the catalog's text does not fit its inserts
      {3, "default fs 3"},        // not in the catalog
  };
  for (const auto& c : cases) {
    cu_error_t* e = nullptr;
    ASSERT_EQ(0,
              cu_pkg_error_1(&e, 1, nullptr, "err.cat", 2, c.number, "default %2$s %1$d", 3, "fs"));
    char* text = nullptr;
    ASSERT_EQ(0, cu_get_errmsg_1(e, &text)) << c.number;
    EXPECT_STREQ(text, c.want) << c.number;
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
  }
}

TEST(ErrorText, StructuredDataElementsAsInserts) {
  qk_resource_handle_t h{0x4005, 0x0002, {0, 1, 0xdeadbeef, 2}};
  qk_sd_element_t el[7]{};
  el[0].data_type = QK_INT32;
  el[0].value.val_int32 = -5;
  el[1].data_type = QK_UINT32;
  el[1].value.val_uint32 = 0xffffffffu;
  el[2].data_type = QK_UINT64;
  el[2].value.val_uint64 = 18446744073709551615ull;
  el[3].data_type = QK_FLOAT32;
  el[3].value.val_float32 = 1.5f;
  el[4].data_type = QK_CHAR_PTR;
  el[4].value.ptr_char = const_cast<char*>("50% full");
  el[5].data_type = QK_RSRC_HANDLE_PTR;
  el[5].value.ptr_rsrc_handle = &h;
  el[6].data_type = QK_BINARY_PTR;  // present, never named
  char* text = nullptr;
  ASSERT_EQ(0, cu_fmt_msg_1("%1$d %2$d %2$u %3$llu %4$.1f [%5$s] {%6$s}", el, 7, &text));
  EXPECT_STREQ(text,
               "-5 4294967295 4294967295 18446744073709551615 1.5 [50% full] "
               "{0x4005 0x0002 0x00000000 0x00000001 0xdeadbeef 0x00000002}");
  cu_rel_errmsg_1(text);

  EXPECT_EQ(CU_EFORMAT, cu_fmt_msg_1("%7$s", el, 7, &text)) << "a binary has no text form";
  EXPECT_EQ(CU_EFORMAT, cu_fmt_msg_1("%5$d", el, 7, &text));
  EXPECT_EQ(CU_EFORMAT, cu_fmt_msg_1("%8$d", el, 7, &text));
  EXPECT_EQ(text, nullptr);
}

// "t" takes microseconds since the epoch and prints the local date and time; times before
// the epoch round down to the second before.
TEST(ErrorText, TimeConversionOfMicroseconds) {
  std::string tz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "UTC", 1);
  tzset();
  qk_sd_element_t el[4]{};
  el[0].data_type = QK_CHAR_PTR;
  el[0].value.ptr_char = const_cast<char*>("Event");
  el[1].data_type = QK_CHAR_PTR;
  el[1].value.ptr_char = const_cast<char*>("cond1");
  el[2].data_type = QK_INT64;
  el[2].value.val_int64 = 1798000000999999LL;  // 2026-12-23 04:26:40 UTC and nearly a second
  el[3].data_type = QK_INT64;
  el[3].value.val_int64 = -1;
  char* text = nullptr;
  ASSERT_EQ(0, cu_fmt_msg_1("%1$s : %2$s occurred at %3$t on [%4$t].", el, 4, &text));
  EXPECT_STREQ(text, "Event : cond1 occurred at 12/23/26 04:26:40 on [12/31/69 23:59:59].");
  cu_rel_errmsg_1(text);
  ASSERT_EQ(0, cu_fmt_msg_1("[%3$-20t]", el, 4, &text));
  EXPECT_STREQ(text, "[12/23/26 04:26:40   ]");
  cu_rel_errmsg_1(text);
  text = nullptr;
  EXPECT_EQ(CU_EFORMAT, cu_fmt_msg_1("%1$t", el, 4, &text)) << "a text is not a time";
  EXPECT_EQ(CU_EFORMAT, cu_fmt_msg_1("%3$lt", el, 4, &text));
  EXPECT_EQ(text, nullptr);
  if (tz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", tz.c_str(), 1);
  tzset();
}

}  // namespace
