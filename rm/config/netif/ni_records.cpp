// Interface records: read from a tree's interface rows, built, freed.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using namespace talm_rmf;

namespace ni {
namespace {
// Shared by address: the Variety entries of both the class and the resource table and the
// HeartbeatActive entry point at this one object, so changing the value alters all three.
const uint32_t one = 1;
const talm_rmf::RMSdElement aliasElems[] = {
    {QK_CHAR_PTR, "IPAddress"}, {QK_UINT32, "SubnetMask"}, {QK_CHAR_PTR, "Subnet"}};
// The leading 3 is the length of aliasElems, written by hand; a field added there needs this count
// raised too. The request and response definitions below pair up with their arrays in the same
// way.
const talm_rmf::RMSdDef aliasSd = {3, aliasElems};
const talm_rmf::RMSdElement requestElems[] = {{QK_UINT32, "RequestCode"}};
const talm_rmf::RMSdDef requestSd = {1, requestElems};
const talm_rmf::RMSdElement responseElems[] = {{QK_UINT32, "ResponseCode"}};
const talm_rmf::RMSdDef responseSd = {1, responseElems};
const uint8_t invalidForDefine[2] = {0xf7, 0x04};
const uint8_t requiredForDefine[2] = {0x00, 0x00};
const uint8_t requiredForRcp[2] = {0x27, 0x00};
}  // namespace

const talm_rmf::RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x20, 2, 0}};
// The bound is the constant, not the number of rows written here. With fewer rows than
// kPersResCount this still compiles and the tail is zeroed entries with null names, so the
// constant and the rows must change together.
const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0xe, 0},
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x13, 0xe, 0},
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x32, 0xe, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0xe, 0},
    {"DeviceName", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xe, 0},
    {"IPAddress", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xe, 0},
    {"SubnetMask", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xe, 0},
    {"Subnet", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xe, 0},
    {"CommGroup", QK_CHAR_PTR, nullptr, nullptr, 0, 0x0b, 0xe, 0},
    {"HeartbeatActive", QK_UINT32, nullptr, &one, 0, 0x0b, 0xe, 0},
    {"Aliases", QK_SD_PTR_ARRAY, &aliasSd, nullptr, 0, 0x33, 0xe, 0},
    {"DstAddress", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x4, 0},
    {"DeviceSubType", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x8, 0},
    {"LogicalID", QK_INT32, nullptr, nullptr, 0, 0x33, 0x8, 0},
    {"NetworkID", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x8, 0},
};
const talm_rmf::RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 0xff, 0},
    {"ResourceUndefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 0xff, 0},
    {"ConfigChanged", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 0xff, 0},
};
// ConfigChanged is declared twice with different shapes: the class entry carries no value
// (QK_NONE), while this one is a uint32 state that can be read back.
const talm_rmf::RMDynAttrDefs dynResAttrs[2] = {
    {"OpState", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 0xff, 0},
    {"ConfigChanged", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 0xff, 0},
};
const talm_rmf::RMActionDefs classActions[1] = {
    {"UpdateIPConfig", &requestSd, &responseSd, 1, 2, 0}};
// Ties the tables above together. The numbers after the arrays are their lengths (1,
// kPersResCount, 3, 2, 1) and nothing checks them against the arrays, so a resized table needs its
// count changed here as well.
const talm_rmf::RMClassDef networkInterfaceClassDef = {"ZOV.NetworkInterface",
                                                       0x24,
                                                       invalidForDefine,
                                                       requiredForDefine,
                                                       requiredForRcp,
                                                       persClassAttrs,
                                                       1,
                                                       persResAttrs,
                                                       kPersResCount,
                                                       dynClassAttrs,
                                                       3,
                                                       dynResAttrs,
                                                       2,
                                                       classActions,
                                                       1,
                                                       nullptr,
                                                       0};
}  // namespace ni

