// Software versions a.b.c.d and their numeric form a<<24 | b<<16 | c<<8 | d (each part a byte;
// 2.3.0.10 is 0x0203000A), and the features that depend on them.
#pragma once

#include <time.h>

#include <string>
#include <vector>

namespace configrm {

constexpr unsigned kVersionLowestEquivalent = 0x0202010A;  // 2.2.1.10
// 2.3.0.10: tie-breakers and the quorum settings, the group's node states, the migration
// complete told to group services.
constexpr unsigned kVersionTieBreakers = 0x0203000A;
constexpr unsigned kVersionMigrationFloor = 0x02030000;    // 2.3.0.0
constexpr unsigned kVersionNodeInfo = 0x02030100;          // 2.3.1.0

unsigned cvtVersionToNumeric(const char* text);
// "a.b.c.d" of a numeric version.
std::string versionText(unsigned version);
// 1 when a node at version `a` may run with a domain at version `b` although they differ:
// 0 below 2.2.1.10; the range of `a` (2.2.1.10-2.2.1.255, 2.3.0.0-2.3.0.255, 2.3.1.0-2.3.1.255)
// must hold `b`; outside the ranges only the fourth part may differ.
int equivTALMVersions(unsigned a, unsigned b);
// 1 when a node at `version` may join a domain whose committed version is `committed`: at least
// that version, or equivalent to it.
int isVersionCompatible(unsigned version, unsigned committed);

// What completing a migration does, from the nodes' installed version texts (null or empty
// ones do not count) and the domain's active version.
struct MigrationStep {
  enum Kind {
    kNothingToComplete,  // 2632-083: the lowest installed is not above the active version
    kBelowFloor,         // the lowest installed is below 2.3.0.0: nothing done, no error
    kCommit,             // `version` becomes the committed version
  } kind;
  unsigned version;  // the lowest installed version (0 when no node has one)
};
MigrationStep migrationStep(const std::vector<const char*>& installed, unsigned active);
// The predefined tie-breakers come with a committed version of exactly 2.3.0.10 or 2.3.1.0.
bool addsPredefinedTieBreakers(unsigned committed);
// `now` plus `seconds` and `microseconds` (a carry when the nanoseconds reach a second).
struct timespec addDelay(struct timespec now, int seconds, int microseconds);
// The switch-adapter attributes are served above 2.3.0.255 of the version in force: the
// committed version of ZOV.PeerNode while a domain is current and its class knows one, else
// the installed version.
bool isTremalvineCodeActivated();
// The committed version ZOV.PeerNode holds (0: none); set by that class whenever it reads or
// commits its CommittedTALMVersion, and cleared when the class goes.
void setCommittedVersionInForce(unsigned version);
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
