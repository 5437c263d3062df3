// The probe: which values of one variable can make an expression true.
//
// Each subexpression gets two sets of the variable's values: those for which it may be true and
// those for which it may be false. A comparison of the variable with constants gives exact
// sets; anything the probe cannot see through (another variable, arithmetic, a wildcard
// pattern, a parameter) may be true or false for every value. "and", "or" and "not" combine the
// sets, so the result never leaves out a value for which the expression can hold.
//
// An array variable is taken element by element: the set holds the element values for which a
// resource whose array holds that element can match (the node ids of NodeIDs, say).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_expr_internal.h"

namespace cu_expr_impl {

namespace {

using i128 = __int128;
constexpr uint64_t kMaxValues = 4096;

// A set of values of one domain: integer intervals, or discrete keys (texts, handles, binaries,
// floats as their bits) with a complement flag.
struct PSet {
  bool co = false;
  std::vector<std::pair<i128, i128>> iv;
  std::vector<std::string> keys;
};

class Probe {
 public:
  Probe(const cu_expr* e, uint32_t var) : v_(e), var_(var) {}

  // Finds the variable's type; false when the expression does not name it plainly.
  bool setup() {
    for (uint32_t k = 0; k < v_.e->n_vars; ++k) {
      const XVar& x = v_.vars[k];
      if (x.id == var_ && x.nfields == 0) {
        type_ = x.base_type;
        et_ = base_type(type_);
        is_array_ = type_is_array(type_);
        integer_ = et_ == QK_INT32 || et_ == QK_UINT32 || et_ == QK_INT64 || et_ == QK_UINT64;
        if (et_ == QK_INT32) {
          lo_ = INT32_MIN;
          hi_ = INT32_MAX;
        } else if (et_ == QK_UINT32) {
          lo_ = 0;
          hi_ = UINT32_MAX;
        } else if (et_ == QK_INT64) {
          lo_ = INT64_MIN;
          hi_ = INT64_MAX;
        } else {
          lo_ = 0;
          hi_ = UINT64_MAX;
        }
        return true;
      }
    }
    return false;
  }

  int run(PSet* out) {
    PSet t, f;
    walk(v_.e->root, &t, &f);
    *out = t;
    return err_;
  }

  int32_t type_ = QK_UNKNOWN;
  int32_t et_ = QK_UNKNOWN;
  bool is_array_ = false;
  bool integer_ = false;
  i128 lo_ = 0, hi_ = 0;
  int err_ = 0;

  PSet all() const {
    PSet s;
    if (integer_) {
      s.iv.push_back({lo_, hi_});
    } else {
      s.co = true;
    }
    return s;
  }
  PSet none() const { return PSet{}; }

  PSet complement(const PSet& a) const {
    PSet s;
    if (!integer_) {
      s.co = !a.co;
      s.keys = a.keys;
      return s;
    }
    i128 next = lo_;
    bool open = true;  // values from `next` on are not yet covered
    for (const auto& r : a.iv) {
      if (r.first > next) s.iv.push_back({next, r.first - 1});
      if (r.second >= hi_) {
        open = false;
        break;
      }
      next = r.second + 1;
    }
    if (open && next <= hi_) s.iv.push_back({next, hi_});
    return s;
  }

  // Sorts and joins overlapping ranges. Ranges that only touch stay apart, so that single
  // values stay single values (qord reads a pair of one or two node ids as such).
  static void normalize(std::vector<std::pair<i128, i128>>* iv) {
    std::sort(iv->begin(), iv->end());
    std::vector<std::pair<i128, i128>> out;
    for (const auto& r : *iv) {
      if (!out.empty() && r.first <= out.back().second) {
        out.back().second = std::max(out.back().second, r.second);
      } else {
        out.push_back(r);
      }
    }
    *iv = std::move(out);
  }
  static std::vector<std::string> key_union(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b) {
    std::vector<std::string> out;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  }
  static std::vector<std::string> key_inter(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b) {
    std::vector<std::string> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  }
  static std::vector<std::string> key_minus(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b) {
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  }

