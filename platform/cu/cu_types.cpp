#include "platform/cu/cu_types.h"
