// The registry's value text forms over the shared value text engine (cli/vk/text), with the
// registry's dialect: blanks before a string belong to it, numbers stop after their digits,
// structured values always take their definition's element count, faults name the text from
// where reading failed, and floating-point values print as "%f".
#include "cli/reg/text/reg_value_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/vk/text/value_text.h"

namespace regtext {

namespace {

Fault from_engine(vktext::Fault f) {
  switch (f) {
    case vktext::kFaultBinary:
      return kFaultBinary;
    case vktext::kFaultHandle:
      return kFaultHandle;
    case vktext::kFaultSd:
      return kFaultSd;
    case vktext::kFaultArray:
      return kFaultArray;
    case vktext::kFaultQuote:
      return kFaultQuote;
    case vktext::kFaultRange:
      return kFaultRange;
    case vktext::kFaultNumber:
      return kFaultNumber;
    default:
      return kFaultNoMem;
  }
}

void forward(void* ctx, vktext::Fault f, const char* text) {
  const Reporter* rep = static_cast<const Reporter*>(ctx);
  if (rep->report) rep->report(rep->ctx, from_engine(f), text);
}

}  // namespace

int parse_value(const Reporter& rep, qk_value_t* out, const char** cursor, qk_data_type_t type,
                const char* stop, const SdShape* sd) {
  vktext::Dialect d;
  d.blanks_around_all = false;
  d.sd_count_commas = false;
  d.sd_empty_brackets = false;
  // The registry's own conversion fails quietly here; the commands give it a message so that a
  // run never ends as if it went well.
  d.report_open_quote = true;
  d.report_from_failure = true;
  // A number the column cannot hold, or text that is not all number, is an error, not the
  // nearest value it can hold or the number at the front.
  d.numbers_in_range = true;
  d.report = forward;
  d.ctx = const_cast<Reporter*>(&rep);
  vktext::SdShape shape;
  if (sd) shape = {sd->types, sd->count};
  return vktext::parse_value(d, out, cursor, type, stop, sd ? &shape : nullptr);
}

int parse_handle(const char** cursor, qk_resource_handle_t* out) {
  return vktext::parse_handle(cursor, out);
}

int32_t text_to_int32(const char* s, const char** end) { return vktext::text_to_int32(s, end); }
uint32_t text_to_uint32(const char* s, const char** end) { return vktext::text_to_uint32(s, end); }
int64_t text_to_int64(const char* s, const char** end) { return vktext::text_to_int64(s, end); }
uint64_t text_to_uint64(const char* s, const char** end) { return vktext::text_to_uint64(s, end); }

// ---- writing ------------------------------------------------------------------------------------

void write_string(Out& o, FILE* f, const char* text) { vktext::write_string(o.writer(), f, text); }

std::string string_text(Out& o, const char* text) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return {};
  vktext::write_string(o.writer(), f, text);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

void write_value(Out& o, FILE* f, qk_data_type_t type, const qk_value_t& v) {
  vktext::write_value(o.writer(), f, type, v);
}

}  // namespace regtext
