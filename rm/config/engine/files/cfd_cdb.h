// The class database of qord for a domain, assembled by catasm from the class-definition
// directories of the domain and of the installation.
#pragma once

#include <string>

namespace configrm {

// Runs /usr/sbin/talm/bin/catasm over /var/qk/<id>/cfg/rmdefs and /usr/sbin/talm/cfg/rmdefs
// into /var/qk/<id>/cfg/vk.cdb.tmp and renames it to vk.cdb. A non-zero exit throws the daemon's
// error 29 (2632-063 with the status and the error output); a failed rename RMOperError
// ("rename"). The temporary file never stays behind. `domainId` must name one entry of /var/qk/.
void rebuildQORcdb(const std::string& domainId);

}  // namespace configrm
