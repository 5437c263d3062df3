// The registry commands against input meant to reach or show more than it names: paths with
// "." and ".." components, numbers their column cannot hold, values holding terminal control
// sequences, and the store's files as other users would see them.
#include <sys/stat.h>

#include "cli/reg/tests/reg_fixture.h"

namespace {

using namespace regtest;

class HostileInput : public RegTest {
 protected:
  void SetUp() override {
    ok({"regmkdir-api", "-p", "/ZOV/Host"});
    ok({"regmkdir-api", "/rel"});
    ok({"regmktbl-api",
        "/ZOV/Host/Resources::col::Key::type::int32::qual::pk::col::Name::type::char_ptr::col::U::"
        "type::uint32::col::L::type::int64::col::N::type::int32_array"});
    ok({"regmkrow-api", "/ZOV/Host/Resources::Key::1::Name::one"});
  }
  std::string rows() {
    return run({"reglstbl-api", "-s", "/ZOV/Host/Resources::::Key::Name::U::L::N"}).out;
  }
  std::string home() { return root("/var/qk/IW/registry/local_tree"); }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(HostileInput, DotComponentsAreRefusedAndReachNothing) {
  const std::string before = rows();
  ASSERT_NE(before.find("one"), std::string::npos) << before;
  const std::vector<std::vector<std::string>> cases = {
      {"regrmtbl-api", "/rel/../ZOV/Host/Resources"},
      {"regrmtbl-api", "/ZOV/Host/./Resources"},
      {"regrmrow-api", "-s", "/ZOV/Host/../Host/Resources::Key == 1"},
      {"regmkrow-api", "/ZOV/./Host/Resources::Key::2::Name::two"},
      {"regrmdir-api", "-R", "/rel/.."},
      {"regmkdir-api", "/rel/../x"},
      {"reglstbl-api", "-s", "/rel/../ZOV/Host/Resources"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv[0] + " " + argv.back());
    RunResult r = run(argv);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    // The registry's own bad-path code, whatever text the command gives it.
    EXPECT_NE(r.err.find("::206::"), std::string::npos) << r.err;
  }
  EXPECT_EQ(before, rows()) << "the table and its rows are untouched";
  RunResult ls = run({"regls-api", "/"});
  EXPECT_NE(ls.out.find("rel"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("x"), std::string::npos) << ls.out;
}

TEST_F(HostileInput, NumbersOutOfTheirColumnsRangeAreRefusedNotClamped) {
  struct Case {
    std::vector<std::string> argv;
    const char* named;  // the value text the message names
  } cases[] = {
      {{"regmkrow-api", "/ZOV/Host/Resources::Key::2147483648::Name::big"}, "2147483648"},
      {{"regmkrow-api", "/ZOV/Host/Resources::Key::-2147483649::Name::small"}, "-2147483649"},
      {{"regmkrow-api", "/ZOV/Host/Resources::Key::3::U::4294967296"}, "4294967296"},
      {{"regmkrow-api", "/ZOV/Host/Resources::Key::4::L::9223372036854775808"},
       "9223372036854775808"},
      {{"regmkrow-api", "/ZOV/Host/Resources::Key::5::N::{1,99999999999}"}, "99999999999}"},
      {{"regchfld-api", "-k", "/ZOV/Host/Resources::Key::1::::U::0x1ffffffff"}, "0x1ffffffff"},
      {{"regchfld-api", "-k", "/ZOV/Host/Resources::Key::99999999999::::Name::x"},
       "99999999999"},
  };
  const std::string before = rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    RunResult r = run(c.argv);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("2607-242 The numeric value ") + c.named +
                         " is out of the range of its data type."),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(before, rows()) << "nothing stored, nothing changed";
  // The limits themselves are values like any other.
  ok({"regmkrow-api", "/ZOV/Host/Resources::Key::2147483647::U::4294967295::L::-9223372036854775808"});
  EXPECT_NE(rows().find("2147483647::::4294967295::-9223372036854775808"), std::string::npos)
      << rows();
}

// A number is stored only as written: a minus sign before an unsigned value, a floating-point
// value that would become infinite, or text after the digits, is refused, never wrapped, made
// infinite or cut short.
TEST_F(HostileInput, NumbersAreStoredOnlyAsWritten) {
  ok({"regmktbl-api",
      "/ZOV/Host/Nums::col::K::type::int32::qual::pk::col::U::type::uint32::col::UL::type::"
      "uint64::col::F::type::float32::col::D::type::float64::col::A::type::uint64_array"});
  ok({"regmkrow-api", "/ZOV/Host/Nums::K::1::U::7"});
  auto nums = [&] { return run({"reglstbl-api", "-s", "/ZOV/Host/Nums::::K::U::UL::F::D::A"}).out; };
  struct Case {
    std::vector<std::string> argv;
    const char* message;  // the whole text of the message the ERROR line holds
  } cases[] = {
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::U::-1"},
       "2607-242 The numeric value -1 is out of the range of its data type."},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::U::-5"},
       "2607-242 The numeric value -5 is out of the range of its data type."},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::UL::-1"},
       "2607-242 The numeric value -1 is out of the range of its data type."},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::F::1e39"},
       "2607-242 The numeric value 1e39 is out of the range of its data type."},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::D::1e309"},
       "2607-242 The numeric value 1e309 is out of the range of its data type."},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::A::{1,-1}"},
       "2607-242 The numeric value -1} is out of the range of its data type."},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::U::12abc"},
       "2607-239 The syntax of a numeric constant is not correct"},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2abc::U::3"},
       "2607-239 The syntax of a numeric constant is not correct"},
      {{"regmkrow-api", "/ZOV/Host/Nums::K::2::D::1.5x"},
       "2607-239 The syntax of a numeric constant is not correct"},
      {{"regchfld-api", "-k", "/ZOV/Host/Nums::K::1::::U::-1"},
       "2607-242 The numeric value -1 is out of the range of its data type."},
      {{"regchfld-api", "-k", "/ZOV/Host/Nums::K::1::::U::9z"},
       "2607-239 The syntax of a numeric constant is not correct"},
      {{"regchfld-api", "-k", "/ZOV/Host/Nums::K::1x::::U::9"},
       "2607-239 The syntax of a numeric constant is not correct"},
  };
  const std::string before = nums();
  ASSERT_NE(before.find("1::7::"), std::string::npos) << before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    RunResult r = run(c.argv);
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("::") + c.argv[0] + ": " + c.message + "\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(before, nums()) << "nothing stored, nothing changed";
  // Column defaults are read the same way.
  RunResult col = run({"regmkcol-api", "/ZOV/Host/Nums::col::V::type::uint32::def::-1"});
  EXPECT_NE(col.status, 0) << col.out << col.err;
  EXPECT_NE(col.err.find("2607-242 The numeric value -1 is out of the range"), std::string::npos)
      << col.err;
  // The limits are values like any other.
  ok({"regmkrow-api",
      "/ZOV/Host/Nums::K::3::U::4294967295::UL::18446744073709551615::F::-0::D::1e308::A::{0,1}"});
  EXPECT_NE(nums().find("3::4294967295::18446744073709551615::-0.000000::"), std::string::npos)
      << nums();
}

