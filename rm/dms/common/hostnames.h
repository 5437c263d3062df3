// Host-name utilities of the management-server common code: the local address (or name)
// through which a target host is reached, the local host's primary name, address and name
// conversions, and comparisons of value lists. IPv4 only. Look-ups go through the common
// utilities' thread-safe cu_gethostbyname_1 and cu_gethostbyaddr_1.
//
// Result arrays of fetchConnectivityNames and fetchLocalHostPrimaryHostnames are one
// zero-filled malloc block of kResultArraySize bytes: a qk_array_t with count 1 and element
// type QK_CHAR_PTR whose one element points kResultTextOffset bytes into the same block, where
// the text is (at most 100 characters for a name, 15 for a dotted address, terminated). The
// caller releases the whole array with one free(). No partial array is ever handed out.
//
// Options are a 64-bit word of flag bits: kReturnHostname (1) asks fetchConnectivityNames for
// the name of the local address instead of the address; kNotSupported (2) is refused by
// fetchLocalHostPrimaryHostnames; kIgnoreCase (4) makes isElementOf and areEqual compare
// texts without regard to case. Other bits have no effect.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_types.h"

// Replaces every byte of the text, in place, by its lower-case form under the current
// character classification. Null is accepted.
void strtolower(char* text);

namespace KVOR_COMMON {

constexpr uint64_t kReturnHostname = 1;
constexpr uint64_t kNotSupported = 2;
constexpr uint64_t kIgnoreCase = 4;

constexpr size_t kResultArraySize = 234;
constexpr size_t kResultTextOffset = 32;
constexpr size_t kMaxHostname = 100;
constexpr size_t kMaxDotted = 15;

// The local address towards `target` (a host name, or a dotted IPv4 address used without any
// look-up), found by connecting a datagram socket to it (nothing is sent). Names are looked
// up at most 10 times in a row. Returns 0 and a new result array in *result, else:
//   1 options of 16 or more; 2 the look-up failed with an error; 3 the look-up answered
//   without an IPv4 address for the name; 4 no socket; 5 the socket cannot be connected
//   towards the target; 6 the local address cannot be read; 7 no memory.
// With kReturnHostname the text is the official name of the local address, or empty when
// that address has no name.
int fetchConnectivityNames(const char* target, qk_array_t** result, uint64_t options);

// The official name of the local host. Returns 0 and a new result array in *result, else:
// 1 the host name cannot be read; 2 its look-up failed; 3 no memory; 666 kNotSupported set
// (nothing allocated).
int fetchLocalHostPrimaryHostnames(qk_array_t** result, uint64_t options);

// The official name of a dotted IPv4 address: 0 and a new text (free()) in *name, or 1 when
// the text is no address or the reverse look-up fails or finds nothing.
int ip2hostname(const char* ip, char** name);
// The same, copied into buf as strncpy copies: at most `size` characters, a terminator when
// the name is shorter (callers pass a zero-filled buffer with room beyond size).
int ip2hostname(const char* ip, char* buf, size_t size);

// The first IPv4 address of a host in dotted form. Always 0: when the look-up succeeds a new
// text (free()) is stored in *ip, otherwise *ip is left untouched.
int hostname2ip(const char* host, char** ip);
// The same into buf as strncpy copies (at most `size` characters); always 0, buf untouched
// when the look-up fails.
int hostname2ip(const char* host, char* buf, size_t size);

// 1 when some element of the array equals the value, else 0 (also for a null array). Equal:
// QK_INT32/QK_UINT32 the 32-bit values, QK_INT64/QK_UINT64 the 64-bit values,
// QK_FLOAT32/QK_FLOAT64 the numbers (a NaN equals nothing), QK_CHAR_PTR the texts byte for
// byte, or without regard to case with kIgnoreCase (two null texts are equal, one is not);
// any other type never.
int isElementOf(qk_value_t value, const qk_array_t* array, qk_data_type_t type, uint64_t options);
// 1 when every element of the first array is an element of the second, else 0; an empty or
// null first array gives 1. The counts are not compared.
int areEqual(const qk_array_t* first, const qk_array_t* second, qk_data_type_t type,
             uint64_t options);

}  // namespace KVOR_COMMON
