// The peer-domain entries of qord's access-control file: a complete file is left alone, a
// missing one is made from the shipped default, and every lacking or unsuitable entry is
// added or replaced in its stanza, the rest of the file kept byte for byte.
#include "rm/config/engine/files/cfd_acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

// Entries are compared byte for byte, so the column spacing here is part of what is tested.
const std::string kRoot = "    none:root            *       rw\n";
const std::string kAny = "    none:any_root        C       rw\n";
// The same entry as kRoot with narrower columns. It is expected where none:root goes in ahead of a
// replaced none:any_root, so the two constants are not interchangeable.
const std::string kRootFirst = "    none:root        *         rw\n";
// What a file with no DEFAULT stanza gains at its end, closing blank line included.
const std::string kDefaultStanza =
    "DEFAULT\n    root@LOCALHOST       *       rw\n"
    "    LOCALHOST            *       r\n" +
    kRoot + "\n";
// Starts with its own newline, so after kDefaultStanza the two stanzas stand two blank lines
// apart.
const std::string kPeerStanza = "\nZOV.PeerDomain\n" + kRoot + kAny + "\n";
// Single spaces, and * instead of C for none:any_root: neither may count as a reason to rewrite.
const std::string kComplete =
    "DEFAULT\n    none:root * rw\n\nZOV.PeerDomain\n    none:any_root * rw\n";

// Creates the parent directories as well, because the temporary root has no tree for the shipped
// default.
void put(const char* path, const std::string& bytes) {
  qk::make_parent_dirs(qk::path(path), 0755);
  std::ofstream(qk::path(path), std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string get(const char* path) {
  std::ifstream f(qk::path(path), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ConfigRMAcl, EntriesAddedWhereTheyAreMissing) {
  struct Case {
    const char* what;
    // An unset value means the file is not created at all, which differs from an empty file.
    std::optional<std::string> current, shipped;
    // Left empty, it stands for "the same bytes as current".
    std::string expected;  // the file afterwards
    bool rewritten;
  } cases[] = {
      {"complete", kComplete, std::nullopt, kComplete, false},
      {"none at all", std::nullopt, std::nullopt, kDefaultStanza + kPeerStanza, true},
      {"from the shipped default", std::nullopt, "OTHER\n    * * r\n",
       "OTHER\n    * * r\n" + kDefaultStanza + kPeerStanza, true},
      {"unsuitable any_root",
       "DEFAULT\n    none:root * rw\nZOV.PeerDomain\n    none:any_root R r\n", std::nullopt,
       "DEFAULT\n    none:root * rw\nZOV.PeerDomain\n" + kRootFirst + kAny, true},
      {"stanza ends at the end of the file",
       "DEFAULT\n    none:root * rw\n\nZOV.PeerDomain\n    unix:x * r\n", std::nullopt,
       "DEFAULT\n    none:root * rw\n\nZOV.PeerDomain\n    unix:x * r\n" + kRoot + kAny + "\n",
       true},
      {"two none:root become one",
       "ZOV.PeerDomain\n    none:root * rw\n    none:root R r\n    none:any_root C rw\n",
       std::nullopt,
       "ZOV.PeerDomain\n    none:root * rw\n    none:any_root C rw\n" + kDefaultStanza, true},
      {"a comment ends the stanza",
       "DEFAULT\n    none:root * rw\nZOV.PeerDomain\n    unix:x * r\n# note\n    none:any_root C "
       "rw\n",
       std::nullopt,
       "DEFAULT\n    none:root * rw\nZOV.PeerDomain\n    unix:x * r\n" + kRoot + kAny +
           "\n# note\n    none:any_root C rw\n",
       true},
      {"DEFAULT without none:root, last line without its end",
       "DEFAULT\n    LOCALHOST * r\n\nZOV.PeerDomain\n    none:root * rw\n    none:any_root * rw",
       std::nullopt,
       "DEFAULT\n    LOCALHOST * r\n" + kRoot +
           "\nZOV.PeerDomain\n    none:root * rw\n    none:any_root * rw\n",
       true},
      {"a longer stanza name is another stanza",
       "ZOV.PeerDomainX\n    none:any_root C rw\n" + kComplete, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case, so no case sees a file that an earlier one wrote.
    qk::testing::TempRoot root;
    if (c.current) put("/var/qk/cfg/qkqor.acls", *c.current);
    if (c.shipped) put("/usr/sbin/talm/cfg/qkqor.acls", *c.shipped);
    // Cases without a current file have not had this directory made by put, and the new file needs
    // it.
    qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
    EXPECT_EQ(rewriteACLFile(), c.rewritten);
    // The empty-means-unchanged form dereferences current, so a case that uses it must set
    // current.
    EXPECT_EQ(get("/var/qk/cfg/qkqor.acls"), c.expected.empty() ? *c.current : c.expected);
    if (c.shipped) {
      EXPECT_EQ(get("/usr/sbin/talm/cfg/qkqor.acls"), *c.shipped) << "never written";
    }
  }
}

TEST(ConfigRMAcl, ReplacementKeepsTheModeAndRefreshesQord) {
  qk::testing::TempRoot root;
  // The stanza is there without its entries, so the update has to rewrite the file and then goes
  // on to the refresh.
  put("/var/qk/cfg/qkqor.acls", "ZOV.PeerDomain\n");
  ::chmod(qk::path("/var/qk/cfg/qkqor.acls").c_str(), 0640);
  // No process controller here: the refresh fails, after the file was replaced.
  try {
    updateACLFile();
    FAIL() << "the refresh cannot reach qord";
  } catch (const talm_rmf::RMOperError& e) {
    // The failing call shows that the error came from the refresh and not from writing the file.
    EXPECT_STREQ(e.getFailingCall(), "kebsrqt_r");
  }
  struct stat st;
  ASSERT_EQ(::stat(qk::path("/var/qk/cfg/qkqor.acls").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The working copy must not be left behind even though the call ended in an exception.
  EXPECT_EQ(::access(qk::path("/var/qk/cfg/qkqor.acls.new").c_str(), F_OK), -1);
  // Returning normally is the check: another refresh would throw as the first one did.
  updateACLFile();  // complete now: neither rewritten nor refreshed
}

}  // namespace
}  // namespace configrm
