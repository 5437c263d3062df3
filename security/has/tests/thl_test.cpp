/*
 * Tests the list file on disk through the store, get and delete calls, comparing raw bytes as well
 * as return codes. A record is seven big-endian words (slot size, used length, magic, active word,
 * method, identifier length, name length), then the name, a zero byte and the identifier. The slot
 * size leads from one record to the next, so it outlives reuse and strike-out. Changes must appear
 * as a whole new version of the file: open readers, damaged lists and a full file system are used
 * to show that.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>

#include "security/has/tests/has_fixture.h"

namespace {

using namespace has_test;
using namespace thl_layout;

class ThlFile : public HasTest {
 protected:
  // Builds a token of n bytes counting up from fill and stores it; Tok releases it once the call
  // has returned.
  int store(const char* host, uint32_t method, size_t n, uint8_t fill) {
    Tok t(token(method, n, fill));
    return sec_store_host_token(host, t.p);
  }
  // Gives the token's bytes, or an empty vector when the lookup left no token; the return code
  // goes out through rc.
  Bytes get(const char* host, int* rc) {
    Tok t;
    *rc = sec_get_host_token(host, t.out());
    return t.p ? token_bytes(t.p) : Bytes();
  }
};

// The store, replace, strike-out and delete paths, step by step on one file.
TEST_F(ThlFile, StoreReplaceStrikeDelete) {
  // Storing does not create the list, so an empty one has to exist first.
  make_thl();
  // The steps build on each other's file, so their order matters. An unchanged size means a slot
  // was reused or only marked; growth means a record was appended. The last step grows the file
  // from 372 to 474 bytes: the deleted beta slot is not taken again, although the new record would
  // fit it exactly.
  struct Step {
    const char* what;
    bool del;
    const char* host;
    size_t idlen;
    uint8_t fill;
    size_t file_size;  // expected size afterwards
  } steps[] = {
      // Record sizes are 29 + name + identifier: alpha/69 103, beta/69 102, alpha/133 167.
      {"first store", false, "alpha", 69, 1, 103},
      {"second host", false, "beta", 69, 2, 205},
      {"same length reuses the slot", false, "alpha", 69, 3, 205},
      {"longer identifier appends", false, "alpha", 133, 4, 205 + 167},
      {"shorter identifier fits the slot", false, "alpha", 60, 5, 372},
      {"delete", true, "beta", 0, 0, 372},
      {"store again appends", false, "beta", 69, 6, 372 + 102},
  };
  for (const auto& s : steps) {
    int rc = s.del ? sec_delete_host_token(s.host) : store(s.host, 0x2001, s.idlen, s.fill);
    ASSERT_EQ(rc, 0) << s.what;
    EXPECT_EQ(thl_bytes().size(), s.file_size) << s.what;
    EXPECT_EQ(mode_of(thl()), 0444u) << s.what;
  }
  const std::string f = thl_bytes();
  // alpha's first slot (103 bytes at 0): reused by the same-length store, struck out by the
  // longer one.
  EXPECT_EQ(be32_at(f, 0), 103u) << "the slot keeps its size";
  // A used length of 0 marks the slot as struck out, while the slot size of 103 still lets a scan
  // step over it.
  EXPECT_EQ(be32_at(f, 4), 0u) << "struck out";
  EXPECT_EQ(be32_at(f, 8), 0xC5EC0001u);
  EXPECT_EQ(be32_at(f, 12), 1u);
  // From the method word at 16 to the slot's end at 103 there are only zeros, so the replaced
  // identifier is no longer in the file.
  EXPECT_EQ(f.substr(16, 103 - 16), std::string(103 - 16, '\0'));
  // beta at 103: deleted, everything else intact.
  EXPECT_EQ(f.substr(103, 102), [] {
    // Deleting changes only the active word at offset 12, from 2 to 1. Name and identifier stay,
    // unlike in a struck-out slot.
    std::string r = record("beta", 0x2001, ids(69, 2));
    qk::put_be32(reinterpret_cast<uint8_t*>(r.data()) + 12, 1);
    return r;
  }());
  // alpha's second slot (167 bytes at 205) now holds the 60-byte identifier.
  EXPECT_EQ(be32_at(f, 205), 167u);
  // The used length drops to 94 while the slot keeps its 167 bytes.
  EXPECT_EQ(be32_at(f, 205 + 4), 29u + 5u + 60u);
  EXPECT_EQ(be32_at(f, 205 + 12), 2u);
  // The comparison starts at offset 4 because record() writes 94 as slot size where the file has
  // 167.
  EXPECT_EQ(f.substr(205 + 4, 94 - 4), record("alpha", 0x2001, ids(60, 5)).substr(4));
  // The 73 bytes behind the shorter record are cleared, so nothing of the old 133-byte identifier
  // remains.
  EXPECT_EQ(f.substr(205 + 94, 167 - 94), std::string(167 - 94, '\0'));
  // beta again at the end.
  EXPECT_EQ(f.substr(372), record("beta", 0x2001, ids(69, 6)));

  int rc;
  Bytes a = get("ALPHA", &rc);
  ASSERT_EQ(rc, 0) << "names match without regard to case";
  Tok want(token(0x2001, 60, 5));
  EXPECT_EQ(a, token_bytes(want.p));
  EXPECT_EQ(sec_delete_host_token("gamma"), SEC_S_NOHOST);
  Pkg e = last_error();
  EXPECT_EQ(e.msg, 60);
  ASSERT_FALSE(e.args.empty());
  EXPECT_EQ(e.args[0], "gamma");
  EXPECT_EQ(mode_of(thl()), 0444u) << "back to 0444 after a failed change too";
  get("Gamma", &rc);
  EXPECT_EQ(rc, SEC_S_NOHOST);
  // No temporary is left beside the list.
  std::string dir = qk::path("/var/qk/cfg");
  // The shell test succeeds when the directory listing is empty once the list's own name is taken
  // out.
  EXPECT_EQ(system(("test -z \"$(ls " + dir + " | grep -v '^qk_has.thl$')\"").c_str()), 0);
}

TEST_F(ThlFile, ArgumentsAndMissingFile) {
  Tok t(token(0x2001, 8, 0));
  for (int rc : {sec_store_host_token("h", t.p), sec_delete_host_token("h")}) {
    EXPECT_EQ(rc, 21) << "the list is never created here";
    EXPECT_EQ(last_error().msg, 17);
  }
  Tok out;
  EXPECT_EQ(sec_get_host_token("h", out.out()), 21);
  EXPECT_EQ(last_error().msg, 17);
  EXPECT_NE(access(thl().c_str(), F_OK), 0);
  make_thl();
  EXPECT_EQ(sec_store_host_token("", t.p), SEC_S_BADARG);
  sec_buffer_s empty{0, nullptr};
  EXPECT_EQ(sec_store_host_token("h", &empty), SEC_S_BADARG);
  EXPECT_EQ(sec_delete_host_token(""), SEC_S_BADARG);
  EXPECT_EQ(sec_get_host_token("h", nullptr), SEC_S_BADARG);
  // Exactly one of the two actions has to be given, and recording also needs a token.
  EXPECT_EQ(sec__modify_thl("h", nullptr, SEC_THL_RECORD | SEC_THL_DEACTIVATE), SEC_S_INTERNAL);
  EXPECT_EQ(sec__modify_thl("h", nullptr, 0), SEC_S_INTERNAL);
  EXPECT_EQ(sec__modify_thl("h", nullptr, SEC_THL_RECORD), SEC_S_INTERNAL);
  // The testing variable names another list.
  const std::string other = qk::path("/var/qk/cfg/other.thl");
  ASSERT_TRUE(qk::testing::write_file(other, "", 0444));
  // The variable takes effect on the next call, although earlier calls in this process used the
  // usual path.
  setenv("QKSEC_TESTING_THL_FILE", other.c_str(), 1);
  EXPECT_EQ(sec_store_host_token("h", t.p), 0);
  unsetenv("QKSEC_TESTING_THL_FILE");
  EXPECT_EQ(qk::testing::read_file(other), record("h", 0x2001, ids(8, 0)));
  // The usual list is still empty, so the record went to the named file alone.
  EXPECT_EQ(thl_bytes(), "");
}

// Damaged lists: every lookup or change that reaches the damage gives 21 with message 18, and
// a change leaves the file as it was.
TEST_F(ThlFile, DamagedFilesAreReportedNotFollowed) {
  const std::string good = record("good", 0x2001, ids(8, 1));
  // Works on a copy of the record, so one intact `bad` serves each case.
  auto with = [&](std::string rec, size_t off, uint32_t v) {
    qk::put_be32(reinterpret_cast<uint8_t*>(rec.data()) + off, v);
    return rec;
  };
  const std::string bad = record("bad", 0x2001, ids(8, 2));
  // The intact second record is 40 bytes (29 + 3 + 8), and each tail breaks one thing in it. A
  // slot size of 0 would keep a scan on the same spot. An identifier length of 0xFFFFFFF0 would
  // wrap a 32-bit sum to 16 (29 + 3 - 16), which looks as if it fits.
  struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"last record cut short", bad.substr(0, bad.size() - 3)},
      {"size word cut short", bad.substr(0, 2)},
      {"wrong magic", with(bad, kMagicOff, 0xC5EC0002)},
      {"slot smaller than its header", with(bad, kRecsizeOff, 3)},
      {"slot size zero", with(bad, kRecsizeOff, 0)},
      {"slot larger than the file", with(bad, kRecsizeOff, 0x7FFFFFFF)},
      {"length beyond the slot", with(bad, kLengthOff, 200)},
      {"name length past the record", with(bad, kNamelenOff, 100)},
      {"identifier length past the record", with(bad, kIdlenOff, 0xFFFFFFF0)},
  };
  for (const auto& c : cases) {
    make_thl(good + c.tail);
    Tok t;
    // The lookup ends at the first match and so does not reach the damaged record behind it.
    EXPECT_EQ(sec_get_host_token("good", t.out()), 0) << c.what << ": before the damage";
    EXPECT_EQ(sec_get_host_token("other", t.out()), 21) << c.what;
    EXPECT_EQ(last_error().msg, 18) << c.what;
    sec_thlist_s* list = nullptr;
    EXPECT_EQ(sec_get_thl_list(&list), 21) << c.what;
    // The good record was already read, but a failed read hands out no partial list.
    EXPECT_EQ(list, nullptr);
    Tok n(token(0x2001, 8, 9));
    EXPECT_EQ(sec_store_host_token("other", n.p), 21) << c.what;
    EXPECT_EQ(thl_bytes(), good + c.tail) << c.what << ": unchanged";
    EXPECT_EQ(mode_of(thl()), 0444u);
  }
}

// A reader that has the list open keeps a whole, consistent old version while it changes.
TEST_F(ThlFile, OpenReadersKeepTheOldVersion) {
  make_thl();
  ASSERT_EQ(store("a", 0x2001, 69, 1), 0);
  const std::string before = thl_bytes();
  int fd = open(thl().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The longer identifier does not fit the 99-byte slot, so the old one is struck out. Done in
  // place, that would show through the open descriptor; a new file under the same name leaves the
  // reader its old one.
  ASSERT_EQ(store("a", 0x2001, 133, 2), 0);
  ASSERT_EQ(store("b", 0x2001, 69, 3), 0);
  // Larger than the 99 bytes expected, so extra content would be seen too.
  std::string seen(1024, '\0');
  ssize_t n = read(fd, seen.data(), seen.size());
  close(fd);
  ASSERT_GE(n, 0);
  seen.resize(size_t(n));
  EXPECT_EQ(seen, before);
  EXPECT_NE(thl_bytes(), before);
}

// A list on a full file system: the change fails with 21 and the list is the old one, whole.
TEST_F(ThlFile, FullFileSystemLeavesTheListWhole) {
  const std::string dir = qk::path("/var/qk/full");
  ASSERT_EQ(qk::make_dirs(dir, 0755), 0);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs here";
  const std::string list = dir + "/qk_has.thl";
  ASSERT_TRUE(qk::testing::write_file(list, "", 0444));
  setenv("QKSEC_TESTING_THL_FILE", list.c_str(), 1);
  int rc = 0;
  int stored = 0;
  // A record takes at least 534 bytes (29 + 5 + 500), so 64 KiB hold no more than 122 and the
  // space runs out long before the limit of 1000.
  for (; stored < 1000; ++stored) {
    std::string host = "host" + std::to_string(stored);
    Tok t(token(0x2002, 500, uint8_t(stored)));
    rc = sec_store_host_token(host.c_str(), t.p);
    // Leaving before the increment keeps `stored` at the number of successful stores, which the
    // list is counted against below.
    if (rc) break;
  }
  EXPECT_EQ(rc, 21);
  EXPECT_EQ(last_error().msg, 19);
  EXPECT_GT(stored, 10);
  const std::string after = qk::testing::read_file(list);
  sec_thlist_s* l = nullptr;
  ASSERT_EQ(sec_get_thl_list(&l), 0) << "the list still reads whole";
  int count = 0;
  for (sec_thlist_s* n = l; n; n = n->stl_next) ++count;
  EXPECT_EQ(count, stored);
  sec_release_thl_list(l);
  // The one entry that may remain is the list itself.
  EXPECT_EQ(system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0) << "no temporary left";
  unsetenv("QKSEC_TESTING_THL_FILE");
  umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace
