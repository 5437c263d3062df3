/*
 * Lays out an event record and fills it in two passes over the same input. The first pass sizes
 * the pointer values, the texts and the error data and so fixes every offset; the second writes
 * into one zeroed buffer of exactly that size. Both passes must align and count alike, because the
 * second takes its offsets from the first. Nothing is kept between calls, and the inputs are only
 * read.
 */
#include "qord/events/core/ev_record.h"

#include <cstring>
#include <string_view>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_event_record.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint32_t kCedHead = 12;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t align8(uint32_t n) { return (n + 7) & ~7u; }

}  // namespace

std::vector<uint8_t> ev_build_record(const ev_rec_in& in) {
  using namespace vkevr;
  // Sizes of the values held by pointer, each 8-aligned inside the data area.
  std::vector<uint32_t> vsize(in.count, 0);
  std::vector<qk_data_type_t> vtype(in.count);
  uint32_t area = 0;
  for (uint32_t i = 0; i < in.count; ++i) {
    vtype[i] = in.entries[i].type;
    if (!cu_dtc_is_pointer_1(vtype[i])) continue;
    uint32_t sz = 0;
    // A value that cannot be sized becomes QK_NONE here. It takes no room in the data area, and
    // the second pass leaves its slot at 0.
    if (qk_pmsg_size_conv_protocol_value_1(vtype[i], &in.entries[i].value, &sz) != 0) {
      vtype[i] = QK_NONE;
      continue;
    }
    vsize[i] = sz;
    // Each value starts on a multiple of 8. Sizes 5 and 12 give 0 to 5 and 8 to 20, and the final
    // rounding makes the area 24.
    area = align8(area) + sz;
  }
  area = align8(area);

  uint32_t fixed = uint32_t(kEntries + kEntrySize * in.count);
  uint32_t data_off = fixed;
  uint32_t text_off = data_off + area;
  // Texts: class name, node name, attribute names.
  std::string_view cls = in.class_name ? in.class_name : "";
  std::string_view node = (!in.v16 && in.node_name) ? std::string_view(in.node_name) : "";
  uint32_t pos = text_off;
  uint32_t cls_at = pos;
  pos += uint32_t(cls.size()) + 1;
  // Offset 0 is the record's own head, so it can stand for "no node name" and is tested that way
  // before the name is copied.
  uint32_t node_at = 0;
  if (!in.v16 && in.node_name) {
    node_at = pos;
    pos += uint32_t(node.size()) + 1;
  }
  std::vector<uint32_t> name_at(in.count);
  for (uint32_t i = 0; i < in.count; ++i) {
    name_at[i] = pos;
    pos += uint32_t(std::strlen(in.entries[i].name ? in.entries[i].name : "")) + 1;
  }
  pos = align8(pos);
  // Error data.
  uint32_t ced_body = 0, nargs = 0, err_at = pos;
  if (in.ced) {
    ced_body = qk::get_h32(in.ced);
    uint32_t toff = qk::get_h32(in.ced + 4);
    nargs = qk::get_h32(in.ced + 8);
    // The count is tested first, so the product cannot overflow. The argument table must be
    // exactly 16 bytes for each argument, with at least one byte of text after it; otherwise the
    // caller gets an empty vector.
    if (nargs > 8 || toff != 16 * nargs || ced_body < toff + 1) return {};
    pos += ced_body;
  }
  uint32_t ffdc_at = kNone;
  if (in.ffdc && in.ffdc[0]) {
    pos = align8(pos);
    ffdc_at = pos;
    pos += uint32_t(std::strlen(in.ffdc)) + 1;
  }
  uint32_t total = align8(pos);

  // The zero fill matters: padding stays 0, and the class, node and attribute names are copied
  // without their terminators, which are already there.
  std::vector<uint8_t> r(total, 0);
  uint8_t* p = r.data();
  qk::put_h32(p + qorp::kRspLength, total);
  qk::put_h32(p + qorp::kRspCode, in.code);
  qk::put_h32(p + qorp::kRspId, kNone);
  qk::put_h32(p + qorp::kRspComplete, 0);
  qk::put_h32(p + kRegId, in.reg_id);
  qk::put_h32(p + kDataOff, area ? data_off : kNone);
  qk::put_h32(p + kDataLen, area);
  qk::put_h32(p + qorp::kRspV16, in.v16 ? 0 : kNone);
  qk::put_h32(p + qorp::kRspError, in.error);
  qk::put_h32(p + qorp::kRspFfdc, ffdc_at);
  qk::put_h32(p + qorp::kRspMsg, kNone);
  qk::put_h32(p + qorp::kRspArgs, kNone);
  qk::put_h32(p + qorp::kRspArgCount, 0);
  qk::put_h32(p + qorp::kRspTrailer, kNone);
  if (in.ced) {
    // Arguments, text and argument strings, with string offsets rebased to the record.
    std::memcpy(p + err_at, in.ced + kCedHead, ced_body);
    for (uint32_t i = 0; i < nargs; ++i) {
      uint8_t* a = p + err_at + 16 * i;
      // The offset counted from the start of the error data. With that data placed at 200, a
      // stored 40 becomes 240.
      if (qk::get_h32(a) == 5) qk::put_h64(a + 8, qk::get_h64(a + 8) + err_at);
    }
    // The message text follows directly after the argument table.
    qk::put_h32(p + qorp::kRspMsg, err_at + 16 * nargs);
    qk::put_h32(p + qorp::kRspArgs, nargs ? err_at : kNone);
    qk::put_h32(p + qorp::kRspArgCount, nargs);
  }
  if (ffdc_at != kNone) std::memcpy(p + ffdc_at, in.ffdc, std::strlen(in.ffdc) + 1);

  qk::put_h32(p + kFlags, in.flags);
  // Without a handle the record carries one with all fields 0.
  static const qk_resource_handle_t zero{};
  const qk_resource_handle_t& h = in.handle ? *in.handle : zero;
  qk::put_h16(p + kHandle, h.header);
  qk::put_h16(p + kHandle + 2, h.field1);
  for (int i = 0; i < 4; ++i) qk::put_h32(p + kHandle + 4 + 4 * i, h.id[i]);
  qk::put_h32(p + kClassName, cls_at);
  qk::put_h32(p + kNodeName, node_at);
  qk::put_h64(p + kTimeSec, uint64_t(in.sec));
  qk::put_h32(p + kTimeUsec, in.usec);
  qk::put_h32(p + kCount, in.count);
  std::memcpy(p + cls_at, cls.data(), cls.size());
  if (node_at) std::memcpy(p + node_at, node.data(), node.size());

  uint32_t at = 0;
  for (uint32_t i = 0; i < in.count; ++i) {
    uint8_t* e = p + kEntries + kEntrySize * i;
    const char* nm = in.entries[i].name ? in.entries[i].name : "";
    std::memcpy(p + name_at[i], nm, std::strlen(nm));
    qk::put_h32(e + kEName, name_at[i]);
    qk::put_h32(e + kEId, in.entries[i].id);
    qk::put_h32(e + kEType, uint32_t(vtype[i]));
    qk::put_h32(e + kEZero, 0);
    if (vtype[i] == QK_NONE || vtype[i] == QK_UNKNOWN) continue;  // slot stays 0
    if (!cu_dtc_is_pointer_1(vtype[i])) {
      uint8_t slot[8];
      std::memcpy(slot, &in.entries[i].value, 8);
      // Eight bytes of the union were copied, but these types define only four. The rest is
      // cleared so that no leftover bytes reach the record.
      if (vtype[i] == QK_INT32 || vtype[i] == QK_UINT32 || vtype[i] == QK_FLOAT32)
        std::memset(slot + 4, 0, 4);
      std::memcpy(e + kEValue, slot, 8);
      continue;
    }
    // The same rounding as in the sizing pass, so that each value lands in the room counted for
    // it.
    at = align8(at);
    uint32_t used = 0;
    if (qk_pmsg_build_conv_protocol_value_1(vtype[i], &in.entries[i].value, p + data_off, area, at,
                                            e + kEValue, &used) != 0) {
      // The entry falls back to QK_NONE with value 0. As `at` is not advanced by this value, the
      // next one takes its place and the area still suffices.
      qk::put_h32(e + kEType, QK_NONE);
      std::memset(e + kEValue, 0, 8);
      continue;
    }
    at += used;
  }
  return r;
}
