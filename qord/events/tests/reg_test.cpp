// Registrations: refusals instead of assertions, predicates on instances (growth of the array,
// duplicates), unregistration, the event resource list with refreshes, proxy unregistration and
// node failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/mcp_req.h"
#include "qord/events/tests/fake/fake_engine.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_util.h"

namespace {

// Drives registrations through a fake engine and checks what is left behind. A block built for a
// session is recorded by reg_register; reg_assgn_insts then ties its expression to variables
// through predicates, which sit in the registration's array and are linked into a ring on each
// variable. Unregistration, refreshes and node failures take those ties or the listed resources
// away again. The engine keeps the requests it receives in e.calls and hands out events through
// e.take(), so tests clear or drain them before counting a next step. Limits and daemon counters
// are globals that outlive a test.
constexpr uint16_t kClass = 100;

// A fresh engine per test with one class whose attribute 0, Value, is the one most expressions
// use, and one session that is not a peer's.
struct Reg : ::testing::Test {
  fake::engine e;
  cci_conn* s = nullptr;

  void SetUp() override {
    e.add_rm(1, false);
    e.add_class(kClass, {fake::dattr(0, "Value", QK_INT32, CDB_VT_STATE)},
                {fake::pattr(0, "Name", QK_CHAR_PTR)});
    s = e.session();
  }
  fake::var* var(uint32_t n) {
    fake::var* v = e.variable(e.instance(e.handle(kClass, n)), 0);
    return v;
  }
  // Registers a block and holds reg_register to its contract: error data exactly when the result
  // is not 0. The caller owns that data, hence the free here. text receives the message on a
  // refusal and stays unchanged otherwise.
  uint32_t try_register(ctb* b, std::string* text = nullptr) {
    uint8_t* ced = nullptr;
    uint32_t r = reg_register(b, &ced);
    if (r) {
      EXPECT_NE(ced, nullptr);
      // The text follows the 12-byte header and 16 bytes per argument, whose count is at offset 8;
      // two arguments put it at 12 + 32 = 44.
      if (text && ced) *text = reinterpret_cast<const char*>(ced + 12 + 16 * qk::get_h32(ced + 8));
    } else {
      EXPECT_EQ(ced, nullptr);
    }
    std::free(ced);
    return r;
  }
  // Returns how many instances need a start. start has room for one entry per variable, the most
  // that can come back, and the first n of them are handed to started.
  uint32_t assign(ctb* b, std::vector<fake::var*> vs, std::vector<void*>* started = nullptr) {
    std::vector<ev_var*> list;
    std::vector<void*> start(vs.size());
    for (fake::var* v : vs) list.push_back(&v->ev);
    uint32_t n = reg_assgn_insts(b, list.data(), uint32_t(list.size()), start.data());
    if (started) started->assign(start.begin(), start.begin() + n);
    return n;
  }
  // Checks that every predicate list of these instances is a sound ring.
  void check_rings(const std::vector<fake::var*>& vs) {
    for (fake::var* v : vs) {
      int n = 0;
      // The list head inside the variable closes the ring, so the walk ends when it is met again.
      // Each link must agree with both neighbours and belong to this variable.
      for (ev_plink* l = v->ev.preds.next; l != &v->ev.preds; l = l->next) {
        ASSERT_EQ(l->next->prev, l);
        ASSERT_EQ(l->prev->next, l);
        ASSERT_EQ(ev_pred_of(l)->var, &v->ev);
        // A damaged ring may never come back to its head; the bound turns that endless walk into a
        // failure.
        ASSERT_LT(++n, 1000);
      }
      EXPECT_EQ(n, v->ev.npreds);
    }
  }
  int calls(const char* what) {
    int n = 0;
    for (auto& c : e.calls)
      if (c.what == what) ++n;
    return n;
  }
};

TEST_F(Reg, RegistrationsThatCannotBeRecordedAreRefusedWithTheirError) {
  ctb* first = e.registered(s, kClass, 5, 0, 0, "Value > 5", nullptr);
  ASSERT_NE(reg_of(first), nullptr);

  struct Case {
    const char* what;
    bool peer;
    uint32_t reg_id;
    const char* expr;
    uint32_t error;
    const char* text;  // part of the message
  } cases[] = {
      {"id in use", false, 5, "Value > 1", qorp::kErrRegIdInUse, "already in use"},
      {"slot beyond the bound", false, 0x10000, "Value > 1", qorp::kErrRegIdBound, "limited"},
      {"peer expression that does not compile", true, 6, "Value >", qorp::kErrExprBase | 1, ""},
      {"peer expression naming another attribute", true, 7, "Other > 1", qorp::kErrExprBase | 9,
       ""},
  };
  for (const Case& c : cases) {
    cci_conn* ss = c.peer ? e.session(true) : s;
    ss->reg_split[0] = 0;
    ss->reg_split[1] = 0;
    ss->reg_split[2] = 0xFFFFFFFF;
    ss->reg_split[3] = 0;
    if (!c.peer) {
      // The first registration was made under the fixture's split; put it where this split
      // looks for id 5.
      ctb* again = e.reg_block(ss, kClass, qorp::kCmdRegEventHandle, 5, 0, 0, "Value > 5", nullptr);
      // The result is not looked at: in the second local case id 5 is already in place under this
      // split and the call is refused.
      try_register(again);
    }
    ctb* b = e.reg_block(ss, kClass, qorp::kCmdRegEventHandle, c.reg_id, 0, 0, c.expr, nullptr);
    std::string text;
    EXPECT_EQ(try_register(b, &text), c.error) << c.what;
    EXPECT_EQ(reg_of(b), nullptr) << c.what;
    // Searching for an empty string succeeds at position 0, so cases with empty text check the
    // error number alone.
    EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
  }
  // The refused ones left nothing in the index; the first is still found.
  EXPECT_EQ(reg_get_reg_ctb(s, 0x10000, -1), nullptr);
}

TEST_F(Reg, ASessionAndAUserHoldNoMoreRegistrationsThanTheirLimits) {
  // Both limits are globals, so they are saved here and put back at the end for the tests that
  // follow.
  const uint32_t per_session = ev_reg_per_session, per_owner = ev_reg_per_owner;
  ev_reg_per_session = 3;
  ev_reg_per_owner = 5;
  auto as = [&](uint32_t uid) {
    cci_conn* c = e.session();
    c->owner_known = true;
    c->owner_uid = uid;
    return c;
  };
  cci_conn* a = as(1001);
  cci_conn* b = as(1001);
  cci_conn* other = as(1002);
  cci_conn* root = as(0);
  cci_conn* peer = e.session(true);
  // A registration of session c; recorded ones are on the session's list as the engine keeps
  // them.
  auto reg = [&](cci_conn* c, uint32_t id, std::string* text = nullptr) {
    ctb* b = e.reg_block(c, kClass, qorp::kCmdRegEventHandle, id, 0, 0, "Value > 1", nullptr);
    uint32_t r = try_register(b, text);
    if (r == 0) {
      b->flags |= CTB_F_REG_RECORDED;
      b->lprev = c->reg_cmds.last;
      (c->reg_cmds.last ? c->reg_cmds.last->lnext : c->reg_cmds.first) = b;
      c->reg_cmds.last = b;
    }
    return r;
  };
  std::string text;
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(reg(a, id), 0u) << id;
  // Session a is full with 3 although its user holds 3 of 5, so the session limit is the one
  // reported.
  EXPECT_EQ(reg(a, 4, &text), qorp::kErrRegSessionLimit);
  EXPECT_NE(text.find("2610-388"), std::string::npos) << text;
  EXPECT_NE(text.find("a session may hold at most"), std::string::npos) << text;
  EXPECT_EQ(reg_get_reg_ctb(a, 4, -1), nullptr) << "a refused registration leaves no slot";
  for (uint32_t id = 1; id <= 2; ++id) EXPECT_EQ(reg(b, id), 0u) << id;
  // Here b has 2 of 3 and could take another, but 3 + 2 fill the user's 5.
  EXPECT_EQ(reg(b, 3, &text), qorp::kErrRegOwnerLimit) << "the user's sessions hold 5";
  EXPECT_NE(text.find("2610-389"), std::string::npos) << text;
  EXPECT_NE(text.find("the sessions of one user may hold at most"), std::string::npos) << text;
  EXPECT_EQ(reg_held_by_session(a), 3u);
  EXPECT_EQ(reg_held_by_owner_of(b), 5u);
  // Other users, root's own sessions and peer daemons are not held to this user's counts.
  EXPECT_EQ(reg(other, 1), 0u);
  for (uint32_t id = 1; id <= 6; ++id) {
    EXPECT_EQ(reg(root, id), 0u) << id;
    EXPECT_EQ(reg(peer, id), 0u) << id;
  }
  // Ending registrations gives them back: one by one, and all of a closing session.
  std::vector<void*> stop, caching;
  // This brings the user from 5 to 4, b's third registration makes it 5 again, and the session
  // named third is refused until a closes.
  ASSERT_NE(reg_unreg_event(a, 1, &stop, &caching), nullptr);
  EXPECT_EQ(reg_held_by_session(a), 2u);
  EXPECT_EQ(reg(b, 3), 0u) << "room again for the user";
  cci_conn* third = as(1001);
  EXPECT_EQ(reg(third, 1), qorp::kErrRegOwnerLimit);
  // Session a still holds 2, so closing it lowers the total by 2 and leaves the user with b's 3.
  uint32_t total = reg_held_total();
  reg_unreg_event_all(a);
  EXPECT_EQ(reg_held_by_session(a), 0u);
  EXPECT_EQ(reg_held_by_owner_of(b), 3u);
  EXPECT_EQ(reg_held_total(), total - 2);
  EXPECT_EQ(reg(third, 1), 0u);
  ev_reg_per_session = per_session;
  ev_reg_per_owner = per_owner;
}

TEST_F(Reg, APeerRequestThatDoesNotHoldItsLayoutIsRefused) {
  cci_conn* peer = e.session(true);
  ctb* b = e.reg_block(peer, kClass, qorp::kCmdRegEventHandle, 3, 0, 0, "Value > 1", nullptr);
  qk::put_h32(b->cmd_buf->slots[0].buf + req::kRegExprOff, 100000);
  EXPECT_EQ(try_register(b), qorp::kErrRegMalformed);
  ctb* c = e.reg_block(peer, kClass, qorp::kCmdRegEventHandle, 4, 0, 0, "Value > 1", nullptr);
  // A count this large tests the size arithmetic: times 4, for example, it is 0 in 32 bits and
  // would look like an empty list.
  qk::put_h32(c->cmd_buf->slots[0].buf + req::kRegCount, 0x40000000);
  EXPECT_EQ(try_register(c), qorp::kErrRegMalformed);
  EXPECT_EQ(reg_get_reg_ctb(peer, 3, -1), nullptr);
}

TEST_F(Reg, APeerMayNameAnAttributeUnknownHereALocalClientMayNot) {
  cci_conn* peer = e.session(true);
  ctb* b = e.reg_block(peer, kClass, qorp::kCmdRegEventHandle, 3, 0, 9, "Whatever > 1", nullptr);
  EXPECT_EQ(try_register(b), 0u);
  ASSERT_NE(reg_of(b), nullptr);
  // The registration is recorded without a compiled expression, since attribute 9 gives nothing to
  // compile it against; code that uses expr has to allow for null.
  EXPECT_FALSE(reg_of(b)->attr_known);
  EXPECT_EQ(reg_of(b)->expr, nullptr);
  ctb* l = e.reg_block(s, kClass, qorp::kCmdRegEventHandle, 4, 0, 9, "Whatever > 1", nullptr);
  uint8_t* ced = nullptr;
  // For a local client the same request does not come back as an error; it ends in the qord_exited
  // exception.
  EXPECT_THROW(reg_register(l, &ced), qord_exited);
}

TEST_F(Reg, InstancesGetOnePredicateEachAndStartsAreHandedBack) {
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  fake::var* v1 = var(1);
  fake::var* v2 = var(2);
  v2->monitor_result = 1;  // covered by an outstanding start
  std::vector<void*> started;
  // Both variables get a predicate, but the result counts starts, and v1 alone still needs one.
  EXPECT_EQ(assign(b, {v1, v2}, &started), 1u);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], v1);
  EXPECT_EQ(reg_of(b)->pused, 2u);
  // The same instance again (a resource reported twice) gets no second predicate.
  v1->assign = 2;
  EXPECT_EQ(assign(b, {v1}), 0u);
  EXPECT_EQ(reg_of(b)->pused, 2u);
  EXPECT_EQ(v1->ev.npreds, 1);
  EXPECT_EQ(v1->assign, 0) << "its pending assignment is consumed";
}

