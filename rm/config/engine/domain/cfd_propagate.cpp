/*
 * Finds the newest committed configuration among a domain's nodes and brings this node up to it.
 * Propagation keeps a table of nodes; its thread repeatedly counts what is known, starts passes
 * that ask the remaining nodes through PropagateConfigOp, and merges their answers in
 * handleAnswer, while processMessage serves the same question from others. When the run ends,
 * finish fetches missing changes through UpdateConfigOp and may take the node online or offline.
 * The table, counters and parameters are shared by several threads under mu_, which must not be
 * held while waiting for the network or joining the thread.
 */
#include "rm/config/engine/domain/cfd_propagate.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "platform/pmsg/qorp.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/remote/cfd_harvest.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using talm_rmf::RMActionResponse;
using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;
using talm_rmf::RMVerUpd;

namespace {

const char* const kFile = "cfd_propagate.cpp";

// Microseconds of the wall clock, the unit of retryTime. The seconds are widened before the
// multiplication so that it cannot overflow 32 bits.
uint64_t nowUs() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

// Both values are always passed as unsigned long long, so a format may use only %llu, at most
// twice.
void trace(const char* fmt, unsigned long long a = 0, unsigned long long b = 0) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf(fmt, a, b);
}

// Version 0 means that nothing has been learnt yet, and kVersionNoDomain that the node answered
// without being online in the domain. Neither says anything about a configuration.
bool known(uint64_t v) { return v != 0 && v != kVersionNoDomain; }

// The domain's committed version and node list with interfaces (through one use of its update
// object, given back before returning).
struct ConfigInfo {
  uint64_t version = 0;
  NodeList* nodes = nullptr;
  // Frees the list on every way out, also when an exception leaves the caller.
  ~ConfigInfo() { PeerNodeRccp::freeNodeList(nodes); }
};
void readConfigInfo(PeerDomainRcp* d, ConfigInfo* out) {
  RMVerUpd* u = d->getVerUpd();
  try {
    out->version = u->getCommittedVersion();
    out->nodes =
        PeerNodeRccp::getNodeList(kNLName | kNLInterfaces | kNLNodeNames, u->getTree(), nullptr);
  } catch (...) {
    // Each getVerUpd needs its relVerUpd, so the failure path gives the object back too before
    // passing the exception on.
    d->relVerUpd();
    throw;
  }
  d->relVerUpd();
}

// Falls back from the configured name to the first node name, then to an empty text, for which
// nodeName later uses the first address.
std::string entryName(const NodeEntry& n) {
  if (n.name) return n.name;
  if (n.nodeNames && n.nodeNames->count > 0 && n.nodeNames->elements[0].ptr_char)
    return n.nodeNames->elements[0].ptr_char;
  return "";
}

// A node's addresses in the order they are tried.
std::vector<std::string> addressesOf(NodeEntry& n) {
  qk_sd_element_t el[kMaxRecordAddrs] = {};
  unsigned count = 0;
  NetIfInfo* list = n.interfaces;
  bldIpAddrList(&list, nullptr, n.nodeId, el, &count, kMaxRecordAddrs);
  // The addresses are copied into strings, so the result can outlive the node list it was built
  // from.
  std::vector<std::string> out;
  for (unsigned i = 0; i < count; ++i)
    if (el[i].value.ptr_char && *el[i].value.ptr_char) out.push_back(el[i].value.ptr_char);
  return out;
}

// A result record: the kind and the values, freed with the object.
struct Record {
  qk_structured_data_t* sd;
  explicit Record(unsigned n) : sd(cu_new_sd_1(n)) {
    if (!sd) throw RMOperError("Propagation::processMessage", __LINE__, kFile, "malloc", ENOMEM);
  }
  ~Record() { std::free(sd); }
  void u32(unsigned i, uint32_t v) {
    sd->elements[i].data_type = QK_UINT32;
    sd->elements[i].value.val_uint32 = v;
  }
  void u64(unsigned i, uint64_t v) {
    sd->elements[i].data_type = QK_UINT64;
    sd->elements[i].value.val_uint64 = v;
  }
  // Stores the pointer only, and the destructor frees just the structure. The text must therefore
  // stay alive as long as the record is used.
  void text(unsigned i, const char* t) {
    sd->elements[i].data_type = QK_CHAR_PTR;
    sd->elements[i].value.ptr_char = const_cast<char*>(t);
  }
};

// Kind 1 has exactly three elements: kind, node id, version. handleAnswer rejects any other count.
void addVersionRecord(RMActionResponse* rsp, int actionId, uint64_t nodeId, uint64_t version) {
  Record r(3);
  r.u32(0, 1);
  r.u64(1, nodeId);
  r.u64(2, version);
  rsp->addResult(actionId, r.sd);
}

// Kind 2 has five fixed elements followed by the addresses, so two addresses make seven elements
// with a 2 in element 4. The receiver checks that the two numbers agree, which is why the capped
// count n is used for both.
void addNodeRecord(RMActionResponse* rsp, int actionId, uint64_t nodeId, uint64_t version,
                   unsigned flags, const std::vector<std::string>& addrs) {
  unsigned n = unsigned(std::min<size_t>(addrs.size(), kMaxRecordAddrs));
  Record r(5 + n);
  r.u32(0, 2);
  r.u64(1, nodeId);
  r.u64(2, version);
  r.u32(3, flags);
  r.u32(4, n);
  for (unsigned i = 0; i < n; ++i) r.text(5 + i, addrs[i].c_str());
  rsp->addResult(actionId, r.sd);
}

// Takes over the package: it is released here once the list has been given it, so callers must not
// use or release it afterwards.
void fileError(RMErrorList* list, const std::string& name, cu_error_t* e) {
  list->addError(name.empty() ? nullptr : name.c_str(), e);
  cu_rel_error_1(e);
}

}  // namespace

