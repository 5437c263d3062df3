// The script environment and the stack writer, checked through the stack reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/qerb.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/stack_format.h"
#include "platform/qerb/util.h"
#include "qerb/core/msg.h"
#include "qerb/core/stack_reader.h"
#include "testing/temp_root.h"

namespace {

// Sets up a script environment, pushes error records through the C entry points and reads the
// stack file back with the reader's own functions. The steps are linked by process environment
// variables: qb_init_main_1 sets them, and the pushes and walk() find the stack file through
// QERBSTACK. So a test has to initialise before it pushes, and the variables listed here are
// cleared around each test. The tests cover creating and inheriting a stack, broken environments,
// the content of records, incomplete or oversized input, and wrap-around.
const char* kVars[] = {"QERBADDR", "QERBPNAME", "QERBEPID", "QERBSTACK", "QERBSDISABLE"};

// Each test starts with its own root and no QERB environment. Variables left set would reach the
// next test in the same process and make its first initialisation inherit or fail.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  std::string env(const char* n) {
    const char* v = std::getenv(n);
    // Building a std::string from the null that getenv gives for an unset variable would be
    // undefined behaviour.
    return v ? v : "";
  }
  // Every record of the environment's stack in walk order.
  std::vector<qerb::StackRecord> walk() {
    std::vector<qerb::StackRecord> out;
    int fd = -1;
    // EXPECT and not ASSERT, here and in the callback: the fatal form returns without a value,
    // which does not compile in a function that returns one. After a failed open the walk
    // therefore still runs, with fd -1.
    EXPECT_EQ(qerb::open_stack_file(env("QERBSTACK"), &fd), 0);
    qerb::Catalog cat;
    int rc = qerb::walk_stack(
        0, nullptr, fd, false, cat,
        [&](std::span<const uint8_t> rec) {
          qerb::StackRecord r;
          EXPECT_EQ(qerb::decode_record(rec, &r), qerb::RecDecode::kOk);
          out.push_back(r);
          return 0;
        },
        0);
    EXPECT_EQ(rc, 0);
    ::close(fd);
    return out;
  }
  // The two -1 values mean no catalog set and number, and the last null ends an empty list of
  // message arguments. qb_eid_t is an array type, so as a parameter it is a pointer and can
  // default to null.
  int push(const char* text, const char* detail = "d", qb_eid_t fid = nullptr) {
    return qb_push_stack_cmd_1(fid, nullptr, "res", "prod", "file.sh", "1.1", 10, 0, detail,
                               nullptr, nullptr, -1, -1, text, nullptr);
  }
  qk::testing::TempRoot root_;
};

