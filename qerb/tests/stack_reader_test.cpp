// The stack reader on damaged and unusual stack files: header rules, the wrap-around walk,
// records that lie, and the identifier scan over several candidate files.
#include "qerb/core/stack_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"
#include "testing/temp_root.h"

namespace {

using namespace qerb;

// A stack image built byte by byte.
struct Image {
  std::vector<uint8_t> bytes;
  explicit Image(uint32_t size = 8192) : bytes(size, 0) {
    StackHeader h;
    h.file_size = size;
    encode_header(h, bytes.data());
  }
  void header(const StackHeader& h) { encode_header(h, bytes.data()); }
  StackHeader hdr() const {
    StackHeader h;
    h.version = qk::get_le32(bytes.data());
    h.records_start = qk::get_le32(bytes.data() + 4);
    h.write_pos = qk::get_le32(bytes.data() + 8);
    h.earliest_rec = qk::get_le32(bytes.data() + 12);
    h.file_size = qk::get_le32(bytes.data() + 16);
    h.has_wrapped = bytes[20];
    return h;
  }
  // Puts a record at `at`; returns the offset behind it.
  uint32_t put(uint32_t at, const std::vector<uint8_t>& rec) {
    std::memcpy(bytes.data() + at, rec.data(), rec.size());
    return at + uint32_t(rec.size());
  }
};

StackRecord record(const std::string& text) {
  StackRecord r;
  r.eid = std::string(42, 'e').replace(0, text.size() < 42 ? text.size() : 42, text);
  r.time = 1700000000;
  r.pname = "p";
  r.pid = 1;
  r.ppid = 1;
  r.default_text = text;
  return r;
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qk::make_dirs(stack_dir(), 01777), 0);
    out_ = std::tmpfile();
    set_report_streams(out_, out_);
  }
  void TearDown() override {
    set_report_streams(nullptr, nullptr);
    std::fclose(out_);
  }
  std::string output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  int open_image(const Image& img, const std::string& name = "img") {
    std::string path = stack_dir() + "/" + name;
    EXPECT_TRUE(qk::testing::write_file(
        path, std::string(reinterpret_cast<const char*>(img.bytes.data()), img.bytes.size())));
    int fd = -1;
    EXPECT_EQ(open_stack_file(name, &fd), 0);
    return fd;
  }
  // The default texts of the records a walk hands over, and its result.
  int walk(const Image& img, std::vector<std::string>* texts) {
    int fd = open_image(img);
    Catalog cat;
    int rc = walk_stack(
        0, nullptr, fd, false, cat,
        [&](std::span<const uint8_t> rec) {
          StackRecord r;
          if (decode_record(rec, &r) != RecDecode::kOk) return QERB_REC_CORRUPT;
          texts->push_back(r.default_text);
          return 0;
        },
        0);
    ::close(fd);
    return rc;
  }
  qk::testing::TempRoot root_;
  FILE* out_ = nullptr;
};

TEST_F(Reader, HeaderRules) {
  struct Case {
    const char* name;
    StackHeader h;
    bool ok;
  } cases[] = {
      {"version one", {0, 24, 24, 24, 8192, 0}, true},
      {"largest", {0, 16384, 16384, 16384, 16384, 1}, true},
      {"file size 8191", {0, 24, 24, 24, 8191, 0}, false},
      {"file size 16385", {0, 24, 24, 24, 16385, 0}, false},
      {"records start 23", {0, 23, 24, 24, 8192, 0}, false},
      {"write position 16385", {0, 24, 16385, 24, 8192, 0}, false},
      {"earliest record 23", {0, 24, 24, 23, 8192, 0}, false},
      {"wrapped 2", {0, 24, 24, 24, 8192, 2}, false},
      {"version word 3", {3, 24, 24, 24, 8192, 0}, false},
      {"version word 64", {64, 24, 24, 24, 8192, 0}, false},
      {"later format, unchecked", {16, 24, 24, 24, 100, 7}, true},
  };
  for (const auto& c : cases) {
    uint8_t b[kStackHeaderSize];
    encode_header(c.h, b);
    StackHeader out;
    EXPECT_EQ(decode_header(b, &out), c.ok) << c.name;
  }
  // A later format prints its own line in the control information.
  Image img;
  img.header({16, 24, 24, 24, 100, 0});
  int fd = open_image(img);
  Catalog cat;
  EXPECT_EQ(qb_dump_stack(0, nullptr, true, false, nullptr, false, fd, cat), 0);
  ::close(fd);
  EXPECT_NE(output().find("Stack Format Version Unknown - possibly future version\n"),
            std::string::npos);
}

