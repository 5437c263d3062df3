// The body shared by onres-api, offres-api and clearres-api: choose resources, optionally build
// the operation's argument, send one request per resource, print each handle that succeeded.
#include "cli/vk/lib/vkcli_ctl.h"

#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_opts.h"
#include "cli/vk/lib/vkcli_session.h"

namespace {

// Carries one control command from its arguments to its exit code. The value of which is set
// first, because it decides the option letters, whether operands carry node names, the argument
// usage and the request sent. Parsing runs in phase 1, and a mistake there ends the command before
// a session is opened. Operands then run in order in phase 2, each naming itself as the current
// operand for ERROR lines. Return values only steer the loops; the exit code comes from the
// library's shared state.
struct Options {
  int which = VKCLI_CTL_ONLINE;
  bool echo = false;
  bool stop = false;
  bool typed = false;
  bool failed_offline = false;  // offres-api -z
  vkcli_operand_list operands;
};

int usage_set(int which) {
  return which == VKCLI_CTL_ONLINE    ? VKCLI_SET_ONRES
         : which == VKCLI_CTL_OFFLINE ? VKCLI_SET_OFFRES
                                      : VKCLI_SET_CLEARRES;
}

int read_operand(char c, const char* arg, const std::string& delim, Options* o) {
  uint16_t kind = c == 'o' ? VKCLI_OP_NAME : c == 'r' ? VKCLI_OP_HANDLE : VKCLI_OP_SELECTION;
  vkcli_operand op;
  std::string rest;
  bool has_rest = false;
  if (vkcli_parse_operand_head(kind, arg, delim, false, &op, &rest, &has_rest) != 0) return -1;
  // Only the online command has a node list between the operand head and the argument pairs. A
  // rest of "n1,n2::Force::1" gives the nodes "n1,n2" and leaves "Force::1". An empty field, as in
  // "::Force::1", means no node list, and without a delimiter the whole rest is the node list.
  if (o->which == VKCLI_CTL_ONLINE && has_rest) {
    size_t at = delim.empty() ? std::string::npos : rest.find(delim);
    std::string nodes = rest.substr(0, at);
    if (at == std::string::npos) {
      rest.clear();
      has_rest = false;
    } else {
      rest.erase(0, at + delim.size());
    }
    if (!nodes.empty() && vkcli_parse_nodename_list(nodes, &op.node_names) != 0) return -1;
  }
  if (has_rest && vkcli_parse_name_value_list(rest, delim, &op.names, nullptr) != 0) return -1;
  o->operands.push_back(std::move(op));
  return 0;
}

int read_options(int argc, char** argv, Options* o) {
  // Only the offline command knows z; for the others the option reader returns '?' for it.
  const char* optstring =
      o->which == VKCLI_CTL_OFFLINE ? "D:ehiI:ko:r:s:tTVz" : "D:ehiI:ko:r:s:tTV";
  vkcli_getopt g(argc, argv, optstring);
  std::string in_delim = "::";
  vkcli_common_flags f;
  // The callback reads in_delim as each operand arrives, so a change made through the pointer
  // affects only the operands after it.
  vkcli_read_flags(g, true, &in_delim, &f, [&](int c) {
    switch (c) {
      case 'o':
      case 'r':
      case 's':
        if (read_operand(static_cast<char>(c), g.arg, in_delim, o) != 0) return false;
        break;
      case 't':
        o->typed = true;
        break;
      case 'z':
        o->failed_offline = true;
        break;
    }
    return true;
  });
  o->echo = f.echo;
  o->stop = f.stop;
  return vkcli_options_done(g, f, o->operands.size(), usage_set(o->which));
}

// One operand; returns 0 or -1 (with -k the command ends).
int run_operand(vkcli_session* s, const Options& o, const vkcli_operand& op) {
  int before = vkcli_error_count();
  std::string cls = op.class_name;
  // A handle operand comes without a class name, so the name is looked up from the class id in the
  // handle. The argument builder below needs it.
  if (cls.empty() && vkcli_get_class_name(s, cu_get_resource_class_id_1(&op.handle), &cls) != 0) {
    return -1;
  }
  int usage = o.which == VKCLI_CTL_ONLINE    ? VKCLI_SD_ONLINE_ARG
              : o.which == VKCLI_CTL_OFFLINE ? VKCLI_SD_OFFLINE_ARG
                                             : VKCLI_SD_RESET_ARG;
  vkcli_sd_value arg;
  // The argument is built once for each operand and shared by the requests for all its handles. A
  // bad argument thus stops the operand before any resource is touched.
  if (!op.names.empty() &&
      vkcli_build_sd(s, cls.c_str(), usage, nullptr, o.typed, op.names, &arg) != 0) {
    return -1;
  }
  int result = 0;
  std::vector<qk_resource_handle_t> handles;
  if (op.kind == VKCLI_OP_HANDLE) {
    handles.push_back(op.handle);
  } else if (vkcli_get_rsrc_list(s, cls.c_str(), op.has_selection ? op.selection.c_str() : nullptr,
                                 &handles) != 0) {
    // No return here: handles already in the list are still worked on, unless the stop option is
    // set, in which case the loop ends before its first request.
    result = -1;
  }
  int lines = 0;
  for (const auto& h : handles) {
    if (result != 0 && o.stop) break;
    int rc;
    if (o.which == VKCLI_CTL_ONLINE) {
      rc = vkcli_online(s, &h, op.node_names, arg.get());
    } else if (o.which == VKCLI_CTL_OFFLINE) {
      rc = vkcli_offline(s, &h, o.failed_offline, arg.get());
    } else {
      rc = vkcli_reset(s, &h, arg.get());
    }
    if (rc != 0) {
      result = -1;
      continue;
    }
    if (o.echo) printf("%s%s", op.text.c_str(), vkcli_get_output_delimiter().c_str());
    vkcli_format_rh(&h, stdout);
    fputc('\n', stdout);
    ++lines;
  }
  // Errors reported by a call that still returned 0 show up only in the count, so it is compared
  // with the value from the start.
  if (vkcli_error_count() != before) result = -1;
  // With echo on, an operand that matched nothing and raised no error still gets a line, so the
  // output accounts for it.
  if (lines == 0 && result == 0 && o.echo) {
    printf("%s%s\n", op.text.c_str(), vkcli_get_output_delimiter().c_str());
  }
  return result;
}

}  // namespace

int vkcli_ctl_main(int argc, char** argv, int which) {
  vkcli_command_begin(argv[0]);
  Options o;
  o.which = which;
  if (read_options(argc, argv, &o) != 0) return vkcli_get_exitcode();
  vkcli_set_phase(2);
  // Clears the operand so that a failure to start the session is reported with an empty operand
  // field.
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
