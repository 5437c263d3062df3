/*
 * Gathers the node's identity, modes and service port into globals at start. env_set asks for the
 * node and cluster through two replaceable function pointers, derives the mode bits and text forms
 * from the answers, makes the directories and traces the result. It adds to qord_flags and also
 * reads option bits there, so those must be set before it runs. The port lookup comes last and may
 * take the remote-client bit away again.
 */
#include "qord/spine/qord_env.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_node.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.10";

uint64_t node_ID;
// "0x", 16 hex digits and the terminator fill these 19 bytes exactly.
char str_node_ID[19];
int str_node_ID_LOCALHOST_len_diff;
char cluster_id[64];
char cluster_name[64];
uint32_t node_number_SR;
char str_node_number_SR[12];
char local_node_names[2][256];
int local_node_name_count;
uint16_t daemon_port_number;
char hb_server_setting[320];
int qerb_init_code;
qk_resource_handle_t qord_invalid_handle;
qord_domain cluster_domain_info[3];

const char* const qord_lock_dir = "/var/qk/IW/lck/vk";
const char* const qord_socket_dir = "/var/qk/IW/soc/vk";
const char* const qord_log_dir = "/var/qk/IW/log/vk";
const char* const qord_run_dir = "/var/qk/IW/run/vk";

// The common utilities' current error as text.
static std::string cu_error_text() {
  // Stays the result when the library yields no error record or no message for it. The message is
  // copied into t before it is released, and the record is released last.
  std::string t = "common utilities error";
  cu_error_t* e = nullptr;
  if (cu_get_error_1(&e) == 0 && e != nullptr) {
    char* msg = nullptr;
    if (cu_get_errmsg_1(e, &msg) == 0 && msg != nullptr) {
      t = msg;
      cu_rel_errmsg_1(msg);
    }
    cu_rel_error_1(e);
  }
  return t;
}

static int cu_node_id(uint64_t* id, std::string* err) {
  if (cu_get_node_id_1(id) == 0) return 0;
  *err = cu_error_text();
  return -1;
}

static int cu_cluster(env_cluster_info* info, std::string* err) {
  cu_cluster_info_t ci{};
  if (cu_get_cluster_info_1(&ci) != 0) {
    *err = cu_error_text();
    return -1;
  }
  // strnlen bounds the copy to the field, so an id or name that fills its array without a
  // terminator is still read correctly.
  info->id.assign(ci.cu_cluster_id, strnlen(ci.cu_cluster_id, sizeof ci.cu_cluster_id));
  info->name.assign(ci.cu_cluster_name, strnlen(ci.cu_cluster_name, sizeof ci.cu_cluster_name));
  info->node_number = ci.cu_node_number;
  return 0;
}

int (*env_get_node_id)(uint64_t* id, std::string* err) = cu_node_id;
int (*env_get_cluster_info)(env_cluster_info* info, std::string* err) = cu_cluster;

// Name "IW" without the variable leaves the peer-domain bit clear and hb_setting empty. Name
// "prod" with id "c1" sets the bit and names /var/qk/c1/soc/qkwyts/server_socket. A variable set
// to an empty string also counts as set. The two file bits are independent of this and of each
// other.
env_mode_result env_decide_modes(const char* cname, const char* force_var, const char* cid,
                                 bool isdd_file, bool mcptbl_file) {
  env_mode_result r{0, {}};
  if (std::strcmp(cname, "IW") != 0 || force_var != nullptr) {
    r.mode_bits |= QF_MODE_SR;
    if (force_var != nullptr && std::strcmp(force_var, "ZX") == 0) {
      r.hb_setting = "HB_SERVER_SOCKET=" + qk::path("/var/wy/soc/wyts/server_socket");
    } else {
      r.hb_setting = "HB_SERVER_SOCKET=" +
                     qk::path("/var/qk/" + std::string(cid) + "/soc/qkwyts/server_socket");
    }
  }
  if (isdd_file) r.mode_bits |= QF_MODE_DD;
  if (mcptbl_file) r.mode_bits |= QF_MODE_MN;
  return r;
}

