/*
 * Keeps one process-wide list of trace components and forwards their formatted records to the C
 * trace calls. Creation and lookup search that list by id under one mutex, while recording and
 * level reads go straight to the component without it. The free functions at the end accept a
 * component pointer, reject null with TR_EINVAL and pass on its id.
 */
#include "platform/tr/trace_manager.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace talm_base {

namespace {

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}
// Holding pointers keeps each component at a fixed address when the vector grows, so pointers
// already handed out stay valid.
std::vector<std::unique_ptr<CTraceComponent>>& registry() {
  static std::vector<std::unique_ptr<CTraceComponent>> all;
  return all;
}

}  // namespace

// Copies at most four characters; id_ starts zeroed, so its fifth byte remains the terminator.
CTraceComponent::CTraceComponent(const char* id, size_t levels) : levels_(levels, 0) {
  for (int i = 0; i < 4 && id[i]; ++i) id_[i] = id[i];
}

uint8_t CTraceComponent::getLevel(int index) const {
  if (index < 0 || size_t(index) >= levels_.size()) return 0;
  return __atomic_load_n(&levels_[size_t(index)], __ATOMIC_RELAXED);
}

int CTraceComponent::recordPrintf(const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  int rc = tr_record_vprintf_1(id_, format, ap);
  va_end(ap);
  return rc;
}

int CTraceComponent::recordFmtString(uint32_t id, const char* format, ...) const {
  va_list ap;
  va_start(ap, format);
  int rc = tr_record_vfmt_string_1(id_, id, format, ap);
  va_end(ap);
  return rc;
}

int CTraceComponent::recordVfmtString(uint32_t id, const char* format, va_list args) const {
  return tr_record_vfmt_string_1(id_, id, format, args);
}

CTraceComponent* CTraceManager::newComponent(const char* id, const tr_category_t* categories,
                                             int count) {
  if (!id || !categories || count < 1) return nullptr;
  std::lock_guard<std::mutex> g(registry_mutex());
  for (auto& c : registry())
    if (std::string_view(c->getId()) == id) return c.get();
  // Level bytes are indexed by level_index, not by table position: indexes 0 and 5 give highest 5
  // and six bytes, with 1 to 4 unused.
  int highest = -1;
  for (int i = 0; i < count; ++i) highest = std::max(highest, int(categories[i].level_index));
  if (highest < 0 || highest > 255) return nullptr;
  std::unique_ptr<CTraceComponent> c(new CTraceComponent(id, size_t(highest) + 1));
  // The lock is still held, so two threads cannot both register one id. Moving the unique_ptr
  // afterwards leaves the level bytes where they were registered.
  if (tr_register_component_1(id, c->levels_.data(), categories, count) != TR_OK) return nullptr;
  registry().push_back(std::move(c));
  return registry().back().get();
}

CTraceComponent* CTraceManager::findComponent(const char* id) {
  if (!id) return nullptr;
  std::lock_guard<std::mutex> g(registry_mutex());
  for (auto& c : registry())
    if (std::string_view(c->getId()) == id) return c.get();
  return nullptr;
}

std::string CTraceManager::getFileName() {
  char buf[4200];
  // A failed call yields an empty string.
  if (tr_get_filename_1(buf, sizeof buf) != TR_OK) return std::string();
  return buf;
}

}  // namespace talm_base

int tr_record_error_1(const talm_base::CTraceComponent* component, uint32_t id,
                      const char* function, int line, const char* file, const cu_error_t* error) {
  if (!component) return TR_EINVAL;
  return tr_record_error_1(component->getId(), id, function, line, file, error);
}

int tr_record_vfmt_string_1(const talm_base::CTraceComponent* component, uint32_t id,
                            const char* format, va_list args) {
  if (!component) return TR_EINVAL;
  // getId() returns a const char*, which selects the overload taking an id rather than this
  // function again.
  return tr_record_vfmt_string_1(component->getId(), id, format, args);
}

int tr_record_fmt_string_1(const talm_base::CTraceComponent* component, uint32_t id,
                           const char* format, ...) {
  if (!component) return TR_EINVAL;
  va_list ap;
  va_start(ap, format);
  int rc = tr_record_vfmt_string_1(component->getId(), id, format, ap);
  va_end(ap);
  return rc;
}
