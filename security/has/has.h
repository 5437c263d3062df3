// The host identity and trusted-host library: everything at once.
#pragma once

#include "security/has/has_cache.h"
#include "security/has/has_file.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"
#include "security/has/has_types.h"
