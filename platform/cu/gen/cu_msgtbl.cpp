// cu_msgtbl: turns the message-table sources of one catalog into compiled-in tables (a header
// and a source per table source) and into the input of gencat, so that the tables and the
// catalog file always hold the same texts.
//
//   cu_msgtbl CATALOG GENCAT_OUT {SOURCE HEADER CODE INCLUDE}...
//
// CATALOG is the catalog file name ("qk_qor.cat"), GENCAT_OUT the gencat input to write; for
// each table source SOURCE it writes HEADER and CODE, and CODE includes the header as INCLUDE.
// The source form is described in platform/cu/catalog.cmake. Exit status 0, or 1 with a
// message "file:line: ..." on standard error.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Fills the slots of numbers that have no message, slot 0 among them, so a table has no null
// entries.
const char kReserved[] = "Reserved: DO NOT USE!";
constexpr long kMaxSet = 65535;
constexpr long kMaxNumber = 65535;

// ident is empty for a message without a name. text holds the decoded characters, not the escapes
// of the source.
struct Message {
  long number = 0;
  std::string ident;
  std::string text;
  int line = 0;
};

// Messages stay in source order; their numbers may have gaps and need not ascend.
struct Set {
  long number = 0;
  std::string name;
  std::vector<Message> messages;
};

// One group of four arguments, and the sets parse() finds in it. include is copied into the
// generated code as written and is not opened here.
struct Source {
  std::string path, header, code, include;
  std::vector<Set> sets;
};

[[noreturn]] void fail(const std::string& where, int line, const std::string& what) {
  std::cerr << where << ":" << line << ": " << what << "\n";
  exit(1);
}

