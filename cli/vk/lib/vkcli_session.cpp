// The session, the class-definition cache, expansion of attribute lists, queries and the
// enumeration of resources.
#include "cli/vk/lib/vkcli_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_session_internal.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"

// ---- the cache ----------------------------------------------------------------------------------

namespace {

// A response array and its count, freed with the cache.
template <class T>
struct Held {
  T* rsp = nullptr;
  uint32_t count = 0;
  bool loaded = false;
  // Tells whether the array was asked for with descriptions. One that was can serve both sorts of
  // caller; one that was not has to be fetched again once descriptions are wanted.
  bool described = false;
  // There is no destructor, so the array lives until drop is called. Copying a Held copies just
  // the pointer: of two copies, one alone may be dropped. Afterwards the holder is back in its
  // initial state and can be filled again.
  void drop() {
    vk_free_response_1(rsp);
    rsp = nullptr;
    count = 0;
    loaded = described = false;
  }
};

}  // namespace

// What the session knows of one class: its definition and the attribute, action, structured-data
// and valid-value answers gathered for it so far. The attribute and action arrays are indexed by 0
// for resource and 1 for class, and are filled on demand.
struct vkcli_class_rec {
  const vk_qdef_rsrc_class_rsp_t* def = nullptr;
  // Its name points into the same response array as def, so the view is good just as long as that
  // array is held.
  vkcli_class_def view{};
  Held<vk_qdef_pattr_rsp_t> pattr[2];  // [0] resource, [1] class
  Held<vk_qdef_dattr_rsp_t> dattr[2];
  Held<vk_qdef_actions_rsp_t> actions[2];
  // Attributes asked for by name that the full lists do not hold (NodeNameList).
  std::vector<Held<vk_qdef_pattr_rsp_t>> named_pattr[2];
  // The definitions of the names a command was given, asked for before any full list.
  Held<vk_qdef_pattr_rsp_t> given_pattr[2];
  // Kept apart from pattr and dattr, where loaded means that the full list is at hand. A partial
  // list stored there would make other attributes of the class look undefined.
  Held<vk_qdef_dattr_rsp_t> given_dattr[2];
  // Structured-data definitions by (usage, name).
  std::map<std::pair<int, std::string>, Held<vk_qdef_sd_rsp_t>> sd;
  // Valid-value definitions by (usage, name).
  std::map<std::pair<int, std::string>, Held<vk_qdef_vv_rsp_t>> vv;

  // Releases the answers this record owns. The array behind def and view belongs to the session's
  // classes or one, so it is left alone here and both pointers stay as they were.
  void drop() {
    for (auto& h : pattr) h.drop();
    for (auto& h : dattr) h.drop();
    for (auto& h : actions) h.drop();
    for (auto& h : given_pattr) h.drop();
    for (auto& h : given_dattr) h.drop();
    for (auto& v : named_pattr) {
      for (auto& h : v) h.drop();
      v.clear();
    }
    for (auto& [k, h] : sd) h.drop();
    sd.clear();
    for (auto& [k, h] : vv) h.drop();
    vv.clear();
  }
};

struct vkcli_session {
  vk_session_t vs = nullptr;
  Held<vk_qdef_rsrc_class_rsp_t> classes;  // every class's definition, once asked
  Held<vk_qdef_rsrc_class_rsp_t> one;      // a class's own, asked before (or without) the rest
  // Each record is allocated on its own because pointers to its view are handed out: growing or
  // reordering this vector moves the unique_ptrs, while the records stay where they are.
  std::vector<std::unique_ptr<vkcli_class_rec>> recs;
  // Persistent values asked with an enumeration, for the queries of the resources it lists:
  // the class, the names in the order asked and the answer (kept with the query results).
  std::string ahead_class;
  std::vector<std::string> ahead_names;
  // Borrowed from query_results, which keeps the array. Setting this to null forgets the answers
  // without freeing them.
  const vk_query_rsp_t* ahead = nullptr;
  uint32_t ahead_count = 0;
  std::vector<bool> ahead_taken;  // each answer serves one query: a later one asks again
};

namespace {

// Query results stay until the process ends (their values are handed out by pointer).
std::list<vk_query_rsp_t*>& query_results() {
  // The list is allocated once and not deleted, so no static destructor runs on it at exit and
  // values read from it stay usable up to the very end.
  static auto* l = new std::list<vk_query_rsp_t*>();
  return *l;
}

// A class's record shows its definition.
void show(vkcli_class_rec* r, const vk_qdef_rsrc_class_rsp_t& d) {
  // Points the record at d and copies its fields into the view; d must therefore outlive the
  // record or be replaced by another call. keep_classes makes that second call when a class that
  // was first fetched alone turns up in the full answer.
  r->def = &d;
  vkcli_class_def& v = r->view;
  v.name = d.vk_class_name;
  v.id = d.vk_class_id;
  v.properties = d.vk_class_props;
  v.display_name = d.vk_display_name;
  v.description = d.vk_description;
  v.locator = d.vk_locator;
  v.class_pattr_count = d.vk_class_pattr_count;
  v.class_dattr_count = d.vk_class_dattr_count;
  v.class_action_count = d.vk_class_action_count;
  v.rsrc_pattr_count = d.vk_rsrc_pattr_count;
  v.rsrc_dattr_count = d.vk_rsrc_dattr_count;
  v.rsrc_action_count = d.vk_rsrc_action_count;
  v.error_count = d.vk_error_count;
  v.rm_count = d.vk_rm_count;
  // A class may have several managers, but the view carries the first one's name and keys alone;
  // rm_count tells how many there are. With a count of 0 there is no element to read, and the
  // three fields keep what they had.
  if (d.vk_rm_count > 0) {
    v.rm_name = d.vk_rms[0].vk_rm_name;
    v.rm_first_key = d.vk_rms[0].vk_first_key;
    v.rm_last_key = d.vk_rms[0].vk_last_key;
  }
}

// Keeps every class's definition and makes a record of each, in the order of the answer. A
// class whose own definition came first keeps its record (and the attribute definitions it
// holds); its own answer stays, for what was handed out of it.
void keep_classes(vkcli_session* s, vk_qdef_rsrc_class_rsp_t* rsp, uint32_t n) {
  // The holder is overwritten without a drop. Both routes here, load_classes and prefetch, return
  // early once classes is loaded, so there is no earlier array to lose; a new caller must keep to
  // that.
  s->classes.rsp = rsp;
  s->classes.count = n;
  s->classes.loaded = true;
  std::vector<std::unique_ptr<vkcli_class_rec>> before = std::move(s->recs);
  s->recs.clear();
  for (uint32_t i = 0; i < n; ++i) {
    if (rsp[i].vk_error.vk_errnum != 0 || rsp[i].vk_class_name == nullptr) continue;
    std::unique_ptr<vkcli_class_rec> r;
    // Moving a match out leaves a null in before, hence the test of b. With a record for B at hand
    // and an answer listing A, B, C, recs becomes a new A, the old B with its cached attributes,
    // and a new C.
    for (auto& b : before) {
      if (b && strcmp(b->view.name, rsp[i].vk_class_name) == 0) r = std::move(b);
    }
    if (!r) r = std::make_unique<vkcli_class_rec>();
    show(r.get(), rsp[i]);
    s->recs.push_back(std::move(r));
  }
  // Records the full answer doesn't name go to the end instead of being destroyed. Their views may
  // have been handed out, and their cached arrays are released by vkcli_end_session, which walks
  // recs.
  for (auto& b : before) {
    if (b) s->recs.push_back(std::move(b));
  }
}

// Keeps one class's own definition (an answer that names no class keeps nothing: the class is
// then looked for among every class's, which tells it is not defined as before).
void keep_one_class(vkcli_session* s, vk_qdef_rsrc_class_rsp_t* rsp, uint32_t n) {
  s->one.drop();
  s->one.rsp = rsp;
  s->one.count = n;
  s->one.loaded = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (rsp[i].vk_error.vk_errnum != 0 || rsp[i].vk_class_name == nullptr) continue;
    auto r = std::make_unique<vkcli_class_rec>();
    show(r.get(), rsp[i]);
    s->recs.push_back(std::move(r));
  }
}

