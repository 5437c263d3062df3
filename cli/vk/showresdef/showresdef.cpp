// showresdef-api: prints definitions (classes, attributes, structured data, actions, command
// arguments), one line of delimiter-separated fields per definition.
#include <cstring>
#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_opts.h"
#include "cli/vk/lib/vkcli_session.h"

namespace {

// Operand kinds, by option.
enum Kind {
  kClass = 0,        // -c
  kRsrcAttr = 1,     // -r
  kArgs = 2,         // -o
  kClassAttrSd = 3,  // -S
  kRsrcAttrSd = 4,   // -s
  kClassAction = 5,  // -A
  kRsrcAction = 6,   // -a
  kClassActIn = 7,   // -X
  kClassActOut = 8,  // -Y
  kRsrcActIn = 9,    // -x
  kRsrcActOut = 10,  // -y
};

// One operand option, split at the first input delimiter: "-r ZOV.Test::Name" gives kRsrcAttr,
// class_name "ZOV.Test" and names {"Name"}. Empty names mean "list everything" for some kinds and
// a missing name for others; the handler of the kind decides.
struct Operand {
  int kind = kClass;
  bool wildcard = false;
  std::string class_name;
  std::vector<std::string> names;
};

// Filled by read_options and only read afterwards. The operands keep command-line order, which is
// the order main runs them in.
struct Options {
  bool show_pd = false;       // -d
  bool echo = false;          // -e
  bool stop = false;          // -k
  bool descriptions = false;  // -q
  std::vector<Operand> operands;
};

// Gives -1 for a letter that carries no operand. kClass is 0, so a caller has to test for >= 0
// rather than for non-zero.
int kind_of(char c) {
  switch (c) {
    case 'c':
      return kClass;
    case 'r':
      return kRsrcAttr;
    case 'o':
      return kArgs;
    case 'S':
      return kClassAttrSd;
    case 's':
      return kRsrcAttrSd;
    case 'A':
      return kClassAction;
    case 'a':
      return kRsrcAction;
    case 'X':
      return kClassActIn;
    case 'Y':
      return kClassActOut;
    case 'x':
      return kRsrcActIn;
    case 'y':
      return kRsrcActOut;
    default:
      return -1;
  }
}

int read_options(int argc, char** argv, Options* o) {
  // Each letter kind_of knows is followed by a colon here, so g.arg holds a text whenever the
  // callback builds an operand. A new operand kind needs both places changed.
  vkcli_getopt g(argc, argv, "a:A:c:dD:ehI:ko:qr:s:S:x:X:y:Y:");
  std::string in_delim = "::";
  vkcli_common_flags f;
  vkcli_read_flags(g, false, &in_delim, &f, [&](int c) {
    int kind = kind_of(static_cast<char>(c));
    if (kind >= 0) {
      Operand op;
      op.kind = kind;
      std::string text = g.arg;
      // Searching for an empty string succeeds at position 0 and would leave the class name empty,
      // so an empty delimiter counts as "not found". substr(0, npos) then takes the whole text as
      // the class name.
      size_t at = in_delim.empty() ? std::string::npos : text.find(in_delim);
      op.class_name = text.substr(0, at);
      if (at != std::string::npos &&
          vkcli_parse_name_list(text.substr(at + in_delim.size()), in_delim, &op.names,
                                &op.wildcard) != 0) {
        // The operand is dropped here, before it reaches the list, so a name list that cannot be
        // parsed never gets run.
        return false;
      }
      o->operands.push_back(std::move(op));
    } else if (c == 'd') {
      o->show_pd = true;
    } else if (c == 'q') {
      // Handed on to the library lookups as it is; the printing code below never tests it.
      o->descriptions = true;
    }
    return true;
  });
  // These two flags are read by the shared flag reader into the local f, so they have to be copied
  // out before it goes away.
  o->echo = f.echo;
  o->stop = f.stop;
  return vkcli_options_done(g, f, o->operands.size(), VKCLI_SET_SHOWRESDEF);
}

// ---- line pieces ------------------------------------------------------------------------------

struct Line {
  // A Line buffers nothing: fields go straight to stdout, each followed by the delimiter, the last
  // one too. With "::", num(5) writes "5::". The caller writes the newline itself.
  const std::string& d = vkcli_get_output_delimiter();
  void text(const char* t) {
    vkcli_output_string(stdout, t);
    end();
  }
  void num(long long v) {
    printf("%lld", v);
    end();
  }
  void hex(uint32_t v) {
    printf("0x%x", v);
    end();
  }
  void end() { fputs(d.c_str(), stdout); }
};

struct PropName {
  uint32_t bit;
  const char* name;
};
// Names are printed in table order. A set bit with no entry, such as 512, is left out of the
// output without notice.
const PropName kClassProps[] = {
    {1, "reserved"},
    {2, "has_rsrc_insts"},
    {4, "has_ctrl_interface"},
    {8, "can_define_undefine"},
    {16, "invoke_phase0"},
    {32, "invoke_phase1"},
    {64, "perfmon_supported"},
    {128, "has_constraints"},
    {256, "qor_elects_coord"},
    {8192, "mtype_subdivided"},
    {16384, "mtype_centralized"},
    {32768, "mtype_globalized"},
};
const PropName kPattrProps[] = {
    {1, "read_only"},         {2, "reqd_for_define"}, {4, "inval_for_define"},
    {8, "option_for_define"}, {16, "selectable"},     {32, "public"},
};
// Dynamic attributes have their own table because a bit named for persistent ones need not apply
// here: the value 33 prints {"read_only","public"} through kPattrProps but only {"public"} through
// this one.
const PropName kDattrProps[] = {{32, "public"}};
const PropName kActionProps[] = {{1, "long_running"}, {2, "public"}};

// N is deduced from the table, so adding a row needs no count changed. For kClassProps the value
// 10 (2 + 8) prints {"has_rsrc_insts","can_define_undefine"}; 0 prints {}.
template <size_t N>
void props(Line& l, uint32_t v, const PropName (&names)[N]) {
  fputc('{', stdout);
  // Entries are skipped when their bit is clear, so the loop position cannot tell whether a comma
  // is due.
  bool first = true;
  for (const auto& p : names) {
    if ((v & p.bit) == 0) continue;
    if (!first) fputc(',', stdout);
    first = false;
    printf("\"%s\"", p.name);
  }
  fputc('}', stdout);
  l.end();
}

// Writes two fields, the list of ranges and then its length: ranges 1-3 and 5-5 give {[1,3],[5,5]}
// and 2, an empty list gives {} and 0. Anyone counting fields has to allow for both.
void varieties(Line& l, const std::vector<vkcli_variety>& v) {
  fputc('{', stdout);
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) fputc(',', stdout);
    printf("[%d,%d]", v[i].first, v[i].last);
  }
  fputc('}', stdout);
  l.end();
  l.num(static_cast<long long>(v.size()));
}

