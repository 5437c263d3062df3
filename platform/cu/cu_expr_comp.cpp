// The expression compiler: a hand-written lexer and a recursive-descent parser that resolve
// names through the caller's callback, check operand types, and lay the result out as one
// compact block (cu_expr_internal.h).
//
// Recursion is bounded by the nesting limit (parentheses, "!" and unary signs each count one
// level); chains of && and || become one node with a child list, so long selections stay
// shallow; every node's depth is checked as it is made, so nothing that walks a compiled
// expression can recurse deeper than CU_EXPR_MAX_DEPTH.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/cu/cu_expr_internal.h"
#include "platform/cu/cu_node.h"

namespace cu_expr_impl {

namespace {

// Turns expression text into a single memory block that holds a header followed by typed sections.
// Parser pulls one token at a time from Lexer, and its grammar methods, one per precedence level,
// append to the vectors in Builder and refer to entries by index, because the vectors move as they
// grow. A grammar method returns a node index, or kNone once an error is recorded, and the first
// error is the one reported. After a successful parse cu_comp_expr_1 counts what the root reaches,
// assigns section offsets and copies the vectors into the block. cu_free_expr_1 later releases it
// with the function stored in its header.
enum Tok : uint8_t {
  T_END,
  T_NAME,
  T_INT,
  T_FLOAT,
  T_STRING,
  T_PARAM,
  T_NODEID,
  T_LP,
  T_RP,
  T_LB,
  T_RB,
  T_COMMA,
  T_DOTDOT,
  T_DOT,
  T_CMP,  // comparison, tok.op says which
  T_AND,
  T_OR,
  T_NOT,
  T_PLUS,
  T_MINUS,
  T_STAR,
  T_SLASH,
  T_PERCENT,
};

// Which value fields count depends on t: op for T_CMP, u and hex for T_INT, f for T_FLOAT, s for
// T_STRING and T_PARAM. The others may still hold values of an earlier token. pos and len locate
// the token in the source text, from which names are copied.
struct Token {
  Tok t = T_END;
  uint8_t op = 0;
  bool hex = false;
  uint32_t pos = 0;
  uint32_t len = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;  // decoded string; name of a parameter
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on a pointer and a length and checks each index against n_, so it does not depend on a
// terminator. i_ moves only in take() and over blanks, so a failed token leaves it at the token's
// start.
class Lexer {
 public:
  Lexer(const char* text, size_t len, bool suffixes) : s_(text), n_(len), suffixes_(suffixes) {}

  // Reads the next token into *t; on failure returns the error code and sets *err_pos.
  int next(Token* t, uint32_t* err_pos) {
    while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
    t->pos = uint32_t(i_);
    t->s.clear();
    t->hex = false;
    if (i_ >= n_) {
      t->t = T_END;
      t->len = 0;
      return 0;
    }
    char c = s_[i_];
    // One character of lookahead, zero at the end of the text, is enough to choose between
    // operators such as ">", ">=" and "><".
    char d = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
    if (is_name_start(c)) return name(t);
    // A dot starts a number only before a digit: ".5" is a float, while the dot in "a.b" becomes
    // T_DOT and ".." becomes T_DOTDOT.
    if (is_digit(c) || (c == '.' && is_digit(d))) return number(t, err_pos);
    if (c == '"' || c == '\'') return string(t, err_pos);
    if (c == '$') {
      if (!is_name_start(d)) {
        *err_pos = uint32_t(i_);
        return CU_EXPR_ECHAR;
      }
      size_t j = i_ + 1;
      while (j < n_ && is_name_char(s_[j])) ++j;
      t->t = T_PARAM;
      t->s.assign(s_ + i_ + 1, j - i_ - 1);
      return take(t, j - i_);
    }
    switch (c) {
      case '(':
        t->t = T_LP;
        return take(t, 1);
      case ')':
        t->t = T_RP;
        return take(t, 1);
      case '{':
        t->t = T_LB;
        return take(t, 1);
      case '}':
        t->t = T_RB;
        return take(t, 1);
      case ',':
        t->t = T_COMMA;
        return take(t, 1);
      case '+':
        t->t = T_PLUS;
        return take(t, 1);
      case '-':
        t->t = T_MINUS;
        return take(t, 1);
      case '*':
        t->t = T_STAR;
        return take(t, 1);
      case '/':
        t->t = T_SLASH;
        return take(t, 1);
      case '%':
        t->t = T_PERCENT;
        return take(t, 1);
      case '.':
        if (d == '.') {
          t->t = T_DOTDOT;
          return take(t, 2);
        }
        t->t = T_DOT;
        return take(t, 1);
      case '=':
        if (d == '=') return cmp(t, OP_EQ, 2);
        if (d == '~') return cmp(t, OP_REGEX, 2);
        break;
      case '!':
        if (d == '=') return cmp(t, OP_NE, 2);
        if (d == '~') return cmp(t, OP_NREGEX, 2);
        t->t = T_NOT;
        return take(t, 1);
      case '<':
        if (d == '=') return cmp(t, OP_LE, 2);
        return cmp(t, OP_LT, 1);
      case '>':
        if (d == '=') return cmp(t, OP_GE, 2);
        if (d == '<') return cmp(t, OP_NOTIN, 2);
        return cmp(t, OP_GT, 1);
      case '?':
        if (d == '=') return cmp(t, OP_MATCH, 2);
        break;
      case '|':
        if (d == '|') {
          t->t = T_OR;
          return take(t, 2);
        }
        if (d == '<') return cmp(t, OP_IN, 2);
        break;
      case '&':
        if (d == '&') {
          t->t = T_AND;
          return take(t, 2);
        }
        if (d == '<') return cmp(t, OP_SUBSET, 2);
        break;
      default:
        break;
    }
    *err_pos = uint32_t(i_);
    return CU_EXPR_ECHAR;
  }

