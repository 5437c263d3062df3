// Message output of the security commands: a catalog text (or the compiled-in default) with
// its positional inserts filled from texts. The formats are the catalog's, the inserts are
// data: an insert is never read as a format.
#pragma once

#include <nl_types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/cu/cu_msg.h"

namespace secbin {

// Fills "%N$s", "%N$d" and plain "%s"/"%d" directives from args (an insert past the end is
// empty); "%%" is a percent sign. Width, precision and length letters are accepted and ignored.
std::string format(const char* fmt, const std::vector<std::string>& args);

// A catalog opened once for one command, closed when the object goes.
class Catalog {
 public:
  Catalog(const char* name, const cu_msgtbl_t* table);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The text of message n: the catalog's, else the table's default.
  const char* text(int n) const;
  // Formats message n with args and writes it to out, flushing before and after.
  void print(FILE* out, int n, const std::vector<std::string>& args = {}) const;

 private:
  nl_catd cat_;
  const cu_msgtbl_t* table_;
};

// A command's exit status is the status of its failing step: the host identity library's
// (SEC_S_*, security/has/has_types.h), the mechanism layer's and identity map service's
// (security/bin/mal/mal.h, security/bin/idm/idm.h) or the typed key files' (MSS_S_*,
// platform/sec/mss/mss.h); these are the commands' own.
constexpr int kExitIfQuery = 10;  // qksthl -s: the interface query failed

// Cuts an option value at 4096 characters, as the commands keep them.
std::string cut_value(const char* v);

}  // namespace secbin
