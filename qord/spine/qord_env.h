// Who and where the daemon is: its node id and number, its cluster, its host names, which of
// its three domain modes apply, the TCP port of its service, its directories, and the
// miscellaneous state set once at start.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cu/cu_types.h"
#include "qord/spine/qord_rst.h"

extern uint64_t node_ID;
extern char str_node_ID[19];  // "0x%016llx"
extern int str_node_ID_LOCALHOST_len_diff;
extern char cluster_id[64];
extern char cluster_name[64];
extern uint32_t node_number_SR;
extern char str_node_number_SR[12];
// The host name ("LOCAL" when gethostname fails) and, when it has a dot, the part before it.
extern char local_node_names[2][256];
extern int local_node_name_count;
extern uint16_t daemon_port_number;  // network byte order; 0 when unknown
extern char hb_server_setting[320];  // "HB_SERVER_SOCKET=..." in peer-domain mode, else ""
extern int qerb_init_code;

// The daemon's directories, created 0755 in this order when not writable and searchable.
extern const char* const qord_lock_dir;    // /var/qk/IW/lck/vk
extern const char* const qord_socket_dir;  // /var/qk/IW/soc/vk
extern const char* const qord_log_dir;     // /var/qk/IW/log/vk
extern const char* const qord_run_dir;     // /var/qk/IW/run/vk (made by daemonize)

// The mode decision of env_set, apart from the environment and the files it reads:
// peer domain when the cluster name is not "IW" or the force variable is set at all (then the
// heartbeat setting names the fixed socket for "ZX", the cluster's socket otherwise);
// distinguished daemon and managed node by the existence of their files.
struct env_mode_result {
  uint32_t mode_bits;  // QF_MODE_*
  std::string hb_setting;
};
env_mode_result env_decide_modes(const char* cluster_name, const char* force_var,
                                 const char* cluster_id, bool isdd_file, bool mcptbl_file);
// Splits a host name into the daemon's local names.
void env_set_host_names(const char* hostname_or_null);

// Called once by main after the options (the error-capture init code is only traced).
void env_set(int qerb_code);
void env_load();
void init_misc();
// Looks up the service "qor" over "tcp"; unknown: port 0 and flag 0x8 cleared.
void get_daemon_port_number();

// Node id and cluster information; the defaults ask the common utilities. Tests may replace
// them. Both return 0 on success, else fill `err` with the library's error text.
extern int (*env_get_node_id)(uint64_t* id, std::string* err);
struct env_cluster_info {
  std::string id;
  std::string name;
  uint32_t node_number;
};
extern int (*env_get_cluster_info)(env_cluster_info* info, std::string* err);

// The invalid resource handle, copied from the common utilities' constant.
extern qk_resource_handle_t qord_invalid_handle;

// The three domain records (peer domain, management domain as distinguished daemon, managed
// node), each with its two name trees (node names: kind 2, node groups: kind 3). The
// domain-table module hangs its own record on `ext`.
struct qord_domain {
  int type;        // 0, 1, 2
  uint32_t scope;  // 0, 0x10000000, 0x20000000
  rsearch_tree names;
  rsearch_tree groups;
  void* ext;
};
extern qord_domain cluster_domain_info[3];
