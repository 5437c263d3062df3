// Loading the class database: the file checks, the loader passes over the sections, the
// version file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "qord/cdb/cdb.h"
#include "qord/cdb/cdb_layout.h"
#include "qord/rmdef/rmdef.h"

// Holds the text built by version_text: length, checksum and version of the header.
// get_CDB_version_from_CDB fills it, load_image compares the mapped file with it, and cdb_unload
// leaves it as it is.
char CDB_version[32];
uint16_t CDB_max_rm_id;
uint16_t CDB_max_class_id;
// Indexed by manager id with CDB_max_rm_id + 1 slots. An id that no section supplied leaves a null
// slot, so test before use. cdb_unload deletes the blocks and the array.
rsrc_mgr_ctrl** rsrc_mgr_ctrl_ptrs;
rsrc_class_ctrl** rsrc_class_ctrl_ptrs;
// Filled densely in file order and not by an id. The array is sized by the counting pass, and
// slots not yet reached are null.
rsrc_variable_class_ctrl** rsrc_variable_class_ctrl_ptrs;
uint32_t CDB_number_rvclass;
class_mgr_map* class_mgr_maps;
uint32_t CDB_number_cmmaps;

// Everything a class owns besides its record: its string area, the decoded lists and
// definitions, and the objects that values of pointer types were rebuilt into.
class cdb_class_storage {
 public:
  // Names in the decoded records point into this buffer. It is assigned once, before the first
  // text() call, and must not grow or be reassigned afterwards, or those pointers would dangle.
  std::vector<char> strings;
  // Keyed by the list's offset in its area, so records that name the same offset share one decoded
  // list.
  std::map<uint32_t, std::unique_ptr<cdb_variety_list>> varieties;
  // The base type is part of the key because the same stored bytes decode to different low values
  // under different types.
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<cdb_vv_list>> vvs;
  std::map<uint32_t, std::unique_ptr<cdb_sd_def>> sds;
  std::map<std::pair<uint32_t, uint32_t>, void*> objects;  // (offset, type) -> object
  std::vector<void*> allocations;
  // Returns zeroed memory that this storage keeps and frees in its destructor, so callers must not
  // free it. No destructors run for what is placed there. A request for 0 bytes still asks for 1,
  // so a null result from calloc can only mean failure.
  void* alloc(size_t n) {
    void* p = std::calloc(1, n ? n : 1);
    if (!p) throw std::bad_alloc();
    allocations.push_back(p);
    return p;
  }
  ~cdb_class_storage() {
    for (void* p : allocations) std::free(p);
  }
};

