// Templates and record output: the template file syntax and its errors, the format language,
// the cutting of record data into parameters, the raw forms, hex dumps and indentation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "tools/trcfmt/tests/trace_builder.h"
#include "tools/trcfmt/trc_output.h"
#include "tools/trcfmt/trc_template.h"

namespace trc {
namespace {

using testing::Slot;
using namespace qk::tr;

// Prints records through one output with no prefix fields (one blank starts the text).
struct Printer {
  // The constructor points s.templates at this member, so a copied Printer would still read the
  // templates of the one it was copied from. The second argument is the program name that opens
  // the error messages.
  Templates templates{"", "trcfmt"};
  PrintSettings s;
  FileView f;
  Output out{nullptr};
  Printer() {
    s.fields = "";
    s.templates = &templates;
    f.cvt[2] = 1000000000u;
  }
  // The text goes straight to the parser without a file on disk; "test.tpl" is just the name that
  // the messages quote. The default component is the one nearly all slots here carry, and a
  // template is found only under its own component.
  void tpl(const std::string& text, const char* comp = "_TST") {
    templates.parse_file(comp, text, "test.tpl");
  }
  // Output and thread depths carry over from one call to the next. The indentation tests rely on
  // this, while table tests make a new Printer for each case so that text() holds one result.
  Printer& print(std::vector<uint8_t> rec, uint32_t offset = 0x100) {
    format_record(out, f, s, rec.data(), uint32_t(rec.size()), offset);
    return *this;
  }
  std::string text() { return out.collected(); }
};

// Blanks that stand for the unused columns of a hex dump line.
std::string sp(size_t n) { return std::string(n, ' '); }

// ---- raw forms --------------------------------------------------------------------------------

TEST(RawForm, EachRecordTypeWithoutATemplate) {
  cu_error_arg_t arg{};
  struct Case {
    const char* name;
    std::vector<uint8_t> rec;
    std::string expect;
  };
  // Builds a strings record: the count, the total size with one NUL per string, then the strings.
  // For {"a", "bc"} the count is 2 and the size 2 + 3 = 5.
  auto strings = [](uint32_t id, std::vector<std::string> v) {
    Slot s(kTypeStrings, 2, "_TST", id);
    size_t bytes = 0;
    for (auto& x : v) bytes += x.size() + 1;
    s.u32(uint32_t(v.size())).u32(uint32_t(bytes));
    for (auto& x : v) s.str(x);
    return s.done();
  };
  // Three 32-bit elements stay on the id line, while five start a line of their own, four to a
  // line; 64-bit elements go two to a line. Id 0xFFFFFFFF prints no id at all. In the last case
  // the count says 1000 but the record holds one element, and printing must stop at the record's
  // end.
  const Case cases[] = {
      {"trace point", Slot(kTypeId, 2, "_TST", 7).done(), " id=0x00000007\n"},
      {"text", Slot::text(2, "hello\n").done(), "  hello\n"},
      {"one value", Slot(kTypeValue32, 2, "_TST", 7).u32(0xab).done(),
       " id=0x00000007 val=0x000000ab\n"},
      {"two values", Slot(kTypeValues32, 2, "_TST", 7).u32(1).u32(2).done(),
       " id=0x00000007 val1=0x00000001 val2=0x00000002\n"},
      {"one 64-bit value", Slot(10, 2, "_TST", 7).u64(0x1122334455667788ull).done(),
       " id=0x00000007 val=0x1122334455667788\n"},
      {"two 64-bit values", Slot(kTypeValues64, 2, "_TST", 7).u64(1).u64(2).done(),
       " id=0x00000007 val1=0x0000000000000001 val2=0x0000000000000002\n"},
      {"array of five",
       Slot(kTypeArray32, 2, "_TST", 7).u32(5).u32(1).u32(2).u32(3).u32(4).u32(5).done(),
       " id=0x00000007\n [0]=0x00000001 [1]=0x00000002 [2]=0x00000003 [3]=0x00000004\n"
       " [4]=0x00000005\n"},
      {"array of three", Slot(kTypeArray32, 2, "_TST", 7).u32(3).u32(1).u32(2).u32(3).done(),
       " id=0x00000007 [0]=0x00000001 [1]=0x00000002 [2]=0x00000003\n"},
      {"64-bit array",
       Slot(kTypeArray64, 2, "_TST", 7).u32(3).u64(0x100000002ull).u64(3).u64(4).done(),
       " id=0x00000007\n [0]=0x0000000100000002 [1]=0x0000000000000003\n [2]=0x0000000000000004\n"},
      {"one string, no id", strings(0xFFFFFFFFu, {"just this"}), "  just this\n"},
      {"two strings", strings(9, {"a", "bc"}), " id=0x00000009 \n [0]=a\n [1]=bc\n"},
      {"array count beyond the record", Slot(kTypeArray32, 2, "_TST", 7).u32(1000).u32(1).done(),
       " id=0x00000007 [0]=0x00000001\n"},
  };
  (void)arg;
  for (const Case& c : cases) {
    Printer p;
    p.print(c.rec);
    EXPECT_EQ(p.text(), c.expect) << c.name;
  }
}

TEST(RawForm, HexDumpOfFiveBytesIsOnePaddedLine) {
  Printer p;
  Slot s(kTypeData, 2, "_TST", 7);
  // One block of five bytes: the block count, the block's length, its bytes, then padding that the
  // length does not include.
  s.u32(1).u32(5).bytes("hello", 5).align();
  p.print(s.done());
  // A dump line has room for 16 bytes in four groups of eight digits. Five bytes fill one group
  // and two digits of the next, so 6 blanks complete that group, two groups stay blank, and the
  // text column gets 16 - 5 = 11 blanks.
  EXPECT_EQ(p.text(),
            " id=0x00000007\n ----------------- Data Block 0 ----------------\n"
            " 0x00000000: 68656c6c 6f" +
                sp(6) + " " + sp(8) + " " + sp(8) + " |hello" + sp(11) + "|\n");
}

TEST(RawForm, ErrorRecordNamesTheErrorItsPlaceAndMessage) {
  Slot s(kTypeError, 2, "_TST", 7);
  // Fixed fields, one string argument, then the texts.
  s.u32(12).u32(345);
  size_t fields = s.b.size();
  // Zeroes the rest of the fixed part and makes room for exactly one argument. This has to come
  // before the fields are set, because the texts are appended behind it and found by their
  // offsets.
  s.b.resize(kErrArgs + kErrArgSize, 0);
  // Stores the current end of the buffer as the text's offset, then appends the text there. The
  // order matters: appending first would make the offset point behind the text, and growing the
  // buffer can move the bytes that the field's address refers to.
  auto put_text = [&](size_t field, const std::string& t) {
    qk::put_h32(&s.b[field], uint32_t(s.b.size()));
    s.str(t);
  };
  (void)fields;
  qk::put_h32(&s.b[kErrSet], 1);
  qk::put_h32(&s.b[kErrMsgNum], 3);
  qk::put_h32(&s.b[kErrArgCount], 1);
  qk::put_h32(&s.b[kErrArgs], kErrArgString);
  put_text(kErrFunctionOff, "doit");
  put_text(kErrFileOff, "doit.cpp");
  put_text(kErrQerbOff, "QERB-ID-1");
  put_text(kErrCatalogOff, "none.cat");
  put_text(kErrDefaultOff, "Cannot open %1$s.\n");
  // The argument's value is again an offset, taken before the string is appended. It supplies %1$s
  // in the default message text.
  qk::put_h32(&s.b[kErrArgs + 4], uint32_t(s.b.size()));
  s.str("/etc/thing");
  std::vector<uint8_t> rec = s.done();

  Printer raw;
  raw.print(rec);
  EXPECT_EQ(raw.text(),
            " id=0x00000007Error 12 was returned from \"doit\" on line 345 in file \"doit.cpp\".\n"
            "    Message=Cannot open /etc/thing.\n"
            "    QERBID=\"QERB-ID-1\"\n");

  Printer t;
  // An error record offers a template six parameters in this order: error number, function, line,
  // file, finished message, QERBID. The message's own line end does not appear inside the quotes.
  t.tpl("7 \"E%d in %s:%d (%s) says '%s' [%s]\"");
  t.print(rec);
  EXPECT_EQ(t.text(), " E12 in doit:345 (doit.cpp) says 'Cannot open /etc/thing.' [QERB-ID-1]\n");
}

TEST(RawForm, DiscardMarkerAndStartRecord) {
  Printer p;
  Slot marker(kTypeDiscard, 0);
  std::vector<uint8_t> m = marker.done();
  m.resize(28);
  // The first word of a record is its length, so it has to follow the resize to 28 bytes.
  qk::put_h32(&m[0], 28);
  p.print(m);
  Slot start(kTypeStart, 4, "____", 0);
  // The process id comes first; the next two words are the low and high half of a time offset in
  // nanoseconds, zero here.
  start.u32(4242).u32(0).u32(0).u32(1000000000u).u32(0);
  p.print(start.done());
  EXPECT_EQ(p.text(),
            " trcfmt: 2625-152 Unable to keep up with program being traced, trace records have "
            "been discarded at this point.\n"
            "  ******************* Trace Started - Pid = 4242 **********************\n");
}

// ---- templates --------------------------------------------------------------------------------

TEST(TemplateFile, EntriesStringsCommentsAndIds) {
  Printer p;
  p.tpl(
      "# a comment line\n"
      "31 \"first\"\n"
      "0x1F \"second\" \" joined\"\n"
      "# between entries\n"
      "32 \"a # is text\"\n"
      "050 \"octal %d\"\n"
      "5:1 \"block one of 5: %d\"\n"
      "6 \"tab\\tand \\\"quotes\\\" and \\q kept\"\n");
  // 31 and 0x1F are the same id, so the later entry replaces the earlier one, and its two adjacent
  // strings become one.
  EXPECT_EQ(p.templates.find("_TST", 31, -1)->text, "second joined");
  EXPECT_EQ(p.templates.find("_TST", 32, -1)->text, "a # is text");
  // Looking up a block does not fall back to the entry for the whole record, and the check on 5:1
  // below shows that the reverse holds too.
  EXPECT_EQ(p.templates.find("_TST", 32, 0), nullptr);
  // A leading zero makes the id octal, as in C++: 050 is 40.
  EXPECT_EQ(p.templates.find("_TST", 050, -1)->text, "octal %d");
  EXPECT_EQ(p.templates.find("_TST", 5, 1)->text, "block one of 5: %d");
  EXPECT_EQ(p.templates.find("_TST", 5, -1), nullptr);
  // Known escapes are replaced, while an unknown one such as \q keeps its backslash.
  EXPECT_EQ(p.templates.find("_TST", 6, -1)->text, "tab\tand \"quotes\" and \\q kept");
  EXPECT_EQ(p.templates.find("_XYZ", 31, -1), nullptr);
}

TEST(TemplateFile, SyntaxAndFormatErrorsAreReportedAndTheEntryDropped) {
  struct Case {
    const char* text;
    const char* message;  // expected on standard error
    uint32_t id;          // the id that must then have no format
  };
  // Argument numbers may not leave gaps: with %1$d and %3$d nothing tells the type of argument 2,
  // and so where argument 3 begins. The case with the stray semicolon checks id 9, which is never
  // defined, because entry 2 was already complete when the character was met.
  const Case cases[] = {
      {"1 \"a\"\n2 \"bad %q\"\n", "2625-120 Format error on line 2. Invalid data type q specified.",
       2},
      {"2 \"%1$d %d\"\n", "2625-118 Format error on line 1. Parameter number expected", 2},
      {"2 \"%1$d %3$d\"\n", "2625-122 Format error on line 1. Argument 2 is not referenced", 2},
      {"2 \"%129$d\"\n", "2625-119 Format error on line 1. Too many parameters.", 2},
      {"2\n3 \"x\"\n", "2625-123 Syntax error on line 1 of \"test.tpl\", two trace ids in a row.",
       2},
      {"2\"x\"\n", "2625-124 Unrecognized character x found on line 0 of file test.tpl", 2},
      {"2 \"x\" ;\n", "2625-124 Unrecognized character ; found on line 0 of file test.tpl", 9},
      {"2f \"x\"\n", "2625-126 Invalid string \"f\" found on line 0 of file test.tpl.", 2},
      {"1234567890123456789012345678901234567890123456789012345678901234 \"x\"\n",
       "2625-127 Trace id or block id string on line 0 of file test.tpl is too long", 2},
      {"2 \"never closed\n", "2625-129 End of file \"test.tpl\" encountered before end of string.",
       2},
      {"2 \"x\"\n12", "2625-130 Trace id was not completed prior to end of file \"test.tpl\".", 12},
      {"2:3", "2625-131 Block id was not completed prior to end of file \"test.tpl\".", 2},
  };
  for (const Case& c : cases) {
    Printer p;
    ::testing::internal::CaptureStderr();
    p.tpl(c.text);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Searches for the message instead of comparing all of standard error, so further text around
    // it does not matter.
    EXPECT_NE(err.find(std::string("trcfmt: ") + c.message), std::string::npos) << c.text << "\n"
                                                                                << err;
    EXPECT_EQ(p.templates.find("_TST", c.id, -1), nullptr) << c.text;
  }
}

TEST(TemplateFormat, ParametersAreCutInTheirNumberOrder) {
  struct Case {
    const char* name;
    std::string tpl;
    std::vector<uint8_t> rec;
    std::string expect;
  };
  // Strings records carry packed data (their bytes from offset 40).
  auto packed = [](std::vector<uint8_t> data) {
    // The data goes in as one "string" of the given size, though it may hold binary values or lack
    // a NUL. The two words after the 32-byte header put it at offset 40.
    Slot s(kTypeStrings, 2, "_TST", 7);
    s.u32(1).u32(uint32_t(data.size())).bytes(data.data(), data.size());
    return s.done();
  };
  auto bytes = [](std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
  };
  // Values are cut by parameter number and aligned to their size. In "%2$s=%1$d" the int 5 is cut
  // first and "ab" after it, though "ab" prints first. In "%s=%d" the string ends at byte 3, so
  // the int is read from byte 4. A star's width follows its value, unlike printf: 7 is the value
  // and 4 the width. A conversion without data is printed as written, and bytes that no conversion
  // took are dumped.
  const Case cases[] = {
      {"numbered: int first, then the string", "7 \"%2$s=%1$d\"",
       packed(bytes({5, 0, 0, 0, 'a', 'b', 0})), " ab=5\n"},
      {"unnumbered: string, then the int at the next multiple of 4", "7 \"%s=%d\"",
       packed(bytes({'a', 'b', 0, 0, 9, 0, 0, 0})), " ab=9\n"},
      {"three conversions, two values", "7 \"%d %d %d\"", packed(bytes({1, 0, 0, 0, 2, 0, 0, 0})),
       " 1 2 %d\n"},
      {"left-over bytes are dumped", "7 \"%hd\"", packed(bytes({1, 0, 'x', 'y'})),
       " 1\n\n 0x00000000: 7879" + sp(31) + " |xy" + sp(14) + "|\n"},
      {"a rest conversion takes them", "7 \"%hd%z\"", packed(bytes({1, 0, 'x', 'y'})), " 1\n"},
      {"a final line end makes no empty line", "7 \"v=%c\\n\"", packed(bytes({'Q'})), " v=Q\n"},
      {"star width is a parameter after the value", "7 \"[%*d]\"",
       packed(bytes({7, 0, 0, 0, 4, 0, 0, 0})), " [   7]\n"},
      {"widths, flags and 64-bit values", "7 \"%-5u|%08llx|%+d\"",
       packed(bytes(
           {3, 0, 0, 0, 0, 0, 0, 0, 0xef, 0xbe, 0xad, 0xde, 0, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff})),
       " 3    |deadbeef|-2\n"},
      {"a long is 8 bytes in a 64-bit trace", "7 \"%ld %ld\"",
       packed(bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 0, 0, 0})),
       " -1 2\n"},
      {"float and double", "7 \"%.1hf %.2f\"",
       packed(bytes({0, 0, 0xc0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x40})), " 1.5 2.50\n"},
      {"resource handle", "7 \"%r\"",
       packed(bytes({1, 0, 2, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0})),
       " 0x0001 0x0002 0x00000003 0x00000004 0x00000005 0x00000006\n"},
      {"a string without its NUL is missing", "7 \"<%s>\"", packed(bytes({'a', 'b'})),
       " <%s>\n\n 0x00000000: 6162" + sp(31) + " |ab" + sp(14) + "|\n"},
      {"doubled percent is printed as it stands", "7 \"100%% %d\"", packed(bytes({1, 0, 0, 0})),
       " 100%% 1\n"},
  };
  for (const Case& c : cases) {
    Printer p;
    // Makes %ld take 8 bytes, so the 16 bytes of the long case give the two values -1 and 2.
    p.f.is64 = true;
    p.tpl(c.tpl);
    // A rejected template would leave the record in its raw form, so this stops the test before a
    // misleading text comparison.
    ASSERT_NE(p.templates.find("_TST", 7, -1), nullptr) << c.name;
    p.print(c.rec);
    EXPECT_EQ(p.text(), c.expect) << c.name;
  }
}

