/*
 * Checks how failures become cu_error_t packages: from a common error id, from a caught exception,
 * from another component's error, and gathered in a list. Most tests obtain a package, compare its
 * id, arguments or rendered text, and release it with cu_rel_error_1. A pointer is reused for
 * several packages, so each release has to come before the next call that fills it. Making a
 * package also writes a trace, which is why a private program root is installed for the whole run.
 */
#include "platform/rmf/core/rm_error.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/tr/tr.h"
#include "testing/error_text.h"
#include "testing/program_root.h"

namespace {

using namespace talm_rmf;

// Initialized before main, so the root is in place before the first test traces anything.
const qk::testing::ProgramRoot* const kRoot = qk::testing::ProgramRoot::install();

using qk::testing::text_of;

TEST(RMError, CommonErrorsNameTheFrameworkCatalog) {
  for (uint32_t id : {0x10005u, 0x10008u, 0x1000du, 0x1000eu, 0x1000fu, 0x10015u, 0x18000u,
                      0x18004u, 0x18005u, 0x18006u}) {
    SCOPED_TRACE(id);
    const rm_common_error_t* c = rm_get_common_error(id);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->catalog, "qk_rmf.cat");
    cu_error_t* e = nullptr;
    ASSERT_EQ(RMPkgCommonError(id, nullptr, __func__, __LINE__, __FILE__, &e), 0);
    EXPECT_EQ(uint32_t(e->cu_error_id), id);
    EXPECT_EQ(e->cu_msg_num, c->messageNumber);
    // rfind with position 0 can match only at the start, so this asks for a prefix.
    EXPECT_EQ(text_of(e).rfind("2618-", 0), 0u);
    cu_rel_error_1(e);
  }
  EXPECT_EQ(rm_get_common_error(0x12345), nullptr);
  cu_error_t* e = nullptr;
  // Two results are checked: the return value reports the unknown id, and e is still filled and
  // has to be released.
  EXPECT_EQ(RMPkgCommonError(0x12345, nullptr, "f", 1, "x", &e), CU_EINVAL);
  ASSERT_NE(e, nullptr) << "an unknown id still gives a package to answer with";
  EXPECT_EQ(uint32_t(e->cu_error_id), RM_ERR_UNEXPECTED);
  cu_rel_error_1(e);
  // An insert the text names.
  ASSERT_EQ(RMPkgCommonError(RM_ERR_NOT_APPLIED, nullptr, "f", 1, "x", &e, "Name"), 0);
  EXPECT_NE(text_of(e).find("\"Name\""), std::string::npos);
  cu_rel_error_1(e);
}

