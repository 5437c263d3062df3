// The trusted host list rewritten from a host list: live records keep their places, a listed
// host's token replaces its record's, new hosts are appended, deleted records go, and a list
// that cannot be rewritten is left as it was.
#include "rm/config/engine/core/cfd_thl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "security/has/has_token.h"
#include "security/has/thl_layout.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

// The parts of one list record that the tests look at. The token itself is compared through
// sameToken instead.
struct Record {
  std::string name;
  uint32_t active, length;
};

// Reads the raw file rather than asking the library, so the order of the records and any deleted
// ones still in the file can be seen. A file that cannot be opened gives no records.
std::vector<Record> records() {
  std::ifstream f(qk::path("/var/qk/cfg/qk_has.thl"), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  std::string b = s.str();
  std::vector<Record> out;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  for (size_t at = 0; at + thl_layout::kHeader <= b.size();) {
    uint32_t size = qk::get_be32(p + at);
    // A record begins with its own big-endian size. A size below the header's would stop the walk
    // from advancing, and one beyond the end of the file would read outside the buffer.
    if (size < thl_layout::kHeader || at + size > b.size()) break;
    uint32_t namelen = qk::get_be32(p + at + thl_layout::kNamelenOff);
    out.push_back({std::string(b.data() + at + thl_layout::kNameOff, namelen),
                   qk::get_be32(p + at + thl_layout::kActiveOff),
                   qk::get_be32(p + at + thl_layout::kLengthOff)});
    at += size;
  }
  return out;
}

std::vector<std::string> names(const std::vector<Record>& r) {
  std::vector<std::string> out;
  for (const Record& x : r) out.push_back(x.name);
  return out;
}

class TrustedHosts : public ::testing::Test {
 protected:
  // Each test gets the list's directory but no list file; a test that needs one creates it empty.
  // Two different tokens are generated so that a replaced token can be told from a kept one. The
  // private halves are not needed and are released at once.
  void SetUp() override {
    qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
    for (sec_buffer_s** t : {&k1, &k2}) {
      sec_buffer_s* pvt = nullptr;
      ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, &pvt, t), 0);
      sec_release_host_token(&pvt);
    }
  }
  void TearDown() override {
    sec_release_host_token(&k1);
    sec_release_host_token(&k2);
  }
  // A host that is not in the list counts as a mismatch. Lengths are compared first, so that
  // memcmp never reads past the shorter token.
  static bool sameToken(const char* host, const sec_buffer_s* want) {
    sec_buffer_s* got = nullptr;
    if (sec_get_host_token(host, &got) != 0) return false;
    bool same = got->length == want->length &&
                std::memcmp(got->value, want->value, size_t(got->length)) == 0;
    sec_release_host_token(&got);
    return same;
  }
  qk::testing::TempRoot root;
  sec_buffer_s *k1 = nullptr, *k2 = nullptr;
};

TEST_F(TrustedHosts, RewriteKeepsOrderReplacesAndAppends) {
  // The rewrite works on an existing list only, so an empty one is created first.
  std::ofstream(qk::path("/var/qk/cfg/qk_has.thl")).close();
  for (const char* h : {"A", "B", "C"}) ASSERT_EQ(sec_store_host_token(h, k1), 0) << h;
  ASSERT_EQ(sec_delete_host_token("B"), 0);
  sec_thlist_s* list = nullptr;
  // Every add puts its entry at the front of the list, so the order of these three calls decides
  // the order of the records appended later. B, deleted above, is not added again and must be
  // missing from the rewritten file.
  ASSERT_EQ(sec_add_host_token_to_list("D", k2, &list), 0);
  ASSERT_EQ(sec_add_host_token_to_list("c", k2, &list), 0);  // another name: case counts here
  ASSERT_EQ(sec_add_host_token_to_list("C", k2, &list), 0);
  updateTHL(list);
  sec_release_thl_list(list);
  // The list was {C, c, D} front to back: C takes its place, the others follow in reverse.
  EXPECT_EQ(names(records()), (std::vector<std::string>{"A", "C", "D", "c"}));
  EXPECT_TRUE(sameToken("A", k1));
  EXPECT_TRUE(sameToken("C", k2));
  EXPECT_TRUE(sameToken("D", k2));
  struct stat st;
  ASSERT_EQ(::stat(qk::path("/var/qk/cfg/qk_has.thl").c_str(), &st), 0);
  // The rewritten file is readable by all and writable by none, and the temporary file used for
  // the rewrite must be gone.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_NE(::access(qk::path("/var/qk/cfg/qk_has.thl.tmp").c_str(), F_OK), 0);
}

TEST_F(TrustedHosts, NodesOfADomain) {
  std::ofstream(qk::path("/var/qk/cfg/qk_has.thl")).close();
  std::vector<unsigned char> key(static_cast<unsigned char*>(k2->value),
                                 static_cast<unsigned char*>(k2->value) + k2->length);
  // Each node is given as key, names and addresses. The alias "alpha" is not recorded, the second
  // node is skipped for its empty key, and the third adds its address only, since its name is
  // empty.
  updNodesTHL({{key, {"alpha.example", "alpha"}, {"10.0.0.1", "10.1.0.1"}},
               {{}, {"nokey"}, {"10.0.0.9"}},
               {key, {""}, {"10.0.0.2"}}});
  std::vector<std::string> n = names(records());
  // Sorted because this test makes no claim about the order of the records.
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.1.0.1", "alpha.example"}))
      << "the first name and every address; a node without a key adds nothing";
  for (const char* h : {"alpha.example", "10.0.0.1", "10.1.0.1", "10.0.0.2"})
    EXPECT_TRUE(sameToken(h, k2)) << h;
}

TEST_F(TrustedHosts, MissingListIsAnError) {
  sec_thlist_s* list = nullptr;
  ASSERT_EQ(sec_add_host_token_to_list("A", k1, &list), 0);
  // The library reports 21 for a list file that is not there and 4 for no host list at all;
  // updateTHL turns the first into an exception.
  EXPECT_EQ(sec_upd_thl_from_list(list), 21);
  EXPECT_THROW(updateTHL(list), talm_rmf::RMOperError);
  EXPECT_NE(::access(qk::path("/var/qk/cfg/qk_has.thl").c_str(), F_OK), 0) << "never created";
  sec_release_thl_list(list);
  EXPECT_EQ(sec_upd_thl_from_list(nullptr), 4);
}

}  // namespace
}  // namespace configrm
