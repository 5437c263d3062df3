/*
 * Keeps a ZOV.HostPublic resource in step with the host's public key. initHostPublic builds the
 * class object, whose constructor adds the resource's row when the table has none, and createRCP
 * makes the object that serves it. updateKey is where keys are compared and published;
 * getAttributeValues runs it before answering, and stubUpdateKey runs it at the start of
 * monitoring and then from the host scheduler. pending_ and cycle_, both guarded by opMu_, let
 * stopMonitoring and the destructors end that chain.
 */
#include "rm/host/hostpublic/hostpublic_rcp.h"

#include <sys/time.h>

#include <cstdlib>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "rm/host/hostpublic/hostpublic_init.h"
#include "rm/host/hostpublic/hostpublic_key.h"
#include "rm/host/program/program_trace.h"

using talm_rmf::rm_attribute_value;
using talm_rmf::RMColumn;

namespace hr_hostpublic {

namespace {

const uint32_t DefVariety = 1;
const talm_rmf::RMSdElement kPublicKeyElements[] = {{QK_CHAR_PTR, "Type"}, {QK_CHAR_PTR, "Value"}};
const talm_rmf::RMSdDef PublicKey_sd_pc = {2, kPublicKeyElements};

const talm_rmf::RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", QK_UINT32, nullptr, &DefVariety, 1, 0x20, 0x02, 0},
};
// The position is the attribute's id and must agree with the enum in the header: PublicKey stands
// at index 3, and updateKey announces it as kPublicKey = 3.
const talm_rmf::RMPersAttrDefs persResAttrs[5] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x02, 0},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x32, 0x02, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0x02, 0},
    {"PublicKey", QK_SD_PTR, &PublicKey_sd_pc, nullptr, 0, 0x33, 0x02, 0},
    {"PublicKeyBinary", QK_BINARY_PTR, nullptr, nullptr, 0, 0x33, 0x02, 0},
};
const talm_rmf::RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 0, 0x02, 0},
    {"ResourceUndefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 0, 0x02, 0},
    {"ConfigChanged", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 0, 0x02, 0},
};
const talm_rmf::RMDynAttrDefs dynResAttrs[1] = {
    {"ConfigChanged", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 0, 0x02, 0},
};
const uint8_t HostPublicInvAttrList[1] = {0x1b};
const uint8_t HostPublicReqdAttrList[1] = {0x00};
const uint8_t HostPublicReqdRcpAttrList[1] = {0x03};

}  // namespace

// The number after each attribute array is its length (1, 5, 3, 1), so a new attribute means
// changing both.
const talm_rmf::RMClassDef HostPublicClassDef = {
    "ZOV.HostPublic",
    2,
    HostPublicInvAttrList,
    HostPublicReqdAttrList,
    HostPublicReqdRcpAttrList,
    persClassAttrs,
    1,
    persResAttrs,
    5,
    dynClassAttrs,
    3,
    dynResAttrs,
    1,
    nullptr,
    0,
    nullptr,
    0,
};

}  // namespace hr_hostpublic

using namespace hr_hostpublic;

// ---- HostPublicRccp ---------------------------------------------------------------------------

HostPublicRccp::HostPublicRccp(const talm_rmf::RMClassDef* classDef, talm_rmf::RMRmcp* rmcp,
                               unsigned flags, hr_host::HostServices* services)
    : talm_rmf::RMRccp(classDef, rmcp, flags), services_(services) {
  hr_trace::info(136);
  talm_rmf::RMBaseTable* table = nullptr;
  // Tells the handler whether a selection is still open, so that it frees none when
  // getResourceTable or select failed.
  bool selected = false;
  try {
    table = getResourceTable();
    if (!table)
      throw talm_rmf::RMOperError("HostPublicRccp::HostPublicRccp", __LINE__, __FILE__,
                                  "getResourceTable", 0);
    unsigned rows = table->select();
    selected = true;
    // A table that already has a row is left alone, which keeps the handle and the last stored
    // key.
    if (rows == 0) createResource();
    table->freeSelection();
    selected = false;
  } catch (const std::exception& e) {
    if (selected) table->freeSelection();
    cu_error_t* err = talm_rmf::RMMapExceptionToError(e);
    hr_trace::errorPackage(-1, "HostPublicRccp::HostPublicRccp", __LINE__, __FILE__, err);
    cu_rel_error_1(err);
  }
  hr_trace::info(137);
}

