// Host-name utilities: the local address towards a target and the layout of the result,
// options, names that do not resolve, address and name conversions, and the comparison of
// value lists by data type.
#include "rm/dms/common/hostnames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_sys.h"

namespace {

using namespace KVOR_COMMON;

// The official name of the loopback address as this machine's resolver has it.
std::string loopback_name() {
  char* name = nullptr;
  if (ip2hostname("127.0.0.1", &name) != 0) return "";
  std::string s(name);
  std::free(name);
  return s;
}

TEST(HostNames, ConnectivityNames) {
  std::string lo_name = loopback_name();
  ASSERT_FALSE(lo_name.empty()) << "the machine's resolver knows 127.0.0.1";
  struct {
    const char* target;
    uint64_t options;
    int rc;
    std::string text;
  } cases[] = {
      {"127.0.0.1", 0, 0, "127.0.0.1"},
      {"127.0.0.5", 0, 0, "127.0.0.1"},
      {"localhost", 0, 0, "127.0.0.1"},
      {"127.0.0.1", kReturnHostname, 0, lo_name},
      {"127.0.0.1", kReturnHostname | 8, 0, lo_name},
      {"127.0.0.1", 16, 1, ""},
      {"127.0.0.1", 1ULL << 32, 1, ""},
      {"no-such-host.invalid", 0, -1, ""},  // 2 or 3 as the resolver answers
      {"0.0.0.0", 0, 0, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " options " + std::to_string(c.options));
    qk_array_t* a = nullptr;
    int rc = fetchConnectivityNames(c.target, &a, c.options);
    if (c.rc < 0) {
      EXPECT_TRUE(rc == 2 || rc == 3) << rc;
    } else {
      EXPECT_EQ(rc, c.rc);
    }
    if (rc != 0) {
      EXPECT_EQ(a, nullptr) << "no partial array";
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(a->element_type, QK_CHAR_PTR);
    EXPECT_EQ(a->elements[0].ptr_char, reinterpret_cast<char*>(a) + kResultTextOffset);
    EXPECT_EQ(std::string(a->elements[0].ptr_char), c.text);
    std::free(a);  // one block
  }
}

TEST(HostNames, LocalHostPrimaryName) {
  qk_array_t* a = nullptr;
  EXPECT_EQ(fetchLocalHostPrimaryHostnames(&a, kNotSupported), 666);
  EXPECT_EQ(a, nullptr);
  char host[101] = {};
  ASSERT_EQ(gethostname(host, 100), 0);
  hostent* h = nullptr;
  int expect = cu_gethostbyname_1(host, &h) == 0 ? 0 : 2;
  std::string official = expect == 0 ? std::string(h->h_name).substr(0, kMaxHostname) : "";
  EXPECT_EQ(fetchLocalHostPrimaryHostnames(&a, kReturnHostname | kIgnoreCase), expect);
  if (expect == 0) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->count, 1u);
    EXPECT_EQ(std::string(a->elements[0].ptr_char), official);
    std::free(a);
  }
}

TEST(HostNames, Conversions) {
  std::string lo_name = loopback_name();
  char* text = nullptr;
  EXPECT_EQ(ip2hostname("not an address", &text), 1);
  EXPECT_EQ(ip2hostname("192.0.2.250", &text), 1) << "no name in the documentation range";
  EXPECT_EQ(text, nullptr);
  char buf[8] = {};
  EXPECT_EQ(ip2hostname("127.0.0.1", buf, 3), 0);
  EXPECT_EQ(std::string(buf), lo_name.substr(0, 3)) << "at most size characters";

  char* ip = nullptr;
  EXPECT_EQ(hostname2ip("localhost", &ip), 0);
  ASSERT_NE(ip, nullptr);
  EXPECT_STREQ(ip, "127.0.0.1");
  std::free(ip);
  char* untouched = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(hostname2ip("no-such-host.invalid", &untouched), 0);
  EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
  char dotted[16] = {};
  EXPECT_EQ(hostname2ip("localhost", dotted, 15), 0);
  EXPECT_STREQ(dotted, "127.0.0.1");

  char mixed[] = "HoSt-01.Example";
  strtolower(mixed);
  EXPECT_STREQ(mixed, "host-01.example");
  strtolower(nullptr);
}

