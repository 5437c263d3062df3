// The domain's port up to the engine: the engine's port leaves no slot empty, and an empty slot
// is named, so that the daemon's start refuses it instead of calling through null later.
#include "rm/config/engine/cfd_domain_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rm/config/engine/domain/pd_up_port.h"

namespace configrm {
namespace {

TEST(DomainPort, TheEnginesPortIsWholeAndAnEmptySlotIsNamed) {
  connectDomainPort();
  std::vector<std::string> missing = unmadeDomainPortSlots();
  EXPECT_TRUE(missing.empty()) << missing.front();

  struct Case {
    const char* name;
    void (*empty)(DomainUpPort* p);
  } cases[] = {
      {"DomainUpPort.daemon", [](DomainUpPort* p) { p->daemon = nullptr; }},
      {"DomainUpPort.useDomainTree", [](DomainUpPort* p) { p->useDomainTree = nullptr; }},
      {"DomainUpPort.connectGS", [](DomainUpPort* p) { p->connectGS = nullptr; }},
      {"DomainUpPort.joinGroup", [](DomainUpPort* p) { p->joinGroup = nullptr; }},
      {"DomainUpPort.sendGroupMessage", [](DomainUpPort* p) { p->sendGroupMessage = nullptr; }},
      {"DomainUpPort.changeResponsiveness",
       [](DomainUpPort* p) { p->changeResponsiveness = nullptr; }},
  };
  for (const Case& c : cases) {
    connectDomainPort();
    static DomainUpPort broken;
    broken = domainUp();
    c.empty(&broken);
    connectDomainUp(&broken);
    EXPECT_EQ(unmadeDomainPortSlots(), std::vector<std::string>{c.name}) << c.name;
  }

  // Before the engine connects its port every slot is empty, each named.
  connectDomainUp(nullptr);
  missing = unmadeDomainPortSlots();
  for (const char* name : {"DomainUpPort.controlPoint", "DomainUpPort.getSchedule",
                           "DomainUpPort.takeDeferredTargets", "DomainUpPort.getResponsiveness"})
    EXPECT_NE(std::find(missing.begin(), missing.end(), name), missing.end()) << name;
  connectDomainPort();
  EXPECT_TRUE(unmadeDomainPortSlots().empty());
}

}  // namespace
}  // namespace configrm