HostPublicRccp::~HostPublicRccp() {
  hr_trace::info(138);
  // The resources outlive this part of the object (the base deletes them): no cycle may run on.
  enumerateRcps(
      [](talm_rmf::RMRcp* rcp, void*) {
        // The cast holds because both createRCP overloads make a HostPublicRcp.
        static_cast<HostPublicRcp*>(rcp)->cancelCycle();
        return 1;
      },
      nullptr);
  hr_trace::info(139);
}

// Makes one handle for this node and adds a row with Variety 1, this node's id and empty key
// values. The columns only point at handle, nodes and empty, which live until the method returns,
// also when addRow throws.
void HostPublicRccp::createResource() {
  talm_rmf::RMRmcp* m = getRmcp();
  qk_resource_handle_t handle;
  if (int r = makeResourceHandles(m->getNodeNumber(), 1, 1, &handle))
    throw talm_rmf::RMOperError("HostPublicRccp::createResource", __LINE__, __FILE__,
                                "makeResourceHandles", r);
  EmptyKeyValues empty;
  qk_array_t* nodes = cu_new_array_1(QK_UINT64_ARRAY, 1);
  if (!nodes) throw std::bad_alloc();
  nodes->elements[0].val_uint64 = m->getNodeId();
  struct Free {
    qk_array_t* a;
    ~Free() { free(a); }
  } nodesFree{nodes};
  RMColumn cols[5] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                      {"NodeIDs", QK_UINT64_ARRAY, {}},
                      {"Variety", QK_UINT32, {}},
                      {"PublicKeyBinary", QK_BINARY_PTR, {}},
                      {"PublicKey", QK_SD_PTR, {}}};
  cols[0].value.ptr_rsrc_handle = &handle;
  cols[1].value.ptr_array = nodes;
  cols[2].value.val_uint32 = 1;
  cols[3].value.ptr_binary = empty.binary;
  cols[4].value.ptr_sd = empty.publicKey;
  getResourceTable()->addRow(cols, 5);
}

talm_rmf::RMRcp* HostPublicRccp::createRCP(const qk_resource_handle_t* handle, cu_error_t**) {
  return new HostPublicRcp(handle, this, nullptr, 0);
}

talm_rmf::RMRcp* HostPublicRccp::createRCP(const qk_resource_handle_t* handle,
                                           rm_attribute_value* values, unsigned n) {
  return new HostPublicRcp(handle, this, values, n);
}

// Answers at once with a null error: the key is refreshed by the resource, not by its class.
void HostPublicRccp::refreshConfig(talm_rmf::RMSimpleResponse* response) {
  response->respond(nullptr);
}

// Leaves a null error for each of the n values, so none is turned down here.
void HostPublicRccp::validateSetClassParms(rm_attribute_value*, cu_error_t** errors, unsigned n) {
  for (unsigned i = 0; i < n; i++) errors[i] = nullptr;
}

void HostPublicRccp::startMonitoring(int, unsigned) {}
void HostPublicRccp::stopMonitoring(int) {}

// Takes each monitored id once and sends the values in one go, as a response or, without one, as a
// notification. For ids {1, 1, 7, 0} met becomes 2, the second 1 and the 7 are skipped, and met
// ends as 3; with both monitored, two values go out.
void HostPublicRccp::reportDynAttributeValues(int* ids, unsigned n,
                                              talm_rmf::RMAttributeValueResponse* response) {
  rm_attribute_value values[3];
  unsigned count = 0;
  uint32_t met = 0;
  for (unsigned i = 0; i < n; i++) {
    int id = ids[i];
    // The range test must come before the shift; together with met it keeps count within the three
    // places of values.
    if (id < 0 || id > 2 || (met & (1u << id))) continue;
    met |= 1u << id;
    if (!testMonitoringFlag(id)) continue;
    values[count] = {id, QK_NONE, {}};
    values[count].rm_value.val_uint32 = 1;
    count++;
  }
  if (!count) return;
  if (response)
    response->addValues(values, count);
  else
    notifyDynamicClassAttrsModified(values, count);
}

