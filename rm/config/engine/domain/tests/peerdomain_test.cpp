// ZOV.PeerDomain on the framework, on one node: the class factory, the class's start-up over the
// node's domain files, the checks of a define request, a domain defined on this node with every
// file it leaves, its resource after a restart, removal, class attributes and actions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/peerdomain_statechange.h"
#include "rm/config/engine/domain/tests/peerdomain_fixture.h"
#include "rm/config/engine/files/cfd_files.h"
#include "security/has/has_token.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using namespace domain_test;

// Define options: node names, optional node numbers (of a type of the caller's choice), force.
struct Options {
  // Owned by this object and null until make() or a test's own builder fills it. The destructor
  // hands it to cu_free_value_1 as a QK_SD_PTR value, so no other owner may free it.
  qk_structured_data_t* sd = nullptr;
  Options() = default;
  // Two copies would hold the same sd and free it twice, so an Options is passed around by pointer
  // instead.
  Options(const Options&) = delete;
  ~Options() {
    // A default-made Options whose sd was never filled has nothing to release.
    if (!sd) return;
    qk_value_t v{};
    v.ptr_sd = sd;
    cu_free_value_1(QK_SD_PTR, &v);
  }
  // Element 0 carries the node names. There is room for three elements, but count stays 1 so that
  // the numbers and the force option read as not given until a later call raises it. The caller
  // gets a raw pointer, which define() takes over.
  static Options* make(const std::vector<std::string>& names) {
    auto* o = new Options;
    o->sd = cu_new_sd_1(3);
    o->sd->count = 1;
    // These values point into `names`, usually a temporary list at the call. Both are gone once
    // the request is made, so the finished array must not depend on either of them.
    std::vector<qk_value_t> e(names.size());
    for (size_t i = 0; i < names.size(); ++i) e[i].ptr_char = const_cast<char*>(names[i].c_str());
    o->sd->elements[0].data_type = QK_CHAR_PTR_ARRAY;
    o->sd->elements[0].value.ptr_array =
        RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(e.size()), e.data());
    return o;
  }
  // The number at position i belongs to the name at position i. The lengths are not compared here,
  // which lets DefineChecks send one number for two names.
  Options* numbers(const std::vector<uint32_t>& n) {
    std::vector<qk_value_t> e(n.size());
    for (size_t i = 0; i < n.size(); ++i) e[i].val_uint32 = n[i];
    sd->elements[1].data_type = QK_UINT32_ARRAY;
    sd->elements[1].value.ptr_array = RMMakeArrayImm(QK_UINT32_ARRAY, uint32_t(e.size()), e.data());
    // The count is raised but never lowered: a force option already set at element 2, with count
    // 3, stays visible if the numbers are given after it.
    if (sd->count < 2) sd->count = 2;
    return this;
  }
  // An empty array says that no numbers were chosen. It has the type the request expects in this
  // place, so a later element can be used without element 1 being taken for a wrong one.
  Options* noNumbers() {
    sd->elements[1].data_type = QK_UINT32_ARRAY;
    sd->elements[1].value.ptr_array = RMMakeArrayImm(QK_UINT32_ARRAY, 0, nullptr);
    if (sd->count < 2) sd->count = 2;
    return this;
  }
  // Writes a plain number of any type into any place, which is how the wrong-type cases are built:
  // element(1, QK_UINT32, 1) puts a single number where an array belongs. The structure has room
  // for three elements, so `i` must be 0 to 2.
  Options* element(unsigned i, qk_data_type_t t, uint32_t v) {
    sd->elements[i].data_type = t;
    sd->elements[i].value.val_uint32 = v;
    // The count has to cover the element just written or the receiver would not see it: element(2,
    // ...) on a count of 1 makes it 3.
    if (sd->count < i + 1) sd->count = i + 1;
    return this;
  }
  Options* force(uint32_t f) {
    // Setting element 2 raises the count to 3 and so exposes element 1 as well, which must
    // therefore hold something valid. With names only, force(1) gives names, an empty number array
    // and 1; after numbers() the given numbers are kept.
    if (sd->count < 2) noNumbers();
    return element(2, QK_UINT32, f);
  }
};

// The attribute values of a define request, in the order they were added. Ids and types are taken
// as given and repeats are kept, because the refused cases need a name given twice, a text for a
// port and unknown ids.
struct Values {
  std::vector<rm_attribute_value> v;
  // Each text has its own heap string because the entries in `v` keep raw pointers to the
  // characters. Strings held directly in the vector could move when it grows, and short ones carry
  // their characters with them, leaving earlier entries pointing at freed memory.
  std::vector<std::unique_ptr<std::string>> texts;
  Values& text(int id, const std::string& s) {
    texts.push_back(std::make_unique<std::string>(s));
    rm_attribute_value x{id, QK_CHAR_PTR, {}};
    // The pointer refers to the copy held in `texts`, so the Values object must outlive the
    // request that reads it.
    x.rm_value.ptr_char = texts.back()->data();
    v.push_back(x);
    return *this;
  }
  Values& u32(int id, uint32_t n) {
    rm_attribute_value x{id, QK_UINT32, {}};
    x.rm_value.val_uint32 = n;
    v.push_back(x);
    return *this;
  }
};

// Each test gets its own root directory, control point and class. The files under the root outlive
// the control point, so a test can edit them and call start() again to see what a restarted daemon
// makes of them.
class PeerDomains : public ::testing::Test {
 protected:
  qk_test::ConfigEngine engine;  // installed while the fixture lives
  void SetUp() override {
    ASSERT_TRUE(qk_test::install_topology_builder());
    // qord's access-control file already grants what a domain needs: no refresh of qord (there
    // is no process controller here).
    put_local_domain_files();
    // This comes after the domain files are written because the class reads them while it is being
    // made, and is refused when a marker file is missing.
    start();
  }
  void TearDown() override { stop(); }
  // The class pointer is dropped first because it was obtained from the control point destroyed on
  // the next line. Nothing under the root is removed, which is what makes stop() followed by
  // start() a restart.
  void stop() {
    pd = nullptr;
    rmcp.reset();
  }
  void start() {
    // Without this the new control point would be built while the old one still exists, since the
    // assignment below destroys the old one only after control_point() has returned.
    stop();
    rmcp = control_point();
    pd = peer_domain_class(*rmcp);
    // In SetUp a failure here keeps the test body from running. When a test calls start() itself,
    // the ASSERT returns from start() alone.
    ASSERT_NE(pd, nullptr);
  }
  RMRccp* make(const char* name, cu_error_t** err = nullptr) { return make_class(*rmcp, name, err); }
  template <class P>
  static bool waitFor(P done) {
    // Up to 500 looks with 10 ms between them, so about five seconds at most. Running out of time
    // is reported as false, not as a test failure, so callers wrap the call in EXPECT_TRUE.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      ::usleep(10000);
    }
    // One more look, so that a condition met during the last pause still counts.
    return done();
  }
  // Takes ownership of `o`, which may be null for a request without options. The response is
  // returned whole so that the caller can read both the error and the handle; a forced define may
  // have both.
  std::unique_ptr<RMDefineResourceResponse> define(Values& v, Options* o) {
    std::unique_ptr<Options> own(o);
    auto r = std::make_unique<RMDefineResourceResponse>(0, "", noSend);
    pd->defineResource(r.get(), o ? o->sd : nullptr, v.v.data(), unsigned(v.v.size()));
    // The define is answered before defineResource returns, so the error and handle can be read at
    // once, with no waiting.
    EXPECT_TRUE(r->isDone());
    return r;
  }
  // Defines `name` on this node; its handle.
  qk_resource_handle_t defineHere(const std::string& name) {
    // The loopback address is a name of this node, so the define needs no other host. The check
    // below is an EXPECT because a function returning a value cannot use ASSERT; after a failure
    // the caller goes on with whatever handle the refused request left.
    Values v;
    v.text(pd::kName, name);
    auto r = define(v, Options::make({"127.0.0.1"}));
    EXPECT_EQ(r->error(), nullptr) << text_of(r->error());
    return r->handle();
  }
  // Takes ownership of `o`. The handles are taken by value because the call needs a pointer it may
  // write through, and a braced list at the call has none to give.
  std::unique_ptr<RMUndefineResourcesResponse> undefine(std::vector<qk_resource_handle_t> h,
                                                        Options* o = nullptr) {
    std::unique_ptr<Options> own(o);
    auto r = std::make_unique<RMUndefineResourcesResponse>(0, "", noSend);
    pd->undefineResources(r.get(), o ? o->sd : nullptr, h.data(), unsigned(h.size()));
    EXPECT_TRUE(r->isDone());
    return r;
  }
  // Removal options have the force value as their first and only element, whereas define options
  // have it as the third. The two shapes are not interchangeable, which
  // OnlineOfflineAndResetRequests uses to give online() options it does not recognise.
  static Options* forceOption(uint32_t v) {
    auto* o = new Options;
    o->sd = cu_new_sd_1(1);
    o->sd->elements[0].data_type = QK_UINT32;
    o->sd->elements[0].value.val_uint32 = v;
    return o;
  }
  std::vector<qk_resource_handle_t> enumerate() {
    RMEnumResourcesResponse r(0, "", noSend);
    pd->enumerateResources(&r);
    // Returned by value because the response that holds the handles ends with this function.
    return r.handles();
  }

  // Declared before the control point, so it is destroyed after it and the directory is still
  // there while the class shuts down.
  qk::testing::TempRoot root;
  std::unique_ptr<ConfigRMRmcp> rmcp;
  // Borrowed from `rmcp` and valid until the next stop() or start(). Domain pointers found through
  // it go stale at the same moment and must be looked up again.
  PeerDomainRccp* pd = nullptr;
};

