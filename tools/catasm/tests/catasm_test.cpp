// catasm as a program: its database, its exit statuses with their messages, its choice of
// inputs and its class id map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "qord/cdb/cdb_layout.h"
#include "testing/temp_root.h"
#include "tools/cdbgen/class_source.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qk::testing::TempRoot;

// ---- building inputs ----------------------------------------------------------------------

struct Sec {
  uint32_t type;
  Bytes b;
};

// Adds zero bytes up to the next multiple of 8, none if already there: a manager named A has 24 +
// 2 = 26 bytes and becomes 32.
void pad8(Bytes& b) {
  while (b.size() % 8) b.push_back(0);
}

// The strings field gets the size reached before the name is appended, and the name offset is 0,
// so their sum, which class_name_of uses, leads to the name. The id is left 0 for lookupClass to
// stamp.
Sec class_sec(const std::string& name, uint32_t pad = 0) {
  Bytes b(cdb::kClsHeadSize + pad, 0);
  qk::put_le32(b.data() + cdb::kClsNameOff, 0);
  qk::put_le32(b.data() + cdb::kClsStrings, uint32_t(b.size()));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  pad8(b);
  return {cdb::DSECT_CLASS, b};
}

// The name offset stays 0, so the name has to follow the head directly. The id is filled in by the
// assembler.
Sec mgr_sec(const std::string& name) {
  Bytes b(cdb::kRmHeadSize, 0);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  pad8(b);
  return {cdb::DSECT_RSRC_MGR, b};
}

// Head, an 8-byte area holding "V", then the member ids. The area size must match the bytes
// inserted, since the assembler finds the ids by skipping that many bytes after the head.
Sec var_sec(std::vector<uint32_t> members) {
  Bytes b(cdb::kVcHeadSize, 0);
  qk::put_le32(b.data() + cdb::kVcCount, uint32_t(members.size()));
  qk::put_le32(b.data() + cdb::kVcAreaSize, 8);
  b.insert(b.end(), {'V', 0, 0, 0, 0, 0, 0, 0});
  for (uint32_t m : members) {
    uint8_t w[4];
    qk::put_le32(w, m);
    b.insert(b.end(), w, w + 4);
  }
  pad8(b);
  return {cdb::DSECT_VAR_CLASS, b};
}

// Zeros are enough: the class and manager ids in it are written by processCdbMap.
Sec map_sec() { return {cdb::DSECT_CMMAP, Bytes(cdb::kCmHeadSize, 0)}; }

// A class-definition file of the sections, with its header and input checksum.
Bytes make_input(const std::vector<Sec>& secs, uint8_t producer = 0) {
  // Where the first section goes: with three sections at 80 + 3 * 16 = 128.
  size_t data = cdb::kHeaderSize + cdb::kDsectSize * secs.size();
  Bytes f(data, 0);
  for (size_t i = 0; i < secs.size(); ++i) {
    // Computed anew in each turn, because the insert below may move f's storage.
    uint8_t* d = f.data() + cdb::kHeaderSize + cdb::kDsectSize * i;
    qk::put_le32(d, secs[i].type);
    qk::put_le32(d + 4, uint32_t(f.size()));
    qk::put_le32(d + 8, uint32_t(secs[i].b.size()));
    f.insert(f.end(), secs[i].b.begin(), secs[i].b.end());
  }
  uint8_t* p = f.data();
  qk::put_le32(p + cdb::kHdrLength, uint32_t(f.size() - 4));
  qk::put_le32(p + cdb::kHdrFormat, cdb::kFormat);
  qk::put_le32(p + cdb::kHdrDsectCount, uint32_t(secs.size()));
  // Marks the header, so that a test can see which input's header reached the output.
  std::memset(p + cdb::kHdrProducer, producer, cdb::kHdrProducerSize);
  qk::put_le32(p + cdb::kHdrChecksum, cdb::input_checksum(p, f.size()));
  return f;
}

// The smallest input that processCdbMap accepts, in the order it demands: class, manager, map.
Bytes good_input(const std::string& cls, const std::string& mgr, uint8_t producer = 0) {
  return make_input({class_sec(cls), mgr_sec(mgr), map_sec()}, producer);
}

