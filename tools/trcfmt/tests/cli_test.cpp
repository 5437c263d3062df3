// The trcfmt command against real trace files: files written by a traced program with many
// threads, files built by hand, live writers followed and stopped by a signal, a second
// reader, damaged files, and the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/node.h"
#include "testing/temp_root.h"
#include "tools/trcfmt/tests/trace_builder.h"

namespace {

using qk::testing::read_file;
using qk::testing::run_program;
using qk::testing::RunResult;
using qk::testing::write_file;
using trc::testing::Image;
using trc::testing::Slot;

std::string bin(const std::string& name) { return qk::testing::program(name); }

// A program running beside the test, its standard output read as it comes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        bool read_out = true) {
    int p[2] = {-1, -1};
    if (read_out && pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (read_out) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
      } else {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
      }
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (read_out) {
      close(p[1]);
      out_ = p[0];
    }
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  // Reads what the child writes until pred holds for all read so far, or the time is up.
  bool read_until(const std::function<bool(const std::string&)>& pred, int timeout_ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!pred(out)) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (waited >= timeout_ms) return false;
      struct pollfd pf = {out_, POLLIN, 0};
      if (poll(&pf, 1, int(timeout_ms - waited)) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return pred(out);
      out.append(buf, size_t(n));
    }
    return true;
  }
  void drain(int timeout_ms) {
    read_until([](const std::string&) { return false; }, timeout_ms);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, 128 + signal, or -1 when it does not end in time.
  int wait(int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        done_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }
  std::string out;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool done_ = false;
};

// Templates for the test writer's records (trace point 100 + kind; see tr_test_writer).
const char kTemplates[] =
    "# templates of the test writer\n"
    "100 \"anchor k=%u j=%u\"\n"
    "101 \"one j=%u\"\n"
    "102 \"wide j=%llu\"\n"
    "103 \"pair k=%llu j=%llu\"\n"
    "104 \"array k=%u j=%u rest %u %u %u\"\n"
    "105 \"array64 k=%llu j=%llu rest %llu\"\n"
    "106 \"data %s\"\n"
    "106:1 \"block k=%u j=%u\"\n"
    "107 \"strings %s / %s\"\n"
    "109 \"fmt %s\"\n"
    "110 \"error %d from %s line j=%d file %s: %s\"\n"
    "111 \"point\"\n";

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    tpl_dir = root("/tpl");
    ASSERT_TRUE(write_file(tpl_dir + "/_TST.tpl", kTemplates));
    trace = root("/var/qk/IW/log/test/trace");
    setenv("TZ", "UTC", 1);
    tzset();
  }
  RunResult trcfmt(std::vector<std::string> args) {
    args.insert(args.begin(), bin("trcfmt"));
    return run_program(args, 30000, {"TZ=UTC"});
  }
  RunResult writer(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("tr_test_writer"), "-f", "/var/qk/IW/log/test/trace"});
    return run_program(args, 30000, {"QK_ROOT=" + root.dir()});
  }
  uint32_t header_word(const std::string& path, size_t off) {
    std::string f = read_file(path);
    return f.size() >= off + 4 ? qk::get_h32(reinterpret_cast<const uint8_t*>(f.data()) + off) : 0;
  }
  qk::testing::TempRoot root;
  std::string tpl_dir, trace;
};

// The value of "j" in each record the writer made with a j, per thread id, in printed order.
std::map<int, std::vector<long>> j_by_thread(const std::string& out) {
  std::map<int, std::vector<long>> m;
  std::regex line(R"(T\(\s*(\d+)\)\s+(.*))");
  std::regex jre(R"(j=(\d+))");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch mt, mj;
    if (!std::regex_search(l, mt, line)) continue;
    std::string text = mt[2];
    if (std::regex_search(text, mj, jre)) m[std::stoi(mt[1])].push_back(std::stol(mj[1]));
  }
  return m;
}

