// The peer-domain stanzas of qord's access-control file /var/qk/cfg/qkqor.acls: the stanza
// "ZOV.PeerDomain" must grant "none:root" and "none:any_root" (type C or *, read and write) and
// "DEFAULT" must grant "none:root", so that the root users of a domain's other nodes may use
// the peer-domain class. The file's format and editor belong to other components; only these
// entries are checked and added here.
#pragma once

namespace configrm {

// Findings of the check (bits): peer-domain stanza 1 exists, 2 none:root, 4 none:any_root,
// 8 that entry's type is C or *, 16 its permissions hold r and w; DEFAULT 1 exists, 2 none:root.
struct ACLFindings {
  unsigned peerDomain = 0;
  unsigned deflt = 0;
};
// Reads the current file (a missing file finds nothing). Throws RMOperError on other failures.
ACLFindings checkACLFile();
// When the check finds something missing, writes the completed file through qkqor.acls.new
// (flushed and renamed over the current one, its mode kept). Starts from the shipped default
// /usr/sbin/talm/cfg/qkqor.acls when there is no current file, and from nothing when there is
// neither. True when the file was replaced. Throws RMOperError naming the failing call.
bool rewriteACLFile();
// rewriteACLFile, then a refresh of qord ("qkqor") when the file was replaced.
void updateACLFile();

}  // namespace configrm
