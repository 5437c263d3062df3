// regchfld-api: changes fields of the row with a given key (-k) or of every row a selection
// matches (-s).
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"
#include "platform/cu/cu_error.h"

namespace {

struct Request {
  int form = 0;  // 0 key, 1 selection
  std::string table;
  std::string key_column;
  std::string key_value;
  std::string selection;
  std::vector<char> text;  // the pair list's text, cut up in place
  AttrPair* pairs = nullptr;
  int count = 0;
  ~Request() { freeAttrPair(pairs); }
};

int pairs_from(Request* r, const std::string& rest, const std::string& sep) {
  r->text.assign(rest.begin(), rest.end());
  r->text.push_back(0);
  r->count = srcli_parse_attr_pairs(r->text.data(), sep.c_str(), &r->pairs);
  return r->count < 0 ? -1 : 0;
}

// Table::KeyColumn::KeyValue::::Column::Value...
int parse_k(const char* text, const std::string& sep, Request* r) {
  srcli_trace_line("Entered parse_k\n");
  std::string s = text;
  std::string dsep = sep + sep;
  r->form = 0;
  int rc = 0;
  size_t a = sep.empty() ? std::string::npos : s.find(sep);
  if (a == std::string::npos) {
    r->table = s;
    rc = srcli_no_column_data();
  } else {
    r->table = s.substr(0, a);
    size_t kc = a + sep.size();
    size_t b = s.find(sep, kc);
    size_t d = b == std::string::npos ? std::string::npos : s.find(dsep, b + sep.size());
    if (b == std::string::npos || d == std::string::npos) {
      std::string from = s.substr(kc);
      rc = srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_REGCHFLD, REGCHFLD_MSG_KEY_FORMAT,
                       {from.c_str()});
    } else {
      r->key_column = s.substr(kc, b - kc);
      r->key_value = s.substr(b + sep.size(), d - b - sep.size());
      rc = pairs_from(r, s.substr(d + dsep.size()), sep);
      if (rc == 0 && r->table.empty()) rc = srcli_operand_error(text);
    }
  }
  srcli_trace_line("Leaving parse_operand with return code: %d\n", rc);
  return rc;
}