 private:
  int take(Token* t, size_t n) {
    t->len = uint32_t(n);
    i_ += n;
    return 0;
  }
  int cmp(Token* t, uint8_t op, size_t n) {
    t->t = T_CMP;
    t->op = op;
    return take(t, n);
  }
  int name(Token* t) {
    size_t j = i_;
    while (j < n_ && is_name_char(s_[j])) ++j;
    // With suffixes on, "name@PR" is one token, and variable() splits it at the "@". Without them
    // the "@" is left for the next call, which fails with CU_EXPR_ECHAR.
    if (suffixes_ && j < n_ && s_[j] == '@') {
      ++j;
      while (j < n_ && is_name_char(s_[j])) ++j;
    }
    size_t n = j - i_;
    // The comparison covers the whole token, so "__NodeID2" or "__NodeID@P" remains an ordinary
    // name.
    t->t = (n == 8 && memcmp(s_ + i_, "__NodeID", 8) == 0) ? T_NODEID : T_NAME;
    return take(t, n);
  }
  int number(Token* t, uint32_t* err_pos) {
    size_t j = i_;
    *err_pos = uint32_t(i_);
    if (s_[j] == '0' && j + 1 < n_ && (s_[j + 1] == 'x' || s_[j + 1] == 'X')) {
      j += 2;
      size_t start = j;
      uint64_t v = 0;
      while (j < n_ && hex_value(s_[j]) >= 0) {
        // Tests the top four bits before the shift would push them out. Leading zeros therefore do
        // not count against the limit, however many digits are written.
        if (v >> 60) return CU_EXPR_ENUMBER;  // more than 64 bits
        v = (v << 4) | uint64_t(hex_value(s_[j]));
        ++j;
      }
      // A name character directly after the digits is an error, as in 0x1g, and so is a single dot
      // followed by other text. Two dots are let through so that 0x1..0x5 can be a range.
      bool bad_end =
          j < n_ && (is_name_char(s_[j]) || (s_[j] == '.' && j + 1 < n_ && s_[j + 1] != '.'));
      if (j == start || bad_end) {
        return CU_EXPR_ENUMBER;
      }
      t->t = T_INT;
      t->u = v;
      t->hex = true;
      return take(t, j - i_);
    }
    while (j < n_ && is_digit(s_[j])) ++j;
    bool is_float = false;
    // The dot belongs to the number only when a digit follows. In "1..5" the scan stops after 1,
    // leaving ".." for the next token, while "1." is refused further down.
    if (j + 1 < n_ && s_[j] == '.' && is_digit(s_[j + 1])) {
      is_float = true;
      ++j;
      while (j < n_ && is_digit(s_[j])) ++j;
    }
    if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
      size_t k = j + 1;
      if (k < n_ && (s_[k] == '+' || s_[k] == '-')) ++k;
      // The exponent is taken only if it has a digit. For "1e+" j stays on the "e", which the
      // name-character check below then rejects.
      if (k < n_ && is_digit(s_[k])) {
        is_float = true;
        j = k;
        while (j < n_ && is_digit(s_[j])) ++j;
      }
    }
    if (j < n_ && is_name_char(s_[j])) return CU_EXPR_ENUMBER;  // 12abc, 1e
    if (j < n_ && s_[j] == '.' && !(j + 1 < n_ && s_[j + 1] == '.')) return CU_EXPR_ENUMBER;
    if (is_float) {
      double v = 0;
      auto r = std::from_chars(s_ + i_, s_ + j, v);
      // from_chars ignores the locale and takes an explicit end. A value too large for a double is
      // an error here, not infinity.
      if (r.ec != std::errc() || r.ptr != s_ + j || !std::isfinite(v)) return CU_EXPR_ENUMBER;
      t->t = T_FLOAT;
      t->f = v;
      return take(t, j - i_);
    }
    uint64_t v = 0;
    // Plain integers are decimal even with a leading zero: 010 is 10 here, although the same text
    // inside a handle string is read as octal 8.
    auto r = std::from_chars(s_ + i_, s_ + j, v, 10);
    if (r.ec != std::errc() || r.ptr != s_ + j) return CU_EXPR_ENUMBER;
    t->t = T_INT;
    t->u = v;
    return take(t, j - i_);
  }
  int string(Token* t, uint32_t* err_pos) {
    char q = s_[i_];
    size_t j = i_ + 1;
    *err_pos = uint32_t(i_);
    // An escaped quote is consumed together with its backslash inside the loop, so only a bare q
    // ends the string. The other kind of quote needs no escape.
    while (j < n_ && s_[j] != q) {
      char c = s_[j];
      if (c == '\\' && j + 1 < n_) {
        char e = s_[j + 1];
        switch (e) {
          case '\\':
            t->s.push_back('\\');
            j += 2;
            continue;
          case '"':
            t->s.push_back('"');
            j += 2;
            continue;
          case '\'':
            t->s.push_back('\'');
            j += 2;
            continue;
          case 'n':
            t->s.push_back('\n');
            j += 2;
            continue;
          case 't':
            t->s.push_back('\t');
            j += 2;
            continue;
          case 'r':
            t->s.push_back('\r');
            j += 2;
            continue;
          case 'x': {
            // Both hex digits are required: \x41 becomes "A", while \x4g falls through and keeps
            // its backslash like an unknown escape.
            int h1 = j + 2 < n_ ? hex_value(s_[j + 2]) : -1;
            int h2 = j + 3 < n_ ? hex_value(s_[j + 3]) : -1;
            if (h1 >= 0 && h2 >= 0) {
              if (h1 == 0 && h2 == 0) return CU_EXPR_ESTRING;  // strings end at a zero byte
              t->s.push_back(char(h1 * 16 + h2));
              j += 4;
              continue;
            }
            break;
          }
          default:
            break;
        }
        // Any other escape keeps its backslash, so wildcard and regular-expression patterns
        // need no second quoting.
        t->s.push_back('\\');
        t->s.push_back(e);
        j += 2;
        continue;
      }
      t->s.push_back(c);
      ++j;
    }
    // Reached without a closing quote, including when the last character of the text is a
    // backslash. The error position is the opening quote.
    if (j >= n_) return CU_EXPR_ESTRING;
    t->t = T_STRING;
    return take(t, j + 1 - i_);
  }

  const char* s_;
  size_t n_;
  bool suffixes_;
  size_t i_ = 0;
};

// Holds the result while it grows. Entries are linked by index or by offset into bytes, so the
// vectors can be copied into the final block without rewriting links.
struct Builder {
  std::vector<XNode> nodes;
  // Runs parallel to nodes, one entry per node. It serves the depth check during parsing and is
  // not copied into the block.
  std::vector<uint16_t> depth;
  std::vector<uint32_t> kids;
  std::vector<XVar> vars;
  std::vector<XField> fields;
  std::vector<XConst> consts;
  std::vector<XItem> items;
  std::vector<XArray> arrays;
  std::vector<XProg> progs;
  // Pool for strings, encoded handles and regular-expression programs. Its contents are found by
  // offset, since a pointer into it may dangle after the next append.
  std::string bytes;

