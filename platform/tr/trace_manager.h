// The trace classes the resource managers and their framework use: a trace component object
// that owns its level bytes, and the manager that makes and finds components and sets the
// file, size and levels of the process's trace. Both are thin layers over platform/tr/tr.h.
//
//   static tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
//   pTrace = talm_base::CTraceManager::newComponent("_HOD", traceCategories, 2);
//   if (pTrace->isOn(1)) pTrace->recordValues32(17, count);
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/tr/tr.h"

namespace talm_base {

typedef tr_category_t CTraceCategory;

class CTraceComponent {
 public:
  CTraceComponent(const CTraceComponent&) = delete;
  CTraceComponent& operator=(const CTraceComponent&) = delete;

  // The 4-character id, NUL-terminated.
  const char* getId() const { return id_; }
  // The level byte of the category whose level index is `index`; 0 for an index the table
  // does not use. No lock is taken.
  uint8_t getLevel(int index) const;
  // True when that category's level is at least `minimum`.
  bool isOn(int index, unsigned minimum = 1) const { return getLevel(index) >= minimum; }
  // The level bytes themselves (one per level index up to the highest in the table).
  const uint8_t* levels() const { return levels_.data(); }
  size_t levelCount() const { return levels_.size(); }

  // Record calls: the C calls of tr.h with this component's id. They never throw.
  int recordId(uint32_t id) const { return tr_record_id_1(id_, id); }
  template <class... V>
  int recordValues32(uint32_t id, V... values) const {
    return tr_record_values_32_1(id_, id, values...);
  }
  template <class... V>
  int recordValues64(uint32_t id, V... values) const {
    return tr_record_values_64_1(id_, id, values...);
  }
  template <class... A>
  int recordData(uint32_t id, A... pairs) const {
    return tr_record_data_1(id_, id, pairs...);
  }
  template <class... S>
  int recordStrings(uint32_t id, const S&... strings) const {
    return tr_record_strings_1(id_, id, strings...);
  }
  int recordPrintf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  int recordFmtString(uint32_t id, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));
  int recordVfmtString(uint32_t id, const char* format, va_list args) const
      __attribute__((format(printf, 3, 0)));
  int recordError(uint32_t id, const char* function, int line, const char* file,
                  const cu_error_t* error) const {
    return tr_record_error_1(id_, id, function, line, file, error);
  }

 private:
  friend class CTraceManager;
  CTraceComponent(const char* id, size_t levels);
  char id_[5] = {};
  std::vector<uint8_t> levels_;
};

class CTraceManager {
 public:
  // Registers component `id` with its category table (copied) and returns it. The component
  // is owned by the manager and lives as long as the process; a second call for the same id
  // returns the component made first and leaves its table. Returns null when the id or the
  // table is not valid (see tr_register_component_1).
  static CTraceComponent* newComponent(const char* id, const tr_category_t* categories, int count);
  // The component registered under `id`, or null.
  static CTraceComponent* findComponent(const char* id);

  // The process's trace: tr_set_trace_levels_1, tr_set_filename_1, tr_set_size_1.
  static int setTraceLevels(const char* spec) { return tr_set_trace_levels_1(spec); }
  static int setFileName(const char* path) { return tr_set_filename_1(path); }
  static int setFileSize(uint32_t bytes) { return tr_set_size_1(bytes); }
  static std::string getFileName();
  static uint32_t getFileSize() { return tr_get_size_1(); }
};

}  // namespace talm_base

// The C calls that take the component object instead of its id.
int tr_record_error_1(const talm_base::CTraceComponent* component, uint32_t id,
                      const char* function, int line, const char* file, const cu_error_t* error);
int tr_record_vfmt_string_1(const talm_base::CTraceComponent* component, uint32_t id,
                            const char* format, va_list args) __attribute__((format(printf, 3, 0)));
int tr_record_fmt_string_1(const talm_base::CTraceComponent* component, uint32_t id,
                           const char* format, ...) __attribute__((format(printf, 3, 4)));
