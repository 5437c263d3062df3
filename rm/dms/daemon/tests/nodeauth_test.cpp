// ZOV.NodeAuthenticate on the framework: its class attributes and action routing, the signed
// access-control actions (entries in qord's access-control file, node keys in the trusted host
// list, the server's key signed back), and the node-management request with its decision table.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/qk/path.h"
#include "rm/dms/common/sd_sign.h"
#include "rm/dms/daemon/tests/dms_fixture.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"

namespace dms_test {
namespace {

// Structured data built element by element; the data it points to lives with the object.
struct SD {
  // The elements in order; their pointers lead into the members below. Tests may patch an entry by
  // index, and the change takes effect at the next sd() call.
  std::vector<qk_sd_element_t> e;
  // Each string has its own allocation because elements keep raw data() pointers. A plain vector
  // of strings would move short strings when it grows, since their characters lie inside the
  // string object.
  std::vector<std::unique_ptr<std::string>> texts;
  // Growth moves the inner vectors but not their heap buffers, so pointers to a binary block stay
  // good as more are added.
  std::vector<std::vector<uint8_t>> bins;
  std::vector<qk_array_t*> arrays;
  std::vector<uint8_t> block;
  SD() = default;
  // A copy would hold pointers into the first object's strings and free the same arrays a second
  // time.
  SD(const SD&) = delete;
  ~SD() {
    for (qk_array_t* a : arrays) {
      qk_value_t x{};
      x.ptr_array = a;
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &x);
    }
  }
  SD& add(qk_data_type_t t, qk_value_t v) {
    qk_sd_element_t x{};
    x.data_type = t;
    x.value = v;
    e.push_back(x);
    return *this;
  }
  SD& text(const std::string& s) {
    texts.push_back(std::make_unique<std::string>(s));
    qk_value_t v{};
    v.ptr_char = texts.back()->data();
    return add(QK_CHAR_PTR, v);
  }
  SD& u32(uint32_t n) {
    qk_value_t v{};
    v.val_uint32 = n;
    return add(QK_UINT32, v);
  }
  SD& i32(int32_t n) {
    qk_value_t v{};
    v.val_int32 = n;
    return add(QK_INT32, v);
  }
  SD& u64(uint64_t n) {
    qk_value_t v{};
    v.val_uint64 = n;
    return add(QK_UINT64, v);
  }
  SD& bin(const std::vector<uint8_t>& b) {
    // The block is a 4-byte length in native byte order followed by the data: {1, 2} takes 6
    // bytes, with a length of 2. An empty input still gives a block with length 0, not a null
    // pointer, which is what makes bin({}) usable as a place holder for a signature.
    std::vector<uint8_t> blk(4 + b.size());
    uint32_t n = uint32_t(b.size());
    std::memcpy(blk.data(), &n, 4);
    if (!b.empty()) std::memcpy(blk.data() + 4, b.data(), b.size());
    bins.push_back(std::move(blk));
    qk_value_t v{};
    v.ptr_binary = reinterpret_cast<qk_binary_t*>(bins.back().data());
    return add(QK_BINARY_PTR, v);
  }
  SD& list(const std::vector<std::string>& names) {
    std::vector<qk_value_t> x(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      texts.push_back(std::make_unique<std::string>(names[i]));
      x[i].ptr_char = texts.back()->data();
    }
    // The array is recorded in arrays so that the destructor frees it; the strings stay in texts.
    arrays.push_back(RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(x.size()), x.data()));
    qk_value_t v{};
    v.ptr_array = arrays.back();
    return add(QK_CHAR_PTR_ARRAY, v);
  }
  // Replaces element i's binary by the signature of elements [from, to] under the key.
  SD& sign(size_t i, size_t from, size_t to, const sec_buffer_s& key) {
    // Both ends are included, so sign(0, 1, 4, key) signs four elements. They must hold their
    // final values by now, while elements added later stay outside the signature. A failure here
    // is only recorded, because ASSERT cannot be used in a function that returns a value.
    sec_buffer_s sig{0, nullptr};
    EXPECT_EQ(KVOR_COMMON::signSD(&e[from], int(to - from + 1), &key, &sig), 0);
    std::vector<uint8_t> b((uint8_t*)sig.value, (uint8_t*)sig.value + sig.length);
    KVOR_COMMON::releaseBuffer(&sig);
    // bin() can only append, so the signature is added at the end, its element copied over number
    // i and the extra one dropped. The bytes remain in bins, so the copied pointer stays good, and
    // the element count is unchanged.
    size_t at = e.size();
    bin(b);
    e[i] = e[at];
    e.pop_back();
    return *this;
  }
  qk_structured_data_t* sd() {
    // An 8-byte header and 16 bytes for each element, so five elements take 88 bytes. The block is
    // rebuilt on every call, which ends the use of the pointer returned before, and the result
    // also needs this object alive for the data it points to.
    block.assign(8 + 16 * e.size(), 0);
    auto* s = reinterpret_cast<qk_structured_data_t*>(block.data());
    s->count = uint32_t(e.size());
    if (!e.empty()) std::memcpy(s->elements, e.data(), 16 * e.size());
    return s;
  }
};

