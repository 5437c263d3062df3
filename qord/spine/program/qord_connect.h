// The connections between qord's module groups: made and checked once at start.
#pragma once

#include <string>
#include <vector>

// Makes the connections that no single module group owns (after every group's init ran).
void qord_connect_modules();
// The names of the connections the running daemon needs that are still empty.
std::vector<std::string> qord_unmade_connections();
// Writes each empty connection's name to standard error; true when none is empty.
bool qord_check_connections();
