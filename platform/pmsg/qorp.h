// The client protocol of the monitoring daemon: one header for both ends (the daemon's client
// side and the client library), holding every offset, size, code and magic number of the
// messages that travel on a client connection.
//
// A message is [signature blocks] header command-or-response records. All words are 32 bits in
// the sender's byte order (the receiver converts through platform/pmsg/pmsg.h); strings are
// NUL-terminated and named by their byte offset from the start of the record that holds them;
// an offset of all-ones means "not given". Nothing here is ever copied onto the wire as a
// struct: both ends encode and decode field by field through common/qk/codec.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorp {

// ---- message header ----------------------------------------------------------------------
// Request and response headers share one layout; the request carries kReqMark at 12, the
// response kRspMark.
constexpr uint32_t kMagic = 0x514F5250;  // "QORP", 'Q' in the most significant byte
constexpr uint16_t kReqMark = 0x4344;
constexpr uint16_t kRspMark = 0x5253;

constexpr size_t kHdrTotalLen = 0;  // u32 total length, header included
constexpr size_t kHdrVersion = 4;   // u8 protocol version
constexpr size_t kHdrOrder = 5;     // u8 byte-order byte (responses; see kOrder*)
constexpr size_t kHdrByte6 = 6;     // u8: 1 in responses
constexpr size_t kHdrByte7 = 7;     // u8: 0 in responses
constexpr size_t kHdrMagic = 8;     // u32 kMagic
constexpr size_t kHdrMark = 12;     // u16 kReqMark / kRspMark
constexpr size_t kHdrFlags = 14;    // u16 request flags (kGroupOrdered); 0 in responses
constexpr size_t kHdrSeq = 16;      // u32 sequence number (1 for the first message)
constexpr size_t kHdrLen = 20;      // u32 header length = offset of the first record
constexpr size_t kHdrCount = 24;    // u32 number of records
constexpr size_t kHdrOffsets = 28;  // u32 offset of each record from the start of the message
constexpr size_t kHdrMin = 32;      // the header with one offset; what the reader reads first

constexpr uint16_t kGroupOrdered = 0x1;  // request flag: ordered command group

// The byte-order byte of a response: 2 little-endian (the daemon's own on this platform),
// 1 big-endian. Requests announce their order by the byte order of the magic word.
constexpr uint8_t kOrderBig = 1;
constexpr uint8_t kOrderLittle = 2;

// Response header length for n records: 28 + 4n rounded up to a multiple of 8.
constexpr uint32_t rsp_hdr_len(uint32_t n) { return (28 + 4 * n + 7) & ~7u; }

// ---- protocol versions -------------------------------------------------------------------
constexpr uint8_t kVersionImplicit = 16;  // a client that does not negotiate
constexpr uint8_t kVersionLowest = 16;
constexpr uint8_t kVersionHighest = 19;
// Sequence numbers of requests are checked from this version on.
constexpr uint8_t kVersionSeqChecked = 19;
// Message protection may follow authentication from this version on.
constexpr uint8_t kVersionProtection = 18;

// ---- limits ------------------------------------------------------------------------------
// No message may be longer than this; a header announcing more closes the connection. The
// daemon formats a group's commands into one resource-manager message, whose block word holds at
// most 16 MiB - 1; a client message below 15 MiB always fits there with its locale and node ids.
constexpr uint32_t kMaxMessage = 15u << 20;

// ---- signature blocks (message protection) -----------------------------------------------
//   0xFF, u16 big-endian L1, 0xEF, L1 bytes (covers the first 32 header bytes)
//   0xFF, u16 big-endian L2, 0xDF, L2 bytes (covers the rest of the message)
constexpr uint8_t kSigMarker = 0xFF;
constexpr uint8_t kSig1Tag = 0xEF;
constexpr uint8_t kSig2Tag = 0xDF;
constexpr size_t kSigHead = 4;
constexpr uint16_t kSigMax = 4096;

