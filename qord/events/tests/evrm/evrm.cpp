// A resource manager for the event tests and the event benchmark: it serves the test class
// (the classes the class database maps to its manager name) with N resources whose handles
// stay the same across restarts, answers the commands that event registrations lead to (class
// and resource binds, enumeration, match sets of a selection over Name and NodeIDs,
// monitoring, persistent-attribute notification and reads),
// keeps Counter and Quantity attributes in its shared-memory segment when asked to, and takes
// value changes from a control FIFO:
//
//   qord_events_rm [--name NAME] [--resources N] [--shm]
//
// Control FIFO /var/qk/IW/run/vk/<NAME>/control (made at start), one change per line:
//   set R ATTR VALUE      resource R (0 .. N-1) or "class"; ATTR a dynamic attribute's name;
//                         VALUE in the attribute's type. A monitored attribute that lives in
//                         the segment is written there, any other is sent as a notification.
//   setall ATTR VALUE     the same for every resource, the notifications in one stream.
// Every received command is appended to /var/qk/IW/log/vk/<NAME>/received ("cmd 0x4020"), and
// so is every error notice of qord ("ntf 0x.... kind=K value=V").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/cu/cu_expr.h"
#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/cu/cu_types.h"
#include "platform/rmf/protocol/rmp_manager.h"
#include "qord/cdb/cdb.h"
#include "qord/cdb/cdb_layout.h"

namespace {

using rmp::Endpoint;
using rmp::ErrorRec;
using rmp::Request;

// Both codes go back in per-item error records, so one bad handle or attribute id fails alone
// while the rest of its request is still answered.
constexpr uint32_t kErrUnknownHandle = 0x10008;
constexpr uint32_t kErrBadAttr = 0x18000;

// Builds an error record whose text gets the common prefix and a line end, so callers pass only
// the bare sentence. Response entries hold a pointer to the record, not a copy, so the record has
// to live until the response has been built.
ErrorRec err(uint32_t code, const std::string& text) {
  ErrorRec e;
  e.code = code;
  e.has_default = true;
  e.default_text = "2699-002 " + text + "\n";
  return e;
}

// The current state of one dynamic attribute. The value belongs to the Attr but there is no
// destructor: strings and other pointer types are released only by free_attrs() or by change()
// when it replaces them. shm_off means something only while in_shm is true.
struct Attr {
  qk_data_type_t type = QK_NONE;
  qk_value_t value{};
  bool monitored = false;
  bool in_shm = false;
  uint32_t shm_off = 0;
};

// One resource as load() creates it. The position in d is the attribute id, so d has to keep the
// order of the class's rsrc_dattrs.
struct Rsrc {
  qk_resource_handle_t handle{};
  uint32_t index = 0;  // 1-based, handed out at bind time
  std::string name;
  std::vector<Attr> d;  // dynamic attributes by id
};

// A served class. ctrl points into the loaded class database and is not owned; d runs parallel to
// ctrl->class_dattrs, and each Rsrc's d runs parallel to ctrl->rsrc_dattrs.
struct Cls {
  rsrc_class_ctrl* ctrl = nullptr;
  std::vector<Attr> d;  // class dynamic attributes
  std::vector<std::unique_ptr<Rsrc>> rsrcs;
};

// Releases the values but leaves the entries as they are, so the vector must not be used
// afterwards; the destructor is the one caller.
void free_attrs(std::vector<Attr>& v) {
  for (Attr& a : v) cu_free_value_1(a.type, &a.value);
}

// Converts control text to a value of type t. For a string the result is a fresh copy that the
// caller owns. Array and other types not listed return false with *out untouched, and change()
// then keeps the old value.
bool parse_value(qk_data_type_t t, const std::string& text, qk_value_t* out) {
  qk_value_t v{};
  char* end = nullptr;
  switch (t) {
    case QK_INT32:
      // Base 0 lets the text choose its radix: "16", "0x10" and "020" all give 16. The other
      // integer cases do the same.
      v.val_int32 = int32_t(std::strtol(text.c_str(), &end, 0));
      break;
    case QK_UINT32:
      v.val_uint32 = uint32_t(std::strtoul(text.c_str(), &end, 0));
      break;
    case QK_INT64:
      v.val_int64 = std::strtoll(text.c_str(), &end, 0);
      break;
    case QK_UINT64:
      v.val_uint64 = std::strtoull(text.c_str(), &end, 0);
      break;
    case QK_FLOAT32:
      v.val_float32 = std::strtof(text.c_str(), &end);
      break;
    case QK_FLOAT64:
      v.val_float64 = std::strtod(text.c_str(), &end);
      break;
    case QK_CHAR_PTR:
      v.ptr_char = strdup(text.c_str());
      *out = v;
      return v.ptr_char != nullptr;
    // An attribute without a data type still takes a number, kept in the 64-bit member so that the
    // whole 8-byte slot is defined.
    case QK_NONE:
      v.val_uint64 = std::strtoull(text.c_str(), &end, 0);
      break;
    default:
      return false;
  }
  *out = v;
  return true;
}

// Holds the state of all served classes and answers the endpoint's callbacks. Two threads reach
// it: the endpoint calls the handler methods, and the FIFO reader in main() calls control().
// Anything that touches attribute state therefore runs under mu_, and responses are sent while it
// is held, so a change notification cannot be queued ahead of the monitor_on() response that
// enabled it.
class EvRm : public rmp::Handler {
 public:
  EvRm(std::string name, int resources, bool shm)
      : name_(std::move(name)), resources_(resources), shm_(shm) {}
  // Attr values have no destructor of their own, so they are released here, before the maps and
  // vectors that hold them go away.
  ~EvRm() override {
    for (auto& [id, c] : classes_) {
      free_attrs(c->d);
      for (auto& r : c->rsrcs) free_attrs(r->d);
    }
  }

