// The trace library: trace components, their category levels, and the binary ring file that
// the records go to (layout: platform/tr/tr_file.h; read by the trcfmt command).
//
// Components. A program registers each trace component under a 4-character id ("_VKD") with
// a table of categories and an array of level bytes that the caller owns. The library keeps
// the bytes current: every accepted level specification and every registration recomputes
// them. Callers test a category's byte (non-zero: on, or at least the point's minimum level)
// and only then call a record function; reading the byte takes no lock.
//
// Level specifications: items separated by commas, each "component:category" or
// "component:category=level". The component is an id or "*" (every component, also ones
// registered later); the category is a name of the component's table or "*" (every
// category). The level is decimal (values above 255 count as 255); an item without "=level"
// gives each category it names the default level of its table row. Items apply in order, the
// later over the earlier, and a specification is applied whole or not at all. Levels no item
// names are 0.
//
// The file. One trace file per process, written as a ring of the size the caller sets (the
// oldest records are overwritten). It is created at the first record (parent directories
// too), kept as a shared mapping only, so it survives a daemon that closes all its
// descriptors, and carried across fork (the child's records name the child's pid). A file
// left by an earlier run with the same size is continued; any other file at that path is
// replaced (by writing a new file and renaming it over the old one). Names are resolved under
// the path root (qk::path); a name already under the root is taken as it stands.
//
// Environment, read once at the first call of the library (a set but empty variable counts as
// not set):
//   QK_TR_TRACE        "ON" or "OFF" (any case); OFF writes nothing and keeps every level 0
//   QK_TR_FILENAME     the trace file; takes precedence over tr_set_filename_1
//   QK_TR_SIZE         the file size in bytes (decimal); takes precedence over tr_set_size_1
//   QK_TR_TRACELEVELS  a level specification applied after every specification of the code
//                      (QK_TR_TRACE_LEVELS is accepted too when QK_TR_TRACELEVELS is not set)
//
// Thread safety: every call may be made from any thread.
//
// Record calls return TR_OK also when tracing is off or a record had to be dropped (a reader
// that has not caught up holds the ring); they fail only for bad arguments or a file that
// cannot be made. A record too large for the ring (more than a quarter of it) is shortened:
// texts and data blocks are cut, arrays lose their last values.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/cu/cu_error.h"

