// Shared pieces of the host identity library's tests: a private path root with the
// configuration directory, token and record builders, and a look at the error package a call
// left.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "security/has/has.h"
#include "security/has/thl_layout.h"
#include "testing/temp_root.h"

namespace has_test {

using Bytes = std::vector<uint8_t>;

// The current error package's message number and its arguments as text.
struct Pkg {
  int code = 0;
  int msg = -1;
  std::string catalog;
  std::vector<std::string> args;
};

inline Pkg last_error() {
  Pkg p;
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  if (!e) return p;
  p.code = e->cu_error_id;
  p.msg = e->cu_msg_num;
  p.catalog = e->cu_msg_cat ? e->cu_msg_cat : "";
  for (unsigned i = 0; i < e->cu_arg_cnt; ++i) {
    const cu_error_arg_t& a = e->cu_args[i];
    p.args.push_back(a.cu_arg_type == CU_ERROR_ARG_CHAR_STR
                         ? std::string(a.cu_arg_value.cu_arg_char_str)
                         : std::to_string(a.cu_arg_value.cu_arg_int));
  }
  cu_rel_error_1(e);
  return p;
}

// A private root with /var/qk/cfg and no testing overrides.
class HasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QKSEC_TESTING_THL_FILE");
    unsetenv("QKSEC_TESTING_PVTK_FILE");
    unsetenv("QKSEC_TESTING_PUBK_FILE");
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/cfg"), 0755), 0);
  }
  std::string thl() const { return qk::path("/var/qk/cfg/qk_has.thl"); }
  // An empty list file at its usual mode.
  void make_thl(const std::string& bytes = "") {
    ASSERT_TRUE(qk::testing::write_file(thl(), bytes, 0444));
  }
  std::string thl_bytes() const { return qk::testing::read_file(thl()); }
  qk::testing::TempRoot root_;
};

// A token {0xC5EC0001, method, n bytes of `fill`...}.
inline sec_buffer_s* token(uint32_t method, size_t n, uint8_t fill) {
  Bytes id(n);
  for (size_t i = 0; i < n; ++i) id[i] = uint8_t(fill + i);
  sec_buffer_s* t = nullptr;
  EXPECT_EQ(sec_create_host_token("h", uint32_t(n), id.data(), method, &t), 0);
  return t;
}

inline Bytes token_bytes(const sec_buffer_s* t) {
  const uint8_t* v = static_cast<const uint8_t*>(t->value);
  return Bytes(v, v + t->length);
}

// Owns a token.
struct Tok {
  sec_buffer_s* p = nullptr;
  Tok() = default;
  explicit Tok(sec_buffer_s* q) : p(q) {}
  ~Tok() { sec_release_host_token(&p); }
  Tok(const Tok&) = delete;
  Tok& operator=(const Tok&) = delete;
  sec_buffer_s** out() {
    sec_release_host_token(&p);
    return &p;
  }
};

// One record of the list file as bytes, the way the library writes a new one.
inline std::string record(const std::string& name, uint32_t method, const Bytes& id,
                          uint32_t active = 2) {
  qk::Writer w;
  uint32_t size = thl_layout::record_size(uint32_t(name.size()), uint32_t(id.size()));
  w.be32(size);
  w.be32(size);
  w.be32(0xC5EC0001u);
  w.be32(active);
  w.be32(method);
  w.be32(uint32_t(id.size()));
  w.be32(uint32_t(name.size()));
  w.str(name);
  w.u8(0);
  w.bytes(id.data(), id.size());
  return std::string(w.data(), w.data() + w.size());
}

inline Bytes ids(size_t n, uint8_t fill) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(fill + i);
  return b;
}

inline uint32_t be32_at(const std::string& s, size_t off) {
  return qk::get_be32(reinterpret_cast<const uint8_t*>(s.data()) + off);
}

inline mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace has_test