  PSet unite(const PSet& a, const PSet& b) const {
    PSet s;
    if (integer_) {
      s.iv = a.iv;
      s.iv.insert(s.iv.end(), b.iv.begin(), b.iv.end());
      normalize(&s.iv);
      return s;
    }
    if (!a.co && !b.co) {
      s.keys = key_union(a.keys, b.keys);
    } else if (a.co && b.co) {
      s.co = true;
      s.keys = key_inter(a.keys, b.keys);
    } else {
      const PSet& c = a.co ? a : b;
      const PSet& p = a.co ? b : a;
      s.co = true;
      s.keys = key_minus(c.keys, p.keys);
    }
    return s;
  }
  PSet intersect(const PSet& a, const PSet& b) const {
    if (integer_) {
      PSet s;
      size_t i = 0, j = 0;
      while (i < a.iv.size() && j < b.iv.size()) {
        i128 lo = std::max(a.iv[i].first, b.iv[j].first);
        i128 hi = std::min(a.iv[i].second, b.iv[j].second);
        if (lo <= hi) s.iv.push_back({lo, hi});
        if (a.iv[i].second < b.iv[j].second) {
          ++i;
        } else {
          ++j;
        }
      }
      return s;
    }
    return complement(unite(complement(a), complement(b)));
  }

  // ---- constants as sets ----------------------------------------------------------------------

  static i128 c128(const XConst& c) { return (c.flags & F_UNSIGNED) ? i128(c.v.u) : i128(c.v.i); }

  // Adds one constant's value to s; false when the probe cannot use it (then the caller gives
  // up on the comparison).
  bool add_const(const XConst& c, PSet* s) {
    if (integer_) {
      if (c.cls != C_NUM) return false;
      i128 x;
      if (c.flags & F_FLOAT) {
        if (!std::isfinite(c.v.f) || std::floor(c.v.f) != c.v.f) return true;  // equals none
        if (c.v.f < -1.8e19 || c.v.f > 1.9e19) return true;
        x = i128(c.v.f);
      } else {
        x = c128(c);
      }
      if (x >= lo_ && x <= hi_) s->iv.push_back({x, x});
      return true;
    }
    std::string key;
    if (!key_of(c, &key)) return false;
    s->keys.push_back(key);
    return true;
  }

  bool key_of(const XConst& c, std::string* key) const {
    switch (et_) {
      case QK_FLOAT32:
      case QK_FLOAT64: {
        if (c.cls != C_NUM) return false;
        double d = (c.flags & F_FLOAT) ? c.v.f : double(c128(c));
        if (et_ == QK_FLOAT32) d = float(d);
        if (d == 0) d = 0;  // one key for -0 and 0
        if (std::isnan(d)) return false;
        key->assign(reinterpret_cast<const char*>(&d), sizeof d);
        return true;
      }
      case QK_CHAR_PTR:
      case QK_BINARY_PTR:
        if (c.cls != C_STR) return false;
        key->assign(v_.str(c), c.len);
        return true;
      case QK_RSRC_HANDLE_PTR: {
        qk_resource_handle_t h;
        if (c.cls == C_HND) {
          decode_handle(v_.bytes + c.v.off, &h);
        } else if (c.cls != C_STR || !parse_handle(v_.str(c), c.len, &h)) {
          return false;
        }
        uint8_t raw[20];
        encode_handle(h, raw);
        key->assign(reinterpret_cast<const char*>(raw), 20);
        return true;
      }
      default:
        return false;
    }
  }