// ---- code words ----------------------------------------------------------------------------
// The low 24 bits index the daemon's command table; the top byte is part of the code.
constexpr uint32_t kCodeIndexMask = 0x00FFFFFF;
constexpr uint32_t kCodeOrdered = 0x80000000;   // may appear in an ordered group
constexpr uint32_t kCodeRegister = 0x40000000;  // event registration
constexpr uint32_t kCodeEvent = 0x20000000;     // event sent by the daemon
constexpr uint32_t kCodeUnreg = 0x10000000;     // unregister event
constexpr uint32_t kCodeSelect = 0x08000000;    // target: class name and selection string
constexpr uint32_t kCodeClass = 0x04000000;     // target: the class itself
constexpr uint32_t kCodeQevent = 0x02000000;    // query event

enum : uint32_t {
  kCmdStartSession = 0x00000001,
  kCmdAuthenticate = 0x00000002,
  kCmdRegEventSelect = 0x48000003,
  kCmdRegEventHandle = 0x40000004,
  kCmdRegClassEvent = 0x44000005,
  kEvtResourceV16 = 0x20000006,
  kEvtClassV16 = 0x20000007,
  kCmdUnregEvent = 0x10000008,
  kCmdEnumerate = 0x00000009,
  kCmdQueryPSelect = 0x8800000a,
  kCmdQueryDSelect = 0x0800000b,
  kCmdQueryPHandle = 0x8000000c,
  kCmdQueryDHandle = 0x0000000d,
  kCmdClassQueryP = 0x0400000e,
  kCmdClassQueryD = 0x0400000f,
  kCmdQdefClass = 0x00000010,
  kCmdQdefPAttr = 0x00000011,
  kCmdQdefDAttr = 0x00000012,
  kCmdQdefSd = 0x00000014,
  kCmdQdefVv = 0x00000015,
  kCmdQdefAction = 0x00000016,
  kCmdValidateHandles = 0x00000019,
  kCmdDefine = 0x0000001a,
  kCmdUndefine = 0x0000001b,
  kCmdRefresh = 0x0000001c,
  kCmdSetSelect = 0x8800001e,
  kCmdSetHandle = 0x8000001f,
  kCmdClassSet = 0x04000020,
  kCmdInvokeV16 = 0x80000021,
  kCmdClassInvokeV16 = 0x04000022,
  kCmdOnlineV16 = 0x80000026,
  kCmdOfflineV16 = 0x80000027,
  kCmdReset = 0x80000028,
  kCmdVersion = 0x0000002c,
  kCmdMethods = 0x0000002d,
  kCmdSessionInfo = 0x0000002e,
  kCmdSession47 = 0x0000002f,  // no handlers; answered as a session command
  kEvtResource = 0x20000030,
  kEvtClass = 0x20000031,
  kCmdQueryEvent = 0x02000032,
  kCmdInvoke = 0x80000033,
  kCmdClassInvoke = 0x04000034,
  kCmdOnline = 0x80000035,
  kCmdOffline = 0x80000036,
  kCmdProtect = 0x01000037,
};
constexpr uint32_t kCommandRows = 55;  // rows 0..54 of the command table

// ---- command record head -------------------------------------------------------------------
constexpr size_t kCmdLength = 0;   // u32 record length
constexpr size_t kCmdCode = 4;     // u32 code word
constexpr size_t kCmdId = 8;       // u32 command id, echoed in every response
constexpr size_t kCmdWord3 = 12;   // not read by the daemon (start session: flags)
constexpr size_t kCmdRegId = 16;   // u32 registration id
constexpr size_t kCmdArgOff = 20;  // u32 offset of the argument block, or all-ones
constexpr size_t kCmdArgLen = 24;  // u32 its length
constexpr size_t kCmdTarget = 32;  // resource handle (20 bytes) of handle-targeted codes
constexpr size_t kCmdClass = 32;   // u32 offset of the class name (class / selection codes)
constexpr size_t kCmdSelect = 36;  // u32 offset of the selection string (all-ones: none)
constexpr size_t kCmdHeadSize = 32;
constexpr uint32_t kNone = 0xFFFFFFFF;

