// msgshow [-s set] catalog [-s set] number [default [argument ...]]
//
// Prints one message of a message catalog to standard output: the catalog's text of (set,
// number) in the user's language, else the default text, with the arguments put in. Its own
// errors go to standard error; exit status 0 after the message, 1 on any error (what was
// printed before an error stays printed).
#pragma once

#include <string>
#include <vector>

namespace msgshow {

// Puts the arguments into a message text, appending the result to *out.
//   from_default: the text is the default (backslash escapes are read), not a catalog text;
//   keep_ids: false leaves out the first message number ("1234-567" and the blanks after it).
// Conversions: "%%" a percent sign; "%s" or "%ld" the next argument; "%n$s" or "%n$ld"
// argument n (from 1); all conversions of one text of one kind. Arguments are printed as
// they stand. Returns 0, or the number of the own message that tells the error (2 mixed
// kinds, 3 digits without "$", 4 argument number 0 or beyond the arguments, 5 a conversion
// other than s and ld); *out then holds what came before the error.
int render(const std::string& text, bool from_default, const std::vector<std::string>& args,
           bool keep_ids, std::string* out);

// The command; returns the exit status.
int msgshow_main(int argc, char** argv);

}  // namespace msgshow
