// The one place where the system's absolute paths are resolved.
//
// Every absolute path the programs use (/var/qk/..., /usr/sbin/talm/..., /dev/KEB, /var/adm/...,
// /etc/..., /tmp/...) is written in the code as the path of a real installation and passed
// through qk::path(), which prefixes $QK_ROOT when that variable is set and not empty. A node
// run under its own root (tests, the demo) therefore never touches the machine's real files,
// and several nodes can run side by side on one machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qk {

// The current root: $QK_ROOT without trailing slashes, or "" when unset.
std::string root();

// REQUIRES: abs is an absolute path ("/..."); a relative path is returned unchanged.
// Returns root() + abs.
std::string path(std::string_view abs);

// Strips the root prefix from a resolved path (for messages that name the installed path).
// A path outside the root is returned unchanged.
std::string unroot(std::string_view resolved);

// Creates the directory `dir` and any missing parents. Directories it creates get `mode`
// (not filtered by the umask); existing ones are left as they are. `dir` is a resolved path
// (already through qk::path). Returns 0, or -1 with errno set.
int make_dirs(const std::string& dir, mode_t mode);

// make_dirs for the parent directory of the resolved file path `file`.
int make_parent_dirs(const std::string& file, mode_t mode);

}  // namespace qk