// ---- the table ----------------------------------------------------------------------------------

Propagation::Propagation(PeerDomainRcp* domain, uint64_t localNodeId)
    : RMErrorList(8), peerDomain_(domain), localNodeId_(localNodeId) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0x140);
}

Propagation::~Propagation() {
  // The thread goes first, since it is what starts passes. Only then can the count of passes fall
  // to zero for good, and only after that may the table be freed.
  stopPropagation();
  // Passes cancelled by the end of a run may still wait for an answer (at most their session's
  // time-out); they touch this object until they are done.
  {
    std::unique_lock<std::mutex> l(mu_);
    passesCv_.wait(l, [this] { return passesOut_ == 0; });
  }
  freePropagTable();
}

// The table is a list, so the returned pointer stays valid while other entries are added. It ends
// when the table is cleared.
PropagTableEntry* Propagation::findEntry(uint64_t nodeId) {
  for (PropagTableEntry& e : table_)
    if (e.nodeId == nodeId) return &e;
  return nullptr;
}

std::string Propagation::nodeName(const PropagTableEntry* e) const {
  if (!e) return "";
  if (!e->name.empty()) return e->name;
  return e->addrs.empty() ? "" : e->addrs[0];
}

// Builds the table from the committed configuration: other nodes start without a version, while
// this node is done from the start. Called with mu_ held.
void Propagation::initPropagTable(unsigned id) {
  propagId_ = id;
  ConfigInfo info;
  readConfigInfo(peerDomain_, &info);
  table_.clear();
  localEntry_ = nullptr;
  version_ = info.version;
  for (unsigned i = 0; info.nodes && i < info.nodes->count; ++i) {
    NodeEntry& n = info.nodes->entries[i];
    // If a node id occurs twice, the first row counts; a second entry would distort the number of
    // nodes taking part.
    if (findEntry(n.nodeId)) continue;
    PropagTableEntry e;
    e.nodeId = n.nodeId;
    e.name = entryName(n);
    e.addrs = addressesOf(n);
    if (n.nodeId == localNodeId_) {
      e.version = info.version;
      e.propState = kPropDone;
      e.flags = peerDomain_->getOpState() == kOpOnline ? kPropOnline : 0;
    }
    table_.push_back(std::move(e));
    // The pointer must be taken from the list's own element, because e is gone at the end of this
    // turn.
    if (n.nodeId == localNodeId_) localEntry_ = &table_.back();
  }
  // A node whose own row is not in its configuration still takes part as itself.
  if (!localEntry_) {
    PropagTableEntry e;
    e.nodeId = localNodeId_;
    e.version = info.version;
    e.propState = kPropDone;
    table_.push_back(std::move(e));
    localEntry_ = &table_.back();
  }
  trace("propagation table: %llu nodes, version %llu\n", table_.size(), version_);
}

// Entries are marked instead of removed, since running passes hold pointers to them.
// updateNodeConfig clears the mark for each node the newer configuration still names.
void Propagation::resetPropagTable() {
  for (PropagTableEntry& e : table_) e.flags |= kPropStale;
}

void Propagation::freePropagTable() {
  std::lock_guard<std::mutex> l(mu_);
  table_.clear();
  localEntry_ = nullptr;
  clear();
}

// Merges one node record from an answer. Called by handleAnswer with mu_ held.
void Propagation::updateNodeConfig(uint64_t nodeId, uint64_t version, unsigned flags,
                                   int replaceAddrs, unsigned numAddrs,
                                   const qk_sd_element_t* addrs) {
  PropagTableEntry* e = findEntry(nodeId);
  if (!e) {
    // In local mode the set of nodes is fixed, so a node that is not in the table is ignored.
    if (mode_ == kModeLocal) return;
    PropagTableEntry n;
    n.nodeId = nodeId;
    n.version = version;
    n.flags = uint16_t(flags);
    table_.push_front(std::move(n));
    e = &table_.front();
    // A new entry has no addresses yet, so those in the record are taken even if the caller did
    // not ask for a replacement.
    replaceAddrs = 1;
  } else {
    e->flags &= uint16_t(~kPropStale);
    // The first version learnt for a node stays; later reports about it by other nodes change
    // neither version nor flags.
    if (e->version == 0) {
      e->version = version;
      e->flags |= uint16_t(flags);
      // In local mode nothing is fetched from others, so a node already online with a different
      // version is a conflict and is filed as an error.
      if (mode_ == kModeLocal && version != version_ && (flags & kPropOnline)) {
        cu_error_t* err = pkg_error(CFD_E_START_DOMAIN, CFDMSG_2632_084,
                                    "Propagation::updateNodeConfig", __LINE__, kFile, nullptr);
        fileError(this, nodeName(e), err);
      }
    }
  }
  if (replaceAddrs) {
    std::vector<std::string> list;
    for (unsigned i = 0; i < numAddrs; ++i)
      if (addrs[i].data_type == QK_CHAR_PTR && addrs[i].value.ptr_char)
        list.push_back(addrs[i].value.ptr_char);
    e->addrs = std::move(list);
  }
}

// ---- starting and stopping ----------------------------------------------------------------------