// An array of values of one type (texts are borrowed, not copied).
struct Array {
  std::vector<unsigned char> block;
  explicit Array(std::vector<qk_value_t> values)
      : block(sizeof(qk_array_t) + values.size() * sizeof(qk_value_t)) {
    auto* a = get();
    a->count = uint32_t(values.size());
    for (size_t i = 0; i < values.size(); ++i) a->elements[i] = values[i];
  }
  qk_array_t* get() { return reinterpret_cast<qk_array_t*>(block.data()); }
};

qk_value_t text(const char* s) {
  qk_value_t v{};
  v.ptr_char = const_cast<char*>(s);
  return v;
}
qk_value_t i32(int32_t x) {
  qk_value_t v{};
  v.val_int32 = x;
  return v;
}
qk_value_t u64(uint64_t x) {
  qk_value_t v{};
  v.val_uint64 = x;
  return v;
}
qk_value_t f64(double x) {
  qk_value_t v{};
  v.val_float64 = x;
  return v;
}
qk_value_t f32(float x) {
  qk_value_t v{};
  v.val_float32 = x;
  return v;
}

TEST(HostNames, ElementsAndEquality) {
  Array hosts({text("host"), text("other"), text(nullptr)});
  Array ints({i32(-1), i32(7)});
  Array bigs({u64(1ULL << 40)});
  Array doubles({f64(0.5), f64(NAN)});
  Array floats({f32(1.5f)});
  struct {
    const char* what;
    qk_value_t value;
    qk_array_t* array;
    qk_data_type_t type;
    uint64_t options;
    int found;
  } cases[] = {
      {"exact text", text("host"), hosts.get(), QK_CHAR_PTR, 0, 1},
      {"case differs", text("HOST"), hosts.get(), QK_CHAR_PTR, 0, 0},
      {"case ignored", text("HOST"), hosts.get(), QK_CHAR_PTR, kIgnoreCase, 1},
      {"null text", text(nullptr), hosts.get(), QK_CHAR_PTR, 0, 1},
      {"int32", i32(-1), ints.get(), QK_INT32, 0, 1},
      {"uint32 of the same bits", i32(-1), ints.get(), QK_UINT32, 0, 1},
      {"int32 absent", i32(8), ints.get(), QK_INT32, 0, 0},
      {"uint64", u64(1ULL << 40), bigs.get(), QK_UINT64, 0, 1},
      {"uint64 differs in the high word", u64(1ULL << 41), bigs.get(), QK_INT64, 0, 0},
      {"float64", f64(0.5), doubles.get(), QK_FLOAT64, 0, 1},
      {"NaN equals nothing", f64(NAN), doubles.get(), QK_FLOAT64, 0, 0},
      {"float32", f32(1.5f), floats.get(), QK_FLOAT32, 0, 1},
      {"binary never", text("host"), hosts.get(), QK_BINARY_PTR, 0, 0},
      {"handle never", text("host"), hosts.get(), QK_RSRC_HANDLE_PTR, 0, 0},
      {"null array", text("host"), nullptr, QK_CHAR_PTR, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isElementOf(c.value, c.array, c.type, c.options), c.found) << c.what;

  Array xy({text("x"), text("y")});
  Array yxz({text("y"), text("x"), text("z")});
  Array empty({});
  Array upper({text("X"), text("Y")});
  EXPECT_EQ(areEqual(xy.get(), yxz.get(), QK_CHAR_PTR, 0), 1);
  EXPECT_EQ(areEqual(yxz.get(), xy.get(), QK_CHAR_PTR, 0), 0);
  EXPECT_EQ(areEqual(empty.get(), xy.get(), QK_CHAR_PTR, 0), 1);
  EXPECT_EQ(areEqual(empty.get(), nullptr, QK_CHAR_PTR, 0), 1);
  EXPECT_EQ(areEqual(upper.get(), xy.get(), QK_CHAR_PTR, 0), 0);
  EXPECT_EQ(areEqual(upper.get(), xy.get(), QK_CHAR_PTR, kIgnoreCase), 1);
}

}  // namespace
