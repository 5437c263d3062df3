// The spine's calls up besides the module steps of qord_hooks.h: where a class's node maps are
// (the class database module), what the domain tables answer about nodes (the domain-table
// module), and the expansion of node names in a select string (the client side).
//
// The program fills one constant port at start (qord/spine/program/qord_connect.cpp) and checks
// its required slots there; unit tests and test daemons connect a port of their own, best a copy
// of spine_unconnected_up() with the slots they need changed. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct node_list_map;

struct spine_up_port {
  // ---- required: the class database module (qord/cdb/module) ----
  // Unconnected: no class database (a class's map is an internal assertion, "every class" is
  // none).
  int (*highest_class_id)();
  // The map selected (0 or 1) of a class, or nullptr when the class has no record.
  node_list_map** (*class_map)(int class_id, int selector);

  // ---- required: the domain tables (qord/domain) ----
  // Unconnected: every domain counts as having no table.
  bool (*has_table)(int domain_index);
  // The node ids of a node group of the domain; false when there is no such group.
  bool (*group_node_ids)(int domain_index, const char* group, std::vector<uint64_t>* ids);
  // The node id of a node name of the domain; false when unknown.
  bool (*name_node_id)(int domain_index, const char* name, uint64_t* id);
  // The name of a node number in the domain's table (null when unknown).
  const char* (*node_name)(int domain_index, uint32_t node_number);

  // ---- required: the client side (qord/client) ----
  // The expansion of node names in a select string: a new text (qord_malloc), or nullptr on
  // failure, which is an internal assertion. Unconnected: qord_expand_select.
  char* (*select_expand)(const char* select, void* ctx);
};

// Connects the port (null: the unconnected one). The port must outlive its use; the program's
// is a constant.
void spine_connect_up(const spine_up_port* port);
const spine_up_port& spine_up();
const spine_up_port& spine_unconnected_up();