void Propagation::startPropagation(unsigned mode, unsigned timeLimit, unsigned autoOnline,
                                   unsigned askPeers, unsigned keepTable) {
  // Starts a run, or hands new parameters to the one in progress. Everything is set under the
  // mutex, because a running thread reads these fields in each round.
  std::unique_lock<std::mutex> l(mu_);
  mode_ = mode;
  timeLimit_ = timeLimit;
  autoOnline_ = autoOnline;
  askPeers_ = uint8_t(askPeers ? 1 : 0);
  keepTable_ = uint8_t(keepTable ? 1 : 0);
  succeeded_ = 0;
  running_ = 1;
  // No real count has this value, so the first one is always traced.
  lastCounts_ = ~uint64_t(0);
  trace("startPropagation: mode %llu, limit %llu\n", mode, timeLimit);
  // The thread still running goes on with the new parameters.
  if (thread_ && thread_->getRunning()) return;
  try {
    if (thread_) {
      // The old thread may still need mu_ to end, so joining it with the mutex held could wait
      // forever.
      l.unlock();
      thread_->join();
      l.lock();
      delete thread_;
      thread_ = nullptr;
    }
    // A table left by an earlier run or filled by processMessage is used as it is. A new one takes
    // the current time as its id, so a run begun later has the higher id.
    if (table_.empty()) initPropagTable(unsigned(std::time(nullptr)));
    thread_ = new PropagationThread();
    int rc = thread_->start(this);
    if (rc != 0) throw RMOperError("Propagation::startPropagation", __LINE__, kFile, "start", rc);
  } catch (...) {
    // After a failed start nothing of the run may remain: a leftover table would be reused by the
    // next start, and running_ would make updatePropagationParms report success.
    delete thread_;
    thread_ = nullptr;
    table_.clear();
    localEntry_ = nullptr;
    running_ = 0;
    throw;
  }
}

// Returns 1 if a run took the values and 0 if there is none. The thread reads them afresh in each
// round, so a shorter limit can end a run already under way.
int Propagation::updatePropagationParms(unsigned mode, unsigned timeLimit) {
  std::lock_guard<std::mutex> l(mu_);
  if (!running_) return 0;
  mode_ = mode;
  timeLimit_ = timeLimit;
  return 1;
}

void Propagation::waitCompletion() {
  PropagationThread* t = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    t = thread_;
    // Taking the pointer away under the mutex makes this caller the only one to join and delete
    // the thread; a second caller finds null and returns at once. The join itself runs unlocked,
    // since the thread needs mu_ to finish.
    thread_ = nullptr;
  }
  if (!t) return;
  t->join();
  delete t;
}

// Returns 1 if a run was asked to stop. In either case it waits for the thread, which sees the
// request in its next round and still goes through finish.
int Propagation::stopPropagation() {
  int stopped = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (thread_ && running_) {
      thread_->requestStop();
      stopped = 1;
    }
  }
  waitCompletion();
  return stopped;
}

// ---- the receiving side -------------------------------------------------------------------------

void Propagation::processMessage(int actionNumber, qk_structured_data_t* in,
                                 RMActionResponse* rsp) {
  const char* fn = "Propagation::processMessage";
  // The eight inputs are message version, domain name, sender's id, sender's version, auto-online,
  // ask-peers, time limit and mode. All types are checked before a union member is read; further
  // elements are accepted and ignored.
  static const qk_data_type_t kTypes[8] = {QK_UINT32, QK_CHAR_PTR, QK_UINT32, QK_UINT64,
                                           QK_UINT32, QK_UINT32,   QK_UINT32, QK_UINT32};
  bool ok = in && in->count >= 8;
  for (unsigned i = 0; ok && i < 8; ++i) ok = in->elements[i].data_type == kTypes[i];
  if (!ok) {
    cu_error_t* e = pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_022, fn, __LINE__, kFile, nullptr);
    rsp->addError(actionNumber, e);
    cu_rel_error_1(e);
    rsp->done();
    return;
  }
  // Another message version is not answered with records.
  if (in->elements[0].value.val_uint32 != 1) {
    rsp->done();
    return;
  }
  const unsigned senderId = in->elements[2].value.val_uint32;
  const uint64_t senderVersion = in->elements[3].value.val_uint64;
  const unsigned sAuto = in->elements[4].value.val_uint32, sAsk = in->elements[5].value.val_uint32,
                 sLimit = in->elements[6].value.val_uint32,
                 sMode = in->elements[7].value.val_uint32;
  // The start has to wait until the block below has released mu_, because startPropagation locks
  // it as well.
  bool startAfter = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    try {
      // Only a sender that wants its peers to take part and whose id is higher can change the
      // state here. PropagateConfigOp sends 0 for both, so its requests just get the records.
      if (sAsk == 1 && senderId > propagId_) {
        // With no thread, or a run that has already succeeded, the table is built anew under the
        // sender's id. A run with the same parameters only adopts the id, and one with different
        // parameters also forgets what it learnt about other nodes.
        if (!thread_ || succeeded_) {
          initPropagTable(senderId);
          startAfter = true;
        } else if (sAuto == autoOnline_ && sLimit == timeLimit_ && sMode == mode_ &&
                   askPeers_ == 1) {
          propagId_ = senderId;
        } else {
          for (PropagTableEntry& e : table_)
            if (&e != localEntry_) e.version = 0;
          autoOnline_ = sAuto;
          askPeers_ = uint8_t(sAsk);
          timeLimit_ = sLimit;
          mode_ = sMode;
          propagId_ = senderId;
        }
      }
      if (!table_.empty()) {
        // The version record goes first: handleAnswer decides from it whether the node records
        // that follow replace its addresses.
        addVersionRecord(rsp, actionNumber, localNodeId_, version_);
        // A sender that is behind gets every row, because it may not know all nodes or addresses.
        // Others get only the rows that carry a version.
        for (const PropagTableEntry& e : table_)
          if (senderVersion < version_ || e.version != 0)
            addNodeRecord(rsp, actionNumber, e.nodeId, e.version, e.flags, e.addrs);
      } else {
        // No propagation here: this node's committed configuration speaks for it; a sender that
        // is behind also learns the other nodes and their addresses.
        ConfigInfo info;
        readConfigInfo(peerDomain_, &info);
        addVersionRecord(rsp, actionNumber, localNodeId_, info.version);
        unsigned st = peerDomain_->getOpState();
        for (unsigned i = 0; info.nodes && i < info.nodes->count; ++i) {
          NodeEntry& n = info.nodes->entries[i];
          bool self = n.nodeId == localNodeId_;
          if (!self && senderVersion >= info.version) continue;
          // Pending online is reported as online too, unlike in initPropagTable, which takes only
          // kOpOnline.
          unsigned flags = self && (st == kOpOnline || st == kOpPendingOnline) ? kPropOnline : 0;
          addNodeRecord(rsp, actionNumber, n.nodeId, self ? info.version : 0, flags,
                        addressesOf(n));
        }
      }
    } catch (const std::exception&) {
      // A failure becomes part of the answer, so that done() below is still reached and the sender
      // is not left waiting.
      cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
      rsp->addError(actionNumber, e);
      cu_rel_error_1(e);
    }
  }
  rsp->done();
  if (startAfter) {
    try {
      // While the table filled above is there, startPropagation uses it and keeps the sender's id
      // instead of making one from the time.
      startPropagation(sMode, sLimit, sAuto, sAsk, 0);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("joined propagation: %s\n", e.what());
    }
  }
}

