// Arbitrary bytes as a trusted host list file: reading it whole and searching it must end with
// a list or a status, never read outside a record or loop for ever.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "security/has/has_thl.h"
#include "security/has/has_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("thl", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  sec_thlist_s* list = nullptr;
  if (sec__conv_thl_to_list(fd, &list) == 0) sec_release_thl_list(list);
  sec_thl_entry_s* e = nullptr;
  if (sec__find_host_in_thl("host", fd, &e) == 0 && e) {
    sec_buffer_s* t = nullptr;
    if (sec__create_token_from_entry(e, &t) == 0) sec_release_host_token(&t);
    free(e);
  }
  close(fd);
  return 0;
}
