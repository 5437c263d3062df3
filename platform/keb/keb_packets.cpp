/*
 * Turns each protocol record between its in-memory struct and a fixed byte layout, field by field.
 * The put_ and get_ pairs handle parts that sit inside larger records, and the encode_ and decode_
 * functions build and read whole packets with them. Encoders clip counted data to its field and
 * write the clipped length; decoders refuse counts that run outside their field. Several decoders
 * read at fixed offsets without looking at the received length, so the caller must supply a buffer
 * covering the whole record.
 */
#include "platform/keb/keb_packets.h"

#include <cstring>

#include "common/qk/codec.h"

namespace keb {

using qk::get_cstr_field;
using qk::get_h16;
using qk::get_h32;
using qk::put_cstr_field;
using qk::put_h16;
using qk::put_h32;

// The codec works on unsigned values, so the cast brings the sign back: bytes holding 0xFFFF read
// as -1, which is how the decoders notice negative lengths.
static int16_t g16(const uint8_t* p) { return int16_t(get_h16(p)); }
static int32_t g32(const uint8_t* p) { return int32_t(get_h32(p)); }
static void p16(uint8_t* p, int16_t v) { put_h16(p, uint16_t(v)); }
static void p32(uint8_t* p, int32_t v) { put_h32(p, uint32_t(v)); }

RetAddr RetAddr::unix_path(std::string_view path) {
  RetAddr a;
  put_h16(a.b, 1);
  put_cstr_field(a.b + 2, HDR_RETADDR_LEN - 2, path.substr(0, 107));
  return a;
}

RetAddr RetAddr::inet(const void* sin) {
  RetAddr a;
  // Exactly 16 bytes are read from sin; the other 94 keep the zeros of RetAddr's initializer.
  std::memcpy(a.b, sin, 16);
  return a;
}

uint16_t RetAddr::family() const { return get_h16(b); }

std::string RetAddr::path() const {
  if (family() != 1) return {};
  return get_cstr_field(b + 2, HDR_RETADDR_LEN - 2);
}

void put_hdr(uint8_t* p, const Hdr& h) {
  std::memcpy(p + HDR_RETADDR, h.retaddr.b, HDR_RETADDR_LEN);
  std::memset(p + HDR_PAD, 0, 4);
  p16(p + HDR_DVERSION, h.dversion);
  p16(p + HDR_CONT, h.cont);
}

Hdr get_hdr(const uint8_t* p) {
  Hdr h;
  std::memcpy(h.retaddr.b, p + HDR_RETADDR, HDR_RETADDR_LEN);
  h.dversion = g16(p + HDR_DVERSION);
  h.cont = g16(p + HDR_CONT);
  return h;
}

void put_ext(uint8_t* p, const ExtReq& x) {
  put_cstr_field(p + EX_UNAME, EX_NAME_LEN, x.xuname);
  put_cstr_field(p + EX_UPASS, EX_NAME_LEN, x.xupass);
  // Longer data is cut and xlen records the cut size: 2000 bytes go out as the first 1280 with
  // xlen 1280.
  size_t n = x.xdata.size() < EX_XDATA_LEN ? x.xdata.size() : EX_XDATA_LEN;
  p16(p + EX_XLEN, int16_t(n));
  std::memset(p + EX_XDATA, 0, EX_XDATA_LEN);
  std::memcpy(p + EX_XDATA, x.xdata.data(), n);
}

bool get_ext(const uint8_t* p, ExtReq& x) {
  x.xuname = get_cstr_field(p + EX_UNAME, EX_NAME_LEN - 1);
  x.xupass = get_cstr_field(p + EX_UPASS, EX_NAME_LEN - 1);
  int16_t n = g16(p + EX_XLEN);
  if (n < 0 || size_t(n) > EX_XDATA_LEN) return false;
  x.xdata.assign(reinterpret_cast<const char*>(p + EX_XDATA), size_t(n));
  return true;
}

void put_demn(uint8_t* p, const DemnReq& d) {
  p16(p + DM_ACTION, d.action);
  p16(p + DM_DVERSION, d.dversion);
  p32(p + DM_PID, d.pid);
  put_cstr_field(p + DM_NAME, DM_NAME_LEN, d.subsysname);
  std::memset(p + DM_NAME + DM_NAME_LEN, 0, 2);
}

DemnReq get_demn(const uint8_t* p) {
  DemnReq d;
  d.action = g16(p + DM_ACTION);
  d.dversion = g16(p + DM_DVERSION);
  d.pid = g32(p + DM_PID);
  // 29 characters at most, whatever the sender left in the 30th byte.
  d.subsysname = get_cstr_field(p + DM_NAME, DM_NAME_LEN - 1);
  return d;
}

std::vector<uint8_t> encode_start(const StartReq& r) {
  bool x = r.ext.has_value();
  std::vector<uint8_t> b(x ? STX_SIZE : ST_SIZE, 0);
  DemnReq h = r.head;
  // The EXTENDED bit is set from r.ext, whatever the caller put in the action, because
  // decode_start picks the layout by that bit. A_START (0) with an extension becomes 0x4000, and a
  // stray bit without one is removed.
  h.action = int16_t(x ? (h.action | EXTENDED) : (h.action & ~EXTENDED));
  put_demn(b.data(), h);
  size_t parm = x ? STX_PARM : ST_PARM;
  size_t na = r.args.size() < ST_PARM_LEN ? r.args.size() : ST_PARM_LEN;
  // The arguments take their share of the parm field first and the environment gets the rest:
  // after 4800 bytes of arguments, only 4 bytes of environment fit.
  size_t ne = r.env.size() < ST_PARM_LEN - na ? r.env.size() : ST_PARM_LEN - na;
  p16(b.data() + ST_ENVLEN, int16_t(ne));
  p16(b.data() + ST_PARMLEN, int16_t(na));
  p16(b.data() + ST_RSTRT, r.rstrt);
  if (x) put_ext(b.data() + STX_EXT, *r.ext);
  std::memcpy(b.data() + parm, r.args.data(), na);
  std::memcpy(b.data() + parm + na, r.env.data(), ne);
  return b;
}

bool decode_start(const uint8_t* p, size_t, StartReq& r) {
  r.head = get_demn(p);
  int16_t ne = g16(p + ST_ENVLEN), na = g16(p + ST_PARMLEN);
  r.rstrt = g16(p + ST_RSTRT);
  // Negative lengths need their own test: with na 5000 and ne -300 the size_t sum wraps round to
  // 4700 and would pass as fitting.
  if (ne < 0 || na < 0 || size_t(ne) + size_t(na) > ST_PARM_LEN) return false;
  size_t parm = ST_PARM;
  if (r.head.extended()) {
    ExtReq x;
    if (!get_ext(p + STX_EXT, x)) return false;
    r.ext = x;
    parm = STX_PARM;
  }
  r.args.assign(reinterpret_cast<const char*>(p + parm), size_t(na));
  r.env.assign(reinterpret_cast<const char*>(p + parm + na), size_t(ne));
  // The strings are texts: anything after an embedded NUL is not part of them.
  r.args.resize(std::strlen(r.args.c_str()));
  r.env.resize(std::strlen(r.env.c_str()));
  return true;
}

std::vector<uint8_t> encode_stopstat(const StopStat& r) {
  bool x = r.ext.has_value();
  std::vector<uint8_t> b(x ? SSX_SIZE : SS_SIZE, 0);
  DemnReq h = r.head;
  // As in encode_start, the bit must agree with the record size, since decode_stopstat reads an
  // extension only when it is set.
  h.action = int16_t(x ? (h.action | EXTENDED) : (h.action & ~EXTENDED));
  put_demn(b.data(), h);
  p16(b.data() + SS_PARM1, r.parm1);
  p16(b.data() + SS_PARM2, r.parm2);
  if (x) put_ext(b.data() + SSX_EXT, *r.ext);
  return b;
}

bool decode_stopstat(const uint8_t* p, size_t, StopStat& r) {
  r.head = get_demn(p);
  r.parm1 = g16(p + SS_PARM1);
  r.parm2 = g16(p + SS_PARM2);
  if (r.head.extended()) {
    ExtReq x;
    if (!get_ext(p + SSX_EXT, x)) return false;
    r.ext = x;
  }
  return true;
}

std::vector<uint8_t> encode_hvn(const Hvn& r) {
  std::vector<uint8_t> b(HV_SIZE, 0);
  put_demn(b.data(), r.head);
  p32(b.data() + HV_PID, r.svrpid);
  p32(b.data() + HV_STAT, r.stat);
  return b;
}

Hvn decode_hvn(const uint8_t* p) {
  Hvn h;
  h.head = get_demn(p);
  h.svrpid = g32(p + HV_PID);
  h.stat = g32(p + HV_STAT);
  return h;
}

std::vector<uint8_t> encode_sndreq(const SndReq& r) {
  std::vector<uint8_t> b(SR_SIZE, 0);
  put_demn(b.data(), r.head);
  size_t n = r.req.size() < SR_REQ_LEN ? r.req.size() : SR_REQ_LEN;
  p16(b.data() + SR_REPLEN, r.replen);
  p16(b.data() + SR_REQLEN, int16_t(n));
  // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
  // bytes.
  if (n) std::memcpy(b.data() + SR_REQ, r.req.data(), n);
  return b;
}

bool decode_sndreq(const uint8_t* p, size_t, SndReq& r) {
  r.head = get_demn(p);
  r.replen = g16(p + SR_REPLEN);
  int16_t n = g16(p + SR_REQLEN);
  // The inner request must hold at least a plain subreq, so 37 is refused and 38 accepted;
  // decode_subreq can then rely on its fixed fields being there.
  if (n < int16_t(SQ_SIZE) || size_t(n) > SR_REQ_LEN) return false;
  r.req.assign(p + SR_REQ, p + SR_REQ + n);
  return true;
}

std::vector<uint8_t> encode_subreq(const SubReq& r) {
  bool x = r.ext.has_value();
  std::vector<uint8_t> b(x ? SQX_SIZE : SQ_SIZE, 0);
  p16(b.data() + SQ_OBJECT, r.object);
  p16(b.data() + SQ_ACTION, r.action);
  p16(b.data() + SQ_PARM1, r.parm1);
  p16(b.data() + SQ_PARM2, r.parm2);
  put_cstr_field(b.data() + SQ_OBJNAME, SQ_OBJNAME_LEN, r.objname);
  if (x) put_ext(b.data() + SQX_EXT, *r.ext);
  return b;
}

bool decode_subreq(const uint8_t* p, size_t n, SubReq& r) {
  if (n < SQ_SIZE) return false;
  r.object = g16(p + SQ_OBJECT);
  r.action = g16(p + SQ_ACTION);
  r.parm1 = g16(p + SQ_PARM1);
  r.parm2 = g16(p + SQ_PARM2);
  r.objname = get_cstr_field(p + SQ_OBJNAME, SQ_OBJNAME_LEN - 1);
  r.ext.reset();
  // Here the size, not an action bit, tells whether an extension follows. Anything from 38 to 1379
  // bytes is taken as a plain subreq and its surplus ignored.
  if (n >= SQX_SIZE) {
    ExtReq x;
    if (!get_ext(p + SQX_EXT, x)) return false;
    r.ext = x;
  }
  return true;
}

std::vector<uint8_t> encode_code(int16_t code) {
  std::vector<uint8_t> b(2);
  p16(b.data(), code);
  return b;
}

std::vector<uint8_t> encode_dver() {
  std::vector<uint8_t> b(DV_SIZE);
  p16(b.data(), KEB_E_VERSION);
  p16(b.data() + 2, DVERSION);
  return b;
}

std::vector<uint8_t> encode_strtreply(const StrtReply& r) {
  std::vector<uint8_t> b(SP_SIZE, 0);
  p32(b.data() + SP_PID, r.pid);
  put_cstr_field(b.data() + SP_NAME, 30, r.subsysname);
  return b;
}

StrtReply decode_strtreply(const uint8_t* p) {
  StrtReply r;
  r.pid = g32(p + SP_PID);
  r.subsysname = get_cstr_field(p + SP_NAME, 29);
  return r;
}

void put_svrreply(uint8_t* p, const SvrReply& r) {
  std::memset(p, 0, SV_SIZE);
  p16(p + SV_RTNCODE, r.rtncode);
  p16(p + SV_OBJTYPE, r.objtype);
  put_cstr_field(p + SV_OBJTEXT, SV_OBJTEXT_LEN, r.objtext);
  put_cstr_field(p + SV_OBJNAME, SV_OBJNAME_LEN, r.objname);
  put_cstr_field(p + SV_RTNMSG, SV_RTNMSG_LEN, r.rtnmsg);
}

SvrReply get_svrreply(const uint8_t* p) {
  SvrReply r;
  r.rtncode = g16(p + SV_RTNCODE);
  r.objtype = g16(p + SV_OBJTYPE);
  r.objtext = get_cstr_field(p + SV_OBJTEXT, SV_OBJTEXT_LEN - 1);
  r.objname = get_cstr_field(p + SV_OBJNAME, SV_OBJNAME_LEN - 1);
  r.rtnmsg = get_cstr_field(p + SV_RTNMSG, SV_RTNMSG_LEN - 1);
  return r;
}

std::vector<uint8_t> encode_kebrep(const Hdr& h, const SvrReply& r, bool cut) {
  std::vector<uint8_t> b(KR_SIZE, 0);
  put_hdr(b.data(), h);
  put_svrreply(b.data() + HDR_SIZE, r);
  if (cut) {
    size_t len = r.rtnmsg.size() < SV_RTNMSG_LEN - 1 ? r.rtnmsg.size() : SV_RTNMSG_LEN - 1;
    // The message starts at 217, so the cut record keeps the text, its NUL and one more zero byte:
    // 5 characters give 219 + 5 = 224. At 255 characters the result is the full 474.
    b.resize(KR_MIN_SIZE + len);
  }
  return b;
}

bool decode_kebrep(const uint8_t* p, size_t n, Hdr& h, SvrReply& r) {
  if (n < KR_MIN_SIZE) return false;
  // A cut record is laid over a zeroed full-size one, so get_svrreply can use its normal offsets
  // and finds a NUL after the shortened message. Bytes beyond 474 are dropped.
  uint8_t full[KR_SIZE] = {};
  std::memcpy(full, p, n < KR_SIZE ? n : KR_SIZE);
  h = get_hdr(full);
  r = get_svrreply(full + HDR_SIZE);
  return true;
}

void put_statcode(uint8_t* p, const StatCode& s) {
  std::memset(p, 0, SC_SIZE);
  p16(p + SC_OBJTYPE, s.objtype);
  p16(p + SC_STATUS, s.status);
  put_cstr_field(p + SC_OBJTEXT, 65, s.objtext);
  put_cstr_field(p + SC_OBJNAME, 30, s.objname);
}

StatCode get_statcode(const uint8_t* p) {
  StatCode s;
  s.objtype = g16(p + SC_OBJTYPE);
  s.status = g16(p + SC_STATUS);
  s.objtext = get_cstr_field(p + SC_OBJTEXT, 64);
  s.objname = get_cstr_field(p + SC_OBJNAME, 29);
  return s;
}

std::vector<uint8_t> encode_statrep(const Hdr& h, const std::vector<StatCode>& rows) {
  // Without rows the result is the bare header, which decode_statrep accepts as an empty list.
  // STAT_MAX_ROWS is not applied here, so keeping within STATREP_MAX is up to the caller.
  std::vector<uint8_t> b(HDR_SIZE + rows.size() * SC_SIZE, 0);
  put_hdr(b.data(), h);
  for (size_t i = 0; i < rows.size(); ++i) put_statcode(b.data() + HDR_SIZE + i * SC_SIZE, rows[i]);
  return b;
}

bool decode_statrep(const uint8_t* p, size_t n, Hdr& h, std::vector<StatCode>& rows) {
  if (n < HDR_SIZE) return false;
  h = get_hdr(p);
  rows.clear();
  // Only whole rows are taken: with n 350 the rows at 118 and 218 are read, and the last 32 bytes,
  // too few for a row, are ignored.
  for (size_t off = HDR_SIZE; off + SC_SIZE <= n; off += SC_SIZE)
    rows.push_back(get_statcode(p + off));
  return true;
}

// Expects the action without its EXTENDED bit; with the bit still in, no case matches and the
// answer is the 40 bytes of a bare demnreq, as for A_TCP_OPEN.
size_t request_size(int16_t a, bool ext) {
  switch (a) {
    case A_START:
      return ext ? STX_SIZE : ST_SIZE;
    case A_STOP:
    case A_STATUS:
      return ext ? SSX_SIZE : SS_SIZE;
    case A_REQUEST:
    case A_REQUEST_START:
      // The extension of a request sits inside its inner subreq, so ext does not change this size.
      return SR_SIZE;
    case A_DEATH:
      return HV_SIZE;
    default:
      return DM_SIZE;
  }
}

}  // namespace keb