// Merges one node's answer into the table. It runs on the thread of a pass, possibly beside other
// answers and after the run has ended.
void Propagation::handleAnswer(PropagTableEntry* entry, const vk_class_action_rsp_2_t* r,
                               const std::atomic<bool>* cancelled) {
  const char* fn = "PropagateInfo::handleCallback";
  // Answers of other nodes are merged at the same time: the whole answer under the mutex.
  std::lock_guard<std::mutex> l(mu_);
  // Checked before entry is touched: once the run is cancelled its table may be cleared, and entry
  // would point to freed memory. The flag is set under the same mutex, so it cannot change during
  // the merge.
  if (cancelled && cancelled->load()) return;
  if (r->vk_error.vk_errnum != 0) {
    // Not being online is a full answer and counts in the evaluation, while an unavailable
    // resource manager is asked again later. Any other error is filed and ends the matter for this
    // node in this run.
    if (r->vk_error.vk_errnum == CFD_E_NOT_ONLINE) {
      entry->version = kVersionNoDomain;
      entry->propState = kPropFinished;
    } else if (r->vk_error.vk_errnum == qorp::kErrRmNotAvailable) {
      entry->propState = kPropRetry;
    } else {
      std::string first = entry->addrs.empty() ? nodeName(entry) : entry->addrs[0];
      fileError(this, nodeName(entry),
                pkg_error(CFD_E_START_DOMAIN, CFDMSG_2632_024, fn, __LINE__, kFile, nullptr,
                          first.c_str(), r->vk_error.vk_error_msg ? r->vk_error.vk_error_msg : ""));
      entry->propState = kPropFinished;
    }
    return;
  }
  bool raised = false;
  try {
    for (uint32_t i = 0; i < r->vk_sd_count; ++i) {
      const qk_structured_data_t* sd = r->vk_sds[i];
      // Records without a readable kind, and kinds other than 1 and 2, are passed over without an
      // error.
      if (!sd || sd->count == 0 || sd->elements[0].data_type != QK_UINT32) continue;
      unsigned kind = sd->elements[0].value.val_uint32;
      if (kind != 1 && kind != 2) continue;
      const qk_sd_element_t* el = sd->elements;
      if (kind == 1 && sd->count == 3 && el[1].data_type == QK_UINT64 &&
          el[2].data_type == QK_UINT64) {
        // With version_ 5, an answer holding 7 makes 7 the version to reach and marks all entries
        // stale. The node records after it then clear the mark for the nodes they name and replace
        // their addresses.
        raised = el[2].value.val_uint64 > version_ && mode_ != kModeLocal;
        if (raised) {
          version_ = el[2].value.val_uint64;
          resetPropagTable();
        }
      } else if (kind == 2 && sd->count > 4 && el[3].data_type == QK_UINT32 &&
                 el[4].data_type == QK_UINT32 && sd->count == el[4].value.val_uint32 + 5 &&
                 el[1].data_type == QK_UINT64 && el[2].data_type == QK_UINT64) {
        updateNodeConfig(el[1].value.val_uint64, el[2].value.val_uint64, el[3].value.val_uint32,
                         raised, el[4].value.val_uint32, el + 5);
      } else {
        // A record of a known kind but the wrong shape is filed as an error, and the records after
        // it are still read.
        std::string first = entry->addrs.empty() ? nodeName(entry) : entry->addrs[0];
        fileError(this, nodeName(entry),
                  pkg_error(CFD_E_START_DOMAIN, CFDMSG_2632_025, fn, __LINE__, kFile, nullptr,
                            first.c_str()));
      }
    }
  } catch (const std::exception&) {
    fileError(this, nodeName(entry), talm_rmf::RMMapCurrentExceptionToError());
  }
  // Also reached after a failed merge, so the node is not asked a second time in this run.
  entry->propState = kPropFinished;
}

// ---- contacting one node ------------------------------------------------------------------------

PropagateConfigOp::PropagateConfigOp(Propagation* propagation, PropagTableEntry* entry,
                                     std::shared_ptr<std::atomic<bool>> cancelled)
    : QORTargetInfo(propagation->nodeName(entry).c_str(), entry->nodeId, nullptr, 0),
      propagation_(propagation),
      entry_(entry),
      cancelled_(std::move(cancelled)) {
  for (const std::string& a : entry->addrs) {
    try {
      addIpAddr(a.c_str(), kAddrPlain);
    } catch (...) {
      // An address that cannot be used leaves the others.
    }
  }
}