// The record of a class already at hand (null: none).
vkcli_class_rec* known_class(vkcli_session* s, const char* cls) {
  // view.name needs no null test: the two functions that add records skip elements without a class
  // name.
  for (auto& r : s->recs) {
    if (strcmp(r->view.name, cls) == 0) return r.get();
  }
  return nullptr;
}

// Succeeds at most once per session; after that the cached answer serves. A failed request leaves
// loaded false, so the next caller asks again and may report the failure again.
int load_classes(vkcli_session* s) {
  if (s->classes.loaded) return 0;
  uint32_t n = 0;
  vk_qdef_rsrc_class_rsp_t* rsp = nullptr;
  int rc = vk_qdef_resource_class_bp_1(s->vs, &rsp, &n, VK_QDEF_OPTS_NODSCRP, nullptr);
  if (rc != 0) {
    doQORError("vk_qdef_resource_class_bp", rc);
    return -1;
  }
  keep_classes(s, rsp, n);
  return 0;
}

// Reports the first element of a definition response that carries an error (other than the
// ones the caller accepts); true when there is one.
template <class T>
bool element_error(const T* rsp, uint32_t n, const char* function, int accepted = 0) {
  for (uint32_t i = 0; i < n; ++i) {
    int e = rsp[i].vk_error.vk_errnum;
    // Elements are checked in order and the search stops at the first error not accepted, so one
    // message is given however many elements failed. The default for accepted is 0, which excuses
    // nothing further because 0 is no error anyway.
    if (e == 0 || e == accepted) continue;
    doQORRspError(e, function, rsp[i].vk_error.vk_error_msg);
    return true;
  }
  return false;
}

// Fetches a definition kind on first use, and again with descriptions when they are asked for
// and the cached one has none.
template <class T, class F>
int fetch(Held<T>* h, bool descriptions, const char* function, F query) {
  // A first call without descriptions fetches; a second one with them fetches again; a third
  // without them is served from the described array. Descriptions are thus added at most once and
  // not lost again.
  if (h->loaded && (h->described || !descriptions)) return 0;
  // The old array goes before the new request is made, so pointers into it end here. If the
  // request then fails, the holder is left empty and unloaded, and the next call starts over.
  h->drop();
  T* rsp = nullptr;
  uint32_t n = 0;
  int rc = query(descriptions ? VK_QDEF_OPTS_NONE : VK_QDEF_OPTS_NODSCRP, &rsp, &n);
  if (rc != 0) {
    doQORError(function, rc);
    return -1;
  }
  h->rsp = rsp;
  h->count = n;
  h->loaded = true;
  h->described = descriptions;
  return 0;
}

// The target is reset first, because varieties is appended to: a vkcli_attr_def used for two
// look-ups would otherwise carry the ranges of both.
void view_of(const vk_qdef_pattr_rsp_t& p, vkcli_attr_def* o) {
  *o = vkcli_attr_def();
  o->kind = VKCLI_ATTR_PERSISTENT;
  o->persistent = true;
  o->program_name = p.vk_program_name;
  o->display_name = p.vk_display_name;
  o->group_name = p.vk_group_name;
  o->description = p.vk_description;
  o->properties = p.vk_properties;
  o->id = p.vk_id;
  o->group_id = p.vk_group_id;
  o->type = p.vk_data_type;
  for (uint32_t i = 0; i < p.vk_variety_count; ++i) {
    o->varieties.push_back({p.vk_varieties[i].vk_first, p.vk_varieties[i].vk_last});
  }
  // For a persistent attribute, value carries the default. The dynamic overload below puts the
  // initial value in the same field, so a reader has to look at kind or persistent to know which
  // it has.
  o->value = p.vk_default_value;
}

// The dynamic counterpart fills the same common fields and adds the variable type, limits,
// expressions and performance name. For a persistent attribute those stay as a fresh
// vkcli_attr_def has them.
void view_of(const vk_qdef_dattr_rsp_t& d, vkcli_attr_def* o) {
  *o = vkcli_attr_def();
  o->kind = VKCLI_ATTR_DYNAMIC;
  o->persistent = false;
  o->program_name = d.vk_program_name;
  o->display_name = d.vk_display_name;
  o->group_name = d.vk_group_name;
  o->description = d.vk_description;
  o->properties = d.vk_properties;
  o->id = d.vk_id;
  o->group_id = d.vk_group_id;
  o->type = d.vk_data_type;
  for (uint32_t i = 0; i < d.vk_variety_count; ++i) {
    o->varieties.push_back({d.vk_varieties[i].vk_first, d.vk_varieties[i].vk_last});
  }
  o->value = d.vk_init_value;
  o->variable_type = d.vk_variable_type;
  o->min = d.vk_min_value;
  o->max = d.vk_max_value;
  o->expression = d.vk_expression;
  o->expression_description = d.vk_expression_description;
  o->rearm_expression = d.vk_rearm_expression;
  o->rearm_description = d.vk_rearm_description;
  o->perf_name = d.vk_ptx_name;
}

void view_of(const vk_action_def_t& a, vkcli_action_def* o) {
  *o = vkcli_action_def();
  o->name = a.vk_action_name;
  o->display_name = a.vk_display_name;
  o->description = a.vk_description;
  o->confirm_prompt = a.vk_confirm_prompt;
  o->properties = a.vk_properties;
  o->id = a.vk_action_id;
  for (uint32_t i = 0; i < a.vk_variety_count; ++i) {
    o->varieties.push_back({a.vk_varieties[i].vk_first, a.vk_varieties[i].vk_last});
  }
  o->timeout = a.vk_timeout;
  o->permissions = a.vk_permissions;
}

}  // namespace

// ---- session ----------------------------------------------------------------------------------

uint32_t vkcli_session_scope() {
  const char* v = getenv("QK_MANAGEMENT_SCOPE");
  if (v == nullptr) return VK_SESSION_OPTS_NONE;
  // The variable is read as a number: 3 gives the DM scope, while 0, 5 or any other number outside
  // 1 to 4 has the same effect as leaving it unset. No message is given for such a value.
  switch (vktext::text_to_int32(v, nullptr)) {
    case 1:
      return VK_SESSION_OPTS_LOCAL_SCOPE;
    case 2:
      return VK_SESSION_OPTS_SR_SCOPE;
    case 3:
      return VK_SESSION_OPTS_DM_SCOPE;
    case 4:
      return VK_SESSION_OPTS_DM_SR_LOCAL_SCOPE;
    default:
      return VK_SESSION_OPTS_NONE;
  }
}

