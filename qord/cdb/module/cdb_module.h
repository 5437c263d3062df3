// The class database module's answers to the spine's port (qord/spine/qord_up_port.h): where
// a class's two node maps are.
#pragma once

struct node_list_map;

// The highest class id of the loaded database, -1 before it is loaded.
int cdbm_highest_class_id();
// The node map selected (0 or 1) of a class, or nullptr when the class has no record.
node_list_map** cdbm_class_map(int class_id, int selector);
