// Match-set records inside the daemon, without a running qord: start and stop requests of a
// registration against the records, the manager commands they send, a refresh that waits for
// an outstanding start, a peer that goes while its start is outstanding, the answer a peer gets,
// and a manager's return.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/base_up_port.h"
#include "qord/cdb/cdb.h"
#include "qord/client/cci.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/matchset/matchset.h"
#include "qord/matchset/sami_port.h"
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_port.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_util.h"
#include "qord/spine/tests/spine_test_util.h"
#include "testing/temp_root.h"

namespace {

constexpr uint16_t kPeer = 5;

// A manager command that left for the routing queue.
struct Sent {
  uint16_t code = 0;
  uint32_t id1 = 0, id2 = 0;  // the record the manager knows it by
  bool refresh = false;
  std::string selection;
};

// An answer to a peer, as the peer side was handed it.
struct ToPeer {
  uint16_t node;
  std::vector<std::vector<uint8_t>> segments;
};
std::vector<ToPeer>* to_peer;

class MatchSetRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(env.root.dir()));
    std::error_code ec;
    std::filesystem::copy(std::string(std::getenv("QK_BUILD")) + "/stage-test", env.root.dir(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          ec);
    ASSERT_FALSE(ec) << ec.message();
    std::strcpy(cluster_id, "IW");
    init_call_tables();
    build_daemon_locale_info();
    qord_engine_init();
    qord_install_hooks({&qord_engine_hooks, &qord_rm_hooks});
    // The match-set side connected below and above as the program connects it; the peer side is
    // the fake below.
    static const base_up_port base = [] {
      base_up_port p = base_unconnected_up();
      p.free_block = eng_free_block;
      p.assign_handles = eng_assign_one;
      return p;
    }();
    static const eng_up_port eng = [] {
      eng_up_port p{};
      p.sami = cmd_sami;
      p.unsami = cmd_unsami;
      p.match_gone = sami_on_start_gone;
      p.make_sami = sami_start_for;
      p.remove_sami = sami_stop_for;
      p.unlink_at_peer = cmdu_send_rh_to_unlink_from_erl;
      p.sami_reenable = sami_re_enable_notification;
      return p;
    }();
    static const rmc_up_port rmc = [] {
      rmc_up_port p{};
      p.match_change = sami_on_match_change;
      p.match_start = sami_on_match_start;
      p.undefined = sami_undefine_not;
      return p;
    }();
    static const sami_up_port peer = {
        .peer_send =
            [](qord_domain*, uint16_t node, std::vector<std::vector<uint8_t>>&& segs) {
              to_peer->push_back({node, std::move(segs)});
            },
        .peer_node = [](const cci_conn*) { return kPeer; },
    };
    base_connect_up(&base);
    eng_connect_up(&eng);
    rmc_connect_up(&rmc);
    sami_connect_up(&peer);
    cdb_load_options opt;
    opt.write_version_file = false;
    opt.read_rm_defs = false;
    ASSERT_EQ(get_CDB_version_from_CDB("IW"), 0);
    ASSERT_EQ(cdb_read_reloc("IW", opt), 0);
    cls = cdbi_get_class_id("ZOV.Test");
    ASSERT_NE(cls, CDB_NO_CLASS);
    to_peer = &peers;
    conn.fd = -1;
    conn.domain = &cluster_domain_info[0];
  }
  void TearDown() override {
    drain();
    sami_unload();
    for (ctb* r : regs) free_ctb_check(r);
    sami_connect_up(nullptr);
    to_peer = nullptr;
    engine_unload();
    cdb_unload();
    rmc_connect_up(nullptr);
    eng_connect_up(nullptr);
    base_connect_up(nullptr);
    std::free(daemon_locale_info);
    daemon_locale_info = nullptr;
    daemon_locale_info_len = 0;
  }

  // A registration block of the test class (internal: no client session of its own).
  ctb* registration() {
    ctb* r = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_INTERNAL);
    r->class_id = cls;
    regs.push_back(r);
    return r;
  }
  // A start (with a selection) or stop request of `reg` processed on this node, from this
  // node's registration or a peer's.
  void request(ctb* reg, const char* selection, bool refresh, bool from_peer = false) {
    ctb* b = cmdu_make_sami_cmd(reg, false, -1, refresh, selection);
    if (from_peer) b->session = &conn;
  }
  // Runs what is on the routing queue: match-set requests are processed as the engine would;
  // the manager commands are taken off and returned.
  std::vector<Sent> drain() {
    std::vector<Sent> out;
    while (!qord_queue_empty(&routing_queue)) {
      for (qord_qlink* l = qord_dequeue_all(&routing_queue); l;) {
        qord_qlink* next = l->next;
        ctb* b = ctb_take_routing_element(l);
        l = next;
        if (b->kind == CTB_K_MSET_START || b->kind == CTB_K_MSET_STOP) {
          cmd_process_cmds(eng_new_elem(b));
          continue;
        }
        out.push_back(sent_of(b));
        b->pending = 0;
        b->slots[0].pending = 0;
        EXPECT_EQ(free_ctb_check(b), 1);
      }
    }
    return out;
  }
  static Sent sent_of(const ctb* b) {
    Sent s;
    s.refresh = b->flags & CTB_F_MSET_REFRESH;
    for (uint32_t i = 0; b->cmd_buf && i < b->cmd_buf->slots_used; ++i) {
      rmp::Msg m(b->cmd_buf->slots[i].buf, b->cmd_buf->slots[i].len);
      if (m.code() != rmp::kCmdMatchSetOn && m.code() != rmp::kCmdMatchSetOff) continue;
      s.code = m.code();
      m.u32(rmp::kMsId, s.id1);
      m.u32(rmp::kMsId + 4, s.id2);
      std::string_view sel;
      if (s.code == rmp::kCmdMatchSetOn && m.cstr(rmp::kMsSelect, sel)) s.selection = sel;
    }
    return s;
  }
  static std::vector<qk_resource_handle_t> handles(uint32_t n) {
    std::vector<qk_resource_handle_t> v(n);
    for (uint32_t i = 0; i < n; ++i) {
      v[i].header = 0x4000;
      v[i].id[3] = i;
    }
    return v;
  }

  SpineEnv env;
  uint16_t cls = CDB_NO_CLASS;
  cci_conn conn{};
  std::vector<ctb*> regs;
  std::vector<ToPeer> peers;
};