// A resource handle on the wire: u16 header, u16 node part, four u32 ids.
constexpr size_t kHandleSize = 20;

// Attribute-value entry (define, set): 24 bytes.
constexpr size_t kAvName = 0;    // u32 offset of the attribute name
constexpr size_t kAvType = 8;    // u32 data type
constexpr size_t kAvValue = 16;  // 8-byte value: inline, or {u32 offset, u32 length} in the block
constexpr size_t kAvSize = 24;

// ---- family fields of command records ------------------------------------------------------
// register (3, 4, 5)
constexpr size_t kRegOptions = 52, kRegExpr = 56, kRegRearm = 60, kRegCount = 64, kRegNames = 68;
// register option bits (kRegOptions)
enum : uint32_t { kRegOptNoReg = 0x1, kRegOptImmed = 0x2, kRegOptRearm = 0x4, kRegOptKeep = 0x8 };
// query (10..15)
constexpr size_t kQryCount = 56, kQryNames = 60;
// define queries (16..22)
constexpr size_t kQdefOptions = 32, kQdefClass = 36, kQdefSelector = 40, kQdefCount = 48,
                 kQdefNames = 52;
// The option word's bit that asks for no descriptions (the client's VK_QDEF_OPTS_NODSCRP).
constexpr uint32_t kQdefOptNoDescriptions = 1;
// The type word of the definition query without handlers (row 24), which never asks for the
// managers' information.
constexpr uint32_t kQdefTypeNoManagerInfo = 0x18;
// validate handles (25)
constexpr size_t kValCount = 32, kValHandles = 36;
// define resource (26)
constexpr size_t kDefWord32 = 32, kDefWord36 = 36, kDefClass = 40, kDefCount = 44, kDefEntries = 48;
// undefine resource (27)
constexpr size_t kUndefHandle = 32, kUndefWord56 = 56, kUndefWord60 = 60;
// refresh configuration (28)
constexpr size_t kRefreshClass = 32;
// set attributes (30, 31, 32)
constexpr size_t kSetCount = 52, kSetEntries = 56;
// invoke action (33, 34, 51, 52)
constexpr size_t kActName = 52, kActWord56 = 56, kActWord60 = 60, kActNodeCount = 64,
                 kActNodes = 68;
// online (38: version 16)
constexpr size_t kOnline16Node = 52;
// online (53), offline (39, 54), reset (40)
constexpr size_t kCtlHandle = 32, kOfflineOpts = 52, kCtlWord56 = 56, kCtlWord60 = 60,
                 kOnlineNodeCount = 64, kOnlineNodes = 68;
// unregister (8), query event (50): the registration id at kCmdRegId only.

// ---- session set-up commands ---------------------------------------------------------------
constexpr uint32_t kStartNegotiate = 0x4;  // start flags word (kCmdWord3)
constexpr size_t kStartFlags = 12;
constexpr size_t kStartLocaleOff = 32, kStartLocaleLen = 36;
constexpr size_t kStartMethodsOff = 40, kStartMethodsLen = 44;
constexpr size_t kStartInfo = 48;  // session information as in the session-information command
constexpr size_t kVerLocaleOff = 32, kVerLocaleLen = 36, kVerCount = 40, kVerList = 44;
constexpr size_t kMethOff = 32, kMethLen = 36;
constexpr size_t kAuthTokenOff = 32, kAuthTokenLen = 36;
constexpr size_t kProtWant = 32;  // kProtAsked: protection asked for
constexpr uint32_t kProtAsked = 0x1;
// session information (46), also inside the start command from kStartInfo
constexpr size_t kInfoPid = 48, kInfoStart = 56, kInfoStart2 = 60, kInfoStart3 = 64, kInfoName = 68,
                 kInfoRowMask = 72, kInfoRowShift = 76, kInfoSlotMask = 80, kInfoSlotShift = 84,
                 kInfoScope = 88;
constexpr size_t kInfoEnd = 92;
constexpr size_t kStartEnd = 92, kVerMin = 44, kMethEnd = 40, kAuthEnd = 40, kProtEnd = 36;