// Table::Selection::Column::Value...
int parse_s(const char* text, const std::string& sep, Request* r) {
  srcli_trace_line("Entered parse_s\n");
  std::string s = text;
  r->form = 1;
  int rc = 0;
  size_t a = sep.empty() ? std::string::npos : s.find(sep);
  size_t b = a == std::string::npos ? std::string::npos : s.find(sep, a + sep.size());
  if (b == std::string::npos) {
    r->table = s.substr(0, a);
    rc = srcli_no_column_data();
  } else {
    r->table = s.substr(0, a);
    r->selection = s.substr(a + sep.size(), b - a - sep.size());
    rc = pairs_from(r, s.substr(b + sep.size()), sep);
    if (rc == 0 && r->table.empty()) rc = srcli_operand_error(text);
  }
  srcli_trace_line("Leaving parse_operand with return code: %d\n", rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  std::string in_sep = "::";
  bool have_k = false, have_s = false;
  const char* arg = nullptr;
  std::unique_ptr<Request> req;
  const SrcliFlags flags = srcli_read_flags(argc, argv, "hI:k:s:TV", [&](int c, const char* value) {
    switch (c) {
      case 'I':
        in_sep = value;
        break;
      case 'k':
      case 's':
        // The two forms exclude each other: once one is given, the other is not read.
        if ((c == 'k' && have_s) || (c == 's' && have_k)) {
          (c == 'k' ? have_k : have_s) = true;
          break;
        }
        (c == 'k' ? have_k : have_s) = true;
        req = std::make_unique<Request>();
        arg = value;
        if ((c == 'k' ? parse_k(value, in_sep, req.get()) : parse_s(value, in_sep, req.get())) !=
            0) {
          req.reset();
          return false;
        }
        break;
    }
    return true;
  });
  if (flags.help || (have_k && have_s) || !req) {
    srcli_usage(SRCLI_SET_REGCHFLD);
    return srcli_exit();
  }
  if (optind < argc) {
    srcli_operand_error(argv[optind]);
    return srcli_exit();
  }
  if (flags.verbose && srcli_disp_env_var()) return srcli_exit();
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(req->table.c_str());
  if (req->count == 0) {
    srcli_no_column_data();
    return srcli_exit();
  }
  srcli_set_operand(arg);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(req->table.c_str()), false);
  if (s < 0) return srcli_exit();
  sr_table_handle table = 0, result = 0;
  sr_table_metadata_t *md = nullptr, *rmd = nullptr;
  const char* tname = req->table.c_str();
  do {
    if (s != 0) break;
    int rc = SRCLI_CALL("sr_open_table", sr_open_table(tree.tree, path.c_str(), 2, &table));
    if (rc) {
      srcli_set_tablename(tname);
      sr_check_rc("sr_open_table", rc);
      break;
    }
    rc = SRCLI_CALL("sr_get_table_metadata", sr_get_table_metadata(table, 1, &md));
    if (rc) {
      srcli_set_tablename(tname);
      sr_check_rc("sr_get_table_metadata", rc);
      break;
    }
    qk_value_t key = sr_zero_value();
    qk_data_type_t key_type = QK_UNKNOWN;
    int pk = -1;
    if (req->form == 0) {
      int kc = srcli_find_user_column(md, req->key_column.c_str());
      if (kc < 0) {
        srcli_column_not_found(req->key_column.c_str());
        break;
      }
      key_type = md->columns[kc].data_type;
      std::vector<char> kt(req->key_value.begin(), req->key_value.end());
      kt.push_back(0);
      char* cursor = kt.data();
      if (srcli_string_to_value(&key, &cursor, key_type, nullptr, nullptr) != 0) break;
    } else {
      for (uint32_t i = 1; i < md->column_count; ++i)
        if (md->columns[i].qualifier == SR_QUAL_PK) pk = int(i);
      if (pk < 0) {
        // Without a key column no row could be named; the registry always has one.
        srcli_registry_error("sr_select", SR_ENOKEY);
        break;
      }
      const char* names[] = {md->columns[pk].name};
      rc = SRCLI_CALL("sr_select", sr_select(table, names, 1, &result, req->selection.c_str()));
      if (rc) {
        srcli_set_tablename(tname);
        sr_check_rc("sr_select", rc);
        break;
      }
      rc = SRCLI_CALL("sr_get_table_metadata", sr_get_table_metadata(result, 1, &rmd));
      if (rc) {
        sr_check_rc("sr_get_table_metadata", rc);
        break;
      }
    }
    SrcliFields f;
    if (srcli_fill_fields(md, req->pairs, &f) != 0) {
      cu_free_value_1(key_type, &key);
      break;
    }
    int failed_rc = 0;
    cu_error_t* failed_error = nullptr;  // the registry's error of the failed change
    if (req->form == 0) {
      if (flags.verbose)
        srcli_output_message(SRCLI_SET_REGCHFLD, REGCHFLD_MSG_VERBOSE, {tname, path.c_str()});
      failed_rc = SRCLI_CALL("sr_set_fields_by_key",
                             sr_set_fields_by_key(table, key, key_type, f.names.data(),
                                                  f.ptrs.data(), f.types.data(), f.size()));
      cu_free_value_1(key_type, &key);
    } else {
      qk_data_type_t rtype = rmd->columns[1].data_type;
      for (uint32_t row = 0; row < rmd->row_count; ++row) {
        qk_value_t v = sr_zero_value();
        rc = SRCLI_CALL("sr_get_field_by_index",
                        sr_get_field_by_index(result, row, md->columns[pk].name, &v));
        if (rc) {
          sr_check_rc("sr_get_field_by_index", rc);
          break;
        }
        if (flags.verbose)
          srcli_output_message(SRCLI_SET_REGCHFLD, REGCHFLD_MSG_VERBOSE, {tname, path.c_str()});
        rc = SRCLI_CALL("sr_set_fields_by_key",
                        sr_set_fields_by_key(table, v, rtype, f.names.data(), f.ptrs.data(),
                                             f.types.data(), f.size()));
        cu_free_value_1(rtype, &v);
        // Rows are changed one by one; a row that could not be changed is reported even when
        // later ones could.
        if (rc) {
          failed_rc = rc;
          cu_rel_error_1(failed_error);
          cu_get_error_1(&failed_error);
        }
      }
    }
    if (failed_rc) {
      if (failed_error)
        cu_aset_error_1(failed_error->cu_error_id, failed_error->cu_qerb_id,
                        failed_error->cu_msg_cat, failed_error->cu_msg_set,
                        failed_error->cu_msg_num, failed_error->cu_msg_default,
                        failed_error->cu_args, failed_error->cu_arg_cnt);
      cu_rel_error_1(failed_error);
      srcli_set_tablename(tname);
      srcli_check_rc_table("sr_set_fields_by_key", failed_rc, SRCLI_SET_REGCHFLD,
                           {{22, 4}, {207, 7}, {405, 5}, {410, 6}}, tname);
    }
  } while (false);
  srcli_free_metadata(&rmd);
  srcli_free_metadata(&md);
  srcli_close_table(&result);
  srcli_close_table(&table);
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
