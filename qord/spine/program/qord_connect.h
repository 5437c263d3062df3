// The connections between qord's module groups: made and checked once at start.
#pragma once

#include <string>
#include <vector>

// Builds the spine's slots from the linked groups' constant tables and connects every lower
// group's up port, the program's constant tables of the functions of the groups above it
// (after the groups' init functions ran).
void qord_connect_modules();
// The names of the spine's step slots and port slots the running daemon needs that are still
// empty (or still the lower group's own stand-in), and the slots two groups' tables fill.
std::vector<std::string> qord_unmade_connections();
// Writes each empty connection's name to standard error; true when none is empty.
bool qord_check_connections();