void env_set_host_names(const char* host) {
  // Clearing both names first also supplies the terminator for the memcpy below, which copies
  // none. The argument must therefore not point into local_node_names. Host "a.b.c" gives "a.b.c"
  // and "a", count 2; "a" alone gives count 1.
  std::memset(local_node_names, 0, sizeof local_node_names);
  if (host == nullptr) {
    std::strcpy(local_node_names[0], "LOCAL");
    local_node_name_count = 1;
    return;
  }
  std::snprintf(local_node_names[0], sizeof local_node_names[0], "%s", host);
  local_node_name_count = 1;
  if (const char* dot = std::strchr(local_node_names[0], '.')) {
    size_t n = size_t(dot - local_node_names[0]);
    std::memcpy(local_node_names[1], local_node_names[0], n);
    local_node_name_count = 2;
  }
}

static bool file_exists(const char* installed) {
  struct stat st {};
  return stat(qk::path(installed).c_str(), &st) == 0;
}

static void make_dir(const char* installed) {
  std::string p = qk::path(installed);
  // A directory that is already writable and searchable is left as it is, mode included.
  if (access(p.c_str(), W_OK | X_OK) == 0) return;
  // Parents of a private root may be missing; the directories the daemon names get 0755.
  qk::make_parent_dirs(p, 0755);
  // EEXIST is accepted, since the path may exist and yet have failed the access test; other errors
  // are logged and end the start.
  if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
    log_syscall_err(QORD_POS, "mkdir", errno);
    qord_exit(1);
  }
}

void env_set(int qerb_code) {
  qerb_init_code = qerb_code;
  std::string err;
  if (env_get_node_id(&node_ID, &err) != 0) log_assert(QORD_POS, 0, 0, err.c_str());
  env_cluster_info ci;
  if (env_get_cluster_info(&ci, &err) != 0) log_assert(QORD_POS, 0, 0, err.c_str());
  node_number_SR = ci.node_number;
  // Outside a peer domain the id is the IW domain's; a node without a domain list yet has only
  // the IW directories (/var/qk/IW/...), which every path built from the id must name.
  if (ci.id.empty() && ci.name == "IW") ci.id = "IW";
  // Must follow the "IW" substitution and precede env_decide_modes, which builds the heartbeat
  // socket path from cluster_id.
  std::snprintf(cluster_id, sizeof cluster_id, "%s", ci.id.c_str());
  std::snprintf(cluster_name, sizeof cluster_name, "%s", ci.name.c_str());

  env_mode_result m = env_decide_modes(cluster_name, std::getenv("QORD_FORCE_CLUSTER_MODE"),
                                       cluster_id, file_exists("/var/qk/cfg/qkqor.isdd"),
                                       file_exists("/var/qk/cfg/qkqor.mcptbl"));
  qord_flags |= m.mode_bits;
  std::snprintf(hb_server_setting, sizeof hb_server_setting, "%s", m.hb_setting.c_str());

  std::snprintf(str_node_ID, sizeof str_node_ID, "0x%016" PRIx64, node_ID);
  // The id text is 18 characters and "LOCALHOST" 9, so the difference is 9.
  int diff = int(std::strlen(str_node_ID)) - int(std::strlen("LOCALHOST"));
  str_node_ID_LOCALHOST_len_diff = diff > 0 ? diff : 0;
  std::snprintf(str_node_number_SR, sizeof str_node_number_SR, "%d", int(node_number_SR));

  char host[256];
  if (gethostname(host, sizeof host) == 0) {
    // gethostname need not terminate a name it had to cut.
    host[sizeof host - 1] = 0;
    env_set_host_names(host);
  } else {
    env_set_host_names(nullptr);
  }

  make_dir(qord_lock_dir);
  make_dir(qord_socket_dir);
  make_dir(qord_log_dir);

  trc_enable();
  QTRC(TRC_INIT,
       "init: node ID %s node number %s pid %d cluster ID %s host names \"%s\" \"%s\" peer group "
       "%s SR=%c DD=%c MN=%c remote connections %s msg authentication %s qerb init %d shm "
       "alloc unit %u\n",
       str_node_ID, str_node_number_SR, int(getpid()), cluster_id, local_node_names[0],
       local_node_names[1], peer_group_name, (qord_flags & QF_MODE_SR) ? 'Y' : 'N',
       (qord_flags & QF_MODE_DD) ? 'Y' : 'N', (qord_flags & QF_MODE_MN) ? 'Y' : 'N',
       (qord_flags & QF_REMOTE_CLIENTS) ? "accepted" : "not accepted",
       (qord_flags & QF_MSGAUTH_REQUIRED)   ? "Required"
       : (qord_flags & QF_MSGAUTH_DISABLED) ? "Disabled"
                                            : "Enabled",
       qerb_init_code, shm_alloc_size);

  // Runs after the trace line, which therefore shows the remote-client bit as the options left it,
  // even if the lookup now clears it.
  if (qord_flags & QF_REMOTE_CLIENTS) get_daemon_port_number();
  // putenv keeps the pointer instead of copying, so the string must live in a global array, and a
  // later write to it would change the environment.
  if ((qord_flags & QF_MODE_SR) && hb_server_setting[0]) putenv(hb_server_setting);
}

