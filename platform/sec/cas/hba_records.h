// The four records of the host-based authentication service, in memory and on the wire. Each is
// a sequence of labelled fields (platform/sec/cas/cas_field.h) closed by an end label, in
// the order of its table; a missing text or byte stream is written with length 0.
//
// Request (data of an 'hbas' message):
//   0xB0A1 magic 0x6c706172 "lpar"  0xB0A2 version 1   0xB0A3 flags (integers)
//   0xB0A4 target user (text)        0xB0A5 target host (text)
//   0xB0A6 credentials to verify (bytes)                0xB0AF end
// Reply:
//   0xB0B1 magic 0x6d75706f "mupo"  0xB0B2 version 1   0xB0B3 reserved 0   0xB0B4 return code
//   0xB0B5 error package (error block; length 0: none)
//   0xB0B6 session key (key field; left out when the key has no bytes)
//   0xB0B7 credentials (bytes)  0xB0B8 authenticated identity (bytes: text with its NUL)
//   0xB0BF end
// Credentials:
//   0xB0C1 magic 0x7469776b "tiwk"  0xB0C2 version 1|2  0xB0C3 identity type (integers)
//   0xB0C4 client host identity (version 1 text, version 2 host identity list)
//   0xB0C5 encrypted data (bytes: the sealed encrypted-data record)      0xB0CF end
// Encrypted data (0xB0EA comes right after 0xB0E5):
//   0xB0E1 magic 0x6c6f7a6e "lozn"  0xB0E2 version  0xB0E3 time stamp (integers)
//   0xB0E4 client host identity (as 0xB0C4)   0xB0E5 client user name (text)
//   0xB0EA target identity (version 1 text "user@host", version 2 a list of one IPADDR entry)
//   0xB0E6 filler (bytes)  0xB0E7 session key type (integer)  0xB0E8 encrypted session key
//   (bytes)  0xB0E9 second filler (bytes)                               0xB0EF end
//
// Parsing (all four): a label below the record's first label is 4 (2651-136); a known label
// seen before is 4 (2651-109); the end label ends the parse (bytes after it are ignored); any
// other label is skipped by its length. Credentials need all of 0xB0C1..0xB0C5 and encrypted
// data all of 0xB0E1..0xB0EA (else 4, 2651-104). A failure leaves the record empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_error.h"
#include "platform/sec/cas/cas_types.h"

namespace hba_wire {
constexpr uint16_t kReqMagic = 0xB0A1, kReqVersion = 0xB0A2, kReqFlags = 0xB0A3,
                   kReqTargetUser = 0xB0A4, kReqTargetHost = 0xB0A5, kReqCreds = 0xB0A6,
                   kReqEnd = 0xB0AF;
constexpr uint16_t kRepMagic = 0xB0B1, kRepVersion = 0xB0B2, kRepReserved = 0xB0B3, kRepRc = 0xB0B4,
                   kRepError = 0xB0B5, kRepKey = 0xB0B6, kRepCreds = 0xB0B7, kRepAuthId = 0xB0B8,
                   kRepEnd = 0xB0BF;
constexpr uint16_t kCrMagic = 0xB0C1, kCrVersion = 0xB0C2, kCrIdType = 0xB0C3, kCrHost = 0xB0C4,
                   kCrEncData = 0xB0C5, kCrEnd = 0xB0CF;
constexpr uint16_t kEdMagic = 0xB0E1, kEdVersion = 0xB0E2, kEdTime = 0xB0E3, kEdHost = 0xB0E4,
                   kEdUser = 0xB0E5, kEdFiller = 0xB0E6, kEdKeyType = 0xB0E7, kEdKey = 0xB0E8,
                   kEdFiller2 = 0xB0E9, kEdTarget = 0xB0EA, kEdEnd = 0xB0EF;
}  // namespace hba_wire

enum : uint32_t {
  HBA_REQUEST_MAGIC = 0x6c706172,
  HBA_REPLY_MAGIC = 0x6d75706f,
  HBA_CREDS_MAGIC = 0x7469776b,
  HBA_ENCDATA_MAGIC = 0x6c6f7a6e,
  HBA_C_CREDS_V1 = 1,
  HBA_C_CREDS_V2 = 2,
};

// Request flags (other bits are carried and ignored).
enum : uint32_t {
  SEC_F_NO_RESOLVE = 0x800,         // version-2 credentials: host names not resolved
  SEC_F_NO_SESSION_KEY = 0x400000,  // no session key made or recovered
};