// Requested session scopes (the client library's session options).
enum : uint32_t {
  kScopeLocal = 1,
  kScopeSr = 2,
  kScopeDm = 4,
  kScopeSrLocal = 16,
  kScopeDmLocal = 32,
  kScopeSrDm = 64,
  kScopeDmSr = 128,
  kScopeSrDmLocal = 256,
  kScopeDmSrLocal = 512,
  kScopeMask = 0x3F7,
};

// ---- response record -------------------------------------------------------------------------
constexpr size_t kRspLength = 0;
constexpr size_t kRspCode = 4;
constexpr size_t kRspId = 8;
constexpr size_t kRspComplete = 12;  // 1 on the last response to a command
constexpr size_t kRspRegId = 16;     // registration id, else all-ones
constexpr size_t kRspDataOff = 20;   // data block from a resource manager, or all-ones
constexpr size_t kRspDataLen = 24;
constexpr size_t kRspV16 = 28;    // 0 for a version-16 session, else all-ones
constexpr size_t kRspError = 32;  // error number (0 success)
constexpr size_t kRspFfdc = 36;   // offset of the error-capture identifier, or all-ones
constexpr size_t kRspMsg = 40;    // offset of the message text, or all-ones
constexpr size_t kRspArgs = 44;   // offset of the argument array, or all-ones
constexpr size_t kRspArgCount = 48;
constexpr size_t kRspTrailer = 52;  // offset of the 24-byte peer trailer, or all-ones
constexpr size_t kRspHeadSize = 56;
constexpr size_t kRspTrailerSize = 24;
// The trailer's words that the daemon's response builder writes itself for a peer (the peer
// side's layout of the whole trailer agrees, qord/peer/wire/peer_layout.h).
constexpr size_t kTrlFlags = 12;        // u16
constexpr uint16_t kTrlRedirect = 0x2;  // the resource is served by the node at kTrlNodeId
constexpr size_t kTrlNodeId = 16;       // u64
// An error argument: u32 type (0 int, 1 long, 2 long long, 3 double, 5 string), 4 bytes, 8-byte
// value; a string's value is its offset from the start of the response record.
constexpr size_t kErrArgSize = 16;
constexpr uint32_t kCompleteFinal = 1;
constexpr uint32_t kCompleteNegotiate = 0x4;  // with kCompleteFinal in the start answer

// Session responses: two words, then the data.
constexpr size_t kSessWord56 = 56, kSessWord60 = 60, kSessData = 64;
constexpr size_t kSessRspSize = 64;

// Family fields of responses written for errors found before routing.
constexpr size_t kRspHandle = 56;     // resource handle (20 bytes)
constexpr size_t kRspClassName = 76;  // offset of the class name, or all-ones
constexpr size_t kRspQry88 = 88, kRspQry96 = 96;
constexpr size_t kRspSet108 = 108;
constexpr size_t kRspHandle2 = 80;   // undefine: the second handle
constexpr size_t kRspActNodes = 80;  // invoke (rows 51, 52): node-name offset
constexpr size_t kRspEnumCount = 80, kRspEnumHandles = 84;  // enumerate: handle count, handles

// ---- error numbers of session set-up -----------------------------------------------------------
enum : uint32_t {
  kErrNoVersion = 0x20001,
  kErrScope = 0x30044,
  kErrSecFunction = 0x70001,
  kErrAuthFailed = 0x70002,
};

