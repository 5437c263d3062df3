#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_link.h"
#include "platform/tr/tr.h"
#include "qord/cdb/cdb.h"
#include "qord/cdb/cdb_layout.h"

namespace talm_rmf {

namespace {

// The class database's tables are process globals: one load at a time.
std::mutex& cdb_mutex() {
  static std::mutex m;
  return m;
}

uint32_t varieties_of(const cdb_variety_list* v) {
  if (v == nullptr || v->ranges.empty()) return 0;
  uint32_t mask = 0;
  for (const auto& r : v->ranges)
    for (uint32_t i = r.first; i <= r.last && i < 32; ++i) mask |= 1u << i;
  return mask;
}

void copy_p(const std::vector<cdb_pattr>& from, std::vector<RMAttrInfo>& to) {
  for (const auto& a : from) {
    RMAttrInfo i;
    i.name = a.name ? a.name : "";
    i.type = a.data_type;
    i.properties = (a.props & cdb::kPattrReadOnly) ? uint32_t(RM_PROP_READ_ONLY) : 0u;
    i.varieties = varieties_of(a.varieties);
    to.push_back(i);
  }
}

void copy_d(const std::vector<cdb_dattr>& from, std::vector<RMAttrInfo>& to) {
  for (const auto& a : from) {
    RMAttrInfo i;
    i.name = a.name ? a.name : "";
    i.type = a.data_type;
    i.variableType = a.var_type;
    i.varieties = varieties_of(a.varieties);
    to.push_back(i);
  }
}

}  // namespace

RMRmcp::RMRmcp(const char* rmName, unsigned flags, const RMClassEntry* classList, unsigned rmId,
               int autoConnect)
    : name_(rmName ? rmName : ""), flags_(flags), rmId_(rmId), autoConnect_(autoConnect) {
  if (name_.empty()) throw RMOperError("RMRmcp::RMRmcp", __LINE__, __FILE__, "name", EINVAL);
  cu_get_node_id_1(&nodeId_);
  cu_cluster_info_t ci{};
  if (cu_get_cluster_info_1(&ci) == 0) {
    if (ci.cu_cluster_name[0]) clusterName_ = ci.cu_cluster_name;
    nodeNumber_ = ci.cu_node_number;
  }
  loadDatabase(classList);
  link_ = std::make_unique<RMLink>(this);
}

void RMRmcp::loadDatabase(const RMClassEntry* list) {
  if (list) {
    for (const RMClassEntry* e = list; e->className; ++e) classIds_[e->className] = e->classId;
    if (rmId_ != 0) return;
  }
  std::lock_guard<std::mutex> g(cdb_mutex());
  cu_cluster_info_t ci{};
  std::string cluster = "IW";
  if (cu_get_cluster_info_1(&ci) == 0 && ci.cu_cluster_id[0]) cluster = ci.cu_cluster_id;
  cdb_load_options opt;
  opt.read_rm_defs = false;
  opt.write_version_file = false;
  cdb_failure f{};
  if (get_CDB_version_from_CDB(cluster.c_str(), &f) != 0 ||
      cdb_read_reloc(cluster.c_str(), opt, &f) != 0) {
    if (list) return;  // the caller's list is enough to serve
    throw RMOperError("RMRmcp::RMRmcp", __LINE__, __FILE__, "cdb_read_reloc", ENOENT);
  }
  struct Unload {
    ~Unload() { cdb_unload(); }
  } unload;
  int id = cdbi_get_rm_id(name_.c_str());
  if (id < 0) {
    if (list) return;
    throw RMOperError("RMRmcp::RMRmcp", __LINE__, __FILE__, "cdbi_get_rm_id", ENOENT);
  }
  if (rmId_ == 0) rmId_ = unsigned(id);
  for (uint32_t i = 0; i < CDB_number_cmmaps; ++i) {
    if (class_mgr_maps[i].rm_id != id) continue;
    rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[i].class_id);
    if (c == nullptr || c->name == nullptr) continue;
    if (list == nullptr) classIds_[c->name] = c->class_id;
    RMAttrTables& t = dbTables_[c->name];
    copy_p(c->class_pattrs, t.persClass);
    copy_p(c->rsrc_pattrs, t.persRes);
    copy_d(c->class_dattrs, t.dynClass);
    copy_d(c->rsrc_dattrs, t.dynRes);
  }
}

RMRmcp::~RMRmcp() {
  cleanup();
  link_.reset();
  if (ownTree_) delete tree_;
  tree_ = nullptr;
}

// ---- virtual operations ------------------------------------------------------------------------

void RMRmcp::connectionChanged(rm_conn_changed) {}

RMTree* RMRmcp::getTree() {
  std::lock_guard<std::mutex> g(mu_);
  if (tree_ == nullptr) {
    tree_ = new RMTree();
    ownTree_ = true;
  }
  return tree_;
}