// With -e, puts the class name first, spelled as in the operand and not as in the definition. It
// adds one field, so later fields move by one.
void prefix(const Options& o, const std::string& cls) {
  if (!o.echo) return;
  vkcli_output_string(stdout, cls.c_str());
  fputs(vkcli_get_output_delimiter().c_str(), stdout);
}

// Takes two output lines per class: the definition and its counts, then the rm fields. prefix is
// not used, since the line already opens with the class name.
void class_line(const vkcli_class_def& c) {
  Line l;
  l.text(c.name);
  l.num(c.id);
  props(l, c.properties, kClassProps);
  l.text(c.display_name);
  l.text(c.description);
  l.text(c.locator);
  l.num(c.class_pattr_count);
  l.num(c.class_dattr_count);
  l.num(c.class_action_count);
  l.num(c.rsrc_pattr_count);
  l.num(c.rsrc_dattr_count);
  l.num(c.rsrc_action_count);
  l.num(c.error_count);
  l.num(c.rm_count);
  fputc('\n', stdout);
  // The newline after this block is written either way, so a class without an rm name yields an
  // empty second line and the two-line rhythm holds.
  if (c.rm_name != nullptr) {
    l.text(c.rm_name);
    l.num(c.rm_first_key);
    l.num(c.rm_last_key);
  }
  fputc('\n', stdout);
}