// Builds a single unlinked record that owns copies of its texts; the caller releases it with
// freeNetIfInfo. A null text leaves its field null, whereas an empty text is copied as an empty
// string, so readers can tell the two apart. A null handle leaves the record's handle zeroed.
NetIfInfo* NetworkInterfaceRccp::allocNetIfInfo(
    const char* name, unsigned changeState, const qk_resource_handle_t* handle, uint64_t nodeId,
    unsigned variety, const char* ipAddress, const char* subnetMask, const char* subnet,
    const char* dstAddress, const char* deviceName, const char* commGroup, unsigned heartbeatActive,
    unsigned deviceSubType, int logicalId, unsigned networkId) {
  const char* fn = "NetworkInterfaceRccp::allocNetIfInfo";
  // Zeroed memory matters twice: next starts as null, so the record is already a valid list of
  // one, and the text pointers start as null, so a half-filled record can be freed.
  auto* r = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
  if (!r) throw RMOperError(fn, __LINE__, __FILE__, "malloc", errno);
  r->changeState = changeState;
  if (handle) r->ResourceHandle = *handle;
  r->nodeId = nodeId;
  r->Variety = variety;
  r->HeartbeatActive = heartbeatActive;
  r->DeviceSubType = deviceSubType;
  r->LogicalID = logicalId;
  r->NetworkID = networkId;
  struct {
    char** field;
    const char* text;
  } texts[] = {{&r->Name, name},
               {&r->IPAddress, ipAddress},
               {&r->SubnetMask, subnetMask},
               {&r->Subnet, subnet},
               {&r->DstAddress, variety == 2 ? dstAddress : nullptr},
               {&r->DeviceName, deviceName},
               {&r->CommGroup, commGroup}};
  for (auto& t : texts) {
    if (!t.text) continue;
    *t.field = strdup(t.text);
    if (!*t.field) {
      // errno is saved first because the frees in freeNetIfInfo may change it before the exception
      // is built.
      int err = errno;
      freeNetIfInfo(r);
      throw RMOperError(fn, __LINE__, __FILE__, "strdup", err);
    }
  }
  return r;
}

// Releases the whole chain from the given record on, not just that record, so a record to be freed
// alone must be unlinked first. A null list is a no-op.
void NetworkInterfaceRccp::freeNetIfInfo(NetIfInfo* list) {
  while (list) {
    // Read before the record is freed; afterwards list->next would be a read of released memory.
    NetIfInfo* next = list->next;
    // Fields that were not set are null, which free accepts. A text member added to the record has
    // to be added here too, or it leaks.
    for (char* t : {list->Name, list->IPAddress, list->SubnetMask, list->Subnet, list->DstAddress,
                    list->DeviceName, list->CommGroup})
      std::free(t);
    std::free(list);
    list = next;
  }
}

