// The installed version each node records in the domain (TALMVersion), the class action that
// changes the record on the group leader, and the timed update that drives it on a node whose
// installed version changed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cu/cu_node.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_schedule.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {

constexpr unsigned kVersionClassAction = 0x02030000;  // from 2.3.0.0 through the leader

void traceVersion(const char* what, const char* detail = "") {
  if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("version update: %s%s\n", what, detail);
}

// The answer's text or "".
const char* textOf(const char* s) { return s ? s : ""; }

// The request goes through this node's qord in the domain's scope, which hands the class action
// to the group leader. Throws the error of the request or of its answer.
void sendUpdateTALMVersion(uint64_t nodeId, const char* version) {
  const char* fn = "PeerNodeRccp::doVersionUpd";
  qk_structured_data_t* in = cu_new_sd_1(2);
  if (!in) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
  struct FreeSd {
    qk_structured_data_t* p;
    ~FreeSd() { std::free(p); }
  } freeIn{in};
  in->elements[0].data_type = QK_UINT64;
  in->elements[0].value.val_uint64 = nodeId;
  in->elements[1].data_type = QK_CHAR_PTR;
  in->elements[1].value.ptr_char = const_cast<char*>(version);
  // The session authenticates as this daemon: an unauthenticated client may not change the
  // domain's configuration. A short limit: the class's end waits for an attempt under way.
  RMACSessionV1 session(
      RMACTrace::RMAC_TRACE_LEVEL_FYI, nullptr, 0,
      vk_session_opts_t(VK_SESSION_OPTS_SR_SCOPE | VK_SESSION_OPTS_IP_AUTHENTICATION), 15000);
  RMACInvokeClassActionRequestV1 req("ZOV.PeerNode", "UpdateTALMVersion", nullptr, 0, in);
  UpdVersionCB cb;
  session.submitRequest(&req, &cb);
  if (req.getError()) {
    cu_error_t* copy = nullptr;
    cu_dup_error_1(req.getError(), &copy);
    CFDException(fn, __LINE__, __FILE__, copy);
  }
  if (cb.failed()) throw RMOperError(fn, __LINE__, __FILE__, cb.errorText().c_str(), 32);
  if (!cb.answered()) throw RMOperError(fn, __LINE__, __FILE__, "no answer", ETIMEDOUT);
}

}  // namespace

int UpdVersionCB::handleCallback(RMACResponseBaseV1* response) {
  const vk_class_action_rsp_2_t* r =
      static_cast<RMACClassActionResponseV1*>(response)->getClassAction();
  answered_ = true;
  if (r->vk_error.vk_errnum == 0) return 0;
  failed_ = true;
  errorText_ = textOf(r->vk_error.vk_error_msg);
  return 0;
}

