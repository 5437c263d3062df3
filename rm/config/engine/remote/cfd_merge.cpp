/*
 * Decides which of two separate sub-domains of one domain gives way when they meet again. A side's
 * state travels as a structured value that buildDomainStateValue writes and readDomainStateValue
 * reads, both following one type table. GetDomainStateOp asks a remote node for that value and
 * stores it, and decideMerge weighs two such states against each other. A separate pair of
 * functions passes a domain id through a file, so the note outlasts the process that wrote it.
 */
#include "rm/config/engine/remote/cfd_merge.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/remote/cfd_harvest.h"

namespace configrm {

using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;

namespace {
constexpr unsigned kStateElements = 9;
// Writer and reader share this order. If a peer sends other types, the reader falls back to the
// operational state alone.
constexpr qk_data_type_t kStateTypes[kStateElements] = {QK_UINT32, QK_UINT32, QK_RSRC_HANDLE_PTR,
                                                        QK_UINT64, QK_UINT32, QK_UINT32,
                                                        QK_UINT32, QK_UINT32, QK_UINT64};

}  // namespace

bool inThisSubDomain(unsigned nodeOpState) {
  return nodeOpState == kOpOnline || nodeOpState == kOpStuckOnline;
}

// Unlike inThisSubDomain, this also counts a pending online state.
bool mergeOnline(unsigned opState) {
  return opState == kOpOnline || opState == kOpPendingOnline || opState == kOpStuckOnline;
}

// Gives nine elements for an online state and two otherwise, or null when allocation fails. The
// handle element points into st, so st must outlive the result.
qk_structured_data_t* buildDomainStateValue(const SubDomainState& st) {
  bool details = mergeOnline(st.opState);
  qk_structured_data_t* sd = cu_new_sd_1(details ? kStateElements : 2);
  if (!sd) return nullptr;
  for (unsigned i = 0; i < sd->count; ++i) sd->elements[i].data_type = kStateTypes[i];
  sd->elements[0].value.val_uint32 = 0;
  sd->elements[1].value.val_uint32 = st.opState;
  if (details) {
    sd->elements[2].value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(&st.handle);
    sd->elements[3].value.val_uint64 = st.configVersion;
    sd->elements[4].value.val_uint32 = st.quorum;
    sd->elements[5].value.val_uint32 = st.onlineCount;
    sd->elements[6].value.val_uint32 = st.critical;
    sd->elements[7].value.val_uint32 = st.lowestOnline;
    sd->elements[8].value.val_uint64 = st.nodeId;
  }
  return sd;
}

// Returns 0 for an unreadable value, 1 when only opState was set and 2 when all fields were. After
// a 1 the other fields of st keep their old contents, so they must not be compared.
int readDomainStateValue(const qk_structured_data_t* sd, SubDomainState* st) {
  if (!sd || sd->count < 2 || sd->elements[0].data_type != QK_UINT32 ||
      sd->elements[1].data_type != QK_UINT32 || sd->elements[0].value.val_uint32 != 0)
    return 0;
  st->opState = sd->elements[1].value.val_uint32;
  if (!mergeOnline(st->opState) || sd->count < kStateElements) return 1;
  // All types are checked before the first detail is copied, so st never receives part of the
  // details.
  for (unsigned i = 0; i < kStateElements; ++i)
    if (sd->elements[i].data_type != kStateTypes[i]) return 1;
  // A handle element without its handle carries no domain to compare with.
  if (!sd->elements[2].value.ptr_rsrc_handle) return 1;
  st->handle = *sd->elements[2].value.ptr_rsrc_handle;
  st->configVersion = sd->elements[3].value.val_uint64;
  st->quorum = sd->elements[4].value.val_uint32;
  st->onlineCount = sd->elements[5].value.val_uint32;
  st->critical = sd->elements[6].value.val_uint32;
  st->lowestOnline = sd->elements[7].value.val_uint32;
  st->nodeId = sd->elements[8].value.val_uint64;
  return 2;
}

// Returns 1 when our side stays and -1 when it gives way. The criteria run in strict order, each
// used only if those before it did not decide: quorum, configuration version, critical flag,
// online count, lowest online node.
int decideMerge(const SubDomainState& ours, const SubDomainState& theirs, bool answererOnlineHere) {
  // The other side is not a live sub-domain of this domain, or is this one: nothing to give
  // way to.
  if (!mergeOnline(theirs.opState)) return 1;
  if (!cu_rsrcs_are_same_1(&ours.handle, &theirs.handle)) return 1;
  if (answererOnlineHere) return 1;
  // If the values differ but neither side has HAS_QUORUM, the decision passes on to the
  // configuration version.
  if (ours.quorum != theirs.quorum) {
    if (theirs.quorum == HAS_QUORUM) return -1;
    if (ours.quorum == HAS_QUORUM) return 1;
  }
  if (ours.configVersion != theirs.configVersion) {
    // Only the low 32 bits are ordered: 0x100000005 against 0x200000003 compares 5 with 3, and our
    // side stays. Equal low halves fall through to the critical flag.
    uint32_t a = uint32_t(ours.configVersion), b = uint32_t(theirs.configVersion);
    if (a > b) return 1;
    if (a < b) return -1;
  }
  if (ours.critical != theirs.critical) return ours.critical ? 1 : -1;
  if (ours.onlineCount != theirs.onlineCount) return ours.onlineCount > theirs.onlineCount ? 1 : -1;
  // The side with the lower node stays: 2 against 5 gives 1.
  return ours.lowestOnline < theirs.lowestOnline ? 1 : -1;
}

namespace {
std::string mergeNotePath() { return qk::path("/var/qk/cfg/merge_dissolved"); }
}  // namespace

// Truncating keeps only the latest id.
void noteMergeDissolve(const std::string& domainId) {
  std::ofstream(mergeNotePath(), std::ios::trunc) << domainId << "\n";
}

// Consumes the note: the file is removed before the ids are compared, so a note for another domain
// is gone as well and a second call returns false.
bool takeMergeDissolve(const std::string& domainId) {
  std::string id;
  {
    // The inner block closes the stream before the file is removed.
    std::ifstream in(mergeNotePath());
    if (!in) return false;
    in >> id;
  }
  std::remove(mergeNotePath().c_str());
  return !id.empty() && id == domainId;
}

// ---- the remote query ---------------------------------------------------------------------------

GetDomainStateOp::GetDomainStateOp(char* nodeName, unsigned long long nodeId, char** addresses,
                                   int nAddresses)
    : QORTargetInfo(nodeName, nodeId, addresses, nAddresses) {}

GetDomainStateOp::~GetDomainStateOp() = default;

void GetDomainStateOp::doOperation(RMACSessionV1* session, RMErrorList* errors, void*) {
  errors_ = errors;
  // Declared outside the try block so that the input is freed on success and failure alike;
  // freeing null does nothing.
  qk_structured_data_t* in = nullptr;
  try {
    in = cu_new_sd_1(1);
    if (!in)
      throw RMOperError("GetDomainStateOp::doOperation", __LINE__, __FILE__, "malloc", ENOMEM);
    in->elements[0].data_type = QK_UINT32;
    in->elements[0].value.val_uint32 = 0;
    invokeDomainAction("GetDomainStateOp::doOperation", session, this, "GetDomainState", in);
  } catch (...) {
    failWithCurrentError(errors);
  }
  std::free(in);
}

int GetDomainStateOp::handleCallback(RMACResponseBaseV1* response) {
  const vk_class_action_rsp_2_t* r =
      static_cast<RMACClassActionResponseV1*>(response)->getClassAction();
  if (r->vk_error.vk_errnum != 0) {
    try {
      // Thrown and caught on the spot to build an error that carries the node's name and its
      // message.
      CFDException("GetDomainStateOp::handleCallback", __LINE__, __FILE__, CFD_E_REMOTE_STATE,
                   CFDMSG_2632_102, getName(),
                   r->vk_error.vk_error_msg ? r->vk_error.vk_error_msg : "");
    } catch (...) {
      cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
      CFDMapError(-1, &e);
      if (errors_) errors_->addError(getName(), e);
      cu_rel_error_1(e);
    }
    setOpState(kTgtOpFailed);
    return 0;
  }
  // Scanning stops at the first value with full details. A value with only the state sets result
  // to 0 but lets a later, fuller one overwrite it; if none is readable, result stays unchanged
  // although the target ends as done.
  for (uint32_t i = 0; i < r->vk_sd_count && !detailsFlag; ++i) {
    int got = readDomainStateValue(r->vk_sds[i], &remote);
    if (got >= 1) result = 0;
    if (got == 2) detailsFlag = 1;
  }
  setOpState(kTgtDone);
  return 0;
}

}  // namespace configrm
