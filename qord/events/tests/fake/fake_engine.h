// A small stand-in for the command engine and the client side, for the event module's unit
// tests: resource handle records, resource and variable instances with the fields the event
// side reads, tracking blocks with a session, and a log of everything the module asked the
// engine to do (commands, events queued).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "qord/base/ctb.h"
#include "qord/cdb/cdb.h"
#include "qord/client/cci.h"
#include "qord/events/core/ev_engine.h"
#include "qord/events/events.h"
#include "qord/spine/tests/spine_test_util.h"

namespace fake {

struct ri;

struct rh {
  qk_resource_handle_t h;  // first: the tree compares records by it
  int refs = 0;
  uint16_t flags = 0;
  ri* inst = nullptr;
  bool redirect_cleared = false;
};

struct var {
  ev_var ev;  // first
  const cdb_dattr* def = nullptr;
  qk_value_t value{};  // the engine's current and previous value
  qk_value_t prev{};
  bool has_prev = false;
  bool has_value = false;
  uint32_t shm_off = 0;
  bool shm_valid = false;
  int frees = 0;  // evx_var_maybe_free calls that found the part unused
  ri* inst = nullptr;
  uint16_t state = EVX_VS_NOT_MONITORED;
  char kind = 'd';
  uint8_t assign = 0;
  int monitor_result = 2;  // what inst_request_monitor_var answers
  int stop_result = 2;
  int sampled = 0;
  bool shm_bad = false;
};

struct cached {
  qk_data_type_t type;
  qk_value_t value;
};

struct ri {
  rh* rec = nullptr;
  rsrc_class_ctrl* cls = nullptr;
  uint16_t flags = 0;
  uint16_t node = 0;
  std::map<uint32_t, cached> cache;
  std::map<uint32_t, var*> vars;
  bool denied = false;
};

// One thing the module asked for.
struct call {
  std::string what;  // "punreg", "start", "stop", "caching", "runreg", "unsami", "route", ...
  int kind = 0;
  std::vector<qk_resource_handle_t> handles;
  std::vector<ev_var*> vars;
  ctb* block = nullptr;
};

// A decoded event record.
struct event {
  uint32_t code, reg_id, flags, error;
  qk_resource_handle_t handle;
  std::string class_name, node_name, message;
  int64_t sec;
  uint32_t count;
  struct entry {
    std::string name;
    uint32_t id;
    uint32_t type;
    uint64_t slot;
    std::string text;                // a QK_CHAR_PTR value
    std::vector<std::string> texts;  // a QK_CHAR_PTR_ARRAY value
  };
  std::vector<entry> entries;
  bool has_trailer;
};
// Decodes a record the module queued (test failure on a malformed one).
event decode(const std::vector<uint8_t>& rec);

struct target {
  ctb* block;
  bool peer;
  rh* rec;
  uint16_t flags, node;
};

// The world of one test.
struct engine {
  engine();
  ~engine();

  // A class (id) with dynamic attributes defs (ids = positions) and persistent ones.
  rsrc_class_ctrl* add_class(uint16_t id, std::vector<cdb_dattr> dattrs,
                             std::vector<cdb_pattr> pattrs = {});
  rsrc_mgr_ctrl* add_rm(uint16_t id, bool shm);
  rh* handle(uint16_t class_id, uint32_t n);                // a resource handle record (made once)
  ri* instance(rh* r);                                      // its resource instance (made once)
  var* variable(ri* i, uint32_t attr_id, char kind = 'd');  // made once
  cci_conn* session(bool peer = false, uint8_t version = 19);
  // A registration block of `code` for attribute attr_id with its formatted request.
  ctb* reg_block(cci_conn* s, uint16_t class_id, uint32_t code, uint32_t reg_id, uint32_t options,
                 uint32_t attr_id, const char* expr, const char* rearm,
                 std::vector<uint32_t> ret = {}, char kind = 'd');
  // reg_register, expecting success.
  ctb* registered(cci_conn* s, uint16_t class_id, uint32_t reg_id, uint32_t options,
                  uint32_t attr_id, const char* expr, const char* rearm,
                  std::vector<uint32_t> ret = {});
  // Stores a value as the engine does (taken over).
  void store(var* v, const qk_value_t& x);
  // Sets a value (numeric) and evaluates the instance.
  int push(var* v, qk_value_t x);
  int push_i(var* v, int64_t x);
  // Events queued since the last take.
  std::vector<event> take();
  std::vector<call> calls;
  std::vector<target> targets;
  std::vector<std::vector<uint8_t>> queued;
  std::vector<bool> trailers;
  std::map<uint16_t, int> segments;  // manager id -> segment id
  int completes = 0;
  uint16_t local_node = 0xFFFF;

  std::vector<std::unique_ptr<rsrc_class_ctrl>> classes;
  std::vector<std::unique_ptr<rsrc_mgr_ctrl>> rms;
  std::vector<std::unique_ptr<rh>> rhs;
  std::vector<std::unique_ptr<ri>> ris;
  std::vector<std::unique_ptr<var>> vars;
  std::vector<cci_conn*> sessions;
  std::vector<ctb*> blocks;
  SpineEnv env;
};

extern engine* current;

// A dynamic attribute definition.
cdb_dattr dattr(uint32_t id, const char* name, qk_data_type_t t, uint32_t vt,
                rsrc_variable_class_ctrl* vc = nullptr);
cdb_pattr pattr(uint32_t id, const char* name, qk_data_type_t t);

}  // namespace fake
