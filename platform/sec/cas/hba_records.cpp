#include "platform/sec/cas/hba_records.h"

#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/sec/cas/cas_err.h"
#include "platform/sec/cas/cas_field.h"

using namespace hba_wire;
using cas_field::kEnd;
using cas_field::kHead;
using cas_field::kInt32;

void* (*hba_list_calloc)(size_t, size_t) = std::calloc;

namespace {

int badparm(const char* fn, int pos) { return cas_err(CAS_EINVAL, CASM_BADPARM, fn, pos, 0); }

uint32_t text_size(const cas_buf_t& b) { return kHead + cas__utf8_size(cas_buf_str(&b)); }
uint32_t bytes_size(const cas_buf_t& b) { return kHead + (b.value ? b.length : 0); }

// Size of an identity field of a record of `version` (0 when the version has no form).
uint64_t ident_size(const hba_ident_t& id, uint32_t version) {
  if (version == HBA_C_CREDS_V1) return text_size(id.text);
  if (version == HBA_C_CREDS_V2) return 2 + uint64_t(cas__marshal_hostidlist_memcalc(id.list));
  return 0;
}

uint32_t clamp(uint64_t n) { return n > UINT32_MAX / 2 ? 0 : uint32_t(n); }

int write_ident(uint16_t label, const hba_ident_t& id, uint32_t version, cas_mbuf_t* m) {
  if (version == HBA_C_CREDS_V1) return cas__marshal_string(label, cas_buf_str(&id.text), m);
  return cas__marshal_hostidlist(label, id.list, m);
}

int write_text(uint16_t label, const cas_buf_t& b, cas_mbuf_t* m) {
  return cas__marshal_string(label, cas_buf_str(&b), m);
}

int write_bytes(uint16_t label, const cas_buf_t& b, cas_mbuf_t* m) {
  return cas__marshal_bytestream(label, b.value, b.value ? b.length : 0, m);
}

// Allocates the computed size, runs the writers and hands out exactly the bytes written.
template <class Body>
int marshal(const char* fn, const char* calc, uint32_t size, cas_buf_t* out, Body body) {
  if (size == 0) return cas_err(CAS_EINTERNAL, CASM_INTERNAL, calc, 0, fn);
  cas_mbuf_t m{};
  m.start = static_cast<uint8_t*>(std::calloc(1, size));
  if (!m.start) return cas_err(CAS_ENOMEM, CASM_ALLOC, fn, int(size));
  m.cursor = m.start;
  m.size = size;
  m.grow = 0;
  if (int rc = body(&m)) {
    cas_mbuf_free(&m);
    return rc;
  }
  out->value = m.start;
  out->length = cas_mbuf_used(&m);
  return CAS_OK;
}

int read_text(qk::Reader& r, cas_buf_t* b) {
  char* t = nullptr;
  uint32_t len = 0;
  if (int rc = cas__unmarshal_string(r, &len, &t)) return rc;
  b->value = reinterpret_cast<uint8_t*>(t);
  b->length = t ? len : 0;
  return CAS_OK;
}

int read_bytes(qk::Reader& r, cas_buf_t* b) {
  return cas__unmarshal_bytestream(r, &b->length, &b->value);
}

// `fn` names the record and the identity in an out-of-memory package.
int read_ident(qk::Reader& r, uint32_t version, hba_ident_t* id, const char* fn) {
  if (version == HBA_C_CREDS_V1) return read_text(r, &id->text);
  if (version != HBA_C_CREDS_V2) return cas_err(CAS_EINVAL, CASM_CORRUPT);
  auto* l = static_cast<cas_hostidlist_t*>(hba_list_calloc(1, sizeof(cas_hostidlist_t)));
  if (!l) return cas_err(CAS_ENOMEM, CASM_ALLOC, fn, int(sizeof *l));
  if (int rc = cas__unmarshal_hostidlist(r, l)) {
    std::free(l);
    return rc;
  }
  id->list = l;
  return CAS_OK;
}

// The parse loop shared by the four records. `fields` lists the known labels in seen-table
// order; read(index) reads the field at the reader.
template <size_t N, class Read>
int parse(const cas_buf_t* in, uint16_t first, uint16_t end, const uint16_t (&fields)[N],
          bool (&seen)[N], Read read) {
  qk::Reader r(in->value, in->length);
  while (r.left() > 0) {
    uint16_t label = 0;
    if (int rc = cas__unmarshal_label(r, &label)) return rc;
    if (label < first) return cas_err(CAS_EINVAL, CASM_CORRUPT);
    // Bytes after the end label (the zero fill the RSA transform leaves) are never read.
    if (label == end) return CAS_OK;
    size_t i = 0;
    while (i < N && fields[i] != label) ++i;
    if (i == N) {
      uint32_t len = 0;
      if (!r.be32(len) || !r.skip(len)) return cas_err(CAS_EINVAL, CASM_CORRUPT);
      continue;
    }
    if (seen[i]) return cas_err(CAS_EINVAL, CASM_REPEATED);
    seen[i] = true;
    if (int rc = read(i, r)) return rc;
  }
  return CAS_OK;
}

int check_in(const cas_buf_t* in, const void* rec, const char* fn) {
  if (!in || !in->value || in->length == 0) return badparm(fn, 1);
  if (!rec) return badparm(fn, 2);
  return CAS_OK;
}

}  // namespace