namespace {

// ---- hooks -------------------------------------------------------------------------------

void default_errlog(const cdb_errlog_rec& r) {
  std::fprintf(stderr, "qord: error log %s (%s:%d):", r.label, r.file, r.line);
  for (int i = 0; i < r.n_nums; ++i) std::fprintf(stderr, " %d", r.nums[i]);
  if (!r.text.empty()) std::fprintf(stderr, " %s", r.text.c_str());
  std::fputc('\n', stderr);
}
// Besides doing nothing, its address marks that tracing is off: trace() compares against it and
// skips the formatting.
void default_trace(const char*) {}
void default_exit(int status) { std::exit(status); }

// No entry is ever null, because cdb_set_hooks puts the default in place of a null one. The calls
// below therefore go through without a test.
cdb_hooks g_hooks = {default_errlog, default_trace, default_exit};
// Null means no hook. It is called for each class at the end of a successful cdb_read_reloc, but
// not by cdb_load_image.
void (*g_class_hook)(rsrc_class_ctrl*) = nullptr;

void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* fmt, ...) {
  if (g_hooks.trace == default_trace) return;
  // A longer message is cut to 1023 characters and a NUL by vsnprintf.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_hooks.trace(buf);
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// A refused load, carried to the entry point.
struct LoadError {
  // The status read_reloc_cdb hands to the exit hook. It is 0 for a missing or damaged database
  // and for a version file that cannot be opened, and 1 for failed system calls, internal errors
  // and exhausted memory.
  int exit_code;
  cdb_errlog_rec rec;
};

// The record is value-initialised, so numbers a caller does not set stay 0 and n_nums stays 0
// until it is raised.
cdb_errlog_rec make_rec(int row, const char* label, const char* file, int line) {
  cdb_errlog_rec r{};
  r.row = row;
  r.label = label;
  r.file = file;
  r.line = line;
  return r;
}

// Current database path, for the records of damage.
std::string g_path = "vk.cdb";

// Leaves by throwing, so functions that return a value may call it on any path. The exception
// passes through the half-built tables to the entry point, which unloads them and logs the record.
// The macro below supplies the line of the failed check, not of this function.
[[noreturn]] void damaged_at(const char* why, int line) {
  trace("cfgdata: CDB %s refused: %s\n", g_path.c_str(), why);
  LoadError e{0, make_rec(8, "QORD_2610_105_ER", __FILE__, line)};
  e.rec.text = cut(g_path, 99);
  throw e;
}
#define CDB_DAMAGED(why) damaged_at(why, __LINE__)

// For contents that are well formed in themselves but contradict each other, and for a version
// that changed. The two numbers are stored as int, so a value above 0x7FFFFFFF shows up negative
// in the log.
[[noreturn]] void internal_at(uint32_t d1, uint32_t d2, const std::string& text, int line) {
  LoadError e{1, make_rec(4, "QORD_2610_101_ER", __FILE__, line)};
  e.rec.nums[0] = int(d1);
  e.rec.nums[1] = int(d2);
  e.rec.n_nums = 2;
  e.rec.text = cut(text.empty() ? std::string("no data") : text, 79);
  throw e;
}
#define CDB_INTERNAL(d1, d2, text) internal_at(d1, d2, text, __LINE__)

// Takes the error number as an argument instead of reading errno, because callers close or unlink
// first and those calls may overwrite it.
[[noreturn]] void syscall_at(const char* call, int err, int line) {
  LoadError e{1, make_rec(6, "QORD_2610_103_ER", __FILE__, line)};
  e.rec.nums[0] = err;
  e.rec.n_nums = 1;
  e.rec.text = cut(call, 15);
  throw e;
}

// Logs the failure, copies it to the caller if f is given, and returns -1 so that an entry point
// can return the result directly.
int fail_with(const LoadError& e, cdb_failure* f) {
  g_hooks.errlog(e.rec);
  if (f) {
    f->exit_code = e.exit_code;
    f->rec = e.rec;
  }
  return -1;
}

// ---- sections ----------------------------------------------------------------------------

struct Span {
  // A view that owns nothing. It points into the image, which cdb_read_reloc unmaps after loading,
  // so whatever must outlive the load has to be copied out.
  const uint8_t* p = nullptr;
  size_t n = 0;
};

struct Desc {
  uint32_t type;
  Span s;
};

const char* dsect_name(uint32_t t) {
  switch (t) {
    case cdb::DSECT_RSRC_MGR:
      return "DSECT_RSRC_MGR";
    case cdb::DSECT_VAR_CLASS:
      return "DSECT_VAR_CLASS";
    case cdb::DSECT_CLASS:
      return "DSECT_CLASS";
    case cdb::DSECT_CMMAP:
      return "DSECT_CMMAP";
    case cdb::DSECT_CLASS_HASH:
      return "DSECT_CLASS_HASH";
  }
  return "unknown";
}

// A NUL-terminated text at `off` of the span, or damage.
std::string text_in(Span s, uint64_t off, const char* what) {
  std::string out;
  // The offset is 64 bits wide because callers add two stored numbers. A name offset of 0xFFFFFFFF
  // plus the base 24 becomes 4294967319 and is refused here, where a 32-bit sum would wrap to 23.
  if (off >= s.n || !qk::cstr_at(s.p, s.n, size_t(off), out)) CDB_DAMAGED(what);
  return out;
}

// ---- class decoding ----------------------------------------------------------------------

// Decoding ends as damaged when the objects rebuilt from one file pass this many bytes, so
// that overlapping references cannot make a small file allocate without end.
size_t g_budget = 0;
// The comparison comes before the subtraction because the budget is unsigned: with 10 left, taking
// 11 would wrap to a huge number and end the limit.
void spend(size_t n) {
  if (n > g_budget) CDB_DAMAGED("values need more memory than the file can describe");
  g_budget -= n;
}

// Decodes one class section into a class record. run() finds the areas, strings and tables first,
// then walks the tables. The helpers turn offsets into pointers to objects kept in the class's
// storage, decoding each list, definition or value once per key. Any failed check throws, leaving
// a partial record that the caller's table already owns.
class ClassDecoder {
 public:
  // cls->store must already be set, since the constructor dereferences it.
  ClassDecoder(Span sec, rsrc_class_ctrl* cls) : sec_(sec), cls_(cls), st_(*cls->store) {}

  void run() {
    const uint8_t* h = sec_.p;
    if (sec_.n < cdb::kClsHeadSize) CDB_DAMAGED("class section shorter than its head");
    for (int a = 0; a < cdb::kAreaCount; ++a) {
      uint32_t off = qk::get_le32(h + cdb::class_area_field(a));
      uint32_t size = qk::get_le32(h + cdb::class_area_size_field(a));
      // An area of size 0 keeps an empty span and its offset is not looked at. A record that still
      // names a list in that area is then refused by list().
      if (size == 0) continue;
      if (!qk::in_bounds(off, size, sec_.n)) CDB_DAMAGED("class area outside its section");
      areas_[a] = Span{h + off, size};
    }
    uint32_t soff = qk::get_le32(h + cdb::kClsStrings);
    // An offset equal to the section length is accepted and gives an empty string area. The class
    // name is required, however, so text() then refuses the class.
    if (soff > sec_.n) CDB_DAMAGED("string area outside its section");
    strings_ = Span{h + soff, sec_.n - soff};
    // The copy has to exist before the first text() call below, because text() checks the image
    // but returns pointers into this copy.
    st_.strings.assign(strings_.p, strings_.p + strings_.n);
    spend(strings_.n);

    cls_->props = qk::get_le32(h + cdb::kClsProps);
    cls_->name = text(qk::get_le32(h + cdb::kClsNameOff), true);
    cls_->text2 = text(qk::get_le32(h + cdb::kClsText2Off), false);
    cls_->class_id = qk::get_le16(h + cdb::kClsId);
    cls_->desc_msg = qk::get_le16(h + cdb::kClsDescMsg);
    cls_->display_msg = qk::get_le16(h + cdb::kClsDisplayMsg);
    cls_->locator_id = qk::get_le16(h + cdb::kClsLocator);
    if (areas_[cdb::kAreaB].n)
      cls_->area_b.assign(areas_[cdb::kAreaB].p, areas_[cdb::kAreaB].p + areas_[cdb::kAreaB].n);

    Span tabs[cdb::kTabCount];
    uint16_t counts[cdb::kTabCount];
    for (int t = 0; t < cdb::kTabCount; ++t) {
      counts[t] = qk::get_le16(h + cdb::class_count_field(t));
      uint32_t off = qk::get_le32(h + cdb::class_table_field(t));
      // The count is 16 bits, so the largest product is 65535 * 136 = 8912760 and cannot overflow.
      size_t bytes = size_t(counts[t]) * cdb::table_record_size(t);
      // An empty table keeps an empty span, and its offset may hold anything because it is not
      // checked.
      if (counts[t] == 0) continue;
      if (!qk::in_bounds(off, bytes, sec_.n))
        CDB_DAMAGED("attribute or action table outside its section");
      tabs[t] = Span{h + off, bytes};
    }
    cls_->table8_count = counts[cdb::kTab8];
    if (counts[cdb::kTab8])
      cls_->table8.assign(tabs[cdb::kTab8].p, tabs[cdb::kTab8].p + tabs[cdb::kTab8].n);

    trace("    Load resource class %s, ID=%d\n", cls_->name, cls_->class_id);
    for (int a = 0; a < cdb::kArgCount; ++a)
      cls_->arg_defs[a] = sd(qk::get_le32(h + cdb::class_arg_field(a)));
    for (uint16_t i = 0; i < counts[cdb::kTabClassAct]; ++i)
      cls_->class_actions.push_back(action(tabs[cdb::kTabClassAct].p + i * cdb::kActionSize));
    for (uint16_t i = 0; i < counts[cdb::kTabRsrcAct]; ++i)
      cls_->rsrc_actions.push_back(action(tabs[cdb::kTabRsrcAct].p + i * cdb::kActionSize));
    for (uint16_t i = 0; i < counts[cdb::kTabErr]; ++i) {
      const uint8_t* r = tabs[cdb::kTabErr].p + i * cdb::kErrDefSize;
      cls_->errdefs.push_back(cdb_errdef{text(qk::get_le32(r + cdb::kEdName), false),
                                         varieties(qk::get_le32(r + cdb::kEdVarieties)),
                                         sd(qk::get_le32(r + cdb::kEdSd))});
    }
    for (uint16_t i = 0; i < counts[cdb::kTabClassPers]; ++i) {
      // The last argument tells whether the varieties count towards max_variety. Only resource
      // attributes do; those of class attributes, actions and error definitions are decoded but
      // not counted.
      cls_->class_pattrs.push_back(pattr(tabs[cdb::kTabClassPers].p + i * cdb::kPattrSize, false));
      trace("        Load persistent Class attribute %s\n", cls_->class_pattrs.back().name);
    }
    for (uint16_t i = 0; i < counts[cdb::kTabClassDyn]; ++i) {
      cls_->class_dattrs.push_back(dattr(tabs[cdb::kTabClassDyn].p + i * cdb::kDattrSize, false));
      trace("        Load dynamic Class attribute %s\n", cls_->class_dattrs.back().name);
    }
    for (uint16_t i = 0; i < counts[cdb::kTabRsrcPers]; ++i) {
      cls_->rsrc_pattrs.push_back(pattr(tabs[cdb::kTabRsrcPers].p + i * cdb::kPattrSize, true));
      trace("        Load persistent Resource attribute %s\n", cls_->rsrc_pattrs.back().name);
    }
    for (uint16_t i = 0; i < counts[cdb::kTabRsrcDyn]; ++i) {
      cls_->rsrc_dattrs.push_back(dattr(tabs[cdb::kTabRsrcDyn].p + i * cdb::kDattrSize, true));
      trace("        Load dynamic Resource attribute %s\n", cls_->rsrc_dattrs.back().name);
    }
    // Has to follow the loop over the persistent resource attributes, since it searches that table
    // and edits the entry it finds.
    nodenamelist();
    // max_variety is the highest range end met among the resource attributes, so this check must
    // come after both of their loops. A range ending at 64 passes and one ending at 65 refuses the
    // whole load.
    if (cls_->max_variety > 64) CDB_INTERNAL(cls_->class_id, cls_->max_variety, "variety above 64");
  }

 private:
  // A text of the string area as a pointer into the class's copy; null for kNone.
  const char* text(uint32_t off, bool required) {
    if (off == cdb::kNone) {
      if (required) CDB_DAMAGED("missing name");
      return nullptr;
    }
    // The search for the terminator is bounded by the string area, so later strcmp and %s uses end
    // inside the copy. The copy holds the same bytes at the same offsets, which is why an offset
    // checked here can be used there.
    if (off >= strings_.n || !std::memchr(strings_.p + off, 0, strings_.n - off))
      CDB_DAMAGED("text outside the string area");
    return st_.strings.data() + off;
  }

  // A list head in an area: {word, count}, then count entries of `esize` bytes.
  Span list(int area, uint32_t off, size_t esize, uint32_t* count) {
    Span a = areas_[area];
    // The head is checked first because the count is read from it; only then can the extent of the
    // entries be worked out.
    if (!qk::in_bounds(off, cdb::kListHead, a.n)) CDB_DAMAGED("list outside its area");
    *count = qk::get_le32(a.p + off + cdb::kListCount);
    // Both operands are widened before the arithmetic. A count of 0x20000000 entries of 8 bytes is
    // 4294967296, which would wrap to 0 in 32 bits and pass.
    if (!qk::in_bounds(uint64_t(off) + cdb::kListHead, uint64_t(*count) * esize, a.n))
      CDB_DAMAGED("list outside its area");
    return Span{a.p + off + cdb::kListHead, size_t(*count) * esize};
  }

  // Returns null for an offset of kNone. Otherwise the list belongs to the class storage, and two
  // attributes naming offset 16 receive the same pointer.
  const cdb_variety_list* varieties(uint32_t off) {
    if (off == cdb::kNone) return nullptr;
    auto& slot = st_.varieties[off];
    if (slot) return slot.get();
    uint32_t n = 0;
    Span e = list(cdb::kAreaA, off, cdb::kVarietyEntrySize, &n);
    // By now list() has shown that n entries fit in the area, so n is bounded by the file size
    // before it is multiplied or used to allocate.
    spend(sizeof(cdb_variety_list) + n * sizeof(cdb_variety_range));
    slot = std::make_unique<cdb_variety_list>();
    for (uint32_t i = 0; i < n; ++i)
      slot->ranges.push_back({qk::get_le32(e.p + 8 * i), qk::get_le32(e.p + 8 * i + 4)});
    return slot.get();
  }

  const cdb_vv_list* vv(uint32_t off, qk_data_type_t base) {
    if (off == cdb::kNone) return nullptr;
    // References to map elements stay valid when other keys are added, so the slot can be held
    // while the list is decoded. The slot is filled only once the list is complete.
    auto& slot = st_.vvs[{off, uint32_t(base)}];
    if (slot) return slot.get();
    uint32_t n = 0;
    Span e = list(cdb::kAreaD, off, cdb::kVvEntrySize, &n);
    spend(sizeof(cdb_vv_list) + n * sizeof(cdb_valid_value));
    auto l = std::make_unique<cdb_vv_list>();
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* r = e.p + cdb::kVvEntrySize * i;
      cdb_valid_value v{};
      // With a pointer base type, low becomes a pointer to a rebuilt object while high keeps its
      // stored 64-bit number. Code that reads high must not treat it as a pointer.
      v.low = value(qk::get_le64(r + cdb::kVvLow), base, 0);
      v.high.val_uint64 = qk::get_le64(r + cdb::kVvHigh);  // kept as stored
      v.label_msg = qk::get_le16(r + cdb::kVvLabelMsg);
      l->entries.push_back(v);
    }
    slot = std::move(l);
    return slot.get();
  }

  // Serves argument definitions, error definitions, attributes and action input and response
  // alike. All of them share one cache, keyed by the offset in area C.
  const cdb_sd_def* sd(uint32_t off) {
    if (off == cdb::kNone) return nullptr;
    auto& slot = st_.sds[off];
    if (slot) return slot.get();
    uint32_t n = 0;
    Span e = list(cdb::kAreaC, off, cdb::kSdElemSize, &n);
    spend(sizeof(cdb_sd_def) + n * sizeof(cdb_sd_element));
    auto d = std::make_unique<cdb_sd_def>();
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* r = e.p + cdb::kSdElemSize * i;
      cdb_sd_element el{};
      el.name = text(qk::get_le32(r + cdb::kSeName), false);
      el.data_type = type(qk::get_le32(r + cdb::kSeType));
      el.display_msg = qk::get_le16(r + cdb::kSeDisplayMsg);
      el.desc_msg = qk::get_le16(r + cdb::kSeDescMsg);
      // The offset counts only when the flag is exactly 1; otherwise valid_values stays null and
      // the offset field may hold anything. For an array element the valid values are decoded with
      // the type of the array's members.
      if (qk::get_le16(r + cdb::kSeValidUsed) == 1)
        el.valid_values = vv(qk::get_le32(r + cdb::kSeValid), cdb_array_base_type(el.data_type));
      d->elements.push_back(el);
    }
    slot = std::move(d);
    return slot.get();
  }

  qk_data_type_t type(uint32_t t) {
    // The check precedes the cast, so the type helpers and the branches in value() receive only
    // numbers below QK_DATA_TYPE_COUNT.
    if (t >= QK_DATA_TYPE_COUNT) CDB_DAMAGED("unknown data type");
    return qk_data_type_t(t);
  }

  // The 8-byte file form of a value as an in-memory value; pointer types are rebuilt from the
  // object at their offset in the string area. 0xFFFFFFFF gives a null pointer.
  qk_value_t value(uint64_t raw, qk_data_type_t t, int depth) {
    qk_value_t v{};
    if (!cdb_type_is_pointer(t)) {
      v.val_uint64 = raw;
      return v;
    }
    // Only the low word is the offset and the high word is ignored: a raw value of
    // 0x0000000100000010 refers to offset 0x10.
    uint32_t off = uint32_t(raw);
    if (off == cdb::kNone) return v;
    // Records start at depth 0 and each nesting adds 1, so a reference at depth 9 is refused, even
    // to an object already built. This bounds the recursion. Null references and plain numbers
    // return earlier and are not limited.
    if (depth > 8) CDB_DAMAGED("values nested too deep");
    auto key = std::make_pair(off, uint32_t(t));
    // One offset read as one type yields one object, however many records refer to it. The same
    // offset read as another type is built separately.
    auto it = st_.objects.find(key);
    if (it != st_.objects.end()) {
      v.ptr = it->second;
      return v;
    }
    Span s = strings_;
    if (t == QK_CHAR_PTR) {
      // Points straight into the class's string copy, without an allocation or an entry in
      // objects. It shares its bytes with whatever else names that offset and must not be freed on
      // its own.
      v.ptr_char = const_cast<char*>(text(off, true));
      return v;
    }
    void* obj = nullptr;
    if (t == QK_BINARY_PTR || t == QK_SBS_PTR) {
      if (!qk::in_bounds(off, 4, s.n)) CDB_DAMAGED("binary value outside the string area");
      uint32_t len = qk::get_le32(s.p + off);
      if (!qk::in_bounds(uint64_t(off) + 4, len, s.n))
        CDB_DAMAGED("binary value outside the string area");
      // The length word has been checked against the string area before this, so the sum is
      // bounded by the file size. The budget is charged before the memory is taken.
      spend(sizeof(qk_binary_t) + len);
      auto* b = static_cast<qk_binary_t*>(st_.alloc(sizeof(qk_binary_t) + len));
      b->length = len;
      if (len) std::memcpy(b->data, s.p + off + 4, len);
      obj = b;
    } else if (t == QK_RSRC_HANDLE_PTR) {
      if (!qk::in_bounds(off, cdb::kHandleSize, s.n))
        CDB_DAMAGED("handle value outside the string area");
      spend(sizeof(qk_resource_handle_t));
      auto* h = static_cast<qk_resource_handle_t*>(st_.alloc(sizeof(qk_resource_handle_t)));
      h->header = qk::get_le16(s.p + off);
      h->field1 = qk::get_le16(s.p + off + 2);
      // The four words lie at 4, 8, 12 and 16 from the start of the handle, ending at byte 20,
      // which is kHandleSize.
      for (int i = 0; i < 4; ++i) h->id[i] = qk::get_le32(s.p + off + 4 + 4 * i);
      obj = h;
    } else if (t == QK_SD_PTR) {
      uint32_t n = 0;
      const uint8_t* e = counted(off, cdb::kSdValueElemSize, &n);
      spend(sizeof(qk_structured_data_t) + n * sizeof(qk_sd_element_t));
      auto* sdv = static_cast<qk_structured_data_t*>(
          st_.alloc(sizeof(qk_structured_data_t) + n * sizeof(qk_sd_element_t)));
      sdv->count = n;
      st_.objects[key] = sdv;  // a self-reference sees the object, not a loop
      // An element that refers back to this object gets its address while later elements are still
      // zero from calloc; they are filled by the time the outermost call returns. The finished
      // values can therefore contain cycles, which code that walks them must expect.
      for (uint32_t i = 0; i < n; ++i) {
        // Element 2, for example, has its type at byte 32 and its value at byte 40 of the entries.
        qk_data_type_t et = type(qk::get_le32(e + cdb::kSdValueElemSize * i));
        sdv->elements[i].data_type = et;
        sdv->elements[i].value =
            value(qk::get_le64(e + cdb::kSdValueElemSize * i + 8), et, depth + 1);
      }
      obj = sdv;
    } else if (cdb_type_is_array(t)) {
      uint32_t n = 0;
      const uint8_t* e = counted(off, cdb::kValueSize, &n);
      qk_data_type_t base = cdb_array_base_type(t);
      spend(sizeof(qk_array_t) + n * sizeof(qk_value_t));
      auto* a = static_cast<qk_array_t*>(st_.alloc(sizeof(qk_array_t) + n * sizeof(qk_value_t)));
      a->element_type = base;
      a->count = n;
      // Entered before its elements are decoded, for the same reason as structured data: an
      // element may refer to the array itself.
      st_.objects[key] = a;
      for (uint32_t i = 0; i < n; ++i)
        a->elements[i] = value(qk::get_le64(e + 8 * i), base, depth + 1);
      obj = a;
    } else {
      CDB_DAMAGED("value of an unknown pointer type");
    }
    // Binary and handle objects are entered only here, as they contain no references. For
    // structured data and arrays this stores the same pointer again.
    st_.objects[key] = obj;
    v.ptr = obj;
    return v;
  }

  // {u32 count, u32 pad} and count entries of `esize` bytes in the string area.
  const uint8_t* counted(uint32_t off, size_t esize, uint32_t* n) {
    Span s = strings_;
    // The eight bytes of count and padding must lie inside the area before the count is read. The
    // entries are then checked with 64-bit arithmetic, as in list().
    if (!qk::in_bounds(off, 8, s.n)) CDB_DAMAGED("value outside the string area");
    *n = qk::get_le32(s.p + off);
    if (!qk::in_bounds(uint64_t(off) + 8, uint64_t(*n) * esize, s.n))
      CDB_DAMAGED("value outside the string area");
    return s.p + off + 8;
  }

  void raise_variety(const cdb_variety_list* v) {
    if (!v) return;
    // Clamping keeps a large end from wrapping in the 16-bit field: 70000 is stored as 65535,
    // while a plain cast would give 4464 and hide how far it went. A null list changes nothing.
    for (const auto& r : v->ranges)
      if (r.last > cls_->max_variety)
        cls_->max_variety = uint16_t(r.last > 0xFFFF ? 0xFFFF : r.last);
  }

  cdb_pattr pattr(const uint8_t* r, bool resource) {
    cdb_pattr a{};
    a.tag = qk::get_le32(r + cdb::kPaTag);
    a.props = qk::get_le32(r + cdb::kPaProps);
    a.name = text(qk::get_le32(r + cdb::kPaName), true);
    a.desc_msg = qk::get_le16(r + cdb::kPaDescMsg);
    a.display_msg = qk::get_le16(r + cdb::kPaDisplayMsg);
    a.group_msg = qk::get_le16(r + cdb::kPaGroupMsg);
    a.group_id = qk::get_le16(r + cdb::kPaGroupId);
    a.attr_id = qk::get_le32(r + cdb::kPaId);
    // Must be decoded before the default and the valid values, because both are interpreted
    // through it. For an array type the valid values describe the members, not the array.
    a.data_type = type(qk::get_le32(r + cdb::kPaType));
    a.default_value = value(qk::get_le64(r + cdb::kPaDefault), a.data_type, 0);
    a.varieties = varieties(qk::get_le32(r + cdb::kPaVarieties));
    a.valid_values = vv(qk::get_le32(r + cdb::kPaValid), cdb_array_base_type(a.data_type));
    a.sd = sd(qk::get_le32(r + cdb::kPaSd));
    if (resource) raise_variety(a.varieties);
    return a;
  }

  cdb_dattr dattr(const uint8_t* r, bool resource) {
    cdb_dattr a{};
    a.props = qk::get_le32(r + cdb::kDaProps);
    a.name = text(qk::get_le32(r + cdb::kDaName), true);
    // Stays null until load_rsrc_variable_class links the attribute in a later pass, and for good
    // if no variable class lists it.
    a.var_class = nullptr;
    // Initial, minimum and maximum all depend on this type. If it is a pointer type, equal offsets
    // in the three fields lead to the same object.
    a.data_type = type(qk::get_le32(r + cdb::kDaType));
    a.initial = value(qk::get_le64(r + cdb::kDaInitial), a.data_type, 0);
    a.minimum = value(qk::get_le64(r + cdb::kDaMin), a.data_type, 0);
    a.maximum = value(qk::get_le64(r + cdb::kDaMax), a.data_type, 0);
    a.varieties = varieties(qk::get_le32(r + cdb::kDaVarieties));
    a.valid_values = vv(qk::get_le32(r + cdb::kDaValid), cdb_array_base_type(a.data_type));
    a.sd = sd(qk::get_le32(r + cdb::kDaSd));
    a.event_expr = text(qk::get_le32(r + cdb::kDaEventExpr), false);
    a.rearm_expr = text(qk::get_le32(r + cdb::kDaRearmExpr), false);
    a.var_type = qk::get_le32(r + cdb::kDaVarType);
    a.desc_msg = qk::get_le16(r + cdb::kDaDescMsg);
    a.display_msg = qk::get_le16(r + cdb::kDaDisplayMsg);
    a.group_msg = qk::get_le16(r + cdb::kDaGroupMsg);
    a.group_id = qk::get_le16(r + cdb::kDaGroupId);
    a.attr_id = qk::get_le32(r + cdb::kDaId);
    a.expr_desc_msg = qk::get_le16(r + cdb::kDaExprDescMsg);
    a.rearm_desc_msg = qk::get_le16(r + cdb::kDaRearmDescMsg);
    // One such attribute is enough to set the flag for the class. bind_class passes it on to the
    // manager, so attributes must be decoded before any map row is handled.
    if (a.var_type < CDB_VT_STATE) cls_->flags |= CLS_HAS_SHM_VARS;
    if (resource) raise_variety(a.varieties);
    return a;
  }

  cdb_action action(const uint8_t* r) {
    cdb_action a{};
    a.action_id = qk::get_le32(r + cdb::kAcId);
    a.props = qk::get_le32(r + cdb::kAcProps);
    a.desc_msg = qk::get_le16(r + cdb::kAcDescMsg);
    a.display_msg = qk::get_le16(r + cdb::kAcDisplayMsg);
    a.confirm_msg = qk::get_le16(r + cdb::kAcConfirmMsg);
    a.timeout = qk::get_le16(r + cdb::kAcTimeout);
    a.permissions = qk::get_le32(r + cdb::kAcPermissions);
    a.name = text(qk::get_le32(r + cdb::kAcName), true);
    a.varieties = varieties(qk::get_le32(r + cdb::kAcVarieties));
    a.input = sd(qk::get_le32(r + cdb::kAcInput));
    a.response = sd(qk::get_le32(r + cdb::kAcResponse));
    return a;
  }

  // The synthetic NodeNameList beside a resource attribute NodeIDs of type 16.
  void nodenamelist() {
    // -1 means the class has no such attribute. The search needs both the exact name and the type
    // to match, and the first match ends it.
    cls_->nodeids_attr_id = -1;
    for (auto& a : cls_->rsrc_pattrs) {
      if (std::strcmp(a.name, "NodeIDs") != 0 || a.data_type != QK_UINT64_ARRAY) continue;
      cls_->nodeids_attr_id = int32_t(a.attr_id);
      cdb_pattr& n = cls_->nodenamelist;
      n = cdb_pattr{};
      n.tag = 0x43444239;
      // The new attribute is made public whatever the source was, and the source loses its public
      // bit below. Starting from 0x31, the new one has 0x31 and the source ends with 0x11; the
      // copy must therefore come first.
      n.props = a.props | cdb::kPattrPublic;
      n.name = "NodeNameList";
      n.desc_msg = 181;
      n.display_msg = 180;
      n.group_msg = a.group_msg;
      n.group_id = a.group_id;
      // The default is a real array with count 0 instead of a null pointer, so a reader can look
      // at the count directly. It is not entered in objects because no file offset stands for it.
      auto* empty = static_cast<qk_array_t*>(st_.alloc(sizeof(qk_array_t)));
      empty->element_type = QK_CHAR_PTR;
      empty->count = 0;
      n.default_value.ptr_array = empty;
      n.attr_id = CDB_NODENAMELIST_ID;
      n.data_type = QK_CHAR_PTR_ARRAY;
      n.varieties = a.varieties;
      a.desc_msg = 179;
      a.display_msg = 178;
      a.props &= ~cdb::kPattrPublic;
      break;
    }
  }

  Span sec_;
  rsrc_class_ctrl* cls_;
  cdb_class_storage& st_;
  Span areas_[cdb::kAreaCount];
  Span strings_;
};

