// One trace file as the report reads it: opening, locking and mapping it, the header checks,
// the handshake with a live writer, positioning on the oldest record, the end test, and the
// queue through which its reader thread hands records to the printer.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/trcfmt/trc_output.h"

namespace trc {

// Where each file starts (-s).
struct StartSpec {
  enum Kind { Absent, Time, PlusRecords, MinusRecords, PlusSeconds, MinusSeconds } kind = Absent;
  uint64_t n = 0;
  struct timespec at = {0, 0};  // Time: show records later than this
};

// Parses a -s value. Returns 0, 52 (bad relative value) or 53 (bad date or time): the
// catalog entry of the message to print. `now` is the moment the option was read.
int parse_start(const char* value, const struct timespec& now, StartSpec& out);

struct Entry {
  uint32_t offset = 0;
  struct timespec time = {0, 0};
  std::vector<uint8_t> rec;
};

// Wakes the printer when a reader queued a record, went idle or finished.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  void notify() {
    {
      std::lock_guard<std::mutex> g(mu);
      ++generation;
    }
    cv.notify_all();
  }
};

class TraceFile {
 public:
  ~TraceFile();

  // Opens, locks, maps and checks `path`, and prints its property block to `report`.
  // Returns null after printing the reason.
  static std::unique_ptr<TraceFile> open(const std::string& path, int index,
                                         const std::string& prog, Output& report);
  // A file image in memory (no lock, no waiting for a writer); null when the header is not
  // valid (the reason printed).
  static std::unique_ptr<TraceFile> from_memory(uint8_t* data, size_t size, int index,
                                                const std::string& prog);

  // Attaches (tells a live writer, waits briefly for its answer), positions on the oldest
  // record and sets up the start selection.
  void attach(const StartSpec& start, bool wait_for_writer);

  enum class Step { Record, End, Bad };
  // Handles the slot at the current position: Record (read, queued when selected), End (the
  // newest record has been read, for now) or Bad (damage; the message has been printed).
  Step step();

  // The reader thread: attach, then step until the end (or, following, until stop).
  void start_reader(const StartSpec& start, bool follow, Wakeup* wake);
  void stop_reader();

  // Lets go of the file: resets the reader words, unmaps it, sets its times, closes it.
  void release();

  // Queue (guarded by mu).
  std::mutex mu;
  std::deque<Entry> queue;
  size_t bytes = 0;
  bool discard = false;
  std::atomic<bool> finished{false};
  std::atomic<bool> idle{false};

  // The printer's state of this file (main thread only).
  FileView view;
  const std::string& path() const { return path_; }
  size_t size() const { return size_; }

  // Leaves the discard state once the printer has taken the queue below this many bytes.
  static constexpr size_t kResumeBytes = 400000;

  // Signal-handler use: reset the reader words and close every open file (no unmapping).
  static void fault_release_all();

 private:
  TraceFile() = default;
  bool check_header(const std::string& prog);
  void position();
  // Whether the writer has gone on over records we had still to read (see step()).
  bool passed_over(uint32_t w) const;
  void setup_selection(const StartSpec& start);
  void queue_record(const uint8_t* p, uint32_t len, uint32_t offset, const struct timespec& t);
  uint32_t write_offset() const;
  void store_reader_seq(uint32_t v);
  void store_attach(uint32_t v);
  void reader_main(StartSpec start, bool follow, Wakeup* wake);
  void register_open();
  void unregister_open();

  std::string path_;
  std::string prog_;
  int fd_ = -1;
  uint8_t* map_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::atomic<bool> attached_{false};
  uint32_t area_ = 0;
  uint32_t cur_ = 0;
  uint32_t rsw_ = 0;
  uint32_t restarted_at_ = UINT32_MAX;  // the write offset when we last started again (step())
  size_t since_record_ = 0;  // slots stepped since the last record
  uint32_t rcvt_[4] = {};    // the reader's own conversion data
  struct timespec newest_ = {0, 0};
  // Start selection.
  enum class Sel { None, Count, Time } sel_ = Sel::None;
  uint64_t skip_ = 0;
  uint64_t counted_ = 0;
  struct timespec sel_time_ = {0, 0};
  // Last record queued (the discard marker takes its header).
  std::vector<uint8_t> last_hdr_;
  uint32_t last_offset_ = 0;
  struct timespec last_time_ = {0, 0};

  std::thread thread_;
  std::atomic<bool> stop_{false};
  Wakeup* wake_ = nullptr;
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  int slot_ = -1;  // place in the table of open files
};

}  // namespace trc
