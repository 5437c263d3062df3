// Software versions a.b.c.d and their numeric form a<<24 | b<<16 | c<<8 | d (each part a byte;
// 2.3.0.10 is 0x0203000A), and the features that depend on them.
#pragma once

namespace configrm {

constexpr unsigned kVersionLowestEquivalent = 0x0202010A;  // 2.2.1.10
constexpr unsigned kVersionTieBreakers = 0x0203000A;       // 2.3.0.10

unsigned cvtVersionToNumeric(const char* text);
// 1 when a node at version `a` may run with a domain at version `b` although they differ:
// 0 below 2.2.1.10; the range of `a` (2.2.1.10-2.2.1.255, 2.3.0.0-2.3.0.255, 2.3.1.0-2.3.1.255)
// must hold `b`; outside the ranges only the fourth part may differ.
int equivTALMVersions(unsigned a, unsigned b);
// The switch-adapter attributes are served above 2.3.0.255 of the version in force: the
// installed version while no domain is current (the committed version of a current domain
// comes with ZOV.PeerNode).
bool isTremalvineCodeActivated();
// 1 for an interface name beginning with "sn" (a switch adapter).
int is_tremv_switch(const char* name);
struct SwitchAdapterInfo {
  unsigned deviceSubType;
  int logicalId;
  unsigned networkId;
};
// No switch-adapter information on this platform: {0, -1, 0} and -1.
int get_switch_adapter_info(const char* deviceName, SwitchAdapterInfo* info);

}  // namespace configrm
