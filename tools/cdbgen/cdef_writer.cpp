// Writes the class-definition file of one class: the class section with its tables and areas,
// the manager section, the variable-class sections and the map section.
#include <cstring>
#include <map>

#include "common/qk/codec.h"
#include "qord/cdb/cdb_layout.h"
#include "tools/cdbgen/class_source.h"

namespace cdbgen {

namespace {

using Bytes = std::vector<uint8_t>;

void pad8(Bytes& b) {
  while (b.size() % 8) b.push_back(0);
}

uint32_t append(Bytes& area, const Bytes& obj) {
  pad8(area);
  uint32_t off = uint32_t(area.size());
  area.insert(area.end(), obj.begin(), obj.end());
  return off;
}

bool is_pointer(qk_data_type_t t) { return t >= QK_CHAR_PTR; }
bool is_array(qk_data_type_t t) { return t >= QK_INT32_ARRAY && t <= QK_SD_PTR_ARRAY; }
qk_data_type_t base_of(qk_data_type_t t) {
  return is_array(t) ? qk_data_type_t(t - QK_INT32_ARRAY + QK_INT32) : t;
}

// The string area: texts (each once) and the objects that values of pointer types point to.
class Strings {
 public:
  uint32_t text(const std::string& s) {
    auto it = texts_.find(s);
    if (it != texts_.end()) return it->second;
    uint32_t off = uint32_t(b_.size());
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
    texts_[s] = off;
    return off;
  }
  uint32_t object(const Bytes& obj) { return append(b_, obj); }
  Bytes& bytes() { return b_; }

 private:
  Bytes b_;
  std::map<std::string, uint32_t> texts_;
};

// The 8-byte form of a value of `type`; pointer types become string-area offsets.
uint64_t encode_value(const Value& v, qk_data_type_t type, Strings& str) {
  if (!v.present) return is_pointer(type) ? cdb::kNone : 0;
  switch (type) {
    case QK_INT32:
      return uint32_t(int32_t(v.i));
    case QK_UINT32:
      return uint32_t(v.u);
    case QK_INT64:
      return uint64_t(v.i);
    case QK_UINT64:
      return v.u;
    case QK_FLOAT32: {
      float f = float(v.f);
      uint32_t w;
      std::memcpy(&w, &f, 4);
      return w;
    }
    case QK_FLOAT64: {
      uint64_t w;
      std::memcpy(&w, &v.f, 8);
      return w;
    }
    case QK_CHAR_PTR:
      return str.text(v.s);
    case QK_BINARY_PTR:
    case QK_SBS_PTR: {
      qk::Writer w;
      w.le32(uint32_t(v.bytes.size()));
      w.bytes(v.bytes.data(), v.bytes.size());
      return str.object(w.take());
    }
    default:
      break;
  }
  if (is_array(type)) {
    // Elements first, so that nested objects do not split the array.
    std::vector<uint64_t> elems;
    for (const auto& e : v.elems) elems.push_back(encode_value(e, base_of(type), str));
    qk::Writer w;
    w.le32(uint32_t(elems.size()));
    w.le32(0);
    for (uint64_t e : elems) w.le64(e);
    return str.object(w.take());
  }
  return cdb::kNone;
}

class ClassWriter {
 public:
  ClassWriter(const ClassDef& c) : c_(c) {}

