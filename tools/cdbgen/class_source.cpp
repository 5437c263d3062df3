#include "tools/cdbgen/class_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/rmf/core/rm_types.h"
#include "qord/cdb/cdb_layout.h"

namespace cdbgen {

namespace {

struct Word {
  std::string key;  // empty for a plain word
  std::string val;  // raw (quotes kept)
};

struct Failure {
  std::string msg;
};

[[noreturn]] void fail(const std::string& msg) { throw Failure{msg}; }

// Splits a line into words; "#" at the start of a word begins a comment. Quotes and braces
// keep blanks inside one word.
std::vector<Word> split_words(const std::string& line) {
  std::vector<Word> out;
  size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= n || line[i] == '#') break;
    std::string raw;
    bool quoted = false;
    int depth = 0;
    while (i < n) {
      char c = line[i];
      if (quoted) {
        raw += c;
        if (c == '\\' && i + 1 < n) {
          raw += line[++i];
        } else if (c == '"') {
          quoted = false;
        }
        ++i;
        continue;
      }
      if (depth == 0 && (c == ' ' || c == '\t' || c == '\r')) break;
      if (c == '"') quoted = true;
      if (c == '{') ++depth;
      if (c == '}') --depth;
      raw += c;
      ++i;
    }
    if (quoted) fail("unterminated quoted text");
    if (depth != 0) fail("unbalanced braces");
    Word w;
    size_t eq = std::string::npos;
    if (!raw.empty() && raw[0] != '"' && raw[0] != '{') eq = raw.find('=');
    if (eq != std::string::npos) {
      w.key = raw.substr(0, eq);
      w.val = raw.substr(eq + 1);
    } else {
      w.val = raw;
    }
    out.push_back(std::move(w));
  }
  return out;
}

bool is_quoted(const std::string& raw) {
  return raw.size() >= 2 && raw.front() == '"' && raw.back() == '"';
}

std::string unquote(const std::string& raw) {
  if (!is_quoted(raw)) return raw;
  std::string s;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
    s += raw[i];
  }
  return s;
}

uint64_t parse_uint(const std::string& t, uint64_t max, const char* what) {
  if (t.empty() || t[0] == '-') fail(std::string("bad ") + what + " '" + t + "'");
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, 0);
  if (errno || *end || v > max) fail(std::string("bad ") + what + " '" + t + "'");
  return v;
}

int64_t parse_int(const std::string& t, int64_t min, int64_t max, const char* what) {
  errno = 0;
  char* end = nullptr;
  if (t.empty()) fail(std::string("bad ") + what);
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (errno || *end || v < min || v > max) fail(std::string("bad ") + what + " '" + t + "'");
  return v;
}

uint16_t parse_u16(const std::string& t, const char* what) {
  return uint16_t(parse_uint(t, 0xFFFF, what));
}

const std::map<std::string, qk_data_type_t>& type_names() {
  static const std::map<std::string, qk_data_type_t> m = {
      {"unknown", QK_UNKNOWN},
      {"none", QK_NONE},
      {"int32", QK_INT32},
      {"uint32", QK_UINT32},
      {"int64", QK_INT64},
      {"uint64", QK_UINT64},
      {"float32", QK_FLOAT32},
      {"float64", QK_FLOAT64},
      {"char_ptr", QK_CHAR_PTR},
      {"binary_ptr", QK_BINARY_PTR},
      {"rsrc_handle_ptr", QK_RSRC_HANDLE_PTR},
      {"sd_ptr", QK_SD_PTR},
      {"sbs_ptr", QK_SBS_PTR},
      {"int32_array", QK_INT32_ARRAY},
      {"uint32_array", QK_UINT32_ARRAY},
      {"int64_array", QK_INT64_ARRAY},
      {"uint64_array", QK_UINT64_ARRAY},
      {"float32_array", QK_FLOAT32_ARRAY},
      {"float64_array", QK_FLOAT64_ARRAY},
      {"char_ptr_array", QK_CHAR_PTR_ARRAY},
      {"binary_ptr_array", QK_BINARY_PTR_ARRAY},
      {"rsrc_handle_ptr_array", QK_RSRC_HANDLE_PTR_ARRAY},
      {"sd_ptr_array", QK_SD_PTR_ARRAY},
  };
  return m;
}

