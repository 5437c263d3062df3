// What the daemon shells of the resource managers share: the look-up in their table of classes
// and the report a manager that cannot start leaves on its standard error.
#pragma once

#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/cu/cu_error.h"
#include "platform/rmf/base/cexception.h"

namespace rm_shell {

// The row of `rows` (each with a `className`) of exactly that name, letter case included; null
// for an unknown or null name.
template <class Row>
const Row* findClassRow(const Row* rows, int count, const char* className) {
  if (className == nullptr) return nullptr;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(rows[i].className, className) == 0) return &rows[i];
  return nullptr;
}

// The start failure of manager `name` on stderr: the exception's text, then its error code and
// the message of its error where it carries them. Flushed: the caller exits next.
inline void reportStartFailure(const char* name, const std::exception& e) {
  std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file", name,
               e.what());
  if (auto* ce = dynamic_cast<const talm_base::CException*>(&e))
    std::fprintf(stderr, "error code = %d\n", ce->getErrorCode());
  if (auto* ee = dynamic_cast<const talm_base::CErrorException*>(&e)) {
    char* text = nullptr;
    if (cu_get_errmsg_1(ee->getError(), &text) == 0 && text)
      std::fprintf(stderr, "  Message=%s\n", text);
    cu_rel_errmsg_1(text);
  }
  std::fflush(stderr);
}

}  // namespace rm_shell