  Bytes build() {
    // Tables (record-relative references into the areas are filled as the areas grow).
    Bytes tables[cdb::kTabCount];
    for (int k = 0; k < 2; ++k) {
      for (const auto& a : c_.pattrs[k])
        pattr(tables[k == 0 ? cdb::kTabClassPers : cdb::kTabRsrcPers], a);
      for (const auto& a : c_.dattrs[k])
        dattr(tables[k == 0 ? cdb::kTabClassDyn : cdb::kTabRsrcDyn], a);
      for (const auto& a : c_.actions[k])
        action(tables[k == 0 ? cdb::kTabClassAct : cdb::kTabRsrcAct], a);
    }
    for (const auto& e : c_.errors) errdef(tables[cdb::kTabErr], e);
    uint32_t args[cdb::kArgCount];
    for (int i = 0; i < cdb::kArgCount; ++i) args[i] = sd_ref(c_.args[i]);
    uint32_t name = str_.text(c_.name);

    Bytes out(cdb::kClsHeadSize, 0);
    uint8_t* h = out.data();
    qk::put_le32(h + cdb::kClsProps, c_.props);
    qk::put_le32(h + cdb::kClsNameOff, name);
    qk::put_le32(h + cdb::kClsText2Off, cdb::kNone);
    for (int i = 0; i < cdb::kArgCount; ++i) qk::put_le32(h + cdb::class_arg_field(i), args[i]);
    uint16_t locator = 0xFFFF;
    for (const auto& a : c_.pattrs[1])
      if (!c_.locator.empty() && a.name == c_.locator) locator = uint16_t(a.id);
    qk::put_le16(h + cdb::kClsId, c_.id);
    qk::put_le16(h + cdb::kClsDescMsg, c_.desc);
    qk::put_le16(h + cdb::kClsDisplayMsg, c_.display);
    qk::put_le16(h + cdb::kClsLocator, locator);

    for (int t = 0; t < cdb::kTabCount; ++t) {
      size_t n = tables[t].size() / cdb::table_record_size(t);
      uint32_t off = cdb::kNone;
      if (n) off = append(out, tables[t]);
      qk::put_le32(out.data() + cdb::class_table_field(t), off);
      qk::put_le16(out.data() + cdb::class_count_field(t), uint16_t(n));
    }
    Bytes* areas[cdb::kAreaCount] = {&area_a_, &area_b_, &area_c_, &area_d_};
    for (int a = 0; a < cdb::kAreaCount; ++a) {
      uint32_t off = cdb::kNone;
      pad8(*areas[a]);
      if (!areas[a]->empty()) off = append(out, *areas[a]);
      qk::put_le32(out.data() + cdb::class_area_field(a), off);
      qk::put_le32(out.data() + cdb::class_area_size_field(a), uint32_t(areas[a]->size()));
    }
    pad8(out);
    qk::put_le32(out.data() + cdb::kClsStrings, uint32_t(out.size()));
    Bytes& s = str_.bytes();
    out.insert(out.end(), s.begin(), s.end());
    pad8(out);
    return out;
  }

 private:
  uint32_t varieties(const Varieties& v) {
    if (v.ranges.empty()) return cdb::kNone;
    auto it = var_memo_.find(v.ranges);
    if (it != var_memo_.end()) return it->second;
    qk::Writer w;
    w.le32(0);
    w.le32(uint32_t(v.ranges.size()));
    for (auto [a, b] : v.ranges) {
      w.le32(a);
      w.le32(b);
    }
    uint32_t off = append(area_a_, w.take());
    var_memo_[v.ranges] = off;
    return off;
  }

  uint32_t vv_ref(const std::string& name) {
    if (name.empty()) return cdb::kNone;
    auto it = vv_memo_.find(name);
    if (it != vv_memo_.end()) return it->second;
    const VvList* vv = nullptr;
    for (const auto& x : c_.vvs)
      if (x.name == name) vv = &x;
    if (!vv) return cdb::kNone;
    std::vector<std::pair<uint64_t, uint64_t>> vals;
    for (const auto& e : vv->entries) {
      uint64_t lo = encode_value(e.low, vv->base, str_);
      // A pointer-typed high value is not read; store the low one's offset.
      uint64_t hi = is_pointer(vv->base) ? lo : encode_value(e.high, vv->base, str_);
      vals.push_back({lo, hi});
    }
    qk::Writer w;
    w.le32(0);
    w.le32(uint32_t(vv->entries.size()));
    for (size_t i = 0; i < vv->entries.size(); ++i) {
      w.le64(vals[i].first);
      w.le64(vals[i].second);
      w.le16(vv->entries[i].label);
      w.zeros(6);
    }
    uint32_t off = append(area_d_, w.take());
    vv_memo_[name] = off;
    return off;
  }

  uint32_t sd_ref(const std::string& name) {
    if (name.empty()) return cdb::kNone;
    auto it = sd_memo_.find(name);
    if (it != sd_memo_.end()) return it->second;
    const SdDef* sd = nullptr;
    for (const auto& x : c_.sds)
      if (x.name == name) sd = &x;
    if (!sd) return cdb::kNone;
    std::vector<uint32_t> names, vvs;
    for (const auto& e : sd->elements) {
      names.push_back(str_.text(e.name));
      vvs.push_back(vv_ref(e.vv));
    }
    qk::Writer w;
    w.le32(0);
    w.le32(uint32_t(sd->elements.size()));
    for (size_t i = 0; i < sd->elements.size(); ++i) {
      const auto& e = sd->elements[i];
      w.le32(names[i]);
      w.le32(0);
      w.le32(uint32_t(e.type));
      w.le16(e.display);
      w.le16(e.desc);
      w.le32(vvs[i]);
      w.le32(0);
      w.le32(0);
      w.le16(vvs[i] != cdb::kNone ? 1 : 0);
      w.le16(0);
    }
    uint32_t off = append(area_c_, w.take());
    sd_memo_[name] = off;
    return off;
  }

