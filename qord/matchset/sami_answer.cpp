// The match-set answer between daemons, segmented for the peer transport.
#include <cstring>

#include "common/qk/codec.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/matchset/matchset.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_log.h"

// Lays out one answer as numbered segments, each with its own header and at most SAMI_SEG_HANDLES
// handles. Only the first holds the answer record and any error text, so the later ones do not
// name the registration themselves. The segments are returned in order, numbered from 1.
static const char qord_src_version[] = "1.0";

std::vector<std::vector<uint8_t>> sami_build_answer(const sami_answer& a,
                                                    const qk_resource_handle_t* handles,
                                                    uint32_t count) {
  size_t tlen = a.error ? (a.text ? std::strlen(a.text) + 1 : 1) : 0;
  QORD_ASSERT(tlen <= SAMI_MAX_TEXT, uint32_t(tlen), a.error, "match-set answer text too long");
  QORD_ASSERT(!(tlen && count), uint32_t(tlen), count, "match-set answer: a text and handles");
  // Rounds up, and keeps one segment for an answer without handles. If a segment held 10, then 25
  // handles would need (25 + 9) / 10 = 3.
  uint32_t nseg = count ? (count + SAMI_SEG_HANDLES - 1) / SAMI_SEG_HANDLES : 1;
  std::vector<std::vector<uint8_t>> out;
  uint32_t done = 0;
  for (uint32_t s = 0; s < nseg; ++s) {
    uint32_t n = count - done < SAMI_SEG_HANDLES ? count - done : SAMI_SEG_HANDLES;
    bool first = s == 0;
    size_t body = first ? SAMI_ANSWER_REC + tlen : 0;
    std::vector<uint8_t> seg(SAMI_SEG_HDR + body + size_t(rmp::kHandleSize) * n, 0);
    uint8_t* p = seg.data();
    p[0] = 1;
    p[1] = 2;
    p[2] = 1;
    p[SAMI_SEGH_TYPE] = SAMI_MSG_TYPE;
    qk::put_h64(p + SAMI_SEGH_INCARN, daemon_incarnation);
    qk::put_h16(p + SAMI_SEGH_NUMBER, uint16_t(s + 1));
    qk::put_h16(p + SAMI_SEGH_COUNT, uint16_t(nseg));
    // Neither this length nor the handle offset counts the text, which is possible because a text
    // excludes handles.
    qk::put_h32(p + SAMI_SEGH_LENGTH, first ? SAMI_ANSWER_REC : 0);
    qk::put_h16(p + SAMI_SEGH_HOFF,
                uint16_t(first ? SAMI_SEG_HDR + SAMI_ANSWER_REC : SAMI_SEG_HDR));
    qk::put_h16(p + SAMI_SEGH_HCOUNT, uint16_t(n));
    uint8_t* q = p + SAMI_SEG_HDR;
    if (first) {
      qk::put_h32(q + 0, a.error);
      qk::put_h32(q + 4, a.reg_index);
      qk::put_h32(q + 8, a.reg_seq);
      qk::put_h32(q + 12, a.change);
      qk::put_h32(q + 16, a.node_lo);
      qk::put_h32(q + 20, a.node_hi);
      // The NUL is not copied; the zero-filled segment supplies it.
      if (tlen > 1) std::memcpy(q + SAMI_ANSWER_REC, a.text, tlen - 1);
      q += body;
    }
    for (uint32_t i = 0; i < n; ++i) rmp::put_handle(q + rmp::kHandleSize * i, handles[done + i]);
    done += n;
    out.push_back(std::move(seg));
  }
  return out;
}
