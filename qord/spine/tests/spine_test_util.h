// Shared pieces of the spine's unit tests: internal assertions and exits become exceptions,
// so a test can check that a broken invariant ends the daemon.
#pragma once

#include <stdexcept>
#include <string>

#include "qord/spine/qord_spine.h"
#include "testing/temp_root.h"

struct qord_exited : std::runtime_error {
  int status;
  bool would_abort;
  qord_exited(int s, bool a)
      : std::runtime_error("qord_exit(" + std::to_string(s) + ")"), status(s), would_abort(a) {}
};

inline void throw_on_exit(int status, bool would_abort) { throw qord_exited(status, would_abort); }

// A private root (error-log records land under it) and exits that throw.
struct SpineEnv {
  qk::testing::TempRoot root;
  SpineEnv() { qord_exit_hook = throw_on_exit; }
  ~SpineEnv() { qord_exit_hook = nullptr; }
};
