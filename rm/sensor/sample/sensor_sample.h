// Sampling of a sensor, apart from the framework: the command runner with its output and time
// limits, the output buffers, the Name=Value parser with its typed conversions, and the update
// of a sensor's stored values from one run.
//
// Output grammar (standard output only): white-space separated items, each a name alone
// ("Quantum") or name = value. Names: Float32 Float64 Int32 Int64 Quantum String Uint32
// Uint64, at most 31 characters. A String value is quoted with ' or " (a backslash takes the
// next character into the value, the backslash kept); a numeric value is a run of at most 31
// characters converted whole with base detection (0x hexadecimal, leading 0 octal). Output
// that breaks the grammar counts as a whole as the String value.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/rmf/base/ccommand.h"
#include "platform/rmf/base/cexception.h"

namespace sensor_rm {

// Dynamic resource attribute ids of a sensor.
enum : int {
  kConfigChanged = 0,
  kExitValue = 1,
  kString = 2,
  kInt32 = 3,
  kUint32 = 4,
  kInt64 = 5,
  kUint64 = 6,
  kFloat32 = 7,
  kFloat64 = 8,
  kQuantum = 9,
  kDynResCount = 10,
};
// The ids whose values come from running the command (all but ConfigChanged).
constexpr uint16_t kRunCmdForUpdate = 0x3FE;
inline uint16_t bit(int id) { return uint16_t(1u << id); }

// The most a run may write to each of its streams, and the time limit of a run given none.
constexpr uint32_t kOutputLimit = 64 * 1024;
constexpr unsigned kMinTimeLimit = 10;

// ---- output buffers ---------------------------------------------------------------------------
// The capacity a buffer of capacity `cap` holding `len` bytes grows to for a chunk of `chunk`
// bytes (and a terminating zero byte): an empty buffer to 256 bytes, or twice the chunk when the
// chunk is larger; a used one to twice its capacity, or its capacity plus twice the chunk when
// the chunk is larger than that; never less than what is needed. `cap` itself when it fits.
uint32_t growCapacity(uint32_t cap, uint32_t len, uint32_t chunk);

// A zero-terminated byte buffer of at most `limit` bytes of content.
class OutputBuffer {
 public:
  explicit OutputBuffer(uint32_t limit = kOutputLimit) : limit_(limit) {}
  ~OutputBuffer() { release(); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Appends what fits under the limit. False when something had to be left out. Throws
  // std::bad_alloc when memory runs out.
  bool append(const char* data, uint32_t n);
  void reset() { length_ = 0, data_ ? data_[0] = 0 : 0; }
  void release();
  const char* data() const { return data_ ? data_ : ""; }
  uint32_t length() const { return length_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }

 private:
  char* data_ = nullptr;
  uint32_t capacity_ = 0, length_ = 0, limit_;
};

// ---- the parser ---------------------------------------------------------------------------------
// What one output said. `bits` has bit(id) for each attribute given a value (and for Quantum).
struct Parsed {
  uint16_t bits = 0;
  int count = 0;  // names recognised
  int32_t int32 = 0;
  uint32_t uint32 = 0;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float32 = 0, float64 = 0;
  std::string string;
};
// Parses `text` (up to its first zero byte or `len`). False when the output breaks the grammar;
// `out` is then empty.
bool parseSensorOutput(const char* text, size_t len, Parsed& out);

// The value attribute for a name, or -1 (looked up by binary search in the names' order).
int sensorNameId(const char* name, size_t len);

// The stored values of a sensor.
struct SensorValues {
  uint32_t exitValue = 0;
  int32_t int32 = 0;
  uint32_t uint32 = 0;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  float float32 = 0;
  double float64 = 0;
  bool hasString = false;
  std::string string;
};
// Applies one run's output and exit status: each attribute whose value changed (and Quantum
// when given) gets its bit in `changed`. With no output at all only ExitValue can change.
void updateValues(SensorValues& v, const char* text, size_t len, uint32_t status,
                  uint16_t& changed);

// Whether an exit status is an error under an ErrorExitValue (0 none, 1 non-zero, 2 zero).
inline bool isErrorExit(uint32_t errorExitValue, int status) {
  return (errorExitValue == 1 && status != 0) || (errorExitValue == 2 && status == 0);
}

// ---- the command runner -----------------------------------------------------------------------
// Runs a sensor's command line and collects its output into two buffers. A run that outlives
// its time limit, or writes more than kOutputLimit to a stream, is ended with SIGKILL (with every
// process of its group); its status is then 137 and what it wrote before counts.
class SensorCommand : public talm_base::CCommand {
 public:
  SensorCommand();
  ~SensorCommand() override;

  // Runs `command` as `user` ("" or null: the daemon's own identity) with the runner's default
  // environment, for at most `timeLimitSeconds` (0: kMinTimeLimit). The command is an
  // administrator's shell line, so /bin/sh runs it. Returns the exit status; throws
  // talm_base::CException when the command cannot be started (ENOENT: no such user). The buffers
  // are emptied first.
  int runSample(const char* command, const char* user, unsigned timeLimitSeconds);

  void outputCapture(char* out, int outLength, char* err, int errLength) override;

  OutputBuffer& stdoutBuffer() { return out_; }
  OutputBuffer& stderrBuffer() { return err_; }
  // The last run was ended for its time or its output.
  bool timedOut() const { return timedOut_; }
  bool outputCut() const { return outputCut_; }

 private:
  void killGroup();
  OutputBuffer out_, err_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool timedOut_ = false, outputCut_ = false;
};

}  // namespace sensor_rm