  void pattr(Bytes& t, const PAttr& a) {
    uint8_t r[cdb::kPattrSize] = {};
    qk::put_le32(r + cdb::kPaProps, a.props);
    qk::put_le32(r + cdb::kPaName, str_.text(a.name));
    qk::put_le16(r + cdb::kPaDescMsg, a.desc);
    qk::put_le16(r + cdb::kPaDisplayMsg, a.display);
    qk::put_le16(r + cdb::kPaGroupMsg, a.group);
    qk::put_le16(r + cdb::kPaGroupId, a.group_id);
    qk::put_le64(r + cdb::kPaDefault, encode_value(a.def, a.type, str_));
    qk::put_le32(r + cdb::kPaId, a.id);
    qk::put_le32(r + cdb::kPaType, uint32_t(a.type));
    qk::put_le32(r + cdb::kPaVarieties, varieties(a.var));
    qk::put_le32(r + cdb::kPaValid, vv_ref(a.vv));
    qk::put_le32(r + cdb::kPaSd, sd_ref(a.sd));
    t.insert(t.end(), r, r + sizeof r);
  }

  void dattr(Bytes& t, const DAttr& a) {
    uint8_t r[cdb::kDattrSize] = {};
    qk::put_le32(r + cdb::kDaProps, a.props);
    qk::put_le32(r + cdb::kDaName, str_.text(a.name));
    qk::put_le64(r + cdb::kDaInitial, encode_value(a.init, a.type, str_));
    qk::put_le64(r + cdb::kDaMin, encode_value(a.min, a.type, str_));
    qk::put_le64(r + cdb::kDaMax, encode_value(a.max, a.type, str_));
    qk::put_le32(r + cdb::kDaVarieties, varieties(a.var));
    qk::put_le32(r + cdb::kDaValid, vv_ref(a.vv));
    qk::put_le32(r + cdb::kDaSd, sd_ref(a.sd));
    qk::put_le32(r + cdb::kDaEventExpr, a.event.empty() ? cdb::kNone : str_.text(a.event));
    qk::put_le32(r + cdb::kDaRearmExpr, a.rearm.empty() ? cdb::kNone : str_.text(a.rearm));
    qk::put_le32(r + cdb::kDaType, uint32_t(a.type));
    qk::put_le32(r + cdb::kDaVarType, a.var_type);
    qk::put_le16(r + cdb::kDaDescMsg, a.desc);
    qk::put_le16(r + cdb::kDaDisplayMsg, a.display);
    qk::put_le16(r + cdb::kDaGroupMsg, a.group);
    qk::put_le16(r + cdb::kDaGroupId, a.group_id);
    qk::put_le32(r + cdb::kDaId, a.id);
    qk::put_le16(r + cdb::kDaExprDescMsg, a.expr_desc);
    qk::put_le16(r + cdb::kDaRearmDescMsg, a.rearm_desc);
    t.insert(t.end(), r, r + sizeof r);
  }

  void action(Bytes& t, const Action& a) {
    uint8_t r[cdb::kActionSize] = {};
    qk::put_le32(r + cdb::kAcId, a.id);
    qk::put_le32(r + cdb::kAcProps, a.props);
    qk::put_le16(r + cdb::kAcDescMsg, a.desc);
    qk::put_le16(r + cdb::kAcDisplayMsg, a.display);
    qk::put_le16(r + cdb::kAcConfirmMsg, a.confirm);
    qk::put_le16(r + cdb::kAcTimeout, a.timeout);
    qk::put_le32(r + cdb::kAcPermissions, a.permissions);
    qk::put_le32(r + cdb::kAcName, str_.text(a.name));
    qk::put_le32(r + cdb::kAcVarieties, varieties(a.var));
    qk::put_le32(r + cdb::kAcInput, sd_ref(a.in));
    qk::put_le32(r + cdb::kAcResponse, sd_ref(a.out));
    t.insert(t.end(), r, r + sizeof r);
  }

  void errdef(Bytes& t, const ErrDef& e) {
    uint8_t r[cdb::kErrDefSize] = {};
    qk::put_le32(r + cdb::kEdName, str_.text(e.name));
    qk::put_le32(r + cdb::kEdVarieties, varieties(e.var));
    qk::put_le32(r + cdb::kEdSd, sd_ref(e.sd));
    t.insert(t.end(), r, r + sizeof r);
  }