// Needed after an edit whose error is checked later than the checksum; otherwise cdbIsValid would
// stop at "invalid checksum" and the rule under test would not be reached.
void refresh_checksum(Bytes& f) {
  qk::put_le32(f.data() + 4, cdb::input_checksum(f.data(), f.size()));
}

// ---- running the program ------------------------------------------------------------------

struct Outcome {
  // The exit status; 1000 plus the signal number if a signal ended the program, 127 if it could
  // not be executed, -1 if there was no pipe.
  int status;
  std::string err;
};

// Runs prog in a child whose standard error goes to a pipe and whose standard input is a file, and
// returns once it has ended. Standard output is not captured.
Outcome run(const std::string& prog, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env,
            const std::string& stdin_path = "/dev/null") {
  int pfd[2];
  if (::pipe(pfd) != 0) return {-1, "pipe"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pfd[1], 2);
    ::close(pfd[0]);
    ::close(pfd[1]);
    int in = ::open(stdin_path.c_str(), O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // Values inherited from the test's own environment would hide the defaults that some tests
    // rely on.
    for (const char* v : {"QOR_CATASM_INPUT_DIRECTORY", "QOR_CATASM_OUTPUT_DIRECTORY",
                          "QOR_CATASM_OUTPUT_FILENAME"})
      ::unsetenv(v);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pfd[1]);
  // The parent's write end has to be closed by now, or read would never report the end. Reading to
  // the end comes before waitpid, so a child with more output than the pipe holds does not block
  // forever.
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pfd[0], buf, sizeof buf)) > 0) err.append(buf, size_t(n));
  ::close(pfd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st), err};
}

// Each test has its own TempRoot: definitions in defs, the class id map in ids, the output in
// out/vk.cdb. A test calls put and map, then assemble, then output.
class Catasm : public ::testing::Test {
 protected:
  std::string dir(const std::string& name = "defs") { return root_.dir() + "/" + name; }
  void put(const std::string& file, const Bytes& b, const std::string& d = "defs") {
    ASSERT_TRUE(qk::testing::write_file(dir(d) + "/" + file, std::string(b.begin(), b.end())));
  }
  void map(const std::string& text) { ASSERT_TRUE(qk::testing::write_file(map_path(), text)); }
  std::string map_path() { return root_.dir() + "/ids"; }
  std::string out_path() { return root_.dir() + "/out/vk.cdb"; }
  // With no inputs given it uses defs alone; a test of several directories passes the ":" list
  // itself. The mkdir result is ignored, as out may already exist.
  Outcome assemble(const std::string& inputs = "", bool with_map = true) {
    ::mkdir((root_.dir() + "/out").c_str(), 0755);
    std::map<std::string, std::string> env = {
        {"QOR_CATASM_INPUT_DIRECTORY", inputs.empty() ? dir() : inputs},
        {"QOR_CATASM_OUTPUT_DIRECTORY", root_.dir() + "/out"},
        {"QOR_CATASM_OUTPUT_FILENAME", "vk.cdb"}};
    std::vector<std::string> args;
    if (with_map) args.push_back(map_path());
    return run(qk::testing::bin_dir() + "/catasm", args, env);
  }
  Bytes output() {
    std::string s = qk::testing::read_file(out_path());
    return Bytes(s.begin(), s.end());
  }
  TempRoot root_;
};

// Sections of a database, in table order.
struct DbSec {
  uint32_t type;
  // Points into the Bytes given to sections(), which must outlive any use of it.
  const uint8_t* p;
  uint32_t len;
};
// Uses plain offsets, not the cdb constants, so a change of the layout shows up as a failure:
// count at 24, table from 80, 16 bytes an entry.
std::vector<DbSec> sections(const Bytes& db) {
  std::vector<DbSec> out;
  uint32_t n = qk::get_le32(db.data() + 24);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* d = db.data() + 80 + 16 * i;
    out.push_back({qk::get_le32(d), db.data() + qk::get_le32(d + 4), qk::get_le32(d + 8)});
  }
  return out;
}

// The database rule, computed here word by word.
uint32_t db_checksum(const Bytes& db) {
  // Takes words 0, 8 and 12, then everything from 24 on. Left out are the checksum itself at 4 and
  // the time stamp at 16 and 20.
  uint32_t sum =
      qk::get_le32(db.data()) ^ qk::get_le32(db.data() + 8) ^ qk::get_le32(db.data() + 12);
  for (size_t off = 24; off + 4 <= db.size(); off += 4) sum ^= qk::get_le32(db.data() + off);
  return sum;
}