void env_load() {}

void init_misc() {
  qord_invalid_handle = *cu_ptr_invld_rsrc_hndl_1;
  init_util_base();
  static const uint32_t scopes[3] = {0, 0x10000000, 0x20000000};
  for (int i = 0; i < 3; ++i) {
    // The index is the domain's type and picks its scope: record 2 gets 0x20000000. ext is not
    // touched here.
    cluster_domain_info[i].type = i;
    cluster_domain_info[i].scope = scopes[i];
    rst_init(&cluster_domain_info[i].names, RST_TEXT_W0);
    rst_init(&cluster_domain_info[i].groups, RST_TEXT_W1);
  }
}

// The service's port from a node root's own /etc/services (a node under a path root has its
// own services file); 0 when that file does not name it.
static uint16_t rooted_service_port() {
  // Without a path root the answer is 0, which sends the caller on to the system's own service
  // lookup.
  if (qk::root().empty()) return 0;
  FILE* f = std::fopen(qk::path("/etc/services").c_str(), "r");
  if (!f) return 0;
  char line[512];
  unsigned port = 0;
  while (port == 0 && std::fgets(line, sizeof line, f)) {
    char name[64], proto[16];
    unsigned p = 0;
    // "qor 5000/tcp" yields 5000 and ends the loop; "qor 5000/udp", comment lines and ports
    // outside 1 to 65535 are passed over. The widths 63 and 15 leave room for the terminators.
    if (std::sscanf(line, "%63s %u/%15s", name, &p, proto) == 3 && std::strcmp(name, "qor") == 0 &&
        std::strcmp(proto, "tcp") == 0 && p > 0 && p < 65536)
      port = p;
  }
  std::fclose(f);
  return uint16_t(port);
}

void get_daemon_port_number() {
  if (uint16_t p = rooted_service_port()) {
    // The file gives the port in host order, hence htons; s_port below is already in network order
    // and is stored unchanged.
    daemon_port_number = htons(p);
    return;
  }
  struct servent se {};
  struct servent* res = nullptr;
  char buf[1024];
  // An unknown service can return 0 with a null res, so both are tested.
  if (getservbyname_r("qor", "tcp", &se, buf, sizeof buf, &res) == 0 && res != nullptr) {
    daemon_port_number = uint16_t(res->s_port);
  } else {
    daemon_port_number = 0;
    qord_flags &= ~QF_REMOTE_CLIENTS;
  }
}
