#include "rm/config/engine/remote/cfd_parallel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/cu/cu_sys.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/remote/qk_ping.h"

namespace configrm {

using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;

namespace {

bool isAddressLiteral(const char* s) {
  unsigned char bin[16];
  return s && (inet_pton(AF_INET, s, bin) == 1 || inet_pton(AF_INET6, s, bin) == 1);
}

int32_t wholeSeconds() { return int32_t(std::time(nullptr)); }

int defaultTimeoutMs() {
  const char* e = std::getenv("QK_RMAC_TIMEOUT_MS");
  int v = e ? std::atoi(e) : 0;
  return v > 0 ? v : 30000;
}

void trace(const char* fmt, const char* a, int b = 0) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf(fmt, a ? a : "", b);
}

}  // namespace

// ---- QORTargetInfo -----------------------------------------------------------------------------

QORTargetInfo::QORTargetInfo(const char* name, uint64_t nodeId, char** addrs, int numAddrs)
    : nodeId_(nodeId) {
  name_ = strdup(name ? name : "");
  if (!name_) throw RMOperError("QORTargetInfo::QORTargetInfo", __LINE__, __FILE__, "malloc", ENOMEM);
  threadSlot = 0;
  try {
    for (int i = 0; addrs && i < numAddrs; ++i) addIpAddr(addrs[i], kAddrPlain);
  } catch (...) {
    for (unsigned i = 0; i < numIpAddrs_; ++i) std::free(ipAddrs_[i]);
    std::free(ipAddrs_);
    std::free(name_);
    throw;
  }
}

QORTargetInfo::~QORTargetInfo() {
  for (unsigned i = 0; i < numIpAddrs_; ++i) std::free(ipAddrs_[i]);
  std::free(ipAddrs_);
  std::free(name_);
}

void QORTargetInfo::doOperation(RMACSessionV1*, RMErrorList*, void*) {}

void QORTargetInfo::addIpAddr(const char* addr, int type) {
  if (type == kAddrUnused) return;
  if (numIpAddrs_ == ipAddrCapacity_) {
    unsigned cap = ipAddrCapacity_ == 0 ? 4 : ipAddrCapacity_ * 2u;
    if (cap > 0xFFFF)
      throw RMOperError("QORTargetInfo::addIpAddr", __LINE__, __FILE__, "malloc", ENOMEM);
    auto* grown = static_cast<char**>(std::realloc(ipAddrs_, cap * sizeof(char*)));
    if (!grown) throw RMOperError("QORTargetInfo::addIpAddr", __LINE__, __FILE__, "malloc", ENOMEM);
    for (unsigned i = ipAddrCapacity_; i < cap; ++i) grown[i] = nullptr;
    ipAddrs_ = grown;
    ipAddrCapacity_ = uint16_t(cap);
  }
  unsigned at;
  if (type == kAddrFirst)
    at = 0;
  else if (type == kAddrPlain)
    at = numFrontAddrs_;
  else if (type == kAddrLast)
    at = numIpAddrs_;
  else
    return;
  char* text = nullptr;
  lookupDNSname(addr, &text);  // throws with the list unchanged
  if (type != kAddrLast) ++numFrontAddrs_;
  for (unsigned i = numIpAddrs_; i > at; --i) ipAddrs_[i] = ipAddrs_[i - 1];
  ipAddrs_[at] = text;
  ++numIpAddrs_;
}

void QORTargetInfo::addInterfaceAddrs(const NetIfInfo* interfaces) {
  for (const NetIfInfo* n = interfaces; n; n = n->next)
    if (n->IPAddress && *n->IPAddress) {
      try {
        addIpAddr(n->IPAddress, mapIpAddrType(n));
      } catch (...) {
        // An address that cannot be used leaves the node's others.
      }
    }
}

const char* QORTargetInfo::getIpAddr(int i) const {
  return i >= 0 && unsigned(i) < numIpAddrs_ ? ipAddrs_[i] : nullptr;
}

const char* QORTargetInfo::getCurIpAddr() const {
  return curIpIndex_ < numIpAddrs_ ? ipAddrs_[curIpIndex_] : nullptr;
}

