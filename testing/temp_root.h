// A private path root for one test: a fresh temporary directory set as $QK_ROOT for the
// lifetime of the object, removed with everything under it afterwards.
#pragma once

#include <string>

namespace qk::testing {

class TempRoot {
 public:
  // Creates /tmp/qk-root.XXXXXX (or under $TMPDIR) and sets QK_ROOT to it.
  TempRoot();
  // Restores the previous QK_ROOT and removes the directory tree.
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& dir() const { return dir_; }
  // dir() + abs
  std::string operator()(const std::string& abs) const { return dir_ + abs; }
  // Keep the tree after the test (for looking at it by hand).
  void keep() { keep_ = true; }

 private:
  std::string dir_;
  std::string saved_;
  bool had_saved_ = false;
  bool keep_ = false;
};

// Copies the build's stage ($QK_BUILD/stage: catalogs, class definitions, shipped
// configuration) into `root`, as an installed node would have it. Returns true on success.
bool install_stage(const std::string& root);

// A directory of the process's own, $TMPDIR (else /tmp) + "/" + prefix + ".XXXXXX", made at the
// first call for that prefix and removed with everything under it when the process exits: for
// programs such as fuzz targets, whose runs end through exit() and not at the end of a scope.
const std::string& process_temp_dir(const std::string& prefix);

// Removes a directory tree (no symlinks followed). Returns 0 or -1.
int remove_tree(const std::string& dir);

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string& path);
// Writes a whole file with the given mode, creating parents. Returns true on success.
bool write_file(const std::string& path, const std::string& data, unsigned mode = 0644);

// The directory of the built programs ($QK_BIN, set by the test registration).
std::string bin_dir();
// The directory of the test helpers ($QK_TESTBIN; without it, testbin beside bin_dir()).
std::string testbin_dir();
// A built program or test helper by name: testbin_dir()/name when that exists, otherwise
// bin_dir()/name.
std::string program(const std::string& name);
// The top of the source tree ($QK_SOURCE).
std::string source_dir();

}  // namespace qk::testing
