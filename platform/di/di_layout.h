// The domain table files that the domain-information library writes and qord reads: one table
// per file, a 64-byte header, then four sections (entries, name pointers, addresses, strings).
//
// All integers are in the node's own byte order (writer and reader run on the same node); IPv4
// addresses are 32-bit values in network byte order. Reference fields inside entries are offsets
// relative to the start of their own section: a string field is an offset into the string
// section; a name list is an offset into the name-pointer section where a run of 32-bit string
// offsets starts; an address list is an offset into the address section where a run of
// addresses starts.
//
// The writer holds a write lock on the first byte of a file while it writes it; a reader that
// cannot take the lock at once leaves the file alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dtab {

// ---- header ----------------------------------------------------------------------------------
constexpr size_t kHdrSize = 64;
constexpr size_t kTotalLen = 0;  // u32 the file size
constexpr size_t kChecksum = 4;  // u32 XOR of the total length and of every word from 8 on
constexpr size_t kSeqNo = 8;     // u32 the table's sequence number
constexpr size_t kType = 12;     // u32 table type (below)
constexpr size_t kFormat = 16;   // u32 the writer's format number (kFormatVersion); not read
constexpr size_t kEntOff = 20;   // u32 entries section offset
constexpr size_t kEntLen = 24;   // u32 entries section length (0: an empty table)
constexpr size_t kCount = 28;    // u32 number of entries
constexpr size_t kNptrOff = 32;  // u32 name-pointer section offset
constexpr size_t kNptrLen = 36;  // u32 its length
constexpr size_t kSpare40 = 40;  // u32 0; not read
constexpr size_t kAddrOff = 44;  // u32 address section offset
constexpr size_t kAddrLen = 48;  // u32 its length
constexpr size_t kSpare52 = 52;  // u32 0; not read
constexpr size_t kStrOff = 56;   // u32 string section offset
constexpr size_t kStrLen = 60;   // u32 its length
constexpr uint32_t kFormatVersion = 1;

// Table types.
enum : uint32_t {
  kTypeManagedNode = 1,  // qkqor.mntbl
  kTypeNodeGroup = 2,    // qkqor.ngntbl
  kTypeMgmtCtrlPt = 3,   // qkqor.mcptbl
  kTypeSharedRsrc = 4,   // qkqor.srcntbl (peer domain)
};

// ---- managed node entry (type 1), 48 bytes ------------------------------------------------------
constexpr size_t kMnSize = 48;
constexpr size_t kMnNodeId = 0;      // u64
constexpr size_t kMnLink = 8;        // u32 the reader's
constexpr size_t kMnEntType = 12;    // u32 1
constexpr size_t kMnNumber = 16;     // u16 node number; 0 asks the reader to assign one
constexpr size_t kMnStatus = 18;     // u16 the reader's
constexpr size_t kMnFlevel = 20;     // u16 the reader's
constexpr size_t kMnKeyToken = 24;   // u32 string: the host name the trusted host list knows
constexpr size_t kMnNames = 28;      // u32 name list
constexpr size_t kMnAddrs = 32;      // u32 address list
constexpr size_t kMnEntSeq = 36;     // u32 seq_no of the entry
constexpr size_t kMnNameCount = 40;  // u16
constexpr size_t kMnAddrCount = 42;  // u16
constexpr size_t kMnFlags = 44;      // u16
static_assert(kMnFlags + 4 == kMnSize);

// ---- node group entry (type 2), 16 bytes --------------------------------------------------------
constexpr size_t kNgSize = 16;
constexpr size_t kNgName = 0;        // u32 string
constexpr size_t kNgNames = 4;       // u32 name list of the members' node names
constexpr size_t kNgEntSeq = 8;      // u32
constexpr size_t kNgNameCount = 12;  // u16
constexpr size_t kNgFlags = 14;      // u16
static_assert(kNgFlags + 2 == kNgSize);

// ---- management control point entry (type 3), 44 bytes ------------------------------------------
constexpr size_t kMcSize = 44;
constexpr size_t kMcNodeId = 0;      // u64
constexpr size_t kMcLink = 8;        // u32
constexpr size_t kMcEntType = 12;    // u32 3
constexpr size_t kMcNumber = 16;     // u16
constexpr size_t kMcStatus = 18;     // u16
constexpr size_t kMcFlevel = 20;     // u16
constexpr size_t kMcKeyToken = 24;   // u32 string
constexpr size_t kMcName = 28;       // u32 string: the node name
constexpr size_t kMcAddrs = 32;      // u32 address list
constexpr size_t kMcEntSeq = 36;     // u32
constexpr size_t kMcAddrCount = 40;  // u16
constexpr size_t kMcFlags = 42;      // u16
static_assert(kMcFlags + 2 == kMcSize);

// ---- shared resource cluster node entry (type 4), 36 bytes --------------------------------------
constexpr size_t kSrSize = 36;
constexpr size_t kSrNodeId = 0;      // u64
constexpr size_t kSrLink = 8;        // u32
constexpr size_t kSrEntType = 12;    // u32 4
constexpr size_t kSrNumber = 16;     // u16
constexpr size_t kSrStatus = 18;     // u16
constexpr size_t kSrFlevel = 20;     // u16
constexpr size_t kSrNames = 24;      // u32 name list
constexpr size_t kSrEntSeq = 28;     // u32
constexpr size_t kSrNameCount = 32;  // u16
constexpr size_t kSrFlags = 34;      // u16
static_assert(kSrFlags + 2 == kSrSize);

// The entry size of a table type (0 for an unknown type).
constexpr size_t entry_size(uint32_t type) {
  return type == kTypeManagedNode  ? kMnSize
         : type == kTypeNodeGroup  ? kNgSize
         : type == kTypeMgmtCtrlPt ? kMcSize
         : type == kTypeSharedRsrc ? kSrSize
                                   : 0;
}

// The files (pass through qk::path). The peer-domain table names the cluster id with %s.
constexpr const char* kSrPathFmt = "/var/qk/%s/cfg/qkqor.srcntbl";
constexpr const char* kMnPath = "/var/qk/cfg/qkqor.mntbl";
constexpr const char* kNgPath = "/var/qk/cfg/qkqor.ngntbl";
constexpr const char* kMcPath = "/var/qk/cfg/qkqor.mcptbl";
// Present while this node is the distinguished daemon of a management domain.
constexpr const char* kIsDdPath = "/var/qk/cfg/qkqor.isdd";

// The checksum of a file image of `len` bytes (len a multiple of 4, at least kHdrSize): the XOR
// of the total length and of the (len - 8) / 4 words from offset 8.
uint32_t checksum(const uint8_t* image, size_t len);

}  // namespace dtab
