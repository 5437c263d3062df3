// The trusted host list kept in step with the nodes of the domains: every node under its first
// name and each of its interface addresses, with its public key token.
#pragma once

#include <string>
#include <vector>

#include "security/has/has_thl.h"

namespace configrm {

// Rewrites the trusted host list so that every named host of `list` carries the list's token:
// the file's live records keep their order (a host of the list takes its record's place), the
// other hosts of the list follow in reverse list order, deleted and struck-out records go.
// Through "<list file>.tmp", flushed and renamed; the file is left at mode 0444. 0; 4 (null
// list); 6; 37 (temporary file, read, flush or rename); or the code of the library step.
qk_int32_t sec_upd_thl_from_list(sec_thlist_s* list);
// sec_upd_thl_from_list; a failure throws RMOperError naming "sec_upd_thl_from_list".
void updateTHL(sec_thlist_s* list);

// One node as a domain's configuration holds it.
struct THLNode {
  std::vector<unsigned char> publicKey;  // a host token; empty: the node is skipped
  std::vector<std::string> names;
  std::vector<std::string> addresses;
};
// The host list of the nodes (first name, then every address, each with the node's key) into
// the trusted host list; nothing is written when no node has a key. Throws RMOperError.
void updNodesTHL(const std::vector<THLNode>& nodes);

}  // namespace configrm
