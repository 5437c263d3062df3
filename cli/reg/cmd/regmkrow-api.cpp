// regmkrow-api: adds one row to an existing registry table from column name and value pairs.
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

namespace {

struct Request {
  std::string table;
  std::vector<char> text;  // the operand, cut up in place by the pair list
  AttrPair* pairs = nullptr;
  int count = 0;
  ~Request() { freeAttrPair(pairs); }
};

// Table::Column::Value... 0, or -1 after the report.
int parse_operands(const char* operand, const std::string& sep, Request* r) {
  srcli_trace_line("Entered parse_operands\n");
  std::string s = operand;
  size_t a = sep.empty() ? std::string::npos : s.find(sep);
  int rc = 0;
  if (a == std::string::npos) {
    r->table = s;
    rc = srcli_no_column_data();
  } else {
    r->table = s.substr(0, a);
    if (r->table.empty()) {
      rc = srcli_operand_error(operand);
    } else {
      r->text.assign(s.begin() + ptrdiff_t(a + sep.size()), s.end());
      r->text.push_back(0);
      r->count = srcli_parse_attr_pairs(r->text.data(), sep.c_str(), &r->pairs);
      if (r->count < 0) rc = -1;
    }
  }
  srcli_trace_line("Leaving parse_operand with return code: %d\n", rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  std::string in_sep = "::";
  const SrcliFlags flags = srcli_read_flags(argc, argv, "hI:TV", [&](int c, const char* arg) {
    switch (c) {
      case 'I':
        in_sep = arg;
        break;
    }
    return true;
  });
  const char* operand = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGMKROW);
  if (!operand) return srcli_exit();
  Request req;
  if (parse_operands(operand, in_sep, &req) != 0) {
    srcli_usage(SRCLI_SET_REGMKROW);
    return srcli_exit();
  }
  if (flags.verbose) {
    srcli_output_message(SRCLI_SET_REGMKROW, REGMKROW_MSG_INPUT, {operand});
    if (srcli_disp_env_var()) return srcli_exit();
  }
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(req.table.c_str());
  if (req.count == 0) {
    srcli_usage(SRCLI_SET_REGMKROW);
    return srcli_exit();
  }
  srcli_set_operand(operand);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(req.table.c_str()), false);
  if (s < 0) return srcli_exit();
  sr_table_handle table = 0;
  sr_table_metadata_t* md = nullptr;
  do {
    if (s != 0) break;
    int rc = SRCLI_CALL("sr_open_table", sr_open_table(tree.tree, path.c_str(), 2, &table));
    if (rc) {
      srcli_set_tablename(req.table.c_str());
      sr_check_rc("sr_open_table", rc);
      break;
    }
    rc = SRCLI_CALL("sr_get_table_metadata", sr_get_table_metadata(table, 1, &md));
    if (rc) {
      srcli_set_tablename(req.table.c_str());
      sr_check_rc("sr_get_table_metadata", rc);
      break;
    }
    SrcliFields f;
    if (srcli_fill_fields(md, req.pairs, &f) != 0) break;
    if (flags.verbose)
      srcli_output_message(SRCLI_SET_REGMKROW, REGMKROW_MSG_VERBOSE, {req.table.c_str()});
    rc = SRCLI_CALL("sr_add_row",
                    sr_add_row(table, f.names.data(), f.ptrs.data(), f.types.data(), f.size()));
    if (rc)
      srcli_check_rc_table("sr_add_row", rc, SRCLI_SET_REGMKROW,
                           {{22, 4}, {404, 5}, {406, 7}, {410, 6}}, req.table.c_str());
  } while (false);
  srcli_free_metadata(&md);
  srcli_close_table(&table);
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
