// On the README's node, a sensor's numbers are stored only as written: newres-api and setres-api
// refuse a refresh interval (unsigned) written with a minus sign, with text after its digits or
// beyond its type, and node ids (unsigned 64-bit) with a minus sign, with the attribute's value
// error; nothing is made or changed, and a number written whole is kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;

TEST(NumberValues, SensorNumbersAreStoredOnlyAsWritten) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::WholeNode n;
  ASSERT_TRUE(n.start()) << n.why();
  auto interval = [&](const std::string& name) {
    RunResult r = n.run({"showres-api", "-n", "-s",
                         "ZOV.Sensor::Name=='" + name + "'::RefreshInterval"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  struct Case {
    const char* attr;
    const char* text;
  } refused[] = {
      {"RefreshInterval", "-5"},         {"RefreshInterval", "-1"},
      {"RefreshInterval", "12abc"},      {"RefreshInterval", "4294967296"},
      {"RefreshInterval", "1.5"},        {"NodeIDs", "{-1}"},
      {"NodeIDs", "{18446744073709551616}"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.attr) + "::" + c.text);
    RunResult r = n.run({"newres-api", std::string("ZOV.Sensor::Name::bad::Command::true::") +
                                           c.attr + "::" + c.text});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_NE(r.err.find(std::string("newres-api: 2612-014 Error processing attribute ") + c.attr +
                         " value " + c.text + ".\n"),
              std::string::npos)
        << r.err;
  }
  RunResult none = n.run({"showres-api", "-s", "ZOV.Sensor::Name=='bad'"});
  EXPECT_EQ(none.out, "") << "a sensor was made: " << none.out;

  RunResult made = n.run({"newres-api", "ZOV.Sensor::Name::good::Command::true::RefreshInterval::60"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(interval("good"), "RefreshInterval::60\n");
  // The value is refused where it is read, before the manager is asked (which would refuse
  // any change of this attribute with its own message).
  for (const char* text : {"-5", "12abc", "4294967296"}) {
    RunResult r = n.run({"setres-api", "-s", "ZOV.Sensor::Name=='good'::RefreshInterval::" +
                                                 std::string(text)});
    EXPECT_EQ(r.status, 5) << text << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("setres-api: 2612-014 Error processing attribute RefreshInterval value " +
                         std::string(text) + ".\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(interval("good"), "RefreshInterval::60\n") << "the interval changed";
  // Written whole, in any base, a number is kept.
  RunResult hex = n.run({"newres-api", "ZOV.Sensor::Name::hex::Command::true::RefreshInterval::0x78"});
  EXPECT_EQ(hex.status, 0) << hex.out << hex.err;
  EXPECT_EQ(interval("hex"), "RefreshInterval::120\n");
}

}  // namespace
