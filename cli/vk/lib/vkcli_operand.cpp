// Operand parsers of the client commands and their option reader.
#include <cctype>
#include <cstring>

#include "cli/vk/lib/vkcli.h"

// Cuts command-line words into option letters, operands and lists, and mostly reports bad input
// itself before returning -1. vkcli_getopt::get yields a letter and its argument,
// vkcli_parse_operand_head takes the leading fields that the operand kind calls for, and the rest
// goes to one of the list parsers. An empty delimiter makes the whole text one field. vkcli_split
// keeps empty fields: "a::::b" gives "a", "" and "b", and empty text gives one empty field.
std::vector<std::string> vkcli_split(std::string_view text, std::string_view delim) {
  std::vector<std::string> out;
  if (delim.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t from = 0;
  for (;;) {
    size_t at = text.find(delim, from);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(from));
      return out;
    }
    out.emplace_back(text.substr(from, at - from));
    from = at + delim.size();
  }
}

namespace {

// The text before the next delimiter at *from, moving *from past that delimiter; false when
// there is no delimiter (then the field runs to the end and *from is npos).
bool next_field(std::string_view text, std::string_view delim, size_t* from, std::string* field) {
  // Calling again after the last field is allowed and gives an empty field. An offset equal to the
  // size is still valid: "a::" yields "a" with true, then an empty field with false.
  if (*from == std::string_view::npos || *from > text.size()) {
    field->clear();
    return false;
  }
  size_t at = delim.empty() ? std::string_view::npos : text.find(delim, *from);
  if (at == std::string_view::npos) {
    field->assign(text.substr(*from));
    *from = std::string_view::npos;
    return false;
  }
  field->assign(text.substr(*from, at - *from));
  *from = at + delim.size();
  return true;
}

bool starts_with_digit(const std::string& s) {
  // The cast matters because isdigit is undefined for negative char values.
  return !s.empty() && isdigit(static_cast<unsigned char>(s[0]));
}

// A node-number list as it may stand inside "{...}" of a selection: numbers, ranges, commas
// and blanks, nothing that could end the list.
bool is_node_number_list(const std::string& s) {
  // Only the characters are checked, not the grammar: "1..3,0x1f" passes and "1}" does not. An
  // empty text passes too, but the caller asks only after seeing a leading digit.
  for (char c : s) {
    if (!(isxdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X' || c == ',' || c == '.' ||
          c == ' ')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string vkcli_escape_selection_text(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    // A backslash is doubled as well as the quote escaped; otherwise a text ending in a backslash
    // would escape the closing quote. With quote ' the text it's becomes it\'s.
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Builds the selection for a name, a node or both. Name db1 with node n1 gives
// (Name=='db1')&&(NodeNameList|<{"n1"}), and node 1..3 alone gives NodeList|<{1..3}. If both are
// empty, *has stays false and the result is 0. A return of -1 is not reported here; the caller
// does that.
int vkcli_make_name_selection(const std::string& name, const std::string& node,
                              bool name_form_always, bool* has, std::string* selection) {
  *has = false;
  selection->clear();
  // A node that starts with a digit is read as a list of numbers, unless name_form_always asks for
  // it to be taken as a name.
  bool numbers = !name_form_always && starts_with_digit(node);
  if (numbers && !is_node_number_list(node)) return -1;
  std::string name_term = "Name=='" + vkcli_escape_selection_text(name, '\'') + "'";
  std::string node_term =
      numbers ? "NodeList|<{" + node + "}"
              : "NodeNameList|<{\"" + vkcli_escape_selection_text(node, '"') + "\"}";
  if (name.empty() && node.empty()) return 0;
  *has = true;
  if (node.empty()) {
    *selection = name_term;
  } else if (name.empty()) {
    *selection = node_term;
  } else {
    *selection = "(" + name_term + ")&&(" + node_term + ")";
  }
  return 0;
}

int vkcli_parse_operand_head(uint16_t kind, const char* text, const std::string& delim,
                             bool name_form_always, vkcli_operand* op, std::string* rest,
                             bool* has_rest) {
  std::string_view t = text != nullptr ? text : "";
  size_t from = 0;
  std::string field;
  op->kind = kind;
  *has_rest = false;
  rest->clear();
  // Has to run after the last next_field call, as it copies from the offset that call left. A
  // trailing delimiter gives *has_rest true with an empty rest, which differs from having no
  // delimiter at all.
  auto take_rest = [&](bool more) {
    if (more) {
      *has_rest = true;
      rest->assign(t.substr(from));
    }
  };
  switch (kind) {
    case VKCLI_OP_CLASS: {
      bool more = next_field(t, delim, &from, &op->class_name);
      op->text = op->class_name;
      take_rest(more);
      return 0;
    }
    case VKCLI_OP_HANDLE: {
      bool more = next_field(t, delim, &from, &field);
      const char* p = field.c_str();
      if (vktext::parse_handle(&p, &op->handle) != 0) {
        return vkcli_bad_rsrc_handle_syntax(field.c_str());
      }
      while (*p == ' ') ++p;
      // Only blanks may follow the handle within its field; anything else makes the whole field a
      // syntax error.
      if (*p != '\0') return vkcli_bad_rsrc_handle_syntax(field.c_str());
      op->text = field;
      take_rest(more);
      return 0;
    }
    case VKCLI_OP_NAME: {
      bool more = next_field(t, delim, &from, &op->class_name);
      if (op->class_name.empty()) return vkcli_operand_error(std::string(t).c_str());
      // Each further field is read only if a delimiter followed the one before, so "C::n" leaves
      // the node unset.
      if (more) more = next_field(t, delim, &from, &op->rsrc_name);
      if (more) more = next_field(t, delim, &from, &op->node);
      // from stands just past the last delimiter taken, so its length is subtracted. For
      // "C::n::1::A::5" from is 9, the text becomes the first 7 characters, "C::n::1", and the
      // rest is "A::5".
      op->text.assign(t.substr(0, more ? from - delim.size() : t.size()));
      if (vkcli_make_name_selection(op->rsrc_name, op->node, name_form_always, &op->has_selection,
                                    &op->selection) != 0) {
        return vkcli_operand_error(std::string(t).c_str());
      }
      take_rest(more);
      return 0;
    }
    case VKCLI_OP_SELECTION: {
      bool more = next_field(t, delim, &from, &op->class_name);
      // The delimiter after the class is required even when the selection is empty: "C" is
      // refused, while "C::" is accepted with has_selection false.
      if (op->class_name.empty() || !more) return vkcli_operand_error(std::string(t).c_str());
      more = next_field(t, delim, &from, &op->selection);
      op->has_selection = !op->selection.empty();
      op->text.assign(t.substr(0, more ? from - delim.size() : t.size()));
      take_rest(more);
      return 0;
    }
    default:
      return vkcli_operand_error(std::string(t).c_str());
  }
}

// Returns 0 for an ordinary name, 1 for a wildcard and -1 for a malformed one. "*" sets both
// kinds, "*p" only persistent, and "*p3" persistent with mask 3; "*x" and "*pz" are refused. On 0
// *w is not touched.
int vkcli_wildcard_of(const std::string& name, vkcli_wildcard* w) {
  if (name.empty() || name[0] != '*') return 0;
  *w = vkcli_wildcard();
  if (name.size() == 1) {
    w->persistent = w->dynamic = true;
    return 1;
  }
  char k = name[1];
  if (k == 'p') {
    w->persistent = true;
  } else if (k == 'd') {
    w->dynamic = true;
  } else if (k == 'b') {
    w->persistent = w->dynamic = true;
  } else {
    return -1;
  }
  if (name.size() == 2) return 1;
  const char* digits = name.c_str() + 2;
  // The digit is checked before the conversion, so a sign or a blank after the kind letter is
  // refused.
  if (!isdigit(static_cast<unsigned char>(*digits))) return -1;
  const char* end = nullptr;
  uint32_t mask = vktext::text_to_uint32(digits, &end);
  if (end == digits || *end != '\0') return -1;
  w->has_mask = true;
  w->mask = mask;
  return 1;
}

int vkcli_parse_name_list(const std::string& text, const std::string& delim,
                          std::vector<std::string>* list, bool* wildcard) {
  list->clear();
  *wildcard = false;
  size_t from = 0;
  std::string piece;
  for (;;) {
    size_t start = from;
    bool more = next_field(text, delim, &from, &piece);
    // Empty pieces are skipped, so "a::::b" gives two names. Wildcards are checked here but stay
    // in the list as written.
    if (!piece.empty()) {
      vkcli_wildcard w;
      int k = vkcli_wildcard_of(piece, &w);
      if (k < 0) {
        // The message shows the text from the bad piece to the end, and the list keeps the names
        // read before it.
        return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_WILDCARD,
                            {std::string_view(text).substr(start)});
      }
      if (k > 0) *wildcard = true;
      list->push_back(piece);
    }
    if (!more) return 0;
  }
}

// Names stand at even positions and values at odd ones. With a second list, an empty name ends the
// first: "A::1::::O::2" gives {A, 1} and {O, 2}. An empty value is allowed, so "A::" gives A with
// an empty value. After an error the lists may be partly filled.
int vkcli_parse_name_value_list(const std::string& text, const std::string& delim,
                                std::vector<std::string>* first, std::vector<std::string>* second) {
  first->clear();
  if (second != nullptr) second->clear();
  if (text.empty()) return 0;
  std::vector<std::string> fields = vkcli_split(text, delim);
  std::vector<std::string>* fill = first;
  size_t pos = 0;  // position within the list being filled
  for (auto& f : fields) {
    bool name_pos = pos % 2 == 0;
    if (name_pos && f.empty()) {
      if (second == nullptr)
        return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_EMPTY_ATTR_NAME, {text});
      if (fill == second) {
        return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_EMPTY_OPTION_NAME, {text});
      }
      fill = second;
      // Counting restarts, since the pairs of the second list begin at its own first field.
      pos = 0;
      continue;
    }
    fill->push_back(std::move(f));
    ++pos;
  }
  if (first->size() % 2 != 0)
    return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_ATTR_NO_VALUE, {text});
  if (second != nullptr && second->size() % 2 != 0) {
    return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_OPTION_NO_VALUE, {text});
  }
  return 0;
}