// Sets *out to null before anything can fail, so after -1 the caller holds a null that
// vkcli_end_session accepts. On success the caller owns the session and has to end it.
int vkcli_start_session(vkcli_session** out) {
  *out = nullptr;
  qk_contact_t contact{QK_CONTACT_ENV_VAR, nullptr};
  vk_session_t vs = nullptr;
  int rc = vk_start_session_2(&contact, 1, vkcli_session_scope(), &vs);
  if (rc != 0) {
    doQORError("vk_start_session", rc);
    return -1;
  }
  auto* s = new vkcli_session();
  s->vs = vs;
  *out = s;
  return 0;
}

// The cached definitions are released before the session itself is closed, and s is deleted
// whatever vk_end_session_1 returns: after -1 the pointer is just as dead as after 0. Class views
// taken from s end here, while query results live on in query_results.
int vkcli_end_session(vkcli_session* s) {
  if (s == nullptr) return 0;
  for (auto& r : s->recs) r->drop();
  s->recs.clear();
  s->classes.drop();
  s->one.drop();
  int rc = vk_end_session_1(s->vs);
  delete s;
  if (rc != 0) {
    doQORError("vk_end_session", rc);
    return -1;
  }
  return 0;
}

vk_session_t vkcli_vk_session(vkcli_session* s) { return s->vs; }

// ---- classes ----------------------------------------------------------------------------------

vkcli_class_rec* vkcli_class_rec_by_name(vkcli_session* s, const char* cls) {
  // Looks at the records at hand first, so that a class fetched alone doesn't cause the request
  // for all classes. Only a miss loads them and looks again. A null return has been reported
  // already, either by load_classes or as an undefined class, so callers just pass on the failure.
  if (vkcli_class_rec* r = known_class(s, cls)) return r;
  if (load_classes(s) != 0) return nullptr;
  if (vkcli_class_rec* r = known_class(s, cls)) return r;
  vkcli_class_not_defined(cls);
  return nullptr;
}

int vkcli_get_class_defs_by_name_i(vkcli_session* s, const char* cls, const vkcli_class_def** def) {
  vkcli_class_rec* r = vkcli_class_rec_by_name(s, cls);
  if (r == nullptr) return -1;
  if (def != nullptr) *def = &r->view;
  return 0;
}

// Goes straight to the full list of classes, even when a single class is already at hand, and then
// compares ids. The view handed out belongs to the session.
int vkcli_get_class_defs_by_id_i(vkcli_session* s, uint32_t id, const vkcli_class_def** def) {
  if (load_classes(s) != 0) return -1;
  for (auto& r : s->recs) {
    if (r->view.id == id) {
      if (def != nullptr) *def = &r->view;
      return 0;
    }
  }
  return vkcli_class_not_defined("");
}

int vkcli_get_class_name(vkcli_session* s, uint32_t id, std::string* name) {
  const vkcli_class_def* d = nullptr;
  if (vkcli_get_class_defs_by_id_i(s, id, &d) != 0) return -1;
  *name = d->name;
  return 0;
}

// The pointers are the session's own views, in the order of recs: the classes of the full answer
// first, then any record that answer didn't name. The caller must not free them.
int vkcli_get_all_classes(vkcli_session* s, std::vector<const vkcli_class_def*>* out) {
  out->clear();
  if (load_classes(s) != 0) return -1;
  for (auto& r : s->recs) out->push_back(&r->view);
  return 0;
}

// ---- attribute definitions --------------------------------------------------------------------

