/*
 * Packs four-part versions into one 32-bit number, so that plain integer comparison orders them,
 * and bases the compatibility, migration and feature decisions on it. The committed version in
 * force is the only state kept here. A time helper and two switch adapter queries stand apart from
 * this.
 */
#include "rm/config/engine/core/cfd_version.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/cu/cu_node.h"
#include "rm/config/engine/core/cfd_globals.h"

namespace configrm {

unsigned cvtVersionToNumeric(const char* text) {
  unsigned part[4] = {0, 0, 0, 0};
  if (text) std::sscanf(text, "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
  return part[0] << 24 | (part[1] & 0xFF) << 16 | (part[2] & 0xFF) << 8 | (part[3] & 0xFF);
}

int equivTALMVersions(unsigned a, unsigned b) {
  if (a < kVersionLowestEquivalent || b < kVersionLowestEquivalent) return 0;
  static const unsigned ranges[][2] = {
      {0x0202010A, 0x020201FF}, {0x02030000, 0x020300FF}, {0x02030100, 0x020301FF}};
  for (const auto& r : ranges)
    if (a >= r[0] && a <= r[1]) return b >= r[0] && b <= r[1] ? 1 : 0;
  // Outside the ranges the last part is ignored.
  return (a & ~0xFFu) == (b & ~0xFFu) ? 1 : 0;
}

std::string versionText(unsigned v) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                v & 0xFF);
  return text;
}

int isVersionCompatible(unsigned version, unsigned committed) {
  return version >= committed ? 1 : equivTALMVersions(version, committed);
}

MigrationStep migrationStep(const std::vector<const char*>& installed, unsigned active) {
  unsigned lowest = 0xFFFFFFFFu;
  bool any = false;
  for (const char* v : installed) {
    if (!v || !*v) continue;
    any = true;
    unsigned n = cvtVersionToNumeric(v);
    if (n < lowest) lowest = n;
  }
  // Without a node that has a version there is nothing to migrate to (the start value of the
  // search is no version).
  if (!any) return {MigrationStep::kNothingToComplete, 0};
  if (lowest <= active) return {MigrationStep::kNothingToComplete, lowest};
  if (lowest < kVersionMigrationFloor) return {MigrationStep::kBelowFloor, lowest};
  return {MigrationStep::kCommit, lowest};
}

// Exact matches, not a minimum: a later version gives false.
bool addsPredefinedTieBreakers(unsigned committed) {
  return committed == kVersionTieBreakers || committed == kVersionNodeInfo;
}

struct timespec addDelay(struct timespec now, int seconds, int microseconds) {
  // Widened before multiplying so the product is not computed in int. For example, 999000000 ns
  // plus 2000 us makes 1001000000, which carries one second and leaves 1000000 ns.
  now.tv_nsec += long(microseconds) * 1000;
  if (now.tv_nsec >= 1000000000L) {
    now.tv_sec += now.tv_nsec / 1000000000L;
    now.tv_nsec %= 1000000000L;
  }
  now.tv_sec += seconds;
  return now;
}

namespace {
// 0 means that no committed version has been set.
std::atomic<unsigned> committedInForce{0};
}  // namespace

void setCommittedVersionInForce(unsigned version) { committedInForce.store(version); }

bool isTremalvineCodeActivated() {
  unsigned committed = committedInForce.load();
  unsigned v = pCurrentDomain && committed ? committed : cvtVersionToNumeric(cu_get_version_1());
  return v > 0x020300FF;
}

int is_tremv_switch(const char* name) { return name && std::strncmp(name, "sn", 2) == 0 ? 1 : 0; }

int get_switch_adapter_info(const char*, SwitchAdapterInfo* info) {
  if (info) *info = SwitchAdapterInfo{0, -1, 0};
  return -1;
}

}  // namespace configrm