// ---- loader passes -----------------------------------------------------------------------

struct LoadState {
  const cdb_load_options* opt;
  // Next free index in the variable-class array; maps_loaded does the same for the map rows. The
  // counting passes fixed the array sizes, so each section of a type advances its index once.
  uint32_t vc_loaded = 0;
  uint32_t maps_loaded = 0;
};

// The definition part of a manager's control block from its definition file (none: class
// key 0, no start command).
void take_definition(rsrc_mgr_ctrl* m, const rsrc_manager_t* def) {
  // The strings are copied into the control block, so the definition can be freed after the call.
  // Without a definition the class key is left as it was, which is 0 for a new block.
  if (def) {
    m->rm_props = def->rm_props;
    m->rm_start_time = def->rm_start_time;
    m->rm_classkey = def->rm_classkey;
    m->start_cmd_s = def->rm_start_cmd;
    m->user_s = def->rm_user_name;
    if (def->rm_props & RM_PROP_AUTOSTART) {
      m->condition_s = def->rm_condition_name;
      // Autostart is dropped when the condition file is named but cannot be found. An empty
      // condition name keeps it. Only the block's copy of the properties changes.
      struct stat st {};
      if (!m->condition_s.empty() && ::stat(qk::path(m->condition_s).c_str(), &st) != 0)
        m->rm_props &= uint16_t(~RM_PROP_AUTOSTART);
    }
  }
  // Set after the strings, since assigning a string can move its buffer. A second call from
  // cdb_bind_late refreshes these pointers, and copies of the old ones taken elsewhere may no
  // longer be valid. Without a definition the start command is null, while user and condition
  // point to the strings the block already holds.
  m->rm_start_cmd = def ? m->start_cmd_s.c_str() : nullptr;
  m->rm_stop_cmd = nullptr;
  m->rm_user_name = m->user_s.c_str();
  m->rm_condition_name = m->condition_s.c_str();
}