namespace {

// Two kinds of failure differ in what they leave. A failed request caches nothing and is tried
// again next time; an error inside an element leaves the array cached, and each later call finds
// that element again, reports it and returns -1 without a new request.
int load_pattr(vkcli_session* s, vkcli_class_rec* r, bool cls, bool desc) {
  Held<vk_qdef_pattr_rsp_t>& h = r->pattr[cls ? 1 : 0];
  if (fetch(&h, desc, "vk_qdef_p_attribute_bp",
            [&](uint32_t opts, vk_qdef_pattr_rsp_t** rsp, uint32_t* n) {
              return vk_qdef_p_attribute_bp_1(s->vs, rsp, n, opts, r->view.name, cls ? 1 : 0,
                                              nullptr, 0);
            }) != 0) {
    return -1;
  }
  return element_error(h.rsp, h.count, "vk_qdef_p_attribute_bp") ? -1 : 0;
}

int load_dattr(vkcli_session* s, vkcli_class_rec* r, bool cls, bool desc) {
  Held<vk_qdef_dattr_rsp_t>& h = r->dattr[cls ? 1 : 0];
  if (fetch(&h, desc, "vk_qdef_d_attribute_bp",
            [&](uint32_t opts, vk_qdef_dattr_rsp_t** rsp, uint32_t* n) {
              return vk_qdef_d_attribute_bp_1(s->vs, rsp, n, opts, r->view.name, cls ? 1 : 0,
                                              nullptr, 0);
            }) != 0) {
    return -1;
  }
  return element_error(h.rsp, h.count, "vk_qdef_d_attribute_bp") ? -1 : 0;
}

// Searches the cache and asks for nothing, so load_pattr has to come first. Before that the count
// is 0 and a valid name looks unknown.
const vk_qdef_pattr_rsp_t* find_pattr_listed(vkcli_class_rec* r, bool cls, const char* name) {
  const Held<vk_qdef_pattr_rsp_t>& h = r->pattr[cls ? 1 : 0];
  for (uint32_t i = 0; i < h.count; ++i) {
    const auto& p = h.rsp[i];
    if (p.vk_error.vk_errnum == 0 && p.vk_program_name != nullptr &&
        strcmp(p.vk_program_name, name) == 0) {
      return &p;
    }
  }
  return nullptr;
}

// An attribute the full list does not hold may still be known to the daemon by name (the
// node-name list of classes that locate resources by node ids). Asked once per name.
const vk_qdef_pattr_rsp_t* find_pattr_named(vkcli_session* s, vkcli_class_rec* r, bool cls,
                                            const char* name, bool desc) {
  // An entry fetched without descriptions is passed over when they are wanted, and a described one
  // is then added beside it; a name has at most two entries. Names the daemon doesn't know leave
  // no entry, so they are asked for again on each call.
  for (auto& held : r->named_pattr[cls ? 1 : 0]) {
    if (held.count == 1 && strcmp(held.rsp[0].vk_program_name, name) == 0 &&
        (held.described || !desc)) {
      return &held.rsp[0];
    }
  }
  vk_qdef_pattr_rsp_t* rsp = nullptr;
  uint32_t n = 0;
  const char* names[1] = {name};
  int rc =
      vk_qdef_p_attribute_bp_1(s->vs, &rsp, &n, desc ? VK_QDEF_OPTS_NONE : VK_QDEF_OPTS_NODSCRP,
                               r->view.name, cls ? 1 : 0, names, 1);
  // A failed request gives no message. The caller sees null, as for a name that doesn't exist, and
  // reports the attribute name itself.
  if (rc != 0) return nullptr;
  // The answer counts only if it is a single element, free of error, that carries the very name
  // asked for. Anything else is freed at once and treated as not found.
  if (n != 1 || rsp[0].vk_error.vk_errnum != 0 || rsp[0].vk_program_name == nullptr ||
      strcmp(rsp[0].vk_program_name, name) != 0) {
    vk_free_response_1(rsp);
    return nullptr;
  }
  Held<vk_qdef_pattr_rsp_t> held;
  held.rsp = rsp;
  held.count = 1;
  held.loaded = true;
  held.described = desc;
  // The vector's copy now owns the array, and the local held must not be dropped. The pointer
  // returned stays good when the vector grows, since only the holders move, not the arrays they
  // point to.
  r->named_pattr[cls ? 1 : 0].push_back(held);
  return &rsp[0];
}

// Reads the cached dynamic list alone; load_dattr must have run, or the empty holder makes every
// name a miss.
const vk_qdef_dattr_rsp_t* find_dattr(vkcli_class_rec* r, bool cls, const char* name) {
  const Held<vk_qdef_dattr_rsp_t>& h = r->dattr[cls ? 1 : 0];
  for (uint32_t i = 0; i < h.count; ++i) {
    const auto& d = h.rsp[i];
    if (d.vk_error.vk_errnum == 0 && d.vk_program_name != nullptr &&
        strcmp(d.vk_program_name, name) == 0) {
      return &d;
    }
  }
  return nullptr;
}

// A definition of `name` among those asked for by name (without descriptions), or null.
template <class T>
const T* find_given(const Held<T>& h, const char* name) {
  // Serves both attribute kinds, which share the field names used here. Where nothing was asked
  // for by name the count is 0, and the null result sends the caller on to the full lists.
  for (uint32_t i = 0; i < h.count; ++i) {
    const T& d = h.rsp[i];
    if (d.vk_error.vk_errnum == 0 && d.vk_program_name != nullptr &&
        strcmp(d.vk_program_name, name) == 0)
      return &d;
  }
  return nullptr;
}

// Persistent first, then dynamic. 1 found, 0 not found, -1 a request failed (reported).
int lookup(vkcli_session* s, const char* cls_name, bool cls, const char* name, bool desc,
           vkcli_attr_def* out, bool persistent_only = false) {
  // The steps run from cheapest to dearest: definitions given by name, the full persistent list,
  // the full dynamic list, and last a request for this one name. The first hit ends the search. A
  // null out makes this a plain test of whether the attribute exists.
  vkcli_class_rec* r = vkcli_class_rec_by_name(s, cls_name);
  if (r == nullptr) return -1;
  // The definitions given by name were fetched without descriptions, so a caller that wants them
  // has to go to the lists.
  if (!desc) {
    if (const vk_qdef_pattr_rsp_t* p = find_given(r->given_pattr[cls ? 1 : 0], name)) {
      if (out != nullptr) view_of(*p, out);
      return 1;
    }
    const vk_qdef_dattr_rsp_t* d = find_given(r->given_dattr[cls ? 1 : 0], name);
    // With persistent_only a dynamic match is ignored and the search goes on, so the caller ends
    // with 0 unless a persistent attribute has the same name.
    if (d != nullptr && !persistent_only) {
      if (out != nullptr) view_of(*d, out);
      return 1;
    }
  }
  if (load_pattr(s, r, cls, desc) != 0) return -1;
  if (const vk_qdef_pattr_rsp_t* p = find_pattr_listed(r, cls, name)) {
    if (out != nullptr) view_of(*p, out);
    return 1;
  }
  if (!persistent_only) {
    if (load_dattr(s, r, cls, desc) != 0) return -1;
    if (const vk_qdef_dattr_rsp_t* d = find_dattr(r, cls, name)) {
      if (out != nullptr) view_of(*d, out);
      return 1;
    }
  }
  // Also reached with persistent_only, straight after the persistent list. It catches attributes
  // the daemon answers for by name but leaves out of the full list.
  if (const vk_qdef_pattr_rsp_t* p = find_pattr_named(s, r, cls, name, desc)) {
    if (out != nullptr) view_of(*p, out);
    return 1;
  }
  return 0;
}

}  // namespace

// Maps the three results of lookup to a return code. A -1 is passed on silently because lookup has
// already reported the failure; a name not found gets its message here.
int vkcli_get_attr_def(vkcli_session* s, const char* cls, const char* name, bool descriptions,
                       vkcli_attr_def* out) {
  int k = lookup(s, cls, false, name, descriptions, out);
  if (k < 0) return -1;
  return k == 1 ? 0 : vkcli_inv_attr_name(name);
}

int vkcli_get_class_attr_def(vkcli_session* s, const char* cls, const char* name, bool descriptions,
                             vkcli_attr_def* out) {
  int k = lookup(s, cls, true, name, descriptions, out);
  if (k < 0) return -1;
  return k == 1 ? 0 : vkcli_inv_attr_name(name);
}

int vkcli_get_attr_defs(vkcli_session* s, const char* cls, bool class_attrs, int kind,
                        bool descriptions, std::vector<vkcli_attr_def>* out) {
  out->clear();
  vkcli_class_rec* r = vkcli_class_rec_by_name(s, cls);
  if (r == nullptr) return -1;
  int i = class_attrs ? 1 : 0;
  // Any kind other than VKCLI_ATTR_PERSISTENT is taken as dynamic. Either way the full list is
  // loaded, since the definitions given by name would show just a part of it.
  if (kind == VKCLI_ATTR_PERSISTENT) {
    if (load_pattr(s, r, class_attrs, descriptions) != 0) return -1;
    for (uint32_t k = 0; k < r->pattr[i].count; ++k) {
      if (r->pattr[i].rsp[k].vk_error.vk_errnum != 0) continue;
      out->emplace_back();
      view_of(r->pattr[i].rsp[k], &out->back());
    }
  } else {
    if (load_dattr(s, r, class_attrs, descriptions) != 0) return -1;
    for (uint32_t k = 0; k < r->dattr[i].count; ++k) {
      if (r->dattr[i].rsp[k].vk_error.vk_errnum != 0) continue;
      out->emplace_back();
      view_of(r->dattr[i].rsp[k], &out->back());
    }
  }
  return 0;
}

namespace {
// Looks for persistent attributes alone. The name of a dynamic attribute therefore gets the same
// bad-name message as one that doesn't exist.
int p_def(vkcli_session* s, const char* cls, bool class_attrs, const char* name,
          vkcli_attr_def* out) {
  int k = lookup(s, cls, class_attrs, name, false, out, true);
  if (k < 0) return -1;
  if (k == 1) return 0;
  vkcli_phase2_errnum(VKCLI_EXIT_INPUT, "", 0, VKCLI_SET_LIB, VKCLI_MSG_BAD_ATTR_NAME, {name});
  return -1;
}
}  // namespace

int vkcli_get_p_res_attr_def(vkcli_session* s, const char* cls, const char* name,
                             vkcli_attr_def* out) {
  return p_def(s, cls, false, name, out);
}
int vkcli_get_p_cls_attr_def(vkcli_session* s, const char* cls, const char* name,
                             vkcli_attr_def* out) {
  return p_def(s, cls, true, name, out);
}

// ---- actions ----------------------------------------------------------------------------------