extern "C" {

// A host identity value: a text (version 1) or a host identity list (version 2); which one
// follows from the record's version.
typedef struct hba_ident {
  cas_buf_t text;
  cas_hostidlist_t* list;  // malloc'd record
} hba_ident_t;

typedef struct hba_request {
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  cas_buf_t tuser;  // target user name (text)
  cas_buf_t thost;  // target host (text: name or address)
  cas_buf_t creds;  // credentials to verify
} hba_request_t;

typedef struct hba_reply {
  uint32_t magic;
  uint32_t version;
  uint32_t reserved;
  int32_t rc;
  cu_error_t* error;  // owned (cu_rel_error_1)
  hba_skey_t skey;
  cas_buf_t creds;
  cas_buf_t authid;  // "user@host" with its NUL
} hba_reply_t;

typedef struct hba_creds {
  uint32_t magic;
  uint32_t version;
  uint32_t idtype;  // 0 in version 1; HBA_C_IDV_TYPE_HOSTNAME or _IPADDR in version 2
  hba_ident_t host;
  cas_buf_t encdata;  // the sealed encrypted data
} hba_creds_t;

typedef struct hba_encdata {
  uint32_t magic;
  uint32_t version;
  uint32_t timestamp;
  hba_ident_t host;
  cas_buf_t user;
  hba_ident_t target;
  cas_buf_t filler;
  uint32_t skey_type;
  cas_buf_t skey;  // encrypted session key
  cas_buf_t filler2;
} hba_encdata_t;

// The client identity: form 1 (host is a text) or 2 (a list).
typedef struct hba_user {
  int form;
  int32_t uid;
  cas_buf_t name;
  hba_ident_t host;
} hba_user_t;

// Marshallers: 0 and a new buffer of exactly the written bytes, or an error (4 2651-101 for a
// missing record (position 1) or output (2); 23 2651-105 when the size comes out 0, as for a
// version other than 1 and 2; 6 2651-102; a field writer's error).
int hba_marshal_request(const hba_request_t* rec, cas_buf_t* out);
int hba_marshal_reply(const hba_reply_t* rec, cas_buf_t* out);
int hba_marshal_creds(const hba_creds_t* rec, cas_buf_t* out);
int hba_marshal_encdata(const hba_encdata_t* rec, cas_buf_t* out);
uint32_t hba_marshal_request_memcalc(const hba_request_t* rec);
uint32_t hba_marshal_reply_memcalc(const hba_reply_t* rec);
uint32_t hba_marshal_creds_memcalc(const hba_creds_t* rec);
uint32_t hba_marshal_encdata_memcalc(const hba_encdata_t* rec);

// Unmarshallers: fill a record (zeroed first) from bytes; 0 or an error (4 2651-101 for a
// missing or empty input (position 1) or record (2); the parse errors above; 6 2651-102 when
// the list record of an identity cannot be had, naming "hba_unmarshal_creds", or
// "hba_unmarshal_encdata(1)" for the encrypted data's host and "(2)" for its target).
int hba_unmarshal_request(const cas_buf_t* in, hba_request_t* rec);
int hba_unmarshal_reply(const cas_buf_t* in, hba_reply_t* rec);
int hba_unmarshal_creds(const cas_buf_t* in, hba_creds_t* rec);
int hba_unmarshal_encdata(const cas_buf_t* in, hba_encdata_t* rec);
// The allocator of those identity list records: std::calloc, replaced only by tests that take
// the out-of-memory path.
extern void* (*hba_list_calloc)(size_t count, size_t size);
// Free what a record holds (buffers zeroed) and zero it; null is accepted.
int hba_release_request(hba_request_t* rec);
int hba_release_reply(hba_reply_t* rec);
int hba_release_creds(hba_creds_t* rec);
int hba_release_encdata(hba_encdata_t* rec);
void hba__user_delete(hba_user_t* user);

// An identity's memory (text, or list with its entries) freed and cleared.
void hba__ident_free(hba_ident_t* id);
// A deep copy of an identity. 0 or 6.
int hba__ident_copy(const hba_ident_t* from, hba_ident_t* to);

// The entry of every handler: unmarshals request data and checks it. Data missing or empty:
// 23 (2651-119 parameter 1); no record: 23 (parameter 2); a parse error as it came; a magic
// other than HBA_REQUEST_MAGIC: 23 (2651-118 "HBA__REQUEST_CHECK_MAGIC()", 1,
// "hba__request_create"); a version other than 1: the same with
// "HBA__REQUEST_CHECK_VERSION()". A failed check leaves the record empty.
int hba__request_create(const cas_buf_t* data, hba_request_t* out);

}  // extern "C"
