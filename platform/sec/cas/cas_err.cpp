/*
 * Turns a status and catalog entry into the calling thread's error package, and manages owned byte
 * buffers that are zeroed before release. The copying routines allocate with malloc and report
 * failure through the error routine, so a caller can return their result directly.
 */
#include "platform/sec/cas/cas_err.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_msg.h"
#include "platform/sec/cas/cas_types.h"

int cas_err(int id, int entry, ...) {
  va_list ap;
  va_start(ap, entry);
  cu_tbl_vset_error_1(id, nullptr, &cu_msgset_qkcas_msg, entry, ap);
  va_end(ap);
  return id;
}

extern "C" {

void cas__safe_free(void* memory, size_t n) {
  if (!memory) return;
  if (n) {
    // A volatile store loop so the compiler cannot drop the clearing of memory about to be freed.
    volatile uint8_t* p = static_cast<volatile uint8_t*>(memory);
    for (size_t i = 0; i < n; ++i) p[i] = 0;
  }
  std::free(memory);
}

void cas_buf_free(cas_buf_t* b) {
  if (!b) return;
  cas__safe_free(b->value, b->length);
  b->value = nullptr;
  b->length = 0;
}

// Earlier contents of b are dropped without being freed, so pass an empty buffer.
int cas_buf_copy(cas_buf_t* b, const void* p, size_t n) {
  b->value = nullptr;
  b->length = 0;
  if (n == 0) return CAS_OK;
  if (n > UINT32_MAX) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  b->value = static_cast<uint8_t*>(std::malloc(n));
  if (!b->value) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  std::memcpy(b->value, p, n);
  b->length = uint32_t(n);
  return CAS_OK;
}

int cas_buf_text(cas_buf_t* b, const char* text) {
  if (!text) {
    b->value = nullptr;
    b->length = 0;
    return CAS_OK;
  }
  // The NUL is stored and counted: a two-letter text gives length 3.
  return cas_buf_copy(b, text, std::strlen(text) + 1);
}

}  // extern "C"