void PropagateConfigOp::doOperation(RMACSessionV1* session, RMErrorList* errors, void*) {
  const char* fn = "PropagateConfigOp::doOperation";
  // Reaching this method means that a session was opened. startPass uses it to mark the node as
  // reached, which later decides between messages 2632-100 and 2632-099.
  ran_ = true;
  std::unique_ptr<RMACInvokeClassActionRequestV1> req;
  qk_structured_data_t* in = cu_new_sd_1(8);
  try {
    if (!in) throw RMOperError(fn, __LINE__, kFile, "malloc", ENOMEM);
    unsigned mode, limit;
    uint64_t version;
    {
      // The three values are copied together under the mutex, which must be free again before the
      // request goes out: the answer is merged by handleAnswer, and that locks it too.
      std::lock_guard<std::mutex> l(propagation_->mutex());
      mode = propagation_->mode();
      limit = propagation_->timeLimit();
      version = propagation_->version();
    }
    qk_sd_element_t* el = in->elements;
    el[0].data_type = QK_UINT32;
    el[0].value.val_uint32 = 1;
    el[1].data_type = QK_CHAR_PTR;
    el[1].value.ptr_char = const_cast<char*>(propagation_->domain()->getName());
    el[2].data_type = QK_UINT32;
    el[2].value.val_uint32 = 0;
    el[3].data_type = QK_UINT64;
    el[3].value.val_uint64 = version;
    el[4].data_type = QK_UINT32;
    el[4].value.val_uint32 = 0;
    el[5].data_type = QK_UINT32;
    el[5].value.val_uint32 = 0;
    el[6].data_type = QK_UINT32;
    el[6].value.val_uint32 = limit;
    el[7].data_type = QK_UINT32;
    el[7].value.val_uint32 = mode;
    req = std::make_unique<RMACInvokeClassActionRequestV1>("ZOV.PeerDomain", "PropagateConfig",
                                                           nullptr, 0, in);
    session->submitRequest(req.get(), this);
    if (!answered_) {
      // No answer: the node's qord is there but the request did not get through; it is asked
      // again at the next pass.
      std::lock_guard<std::mutex> l(propagation_->mutex());
      if (!cancelled_ || !cancelled_->load()) {
        entry_->propState = kPropRetry;
        entry_->retryTime = 0;
      }
    }
    setOpState(kTgtDone);
  } catch (...) {
    cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
    if (errors) errors->addError(getName(), e);
    cu_rel_error_1(e);
    {
      std::lock_guard<std::mutex> l(propagation_->mutex());
      // As in handleAnswer, the entry may be touched only while the run has not been cancelled.
      if (!cancelled_ || !cancelled_->load()) entry_->propState = kPropRetry;
    }
    setOpState(kTgtOpFailed);
  }
  std::free(in);
}

int PropagateConfigOp::handleCallback(RMACResponseBaseV1* answer) {
  answered_ = true;
  propagation_->handleAnswer(
      entry_, static_cast<RMACClassActionResponseV1*>(answer)->getClassAction(), cancelled_.get());
  return 0;
}

// ---- the propagation thread ---------------------------------------------------------------------

int PropagationThread::run(void* p) {
  // p is the Propagation that startPropagation passed to start().
  static_cast<Propagation*>(p)->runThread(this);
  return 0;
}

// Counts the entries that are not stale and decides whether the run's aim is met. A run also ends
// without success once every node is done and nothing more can arrive. Called with mu_ held.
void Propagation::evaluate(long elapsed, bool* finished) {
  unsigned taking = 0, knownCount = 0, noDomain = 0, done = 0;
  for (PropagTableEntry& e : table_) {
    if (e.flags & kPropStale) continue;
    ++taking;
    if (known(e.version)) ++knownCount;
    if (e.version == kVersionNoDomain) ++noDomain;
    if (e.propState == kPropDone) ++done;
  }
  bool met = false;
  if (mode_ == kModeMajority) {
    // Rounded up, half of the nodes is enough: 3 of 5, but also 2 of 4. Nodes that are in no
    // domain do not add to the known ones, yet if everyone has answered there is nothing left to
    // wait for.
    met = knownCount >= (taking + 1) / 2 || knownCount + noDomain == taking;
    // Of two nodes, one alone is not a majority: the other is waited for a little.
    if (taking == 2) met = knownCount + noDomain == 2 || done == 2 || elapsed >= 2;
    succeeded_ = met ? 1 : 0;
  } else if (mode_ == kModeAll) {
    met = knownCount + noDomain == taking;
    succeeded_ = met ? 1 : 0;
  } else {
    // Local mode waits until every node is done. It succeeds only if no online node holds a
    // version other than this node's; offline nodes with another version do no harm.
    met = done == taking;
    if (met) {
      bool other = false;
      for (PropagTableEntry& e : table_)
        if (!(e.flags & kPropStale) && (e.flags & kPropOnline) && known(e.version) && localEntry_ &&
            e.version != localEntry_->version)
          other = true;
      succeeded_ = other ? 0 : 1;
    }
  }
  *finished = met || done == taking;
  // Recorded when the counts change: the run counts every few tens of milliseconds.
  uint64_t counts = uint64_t(taking) << 32 | knownCount;
  if (counts != lastCounts_)
    trace("propagation count: taking part %llu, known %llu\n", taking, knownCount);
  lastCounts_ = counts;
}