TEST_F(StackTest, CreateInheritAndRefuse) {
  ASSERT_EQ(qb_init_main_1(QB_CREATE_STACK, "myscript", 4242, 1), 0);
  std::string stack = env("QERBSTACK");
  // rfind with position 0 tests the start of the path: script name and process id are fixed, the
  // rest of the name is left open.
  EXPECT_EQ(stack.rfind(qk::path("/var/adm/qerb/stacks/myscript.4242."), 0), 0u) << stack;
  EXPECT_EQ(env("QERBPNAME"), "myscript");
  EXPECT_EQ(env("QERBEPID"), "4242");
  EXPECT_EQ(env("QERBADDR").size(), 25u);
  struct stat st {};
  ASSERT_EQ(::stat(stack.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 8192);
  EXPECT_LE(st.st_size, 16384);
  ASSERT_EQ(::stat(qerb::stack_dir().c_str(), &st), 0);
  // Everyone may create files here, while the sticky bit keeps users from removing each other's.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(qk::path("/var/adm/qerb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat(qk::path("/var/adm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The same process again: the environment exists already.
  EXPECT_EQ(qb_init_main_1(QB_CREATE_STACK, "myscript", 4242, 1), QB_ERR_ENV_EXISTS);
  EXPECT_EQ(qb_get_error_id_1(), QB_ERR_ENV_EXISTS);
  // A descendant inherits the stack (with -sc and -si alike).
  EXPECT_EQ(qb_init_main_1(QB_INHERIT_STACK, "child", 4343, 1), 1);
  // Result 1 marks an inherited stack, 0 a new one. The file stays the same, while QERBPNAME
  // changes to the child's name.
  EXPECT_EQ(env("QERBSTACK"), stack);
  EXPECT_EQ(env("QERBPNAME"), "child");
  // Even a request to create joins the ancestor's stack when the process id is new; process 4242
  // asking again was refused.
  EXPECT_EQ(qb_init_main_1(QB_CREATE_STACK, nullptr, 4444, 1), 1);
  EXPECT_EQ(env("QERBSTACK"), stack);
  // No stack wanted: the ancestor's is dropped.
  EXPECT_EQ(qb_init_main_1(QB_NO_STACK, "nostack", 4545, 1), 0);
  EXPECT_EQ(env("QERBSTACK"), "");
  EXPECT_EQ(qb_test_stack_main_1(0), QB_ERR_NO_ENV);
}

TEST_F(StackTest, InitAndTestErrors) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    int mode;
    int init;
    // Expected from qb_test_stack_main_1 after the init call, on the variables that call leaves
    // behind. In the disabled row the two differ: init reports the switch, the test finds no
    // environment.
    int test;
  };
  // A valid address, so that in the rows using it the stack path is the only thing wrong.
  std::string a25;
  ASSERT_EQ(qerb::encode_addr_text("127.0.0.1", &a25), 0);
  const Case cases[] = {
      {"nothing established", {}, QB_INHERIT_STACK, QB_ERR_NO_ENV, QB_ERR_NO_ENV},
      {"damaged address",
       {{"QERBADDR", "garbage"}},
       QB_CREATE_STACK,
       QB_ERR_ENV_CORRUPT,
       QB_ERR_ENV_CORRUPT},
      {"stack outside the stack directory",
       {{"QERBADDR", a25}, {"QERBSTACK", "/etc/passwd"}},
       QB_CREATE_STACK,
       QB_ERR_ENV_CORRUPT,
       QB_ERR_ENV_CORRUPT},
      {"stack file gone",
       {{"QERBADDR", a25}, {"QERBSTACK", qerb::stack_dir() + "/gone.1.x"}},
       QB_INHERIT_STACK,
       QB_ERR_ENV_CORRUPT,
       QB_ERR_ENV_CORRUPT},
      {"disabled", {{"QERBSDISABLE", "1"}}, QB_CREATE_STACK, QB_ERR_STACK_DISABLED, QB_ERR_NO_ENV},
  };
  for (const auto& c : cases) {
    // Rows set different variables, so those of the row before must go first.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : c.vars) ::setenv(k, v.c_str(), 1);
    EXPECT_EQ(qb_init_main_1(c.mode, "s", 777, 1), c.init) << c.name;
    EXPECT_EQ(qb_test_stack_main_1(0), c.test) << c.name;
  }
  // A stack directory that cannot be made.
  for (const char* v : kVars) ::unsetenv(v);
  // A plain file takes the directory's place. This needs the rows above to have left that
  // directory uncreated.
  ASSERT_TRUE(qk::testing::write_file(qk::path("/var/adm/qerb"), "not a directory"));
  EXPECT_EQ(qb_init_main_1(QB_CREATE_STACK, "s", 778, 1), QB_ERR_STACK_DIR);
}