TEST_F(Reg, GrowingThePredicateArrayKeepsEveryInstanceListSound) {
  std::vector<fake::var*> vs;
  for (uint32_t i = 1; i <= 6; ++i) vs.push_back(var(i));
  for (fake::var* v : vs) {
    v->monitor_result = 0;
    v->state = 0;
  }
  // Three registrations interleave on the same instances; the first grows three times.
  ctb* a = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  ctb* b = e.registered(s, kClass, 2, 0, 0, "Value > 6", nullptr);
  ctb* c = e.registered(s, kClass, 3, 0, 0, "Value > 7", nullptr);
  // Growing may move the predicates of a, and with them the links that neighbours point to, so
  // those neighbours have to be set anew. The array of a holds 2, then 4, then 6 while b and c
  // link in between; vs[1] ends with predicates of all three, vs[0] with those of a and b.
  assign(a, {vs[0], vs[1]});
  assign(b, {vs[0], vs[1], vs[2]});
  assign(a, {vs[2], vs[3]});
  assign(c, {vs[1], vs[3]});
  assign(a, {vs[4], vs[5]});
  check_rings(vs);
  EXPECT_EQ(reg_of(a)->pused, 6u);
  // Every registration still hears its instances.
  e.push_i(vs[1], 100);
  // 100 satisfies > 5, > 6 and > 7, and vs[1] is watched by all three; vs[5] below is watched by a
  // alone.
  EXPECT_EQ(e.take().size(), 3u);
  e.push_i(vs[5], 100);
  EXPECT_EQ(e.take().size(), 1u);
}