int QORTargetInfo::matchIpAddr(const char* addr) const {
  for (unsigned i = 0; addr && i < numIpAddrs_; ++i)
    if (std::strcmp(ipAddrs_[i], addr) == 0) return 1;
  return 0;
}

int QORTargetInfo::setCurIpAddr(const char* addr) {
  for (unsigned i = 0; addr && i < numIpAddrs_; ++i)
    if (std::strcmp(ipAddrs_[i], addr) == 0) {
      curIpIndex_ = uint16_t(i);
      return 1;
    }
  return 0;
}

void QORTargetInfo::nextIpIndex() {
  unsigned n = numIpAddrs_;
  if (curIpIndex_ < n) ++curIpIndex_;
  if (curIpIndex_ == n) {
    ++pingRounds_;
    if ((pingRounds_ < 2 && n > 1) || (pingRounds_ < 4 && n == 1)) curIpIndex_ = 0;
  }
}

void QORTargetInfo::init() {
  opState_ = active_ ? kTgtToPing : kTgtDone;
  curIpIndex_ = 0;
  pingSentTime = 0;
  threadSlot = 255;
}

void QORTargetInfo::lookupDNSname(const char* name, char** out) {
  const char* fn = "QORTargetInfo::lookupDNSname";
  *out = nullptr;
  std::string result;
  if (isAddressLiteral(name)) {
    result = name;
  } else {
    struct hostent* h = nullptr;
    int rc = name && *name ? cu_gethostbyname_1(name, &h) : HOST_NOT_FOUND;
    if (rc != 0 || !h || !h->h_addr_list || !h->h_addr_list[0])
      CFDException(fn, __LINE__, __FILE__, CFD_E_RESOLVE, CFDMSG_2632_043, name ? name : "",
                   hstrerror(rc));
    char buf[INET6_ADDRSTRLEN] = {0};
    if (!inet_ntop(h->h_addrtype, h->h_addr_list[0], buf, sizeof buf))
      CFDException(fn, __LINE__, __FILE__, CFD_E_RESOLVE, CFDMSG_2632_043, name,
                   hstrerror(NO_RECOVERY));
    result = buf;
  }
  *out = strdup(result.c_str());
  if (!*out) throw RMOperError(fn, __LINE__, __FILE__, "strdup", ENOMEM);
}

void QORTargetInfo::checkIfTargetLocal(const NetIfList* list) {
  isLocal_ = false;
  for (const NetIfList* e = list; e && !isLocal_; e = e->next)
    isLocal_ = e->address[0] && matchIpAddr(e->address);
}

// ---- QORTargetVector ---------------------------------------------------------------------------

QORTargetVector::QORTargetVector(unsigned n) : RMErrorList(8) {
  if (n > 0) targets_.reserve(n);
}

QORTargetVector::~QORTargetVector() {
  for (QORTargetInfo* t : targets_) delete t;
}

void QORTargetVector::addTarget(QORTargetInfo* target) {
  if (target) targets_.push_back(target);
}

void QORTargetVector::removeTargetByNodeId(uint64_t nodeId) {
  for (size_t i = 0; i < targets_.size();) {
    if (targets_[i]->getNodeId() == nodeId) {
      delete targets_[i];
      targets_.erase(targets_.begin() + long(i));
    } else {
      ++i;
    }
  }
}

void QORTargetVector::removeTargetByIndex(unsigned i) { delete releaseTargetByIndex(i); }

QORTargetInfo* QORTargetVector::releaseTargetByIndex(unsigned i) {
  if (i >= targets_.size()) return nullptr;
  QORTargetInfo* t = targets_[i];
  targets_.erase(targets_.begin() + long(i));
  return t;
}

QORTargetInfo* QORTargetVector::getTargetByNodeId(uint64_t nodeId) const {
  for (QORTargetInfo* t : targets_)
    if (t->getNodeId() == nodeId) return t;
  return nullptr;
}

QORTargetInfo* QORTargetVector::getTargetByIndex(unsigned i) const {
  return i < targets_.size() ? targets_[i] : nullptr;
}