// Map rows whose manager had no usable definition at load: kept, with what binding the class
// needs from the row, so that a definition that becomes usable later (its program installed)
// can still bind the class.
struct unbound_map {
  class_mgr_map row;
  std::string catalog;
  uint16_t msg_set;
};
// Holds copies and not views, because cdb_bind_late reads it after the image is gone. Entries stay
// after a late binding and are cleared by the next load or unload.
std::vector<unbound_map> g_unbound;

// The program of a definition's start command, read without the checks (for messages only).
std::string start_program_of(const char* name) {
  std::ifstream f(qk::path("/usr/sbin/talm/cfg/rmdefs/" + std::string(name) + ".mdef"));
  std::stringstream text;
  text << f.rdbuf();
  std::string t = text.str();
  rsrc_manager_t* d = nullptr;
  qor_rminfo_err_t e{};
  if (qor_parse_rm_info(t.data(), t.size(), name, &d, &e) != 0 || !d) return "";
  std::string cmd = d->rm_start_cmd ? d->rm_start_cmd : "";
  std::free(d);
  // Keeps the part before the first blank: "/opt/a/prog -d" gives "/opt/a/prog". Without a blank,
  // find_first_of returns npos and the whole command is kept.
  return cmd.substr(0, cmd.find_first_of(" \t"));
}