qk_data_type_t parse_type(const std::string& t) {
  qk_data_type_t ty;
  if (!type_by_name(t, &ty)) fail("unknown data type '" + t + "'");
  return ty;
}

bool is_array(qk_data_type_t t) { return t >= QK_INT32_ARRAY && t <= QK_SD_PTR_ARRAY; }
qk_data_type_t base_of(qk_data_type_t t) {
  return is_array(t) ? qk_data_type_t(t - QK_INT32_ARRAY + QK_INT32) : t;
}

// Splits "a,b,c" at commas outside quotes and braces.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < s.size())
        cur += s[++i];
      else if (c == '"')
        quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  for (auto& x : out) {
    size_t a = x.find_first_not_of(" \t"), b = x.find_last_not_of(" \t");
    x = a == std::string::npos ? "" : x.substr(a, b - a + 1);
  }
  return out;
}

Value parse_value(const std::string& raw, qk_data_type_t type) {
  Value v;
  v.present = true;
  v.type = type;
  if (is_array(type)) {
    if (raw.size() < 2 || raw.front() != '{' || raw.back() != '}')
      fail("array value must be {...}: '" + raw + "'");
    std::string inner = raw.substr(1, raw.size() - 2);
    if (inner.find_first_not_of(" \t") != std::string::npos)
      for (const auto& e : split_commas(inner)) v.elems.push_back(parse_value(e, base_of(type)));
    return v;
  }
  switch (type) {
    case QK_INT32:
      v.i = parse_int(raw, INT32_MIN, INT32_MAX, "int32 value");
      break;
    case QK_UINT32:
      v.u = parse_uint(raw, UINT32_MAX, "uint32 value");
      break;
    case QK_INT64:
      v.i = parse_int(raw, INT64_MIN, INT64_MAX, "int64 value");
      break;
    case QK_UINT64:
      v.u = parse_uint(raw, UINT64_MAX, "uint64 value");
      break;
    case QK_FLOAT32:
    case QK_FLOAT64: {
      char* end = nullptr;
      v.f = std::strtod(raw.c_str(), &end);
      if (raw.empty() || *end) fail("bad float value '" + raw + "'");
      break;
    }
    case QK_CHAR_PTR:
      v.s = unquote(raw);
      break;
    case QK_BINARY_PTR:
    case QK_SBS_PTR: {
      // 0x followed by hex digits, or "" for an empty value
      std::string t = unquote(raw);
      if (t.rfind("0x", 0) == 0) t = t.substr(2);
      if (t.size() % 2) fail("binary value needs whole bytes: '" + raw + "'");
      for (size_t k = 0; k < t.size(); k += 2) {
        char b[3] = {t[k], t[k + 1], 0};
        char* end = nullptr;
        long x = std::strtol(b, &end, 16);
        if (*end) fail("bad binary value '" + raw + "'");
        v.bytes.push_back(uint8_t(x));
      }
      break;
    }
    default:
      fail("values of this data type cannot be written in a class source: '" + raw + "'");
  }
  return v;
}

// A variety mask ("0x6": bit v set for variety v) or ranges ("1-3,5").
Varieties parse_varieties(const std::string& t) {
  Varieties out;
  if (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0) {
    uint64_t mask = parse_uint(t, UINT64_MAX, "variety mask");
    for (uint32_t v = 0; v < 64; ++v) {
      if (!(mask >> v & 1)) continue;
      if (!out.ranges.empty() && out.ranges.back().second + 1 == v)
        out.ranges.back().second = v;
      else
        out.ranges.push_back({v, v});
    }
    return out;
  }
  for (const auto& part : split_commas(t)) {
    size_t dash = part.find('-');
    uint32_t a = uint32_t(parse_uint(part.substr(0, dash), UINT32_MAX, "variety"));
    uint32_t b = dash == std::string::npos
                     ? a
                     : uint32_t(parse_uint(part.substr(dash + 1), UINT32_MAX, "variety"));
    if (b < a) fail("variety range '" + part + "' runs backwards");
    out.ranges.push_back({a, b});
  }
  return out;
}