  // Pads with zero bytes until the offset is a multiple of align. With 5 bytes present and align
  // 4, the data starts at 8.
  uint32_t add_bytes(const void* p, size_t n, size_t align = 1) {
    while (bytes.size() % align) bytes.push_back('\0');
    uint32_t off = uint32_t(bytes.size());
    bytes.append(static_cast<const char*>(p), n);
    return off;
  }
  // The stored length leaves out the final zero byte, so the text can be used either with its
  // length or as a C string.
  uint32_t add_string(const std::string& s) {
    uint32_t off = add_bytes(s.data(), s.size());
    bytes.push_back('\0');
    return off;
  }
};

// Recursive descent, from loosest to tightest: ||, &&, !, comparison, + and -, * / %, sign,
// primary. tok_ is the one token of lookahead, and a method that succeeds leaves it on the first
// token it did not use.
class Parser {
 public:
  Parser(const char* text, size_t len, int kind, cu_expr_name_cb_t cb, void* data)
      : text_(text),
        cb_(cb),
        data_(data),
        lex_(text, len, kind == CU_EXPR_KIND_EVENT || kind == CU_EXPR_KIND_EVENT_QOR) {}

  int run(uint32_t* root) {
    if (!advance()) return err_;
    if (tok_.t == T_END) return error(CU_EXPR_ESYNTAX, tok_.pos);  // nothing to compile
    uint32_t r = parse_or();
    if (r == kNone) return err_;
    // A complete expression followed by more text, such as "a b", is an error at the first token
    // left over.
    if (tok_.t != T_END) return error(CU_EXPR_ESYNTAX, tok_.pos);
    *root = r;
    return 0;
  }
  Builder b;
  uint32_t params = 0;
  bool uses_node_id = false;
  int err_ = 0;
  uint32_t err_pos_ = 0;
  int cb_result_ = 0;
  std::string refused_name_;  // the name the callback refused (CU_EXPR_ENAME)

 private:
  int error(int code, uint32_t pos, int cb_result = 0) {
    // Only the first error is kept, so callers that are unwinding can report again without hiding
    // the original position.
    if (err_ == 0) {
      err_ = code;
      err_pos_ = pos;
      cb_result_ = cb_result;
    }
    return err_;
  }
  uint32_t fail_at(int code, uint32_t pos) {
    error(code, pos);
    return kNone;
  }
  bool advance() {
    uint32_t pos = 0;
    int rc = lex_.next(&tok_, &pos);
    if (rc != 0) {
      error(rc, pos);
      return false;
    }
    return true;
  }

  // ---- nodes ----------------------------------------------------------------------------------
  uint32_t node(uint8_t op, uint8_t cls, uint32_t a, uint32_t a2, uint32_t pos,
                unsigned child_depth) {
    if (b_nodes() >= CU_EXPR_MAX_NODES) return fail_at(CU_EXPR_ELIMIT, pos);
    if (child_depth + 1 > CU_EXPR_MAX_DEPTH) return fail_at(CU_EXPR_EDEPTH, pos);
    b.nodes.push_back(XNode{op, cls, 0, a, a2, pos});
    b.depth.push_back(uint16_t(child_depth + 1));
    return uint32_t(b.nodes.size() - 1);
  }
  size_t b_nodes() const { return b.nodes.size(); }
  unsigned dep(uint32_t n) const { return b.depth[n]; }

  uint32_t add_const(const XConst& c) {
    b.consts.push_back(c);
    return uint32_t(b.consts.size() - 1);
  }
  XConst int_const(uint64_t u, bool hex) {
    XConst c{};
    c.cls = C_NUM;
    c.flags = hex ? F_HEX : 0;
    // Values up to INT64_MAX are stored signed. F_UNSIGNED marks the larger ones, so code that
    // reads v must check the flag first.
    if (u > uint64_t(INT64_MAX)) {
      c.flags |= F_UNSIGNED;
      c.v.u = u;
    } else {
      c.v.i = int64_t(u);
    }
    return c;
  }
  XConst float_const(double f) {
    XConst c{};
    c.cls = C_NUM;
    c.flags = F_FLOAT;
    c.v.f = f;
    return c;
  }
  XConst str_const(const std::string& s) {
    XConst c{};
    c.cls = C_STR;
    c.len = uint32_t(s.size());
    c.v.off = b.add_string(s);
    return c;
  }
  // Negates a numeric constant in place; false when the result does not fit.
  static bool negate(XConst* c) {
    if (c->flags & F_FLOAT) {
      c->v.f = -c->v.f;
      return true;
    }
    __int128 v = (c->flags & F_UNSIGNED) ? __int128(c->v.u) : __int128(c->v.i);
    v = -v;
    if (v < __int128(INT64_MIN) || v > __int128(INT64_MAX)) return false;
    c->flags &= uint8_t(~F_UNSIGNED);
    c->v.i = int64_t(v);
    return true;
  }

  // ---- grammar --------------------------------------------------------------------------------
  uint32_t parse_or() { return parse_chain(T_OR, OP_OR); }
  uint32_t parse_and() { return parse_chain(T_AND, OP_AND); }

  // a op b op c ... as one node; operands that are the same chain are merged into it.
  uint32_t parse_chain(Tok t, uint8_t op) {
    uint32_t first = (op == OP_OR) ? parse_and() : parse_not();
    if (first == kNone || tok_.t != t) return first;
    uint32_t pos = tok_.pos;
    std::vector<uint32_t> list;
    unsigned d = 0;
    auto add = [&](uint32_t n) {
      // For "(a || b) || c" the children a and b are lifted out, giving one node with three
      // children and depth 2, not 3. The inner node stays in nodes without a parent and still
      // counts toward CU_EXPR_MAX_NODES.
      if (b.nodes[n].op == op) {
        const XNode& x = b.nodes[n];
        for (uint32_t k = 0; k < x.b; ++k) {
          uint32_t c = b.kids[x.a + k];
          list.push_back(c);
          d = std::max(d, dep(c));
        }
      } else {
        list.push_back(n);
        d = std::max(d, dep(n));
      }
    };
    add(first);
    while (tok_.t == t) {
      if (!advance()) return kNone;
      uint32_t next = (op == OP_OR) ? parse_and() : parse_not();
      if (next == kNone) return kNone;
      add(next);
    }
    if (list.size() > CU_EXPR_MAX_NODES) return fail_at(CU_EXPR_ELIMIT, pos);
    // The list is appended only after all operands are parsed. Nested chains append their own
    // lists meanwhile, and writing earlier would break up the contiguous run that a and b
    // describe.
    uint32_t first_kid = uint32_t(b.kids.size());
    b.kids.insert(b.kids.end(), list.begin(), list.end());
    return node(op, C_BOOL, first_kid, uint32_t(list.size()), pos, d);
  }