int QORTargetVector::effectiveTimeoutMs() const {
  return sessionTimeoutMs > 0 ? sessionTimeoutMs : defaultTimeoutMs();
}

void QORTargetVector::doParallelOperation(void* argument) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0x177);
  operationArg_ = argument;
  struct Slot {
    ParallelSessionThread* thread = nullptr;
    bool running = false;
  } slots[kMaxSessionThreads];
  for (QORTargetInfo* t : targets_) t->init();
  int timeout = effectiveTimeoutMs();
  size_t remaining = targets_.size(), done = 0;
  unsigned outstanding = 0, threads = 0;
  long firstWaitUs = 0;

  NetIfList* local = nullptr;
  try {
    NetworkInterfaceRccp::getNetIfList(&local, nullptr);
  } catch (...) {
    local = nullptr;
  }
  for (QORTargetInfo* t : targets_) t->checkIfTargetLocal(local);
  NetworkInterfaceRccp::freeNetIfList(local);

  int fd = -1;
  try {
    fd = qk_init_ping();
    if (fd < 0)
      throw RMOperError("QORTargetVector::doParallelOperation", __LINE__, __FILE__,
                        "qk_init_ping", fd);
    while (done < targets_.size()) {
      for (size_t i = 0; i < remaining;) {
        while (outstanding > 0) {
          struct timeval tv {
            firstWaitUs / 1000000, firstWaitUs % 1000000
          };
          firstWaitUs = 0;
          char* from = qk_receive_ping(fd, &tv);
          if (!from) break;
          trace("ping reply from %s\n", from);
          for (size_t k = 0; k < remaining; ++k) {
            QORTargetInfo* t = targets_[k];
            if (t->getOpState() == kTgtPinged && t->setCurIpAddr(from)) {
              t->setOpState(kTgtReachable);
              --outstanding;
            }
          }
          std::free(from);
        }
        QORTargetInfo* t = targets_[i];
        for (bool again = true; again;) {
          again = false;
          switch (t->getOpState()) {
            case kTgtPinged:
              if (wholeSeconds() - t->pingSentTime < 2) break;
              --outstanding;
              t->nextIpIndex();
              t->setOpState(kTgtToPing);
              [[fallthrough]];
            case kTgtToPing: {
              const char* addr = t->getCurIpAddr();
              if (!addr) {
                cu_error_t* e = pkg_error(CFD_E_NODE_UNREACHABLE, CFDMSG_2632_040,
                                          "QORTargetVector::doParallelOperation", __LINE__,
                                          __FILE__, nullptr, t->getName());
                addError(t->getName(), e);
                cu_rel_error_1(e);
                t->setOpState(kTgtFailed);
                again = true;
                break;
              }
              int rc = t->isLocal() ? 1 : qk_send_ping(fd, addr);
              trace("ping sent to %s: %d\n", addr, rc);
              if (rc == 1) {
                t->setOpState(kTgtPinged);
                t->pingSentTime = wholeSeconds();
                ++outstanding;
                // This node's own address needs no echo: it is reachable as it stands.
                if (t->isLocal()) {
                  t->setOpState(kTgtReachable);
                  --outstanding;
                }
              } else {
                // An address the echo cannot reach (not IPv4) counts as one that never answers:
                // the next address is tried, and the target fails once they are used up.
                t->nextIpIndex();
              }
              break;
            }
            case kTgtReachable: {
              if (threads >= kMaxSessionThreads) break;
              unsigned s = 0;
              while (slots[s].running) ++s;
              if (!slots[s].thread) slots[s].thread = new ParallelSessionThread;
              slots[s].running = true;
              t->threadSlot = uint8_t(s);
              slots[s].thread->setParms(t, this, operationArg_, timeout, noHostAuth);
              t->setOpState(kTgtRunning);
              if (slots[s].thread->start(this) != 0) {
                slots[s].running = false;
                t->threadSlot = 255;
                cu_error_t* e = commonError(talm_rmf::RM_ERR_NOMEM,
                                            "QORTargetVector::doParallelOperation", __LINE__);
                addError(t->getName(), e);
                cu_rel_error_1(e);
                t->setOpState(kTgtFailed);
                again = true;
                break;
              }
              ++threads;
              break;
            }
            case kTgtDone:
            case kTgtFailed:
              if (t->threadSlot != 255) {
                slots[t->threadSlot].thread->join();
                slots[t->threadSlot].running = false;
                t->threadSlot = 255;
                --threads;
              }
              std::swap(targets_[i], targets_[remaining - 1]);
              --remaining;
              ++done;  // the target swapped in is visited in the next pass
              break;
            default:
              break;
          }
        }
        ++i;
      }
      if (done >= targets_.size()) break;
      if (outstanding > 0)
        firstWaitUs = 10000;
      else
        usleep(50000);
    }
  } catch (...) {
    // The coordinator's own failure ends the operation; the targets keep their states.
  }
  if (fd >= 0) qk_term_ping(fd);
  for (Slot& s : slots) {
    if (!s.thread) continue;
    if (s.running) s.thread->join();
    delete s.thread;
  }
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0x178);
}