TEST_F(Reader, WrapAroundWalk) {
  // Older records A, B at the end of the used area; newer C, D from the start.
  Image img;
  auto a = encode_record(record("A")), b = encode_record(record("B")),
       c = encode_record(record("C")), d = encode_record(record("D"));
  uint32_t start = 24;
  uint32_t after_c = img.put(start, c);
  uint32_t w = img.put(after_c, d);
  uint32_t e = 4000;
  uint32_t end = img.put(img.put(e, a), b);  // a zero word follows (the image is zeroed)
  img.header({0, start, w, e, 8192, 1});
  std::vector<std::string> t;
  EXPECT_EQ(walk(img, &t), 0);
  EXPECT_EQ(t, (std::vector<std::string>{"A", "B", "C", "D"}));

  // The walk goes back to the start only once: a second zero word ends it even before the
  // write position.
  img.header({0, start, 6000, e, 8192, 1});
  t.clear();
  EXPECT_EQ(walk(img, &t), 0);
  EXPECT_EQ(t, (std::vector<std::string>{"A", "B", "C", "D"}));

  // Not wrapped: from the oldest record to the write position; an empty stack gives nothing.
  Image lin;
  uint32_t p = lin.put(lin.put(24, a), b);
  lin.header({0, 24, p, 24, 8192, 0});
  t.clear();
  EXPECT_EQ(walk(lin, &t), 0);
  EXPECT_EQ(t, (std::vector<std::string>{"A", "B"}));
  Image empty;
  t.clear();
  EXPECT_EQ(walk(empty, &t), 0);
  EXPECT_TRUE(t.empty());
  (void)end;
}

TEST_F(Reader, DamagedRecordsEndTheWalkAsCorrupt) {
  auto good = encode_record(record("G"));
  struct Case {
    const char* name;
    std::vector<uint8_t> rec;  // placed after one good record
    int want;
    int search;  // the search walk checks the identifier before the rest: it may skip
  };
  ASSERT_GT(good.size(), size_t(kRecVar));
  std::vector<uint8_t> version4 = good;
  if (version4.size() >= 8) qk::put_le32(version4.data() + 4, 4);
  std::vector<uint8_t> huge(8, 0);
  qk::put_le32(huge.data(), 5000);  // longer than the record buffer
  std::vector<uint8_t> unterminated = good;
  std::fill(unterminated.begin() + kRecVar, unterminated.end(), 'x');
  std::vector<uint8_t> short_body(12, 0);
  qk::put_le32(short_body.data(), 8);  // a body too short for the identifiers
  std::vector<uint8_t> lying_count = good;
  // The argument count sits right before the detail text's 1 byte (empty) at the end.
  qk::put_le32(lying_count.data() + lying_count.size() - 5, 0x7fffffff);
  const Case cases[] = {
      {"record version 4", version4, QERB_FILE_CORRUPT, QERB_FILE_CORRUPT},
      {"length beyond the record buffer", huge, QERB_FILE_CORRUPT, QERB_FILE_CORRUPT},
      {"string without its zero byte", unterminated, QERB_FILE_CORRUPT, QERB_INV_FID},
      {"body too short", short_body, QERB_FILE_CORRUPT, QERB_FILE_CORRUPT},
      {"argument count beyond the record", lying_count, QERB_FILE_CORRUPT, QERB_INV_FID},
  };
  for (const auto& c : cases) {
    Image img;
    uint32_t p = img.put(img.put(24, good), c.rec);
    img.header({0, 24, p, 24, 8192, 0});
    int fd = open_image(img);
    Catalog cat;
    for (bool all : {false, true}) {
      std::fflush(out_);
      EXPECT_EQ(qb_dump_stack(0, nullptr, false, all, nullptr, false, fd, cat), c.want)
          << c.name << " all=" << all;
    }
    // The search walk ends the same way.
    EXPECT_EQ(qb_dump_stack(0, nullptr, false, false, std::string(42, 'z').c_str(), true, fd, cat),
              c.search)
        << c.name;
    ::close(fd);
  }

  // A record cut short by the end of the file: message 6 and corrupt.
  Image img;
  uint32_t p = img.put(24, good);
  std::vector<uint8_t> tail(8, 0);
  qk::put_le32(tail.data(), 1000);
  img.put(p, tail);
  img.bytes.resize(p + 8);
  img.header({0, 24, p + 1004, 24, 8192, 0});
  int fd = open_image(img);
  Catalog cat;
  EXPECT_EQ(qb_dump_stack(0, nullptr, false, false, nullptr, false, fd, cat), QERB_FILE_CORRUPT);
  ::close(fd);
  EXPECT_NE(output().find("Remaining record contents appear to be corrupted."), std::string::npos);

  // A full record damaged half-way shows what it could read before the notice.
  StackRecord r = record("half");
  auto bytes = encode_record(r);
  std::fill(bytes.begin() + kRecVar, bytes.end(), 'x');  // no zero byte for the process name
  std::fclose(out_);
  out_ = std::tmpfile();
  set_report_streams(out_, out_);
  EXPECT_EQ(qb_print_full_stack_record(0, nullptr, nullptr, cat, bytes), QERB_REC_CORRUPT);
  std::string o = output();
  EXPECT_NE(o.find("QERB Error Identifier:\n\t half"), std::string::npos) << o;
  EXPECT_NE(o.find("Remaining record contents appear to be corrupted."), std::string::npos);
  // Printer checks of the record head.
  std::vector<uint8_t> zero(8, 0);
  EXPECT_EQ(qb_print_brief_stack_record(0, nullptr, nullptr, false, cat, zero), QERB_INV_RECLEN);
  EXPECT_EQ(qb_print_full_stack_record(0, nullptr, nullptr, cat, version4), QERB_INV_RECVERSN);
  // A length word whose sum with the word's own size overflows 32 bits.
  std::vector<uint8_t> wrapping = good;
  qk::put_le32(wrapping.data(), 0xffffffffu);
  EXPECT_EQ(qb_print_full_stack_record(0, nullptr, nullptr, cat, wrapping), QERB_REC_CORRUPT);
  EXPECT_EQ(qb_print_brief_stack_record(0, nullptr, nullptr, false, cat, wrapping),
            QERB_REC_CORRUPT);
}

