/*
 * Holds what one resource manager needs to serve its classes: node and cluster identity, class ids
 * and attribute tables, the registry tree, the registered control points and the link with its
 * worker threads. The constructor fills identity and classes and creates the link; start and
 * startCallbackThread open it when autoConnect_ is set. mu_ guards the tree pointer with its
 * ownership flag, the control point map and the cleanup flag. cleanup closes the link and stops
 * its workers before it deletes the control points.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_link.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

namespace {

std::atomic<RMClassDatabase> g_database{nullptr};

}  // namespace

void RMRmcp::setClassDatabase(RMClassDatabase reader) { g_database = reader; }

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

// A list with a nonzero rmId_ needs no database, so dbTables_ stays empty. A list with id 0 keeps
// its own class ids and takes the id and the attribute tables from the reader; if the reader
// fails, rmId_ stays 0 and construction goes on. Without a list the classes come from the reader,
// and a failure throws. An entry with a null className ends the list.
void RMRmcp::loadDatabase(const RMClassEntry* list) {
  if (list) {
    for (const RMClassEntry* e = list; e->className; ++e) classIds_[e->className] = e->classId;
    if (rmId_ != 0) return;
  }
  cu_cluster_info_t ci{};
  std::string cluster = "IW";
  if (cu_get_cluster_info_1(&ci) == 0 && ci.cu_cluster_id[0]) cluster = ci.cu_cluster_id;
  RMClassDatabase reader = g_database;
  RMDatabaseClasses db;
  // The reader returns null on success, otherwise text naming what failed, which goes into the
  // error; having no reader counts as a failure too.
  const char* failed = reader ? reader(cluster.c_str(), name_.c_str(), &db) : "class database";
  if (failed) {
    if (list) return;  // the caller's list is enough to serve
    throw RMOperError("RMRmcp::RMRmcp", __LINE__, __FILE__, failed, ENOENT);
  }
  if (rmId_ == 0) rmId_ = db.rmId;
  if (list == nullptr) classIds_ = std::move(db.classIds);
  dbTables_ = std::move(db.tables);
}

// link_ must outlive cleanup: a control point that unregisters while it is being deleted still
// reaches link_->forget.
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

// ---- threads and link ---------------------------------------------------------------------------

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
  // Deleted from a copy with mu_ released: unregisterRccp locks mu_ and erases from rccps_, so a
  // control point that unregisters itself while being deleted would otherwise deadlock.
  for (RMRccp* c : all) delete c;
}

// ---- trees --------------------------------------------------------------------------------------

void RMRmcp::setTree(RMTree* tree) {
  std::lock_guard<std::mutex> g(mu_);
  if (ownTree_ && tree_ != tree) delete tree_;
  tree_ = tree;
  ownTree_ = false;
}

// The name becomes one path component, so "c1" gives /var/qk/c1/registry/local_tree, and a slash,
// "." or ".." is refused. The new tree is built before the old one is deleted, so a failed open
// leaves the current tree in place. After success, pointers to an earlier owned tree are dead.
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

// ---- identity and classes -----------------------------------------------------------------------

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
    // Erased only while the entry is still this object: registerRccp replaces an entry of the same
    // name, and the older object must not remove its successor.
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
