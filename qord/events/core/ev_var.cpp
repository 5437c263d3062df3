#include <cstring>

#include "platform/cu/cu_types.h"
#include "qord/cdb/cdb.h"
#include "qord/events/core/ev_types.h"

namespace {

void free_val(qk_data_type_t t, qk_value_t* v) {
  if (cu_dtc_is_pointer_1(t) && v->ptr) cu_free_value_1(t, v);
  v->val_uint64 = 0;
}

}  // namespace

void ev_var_init(ev_var* v, const cdb_dattr* def) {
  std::memset(v, 0, sizeof *v);
  v->preds.next = v->preds.prev = &v->preds;
  if (!def || def->var_type == CDB_VT_QUANTUM || def->data_type == QK_NONE ||
      def->data_type == QK_UNKNOWN)
    return;
  if (cu_dtc_is_pointer_1(def->data_type)) {
    if (def->initial.ptr) cu_copy_value_1(def->data_type, &def->initial, &v->value);
  } else {
    v->value = def->initial;
  }
  if (!cu_dtc_is_pointer_1(def->data_type)) v->raw = v->value;
}

void ev_var_free(ev_var* v, const cdb_dattr* def) {
  qk_data_type_t t = def ? def->data_type : QK_UNKNOWN;
  free_val(t, &v->value);
  free_val(t, &v->prev);
}

void ev_var_store(ev_var* v, qk_data_type_t type, const qk_value_t* nv) {
  if (cu_dtc_is_pointer_1(type)) {
    free_val(type, &v->prev);
    v->prev = v->value;
    v->value = *nv;
    return;
  }
  v->prev = v->value;
  v->value = *nv;
  v->raw_prev = v->raw;
  v->raw = *nv;
}

void ev_var_clear_value(ev_var* v, qk_data_type_t type) { free_val(type, &v->value); }
