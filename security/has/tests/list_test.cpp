/*
 * Tests host lists in memory and their way from and to the list file: sorted reading, set
 * operations, adding, deleting, recording and change detection. build() makes a list through the
 * library's own insertion, flatten() turns a list back into pairs while checking its links, and
 * show() gives text, so one string comparison covers order, names and keys. File contents come
 * from record(), which also serves as the expected result after recording. Lists are released by
 * hand, tokens by Tok.
 */
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "security/has/tests/has_fixture.h"

namespace {

using namespace has_test;

class Lists : public HasTest {};

struct Entry {
  std::string name;
  uint8_t key;  // the identifier is the single byte `key`
};

// A list built with the library's own insertion (sorted), from (name, key) pairs.
sec_thlist_s* build(const std::vector<Entry>& es) {
  sec_thlist_s* l = nullptr;
  for (const Entry& e : es) {
    // The token is released at the end of each turn while flatten() later reads the node's
    // identifier, so a node has to hold its own copy.
    Tok t(token(0x2001, 1, e.key));
    sec_thlist_s* n = nullptr;
    EXPECT_EQ(sec__create_thlist_entry(e.name.c_str(), t.p, &n), 0);
    // The head pointer is passed by address because a node that sorts first becomes the new head.
    EXPECT_EQ(sec__insert_thlist_entry(n, &l), 0);
  }
  return l;
}

std::vector<Entry> flatten(const sec_thlist_s* l) {
  std::vector<Entry> out;
  // Starting from null also checks that the first node has no predecessor.
  const sec_thlist_s* prev = nullptr;
  for (const sec_thlist_s* n = l; n; prev = n, n = n->stl_next) {
    EXPECT_EQ(n->stl_prev, prev) << "links both ways";
    // The token value opens with a four-byte magic and a four-byte method, so the one-byte
    // identifier is at index 8.
    out.push_back({n->stl_hostname, static_cast<const uint8_t*>(n->stl_id->value)[8]});
  }
  return out;
}

std::string show(const std::vector<Entry>& es) {
  std::string s;
  // The pairs (a, 1) and (b, 2) give "a:1 b:2 " with a trailing space, and a null list gives an
  // empty string.
  for (const Entry& e : es) s += e.name + ":" + std::to_string(e.key) + " ";
  return s;
}

TEST_F(Lists, ReadingTheFileSortsAndSkipsInactive) {
  // Host c is written with active word 1 instead of the default 2 and must not appear. Host B has
  // another method, so the check below can tell which node came first.
  make_thl(record("b", 0x2001, {2}) + record("a", 0x2001, {1}) + record("c", 0x2001, {3}, 1) +
           record("a", 0x2001, {7}) + record("B", 0x2002, {4}));
  sec_thlist_s* l = nullptr;
  ASSERT_EQ(sec_get_thl_list(&l), 0);
  // Byte order of the names; two records of one name keep their file order.
  EXPECT_EQ(show(flatten(l)), "B:4 a:1 a:7 b:2 ");
  EXPECT_EQ(qk::get_be32(static_cast<uint8_t*>(l->stl_id->value) + 4), 0x2002u);
  sec_release_thl_list(l);
  make_thl();
  l = reinterpret_cast<sec_thlist_s*>(0);
  ASSERT_EQ(sec_get_thl_list(&l), 0);
  EXPECT_EQ(l, nullptr) << "an empty file is an empty list";
  EXPECT_EQ(sec_get_thl_list(nullptr), SEC_S_BADARG);
}

TEST_F(Lists, SetOperations) {
  // Command 0 is union, 1 intersection and 2 a difference taken both ways: hosts found in just one
  // of the lists. Localhost is dropped from the results whatever its letter case. One host with
  // two different identifiers is a conflict, which gives 16 under each of the three commands.
  struct {
    const char* what;
    int command;
    std::vector<Entry> in1, in2;
    // Passes a null list in place of a built one; build() also returns null for no entries.
    bool null1, null2;
    int rc;
    std::string want;
    const char* conflict;  // host named by message 52
  } cases[] = {
      {"union conflict", 0, {{"a", 1}}, {{"a", 2}}, false, false, 16, "", "a"},
      {"union without localhost",
       0,
       {{"a", 1}, {"localhost", 3}},
       {{"b", 2}},
       false,
       false,
       0,
       "a:1 b:2 ",
       nullptr},
      {"union of equal entries",
       0,
       {{"a", 1}, {"c", 3}},
       {{"a", 1}, {"b", 2}},
       false,
       false,
       0,
       "a:1 b:2 c:3 ",
       nullptr},
      {"union keeps duplicates of the first",
       0,
       {{"a", 1}, {"a", 1}},
       {{"b", 2}},
       false,
       false,
       0,
       "a:1 a:1 b:2 ",
       nullptr},
      {"union with one empty side",
       0,
       {},
       {{"LocalHost", 1}, {"x", 2}},
       true,
       false,
       0,
       "x:2 ",
       nullptr},
      {"union of nothing", 0, {}, {}, true, true, 0, "", nullptr},
      {"intersection with null", 1, {{"a", 1}}, {}, false, true, 0, "", nullptr},
      {"intersection",
       1,
       {{"a", 1}, {"b", 2}, {"localhost", 5}},
       {{"b", 2}, {"c", 3}, {"localhost", 5}},
       false,
       false,
       0,
       "b:2 ",
       nullptr},
      {"intersection conflict", 1, {{"a", 1}, {"b", 2}}, {{"b", 9}}, false, false, 16, "", "b"},
      {"difference",
       2,
       {{"a", 1}, {"b", 2}},
       {{"b", 2}, {"c", 3}, {"localhost", 4}},
       false,
       false,
       0,
       "a:1 c:3 ",
       nullptr},
      {"difference with null",
       2,
       {{"b", 2}, {"localhost", 1}, {"a", 1}},
       {},
       false,
       true,
       0,
       "a:1 b:2 ",
       nullptr},
      {"difference conflict", 2, {{"a", 1}}, {{"a", 2}}, false, false, 16, "", "a"},
  };
  for (const auto& c : cases) {
    sec_thlist_s* a = c.null1 ? nullptr : build(c.in1);
    sec_thlist_s* b = c.null2 ? nullptr : build(c.in2);
    const std::string a_before = show(flatten(a)), b_before = show(flatten(b));
    // A non-null start value shows that the call sets the output itself, to null on a conflict or
    // an empty result.
    sec_thlist_s* out = reinterpret_cast<sec_thlist_s*>(0x1);
    EXPECT_EQ(sec_merge_thl_lists(a, b, c.command, &out), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(show(flatten(out)), c.want) << c.what;
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
      Pkg e = last_error();
      EXPECT_EQ(e.msg, 52) << c.what;
      ASSERT_EQ(e.args.size(), 2u);
      EXPECT_EQ(e.args[1], c.conflict) << c.what;
    }
    EXPECT_EQ(show(flatten(a)), a_before) << "inputs untouched";
    EXPECT_EQ(show(flatten(b)), b_before);
    // Releasing the result and both inputs is correct only because the result shares no nodes with
    // them. Null is passed here too, after a conflict or for a null input.
    sec_release_thl_list(out);
    sec_release_thl_list(a);
    sec_release_thl_list(b);
  }
  sec_thlist_s* out = nullptr;
  // Three is the first number past the known commands.
  EXPECT_EQ(sec_merge_thl_lists(nullptr, nullptr, 3, &out), SEC_S_BADARG);
  EXPECT_EQ(sec_merge_thl_lists(nullptr, nullptr, 0, nullptr), SEC_S_BADARG);
}

TEST_F(Lists, AddDeleteAndRecord) {
  sec_thlist_s* l = nullptr;
  for (Entry e : {Entry{"c", 3}, Entry{"b", 2}, Entry{"a", 1}}) {
    Tok t(token(0x2001, 1, e.key));
    ASSERT_EQ(sec_add_host_token_to_list(e.name.c_str(), t.p, &l), 0);
  }
  EXPECT_EQ(show(flatten(l)), "a:1 b:2 c:3 ") << "each addition goes to the front";
  // Taken before the deletion, because the first node is gone afterwards.
  sec_thlist_s* second = l->stl_next;
  ASSERT_EQ(sec_del_host_token_from_list("a", &l), 0);
  EXPECT_EQ(l, second) << "deleting the first node moves the list on";
  EXPECT_EQ(l->stl_prev, nullptr);
  // An unknown host in a filled list gives SEC_S_NOHOST, while an empty name or an empty list
  // counts as a bad argument.
  EXPECT_EQ(sec_del_host_token_from_list("zz", &l), SEC_S_NOHOST);
  EXPECT_EQ(sec_del_host_token_from_list("", &l), SEC_S_BADARG);
  sec_thlist_s* none = nullptr;
  EXPECT_EQ(sec_del_host_token_from_list("a", &none), SEC_S_BADARG);
  Tok t(token(0x2001, 1, 1));
  EXPECT_EQ(sec_add_host_token_to_list("", t.p, &l), SEC_S_BADARG);
  EXPECT_EQ(sec_add_host_token_to_list("x", t.p, nullptr), SEC_S_BADARG);

  // Recording: each node replaces the host's record or is appended.
  make_thl(record("b", 0x2001, {9}));
  // The list now holds b:2 and c:3. The new record for b has the same 31 bytes as the old one (29
  // + 1 + 1), so it takes over that slot, and c is added behind it.
  ASSERT_EQ(sec_rec_thl_list(l), 0);
  EXPECT_EQ(thl_bytes(), record("b", 0x2001, {2}) + record("c", 0x2001, {3}));
  EXPECT_EQ(mode_of(thl()), 0444u);
  EXPECT_EQ(sec_rec_thl_list(nullptr), SEC_S_BADARG);
  sec_release_thl_list(l);
}

TEST_F(Lists, ModificationTime) {
  make_thl();
  // Zero is older than the new file's time, so the first call reports a change and moves the stamp
  // to the file's time. The second call then compares equal.
  time_t stamp = 0;
  qk_int32_t modified = -1;
  ASSERT_EQ(sec_is_thl_modified(&stamp, &modified), 0);
  EXPECT_EQ(modified, 1);
  EXPECT_NEAR(double(stamp), double(time(nullptr)), 5);
  ASSERT_EQ(sec_is_thl_modified(&stamp, &modified), 0);
  EXPECT_EQ(modified, 0) << "asked again at once";
  // The time is kept in whole seconds, so one second is the smallest step that shows.
  struct utimbuf later {
    stamp + 1, stamp + 1
  };
  ASSERT_EQ(utime(thl().c_str(), &later), 0);
  ASSERT_EQ(sec_is_thl_modified(&stamp, &modified), 0);
  EXPECT_EQ(modified, 1);
  // A stamp an hour ahead of the clock is refused as an argument, not answered with "unmodified".
  time_t future = time(nullptr) + 3600;
  EXPECT_EQ(sec_is_thl_modified(&future, &modified), SEC_S_BADARG);
  EXPECT_EQ(sec_is_thl_modified(nullptr, &modified), SEC_S_BADARG);
  unlink(thl().c_str());
  // Back to a valid stamp, so the 21 below comes from the missing file.
  stamp = 0;
  EXPECT_EQ(sec_is_thl_modified(&stamp, &modified), 21);
}

}  // namespace