TEST(TemplateFormat, DataBlocksUseTheRecordTemplateThenTheirOwn) {
  Slot s(kTypeData, 2, "_TST", 7);
  s.u32(3);
  // The length 4 includes the NUL of "abc", which %s needs to find its end.
  s.u32(4).bytes("abc", 4);
  s.u32(4).u32(77);
  s.u32(2).bytes("zz", 2).align();
  std::vector<uint8_t> rec = s.done();
  // The plain entry formats block 0 and 7:2 formats block 2. Block 1 has no entry and falls back
  // to a heading and a dump, where 77 shows as 4d, the letter M.
  std::string tpl = "7 \"first block %s\"\n7:2 \"third %c\"\n";

  Printer full;
  full.tpl(tpl);
  full.print(rec);
  // In block 2, %c takes the first z, so the second is left over and dumped.
  EXPECT_EQ(full.text(),
            " first block abc\n ----------------- Data Block 1 ----------------\n"
            " 0x00000000: 4d000000" +
                sp(27) + " |M..." + sp(12) +
                "|\n"
                " third z\n\n 0x00000000: 7a" +
                sp(33) + " |z" + sp(15) + "|\n");

  Printer brief;
  // With brief set, output ends after block 0, even though block 2 has a template.
  brief.s.brief = true;
  brief.tpl(tpl);
  brief.print(rec);
  EXPECT_EQ(brief.text(), " first block abc\n");
}

TEST(TemplateFile, FileNamesResolveAgainstTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  std::string parent = here.substr(0, here.rfind('/'));
  // Cutting a directory directly below the root at its last slash leaves an empty string, which
  // would also break the call to back() below.
  if (parent.empty()) parent = "/";
  // Adds a slash unless there is one already, so the expected names also hold when the test runs
  // in the root directory.
  auto slash = [](std::string d) { return d.back() == '/' ? d : d + "/"; };
  struct Case {
    std::string dir;
    std::string comp;
    std::string expect;
  };
  // Repeated "./" parts are dropped, and a component padded with NULs is cut at the first one.
  // That case gives the length 4 explicitly, as the literal would otherwise end at the NUL.
  const Case cases[] = {
      {"/usr/tpl", "ABCD", "/usr/tpl/ABCD.tpl"},
      {"/usr/tpl/", "ABCD", "/usr/tpl/ABCD.tpl"},
      {".", "ABCD", slash(here) + "ABCD.tpl"},
      {"./sub", "ABCD", slash(here) + "sub/ABCD.tpl"},
      {"././sub", "_VKD", slash(here) + "sub/_VKD.tpl"},
      {"../sub", "ABCD", slash(parent) + "sub/ABCD.tpl"},
      {"/t", std::string("AB\0\0", 4), "/t/AB.tpl"},
  };
  for (const Case& c : cases) EXPECT_EQ(Templates::file_name(c.dir, c.comp), c.expect) << c.dir;
}

