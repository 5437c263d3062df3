// The error identifier: base-64 fields, the generator, the decoders and local/remote.
#include "platform/qerb/eid.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"
#include "testing/temp_root.h"

namespace {

using namespace qerb;

// Checks the 42-character error identifier, first in its parts and then as a whole. The plain
// tests pin the base-64 digits, the address form and the list of local addresses; the EidTest ones
// generate identifiers, decode them again and try refused input. addr25 and make_eid build
// identifiers by hand, so the table of decoder cases does not depend on the generator. Two pieces
// of outside state matter: QERBADDR, which gives the generator its address, and the stack
// directory, where the decoder looks for the file of a local stack identifier.
std::string addr25(const char* text) {
  std::string a;
  EXPECT_EQ(encode_addr_text(text, &a), 0) << text;
  return a;
}

// An identifier made of its fields, for decoder cases.
std::string make_eid(char hdr, const std::string& loc, uint64_t secs, uint64_t usecs,
                     const std::string& a25) {
  // The lengths add up to 42: one header digit, six for the location, six for the seconds, four
  // for the microseconds and 25 for the address. Nothing is checked here, so a case can pass a bad
  // field on purpose.
  return std::string(1, hdr) + loc + b64_field(secs, 6) + b64_field(usecs, 4) + a25;
}

// The digits for 0 to 63 are '.', '/', '0' to '9', 'A' to 'Z' and 'a' to 'z', written least
// significant first. So 64 is digit 0 followed by digit 1, "./".
TEST(Base64, DigitsAndFields) {
  char buf[8];
  struct {
    uint64_t v;
    const char* text;
  } cases[] = {{0, ""},
               {1, "/"},
               {2, "0"},
               {12, "A"},
               {38, "a"},
               {63, "z"},
               {64, "./"},
               {(uint64_t(1) << 36) - 1, "zzzzzz"},
               {uint64_t(1) << 36, ""}};
  for (const auto& c : cases) {
    ASSERT_EQ(qb_l64a_r(c.v, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.text) << c.v;
    // Six digits hold 36 bits, so the way back is tested up to 2^36 - 1, six times 'z'; 2^36 would
    // need a seventh digit.
    if (c.v < (uint64_t(1) << 36)) {
      EXPECT_EQ(qb_a64l(buf), c.v);
    }
  }
  EXPECT_EQ(b64_field(0, 6), "......");
  EXPECT_EQ(b64_field(64, 6), "./....");
  EXPECT_EQ(qb_a64l("./...."), 64u);  // padding never changes the value
  EXPECT_EQ(qb_a64l(""), 0u);
  EXPECT_EQ(qb_a64l(nullptr), 0u);
  char tiny[2];
  // "./" and its terminating null need three bytes, one more than tiny has.
  EXPECT_EQ(qb_l64a_r(64, tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(qb_l64a_r(1, nullptr, 4), -1);
  char hdr[2];
  ASSERT_EQ(qb_get_base_64_hdr(0, nullptr, 1, 0, hdr), 0);
  EXPECT_STREQ(hdr, ".");
  // Version and location kind share one digit: version 1 with kind 0 is code 0, version 2 adds 8,
  // so version 2 with kind 2 is 8 + 2.
  ASSERT_EQ(qb_get_base_64_hdr(0, nullptr, 2, 2, hdr), 0);
  EXPECT_STREQ(hdr, "8");  // code 10
  EXPECT_EQ(qb_get_base_64_hdr(0, nullptr, 3, 0, hdr), QERB_INV_PARAM3);
  EXPECT_EQ(qb_get_base_64_hdr(0, nullptr, 2, 3, hdr), QERB_INV_PARAM4);
}

TEST(Address, Ipv4NumberAndIpv6Groups) {
  // 10.1.2.3 is 10 + 1*2^8 + 2*2^16 + 3*2^24, least significant digit first.
  uint64_t v = 10 + (1u << 8) + (2u << 16) + (3u << 24);
  // Six digits carry the whole IPv4 number, 18 zero digits fill up to 24, and the last character
  // is the type: '.' here, '/' for IPv6.
  EXPECT_EQ(addr25("10.1.2.3"), b64_field(v, 6) + std::string(18, '.') + ".");
  uint8_t out[16];
  // Starts as the opposite of the expected answer, so the check below proves that the call has set
  // it.
  bool v6 = true;
  ASSERT_EQ(qb_conv_ipaddr(0, nullptr, addr25("10.1.2.3").c_str(), '.', out, &v6), 0);
  EXPECT_FALSE(v6);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[3], 3);
  std::string a6 = addr25("2001:db8::1");
  EXPECT_EQ(a6.size(), 25u);
  EXPECT_EQ(a6[24], '/');
  ASSERT_EQ(qb_conv_ipaddr(0, nullptr, a6.c_str(), '/', out, &v6), 0);
  EXPECT_TRUE(v6);
  uint8_t want[16];
  ::inet_pton(AF_INET6, "2001:db8::1", want);
  EXPECT_EQ(std::memcmp(out, want, 16), 0);
  EXPECT_EQ(qb_conv_ipaddr(0, nullptr, a6.c_str(), 'x', out, &v6), QERB_INV_PARAM4);
  struct {
    const char* text;
    bool ipv6;
  } kinds[] = {{"10.1.2.3", false},
               {"::1", true},
               {"10.1.2", true},
               {"1.2.3.4.5", true},
               {"fe80::1%eth0", true}};
  // This sorts texts and does not validate them: "10.1.2" lacks four dotted parts and counts as
  // IPv6, so a true result does not mean a well-formed address.
  for (const auto& k : kinds) EXPECT_EQ(qb_is_addr_ipv6_type(k.text), k.ipv6) << k.text;
}

// Gives each test its own root and puts a loopback address in QERBADDR, without which the
// generator fails. The variable belongs to the whole process, so it is removed again after each
// test.
class EidTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QERBADDR", addr25("127.0.0.1").c_str(), 1); }
  void TearDown() override { ::unsetenv("QERBADDR"); }
  qk::testing::TempRoot root_;
};

TEST_F(EidTest, GeneratedIdentifiersRoundTrip) {
  // A stack identifier names the stack file's i-node; the decoder finds the file by it.
  ASSERT_EQ(qk::make_dirs(stack_dir(), 01777), 0);
  std::string stack = stack_dir() + "/script.42.x";
  ASSERT_TRUE(qk::testing::write_file(stack, "x"));
  char eid[kEidSize];
  time_t secs = 0;
  ASSERT_EQ(qb_generate_eid_2(0, nullptr, stack.c_str(), 0, -1, 0, &secs, eid), 0);
  ASSERT_EQ(std::strlen(eid), kEidLen);
  DecodedEid d;
  // The last argument limits how many matching file names are collected. They come back without
  // their directory.
  ASSERT_EQ(qb_decode_eid_2(0, nullptr, eid, &d, 4), 0);
  EXPECT_TRUE(d.is_local);
  EXPECT_EQ(d.version, 2);
  EXPECT_EQ(d.location, kLocStack);
  ASSERT_EQ(d.stack_names.size(), 1u);
  EXPECT_EQ(d.stack_names[0], "script.42.x");
  EXPECT_EQ(d.time.tv_sec, secs);
  EXPECT_EQ(d.addr_text, "127.0.0.1");

  // A template identifier keeps its template id.
  ASSERT_EQ(qb_generate_eid_2(0, nullptr, nullptr, 0x532F32BF, -1, 0, &secs, eid), 0);
  ASSERT_EQ(qb_decode_eid_2(0, nullptr, eid, &d, 4), 0);
  EXPECT_EQ(d.location, kLocTemplate);
  EXPECT_EQ(d.templ, 0x532F32BFu);

  // A template id and a facility: the selector is recorded.
  ASSERT_EQ(qb_generate_eid_2(0, nullptr, nullptr, 7, 128, 6, &secs, eid), 0);
  ASSERT_EQ(qb_decode_eid_2(0, nullptr, eid, &d, 4), 0);
  // Template id 7 was given too, but the facility decides the location kind; -1 in the calls above
  // means no facility.
  EXPECT_EQ(d.location, kLocSyslog);
  EXPECT_EQ(d.facility, 128);
  EXPECT_EQ(d.priority, 6);

  // Version one: template and stack only.
  ASSERT_EQ(qb_generate_eid(0, nullptr, nullptr, 99, &secs, eid), 0);
  EXPECT_EQ(eid[0], '.');
  ASSERT_EQ(qb_decode_eid(0, nullptr, eid, &d), 0);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.templ, 99u);
  ASSERT_EQ(qb_generate_eid_2(0, nullptr, nullptr, 99, -1, 0, &secs, eid), 0);
  EXPECT_EQ(qb_decode_eid(0, nullptr, eid, &d), QERB_UNSUPPORTED);
}

TEST_F(EidTest, GeneratorRefusals) {
  char eid[kEidSize];
  time_t secs;
  std::string stack = root_("/somefile");
  ASSERT_TRUE(qk::testing::write_file(stack, ""));
  // The location field has room for one thing, so a stack file cannot be combined with a template
  // id or, in the next call, with a facility.
  EXPECT_EQ(qb_generate_eid_2(0, nullptr, stack.c_str(), 5, -1, 0, &secs, eid),
            QERB_INV_PARAMCOMBO);
  EXPECT_EQ(qb_generate_eid_2(0, nullptr, stack.c_str(), 0, 8, 0, &secs, eid), QERB_INV_PARAMCOMBO);
  EXPECT_EQ(qb_generate_eid(0, nullptr, stack.c_str(), 5, &secs, eid), QERB_INV_PARAMCOMBO);
  // Syslog priorities run from 0 to 7, so 9 is out of range.
  EXPECT_EQ(qb_generate_eid_2(0, nullptr, nullptr, 0, 8, 9, &secs, eid), QERB_FAILURE);
  EXPECT_EQ(qb_generate_eid_2(0, nullptr, root_("/missing").c_str(), 0, -1, 0, &secs, eid),
            QERB_FAILURE);
  // With no file, template or facility there is nothing to put in the location field. Just the
  // refusal is pinned here, not its code.
  EXPECT_NE(qb_generate_eid_2(0, nullptr, nullptr, 0, -1, 0, &secs, eid), QERB_SUCCESS);
  // QERBADDR must be exactly 25 characters.
  ::setenv("QERBADDR", addr25("127.0.0.1").substr(0, 24).c_str(), 1);
  EXPECT_EQ(qb_generate_eid_2(0, nullptr, nullptr, 5, -1, 0, &secs, eid), QERB_FAILURE);
  ::unsetenv("QERBADDR");
  EXPECT_EQ(qb_generate_eid_2(0, nullptr, nullptr, 5, -1, 0, &secs, eid), QERB_FAILURE);
}

TEST_F(EidTest, DecoderCases) {
  std::string local = addr25("127.0.0.1");
  // This address is from a range reserved for documentation, so no interface of the test machine
  // should have it and it decodes as remote.
  std::string remote = addr25("192.0.2.77");
  // 0x1234 is 4660 = 52 + 8*64 + 1*4096, so the field reads "o6/...".
  std::string tmpl = b64_field(0x1234, 6);
  // Header digits: '6' template, '7' stack file, '8' selector (version 2); '1' is code 3.
  struct Case {
    const char* name;
    // Four digits can hold microseconds up to 16777215, so 1000000 is encoded without loss and has
    // to be caught by a range check in the decoder.
    std::string eid;
    int rc;
    bool is_local;
    // Like is_local, compared just when the decoder returns 0; refused rows carry fillers.
    int location;
  } cases[] = {
      {"remote template", make_eid('6', tmpl, 1700000000, 5, remote), 0, false, kLocTemplate},
      {"local template", make_eid('6', tmpl, 1700000000, 5, local), 0, true, kLocTemplate},
      {"remote stack needs no file", make_eid('7', b64_field(77, 6), 1700000000, 0, remote), 0,
       false, kLocStack},
      {"selector 0/ is facility 8 priority 0", make_eid('8', "0/....", 1700000000, 0, remote), 0,
       false, kLocSyslog},
      {"selector AB is out of range", make_eid('8', "AB....", 1700000000, 0, remote),
       QERB_INV_PARAM3, false, 0},
      {"selector without its dots", make_eid('8', "0/./..", 1700000000, 0, remote), QERB_INV_PARAM3,
       false, 0},
      {"version bits 16", make_eid('G', tmpl, 1700000000, 0, remote), QERB_UNSUPPORTED, false, 0},
      {"location kind 3", make_eid('1', tmpl, 1700000000, 0, remote), QERB_UNSUPPORTED, false, 0},
      {"seconds 0", make_eid('6', tmpl, 0, 0, remote), QERB_INV_FID, false, 0},
      {"microseconds 1000000", make_eid('6', tmpl, 1700000000, 1000000, remote), QERB_INV_FID,
       false, 0},
      {"template 0", make_eid('6', "......", 1700000000, 0, remote), QERB_INV_FID, false, 0},
      {"41 characters", make_eid('6', tmpl, 1700000000, 0, remote).substr(0, 41), QERB_INV_PARAM2,
       false, 0},
      {"43 characters", make_eid('6', tmpl, 1700000000, 0, remote) + ".", QERB_INV_PARAM2, false,
       0},
      {"bad address type", make_eid('6', tmpl, 1700000000, 0, remote.substr(0, 24) + "x"),
       QERB_INV_PARAM4, false, 0},
      {"blank inside", make_eid('6', "12 4..", 1700000000, 0, remote), QERB_INV_FID, false, 0},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that a value left by the row before cannot satisfy a check.
    DecodedEid d;
    int rc = qb_decode_eid_2(0, nullptr, c.eid.c_str(), &d, 4);
    EXPECT_EQ(rc, c.rc) << c.name << " " << c.eid;
    if (rc == 0) {
      EXPECT_EQ(d.is_local, c.is_local) << c.name;
      EXPECT_EQ(d.location, c.location) << c.name;
    }
  }
  // The table compares the location kind alone, so the selector's two parts and the address text
  // are checked here.
  DecodedEid d;
  ASSERT_EQ(
      qb_decode_eid_2(0, nullptr, make_eid('8', "0/....", 1700000000, 0, remote).c_str(), &d, 4),
      0);
  EXPECT_EQ(d.facility, 8);
  EXPECT_EQ(d.priority, 0);
  EXPECT_EQ(d.addr_text, "192.0.2.77");
  EXPECT_EQ(qb_decode_eid_2(0, nullptr, nullptr, &d, 4), QERB_INV_PARAM2);
  EXPECT_EQ(qb_decode_eid_2(0, nullptr, make_eid('6', tmpl, 1, 0, remote).c_str(), nullptr, 4),
            QERB_INV_PARAM3);
  // Header '0' is code 2: version 1 with the selector kind, which exists in version 2 only.
  EXPECT_EQ(qb_decode_eid(0, nullptr, make_eid('0', "0/....", 1700000000, 0, remote).c_str(), &d),
            QERB_FAILURE);
}

TEST_F(EidTest, LocalStackIdentifierOfARemovedFileAndReusedInodes) {
  ASSERT_EQ(qk::make_dirs(stack_dir(), 01777), 0);
  std::string a = stack_dir() + "/a";
  ASSERT_TRUE(qk::testing::write_file(a, "x"));
  char eid[kEidSize];
  time_t secs;
  ASSERT_EQ(qb_generate_eid_2(0, nullptr, a.c_str(), 0, -1, 0, &secs, eid), 0);
  // A second name for the same i-node (as when a removed file's number is reused).
  ASSERT_EQ(::link(a.c_str(), (stack_dir() + "/b").c_str()), 0);
  DecodedEid d;
  ASSERT_EQ(qb_decode_eid_2(0, nullptr, eid, &d, 4), 0);
  // The identifier holds an i-node number and no name, so both links match and both are returned.
  EXPECT_EQ(d.stack_names.size(), 2u);
  ASSERT_EQ(qb_decode_eid_2(0, nullptr, eid, &d, 1), 0);
  // Reaching the limit is no error, so a list as long as the limit may be incomplete.
  EXPECT_EQ(d.stack_names.size(), 1u);
  ::unlink(a.c_str());
  ::unlink((stack_dir() + "/b").c_str());
  EXPECT_EQ(qb_decode_eid_2(0, nullptr, eid, &d, 4), QERB_FILE_MISSING);
  // d still held a name from the call before, so this shows that the list is cleared.
  EXPECT_TRUE(d.stack_names.empty());
  // A missing file does not void the rest: time, location and the local flag can still be read
  // after this return code.
  EXPECT_EQ(d.time.tv_sec, secs);
  EXPECT_EQ(d.location, kLocStack);
  EXPECT_TRUE(d.is_local);
}

// The addresses depend on the machine, so most checks compare the calls with each other. At least
// one address must exist.
TEST(LocalAddresses, FirstOnlyAndTest) {
  std::vector<std::string> all, first;
  int n = 0;
  ASSERT_EQ(qb_obtain_ipaddrs(0, nullptr, &all, false, &n), 0);
  ASSERT_EQ(n, int(all.size()));
  ASSERT_FALSE(all.empty());
  ASSERT_EQ(qb_obtain_ipaddrs(0, nullptr, &first, true, &n), 0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(qb_test_ipaddr(0, nullptr, first[0], all), 0);
  EXPECT_EQ(qb_test_ipaddr(0, nullptr, "192.0.2.77", all), QERB_FAILURE);
  EXPECT_EQ(qb_test_ipaddr(0, nullptr, "", all), QERB_INV_PARAM3);
  // An empty list is a parameter error and not a mismatch, so a caller can tell "nothing to
  // compare with" from "not local".
  EXPECT_EQ(qb_test_ipaddr(0, nullptr, "1.2.3.4", {}), QERB_INV_PARAM4);
  std::vector<std::string> one;
  ASSERT_EQ(qb_obtain_ipaddrs(0, nullptr, &one, false, &n, 1), 0);
  EXPECT_LE(one.size(), 1u);  // never more than the capacity
  std::string a24;
  char type = 0;
  ASSERT_EQ(qb_get_ipaddr(0, nullptr, &a24, &type), 0);
  std::string want;
  ASSERT_EQ(encode_addr_text(first[0], &want), 0);
  // The 24 digits and the type come back apart; joined they must equal the encoding of the first
  // address listed.
  EXPECT_EQ(a24 + type, want);
}

}  // namespace