TEST_F(Cli, EveryKindFromManyThreadsWrappedAndPrintedInOrder) {
  const int kThreads = 4, kEach = 601;  // the last record, j = 600, is an anchor
  // The threads go in step so that they interleave and each keeps a tail.
  RunResult w = writer({"-s", "32768", "-t", std::to_string(kThreads), "-n",
                        std::to_string(kEach), "-d", "50", "-b"});
  ASSERT_EQ(w.status, 0) << w.err;
  RunResult r = trcfmt({"-t", tpl_dir, "-o", "i", trace});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\tProgram Name: tr_test_writer\n"), std::string::npos) << r.out;
  // Every kind, through its template (the text and printf records have none).
  for (const char* text : {"anchor k=", "one j=", "wide j=", "pair k=", "array k=", "array64 k=",
                           "data k=", "block k=", "strings strings / k=", "printf k=", "fmt fmt k=",
                           "error 7 from record line j=", " point\n"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  EXPECT_NE(r.out.find("file tr_test_writer.cpp: Thing k="), std::string::npos);
  EXPECT_EQ(r.out.find("id=0x"), std::string::npos) << "a record printed raw";
  // The ring wrapped: the oldest records and the start record are gone.
  EXPECT_EQ(r.out.find("Trace Started"), std::string::npos);
  // Each thread's records: consecutive j values (less the records without one), ending at
  // the last one written. The data record carries j twice (text and block).
  auto m = j_by_thread(r.out);
  ASSERT_EQ(m.size(), size_t(kThreads));
  for (auto& [tid, js] : m) {
    js.erase(std::unique(js.begin(), js.end()), js.end());
    ASSERT_FALSE(js.empty());
    EXPECT_GT(js.front(), 0) << "thread " << tid << " kept its oldest record";
    EXPECT_EQ(js.back(), kEach - 1) << "thread " << tid;
    for (size_t i = 1; i < js.size(); ++i) {
      long step = js[i] - js[i - 1];
      bool skipped_point = step == 2 && js[i - 1] % 12 == 10;
      EXPECT_TRUE(step == 1 || skipped_point)
          << "thread " << tid << ": " << js[i - 1] << " then " << js[i];
    }
  }
}

TEST_F(Cli, RawOptionAndFieldsAndBrief) {
  ASSERT_EQ(writer({"-t", "1", "-n", "12"}).status, 0);
  RunResult raw = trcfmt({"-r", "-t", tpl_dir, "-o", "ddfcs", trace});
  ASSERT_EQ(raw.status, 0);
  EXPECT_NE(raw.out.find("id=0x00000064 val1=0x00000001 val2=0x00000000"), std::string::npos);
  EXPECT_EQ(raw.out.find("anchor"), std::string::npos);
  // "ddfcs": the date once, then type, component and sequence.
  std::regex prefix(R"(\n \d\d/\d\d/\d\d  5 _TST 0x[0-9a-f]{8} id=0x00000064)");
  EXPECT_TRUE(std::regex_search(raw.out, prefix)) << raw.out;

  RunResult brief = trcfmt({"-b", "-t", tpl_dir, "-o", "", trace});
  EXPECT_NE(brief.out.find("\n data k=1 j=6\n"), std::string::npos) << brief.out;
  EXPECT_EQ(brief.out.find("block k="), std::string::npos);
  RunResult full = trcfmt({"-t", tpl_dir, "-o", "", trace});
  EXPECT_NE(full.out.find("\n data k=1 j=6\n block k=1 j=6\n"), std::string::npos) << full.out;
}

TEST_F(Cli, TemplatePathFromTheEnvironment) {
  ASSERT_EQ(writer({"-t", "1", "-n", "3"}).status, 0);
  RunResult none = trcfmt({trace});
  EXPECT_NE(none.out.find("id=0x00000064"), std::string::npos);
  RunResult env =
      run_program({bin("trcfmt"), trace}, 30000, {"QK_TR_TEMPLATE_PATH=/nowhere:" + tpl_dir});
  EXPECT_NE(env.out.find("anchor k=1 j=0"), std::string::npos) << env.out;
}

TEST_F(Cli, TwoFilesMergeByTime) {
  // File a: records at 10, 20 and 30 s; file b: at 5, 20 and 25 s. Equal times: the file
  // named later comes first.
  auto build = [&](const std::string& name, std::vector<std::pair<int, const char*>> recs) {
    Image img(4096);
    uint32_t seq = 2;
    for (auto& [sec, text] : recs) {
      img.add(Slot::text(seq, text, "_TST", 1, sec).done());
      seq += 2;
    }
    img.write_offset(img.fill());
    std::string path = root("/" + name);
    write_file(path, img.str());
    return path;
  };
  std::string a = build("a", {{10, "a10"}, {20, "a20"}, {30, "a30"}});
  std::string b = build("b", {{5, "b5"}, {20, "b20"}, {25, "b25"}});
  RunResult r = trcfmt({"-o", "t", a, b});
  ASSERT_EQ(r.status, 0);
  std::string want =
      "[01] 00:00:05.000000  b5\n"
      "[00] 00:00:10.000000  a10\n"
      "[01] 00:00:20.000000  b20\n"
      "[00] 00:00:20.000000  a20\n"
      "[01] 00:00:25.000000  b25\n"
      "[00] 00:00:30.000000  a30\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Filename: " + a), std::string::npos);
  EXPECT_NE(r.out.find("Filename: " + b), std::string::npos);
}

