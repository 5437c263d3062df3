// evlogger: writes one entry through the logging library from a command line of options and
// field values (see evlogger_main for the command line and its exit codes).
#pragma once

#include <string>

namespace evlogger {

// The command: returns the exit status (0, the library's code 1 to 23, or 200 for bad
// arguments). Messages go to standard output.
int evlogger_main(int argc, char** argv);

// Removes, in place, a backslash before a double quote, then one before a single quote, then
// one before a dollar sign, then one before a backslash: four passes over the text in this
// order, each a single scan from the start.
void unmash(std::string& text);

}  // namespace evlogger
