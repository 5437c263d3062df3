/*
 * Passes the command line to msgshow_main and exits with its result.
 */
#include "tools/msgshow/msgshow.h"

int main(int argc, char** argv) { return msgshow::msgshow_main(argc, argv); }