// The manager's attribute property word onto the database's bits.
uint32_t map_rm_word(uint32_t w) {
  if (w & ~talm_rmf::RM_PROP_ALL) fail("property word has bits beyond 0x3f");
  uint32_t p = 0;
  if (w & talm_rmf::RM_PROP_PUBLIC) p |= cdb::kPattrPublic;
  if (w & talm_rmf::RM_PROP_SELECTABLE) p |= cdb::kPattrSelectable;
  if (w & talm_rmf::RM_PROP_REQD_FOR_DEFINE) p |= cdb::kPattrReqdForDefine;
  if (w & talm_rmf::RM_PROP_OPTION_FOR_DEFINE) p |= cdb::kPattrOptionForDefine;
  if (w & talm_rmf::RM_PROP_INVAL_FOR_DEFINE) p |= cdb::kPattrInvalForDefine;
  if (w & talm_rmf::RM_PROP_READ_ONLY) p |= cdb::kPattrReadOnly;
  return p;
}

uint32_t parse_flags(const std::string& t, const std::map<std::string, uint32_t>& names,
                     const char* what) {
  uint32_t p = 0;
  if (t.empty()) return 0;
  for (const auto& n : split_commas(t)) {
    auto it = names.find(n);
    if (it == names.end()) fail(std::string("unknown ") + what + " '" + n + "'");
    p |= it->second;
  }
  return p;
}

const std::map<std::string, uint32_t> kClassFlags = {
    {"reserved", cdb::kClassReserved},
    {"has_rsrc_insts", cdb::kClassHasRsrcInsts},
    {"has_ctrl_interface", cdb::kClassHasCtrlInterface},
    {"can_define_undefine", cdb::kClassCanDefineUndefine},
    {"invoke_phase0", cdb::kClassInvokePhase0},
    {"invoke_phase1", cdb::kClassInvokePhase1},
    {"perfmon_supported", cdb::kClassPerfmonSupported},
    {"has_constraints", cdb::kClassHasConstraints},
    {"qor_elects_coord", cdb::kClassQorElectsCoord},
    {"mtype_subdivided", cdb::kClassMtypeSubdivided},
    {"mtype_centralized", cdb::kClassMtypeCentralized},
    {"mtype_globalized", cdb::kClassMtypeGlobalized},
};
const std::map<std::string, uint32_t> kPattrFlags = {
    {"read_only", cdb::kPattrReadOnly},
    {"reqd_for_define", cdb::kPattrReqdForDefine},
    {"inval_for_define", cdb::kPattrInvalForDefine},
    {"option_for_define", cdb::kPattrOptionForDefine},
    {"selectable", cdb::kPattrSelectable},
    {"public", cdb::kPattrPublic},
};
const std::map<std::string, uint32_t> kDattrFlags = {{"public", cdb::kDattrPublic}};
const std::map<std::string, uint32_t> kActionFlags = {{"long_running", cdb::kActionLongRunning},
                                                      {"public", cdb::kActionPublic}};

uint32_t parse_var_type(const std::string& t) {
  if (t == "counter" || t == "Counter") return 0;
  if (t == "quantity" || t == "Quantity") return 1;
  if (t == "state" || t == "State") return 2;
  if (t == "quantum" || t == "Quantum") return 3;
  fail("unknown variable type '" + t + "'");
}

int scope_index(const std::string& t) {
  if (t == "class") return 0;
  if (t == "resource") return 1;
  fail("expected 'class' or 'resource', not '" + t + "'");
}

class Parser {
 public:
  Parser(Source* out) : src_(out) {}

  void line(const std::vector<Word>& w) {
    if (w.empty()) return;
    if (!w[0].key.empty()) fail("statement must begin with a keyword");
    const std::string& kw = w[0].val;
    if (block_ == kSd) return sd_line(w);
    if (block_ == kVv) return vv_line(w);
    if (kw == "manager") return manager(w);
    if (!have_manager_) fail("the source must begin with 'manager'");
    if (kw == "class") return klass(w);
    if (!cls_) fail("'" + kw + "' outside a class");
    if (kw == "sd") return sd_begin(w);
    if (kw == "vv") return vv_begin(w);
    if (kw == "pattr") return pattr(w);
    if (kw == "dattr") return dattr(w);
    if (kw == "action") return action(w);
    if (kw == "error") return error(w);
    if (kw == "args") return args(w);
    if (kw == "varclass") return varclass(w);
    fail("unknown statement '" + kw + "'");
  }

  void finish() {
    if (block_ != kNone) fail("missing 'end'");
    if (cls_) finish_class();
    if (!have_manager_) fail("no 'manager' statement");
    if (src_->classes.empty()) fail("no class");
  }

