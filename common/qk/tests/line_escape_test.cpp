/*
 * Sends fields through escape_field and back through unescape_field in both modes, then feeds the
 * decoder malformed input. The expected strings fix the exact escapes, and the round trip shows
 * that nothing is lost.
 */
#include "common/qk/line_escape.h"

#include <gtest/gtest.h>

namespace {

using qk::LineEscape;

// The text already in out shows that escape_field appends; it is five characters long, hence the
// offsets of 5 below.
std::string escaped(std::string_view s, LineEscape how) {
  std::string out = "kept|";
  qk::escape_field(s, how, &out);
  return out;
}

TEST(LineEscape, FieldsHoldNoSeparatorAndComeBackWhole) {
  struct Case {
    std::string in;
    // A null expectation skips the exact comparison; the search for separators and the round trip
    // still run.
    const char* separators;
    const char* controls;
  } cases[] = {
      {"plain text", "kept|plain text", "kept|plain text"},
      {"a\tb\nc\rd\\e", "kept|a\\tb\\nc\\rd\\\\e", "kept|a\\tb\\nc\\rd\\\\e"},
      {std::string("bell\a nul", 9) + std::string(1, '\0') + "\x7f", nullptr, nullptr},
      {"", "kept|", "kept|"},
  };
  for (const Case& c : cases) {
    for (LineEscape how : {LineEscape::kSeparators, LineEscape::kControls}) {
      std::string e = escaped(c.in, how);
      const char* want = how == LineEscape::kSeparators ? c.separators : c.controls;
      if (want) {
        EXPECT_EQ(e, want);
      }
      EXPECT_EQ(e.find_first_of("\t\n\r", 5), std::string::npos);
      std::string back;
      ASSERT_TRUE(qk::unescape_field(std::string_view(e).substr(5), how, &back)) << e;
      EXPECT_EQ(back, c.in);
    }
  }
  // Control bytes other than the separators pass as they are, or as \xHH.
  EXPECT_EQ(escaped(std::string("\a\x1f\x7f", 3), LineEscape::kSeparators), "kept|\a\x1f\x7f");
  EXPECT_EQ(escaped(std::string("\a\x1f\x7f", 3), LineEscape::kControls), "kept|\\x07\\x1F\\x7F");
}

TEST(LineEscape, MalformedEscapesAreRefused) {
  // The last case is an escaped backslash followed by the plain text x41, so both modes accept it;
  // the one before it is a hex escape, which only kControls knows.
  struct Case {
    const char* in;
    bool separators;
    bool controls;
  } cases[] = {
      {"ends with \\", false, false}, {"\\q", false, false},  {"\\x4", false, false},
      {"\\xZZ", false, false},        {"\\x41", false, true}, {"\\\\x41", true, true},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(qk::unescape_field(c.in, LineEscape::kSeparators, &out), c.separators) << c.in;
    EXPECT_EQ(qk::unescape_field(c.in, LineEscape::kControls, &out), c.controls) << c.in;
  }
  std::string out;
  // Lower-case digits are read too, though escape_field writes upper-case ones.
  ASSERT_TRUE(qk::unescape_field("\\x41\\x0a", LineEscape::kControls, &out));
  EXPECT_EQ(out, "A\n");
}

}  // namespace
