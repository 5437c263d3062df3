#include "rm/sensor/sample/sensor_sample.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace sensor_rm {

// ---- output buffers ---------------------------------------------------------------------------

uint32_t growCapacity(uint32_t cap, uint32_t len, uint32_t chunk) {
  uint64_t need = uint64_t(len) + chunk + 1;
  if (need <= cap) return cap;
  uint64_t next;
  if (cap == 0)
    next = uint64_t(chunk) + 1 > 256 ? 2ull * chunk : 256;
  else
    next = uint64_t(chunk) + 1 > 2ull * cap ? cap + 2ull * chunk : 2ull * cap;
  if (next < need) next = need;
  if (next > UINT32_MAX) next = UINT32_MAX;
  return uint32_t(next);
}

bool OutputBuffer::append(const char* data, uint32_t n) {
  bool whole = true;
  if (length_ >= limit_) return n == 0;
  if (n > limit_ - length_) n = limit_ - length_, whole = false;
  uint32_t cap = growCapacity(capacity_, length_, n);
  if (cap != capacity_) {
    char* p = static_cast<char*>(std::realloc(data_, cap));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    capacity_ = cap;
  }
  if (n) std::memcpy(data_ + length_, data, n);
  length_ += n;
  data_[length_] = 0;
  return whole;
}

void OutputBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = length_ = 0;
}

// ---- the parser -------------------------------------------------------------------------------

namespace {

// The value attributes in the order of their names (strcmp).
struct NameRow {
  const char* name;
  int id;
};
constexpr NameRow sortedNames[] = {
    {"Float32", kFloat32}, {"Float64", kFloat64}, {"Int32", kInt32},   {"Int64", kInt64},
    {"Quantum", kQuantum}, {"String", kString},   {"Uint32", kUint32}, {"Uint64", kUint64},
};
constexpr size_t kMaxWord = 31;

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Converts a whole run; false when the conversion stops short or the run is empty.
bool convert(int id, const std::string& run, Parsed& p) {
  if (run.empty()) return false;
  const char* s = run.c_str();
  char* end = nullptr;
  errno = 0;
  switch (id) {
    case kInt32: {
      // Out of range is clamped, as a 32-bit conversion does; it is not refused.
      long long v = std::strtoll(s, &end, 0);
      p.int32 = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
      break;
    }
    case kUint32: {
      unsigned long long v = std::strtoull(s, &end, 0);
      bool negative = run.find('-') != std::string::npos;
      if (!negative && v > UINT32_MAX)
        p.uint32 = UINT32_MAX;
      else if (negative && int64_t(v) < int64_t(INT32_MIN))
        p.uint32 = UINT32_MAX;  // below the range of a negated 32-bit number
      else
        p.uint32 = uint32_t(v);
      break;
    }
    case kInt64:
      p.int64 = std::strtoll(s, &end, 0);
      break;
    case kUint64:
      p.uint64 = std::strtoull(s, &end, 0);
      break;
    case kFloat32:
      p.float32 = std::strtod(s, &end);
      break;
    case kFloat64:
      p.float64 = std::strtod(s, &end);
      break;
    default:
      return false;
  }
  return end == s + run.size();
}

}  // namespace

int sensorNameId(const char* name, size_t len) {
  if (len == 0 || len > kMaxWord) return -1;
  std::string n(name, len);
  size_t lo = 0, hi = sizeof sortedNames / sizeof sortedNames[0];
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = std::strcmp(n.c_str(), sortedNames[mid].name);
    if (c == 0) return sortedNames[mid].id;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return -1;
}

bool parseSensorOutput(const char* text, size_t len, Parsed& out) {
  out = Parsed{};
  const char* nul = static_cast<const char*>(std::memchr(text, 0, len));
  size_t end = nul ? size_t(nul - text) : len;
  size_t i = 0;
  Parsed p;
  auto skip = [&] {
    while (i < end && space(text[i])) ++i;
  };
  for (;;) {
    skip();
    if (i >= end) break;  // the end where a name is expected: a normal end
    size_t from = i;
    while (i < end && !space(text[i]) && text[i] != '=') ++i;
    int id = sensorNameId(text + from, i - from);
    if (id < 0) return false;
    p.count++;
    if (id == kQuantum) {
      p.bits |= bit(kQuantum);
      continue;
    }
    skip();
    if (i >= end || text[i] != '=') return false;
    ++i;
    skip();
    if (i >= end) return false;
    if (id == kString) {
      char quote = text[i];
      if (quote != '\'' && quote != '"') return false;
      size_t start = ++i;
      bool closed = false;
      while (i < end) {
        if (text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i] == quote) {
          closed = true;
          break;
        }
        ++i;
      }
      if (!closed) return false;
      p.string.assign(text + start, i - start);
      ++i;  // past the closing quote; the next item may follow at once
    } else {
      size_t vfrom = i;
      while (i < end && !space(text[i])) ++i;
      if (i - vfrom > kMaxWord) return false;
      if (!convert(id, std::string(text + vfrom, i - vfrom), p)) return false;
    }
    p.bits |= bit(id);
  }
  out = std::move(p);
  return true;
}