// ---- error numbers of responses -----------------------------------------------------------------
// The error number of a response (0 success) and, in the comment, the message its error data
// usually carries. 0x3xxxx: the command is refused before routing; 0x4xxxx: it failed on the
// way or at a manager; 0x5xxxx / 0x6xxxx: an expression or a selection did not compile (the base
// ORed with the compiler's result); 0x7xxxx: security. A message in parentheses is the one a
// session of domain scope gets.
enum : uint32_t {
  kErrOtherInGroup = 0x30001,    // 2610-300: valid, but another command of the ordered group is not
  kErrClassUndefined = 0x30002,  // 2610-301: the class name is not defined
  kErrSelectNodeRange = 0x30011,   // 2610-381: no node number of the selection is in range
  kErrSelectNodeIds = 0x30012,     // 2610-382: the selection names no configured node id
  kErrSelectNodeNumber = 0x30014,  // 2610-318: a node number of the selection is not integral
  kErrClassNameMissing = 0x30018,  // 2610-330: no class name
  kErrCmdNotSupported = 0x3001e,   // 2610-336: the class does not support the command
  kErrAttrDuplicate = 0x3001f,     // 2610-337: a duplicate attribute name
  kErrExprNoDynAttr = 0x30020,     // 2610-338: the expression names no dynamic attribute
  kErrExprMissing = 0x30021,       // 2610-339: no expression
  kErrRearmNull = 0x30022,         // 2610-340: a null re-arm expression
  kErrRearmAttr = 0x30023,  // 2610-341: expression and re-arm expression name different attributes
  kErrAttrNull = 0x30024,   // 2610-342: a null attribute name
  kErrAttrUndefined = 0x30025,     // 2610-343: an undefined attribute name
  kErrCheckOnly = 0x30026,         // 2610-344: only a validity check was asked for
  kErrNoRegistration = 0x30027,    // 2610-345: the registration id names no registration
  kErrNoPAttrs = 0x30028,          // 2610-346: the class has no persistent attributes
  kErrNoDAttrs = 0x30029,          // 2610-347: the class has no dynamic attributes
  kErrNoClassPAttrs = 0x3002a,     // 2610-348: the class has no class persistent attributes
  kErrNoClassDAttrs = 0x3002b,     // 2610-349: the class has no class dynamic attributes
  kErrBadHandle = 0x3002c,         // 2610-350: the resource handle is incorrect
  kErrLocatorMissing = 0x3002d,    // 2610-351: the locator attribute is missing
  kErrAttrType = 0x3002e,          // 2610-352: an attribute value of the wrong type
  kErrClassNoResources = 0x3002f,  // 2610-353: the class has no resources
  kErrExprAttrs = 0x30030,         // 2610-354: the expression names more than one attribute
  kErrRearmQuantum = 0x30031,      // 2610-355: a re-arm expression on a quantum
  kErrQueryQuantum = 0x30032,      // 2610-356: a query names a quantum attribute
  kErrQueryAllQuantum = 0x30033,   // 2610-357: every dynamic attribute queried is a quantum
  kErrNoAttrsGiven = 0x30034,      // 2610-358: no attributes given
  kErrClassDivided = 0x30035,      // 2610-359: persistent attributes of a divided class
  kErrGroupEarlier = 0x30036,     // 2610-360: an earlier command of the ordered group was incorrect
  kErrSdUse = 0x30037,            // 2610-361: an incorrect structured-data use
  kErrNameCount = 0x30038,        // 2610-362: an incorrect name count
  kErrNoSdForUse = 0x30039,       // 2610-363: no structured data for that use
  kErrAttrNotSd = 0x3003a,        // 2610-364: the attribute is not structured data
  kErrActionNull = 0x3003b,       // 2610-365: a null action name
  kErrActionUndefined = 0x3003c,  // 2610-366: an undefined action name
  kErrActionNoSdInput = 0x3003d,  // 2610-367: the action has no structured-data input
  kErrActionNoSdResponse = 0x3003e,  // 2610-368: the action has no structured-data response
  kErrVvUse = 0x3003f,               // 2610-369: an incorrect value-vector use
  kErrNothingForUse = 0x30040,       // 2610-370: nothing defined for that use
  kErrLocatorNotOne = 0x30041,       // 2610-374: the locator value is not an array of one element
  kErrSelectNothing = 0x30042,       // 2610-375: the selection's attributes cannot select anything
  kErrSelectNodeName = 0x30043,      // 2610-376: a node name of the selection is not a string
  kErrNodeNameUnknown = 0x30045,     // 2610-377 or 379: an argument names a node not configured
  kErrNoNodesForCmd = 0x30046,       // 2610-378: no configured node supports the command
  kErrClassNotSubdivided = 0x30047,  // 2610-380: a class action on a class not subdivided
  kErrLocatorInvalid = 0x30048,      // 2610-383: the locator value is invalid
  kErrDmScope = 0x30049,            // 2610-384: the class cannot be used in management-domain scope
  kErrRegIdInUse = 0x3004a,         // 2610-386: the registration id is another registration's
  kErrRegIdBound = 0x3004b,         // 2610-387: the registration id is beyond the session's index
  kErrRegMalformed = 0x3004c,       // 2610-218: a peer's registration that does not hold its layout
  kErrRegSessionLimit = 0x3004d,    // 2610-388: the session holds as many registrations as it may
  kErrRegOwnerLimit = 0x3004e,      // 2610-389: the user's sessions hold as many as they may
  kErrRsrcNotDefined = 0x40001,     // 2610-400: the resource is not defined
  kErrRsrcUndefined = 0x40002,      // 2610-401: the resource has been undefined
  kErrShmDamaged = 0x40003,         // 2610-402: the shared memory is damaged
  kErrRsrcStale = 0x40004,          // 2610-403: the resource is stale
  kErrEval = 0x40005,               // 2610-404: evaluating the expression failed
  kErrPValues = 0x40006,            // 2610-405: values of persistent attributes could not be had
  kErrNodeNotThere = 0x40007,       // 2610-425: the node is not in the cluster
  kErrNoResources = 0x40008,        // 2610-407: no resources found
  kErrSelectFailed = 0x40009,       // 2610-408: the selection could not be made
  kErrRmNotAvailable = 0x4000a,     // 2610-415 (422): the resource manager is not available
  kErrRmEnded = 0x4000b,            // 2610-416 (423): the manager ended after a partial answer
  kErrRmNoResponse = 0x4000c,       // 2610-417 (424): the manager ended without answering
  kErrEnumRmEnded = 0x4000d,        // 2610-412: a resource manager ended during the enumeration
  kErrEnum = 0x4000e,               // 2610-413: the enumeration failed
  kErrPermission = 0x40010,         // 2610-418: permission denied
  kErrNodeLeft = 0x40011,           // 2610-430: the node has left the cluster
  kErrDAttrNotSupported = 0x40012,  // 2610-420: the dynamic attribute is not supported
  kErrDValues = 0x40013,            // 2610-432: values of dynamic attributes could not be had
  kErrNotOnNode = 0x40014,          // 2610-426: not currently available on the node
  kErrMonitorSuspended = 0x40015,   // 2610-427: monitoring is suspended for now
  kErrMonitorNotStarted = 0x40016,  // 2610-428: monitoring has not yet started
  kErrClassNotInstalled = 0x40017,  // 2610-429: the class is not installed on the node
  kErrEnumNodeAway = 0x40018,       // 2610-431: the node of the enumeration is not in the cluster
  kErrMonitorNoData = 0x40019,      // 2610-433: monitoring started but no data yet
  kErrExprBase = 0x50000,           // ORed with the expression compiler's result
  kErrSelectBase = 0x60000,         // ORed with the selection compiler's result
  kErrNotAuthorized = 0x70003,      // the user is not authorised
};

// ---- families: which fields a record of a code carries ------------------------------------------
// Both ends and the message library's converter and checker agree on this mapping.
enum class family : uint8_t {
  none,
  start,
  authenticate,
  version,
  methods,
  session_info,
  protect,
  reg_select,
  reg_handle,
  reg_class,
  unreg,
  qevent,
  enumerate,
  query_select,
  query_handle,
  query_class,
  qdef,
  validate_handles,
  define,
  undefine,
  refresh,
  set_select,
  set_handle,
  set_class,
  invoke_handle,
  invoke_class,
  online16,
  online,
  offline,
  reset,
};

// The family of a whole code word; family::none for every code that is not a record a client
// may send.
family family_of(uint32_t code);

}  // namespace qorp
