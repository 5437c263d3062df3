// Observation of the Counter and Quantity values that managers keep in shared memory: one
// observation group per variable class, one timer (observation control) per distinct
// observation interval shared by every group with that interval, and per group and manager the
// lists of instances sampled at each tick, new Quantity instances sampled at once, and batches
// of new Counter instances that wait for their first rate.
#include "qord/events/core/ev_obsv.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

#include "qord/cdb/cdb.h"
#include "qord/events/core/ev_engine.h"
#include "qord/events/core/ev_rate.h"
#include "qord/events/events.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

// Controls in order of creation. A control is here from the first instance that needs its interval
// until the tick that finds no group left on it.
obsv_ctrl* obsv_ctrl_list = nullptr;

namespace {

int64_t now_ns() { return sched_clock(); }

// List heads are circular: an empty head points to itself, so append and unlink need no null
// tests. A head left at zero would break every walk.
void list_init(ev_plink* h) { h->next = h->prev = h; }
bool list_empty(const ev_plink* h) { return h->next == h; }

// An instance has a single link, `ol`, for whichever observation list holds it, so it must be in
// no list when it comes here.
void list_append(ev_plink* h, ev_var* v) {
  ev_plink* l = &v->ol;
  l->prev = h->prev;
  l->next = h;
  h->prev->next = l;
  h->prev = l;
}

void list_unlink(ev_var* v) {
  ev_plink* l = &v->ol;
  l->prev->next = l->next;
  l->next->prev = l->prev;
  // Null links mean "in no list": rvo_add_shm_var asserts them and rvo_del_shm_var returns at once
  // on them.
  l->next = l->prev = nullptr;
}

// Moves every element of `from` to the end of `to`.
void list_splice(ev_plink* to, ev_plink* from) {
  // With an empty source, `first` and `last` would both be the source's own head, and that head
  // would be linked in as if it were an instance.
  if (list_empty(from)) return;
  ev_plink* first = from->next;
  ev_plink* last = from->prev;
  first->prev = to->prev;
  to->prev->next = first;
  last->next = to;
  to->prev = last;
  // The old head still points at elements that now belong to `to`, so it is made empty before
  // anyone walks it again.
  list_init(from);
}

rsrc_class_ctrl* class_of(ev_var* v) {
  ev_rinfo info{};
  evx_rinst_info(evx_var_rinst(v), &info);
  return info.cls;
}

uint16_t rm_of(ev_var* v) {
  rsrc_class_ctrl* c = class_of(v);
  QORD_ASSERT(c && c->rm, 0, 0, "observation: instance without a manager");
  return c->rm->rm_ID;
}

// The two heads need list_init on top of the zeroed memory. The three block pointers start null,
// which is their empty state.
obsv_sub* new_sub() {
  auto* s = static_cast<obsv_sub*>(qord_malloc_clear(sizeof(obsv_sub)));
  list_init(&s->main);
  list_init(&s->newq);
  return s;
}

obsv_sub* sub_for(obsv_group* g, uint16_t rm) {
  if (rm >= g->nslots) {
    // A manager that the database did not mark as using shared memory named a value in its
    // segment: give it a slot rather than trust the mark.
    g->slots = static_cast<obsv_sub**>(
        qord_realloc_clear(g->slots, sizeof(obsv_sub*) * (rm + 1u), sizeof(obsv_sub*) * g->nslots));
    g->nslots = uint16_t(rm + 1);
  }
  // The slot is made when the manager's first instance arrives, and `nobserving` counts the slots
  // that exist, not the ones with instances.
  if (!g->slots[rm]) {
    g->slots[rm] = new_sub();
    g->nobserving++;
  }
  return g->slots[rm];
}

void ctrl_add_group(obsv_ctrl* c, obsv_group* g) {
  g->ctrl = c;
  g->next = nullptr;
  g->prev = c->glast;
  if (c->glast)
    c->glast->next = g;
  else
    c->gfirst = g;
  c->glast = g;
}

void ctrl_remove_group(obsv_ctrl* c, obsv_group* g) {
  if (g->prev)
    g->prev->next = g->next;
  else
    c->gfirst = g->next;
  if (g->next)
    g->next->prev = g->prev;
  else
    c->glast = g->prev;
  g->next = g->prev = nullptr;
  // A null control marks the group as idle. The next rvo_add_shm_var then finds a control for it
  // again and so restarts the sampling.
  g->ctrl = nullptr;
}

// Declared ahead because ctrl_for and rvo_immediate schedule these handlers, which are defined
// near the end of the file.
void do_sched_obsv(uintptr_t arg, uintptr_t);
void do_delayed_obsv(uintptr_t arg, uintptr_t);

// Keeps the timer from firing more often than twice a second: 0 becomes 0.5, while 10 stays 10.
// The control keeps the requested interval, so ctrl_for compares the values before this floor is
// applied.
double timer_interval(double interval) { return interval < 0.5 ? 0.5 : interval; }

obsv_ctrl* ctrl_for(double interval) {
  for (obsv_ctrl* c = obsv_ctrl_list; c; c = c->next)
    if (c->interval == interval) return c;
  auto* c = static_cast<obsv_ctrl*>(qord_malloc_clear(sizeof(obsv_ctrl)));
  c->magic = OBSV_CTRL_MAGIC;
  c->interval = interval;
  // The first tick measures its elapsed time from here, since no earlier tick exists.
  c->last_tick_ns = now_ns();
  // Appended at the end of the global list.
  obsv_ctrl* last = obsv_ctrl_list;
  while (last && last->next) last = last->next;
  c->prev = last;
  c->next = nullptr;
  if (last)
    last->next = c;
  else
    obsv_ctrl_list = c;
  QTRC(TRC_OBSV, "obsv: new control for interval %.1f s\n", interval);
  // Starts the chain of ticks. The handler schedules each following tick itself, so a control has
  // one pending timer at a time.
  sched_action(do_sched_obsv, reinterpret_cast<uintptr_t>(c), timer_interval(interval));
  return c;
}

// Called from do_sched_obsv after its timer fired and was not scheduled again, so no pending timer
// still carries this pointer.
void ctrl_free(obsv_ctrl* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    obsv_ctrl_list = c->next;
  if (c->next) c->next->prev = c->prev;
  QTRC(TRC_OBSV, "obsv: control for interval %.1f s freed\n", c->interval);
  c->magic = 0;
  std::free(c);
}

// The segment of a manager, attached read-only wherever the kernel places it. Null when the
// manager has no segment.
struct attached {
  const uint8_t* base = nullptr;
  size_t size = 0;
};

// Attached anew for each sampling pass and released by detach. For a negative segment id the
// result keeps a null base, which read_sample refuses. A failing system call ends the daemon.
attached attach(uint16_t rm) {
  attached a;
  int id = evx_rm_segment(rm);
  if (id < 0) return a;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    log_syscall_err(QORD_POS, "shmctl", errno);
    qord_exit(1);
  }
  void* p = shmat(id, nullptr, SHM_RDONLY);
  // shmat reports failure as -1 and not as null, so a null test would miss it.
  if (p == reinterpret_cast<void*>(-1)) {
    log_syscall_err(QORD_POS, "shmat", errno);
    qord_exit(1);
  }
  a.base = static_cast<const uint8_t*>(p);
  a.size = ds.shm_segsz;
  return a;
}