void updateValues(SensorValues& v, const char* text, size_t len, uint32_t status,
                  uint16_t& changed) {
  if (text != nullptr && len > 0) {
    Parsed p;
    bool ok = parseSensorOutput(text, len, p);
    if (!ok || p.count == 0) {
      p = Parsed{};
      const char* nul = static_cast<const char*>(std::memchr(text, 0, len));
      p.string.assign(text, nul ? size_t(nul - text) : len);
      p.bits = bit(kString);
    }
    if (p.bits & bit(kString)) {
      bool same = v.hasString ? v.string == p.string : p.string.empty();
      if (!same) {
        v.string = p.string;
        v.hasString = !p.string.empty();
        changed |= bit(kString);
      }
    }
    if (p.bits & bit(kQuantum)) changed |= bit(kQuantum);
    if ((p.bits & bit(kInt32)) && p.int32 != v.int32) v.int32 = p.int32, changed |= bit(kInt32);
    if ((p.bits & bit(kUint32)) && p.uint32 != v.uint32)
      v.uint32 = p.uint32, changed |= bit(kUint32);
    if ((p.bits & bit(kInt64)) && p.int64 != v.int64) v.int64 = p.int64, changed |= bit(kInt64);
    if ((p.bits & bit(kUint64)) && p.uint64 != v.uint64)
      v.uint64 = p.uint64, changed |= bit(kUint64);
    if (p.bits & bit(kFloat32)) {
      float f = float(p.float32);
      if (!(f == v.float32)) v.float32 = f, changed |= bit(kFloat32);
    }
    if ((p.bits & bit(kFloat64)) && !(p.float64 == v.float64))
      v.float64 = p.float64, changed |= bit(kFloat64);
  }
  if (status != v.exitValue) {
    v.exitValue = status;
    changed |= bit(kExitValue);
  }
}

// ---- the command runner -----------------------------------------------------------------------

SensorCommand::SensorCommand() : talm_base::CCommand(256) {}
SensorCommand::~SensorCommand() = default;

void SensorCommand::killGroup() {
  pid_t pid = getChildPid();
  // The runner makes each command the leader of its own session and group.
  if (pid > 0) kill(-pid, SIGKILL);
}

void SensorCommand::outputCapture(char* out, int outLength, char* err, int errLength) {
  bool whole = true;
  if (out && outLength > 0) whole = out_.append(out, uint32_t(outLength)) && whole;
  if (err && errLength > 0) whole = err_.append(err, uint32_t(errLength)) && whole;
  if (!whole && !outputCut_) {
    outputCut_ = true;
    killGroup();
  }
}

int SensorCommand::runSample(const char* command, const char* user, unsigned timeLimitSeconds) {
  out_.reset();
  err_.reset();
  timedOut_ = outputCut_ = false;
  if (timeLimitSeconds == 0) timeLimitSeconds = kMinTimeLimit;
  {
    std::lock_guard<std::mutex> g(mu_);
    running_ = true;
  }
  std::thread watch([this, timeLimitSeconds] {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::seconds(timeLimitSeconds), [this] { return !running_; })) {
      timedOut_ = true;
      killGroup();
    }
  });
  auto stop = [&] {
    {
      std::lock_guard<std::mutex> g(mu_);
      running_ = false;
    }
    cv_.notify_all();
    watch.join();
  };
  int status = 0;
  try {
    runUserCommandWait(command, nullptr, user, &status,
                       kCaptureStdout | kCaptureStderr | kShellLine);
  } catch (...) {
    stop();
    throw;
  }
  stop();
  return status;
}

}  // namespace sensor_rm