 private:
  enum Block { kNone, kSd, kVv };

  // Options of a statement; every key must be consumed.
  struct Opts {
    std::map<std::string, std::string> kv;
    std::string take(const std::string& k) {
      auto it = kv.find(k);
      if (it == kv.end()) return {};
      std::string v = it->second;
      kv.erase(it);
      return v;
    }
    bool has(const std::string& k) const { return kv.count(k) != 0; }
    void done() {
      if (!kv.empty()) fail("unknown option '" + kv.begin()->first + "'");
    }
  };

  static Opts opts_of(const std::vector<Word>& w, size_t from, std::vector<std::string>* plain) {
    Opts o;
    for (size_t i = from; i < w.size(); ++i) {
      if (w[i].key.empty()) {
        if (!plain) fail("unexpected word '" + w[i].val + "'");
        plain->push_back(w[i].val);
        continue;
      }
      if (o.kv.count(w[i].key)) fail("option '" + w[i].key + "' given twice");
      o.kv[w[i].key] = w[i].val;
    }
    return o;
  }

  void manager(const std::vector<Word>& w) {
    if (have_manager_) fail("second 'manager' statement");
    std::vector<std::string> plain;
    Opts o = opts_of(w, 1, &plain);
    if (plain.size() != 1) fail("usage: manager <name> catalog=<file> set=<n> keys=<first>-<last>");
    Manager& m = src_->mgr;
    m.name = plain[0];
    m.catalog = unquote(o.take("catalog"));
    if (m.catalog.empty()) fail("manager needs catalog=");
    std::string set = o.take("set");
    if (set.empty()) fail("manager needs set=");
    m.set = parse_u16(set, "message set");
    std::string keys = o.take("keys");
    size_t dash = keys.find('-');
    if (dash == std::string::npos) fail("manager needs keys=<first>-<last>");
    m.first_key = parse_u16(keys.substr(0, dash), "class key");
    m.last_key = parse_u16(keys.substr(dash + 1), "class key");
    if (m.last_key < m.first_key) fail("class key range runs backwards");
    o.done();
    have_manager_ = true;
  }

  void klass(const std::vector<Word>& w) {
    if (cls_) finish_class();
    std::vector<std::string> plain;
    Opts o = opts_of(w, 1, &plain);
    if (plain.size() != 1) fail("usage: class <name> id=<n> props=<flags>");
    for (const auto& c : src_->classes)
      if (c.name == plain[0]) fail("class '" + plain[0] + "' defined twice");
    src_->classes.emplace_back();
    cls_ = &src_->classes.back();
    cls_->name = plain[0];
    cls_->line = line_no_;
    std::string id = o.take("id");
    if (id.empty()) fail("class needs id=");
    uint64_t v = parse_uint(id, 0x1FFE, "class id");
    cls_->id = uint16_t(v);
    for (const auto& c : src_->classes)
      if (&c != cls_ && c.id == cls_->id) fail("class id " + id + " used twice");
    cls_->props = parse_flags(o.take("props"), kClassFlags, "class property");
    cls_->locator = o.take("locator");
    if (o.has("desc")) cls_->desc = parse_u16(o.take("desc"), "message number");
    if (o.has("display")) cls_->display = parse_u16(o.take("display"), "message number");
    o.done();
  }

  void finish_class() {
    ClassDef& c = *cls_;
    auto sd_known = [&](const std::string& n) {
      if (n.empty()) return;
      for (const auto& s : c.sds)
        if (s.name == n) return;
      fail("class " + c.name + ": unknown structured-data definition '" + n + "'");
    };
    for (int k = 0; k < 2; ++k) {
      for (const auto& a : c.pattrs[k]) sd_known(a.sd);
      for (const auto& a : c.dattrs[k]) sd_known(a.sd);
      for (const auto& a : c.actions[k]) {
        sd_known(a.in);
        sd_known(a.out);
      }
    }
    for (const auto& e : c.errors) sd_known(e.sd);
    for (const auto& a : c.args) sd_known(a);
    if (!c.locator.empty()) {
      bool found = false;
      for (const auto& a : c.pattrs[1]) found |= a.name == c.locator;
      if (!found)
        fail("class " + c.name + ": locator '" + c.locator + "' is no resource attribute");
    }
    cls_ = nullptr;
  }

