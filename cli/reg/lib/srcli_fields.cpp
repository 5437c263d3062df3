// Rows and field changes built from name/value pairs.
#include <cstring>

#include "cli/reg/lib/srcli.h"

// Matches name/value pairs to table columns and converts the values for a row or field change.
// srcli_fill_fields looks up all names first, so an unknown name is reported before any value is
// converted. Column 0 is never matched, as the search starts at 1.
int srcli_find_user_column(const sr_table_metadata_t* md, const char* name) {
  for (uint32_t i = 1; md && i < md->column_count; ++i)
    if (std::strcmp(md->columns[i].name, name) == 0) return int(i);
  return -1;
}

SrcliFields::~SrcliFields() {
  for (size_t i = 0; i < values.size(); ++i) cu_free_value_1(types[i], &values[i]);
}

int srcli_fill_fields(const sr_table_metadata_t* md, AttrPair* pairs, SrcliFields* out) {
  std::vector<int> cols;
  for (AttrPair* p = pairs; p; p = p->next) {
    int c = srcli_find_user_column(md, p->name);
    if (c < 0) return srcli_column_not_found(p->name);
    cols.push_back(c);
  }
  out->values.reserve(cols.size());
  size_t i = 0;
  for (AttrPair* p = pairs; p; p = p->next, ++i) {
    const sr_column_definition_t& col = md->columns[cols[i]];
    bool structured = col.data_type == QK_SD_PTR || col.data_type == QK_SD_PTR_ARRAY;
    qk_value_t v = sr_zero_value();
    char* cursor = p->value;
    if (srcli_string_to_value(&v, &cursor, col.data_type, structured ? ",]" : nullptr,
                              structured ? col.sd_definition : nullptr) != 0)
      return -1;
    out->names.push_back(col.name);
    out->types.push_back(col.data_type);
    out->values.push_back(v);
  }
  // Addresses are taken only now that values has stopped growing. The names point into md, which
  // must outlive out.
  for (const qk_value_t& v : out->values) out->ptrs.push_back(&v);
  return 0;
}
