// The resource-manager framework: everything a manager daemon builds on, in one include.
//   talm_base: CException, CErrorException, CNoMemory, CRunnable, CCommand, CMemMap,
//              CTraceManager, CDaemon
//   talm_rmf:  RMDaemon, RMRmcp, RMRccp, RMRcp, the responses, RMTree, RMBaseTable,
//              RMCachedTable, RMCreateClassTable, RMCreateResourceTable, RMMonitor, RMSchedule,
//              RMCallback, RMRunnable, lockRcp, lockRccp, the errors and their mapping
#pragma once

#include "platform/rmf/base/ccommand.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/base/cmemmap.h"
#include "platform/rmf/base/crunnable.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/rmf/core/rm_monitor.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_runnable.h"
#include "platform/rmf/core/rm_schedule.h"
#include "platform/rmf/core/rm_table.h"
#include "platform/rmf/core/rm_types.h"
#include "platform/rmf/core/rm_verupd.h"
#include "platform/tr/trace_manager.h"