// Binds a class to the manager of a map row.
void bind_class(rsrc_class_ctrl* c, rsrc_mgr_ctrl* m, const std::string& cat, uint16_t msg_set) {
  // The class must be fully decoded by now, since its flags and properties decide the manager's
  // state bits. These bits are only added, so a manager collects them from all the classes bound
  // to it.
  c->rm = m;
  // The copy, with its NUL, lives in the class storage, so the catalog name lasts as long as the
  // class and depends on neither the image nor the caller's string.
  char* copy = static_cast<char*>(c->store->alloc(cat.size() + 1));
  std::memcpy(copy, cat.c_str(), cat.size() + 1);
  c->catalog = copy;
  c->msg_set = msg_set;
  if (c->flags & CLS_HAS_SHM_VARS) m->state_flags |= RMC_USES_SHM;
  if (c->props & cdb::kClassMtypeGlobalized) m->state_flags |= RMC_CLUSTER_DIRS;
}

void load_rsrc_manager(Span s, LoadState& ls) {
  if (s.n < cdb::kRmHeadSize) CDB_DAMAGED("manager section shorter than its head");
  std::string name = text_in(s, uint64_t(cdb::kRmNameBase) + qk::get_le32(s.p + cdb::kRmNameOff),
                             "manager name outside its section");
  uint16_t id = qk::get_le16(s.p + cdb::kRmId);
  rsrc_manager_t* def = nullptr;
  // With definitions switched off, every manager keeps class key 0, and each map row then goes to
  // g_unbound instead of binding.
  if (ls.opt->read_rm_defs) {
    qor_rminfo_err_t err{};
    int rc = qor_get_rm_info(name.c_str(), &def, &err);
    // An unusable definition does not refuse the load. It is logged, the manager is created with
    // class key 0, and cdb_bind_late can read the definition again later.
    if (rc != 0) {
      cdb_errlog_rec r = make_rec(10, "QORD_2610_107_ER", __FILE__, __LINE__);
      r.nums[0] = rc;
      r.nums[1] = err.rre_errno;
      r.nums[2] = int(err.rre_error_line);
      r.nums[3] = int(err.rre_error_position);
      r.n_nums = 4;
      r.text = cut(name, 79);
      g_hooks.errlog(r);
      trace(
          "    Cannot load resource manager %s\n        err=%d, errno=%d, errlin=%d, errpos=%d\n   "
          "     errnam=%s\n",
          name.c_str(), rc, err.rre_errno, int(err.rre_error_line), int(err.rre_error_position),
          err.rre_error_name);
    }
  }
  // Takes ownership before the next check, which may throw, so the definition is freed on every
  // way out.
  std::unique_ptr<rsrc_manager_t, void (*)(void*)> def_owner(def, std::free);
  // The range test stands first because it protects the table access after it.
  if (id > CDB_max_rm_id || rsrc_mgr_ctrl_ptrs[id]) {
    CDB_INTERNAL(id, CDB_max_rm_id, "resource manager id out of range or loaded twice");
  }
  auto* m = new rsrc_mgr_ctrl{};
  // Entered in the table at once, so that cdb_unload frees the block if a later step throws.
  rsrc_mgr_ctrl_ptrs[id] = m;
  m->name_s = name;
  m->rm_name = m->name_s.c_str();
  take_definition(m, def);
  m->rm_cbID = qk::get_le32(s.p + cdb::kRmCbId);
  m->rm_ID = id;
  // Marks both descriptors as not open; 0 would be a valid descriptor.
  m->socket = -1;
  m->start_pipe = -1;
  trace(
      "    Load resource manager %s, ID=%d, classkey=%d, props=0x%x, start time=%d\n        start "
      "command=%s, user=%s, start condition=%s\n",
      m->rm_name, id, m->rm_classkey, m->rm_props, m->rm_start_time,
      m->rm_start_cmd ? m->rm_start_cmd : "", m->rm_user_name, m->rm_condition_name);
}

