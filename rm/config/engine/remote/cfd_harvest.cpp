/*
 * Runs the class actions that define and remove a domain on remote nodes and keeps what the nodes
 * answer. doOperation builds the input and submits the request; handleCallback reads the answer,
 * fills the target's fields and moves its operation state. Back from submitRequest, doOperation
 * compares that state with the one before to learn whether an answer was handled. Errors on either
 * side are filed in the shared error list and mark the target failed. After a harvest,
 * dropDuplicateTargets compares the targets with each other. HarvestKey follows the same pattern
 * with a resource query.
 */
#include "rm/config/engine/remote/cfd_harvest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_version.h"

namespace configrm {

using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;

// An error number of 0 is packaged as -1, so the package does not read as success. The message
// goes in as an argument of "%1$s", so percent signs in the remote text are not taken as format
// codes.
cu_error_t* CFDMapRspToError(const vk_errnum_t* e) {
  cu_error_t* out = nullptr;
  if (!e) return commonError(talm_rmf::RM_ERR_NOT_SUPPORTED, "CFDMapRspToError", __LINE__);
  cu_pkg_error_1(&out, e->vk_errnum ? e->vk_errnum : -1, e->vk_ffdc_id, nullptr, 0, 0, "%1$s",
                 e->vk_error_msg ? e->vk_error_msg : "");
  return out;
}

namespace {

// Checks presence, range and type of an element. It has to come before text(), which indexes
// without a check of its own.
bool is(const qk_structured_data_t* sd, unsigned i, qk_data_type_t t) {
  return sd && i < sd->count && sd->elements[i].data_type == t;
}
const char* text(const qk_structured_data_t* sd, unsigned i) {
  const char* s = sd->elements[i].value.ptr_char;
  return s ? s : "";
}

// Call it only from a catch block, since it maps the exception being handled.
cu_error_t* mapCurrent() {
  cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
  CFDMapError(-1, &e);
  return e;
}

}  // namespace

// ---- HarvestInfo -------------------------------------------------------------------------------

HarvestInfo::HarvestInfo(const char* nodeName) : QORTargetInfo(nodeName, 0, nullptr, 0) {}

// Null slots are entries given away by getAndForgetNetIfInfo. The vector owns each entry
// separately, so next is cut before the entry is freed.
HarvestInfo::~HarvestInfo() {
  for (NetIfInfo* n : netIfs_)
    if (n) {
      n->next = nullptr;
      NetworkInterfaceRccp::freeNetIfInfo(n);
    }
}

// Files e and then releases it, so the caller must not use e afterwards.
void HarvestInfo::failed(cu_error_t* e) {
  if (errors_) errors_->addError(getName(), e);
  cu_rel_error_1(e);
  setOpState(kTgtOpFailed);
}

void HarvestInfo::doOperation(RMACSessionV1* session, RMErrorList* errors, void* data) {
  const char* fn = "HarvestInfo::doOperation";
  // Kept in the object because handleCallback is not passed the error list.
  errors_ = errors;
  auto* op = static_cast<HarvestOpData*>(data);
  RMACInvokeClassActionRequestV1* req = nullptr;
  qk_structured_data_t* in = nullptr;
  try {
    // Missing data or an unknown operation ends as done without a request to the node.
    if (!op || op->operation > HarvestOpData::kRemoveConfig) {
      setOpState(kTgtDone);
      return;
    }
    // Without a domain handle an all-zero one is sent, so the input keeps the same element
    // positions.
    qk_resource_handle_t handle{};
    if (op->domainHandle) handle = *op->domainHandle;
    const char* action = nullptr;
    switch (op->operation) {
      case HarvestOpData::kHarvest:
        action = "Harvest";
        in = newRecord(fn, {sdUint32(1), sdText(op->domainName), sdHandle(&handle),
                            sdUint32(op->tsPort), sdUint32(op->gsPort), sdUint32(op->qorPort)});
        break;
      // The node number comes from this target, while the other values come from the argument
      // data. A null version travels as empty text.
      case HarvestOpData::kInitConfig:
        action = "InitConfig";
        in = newRecord(fn, {sdText(op->domainName), sdHandle(&handle), sdUint32(nodeNumber),
                            sdText(op->version ? op->version : ""), sdUint32(op->mixedVersions),
                            sdUint32(op->tsPort), sdUint32(op->gsPort), sdUint32(op->qorPort),
                            sdBinary(op->configData)});
        break;
      default:
        action = "RemoveConfig";
        in = newRecord(fn, {sdText(op->domainName), sdHandle(&handle)});
        break;
    }
    req = new RMACInvokeClassActionRequestV1("ZOV.PeerDomain", action, nullptr, 0, in);
    // Nulling the pointer after this makes the free at the end harmless here, while that one still
    // releases the record if building the request throws.
    std::free(in);
    in = nullptr;
    // Read before submitting, because the callback changes the state; an equal value afterwards
    // means that no callback settled the target.
    uint8_t before = getOpState();
    session->submitRequest(req, this);
    // A request that got no answer (sending failed, or the node closed the session) fails here
    // with the request's error; an answered error was already filed by the callback.
    if (getOpState() == before && req->getError()) {
      cu_error_t* copy = nullptr;
      // The request keeps its own error and is deleted below, so the exception gets a duplicate.
      cu_dup_error_1(req->getError(), &copy);
      CFDException(fn, __LINE__, __FILE__, copy);
    }
    if (getOpState() == before) {
      // Answered with nothing at all: a node that says nothing has not done the action.
      CFDException(fn, __LINE__, __FILE__, CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010);
    }
  } catch (...) {
    // A failed run must not leave a success flag from an earlier one. A failed RemoveConfig leaves
    // configured as it was, since the removal is not confirmed.
    if (op && op->operation == HarvestOpData::kHarvest) harvested = 0;
    if (op && op->operation == HarvestOpData::kInitConfig) configured = 0;
    failed(mapCurrent());
  }
  std::free(in);
  delete req;
}

// The action name of the pending request decides how the answer is read. Error answers are thrown
// as exceptions and caught at the end, so one place files them and the function still returns 0.
int HarvestInfo::handleCallback(RMACResponseBaseV1* answer) {
  auto* a = static_cast<RMACClassActionResponseV1*>(answer);
  const vk_class_action_rsp_2_t* r = a->getClassAction();
  auto* req = static_cast<RMACInvokeClassActionRequestV1*>(getRequest());
  const char* action = req ? req->getActionName() : "";
  try {
    if (std::strcmp(action, "Harvest") == 0) {
      if (r->vk_error.vk_errnum != 0) {
        setActive(false);
        harvested = 0;
        CFDException("HarvestInfo::handleCallback", __LINE__, __FILE__,
                     CFDMapRspToError(&r->vk_error));
      }
      for (uint32_t i = 0; i < r->vk_sd_count; ++i) {
        const qk_structured_data_t* sd = r->vk_sds[i];
        // Records that do not start with a number are skipped, as are kinds other than 1 and 2,
        // and the rest of the answer is still read.
        if (!is(sd, 0, QK_UINT32)) continue;
        uint32_t kind = sd->elements[0].value.val_uint32;
        // Kind 2 describes the node itself: id and handle, then an optional version and host key.
        // Each part is checked against the count, so a shorter record is accepted.
        if (kind == 2) {
          if (sd->count > 2 && is(sd, 1, QK_UINT64) && is(sd, 2, QK_RSRC_HANDLE_PTR)) {
            setNodeId(sd->elements[1].value.val_uint64);
            if (sd->elements[2].value.ptr_rsrc_handle)
              nodeHandle = *sd->elements[2].value.ptr_rsrc_handle;
          }
          // Cleared first, so a record without a version does not leave the value of an earlier
          // harvest; the key below is treated likewise.
          version.clear();
          if (sd->count > 3 && is(sd, 3, QK_CHAR_PTR) && *text(sd, 3)) version = text(sd, 3);
          nodeKey.clear();
          if (sd->count > 4 && is(sd, 4, QK_BINARY_PTR) && sd->elements[4].value.ptr_binary &&
              sd->elements[4].value.ptr_binary->length > 0) {
            const qk_binary_t* b = sd->elements[4].value.ptr_binary;
            nodeKey.assign(b->data, b->data + b->length);
          }
        } else if (kind == 1) {
          // Kind 1 describes one interface. These are the types of its ten required elements; the
          // loop starts at 1 because element 0 has been checked above.
          static const qk_data_type_t types[10] = {
              QK_UINT32,  QK_CHAR_PTR, QK_CHAR_PTR, QK_CHAR_PTR, QK_UINT64,
              QK_RSRC_HANDLE_PTR, QK_UINT32, QK_CHAR_PTR, QK_CHAR_PTR, QK_UINT32};
          bool ok = sd->count >= 10;
          for (unsigned k = 1; ok && k < 10; ++k) ok = is(sd, k, types[k]);
          if (!ok) continue;
          unsigned subType = 0, networkId = 0;
          int logicalId = -1;
          // The last three elements are taken together or not at all: a record of 12 elements
          // keeps subtype 0, logical id -1 and network id 0.
          if (sd->count >= 13 && is(sd, 10, QK_UINT32) && is(sd, 11, QK_INT32) &&
              is(sd, 12, QK_UINT32)) {
            subType = sd->elements[10].value.val_uint32;
            logicalId = sd->elements[11].value.val_int32;
            networkId = sd->elements[12].value.val_uint32;
          }
          qk_resource_handle_t h{};
          if (sd->elements[5].value.ptr_rsrc_handle) h = *sd->elements[5].value.ptr_rsrc_handle;
          addNetworkInterface(text(sd, 1), sd->elements[6].value.val_uint32, text(sd, 2),
                              text(sd, 3), sd->elements[4].value.val_uint64, &h, text(sd, 7),
                              text(sd, 8), sd->elements[9].value.val_uint32, subType, logicalId,
                              networkId);
        }
      }
      harvested = 1;
    } else if (std::strcmp(action, "InitConfig") == 0) {
      if (r->vk_error.vk_errnum == 0) {
        configured = 1;
      } else {
        setActive(false);
        configured = 0;
        CFDException("HarvestInfo::handleCallback", __LINE__, __FILE__,
                     CFDMapRspToError(&r->vk_error));
      }
    } else if (std::strcmp(action, "RemoveConfig") == 0) {
      if (r->vk_error.vk_errnum == 0)
        configured = 0;
      else
        CFDException("HarvestInfo::handleCallback", __LINE__, __FILE__,
                     CFDMapRspToError(&r->vk_error));
    }
    setOpState(kTgtDone);
  } catch (...) {
    // This also changes the operation state, so doOperation does not file a second error for the
    // same answer.
    failed(mapCurrent());
  }
  return 0;
}

void HarvestInfo::addNetworkInterface(const char* name, unsigned variety, const char* ipAddress,
                                      const char* subnetMask, uint64_t nodeId,
                                      const qk_resource_handle_t* handle, const char* dstAddress,
                                      const char* deviceName, unsigned heartbeatFlags,
                                      unsigned deviceSubType, int logicalId, unsigned networkId) {
  char subnet[46] = {0};
  // An interface whose subnet cannot be computed is still kept, with an empty subnet.
  if (NetworkInterfaceRccp::computeSubnetId(ipAddress, subnetMask, subnet) != 0) subnet[0] = 0;
  uint32_t flags = kHbActive;
  const char* first = getIpAddr(0);
  // The interface whose address equals the target's address 0 is marked as first. From the flags
  // passed in, only the kHbDown bit is taken over; the others are dropped.
  if (first && ipAddress && std::strcmp(first, ipAddress) == 0) flags = kHbFirst | kHbActive;
  flags |= heartbeatFlags & kHbDown;
  NetIfInfo* n = NetworkInterfaceRccp::allocNetIfInfo(
      name, 1, handle, nodeId, variety, ipAddress, subnetMask, subnet, dstAddress, deviceName,
      nullptr, flags, deviceSubType, logicalId, networkId);
  netIfs_.push_back(n);
}

// The first interface goes to the front and others to the back. The order lives in the vector, so
// any old next link is cut.
void HarvestInfo::addNetworkInterface(NetIfInfo* netIf) {
  if (!netIf) return;
  netIf->next = nullptr;
  if (netIf->HeartbeatActive & kHbFirst)
    netIfs_.insert(netIfs_.begin(), netIf);
  else
    netIfs_.push_back(netIf);
}

// Null means either an index out of range or a slot already given away, so callers looping up to
// numNetIfs must check each result.
NetIfInfo* HarvestInfo::getNetIfInfo(int i) const {
  return i >= 0 && size_t(i) < netIfs_.size() ? netIfs_[size_t(i)] : nullptr;
}

// Passes ownership to the caller. The slot is nulled rather than erased, so other indexes stay
// valid and numNetIfs does not shrink.
NetIfInfo* HarvestInfo::getAndForgetNetIfInfo(int i) {
  NetIfInfo* n = getNetIfInfo(i);
  if (n) netIfs_[size_t(i)] = nullptr;
  return n;
}

// For equal node ids, 1 means that the interface counts match and each of the other's addresses is
// found here, and -1 that they differ. For different ids the result is 100 plus the index in this
// list of a shared address, so index 2 gives 102, or 0 if none is shared.
int HarvestInfo::compare(const HarvestInfo* other) const {
  if (getNodeId() == other->getNodeId()) {
    if (numNetIfs() != other->numNetIfs()) return -1;
    for (const NetIfInfo* o : other->netIfs_) {
      if (!o) continue;
      bool found = false;
      for (const NetIfInfo* m : netIfs_)
        if (m && m->IPAddress && o->IPAddress && std::strcmp(m->IPAddress, o->IPAddress) == 0)
          found = true;
      if (!found) return -1;
    }
    return 1;
  }
  for (const NetIfInfo* o : other->netIfs_) {
    if (!o || !o->IPAddress) continue;
    for (size_t i = 0; i < netIfs_.size(); ++i)
      if (netIfs_[i] && netIfs_[i]->IPAddress && std::strcmp(netIfs_[i]->IPAddress, o->IPAddress) == 0)
        return 100 + int(i);
  }
  return 0;
}

// Replaces the earlier names; a null array just clears them. Null entries are skipped, so
// positions can differ from those in the input.
void HarvestInfo::setNodeNames(char** names, unsigned n) {
  nodeNames_.clear();
  for (unsigned i = 0; names && i < n; ++i)
    if (names[i]) nodeNames_.emplace_back(names[i]);
}

namespace {

void fileError(QORTargetVector& targets, const char* who, cu_error_t* e) {
  targets.addError(who, e);
  cu_rel_error_1(e);
}

}  // namespace

HarvestInfo* dropDuplicateTargets(QORTargetVector& targets, unsigned i, const char* fn) {
  auto* t = static_cast<HarvestInfo*>(targets.getTargetByIndex(i));
  // Each entry is compared only with those after it and stops at its first match, so an address
  // listed three times files two errors.
  for (int a = 0; a < t->numNetIfs(); ++a) {
    NetIfInfo* x = t->getNetIfInfo(a);
    for (int b = a + 1; x && x->IPAddress && b < t->numNetIfs(); ++b) {
      NetIfInfo* y = t->getNetIfInfo(b);
      if (y && y->IPAddress && std::strcmp(x->IPAddress, y->IPAddress) == 0) {
        fileError(targets, t->getName(),
                  pkg_error(CFD_E_DUPLICATE_IP, CFDMSG_2632_076, fn, __LINE__, __FILE__, nullptr,
                            x->IPAddress));
        break;
      }
    }
  }
  for (int j = int(i) + 1; j < targets.numTargets();) {
    auto* o = static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(j)));
    // A target that was not harvested has no interface data to compare and counts as different.
    int r = o->harvested ? t->compare(o) : 0;
    if (r == 1 || r == -1) {
      // With numbers 3 for t and 1 for o, t leaves; with equal numbers the later target o leaves.
      bool earlierLeaves = t->nodeNumber > o->nodeNumber;
      HarvestInfo* leaves = earlierLeaves ? t : o;
      HarvestInfo* stays = earlierLeaves ? o : t;
      // Filed before the removal, because the name is read from the target about to be removed.
      fileError(targets, leaves->getName(),
                pkg_error(CFD_E_DUPLICATE_NODE, r == 1 ? CFDMSG_2632_067 : CFDMSG_2632_068, fn,
                          __LINE__, __FILE__, nullptr, stays->getName()));
      if (earlierLeaves) {
        targets.removeTargetByIndex(i);
        return stays;
      }
      // The next target moves into position j, so j is not advanced: after removing position 2,
      // the former position 3 is examined there.
      targets.removeTargetByIndex(unsigned(j));
      continue;
    }
    if (r >= 100) {
      // Undoes the offset added by compare: 102 refers to entry 2 of t.
      NetIfInfo* x = t->getNetIfInfo(r - 100);
      fileError(targets, o->getName(),
                pkg_error(CFD_E_DUPLICATE_IP, CFDMSG_2632_075, fn, __LINE__, __FILE__, nullptr,
                          x && x->IPAddress ? x->IPAddress : "", t->getName()));
      break;
    }
    ++j;
  }
  return nullptr;
}