TEST_F(Cli, TwoLiveWritersMergeIntoOneTimeline) {
  std::string second = root("/var/qk/IW/log/test/second");
  Child w1({bin("tr_test_writer"), "-f", trace, "-t", "2", "-n", "400", "-d", "200"}, {}, false);
  Child w2({bin("tr_test_writer"), "-f", second, "-t", "2", "-n", "400", "-d", "200", "-c", "_TS2"},
           {}, false);
  ASSERT_EQ(w1.wait(20000), 0);
  ASSERT_EQ(w2.wait(20000), 0);
  RunResult r = trcfmt({"-o", "t", trace, second});
  ASSERT_EQ(r.status, 0);
  std::regex stamp(R"(^\[0[01]\] (\d\d):(\d\d):(\d\d)\.(\d{6}))");
  std::istringstream in(r.out);
  std::string l;
  long long last = -1;
  size_t lines[2] = {0, 0};
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, stamp)) continue;
    long long t = ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000000 +
                  std::stoll(m[4]);
    EXPECT_GE(t, last) << l;
    last = t;
    ++lines[l[2] - '0'];
  }
  EXPECT_GT(lines[0], 800u);
  EXPECT_GT(lines[1], 800u);
}

TEST_F(Cli, FollowsALiveWriterAndStopsCleanlyOnASignal) {
  Child w({bin("tr_test_writer"), "-f", trace, "-t", "2", "-F", "-d", "1000"});
  ASSERT_TRUE(w.read_until(
      [](const std::string& s) { return s.find("ready") != std::string::npos; }, 10000));
  usleep(100 * 1000);
  Child f({bin("trcfmt"), "-f", "-t", tpl_dir, "-o", "i", trace}, {"TZ=UTC"});
  // New records keep coming while it follows.
  ASSERT_TRUE(f.read_until(
      [](const std::string& s) {
        auto m = j_by_thread(s);
        size_t n = 0;
        for (auto& [t, js] : m) n += js.size();
        return n > 300;
      },
      20000))
      << f.out;
  EXPECT_EQ(header_word(trace, qk::tr::kHdrAttach), 0u);
  EXPECT_NE(header_word(trace, qk::tr::kHdrReaderSeq), qk::tr::kNoReader);
  f.signal(SIGINT);
  EXPECT_EQ(f.wait(5000), 0);
  f.drain(200);
  EXPECT_EQ(header_word(trace, qk::tr::kHdrReaderSeq), qk::tr::kNoReader);
  EXPECT_EQ(header_word(trace, qk::tr::kHdrAttach), 0u);
  // It started at the last record (not at the start record) and lost nothing after it.
  EXPECT_EQ(f.out.find("Trace Started"), std::string::npos);
  EXPECT_EQ(f.out.find("2625-152"), std::string::npos);
  // Nothing is missing from where it started (a writer that had to drop records while the
  // report held the ring says so, and nothing is missing after that note).
  size_t note = f.out.find("trace records were dropped while a reader held the ring");
  auto m = j_by_thread(note == std::string::npos ? f.out : f.out.substr(note));
  EXPECT_EQ(m.size(), 2u);
  for (auto& [tid, js] : m) {
    js.erase(std::unique(js.begin(), js.end()), js.end());
    for (size_t i = 1; i < js.size(); ++i) {
      long step = js[i] - js[i - 1];
      EXPECT_TRUE(step == 1 || (step == 2 && js[i - 1] % 12 == 10))
          << "thread " << tid << ": " << js[i - 1] << " then " << js[i];
    }
  }
  // The writer is still well.
  w.signal(SIGTERM);
  EXPECT_TRUE(
      w.read_until([](const std::string& s) { return s.find("done") != std::string::npos; }, 5000));
  EXPECT_EQ(w.wait(5000), 0);
}