TEST_F(MatchSetRecords, ARefreshWaitsForTheOutstandingStartAndThenReplacesTheRecord) {
  ctb* reg = registration();
  request(reg, "Name == 'r1'", false);
  std::vector<Sent> first = drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].code, rmp::kCmdMatchSetOn);
  EXPECT_FALSE(first[0].refresh);
  EXPECT_EQ(first[0].selection, "Name == 'r1'");

  // The refresh comes before the manager answered the start: nothing is sent yet.
  request(reg, "Name == 'r1'", true);
  EXPECT_TRUE(drain().empty());
  ASSERT_EQ(sami_records_of(cls).size(), 1u);

  // The answer lets it run: the first match set is stopped and a refresh started in its place.
  std::vector<qk_resource_handle_t> hs = handles(2);
  sami_match_rsp(first[0].id1, first[0].id2, hs.data(), 2, SAMI_C_FIRST, SAMI_E_NONE, nullptr, 0,
                 0);
  std::vector<Sent> then = drain();
  ASSERT_EQ(then.size(), 2u);
  EXPECT_EQ(then[0].code, rmp::kCmdMatchSetOff);
  EXPECT_EQ(then[0].id1, first[0].id1);
  EXPECT_EQ(then[0].id2, first[0].id2);
  EXPECT_EQ(then[1].code, rmp::kCmdMatchSetOn);
  EXPECT_TRUE(then[1].refresh);
  std::vector<sami_rec*> recs = sami_records_of(cls);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]->index, then[1].id1);
  EXPECT_EQ(recs[0]->seq, then[1].id2);

  // A stop while the refresh is outstanding also waits, then stops what the answer started.
  request(reg, nullptr, false);
  EXPECT_TRUE(drain().empty());
  sami_match_rsp(then[1].id1, then[1].id2, nullptr, 0, SAMI_C_REFRESH, SAMI_E_NONE, nullptr, 0, 0);
  std::vector<Sent> stop = drain();
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].code, rmp::kCmdMatchSetOff);
  EXPECT_EQ(stop[0].id1, then[1].id1);
  EXPECT_TRUE(sami_records_of(cls).empty());

  // An answer for a record that is gone (or a reused slot) changes nothing.
  sami_match_rsp(then[1].id1, then[1].id2, hs.data(), 2, SAMI_C_NEW, SAMI_E_NONE, nullptr, 0, 0);
  EXPECT_TRUE(drain().empty());
}

TEST_F(MatchSetRecords, APeersRequestIsTakenAndItsMatchSetAnsweredInSegments) {
  ctb* reg = registration();
  request(reg, "Name != 'x'", false, true);
  std::vector<Sent> s = drain();
  ASSERT_EQ(s.size(), 1u);
  // The peer hears first that its request was taken.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].node, kPeer);
  ASSERT_EQ(peers[0].segments.size(), 1u);
  EXPECT_EQ(qk::get_h32(peers[0].segments[0].data() + 48 + 12), SAMI_C_TAKEN);

  std::vector<qk_resource_handle_t> hs = handles(450);
  sami_match_rsp(s[0].id1, s[0].id2, hs.data(), 450, SAMI_C_FIRST, SAMI_E_NONE, nullptr, 0x11,
                 0x22);
  ASSERT_EQ(peers.size(), 2u);
  const auto& segs = peers[1].segments;
  ASSERT_EQ(segs.size(), 3u);
  const uint16_t per[] = {200, 200, 50};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(qk::get_h16(segs[i].data() + 30), per[i]) << i;
  // The answer names the peer's registration and the reporting node.
  const uint8_t* rec = segs[0].data() + 48;
  EXPECT_EQ(qk::get_h32(rec + 0), SAMI_E_NONE);
  EXPECT_EQ(qk::get_h32(rec + 4), reg->trk_index);
  EXPECT_EQ(qk::get_h32(rec + 8), reg->seq);
  EXPECT_EQ(qk::get_h32(rec + 12), SAMI_C_FIRST);
  EXPECT_EQ(qk::get_h32(rec + 16), 0x11u);
  EXPECT_EQ(qk::get_h32(rec + 20), 0x22u);

  // A manager's error text goes along, cut to what an answer carries, and no handles with it.
  std::string text(5000, 'e');
  sami_match_rsp(s[0].id1, s[0].id2, hs.data(), 3, SAMI_C_NEW, SAMI_E_ENUMERATE, text.c_str(), 0,
                 0);
  ASSERT_EQ(peers.size(), 3u);
  ASSERT_EQ(peers[2].segments.size(), 1u);
  EXPECT_EQ(peers[2].segments[0].size(), 72u + SAMI_MAX_TEXT);
  EXPECT_EQ(qk::get_h16(peers[2].segments[0].data() + 30), 0);
}

