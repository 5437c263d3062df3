// The domain manager's classes under concurrent requests, as the framework's threads and the
// daemon's own threads make them: nodes defined and renamed while node groups are defined,
// changed and recomputed, and access-control edits for many nodes at once. Nothing may be lost
// and the lock order (managed-node class, node-group class, table mutex) may not deadlock.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "rm/dms/daemon/tests/dms_fixture.h"

namespace dms_test {
namespace {

using Stress = Dms;

TEST_F(Stress, NodesGroupsAndAccessControlAtOnce) {
  constexpr int kNodes = 12;
  std::vector<qk_resource_handle_t> nodes(kNodes);
  std::thread definer([&] {
    for (int i = 0; i < kNodes; ++i) {
      Values v;
      v.text(mn::kHostname, "n" + std::to_string(i)).text(mn::kHWType, i % 2 ? "odd" : "even");
      std::unique_ptr<RMDefineResourceResponse> r =
          std::make_unique<RMDefineResourceResponse>(0, "", noSend);
      mn->defineResource(r.get(), nullptr, v.v.data(), unsigned(v.v.size()));
      EXPECT_EQ(r->error(), nullptr) << text_of(r->error());
      nodes[i] = r->handle();
    }
    // Renames reach the validated groups while those are being defined and changed.
    for (int i = 0; i < kNodes; i += 3) {
      Values v;
      v.text(mn::kHostname, "r" + std::to_string(i));
      RMAttributeIdResponse r(0, "", noSend);
      mn->findRcpByHandle(&nodes[i])->setAttributeValues(&r, v.v.data(), 1);
      for (auto& e : r.entries()) EXPECT_EQ(e.error.get(), nullptr) << text_of(e.error.get());
    }
  });
  std::thread grouper([&] {
    for (int i = 0; i < 8; ++i) {
      Values v;
      v.text(ng::kName, "g" + std::to_string(i)).texts_(ng::kMemberList, {"x" + std::to_string(i)});
      std::unique_ptr<RMDefineResourceResponse> r =
          std::make_unique<RMDefineResourceResponse>(0, "", noSend);
      ng->defineResource(r.get(), nullptr, v.v.data(), unsigned(v.v.size()));
      EXPECT_EQ(r->error(), nullptr) << text_of(r->error());
    }
    Values sel;
    sel.text(ng::kName, "odd").text(ng::kSelectStr, "HWType == \"odd\"");
    std::unique_ptr<RMDefineResourceResponse> r =
        std::make_unique<RMDefineResourceResponse>(0, "", noSend);
    ng->defineResource(r.get(), nullptr, sel.v.data(), unsigned(sel.v.size()));
    EXPECT_EQ(r->error(), nullptr) << text_of(r->error());
    for (int i = 0; i < 20; ++i) ng->updateExpMemListAllWithLock();
  });
  std::vector<std::thread> editors;
  for (int t = 0; t < 3; ++t)
    editors.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(na->updateACLFile(("h" + std::to_string(t) + "-" + std::to_string(i)).c_str(), 0),
                  0);
    });
  definer.join();
  grouper.join();
  for (auto& e : editors) e.join();

  EXPECT_EQ(mn->getRcpCount(), unsigned(kNodes));
  EXPECT_EQ(ng->getRcpCount(), 9u);
  std::ifstream f(root("/var/qk/cfg/qkqor.acls"));
  std::stringstream acl;
  acl << f.rdbuf();
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 5; ++i) {
      std::string id = "root@h" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_NE(acl.str().find(id), std::string::npos) << id << " lost";
    }
  // After the queued recomputation the select-string group lists exactly the odd nodes.
  ng->updateExpMemListAllWithLock();
  qk_value_t odd = ng->getExpMemList("odd");
  std::vector<std::string> got = strings(odd.ptr_array);
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &odd);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 1; i < kNodes; i += 2) want.push_back((i % 3 == 0 ? "r" : "n") + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace dms_test