TEST_F(Reader, ScanFindsTheFileThatHoldsTheIdentifier) {
  std::string want(42, 'w');
  StackRecord r = record("x");
  r.eid = want;
  Image one, two;
  uint32_t p1 = one.put(24, encode_record(record("other")));
  one.header({0, 24, p1, 24, 8192, 0});
  uint32_t p2 = two.put(two.put(24, encode_record(record("other2"))), encode_record(r));
  two.header({0, 24, p2, 24, 8192, 0});
  ::close(open_image(one, "first"));
  ::close(open_image(two, "second"));
  Catalog cat;
  std::string name;
  EXPECT_EQ(qb_scan_files_for_fid(0, nullptr, want.c_str(), {"first", "second"}, 4, true, nullptr,
                                  &name, cat),
            0);
  EXPECT_EQ(name, "second");
  // One candidate is taken without searching it.
  EXPECT_EQ(
      qb_scan_files_for_fid(0, nullptr, want.c_str(), {"first"}, 4, true, nullptr, &name, cat), 0);
  EXPECT_EQ(name, "first");
  EXPECT_EQ(qb_scan_files_for_fid(0, nullptr, std::string(42, 'n').c_str(), {"first", "second"}, 4,
                                  true, nullptr, &name, cat),
            QERB_INV_FID);
  EXPECT_EQ(qb_scan_files_for_fid(0, nullptr, want.c_str(), {"missing", "second"}, 4, true, nullptr,
                                  &name, cat),
            QERB_FILE_MISSING);
  // Links and other files that are no regular file are never opened as stacks.
  ASSERT_EQ(::symlink((stack_dir() + "/second").c_str(), (stack_dir() + "/link").c_str()), 0);
  int fd = -1;
  EXPECT_EQ(open_stack_file("link", &fd), QERB_FILE_ACCESS);
  EXPECT_EQ(open_stack_file(stack_dir(), &fd), QERB_FILE_ACCESS);
  EXPECT_EQ(qb_obtain_strlen(reinterpret_cast<const uint8_t*>("abc"), 4), 3);
  EXPECT_EQ(qb_obtain_strlen(reinterpret_cast<const uint8_t*>("abc"), 2), -1);
  std::vector<uint8_t> big(2000, 0);
  EXPECT_EQ(qb_obtain_strlen(big.data(), 1025), -1);
}

}  // namespace