// A null binary reads as empty, so a comparison with an expected key fails instead of crashing.
std::vector<uint8_t> bytes(const qk_binary_t* b) {
  if (!b) return {};
  return std::vector<uint8_t>(b->data, b->data + b->length);
}
// Unlike the overload above, this one needs a non-null buffer; trusted() checks for null before it
// calls.
std::vector<uint8_t> bytes(const sec_buffer_s* b) {
  return std::vector<uint8_t>((const uint8_t*)b->value, (const uint8_t*)b->value + b->length);
}

// Base for the class-action tests: it prepares the server's keys, an empty trusted host list, a
// node key and the key of frame FRM-1. act() runs an action, and errorOf() and resultOf() read its
// answer, while acls() and trusted() show what reached the files.
class NodeAuth : public Dms {
 protected:
  void SetUp() override {
    // The server's own key pair, as the key generator leaves it on an installed node.
    sec_buffer_s *pvt = nullptr, *pub = nullptr;
    ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, &pvt, &pub), 0);
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/cfg"), 0755), 0);
    ASSERT_EQ(sec_store_localhost_keys(pvt, pub), 0);
    // Copied out before the tokens are released below; the tests compare the key in an answer with
    // these bytes.
    serverKey = bytes(pub);
    ASSERT_TRUE(qk::testing::write_file(qk::path("/var/qk/cfg/qk_has.thl"), "", 0444));
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
    // A node's public key (any token will do for the trusted host list).
    ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, &pvt, &pub), 0);
    // Only the public half of this second pair is kept. It differs from serverKey, so a test can
    // tell which of the two keys was stored or returned.
    nodeKey = bytes(pub);
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
    Dms::SetUp();
    // This has to follow Dms::SetUp(), which provides na.
    na->addFRMForTest("FRM-1");
    // The map is read under its own mutex. The fixture only borrows the key and never releases it.
    std::lock_guard<std::mutex> g(na->frmKeyMutex);
    frmKey = na->frmKeys.at("FRM-1");
  }
  std::unique_ptr<RMActionResponse> act(int action, SD* in) {
    auto r = std::make_unique<RMActionResponse>(0, "", noSend);
    // A null in is passed on as null input, which is how a call without any input is tested. The
    // actions are expected to finish before this returns.
    na->invokeClassAction(r.get(), action, in ? in->sd() : nullptr);
    EXPECT_TRUE(r->isDone());
    return r;
  }
  // The text of the first error among the entries, or an empty string when there is none, so
  // comparing with "" is the test for success.
  static std::string errorOf(const RMActionResponse& r) {
    for (auto& e : r.entries())
      if (e.error.get()) return text_of(e.error.get());
    return "";
  }
  // Returns the first result, or null when the action gave none, as after a refusal. Callers keep
  // the response while they read through the pointer.
  static const qk_structured_data_t* resultOf(const RMActionResponse& r) {
    for (auto& e : r.entries())
      if (e.result) return e.result;
    return nullptr;
  }
  std::string acls() {
    // The file is read afresh on each call, and one that cannot be opened gives an empty string.
    std::ifstream f(qk::path("/var/qk/cfg/qkqor.acls"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The key stored for a host in the trusted host list (empty: none).
  std::vector<uint8_t> trusted(const char* host) {
    sec_buffer_s* t = nullptr;
    if (sec_get_host_token(host, &t) != 0 || !t) return {};
    std::vector<uint8_t> b = bytes(t);
    sec_release_host_token(&t);
    return b;
  }
  void setACLInput(SD& in, const char* host, const char* mtms = "FRM-1") {
    // Element 0 is the signature's place, 1 the text "3", 2 the frame name, 3 the node's key and 4
    // the host name.
    in.bin({}).text("3").text(mtms).bin(nodeKey).text(host);
    // The key is FRM-1's whatever name mtms gives, so passing "FRM-9" yields a request that names
    // a frame the server does not know.
    in.sign(0, 1, 4, frmKey);
  }
  std::vector<uint8_t> serverKey, nodeKey;
  sec_buffer_s frmKey{};
};

TEST_F(NodeAuth, ClassAttributesAndActionRouting) {
  SD in;
  in.u64(3);
  auto r = act(3, &in);
  const qk_structured_data_t* out = resultOf(*r);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->count, 2u);
  EXPECT_EQ(out->elements[0].value.val_uint64, 1u);
  EXPECT_EQ(out->elements[1].value.val_uint64, 15u);

  // Action 4 lies just past the actions 0 to 3 used in these tests and gets an error entry of its
  // own.
  r = act(4, nullptr);
  ASSERT_EQ(r->entries().size(), 1u);
  ASSERT_NE(r->entries()[0].error.get(), nullptr);
  EXPECT_EQ(uint32_t(r->entries()[0].error.get()->cu_error_id), 0x1000eu);

  // Id 0 exists, id 1 does not, and the second 0 is a repeat. One value and two errors are
  // expected, the unknown id's 0x10006 ahead of the repeat's 0x18004.
  int ids[] = {0, 1, 0};
  RMAttributeValueResponse g(0, "", noSend);
  na->getClassAttributeValues(&g, ids, 3);
  ASSERT_TRUE(g.isDone());
  int values = 0;
  std::vector<uint32_t> errors;
  for (auto& e : g.entries()) {
    if (e.error.get())
      errors.push_back(uint32_t(e.error.get()->cu_error_id));
    else {
      ++values;
      EXPECT_EQ(e.value.val_uint32, 1u);
    }
  }
  EXPECT_EQ(values, 1) << "the repeated id is answered once";
  EXPECT_EQ(errors, (std::vector<uint32_t>{0x10006, 0x18004}));

  // Id 0 can be read, as shown above, but setting it is refused with 0x10005 rather than the
  // unknown-id error.
  Values v;
  v.u32(0, 7);
  RMAttributeIdResponse s(0, "", noSend);
  na->setClassAttributeValues(&s, v.v.data(), 1);
  ASSERT_EQ(s.entries().size(), 1u);
  ASSERT_NE(s.entries()[0].error.get(), nullptr);
  EXPECT_EQ(uint32_t(s.entries()[0].error.get()->cu_error_id), 0x10005u);

  // Everyone may use the class itself.
  std::string a = acls();
  EXPECT_NE(a.find("ZOV.NodeAuthenticate"), std::string::npos) << a;
  EXPECT_NE(a.find("UNAUTHENT"), std::string::npos) << a;
}

TEST_F(NodeAuth, SetACLAdmitsASignedNode) {
  SD in;
  setACLInput(in, "node1.example");
  auto r = act(0, &in);
  ASSERT_EQ(errorOf(*r), "");
  const qk_structured_data_t* out = resultOf(*r);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->count, 2u);
  EXPECT_EQ(bytes(out->elements[0].value.ptr_binary), serverKey);
  // The answer is signed with the frame's key: the node can check it.
  sec_buffer_s sig;
  // Element 1 is the signature over element 0 alone, hence the count of 1 in the check.
  KVOR_COMMON::binary2sec(out->elements[1].value.ptr_binary, &sig);
  EXPECT_EQ(KVOR_COMMON::verifySD(&out->elements[0], 1, &frmKey, &sig), 0);
  EXPECT_EQ(trusted("node1.example"), nodeKey);
  std::string a = acls();
  EXPECT_NE(a.find("root@node1.example"), std::string::npos) << a;

  // Twice: still one pair of entries.
  act(0, &in);
  a = acls();
  // The first and the last occurrence are at the same position only if the name is not written a
  // second time.
  EXPECT_EQ(a.find("root@node1.example"), a.rfind("root@node1.example")) << a;

  // The optional lists are outside the signature: element 5 names the entries and keys,
  // element 6 adds key names.
  SD ext;
  setACLInput(ext, "127.0.0.5");  // the answer names the route to it: a name that needs no resolver
  // Added after setACLInput() has signed elements 1 to 4, so the lists land at 5 and 6 and the
  // signature still holds.
  ext.list({"n2a", "n2b"}).list({"n2c"});
  r = act(0, &ext);
  ASSERT_EQ(errorOf(*r), "");
  ASSERT_NE(resultOf(*r), nullptr);
  EXPECT_EQ(resultOf(*r)->count, 4u) << "an extended request gets an extended answer";
  a = acls();
  EXPECT_NE(a.find("root@n2a"), std::string::npos);
  EXPECT_NE(a.find("root@n2b"), std::string::npos);
  EXPECT_EQ(a.find("root@127.0.0.5"), std::string::npos);
  for (const char* n : {"n2a", "n2b", "n2c"}) EXPECT_EQ(trusted(n), nodeKey) << n;

  // clearACL with the same frame key takes node1 out again.
  SD clr;
  // clearACL carries no node key, so the host name is element 3 and the signature covers 1 to 3.
  clr.bin({}).text("3").text("FRM-1").text("node1.example").sign(0, 1, 3, frmKey);
  r = act(1, &clr);
  EXPECT_EQ(errorOf(*r), "");
  EXPECT_EQ(acls().find("root@node1.example"), std::string::npos);
  EXPECT_TRUE(trusted("node1.example").empty());
}

