// Definition queries (answered from the class database, with texts from the class's catalog in
// the client's locale) and variable queries (current values of dynamic attributes, after
// starting monitoring and waiting for first values where needed).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "qord/base/ctb.h"
#include "qord/engine/inst.h"

// Answers every entry of a definition-query block.
void query_qdef_block(ctb* b);
void query_qdef_rsrc_class(ctb* b, const uint8_t* request);
void query_qdef_pattr(ctb* b, const uint8_t* request);
void query_qdef_dattr(ctb* b, const uint8_t* request);
void query_qdef_sd(ctb* b, const uint8_t* request);
void query_qdef_vv(ctb* b, const uint8_t* request);
void query_qdef_action(ctb* b, const uint8_t* request);

// Runs a dynamic-attribute query block over its class or its resources from the cursor.
void query_d_block(ctb* b);
// One resource's variables (all of one instance); `entry` is the handle-list position or -1
// for the class.
void query_var_insts(ctb* b, std::vector<var_inst*>& vars, int entry);
// The end of a wait (reason 1: abandoned).
void query_wait_for_insts(rsrc_inst* ri, void* wait, uint32_t reason, uint32_t word);
// Builds the variable answer.
void queue_rsp(ctb* b, std::vector<var_inst*>& vars, int entry);
