// Column definitions and structured-data definitions given on the command line.
#include <cstdlib>
#include <cstring>

#include "cli/reg/lib/srcli.h"

namespace {

// Turns one operand text into a table name and an array of column definitions, with the element
// lists of structured columns and the default values. srcli_parse_column_defs cuts a private copy
// of the text into key and value words and files each under the current column; it hands sd_defn
// texts to format_sd_defn and defaults to srcli_string_to_value. count_of sizes the arrays
// beforehand, and the column walk must end at the same count. SrcliColumns owns the results, and
// its destructor also cleans up after a parse that stopped half way.
size_t count_of(const char* text, const std::string& word) {
  size_t n = 0;
  for (const char* p = std::strstr(text, word.c_str()); p;
       p = std::strstr(p + word.size(), word.c_str()))
    ++n;
  return n;
}

// Names that are still null do no harm, since free ignores null; this lets format_sd_defn pass in
// a half-filled definition.
void free_sd(sr_sd_definition_t* sd) {
  if (!sd) return;
  for (uint32_t i = 0; i < sd->element_count; ++i) std::free(sd->elements[i].name);
  std::free(sd->elements);
  std::free(sd);
}

// Reads name::E::type::T... into a new definition; null after reporting 2607-352.
sr_sd_definition_t* format_sd_defn(char* text, const char* sep) {
  size_t slen = std::strlen(sep);
  // Plain substring counts, taken before the text is cut. A word such as xname:: counts as well,
  // so they are an upper limit for the loop below.
  size_t names = count_of(text, std::string("name") + sep);
  size_t types = count_of(text, std::string("type") + sep);
  if (names != types || names == 0) {
    srcli_invalid_sd_defn();
    return nullptr;
  }
  auto* sd = static_cast<sr_sd_definition_t*>(std::calloc(1, sizeof(sr_sd_definition_t)));
  if (sd)
    sd->elements = static_cast<sr_sd_element_definition_t*>(
        std::calloc(names, sizeof(sr_sd_element_definition_t)));
  if (!sd || !sd->elements) {
    std::free(sd);
    srcli_nomem_error();
    return nullptr;
  }
  // Stored only once the array exists, because free_sd walks that many elements.
  sd->element_count = uint32_t(names);
  int cur = -1;
  char* p = text;
  while (*p) {
    char* k = std::strstr(p, sep);
    if (!k) break;  // a word without a value ends the definition
    *k = 0;
    char* v = k + slen;
    char* e = std::strstr(v, sep);
    char* next = e ? e + slen : v + std::strlen(v);
    if (e) *e = 0;
    // A name starts the next element and a type belongs to the latest one, so a type before the
    // first name is refused.
    if (!std::strcmp(p, "name") && cur + 1 < int(names)) {
      sd->elements[++cur].name = strdup(v);
      if (!sd->elements[cur].name) {
        free_sd(sd);
        srcli_nomem_error();
        return nullptr;
      }
    } else if (!std::strcmp(p, "type") && cur >= 0) {
      sd->elements[cur].data_type = srcli_set_data_type(v);
    } else {
      free_sd(sd);
      srcli_invalid_sd_defn();
      return nullptr;
    }
    p = next;
  }
  // Elements whose names the text did not give stay unnamed; the registry refuses them.
  for (uint32_t i = 0; i < sd->element_count; ++i)
    if (!sd->elements[i].name) sd->elements[i].name = strdup("");
  return sd;
}

}  // namespace

SrcliColumns::~SrcliColumns() {
  for (auto& c : cols) {
    std::free(c.name);
    // A value has to be freed under the type it was read with, which is why the parser drops a
    // default when the type changes.
    cu_free_value_1(c.data_type, &c.default_value);
    // A definition may be shared by several columns' defaults but belongs to one column.
    free_sd(c.sd_definition);
  }
}