TEST_F(NodeAuth, AccessControlRefusals) {
  const std::string bad = "2655-200 Bad or missing parameters to invocation of class action.\n";
  const std::string unauth = "2655-201 Node was not authenticated - action ignored.\n";
  // Taken before the first refusal, so the comparison at the end covers the whole file and not
  // just the names used here.
  std::string before = acls();
  struct Case {
    const char* what;
    int action;
    std::function<void(SD&)> fill;
    std::string error;
  } cases[] = {
      {"setACL with four elements", 0, [](SD& s) { s.bin({1}).text("3").text("FRM-1").bin({2}); },
       bad},
      {"clearACL with three", 1, [](SD& s) { s.bin({1}).text("3").text("FRM-1"); }, bad},
      {"signature of other data", 0,
       [this](SD& s) {
         // The signature is made for "evil" and the host name is changed afterwards, so the data
         // no longer matches it. The new string goes into texts to live as long as the element
         // that points to it.
         setACLInput(s, "evil");
         s.e[4].value.ptr_char = s.texts.emplace_back(new std::string("evil2"))->data();
       },
       unauth},
      {"digest not binary", 0,
       [this](SD& s) {
         // Type and pointer change together, so the element is a well-formed text. The signed
         // elements are untouched, which leaves the digest's type as the only difference from a
         // good request.
         setACLInput(s, "evil");
         s.e[0].data_type = QK_CHAR_PTR;
         s.e[0].value.ptr_char = s.texts.emplace_back(new std::string("x"))->data();
       },
       unauth},
      {"unknown frame", 0, [this](SD& s) { setACLInput(s, "evil", "FRM-9"); }, unauth},
      {"clearACL signed with another key", 1,
       [](SD& s) {
         // The request names FRM-1 but is signed with a fresh key. That key can be released at
         // once, because sign() keeps its own copy of the signature.
         sec_buffer_s k{};
         KVOR_COMMON::generateKey(&k);
         s.bin({}).text("3").text("FRM-1").text("node1").sign(0, 1, 3, k);
         KVOR_COMMON::releaseBuffer(&k);
       },
       unauth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SD in;
    c.fill(in);
    auto r = act(c.action, &in);
    EXPECT_EQ(errorOf(*r), c.error);
    EXPECT_EQ(resultOf(*r), nullptr);
  }
  EXPECT_EQ(acls(), before) << "nothing refused reaches the file";
  EXPECT_TRUE(trusted("evil").empty());
}

// The ZOV.DmsCtrl resource's attributes, set as a client would.
void setDmsCtrl(DmsCtrlRccp* dc, Values& v) {
  RMEnumResourcesResponse l(0, "", noSend);
  dc->enumerateResources(&l);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(l.handles().size(), 1u) << "the domain settings are one resource";
  RMAttributeIdResponse r(0, "", noSend);
  dc->findRcpByHandle(&l.handles()[0])->setAttributeValues(&r, v.v.data(), unsigned(v.v.size()));
  for (auto& e : r.entries()) ASSERT_EQ(e.error.get(), nullptr) << text_of(e.error.get());
}

class ManageRequest : public NodeAuth {
 protected:
  void SetUp() override {
    // di is a member and so exists before SetUp() runs; it therefore records the start's own table
    // updates, which are cleared next.
    NodeAuth::SetUp();
    di.ops.clear();  // the complete (empty) tables of the start
    // The remote-shell set-up script leaves a mark for each node it is started for.
    ASSERT_TRUE(qk::testing::write_file(root("/opt/kvor/kvorbin/remoteshell.expect"),
                                        "#!/bin/sh\necho \"$2\" >> \"$(dirname $0)/started\"\n",
                                        0755));
  }
  void request(SD& in, uint32_t version, const char* host, uint64_t id,
               const char* mtms = "FRM-1") {
    // Element 0 is the version, 1 the signature's place, 2 the host name, 3 the node id, 4 the
    // frame name and 5 the node's key. Nothing is signed here: a test that wants a signature calls
    // sign(1, 2, 5, key) afterwards. Optional tagged pairs follow from element 6.
    in.u32(version).bin({}).text(host).u64(id).text(mtms).bin(nodeKey);
  }
  // The script appends its second argument as one line per run, so the exact content also tells
  // how often it ran.
  std::string started() { return qk::testing::read_file(root("/opt/kvor/kvorbin/started")); }
  DiRecorder di;
};

TEST_F(ManageRequest, InputChecksAndRefusals) {
  // The one node that exists here; the count at the end shows that no refused request added
  // another.
  node("127.0.0.2", 5);  // defined, AllowManageRequest not set
  const char* fields =
      "2655-028  Incorrect number of fields in input to action "
      "RequestNodeManagement.\n";
  const char* types =
      "2655-029  Incorrect datatype for the elements in input to action "
      "RequestNodeManagement.\n";
  const char* invalid = "2655-050 Invalid input to action.\n";
  // The cases go from the form of the input (count, then types, then values) to the decision about
  // the node. The setting for unrecognized nodes is left at its default throughout.
  struct Case {
    const char* what;
    std::function<void(SD&)> fill;
    std::string error;
  } cases[] = {
      {"five elements", [](SD& s) { s.u32(0).bin({}).text("h").u64(1).text("m"); }, fields},
      {"version as text",
       [this](SD& s) {
         request(s, 0, "h", 1);
         s.e[0].data_type = QK_CHAR_PTR;
         s.e[0].value.ptr_char = s.texts.emplace_back(new std::string("0"))->data();
       },
       types},
      {"node id as uint32",
       [this](SD& s) {
         request(s, 0, "h", 1);
         // Only the type tag changes and the value stays 1, so the refusal comes from the tag.
         s.e[3].data_type = QK_UINT32;
       },
       types},
      {"empty host name", [this](SD& s) { request(s, 0, "", 1); }, invalid},
      {"node id 0", [this](SD& s) { request(s, 0, "h", 0); }, invalid},
      {"unknown version", [this](SD& s) { request(s, 2, "h", 1); },
       "2655-043 The management server is not authorized to accept the manage request from "
       "node h. \n"},
      {"undefined node, unrecognized nodes not accepted",
       [this](SD& s) { request(s, 0, "127.0.0.3", 6); },
       "2655-043 The management server is not authorized to accept the manage request from "
       "node 127.0.0.3. \n"},
      {"defined node that may not ask", [this](SD& s) { request(s, 1, "127.0.0.2", 5); },
       "2655-043 The management server is not authorized to accept the manage request from "
       "node 127.0.0.2. \n"},
      {"signed, bad signature", [this](SD& s) { request(s, 0x200, "127.0.0.3", 6); },
       "2655-043 The management server is not authorized to accept the manage request from "
       "node 127.0.0.3. \n"},
      {"signed, unknown frame", [this](SD& s) { request(s, 0x200, "127.0.0.3", 6, "FRM-9"); },
       "2655-038 An error occurred when verifying the validity of the request from the "
       "node.\n"},
  };
  // Missing input is answered like input with the wrong number of fields.
  auto r = act(2, nullptr);
  EXPECT_EQ(errorOf(*r), fields);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SD in;
    c.fill(in);
    r = act(2, &in);
    EXPECT_EQ(errorOf(*r), c.error);
    EXPECT_EQ(resultOf(*r), nullptr);
  }
  EXPECT_EQ(mn->getRcpCount(), 1u);
  EXPECT_TRUE(trusted("127.0.0.3").empty()) << "a refused node's key is not trusted";
  EXPECT_EQ(started(), "");
}

