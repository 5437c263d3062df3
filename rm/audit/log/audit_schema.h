// What the audit log knows of its writers: a subsystem (one ZOV.AuditLog resource) with its
// settings, its field list, its template index, its record accounting and its catalog texts,
// and a template (one ZOV.AuditLogTemplate resource) with the field map through which match
// expressions reach a record's values. The control points derive from these two classes.
//
// Locks: the field list and the template index change only under the log's write lock (the
// record walks read them under its read lock); the record accounting changes only under the
// log's write lock; the message cache has a lock of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cu/cu_expr.h"
#include "platform/cu/cu_types.h"

namespace audit {

class Template;

// The five common fields of every record, at fixed indexes of every subsystem's field list.
constexpr uint32_t kFieldTime = 0, kFieldSubsystem = 1, kFieldSequence = 2, kFieldCategory = 3,
                   kFieldTemplateId = 4, kCommonFields = 5;
constexpr uint32_t kNoField = 0xFFFFFFFFu;
extern const char* const kCommonFieldNames[kCommonFields];
extern const qk_data_type_t kCommonFieldTypes[kCommonFields];

// RetentionPeriod hours in microseconds (0: kept for ever). A period beyond the 64-bit range
// stays at its largest value, so that no record expires rather than all of them.
inline int64_t retentionMicros(uint32_t hours) {
  constexpr int64_t kHour = 3600000000LL;
  return int64_t(hours) > INT64_MAX / kHour ? INT64_MAX : int64_t(hours) * kHour;
}
// MaxSize megabytes in bytes: 1 to 2047 megabytes, anything else no limit (2147483647).
inline uint32_t sizeLimitBytes(uint32_t megabytes) {
  return megabytes >= 1 && megabytes <= 2047 ? megabytes << 20 : 2147483647u;
}
// The current time in microseconds since the epoch.
int64_t nowMicros();

struct Field {
  std::string name;  // empty: a free entry
  qk_data_type_t type = QK_UNKNOWN;
  uint32_t uses = 0;  // templates using the field (the common fields: 1)
  uint32_t descriptionId = 0;
  uint32_t displayNameId = 0;
  uint32_t properties = 0;  // 1: a number that is a message of the subsystem's catalog
};

class Subsystem {
 public:
  // Copies the texts; the field list starts with the five common fields.
  Subsystem(const char* name, uint32_t number, const char* catalog, uint32_t messageSet,
            uint32_t descriptionId, int64_t retention, uint32_t sizeLimit);
  virtual ~Subsystem();
  Subsystem(const Subsystem&) = delete;
  Subsystem& operator=(const Subsystem&) = delete;

  const std::string& name() const { return name_; }
  uint32_t number() const { return number_; }
  const std::string& catalog() const { return catalog_; }
  uint32_t messageSet() const { return messageSet_; }
  uint32_t descriptionId() const { return descriptionId_; }

  // Settings (changed under the log's write lock).
  int64_t retention() const { return retention_; }
  uint32_t sizeLimit() const { return sizeLimit_; }
  void setRetention(int64_t micros) { retention_ = micros; }
  void setSizeLimit(uint32_t bytes) { sizeLimit_ = bytes; }
  // 0 when records never expire, else `now` minus the retention.
  int64_t getThresholdTime(int64_t now) const { return retention_ == 0 ? 0 : now - retention_; }

  // ---- field list -------------------------------------------------------------------------
  // The index of the field named exactly `name` (free entries skipped), or kNoField.
  uint32_t findField(const char* name) const;
  // Registers one use of a field: the same name with the same four characteristics gains a
  // use; a name with any difference throws InvFieldDef; a new name takes the lowest free
  // entry, else is appended (the capacity doubles when full). Returns the field's index.
  uint32_t addField(const char* name, qk_data_type_t type, uint32_t descriptionId,
                    uint32_t displayNameId, uint32_t properties);
  // One use fewer; at none the entry is freed and trailing free entries drop from the count.
  void removeField(uint32_t index);
  uint32_t fieldCount() const { return uint32_t(fields_.size()); }
  uint32_t fieldCapacity() const { return capacity_; }
  const Field& field(uint32_t index) const { return fields_[index]; }
  // The field's data type, QK_UNKNOWN for an index beyond the list or a free entry.
  qk_data_type_t fieldType(uint32_t index) const;

