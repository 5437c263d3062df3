// The 42-character error identifier and its codec.
//
// Layout (positions from 0; numbers in base 64, least significant digit first, padded on the
// right with ".", which is the digit 0):
//   0       header: version bits (0 = version 1, 8 = version 2) ORed with the location kind
//   1-6     location: template id (kind 0), stack-file i-node (kind 1), syslog selector (2)
//   7-12    seconds since the epoch
//   13-16   microseconds
//   17-40   the generating node's address (IPv4: one number and 18 "."; IPv6: four groups)
//   41      address type: "." IPv4, "/" IPv6
// Digits: "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz".
//
// Every routine takes the debug flag and debug file first and returns a code of
// platform/qerb/rc.h. Decoders refuse characters outside the digit alphabet (QERB_INV_FID).
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qerb {

constexpr size_t kEidLen = 42;
constexpr size_t kEidSize = 43;  // with the terminating zero
constexpr const char* kB64Digits =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Location kinds.
constexpr int kLocTemplate = 0;
constexpr int kLocStack = 1;
constexpr int kLocSyslog = 2;

// Offsets of the fields.
constexpr size_t kEidHdr = 0, kEidLoc = 1, kEidSecs = 7, kEidUsecs = 13, kEidAddr = 17,
                 kEidType = 41;

// The slots the decoders give the local interface list, and the stack-name list of the
// commands.
constexpr int kMaxLocalAddrs = 20;
constexpr int kMaxStackNames = 4;

// Writes value's base-64 text (at most six digits, the low 36 bits; nothing for 0) and a zero
// byte into buf. Returns 0, or -1 with errno EINVAL when buf is null or too short.
int qb_l64a_r(uint64_t value, char* buf, size_t len);
// The value of a base-64 text of any length (first character least significant); digits
// beyond the 64th bit are dropped; "" or null is 0; characters outside the alphabet count 0.
uint64_t qb_a64l(const char* text);
uint64_t qb_a64l(const char* text, size_t n);
// The text of `value` padded with "." to `width`.
std::string b64_field(uint64_t value, size_t width);
// True when every one of the n characters is a digit of the alphabet.
bool is_b64_text(const char* text, size_t n);

int qb_get_base_64_hdr(int dbg, const char* dbgfile, int version, int location, char* out);
int qb_conv_base_64_hdr(int dbg, const char* dbgfile, const char* text, int* version,
                        int* location);
int qb_get_base_64_inode(int dbg, const char* dbgfile, const std::string& path, std::string* out);
// Names (at most `limit`, each at most 255 characters) of the regular files in `dir` whose
// i-node number matches the text's value. 0 when at least one was found, else
// QERB_FILE_MISSING; QERB_DIR_ACCESS, QERB_DIR_MISSING, QERB_FAILURE for the directory.
int qb_conv_base_64_inode(int dbg, const char* dbgfile, const std::string& dir, const char* text,
                          std::vector<std::string>* names, int limit);
int qb_get_base_64_templ(int dbg, const char* dbgfile, uint32_t templ, std::string* out);
int qb_conv_base_64_templ(int dbg, const char* dbgfile, const char* text, uint32_t* templ);
// facility is the syslog facility value (0 to 184, index << 3), priority 0 to 7.
int qb_get_base_64_selector(int dbg, const char* dbgfile, int facility, int priority,
                            std::string* out);
int qb_conv_base_64_selector(int dbg, const char* dbgfile, const char* text, int* facility,
                             int* priority);
// The six location characters of an identifier (positions 1-6).
std::string qb_selector_substr(const char* eid);
int qb_get_base_64_time(int dbg, const char* dbgfile, std::string* out, struct timeval* tv);
int qb_conv_base_64_time(int dbg, const char* dbgfile, const char* text, struct timeval* tv);

// Composes the identifier from its parts (header code, six location characters, time, the
// 25 characters of QERBADDR) into out (43 bytes). QERB_FAILURE when a part has the wrong size.
int compose_eid(int header, const std::string& loc6, const struct timeval& tv,
                const std::string& addr25, char* out);

// Version 2 generator. stack_path (or null/"") names a stack file; templ 0 means none;
// facility -1 (or anything outside 0 to 184) means none. Reads the clock and QERBADDR.
int qb_generate_eid_2(int dbg, const char* dbgfile, const char* stack_path, uint32_t templ,
                      int facility, int priority, time_t* secs, char* out);
// The same with the address given (the library passes its own, computed once).
int generate_eid_with_addr(int dbg, const char* dbgfile, const char* stack_path, uint32_t templ,
                           int facility, int priority, const std::string& addr25,
                           const struct timeval* when, time_t* secs, char* out);
// Version 1 generator: a stack file or a template, not both.
int qb_generate_eid(int dbg, const char* dbgfile, const char* stack_path, uint32_t templ,
                    time_t* secs, char* out);

// Everything a decoded identifier says.
struct DecodedEid {
  bool is_local = false;
  int version = 0;
  int location = 0;
  std::vector<std::string> stack_names;  // local stack identifiers: files with its i-node
  uint32_t templ = 0;
  int facility = 0;
  int priority = 0;
  struct timeval time {};
  uint8_t addr[16] = {};
  bool is_ipv6 = false;
  std::string addr_text;  // dotted or colon form
};

// Decodes versions 1 and 2. The outputs are checked in argument order (a null one is its
// QERB_INV_PARAMn). Returns 0; QERB_FILE_MISSING for a local stack identifier whose file is
// gone (all other outputs filled); QERB_UNSUPPORTED for a later format; QERB_INV_FID,
// QERB_INV_PARAM3 (selector), QERB_INV_PARAM4 (address type) for fields that cannot be
// interpreted; the stack search's directory failures.
int qb_decode_eid_2(int dbg, const char* dbgfile, const char* eid, DecodedEid* out, int limit);
// Version 1 decoder: a version-2 identifier is QERB_UNSUPPORTED, location kind 2 QERB_FAILURE.
int qb_decode_eid(int dbg, const char* dbgfile, const char* eid, DecodedEid* out);

// The node's IPv4 addresses in dotted form (at most `capacity`). first_only: the first
// address of an interface that is not an up loopback one, else the first up loopback one,
// else none. QERB_FAILURE when the interfaces cannot be listed.
int qb_obtain_ipaddrs(int dbg, const char* dbgfile, std::vector<std::string>* list, bool first_only,
                      int* count, int capacity = kMaxLocalAddrs);
// 0 when addr is in the list, QERB_FAILURE when not; "" is QERB_INV_PARAM3, an empty list
// QERB_INV_PARAM4.
int qb_test_ipaddr(int dbg, const char* dbgfile, const std::string& addr,
                   const std::vector<std::string>& list);
// The node's address in identifier form: 24 characters and the type character.
int qb_get_ipaddr(int dbg, const char* dbgfile, std::string* addr24, char* type);
// Encodes an address given as text (dotted IPv4 or IPv6) into the 25 QERBADDR characters.
int encode_addr_text(const std::string& text, std::string* addr25);
// Decodes the 24 address characters and the type character.
int qb_conv_ipaddr(int dbg, const char* dbgfile, const char* addr24, char type, uint8_t* out,
                   bool* is_ipv6);
// True when the text holds anything but digits and "." or has not exactly four parts.
bool qb_is_addr_ipv6_type(const std::string& text);

}  // namespace qerb
