/*
 * Turns a list of attribute ids into typed values for one device, in the order asked. Ids that are
 * out of range, repeated or unmonitored drop out first. The first one left that needs statistics
 * triggers the record fetch, and later figures read the same record through the getter table.
 */
#include "rm/host/netdev/netdev_stats.h"

#include "platform/metrics/mt_netdev.h"
#include "rm/host/program/program_trace.h"

namespace hr_netdev {

namespace {

using Getter = int64_t (*)(const void*);
// By attribute id 1 to 18 (index id - 1): the rate rows, then the count rows.
const Getter kGetters[18] = {
    mt_get_nddstat_ierrors,  mt_get_nddstat_ipackets_drop, mt_get_nddstat_opackets_drop,
    mt_get_nddstat_oerrors,  mt_get_nddstat_xmitque_ovf,   mt_get_nddstat_ibytes,
    mt_get_nddstat_ipackets, mt_get_nddstat_obytes,        mt_get_nddstat_opackets,
    mt_get_nddstat_ierrors,  mt_get_nddstat_ipackets_drop, mt_get_nddstat_opackets_drop,
    mt_get_nddstat_oerrors,  mt_get_nddstat_xmitque_ovf,   mt_get_nddstat_ibytes,
    mt_get_nddstat_ipackets, mt_get_nddstat_obytes,        mt_get_nddstat_opackets,
};

// Working memory for one record; the library's records are well below this.
constexpr int kRecordRoom = 512;

}  // namespace

unsigned buildStatValues(const int* ids, unsigned n, const uint8_t monitored[3],
                         uint64_t deviceHandle, uint32_t configChanged,
                         talm_rmf::rm_attribute_value* out) {
  alignas(16) unsigned char record[kRecordRoom];
  bool fetched = false, tried = false;
  uint32_t met = 0;
  unsigned count = 0;
  for (unsigned i = 0; i < n; i++) {
    int id = ids[i];
    // The range check comes before the shift and the table lookups, which a negative or too large
    // id would make undefined.
    if (id < 0 || id >= kDynResCount) continue;
    if (met & (1u << id)) continue;
    met |= 1u << id;
    if (!((monitored[id / 8] >> (id % 8)) & 1)) continue;
    // A failed fetch also sets `tried`, so it is not repeated for each further figure.
    if ((dataPerAttr[id] & 1) && !tried && deviceHandle != 0) {
      tried = true;
      hr_trace::info(95);
      int r = mt_get_nddstat_size() <= kRecordRoom ? mt_get_nddstat(record, deviceHandle) : -1;
      if (r == 0)
        fetched = true;
      else
        hr_trace::error(105, r);
      hr_trace::info(96);
    }
    talm_rmf::rm_attribute_value& v = out[count];
    v.rm_attribute_id = id;
    v.rm_data_type = dynResAttrs[id].dataType;
    if (id == kConfigChanged) {
      v.rm_value.val_uint32 = configChanged;
    } else {
      // `count` does not advance here, so the next value overwrites this half-filled slot.
      if (!fetched) continue;
      // Id 15 reads kGetters[14], the same getter as id 6 at index 5.
      v.rm_value.val_int64 = kGetters[id - 1](record);
    }
    count++;
  }
  return count;
}

}  // namespace hr_netdev