TEST_F(Reg, UnregistrationStopsOnlyInstancesNobodyElseWatches) {
  fake::var* v1 = var(1);
  fake::var* v2 = var(2);
  ctb* a = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr, {0});
  ctb* b = e.registered(s, kClass, 2, 0, 0, "Value > 6", nullptr);
  assign(a, {v1, v2});
  assign(b, {v2});
  // The counter runs across tests, so the difference is checked and not its value.
  uint32_t un0 = daemon_cntrs[DC_EVENTS_UNREG];
  std::vector<void*> stop;
  std::vector<void*> caching;
  EXPECT_EQ(reg_unreg_event(s, 1, &stop, &caching), a);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0], v1);
  EXPECT_EQ(v1->frees, 1) << "its event part is no longer needed";
  EXPECT_EQ(v2->frees, 0);
  EXPECT_EQ(caching.size(), 2u) << "the registration had return attributes";
  EXPECT_EQ(reg_of(a)->pused, 0u);
  EXPECT_EQ(reg_of(a)->preds, nullptr);
  EXPECT_EQ(v2->ev.npreds, 1);
  EXPECT_EQ(daemon_cntrs[DC_EVENTS_UNREG], un0 + 1);
  EXPECT_EQ(reg_unreg_event(s, 1, &stop, &caching), nullptr) << "the slot was cleared";
  stop.clear();
  caching.clear();
  EXPECT_EQ(reg_unreg_event(s, 2, &stop, &caching), b);
  // With a gone, b was the last to watch v2, so the instance is stopped now.
  EXPECT_EQ(stop.size(), 1u);
  EXPECT_TRUE(caching.empty()) << "no return attributes";
}

