// The engine that tests of the domain's classes install: the daemon's own domain services, a
// group the test describes (none by default), and the domain engine's services recorded or
// ignored as the test chooses.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/qk/path.h"
#include "rm/config/engine/cfd_engine.h"
#include "rm/config/kit/cls_engine.h"
#include "testing/node.h"

namespace qk_test {

// The topology-services builder where the manager runs it (under the test's root): a domain's
// first version and its topology changes need it. A copy, not a link: a test that puts a
// stand-in of its own at that path must not write through to the built program.
inline bool install_topology_builder() {
  std::string dir = qk::path("/usr/sbin/talm/bin"), to = dir + "/qkwyts";
  if (qk::make_dirs(dir, 0755) != 0) return false;
  ::unlink(to.c_str());
  std::ifstream in(qk::testing::Node::bin("qkwyts"), std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  return in.good() && out.good() && ::chmod(to.c_str(), 0755) == 0;
}

struct ConfigEngine : configrm::DaemonEngine {
  // The group: no group unless the test gives one.
  std::function<int()> memberCount = [] { return -1; };
  std::function<int()> leaderNumber = [] { return -1; };
  std::function<int(unsigned)> nodeState = [](unsigned) { return -1; };
  // The domain engine's services: not called unless the test sets them (the quorum evaluation
  // runs the daemon's own when not set).
  struct Hooks {
    std::function<void(unsigned)> setMixedVersions;
    std::function<void()> updMixedVersions;
    std::function<void()> updateOpQuorumState;
    std::function<void()> updateCritRsrcProtection;
    std::function<void()> unschedReEvalOpQuorumState;
    std::function<void(unsigned)> prepNewTALMVerLcl;
    std::function<void(const char*)> setTALMActiveVersion;
    std::function<void(const char*)> sendCompleteToGroupServices;
    std::function<void()> schedBcastNodeState;
    std::function<void()> topologyChanged;
    std::function<bool(const char*)> tieBreakerExists;
    std::function<void(const char*)> tieBreakerActivate;
    std::function<void(const char*)> tieBreakerDeactivate;
  } hooks;

  ConfigEngine() { configrm::cls::installEngine(this); }
  ~ConfigEngine() override { configrm::cls::installEngine(nullptr); }

  int groupMemberCount() override { return memberCount(); }
  int groupLeaderNumber() override { return leaderNumber(); }
  int groupNodeState(unsigned n) override { return nodeState(n); }

  void setMixedVersions(unsigned v) override { call(hooks.setMixedVersions, v); }
  void updMixedVersions() override { call(hooks.updMixedVersions); }
  void updateOpQuorumState() override {
    if (hooks.updateOpQuorumState)
      hooks.updateOpQuorumState();
    else
      DaemonEngine::updateOpQuorumState();
  }
  void updateCritRsrcProtection() override { call(hooks.updateCritRsrcProtection); }
  void unschedReEvalOpQuorumState() override { call(hooks.unschedReEvalOpQuorumState); }
  void prepNewTALMVerLcl(unsigned v) override { call(hooks.prepNewTALMVerLcl, v); }
  void setTALMActiveVersion(const char* v) override { call(hooks.setTALMActiveVersion, v); }
  void sendCompleteToGroupServices(const char* v) override {
    call(hooks.sendCompleteToGroupServices, v);
  }
  void schedBcastNodeState() override { call(hooks.schedBcastNodeState); }
  void topologyChanged() override { call(hooks.topologyChanged); }
  // With the hook set, it stands for the machine list's making: a throw commits nothing.
  void commitTopologyChange(const char* fn, talm_rmf::RMVerUpd* upd, const configrm::CGInfo* g,
                            const configrm::TALMParamsInfo* t) override {
    if (!hooks.topologyChanged) return DaemonEngine::commitTopologyChange(fn, upd, g, t);
    hooks.topologyChanged();
    commitConfigChange(fn, upd);
  }
  bool tieBreakerExists(const char* name) override {
    return hooks.tieBreakerExists && hooks.tieBreakerExists(name);
  }
  void tieBreakerActivate(const char* name) override { call(hooks.tieBreakerActivate, name); }
  void tieBreakerDeactivate(const char* name) override { call(hooks.tieBreakerDeactivate, name); }

 private:
  template <class F, class... A>
  static void call(const F& f, A... a) {
    if (f) f(a...);
  }
};

}  // namespace qk_test