  // Called before recursing, so the limit also protects the parser's own stack: "((((a))))" adds
  // no nodes for its parentheses but does recurse. On an error path leave() may be skipped, since
  // the parse ends there.
  bool enter(uint32_t pos) {
    if (++nest_ > CU_EXPR_MAX_NESTING) {
      error(CU_EXPR_EDEPTH, pos);
      return false;
    }
    return true;
  }
  void leave() { --nest_; }

  // Binds looser than a comparison, so "!a == b" means !(a == b). On the right side of a
  // comparison "!" needs parentheses to parse, and compare() then refuses its C_BOOL result.
  uint32_t parse_not() {
    if (tok_.t != T_NOT) return parse_cmp();
    uint32_t pos = tok_.pos;
    if (!enter(pos) || !advance()) return kNone;
    uint32_t c = parse_not();
    leave();
    if (c == kNone) return kNone;
    return node(OP_NOT, C_BOOL, c, 0, pos, dep(c));
  }

  uint32_t parse_cmp() {
    uint32_t l = parse_sum();
    if (l == kNone || tok_.t != T_CMP) return l;
    uint8_t op = tok_.op;
    uint32_t pos = tok_.pos;
    if (!advance()) return kNone;
    uint32_t r = parse_sum();
    if (r == kNone) return kNone;
    if (tok_.t == T_CMP) return fail_at(CU_EXPR_ESYNTAX, tok_.pos);  // comparisons do not chain
    return compare(op, l, r, pos);
  }

  // The loop makes the operators left-associative: "a - b - c" is (a - b) - c. Each further
  // operator puts the earlier result one level deeper, so a long sum can reach the depth limit.
  uint32_t parse_sum() {
    uint32_t l = parse_product();
    while (l != kNone && (tok_.t == T_PLUS || tok_.t == T_MINUS)) {
      uint8_t op = tok_.t == T_PLUS ? OP_ADD : OP_SUB;
      uint32_t pos = tok_.pos;
      if (!advance()) return kNone;
      uint32_t r = parse_product();
      if (r == kNone) return kNone;
      l = arith(op, l, r, pos);
    }
    return l;
  }

  uint32_t parse_product() {
    uint32_t l = parse_unary();
    while (l != kNone && (tok_.t == T_STAR || tok_.t == T_SLASH || tok_.t == T_PERCENT)) {
      uint8_t op = tok_.t == T_STAR ? OP_MUL : tok_.t == T_SLASH ? OP_DIV : OP_MOD;
      uint32_t pos = tok_.pos;
      if (!advance()) return kNone;
      uint32_t r = parse_unary();
      if (r == kNone) return kNone;
      l = arith(op, l, r, pos);
    }
    return l;
  }

  uint32_t parse_unary() {
    // A sign binds tighter than any binary operator, so "-a * b" is (-a) * b.
    if (tok_.t != T_MINUS && tok_.t != T_PLUS) return parse_primary();
    bool neg = tok_.t == T_MINUS;
    uint32_t pos = tok_.pos;
    if (!enter(pos) || !advance()) return kNone;
    uint32_t c = parse_unary();
    leave();
    if (c == kNone) return kNone;
    uint8_t cls = b.nodes[c].cls;
    if (cls != C_NUM && cls != C_DYN) return fail_at(CU_EXPR_EOPERAND, pos);
    // A plus sign leaves no trace in the result, but its operand must still be a number or a
    // parameter.
    if (!neg) return c;
    if (b.nodes[c].op == OP_CONST) {
      // A signed constant stays a constant (for probes, comparison of forms and counts).
      if (!negate(&b.consts[b.nodes[c].a])) return fail_at(CU_EXPR_ENUMBER, pos);
      b.nodes[c].pos = pos;
      return c;
    }
    return node(OP_NEG, cls, c, 0, pos, dep(c));
  }

  uint32_t parse_primary() {
    // A copy is needed because advance() overwrites tok_ while the value and position of this
    // token are still in use.
    Token t = tok_;
    switch (t.t) {
      case T_INT: {
        if (!advance()) return kNone;
        return node(OP_CONST, C_NUM, add_const(int_const(t.u, t.hex)), 0, t.pos, 0);
      }
      case T_FLOAT: {
        if (!advance()) return kNone;
        return node(OP_CONST, C_NUM, add_const(float_const(t.f)), 0, t.pos, 0);
      }
      case T_STRING: {
        if (!advance()) return kNone;
        return node(OP_CONST, C_STR, add_const(str_const(t.s)), 0, t.pos, 0);
      }
      case T_PARAM: {
        if (!advance()) return kNone;
        uint32_t name = add_const(str_const(t.s));
        // Each occurrence gets the next number from left to right, even if the name repeats: "$x
        // == 1 || $x == 2" has parameters 0 and 1. The name is kept as a string constant whose
        // index goes in the second operand.
        return node(OP_PARAM, C_DYN, params++, name, t.pos, 0);
      }
      case T_NODEID: {
        if (!advance()) return kNone;
        uses_node_id = true;
        return node(OP_NODEID, C_NUM, 0, 0, t.pos, 0);
      }
      case T_NAME:
        return variable();
      case T_LP: {
        if (!enter(t.pos) || !advance()) return kNone;
        uint32_t e = parse_or();
        leave();
        if (e == kNone) return kNone;
        // The error points at the token found in place of the closing parenthesis.
        if (tok_.t != T_RP) return fail_at(CU_EXPR_ESYNTAX, tok_.pos);
        if (!advance()) return kNone;
        // Parentheses make no node, so "-(5)" is still folded into a constant and "(a && b) && c"
        // can still be merged.
        return e;
      }
      case T_LB:
        return array();
      default:
        return fail_at(CU_EXPR_ESYNTAX, t.pos);
    }
  }