// A value holding a backslash, x and two digits is printed differently from one holding the
// control byte they stand for, and each printed text, quoted in a selection string, selects the
// row it was printed from again.
TEST_F(HostileInput, StoredBackslashesNeverPrintAsEscapes) {
  struct Case {
    int key;
    std::string stored;
    std::string printed;
  } cases[] = {
      {20, "ctl\\x01", "ctl\\\\x01"},
      {21, "ctl\x01", "ctl\\x01"},
      {22, "a\\nb", "a\\\\nb"},
      {23, "a\nb", "a\\nb"},
      {24, "C:\\tmp\\.d", "C:\\\\tmp\\.d"},
      {25, "tab\\x09 and tab\t", "tab\\\\x09 and tab\\x09"},
      {26, "end\\", "end\\\\"},
  };
  for (const Case& c : cases)
    ok({"regmkrow-api", "/ZOV/Host/Resources::Key::" + std::to_string(c.key) + "::Name::" + c.stored});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RunResult r = run({"reglstbl-api", "-s",
                       "/ZOV/Host/Resources::Key == " + std::to_string(c.key) + "::Name"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.printed + "\n");
    RunResult sel =
        run({"reglstbl-api", "-s", "/ZOV/Host/Resources::Name == '" + c.printed + "'::Key"});
    EXPECT_EQ(sel.status, 0) << sel.err;
    EXPECT_EQ(sel.out, std::to_string(c.key) + "\n");
  }
}

TEST_F(HostileInput, ControlBytesOfStoredValuesArePrintedEscaped) {
  // A value that would clear the screen, set the window title and ring the bell if printed raw.
  ok({"regmkrow-api", "/ZOV/Host/Resources::Key::7::Name::\x1b[2J\x1b]0;pwned\x07 end"});
  ok({"regmkrow-api", "/ZOV/Host/Resources::Key::8::Name::tab\there"});
  std::string out = rows();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
  EXPECT_NE(out.find("\\x1b[2J\\x1b]0;pwned\\x07 end"), std::string::npos) << out;
  EXPECT_NE(out.find("tab\\x09here"), std::string::npos) << out;
  // The stored value itself is kept as given: a selection on it still matches.
  RunResult sel = run({"reglstbl-api", "-s", "/ZOV/Host/Resources::Name == 'tab\there'::Key"});
  EXPECT_EQ(sel.status, 0) << sel.err;
  EXPECT_NE(sel.out.find("8"), std::string::npos) << sel.out;
}

TEST_F(HostileInput, TheStoreIsForRootOnlyAndAnOpenOneIsClosedToOthers) {
  const std::string db = home() + "/registry.db";
  EXPECT_EQ(mode_of(home()), 0700u);
  for (const char* f : {"", "-wal", "-shm"}) {
    if (mode_of(db + f) == 0) continue;  // the log files come and go with the connection
    EXPECT_EQ(mode_of(db + f), 0600u) << f;
  }
  // A store made before (readable by everyone) still opens, keeps its rows, and is closed to
  // other users from then on.
  ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  std::string out = rows();
  EXPECT_NE(out.find("one"), std::string::npos) << out;
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
}

}  // namespace
