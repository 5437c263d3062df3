// What every QERB command sets up: the debug trace, the catalog, option parsing in the
// POSIX manner (options end at the first operand), and comma lists.
#pragma once

#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/qerb/debug.h"
#include "qerb/core/msg.h"

namespace qerb {

struct Command {
  Debug dbg;
  Catalog cat;
  Command() {
    dbg = debug_setup();
    cat.open();
  }
  int d() const { return dbg.on; }
  const char* f() const { return dbg.on ? dbg.name() : nullptr; }
};

// The option string for getopt: options end at the first operand, getopt prints nothing and
// reports a missing option argument as ':'.
inline std::string optstring(const char* letters) { return std::string("+:") + letters; }

// Splits at commas; empty pieces are kept out.
inline std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    std::string piece = s.substr(start, c == std::string::npos ? std::string::npos : c - start);
    if (!piece.empty()) out.push_back(piece);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// The error id of the library call that just failed: the thread's current error package.
inline int library_error_id() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  int id = e ? e->cu_error_id : 0;
  cu_rel_error_1(e);
  return id;
}

// Keeps at most n characters (the commands bound every option value).
inline std::string bounded(const char* s, size_t n) {
  std::string v = s ? s : "";
  if (v.size() > n) v.resize(n);
  return v;
}

}  // namespace qerb