void load_rsrc_class(Span s, LoadState&) {
  if (s.n < cdb::kClsHeadSize) CDB_DAMAGED("class section shorter than its head");
  uint16_t id = qk::get_le16(s.p + cdb::kClsId);
  if (id > CDB_max_class_id || rsrc_class_ctrl_ptrs[id])
    CDB_INTERNAL(id, CDB_max_class_id, "class id out of range or loaded twice");
  auto* c = new rsrc_class_ctrl{};
  // Registered before decoding, so that a class refused halfway is still found and deleted by
  // cdb_unload. The storage is created next because the decoder needs it.
  rsrc_class_ctrl_ptrs[id] = c;
  c->store = std::make_shared<cdb_class_storage>();
  c->nodeids_attr_id = -1;
  ClassDecoder(s, c).run();
}

void count_rsrc_variable_class(Span, LoadState&) { ++CDB_number_rvclass; }

void load_rsrc_variable_class(Span s, LoadState& ls) {
  // Allocated at the first section, when the counting pass has already seen them all. The zeroed
  // slots let cdb_unload run over an array that was only partly filled.
  if (!rsrc_variable_class_ctrl_ptrs)
    rsrc_variable_class_ctrl_ptrs = new rsrc_variable_class_ctrl*[CDB_number_rvclass]();
  if (s.n < cdb::kVcHeadSize) CDB_DAMAGED("variable-class section shorter than its head");
  uint32_t area = qk::get_le32(s.p + cdb::kVcAreaSize);
  uint32_t count = qk::get_le32(s.p + cdb::kVcCount);
  if (!qk::in_bounds(cdb::kVcHeadSize, area, s.n))
    CDB_DAMAGED("variable-class strings outside the section");
  // The members follow the strings. With 24 bytes of strings and 3 members they start at 40 + 24 =
  // 64, and the section needs at least 76 bytes.
  if (!qk::in_bounds(uint64_t(cdb::kVcHeadSize) + area, uint64_t(count) * 4, s.n))
    CDB_DAMAGED("variable-class members outside the section");
  Span strings{s.p + cdb::kVcHeadSize, area};
  auto* v = new rsrc_variable_class_ctrl{};
  rsrc_variable_class_ctrl_ptrs[ls.vc_loaded++] = v;
  v->strings.assign(strings.p, strings.p + strings.n);
  v->obsv_interval = qk::get_le16(s.p + cdb::kVcObserve);
  v->report_interval = qk::get_le16(s.p + cdb::kVcReport);
  uint32_t name = qk::get_le32(s.p + cdb::kVcName);
  uint32_t compat = qk::get_le32(s.p + cdb::kVcCompat);
  // Called only for its check, and the returned copy is dropped. The name itself points into
  // v->strings, which has the same layout and outlives the image.
  text_in(strings, name, "variable-class name outside its strings");
  v->name = v->strings.data() + name;
  if (compat != cdb::kNone) {
    text_in(strings, compat, "variable-class name outside its strings");
    v->compat_name = v->strings.data() + compat;
  }
  trace("    Load resource var class %s, compat name %s, obsv interval %d, reporting interval %d\n",
        v->name, v->compat_name ? v->compat_name : "No_compat_name", v->obsv_interval,
        v->report_interval);
  const uint8_t* m = s.p + cdb::kVcHeadSize + area;
  for (uint32_t i = 0; i < count; ++i) {
    // 0x000A8003 splits into class 10 and position word 0x8003. Bit 15 selects the class's own
    // dynamic attributes, and the remaining bits give index 3.
    uint32_t w = qk::get_le32(m + 4 * i);
    uint16_t cid = uint16_t(w >> 16);
    uint32_t idx = w & 0xFFFF;
    rsrc_class_ctrl* c = cdbi_class(cid);
    if (!c) CDB_INTERNAL(cid, idx, "variable-class member of a class not loaded");
    auto& table = (idx & cdb::kVcMemberClassAttr) ? c->class_dattrs : c->rsrc_dattrs;
    idx &= 0x7FFF;
    if (idx >= table.size()) CDB_INTERNAL(cid, idx, "variable-class member not defined");
    // If a later member names the same attribute, its variable class replaces this one.
    table[idx].var_class = v;
  }
}

void count_class_mgr_map(Span, LoadState&) { ++CDB_number_cmmaps; }

void load_class_mgr_map(Span s, LoadState& ls) {
  if (!class_mgr_maps) class_mgr_maps = new class_mgr_map[CDB_number_cmmaps]();
  if (s.n < cdb::kCmLastKey + 2) CDB_DAMAGED("map section shorter than its head");
  // The row is stored whether or not it leads to a binding, so class_mgr_maps ends up holding all
  // the rows of the file.
  class_mgr_map& row = class_mgr_maps[ls.maps_loaded++];
  row.class_id = qk::get_le16(s.p + cdb::kCmClassId);
  row.rm_id = qk::get_le16(s.p + cdb::kCmRmId);
  row.first_key = qk::get_le16(s.p + cdb::kCmFirstKey);
  row.last_key = qk::get_le16(s.p + cdb::kCmLastKey);
  trace("    Load class to manager map: classID=%d,rmID=%d,1st=%d,last=%d\n", row.class_id,
        row.rm_id, row.first_key, row.last_key);
  rsrc_class_ctrl* c = cdbi_class(row.class_id);
  rsrc_mgr_ctrl* m = cdbi_rm(row.rm_id);
  if (!c || !m)
    CDB_INTERNAL(row.class_id, row.rm_id, "map row names a class or manager not loaded");
  // Without a class key the row's range cannot be tested, so the row is set aside with its catalog
  // name and message set. The name is still checked now, so a damaged row refuses the load either
  // way.
  if (m->rm_classkey == 0) {
    std::string cat = text_in(
        s, uint64_t(qk::get_le32(s.p + cdb::kCmCatOff)) + qk::get_le32(s.p + cdb::kCmCatBase),
        "catalog name outside its section");
    g_unbound.push_back(unbound_map{row, cat, qk::get_le16(s.p + cdb::kCmMsgSet)});
    return;
  }
  // Both ends are included: a row for keys 1 to 5 binds a manager with key 3 and is passed over
  // for key 6. Being passed over is no error, and a class for which no row matches stays unbound.
  if (m->rm_classkey < row.first_key || m->rm_classkey > row.last_key) return;
  // At most one row may bind a class during the load; a second matching row refuses the database,
  // even if it names the same manager.
  if (c->rm) CDB_INTERNAL(row.class_id, row.rm_id, "class bound to two managers");
  std::string cat =
      text_in(s, uint64_t(qk::get_le32(s.p + cdb::kCmCatOff)) + qk::get_le32(s.p + cdb::kCmCatBase),
              "catalog name outside its section");
  bind_class(c, m, cat, qk::get_le16(s.p + cdb::kCmMsgSet));
  trace("        Class %s mapped to RM %s, catalog=%s, msg_set=%d\n", c->name, m->rm_name,
        c->catalog, c->msg_set);
}

