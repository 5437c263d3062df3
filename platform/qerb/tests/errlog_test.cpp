// Error-log records: message making, detail decoding, the record line, identifiers, syslog,
// attention results, and records that survive a process closing all its descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/errlog_line.h"
#include "platform/qerb/qerb.h"
#include "platform/qerb/rc.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::TempRoot;

// A node address in identifier form that the tests can rely on (not the machine's own).
constexpr const char* kAddr = "10.1.2.3";

// Fixture that pins what the records take from the environment, so tests can compare whole strings
// such as errlogtest[pid]. gtest builds a new fixture object for each test, and the tests that
// expect sequence number 1 or an exact record count depend on starting without earlier records.
class ErrlogTest : public ::testing::Test {
 protected:
  // QERBADDR must hold the encoded form, not the dotted one, so the address is encoded first.
  // Decoding an identifier should then give back 10.1.2.3.
  void SetUp() override {
    std::string a25;
    ASSERT_EQ(qerb::encode_addr_text(kAddr, &a25), 0);
    ::setenv("QERBADDR", a25.c_str(), 1);
    ::setenv("QERBPNAME", "errlogtest", 1);
  }
  // The environment belongs to the whole process, so values left set here would reach tests that
  // do not use this fixture.
  void TearDown() override {
    ::unsetenv("QERBADDR");
    ::unsetenv("QERBPNAME");
  }
  // Reads the error-log file from the start on each call, one record per line. A line that fails
  // to parse is reported but still pushed, so the record count keeps matching the line count.
  // EXPECT is needed because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one.
  std::vector<qb::ErrlogRecord> records() {
    std::vector<qb::ErrlogRecord> out;
    std::istringstream in(qk::testing::read_file(qb::errlog_path()));
    std::string line;
    while (std::getline(in, line)) {
      qb::ErrlogRecord r;
      EXPECT_TRUE(qb::parse_errlog_line(line, &r)) << line;
      out.push_back(r);
    }
    return out;
  }
  // As a member it is built before SetUp and destroyed after TearDown, so it covers everything a
  // test writes.
  TempRoot root_;
};

// The widths 4 and 16 add up to the 20 bytes that syscall_detail builds; change them together. The
// next two numbers are the catalog set and message number, here 2/45 and 2/46.
const qb_err_detail_t kSyscallFields[] = {
    {4, 2, 45, "System call error number", QB_DETAIL_DEC},
    {16, 2, 46, "System call name", QB_DETAIL_TEXT},
};
// Set 2, message 42 is the catalog place of the description. The first value is the error id,
// which tests expect back both in the record and in the decoded identifier.
const qb_err_tbl_t kSyscallRow = {
    0x1234ABCD, "QORD_2610_103_ER", 2, 42, "Unexpected system call error.", 2, kSyscallFields};

// Packs the error number in host byte order, then the name. At most 15 name bytes are copied into
// the 16-byte field, so its last byte stays zero even for a longer name.
std::vector<uint8_t> syscall_detail(int err, const char* call) {
  std::vector<uint8_t> d(20, 0);
  std::memcpy(d.data(), &err, 4);
  std::strncpy(reinterpret_cast<char*>(d.data() + 4), call, 15);
  return d;
}