void Propagation::startPass(const std::vector<PropagTableEntry*>& contact,
                            const std::shared_ptr<std::atomic<bool>>& cancelled) {
  // One pass over the nodes to contact: each pinged, then asked on a session of its own, all
  // at once.
  auto targets = std::make_shared<QORTargetVector>(unsigned(contact.size()));
  targets->sessionTimeoutMs = 10000;
  auto ops = std::make_shared<std::vector<PropagateConfigOp*>>();
  for (PropagTableEntry* e : contact) {
    auto* op = new PropagateConfigOp(this, e, cancelled);
    targets->addTarget(op);
    ops->push_back(op);
  }
  {
    // Counted before the thread exists, so the destructor cannot see zero while a pass is about to
    // start.
    std::lock_guard<std::mutex> l(mu_);
    ++passesOut_;
  }
  auto done = [this, targets, ops, contact, cancelled] {
    try {
      targets->doParallelOperation(nullptr);
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> l(mu_);
    // After cancellation the entries may be gone, so only the counter below is still updated.
    if (!cancelled->load()) {
      // A node whose session opened is reachable even when its manager did not answer.
      for (PropagateConfigOp* op : *ops)
        if (op->ran()) op->entry()->reached = true;
      uint64_t later = nowUs() + 1000000;
      for (PropagTableEntry* e : contact) {
        // Not reachable (no echo, no session) or not answering: asked again a second later.
        if (e->propState == kPropRunning) e->propState = kPropRetry;
        if (e->propState == kPropRetry) e->retryTime = later;
      }
    }
    --passesOut_;
    // Notified with the mutex held: the waiting destructor cannot go on and destroy the object
    // before this thread has let go of it.
    passesCv_.notify_all();
  };
  try {
    std::thread(done).detach();
  } catch (...) {
    {
      // No thread will ever count this pass down, so it is taken back here; otherwise the
      // destructor would wait forever.
      std::lock_guard<std::mutex> l(mu_);
      --passesOut_;
    }
    throw;
  }
}

void Propagation::runThread(PropagationThread* thread) {
  const time_t start = std::time(nullptr);
  // Each run has its own flag, shared with its passes. A late answer to an ended run is thus
  // dropped even when a new run has begun.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  try {
    for (;;) {
      std::vector<PropagTableEntry*> contact;
      {
        std::lock_guard<std::mutex> l(mu_);
        bool finished = false;
        // Evaluated before the limit and the stop request, so a run whose aim has just been met
        // still counts as a success.
        evaluate(long(std::time(nullptr) - start), &finished);
        if (finished) break;
        // In whole seconds and strictly above: with a limit of 30 the run goes on until the
        // difference is 31. Local mode ends without filing errors for the nodes that did not
        // answer.
        if (long(std::time(nullptr) - start) > long(timeLimit_)) {
          if (mode_ != kModeLocal)
            for (PropagTableEntry& e : table_) {
              if (e.propState == kPropDone || e.propState == kPropFinished) continue;
              fileError(
                  this, nodeName(&e),
                  pkg_error(CFD_E_NODE_UNREACHABLE, e.reached ? CFDMSG_2632_100 : CFDMSG_2632_099,
                            "PropagationThread::run", __LINE__, kFile, nullptr));
            }
          break;
        }
        if (thread->stopRequested()) break;
        uint64_t now = nowUs();
        for (PropagTableEntry& e : table_) {
          // The order of these steps matters. Answers merged since the last round become done,
          // entries that are stale or already have a version are not asked, and a retry whose time
          // has come is contacted in this same round.
          if (e.propState == kPropFinished) e.propState = kPropDone;
          if (e.propState == kPropToContact && ((e.flags & kPropStale) || e.version != 0))
            e.propState = kPropDone;
          if (e.propState == kPropRetry && now >= e.retryTime) e.propState = kPropToContact;
          if (e.propState != kPropToContact) continue;
          if (e.addrs.empty()) {
            // Nothing can be asked without an address, so the node counts as done with its version
            // unknown, and the error is filed only once.
            e.propState = kPropDone;
            e.flags |= kPropNoAddress;
            fileError(this, nodeName(&e),
                      pkg_error(CFD_E_NODE_UNREACHABLE, CFDMSG_2632_040, "PropagationThread::run",
                                __LINE__, kFile, nullptr, nodeName(&e).c_str()));
            continue;
          }
          // Set before the mutex is released, so the next round, about 25 milliseconds later, does
          // not contact the same node again.
          e.propState = kPropRunning;
          contact.push_back(&e);
        }
      }
      // Called without the mutex, which startPass and its passes lock themselves.
      if (!contact.empty()) startPass(contact, cancelled);
      // The table fills while the passes run: counted again shortly.
      ::usleep(25000);
    }
  } catch (const std::exception&) {
    fileError(this, "", talm_rmf::RMMapCurrentExceptionToError());
  }
  {
    // What the passes still out bring no longer counts: the run's table may go with its end.
    std::lock_guard<std::mutex> l(mu_);
    // Set under the mutex: an answer is either merged completely before this point or dropped.
    // Entries still running go back to retry, so a later run that reuses the table asks them
    // again.
    cancelled->store(true);
    for (PropagTableEntry& e : table_)
      if (e.propState == kPropRunning) e.propState = kPropRetry;
  }
  finish();
}

// Asks the nodes holding the newest version one after another for the changes this node lacks,
// until one attempt settles the matter.
void Propagation::catchUp() {
  // Copies, not pointers: the exchanges below run without the mutex, and the table may change
  // meanwhile.
  std::vector<PropagTableEntry> holders;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const PropagTableEntry& e : table_)
      if (!(e.flags & kPropStale) && e.version == version_ && !e.addrs.empty() &&
          e.nodeId != localNodeId_)
        holders.push_back(e);
  }
  trace("this node is behind: %llu nodes hold version %llu\n", holders.size(), version_);
  // Starts as a failure, so having no node to ask also ends the run without success.
  int last = 3;
  RMErrorList lastErrors;
  for (const PropagTableEntry& e : holders) {
    QORTargetVector one(1);
    one.sessionTimeoutMs = 20000;
    UpdateConfigOp* op = nullptr;
    try {
      // Named after the node (its first address when its name is not known).
      op = new UpdateConfigOp(e.name.empty() ? e.addrs[0].c_str() : e.name.c_str(), e.nodeId,
                              peerDomain_);
      for (const std::string& a : e.addrs) {
        try {
          op->addIpAddr(a.c_str(), kAddrPlain);
        } catch (...) {
        }
      }
      one.addTarget(op);
      one.doParallelOperation(nullptr);
      last = op->updateResult;
    } catch (const std::exception&) {
      cu_error_t* err = talm_rmf::RMMapCurrentExceptionToError();
      one.addError(e.name.c_str(), err);
      cu_rel_error_1(err);
      last = 3;
    }
    // Only the errors of the latest attempt are kept, and they are dropped altogether if it
    // succeeds.
    lastErrors.clear();
    one.moveErrors(&lastErrors);
    // Result 3, no usable answer, moves on to the next node. Result 1 is success and 2 a failure
    // on this side, so both end the search.
    if (last == 1 || last == 2) break;
  }
  if (last != 1) {
    std::lock_guard<std::mutex> l(mu_);
    succeeded_ = 0;
    lastErrors.moveErrors(this);
  }
}