  // The set of the values a constant operand stands for; false when it cannot be used.
  bool const_set(uint32_t n, PSet* s, uint64_t* count) {
    const XNode& x = v_.nodes[n];
    *s = PSet{};
    if (x.op == OP_CONST) {
      *count = 1;
      return add_const(v_.consts[x.a], s) && finish(s);
    }
    if (x.op == OP_NODEID) {
      uint64_t id = 0;
      *count = 1;
      if (!integer_ || !node_id(v_.e, &id)) return false;
      if (i128(id) >= lo_ && i128(id) <= hi_) s->iv.push_back({i128(id), i128(id)});
      return true;
    }
    if (x.op != OP_ARRAY) return false;
    const XArray& a = v_.arrays[x.a];
    *count = a.total;
    for (uint32_t k = 0; k < a.n; ++k) {
      const XItem& it = v_.items[a.first + k];
      if (it.kind == IT_RANGE) {
        if (!integer_) return false;
        i128 lo = std::max(c128(v_.consts[it.c0]), lo_);
        i128 hi = std::min(c128(v_.consts[it.c1]), hi_);
        if (lo <= hi) s->iv.push_back({lo, hi});
      } else if (it.kind == IT_NODEID) {
        uint64_t id = 0;
        if (!integer_ || !node_id(v_.e, &id)) return false;
        if (i128(id) >= lo_ && i128(id) <= hi_) s->iv.push_back({i128(id), i128(id)});
      } else if (!add_const(v_.consts[it.c0], s)) {
        return false;
      }
    }
    return finish(s);
  }
  bool finish(PSet* s) const {
    if (integer_) {
      normalize(&s->iv);
    } else {
      std::sort(s->keys.begin(), s->keys.end());
      s->keys.erase(std::unique(s->keys.begin(), s->keys.end()), s->keys.end());
    }
    return true;
  }

  bool is_target(uint32_t n) const {
    const XNode& x = v_.nodes[n];
    if (x.op != OP_VAR) return false;
    const XVar& var = v_.vars[x.a];
    return var.id == var_ && var.nfields == 0 && var.view == 0;
  }

  // ---- the walk -------------------------------------------------------------------------------

  void walk(uint32_t n, PSet* t, PSet* f) {
    const XNode& x = v_.nodes[n];
    switch (x.op) {
      case OP_AND:
      case OP_OR: {
        walk(v_.kids[x.a], t, f);
        for (uint32_t k = 1; k < x.b; ++k) {
          PSet t2, f2;
          walk(v_.kids[x.a + k], &t2, &f2);
          if (x.op == OP_AND) {
            *t = intersect(*t, t2);
            *f = unite(*f, f2);
          } else {
            *t = unite(*t, t2);
            *f = intersect(*f, f2);
          }
        }
        return;
      }
      case OP_NOT:
        walk(x.a, f, t);
        return;
      case OP_VAR:
        if (is_target(n) && integer_ && !is_array_) {
          PSet zero;
          zero.iv.push_back({0, 0});
          if (0 < lo_ || 0 > hi_) zero.iv.clear();
          *t = complement(zero);
          *f = zero;
          return;
        }
        break;
      default:
        if (op_is_compare(x.op)) {
          compare(x, t, f);
          return;
        }
        break;
    }
    *t = all();
    *f = all();
  }

