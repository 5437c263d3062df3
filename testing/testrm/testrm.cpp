// ZOV.TestRMd: a scriptable resource manager for the integration tests of qord. It serves the
// classes the class database maps to its manager name (the test class ZOV.Test) with resources
// held in memory, answers every command of the manager protocol, and can be told to misbehave.
//
//   ZOV.TestRMd [--name NAME] [--script FILE] [--record FILE]
//
// Defaults: NAME ZOV.TestRM; the script /var/qk/IW/run/vk/<NAME>/script (absent: no
// directives); the record /var/qk/IW/log/vk/<NAME>/received. Paths go through the node root.
//
// Script directives, one per line ("#" starts a comment; codes in hexadecimal):
//   resources N             N resources per class with resources, named r0 .. rN-1 (default 3)
//   segment on|off          ask qord for a shared-memory segment (default on)
//   exit_after CODE N [partial]
//                           after N answered targets of CODE, end at once (exit status 3);
//                           with "partial" the next target first gets a response that is not
//                           its last
//   delay CODE MS           answer CODE MS milliseconds late
//   error CODE ERRNUM       answer CODE with this error on every entry
//   bad_stream connect      send a malformed stream on the first connection, before the segment
//                           request
//   bad_stream CODE         answer CODE with a malformed stream
//   segment_full            report the segment exhausted once, when it is attached
//   no_announce             do not announce at start
//   say TEXT                print TEXT on standard output at start (default: a start line)
//   exit_at_start STATUS    end at once with STATUS
//   exit_in MS STATUS       end MS milliseconds after start with STATUS
//   move CODE NODEID        answer CODE with the moved flag and this node id (hexadecimal)
//   move_from CODE K NODEID as move, for the commands of a group from its K-th (decimal,
//                           from 0) on only: a command's place is its index in the message,
//                           or, for a message of one command for resources, the word of its
//                           target (the command's place in the client's ordered group)
//   move_index CODE INDEX NODEID
//                           as move, for the resource with the manager's index INDEX
//                           (decimal; r<k> of a class is k + 1) only
//   moved_ntf CODE NODEID   after answering CODE for a resource, notify once that the resource
//                           is served by this node id (hexadecimal) now; for a class target,
//                           once per class, that the class is (named by its own handle)
//   omit NAME ATTRID        leave the persistent attribute ATTRID (decimal) out of the answers
//                           to queries of the resource named NAME, without an error
//   record off              keep no record (benchmarks: the record is for the tests to read)
//   coordinate CODE [TEXT]  answer the class action "configCoordinationAll" with {CODE} or
//                           {CODE, TEXT} (CODE decimal; no directive: {1}); the script is read
//                           again for each such action, so a test can change its answer
//
// The record file gets one line per message received: "ntf 0x1001", "cmd 0x4013 trk=5 c=1
// t=3 r=1,2,3" (r: the resource indexes of the targets), each stream starting with "stream N"; a
// coordination request also its content, "coordinate kind=0 domain=d3 node= nodeid=0".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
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

// Error numbers of the managers' error packages.
constexpr uint32_t kErrBadAttr = 0x18000;
constexpr uint32_t kErrReadOnly = 0x10005;
constexpr uint32_t kErrBadType = 0x18005;
constexpr uint32_t kErrUnknownHandle = 0x10008;
constexpr uint32_t kErrActionFailed = 0x1000d;

struct Script {
  int resources = 3;
  bool segment = true;
  uint16_t exit_code = 0;
  int exit_after = -1;
  bool exit_partial = false;
  std::map<uint16_t, int> delay_ms;
  std::map<uint16_t, uint32_t> error;
  bool bad_on_connect = false;
  std::map<uint16_t, bool> bad_on;
  bool segment_full = false;
  bool announce = true;
  std::vector<std::string> say;
  int exit_at_start = -1;
  int exit_in_ms = -1;
  int exit_in_status = 0;
  std::map<uint16_t, uint64_t> move;
  std::map<uint16_t, uint64_t> moved_ntf;
  std::map<uint16_t, std::pair<uint32_t, uint64_t>> move_from;   // code: first command, node
  std::map<uint16_t, std::pair<uint32_t, uint64_t>> move_index;  // code: resource index, node
  std::map<std::string, std::vector<uint32_t>> omit;
  bool record = true;
  uint32_t coordinate_code = 1;
  bool coordinate_text = false;
  std::string coordinate_message;
};