// Runs at the end of the thread in every case: catches up if needed, then acts on auto-online, and
// marks the run as ended last.
void Propagation::finish() {
  bool behind = false;
  uint64_t newest = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    behind =
        succeeded_ && mode_ != kModeLocal && localEntry_ && peerDomain_->getOpState() != kOpOnline;
    newest = version_;
  }
  // Behind: this node's committed version is not the newest one found (its own entry may have
  // gone stale when a higher version arrived, which does not make it any less behind).
  if (behind) {
    try {
      behind = peerDomain_->getConfigVersion() != newest;
    } catch (...) {
      // A version that cannot be read is treated as out of date, so catching up is tried.
      behind = true;
    }
  }
  if (behind) {
    try {
      catchUp();
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> l(mu_);
      succeeded_ = 0;
      fileError(this, "", talm_rmf::RMMapCurrentExceptionToError());
    }
  }
  unsigned autoOnline;
  bool ok;
  {
    std::lock_guard<std::mutex> l(mu_);
    autoOnline = autoOnline_;
    ok = succeeded_ != 0;
  }
  trace("propagation ends: succeeded %llu, version %llu\n", ok, version_);
  if (autoOnline == 1) {
    char* def = nullptr;
    try {
      readDomainFile(kDefDomainFile, &def);
      auto* rccp = static_cast<PeerDomainRccp*>(peerDomain_->getRccp());
      std::string text = def ? def : "", id = peerDomain_->domainId();
      // Going online needs a successful run and a default domain that is this one or the one
      // iwDomainId names. After a failed run the node is taken offline only if this domain itself
      // is the default.
      if (ok && (text == id || text == rccp->iwDomainId()))
        peerDomain_->onlineNode(nullptr);
      else if (!ok && text == id)
        peerDomain_->offlineNode(0);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("propagation end: %s\n", e.what());
    }
    std::free(def);
  }
  std::lock_guard<std::mutex> l(mu_);
  running_ = 0;
  if (!keepTable_) {
    // Once the table is empty, processMessage answers from the committed configuration again.
    table_.clear();
    localEntry_ = nullptr;
  }
}

// ---- bringing this node up to date --------------------------------------------------------------

void applyConfigDeltas(PeerDomainRcp* domain, RMVerUpd* u, const void* data, unsigned length) {
  // The versions of object 3, the nodes, and object 1, the interfaces, are read before the update,
  // so that what has changed can be told afterwards.
  uint64_t nodes = u->getObjectVersion(3), interfaces = u->getObjectVersion(1);
  try {
    u->applyUpdates(data, length);
    u->commitUpdates(data, length);
  } catch (...) {
    // A failed apply or commit is undone and passed on, so none of the files below is rewritten
    // from a half-made change.
    u->abortUpdates(data, length);
    throw;
  }
  bool nodesChanged = u->getObjectVersion(3) != nodes;
  if (nodesChanged || u->getObjectVersion(1) != interfaces) {
    // The trusted hosts and the node file depend on both nodes and addresses, so either change
    // renews them. The mixed-version state is updated only when the nodes changed.
    updDomainTHL(u);
    genSecNodeFile(static_cast<PeerDomainRccp*>(domain->getRccp()));
  }
  if (nodesChanged) updMixedVersions(domain);
}

UpdateConfigOp::UpdateConfigOp(const char* name, uint64_t nodeId, PeerDomainRcp* domain)
    : QORTargetInfo(name, nodeId, nullptr, 0), peerDomain_(domain) {}

void UpdateConfigOp::doOperation(RMACSessionV1* session, RMErrorList* errors, void*) {
  const char* fn = "UpdateConfigOp::doOperation";
  errorList_ = errors;
  // Stays at 2 if this side fails before an answer arrives; applyAnswer then sets 1, 2 or 3 from
  // the answer itself.
  updateResult = 2;
  std::unique_ptr<RMACInvokeClassActionRequestV1> req;
  qk_structured_data_t* in = nullptr;
  qk_binary_t* have = nullptr;
  void* versions = nullptr;
  try {
    // Kept in the member during the request, so the answer is applied to the very object whose
    // versions were sent. It is given back below on success and failure alike.
    verUpd_ = peerDomain_->getVerUpd();
    unsigned length = 0;
    verUpd_->getVersions(&versions, &length);
    have = cu_new_binary_1(versions, length);
    in = cu_new_sd_1(3);
    if (!have || !in) throw RMOperError(fn, __LINE__, kFile, "malloc", ENOMEM);
    // A local copy, because the input refers to it by address and it must last until the request
    // is over.
    qk_resource_handle_t handle = *peerDomain_->getResourceHandle();
    in->elements[0].data_type = QK_CHAR_PTR;
    in->elements[0].value.ptr_char = const_cast<char*>(peerDomain_->getName());
    in->elements[1].data_type = QK_RSRC_HANDLE_PTR;
    in->elements[1].value.ptr_rsrc_handle = &handle;
    in->elements[2].data_type = QK_BINARY_PTR;
    in->elements[2].value.ptr_binary = have;
    req = std::make_unique<RMACInvokeClassActionRequestV1>("ZOV.PeerDomain", "GetConfigDeltas",
                                                           nullptr, 0, in);
    session->submitRequest(req.get(), this);
    if (!answered_) {
      updateResult = 3;
      if (const cu_error_t* e = req->getError()) {
        // CFDException takes over the package it is given, while this one belongs to the request,
        // so a copy is thrown.
        cu_error_t* copy = nullptr;
        cu_dup_error_1(e, &copy);
        CFDException(fn, __LINE__, kFile, copy);
      }
      CFDException(fn, __LINE__, kFile, CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010);
    }
    // applyAnswer may already have marked the target as failed although the request itself went
    // through; that state must not be overwritten.
    if (getOpState() != kTgtOpFailed) setOpState(kTgtDone);
  } catch (...) {
    cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
    if (errors) errors->addError(getName(), e);
    cu_rel_error_1(e);
    setOpState(kTgtOpFailed);
  }
  if (verUpd_) peerDomain_->relVerUpd();
  verUpd_ = nullptr;
  std::free(in);
  std::free(have);
  std::free(versions);
}