  // A name, its suffix and its fields, each resolved through the callback.
  uint32_t variable() {
    Token t = tok_;
    std::string name(text_ + t.pos, t.len);
    cu_validate_data_t out{QK_UNKNOWN, 0};
    // The callback receives the name with its suffix, before the suffix has been checked, so a
    // refused name is reported ahead of a bad suffix.
    if (!resolve(name, CU_EXPR_NO_PARENT, t.pos, &out)) return kNone;
    XVar v{};
    v.id = out.id;
    v.base_type = out.data_type;
    // base_type stays the type of the name itself, while type moves on to that of the last field.
    v.type = out.data_type;
    size_t at = name.find('@');
    std::string base = name.substr(0, at);
    if (at != std::string::npos) {
      std::string suf = name.substr(at + 1);
      if (suf == "P") {
        v.view = 1;
      } else if (suf == "R") {
        v.view = 2;
      } else if (suf == "PR" || suf == "RP") {
        v.view = 3;
      } else {
        return fail_at(CU_EXPR_ESUFFIX, t.pos + uint32_t(at));
      }
    }
    if (cls_of_type(v.type) == C_NONE) return fail_at(CU_EXPR_ETYPE, t.pos);
    v.name_off = b.add_string(base);
    v.name_len = uint32_t(base.size());
    // The fields of one variable sit next to each other in b.fields, so first index and count
    // describe them. Nothing else may append to that vector while the loop below runs.
    v.field_first = uint32_t(b.fields.size());
    if (!advance()) return kNone;
    uint32_t parent = out.id;
    bool over_array = false;  // a field of an array of structured data was taken
    while (tok_.t == T_DOT) {
      if (!advance()) return kNone;
      if (tok_.t != T_NAME) return fail_at(CU_EXPR_ESYNTAX, tok_.pos);
      Token f = tok_;
      if (v.nfields >= CU_EXPR_MAX_FIELDS) return fail_at(CU_EXPR_EDEPTH, f.pos);
      std::string fname(text_ + f.pos, f.len);
      cu_validate_data_t fo{QK_UNKNOWN, 0};
      // The callback is asked first, with the id of the preceding name or field as parent. If it
      // refuses, CU_EXPR_ENAME is reported even where the parent could not have had fields.
      if (!resolve(fname, parent, f.pos, &fo)) return kNone;
      if (fname.find('@') != std::string::npos) {
        return fail_at(CU_EXPR_ESUFFIX, f.pos + uint32_t(fname.find('@')));
      }
      // Fields exist only on structured data. Once a field has been taken across an array of it,
      // no further field may follow.
      if (over_array || (v.type != QK_SD_PTR && v.type != QK_SD_PTR_ARRAY)) {
        return fail_at(CU_EXPR_EFIELD, f.pos);
      }
      uint8_t fc = cls_of_type(fo.data_type);
      if (fc == C_NONE) return fail_at(CU_EXPR_ETYPE, f.pos);
      if (v.type == QK_SD_PTR_ARRAY) {
        // The field of every element: an array of the field's values, so the field must be a
        // plain value.
        if (cls_is_array(fc) || fc == C_SD) return fail_at(CU_EXPR_EFIELD, f.pos);
        over_array = true;
      }
      b.fields.push_back(XField{fo.id, fo.data_type, b.add_string(fname), uint32_t(fname.size())});
      ++v.nfields;
      v.type = fo.data_type;
      parent = fo.id;
      if (!advance()) return kNone;
    }
    uint8_t cls = cls_of_type(v.type);
    // v.type holds the type of a single field value here, so the array bit is added to the class
    // by hand. A numeric field over an array gives C_ARR | C_NUM.
    if (over_array) cls = uint8_t(C_ARR | cls);
    b.vars.push_back(v);
    return node(OP_VAR, cls, uint32_t(b.vars.size() - 1), 0, t.pos, 0);
  }

  bool resolve(const std::string& name, uint32_t parent, uint32_t pos, cu_validate_data_t* out) {
    if (!cb_) {
      error(CU_EXPR_ENAME, pos, -1);
      return false;
    }
    // Gives the callback a writable buffer, so that changes it makes do not reach name, which is
    // still needed for the error text and for the caller.
    std::string copy = name;  // the callback gets its own NUL-terminated copy
    int rc = cb_(data_, copy.data(), unsigned(copy.size()), parent, out);
    if (rc != 0) {
      // Must come before error(), which sets err_ and would make this test fail.
      if (err_ == 0) refused_name_ = name;
      error(CU_EXPR_ENAME, pos, rc);
      return false;
    }
    return true;
  }

