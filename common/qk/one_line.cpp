/*
 * Joins the lines of a message in one pass, then removes the stray periods that nested messages
 * leave behind.
 */
#include "common/qk/one_line.h"

namespace qk {

std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') {
      out += c;
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t' ||
                                   text[i + 1] == '\n' || text[i + 1] == '\r'))
      ++i;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    // A line end before any text adds no space, so the result never starts with one made here.
    if (!out.empty()) out += ' ';
  }
  // ". ." where an inserted message ended its sentence before the outer one's period.
  for (size_t at = out.find(". ."); at != std::string::npos; at = out.find(". .", at)) {
    // Only a period that stands alone is stray: "2. .profile" has a letter after it and stays.
    bool ends = at + 3 == out.size() || out[at + 3] == ' ';
    if (ends)
      out.erase(at + 1, 2);
    else
      at += 1;
  }
  return out;
}

}  // namespace qk
