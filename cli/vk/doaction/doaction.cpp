// doaction-api: runs an action of a resource class, or of each chosen resource, and prints
// each structured-data result as one line.
#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_opts.h"
#include "cli/vk/lib/vkcli_session.h"

namespace {

struct Options {
  bool action_name = false;  // -b
  bool echo = false;         // -e
  bool stop = false;         // -k
  bool class_name = false;   // -n
  bool typed = false;        // -t
  vkcli_operand_list operands;
};

// Takes the next field of *rest (delimiter-separated) into *field; false when the operand has
// no more fields.
bool take_field(std::string* rest, bool* has_rest, const std::string& delim, std::string* field) {
  if (!*has_rest) {
    field->clear();
    return false;
  }
  size_t at = delim.empty() ? std::string::npos : rest->find(delim);
  if (at == std::string::npos) {
    *field = *rest;
    rest->clear();
    *has_rest = false;
  } else {
    *field = rest->substr(0, at);
    rest->erase(0, at + delim.size());
  }
  return true;
}

// One operand option. Returns 0 (operand kept or dropped) or -1 (reading stops).
int read_operand(char c, const char* arg, const std::string& delim, Options* o) {
  uint16_t kind = c == 'c'   ? VKCLI_OP_CLASS
                  : c == 'o' ? VKCLI_OP_NAME
                  : c == 'r' ? VKCLI_OP_HANDLE
                             : VKCLI_OP_SELECTION;
  vkcli_operand op;
  std::string rest;
  bool has_rest = false;
  if (vkcli_parse_operand_head(kind, arg, delim, false, &op, &rest, &has_rest) != 0) return -1;
  if (kind == VKCLI_OP_CLASS) {
    std::string nodes;
    bool had_nodes = take_field(&rest, &has_rest, delim, &nodes);
    if (had_nodes) op.text += delim + nodes;
    if (!nodes.empty() && vkcli_parse_nodename_list(nodes, &op.node_names) != 0) return -1;
  }
  std::string action;
  take_field(&rest, &has_rest, delim, &action);
  if (action.empty()) {
    vkcli_noactionname_error();
    return 0;  // the operand is dropped, reading goes on
  }
  op.has_action = true;
  op.action = action;
  if (has_rest && vkcli_parse_name_value_list(rest, delim, &op.names, nullptr) != 0) return -1;
  o->operands.push_back(std::move(op));
  return 0;
}

int read_options(int argc, char** argv, Options* o) {
  vkcli_getopt g(argc, argv, "bc:D:ehiI:kno:r:s:tTV");
  std::string in_delim = "::";
  vkcli_common_flags f;
  vkcli_read_flags(g, true, &in_delim, &f, [&](int c) {
    switch (c) {
      case 'b':
        o->action_name = true;
        break;
      case 'c':
      case 'o':
      case 'r':
      case 's':
        if (read_operand(static_cast<char>(c), g.arg, in_delim, o) != 0) return false;
        break;
      case 'n':
        o->class_name = true;
        break;
      case 't':
        o->typed = true;
        break;
    }
    return true;
  });
  o->echo = f.echo;
  o->stop = f.stop;
  return vkcli_options_done(g, f, o->operands.size(), VKCLI_SET_DOACTION);
}

// What the result callbacks need of one operand.
struct Context {
  const Options* o;
  const vkcli_operand* op;
  std::string class_name;
  int lines = 0;
};

// The prefix of a result line: the operand text, class and action as the flags say; once one
// is written every later position adds its delimiter.
void prefix(const Context& c) {
  const std::string& d = vkcli_get_output_delimiter();
  bool any = false;
  if (c.o->echo) {
    fputs(c.op->text.c_str(), stdout);
    any = true;
  }
  if (any) fputs(d.c_str(), stdout);
  if (c.o->class_name) {
    vkcli_output_string(stdout, c.class_name.c_str());
    any = true;
  }
  if (any) fputs(d.c_str(), stdout);
  if (c.o->action_name) {
    vkcli_output_string(stdout, c.op->action.c_str());
    any = true;
  }
  if (any) fputs(d.c_str(), stdout);
}

void resource_result(vkcli_session* s, void* arg, const vkcli_action_result& r) {
  auto* c = static_cast<Context*>(arg);
  if (r.errnum != 0) {
    doQORRspError(r.errnum, "vk_invoke_action_bc", r.error_text);
    return;
  }
  for (const qk_structured_data_t* sd : r.results) {
    prefix(*c);
    vkcli_format_rh(&r.handle, stdout);
    vkcli_format_sd_by_name(s, c->class_name.c_str(), VKCLI_SD_RSRC_ACTION_RSP,
                            c->op->action.c_str(), vkcli_get_output_delimiter().c_str(),
                            c->o->typed, stdout, sd);
    fputc('\n', stdout);
    ++c->lines;
  }
}

void class_result(vkcli_session* s, void* arg, const vkcli_action_result& r) {
  auto* c = static_cast<Context*>(arg);
  if (r.errnum != 0) doQORRspError(r.errnum, "vk_invoke_class_action_bc", r.error_text);
  for (const qk_structured_data_t* sd : r.results) {
    prefix(*c);
    vkcli_output_string(stdout, r.node_name);
    vkcli_format_sd_by_name(s, c->class_name.c_str(), VKCLI_SD_CLASS_ACTION_RSP,
                            c->op->action.c_str(), vkcli_get_output_delimiter().c_str(),
                            c->o->typed, stdout, sd);
    fputc('\n', stdout);
    ++c->lines;
  }
}

// One operand; returns 0 or -1.
int run_operand(vkcli_session* s, const Options& o, const vkcli_operand& op) {
  int before = vkcli_error_count();
  Context ctx{&o, &op, op.class_name};
  if (ctx.class_name.empty() &&
      vkcli_get_class_name(s, cu_get_resource_class_id_1(&op.handle), &ctx.class_name) != 0) {
    return -1;
  }
  bool cls = op.kind == VKCLI_OP_CLASS;
  int rc = cls ? vkcli_get_class_action_def(s, ctx.class_name.c_str(), op.action.c_str(), false)
               : vkcli_get_resource_action_def(s, ctx.class_name.c_str(), op.action.c_str(), false);
  if (rc != 0) return -1;
  vkcli_sd_value input;
  if (!op.names.empty() && vkcli_build_sd(s, ctx.class_name.c_str(),
                                          cls ? VKCLI_SD_CLASS_ACTION_IN : VKCLI_SD_RSRC_ACTION_IN,
                                          op.action.c_str(), o.typed, op.names, &input) != 0) {
    return -1;
  }
  int result = 0;
  if (cls) {
    if (vkcli_invoke_class_action(s, ctx.class_name.c_str(), op.action.c_str(), op.node_names,
                                  input.get(), class_result, &ctx) != 0) {
      result = -1;
    }
  } else {
    std::vector<qk_resource_handle_t> handles;
    if (op.kind == VKCLI_OP_HANDLE) {
      handles.push_back(op.handle);
    } else if (vkcli_get_rsrc_list(s, ctx.class_name.c_str(),
                                   op.has_selection ? op.selection.c_str() : nullptr,
                                   &handles) != 0) {
      result = -1;
    }
    for (const auto& h : handles) {
      if (result != 0 && o.stop) break;
      if (vkcli_invoke_action(s, &h, op.action.c_str(), input.get(), resource_result, &ctx) != 0) {
        result = -1;
      }
    }
  }
  if (vkcli_error_count() != before) result = -1;
  if (ctx.lines == 0 && result == 0 && o.echo) {
    printf("%s%s\n", op.text.c_str(), vkcli_get_output_delimiter().c_str());
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  vkcli_command_begin(argv[0]);
  Options o;
  if (read_options(argc, argv, &o) != 0) return vkcli_get_exitcode();
  vkcli_set_phase(2);
  vkcli_set_operand("");
  vkcli_session* s = nullptr;
  if (vkcli_start_session(&s) != 0) return vkcli_get_exitcode();
  for (const auto& op : o.operands) {
    vkcli_set_operand(op.text);
    int rc = run_operand(s, o, op);
    fflush(stdout);
    if (rc != 0 && o.stop) break;
  }
  vkcli_end_session(s);
  return vkcli_get_exitcode();
}