// ---- HostPublicRcp ----------------------------------------------------------------------------

HostPublicRcp::HostPublicRcp(const qk_resource_handle_t* handle, HostPublicRccp* rccp,
                             rm_attribute_value* values, unsigned n)
    : talm_rmf::RMRcp(handle, rccp, values, n), services_(rccp->services()) {
  hr_trace::info(140);
  hr_trace::info(141);
}

HostPublicRcp::~HostPublicRcp() {
  hr_trace::info(138);
  // A queued run holds a plain pointer to this object, so it has to be gone before the members
  // are.
  cancelCycle();
  hr_trace::info(139);
}

// Reads the stored pair, reads the local key and, if they differ, writes both columns and
// announces them. The lock object lives to the end of the method, so a query and a scheduled run
// take turns at the whole sequence.
void HostPublicRcp::updateKey() {
  talm_rmf::lockRcp l(this);
  talm_rmf::RMBaseTable* table = getRccp()->getResourceTable();
  if (!table)
    throw talm_rmf::RMOperError("HostPublicRcp::updateKey", __LINE__, __FILE__, "getResourceTable",
                                0);
  RMColumn stored[2] = {{"PublicKey", QK_SD_PTR, {}}, {"PublicKeyBinary", QK_BINARY_PTR, {}}};
  table->getValuesByKey(getResourceHandle(), stored, 2);
  // Placed before readLocalKey so that the fetched values are freed on the early return and on a
  // throw too.
  struct Free {
    RMColumn* c;
    ~Free() {
      for (int i = 0; i < 2; i++) cu_free_value_1(c[i].type, &c[i].value);
    }
  } storedFree{stored};
  LocalKey key = readLocalKey();
  // Comparing the binary is enough, as the text is made from the same token. On a new resource
  // without a key file, length 0 meets an empty token: nothing is written and the texts stay empty
  // strings.
  if (keyUnchanged(stored[1].value.ptr_binary, key)) return;
  KeyValues now(key);
  RMColumn cols[2] = {{"PublicKey", QK_SD_PTR, {}}, {"PublicKeyBinary", QK_BINARY_PTR, {}}};
  cols[0].value.ptr_sd = now.publicKey;
  cols[1].value.ptr_binary = now.binary;
  // Stored before it is announced: if this throws, nobody is told of a key that the table does not
  // hold.
  table->setValuesByKey(getResourceHandle(), cols, 2);
  rm_attribute_value changed[2] = {{kPublicKey, QK_SD_PTR, {}},
                                   {kPublicKeyBinary, QK_BINARY_PTR, {}}};
  // These point into now as well, so now has to outlive the notification.
  changed[0].rm_value.ptr_sd = now.publicKey;
  changed[1].rm_value.ptr_binary = now.binary;
  notifyPersistentResourceAttrsModified(changed, 2);
}

void HostPublicRcp::getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                                       unsigned n) {
  try {
    updateKey();
  } catch (const std::exception& e) {
    // A query never sees a key older than itself: when it cannot be checked, it fails whole.
    cu_error_t* err = talm_rmf::RMMapExceptionToError(e);
    // One error package serves the n entries and is released only after done().
    for (unsigned i = 0; i < n; i++) response->addError(ids[i], err);
    response->done();
    cu_rel_error_1(err);
    return;
  }
  talm_rmf::RMRcp::getAttributeValues(response, ids, n);
}

void HostPublicRcp::validateSetResourceParms(rm_attribute_value*, cu_error_t** errors, unsigned n) {
  for (unsigned i = 0; i < n; i++) errors[i] = nullptr;
}