// Checks header, table and stamped ids of one run. Three classes share two managers, which gives 2
// managers + 2 + 3 + 2 = 9 sections.
TEST_F(Catasm, WritesTheDatabaseOfItsInputs) {
  // Three inputs whose managers are A, B and A in name order; the second has a variable class.
  put("a.cdef", good_input("C.One", "A", 0x11));
  put("b.cdef",
      make_input({class_sec("C.Two"), mgr_sec("B"), var_sec({0x00010002, 0x7777800a}), map_sec()},
                 0x22));
  put("c.cdef", good_input("C.Three", "A", 0x33));
  // Covers several map rules at once: a comment line, an order other than the inputs', an id over
  // 16 bits, words after the id, and a second C.One that must lose to the first.
  map("# ids\nC.Three 70000\nC.One 3\nC.Two 12 anything after\nC.One 99\n");
  Outcome r = assemble();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  Bytes db = output();
  ASSERT_GE(db.size(), 80u);
  const uint8_t* h = db.data();
  EXPECT_EQ(qk::get_le32(h + 0), db.size() - 4);
  EXPECT_EQ(qk::get_le32(h + 8), 0x666D7431u);
  EXPECT_EQ(qk::get_le32(h + 12), 0u);
  EXPECT_EQ(qk::get_le16(h + 28), 1) << "managers A and B: ids 0 and 1";
  EXPECT_EQ(qk::get_le16(h + 30), 4464) << "70000 gives 4464, the highest id";
  for (int i = 32; i < 80; ++i) ASSERT_EQ(h[i], 0x11) << "bytes 32..79 come from the first input";
  EXPECT_EQ(qk::get_le32(h + 4), db_checksum(db));

  auto s = sections(db);
  // Type numbers as stored: 3 manager, 4 variable class, 5 class, 6 map. Managers come first, then
  // each class with its own sections.
  const uint32_t types[] = {3, 3, 5, 6, 5, 4, 6, 5, 6};
  ASSERT_EQ(s.size(), 9u);
  size_t next = 80 + 16 * s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].type, types[i]) << i;
    EXPECT_EQ(size_t(s[i].p - h), next) << "back to back, section " << i;
    EXPECT_EQ(qk::get_le32(h + 80 + 16 * i + 12), 0u);
    next += s[i].len;
  }
  EXPECT_EQ(next, db.size());
  EXPECT_STREQ(reinterpret_cast<const char*>(s[0].p + 24), "A");
  EXPECT_EQ(qk::get_le16(s[0].p + 4), 0);
  EXPECT_EQ(qk::get_le16(s[1].p + 4), 1);
  // Classes in input order a, b, c: ids 3, 12, 4464; maps carry class and manager.
  EXPECT_EQ(qk::get_le16(s[2].p + 208), 3);
  EXPECT_EQ(qk::get_le16(s[3].p + 4), 3);
  EXPECT_EQ(qk::get_le16(s[3].p + 6), 0);
  EXPECT_EQ(qk::get_le16(s[4].p + 208), 12);
  const uint8_t* members = s[5].p + 40 + 8;
  // The input had 0x0001 and 0x7777 in the upper halves; both must be replaced by 12, giving
  // 0x000c0002 and 0x000c800a.
  EXPECT_EQ(qk::get_le32(members), (12u << 16) | 2) << "class id in bits 16-31";
  EXPECT_EQ(qk::get_le32(members + 4), (12u << 16) | 0x800a);
  EXPECT_EQ(qk::get_le16(s[6].p + 6), 1);
  EXPECT_EQ(qk::get_le16(s[7].p + 208), 4464);
  EXPECT_EQ(qk::get_le16(s[8].p + 4), 4464);
  EXPECT_EQ(qk::get_le16(s[8].p + 6), 0) << "the third input shares manager A";
}

