// Pieces shared by the parts of the error-capture library (not for callers).
#pragma once

#include <sys/time.h>

#include <string>

namespace qb {

// Leaves `id` as the calling thread's current error and returns it.
int set_error(int id);

// The node's address as the 25 characters of QERBADDR: the variable when it is valid, else
// the node's first address (computed once per process). "" when the node has none.
std::string node_addr25();

// A time for a new identifier, strictly later than every other this process handed out, so
// that two records of one process never share an identifier.
struct timeval unique_time();

// The process name for records: $QERBPNAME, else the program's own short name.
std::string process_name();

// process_name() made fit for a dump file name.
std::string dump_name();

// Syslog facility of generic records: user, or daemon after qb_init_1.
int generic_facility();
void set_daemon_facility();

// Sends one message to the node's syslog socket when there is one. Returns 1 sent, 0 no
// syslog on this node, -1 failed.
int send_syslog(int facility, int priority, const std::string& message);

// The local time text "YYYY-MM-DD HH:MM:SS.uuuuuu".
std::string time_text(const struct timeval& tv);

}  // namespace qb