TEST(PeerDomainPorts, RangeAndServices) {
  struct Case {
    unsigned value;
    bool ok;
  } range[] = {{1023, false}, {1024, true}, {65000, true}, {65001, false}, {0, false}};
  // Both limits are tried from either side: 1024 and 65000 are taken, 1023 and 65001 are not.
  for (const Case& c : range) {
    // The start value 7 lies outside the accepted range, so it shows whether the port was written:
    // 1023 must leave 7 in place, while 1024 must replace it.
    unsigned port = 7;
    cu_error_t* e = nullptr;
    validatePort(&port, c.value, "GSPort", &e);
    EXPECT_EQ(port, c.ok ? c.value : 7u) << c.value;
    EXPECT_EQ(e != nullptr, !c.ok) << c.value;
    if (e) {
      EXPECT_EQ(e->cu_error_id, 8);
      EXPECT_EQ(text_of(e),
                "2632-014 The value specified for GSPort is not valid. Valid range is between 1024 "
                "and 65000.\n");
    }
    cu_rel_error_1(e);
  }
  // Port 53 belongs to another service in the services database; 12347..12349 to none.
  cu_error_t* e = nullptr;
  checkPortInUse(12347, 12348, 12349, &e);
  EXPECT_EQ(e, nullptr);
  // The first port is free, so the check has to look past it. The other two are the same port, so
  // the message is the same whichever of them is found first.
  checkPortInUse(12347, 53, 53, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 5);
  EXPECT_EQ(text_of(e), "2632-011 Port 53 is in use.\n");
  cu_rel_error_1(e);
}

