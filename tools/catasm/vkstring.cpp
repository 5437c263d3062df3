#include "tools/catasm/vkstring.h"

#include <cstdarg>
#include <cstdio>

namespace {
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}
}  // namespace

VKString::VKString(int v) : s_(fmt("%d", v)) {}
VKString::VKString(unsigned v) : s_(fmt("%d", int(v))) {}
VKString::VKString(long long v) : s_(fmt("%lld", v)) {}
VKString::VKString(unsigned long long v) : s_(fmt("%lld", static_cast<long long>(v))) {}
VKString::VKString(float v) : s_(fmt("%g", double(v))) {}
VKString::VKString(double v) : s_(fmt("%lg", v)) {}

int VKString::asInt() const {
  int v = 0;
  return std::sscanf(s_.c_str(), "%d", &v) == 1 ? v : 0;
}
unsigned VKString::asUint() const { return unsigned(asInt()); }
long long VKString::asInt64() const {
  long long v = 0;
  return std::sscanf(s_.c_str(), "%lld", &v) == 1 ? v : 0;
}
unsigned long long VKString::asUint64() const { return static_cast<unsigned long long>(asInt64()); }
float VKString::asFloat() const {
  float v = 0;
  return std::sscanf(s_.c_str(), "%f", &v) == 1 ? v : 0;
}
double VKString::asDouble() const {
  double v = 0;
  return std::sscanf(s_.c_str(), "%lg", &v) == 1 ? v : 0;
}

uint64_t VKString::hashValue() const {
  uint32_t sum = 0;
  for (unsigned char c : s_) sum += c;
  return (uint64_t(s_.size()) << 32) | sum;
}

std::vector<VKString> VKString::List(const char* const* texts, size_t n) {
  std::vector<VKString> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(texts[i]);
  return out;
}
