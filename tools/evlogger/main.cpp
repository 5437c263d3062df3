/*
 * Hands the process's arguments to evlogger_main and exits with its result.
 */
#include "tools/evlogger/evlogger.h"

int main(int argc, char** argv) { return evlogger::evlogger_main(argc, argv); }