extern "C" {

enum {
  TR_OK = 0,
  TR_EINVAL = 1,     // an argument is missing or not valid
  TR_ESPEC = 2,      // a level specification cannot be read
  TR_ECATEGORY = 3,  // a specification names a category its (registered) component lacks
  TR_EFILE = 4,      // the trace file cannot be created, opened or mapped
  TR_ENOMEM = 5,     // out of memory
};

// One row of a component's category table. The library copies the table at registration.
typedef struct tr_category {
  int32_t level_index;    // the byte of the component's level array this category owns
  const char* name;       // the category's name in specifications ("Errors", "cci")
  int32_t default_level;  // the level an item without "=level" gives it
  int32_t reserved;       // kept, not used
} tr_category_t;

// One data block of a data record.
typedef struct tr_block {
  const void* data;
  size_t length;
} tr_block_t;

// ---- set-up -------------------------------------------------------------------------------

// Registers component `id` (1 to 4 characters, no ":", ",", "=" or blanks). `levels` must
// hold one byte per level index used by the table (0 .. 255) and stay valid until the
// component is unregistered or the process ends. Registering an id again replaces its table
// and level array. The current specifications are applied at once. Returns TR_OK, or
// TR_EINVAL (bad id, null levels or table, count not 1 .. 256, a row without a name or with a
// level index outside 0 .. 255, two rows with one name).
int tr_register_component_1(const char* id, uint8_t* levels, const tr_category_t* categories,
                            int count);
// Forgets a component; its level bytes are no longer written. TR_OK or TR_EINVAL (unknown).
int tr_unregister_component_1(const char* id);

// Applies a level specification (see above). TR_OK; TR_EINVAL for null; TR_ESPEC for an
// item that cannot be read (or an empty specification); TR_ECATEGORY when an item names a
// registered component and a category it does not have. Nothing changes on failure.
int tr_set_trace_levels_1(const char* spec);
// The level of one category of a registered component, or -1 when there is no such pair.
int tr_get_level_1(const char* id, const char* category);

// Names the trace file (an installed absolute path such as "/var/qk/IW/log/vk/trace", or a
// relative one, taken from the current directory). Creates missing parent directories (mode
// 0755). A file already in use is left, and later records go to the new one. TR_OK, or
// TR_EINVAL (null, empty, 4096 bytes or longer, names a directory), TR_EFILE (the directory
// cannot be made).
int tr_set_filename_1(const char* path);
// Copies the file name in use (resolved) into buffer. TR_OK, or TR_EINVAL when buffer is
// null or too small.
int tr_get_filename_1(char* buffer, size_t size);
// Sets the file size: below 4096 counts as 4096, other sizes are rounded down to a multiple
// of 4. A file already in use with another size is replaced by a new, empty one at the next
// record. TR_OK, or TR_EINVAL for 0 or a size above 1 GiB.
int tr_set_size_1(uint32_t bytes);
// The size in use (after the environment and rounding).
uint32_t tr_get_size_1(void);
// 1 when records are written (QK_TR_TRACE is not OFF), else 0.
int tr_is_on_1(void);
// A short English text for a TR_ result code.
const char* tr_strerror_1(int code);

// ---- records ------------------------------------------------------------------------------
// `component` is the writer's 4-character id (a shorter one is padded with NUL bytes); `id`
// is the trace point id. C++ callers use the typed forms below the extern "C" block.

// A trace point without data.
int tr_record_id_1(const char* component, uint32_t id);
// 32-bit values: 1 value is one value record, 2 a two-value record, more an array record,
// none a trace point.
int tr_record_values_32_v_1(const char* component, uint32_t id, const uint32_t* values,
                            unsigned count);
// 64-bit values, likewise.
int tr_record_values_64_v_1(const char* component, uint32_t id, const uint64_t* values,
                            unsigned count);
// Arrays, always an array record (also for 0, 1 or 2 values).
int tr_record_array_32_1(const char* component, uint32_t id, const uint32_t* values,
                         unsigned count);
int tr_record_array_64_1(const char* component, uint32_t id, const uint64_t* values,
                         unsigned count);
// Data blocks (a null block of length 0 is an empty block).
int tr_record_data_v_1(const char* component, uint32_t id, const tr_block_t* blocks,
                       unsigned count);
// NUL-terminated strings (a null string is recorded as an empty one).
int tr_record_strings_v_1(const char* component, uint32_t id, const char* const* strings,
                          unsigned count);
// A formatted text record; it carries no trace point id.
int tr_record_printf_1(const char* component, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int tr_record_vprintf_1(const char* component, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// A formatted text kept as a one-string record with a trace point id (0xFFFFFFFF, or -1:
// shown without an id).
int tr_record_fmt_string_1(const char* component, uint32_t id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int tr_record_vfmt_string_1(const char* component, uint32_t id, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// An error package with the place that reports it. The package stays the caller's. TR_EINVAL
// when error is null.
int tr_record_error_1(const char* component, uint32_t id, const char* function, int line,
                      const char* file, const cu_error_t* error);

}  // extern "C"

// ---- typed C++ forms ------------------------------------------------------------------------
// tr_record_values_32_1(comp, id, v...)       every value converted to uint32_t
// tr_record_values_64_1(comp, id, v...)       every value converted to uint64_t
// tr_record_data_1(comp, id, p1, n1, p2, n2, ...)   pointer and length pairs
// tr_record_strings_1(comp, id, s...)         const char* or std::string values

template <class... V>
int tr_record_values_32_1(const char* component, uint32_t id, V... values) {
  static_assert((std::is_arithmetic_v<V> && ...) || sizeof...(V) == 0, "values are numbers");
  const uint32_t v[sizeof...(V) + 1] = {static_cast<uint32_t>(values)..., 0};
  return tr_record_values_32_v_1(component, id, v, sizeof...(V));
}

template <class... V>
int tr_record_values_64_1(const char* component, uint32_t id, V... values) {
  static_assert((std::is_arithmetic_v<V> && ...) || sizeof...(V) == 0, "values are numbers");
  const uint64_t v[sizeof...(V) + 1] = {static_cast<uint64_t>(values)..., 0};
  return tr_record_values_64_v_1(component, id, v, sizeof...(V));
}

namespace qk::tr::detail {
inline void fill_blocks(tr_block_t*) {}
template <class P, class N, class... Rest>
void fill_blocks(tr_block_t* out, P data, N length, Rest... rest) {
  static_assert(std::is_pointer_v<P> || std::is_null_pointer_v<P>, "block data is a pointer");
  static_assert(std::is_integral_v<N>, "block length is an integer");
  out->data = static_cast<const void*>(data);
  if constexpr (std::is_signed_v<N>) {
    out->length = length < 0 ? 0 : static_cast<size_t>(length);
  } else {
    out->length = static_cast<size_t>(length);
  }
  fill_blocks(out + 1, rest...);
}
inline const char* c_str_of(const char* s) { return s; }
inline const char* c_str_of(const std::string& s) { return s.c_str(); }
}  // namespace qk::tr::detail

template <class... A>
int tr_record_data_1(const char* component, uint32_t id, A... pairs) {
  static_assert(sizeof...(A) % 2 == 0, "data blocks are pointer and length pairs");
  tr_block_t blocks[sizeof...(A) / 2 + 1];
  qk::tr::detail::fill_blocks(blocks, pairs...);
  return tr_record_data_v_1(component, id, blocks, sizeof...(A) / 2);
}

template <class... S>
int tr_record_strings_1(const char* component, uint32_t id, const S&... strings) {
  const char* v[sizeof...(S) + 1] = {qk::tr::detail::c_str_of(strings)..., nullptr};
  return tr_record_strings_v_1(component, id, v, sizeof...(S));
}