void detach(const attached& a) {
  if (!a.base) return;
  if (shmdt(a.base) != 0) {
    log_syscall_err(QORD_POS, "shmdt", errno);
    qord_exit(1);
  }
}

// The raw sample of an instance, or false when its location is not inside the segment.
bool read_sample(const attached& a, ev_var* v, qk_data_type_t t, qk_value_t* out) {
  size_t w = ev_raw_width(t);
  uint32_t off = 0;
  // The end of the value is computed in 64 bits: an offset of 0xFFFFFFFC plus 8 would wrap to 4 in
  // 32 bits and pass. In a segment of 4096 bytes a 4-byte value may start at 4092 but not at 4093.
  if (!evx_var_shm_off(v, &off) || w == 0 || !a.base || uint64_t(off) + w > a.size) return false;
  return ev_read_raw(t, a.base + off, out);
}

}  // namespace

// ---- sampling -----------------------------------------------------------------------------------

void obsv_vars(ev_plink* list, double elapsed_ms) {
  // An empty list has no first instance to name the manager. Past this point the segment of the
  // first instance serves the whole list, so a list must not mix managers.
  if (list_empty(list)) return;
  ev_var* first = ev_var_of_ol(list->next);
  // A manager without a segment has no slot to read: its instances are treated as values whose
  // location is lost (below), not left waiting for a sample that cannot come.
  attached a = attach(rm_of(first));
  ev_chain chain{};
  for (ev_plink* l = list->next; l != list;) {
    // The successor is read first because the body may unlink the instance and release it.
    ev_plink* next = l->next;
    ev_var* v = ev_var_of_ol(l);
    l = next;
    const cdb_dattr* def = evx_var_def(v);
    qk_data_type_t t = def->data_type;
    qk_value_t raw{};
    uint32_t off = 0;
    if (!evx_var_shm_off(v, &off)) {
      // Its monitoring ended without the observation being told: nothing left to read.
      list_unlink(v);
      evx_var_maybe_free(v);
      continue;
    }
    if (!read_sample(a, v, t, &raw)) {
      QTRC(TRC_OBSV, "obsv: value of %s lies outside its segment\n", def->name);
      list_unlink(v);
      // The instance leaves the sampling list for good. One with predicates is still chained, so
      // that its registrations are evaluated with the changed state, and one without may be
      // released.
      evx_var_shm_bad(v);
      if (ev_var_has_preds(v))
        ev_chain_add(&chain, v);
      else
        evx_var_maybe_free(v);
      continue;
    }
    daemon_cntrs[DC_SMEM_VARS_OBSV]++;
    qk_value_t value = raw;
    // The previous sample is kept beside the new one. This also happens on a reset, which is why
    // the next interval can have a rate again.
    v->raw_prev = v->raw;
    v->raw = raw;
    // A Quantity keeps the raw sample as its value, while a Counter's value is replaced by the
    // rate since its previous sample.
    if (def->var_type == CDB_VT_COUNTER &&
        ev_counter_rate(t, v->raw_prev, raw, elapsed_ms, &value) != EV_RATE_OK) {
      // Reset: this interval has no rate; the new sample is the next one's baseline.
      QTRC(TRC_OBSV, "obsv: counter %s went back, no rate for this interval\n", def->name);
      // The stored value and `sampled` stay as they were, and the instance is not evaluated in
      // this pass but stays on its list.
      continue;
    }
    evx_var_store_sample(v, value);
    v->sampled = 1;
    if (ev_var_has_preds(v)) ev_chain_add(&chain, v);
  }
  // The samples have been copied out, so evaluation below runs without the segment attached.
  detach(a);
  // Evaluation waits until the walk is over, so it runs on the new samples of the whole list. Here
  // -1 takes the place of the block index that ev_reg.cpp passes to evaluate for one registration.
  if (chain.first) evgen_eval(chain.first, -1, 0);
}

