// Host names, code-set conversion, the process table and critical-resource protection.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- host names -------------------------------------------------------------------------------
// Thread-safe look-ups. On success *host points to an entry owned by the calling thread: it
// stays valid until that thread's next look-up and is never freed by the caller. h_name is the
// official name, h_aliases the other names, h_addr_list the addresses (h_addrtype, h_length).
// Returns 0 and an entry; otherwise *host is null and the result is HOST_NOT_FOUND (1),
// TRY_AGAIN (2), NO_RECOVERY (3) or NO_DATA (4) as the resolver said, or -1 for a missing
// argument or an address length that does not fit the family.

// By name: IPv4 addresses when the name has any, else IPv6.
int cu_gethostbyname_1(const char* name, struct hostent** host);
// By address: `address` holds `length` bytes (4 for AF_INET, 16 for AF_INET6).
int cu_gethostbyaddr_1(const void* address, socklen_t length, int family, struct hostent** host);

// ---- code-set conversion ----------------------------------------------------------------------
typedef struct cu_iconv cu_iconv_t;

enum {
  CU_ICONV_FROM_UTF8 = 0x1,  // flag: UTF-8 to the code set; without it the code set to UTF-8
};

// Opens a converter between `codeset` (such as nl_langinfo(CODESET)) and UTF-8. Other flag bits
// are accepted and ignored. Returns 0 and the converter in *handle; CU_EINVAL (17) for a missing
// argument, CU_ENOTSUP (18) for a code set the system cannot convert, CU_ENOMEM (15).
int cu_iconv_open_1(const char* codeset, uint32_t flags, cu_iconv_t** handle);
// Converts one text into new storage (*out, freed with free(), NUL-terminated). *in_length, when
// given and not 0, is the input length in bytes (a terminating NUL counted in it is converted
// like any byte); otherwise the text up to its NUL. On return *in_length (when given) is the
// number of input bytes converted and *out_length (when given) the output length counting the
// terminating NUL (one more than strlen when the input had no NUL of its own). `flags` is
// unused (0). Returns 0; CU_EINVAL (17) for a missing argument, CU_EBADHANDLE (20) for a null
// converter, CU_ECONV (21) for input that is not valid in its code set or has no form in the
// other, CU_ENOMEM (15). The converter may be shared by threads.
int cu_iconv_str_1(cu_iconv_t* handle, uint32_t flags, const char* in, size_t* in_length,
                   char** out, size_t* out_length);
// Closes a converter; null is ignored. Returns 0.
int cu_iconv_close_1(cu_iconv_t* handle);

// ---- process table ----------------------------------------------------------------------------
// Flags of a process-table entry.
enum {
  CU_PROC_SYSTEM = 0x2,   // a kernel thread
  CU_PROC_EXITING = 0x4,  // the process is exiting
  CU_PROC_NOEXEC = 0x40,  // forked and has not called exec since
};

typedef struct cu_proc_info {
  pid_t pid;
  pid_t ppid;
  pid_t pgid;
  pid_t sid;
  uid_t ruid, euid;
  gid_t rgid, egid;
  char state;           // the kernel's state letter (R, S, D, T, ...); 'Z' for a zombie and
                        // ' ' for a process that has gone while it was read
  uint32_t flags;       // CU_PROC_*
  uint64_t start_time;  // clock ticks after boot at which it started (its identity with pid)
  uint64_t utime;       // user and system time in clock ticks
  uint64_t stime;
  uint64_t vsize;  // bytes of virtual memory
  uint64_t rss;    // resident pages
  int32_t nice;
  int32_t nthreads;
  char comm[40];  // the command name (at most 39 bytes and a NUL)
} cu_proc_info_t;

// The whole process table from /proc: the count of entries and, when it is above 0, a new array
// in *table (freed with free()). -1 with errno when /proc cannot be read (and *table null).
int cu_get_procs_1(cu_proc_info_t** table);
// One process: 1 and the entry when it exists, 0 when it does not, -1 with errno on an error.
int cu_get_proc_info_1(cu_proc_info_t* entry, pid_t pid);
// The arguments of a process into buffer: each followed by a NUL, the last by a second NUL (a
// process without arguments gives two NULs). 0 on success; -1 with errno EFAULT when `size`
// bytes do not hold them, ESRCH when there is no such process, EINVAL for a missing buffer or a
// size below 2, or the errno of the failed read.
int cu_get_proc_args_1(pid_t pid, char* buffer, size_t size);

// ---- critical-resource protection -------------------------------------------------------------
// What the node does when it loses quorum while it holds critical resources: method 1 and 3
// reboot the operating system, 2 and 4 halt it (3 and 4 write the file systems out first), 6
// recycle the cluster software (the caller's own work), 0 and 5 nothing. Each call is recorded
// as one line in /var/qk/log/crit_rsrc.log (under the path root) and in the system log. The
// reboot or halt is carried out only when the node's setting (cu_crit_rsrc_acting_1) allows it;
// then the call does not return unless reboot(2) refuses. The setting "in-pid-namespace" is
// checked again right before reboot(2). Method 6 is recorded as carried out when the setting
// acts; the caller then recycles. Returns 0, CU_EINVAL for an unknown
// method (also recorded), CU_ESYS when reboot(2) refused.
int cu_protect_crit_rsrc_1(int method);
// Whether this node's protection acts: 1 or 0, from the line "act VALUE" of
// /var/qk/cfg/crit_rsrc.local (under the path root): "record" (also without the file, or for
// any other value) only records; "in-pid-namespace" acts only in a process that is not in the
// machine's initial pid namespace (where reboot(2) ends that namespace's process 1 and the
// namespace, nothing else); "always" acts on the machine itself.
int cu_crit_rsrc_acting_1(void);
enum { CU_CRIT_RSRC_RECORD = 0, CU_CRIT_RSRC_IN_PID_NAMESPACE = 1, CU_CRIT_RSRC_ALWAYS = 2 };
// The inode number of the kernel's initial pid namespace, as /proc/self/ns/pid shows it there.
#define CU_INITIAL_PID_NS_INO 0xEFFFFFFCu
#define CU_CRIT_RSRC_SETTINGS "/var/qk/cfg/crit_rsrc.local"
#define CU_CRIT_RSRC_LOG "/var/qk/log/crit_rsrc.log"

}  // extern "C"
