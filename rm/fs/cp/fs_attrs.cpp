// The static tables of ZOV.FileSystem, its error builders and value lists.
#include <cstdlib>
#include <cstring>

#include "rm/fs/cp/fs_rm.h"
#include "rm/fs/cp/fsrm_msgtbl.h"

namespace fsrm {

using namespace talm_rmf;

namespace {
// Describes the attributes of ZOV.FileSystem in static tables and turns errors and gathered file
// system facts into the forms the framework takes. An attribute's id is its index in its table, so
// the constants such as kName and the arrays indexed by id depend on the row order. A Description
// goes through descriptionValues into a ValueList, which addResources turns into a new row and
// updatePra compares with a stored one. The error builders hand back a cu_error_t that the
// receiver releases.
const uint32_t DefVariety = 1;
}

// The one class attribute has id 0, the id that setClassAttributeValues answers as read-only. Its
// default is read through the pointer to DefVariety.
const RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", QK_UINT32, nullptr, &DefVariety, 1, 0x20, 0x02, 0},
};

// The row order is a contract: harvest reads a registry row into columns in this order, and
// updatePra then picks a column by attribute id. The data type counts too, since addResources
// refuses a value whose type differs from the one given here.
const RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0xfe, 0},
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27, 0xfe, 0},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x32, 0xfe, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0xf0, 0},
    {"ResourceType", QK_UINT32, nullptr, nullptr, 0, 0x32, 0xfe, 0},
    {"MountPoint", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xfe, 0},
    {"MountDir", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xfe, 0},
    {"Dev", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xfe, 0},
    {"Vfs", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xfe, 0},
    {"Log", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x36, 0},
    {"Mount", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x36, 0},
    {"Permissions", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xfe, 0},
    {"Account", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x36, 0},
    {"Type", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x36, 0},
    {"Size", QK_UINT64, nullptr, nullptr, 0, 0x33, 0xfe, 0},
    {"Frag", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x12, 0},
    {"Nbpi", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x12, 0},
    {"Compress", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x12, 0},
    {"Bf", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x12, 0},
    {"Ag", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x12, 0},
    {"AgBlkSize", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x24, 0},
    {"FsState", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xc8, 0},
    {"ErrorsBehavior", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x48, 0},
    {"ReservedBlock", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x48, 0},
    {"MountCount", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x48, 0},
    {"MaxMntCount", QK_INT32, nullptr, nullptr, 0, 0x33, 0x48, 0},
    {"NoDev", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xc8, 0},
    {"NoSuid", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0xc8, 0},
    {"DumpInterval", QK_UINT32, nullptr, nullptr, 0, 0x33, 0xc8, 0},
    {"FsckPass", QK_UINT32, nullptr, nullptr, 0, 0x33, 0xc8, 0},
    {"BlockSize", QK_UINT32, nullptr, nullptr, 0, 0x33, 0xc8, 0},
    {"ManualMode", QK_UINT32, nullptr, nullptr, 0, 0x31, 0xf0, 0},
};

// addResources reports id 0 and deleteResources id 1 as plain numbers, so ResourceDefined and
// ResourceUndefined must keep the first two places.
const RMDynAttrDefs dynClassAttrs[kDynClassCount] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x02, 0},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x02, 0},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x02, 0},
};

const RMDynAttrDefs dynResAttrs[kDynResCount] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 0, 0xfe, 0},
    {"OpState", QK_UINT32, nullptr, RM_VT_STATE, 1, 0xfe, 0},
    {"PercentTotUsed", QK_INT32, nullptr, RM_VT_QUANTITY, 1, 0xfe, 0},
    {"PercentINodeUsed", QK_INT32, nullptr, RM_VT_QUANTITY, 1, 0xfe, 0},
};

// A bitmap by attribute id that addResources tests with RMTestBit. Four bytes hold 32 bits, one
// for each row of persResAttrs; a 33rd attribute needs a fifth byte.
const uint8_t FileSystemReqdAttrList[4] = {0x02, 0x00, 0x00, 0x00};