TEST_F(ManageRequest, UnrecognizedNodeIsDefinedFromItsData) {
  Values on;
  on.u32(dc::kAddUnrecognizedNodes, 1).text(dc::kClusterTM, "TM-1");
  setDmsCtrl(dc, on);
  SD in;
  request(in, 1, "127.0.0.3", 6);
  // Tagged pairs: an attribute, ignored ones (given already, out of range, a binary), and the
  // names to trust the node's key under.
  in.i32(mn::kHWType).text("blade");
  in.i32(mn::kHostname).text("other");
  in.i32(42).text("x");
  // HWModel is a text attribute, so a binary for it is skipped without failing the request, and
  // the attribute reads as null below.
  in.i32(mn::kHWModel).bin({1, 2});
  in.i32(1001).list({"alias-a"});
  auto r = act(2, &in);
  ASSERT_EQ(errorOf(*r), "");
  const qk_structured_data_t* out = resultOf(*r);
  ASSERT_NE(out, nullptr);
  // Three fixed elements (signature, server id, server key) and four pairs of tag and value: 3 + 4
  // * 2 = 11. Tags are at 3, 5, 7 and 9, each with its value in the next element.
  ASSERT_EQ(out->count, 11u) << "version 1 asks for the extended answer";
  EXPECT_EQ(out->elements[0].value.ptr_binary->length, 0u) << "an unsigned request";
  EXPECT_EQ(out->elements[1].value.val_uint64, rmcp->getNodeId());
  EXPECT_EQ(bytes(out->elements[2].value.ptr_binary), serverKey);
  std::vector<int32_t> tags;
  for (int i : {3, 5, 7, 9}) tags.push_back(out->elements[i].value.val_int32);
  EXPECT_EQ(tags, (std::vector<int32_t>{10, 11, 9, 1000}));
  EXPECT_STREQ(out->elements[4].value.ptr_char, "TM-1");
  EXPECT_EQ(out->elements[8].data_type, QK_CHAR_PTR_ARRAY);

  ManagedNodeRcp* n = mn->getRcpByHostname("127.0.0.3");
  ASSERT_NE(n, nullptr);
  // The look-up returns the node reserved, so the handle is copied out before unreserve() gives it
  // back.
  qk_resource_handle_t h = *n->getResourceHandle();
  n->unreserve();
  auto v = get(mn, h, {mn::kUniversalId, mn::kHWType, mn::kHWModel, mn::kMode});
  EXPECT_EQ(entry(*v, mn::kUniversalId)->value.val_uint64, 6u);
  EXPECT_STREQ(entry(*v, mn::kHWType)->value.ptr_char, "blade");
  EXPECT_EQ(entry(*v, mn::kHWModel)->value.ptr_char, nullptr);
  EXPECT_STREQ(entry(*v, mn::kMode)->value.ptr_char, "Managed");
  EXPECT_EQ(trusted("127.0.0.3"), nodeKey);
  EXPECT_EQ(trusted("alias-a"), nodeKey);
  EXPECT_TRUE(trusted("other").empty());
  // Defining the node and filling in its attributes reach qord's table as a single change.
  EXPECT_EQ(di.summary(), (std::vector<std::string>{"2:6:127.0.0.3"}));
  // The remote-shell set-up runs on its own thread after the answer.
  for (int i = 0; i < 200 && started().empty(); ++i) usleep(10000);
  // The wait above ends with the first output or after about 2 seconds (200 rounds of 10 ms).
  EXPECT_EQ(started(), "127.0.0.3\n");
}

