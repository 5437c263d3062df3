#include "platform/rmf/core/rm_verupd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;

const RMVerObject kObjects[] = {
    {RM_VEROBJ_CLASS, 3, "ZOV.Toy"},
    {RM_VEROBJ_FILE, 6, "/var/qk/%1$s/toy.lst"},
    {RM_VEROBJ_CLASS, 8, "ZOV.Other"},
};
const uint32_t kZero = 0;
const RMPersAttrDefs kClassRows[] = {{"Variety", QK_UINT32, nullptr, &kZero, 1, 0, 0x2, 0},
                                     {"Limit", QK_UINT32, nullptr, &kZero, 1, 0, 0x2, 0}};
const RMPersAttrDefs kResRows[] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0, 0x2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, 0x2, 0},
    {"Count", QK_INT32, nullptr, nullptr, 0, 0, 0x2, 0},
};

qk_resource_handle_t handle(uint32_t n) {
  qk_resource_handle_t h;
  cu_gen_resource_handle_ext_1(&h, 1, 2, 3, n, 0xffff, 100, 0);
  return h;
}

struct Buf {
  void* p = nullptr;
  unsigned n = 0;
  ~Buf() { std::free(p); }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(p); }
};

int errnoOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RMOperError& e) {
    return e.getErrno();
  }
  return 0;
}

struct VerUpdTest : ::testing::Test {
  qk::testing::TempRoot root;

