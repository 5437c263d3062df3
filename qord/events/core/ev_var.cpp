/*
 * Zeroes an event part and self-links its predicate list, meaning empty.
 */
#include <cstring>

#include "qord/events/core/ev_types.h"

void ev_var_init(ev_var* v, void* owner) {
  std::memset(v, 0, sizeof *v);
  v->preds.next = v->preds.prev = &v->preds;
  v->owner = owner;
}
