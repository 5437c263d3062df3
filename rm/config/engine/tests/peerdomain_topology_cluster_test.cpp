// The domain's topology on whole test hosts: the first configuration version gives every node
// the machine list of topology services and the peer address book of qord's messaging, made by
// the configuration manager from the harvested nodes and interfaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/domain_hosts_fixture.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.insert(l);
  return out;
}

class DomainTopology : public qk::testing::DomainHosts {
 protected:
  // `hosts` hosts, each trusting every other.
  void make(int hosts) {
    DomainHosts::make(hosts);
    if (HasFatalFailure()) return;
    trustAll();
  }
  // The id of domain `name` in node k's domain list, "" when it has none.
  std::string domain_id(int k, const std::string& name) {
    for (const std::string& l : lines_of(get(k, "/var/qk/cfg/clusters")))
      if (l.size() > name.size() + 1 && l.substr(l.size() - name.size() - 1) == " " + name)
        return l.substr(0, l.find(' '));
    return "";
  }
  std::string cfg(const std::string& id, const std::string& file) {
    return "/var/qk/" + id + "/cfg/" + file;
  }
};

TEST_F(DomainTopology, EveryNodeGetsTheMachineListAndThePeerAddressBook) {
  make(3);
  if (HasFatalFailure()) return;
  RunResult r =
      c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3}"}, 120000);
  ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
  std::string id = domain_id(1, "d3");
  ASSERT_FALSE(id.empty()) << get(1, "/var/qk/cfg/clusters");
  std::string list1 = get(1, cfg(id, "machine.lst"));
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("n" + std::to_string(k));
    EXPECT_EQ(domain_id(k, "d3"), id);
    // The same machine list on every node, naming each node's address with its number.
    std::string list = get(k, cfg(id, "machine.lst"));
    EXPECT_EQ(list, list1);
    for (int n = 1; n <= 3; ++n)
      EXPECT_NE(list.find(Cluster::address(n)), std::string::npos)
          << Cluster::address(n) << " not in\n"
          << list;
    // The address book: every node's node address, harness address and the domain's port.
    std::set<std::string> book = lines_of(get(k, cfg(id, "qk_prm.nodes")));
    std::set<std::string> want;
    for (int n = 1; n <= 3; ++n)
      want.insert(std::to_string(n) + " " + Cluster::address(n) + " 657");
    EXPECT_EQ(book, want) << get(k, cfg(id, "qk_prm.nodes"));
  }
  std::cout << "machine list of d3:\n" << list1;
}

}  // namespace
