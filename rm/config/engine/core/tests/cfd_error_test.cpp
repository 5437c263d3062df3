// Error packages from the daemon's message table, the exception form, the packed error detail of
// error-log records and the records themselves.
#include "rm/config/engine/core/cfd_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/qerb/errlog_line.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/error_text.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using qk::testing::text_of;

// The packages are built while the array is initialized, and each is released at the end of its
// turn in the loop. Numbers 0 and 113 have no message: the package is still made and keeps the
// number, but its text is the catalog's fallback.
TEST(ConfigRMErrors, PackagesCarryCatalogNumberAndFormattedText) {
  struct Case {
    int id, number;
    std::string text;
    cu_error_t* e;
  } cases[] = {
      {0x10007, 3, "2632-003 Class name ZOV.Foo is not recognized by this resource manager.\n",
       pkg_error(talm_rmf::RM_ERR_BAD_CLASS, CFDMSG_2632_003, "f", 1, "file", nullptr, "ZOV.Foo")},
      {27, 104,
       "2632-104 An exit code of 7 was returned from the command that defines or undefines the "
       "topology services subsystem. The error output from this command is: no such option",
       pkg_error(CFD_E_TOPOLOGY_CMD, CFDMSG_2632_104, "f", 1, "file", nullptr, 7,
                 "no such option")},
      {32, 103,
       "2632-103 The operation cannot be completed because it requires TALM version 2.3.0.10 but "
       "only version 2.3.0.1 is active in the domain.\n",
       pkg_error(CFD_E_VERSION, CFDMSG_2632_103, "f", 1, "file", nullptr, "2.3.0.10", "2.3.0.1")},
      {1, 0, "Bad message id for message set ConfigRM_set",
       pkg_error(CFD_E_DOMAIN_EXISTS, 0, "f", 1, "x", nullptr)},
      {1, 113, "Bad message id for message set ConfigRM_set",
       pkg_error(CFD_E_DOMAIN_EXISTS, 113, "f", 1, "x", nullptr)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_NE(c.e, nullptr);
    EXPECT_EQ(c.e->cu_error_id, c.id);
    EXPECT_STREQ(c.e->cu_msg_cat, "ZOV.ConfigRM.cat");
    EXPECT_EQ(c.e->cu_msg_set, 1);
    EXPECT_EQ(c.e->cu_msg_num, c.number);
    EXPECT_EQ(text_of(c.e), c.text);
    cu_rel_error_1(c.e);
  }
}

TEST(ConfigRMErrors, ExceptionCarriesThePackage) {
  // CFDException throws by itself, without a throw at the call. This form builds the package from
  // an error id and a message number; the form used further down throws a package that is already
  // built.
  try {
    CFDException("fn", 10, "file", CFD_E_NAME_NOT_VALID, CFDMSG_2632_007);
    FAIL() << "no exception";
  } catch (const talm_base::CErrorException& e) {
    EXPECT_EQ(e.getError()->cu_error_id, 2);
    EXPECT_EQ(text_of(e.getError()),
              "2632-007 The specified domain name is not valid. The name cannot be the word 'IW' "
              "or contain the character '/'.\n");
  }
  cu_error_t* own = pkg_error(CFD_E_NOT_ONLINE, CFDMSG_2632_012, "fn", 1, "f", nullptr);
  try {
    CFDException("fn", 11, "file", own);
  } catch (const talm_base::CErrorException& e) {
    // Comparing pointers, not contents, proves the hand-over. The caller therefore does not
    // release the package after the call.
    EXPECT_EQ(e.getError(), own) << "the package is taken over, not copied";
  }
}

// A package with arbitrary inserts of the types the detail packs.
cu_error_t* makeError(const char* catalog, std::vector<cu_error_arg_t> args) {
  // The id, set 3 and number 0x10042 are fixed, and the layout test looks for them again. The
  // number needs more than 16 bits on purpose, so that its cut can be seen.
  cu_error_t* e = nullptr;
  EXPECT_EQ(cu_apkg_error_1(&e, 0x12345, nullptr, catalog, 3, 0x10042, "text", args.data(),
                            int(args.size())),
            0);
  return e;
}
// In these three helpers the type tag and the union member must match, because the tag alone tells
// the reader which member to take.
cu_error_arg_t intArg(int v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_INT;
  a.cu_arg_value.cu_arg_int = v;
  return a;
}
cu_error_arg_t llArg(long long v) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
  a.cu_arg_value.cu_arg_long_long = v;
  return a;
}
cu_error_arg_t strArg(const char* s) {
  cu_error_arg_t a{};
  a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  // Only the pointer is stored, so the text must live at least until the package has been made
  // from it.
  a.cu_arg_value.cu_arg_char_str = const_cast<char*>(s);
  return a;
}