  // Loads the class database, finds the manager id for name_ and builds a Cls for each class
  // mapped to it. Returns false when the database cannot be read, the name is unknown or no class
  // is mapped. It must succeed before the endpoint is made, because the endpoint needs *rm_id.
  bool load(uint16_t* rm_id) {
    std::string cluster = rmp::shm_cluster_id();
    cdb_load_options opt;
    opt.read_rm_defs = false;
    opt.write_version_file = false;
    if (get_CDB_version_from_CDB(cluster.c_str()) != 0 || cdb_read_reloc(cluster.c_str(), opt) != 0)
      return false;
    int id = cdbi_get_rm_id(name_.c_str());
    if (id < 0) return false;
    *rm_id = uint16_t(id);
    // select() uses this id as the single element of each resource's NodeIDs.
    uint64_t node = 0;
    cu_get_node_id_1(&node);
    node_id_ = node;
    for (uint32_t i = 0; i < CDB_number_cmmaps; ++i) {
      // The map table covers the classes of every manager; only rows with this manager's id are
      // taken.
      if (class_mgr_maps[i].rm_id != id) continue;
      rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[i].class_id);
      if (!c) continue;
      auto cls = std::make_unique<Cls>();
      cls->ctrl = c;
      init_attrs(cls->d, c->class_dattrs);
      // A class without resource instances keeps an empty rsrcs list, so its enumeration gives no
      // handles and no error.
      if (c->props & cdb::kClassHasRsrcInsts)
        for (int k = 0; k < resources_; ++k) {
          auto r = std::make_unique<Rsrc>();
          // The same handle at every start, as a manager that keeps its resources would give;
          // the resources are this node's (their handles carry its node id).
          cu_gen_resource_handle_ext_1(&r->handle, uint32_t(node >> 32), uint32_t(node), 0x45564e54,
                                       uint32_t(k + 1), 0xFFFF, c->class_id, 1);
          // Resource k gets index k + 1 and name "r<k>": the first is index 1, "r0". Index 0 stays
          // free to mean the class itself in change(), and rsrc_of() subtracts the 1 again, so
          // rsrcs must not be reordered.
          r->index = uint32_t(k + 1);
          r->name = "r" + std::to_string(k);
          init_attrs(r->d, c->rsrc_dattrs);
          cls->rsrcs.push_back(std::move(r));
        }
      classes_[c->class_id] = std::move(cls);
    }
    return !classes_.empty();
  }

