/*
 * Checks the reading of text into typed values and the writing of values back to text, mainly by
 * running tables of cases through one helper. roundtrip() parses with a Dialect whose report hook
 * collects faults in a Faults object, then prints the result with written() and frees it. The
 * outcome becomes one string: the written form plus whatever was left unread, or the fault number
 * and the text it was reported at. A table row can thus state its whole expectation in one
 * literal. The last two tests use the Writer directly, for quoting and for the context stack.
 */
#include "cli/vk/text/value_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Collects the faults of one parse, in order. The hook is a plain function with a void pointer, so
// report() finds its object through ctx, and it copies the text into a string.
struct Faults {
  std::vector<std::pair<vktext::Fault, std::string>> seen;
  static void report(void* ctx, vktext::Fault f, const char* text) {
    static_cast<Faults*>(ctx)->seen.emplace_back(f, text);
  }
};

std::string written(qk_data_type_t t, const qk_value_t& v, bool quote_all = false) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  vktext::Writer w;
  w.quote_all = quote_all;
  vktext::write_value(w, f, t, v);
  // buf and len are sure to describe the full output only once the stream is closed, so the string
  // is built after this. The buffer then belongs to the caller and goes back through free().
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Reads text as type t (terminators none, optional shape); gives the written form, or
// "FAIL:<fault>:<text>" and what was left after the value as "|rest".
std::string roundtrip(const char* text, qk_data_type_t t, const vktext::SdShape* shape = nullptr,
                      const char* terms = nullptr, vktext::Dialect d = vktext::Dialect()) {
  Faults faults;
  // d is this function's own copy, so pointing it at a local object changes nothing for the
  // caller, and no pointer to faults outlives the call.
  d.report = Faults::report;
  d.ctx = &faults;
  qk_value_t v;
  // A type that the parser does not read returns success with v untouched, so v must start out as
  // a null value for the printing and freeing below.
  v.val_uint64 = 0;
  const char* p = text;
  if (vktext::parse_value(d, &v, &p, t, terms, shape) != 0) {
    // A failure is to be reported once, even from deep inside a container. An open quote under
    // report_open_quote = false reports nothing and so gives FAIL:count.
    if (faults.seen.size() != 1) return "FAIL:count";
    return "FAIL:" + std::to_string(faults.seen[0].first) + ":" + faults.seen[0].second;
  }
  // A parse that succeeds must not have reported anything on its way.
  EXPECT_TRUE(faults.seen.empty());
  std::string out = written(t, v);
  cu_free_value_1(t, &v);
  // The rest shows where the cursor stopped: 12abc as QK_INT32 gives 12|abc.
  if (*p != '\0') out += "|" + std::string(p);
  return out;
}

