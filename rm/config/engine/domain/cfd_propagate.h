// Finding the newest configuration of a domain among its nodes and bringing this node up to it.
//
// Each domain resource owns one Propagation: a table with one entry per node of the domain (its
// addresses, its committed configuration version as far as known, its progress in the current
// propagation) and the parameters of the current run. A propagation thread asks every reachable
// node with the PropagateConfig class action; each answer carries the answering node's own
// table, which is merged here, so versions spread from node to node. The thread stops when the
// goal of its mode is met (1: a majority of the nodes known, 2: every node known, 3: every node
// dealt with, this node's own configuration taken), its time limit passes or it is told to stop.
// A node that turns out to be behind fetches what it lacks from a node holding the newest version
// (GetConfigDeltas, UpdateConfigOp) and applies it as a whole or not at all; optionally the node
// is brought online (or offline) at the end.
//
// Locks: the Propagation mutex is taken after nothing else of the domain; it may be held while
// the domain's update object is taken (which takes the resource lock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rmac/rmac.h"
#include "platform/rmf/base/crunnable.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {

class PeerDomainRcp;
class Propagation;

// A node's version when it does not know the domain.
constexpr uint64_t kVersionNoDomain = 0x8000000000000000ull;
// Entry flags.
enum : uint16_t { kPropStale = 1, kPropOnline = 2, kPropNoAddress = 8 };
// An entry's progress in the current propagation.
enum : uint16_t {
  kPropToContact = 0,
  kPropRunning = 3,
  kPropRetry = 4,
  kPropFinished = 5,
  kPropDone = 6,
};
// Propagation modes.
enum : unsigned { kModeMajority = 1, kModeAll = 2, kModeLocal = 3 };
// Most addresses a node record carries.
constexpr unsigned kMaxRecordAddrs = 27;

struct PropagTableEntry {
  uint64_t nodeId = 0;
  uint16_t flags = 0;
  uint16_t propState = kPropToContact;
  uint64_t version = 0;            // 0: not known; kVersionNoDomain: the node lacks the domain
  std::vector<std::string> addrs;  // in the order they are tried
  std::string name;                // the node's name in the domain ("" when unknown)
  uint64_t retryTime = 0;          // microseconds since the epoch; state kPropRetry until then
  bool reached = false;            // a session reached the node's qord in this propagation
};

class PropagationThread : public talm_base::CRunnable {
 public:
  PropagationThread() : CRunnable(0, 0, 1, 1) {}
  int run(void* propagation) override;
};

class Propagation : public talm_rmf::RMErrorList {
 public:
  Propagation(PeerDomainRcp* domain, uint64_t localNodeId);
  ~Propagation() override;

  std::mutex& mutex() { return mu_; }
  // The table from the domain's committed configuration: one entry per node, this node's own
  // done from the start. The caller holds the mutex. Throws what reading the configuration
  // throws.
  void initPropagTable(unsigned id);
  // Marks every entry stale (the caller holds the mutex).
  void resetPropagTable();
  // Empties the table and this object's error list.
  void freePropagTable();
  // Merges one reported node (the caller holds the mutex): a node not in the table is added
  // (except in mode 3); a known entry is no longer stale, takes the version and flags when its
  // own version is not known yet and, with `replaceAddrs`, the given addresses.
  void updateNodeConfig(uint64_t nodeId, uint64_t version, unsigned flags, int replaceAddrs,
                        unsigned numAddrs, const qk_sd_element_t* addrs);

  // Starts a propagation thread with these parameters, or hands them to the one running.
  // Throws when the table cannot be built or the thread not started (nothing left running).
  void startPropagation(unsigned mode, unsigned timeLimit, unsigned autoOnline, unsigned askPeers,
                        unsigned keepTable);
  // The mode and time limit the table is judged by (a run sets them when it starts).
  void setParms(unsigned mode, unsigned timeLimit) {
    mode_ = mode;
    timeLimit_ = timeLimit;
  }
  // 1 when a propagation runs (it takes the new mode and time limit over), else 0.
  int updatePropagationParms(unsigned mode, unsigned timeLimit);
  // Joins the thread when there is one.
  void waitCompletion();
  // 1 when it stopped a running propagation, else 0; returns once the thread ended.
  int stopPropagation();

  // The receiving side of PropagateConfig (the dispatcher checked elements 0 and 1 and found
  // the domain). Ends the answer.
  void processMessage(int actionNumber, qk_structured_data_t* input,
                      talm_rmf::RMActionResponse* rsp);
  // One PropagateConfig answer of `entry`'s node merged into the table.
  // Nothing is merged once `cancelled` is set: the run that asked has ended, and its table may
  // be gone.
  void handleAnswer(PropagTableEntry* entry, const vk_class_action_rsp_2_t* answer,
                    const std::atomic<bool>* cancelled = nullptr);

  // The carried-out propagation (the thread's body).
  void runThread(PropagationThread* thread);

