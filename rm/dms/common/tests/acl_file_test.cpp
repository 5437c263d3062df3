// The access-control file editor: what each edit makes of a file (stanzas found or not, the
// lines of the same identity, comments, preamble, long lines, a missing line end), the entry
// line layout, text that would change what the reader takes, the backup, the shipped default,
// the lock, and failures while writing.
#include "rm/dms/common/acl_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::read_file;
using qk::testing::write_file;

// With kLocal, the lines an edit adds after the entries when it creates a stanza; a stanza that
// already exists does not get them.
const std::string kRoot =
    "\t                root@LOCALHOST\t* rw # root on this node always has access\n";
const std::string kLocal =
    "\t                     LOCALHOST\t* r  # every one else on this node can read only\n";

// Builds the expected line without calling the editor. The identity is right-aligned in 30
// characters: "alice@node1" has 11, so 19 blanks come first, and from 30 on there is no padding.
// perm has to bring its own filler, because the level takes two characters: "R r " but "C rw".
std::string entry_line(const std::string& id, const std::string& perm, const std::string& c) {
  std::string pad = id.size() < 30 ? std::string(30 - id.size(), ' ') : "";
  return "\t" + pad + id + "\t" + perm + " # " + c + "\n";
}

StanzaEntry entry(const char* id, ACLFile::PermissionType t, ACLFile::PermissionLevel l,
                  const char* comment) {
  StanzaEntry e;
  e.init(id, t, l, comment);
  return e;
}

using Edit = std::function<int(ACLFile&)>;

// The lambda holds its own copies of the name and the entries, so a table row can run after the
// arguments are gone.
Edit add(std::string stanza, std::vector<StanzaEntry> entries) {
  return [=](ACLFile& f) {
    return f.AddOrUpdateEntries(stanza.c_str(), entries.data(), int(entries.size()));
  };
}
// Copies the pointers and not the texts, which must therefore outlive the edit; the cases pass
// string literals.
Edit del(const char* stanza, std::vector<const char*> ids) {
  return [=](ACLFile& f) { return f.DeleteEntries(stanza, ids.data(), int(ids.size())); };
}
Edit del_stanza(const char* stanza) {
  return [=](ACLFile& f) { return f.DeleteStanza(stanza); };
}

