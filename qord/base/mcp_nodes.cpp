// Node lists of client commands: from node numbers and node ids (probe results of selections on
// the locator attribute) and from node names.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_util.h"

namespace {

// Turns probe results and name lists into node_range_list objects holding inclusive ranges that
// start at node 1. Probe values are read in pairs, a lower and an upper bound, and a negative
// bound counts as 0. Node ids are first mapped to pairs of node numbers, the form in which the
// number-based list maker reads its input, while names pass through one bit per node. An empty set
// of ranges becomes a null pointer, so null stands for no nodes as well as for a probe without a
// full pair.
uint64_t bound(const cu_probe_result_t* p, uint32_t i) {
  int base = cu_dtc_base_types_1[p->data_type];
  const qk_value_t& v = p->values[i];
  switch (base) {
    case QK_INT32:
      return v.val_int32 < 0 ? 0 : uint64_t(v.val_int32);
    case QK_UINT32:
      return v.val_uint32;
    case QK_INT64:
      return v.val_int64 < 0 ? 0 : uint64_t(v.val_int64);
    default:
      return v.val_uint64;
  }
}

node_range_list* from_ranges(const std::vector<node_range>& r) {
  if (r.empty()) return nullptr;
  node_range_list* l = alloc_node_range_list(uint32_t(r.size()));
  for (size_t i = 0; i < r.size(); ++i) l->r[i] = r[i];
  return l;
}

// Ranges of the set bits from 1 to hi.
std::vector<node_range> ranges_of(const std::vector<bool>& bits, uint32_t hi) {
  std::vector<node_range> out;
  for (uint32_t n = 1; n <= hi && n < bits.size(); ++n) {
    if (!bits[n]) continue;
    uint32_t m = n;
    while (m + 1 <= hi && m + 1 < bits.size() && bits[m + 1]) ++m;
    out.push_back(node_range{uint16_t(n), uint16_t(m)});
    // Resumes after the run: bits 2, 3, 4 and 7 give 2-4 and 7-7.
    n = m;
  }
  return out;
}

}  // namespace

node_range_list* make_node_list_from_node_numbers(const qord_domain* d,
                                                  const cu_probe_result_t* p) {
  if (!p || p->count < 2) return nullptr;
  uint64_t hi = base_up().highest_node(d);
  std::vector<node_range> out;
  if (!p->complement) {
    for (uint32_t i = 0; i + 1 < p->count; i += 2) {
      uint64_t lo = bound(p, i), up = bound(p, i + 1);
      // Nodes count from 1, so a first pair of (0, 0) names nothing and is skipped, while (0, 4)
      // becomes 1-4.
      if (i == 0 && lo == 0) {
        if (up == 0) continue;
        lo = 1;
      }
      // Stopping here rather than skipping relies on ascending pairs: once one starts above the
      // highest node, so do the rest.
      if (lo > hi) break;
      if (up > hi) up = hi;
      if (lo == 0) lo = 1;
      if (up >= lo) out.push_back(node_range{uint16_t(lo), uint16_t(up)});
    }
  } else {
    // Collects the gaps between the pairs; next is the lowest node not yet dealt with. With hi 10,
    // the pairs (3, 5) and (8, 8) give 1-2, 6-7 and, after the loop, 9-10.
    uint64_t next = 1;
    for (uint32_t i = 0; i + 1 < p->count; i += 2) {
      uint64_t lo = bound(p, i), up = bound(p, i + 1);
      if (lo > next && next <= hi)
        out.push_back(node_range{uint16_t(next), uint16_t(std::min<uint64_t>(lo - 1, hi))});
      if (up + 1 > next) next = up + 1;
    }
    if (next <= hi) out.push_back(node_range{uint16_t(next), uint16_t(hi)});
  }
  return from_ranges(out);
}

bool convert_probe_results(const qord_domain* d, const cu_probe_result_t* p,
                           cu_probe_result_t** out) {
  *out = nullptr;
  if (!p) return false;
  std::vector<uint32_t> nodes;
  for (uint32_t i = 0; i + 1 < p->count; i += 2) {
    uint64_t lo = p->values[i].val_uint64, up = p->values[i + 1].val_uint64;
    if (up < lo || up - lo > 1) continue;  // wider spans name no node id in particular
    for (uint64_t id = lo;; ++id) {
      uint16_t n = base_up().node_of_id(d, id);
      if (n != 0xFFFF) nodes.push_back(n);
      // Leaving on equality, not on id <= up, ends the loop even when up is the largest 64-bit
      // value.
      if (id == up) break;
    }
  }
  if (nodes.empty()) return false;
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  std::vector<uint32_t> bounds;
  // Folds neighbours into bound pairs: nodes 2, 3, 4, 7 become 2, 4, 7, 7. This needs the sorting
  // and the removal of duplicates above.
  for (size_t i = 0; i < nodes.size(); ++i) {
    size_t j = i;
    while (j + 1 < nodes.size() && nodes[j + 1] == nodes[j] + 1) ++j;
    bounds.push_back(nodes[i]);
    bounds.push_back(nodes[j]);
    i = j;
  }
  size_t bytes = sizeof(cu_probe_result_t) + sizeof(qk_value_t) * bounds.size();
  auto* r = static_cast<cu_probe_result_t*>(qord_malloc_clear(bytes));
  // The complement is only passed on; whoever builds the list from the result has to apply it.
  r->complement = p->complement;
  r->data_type = QK_UINT32_ARRAY;
  r->count = uint32_t(bounds.size());
  for (size_t i = 0; i < bounds.size(); ++i) r->values[i].val_uint32 = bounds[i];
  *out = r;
  return true;
}

bool mcp_make_node_list_from_node_names(const qord_domain* d, const cu_probe_result_t* p,
                                        const char* const* names, uint32_t count,
                                        node_range_list** out, const char** bad) {
  *out = nullptr;
  uint32_t hi = base_up().highest_node(d);
  std::vector<bool> bits(size_t(hi) + 1, false);
  std::vector<const char*> all;
  bool from_probe = p != nullptr;
  if (from_probe) {
    for (uint32_t i = 0; i < p->count; ++i) all.push_back(p->values[i].ptr_char);
  } else {
    for (uint32_t i = 0; i < count; ++i) all.push_back(names[i]);
  }
  std::vector<uint32_t> nodes(hi + 1 > 4096 ? hi + 1 : 4096);
  for (const char* n : all) {
    uint32_t found = 0;
    bool group = false;
    bool ok = n &&
              base_up().nodes_of_name(d, n, &group, nodes.data(), uint32_t(nodes.size()), &found) &&
              found > 0;
    if (!ok) {
      // A name from a probe that matches no node is passed over, but one given by the client fails
      // the whole call, and *bad then points at the client's own string.
      if (from_probe) continue;
      if (bad) *bad = n ? n : "";
      return false;
    }
    for (uint32_t k = 0; k < found; ++k)
      if (nodes[k] <= hi) bits[nodes[k]] = true;
  }
  if (from_probe && p->complement) {
    // The complement takes in configured nodes only: with hi 5, nodes 2 and 3 named and 4 not
    // configured, nodes 1 and 5 remain.
    for (uint32_t n = 1; n <= hi; ++n) bits[n] = !bits[n] && base_up().node_configured(d, n);
  }
  *out = from_ranges(ranges_of(bits, hi));
  return true;
}