TEST_F(StackTest, PushedRecordsReadBack) {
  ASSERT_EQ(qb_init_main_1(QB_CREATE_STACK, "pusher", 0, 0), 0);
  EXPECT_EQ(qb_test_stack_main_1(0), 0);
  qb_eid_t first, second;
  // The values after the default text fill %1$s and %2$s by position; the closing null is what
  // ends the list.
  ASSERT_EQ(qb_push_stack_cmd_1(first, nullptr, "res1", "TALM", "/x/y/file.sh", "1.4", 77, 0,
                                "detail text", nullptr, "mycat.cat", 3, 12,
                                "Disk %1$s is %2$s full", "sda", "90%", nullptr),
            0);
  ASSERT_EQ(push("second", "d", second), 0);
  auto recs = walk();
  ASSERT_EQ(recs.size(), 2u);
  const auto& r = recs[0];
  EXPECT_EQ(r.eid, first);
  // The resource given in the push wins over "pusher", the name from initialisation.
  EXPECT_EQ(r.pname, "res1");
  // The record names the parent of the pushing process, not the pusher itself.
  EXPECT_EQ(r.pid, int(::getppid()));
  EXPECT_EQ(r.file, "/x/y/file.sh");
  EXPECT_EQ(r.file_version, "1.4");
  EXPECT_EQ(r.product, "TALM");
  EXPECT_EQ(r.line, 77);
  EXPECT_EQ(r.catalog, "mycat.cat");
  EXPECT_EQ(r.set, 3);
  EXPECT_EQ(r.number, 12);
  ASSERT_EQ(r.args.size(), 2u);
  EXPECT_EQ(r.args[1].text, "90%");
  EXPECT_EQ(r.detail, "detail text");
  // record_description gets the record alone, so this text comes from the stored default text and
  // arguments, with no catalog opened.
  EXPECT_EQ(qerb::record_description(r), "Disk sda is 90% full");
  EXPECT_EQ(recs[1].eid, second);

  // The identifier names the stack file.
  qerb::DecodedEid d;
  ASSERT_EQ(qerb::qb_decode_eid_2(0, nullptr, first, &d, 4), 0);
  EXPECT_EQ(d.location, qerb::kLocStack);
  ASSERT_EQ(d.stack_names.size(), 1u);
  EXPECT_EQ(qerb::stack_dir() + "/" + d.stack_names[0], env("QERBSTACK"));
}

// Incomplete input gives an attention code, yet the record is written and gets an identifier.
// Errors, tested at the end, write nothing.
TEST_F(StackTest, PushAttentionsAndErrors) {
  std::string dfile = root_("/details.log");
  ASSERT_TRUE(qk::testing::write_file(dfile, "long detail\n"));
  ASSERT_EQ(qb_init_main_1(QB_CREATE_STACK, "pusher", 0, 0), 0);
  std::string big(3000, 'x');
  struct Case {
    const char* name;
    const char* resource;
    const char* file;
    int line;
    const char* detail;
    const char* dfile;
    const char* catalog;
    int set;
    const char* text;
    int want;
  } cases[] = {
      {"complete", "r", "f", 1, "d", nullptr, nullptr, -1, "t", 0},
      {"no resource", nullptr, "f", 1, "d", nullptr, nullptr, -1, "t", QB_ATT_NO_RESOURCE},
      {"no source line", "r", "f", 0, "d", nullptr, nullptr, -1, "t", QB_ATT_NO_SOURCE},
      {"catalog without set", "r", "f", 1, "d", nullptr, "c.cat", -1, "t", QB_ATT_NO_CATALOG_MSG},
      {"no description", "r", "f", 1, "d", nullptr, nullptr, -1, "", QB_ATT_NO_DESCRIPTION},
      {"detail and file", "r", "f", 1, "d", dfile.c_str(), nullptr, -1, "t", QB_ATT_DETAIL_BOTH},
      {"no details", "r", "f", 1, nullptr, nullptr, nullptr, -1, "t", QB_ATT_NO_DETAILS},
      {"file copied", "r", "f", 1, nullptr, dfile.c_str(), nullptr, -1, "t", 0},
      {"file missing", "r", "f", 1, nullptr, "/no/such/file", nullptr, -1, "t", QB_ATT_DUMP_COPY},
      {"too long", "r", "f", 1, big.c_str(), nullptr, nullptr, -1, "t", QB_ATT_RECORD_CUT},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    qb_eid_t fid;
    // c.set is passed as both set and number, so -1 leaves out both.
    int rc = qb_push_stack_cmd_1(fid, nullptr, c.resource, "p", c.file, "v", c.line, 0, c.detail,
                                 c.dfile, c.catalog, c.set, c.set, c.text, nullptr);
    EXPECT_EQ(rc, c.want) << c.name;
    EXPECT_TRUE(qb_recorded_1(rc)) << c.name;
    EXPECT_EQ(std::strlen(fid), 42u) << c.name;
    auto recs = walk();
    // Each row must add exactly one record, and none of the earlier ones may have been overwritten
    // yet.
    ASSERT_EQ(recs.size(), ++n) << c.name;
    const auto& last = recs.back();
    if (std::string(c.name) == "no resource") {
      // Without a resource the name given at initialisation is used.
      EXPECT_EQ(last.pname, "pusher");
    }
    if (std::string(c.name) == "file copied") {
      // The record holds the path of a copy in the dump directory, not the text of the file.
      EXPECT_EQ(last.detail.rfind("Detail data file: " + qerb::dump_dir() + "/pusher.", 0), 0u);
    }
    if (std::string(c.name) == "too long") {
      // The 3000 characters of detail are cut until the encoded record fits into 1024 bytes plus
      // four.
      EXPECT_LE(qerb::encode_record(last).size(), 4u + 1024u);
    }
  }
  // Errors record nothing and give no identifier.
  ::setenv("QERBSDISABLE", "", 1);
  qb_eid_t fid;
  EXPECT_EQ(qb_push_stack_cmd_1(fid, nullptr, "r", "p", "f", "v", 1, 0, "d", nullptr, nullptr, -1,
                                -1, "t", nullptr),
            QB_ERR_STACK_DISABLED);
  EXPECT_STREQ(fid, "");
  ::unsetenv("QERBSDISABLE");
  std::string stack = env("QERBSTACK");
  ::unlink(stack.c_str());
  // QERBSTACK still names the removed file, which is an access error. Once the variable is gone
  // too, the environment counts as missing, even with QERBADDR still set.
  EXPECT_EQ(push("t"), QB_ERR_STACK_ACCESS);
  ::unsetenv("QERBSTACK");
  EXPECT_EQ(push("t"), QB_ERR_NO_ENV);
  ::unsetenv("QERBADDR");
  EXPECT_EQ(push("t"), QB_ERR_NO_ENV);
}

