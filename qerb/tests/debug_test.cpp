// The shared debug trace file: creation, entries, wrap-around and the commands' use of it.
#include "platform/qerb/debug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qerb/rc.h"
#include "qerb/tests/harness.h"
#include "testing/temp_root.h"

namespace {

using namespace qerb;

std::string header(const std::string& file) { return file.substr(0, kDebugHeaderSize); }

long field(const std::string& file, const char* tag) {
  size_t p = file.find(tag);
  return p == std::string::npos ? -1 : std::strtol(file.c_str() + p + 6, nullptr, 10);
}

TEST(DebugFile, SettingAndCreation) {
  qk::testing::TempRoot root;
  std::string name;
  ::unsetenv("QERBDEBUG");
  EXPECT_EQ(qb_is_debug_file_set(&name), 3);
  ::setenv("QERBDEBUG", root.dir().c_str(), 1);
  EXPECT_EQ(qb_is_debug_file_set(&name), QERB_IS_DIR);
  std::string f = root("/trace");
  ::setenv("QERBDEBUG", f.c_str(), 1);
  EXPECT_EQ(qb_is_debug_file_set(&name), 2);
  EXPECT_EQ(name, f);
  EXPECT_EQ(qb_is_debug_file_set(nullptr), QERB_INV_PARAM1);
  ::setenv("QERBDEBUG", (root("/missing/dir/x")).c_str(), 1);
  EXPECT_EQ(qb_is_debug_file_set(&name), 2);  // its directory is missing: creation will fail

  ::umask(077);
  int64_t size = 0;
  ASSERT_EQ(qb_allocate_file(0, nullptr, f, kDebugWishedSize, kDebugMinSize, &size), 0);
  EXPECT_EQ(size, 16384);
  std::string data = qk::testing::read_file(f);
  ASSERT_EQ(data.size(), 16384u);
  EXPECT_EQ(header(data), "QBTFO=36    QBTFW=0     QBTFS=16384\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);  // whatever the umask
  ::umask(022);
  // An existing file is left alone.
  size = -1;
  EXPECT_EQ(qb_allocate_file(0, nullptr, f, kDebugWishedSize, kDebugMinSize, &size), 0);
  EXPECT_EQ(size, -1);
  ::setenv("QERBDEBUG", f.c_str(), 1);
  EXPECT_EQ(qb_is_debug_file_set(&name), 1);
  ::unsetenv("QERBDEBUG");
}

TEST(DebugFile, EntriesAndLines) {
  qk::testing::TempRoot root;
  std::string f = root("/trace");
  ASSERT_EQ(qb_create_debug_file(f), 0);
  ASSERT_EQ(qb_debug(f.c_str(), "qb_routine", "Returning %s(%d)", "QERB_FAILURE", -1), 0);
  std::string data = qk::testing::read_file(f);
  EXPECT_EQ(data[36], '\x01');
  size_t head = data.find("\tQERB Routine: qb_routine\n\tCalled by PID ");
  ASSERT_NE(head, std::string::npos);
  size_t text = data.find("\tReturning QERB_FAILURE(-1)\n[END OF FINAL ENTRY]\n");
  ASSERT_NE(text, std::string::npos);
  long off = field(data, "QBTFO=");
  EXPECT_EQ(size_t(off), text + std::strlen("\tReturning QERB_FAILURE(-1)\n"));

  // A long text is cut to 255 characters and split into lines of a tab and 72 characters.
  std::string long_text(300, 'y');
  ASSERT_EQ(qb_debug(f.c_str(), "r2", "%s", long_text.c_str()), 0);
  data = qk::testing::read_file(f);
  std::string want = "\t" + std::string(72, 'y') + "\n\t" + std::string(72, 'y') + "\n\t" +
                     std::string(72, 'y') + "\n\t" + std::string(39, 'y') + "\n[END";
  EXPECT_NE(data.find(want), std::string::npos);
  EXPECT_EQ(qb_debug(nullptr, "r", "x"), QERB_INV_PARAM1);
  EXPECT_EQ(qb_debug(root("/none").c_str(), "r", "x"), QERB_FILE_MISSING);
  // A file whose header is damaged is left unchanged.
  std::string junk(9000, 'j');
  ASSERT_TRUE(qk::testing::write_file(root("/junk"), junk));
  EXPECT_EQ(qb_debug(root("/junk").c_str(), "r", "x"), QERB_FILE_CORRUPT);
  EXPECT_EQ(qk::testing::read_file(root("/junk")), junk);
}

TEST(DebugFile, WrapsAtTheEndAndClearsTheRemnant) {
  qk::testing::TempRoot root;
  std::string f = root("/trace");
  int64_t size = 0;
  ASSERT_EQ(qb_allocate_file(0, nullptr, f, 8192, 4096, &size), 0);
  ASSERT_EQ(size, 8192);
  // Fill with entries until one wraps; the first wrap puts the marker where the offset was.
  long before = 36;
  std::string data;
  for (int i = 0; i < 200; ++i) {
    data = qk::testing::read_file(f);
    before = field(data, "QBTFO=");
    ASSERT_EQ(qb_debug(f.c_str(), "filler", "entry number %d with some text", i), 0);
    data = qk::testing::read_file(f);
    if (field(data, "QBTFW=") == 1) break;
  }
  ASSERT_EQ(field(data, "QBTFW="), 1);
  EXPECT_EQ(data.size(), 8192u);
  EXPECT_EQ(data.compare(size_t(before), 22, std::string("[FILE RECYCLES HERE]\n\0", 22)), 0);
  for (size_t i = size_t(before) + 22; i < data.size(); ++i) ASSERT_EQ(data[i], 0) << i;
  EXPECT_EQ(data[36], '\x01');
  // The bytes between the new end marker and the next whole entry are zero.
  long off = field(data, "QBTFO=");
  EXPECT_EQ(data.compare(size_t(off), 21, kEndMarker), 0);
  size_t next = data.find('\x01', size_t(off));
  ASSERT_NE(next, std::string::npos);
  for (size_t i = size_t(off) + 21; i < next; ++i) ASSERT_EQ(data[i], 0) << i;
}

TEST(DebugFile, CommandsTraceWhenAsked) {
  qk::testing::TempRoot root;
  std::string f = root("/cmdtrace");
  auto r = qerb::testing::run({"qbdecode", std::string(42, '.')}, {{"QERBDEBUG", f}});
  EXPECT_EQ(r.code, 27);
  std::string data = qk::testing::read_file(f);
  EXPECT_NE(data.find("QERB Routine: qb_decode_eid_2"), std::string::npos) << data.substr(0, 500);
  EXPECT_NE(data.find("Returning QERB_INV_FID(-36)"), std::string::npos);
  // A directory named by QERBDEBUG: no trace, the command works as ever.
  r = qerb::testing::run({"qbdecode", std::string(42, '.')}, {{"QERBDEBUG", root.dir()}});
  EXPECT_EQ(r.code, 27);
}

}  // namespace
