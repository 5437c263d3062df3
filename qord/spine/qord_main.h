// The daemon's start-up and its control loop.
#pragma once

#include <cstdint>

// Parses the options, brings the daemon up in its fixed order and runs the loop; returns only
// through qord_exit.
int qord_main(int argc, char** argv);

// One option string as main parses it (getopt ":R:T:d:mMrs:"); exposed for tests.
void qord_parse_options(int argc, char** argv);

// The loop; never returns.
[[noreturn]] void ctrl_loop();
// One pass of the loop (the loop calls it for ever; tests call it directly).
void ctrl_loop_pass();

// The core-signal set-up: default actions for SIGABRT, SIGFPE, SIGBUS and SIGSEGV, from now on
// qord_exit with a non-zero status aborts; resource limits raised (NOFILE to its hard maximum).
void set_core_signals();
// The signal pipe (registered for reading) and the three catchers; the signals are blocked on
// the calling thread except while the loop waits in select.
void setup_signal_handling();
// The responsiveness action (every 120 s outside a peer domain).
void sa_responsiveness_cb(uintptr_t, uintptr_t);