int srcli_parse_column_defs(const char* text, const char* sep, bool with_qual, SrcliColumns* out) {
  srcli_trace_line("Entered parse_operands\n");
  std::string work = text;
  std::vector<char> buf(work.begin(), work.end());
  buf.push_back(0);
  char* s = buf.data();
  size_t slen = std::strlen(sep);
  std::string dsep = std::string(sep) + sep;
  int rc = 0;
  auto done = [&](int r) {
    srcli_trace_line("Leaving parse_operand with return code: %d\n", r);
    return r;
  };

  // Without a separator the whole operand is the table name, and the result is a success with no
  // columns.
  char* first = slen ? std::strstr(s, sep) : nullptr;
  if (!first) {
    out->table = s;
    if (out->table.empty()) return done(srcli_operand_error(text));
    return done(0);
  }
  *first = 0;
  out->table = s;
  if (out->table.empty()) return done(srcli_operand_error(text));
  // Counted in the untouched argument, since the copy now ends after the table name.
  // T::col::A::col::B gives 2.
  size_t count = count_of(text, std::string(sep) + "col" + sep);
  if (count == 0) return done(0);
  // Zeroed entries let the destructor run over columns that an early return never reached.
  out->cols.assign(count, sr_column_definition_t{});
  for (auto& c : out->cols) c.default_value = sr_zero_value();
  std::vector<bool> qual_given(count, false);
  for (auto& c : out->cols) c.qualifier = 1;

  int cur = -1;
  sr_sd_definition_t* last_sd = nullptr;
  char* p = first + slen;
  while (*p) {
    char* k = std::strstr(p, sep);
    if (!k) return done(srcli_invalid_column_data());
    *k = 0;
    char* v = k + slen;
    char* next;
    if (!std::strcmp(p, "sd_defn")) {
      // A definition contains single separators itself, so it runs up to the first doubled one:
      // name::E::type::T::::def::V is cut after T, and reading goes on at def.
      char* e = std::strstr(v, dsep.c_str());
      next = e ? e + dsep.size() : v + std::strlen(v);
      if (e) *e = 0;
      if (cur < 0) return done(srcli_invalid_column_data());
      sr_sd_definition_t* sd = format_sd_defn(v, sep);
      if (!sd) return done(-1);
      // A second sd_defn for the same column replaces the first, and last_sd moves along so that
      // it does not point at the freed one.
      free_sd(out->cols[cur].sd_definition);
      out->cols[cur].sd_definition = sd;
      last_sd = sd;
    } else {
      char* e = std::strstr(v, sep);
      next = e ? e + slen : v + std::strlen(v);
      if (e) *e = 0;
      if (!std::strcmp(p, "col")) {
        if (++cur >= int(count)) return done(srcli_invalid_column_data());
        out->cols[cur].name = strdup(v);
        if (!out->cols[cur].name) return done(srcli_nomem_error());
      } else if (cur < 0) {
        return done(srcli_invalid_column_data());
      } else if (!std::strcmp(p, "type")) {
        // A default read under another type does not fit the new one.
        sr_column_definition_t& c = out->cols[cur];
        qk_data_type_t t = srcli_set_data_type(v);
        if (t != c.data_type) cu_free_value_1(c.data_type, &c.default_value);
        c.default_value = t != c.data_type ? sr_zero_value() : c.default_value;
        c.data_type = t;
      } else if (!std::strcmp(p, "qual") && with_qual) {
        out->cols[cur].qualifier = srcli_set_qualifier(v);
        qual_given[cur] = true;
      } else if (!std::strcmp(p, "def")) {
        sr_column_definition_t& c = out->cols[cur];
        bool structured = c.data_type == QK_SD_PTR || c.data_type == QK_SD_PTR_ARRAY;
        qk_value_t def = sr_zero_value();
        char* cursor = v;
        // Converted with the type seen so far, so type and sd_defn have to come before def.
        // last_sd is the latest definition in the whole operand, which may belong to an earlier
        // column.
        if (srcli_string_to_value(&def, &cursor, c.data_type, structured ? ",]" : nullptr,
                                  structured ? last_sd : nullptr) != 0)
          return done(-1);
        cu_free_value_1(c.data_type, &c.default_value);
        c.default_value = def;
      } else {
        return done(srcli_invalid_column_data());
      }
    }
    // Columns without a qualifier of their own are ordinary ones.
    for (size_t i = 0; i < count; ++i)
      if (!with_qual || !qual_given[i]) out->cols[i].qualifier = 1;
    p = next;
  }
  // The count also includes a "col" that was read as a value, as in T::col::A::def::col::type::X:
  // two counted, one column reached, so the operand is refused.
  if (cur + 1 != int(count)) return done(srcli_invalid_column_data());
  return done(rc);
}