// Follows one error through all three stages: the message text, the stored record and the
// identifier handed back to the caller.
TEST_F(ErrlogTest, TemplateRecordCarriesNameFieldsAndTemplateIdentifier) {
  auto d = syscall_detail(2, "open");
  char msg[QB_SYSLOG_MSG_SIZE];
  int n = qb_mk_syslog_msg_1(&kSyscallRow, d.data(), int(d.size()), msg, sizeof msg, (nl_catd)-1);
  EXPECT_EQ(std::string(msg),
            "QORD_2610_103_ER: Unexpected system call error. System call error number: 2; "
            "System call name: open");
  // The return value counts the characters written without the closing zero.
  EXPECT_EQ(n, int(std::strlen(msg)));

  qb_eid_t fid;
  // The nonzero error id makes this a template record. With id 0 the identifier would take the
  // syslog form that GenericRecordsGetSyslogSelectorIdentifiers checks.
  int rc = qb_log_error_1(fid, nullptr, "QORdaemon", "TALM", "qord/main.cpp", "1.7", 321, 0,
                          QERB_ERROR, kSyscallRow.error_id, d.data(), int(d.size()), nullptr, msg);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(std::strlen(fid), 42u);

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.label, "QORD_2610_103_ER");
  EXPECT_EQ(r.templ, 0x1234ABCDu);
  EXPECT_EQ(r.resource, "QORdaemon");
  // The record keeps the decoded fields apart from the text, without the name and description that
  // lead the full message.
  EXPECT_EQ(r.details, "System call error number: 2; System call name: open");
  EXPECT_EQ(r.text, msg);
  EXPECT_EQ(r.eid, fid);
  EXPECT_EQ(r.file, "qord/main.cpp");
  EXPECT_EQ(r.line, 321);
  EXPECT_EQ(r.process, "errlogtest[" + std::to_string(::getpid()) + "]");

  // The identifier has to agree with the record it names: same template, the address from
  // QERBADDR, and the same second as the record's epoch.
  qerb::DecodedEid e;
  ASSERT_EQ(qerb::qb_decode_eid_2(0, nullptr, fid, &e, 4), 0);
  EXPECT_EQ(e.location, qerb::kLocTemplate);
  EXPECT_EQ(e.templ, 0x1234ABCDu);
  EXPECT_EQ(e.addr_text, kAddr);
  EXPECT_EQ(int64_t(e.time.tv_sec), r.epoch);
}

// Each case pairs a field layout with raw bytes. Fields consume the bytes in order, and the cases
// cover whole fields, a field the data cuts short, and a field with no data left.
TEST_F(ErrlogTest, DetailFieldsDecodeByDisplayType) {
  struct Case {
    const char* name;
    std::vector<qb_err_detail_t> fields;
    std::vector<uint8_t> detail;
    const char* want;
  };
  // Spells out little-endian bytes, so 0xBEEF becomes EF BE 00 00 and -5 becomes FB FF FF FF. The
  // expected texts assume the decoder reads numbers in that order.
  auto le32 = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  // Takes the first vector by value, so it can append to its own copy and return it.
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> two64(16);
  uint64_t a = 0x11, b = 0x2233445566778899ull;
  std::memcpy(two64.data(), &a, 8);
  std::memcpy(two64.data() + 8, &b, 8);
  std::vector<uint8_t> neg = le32(uint32_t(-5));
  std::vector<uint8_t> name = {'d', 'o', 'm', '1', 0};
  std::vector<uint8_t> full = {'a', 'b', 'c', 'd'};  // no zero byte inside the field
  // A 4-byte hex field prints as one number, but a 3-byte one prints its bytes in memory order: 01
  // 02 FF gives 0x0102FF. In the cut-short case 6 bytes meet two 4-byte fields: A takes 07 00 00
  // 00, and B gets just 09 09, which is shown as hex instead of a wrong decimal.
  const Case cases[] = {
      {"hex word",
       {{4, 0, 0, "Error data 1", QB_DETAIL_HEX}},
       le32(0xBEEF),
       "Error data 1: 0x0000BEEF"},
      {"two 64-bit hex",
       {{8, 9, 14, "Domain Configuration Version", QB_DETAIL_HEX},
        {8, 9, 15, "Node Configuration Version", QB_DETAIL_HEX}},
       two64,
       "Domain Configuration Version: 0x0000000000000011; Node Configuration Version: "
       "0x2233445566778899"},
      {"negative decimal", {{4, 0, 0, "Signal number", QB_DETAIL_DEC}}, neg, "Signal number: -5"},
      {"text shorter than its field",
       {{80, 9, 8, "Peer Domain Name", QB_DETAIL_TEXT}},
       name,
       "Peer Domain Name: dom1"},
      {"text filling its field", {{4, 0, 0, "Tag", QB_DETAIL_TEXT}}, full, "Tag: abcd"},
      {"odd-size hex as bytes",
       {{3, 0, 0, "Bytes", QB_DETAIL_HEX}},
       {1, 2, 0xff},
       "Bytes: 0x0102FF"},
      {"decimal cut short shows its bytes",
       {{4, 0, 0, "A", QB_DETAIL_DEC}, {4, 0, 0, "B", QB_DETAIL_DEC}},
       cat(le32(7), {9, 9}),
       "A: 7; B: 0x0909"},
      {"fields past the data are left out",
       {{4, 0, 0, "A", QB_DETAIL_DEC}, {4, 0, 0, "B", QB_DETAIL_DEC}},
       le32(7),
       "A: 7"},
  };
  for (const auto& c : cases) {
    // The row borrows the field array from the case, which outlives the call. A catalog value of
    // -1 is what catopen returns on failure, so the default texts are used.
    qb_err_tbl_t row = {0, "T", 0, 0, "D.", uint32_t(c.fields.size()), c.fields.data()};
    char msg[QB_SYSLOG_MSG_SIZE];
    qb_mk_syslog_msg_1(&row, c.detail.data(), int(c.detail.size()), msg, sizeof msg, (nl_catd)-1);
    EXPECT_EQ(std::string(msg), std::string("T: D. ") + c.want) << c.name;
  }
}

