// VKString: a text that owns one heap copy of its bytes, with the numeric conversions the
// assembler's class id map needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class VKString {
 public:
  VKString() = default;
  VKString(const char* text) : s_(text ? text : "") {}
  VKString(const std::string& text) : s_(text) {}
  explicit VKString(int v);
  explicit VKString(unsigned v);
  explicit VKString(long long v);
  explicit VKString(unsigned long long v);
  explicit VKString(float v);
  explicit VKString(double v);

  VKString& operator=(const char* text) {
    s_ = text ? text : "";
    return *this;
  }

  // Conversions of the text; 0 when it holds no number.
  int asInt() const;
  unsigned asUint() const;
  long long asInt64() const;
  unsigned long long asUint64() const;
  float asFloat() const;
  double asDouble() const;

  size_t length() const { return s_.size(); }
  const char* text() const { return s_.c_str(); }
  // The byte at a position; 0 at or past the end.
  char at(size_t i) const { return i < s_.size() ? s_[i] : 0; }

  VKString operator+(const VKString& o) const { return VKString(s_ + o.s_); }
  VKString operator+(const char* o) const { return VKString(s_ + (o ? o : "")); }
  VKString& operator+=(const VKString& o) {
    s_ += o.s_;
    return *this;
  }
  VKString& operator+=(const char* o) {
    s_ += o ? o : "";
    return *this;
  }
  bool operator==(const VKString& o) const { return s_ == o.s_; }
  bool operator==(const char* o) const { return s_ == (o ? o : ""); }
  bool operator!=(const VKString& o) const { return !(*this == o); }
  bool operator!=(const char* o) const { return !(*this == o); }

  // The length in the high 32 bits, the sum of the byte values in the low 32 bits.
  uint64_t hashValue() const;

  // One VKString per text of the array.
  static std::vector<VKString> List(const char* const* texts, size_t n);

 private:
  std::string s_;
};

inline VKString operator+(const char* a, const VKString& b) { return VKString(a) + b; }
