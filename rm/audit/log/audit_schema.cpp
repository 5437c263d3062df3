/*
 * Keeps a subsystem's field list and template index, builds the templates that draw on them,
 * fetches message texts from catalogs and counts the arguments of printf-style formats.
 * Constructing a template registers its fields with the subsystem, which shares one slot among
 * equal definitions and counts the uses. The indexes handed back become the template's map and bit
 * set, against which checkFieldCompat tests the fields a match expression names, so an index must
 * not move while it is in use. Fields and templates have no lock here and rely on the caller's;
 * the message cache has its own mutex.
 */
#include "rm/audit/log/audit_schema.h"

#include <limits.h>
#include <nl_types.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/cu/cu_msg.h"
#include "rm/audit/log/audit_errors.h"
#include "rm/audit/log/audit_layout.h"

namespace audit {

// The position is also the field index, because the Subsystem constructor enters these names
// first: SequenceNumber is field 2 in every subsystem.
const char* const kCommonFieldNames[kCommonFields] = {"Time", "Subsystem", "SequenceNumber",
                                                      "Category", "TemplateId"};
const qk_data_type_t kCommonFieldTypes[kCommonFields] = {QK_INT64, QK_CHAR_PTR, QK_INT64, QK_UINT32,
                                                         QK_UINT32};

// Wall-clock time, so it can step backwards when the system clock is set. 2 s and 5 us give
// 2000005.
int64_t nowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// ---- Subsystem ------------------------------------------------------------------------------

Subsystem::Subsystem(const char* name, uint32_t number, const char* catalog, uint32_t messageSet,
                     uint32_t descriptionId, int64_t retention, uint32_t sizeLimit)
    : name_(name ? name : ""),
      number_(number),
      catalog_(catalog ? catalog : ""),
      messageSet_(messageSet),
      descriptionId_(descriptionId),
      retention_(retention),
      sizeLimit_(sizeLimit),
      templates_(16, nullptr) {
  // Done while the list is empty, so the common fields take indexes 0 to 4. The use count of 1 set
  // here belongs to the subsystem itself; paired adds and removals by templates never bring it to
  // zero.
  for (uint32_t i = 0; i < kCommonFields; ++i)
    setField(i, kCommonFieldNames[i], kCommonFieldTypes[i]);
  cache_.resize(8);
}

Subsystem::~Subsystem() = default;

void Subsystem::setField(uint32_t index, const char* name, qk_data_type_t type) {
  if (index >= fields_.size()) fields_.resize(index + 1);
  while (capacity_ < fields_.size()) capacity_ *= 2;
  Field& f = fields_[index];
  // An occupied slot keeps its first definition and use count.
  if (!f.name.empty()) return;
  f = Field{};
  f.name = name;
  f.type = type;
  f.uses = 1;
}

uint32_t Subsystem::findField(const char* name) const {
  if (name == nullptr || *name == 0) return kNoField;
  for (uint32_t i = 0; i < fields_.size(); ++i)
    if (!fields_[i].name.empty() && fields_[i].name == name) return i;
  return kNoField;
}

// Returns the index of an equal definition with one more use, or enters a new one. The same name
// with another type, message id or properties throws before anything is changed, since templates
// sharing a field must agree on it.
uint32_t Subsystem::addField(const char* name, qk_data_type_t type, uint32_t descriptionId,
                             uint32_t displayNameId, uint32_t properties) {
  uint32_t at = findField(name);
  if (at != kNoField) {
    Field& f = fields_[at];
    if (f.type != type || f.descriptionId != descriptionId || f.displayNameId != displayNameId ||
        f.properties != properties)
      throw InvFieldDef(__func__, __LINE__, __FILE__, name);
    ++f.uses;
    return at;
  }
  // The lowest hole left by removeField is reused before the list grows, which leaves the other
  // indexes as they are.
  at = 0;
  while (at < fields_.size() && !fields_[at].name.empty()) ++at;
  if (at == fields_.size()) {
    if (fields_.size() == capacity_) capacity_ *= 2;
    fields_.emplace_back();
  }
  Field& f = fields_[at];
  f.name = name;
  f.type = type;
  f.uses = 1;
  f.descriptionId = descriptionId;
  f.displayNameId = displayNameId;
  f.properties = properties;
  return at;
}

// Drops one use; the slot is emptied only at the last. Only empty slots at the end are cut off,
// while a hole in the middle stays, because templates hold the indexes of the fields behind it.
void Subsystem::removeField(uint32_t index) {
  if (index >= fields_.size() || fields_[index].name.empty()) return;
  Field& f = fields_[index];
  if (--f.uses > 0) return;
  f = Field{};
  while (!fields_.empty() && fields_.back().name.empty()) fields_.pop_back();
}

qk_data_type_t Subsystem::fieldType(uint32_t index) const {
  if (index >= fields_.size() || fields_[index].name.empty()) return QK_UNKNOWN;
  return fields_[index].type;
}

void Subsystem::setTPIndexEntry(uint32_t templateId, Template* tmpl) {
  if (templateId >= templates_.size()) {
    // Clearing an entry beyond the index needs no growth. Setting one grows it with room to spare:
    // id 20 in an index of 16 makes 36 entries.
    if (tmpl == nullptr) return;
    templates_.resize(size_t(templateId) + 16, nullptr);
  }
  templates_[templateId] = tmpl;
}

Template* Subsystem::templateAt(uint32_t templateId) const {
  return templateId < templates_.size() ? templates_[templateId] : nullptr;
}

uint32_t Subsystem::getNumTemplates() const {
  return uint32_t(std::count_if(templates_.begin(), templates_.end(),
                                [](Template* t) { return t != nullptr; }));
}

// Returns the catalog text, or the default text with *found false when there is none. Only texts
// really found are cached, so a missing catalog or message is looked up again on the next call.
std::string Subsystem::getMessage(uint32_t languageIndex, const char* language, uint32_t number,
                                  const char* defaultText, bool* found) {
  if (found) *found = false;
  std::string fallback = defaultText ? defaultText : "";
  // Catalog numbers beyond the system's limit cannot name a message; they are not cached
  // either, so that a record's value cannot make the cache grow without bound.
  bool cacheable = number > 0 && number <= NL_MSGMAX && languageIndex < 4096;
  if (number == 0 || number > NL_MSGMAX || messageSet_ == 0 || messageSet_ > NL_SETMAX)
    return fallback;
  // Held through the catalog read as well, because slot points into the cache and another thread's
  // growth of the vectors would move it.
  std::lock_guard<std::mutex> g(cacheMu_);
  std::optional<std::string>* slot = nullptr;
  if (cacheable) {
    if (languageIndex >= cache_.size())
      cache_.resize(std::max<size_t>(cache_.size() * 2, size_t(languageIndex) + 8));
    auto& texts = cache_[languageIndex];
    if (number >= texts.size())
      texts.resize(std::max<size_t>(texts.size() * 2, size_t(number) + 8));
    slot = &texts[number];
    if (slot->has_value()) {
      if (found) *found = true;
      return **slot;
    }
  }
  const char* loc = language && *language ? language : "C";
  nl_catd cat = cu_catopen_1(loc, catalog_.c_str(), 0);
  // The "C" catalog is tried only when the caller gave no default text; what it yields is cached
  // under the requested language's index.
  if (cat == (nl_catd)-1 && fallback.empty()) cat = cu_catopen_1("C", catalog_.c_str(), 0);
  if (cat == (nl_catd)-1) return fallback;
  static const char kMissing[] = "\x01";
  const char* text = catgets(cat, int(messageSet_), int(number), kMissing);
  std::string out = fallback;
  // catgets hands back the default pointer when the message is missing, so a marker text tells
  // that apart from a message that is present but empty.
  if (text && text != kMissing && std::strcmp(text, kMissing) != 0) {
    // Copied before catclose, after which the catalog's own storage may be gone.
    out = text;
    if (slot) *slot = out;
    if (found) *found = true;
  }
  catclose(cat);
  return out;
}

// ---- Template -------------------------------------------------------------------------------

namespace {

// Tested on the raw number, so that the constructor casts only accepted values to qk_data_type_t.
bool fieldTypeAccepted(uint32_t t) {
  return t >= 2 && t <= 21 && t != QK_SD_PTR && t != QK_SBS_PTR;
}

}  // namespace

Template::Template(Subsystem* subsystem, uint32_t templateId, uint32_t formatMessageId,
                   const char* formatText, uint32_t insertCount, const qk_array_t* fieldDefinitions)
    : subsystem_(subsystem),
      id_(templateId),
      formatId_(formatMessageId),
      insertCount_(insertCount),
      format_(formatText ? formatText : "") {
  uint32_t n = fieldDefinitions ? fieldDefinitions->count : 0;
  description_ = {QK_INT64, QK_CHAR_PTR, QK_INT64, QK_UINT32, QK_UINT32, QK_CHAR_PTR};
  try {
    static const qk_data_type_t kShape[7] = {QK_CHAR_PTR, QK_UINT32,   QK_UINT32, QK_CHAR_PTR,
                                             QK_UINT32,   QK_CHAR_PTR, QK_UINT32};
    // Each definition is checked completely before addField sees it. Elements 4 and 2 are passed
    // on in that order: description id first, then display name id.
    for (uint32_t i = 0; i < n; ++i) {
      const qk_structured_data_t* d = fieldDefinitions->elements[i].ptr_sd;
      if (fieldDefinitions->element_type != QK_SD_PTR || d == nullptr || d->count != 7)
        throw InvFieldDefCnt(__func__, __LINE__, __FILE__);
      for (uint32_t k = 0; k < 7; ++k)
        if (d->elements[k].data_type != kShape[k])
          throw InvFieldDefType(__func__, __LINE__, __FILE__);
      const char* name = d->elements[0].value.ptr_char;
      if (name == nullptr || *name == 0) throw InvFieldName(__func__, __LINE__, __FILE__, int(i));
      uint32_t type = d->elements[1].value.val_uint32;
      if (!fieldTypeAccepted(type)) throw InvFieldType(__func__, __LINE__, __FILE__, name);
      uint32_t props = d->elements[6].value.val_uint32;
      if (props > 1) throw InvFieldProp(__func__, __LINE__, __FILE__, name);
      uint32_t at =
          subsystem_->addField(name, qk_data_type_t(type), d->elements[4].value.val_uint32,
                               d->elements[2].value.val_uint32, props);
      fieldIndexes_.push_back(at);
      types_.push_back(qk_data_type_t(type));
      props_.push_back(props);
      // An integer field marked as a message is described as text, while types_ keeps its integer
      // type.
      bool message = props == 1 && (type == QK_INT32 || type == QK_UINT32);
      description_.push_back(message ? QK_CHAR_PTR : qk_data_type_t(type));
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the fields registered so far are given
    // back here.
    releaseFields();
    throw;
  }
  // Sized by the capacity, not the current count, so fields registered later by other templates
  // often still fall inside the map, where they stay unset.
  map_.assign(subsystem_->fieldCapacity(), cu_expr_field_map_entry_t{0, nullptr});
  set_.assign((map_.size() + 7) / 8, 0);
  auto mark = [&](uint32_t field, int32_t slot, const char* constant) {
    if (field >= map_.size()) return;
    map_[field] = {slot, constant};
    // Field 10 sets bit 2 of byte 1.
    set_[field / 8] |= uint8_t(1u << (field % 8));
  };
  for (uint32_t i = 0; i < fieldIndexes_.size(); ++i)
    mark(fieldIndexes_[i], kSlotNoFirstField + int32_t(i), nullptr);
  // The common fields are marked after the template's own, so their slots win if an index is
  // shared. Subsystem gets a constant instead of a slot, being the same for every record of the
  // template.
  mark(subsystem_->findField("Time"), kSlotNoTime, nullptr);
  mark(subsystem_->findField("Subsystem"), -1, subsystem_->name().c_str());
  mark(subsystem_->findField("SequenceNumber"), kSlotNoSequence, nullptr);
  mark(subsystem_->findField("TemplateId"), kSlotNoTemplate, nullptr);
  mark(subsystem_->findField("Category"), kSlotNoCategory, nullptr);
}

// Does not give the field uses back; releaseFields has to be called for that while the subsystem
// still exists.
Template::~Template() = default;

void Template::releaseFields() {
  for (uint32_t at : fieldIndexes_) subsystem_->removeField(at);
  // Emptying the list makes a second call harmless to the use counts.
  fieldIndexes_.clear();
}

// Here i counts the template's own fields, not the subsystem's indexes, and must be below their
// number.
bool Template::fieldIsMessage(uint32_t i) const {
  return props_[i] == 1 && (types_[i] == QK_INT32 || types_[i] == QK_UINT32);
}

// Returns 1 when every field wanted in the first count bits is one this template has, else 0. A
// count beyond the map gives 0 whatever the bits say; a null set wants nothing.
int Template::checkFieldCompat(const uint8_t* set, uint32_t count) const {
  if (count > map_.size()) return 0;
  for (uint32_t k = 0; k < count; ++k) {
    bool want = set && (set[k / 8] >> (k % 8)) & 1;
    if (want && !((set_[k / 8] >> (k % 8)) & 1)) return 0;
  }
  return 1;
}

// ---- format texts ---------------------------------------------------------------------------

int countInserts(const char* text) {
  if (text == nullptr) return 0;
  enum { kNone, kPositional, kSequential } mode = kNone;
  long long count = 0;
  const char* p = text;
  // Reads digits; false when they do not fit a 32-bit count.
  auto digits = [&](long long* out) {
    long long n = 0;
    while (*p >= '0' && *p <= '9') {
      n = n * 10 + (*p++ - '0');
      if (n > INT_MAX) return false;
    }
    *out = n;
    return true;
  };
  // One argument taken: positional `n` (n >= 0) or sequential (n < 0).
  auto take = [&](long long n) {
    if (n >= 0) {
      if (mode == kSequential) return false;
      mode = kPositional;
      count = std::max(count, n);
    } else {
      if (mode == kPositional) return false;
      mode = kSequential;
      ++count;
    }
    return true;
  };
  // A "*" width or precision: "*n$" positional, "*" sequential.
  auto star = [&]() {
    ++p;  // the '*'
    const char* save = p;
    long long n = 0;
    if (*p >= '0' && *p <= '9') {
      if (!digits(&n)) return false;
      if (*p == '$') {
        ++p;
        return take(n);
      }
      // Digits after a star without "$" are put back and then fail the conversion test, so "%*5d"
      // gives -1.
      p = save;
    }
    return take(-1);
  };
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    const char* start = p;
    long long n = 0;
    if (!digits(&n)) return -1;
    if (p != start && *p == '$') {
      ++p;
      if (!take(n)) return -1;
    } else {
      // In "%5d" the 5 turns out not to be an argument number.
      p = start;  // the digits are read again as the width
      if (!take(-1)) return -1;
    }
    while (*p && std::strchr("'-+ #0", *p)) ++p;
    if (*p == '*') {
      if (!star()) return -1;
    } else if (!digits(&n)) {
      return -1;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (!star()) return -1;
      } else if (!digits(&n)) {
        return -1;
      }
    }
    if ((p[0] == 'l' && p[1] == 'l') || (p[0] == 'h' && p[1] == 'h'))
      p += 2;
    else if (*p == 'h' || *p == 'l' || *p == 'L')
      ++p;
    // strchr also matches the terminating null, so a text that ends inside a conversion, such as
    // "%5", needs the separate test.
    if (*p == 0 || !std::strchr("diouxXfeEgGcCsSpntFaA", *p)) return -1;
    ++p;
  }
  return int(count);
}

}  // namespace audit