// Works on copies of one output: the stored sum is first shown to equal db_checksum, so
// recomputing that over a changed copy tells which bytes count.
TEST_F(Catasm, ChecksumCoversEverythingButTheTimeStamp) {
  put("a.cdef", good_input("C.One", "A"));
  map("C.One 1\n");
  ASSERT_EQ(assemble().status, 0);
  Bytes db = output();
  uint32_t sum = qk::get_le32(db.data() + 4);
  ASSERT_EQ(sum, db_checksum(db));
  for (size_t off : {size_t(16), size_t(20)}) {
    Bytes m = db;
    m[off] ^= 0xff;
    EXPECT_EQ(db_checksum(m), sum) << off;
  }
  for (size_t off :
       {size_t(0), size_t(8), size_t(12), size_t(24), size_t(28), size_t(80), db.size() - 1}) {
    Bytes m = db;
    m[off] ^= 0x01;
    EXPECT_NE(db_checksum(m), sum) << off;
  }
}

// Every exit status with its message on standard error.
TEST_F(Catasm, ExitStatusesAndMessages) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> inputs;
    std::string map;  // "" with no file
    int status;
    std::string err;  // %D is the input directory, %O the output path
  };
  Bytes empty;
  // The inputs from here to two_maps each break a rule of processCdbMap but carry a valid
  // checksum, so they get past cdbIsValid.
  Bytes two_classes = make_input({class_sec("C"), class_sec("C"), mgr_sec("M"), map_sec()});
  Bytes two_mgrs = make_input({class_sec("C"), mgr_sec("M"), mgr_sec("N"), map_sec()});
  Bytes mgr_first = make_input({mgr_sec("M"), class_sec("C"), map_sec()});
  Bytes var_first = make_input({var_sec({}), class_sec("C"), mgr_sec("M"), map_sec()});
  Bytes map_first = make_input({map_sec(), class_sec("C"), mgr_sec("M")});
  Bytes map_before_mgr = make_input({class_sec("C"), map_sec(), mgr_sec("M")});
  Bytes no_map = make_input({class_sec("C"), mgr_sec("M")});
  Bytes two_maps = make_input({class_sec("C"), mgr_sec("M"), map_sec(), map_sec()});
  Bytes bad_sum = good_input("C", "M");
  // Byte 100 is in the second table entry (96 to 111). It is changed after the checksum was
  // computed, so the sum fails before the entry is looked at.
  bad_sum[100] ^= 1;
  const std::string inv = "Invalid input CDB (found ";
  // The over-long map line has 4 + 1020 = 1024 characters, above the limit of 1022. In the case
  // with the empty line the valid "C 1" before it does not save the map.
  const Case cases[] = {
      {"written", {{"c.cdef", good_input("C", "M")}}, "C 1\n", 0, ""},
      {"map missing", {}, "", 1, "Could not open class id map file (%M).  Exiting....\n"},
      {"map empty",
       {{"c.cdef", good_input("C", "M")}},
       "# only a comment\n",
       2,
       "No class id map.  Exiting....\n"},
      {"map empty line",
       {{"c.cdef", good_input("C", "M")}},
       "C 1\n\nD 2\n",
       2,
       "No class id map.  Exiting....\n"},
      {"map one word",
       {{"c.cdef", good_input("C", "M")}},
       "C\n",
       2,
       "No class id map.  Exiting....\n"},
      {"map line too long",
       {},
       "C 1 " + std::string(1020, 'x') + "\n",
       2,
       "No class id map.  Exiting....\n"},
      {"empty input",
       {{"c.cdef", empty}},
       "C 1\n",
       4,
       "Could not mmap file(%D/c.cdef).  Exiting....\n"},
      {"manager before class",
       {{"c.cdef", mgr_first}},
       "C 1\n",
       5,
       inv + "RSRC_MGR dsect before CLASS dsect).  Exiting....\n"},
      {"variable class first",
       {{"c.cdef", var_first}},
       "C 1\n",
       6,
       inv + "VAR_CLASS dsect before CLASS dsect).  Exiting....\n"},
      {"map first",
       {{"c.cdef", map_first}},
       "C 1\n",
       7,
       inv + "CMMAP dsect before CLASS dsect).  Exiting....\n"},
      {"map before manager",
       {{"c.cdef", map_before_mgr}},
       "C 1\n",
       8,
       inv + "CMMAP dsect before RSRC_MGR dsect).  Exiting....\n"},
      {"two classes",
       {{"c.cdef", two_classes}},
       "C 1\n",
       9,
       inv + "multiple class dsects).  Exiting....\n"},
      {"two managers",
       {{"c.cdef", two_mgrs}},
       "C 1\n",
       10,
       inv + "multiple resource manager dsects).  Exiting....\n"},
      {"nothing valid",
       {{"c.cdef", bad_sum}},
       "C 1\n",
       11,
       "Skipping invalid input file (%D/c.cdef):  invalid checksum.\nNo input class dsects found.  "
       "Exiting....\n"},
      {"no directory", {}, "C 1\n", 11, "No input class dsects found.  Exiting....\n"},
      {"no map section",
       {{"c.cdef", no_map}},
       "C 1\n",
       13,
       "Invalid input CDB (missing CMMAP dsect).  Exiting....\n"},
      {"two map sections",
       {{"c.cdef", two_maps}},
       "C 1\n",
       14,
       inv + "duplicate CMMAP dsects).  Exiting....\n"},
  };
  for (const auto& k : cases) {
    // A fresh root for each case, so the check for assembled.cdb cannot see a file of an earlier
    // case.
    TempRoot r;
    std::string d = r.dir() + "/defs", m = r.dir() + "/ids";
    // One case leaves the directory out: opendir fails, catasm passes over it and then finds no
    // classes.
    if (!k.inputs.empty() || k.name != std::string("no directory")) ::mkdir(d.c_str(), 0755);
    for (const auto& [f, b] : k.inputs)
      ASSERT_TRUE(qk::testing::write_file(d + "/" + f, std::string(b.begin(), b.end())));
    // An empty text means that no map file is made, so opening it fails.
    if (!k.map.empty()) {
      ASSERT_TRUE(qk::testing::write_file(m, k.map));
    }
    Outcome got =
        run(qk::testing::bin_dir() + "/catasm", {m},
            {{"QOR_CATASM_INPUT_DIRECTORY", d}, {"QOR_CATASM_OUTPUT_DIRECTORY", r.dir()}});
    std::string want = k.err;
    for (auto [tok, val] : {std::pair<std::string, std::string>{"%D", d}, {"%M", m}})
      for (size_t at; (at = want.find(tok)) != std::string::npos;) want.replace(at, 2, val);
    EXPECT_EQ(got.status, k.status) << k.name << ": " << got.err;
    EXPECT_EQ(got.err, want) << k.name;
    struct stat st {};
    // The output exists exactly when the run succeeded: the failures in this table end the run
    // before the output file is opened.
    EXPECT_EQ(::stat((r.dir() + "/assembled.cdb").c_str(), &st) == 0, k.status == 0) << k.name;
  }
}

