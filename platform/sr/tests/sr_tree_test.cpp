// Trees, mounts, paths and directories.
#include <sys/stat.h>

#include "platform/sr/tests/sr_fixture.h"

namespace {

using namespace srtest;

// Checks what a path leads to: the store behind a mount point, the entry inside that store, or the
// error code when it is refused. The DirTest cases work in the tree that the base fixture mounts,
// while the Mount cases open, mount and close trees of their own under a temporary root. Listings
// go through list, which marks directories with a trailing slash and frees the entries, so one
// comparison covers names, kinds and order. An empty listing and a failed one look the same in its
// result, so callers that must tell them apart look at rc.
std::vector<std::string> list(sr_tree_handle tree, const char* path, int recursive, int* rc) {
  sr_directory_entry_t* e = nullptr;
  uint32_t n = 0;
  *rc = sr_get_directory_list(tree, path, recursive, &e, &n);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i)
    out.push_back(std::string(e[i].name) + (e[i].kind == SR_KIND_DIRECTORY ? "/" : ""));
  sr_free_directory_list(e, n);
  return out;
}

class DirTest : public TreeTest {};

TEST_F(DirTest, StoreLivesUnderTheRootsHome) {
  struct stat st;
  // Looks at the file system directly and not through an sr call. The root object turns the
  // store's path into the real one under the temporary directory.
  EXPECT_EQ(0, ::stat(root(std::string(kHome) + "/registry.db").c_str(), &st));
}

TEST_F(DirTest, CreateListDelete) {
  ASSERT_EQ(0, sr_create_directory(tree, "/ZOV", 1, 0));
  ASSERT_EQ(0, sr_create_directory(tree, "/ZOV/Host", 1, 0));
  // The last argument asks for missing parents to be made, here /a and /a/b. The two calls above
  // leave it at 0 because their parents exist.
  ASSERT_EQ(0, sr_create_directory(tree, "/a/b/c", 1, 1));
  create("/ZOV/Host/Class", {{"Variety", QK_UINT32, SR_QUAL_PK}});
  create("/ZOV/T", {{"K", QK_INT32, SR_QUAL_PK}});
  int rc;
  EXPECT_EQ((std::vector<std::string>{"Host/", "T"}), list(tree, "/ZOV", 0, &rc));
  EXPECT_EQ(0, rc);
  // Names in a recursive listing are relative to the directory asked for, and a directory comes
  // before what it contains.
  EXPECT_EQ((std::vector<std::string>{"Host/", "Host/Class", "T"}), list(tree, "/ZOV", 1, &rc));
  EXPECT_EQ((std::vector<std::string>{"ZOV/", "a/"}), list(tree, "/", 0, &rc));
  EXPECT_TRUE(list(tree, "/a/b/c", 0, &rc).empty());
  // The directory exists and is empty, which the result alone could not show.
  EXPECT_EQ(0, rc);

  // Not empty without -R; recursive removal takes the tables with it.
  EXPECT_EQ(SR_ENOTEMPTY, sr_delete_directory(tree, "/ZOV", 0));
  EXPECT_EQ(SR_ENOTEMPTY, current_error_id());
  EXPECT_EQ(0, sr_delete_directory(tree, "/ZOV", 1));
  list(tree, "/ZOV", 0, &rc);
  EXPECT_EQ(SR_ENOENT, rc);
  // A table handle opened before its directory went is refused.
  sr_table_metadata_t* md = nullptr;
  // tables[0] belongs to the first table created, /ZOV/Host/Class, which lies two levels below the
  // directory that was removed.
  EXPECT_EQ(SR_ENOTABLE, sr_get_table_metadata(tables[0], 1, &md));
  sr_table_handle again = 0;
  // By path the answer is SR_ENOENT, because the directory on the way is gone, whereas the old
  // handle gets SR_ENOTABLE.
  EXPECT_EQ(SR_ENOENT, sr_open_table(tree, "/ZOV/Host/Class", 1, &again));
}

