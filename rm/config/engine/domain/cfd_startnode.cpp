/*
 * Asks another node to start in a domain and, when that node answers that it does not know the
 * domain, sends it the whole configuration and asks again. Each request is submitted with the
 * operation itself as the callback: the answer handler leaves its outcome in the result code, the
 * target state and the caller's error list, and the operation reads the code after each submit to
 * choose the next step. The input record for the start request is built by a separate class and
 * must outlive the operation, since the same request can be submitted twice.
 */
#include "rm/config/engine/domain/cfd_startnode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/remote/cfd_harvest.h"

namespace configrm {

using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;

StartNodeOp::StartNodeOp(const char* name, uint64_t nodeId, unsigned nodeNumber,
                         PeerDomainRcp* domain)
    : QORTargetInfo(name, nodeId, nullptr, 0), peerDomain_(domain), nodeNumber_(nodeNumber) {}

// The flag is cleared before each submit because one operation sends up to three requests, and an
// earlier answer must not count for a later one. It is read as soon as submitRequest returns, so
// the answer has to be delivered within that call.
void StartNodeOp::submit(RMACSessionV1* session, RMACInvokeClassActionRequestV1* req) {
  answered_ = false;
  session->submitRequest(req, this);
  // No answer at all (sending failed, the session closed, the node's qord is gone): the
  // request's own error, or a plain failure when it has none.
  if (!answered_) {
    // The exception gets a duplicate, so the error still held by the request is not shared with
    // it. CFDException throws, so the plain failure below is reached only when the request has no
    // error.
    if (const cu_error_t* e = req->getError()) {
      cu_error_t* copy = nullptr;
      cu_dup_error_1(e, &copy);
      CFDException("StartNodeOp::doOperation", __LINE__, __FILE__, copy);
    }
    CFDException("StartNodeOp::doOperation", __LINE__, __FILE__, CFD_E_INPUT_NOT_VALID,
                 CFDMSG_2632_010);
  }
}

void StartNodeOp::doOperation(RMACSessionV1* session, RMErrorList* errors, void* input) {
  const char* fn = "StartNodeOp::doOperation";
  errorList_ = errors;
  auto* in = static_cast<qk_structured_data_t*>(input);
  RMACInvokeClassActionRequestV1* start = nullptr;
  RMACInvokeClassActionRequestV1* init = nullptr;
  qk_structured_data_t* initIn = nullptr;
  void* config = nullptr;
  qk_binary_t* packed = nullptr;
  try {
    start = new RMACInvokeClassActionRequestV1("ZOV.PeerDomain", "StartNode", nullptr, 0, in);
    submit(session, start);
    // Runs at most twice. With answers 4 then 0, the first round sends the configuration and asks
    // again, and the second leaves the loop; with 4 and 4, the second round ends in
    // CFD_E_NOT_ONLINE instead of sending the configuration again.
    for (bool initSent = false;;) {
      if (startResult == 2) CFDException(fn, __LINE__, __FILE__, CFD_E_ONLINE, CFDMSG_2632_050);
      if (startResult != 4) break;
      if (initSent) CFDException(fn, __LINE__, __FILE__, CFD_E_NOT_ONLINE, CFDMSG_2632_023);
      // The node does not know the domain: it gets the whole configuration, then is asked again.
      unsigned length = 0;
      talm_rmf::RMVerUpd* u = peerDomain_->getVerUpd();
      // The tree is mounted only while the image is built. On success and on failure alike it is
      // unmounted first and the update object released after, because the tree belongs to that
      // object.
      try {
        talm_rmf::RMTree* tree = u->getTree();
        tree->mountTree();
        try {
          // A null version list asks for the whole configuration rather than the differences from
          // a known state.
          u->bldChanges(nullptr, 0, &config, &length);
        } catch (...) {
          tree->unmountTree();
          throw;
        }
        tree->unmountTree();
      } catch (...) {
        peerDomain_->relVerUpd();
        throw;
      }
      peerDomain_->relVerUpd();
      packed = cu_new_binary_1(config, length);
      // Each pointer is nulled once released, here and below, because the cleanup at the end frees
      // whatever is still set.
      std::free(config);
      config = nullptr;
      initIn = cu_new_sd_1(9);
      if (!packed || !initIn) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
      qk_resource_handle_t handle = *peerDomain_->getResourceHandle();
      const char* active = peerDomain_->getTALMActiveVersion();
      // The elements follow the order of the InitConfig input layout. They point at the name, the
      // local handle copy and the packed image, so these stay alive until the request has been
      // submitted; only the record itself is freed earlier.
      qk_sd_element_t* el = initIn->elements;
      el[0].data_type = QK_CHAR_PTR;
      el[0].value.ptr_char = const_cast<char*>(peerDomain_->getName());
      el[1].data_type = QK_RSRC_HANDLE_PTR;
      el[1].value.ptr_rsrc_handle = &handle;
      el[2].data_type = QK_UINT32;
      el[2].value.val_uint32 = nodeNumber_;
      el[3].data_type = QK_CHAR_PTR;
      el[3].value.ptr_char = const_cast<char*>(active ? active : "");
      el[4].data_type = QK_UINT32;
      el[4].value.val_uint32 = peerDomain_->getMixedVersions();
      el[5].data_type = QK_UINT32;
      el[5].value.val_uint32 = peerDomain_->getTSPort();
      el[6].data_type = QK_UINT32;
      el[6].value.val_uint32 = peerDomain_->getGSPort();
      el[7].data_type = QK_UINT32;
      el[7].value.val_uint32 = peerDomain_->getQORPort();
      el[8].data_type = QK_BINARY_PTR;
      el[8].value.ptr_binary = packed;
      init = new RMACInvokeClassActionRequestV1("ZOV.PeerDomain", "InitConfig", nullptr, 0, initIn);
      std::free(initIn);
      initIn = nullptr;
      // A refused InitConfig is filed by the answer handler; the node is still asked to start,
      // and its answer decides.
      submit(session, init);
      delete init;
      init = nullptr;
      std::free(packed);
      packed = nullptr;
      initSent = true;
      submit(session, start);
    }
    // The answer handler marks a failure without throwing, so control can arrive here with the
    // target already failed, and that state must not be overwritten.
    if (getOpState() != kTgtOpFailed) setOpState(kTgtDone);
  } catch (...) {
    cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
    if (errors) errors->addError(getName(), e);
    cu_rel_error_1(e);
    setOpState(kTgtOpFailed);
  }
  delete start;
  delete init;
  std::free(initIn);
  std::free(config);
  std::free(packed);
}

// Takes the answers to both actions and tells them apart by the action name of the current
// request. Errors are caught and filed here, so none is thrown into the session code that made the
// call.
int StartNodeOp::handleCallback(RMACResponseBaseV1* answer) {
  answered_ = true;
  auto* a = static_cast<RMACClassActionResponseV1*>(answer);
  const vk_class_action_rsp_2_t* r = a->getClassAction();
  auto* req = static_cast<RMACInvokeClassActionRequestV1*>(getRequest());
  const char* action = req ? req->getActionName() : "";
  if (pTrace && pTrace->isOn(1)) pTrace->recordPrintf("StartNodeOp answer: %s\n", action);
  try {
    if (std::strcmp(action, "InitConfig") == 0) {
      if (r->vk_error.vk_errnum != 0)
        CFDException("StartNodeOp::handleCallback", __LINE__, __FILE__,
                     CFDMapRspToError(&r->vk_error));
      // An accepted InitConfig leaves startResult at 4; the StartNode answer that follows replaces
      // it.
      return 0;
    }
    if (r->vk_error.vk_errnum != 0)
      CFDException("StartNodeOp::handleCallback", __LINE__, __FILE__, CFD_E_START_DOMAIN,
                   CFDMSG_2632_024, getName(),
                   r->vk_error.vk_error_msg ? r->vk_error.vk_error_msg : "");
    // A later record overrides an earlier one: 0 followed by 3 gives 3. Null or empty records and
    // those starting with another type are skipped, and if none fits, startResult keeps its former
    // value.
    for (uint32_t i = 0; i < r->vk_sd_count; ++i) {
      const qk_structured_data_t* sd = r->vk_sds[i];
      if (sd && sd->count > 0 && sd->elements[0].data_type == QK_UINT32)
        startResult = int32_t(sd->elements[0].value.val_uint32);
    }
  } catch (...) {
    cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
    if (errorList_) errorList_->addError(getName(), e);
    cu_rel_error_1(e);
    setOpState(kTgtOpFailed);
  }
  return 0;
}

// The handle is copied into a member because element 1 points to it for as long as the input
// exists.
StartNodeInput::StartNodeInput(const PeerDomainRcp& domain, uint64_t version,
                               NetIfInfo** interfaces, uint64_t self)
    : handle_(*domain.getResourceHandle()) {
  qk_sd_element_t own[11] = {};
  bldIpAddrList(interfaces, nullptr, self, own, &count_, 11);
  // Five fixed elements precede the addresses: with two addresses the record has seven elements,
  // element 4 holds 2, and the addresses sit at indexes 5 and 6.
  in_ = cu_new_sd_1(5 + count_);
  if (!in_)
    throw RMOperError("StartNodeInput::StartNodeInput", __LINE__, __FILE__, "malloc", ENOMEM);
  in_->elements[0].data_type = QK_CHAR_PTR;
  in_->elements[0].value.ptr_char = const_cast<char*>(domain.getName());
  in_->elements[1].data_type = QK_RSRC_HANDLE_PTR;
  in_->elements[1].value.ptr_rsrc_handle = &handle_;
  in_->elements[2].data_type = QK_UINT64;
  in_->elements[2].value.val_uint64 = version;
  in_->elements[3].data_type = QK_UINT32;
  in_->elements[3].value.val_uint32 = 0;
  in_->elements[4].data_type = QK_UINT32;
  in_->elements[4].value.val_uint32 = count_;
  for (unsigned i = 0; i < count_; ++i) in_->elements[5 + i] = own[i];
}

// Frees the record alone; the name and the addresses it points to belong to the domain and the
// interface records.
StartNodeInput::~StartNodeInput() { std::free(in_); }

}  // namespace configrm