// ---- HarvestKey --------------------------------------------------------------------------------

HarvestKey::HarvestKey(const char* nodeName, unsigned idx)
    : QORTargetInfo(nodeName, 0, nullptr, 0), index(idx) {}

void HarvestKey::doOperation(RMACSessionV1* session, RMErrorList* errors, void*) {
  errors_ = errors;
  RMACQueryResourcesRequestV1* req = nullptr;
  try {
    static const char* const attrs[] = {"PublicKeyBinary"};
    req = new RMACQueryResourcesRequestV1("ZOV.HostPublic", nullptr, attrs, 1);
    uint8_t before = getOpState();
    session->submitRequest(req, this);
    // An unchanged state means that the callback never ran. Only an error on the request makes
    // that a failure here, whereas HarvestInfo treats silence as a failure too.
    if (getOpState() == before) {
      if (req->getError()) {
        cu_error_t* copy = nullptr;
        cu_dup_error_1(req->getError(), &copy);
        CFDException("HarvestKey::doOperation", __LINE__, __FILE__, copy);
      }
      setOpState(kTgtDone);  // no resource answered: no key
    }
  } catch (...) {
    cu_error_t* e = mapCurrent();
    errors->addError(getName(), e);
    cu_rel_error_1(e);
    setOpState(kTgtOpFailed);
  }
  delete req;
}