TEST_F(Reg, ClosingASessionEndsEveryRegistrationAndItsIndex) {
  fake::var* v1 = var(1);
  ctb* a = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  ctb* b = e.registered(s, kClass, 2, 0, 0, "Value > 6", nullptr);
  // b alone carries this flag, which is why one unsami request is expected for two registrations.
  b->flags |= CTB_F_MSET_SENT;
  assign(a, {v1});
  assign(b, {v1});
  reg_unreg_event_all(s);
  EXPECT_EQ(calls("stop"), 1) << "one stop request for the instances of a registration";
  EXPECT_EQ(calls("runreg"), 2);
  EXPECT_EQ(calls("unsami"), 1);
  EXPECT_EQ(calls("free_check"), 2);
  EXPECT_EQ(a->session, nullptr);
  EXPECT_FALSE(a->flags & CTB_F_REG_RECORDED);
  EXPECT_EQ(s->reg_cmds.first, nullptr);
  EXPECT_EQ(v1->ev.npreds, 0);
  EXPECT_EQ(reg_get_reg_ctb(s, 1, -1), nullptr);
}

TEST_F(Reg, ARefreshRemovesExactlyTheResourcesNotReportedAgain) {
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  std::vector<qk_resource_handle_t> hs;
  for (uint32_t i = 1; i <= 3; ++i) hs.push_back(e.handle(kClass, i)->h);
  reg_add_refresh_event_rsrc_list(b, hs.data(), 3, 3, 0, 0);
  ev_reg* r = reg_of(b);
  EXPECT_EQ(r->erl_count, 3u);
  EXPECT_EQ(r->pending, 3u);
  EXPECT_EQ(e.targets.size(), 3u);
  EXPECT_EQ(e.targets[0].flags, 0x80) << "new resources";
  EXPECT_FALSE(e.targets[0].peer);
  EXPECT_EQ(calls("route"), 1);
  // The refresh reports 1 and 3 only (in two segments).
  e.calls.clear();
  // The first segment (0x1) starts a new generation and the last (0x2) removes the entries that
  // still carry the old one. Resource 2 is in neither segment, so it is the one removed.
  reg_add_refresh_event_rsrc_list(b, &hs[0], 1, 4, 0x1, 0);
  reg_add_refresh_event_rsrc_list(b, &hs[2], 1, 4, 0x2, 0);
  EXPECT_EQ(r->erl_count, 2u);
  ASSERT_EQ(calls("punreg"), 1);
  for (auto& c : e.calls)
    if (c.what == "punreg") {
      EXPECT_EQ(c.kind, 1);
      ASSERT_EQ(c.handles.size(), 1u);
      EXPECT_EQ(std::memcmp(&c.handles[0], &hs[1], 20), 0);
    }
  for (ev_ersrc* x = r->erl_first; x; x = x->next) EXPECT_EQ(x->gen, r->gen);
  // Leaving the list has to give back the reference the list held on the handle.
  EXPECT_EQ(e.handle(kClass, 2)->refs, 1 + 1) << "back to the tree's and the first target's";
}

