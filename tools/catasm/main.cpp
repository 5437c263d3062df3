/*
 * Hands the command line to catasm_main and exits with its status.
 */
#include "tools/catasm/catasm.h"

int main(int argc, char** argv) { return catasm_main(argc, argv); }