TEST_F(Cli, FileCutShortUnderAFollowingReaderEndsOnlyThatFile) {
  ASSERT_EQ(writer({"-s", "65536", "-t", "1", "-n", "100"}).status, 0);
  Child f({bin("trcfmt"), "-f", trace});
  ASSERT_TRUE(f.read_until(
      [](const std::string& s) { return s.find("Machine Id") != std::string::npos; }, 10000));
  usleep(200 * 1000);
  // The mapping now reaches past the end of the file: reading it faults.
  ASSERT_EQ(truncate(trace.c_str(), 100), 0);
  usleep(300 * 1000);
  f.signal(SIGINT);
  EXPECT_EQ(f.wait(5000), 0);
}

TEST_F(Cli, SecondReaderOfAnAttachedFileIsTurnedAway) {
  ASSERT_EQ(writer({"-t", "1", "-n", "5"}).status, 0);
  Child first({bin("trcfmt"), "-f", trace});
  ASSERT_TRUE(first.read_until(
      [](const std::string& s) { return s.find("Machine Id") != std::string::npos; }, 10000));
  RunResult second = trcfmt({trace});
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.out.find(": 2625-161 Trace file \"" + trace + "\" is already in use.\n"),
            std::string::npos)
      << second.out << second.err;
  EXPECT_EQ(second.out.find("Machine Id"), std::string::npos);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(5000), 0);
  EXPECT_EQ(header_word(trace, qk::tr::kHdrReaderSeq), qk::tr::kNoReader);
}

TEST_F(Cli, PrinterFallingBehindMarksTheGapAndGoesOn) {
  Child w({bin("tr_test_writer"), "-f", trace, "-s", "4096", "-t", "1", "-F"});
  // The file exists once the first record is written.
  ASSERT_TRUE(w.read_until(
      [](const std::string& s) { return s.find("ready") != std::string::npos; }, 10000));
  Child f({bin("trcfmt"), "-f", "-r", trace});
  auto marked = [](const std::string& s) {
    size_t at = s.find("2625-152 Unable to keep up with program being traced");
    return at != std::string::npos && s.find("id=0x", at) != std::string::npos;
  };
  // Not reading, the pipe fills and the printer stalls; the reader does not, and once it holds
  // more than it can keep it marks the gap. How long that takes is the writer's speed, which a
  // busy machine decides: each stall is twice the one before until the gap is marked.
  bool seen = false;
  for (int stall_ms = 1500; stall_ms <= 24000 && !seen; stall_ms *= 2) {
    usleep(useconds_t(stall_ms) * 1000);
    seen = f.read_until(marked, 2000);
  }
  ASSERT_TRUE(seen) << f.out.substr(0, 2000);
  f.signal(SIGINT);
  EXPECT_EQ(f.wait(5000), 0);
}

