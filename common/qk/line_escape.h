// The escaping of a field in a tab-separated log line, so that a field holds no tab or line end.
#pragma once

#include <string>
#include <string_view>

namespace qk {

// What a field escapes: always backslash, tab, newline and carriage return (\\ \t \n \r);
// with kControls also every other control byte and DEL, as \xHH.
enum class LineEscape { kSeparators, kControls };

// Appends the escaped s to out.
void escape_field(std::string_view s, LineEscape how, std::string* out);

// The reverse: false for a malformed escape (a lone backslash at the end, an unknown letter,
// \x without two hex digits, or \x at all under kSeparators).
bool unescape_field(std::string_view s, LineEscape how, std::string* out);

}  // namespace qk