// ---- indentation --------------------------------------------------------------------------------

TEST(Indent, DepthMarkersIndentTheFollowingRecordsOfTheirThread) {
  Printer p;
  // ">>" prints at the current depth and then deepens it by two blanks; "<<" lowers the depth
  // first, so a leave lines up with its enter. A single ">" is ordinary text.
  p.tpl("1 \">>enter\"\n2 \"middle\"\n3 \"<<leave\"\n4 \">x\"\n5 \"><y\"\n");
  auto point = [](uint32_t id, uint32_t tid) { return Slot(kTypeId, 2, "_TST", id, tid).done(); };
  p.print(point(1, 1));
  p.print(point(1, 2));  // another thread opens its own level
  p.print(point(2, 1));
  p.print(point(1, 1));
  p.print(point(2, 1));
  p.print(point(3, 1));
  // Thread 2 is still at depth 1 from its own enter, whatever thread 1 has opened and closed
  // since.
  p.print(point(2, 2));
  // Closes the outer level of thread 1; an empty line separates this record from the next.
  p.print(point(3, 1));
  p.print(point(4, 1));
  p.print(point(5, 1));
  EXPECT_EQ(p.text(),
            " enter\n"
            " enter\n"
            "   middle\n"
            "   enter\n"
            "     middle\n"
            "   leave\n"
            "   middle\n"
            " leave\n"
            "\n"
            " >x\n"
            " >y\n");
}