  // {item, item, ...}
  uint32_t array() {
    uint32_t pos = tok_.pos;
    if (!advance()) return kNone;
    XArray a{};
    a.first = uint32_t(b.items.size());
    // An empty {} keeps C_ANY, which eq_compat accepts against any class it is asked about.
    a.ecls = C_ANY;
    // Counts elements, not items: {1..5, 9} has n = 2 and total = 6. A range from INT64_MIN to
    // UINT64_MAX holds more elements than 64 bits can count, hence the wide sum and the clamp at
    // the end.
    unsigned __int128 total = 0;
    if (tok_.t != T_RB) {
      for (;;) {
        XItem it{};
        it.pos = tok_.pos;
        uint8_t cls = 0;
        if (tok_.t == T_NODEID) {
          it.kind = IT_NODEID;
          uses_node_id = true;
          cls = C_NUM;
          ++total;
          if (!advance()) return kNone;
        } else if (tok_.t == T_STRING) {
          it.kind = IT_CONST;
          it.c0 = add_const(str_const(tok_.s));
          cls = C_STR;
          ++total;
          if (!advance()) return kNone;
        } else {
          uint32_t lo = item_number();
          if (lo == kNone) return kNone;
          cls = C_NUM;
          it.kind = IT_CONST;
          it.c0 = lo;
          if (tok_.t == T_DOTDOT) {
            uint32_t rpos = tok_.pos;
            if (!advance()) return kNone;
            uint32_t hi = item_number();
            if (hi == kNone) return kNone;
            // These references are taken after both bounds have been added, because add_const can
            // move the vector.
            const XConst& l = b.consts[lo];
            const XConst& h = b.consts[hi];
            if ((l.flags & F_FLOAT) || (h.flags & F_FLOAT)) return fail_at(CU_EXPR_ERANGE, rpos);
            // Widening both bounds lets a signed one be compared with an unsigned one, as in
            // -1..18446744073709551615, without either being converted wrongly.
            __int128 lv = (l.flags & F_UNSIGNED) ? __int128(l.v.u) : __int128(l.v.i);
            __int128 hv = (h.flags & F_UNSIGNED) ? __int128(h.v.u) : __int128(h.v.i);
            if (lv > hv) return fail_at(CU_EXPR_ERANGE, rpos);
            it.kind = IT_RANGE;
            it.c1 = hi;
            total += (unsigned __int128)(hv - lv) + 1;
          } else {
            ++total;
          }
        }
        if (a.ecls == C_ANY) {
          a.ecls = cls;
        } else if (a.ecls != cls) {
          return fail_at(CU_EXPR_EARRAY, it.pos);
        }
        b.items.push_back(it);
        ++a.n;
        if (b.items.size() > CU_EXPR_MAX_NODES) return fail_at(CU_EXPR_ELIMIT, it.pos);
        if (tok_.t == T_COMMA) {
          // After a comma another item is required, so "{1,}" ends in a syntax error at the brace.
          if (!advance()) return kNone;
          continue;
        }
        if (tok_.t == T_RB) break;
        // Names, parameters and nested braces get CU_EXPR_EARRAY, which tells them apart from
        // plain syntax errors. item_number() makes the same distinction at the start of an item.
        if (tok_.t == T_PARAM || tok_.t == T_NAME || tok_.t == T_LB) {
          return fail_at(CU_EXPR_EARRAY, tok_.pos);
        }
        return fail_at(CU_EXPR_ESYNTAX, tok_.pos);
      }
    }
    if (!advance()) return kNone;  // the }
    a.total = total > UINT64_MAX ? UINT64_MAX : uint64_t(total);
    b.arrays.push_back(a);
    return node(OP_ARRAY, uint8_t(C_ARR | a.ecls), uint32_t(b.arrays.size() - 1), 0, pos, 0);
  }

  // [+|-] number inside braces, as a constant.
  uint32_t item_number() {
    bool neg = false;
    uint32_t pos = tok_.pos;
    if (tok_.t == T_MINUS || tok_.t == T_PLUS) {
      neg = tok_.t == T_MINUS;
      if (!advance()) return kNone;
    }
    XConst c{};
    if (tok_.t == T_INT) {
      c = int_const(tok_.u, tok_.hex);
    } else if (tok_.t == T_FLOAT) {
      c = float_const(tok_.f);
    } else if (tok_.t == T_PARAM || tok_.t == T_NAME || tok_.t == T_LB) {
      return fail_at(CU_EXPR_EARRAY, tok_.pos);
    } else {
      return fail_at(CU_EXPR_ESYNTAX, tok_.pos);
    }
    if (neg && !negate(&c)) return fail_at(CU_EXPR_ENUMBER, pos);
    if (!advance()) return kNone;
    return add_const(c);
  }

  // ---- types ----------------------------------------------------------------------------------
  static bool eq_compat(uint8_t a, uint8_t b) {
    if (a == C_DYN || b == C_DYN || a == C_ANY || b == C_ANY) return true;
    if (a == b) return a == C_NUM || a == C_STR || a == C_BIN || a == C_HND;
    auto pair = [&](uint8_t x, uint8_t y) { return (a == x && b == y) || (a == y && b == x); };
    return pair(C_BIN, C_STR) || pair(C_HND, C_STR);
  }
  // Stricter than eq_compat: only numbers with numbers or strings with strings have an order.
  static bool ord_compat(uint8_t a, uint8_t b) {
    if (a == C_DYN || b == C_DYN) return true;
    return a == b && (a == C_NUM || a == C_STR);
  }

  uint32_t arith(uint8_t op, uint32_t l, uint32_t r, uint32_t pos) {
    uint8_t lc = b.nodes[l].cls, rc = b.nodes[r].cls;
    bool ok = (lc == C_NUM || lc == C_DYN) && (rc == C_NUM || rc == C_DYN);
    if (!ok) return fail_at(CU_EXPR_EOPERAND, pos);
    return node(op, C_NUM, l, r, pos, std::max(dep(l), dep(r)));
  }

  // Checks the operand classes, converts handle strings, makes the node and then compiles a
  // constant pattern. Conversion has to precede node(), so that the operands already carry their
  // final class when the comparison refers to them.
  uint32_t compare(uint8_t op, uint32_t l, uint32_t r, uint32_t pos) {
    uint8_t lc = b.nodes[l].cls, rc = b.nodes[r].cls;
    uint8_t le = cls_elem(lc), re = cls_elem(rc);
    bool ok = true;
    // Excludes results of comparisons and logic as operands, so "(a == b) == c" is refused, as is
    // structured data used without a field.
    if (le == C_BOOL || re == C_BOOL || le == C_SD || re == C_SD || le == C_NONE || re == C_NONE) {
      ok = false;
    } else {
      switch (op) {
        case OP_EQ:
        case OP_NE:
        case OP_IN:
        case OP_NOTIN:
        case OP_SUBSET:
          ok = eq_compat(le, re);
          break;
        case OP_LT:
        case OP_LE:
        case OP_GT:
        case OP_GE:
          // Ordering needs single values on both sides, while the equality and set operators above
          // also take arrays.
          ok = !cls_is_array(lc) && !cls_is_array(rc) && ord_compat(lc, rc);
          break;
        case OP_MATCH:
        case OP_REGEX:
        case OP_NREGEX:
          // The left side may be an array of strings, or an empty one, but the pattern on the
          // right must be a single string or a parameter.
          ok = (le == C_STR || le == C_DYN || le == C_ANY) && !cls_is_array(rc) &&
               (rc == C_STR || rc == C_DYN);
          break;
        default:
          ok = false;
      }
    }
    if (!ok) return fail_at(CU_EXPR_EOPERAND, pos);
    // A string compared with a handle is read as a handle once, here.
    if (le == C_HND && re == C_STR && !to_handle(r)) return kNone;
    if (re == C_HND && le == C_STR && !to_handle(l)) return kNone;
    uint32_t n = node(op, C_BOOL, l, r, pos, std::max(dep(l), dep(r)));
    if (n == kNone) return kNone;
    // A pattern held in a parameter or name is unknown here, so its node keeps aux at 0.
    if ((op == OP_REGEX || op == OP_NREGEX) && b.nodes[r].op == OP_CONST) {
      const XConst& c = b.consts[b.nodes[r].a];
      std::vector<uint32_t> prog;
      // Uses the pattern straight from the pool, which is fine because the program is built in a
      // separate vector and appended afterwards. Appending may move the pool.
      int rc2 = regex_compile(b.bytes.data() + c.v.off, c.len, &prog);
      if (rc2 != 0) return fail_at(rc2, b.nodes[r].pos);
      if (b.progs.size() >= 0xFFFF) return fail_at(CU_EXPR_ELIMIT, pos);
      // Aligned to 4 because the program consists of 32-bit words. The pool itself starts at a
      // multiple of 8 in the block, so the alignment carries over.
      uint32_t off = b.add_bytes(prog.data(), prog.size() * sizeof(uint32_t), 4);
      b.progs.push_back(XProg{off, uint32_t(prog.size())});
      // Holds the program's index plus one, so the first program is 1 and 0 means none. This is
      // why the count is capped at 0xFFFF above.
      b.nodes[n].aux = uint16_t(b.progs.size());
    }
    return n;
  }