bool read_script(const std::string& path, Script& s) {
  std::ifstream in(path);
  if (!in) return errno == ENOENT;
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream w(line);
    std::string d;
    if (!(w >> d)) continue;
    auto hex = [&](auto& v) {
      std::string t;
      w >> t;
      v = std::remove_reference_t<decltype(v)>(std::strtoull(t.c_str(), nullptr, 16));
    };
    if (d == "resources") {
      w >> s.resources;
    } else if (d == "segment") {
      std::string v;
      w >> v;
      s.segment = v != "off";
    } else if (d == "exit_after") {
      hex(s.exit_code);
      w >> s.exit_after;
      std::string p;
      s.exit_partial = (w >> p) && p == "partial";
    } else if (d == "delay") {
      uint16_t c;
      hex(c);
      w >> s.delay_ms[c];
    } else if (d == "error") {
      uint16_t c;
      uint32_t e;
      hex(c);
      hex(e);
      s.error[c] = e;
    } else if (d == "bad_stream") {
      std::string v;
      w >> v;
      if (v == "connect")
        s.bad_on_connect = true;
      else
        s.bad_on[uint16_t(std::strtoul(v.c_str(), nullptr, 16))] = true;
    } else if (d == "segment_full") {
      s.segment_full = true;
    } else if (d == "no_announce") {
      s.announce = false;
    } else if (d == "say") {
      std::string rest;
      std::getline(w, rest);
      s.say.push_back(rest.substr(rest.find_first_not_of(' ') == std::string::npos
                                      ? rest.size()
                                      : rest.find_first_not_of(' ')));
    } else if (d == "exit_at_start") {
      w >> s.exit_at_start;
    } else if (d == "exit_in") {
      w >> s.exit_in_ms >> s.exit_in_status;
    } else if (d == "move") {
      uint16_t c;
      uint64_t n;
      hex(c);
      hex(n);
      s.move[c] = n;
    } else if (d == "move_from") {
      uint16_t c;
      uint32_t k = 0;
      uint64_t n;
      hex(c);
      w >> k;
      hex(n);
      s.move_from[c] = {k, n};
    } else if (d == "move_index") {
      uint16_t c;
      uint32_t k = 0;
      uint64_t n;
      hex(c);
      w >> k;
      hex(n);
      s.move_index[c] = {k, n};
    } else if (d == "moved_ntf") {
      uint16_t c;
      uint64_t n;
      hex(c);
      hex(n);
      s.moved_ntf[c] = n;
    } else if (d == "omit") {
      std::string name;
      uint32_t id = 0;
      w >> name >> id;
      s.omit[name].push_back(id);
    } else if (d == "record") {
      std::string v;
      w >> v;
      s.record = v != "off";
    } else if (d == "coordinate") {
      w >> s.coordinate_code;
      std::string rest;
      std::getline(w, rest);
      size_t at = rest.find_first_not_of(' ');
      s.coordinate_text = at != std::string::npos;
      if (s.coordinate_text) s.coordinate_message = rest.substr(at);
    } else {
      std::fprintf(stderr, "ZOV.TestRMd: unknown directive %s\n", d.c_str());
      return false;
    }
  }
  return true;
}

// Values held for one resource or class, by attribute id.
struct Values {
  std::vector<qk_value_t> v;
  std::vector<qk_data_type_t> t;
  void init(const std::vector<cdb_pattr>& defs) {
    for (auto& a : defs) {
      qk_value_t x{};
      if (!cu_dtc_is_pointer_1(a.data_type) || a.default_value.ptr != nullptr)
        cu_copy_value_1(a.data_type, &a.default_value, &x);
      v.push_back(x);
      t.push_back(a.data_type);
    }
  }
  void init_d(const std::vector<cdb_dattr>& defs) {
    for (auto& a : defs) {
      qk_value_t x{};
      if (a.data_type != QK_NONE && (!cu_dtc_is_pointer_1(a.data_type) || a.initial.ptr != nullptr))
        cu_copy_value_1(a.data_type, &a.initial, &x);
      v.push_back(x);
      t.push_back(a.data_type);
    }
  }
  void set(size_t i, const qk_value_t& x) {
    cu_free_value_1(t[i], &v[i]);
    v[i] = qk_value_t{};
    cu_copy_value_1(t[i], &x, &v[i]);
  }
  ~Values() {
    for (size_t i = 0; i < v.size(); ++i) cu_free_value_1(t[i], &v[i]);
  }
};

struct Rsrc {
  qk_resource_handle_t handle{};
  uint32_t index = 0;  // what the manager hands out at bind time
  Values p, d;
  bool defined = true;
};

struct Cls {
  uint16_t id = 0;
  rsrc_class_ctrl* ctrl = nullptr;
  Values p, d;
  std::vector<std::unique_ptr<Rsrc>> rsrcs;  // index - 1 = position
};

class TestRm : public rmp::Handler {
 public:
  TestRm(Script s, std::string record, std::string script)
      : s_(std::move(s)), script_path_(std::move(script)), record_path_(std::move(record)) {}