// ---- ParallelSessionThread ---------------------------------------------------------------------

int ParallelSessionThread::run(void*) {
  RMErrorList local(0);
  QORTargetInfo* t = target_;
  trace("session thread for %s\n", t->getName());
  vk_session_opts_t opts = VK_SESSION_OPTS_LOCAL_SCOPE;
  qk_contact_t contact{QK_CONTACT_IPADDR, nullptr};
  std::string addr;
  if (!t->isLocal()) {
    const char* a = t->getCurIpAddr();
    addr = a ? a : "";
    contact.qk_name = addr.c_str();
    if (!noHostAuth_) opts |= VK_SESSION_OPTS_IP_AUTHENTICATION;
  }
  RMACSessionV1* session = nullptr;
  // Retries of a session that could not be opened stop at the session's own time limit, so a
  // node that drops connections costs no more than one wait.
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  auto elapsedMs = [&started] {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - started.tv_sec) * 1000L + (now.tv_nsec - started.tv_nsec) / 1000000L;
  };
  try {
    for (;;) {
      for (int attempt = 1;; ++attempt) {
        try {
          session = new RMACSessionV1(RMACTrace::RMAC_TRACE_LEVEL_FYI,
                                      t->isLocal() ? nullptr : &contact, 1, opts, timeoutMs_);
          break;
        } catch (const RMACOperErrorV1& e) {
          if (e.getResult() == VK_ENOSESSION && attempt < 10 && elapsedMs() < timeoutMs_) {
            usleep(100000);
            continue;
          }
          // The node could not authenticate this one by its host: once more without.
          if (e.getResult() == VK_EAUTHENT &&
              (opts & VK_SESSION_OPTS_IP_AUTHENTICATION)) {
            opts &= ~VK_SESSION_OPTS_IP_AUTHENTICATION;
            continue;
          }
          throw;
        }
      }
      t->doOperation(session, &local, operationArg_);
      delete session;
      session = nullptr;
      if (local.getErrorCount() == 1 && (opts & VK_SESSION_OPTS_IP_AUTHENTICATION)) {
        const cu_error_t* e = local.getError(0);
        // An answer from the node's qord carries its number only (the catalog stays there).
        if (e && uint32_t(e->cu_error_id) == 0x40010u &&
            (!e->cu_msg_cat || std::strcmp(e->cu_msg_cat, "qk_qor.cat") == 0)) {
          opts &= ~VK_SESSION_OPTS_IP_AUTHENTICATION;
          t->setOpState(kTgtRunning);
          t->setActive(true);
          local.clear();
          continue;
        }
      }
      break;
    }
    if (local.getErrorCount() > 0) {
      const cu_error_t* e = local.getError(0);
      if (pTrace && pTrace->isOn(1)) {
        char* text = nullptr;
        if (e) cu_get_errmsg_1(e, &text);
        pTrace->recordPrintf("session thread for %s: error 0x%x %s\n", t->getName(),
                             e ? unsigned(e->cu_error_id) : 0u, text ? text : "");
        cu_rel_errmsg_1(text);
      }
    }
    if (local.getErrorCount() == 1) {
      const char* name = nullptr;
      const cu_error_t* e = local.getError(0, &name);
      errorList_->addError(t->getName(), e);
    } else if (local.getErrorCount() > 1) {
      local.moveErrors(errorList_);
    }
    uint8_t s = t->getOpState();
    if (s == kTgtOpFailed)
      t->setOpState(kTgtFailed);
    else if (s != kTgtDone && s != kTgtFailed)
      // An operation that returned without saying how it ended: done unless it filed an error.
      t->setOpState(local.getErrorCount() == 0 ? kTgtDone : kTgtFailed);
  } catch (...) {
    cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
    if (pTrace && pTrace->isOn(1)) {
      char* text = nullptr;
      if (e) cu_get_errmsg_1(e, &text);
      pTrace->recordPrintf("session thread for %s: failed 0x%x %s\n", t->getName(),
                           e ? unsigned(e->cu_error_id) : 0u, text ? text : "");
      cu_rel_errmsg_1(text);
    }
    errorList_->addError(t->getName(), e);
    cu_rel_error_1(e);
    delete session;
    t->setOpState(kTgtFailed);
  }
  trace("session thread for %s ends\n", t->getName());
  return 0;
}

