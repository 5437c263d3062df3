// Formatting: the bytes of every manager command and local request a client command becomes,
// the command-group header of a block, and the block's kind, class, marks and node. Expected
// bytes are written out field by field here, from the protocol's record layouts, not through
// the layout header the formatter uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_rec.h"
#include "qord/client/tests/core.h"
#include "qord/spine/qord_env.h"

namespace {

using coretest::Core;
using Bytes = std::vector<uint8_t>;

Core* core;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { core = new Core; }
  void TearDown() override { delete core; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Little-endian expected bytes.
struct LE {
  Bytes b;
  LE& w(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  LE& h(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  LE& q(uint64_t v) { return w(uint32_t(v)).w(uint32_t(v >> 32)); }
  LE& bytes(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  LE& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  LE& pad8() {
    while (b.size() % 8) b.push_back(0);
    return *this;
  }
  LE& handle(const qk_resource_handle_t& x) {
    h(x.header).h(x.field1);
    for (uint32_t i : x.id) w(i);
    return *this;
  }
};

constexpr uint32_t N = 0xFFFFFFFF;
constexpr uint16_t kTest = 100;  // ZOV.Test

qk_resource_handle_t test_handle(uint16_t cls = kTest, uint32_t r = 7) {
  return qk_resource_handle_t{
      uint16_t(cls | 0x4000), 0, {uint32_t(node_ID >> 32), uint32_t(node_ID), r, r + 1}};
}

std::string locator_prefix() {
  char b[64];
  std::snprintf(b, sizeof b, "(NodeIDs |< {0x%016llx})", static_cast<unsigned long long>(node_ID));
  return b;
}

// Runs one group through the handler and returns its blocks.
std::vector<ctb*> format(const std::vector<Bytes>& recs, uint16_t flags = 0,
                         uint16_t version = 19) {
  Core::Conn k = core->open(version);
  core->send(k, recs, flags);
  std::vector<std::vector<uint8_t>> errors = core->responses(k);
  EXPECT_TRUE(errors.empty()) << "a command of the group failed validation";
  std::vector<ctb*> blocks = core->take_blocks();
  core->close(k);
  return blocks;
}

Bytes slot(const ctb* b, int i) {
  const qord_xcb_slot& s = b->cmd_buf->slots[i];
  return Bytes(s.buf, s.buf + s.len);
}

struct Case {
  const char* what;
  Bytes record;
  uint8_t kind;
  uint32_t marks;  // flag bits beyond the routing type and scope
  Bytes expected;  // the first command (kind 4) or the request (local kinds)
};

TEST(Formatting, ManagerCommandsAreTheProtocolsRecords) {
  qk_resource_handle_t h = test_handle();
  std::string prefix = locator_prefix();
  // define: Name "r1" and Int32 5; the argument block holds the empty define arguments and "r1".
  std::vector<vkrec::AttrValue> defvals = {
      {"Name", QK_CHAR_PTR, {.ptr_char = const_cast<char*>("r1")}},
      {"Int32", QK_INT32, {.val_int32 = 5}}};
  Bytes def_data = LE().w(0).w(0).text("r1").pad8().b;
  qk_structured_data_t* input = cu_new_sd_1(2);
  input->elements[0].data_type = QK_CHAR_PTR;
  input->elements[0].value.ptr_char = strdup("x");
  input->elements[1].data_type = QK_INT64;
  input->elements[1].value.val_int64 = 7;
  Bytes input_data =
      LE().w(2).w(0).w(QK_CHAR_PTR).w(0).w(40).w(2).w(QK_INT64).w(0).q(7).text("x").pad8().b;

  std::vector<Case> cases = {
      {"enumerate, locator narrows to this node", vkrec::enumerate("ZOV.Test", nullptr), 4, 0x8,
       LE().w(uint32_t(8 + prefix.size() + 1 + 7) & ~7u).h(0x4007).h(0).text(prefix).pad8().b},
      {"enumerate with a selection", vkrec::enumerate("ZOV.Test", "Int32 == 5"), 4, 0x8,
       [&] {
         std::string sel = prefix + " && (Int32 == 5)";
         return LE().w(uint32_t(8 + sel.size() + 1 + 7) & ~7u).h(0x4007).h(0).text(sel).pad8().b;
       }()},
      {"enumerate of a class without locator", vkrec::enumerate("ZOV.PeerDomain", nullptr), 4, 0x8,
       LE().w(8).h(0x4006).h(0).b},
      {"query persistent by handle, ids ascending", vkrec::query_handle(true, h, {"Int32", "Name"}),
       4, 0, LE().w(24).h(0x4013).h(0).w(2).w(0).w(4).w(0).b},
      {"class query persistent, all attributes", vkrec::query_class(true, "ZOV.Test", {}), 4, 0x8,
       LE().w(24).h(0x4013).h(0).w(3).w(0).w(1).w(2).b},
      {"refresh", vkrec::refresh("ZOV.Test"), 4, 0x8, LE().w(8).h(0x400f).h(0).b},
      {"define", vkrec::define("ZOV.Test", defvals, nullptr, 0x11, 0x22), 4, 0x8,
       LE().w(88)
           .h(0x400d)
           .h(0)
           .w(72)
           .w(16)
           .w(11)
           .w(0)
           .w(0x11)
           .w(0x22)
           .w(2)
           .w(0)
           .w(0)
           .w(QK_CHAR_PTR)
           .w(8)
           .w(3)
           .w(4)
           .w(QK_INT32)
           .w(5)
           .w(0)
           .bytes(def_data)
           .b},
      {"undefine", vkrec::undefine(h, nullptr, 0x56, 0x60), 4, 0x8,
       LE().w(56).h(0x400e).h(0).w(N).w(0).w(11).w(0).w(0x56).w(0x60).w(1).handle(h).b},
      {"set by handle, inline value",
       vkrec::set_handle(h, {{"Int32", QK_INT32, {.val_int32 = -3}}}), 4, 0,
       LE().w(40).h(0x4014).h(0).w(N).w(0).w(1).w(0).w(4).w(QK_INT32).w(uint32_t(-3)).w(0).b},
      {"set by handle, pointer value",
       vkrec::set_handle(h, {{"String", QK_CHAR_PTR, {.ptr_char = const_cast<char*>("blue")}}}), 4,
       0,
       LE().w(48)
           .h(0x4014)
           .h(0)
           .w(40)
           .w(8)
           .w(1)
           .w(0)
           .w(10)
           .w(QK_CHAR_PTR)
           .w(0)
           .w(5)
           .text("blue")
           .pad8()
           .b},
      {"invoke a resource action with input",
       vkrec::invoke_handle(qorp::kCmdInvoke, h, "SetValue", input, 3, 4), 4, 0,
       LE().w(uint32_t(40 + input_data.size()))
           .h(0x4011)
           .h(0)
           .w(40)
           .w(uint32_t(input_data.size()))
           .w(1)
           .w(0)
           .w(11)
           .w(0)
           .w(3)
           .w(4)
           .bytes(input_data)
           .b},
      {"online on the named node", vkrec::online(h, {local_node_names[0]}, nullptr, 5, 6), 4, 0,
       LE().w(48).h(0x4015).h(0).w(N).w(0).w(11).w(0).w(5).w(6).w(1).w(0).q(node_ID).b},
      {"online without nodes keeps room for one", vkrec::online(h, {}, nullptr, 5, 6), 4, 0,
       LE().w(48).h(0x4015).h(0).w(N).w(0).w(11).w(0).w(5).w(6).w(0).w(0).q(0).b},
      {"offline, failed", vkrec::offline(qorp::kCmdOffline, h, 1, nullptr, 7, 8), 4, 0,
       LE().w(40).h(0x4016).h(0).w(N).w(0).w(1).w(0).w(11).w(0).w(7).w(8).b},
      {"reset", vkrec::reset(h, nullptr, 9, 10), 4, 0,
       LE().w(32).h(0x4017).h(0).w(N).w(0).w(11).w(0).w(9).w(10).b},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ctb*> blocks = format({c.record});
    ASSERT_EQ(blocks.size(), 1u);
    ctb* b = blocks[0];
    EXPECT_EQ(b->kind, c.kind);
    EXPECT_EQ(b->flags & ~(CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED | CTB_F_SCOPE_MASK | CTB_F_CLIENT |
                           CTB_F_ONE_NODE),
              c.marks);
    EXPECT_TRUE(b->flags & CTB_F_SUBDIVIDED);
    EXPECT_EQ(b->flags & CTB_F_SCOPE_MASK, uint32_t(CTB_F_SCOPE_LOCAL));
    ASSERT_NE(b->cmd_buf, nullptr);
    EXPECT_EQ(slot(b, 1), c.expected);
    // The group header: block word kind 2, one command, the locale after the offsets.
    Bytes hdr = slot(b, 0);
    uint32_t total = uint32_t(hdr.size() + c.expected.size());
    Bytes want = LE().w(0x02000000 | total)
                     .w(0)
                     .w(0)
                     .w(0)
                     .w(0)
                     .w(1)
                     .w(0)
                     .w(b->locale_len)
                     .w(N)
                     .w(0)
                     .w(64)
                     .w(0)
                     .w(0)
                     .w(0)
                     .w(uint32_t(hdr.size()))
                     .w(0)
                     .b;
    want.insert(want.end(), b->locale, b->locale + b->locale_len);
    EXPECT_EQ(hdr, want);
    EXPECT_EQ(b->cmd_buf->total_len, total);
    Core::release(blocks);
  }
  qk_value_t v;
  v.ptr_sd = input;
  cu_free_value_1(QK_SD_PTR, &v);
}

TEST(Formatting, BlockFieldsOfHandleAndNodeCommands) {
  qk_resource_handle_t h = test_handle();
  std::vector<ctb*> blocks = format({vkrec::query_handle(true, h, {"Name"})});
  ASSERT_EQ(blocks.size(), 1u);
  const qk_resource_handle_t* got = ctb_assigned_handle(blocks[0], 0);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::memcmp(got, &h, sizeof h), 0);
  EXPECT_EQ(blocks[0]->slots[0].row, 12);
  EXPECT_EQ(blocks[0]->slots[0].cmd_id, 101u);
  EXPECT_EQ(blocks[0]->slots[0].perm, 0x1u);
  EXPECT_EQ(blocks[0]->class_id, kTest);
  Core::release(blocks);
  // A define whose node names give the locator: one node, and the node ids after the block.
  vkrec::Bytes rec;
  {
    qk_array_t* names = cu_new_array_1(QK_CHAR_PTR_ARRAY, 1);
    names->elements[0].ptr_char = strdup(local_node_names[0]);
    std::vector<vkrec::AttrValue> vals = {
        {"NodeNameList", QK_CHAR_PTR_ARRAY, {.ptr_array = names}},
        {"Name", QK_CHAR_PTR, {.ptr_char = const_cast<char*>("r2")}}};
    rec = vkrec::define("ZOV.Test", vals, nullptr);
    qk_value_t v;
    v.ptr_array = names;
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
  }
  blocks = format({rec});
  ASSERT_EQ(blocks.size(), 1u);
  ctb* b = blocks[0];
  EXPECT_TRUE(b->flags & CTB_F_ONE_NODE);
  EXPECT_EQ(b->node, uint16_t(node_number_SR));
  EXPECT_TRUE(b->flags & CTB_F_NODE_NAMES);
  Bytes cmd = slot(b, 1);
  uint32_t arg_off = qk::get_h32(rec.data() + qorp::kCmdArgOff);
  uint32_t arg_len = qk::get_h32(rec.data() + qorp::kCmdArgLen);
  Bytes data(rec.begin() + arg_off, rec.begin() + arg_off + arg_len);
  uint32_t ids_at = (arg_len + 7) & ~7u;
  data.resize(ids_at, 0);
  data = LE().bytes(data).w(1).w(QK_UINT64).q(node_ID).b;
  // Records: Name (0) with its slot from the client's entry 1, NodeIDs (3) with the new array.
  Bytes name_slot(rec.begin() + 48 + 24 + 16, rec.begin() + 48 + 24 + 24);
  Bytes want = LE().w(uint32_t(72 + data.size()))
                   .h(0x400d)
                   .h(0)
                   .w(72)
                   .w(uint32_t(data.size()))
                   .w(11)
                   .w(0)
                   .w(0)
                   .w(0)
                   .w(2)
                   .w(0)
                   .w(0)
                   .w(QK_CHAR_PTR)
                   .bytes(name_slot)
                   .w(3)
                   .w(QK_UINT64_ARRAY)
                   .w(ids_at)
                   .w(16)
                   .bytes(data)
                   .b;
  EXPECT_EQ(cmd, want);
  Core::release(blocks);
}

TEST(Formatting, OrderedGroupIsOneBlockOfManagerCommands) {
  qk_resource_handle_t h = test_handle();
  std::vector<ctb*> blocks = format({vkrec::query_handle(true, h, {"Int32"}),
                                     vkrec::set_handle(h, {{"Int32", QK_INT32, {.val_int32 = 1}}})},
                                    qorp::kGroupOrdered);
  ASSERT_EQ(blocks.size(), 1u);
  ctb* b = blocks[0];
  EXPECT_EQ(b->nslots, 2);
  EXPECT_EQ(b->slots[0].row, 12);
  EXPECT_EQ(b->slots[1].row, 31);
  EXPECT_EQ(b->slots[0].perm, 0x1u);
  EXPECT_EQ(b->slots[1].perm, 0x40u);
  Bytes c1 = slot(b, 1), c2 = slot(b, 2);
  EXPECT_EQ(c1, LE().w(16).h(0x4013).h(0).w(1).w(4).b);
  EXPECT_EQ(c2, LE().w(40).h(0x4014).h(0).w(N).w(0).w(1).w(0).w(4).w(QK_INT32).w(1).w(0).b);
  Bytes hdr = slot(b, 0);
  uint32_t hsize = 56 + 16 + b->locale_len;
  ASSERT_EQ(hdr.size(), hsize);
  Bytes want = LE().w(0x02000000 | (hsize + 16 + 40))
                   .w(0)
                   .w(0)
                   .w(0)
                   .w(0)
                   .w(2)
                   .w(0)
                   .w(b->locale_len)
                   .w(N)
                   .w(0)
                   .w(72)
                   .w(0)
                   .w(0)
                   .w(0)
                   .w(hsize)
                   .w(0)
                   .w(hsize + 16)
                   .w(0)
                   .b;
  want.insert(want.end(), b->locale, b->locale + b->locale_len);
  EXPECT_EQ(hdr, want);
  Core::release(blocks);
}

TEST(Formatting, LocalRequests) {
  qk_resource_handle_t h = test_handle();
  qk_resource_handle_t host = test_handle(20, 9);  // ZOV.Host, this node
  qk_resource_handle_t unknown = test_handle(999, 3);
  struct {
    const char* what;
    Bytes record;
    uint8_t kind;
    uint32_t marks;
    std::function<Bytes(const ctb*)> expected;
  } cases[] = {
      {"register by handle",
       vkrec::register_handle(h, "QuantityU32 > 90", "QuantityU32 < 50", {"Name"}, 2, 77), 1, 0xA0,
       [](const ctb* b) {
         return LE()
             .w(88)
             .w(qorp::kCmdRegEventHandle)
             .w(101)
             .w(77)
             .w(0)
             .w(b->trk_index)
             .w(2)
             .w('d')
             .w(4)
             .w(52)
             .w(69)
             .w(1)
             .w(0)
             .text("QuantityU32 > 90")
             .text("QuantityU32 < 50")
             .pad8()
             .b;
       }},
      {"dynamic query by handle with its bitmap",
       vkrec::query_handle(false, h, {"Counter64", "OpState"}), 2, 0,
       [](const ctb*) {
         return LE()
             .w(40)
             .w(qorp::kCmdQueryDHandle)
             .w(101)
             .w('d')
             .w(32)
             .w(2)
             .w(1)
             .w(3)
             .w(0xA)
             .w(0)
             .b;
       }},
      {"definition query of named attributes",
       vkrec::qdef(qorp::kCmdQdefPAttr, 1, "ZOV.Test", 0, {"Int32", "Name"}), 3, 0,
       [](const ctb*) {
         return LE().w(40).w(qorp::kCmdQdefPAttr).w(101).w(1).w(0).w('p').w(0).w(2).w(0).w(4).b;
       }},
      {"definition query of all classes", vkrec::qdef(qorp::kCmdQdefClass, 0, nullptr, 0, {}), 3, 0,
       [](const ctb*) {
         return LE().w(40).w(qorp::kCmdQdefClass).w(101).w(0).w(0).w(0).w(0).w(0).w(0).w(0).b;
       }},
      {"query event", vkrec::query_event(55), 11, 0xA0,
       [](const ctb*) {
         return LE().w(32).w(qorp::kCmdQueryEvent).w(101).w(55).w(0).w('d').w(0).w(0).b;
       }},
      {"unregister", vkrec::unregister(56), 8, 0x20,
       [](const ctb*) { return LE().w(24).w(qorp::kCmdUnregEvent).w(101).w(56).w(0).w(0).b; }},
      {"validate handles: two classes on this node, one unknown",
       vkrec::validate_handles({h, unknown, host, h}), 9, 0x20,
       [&](const ctb*) {
         return LE()
             .w(160)
             .w(qorp::kCmdValidateHandles)
             .w(101)
             .w(1)
             .handle(unknown)
             .w(2)
             .h(uint16_t(node_number_SR))
             .h(100)
             .w(0x2000)
             .w(2)
             .w(56)
             .w(56)
             .h(0x4001)
             .h(0)
             .w(2)
             .handle(h)
             .handle(h)
             .w(0)
             .h(uint16_t(node_number_SR))
             .h(20)
             .w(0x2000)
             .w(1)
             .w(32)
             .w(32)
             .h(0x4001)
             .h(0)
             .w(1)
             .handle(host)
             .b;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ctb*> blocks = format({c.record});
    ASSERT_EQ(blocks.size(), 1u);
    ctb* b = blocks[0];
    EXPECT_EQ(b->kind, c.kind);
    EXPECT_EQ(b->flags & ~(CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED | CTB_F_SCOPE_MASK | CTB_F_CLIENT),
              c.marks);
    ASSERT_NE(b->cmd_buf, nullptr);
    EXPECT_EQ(b->cmd_buf->kind, XCB_MCMDLST);
    EXPECT_EQ(slot(b, 0), c.expected(b));
    Core::release(blocks);
  }
}

TEST(Formatting, SelectionRequestsCarryTheirSelectionBuffers) {
  std::string prefix = locator_prefix();
  std::vector<ctb*> blocks = format(
      {vkrec::register_select("ZOV.Test", "Int32 > 0", "QuantityU32 > 1", nullptr, {}, 0, 3)});
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0]->cmd_buf->slots_used, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(blocks[0], 1).data())),
            prefix + " && (Int32 > 0)");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(blocks[0], 2).data())), "Int32 > 0");
  Core::release(blocks);
  blocks = format({vkrec::query_select(true, "ZOV.Test", "Name == 'a'", {"Int32"})});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0]->flags & CTB_F_FIRST_PHASE);
  ASSERT_NE(ctb_selection_buf(blocks[0]), nullptr);
  EXPECT_EQ(std::string(ctb_selection_buf(blocks[0])), prefix + " && (Name == 'a')");
  EXPECT_EQ(blocks[0]->cmd_buf->slots_used, 2) << "the selection is not sent as a command";
  Core::release(blocks);
}

}  // namespace
