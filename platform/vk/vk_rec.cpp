// Command record builders and response readers of the client library.
#include "platform/vk/vk_rec.h"

#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"

namespace vkrec {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

Builder::Builder(uint32_t code, size_t fixed) : b_(fixed, 0) {
  qk::put_h32(b_.data() + qorp::kCmdCode, code);
  qk::put_h32(b_.data() + qorp::kCmdArgOff, kNone);
  qk::put_h32(b_.data() + qorp::kCmdArgLen, 0);
}

void Builder::u32(size_t off, uint32_t v) { qk::put_h32(b_.data() + off, v); }

void Builder::handle(size_t off, const qk_resource_handle_t& h) {
  qk::put_h16(b_.data() + off, h.header);
  qk::put_h16(b_.data() + off + 2, h.field1);
  for (int i = 0; i < 4; ++i) qk::put_h32(b_.data() + off + 4 + 4 * size_t(i), h.id[i]);
}

uint32_t Builder::append(const void* p, size_t n, size_t align) {
  b_.resize(align_up(b_.size(), align), 0);
  uint32_t at = uint32_t(b_.size());
  const uint8_t* q = static_cast<const uint8_t*>(p);
  b_.insert(b_.end(), q, q + n);
  return at;
}

void Builder::str(size_t field, const char* s) {
  if (!s) {
    u32(field, kNone);
    return;
  }
  uint32_t at = append(s, std::strlen(s) + 1);
  u32(field, at);
}

void Builder::strs(size_t count_off, size_t list_off, const std::vector<std::string>& names) {
  u32(count_off, uint32_t(names.size()));
  for (size_t i = 0; i < names.size(); ++i) str(list_off + 4 * i, names[i].c_str());
}

void Builder::args(const qk_structured_data_t* sd, bool sd_family,
                   const std::vector<AttrValue>& values, size_t count_off, size_t entries_off) {
  // The region: the structured data first (when the family takes one), then each pointer value.
  uint32_t size = 0;
  qk_value_t sdv;
  sdv.ptr_sd = const_cast<qk_structured_data_t*>(sd);
  qk_structured_data_t empty{};
  if (sd_family && !sd) sdv.ptr_sd = &empty;
  uint32_t sd_size = 0;
  if (sd_family) qk_pmsg_size_conv_protocol_value_1(QK_SD_PTR, &sdv, &sd_size);
  size = sd_size;
  std::vector<uint32_t> sizes(values.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    qk_pmsg_size_conv_protocol_value_1(values[i].type, &values[i].value, &sizes[i]);
    size += sizes[i];
  }
  if (count_off) u32(count_off, uint32_t(values.size()));
  std::vector<uint8_t> region(size, 0);
  uint32_t at = 0, used = 0;
  uint8_t slot[8];
  if (sd_family) {
    qk_pmsg_build_conv_protocol_value_1(QK_SD_PTR, &sdv, region.data(), size, 0, slot, &used);
    at = used;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    size_t e = entries_off + qorp::kAvSize * i;
    str(e + qorp::kAvName, values[i].name.c_str());
    u32(e + qorp::kAvType, uint32_t(values[i].type));
    qk_pmsg_build_conv_protocol_value_1(values[i].type, &values[i].value, region.data(), size, at,
                                        b_.data() + e + qorp::kAvValue, &used);
    at += used;
  }
  if (region.empty()) return;
  uint32_t off = append(region.data(), region.size(), 8);
  u32(qorp::kCmdArgOff, off);
  u32(qorp::kCmdArgLen, uint32_t(region.size()));
}

Bytes Builder::finish() {
  b_.resize(align_up(b_.size(), 8), 0);
  qk::put_h32(b_.data(), uint32_t(b_.size()));
  return std::move(b_);
}

// ---- command records ----------------------------------------------------------------------------

Bytes enumerate(const char* cls, const char* select) {
  Builder b(qorp::kCmdEnumerate, 40);
  b.str(qorp::kCmdClass, cls);
  b.str(qorp::kCmdSelect, select);
  return b.finish();
}

Bytes query_select(bool p, const char* cls, const char* select,
                   const std::vector<std::string>& names) {
  Builder b(p ? qorp::kCmdQueryPSelect : qorp::kCmdQueryDSelect,
            qorp::kQryNames + 4 * names.size());
  b.str(qorp::kCmdClass, cls);
  b.str(qorp::kCmdSelect, select);
  b.strs(qorp::kQryCount, qorp::kQryNames, names);
  return b.finish();
}

Bytes query_handle(bool p, const qk_resource_handle_t& h, const std::vector<std::string>& names) {
  Builder b(p ? qorp::kCmdQueryPHandle : qorp::kCmdQueryDHandle,
            qorp::kQryNames + 4 * names.size());
  b.handle(qorp::kCmdTarget, h);
  b.strs(qorp::kQryCount, qorp::kQryNames, names);
  return b.finish();
}

Bytes query_class(bool p, const char* cls, const std::vector<std::string>& names) {
  Builder b(p ? qorp::kCmdClassQueryP : qorp::kCmdClassQueryD, qorp::kQryNames + 4 * names.size());
  b.str(qorp::kCmdClass, cls);
  b.str(qorp::kCmdSelect, nullptr);
  b.strs(qorp::kQryCount, qorp::kQryNames, names);
  return b.finish();
}

Bytes qdef(uint32_t code, uint32_t options, const char* cls, uint32_t selector,
           const std::vector<std::string>& names) {
  Builder b(code, qorp::kQdefNames + 4 * names.size());
  b.u32(qorp::kQdefOptions, options);
  b.str(qorp::kQdefClass, cls);
  b.u32(qorp::kQdefSelector, selector);
  b.strs(qorp::kQdefCount, qorp::kQdefNames, names);
  return b.finish();
}

Bytes validate_handles(const std::vector<qk_resource_handle_t>& handles) {
  Builder b(qorp::kCmdValidateHandles, qorp::kValHandles + qorp::kHandleSize * handles.size());
  b.u32(qorp::kValCount, uint32_t(handles.size()));
  for (size_t i = 0; i < handles.size(); ++i)
    b.handle(qorp::kValHandles + qorp::kHandleSize * i, handles[i]);
  return b.finish();
}

Bytes define(const char* cls, const std::vector<AttrValue>& values,
             const qk_structured_data_t* args, uint32_t w32, uint32_t w36) {
  Builder b(qorp::kCmdDefine, qorp::kDefEntries + qorp::kAvSize * values.size());
  b.u32(qorp::kDefWord32, w32);
  b.u32(qorp::kDefWord36, w36);
  b.str(qorp::kDefClass, cls);
  b.args(args, true, values, qorp::kDefCount, qorp::kDefEntries);
  return b.finish();
}

Bytes undefine(const qk_resource_handle_t& h, const qk_structured_data_t* args, uint32_t w56,
               uint32_t w60) {
  Builder b(qorp::kCmdUndefine, 64);
  b.handle(qorp::kUndefHandle, h);
  b.u32(qorp::kUndefWord56, w56);
  b.u32(qorp::kUndefWord60, w60);
  if (args) b.args(args, true, {}, 0, 0);
  return b.finish();
}

Bytes refresh(const char* cls) {
  Builder b(qorp::kCmdRefresh, 36);
  b.str(qorp::kRefreshClass, cls);
  return b.finish();
}

namespace {

Bytes set_common(uint32_t code, const char* cls, const char* select, const qk_resource_handle_t* h,
                 const std::vector<AttrValue>& values) {
  Builder b(code, qorp::kSetEntries + qorp::kAvSize * values.size());
  if (h) {
    b.handle(qorp::kCmdTarget, *h);
  } else {
    b.str(qorp::kCmdClass, cls);
    b.str(qorp::kCmdSelect, select);
  }
  b.args(nullptr, false, values, qorp::kSetCount, qorp::kSetEntries);
  return b.finish();
}

}  // namespace

Bytes set_select(const char* cls, const char* select, const std::vector<AttrValue>& values) {
  return set_common(qorp::kCmdSetSelect, cls, select, nullptr, values);
}
Bytes set_handle(const qk_resource_handle_t& h, const std::vector<AttrValue>& values) {
  return set_common(qorp::kCmdSetHandle, nullptr, nullptr, &h, values);
}
Bytes set_class(const char* cls, const std::vector<AttrValue>& values) {
  return set_common(qorp::kCmdClassSet, cls, nullptr, nullptr, values);
}

Bytes invoke_handle(uint32_t code, const qk_resource_handle_t& h, const char* action,
                    const qk_structured_data_t* input, uint32_t w56, uint32_t w60) {
  bool v16 = code == qorp::kCmdInvokeV16;
  Builder b(code, v16 ? 64 : qorp::kActNodes);
  b.handle(qorp::kCmdTarget, h);
  b.str(qorp::kActName, action);
  b.u32(qorp::kActWord56, w56);
  b.u32(qorp::kActWord60, w60);
  if (!v16) b.u32(qorp::kActNodeCount, 0);
  if (input) b.args(input, true, {}, 0, 0);
  return b.finish();
}

Bytes invoke_class(uint32_t code, const char* cls, const char* action,
                   const qk_structured_data_t* input, const std::vector<std::string>& nodes,
                   uint32_t w56, uint32_t w60) {
  bool v16 = code == qorp::kCmdClassInvokeV16;
  Builder b(code, v16 ? 64 : qorp::kActNodes + 4 * nodes.size());
  b.str(qorp::kCmdClass, cls);
  b.str(qorp::kCmdSelect, nullptr);
  b.str(qorp::kActName, action);
  b.u32(qorp::kActWord56, w56);
  b.u32(qorp::kActWord60, w60);
  if (!v16) b.strs(qorp::kActNodeCount, qorp::kActNodes, nodes);
  if (input) b.args(input, true, {}, 0, 0);
  return b.finish();
}

Bytes online(const qk_resource_handle_t& h, const std::vector<std::string>& nodes,
             const qk_structured_data_t* args, uint32_t w56, uint32_t w60) {
  Builder b(qorp::kCmdOnline, qorp::kOnlineNodes + 4 * nodes.size());
  b.handle(qorp::kCtlHandle, h);
  b.u32(qorp::kCtlWord56, w56);
  b.u32(qorp::kCtlWord60, w60);
  b.strs(qorp::kOnlineNodeCount, qorp::kOnlineNodes, nodes);
  if (args) b.args(args, true, {}, 0, 0);
  return b.finish();
}

Bytes online16(const qk_resource_handle_t& h, uint32_t node) {
  Builder b(qorp::kCmdOnlineV16, 56);
  b.handle(qorp::kCtlHandle, h);
  b.u32(qorp::kOnline16Node, node);
  return b.finish();
}

Bytes offline(uint32_t code, const qk_resource_handle_t& h, uint32_t options,
              const qk_structured_data_t* args, uint32_t w56, uint32_t w60) {
  Builder b(code, 64);
  b.handle(qorp::kCtlHandle, h);
  b.u32(qorp::kOfflineOpts, options);
  b.u32(qorp::kCtlWord56, w56);
  b.u32(qorp::kCtlWord60, w60);
  if (args) b.args(args, true, {}, 0, 0);
  return b.finish();
}

Bytes reset(const qk_resource_handle_t& h, const qk_structured_data_t* args, uint32_t w56,
            uint32_t w60) {
  Builder b(qorp::kCmdReset, 64);
  b.handle(qorp::kCtlHandle, h);
  b.u32(qorp::kCtlWord56, w56);
  b.u32(qorp::kCtlWord60, w60);
  if (args) b.args(args, true, {}, 0, 0);
  return b.finish();
}

namespace {

Bytes register_common(uint32_t code, const char* cls, const char* select,
                      const qk_resource_handle_t* h, const char* expr, const char* rearm,
                      const std::vector<std::string>& attrs, uint32_t options, uint32_t reg_id) {
  Builder b(code, qorp::kRegNames + 4 * attrs.size());
  b.u32(qorp::kCmdRegId, reg_id);
  if (h) {
    b.handle(qorp::kCmdTarget, *h);
  } else {
    b.str(qorp::kCmdClass, cls);
    b.str(qorp::kCmdSelect, select);
  }
  b.u32(qorp::kRegOptions, options);
  b.str(qorp::kRegExpr, expr);
  b.str(qorp::kRegRearm, rearm);
  b.strs(qorp::kRegCount, qorp::kRegNames, attrs);
  return b.finish();
}

}  // namespace

Bytes register_select(const char* cls, const char* select, const char* expr, const char* rearm,
                      const std::vector<std::string>& attrs, uint32_t options, uint32_t reg_id) {
  return register_common(qorp::kCmdRegEventSelect, cls, select, nullptr, expr, rearm, attrs,
                         options, reg_id);
}
Bytes register_handle(const qk_resource_handle_t& h, const char* expr, const char* rearm,
                      const std::vector<std::string>& attrs, uint32_t options, uint32_t reg_id) {
  return register_common(qorp::kCmdRegEventHandle, nullptr, nullptr, &h, expr, rearm, attrs,
                         options, reg_id);
}
Bytes register_class(const char* cls, const char* expr, const char* rearm,
                     const std::vector<std::string>& attrs, uint32_t options, uint32_t reg_id) {
  return register_common(qorp::kCmdRegClassEvent, cls, nullptr, nullptr, expr, rearm, attrs,
                         options, reg_id);
}

Bytes unregister(uint32_t reg_id) {
  Builder b(qorp::kCmdUnregEvent, 32);
  b.u32(qorp::kCmdRegId, reg_id);
  return b.finish();
}

Bytes query_event(uint32_t reg_id) {
  Builder b(qorp::kCmdQueryEvent, 32);
  b.u32(qorp::kCmdRegId, reg_id);
  return b.finish();
}

// ---- session set-up records ---------------------------------------------------------------------

namespace {

void put_info(Builder& b, const SessionInfo& info) {
  b.u32(qorp::kInfoPid, uint32_t(info.pid));
  b.u32(qorp::kInfoStart, info.start_time);
  b.str(qorp::kInfoName, info.name.c_str());
  // Registration ids: no split of rows and slots.
  b.u32(qorp::kInfoRowMask, 0);
  b.u32(qorp::kInfoRowShift, 0);
  b.u32(qorp::kInfoSlotMask, 0xFFFFFFFF);
  b.u32(qorp::kInfoSlotShift, 0);
  b.u32(qorp::kInfoScope, info.scope);
}

}  // namespace

Bytes start_session(bool negotiate, const Bytes& locale, const Bytes* methods,
                    const SessionInfo& info) {
  Builder b(qorp::kCmdStartSession, qorp::kStartEnd);
  b.u32(qorp::kStartFlags, negotiate ? qorp::kStartNegotiate : 0);
  b.u32(qorp::kStartLocaleOff, b.append(locale.data(), locale.size(), 4));
  b.u32(qorp::kStartLocaleLen, uint32_t(locale.size()));
  if (methods) {
    b.u32(qorp::kStartMethodsOff, b.append(methods->data(), methods->size(), 4));
    b.u32(qorp::kStartMethodsLen, uint32_t(methods->size()));
  } else {
    b.u32(qorp::kStartMethodsOff, kNone);
    b.u32(qorp::kStartMethodsLen, 0);
  }
  if (negotiate)
    b.u32(qorp::kInfoName, kNone);
  else
    put_info(b, info);
  return b.finish();
}

Bytes version(const Bytes& locale, const std::vector<uint32_t>& versions) {
  Builder b(qorp::kCmdVersion, qorp::kVerList + 4 * versions.size());
  b.u32(qorp::kVerLocaleOff, b.append(locale.data(), locale.size(), 4));
  b.u32(qorp::kVerLocaleLen, uint32_t(locale.size()));
  b.u32(qorp::kVerCount, uint32_t(versions.size()));
  for (size_t i = 0; i < versions.size(); ++i) b.u32(qorp::kVerList + 4 * i, versions[i]);
  return b.finish();
}

Bytes methods(const Bytes& list) {
  Builder b(qorp::kCmdMethods, qorp::kMethEnd);
  b.u32(qorp::kMethOff, b.append(list.data(), list.size(), 4));
  b.u32(qorp::kMethLen, uint32_t(list.size()));
  return b.finish();
}

Bytes authenticate(const Bytes* token) {
  Builder b(qorp::kCmdAuthenticate, qorp::kAuthEnd);
  if (token) {
    b.u32(qorp::kAuthTokenOff, b.append(token->data(), token->size(), 4));
    b.u32(qorp::kAuthTokenLen, uint32_t(token->size()));
  } else {
    b.u32(qorp::kAuthTokenOff, kNone);
    b.u32(qorp::kAuthTokenLen, 0);
  }
  return b.finish();
}

Bytes protect(bool want) {
  Builder b(qorp::kCmdProtect, qorp::kProtEnd);
  b.u32(qorp::kProtWant, want ? 1 : 0);
  return b.finish();
}

Bytes session_info(const SessionInfo& info) {
  Builder b(qorp::kCmdSessionInfo, qorp::kInfoEnd);
  put_info(b, info);
  return b.finish();
}

Bytes locale_block() {
  cu_locale_info_t* li = nullptr;
  Bytes out;
  if (cu_get_locale_info_1(&li) != 0 || !li) return out;
  uint32_t n = 0;
  if (qk_pmsg_size_locale_info_1(li, &n) == 0) {
    out.resize(n);
    if (qk_pmsg_build_locale_info_1(li, out.data(), n) != 0) out.clear();
  }
  cu_rel_locale_info_1(li);
  return out;
}

// ---- responses ----------------------------------------------------------------------------------

uint32_t Response::u32(size_t off) const { return off + 4 <= len ? qk::get_h32(p + off) : 0; }

const char* Response::str(size_t off_field) const {
  uint32_t o = u32(off_field);
  if (off_field + 4 > len || o == kNone || o >= len || !std::memchr(p + o, 0, len - o))
    return nullptr;
  return reinterpret_cast<const char*>(p + o);
}

qk_resource_handle_t Response::handle(size_t off) const {
  qk_resource_handle_t h{};
  if (off + 20 > len) return h;
  h.header = qk::get_h16(p + off);
  h.field1 = qk::get_h16(p + off + 2);
  for (int i = 0; i < 4; ++i) h.id[i] = qk::get_h32(p + off + 4 + 4 * size_t(i));
  return h;
}

bool Response::message(std::string* out) const {
  out->clear();
  const char* text = str(qorp::kRspMsg);
  if (!text) return u32(qorp::kRspMsg) == kNone;
  uint32_t n = u32(qorp::kRspArgCount);
  uint32_t at = u32(qorp::kRspArgs);
  if (n > 8) return false;
  std::vector<cu_error_arg_t> args(n);
  if (n > 0) {
    if (!qk::in_bounds(at, uint64_t(qorp::kErrArgSize) * n, len)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* a = p + at + qorp::kErrArgSize * i;
      uint32_t type = qk::get_h32(a);
      uint64_t v = qk::get_h64(a + 8);
      args[i].cu_arg_type = cu_error_arg_type_t(type);
      if (type == CU_ERROR_ARG_CHAR_STR) {
        if (v >= len || !std::memchr(p + v, 0, len - size_t(v))) return false;
        args[i].cu_arg_value.cu_arg_char_str =
            const_cast<char*>(reinterpret_cast<const char*>(p + v));
      } else if (type == CU_ERROR_ARG_VOID_PTR || type == 4 || type > 6) {
        return false;
      } else {
        std::memcpy(&args[i].cu_arg_value, &v, sizeof v);
      }
    }
  }
  char* t = nullptr;
  if (cu_fmt_errmsg_1(text, args.data(), n, &t) != 0 || !t) {
    *out = text;  // a text its arguments do not fit is shown as it stands
    return true;
  }
  *out = t;
  cu_rel_errmsg_1(t);
  return true;
}

bool split_message(const uint8_t* msg, uint32_t len, std::vector<Response>* out, std::string* why) {
  auto fail = [&](const char* w) {
    if (why) *why = w;
    return false;
  };
  out->clear();
  if (len < qorp::kHdrMin) return fail("message shorter than its header");
  if (qk::get_h32(msg) != len) return fail("length word");
  if (qk::get_h32(msg + qorp::kHdrMagic) != qorp::kMagic) return fail("magic");
  if (qk::get_h16(msg + qorp::kHdrMark) != qorp::kRspMark) return fail("response mark");
  uint32_t n = qk::get_h32(msg + qorp::kHdrCount);
  uint32_t hlen = qk::get_h32(msg + qorp::kHdrLen);
  if (n == 0 || n > (len - qorp::kHdrOffsets) / 4 || hlen != qorp::rsp_hdr_len(n) || hlen > len)
    return fail("record count or header length");
  uint32_t at = hlen;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = qk::get_h32(msg + qorp::kHdrOffsets + 4 * i);
    if (off != at || len - off < qorp::kRspHeadSize) return fail("record offsets");
    uint32_t rlen = qk::get_h32(msg + off);
    if (rlen < qorp::kRspHeadSize || rlen > len - off) return fail("record length");
    out->push_back(Response{msg + off, rlen});
    at = off + rlen;
  }
  if (at != len) return fail("records do not end the message");
  return true;
}

}  // namespace vkrec
