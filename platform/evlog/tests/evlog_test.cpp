// The logging library: argument checks of every call, entries in the log file with their
// catalog or default texts, error-log records of error and warning entries, and the errors the
// calls leave.
#include "platform/evlog/evlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_msg.h"
#include "platform/cu/cu_node.h"
#include "platform/evlog/evlog_line.h"
#include "platform/qerb/errlog_line.h"
#include "testing/temp_root.h"

namespace {

// Reads the log back through the library's own parser. A line that does not parse fails the test
// but still adds an element, so later size checks count lines.
std::vector<evlog::Entry> entries() {
  std::vector<evlog::Entry> out;
  std::istringstream in(qk::testing::read_file(evlog::log_path()));
  std::string line;
  while (std::getline(in, line)) {
    evlog::Entry e;
    EXPECT_TRUE(evlog::parse_line(line, &e)) << line;
    out.push_back(e);
  }
  return out;
}

// The placeholder texts let a comparison fail with a readable message instead of building a string
// from a null pointer.
std::string error_text(const cu_error_t* e) {
  if (!e) return "(none)";
  char* text = nullptr;
  if (cu_get_errmsg_1(e, &text) != CU_OK) return "(unformattable)";
  std::string s(text);
  cu_rel_errmsg_1(text);
  return s;
}

// Each row breaks at most one argument. A null message in a row means that only the code is
// checked, not the text.
TEST(Evlog, InitRefusesBadNamesAndSetsTheCurrentError) {
  qk::testing::TempRoot root;
  struct {
    const char* comp;
    const char* pkg;
    const char* cat;
    int set;
    int rc;
    const char* message;
  } cases[] = {
      {"_EVL", "kvor.server", "ZOV.DMSRM.cat", 1, EVLOG_SUCCESS, nullptr},
      {nullptr, "kvor.server", "x.cat", 1, EVLOG_INVALID_COMP_ID,
       "2653-006 The component identifier  is not valid.\n"},
      {"a b", "kvor.server", "x.cat", 1, EVLOG_INVALID_COMP_ID,
       "2653-006 The component identifier a b is not valid.\n"},
      {"_EVL", "", "x.cat", 1, EVLOG_INVALID_PKG_ID, nullptr},
      {"_EVL", "p\n", "x.cat", 1, EVLOG_INVALID_PKG_ID, nullptr},
      {"_EVL", "kvor.server", nullptr, 1, EVLOG_INVALID_CATALOG, nullptr},
      {"_EVL", "kvor.server", "../x.cat", 1, EVLOG_INVALID_CATALOG,
       "2653-003 The message catalog name ../x.cat is not valid.\n"},
      {"_EVL", "kvor.server", "dir/x.cat", 1, EVLOG_INVALID_CATALOG, nullptr},
      {"_EVL", "kvor.server", "x.cat", 0, EVLOG_INVALID_MESSAGE_SET,
       "2653-004 The message set 0 is not valid.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.comp ? c.comp : "null") + "/" + (c.cat ? c.cat : "null"));
    // Without this, an error left by the previous row could pass for the one this call should set.
    cu_clear_error_1();
    // A non-null start value shows that a failing evlog_init itself sets the handle to null.
    qk_evlog_t* h = reinterpret_cast<qk_evlog_t*>(0x1);
    EXPECT_EQ(evlog_init(&h, c.comp, c.pkg, c.cat, c.set), c.rc);
    if (c.rc == EVLOG_SUCCESS) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(evlog_get_error(nullptr), nullptr);
      EXPECT_EQ(evlog_fini(h), EVLOG_SUCCESS);
      continue;
    }
    EXPECT_EQ(h, nullptr);
    ASSERT_NE(evlog_get_error(nullptr), nullptr);
    EXPECT_EQ(evlog_get_error(nullptr)->cu_error_id, c.rc);
    // This package belongs to the test and is released below, unlike the one from evlog_get_error,
    // which stays the library's.
    cu_error_t* cur = nullptr;
    ASSERT_EQ(cu_get_error_1(&cur), CU_OK);
    EXPECT_EQ(cur->cu_error_id, c.rc);
    EXPECT_STREQ(cur->cu_msg_cat, "kvor_evlog.cat");
    if (c.message) {
      EXPECT_EQ(error_text(cur), c.message);
    }
    cu_rel_error_1(cur);
  }
  // With no place for a handle there is nothing to set to null, so the call can only return its
  // code.
  EXPECT_EQ(evlog_init(nullptr, "_EVL", "p", "x.cat", 1), EVLOG_BAD_PARAMS);
  EXPECT_EQ(evlog_fini(nullptr), EVLOG_BAD_PARAMS);
}

TEST(Evlog, InformationEntriesTakeTheCatalogOrTheDefault) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  qk_evlog_t* h = nullptr;
  // The library's own catalog is staged: message 16 of set 1 has a catalog text.
  ASSERT_EQ(evlog_init(&h, "_DMD", "kvor.server", "kvor_evlog.cat", 1), 0);
  // The catalog text must win over the default text given here. Both take one int, so the insert 7
  // fits either.
  EXPECT_EQ(evlog_rec(h, "src.cpp", 42, "%I", EVLOG_INFO_MSG, 16, "default %1$d\n", 7), 0);
  // A number the catalog lacks: the default, with its inserts of several kinds.
  EXPECT_EQ(evlog_rec(h, "src.cpp", 43, nullptr, EVLOG_INFO_MSG, 99,
                      "%2$s has %1$d rows and %3$lld bytes\n", 3, "table", 1LL << 40),
            0);
  // Inserts are never formats, and texts with line ends and tabs stay one entry.
  EXPECT_EQ(evlog_rec(h, "src.cpp", 44, "v1", EVLOG_INFO_MSG, 98, "got %1$s", "%s%n\n\tX"), 0);
  auto es = entries();
  ASSERT_EQ(es.size(), 3u);
  // The text comes from the catalog and has lost its final line end.
  EXPECT_EQ(es[0].text, "2653-016 The message type 7 is not valid.");
  EXPECT_EQ(es[0].component, "_DMD");
  EXPECT_EQ(es[0].package, "kvor.server");
  EXPECT_EQ(es[0].catalog, "kvor_evlog.cat");
  EXPECT_EQ(es[0].set, 1);
  EXPECT_EQ(es[0].number, 16);
  EXPECT_EQ(es[0].type, 4);
  EXPECT_EQ(es[0].file, "src.cpp");
  EXPECT_EQ(es[0].line, 42);
  EXPECT_EQ(es[0].sccs, "%I");
  // Information entries make no error-log record, so both the template and the identifier stay
  // empty.
  EXPECT_EQ(es[0].templ, "");
  EXPECT_EQ(es[0].eid, "");
  // Tied to the name of the test executable; renaming the program breaks this check.
  EXPECT_EQ(es[0].process, "evlog_evlog_test[" + std::to_string(getpid()) + "]");
  uint64_t node = 0;
  ASSERT_EQ(cu_get_node_id_1(&node), CU_OK);
  EXPECT_EQ(es[0].node, node);
  // Inserts are chosen by position: %2$s comes first in the text though "table" is the second
  // insert. 1LL << 40 is 1099511627776, which would not fit an int.
  EXPECT_EQ(es[1].text, "table has 3 rows and 1099511627776 bytes");
  EXPECT_EQ(es[1].sccs, "");
  // Parsing restores the real line end and tab, and the insert's own %s and %n are untouched.
  EXPECT_EQ(es[2].text, "got %s%n\n\tX");
  std::string raw = qk::testing::read_file(evlog::log_path());
  // Three entries give three raw line ends, though the third text holds one of its own: in the
  // file it is escaped.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 3);
  struct stat st {};
  ASSERT_EQ(stat(evlog::log_path().c_str(), &st), 0);
  // The mask drops the file-type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(evlog_fini(h), 0);
}

