// qkcasd: the authentication daemon, started by the process controller as subsystem qkcas.
#include "security/cas/daemon/cas_daemon.h"

int main(int argc, char** argv) { return cas_main(argc, argv); }
