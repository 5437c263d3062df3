// The escaping of a field in a tab-separated log line.
#include "common/qk/line_escape.h"

#include <cctype>
#include <cstdio>

namespace qk {

void escape_field(std::string_view s, LineEscape how, std::string* out) {
  out->reserve(out->size() + s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        // c is unsigned, so bytes from 0x80 up are not below 0x20 and pass unchanged, which keeps
        // UTF-8 text whole.
        if (how == LineEscape::kControls && (c < 0x20 || c == 0x7f)) {
          // Room for the four characters of one escape, such as \x1F, and the NUL.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          *out += buf;
        } else {
          *out += char(c);
        }
    }
  }
}

bool unescape_field(std::string_view s, LineEscape how, std::string* out) {
  // Unlike escape_field this replaces what out held; after a failure out keeps the part decoded so
  // far.
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 'x': {
        // i stands on the x, so both digits exist when i + 3 <= size: in \x41 i is 1 and the size
        // 4, which just fits.
        if (how != LineEscape::kControls || i + 3 > s.size() ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
          return false;
        *out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace qk
