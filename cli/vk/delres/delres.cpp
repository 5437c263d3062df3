// delres-api: removes (undefines) chosen resources, all those of one operand in one command
// group.
#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_opts.h"
#include "cli/vk/lib/vkcli_session.h"

namespace {

struct Options {
  vkcli_common_flags f;
  vkcli_operand_list operands;
};

int read_options(int argc, char** argv, Options* o) {
  vkcli_getopt g(argc, argv, "D:ehiI:ko:r:s:TV");
  std::string in_delim = "::";
  vkcli_read_flags(g, true, &in_delim, &o->f, [&](int c) {
    uint16_t kind = c == 'o' ? VKCLI_OP_NAME : c == 'r' ? VKCLI_OP_HANDLE : VKCLI_OP_SELECTION;
    vkcli_operand op;
    if (vkcli_read_pairs_operand(kind, g.arg, in_delim, &op) != 0) return false;
    o->operands.push_back(std::move(op));
    return true;
  });
  return vkcli_options_done(g, o->f, o->operands.size(), VKCLI_SET_DELRES);
}

int run_operand(vkcli_session* s, const Options& o, const vkcli_operand& op) {
  int before = vkcli_error_count();
  const std::string& d = vkcli_get_output_delimiter();
  std::string cls = op.class_name;
  if (!op.names.empty() && cls.empty() &&
      vkcli_get_class_name(s, cu_get_resource_class_id_1(&op.handle), &cls) != 0) {
    return -1;
  }
  vkcli_sd_value arg;
  if (!op.names.empty() &&
      vkcli_build_sd(s, cls.c_str(), VKCLI_SD_UNDEFINE_ARG, nullptr, false, op.names, &arg) != 0) {
    return -1;
  }
  std::vector<qk_resource_handle_t> handles;
  if (op.kind == VKCLI_OP_HANDLE) {
    handles.push_back(op.handle);
  } else if (vkcli_get_rsrc_list(s, cls.c_str(), op.has_selection ? op.selection.c_str() : nullptr,
                                 &handles) != 0) {
    return -1;
  }
  std::vector<uint8_t> marks;
  int result = vkcli_undefine_resources(s, handles, arg.get(), &marks);
  int lines = 0;
  for (size_t i = 0; i < handles.size() && i < marks.size(); ++i) {
    if (!marks[i]) continue;
    if (o.f.echo) printf("%s%s", op.text.c_str(), d.c_str());
    vkcli_format_rh(&handles[i], stdout);
    fputc('\n', stdout);
    ++lines;
  }
  if (vkcli_error_count() != before) result = -1;
  if (lines == 0 && result == 0 && o.f.echo) printf("%s%s\n", op.text.c_str(), d.c_str());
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
    if (rc != 0 && o.f.stop) break;
  }
  vkcli_end_session(s);
  return vkcli_get_exitcode();
}