// A line end becomes one space and merges with a blank beside it: "that \nrecovery" turns into
// "that recovery", not two spaces. This keeps a message on a single line.
TEST_F(ErrlogTest, MessageMakerCollapsesLineEndsAndRespectsTheBuffer) {
  qb_err_tbl_t row = {0,
                      "CONFIGRM_NOQUORUM_ER",
                      9,
                      16,
                      "The operational quorum state ...\nThis indicates that \nrecovery",
                      0,
                      nullptr};
  char msg[QB_SYSLOG_MSG_SIZE];
  qb_mk_syslog_msg_1(&row, nullptr, 0, msg, sizeof msg, (nl_catd)-1);
  EXPECT_EQ(std::string(msg),
            "CONFIGRM_NOQUORUM_ER: The operational quorum state ... This indicates that recovery");
  char small[12];
  // Filling the buffer with x first means a missing closing zero would show up in the comparison
  // below.
  std::memset(small, 'x', sizeof small);
  // Twelve bytes hold 11 characters and the zero. The result is the length actually stored, not
  // the length the full message would have had.
  EXPECT_EQ(qb_mk_syslog_msg_1(&row, nullptr, 0, small, sizeof small, (nl_catd)-1), 11);
  EXPECT_EQ(std::string(small), "CONFIGRM_NO");
  // No row, or a buffer without room for even the closing zero, gives -1.
  EXPECT_EQ(qb_mk_syslog_msg_1(nullptr, nullptr, 0, msg, sizeof msg, (nl_catd)-1), -1);
  EXPECT_EQ(qb_mk_syslog_msg_1(&row, nullptr, 0, msg, 0, (nl_catd)-1), -1);
}

// Texts are looked up by set and message number, each with its own fallback, so one message can
// mix catalog and default wording.
TEST_F(ErrlogTest, CatalogTextsReplaceTheDefaults) {
  std::string src = root_("/cat.msg");
  // Supplies 42 and 45 of set 2 but leaves out 46, the number of the second field's label.
  ASSERT_TRUE(
      qk::testing::write_file(src, "$set 2\n42 Appel systeme en erreur.\n45 Numero d'erreur\n"));
  std::string catfile = root_("/test.cat");
  // Needs the gencat tool on the machine; without it the test fails here.
  ASSERT_EQ(std::system(("gencat " + catfile + " " + src).c_str()), 0);
  // catopen takes a name containing a slash as a path and does not search NLSPATH for it.
  nl_catd cat = ::catopen(catfile.c_str(), 0);
  ASSERT_NE(cat, (nl_catd)-1);
  auto d = syscall_detail(13, "bind");
  char msg[QB_SYSLOG_MSG_SIZE];
  qb_mk_syslog_msg_1(&kSyscallRow, d.data(), int(d.size()), msg, sizeof msg, cat);
  ::catclose(cat);
  // The label of the second field is not in the catalog: its default stays.
  EXPECT_EQ(std::string(msg),
            "QORD_2610_103_ER: Appel systeme en erreur. Numero d'erreur: 13; "
            "System call name: bind");
}