// An answer without a usable key still ends as done, and key stays empty.
int HarvestKey::handleCallback(RMACResponseBaseV1* answer) {
  const vk_query_rsp_t* r = static_cast<RMACQueryResponseV1*>(answer)->getQuery();
  if (r->vk_error.vk_errnum != 0) {
    cu_error_t* e = CFDMapRspToError(&r->vk_error);
    if (errors_) errors_->addError(getName(), e);
    cu_rel_error_1(e);
    setOpState(kTgtOpFailed);
    return 0;
  }
  // Name, type, pointer and length are checked before the bytes are read. The key.empty() test
  // keeps the first key if further answers arrive.
  if (r->vk_attr_count > 0 && r->vk_attrs[0].vk_at_name &&
      std::strcmp(r->vk_attrs[0].vk_at_name, "PublicKeyBinary") == 0 &&
      r->vk_attrs[0].vk_at_dtype == QK_BINARY_PTR && r->vk_attrs[0].vk_at_value.ptr_binary &&
      r->vk_attrs[0].vk_at_value.ptr_binary->length > 0 && key.empty()) {
    const qk_binary_t* b = r->vk_attrs[0].vk_at_value.ptr_binary;
    key.assign(b->data, b->data + b->length);
  }
  setOpState(kTgtDone);
  return 0;
}

}  // namespace configrm
