// Remote operations run in parallel on other nodes through their qord: one target per node with
// its addresses in the order they are tried and the progress of the current operation, a vector
// of targets that is also the error list of the whole operation, and its coordinator, which
// first finds a reachable address of every target with ICMP echo requests and then runs each
// reachable target's operation on a session thread of its own (at most 128 at once).
//
// A concrete operation derives from the client-access callback it needs (first base) and from
// QORTargetInfo, and overrides doOperation: it files every error under the target's name,
// catches its own exceptions and leaves the target in state 4 (done) or 5 (failed).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/rmac/rmac.h"
#include "platform/rmf/base/crunnable.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/netif/netif.h"

namespace configrm {

// Progress of a target in one parallel operation.
enum : uint8_t {
  kTgtToPing = 0,
  kTgtPinged = 1,
  kTgtReachable = 2,
  kTgtRunning = 3,
  kTgtDone = 4,
  kTgtOpFailed = 5,
  kTgtFailed = 6,
};
// Address types of addIpAddr.
enum : int { kAddrPlain = 0, kAddrFirst = 1, kAddrLast = 2, kAddrUnused = 255 };
constexpr unsigned kMaxSessionThreads = 128;

class QORTargetInfo {
 public:
  // Copies the name and adds each address as type 0, in order. Throws 2632-043 (CFDException)
  // for an address that cannot be resolved, RMOperError ("malloc") when out of memory.
  QORTargetInfo(const char* name, uint64_t nodeId, char** addrs, int numAddrs);
  virtual ~QORTargetInfo();
  QORTargetInfo(const QORTargetInfo&) = delete;
  QORTargetInfo& operator=(const QORTargetInfo&) = delete;

  // The remote operation, run on a session thread over an open session (the base does nothing).
  virtual void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* argument);

  // Type 1 goes in front (latest first), type 0 after the earlier 0 and 1 entries, type 2 last,
  // 255 nowhere. The text stored is what lookupDNSname gives; when it throws the list stays.
  void addIpAddr(const char* addr, int type);
  // The address of each interface of `interfaces` (the whole chain) that has one, of the type
  // mapIpAddrType gives; one that cannot be used leaves the others.
  void addInterfaceAddrs(const NetIfInfo* interfaces);
  const char* getIpAddr(int i) const;
  const char* getCurIpAddr() const;
  int matchIpAddr(const char* addr) const;
  int setCurIpAddr(const char* addr);
  // The next address to try: two passes over several addresses, four over a single one.
  void nextIpIndex();
  // Ready for one parallel operation (pingRounds is kept).
  void init();
  // *out = a new copy of the address text for `name`: an address literal as given, else the
  // first address a look-up finds. Throws 2632-043 (CFDException) when it cannot be resolved.
  static void lookupDNSname(const char* name, char** out);
  void checkIfTargetLocal(const NetIfList* list);

  const char* getName() const { return name_; }
  uint64_t getNodeId() const { return nodeId_; }
  void setNodeId(uint64_t id) { nodeId_ = id; }
  unsigned getNumIpAddrs() const { return numIpAddrs_; }
  uint8_t getOpState() const { return opState_.load(); }
  void setOpState(uint8_t s) { opState_.store(s); }
  bool isActive() const { return active_; }
  void setActive(bool a) { active_ = a; }
  bool isLocal() const { return isLocal_; }
  void setLocal(bool l) { isLocal_ = l; }
  unsigned getPingRounds() const { return pingRounds_; }

  // Coordinator fields (the coordinator alone touches them while the target is not running).
  uint8_t threadSlot = 255;
  int32_t pingSentTime = 0;


 protected:
  // Asks the peer-domain class's action `action` with `input` over `session`, the answer going
  // to `callback` (the operation itself). A request that ended without an answer throws its
  // error, or the session's own failure when it carries none.
  void invokeDomainAction(const char* fn, RMACSessionV1* session,
                          RMACClassActionCallbackV1* callback, const char* action,
                          qk_structured_data_t* input);
  // In a catch block: files the exception being handled under this target's name and marks
  // the target failed.
  void failWithCurrentError(talm_rmf::RMErrorList* errors);

 private:
  char* name_ = nullptr;
  uint64_t nodeId_ = 0;
  char** ipAddrs_ = nullptr;
  uint16_t numIpAddrs_ = 0;
  uint16_t numFrontAddrs_ = 0;
  uint16_t ipAddrCapacity_ = 0;
  uint16_t curIpIndex_ = 0;
  std::atomic<uint8_t> opState_{kTgtToPing};
  bool active_ = true;
  bool isLocal_ = false;
  uint8_t pingRounds_ = 0;
};