  bool const_to_handle(uint32_t ci, uint32_t pos) {
    XConst& c = b.consts[ci];
    // An entry that is no longer a string needs no second conversion.
    if (c.cls != C_STR) return true;
    qk_resource_handle_t h;
    if (!parse_handle(b.bytes.data() + c.v.off, c.len, &h)) {
      error(CU_EXPR_EHANDLE, pos);
      return false;
    }
    uint8_t raw[20];
    encode_handle(h, raw);
    // The handle is appended and the constant redirected to it. The original text stays in the
    // pool without a reference.
    uint32_t off = b.add_bytes(raw, 20);
    c.cls = C_HND;
    c.len = 20;
    c.v.off = off;
    return true;
  }

  bool to_handle(uint32_t n) {
    XNode& x = b.nodes[n];
    if (x.op == OP_CONST) {
      if (!const_to_handle(x.a, x.pos)) return false;
      b.nodes[n].cls = C_HND;
      return true;
    }
    // Converts the elements one by one, and a bad one is reported at its own position in the
    // braces. Both the array record and the node must change class, since each stores it
    // separately.
    if (x.op == OP_ARRAY) {
      XArray& a = b.arrays[x.a];
      for (uint32_t k = 0; k < a.n; ++k) {
        XItem& it = b.items[a.first + k];
        if (it.kind == IT_CONST && !const_to_handle(it.c0, it.pos)) return false;
      }
      b.arrays[b.nodes[n].a].ecls = C_HND;
      b.nodes[n].cls = C_ARR | C_HND;
      return true;
    }
    return true;  // a string known only when evaluated is read then
  }

  const char* text_;
  cu_expr_name_cb_t cb_;
  void* data_;
  Lexer lex_;
  Token tok_;
  int nest_ = 0;
};

// Rounds up to a multiple of 8: 12 becomes 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Counts of the expression under `n` and the distinct variable numbers.
void count(const Builder& b, uint32_t n, cu_expr_props_t* p, std::set<uint32_t>* ids) {
  const XNode& x = b.nodes[n];
  switch (x.op) {
    case OP_CONST:
    // A whole array counts as one constant, however many items it has.
    case OP_ARRAY:
    case OP_NODEID:
      ++p->constants;
      return;
    case OP_PARAM:
      ++p->parameters;
      return;
    case OP_VAR:
      ++p->names;
      ids->insert(b.vars[x.a].id);
      return;
    case OP_NEG:
    case OP_NOT:
      ++p->operators;
      count(b, x.a, p, ids);
      return;
    case OP_AND:
    case OP_OR:
      // A chain of n operands stands for n - 1 written operators: "a && b && c" adds 2.
      p->operators += x.b - 1;
      for (uint32_t k = 0; k < x.b; ++k) count(b, b.kids[x.a + k], p, ids);
      return;
    default:
      ++p->operators;
      count(b, x.a, p, ids);
      count(b, x.b, p, ids);
      return;
  }
}

template <typename T>
void put_section(uint8_t* block, uint32_t off, const std::vector<T>& v) {
  // The check keeps a possibly null data() pointer of an empty vector away from memcpy. The raw
  // copy requires T to be trivially copyable.
  if (!v.empty()) memcpy(block + off, v.data(), v.size() * sizeof(T));
}

}  // namespace

}  // namespace cu_expr_impl

using namespace cu_expr_impl;

