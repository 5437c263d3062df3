// The client side's module entry and the slots other module groups fill.
#pragma once

#include "qord/spine/qord_spine.h"

struct cci_conn;

struct qord_hooks_t;

// What the client side provides of qord_hook (qord/spine/qord_hooks.h): the security thread,
// the client servers, the response queue, the access-control list, the connection status rows
// and the checks of incoming streams.
extern const qord_hooks_t qord_client_hooks;

// TEMPORARY: the router of a daemon without the command engine (the client test daemon and the
// client tests): only route_list, the stand-in below. The program never passes it.
extern const qord_hooks_t qord_client_stub_hooks;

// The expansion of node names in a select string to node ids (the spine port's select_expand;
// `ctx` is the spine's select_expand_ctx): a new text (qord_malloc) or nullptr.
char* mcp_expand_node_names(const char* select, void* ctx);

// TEMPORARY: the routing slot's occupant where the command engine is not linked (see
// client_module.cpp): answers every command as unavailable.
void client_stub_route_list(qord_qlink* list);