int vkcli_get_action_defs(vkcli_session* s, const char* cls, bool class_actions, bool descriptions,
                          std::vector<vkcli_action_def>* out) {
  out->clear();
  vkcli_class_rec* r = vkcli_class_rec_by_name(s, cls);
  if (r == nullptr) return -1;
  Held<vk_qdef_actions_rsp_t>& h = r->actions[class_actions ? 1 : 0];
  if (fetch(&h, descriptions, "vk_qdef_actions_bp",
            [&](uint32_t opts, vk_qdef_actions_rsp_t** rsp, uint32_t* n) {
              return vk_qdef_actions_bp_1(s->vs, rsp, n, opts, cls, class_actions ? 1 : 0, nullptr,
                                          0);
            }) != 0) {
    return -1;
  }
  // Elements that carry an error are passed over without a message, so a class whose answer holds
  // nothing else gives an empty list and 0. Each good element brings an array of its own; out
  // strings them together in the order of the answer.
  for (uint32_t i = 0; i < h.count; ++i) {
    if (h.rsp[i].vk_error.vk_errnum != 0) continue;
    for (uint32_t k = 0; k < h.rsp[i].vk_action_count; ++k) {
      out->emplace_back();
      view_of(h.rsp[i].vk_actions[k], &out->back());
    }
  }
  return 0;
}

namespace {
int action_def(vkcli_session* s, const char* cls, const char* action, bool cls_actions,
               bool descriptions, vkcli_action_def* out) {
  // Builds the whole list of the class's actions and copies the one that matches. The copy's name
  // still points into the cached array, so it is good until that array is fetched again with
  // descriptions or the session ends.
  std::vector<vkcli_action_def> all;
  if (vkcli_get_action_defs(s, cls, cls_actions, descriptions, &all) != 0) return -1;
  for (auto& a : all) {
    if (a.name != nullptr && strcmp(a.name, action) == 0) {
      if (out != nullptr) *out = a;
      return 0;
    }
  }
  return vkcli_undactionname_error(cls);
}
}  // namespace

int vkcli_get_class_action_def(vkcli_session* s, const char* cls, const char* action,
                               bool descriptions, vkcli_action_def* out) {
  return action_def(s, cls, action, true, descriptions, out);
}
int vkcli_get_resource_action_def(vkcli_session* s, const char* cls, const char* action,
                                  bool descriptions, vkcli_action_def* out) {
  return action_def(s, cls, action, false, descriptions, out);
}

// ---- structured-data definitions --------------------------------------------------------------

int vkcli_get_sd_def(vkcli_session* s, const char* cls, int usage, bool descriptions,
                     const char* name, vkcli_sd_def* out) {
  if (usage < VKCLI_SD_CLASS_PATTR || usage > VKCLI_SD_RESET_ARG || usage == VKCLI_SD_ERROR_IN) {
    return -1;  // not a use the commands have
  }
  vkcli_class_rec* r = vkcli_class_rec_by_name(s, cls);
  if (r == nullptr) return -1;
  // Usages up to VKCLI_SD_CLASS_ACTION_RSP belong to a named attribute or action, and the name
  // becomes part of the cache key. For the later ones there is one definition per class and usage,
  // and a name passed in is ignored.
  bool named = usage <= VKCLI_SD_CLASS_ACTION_RSP;
  std::string key = named && name != nullptr ? name : "";
  // The first use of a key creates an empty holder, which fetch fills. If the request fails the
  // empty holder remains, and the next call with that key asks again.
  Held<vk_qdef_sd_rsp_t>& h = r->sd[{usage, key}];
  if (fetch(&h, descriptions, "vk_qdef_sd_bp",
            [&](uint32_t opts, vk_qdef_sd_rsp_t** rsp, uint32_t* n) {
              const char* names[1] = {key.c_str()};
              return vk_qdef_sd_bp_1(s->vs, rsp, n, opts, cls, vk_sd_usage_t(usage),
                                     named ? names : nullptr, named ? 1 : 0);
            }) != 0) {
    return -1;
  }
  // Having no structured data for this usage is an accepted answer: no message is given. The loop
  // then skips that element and the function ends with -1, so a caller can get -1 without anything
  // having been printed.
  if (element_error(h.rsp, h.count, "vk_qdef_sd_bp", qorp::kErrNoSdForUse)) return -1;
  for (uint32_t i = 0; i < h.count; ++i) {
    const vk_qdef_sd_rsp_t& d = h.rsp[i];
    if (d.vk_error.vk_errnum != 0) continue;
    // For a named usage the element must carry the requested name; the first one that does is
    // copied and ends the search.
    if (named && (d.vk_program_name == nullptr || key != d.vk_program_name)) continue;
    if (out != nullptr) {
      *out = vkcli_sd_def();
      out->id = d.vk_id;
      out->program_name = d.vk_program_name;
      out->usage = d.vk_usage;
      for (uint32_t k = 0; k < d.vk_element_count; ++k) {
        const vk_sd_element_def_t& e = d.vk_elements[k];
        out->elements.push_back({e.vk_element_name, e.vk_display_name, e.vk_description,
                                 e.vk_data_type, e.vk_element_index});
      }
    }
    return 0;
  }
  return -1;
}

int vkcli_get_vv_def(vkcli_session* s, const char* cls, int usage, bool descriptions,
                     const char* name, std::vector<vkcli_vv_entry>* out) {
  out->clear();
  if (usage < VK_VV_CLASS_PATTR || usage > VK_VV_RESET_ARGS || usage == VK_VV_ERROR) return -1;
  vkcli_class_rec* r = vkcli_class_rec_by_name(s, cls);
  if (r == nullptr) return -1;
  // Usages below VK_VV_ERROR are tied to a name and cached by it; those above it are cached once
  // per usage, whatever name was passed.
  bool named = usage < VK_VV_ERROR;
  std::string key = named && name != nullptr ? name : "";
  Held<vk_qdef_vv_rsp_t>& h = r->vv[{usage, key}];
  if (fetch(&h, descriptions, "vk_qdef_valid_values_bp",
            [&](uint32_t opts, vk_qdef_vv_rsp_t** rsp, uint32_t* n) {
              const char* names[1] = {key.c_str()};
              return vk_qdef_valid_values_bp_1(s->vs, rsp, n, opts, cls, vk_vv_usage_t(usage),
                                               named ? names : nullptr, named ? 1 : 0);
            }) != 0) {
    return -1;
  }
  if (element_error(h.rsp, h.count, "vk_qdef_valid_values_bp")) return -1;
  // The entries of all elements are appended to one list. An answer without entries gives an empty
  // list and 0, where vkcli_get_sd_def returns -1 when it finds no definition.
  for (uint32_t i = 0; i < h.count; ++i) {
    const vk_qdef_vv_rsp_t& d = h.rsp[i];
    if (d.vk_error.vk_errnum != 0) continue;
    for (uint32_t k = 0; k < d.vk_count; ++k) {
      const vk_vv_entry_t& e = d.vk_entries[k];
      out->push_back({e.vk_low, e.vk_high, e.vk_label, e.vk_element_index, e.vk_element_type});
    }
  }
  return 0;
}

// ---- expansion --------------------------------------------------------------------------------