// Called directly by startMonitoring and later by the scheduler. updateKey runs without opMu_, so
// cancelCycle can clear cycle_ during a refresh; that is why cycle_ is looked at again before
// anything is queued.
void HostPublicRcp::stubUpdateKey(void* arg) {
  auto* self = static_cast<HostPublicRcp*>(arg);
  try {
    self->updateKey();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(self->opMu_);
    // A failed refresh ends the cycle: nothing is queued again, and with cycle_ false a later
    // startMonitoring(0) can begin a new one.
    self->pending_ = nullptr;
    self->cycle_ = false;
    cu_error_t* err = talm_rmf::RMMapExceptionToError(e);
    hr_trace::errorPackage(-1, "stubUpdateKey", __LINE__, __FILE__, err);
    cu_rel_error_1(err);
    return;
  }
  std::lock_guard<std::mutex> g(self->opMu_);
  if (!self->cycle_) return;  // stopped meanwhile
  talm_rmf::RMSchedule* s = self->services_ ? self->services_->hostScheduler() : nullptr;
  if (!s) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Microseconds become nanoseconds: at most 999999 * 1000 = 999999000, below a full second, so no
  // carry is needed. The 60 seconds count from the end of the refresh.
  struct timespec due = {now.tv_sec + 60, now.tv_usec * 1000};
  // One pending run at most (a run of the cycle itself finds its own, spent, handle here).
  if (self->pending_) s->removeOperation(self->pending_);
  self->pending_ = s->addOperation("UpdateKey", stubUpdateKey, self, &due);
}

void HostPublicRcp::startMonitoring(int id, unsigned) {
  if (id != 0) return;
  {
    std::lock_guard<std::mutex> g(opMu_);
    // A second start during a cycle ends here, so two chains never run side by side.
    if (cycle_) return;
    cycle_ = true;
  }
  // Called after opMu_ is released, because stubUpdateKey locks it itself and a std::mutex cannot
  // be locked twice by one thread. The first refresh is thus over when this method returns.
  stubUpdateKey(this);
}

// Clears the state under opMu_ but removes the operation after unlocking. A run in progress needs
// opMu_ to finish, so waiting for it with the mutex held would never end.
void HostPublicRcp::cancelCycle() {
  void* op;
  {
    std::lock_guard<std::mutex> g(opMu_);
    op = pending_;
    pending_ = nullptr;
    cycle_ = false;
  }
  talm_rmf::RMSchedule* s = services_ ? services_->hostScheduler() : nullptr;
  // Also waits for a run in progress and cancels what it queues again.
  if (s && op) s->removeOperation(op);
}

void HostPublicRcp::stopMonitoring(int id) {
  if (id == 0) cancelCycle();
}

// Tells whether the cycle is on, not whether a refresh is being carried out at this moment.
bool HostPublicRcp::cycleRunning() {
  std::lock_guard<std::mutex> g(opMu_);
  return cycle_;
}

// Reports ConfigChanged at most once: for ids {3, 0, 0} the 3 is skipped, the first 0 is answered
// if monitored, and the return leaves out the second.
void HostPublicRcp::reportDynAttributeValues(int* ids, unsigned n,
                                             talm_rmf::RMAttributeValueResponse* response) {
  for (unsigned i = 0; i < n; i++) {
    if (ids[i] != 0 || !testMonitoringFlag(0)) continue;
    rm_attribute_value v = {0, QK_UINT32, {}};
    v.rm_value.val_uint32 = configChanged_;
    if (response)
      response->addValues(&v, 1);
    else
      notifyDynamicResourceAttrsModified(&v, 1);
    return;
  }
}

namespace hr_init {

talm_rmf::RMRccp* initHostPublic(char*, talm_rmf::rm_object_type, talm_rmf::RMRmcp* rmcp,
                                 hr_host::HostServices* services) {
  return new HostPublicRccp(&HostPublicClassDef, rmcp, 0, services);
}

}  // namespace hr_init
