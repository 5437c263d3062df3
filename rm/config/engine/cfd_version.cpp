/*
 * Packs dotted versions into one integer, so plain comparisons and masks decide compatibility and
 * features.
 */
#include "rm/config/engine/cfd_version.h"

#include <cstdio>
#include <cstring>

#include "platform/cu/cu_node.h"

namespace configrm {

unsigned cvtVersionToNumeric(const char* text) {
  // Parts not parsed stay 0: "2.3" gives 0x02030000, null gives 0.
  unsigned part[4] = {0, 0, 0, 0};
  if (text) std::sscanf(text, "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
  return part[0] << 24 | (part[1] & 0xFF) << 16 | (part[2] & 0xFF) << 8 | (part[3] & 0xFF);
}

int equivTALMVersions(unsigned a, unsigned b) {
  if (a < kVersionLowestEquivalent || b < kVersionLowestEquivalent) return 0;
  static const unsigned ranges[][2] = {
      {0x0202010A, 0x020201FF}, {0x02030000, 0x020300FF}, {0x02030100, 0x020301FF}};
  // The range holding a decides alone: 0x020300FF and 0x02030100 are adjacent yet not equivalent.
  for (const auto& r : ranges)
    if (a >= r[0] && a <= r[1]) return b >= r[0] && b <= r[1] ? 1 : 0;
  // Here 0x02030201 matches 0x020302FF but not 0x02030301.
  return (a & ~0xFFu) == (b & ~0xFFu) ? 1 : 0;
}

bool isTremalvineCodeActivated() { return cvtVersionToNumeric(cu_get_version_1()) > 0x020300FF; }

int is_tremv_switch(const char* name) { return name && std::strncmp(name, "sn", 2) == 0 ? 1 : 0; }

int get_switch_adapter_info(const char*, SwitchAdapterInfo* info) {
  // Callers ignoring the -1 still read defined values.
  if (info) *info = SwitchAdapterInfo{0, -1, 0};
  return -1;
}

}  // namespace configrm