int vkcli_parse_nodename_list(const std::string& text, std::vector<std::string>* list) {
  list->clear();
  const char* p = text.c_str();
  for (;;) {
    while (*p == ' ') ++p;
    const char* at = p;
    qk_value_t v;
    v.ptr_char = nullptr;
    if (vkcli_string_to_value(&v, &p, QK_CHAR_PTR, ", ", nullptr) != 0) {
      list->clear();
      return -1;
    }
    std::string name = v.ptr_char != nullptr ? v.ptr_char : "";
    // The name has been copied by now, so the value built by the parser can be released.
    cu_free_value_1(QK_CHAR_PTR, &v);
    while (*p == ' ') ++p;
    if (name.empty() || (*p != ',' && *p != '\0')) {
      list->clear();
      // Reports in the ERROR form whatever the phase is. An empty name is shown from where it
      // began, other errors from the first character that is neither a comma nor the end.
      vkcli_phase2_errnum(VKCLI_EXIT_INPUT, "", 0, VKCLI_SET_LIB, VKCLI_MSG_BAD_ARRAY,
                          {name.empty() ? at : p});
      return -1;
    }
    list->push_back(std::move(name));
    if (*p == '\0') return 0;
    ++p;
  }
}

// ---- option reader ----------------------------------------------------------------------------

