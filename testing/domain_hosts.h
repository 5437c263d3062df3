// Test hosts of a Cluster made ready for remote operations between them: each runs its
// authentication daemon with its own host keys, qord taking clients from other hosts, and the
// managers qord starts; hosts trust each other's keys only when a test says so.
//
//   Cluster c(3, domain_host_options());
//   ASSERT_TRUE(prepare_domain_hosts(c, 3, &why)) << why;
//   ASSERT_TRUE(trust_host(c, 1, 2, &why)) << why;   // n1 trusts n2's key
//   ASSERT_TRUE(trust_all_hosts(c, 3, &why)) << why;  // or: each trusts every other
#pragma once

#include <string>
#include <vector>

#include "testing/cluster.h"

namespace qk::testing {

// The options of such a cluster: the node daemons defined, the managers' programs installed.
ClusterOptions domain_host_options();
// Directories, domain files, services and access rules of host k; its authentication daemon
// (and so its host keys) and qord (with -r) started, waiting until the configuration manager
// answers. False with the reason in *why.
bool prepare_domain_host(Cluster& c, int k, std::string* why);
// prepare_domain_host for hosts 1 to n, one after the other; stops at the first that fails.
bool prepare_domain_hosts(Cluster& c, int n, std::string* why);
// Host k's own key as its trusted host list shows it: {method, hex}; empty when none.
std::vector<std::string> host_key(Cluster& c, int k);
// Host a trusts host b's key under b's name and link-0 address.
bool trust_host(Cluster& c, int a, int b, std::string* why);
// Each of hosts 1 to n trusts every other (trust_host); stops at the first that fails.
bool trust_all_hosts(Cluster& c, int n, std::string* why);

}  // namespace qk::testing
