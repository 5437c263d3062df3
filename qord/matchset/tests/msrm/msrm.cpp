// A resource manager for the match-set tests: it serves the test class (the classes the class
// database maps to its manager name) with resources named r0 .. r<N-1> whose handles stay the
// same across restarts, keeps the match sets qord asks it to monitor, and reports their changes
// as resources are defined, renamed and undefined through a control FIFO:
//
//   qord_matchset_rm [--name NAME] [--resources N]
//
// Control FIFO /var/qk/IW/run/vk/<NAME>/control, one change per line:
//   define NAME        a new resource; every match set it falls in hears of it (new resource)
//   rename OLD NEW     a resource's Name changes; match sets it leaves or joins hear of it
//   undefine NAME      the resource goes (0x2003 resources undefined)
//   refuse on|off      starts of match sets are answered with an error (or not)
// Every received command is appended to /var/qk/IW/log/vk/<NAME>/received, match sets with
// their id and selection ("match_on 3 17 mode 3 Name=='r1'", "match_off 3 17").
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr uint32_t kErrUnknownHandle = 0x10008;
constexpr uint32_t kErrBadAttr = 0x18000;
constexpr uint32_t kErrSelection = 0x10010;

ErrorRec err(uint32_t code, const std::string& text) {
  ErrorRec e;
  e.code = code;
  e.has_default = true;
  e.default_text = "2699-003 " + text + "\n";
  return e;
}

struct Rsrc {
  qk_resource_handle_t handle{};
  // Position in Cls::rsrcs plus one, so 0 can stand for no resource.
  uint32_t index = 0;  // 1-based, the manager's resource index
  std::string name;
  // Cleared by undefine. The entry itself stays in the vector, so the indexes of the resources
  // after it do not shift.
  bool defined = true;
};

struct Cls {
  rsrc_class_ctrl* ctrl = nullptr;
  // Held by pointer so that a Rsrc keeps its address when the vector grows; add() and the lookups
  // hand out raw pointers to the entries.
  std::vector<std::unique_ptr<Rsrc>> rsrcs;
};

// One monitored match set.
struct MatchSet {
  // The pair is the identity of the set: match_off looks for it, and each change notification
  // repeats it.
  uint32_t id1 = 0, id2 = 0;
  uint16_t class_id = 0;
  std::string selection;
  // Owned by the entry in sets_. Copying a MatchSet copies only the pointer, so just one of the
  // copies may free it.
  cu_expr_t* expr = nullptr;  // null: every resource
};

// Two sides work on this object: the endpoint calls the handler methods, and the FIFO reader
// thread calls control(). Both take mu_ before they touch resources or match sets, and they send
// while still holding it, so the order of messages on the connection follows the order of the
// changes.
class MsRm : public rmp::Handler {
 public:
  explicit MsRm(std::string name, int resources) : name_(std::move(name)), resources_(resources) {}
  ~MsRm() override {
    for (auto& m : sets_) cu_free_expr_1(m.expr);
    qk_value_t v{};
    v.ptr_array = node_ids_;
    cu_free_value_1(QK_UINT64_ARRAY, &v);
  }

