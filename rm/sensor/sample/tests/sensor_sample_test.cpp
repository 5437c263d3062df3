// Sensor sampling apart from the framework: the parser's grammar and conversions, what one run
// changes in the stored values, the buffers' growth, and the command runner's user, limits and
// output.
#include "rm/sensor/sample/sensor_sample.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace sensor_rm;

TEST(Parser, Grammar) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t bits;
  } cases[] = {
      {"Int32=5 Float64 = 2.5 String='a b'", true,
       uint16_t(bit(kInt32) | bit(kFloat64) | bit(kString))},
      {"Quantum", true, bit(kQuantum)},
      {"Quantum Quantum\n", true, bit(kQuantum)},
      {"Quantum=1", false, 0},
      {"", true, 0},
      {" \n\t ", true, 0},
      {"two words", false, 0},
      {"Int32", false, 0},        // a name and the end
      {"Int32 5", false, 0},      // no "="
      {"Int32=", false, 0},       // no value
      {"int32=5", false, 0},      // names are exact
      {"ExitValue=3", false, 0},  // not a name of the output
      {"Int32=12abc", false, 0},  // not wholly numeric
      {"String=abc", false, 0},   // unquoted
      {"String='abc", false, 0},  // unterminated
      {"String=\"it's\"Int32=1", true, uint16_t(bit(kString) | bit(kInt32))},
      {"Int32=1 Uint32=2 Int64=3 Uint64=4 Float32=1.5 Float64=2", true, 0x1F8},
      {"Int32=00000000000000000000000000000001", false, 0},          // 32 characters
      {"Int32=0000000000000000000000000000001", true, bit(kInt32)},  // 31
      {"Int32=5\0Int64=6", true, bit(kInt32)},                       // ends at the zero byte
  };
  for (const Case& c : cases) {
    Parsed p;
    size_t len = std::strlen(c.text);
    if (std::string(c.text) == "Int32=5") len = 15;  // the case with the zero byte inside
    EXPECT_EQ(parseSensorOutput(c.text, len, p), c.ok) << c.text;
    EXPECT_EQ(p.bits, c.bits) << c.text;
  }
  // A name of 32 characters is too long even where it begins like a known one.
  Parsed p;
  std::string longName = "Int32" + std::string(27, 'x') + "=1";
  EXPECT_FALSE(parseSensorOutput(longName.c_str(), longName.size(), p));
}

