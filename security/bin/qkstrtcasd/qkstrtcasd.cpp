// qkstrtcasd: makes sure the authentication daemon runs and answers. Asks the process
// controller for subsystem qkcas, starts it when inactive, then probes the daemon's socket
// with a request for service 0, which a serving daemon refuses with status 100. Exit 0 when
// the daemon answered (or the report holds no subsystem), 41 otherwise.
#include <errno.h>
#include <getopt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/keb/keb.h"
#include "platform/keb/keb_packets.h"
#include "platform/sec/cas/cas_client.h"
#include "platform/sec/cas/cas_err.h"
#include "platform/sec/cas/cas_xdata.h"
#include "platform/sec/cas/qkcas_msgtbl.h"
#include "security/bin/common/cmd_msg.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/cas_trace.h"

extern char** environ;

namespace {

constexpr const char* kSubsys = "qkcas";
constexpr int kFailed = 41;

enum : uint32_t {
  TP_START = 105,
  TP_START_DETAIL = 106,
  TP_END = 107,
  TP_END_STATUS = 108,
  TP_STAT_TIMEOUT = 109,
  TP_REPORT = 110,
  TP_ENTRY = 111,
  TP_ACTIVE = 112,
  TP_STARTING = 114,
  TP_INACTIVE = 115,
  TP_START_FAILED = 116,
  TP_RUNNING = 117,
  TP_STARTED = 118,
  TP_STAT_FAILED = 119,
  TP_PROBE_WAIT = 120,
  TP_STOPPING = 121,
  TP_SOCKET_FAILED = 122,
  TP_CONNECT_FAILED = 123,
  TP_PROBING = 124,
  TP_ANSWERED = 125,
  TP_NO_ANSWER = 126,
};

int verbose = 0;
const secbin::Catalog* cat;

int info_level() { return cas__trace_detail_levels[CAS_TR_INFO]; }
bool tr_any() { return info_level() > 0; }
bool tr_detail() { return info_level() >= 2; }
bool tr_wait() { return info_level() != 0 && info_level() != 1 && info_level() != 4; }

template <typename... S>
void trace(bool on, uint32_t id, const S&... s) {
  if (!on) return;
  if constexpr (sizeof...(S) == 0)
    tr_record_id_1(kCasTrace, id);
  else
    tr_record_strings_1(kCasTrace, id, std::string(s)...);
}

void say(int n, const std::vector<std::string>& more = {}) {
  if (!verbose) return;
  std::vector<std::string> args{kSubsys};
  args.insert(args.end(), more.begin(), more.end());
  cat->print(stdout, n, args);
  std::fputs("\n", stdout);
}

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L}, rem{};
  while (nanosleep(&t, &rem) != 0 && errno == EINTR) t = rem;
}

// Empties every QK_TR_ variable, so that an untraced run leaves no trace behind.
void clean_trace_environ() {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "QK_TR_", 6) != 0) continue;
    const char* eq = std::strchr(*e, '=');
    names.emplace_back(*e, eq ? size_t(eq - *e) : std::strlen(*e));
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) setenv(it->c_str(), "", 1);
}

bool ensure_dir(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    if (unlink(p.c_str()) != 0) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  return cas__create_directory(p.c_str(), 0700) == 0;
}

void setup_trace(const std::string& levels) {
  std::string top = qk::path("/var/qk/IW/log/qksec");
  std::string dir = qk::path("/var/qk/IW/log/qksec/qkstrtcasd");
  if (!ensure_dir(top) || !ensure_dir(dir)) {
    cu_clear_error_1();
    return;
  }
  cas__trace_register_qkcas();
  std::string file = dir + "/trace";
  tr_set_filename_1(file.c_str());
  tr_set_size_1(65536);
  tr_set_trace_levels_1(levels.c_str());
  if (info_level() == 1)
    trace(true, TP_START);
  else
    trace(tr_detail(), TP_START_DETAIL, file, "65536", levels, verbose ? "ON" : "OFF");
}

enum Outcome { FAIL, PROBE, NONE };

