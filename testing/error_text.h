// The message text of an error package, for tests that check what a caller is told.
#pragma once

#include <string>

#include "platform/cu/cu_error.h"

namespace qk::testing {

// The package's message formatted as the caller sees it; "" for no package or no text.
inline std::string text_of(const cu_error_t* e) { return cu_errmsg_text(e); }

}  // namespace qk::testing
