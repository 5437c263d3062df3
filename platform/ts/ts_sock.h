// Unix stream sockets at paths of any length: a path longer than the socket address holds is
// reached through its directory's descriptor (/proc/self/fd/N/name), so a node under a deep
// path root still gets its socket where the other daemons look for it.
#pragma once

#include <string>

namespace ts {

// A listening, non-blocking, close-on-exec socket bound at `path` (an old socket file there
// is replaced). -1 with `error` set on failure.
int listenUnix(const std::string& path, std::string& error);
// A connected, close-on-exec socket to `path`, or -1 (errno set).
int connectUnix(const std::string& path);

}  // namespace ts
