// The class database module's answers to the spine's port (qord/spine/qord_up_port.h): where
// a class's two node maps are.
#pragma once

struct node_list_map;

// The highest class id of the loaded database, -1 before it is loaded.
int cdbm_highest_class_id();
// The node map selected (0 or 1) of a class, or nullptr when the class has no record.
node_list_map** cdbm_class_map(int class_id, int selector);

// ---- the spine's slots --------------------------------------------------------------------------
// What the class database provides of qord_hook (qord/spine/qord_hooks.h): its version, its
// loading and the version text of the status.
extern const struct qord_hooks_t qord_cdb_hooks;
// Gives the class reader the daemon's error log, trace and exit (the module's init).
void qord_cdb_init();