class QORTargetVector : public talm_rmf::RMErrorList {
 public:
  explicit QORTargetVector(unsigned n = 0);
  ~QORTargetVector() override;

  void addTarget(QORTargetInfo* target);  // owned from now on
  void removeTargetByNodeId(uint64_t nodeId);
  void removeTargetByIndex(unsigned i);
  // The target at i, taken out of the vector without being deleted (the caller owns it).
  QORTargetInfo* releaseTargetByIndex(unsigned i);
  QORTargetInfo* getTargetByNodeId(uint64_t nodeId) const;
  QORTargetInfo* getTargetByIndex(unsigned i) const;
  int numTargets() const { return int(targets_.size()); }

  // Runs doOperation of every active target on its node in parallel and returns when each has
  // finished (state 4 done or 6 failed). Targets that answer no echo request within their tries
  // fail with 2632-040. Afterwards the targets stand in the reverse order of their finishing.
  void doParallelOperation(void* argument);

  // Milliseconds a session waits for its connection and each answer (0: 30 s; the environment
  // variable QK_RMAC_TIMEOUT_MS sets another default for the daemon).
  int sessionTimeoutMs = 0;
  // The time limit the sessions of the next operation get.
  int effectiveTimeoutMs() const;
  // Sessions offer no host-based authentication (for reading host keys this node does not
  // trust yet); set per operation instead of through the process environment, which other
  // threads read at the same time.
  bool noHostAuth = false;

 private:
  std::vector<QORTargetInfo*> targets_;
  void* operationArg_ = nullptr;
};

class ParallelSessionThread : public talm_base::CRunnable {
 public:
  ParallelSessionThread() : talm_base::CRunnable(0, 0, 1, 1) {}
  void setParms(QORTargetInfo* target, talm_rmf::RMErrorList* errors, void* argument,
                int timeoutMs, bool noHostAuth) {
    noHostAuth_ = noHostAuth;
    target_ = target;
    errorList_ = errors;
    operationArg_ = argument;
    timeoutMs_ = timeoutMs;
  }
  int run(void* arg) override;

 private:
  talm_rmf::RMErrorList* errorList_ = nullptr;
  QORTargetInfo* target_ = nullptr;
  void* operationArg_ = nullptr;
  int timeoutMs_ = 0;
  bool noHostAuth_ = false;
};

// The address type of an interface for addIpAddr, from its HeartbeatActive word.
int mapIpAddrType(const NetIfInfo* netIf);

// The records of remote operations (a class action's input, an answer's result): a new
// structured data holding the first `count` of `elements` in order. Texts, binaries and handles
// stay the caller's, which must outlive the record; the caller frees it with std::free. Throws
// RMOperError ("malloc", named `fn`) when out of memory.
qk_structured_data_t* newRecord(const char* fn, const qk_sd_element_t* elements, unsigned count);
inline qk_structured_data_t* newRecord(const char* fn,
                                       std::initializer_list<qk_sd_element_t> elements) {
  return newRecord(fn, elements.begin(), unsigned(elements.size()));
}
// One element of a record.
inline qk_sd_element_t sdUint32(uint32_t v) {
  qk_sd_element_t e{};
  e.data_type = QK_UINT32;
  e.value.val_uint32 = v;
  return e;
}
inline qk_sd_element_t sdInt32(int32_t v) {
  qk_sd_element_t e{};
  e.data_type = QK_INT32;
  e.value.val_int32 = v;
  return e;
}
inline qk_sd_element_t sdUint64(uint64_t v) {
  qk_sd_element_t e{};
  e.data_type = QK_UINT64;
  e.value.val_uint64 = v;
  return e;
}
inline qk_sd_element_t sdText(const char* v) {
  qk_sd_element_t e{};
  e.data_type = QK_CHAR_PTR;
  e.value.ptr_char = const_cast<char*>(v);
  return e;
}
inline qk_sd_element_t sdHandle(const qk_resource_handle_t* v) {
  qk_sd_element_t e{};
  e.data_type = QK_RSRC_HANDLE_PTR;
  e.value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(v);
  return e;
}
inline qk_sd_element_t sdBinary(const qk_binary_t* v) {
  qk_sd_element_t e{};
  e.data_type = QK_BINARY_PTR;
  e.value.ptr_binary = const_cast<qk_binary_t*>(v);
  return e;
}
// The addresses of nodeId's interfaces into elements (QK_CHAR_PTR values pointing into the
// records) in the order they are tried, at most `max`; with moveTo, those records move from
// *list to the front of *moveTo.
void bldIpAddrList(NetIfInfo** list, NetIfInfo** moveTo, uint64_t nodeId,
                   qk_sd_element_t* elements, unsigned* count, unsigned max);

}  // namespace configrm