TEST(Indent, LibraryStartRecordResetsEveryDepthOfItsFile) {
  Printer p;
  p.tpl("1 \">>enter\"\n2 \"middle\"\n");
  p.print(Slot(kTypeId, 2, "_TST", 1, 1).done());
  Slot start(kTypeStart, 4, "____", 0);
  start.u32(1).u32(0).u32(0).u32(1000000000u).u32(0);
  // Thread 1 is at depth 1 here. Without the reset, "middle" below would be indented by two more
  // blanks.
  p.print(start.done());
  p.print(Slot(kTypeId, 6, "_TST", 2, 1).done());
  EXPECT_EQ(p.text(),
            " enter\n  ******************* Trace Started - Pid = 1 **********************\n"
            " middle\n");
}

TEST(Prefix, FieldsInTheirOrderAndTheFileIndex) {
  // Times are printed in local time, so the zone is fixed for the expected text to hold on any
  // machine; tzset makes the C library take up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  Printer p;
  p.s.fields = "ftcios";
  p.s.nfiles = 2;
  p.f.index = 1;
  // The 123456789 nanoseconds are rounded to microseconds, giving .123457 and not .123456.
  p.print(Slot(kTypeId, 0x2a, "_AB", 7, 12, 3600, 123456789).done(), 0x1f0);
  EXPECT_EQ(p.text(), "[01]  1 01:00:00.123457  _AB T( 12) 0x000001f0 0x0000002a id=0x00000007\n");

  Printer none;
  // The bracketed file index depends on there being several files, not on the field list, which is
  // empty here.
  none.s.nfiles = 3;
  none.print(Slot(kTypeId, 2, "_TST", 7).done());
  EXPECT_EQ(none.text(), "[00] id=0x00000007\n");
}

}  // namespace
}  // namespace trc