  const VvList* find_vv(const std::string& n) const {
    for (const auto& v : cls_->vvs)
      if (v.name == n) return &v;
    return nullptr;
  }

  void sd_begin(const std::vector<Word>& w) {
    if (w.size() != 2 || !w[1].key.empty()) fail("usage: sd <name>");
    for (const auto& s : cls_->sds)
      if (s.name == w[1].val) fail("structured-data definition '" + w[1].val + "' defined twice");
    cls_->sds.push_back(SdDef{w[1].val, {}});
    block_ = kSd;
  }

  void sd_line(const std::vector<Word>& w) {
    if (w[0].val == "end" && w.size() == 1) {
      block_ = kNone;
      return;
    }
    std::vector<std::string> plain;
    Opts o = opts_of(w, 0, &plain);
    if (plain.size() != 2) fail("usage: <element> <type> [display=] [desc=] [vv=]");
    SdElement e;
    e.name = plain[0];
    e.type = parse_type(plain[1]);
    if (o.has("display")) e.display = parse_u16(o.take("display"), "message number");
    if (o.has("desc")) e.desc = parse_u16(o.take("desc"), "message number");
    e.vv = o.take("vv");
    if (!e.vv.empty()) check_vv(e.vv, e.type);
    o.done();
    cls_->sds.back().elements.push_back(std::move(e));
  }

  void check_vv(const std::string& name, qk_data_type_t type) {
    const VvList* vv = find_vv(name);
    if (!vv) fail("unknown valid-value list '" + name + "'");
    if (vv->base != base_of(type)) fail("valid-value list '" + name + "' is of another base type");
  }

  void vv_begin(const std::vector<Word>& w) {
    if (w.size() != 3 || !w[1].key.empty() || !w[2].key.empty())
      fail("usage: vv <name> <base type>");
    if (find_vv(w[1].val)) fail("valid-value list '" + w[1].val + "' defined twice");
    VvList v;
    v.name = w[1].val;
    v.base = parse_type(w[2].val);
    if (is_array(v.base)) fail("a valid-value list takes the base type, not an array type");
    cls_->vvs.push_back(std::move(v));
    block_ = kVv;
  }

  void vv_line(const std::vector<Word>& w) {
    if (w[0].val == "end" && w.size() == 1) {
      block_ = kNone;
      return;
    }
    std::vector<std::string> plain;
    Opts o = opts_of(w, 0, &plain);
    if (plain.empty() || plain.size() > 2) fail("usage: <low> [<high>] [label=<msg>]");
    VvList& v = cls_->vvs.back();
    VvEntry e;
    e.low = parse_value(plain[0], v.base);
    e.high = parse_value(plain.size() == 2 ? plain[1] : plain[0], v.base);
    if (o.has("label")) e.label = parse_u16(o.take("label"), "message number");
    o.done();
    v.entries.push_back(std::move(e));
  }

  uint32_t next_id(const std::string& t, size_t have, const std::string& name) {
    uint32_t id = uint32_t(parse_uint(t, 0xFFFF, "id"));
    if (id != have) fail("'" + name + "' has id " + t + " but is row " + std::to_string(have));
    return id;
  }

  void check_unique(const std::string& name, int k, bool dyn) {
    if (dyn) {
      for (const auto& a : cls_->dattrs[k])
        if (a.name == name) fail("attribute '" + name + "' defined twice");
    } else {
      for (const auto& a : cls_->pattrs[k])
        if (a.name == name) fail("attribute '" + name + "' defined twice");
    }
  }

  void pattr(const std::vector<Word>& w) {
    std::vector<std::string> plain;
    Opts o = opts_of(w, 1, &plain);
    if (plain.size() != 4) fail("usage: pattr class|resource <id> <name> <type> [options]");
    int k = scope_index(plain[0]);
    PAttr a;
    a.id = next_id(plain[1], cls_->pattrs[k].size(), plain[2]);
    a.name = plain[2];
    check_unique(a.name, k, false);
    a.type = parse_type(plain[3]);
    a.sd = o.take("sd");
    if (o.has("default")) a.def = parse_value(o.take("default"), a.type);
    if (o.has("rm") && o.has("props")) fail("give rm= or props=, not both");
    if (o.has("rm"))
      a.props = map_rm_word(uint32_t(parse_uint(o.take("rm"), 0xFF, "property word")));
    if (o.has("props")) a.props = parse_flags(o.take("props"), kPattrFlags, "attribute property");
    if (o.has("var")) a.var = parse_varieties(o.take("var"));
    a.vv = o.take("vv");
    if (!a.vv.empty()) check_vv(a.vv, a.type);
    msgs(o, &a.desc, &a.display, &a.group, &a.group_id);
    o.done();
    cls_->pattrs[k].push_back(std::move(a));
  }

