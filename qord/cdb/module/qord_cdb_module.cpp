// The class database as a module group of qord: fills the spine's class-database slots, tells
// the spine (through its port) where the classes' node maps are, and routes the reader's
// error-log records, trace lines and exits through the daemon's own.
#include <cstdint>

#include "qord/cdb/cdb.h"
#include "qord/cdb/module/cdb_module.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.1";

namespace {

void cdbm_errlog(const cdb_errlog_rec& r) {
  const char* file = r.file ? r.file : __FILE__;
  const char* text = r.text.c_str();
  switch (r.row) {
    case QORD_2610_101_ER:
      log_error(r.row, file, r.line, qord_src_version, r.nums[0], r.nums[1], text);
      break;
    case QORD_2610_103_ER:
      log_error(r.row, file, r.line, qord_src_version, r.nums[0], text);
      break;
    case QORD_2610_104_ER:
    case QORD_2610_105_ER:
      log_error(r.row, file, r.line, qord_src_version, text);
      break;
    case QORD_2610_106_ER:
      log_error(r.row, file, r.line, qord_src_version, r.nums[0], text);
      break;
    case QORD_2610_107_ER:
      log_error(r.row, file, r.line, qord_src_version, r.nums[0], r.nums[1], r.nums[2], r.nums[3],
                text);
      break;
    default:
      log_assert(QORD_POS, uint32_t(r.row), 0, "unexpected class database record");
  }
}

void cdbm_trace(const char* text) { QTRC(TRC_CONFIG, "%s", text); }

void cdbm_exit(int status) { qord_exit(status); }

void cdbm_read_version() {
  cdb_failure f{};
  if (get_CDB_version_from_CDB(cluster_id, &f) != 0) qord_exit(f.exit_code);
  QTRC(TRC_INIT, "init: CDBvers=%s\n", CDB_version);
}

void cdbm_load() {
  read_reloc_cdb(cluster_id);
  qord_flags |= QF_NLM_ASSIGN;
  // The access-control list is read against the loaded classes; a second failure is fatal.
  if (qord_hook.acl_reload && qord_hook.acl_reload() != 0 && qord_hook.acl_reload() != 0)
    log_assert(QORD_POS, 0, 0, "cannot refresh the access-control list");
}

const char* cdbm_version_text() { return CDB_version; }

}  // namespace

int cdbm_highest_class_id() { return rsrc_class_ctrl_ptrs ? int(CDB_max_class_id) : -1; }

node_list_map** cdbm_class_map(int class_id, int selector) {
  rsrc_class_ctrl* c =
      class_id >= 0 && class_id <= 0xFFFF ? cdbi_class(uint16_t(class_id)) : nullptr;
  if (!c || selector < 0 || selector > 1) return nullptr;
  return &c->nlm[selector];
}

void qord_cdb_init() { cdb_set_hooks(cdb_hooks{cdbm_errlog, cdbm_trace, cdbm_exit}); }

constinit const qord_hooks_t qord_cdb_hooks = {
    .cdb_read_version = cdbm_read_version,
    .cdb_load = cdbm_load,
    .cdb_version_text = cdbm_version_text,
};