int UpdateConfigOp::handleCallback(RMACResponseBaseV1* answer) {
  answered_ = true;
  applyAnswer(static_cast<RMACClassActionResponseV1*>(answer)->getClassAction(), errorList_);
  return 0;
}

void UpdateConfigOp::applyAnswer(const vk_class_action_rsp_2_t* r, RMErrorList* errors) {
  const char* fn = "UpdateConfigOp::handleCallback";
  trace("GetConfigDeltas answer: error %llu, %llu results\n", uint64_t(r->vk_error.vk_errnum),
        r->vk_sd_count);
  updateResult = 3;
  bool ownUse = false;
  try {
    if (r->vk_error.vk_errnum != 0)
      CFDException(fn, __LINE__, kFile, CFDMapRspToError(&r->vk_error));
    // An answer without a binary result also counts as success: there was nothing to apply. An
    // error answer has left the value at 3 by now.
    updateResult = 1;
    if (r->vk_sd_count > 0 && r->vk_sds[0] && r->vk_sds[0]->count > 0 &&
        r->vk_sds[0]->elements[0].data_type == QK_BINARY_PTR) {
      const qk_binary_t* set = r->vk_sds[0]->elements[0].value.ptr_binary;
      try {
        if (!set) CFDException(fn, __LINE__, kFile, CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010);
        RMVerUpd* u = verUpd_;
        // Without an update object held by doOperation, one is taken for this call only. ownUse
        // makes sure that the release below matches just this case.
        if (!u) {
          u = peerDomain_->getVerUpd();
          ownUse = true;
        }
        applyConfigDeltas(peerDomain_, u, set->data, set->length);
      } catch (...) {
        updateResult = 2;
        throw;
      }
    }
    setOpState(kTgtDone);
  } catch (...) {
    cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
    if (errors) errors->addError(getName(), e);
    cu_rel_error_1(e);
    setOpState(kTgtOpFailed);
  }
  if (ownUse) peerDomain_->relVerUpd();
}

// Selects the nodes that finished with a version above the committed one: with 5 committed, a done
// node at 7 is taken, one at 5 is not. The pointers lead into the table, so the caller must keep
// it locked while using them.
std::vector<const PropagTableEntry*> newerNodes(const std::list<PropagTableEntry>& table,
                                                uint64_t committed) {
  std::vector<const PropagTableEntry*> out;
  for (const PropagTableEntry& e : table)
    if (e.propState == kPropDone && !(e.flags & kPropStale) && e.version != 0 &&
        e.version != kVersionNoDomain && e.version > committed)
      out.push_back(&e);
  return out;
}

void removeConfigFromNewerNodes(PeerDomainRcp* domain, RMVerUpd* verUpd, Propagation* propagation,
                                talm_rmf::RMErrorList* errors) {
  QORTargetVector removal;
  const uint64_t committed = verUpd->getCommittedVersion();
  {
    // Held only while the table's entries are read. The removal below contacts other nodes and
    // works on the targets' own data.
    std::lock_guard<std::mutex> l(propagation->mutex());
    for (const PropagTableEntry* e : newerNodes(propagation->table(), committed)) {
      NodeList* found =
          PeerNodeRccp::getNodeList(kNLName | kNLHandle, verUpd->getTree(), e->nodeId);
      // Frees the node list at the end of each turn, also on the continue below and when an
      // exception is thrown.
      struct Free {
        NodeList* p;
        ~Free() { PeerNodeRccp::freeNodeList(p); }
      } freeFound{found};
      // A node that is not in this node's committed configuration has no handle here, so it is
      // left alone.
      if (!found || found->count == 0) continue;
      const NodeEntry& n = found->entries[0];
      const std::string name = n.name ? n.name : e->name;
      auto* target = new HarvestInfo(name.c_str());
      removal.addTarget(target);
      target->configured = 1;
      target->nodeHandle = n.handle;
      for (size_t i = 0; i < e->addrs.size(); ++i) {
        try {
          target->addIpAddr(e->addrs[i].c_str(), i == 0 ? kAddrFirst : kAddrPlain);
        } catch (...) {
          // An address that cannot be used leaves the node's others.
        }
      }
    }
  }
  if (removal.numTargets() == 0) return;
  if (pTrace && pTrace->isOn(0))
    pTrace->recordPrintf(
        "online at version %llu: removing the domain from %d nodes with a newer "
        "configuration\n",
        static_cast<unsigned long long>(committed), removal.numTargets());
  try {
    pPeerDomainRccp->removeConfigRemoteNodes(domain->getName(), domain->getResourceHandle(),
                                             &removal);
  } catch (...) {
    // A failed removal is reported through errors and not thrown, so the caller goes on. The
    // errors of single targets are added after it.
    cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
    errors->addError(nullptr, e);
    cu_rel_error_1(e);
  }
  removal.moveErrors(errors);
}

}  // namespace configrm
