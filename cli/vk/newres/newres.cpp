// newres-api: defines one resource per operand from persistent attribute values and optional
// define arguments, and prints the handle of each new resource.
#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_opts.h"
#include "cli/vk/lib/vkcli_session.h"

namespace {

struct Options {
  vkcli_common_flags f;
  bool class_name = false;  // -m
  std::string in_delim = "::";
  vkcli_operand_list operands;
};

int read_options(int argc, char** argv, Options* o) {
  vkcli_getopt g(argc, argv, "D:ehI:kmTV");
  // -m is the one flag of the command's own.
  vkcli_read_flags(g, false, &o->in_delim, &o->f, [&](int) {
    o->class_name = true;
    return true;
  });
  if (o->f.usage || g.operands.empty()) {
    vkcli_usage(VKCLI_SET_NEWRES);
    return 1;
  }
  // The operands in order; the first that fails ends the reading, those before it are done.
  for (const auto& text : g.operands) {
    vkcli_operand op;
    op.kind = VKCLI_OP_CLASS;
    op.text = text;
    size_t at = o->in_delim.empty() ? std::string::npos : text.find(o->in_delim);
    op.class_name = text.substr(0, at);
    if (op.class_name.empty()) {
      vkcli_operand_error(text.c_str());
      break;
    }
    if (at != std::string::npos &&
        vkcli_parse_name_value_list(text.substr(at + o->in_delim.size()), o->in_delim, &op.names,
                                    &op.names2) != 0) {
      break;
    }
    o->operands.push_back(std::move(op));
  }
  return 0;
}

int run_operand(vkcli_session* s, const Options& o, const vkcli_operand& op) {
  const std::string& d = vkcli_get_output_delimiter();
  vkcli_attr_values attrs;
  if (vkcli_build_res_attr_values(s, op.class_name.c_str(), op.names, &attrs) != 0) return -1;
  vkcli_sd_value arg;
  if (!op.names2.empty() && vkcli_build_sd(s, op.class_name.c_str(), VKCLI_SD_DEFINE_ARG, nullptr,
                                           false, op.names2, &arg) != 0) {
    return -1;
  }
  qk_resource_handle_t h;
  if (vkcli_define_resource(s, op.class_name.c_str(), attrs, arg.get(), &h) != 0) return -1;
  bool any = false;
  if (o.f.echo) {
    fputs(op.text.c_str(), stdout);
    any = true;
  }
  if (o.class_name) {
    if (any) fputs(d.c_str(), stdout);
    vkcli_output_string(stdout, op.class_name.c_str());
    any = true;
  }
  if (any) fputs(d.c_str(), stdout);
  vkcli_format_rh(&h, stdout);
  fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vkcli_command_begin(argv[0]);
  Options o;
  if (read_options(argc, argv, &o) != 0 || o.operands.empty()) return vkcli_get_exitcode();
  vkcli_set_phase(2);
  vkcli_set_operand("");
  vkcli_session* s = nullptr;
  if (vkcli_start_session(&s) != 0) return vkcli_get_exitcode();
  for (const auto& op : o.operands) {
    vkcli_set_operand(op.text);
    int rc = run_operand(s, o, op);
    fflush(stdout);
    if (rc != 0 && o.f.stop) break;
  }
  vkcli_end_session(s);
  return vkcli_get_exitcode();
}
