// catasm: assembles the class database from the class-definition files of every resource
// manager (layout: qord/cdb/cdb_layout.h).
//
//   catasm [class id map]          (without an argument the map is read from standard input)
//
// Environment: QOR_CATASM_INPUT_DIRECTORY (directories separated by ":", default
// /usr/sbin/talm/cfg/rmdefs under the path root), QOR_CATASM_OUTPUT_DIRECTORY (default "."),
// QOR_CATASM_OUTPUT_FILENAME (default "assembled.cdb"). Paths given in the environment or as the
// argument are used as they stand. Messages go to standard error; the exit status names the
// failure (catasm_main's table).
#pragma once

#include <cstddef>

// Runs the assembler and returns its exit status.
int catasm_main(int argc, char** argv);

// The allocator of the directory and candidate lists (realloc by default); a failure there
// ends the run with exit status 15.
extern void* (*catasm_realloc)(void* p, size_t n);
