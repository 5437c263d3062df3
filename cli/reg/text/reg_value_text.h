// Text forms of registry values: reading a value of any data type from a command-line text and
// writing a value back as text, as the registry commands do.
//
// The grammar is the shared value text engine of the command families (cli/vk/text/value_text.h)
// under the registry's dialect; this module knows nothing of the commands' state or messages: a
// fault is handed to the caller's reporter with the text from the point of failure.
//
// Reading, by data type:
//   int32 uint32 int64 uint64  the standard conversions with automatic base (0x.. hexadecimal,
//                              0.. octal), leading white space skipped; the cursor stops at the
//                              first character not used. A value its type cannot hold, a minus
//                              sign before an unsigned value among them, is refused
//                              (kFaultRange), never clamped or wrapped; a text without a digit,
//                              or with a letter, digit or point right after the number (with
//                              no stop characters: anything but blanks after it) is refused
//                              (kFaultNumber), never cut short
//   float32 float64            the standard conversions, refused in the same two ways (a value
//                              that would become infinite is out of range)
//   char_ptr                   'text' or "text" up to the next same quote not preceded by a
//                              backslash (backslashes kept), blanks after it passed over; or
//                              unquoted, blanks and all, up to the first stop character (the
//                              whole rest when there are none)
//   binary_ptr                 0x (or 0X) and an even number of hexadecimal digits; "0x" alone is
//                              an empty binary
//   rsrc_handle_ptr            six numbers, blanks before each: two of at most 0xffff, four of
//                              at most 0xffffffff; blanks around passed over
//   sd_ptr                     [e1,e2,...] with one element per definition element, each read
//                              with the stop characters ",]" and no definition; blanks after "]"
//                              passed over. Without a definition: "[]" alone
//   arrays                     {e1,e2,...} with blanks before "{"; "{}" empty and a comma before
//                              "}" accepted; elements read with the stop characters ",}" and the
//                              same definition; blanks after "}" passed over
//   unknown, none, sbs_ptr     nothing is read, nothing stored
//
// Writing: numbers as printf's %d %u %lld %llu %f %lf (float32 widened), strings as they are
// (quoted only inside arrays and structured values when they hold the closing bracket or a
// comma) but with control bytes other than newlines written as \xNN, binaries "0x" and two lower-case digits per byte, handles as the six numbers,
// structured values "[..]", arrays "{..}".
//
// Ownership: values made here are the caller's, released with cu_free_value_1. On failure nothing
// is left allocated and *out is untouched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/vk/text/value_text.h"
#include "platform/cu/cu_types.h"

namespace regtext {

enum Fault {
  kFaultBinary = 1,  // no 0x prefix, or an odd number of digits
  kFaultHandle = 2,  // fewer than six acceptable handle numbers
  kFaultSd = 3,      // "[", "," or "]" missing
  kFaultArray = 4,   // "{" missing, or another character than "," or "}" after an element
  kFaultQuote = 5,   // a quoted string without its closing quote
  kFaultNoMem = 6,   // memory could not be allocated
  kFaultRange = 7,   // a number its type cannot hold
  kFaultNumber = 8,  // a number that is not the whole of its text
};

// Told once per failed read: the fault and the text from where it was found (for a handle, from
// where the handle began; for a quote, from the opening quote).
struct Reporter {
  void (*report)(void* ctx, Fault fault, const char* text) = nullptr;
  void* ctx = nullptr;
};

// The element types of a structured-data definition.
struct SdShape {
  const qk_data_type_t* types = nullptr;
  uint32_t count = 0;
};

// Reads one value of `type` at *cursor into *out and moves *cursor past what it used. `stop`
// holds the characters that end an unquoted string (null: none). Returns 0, or -1 after one
// report.
int parse_value(const Reporter& rep, qk_value_t* out, const char** cursor, qk_data_type_t type,
                const char* stop, const SdShape* sd);

// Reads the six numbers of a handle (blanks before each). 0 with *cursor after the sixth, or -1
// with *cursor unchanged. Reports nothing.
int parse_handle(const char** cursor, qk_resource_handle_t* out);

// The standard conversions of the 32-bit system.
int32_t text_to_int32(const char* s, const char** end);
uint32_t text_to_uint32(const char* s, const char** end);
int64_t text_to_int64(const char* s, const char** end);
uint64_t text_to_uint64(const char* s, const char** end);

// ---- writing ------------------------------------------------------------------------------------
// The output context while values are written: 0 plain, 1 inside an array, 2 inside a
// structured value. Deeper nesting than the engine's stack holds keeps the innermost context
// that fits; pops never go below the plain base.
enum OutKind {
  kOutPlain = vktext::kOutPlain,
  kOutArray = vktext::kOutArray,
  kOutSd = vktext::kOutSd
};

class Out {
 public:
  Out() {
    w_.float_format = "%f";
    w_.escape_controls = true;
  }
  void push(int kind) { w_.push(kind); }
  void pop() { w_.pop(); }
  int top() const { return w_.top(); }
  vktext::Writer& writer() { return w_; }

 private:
  vktext::Writer w_;
};

// A text under the current context: inside an array a text holding "," or "}", inside a
// structured value one holding "," or "]", is written in double quotes with a backslash before
// each double quote and backslash. In every context a newline followed by more text is written
// as backslash and n, a final newline is left out, and any other control byte is written as
// backslash, x and two hexadecimal digits; outside quotes a backslash followed by x, n, t, r, a
// quote, a backslash or an escaped byte is written doubled, so that a stored backslash, x and
// two digits (or n) never prints as a control byte (or a newline) does, and the printed text,
// quoted in a selection string, selects the value it was printed from. Null writes nothing.
void write_string(Out& o, FILE* f, const char* text);
// The same into a string (for callers that build a line first).
std::string string_text(Out& o, const char* text);
// One value by its type.
void write_value(Out& o, FILE* f, qk_data_type_t type, const qk_value_t& v);

}  // namespace regtext