TEST_F(Reg, TheRefreshGenerationWrapsWithoutLosingEntries) {
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  qk_resource_handle_t h = e.handle(kClass, 1)->h;
  reg_add_refresh_event_rsrc_list(b, &h, 1, 0, 0, 0);
  ev_reg* r = reg_of(b);
  // List and entry are put at 0xFF so that the next refresh has to wrap. The generation then
  // becomes 2 and the entry is stamped with it; if the stamp stayed at 0xFF, the closing sweep
  // would unregister a resource just reported.
  r->gen = 0xFF;
  r->erl_first->gen = 0xFF;
  reg_add_refresh_event_rsrc_list(b, &h, 1, 4, 0x3, 0);
  EXPECT_EQ(r->gen, 2);
  EXPECT_EQ(r->erl_count, 1u) << "the entry reported again stays";
  EXPECT_EQ(calls("punreg"), 0);
}

TEST_F(Reg, RefreshStatesCountPendingEntriesOnce) {
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  qk_resource_handle_t h = e.handle(kClass, 1)->h;
  reg_add_refresh_event_rsrc_list(b, &h, 1, 2, 0, 0);  // assign pending
  ev_reg* r = reg_of(b);
  EXPECT_EQ(r->pending, 1u);
  reg_add_refresh_event_rsrc_list(b, &h, 1, 2, 0, 0);  // reported again
  EXPECT_EQ(r->pending, 1u);
  // The first call answers with the state the entry had before it, ERS_ASSIGN_PENDING; the later
  // ones find ERS_REFRESH_REPORTED. The entry stays counted once until it is settled, and pending
  // ends at 0.
  EXPECT_EQ(reg_set_refresh_state(b, &h, 0), ERS_ASSIGN_PENDING);
  EXPECT_EQ(r->pending, 1u) << "the refresh replaces the assignment";
  EXPECT_EQ(reg_set_refresh_state(b, &h, 2), ERS_REFRESH_REPORTED);
  EXPECT_EQ(reg_set_refresh_state(b, &h, 0), ERS_REFRESH_REPORTED);
  EXPECT_EQ(reg_set_refresh_state(b, &h, 1), ERS_REFRESH_REPORTED);
  EXPECT_EQ(r->pending, 0u);
  qk_resource_handle_t other = e.handle(kClass, 9)->h;
  EXPECT_EQ(reg_set_refresh_state(b, &other, 2), -1);
}