namespace {

// Before the first look-up of a class's attributes in a session: the classes and that class's
// attribute definitions come in one wait, kept as the separate look-ups would keep them. A class
// that is not defined leaves its attribute answers unused; the look-ups then report it as
// before.
// Keeps what one prefetch brought (the arrays are taken).
// `given`: the attribute answers are those of the names a command was given, not the full lists.
void keep_prefetched(vkcli_session* s, const char* cls, bool class_attrs, bool every_class,
                     vk_qdef_rsrc_class_rsp_t* classes, uint32_t nc, vk_qdef_pattr_rsp_t* pattrs,
                     uint32_t np, vk_qdef_dattr_rsp_t* dattrs, uint32_t nd, bool given = false) {
  // The class records have to be made first: known_class below finds the record that the attribute
  // arrays are then attached to.
  if (every_class) {
    keep_classes(s, classes, nc);
  } else {
    keep_one_class(s, classes, nc);
  }
  vkcli_class_rec* r = known_class(s, cls);
  int i = class_attrs ? 1 : 0;
  // The two arrays are stored as a pair and only while both holders are empty, so that together
  // they describe one set of names. They are marked loaded and without descriptions.
  if (given && r != nullptr && !r->given_pattr[i].loaded && !r->given_dattr[i].loaded) {
    r->given_pattr[i] = {pattrs, np, true, false};
    r->given_dattr[i] = {dattrs, nd, true, false};
    return;
  }
  // Given names that found no record, or holders already filled, are freed here. Falling through
  // would store a partial list as the full one.
  if (given) {
    vk_free_response_1(pattrs);
    vk_free_response_1(dattrs);
    return;
  }
  // Each array taken by the record has its pointer set to null, so the two frees at the end
  // release just what no record took. If the class isn't defined, r is null and both arrays go.
  if (r != nullptr && !r->pattr[i].loaded) {
    r->pattr[i] = {pattrs, np, true, false};
    pattrs = nullptr;
  }
  if (r != nullptr && !r->dattr[i].loaded) {
    r->dattr[i] = {dattrs, nd, true, false};
    dattrs = nullptr;
  }
  vk_free_response_1(pattrs);
  vk_free_response_1(dattrs);
}

int prefetch(vkcli_session* s, const char* cls, bool class_attrs) {
  // Worth doing only while nothing is known of the class. Otherwise the look-ups that follow fetch
  // what they lack, one kind at a time.
  if (s->classes.loaded || known_class(s, cls) != nullptr) return 0;
  vk_qdef_rsrc_class_rsp_t* classes = nullptr;
  vk_qdef_pattr_rsp_t* pattrs = nullptr;
  vk_qdef_dattr_rsp_t* dattrs = nullptr;
  uint32_t nc = 0, np = 0, nd = 0;
  int rc = vk_qdef_class_attrs_bp_1(s->vs, VK_QDEF_OPTS_NODSCRP, cls, class_attrs ? 1 : 0,
                                    &classes, &nc, &pattrs, &np, &dattrs, &nd);
  if (rc != 0) {
    doQORError("vk_qdef_resource_class_bp", rc);
    return -1;
  }
  // Errors inside the attribute elements aren't looked at here. They surface when load_pattr or
  // load_dattr finds the cached array and checks its elements.
  keep_prefetched(s, cls, class_attrs, true, classes, nc, pattrs, np, dattrs, nd);
  return 0;
}

int expand(vkcli_session* s, const char* cls, bool class_attrs, unsigned flags,
           const std::vector<std::string>& names, std::vector<std::string>* out) {
  out->clear();
  if (prefetch(s, cls, class_attrs) != 0) return -1;
  vkcli_class_rec* r = vkcli_class_rec_by_name(s, cls);
  if (r == nullptr) return -1;
  {
    // Names that are no wildcards and whose definitions came by name need no full list.
    const int g = class_attrs ? 1 : 0;
    // One wildcard, or one name without a given definition, is enough to make this false and send
    // the whole list through the full definitions. Duplicates are dropped on the short path as
    // well: A, A, B gives A, B.
    bool all_given = true;
    for (const auto& n : names) {
      vkcli_wildcard w;
      all_given = all_given &&
                  !((flags & VKCLI_EXPAND_WILDCARD) != 0 && vkcli_wildcard_of(n, &w) == 1) &&
                  (find_given(r->given_pattr[g], n.c_str()) != nullptr ||
                   find_given(r->given_dattr[g], n.c_str()) != nullptr);
    }
    // all_given starts out true, so an empty list would pass for one fully covered. It is sent on
    // to the full lists instead, whose loading can still fail.
    if (all_given && !names.empty()) {
      for (const auto& n : names)
        if (std::find(out->begin(), out->end(), n) == out->end()) out->push_back(n);
      return 0;
    }
  }
  if (load_pattr(s, r, class_attrs, false) != 0 || load_dattr(s, r, class_attrs, false) != 0) {
    return -1;
  }
  int i = class_attrs ? 1 : 0;
  // Adds a name unless out has it, so the first mention fixes the place. If B is followed by a
  // wildcard that matches A, B and C, the result is B, A, C.
  auto add = [&](const char* n) {
    for (const auto& have : *out) {
      if (have == n) return;
    }
    out->emplace_back(n);
  };
  bool bad = false;
  for (const auto& n : names) {
    vkcli_wildcard w;
    // Without VKCLI_EXPAND_WILDCARD the text isn't examined as a wildcard at all and is looked up
    // as an attribute name like any other.
    if ((flags & VKCLI_EXPAND_WILDCARD) != 0 && vkcli_wildcard_of(n, &w) == 1) {
      if (w.persistent) {
        for (uint32_t k = 0; k < r->pattr[i].count; ++k) {
          const auto& p = r->pattr[i].rsp[k];
          if (p.vk_error.vk_errnum != 0 || p.vk_program_name == nullptr) continue;
          // One bit in common with the mask is enough to select an attribute. With a mask of 6,
          // properties of 2 pass (2 & 6 is 2) and properties of 1 don't (1 & 6 is 0).
          if (w.has_mask && (p.vk_properties & w.mask) == 0) continue;
          add(p.vk_program_name);
        }
      }
      if (w.dynamic) {
        for (uint32_t k = 0; k < r->dattr[i].count; ++k) {
          const auto& d = r->dattr[i].rsp[k];
          if (d.vk_error.vk_errnum != 0 || d.vk_program_name == nullptr) continue;
          if (w.has_mask && (d.vk_properties & w.mask) == 0) continue;
          // This filter applies to wildcards alone. An attribute of that variable type named
          // outright is still added, flag or no flag.
          if ((flags & VKCLI_EXPAND_NO_QUANTUM) != 0 && d.vk_variable_type == 3) continue;
          add(d.vk_program_name);
        }
      }
      // A wildcard that selects nothing adds nothing and is no error.
      continue;
    }
    // The order matters for cost: the two cached lists are tried first, and the daemon is asked
    // about the single name only when both miss.
    if (find_pattr_listed(r, class_attrs, n.c_str()) == nullptr &&
        find_dattr(r, class_attrs, n.c_str()) == nullptr &&
        find_pattr_named(s, r, class_attrs, n.c_str(), false) == nullptr) {
      vkcli_phase2_errnum(VKCLI_EXIT_INPUT, "", 0, VKCLI_SET_LIB, VKCLI_MSG_BAD_ATTR_NAME, {n});
      // The loop goes on after a bad name so that one run reports them all. The function then
      // returns -1, although out holds the good names.
      bad = true;
      continue;
    }
    add(n.c_str());
  }
  return bad ? -1 : 0;
}

}  // namespace

