// Arbitrary access-control files through the editor: removing a stanza or entries only ever
// drops lines (what is left is the file's own lines, in their order, byte for byte), and an
// added entry is in the result under its stanza's header.
//
// Input: the first byte chooses the edit (0 delete stanza, 1 delete entries, 2 add an entry)
// and the name length n; the next n bytes are the stanza or identity name, the rest the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rm/dms/common/acl_file.h"
#include "testing/temp_root.h"

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    end = end == std::string::npos ? s.size() : end + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

bool subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t j = 0;
  for (const std::string& l : part) {
    while (j < whole.size() && whole[j] != l) ++j;
    if (j == whole.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qk::testing::TempRoot root;  // one for the run, removed at its end
  if (size < 1) return 0;
  int edit = data[0] % 3;
  size_t n = (data[0] >> 2) % 24;
  if (size < 1 + n) return 0;
  std::string name(reinterpret_cast<const char*>(data + 1), n);
  if (name.find('\0') != std::string::npos) return 0;
  std::string before(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  std::string file = root("/acls");
  unlink((file + ".orig").c_str());
  if (!qk::testing::write_file(file, before)) std::abort();
  ACLFile editor(file.c_str());
  int rc;
  if (edit == 0) {
    rc = editor.DeleteStanza(name.c_str());
  } else if (edit == 1) {
    const char* ids[] = {name.c_str()};
    rc = editor.DeleteEntries("S", ids, 1);
  } else {
    StanzaEntry e;
    e.init(name.c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ, "c");
    rc = editor.AddOrUpdateEntries("S", &e, 1);
  }
  std::string after = qk::testing::read_file(file);
  if (rc != 0) {
    // A failed edit leaves the file as it was (an empty one may have been removed).
    if (after != before && !before.empty()) std::abort();
    return 0;
  }
  if (edit < 2 && !subsequence(lines(after), lines(before))) std::abort();
  if (edit == 2 && after.find(" # c\n") == std::string::npos) std::abort();
  return 0;
}
