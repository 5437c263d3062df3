// Feeds client messages to qord's client side through its real read handler: framing,
// signature-block reading, byte-order detection and conversion, header checks, the structural
// check of records, session set-up, admission, validation, formatting, error responses and the
// routing stand-in. An input either is raw bytes on the connection or describes a group of
// well-formed records (from the client library's builders) that the rest of the input then
// corrupts, so that both the refusals and the deep paths are reached.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_raw.h"
#include "platform/vk/vk_rec.h"
#include "qord/base/mcp.h"
#include "qord/cdb/cdb.h"
#include "qord/client/acl.h"
#include "qord/client/cci.h"
#include "qord/client/client_module.h"
#include "qord/client/dsec.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_up_port.h"
#include "qord/spine/qord_util.h"
#include "testing/temp_root.h"

namespace {

using Bytes = vkrec::Bytes;

// Keeps one daemon process alive across inputs and gives each input that gets as far as a
// socketpair its own client connection. init() prepares the shared state once; Input turns bytes
// into choices, record() turns choices into one client record, and LLVMFuzzerTestOneInput frames
// and corrupts the records, or takes the bytes raw. The bytes go in at one end of the socketpair
// and are read at the other by the connection's handler; then the routing and response queues are
// drained by hand. Picked texts live in a shared deque that is cleared per input. The hook below
// aborts, so that a daemon exit shows up as a crash.
[[noreturn]] void crash_on_exit(int, bool) { abort(); }

void init() {
  // Installed before the other steps, so that a set-up failure that goes through this hook aborts
  // as well.
  qord_exit_hook = crash_on_exit;
  setenv("QK_ROOT", qk::testing::process_temp_dir("qk-fuzz").c_str(), 1);
  // The same number is written out in one of kSelects, and handle() splits it into two id words,
  // so selections and handles can name this node. Change it here and there together.
  node_ID = 0x0123456789abcdefULL;
  std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016llx",
                static_cast<unsigned long long>(node_ID));
  std::snprintf(local_node_names[0], sizeof local_node_names[0], "fuzzhost");
  local_node_name_count = 1;
  init_misc();
  init_call_tables();
  build_daemon_locale_info();
  std::ifstream f(QK_FUZZ_CDB, std::ios::binary);
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  cdb_load_options opt;
  opt.read_rm_defs = false;
  opt.write_version_file = false;
  cdb_failure fail{};
  // An image that cannot be read leaves img empty. Stopping here keeps the fuzzer from running on
  // without class definitions, where little beyond the refusals would be exercised.
  if (img.empty() || cdb_load_image(img.data(), img.size(), opt, &fail) != 0) abort();
  qord_install_hooks({&qord_client_hooks, &qord_client_stub_hooks});
  // The spine expands node names through the client side, as the program connects it.
  static const spine_up_port spine = [] {
    spine_up_port p = spine_unconnected_up();
    p.select_expand = mcp_expand_node_names;
    return p;
  }();
  // The port is a static local, so the address passed here stays valid after init() returns.
  spine_connect_up(&spine);
  cci_setup_deadline = 0;
  if (acl_refresh(0) != 0) abort();
  make_sec_thread();
  dsec_enable_security();
}

// Draws choices from the input.
struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool more() const { return at < n; }
  // Past the end this gives 0 instead of failing, so a builder can finish its record on a short
  // input.
  uint8_t byte() { return at < n ? p[at++] : 0; }
  // The first byte drawn is the most significant: 01 02 03 04 gives 0x01020304, and with just 01
  // 02 left the result is 0x01020000.
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  std::string text(size_t max = 24) {
    size_t len = byte() % (max + 1);
    std::string s;
    // Maps a byte to 32..126, so the text is printable and holds no NUL; 200 gives 200 % 95 + 32 =
    // 42, an asterisk. Testing more() ends the text early when the input runs out, where byte()
    // would pad it with spaces.
    for (size_t i = 0; i < len && more(); ++i) s.push_back(char(byte() % 95 + 32));
    return s;
  }
};

const char* const kClasses[] = {"ZOV.Test",     "ZOV.Host", "ZOV.PeerDomain", "ZOV.TALMParameters",
                                "ZOV.PeerNode", "",         "No.Such"};
