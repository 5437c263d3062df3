// Names shared between the daemon support library's source files; not for daemons.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common/dae/dae.h"
#include "platform/keb/keb_subsys.h"

struct dae_mode_rec__INTERNAL__ {
  uint32_t ps[3] = {0, 0, 0};
  uint32_t lowps = 0;
  void (*child_handler)(int) = nullptr;
  const char* excl_path = nullptr;
  unsigned char excl_projid = 0;
  unsigned char flags = 0;
};

enum : unsigned char {
  DAE_F_PS = 0x01,
  DAE_F_LOWPS = 0x02,
  DAE_F_LOWPS_FLAG = 0x04,
  DAE_F_ZOMBIES = 0x08,
  DAE_F_CHILD_RESTART = 0x10,
  DAE_F_EXCL = 0x20,
  DAE_F_KEEP_FILES = 0x40,
};

struct dae_prof__INTERNAL__t {
  int modes = 0;
  int form = DAE_KEB_SIG;
  int normsig = 0, forcesig = 0;
  dae_sig_handler_t sig_normal = nullptr, sig_forced = nullptr;
  dae_sig_handler_t term = nullptr;
  int restart = 0;
  dae_KEB_handlers_t h{};
  key_t msq_key = 0;
  long msq_type = 0;
  int want_fd = -1;
  int* channel = nullptr;
  int blocking = 0;
  dae_mode_rec__INTERNAL__ mode[3];
};

extern dae_prof__INTERNAL__t dae_prof__INTERNAL__;
extern pid_t dae_pid__INTERNAL__;

// The channel: its descriptor or queue id (-1 none) and the buffer of one request.
extern keb::SubsysChannel dae_channel__INTERNAL__;

// Error detail.
void dae_detail_init__INTERNAL__(dae_detail_t* rec, const char* function);
void dae_detail_error__INTERNAL__(const char* text, const char* file, const char* version,
                                  int line);
void dae_detail_errno__INTERNAL__(const char* call, int err, const char* file, const char* version,
                                  int line);
bool dae_detail_is_set__INTERNAL__(void);
#define DAE_ERR(text) dae_detail_error__INTERNAL__((text), __FILE__, DAE_VERSION, __LINE__)
#define DAE_ERRNO(call, e) \
  dae_detail_errno__INTERNAL__((call), (e), __FILE__, DAE_VERSION, __LINE__)

int dae_set_psalloc__INTERNAL__(uint32_t value);
int dae_exclusive__INTERNAL__(const char* path, unsigned char projid);
int dae_KEB_init__INTERNAL__(void);
