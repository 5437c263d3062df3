// Segments from a peer whose join this daemon has not been told of yet. Each member of the peer
// group hears of an approved join on its own, so the joining daemon (or a member that heard
// first) may send before this one knows the node is reachable; the messaging layer has
// acknowledged those segments already. They must be taken in, in their order, once the node
// joins, and never taken in from a node that is not of the domain or left instead.
//
// The message used is one of an unknown type: taking it in logs 2610-218 with its type and
// node, which is what the test watches for.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/di/di_image.h"
#include "qord/domain/dcfg.h"
#include "qord/peer/pci/peer.h"
#include "qord/peer/wire/pseg.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/tests/spine_test_util.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::write_file;

constexpr uint8_t kUnknownType = 9;

dtab::Entry node(uint64_t id, uint16_t number, std::string name) {
  dtab::Entry e;
  e.node_id = id;
  e.number = number;
  e.names = {std::move(name)};
  e.seq = 1;
  return e;
}

// Segment `number` of `count` of one message of an unknown type.
std::vector<uint8_t> segment(uint32_t msg_id, uint16_t number, uint16_t count) {
  peer::SegHdr h;
  h.type = kUnknownType;
  h.msg_id = msg_id;
  h.incarnation = 0x77;
  h.index = 1;
  h.number = number;
  h.count = count;
  std::vector<uint8_t> s(peer::kSegHdr, 0);
  peer::put_seg_hdr(s.data(), h);
  return s;
}

// What the message of an unknown type from a node logs when it is taken in.
std::string taken_in(uint32_t node) {
  char b[64];
  std::snprintf(b, sizeof b, "Error data %u %u 0.", unsigned(kUnknownType), unsigned(node));
  return b;
}

class HeldSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    init_misc();
    node_ID = 0x1002;
    std::snprintf(cluster_id, sizeof cluster_id, "dom1");
    qord_flags = QF_MODE_SR;
    dtab::Table t;
    t.type = dtab::kTypeSharedRsrc;
    t.seq = 1;
    t.entries = {node(0x1002, 1, "me"), node(0x7, 2, "b"), node(0x8, 3, "c")};
    std::vector<uint8_t> img = dtab::build_image(t);
    ASSERT_TRUE(write_file(env.root("/var/qk/dom1/cfg/qkqor.srcntbl"),
                           std::string(img.begin(), img.end())));
    dcfg_init_sr_domain();
    ASSERT_NE(dcfg_entry_by_number(DCFG_SR, 2), nullptr);
    // Group services decides which peers are reachable.
    qord_flags |= QF_GS_CONNECTED;
  }
  void TearDown() override {
    for (uint32_t n : {2u, 3u, 9u}) pci_drop_held(n);
    dcfg_unload();
    qord_flags = 0;
  }
  // Runs fn and gives what it logged.
  template <class F>
  std::string logged(F fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
  SpineEnv env;
};

TEST_F(HeldSegments, APeersSegmentsBeforeItsJoinAreTakenInWhenItJoinsInTheirOrder) {
  // Both segments of a message arrive before this daemon hears of node 2's join: nothing is
  // taken in yet.
  std::string out = logged([] {
    pci_take_segment(DCFG_SR, 2, segment(5, 1, 2));
    pci_take_segment(DCFG_SR, 2, segment(5, 2, 2));
  });
  EXPECT_EQ(out.find("2610-218"), std::string::npos) << out;
  // The join: the message is put together from both, in the order they came.
  out = logged([] { pci_node_joined(2, 3, false); });
  EXPECT_NE(out.find(taken_in(2)), std::string::npos) << out;
  // Nothing is left over to be taken in again; later segments go straight through.
  out = logged([] { pci_take_segment(DCFG_SR, 2, segment(6, 1, 1)); });
  EXPECT_NE(out.find(taken_in(2)), std::string::npos) << out;
  EXPECT_EQ(out.find(taken_in(2)), out.rfind(taken_in(2))) << out;
}

TEST_F(HeldSegments, WhatIsNeverTakenIn) {
  struct Case {
    const char* what;
    uint32_t node;
    bool group_services;  // group services decides reachability
    bool leaves_first;    // the node's failure leave comes before any join
  } cases[] = {
      {"a node not in the domain's table", 9, true, false},
      {"a node that left instead of joining", 3, true, true},
      {"without group services, from a node the messaging layer has not found", 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.group_services) qord_flags &= ~QF_GS_CONNECTED;
    std::string out = logged([&] {
      pci_take_segment(DCFG_SR, c.node, segment(7, 1, 1));
      if (c.leaves_first) pci_drop_held(c.node);
      pci_node_joined(c.node, 3, false);
    });
    EXPECT_EQ(out.find("2610-218"), std::string::npos) << out;
    qord_flags |= QF_GS_CONNECTED;
    if (dcfg_entry* e = dcfg_entry_by_number(DCFG_SR, c.node)) e->status = 0;
  }
}

}  // namespace