cu_error_t* pkg_error(uint32_t code, int number, const char* function, const char* insert) {
  // Message numbers start at 1; 0, negatives and numbers past the table take the bad-id text
  // instead of reading outside the array.
  const char* text =
      number > 0 && number < cu_mesgcnt_FSrm_set ? cu_mesgtbl_FSrm_set[number] : cu_badid_FSrm_set;
  cu_error_t* e = nullptr;
  // The insert is passed only if the text has a place for it, and a null insert becomes an empty
  // text so that %1$s never formats a null pointer.
  if (std::strstr(text, "%1$s"))
    cu_pkg_error_1(&e, int(code), nullptr, cu_msgset_FSrm_set.catalog, cu_msgset_FSrm_set.set,
                   number, text, insert ? insert : "");
  else
    cu_pkg_error_1(&e, int(code), nullptr, cu_msgset_FSrm_set.catalog, cu_msgset_FSrm_set.set,
                   number, text);
  if (pTrace && pTrace->isOn(0) && e)
    pTrace->recordError(uint32_t(-1), function, __LINE__, __FILE__, e);
  return e;
}

cu_error_t* pkg_common_error(uint32_t code, const char* function, const char* insert) {
  cu_error_t* e = nullptr;
  // The framework may know no text for the code; the call then goes without an insert.
  const rm_common_error_t* c = rm_get_common_error(code);
  if (c && std::strstr(c->defaultText, "%1$s"))
    RMPkgCommonError(code, nullptr, function, __LINE__, __FILE__, &e, insert ? insert : "");
  else
    RMPkgCommonError(code, nullptr, function, __LINE__, __FILE__, &e);
  if (pTrace && pTrace->isOn(0) && e)
    pTrace->recordError(uint32_t(-1), function, __LINE__, __FILE__, e);
  return e;
}

// ---- value lists --------------------------------------------------------------------------------

ValueList::~ValueList() {
  // The values in v_ point at these copies, so a pointer taken from the list is good only while
  // the list lives.
  for (char* t : texts_) std::free(t);
}

void ValueList::addText(int id, const std::string& s) {
  // The copy lets the caller's string go at once. Growth of texts_ moves the pointers but not the
  // characters, so earlier values stay valid.
  char* t = strdup(s.c_str());
  if (t == nullptr) throw std::bad_alloc();
  texts_.push_back(t);
  qk_value_t v{};
  v.ptr_char = t;
  v_.push_back({id, QK_CHAR_PTR, v});
}
void ValueList::addU32(int id, uint32_t x) {
  qk_value_t v{};
  v.val_uint32 = x;
  v_.push_back({id, QK_UINT32, v});
}
void ValueList::addI32(int id, int32_t x) {
  qk_value_t v{};
  v.val_int32 = x;
  v_.push_back({id, QK_INT32, v});
}
void ValueList::addU64(int id, uint64_t x) {
  qk_value_t v{};
  v.val_uint64 = x;
  v_.push_back({id, QK_UINT64, v});
}

// Names each id at most once, as addResources refuses a repeated one, and leaves the handle and
// NodeIDs for addResources to supply.
void descriptionValues(const Description& d, bool sizes, ValueList& out) {
  // A file system with no mount point has empty texts for both; the registry keeps no nulls.
  out.addText(kName, d.hasMountPoint ? d.mountPoint : "");
  out.addText(kMountPoint, d.hasMountPoint ? d.mountPoint : "");
  out.addText(kDev, d.dev);
  out.addText(kVfs, d.vfs);
  out.addText(kFsState, d.fsState);
  if (d.vfs == "ext2" || d.vfs == "ext3" || d.vfs == "ext4") {
    out.addText(kErrorsBehavior, d.errorsBehavior);
    out.addU32(kReservedBlock, d.reservedBlock);
    out.addU32(kMountCount, d.mountCount);
    out.addI32(kMaxMntCount, d.maxMntCount);
  }
  out.addU32(kDumpInterval, d.dumpInterval);
  out.addU32(kFsckPass, d.fsckPass);
  // The empty texts of the other branch matter: they make updatePra clear the mount directory,
  // permissions and options left from an earlier mount.
  if (d.mountState == 1) {
    out.addText(kMountDir, d.mountDir);
    out.addText(kPermissions, d.permissions);
    out.addText(kNoDev, d.noDev);
    out.addText(kNoSuid, d.noSuid);
    out.addU64(kSize, d.size);
    out.addU32(kBlockSize, d.blockSize);
  } else {
    out.addText(kMountDir, "");
    out.addText(kPermissions, "");
    out.addText(kNoDev, "");
    out.addText(kNoSuid, "");
    // Without sizes an unmounted file system yields no Size or BlockSize at all, so updatePra
    // finds nothing to compare and the last known figures stay in the registry.
    if (sizes) {
      out.addU64(kSize, 0);
      out.addU32(kBlockSize, 0);
    }
  }
  out.addU32(kResourceType, 1);
  out.addU32(kVariety, kFsVariety);
}

}  // namespace fsrm
