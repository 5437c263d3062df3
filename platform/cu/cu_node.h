// The node's identity: its node id, the cluster (peer domain) it is in now, and the installed
// software version.
#pragma once

#include <cstdint>

extern "C" {

// The node id file: one line "0x%016llx". Made once, at random, the first time any program on
// the node asks; kept under the path root, so each test node has its own.
#define CU_NODE_ID_FILE "/var/qk/cfg/qk_node_id"

// The node's 64-bit id: never 0 and never all bits set. Returns 0, or CU_EINVAL (null place),
// CU_ESYS (the file cannot be read or made; the current error says why).
int cu_get_node_id_1(uint64_t* node_id);

typedef struct cu_cluster_info {
  char cu_cluster_id[64];    // the domain id; outside a peer domain the IW id ("" when unknown)
  char cu_cluster_name[64];  // the domain name; "IW" outside a peer domain
  uint32_t cu_node_number;   // the node's number in the domain; 0 outside a peer domain
} cu_cluster_info_t;

// The cluster the node is in now, from the current-domain file /var/qk/cfg/current_cluster (its
// first token) and the domain list /var/qk/cfg/clusters ("<id> <name>" lines); the node number
// is the first field of /var/qk/<id>/cfg/nodedef.cfg. A missing current-domain file, the text
// "IW", the IW entry's id, or an id that the list does not hold (or that is not a plain name)
// means outside a peer domain. Returns 0, or CU_EINVAL for a null place.
int cu_get_cluster_info_1(cu_cluster_info_t* info);

// The installed software version, four dotted numbers "a.b.c.d". The environment variable
// QK_VERSION, when set and of that form, overrides the built-in version (so that test nodes can
// run different versions); next, for tests only, the first word of the node root's
// /var/qk/cfg/test_version (read once per root) does; cu_set_version_1 overrides all of them
// within the process. The text stays valid for the life of the process.
const char* cu_get_version_1(void);
// Sets the version this process reports (null: back to the environment or built-in one).
// Returns 0, or CU_EINVAL for a text that is not four dotted numbers of 0 to 255.
int cu_set_version_1(const char* version);

}  // extern "C"