// A following report that stops reading for longer than the writer waits for it is passed over:
// the writer goes on over what it had still to read. Once it reads on, it keeps up with the
// writer again, instead of the writer taking it for a reader that reads nothing and dropping
// nearly every record from then on.
TEST_F(Cli, AFollowingReaderThatWasPassedOverKeepsUpAgainOnceItReadsOn) {
  Child w({bin("tr_test_writer"), "-f", trace, "-s", "4096", "-t", "1", "-F", "-d", "1000"});
  ASSERT_TRUE(w.read_until(
      [](const std::string& s) { return s.find("ready") != std::string::npos; }, 10000));
  Child f({bin("trcfmt"), "-f", "-t", tpl_dir, "-o", "i", trace}, {"TZ=UTC"});
  auto records = [](const std::string& s) {
    size_t n = 0;
    for (auto& [tid, js] : j_by_thread(s)) n += js.size();
    return n;
  };
  ASSERT_TRUE(f.read_until([&](const std::string& s) { return records(s) > 20; }, 10000))
      << f.out;
  // The ring holds about 80 records, a tenth of a second of writing; the writer waits a second
  // for a reader that does not read.
  f.signal(SIGSTOP);
  usleep(2500 * 1000);
  f.signal(SIGCONT);
  size_t mark = f.out.size();
  // What it had read and the ring's records come first, then the writer's new ones, as fast as
  // the writer makes them (a reader taken for one that reads nothing got one a second).
  EXPECT_TRUE(f.read_until(
      [&](const std::string& s) { return records(s.substr(mark)) >= 400; }, 20000))
      << records(f.out.substr(mark)) << " records after the pause\n"
      << f.out.substr(mark, 2000);
  f.signal(SIGINT);
  EXPECT_EQ(f.wait(5000), 0);
  w.signal(SIGTERM);
  EXPECT_TRUE(
      w.read_until([](const std::string& s) { return s.find("done") != std::string::npos; }, 5000));
  EXPECT_EQ(w.wait(5000), 0);
}