// ---- groups, controls, timers -------------------------------------------------------------------

void rvo_init_obsv_groups() {
  // Slots are indexed by manager id, and the highest id needs one too.
  uint16_t nslots = uint16_t(CDB_max_rm_id + 1);
  for (uint32_t i = 0; i < CDB_number_rvclass; ++i) {
    rsrc_variable_class_ctrl* vc = rsrc_variable_class_ctrl_ptrs[i];
    if (!vc || vc->obsv_group) continue;
    auto* g = static_cast<obsv_group*>(qord_malloc_clear(sizeof(obsv_group)));
    g->magic = OBSV_GROUP_MAGIC;
    g->vclass = vc;
    // A report interval of 4 gives a delay of 5 seconds, 5 gives 6, and 60 gives 61.
    g->delay = vc->report_interval < 5 ? 5.0 : double(vc->report_interval) + 1.0;
    g->nslots = nslots;
    g->slots = static_cast<obsv_sub**>(qord_malloc_clear(sizeof(obsv_sub*) * nslots));
    for (uint16_t m = 0; m < nslots; ++m) {
      rsrc_mgr_ctrl* rm = rsrc_mgr_ctrl_ptrs ? rsrc_mgr_ctrl_ptrs[m] : nullptr;
      if (rm && (rm->state_flags & RMC_USES_SHM)) {
        g->slots[m] = new_sub();
        g->nobserving++;
      }
    }
    vc->obsv_group = g;
  }
}

