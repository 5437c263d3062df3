/*
 * Packs the process's locale names into one length-prefixed block and leaves it in two globals.
 */
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_msg.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.3";

uint8_t* daemon_locale_info;
uint32_t daemon_locale_info_len;

void build_daemon_locale_info() {
  cu_locale_info_t* li = nullptr;
  int rc = cu_get_locale_info_1(&li);
  QORD_ASSERT(rc == 0 && li != nullptr, rc, 0, "cu_get_locale_info_1");
  const char* parts[] = {li->cu_codeset,    li->cu_lc_ctype,    li->cu_lc_collate, li->cu_lc_time,
                         li->cu_lc_numeric, li->cu_lc_monetary, li->cu_lc_messages};
  qk::Writer w;
  // Holds the place of the total length, which put_h32 fills in once the padded size is known.
  w.h32(0);
  w.h32(1);
  // A null name is written as an empty string, so the later names keep their positions.
  for (const char* p : parts) w.cstr(p ? p : "");
  w.align(4);
  QORD_ASSERT(w.size() > 35, uint32_t(w.size()), 0, "locale block too small");
  std::vector<uint8_t> bytes = w.take();
  qk::put_h32(bytes.data(), uint32_t(bytes.size()));
  daemon_locale_info = static_cast<uint8_t*>(qord_malloc(bytes.size()));
  std::memcpy(daemon_locale_info, bytes.data(), bytes.size());
  daemon_locale_info_len = uint32_t(bytes.size());
  cu_rel_locale_info_1(li);
}