// The header takes 28 bytes: id at 0, catalog name at 4 (20 bytes), set at 24, number at 26.
// Entries follow from 28, each a 4-byte type and its value: the int takes 28-35, the long long
// 36-47, and the text starts at 48.
TEST(ConfigRMErrors, DetailLayout) {
  cu_error_t* e =
      makeError("ZOV.ConfigRM.cat", {intArg(-5), llArg(0x1122334455667788LL), strArg("abcde")});
  uint8_t b[100];
  // Filling with 0xEE first shows which bytes the packing really writes; without it, leftover
  // zeros could pass for cleared ones.
  std::memset(b, 0xEE, sizeof b);
  packErrorDetail(e, b, sizeof b);
  EXPECT_EQ(qk::get_h32(b), 0x12345u);
  EXPECT_EQ(qk::get_cstr_field(b + 4, 20), "ZOV.ConfigRM.cat");
  EXPECT_EQ(qk::get_h16(b + 24), 3) << "set in 2 bytes";
  EXPECT_EQ(qk::get_h16(b + 26), 0x0042) << "number cut to its low 16 bits";
  EXPECT_EQ(qk::get_h32(b + 28), 0u);  // int
  EXPECT_EQ(int32_t(qk::get_h32(b + 32)), -5);
  EXPECT_EQ(qk::get_h32(b + 36), 2u);  // long long
  EXPECT_EQ(qk::get_h64(b + 40), 0x1122334455667788ULL);
  EXPECT_EQ(qk::get_h32(b + 48), 5u);  // text: "abcde\0" padded to 8
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 52), 5), "abcde");
  // Byte 57 is the text's terminator, 58 and 59 are its padding, and from 60 on the unused rest of
  // the buffer must have been cleared.
  for (int i = 57; i < 100; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  cu_rel_error_1(e);
}

TEST(ConfigRMErrors, DetailEdges) {
  uint8_t b[100];
  // Too small a buffer is returned all zero.
  cu_error_t* e = makeError("c", {intArg(1)});
  // The header needs 28 bytes, so 27 is the largest length that is still too small. With length 0
  // not even the first byte may change.
  for (unsigned len : {0u, 20u, 27u}) {
    std::memset(b, 0xEE, sizeof b);
    packErrorDetail(e, b, len);
    for (unsigned i = 0; i < len; ++i) EXPECT_EQ(b[i], 0) << len;
    if (len < sizeof b) {
      EXPECT_EQ(b[len], 0xEE) << "nothing written past the buffer";
    }
  }
  cu_rel_error_1(e);
  // A catalog name longer than 19 characters keeps 19 and a zero.
  e = makeError("ABCDEFGHIJKLMNOPQRSTUVWXYZ.cat", {});
  packErrorDetail(e, b, sizeof b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 4)), "ABCDEFGHIJKLMNOPQRS");
  EXPECT_EQ(b[23], 0);
  cu_rel_error_1(e);
  // More text than fits: the last entry is cut inside the buffer, nothing follows it, and
  // nothing is written beyond the given length.
  std::string big(50, 'x');
  // Each text takes 50 characters and a zero, 51 bytes, padded to 52; with its type that makes 56.
  // The first entry fills 28-83 and the second starts at 84, so the int finds no room.
  e = makeError("c", {strArg(big.c_str()), strArg(big.c_str()), intArg(9)});
  // The array is 10 bytes longer than the length passed to the packing, so a write past the limit
  // shows up in the last bytes.
  uint8_t w[110];
  std::memset(w, 0xEE, sizeof w);
  packErrorDetail(e, w, 100);
  EXPECT_EQ(qk::get_h32(w + 28), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(w + 32)), big);
  EXPECT_EQ(qk::get_h32(w + 84), 5u) << "second text at 28 + 4 + 52";
  std::string cut(reinterpret_cast<char*>(w + 88));
  // The type at 84 takes 4 bytes and the text begins at 88. Of the 12 bytes left up to 100, 11
  // hold characters and the one at 99 holds the zero.
  EXPECT_EQ(cut, std::string(100 - 84 - 5, 'x')) << "cut to the remaining room less five";
  EXPECT_EQ(w[99], 0) << "the last entry ends inside the buffer";
  for (int i = 100; i < 110; ++i) EXPECT_EQ(w[i], 0xEE);
  cu_rel_error_1(e);
}