TEST_F(Catasm, OutputThatCannotBeMapped) {
  put("c.cdef", good_input("C", "M"));
  map("C 1\n");
  // A directory that does not exist: status 4. The full device: the disk is full, status 16.
  struct Case {
    std::string out_dir, name;
    int status;
  };
  // Nothing can be created in a missing directory; writes to /dev/full fail with ENOSPC, the error
  // that leads to status 16.
  const Case cases[] = {{root_.dir() + "/none", "vk.cdb", 4}, {"/dev", "full", 16}};
  for (const auto& k : cases) {
    Outcome r = run(qk::testing::bin_dir() + "/catasm", {map_path()},
                    {{"QOR_CATASM_INPUT_DIRECTORY", dir()},
                     {"QOR_CATASM_OUTPUT_DIRECTORY", k.out_dir},
                     {"QOR_CATASM_OUTPUT_FILENAME", k.name}});
    EXPECT_EQ(r.status, k.status) << k.out_dir;
    EXPECT_EQ(r.err, "Could not mmap file(" + k.out_dir + "/" + k.name + ").  Exiting....\n");
  }
}

TEST_F(Catasm, OutOfMemoryWhileListingCandidates) {
  put("c.cdef", good_input("C", "M"));
  map("C 1\n");
  const char* build = std::getenv("QK_BUILD");
  ASSERT_NE(build, nullptr);
  // Runs catasm_oom from the build tree in place of catasm. Status 15 comes without a message.
  Outcome r =
      run(std::string(build) + "/tests/catasm_oom", {map_path()},
          {{"QOR_CATASM_INPUT_DIRECTORY", dir()}, {"QOR_CATASM_OUTPUT_DIRECTORY", root_.dir()}});
  EXPECT_EQ(r.status, 15);
  EXPECT_EQ(r.err, "");
}