// Turns the first rows of the current selection into a list in row order, one record per row. The
// caller must have called select on src and owns the result; zero rows give null. changeState is
// not touched and stays 0 from calloc.
NetIfInfo* NetworkInterfaceRccp::rowsToInfo(RMBaseTable* src, unsigned rows) {
  bool sw = isTremalvineCodeActivated();
  NetIfInfo* head = nullptr;
  // Points at the link to fill next: first head itself, then the last record's next. Appending
  // therefore needs no special case for the first row.
  NetIfInfo** tail = &head;
  try {
    for (unsigned r = 0; r < rows; ++r) {
      // Declared inside the loop so that the values start zeroed for each row; a pointer left from
      // the previous row would already belong to that row's record. The assignments below go by
      // index, so the order here is fixed.
      RMColumn cols[14] = {
          {"Name", QK_CHAR_PTR, {}},        {"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
          {"NodeIDs", QK_UINT64_ARRAY, {}}, {"IPAddress", QK_CHAR_PTR, {}},
          {"SubnetMask", QK_CHAR_PTR, {}},  {"Subnet", QK_CHAR_PTR, {}},
          {"CommGroup", QK_CHAR_PTR, {}},   {"HeartbeatActive", QK_UINT32, {}},
          {"Variety", QK_UINT32, {}},       {"DstAddress", QK_CHAR_PTR, {}},
          {"DeviceName", QK_CHAR_PTR, {}},  {"DeviceSubType", QK_UINT32, {}},
          {"LogicalID", QK_INT32, {}},      {"NetworkID", QK_UINT32, {}}};
      // The last three columns are requested only when the code is activated, which is why they
      // must stay at the end of cols.
      src->getRowValues(r, cols, sw ? 14 : 11);
      auto* rec = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
      if (!rec) {
        // No record has taken over this row's values yet, and the handler below frees just the
        // linked records, so the values have to be released here.
        for (RMColumn& c : cols) cu_free_value_1(c.type, &c.value);
        throw RMOperError("NetworkInterfaceRccp::getNetIfInfo", __LINE__, __FILE__, "malloc", 0);
      }
      // Text pointers are moved into the record, not copied: this one and those below must not be
      // freed here, since freeNetIfInfo frees them later. The handle and the node array are copied
      // out by value and so are released at once.
      rec->Name = cols[0].value.ptr_char;
      if (cols[1].value.ptr_rsrc_handle) rec->ResourceHandle = *cols[1].value.ptr_rsrc_handle;
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &cols[1].value);
      qk_array_t* ids = cols[2].value.ptr_array;
      // Takes the first element alone; a missing or empty array gives node 0. It must be read
      // before the array is freed on the next line.
      rec->nodeId = ids && ids->count ? ids->elements[0].val_uint64 : 0;
      cu_free_value_1(QK_UINT64_ARRAY, &cols[2].value);
      rec->IPAddress = cols[3].value.ptr_char;
      rec->SubnetMask = cols[4].value.ptr_char;
      rec->Subnet = cols[5].value.ptr_char;
      rec->CommGroup = cols[6].value.ptr_char;
      rec->HeartbeatActive = cols[7].value.val_uint32;
      rec->Variety = cols[8].value.val_uint32;
      rec->DstAddress = cols[9].value.ptr_char;
      rec->DeviceName = cols[10].value.ptr_char;
      rec->DeviceSubType = sw ? cols[11].value.val_uint32 : 0;
      rec->LogicalID = sw ? cols[12].value.val_int32 : -1;
      rec->NetworkID = sw ? cols[13].value.val_uint32 : 0;
      *tail = rec;
      tail = &rec->next;
    }
  } catch (...) {
    // The rows converted so far are dropped, so a failure at row 3 returns no partial list; the
    // caller's pointer keeps the null it was given.
    freeNetIfInfo(head);
    throw;
  }
  return head;
}

void NetworkInterfaceRccp::getNodeNetIfInfo(NetIfInfo** out, RMTree* tree, uint64_t nodeId) {
  char selection[64];
  // The node id goes in as hex, so node 0x77 gives "NodeIDs |< 0x77". The longest result is 13
  // characters of prefix, 16 digits and the terminator, 30 bytes, well inside the buffer.
  std::snprintf(selection, sizeof selection, "NodeIDs |< 0x%" PRIx64, nodeId);
  getNetIfInfo(out, tree, selection);
}

// Reads the interface rows of a tree, or those a selection picks, into a list that the caller
// frees. The output is nulled first, so a failure in select or in rowsToInfo leaves null there and
// not the caller's old pointer.
void NetworkInterfaceRccp::getNetIfInfo(NetIfInfo** out, RMTree* tree, const char* selection) {
  *out = nullptr;
  RMBaseTable* table = nullptr;
  bool opened = false;
  // When the class object exists and the request is for its own tree, its open table is reused.
  // That table belongs to the class, so it must not be closed here; opened records which case
  // applies.
  if (pNetworkInterfaceRccp && pNetworkInterfaceRccp->getResourceTable() &&
      tree == pNetworkInterfaceRccp->getRmcp()->getTree()) {
    table = pNetworkInterfaceRccp->getResourceTable();
  } else {
    table = tree->openServerTable("/ZOV/NetworkInterface/Resources", 1);
    opened = true;
  }
  RMBaseTable* view = nullptr;
  // Tells the handler whether a selection is outstanding, since openView or select may throw
  // before there is one to release.
  bool selected = false;
  try {
    if (selection) view = table->openView(nullptr, 0, selection);
    RMBaseTable* src = view ? view : table;
    unsigned rows = src->select();
    selected = true;
    *out = rowsToInfo(src, rows);
    src->freeSelection();
    selected = false;
  } catch (...) {
    // Undone in reverse order of acquisition: the selection, then the view it was made on, then
    // the table beneath the view.
    if (selected) (view ? view : table)->freeSelection();
    if (view) tree->closeTable(view);
    if (opened) tree->closeTable(table);
    throw;
  }
  if (view) tree->closeTable(view);
  if (opened) tree->closeTable(table);
}

}  // namespace configrm
