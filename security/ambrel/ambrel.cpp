/*
 * Defines the per-thread error variable, which starts at zero.
 */
#include "security/ambrel/ambrel.h"

thread_local int VULT_errno = 0;
