// qblogerr: template look-up, the packing of typed detail data, the generic record, event
// types and the exit-code table; checked through the error-log file it writes.
#include <sstream>
#include <string>
#include <vector>

#include "platform/qerb/errlog_line.h"
#include "qerb/tests/harness.h"

namespace {

using namespace qerb;
using namespace qerb::testing;

// Fixture that runs qblogerr with a small header file of templates and checks the result by
// parsing the newest line of the error log. log does the run and last reads the record back, so
// last has to be called before another run adds its own record.
class Qblogerr : public QerbNode {
 protected:
  void SetUp() override {
    QerbNode::SetUp();
    hdr_ = qk::path("/usr/include/qbtest.h");
    // The wanted label comes second, after a comment and another define, so the look-up has to
    // match the label and not take the first value it meets.
    ASSERT_TRUE(qk::testing::write_file(
        hdr_, "/* templates */\n#define OTHER 0x99\n#define QB_TEST_ER 0x1234abcd\n"));
  }
  // A complete set of options for a valid error record without detail data. Cases append to it;
  // one that must leave out or change an option given here builds its own list instead.
  std::vector<std::string> base() {
    return {"qblogerr", "-e", "QERB_ERROR",     "-t", "QB_TEST_ER", "-i", hdr_, "-r",
            "res",      "-s", "f.sh",           "-v", "1",          "-p", "5",  "-l",
            "TALM",     "-b", "system log text"};
  }
  Result log(const std::vector<std::string>& extra, bool with_base = true) {
    std::vector<std::string> argv = with_base ? base() : std::vector<std::string>{"qblogerr"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv);
  }
  qb::ErrlogRecord last() {
    std::istringstream in(qk::testing::read_file(qb::errlog_path()));
    // The getline call that ends the loop does not leave the last record in line, so prev holds on
    // to it.
    std::string line, prev;
    while (std::getline(in, line)) prev = line;
    qb::ErrlogRecord r;
    // A line that does not parse marks the test as failed but does not stop it, and the caller
    // then goes on with whatever the record holds.
    EXPECT_TRUE(qb::parse_errlog_line(prev, &r)) << prev;
    return r;
  }
  std::string hdr_;
};

TEST_F(Qblogerr, PacksDetailDataAsTyped) {
  std::string thirty;
  // Builds matching lists of 30 items: values 0 to 29, type DEC and length 4 for each, which makes
  // 120 bytes of detail data.
  for (int i = 0; i < 30; ++i) thirty += (i ? "," : "") + std::to_string(i);
  std::string types30, lens30;
  for (int i = 0; i < 30; ++i) {
    types30 += i ? ",DEC" : "DEC";
    lens30 += i ? ",4" : "4";
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // Expected bytes as hex text. Numbers are stored low byte first, so 12 in four bytes becomes
    // 0C000000. HEX digits are taken a word at a time: 01234567 is stored as 67452301. Three
    // bytes, abcdef, are filled up on the right to abcdef00 and so stored as 00EFCDAB. An empty
    // value here means that the full buffer size is checked instead.
    std::string details;
    const char* err;
  } cases[] = {
      {"decimal and text",
       {"-d", "12,abc", "-x", "DEC,ALPHA", "-y", "4,3"},
       0,
       "0x0C000000616263",
       ""},
      {"hex of 16 digits in two words",
       {"-d", "0123456789abcdef", "-x", "HEX", "-y", "8"},
       0,
       "0x67452301EFCDAB89",
       ""},
      {"hex of 3 bytes padded to a word",
       {"-d", "abcdef", "-x", "HEX", "-y", "3"},
       0,
       "0x00EFCDAB",
       ""},
      {"an item without a type is text",
       {"-d", "1,2,xyz", "-x", "DEC,DEC", "-y", "4,4,4"},
       0,
       "0x010000000200000078797A",
       "2615-606"},
      {"an item without a length is text",
       {"-d", "1,xyz", "-x", "DEC,DEC", "-y", "4"},
       0,
       "0x0100000078797A",
       "2615-607"},
      {"an unknown type is taken as text",
       {"-d", "hello", "-x", "FOO", "-y", "2"},
       0,
       "0x6865",
       "2615-608 qblogerr Attention: The data type indicator FOO is not a"},
      {"thirty words fill the buffer after 25",
       {"-d", thirty, "-x", types30, "-y", lens30},
       0,
       "",
       ""},
      {"an item too long for the buffer is cut",
       {"-d", std::string(150, 'q'), "-x", "ALPHA", "-y", "150"},
       36,
       "",
       ""},
  };
  for (const auto& c : cases) {
    Result r = log(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << c.name << r.err;
    qb::ErrlogRecord rec = last();
    EXPECT_EQ(rec.templ, 0x1234abcdu) << c.name;
    if (!c.details.empty()) {
      EXPECT_EQ(rec.details, c.details) << c.name;
    } else {
      // Two characters for 0x and two digits for each byte. Thirty words need 120 bytes, so 25 fit
      // and the rest are dropped with exit code 0, whereas a single text of 150 bytes is cut and
      // gives 36.
      EXPECT_EQ(rec.details.size(), 2u + 200u) << c.name;  // all 100 bytes
    }
    // Standard output holds the identifier and nothing else, even when an attention message went
    // to standard error, so a script can capture it directly.
    EXPECT_EQ(r.out, rec.eid + "\n") << c.name;
    // The identifier points at the template.
    DecodedEid d;
    ASSERT_EQ(qb_decode_eid_2(0, nullptr, rec.eid.c_str(), &d, 4), 0);
    EXPECT_EQ(d.location, kLocTemplate);
    EXPECT_EQ(d.templ, 0x1234abcdu);
  }
  // This is the record of the table's final case. Its fields come from base: QERB_ERROR is stored
  // as event 1, and the value of -p becomes the line number.
  qb::ErrlogRecord rec = last();
  EXPECT_EQ(rec.resource, "res");
  EXPECT_EQ(rec.text, "system log text");
  EXPECT_EQ(rec.event, 1);
  EXPECT_EQ(rec.file, "f.sh");
  EXPECT_EQ(rec.line, 5);
}

TEST_F(Qblogerr, TemplatesEventsAndGenericRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // Zero means that no template was found and a generic record was written, which still counts
    // as success.
    uint32_t templ;
    // The number stored for the event name: QERB_STATE is 2, QERB_PERF 3 and QERB_TRACE 4, while
    // the unknown QERB_FATAL is recorded as 6.
    int event;
    const char* err;
  } cases[] = {
      {"unknown event, even quiet",
       {"-q", "-e", "QERB_FATAL", "-t", "QB_TEST_ER", "-i", "X"},
       0,
       0,
       6,
       "2615-609 qblogerr Attention: An unknown Log Event Type was provided"},
      {"missing header file",
       {"-e", "QERB_STATE", "-t", "QB_TEST_ER", "-i", "/no/such.h"},
       0,
       0,
       2,
       "2615-604 qblogerr Attention: Unable to open the file:\n\t\t /no/such.h\n"},
      {"label not in the file",
       {"-e", "QERB_STATE", "-t", "NOPE", "-i", "HDR"},
       0,
       0,
       2,
       "2615-605"},
      {"no header file at all", {"-e", "QERB_PERF", "-t", "QB_TEST_ER"}, 0, 0, 3, ""},
      {"found", {"-e", "QERB_TRACE", "-t", "OTHER", "-i", "HDR"}, 0, 0x99, 4, ""},
  };
  for (const auto& c : cases) {
    // base is not used because the cases choose their own -e, -t and -i.
    std::vector<std::string> argv = {"qblogerr", "-r", "res", "-s", "f",  "-v", "1",
                                     "-p",       "2",  "-l",  "P",  "-b", "t"};
    // HDR and X are placeholders for paths: HDR turns into the fixture's header file and X into
    // /x.h. Other words pass unchanged.
    for (std::string a : c.args) argv.push_back(a == "HDR" ? hdr_ : a == "X" ? "/x.h" : a);
    Result r = run(argv);
    EXPECT_EQ(r.code, c.code) << c.name << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << c.name << r.err;
    qb::ErrlogRecord rec = last();
    EXPECT_EQ(rec.templ, c.templ) << c.name;
    EXPECT_EQ(rec.event, c.event) << c.name;
    DecodedEid d;
    ASSERT_EQ(qb_decode_eid_2(0, nullptr, rec.eid.c_str(), &d, 4), 0) << c.name;
    // The identifier must tell a reader where to look: a record with template 0x99 points to the
    // error log, one with template 0 to the system log.
    EXPECT_EQ(d.location, c.templ ? kLocTemplate : kLocSyslog) << c.name;
  }
  // A generic record takes no detail data.
  Result r = log({"-t", "NOPE", "-d", "1", "-x", "DEC", "-y", "4"});
  EXPECT_EQ(last().details, "");
}

TEST_F(Qblogerr, ExitCodes) {
  std::string dfile = qk::path("/tmp/d.txt");
  ASSERT_TRUE(qk::testing::write_file(dfile, "x"));
  struct Case {
    std::vector<std::string> args;
    // False starts from the bare command name, which is how the rows for missing options work:
    // without -r the code is 28, without -s, -v, -p and -l it is 29, and without -b it is 34.
    bool with_base;
    int code;
    const char* err;
  } cases[] = {
      {{"-a", "x", "-a", "y"}, true, 12, "2615-602 qblogerr Error: The -a option has been"},
      {{"-z"}, true, 12, "2615-601"},
      {{"-h"}, false, 2, ""},
      {{"-d", "1", "-x", "DEC", "-y", "4", "-f", dfile}, true, 26, "2615-610"},
      {{"-f", dfile}, true, 0, ""},
      {{"-f", "/no/such/file"}, true, 32, "2615-613"},
      {{"-e", "QERB_ERROR", "-s", "f", "-v", "1", "-p", "1", "-l", "P", "-b", "t"},
       false,
       28,
       "2615-616"},
      {{"-e", "QERB_ERROR", "-r", "r", "-b", "t"}, false, 29, "2615-615"},
      {{"-e", "QERB_ERROR", "-r", "r", "-s", "f", "-v", "1", "-p", "1", "-l", "P"},
       false,
       34,
       "2615-611"},
  };
  for (const auto& c : cases) {
    Result r = log(c.args, c.with_base);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << what << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << what << r.err;
    // Code 12, given here for a repeated and for an unknown option, also puts a notice on standard
    // output.
    if (c.code == 12) {
      EXPECT_TRUE(contains(r.out, "qblogerr: Error detected.")) << what;
    }
  }
  // A copied detail file is named in the record.
  log({"-f", dfile});
  // A result of 0 from rfind at position 0 means that the name starts with the dump directory. The
  // rest of the copy's name is left open.
  EXPECT_EQ(last().dump.rfind(dump_dir() + "/", 0), 0u);
}

}  // namespace