  void msgs(Opts& o, uint16_t* desc, uint16_t* display, uint16_t* group, uint16_t* group_id) {
    if (o.has("desc")) *desc = parse_u16(o.take("desc"), "message number");
    if (o.has("display")) *display = parse_u16(o.take("display"), "message number");
    if (group && o.has("group")) *group = parse_u16(o.take("group"), "message number");
    if (group_id && o.has("groupid")) *group_id = parse_u16(o.take("groupid"), "group id");
  }

  void dattr(const std::vector<Word>& w) {
    std::vector<std::string> plain;
    Opts o = opts_of(w, 1, &plain);
    if (plain.size() != 5)
      fail("usage: dattr class|resource <id> <name> <type> <variable type> [options]");
    int k = scope_index(plain[0]);
    DAttr a;
    a.id = next_id(plain[1], cls_->dattrs[k].size(), plain[2]);
    a.name = plain[2];
    check_unique(a.name, k, true);
    a.type = parse_type(plain[3]);
    a.var_type = parse_var_type(plain[4]);
    a.sd = o.take("sd");
    if (o.has("word") && o.has("props")) fail("give word= or props=, not both");
    if (o.has("word"))
      a.props = parse_uint(o.take("word"), 0xFFFFFFFF, "word") & 1 ? cdb::kDattrPublic : 0u;
    if (o.has("props")) a.props = parse_flags(o.take("props"), kDattrFlags, "attribute property");
    if (o.has("var")) a.var = parse_varieties(o.take("var"));
    a.vv = o.take("vv");
    if (!a.vv.empty()) check_vv(a.vv, a.type);
    bool scalar = a.type >= QK_INT32 && a.type <= QK_FLOAT64;
    for (auto [key, val] :
         {std::pair<const char*, Value*>{"init", &a.init}, {"min", &a.min}, {"max", &a.max}}) {
      if (!o.has(key)) continue;
      if (!scalar) fail(std::string(key) + "= needs a numeric data type");
      *val = parse_value(o.take(key), a.type);
    }
    a.event = unquote(o.take("event"));
    a.rearm = unquote(o.take("rearm"));
    if (o.has("exprdesc")) a.expr_desc = parse_u16(o.take("exprdesc"), "message number");
    if (o.has("rearmdesc")) a.rearm_desc = parse_u16(o.take("rearmdesc"), "message number");
    msgs(o, &a.desc, &a.display, &a.group, &a.group_id);
    o.done();
    cls_->dattrs[k].push_back(std::move(a));
  }

  void action(const std::vector<Word>& w) {
    std::vector<std::string> plain;
    Opts o = opts_of(w, 1, &plain);
    if (plain.size() != 3) fail("usage: action class|resource <id> <name> [options]");
    int k = scope_index(plain[0]);
    Action a;
    a.id = next_id(plain[1], cls_->actions[k].size(), plain[2]);
    a.name = plain[2];
    for (const auto& x : cls_->actions[k])
      if (x.name == a.name) fail("action '" + a.name + "' defined twice");
    a.in = o.take("in");
    a.out = o.take("out");
    if (o.has("word") && o.has("props")) fail("give word= or props=, not both");
    if (o.has("word"))
      a.props =
          parse_uint(o.take("word"), 0xFFFFFFFF, "word") & 1 ? uint32_t(cdb::kActionPublic) : 0u;
    if (o.has("props")) a.props = parse_flags(o.take("props"), kActionFlags, "action property");
    if (o.has("var")) a.var = parse_varieties(o.take("var"));
    if (o.has("timeout")) a.timeout = parse_u16(o.take("timeout"), "time-out");
    if (o.has("permissions"))
      a.permissions = uint32_t(parse_uint(o.take("permissions"), UINT32_MAX, "permissions"));
    if (o.has("confirm")) a.confirm = parse_u16(o.take("confirm"), "message number");
    msgs(o, &a.desc, &a.display, nullptr, nullptr);
    o.done();
    cls_->actions[k].push_back(std::move(a));
  }

