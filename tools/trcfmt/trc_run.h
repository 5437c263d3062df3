// The trace report command as a whole: options, start-up, the merge of the files' records by
// time, and the orderly stop on a signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trc {

// Runs the command; returns its exit status (always 0).
int run(int argc, char** argv);

// Formats one file image held in memory as the command would (no lock, no follow): the
// fuzz target's entry. With `templates`, records of the component "_TST" are formatted
// through a fixed set of templates (their text is parsed first). Returns the number of
// records printed. Aborts when the walk of the ring does not end, which a reader must never
// let happen.
size_t format_memory(const uint8_t* data, size_t size, bool raw, const char* templates = nullptr);

}  // namespace trc