// Each case must return its code, leave an error with the same id and message number on the
// handle, and write nothing to the log.
TEST(Evlog, EntryChecksLeaveTheirError) {
  qk::testing::TempRoot root;
  qk_evlog_t* h = nullptr;
  ASSERT_EQ(evlog_init(&h, "_EVL", "kvor.server", "none.cat", 3), 0);
  // A single text insert: it suits %1$s, but neither %1$d nor %2$s.
  const cu_error_arg_t text_arg{CU_ERROR_ARG_CHAR_STR, {.cu_arg_char_str = const_cast<char*>("x")}};
  struct {
    const char* what;
    int rc;
    // A plain function pointer, so the lambdas cannot capture; the handle and the insert come in
    // as parameters.
    int (*call)(qk_evlog_t*, const cu_error_arg_t*);
  } cases[] = {
      {"no file", EVLOG_BAD_PARAMS,
       [](qk_evlog_t* h, const cu_error_arg_t*) {
         return evlog_rec(h, nullptr, 1, "", EVLOG_INFO_MSG, 1, "x");
       }},
      {"type 3", EVLOG_INVALID_MSG_TYPE,
       [](qk_evlog_t* h, const cu_error_arg_t*) { return evlog_rec(h, "f", 1, "", 3, 1, "x"); }},
      {"all types", EVLOG_INVALID_MSG_TYPE,
       [](qk_evlog_t* h, const cu_error_arg_t*) {
         return evlog_rec(h, "f", 1, "", EVLOG_ALL_MSGS, 1, "x");
       }},
      {"number 0", EVLOG_INVALID_MESSAGE_ID,
       [](qk_evlog_t* h, const cu_error_arg_t*) {
         return evlog_rec(h, "f", 1, "", EVLOG_INFO_MSG, 0, "x");
       }},
      {"no default", EVLOG_INVALID_DEF_MSG,
       [](qk_evlog_t* h, const cu_error_arg_t*) {
         return evlog_rec(h, "f", 1, "", EVLOG_INFO_MSG, 1, nullptr);
       }},
      {"number for a text", EVLOG_INVALID_DEF_MSG,
       [](qk_evlog_t* h, const cu_error_arg_t* a) {
         // A conversion that asks for a number is refused when the insert is a text, rather than
         // printing something wrong.
         return evlog_rec_a(h, "f", 1, "", EVLOG_INFO_MSG, 1, "%1$d", a, 1);
       }},
      {"insert beyond the given", EVLOG_INVALID_DEF_MSG,
       [](qk_evlog_t* h, const cu_error_arg_t* a) {
         // Only one insert is given, so the second does not exist.
         return evlog_rec_a(h, "f", 1, "", EVLOG_INFO_MSG, 1, "%2$s", a, 1);
       }},
      {"error entry without error-log information", EVLOG_ERROR_LOG_NOT_ENABLED,
       [](qk_evlog_t* h, const cu_error_arg_t*) {
         return evlog_rec(h, "f", 1, "", EVLOG_ERROR_MSG, 1, "x");
       }},
      {"warning entry without error-log information", EVLOG_ERROR_LOG_NOT_ENABLED,
       [](qk_evlog_t* h, const cu_error_arg_t*) {
         return evlog_rec(h, "f", 1, "", EVLOG_WARNING_MSG, 1, "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(h, &text_arg), c.rc);
    ASSERT_NE(evlog_get_error(h), nullptr);
    EXPECT_EQ(evlog_get_error(h)->cu_error_id, c.rc);
    EXPECT_EQ(evlog_get_error(h)->cu_msg_num, c.rc);
    // A failure on a valid handle is recorded under that handle, so asking with null finds
    // nothing.
    EXPECT_EQ(evlog_get_error(nullptr), nullptr) << "the error is the handle's";
  }
  // Without a handle the error cannot belong to one, and no entry is written either.
  EXPECT_EQ(evlog_rec(nullptr, "f", 1, "", EVLOG_INFO_MSG, 1, "x"), EVLOG_BAD_PARAMS);
  EXPECT_TRUE(entries().empty()) << "nothing of the refused entries is written";
  // A success clears the error.
  EXPECT_EQ(evlog_rec_a(h, "f", 1, "", EVLOG_INFO_MSG, 1, "%1$s", &text_arg, 1), 0);
  EXPECT_EQ(evlog_get_error(h), nullptr);
  EXPECT_EQ(entries().at(0).text, "x");
  EXPECT_EQ(evlog_fini(h), 0);
}

// Goes through refused settings, then accepted ones, then the switch-off, and last compares the
// log file with the error log.
TEST(Evlog, ErrorAndWarningEntriesGoToTheErrorLogToo) {
  qk::testing::TempRoot root;
  qk_evlog_t* h = nullptr;
  ASSERT_EQ(evlog_init(&h, "_DMD", "kvor.server", "ZOV.DMSRM.cat", 1), 0);
  std::string detail = root("/tmp/detail.dat");
  ASSERT_TRUE(qk::testing::write_file(detail, "detail bytes\n"));
  std::string big = root("/tmp/big.dat");
  // One byte above the limit, the smallest size that must be refused.
  ASSERT_TRUE(qk::testing::write_file(big, std::string(EVLOG_MAX_DETAIL_DATA + 1, 'x')));
  struct {
    int templ;
    std::string file;
    int enable;
    int rc;
  } settings[] = {
      {-1, detail, 1, EVLOG_BAD_ORNEX_TEMP_ID},
      {5, root("/tmp/missing"), 1, EVLOG_BAD_DETAIL_DATA},
      {5, root("/tmp"), 1, EVLOG_BAD_DETAIL_DATA},
      {5, big, 1, EVLOG_DETAIL_DATA_OVERSIZE},
      {5, detail, 2, EVLOG_BAD_PARAMS},
  };
  // Runs before a setting has been accepted, so if a refused call stored anything with enable 1,
  // the error entry below would go through.
  for (const auto& s : settings) {
    SCOPED_TRACE(s.file);
    EXPECT_EQ(evlog_set_error_log_info(h, s.templ, s.file.c_str(), s.enable), s.rc);
    EXPECT_EQ(evlog_rec(h, "f", 1, "", EVLOG_ERROR_MSG, 1, "x"), EVLOG_ERROR_LOG_NOT_ENABLED)
        << "a refused setting changes nothing";
  }
  // The error log keeps copies of detailed data in its dump directory, made at installation.
  ASSERT_EQ(qk::make_dirs(root("/var/adm/qerb/dumps"), 0755), 0);
  // 0x2a is 42. It must appear as "0x0000002A" in the log line and as a number in the error-log
  // record.
  ASSERT_EQ(evlog_set_error_log_info(h, 0x2a, detail.c_str(), 1), 0);
  EXPECT_EQ(evlog_rec(h, "nodes.cpp", 7, "1.2", EVLOG_ERROR_MSG, 5, "failed on %1$s\n", "n1"), 0);
  EXPECT_EQ(evlog_rec(h, "nodes.cpp", 8, "1.2", EVLOG_WARNING_MSG, 6, "slow"), 0);
  // Turning the switch off takes effect for the next entry, which is refused and appears in
  // neither log.
  ASSERT_EQ(evlog_set_error_log_info(h, 0, nullptr, 0), 0);
  EXPECT_EQ(evlog_rec(h, "f", 1, "", EVLOG_ERROR_MSG, 1, "x"), EVLOG_ERROR_LOG_NOT_ENABLED);

  auto es = entries();
  // Only the two entries written while the switch was on.
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].templ, "0x0000002A");
  EXPECT_EQ(es[0].type, 1);
  EXPECT_EQ(es[1].type, 2);
  std::istringstream in(qk::testing::read_file(qb::errlog_path()));
  std::vector<qb::ErrlogRecord> recs;
  std::string line;
  while (std::getline(in, line)) {
    qb::ErrlogRecord r;
    ASSERT_TRUE(qb::parse_errlog_line(line, &r)) << line;
    recs.push_back(r);
  }
  ASSERT_EQ(recs.size(), 2u);
  // The identifier ties an entry to its record, so the same value must stand in both files, here
  // and for the second pair.
  EXPECT_EQ(recs[0].eid, es[0].eid);
  EXPECT_EQ(recs[0].eid.size(), 42u);
  EXPECT_EQ(recs[0].templ, 0x2au);
  EXPECT_EQ(recs[0].event, 1);
  // The error log has its own event numbers: a warning is type 2 in the entry but event 3 in the
  // record.
  EXPECT_EQ(recs[1].event, 3);
  EXPECT_EQ(recs[0].resource, "_DMD");
  EXPECT_EQ(recs[0].product, "kvor.server");
  EXPECT_EQ(recs[0].file, "nodes.cpp");
  EXPECT_EQ(recs[0].line, 7);
  // The error log gets the finished text, with the insert in place and the final line end removed.
  EXPECT_EQ(recs[0].text, "failed on n1");
  // The record names a dump file, whose content must equal the detail file's.
  ASSERT_NE(recs[0].dump, "") << "the detailed data is kept";
  EXPECT_EQ(qk::testing::read_file(recs[0].dump), "detail bytes\n");
  EXPECT_EQ(recs[1].eid, es[1].eid);
  EXPECT_EQ(evlog_fini(h), 0);
}

// A file where the directory should be makes the creation of the parent directories fail, which
// gives EVLOG_INVALID_ENV before the log file is opened.
TEST(Evlog, AnUnwritableLogFails) {
  qk::testing::TempRoot root;
  qk_evlog_t* h = nullptr;
  ASSERT_EQ(evlog_init(&h, "_EVL", "p", "x.cat", 1), 0);
  // The log's directory is a file.
  ASSERT_TRUE(qk::testing::write_file(root("/var/log/kvor"), ""));
  EXPECT_EQ(evlog_rec(h, "f", 1, "", EVLOG_INFO_MSG, 1, "x"), EVLOG_INVALID_ENV);
  // The message names the path as the header defines it, not the one resolved under the temporary
  // root.
  EXPECT_NE(error_text(evlog_get_error(h)).find("/var/log/kvor/evlog.log"), std::string::npos);
  EXPECT_EQ(evlog_fini(h), 0);
}

// Four threads write 50 entries each, so 200 whole lines must come out. Each also makes a refused
// call per round, to show that errors stay with their thread.
TEST(Evlog, ThreadsShareAHandleWithoutMixingLines) {
  qk::testing::TempRoot root;
  qk_evlog_t* h = nullptr;
  ASSERT_EQ(evlog_init(&h, "_EVL", "p", "x.cat", 1), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([h, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(evlog_rec(h, "f", t, "", EVLOG_INFO_MSG, 1, "thread %1$d entry %2$d", t, i), 0);
        // Type 9 is not an entry type, so this adds no line; the next check must see this thread's
        // own error even while others succeed on the same handle.
        EXPECT_EQ(evlog_rec(h, "f", t, "", 9, 1, "x"), EVLOG_INVALID_MSG_TYPE);
        EXPECT_EQ(evlog_get_error(h)->cu_error_id, EVLOG_INVALID_MSG_TYPE);
      }
    });
  for (auto& t : threads) t.join();
  auto es = entries();
  ASSERT_EQ(es.size(), 200u);
  // Next expected entry number per thread; the entry's line field carries the thread number.
  // Threads may interleave, but each one's entries must keep their order.
  std::vector<int> per(4);
  for (const auto& e : es) {
    ASSERT_EQ(e.text, "thread " + std::to_string(e.line) + " entry " + std::to_string(per[e.line]));
    per[e.line]++;
  }
  EXPECT_EQ(evlog_fini(h), 0);
}

// The same text is used as file and as text, so both a middle field and the last one are tested.
TEST(EvlogLine, FieldsRoundTrip) {
  // Among them are an empty text, a trailing backslash, and a backslash followed by x41, which
  // must come back as those four characters and not as "A".
  const char* texts[] = {"", "plain", "a\tb\nc\rd\\e", "\x1b[2J\x7f", "x\\", "\\x41"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    evlog::Entry e;
    e.time = "2024-01-02 03:04:05.000006";
    e.node = 0x1234;
    e.text = t;
    e.file = t;
    std::string line = evlog::encode_line(e);
    // The only raw line end is the one that closes the line, whatever the text holds.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    evlog::Entry back;
    ASSERT_TRUE(evlog::parse_line(line, &back)) << line;
    EXPECT_EQ(back.text, t);
    EXPECT_EQ(back.file, t);
    EXPECT_EQ(back.node, 0x1234u);
  }
  evlog::Entry e;
  // The first two have too few fields and the third has another tag. The last has the right number
  // of fields and valid numbers, so only the unknown escape \q can make it fail.
  const char* bad[] = {"", "EVLOG1", "EVLOG2\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t",
                       "EVLOG1\tt\t0x0000000000000001\tp\tc\tk\tcat\t1\t1\t4\tf\t1\ts\t\t\t\\q"};
  for (const char* b : bad) EXPECT_FALSE(evlog::parse_line(b, &e)) << b;
}

}  // namespace
