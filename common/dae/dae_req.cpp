// Reading one process-controller request from the channel and answering it.
#include <cerrno>

#include "common/dae/dae_internal.h"

#define DAE_VERSION "1.2"

void dae_KEB_req(void) {
  int saved = errno;
  dae_detail_init__INTERNAL__(nullptr, "dae_KEB_req");
  if (!dae_process_is_the_daemon()) {
    errno = saved;
    return;
  }
  const dae_KEB_handlers_t& hd = dae_prof__INTERNAL__.h;
  keb::SubsysHandlers h;
  h.normal_stop = hd.normal_stop;
  h.forced_stop = hd.forced_stop;
  h.trace_on = hd.trace_on;
  h.trace_off = hd.trace_off;
  h.refresh = hd.refresh;
  h.long_status = hd.long_status;
  h.other = hd.other;
  dae_channel__INTERNAL__.serve_one(h);
  errno = saved;
}
