// showres-api: lists attribute values of resources and resource classes, one line per resource
// (or class operand), fields joined by the output delimiter.
#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_opts.h"
#include "cli/vk/lib/vkcli_session.h"

namespace {

struct Options {
  bool show_vartype = false;  // -d
  bool echo = false;          // -e
  bool stop = false;          // -k
  bool class_name = false;    // -m
  bool attr_name = false;     // -n
  bool props = false;         // -p
  bool display = false;       // -q
  bool type_name = false;     // -t
  vkcli_operand_list operands;
};

// Reads the options; returns 0 to go on with the session, 1 to end with the exit code.
int read_options(int argc, char** argv, Options* o) {
  vkcli_getopt g(argc, argv, "a:c:dD:ehiI:kmno:pqr:s:tvTV");
  std::string in_delim = "::";
  std::vector<std::string> default_list;
  bool default_wild = false;
  vkcli_common_flags f;
  vkcli_read_flags(g, true, &in_delim, &f, [&](int c) {
    switch (c) {
      case 'a':
        if (vkcli_parse_name_list(g.arg, in_delim, &default_list, &default_wild) != 0) {
          return false;
        }
        break;
      case 'c':
      case 'o':
      case 'r':
      case 's': {
        uint16_t kind = c == 'c'   ? VKCLI_OP_CLASS
                        : c == 'o' ? VKCLI_OP_NAME
                        : c == 'r' ? VKCLI_OP_HANDLE
                                   : VKCLI_OP_SELECTION;
        vkcli_operand op;
        std::string rest;
        bool has_rest = false;
        if (vkcli_parse_operand_head(kind, g.arg, in_delim, true, &op, &rest, &has_rest) != 0) {
          return false;
        }
        bool wild = false;
        if (has_rest && vkcli_parse_name_list(rest, in_delim, &op.names, &wild) != 0) {
          return false;
        }
        if (op.names.empty()) {
          op.names = default_list;
          wild = default_wild;
        }
        if (wild) op.flags |= VKCLI_OPF_WILDCARD;
        o->operands.push_back(std::move(op));
        break;
      }
      case 'd':
        o->show_vartype = true;
        break;
      case 'm':
        o->class_name = true;
        break;
      case 'n':
        o->attr_name = true;
        break;
      case 'p':
        o->props = true;
        break;
      case 'q':
        o->display = true;
        break;
      case 't':
        o->type_name = true;
        break;
      case 'v':
        break;
    }
    return true;
  });
  o->echo = f.echo;
  o->stop = f.stop;
  return vkcli_options_done(g, f, o->operands.size(), VKCLI_SET_SHOWRES);
}

// The fields of one attribute after the delimiter (or at the start of the line). Returns -1
// when a definition it needed could not be had (the fields it would give stay empty).
int attr_fields(vkcli_session* s, const Options& o, bool cls, const std::string& class_name,
                const std::string& name, const vkcli_attr* value, bool* first) {
  auto sep = [&] {
    if (!*first) fputs(vkcli_get_output_delimiter().c_str(), stdout);
    *first = false;
  };
  vkcli_attr_def def;
  bool have_def = false;
  bool need_def = o.props || o.display || o.show_vartype || (o.type_name && value == nullptr);
  if (need_def) {
    int rc = cls ? vkcli_get_class_attr_def(s, class_name.c_str(), name.c_str(), o.display, &def)
                 : vkcli_get_attr_def(s, class_name.c_str(), name.c_str(), o.display, &def);
    have_def = rc == 0;
  }
  if (o.attr_name) {
    sep();
    vkcli_output_string(stdout, name.c_str());
  }
  if (o.display) {
    sep();
    if (have_def) vkcli_output_string(stdout, def.display_name);
  }
  if (o.type_name) {
    sep();
    int t = value != nullptr ? value->type : have_def ? def.type : QK_UNKNOWN;
    fputs(vkcli_get_type_name(t), stdout);
  }
  if (o.props) {
    sep();
    if (have_def) printf("0x%x", def.properties);
  }
  if (o.show_vartype) {
    sep();
    if (have_def) fputs(def.persistent ? "p" : "d", stdout);
  }
  sep();
  if (value != nullptr) {
    vkcli_format_named_value(name.c_str(), value->value, value->type, stdout);
  } else {
    fputs("**NA**", stdout);
  }
  return need_def && !have_def ? -1 : 0;
}

bool named_in(const vkcli_operand& op, const std::string& name) {
  for (const auto& n : op.names) {
    if (n == name) return true;
  }
  return false;
}

// A class operand: one line of the class attributes named. Returns 0 or -1.
int class_operand(vkcli_session* s, const Options& o, vkcli_operand& op) {
  if (op.names.empty()) {
    if (o.echo) printf("%s\n", op.text.c_str());
    return 0;
  }
  if (vkcli_expand_cls_attr_list(s, op.class_name.c_str(),
                                 (op.flags & VKCLI_OPF_WILDCARD) | VKCLI_EXPAND_NO_QUANTUM,
                                 op.names, &op.expanded) != 0) {
    return -1;
  }
  vkcli_attr_list values;
  if (vkcli_query_attr_class(s, op.class_name.c_str(), op.expanded, &values) != 0) return -1;
  bool first = true;
  int result = 0;
  if (o.echo) {
    fputs(op.text.c_str(), stdout);
    first = false;
  }
  for (const auto& name : op.expanded) {
    const vkcli_attr* v = values.find(name);
    if (v == nullptr && !named_in(op, name)) continue;
    if (attr_fields(s, o, true, op.class_name, name, v, &first) != 0) result = -1;
  }
  if (!op.expanded.empty() || o.echo) fputc('\n', stdout);
  return result;
}

// A resource operand: one line per resource. Returns 0 or -1.
int resource_operand(vkcli_session* s, const Options& o, vkcli_operand& op) {
  int result = 0;
  std::vector<qk_resource_handle_t> handles;
  std::string class_name = op.class_name;
  const char* selection = op.has_selection ? op.selection.c_str() : nullptr;
  if (op.kind == VKCLI_OP_HANDLE) {
    handles.push_back(op.handle);
  } else if ((op.names.empty() ? vkcli_get_rsrc_list(s, op.class_name.c_str(), selection, &handles)
                               // The names are checked against the definitions next: they
                               // come in the same wait as the list (names given in full
                               // need only their own).
                               : vkcli_get_rsrc_list_and_defs(
                                     s, op.class_name.c_str(), selection, false, &handles,
                                     (op.flags & VKCLI_OPF_WILDCARD) ? nullptr : &op.names)) !=
             0) {
    // The resources that were found are still listed.
    result = -1;
  }
  // The class of a handle operand, when it is needed: for -m, for definitions, and to
  // expand or check the attribute names.
  auto class_of_handle = [&](const qk_resource_handle_t& h, std::string* name) {
    return vkcli_get_class_name(s, cu_get_resource_class_id_1(&h), name);
  };
  if (class_name.empty() && op.kind == VKCLI_OP_HANDLE) {
    if (class_of_handle(op.handle, &class_name) != 0) return -1;
  }
  std::vector<std::string> list;
  if (!op.names.empty()) {
    if (vkcli_expand_res_attr_list(s, class_name.c_str(),
                                   (op.flags & VKCLI_OPF_WILDCARD) | VKCLI_EXPAND_NO_QUANTUM,
                                   op.names, &op.expanded) != 0) {
      return -1;
    }
    list = op.expanded;
  } else if (op.kind == VKCLI_OP_HANDLE) {
    list.push_back("Name");
    if (cu_rsrc_is_fixed_1(&op.handle)) list.push_back("NodeNameList");
  } else {
    list.push_back("ResourceHandle");
  }
  bool handle_only = list.size() == 1 && list[0] == "ResourceHandle";
  int lines = 0;
  for (const auto& h : handles) {
    vkcli_attr_list values;
    if (!handle_only && vkcli_query_attr_rh(s, class_name.c_str(), &h, list, &values) != 0) {
      result = -1;
      if (o.stop) return -1;
      continue;
    }
    bool first = true;
    if (o.echo) {
      fputs(op.text.c_str(), stdout);
      first = false;
    }
    if (o.class_name) {
      if (!first) fputs(vkcli_get_output_delimiter().c_str(), stdout);
      first = false;
      vkcli_output_string(stdout, class_name.c_str());
    }
    if (handle_only) {
      vkcli_attr rh;
      rh.name = "ResourceHandle";
      rh.type = QK_RSRC_HANDLE_PTR;
      qk_resource_handle_t copy = h;
      rh.value.ptr_rsrc_handle = &copy;
      if (attr_fields(s, o, false, class_name, rh.name, &rh, &first) != 0) result = -1;
    } else {
      for (const auto& name : list) {
        const vkcli_attr* v = values.find(name);
        if (v == nullptr && !named_in(op, name)) continue;
        if (attr_fields(s, o, false, class_name, name, v, &first) != 0) result = -1;
      }
    }
    fputc('\n', stdout);
    ++lines;
  }
  if (lines == 0 && result == 0 && o.echo) {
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
  for (auto& op : o.operands) {
    vkcli_set_operand(op.text);
    int rc = op.kind == VKCLI_OP_CLASS ? class_operand(s, o, op) : resource_operand(s, o, op);
    fflush(stdout);
    if (rc != 0 && o.stop) break;
  }
  vkcli_end_session(s);
  return vkcli_get_exitcode();
}