extern "C" {

void hba__ident_free(hba_ident_t* id) {
  if (!id) return;
  cas_buf_free(&id->text);
  if (id->list) cas__release_hostidlist(id->list, 1);
  id->list = nullptr;
}

int hba__ident_copy(const hba_ident_t* from, hba_ident_t* to) {
  std::memset(to, 0, sizeof *to);
  if (int rc = cas_buf_copy(&to->text, from->text.value, from->text.value ? from->text.length : 0))
    return rc;
  if (!from->list) return CAS_OK;
  auto* l = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
  if (!l) {
    hba__ident_free(to);
    return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  }
  to->list = l;
  if (from->list->count && from->list->entries) {
    l->entries = static_cast<cas_hostid_t*>(std::calloc(from->list->count, sizeof(cas_hostid_t)));
    if (!l->entries) {
      hba__ident_free(to);
      return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
    }
    l->count = from->list->count;
    for (uint32_t i = 0; i < l->count; ++i) {
      const cas_hostid_t& e = from->list->entries[i];
      l->entries[i].type = e.type;
      if (e.text) {
        l->entries[i].text = strdup(e.text);
        if (!l->entries[i].text) {
          hba__ident_free(to);
          return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
        }
        l->entries[i].length = uint32_t(std::strlen(e.text) + 1);
      }
    }
  }
  return CAS_OK;
}

// ---- sizes ------------------------------------------------------------------------------------

uint32_t hba_marshal_request_memcalc(const hba_request_t* q) {
  if (!q) return 0;
  return clamp(3ull * kInt32 + text_size(q->tuser) + text_size(q->thost) + bytes_size(q->creds) +
               kEnd);
}

uint32_t hba_marshal_reply_memcalc(const hba_reply_t* p) {
  if (!p) return 0;
  uint64_t n = 4ull * kInt32;
  n += kHead + (p->error ? uint64_t(cas__marshal_errblock_memcalc(p->error)) + 1 : 0);
  uint32_t k = cas__marshal_seckey_memcalc(&p->skey);
  if (k) n += kHead + k;
  n += bytes_size(p->creds) + bytes_size(p->authid) + kEnd;
  return clamp(n);
}

uint32_t hba_marshal_creds_memcalc(const hba_creds_t* c) {
  if (!c) return 0;
  uint64_t id = ident_size(c->host, c->version);
  if (id == 0) return 0;
  return clamp(3ull * kInt32 + id + bytes_size(c->encdata) + kEnd);
}

uint32_t hba_marshal_encdata_memcalc(const hba_encdata_t* e) {
  if (!e) return 0;
  uint64_t h = ident_size(e->host, e->version), t = ident_size(e->target, e->version);
  if (h == 0 || t == 0) return 0;
  return clamp(4ull * kInt32 + h + text_size(e->user) + t + bytes_size(e->filler) +
               bytes_size(e->skey) + bytes_size(e->filler2) + kEnd);
}

// ---- marshallers ------------------------------------------------------------------------------

int hba_marshal_request(const hba_request_t* q, cas_buf_t* out) {
  if (!q) return badparm("hba_marshal_request", 1);
  if (!out) return badparm("hba_marshal_request", 2);
  out->length = 0;
  out->value = nullptr;
  return marshal("hba_marshal_request", "hba_marshal_request_memcalc",
                 hba_marshal_request_memcalc(q), out, [&](cas_mbuf_t* m) {
                   int rc = cas__marshal_32int(kReqMagic, q->magic, m);
                   if (!rc) rc = cas__marshal_32int(kReqVersion, q->version, m);
                   if (!rc) rc = cas__marshal_32int(kReqFlags, q->flags, m);
                   if (!rc) rc = write_text(kReqTargetUser, q->tuser, m);
                   if (!rc) rc = write_text(kReqTargetHost, q->thost, m);
                   if (!rc) rc = write_bytes(kReqCreds, q->creds, m);
                   if (!rc) rc = cas__marshal_endlabel(kReqEnd, m);
                   return rc;
                 });
}

int hba_marshal_reply(const hba_reply_t* p, cas_buf_t* out) {
  if (!p) return badparm("hba_marshal_reply", 1);
  if (!out) return badparm("hba_marshal_reply", 2);
  out->length = 0;
  out->value = nullptr;
  return marshal("hba_marshal_reply", "hba_marshal_reply_memcalc", hba_marshal_reply_memcalc(p),
                 out, [&](cas_mbuf_t* m) {
                   int rc = cas__marshal_32int(kRepMagic, p->magic, m);
                   if (!rc) rc = cas__marshal_32int(kRepVersion, p->version, m);
                   if (!rc) rc = cas__marshal_32int(kRepReserved, p->reserved, m);
                   if (!rc) rc = cas__marshal_32int(kRepRc, uint32_t(p->rc), m);
                   if (!rc) rc = cas__marshal_errblock(kRepError, p->error, m);
                   if (!rc) rc = cas__marshal_seckey(kRepKey, &p->skey, m);
                   if (!rc) rc = write_bytes(kRepCreds, p->creds, m);
                   if (!rc) rc = write_bytes(kRepAuthId, p->authid, m);
                   if (!rc) rc = cas__marshal_endlabel(kRepEnd, m);
                   return rc;
                 });
}

int hba_marshal_creds(const hba_creds_t* c, cas_buf_t* out) {
  if (!c) return badparm("hba_marshal_creds", 1);
  if (!out) return badparm("hba_marshal_creds", 2);
  out->length = 0;
  out->value = nullptr;
  return marshal("hba_marshal_creds", "hba_marshal_creds_memcalc", hba_marshal_creds_memcalc(c),
                 out, [&](cas_mbuf_t* m) {
                   int rc = cas__marshal_32int(kCrMagic, c->magic, m);
                   if (!rc) rc = cas__marshal_32int(kCrVersion, c->version, m);
                   if (!rc) rc = cas__marshal_32int(kCrIdType, c->idtype, m);
                   if (!rc) rc = write_ident(kCrHost, c->host, c->version, m);
                   if (!rc) rc = write_bytes(kCrEncData, c->encdata, m);
                   if (!rc) rc = cas__marshal_endlabel(kCrEnd, m);
                   return rc;
                 });
}

int hba_marshal_encdata(const hba_encdata_t* e, cas_buf_t* out) {
  if (!e) return badparm("hba_marshal_encdata", 1);
  if (!out) return badparm("hba_marshal_encdata", 2);
  out->length = 0;
  out->value = nullptr;
  uint32_t size = hba_marshal_encdata_memcalc(e);
  int rc =
      marshal("hba_marshal_encdata", "hba_marshal_encdata_memcalc", size, out, [&](cas_mbuf_t* m) {
        int rc = cas__marshal_32int(kEdMagic, e->magic, m);
        if (!rc) rc = cas__marshal_32int(kEdVersion, e->version, m);
        if (!rc) rc = cas__marshal_32int(kEdTime, e->timestamp, m);
        if (!rc) rc = write_ident(kEdHost, e->host, e->version, m);
        if (!rc) rc = write_text(kEdUser, e->user, m);
        if (!rc) rc = write_ident(kEdTarget, e->target, e->version, m);
        if (!rc) rc = write_bytes(kEdFiller, e->filler, m);
        if (!rc) rc = cas__marshal_32int(kEdKeyType, e->skey_type, m);
        if (!rc) rc = write_bytes(kEdKey, e->skey, m);
        if (!rc) rc = write_bytes(kEdFiller2, e->filler2, m);
        if (!rc) rc = cas__marshal_endlabel(kEdEnd, m);
        return rc;
      });
  if (rc == 0 && out->length > size + 1) {
    cas_buf_free(out);
    return cas_err(CAS_EINTERNAL, CASM_INTERNAL, "hba_marshal_encdata_memcalc", int(size),
                   "hba_marshal_encdata");
  }
  return rc;
}

// ---- unmarshallers ----------------------------------------------------------------------------

int hba_unmarshal_request(const cas_buf_t* in, hba_request_t* q) {
  if (int rc = check_in(in, q, "hba_unmarshal_request")) return rc;
  std::memset(q, 0, sizeof *q);
  static const uint16_t fields[] = {kReqMagic,      kReqVersion,    kReqFlags,
                                    kReqTargetUser, kReqTargetHost, kReqCreds};
  bool seen[6] = {};
  int rc = parse(in, kReqMagic, kReqEnd, fields, seen, [&](size_t i, qk::Reader& r) {
    switch (i) {
      case 0:
        return cas__unmarshal_32int(r, &q->magic);
      case 1:
        return cas__unmarshal_32int(r, &q->version);
      case 2:
        return cas__unmarshal_32int(r, &q->flags);
      case 3:
        return read_text(r, &q->tuser);
      case 4:
        return read_text(r, &q->thost);
      default:
        return read_bytes(r, &q->creds);
    }
  });
  if (rc) hba_release_request(q);
  return rc;
}

int hba_unmarshal_reply(const cas_buf_t* in, hba_reply_t* p) {
  if (int rc = check_in(in, p, "hba_unmarshal_reply")) return rc;
  std::memset(p, 0, sizeof *p);
  static const uint16_t fields[] = {kRepMagic, kRepVersion, kRepReserved, kRepRc,
                                    kRepError, kRepKey,     kRepCreds,    kRepAuthId};
  bool seen[8] = {};
  int rc = parse(in, kRepMagic, kRepEnd, fields, seen, [&](size_t i, qk::Reader& r) {
    uint32_t v = 0, len = 0;
    switch (i) {
      case 0:
        return cas__unmarshal_32int(r, &p->magic);
      case 1:
        return cas__unmarshal_32int(r, &p->version);
      case 2:
        return cas__unmarshal_32int(r, &p->reserved);
      case 3: {
        int rc = cas__unmarshal_32int(r, &v);
        p->rc = int32_t(v);
        return rc;
      }
      case 4:
        return cas__unmarshal_errblock(r, &len, &p->error);
      case 5:
        return cas__unmarshal_seckey(r, &len, &p->skey);
      case 6:
        return read_bytes(r, &p->creds);
      default:
        return read_bytes(r, &p->authid);
    }
  });
  if (rc) hba_release_reply(p);
  return rc;
}

int hba_unmarshal_creds(const cas_buf_t* in, hba_creds_t* c) {
  if (int rc = check_in(in, c, "hba_unmarshal_creds")) return rc;
  std::memset(c, 0, sizeof *c);
  static const uint16_t fields[] = {kCrMagic, kCrVersion, kCrIdType, kCrHost, kCrEncData};
  bool seen[5] = {};
  int rc = parse(in, kCrMagic, kCrEnd, fields, seen, [&](size_t i, qk::Reader& r) {
    switch (i) {
      case 0:
        return cas__unmarshal_32int(r, &c->magic);
      case 1:
        return cas__unmarshal_32int(r, &c->version);
      case 2:
        return cas__unmarshal_32int(r, &c->idtype);
      case 3:
        return read_ident(r, c->version, &c->host, "hba_unmarshal_creds");
      default:
        return read_bytes(r, &c->encdata);
    }
  });
  if (rc == 0)
    for (bool s : seen)
      if (!s) rc = cas_err(CAS_EINVAL, CASM_MISSING_FIELD);
  if (rc) hba_release_creds(c);
  return rc;
}

int hba_unmarshal_encdata(const cas_buf_t* in, hba_encdata_t* e) {
  if (int rc = check_in(in, e, "hba_unmarshal_encdata")) return rc;
  std::memset(e, 0, sizeof *e);
  static const uint16_t fields[] = {kEdMagic,  kEdVersion, kEdTime, kEdHost,    kEdUser,
                                    kEdFiller, kEdKeyType, kEdKey,  kEdFiller2, kEdTarget};
  bool seen[10] = {};
  int rc = parse(in, kEdMagic, kEdEnd, fields, seen, [&](size_t i, qk::Reader& r) {
    switch (i) {
      case 0:
        return cas__unmarshal_32int(r, &e->magic);
      case 1:
        return cas__unmarshal_32int(r, &e->version);
      case 2:
        return cas__unmarshal_32int(r, &e->timestamp);
      case 3:
        return read_ident(r, e->version, &e->host, "hba_unmarshal_encdata(1)");
      case 4:
        return read_text(r, &e->user);
      case 5:
        return read_bytes(r, &e->filler);
      case 6:
        return cas__unmarshal_32int(r, &e->skey_type);
      case 7:
        return read_bytes(r, &e->skey);
      case 8:
        return read_bytes(r, &e->filler2);
      default:
        return read_ident(r, e->version, &e->target, "hba_unmarshal_encdata(2)");
    }
  });
  if (rc == 0)
    for (bool s : seen)
      if (!s) rc = cas_err(CAS_EINVAL, CASM_MISSING_FIELD);
  if (rc) hba_release_encdata(e);
  return rc;
}

int hba_release_request(hba_request_t* q) {
  if (!q) return CAS_OK;
  cas_buf_free(&q->tuser);
  cas_buf_free(&q->thost);
  cas_buf_free(&q->creds);
  std::memset(q, 0, sizeof *q);
  return CAS_OK;
}

int hba_release_reply(hba_reply_t* p) {
  if (!p) return CAS_OK;
  cu_rel_error_1(p->error);
  cas__safe_free(p->skey.value, p->skey.length);
  cas_buf_free(&p->creds);
  cas_buf_free(&p->authid);
  std::memset(p, 0, sizeof *p);
  return CAS_OK;
}

int hba_release_creds(hba_creds_t* c) {
  if (!c) return CAS_OK;
  hba__ident_free(&c->host);
  cas_buf_free(&c->encdata);
  std::memset(c, 0, sizeof *c);
  return CAS_OK;
}

int hba_release_encdata(hba_encdata_t* e) {
  if (!e) return CAS_OK;
  hba__ident_free(&e->host);
  hba__ident_free(&e->target);
  cas_buf_free(&e->user);
  cas_buf_free(&e->filler);
  cas_buf_free(&e->skey);
  cas_buf_free(&e->filler2);
  std::memset(e, 0, sizeof *e);
  return CAS_OK;
}

void hba__user_delete(hba_user_t* u) {
  if (!u) return;
  cas_buf_free(&u->name);
  hba__ident_free(&u->host);
  std::memset(u, 0, sizeof *u);
}

int hba__request_create(const cas_buf_t* data, hba_request_t* out) {
  if (!data || !data->value || data->length == 0)
    return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, "hba__request_create", 1, 0);
  if (!out) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, "hba__request_create", 2, 0);
  if (int rc = hba_unmarshal_request(data, out)) return rc;
  const char* what = nullptr;
  if (out->magic != HBA_REQUEST_MAGIC)
    what = "HBA__REQUEST_CHECK_MAGIC()";
  else if (out->version != 1)
    what = "HBA__REQUEST_CHECK_VERSION()";
  if (what) {
    hba_release_request(out);
    return cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, what, 1, "hba__request_create");
  }
  return CAS_OK;
}

}  // extern "C"