// With error id 0 there is no template, so the identifier carries a facility and a priority
// instead. The priority follows the event type: QERB_ERROR gives 3 and QERB_STATE gives 5.
TEST_F(ErrlogTest, GenericRecordsGetSyslogSelectorIdentifiers) {
  struct Case {
    bool daemon;
    int event;
    int facility;
    int priority;
  } cases[] = {{false, QERB_ERROR, LOG_USER, 3},
               {false, QERB_STATE, LOG_USER, 5},
               {true, QERB_EMERG, LOG_DAEMON, 0},
               {true, QERB_DEBUG, LOG_DAEMON, 7}};
  for (const auto& c : cases) {
    // The daemon cases come last because qb_init_1 switches the facility for later records too,
    // and nothing here switches it back.
    if (c.daemon) {
      ASSERT_EQ(qb_init_1(0), 0);
    }
    qb_eid_t fid;
    int rc = qb_log_error_1(fid, nullptr, "ConfigRM", "TALM", "f.cpp", "1", 1, 0, c.event, 0,
                            nullptr, 0, nullptr, "text");
    // A nonzero result does not mean the record was lost; qb_recorded_1 tells the two apart.
    EXPECT_EQ(rc, QB_ATT_NO_DETAILS);
    EXPECT_TRUE(qb_recorded_1(rc));
    qerb::DecodedEid e;
    ASSERT_EQ(qerb::qb_decode_eid_2(0, nullptr, fid, &e, 4), 0) << fid;
    EXPECT_EQ(e.location, qerb::kLocSyslog);
    EXPECT_EQ(e.facility, c.facility);
    EXPECT_EQ(e.priority, c.priority);
  }
}

// Attention codes report something missing or cut in the caller's data, yet each such call must
// still add exactly one record and give a full identifier.
TEST_F(ErrlogTest, AttentionResultsStillRecord) {
  // Longer than the part of the detail that is kept, so passing all 150 bytes triggers the cut
  // while passing 10 does not.
  uint8_t big[150];
  std::memset(big, 0xAB, sizeof big);
  std::string dfile = root_("/detail.txt");
  ASSERT_TRUE(qk::testing::write_file(dfile, "some detail\n"));
  // The dump directory has to exist beforehand: qb_make_dump_file_copy tests for it and returns an
  // error rather than creating it.
  ASSERT_EQ(qk::make_dirs(qk::path("/var/adm/qerb/dumps"), 01777), 0);
  // The first row is the complete call that gives 0; the other rows vary its arguments to draw out
  // one result each.
  struct Case {
    const char* name;
    const char* resource;
    const char* file;
    int line;
    const void* detail;
    int len;
    const char* dfile;
    const char* text;
    int want;
  } cases[] = {
      {"complete", "res", "f.c", 3, big, 10, nullptr, "t", 0},
      {"no resource", "", "f.c", 3, big, 10, nullptr, "t", QB_ATT_NO_RESOURCE},
      {"no file", "res", nullptr, 3, big, 10, nullptr, "t", QB_ATT_NO_SOURCE},
      {"no line", "res", "f.c", 0, big, 10, nullptr, "t", QB_ATT_NO_SOURCE},
      {"no text", "res", "f.c", 3, big, 10, nullptr, nullptr, QB_ATT_NO_TEXT},
      {"detail cut", "res", "f.c", 3, big, 150, nullptr, "t", QB_ATT_DETAIL_CUT},
      {"detail and file", "res", "f.c", 3, big, 10, dfile.c_str(), "t", QB_ATT_DETAIL_BOTH},
      {"no details", "res", "f.c", 3, nullptr, 0, nullptr, "t", QB_ATT_NO_DETAILS},
      {"detail file copied", "res", "f.c", 3, nullptr, 0, dfile.c_str(), "t", 0},
      {"detail file missing", "res", "f.c", 3, nullptr, 0, "/nonexistent/x", "t", QB_ATT_DUMP_COPY},
  };
  size_t i = 0;
  for (const auto& c : cases) {
    qb_eid_t fid;
    int rc = qb_log_error_1(fid, nullptr, c.resource, "P", c.file, "v1", c.line, 0, QERB_ERROR, 77,
                            c.detail, c.len, c.dfile, c.text);
    EXPECT_EQ(rc, c.want) << c.name;
    // The result stays readable after the call through qb_get_error_id_1 and must match what was
    // returned.
    EXPECT_EQ(qb_get_error_id_1(), c.want) << c.name;
    EXPECT_TRUE(qb_recorded_1(rc)) << c.name;
    EXPECT_EQ(std::strlen(fid), 42u) << c.name;
    auto recs = records();
    // The count grows by one per case, which catches both a lost record and a doubled one.
    ASSERT_EQ(recs.size(), ++i) << c.name;
    // The extra checks are chosen by case name, so renaming a row would silently drop them. The
    // expected size is "0x" plus two hex digits for each of the 100 bytes kept.
    if (std::string(c.name) == "detail cut") {
      EXPECT_EQ(recs.back().details.size(), 2u + 200u);
    }
    if (std::string(c.name) == "detail file copied") {
      ASSERT_FALSE(recs.back().dump.empty());
      // rfind with position 0 tests for a prefix. Just the start is compared because the process
      // id and time that follow differ from run to run.
      EXPECT_EQ(recs.back().dump.rfind(qk::path("/var/adm/qerb/dumps/errlogtest."), 0), 0u);
      EXPECT_EQ(qk::testing::read_file(recs.back().dump), "some detail\n");
    }
  }
}

