/*
 * Passes the arguments to wymsgshow_main and exits with its result.
 */
#include "tools/wymsgshow/wymsgshow.h"

int main(int argc, char** argv) { return wymsgshow::wymsgshow_main(argc, argv); }
