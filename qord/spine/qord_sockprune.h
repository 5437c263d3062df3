// Removal of the socket files that dead client processes left in /tmp. The client library names
// its sockets "/tmp/.qk_vk_<pid>_..."; a file whose process is gone and that no socket is bound
// to any more (per /proc/net/unix) is unlinked.
#pragma once

#include <string>
#include <vector>

// Prunes now; with an interval above 0 schedules itself again after that many seconds.
void cci_prune_client_sock_files(int interval);

// The parsing of /proc/net/unix, apart from the file (for tests): the bound paths of the text,
// or false on any format surprise (a header other than the kernel's column header, a line
// without its seven fields). Abstract names ("@...") are left out.
bool parse_proc_net_unix(const std::string& text, std::vector<std::string>* paths);
