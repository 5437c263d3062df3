// The class database as the resource-manager framework reads it: each daemon shell gives the
// framework this reader at its start, before it makes its manager control point.
//
//   talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
#pragma once

#include "platform/rmf/core/rm_control.h"

namespace rm_shell {

// Loads the installed class database of the cluster (qord's reader, without the managers'
// definition files and without writing the version file), takes what it says of manager
// `rmName` and unloads it again. Null when it did; else "cdb_read_reloc" (the database cannot
// be read) or "cdbi_get_rm_id" (it does not name the manager), with *out left empty.
const char* readClassDatabase(const char* clusterId, const char* rmName,
                              talm_rmf::RMDatabaseClasses* out);

}  // namespace rm_shell