TEST_F(ManageRequest, DefinedNodeMayAskOnce) {
  Values v;
  // AllowManageRequest 1 is what lets this node in, since AddUnrecognizedNodes is not set in this
  // test. The refusals test has the same node without it.
  v.text(mn::kHostname, "127.0.0.2").u64(mn::kUniversalId, 5).u32(mn::kAllowManageRequest, 1);
  qk_resource_handle_t h{};
  ASSERT_EQ(define(mn, v, &h), nullptr);
  Values off;
  off.u32(dc::kSetupRemoteShell, 0);
  setDmsCtrl(dc, off);
  SD in;
  request(in, 0, "127.0.0.2", 5);
  auto r = act(2, &in);
  ASSERT_EQ(errorOf(*r), "");
  ASSERT_NE(resultOf(*r), nullptr);
  EXPECT_EQ(resultOf(*r)->count, 7u);
  auto a = get(mn, h, {mn::kAllowManageRequest, mn::kMode});
  // Accepting the request sets the permission back to 0, so the identical request sent next is
  // refused.
  EXPECT_EQ(entry(*a, mn::kAllowManageRequest)->value.val_uint32, 0u);
  EXPECT_STREQ(entry(*a, mn::kMode)->value.ptr_char, "Managed");
  r = act(2, &in);
  EXPECT_EQ(errorOf(*r).substr(0, 8), "2655-043") << "the permission is used up";
  // The set-up would run on its own thread after the answer, so the test allows it 100 ms before
  // it checks that no mark was left.
  usleep(100000);
  EXPECT_EQ(started(), "") << "SetupRemoteShell 0: no script";
}

TEST_F(ManageRequest, SignedRequestIsAnsweredSigned) {
  SD in;
  // The node is undefined and AddUnrecognizedNodes is not set, so here the valid signature is what
  // gets it accepted; the same version with an empty signature is refused above.
  request(in, 0x200, "127.0.0.4", 8);
  // Signs host name, id, frame name and key, and puts the result in element 1. The version in
  // element 0 is not covered.
  in.sign(1, 2, 5, frmKey);
  auto r = act(2, &in);
  ASSERT_EQ(errorOf(*r), "");
  const qk_structured_data_t* out = resultOf(*r);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->count, 7u);
  sec_buffer_s sig;
  // The answer has its signature in element 0, ahead of the data. It is checked over the two
  // elements that follow, the server's id and key.
  KVOR_COMMON::binary2sec(out->elements[0].value.ptr_binary, &sig);
  EXPECT_EQ(KVOR_COMMON::verifySD(&out->elements[1], 2, &frmKey, &sig), 0)
      << "the node checks the server's id and key with its frame's key";
  EXPECT_NE(mn->getRcpByUniversalId(8), nullptr);
  usleep(100000);
  EXPECT_EQ(started(), "") << "signed requests start no remote-shell set-up";
}

}  // namespace
}  // namespace dms_test
