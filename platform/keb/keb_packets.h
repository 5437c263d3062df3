// The process controller's packet protocol: every record exchanged between the client
// library, the master kebmstr, the watch daemon kebd and the subsystems (through the client
// library's subsystem side, keb_subsys.h). Records travel as fixed layouts in the host's byte
// order, with the sizes below (tail padding included); they are encoded and decoded here field by
// field, never by copying a struct.
//
// Offsets are from the start of each record. Text fields are fixed-size and NUL-terminated
// (at most size-1 characters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keb/keb_codes.h"

namespace keb {

// ---- sizes and offsets --------------------------------------------------------------------

// kebhdr: 0 retaddr[110] (Unix: 2-byte family 1 + 108-byte path; Internet: first 16 bytes),
// 110 pad[4], 114 dversion int16, 116 cont int16.
constexpr size_t HDR_RETADDR = 0, HDR_RETADDR_LEN = 110, HDR_PAD = 110, HDR_DVERSION = 114,
                 HDR_CONT = 116, HDR_SIZE = 118;
static_assert(HDR_CONT + 2 == HDR_SIZE);

// demnreq: 0 action int16, 2 dversion int16, 4 pid int32, 8 subsysname[30], 38 filler[2].
constexpr size_t DM_ACTION = 0, DM_DVERSION = 2, DM_PID = 4, DM_NAME = 8, DM_NAME_LEN = 30,
                 DM_SIZE = 40;
static_assert(DM_NAME + DM_NAME_LEN + 2 == DM_SIZE);

// kebextreq: 0 xuname[30], 30 xupass[30], 60 xlen int16, 62 xdata[1280].
constexpr size_t EX_UNAME = 0, EX_UPASS = 30, EX_XLEN = 60, EX_XDATA = 62, EX_XDATA_LEN = 1280,
                 EX_SIZE = 1342, EX_NAME_LEN = 30;
static_assert(EX_XDATA + EX_XDATA_LEN == EX_SIZE);

// start: demnreq, 40 envlen, 42 parmlen, 44 rstrt, 46 parm[4804] (+2 padding).
// startx: demnreq, 40 envlen, 42 parmlen, 44 rstrt, 46 extreq, 1388 parm[4804].
constexpr size_t ST_ENVLEN = 40, ST_PARMLEN = 42, ST_RSTRT = 44, ST_PARM = 46, ST_PARM_LEN = 4804,
                 ST_SIZE = 4852, STX_EXT = 46, STX_PARM = 1388, STX_SIZE = 6192;
static_assert(ST_PARM + ST_PARM_LEN + 2 == ST_SIZE);
static_assert(STX_EXT + EX_SIZE == STX_PARM);
static_assert(STX_PARM + ST_PARM_LEN == STX_SIZE);

// stopstat: demnreq, 40 parm1, 42 parm2. stopstatx: + 44 extreq (+2 padding).
constexpr size_t SS_PARM1 = 40, SS_PARM2 = 42, SS_SIZE = 44, SSX_EXT = 44, SSX_SIZE = 1388;
static_assert(SSX_EXT + EX_SIZE + 2 == SSX_SIZE);

// hvn: demnreq, 40 svrpid int32, 44 stat int32.
constexpr size_t HV_PID = 40, HV_STAT = 44, HV_SIZE = 48;
static_assert(HV_STAT + 4 == HV_SIZE);

// sndreq: demnreq, 40 replen, 42 reqlen, 44 req[2000].
constexpr size_t SR_REPLEN = 40, SR_REQLEN = 42, SR_REQ = 44, SR_REQ_LEN = 2000, SR_SIZE = 2044;
static_assert(SR_REQ + SR_REQ_LEN == SR_SIZE);

// subreq: 0 object, 2 action, 4 parm1, 6 parm2, 8 objname[30]. subxreq: + 38 extreq.
constexpr size_t SQ_OBJECT = 0, SQ_ACTION = 2, SQ_PARM1 = 4, SQ_PARM2 = 6, SQ_OBJNAME = 8,
                 SQ_OBJNAME_LEN = 30, SQ_SIZE = 38, SQX_EXT = 38, SQX_SIZE = 1380;
static_assert(SQ_OBJNAME + SQ_OBJNAME_LEN == SQ_SIZE);
static_assert(SQX_EXT + EX_SIZE == SQX_SIZE);
constexpr size_t KQ_SIZE = HDR_SIZE + SQ_SIZE, KQX_SIZE = HDR_SIZE + SQX_SIZE;
static_assert(KQ_SIZE == 156 && KQX_SIZE == 1498);

// Replies. kebdver: 0 rtncode, 2 dversion.
constexpr size_t DV_SIZE = 4;
// strtreply: 0 pid int32, 4 subsysname[30], 34 filler[2].
constexpr size_t SP_PID = 0, SP_NAME = 4, SP_SIZE = 36;
static_assert(SP_NAME + 30 + 2 == SP_SIZE);
// svrreply: 0 rtncode, 2 objtype, 4 objtext[65], 69 objname[30], 99 rtnmsg[256], 355 filler.
constexpr size_t SV_RTNCODE = 0, SV_OBJTYPE = 2, SV_OBJTEXT = 4, SV_OBJTEXT_LEN = 65,
                 SV_OBJNAME = 69, SV_OBJNAME_LEN = 30, SV_RTNMSG = 99, SV_RTNMSG_LEN = 256,
                 SV_SIZE = 356;
static_assert(SV_RTNMSG + SV_RTNMSG_LEN + 1 == SV_SIZE);
constexpr size_t KR_SIZE = HDR_SIZE + SV_SIZE;
static_assert(KR_SIZE == 474);
// The shortest reply record a subsystem sends: the record cut after an empty message.
constexpr size_t KR_MIN_SIZE = KR_SIZE - SV_RTNMSG_LEN + 1;
static_assert(KR_MIN_SIZE == 219);
// statcode: 0 objtype, 2 status, 4 objtext[65], 69 objname[30], 99 filler.
constexpr size_t SC_OBJTYPE = 0, SC_STATUS = 2, SC_OBJTEXT = 4, SC_OBJNAME = 69, SC_SIZE = 100;
static_assert(SC_OBJNAME + 30 + 1 == SC_SIZE);
constexpr size_t STAT_MAX_ROWS = 80;
constexpr size_t STATREP_MAX = HDR_SIZE + STAT_MAX_ROWS * SC_SIZE;
static_assert(STATREP_MAX == 8118);
// kebtcphdr: hdrlen, pktlen, cryptmeth (u32 each) in front of every packet over TCP.
constexpr size_t TCPHDR_SIZE = 12;

// The largest packet the master receives (startx) and the largest it sends.
constexpr size_t RECV_MAX = STX_SIZE;

// ---- codes --------------------------------------------------------------------------------

constexpr int16_t DVERSION = 1;
constexpr int16_t EXTENDED = 0x4000;  // bit in an action code
constexpr int16_t OBJ_SUBSYS = 17;

// Continuation values.
enum : int16_t { CONT_END = 0, CONT_MORE = 1, CONT_STATUS = 2, CONT_NEW = 3, CONT_RELAY_END = 4 };

// Master actions.
enum : int16_t {
  A_START = 0,
  A_STOP = 1,
  A_STATUS = 2,
  A_REQUEST = 3,
  A_REQUEST_START = 4,
  A_DEATH = 6,
  A_ADD_DEF = 10,
  A_DROP_DEF = 11,
  A_UDP_OPEN = 12,
  A_UDP_CLOSE = 13,
  A_TCP_OPEN = 14,
  A_TCP_CLOSE = 15,
};
// Inner (subsystem) request actions; 256 and up belong to the subsystem.
enum : int16_t {
  R_START = 0,
  R_STOP = 1,
  R_STATUS = 2,
  R_TRACE = 4,
  R_REFRESH = 5,
  R_CONFIG = 6,
  R_OWN = 256
};
// Stop types.
enum : int16_t { STOP_NORMAL = 0, STOP_FORCED = 1, STOP_CANCEL = 2 };
// Instance states in status entries. This master writes 1, 3, 5 and 11; a reader takes the
// others as they are named.
enum : int16_t {
  S_ACTIVE = 1,
  S_INACTIVE = 2,
  S_STOPPING = 3,
  S_STOPPING_OTHER = 4,
  S_CANCELLING = 5,
  S_STARTING = 6,
  S_INOPERATIVE = 11
};

// Name markers in demnreq.subsysname.
constexpr char GROUP_MARK = 0x01;
constexpr char ALL_MARK = 0x02;

// ---- the return address -------------------------------------------------------------------

// The 110-byte return-address field, kept as its bytes.
struct RetAddr {
  uint8_t b[HDR_RETADDR_LEN] = {};
  // A Unix address: family 1 (host order) and the path (at most 107 characters).
  static RetAddr unix_path(std::string_view path);
  // An Internet address: the 16 bytes of an IPv4 socket address (family 2, port, address).
  static RetAddr inet(const void* sockaddr_in16);
  uint16_t family() const;
  // The path of a Unix address ("" for any other family).
  std::string path() const;
  bool empty() const { return family() == 0; }
};

// ---- records ------------------------------------------------------------------------------

struct Hdr {
  RetAddr retaddr;
  int16_t dversion = DVERSION;
  int16_t cont = CONT_END;
};
void put_hdr(uint8_t* p, const Hdr& h);
Hdr get_hdr(const uint8_t* p);

struct ExtReq {
  std::string xuname;  // at most 29 characters
  std::string xupass;  // at most 29 characters
  std::string xdata;   // at most 1280 bytes (xlen)
};
void put_ext(uint8_t* p, const ExtReq& x);
// Returns false when xlen is negative or beyond the field.
bool get_ext(const uint8_t* p, ExtReq& x);

// The head of every packet to the master.
struct DemnReq {
  int16_t action = 0;
  int16_t dversion = DVERSION;
  int32_t pid = 0;
  std::string subsysname;  // may begin with GROUP_MARK or ALL_MARK; at most 29 bytes
  bool extended() const { return (action & EXTENDED) != 0; }
  int16_t base_action() const { return int16_t(action & ~EXTENDED); }
};
void put_demn(uint8_t* p, const DemnReq& d);
DemnReq get_demn(const uint8_t* p);

struct StartReq {
  DemnReq head;
  int16_t rstrt = 0;
  std::string args;  // parmlen bytes
  std::string env;   // envlen bytes, directly after the arguments
  std::optional<ExtReq> ext;
};
std::vector<uint8_t> encode_start(const StartReq& r);  // 4852 or 6192 bytes (with ext)
// `n` is the number of bytes received; the buffer must hold at least RECV_MAX bytes, zeroed
// past n. False when the lengths run past the parm field.
bool decode_start(const uint8_t* p, size_t n, StartReq& r);

struct StopStat {
  DemnReq head;
  int16_t parm1 = 0;
  int16_t parm2 = 0;
  std::optional<ExtReq> ext;
};
std::vector<uint8_t> encode_stopstat(const StopStat& r);  // 44 or 1388 bytes
bool decode_stopstat(const uint8_t* p, size_t n, StopStat& r);

struct Hvn {
  DemnReq head;
  int32_t svrpid = 0;
  int32_t stat = 0;
};
std::vector<uint8_t> encode_hvn(const Hvn& r);  // 48 bytes
Hvn decode_hvn(const uint8_t* p);

struct SndReq {
  DemnReq head;
  int16_t replen = 0;
  std::vector<uint8_t> req;  // the inner request, at most 2000 bytes
};
std::vector<uint8_t> encode_sndreq(const SndReq& r);  // 2044 bytes
bool decode_sndreq(const uint8_t* p, size_t n, SndReq& r);

// Inner request (subreq / subxreq).
struct SubReq {
  int16_t object = OBJ_SUBSYS;
  int16_t action = 0;
  int16_t parm1 = 0;
  int16_t parm2 = 0;
  std::string objname;
  std::optional<ExtReq> ext;  // present: subxreq of 1380 bytes
};
std::vector<uint8_t> encode_subreq(const SubReq& r);  // 38 or 1380 bytes
// Decodes the five fixed fields (needs n >= 38) and, when n >= 1380, the extension.
bool decode_subreq(const uint8_t* p, size_t n, SubReq& r);

// Replies.
std::vector<uint8_t> encode_code(int16_t code);  // the 2-byte bare code
std::vector<uint8_t> encode_dver();              // kebdver {KEB_E_VERSION, 1}

struct StrtReply {
  int32_t pid = 0;
  std::string subsysname;
};
std::vector<uint8_t> encode_strtreply(const StrtReply& r);
StrtReply decode_strtreply(const uint8_t* p);

struct SvrReply {
  int16_t rtncode = 0;
  int16_t objtype = OBJ_SUBSYS;
  std::string objtext;  // 64 characters at most
  std::string objname;  // 29 at most
  std::string rtnmsg;   // 255 at most
};
void put_svrreply(uint8_t* p, const SvrReply& r);
SvrReply get_svrreply(const uint8_t* p);
// A kebrep of 474 bytes; with `cut`, only the 219 + strlen(rtnmsg) bytes a subsystem sends.
std::vector<uint8_t> encode_kebrep(const Hdr& h, const SvrReply& r, bool cut = false);
// Decodes a kebrep of n bytes (219 <= n <= 474); bytes past n read as zero.
bool decode_kebrep(const uint8_t* p, size_t n, Hdr& h, SvrReply& r);

struct StatCode {
  int16_t objtype = OBJ_SUBSYS;
  int16_t status = 0;
  std::string objtext;  // 64 at most
  std::string objname;  // 29 at most
};
void put_statcode(uint8_t* p, const StatCode& s);
StatCode get_statcode(const uint8_t* p);
// statrep: header + rows.
std::vector<uint8_t> encode_statrep(const Hdr& h, const std::vector<StatCode>& rows);
bool decode_statrep(const uint8_t* p, size_t n, Hdr& h, std::vector<StatCode>& rows);

// The record size of the packet an action needs (its extended form when `ext`).
size_t request_size(int16_t base_action, bool ext);

}  // namespace keb
