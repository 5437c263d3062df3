/*
 * Reads what the class database says about one resource manager and converts it into an
 * RMDatabaseClasses. readClassDatabase holds a process-wide lock while it loads the tables, looks
 * up the manager's id and walks the class map for the entries with that id. For each such class,
 * copy_p and copy_d turn the database's attribute rows into RMAttrInfo entries, and varieties_of
 * folds variety ranges into a bit mask. The result is built in a local object and handed to the
 * caller only once the walk is complete.
 */
#include "rm/shell/rm_cdb.h"

#include <mutex>
#include <string>
#include <vector>

#include "qord/cdb/cdb.h"
#include "qord/cdb/cdb_layout.h"

namespace rm_shell {

namespace {

using talm_rmf::RMAttrInfo;

// The class database's tables are process globals: one load at a time.
std::mutex& cdb_mutex() {
  static std::mutex m;
  return m;
}

// Sets bit i for each variety i inside a range, both ends included: ranges 0..2 and 5..5 give
// 0x27. Varieties above 31 have no bit, and a null or empty list gives 0.
uint32_t varieties_of(const cdb_variety_list* v) {
  if (v == nullptr || v->ranges.empty()) return 0;
  uint32_t mask = 0;
  for (const auto& r : v->ranges)
    for (uint32_t i = r.first; i <= r.last && i < 32; ++i) mask |= 1u << i;
  return mask;
}

void copy_p(const std::vector<cdb_pattr>& from, std::vector<RMAttrInfo>& to) {
  for (const auto& a : from) {
    RMAttrInfo i;
    i.name = a.name ? a.name : "";
    i.type = a.data_type;
    i.properties = (a.props & cdb::kPattrReadOnly) ? uint32_t(talm_rmf::RM_PROP_READ_ONLY) : 0u;
    i.varieties = varieties_of(a.varieties);
    to.push_back(i);
  }
}

void copy_d(const std::vector<cdb_dattr>& from, std::vector<RMAttrInfo>& to) {
  for (const auto& a : from) {
    RMAttrInfo i;
    i.name = a.name ? a.name : "";
    i.type = a.data_type;
    i.variableType = a.var_type;
    i.varieties = varieties_of(a.varieties);
    to.push_back(i);
  }
}

}  // namespace

const char* readClassDatabase(const char* clusterId, const char* rmName,
                              talm_rmf::RMDatabaseClasses* out) {
  std::lock_guard<std::mutex> g(cdb_mutex());
  cdb_load_options opt;
  opt.read_rm_defs = false;
  opt.write_version_file = false;
  cdb_failure f{};
  if (get_CDB_version_from_CDB(clusterId, &f) != 0 || cdb_read_reloc(clusterId, opt, &f) != 0)
    return "cdb_read_reloc";
  // Constructed after the lock guard and therefore destroyed before it, so the tables are unloaded
  // while the mutex is still held, on each return below. It exists only once the load has
  // succeeded.
  struct Unload {
    ~Unload() { cdb_unload(); }
  } unload;
  int id = cdbi_get_rm_id(rmName);
  if (id < 0) return "cdbi_get_rm_id";
  talm_rmf::RMDatabaseClasses db;
  db.rmId = unsigned(id);
  for (uint32_t i = 0; i < CDB_number_cmmaps; ++i) {
    if (class_mgr_maps[i].rm_id != id) continue;
    rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[i].class_id);
    // An entry without a loaded class or a name is skipped, since the name is the key of both
    // maps.
    if (c == nullptr || c->name == nullptr) continue;
    db.classIds[c->name] = c->class_id;
    talm_rmf::RMAttrTables& t = db.tables[c->name];
    copy_p(c->class_pattrs, t.persClass);
    copy_p(c->rsrc_pattrs, t.persRes);
    copy_d(c->class_dattrs, t.dynClass);
    copy_d(c->rsrc_dattrs, t.dynRes);
  }
  *out = std::move(db);
  return nullptr;
}

}  // namespace rm_shell