// Lines that do not parse are skipped, so the number of records returned counts well-formed ones
// only.
std::vector<qb::ErrlogRecord> readErrlog() {
  std::vector<qb::ErrlogRecord> out;
  std::ifstream f(qk::path("/var/adm/qk/errlog"));
  std::string line;
  while (std::getline(f, line)) {
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(line, &r)) out.push_back(r);
  }
  return out;
}

TEST(ConfigRMErrors, ErrorLogRecordsFromTemplates) {
  qk::testing::TempRoot root;
  log_error(CONFIGRM_STARTED_ST, "main.cpp", 12, "1.1", 2, nullptr, 0, nullptr);
  const char domain[] = "dom1";
  // The length is that of the array, so the terminating zero of "dom1" goes into the detail data
  // too.
  log_error(CONFIGRM_ONLINE_ST, "online.cpp", 40, "1.1", 2, domain, int(sizeof domain), nullptr);
  cu_error_t* e = pkg_error(CFD_E_TOPOLOGY_CMD, CFDMSG_2632_104, "f", 1, "f", nullptr, 3, "bad");
  uint8_t detail[kErrorDetailSize];
  packErrorDetail(e, detail, sizeof detail);
  // The packed detail is the record's data. The catalog name sits in it as plain characters from
  // byte 4, which is why it can be found in the record's details below.
  log_error(CONFIGRM_ONLINEFAILED_ER, "online.cpp", 41, "1.1", 1, detail, int(sizeof detail),
            nullptr);
  cu_rel_error_1(e);
  // The count is one past the last valid row. The call must leave no trace, so three records are
  // expected from four calls.
  log_error(kLogTemplateCount, "x", 1, "1.1", 2, nullptr, 0, nullptr);  // no such row: nothing

  auto recs = readErrlog();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].label, "CONFIGRM_STARTED_ST");
  EXPECT_EQ(recs[0].event, 2);
  EXPECT_EQ(recs[0].resource, "ConfigRM");
  EXPECT_EQ(recs[0].product, "TALM");
  EXPECT_NE(recs[0].text.find("ZOV.ConfigRM daemon has started."), std::string::npos)
      << recs[0].text;
  EXPECT_EQ(recs[1].label, "CONFIGRM_ONLINE_ST");
  EXPECT_NE(recs[1].details.find("dom1"), std::string::npos) << recs[1].details;
  EXPECT_EQ(recs[2].label, "CONFIGRM_ONLINEFAILED_ER");
  EXPECT_EQ(recs[2].event, 1);
  EXPECT_NE(recs[2].details.find("ZOV.ConfigRM.cat"), std::string::npos) << recs[2].details;
}

}  // namespace
}  // namespace configrm