const char* const kAttrs[] = {"Name",  "Int32",   "String",      "NodeIDs",     "NodeNameList",
                              "Pair",  "OpState", "Event",       "QuantityU32", "Counter64",
                              "Limit", "StateSd", "StringArray", "Nothing",     ""};
// The entry that stops after its operator is there to reach the refusal of a malformed selection;
// the others have both operands.
const char* const kSelects[] = {"Name == 'a'",
                                "Int32 > 3 && String ?= 'b*'",
                                "NodeNameList |< {'fuzzhost'}",
                                "Pair.Key == 'k'",
                                "Variety |< {1..3}",
                                "Nothing == 1",
                                "Name ==",
                                "NodeIDs |< {0x0123456789abcdef}"};
const char* const kExprs[] = {
    "QuantityU32 > 90", "QuantityU32@PR > 1", "Event", "Event == 1", "StateSd.Key == 'x'",
    "1 == 1",           "Counter64@PP > 3",   ""};

// Texts drawn from the input live until the next input (a deque keeps them in place).
std::deque<std::string> texts;

// Byte 0xFF asks for free text from the input, other values index the list modulo its length: with
// the 7 entries of kClasses, 0xFE (254) gives entry 2. The result is either a literal or points
// into texts, so it must not be kept beyond the current input.
template <size_t N>
const char* pick(Input& in, const char* const (&list)[N]) {
  uint8_t b = in.byte();
  if (b == 0xFF) {
    texts.push_back(in.text());
    return texts.back().c_str();
  }
  return list[b % N];
}

std::vector<std::string> names(Input& in) {
  std::vector<std::string> out;
  int n = in.byte() % 4;
  for (int i = 0; i < n; ++i) out.push_back(pick(in, kAttrs));
  return out;
}

qk_resource_handle_t handle(Input& in) {
  uint8_t b = in.byte();
  // Two fixed class numbers cover most values of b, and from 230 up the class is the low half of
  // four more drawn bytes. The same b is also the third id word, so b = 10 and b = 11 give two
  // handles of one class, both with header 0x4064.
  uint16_t cls = b < 200 ? 100 : b < 230 ? 20 : uint16_t(in.u32());
  return qk_resource_handle_t{
      uint16_t(cls | 0x4000), 0, {uint32_t(node_ID >> 32), uint32_t(node_ID), b, 1}};
}

vkrec::AttrValue value(Input& in) {
  static const struct {
    const char* name;
    qk_data_type_t type;
  } kinds[] = {{"Int32", QK_INT32},  {"Name", QK_CHAR_PTR},   {"String", QK_CHAR_PTR},
               {"Uint32", QK_INT32}, {"Float64", QK_FLOAT64}, {"Nothing", QK_INT32}};
  // 6 is the number of entries in kinds; an entry added there stays unreachable until this changes
  // too.
  auto& k = kinds[in.byte() % 6];
  qk_value_t v{};
  if (k.type == QK_CHAR_PTR) {
    texts.push_back(in.text());
    v.ptr_char = const_cast<char*>(texts.back().c_str());
  } else {
    // Float64 is filled through the integer member as well, so it receives a bit pattern and not a
    // converted number.
    v.val_uint64 = in.u32();
  }
  return {k.name, k.type, v};
}

