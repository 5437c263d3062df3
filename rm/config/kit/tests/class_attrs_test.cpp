// The class attributes of the domain's classes as each class answers them, without a domain and
// with one: an id out of range and an id asked twice are refused first, in request order; a
// value is read only from the class's row of a current domain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rm/config/kit/tests/class_fixture.h"
#include "rm/config/tiebreaker/tiebreaker.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using class_test::noSend;

class ClassAttrs : public class_test::TieBreakerFixture {
 protected:
  // Each answer of a read of ids 0, 0 and 99: the id and its error id (0: a value).
  std::vector<std::pair<int, uint32_t>> readZeroTwiceAndABadId(const char* className) {
    RMRccp* c = make(className);
    EXPECT_NE(c, nullptr) << className;
    std::vector<std::pair<int, uint32_t>> out;
    if (!c) return out;
    int ids[] = {0, 0, 99};
    RMAttributeValueResponse r(0, "", noSend);
    c->getClassAttributeValues(&r, ids, 3);
    for (const auto& e : r.entries())
      out.push_back({e.id, e.error.get() ? uint32_t(e.error.get()->cu_error_id) : 0u});
    return out;
  }
};

const char* const kClassNames[] = {"ZOV.CommunicationGroup", "ZOV.TALMParameters", "ZOV.TieBreaker",
                                   "ZOV.PeerNode"};

TEST_F(ClassAttrs, WithoutADomainEveryValueIsRefused) {
  for (const char* name : kClassNames)
    EXPECT_EQ(readZeroTwiceAndABadId(name),
              (std::vector<std::pair<int, uint32_t>>{{0, 6}, {0, 0x18004}, {99, 0x10006}}))
        << name;
}

TEST_F(ClassAttrs, WithADomainTheValueFollowsTheRefusals) {
  ASSERT_NO_FATAL_FAILURE(defineLocalDomain());
  pCurrentDomain = pd->findRcpByName("dom1");
  ASSERT_NE(pCurrentDomain, nullptr);
  for (const char* name : kClassNames)
    EXPECT_EQ(readZeroTwiceAndABadId(name),
              (std::vector<std::pair<int, uint32_t>>{{0, 0x18004}, {99, 0x10006}, {0, 0}}))
        << name;
}

}  // namespace
}  // namespace configrm