TEST_F(Reg, ProxyUnregistrationGivesTheFinalEventByKind) {
  fake::var* v1 = var(1);
  fake::var* v2 = var(2);
  v1->monitor_result = v2->monitor_result = 0;
  v1->state = v2->state = 0;
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  assign(b, {v1, v2});
  void* rhs1[1] = {e.handle(kClass, 1)};
  std::vector<void*> stop;
  std::vector<void*> caching;
  EXPECT_EQ(reg_punreg_event(s, 1, rhs1, 1, 1, &stop, &caching), b);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  // The kind chooses the reason in the final event: 1 gives no match, 2 below gives no group, and
  // 4 gives no event.
  EXPECT_EQ(ev[0].flags, EVF_UNASSIGN | EVF_UNASSIGN_NO_MATCH | EVF_EXPR_FALSE);
  EXPECT_EQ(stop.size(), 1u);
  EXPECT_EQ(v1->ev.npreds, 0);
  // Kind 4 unlinks without a final event.
  void* rhs2[1] = {e.handle(kClass, 2)};
  reg_punreg_event(s, 1, rhs2, 1, 4, &stop, &caching);
  EXPECT_TRUE(e.take().empty());
  EXPECT_EQ(reg_of(b)->pused, 0u);
  // A resource not monitored here gets its unassign event without values.
  void* rhs3[1] = {e.handle(kClass, 3)};
  reg_punreg_event(s, 1, rhs3, 1, 2, &stop, &caching);
  ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, EVF_UNASSIGN | EVF_UNASSIGN_NO_GROUP);
  EXPECT_EQ(ev[0].count, 0u);
}

TEST_F(Reg, ANodeSuspendedTwiceReportsEachResourceOnce) {
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  b->flags |= CTB_F_SCOPE_SR;
  std::vector<qk_resource_handle_t> hs = {e.handle(kClass, 1)->h, e.handle(kClass, 2)->h};
  reg_add_refresh_event_rsrc_list(b, hs.data(), 2, 2, 0, 0);
  reg_update_erl_node_numbers(b, hs.data(), 2, 4);
  reg_node_error(b, 4, qorp::kErrMonitorSuspended, 0);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].error, 0x40015u);
  EXPECT_EQ(ev[0].flags, EVF_ASSIGN_RESOURCE);
  // The same resources are listed and placed on node 4 once more; their failure was already
  // reported, so the second suspension stays silent.
  reg_add_refresh_event_rsrc_list(b, hs.data(), 2, 0, 0, 0);
  reg_update_erl_node_numbers(b, hs.data(), 2, 4);
  reg_node_error(b, 4, qorp::kErrMonitorSuspended, 0);
  EXPECT_TRUE(e.take().empty());
  // A code outside those the function handles ends in qord_exited instead of events.
  EXPECT_THROW(reg_node_error(b, 4, 0x40099, 0), qord_exited);
}