// Without numbers_in_range an integer that does not fit is clamped, not refused. For QK_UINT32, -1
// wraps to 4294967295, while -4294967296 has a magnitude too large for the type and saturates to
// the same number, its sign ignored. 0x with no hex digit after it reads as 0 and leaves the x; 08
// is octal and stops before the 8.
TEST(ValueText, NumbersByBaseSignAndRange) {
  struct Case {
    const char* text;
    qk_data_type_t type;
    const char* want;
  } cases[] = {
      {"0x1f", QK_INT32, "31"},
      {"017", QK_INT32, "15"},
      {"  -42", QK_INT32, "-42"},
      {"+7", QK_INT32, "7"},
      {"2147483648", QK_INT32, "2147483647"},
      {"-2147483649", QK_INT32, "-2147483648"},
      {"-1", QK_UINT32, "4294967295"},
      {"4294967296", QK_UINT32, "4294967295"},
      {"-4294967296", QK_UINT32, "4294967295"},
      {"0xffffffff", QK_UINT32, "4294967295"},
      {"9223372036854775808", QK_INT64, "9223372036854775807"},
      {"-9223372036854775808", QK_INT64, "-9223372036854775808"},
      {"18446744073709551615", QK_UINT64, "18446744073709551615"},
      {"18446744073709551616", QK_UINT64, "18446744073709551615"},
      {"-1", QK_UINT64, "18446744073709551615"},
      {"12abc", QK_INT32, "12|abc"},
      {"abc", QK_INT32, "0|abc"},
      {"0x", QK_INT32, "0|x"},
      {"08", QK_INT32, "0|8"},
      {"1.5", QK_FLOAT32, "1.5"},
      {"-2.5e3", QK_FLOAT64, "-2500"},
      {"0.1", QK_FLOAT64, "0.1"},
      {"3 ", QK_INT32, "3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text, c.type), c.want) << c.text << " as " << c.type;
  }
}

// With numbers_in_range (as both command families read values) a number is taken only as
// written: never clamped, wrapped to its two's complement, made infinite or cut short.
TEST(ValueText, NumbersTakenOnlyAsWritten) {
  vktext::Dialect strict;
  strict.numbers_in_range = true;
  const qk_data_type_t two_t[] = {QK_UINT32, QK_FLOAT64};
  vktext::SdShape two{two_t, 2};
  // A fault's text runs from the number to the end of the whole input, so the -1 in {1,-1} is
  // reported as -1}. 1e-400 is accepted as 0, since only overflow to infinity is refused. With no
  // terminators 3 4 is a malformed number (8), whereas in {1 2} the 1 is complete and the array
  // refuses what follows (5).
  struct Case {
    const char* text;
    qk_data_type_t type;
    const vktext::SdShape* shape;
    const char* want;
  } cases[] = {
      // accepted, at the edges of each type
      {"0x1f", QK_INT32, nullptr, "31"},
      {" -2147483648 ", QK_INT32, nullptr, "-2147483648"},
      {"4294967295", QK_UINT32, nullptr, "4294967295"},
      {"-0", QK_UINT32, nullptr, "0"},
      {"-9223372036854775808", QK_INT64, nullptr, "-9223372036854775808"},
      {"18446744073709551615", QK_UINT64, nullptr, "18446744073709551615"},
      {"3.4e38", QK_FLOAT32, nullptr, "3.4e+38"},
      {"1e308", QK_FLOAT64, nullptr, "1e+308"},
      {"1e-400", QK_FLOAT64, nullptr, "0"},
      {"{1, 2 ,3}", QK_UINT64_ARRAY, nullptr, "{1,2,3}"},
      {"[7,0.5]", QK_SD_PTR, &two, "[7,0.5]"},
      // out of range: kFaultRange (7) with the text from the number
      {"-1", QK_UINT32, nullptr, "FAIL:7:-1"},
      {"-5", QK_UINT32, nullptr, "FAIL:7:-5"},
      {"-4294967296", QK_UINT32, nullptr, "FAIL:7:-4294967296"},
      {"4294967296", QK_UINT32, nullptr, "FAIL:7:4294967296"},
      {"-1", QK_UINT64, nullptr, "FAIL:7:-1"},
      {"18446744073709551616", QK_UINT64, nullptr, "FAIL:7:18446744073709551616"},
      {"2147483648", QK_INT32, nullptr, "FAIL:7:2147483648"},
      {"-9223372036854775809", QK_INT64, nullptr, "FAIL:7:-9223372036854775809"},
      {"1e39", QK_FLOAT32, nullptr, "FAIL:7:1e39"},
      {"-1e39", QK_FLOAT32, nullptr, "FAIL:7:-1e39"},
      {"1e309", QK_FLOAT64, nullptr, "FAIL:7:1e309"},
      {"{1,-1}", QK_UINT64_ARRAY, nullptr, "FAIL:7:-1}"},
      {"[-1,0.5]", QK_SD_PTR, &two, "FAIL:7:-1,0.5]"},
      {"[1,1e309]", QK_SD_PTR, &two, "FAIL:7:1e309]"},
      // not the whole text: kFaultNumber (8)
      {"12abc", QK_UINT32, nullptr, "FAIL:8:12abc"},
      {"abc", QK_INT32, nullptr, "FAIL:8:abc"},
      {"", QK_INT32, nullptr, "FAIL:8:"},
      {"0x", QK_INT32, nullptr, "FAIL:8:0x"},
      {"08", QK_INT32, nullptr, "FAIL:8:08"},
      {"3 4", QK_INT64, nullptr, "FAIL:8:3 4"},
      {"1.5.2", QK_FLOAT32, nullptr, "FAIL:8:1.5.2"},
      {"{1,12abc}", QK_INT32_ARRAY, nullptr, "FAIL:8:12abc}"},
      {"[12abc,0.5]", QK_SD_PTR, &two, "FAIL:8:12abc,0.5]"},
      // a separator the container does not take stays the container's fault
      {"{1;2}", QK_INT32_ARRAY, nullptr, "FAIL:5:{1;2}"},
      {"{1 2}", QK_INT32_ARRAY, nullptr, "FAIL:5:{1 2}"},
      {"[7;0.5]", QK_SD_PTR, &two, "FAIL:4:[7;0.5]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text, c.type, c.shape, nullptr, strict), c.want) << c.text;
  }
}

TEST(ValueText, StringsQuotesAndTerminators) {
  // Terminators end unquoted text only: 'a,b' keeps its comma although ,} is given, while bare a,b
  // stops there. A doubled quote is no escape, so 'it''s' closes after it. In the last row the
  // backslash escapes the closing quote, which leaves the text open.
  struct Case {
    const char* text;
    const char* terms;
    const char* want;
  } cases[] = {
      {"plain text", nullptr, "plain text"},
      {"  lead", nullptr, "lead"},
      {"'a,b'", ",}", "a,b"},
      {"\"x\\\"y\"", nullptr, "x\\\"y"},  // the escaped quote does not close; kept as it stands
      {"'it''s'", nullptr, "it|'s'"},
      {"''", nullptr, ""},
      {"a,b", ",", "a|,b"},
      {"\"open", nullptr, "FAIL:1:\"open"},
      {"'\\'", nullptr, "FAIL:1:'\\'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text, QK_CHAR_PTR, nullptr, c.terms), c.want) << c.text;
  }
}

TEST(ValueText, BinariesAndHandles) {
  // Binary text needs the 0x prefix and an even number of digits; 0x alone is an empty binary,
  // which is written as nothing. The first two fields of a handle hold 16 bits and the other four
  // 32, so 0x10000 is refused in the first place and 0x100000000 in the last. The fault carries
  // the text from the start of the handle, not from the bad field.
  struct Case {
    const char* text;
    qk_data_type_t type;
    const char* want;
  } cases[] = {
      {"0x00FF10", QK_BINARY_PTR, "0x00ff10"},
      {"0X0a", QK_BINARY_PTR, "0x0a"},
      {"0x", QK_BINARY_PTR, ""},
      {"0xabc", QK_BINARY_PTR, "FAIL:2:0xabc"},
      {"ff", QK_BINARY_PTR, "FAIL:2:ff"},
      {"0x1 0x2 0x3 0x4 0x5 0x6", QK_RSRC_HANDLE_PTR,
       "0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006"},
      {"1 2 3 4 5 0xffffffff", QK_RSRC_HANDLE_PTR,
       "0x0001 0x0002 0x00000003 0x00000004 0x00000005 0xffffffff"},
      {"0x10000 0 0 0 0 0", QK_RSRC_HANDLE_PTR, "FAIL:3:0x10000 0 0 0 0 0"},
      {"1 2 3 4 5", QK_RSRC_HANDLE_PTR, "FAIL:3:1 2 3 4 5"},
      {"1 2 3 4 5 0x100000000", QK_RSRC_HANDLE_PTR, "FAIL:3:1 2 3 4 5 0x100000000"},
      {"-1 2 3 4 5 6", QK_RSRC_HANDLE_PTR, "FAIL:3:-1 2 3 4 5 6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text, c.type), c.want) << c.text;
  }
  // A zeroed value holds a null handle pointer. It is written as the zero handle inside double
  // quotes, while a real handle of zeros is written without them.
  EXPECT_EQ(written(QK_RSRC_HANDLE_PTR, qk_value_t{}),
            "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"");
}

TEST(ValueText, ArraysOfEveryElementKind) {
  // The row with 17 elements makes the reader's buffer of 8 grow twice, to 16 and then to 32. A
  // comma just before the brace adds no element, but two commas in a row hold an empty string
  // between them. In {a}b,c} the first brace already ends the array. A fault inside an element is
  // reported from that element, a fault in the array's own syntax from the start of the array.
  struct Case {
    const char* text;
    qk_data_type_t type;
    const char* want;
  } cases[] = {
      {"{}", QK_INT32_ARRAY, "{}"},
      {"{ }", QK_INT32_ARRAY, "{}"},
      {"{1,2,}", QK_INT32_ARRAY, "{1,2}"},
      {"{ 1 , 2 }", QK_INT32_ARRAY, "{1,2}"},
      {"{1 2}", QK_INT32_ARRAY, "FAIL:5:{1 2}"},
      {"1,2", QK_INT32_ARRAY, "FAIL:5:1,2"},
      {"{1,2", QK_INT32_ARRAY, "FAIL:5:{1,2"},
      {"{1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17}", QK_UINT32_ARRAY,
       "{1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17}"},
      {"{-1,0x10}", QK_INT64_ARRAY, "{-1,16}"},
      {"{18446744073709551615}", QK_UINT64_ARRAY, "{18446744073709551615}"},
      {"{0.5,2}", QK_FLOAT32_ARRAY, "{0.5,2}"},
      {"{0.25}", QK_FLOAT64_ARRAY, "{0.25}"},
      {"{'a,b',c}", QK_CHAR_PTR_ARRAY, "{\"a,b\",c}"},
      {"{a}b,c}", QK_CHAR_PTR_ARRAY, "{a}|b,c}"},
      {"{\"x}\"}", QK_CHAR_PTR_ARRAY, "{\"x}\"}"},
      {"{a,,b}", QK_CHAR_PTR_ARRAY, "{a,,b}"},
      {"{0x01,0x}", QK_BINARY_PTR_ARRAY, "{0x01,}"},
      {"{0x1}", QK_BINARY_PTR_ARRAY, "FAIL:2:0x1}"},
      {"{1 2 3 4 5 6,0 0 0 0 0 0}", QK_RSRC_HANDLE_PTR_ARRAY,
       "{0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006,"
       "0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000}"},
      {"{'x}", QK_CHAR_PTR_ARRAY, "FAIL:1:'x}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text, c.type), c.want) << c.text;
  }
}

TEST(ValueText, StructuredDataCountsElementsOutsideQuotesAndBraces) {
  const qk_data_type_t three_t[] = {QK_INT32, QK_CHAR_PTR, QK_INT32_ARRAY};
  const qk_data_type_t two_t[] = {QK_INT32, QK_CHAR_PTR};
  // A shape only points at its types, so three_t and two_t must live as long as the shapes are
  // used.
  vktext::SdShape three{three_t, 3}, two{two_t, 2};
  // The first text has two commas outside quotes and braces, hence three elements. With the shape
  // of two the count is capped at 2, and the comma found where ] should stand gives fault 4. Fewer
  // elements than the shape has are accepted, as in [5]. Unquoted y keeps the blank after it,
  // because only a comma or ] ends it.
  struct Case {
    const char* text;
    const vktext::SdShape* shape;
    const char* want;
  } cases[] = {
      {"[1,'a,b',{2,3}]", &three, "[1,\"a,b\",{2,3}]"},
      {"[1,'a,b',{2,3}]", &two, "FAIL:4:[1,'a,b',{2,3}]"},
      {"[1,\"x\"]", &two, "[1,x]"},
      {"[ 1 , y ]", &two, "[1,y ]"},
      {"[5]", &two, "[5]"},
      {"[]", &two, "[]"},
      {"[ ]", &three, "[]"},
      {"[]", nullptr, "[]"},
      {"[1]", nullptr, "FAIL:4:[1]"},
      {"1,2", &two, "FAIL:4:1,2"},
      {"[1,2", &two, "FAIL:4:[1,2"},
      {"[1;2]", &two, "FAIL:4:[1;2]"},
      {"[1,\"a]\"]", &two, "[1,\"a]\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text, QK_SD_PTR, c.shape), c.want) << c.text;
  }
  // An array of structured data uses the one definition for every element.
  EXPECT_EQ(roundtrip("{[1,a],[2,'b,c']}", QK_SD_PTR_ARRAY, &two), "{[1,a],[2,\"b,c\"]}");
}

// The registry commands' rules through the same engine: a fixed element count, no blank
// skipping beyond their own rules, faults named from where the reading failed, quiet open
// quotes, "%f" floats.
TEST(ValueText, RegistryDialect) {
  // The fuzz target sets these same five switches for its registry mode; a change to one list
  // belongs in the other too.
  vktext::Dialect reg;
  reg.blanks_around_all = false;
  reg.sd_count_commas = false;
  reg.sd_empty_brackets = false;
  reg.report_open_quote = false;
  reg.report_from_failure = true;
  const qk_data_type_t two_t[] = {QK_INT32, QK_CHAR_PTR};
  vktext::SdShape two{two_t, 2};
  // The element count comes from the shape, so [5] fails at the ] where a comma must stand, and
  // the fault text starts right there. A number leaves the blanks after it unread (12 and a blank
  // remain apart), but a string drops them, so 'q'  x leaves only x. A quiet open quote still
  // fails, with no fault seen.
  struct Case {
    const char* text;
    qk_data_type_t type;
    const vktext::SdShape* shape;
    const char* terms;
    const char* want;
  } cases[] = {
      {"[5,abc]", QK_SD_PTR, &two, nullptr, "[5,abc]"},
      {"[5]", QK_SD_PTR, &two, nullptr, "FAIL:4:]"},
      {"[5;x]", QK_SD_PTR, &two, nullptr, "FAIL:4:;x]"},
      {"[]", QK_SD_PTR, nullptr, nullptr, "[]"},
      {"[ ]", QK_SD_PTR, nullptr, nullptr, "FAIL:4: ]"},
      {"{}", QK_INT32_ARRAY, nullptr, nullptr, "{}"},
      {"{1,2,}", QK_INT32_ARRAY, nullptr, nullptr, "{1,2}"},
      {"{1;2}", QK_INT32_ARRAY, nullptr, nullptr, "FAIL:5:;2}"},
      {"  {1}", QK_INT32_ARRAY, nullptr, nullptr, "{1}"},
      {"0x", QK_BINARY_PTR, nullptr, nullptr, ""},
      {"0xabc", QK_BINARY_PTR, nullptr, nullptr, "FAIL:2:0xabc"},
      {"\"a\\\"b\"", QK_CHAR_PTR, nullptr, nullptr, "a\\\"b"},
      {"\"open", QK_CHAR_PTR, nullptr, nullptr, "FAIL:count"},
      {"  lead", QK_CHAR_PTR, nullptr, nullptr, "  lead"},
      {"'q'  x", QK_CHAR_PTR, nullptr, nullptr, "q|x"},
      {"12 ", QK_INT32, nullptr, nullptr, "12| "},
      {"0x10000 0 0 0 0 0", QK_RSRC_HANDLE_PTR, nullptr, nullptr, "FAIL:3:0x10000 0 0 0 0 0"},
      {"1 2 3 4 5", QK_RSRC_HANDLE_PTR, nullptr, nullptr, "FAIL:3:1 2 3 4 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundtrip(c.text, c.type, c.shape, c.terms, reg), c.want) << c.text;
  }
  // The float format belongs to the Writer, not to the Dialect, and written() has no argument for
  // it, so the writer is driven by hand here.
  qk_value_t f;
  f.val_float64 = 1.5;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  vktext::Writer w;
  w.float_format = "%f";
  vktext::write_value(w, out, QK_FLOAT64, f);
  fclose(out);
  EXPECT_EQ(std::string(buf, len), "1.500000");
  free(buf);
}

TEST(ValueText, StringWriterQuotingAndNewlines) {
  // What forces quotes depends on the innermost container: a comma in either kind, } only in an
  // array, ] only in structured data, and nothing in plain text. Inside quotes a double quote and
  // a backslash each get a backslash in front. A newline at the very end is dropped, while one
  // before it prints as a backslash and n. Null text prints nothing, or an empty pair of quotes
  // under quote_all.
  struct Case {
    const char* text;
    int context;
    bool quote_all;
    const char* want;
  } cases[] = {
      {"a,b", vktext::kOutPlain, false, "a,b"},
      {"a,b", vktext::kOutArray, false, "\"a,b\""},
      {"a}b", vktext::kOutArray, false, "\"a}b\""},
      {"a]b", vktext::kOutArray, false, "a]b"},
      {"a]b", vktext::kOutSd, false, "\"a]b\""},
      {"say \"hi\"", vktext::kOutPlain, true, "\"say \\\"hi\\\"\""},
      {"back\\slash", vktext::kOutPlain, true, "\"back\\\\slash\""},
      {"line1\nline2\n", vktext::kOutPlain, false, "line1\\nline2"},
      {"\n", vktext::kOutPlain, false, ""},
      {nullptr, vktext::kOutPlain, false, ""},
      {nullptr, vktext::kOutPlain, true, "\"\""},
  };
  for (const auto& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    vktext::Writer w;
    w.quote_all = c.quote_all;
    if (c.context != vktext::kOutPlain) w.push(c.context);
    vktext::write_string(w, f, c.text);
    fclose(f);
    // Streaming a null char pointer is undefined, so the message names that case in words.
    EXPECT_EQ(std::string(buf, len), c.want) << (c.text ? c.text : "(null)");
    free(buf);
  }
}

TEST(ValueText, WriterStackSurvivesDeepNesting) {
  // Levels beyond the stack's fixed depth are only counted, and pops must use up that count before
  // they take stored levels. Were the two out of step, equal numbers of pushes and pops would not
  // lead back to the plain context.
  vktext::Writer w;
  for (int i = 0; i < 40; ++i) w.push(i % 2 == 0 ? vktext::kOutArray : vktext::kOutSd);
  for (int i = 0; i < 40; ++i) w.pop();
  EXPECT_EQ(w.top(), vktext::kOutPlain);
  w.pop();  // never below the base
  EXPECT_EQ(w.depth, 0);
}

}  // namespace