  // Views for the online request and tests (the caller holds the mutex for the table).
  std::list<PropagTableEntry>& table() { return table_; }
  PropagTableEntry* localEntry() { return localEntry_; }
  void setLocalEntry(PropagTableEntry* e) { localEntry_ = e; }
  uint64_t version() const { return version_; }
  bool succeeded() const { return succeeded_; }
  bool running() const { return running_; }
  unsigned mode() const { return mode_; }
  unsigned timeLimit() const { return timeLimit_; }
  PeerDomainRcp* domain() const { return peerDomain_; }
  uint64_t localNodeId() const { return localNodeId_; }
  // The name a node's errors are filed under.
  std::string nodeName(const PropagTableEntry* entry) const;
  // The goal test of the current mode over the table (the caller holds the mutex); `elapsed`
  // whole seconds since the start. Sets `succeeded` when met; *finished tells whether the run
  // ends (also without success when every node was dealt with).
  void evaluate(long elapsed, bool* finished);

 private:
  PropagTableEntry* findEntry(uint64_t nodeId);
  // The end of a successful run on a node that is behind: the newest configuration fetched
  // from a node that holds it.
  void catchUp();
  void finish();

  // One pass of the run: the nodes to contact asked at once, on a thread of its own, while the
  // run goes on counting. The run ends as soon as its goal is met, without waiting for a node
  // that does not answer (a manager starting again at the same time answers only after its own
  // propagation): the passes still out are cancelled, and the object waits for them only when
  // it goes.
  void startPass(const std::vector<PropagTableEntry*>& contact,
                 const std::shared_ptr<std::atomic<bool>>& cancelled);

  PeerDomainRcp* peerDomain_;
  PropagationThread* thread_ = nullptr;
  std::mutex mu_;
  std::condition_variable passesCv_;
  int passesOut_ = 0;                   // under mu_
  uint64_t lastCounts_ = ~uint64_t(0);  // the counts last recorded (under mu_)
  std::list<PropagTableEntry> table_;
  unsigned mode_ = 0, timeLimit_ = 0;
  PropagTableEntry* localEntry_ = nullptr;
  uint64_t version_ = 0;
  uint64_t localNodeId_;
  unsigned propagId_ = 0;
  unsigned autoOnline_ = 0;
  uint8_t askPeers_ = 0, keepTable_ = 0, succeeded_ = 0, running_ = 0;
};

// Asks one node for its table with PropagateConfig; the answer is merged by the Propagation.
class PropagateConfigOp : public RMACClassActionCallbackV1, public QORTargetInfo {
 public:
  PropagateConfigOp(Propagation* propagation, PropagTableEntry* entry,
                    std::shared_ptr<std::atomic<bool>> cancelled = nullptr);
  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* argument) override;
  int handleCallback(RMACResponseBaseV1* answer) override;
  bool ran() const { return ran_; }
  bool answered() const { return answered_; }
  PropagTableEntry* entry() const { return entry_; }

 private:
  Propagation* propagation_;
  PropagTableEntry* entry_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  bool ran_ = false, answered_ = false;
};

// Brings this node's configuration of a domain up to the one a node holding a newer version
// has: GetConfigDeltas with this node's object versions, and the answer applied and committed
// as a whole. `updateResult` 1 up to date, 2 the changes could not be applied (no other node is
// tried), 3 no usable answer.
class UpdateConfigOp : public RMACClassActionCallbackV1, public QORTargetInfo {
 public:
  UpdateConfigOp(const char* name, uint64_t nodeId, PeerDomainRcp* domain);
  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* argument) override;
  int handleCallback(RMACResponseBaseV1* answer) override;
  // The GetConfigDeltas answer applied to the domain (a use of its update object taken for it
  // when the operation holds none); failures are filed in `errors` under the target's name.
  void applyAnswer(const vk_class_action_rsp_2_t* answer, talm_rmf::RMErrorList* errors);
  int updateResult = 3;

 private:
  talm_rmf::RMErrorList* errorList_ = nullptr;
  PeerDomainRcp* peerDomain_;
  talm_rmf::RMVerUpd* verUpd_ = nullptr;
  bool answered_ = false;
};

// The entries of a finished propagation's table whose node holds a newer configuration than
// `committed`: dealt with, not stale, and a known version above it (unsigned comparison).
std::vector<const PropagTableEntry*> newerNodes(const std::list<PropagTableEntry>& table,
                                                uint64_t committed);
// After an online that found the configuration to start with (`domain`'s committed one, read
// through `verUpd`, a use the caller holds): the domain's configuration is removed from the
// nodes of `propagation`'s table that hold a newer one and that the configuration names (a
// newer configuration of a domain that starts from an older one would set the node apart from
// it for good). Failures are added to `errors`, filed under the node's name. Throws what
// reading the configuration throws.
void removeConfigFromNewerNodes(PeerDomainRcp* domain, talm_rmf::RMVerUpd* verUpd,
                                Propagation* propagation, talm_rmf::RMErrorList* errors);

// Applies and commits another node's change set to the domain's configuration through `verUpd`
// (a use the caller holds): the whole set or nothing of it (a damaged or unfitting set throws
// and leaves the tables and files as they were). Afterwards the trusted host list and the node
// identity file follow a changed node or interface table, the mixed versions a changed node
// table. Throws.
void applyConfigDeltas(PeerDomainRcp* domain, talm_rmf::RMVerUpd* verUpd, const void* data,
                       unsigned length);

}  // namespace configrm