struct CopyControl {
  uint32_t type;
  void (*loader)(Span, LoadState&);
};
// The order of the rows matters. Variable classes and maps look up classes and managers, so those
// load first, and each counting pass stands directly before the loader that allocates from its
// count. Type 0 ends the table.
const CopyControl copy_control[] = {
    {cdb::DSECT_RSRC_MGR, load_rsrc_manager},
    {cdb::DSECT_CLASS, load_rsrc_class},
    {cdb::DSECT_VAR_CLASS, count_rsrc_variable_class},
    {cdb::DSECT_VAR_CLASS, load_rsrc_variable_class},
    {cdb::DSECT_CMMAP, count_class_mgr_map},
    {cdb::DSECT_CMMAP, load_class_mgr_map},
    {0, nullptr},
};

void version_text(const uint8_t* p, char out[32]) {
  // Needs the first 16 bytes of the header. The casts print large words as negative numbers,
  // 0xFFFFFFFF as -1; since both sides of the later comparison come from here, they still agree
  // for the same header.
  std::snprintf(out, 32, "%d,%d,%d", int(qk::get_le32(p + cdb::kHdrLength)),
                int(qk::get_le32(p + cdb::kHdrChecksum)), int(qk::get_le32(p + cdb::kHdrVersion)));
}

// The checks and passes over an image; throws LoadError. Tables are freed by the caller.
void load_image(const uint8_t* p, size_t size, const cdb_load_options& opt, bool check_version) {
  if (size < cdb::kHeaderSize) CDB_DAMAGED("file shorter than its header");
  // Detects a database replaced since its version was read. get_CDB_version_from_CDB must have run
  // before, because an empty CDB_version matches no header and the load is refused.
  if (check_version) {
    char v[32];
    version_text(p, v);
    if (std::strcmp(v, CDB_version) != 0) CDB_INTERNAL(0, 0, "CDB version changed");
  }
  // A 1000-byte file carries 996. The sum is 64 bits wide, so 0xFFFFFFFF does not wrap to 3. This
  // must precede the checksum, which requires the length to lie inside the data.
  if (uint64_t(qk::get_le32(p + cdb::kHdrLength)) + 4 != size)
    CDB_DAMAGED("length word does not match the file size");
  if (cdb::database_checksum(p, size) != qk::get_le32(p + cdb::kHdrChecksum))
    CDB_DAMAGED("checksum mismatch");
  trace("cfgdata: Checksum OK for CDB %s\n", g_path.c_str());
  uint32_t count = qk::get_le32(p + cdb::kHdrDsectCount);
  if (!qk::in_bounds(cdb::kHeaderSize, uint64_t(count) * cdb::kDsectSize, size))
    CDB_DAMAGED("section table past the end");
  std::vector<Desc> descs;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = p + cdb::kHeaderSize + size_t(i) * cdb::kDsectSize;
    uint32_t type = qk::get_le32(d + cdb::kDsType);
    uint32_t off = qk::get_le32(d + cdb::kDsOffset), len = qk::get_le32(d + cdb::kDsLength);
    // Other section types are skipped before their bounds are looked at, so a bad extent in one of
    // them does not refuse the file.
    if (type < cdb::DSECT_RSRC_MGR || type > cdb::DSECT_CMMAP) continue;
    if (!qk::in_bounds(off, len, size)) CDB_DAMAGED("section past the end of the file");
    descs.push_back(Desc{type, Span{p + off, len}});
  }
  // One allowance for all the classes together. A 100000-byte file gets 6400000 + 1048576 =
  // 7448576 bytes.
  g_budget = 64 * size + (1u << 20);
  CDB_max_rm_id = qk::get_le16(p + cdb::kHdrMaxRmId);
  CDB_max_class_id = qk::get_le16(p + cdb::kHdrMaxClassId);
  // Ids run from 0 up to and including the maximum, hence the extra slot. The old tables must have
  // been released by cdb_unload, which both callers run first. It also zeroes the variable-class
  // count, which is not reset here and which the counting pass only adds to.
  rsrc_mgr_ctrl_ptrs = new rsrc_mgr_ctrl*[size_t(CDB_max_rm_id) + 1]();
  rsrc_class_ctrl_ptrs = new rsrc_class_ctrl*[size_t(CDB_max_class_id) + 1]();
  CDB_number_cmmaps = 0;
  class_mgr_maps = nullptr;
  g_unbound.clear();
  LoadState ls{&opt};
  // Each pass goes over all the descriptors, so the order in which the file stores sections of
  // different types does not matter. Within a type, file order is kept.
  for (const CopyControl* cc = copy_control; cc->type; ++cc) {
    trace("cfgdata: Processing data sections of type %s\n", dsect_name(cc->type));
    for (const auto& d : descs)
      if (d.type == cc->type) cc->loader(d.s, ls);
  }
}

void write_version_file(const char* cluster_id) {
  std::string path = cdb_vers_path(cluster_id);
  std::string tmp = path + ".tmp";
  // Written under a temporary name and renamed at the end, so a reader of the final path sees the
  // old text or the complete new one. The mode given here is subject to the umask and has no
  // effect on an existing file, which is why fchmod follows.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    LoadError e{0, make_rec(9, "QORD_2610_106_ER", __FILE__, __LINE__)};
    e.rec.nums[0] = errno;
    e.rec.n_nums = 1;
    e.rec.text = cut(qk::unroot(path), 79);
    throw e;
  }
  ::fchmod(fd, 0644);
  std::string line = std::string(CDB_version) + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may change errno.
  int werr = errno;
  ::close(fd);
  if (n != ssize_t(line.size())) {
    ::unlink(tmp.c_str());
    // A short write sets no error number, so EIO is reported in its place.
    syscall_at("write", n < 0 ? werr : EIO, __LINE__);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    syscall_at("rename", e, __LINE__);
  }
}

}  // namespace

// ---- entry points ------------------------------------------------------------------------

void cdb_set_hooks(const cdb_hooks& h) {
  // Replaces all three hooks at once; a null entry restores the default and does not keep the
  // previous hook.
  g_hooks.errlog = h.errlog ? h.errlog : default_errlog;
  g_hooks.trace = h.trace ? h.trace : default_trace;
  g_hooks.exit = h.exit ? h.exit : default_exit;
}

void cdb_report_fatal(const cdb_errlog_rec& rec, int status) {
  g_hooks.errlog(rec);
  g_hooks.exit(status);
  std::abort();  // an exit hook that returns
}

void cdb_set_class_init_hook(void (*hook)(rsrc_class_ctrl*)) { g_class_hook = hook; }

std::string cdb_path(const char* cluster_id) {
  return qk::path("/var/qk/" + std::string(cluster_id) + "/cfg/vk.cdb");
}
std::string cdb_vers_path(const char* cluster_id) {
  return qk::path("/var/qk/" + std::string(cluster_id) + "/cfg/vk.cdb_vers");
}

// Also runs on empty or half-built tables, since every load starts with it and every refused load
// ends with it. Afterwards all pointers into classes, managers and variable classes are invalid.
void cdb_unload() {
  if (rsrc_mgr_ctrl_ptrs) {
    for (size_t i = 0; i <= CDB_max_rm_id; ++i) delete rsrc_mgr_ctrl_ptrs[i];
    delete[] rsrc_mgr_ctrl_ptrs;
  }
  if (rsrc_class_ctrl_ptrs) {
    for (size_t i = 0; i <= CDB_max_class_id; ++i) {
      if (!rsrc_class_ctrl_ptrs[i]) continue;
      // Released with free, so these two buffers must come from malloc or its relatives.
      std::free(rsrc_class_ctrl_ptrs[i]->nlm[0]);
      std::free(rsrc_class_ctrl_ptrs[i]->nlm[1]);
      delete rsrc_class_ctrl_ptrs[i];
    }
    delete[] rsrc_class_ctrl_ptrs;
  }
  if (rsrc_variable_class_ctrl_ptrs) {
    for (uint32_t i = 0; i < CDB_number_rvclass; ++i) delete rsrc_variable_class_ctrl_ptrs[i];
    delete[] rsrc_variable_class_ctrl_ptrs;
  }
  delete[] class_mgr_maps;
  g_unbound.clear();
  rsrc_mgr_ctrl_ptrs = nullptr;
  rsrc_class_ctrl_ptrs = nullptr;
  rsrc_variable_class_ctrl_ptrs = nullptr;
  class_mgr_maps = nullptr;
  CDB_number_rvclass = 0;
  CDB_number_cmmaps = 0;
  // The maxima are the loop bounds above, so they are cleared only after the tables are gone.
  CDB_max_rm_id = 0;
  CDB_max_class_id = 0;
}