  // A configuration whose class tables exist (as a defining node has them).
  std::unique_ptr<RMVerUpd> make(const char* id, bool tables = true) {
    std::unique_ptr<RMVerUpd> u(new RMVerUpd(kObjects, 3, nullptr, id, nullptr));
    if (tables) {
      u->getTree()->closeTable(
          RMCreateClassTable(u->getTree(), "/ZOV/Toy/Class", kClassRows, 2, "Variety"));
      u->getTree()->closeTable(RMCreateResourceTable(u->getTree(), "/ZOV/Toy/Resources", kResRows,
                                                     3, "ResourceHandle", nullptr, 1));
    }
    return u;
  }
  static void addToy(RMVerUpd& u, uint32_t n, const char* name, int count) {
    qk_value_t nm, c;
    nm.val_uint64 = 0;
    nm.ptr_char = const_cast<char*>(name);
    c.val_uint64 = 0;
    c.val_int32 = count;
    RMColumn cols[] = {{"Name", QK_CHAR_PTR, nm}, {"Count", QK_INT32, c}};
    qk_resource_handle_t h = handle(n);
    u.addResource(3, &h, cols, 2, nullptr);
  }
  // Names and counts of the Toy rows, in row order.
  static std::vector<std::string> rows(RMVerUpd& u) {
    std::vector<std::string> out;
    RMBaseTable* t = u.getTree()->openServerTable("/ZOV/Toy/Resources", 1);
    for (unsigned i = 0, n = t->getRowCount(); i < n; ++i) {
      qk_value_t name, count;
      t->getRowValuesV(i, 2, "Name", &name, "Count", &count);
      out.push_back(std::string(name.ptr_char) + "=" + std::to_string(count.val_int32));
      cu_free_value_1(QK_CHAR_PTR, &name);
    }
    u.getTree()->closeTable(t);
    return out;
  }
  static uint32_t limit(RMVerUpd& u) {
    RMBaseTable* t = u.getTree()->openServerTable("/ZOV/Toy/Class", 1);
    qk_value_t v;
    t->getRowValuesV(0, 1, "Limit", &v);
    u.getTree()->closeTable(t);
    return v.val_uint32;
  }
  static void commit(RMVerUpd& u, const Buf& b) {
    u.applyUpdates(b.p, b.n);
    u.commitUpdates(b.p, b.n);
  }
  static std::string file(const char* id) {
    std::ifstream f(qk::path(std::string("/var/qk/") + id + "/toy.lst"));
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
};

// Every member applies the same change set and ends at the same version and content; the queue
// itself never touches the tree.
TEST_F(VerUpdTest, QueuedChangesCommitOnEveryMember) {
  auto a = make("dA"), b = make("dB");
  EXPECT_EQ(a->getCommittedVersion(), 0u);
  addToy(*a, 1, "one", 10);
  addToy(*a, 2, "two", 20);
  qk_value_t lim;
  lim.val_uint64 = 0;
  lim.val_uint32 = 7;
  RMColumn cc[] = {{"Limit", QK_UINT32, lim}};
  a->chgClass(3, cc, 1, nullptr);
  std::string src = qk::path("/var/qk/dA/src.lst");
  writeFile(src, "node1\nnode2\n");
  a->replaceFile(6, src.c_str(), nullptr);
  writeFile(src, "changed after queueing\n");  // the content at queueing time counts
  EXPECT_TRUE(rows(*a).empty());

  Buf set;
  a->getUpdates(&set.p, &set.n);
  a->clearUpdates();
  for (RMVerUpd* u : {a.get(), b.get()}) {
    commit(*u, set);
    EXPECT_EQ(u->getCommittedVersion(), 1u);
    EXPECT_EQ(rows(*u), (std::vector<std::string>{"one=10", "two=20"}));
    EXPECT_EQ(limit(*u), 7u);
    EXPECT_EQ(file(u->getId().c_str()), "node1\nnode2\n");
  }

  // A second change: one resource changed, one deleted.
  qk_value_t c;
  c.val_uint64 = 0;
  c.val_int32 = 11;
  RMColumn ch[] = {{"Count", QK_INT32, c}};
  qk_resource_handle_t h1 = handle(1), h2 = handle(2);
  a->chgResource(3, &h1, ch, 1, nullptr);
  a->delResource(3, &h2, nullptr);
  Buf next;
  a->getUpdates(&next.p, &next.n);
  for (RMVerUpd* u : {a.get(), b.get()}) {
    commit(*u, next);
    EXPECT_EQ(u->getCommittedVersion(), 2u);
    EXPECT_EQ(rows(*u), (std::vector<std::string>{"one=11"}));
  }
}

// A change set that does not follow this node's committed version, one never applied, and an
// abort: nothing is written.
TEST_F(VerUpdTest, StaleUnappliedAndAbortedSetsChangeNothing) {
  auto a = make("dA"), b = make("dB");
  addToy(*a, 1, "one", 1);
  Buf first;
  a->getUpdates(&first.p, &first.n);
  a->clearUpdates();
  commit(*a, first);
  addToy(*a, 2, "two", 2);
  Buf second;  // follows version 1; b is at 0
  a->getUpdates(&second.p, &second.n);
  EXPECT_EQ(errnoOf([&] { b->applyUpdates(second.p, second.n); }), ESTALE);
  EXPECT_EQ(errnoOf([&] { b->commitUpdates(second.p, second.n); }), EINVAL);
  EXPECT_EQ(b->getCommittedVersion(), 0u);
  EXPECT_TRUE(rows(*b).empty());

  b->applyUpdates(first.p, first.n);
  b->abortUpdates(first.p, first.n);
  EXPECT_EQ(errnoOf([&] { b->commitUpdates(first.p, first.n); }), EINVAL);
  EXPECT_EQ(b->getCommittedVersion(), 0u);
  // Applied one set, committing another is refused.
  b->applyUpdates(first.p, first.n);
  EXPECT_EQ(errnoOf([&] { b->commitUpdates(second.p, second.n); }), EINVAL);
  EXPECT_TRUE(rows(*b).empty());
}

// A lagging node gets images of exactly the objects it lacks and ends equal to the sender;
// a node that knows nothing gets everything, tables included.
TEST_F(VerUpdTest, DeltasBringALaggingNodeInStep) {
  auto a = make("dA"), b = make("dB");
  std::string src = qk::path("/var/qk/dA/src.lst");
  writeFile(src, "v1\n");
  a->replaceFile(6, src.c_str(), nullptr);
  addToy(*a, 1, "one", 1);
  Buf first;
  a->getUpdates(&first.p, &first.n);
  a->clearUpdates();
  commit(*a, first);
  commit(*b, first);
  addToy(*a, 2, "two", 2);  // only the class object moves on
  Buf second;
  a->getUpdates(&second.p, &second.n);
  a->clearUpdates();
  commit(*a, second);

  Buf have, deltas;
  b->getVersions(&have.p, &have.n);
  a->bldChanges(have.p, have.n, &deltas.p, &deltas.n);
  // The file (version 1 on both) is not resent.
  std::string text(reinterpret_cast<const char*>(deltas.bytes()), deltas.n);
  EXPECT_EQ(text.find("v1\n"), std::string::npos);
  commit(*b, deltas);
  EXPECT_EQ(b->getCommittedVersion(), 2u);
  EXPECT_EQ(rows(*b), rows(*a));

  // In step: nothing to send.
  Buf same, none;
  b->getVersions(&same.p, &same.n);
  a->bldChanges(same.p, same.n, &none.p, &none.n);
  auto c = make("dC", false);
  c->applyUpdates(none.p, none.n);
  c->commitUpdates(none.p, none.n);
  EXPECT_THROW(rows(*c), std::exception) << "an empty set made tables";

  // Everything, to a node without tables; rows it had and the sender lacks go.
  Buf all;
  a->bldChanges(nullptr, 0, &all.p, &all.n);
  commit(*c, all);
  EXPECT_EQ(rows(*c), rows(*a));
  EXPECT_EQ(limit(*c), 0u);
  EXPECT_EQ(file("dC"), "v1\n");
  EXPECT_EQ(c->getCommittedVersion(), 2u);
}

// Damaged packed forms are refused whole: every truncation and a flipped object number.
TEST_F(VerUpdTest, DamagedInputIsRefused) {
  auto a = make("dA"), b = make("dB");
  addToy(*a, 1, "one", 1);
  Buf set;
  a->getUpdates(&set.p, &set.n);
  for (unsigned len = 0; len < set.n; ++len)
    EXPECT_EQ(errnoOf([&] { b->applyUpdates(set.p, len); }), EINVAL) << "length " << len;
  std::vector<uint8_t> bad(set.bytes(), set.bytes() + set.n);
  bad[28] = 5;  // object 5 is not in the table
  EXPECT_EQ(errnoOf([&] { b->applyUpdates(bad.data(), unsigned(bad.size())); }), EINVAL);
  uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Buf out;
  EXPECT_EQ(errnoOf([&] { a->bldChanges(junk, sizeof junk, &out.p, &out.n); }), EINVAL);
  EXPECT_EQ(b->getCommittedVersion(), 0u);
  EXPECT_TRUE(rows(*b).empty());
}

TEST_F(VerUpdTest, RefusesIdsAndObjectsOutsideItsTable) {
  for (const char* id : {"", ".", "..", "a/b", "../x"})
    EXPECT_EQ(errnoOf([&] { RMVerUpd u(kObjects, 3, nullptr, id, nullptr); }), EINVAL) << id;
  const RMVerObject twice[] = {{RM_VEROBJ_CLASS, 3, "ZOV.A"}, {RM_VEROBJ_FILE, 3, "/x"}};
  EXPECT_EQ(errnoOf([&] { RMVerUpd u(twice, 2, nullptr, "d", nullptr); }), EINVAL);
  auto a = make("dA");
  qk_resource_handle_t h = handle(1);
  EXPECT_EQ(errnoOf([&] { a->delResource(6, &h, nullptr); }), EINVAL) << "a file object";
  EXPECT_EQ(errnoOf([&] { a->replaceFile(3, "/tmp/x", nullptr); }), EINVAL) << "a class object";
  EXPECT_EQ(errnoOf([&] { a->delResource(5, &h, nullptr); }), EINVAL) << "unknown object";
  EXPECT_EQ(a->queuedChanges(), 0u);
}

}  // namespace