// Class names are matched by exact spelling: the right name in lower case gets the same refusal as
// a name that does not exist.
TEST_F(PeerDomains, ClassFactory) {
  struct Case {
    const char* name;
    int id;
    const char* text;
  } cases[] = {
      {"zov.peerdomain", 0x10007,
       "2632-003 Class name zov.peerdomain is not recognized by this resource manager.\n"},
      {"ZOV.Unknown", 0x10007,
       "2632-003 Class name ZOV.Unknown is not recognized by this resource manager.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cu_error_t* e = nullptr;
    EXPECT_EQ(make(c.name, &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, c.id);
    EXPECT_EQ(text_of(e), c.text);
    cu_rel_error_1(e);
  }
  // The refused requests above leave the class made in SetUp in place as the one the global
  // pointer names.
  EXPECT_EQ(pPeerDomainRccp, pd);
  // The id is held without the newline that ends it in the files.
  EXPECT_STREQ(pd->iwDomainId(), kIW.c_str());
}

TEST_F(PeerDomains, StartUpOverTheDomainFiles) {
  // No domain: the autostart marker goes.
  put(kAutoStartFile, "x");
  // start() runs over the files left by the step before, so the order of the steps in this test
  // matters.
  start();
  EXPECT_FALSE(exists(kAutoStartFile));
  // The node was online in a domain when the daemon ended: it is recorded back outside.
  put(kCurDomainFile, "A234567890123456789012\n");
  // The default domain file still names the local configuration from SetUp, while the current one
  // now names a domain. Start-up settles this difference in favour of the default and removes the
  // online marker.
  put(kOnlineAutoStartFile, "x");
  start();
  // The files are rewritten by background work that holds the state-change flag. Reading them
  // before the flag is free could still find the old contents.
  EXPECT_TRUE(waitFor([&] { return !pd->stateChangeBusy(); })) << "taken offline in the background";
  EXPECT_EQ(get(kCurDomainFile), kIW + "\n");
  EXPECT_FALSE(exists(kOnlineAutoStartFile));
  // The default domain is a peer domain: nothing is changed here.
  put(kDefDomainFile, "A234567890123456789012\n");
  // Here the two files agree on a domain, unlike the step above, and start-up must leave the
  // current one as it is.
  put(kCurDomainFile, "A234567890123456789012\n");
  start();
  EXPECT_EQ(get(kCurDomainFile), "A234567890123456789012\n");
  // Either marker file missing: the class cannot be made.
  for (const char* f : {kDefDomainFile, kCurDomainFile}) {
    SCOPED_TRACE(f);
    // Both files are written again on each pass, because the pass before removed one of them. That
    // way just one is missing at a time.
    put(kDefDomainFile, kIW + "\n");
    put(kCurDomainFile, kIW + "\n");
    ::unlink(qk::path(f).c_str());
    // start() cannot be used here, since it asserts that the class was made. The control point is
    // built by hand so that the refusal and its error can be checked.
    stop();
    rmcp = std::make_unique<ConfigRMRmcp>("ZOV.ConfigRM", 1, kClasses, 9);
    cu_error_t* e = nullptr;
    EXPECT_EQ(make("ZOV.PeerDomain", &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, 0x18001);
    cu_rel_error_1(e);
  }
}

TEST_F(PeerDomains, DefineChecks) {
  // One domain exists beforehand for the name collision case. It also means that the count and the
  // domain list compared at the end are not empty, so a case that damaged them would show.
  defineHere("taken");
  struct Case {
    const char* what;
    std::function<void(Values&)> values;
    // A function and not a ready object, because define() frees the options it is given; each case
    // builds its own when its turn comes.
    std::function<Options*()> options;
    int id;
    const char* text;  // null: the framework's common text
  } cases[] = {
      {"IW", [](Values& v) { v.text(pd::kName, "IW"); },
       [] { return Options::make({"127.0.0.1"}); }, 2,
       "2632-007 The specified domain name is not valid. The name cannot be the word 'IW' or "
       "contain the character '/'.\n"},
      {"slash", [](Values& v) { v.text(pd::kName, "a/b"); },
       [] { return Options::make({"127.0.0.1"}); }, 2, nullptr},
      {"empty", [](Values& v) { v.text(pd::kName, ""); },
       [] { return Options::make({"127.0.0.1"}); }, 2, nullptr},
      {"dot dot", [](Values& v) { v.text(pd::kName, ".."); },
       [] { return Options::make({"127.0.0.1"}); }, 2, nullptr},
      {"too long", [](Values& v) { v.text(pd::kName, std::string(4056, 'n')); },
       [] { return Options::make({"127.0.0.1"}); }, 3,
       "2632-008 The specified domain name is too long.\n"},
      {"taken", [](Values& v) { v.text(pd::kName, "taken"); },
       [] { return Options::make({"127.0.0.1"}); }, 1,
       "2632-006 Domain name \"taken\" is already defined.\n"},
      {"TSPort 1023", [](Values& v) { v.text(pd::kName, "d").u32(pd::kTSPort, 1023); },
       [] { return Options::make({"127.0.0.1"}); }, 8,
       "2632-014 The value specified for TSPort is not valid. Valid range is between 1024 and "
       "65000.\n"},
      {"QORPort 65001", [](Values& v) { v.text(pd::kName, "d").u32(pd::kQORPort, 65001); },
       [] { return Options::make({"127.0.0.1"}); }, 8, nullptr},
      {"handle given", [](Values& v) { v.text(pd::kName, "d").u32(pd::kVariety, 1); },
       [] { return Options::make({"127.0.0.1"}); }, 0x10006,
       "2632-001 Attribute \"Variety\" cannot be specified when defining a new resource.\n"},
      {"name twice", [](Values& v) { v.text(pd::kName, "d").text(pd::kName, "e"); },
       [] { return Options::make({"127.0.0.1"}); }, 0x18004,
       "2632-002 Attribute Name appears in request more than once.\n"},
      {"wrong type", [](Values& v) { v.text(pd::kName, "d").text(pd::kGSPort, "1"); },
       [] { return Options::make({"127.0.0.1"}); }, 0x10014, nullptr},
      {"id 9", [](Values& v) { v.text(pd::kName, "d").u32(9, 1); },
       [] { return Options::make({"127.0.0.1"}); }, 0x10006, nullptr},
      {"no name", [](Values& v) { v.u32(pd::kTSPort, 2000); },
       [] { return Options::make({"127.0.0.1"}); }, 0x18006,
       "2632-005 Attribute \"Name\" must be specified when defining a new resource.\n"},
      {"no options", [](Values& v) { v.text(pd::kName, "d"); },
       []() -> Options* { return nullptr; }, 2,
       "2632-041 One or more node names must be specified when defining a new domain.\n"},
      {"no names", [](Values& v) { v.text(pd::kName, "d"); }, [] { return Options::make({}); }, 2,
       nullptr},
      {"force 2", [](Values& v) { v.text(pd::kName, "d"); },
       [] { return Options::make({"127.0.0.1"})->force(2); }, 30,
       "2632-064 The specified value of the force option is not valid or has the wrong data "
       "type.\n"},
      {"force as array", [](Values& v) { v.text(pd::kName, "d"); },
       [] { return Options::make({"127.0.0.1"})->noNumbers()->element(2, QK_INT32, 1); }, 30,
       nullptr},
      {"numbers of another length", [](Values& v) { v.text(pd::kName, "d"); },
       [] {
         // Names and numbers are paired by position, so two names with one number are refused for
         // the list as a whole, before the value of the number matters.
         return Options::make({"127.0.0.1", "localhost"})->numbers({1});
       },
       30, "2632-065 The specified list of node numbers is not valid.\n"},
      {"numbers of another type", [](Values& v) { v.text(pd::kName, "d"); },
       [] { return Options::make({"127.0.0.1"})->element(1, QK_UINT32, 1); }, 30, nullptr},
      {"equal numbers", [](Values& v) { v.text(pd::kName, "d"); },
       [] {
         // Each number would do on its own; it is the repetition that is refused.
         return Options::make({"127.0.0.1", "localhost"})->numbers({4, 4});
       },
       30,
       "2632-066 The specified list of node numbers contains out of range values or duplicate "
       "values.\n"},
      {"number 2048 last", [](Values& v) { v.text(pd::kName, "d"); },
       [] {
         // The first number is acceptable and the second is not, so the check has to go through to
         // the end of the list.
         return Options::make({"127.0.0.1", "localhost"})->numbers({1, 2048});
       },
       30, nullptr},
  };
  // Taken after "taken" was defined, so it holds that domain's row as well as the local one.
  std::string listBefore = get(kDomainFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values v;
    c.values(v);
    auto r = define(v, c.options());
    ASSERT_NE(r->error(), nullptr);
    EXPECT_EQ(r->error()->cu_error_id, c.id) << text_of(r->error());
    if (c.text) {
      EXPECT_EQ(text_of(r->error()), c.text);
    }
    // A refused define leaves class id 0 in the handle, where a successful one has 1. Callers can
    // therefore tell from the handle whether a domain was made.
    EXPECT_EQ(cu_get_resource_class_id_1(&r->handle()), 0) << "the handle is all zeros";
  }
  // The one domain is "taken"; none of the cases added another.
  EXPECT_EQ(pd->getRcpCount(), 1u);
  EXPECT_EQ(get(kDomainFile), listBefore) << "a refused request changes nothing";
}

TEST_F(PeerDomains, DefineOnThisNodeLeavesItsFilesRowAndResource) {
  Values v;
  // The two ports sit on the limits of the accepted range, so both ends are seen to be stored.
  // QORPort is left out on purpose: the attribute check further down expects its default.
  v.text(pd::kName, "dom1").u32(pd::kTSPort, 1024).u32(pd::kGSPort, 65000);
  // The node number 7 is unlike the number the node would get by its place in the list, so finding
  // it in nodedef.cfg shows that the given number was used.
  auto r = define(v, Options::make({"127.0.0.1"})->numbers({7}));
  ASSERT_EQ(r->error(), nullptr) << text_of(r->error());
  qk_resource_handle_t h = r->handle();
  EXPECT_EQ(cu_get_resource_class_id_1(&h), 1);
  std::string id = domainIdOf(&h);
  // The id is worked out from the resource handle. It names the domain's directory and stands in
  // its row of the domain list, so the path checks below depend on it.
  ASSERT_EQ(id.size(), 22u);
  for (const char* sub : subdirs) {
    struct stat st;
    ASSERT_EQ(::stat(qk::path("/var/qk/" + id + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The registry keeps its trees for root alone (the directory above them stays shared).
    bool registry = std::string(sub).rfind("/registry/", 0) == 0;
    // The mask drops the file-type bits and leaves the permissions. The prefix ends in a slash, so
    // a directory below /registry is expected to be 0700, while /registry itself is expected to be
    // 0775.
    EXPECT_EQ(st.st_mode & 0777, registry ? 0700u : 0775u) << sub;
  }
  // readlink does not end its result with a zero byte. The buffer is cleared and one byte is held
  // back so that `link` can be printed as a text.
  char link[256] = {0};
  ASSERT_GT(::readlink(qk::path("/var/qk/dom1").c_str(), link, sizeof link - 1), 0);
  // exists() uses lstat, which does not follow a link in the last part of a path but does follow
  // one on the way. Asking for a file beyond the link therefore shows that it leads to the
  // domain's own tree.
  EXPECT_TRUE(exists("/var/qk/dom1/cfg/nodedef.cfg")) << "the link reaches the tree: " << link;
  // The local configuration keeps its row, and the domain is added below it as id and name.
  EXPECT_EQ(get(kDomainFile), kIW + " IW\n" + id + " dom1\n");
  // The node number stands both first and last in the row.
  EXPECT_EQ(get("/var/qk/" + id + "/cfg/nodedef.cfg"), "7 -------- -------- " + id + " dom1 7\n");
  EXPECT_EQ(get(kAutoStartFile),
            "Do not remove this file as long as the node is defined to any domains.\n");
  EXPECT_EQ(get("/var/qk/cfg/qkqor.acls"), kACL) << "a complete access-control file is kept";
  EXPECT_TRUE(exists("/var/qk/cfg/qksec.nodeinfo")) << "the node identity file is rewritten";
  // The first version's files: topology services' machine list and the tuning file, with no
  // work file of their making left behind.
  EXPECT_TRUE(exists("/var/qk/" + id + "/cfg/machine.lst"));
  EXPECT_FALSE(exists("/var/qk/" + id + "/cfg/machine.new"));
  EXPECT_NE(get("/var/qk/" + id + "/cfg/talm.params").find("TSLogSize"), std::string::npos)
      << get("/var/qk/" + id + "/cfg/talm.params");
  EXPECT_FALSE(exists("/var/qk/" + id + "/cfg/talmparams.new"));

  auto* d = pd->findRcpByName("dom1");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(pd->findRcpByName("dom2"), nullptr);
  EXPECT_EQ(d->getOpState(), kOpOffline);
  EXPECT_EQ(pd->findOnlineRcp(), nullptr) << "a new domain is offline";
  RMAttributeValueResponse a(0, "", noSend);
  // All six ids are valid, so the answers come in the order asked and can be checked by position.
  // With an unknown id among them the order changes, as DomainResourceAttributes shows.
  int ids[] = {pd::kName, pd::kTSPort, pd::kGSPort, pd::kQORPort, pd::kVariety, pd::kMixedVersions};
  d->getAttributeValues(&a, ids, 6);
  ASSERT_EQ(a.entries().size(), 6u);
  EXPECT_STREQ(a.entries()[0].value.ptr_char, "dom1");
  EXPECT_EQ(a.entries()[1].value.val_uint32, 1024u);
  EXPECT_EQ(a.entries()[2].value.val_uint32, 65000u);
  EXPECT_EQ(a.entries()[3].value.val_uint32, 657u) << "the default port";
  EXPECT_EQ(a.entries()[4].value.val_uint32, 1u);
  EXPECT_EQ(a.entries()[5].value.val_uint32, 0u);

  // After a restart the domain is there again from its row; stale list entries are gone.
  put(kDomainFile, get(kDomainFile) + "B234567890123456789012 stale\n");
  start();
  auto hs = enumerate();
  ASSERT_EQ(hs.size(), 1u);
  // The restarted class gives the domain the same handle as before, so a handle kept by a client
  // still names it.
  EXPECT_TRUE(cu_rsrcs_are_same_1(&hs[0], &h));
  // `d` belonged to the class that start() destroyed, so the domain is looked up afresh.
  ASSERT_NE(pd->findRcpByName("dom1"), nullptr);
  EXPECT_EQ(pd->findRcpByName("dom1")->getTSPort(), 1024u);
  EXPECT_EQ(get(kDomainFile), kIW + " IW\n" + id + " dom1\n");
  // The marker is kept because a domain is still defined; StartUpOverTheDomainFiles shows it
  // removed when there is none.
  EXPECT_TRUE(exists(kAutoStartFile));

  RMValidateResourceHandlesResponse val(0, "", noSend);
  qk_resource_handle_t both[2] = {h, h};
  // A single changed bit makes a handle that no resource has. Each handle gets its own answer, so
  // the error for this one leaves the first one valid.
  both[1].id[3] ^= 1;
  pd->validateResourceHandles(&val, both, 2);
  ASSERT_EQ(val.entries().size(), 2u);
  EXPECT_EQ(val.entries()[0].error.get(), nullptr);
  ASSERT_NE(val.entries()[1].error.get(), nullptr);
  EXPECT_EQ(val.entries()[1].error.get()->cu_error_id, 0x10008);
}

TEST_F(PeerDomains, NodesOtherThanThisOne) {
  // A node that cannot be harvested (another node, or a name that does not resolve) fails the
  // define without force and leaves nothing behind.
  std::string listBefore = get(kDomainFile);
  {
    Values v;
    v.text(pd::kName, "dom1");
    // The second node has an address reserved for documentation, which no real host should answer
    // on, so its harvest fails while this node's succeeds.
    auto r = define(v, Options::make({"127.0.0.1", "192.0.2.1"}));
    ASSERT_NE(r->error(), nullptr);
    EXPECT_EQ(r->error()->cu_error_id, 21);
    std::string t = text_of(r->error());
    EXPECT_EQ(t.rfind("2632-044 The domain cannot be created", 0), 0u) << t;
    // The error text has to name the node that failed, as the caller may have listed many.
    EXPECT_NE(t.find("192.0.2.1"), std::string::npos) << t;
    EXPECT_EQ(pd->getRcpCount(), 0u);
    EXPECT_EQ(get(kDomainFile), listBefore);
    EXPECT_FALSE(exists("/var/qk/dom1"));
  }
  // With force the domain is made of the nodes that are left, with a warning.
  Values v;
  v.text(pd::kName, "dom1");
  // This node comes second in the list. Without given numbers it takes number 2 from its place,
  // and it keeps 2 after the first node is dropped, which is why nodedef.cfg below has 2 and not
  // 1.
  auto r = define(v, Options::make({"192.0.2.1", "127.0.0.1"})->force(1));
  // A forced define that leaves out nodes makes the domain and still reports an error object, as a
  // warning with id 0x200. Success must be read from the handle, not from the absence of an error.
  ASSERT_NE(r->error(), nullptr);
  EXPECT_EQ(r->error()->cu_error_id, 0x200);
  EXPECT_EQ(text_of(r->error()).rfind("2632-059", 0), 0u);
  EXPECT_EQ(cu_get_resource_class_id_1(&r->handle()), 1);
  std::string id = domainIdOf(&r->handle());
  EXPECT_EQ(get("/var/qk/" + id + "/cfg/nodedef.cfg"), "2 -------- -------- " + id + " dom1 2\n");
  // With force but no node of this one left: refused.
  Values w;
  w.text(pd::kName, "dom2");
  // Force allows a domain to be made from fewer nodes but not from none: the refusal has the same
  // id 21 as the request without force.
  auto q = define(w, Options::make({"192.0.2.1"})->force(1));
  ASSERT_NE(q->error(), nullptr);
  EXPECT_EQ(q->error()->cu_error_id, 21);
}

TEST_F(PeerDomains, TwoNamesOfThisNode) {
  // The name with the higher number is dropped as a duplicate of the other.
  Values v;
  v.text(pd::kName, "dom1");
  // The loopback address gets number 5 and localhost gets 3. Both reach this node, so the entry
  // with 5 counts as the duplicate, and the message names localhost as the one it repeats.
  auto r = define(v, Options::make({"127.0.0.1", "localhost"})->numbers({5, 3}));
  ASSERT_NE(r->error(), nullptr);
  EXPECT_EQ(r->error()->cu_error_id, 21);
  EXPECT_NE(text_of(r->error()).find("2632-067 This node is a duplicate of node localhost"),
            std::string::npos)
      << text_of(r->error());
  Values w;
  w.text(pd::kName, "dom1");
  // Here force drops the duplicate and goes on with the name that is left, so the node's row has
  // number 3.
  auto f = define(w, Options::make({"127.0.0.1", "localhost"})->numbers({5, 3})->force(1));
  EXPECT_EQ(f->error()->cu_error_id, 0x200);
  std::string id = domainIdOf(&f->handle());
  EXPECT_EQ(get("/var/qk/" + id + "/cfg/nodedef.cfg"), "3 -------- -------- " + id + " dom1 3\n");
}

TEST_F(PeerDomains, FailedSetUpIsUndone) {
  // /var/qk/dom1 is a directory of its own: the name link cannot be made.
  qk::make_dirs(qk::path("/var/qk/dom1/keep"), 0755);
  Values v;
  v.text(pd::kName, "dom1");
  auto r = define(v, Options::make({"127.0.0.1"}));
  ASSERT_NE(r->error(), nullptr);
  // The undo is checked in the places a domain would show: the count held by the class, the domain
  // list file and the handles it enumerates.
  EXPECT_EQ(pd->getRcpCount(), 0u);
  EXPECT_EQ(get(kDomainFile), kIW + " IW\n");
  EXPECT_TRUE(exists("/var/qk/dom1/keep")) << "a directory of that name is left alone";
  EXPECT_TRUE(enumerate().empty());
}

TEST_F(PeerDomains, Removal) {
  qk_resource_handle_t a = defineHere("dom1");
  qk_resource_handle_t b = defineHere("dom2");
  std::string idA = domainIdOf(&a);
  // Without force an offline domain stays.
  for (Options* o : {static_cast<Options*>(nullptr), forceOption(2)}) {
    // Both passes must give the same answer, so a force value of 2 counts as no force here. In a
    // define request the same value is refused as not valid.
    auto r = undefine({a}, o);
    ASSERT_EQ(r->entries().size(), 1u);
    ASSERT_NE(r->entries()[0].error.get(), nullptr);
    EXPECT_EQ(r->entries()[0].error.get()->cu_error_id, 19);
    EXPECT_EQ(text_of(r->entries()[0].error.get()),
              "2632-033 The node is offline in the domain dom1. Force option must be specified to "
              "remove the domain definition from the offline node.\n");
  }
  EXPECT_EQ(pd->getRcpCount(), 2u);
  // With force: gone from the table, the list and the disk; an unknown handle answers 0x10008
  // and the others are still removed.
  qk_resource_handle_t unknown = a;
  unknown.id[2] ^= 0x55;
  // The unknown handle comes first, so the removal of the second shows that the work goes on after
  // a failure. The entries are checked in the order of the handles given.
  auto r = undefine({unknown, a}, forceOption(1));
  ASSERT_EQ(r->entries().size(), 2u);
  ASSERT_NE(r->entries()[0].error.get(), nullptr);
  EXPECT_EQ(r->entries()[0].error.get()->cu_error_id, 0x10008);
  EXPECT_EQ(r->entries()[1].error.get(), nullptr);
  EXPECT_EQ(pd->findRcpByName("dom1"), nullptr);
  EXPECT_FALSE(exists("/var/qk/" + idA));
  EXPECT_FALSE(exists("/var/qk/dom1"));
  // Removing dom1 takes out its row alone; the local row and that of dom2 remain as they were.
  EXPECT_EQ(get(kDomainFile), kIW + " IW\n" + domainIdOf(&b) + " dom2\n");
  auto hs = enumerate();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&hs[0], &b));
  start();
  EXPECT_EQ(pd->findRcpByName("dom1"), nullptr) << "no row is left to bring it back";
  EXPECT_NE(pd->findRcpByName("dom2"), nullptr);
}

TEST_F(PeerDomains, DomainResourceAttributes) {
  qk_resource_handle_t h = defineHere("dom1");
  auto* d = pd->findRcpByName("dom1");
  ASSERT_NE(d, nullptr);
  {
    RMAttributeValueResponse g(0, "", noSend);
    int ids[] = {pd::kName, 9, pd::kName};
    d->getAttributeValues(&g, ids, 3);
    ASSERT_TRUE(g.isDone());
    ASSERT_EQ(g.entries().size(), 3u);
    // Id 9 was asked for second but is answered first: errors come ahead of the values. The values
    // keep their order, and a read that names an attribute twice gets two answers, unlike a set.
    EXPECT_EQ(g.entries()[0].id, 9);
    ASSERT_NE(g.entries()[0].error.get(), nullptr);
    EXPECT_EQ(g.entries()[0].error.get()->cu_error_id, 0x10006);
    EXPECT_STREQ(g.entries()[1].value.ptr_char, "dom1");
    EXPECT_STREQ(g.entries()[2].value.ptr_char, "dom1");
  }
  // Sets: read-only attributes, wrong types, a second value of one attribute.
  struct Case {
    int id;
    qk_data_type_t type;
    // The error tells why a set was refused: 0x10005 for a read-only attribute, 0x10014 for a
    // value of the wrong type and 0x10006 for an id that does not exist.
    uint32_t expect;
  } refused[] = {
      {pd::kQORPort, QK_UINT32, 0x10005},       {pd::kResourceHandle, QK_RSRC_HANDLE_PTR, 0x10005},
      {pd::kVariety, QK_UINT32, 0x10005},       {pd::kTALMActiveVersion, QK_CHAR_PTR, 0x10005},
      {pd::kMixedVersions, QK_UINT32, 0x10005}, {pd::kResourceClasses, QK_SD_PTR_ARRAY, 0x10005},
      {pd::kTSPort, QK_INT32, 0x10014},         {12, QK_UINT32, 0x10006}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    rm_attribute_value v{c.id, c.type, {}};
    // The number suits the integer types and is replaced below for the text and handle types. The
    // structured-data array case keeps the number where a pointer belongs, so it relies on the
    // attribute being refused before its value is read.
    v.rm_value.val_uint32 = 2000;
    if (c.type == QK_CHAR_PTR) v.rm_value.ptr_char = const_cast<char*>("x");
    if (c.type == QK_RSRC_HANDLE_PTR) v.rm_value.ptr_rsrc_handle = &h;
    RMAttributeIdResponse r(0, "", noSend);
    d->setAttributeValues(&r, &v, 1);
    ASSERT_EQ(r.entries().size(), 1u);
    ASSERT_NE(r.entries()[0].error.get(), nullptr);
    EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, c.expect);
  }
  // ConfigChanged monitored: a successful set pulses it once, and it reads 0 afterwards.
  RMAttributeValueResponse m(0, "", noSend);
  rm_monitoring_data md[] = {{pd::kConfigChanged, 0}, {pd::kOpQuorumState, 0}, {3, 0}};
  d->startMonitoringResourceAttrs(&m, md, 3);
  ASSERT_EQ(m.entries().size(), 3u);
  // The reported ids are gathered as bits, so the check does not depend on the order of the
  // entries. Comparing with the two expected bits shows that both were reported and no other was.
  uint32_t monitoredIds = 0;
  for (const auto& e : m.entries()) {
    if (e.error.get()) {
      EXPECT_EQ(e.id, 3);
      EXPECT_EQ(e.error.get()->cu_error_id, 0x10015) << "a dynamic id out of range is 0x10015";
    } else {
      monitoredIds |= 1u << e.id;
      if (e.id == pd::kConfigChanged) {
        EXPECT_EQ(e.value.val_uint32, 0u);
      }
      if (e.id == pd::kOpQuorumState) {
        EXPECT_EQ(e.value.val_uint32, NO_QUORUM) << "not current";
      }
    }
  }
  EXPECT_EQ(monitoredIds, (1u << pd::kConfigChanged) | (1u << pd::kOpQuorumState));
  rm_attribute_value twice[2] = {{pd::kTSPort, QK_UINT32, {}}, {pd::kTSPort, QK_UINT32, {}}};
  twice[0].rm_value.val_uint32 = 3000;
  twice[1].rm_value.val_uint32 = 4000;
  RMAttributeIdResponse s(0, "", noSend);
  d->setAttributeValues(&s, twice, 2);
  ASSERT_TRUE(s.isDone());
  ASSERT_EQ(s.entries().size(), 2u);
  // The refusal of the second value comes before the success of the first, the same errors-first
  // order as in the read above. 3000 is stored and 4000 is dropped.
  EXPECT_EQ(text_of(s.entries()[0].error.get()),
            "2632-002 Attribute TSPort appears in request more than once.\n");
  EXPECT_EQ(s.entries()[1].error.get(), nullptr);
  RMAttributeValueResponse g(0, "", noSend);
  int ts = pd::kTSPort;
  d->getAttributeValues(&g, &ts, 1);
  ASSERT_EQ(g.entries().size(), 1u);
  EXPECT_EQ(g.entries()[0].value.val_uint32, 3000u) << "the first value is written";
  RMAttributeValueResponse cc(0, "", noSend);
  int ccId = pd::kConfigChanged;
  d->reportDynAttributeValues(&ccId, 1, &cc);
  ASSERT_EQ(cc.entries().size(), 1u);
  EXPECT_EQ(cc.entries()[0].value.val_uint32, 0u);
  // Notification of Name: its value the first time only; disabling answers every id.
  for (size_t expect : {1u, 0u}) {
    // A fresh response on each pass, so its entries count what this one call reported: one on the
    // first pass, none on the second.
    RMAttributeValueResponse n(0, "", noSend);
    int id = pd::kName;
    d->enablePersResourceAttrsNotification(&n, &id, 1);
    ASSERT_EQ(n.entries().size(), expect);
    if (expect) {
      EXPECT_STREQ(n.entries()[0].value.ptr_char, "dom1");
    }
  }
  RMAttributeValueResponse hn(0, "", noSend);
  int hid = pd::kResourceHandle;
  d->enablePersResourceAttrsNotification(&hn, &hid, 1);
  ASSERT_EQ(hn.entries().size(), 1u);
  // The notification reports the value itself, here the handle the domain was given when it was
  // defined.
  EXPECT_TRUE(cu_rsrcs_are_same_1(hn.entries()[0].value.ptr_rsrc_handle, &h));
  RMAttributeIdResponse dn(0, "", noSend);
  int dis[] = {pd::kName, 11};
  d->disablePersResourceAttrsNotification(&dn, dis, 2);
  ASSERT_EQ(dn.entries().size(), 2u);
  EXPECT_EQ(dn.entries()[0].error.get(), nullptr);
  EXPECT_NE(dn.entries()[1].error.get(), nullptr);
}

TEST_F(PeerDomains, HarvestAnswersThisNode) {
  sec_buffer_s *pvt = nullptr, *pub = nullptr;
  // The host needs a stored key pair before it can be harvested, because the node record carries
  // its public key. The public half is kept until the end so that it can be compared with that
  // record.
  ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, &pvt, &pub), 0);
  ASSERT_EQ(sec_store_localhost_keys(pvt, pub), 0);
  qk_resource_handle_t any{};
  // The input stays with the caller, so one Input can be sent more than once, as is done at the
  // end of this test.
  auto harvest = [&](Input& in) {
    auto r = std::make_unique<RMActionResponse>(0, "", noSend);
    pd->invokeClassAction(r.get(), pd::Harvest, in.sd);
    EXPECT_TRUE(r->isDone());
    return r;
  };
  // The six elements a harvest needs, in their fixed order: the requested information, the domain
  // name, a handle and three ports. There is room for eight, so a test can append more. It is
  // returned by pointer because Input frees its structure when destroyed, and a copy would free it
  // again.
  auto good = [&](const char* name, uint32_t ts, uint32_t requested = 1) {
    auto in = std::make_unique<Input>(8);
    in->u32(requested).text(name).rh(any).u32(ts).u32(12348).u32(657);
    return in;
  };
  // Asked for them (RequestedInfo not 0), the interface records carry the switch-adapter fields
  // of the installed version, which has the support (no domain is current).
  ASSERT_TRUE(isTremalvineCodeActivated());
  for (uint32_t requested : {0u, 1u}) {
    // The temporary Input lives to the end of this statement, which is enough because the action
    // is answered before the call returns. The same name can be harvested again on the next pass,
    // so a harvest does not reserve it.
    auto r = harvest(*good("newdom", 12347, requested));
    // Entry 0 is the node's own record; the interface records follow it. On a host with no
    // interface but the loopback this loop does nothing.
    for (size_t i = 1; i < r->entries().size(); ++i) {
      const qk_structured_data_t* rec = r->entries()[i].result;
      ASSERT_NE(rec, nullptr);
      // An interface record has ten elements, and asking for the additional fields appends three
      // at places 10 to 12, which makes 13.
      ASSERT_EQ(rec->count, requested ? 13u : 10u) << requested;
      if (requested) {
        EXPECT_EQ(rec->elements[10].data_type, QK_UINT32);
        EXPECT_EQ(rec->elements[11].data_type, QK_INT32);
        EXPECT_EQ(rec->elements[12].data_type, QK_UINT32);
      }
    }
  }
  {
    auto in = good("newdom", 12347);
    in->u32(99);  // a seventh element is ignored
    auto r = harvest(*in);
    ASSERT_GE(r->entries().size(), 1u);
    // After the node record, one record per interface of this node, loopback left out.
    for (size_t i = 1; i < r->entries().size(); ++i) {
      const qk_structured_data_t* rec = r->entries()[i].result;
      ASSERT_NE(rec, nullptr);
      ASSERT_EQ(rec->count, 13u);
      // Element 0 tells the two kinds of record apart: 1 for an interface and 2 for the node.
      EXPECT_EQ(rec->elements[0].value.val_uint32, 1u);
      EXPECT_NE(std::string(rec->elements[1].value.ptr_char).rfind("lo", 0), 0u);
      // The node id repeats in the interface records, so each can be matched to the node record
      // that came with it.
      EXPECT_EQ(rec->elements[4].value.val_uint64, rmcp->getNodeId());
    }
    const qk_structured_data_t* node = r->entries()[0].result;
    ASSERT_NE(node, nullptr) << text_of(r->entries()[0].error.get());
    ASSERT_EQ(node->count, 5u);
    EXPECT_EQ(node->elements[0].value.val_uint32, 2u);
    EXPECT_EQ(node->elements[1].value.val_uint64, rmcp->getNodeId());
    EXPECT_EQ(cu_get_resource_class_id_1(node->elements[2].value.ptr_rsrc_handle), 2)
        << "a handle for this node's future ZOV.PeerNode resource";
    EXPECT_STREQ(node->elements[3].value.ptr_char, cu_get_version_1());
    const qk_binary_t* key = node->elements[4].value.ptr_binary;
    ASSERT_NE(key, nullptr);
    // The lengths are compared first, so that the memcmp below does not read past the end of the
    // stored token.
    ASSERT_EQ(key->length, uint32_t(pub->length));
    EXPECT_EQ(std::memcmp(key->data, pub->value, key->length), 0) << "the public key token";
  }
  // Defined at this point because the collision case below needs a domain of that name.
  defineHere("taken");
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Input>()> in;
    int id;
    const char* prefix;
  } cases[] = {
      {"five elements",
       [&] {
         auto i = std::make_unique<Input>(8);
         // The third port is missing. Too few elements are refused, although one too many was
         // ignored above.
         i->u32(1).text("d").rh(any).u32(1).u32(2);
         return i;
       },
       4, "2632-010"},
      {"RequestedInfo 6",
       [&] {
         auto i = std::make_unique<Input>(8);
         // 0 and 1 were accepted above; this value is not.
         i->u32(6).text("d").rh(any).u32(12347).u32(12348).u32(657);
         return i;
       },
       4, "2632-010"},
      {"name not a text",
       [&] {
         auto i = std::make_unique<Input>(8);
         // The count is right, but the name's place holds a number, so the types of the elements
         // have to be checked too.
         i->u32(1).u32(0).rh(any).u32(12347).u32(12348).u32(657);
         return i;
       },
       4, "2632-010"},
      {"name taken", [&] { return good("taken", 12347); }, 1, "2632-006 Domain name \"taken\""},
      {"port in use", [&] { return good("d", 53); }, 5, "2632-011 Port 53 is in use."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = c.in();
    auto r = harvest(*in);
    // A refused harvest answers with its one error and no interface records.
    ASSERT_EQ(r->entries().size(), 1u);
    ASSERT_NE(r->entries()[0].error.get(), nullptr);
    EXPECT_EQ(r->entries()[0].error.get()->cu_error_id, c.id);
    EXPECT_EQ(text_of(r->entries()[0].error.get()).rfind(c.prefix, 0), 0u)
        << text_of(r->entries()[0].error.get());
  }
  put(kDomainFile, get(kDomainFile) + "other-cluster x\n");
  auto in = good("d", 12347);
  auto r = harvest(*in);
  ASSERT_EQ(r->entries().size(), 1u);
  ASSERT_NE(r->entries()[0].error.get(), nullptr);
  EXPECT_EQ(r->entries()[0].error.get()->cu_error_id, 7) << "a foreign cluster definition";
  // Without a host key the node cannot be harvested.
  put(kDomainFile, kIW + " IW\n");
  ::unlink(qk::path("/var/qk/cfg/qk_has.pkf").c_str());
  // The foreign row was taken out of the domain list just before, so the missing host key is what
  // makes this harvest fail.
  r = harvest(*in);
  ASSERT_EQ(r->entries().size(), 1u);
  EXPECT_EQ(r->entries()[0].result, nullptr);
  EXPECT_NE(r->entries()[0].error.get(), nullptr);
  sec_release_host_token(&pvt);
  sec_release_host_token(&pub);
}

TEST_F(PeerDomains, RemoveConfigOfAnOfflineDomain) {
  qk_resource_handle_t h = defineHere("dom1");
  std::string id = domainIdOf(&h);
  auto remove = [&](Input& in) {
    auto r = std::make_unique<RMActionResponse>(0, "", noSend);
    pd->invokeClassAction(r.get(), pd::RemoveConfig, in.sd);
    EXPECT_TRUE(r->isDone());
    return r;
  };
  Input extra(4);
  // Just two elements are accepted here. A third makes the input invalid, unlike in a harvest,
  // where an additional one is ignored.
  extra.text("dom1").rh(h).u32(0);
  auto bad = remove(extra);
  ASSERT_EQ(bad->entries().size(), 1u);
  EXPECT_EQ(text_of(bad->entries()[0].error.get()),
            "2632-010 Input to a class action is not valid.\n");
  qk_resource_handle_t other = h;
  // Changing a few bits of the real handle gives one that no domain has.
  other.id[3] ^= 7;
  Input unknown(2);
  unknown.text("x").rh(other);
  auto none = remove(unknown);
  ASSERT_EQ(none->entries().size(), 1u);
  EXPECT_EQ(text_of(none->entries()[0].error.get()),
            "2632-023 The specified domain does not exist.\n");
  // The two refused requests have left the domain in place.
  EXPECT_NE(pd->findRcpByName("dom1"), nullptr);
  Input ok(2);
  // The name does not match the domain and the removal still succeeds: the handle alone decides
  // which domain goes.
  ok.text("ignored").rh(h);
  auto r = remove(ok);
  ASSERT_EQ(r->entries().size(), 1u);
  ASSERT_NE(r->entries()[0].result, nullptr);
  ASSERT_EQ(r->entries()[0].result->count, 2u);
  EXPECT_EQ(r->entries()[0].result->elements[0].value.val_uint32, 0u);
  EXPECT_EQ(r->entries()[0].result->elements[1].value.val_uint32, 0u);
  EXPECT_EQ(pd->findRcpByName("dom1"), nullptr);
  EXPECT_TRUE(enumerate().empty());
  EXPECT_FALSE(exists("/var/qk/" + id));
  EXPECT_FALSE(exists("/var/qk/dom1"));
  EXPECT_EQ(get(kDomainFile), kIW + " IW\n");
}

TEST_F(PeerDomains, TestNetConnectivityPingsTheLists) {
  auto request = [](std::vector<std::vector<std::string>> lists) {
    // The structure has room for one element more than there are lists, so the count is set to the
    // number really filled.
    qk_structured_data_t* sd = cu_new_sd_1(uint32_t(lists.size() + 1));
    sd->count = uint32_t(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      std::vector<qk_value_t> e(lists[i].size());
      for (size_t j = 0; j < e.size(); ++j) e[j].ptr_char = const_cast<char*>(lists[i][j].c_str());
      sd->elements[i].data_type = QK_CHAR_PTR_ARRAY;
      sd->elements[i].value.ptr_array =
          RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(e.size()), e.data());
    }
    return sd;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> lists;
    // The result is 1 when the lists after the first could be reached and 0 as soon as one of them
    // fails, as the last case shows with a good list before the bad one.
    uint32_t connected;
  } cases[] = {
      {"loopback answers on the loopback", {{"127.0.0.1"}, {"127.0.0.1"}}, 1},
      {"a reply addressed elsewhere", {{"10.255.255.254"}, {"127.0.0.1"}}, 0},
      {"targets that do not resolve", {{"127.0.0.1"}, {"no-such-host.invalid"}}, 0},
      {"the second list fails", {{"127.0.0.1"}, {"127.0.0.1"}, {"no-such-host.invalid"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qk_structured_data_t* in = request(c.lists);
    RMActionResponse r(0, "", noSend);
    pd->invokeClassAction(&r, pd::TestNetConnectivity, in);
    EXPECT_TRUE(r.isDone());
    ASSERT_EQ(r.entries().size(), 1u);
    ASSERT_NE(r.entries()[0].result, nullptr) << text_of(r.entries()[0].error.get());
    EXPECT_EQ(r.entries()[0].result->elements[0].value.val_uint32, c.connected);
    qk_value_t v{};
    v.ptr_sd = in;
    cu_free_value_1(QK_SD_PTR, &v);
  }
  EXPECT_EQ(PeerDomainRccp::doCGPingTest(nullptr), 0);
  qk_structured_data_t* one = request({{"127.0.0.1"}});
  // Called directly, the ping test answers 0 for input it cannot use. The class action below
  // checks the same input beforehand and reports an error, so a client can tell bad input from a
  // failed ping.
  EXPECT_EQ(PeerDomainRccp::doCGPingTest(one), 0) << "one element: nothing to test";
  RMActionResponse bad(0, "", noSend);
  pd->invokeClassAction(&bad, pd::TestNetConnectivity, one);
  ASSERT_EQ(bad.entries().size(), 1u);
  EXPECT_EQ(text_of(bad.entries()[0].error.get()),
            "2632-062 The input to the internal action TestNetConnectivity is not valid.\n");
  qk_value_t v{};
  v.ptr_sd = one;
  cu_free_value_1(QK_SD_PTR, &v);
}

TEST_F(PeerDomains, OneStateChangeAtATime) {
  // A successful claim returns the thread object that will carry out the change and marks the
  // class busy. The claim lasts until clearStateChange(), or until the started thread has
  // finished.
  StateChangeThread* t = pd->setStateChange();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(pd->setStateChange(), nullptr) << "a second claim is refused";
  EXPECT_EQ(pd->suspendStateChange(), 0) << "no periodic work during a state change";
  // This claim was never started, so there is no thread to free it and it must be given back by
  // hand.
  pd->clearStateChange();
  // Periodic work may hold the class while no change is claimed. The suspend that returned 1 is
  // paired with a resume before the next claim is made.
  ASSERT_EQ(pd->suspendStateChange(), 1);
  pd->resumeStateChange();
  // An online that cannot be carried out still creates the autostart marker and frees the flag.
  qk_resource_handle_t h = defineHere("dom1");
  auto* d = pd->findRcpByName("dom1");
  ::unlink(qk::path(kAutoStartFile).c_str());
  // The define above created the autostart marker, and it was removed just now. Finding it after
  // the switch shows that the online itself created it again.
  t = pd->setStateChange();
  ASSERT_NE(t, nullptr);
  // The target state and domain have to be set between the claim and the start, as the thread
  // works from them.
  t->setTarget(kOpOnline, d);
  ASSERT_EQ(t->start(nullptr), 0);
  // No clearStateChange() follows: the thread frees the claim itself, even though the online could
  // not be carried out.
  EXPECT_TRUE(waitFor([&] { return !pd->stateChangeBusy(); }));
  EXPECT_TRUE(exists(kAutoStartFile));
  EXPECT_EQ(d->getOpState(), kOpOffline);
  // An offline that removes the domain from this node.
  std::string id = domainIdOf(&h);
  t = pd->setStateChange();
  ASSERT_NE(t, nullptr);
  t->setTarget(kOpOffline, d);
  t->removeAfterOffline = 1;
  ASSERT_EQ(t->start(nullptr), 0);
  // The removal destroys the domain's resource, so `d` must not be used from here on. The id was
  // worked out beforehand for that reason.
  EXPECT_TRUE(waitFor([&] { return !pd->stateChangeBusy(); }));
  EXPECT_EQ(pd->findRcpByName("dom1"), nullptr);
  EXPECT_TRUE(enumerate().empty());
  EXPECT_FALSE(exists("/var/qk/" + id));
  EXPECT_FALSE(exists("/var/qk/dom1"));
  EXPECT_EQ(get(kDomainFile), kIW + " IW\n");
  EXPECT_EQ(get(kCurDomainFile), kIW + "\n");
}

TEST_F(PeerDomains, OnlineOfflineAndResetRequests) {
  defineHere("dom1");
  defineHere("dom2");
  auto* a = pd->findRcpByName("dom1");
  auto* b = pd->findRcpByName("dom2");
  // Returns the id and text of the error, with 0 for none. A 0 means that the request was
  // accepted, not that the domain is online: the switch goes on in the background.
  auto onlineWith = [&](PeerDomainRcp* d, Options* o) {
    std::unique_ptr<Options> own(o);
    RMSimpleResponse r(0, "", noSend);
    d->online(&r, o ? o->sd : nullptr, nullptr, 0);
    EXPECT_TRUE(r.isDone());
    return std::pair<uint32_t, std::string>(r.error() ? r.error()->cu_error_id : 0,
                                            text_of(r.error()));
  };
  auto criteria = [](uint32_t c, uint32_t limit) {
    auto* o = new Options;
    o->sd = cu_new_sd_1(2);
    o->sd->count = 2;
    o->sd->elements[0].data_type = QK_UINT32;
    o->sd->elements[0].value.val_uint32 = c;
    o->sd->elements[1].data_type = QK_UINT32;
    o->sd->elements[1].value.val_uint32 = limit;
    return o;
  };
  // A criteria value of 3 is refused in the answer itself, before a switch is begun, so there is
  // nothing to wait for.
  EXPECT_EQ(onlineWith(a, criteria(3, 10)),
            std::make_pair(24u, std::string("2632-049 Invalid Online Criteria 3.\n")));
  // This root has no class-database assembler for qord: the switch fails after the node's files
  // named the domain, is undone, and the node ends offline on its local files.
  for (Options* o : {criteria(0, 10), forceOption(7) /* another shape: criteria 0 */}) {
    EXPECT_EQ(onlineWith(a, o).first, 0u) << "answered once the switch is handed over";
    // The next pass asks for another switch, and only one state change can run at a time.
    EXPECT_TRUE(waitFor([&] { return !pd->stateChangeBusy(); }));
    EXPECT_EQ(get(kCurDomainFile), kIW + "\n");
    EXPECT_EQ(get(kDefDomainFile), kIW + "\n");
    EXPECT_FALSE(exists(kOnlineAutoStartFile));
    EXPECT_EQ(pCurrentDomain, nullptr);
    EXPECT_EQ(a->verUpdUses(), 0u);
  }
  EXPECT_EQ(a->getOpState(), kOpOffline);
  // The state is set by hand, with no switch behind it. It is enough for dom2 to count as the
  // domain in use, so that dom1 is refused with its name in the message.
  b->setOpState(kOpPendingOnline);
  EXPECT_EQ(onlineWith(a, nullptr).second,
            "2632-020 The online operation cannot be performed because the node is already online "
            "in domain dom2\n");
  auto offline = [&](PeerDomainRcp* d) {
    RMSimpleResponse r(0, "", noSend);
    d->offline(&r, nullptr, 0);
    EXPECT_TRUE(r.isDone());
    return r.error() ? uint32_t(r.error()->cu_error_id) : 0u;
  };
  EXPECT_EQ(offline(a), 0u) << "an offline domain: nothing to do";
  EXPECT_EQ(offline(b), 13u) << "pending online without a running propagation";
  RMSimpleResponse rr(0, "", noSend);
  // Reset brings dom2 back from pending online to offline, which offline() has just refused to do.
  // The removal below starts from that state.
  b->reset(&rr, nullptr);
  EXPECT_TRUE(rr.isDone());
  EXPECT_EQ(rr.error(), nullptr);
  EXPECT_EQ(b->getOpState(), kOpOffline);
  // This node's offline with removal, through the state-change thread.
  put(kDefDomainFile, domainIdOf(b->getResourceHandle()) + "\n");
  // dom2 was written into the default domain file beforehand, so the removal has to put the local
  // configuration back there as well. The pointer `b` must not be used after it.
  b->offlineNode(1);
  EXPECT_TRUE(waitFor([&] { return !pd->stateChangeBusy(); }));
  EXPECT_EQ(pd->findRcpByName("dom2"), nullptr);
  EXPECT_EQ(get(kDefDomainFile), kIW + "\n");
  EXPECT_NE(pd->findRcpByName("dom1"), nullptr);
}

TEST_F(PeerDomains, ClassAttributes) {
  RMAttributeValueResponse g(0, "", noSend);
  // Holds a repeated id and the unknown id 5, so the four answers are to be one value of each
  // attribute and two errors.
  int ids[] = {pd::kClassVariety, pd::kOnlineDomain, pd::kClassVariety, 5};
  pd->getClassAttributeValues(&g, ids, 4);
  ASSERT_TRUE(g.isDone());
  ASSERT_EQ(g.entries().size(), 4u);
  // Answered in the order: OnlineDomain at once, the errors, then Variety from the table.
  std::map<std::string, int> seen;
  for (const auto& e : g.entries()) {
    if (e.error.get())
      ++seen["error " + std::to_string(e.error.get()->cu_error_id)];
    else if (e.id == pd::kOnlineDomain)
      EXPECT_STREQ(e.value.ptr_char, "") << "no domain online";
    else
      EXPECT_EQ(e.value.val_uint32, 1u);
  }
  // 0x18004 answers the second Variety and 0x10006 the unknown id. Each is counted to show that it
  // was reported once.
  EXPECT_EQ(seen["error " + std::to_string(0x18004)], 1);
  EXPECT_EQ(seen["error " + std::to_string(0x10006)], 1);

  // Setting: Variety is read-only, OnlineDomain given twice keeps the first.
  rm_attribute_value set[3] = {{pd::kClassVariety, QK_UINT32, {}},
                               {pd::kOnlineDomain, QK_CHAR_PTR, {}},
                               {pd::kOnlineDomain, QK_CHAR_PTR, {}}};
  set[0].rm_value.val_uint32 = 2;
  std::string first = "first", second = "second";
  set[1].rm_value.ptr_char = first.data();
  set[2].rm_value.ptr_char = second.data();
  RMAttributeIdResponse s(0, "", noSend);
  pd->setClassAttributeValues(&s, set, 3);
  ASSERT_TRUE(s.isDone());
  // Grouped by id, with the results for one attribute in the order they came. OnlineDomain must
  // give 0x18004 and then 0: the refusal of "second" comes before the success of "first".
  std::map<int, std::vector<uint32_t>> results;
  for (const auto& e : s.entries())
    results[e.id].push_back(e.error.get() ? e.error.get()->cu_error_id : 0);
  EXPECT_EQ(results[pd::kClassVariety], std::vector<uint32_t>{0x10005});
  EXPECT_EQ(results[pd::kOnlineDomain], (std::vector<uint32_t>{0x18004, 0}));
  // Notification: the first enable reports the registry's value, the second nothing.
  for (size_t expect : {1u, 0u}) {
    // The value expected from the first enable is the one stored by the set above, so this step
    // depends on that one.
    RMAttributeValueResponse n(0, "", noSend);
    int id = pd::kOnlineDomain;
    pd->enablePersClassAttrsNotification(&n, &id, 1);
    ASSERT_EQ(n.entries().size(), expect);
    if (expect) {
      EXPECT_STREQ(n.entries()[0].value.ptr_char, "first");
    }
  }
  // Monitoring of the class events: the values are 1 when reported.
  RMAttributeValueResponse m(0, "", noSend);
  rm_monitoring_data md[2] = {{pd::kResourceDefined, 0}, {7, 0}};
  pd->startMonitoringClassAttrs(&m, md, 2);
  ASSERT_EQ(m.entries().size(), 2u);
  RMAttributeIdResponse st(0, "", noSend);
  int stopIds[] = {pd::kResourceDefined, 9};
  pd->stopMonitoringClassAttrs(&st, stopIds, 2);
  ASSERT_EQ(st.entries().size(), 2u);
  EXPECT_EQ(st.entries()[0].error.get(), nullptr);
  EXPECT_NE(st.entries()[1].error.get(), nullptr);
  RMAttributeValueResponse none(0, "", noSend);
  int rd = pd::kResourceDefined;
  // Only monitored attributes are reported. After the stop above the class has nothing to say
  // about this one, and the response stays empty.
  pd->reportDynAttributeValues(&rd, 1, &none);
  EXPECT_TRUE(none.entries().empty()) << "no longer monitored";
  // For the operation codes 0 to 11 the class names node 0 as the target.
  for (int op = 0; op < 12; ++op) EXPECT_EQ(pd->getTargetNodeId(RMClassOps(op)), 0u);
}

// Critical-resource owners: taken only with quorum, once each, removed by name; a registration
// that arrives without quorum for resources already running carries out the protection at once
// (recorded, never done).
TEST_F(PeerDomains, CriticalResourceOwners) {
  defineHere("dom1");
  PeerDomainRcp* d = pd->findRcpByName("dom1");
  ASSERT_NE(d, nullptr);
  // The second argument chooses the action: 1 adds an owner, 0 removes one and 2 registers an
  // owner whose resources are already running. The result is 0 when the request was accepted and 1
  // when quorum does not allow it.
  EXPECT_EQ(d->updateCritRsrcOwners("a", 1), 1) << "a pending quorum refuses a new owner";
  EXPECT_EQ(d->hasCritRsrc(), 0);
  d->setOpQuorumState(HAS_QUORUM);
  for (const char* n : {"a", "b", "a", "c", "d", "e", "f", "g", "h", "i"})
    EXPECT_EQ(d->updateCritRsrcOwners(n, 1), 0) << n;
  using Names = std::vector<std::string>;
  EXPECT_EQ(d->critRsrcOwners(), (Names{"a", "b", "c", "d", "e", "f", "g", "h", "i"}))
      << "nine owners, the repeated one once, in the order they came";
  // Removing a name that was never registered counts as done and changes nothing.
  EXPECT_EQ(d->updateCritRsrcOwners("nobody", 0), 0);
  EXPECT_EQ(d->updateCritRsrcOwners("c", 0), 0);
  EXPECT_EQ(d->critRsrcOwners(), (Names{"a", "b", "d", "e", "f", "g", "h", "i"}));
  // No protection has been recorded so far: the refusal under a pending quorum at the start did
  // not set it off.
  EXPECT_FALSE(exists("/var/qk/log/crit_rsrc.log"));

  d->setOpQuorumState(NO_QUORUM);
  // The result is 1 as for any owner that comes without quorum, but with 2 the owner is still
  // added and the protection is recorded in the log.
  EXPECT_EQ(d->updateCritRsrcOwners("j", 2), 1);
  std::string log = get("/var/qk/log/crit_rsrc.log");
  EXPECT_NE(log.find("method 1: reboot the operating system (not done by this node)"),
            std::string::npos)
      << log;
  EXPECT_EQ(d->critRsrcOwners().back(), "j") << "resources already running stay registered";
  EXPECT_EQ(d->updateCritRsrcOwners("k", 1), 1);
  // Nine owners were left as eight by the removal of "c", and "j" made nine again. "k" came with 1
  // and no quorum, so it was not added.
  EXPECT_EQ(d->critRsrcOwners().size(), 9u);

  // Answered through the class action: one Result.
  qk_structured_data_t* in = cu_new_sd_1(2);
  in->elements[0].data_type = QK_CHAR_PTR;
  // A heap copy, because cu_free_value_1 below releases the input as a structure that owns its
  // contents. A string literal would not do here.
  in->elements[0].value.ptr_char = strdup("k");
  in->elements[1].data_type = QK_UINT32;
  in->elements[1].value.val_uint32 = 0;
  RMActionResponse r(0, "", noSend);
  pd->invokeClassAction(&r, pd::InformCritRsrc, in);
  EXPECT_TRUE(r.isDone());
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(r.entries()[0].error.get(), nullptr);
  qk_value_t v{};
  v.ptr_sd = in;
  cu_free_value_1(QK_SD_PTR, &v);
  // Leaves the domain without owners, whatever the earlier steps registered.
  d->freeCritRsrcOwners();
  EXPECT_EQ(d->hasCritRsrc(), 0);
}

TEST_F(PeerDomains, ClassActions) {
  struct Case {
    int action;
    // Each input element is a type and a number. The number is stored whatever the type says,
    // which is enough because these cases are refused.
    std::vector<std::pair<qk_data_type_t, uint32_t>> input;
    int id;
    const char* prefix;
  } cases[] = {
      {pd::InformConfigDeltas, {}, 0x1000e, nullptr},
      {12, {}, 0x1000e, nullptr},
      {-1, {}, 0x1000e, nullptr},
      {pd::ResolveOpQuorumTie, {{QK_UINT32, 2}}, 4, "2632-085"},
      {pd::ResolveOpQuorumTie, {}, 4, "2632-085"},
      {pd::ResolveOpQuorumTie, {{QK_INT32, 1}}, 4, "2632-085"},
      {pd::ResolveOpQuorumTie, {{QK_UINT32, 1}}, 6, "2632-012"},
      {pd::CompleteMigration, {{QK_UINT32, 0}}, 6, "2632-012"},
      {pd::InformCritRsrc, {}, 4, "2632-062"},
      {pd::InformCritRsrc, {{QK_UINT32, 1}, {QK_UINT32, 1}}, 4, "2632-062"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    // One element more than needed, so that a case without input still sends a real structure; its
    // count of 0 is what marks it as empty.
    qk_structured_data_t* in = cu_new_sd_1(uint32_t(c.input.size() + 1));
    in->count = uint32_t(c.input.size());
    for (size_t i = 0; i < c.input.size(); ++i) {
      in->elements[i].data_type = c.input[i].first;
      in->elements[i].value.val_uint32 = c.input[i].second;
    }
    RMActionResponse r(0, "", noSend);
    pd->invokeClassAction(&r, c.action, in);
    EXPECT_TRUE(r.isDone());
    ASSERT_EQ(r.entries().size(), 1u);
    ASSERT_NE(r.entries()[0].error.get(), nullptr);
    // No domain is current in this test, and bad input is reported ahead of that:
    // ResolveOpQuorumTie gets 4 for the value 2, for no input and for the wrong type, and 6 only
    // once its input is a valid 1.
    EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, c.id);
    if (c.prefix) {
      EXPECT_EQ(text_of(r.entries()[0].error.get()).rfind(c.prefix, 0), 0u);
    }
    qk_value_t v{};
    v.ptr_sd = in;
    cu_free_value_1(QK_SD_PTR, &v);
  }
}

// CompleteMigration on a current domain without a majority of the configuration daemons (no
// group here) is refused with 2632-072 (what it does with one is shown on real hosts).
TEST_F(PeerDomains, CompleteMigrationWithoutAMajority) {
  defineHere("dom1");
  PeerDomainRcp* d = pd->findRcpByName("dom1");
  ASSERT_NE(d, nullptr);
  // Set by hand, with no online behind it. It takes the request past the refusal with id 6 seen in
  // ClassActions and on to the majority check.
  pCurrentDomain = d;
  RMActionResponse r(0, "", noSend);
  pd->invokeClassAction(&r, pd::CompleteMigration, nullptr);
  // Cleared straight after the call and ahead of the checks. A failing ASSERT would otherwise
  // leave the global pointing at a domain that is destroyed with this fixture, for later tests to
  // find.
  pCurrentDomain = nullptr;
  EXPECT_TRUE(r.isDone());
  ASSERT_EQ(r.entries().size(), 1u);
  ASSERT_NE(r.entries()[0].error.get(), nullptr);
  EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, 0x21);
  EXPECT_EQ(text_of(r.entries()[0].error.get()).rfind("2632-072", 0), 0u)
      << text_of(r.entries()[0].error.get());
}

}  // namespace
}  // namespace configrm