TEST_F(Catasm, ReadsTheMapFromStandardInput) {
  put("c.cdef", good_input("C", "M"));
  map("C 7\n");
  ::mkdir((root_.dir() + "/out").c_str(), 0755);
  // With no argument the map is taken from standard input, here the ids file; id 7 then shows up
  // as the highest class id at offset 30.
  Outcome r = run(qk::testing::bin_dir() + "/catasm", {},
                  {{"QOR_CATASM_INPUT_DIRECTORY", dir()},
                   {"QOR_CATASM_OUTPUT_DIRECTORY", root_.dir() + "/out"},
                   {"QOR_CATASM_OUTPUT_FILENAME", "vk.cdb"}},
                  map_path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(qk::get_le16(output().data() + 30), 7);
}

// Inputs that fail rules 1 to 4 or break a bound are skipped with their reason; the rest are
// assembled.
TEST_F(Catasm, SkipsInvalidInputsWithTheirReason) {
  Bytes short79(79, 0);
  Bytes bad_format = good_input("C", "M");
  bad_format[8] = 0;
  refresh_checksum(bad_format);
  Bytes long_len = good_input("C", "M");
  qk::put_le32(long_len.data(), uint32_t(long_len.size() - 3));  // span would pass the end
  refresh_checksum(long_len);
  Bytes past_end = good_input("C", "M");
  qk::put_le32(past_end.data() + 80 + 4, uint32_t(past_end.size()));  // class section offset
  refresh_checksum(past_end);
  Bytes name_out = good_input("C", "M");
  // Offset 84 holds the class section's offset, so this sets the name offset in the class head;
  // 0x10000 lies past the section's length.
  qk::put_le32(name_out.data() + qk::get_le32(name_out.data() + 84) + cdb::kClsNameOff, 0x10000);
  refresh_checksum(name_out);
  Bytes table_past = good_input("C", "M");
  // A table of 1000 entries needs 80 + 1000 * 16 = 16080 bytes, more than the file has.
  qk::put_le32(table_past.data() + 24, 1000);
  refresh_checksum(table_past);
  put("a1.cdef", Bytes(short79));
  put("a2.cdef", bad_format);
  put("a3.cdef", long_len);
  put("a4.cdef", past_end);
  put("a5.cdef", name_out);
  put("a6.cdef", table_past);
  // The one input here that is both valid and listed, hence the three sections expected below.
  put("b.cdef", good_input("C", "M"));
  put("c.cdef", good_input("Unlisted", "M"));
  map("C 1\n");
  Outcome r = assemble();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string s = "Skipping invalid input file (" + dir() + "/";
  EXPECT_EQ(r.err, s + "a1.cdef):  filesize is less than sizeof(qor_cdb_header).\n" + s +
                       "a2.cdef):  invalid cdb_hdr_format.\n" + s +
                       "a3.cdef):  cdb_hdr_length is greater than the actual file size.\n" + s +
                       "a4.cdef):  section 0 extends past the end of the file.\n" + s +
                       "a5.cdef):  section 0 has a field outside the section.\n" + s +
                       "a6.cdef):  section table extends past the end of the file.\n" +
                       "Skipping cdb(" + dir() + "/c.cdef):  not defined in class id map.\n");
  EXPECT_EQ(sections(output()).size(), 3u);
}

TEST_F(Catasm, ChoosesCandidatesByNameAcrossDirectories) {
  // Same name in two directories: the first directory wins. Names with ".cdef" twice or not at
  // the end are no candidates. Upper case sorts before lower case.
  put("x.cdef", good_input("Second", "M"), "d1");
  put("x.cdef", good_input("Other", "M"), "d2");
  put("B.cdef", good_input("First", "M"), "d2");
  put("y.cdef.cdef", good_input("Other", "M"), "d1");
  put("z.cdef.old", good_input("Other", "M"), "d1");
  ::mkdir((dir("d1") + "/dir.cdef").c_str(), 0755);
  // Other is listed too, so a wrongly chosen file would appear as a class instead of being skipped
  // as unlisted.
  map("First 1\nSecond 2\nOther 3\n");
  // Empty pieces and the trailing "/" of d1 have to vanish from the list. The directory dir.cdef
  // passes the name test but is not a regular file, so it is dropped without a message.
  Outcome r = assemble(":" + dir("d1") + "/::" + dir("d2") + ":");
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes db = output();
  auto s = sections(db);
  std::vector<std::string> classes;
  for (const auto& x : s)
    if (x.type == cdb::DSECT_CLASS)
      classes.push_back(reinterpret_cast<const char*>(x.p + qk::get_le32(x.p + 160)));
  EXPECT_EQ(classes, (std::vector<std::string>{"First", "Second"}));
}

TEST_F(Catasm, MapLastLineWithoutLineEndIsLost) {
  put("c.cdef", good_input("C", "M"));
  // Only "D 1" has its line end, so C is not listed and no class is left, which gives status 11.
  map("D 1\nC 2");
  Outcome r = assemble();
  EXPECT_EQ(r.status, 11);
  EXPECT_EQ(r.err, "Skipping cdb(" + dir() +
                       "/c.cdef):  not defined in class id map.\n"
                       "No input class dsects found.  Exiting....\n");
}

TEST_F(Catasm, LongerExistingOutputIsCut) {
  put("c.cdef", good_input("C", "M"));
  map("C 1\n");
  ASSERT_TRUE(qk::testing::write_file(out_path(), std::string(100000, 'x')));
  ASSERT_EQ(assemble().status, 0);
  Bytes db = output();
  EXPECT_EQ(db.size(), qk::get_le32(db.data()) + 4);
  // One input with one class and one manager gives an output of the input's size: a header, three
  // table entries and the same sections, with only field values changed.
  EXPECT_EQ(db.size(), good_input("C", "M").size());
  EXPECT_EQ(qk::get_le32(db.data() + 4), db_checksum(db));
  struct stat st {};
  ASSERT_EQ(::stat(out_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Catasm, NewOutputFileIsCreatedWithMode0644AndTheExactSize) {
  put("c.cdef", good_input("C", "M"));
  map("C 1\n");
  // The child inherits this umask. A file merely created with mode 0644 would end up 0600 under
  // it, so the expected 0644 has to be set regardless of the umask.
  mode_t old = ::umask(077);
  Outcome r = assemble();
  ::umask(old);
  // The old umask is back before the first assertion, so a failure cannot leave it changed for
  // later tests.
  ASSERT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(out_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(size_t(st.st_size), output().size());
}

// The shipped class sources, through the generator the build uses and this assembler: the
// staged database the build made is what catasm writes now.
TEST_F(Catasm, AssemblesTheShippedClassDefinitions) {
  const char* build = std::getenv("QK_BUILD");
  ASSERT_NE(build, nullptr);
  std::string rmdefs = std::string(build) + "/stage/usr/sbin/talm/cfg/rmdefs";
  Outcome r = run(qk::testing::bin_dir() + "/catasm",
                  {std::string(build) + "/stage/usr/sbin/talm/cfg/qk_class_ids"},
                  {{"QOR_CATASM_INPUT_DIRECTORY", rmdefs},
                   {"QOR_CATASM_OUTPUT_DIRECTORY", root_.dir()},
                   {"QOR_CATASM_OUTPUT_FILENAME", "vk.cdb"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string s = qk::testing::read_file(root_.dir() + "/vk.cdb");
  Bytes db(s.begin(), s.end());
  ASSERT_GE(db.size(), 80u);
  EXPECT_EQ(qk::get_le32(db.data()), db.size() - 4);
  EXPECT_EQ(qk::get_le32(db.data() + 4), db_checksum(db));
  EXPECT_EQ(qk::get_le16(db.data() + 28), 7) << "eight managers";
  // Class ids come from the map, not from counting: there are 27 classes, but the highest id is
  // 46.
  EXPECT_EQ(qk::get_le16(db.data() + 30), 46);
  int classes = 0, managers = 0;
  for (const auto& x : sections(db)) {
    classes += x.type == cdb::DSECT_CLASS;
    managers += x.type == cdb::DSECT_RSRC_MGR;
  }
  EXPECT_EQ(classes, 27);
  EXPECT_EQ(managers, 8);

  std::string staged = qk::testing::read_file(std::string(build) + "/stage/var/qk/IW/cfg/vk.cdb");
  ASSERT_EQ(staged.size(), s.size());
  // Equal but for the time stamp (and so the checksum word, which excludes it).
  for (size_t i = 0; i < s.size(); ++i) {
    if (i < 4 || i >= 24) {
      ASSERT_EQ(staged[i], s[i]) << i;
    }
  }
}

}  // namespace