  bool load(const char* name, uint16_t* rm_id) {
    std::string cluster = rmp::shm_cluster_id();
    cdb_load_options opt;
    opt.read_rm_defs = false;
    opt.write_version_file = false;
    if (get_CDB_version_from_CDB(cluster.c_str()) != 0 || cdb_read_reloc(cluster.c_str(), opt) != 0)
      return false;
    int id = cdbi_get_rm_id(name);
    if (id < 0) return false;
    *rm_id = uint16_t(id);
    cu_get_node_id_1(&node_id_);
    for (uint32_t i = 0; i < CDB_number_cmmaps; ++i) {
      if (class_mgr_maps[i].rm_id != id) continue;
      rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[i].class_id);
      if (!c) continue;
      auto cls = std::make_unique<Cls>();
      cls->id = c->class_id;
      cls->ctrl = c;
      cls->p.init(c->class_pattrs);
      cls->d.init_d(c->class_dattrs);
      if (c->props & cdb::kClassHasRsrcInsts)
        for (int r = 0; r < s_.resources; ++r) add_rsrc(*cls, "r" + std::to_string(r), {});
      classes_[cls->id] = std::move(cls);
    }
    return !classes_.empty();
  }

  void set_endpoint(Endpoint* ep) { ep_ = ep; }

  // ---- connection -------------------------------------------------------------------------------
  void connected(Endpoint& ep) override {
    if (s_.bad_on_connect && !bad_sent_) {
      bad_sent_ = true;
      // A stream whose only message runs one byte past the stream's end.
      auto m = rmp::ntf_rm_segment(rmp::kSegmentAsk);
      rmp::StreamBuilder b;
      b.add(m);
      auto bytes = b.take();
      qk::put_h32(bytes.data() + 24, rmp::block_word(rmp::kKindNotify, uint32_t(m.size() + 1)));
      ep.send_raw(bytes);
    }
  }
  void segment(Endpoint& ep, int, uint8_t*, size_t) override {
    if (s_.segment_full && !full_sent_) {
      full_sent_ = true;
      ep.send(rmp::ntf_segment_full());
      ep.drop_segment();
    }
  }
  void received(Endpoint&, const rmp::Msg& m, uint32_t index, uint32_t count) override {
    if (record_path_.empty()) return;
    std::string line;
    if (index == 0) line += "stream " + std::to_string(count) + "\n";
    char buf[160];
    if (m.kind() == rmp::kKindNotify) {
      uint32_t kind = 0, value = 0;
      if (m.code() == rmp::kNtfError) {
        m.u32(rmp::kErrorNtfKind, kind);
        uint32_t off = 0;
        if (m.u32(rmp::kErrorNtfRecOff, off)) rmp::error_code_at(m, off, value);
        std::snprintf(buf, sizeof buf, "ntf 0x%04x kind=%u value=%u\n", m.code(), kind, value);
      } else {
        std::snprintf(buf, sizeof buf, "ntf 0x%04x\n", m.code());
      }
      line += buf;
    } else {
      rmp::CommandMessage cm;
      if (rmp::parse_command(m, cm)) {
        for (auto& r : cm.cmds) {
          std::snprintf(buf, sizeof buf, "cmd 0x%04x trk=%u c=%zu t=%zu", r.code, cm.trk_index,
                        cm.cmds.size(), cm.targets.size());
          line += buf;
          std::string rs;
          for (const rmp::Target& t : cm.targets)
            if (t.kind == rmp::kTgtResource)
              rs += (rs.empty() ? " r=" : ",") + std::to_string(t.rsrc_index);
          line += rs + "\n";
        }
      } else {
        line += "cmd broken\n";
      }
    }
    record(line);
  }

  // ---- commands ---------------------------------------------------------------------------------
  // Every command passes through here first: scripted delays, errors and deaths.
  bool scripted(Endpoint& ep, const Request& req, void (TestRm::*fn)(Endpoint&, const Request&)) {
    if (dying_) return true;
    uint16_t code = req.code();
    if (auto it = s_.delay_ms.find(code); it != s_.delay_ms.end() && !delaying_) {
      // The request's views die with the stream: keep a copy of the message and replay it.
      auto copy = std::make_shared<Held>(req);
      ep.after(it->second, [this, &ep, copy, fn] {
        delaying_ = true;
        (this->*fn)(ep, copy->request());
        delaying_ = false;
      });
      return true;
    }
    if (s_.bad_on.count(code)) {
      // One message of kind 2, which a manager never sends: header, one offset, the message.
      std::vector<uint8_t> bytes(32, 0);
      qk::put_h32(bytes.data() + rmp::kStrmTotalLen, 32);
      bytes[rmp::kStrmVersion] = rmp::kStrmVersion1;
      qk::put_h32(bytes.data() + rmp::kStrmCount, 1);
      qk::put_h32(bytes.data() + rmp::kStrmOffsets, 24);
      qk::put_h32(bytes.data() + 24, rmp::block_word(rmp::kKindCommand, 8));
      qk::put_h16(bytes.data() + 28, code);
      ep.send_raw(bytes);
      return true;
    }
    if (auto it = s_.error.find(code); it != s_.error.end()) {
      ErrorRec e = err(it->second, "scripted error");
      ep.send(refuse(req, e));
      count_answer(ep, code);
      return true;
    }
    if (code == s_.exit_code && s_.exit_after >= 0 && answered_ >= s_.exit_after) {
      if (s_.exit_partial && req.target()) {
        // One answer that is not the target's last, then the end.
        rmp::RspHead h = req.head(false);
        ErrorRec e = err(0x1000d, "partial");
        ep.send(refuse_with_head(req, h, e));
      }
      die(ep);
      return true;
    }
    return false;
  }
  // The scripted notice that a resource a command targeted is served by another node now.
  void moved_after(Endpoint& ep, const Request& req) {
    auto it = s_.moved_ntf.find(req.code());
    if (it == s_.moved_ntf.end()) return;
    Cls* c = cls_of(req);
    if (!c) return;
    // A class target: the class itself is served there now, named by its own handle.
    if (req.target() && req.target()->kind == rmp::kTgtClass) {
      if (!moved_classes_.insert(c->id).second) return;
      qk_resource_handle_t h;
      cu_gen_resource_handle_ext_1(&h, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF,
                                   c->id, 0);
      ep.send(rmp::ntf_moved(c->id, h, it->second));
      return;
    }
    Rsrc* r = rsrc_of(*c, req);
    if (!r || !moved_sent_.insert(r).second) return;
    ep.send(rmp::ntf_moved(c->id, r->handle, it->second));
  }
  void count_answer(Endpoint& ep, uint16_t code) {
    if (code == s_.exit_code && s_.exit_after >= 0 && ++answered_ > s_.exit_after) die(ep);
  }
  void die(Endpoint& ep) {
    dying_ = true;
    record("dying\n");
    // What was answered so far is written by the loop before the timer runs.
    ep.after(100, [] { _exit(3); });
  }