int vkcli_expand_res_attr_list(vkcli_session* s, const char* cls, unsigned flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* out) {
  return expand(s, cls, false, flags, names, out);
}
int vkcli_expand_cls_attr_list(vkcli_session* s, const char* cls, unsigned flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* out) {
  return expand(s, cls, true, flags, names, out);
}

// ---- queries ----------------------------------------------------------------------------------

const vkcli_attr* vkcli_attr_list::find(const std::string& name) const {
  // Returns the first entry of that name, or null. The pointer leads into attrs and is good until
  // the list is changed.
  for (const auto& a : attrs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

namespace {

// These names are sorted without looking up a definition, which can save the requests for the
// attribute lists. For a class query just Variety qualifies; the other three are looked up like
// any name.
bool always_persistent(const std::string& n, bool cls) {
  if (n == "Variety") return true;
  return !cls && (n == "Name" || n == "NodeList" || n == "ResourceHandle");
}

// Splits names into persistent and dynamic ones; unknown names give message 18.
int split(vkcli_session* s, const char* cls, bool class_attrs,
          const std::vector<std::string>& names, std::vector<const char*>* p,
          std::vector<const char*>* d) {
  // p and d receive pointers into the strings of names, so names must stay unchanged until the
  // queries built from them are done. An unknown name is reported and the loop continues; a failed
  // request ends it at once.
  bool bad = false;
  for (const auto& n : names) {
    if (always_persistent(n, class_attrs)) {
      p->push_back(n.c_str());
      continue;
    }
    vkcli_attr_def def;
    int k = lookup(s, cls, class_attrs, n.c_str(), false, &def);
    if (k < 0) return -1;
    if (k == 0) {
      vkcli_inv_attr_name(n.c_str());
      bad = true;
      continue;
    }
    (def.persistent ? p : d)->push_back(n.c_str());
  }
  return bad ? -1 : 0;
}

// Runs one query and keeps its result; the attributes are appended to out.
template <class F>
int one_query(const char* function, vkcli_attr_list* out, F query) {
  vk_query_rsp_t* rsp = nullptr;
  int rc = query(&rsp);
  if (rc != 0) {
    doQORError(function, rc);
    return -1;
  }
  // Stored before the error check, so an answer that carries an error is kept as well. The
  // attribute values appended below are handed out by pointer into this array.
  query_results().push_back(rsp);
  if (rsp[0].vk_error.vk_errnum != 0) {
    doQORRspError(rsp[0].vk_error.vk_errnum, function, rsp[0].vk_error.vk_error_msg);
    return -1;
  }
  // Reads the first element alone, as each query made through here is for one handle or one class.
  // The attributes are added behind those already in out, which lets a second query extend the
  // first.
  for (uint32_t i = 0; i < rsp[0].vk_attr_count; ++i) {
    const vk_attribute_t& a = rsp[0].vk_attrs[i];
    out->attrs.push_back(
        {a.vk_at_name != nullptr ? a.vk_at_name : "", a.vk_at_dtype, a.vk_at_value});
  }
  return 0;
}

}  // namespace

namespace {

// The answer for resource h asked ahead with its enumeration, when it answers a query of exactly
// the names p (and no dynamic ones); null otherwise (the query by handle then asks). An answer
// that names the resource is its own, an error included (a resource not available where it is
// served, say): asking again would only repeat what the daemon did for it.
const vk_query_rsp_t* asked_ahead(vkcli_session* s, const char* cls, const qk_resource_handle_t* h,
                                  const std::vector<const char*>& p,
                                  const std::vector<const char*>& d) {
  // The match is strict: same class, no dynamic names, same number of names and, below, the same
  // order. If Name, NodeList was asked ahead, a query for NodeList, Name doesn't match and goes to
  // the daemon by handle.
  if (s->ahead == nullptr || !d.empty() || s->ahead_class != cls ||
      p.size() != s->ahead_names.size())
    return nullptr;
  for (size_t i = 0; i < p.size(); ++i)
    if (s->ahead_names[i] != p[i]) return nullptr;
  for (uint32_t i = 0; i < s->ahead_count; ++i) {
    const vk_query_rsp_t& r = s->ahead[i];
    // Handles are compared byte for byte over their whole size. An answer already used is passed
    // over, so a repeated query for a resource gets fresh values.
    if (s->ahead_taken[i] || std::memcmp(&r.vk_rsrc_hndl, h, sizeof *h) != 0) continue;
    s->ahead_taken[i] = true;
    return &r;
  }
  return nullptr;
}

}  // namespace

int vkcli_query_attr_rh(vkcli_session* s, const char* cls, const qk_resource_handle_t* h,
                        const std::vector<std::string>& names, vkcli_attr_list* out) {
  out->attrs.clear();
  std::vector<const char*> p, d;
  if (split(s, cls, false, names, &p, &d) != 0) return -1;
  if (const vk_query_rsp_t* r = asked_ahead(s, cls, h, p, d)) {
    // The error is reported under the name of the query by handle, so the user sees the same
    // function whether the answer came ahead or not.
    if (r->vk_error.vk_errnum != 0) {
      doQORRspError(r->vk_error.vk_errnum, "vk_query_p_handle_bp", r->vk_error.vk_error_msg);
      return -1;
    }
    // The array was put in query_results when it arrived with the enumeration, so it isn't stored
    // a second time here.
    for (uint32_t i = 0; i < r->vk_attr_count; ++i) {
      const vk_attribute_t& a = r->vk_attrs[i];
      out->attrs.push_back(
          {a.vk_at_name != nullptr ? a.vk_at_name : "", a.vk_at_dtype, a.vk_at_value});
    }
    return 0;
  }
  // Persistent attributes are queried first and dynamic ones second, so out doesn't follow the
  // order of names: asking for a dynamic X and then a persistent Y gives Y, X. If the second query
  // fails, out already holds the persistent values.
  if (!p.empty() && one_query("vk_query_p_handle_bp", out, [&](vk_query_rsp_t** rsp) {
                      return vk_query_p_handle_bp_1(s->vs, rsp, h, p.data(), uint32_t(p.size()));
                    }) != 0) {
    return -1;
  }
  if (!d.empty() && one_query("vk_query_d_handle_bp", out, [&](vk_query_rsp_t** rsp) {
                      return vk_query_d_handle_bp_1(s->vs, rsp, h, d.data(), uint32_t(d.size()));
                    }) != 0) {
    return -1;
  }
  return 0;
}

int vkcli_query_attr_class(vkcli_session* s, const char* cls, const std::vector<std::string>& names,
                           vkcli_attr_list* out) {
  out->attrs.clear();
  std::vector<const char*> p, d;
  // Splits by the class's own attributes, then asks by class name instead of handle. Values asked
  // ahead belong to resources, so they play no part here. As with resources, persistent values
  // come before dynamic ones.
  if (split(s, cls, true, names, &p, &d) != 0) return -1;
  if (!p.empty() && one_query("vk_class_query_p_bp", out, [&](vk_query_rsp_t** rsp) {
                      return vk_class_query_p_bp_1(s->vs, rsp, cls, p.data(), uint32_t(p.size()));
                    }) != 0) {
    return -1;
  }
  if (!d.empty() && one_query("vk_class_query_d_bp", out, [&](vk_query_rsp_t** rsp) {
                      return vk_class_query_d_bp_1(s->vs, rsp, cls, d.data(), uint32_t(d.size()));
                    }) != 0) {
    return -1;
  }
  return 0;
}

// ---- enumeration ------------------------------------------------------------------------------

namespace {

// The handles of an enumeration's answer (freed here), its errors told as they come.
int take_rsrc_list(const char* cls, vk_enum_rsrc_rsp_t* rsp, uint32_t n,
                   std::vector<qk_resource_handle_t>* out) {
  bool quiet = (vkcli_get_suppressed() & VKCLI_SUPPRESS_NOT_FOUND) != 0;
  int errors = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const vk_enum_rsrc_rsp_t& e = rsp[i];
    int err = e.vk_error.vk_errnum;
    // An undefined class counts as an error even with -i, which excuses a missing resource but not
    // a missing class.
    if (err == qorp::kErrClassUndefined) {
      vkcli_class_not_defined(cls);
      ++errors;
    } else if (err != 0) {
      doQORRspError(err, "vk_enumerate_resources_bp", e.vk_error.vk_error_msg);
      // A node that holds none of the class's resources is told, not counted; with -i a
      // "no such resource" answer is what the user asked to be quiet about.
      if (err != qorp::kErrNodeNotThere && !(quiet && err == qorp::kErrRsrcNotDefined)) {
        ++errors;
      }
    } else {
      // The handles are copied by value, which is what allows the whole response to be freed
      // below.
      for (uint32_t k = 0; k < e.vk_rsrc_count; ++k) out->push_back(e.vk_rsrc_hndls[k]);
    }
  }
  vk_free_response_1(rsp);
  bool message = false;
  // If the sole answer is a node without such resources, errors stays 0 and out is empty: the
  // message is given and the result is -1. With -i and a lone "not defined" answer nothing is
  // added and the result is 0.
  if (out->empty() && errors == 0 && !quiet) {
    vkcli_no_rsrc_found();
    message = true;
  }
  // A -1 doesn't mean that out is empty. When one node fails and another answers, out holds the
  // second node's handles.
  return errors > 0 || message ? -1 : 0;
}

}  // namespace

namespace {

// Values asked ahead serve only the resources of the enumeration they came with.
void forget_ahead(vkcli_session* s) {
  // Drops the session's link to the values. The array itself stays in query_results, because
  // values from it may already be in a caller's hands.
  s->ahead = nullptr;
  s->ahead_count = 0;
  s->ahead_class.clear();
  s->ahead_names.clear();
  s->ahead_taken.clear();
}

}  // namespace

int vkcli_get_rsrc_list(vkcli_session* s, const char* cls, const char* selection,
                        std::vector<qk_resource_handle_t>* out) {
  // Done before the request, so that even a failed enumeration leaves no values of the previous
  // one behind.
  forget_ahead(s);
  out->clear();
  vk_enum_rsrc_rsp_t* rsp = nullptr;
  uint32_t n = 0;
  int rc = vk_enumerate_resources_bp_1(s->vs, &rsp, &n, cls, selection);
  if (rc != 0) {
    doQORError("vk_enumerate_resources_bp", rc);
    return -1;
  }
  return take_rsrc_list(cls, rsp, n, out);
}

int vkcli_get_rsrc_list_and_defs(vkcli_session* s, const char* cls, const char* selection,
                                 bool class_attrs, std::vector<qk_resource_handle_t>* out,
                                 const std::vector<std::string>* names) {
  // Once the class is known there is nothing to gain from the combined request, and a plain
  // enumeration is made. No values are asked ahead in that case, so the later queries go by
  // handle.
  if (s->classes.loaded || known_class(s, cls) != nullptr) {
    return vkcli_get_rsrc_list(s, cls, selection, out);
  }
  forget_ahead(s);
  out->clear();
  vk_qdef_rsrc_class_rsp_t* classes = nullptr;
  vk_qdef_pattr_rsp_t* pattrs = nullptr;
  vk_qdef_dattr_rsp_t* dattrs = nullptr;
  vk_enum_rsrc_rsp_t* rsp = nullptr;
  uint32_t nc = 0, np = 0, nd = 0, n = 0;
  // Holds pointers into *names, each name once, in the order of first mention: A, B, A becomes A,
  // B. A later query matches the values asked ahead only if it uses that same shortened list.
  std::vector<const char*> given;
  if (names != nullptr)
    for (const auto& g : *names)
      if (std::find_if(given.begin(), given.end(), [&](const char* x) { return g == x; }) ==
          given.end())
        given.push_back(g.c_str());
  // Resource attributes given by name are what the command lists next for every resource: when
  // they are persistent, their values come in this same wait (a query by the same selection) and
  // the queries by handle find them at hand. A name that is not persistent leaves that answer
  // an error, and the queries ask as they would have.
  vk_query_rsp_t* values = nullptr;
  uint32_t nv = 0;
  int rc;
  // Three cases: without names the full attribute lists come along; with resource attribute names
  // come just their definitions and, in the same wait, their values; with class attribute names
  // come the definitions alone. values stays null except in the second case.
  if (given.empty()) {
    rc = vk_qdef_own_class_attrs_enum_bp_1(s->vs, VK_QDEF_OPTS_NODSCRP, cls, class_attrs ? 1 : 0,
                                           selection, &classes, &nc, &pattrs, &np, &dattrs, &nd,
                                           &rsp, &n);
  } else if (!class_attrs) {
    rc = vk_qdef_own_class_named_attrs_enum_query_bp_1(
        s->vs, VK_QDEF_OPTS_NODSCRP, cls, selection, given.data(), uint32_t(given.size()), &classes,
        &nc, &pattrs, &np, &dattrs, &nd, &rsp, &n, &values, &nv);
  } else {
    rc = vk_qdef_own_class_named_attrs_enum_bp_1(s->vs, VK_QDEF_OPTS_NODSCRP, cls, 1, selection,
                                                 given.data(), uint32_t(given.size()), &classes,
                                                 &nc, &pattrs, &np, &dattrs, &nd, &rsp, &n);
  }
  // A group that fails is asked again the separate ways, so that what fails is told as before.
  if (rc != 0) return vkcli_get_rsrc_list(s, cls, selection, out);
  // The definitions are kept before the enumeration's answer is examined, so they stay cached even
  // when take_rsrc_list goes on to report errors.
  keep_prefetched(s, cls, class_attrs, false, classes, nc, pattrs, np, dattrs, nd,
                  !given.empty());
  if (values != nullptr) {
    // Kept to the end of the process, as every query result is (values are handed out by
    // pointer).
    query_results().push_back(values);
    s->ahead = values;
    s->ahead_count = nv;
    // One mark per answer, all unused at first. The index is the same as in ahead, so both have to
    // be set together.
    s->ahead_taken.assign(nv, false);
    s->ahead_class = cls;
    // Copies the names, since given points into the caller's strings, which may be gone by the
    // time of the queries. The order is the one asked_ahead compares against.
    s->ahead_names.assign(given.begin(), given.end());
  }
  return take_rsrc_list(cls, rsp, n, out);
}