TEST_F(ErrlogTest, NothingWritableIsReported) {
  // The error-log file's place is taken by a directory, and the node has no syslog.
  ASSERT_EQ(qk::make_dirs(qb::errlog_path(), 0755), 0);
  qb_eid_t fid;
  int rc = qb_log_error_1(fid, nullptr, "r", "p", "f", "v", 1, 0, 1, 5, nullptr, 0, nullptr, "t");
  // Unlike the attention codes, this result makes qb_recorded_1 false. A directory at that path
  // blocks the write even for root, which plain file permissions would not.
  EXPECT_EQ(rc, QB_ERR_NOT_RECORDED);
  EXPECT_FALSE(qb_recorded_1(rc));
  EXPECT_EQ(qb_get_error_id_1(), QB_ERR_NOT_RECORDED);
}

// An unusable QERBADDR must not cost the record. The identifier keeps its full length and carries
// the machine's own address.
TEST_F(ErrlogTest, DamagedAddressVariableFallsBackToTheNodesAddress) {
  ::setenv("QERBADDR", "short", 1);
  qb_eid_t fid;
  int rc = qb_log_error_1(fid, nullptr, "r", "p", "f", "v", 1, 0, 1, 5, nullptr, 0, nullptr, "t");
  EXPECT_TRUE(qb_recorded_1(rc));
  ASSERT_EQ(std::strlen(fid), 42u);
  qerb::DecodedEid e;
  ASSERT_EQ(qerb::qb_decode_eid_2(0, nullptr, fid, &e, 4), 0);
  EXPECT_TRUE(e.is_local);
}

// A descriptor kept open between calls would be dangerous in a daemon that closes everything: its
// number could later belong to another file.
TEST_F(ErrlogTest, RecordsSurviveClosedDescriptorsAndLeaveNoneOpen) {
  // The count includes the dot entries and the descriptor opendir itself uses. Both counts contain
  // them, so comparing the two is still exact.
  auto count_fds = [] {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) ++n;
    if (d) ::closedir(d);
    return n;
  };
  int before = count_fds();
  qb_log_error_1(nullptr, nullptr, "r", "p", "f", "v", 1, 0, 2, 9, nullptr, 0, nullptr, "one");
  EXPECT_EQ(count_fds(), before);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, since its output descriptors are about to be
  // closed. _exit keeps it from running the parent's exit handlers or flushing copied stdio
  // buffers.
  if (pid == 0) {
    // What a detaching daemon does: every descriptor closed, then new ones opened that take
    // the freed numbers.
    for (int fd = 0; fd < 1024; ++fd) ::close(fd);
    // These opens take the lowest free numbers, so a stale descriptor would now write to /dev/null
    // and appear to succeed. That is why the parent also looks for the record in the file.
    for (int i = 0; i < 8; ++i) ::open("/dev/null", O_RDWR);
    int rc = qb_log_error_1(nullptr, nullptr, "r", "p", "f", "v", 1, 0, 2, 9, nullptr, 0, nullptr,
                            "two");
    ::_exit(qb_recorded_1(rc) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].text, "two");
  // Number 2 shows that the sequence continues across processes.
  EXPECT_EQ(recs[1].seq, 2u);
}

