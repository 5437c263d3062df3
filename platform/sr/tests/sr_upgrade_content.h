// The contents of the store kept in tests/data/registry_v1/registry.db: written through the
// library's calls by the registry of the first store form (rows as one encoded record), so
// that the upgrade of such a store can be checked against the same contents written anew.
// The steps cover every column type, null pointers against non-null defaults, columns added
// after rows exist (those rows were stored without them), a changed key, deleted rows (the
// highest row id among them) and an empty directory.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "platform/sr/tests/sr_fixture.h"

namespace srtest {

inline std::vector<Col> upgrade_all_columns() {
  return {
      {"K", QK_INT32, SR_QUAL_PK},
      {"U", QK_UINT32, SR_QUAL_ST, u32(5).v},
      {"I", QK_INT64},
      {"G", QK_UINT64},
      {"F", QK_FLOAT32},
      {"D", QK_FLOAT64},
      {"S", QK_CHAR_PTR, SR_QUAL_ST, sr_zero_value()},
      {"B", QK_BINARY_PTR},
      {"H", QK_RSRC_HANDLE_PTR},
      {"X", QK_SD_PTR, SR_QUAL_ST, sr_zero_value(), {{QK_INT32, "Level"}, {QK_CHAR_PTR, "Tag"}}},
      {"A", QK_INT32_ARRAY},
      {"SA", QK_CHAR_PTR_ARRAY},
      {"HA", QK_RSRC_HANDLE_PTR_ARRAY},
  };
}

// Writes the contents into the store mounted at "/" of `tree`. 0 or the first failing code.
inline int write_upgrade_content(sr_tree_handle tree) {
  int rc;
  if ((rc = sr_create_directory(tree, "/d/e", 1, 1))) return rc;
  // The string column's default is set, so that a stored null must stay null.
  std::vector<Col> cols = upgrade_all_columns();
  Val sdef = str("none");
  cols[6].def = sdef.v;
  Defs defs(cols);
  sr_table_handle t = 0;
  if ((rc = sr_create_table(tree, "/d/all", defs.data(), defs.size(), &t))) return rc;
  std::vector<Fields> rows = {
      {{"K", i32(1)},
       {"U", u32(1)},
       {"I", i64(-2)},
       {"G", u64(3)},
       {"F", f32(0.5f)},
       {"D", f64(-1.25)},
       {"S", str("one")},
       {"B", bin(std::string("\0\x01\xff", 3))},
       {"H", rh(1, 2, 3, 4, 5, 6)},
       {"X", sd({i32(2), str("tag")})},
       {"A", arr(QK_INT32_ARRAY, {i32(1), i32(-1)})},
       {"SA", arr(QK_CHAR_PTR_ARRAY, {str("a"), str("")})},
       {"HA", arr(QK_RSRC_HANDLE_PTR_ARRAY, {rh(9, 9, 9, 9, 9, 9)})}},
      // Null pointers where the default is set or not, an empty binary, empty arrays.
      {{"K", i32(2)},
       {"S", null_of(QK_CHAR_PTR)},
       {"B", bin("")},
       {"A", arr(QK_INT32_ARRAY, {})},
       {"X", null_of(QK_SD_PTR)}},
      // Extremes of every number type, and floats whose bits matter.
      {{"K", i32(-2147483647 - 1)},
       {"U", u32(0xffffffffu)},
       {"I", i64(-9223372036854775807LL - 1)},
       {"G", u64(0xffffffffffffffffull)},
       {"F", f32(-0.0f)},
       {"D", f64(INFINITY)},
       {"S", str("with\nnewline and 'quote'")}},
      {{"K", i32(4)}, {"S", str("deleted")}},
  };
  for (auto& r : rows)
    if ((rc = add_row(t, r))) return rc;
  // Columns added after rows exist: those rows take the defaults.
  Val late_def = str("dflt");
  Defs added(
      {{"Late", QK_CHAR_PTR, SR_QUAL_ST, late_def.v}, {"N", QK_UINT32, SR_QUAL_ST, u32(7).v}});
  if ((rc = sr_add_columns(t, added.data(), added.size()))) return rc;
  if ((rc = add_row(t, {{"K", i32(5)}, {"Late", str("given")}, {"N", u32(9)}}))) return rc;
  if ((rc = add_row(t, {{"K", i32(6)}}))) return rc;
  if ((rc = set_by_key(t, i32(1), {{"U", u32(11)}}))) return rc;
  if ((rc = sr_delete_rows(t, "K == 4 || K == 6"))) return rc;
  sr_close_table(t);

  Defs d2({{"Name", QK_CHAR_PTR, SR_QUAL_PK}, {"Value", QK_INT64}});
  if ((rc = sr_create_table(tree, "/t2", d2.data(), d2.size(), &t))) return rc;
  if ((rc = add_row(t, {{"Name", str("a")}, {"Value", i64(1)}})) ||
      (rc = add_row(t, {{"Name", str("b")}, {"Value", i64(2)}})) ||
      (rc = set_by_key(t, str("b"), {{"Name", str("c")}})))
    return rc;
  sr_close_table(t);
  return 0;
}

}  // namespace srtest