TEST(AclFile, EditsOfTheContent) {
  qk::testing::TempRoot root;
  const std::string file = root("/var/qk/cfg/qkqor.acls");
  const auto a = entry("alice@node1", ACLFile::PERM_RESOURCE, ACLFile::LEVEL_READ, "reader");
  const auto b = entry("bob@node2", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ_WRITE, "admin");
  const std::string A = entry_line("alice@node1", "R r ", "reader");
  const std::string B = entry_line("bob@node2", "C rw", "admin");
  const std::string old_a = "  ALICE@node1 * r # old\n";
  // 714 characters before the line end, so an editor that reads in pieces must put the line back
  // together unchanged.
  const std::string long_line = "  joe@x * r # " + std::string(700, 'y') + "\n";
  // A body line longer than a reader's piece whose continuation starts with a letter.
  const std::string long_body = "  " + std::string(600, ' ') + "Zorro * r\n";
  // The rows rest on one reading of the file: an unindented line starting with a letter is a
  // header and owns what follows up to the next header. Identities ignore case, stanza names do
  // not, and only the first stanza of a name is edited. An added entry replaces one line: in the
  // third row the first ALICE@node1 line goes and the second stays. Deleting a stanza keeps the
  // comment lines inside it.
  struct {
    const char* what;
    std::string before;
    Edit edit;
    std::string after;
  } cases[] = {
      {"a new stanza is appended with its entries and the defaults",
       "# preamble\nDEFAULT\n  * * r\n", add("ZOV.ManagedNode", {a, b}),
       "# preamble\nDEFAULT\n  * * r\nZOV.ManagedNode\n" + A + B + kRoot + kLocal},
      {"entries go under the header; lines of their identities go, the defaults stay",
       "ZOV.ManagedNode\n" + A + B + kRoot + kLocal + "DEFAULT\n  * * r\n",
       add("ZOV.ManagedNode", {b, a}),
       "ZOV.ManagedNode\n" + B + A + kRoot + kLocal + "DEFAULT\n  * * r\n"},
      {"identities match without regard to case; one line per entry",
       "X\n" + old_a + "  other * r\n" + old_a, add("X", {a}), "X\n" + A + "  other * r\n" + old_a},
      {"entries of a stanza are deleted", "X\n" + old_a + "\n  bob@node2 C r\n# note\nY\n  z * r\n",
       del("X", {"alice@NODE1", "bob@node2", "nobody"}), "X\n\n# note\nY\n  z * r\n"},
      {"deleting in a missing stanza changes nothing", "X\n  a * r\n", del("Y", {"a"}),
       "X\n  a * r\n"},
      {"a missing stanza deleted changes nothing", "X\n  a * r\n", del_stanza("Y"), "X\n  a * r\n"},
      {"a stanza goes with its entries and blank lines, its comments stay",
       "A\n  a * r\nB   # header comment\n  b * r\n\n# about b\n   \n  c C w\nC\n  c * r\n",
       del_stanza("B"), "A\n  a * r\n# about b\nC\n  c * r\n"},
      {"the last stanza, with no header after it", "A\n  a * r\nB\n  b * r\n", del_stanza("B"),
       "A\n  a * r\n"},
      {"the last stanza gets entries", "A\n  a * r\nB\n  b * r", add("B", {a}),
       "A\n  a * r\nB\n" + A + "  b * r"},
      {"only the first of two stanzas of one name", "A\n  a * r\nB\nA\n  a * r\n", del("A", {"a"}),
       "A\nB\nA\n  a * r\n"},
      {"names are compared exactly", "ZOV.NodeGroup\n  a * r\nzov.node\n  a * r\n",
       del_stanza("ZOV.Node"), "ZOV.NodeGroup\n  a * r\nzov.node\n  a * r\n"},
      {"long lines elsewhere are copied whole", "A\n" + long_line + "B\n  b * r\n" + long_line,
       del_stanza("B"), "A\n" + long_line},
      {"a long line of a removed stanza goes whole", "A\n" + long_body + "B\n  b * r\n",
       del_stanza("A"), "B\n  b * r\n"},
      {"a missing line end before a new stanza is supplied", "A\n  a * r", add("B", {a}),
       "A\n  a * r\nB\n" + A + kRoot + kLocal},
      {"a header written as it was read", "A  \t# c\r\n  a * r\n", add("A", {b}),
       "A  \t# c\r\n" + B + "  a * r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(file, c.before));
    // A new editor for each row, since an editor makes its backup only once; a shared one would
    // leave .orig at the first row's content.
    ACLFile f(file.c_str());
    EXPECT_EQ(c.edit(f), ACLFile::ACL_OK);
    EXPECT_EQ(read_file(file), c.after);
    // The backup is expected even in rows where the edit finds nothing to change.
    EXPECT_EQ(read_file(file + ".orig"), c.before);
  }
}

TEST(AclFile, EntryLines) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  std::string id31(31, 'i'), id200(200, 'j'), c200(200, 'k');
  // Type 7 and level 9 lie outside the enums and print as blanks: nothing for the type, one
  // separator and two for the level, three in all. An identity of 31 characters is written whole
  // and unpadded, while texts of 200 are cut to 128.
  struct {
    StanzaEntry e;
    std::string line;
  } cases[] = {
      {entry("u", ACLFile::PERM_CLASS, ACLFile::LEVEL_NONE, ""), entry_line("u", "C   ", "")},
      {entry("u", ACLFile::PERM_RESOURCE, ACLFile::LEVEL_WRITE, "x"), entry_line("u", "R w ", "x")},
      {entry("u", ACLFile::PermissionType(7), ACLFile::PermissionLevel(9), "x"),
       entry_line("u", "   ", "x")},
      {entry(id31.c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ, "tab\tin comment"),
       "\t" + id31 + "\t* r  # tab\tin comment\n"},
      {entry(id200.c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ, c200.c_str()),
       "\t" + std::string(128, 'j') + "\t* r  # " + std::string(128, 'k') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.identity);
    ASSERT_TRUE(write_file(file, "S\n"));
    ACLFile f(file.c_str());
    EXPECT_EQ(f.AddOrUpdateEntries("S", &c.e, 1), 0);
    EXPECT_EQ(read_file(file), "S\n" + c.line);
  }
  EXPECT_STREQ(get_permission_type(ACLFile::PERM_BOTH), "*");
  EXPECT_STREQ(get_permission_level(ACLFile::LEVEL_READ_WRITE), "rw");
  testing::internal::CaptureStdout();
  // dump prints the enum numbers, here 1 for PERM_RESOURCE and 2 for LEVEL_WRITE, so renumbering
  // either enum breaks this expectation.
  cases[1].e.dump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[u][1][2][x]\n");
  // Null texts become empty ones. init accepts that, but an edit with an empty identity is
  // refused, as the next test shows.
  StanzaEntry null_texts;
  null_texts.init(nullptr, ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, nullptr);
  EXPECT_STREQ(null_texts.identity, "");
  EXPECT_STREQ(null_texts.comment, "");
}