// The socket must be bound before the record is logged, because a datagram sent to an address
// without a receiver is not kept.
TEST_F(ErrlogTest, SyslogGetsTheRecordWhenTheNodeHasOne) {
  std::string dev = qk::path("/dev/log");
  ASSERT_EQ(qk::make_parent_dirs(dev, 0755), 0);
  int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // strcpy does no length check. The strict comparison leaves room for the closing zero.
  ASSERT_LT(dev.size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, dev.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  qb_eid_t fid;
  // The second argument must reappear in the syslog line right after the record's own identifier.
  qb_log_error_1(fid, "assocassocassocassocassocassocassocassoc12", "res", "p", "f", "v", 1, 0,
                 QERB_STATE, 0, nullptr, 0, nullptr, "hello there");
  char buf[2048] = {};
  // A local datagram is queued by the time its send returns, so there is nothing to wait for, and
  // a missing message fails the test instead of hanging it.
  ssize_t n = ::recv(s, buf, sizeof buf - 1, MSG_DONTWAIT);
  ::close(s);
  ASSERT_GT(n, 0);
  // The leading number is facility times 8 plus priority: user gives 1 * 8 + 5 = 13, daemon 3 * 8
  // + 5 = 29. Which one appears depends on whether an earlier test in this process called
  // qb_init_1.
  std::string m(buf, size_t(n));
  // notice, from the user facility or (after a daemon's set-up) the daemon one
  EXPECT_TRUE(m.rfind("<13>", 0) == 0 || m.rfind("<29>", 0) == 0) << m;
  EXPECT_NE(m.find("errlogtest[" + std::to_string(::getpid()) + "]: QERB " + std::string(fid) +
                   " assocassocassocassocassocassocassocassoc12 res: hello there"),
            std::string::npos)
      << m;
}

// Four threads write 40 records each to the same file. Interleaved writes would break lines and
// fail the parse in records().
TEST_F(ErrlogTest, ConcurrentWritersKeepLinesWholeAndIdentifiersUnique) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        char text[64];
        // The tab is also the character that separates fields in a line, so it must be escaped on
        // writing and restored on reading.
        std::snprintf(text, sizeof text, "thread %d record %d\twith tab", t, i);
        qb_log_error_1(nullptr, nullptr, "r", "p", "f", "v", 1, 0, 1, 0x42, nullptr, 0, nullptr,
                       text);
      }
    });
  for (auto& t : ts) t.join();
  auto recs = records();
  ASSERT_EQ(recs.size(), 160u);
  std::set<uint64_t> seqs;
  std::set<std::string> eids;
  for (const auto& r : recs) {
    seqs.insert(r.seq);
    eids.insert(r.eid);
    EXPECT_NE(r.text.find("\twith tab"), std::string::npos);
  }
  // With numbering from 1, 160 distinct values whose largest is 160 leave no gap and no repeat.
  EXPECT_EQ(seqs.size(), 160u);
  EXPECT_EQ(*seqs.rbegin(), 160u);
  EXPECT_EQ(eids.size(), 160u);
}

// Works on strings alone, so it needs no fixture or log file.
TEST(ErrlogLine, RoundTripsAndRefusesOtherLines) {
  qb::ErrlogRecord r;
  r.time = "2024-01-02 03:04:05.000006";
  r.seq = 17;
  r.epoch = 1700000000;
  r.label = "L";
  r.templ = 0xDEADBEEF;
  r.event = 6;
  // Newline, backslash and carriage return all need escaping; a raw newline would split the record
  // in two.
  r.resource = "a\tb";
  r.text = "line1\nline2\\end\r";
  r.details = "x: 1; y: 2";
  std::string line = qb::encode_errlog_line(r);
  // The one newline allowed is the line's own ending. parse_errlog_line accepts the line with it
  // here and without it in records(), where getline strips it.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  qb::ErrlogRecord back;
  ASSERT_TRUE(qb::parse_errlog_line(line, &back));
  EXPECT_EQ(back.resource, r.resource);
  EXPECT_EQ(back.text, r.text);
  EXPECT_EQ(back.templ, r.templ);
  EXPECT_EQ(back.seq, 17u);

  const char* bad[] = {
      "", "QKERR2\t", "syslog line without tabs",
      "QKERR1\ta\tb",  // too few fields
  };
  for (const char* b : bad) EXPECT_FALSE(qb::parse_errlog_line(b, &back)) << b;
  std::string bad_seq = line;
  // Same length in and out, so just the sequence field changes and the refusal must come from the
  // x.
  bad_seq.replace(bad_seq.find("\t17\t"), 4, "\tx7\t");
  EXPECT_FALSE(qb::parse_errlog_line(bad_seq, &back));
  std::string bad_escape = line;
  // Finds the resource in its escaped form, a backslash followed by t, and turns that into the
  // unknown escape \q. If the encoder left the tab raw, find would return npos and replace would
  // throw.
  bad_escape.replace(bad_escape.find("a\\tb"), 4, "a\\qb");
  EXPECT_FALSE(qb::parse_errlog_line(bad_escape, &back));
}

}  // namespace