  void error(const std::vector<Word>& w) {
    std::vector<std::string> plain;
    Opts o = opts_of(w, 1, &plain);
    if (plain.size() != 1) fail("usage: error <name> [sd=] [var=]");
    ErrDef e;
    e.name = plain[0];
    e.sd = o.take("sd");
    if (o.has("var")) e.var = parse_varieties(o.take("var"));
    o.done();
    cls_->errors.push_back(std::move(e));
  }

  void args(const std::vector<Word>& w) {
    static const char* names[5] = {"define", "undefine", "online", "offline", "reset"};
    if (w.size() != 3 || !w[1].key.empty() || !w[2].key.empty())
      fail("usage: args <command> <definition>");
    for (int i = 0; i < 5; ++i) {
      if (w[1].val != names[i]) continue;
      if (!cls_->args[i].empty()) fail(std::string("arguments of ") + names[i] + " given twice");
      cls_->args[i] = w[2].val;
      return;
    }
    fail("unknown command '" + w[1].val + "'");
  }

  void varclass(const std::vector<Word>& w) {
    std::vector<std::string> plain;
    Opts o = opts_of(w, 1, &plain);
    if (plain.size() != 1) fail("usage: varclass <name> observe=<s> report=<s> members=<attr>,...");
    VarClass v;
    v.name = plain[0];
    for (const auto& x : cls_->varclasses)
      if (x.name == v.name) fail("variable class '" + v.name + "' defined twice");
    v.compat = o.take("compat");
    std::string obs = o.take("observe"), rep = o.take("report");
    if (obs.empty() || rep.empty()) fail("varclass needs observe= and report=");
    v.observe = parse_u16(obs, "observation interval");
    v.report = parse_u16(rep, "reporting interval");
    std::string members = o.take("members");
    if (members.empty()) fail("varclass needs members=");
    for (const auto& m : split_commas(members)) {
      bool is_class = m.rfind("class:", 0) == 0;
      std::string n = is_class ? m.substr(6) : m;
      const auto& table = cls_->dattrs[is_class ? 0 : 1];
      uint32_t pos = UINT32_MAX;
      for (size_t i = 0; i < table.size(); ++i)
        if (table[i].name == n) pos = uint32_t(i);
      if (pos == UINT32_MAX)
        fail("variable class member '" + m + "' is no dynamic attribute (define it first)");
      if (pos > 0x7FFF) fail("variable class member position too large");
      v.members.push_back(pos | (is_class ? cdb::kVcMemberClassAttr : 0));
    }
    o.done();
    cls_->varclasses.push_back(std::move(v));
  }

 public:
  int line_no_ = 0;

 private:
  Source* src_;
  ClassDef* cls_ = nullptr;
  bool have_manager_ = false;
  Block block_ = kNone;
};

}  // namespace

bool type_by_name(const std::string& name, qk_data_type_t* out) {
  std::string n = name;
  for (auto& c : n) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (n.rfind("qk_", 0) == 0) n = n.substr(3);
  auto it = type_names().find(n);
  if (it == type_names().end()) return false;
  *out = it->second;
  return true;
}

bool parse_source(const std::string& text, const std::string& file, Source* out, std::string* err) {
  *out = Source{};
  Parser p(out);
  std::istringstream in(text);
  std::string line;
  try {
    while (std::getline(in, line)) {
      ++p.line_no_;
      // A line ending in a backslash goes on with the next one.
      while (!line.empty() && line.back() == '\\') {
        line.pop_back();
        std::string more;
        if (!std::getline(in, more)) break;
        ++p.line_no_;
        // A list broken after a comma goes on without a blank.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = more.find_first_not_of(" \t");
        more = lead == std::string::npos ? "" : more.substr(lead);
        line += (!line.empty() && line.back() == ',') ? more : " " + more;
      }
      p.line(split_words(line));
    }
    p.finish();
  } catch (const Failure& f) {
    if (err) *err = file + ":" + std::to_string(p.line_no_) + ": " + f.msg;
    return false;
  }
  return true;
}

std::string id_map_lines(const Source& src) {
  std::string s;
  for (const auto& c : src.classes) s += c.name + " " + std::to_string(c.id) + "\n";
  return s;
}

}  // namespace cdbgen
