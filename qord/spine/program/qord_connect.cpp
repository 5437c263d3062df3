// The connections between qord's module groups, made and checked in one place at start.
//
// The spine's module steps (qord_hook) are built here from each linked group's constant table of
// the slots it provides. Every call from a group to a higher one goes through the lower group's
// port, a constant table filled here with the functions of the groups above it and connected
// once. Then every slot and port slot the running daemon needs is checked: a step whose
// connection is empty would be skipped without a trace, or called through null later, so an
// empty one stops the start with its name instead, and so does a slot two groups' tables fill.
#include "qord/spine/program/qord_connect.h"

#include <cstdio>

#include "qord/base/base_up_port.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/cdb/module/cdb_module.h"
#include "qord/client/cci.h"
#include "qord/client/cci_port.h"
#include "qord/client/client_module.h"
#include "qord/client/mcp_internal.h"
#include "qord/domain/dcfg.h"
#include "qord/domain/dcfg_port.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/events/events.h"
#include "qord/events/glue/ev_glue.h"
#include "qord/matchset/matchset.h"
#include "qord/matchset/sami_port.h"
#include "qord/peer/pci/peer.h"
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_port.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_up_port.h"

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

// ---- the ports ----------------------------------------------------------------------------------
// Each lower module's calls up, filled here with the functions of the modules above it.

// The spine: the class database's node maps, the domain tables' answers about nodes, the client
// side's expansion of node names in select strings.
const spine_up_port kSpineUp = {
    .highest_class_id = cdbm_highest_class_id,
    .class_map = cdbm_class_map,
    .has_table = dcfg_lookup_has_table,
    .group_node_ids = dcfg_lookup_group_ids,
    .name_node_id = dcfg_lookup_name_id,
    .node_name = dcfg_lookup_node_name,
    .select_expand = mcp_expand_node_names,
};

// A block being freed: the peer side's send-message blocks, then the engine's parts.
void free_block_parts(ctb* b) {
  peer_free_block(b);
  eng_free_block(b);
}

// The floor: the engine's and the peer side's parts of a block, the peer side's responses, the
// domain tables for node lists.
const base_up_port kBaseUp = {
    .free_block = free_block_parts,
    .assign_handles = eng_assign_one,
    .peer_response = pci_packet_rsp,
    .highest_node = dcfg_mcp_highest,
    .node_configured = dcfg_mcp_configured,
    .node_of_id = dcfg_mcp_node_of_id,
    .id_of_node = dcfg_mcp_id_of_node,
    .nodes_of_name = dcfg_mcp_nodes_of_name,
};

// The client side: a closing session's registrations and failed event-state queries go to the
// event side.
const cci_up_port kCciUp = {
    .drop_registrations = reg_unreg_event_all,
    .qevent_error = ev_qevent_error,
};

// The engine: the event side's and the match-set side's block steps and what they hear, and the
// peer side's sending of commands for other nodes.
const eng_up_port kEngUp = {
    .pre_register = cmd_pre_register,
    .register_local = cmd_register_local,
    .unreg = cmd_unreg,
    .punreg = cmd_punreg,
    .pre_qevent = cmd_pre_qevent,
    .qevent = cmd_qevent,
    .refresh_state = reg_set_refresh_state,
    .class_reg_sent_to = reg_class_sent_to,
    .class_reg_refresh = reg_class_refresh_for,
    .class_reg_reached = reg_class_reached,
    .reg_resources_sent = reg_update_erl_node_numbers,
    .reg_resource_node = reg_erl_node_of,
    .eval = ev_eval_chain,
    .observe = ev_follow_observation,
    .undefine_reg = ev_undefine_reg,
    .free_event_reg = free_event_reg,
    .sami = cmd_sami,
    .unsami = cmd_unsami,
    .match_gone = sami_on_start_gone,
    .make_sami = sami_start_for,
    .remove_sami = sami_stop_for,
    .unlink_at_peer = cmdu_send_rh_to_unlink_from_erl,
    .sami_reenable = sami_re_enable_notification,
    .send_cmds = cmd_send_cmds,
};

// What a manager reported goes to the match sets, the registrations and the domain tables.
const rmc_up_port kRmcUp = {
    .match_change = sami_on_match_change,
    .match_start = sami_on_match_start,
    .undefined = sami_undefine_not,
    .moved = ev_resource_moved,
    .node_number_of_id = node_number_of_id,
};

// Match-set answers for registrations of other nodes go by the peer side.
const sami_up_port kSamiUp = {
    .peer_send = pci_send_sami_answer,
    .peer_node = pci_conn_node,
};

// A change of the domain tables reaches the peer side's messaging, the registrations (extended
// to a node that joins, without the resources of one that left, their selections matched again)
// and the managers (every change of the daemon's modes).
const dcfg_up_port kDcfgUp = {
    .init_prm_DM = peer_init_prm_DM,
    .rm_DM_nodes_addrs = pci_rm_DM_nodes_addrs,
    .hb_tuning = peer_hb_tuning,
    .redo_reg_select = cmdu_redo_reg_select,
    .reg_to_new_nodes = cmdu_reg_to_new_nodes,
    .remove_node_regs = reg_remove_node_rh_from_event_rsrc_list,
    .clcfg_status = qor_send_clcfg_status,
};

}  // namespace