int vkcli_getopt::get() {
  arg = nullptr;
  for (;;) {
    // pos 0 means a new word is due; otherwise it is the index of the next letter in argv[next].
    // For "-eo X", where o takes an argument, the first call returns e and leaves pos at 2, the
    // second returns o with arg "X".
    if (pos == 0) {
      if (next >= argc) return -1;
      const char* a = argv[next];
      if (strcmp(a, "--") == 0) {
        // After "--" the remaining words become operands even if they start with a dash. next ends
        // at argc, so a further call returns -1 again.
        for (++next; next < argc; ++next) operands.emplace_back(argv[next]);
        return -1;
      }
      // A lone "-" counts as an operand. Operands may stand between options, because reading goes
      // on after them.
      if (a[0] != '-' || a[1] == '\0') {
        operands.emplace_back(a);
        ++next;
        continue;
      }
      pos = 1;
    }
    const char* a = argv[next];
    char c = a[pos++];
    opt = c;
    // The colon is kept out of the search because in optstring it only marks letters that take an
    // argument. opt already holds the letter, so a caller that gets '?' can still name it.
    const char* entry = c != ':' ? strchr(optstring, c) : nullptr;
    bool last = a[pos] == '\0';
    if (entry == nullptr) {
      if (last) {
        ++next;
        pos = 0;
      }
      return '?';
    }
    if (entry[1] != ':') {
      if (last) {
        ++next;
        pos = 0;
      }
      return c;
    }
    // The argument is the rest of this word, or the next word.
    if (!last) {
      arg = a + pos;
      ++next;
      pos = 0;
      return c;
    }
    ++next;
    pos = 0;
    // The argument is missing: arg stays null and opt names the letter. When there is a next word,
    // it is taken as the argument even if it starts with a dash.
    if (next >= argc) return '?';
    arg = argv[next++];
    return c;
  }
}

std::string vkcli_flag_text(char c) { return std::string(1, c); }
