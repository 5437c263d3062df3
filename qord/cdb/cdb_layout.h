// The class database container: the layout shared by the class-definition files (".cdef", one
// per resource class), the assembled database vk.cdb, the generator that writes the former, the
// assembler (catasm) that joins them and qord's reader.
//
// Every number is an unsigned little-endian field at a fixed byte offset, read and written
// through common/qk/codec.h; nothing here is copied onto the bytes as a struct. Offsets in the
// header and the section table count from the start of the file; offsets inside a section count
// from the section's start, or from the start of the area a field names. 0xFFFFFFFF means none.
//
//   header (80 bytes) | section table (16 bytes per section) | sections, back to back
#pragma once

#include <cstddef>
#include <cstdint>

namespace cdb {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// ---- header (80 bytes at offset 0) ------------------------------------------------------
constexpr size_t kHeaderSize = 80;
constexpr size_t kHdrLength = 0;       // u32 file size - 4
constexpr size_t kHdrChecksum = 4;     // u32
constexpr size_t kHdrFormat = 8;       // u32 kFormat (bytes 0x31 0x74 0x6D 0x66)
constexpr size_t kHdrVersion = 12;     // u32 0 in a database
constexpr size_t kHdrTimeSec = 16;     // u32 time of assembly
constexpr size_t kHdrTimeUsec = 20;    // u32
constexpr size_t kHdrDsectCount = 24;  // u32 number of section descriptors
constexpr size_t kHdrMaxRmId = 28;     // u16 highest resource-manager id
constexpr size_t kHdrMaxClassId = 30;  // u16 highest class id
constexpr size_t kHdrProducer = 32;    // 48 bytes carried from the first input
constexpr size_t kHdrProducerSize = 48;
static_assert(kHdrProducer + kHdrProducerSize == kHeaderSize);
constexpr uint32_t kFormat = 0x666D7431u;

// ---- section descriptor (16 bytes each, from offset 80) ----------------------------------
constexpr size_t kDsectSize = 16;
constexpr size_t kDsType = 0;       // u32 section kind
constexpr size_t kDsOffset = 4;     // u32 from the start of the file
constexpr size_t kDsLength = 8;     // u32 bytes
constexpr size_t kDsReserved = 12;  // u32 0
static_assert(kDsReserved + 4 == kDsectSize);

enum : uint32_t {
  DSECT_RSRC_MGR = 3,    // one resource manager
  DSECT_VAR_CLASS = 4,   // one variable class of a class
  DSECT_CLASS = 5,       // one resource class
  DSECT_CMMAP = 6,       // the class-to-manager map entry of one class
  DSECT_CLASS_HASH = 7,  // never in a database; ignored
};

// ---- DSECT_RSRC_MGR ----------------------------------------------------------------------
constexpr size_t kRmCbId = 0;       // u32 entry word, kept by the reader as rm_cbID
constexpr size_t kRmId = 4;         // u16 manager id (stamped by the assembler)
constexpr size_t kRmNameOff = 8;    // u32 name offset, counted from kRmNameBase
constexpr size_t kRmNameBase = 24;  // the head; the name follows
constexpr size_t kRmHeadSize = 24;
static_assert(kRmNameOff + 4 <= kRmHeadSize);

// ---- DSECT_CLASS: the 224-byte head ------------------------------------------------------
constexpr size_t kClsHeadSize = 224;
constexpr size_t kClsProps = 4;         // u32 class properties
constexpr size_t kClsNameOff = 8;       // u32 class name, in the string area
constexpr size_t kClsText2Off = 16;     // u32 a second text, in the string area (or none)
constexpr size_t kClsTables = 24;       // u32 x4 at 24, 32, 40, 48: the attribute tables
constexpr size_t kClsArgDefs = 56;      // u32 x5 at 56..88: argument definitions, in area C
constexpr size_t kClsActions = 96;      // u32 x2 at 96, 104: class, resource action tables
constexpr size_t kClsErrDefs = 112;     // u32 error definition table
constexpr size_t kClsTable8 = 120;      // u32 table of 8-byte entries (carried, not read)
constexpr size_t kClsAreas = 128;       // u32 x4 at 128, 136, 144, 152: areas A, B, C, D
constexpr size_t kClsStrings = 160;     // u32 string area, to the end of the section
constexpr size_t kClsCounts = 168;      // u16 x8 at 168..182: counts of the eight tables
constexpr size_t kClsAreaSizes = 184;   // u32 x4 at 184..196: sizes of areas A, B, C, D
constexpr size_t kClsId = 208;          // u16 class id (stamped by the assembler)
constexpr size_t kClsDescMsg = 210;     // u16
constexpr size_t kClsDisplayMsg = 212;  // u16
constexpr size_t kClsLocator = 214;     // u16 locator attribute id, 0xFFFF none
static_assert(kClsLocator + 2 <= kClsHeadSize);
constexpr size_t kSlot = 8;  // offset fields sit in 8-byte slots

// Indexes into the table fields, the count fields and the argument definitions.
enum ClassTable : int {
  kTabClassPers = 0,
  kTabClassDyn = 1,
  kTabRsrcPers = 2,
  kTabRsrcDyn = 3,
  kTabClassAct = 4,
  kTabRsrcAct = 5,
  kTabErr = 6,
  kTab8 = 7,
  kTabCount = 8,
};
enum ClassArea : int { kAreaA = 0, kAreaB = 1, kAreaC = 2, kAreaD = 3, kAreaCount = 4 };
enum ClassArg : int { kArgDefine = 0, kArgUndefine, kArgOnline, kArgOffline, kArgReset, kArgCount };

// Offset of the table field of a table (see ClassTable).
constexpr size_t class_table_field(int t) {
  return t < 4 ? kClsTables + kSlot * t
               : (t < 6 ? kClsActions + kSlot * (t - 4) : (t == 6 ? kClsErrDefs : kClsTable8));
}
constexpr size_t class_count_field(int t) { return kClsCounts + 2 * t; }
constexpr size_t class_area_field(int a) { return kClsAreas + kSlot * a; }
constexpr size_t class_area_size_field(int a) { return kClsAreaSizes + 4 * a; }
constexpr size_t class_arg_field(int a) { return kClsArgDefs + kSlot * a; }
static_assert(class_table_field(kTab8) == 120 && class_count_field(kTab8) == 182);
static_assert(class_area_size_field(kAreaD) == 196 && class_arg_field(kArgReset) == 88);

// Record sizes of the tables, in ClassTable order.
constexpr size_t kPattrSize = 72;
constexpr size_t kDattrSize = 136;
constexpr size_t kActionSize = 56;
constexpr size_t kErrDefSize = 48;
constexpr size_t kTable8Size = 8;
constexpr size_t table_record_size(int t) {
  return (t == kTabClassPers || t == kTabRsrcPers) ? kPattrSize
         : (t == kTabClassDyn || t == kTabRsrcDyn) ? kDattrSize
         : (t == kTabClassAct || t == kTabRsrcAct) ? kActionSize
         : t == kTabErr                            ? kErrDefSize
                                                   : kTable8Size;
}

// Persistent attribute record (72 bytes).
constexpr size_t kPaTag = 0;          // u32
constexpr size_t kPaProps = 4;        // u32 properties (kPattr* bits)
constexpr size_t kPaName = 8;         // u32 string area
constexpr size_t kPaDescMsg = 16;     // u16
constexpr size_t kPaDisplayMsg = 18;  // u16
constexpr size_t kPaGroupMsg = 20;    // u16
constexpr size_t kPaGroupId = 22;     // u16
constexpr size_t kPaDefault = 24;     // 8-byte value
constexpr size_t kPaId = 32;          // u32 attribute id (its table position)
constexpr size_t kPaType = 36;        // u32 qk_data_type_t
constexpr size_t kPaVarieties = 40;   // u32 area A
constexpr size_t kPaValid = 48;       // u32 area D
constexpr size_t kPaSd = 56;          // u32 area C
static_assert(kPaSd + 4 <= kPattrSize);

// Dynamic attribute record (136 bytes).
constexpr size_t kDaProps = 4;       // u32
constexpr size_t kDaName = 8;        // u32 string area
constexpr size_t kDaVarClass = 16;   // 8 bytes: the reader's link to its variable class; 0 on disk
constexpr size_t kDaInitial = 32;    // 8-byte value
constexpr size_t kDaMin = 40;        // 8-byte value
constexpr size_t kDaMax = 48;        // 8-byte value
constexpr size_t kDaVarieties = 56;  // u32 area A
constexpr size_t kDaValid = 64;      // u32 area D
constexpr size_t kDaSd = 72;         // u32 area C
constexpr size_t kDaEventExpr = 80;  // u32 string area
constexpr size_t kDaRearmExpr = 88;  // u32 string area
constexpr size_t kDaType = 104;      // u32 qk_data_type_t
constexpr size_t kDaVarType = 108;   // u32 0 Counter, 1 Quantity, 2 State, 3 Quantum
constexpr size_t kDaDescMsg = 112;   // u16
constexpr size_t kDaDisplayMsg = 114;    // u16
constexpr size_t kDaGroupMsg = 116;      // u16
constexpr size_t kDaGroupId = 118;       // u16
constexpr size_t kDaId = 120;            // u32
constexpr size_t kDaExprDescMsg = 126;   // u16
constexpr size_t kDaRearmDescMsg = 128;  // u16
static_assert(kDaRearmDescMsg + 2 <= kDattrSize);

// Action record (56 bytes).
constexpr size_t kAcId = 4;            // u32
constexpr size_t kAcProps = 8;         // u32
constexpr size_t kAcDescMsg = 12;      // u16
constexpr size_t kAcDisplayMsg = 14;   // u16
constexpr size_t kAcConfirmMsg = 16;   // u16
constexpr size_t kAcTimeout = 18;      // u16
constexpr size_t kAcPermissions = 20;  // u32
constexpr size_t kAcName = 24;         // u32 string area
constexpr size_t kAcVarieties = 32;    // u32 area A
constexpr size_t kAcInput = 40;        // u32 area C
constexpr size_t kAcResponse = 48;     // u32 area C
static_assert(kAcResponse + 4 <= kActionSize);

// Error definition record (48 bytes).
constexpr size_t kEdName = 16;       // u32 string area
constexpr size_t kEdVarieties = 24;  // u32 area A
constexpr size_t kEdSd = 32;         // u32 area C
static_assert(kEdSd + 4 <= kErrDefSize);

// Lists in the areas: a spare word, the count, then the entries.
constexpr size_t kListCount = 4;
constexpr size_t kListHead = 8;
// Variety list entry (area A): {u32 first, u32 last}.
constexpr size_t kVarietyEntrySize = 8;
// Structured-data definition element (area C).
constexpr size_t kSdElemSize = 32;
constexpr size_t kSeName = 0;         // u32 string area
constexpr size_t kSeType = 8;         // u32
constexpr size_t kSeDisplayMsg = 12;  // u16
constexpr size_t kSeDescMsg = 14;     // u16
constexpr size_t kSeValid = 16;       // u32 area D
constexpr size_t kSeValidUsed = 28;   // u16 1: the valid-value list applies
static_assert(kSeValidUsed + 2 <= kSdElemSize);
// Valid-value entry (area D).
constexpr size_t kVvEntrySize = 24;
constexpr size_t kVvLow = 0;        // 8-byte value
constexpr size_t kVvHigh = 8;       // 8-byte value
constexpr size_t kVvLabelMsg = 16;  // u16
static_assert(kVvLabelMsg + 2 <= kVvEntrySize);

// Values of pointer data types are offsets into the string area, where the object lies:
//   text: its bytes and a NUL;  binary: u32 length, bytes;  resource handle: u16, u16, u32 x4;
//   structured data: u32 count, u32 0, count x {u32 type, u32 0, 8-byte value};
//   array: u32 count, u32 0, count x 8-byte element (for pointer element types the element's
//   first word is an offset into the string area).
constexpr size_t kValueSize = 8;
constexpr size_t kHandleSize = 20;
constexpr size_t kSdValueElemSize = 16;

// ---- DSECT_VAR_CLASS ---------------------------------------------------------------------
constexpr size_t kVcHeadSize = 40;
constexpr size_t kVcObserve = 4;    // u16 observation interval, seconds
constexpr size_t kVcReport = 6;     // u16 reporting interval, seconds
constexpr size_t kVcName = 8;       // u32 string area (at kVcHeadSize)
constexpr size_t kVcCompat = 16;    // u32 string area, or none
constexpr size_t kVcCount = 24;     // u32 member count
constexpr size_t kVcAreaSize = 28;  // u32 string area size; the members follow it
static_assert(kVcAreaSize + 4 <= kVcHeadSize);
// A member: class id << 16 | position; position bit 15 set for a class dynamic attribute.
constexpr uint32_t kVcMemberClassAttr = 0x8000u;

// ---- DSECT_CMMAP -------------------------------------------------------------------------
constexpr size_t kCmHeadSize = 32;
constexpr size_t kCmClassId = 4;    // u16 (stamped by the assembler)
constexpr size_t kCmRmId = 6;       // u16 (stamped by the assembler)
constexpr size_t kCmCatOff = 8;     // u32 the catalog name lies at kCmCatOff + kCmCatBase
constexpr size_t kCmCatBase = 16;   // u32
constexpr size_t kCmMsgSet = 24;    // u16
constexpr size_t kCmFirstKey = 26;  // u16
constexpr size_t kCmLastKey = 28;   // u16
static_assert(kCmLastKey + 2 <= kCmHeadSize);

// ---- property bits as the database carries them -----------------------------------------
enum : uint32_t {  // class
  kClassReserved = 0x1,
  kClassHasRsrcInsts = 0x2,
  kClassHasCtrlInterface = 0x4,
  kClassCanDefineUndefine = 0x8,
  kClassInvokePhase0 = 0x10,
  kClassInvokePhase1 = 0x20,
  kClassPerfmonSupported = 0x40,
  kClassHasConstraints = 0x80,
  kClassQorElectsCoord = 0x100,
  kClassMtypeSubdivided = 0x2000,
  kClassMtypeCentralized = 0x4000,
  kClassMtypeGlobalized = 0x8000,
};
enum : uint32_t {  // persistent attribute
  kPattrReadOnly = 0x1,
  kPattrReqdForDefine = 0x2,
  kPattrInvalForDefine = 0x4,
  kPattrOptionForDefine = 0x8,
  kPattrSelectable = 0x10,
  kPattrPublic = 0x20,
};
constexpr uint32_t kDattrPublic = 0x20;
enum : uint32_t { kActionLongRunning = 0x1, kActionPublic = 0x2 };

// ---- checksums ---------------------------------------------------------------------------
// Input rule (class-definition files): cdb_hdr_length XOR the floor((length - 4) / 4) words
// from offset 8. REQUIRES: size >= 80 and length + 4 <= size (the span lies inside the data).
uint32_t input_checksum(const uint8_t* file, size_t size);
// Database rule: length ^ format ^ version XOR the floor((length - 20) / 4) words from offset 24
// (the checksum word and the time stamp are outside). REQUIRES as above.
uint32_t database_checksum(const uint8_t* file, size_t size);

}  // namespace cdb