TEST_F(MatchSetRecords, APeerThatGoesLeavesNoMatchSetBehind) {
  ctb* answered = registration();
  ctb* waiting = registration();
  ctb* local = registration();
  request(answered, "Name == 'a'", false, true);
  request(waiting, "Name == 'w'", false, true);
  request(local, "Name == 'l'", false);
  std::vector<Sent> s = drain();
  ASSERT_EQ(s.size(), 3u);
  sami_match_rsp(s[0].id1, s[0].id2, nullptr, 0, SAMI_C_FIRST, SAMI_E_NONE, nullptr, 0, 0);
  ASSERT_EQ(drain().size(), 0u);
  peers.clear();

  // The answered record is stopped at once; the waiting one is kept until its answer comes.
  sami_clean_up(&cluster_domain_info[0], kPeer);
  std::vector<Sent> gone = drain();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].code, rmp::kCmdMatchSetOff);
  EXPECT_EQ(gone[0].id1, s[0].id1);
  ASSERT_EQ(sami_records_of(cls).size(), 2u);

  // Its answer stops what it started and removes it; the peer is told nothing.
  std::vector<qk_resource_handle_t> hs = handles(4);
  sami_match_rsp(s[1].id1, s[1].id2, hs.data(), 4, SAMI_C_FIRST, SAMI_E_NONE, nullptr, 0, 0);
  std::vector<Sent> late = drain();
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].code, rmp::kCmdMatchSetOff);
  EXPECT_EQ(late[0].id1, s[1].id1);
  EXPECT_TRUE(peers.empty());
  // This node's own registration keeps its match set.
  std::vector<sami_rec*> left = sami_records_of(cls);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->index, s[2].id1);

  // A record that is still waiting and whose start was refused goes without a stop.
  ctb* refused = registration();
  request(refused, "Name == 'n'", false, true);
  std::vector<Sent> r = drain();
  ASSERT_EQ(r.size(), 1u);
  sami_clean_up(&cluster_domain_info[0], kPeer);
  sami_match_rsp(r[0].id1, r[0].id2, nullptr, 0, SAMI_C_FIRST, SAMI_E_ENUMERATE, nullptr, 0, 0);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(sami_records_of(cls).size(), 1u);
}

TEST_F(MatchSetRecords, AManagerThatComesBackIsAskedAgainExceptForTheClassNotOnTheNode) {
  struct Case {
    const char* selection;
    uint32_t error;  // of the first start's answer
    bool asked_again;
  };
  const Case cases[] = {
      {"Name == 'started'", SAMI_E_NONE, true},
      {"Name == 'refused'", SAMI_E_ENUMERATE, true},
      {"Name == 'elsewhere'", SAMI_E_NOT_ON_NODE, false},
  };
  for (const Case& c : cases) request(registration(), c.selection, false);
  std::vector<Sent> s = drain();
  ASSERT_EQ(s.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    sami_match_rsp(s[i].id1, s[i].id2, nullptr, 0, SAMI_C_FIRST, cases[i].error, nullptr, 0, 0);
  ASSERT_TRUE(drain().empty());

  sami_re_enable_notification(cdbi_class(cls));
  std::vector<Sent> again = drain();
  std::vector<std::string> want, got;
  for (const Case& c : cases)
    if (c.asked_again) want.push_back(c.selection);
  for (const Sent& a : again) {
    EXPECT_EQ(a.code, rmp::kCmdMatchSetOn);
    // The same records, started again as refreshes.
    EXPECT_TRUE(a.refresh) << a.selection;
    got.push_back(a.selection);
  }
  EXPECT_EQ(got, want);
  for (sami_rec* r : sami_records_of(cls)) {
    bool elsewhere = std::string(r->selection) == "Name == 'elsewhere'";
    EXPECT_EQ((r->flags & (SAMI_F_STARTED | SAMI_F_FAILED)) != 0, elsewhere) << r->selection;
    EXPECT_EQ((r->flags & SAMI_F_REFRESH) != 0, !elsewhere) << r->selection;
  }
}

}  // namespace
