// Pattern matching of expressions: wildcard patterns (?=) and regular expressions (=~, !~).
//
// Both run in time bounded by the product of pattern and text lengths and in memory bounded by
// the pattern: the wildcard matcher backtracks only to its last star, the regular-expression
// matcher simulates all threads at once (no backtracking, no recursion over the text).
#include <cstring>

#include "platform/cu/cu_expr_internal.h"

namespace cu_expr_impl {

namespace {

// One element of a wildcard class "[...]" starting at pat[i] == '['. Sets *end to the index
// after the closing ']'; false when there is none (the '[' is then an ordinary character).
bool glob_class(const char* pat, size_t pn, size_t i, unsigned char c, bool* hit, size_t* end) {
  size_t j = i + 1;
  bool neg = false;
  if (j < pn && (pat[j] == '!' || pat[j] == '^')) {
    neg = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  while (j < pn && (pat[j] != ']' || first)) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(pat[j]);
    if (lo == '\\' && j + 1 < pn) lo = static_cast<unsigned char>(pat[++j]);
    unsigned char hi = lo;
    if (j + 2 < pn && pat[j + 1] == '-' && pat[j + 2] != ']') {
      j += 2;
      hi = static_cast<unsigned char>(pat[j]);
      if (hi == '\\' && j + 1 < pn) hi = static_cast<unsigned char>(pat[++j]);
    }
    if (c >= lo && c <= hi) found = true;
    ++j;
  }
  if (j >= pn) return false;
  *hit = found != neg;
  *end = j + 1;
  return true;
}

// Does the single pattern element at pat[i] (not a star) match c? *next is the index after it.
bool glob_one(const char* pat, size_t pn, size_t i, unsigned char c, size_t* next) {
  char p = pat[i];
  if (p == '?') {
    *next = i + 1;
    return true;
  }
  if (p == '[') {
    bool hit = false;
    if (glob_class(pat, pn, i, c, &hit, next)) return hit;
  }
  if (p == '\\' && i + 1 < pn) {
    *next = i + 2;
    return static_cast<unsigned char>(pat[i + 1]) == c;
  }
  *next = i + 1;
  return static_cast<unsigned char>(p) == c;
}

}  // namespace

bool glob_match(const char* pat, size_t pn, const char* s, size_t sn) {
  size_t pi = 0, si = 0;
  size_t star_p = SIZE_MAX, star_s = 0;
  while (si < sn) {
    size_t next = 0;
    if (pi < pn && pat[pi] == '*') {
      star_p = pi++;
      star_s = si;
    } else if (pi < pn && glob_one(pat, pn, pi, static_cast<unsigned char>(s[si]), &next)) {
      pi = next;
      ++si;
    } else if (star_p != SIZE_MAX) {
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < pn && pat[pi] == '*') ++pi;
  return pi == pn;
}

bool glob_has_meta(const char* pat, size_t pn) {
  for (size_t i = 0; i < pn; ++i) {
    char c = pat[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') return true;
  }
  return false;
}

// ---- regular expressions ----------------------------------------------------------------------
//
// Syntax: literal characters; . any character; [abc] [a-z] [^x] classes (\d \w \s inside too);
// \d \D \w \W \s \S; \n \t \r; \ before any other character quotes it; ^ and $ anchor at the
// start and end of the text; * + ? after an atom; | between alternatives; ( ) groups. A match
// anywhere in the text counts (as grep does).
//
// Program words: the opcode in the low 8 bits, a character in bits 8..15.
//   CHAR c | ANY | CLASS + 8 bitmap words | SPLIT + 2 targets | JMP + target | BOL | EOL | MATCH

namespace {

enum : uint32_t { R_CHAR = 1, R_ANY, R_CLASS, R_SPLIT, R_JMP, R_BOL, R_EOL, R_MATCH };

constexpr size_t kMaxPattern = 4096;
constexpr int kMaxGroups = 64;

struct RNode {
  enum Kind : uint8_t { CHAR, ANY, CLASS, BOL, EOL, CAT, ALT, STAR, PLUS, QUEST, EMPTY } kind;
  unsigned char c = 0;
  uint32_t cls[8] = {};
  std::vector<int> kids;
};

class RParser {
 public:
  RParser(const char* p, size_t n) : p_(p), n_(n) {}
  int parse(int* root) {
    *root = alt(0);
    if (err_) return err_;
    if (i_ != n_) return CU_EXPR_EPATTERN;  // an unmatched ')'
    return 0;
  }
  std::vector<RNode> nodes;

 private:
  int add(RNode::Kind k) {
    nodes.emplace_back();
    nodes.back().kind = k;
    return static_cast<int>(nodes.size() - 1);
  }
  int alt(int depth) {
    int first = cat(depth);
    if (err_ || i_ >= n_ || p_[i_] != '|') return first;
    int a = add(RNode::ALT);
    nodes[a].kids.push_back(first);
    while (!err_ && i_ < n_ && p_[i_] == '|') {
      ++i_;
      int next = cat(depth);
      nodes[a].kids.push_back(next);
    }
    return a;
  }
  int cat(int depth) {
    int c = add(RNode::CAT);
    while (!err_ && i_ < n_ && p_[i_] != '|' && p_[i_] != ')') {
      int r = repeat(depth);
      if (err_) break;
      nodes[c].kids.push_back(r);
    }
    if (nodes[c].kids.empty()) nodes[c].kind = RNode::EMPTY;
    return c;
  }
  int repeat(int depth) {
    char q = p_[i_];
    if (q == '*' || q == '+' || q == '?') {
      err_ = CU_EXPR_EPATTERN;  // nothing to repeat
      return 0;
    }
    int a = atom(depth);
    if (err_) return a;
    // Consecutive quantifiers collapse into one, so the tree stays shallow.
    bool any = false, all_plus = true, all_quest = true;
    while (i_ < n_ && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?')) {
      any = true;
      if (p_[i_] != '+') all_plus = false;
      if (p_[i_] != '?') all_quest = false;
      ++i_;
    }
    if (!any) return a;
    int r = add(all_plus ? RNode::PLUS : all_quest ? RNode::QUEST : RNode::STAR);
    nodes[r].kids.push_back(a);
    return r;
  }
  static void set_bit(uint32_t* cls, unsigned c) { cls[c >> 5] |= 1u << (c & 31); }
  static void set_named(uint32_t* cls, char e) {
    for (unsigned c = 0; c < 256; ++c) {
      bool d = c >= '0' && c <= '9';
      bool w = d || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      bool s = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      bool hit = (e == 'd' && d) || (e == 'D' && !d) || (e == 'w' && w) || (e == 'W' && !w) ||
                 (e == 's' && s) || (e == 'S' && !s);
      if (hit) set_bit(cls, c);
    }
  }
  static bool is_named(char e) {
    return e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S';
  }
  static unsigned char plain_escape(char e) {
    return e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : static_cast<unsigned char>(e);
  }
  int atom(int depth) {
    char c = p_[i_++];
    if (c == '(') {
      if (depth + 1 > kMaxGroups) {
        err_ = CU_EXPR_EPATTERN;
        return 0;
      }
      int inner = alt(depth + 1);
      if (err_) return inner;
      if (i_ >= n_ || p_[i_] != ')') {
        err_ = CU_EXPR_EPATTERN;
        return 0;
      }
      ++i_;
      return inner;
    }
    if (c == '.') return add(RNode::ANY);
    if (c == '^') return add(RNode::BOL);
    if (c == '$') return add(RNode::EOL);
    if (c == '[') return klass();
    if (c == '\\') {
      if (i_ >= n_) {
        err_ = CU_EXPR_EPATTERN;
        return 0;
      }
      char e = p_[i_++];
      if (is_named(e)) {
        int k = add(RNode::CLASS);
        set_named(nodes[k].cls, e);
        return k;
      }
      int k = add(RNode::CHAR);
      nodes[k].c = plain_escape(e);
      return k;
    }
    int k = add(RNode::CHAR);
    nodes[k].c = static_cast<unsigned char>(c);
    return k;
  }
  int klass() {
    int k = add(RNode::CLASS);
    uint32_t cls[8] = {};
    bool neg = false;
    if (i_ < n_ && p_[i_] == '^') {
      neg = true;
      ++i_;
    }
    bool first = true;
    while (i_ < n_ && (p_[i_] != ']' || first)) {
      first = false;
      unsigned char lo = static_cast<unsigned char>(p_[i_++]);
      if (lo == '\\' && i_ < n_) {
        char e = p_[i_++];
        if (is_named(e)) {
          set_named(cls, e);
          continue;
        }
        lo = plain_escape(e);
      }
      unsigned char hi = lo;
      if (i_ + 1 < n_ && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        hi = static_cast<unsigned char>(p_[i_++]);
        if (hi == '\\' && i_ < n_) hi = plain_escape(p_[i_++]);
        if (hi < lo) {
          err_ = CU_EXPR_EPATTERN;
          return k;
        }
      }
      for (unsigned v = lo; v <= hi; ++v) set_bit(cls, v);
    }
    if (i_ >= n_) {
      err_ = CU_EXPR_EPATTERN;  // no closing ]
      return k;
    }
    ++i_;
    for (int w = 0; w < 8; ++w) nodes[k].cls[w] = neg ? ~cls[w] : cls[w];
    return k;
  }

  const char* p_;
  size_t n_;
  size_t i_ = 0;
  int err_ = 0;
};

class REmit {
 public:
  REmit(const std::vector<RNode>& n, std::vector<uint32_t>* out) : n_(n), out_(*out) {}
  void emit(int k) {
    const RNode& r = n_[k];
    switch (r.kind) {
      case RNode::CHAR:
        out_.push_back(R_CHAR | (uint32_t(r.c) << 8));
        break;
      case RNode::ANY:
        out_.push_back(R_ANY);
        break;
      case RNode::CLASS:
        out_.push_back(R_CLASS);
        for (uint32_t w : r.cls) out_.push_back(w);
        break;
      case RNode::BOL:
        out_.push_back(R_BOL);
        break;
      case RNode::EOL:
        out_.push_back(R_EOL);
        break;
      case RNode::EMPTY:
        break;
      case RNode::CAT:
        for (int c : r.kids) emit(c);
        break;
      case RNode::ALT: {
        // SPLIT L1 L2; L1: e1; JMP end; L2: SPLIT ... ; last: en; end:
        std::vector<size_t> jumps;
        for (size_t i = 0; i < r.kids.size(); ++i) {
          if (i + 1 < r.kids.size()) {
            size_t split = out_.size();
            out_.insert(out_.end(), {R_SPLIT, 0, 0});
            out_[split + 1] = uint32_t(out_.size());
            emit(r.kids[i]);
            jumps.push_back(out_.size());
            out_.insert(out_.end(), {R_JMP, 0});
            out_[split + 2] = uint32_t(out_.size());
          } else {
            emit(r.kids[i]);
          }
        }
        for (size_t j : jumps) out_[j + 1] = uint32_t(out_.size());
        break;
      }
      case RNode::STAR: {
        // L1: SPLIT L2 L3; L2: e; JMP L1; L3:
        size_t l1 = out_.size();
        out_.insert(out_.end(), {R_SPLIT, 0, 0});
        out_[l1 + 1] = uint32_t(out_.size());
        emit(r.kids[0]);
        out_.insert(out_.end(), {R_JMP, uint32_t(l1)});
        out_[l1 + 2] = uint32_t(out_.size());
        break;
      }
      case RNode::PLUS: {
        // L1: e; SPLIT L1 L2; L2:
        size_t l1 = out_.size();
        emit(r.kids[0]);
        out_.insert(out_.end(), {R_SPLIT, uint32_t(l1), 0});
        out_[out_.size() - 1] = uint32_t(out_.size());
        break;
      }
      case RNode::QUEST: {
        // SPLIT L1 L2; L1: e; L2:
        size_t s = out_.size();
        out_.insert(out_.end(), {R_SPLIT, 0, 0});
        out_[s + 1] = uint32_t(out_.size());
        emit(r.kids[0]);
        out_[s + 2] = uint32_t(out_.size());
        break;
      }
    }
  }

 private:
  const std::vector<RNode>& n_;
  std::vector<uint32_t>& out_;
};

// The set of threads of one step: program counters, each at most once.
struct ThreadList {
  std::vector<uint32_t> pcs;
  std::vector<uint32_t> mark;  // generation in which a pc was added
};

}  // namespace

int regex_compile(const char* pat, size_t pn, std::vector<uint32_t>* prog) {
  if (pn > kMaxPattern) return CU_EXPR_ELIMIT;
  RParser parser(pat, pn);
  int root = 0;
  int rc = parser.parse(&root);
  if (rc != 0) return rc;
  prog->clear();
  REmit(parser.nodes, prog).emit(root);
  prog->push_back(R_MATCH);
  return 0;
}

bool regex_search(const uint32_t* prog, size_t words, const char* s, size_t sn) {
  if (words == 0) return false;
  ThreadList lists[2];
  for (auto& l : lists) {
    l.pcs.reserve(16);
    l.mark.assign(words, 0);
  }
  std::vector<uint32_t> stack;
  uint32_t gen = 0;
  // Adds the thread at pc and everything reachable from it without consuming a character.
  auto add = [&](ThreadList& l, uint32_t pc, size_t at) -> bool {
    stack.clear();
    stack.push_back(pc);
    while (!stack.empty()) {
      uint32_t x = stack.back();
      stack.pop_back();
      if (x >= words || l.mark[x] == gen) continue;
      l.mark[x] = gen;
      uint32_t op = prog[x] & 0xFF;
      switch (op) {
        case R_MATCH:
          return true;
        case R_JMP:
          if (x + 1 < words) stack.push_back(prog[x + 1]);
          break;
        case R_SPLIT:
          if (x + 2 < words) {
            stack.push_back(prog[x + 2]);
            stack.push_back(prog[x + 1]);
          }
          break;
        case R_BOL:
          if (at == 0) stack.push_back(x + 1);
          break;
        case R_EOL:
          if (at == sn) stack.push_back(x + 1);
          break;
        default:
          l.pcs.push_back(x);
          break;
      }
    }
    return false;
  };
  ThreadList* cur = &lists[0];
  ThreadList* nxt = &lists[1];
  ++gen;
  cur->pcs.clear();
  if (add(*cur, 0, 0)) return true;
  for (size_t at = 0; at < sn; ++at) {
    unsigned char c = static_cast<unsigned char>(s[at]);
    ++gen;
    nxt->pcs.clear();
    for (uint32_t pc : cur->pcs) {
      uint32_t w = prog[pc];
      uint32_t op = w & 0xFF;
      bool hit = false;
      uint32_t len = 1;
      if (op == R_CHAR) {
        hit = ((w >> 8) & 0xFF) == c;
      } else if (op == R_ANY) {
        hit = true;
      } else if (op == R_CLASS) {
        len = 9;
        hit = pc + 8 < words && (prog[pc + 1 + (c >> 5)] >> (c & 31)) & 1u;
      }
      if (hit && add(*nxt, pc + len, at + 1)) return true;
    }
    // A match may begin at every position.
    if (add(*nxt, 0, at + 1)) return true;
    std::swap(cur, nxt);
  }
  return false;
}

}  // namespace cu_expr_impl