// The one a.type governs the formatting of the value, the minimum and the maximum alike.
void value(Line& l, const vkcli_attr_def& a, const qk_value_t& v) {
  vkcli_format_named_value(a.program_name, v, a.type, stdout);
  l.end();
}

// Without -e and -d a persistent attribute has 11 fields and a dynamic one 19. The first eight
// have the same positions in both; from the ninth on they differ, because a dynamic attribute puts
// its variable type before the varieties.
void attr_line(const Options& o, const std::string& cls, const vkcli_attr_def& a) {
  Line l;
  prefix(o, cls);
  l.text(a.program_name);
  l.text(a.display_name);
  l.text(a.group_name);
  if (a.persistent) {
    props(l, a.properties, kPattrProps);
  } else {
    props(l, a.properties, kDattrProps);
  }
  l.text(a.description);
  l.num(a.id);
  l.num(a.group_id);
  l.text(vkcli_get_type_name(a.type));
  if (a.persistent) {
    varieties(l, a.varieties);
    value(l, a, a.value);
    // The marker comes last so that -d does not move any other field.
    if (o.show_pd) l.text("p");
  } else {
    l.text(vkcli_get_vartype_name(a.variable_type));
    varieties(l, a.varieties);
    value(l, a, a.value);
    value(l, a, a.min);
    value(l, a, a.max);
    l.text(a.expression);
    l.text(a.expression_description);
    l.text(a.rearm_expression);
    l.text(a.rearm_description);
    l.text(a.perf_name);
    if (o.show_pd) l.text("d");
  }
  fputc('\n', stdout);
}

void action_line(const Options& o, const std::string& cls, const vkcli_action_def& a) {
  Line l;
  prefix(o, cls);
  l.text(a.name);
  l.text(a.display_name);
  l.text(a.description);
  props(l, a.properties, kActionProps);
  l.text(a.confirm_prompt);
  l.num(a.id);
  varieties(l, a.varieties);
  l.num(a.timeout);
  fputc('\n', stdout);
}

// Elements of a structured-data definition, each "<prefix><what><d>name<d>type<d>[display<d>
// description<d>]index<d>".
void sd_lines(const Options& o, const std::string& cls, const char* what, const vkcli_sd_def& sd,
              bool texts) {
  for (const auto& e : sd.elements) {
    Line l;
    prefix(o, cls);
    l.text(what);
    l.text(e.name);
    l.text(vkcli_get_type_name(e.type));
    // args_operand passes false, so its lines carry four fields where the attribute and action
    // lines carry six, -e aside.
    if (texts) {
      l.text(e.display_name);
      l.text(e.description);
    }
    l.num(e.index);
    fputc('\n', stdout);
  }
}

// ---- operands ---------------------------------------------------------------------------------

int attrs_operand(vkcli_session* s, const Options& o, const Operand& op, bool cls_attrs) {
  const char* cls = op.class_name.c_str();
  // A bare class name lists its resource attributes in two lookups, persistent ones first. If the
  // second lookup fails, the persistent lines are already printed.
  if (!cls_attrs && op.names.empty()) {
    for (int kind : {VKCLI_ATTR_PERSISTENT, VKCLI_ATTR_DYNAMIC}) {
      std::vector<vkcli_attr_def> defs;
      if (vkcli_get_attr_defs(s, cls, false, kind, o.descriptions, &defs) != 0) return -1;
      for (const auto& a : defs) attr_line(o, op.class_name, a);
    }
    return 0;
  }
  std::vector<std::string> names;
  unsigned flags = op.wildcard ? VKCLI_EXPAND_WILDCARD : 0;
  int rc = cls_attrs ? vkcli_expand_cls_attr_list(s, cls, flags, op.names, &names)
                     : vkcli_expand_res_attr_list(s, cls, flags, op.names, &names);
  if (rc != 0) return -1;
  // Definitions are fetched and printed one at a time, so a failure ends the operand but leaves
  // the earlier lines in the output.
  for (const auto& n : names) {
    vkcli_attr_def a;
    rc = cls_attrs ? vkcli_get_class_attr_def(s, cls, n.c_str(), o.descriptions, &a)
                   : vkcli_get_attr_def(s, cls, n.c_str(), o.descriptions, &a);
    if (rc != 0) return -1;
    attr_line(o, op.class_name, a);
  }
  return 0;
}

