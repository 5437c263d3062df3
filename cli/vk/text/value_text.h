// Text forms of typed values for command-line tools: reading a value of any qk_data_type_t from
// the text an administrator typed, and writing a value back as text.
//
// One engine serves every family of commands that shares this syntax. What differs between
// families (which messages a fault gives, a few blank-skipping and structured-data rules, the
// floating-point form, whether plain strings are quoted) is described by a Dialect, so the
// grammar itself is written once. The monitoring commands' dialect is vktext::kMonitoring; the
// registry commands build their own from the same fields.
//
// Syntax, in short (the dialect notes say where families differ):
//   integers   standard conversions with automatic base (0x.. hexadecimal, 0.. octal), sign
//              allowed; without Dialect::numbers_in_range out-of-range values are clamped to the
//              type's limits and a minus sign before an unsigned value gives its two's
//              complement, with it both are refused
//   floats     decimal or scientific notation
//   strings    'text' or "text" (a quote preceded by a backslash does not close; the text is
//              kept as it stands), or unquoted up to the first terminator character
//   binaries   0x followed by an even number of hexadecimal digits ("0x" alone: empty)
//   handles    six numbers separated by blanks: two of at most 0xffff, four of at most
//              0xffffffff
//   structured [elem,elem,...]  (element types from a definition)
//   arrays     {elem,elem,...}  ("{}" empty, a comma before "}" accepted)
//
// Ownership: every value made here is the caller's, in the common utilities' form (one malloc'd
// block per string, binary, handle; arrays and structured data own their pointer elements), and
// is released with cu_free_value_1. On failure nothing is left allocated.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/cu/cu_types.h"

namespace vktext {

// What went wrong while reading a value; given to the dialect's reporter together with the text
// from where the failing value began.
enum Fault {
  kFaultQuote = 1,   // a quoted string without its closing quote
  kFaultBinary = 2,  // no 0x prefix, or an odd number of digits
  kFaultHandle = 3,  // fewer than six acceptable handle numbers
  kFaultSd = 4,      // structured data not in [..] form
  kFaultArray = 5,   // array not in {..} form
  kFaultNoMem = 6,   // memory could not be allocated
  kFaultRange = 7,   // a number beyond its type's range (only with Dialect::numbers_in_range)
  kFaultNumber = 8,  // a number that is not the whole of its text (the same)
};

// The element types of a structured-data definition, by element position.
struct SdShape {
  const qk_data_type_t* types = nullptr;
  uint32_t count = 0;
};

struct Dialect {
  // Blanks (the space character) before and after every value are passed over. Off: blanks
  // before a string belong to it and numbers leave the cursor right after their last digit.
  bool blanks_around_all = true;
  // Structured data with a definition: true counts the commas outside quotes and braces to
  // know how many elements were written (at most the definition's count); false always reads
  // the definition's count, with a comma required between elements.
  bool sd_count_commas = true;
  // "[]" (blanks allowed inside) is structured data without elements even with a definition.
  bool sd_empty_brackets = true;
  // A quoted string without its closing quote is reported (kFaultQuote); off: it fails quietly.
  bool report_open_quote = true;
  // The text a structured-data or array fault names: from where the value began (off), or from
  // where the reading failed (on).
  bool report_from_failure = false;
  // A number that its type cannot hold (an integer's magnitude, a minus sign before a non-zero
  // unsigned value, a floating-point value that would become infinite) is reported as
  // kFaultRange, one that is not the whole of its text (no digit, or a letter, digit or point
  // right after it; with no terminators, anything but blanks after it) as kFaultNumber, each with the text from the number, instead of clamped, wrapped or cut short.
  bool numbers_in_range = false;
  // Called once per failure with the fault and the text (see report_from_failure).
  void (*report)(void* ctx, Fault fault, const char* text) = nullptr;
  void* ctx = nullptr;
};

// Reads one value of `type` at *cursor into *out and moves *cursor past it (and past the blanks
// after it, as the dialect says). `terms` are the characters that end an unquoted string (null:
// the rest of the text); `sd` is the definition for QK_SD_PTR and QK_SD_PTR_ARRAY (null: none).
// QK_UNKNOWN, QK_NONE, QK_SBS_PTR and unknown codes leave *out untouched and succeed.
// Numbers fail only when the dialect asks for numbers_in_range; otherwise the caller checks
// what follows them. Returns 0, or -1 after one report.
int parse_value(const Dialect& d, qk_value_t* out, const char** cursor, qk_data_type_t type,
                const char* terms, const SdShape* sd);

// Reads the six numbers of a handle text (blanks before each). 0 and *cursor after the sixth,
// or -1 (fewer than six numbers within their limits) with *cursor unchanged. Reports nothing.
int parse_handle(const char** cursor, qk_resource_handle_t* out);

// The standard conversions, as the 32-bit system's C library does them: leading white space,
// optional sign, automatic base; *end is where the conversion stopped (the start when no digit
// was read). Out-of-range values clamp; a minus before an unsigned value negates modulo 2^n.
int32_t text_to_int32(const char* s, const char** end);
uint32_t text_to_uint32(const char* s, const char** end);
int64_t text_to_int64(const char* s, const char** end);
uint64_t text_to_uint64(const char* s, const char** end);

// ---- writing ------------------------------------------------------------------------------------
// Output contexts: 0 plain, 1 inside an array, 2 inside structured data.
enum OutKind { kOutPlain = 0, kOutArray = 1, kOutSd = 2 };

struct Writer {
  // Every string is quoted, whatever the context.
  bool quote_all = false;
  // Control bytes of a string other than its newlines (below 0x20, and 0x7f) are written as
  // backslash, x and two lower-case hexadecimal digits, so that a stored value cannot drive
  // the terminal it is printed on; outside quotes a backslash followed by x, n, t, r, a quote,
  // a backslash or a byte escaped here is then written doubled, so that no stored text prints
  // as an escape does, and the printed text, quoted in a selection string (which reads those
  // escapes), stands for the stored value again.
  bool escape_controls = false;
  // printf form of floating-point values (the float widened to double).
  const char* float_format = "%g";
  // The context stack; slot 0 is plain. Deeper nesting than the stack holds keeps the last
  // context it could record.
  static constexpr int kDepth = 16;
  int stack[kDepth] = {0};
  int depth = 0;
  int overflow = 0;

  void push(int kind);
  void pop();
  int top() const { return stack[depth]; }
};

// A string under the current context: quoted when quote_all, or inside an array and holding ","
// or "}", or inside structured data and holding "," or "]". Quoting puts the text between double
// quotes with a backslash before each double quote and backslash. In every context a newline
// followed by more text is written as backslash and n, and a final newline is left out. A null
// text writes nothing (two quotes when quote_all).
void write_string(Writer& w, FILE* out, const char* text);
// "0x" and two lower-case digits per byte; nothing for a null or empty binary.
void write_binary(FILE* out, const qk_binary_t* b);
// "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x"; a null handle writes the zero handle in double
// quotes.
void write_handle(FILE* out, const qk_resource_handle_t* h);
// Any value by its type (structured data "[..]" and arrays "{..}" recursively; null ones as
// "[]" and "{}"; QK_UNKNOWN, QK_NONE, QK_SBS_PTR and unknown codes write nothing).
void write_value(Writer& w, FILE* out, qk_data_type_t type, const qk_value_t& v);

}  // namespace vktext
