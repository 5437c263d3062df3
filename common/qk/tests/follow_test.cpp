#include "common/qk/follow.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Each string is a run of waits after answers, "s" for one that something ended within the
// look's length, "l" for one that lasted longer; the loop looks before a wait ("L") only once
// two in a row ended soon, and stops within three that find nothing.
TEST(FollowGate, LooksOnlyWhileMessagesFollowTheirAnswersAtOnce) {
  struct {
    const char* waits;
    const char* looks;
  } cases[] = {{"ssssss", "..LLLL"},
               {"sssssllllll", "..LLLLLL..."},
               {"llllll", "......"},
               {"slslsl", "......"},
               {"ssllssl", "..L...L"}};
  for (auto& c : cases) {
    qk::FollowGate g;
    std::string looks;
    for (const char* w = c.waits; *w; ++w) {
      looks += g.look() ? 'L' : '.';
      g.waited(*w == 's');
    }
    EXPECT_EQ(looks, c.looks) << c.waits;
  }
}

}  // namespace