// Only queues the instance: a Counter goes into the batch being filled and any other type into
// `newq`. The first sample is taken by rvo_immediate, which the two flags at the end ask for.
void rvo_add_shm_var(ev_var* v) {
  const cdb_dattr* def = evx_var_def(v);
  QORD_ASSERT(def && def->var_class && def->var_class->obsv_group, 0, 0,
              "rvo_add_shm_var: no observation group");
  QORD_ASSERT(!v->ol.next && !v->ol.prev, 0, 0, "rvo_add_shm_var: instance linked twice");
  auto* g = static_cast<obsv_group*>(def->var_class->obsv_group);
  QORD_ASSERT(g->magic == OBSV_GROUP_MAGIC, g->magic, 0, "rvo_add_shm_var: group");
  obsv_sub* s = sub_for(g, rm_of(v));
  v->sampled = 0;
  // An idle group joins the control of its interval here, which may create that control and start
  // its timer. The flag set below needs `g->ctrl` to be there.
  if (!g->ctrl) ctrl_add_group(ctrl_for(double(def->var_class->obsv_interval)), g);
  if (def->var_type == CDB_VT_COUNTER) {
    // Counters that arrive before the next rvo_immediate share one batch, and so one baseline time
    // and one first-rate timer.
    if (!s->filling) {
      s->filling = static_cast<obsv_delayed*>(qord_malloc_clear(sizeof(obsv_delayed)));
      s->filling->magic = OBSV_DELAYED_MAGIC;
      list_init(&s->filling->list);
      s->filling->delay = g->delay;
    }
    list_append(&s->filling->list, v);
  } else {
    list_append(&s->newq, v);
  }
  // rvo_immediate skips controls without this flag, and the regular tick does not sample `newq` or
  // `filling`, so an instance queued without it would wait unread.
  g->ctrl->flags |= OBSV_IMMEDIATE;
  qord_flags |= QF_IMMED_OBSV;
}

// Works for whichever list holds the instance, because unlinking needs no head, and does nothing
// when it is in none. The instance may be released here, so the caller must not use it afterwards.
void rvo_del_shm_var(ev_var* v) {
  if (!v->ol.next) return;
  list_unlink(v);
  evx_var_maybe_free(v);
}

void rvo_immediate() {
  if (trace_levels[TRC_IOLISTS]) {
    dump_obsv_lists();
    // Turns the level off again, so one request gives one dump and not one for each call.
    trc_set_level("iolists=0");
  }
  for (obsv_ctrl* c = obsv_ctrl_list; c; c = c->next) {
    if (!(c->flags & OBSV_IMMEDIATE)) continue;
    // Cleared before the sampling, so that an instance added during the evaluations sets it anew
    // and is not lost.
    c->flags &= ~OBSV_IMMEDIATE;
    for (obsv_group* g = c->gfirst; g; g = g->next) {
      for (uint16_t m = 0; m < g->nslots; ++m) {
        obsv_sub* s = g->slots[m];
        if (!s) continue;
        if (!list_empty(&s->newq)) {
          // The list holds no Counters, so no rate is computed and the elapsed time of 0 is not
          // used.
          obsv_vars(&s->newq, 0);
          list_splice(&s->main, &s->newq);
        }
        obsv_delayed* d = s->filling;
        if (!d) continue;
        // Taken out of the slot before it is sampled: Counters added from now on open a new batch
        // with a baseline time of their own.
        s->filling = nullptr;
        if (list_empty(&d->list)) {
          d->magic = 0;
          std::free(d);
          continue;
        }
        // The baselines of the new counters.
        attached a = attach(m);
        for (ev_plink* l = d->list.next; l != &d->list;) {
          ev_plink* next = l->next;
          ev_var* v = ev_var_of_ol(l);
          l = next;
          qk_value_t raw{};
          uint32_t off = 0;
          if (!evx_var_shm_off(v, &off)) {
            list_unlink(v);
            evx_var_maybe_free(v);
            continue;
          }
          if (!read_sample(a, v, evx_var_def(v)->data_type, &raw)) {
            list_unlink(v);
            evx_var_shm_bad(v);
            if (ev_var_has_preds(v)) {
              // Cut off from any chain, so that the evaluation covers this one instance.
              v->chained = 0;
              v->ev_next = nullptr;
              evgen_eval(v, -1, 0);
            } else {
              evx_var_maybe_free(v);
            }
            continue;
          }
          v->raw_prev = v->raw;
          v->raw = raw;
        }
        detach(a);
        // The first rate is measured from this moment, not from the time the counters were added.
        d->t_ns = now_ns();
        d->next = nullptr;
        // The batch is queued even when each of its counters was dropped above. Its timer and a
        // later tick of do_sched_obsv then retire it like the others.
        if (s->dlast)
          s->dlast->next = d;
        else
          s->dfirst = d;
        s->dlast = d;
        sched_action(do_delayed_obsv, reinterpret_cast<uintptr_t>(d), d->delay);
      }
    }
  }
}