void PeerNodeRccp::invokeClassAction(RMActionResponse* rsp, int actionId,
                                     qk_structured_data_t* in) {
  const char* fn = "PeerNodeRccp::invokeClassAction";
  if (actionId != 0) {
    cu_error_t* e = commonError(RM_ERR_NOT_SUPPORTED, fn, __LINE__);
    rsp->addError(actionId, e);
    cu_rel_error_1(e);
    rsp->done();
    return;
  }
  cu_error_t* e = nullptr;
  bool valid = in && in->count > 1 && in->elements[0].data_type == QK_UINT64 &&
               in->elements[1].data_type == QK_CHAR_PTR && in->elements[1].value.ptr_char &&
               *in->elements[1].value.ptr_char;
  if (!valid) {
    e = pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010, fn, __LINE__, __FILE__, nullptr);
  } else if (!pCurrentDomain || !cls::haveQuorum(0)) {
    e = pkg_error(CFD_E_NO_MAJORITY, CFDMSG_2632_072, fn, __LINE__, __FILE__, nullptr);
  } else {
    // The record changes through the domain's configuration, one change at a time.
    cls::Engine& engine = cls::engine();
    engine.lockConfig(getRmcp());
    try {
      updateVersion(in->elements[0].value.val_uint64, in->elements[1].value.ptr_char);
    } catch (...) {
      e = cls::currentError();
    }
    engine.unlockConfig(getRmcp());
  }
  if (e) {
    CFDMapError(-1, &e);
    rsp->addError(actionId, e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

void PeerNodeRccp::updateVersion(uint64_t nodeId, const char* version) {
  const char* fn = "PeerNodeRccp::updateVersion";
  PeerNodeRcp* node = findRcpByNodeId(nodeId);
  if (!node) return;
  RMColumn col{"TALMVersion", QK_CHAR_PTR, {}};
  col.value.ptr_char = const_cast<char*>(version);
  cls::withVerUpd(pCurrentDomain, [&](RMVerUpd* upd) {
    upd->chgResource(3, node->getResourceHandle(), &col, 1, nullptr);
    cls::engine().commitNonTopologyChange(fn, upd);
  });
}

int PeerNodeRccp::isVersionCompat(unsigned version) const {
  return isVersionCompatible(version, committedVersionNum_);
}

void PeerNodeRccp::schedVersionUpd(int seconds, int microseconds) {
  RMSchedule* sched = cls::engine().schedule(getRmcp());
  if (!sched) return;
  struct timespec now;
  getCurrentTime(&now);
  struct timespec due = addDelay(now, seconds, microseconds);
  void* old = nullptr;
  {
    std::lock_guard<std::mutex> l(versionMu_);
    old = versionUpdOp_;
    versionUpdOp_ = nullptr;
  }
  // An attempt under way has cleared the handle first: this never waits for it.
  if (old) sched->removeOperation(old);
  void* op = sched->addOperation("UpdNodeVersion", &PeerNodeRccp::stubVersionUpd, this, &due);
  std::lock_guard<std::mutex> l(versionMu_);
  versionUpdOp_ = op;
}

void PeerNodeRccp::unschedVersionUpd() {
  void* op = nullptr;
  {
    std::lock_guard<std::mutex> l(versionMu_);
    op = versionUpdOp_;
    versionUpdOp_ = nullptr;
  }
  if (!op) return;
  try {
    // Also waits for an attempt under way (which uses this class) and ends its chain.
    if (RMSchedule* sched = cls::engine().schedule(getRmcp())) sched->removeOperation(op);
  } catch (...) {
    // No engine any more: nothing can have been scheduled through it.
  }
}

bool PeerNodeRccp::versionUpdPending() {
  std::lock_guard<std::mutex> l(versionMu_);
  return versionUpdOp_ != nullptr;
}

void PeerNodeRccp::stubVersionUpd(void* rccp) { static_cast<PeerNodeRccp*>(rccp)->doVersionUpd(); }

void PeerNodeRccp::doVersionUpd() {
  {
    std::lock_guard<std::mutex> l(versionMu_);
    versionUpdOp_ = nullptr;
  }
  try {
    cls::Engine& engine = cls::engine();
    if (!pCurrentDomain || !cls::haveQuorum(0)) {
      traceVersion("no majority, tried again later");
    } else {
      const char* installed = cu_get_version_1();
      uint64_t self = getRmcp()->getNodeId();
      if (engine.activeVersionNum() < kVersionClassAction) {
        engine.lockConfig(getRmcp());
        try {
          updateVersion(self, installed);
        } catch (...) {
          engine.unlockConfig(getRmcp());
          throw;
        }
        engine.unlockConfig(getRmcp());
        traceVersion("recorded directly: ", installed);
        return;
      }
      sendUpdateTALMVersion(self, installed);
      traceVersion("recorded through the leader: ", installed);
    }
  } catch (const std::exception& x) {
    traceVersion("attempt failed: ", x.what());
  }
  std::string recorded = getLocalVersion();
  if (recorded != cu_get_version_1()) schedVersionUpd(10, 0);
}

std::string PeerNodeRccp::getLocalVersion() {
  std::lock_guard<std::mutex> l(versionMu_);
  return localVersion_ ? localVersion_ : "";
}

void PeerNodeRccp::setLocalVersion(const char* version) {
  char* copy = strdup(version ? version : "");
  if (!copy)
    throw RMOperError("PeerNodeRccp::setLocalVersion", __LINE__, __FILE__, "strdup", errno);
  std::lock_guard<std::mutex> l(versionMu_);
  std::free(localVersion_);
  localVersion_ = copy;
}

}  // namespace configrm