// ---- address lists -----------------------------------------------------------------------------

qk_structured_data_t* newRecord(const char* fn, const qk_sd_element_t* elements, unsigned count) {
  qk_structured_data_t* r = cu_new_sd_1(count);
  if (!r) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
  for (unsigned i = 0; i < count; ++i) r->elements[i] = elements[i];
  return r;
}

int mapIpAddrType(const NetIfInfo* netIf) {
  uint32_t hb = netIf->HeartbeatActive;
  if (hb & kHbShared) return kAddrUnused;
  if (hb & kHbDown) return kAddrLast;
  if (hb & kHbFirst) return kAddrFirst;
  return kAddrPlain;
}

void bldIpAddrList(NetIfInfo** list, NetIfInfo** moveTo, uint64_t nodeId,
                   qk_sd_element_t* elements, unsigned* count, unsigned max) {
  *count = 0;
  unsigned front = 0;
  for (NetIfInfo** link = list; *link;) {
    NetIfInfo* n = *link;
    if (n->nodeId != nodeId) {
      link = &n->next;
      continue;
    }
    if (moveTo) {
      *link = n->next;
      n->next = *moveTo;
      *moveTo = n;
    } else {
      link = &n->next;
    }
    uint32_t hb = n->HeartbeatActive;
    if (hb & kHbShared) continue;
    unsigned pos;
    if (hb & kHbFirst)
      pos = 0, ++front;
    else if (hb & kHbDown)
      pos = *count;
    else
      pos = front++;
    if (pos >= max) continue;
    if (*count < max) ++(*count);
    for (unsigned i = *count - 1; i > pos; --i) elements[i] = elements[i - 1];
    elements[pos].data_type = QK_CHAR_PTR;
    elements[pos].value.ptr_char = n->IPAddress;
  }
}

void QORTargetInfo::invokeDomainAction(const char* fn, RMACSessionV1* session,
                                       RMACClassActionCallbackV1* callback, const char* action,
                                       qk_structured_data_t* input) {
  RMACInvokeClassActionRequestV1 req("ZOV.PeerDomain", action, nullptr, 0, input);
  uint8_t before = getOpState();
  session->submitRequest(&req, callback);
  if (getOpState() != before) return;
  if (req.getError()) {
    cu_error_t* copy = nullptr;
    cu_dup_error_1(req.getError(), &copy);
    CFDException(fn, __LINE__, __FILE__, copy);
  }
  CFDException(fn, __LINE__, __FILE__, CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010);
}

void QORTargetInfo::failWithCurrentError(talm_rmf::RMErrorList* errors) {
  cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
  CFDMapError(-1, &e);
  errors->addError(getName(), e);
  cu_rel_error_1(e);
  setOpState(kTgtOpFailed);
}

}  // namespace configrm