int class_operand(vkcli_session* s, const Options& o, const Operand& op) {
  // Names turn a class operand into a class attribute operand: "-c X" prints the class, "-c X::N"
  // its attribute N. This test precedes the one for '*', so attrs_operand never sees class
  // attributes with an empty name list.
  if (!op.names.empty()) return attrs_operand(s, o, op, true);
  if (!op.class_name.empty() && op.class_name[0] == '*') {
    std::vector<const vkcli_class_def*> all;
    if (vkcli_get_all_classes(s, &all) != 0) return -1;
    for (const auto* c : all) class_line(*c);
    return 0;
  }
  const vkcli_class_def* c = nullptr;
  if (vkcli_get_class_defs_by_name_i(s, op.class_name.c_str(), &c) != 0) return -1;
  class_line(*c);
  return 0;
}

int args_operand(vkcli_session* s, const Options& o, const Operand& op) {
  // The order must match the library's usage codes, which are reached as VKCLI_SD_DEFINE_ARG + i;
  // "online" is index 2 and so asks for VKCLI_SD_DEFINE_ARG + 2.
  static const char* const kWords[5] = {"define", "undefine", "online", "offline", "reset"};
  bool want[5] = {false, false, false, false, false};
  int result = 0;
  if (op.names.empty()) {
    for (bool& w : want) w = true;
  }
  for (const auto& n : op.names) {
    bool known = false;
    for (int i = 0; i < 5; ++i) {
      if (n == kWords[i]) want[i] = known = true;
    }
    // An unknown word sets the result but does not stop the known ones from being printed.
    if (!known) result = vkcli_inv_arg_name(n.c_str(), op.class_name.c_str());
  }
  // Output follows kWords, not the command line, and a repeated word prints once:
  // "reset::define::reset" gives define, then reset.
  for (int i = 0; i < 5; ++i) {
    if (!want[i]) continue;
    vkcli_sd_def sd;
    if (vkcli_get_sd_def(s, op.class_name.c_str(), VKCLI_SD_DEFINE_ARG + i, o.descriptions, nullptr,
                         &sd) != 0) {
      continue;  // the class takes no arguments for this command
    }
    sd_lines(o, op.class_name, kWords[i], sd, false);
  }
  return result;
}

int attr_sd_operand(vkcli_session* s, const Options& o, const Operand& op, bool cls_attrs) {
  if (op.names.empty()) return vkcli_attr_missing();
  const char* cls = op.class_name.c_str();
  for (const auto& n : op.names) {
    vkcli_attr_def a;
    // Fetched only to learn whether the attribute is persistent, which selects the usage code
    // below; that is why descriptions are not asked for.
    int rc = cls_attrs ? vkcli_get_class_attr_def(s, cls, n.c_str(), false, &a)
                       : vkcli_get_attr_def(s, cls, n.c_str(), false, &a);
    if (rc != 0) return -1;
    int usage = cls_attrs ? (a.persistent ? VKCLI_SD_CLASS_PATTR : VKCLI_SD_CLASS_DATTR)
                          : (a.persistent ? VKCLI_SD_RSRC_PATTR : VKCLI_SD_RSRC_DATTR);
    vkcli_sd_def sd;
    // Taken right before the lookup, so errors counted for earlier names or operands cannot pass
    // for this one's.
    int before = vkcli_error_count();
    if (vkcli_get_sd_def(s, cls, usage, o.descriptions, n.c_str(), &sd) != 0) {
      // The daemon's own refusal was reported already; otherwise say there is none.
      if (vkcli_error_count() == before) {
        vkcli_phase2_errnum(VKCLI_EXIT_INPUT, "", 0, VKCLI_SET_LIB, VKCLI_MSG_NO_SD_DEF, {n});
      }
      return -1;
    }
    sd_lines(o, op.class_name, n.c_str(), sd, true);
  }
  return 0;
}

