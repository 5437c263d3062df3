// The connections between qord's module groups, made and checked in one place at start.
//
// Each module group's init function fills the slots it serves; the few connections that no
// single group owns are made here. Then every connection the running daemon needs is checked:
// a step whose connection is empty would be skipped without a trace, so an empty one stops the
// start with its name instead.
#include "qord/spine/program/qord_connect.h"

#include <cstdio>

#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/client/cci.h"
#include "qord/client/client_module.h"
#include "qord/client/mcp_internal.h"
#include "qord/domain/dcfg.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/events/events.h"
#include "qord/matchset/matchset.h"
#include "qord/rm/rmc.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_nodes.h"

namespace {

// The node number of a node id in the peer domain's table (0xFFFF: not a node of it).
uint16_t node_number_of_id(uint64_t id) {
  dcfg_entry* e = dcfg_entry_by_id(DCFG_SR, id);
  return e ? e->nid.node_number : uint16_t(0xFFFF);
}

template <typename F>
void need(std::vector<std::string>* out, const char* name, F* fn) {
  if (!fn) out->push_back(name);
}

}  // namespace

void qord_connect_modules() {
  // The managers hear of every change of the daemon's modes from the domain tables.
  dcfg_peer.clcfg_status = qor_send_clcfg_status;
  // Registrations follow the nodes of the domain: extended to a node that joins, without the
  // resources of one that left the tables, their selections matched again when tables change.
  dcfg_peer.reg_to_new_nodes = cmdu_reg_to_new_nodes;
  dcfg_peer.remove_node_regs = reg_remove_node_rh_from_event_rsrc_list;
  dcfg_peer.redo_reg_select = cmdu_redo_reg_select;
  // A manager's "resource moved" names the new node by id.
  rmc_node_number_of_id = node_number_of_id;
  // ... and the registrations watching that resource follow it there.
  rmc_moved_hook = ev_resource_moved;
}

std::vector<std::string> qord_unmade_connections() {
  std::vector<std::string> v;
  const qord_hooks_t& h = qord_hook;
#define QK_NEED_SLOT(slot) need(&v, "qord_hook." #slot, h.slot)
  QK_NEED_SLOT(sec_start);
  QK_NEED_SLOT(dcfg_init);
  QK_NEED_SLOT(cdb_read_version);
  QK_NEED_SLOT(cdb_load);
  QK_NEED_SLOT(gsi_start);
  QK_NEED_SLOT(pci_start);
  QK_NEED_SLOT(obsv_init);
  QK_NEED_SLOT(cci_open_unix);
  QK_NEED_SLOT(cci_open_tcp);
  QK_NEED_SLOT(cci_close_tcp);
  QK_NEED_SLOT(rmc_open_server);
  QK_NEED_SLOT(shm_reclaim);
  QK_NEED_SLOT(rmc_check_locks);
  QK_NEED_SLOT(shm_check);
  QK_NEED_SLOT(rh_collect_invalid);
  QK_NEED_SLOT(rmc_reap_children);
  QK_NEED_SLOT(complete_responses);
  QK_NEED_SLOT(obsv_immediate);
  QK_NEED_SLOT(route_list);
  QK_NEED_SLOT(pci_flush_sends);
  QK_NEED_SLOT(send_response);
  QK_NEED_SLOT(rm_send_commands);
  QK_NEED_SLOT(qry_continue);
  QK_NEED_SLOT(acl_reload);
  QK_NEED_SLOT(dcfg_request);
  QK_NEED_SLOT(prm_trace);
  QK_NEED_SLOT(cdb_version_text);
  QK_NEED_SLOT(status_domain);
  QK_NEED_SLOT(status_peer_group);
  QK_NEED_SLOT(status_connections);
  QK_NEED_SLOT(remote_client_count);
  QK_NEED_SLOT(status_rms);
  QK_NEED_SLOT(status_domain_table);
  QK_NEED_SLOT(dump_reg_events);
  QK_NEED_SLOT(dump_obsv_lists);
  QK_NEED_SLOT(dump_cached_tables);
  QK_NEED_SLOT(stream_hdr_done);
  QK_NEED_SLOT(stream_msg_done);
  QK_NEED_SLOT(xcb_kept_written);
#undef QK_NEED_SLOT
  // The routing slot must be the command engine's, not the client side's stand-in that
  // answers every command as unavailable.
  if (h.route_list == client_stub_route_list) v.push_back("qord_hook.route_list (stand-in)");
#define QK_NEED(fn) need(&v, #fn, fn)
  QK_NEED(rmc_match_change_hook);
  QK_NEED(rmc_match_start_hook);
  QK_NEED(rmc_undefined_hook);
  QK_NEED(rmc_node_number_of_id);
  QK_NEED(rmc_moved_hook);
  QK_NEED(cmd_send_cmds_hook);
  QK_NEED(cmd_event_hook.pre_register);
  QK_NEED(cmd_event_hook.register_local);
  QK_NEED(cmd_event_hook.sami);
  QK_NEED(cmd_event_hook.unsami);
  QK_NEED(cmd_event_hook.unreg);
  QK_NEED(cmd_event_hook.punreg);
  QK_NEED(cmd_event_hook.pre_qevent);
  QK_NEED(cmd_event_hook.qevent);
  QK_NEED(cmd_event_hook.refresh_state);
  QK_NEED(cmdu_match_gone_hook);
  QK_NEED(cmdu_make_sami_hook);
  QK_NEED(cmdu_remove_sami_hook);
  QK_NEED(cmdu_undefine_reg_hook);
  QK_NEED(eng_free_event_reg_hook);
  QK_NEED(inst_eval_hook);
  QK_NEED(inst_observe_hook);
  QK_NEED(inst_sami_reenable_hook);
  QK_NEED(cci_drop_registrations_hook);
  QK_NEED(ctb_free_hook);
  QK_NEED(cmdu_assign_rsrc_hndls);
  QK_NEED(mcp_peer_response_hook);
  QK_NEED(sami_peer_send_hook);
  QK_NEED(sami_peer_node_hook);
  QK_NEED(select_expand);
  QK_NEED(mcp_domains.highest_node);
  QK_NEED(mcp_domains.node_configured);
  QK_NEED(mcp_domains.node_of_id);
  QK_NEED(mcp_domains.id_of_node);
  QK_NEED(mcp_domains.nodes_of_name);
  QK_NEED(mcp_qevent_error_hook);
  QK_NEED(cmdu_unlink_at_peer_hook);
  QK_NEED(class_nlm.highest_class_id);
  QK_NEED(class_nlm.class_map);
  QK_NEED(dcfg_lookup.has_table);
  QK_NEED(dcfg_lookup.group_node_ids);
  QK_NEED(dcfg_lookup.name_node_id);
  QK_NEED(dcfg_lookup.node_name);
  QK_NEED(dcfg_peer.clcfg_status);
  QK_NEED(dcfg_peer.reg_to_new_nodes);
  QK_NEED(dcfg_peer.remove_node_regs);
  QK_NEED(dcfg_peer.redo_reg_select);
  QK_NEED(dcfg_peer.init_prm_DM);
  QK_NEED(dcfg_peer.rm_DM_nodes_addrs);
  QK_NEED(dcfg_peer.hb_tuning);
#undef QK_NEED
  return v;
}

bool qord_check_connections() {
  std::vector<std::string> missing = qord_unmade_connections();
  for (const std::string& name : missing)
    std::fprintf(stderr, "qord: module connection %s is not made\n", name.c_str());
  return missing.empty();
}
