// trcfmt: prints the records of binary trace files as text, oldest first.
#include "tools/trcfmt/trc_run.h"

int main(int argc, char** argv) { return trc::run(argc, argv); }