TEST_F(StackTest, WrapKeepsTheNewestRecordsInOrder) {
  ASSERT_EQ(qb_init_main_1(QB_CREATE_STACK, "wrapper", 0, 0), 0);
  std::vector<std::string> pushed;
  // Records of varied sizes so that wrapping falls at different places.
  for (int i = 0; i < 300; ++i) {
    // 37 and 700 share no factor, so all 300 lengths differ, from 50 up to at most 749: push 0 has
    // 50 characters, push 1 has 87, push 19 has 53.
    std::string detail(size_t(50 + (i * 37) % 700), char('a' + i % 26));
    qb_eid_t fid;
    ASSERT_EQ(
        qb_push_stack_cmd_1(fid, nullptr, "r", "p", "f", "v", 1, 0, detail.c_str(), nullptr,
                            nullptr, -1, -1, ("record " + std::to_string(i)).c_str(), nullptr),
        0);
    pushed.push_back(fid);
    // Walking after each push, and not just at the end, checks every position at which a wrap can
    // fall.
    auto recs = walk();
    ASSERT_FALSE(recs.empty());
    // The walk gives the newest records, oldest first, ending with the one just pushed.
    ASSERT_LE(recs.size(), pushed.size());
    // The survivors must be the tail of what was pushed: if 12 records remain after 30 pushes, off
    // is 18 and the first one read must be pushed[18].
    size_t off = pushed.size() - recs.size();
    for (size_t k = 0; k < recs.size(); ++k)
      ASSERT_EQ(recs[k].eid, pushed[off + k]) << "after push " << i << " record " << k;
    // Early on there are too few records to ask for eight. Later this floor catches a wrap that
    // drops more than it has to.
    if (i > 20) {
      ASSERT_GE(recs.size(), 8u) << "after push " << i;
    }
  }
  int fd = -1;
  ASSERT_EQ(qerb::open_stack_file(env("QERBSTACK"), &fd), 0);
  qerb::StackHeader h;
  ASSERT_EQ(qerb::qb_read_header(0, nullptr, fd, &h), 0);
  ::close(fd);
  // Proves that the loop reached a wrap; without one the order checks above would show nothing
  // about it.
  EXPECT_EQ(h.has_wrapped, 1);
}

}  // namespace
