// File helpers, sensitive-memory release and host-name code-set conversion of the host
// identity library. Shared by the library's other parts, the authentication daemon, the
// security commands and the peer-domain manager.
//
// Whole-file locks are the operating system's per-process record locks (fcntl): they exclude
// other processes, not other threads of one process. A lock request is retried every 31
// microseconds for up to 2 whole seconds of the clock (between one and two seconds of real
// time), then fails with SEC_S_LOCKED and message 37 naming `subroutine`.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/cu/cu_sys.h"
#include "security/has/has_types.h"

extern "C" {

// Overwrites freelen bytes with zeros, then frees; nothing for a null pointer.
void sec__safe_free(void* freeaddr, qk_uint32_t freelen);

// The process-wide converters (local code set to UTF-8, UTF-8 to local); opened on first use
// and kept for the life of the process.
extern cu_iconv_t* hto_utf8_hdl;
extern cu_iconv_t* hfrom_utf8_hdl;

// Opens one converter (flags bit 0: from UTF-8), up to 5 attempts. 0; 6, 23, 26.
qk_int32_t sec__open_utf8_hdl(const char* codeset, qk_uint32_t flags, cu_iconv_t** handle);
// Opens whichever of the two handles is still null, for the locale's current code set. The
// first use in a process is serialised here. 0 or the failing open's code.
qk_int32_t sec__setup_utf8_hdls(cu_iconv_t** toh, cu_iconv_t** fromh);
// Closes each non-null handle and sets it to null; 0.
qk_int32_t sec__close_utf8_hdls(cu_iconv_t** toh, cu_iconv_t** fromh);
// Converts with the process-wide handles (set up first). Lengths count the terminating NUL;
// the result is new (free() or sec__safe_free). 0; 6, 23, 26.
qk_int32_t sec__conv_str_to_utf8(const char* local_string, size_t* local_length, char** utf8_string,
                                 size_t* utf8_length);
qk_int32_t sec__conv_utf8_to_str(const char* utf8_string, size_t* utf8_length, char** local_string,
                                 size_t* local_length);

// stat of a path: 0; 21 missing (ENOENT, ENOTDIR, ELOOP; message 17); 12 EACCES; 6; 23.
qk_int32_t sec__test_file(const char* filename);
// As sec__test_file, but a missing file gives 1 and an empty file 21; stores the size.
qk_int32_t sec__test_file_and_size(const char* filename, qk_uint64_t* filesize);
// The file's modification time in seconds.
qk_int32_t sec__time_file(const char* filename, qk_uint32_t* tstamp);
// Tests the file (never creates it), then opens it read-only (rw 0) or read-write.
qk_int32_t sec__open_file(const char* thl_file, int rw, int* thl_fd);
// Closes a descriptor that is not negative and stores -1; 0.
qk_int32_t sec__close_file(int* thl_fd);
qk_int32_t sec__readlock_file(int fildes, const char* subroutine);
qk_int32_t sec__writelock_file(int fildes, const char* subroutine);
qk_int32_t sec__unlock_file(int fildes, const char* subroutine);
// lseek with origin 0 start, 1 current, 2 end; stores the new offset.
qk_int32_t sec__seek_in_file(int fildes, qk_uint32_t offincr, int offwhence, const char* subroutine,
                             qk_uint32_t* newoffset);
// Writes the whole buffer at the current offset (EINTR and EAGAIN retried, short writes
// continued); ENOSPC gives 21 with message 19.
qk_int32_t sec__write_to_file(const char* filename, int fildes, const void* outdata,
                              qk_uint32_t outlen, const char* subroutine);
// Tests the file, then chmod: 12 (EPERM, EACCES, EROFS), 21, 6, 23.
qk_int32_t sec__change_file_perms(const char* thl_file, int newperms);
// Whether the file may grow by added_size bytes and still leave 3 percent of its file system
// free; 0, or 21 with message 19. A size of 0 or less passes at once. fildes may be -1.
qk_int32_t sec__test_filesys_space(const char* fname, int fildes, qk_int32_t added_size);

// Initialises a plain mutex with default attributes.
void sec__simple_init(pthread_mutex_t* mutex);

}  // extern "C"
