// Messages that are shown on one line (a command's error line, a trace record).
#pragma once

#include <string>
#include <string_view>

namespace qk {

// `text` as one line: its trailing newlines dropped, every other newline (with the blanks that
// indent the line after it) one space. A message that holds another one ("... Error: %1$s .")
// then reads "... defined. ." where the inner one ended its own sentence: the stray " ." goes.
std::string one_line(std::string_view text);

}  // namespace qk