int actions_operand(vkcli_session* s, const Options& o, const Operand& op, bool cls_actions) {
  std::vector<vkcli_action_def> defs;
  // One lookup brings the class's whole action list; the names are then matched locally, however
  // many there are.
  if (vkcli_get_action_defs(s, op.class_name.c_str(), cls_actions, o.descriptions, &defs) != 0) {
    return -1;
  }
  if (op.names.empty()) {
    for (const auto& a : defs) action_line(o, op.class_name, a);
    return 0;
  }
  int result = 0;
  for (const auto& n : op.names) {
    bool found = false;
    for (const auto& a : defs) {
      // Comparing a std::string with a null pointer is undefined, hence the null test first. The
      // loop runs on after a match, so definitions sharing a name are all printed.
      if (a.name != nullptr && n == a.name) {
        action_line(o, op.class_name, a);
        found = true;
      }
    }
    if (!found) result = vkcli_undactionname_error(op.class_name.c_str());
  }
  return result;
}

int action_sd_operand(vkcli_session* s, const Options& o, const Operand& op, int usage) {
  if (op.names.empty()) return vkcli_attr_missing();
  bool cls = usage == VKCLI_SD_CLASS_ACTION_IN || usage == VKCLI_SD_CLASS_ACTION_RSP;
  for (const auto& n : op.names) {
    // Only the return code matters here. It separates an action that cannot be looked up, which
    // ends the operand with -1, from one that merely has no structured data, which is skipped
    // below.
    int rc = cls ? vkcli_get_class_action_def(s, op.class_name.c_str(), n.c_str(), false)
                 : vkcli_get_resource_action_def(s, op.class_name.c_str(), n.c_str(), false);
    if (rc != 0) return -1;
    vkcli_sd_def sd;
    if (vkcli_get_sd_def(s, op.class_name.c_str(), usage, o.descriptions, n.c_str(), &sd) != 0) {
      continue;  // the action has no structured data of this kind
    }
    sd_lines(o, op.class_name, n.c_str(), sd, true);
  }
  return 0;
}

// The trailing true or false picks the class side or the resource side of a shared handler; the
// action data handler works that out from the usage code instead.
int run_operand(vkcli_session* s, const Options& o, const Operand& op) {
  switch (op.kind) {
    case kClass:
      return class_operand(s, o, op);
    case kRsrcAttr:
      return attrs_operand(s, o, op, false);
    case kArgs:
      return args_operand(s, o, op);
    case kClassAttrSd:
      return attr_sd_operand(s, o, op, true);
    case kRsrcAttrSd:
      return attr_sd_operand(s, o, op, false);
    case kClassAction:
      return actions_operand(s, o, op, true);
    case kRsrcAction:
      return actions_operand(s, o, op, false);
    case kClassActIn:
      return action_sd_operand(s, o, op, VKCLI_SD_CLASS_ACTION_IN);
    case kClassActOut:
      return action_sd_operand(s, o, op, VKCLI_SD_CLASS_ACTION_RSP);
    case kRsrcActIn:
      return action_sd_operand(s, o, op, VKCLI_SD_RSRC_ACTION_IN);
    case kRsrcActOut:
      return action_sd_operand(s, o, op, VKCLI_SD_RSRC_ACTION_RSP);
    default:
      return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  vkcli_command_begin(argv[0]);
  Options o;
  // A non-zero result does not always mean an error: -h ends here too, with exit code 0.
  if (read_options(argc, argv, &o) != 0) return vkcli_get_exitcode();
  vkcli_set_phase(2);
  vkcli_set_operand("");
  vkcli_session* s = nullptr;
  if (vkcli_start_session(&s) != 0) return vkcli_get_exitcode();
  for (const auto& op : o.operands) {
    vkcli_set_operand(op.class_name);
    int rc = run_operand(s, o, op);
    // Redirected stdout is buffered while stderr is not, so without the flush an operand's lines
    // could turn up after the error messages of later operands.
    fflush(stdout);
    // The return code only serves -k. The exit status comes from the library, so a failure still
    // shows in it when later operands succeed.
    if (rc != 0 && o.stop) break;
  }
  vkcli_end_session(s);
  return vkcli_get_exitcode();
}
