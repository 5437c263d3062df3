// Attribute lists and structured-data arguments built from name/value texts, and structured
// data written by element name.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_session.h"
#include "cli/vk/lib/vkcli_session_internal.h"

namespace {

// The element types of a definition in element-index order.
std::vector<qk_data_type_t> shape_types(const vkcli_sd_def& d) {
  std::vector<vkcli_sd_element_def> e = d.elements;
  std::stable_sort(e.begin(), e.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<qk_data_type_t> t;
  for (const auto& x : e) t.push_back(x.type);
  return t;
}

bool only_blanks(const char* p) {
  while (*p == ' ') ++p;
  return *p == '\0';
}

int build_attr_values(vkcli_session* s, const char* cls, bool class_attrs,
                      const std::vector<std::string>& pairs, vkcli_attr_values* out) {
  out->clear();
  bool bad = false;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& name = pairs[i];
    const std::string& text = pairs[i + 1];
    vkcli_attr_def def;
    int rc = class_attrs ? vkcli_get_p_cls_attr_def(s, cls, name.c_str(), &def)
                         : vkcli_get_p_res_attr_def(s, cls, name.c_str(), &def);
    if (rc != 0) {
      bad = true;
      continue;
    }
    vkcli_sd_def sd;
    std::vector<qk_data_type_t> types;
    vktext::SdShape shape;
    const vktext::SdShape* use = nullptr;
    if (def.type == QK_SD_PTR || def.type == QK_SD_PTR_ARRAY) {
      if (vkcli_get_sd_def(s, cls, class_attrs ? VKCLI_SD_CLASS_PATTR : VKCLI_SD_RSRC_PATTR, false,
                           def.program_name, &sd) == 0) {
        types = shape_types(sd);
        shape.types = types.data();
        shape.count = uint32_t(types.size());
        use = &shape;
      }
    }
    vkcli_attr_values::Item item;
    item.name = def.program_name != nullptr ? def.program_name : name;
    item.id = def.id;
    item.type = def.type;
    const char* p = text.c_str();
    int vrc = vkcli_string_to_value(&item.value, &p, def.type, nullptr, use);
    if (vrc == VKCLI_BAD_NUMBER) {
      vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_ATTR_VALUE, {name, text});
      bad = true;
      continue;
    }
    if (vrc != 0) {
      bad = true;
      continue;
    }
    if (!only_blanks(p)) {
      cu_free_value_1(item.type, &item.value);
      vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_ATTR_VALUE, {name, text});
      bad = true;
      continue;
    }
    out->items.push_back(std::move(item));
  }
  if (bad) {
    out->clear();
    return -1;
  }
  return 0;
}

// An empty value of a type, for the elements of an argument nobody named; false for a type an
// argument element cannot have.
bool empty_value(qk_data_type_t t, qk_value_t* v) {
  v->val_uint64 = 0;
  switch (t) {
    case QK_INT32:
    case QK_UINT32:
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT32:
    case QK_FLOAT64:
      return true;
    case QK_CHAR_PTR:
      v->ptr_char = cu_ptr_empty_char_1;
      return true;
    case QK_BINARY_PTR:
      v->ptr_binary = cu_ptr_empty_binary_1;
      return true;
    case QK_RSRC_HANDLE_PTR:
      v->ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
      return true;
    default:
      if (cu_dtc_is_array_1(t)) {
        v->ptr_array = cu_ptr_empty_array_1;
        return true;
      }
      return false;
  }
}

// Appends one element to a structured-data value (which it may move).
bool append_element(qk_structured_data_t** sd, qk_data_type_t t, const qk_value_t& v) {
  uint32_t n = (*sd)->count;
  auto* bigger = static_cast<qk_structured_data_t*>(
      realloc(*sd, sizeof(qk_structured_data_t) + (n + 1) * sizeof(qk_sd_element_t)));
  if (bigger == nullptr) return false;
  bigger->elements[n].data_type = t;
  bigger->elements[n].pad = 0;
  bigger->elements[n].value = v;
  bigger->count = n + 1;
  *sd = bigger;
  return true;
}

bool is_action_input(int usage) {
  return usage >= VKCLI_SD_RSRC_ACTION_IN && usage <= VKCLI_SD_CLASS_ACTION_RSP;
}

// Reads an element value; text after it is refused like that of an attribute value.
int element_value(const std::string& name, const std::string& text, qk_data_type_t t,
                  qk_value_t* v) {
  const char* p = text.c_str();
  v->val_uint64 = 0;
  int rc = vkcli_string_to_value(v, &p, t, nullptr, nullptr);
  if (rc == VKCLI_BAD_NUMBER) return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_SD_VALUE, {name, text});
  if (rc != 0) return -1;
  if (!only_blanks(p)) {
    cu_free_value_1(t, v);
    return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_SD_VALUE, {name, text});
  }
  return 0;
}

}  // namespace

vkcli_attr_values::~vkcli_attr_values() { clear(); }