TEST_F(DirTest, ErrorCodes) {
  ASSERT_EQ(0, sr_create_directory(tree, "/d", 1, 0));
  // The handle of this table is tables[0], used below as a handle of the wrong kind.
  create("/d/tab", {{"K", QK_INT32, SR_QUAL_PK}});
  // One name of 256 characters in a path that is otherwise short, so that the limit on a single
  // name is what refuses it.
  std::string longname(256, 'x');
  std::string longpath(4096, 'a');
  struct Case {
    const char* what;
    int rc;
    // Filled by a call that runs while the array is built, from top to bottom. /d and /d/tab
    // therefore have to exist before it.
    int got;
  } cases[] = {
      {"existing directory", SR_EEXIST, sr_create_directory(tree, "/d", 1, 0)},
      {"existing with parents flag is fine", 0, sr_create_directory(tree, "/d", 1, 1)},
      {"missing parent", SR_ENOENT, sr_create_directory(tree, "/x/y", 1, 0)},
      {"table in the way", SR_ETABLEEXISTS, sr_create_directory(tree, "/d/tab", 1, 0)},
      {"table as a parent", SR_ENOENT, sr_create_directory(tree, "/d/tab/sub", 1, 1)},
      {"name too long", SR_ENAMETOOLONG, sr_create_directory(tree, ("/" + longname).c_str(), 1, 0)},
      {"path too long", SR_ENAMETOOLONG, sr_create_directory(tree, longpath.c_str(), 1, 0)},
      {"control character", SR_EBADPATH, sr_create_directory(tree, "/a\tb", 1, 0)},
      {"empty path", SR_EBADPATH, sr_create_directory(tree, "", 1, 0)},
      {"null path", SR_ENULL, sr_create_directory(tree, nullptr, 1, 0)},
      {"delete missing", SR_ENOENT, sr_delete_directory(tree, "/nothere", 0)},
      {"delete a table as directory", SR_EBADPATH, sr_delete_directory(tree, "/d/tab", 0)},
      {"delete the root", SR_EBADPATH, sr_delete_directory(tree, "/", 1)},
      {"no place for the list", SR_ENULL, sr_get_directory_list(tree, "/d", 0, nullptr, nullptr)},
      {"table where a directory is asked", SR_EBADPATH,
       sr_change_current_directory(tree, "/d/tab")},
      {"bad tree handle", SR_EHANDLE, sr_create_directory(tree + 1, "/e", 1, 0)},
      {"table handle as a tree", SR_EHANDLE, sr_create_directory(tables[0], "/e", 1, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, c.got) << c.what;
  int rc;
  // The entries are ignored; only the code matters. A table is refused as a directory here just as
  // in the delete and the change of directory above.
  list(tree, "/d/tab", 0, &rc);
  EXPECT_EQ(SR_EBADPATH, rc);
}

TEST_F(DirTest, RelativePathsAndDots) {
  ASSERT_EQ(0, sr_create_directory(tree, "/ZOV/Host", 1, 1));
  ASSERT_EQ(0, sr_change_current_directory(tree, "/ZOV"));
  char* cwd = nullptr;
  ASSERT_EQ(0, sr_get_current_directory(tree, &cwd));
  EXPECT_STREQ("/ZOV", cwd);
  // The path is handed over to the caller, who frees it.
  free(cwd);
  // Relative to /ZOV. The directory is needed later too: with Sub in place, Sub/../Host/Tab would
  // lead to a real table if the dots were resolved.
  ASSERT_EQ(0, sr_create_directory(tree, "Sub", 1, 0));
  create("Host/Tab", {{"K", QK_INT32, SR_QUAL_PK}});
  sr_table_handle t = 0;
  EXPECT_EQ(0, sr_open_table(tree, "/ZOV/Host/Tab", 1, &t));
  sr_close_table(t);
  // A doubled slash counts as one, so this is the same table as on the absolute path above.
  EXPECT_EQ(0, sr_open_table(tree, "Host//Tab", 1, &t));
  sr_close_table(t);
  // "." and ".." are refused wherever they stand, not resolved: a path reaches only the entry
  // it spells out.
  for (const char* p : {"./Host/Tab", "Sub/../Host/Tab", "/ZOV/Sub/../Host/Tab", "/ZOV/Host/Tab/.",
                        "..", "/ZOV/.."}) {
    // Three different calls are tried with each path, because the rule has to hold for opening,
    // deleting and changing directory alike.
    EXPECT_EQ(SR_EBADPATH, sr_open_table(tree, p, 1, &t)) << p;
    EXPECT_EQ(SR_EBADPATH, sr_delete_table(tree, p)) << p;
    EXPECT_EQ(SR_EBADPATH, sr_change_current_directory(tree, p)) << p;
  }
  EXPECT_EQ(0, sr_open_table(tree, "/ZOV/Host/Tab", 1, &t)) << "nothing was deleted";
  sr_close_table(t);
  // Also shows that the refused changes in the loop did no harm: the tree still accepts a valid
  // path and reports it.
  EXPECT_EQ(0, sr_change_current_directory(tree, "/ZOV/Sub"));
  ASSERT_EQ(0, sr_get_current_directory(tree, &cwd));
  EXPECT_STREQ("/ZOV/Sub", cwd);
  free(cwd);
  EXPECT_EQ(SR_ENOENT, sr_change_current_directory(tree, "/ZOV/none"));
}

TEST(Mount, MountPointsAndStores) {
  qk::testing::TempRoot root;
  sr_tree_handle tree;
  // Opened without any mount, unlike the fixture's tree, so that the first calls meet an empty
  // name space.
  ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
  // Nothing mounted: every path is outside the name space.
  EXPECT_EQ(SR_ENOENT, sr_create_directory(tree, "/SR/x", 1, 0));
  // With 0 as the last argument a home that does not exist is an error; with 1, as on the next
  // line, it is made.
  EXPECT_EQ(SR_ENOENT, sr_mount_local_tree(tree, "/SR", "/var/qk/none", 0));
  ASSERT_EQ(0, sr_mount_local_tree(tree, "/SR", kHome, 1));
  EXPECT_EQ(SR_EMOUNT, sr_mount_local_tree(tree, "/SR", kHome, 1));
  // Both paths must be absolute: here the mount point is relative, and on the next line the home
  // is.
  EXPECT_EQ(SR_EBADPATH, sr_mount_local_tree(tree, "SR", kHome, 1));
  EXPECT_EQ(SR_EBADPATH, sr_mount_local_tree(tree, "/B", "relative/home", 1));
  ASSERT_EQ(0, sr_mount_local_tree(tree, "/B", "/var/qk/other_tree", 1));
  ASSERT_EQ(0, sr_create_directory(tree, "/SR/inlocal", 1, 0));
  ASSERT_EQ(0, sr_create_directory(tree, "/B/inother", 1, 0));

  // A second tree sees the same stores through its own mount points.
  sr_tree_handle t2;
  ASSERT_EQ(0, sr_open_tree(&t2, 0, 0, 0));
  // The same store is mounted at the root this time, so what the first tree calls /SR/inlocal is
  // /inlocal here.
  ASSERT_EQ(0, sr_mount_local_tree(t2, "/", kHome, 0));
  int rc;
  EXPECT_EQ((std::vector<std::string>{"inlocal/"}), list(t2, "/", 0, &rc));
  // This directory was made in the store at /B, so it must not show up in the other one.
  EXPECT_EQ(SR_ENOENT, sr_change_current_directory(t2, "/inother"));

  ASSERT_EQ(0, sr_unmount_directory(tree, "/SR"));
  EXPECT_EQ(SR_EMOUNT, sr_unmount_directory(tree, "/SR"));
  // Unmounting takes the paths out of this tree only; the store and its directories remain, and t2
  // still has it mounted.
  EXPECT_EQ(SR_ENOENT, sr_create_directory(tree, "/SR/y", 1, 0));
  EXPECT_EQ(0, sr_close_tree(tree));
  EXPECT_EQ(SR_EHANDLE, sr_close_tree(tree));
  EXPECT_EQ(0, sr_close_tree(t2));
}

TEST(Mount, ForeignFileIsNotAStore) {
  qk::testing::TempRoot root;
  // The text goes into a file with the name that a store uses, so the mount finds something there
  // and has to judge its content.
  ASSERT_TRUE(qk::testing::write_file(root("/var/qk/bad/registry.db"), "not a database at all"));
  sr_tree_handle tree;
  ASSERT_EQ(0, sr_open_tree(&tree, 0, 0, 0));
  // The last argument is 1, yet an existing file that is not a store is reported and not replaced
  // by a new one.
  EXPECT_EQ(SR_ESTORE, sr_mount_local_tree(tree, "/", "/var/qk/bad", 1));
  EXPECT_EQ(SR_ESTORE, current_error_id());
  sr_close_tree(tree);
}

// A home removed while the process still has its store open (another tree holds it), then made
// again, is a new, empty store: the removed one's tables are not served at the old path, and
// what is written now lands in the file that is there.
TEST(Mount, RemovedAndRemadeHomeIsANewStore) {
  qk::testing::TempRoot root;
  const char* home = "/var/qk/dom1/registry/local_tree";
  sr_tree_handle held;
  ASSERT_EQ(0, sr_open_tree(&held, 0, 0, 0));
  ASSERT_EQ(0, sr_mount_local_tree(held, "/", home, 1));
  ASSERT_EQ(0, sr_create_directory(held, "/old", 1, 0));
  // Removes the directory above the home while held still has the store open. On a POSIX system an
  // open file remains usable after its name is gone.
  ASSERT_EQ(0, qk::testing::remove_tree(root("/var/qk/dom1")));

  sr_tree_handle fresh;
  ASSERT_EQ(0, sr_open_tree(&fresh, 0, 0, 0));
  // The path is the same as the one held has open, so a store looked up by path alone would be the
  // removed one. The empty listing below rules that out.
  ASSERT_EQ(0, sr_mount_local_tree(fresh, "/", home, 1));
  int rc;
  EXPECT_EQ((std::vector<std::string>{}), list(fresh, "/", 0, &rc));
  ASSERT_EQ(0, sr_create_directory(fresh, "/new", 1, 0));
  // The holder of the removed store still sees its own; a third mount sees the new one.
  EXPECT_EQ((std::vector<std::string>{"old/"}), list(held, "/", 0, &rc));
  sr_tree_handle third;
  ASSERT_EQ(0, sr_open_tree(&third, 0, 0, 0));
  // Mounted with 0, so the remade store must really be on disk. It has to be the one with /new,
  // although the process has two stores open that were mounted from this path.
  ASSERT_EQ(0, sr_mount_local_tree(third, "/", home, 0));
  EXPECT_EQ((std::vector<std::string>{"new/"}), list(third, "/", 0, &rc));
  sr_close_tree(third);
  sr_close_tree(fresh);
  sr_close_tree(held);
}

}  // namespace
