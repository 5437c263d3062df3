// What the one-node tests of ZOV.PeerDomain set up alike: the daemon's class table, the node's
// domain files naming the local configuration with qord's access file beside them, the class made
// from a fresh control point, and the file and error-text helpers their checks read through.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/kit/tests/class_fixture.h"
#include "testing/error_text.h"

namespace configrm::domain_test {

using namespace talm_rmf;

// The daemon's class table, as the classes' own tests make it.
using class_test::kClasses;
using class_test::noSend;
inline const std::string kIW = "IWID000000";
// qord's access-control file as a node has it when it already grants what a domain needs, so
// that defining or removing one does not have to refresh qord.
inline const std::string kACL =
    "DEFAULT\n    none:root * rw\n\nZOV.PeerDomain\n    none:any_root C rw\n";

using qk::testing::text_of;

// `path` is the installed path; the bytes land under the test's root.
inline void put(const char* path, const std::string& bytes) {
  std::ofstream(qk::path(path), std::ios::binary) << bytes;
}
inline std::string get(const std::string& installed) {
  std::ifstream f(qk::path(installed), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
inline bool exists(const std::string& installed) {
  struct stat st;
  return ::lstat(qk::path(installed).c_str(), &st) == 0;
}

// Structured-data input built element by element (values point into the object).
struct Input {
  qk_structured_data_t* sd;
  qk_resource_handle_t handle{};
  qk_binary_t* bin = nullptr;
  explicit Input(unsigned room) : sd(cu_new_sd_1(room)) { sd->count = 0; }
  ~Input() {
    std::free(sd);
    std::free(bin);
  }
  Input& u32(uint32_t v) {
    sd->elements[sd->count].data_type = QK_UINT32;
    sd->elements[sd->count++].value.val_uint32 = v;
    return *this;
  }
  Input& text(const char* t) {
    sd->elements[sd->count].data_type = QK_CHAR_PTR;
    sd->elements[sd->count++].value.ptr_char = const_cast<char*>(t);
    return *this;
  }
  Input& rh(const qk_resource_handle_t& h) {
    handle = h;
    sd->elements[sd->count].data_type = QK_RSRC_HANDLE_PTR;
    sd->elements[sd->count++].value.ptr_rsrc_handle = &handle;
    return *this;
  }
  Input& binary(const void* p, unsigned n) {
    bin = cu_new_binary_1(p, n);
    sd->elements[sd->count].data_type = QK_BINARY_PTR;
    sd->elements[sd->count++].value.ptr_binary = bin;
    return *this;
  }
};

// A node in no domain: its domain files name the local configuration only.
inline void put_local_domain_files() {
  qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
  put(kDomainFile, kIW + " IW\n");
  put(kDefDomainFile, kIW + "\n");
  put(kCurDomainFile, kIW + "\n");
  put("/var/qk/cfg/qkqor.acls", kACL);
}

// The control point as the daemon makes it at start, with the class table above.
inline std::unique_ptr<ConfigRMRmcp> control_point() {
  return std::make_unique<ConfigRMRmcp>("ZOV.ConfigRM", 1, kClasses, 9);
}

// The class `name` from `rmcp`; nullptr when refused, with the error in *err when err is given
// (the caller releases it), released here otherwise.
inline RMRccp* make_class(ConfigRMRmcp& rmcp, const char* name, cu_error_t** err = nullptr) {
  cu_error_t* e = nullptr;
  std::string n = name;
  RMRccp* c = rmcp.createRCCP(n.data(), &e);
  if (err)
    *err = e;
  else
    cu_rel_error_1(e);
  return c;
}
inline PeerDomainRccp* peer_domain_class(ConfigRMRmcp& rmcp) {
  return static_cast<PeerDomainRccp*>(make_class(rmcp, "ZOV.PeerDomain"));
}

}  // namespace configrm::domain_test