RMRccp* RMRmcp::createRCCP(char* className, cu_error_t** error) {
  if (error)
    RMPkgCommonError(RM_ERR_BAD_CLASS, nullptr, __func__, __LINE__, __FILE__, error, className);
  return nullptr;
}

int RMRmcp::bindRCCP(RMRccp*) { return 0; }
void RMRmcp::unbindRCCP(RMRccp*) {}

void RMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  tr_record_printf_1("_RMF", "asynchronous error level %d code 0x%x\n", int(level), code);
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

// ---- threads and link
// -----------------------------------------------------------------------------

void RMRmcp::initRMapi() { link_->open(); }
void RMRmcp::termRMapi() { link_->close(); }
bool RMRmcp::isConnected() const { return link_ && link_->connected(); }
bool RMRmcp::waitSentToQOR(int timeoutMs) { return link_ && link_->waitWritten(timeoutMs); }

int RMRmcp::start(pthread_t* threadId) {
  if (autoConnect_ && !link_->isOpen()) initRMapi();
  return link_->startWorker(threadId);
}

int RMRmcp::startCallbackThread(pthread_t* threadId, RMRunnable* runnable) {
  if (runnable == nullptr) return start(threadId);
  if (autoConnect_ && !link_->isOpen()) initRMapi();
  if (!runnable->getRunning()) {
    int rc = runnable->start(nullptr);
    if (rc != 0) return rc;
  }
  link_->adopt(runnable);
  if (threadId) *threadId = runnable->getThreadId();
  return 0;
}

void RMRmcp::cleanupCallbackThreads() { link_->stopWorkers(); }

void RMRmcp::cleanup() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (cleanedUp_) return;
    cleanedUp_ = true;
  }
  if (link_) {
    link_->close();
    link_->stopWorkers();
  }
  std::vector<RMRccp*> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : rccps_) all.push_back(c.second);
  }
  for (RMRccp* c : all) delete c;
}

// ---- trees
// ----------------------------------------------------------------------------------------

void RMRmcp::setTree(RMTree* tree) {
  std::lock_guard<std::mutex> g(mu_);
  if (ownTree_ && tree_ != tree) delete tree_;
  tree_ = tree;
  ownTree_ = false;
}

RMTree* RMRmcp::openClusterTree(const char* name) {
  std::string n = name && *name ? name : "IW";
  if (n.find('/') != std::string::npos || n == "." || n == "..")
    throw RMOperError("RMRmcp::openClusterTree", __LINE__, __FILE__, "cluster name", EINVAL);
  RMTree* t = new RMTree(("/var/qk/" + n + "/registry/local_tree").c_str());
  std::lock_guard<std::mutex> g(mu_);
  if (ownTree_) delete tree_;
  tree_ = t;
  ownTree_ = true;
  return t;
}

void RMRmcp::closeClusterTree() {
  std::lock_guard<std::mutex> g(mu_);
  if (ownTree_) delete tree_;
  tree_ = nullptr;
  ownTree_ = false;
}

// ---- identity and classes
// -------------------------------------------------------------------------

uint16_t RMRmcp::getResourceClassId(const char* className) const {
  if (className == nullptr) return 0x1FFF;
  auto it = classIds_.find(className);
  return it == classIds_.end() ? 0x1FFF : it->second;
}

const char* RMRmcp::getResourceClassName(uint16_t classId) const {
  for (const auto& c : classIds_)
    if (c.second == classId) return c.first.c_str();
  return nullptr;
}

std::vector<std::string> RMRmcp::getResourceClassNames() const {
  std::vector<std::string> v;
  for (const auto& c : classIds_) v.push_back(c.first);
  return v;
}

const RMAttrTables* RMRmcp::getDatabaseTables(const char* className) const {
  if (className == nullptr) return nullptr;
  auto it = dbTables_.find(className);
  return it == dbTables_.end() ? nullptr : &it->second;
}

RMRccp* RMRmcp::findRccpByName(const char* className) {
  if (className == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  auto it = rccps_.find(className);
  return it == rccps_.end() ? nullptr : it->second;
}

RMRccp* RMRmcp::findRccpById(uint16_t classId) {
  const char* n = getResourceClassName(classId);
  return n ? findRccpByName(n) : nullptr;
}

void RMRmcp::registerRccp(RMRccp* rccp) {
  std::lock_guard<std::mutex> g(mu_);
  rccps_[rccp->getClassName()] = rccp;
}

void RMRmcp::unregisterRccp(RMRccp* rccp) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = rccps_.find(rccp->getClassName());
    if (it != rccps_.end() && it->second == rccp) rccps_.erase(it);
  }
  if (link_) link_->forget(rccp);
}

int RMRmcp::makeResourceHandles(uint16_t classId, unsigned nodeNumber, unsigned count, int fixed,
                                qk_resource_handle_t* out) {
  for (unsigned i = 0; i < count; ++i) {
    int rc = cu_gen_resource_handle_1(&out[i], classId, nodeId_, uint16_t(nodeNumber), fixed);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace talm_rmf