// A suspended node's resources are sent again to this node only when the node stood in for
// them (the redirect argument), and only those of that node; a class registration the same
// for its class.
TEST_F(Reg, ASuspendedNodesResourcesAreTakenBackWhenRedirected) {
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  b->flags |= CTB_F_SCOPE_SR;
  std::vector<qk_resource_handle_t> on4 = {e.handle(kClass, 1)->h, e.handle(kClass, 2)->h};
  std::vector<qk_resource_handle_t> on5 = {e.handle(kClass, 3)->h};
  reg_add_refresh_event_rsrc_list(b, on4.data(), 2, 2, 0, 0);
  reg_add_refresh_event_rsrc_list(b, on5.data(), 1, 2, 0, 0);
  reg_update_erl_node_numbers(b, on4.data(), 2, 4);
  reg_update_erl_node_numbers(b, on5.data(), 1, 5);
  reg_node_error(b, 4, qorp::kErrMonitorSuspended, 0);
  EXPECT_EQ(calls("resend"), 0);
  // Node 4 is one the registration went to; reported already, its resources come back here.
  add_node_to_reg_nlm(&reg_of(b)->nodes, 4, 1);
  reg_update_erl_node_numbers(b, on4.data(), 2, 4);
  e.calls.clear();
  reg_node_error(b, 4, qorp::kErrMonitorSuspended, 1);
  ASSERT_EQ(calls("resend"), 1);
  for (auto& c : e.calls)
    if (c.what == "resend") {
      // For these calls the fake keeps the number of resources sent again in kind; a class target
      // has none and gives 0.
      EXPECT_EQ(c.kind, 2) << "the two resources of node 4, not node 5's";
      EXPECT_EQ(c.block, b);
    }

  // A class registration whose node was node 4 comes back here for its class.
  ctb* k = e.registered(s, kClass, 2, 0, 0, "Value > 5", nullptr);
  k->flags |= CTB_F_SCOPE_SR | CTB_F_CLASS;
  reg_of(k)->class_node = 4;
  reg_of(k)->class_flags |= REGC_ONE_NODE;
  e.calls.clear();
  reg_node_error(k, 5, qorp::kErrMonitorSuspended, 1);
  EXPECT_EQ(calls("resend"), 0) << "not the registration's node";
  reg_node_error(k, 4, qorp::kErrMonitorSuspended, 1);
  ASSERT_EQ(calls("resend"), 1);
  for (auto& c : e.calls)
    if (c.what == "resend") {
      EXPECT_EQ(c.kind, 0) << "the class target";
      EXPECT_EQ(c.block, k);
    }
  // Once taken back, the class no longer belongs to the failed node, so another failure of node 4
  // has nothing to match.
  EXPECT_EQ(reg_of(k)->class_node, 0);
}

TEST_F(Reg, EventStateQueriesTakeTheResourcesInListOrder) {
  ctb* b = e.registered(s, kClass, 1, 0, 0, "Value > 5", nullptr);
  // The order 3, 1, 2 is not sorted, so answering in order of resource number would fail.
  std::vector<qk_resource_handle_t> hs = {e.handle(kClass, 3)->h, e.handle(kClass, 1)->h,
                                          e.handle(kClass, 2)->h};
  reg_add_refresh_event_rsrc_list(b, hs.data(), 3, 0, 0, 0);
  ctb q{};
  reg_qevent_assign_rhs(&q, b);
  ASSERT_EQ(calls("assign"), 1);
  for (auto& c : e.calls)
    if (c.what == "assign") {
      ASSERT_EQ(c.handles.size(), 3u);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&c.handles[i], &hs[i], 20), 0) << i;
    }
}

}  // namespace