TEST(RMError, ExceptionsMapToPackages) {
  cu_error_t* pkg = nullptr;
  // The %1$s in the text takes "Name", which the first case below looks for, quotes included.
  cu_pkg_error_1(&pkg, 0x18004, nullptr, "ZOV.HostRM.cat", 1, 6,
                 "2634-006 Attribute \"%1$s\" appears in request more than once.\n", "Name");
  struct Case {
    const char* what;
    std::function<void()> thrower;
    uint32_t id;
    const char* text_has;
  } cases[] = {
      {"package", [&] { throw talm_base::CErrorException("f", 1, "x", pkg); }, 0x18004, "\"Name\""},
      {"oper", [] { throw RMOperError("HostRcp::updateConfig", 7, "x.cpp", "uname", EFAULT); },
       RM_ERR_OPER, "uname returned 14"},
      {"memory", [] { throw std::bad_alloc(); }, RM_ERR_NOMEM, "memory"},
      {"other", [] { throw std::runtime_error("odd thing"); }, RM_ERR_UNEXPECTED, "odd thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cu_error_t* e = nullptr;
    try {
      c.thrower();
    } catch (const std::exception& ex) {
      // Caught by the common base class, so the mapping has to tell the cases apart by the
      // exception's dynamic type.
      e = RMMapExceptionToError(ex);
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint32_t(e->cu_error_id), c.id);
    EXPECT_NE(text_of(e).find(c.text_has), std::string::npos) << text_of(e);
    cu_rel_error_1(e);
  }
  // The exception was built without the Adopt tag, so this reference is still the test's own to
  // release.
  cu_rel_error_1(pkg);
  // RMOperError carries the integer first and the call second (callers look at them).
  cu_error_t* e = RMMapExceptionToError(RMOperError("f", 1, "x", "vk_start_session", 2));
  ASSERT_GE(e->cu_arg_cnt, 2u);
  EXPECT_EQ(e->cu_args[0].cu_arg_value.cu_arg_int, 2);
  EXPECT_STREQ(e->cu_args[1].cu_arg_value.cu_arg_char_str, "vk_start_session");
  cu_rel_error_1(e);
}

TEST(RMError, MapErrorAndErrorToException) {
  cu_error_t* e = nullptr;
  cu_pkg_error_1(&e, 405, nullptr, "qk_sr.cat", 1, 1, "key not found\n");
  // e goes in with id 405 and comes out as a framework error under the same pointer. The second
  // call therefore starts from the mapped id.
  EXPECT_EQ(RMMapError(-1, &e), int(RM_ERR_BAD_HANDLE));
  EXPECT_EQ(uint32_t(e->cu_error_id), RM_ERR_BAD_HANDLE);
  EXPECT_EQ(RMMapError(-1, &e), int(RM_ERR_BAD_HANDLE)) << "not in the table: unchanged";
  cu_rel_error_1(e);

  cu_set_error_1(412, nullptr, "qk_sr.cat", 1, 2, "bad selection\n");
  // With an error set by cu_set_error_1 the exception carries a package. After the clear below
  // there is none, and the result is an RMOperError with the call's name and number.
  EXPECT_THROW(RMMapErrorToException("f", "sr_select", 412), talm_base::CErrorException);
  cu_clear_error_1();
  EXPECT_THROW(RMMapErrorToException("f", "di_init_table", 3), RMOperError);
}

TEST(RMErrorList, CompositeAndMove) {
  RMErrorList a(8), b;
  cu_error_t* e1 = nullptr;
  cu_error_t* e2 = nullptr;
  RMPkgCommonError(RM_ERR_BAD_HANDLE, nullptr, "f", 1, "x", &e1);
  RMPkgCommonError(RM_ERR_NOT_SUPPORTED, nullptr, "f", 1, "x", &e2);
  a.addError("node1", e1);
  a.addError(nullptr, e2);
  b.addError("node0", e2);
  // The lists must keep their own hold on the errors, as they are read long after these releases.
  // e2 is in both lists.
  cu_rel_error_1(e1);
  cu_rel_error_1(e2);
  a.moveErrors(&b);
  EXPECT_EQ(a.getErrorCount(), 0u);
  // b's own entry stays first and a's follow in order: node0 at 0, node1 at 1 and the nameless one
  // at 2. Index 3 is then past the end and gives null.
  ASSERT_EQ(b.getErrorCount(), 3u);
  const char* name = nullptr;
  EXPECT_EQ(uint32_t(b.getError(1, &name)->cu_error_id), RM_ERR_BAD_HANDLE);
  EXPECT_STREQ(name, "node1");
  EXPECT_EQ(b.getError(3), nullptr);
  // The percent sign shows that the heading is taken as plain text and not as a format.
  cu_error_t* c = b.getCompositeError(nullptr, 21, "Three things went wrong: 100% sure", nullptr);
  EXPECT_EQ(c->cu_error_id, 21);
  std::string t = text_of(c);
  // The heading comes first, then one line for each error in list order, with the name and a colon
  // only where there is a name.
  EXPECT_EQ(t.rfind("Three things went wrong: 100% sure\nnode0: 2618-010", 0), 0u) << t;
  EXPECT_NE(t.find("\nnode1: 2618-007"), std::string::npos) << t;
  EXPECT_NE(t.find("\n2618-010"), std::string::npos) << "an error without a name: " << t;
  cu_rel_error_1(c);
}

// Errors are traced: the trace file is the program's own under the private root, never one of
// the machine's.
TEST(RMError, TracesGoUnderTheRoot) {
  cu_error_t* e = nullptr;
  ASSERT_EQ(RMPkgCommonError(RM_ERR_BAD_HANDLE, nullptr, "f", 1, "x", &e), 0);
  cu_rel_error_1(e);
  char name[4096];
  ASSERT_EQ(tr_get_filename_1(name, sizeof name), 0);
  // The added slash keeps a sibling directory from passing: a root /tmp/r1 would otherwise also
  // match /tmp/r10/trace.
  EXPECT_EQ(std::string(name).rfind(kRoot->dir() + "/", 0), 0u) << name;
  EXPECT_EQ(::access(name, F_OK), 0) << name;
}

}  // namespace
