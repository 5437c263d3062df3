#include "common/qk/one_line.h"

#include <gtest/gtest.h>

namespace {

TEST(OneLine, MessagesOfSeveralLinesReadAsOne) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2610-407 No resources found.\n", "2610-407 No resources found."},
      // A message inside another one that ends its own sentence.
      {"2636-063 QOR Error: 2610-301 The resource class name ZOV.Sensr is not defined.\n .\n",
       "2636-063 QOR Error: 2610-301 The resource class name ZOV.Sensr is not defined."},
      // Messages listed after a heading line, each line indented.
      {"2632-044 The domain cannot be created due to the following errors:\nn9: 2632-043 The "
       "string \"n9\" could not be resolved into an IP address or name.\n",
       "2632-044 The domain cannot be created due to the following errors: n9: 2632-043 The "
       "string \"n9\" could not be resolved into an IP address or name."},
      {"2639-105 showlogrec: The following error was returned from the QOR subsystem: \n"
       "       2610-407 No resources found.\n",
       "2639-105 showlogrec: The following error was returned from the QOR subsystem: 2610-407 "
       "No resources found."},
      // A period that is not a stray one stays.
      {"version 2. .profile", "version 2. .profile"},
      {"", ""},
      {"\n\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qk::one_line(c.in), c.out) << c.in;
}

}  // namespace