void qord_connect_modules() {
  qord_install_hooks({&qord_cdb_hooks, &qord_domain_hooks, &qord_client_hooks, &qord_engine_hooks,
                      &qord_rm_hooks, &qord_events_hooks, &qord_peer_hooks});
  spine_connect_up(&kSpineUp);
  base_connect_up(&kBaseUp);
  cci_connect_up(&kCciUp);
  eng_connect_up(&kEngUp);
  rmc_connect_up(&kRmcUp);
  sami_connect_up(&kSamiUp);
  dcfg_connect_up(&kDcfgUp);
}

std::vector<std::string> qord_unmade_connections() {
  std::vector<std::string> v = qord_hook_faults();
  const qord_hooks_t& h = qord_hook;
  // The routing slot must be the command engine's, not the client side's stand-in that
  // answers every command as unavailable.
  if (h.route_list == client_stub_route_list) v.push_back("qord_hook.route_list (stand-in)");
#define QK_NEED_PORT(port, slot) need(&v, #port "_up_port." #slot, port.slot)
  const rmc_up_port& rmc = rmc_up();
  QK_NEED_PORT(rmc, match_change);
  QK_NEED_PORT(rmc, match_start);
  QK_NEED_PORT(rmc, undefined);
  QK_NEED_PORT(rmc, moved);
  QK_NEED_PORT(rmc, node_number_of_id);
  const spine_up_port& spine = spine_up();
  QK_NEED_PORT(spine, highest_class_id);
  QK_NEED_PORT(spine, class_map);
  QK_NEED_PORT(spine, has_table);
  QK_NEED_PORT(spine, group_node_ids);
  QK_NEED_PORT(spine, name_node_id);
  QK_NEED_PORT(spine, node_name);
  QK_NEED_PORT(spine, select_expand);
  if (spine.select_expand == qord_expand_select)
    v.push_back("spine_up_port.select_expand (the spine's own)");
  const base_up_port& base = base_up();
  QK_NEED_PORT(base, free_block);
  QK_NEED_PORT(base, assign_handles);
  QK_NEED_PORT(base, peer_response);
  if (base.assign_handles == ctb_keep_assigned_handle)
    v.push_back("base_up_port.assign_handles (the floor's own)");
  QK_NEED_PORT(base, highest_node);
  QK_NEED_PORT(base, node_configured);
  QK_NEED_PORT(base, node_of_id);
  QK_NEED_PORT(base, id_of_node);
  QK_NEED_PORT(base, nodes_of_name);
  const cci_up_port& cci = cci_up();
  QK_NEED_PORT(cci, drop_registrations);
  QK_NEED_PORT(cci, qevent_error);
  const eng_up_port& eng = eng_up();
  QK_NEED_PORT(eng, pre_register);
  QK_NEED_PORT(eng, register_local);
  QK_NEED_PORT(eng, unreg);
  QK_NEED_PORT(eng, punreg);
  QK_NEED_PORT(eng, pre_qevent);
  QK_NEED_PORT(eng, qevent);
  QK_NEED_PORT(eng, refresh_state);
  QK_NEED_PORT(eng, class_reg_sent_to);
  QK_NEED_PORT(eng, class_reg_refresh);
  QK_NEED_PORT(eng, class_reg_reached);
  QK_NEED_PORT(eng, reg_resources_sent);
  QK_NEED_PORT(eng, reg_resource_node);
  QK_NEED_PORT(eng, eval);
  QK_NEED_PORT(eng, observe);
  QK_NEED_PORT(eng, undefine_reg);
  QK_NEED_PORT(eng, free_event_reg);
  QK_NEED_PORT(eng, sami);
  QK_NEED_PORT(eng, unsami);
  QK_NEED_PORT(eng, match_gone);
  QK_NEED_PORT(eng, make_sami);
  QK_NEED_PORT(eng, remove_sami);
  QK_NEED_PORT(eng, unlink_at_peer);
  QK_NEED_PORT(eng, sami_reenable);
  QK_NEED_PORT(eng, send_cmds);
  const sami_up_port& sami = sami_up();
  QK_NEED_PORT(sami, peer_send);
  QK_NEED_PORT(sami, peer_node);
  const dcfg_up_port& dcfg = dcfg_up();
  QK_NEED_PORT(dcfg, init_prm_DM);
  QK_NEED_PORT(dcfg, rm_DM_nodes_addrs);
  QK_NEED_PORT(dcfg, hb_tuning);
  QK_NEED_PORT(dcfg, redo_reg_select);
  QK_NEED_PORT(dcfg, reg_to_new_nodes);
  QK_NEED_PORT(dcfg, remove_node_regs);
  QK_NEED_PORT(dcfg, clcfg_status);
#undef QK_NEED_PORT
  return v;
}

bool qord_check_connections() {
  std::vector<std::string> missing = qord_unmade_connections();
  for (const std::string& name : missing)
    std::fprintf(stderr, "qord: module connection %s is not made\n", name.c_str());
  return missing.empty();
}
