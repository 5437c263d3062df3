// Option reading shared by the commands whose operands are -o, -r, -s (and -c) with
// name/value pairs after the resource-choosing fields.
#pragma once

#include <functional>
#include <string>

#include "cli/vk/lib/vkcli.h"

// The flags every such command knows.
struct vkcli_common_flags {
  bool echo = false;   // -e
  bool stop = false;   // -k
  bool usage = false;  // -h, or a flag that failed
};

// Handles -D, -e, -h, -i (when allow_i), -I, -k and unknown flags (message 1 and the usage
// afterwards). Returns 1 when c was one of them, 0 when the caller must handle it, -1 when
// reading must stop.
int vkcli_common_option(int c, const vkcli_getopt& g, bool allow_i, std::string* in_delim,
                        vkcli_common_flags* f);

// Reads every flag of `g`: the common ones through vkcli_common_option, each other flag of the
// command's option string through `own` (its letter; the argument in g.arg), which returns false
// to end the reading (after its own message). Reading also ends at a common flag that failed.
void vkcli_read_flags(vkcli_getopt& g, bool allow_i, std::string* in_delim, vkcli_common_flags* f,
                      const std::function<bool(int c)>& own);

// Reads an operand "<head>[<d>Name<d>Value]..." of kind -c/-o/-r/-s into op (pairs in names,
// no second list). Returns 0 or -1 after the message.
int vkcli_read_pairs_operand(uint16_t kind, const char* arg, const std::string& delim,
                             vkcli_operand* op);

// The end of option reading: a non-option argument gives message 2 (returns 1); -h, a failed
// flag or no operand prints the usage (returns 1); else 0.
int vkcli_options_done(const vkcli_getopt& g, const vkcli_common_flags& f, size_t operands,
                       int usage_set);
