// Where topology services finds its domain on a node: the domain list /var/qk/cfg/clusters
// ("<id> <name>" lines), the node definition /var/qk/<id>/cfg/nodedef.cfg (the node number
// first) and the domain's directories. Every path goes through the path root.
#pragma once

#include <string>

namespace ts {

// The id of the domain named `name` in the domain list; "" when the list has none, or the id
// is not a plain name (it becomes a directory name).
std::string domainIdOf(const std::string& name);
// This node's number in domain `id` (1..2047), or -1 when nodedef.cfg has none.
int nodeNumberOf(const std::string& id);

// Resolved paths of domain `id`.
std::string domainPath(const std::string& id, const std::string& sub);  // /var/qk/<id><sub>
std::string machineListPath(const std::string& id);   // cfg/machine.lst
std::string confPath(const std::string& id);          // run/qkwyts/corosync.conf
std::string stateDirPath(const std::string& id);      // run/qkwyts/state
std::string engineLogPath(const std::string& id);     // log/qkwyts/corosync.log
std::string socketPath(const std::string& id);        // soc/qkwyts/server_socket
std::string portFilePath(const std::string& id);      // cfg/qkwyts.cfg
std::string localSettingsPath();                      // /var/qk/cfg/qkwyts.local

// A command-line path: one that already lies under the path root is taken as it is, any
// other absolute path is put under the root (the configuration manager passes installed
// paths; its builder step passes resolved ones).
std::string argPath(const std::string& arg);

// Whole-file helpers. readFile: false when the file cannot be read (or exceeds `limit`).
bool readFile(const std::string& path, std::string& out, size_t limit = 4u << 20);
// Writes through a temporary beside the file and a rename, so readers see the old or the new
// file whole. False with errno set.
bool writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644);

}  // namespace ts