// Names become C++ identifiers in the generated code. The cast to unsigned char is needed because
// isalpha and isalnum are undefined for negative values.
bool is_ident(const std::string& s) {
  if (s.empty() || !(isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(isalnum((unsigned char)c) || c == '_')) return false;
  return true;
}

void skip_blanks(const std::string& s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Reads one or more C string literals from s at i to the end of the line.
std::string read_strings(const std::string& s, size_t i, const std::string& where, int line) {
  // Several literals on one line are joined as in C: "ab" "c" gives abc. Only blanks may stand
  // between or after them, so a comment behind a text is refused.
  std::string out;
  bool any = false;
  for (;;) {
    skip_blanks(s, i);
    if (i >= s.size()) break;
    if (s[i] != '"') fail(where, line, "expected a quoted text");
    any = true;
    ++i;
    for (;;) {
      if (i >= s.size()) fail(where, line, "unterminated text");
      char c = s[i++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) fail(where, line, "unterminated escape");
      char e = s[i++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'v':
          out += '\v';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'a':
          out += '\a';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'x': {
          // Takes at most two digits, where C would take all that follow: \x41B gives 4 * 16 + 1 =
          // 65, the letter A, and then a plain B.
          int v = 0, n = 0;
          while (n < 2 && i < s.size() && isxdigit((unsigned char)s[i])) {
            char h = s[i++];
            v = v * 16 + (isdigit((unsigned char)h) ? h - '0' : (tolower(h) - 'a' + 10));
            ++n;
          }
          // A zero byte would end the text early for readers of the generated C string, so it is
          // refused here and in the octal form.
          if (n == 0 || v == 0) fail(where, line, "bad \\x escape");
          out += char(v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three digits: \101 gives 1, 8, 65, the letter A. \777 would be 511, which does
            // not fit a byte and is refused.
            int v = e - '0', n = 1;
            while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7')
              v = v * 8 + (s[i++] - '0'), ++n;
            if (v == 0 || v > 255) fail(where, line, "bad octal escape");
            out += char(v);
            break;
          }
          fail(where, line, std::string("unknown escape \\") + e);
      }
    }
  }
  // Tells a missing text from an empty one: "" is accepted.
  if (!any) fail(where, line, "a message needs a quoted text");
  return out;
}

// Reads one source into src.sets, or ends the process at the first mistake. idents is shared by
// all sources, because the names become unscoped enumerators and would clash where two generated
// headers are included together.
void parse(Source& src, std::set<std::string>& idents) {
  std::ifstream in(src.path);
  if (!in) fail(src.path, 0, "cannot read the file");
  std::string s;
  int line = 0;
  Set* set = nullptr;
  Message* last = nullptr;
  std::set<long> numbers;
  while (std::getline(in, s)) {
    ++line;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    size_t i = 0;
    skip_blanks(s, i);
    // Such lines leave last as it is, so a text may continue after a comment or an empty line.
    if (i >= s.size() || s[i] == '#') continue;
    if (s[i] == '"') {
      // Continuation of the previous message on an indented line.
      if (i == 0 || !last) fail(src.path, line, "a text line must follow a message");
      // Nothing is put between the parts; a wanted blank or newline must be inside the quotes.
      last->text += read_strings(s, i, src.path, line);
      continue;
    }
    if (i != 0) fail(src.path, line, "only a continued text may be indented");
    if (s.compare(0, 4, "$set") == 0) {
      std::istringstream ls(s.substr(4));
      long n = 0;
      std::string name, extra;
      // Reading a third word must fail, otherwise the line holds more than a number and a name.
      if (!(ls >> n) || !(ls >> name) || (ls >> extra))
        fail(src.path, line, "expected \"$set NUMBER NAME\"");
      if (n < 1 || n > kMaxSet) fail(src.path, line, "set number out of range");
      if (!is_ident(name)) fail(src.path, line, "set name must be an identifier");
      src.sets.push_back(Set{n, name, {}});
      // Taken anew after each push_back, which may move the sets. Clearing last makes a continued
      // text directly after "$set" an error instead of an addition to the previous set.
      set = &src.sets.back();
      last = nullptr;
      // Message numbers must be unique within a set only, while message names are unique over all
      // sources.
      numbers.clear();
      continue;
    }
    if (!isdigit((unsigned char)s[i]))
      fail(src.path, line, "expected a message number, \"$set\" or a comment");
    if (!set) fail(src.path, line, "a message before the first \"$set\"");
    long n = 0;
    while (i < s.size() && isdigit((unsigned char)s[i])) {
      // The limit is tested after each digit, so n is at most 65535 before it is multiplied and a
      // long row of digits cannot overflow it.
      n = n * 10 + (s[i++] - '0');
      if (n > kMaxNumber) fail(src.path, line, "message number out of range");
    }
    if (n == 0) fail(src.path, line, "message 0 is reserved");
    if (!numbers.insert(n).second) fail(src.path, line, "message number given twice");
    Message m;
    m.number = n;
    m.line = line;
    skip_blanks(s, i);
    // The name runs to the next blank, so a quote directly behind it becomes part of the name and
    // is refused as a bad one.
    if (i < s.size() && s[i] != '"') {
      size_t b = i;
      while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
      m.ident = s.substr(b, i - b);
      if (!is_ident(m.ident)) fail(src.path, line, "bad message name \"" + m.ident + "\"");
      if (!idents.insert(m.ident).second) fail(src.path, line, "message name given twice");
    }
    m.text = read_strings(s, i, src.path, line);
    set->messages.push_back(m);
    // push_back may have moved the messages, so the pointer for continued texts is taken again.
    last = &set->messages.back();
  }
}

// Turns a text back into a quoted literal. The loop variable is unsigned so that bytes from 0x80
// up, as in UTF-8, do not count as control characters and pass unchanged.
std::string c_literal(const std::string& t) {
  std::string o = "\"";
  for (unsigned char c : t) {
    switch (c) {
      case '\n':
        o += "\\n";
        break;
      case '\t':
        o += "\\t";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '"':
        o += "\\\"";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          // Three digits keep a following digit apart: byte 1 followed by 7 becomes \0017, which
          // reads as \001 and then 7.
          snprintf(b, sizeof b, "\\%03o", c);
          o += b;
        } else {
          o += char(c);
        }
    }
  }
  return o + "\"";
}

// gencat's quoted form: the same escapes, octal always three digits.
std::string gencat_literal(const std::string& t) { return c_literal(t); }

// The table size is the highest number plus one, since slot 0 exists too. Numbers 1, 2 and 5 give
// 6, with slots 0, 3 and 4 reserved; an empty set gives 1.
long count_of(const Set& s) {
  long max = 0;
  for (const auto& m : s.messages) max = std::max(max, m.number);
  return max + 1;
}

// The flush brings write errors out while they can still be reported. A file that could not be
// opened fails the same test.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out.flush()) fail(path, 0, "cannot write the file");
}

// Writes the header and the code of one source. Both take the size from count_of, so the declared
// array, the defined array and the cu_mesgcnt_ constant agree.
void emit(const Source& src, const std::string& catalog) {
  std::ostringstream h, c;
  h << "// Generated by cu_msgtbl from " << src.path << "; edit that source, not this file.\n"
    << "#pragma once\n\n#include \"platform/cu/cu_msg.h\"\n\nextern \"C\" {\n";
  for (const auto& s : src.sets) {
    long n = count_of(s);
    h << "// Catalog \"" << catalog << "\", set " << s.number << ".\n"
      << "extern const char* const cu_mesgtbl_" << s.name << "[" << n << "];\n"
      << "extern const char cu_badid_" << s.name << "[];\n"
      << "extern const cu_msgtbl_t cu_msgset_" << s.name << ";\n";
  }
  h << "}  // extern \"C\"\n";
  for (const auto& s : src.sets) {
    h << "\nconstexpr int cu_mesgcnt_" << s.name << " = " << count_of(s) << ";\n";
    bool any = false;
    for (const auto& m : s.messages) any = any || !m.ident.empty();
    if (!any) continue;
    h << "enum : int {\n";
    for (const auto& m : s.messages)
      if (!m.ident.empty()) h << "  " << m.ident << " = " << m.number << ",\n";
    h << "};\n";
  }

  // The include is needed for linkage: a const object at namespace scope is local to its file in
  // C++ unless an earlier extern declaration, here the header's, says otherwise.
  c << "// Generated by cu_msgtbl from " << src.path << "; edit that source, not this file.\n"
    << "#include \"" << src.include << "\"\n\nextern \"C\" {\n";
  for (const auto& s : src.sets) {
    long n = count_of(s);
    // Orders the messages by number and finds the gaps. The pointers refer to s.messages, which
    // does not change here.
    std::map<long, const Message*> by;
    for (const auto& m : s.messages) by[m.number] = &m;
    c << "\nconst char* const cu_mesgtbl_" << s.name << "[" << n << "] = {\n";
    for (long i = 0; i < n; ++i) {
      auto it = by.find(i);
      c << "    /* " << i << " */ " << c_literal(it == by.end() ? kReserved : it->second->text)
        << ",\n";
    }
    c << "};\n"
      << "const char cu_badid_" << s.name << "[] = \"Bad message id for message set " << s.name
      << "\";\n"
      << "const cu_msgtbl_t cu_msgset_" << s.name << " = {" << c_literal(catalog) << ", "
      << s.number << ", \"" << s.name << "\", " << n << ", cu_mesgtbl_" << s.name << ", cu_badid_"
      << s.name << "};\n";
  }
  c << "\n}  // extern \"C\"\n";
  write_file(src.header, h.str());
  write_file(src.code, c.str());
}

}  // namespace

