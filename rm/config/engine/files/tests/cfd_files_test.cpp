// The node's domain files: the exact bytes each writer leaves, what each reader takes from a
// file, and the domain list kept in step with the domains that exist.
#include "rm/config/engine/files/cfd_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

// Each test gets a new fixture object and so its own temporary root, which is constructed before
// SetUp runs. Paths go through qk::path, which places installed names under that root.
class DomainFiles : public ::testing::Test {
 protected:
  void SetUp() override { qk::make_dirs(qk::path("/var/qk/cfg"), 0755); }
  static void put(const char* path, const std::string& bytes) {
    std::ofstream(qk::path(path), std::ios::binary) << bytes;
  }
  static std::string get(const char* path) {
    std::ifstream f(qk::path(path), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Uses lstat so that a name link whose target is already gone still counts as existing. With
  // stat, a link left behind by cleanup would look removed.
  static bool exists(const std::string& installed) {
    struct stat st;
    return ::lstat(qk::path(installed).c_str(), &st) == 0;
  }
  // The reader hands back a buffer that the caller frees, so its text is copied first. "<null>"
  // keeps a null result apart from an empty token.
  static std::string read(const char* path) {
    char* out = nullptr;
    readDomainFile(path, &out);
    std::string s = out ? out : "<null>";
    std::free(out);
    return s;
  }
  // A domain's tree and name link as a member node has them.
  static void makeDomain(const std::string& id, const std::string& name) {
    qk::make_dirs(qk::path("/var/qk/" + id + "/cfg"), 0775);
    // The link target is the bare id, relative to /var/qk, so it resolves within the temporary
    // root.
    ASSERT_EQ(::symlink(id.c_str(), qk::path("/var/qk/" + name).c_str()), 0);
  }
  qk::testing::TempRoot root;
};

// Exactly 22 characters and no '-', the form in which the list functions recognise a peer-domain
// id. Changing the length would turn these lines into foreign entries.
const std::string kIdA = "A234567890123456789012";
const std::string kIdB = "B234567890123456789012";
const std::string kIdC = "C234567890123456789012";

// A null or empty id writes IW, and a newline already at the end of the id is not doubled.
TEST_F(DomainFiles, MarkerFilesRoundTripByteForByte) {
  struct Case {
    const char* id;
    const char* bytes;  // what the file holds
    const char* token;  // what a reader takes from it
  } cases[] = {
      {nullptr, "IW\n", "IW"},
      {"", "IW\n", "IW"},
      {"abc", "abc\n", "abc"},
      {"abc\n", "abc\n", "abc"},
      {"A234567890123456789012", "A234567890123456789012\n", "A234567890123456789012"},
  };
  // Longer than anything written below, so leftover bytes would show if a write did not truncate.
  put(kDefDomainFile, "a much longer earlier content that must not survive\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    changeDomainFile(kDefDomainFile, c.id);
    EXPECT_EQ(get(kDefDomainFile), c.bytes);
    EXPECT_EQ(read(kDefDomainFile), c.token);
  }
  struct stat st;
  ASSERT_EQ(::stat(qk::path(kDefDomainFile).c_str(), &st), 0);
  // An id of 64 characters is refused, and the check after it shows that this happens before the
  // file is touched.
  EXPECT_THROW(changeDomainFile(kDefDomainFile, std::string(64, 'x').c_str()),
               talm_rmf::RMOperError);
  // Index 4 is the last case of the loop, so its bytes are what the file still holds.
  EXPECT_EQ(get(kDefDomainFile), cases[4].bytes) << "a refused id leaves the file as it was";
}

// Leading blanks, tabs and newlines are skipped and the token ends at the next one. A file without
// a token gives an empty string, not null.
TEST_F(DomainFiles, ReaderTakesTheFirstToken) {
  struct Case {
    const char* bytes;
    const char* token;
  } cases[] = {
      {"  dom1 extra\n", "dom1"}, {"", ""}, {"\tdom2", "dom2"}, {"\n\n", ""}, {"x\ty z", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    put(kCurDomainFile, c.bytes);
    EXPECT_EQ(read(kCurDomainFile), c.token);
  }
  ::unlink(qk::path(kCurDomainFile).c_str());
  try {
    read(kCurDomainFile);
    FAIL();
  } catch (const talm_rmf::RMOperError& e) {
    // A missing file is an error that carries the failing call and errno, unlike an empty file.
    EXPECT_STREQ(e.getFailingCall(), "open");
    EXPECT_EQ(e.getErrno(), ENOENT);
  }
}

TEST_F(DomainFiles, IWIdFromTheDomainList) {
  char out[kDomainIdRoom];
  // IW has to be the second token of a line that is not a comment: both # lines mention IW and
  // must be passed over, the indented one too.
  put(kDomainFile, "# comment IW\n\n   \n  #IWX IW\n" + kIdA + " dom1\nIWID99 IW\n");
  findIWDomainId(out);
  EXPECT_STREQ(out, "IWID99");
  // The one-word line is tolerated here, while cleanup and the foreign check report it as an
  // error.
  put(kDomainFile, kIdA + " dom1\nlonely\n");
  findIWDomainId(out);
  EXPECT_STREQ(out, "");
  // An overlong id is cut to fit, 80 characters down to 65, and does not raise an error.
  put(kDomainFile, std::string(80, 'i') + " IW\n");
  findIWDomainId(out);
  EXPECT_EQ(std::string(out), std::string(65, 'i')) << "at most 65 characters";
}

TEST_F(DomainFiles, CleanupKeepsWhatHasAResourceAndWhatIsNotOurs) {
  makeDomain(kIdA, "gone1");
  makeDomain(kIdB, "gone2");
  makeDomain(kIdC, "kept");
  put(kDomainFile, "IWID IW\n" + kIdA + " gone1\n" + kIdB + " gone2\nforeign-id-1 other\n" + kIdC +
                       " kept\nshort x\n");
  // IW is deliberately not among the resources, yet its line must stay because its id does not
  // have the peer-domain form.
  std::set<std::string> resources = {"kept", "other", "x"};
  auto has = [&](const std::string& n) { return resources.count(n) > 0; };
  // With a null id, a domain goes when its id has the peer-domain form and the predicate finds no
  // resource for its name. Its list line, directory tree and name link go together.
  cleanupDomainDefn(nullptr, has);
  EXPECT_EQ(get(kDomainFile), "IWID IW\nforeign-id-1 other\n" + kIdC + " kept\nshort x\n");
  EXPECT_FALSE(exists("/var/qk/" + kIdA));
  EXPECT_FALSE(exists("/var/qk/gone1"));
  EXPECT_FALSE(exists("/var/qk/" + kIdB));
  EXPECT_FALSE(exists("/var/qk/gone2"));
  EXPECT_TRUE(exists("/var/qk/" + kIdC + "/cfg"));
  EXPECT_TRUE(exists("/var/qk/kept"));
  // With an id, that domain goes even though it has a resource.
  cleanupDomainDefn(kIdC.c_str(), has);
  EXPECT_EQ(get(kDomainFile), "IWID IW\nforeign-id-1 other\nshort x\n");
  EXPECT_FALSE(exists("/var/qk/" + kIdC));
  EXPECT_FALSE(exists("/var/qk/kept"));
}

TEST_F(DomainFiles, CleanupNeverReachesOutsideTheDomainDirectory) {
  // A 22-character id without '-' that climbs out of /var/qk/, and a name that does.
  std::string climbing = "../" + std::string(19, 'v');
  ASSERT_EQ(climbing.size(), 22u);
  qk::make_dirs(qk::path("/var/" + std::string(19, 'v')), 0755);
  put(("/var/" + std::string(19, 'v') + "/precious").c_str(), "x");
  qk::make_dirs(qk::path("/var/qk/" + kIdA), 0755);
  put("/var/keep", "y");
  // The first line climbs out through its id, the second through its name: /var/qk/../keep is
  // /var/keep.
  put(kDomainFile, climbing + " dom\n" + kIdA + " ../keep\n");
  cleanupDomainDefn(nullptr, [](const std::string&) { return false; });
  // Both lines still leave the list; only the removal of files outside /var/qk is held back.
  EXPECT_EQ(get(kDomainFile), "");
  EXPECT_TRUE(exists("/var/" + std::string(19, 'v') + "/precious"));
  EXPECT_TRUE(exists("/var/keep"));
  EXPECT_FALSE(exists("/var/qk/" + kIdA));
}

TEST_F(DomainFiles, ListFormatAndSizeErrors) {
  // Gives the error id and message number, or 0 and 0 if nothing was thrown. Other exception types
  // pass through and fail the test.
  auto errorOf = [](auto fn) -> std::pair<int, int> {
    try {
      fn();
    } catch (const talm_base::CErrorException& e) {
      return {e.getError()->cu_error_id, e.getError()->cu_msg_num};
    }
    return {0, 0};
  };
  auto none = [](const std::string&) { return false; };
  put(kDomainFile, "IWID IW\nonlyone\n");
  // A line with a single word makes the whole list invalid, and it must then stay unchanged, the
  // good line included.
  EXPECT_EQ(errorOf([&] { cleanupDomainDefn(nullptr, none); }), std::make_pair(22, 42));
  EXPECT_EQ(errorOf([&] { checkForForeignDomainDefn(); }), std::make_pair(22, 42));
  EXPECT_EQ(get(kDomainFile), "IWID IW\nonlyone\n");
  // A list of 4096 bytes or more cannot be handled.
  std::string full;
  while (full.size() < 4096) full += "IWID IW\n";
  // Exactly 4096 bytes, the smallest size that is refused.
  put(kDomainFile, full.substr(0, 4096));
  EXPECT_EQ(errorOf([&] { cleanupDomainDefn(nullptr, none); }), std::make_pair(9, 9));
  EXPECT_EQ(errorOf([&] { addDomainDefn("d", kIdA.c_str()); }), std::make_pair(9, 9));
  // An entry that would make the list too long is refused and the list kept.
  std::string nearly = full.substr(0, 4096 - 20);
  put(kDomainFile, nearly);
  // The list has 4076 bytes and the entry needs 28 (22 for the id, a space, 4 for the name, a
  // newline), which passes the limit.
  EXPECT_EQ(errorOf([&] { addDomainDefn("name", kIdA.c_str()); }), std::make_pair(9, 9));
  EXPECT_EQ(get(kDomainFile), nearly);
  ::unlink(qk::path(kDomainFile).c_str());
  // Without a list file the check throws; it does not report that there are no foreign
  // definitions.
  EXPECT_THROW(checkForForeignDomainDefn(), talm_rmf::RMOperError);
}

TEST_F(DomainFiles, AddKeepsOneCopyAndEndsLines) {
  // The last line lacks its newline, which has to be supplied before the new entry or the two
  // would run together.
  put(kDomainFile, "IWID IW");
  addDomainDefn("dom1", kIdA.c_str());
  EXPECT_EQ(get(kDomainFile), "IWID IW\n" + kIdA + " dom1\n");
  addDomainDefn("dom1", kIdA.c_str());
  addDomainDefn("dom2", kIdB.c_str());
  EXPECT_EQ(get(kDomainFile), "IWID IW\n" + kIdA + " dom1\n" + kIdB + " dom2\n");
  // Adding an entry that is already there moves it to the end, so dom2 now comes first.
  addDomainDefn("dom1", kIdA.c_str());
  EXPECT_EQ(get(kDomainFile), "IWID IW\n" + kIdB + " dom2\n" + kIdA + " dom1\n");
  // An empty list must not gain a leading blank line.
  put(kDomainFile, "");
  addDomainDefn("d", kIdC.c_str());
  EXPECT_EQ(get(kDomainFile), kIdC + " d\n");
}

// The result is a flag. An id is foreign if it is not 22 characters long or contains '-', but the
// IW line does not count as foreign.
TEST_F(DomainFiles, ForeignDefinitions) {
  struct Case {
    std::string list;
    int foreign;
  } cases[] = {
      {"IWID IW\n" + kIdA + " d\n", 0},           {"", 0}, {"IWID IW\nother-cluster c\n", 1},
      {"IWID IW\n" + kIdA.substr(1) + " d\n", 1},  // 21 characters
      {"IWID IW\nA23456789-123456789012 d\n", 1},  // 22 with '-'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    put(kDomainFile, c.list);
    EXPECT_EQ(checkForForeignDomainDefn(), c.foreign);
  }
}

TEST_F(DomainFiles, Tokens) {
  struct Case {
    const char* text;
    int found;
    const char* token;
  } cases[] = {{"  abc def", 1, "abc"}, {"   # comment", 0, ""},
               {"/slash", 0, ""},       {"", 0, ""},
               {" \t\n", 0, ""},        {"x", 1, "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // getToken takes a pointer to writable text, so the literal is copied into a string that lives
    // through the check.
    std::string s = c.text;
    char* p = s.data();
    int len = -1;
    ASSERT_EQ(getToken(&p, &len), c.found);
    if (c.found) {
      // On success p has moved to the start of the token and len holds its length. The token is
      // delimited by that length, not by a terminator.
      EXPECT_EQ(std::string(p, size_t(len)), c.token);
    }
  }
}

TEST_F(DomainFiles, AutostartMarkers) {
  struct {
    void (*enable)();
    void (*disable)();
    const char* path;
    const char* text;
  } markers[] = {
      {&enableAutoStart, &disableAutoStart, kAutoStartFile,
       "Do not remove this file as long as the node is defined to any domains.\n"},
      {&enableOnlineAutoStart, &disableOnlineAutoStart, kOnlineAutoStartFile,
       "Do not remove this file as long as the node is online in a peer domain.\n"},
  };
  for (auto& m : markers) {
    SCOPED_TRACE(m.path);
    // Disabling has to succeed with no marker present, so callers need not check first.
    m.disable();  // absent: nothing to do
    m.enable();
    EXPECT_EQ(get(m.path), m.text);
    struct stat st;
    ASSERT_EQ(::stat(qk::path(m.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Different content shows whether the second enable rewrites the file or only sees that it
    // exists.
    put(m.path, "changed by hand");
    m.enable();
    EXPECT_EQ(get(m.path), "changed by hand") << "an existing marker is left alone";
    m.disable();
    EXPECT_FALSE(exists(m.path));
  }
}

}  // namespace
}  // namespace configrm