extern "C" {

static int cu_comp_expr_1_body(const char* text, int kind, cu_expr_name_cb_t name_cb, void* data,
                               cu_expr_t** compiled, const cu_expr_mem_t* mem) {
  Call call("cu_comp_expr_1");
  // Cleared before the arguments are checked, so after any failure with a valid output pointer the
  // caller finds null there.
  if (compiled) *compiled = nullptr;
  if (!text || !compiled ||
      !(kind == CU_EXPR_KIND_MATCH || kind == CU_EXPR_KIND_SELECT || kind == CU_EXPR_KIND_EVENT ||
        kind == CU_EXPR_KIND_EVENT_QOR || kind == CU_EXPR_KIND_FILTER) ||
      (mem && (!mem->alloc || !mem->free))) {
    return fail(CU_EXPR_EINVAL, -1);
  }
  // Looks at one character more than the limit at most. A text of exactly CU_EXPR_MAX_TEXT
  // characters passes, and a longer one is refused without being scanned to its end.
  size_t len = strnlen(text, size_t(CU_EXPR_MAX_TEXT) + 1);
  if (len > size_t(CU_EXPR_MAX_TEXT)) return fail(CU_EXPR_ELIMIT, CU_EXPR_MAX_TEXT);

  Parser p(text, len, kind, name_cb, data);
  uint32_t root = 0;
  int rc = 0;
  try {
    rc = p.run(&root);
  } catch (const std::bad_alloc&) {
    return fail(CU_EXPR_ENOMEM, -1);
  }
  if (rc != 0) {
    // A name that qord's selection callback refused is named with what was wrong with it
    // (1 not an attribute of the class, 2 a field after a plain attribute, 3 not a field of
    // the attribute, 4 not selectable); any other refusal names the name alone.
    if (rc == CU_EXPR_ENAME) {
      set_excerpt_text(p.refused_name_.data(), p.refused_name_.size());
      if (kind == CU_EXPR_KIND_SELECT && p.cb_result_ >= 1 && p.cb_result_ <= 4)
        return fail_message(rc, 100 + p.cb_result_, int(p.err_pos_), p.cb_result_);
    } else {
      set_excerpt(text, len, int(p.err_pos_));
    }
    return fail(rc, int(p.err_pos_), p.cb_result_);
  }

  Builder& b = p.b;
  cu_expr_props_t props{};
  // A set, because one variable id may be used several times: "a == 1 || a == 2" counts two names
  // but one variable.
  std::set<uint32_t> ids;
  count(b, root, &props, &ids);
  props.variables = uint32_t(ids.size());

  size_t off = align8(sizeof(cu_expr));
  // Returns the start of a section and moves off past it to the next multiple of 8. Three kids
  // take 12 bytes, so the section after them begins 16 bytes later. An empty section shares its
  // offset with the one that follows.
  auto section = [&](size_t bytes) {
    uint32_t o = uint32_t(off);
    off = align8(off + bytes);
    return o;
  };
  cu_expr hdr{};
  hdr.magic = kMagic;
  hdr.kind = kind;
  hdr.root = root;
  hdr.n_nodes = uint32_t(b.nodes.size());
  hdr.n_kids = uint32_t(b.kids.size());
  hdr.n_vars = uint32_t(b.vars.size());
  hdr.n_fields = uint32_t(b.fields.size());
  hdr.n_consts = uint32_t(b.consts.size());
  hdr.n_items = uint32_t(b.items.size());
  hdr.n_arrays = uint32_t(b.arrays.size());
  hdr.n_progs = uint32_t(b.progs.size());
  hdr.n_bytes = uint32_t(b.bytes.size());
  hdr.off_nodes = section(b.nodes.size() * sizeof(XNode));
  hdr.off_kids = section(b.kids.size() * sizeof(uint32_t));
  hdr.off_vars = section(b.vars.size() * sizeof(XVar));
  hdr.off_fields = section(b.fields.size() * sizeof(XField));
  hdr.off_consts = section(b.consts.size() * sizeof(XConst));
  hdr.off_items = section(b.items.size() * sizeof(XItem));
  hdr.off_arrays = section(b.arrays.size() * sizeof(XArray));
  hdr.off_progs = section(b.progs.size() * sizeof(XProg));
  // The extra byte is not part of n_bytes. It stays zero from the memset, so the pool section
  // exists and ends in zero even when it holds no data.
  hdr.off_bytes = section(b.bytes.size() + 1);
  hdr.size = uint32_t(off);
  hdr.n_params = p.params;
  hdr.distinct_vars = uint32_t(ids.size());
  // Set only when every use refers to the same id; with no variable or several it is kNone.
  hdr.single_var = ids.size() == 1 ? *ids.begin() : kNone;
  hdr.props = props;
  // Stored in the block so that it is released by the partner of the allocator that made it.
  hdr.free_fn = mem ? mem->free : free;
  uint64_t id = 0;
  // A node id is recorded only if the expression mentions __NodeID, process_node_id returns false
  // and cu_get_node_id_1 returns 0. Otherwise has_node_id stays 0 and compilation still succeeds.
  if (p.uses_node_id && !process_node_id(&id) && cu_get_node_id_1(&id) == 0) {
    hdr.has_node_id = 1;
    hdr.node_id = id;
  }

  // The first allocation the caller will own. No step after it can fail, so there is no path on
  // which the block would have to be given back.
  void* raw = mem ? mem->alloc(off) : malloc(off);
  if (!raw) return fail(CU_EXPR_ENOMEM, -1);
  uint8_t* block = static_cast<uint8_t*>(raw);
  // Gives the alignment gaps between sections a fixed value, besides supplying the zero after the
  // pool.
  memset(block, 0, off);
  memcpy(block, &hdr, sizeof(hdr));
  put_section(block, hdr.off_nodes, b.nodes);
  put_section(block, hdr.off_kids, b.kids);
  put_section(block, hdr.off_vars, b.vars);
  put_section(block, hdr.off_fields, b.fields);
  put_section(block, hdr.off_consts, b.consts);
  put_section(block, hdr.off_items, b.items);
  put_section(block, hdr.off_arrays, b.arrays);
  put_section(block, hdr.off_progs, b.progs);
  if (!b.bytes.empty()) memcpy(block + hdr.off_bytes, b.bytes.data(), b.bytes.size());
  *compiled = reinterpret_cast<cu_expr_t*>(block);
  return 0;
}

// Keeps exceptions derived from std::exception from crossing the C interface. The inner handler
// covers the parser alone, while this one also covers the counting and the error text.
int cu_comp_expr_1(const char* text, int kind, cu_expr_name_cb_t name_cb, void* data,
                   cu_expr_t** compiled, const cu_expr_mem_t* mem) {
  try {
    return cu_comp_expr_1_body(text, kind, name_cb, data, compiled, mem);
  } catch (const std::exception&) {
    return fail(CU_EXPR_ENOMEM, -1);  // out of memory in a container of the call
  }
}

// A null expression counts as success. The kind and allocator arguments are not consulted, because
// the block names its own release function.
int cu_free_expr_1(cu_expr_t* compiled, int /*kind*/, const cu_expr_mem_t* /*mem*/) {
  Call call("cu_free_expr_1");
  if (!compiled) return 0;
  if (!expr_ok(compiled)) return fail(CU_EXPR_EBADEXPR, -1);
  // Read out first, since the block that holds the pointer is about to be released.
  void (*release)(void*) = compiled->free_fn;
  compiled->magic = 0;  // so that a stale pointer to it no longer passes as an expression
  release(compiled);
  return 0;
}

// Copies the counts made at compile time, so the expression is not walked again. *props is written
// only on success.
int cu_get_expr_props_1(const cu_expr_t* compiled, cu_expr_props_t* props) {
  Call call("cu_get_expr_props_1");
  if (!props) return fail(CU_EXPR_EINVAL, -1);
  if (!expr_ok(compiled)) return fail(CU_EXPR_EBADEXPR, -1);
  *props = compiled->props;
  return 0;
}

}  // extern "C"