int main(int argc, char** argv) {
  // Three leading arguments with the program name, then groups of four: 7 arguments mean one
  // source, 11 mean two.
  if (argc < 7 || (argc - 3) % 4 != 0) {
    std::cerr << "usage: cu_msgtbl CATALOG GENCAT_OUT {SOURCE HEADER CODE INCLUDE}...\n";
    return 1;
  }
  std::string catalog = argv[1];
  // The name must be a plain file name, as the catalog open in the tests also refuses one with a
  // directory part.
  if (catalog.empty() || catalog.find('/') != std::string::npos ||
      catalog.find("..") != std::string::npos)
    fail(catalog, 0, "a catalog name may not hold \"/\" or \"..\"");
  std::vector<Source> sources;
  for (int i = 3; i < argc; i += 4)
    sources.push_back(Source{argv[i], argv[i + 1], argv[i + 2], argv[i + 3], {}});
  // These checks span all sources, because the sets share one catalog file and their names form
  // global symbols such as cu_mesgtbl_NAME.
  std::set<std::string> idents;
  std::map<long, std::string> set_numbers;
  std::set<std::string> set_names;
  for (auto& src : sources) {
    parse(src, idents);
    for (const auto& s : src.sets) {
      // A failed emplace keeps the first entry, so the message names the source that had the
      // number before, which may be this same one.
      if (!set_numbers.emplace(s.number, src.path).second)
        fail(src.path, 0,
             "set " + std::to_string(s.number) + " is also in " + set_numbers[s.number]);
      if (!set_names.insert(s.name).second)
        fail(src.path, 0, "set name " + s.name + " given twice");
    }
  }
  std::ostringstream g;
  g << "$ Generated by cu_msgtbl for " << catalog << "; edit the table sources, not this file.\n"
    << "$quote \"\n";
  for (const auto& src : sources) {
    emit(src, catalog);
    for (const auto& s : src.sets) {
      g << "$set " << s.number << "\n";
      // Only real messages are written, not the reserved slots, so a lookup of a gap in the
      // catalog yields the caller's default.
      for (const auto& m : s.messages) g << m.number << " " << gencat_literal(m.text) << "\n";
    }
  }
  write_file(argv[2], g.str());
  return 0;
}
