// The client side's module entry and the slots other module groups fill.
#pragma once

#include "qord/spine/qord_spine.h"

struct cci_conn;

// Fills the spine's slots (registered as the module's init function).
void qord_client_init();

// TEMPORARY: the routing slot's occupant until the command engine is linked (see
// client_module.cpp); the engine's init sets qord_hook.route_list to its own router.
void client_stub_route_list(qord_qlink* list);