Bytes record(Input& in) {
  // Drawn before the command is chosen, so the commands that take no handle use up its bytes too.
  // Moving it would change what existing inputs mean.
  qk_resource_handle_t h = handle(in);
  switch (in.byte() % 20) {
    case 0:
      return vkrec::enumerate(pick(in, kClasses), in.byte() & 1 ? pick(in, kSelects) : nullptr);
    case 1:
      return vkrec::query_select(in.byte() & 1, pick(in, kClasses), pick(in, kSelects), names(in));
    case 2:
      return vkrec::query_handle(in.byte() & 1, h, names(in));
    case 3:
      return vkrec::query_class(in.byte() & 1, pick(in, kClasses), names(in));
    case 4:
      // Picks one of seven consecutive codes starting at kCmdQdefClass, so it depends on those
      // codes staying adjacent.
      return vkrec::qdef(qorp::kCmdQdefClass + in.byte() % 7, in.byte(), pick(in, kClasses),
                         in.byte() % 16, names(in));
    case 5: {
      std::vector<qk_resource_handle_t> hs;
      for (int i = in.byte() % 4; i > 0; --i) hs.push_back(handle(in));
      return vkrec::validate_handles(hs);
    }
    case 6: {
      std::vector<vkrec::AttrValue> vals;
      for (int i = in.byte() % 3; i > 0; --i) vals.push_back(value(in));
      return vkrec::define(pick(in, kClasses), vals, nullptr);
    }
    case 7:
      return vkrec::undefine(h, nullptr);
    case 8:
      return vkrec::refresh(pick(in, kClasses));
    case 9: {
      std::vector<vkrec::AttrValue> vals;
      for (int i = in.byte() % 3; i > 0; --i) vals.push_back(value(in));
      uint8_t k = in.byte() % 3;
      return k == 0   ? vkrec::set_handle(h, vals)
             : k == 1 ? vkrec::set_select(pick(in, kClasses), pick(in, kSelects), vals)
                      : vkrec::set_class(pick(in, kClasses), vals);
    }
    case 10:
      return vkrec::invoke_handle(in.byte() & 1 ? qorp::kCmdInvoke : qorp::kCmdInvokeV16, h,
                                  in.byte() & 1 ? "SetValue" : "Echo", nullptr);
    case 11:
      return vkrec::invoke_class(in.byte() & 1 ? qorp::kCmdClassInvoke : qorp::kCmdClassInvokeV16,
                                 pick(in, kClasses), "Echo", nullptr, names(in));
    case 12:
      return vkrec::online(h, in.byte() & 1 ? std::vector<std::string>{"fuzzhost"} : names(in),
                           nullptr);
    case 13:
      return vkrec::online16(h, in.byte());
    case 14:
      return vkrec::offline(in.byte() & 1 ? qorp::kCmdOffline : qorp::kCmdOfflineV16, h, in.byte(),
                            nullptr);
    case 15:
      return vkrec::reset(h, nullptr);
    case 16: {
      // A null rearm expression and the empty one from kExprs are both possible, and they are
      // different arguments to the builders.
      const char* rearm = in.byte() & 1 ? pick(in, kExprs) : nullptr;
      uint8_t k = in.byte() % 3;
      const char* expr = pick(in, kExprs);
      return k == 0   ? vkrec::register_handle(h, expr, rearm, names(in), in.byte(), in.u32())
             : k == 1 ? vkrec::register_select(pick(in, kClasses), pick(in, kSelects), expr, rearm,
                                               names(in), in.byte(), in.u32())
                      : vkrec::register_class(pick(in, kClasses), expr, rearm, names(in), in.byte(),
                                              in.u32());
    }
    case 17:
      return in.byte() & 1 ? vkrec::unregister(in.u32()) : vkrec::query_event(in.u32());
    case 18: {
      Bytes loc = vkrec::locale_block();
      // Filled before k is drawn, so its text and number are consumed even when k selects a record
      // that does not use them.
      vkrec::SessionInfo si{1, 2, in.text(), in.u32()};
      uint8_t k = in.byte() % 5;
      if (k == 0) return vkrec::start_session(in.byte() & 1, loc, nullptr, si);
      // Each number is 0 to 23, so the pair can lie below, around or above the 16 to 19 used for
      // connections, and can also be in descending order.
      if (k == 1) return vkrec::version(loc, {in.byte() % 24u, in.byte() % 24u});
      if (k == 2) return vkrec::protect(in.byte() & 1);
      if (k == 3) return vkrec::session_info(si);
      Bytes tok = {'Q', 'K', 'S', '1', uint8_t(in.byte() % 4), uint8_t(in.byte() % 5), 0, 0};
      return vkrec::authenticate(&tok);
    }
    default: {
      Bytes raw(12 + in.byte() % 64, 0);
      for (auto& b : raw) b = in.byte();
      // The random content is 12 to 75 bytes long. Overwriting the first word with the true size
      // keeps the record's own length right, so that the checks behind the length test see the
      // rest.
      qk::put_h32(raw.data(), uint32_t(raw.size()));
      return raw;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static makes init() run on the first call only; what it sets up, and what earlier inputs
  // changed in the daemon, carries over to later inputs.
  static bool ready = (init(), true);
  (void)ready;
  // Four bytes are used up by mode, state, version and flags below.
  if (size < 4) return 0;
  Input in{data, size};
  texts.clear();
  // Bit 0x80 selects raw bytes, 0x40 repeats a built message, 2 starts a raw input at signature
  // blocks, and 1 chooses between the two identities of an open connection.
  uint8_t mode = in.byte();
  uint16_t state = uint16_t(1 + in.byte() % 7);
  uint16_t version = uint16_t(16 + in.byte() % 4);
  uint16_t flags = in.byte() & 1;
  std::vector<uint8_t> bytes;
  if (mode & 0x80) {
    bytes.assign(data + in.at, data + size);
  } else {
    std::vector<Bytes> recs;
    int n = 1 + in.byte() % 4;
    // Stops once the input is used up; otherwise the zeros from byte() would be turned into
    // further records.
    for (int i = 0; i < n && in.more(); ++i) recs.push_back(record(in));
    if (recs.empty()) return 0;
    bytes = vk_raw::frame(recs, uint8_t(version), 1, flags);
    // A few corruptions at chosen places.
    for (int i = in.byte() % 4; i > 0 && in.more() && !bytes.empty(); --i) {
      // The modulo keeps the place inside the framed message, headers included: a draw of 300 in
      // 128 bytes hits offset 44.
      uint32_t at = in.u32() % uint32_t(bytes.size());
      bytes[at] ^= in.byte();
    }
    // Sometimes a second message behind the first.
    if (mode & 0x40) bytes.insert(bytes.end(), bytes.begin(), bytes.end());
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  // From here fds[0] belongs to the connection; the harness itself closes only fds[1].
  cci_conn* c = cci_adopt_connection(fds[0], false, 0);
  if (!c) abort();
  // Reading can end the connection, so its index and unique number are saved now and looked up
  // before c is used again.
  uint16_t lcid = c->lcid;
  uint32_t unique = c->unique;
  // The state is set directly, so the later ones are reached without a valid session set-up in the
  // input.
  c->state = state;
  c->version = state == CCI_ST_START ? 0 : version;
  c->flags |= CCI_SCOPE_LOCAL;
  c->node_name = local_node_names[0];
  if (state == CCI_ST_OPEN)
    c->identity = ident_make((mode & 1) ? "nobody@LOCALHOST" : "root@LOCALHOST", "x");
  // Half of the raw inputs begin with signature blocks to be read.
  if ((mode & 0x80) && (mode & 2)) c->sig_step = CCI_SIG_EXPECT;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = write(fds[1], bytes.data() + off, bytes.size() - off);
    if (w <= 0) break;
    off += size_t(w);
    // The zero timeout below ends the rounds when no data waits, and the limit of 64 bounds a
    // handler that leaves data unread.
    for (int rounds = 0; rounds < 64 && cci_find_conn(lcid, unique) == c; ++rounds) {
      fd_set s;
      FD_ZERO(&s);
      FD_SET(fds[0], &s);
      struct timeval tv = {0, 0};
      if (select(fds[0] + 1, &s, nullptr, nullptr, &tv) <= 0) break;
      cci_read_client_soc(reinterpret_cast<uintptr_t>(c));
    }
    if (cci_find_conn(lcid, unique) != c) break;
  }
  shutdown(fds[1], SHUT_WR);
  // What the loop would do next: route, answer, write; then the client goes away.
  while (!qord_queue_empty(&routing_queue)) qord_hook.route_list(qord_dequeue_all(&routing_queue));
  // No event loop runs here, so the answer pipe's handler is called directly.
  dsec_get_response(0);
  mcp_complete_response_queue();
  while (!qord_queue_empty(&response_queue)) {
    qord_qlink* l = qord_dequeue_all(&response_queue);
    while (l) {
      // Read before the call, since the entry must not be touched once send_response has had it.
      qord_qlink* next = l->next;
      qord_hook.send_response(l);
      l = next;
    }
  }
  if (cci_find_conn(lcid, unique) == c) close_client_conn(c);
  // Closing can leave or add responses, and the queue outlives this input, so it is emptied again
  // for the next one.
  while (!qord_queue_empty(&response_queue)) {
    qord_qlink* l = qord_dequeue_all(&response_queue);
    while (l) {
      qord_qlink* next = l->next;
      qord_hook.send_response(l);
      l = next;
    }
  }
  close(fds[1]);
  return 0;
}