  // Has to run before the endpoint is built, which needs the manager id found here, and before the
  // reader thread starts, since it fills classes_ without the lock. Returns false when the
  // database cannot be read, the name is not in it, or no class with resource instances is mapped
  // to the manager.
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
    // Comes before the first add(), which builds the node id into each handle.
    cu_get_node_id_1(&node_);
    node_ids_ = cu_new_array_1(QK_UINT64_ARRAY, 1);
    if (!node_ids_) return false;
    node_ids_->elements[0].val_uint64 = node_;
    for (uint32_t i = 0; i < CDB_number_cmmaps; ++i) {
      // The map covers the classes of all managers; only those of this one are served.
      if (class_mgr_maps[i].rm_id != id) continue;
      rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[i].class_id);
      if (!c || !(c->props & cdb::kClassHasRsrcInsts)) continue;
      auto cls = std::make_unique<Cls>();
      cls->ctrl = c;
      classes_[c->class_id] = std::move(cls);
      // With --resources 0 the class is still entered, just empty, so load() succeeds and
      // resources can come later through define.
      for (int k = 0; k < resources_; ++k) add(*classes_[c->class_id], "r" + std::to_string(k));
    }
    return !classes_.empty();
  }

  void set_endpoint(Endpoint* ep) { ep_ = ep; }

  // ---- what qord sends --------------------------------------------------------------------------
  void received(Endpoint&, const rmp::Msg& m, uint32_t, uint32_t) override {
    // Only writes the command codes to the log; the answers come from the methods below. One
    // message can hold several commands, and each gets its own line.
    if (m.kind() != rmp::kKindCommand) return;
    rmp::CommandMessage cm;
    if (!rmp::parse_command(m, cm)) return;
    for (auto& r : cm.cmds) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "cmd 0x%04x\n", r.code);
      record(buf);
    }
  }
  void disconnected(Endpoint&) override {
    // A new connection starts from nothing: qord asks again for what it still wants.
    std::lock_guard<std::mutex> g(mu_);
    // The expressions go first, as clearing the vector would not free them. Resources, their names
    // and the refuse switch outlast the connection.
    for (auto& m : sets_) cu_free_expr_1(m.expr);
    sets_.clear();
  }

  // Lists the defined resources that a selection takes in. A request without a selection leaves
  // the text empty, which compiles to the null expression and so yields every defined resource.
  void enumerate(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    Cls* c = cls_of(req);
    std::string_view sel;
    if (req.code() == rmp::kCmdEnumerateSel) req.text(rmp::kEnumSelText, sel);
    std::vector<qk_resource_handle_t> hs;
    ErrorRec e = err(0x10007, "class not known");
    cu_expr_t* x = nullptr;
    if (c && !compile(*c, sel, &x)) {
      record("enumerate refused: " + std::string(sel) + "\n");
      e = err(kErrSelection, "selection not valid");
      // From here on a null class means failure: it skips the search and makes the answer carry
      // the error.
      c = nullptr;
    }
    if (c)
      for (auto& r : c->rsrcs)
        if (r->defined && matches(x, *r)) hs.push_back(r->handle);
    cu_free_expr_1(x);
    ep.send(rmp::rsp_handles(req.head(true), c ? nullptr : &e, hs));
  }

  // Answers entry by entry: a handle that is not known gets an error of its own while the others
  // in the request are still bound.
  void bind_resources(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    Cls* c = cls_of(req);
    std::vector<qk_resource_handle_t> hs;
    req.handles(rmp::kBindRsCountAt, rmp::kBindRsFirst, rmp::kBindRsEntrySize, hs);
    rmp::Msg rec = req.record();
    // The failed entries point at this record, so it has to stay in scope until the answer has
    // been built.
    ErrorRec unknown = err(kErrUnknownHandle, "resource handle not known");
    std::vector<rmp::BindEntry> e;
    for (size_t i = 0; i < hs.size(); ++i) {
      uint32_t ref = 0;
      // The requester's reference follows the handle inside each entry. It goes back unchanged
      // with the result, also for a handle that is not known.
      rec.u32(rmp::kBindRsFirst + rmp::kBindRsEntrySize * i + rmp::kHandleSize, ref);
      Rsrc* r = c ? by_handle(*c, hs[i]) : nullptr;
      if (r)
        e.push_back({hs[i], c->ctrl->class_id, r->index, ref, nullptr});
      else
        e.push_back({hs[i], 0, 0, ref, &unknown});
    }
    ep.send(rmp::rsp_bind_rsrc(req.head(true), e));
  }

  // No state is kept for a binding, so each id is simply confirmed; nothing shared is touched,
  // hence no lock.
  void unbind_resources(Endpoint& ep, const Request& req) override {
    std::vector<uint32_t> ids;
    req.ids(rmp::kUnbindCount, rmp::kUnbindIdx, ids);
    std::vector<rmp::IndexErr> e;
    for (uint32_t i : ids) e.push_back({i, nullptr});
    ep.send(rmp::rsp_unbind(req.head(true), e));
  }

  // Dynamic attributes report their initial values (none for pointer types without one).
  void monitor_on(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    Cls* c = cls_of(req);
    rmp::Msg rec = req.record();
    uint32_t n = 0;
    std::vector<rmp::MonitorValue> e;
    static ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    // Class and resource attributes have separate definition tables, and the same id can mean a
    // different attribute in each.
    bool class_target = req.target() && req.target()->kind == rmp::kTgtClass;
    const std::vector<cdb_dattr>* defs =
        c ? (class_target ? &c->ctrl->class_dattrs : &c->ctrl->rsrc_dattrs) : nullptr;
    // The array check has to come before the loop, which reads the entries straight from the
    // record: 8 bytes each, with the attribute id in the second 4. If it fails, the answer has no
    // entries.
    if (rec.u32(rmp::kMonCount, n) && rec.array(rmp::kMonEntries, n, 8)) {
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t id = qk::get_h32(rec.data() + rmp::kMonEntries + 8 * i + 4);
        rmp::MonitorValue m;
        // The id doubles as index into the table, so the range test must precede the look at the
        // definition.
        if (!defs || id >= defs->size() ||
            (cu_dtc_is_pointer_1((*defs)[id].data_type) && !(*defs)[id].initial.ptr))
          m.v = {id, QK_NONE, {}, &bad};
        else
          m.v = {id, (*defs)[id].data_type, (*defs)[id].initial, nullptr};
        e.push_back(m);
      }
    }
    ep.send(rmp::rsp_monitor(req.head(true), e));
  }

  void monitor_off(Endpoint& ep, const Request& req) override {
    std::vector<uint32_t> ids;
    req.ids(rmp::kMonCount, rmp::kMonOffIds, ids);
    std::vector<rmp::IdErr> e;
    for (uint32_t id : ids) e.push_back({id, nullptr});
    ep.send(rmp::rsp_ids(req.head(true), e));
  }

  // Persistent attributes: the resource's Name, every other one as the database's default.
  void get_attributes(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> ids;
    req.ids(rmp::kGetCount, rmp::kGetIds, ids);
    Cls* c = cls_of(req);
    // Null when the target is not a resource or its index is out of range; Name then falls back to
    // the database default like the other attributes.
    Rsrc* r = c ? rsrc_of(*c, req) : nullptr;
    static ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    std::vector<rmp::AttrValue> e;
    for (uint32_t id : ids) {
      if (!c || id >= c->ctrl->rsrc_pattrs.size()) {
        e.push_back({id, QK_NONE, {}, &bad});
        continue;
      }
      const cdb_pattr& p = c->ctrl->rsrc_pattrs[id];
      qk_value_t v = p.default_value;
      // Borrows the string of the resource. The lock is held until the answer is sent, so a rename
      // cannot change the text under it.
      if (r && std::strcmp(p.name, "Name") == 0) v.ptr_char = const_cast<char*>(r->name.c_str());
      if (cu_dtc_is_pointer_1(p.data_type) && !v.ptr)
        e.push_back({id, QK_NONE, {}, &bad});
      else
        e.push_back({id, p.data_type, v, nullptr});
    }
    ep.send(rmp::rsp_values(req.head(true), e));
  }

  // Starts a match set: the answer lists the present members, and from then on control() reports
  // changes. As both send under the lock, no change of a set can go out ahead of the answer to its
  // start.
  void match_on(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    Cls* c = cls_of(req);
    rmp::Msg rec = req.record();
    MatchSet m;
    uint32_t mode = 0;
    std::string_view sel;
    rec.u32(rmp::kMsId, m.id1);
    rec.u32(rmp::kMsId + 4, m.id2);
    rec.u32(rmp::kMsMode, mode);
    req.text(rmp::kMsSelect, sel);
    m.selection = std::string(sel);
    char line[96];
    std::snprintf(line, sizeof line, "match_on %u %u mode %u ", m.id1, m.id2, mode);
    // Written before the decision, so a refused start shows in the log too.
    record(line + m.selection + "\n");
    ErrorRec failure = err(kErrSelection, "match set refused");
    // compile() comes last: it needs the class, and an expression is then made only when the start
    // is not being refused.
    if (!c || refuse_ || !compile(*c, sel, &m.expr)) {
      ep.send(rmp::rsp_handles(req.head(true), &failure, {}));
      return;
    }
    std::vector<qk_resource_handle_t> hs;
    for (auto& r : c->rsrcs)
      if (r->defined && matches(m.expr, *r)) hs.push_back(r->handle);
    m.class_id = c->ctrl->class_id;
    // The copy in the vector takes over the expression; the local m goes out of scope without
    // freeing it.
    sets_.push_back(m);
    ep.send(rmp::rsp_handles(req.head(true), nullptr, hs));
  }

  // Ends the set with this id pair. A pair that is not known is confirmed without an error as
  // well.
  void match_off(Endpoint& ep, const Request& req) override {
    std::lock_guard<std::mutex> g(mu_);
    rmp::Msg rec = req.record();
    uint32_t id1 = 0, id2 = 0;
    rec.u32(rmp::kMsId, id1);
    rec.u32(rmp::kMsId + 4, id2);
    char line[64];
    std::snprintf(line, sizeof line, "match_off %u %u\n", id1, id2);
    record(line);
    for (auto it = sets_.begin(); it != sets_.end(); ++it)
      if (it->id1 == id1 && it->id2 == id2) {
        cu_free_expr_1(it->expr);
        // The erase invalidates the iterator, so the loop has to stop here.
        sets_.erase(it);
        break;
      }
    ep.send(rmp::rsp_simple(req.head(true), nullptr));
  }

  // ---- changes from the control FIFO ------------------------------------------------------------
  void control(const std::string& line) {
    // Each buffer is one byte longer than the width in the format, leaving room for the
    // terminating zero.
    char word[16] = "", a[128] = "", b[128] = "";
    int n = std::sscanf(line.c_str(), "%15s %127s %127s", word, a, b);
    // A line of fewer than two words is dropped without a log entry.
    if (n < 2) return;
    std::lock_guard<std::mutex> g(mu_);
    // Collected over all classes and sent after the loop, since one command applies to every class
    // served: "define r7" adds an r7 to each of them.
    std::vector<std::vector<uint8_t>> stream;
    for (auto& [id, c] : classes_) {
      if (std::strcmp(word, "define") == 0) {
        Rsrc* r = add(*c, a);
        changes(*c, *r, nullptr, 2, stream);
      } else if (std::strcmp(word, "rename") == 0 && n == 3) {
        Rsrc* r = by_name(*c, a);
        if (!r) continue;
        std::vector<bool> before;
        // Membership has to be taken before the name changes. There is one entry per set, in the
        // order of sets_, which the lock keeps still until changes() compares. For "rename r1 r9",
        // a set on Name=='r1' reports 0, one on Name=='r9' reports 1, and one without a selection
        // reports nothing.
        for (auto& m : sets_) before.push_back(m.class_id == id && matches(m.expr, *r));
        r->name = b;
        changes(*c, *r, &before, 1, stream);
      } else if (std::strcmp(word, "undefine") == 0) {
        Rsrc* r = by_name(*c, a);
        if (!r) continue;
        // From now on lookups by name or handle and all selections pass over it. The match sets
        // get no change of their own; the notification about the handle stands for all of them.
        r->defined = false;
        stream.push_back(
            rmp::ntf_undefined(id, std::span<const qk_resource_handle_t>(&r->handle, 1)));
      } else if (std::strcmp(word, "refuse") == 0) {
        // Affects later starts only; sets already running keep reporting.
        refuse_ = std::strcmp(a, "on") == 0;
      }
    }
    if (ep_)
      for (auto& m : stream) ep_->send(std::move(m));
    // The test waits for this line: what follows it sees the change made.
    record("control " + line + "\n");
  }

 private:
  Rsrc* add(Cls& c, const std::string& name) {
    auto r = std::make_unique<Rsrc>();
    // Undefined resources count too, so a number is not given out twice: after r0 to r2, a define
    // gets 4, and undefining it and defining the same name again gets 5, with a new handle.
    uint32_t k = uint32_t(c.rsrcs.size() + 1);
    // The same handle at every start, as a manager that keeps its resources would give.
    cu_gen_resource_handle_ext_1(&r->handle, uint32_t(node_ >> 32), uint32_t(node_), 0x4d534554, k,
                                 0xFFFF, c.ctrl->class_id, 0);
    r->index = k;
    r->name = name;
    c.rsrcs.push_back(std::move(r));
    return c.rsrcs.back().get();
  }

  // One notification for the resource naming every match set whose membership changed: with
  // `before`, change 0 (left) or 1 (joined); without, `joined` for each set it is in.
  void changes(Cls& c, Rsrc& r, const std::vector<bool>* before, uint32_t joined,
               std::vector<std::vector<uint8_t>>& stream) {
    // Gathers all sets first so that the resource needs one message, however many sets it joined
    // or left; if none changed, nothing is sent.
    std::vector<rmp::MatchChange> ch;
    for (size_t i = 0; i < sets_.size(); ++i) {
      const MatchSet& m = sets_[i];
      if (m.class_id != c.ctrl->class_id) continue;
      bool now = matches(m.expr, r);
      bool was = before ? (*before)[i] : false;
      if (now && !was) ch.push_back({m.id1, m.id2, joined});
      if (!now && was) ch.push_back({m.id1, m.id2, 0});
    }
    if (!ch.empty()) stream.push_back(rmp::ntf_match_set(c.ctrl->class_id, r.handle, ch));
  }

  // Selections over Name, Variety (every resource is of variety 1) and NodeIDs (this node);
  // an empty one selects every resource (null expression).
  bool compile(Cls& c, std::string_view text, cu_expr_t** out) {
    *out = nullptr;
    // Success with a null expression, which matches() reads as no restriction.
    if (text.empty()) return true;
    // Resolves the attribute names of the selection. The ids given out here are the positions in
    // the value array that matches() fills, so the two must change together. Any other name, or
    // one below a parent, makes the compilation fail and the request is refused.
    auto cb = [](void*, char* name, unsigned, unsigned parent, cu_validate_data_t* o) -> int {
      if (parent != CU_EXPR_NO_PARENT) return 1;
      if (std::strcmp(name, "Name") == 0) {
        o->data_type = QK_CHAR_PTR;
        o->id = 0;
        return 0;
      }
      if (std::strcmp(name, "Variety") == 0) {
        o->data_type = QK_UINT32;
        o->id = 1;
        return 0;
      }
      if (std::strcmp(name, "NodeIDs") == 0) {
        o->data_type = QK_UINT64_ARRAY;
        o->id = 2;
        return 0;
      }
      return 1;
    };
    // A string_view need not end in a zero, which the compiler's C string needs.
    std::string t(text);
    return cu_comp_expr_1(t.c_str(), CU_EXPR_KIND_SELECT, cb, &c, out) == 0;
  }
  bool matches(cu_expr_t* x, const Rsrc& r) {
    // Tested before the null expression, or an undefined resource would still fall in a set that
    // selects everything.
    if (!r.defined) return false;
    if (!x) return true;
    // Slots 0, 1 and 2 are Name, Variety and NodeIDs, as numbered in compile().
    qk_value_t v[3]{};
    v[0].ptr_char = const_cast<char*>(r.name.c_str());
    v[1].val_uint32 = 1;
    v[2].ptr_array = node_ids_;
    int res = 0;
    // A selection that cannot be evaluated for a resource counts as not matching it.
    return cu_exec_expr_1(x, CU_EXEC_INDEXED, v, 3, &res) == 0 && res;
  }

  Cls* cls_of(const Request& req) {
    auto it = classes_.find(req.class_id());
    return it == classes_.end() ? nullptr : it->second.get();
  }
  Rsrc* rsrc_of(Cls& c, const Request& req) {
    const rmp::Target* t = req.target();
    // Index 0 is turned away before the subtraction below, which would wrap around.
    if (!t || t->kind != rmp::kTgtResource || t->rsrc_index == 0 || t->rsrc_index > c.rsrcs.size())
      return nullptr;
    return c.rsrcs[t->rsrc_index - 1].get();
  }
  Rsrc* by_handle(Cls& c, const qk_resource_handle_t& h) {
    for (auto& r : c.rsrcs)
      if (r->defined && cu_rsrcs_are_same_1(&r->handle, &h)) return r.get();
    return nullptr;
  }
  Rsrc* by_name(Cls& c, const char* name) {
    for (auto& r : c.rsrcs)
      if (r->defined && r->name == name) return r.get();
    return nullptr;
  }
  // Opens the file anew for each entry and appends it with a single write. Some callers hold mu_
  // and others do not, so it must not take the lock itself. If the file cannot be opened, the
  // entry is dropped.
  void record(const std::string& text) {
    std::string path = qk::path("/var/qk/IW/log/vk/" + name_ + "/received");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    close(fd);
  }

  std::string name_;
  int resources_;
  uint64_t node_ = 0;
  qk_array_t* node_ids_ = nullptr;  // every resource's NodeIDs
  bool refuse_ = false;
  // Guards classes_, sets_ and refuse_. It is not recursive: the private helpers run with it
  // already held and must not lock it again.
  std::mutex mu_;
  std::map<uint16_t, std::unique_ptr<Cls>> classes_;
  std::vector<MatchSet> sets_;
  // Set after construction, because the endpoint takes the handler in its own constructor.
  Endpoint* ep_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  std::string name = "ZOV.TestRM";
  int resources = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--resources" && i + 1 < argc) {
      resources = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: qord_matchset_rm [--name NAME] [--resources N]\n");
      return 2;
    }
  }
  // The name becomes part of the log and FIFO paths, so it is checked before either is built.
  if (!rmp::safe_name(name) || resources < 0 || resources > 100000) return 2;
  // A write to a connection that the other end has closed then returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  qk::make_parent_dirs(qk::path("/var/qk/IW/log/vk/" + name + "/received"), 0755);
  std::string fifo = qk::path("/var/qk/IW/run/vk/" + name + "/control");
  qk::make_parent_dirs(fifo, 0755);
  // A FIFO left by an earlier run would make mkfifo fail.
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    std::fprintf(stderr, "qord_matchset_rm: cannot make %s: %s\n", fifo.c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::printf("qord_matchset_rm %s starting\n", name.c_str());
  // Output to a pipe or file is buffered, so without the flush a waiting reader might not see the
  // line while the program runs.
  std::fflush(stdout);

  MsRm rm(name, resources);
  uint16_t rm_id = 0;
  if (!rm.load(&rm_id)) {
    std::fprintf(stderr, "qord_matchset_rm: %s is not a manager of the class database\n",
                 name.c_str());
    return 1;
  }
  rmp::Endpoint ep({name, rm_id, false}, rm);
  rm.set_endpoint(&ep);
  if (int e = ep.open(); e != 0) {
    std::fprintf(stderr, "qord_matchset_rm: cannot take the lock or socket: %s\n",
                 std::strerror(e));
    return 1;
  }
  // Read with the FIFO also open for writing, so that a writer closing it is no end of file.
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 1;
  std::thread reader([&rm, fd] {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        // A signal only interrupts the read; any other failure ends the thread.
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      pending.append(buf, size_t(n));
      size_t nl;
      // One read can bring several lines or end inside one. From "define r7\nren" the first line
      // is carried out and "ren" waits for the next read.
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
