// Feeds arbitrary bytes to the class database loader as a database image. The length word and
// the checksum are made to match first, so that the checks behind them are reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/qk/codec.h"
#include "qord/cdb/cdb.h"
#include "qord/cdb/cdb_layout.h"

namespace {
void quiet(const cdb_errlog_rec&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    cdb_set_hooks(cdb_hooks{quiet, nullptr, nullptr});
    return true;
  }();
  (void)once;
  std::vector<uint8_t> img(data, data + size);
  if (img.size() >= cdb::kHeaderSize && (img[0] & 1) == 0) {
    // Most inputs get a consistent header; the others test the header checks themselves.
    qk::put_le32(img.data() + cdb::kHdrLength, uint32_t(img.size() - 4));
    qk::put_le32(img.data() + cdb::kHdrChecksum, cdb::database_checksum(img.data(), img.size()));
  }
  cdb_load_options opt;
  opt.read_rm_defs = false;
  opt.write_version_file = false;
  cdb_failure f{};
  if (cdb_load_image(img.data(), img.size(), opt, &f) == 0) {
    // Walk what was loaded through the look-ups.
    for (size_t i = 0; i <= CDB_max_class_id; ++i) {
      rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[i];
      if (!c) continue;
      cdbi_get_class_id(c->name);
      for (const auto& a : c->rsrc_pattrs) cdbi_get_pattr_p(uint16_t(i), a.name, 'p');
      for (const auto& a : c->class_dattrs) cdbi_get_dattr_p(uint16_t(i), a.name, 'D');
      for (const auto& a : c->rsrc_actions)
        if (a.input) cdbi_get_sd_field_id(a.input, "x");
    }
    for (size_t i = 0; i <= CDB_max_rm_id; ++i)
      if (rsrc_mgr_ctrl_ptrs[i]) cdbi_get_rm_id(rsrc_mgr_ctrl_ptrs[i]->rm_name);
  }
  cdb_unload();
  return 0;
}
