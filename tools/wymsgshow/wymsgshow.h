// wymsgshow set-name catalog message-name [argument ...]
//
// Shows a message that a script names by a mnemonic: the line of the message map file
// <dir>/<catalog base>.<set name>.map (dir: $MSGMAPPATH, else /usr/sbin/talm/msgmaps under the
// path root) whose first field is the name gives the message number, the set number and the
// default text, and /usr/bin/msgshow (under the path root) is run with them and the caller's
// arguments, each passed as one argument, without a shell. Exit status 0 once msgshow has run
// (whatever it returned), 1 on any error; the messages go to standard error.
#pragma once

#include <string>
#include <vector>

namespace wymsgshow {

// Splits a text into words as the POSIX shell splits a command line: at blanks and tabs that
// are not quoted; single quotes, double quotes and backslashes quote and are removed (inside
// double quotes a backslash quotes only $ ` " \ and a line end); nothing is expanded. False
// for an unterminated quote.
bool split_words(const std::string& text, std::vector<std::string>* words);

// One map line split into its four fields; false when it has fewer.
struct MapLine {
  std::string name, number, set, default_text;
};
bool parse_map_line(const std::string& line, MapLine* out);

// The command; returns the exit status.
int wymsgshow_main(int argc, char** argv);

}  // namespace wymsgshow