  const ClassDef& c_;
  Strings str_;
  Bytes area_a_, area_b_, area_c_, area_d_;
  std::map<std::vector<std::pair<uint32_t, uint32_t>>, uint32_t> var_memo_;
  std::map<std::string, uint32_t> vv_memo_, sd_memo_;
};

Bytes manager_section(const Manager& m) {
  Bytes out(cdb::kRmHeadSize, 0);
  qk::put_le32(out.data() + cdb::kRmNameOff, 0);
  out.insert(out.end(), m.name.begin(), m.name.end());
  out.push_back(0);
  pad8(out);
  return out;
}

Bytes varclass_section(const ClassDef& c, const VarClass& v) {
  Bytes strs;
  uint32_t name = uint32_t(strs.size());
  strs.insert(strs.end(), v.name.begin(), v.name.end());
  strs.push_back(0);
  uint32_t compat = cdb::kNone;
  if (!v.compat.empty()) {
    compat = uint32_t(strs.size());
    strs.insert(strs.end(), v.compat.begin(), v.compat.end());
    strs.push_back(0);
  }
  pad8(strs);
  Bytes out(cdb::kVcHeadSize, 0);
  qk::put_le16(out.data() + cdb::kVcObserve, v.observe);
  qk::put_le16(out.data() + cdb::kVcReport, v.report);
  qk::put_le32(out.data() + cdb::kVcName, name);
  qk::put_le32(out.data() + cdb::kVcCompat, compat);
  qk::put_le32(out.data() + cdb::kVcCount, uint32_t(v.members.size()));
  qk::put_le32(out.data() + cdb::kVcAreaSize, uint32_t(strs.size()));
  out.insert(out.end(), strs.begin(), strs.end());
  for (uint32_t m : v.members) {
    uint8_t w[4];
    qk::put_le32(w, (uint32_t(c.id) << 16) | m);
    out.insert(out.end(), w, w + 4);
  }
  pad8(out);
  return out;
}

Bytes map_section(const Manager& m, const ClassDef& c) {
  Bytes out(cdb::kCmHeadSize, 0);
  qk::put_le16(out.data() + cdb::kCmClassId, c.id);
  qk::put_le32(out.data() + cdb::kCmCatOff, 0);
  qk::put_le32(out.data() + cdb::kCmCatBase, uint32_t(cdb::kCmHeadSize));
  qk::put_le16(out.data() + cdb::kCmMsgSet, m.set);
  qk::put_le16(out.data() + cdb::kCmFirstKey, m.first_key);
  qk::put_le16(out.data() + cdb::kCmLastKey, m.last_key);
  out.insert(out.end(), m.catalog.begin(), m.catalog.end());
  out.push_back(0);
  pad8(out);
  return out;
}

}  // namespace

std::vector<uint8_t> build_cdef(const Source& src, const ClassDef& cls) {
  std::vector<std::pair<uint32_t, Bytes>> sections;
  sections.push_back({cdb::DSECT_CLASS, ClassWriter(cls).build()});
  sections.push_back({cdb::DSECT_RSRC_MGR, manager_section(src.mgr)});
  for (const auto& v : cls.varclasses)
    sections.push_back({cdb::DSECT_VAR_CLASS, varclass_section(cls, v)});
  sections.push_back({cdb::DSECT_CMMAP, map_section(src.mgr, cls)});

  size_t table = cdb::kHeaderSize;
  size_t data = table + cdb::kDsectSize * sections.size();
  size_t total = data;
  for (const auto& s : sections) total += s.second.size();
  Bytes out(total, 0);
  uint8_t* p = out.data();
  qk::put_le32(p + cdb::kHdrLength, uint32_t(total - 4));
  qk::put_le32(p + cdb::kHdrFormat, cdb::kFormat);
  qk::put_le32(p + cdb::kHdrDsectCount, uint32_t(sections.size()));
  qk::put_le16(p + cdb::kHdrMaxClassId, cls.id);
  for (const auto& s : sections) {
    qk::put_le32(p + table + cdb::kDsType, s.first);
    qk::put_le32(p + table + cdb::kDsOffset, uint32_t(data));
    qk::put_le32(p + table + cdb::kDsLength, uint32_t(s.second.size()));
    std::memcpy(p + data, s.second.data(), s.second.size());
    table += cdb::kDsectSize;
    data += s.second.size();
  }
  qk::put_le32(p + cdb::kHdrChecksum, cdb::input_checksum(p, out.size()));
  return out;
}

}  // namespace cdbgen
