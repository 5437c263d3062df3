/*
 * Turns a command's flags and its name/value operands into the state the command works from.
 * vkcli_read_flags takes flags one at a time, offers each to vkcli_common_option and hands what
 * that declines to the command's own callback. vkcli_options_done belongs after that loop, because
 * it judges the arguments left over and the usage flag the loop may have set.
 */
#include "cli/vk/lib/vkcli_opts.h"

int vkcli_common_option(int c, const vkcli_getopt& g, bool allow_i, std::string* in_delim,
                        vkcli_common_flags* f) {
  switch (c) {
    case 'D':
      vkcli_set_output_delimiter(g.arg);
      return 1;
    case 'e':
      f->echo = true;
      return 1;
    case 'h':
      f->usage = true;
      return 1;
    case 'i':
      // Leaving the switch, instead of returning 0, sends a refused -i down the unknown-flag path:
      // message, usage flag and -1, so the command's own callback isn't offered it.
      if (!allow_i) break;
      vkcli_suppress_error_messages(VKCLI_SUPPRESS_NOT_FOUND);
      return 1;
    case 'I':
      *in_delim = g.arg;
      return 1;
    case 'k':
      f->stop = true;
      return 1;
    case '?':
    case 'T':  // in every option string, and refused as unrecognised
    case 'V':
      break;
    default:
      return 0;
  }
  vkcli_flag_error(vkcli_flag_text(g.opt).c_str());
  f->usage = true;
  return -1;
}

void vkcli_read_flags(vkcli_getopt& g, bool allow_i, std::string* in_delim, vkcli_common_flags* f,
                      const std::function<bool(int c)>& own) {
  for (int c; (c = g.get()) != -1;) {
    int k = vkcli_common_option(c, g, allow_i, in_delim, f);
    if (k < 0) break;
    if (k == 0 && !own(c)) break;
  }
}

int vkcli_read_pairs_operand(uint16_t kind, const char* arg, const std::string& delim,
                             vkcli_operand* op) {
  std::string rest;
  bool has_rest = false;
  if (vkcli_parse_operand_head(kind, arg, delim, false, op, &rest, &has_rest) != 0) return -1;
  if (has_rest && vkcli_parse_name_value_list(rest, delim, &op->names, nullptr) != 0) return -1;
  return 0;
}

int vkcli_options_done(const vkcli_getopt& g, const vkcli_common_flags& f, size_t operands,
                       int usage_set) {
  if (!g.operands.empty()) {
    vkcli_operand_error(g.operands[0].c_str());
    return 1;
  }
  if (f.usage || operands == 0) {
    vkcli_usage(usage_set);
    return 1;
  }
  return 0;
}