// Each refused text would read back as something else: the identity "x\nDEFAULT" would put DEFAULT
// at the start of a line, where it is a header. A bad entry gives 3, a bad name for a new stanza
// gives 4, and in both cases the file keeps its content. One bad entry refuses the whole call,
// including the good entries beside it.
TEST(AclFile, TextThatWouldChangeWhatTheReaderTakesIsRefused) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  const std::string before = "S\n  a * r\n";
  struct {
    const char* what;
    Edit edit;
    int rc;
  } cases[] = {
      {"identity with a blank",
       add("S", {entry("evil * rw", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 3},
      {"identity with a line end",
       add("S", {entry("x\nDEFAULT", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 3},
      {"identity with a comment sign",
       add("S", {entry("a#b", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 3},
      {"identity with a line comment",
       add("S", {entry("a//b", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 3},
      {"empty identity", add("S", {entry("", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 3},
      {"comment with a line end",
       add("S", {entry("ok", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "c\n\t* * rw")}), 3},
      {"one bad entry among good ones",
       add("S", {entry("ok", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, ""),
                 entry("a b", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}),
       3},
      {"new stanza name with a blank",
       add("T U", {entry("ok", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 4},
      {"new stanza name with a line end",
       add("T\n  * * rw", {entry("ok", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 4},
      {"new stanza name not starting with a letter",
       add("_T", {entry("ok", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 4},
      {"new stanza name too long for a piece",
       add(std::string(512, 'T'), {entry("ok", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "")}), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(file, before));
    ACLFile f(file.c_str());
    EXPECT_EQ(c.edit(f), c.rc);
    EXPECT_EQ(read_file(file), before);
  }
  // A name of 511 characters still fits.
  std::string name(511, 'T');
  // With the 512-character row above, this pins the limit on a new stanza's name from both sides.
  ACLFile f(file.c_str());
  auto ok = entry("ok", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ, "");
  EXPECT_EQ(f.AddOrUpdateEntries(name.c_str(), &ok, 1), 0);
}

// The first editor deletes two stanzas, yet .orig still holds all three, because only its first
// edit makes a backup. The second editor makes its own, which takes the place of the earlier one.
TEST(AclFile, BackupOncePerEditor) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  ASSERT_TRUE(write_file(file, "A\n  a * r\nB\n  b * r\nC\n  c * r\n", 0640));
  {
    ACLFile f(file.c_str());
    EXPECT_EQ(f.DeleteStanza("A"), 0);
    EXPECT_EQ(f.DeleteStanza("B"), 0);
  }
  EXPECT_EQ(read_file(file + ".orig"), "A\n  a * r\nB\n  b * r\nC\n  c * r\n");
  EXPECT_EQ(read_file(file), "C\n  c * r\n");
  struct stat st {};
  // Must run before g edits: it records the inode of the current file, which the backup is
  // expected to have afterwards.
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its permissions";
  ACLFile g(file.c_str());
  EXPECT_EQ(g.DeleteStanza("X"), 0);
  EXPECT_EQ(read_file(file + ".orig"), "C\n  c * r\n");
  // The backup is a link to the content before, not a copy.
  struct stat orig {};
  // Because the backup shares the inode of the old file, writing the new content in place would
  // change the backup too. The content has to go to another file that then takes over the name.
  ASSERT_EQ(stat((file + ".orig").c_str(), &orig), 0);
  EXPECT_EQ(orig.st_ino, st.st_ino);
}

TEST(AclFile, MissingOrEmptyFilesTakeTheShippedDefault) {
  qk::testing::TempRoot root;
  const std::string file = root(ACLFile::kDefaultFile);
  const std::string shipped = root(ACLFile::kShippedFile);
  const auto e = entry("u@h", ACLFile::PERM_BOTH, ACLFile::LEVEL_READ, "");
  ASSERT_EQ(qk::make_dirs(root("/var/qk/cfg"), 0755), 0);
  // In the last row the empty file itself is gone afterwards, although no default takes its place.
  struct {
    const char* what;
    bool exists;
    bool has_default;
    int rc;
    bool file_after;
  } cases[] = {
      {"missing, default present", false, true, 0, true},
      {"empty, default present", true, true, 0, true},
      {"missing, no default", false, false, 1, false},
      {"empty, no default", true, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears both files, since the row before may have left them behind.
    unlink(file.c_str());
    unlink(shipped.c_str());
    if (c.exists) {
      ASSERT_TRUE(write_file(file, ""));
    }
    if (c.has_default) {
      ASSERT_TRUE(write_file(shipped, "DEFAULT\n  * * r\n"));
    }
    ACLFile f;  // the default file under the root
    EXPECT_EQ(f.AddOrUpdateEntries("DEFAULT", &e, 1), c.rc);
    EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.file_after);
    if (c.rc == 0) {
      // The DEFAULT header comes from the shipped text, so the stanza counts as existing and the
      // root and LOCALHOST lines are not added.
      EXPECT_EQ(read_file(file), "DEFAULT\n" + entry_line("u@h", "* r ", "") + "  * * r\n");
      EXPECT_EQ(read_file(file + ".orig"), "DEFAULT\n  * * r\n") << "the default is backed up";
    }
  }
  // A file that cannot be examined for another reason is not replaced.
  std::string loop = root("/loop");
  // A link to itself makes the lookup fail with ELOOP and not ENOENT, so the file does not count
  // as missing.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  ACLFile f(loop.c_str());
  EXPECT_EQ(f.DeleteStanza("A"), 1);
  ACLFile long_name(std::string(ACLFile::kMaxName + 1, 'x').c_str());
  EXPECT_EQ(long_name.DeleteStanza("A"), 1);
}

// Deleting the only stanza leaves no bytes to install. An empty file would count as missing at the
// next edit and be replaced by the shipped default, so the edit returns 4 and the old content
// stays.
TEST(AclFile, EmptyResultIsNotInstalled) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  ASSERT_TRUE(write_file(file, "A\n  a * r\n"));
  ACLFile f(file.c_str());
  EXPECT_EQ(f.DeleteStanza("A"), 4);
  EXPECT_EQ(read_file(file), "A\n  a * r\n");
  EXPECT_EQ(access((file + ".new_file").c_str(), F_OK), 0) << "the temporary file stays";
}

// Runs an edit in a child process whose files may grow to `limit` bytes at most.
int edit_with_size_limit(const std::string& file, rlim_t limit, const Edit& edit) {
  // The child takes the limit in place of the test process: setrlimit lowers the hard limit as
  // well, and an unprivileged process cannot raise that again.
  pid_t pid = fork();
  if (pid == 0) {
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG and the
    // editor can return its own code.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      limit, limit
    };
    setrlimit(RLIMIT_FSIZE, &rl);
    ACLFile f(file.c_str());
    // _exit skips the exit handlers and buffered output inherited from the test process. The
    // edit's code travels as the exit status, which carries only eight bits.
    _exit(edit(f));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a child that a signal ended, and matches none of the expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AclFile, WriteFailuresLeaveTheFile) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  const std::string before = "# a preamble line\nA\n  a * r\nB\n  b * r\n";
  const auto e = entry("new", ACLFile::PERM_BOTH, ACLFile::LEVEL_READ, "");
  // The limits are byte offsets in the output. In before, the preamble ends at 18, header A at 20,
  // its entry at 28, header B at 30 and the file at 38. So 4 cuts the preamble; 20 lets header A
  // through and, with the entry deleted, stops at header B; 22 leaves two bytes for the new entry;
  // 38 lets the whole copy through and stops at header C. Changing before means working these out
  // again.
  struct {
    const char* what;
    rlim_t limit;
    Edit edit;
    int rc;
  } cases[] = {
      {"a copied line", 4, del_stanza("B"), 3},
      {"the header after the edited stanza", 20, del("A", {"a"}), 4},
      {"an entry", 22, add("A", {e}), 3},
      {"the header of a new stanza", 38, add("C", {e}), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(file, before));
    EXPECT_EQ(edit_with_size_limit(file, c.limit, c.edit), c.rc);
    EXPECT_EQ(read_file(file), before);
  }
  // The next edit truncates what a failed one left.
  ACLFile f(file.c_str());
  EXPECT_EQ(f.DeleteStanza("B"), 0);
  EXPECT_EQ(read_file(file), "# a preamble line\nA\n  a * r\n");
}

// fcntl locks belong to a process and do not conflict within it, so a second process has to hold
// the lock that the editor is to run into.
TEST(AclFile, LockHeldElsewhere) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  ASSERT_TRUE(write_file(file, "A\n  a * r\nB\n"));
  {
    ACLFile f(file.c_str());
    // Editing a missing stanza changes nothing but makes the editor create the lock file, which
    // the child below opens without O_CREAT.
    ASSERT_EQ(f.DeleteStanza("X"), 0);
  }
  std::string lock = root(ACLFile::kLockFile);
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(lock.c_str(), O_WRONLY);
    // The zeroed l_start and l_len with SEEK_SET cover the whole file, whatever its size.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);  // hold the lock until the parent is done
    _exit(0);
  }
  char c;
  // Waits until the child has the lock; without this the edit could get there first and succeed.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ACLFile f(file.c_str());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.DeleteStanza("A"), 2);
  auto waited = std::chrono::steady_clock::now() - start;
  // The editor keeps trying for about three seconds before it returns 2. The lower bound leaves
  // 100 ms for timer rounding, the upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(6));
  EXPECT_EQ(read_file(file), "A\n  a * r\nB\n");
  (void)!write(done[1], &c, 1);
  int status = 0;
  // The lock goes away when the child exits, so the child is waited for before the next edit.
  // Status 0 also confirms that it did get the lock.
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  // The mutex and the lock are free again.
  EXPECT_EQ(f.DeleteStanza("A"), 0);
  // Stanza B is in the file so that something remains; with A alone, this deletion would return 4.
  EXPECT_EQ(read_file(file), "B\n");
}

// An edit reads the file and installs a changed version, so of two overlapping edits the later
// would drop the other's entry. fcntl locks do not keep threads of one process apart, so two
// processes with two threads each exercise both the file lock and the exclusion inside a process.
TEST(AclFile, ConcurrentEditsAreSerialised) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  ASSERT_TRUE(write_file(file, "S\n"));
  constexpr int kEach = 15;
  auto adder = [&](const std::string& who) {
    // Each thread has its own editor, so the exclusion must work between objects and not just
    // within one.
    ACLFile f(file.c_str());
    for (int i = 0; i < kEach; ++i) {
      std::string id = who + std::to_string(i);
      auto e = entry(id.c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ, "");
      if (f.AddOrUpdateEntries("S", &e, 1) != 0) return false;
    }
    return true;
  };
  // Two processes, each with two threads.
  pid_t pid = fork();
  // The fork comes before this test starts a thread. A child gets only the thread that called
  // fork, so a mutex held by another one would stay locked in it.
  if (pid == 0) {
    bool ok = true;
    std::thread t([&] { ok = adder("c1-") && ok; });
    ok = adder("c2-") && ok;
    t.join();
    _exit(ok ? 0 : 1);
  }
  bool ok = true;
  std::thread t([&] { ok = adder("p1-") && ok; });
  EXPECT_TRUE(adder("p2-"));
  t.join();
  EXPECT_TRUE(ok);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  std::string text = read_file(file);
  // The blank before and the tab after the identity keep "c1-1" from being found inside "c1-10".
  for (const char* who : {"c1-", "c2-", "p1-", "p2-"})
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(text.find(" " + std::string(who) + std::to_string(i) + "\t"), std::string::npos)
          << who << i;
  // One header and 4 * 15 entries make 61 lines, so together with the search above no entry is
  // lost or written twice.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 4 * kEach);
}

}  // namespace
