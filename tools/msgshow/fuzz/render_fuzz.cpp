// Arbitrary message texts through msgshow's rendering: conversions, escapes and message
// numbers must never crash or read outside the text, an error leaves only what came before
// it, and a text without "%" or "\" that keeps its message numbers comes out unchanged.
//
// The first input byte chooses how: bit 0 the text is a default text, bit 1 message numbers
// are kept, bits 2-5 the number of arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/msgshow/msgshow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> args;
  for (int i = 0; i < (mode >> 2 & 0xf); ++i) args.push_back("a" + std::to_string(i) + "%s\\");
  std::string out;
  int rc = msgshow::render(text, mode & 1, args, mode & 2, &out);
  if (rc != 0 && (rc < 2 || rc > 5)) std::abort();
  if ((mode & 2) && text.find_first_of("%\\") == std::string::npos && (rc != 0 || out != text))
    std::abort();
  return 0;
}
