// The floor's port up: the one connected, and the unconnected one, with which the floor works
// alone (no engine or peer parts, handles kept beside the block, no domain tables).
#include "qord/base/base_up_port.h"

#include "qord/base/ctb.h"

namespace {

uint32_t no_highest(const qord_domain*) { return 0; }
bool no_node(const qord_domain*, uint32_t) { return false; }
uint16_t no_id(const qord_domain*, uint64_t) { return 0xFFFF; }
bool no_id_of(const qord_domain*, uint32_t, uint64_t*) { return false; }
bool no_name(const qord_domain*, const char*, bool*, uint32_t*, uint32_t, uint32_t* count) {
  *count = 0;
  return false;
}

const base_up_port kUnconnected = {
    .free_block = nullptr,
    .assign_handles = ctb_keep_assigned_handle,
    .peer_response = nullptr,
    .highest_node = no_highest,
    .node_configured = no_node,
    .node_of_id = no_id,
    .id_of_node = no_id_of,
    .nodes_of_name = no_name,
};
const base_up_port* up_port = &kUnconnected;

}  // namespace

void base_connect_up(const base_up_port* port) { up_port = port ? port : &kUnconnected; }
const base_up_port& base_up() { return *up_port; }
const base_up_port& base_unconnected_up() { return kUnconnected; }
