// The client side's module entry and the slots other module groups fill.
#pragma once

#include "qord/spine/qord_spine.h"

struct cci_conn;

// Fills the spine's slots (registered as the module's init function).
void qord_client_init();

// The expansion of node names in a select string to node ids (the spine port's select_expand;
// `ctx` is the spine's select_expand_ctx): a new text (qord_malloc) or nullptr.
char* mcp_expand_node_names(const char* select, void* ctx);

// TEMPORARY: the routing slot's occupant until the command engine is linked (see
// client_module.cpp); the engine's init sets qord_hook.route_list to its own router.
void client_stub_route_list(qord_qlink* list);

