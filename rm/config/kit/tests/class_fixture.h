// The set-up the unit tests of the domain's resource classes share: a node under a temporary
// root with the domain files and access list in place, the configuration manager's control
// point with every class of the domain, the domain class made, and a test engine installed.
// A test makes the class it tests with make() and a current domain with defineLocalDomain().
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/tiebreaker/tiebreaker.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace class_test {

inline const talm_rmf::RMClassEntry kClasses[] = {{"ZOV.PeerDomain", 1},
                                                  {"ZOV.PeerNode", 2},
                                                  {"ZOV.NetworkInterface", 3},
                                                  {"ZOV.CommunicationGroup", 4},
                                                  {"ZOV.TALMParameters", 5},
                                                  {"ZOV.TieBreaker", 6},
                                                  {nullptr, 0}};
inline constexpr auto noSend = [](talm_rmf::RMResponse&, bool) {};

// The formatted message of `e` ("" when it has none).
inline std::string textOf(const cu_error_t* e) {
  char* t = nullptr;
  cu_get_errmsg_1(const_cast<cu_error_t*>(e), &t);
  std::string s = t ? t : "";
  cu_rel_errmsg_1(t);
  return s;
}

class ClassFixture : public ::testing::Test {
 protected:
  qk_test::ConfigEngine engine;  // installed while the fixture lives
  void SetUp() override {
    qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
    put(kDomainFile, "IWID000000 IW\n");
    put(kDefDomainFile, "IWID000000\n");
    put(kCurDomainFile, "IWID000000\n");
    put("/var/qk/cfg/qkqor.acls",
        "DEFAULT\n    none:root * rw\n\nZOV.PeerDomain\n    none:any_root C rw\n");
    rmcp = std::make_unique<ConfigRMRmcp>("ZOV.ConfigRM", 1, kClasses, 9);
    pd = static_cast<PeerDomainRccp*>(make("ZOV.PeerDomain"));
    ASSERT_NE(pd, nullptr);
  }
  void TearDown() override {
    pCurrentDomain = nullptr;
    rmcp.reset();
  }
  // The file at `path` under the root, its folders made.
  static void put(const char* path, const std::string& bytes) {
    std::string p = qk::path(path);
    qk::make_dirs(p.substr(0, p.rfind('/')), 0755);
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The class's control point as the manager makes it; its error to *err when asked for, else
  // dropped.
  talm_rmf::RMRccp* make(const char* name, cu_error_t** err = nullptr) {
    cu_error_t* e = nullptr;
    std::string n = name;
    talm_rmf::RMRccp* c = rmcp->createRCCP(n.data(), &e);
    if (err)
      *err = e;
    else
      cu_rel_error_1(e);
    return c;
  }
  // Domain "dom1" defined on this node (127.0.0.1) through the domain class; not made current.
  void defineLocalDomain() {
    talm_rmf::rm_attribute_value v{pd::kName, QK_CHAR_PTR, {}};
    v.rm_value.ptr_char = const_cast<char*>("dom1");
    qk_structured_data_t* sd = cu_new_sd_1(1);
    sd->count = 1;
    qk_value_t host{};
    host.ptr_char = const_cast<char*>("127.0.0.1");
    sd->elements[0].data_type = QK_CHAR_PTR_ARRAY;
    sd->elements[0].value.ptr_array = talm_rmf::RMMakeArrayImm(QK_CHAR_PTR_ARRAY, 1, &host);
    talm_rmf::RMDefineResourceResponse r(0, "", noSend);
    pd->defineResource(&r, sd, &v, 1);
    qk_value_t sv{};
    sv.ptr_sd = sd;
    cu_free_value_1(QK_SD_PTR, &sv);
    ASSERT_EQ(r.error(), nullptr);
  }
  qk::testing::TempRoot root;
  std::unique_ptr<ConfigRMRmcp> rmcp;
  PeerDomainRccp* pd = nullptr;
};

// The fixture for tests that make tie-breakers: the topology builder installed first, and the
// tie-breaker class's and the manager's globals cleared at the end.
class TieBreakerFixture : public ClassFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk_test::install_topology_builder());
    ClassFixture::SetUp();
  }
  void TearDown() override {
    pTieBreakerRccp = nullptr;
    pRmcp = nullptr;
    ClassFixture::TearDown();
  }
};

}  // namespace class_test
}  // namespace configrm