  void compare(const XNode& x, PSet* t, PSet* f) {
    *t = all();
    *f = all();
    uint8_t op = x.op;
    uint32_t k = kNone;
    if (is_target(x.a)) {
      k = x.b;
    } else if (is_target(x.b)) {
      k = x.a;
      switch (op) {  // the variable on the right: turn the comparison round
        case OP_LT:
          op = OP_GT;
          break;
        case OP_LE:
          op = OP_GE;
          break;
        case OP_GT:
          op = OP_LT;
          break;
        case OP_GE:
          op = OP_LE;
          break;
        case OP_EQ:
        case OP_NE:
        case OP_IN:
        case OP_NOTIN:
          break;
        default:
          return;
      }
    } else {
      return;
    }
    uint8_t kop = v_.nodes[k].op;
    if (kop != OP_CONST && kop != OP_ARRAY && kop != OP_NODEID) return;
    bool k_array = kop == OP_ARRAY;
    PSet s;
    uint64_t count = 0;
    switch (op) {
      case OP_EQ:
      case OP_NE: {
        if (!const_set(k, &s, &count)) return;
        PSet yes, no;
        if (is_array_) {
          yes = s;  // every element of an equal array is one of the constants
          no = all();
        } else if (k_array && count != 1) {
          yes = none();  // a single value never equals an array of another length
          no = all();
        } else {
          yes = s;
          no = complement(s);
        }
        *t = op == OP_EQ ? yes : no;
        *f = op == OP_EQ ? no : yes;
        return;
      }
      case OP_IN:
      case OP_NOTIN:
      case OP_SUBSET: {
        if (!const_set(k, &s, &count)) return;
        PSet yes = s, no = complement(s);
        if (op == OP_SUBSET && is_array_) no = all();
        *t = op == OP_NOTIN ? no : yes;
        *f = op == OP_NOTIN ? yes : no;
        return;
      }
      case OP_MATCH: {
        if (kop != OP_CONST) return;
        const XConst& c = v_.consts[v_.nodes[k].a];
        if (c.cls != C_STR || glob_has_meta(v_.str(c), c.len)) return;
        if (!const_set(k, &s, &count)) return;  // a pattern without wildcards is equality
        *t = s;
        *f = complement(s);
        return;
      }
      case OP_LT:
      case OP_LE:
      case OP_GT:
      case OP_GE: {
        if (!integer_ || is_array_ || kop != OP_CONST) return;
        const XConst& c = v_.consts[v_.nodes[k].a];
        if (c.cls != C_NUM) return;
        // The integers x with x op c.
        i128 bound;
        bool lower_side = op == OP_LT || op == OP_LE;  // x below the constant
        if (c.flags & F_FLOAT) {
          double d = c.v.f;
          if (!std::isfinite(d)) return;
          double r = lower_side ? (op == OP_LT ? std::ceil(d) - 1 : std::floor(d))
                                : (op == OP_GT ? std::floor(d) + 1 : std::ceil(d));
          if (r < -1.8e19) r = -1.8e19;
          if (r > 1.9e19) r = 1.9e19;
          bound = i128(r);
        } else {
          i128 v = c128(c);
          bound = op == OP_LT ? v - 1 : op == OP_GT ? v + 1 : v;
        }
        PSet yes;
        if (lower_side) {
          i128 hi = std::min(bound, hi_);
          if (lo_ <= hi) yes.iv.push_back({lo_, hi});
        } else {
          i128 lo = std::max(bound, lo_);
          if (lo <= hi_) yes.iv.push_back({lo, hi_});
        }
        *t = yes;
        *f = complement(yes);
        return;
      }
      default:
        return;
    }
  }

  View v_;
  uint32_t var_;
};

void put_int(int32_t et, i128 x, qk_value_t* out) {
  memset(out, 0, sizeof *out);
  switch (et) {
    case QK_INT32:
      out->val_int32 = int32_t(x);
      break;
    case QK_UINT32:
      out->val_uint32 = uint32_t(x);
      break;
    case QK_INT64:
      out->val_int64 = int64_t(x);
      break;
    default:
      out->val_uint64 = uint64_t(x);
      break;
  }
}

}  // namespace

}  // namespace cu_expr_impl

using namespace cu_expr_impl;