namespace {

// Samples a batch for the second time and so gives its counters their first rate. With a baseline
// 5 seconds ago the elapsed time is 5000 ms, and an increase of 50 gives a rate of 10.
void do_delayed_obsv(uintptr_t arg, uintptr_t) {
  auto* d = reinterpret_cast<obsv_delayed*>(arg);
  QORD_ASSERT(d->magic == OBSV_DELAYED_MAGIC, d->magic, 0, "do_delayed_obsv: block");
  int64_t now = now_ns();
  if (!list_empty(&d->list)) {
    obsv_vars(&d->list, double(now - d->t_ns) / 1e6);
    d->t_ns = now;
  }
  // Set for an emptied batch too: without the flag do_sched_obsv would never free the block.
  d->flags |= OBSV_FIRST_RATE;
}

void do_sched_obsv(uintptr_t arg, uintptr_t) {
  auto* c = reinterpret_cast<obsv_ctrl*>(arg);
  QORD_ASSERT(c->magic == OBSV_CTRL_MAGIC, c->magic, 0, "do_sched_obsv: control");
  int64_t now = now_ns();
  double since = double(now - c->last_tick_ns) / 1e6;
  for (obsv_group* g = c->gfirst; g;) {
    // Saved first, because ctrl_remove_group clears the links of a group it removes.
    obsv_group* gnext = g->next;
    bool all_idle = true;
    for (uint16_t m = 0; m < g->nslots; ++m) {
      obsv_sub* s = g->slots[m];
      if (!s) continue;
      // The main list goes before the batches. Counters moved over below would otherwise be
      // sampled twice in this tick, the second time with an elapsed time that is not theirs.
      if (!list_empty(&s->main)) obsv_vars(&s->main, since);
      for (obsv_delayed** pp = &s->dfirst; *pp;) {
        obsv_delayed* d = *pp;
        double age = double(now - d->t_ns) / 1e6;
        // A batch joins the main list only at a tick, so that from then on the time since the last
        // tick is right for it. With a delay of 5 seconds, a first rate taken 2 seconds ago leaves
        // the batch waiting; at a tick 10 seconds later its age is 12000 ms and it moves.
        if (!(d->flags & OBSV_FIRST_RATE) || age < d->delay * 1000.0) {
          pp = &d->next;
          continue;
        }
        if (!list_empty(&d->list)) {
          obsv_vars(&d->list, age);
          list_splice(&s->main, &d->list);
        }
        *pp = d->next;
        // The removed block was the tail, so the new tail is found by walking what remains. An
        // empty list leaves it null.
        if (s->dlast == d) {
          s->dlast = nullptr;
          for (obsv_delayed* x = s->dfirst; x; x = x->next) s->dlast = x;
        }
        d->magic = 0;
        std::free(d);
      }
      // Instances that wait in `newq` or `filling` keep the group on its control, because
      // rvo_immediate reaches them through that control.
      bool idle = list_empty(&s->main) && !s->dfirst && list_empty(&s->newq) && !s->filling;
      if (!idle) all_idle = false;
    }
    if (all_idle) ctrl_remove_group(c, g);
    g = gnext;
  }
  if (c->gfirst) {
    // The time read at the start of the tick is stored, so that the time spent on sampling and
    // evaluation counts towards the next interval.
    c->last_tick_ns = now;
    sched_action(do_sched_obsv, reinterpret_cast<uintptr_t>(c), timer_interval(c->interval));
  } else {
    ctrl_free(c);
  }
}

}  // namespace

// ---- trace dump ---------------------------------------------------------------------------------

void dump_obsv_lists() {
  if (!obsv_ctrl_list) {
    trc_printf("obsv: no observation lists\n");
    return;
  }
  for (obsv_ctrl* c = obsv_ctrl_list; c; c = c->next) {
    trc_printf("obsv: control %p interval %.1f flags 0x%x\n", static_cast<void*>(c), c->interval,
               unsigned(c->flags));
    for (obsv_group* g = c->gfirst; g; g = g->next) {
      trc_printf("obsv:   group %s delay %.1f managers %u\n",
                 g->vclass && g->vclass->name ? g->vclass->name : "?", g->delay,
                 unsigned(g->nobserving));
      for (uint16_t m = 0; m < g->nslots; ++m) {
        obsv_sub* s = g->slots[m];
        if (!s) continue;
        // Counters still in `filling` have no baseline yet and appear in none of the three counts.
        int nmain = 0, nnew = 0, ndel = 0;
        for (ev_plink* l = s->main.next; l != &s->main; l = l->next) ++nmain;
        for (ev_plink* l = s->newq.next; l != &s->newq; l = l->next) ++nnew;
        for (obsv_delayed* d = s->dfirst; d; d = d->next)
          for (ev_plink* l = d->list.next; l != &d->list; l = l->next) ++ndel;
        trc_printf("obsv:     manager %u: %d sampled, %d new, %d waiting for a first rate\n",
                   unsigned(m), nmain, nnew, ndel);
      }
    }
  }
}