  // Called once in main() before the reader thread starts. The endpoint is not owned.
  void set_endpoint(Endpoint* ep) { ep_ = ep; }

  // ---- what qord sends --------------------------------------------------------------------------
  void received(Endpoint&, const rmp::Msg& m, uint32_t, uint32_t) override {
    // Error notices are logged with kind and value. A field that is absent is logged as 0, because
    // the variables start at 0 and the reads leave them so.
    if (m.kind() == rmp::kKindNotify && m.code() == rmp::kNtfError) {
      // qord's error notices (a stream error, the cluster configuration status).
      uint32_t kind = 0, value = 0, off = 0;
      m.u32(rmp::kErrorNtfKind, kind);
      if (m.u32(rmp::kErrorNtfRecOff, off)) rmp::error_code_at(m, off, value);
      char buf[64];
      std::snprintf(buf, sizeof buf, "ntf 0x%04x kind=%u value=%u\n", m.code(), kind, value);
      record(buf);
      return;
    }
    if (m.kind() != rmp::kKindCommand) return;
    rmp::CommandMessage cm;
    if (!rmp::parse_command(m, cm)) return;
    // The codes of one message are gathered and written in a single call, which keeps them
    // together in the log.
    std::string line;
    char buf[64];
    for (auto& r : cm.cmds) {
      std::snprintf(buf, sizeof buf, "cmd 0x%04x\n", r.code);
      line += buf;
    }
    record(line);
  }
  // Takes over the shared-memory segment and gives each Counter and Quantity attribute an 8-byte
  // slot. Without --shm the base is stored but no attribute is placed, so in_shm stays false and
  // changes travel as notifications.
  void segment(Endpoint&, int, uint8_t* base, size_t size) override {
    std::lock_guard<std::mutex> g(mu_);
    seg_ = base;
    seg_size_ = size;
    if (!shm_) return;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Slots begin one page into the segment. With 4096-byte pages and one Counter in both the
    // class and the resource attributes, the class gets offset 4096, r0 gets 4104 and r1 gets
    // 4112.
    uint32_t next = uint32_t(page);
    auto place = [&](std::vector<Attr>& attrs, const std::vector<cdb_dattr>& defs) {
      for (size_t i = 0; i < attrs.size() && i < defs.size(); ++i) {
        if (defs[i].var_type != CDB_VT_COUNTER && defs[i].var_type != CDB_VT_QUANTITY) continue;
        // An attribute that no longer fits keeps in_shm false and falls back to notifications.
        // Since next does not move, the lists that follow stop at the same check.
        if (next + 8 > size) return;
        attrs[i].in_shm = true;
        attrs[i].shm_off = next;
        // The slot receives the present value at once, so that a reader sees it before the first
        // change arrives.
        std::memcpy(seg_ + next, &attrs[i].value, 8);
        next += 8;
      }
    };
    for (auto& [id, c] : classes_) {
      place(c->d, c->ctrl->class_dattrs);
      for (auto& r : c->rsrcs) place(r->d, c->ctrl->rsrc_dattrs);
    }
  }
  // Monitoring ends with the connection. Values and segment offsets are kept; change() goes on
  // storing new values but queues nothing until monitor_on() is called again.
  void disconnected(Endpoint&) override {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, c] : classes_) {
      for (Attr& a : c->d) a.monitored = false;
      for (auto& r : c->rsrcs)
        for (Attr& a : r->d) a.monitored = false;
    }
  }

  // Answers with the handles of all resources of the class. The error is attached only for an
  // unknown class, so an empty list without an error means a class with no resources.
  void enumerate(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    Cls* c = cls_of(req);
    std::vector<qk_resource_handle_t> hs;
    if (c)
      for (auto& r : c->rsrcs) hs.push_back(r->handle);
    ErrorRec e = err(0x10007, "class not known");
    ep.send(rmp::rsp_handles(req.head(true), c ? nullptr : &e, hs));
  }

  // Gives each requested handle its class id and resource index, which later requests use as their
  // target. The answer has one entry per handle in the order asked.
  void bind_resources(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    Cls* c = cls_of(req);
    std::vector<qk_resource_handle_t> hs;
    req.handles(rmp::kBindRsCountAt, rmp::kBindRsFirst, rmp::kBindRsEntrySize, hs);
    rmp::Msg rec = req.record();
    // Shared by all failing entries through its address, so it is declared outside the loop and
    // lives until the response is built.
    ErrorRec unknown = err(kErrUnknownHandle, "resource handle not known");
    std::vector<rmp::BindEntry> e;
    for (size_t i = 0; i < hs.size(); ++i) {
      uint32_t ref = 0;
      // Each request entry is a handle followed by a reference word. The word is echoed unchanged,
      // for failed handles too, which lets the sender pair answers with its own records.
      rec.u32(rmp::kBindRsFirst + rmp::kBindRsEntrySize * i + rmp::kHandleSize, ref);
      Rsrc* r = c ? by_handle(*c, hs[i]) : nullptr;
      if (r)
        e.push_back({hs[i], c->ctrl->class_id, r->index, ref, nullptr});
      else
        e.push_back({hs[i], 0, 0, ref, &unknown});
    }
    ep.send(rmp::rsp_bind_rsrc(req.head(true), e));
  }

  // Match sets: the resources whose persistent attributes (Name, NodeIDs, the rest at their
  // defaults) the selection takes; the empty selection takes every resource of the class.
  void match_on(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    Cls* c = cls_of(req);
    std::string_view sel;
    req.text(rmp::kMsSelect, sel);
    std::vector<qk_resource_handle_t> hs;
    // select() is tried only for a known class, so a failure with c set means that the selection
    // did not compile, and the two cases get different codes.
    if (!c || !select(*c, std::string(sel), hs)) {
      ErrorRec e = err(c ? 0x10010 : 0x10007, c ? "selection not valid" : "class not known");
      ep.send(rmp::rsp_handles(req.head(true), &e, {}));
      return;
    }
    ep.send(rmp::rsp_handles(req.head(true), nullptr, hs));
  }
  // match_on() keeps nothing about a selection. Name and NodeIDs do not change after load(), so a
  // set never needs an update and there is nothing to release here.
  void match_off(Endpoint& ep, const Request& req) override {
    ep.send(rmp::rsp_simple(req.head(true), nullptr));
  }

  // Indexes are fixed by load() and binding records nothing, so every index is confirmed without a
  // lookup, and without the lock, as no state is touched.
  void unbind_resources(Endpoint& ep, const Request& req) override {
    std::vector<uint32_t> ids;
    req.ids(rmp::kUnbindCount, rmp::kUnbindIdx, ids);
    std::vector<rmp::IndexErr> e;
    for (uint32_t i : ids) e.push_back({i, nullptr});
    ep.send(rmp::rsp_unbind(req.head(true), e));
  }

  // Switches monitoring on and returns the current value of each attribute, so the receiver has a
  // starting point before any notification. An attribute in the segment also reports its offset
  // there.
  void monitor_on(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Attr>* attrs = attrs_of(req);
    rmp::Msg rec = req.record();
    uint32_t n = 0;
    std::vector<uint32_t> ids;
    // The array check confirms that n entries lie inside the record before any is read. An entry
    // is 8 bytes with the attribute id in its second word, hence the + 4.
    if (rec.u32(rmp::kMonCount, n) && rec.array(rmp::kMonEntries, n, 8))
      for (uint32_t i = 0; i < n; ++i)
        ids.push_back(qk::get_h32(rec.data() + rmp::kMonEntries + 8 * i + 4));
    ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    std::vector<rmp::MonitorValue> e;
    for (uint32_t id : ids) {
      rmp::MonitorValue m;
      // attrs is null when the class or the resource index is unknown. Each id then gets its own
      // error and the answer still has one entry per id.
      if (!attrs || id >= attrs->size()) {
        m.v = {id, QK_NONE, {}, &bad};
      } else {
        Attr& a = (*attrs)[id];
        a.monitored = true;
        m.v = {id, a.type, a.value, nullptr};
        if (a.in_shm) {
          m.shm_offset = a.shm_off;
          m.flags = rmp::kMonInShm;
        }
      }
      e.push_back(m);
    }
    ep.send(rmp::rsp_monitor(req.head(true), e));
  }

  // Ids that are out of range, or whose target is unknown, are confirmed like the others: the
  // attribute is not monitored afterwards either way.
  void monitor_off(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Attr>* attrs = attrs_of(req);
    std::vector<uint32_t> ids;
    req.ids(rmp::kMonCount, rmp::kMonOffIds, ids);
    std::vector<rmp::IdErr> e;
    for (uint32_t id : ids) {
      if (attrs && id < attrs->size()) (*attrs)[id].monitored = false;
      e.push_back({id, nullptr});
    }
    ep.send(rmp::rsp_ids(req.head(true), e));
  }

  // Persistent attributes: the resource's Name, every other one as the database's default.
  void get_attributes(Endpoint& ep, const Request& req) override {
    ep.send(rmp::rsp_values(req.head(true), pattr_values(req, rmp::kGetCount, rmp::kGetIds)));
  }
  // Same answer as a read. Persistent attributes do not change in this program, so no later
  // notification is due and notify_off() has no state to clear.
  void notify_on(Endpoint& ep, const Request& req) override {
    ep.send(rmp::rsp_values(req.head(true), pattr_values(req, rmp::kPnCount, rmp::kPnIds)));
  }
  void notify_off(Endpoint& ep, const Request& req) override {
    std::vector<uint32_t> ids;
    req.ids(rmp::kPnCount, rmp::kPnIds, ids);
    std::vector<rmp::IdErr> e;
    for (uint32_t id : ids) e.push_back({id, nullptr});
    ep.send(rmp::rsp_ids(req.head(true), e));
  }

  // ---- changes from the control FIFO ------------------------------------------------------------
  void control(const std::string& line) {
    char word[16], who[32], attr[128];
    // The conversion that fills value skips blanks before the text and then takes the rest of the
    // line, so "set 1 Str two words" stores "two words".
    char value[256] = "";
    if (std::sscanf(line.c_str(), "%15s", word) != 1) return;
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::vector<uint8_t>> stream;
    int n = 0;
    if (std::strcmp(word, "set") == 0 &&
        std::sscanf(line.c_str(), "%*s %31s %127s %255[^\n]", who, attr, value) >= 3) {
      // The line names no class, so it is tried on all served classes; change() returns 0 where
      // the attribute name does not exist. "set 2 X 5" thus sets X on r2 of each class that has an
      // X.
      for (auto& [id, c] : classes_) {
        if (std::strcmp(who, "class") == 0) {
          n += change(*c, nullptr, attr, value, stream);
        } else {
          size_t k = size_t(std::strtoul(who, nullptr, 10));
          if (k < c->rsrcs.size()) n += change(*c, c->rsrcs[k].get(), attr, value, stream);
        }
      }
    } else if (std::strcmp(word, "setall") == 0 &&
               std::sscanf(line.c_str(), "%*s %127s %255[^\n]", attr, value) >= 2) {
      for (auto& [id, c] : classes_)
        for (auto& r : c->rsrcs) n += change(*c, r.get(), attr, value, stream);
    }
    // Queued together, the endpoint's loop writes them as one stream.
    if (ep_)
      for (auto& m : stream) ep_->send(std::move(m));
  }

 private:
  // Gives every attribute its type and a copy of the database's initial value. Attributes without
  // a type, and pointer types whose initial pointer is null, keep the zero value. The copy matters
  // because change() frees the value it replaces, which must not be the database's own.
  void init_attrs(std::vector<Attr>& v, const std::vector<cdb_dattr>& defs) {
    v.resize(defs.size());
    for (size_t i = 0; i < defs.size(); ++i) {
      v[i].type = defs[i].data_type;
      if (defs[i].data_type != QK_NONE &&
          (!cu_dtc_is_pointer_1(defs[i].data_type) || defs[i].initial.ptr))
        cu_copy_value_1(defs[i].data_type, &defs[i].initial, &v[i].value);
    }
  }

  // One attribute's change: stored, written to the segment, or queued as a notification.
  int change(Cls& c, Rsrc* r, const char* name, const char* text,
             std::vector<std::vector<uint8_t>>& stream) {
    const auto& defs = r ? c.ctrl->rsrc_dattrs : c.ctrl->class_dattrs;
    std::vector<Attr>& attrs = r ? r->d : c.d;
    for (size_t i = 0; i < defs.size() && i < attrs.size(); ++i) {
      if (std::strcmp(defs[i].name, name) != 0) continue;
      Attr& a = attrs[i];
      qk_value_t v{};
      // Parsing comes before the free, so that text which cannot be converted leaves the old value
      // in place.
      if (!parse_value(a.type, text, &v)) return 0;
      cu_free_value_1(a.type, &a.value);
      // Ownership of v passes to the attribute; for a string this is the copy made by
      // parse_value().
      a.value = v;
      // A slot in the segment is updated whether or not the attribute is monitored, and no
      // notification is queued for it.
      if (a.in_shm && seg_) {
        std::memcpy(seg_ + a.shm_off, &a.value, 8);
        return 0;
      }
      if (!a.monitored) return 0;
      // The position i serves as the attribute id, and index 0 marks a class attribute, which
      // dattr_ntf() turns into a class target.
      stream.push_back(dattr_ntf(c.ctrl->class_id, r ? r->index : 0, uint32_t(i), a));
      return 1;
    }
    return 0;
  }

  // A 0x2005 notification with one value.
  std::vector<uint8_t> dattr_ntf(uint16_t class_id, uint32_t index, uint32_t id, const Attr& a) {
    rmp::ValueRegion region;
    uint8_t slot[8] = {};
    // A pointer value has its contents put in the region and the slot filled by region.add(); any
    // other value travels as its raw 8 bytes.
    if (cu_dtc_is_pointer_1(a.type))
      region.add(a.type, a.value, slot);
    else
      std::memcpy(slot, &a.value, 8);
    // The kAttrNtf offsets count from the start of the message, while body begins 20 bytes in,
    // hence the repeated - 20. The body ends after one value record, so data comes to
    // kAttrNtfValues + kValueSize, exactly where the region's bytes are appended below.
    std::vector<uint8_t> body(rmp::kAttrNtfValues - 20 + rmp::kValueSize, 0);
    uint32_t data = uint32_t(20 + body.size());
    qk::put_h32(body.data() + (rmp::kAttrNtfData - 20), data);
    qk::put_h32(body.data() + (rmp::kAttrNtfCount - 20), 1);
    rmp::put_value_rec(body.data() + (rmp::kAttrNtfValues - 20), id, uint32_t(a.type), slot);
    body.insert(body.end(), region.bytes().begin(), region.bytes().end());
    return rmp::ntf(rmp::kNtfDattrChanged, index ? rmp::kTgtResource : rmp::kTgtClass, class_id,
                    index, body);
  }

  // Builds one answer entry per requested persistent attribute. It takes mu_ itself, so a caller
  // must not hold it. The entries point at the database defaults and at r->name; both stay put
  // after load(), so they remain usable once the lock is released.
  std::vector<rmp::AttrValue> pattr_values(const Request& req, size_t count_off, size_t first) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> ids;
    req.ids(count_off, first, ids);
    Cls* c = cls_of(req);
    bool class_target = req.target() && req.target()->kind == rmp::kTgtClass;
    Rsrc* r = c && !class_target ? rsrc_of(*c, req) : nullptr;
    const std::vector<cdb_pattr>* defs =
        c ? (class_target ? &c->ctrl->class_pattrs : &c->ctrl->rsrc_pattrs) : nullptr;
    // Static because the returned entries carry its address out of this function.
    static ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    std::vector<rmp::AttrValue> e;
    for (uint32_t id : ids) {
      if (!defs || id >= defs->size()) {
        e.push_back({id, QK_NONE, {}, &bad});
        continue;
      }
      const cdb_pattr& p = (*defs)[id];
      qk_value_t v = p.default_value;
      if (r && std::strcmp(p.name, "Name") == 0) v.ptr_char = const_cast<char*>(r->name.c_str());
      // A pointer type with no value cannot be sent as a value, so it is answered with an error.
      if (cu_dtc_is_pointer_1(p.data_type) && !v.ptr) {
        e.push_back({id, QK_NONE, {}, &bad});
        continue;
      }
      e.push_back({id, p.data_type, v, nullptr});
    }
    return e;
  }

  // Compiles the selection once, then evaluates it against each resource. Name == "r1" leaves just
  // the second handle in out. Returns false only if the text does not compile.
  bool select(Cls& c, const std::string& text, std::vector<qk_resource_handle_t>& out) {
    if (text.empty()) {
      for (auto& r : c.rsrcs) out.push_back(r->handle);
      return true;
    }
    // Resolves a name in the expression to the type and id of a persistent attribute. A non-zero
    // return refuses it: unknown names, and names nested under a parent.
    auto cb = [](void* data, char* name, unsigned, unsigned parent, cu_validate_data_t* o) -> int {
      auto* cls = static_cast<Cls*>(data);
      if (parent != CU_EXPR_NO_PARENT) return 1;
      for (auto& a : cls->ctrl->rsrc_pattrs)
        if (std::strcmp(a.name, name) == 0) {
          o->data_type = a.data_type;
          o->id = a.attr_id;
          return 0;
        }
      return 1;
    };
    cu_expr_t* ex = nullptr;
    if (cu_comp_expr_1(text.c_str(), CU_EXPR_KIND_SELECT, cb, &c, &ex) != 0) return false;
    const std::vector<cdb_pattr>& defs = c.ctrl->rsrc_pattrs;
    // One array holding this node's id is shared by the rows of all resources. The rows are
    // shallow copies that are not freed; the array is released once, after the loop.
    qk_array_t* ids = cu_new_array_1(QK_UINT64_ARRAY, 1);
    ids->elements[0].val_uint64 = node_id_;
    for (auto& r : c.rsrcs) {
      // The row follows the order of rsrc_pattrs, while the compiled expression refers to the
      // attr_id given in the callback, so ids have to equal positions.
      std::vector<qk_value_t> v(defs.size());
      for (size_t i = 0; i < defs.size(); ++i) {
        v[i] = defs[i].default_value;
        if (std::strcmp(defs[i].name, "Name") == 0)
          v[i].ptr_char = const_cast<char*>(r->name.c_str());
        if (std::strcmp(defs[i].name, "NodeIDs") == 0 && defs[i].data_type == QK_UINT64_ARRAY)
          v[i].ptr_array = ids;
      }
      int res = 0;
      // A resource whose evaluation fails is left out, just like one that does not match.
      if (cu_exec_expr_1(ex, CU_EXEC_INDEXED, v.data(), uint32_t(v.size()), &res) == 0 && res)
        out.push_back(r->handle);
    }
    // The array is wrapped in a value because the library call frees values by type.
    qk_value_t x{};
    x.ptr_array = ids;
    cu_free_value_1(QK_UINT64_ARRAY, &x);
    cu_free_expr_1(ex);
    return true;
  }

  Cls* cls_of(const Request& req) {
    auto it = classes_.find(req.class_id());
    return it == classes_.end() ? nullptr : it->second.get();
  }
  // Turns the request's 1-based index into a resource. Index 0 and indexes past the end give null,
  // as does a target that is not a resource.
  Rsrc* rsrc_of(Cls& c, const Request& req) {
    const rmp::Target* t = req.target();
    if (!t || t->kind != rmp::kTgtResource || t->rsrc_index == 0 || t->rsrc_index > c.rsrcs.size())
      return nullptr;
    return c.rsrcs[t->rsrc_index - 1].get();
  }
  // A linear scan, so binding all N resources of a class costs on the order of N * N comparisons.
  Rsrc* by_handle(Cls& c, const qk_resource_handle_t& h) {
    for (auto& r : c.rsrcs)
      if (cu_rsrcs_are_same_1(&r->handle, &h)) return r.get();
    return nullptr;
  }
  // Picks the list a monitor request refers to: the class's own for a class target, otherwise that
  // of the indexed resource. Null if either is unknown.
  std::vector<Attr>* attrs_of(const Request& req) {
    Cls* c = cls_of(req);
    if (!c) return nullptr;
    if (req.target() && req.target()->kind == rmp::kTgtClass) return &c->d;
    Rsrc* r = rsrc_of(*c, req);
    return r ? &r->d : nullptr;
  }
  // Opens the log anew for each record, so a test may remove the file between steps and it is
  // created again. main() makes the directory; a failed open drops the record.
  void record(const std::string& text) {
    std::string path = qk::path("/var/qk/IW/log/vk/" + name_ + "/received");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    close(fd);
  }

  std::string name_;
  int resources_;
  bool shm_;
  // Guards classes_ and seg_. It is not recursive, so code that holds it cannot call control() or
  // pattr_values().
  std::mutex mu_;
  std::map<uint16_t, std::unique_ptr<Cls>> classes_;
  Endpoint* ep_ = nullptr;
  uint64_t node_id_ = 0;
  // Null until segment() is called; the memory belongs to the endpoint's side, and nothing here
  // releases it.
  uint8_t* seg_ = nullptr;
  size_t seg_size_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string name = "ZOV.TestRM";
  int resources = 3;
  bool shm = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc)
      name = argv[++i];
    else if (a == "--resources" && i + 1 < argc)
      resources = std::atoi(argv[++i]);
    else if (a == "--shm")
      shm = true;
    else {
      std::fprintf(stderr, "usage: qord_events_rm [--name NAME] [--resources N] [--shm]\n");
      return 2;
    }
  }
  // The name becomes part of the log and FIFO paths, so it is checked before either is built.
  if (!rmp::safe_name(name) || resources < 0 || resources > 100000) return 2;
  // A write to a socket whose peer has gone then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  qk::make_parent_dirs(qk::path("/var/qk/IW/log/vk/" + name + "/received"), 0755);
  std::string fifo = qk::path("/var/qk/IW/run/vk/" + name + "/control");
  qk::make_parent_dirs(fifo, 0755);
  // A FIFO left by an earlier run would make mkfifo() fail with EEXIST.
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    std::fprintf(stderr, "qord_events_rm: cannot make %s: %s\n", fifo.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("qord_events_rm %s starting\n", name.c_str());
  // Stdout is block-buffered when it is a pipe or file, so without the flush a waiting parent
  // would not see the line yet.
  std::fflush(stdout);

  EvRm rm(name, resources, shm);
  uint16_t rm_id = 0;
  if (!rm.load(&rm_id)) {
    std::fprintf(stderr, "qord_events_rm: %s is not a manager of the class database\n",
                 name.c_str());
    return 1;
  }
  // ep refers to rm, so it is declared after it and destroyed first. The endpoint pointer is
  // handed over before the reader thread starts, so control() has it from the first line on.
  rmp::Endpoint ep({name, rm_id, true}, rm);
  rm.set_endpoint(&ep);
  if (int e = ep.open(); e != 0) {
    std::fprintf(stderr, "qord_events_rm: cannot take the lock or socket: %s\n", std::strerror(e));
    return 1;
  }
  // Read with the FIFO also open for writing, so that a writer closing it is no end of file.
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  std::thread reader([&rm, fd] {
    std::string pending;
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      // A read can end in the middle of a line. After "set 0 A 1\nset 1" the first line is applied
      // and "set 1" waits in pending for its remainder.
      pending.append(buf, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        rm.control(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
  });
  reader.detach();
  ep.announce();
  ep.run();
  return 0;
}
