// Host identifier tokens and the local host's key files (layouts in token_layout.h).
//
// A host proves its identity with an RSA key pair; a token {magic, method, key blob} carries
// one key in a sec_buffer_s. Key files: kind 1 the private key ("/var/qk/cfg/qk_has.qkf", or
// $QKSEC_TESTING_PVTK_FILE), kind 2 the public key ("/var/qk/cfg/qk_has.pkf", or
// $QKSEC_TESTING_PUBK_FILE); the default names go through the path root (qk::path).
//
// Every token, parsed token and text returned is new and the caller's: release tokens with
// sec_release_host_token, parsed tokens with sec_release_parsed_token, texts with free().
#pragma once

#include "security/has/has_types.h"

extern "C" {

// A parsed token: magic and method in host byte order, then the identifier bytes.
typedef struct sec_host_token_s {
  qk_uint32_t sht_magic;
  qk_uint32_t sht_type;
  unsigned char sht_key[];
} sec_host_token_s;

enum { SEC_TOKEN_PRIVATE = 1, SEC_TOKEN_PUBLIC = 2 };

// Token records.
qk_int32_t sec_create_host_token(const char* hostname, qk_uint32_t hostidlen, const void* hostid,
                                 qk_uint32_t hostidtype, sec_buffer_s** htoken);
qk_int32_t sec_release_host_token(sec_buffer_s** htoken);
qk_int32_t sec_parse_host_token(const sec_buffer_s* htoken, qk_uint32_t* length,
                                sec_host_token_s** id);
qk_int32_t sec_release_parsed_token(sec_host_token_s** id);
// Identifier bytes as lower-case hex ("%02x" per byte) and the method name ("rsa512",
// "rsa1024", "?"). 0; 4; 6.
qk_int32_t sec_print_host_token(const sec_buffer_s* htoken, char** outstr, char** methname);
// A token {0xC5EC0001, methcode, bytes} from hex text, two digits per byte. 0; 31 odd length;
// 4; 6.
qk_int32_t sec_set_host_token(const char* idhex, qk_uint32_t methcode, sec_buffer_s** htoken);

// Local keys.
qk_int32_t sec__get_keyfile_name(qk_uint32_t tok_type, char** filename);
// One byte from the kernel's random generator (the key generator's random source).
unsigned char sec__randnum(void);
qk_int32_t sec__create_rsa_private_key(int keybits, void** pvtkey, qk_int32_t* pvtsize);
qk_int32_t sec__create_rsa_public_key(int keybits, const void* pvtkey, qk_int32_t pvtsize,
                                      void** pubkey, qk_int32_t* pubsize);
qk_int32_t sec__create_localhost_hostids(qk_uint32_t hidtype, void** pvtkey, qk_int32_t* pvtlen,
                                         void** pubkey, qk_int32_t* publen);
qk_int32_t sec__create_hostid_token(const void* hostid, qk_uint32_t id_length, qk_uint32_t tok_type,
                                    sec_buffer_s** htoken);
// A new pair (0x2001: 512-bit, 0x2002: 1024-bit, exponent 3) as two tokens; writes no file.
qk_int32_t sec_generate_rsa_localhost_token(qk_uint32_t method, sec_buffer_s** pvttoken,
                                            sec_buffer_s** pubtoken);
// Writes a token into an open key file from offset 0 (not shortened), then fdatasync. The
// caller opens, locks and sets the permissions of the file (a temporary that it renames).
qk_int32_t sec__record_hostid_token(const sec_buffer_s* htoken, const char* filename, int fildes);
// Replaces both local key files with a new pair: each is written to "<name>.tmp" (the name cut
// at 4092 characters), flushed, given its mode (private 0400, public 0444) and renamed over
// the old file, private first, once both are complete. A failure leaves the old files as they
// were and removes the temporaries. 0; 4; 6; 12; 21; 23; 30 (a lock on an old file).
qk_int32_t sec_store_localhost_keys(const sec_buffer_s* pvttoken, const sec_buffer_s* pubtoken);
// Reads the local key file of kind 1 or 2 under a read lock into a new token. 0; 4; 21; 12;
// 6; 30; 23.
qk_int32_t sec_get_localhost_token(qk_uint32_t tok_type, sec_buffer_s** htoken);
// The local public key's hex text and method name (sec_print_host_token).
qk_int32_t sec_print_localhost_token(char** idhex, char** methname);

}  // extern "C"
