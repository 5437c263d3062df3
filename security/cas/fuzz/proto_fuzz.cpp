// The authentication daemon's decoders on bytes from a peer: the message header with its data,
// the four host-based authentication records, and the labelled fields inside them (error
// blocks, session keys, host identity lists). Nothing reads past its input, leaks or crashes;
// a record that decodes cleanly encodes again, and those bytes decode to a record that encodes
// to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/sec/cas/cas_field.h"
#include "platform/sec/cas/cas_xdata.h"
#include "platform/sec/cas/hba_records.h"

namespace {

bool same(const cas_buf_t& a, const cas_buf_t& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.value, b.value, a.length) == 0);
}

// Decode, encode, decode the encoding, encode again: the two encodings must agree.
template <class Rec>
void round_trip(const cas_buf_t& in, int (*decode)(const cas_buf_t*, Rec*),
                int (*encode)(const Rec*, cas_buf_t*), int (*release)(Rec*)) {
  Rec rec{};
  if (decode(&in, &rec) != 0) {
    release(&rec);
    return;
  }
  cas_buf_t once{};
  if (encode(&rec, &once) == 0) {
    Rec again{};
    if (decode(&once, &again) != 0) std::abort();  // what we wrote must read back
    cas_buf_t twice{};
    if (encode(&again, &twice) != 0 || !same(once, twice)) std::abort();
    cas_buf_free(&twice);
    release(&again);
  }
  cas_buf_free(&once);
  release(&rec);
}

void xdata(const cas_buf_t& in) {
  cas_xdata_t h{};
  if (cas__unmarshal_xdata(&in, &h) != 0) return;
  cas_buf_t once{};
  if (cas__marshal_xdata(&h, &once) == 0) {
    cas_xdata_t again{};
    if (cas__unmarshal_xdata(&once, &again) != 0) std::abort();
    if (again.datalen != h.datalen || again.service != h.service || again.request != h.request ||
        (h.datalen && std::memcmp(again.data, h.data, h.datalen) != 0))
      std::abort();
    cas__release_xdata(&again);
  }
  cas_buf_free(&once);
  cas__release_xdata(&h);
}

// The field readers walk what follows a label, as the record decoders call them.
void fields(const uint8_t* p, size_t n) {
  qk::Reader r(p, n);
  for (int steps = 0; steps < 64 && r.left() > 0; ++steps) {
    uint16_t label = 0;
    if (cas__unmarshal_label(r, &label) != 0) break;
    int rc = 0;
    switch (label % 7) {
      case 0: {
        uint32_t v;
        rc = cas__unmarshal_32int(r, &v);
        break;
      }
      case 1: {
        uint64_t v;
        rc = cas__unmarshal_64int(r, &v);
        break;
      }
      case 2: {
        uint32_t len = 0;
        char* text = nullptr;
        rc = cas__unmarshal_string(r, &len, &text);
        if (rc == 0 && text && std::strlen(text) + 1 != len) std::abort();
        cas__safe_free(text, len);
        break;
      }
      case 3: {
        uint32_t len = 0;
        uint8_t* bytes = nullptr;
        rc = cas__unmarshal_bytestream(r, &len, &bytes);
        cas__safe_free(bytes, len);
        break;
      }
      case 4: {
        uint32_t len = 0;
        cu_error_t* e = nullptr;
        rc = cas__unmarshal_errblock(r, &len, &e);
        if (e) cu_rel_error_1(e);
        break;
      }
      case 5: {
        uint32_t len = 0;
        hba_skey_t key{};
        rc = cas__unmarshal_seckey(r, &len, &key);
        cas__safe_free(key.value, key.length);
        break;
      }
      default: {
        cas_hostidlist_t list{};
        rc = cas__unmarshal_hostidlist(r, &list);
        cas__release_hostidlist(&list, 0);
        break;
      }
    }
    if (rc != 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0];
  cas_buf_t in{uint32_t(size - 1), const_cast<uint8_t*>(data + 1)};
  switch (which % 6) {
    case 0:
      xdata(in);
      break;
    case 1:
      round_trip<hba_request_t>(in, hba_unmarshal_request, hba_marshal_request,
                                hba_release_request);
      break;
    case 2:
      round_trip<hba_reply_t>(in, hba_unmarshal_reply, hba_marshal_reply, hba_release_reply);
      break;
    case 3:
      round_trip<hba_creds_t>(in, hba_unmarshal_creds, hba_marshal_creds, hba_release_creds);
      break;
    case 4:
      round_trip<hba_encdata_t>(in, hba_unmarshal_encdata, hba_marshal_encdata,
                                hba_release_encdata);
      break;
    default:
      fields(data + 1, size - 1);
      break;
  }
  // Every failed decode leaves its error package for the thread; none may pile up.
  cu_clear_error_1();
  return 0;
}