  // ---- template index ---------------------------------------------------------------------
  // Stores (null: clears) the template of an id; the index grows to id + 16 when needed.
  void setTPIndexEntry(uint32_t templateId, Template* tmpl);
  Template* templateAt(uint32_t templateId) const;
  uint32_t templateIndexSize() const { return uint32_t(templates_.size()); }
  uint32_t getNumTemplates() const;

  // ---- record accounting (log's write lock) ------------------------------------------------
  uint32_t recordCount = 0;
  uint64_t usedBytes = 0;  // block sizes of the subsystem's records

  // ---- catalog texts ----------------------------------------------------------------------
  // Message `number` of the subsystem's catalog in the language with index `languageIndex`
  // (whose locale name is `language`), cached once found; the default text when the catalog
  // has none (then *found is false). Thread-safe.
  std::string getMessage(uint32_t languageIndex, const char* language, uint32_t number,
                         const char* defaultText, bool* found = nullptr);

  // ---- notifications (called under the log's write lock) -----------------------------------
  virtual bool recordsAddedMonitored() const { return false; }
  virtual void recordsAdded() {}
  virtual bool recordsRemovedMonitored() const { return false; }
  // `ranges`: pairs of first and last sequence numbers of removed records, in order.
  virtual void recordsRemoved(const std::vector<int64_t>& ranges) { (void)ranges; }

 private:
  void setField(uint32_t index, const char* name, qk_data_type_t type);

  std::string name_;
  uint32_t number_;
  std::string catalog_;
  uint32_t messageSet_;
  uint32_t descriptionId_;
  int64_t retention_;
  uint32_t sizeLimit_;
  std::vector<Field> fields_;
  uint32_t capacity_ = 8;
  std::vector<Template*> templates_;
  std::mutex cacheMu_;
  std::vector<std::vector<std::optional<std::string>>> cache_;  // [language][message]
};

class Template {
 public:
  // Builds the template of `subsystem` and registers its fields there. `fieldDefinitions` is a
  // QK_SD_PTR_ARRAY of seven-element field definitions (null: none). Throws InvFieldDefCnt,
  // InvFieldDefType, InvFieldName, InvFieldType, InvFieldProp or InvFieldDef; after a throw no
  // field registration of this template remains. REQUIRES the log's write lock (or no other
  // thread yet).
  Template(Subsystem* subsystem, uint32_t templateId, uint32_t formatMessageId,
           const char* formatText, uint32_t insertCount, const qk_array_t* fieldDefinitions);
  // Frees what the template owns; its field registrations stay (releaseFields drops them).
  virtual ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  // Drops one use of each field of the template from its subsystem (removal).
  void releaseFields();

  Subsystem* subsystem() const { return subsystem_; }
  uint32_t templateId() const { return id_; }
  uint32_t formatMessageId() const { return formatId_; }
  uint32_t insertCount() const { return insertCount_; }
  const std::string& formatText() const { return format_; }
  uint32_t fieldCount() const { return uint32_t(fieldIndexes_.size()); }
  uint32_t fieldIndex(uint32_t i) const { return fieldIndexes_[i]; }
  qk_data_type_t fieldType(uint32_t i) const { return types_[i]; }
  // True for a number field whose value is a message number of the subsystem's catalog.
  bool fieldIsMessage(uint32_t i) const;
  // The types of a returned record: time, subsystem, sequence, category, template id, message,
  // then each field's type (QK_CHAR_PTR for a message-number field).
  const std::vector<qk_data_type_t>& recordDescription() const { return description_; }
  const cu_expr_field_map_entry_t* fieldMap() const { return map_.data(); }
  uint32_t fieldMapSize() const { return uint32_t(map_.size()); }
  // 1 when `count` is at most the field-map size and every field set in `set` (bit k of byte
  // k / 8) is one this template's records carry; else 0.
  int checkFieldCompat(const uint8_t* set, uint32_t count) const;

 private:
  Subsystem* subsystem_;
  uint32_t id_, formatId_, insertCount_;
  std::string format_;
  std::vector<uint32_t> fieldIndexes_;
  std::vector<qk_data_type_t> types_;
  std::vector<uint32_t> props_;
  std::vector<qk_data_type_t> description_;
  std::vector<cu_expr_field_map_entry_t> map_;
  std::vector<uint8_t> set_;
};

// The number of inserts a format text takes, or -1 when it is not a valid format.
int countInserts(const char* text);

}  // namespace audit