Outcome status_phase() {
  int cont = keb::CONT_NEW;
  bool waited = false;
  Outcome outcome = NONE;
  std::vector<uint8_t> reply(4096);
  while (cont != keb::CONT_END) {
    int len = int(reply.size());
    int rc = keb::kebstat("", kSubsys, 0, &len, reply.data(), &cont);
    if (rc == keb::KEB_E_NO_REPLY) {
      trace(tr_any(), TP_STAT_TIMEOUT);
      cont = keb::CONT_NEW;
      continue;
    }
    if (rc != 0) {
      trace(tr_any(), TP_STAT_FAILED, std::to_string(rc));
      say(CASM_KEB_NOSTATUS);
      return FAIL;
    }
    size_t count = len >= int(keb::HDR_SIZE) ? (size_t(len) - keb::HDR_SIZE) / keb::SC_SIZE : 0;
    trace(tr_detail(), TP_REPORT, std::to_string(count), std::to_string(cont));
    for (size_t i = 0; i < count; ++i) {
      keb::StatCode e = keb::get_statcode(reply.data() + keb::HDR_SIZE + i * keb::SC_SIZE);
      trace(tr_detail(), TP_ENTRY, std::to_string(i), std::to_string(e.objtype),
            std::to_string(e.status), e.objtext, e.objname);
      if (e.objtype != keb::OBJ_SUBSYS) continue;
      switch (e.status) {
        case keb::S_ACTIVE:
          trace(tr_any(), TP_ACTIVE, e.objtext);
          say(CASM_KEB_ACTIVE);
          outcome = PROBE;
          break;
        case keb::S_INACTIVE:
        case keb::S_INOPERATIVE: {
          trace(tr_any(), TP_INACTIVE);
          say(CASM_KEB_INACTIVE);
          int pid = keb::kebstrt("", kSubsys, "", "", 0, 0);
          if (pid == keb::KEB_E_ALREADY_ACTIVE) {
            trace(tr_any(), TP_RUNNING);
            say(CASM_KEB_RUNNING);
          } else if (pid < 0) {
            trace(tr_any(), TP_START_FAILED, std::to_string(pid));
            say(CASM_KEB_NOSTART);
            return FAIL;
          } else {
            trace(tr_any(), TP_STARTED, std::to_string(pid));
            say(CASM_KEB_STARTED, {std::to_string(pid)});
          }
          outcome = PROBE;
          break;
        }
        case keb::S_STOPPING:
        case keb::S_STOPPING_OTHER:
        case keb::S_CANCELLING:
          if (waited) return FAIL;
          waited = true;
          cont = keb::CONT_NEW;
          outcome = PROBE;
          trace(tr_any(), TP_STOPPING);
          sleep_ms(100);
          break;
        case keb::S_STARTING:
          trace(tr_any(), TP_STARTING);
          say(CASM_KEB_STARTING);
          outcome = PROBE;
          break;
        default:
          return FAIL;
      }
      break;
    }
  }
  return outcome;
}

void print_current_error() {
  if (!verbose) return;
  std::string t = cas__error_text();
  if (!t.empty()) std::printf("%s\n", t.c_str());
}

bool probe_once(const sockaddr_un& sa) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    trace(tr_wait(), TP_SOCKET_FAILED, std::to_string(errno));
    return false;
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    trace(tr_wait(), TP_CONNECT_FAILED, std::to_string(errno));
    close(s);
    trace(tr_wait(), TP_PROBE_WAIT);
    sleep_ms(10);
    return false;
  }
  // A socket at the daemon's path that another user serves is not the daemon: never taken
  // for its answer.
  if (cas_check_server_peer(s, sa.sun_path) != 0) {
    print_current_error();
    cu_clear_error_1();
    close(s);
    sleep_ms(10);
    return false;
  }
  cas_xdata_t req{cas_wire::kMagic, cas_wire::kVersion, 0, 0, 0, {0, 0, 0}, 0, nullptr};
  cas_xdata_t rep{};
  cas_buf_t out{}, in{};
  int rc = cas__marshal_xdata(&req, &out);
  if (rc == 0) rc = cas__send_data(s, &out);
  if (rc == 0) rc = cas__receive_data(s, &in);
  if (rc == 0)
    rc = in.length ? cas__unmarshal_xdata(&in, &rep) : cas_err(CAS_ESOCKET, CASM_READ_INTR);
  if (rc) print_current_error();
  bool answered = rc == 0 && rep.rc == CAS_ENOSERVICE;
  close(s);
  cas_buf_free(&out);
  cas_buf_free(&in);
  cas__release_xdata(&rep);
  return answered;
}

int probe_phase() {
  trace(tr_any(), TP_PROBING);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = qk::path(CAS_SERVER_SOCKET);
  if (path.size() >= sizeof sa.sun_path) return kFailed;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  for (int attempt = 0; attempt <= 200; ++attempt) {
    if (probe_once(sa)) {
      trace(tr_any(), TP_ANSWERED, std::to_string(attempt));
      say(CASM_KEB_READY);
      return 0;
    }
  }
  trace(tr_any(), TP_NO_ANSWER);
  say(CASM_KEB_NOANSWER);
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  secbin::Catalog catalog("qkcas.cat", &cu_msgset_qkcas_msg);
  cat = &catalog;
  bool traced = false;
  std::string levels = "_SEC:Info=1";
  // -h alone asks for the usage; nothing is started then.
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    std::printf("Usage: qkstrtcasd [-f value] [-l levels] [-s value] [-t] [-v]\n");
    return 0;
  }
  int c;
  while ((c = getopt(argc, argv, "f:l:s:tv")) != -1) {
    if (c == 't')
      traced = true;
    else if (c == 'v')
      ++verbose;
    else if (c == 'l')
      levels = std::string(optarg).substr(0, 1024);
  }
  if (!traced)
    clean_trace_environ();
  else
    setup_trace(levels);
  Outcome o = status_phase();
  int status = o == FAIL ? kFailed : o == PROBE ? probe_phase() : 0;
  if (info_level() == 1)
    trace(true, TP_END);
  else
    trace(tr_detail(), TP_END_STATUS, std::to_string(status));
  return status;
}
