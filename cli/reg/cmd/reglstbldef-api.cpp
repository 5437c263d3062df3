// reglstbldef-api: prints a registry table's definition.
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

namespace {

struct Request {
  std::string table;
  std::vector<std::string> columns;
};

// Table[::Column[::Column...]]. 0, or -1 after the report.
int parse_operands(const char* text, const std::string& sep, Request* r) {
  srcli_trace_line("Entered parse_operands\n");
  std::string s = text;
  size_t a = sep.empty() ? std::string::npos : s.find(sep);
  r->table = s.substr(0, a);
  int rc = 0;
  if (r->table.empty()) {
    rc = srcli_operand_error(text);
  } else if (a != std::string::npos) {
    size_t from = a + sep.size();
    while (true) {
      size_t b = s.find(sep, from);
      std::string col = s.substr(from, b == std::string::npos ? std::string::npos : b - from);
      if (col.empty()) {
        srcli_output_err_message(SRCLI_SET_REGLSTBLDEF, REGLSTBLDEF_MSG_NO_COLUMN,
                                 {srcli_get_progname()});
        srcli_set_exitcode(SRCLI_EXIT_ERROR);
        rc = -1;
        break;
      }
      r->columns.push_back(col);
      if (b == std::string::npos) break;
      from = b + sep.size();
    }
  }
  srcli_trace_line("Leaving parse_operand with return code: %d\n", rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  std::string in_sep = "::", out_sep = "::";
  bool only_columns = false, only_summary = false;
  const SrcliFlags flags = srcli_read_flags(argc, argv, "D:hI:pMTV", [&](int c, const char* arg) {
    switch (c) {
      case 'D':
        out_sep = arg;
        break;
      case 'I':
        in_sep = arg;
        break;
      case 'p':
        only_columns = true;
        break;
      case 'M':
        only_summary = true;
        break;
    }
    return true;
  });
  const char* operand = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGLSTBLDEF);
  if (!operand) return srcli_exit();
  Request req;
  if (parse_operands(operand, in_sep, &req) != 0) {
    srcli_usage(SRCLI_SET_REGLSTBLDEF);
    return srcli_exit();
  }
  if (flags.verbose && srcli_disp_env_var()) return srcli_exit();
  if (srcli_enter_phase2(out_sep.c_str())) return srcli_exit();
  std::string path = srcli_registry_path(req.table.c_str());
  srcli_set_operand(operand);
  const char* sep = out_sep.c_str();

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(req.table.c_str()), false);
  if (s < 0) return srcli_exit();
  sr_table_handle table = 0;
  sr_table_metadata_t* md = nullptr;
  do {
    if (s != 0) break;
    int rc = SRCLI_CALL("sr_open_table", sr_open_table(tree.tree, path.c_str(), 1, &table));
    if (rc) {
      srcli_set_tablename(req.table.c_str());
      sr_check_rc("sr_open_table", rc);
      break;
    }
    rc = SRCLI_CALL("sr_get_table_metadata", sr_get_table_metadata(table, 1, &md));
    if (rc) {
      srcli_check_rc_table("sr_get_table_metadata", rc, SRCLI_SET_REGLSTBLDEF, {{22, 3}},
                           req.table.c_str());
      break;
    }
    std::vector<int> cols;
    for (const auto& n : req.columns) {
      int i = srcli_find_user_column(md, n.c_str());
      if (i < 0) {
        srcli_column_not_found(n.c_str());
        break;
      }
      cols.push_back(i);
    }
    if (cols.size() != req.columns.size()) break;
    if (req.columns.empty())
      for (uint32_t i = 1; i < md->column_count; ++i) cols.push_back(int(i));
    if (flags.verbose)
      srcli_output_message(SRCLI_SET_REGLSTBLDEF, REGLSTBLDEF_MSG_VERBOSE, {req.table.c_str()});
    // The count is the table's own, column 0 included, one more than the column lines of a full
    // listing: scripts read it that way.
    if (only_summary || !only_columns)
      std::printf(
          "TableName%s%s%snumber_of_columns%s%d%snumber_of_rows%s%d%stable_change_counter%s%ld\n",
          sep, md->table_name, sep, sep, int(md->column_count), sep, sep, int(md->row_count), sep,
          sep, md->change_counter);
    if (only_columns || !only_summary)
      for (int i : cols) {
        const sr_column_definition_t& col = md->columns[i];
        std::printf("col%s%s%stype%s", sep, col.name, sep, sep);
        srcli_print_datatype(col.data_type);
        std::printf("%squal%s", sep, sep);
        srcli_print_qualifier(col.qualifier);
        std::printf("%sdef%s", sep, sep);
        format_column_value(col.data_type, col.default_value);
        std::fputc('\n', stdout);
      }
  } while (false);
  srcli_free_metadata(&md);
  srcli_close_table(&table);
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