TEST_F(Cli, DamagedAndUnusableFilesGiveTheirMessages) {
  ASSERT_EQ(writer({"-s", "8192", "-t", "1", "-n", "40"}).status, 0);
  std::string good = read_file(trace);
  ASSERT_EQ(good.size(), 8192u);
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the operand
    const char* out;                    // expected on standard output, or null
    const char* err;                    // expected on standard error, or null
    bool sys = false;  // a system-error message: the whole line is cut at 128 bytes
  };
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::string p = root("/" + name);
    write_file(p, bytes);
    return p;
  };
  const Case cases[] = {
      {"intact", [&] { return file("ok", good); }, "anchor k=1 j=36", nullptr},
      {"truncated", [&] { return file("cut", good.substr(0, 5000)); }, nullptr,
       "2625-107 File \"%s\" is not a valid trace file.\n"},
      {"tiny", [&] { return file("tiny", good.substr(0, 50)); }, nullptr,
       "2625-105 File \"%s\" is too small to be a trace file.\n"},
      {"not a trace file", [&] { return file("text", std::string(8192, 'x')); }, nullptr,
       "2625-107"},
      {"damaged slot",
       [&] {
         std::string d = good;
         // The sixth slot of the area gets a length that runs past the end of the file.
         uint32_t off = qk::tr::kHeaderSize;
         for (int i = 0; i < 5; ++i)
           off += qk::get_h32(reinterpret_cast<const uint8_t*>(d.data()) + off);
         qk::put_h32(reinterpret_cast<uint8_t*>(d.data()) + off, 0x7ffffff0);
         return file("slot", d);
       },
       "anchor k=1 j=0", "Bad trace file, last record extends beyond end of file"},
      {"missing", [&] { return root("/none"); }, nullptr,
       "2625-101 Filename \"%s\" is not accessible, No such file or directory\n", true},
      {"a directory", [&] { return root("/tpl"); }, nullptr,
       "2625-102 Error opening file \"%s\", Is a directory\n", true},
  };
  for (const Case& c : cases) {
    std::string operand = c.make();
    RunResult r = trcfmt({"-t", tpl_dir, operand});
    EXPECT_EQ(r.status, 0) << c.name;
    auto fill = [&](const char* pattern) {
      std::string s = pattern;
      size_t at = s.find("%s");
      if (at != std::string::npos) s.replace(at, 2, operand);
      return s;
    };
    if (c.out) {
      EXPECT_NE(r.out.find(fill(c.out)), std::string::npos) << c.name << "\n" << r.out;
    }
    if (c.err && c.sys) {
      // The whole line, however long the path: nothing cut off.
      std::string line = bin("trcfmt") + ": " + fill(c.err);
      EXPECT_NE(r.err.find(line), std::string::npos) << c.name << "\n" << r.err;
    } else if (c.err) {
      EXPECT_NE(r.err.find(fill(c.err)), std::string::npos) << c.name << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

TEST_F(Cli, UnreadableOperandsStopTheRunBeforeAnyFileIsOpened) {
  ASSERT_EQ(writer({"-t", "1", "-n", "3"}).status, 0);
  RunResult r = trcfmt({trace, root("/none1"), root("/none2")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("/none1\" is not accessible"), std::string::npos);
  EXPECT_NE(r.err.find("/none2\" is not accessible"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(Cli, CommandLineErrorsPrintTheUsage) {
  const std::string usage =
      "Usage: \n\n       trcfmt [-fhbr] [-o \"<dtic>\"] [-t <templatepath>] \n"
      "             [-s \"<start time>\"] filename ...\n\n";
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{}, nullptr},
      {{"-h", "x"}, nullptr},
      {{"-o", "dq", "x"}, nullptr},
      {{"-z", "x"}, "invalid option"},
      {{"-s", "+5", "x"}, "2625-153 Delta start time or record number is invalid.\n"},
      {{"-s", "25:99:00", "x"}, "2625-154 Start time is invalid.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = trcfmt(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage) << c.args.size();
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST_F(Cli, StartOptionAndFileTimes) {
  ASSERT_EQ(writer({"-t", "1", "-n", "24"}).status, 0);
  RunResult last = trcfmt({"-s", "-0r", "-t", tpl_dir, "-o", "", trace});
  EXPECT_NE(last.out.find("\n point\n"), std::string::npos) << last.out;
  EXPECT_EQ(last.out.find("anchor"), std::string::npos);
  RunResult from = trcfmt({"-s", "+3r", "-t", tpl_dir, "-o", "", trace});
  EXPECT_EQ(from.out.find("Trace Started"), std::string::npos);
  EXPECT_EQ(from.out.find("writer starts"), std::string::npos);
  EXPECT_NE(from.out.find("\n anchor k=1 j=0\n"), std::string::npos) << from.out;
  // Letting go of the file leaves its modification time at the newest record's.
  struct stat st;
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_nsec % 1000, 0);
  EXPECT_LE(std::abs(long(time(nullptr) - st.st_mtim.tv_sec)), 30);
}

TEST_F(Cli, WriterThatClosesItsDescriptorsKeepsTracing) {
  RunResult w = writer({"-x", "-t", "2", "-n", "30"});
  ASSERT_EQ(w.status, 0);
  RunResult r = trcfmt({"-t", tpl_dir, "-o", "i", trace});
  auto m = j_by_thread(r.out);
  ASSERT_EQ(m.size(), 2u);
  for (auto& [tid, js] : m) EXPECT_EQ(js.back(), 29) << tid;
}

}  // namespace