// Tries the rows set aside at load for this class and binds it to the first manager whose
// definition can now be read and whose key fits. A result that is not null does not prove a
// binding: if all rows fail, it is the first manager named for the class, so callers must look at
// c->rm.
rsrc_mgr_ctrl* cdb_bind_late(rsrc_class_ctrl* c, cdb_late_failure* why) {
  if (why) *why = cdb_late_failure{};
  if (!c) return nullptr;
  if (c->rm && c->rm->rm_classkey != 0) return c->rm;
  rsrc_mgr_ctrl* named = nullptr;
  for (const unbound_map& u : g_unbound) {
    if (u.row.class_id != c->class_id) continue;
    rsrc_mgr_ctrl* m = cdbi_rm(u.row.rm_id);
    if (!m) continue;
    if (!named) named = m;
    // A definition taken here stays in the control block, so later rows and later classes of the
    // same manager do not read the file again.
    if (m->rm_classkey == 0) {
      rsrc_manager_t* def = nullptr;
      qor_rminfo_err_t err{};
      int rc = qor_get_rm_info(m->rm_name, &def, &err);
      std::unique_ptr<rsrc_manager_t, void (*)(void*)> owner(def, std::free);
      if (rc != 0 || !def) {
        // Only the first failure is recorded. The search goes on, so why can be filled even though
        // a later row binds the class.
        if (why && !why->rc) {
          // Success without a definition is reported as if the file did not exist, so that rc is
          // not 0 for a failure.
          why->rc = rc != 0 ? rc : RMI_CANNOT_OPEN;
          why->err = rc != 0 ? err.rre_errno : ENOENT;
          why->manager = m;
          why->program.clear();
          if (rc == RMI_UNSAFE_START || rc == RMI_START_NOT_ABSOLUTE) {
            // The start command's program, as the reader checked it.
            why->program = start_program_of(m->rm_name);
          }
        }
        continue;
      }
      take_definition(m, def);
      trace("    Late load of resource manager %s, classkey=%d, start command=%s\n", m->rm_name,
            m->rm_classkey, m->rm_start_cmd ? m->rm_start_cmd : "");
    }
    if (m->rm_classkey < u.row.first_key || m->rm_classkey > u.row.last_key) continue;
    if (c->rm && c->rm->rm_classkey != 0) continue;
    bind_class(c, m, u.catalog, u.msg_set);
    trace("        Class %s mapped late to RM %s\n", c->name, m->rm_name);
    return m;
  }
  return c->rm ? c->rm : named;
}

int get_CDB_version_from_CDB(const char* cluster_id, cdb_failure* f) {
  g_path = qk::unroot(cdb_path(cluster_id));
  try {
    std::string path = cdb_path(cluster_id);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        LoadError e{0, make_rec(7, "QORD_2610_104_ER", __FILE__, __LINE__)};
        e.rec.text = cut(g_path, 99);
        throw e;
      }
      CDB_INTERNAL(uint32_t(errno), 0, "open " + g_path);
    }
    uint8_t head[cdb::kHeaderSize];
    size_t got = 0;
    // A read may return fewer bytes than asked for, so the pieces are joined until the header is
    // complete. An interrupted read is repeated; end of file or another error leaves got short,
    // and the file is refused below.
    while (got < sizeof head) {
      ssize_t n = ::read(fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    ::close(fd);
    if (got < sizeof head) CDB_DAMAGED("file shorter than its header");
    // Only the header has been read here. The length and checksum are not verified until
    // load_image sees the whole file.
    version_text(head, CDB_version);
  } catch (const LoadError& e) {
    return fail_with(e, f);
  }
  return 0;
}

int cdb_read_reloc(const char* cluster_id, const cdb_load_options& opt, cdb_failure* f) {
  std::string path = cdb_path(cluster_id);
  g_path = qk::unroot(path);
  // MAP_FAILED stands for nothing to unmap. It is restored after the normal munmap, so that a
  // failure while writing the version file does not unmap the region a second time.
  void* map = MAP_FAILED;
  size_t size = 0;
  try {
    cdb_unload();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        LoadError e{0, make_rec(7, "QORD_2610_104_ER", __FILE__, __LINE__)};
        e.rec.text = cut(g_path, 99);
        throw e;
      }
      syscall_at("open", errno, __LINE__);
    }
    trace("cfgdata: Opened CDB %s\n", g_path.c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      syscall_at("fstat", e, __LINE__);
    }
    size = size_t(st.st_size);
    // Tested before mmap, which rejects a length of 0 and would turn an empty file into a system
    // call failure instead of damage.
    if (size < cdb::kHeaderSize) {
      ::close(fd);
      CDB_DAMAGED("file shorter than its header");
    }
    map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    int merr = errno;
    ::close(fd);
    // The mapping stays valid after the descriptor is closed. The error number was saved in
    // between because close may change it.
    if (map == MAP_FAILED) syscall_at("mmap", merr, __LINE__);
    load_image(static_cast<const uint8_t*>(map), size, opt, true);
    ::munmap(map, size);
    map = MAP_FAILED;
    // Written only after the load has succeeded. If the writing fails, the handlers below unload
    // the tables again and the whole call fails.
    if (opt.write_version_file) write_version_file(cluster_id);
  } catch (const LoadError& e) {
    if (map != MAP_FAILED) ::munmap(map, size);
    cdb_unload();
    return fail_with(e, f);
  } catch (const std::bad_alloc&) {
    if (map != MAP_FAILED) ::munmap(map, size);
    cdb_unload();
    LoadError e{1, make_rec(4, "QORD_2610_101_ER", __FILE__, __LINE__)};
    e.rec.text = "out of memory";
    return fail_with(e, f);
  }
  // Runs last, when variable classes are linked and map rows handled, so the hook sees finished
  // classes. A class may still be unbound at this point.
  if (g_class_hook)
    for (size_t i = 0; i <= CDB_max_class_id; ++i)
      if (rsrc_class_ctrl_ptrs[i]) g_class_hook(rsrc_class_ctrl_ptrs[i]);
  return 0;
}

// The form for callers that cannot go on without a database: it returns only on success. The
// failure has already been logged by fail_with, so just the exit hook is called.
void read_reloc_cdb(const char* cluster_id) {
  cdb_failure f{};
  if (cdb_read_reloc(cluster_id, cdb_load_options{}, &f) != 0) {
    g_hooks.exit(f.exit_code);
    std::abort();  // an exit hook that returns
  }
}

// Loads from memory without the version check, the version file or the class hook. The decoded
// tables keep copies, so data may be released once the call returns.
int cdb_load_image(const uint8_t* data, size_t size, const cdb_load_options& opt, cdb_failure* f) {
  g_path = "(image)";
  try {
    cdb_unload();
    load_image(data, size, opt, false);
  } catch (const LoadError& e) {
    cdb_unload();
    return fail_with(e, f);
  } catch (const std::bad_alloc&) {
    cdb_unload();
    LoadError e{1, make_rec(4, "QORD_2610_101_ER", __FILE__, __LINE__)};
    e.rec.text = "out of memory";
    return fail_with(e, f);
  }
  return 0;
}