extern "C" {

static int cu_probe_expr_1_body(const cu_expr_t* compiled, int form, uint32_t variable,
                                cu_probe_result_t** result, const cu_expr_mem_t* /*mem*/) {
  Call call("cu_probe_expr_1");
  if (!result) return fail(CU_EXPR_EINVAL, -1);
  *result = nullptr;
  if (!expr_ok(compiled)) return fail(CU_EXPR_EBADEXPR, -1);
  bool values = form == CU_PROBE_VALUES;

  Probe p(compiled, variable);
  PSet set;
  bool named = p.setup();
  if (named) {
    if (p.et_ == QK_SD_PTR) return fail(CU_EXPR_EOPERAND, -1);
    try {
      p.run(&set);
    } catch (const std::bad_alloc&) {
      return fail(CU_EXPR_ENOMEM, -1);
    }
  } else {
    set.co = true;  // the expression does not restrict the variable
  }

  // Integer sets that hold both ends of the domain are written as the gaps between their
  // ranges, with the complement flag.
  bool co = set.co;
  std::vector<std::pair<__int128, __int128>> iv = set.iv;
  if (named && p.integer_) {
    co = false;
    if (!iv.empty() && iv.front().first == p.lo_ && iv.back().second == p.hi_) {
      co = true;
      iv = p.complement(set).iv;
    }
  }

  // Count what the result holds and how many bytes its texts, binaries and handles take.
  uint64_t entries = 0;
  size_t extra = 0;
  if (named && p.integer_) {
    for (const auto& r : iv) {
      if (values) {
        entries += uint64_t(r.second - r.first) + 1;
        if (entries > kMaxValues) return fail(CU_EXPR_ELIMIT, -1);
      } else {
        entries += 2;
      }
    }
  } else {
    entries = uint64_t(set.keys.size()) * (values ? 1 : 2);
    for (const auto& k : set.keys) {
      if (p.et_ == QK_CHAR_PTR) extra += k.size() + 1;
      if (p.et_ == QK_BINARY_PTR) extra += (sizeof(qk_binary_t) + k.size() + 7) & ~size_t(7);
      if (p.et_ == QK_RSRC_HANDLE_PTR) extra += sizeof(qk_resource_handle_t) + 4;
    }
  }
  size_t head = sizeof(cu_probe_result_t) + size_t(entries) * sizeof(qk_value_t);
  head = (head + 7) & ~size_t(7);
  auto* r = static_cast<cu_probe_result_t*>(calloc(1, head + extra + 8));
  if (!r) return fail(CU_EXPR_ENOMEM, -1);
  r->complement = co ? 1 : 0;
  int32_t et = named ? p.et_ : QK_UNKNOWN;
  r->data_type =
      named ? qk_data_type_t(type_is_array(et) ? et : et + QK_INT32_ARRAY - QK_INT32) : QK_UNKNOWN;
  if (named && (et < QK_INT32 || et > QK_SD_PTR)) r->data_type = QK_UNKNOWN;
  uint8_t* data = reinterpret_cast<uint8_t*>(r) + head;
  uint32_t n = 0;
  if (named && p.integer_) {
    for (const auto& iv1 : iv) {
      if (values) {
        for (__int128 x = iv1.first; x <= iv1.second; ++x) put_int(et, x, &r->values[n++]);
      } else {
        put_int(et, iv1.first, &r->values[n++]);
        put_int(et, iv1.second, &r->values[n++]);
      }
    }
  } else {
    std::vector<const std::string*> keys;
    for (const auto& k : set.keys) keys.push_back(&k);
    if (et == QK_FLOAT32 || et == QK_FLOAT64) {
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
        double x, y;
        memcpy(&x, a->data(), 8);
        memcpy(&y, b->data(), 8);
        return x < y;
      });
    }
    for (const std::string* k : keys) {
      qk_value_t v;
      memset(&v, 0, sizeof v);
      if (et == QK_FLOAT32 || et == QK_FLOAT64) {
        double d;
        memcpy(&d, k->data(), 8);
        if (et == QK_FLOAT32) {
          v.val_float32 = float(d);
        } else {
          v.val_float64 = d;
        }
      } else if (et == QK_CHAR_PTR) {
        memcpy(data, k->data(), k->size());
        data[k->size()] = 0;
        v.ptr_char = reinterpret_cast<char*>(data);
        data += k->size() + 1;
      } else if (et == QK_BINARY_PTR) {
        data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(data) + 7) & ~uintptr_t(7));
        auto* b = reinterpret_cast<qk_binary_t*>(data);
        b->length = uint32_t(k->size());
        memcpy(b->data, k->data(), k->size());
        v.ptr_binary = b;
        data += (sizeof(qk_binary_t) + k->size() + 7) & ~size_t(7);
      } else if (et == QK_RSRC_HANDLE_PTR) {
        data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(data) + 3) & ~uintptr_t(3));
        auto* h = reinterpret_cast<qk_resource_handle_t*>(data);
        decode_handle(reinterpret_cast<const uint8_t*>(k->data()), h);
        v.ptr_rsrc_handle = h;
        data += sizeof(qk_resource_handle_t);
      }
      r->values[n++] = v;
      if (!values) r->values[n++] = v;
    }
  }
  r->count = n;
  *result = r;
  return 0;
}

int cu_probe_expr_1(const cu_expr_t* compiled, int form, uint32_t variable,
                    cu_probe_result_t** result, const cu_expr_mem_t* mem) {
  try {
    return cu_probe_expr_1_body(compiled, form, variable, result, mem);
  } catch (const std::exception&) {
    return fail(CU_EXPR_ENOMEM, -1);  // out of memory in a container of the call
  }
}

}  // extern "C"
