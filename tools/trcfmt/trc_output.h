// Trace record output: the prefix fields, the record's text through its template or in raw
// form, hex dumps, and the indentation of each thread's records by call depth (">>" opens a
// level, "<<" closes one). Only the printing thread uses these objects.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace trc {

class Templates;

struct ThreadState {
  int16_t depth = 0;
  bool deepen = false;  // raise the depth after this record
  bool blank = false;   // write an empty line after this record
};

// What the printer keeps of one trace file.
struct FileView {
  int index = 0;         // position among the file operands
  uint32_t cvt[4] = {};  // time-conversion data in force
  bool is64 = false;
  struct timespec newest = {0, 0};
  std::map<uint32_t, ThreadState> threads;
};

struct PrintSettings {
  std::string fields = "tic";
  bool raw = false;
  bool brief = false;
  int nfiles = 1;
  std::string prog = "trcfmt";
  Templates* templates = nullptr;
};

class Output {
 public:
  // Text goes to `f`, or is collected (f null) for tests.
  explicit Output(FILE* f) : f_(f) {}
  ~Output() { flush(); }

  // One character of a record's text (indentation and depth markers applied).
  void ch(char c);
  void text(std::string_view s) {
    for (char c : s) ch(c);
  }
  // Text written as it stands (prefix fields, report lines); keeps the column.
  void raw(std::string_view s);

  void start_rec(FileView& f, const PrintSettings& s, const uint8_t* rec, uint32_t len,
                 uint32_t offset);
  void end_rec();
  void hex(const uint8_t* p, size_t n);

  void flush();
  // Collected text (when made with a null FILE).
  std::string& collected() { return buf_; }

 private:
  void put(char c) {
    buf_.push_back(c);
    if (f_ && buf_.size() >= kFlushAt) flush();
  }
  void blanks_to(int col);
  static constexpr size_t kFlushAt = 1 << 16;

  FILE* f_;
  std::string buf_;
  int column_ = 0;
  int prefix_width_ = 0;
  int indent_ = 0;
  bool start_of_text_ = false;
  char pending_ = 0;
  ThreadState* ts_ = nullptr;
  // The local time of the last second printed (the look-up is costly).
  time_t tm_sec_ = -1;
  struct tm tm_ = {};
};

// Prints one record (the slot copy `rec` of `len` bytes found at file offset `offset`).
void format_record(Output& out, FileView& f, const PrintSettings& s, const uint8_t* rec,
                   uint32_t len, uint32_t offset);

// The record's time, converted with the file's conversion data (zero when the record is too
// short to hold one).
struct timespec record_time(const uint8_t* rec, uint32_t len, const uint32_t* cvt);

}  // namespace trc
