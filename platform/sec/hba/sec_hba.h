// Host-based authentication for programs, through the local authentication daemon: the source
// side asks its daemon for credentials naming a target user and host (and a session key for
// that host); the target side hands the credentials its peer sent to its own daemon, which
// opens and checks them and answers with the authenticated identity and the same session key.
// Session keys and credentials are secrets of the two peers: never log or show them, and
// release them with sec_release_buffer (which wipes them).
#pragma once

#include <cstdint>

#include "platform/sec/sec.h"

extern "C" {

// Request flags.
enum : uint32_t {
  SEC_HBA_NO_RESOLVE = 0x800,         // name hosts as given, without resolving them
  SEC_HBA_NO_SESSION_KEY = 0x400000,  // no session key wanted
};

// Credentials for target_user@target_host. 0 with *creds (and *session_key unless
// SEC_HBA_NO_SESSION_KEY; empty when the daemon has no key for the target); else the daemon's
// code (16 target not trusted, 15 no user entry, ...) or a code of the daemon call (10 the
// daemon cannot be reached). When the daemon cannot be reached, its starter is run once.
int sec_hba_get_credentials(const char* target_user, const char* target_host, uint32_t flags,
                            sec_buffer_t* creds, sec_buffer_t* session_key);
// Verifies credentials a peer sent, for the calling user. 0 with *identity ("user@host", free
// with sec_free_identity) and *session_key; else the daemon's code (12 do not open, 16 source
// not trusted, 31 not for this user or host, 33 expired, ...).
int sec_hba_authenticate(const void* creds, uint32_t length, uint32_t flags, char** identity,
                         sec_buffer_t* session_key);

}  // extern "C"
