// Trace templates: files "<component>.tpl" that map a trace point id (and a data block index)
// to a format in a printf-like language, how record data is cut into the format's
// parameters, and how a format is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trc {

class Output;

enum class PType {
  Char,
  Short,
  Int,
  Long,
  LongLong,
  Float,
  Double,
  LongDouble,
  String,
  Pointer,
  Handle,
  Rest
};

struct Param {
  PType type = PType::Int;
  bool is_signed = true;
};

struct Conv {
  int param = -1;        // 0-based parameter of the value
  int width_param = -1;  // parameter of a "*" width, or -1
  int prec_param = -1;   // parameter of a "*" precision, or -1
  size_t pos = 0;        // where the conversion starts in the text
  size_t len = 0;        // its length in the text
  std::string flags;
  std::string width;  // digits, "*", or ""
  std::string prec;   // digits after ".", "*", or "" (has_prec tells an empty precision)
  bool has_prec = false;
  std::string length;  // "", "h", "l", "ll", "L"
  char conv = 0;
};

struct Format {
  uint32_t id = 0;
  int block = -1;  // -1: the record's own format
  bool numbered = false;
  std::vector<Param> params;
  std::vector<Conv> convs;
  std::string text;
};

// Parses a format text (a line end at its very end is dropped). On failure prints the
// message (program name, `line`) and returns null.
std::unique_ptr<Format> parse_format(std::string text, uint32_t id, int block, int line,
                                     const std::string& prog);

// One value handed to a format.
struct Value {
  bool present = false;
  bool is_text = false;
  uint64_t bits = 0;             // integer and pointer values; the 8 bytes of a double
  std::string text;              // strings
  const uint8_t* raw = nullptr;  // resource handle: 20 bytes
};

// Packed data cut into the format's parameters; `used` tells how many bytes were taken.
std::vector<Value> cut_packed(const Format& f, const uint8_t* data, size_t n, bool is64,
                              size_t& used);
// Data blocks, one per parameter.
struct Block {
  const uint8_t* data;
  size_t size;
};
std::vector<Value> cut_blocks(const Format& f, const std::vector<Block>& blocks, bool is64);

// Prints the format with its values and one line end through the record output.
void format_parms(const Format& f, const std::vector<Value>& values, bool is64, Output& out);
// Whether the format has a "z" conversion (it uses up all data, so nothing is left over).
bool has_rest(const Format& f);

// The template sets of one run.
class Templates {
 public:
  // `path` is the ":"-separated template path.
  Templates(std::string path, std::string prog);
  // The format of (component, id, block), or null.
  const Format* find(std::string_view component, uint32_t id, int block);
  // Parses a template file's text into the set of `component` (for tests and loading).
  void parse_file(const std::string& component, const std::string& text,
                  const std::string& file_name);

  // The file name for a template directory (relative directories against the current one).
  static std::string file_name(const std::string& dir, std::string_view component);

 private:
  struct Set {
    int lines = 0;
    std::list<std::unique_ptr<Format>> formats;  // newest definition first
  };
  Set& set_for(const std::string& component);
  void load(const std::string& component, Set& set);

  std::string path_;
  std::string prog_;
  std::map<std::string, Set> sets_;
};

}  // namespace trc
