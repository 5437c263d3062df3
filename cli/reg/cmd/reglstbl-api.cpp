// reglstbl-api: lists the rows of a registry table that a selection matches.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

namespace {

struct Request {
  std::string table;
  std::string selection;  // empty: none
  std::vector<std::string> columns;
};

// Table[::Selection[::Column[::Column...]]]. 0, or -1 after the report.
int parse_operands(const char* text, const std::string& sep, Request* r) {
  srcli_trace_line("Entered parse_operands\n");
  std::string s = text;
  *r = Request{};
  size_t a = sep.empty() ? std::string::npos : s.find(sep);
  if (a == std::string::npos) {
    r->table = s;
  } else {
    r->table = s.substr(0, a);
    size_t b = s.find(sep, a + sep.size());
    r->selection =
        s.substr(a + sep.size(), b == std::string::npos ? std::string::npos : b - a - sep.size());
    while (b != std::string::npos) {
      size_t from = b + sep.size();
      b = s.find(sep, from);
      std::string col = s.substr(from, b == std::string::npos ? std::string::npos : b - from);
      // An empty name (a separator at the end) names no column.
      if (!col.empty()) r->columns.push_back(col);
    }
  }
  int rc = r->table.empty() ? srcli_operand_error(text) : 0;
  srcli_trace_line("Leaving parse_operand with return code: %d\n", rc);
  return rc;
}

// A -D or -I value that is one of the option words was most likely forgotten.
bool option_word(const char* v, char which) {
  static const char* const words[] = {"-m", "-n", "-s", "-T", "-V"};
  for (const char* w : words)
    if (!std::strcmp(v, w)) return true;
  return !std::strcmp(v, which == 'D' ? "-I" : "-D");
}

}  // namespace

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  std::string in_sep = "::", out_sep = "::";
  bool table_prefix = false, names = false;
  bool have_s = false;
  const char* s_arg = nullptr;
  Request req;
  const SrcliFlags flags = srcli_read_flags(argc, argv, "D:hI:mnTVs:", [&](int c, const char* arg) {
    switch (c) {
      case 'D':
      case 'I':
        if (option_word(arg, char(c))) {
          srcli_invalid_flag(c == 'D' ? "-D" : "-I");
          return false;
        }
        (c == 'D' ? out_sep : in_sep) = arg;
        break;
      case 'm':
        table_prefix = true;
        break;
      case 'n':
        names = true;
        break;
      case 's':
        s_arg = arg;
        have_s = true;
        if (parse_operands(arg, in_sep, &req) != 0) return false;
        break;
    }
    return true;
  });
  if (!flags.failed && optind < argc) {
    srcli_operand_error(argv[optind]);
    return srcli_exit();
  }
  if (flags.help || !have_s) {
    srcli_usage(SRCLI_SET_REGLSTBL);
    return srcli_exit();
  }
  if (flags.verbose) {
    srcli_output_message(SRCLI_SET_REGLSTBL, REGLSTBL_MSG_INPUT, {s_arg});
    if (srcli_disp_env_var()) return srcli_exit();
  }
  if (srcli_enter_phase2(out_sep.c_str())) return srcli_exit();
  std::string path = srcli_registry_path(req.table.c_str());
  srcli_set_operand(s_arg);
  const char* sep = out_sep.c_str();

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(req.table.c_str()), false);
  if (s < 0) return srcli_exit();
  sr_table_handle table = 0, result = 0;
  sr_table_metadata_t *md = nullptr, *rmd = nullptr;
  do {
    if (s != 0) break;
    int rc = SRCLI_CALL("sr_open_table", sr_open_table(tree.tree, path.c_str(), 1, &table));
    if (rc) {
      srcli_set_tablename(req.table.c_str());
      sr_check_rc("sr_open_table", rc);
      break;
    }
    std::vector<std::string> list = req.columns;
    if (list.empty()) {
      rc = SRCLI_CALL("sr_get_table_metadata", sr_get_table_metadata(table, 1, &md));
      if (rc) {
        sr_check_rc("sr_get_table_metadata", rc);
        break;
      }
      for (uint32_t i = 1; i < md->column_count; ++i) list.push_back(md->columns[i].name);
    }
    std::vector<const char*> named;
    for (const auto& n : req.columns) named.push_back(n.c_str());
    rc =
        SRCLI_CALL("sr_select", sr_select(table, named.data(), uint32_t(named.size()), &result,
                                          req.selection.empty() ? nullptr : req.selection.c_str()));
    if (rc) {
      srcli_check_rc_table("sr_select", rc, SRCLI_SET_REGLSTBL, {{22, 4}, {410, 5}, {416, 6}},
                           req.table.c_str());
      break;
    }
    rc = SRCLI_CALL("sr_get_table_metadata", sr_get_table_metadata(result, 1, &rmd));
    if (rc) {
      sr_check_rc("sr_get_table_metadata", rc);
      break;
    }
    if (flags.verbose)
      srcli_output_message(SRCLI_SET_REGLSTBL, REGLSTBL_MSG_VERBOSE,
                           {req.table.c_str(), path.c_str()});
    for (uint32_t row = 0; row < rmd->row_count && rc == 0; ++row) {
      if (table_prefix) std::printf("%s%s", req.table.c_str(), sep);
      for (size_t k = 0; k < list.size(); ++k) {
        if (names) std::printf("%s%s", list[k].c_str(), sep);
        qk_value_t v = sr_zero_value();
        rc = SRCLI_CALL("sr_get_field_by_index",
                        sr_get_field_by_index(result, row, list[k].c_str(), &v));
        if (rc) {
          sr_check_rc("sr_get_field_by_index", rc);
          break;
        }
        int col = srcli_find_user_column(rmd, list[k].c_str());
        qk_data_type_t type = col > 0 ? rmd->columns[col].data_type : QK_UNKNOWN;
        format_column_value(type, v);
        cu_free_value_1(type, &v);
        if (k + 1 < list.size()) std::fputs(sep, stdout);
      }
      if (rc == 0) std::fputc('\n', stdout);
    }
  } while (false);
  srcli_free_metadata(&rmd);
  srcli_free_metadata(&md);
  srcli_close_table(&result);
  srcli_close_table(&table);
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