void vkcli_attr_values::clear() {
  for (auto& i : items) cu_free_value_1(i.type, &i.value);
  items.clear();
}

int vkcli_build_res_attr_values(vkcli_session* s, const char* cls,
                                const std::vector<std::string>& pairs, vkcli_attr_values* out) {
  return build_attr_values(s, cls, false, pairs, out);
}

int vkcli_build_cls_attr_values(vkcli_session* s, const char* cls,
                                const std::vector<std::string>& pairs, vkcli_attr_values* out) {
  return build_attr_values(s, cls, true, pairs, out);
}

void vkcli_free_sd_value(qk_structured_data_t* sd) {
  qk_value_t v;
  v.ptr_sd = sd;
  cu_free_value_1(QK_SD_PTR, &v);
}

vkcli_sd_value::~vkcli_sd_value() { reset(); }

void vkcli_sd_value::reset(qk_structured_data_t* p) {
  if (sd != nullptr) vkcli_free_sd_value(sd);
  sd = p;
}

int vkcli_build_sd(vkcli_session* s, const char* cls, int usage, const char* action, bool typed,
                   const std::vector<std::string>& pairs, vkcli_sd_value* out) {
  out->reset();
  qk_structured_data_t* sd = cu_new_sd_1(0);
  if (sd == nullptr) return vkcli_nomem_error();
  auto fail = [&] {
    vkcli_free_sd_value(sd);
    return -1;
  };
  auto append_typed = [&](const std::string& name, const std::string& text) {
    int t = vkcli_get_data_type(name.c_str());
    if (t < 0) return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_TYPE_NAME, {name});
    qk_value_t v;
    if (element_value(name, text, qk_data_type_t(t), &v) != 0) return -1;
    if (!append_element(&sd, qk_data_type_t(t), v)) {
      cu_free_value_1(qk_data_type_t(t), &v);
      return vkcli_nomem_error();
    }
    return 0;
  };
  if (typed) {
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (append_typed(pairs[i], pairs[i + 1]) != 0) return fail();
    }
    out->reset(sd);
    return 0;
  }
  vkcli_sd_def def;
  if (vkcli_get_sd_def(s, cls, usage, false, is_action_input(usage) ? action : nullptr, &def) !=
      0) {
    // The class has no definition for this argument: any name is one it does not know.
    def = vkcli_sd_def();
  }
  // Every element of the definition at its index, with an empty value.
  uint32_t n = 0;
  for (const auto& e : def.elements) n = std::max(n, e.index + 1);
  if (n > 0) {
    vkcli_free_sd_value(sd);
    sd = cu_new_sd_1(n);
    if (sd == nullptr) return vkcli_nomem_error();
    for (const auto& e : def.elements) {
      qk_sd_element_t& el = sd->elements[e.index];
      if (!empty_value(e.type, &el.value)) {
        vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_ARG_TYPE,
                     {cls, e.name != nullptr ? e.name : "", vkcli_get_type_name(e.type)});
        return fail();
      }
      el.data_type = e.type;
    }
  }
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::string& name = pairs[i];
    if (!name.empty() && name[0] == '(') {
      if (append_typed(name, pairs[i + 1]) != 0) return fail();
      continue;
    }
    const vkcli_sd_element_def* e = nullptr;
    for (const auto& x : def.elements) {
      if (x.name != nullptr && name == x.name) e = &x;
    }
    if (e == nullptr) {
      if (is_action_input(usage)) {
        vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_ACTION_INPUT,
                     {name, action != nullptr ? action : "", cls});
      } else {
        vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_ARG_NAME, {name, cls});
      }
      return fail();
    }
    qk_value_t v;
    if (element_value(name, pairs[i + 1], e->type, &v) != 0) return fail();
    qk_sd_element_t& el = sd->elements[e->index];
    cu_free_value_1(el.data_type, &el.value);
    el.value = v;
  }
  out->reset(sd);
  return 0;
}

int vkcli_format_sd_by_name(vkcli_session* s, const char* cls, int usage, const char* action,
                            const char* delimiter, bool typed, FILE* out,
                            const qk_structured_data_t* sd) {
  vkcli_sd_def def;
  if (!typed && vkcli_get_sd_def(s, cls, usage, false, action, &def) != 0) return -1;
  if (sd == nullptr) return 0;
  for (uint32_t i = 0; i < sd->count; ++i) {
    qk_data_type_t t = sd->elements[i].data_type;
    fputs(delimiter, out);
    if (typed) {
      fputs(vkcli_get_type_name(t), out);
    } else {
      const char* name = nullptr;
      for (const auto& e : def.elements) {
        if (e.index == i && e.type == t && e.name != nullptr) name = e.name;
      }
      if (name != nullptr) {
        vkcli_output_string(out, name);
      } else {
        fprintf(out, "(%s)", vkcli_get_type_name(t));
      }
    }
    fputs(delimiter, out);
    vkcli_format_value(sd->elements[i].value, t, out);
  }
  return 0;
}