#define TESTRM_HANDLER(name)                             \
  void name(Endpoint& ep, const Request& req) override { \
    if (scripted(ep, req, &TestRm::do_##name)) return;   \
    do_##name(ep, req);                                  \
    moved_after(ep, req);                                \
    count_answer(ep, req.code());                        \
  }
  TESTRM_HANDLER(validate_handles)
  TESTRM_HANDLER(enumerate)
  TESTRM_HANDLER(bind_resources)
  TESTRM_HANDLER(unbind_resources)
  TESTRM_HANDLER(define_resource)
  TESTRM_HANDLER(undefine_resource)
  TESTRM_HANDLER(refresh_config)
  TESTRM_HANDLER(invoke_action)
  TESTRM_HANDLER(get_attributes)
  TESTRM_HANDLER(set_attributes)
  TESTRM_HANDLER(online)
  TESTRM_HANDLER(offline)
  TESTRM_HANDLER(reset)
  TESTRM_HANDLER(notify_on)
  TESTRM_HANDLER(notify_off)
  TESTRM_HANDLER(monitor_on)
  TESTRM_HANDLER(monitor_off)
  TESTRM_HANDLER(match_on)
  TESTRM_HANDLER(match_off)
#undef TESTRM_HANDLER
  void bind_classes(Endpoint& ep, const Request& req) override {
    if (dying_) return;
    rmp::Handler::bind_classes(ep, req);
  }

 private:
  // A request that outlives its stream.
  struct Held {
    explicit Held(const Request& r) {
      const rmp::Msg rec = r.record();
      bytes.assign(rec.data(), rec.data() + rec.size());
      msg.trk_index = r.message().trk_index;
      locale.assign(r.message().locale.begin(), r.message().locale.end());
      msg.locale = locale;
      cr.index = r.cmd_index();
      cr.code = r.code();
      cr.p = bytes.data();
      cr.len = uint32_t(bytes.size());
      msg.cmds.push_back(cr);
      has_target = r.target() != nullptr;
      if (has_target) target = *r.target();
    }
    Request request() const { return Request(msg, msg.cmds[0], has_target ? &target : nullptr); }
    std::vector<uint8_t> bytes, locale;
    rmp::CommandMessage msg;
    rmp::CommandRecord cr;
    rmp::Target target;
    bool has_target = false;
  };

  static ErrorRec err(uint32_t code, const std::string& text) {
    ErrorRec e;
    e.code = code;
    e.has_catalog = true;
    e.catalog = "ZOV.TestRM.cat";
    e.set = 1;
    e.msg = 1;
    e.has_default = true;
    e.default_text = "2699-001 " + text + "\n";
    return e;
  }
  std::vector<uint8_t> refuse_with_head(const Request& req, const rmp::RspHead& h,
                                        const ErrorRec& e) {
    auto m = refuse(req, e);
    if (m.size() >= 8) qk::put_h16(m.data() + rmp::kRspFlags, h.flags);
    return m;
  }
  rmp::RspHead head(const Request& req, bool last = true) {
    rmp::RspHead h = req.head(last);
    if (auto it = s_.move.find(req.code()); it != s_.move.end()) {
      h.flags |= rmp::kRspMoved;
      h.new_node = it->second;
    }
    uint32_t place = req.cmd_index();
    if (const rmp::Target* t = req.target();
        t && t->kind == rmp::kTgtResource && req.message().cmds.size() == 1)
      place = t->word;
    if (auto it = s_.move_from.find(req.code());
        it != s_.move_from.end() && place >= it->second.first) {
      h.flags |= rmp::kRspMoved;
      h.new_node = it->second.second;
    }
    if (auto it = s_.move_index.find(req.code()); it != s_.move_index.end() && req.target() &&
                                                  req.target()->kind == rmp::kTgtResource &&
                                                  req.target()->rsrc_index == it->second.first) {
      h.flags |= rmp::kRspMoved;
      h.new_node = it->second.second;
    }
    return h;
  }

  void record(const std::string& text) {
    if (record_path_.empty()) return;
    int fd = ::open(record_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
    close(fd);
  }

  Rsrc* add_rsrc(Cls& c, const std::string& name, const std::vector<Request::Value>& vals) {
    auto r = std::make_unique<Rsrc>();
    // A resource of a class that any node may serve is the same resource on every node: its
    // handle names no node and is the same wherever it is made.
    if (c.ctrl->props & cdb::kClassMtypeGlobalized)
      cu_gen_resource_handle_ext_1(&r->handle, 0x7e57, c.id, uint32_t(c.rsrcs.size()), 0,
                                   CU_RSRC_NO_NODE, c.id, 0);
    else
      cu_gen_resource_handle_1(&r->handle, c.id, node_id_, 0, 0);
    r->index = uint32_t(c.rsrcs.size() + 1);
    r->p.init(c.ctrl->rsrc_pattrs);
    r->d.init_d(c.ctrl->rsrc_dattrs);
    for (size_t i = 0; i < c.ctrl->rsrc_pattrs.size(); ++i) {
      const cdb_pattr& a = c.ctrl->rsrc_pattrs[i];
      qk_value_t x{};
      if (std::strcmp(a.name, "Name") == 0) {
        x.ptr_char = const_cast<char*>(name.c_str());
        r->p.set(i, x);
      } else if (std::strcmp(a.name, "ResourceHandle") == 0) {
        x.ptr_rsrc_handle = &r->handle;
        r->p.set(i, x);
      } else if (std::strcmp(a.name, "NodeIDs") == 0 && a.data_type == QK_UINT64_ARRAY) {
        qk_array_t* arr = cu_new_array_1(QK_UINT64_ARRAY, 1);
        arr->elements[0].val_uint64 = node_id_;
        x.ptr_array = arr;
        r->p.set(i, x);
        cu_free_value_1(QK_UINT64_ARRAY, &x);
      }
    }
    for (auto& v : vals)
      if (v.id < r->p.v.size() && v.type == r->p.t[v.id]) r->p.set(v.id, v.value);
    c.rsrcs.push_back(std::move(r));
    return c.rsrcs.back().get();
  }

  Cls* cls_of(const Request& req) {
    auto it = classes_.find(req.class_id());
    return it == classes_.end() ? nullptr : it->second.get();
  }
  // The resource a resource target names (by the index handed out at bind time).
  Rsrc* rsrc_of(Cls& c, const Request& req) {
    const rmp::Target* t = req.target();
    if (!t || t->kind != rmp::kTgtResource || t->rsrc_index == 0 || t->rsrc_index > c.rsrcs.size())
      return nullptr;
    Rsrc* r = c.rsrcs[t->rsrc_index - 1].get();
    return r->defined ? r : nullptr;
  }
  Rsrc* by_handle(Cls& c, const qk_resource_handle_t& h) {
    for (auto& r : c.rsrcs)
      if (r->defined && cu_rsrcs_are_same_1(&r->handle, &h)) return r.get();
    return nullptr;
  }

  // Resources matching a selection over the persistent resource attributes ("" = all).
  bool select(Cls& c, std::string_view text, std::vector<qk_resource_handle_t>& out,
              ErrorRec& failure) {
    std::vector<Rsrc*> all;
    for (auto& r : c.rsrcs)
      if (r->defined) all.push_back(r.get());
    if (text.empty()) {
      for (auto* r : all) out.push_back(r->handle);
      return true;
    }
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
    std::string t(text);
    cu_expr_t* ex = nullptr;
    if (cu_comp_expr_1(t.c_str(), CU_EXPR_KIND_SELECT, cb, &c, &ex) != 0) {
      failure = err(0x10010, "selection not valid");
      return false;
    }
    for (auto* r : all) {
      int res = 0;
      if (cu_exec_expr_1(ex, CU_EXEC_INDEXED, r->p.v.data(), uint32_t(r->p.v.size()), &res) == 0 &&
          res)
        out.push_back(r->handle);
    }
    cu_free_expr_1(ex);
    return true;
  }

  void do_validate_handles(Endpoint& ep, const Request& req) {
    std::vector<qk_resource_handle_t> hs;
    req.handles(rmp::kValCount, rmp::kValHandles, rmp::kHandleSize, hs);
    ErrorRec unknown = err(kErrUnknownHandle, "resource handle not known");
    std::vector<rmp::HandleErr> e;
    for (auto& h : hs) {
      auto it = classes_.find(uint16_t(h.header & CU_RSRC_CLASS_MASK));
      bool ok = it != classes_.end() && by_handle(*it->second, h);
      e.push_back({h, ok ? nullptr : &unknown});
    }
    ep.send(rmp::rsp_validate(head(req), e));
  }

  void do_enumerate(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    std::string_view sel;
    if (req.code() == rmp::kCmdEnumerateSel) req.text(rmp::kEnumSelText, sel);
    std::vector<qk_resource_handle_t> hs;
    ErrorRec failure;
    if (!c) {
      failure = err(0x10007, "class not known");
      ep.send(rmp::rsp_handles(head(req), &failure, {}));
      return;
    }
    if (!select(*c, sel, hs, failure)) {
      ep.send(rmp::rsp_handles(head(req), &failure, {}));
      return;
    }
    ep.send(rmp::rsp_handles(head(req), nullptr, hs));
  }

  void do_bind_resources(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    std::vector<qk_resource_handle_t> hs;
    req.handles(rmp::kBindRsCountAt, rmp::kBindRsFirst, rmp::kBindRsEntrySize, hs);
    rmp::Msg rec = req.record();
    ErrorRec unknown = err(kErrUnknownHandle, "resource handle not known");
    std::vector<rmp::BindEntry> e;
    for (size_t i = 0; i < hs.size(); ++i) {
      uint32_t ref = 0;
      rec.u32(rmp::kBindRsFirst + rmp::kBindRsEntrySize * i + rmp::kHandleSize, ref);
      Rsrc* r = c ? by_handle(*c, hs[i]) : nullptr;
      if (r)
        e.push_back({hs[i], c->id, r->index, ref, nullptr});
      else
        e.push_back({hs[i], 0, 0, ref, &unknown});
    }
    ep.send(rmp::rsp_bind_rsrc(head(req), e));
  }

  void do_unbind_resources(Endpoint& ep, const Request& req) {
    std::vector<uint32_t> ids;
    req.ids(rmp::kUnbindCount, rmp::kUnbindIdx, ids);
    std::vector<rmp::IndexErr> e;
    for (uint32_t i : ids) e.push_back({i, nullptr});
    ep.send(rmp::rsp_unbind(head(req), e));
  }

  void do_define_resource(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    std::vector<Request::Value> vals;
    if (!c || !req.values(rmp::kDefCount, rmp::kDefValues, vals)) {
      ErrorRec e = err(0x18006, "define arguments not valid");
      ep.send(rmp::rsp_define(head(req), *cu_ptr_invld_rsrc_hndl_1, &e));
      return;
    }
    std::string name = "defined" + std::to_string(c->rsrcs.size());
    for (auto& v : vals)
      if (v.id < c->ctrl->rsrc_pattrs.size() &&
          std::strcmp(c->ctrl->rsrc_pattrs[v.id].name, "Name") == 0 && v.type == QK_CHAR_PTR &&
          v.value.ptr_char)
        name = v.value.ptr_char;
    Rsrc* r = add_rsrc(*c, name, vals);
    for (auto& v : vals) cu_free_value_1(v.type, &v.value);
    ep.send(rmp::rsp_define(head(req), r->handle, nullptr));
  }

  void do_undefine_resource(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    rmp::Msg rec = req.record();
    qk_resource_handle_t h{};
    Rsrc* r = c && rec.handle(rmp::kUndefHandle, h) ? by_handle(*c, h) : nullptr;
    if (!r) {
      ErrorRec e = err(kErrUnknownHandle, "resource handle not known");
      ep.send(rmp::rsp_define(head(req), h, &e));
      return;
    }
    r->defined = false;
    ep.send(rmp::rsp_define(head(req), h, nullptr));
    ep.send(rmp::ntf_undefined(c->id, std::span<const qk_resource_handle_t>(&h, 1)));
  }

  void do_refresh_config(Endpoint& ep, const Request& req) {
    ep.send(rmp::rsp_simple(head(req), nullptr));
  }

  void do_invoke_action(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    rmp::Msg rec = req.record();
    uint32_t action = 0;
    rec.u32(rmp::kInvActionId, action);
    bool class_target = !req.target() || req.target()->kind == rmp::kTgtClass;
    const std::vector<cdb_action>* acts =
        c ? (class_target ? &c->ctrl->class_actions : &c->ctrl->rsrc_actions) : nullptr;
    Rsrc* r = c && !class_target ? rsrc_of(*c, req) : nullptr;
    rmp::ActionResult a;
    ErrorRec e;
    qk_structured_data_t* coord = nullptr;
    qk_value_t in{};
    bool have_in = false;
    std::span<const uint8_t> block;
    rmp::Msg rmsg = req.record();
    uint32_t doff = 0;
    if (req.data_block(block) && !block.empty() && rmsg.u32(rmp::kRecDataOff, doff)) {
      // The input is the structured data at the start of the data block.
      uint8_t slot[8];
      qk::put_h32(slot, 0);
      qk::put_h32(slot + 4, uint32_t(block.size()));
      rmp::ValueView vv{0, QK_SD_PTR, slot};
      have_in = rmp::parse_value(rmsg, vv, doff, uint32_t(block.size()), in);
    }
    if (!acts || action >= acts->size() || (!class_target && !r)) {
      e = err(0x10008, "action target not valid");
      a.err = &e;
    } else {
      const char* name = (*acts)[action].name;
      if (std::strcmp(name, "Echo") == 0) {
        a.sd = have_in ? in.ptr_sd : nullptr;
      } else if (std::strcmp(name, "configCoordinationAll") == 0 && class_target) {
        // The request is recorded ("coordinate kind=0 domain=d3 node= nodeid=0"); the answer
        // is the script's as it is now.
        if (have_in) {
          const qk_structured_data_t* q = in.ptr_sd;
          auto text = [&](uint32_t i) {
            return q->count > i && q->elements[i].data_type == QK_CHAR_PTR &&
                           q->elements[i].value.ptr_char
                       ? std::string(q->elements[i].value.ptr_char)
                       : std::string("?");
          };
          std::string line = "coordinate kind=" +
                             (q->count > 0 && q->elements[0].data_type == QK_UINT32
                                  ? std::to_string(q->elements[0].value.val_uint32)
                                  : std::string("?")) +
                             " domain=" + text(1) + " node=" + text(2) + " nodeid=" +
                             (q->count > 3 && q->elements[3].data_type == QK_UINT64
                                  ? std::to_string(q->elements[3].value.val_uint64)
                                  : std::string("?")) +
                             "\n";
          record(line);
        }
        Script now;
        if (read_script(script_path_, now)) {
          s_.coordinate_code = now.coordinate_code;
          s_.coordinate_text = now.coordinate_text;
          s_.coordinate_message = now.coordinate_message;
        }
        coord = cu_new_sd_1(s_.coordinate_text ? 2 : 1);
        coord->elements[0].data_type = QK_UINT32;
        coord->elements[0].value.val_uint32 = s_.coordinate_code;
        if (s_.coordinate_text) {
          coord->elements[1].data_type = QK_CHAR_PTR;
          coord->elements[1].value.ptr_char = const_cast<char*>(s_.coordinate_message.c_str());
        }
        a.sd = coord;
      } else if (std::strcmp(name, "SetValue") == 0 && r && have_in && in.ptr_sd->count >= 2) {
        // SetValue {Name, Value}: sets the named Int64 persistent attribute.
        a.sd = in.ptr_sd;
      } else {
        e = err(kErrActionFailed, "the action failed");
        a.err = &e;
      }
    }
    ep.send(rmp::rsp_action(head(req), std::span<const rmp::ActionResult>(&a, 1)));
    if (have_in) cu_free_value_1(QK_SD_PTR, &in);
    std::free(coord);
  }

  void do_get_attributes(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    std::vector<uint32_t> ids;
    req.ids(rmp::kGetCount, rmp::kGetIds, ids);
    bool class_target = req.target() && req.target()->kind == rmp::kTgtClass;
    Values* vals = nullptr;
    if (c) vals = class_target ? &c->p : (rsrc_of(*c, req) ? &rsrc_of(*c, req)->p : nullptr);
    ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    ErrorRec gone = err(kErrUnknownHandle, "resource handle not known");
    const std::vector<uint32_t>* omitted = nullptr;
    if (vals && !class_target && !vals->v.empty() && vals->t[0] == QK_CHAR_PTR &&
        vals->v[0].ptr_char) {
      auto o = s_.omit.find(vals->v[0].ptr_char);
      if (o != s_.omit.end()) omitted = &o->second;
    }
    std::vector<rmp::AttrValue> e;
    for (uint32_t id : ids) {
      if (omitted && std::find(omitted->begin(), omitted->end(), id) != omitted->end()) continue;
      if (!vals)
        e.push_back({id, QK_NONE, {}, &gone});
      else if (id >= vals->v.size())
        e.push_back({id, QK_NONE, {}, &bad});
      else
        e.push_back({id, vals->t[id], vals->v[id], nullptr});
    }
    ep.send(rmp::rsp_values(head(req), e));
  }

  void do_set_attributes(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    std::vector<Request::Value> vals;
    req.values(rmp::kSetCount, rmp::kSetValues, vals);
    bool class_target = req.target() && req.target()->kind == rmp::kTgtClass;
    Values* target = nullptr;
    const std::vector<cdb_pattr>* defs = nullptr;
    if (c) {
      defs = class_target ? &c->ctrl->class_pattrs : &c->ctrl->rsrc_pattrs;
      Rsrc* r = class_target ? nullptr : rsrc_of(*c, req);
      target = class_target ? &c->p : (r ? &r->p : nullptr);
    }
    ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    ErrorRec ro = err(kErrReadOnly, "attribute is read-only");
    ErrorRec type = err(kErrBadType, "wrong data type");
    ErrorRec gone = err(kErrUnknownHandle, "resource handle not known");
    std::vector<rmp::IdErr> e;
    for (auto& v : vals) {
      const ErrorRec* ev = nullptr;
      if (!target)
        ev = &gone;
      else if (v.id >= target->v.size())
        ev = &bad;
      else if ((*defs)[v.id].props & cdb::kPattrReadOnly)
        ev = &ro;
      else if (v.type != target->t[v.id])
        ev = &type;
      else
        target->set(v.id, v.value);
      e.push_back({v.id, ev});
      cu_free_value_1(v.type, &v.value);
    }
    ep.send(rmp::rsp_ids(head(req), e));
  }

  // online, offline and reset set the resource's OpState (1, 0, 0).
  void op_state(Endpoint& ep, const Request& req, uint32_t state) {
    Cls* c = cls_of(req);
    Rsrc* r = c ? rsrc_of(*c, req) : nullptr;
    if (!r) {
      ErrorRec e = err(kErrUnknownHandle, "resource handle not known");
      ep.send(rmp::rsp_simple(head(req), &e));
      return;
    }
    for (size_t i = 0; i < c->ctrl->rsrc_dattrs.size(); ++i)
      if (std::strcmp(c->ctrl->rsrc_dattrs[i].name, "OpState") == 0) {
        qk_value_t v{};
        v.val_uint32 = state;
        r->d.set(i, v);
      }
    ep.send(rmp::rsp_simple(head(req), nullptr));
  }
  void do_online(Endpoint& ep, const Request& req) { op_state(ep, req, 1); }
  void do_offline(Endpoint& ep, const Request& req) { op_state(ep, req, 0); }
  void do_reset(Endpoint& ep, const Request& req) { op_state(ep, req, 0); }

  void do_notify_on(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    std::vector<uint32_t> ids;
    req.ids(rmp::kPnCount, rmp::kPnIds, ids);
    bool class_target = req.target() && req.target()->kind == rmp::kTgtClass;
    Rsrc* r = c && !class_target ? rsrc_of(*c, req) : nullptr;
    Values* vals = c ? (class_target ? &c->p : (r ? &r->p : nullptr)) : nullptr;
    ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    std::vector<rmp::AttrValue> e;
    for (uint32_t id : ids) {
      if (!vals || id >= vals->v.size())
        e.push_back({id, QK_NONE, {}, &bad});
      else
        e.push_back({id, vals->t[id], vals->v[id], nullptr});
    }
    ep.send(rmp::rsp_values(head(req), e));
  }

  void do_notify_off(Endpoint& ep, const Request& req) {
    std::vector<uint32_t> ids;
    req.ids(rmp::kPnCount, rmp::kPnIds, ids);
    std::vector<rmp::IdErr> e;
    for (uint32_t id : ids) e.push_back({id, nullptr});
    ep.send(rmp::rsp_ids(head(req), e));
  }

  void do_monitor_on(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    rmp::Msg rec = req.record();
    uint32_t n = 0;
    std::vector<uint32_t> ids;
    if (rec.u32(rmp::kMonCount, n) && rec.array(rmp::kMonEntries, n, 8))
      for (uint32_t i = 0; i < n; ++i)
        ids.push_back(qk::get_h32(rec.data() + rmp::kMonEntries + 8 * i + 4));
    bool class_target = req.target() && req.target()->kind == rmp::kTgtClass;
    Rsrc* r = c && !class_target ? rsrc_of(*c, req) : nullptr;
    Values* vals = c ? (class_target ? &c->d : (r ? &r->d : nullptr)) : nullptr;
    ErrorRec bad = err(kErrBadAttr, "attribute id not valid");
    std::vector<rmp::MonitorValue> e;
    for (uint32_t id : ids) {
      rmp::MonitorValue m;
      if (!vals || id >= vals->v.size())
        m.v = {id, QK_NONE, {}, &bad};
      else
        m.v = {id, vals->t[id], vals->v[id], nullptr};
      e.push_back(m);
    }
    ep.send(rmp::rsp_monitor(head(req), e));
  }

  void do_monitor_off(Endpoint& ep, const Request& req) {
    std::vector<uint32_t> ids;
    req.ids(rmp::kMonCount, rmp::kMonOffIds, ids);
    std::vector<rmp::IdErr> e;
    for (uint32_t id : ids) e.push_back({id, nullptr});
    ep.send(rmp::rsp_ids(head(req), e));
  }

  void do_match_on(Endpoint& ep, const Request& req) {
    Cls* c = cls_of(req);
    std::string_view sel;
    req.text(rmp::kMsSelect, sel);
    std::vector<qk_resource_handle_t> hs;
    ErrorRec failure;
    if (!c || !select(*c, sel, hs, failure)) {
      if (!c) failure = err(0x10007, "class not known");
      ep.send(rmp::rsp_handles(head(req), &failure, {}));
      return;
    }
    ep.send(rmp::rsp_handles(head(req), nullptr, hs));
  }

  void do_match_off(Endpoint& ep, const Request& req) {
    ep.send(rmp::rsp_simple(head(req), nullptr));
  }

  Script s_;
  std::string script_path_;
  std::string record_path_;
  Endpoint* ep_ = nullptr;
  std::map<uint16_t, std::unique_ptr<Cls>> classes_;
  uint64_t node_id_ = 0;
  std::set<const Rsrc*> moved_sent_;
  std::set<uint16_t> moved_classes_;
  int answered_ = 0;
  bool dying_ = false;
  bool delaying_ = false;
  bool full_sent_ = false;
  bool bad_sent_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string name = "ZOV.TestRM";
  std::string script, rec;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc)
      name = argv[++i];
    else if (a == "--script" && i + 1 < argc)
      script = argv[++i];
    else if (a == "--record" && i + 1 < argc)
      rec = argv[++i];
    else {
      std::fprintf(stderr, "usage: ZOV.TestRMd [--name NAME] [--script FILE] [--record FILE]\n");
      return 2;
    }
  }
  if (!rmp::safe_name(name)) return 2;
  // The start-output pipe is closed when qord's start window ends.
  signal(SIGPIPE, SIG_IGN);
  if (script.empty()) script = qk::path("/var/qk/IW/run/vk/" + name + "/script");
  if (rec.empty()) {
    rec = qk::path("/var/qk/IW/log/vk/" + name + "/received");
    qk::make_parent_dirs(rec, 0755);
  }
  Script s;
  if (!read_script(script, s)) return 2;
  if (s.exit_at_start >= 0) {
    std::printf("ZOV.TestRMd: ending at start with status %d\n", s.exit_at_start);
    std::fflush(stdout);
    return s.exit_at_start;
  }
  if (s.say.empty()) s.say.push_back("ZOV.TestRMd " + name + " starting");
  for (auto& line : s.say) std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  if (!s.record) rec.clear();
  TestRm rm(s, rec, script);
  uint16_t rm_id = 0;
  if (!rm.load(name.c_str(), &rm_id)) {
    std::fprintf(stderr, "ZOV.TestRMd: %s is not a manager of the class database\n", name.c_str());
    return 1;
  }
  rmp::Endpoint ep({name, rm_id, s.segment}, rm);
  rm.set_endpoint(&ep);
  if (int e = ep.open(); e != 0) {
    std::fprintf(stderr, "ZOV.TestRMd: cannot take the lock or socket: %s\n", std::strerror(e));
    return 1;
  }
  if (s.announce) ep.announce();
  if (s.exit_in_ms >= 0) {
    int st = s.exit_in_status;
    ep.after(s.exit_in_ms, [st] { _exit(st); });
  }
  ep.run();
  return 0;
}