TEST(Parser, Values) {
  struct Case {
    const char* text;
    int id;
    long double want;
  } cases[] = {
      {"Int32=0x10", kInt32, 16},
      {"Int32=010", kInt32, 8},
      {"Int32=-7", kInt32, -7},
      {"Int32=99999999999", kInt32, 2147483647},
      {"Uint32=-1", kUint32, 4294967295.0},
      {"Uint32=0xffffffff", kUint32, 4294967295.0},
      {"Int64=-0x8000000000000000", kInt64, -9223372036854775807.0L - 1},
      {"Uint64=18446744073709551615", kUint64, 18446744073709551615.0L},
      {"Float32=0.25", kFloat32, 0.25},
      {"Float64=-1e300", kFloat64, -1e300},
      {"Int32=1 Int32=2", kInt32, 2},  // the last one counts
  };
  for (const Case& c : cases) {
    Parsed p;
    ASSERT_TRUE(parseSensorOutput(c.text, std::strlen(c.text), p)) << c.text;
    long double got = 0;
    switch (c.id) {
      case kInt32:
        got = p.int32;
        break;
      case kUint32:
        got = p.uint32;
        break;
      case kInt64:
        got = p.int64;
        break;
      case kUint64:
        got = p.uint64;
        break;
      case kFloat32:
        got = p.float32;
        break;
      case kFloat64:
        got = p.float64;
        break;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  Parsed p;
  const char* q = "String='say \\'hi\\' \\\\' String2";
  EXPECT_FALSE(parseSensorOutput(q, std::strlen(q), p)) << "String2 is not a name";
  q = "String='say \\'hi\\' \\\\'";
  ASSERT_TRUE(parseSensorOutput(q, std::strlen(q), p));
  EXPECT_EQ(p.string, "say \\'hi\\' \\\\") << "backslashes stay in the value";
  q = "String=''";
  ASSERT_TRUE(parseSensorOutput(q, std::strlen(q), p));
  EXPECT_EQ(p.string, "");
}

uint16_t apply(SensorValues& v, const std::string& out, uint32_t status = 0) {
  uint16_t changed = 0;
  updateValues(v, out.data(), out.size(), status, changed);
  return changed;
}

TEST(Update, OnlyChangesAreFlagged) {
  SensorValues v;
  const std::string line = "Int32=5 Float64 = 2.5 String='a b'";
  EXPECT_EQ(apply(v, line), bit(kInt32) | bit(kFloat64) | bit(kString));
  EXPECT_EQ(v.int32, 5);
  EXPECT_EQ(v.float64, 2.5);
  EXPECT_EQ(v.string, "a b");
  EXPECT_EQ(apply(v, line), 0) << "the same output again changes nothing";
  EXPECT_EQ(apply(v, line, 3), bit(kExitValue));
  EXPECT_EQ(v.exitValue, 3u);

  // Output that breaks the grammar: the numbers keep their values, String is the whole text.
  EXPECT_EQ(apply(v, "Int32=12abc", 3), bit(kString));
  EXPECT_EQ(v.int32, 5);
  EXPECT_EQ(v.string, "Int32=12abc");
  EXPECT_EQ(apply(v, "two words\n", 3), bit(kString));
  EXPECT_EQ(v.string, "two words\n");

  // No output at all: only ExitValue can change.
  EXPECT_EQ(apply(v, "", 0), bit(kExitValue));
  EXPECT_EQ(v.string, "two words\n");

  // Quantum is flagged at every run that names it.
  EXPECT_EQ(apply(v, "Quantum"), bit(kQuantum));
  EXPECT_EQ(apply(v, "Quantum"), bit(kQuantum));
  EXPECT_EQ(v.string, "two words\n") << "a valid output without String leaves it";

  // An empty String removes the value.
  EXPECT_EQ(apply(v, "String=\"\""), bit(kString));
  EXPECT_FALSE(v.hasString);
  EXPECT_EQ(apply(v, "String=\"\""), 0);

  // A NaN is never equal to the stored value.
  EXPECT_EQ(apply(v, "Float64=nan"), bit(kFloat64));
  EXPECT_EQ(apply(v, "Float64=nan"), bit(kFloat64));
  EXPECT_EQ(apply(v, "Float32=0.1 Uint64=0x10"), bit(kFloat32) | bit(kUint64));
  EXPECT_EQ(v.float32, 0.1f);
  EXPECT_EQ(v.uint64, 16u);
}

TEST(Buffers, GrowAsTheRulesSay) {
  struct Case {
    uint32_t cap, len, chunk, want;
  } cases[] = {
      {0, 0, 10, 256},       {0, 0, 255, 256},     {0, 0, 256, 512},
      {0, 0, 1000, 2000},    {256, 200, 55, 256},  {256, 200, 56, 512},
      {256, 200, 600, 1456}, {512, 500, 20, 1024}, {256, 255, 0, 256},
  };
  for (const Case& c : cases)
    EXPECT_EQ(growCapacity(c.cap, c.len, c.chunk), c.want)
        << c.cap << " " << c.len << " " << c.chunk;
  OutputBuffer b(300);
  EXPECT_TRUE(b.append("abc", 3));
  EXPECT_EQ(b.capacity(), 256u);
  EXPECT_STREQ(b.data(), "abc");
  std::string big(400, 'x');
  EXPECT_FALSE(b.append(big.data(), uint32_t(big.size()))) << "beyond the limit";
  EXPECT_EQ(b.length(), 300u);
  EXPECT_EQ(b.data()[300], 0);
  EXPECT_FALSE(b.append("y", 1));
  b.reset();
  EXPECT_TRUE(b.empty());
  EXPECT_STREQ(b.data(), "");
}

TEST(Command, RunsAShellLineAsTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  SensorCommand c;
  int st = c.runSample("echo \"Int32=$((6*7))\"; echo oops >&2; exit 3", "nobody", 10);
  EXPECT_EQ(st, 3);
  EXPECT_STREQ(c.stdoutBuffer().data(), "Int32=42\n");
  EXPECT_STREQ(c.stderrBuffer().data(), "oops\n");
  st = c.runSample("id -u; echo $HOME; env | sort | cut -d= -f1 | tr '\\n' ' '", "nobody", 10);
  EXPECT_EQ(st, 0);
  passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  std::string out = c.stdoutBuffer().data();
  EXPECT_EQ(out.substr(0, out.find('\n')), std::to_string(pw->pw_uid));
  EXPECT_NE(out.find("HOME LOGNAME PATH"), std::string::npos) << out;
  EXPECT_EQ(out.find("QK_"), out.find("QK_ROOT")) << "nothing of the daemon's own environment";
  EXPECT_THROW(c.runSample("true", "no-such-user-xyz", 10), talm_base::CException);
}

TEST(Command, LimitsEndARunaway) {
  SensorCommand c;
  auto t0 = std::chrono::steady_clock::now();
  int st = c.runSample("yes Int32=1", "", 10);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(st, 137);
  EXPECT_TRUE(c.outputCut());
  EXPECT_FALSE(c.timedOut());
  EXPECT_EQ(c.stdoutBuffer().length(), kOutputLimit);
  // A command that hangs (with a child of its own holding the output open) ends at its limit.
  t0 = std::chrono::steady_clock::now();
  st = c.runSample("echo Int32=1; sleep 60 & sleep 60", "", 1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(st, 137);
  EXPECT_TRUE(c.timedOut());
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_STREQ(c.stdoutBuffer().data(), "Int32=1\n");
}

}  // namespace
