// String lists: splitting texts into lists, searching, appending (unique or not), freeing;
// the refresh request to the monitoring daemon with and without a process controller.
#include "rm/dms/common/strlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

std::vector<std::string> texts(const strent* l) {
  std::vector<std::string> out;
  for (; l; l = l->next) out.push_back(l->str ? l->str : "(null)");
  return out;
}

TEST(StrList, Parse) {
  struct {
    const char* text;
    char sep;
    std::vector<std::string> fields;
  } cases[] = {
      {"a,,b", ',', {"a", "", "b"}},
      {",a", ',', {"", "a"}},
      {"a,", ',', {"a"}},
      {"a,,", ',', {"a", ""}},
      {",", ',', {""}},
      {" a , b ", ',', {" a ", " b "}},
      {"host1 host2", ' ', {"host1", "host2"}},
      {"one", ',', {"one"}},
      {"", ',', {}},
      {nullptr, ',', {}},
      {"a,b", '\0', {"a,b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    strent* l = parsestr(c.text, c.sep);
    EXPECT_EQ(texts(l), c.fields);
    freestrlst(l);
  }
}

TEST(StrList, BuildSearchAndFree) {
  EXPECT_EQ(checkstrinlist("a", nullptr), 0);
  EXPECT_EQ(addstrifuniqtolist("a", nullptr), -1) << "no list is made";
  EXPECT_EQ(createstrent(nullptr), nullptr);
  freestrlst(nullptr);

  strent* node = createstrent("x");
  addstrtolst(nullptr, node);
  EXPECT_EQ(node->next, nullptr) << "an empty list leaves the node alone";

  strent* head = node;
  addstrtolst(head, createstrent("y"));
  addstrtolst(head, createstrent("x"));  // duplicates are allowed by the plain append
  EXPECT_EQ(texts(head), (std::vector<std::string>{"x", "y", "x"}));
  struct {
    const char* text;
    int rc;
  } uniq[] = {{"y", 0}, {"z", 1}, {"Z", 1}, {"z", 0}, {"", 1}, {"", 0}};
  for (const auto& u : uniq) EXPECT_EQ(addstrifuniqtolist(u.text, head), u.rc) << u.text;
  EXPECT_EQ(texts(head), (std::vector<std::string>{"x", "y", "x", "z", "Z", ""}));
  EXPECT_EQ(checkstrinlist("Z", head), 1);
  EXPECT_EQ(checkstrinlist("w", head), 0);
  EXPECT_EQ(checkstrinlist("x ", head), 0);
  EXPECT_EQ(checkstrinlist(nullptr, head), 0);
  freestrlst(head);  // the sanitizer checks that every node and string goes once
}

TEST(StrList, RefreshWithoutProcessController) {
  qk::testing::TempRoot root;
  EXPECT_EQ(refreshqor(), -1);
}

TEST(StrList, RefreshReachesTheSubsystem) {
  qk::testing::TempRoot root;
  qk::testing::Node node;
  ASSERT_TRUE(node.start()) << node.log();
  std::string log = root("/qkqor.log");
  ASSERT_TRUE(node.define("qkqor", qk::testing::Node::bin("testdae"), {"-a", "--log " + log}));
  auto started = node.run({"kebstart", "-I", "-s", "qkqor"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(qk::testing::Node::poll_until([&] {
    return qk::testing::read_file(log).find("init") != std::string::npos;
  })) << node.log();
  EXPECT_EQ(refreshqor(), 0);
  EXPECT_TRUE(qk::testing::Node::poll_until(
      [&] { return qk::testing::read_file(log).find("refresh") != std::string::npos; }));
  // A subsystem that is not running: the request is refused, and not tried again.
  auto stopped = node.run({"kebhalt", "-s", "qkqor"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  ASSERT_TRUE(qk::testing::Node::poll_until([&] {
    return node.run({"kebstatus", "-s", "qkqor"}).out.find("inoperative") != std::string::npos;
  }));
  EXPECT_EQ(refreshqor(), -1);
}

}  // namespace
