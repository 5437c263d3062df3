/*
 * Holds one libcfg handle and uses it to reload the engine's configuration and to query link
 * status. reload() connects by itself when needed, while nodeLinks() fails until connect() or
 * reload() has opened the handle.
 */
#include "platform/ts/ts_engine.h"

#include <corosync/cfg.h>

// nodeLinks() indexes the library's link_status array up to kEngineLinks, so the two sizes have to
// agree.
static_assert(CFG_MAX_LINKS == ts::kEngineLinks, "the engine's link table has another size");

namespace ts {

Engine::~Engine() { close(); }

bool Engine::connect() {
  if (open_) return true;
  corosync_cfg_handle_t h = 0;
  if (corosync_cfg_initialize(&h, nullptr) != CS_OK) return false;
  handle_ = h;
  open_ = true;
  return true;
}

void Engine::close() {
  if (open_) corosync_cfg_finalize(corosync_cfg_handle_t(handle_));
  open_ = false;
  handle_ = 0;
}

bool Engine::reload(std::string& error) {
  if (!open_ && !connect()) {
    error = "the engine does not answer";
    return false;
  }
  cs_error_t e = corosync_cfg_reload_config(corosync_cfg_handle_t(handle_));
  if (e != CS_OK) {
    error = "engine reload failed (error " + std::to_string(int(e)) + ")";
    // These two errors mean that the handle is of no more use, so it is dropped and a later call
    // can open a new one. Other errors keep the connection.
    if (e == CS_ERR_LIBRARY || e == CS_ERR_BAD_HANDLE) close();
    return false;
  }
  return true;
}

bool Engine::nodeLinks(int node, NodeLinks& out) {
  // Clearing first means that a failed query reports an unreachable node with no connected link,
  // not the previous answer.
  out = NodeLinks{};
  if (!open_) return false;
  corosync_cfg_node_status_v1 st{};
  cs_error_t e = corosync_cfg_node_status_get(corosync_cfg_handle_t(handle_), unsigned(node),
                                              CFG_NODE_STATUS_V1, &st);
  if (e != CS_OK) {
    if (e == CS_ERR_LIBRARY || e == CS_ERR_BAD_HANDLE) close();
    return false;
  }
  out.reachable = st.reachable != 0;
  for (int l = 0; l < kEngineLinks; ++l)
    out.connected[l] = st.link_status[l].enabled && st.link_status[l].connected;
  return true;
}

}  // namespace ts
