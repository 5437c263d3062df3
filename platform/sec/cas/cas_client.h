// The client side of one request to the local qkcasd: a Unix stream socket bound in the
// daemon's client directory (so the daemon can tell the connection from an unbound one),
// connected to the daemon's server socket, one framed request out, one reply in.
#pragma once

#include <cstdint>

#include "platform/sec/cas/cas_types.h"
#include "platform/sec/cas/cas_xdata.h"

// The daemon's server socket and client directory (installed paths; resolved with qk::path).
#define CAS_SERVER_SOCKET "/var/qk/IW/soc/qkcas/server/.tolvenmarsk"
#define CAS_CLIENT_DIR "/var/qk/IW/soc/qkcas/client"
// The program that starts the daemon when a client cannot reach it.
#define CAS_STARTER "/usr/sbin/talm/bin/qkstrtcasd"
// The daemon's user: qkcasd runs only as root, so a server socket held by anyone else is not
// the daemon's (a local user who could put a socket at the daemon's path would otherwise
// answer authentication requests in its name).
#define CAS_DAEMON_UID 0

extern "C" {

// Sends {service, request, data} and fills *reply (release with cas__release_xdata). When the
// daemon cannot be reached and `start` is set, runs the starter program once (only a
// root-owned file that group and others cannot write) and tries again. 0; 10 (2651-006 for a
// socket failure, 2651-026 when the daemon cannot be reached, 2651-025 when the starter could
// not run, 2651-137 when the server's peer credentials are not the daemon's user); the
// framing's codes.
int cas_client_call(uint32_t service, uint32_t request, const cas_buf_t* data, int start,
                    cas_xdata_t* reply);

// 0 when the peer of the connected socket `fd` is the daemon's user (the kernel's record of
// the process that listens); else 10 with 2651-137 naming `path`. Every client of the daemon
// checks this before it sends anything.
int cas_check_server_peer(int fd, const char* path);

}  // extern "C"
