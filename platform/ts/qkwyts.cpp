// qkwyts: topology services of a peer domain on the cluster engine.
//
//   qkwyts -b -i wyts.info -c cluster.info -t topology.info -m machine.new [-p machine.lst]
//       builds the domain's machine list from the configuration manager's input files (the
//       networks of the list in force given by -p keep their link numbers); exit 0, or 1 with
//       the reason on standard error.
//   qkwyts -V NETWORK_SENS:n | NETWORK_FREQ:n
//       judges a tunable: exit 0 valid, 1 not.
//   qkwyts [-m machine.lst] [-M text]
//       the daemon, started by the process controller with QK_CLUSTER_NAME naming the domain:
//       writes the engine configuration from the machine list, runs the engine (corosync -f)
//       as its child and ends when it ends; answers stop, status, refresh (regenerate and
//       reload the running ring) and the requests 556 "-g <n> -h <n>" / 557 (arm / disarm the
//       critical-resource dead-man switch); serves adapter status on its socket
//       (ts_adapter.h).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/keb/keb_subsys.h"
#include "platform/ts/ts_adapter.h"
#include "platform/ts/ts_conf.h"
#include "platform/ts/ts_domain.h"
#include "platform/ts/ts_engine.h"
#include "platform/ts/ts_mlist.h"
#include "platform/ts/ts_requests.h"
#include "platform/ts/ts_sock.h"

extern char** environ;

namespace {

using namespace ts;

constexpr const char* kEngineProgram = "/usr/sbin/corosync";
constexpr int kPollMs = 250;
constexpr int kEngineReadyMs = 30000;
constexpr int kEngineStopMs = 10000;
// The engine's exit status when another engine runs on the node already.
constexpr int kEngineAlreadyRunning = 18;

int usage() {
  std::fprintf(stderr,
               "usage: qkwyts -b -i WYTS_INFO -c CLUSTER_INFO -t TOPOLOGY_INFO -m MACHINE_LIST\n"
               "                 [-p MACHINE_LIST_IN_FORCE]\n"
               "       qkwyts -V NETWORK_SENS:n | NETWORK_FREQ:n\n"
               "       qkwyts [-m MACHINE_LIST] [-M TEXT]\n");
  return 2;
}

int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// ---- -b ---------------------------------------------------------------------------------

int buildMain(const std::string& wyts, const std::string& cluster, const std::string& topo,
              const std::string& out, const std::string& prev) {
  std::string w, c, t;
  const std::pair<const std::string*, std::string*> files[] = {
      {&wyts, &w}, {&cluster, &c}, {&topo, &t}};
  for (const auto& [path, text] : files) {
    if (!readFile(argPath(*path), *text)) {
      std::fprintf(stderr, "qkwyts: cannot read %s: %s\n", path->c_str(), std::strerror(errno));
      return 1;
    }
  }
  // The list in force gives the links its networks keep; one that cannot be read or parsed
  // gives none (the networks are numbered afresh), as for a domain's first list.
  MachineList before;
  bool havePrev = false;
  if (!prev.empty()) {
    std::string text, why;
    havePrev = readFile(argPath(prev), text) && parseMachineList(text, before, why);
    if (!havePrev)
      std::fprintf(stderr, "qkwyts: %s not used: %s\n", prev.c_str(),
                   why.empty() ? std::strerror(errno) : why.c_str());
  }
  MachineList ml;
  std::string error;
  std::vector<std::string> warnings;
  bool ok = buildMachineList(w, c, t, ml, error, warnings, havePrev ? &before : nullptr);
  for (const std::string& x : warnings) std::fprintf(stderr, "qkwyts: %s\n", x.c_str());
  if (!ok) {
    std::fprintf(stderr, "qkwyts: %s\n", error.c_str());
    return 1;
  }
  if (!writeFileAtomic(argPath(out), formatMachineList(ml))) {
    std::fprintf(stderr, "qkwyts: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

// ---- the daemon ---------------------------------------------------------------------------

struct Client {
  int fd = -1;
  std::string out;
  Decoder in;
};

class Daemon {
 public:
  // Before the process start (keb::subsys_start), so that a refusal reaches whoever started
  // the daemon at once: the domain, this node's number, the machine list and the engine
  // configuration. Non-zero when the daemon cannot run (the reason is on standard error).
  int prepare(const std::string& listArg);
  // After the process start: the adapter socket and the engine.
  int run();
  // Serves the controller, the clients and the engine until the engine ends or a stop.
  int loop();

  void stop(bool forced);
  void refresh();
  void longStatus();
  int request(short code, char* arg, int len);
  void onTerm() { term_ = 1; }

 private:
  bool loadConfig(MachineList& ml, std::string& error);
  // Writes the engine's configuration (without the links of `omitLinks`); its text goes to
  // *written when given.
  bool writeConf(const MachineList& ml, std::string& error, std::string* written = nullptr,
                 uint32_t omitLinks = 0);
  bool startEngine(std::string& error);
  void stopEngine(int ms);
  void engineEnded(int status);
  void pollAdapters();
  std::vector<AdapterState> adapterSet() const;
  void acceptClients();
  void serveClient(Client& c);
  void send(Client& c, const std::vector<uint8_t>& bytes);
  void broadcast(const std::vector<uint8_t>& bytes);
  void flush(Client& c);

  std::string name_, id_, listPath_;
  int node_ = 0;
  MachineList ml_;
  pid_t engine_ = -1;
  int enginePidfd_ = -1;
  int64_t engineStarted_ = 0;
  Engine cfg_;
  int listen_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::pair<int, int>, bool> state_;  // (link, node) -> up
  bool armed_ = false;
  int graceSec_ = 0, method_ = 0;
  std::string lastRefresh_ = "none";
  // The configuration text the running engine was started with or last reloaded.
  std::string loadedConf_;
  volatile sig_atomic_t term_ = 0;
};

Daemon* g_daemon = nullptr;
keb::SubsysChannel g_chan;  // the process controller's requests; none when started by hand
void serveRequest();        // serves one of them

std::string hostName() {
  char h[256] = {};
  if (::gethostname(h, sizeof h - 1) != 0) return "qkwyts.local";
  std::string s = h;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
      return "qkwyts.local";
  return s.empty() ? "qkwyts.local" : s;
}

bool Daemon::loadConfig(MachineList& ml, std::string& error) {
  std::string text;
  if (!readFile(listPath_, text)) {
    error = "cannot read the machine list " + qk::unroot(listPath_) + ": " + std::strerror(errno);
    return false;
  }
  if (!parseMachineList(text, ml, error)) return false;
  if (ml.clusterId != id_) {
    error = "the machine list belongs to domain " + ml.clusterId + ", not " + id_;
    return false;
  }
  return true;
}

bool Daemon::writeConf(const MachineList& ml, std::string& error, std::string* written,
                       uint32_t omitLinks) {
  std::string local;
  readFile(localSettingsPath(), local, 65536);
  ConfPaths p{engineLogPath(id_), stateDirPath(id_)};
  if (qk::make_dirs(p.stateDir, 0700) != 0 || qk::make_parent_dirs(p.logFile, 0755) != 0) {
    error = std::string("cannot make the engine's directories: ") + std::strerror(errno);
    return false;
  }
  std::string conf =
      formatCorosyncConf(ml, node_, hostName(), p, parseLocalSettings(local), omitLinks);
  if (!writeFileAtomic(confPath(id_), conf, 0644)) {
    error = "cannot write " + qk::unroot(confPath(id_)) + ": " + std::strerror(errno);
    return false;
  }
  if (written) *written = std::move(conf);
  return true;
}

bool Daemon::startEngine(std::string& error) {
  std::string prog = qk::path(kEngineProgram), conf = confPath(id_);
  pid_t parent = ::getpid();
  pid_t p = ::fork();
  if (p < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (p == 0) {
    // The engine must not outlive this daemon: a new daemon could not start its own.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::syscall(SYS_close_range, 3, ~0u, 0);
    ::execle(prog.c_str(), prog.c_str(), "-f", "-c", conf.c_str(), static_cast<char*>(nullptr),
             environ);
    ::_exit(127);
  }
  engine_ = p;
  engineStarted_ = nowMs();
  enginePidfd_ = int(::syscall(SYS_pidfd_open, p, 0));
  return true;
}

void Daemon::stopEngine(int ms) {
  if (engine_ <= 0) return;
  cfg_.close();
  ::kill(engine_, SIGTERM);
  int st = 0;
  for (int64_t end = nowMs() + ms;;) {
    pid_t r = ::waitpid(engine_, &st, WNOHANG);
    if (r == engine_ || (r < 0 && errno == ECHILD)) break;
    if (nowMs() >= end) {
      ::kill(engine_, SIGKILL);
      ::waitpid(engine_, &st, 0);
      break;
    }
    timespec t{0, 20 * 1000000L};
    ::nanosleep(&t, nullptr);
  }
  engine_ = -1;
  if (enginePidfd_ >= 0) ::close(enginePidfd_);
  enginePidfd_ = -1;
}

void Daemon::stop(bool forced) {
  stopEngine(forced ? 2000 : kEngineStopMs);
  if (listen_ >= 0) ::unlink(socketPath(id_).c_str());
  std::exit(0);
}

void Daemon::engineEnded(int status) {
  std::fprintf(stderr, "qkwyts: the engine (pid %d) ended with status %d; ending too\n",
               int(engine_), status);
  if (listen_ >= 0) ::unlink(socketPath(id_).c_str());
  std::exit(1);
}

void Daemon::refresh() {
  MachineList ml;
  std::string error;
  if (!loadConfig(ml, error)) {
    lastRefresh_ = "failed: " + error;
    keb::subsys_error_printf("qkwyts: refresh failed: %s\n", error.c_str());
    return;
  }
  // The engine takes new links and gives up links it runs in a reload (each node's engine does
  // so at its own refresh; a pair of nodes keeps the links both still have meanwhile), and a
  // network keeps its link number from one list to the next, so a network added or removed
  // anywhere in the list costs no restart. New ports move every link, which the engine takes
  // only at start.
  bool restart = ml.port != ml_.port;
  // A node of both lists with another address on a link: the running engine refuses a new
  // address of a known node on a link it uses, so those links leave its configuration in one
  // reload (with the links the new list no longer has) and come back with the new addresses in
  // a second; the links both lists have unmoved carry the ring meanwhile. When every link both
  // lists have moved, or they have none in common, there is none left to carry it: the engine
  // starts again.
  const uint32_t moved = restart ? 0 : movedLinks(ml_, ml, node_);
  const uint32_t shared = linkMask(ml) & linkMask(ml_);
  if (shared == 0 || (moved != 0 && (moved & shared) == shared)) restart = true;
  std::string conf;
  if (!writeConf(ml, error, &conf)) {
    lastRefresh_ = "failed: " + error;
    keb::subsys_error_printf("qkwyts: refresh failed: %s\n", error.c_str());
    return;
  }
  auto identity = [](const MachineList& m) {
    std::string k;
    for (const Adapter& a : m.adapters)
      k += std::to_string(a.link) + " " + std::to_string(a.node) + " " + a.address + "\n";
    return k;
  };
  bool setChanged = identity(ml) != identity(ml_);
  if (restart) {
    // The engine takes new ports, or new addresses on every link it runs, only at start.
    stopEngine(kEngineStopMs);
    ml_ = ml;
    if (!startEngine(error)) {
      keb::subsys_error_printf("qkwyts: refresh failed: %s\n", error.c_str());
      engineEnded(-1);
    }
    lastRefresh_ = "engine restarted";
    loadedConf_ = conf;
  } else if (conf == loadedConf_) {
    // The engine runs with this very text already (a refresh after a change that left the
    // machine list as it was): a reload, which every node of the ring performs, would change
    // nothing.
    ml_ = ml;
    lastRefresh_ = "unchanged";
  } else {
    if (moved != 0) {
      // The file ends with the whole configuration either way, so that a later refresh or
      // start takes it.
      std::string interim, ignored;
      bool out = writeConf(ml, error, &interim, moved) && cfg_.reload(error);
      if (out) loadedConf_ = interim;
      bool whole = writeConf(ml, out ? error : ignored, &conf);
      if (!out || !whole) {
        lastRefresh_ = "failed: " + error;
        keb::subsys_error_printf("qkwyts: refresh failed: %s\n", error.c_str());
        return;
      }
    }
    ml_ = ml;
    if (!cfg_.reload(error)) {
      lastRefresh_ = "failed: " + error;
      keb::subsys_error_printf("qkwyts: refresh failed: %s\n", error.c_str());
      return;
    }
    loadedConf_ = conf;
    lastRefresh_ = "reloaded";
  }
  // Adapters that are no longer listed are forgotten; new ones start down.
  std::map<std::pair<int, int>, bool> next;
  for (const Adapter& a : ml_.adapters) {
    auto it = state_.find({a.link, a.node});
    next[{a.link, a.node}] = it != state_.end() && it->second;
  }
  state_ = next;
  if (setChanged) broadcast(encodeAdapters(kSnapshot, adapterSet()));
  keb::subsys_inform_printf("qkwyts: %s\n", lastRefresh_.c_str());
}

std::vector<AdapterState> Daemon::adapterSet() const {
  std::vector<AdapterState> v;
  for (const Adapter& a : ml_.adapters) {
    AdapterState s;
    parseAddress(a.address, s.address);
    s.node = uint32_t(a.node);
    s.link = uint8_t(a.link);
    auto it = state_.find({a.link, a.node});
    s.up = it != state_.end() && it->second;
    v.push_back(s);
  }
  return v;
}

void Daemon::pollAdapters() {
  if (!cfg_.connected()) cfg_.connect();
  // This node's adapters: their interfaces' state.
  std::map<std::string, bool> local;
  ifaddrs* ifa = nullptr;
  if (::getifaddrs(&ifa) == 0) {
    for (ifaddrs* i = ifa; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      local[buf] = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    }
    ::freeifaddrs(ifa);
  }
  std::map<int, NodeLinks> links;
  std::vector<AdapterState> changed;
  for (const Adapter& a : ml_.adapters) {
    bool up;
    if (a.node == node_) {
      auto it = local.find(a.address);
      up = it != local.end() && it->second;
    } else {
      auto it = links.find(a.node);
      if (it == links.end()) {
        NodeLinks nl;
        if (!cfg_.nodeLinks(a.node, nl)) nl = NodeLinks{};
        it = links.emplace(a.node, nl).first;
      }
      up = it->second.connected[a.link];
    }
    bool& cur = state_[{a.link, a.node}];
    if (cur != up) {
      cur = up;
      AdapterState s;
      parseAddress(a.address, s.address);
      s.node = uint32_t(a.node);
      s.link = uint8_t(a.link);
      s.up = up;
      changed.push_back(s);
    }
  }
  if (!changed.empty()) broadcast(encodeAdapters(kChange, changed));
}

void Daemon::send(Client& c, const std::vector<uint8_t>& bytes) {
  if (c.fd < 0) return;
  c.out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  flush(c);
}

void Daemon::flush(Client& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ::close(c.fd);
    c.fd = -1;
  }
  // A client that does not read loses its connection, never the daemon its loop.
  if (c.fd >= 0 && c.out.size() > kMaxQueued) {
    ::close(c.fd);
    c.fd = -1;
  }
}

void Daemon::broadcast(const std::vector<uint8_t>& bytes) {
  for (auto& c : clients_) send(*c, bytes);
}

void Daemon::acceptClients() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cr{};
    socklen_t len = sizeof cr;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 ||
        (cr.uid != 0 && cr.uid != ::geteuid())) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    Hello h;
    h.links = uint16_t(linkCount(ml_));
    h.node = uint32_t(node_);
    send(*c, encodeHello(h));
    send(*c, encodeAdapters(kSnapshot, adapterSet()));
    clients_.push_back(std::move(c));
  }
}

void Daemon::serveClient(Client& c) {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.in.feed(buf, size_t(n));
    Frame f;
    int r;
    while ((r = c.in.next(f)) == 1) {
      if (f.type != kQuery) {
        r = -1;
        break;
      }
      send(c, encodeAdapters(kSnapshot, adapterSet()));
      if (c.fd < 0) return;
    }
    if (r < 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
  }
}

void Daemon::longStatus() {
  keb::subsys_status_short();
  keb::subsys_margin_printf(20, "Domain:");
  keb::subsys_status_printf("%s (%s)\n", name_.c_str(), id_.c_str());
  keb::subsys_margin_printf(20, "Node number:");
  keb::subsys_status_printf("%d\n", node_);
  keb::subsys_margin_printf(20, "Engine pid:");
  keb::subsys_status_printf("%d\n", int(engine_));
  keb::subsys_margin_printf(20, "Token timeout:");
  keb::subsys_status_printf("%u ms\n", tokenMs(ml_));
  keb::subsys_margin_printf(20, "Networks:");
  keb::subsys_status_printf("%d\n", int(ml_.networks.size()));
  keb::subsys_margin_printf(20, "Last refresh:");
  keb::subsys_status_printf("%s\n", lastRefresh_.c_str());
  keb::subsys_margin_printf(20, "Dead-man switch:");
  if (armed_)
    keb::subsys_status_printf("armed (-g %d -h %d)\n", graceSec_, method_);
  else
    keb::subsys_status_puts("disarmed\n");
  for (const Network& n : ml_.networks) {
    keb::subsys_margin_printf(20, "Network:");
    keb::subsys_status_printf("%d %s (frequency %d, sensitivity %d)\n", n.link, n.group.c_str(),
                              n.freq, n.sens);
  }
  for (const Adapter& a : ml_.adapters) {
    auto it = state_.find({a.link, a.node});
    bool up = it != state_.end() && it->second;
    keb::subsys_margin_printf(20, "Adapter:");
    keb::subsys_status_printf("network %d node %d %s %s %s\n", a.link, a.node, a.address.c_str(),
                              a.ifname.c_str(), up ? "up" : "down");
  }
}

// Parses "-g <n> -h <n>" (the words in any order, both required).
bool parseArm(const std::string& text, int& grace, int& method) {
  std::vector<std::string> w;
  size_t at = 0;
  while (at < text.size()) {
    size_t b = text.find_first_not_of(" \t", at);
    if (b == std::string::npos) break;
    size_t e = text.find_first_of(" \t", b);
    w.push_back(text.substr(b, e == std::string::npos ? std::string::npos : e - b));
    at = e == std::string::npos ? text.size() : e;
  }
  bool g = false, h = false;
  auto num = [](const std::string& s, int lo, int hi, int& out) {
    if (s.empty() || s.size() > 6) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    int v = std::atoi(s.c_str());
    if (v < lo || v > hi) return false;
    out = v;
    return true;
  };
  if (w.size() % 2 != 0) return false;
  for (size_t i = 0; i < w.size(); i += 2) {  // option, value
    if (w[i] == "-g" && !g && num(w[i + 1], 1, 3600, grace)) {
      g = true;
    } else if (w[i] == "-h" && !h && num(w[i + 1], 1, 6, method)) {
      h = true;
    } else {
      return false;
    }
  }
  return g && h;
}

int Daemon::request(short code, char* arg, int len) {
  std::string text = arg ? std::string(arg, size_t(len > 0 ? len : 0)) : "";
  if (!text.empty() && text.back() == '\0') text.pop_back();
  if (code == ts::kReqArmDeadMan) {
    int g = 0, h = 0;
    if (!parseArm(text, g, h)) {
      keb::subsys_error_printf(
          "qkwyts: request 556 needs \"-g <seconds> -h <method>\", not \"%s\"\n", text.c_str());
      return 0;
    }
    armed_ = true;
    graceSec_ = g;
    method_ = h;
    keb::subsys_inform_printf("qkwyts: dead-man switch armed (-g %d -h %d)\n", g, h);
    return 0;
  }
  if (code == ts::kReqDisarmDeadMan) {
    armed_ = false;
    keb::subsys_inform_puts("qkwyts: dead-man switch disarmed\n");
    return 0;
  }
  return 1;
}

int Daemon::prepare(const std::string& listArg) {
  const char* cn = std::getenv("QK_CLUSTER_NAME");
  name_ = cn ? cn : "";
  if (name_.empty()) {
    std::fprintf(stderr, "qkwyts: QK_CLUSTER_NAME names no domain\n");
    return 1;
  }
  id_ = domainIdOf(name_);
  if (id_.empty()) {
    std::fprintf(stderr, "qkwyts: domain %s is not in the domain list\n", name_.c_str());
    return 1;
  }
  node_ = nodeNumberOf(id_);
  if (node_ < 1) {
    std::fprintf(stderr, "qkwyts: no node number for domain %s\n", name_.c_str());
    return 1;
  }
  if (::access(qk::path(kEngineProgram).c_str(), X_OK) != 0) {
    std::fprintf(stderr, "qkwyts: the engine %s is not installed: %s\n",
                 qk::path(kEngineProgram).c_str(), std::strerror(errno));
    return 1;
  }
  listPath_ = listArg.empty() ? machineListPath(id_) : argPath(listArg);
  std::string error;
  if (!loadConfig(ml_, error) || !writeConf(ml_, error, &loadedConf_)) {
    std::fprintf(stderr, "qkwyts: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int Daemon::run() {
  std::string error, sock = socketPath(id_);
  if (qk::make_parent_dirs(sock, 0700) != 0) {
    std::fprintf(stderr, "qkwyts: cannot make %s: %s\n", sock.c_str(), std::strerror(errno));
    return 1;
  }
  listen_ = listenUnix(sock, error);
  if (listen_ < 0) {
    std::fprintf(stderr, "qkwyts: %s\n", error.c_str());
    return 1;
  }
  if (!startEngine(error)) {
    std::fprintf(stderr, "qkwyts: %s\n", error.c_str());
    ::unlink(sock.c_str());
    return 1;
  }
  return 0;
}

int Daemon::loop() {
  int64_t nextPoll = 0;
  bool ready = false;
  const int64_t firstStart = engineStarted_;
  for (;;) {
    if (term_) stop(false);
    std::vector<pollfd> fds;
    fds.push_back({g_chan.id(), POLLIN, 0});
    fds.push_back({enginePidfd_, POLLIN, 0});
    fds.push_back({listen_, POLLIN, 0});
    for (auto& c : clients_)
      fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    int64_t now = nowMs();
    int wait = int(std::max<int64_t>(0, std::min<int64_t>(nextPoll - now, kPollMs)));
    int n = ::poll(fds.data(), fds.size(), wait);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "qkwyts: poll: %s\n", std::strerror(errno));
      stopEngine(kEngineStopMs);
      return 1;
    }
    // The engine first: once it is gone nothing else matters.
    int st = 0;
    if (engine_ > 0 && ::waitpid(engine_, &st, WNOHANG) == engine_) {
      // The engine of this node's earlier daemon may still be on its way out: it was told to
      // end when that daemon died, and leaving the ring takes it a while. The new one refuses
      // to run beside it, and is started again until the earlier one is gone, for as long as
      // an engine is given to stop.
      std::string error;
      if (!ready && WIFEXITED(st) && WEXITSTATUS(st) == kEngineAlreadyRunning &&
          nowMs() - firstStart < kEngineStopMs) {
        engine_ = -1;
        if (enginePidfd_ >= 0) ::close(enginePidfd_);
        enginePidfd_ = -1;
        timespec t{0, 100 * 1000000L};
        ::nanosleep(&t, nullptr);
        if (startEngine(error)) continue;
        std::fprintf(stderr, "qkwyts: %s\n", error.c_str());
      }
      engineEnded(st);
    }
    if (n > 0 && (fds[0].revents & POLLIN)) serveRequest();
    if (n > 0 && (fds[2].revents & POLLIN)) acceptClients();
    for (size_t i = 0; n > 0 && i < clients_.size() && 3 + i < fds.size(); ++i) {
      Client& c = *clients_[i];
      if (c.fd != fds[3 + i].fd) continue;
      if (fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) serveClient(c);
      if (c.fd >= 0 && (fds[3 + i].revents & POLLOUT)) flush(c);
    }
    for (size_t i = clients_.size(); i-- > 0;)
      if (clients_[i]->fd < 0) clients_.erase(clients_.begin() + long(i));
    now = nowMs();
    if (now >= nextPoll) {
      nextPoll = now + kPollMs;
      if (!ready) {
        ready = cfg_.connect();
        if (!ready && now - engineStarted_ > kEngineReadyMs) {
          std::fprintf(stderr, "qkwyts: the engine did not answer within %d ms\n", kEngineReadyMs);
          stopEngine(kEngineStopMs);
          if (listen_ >= 0) ::unlink(socketPath(id_).c_str());
          return 1;
        }
      }
      if (ready) pollAdapters();
    }
  }
}

}  // namespace

// The process-controller handlers (plain functions for the controller's client library).
namespace {
void hNormal() { g_daemon->stop(false); }
void hForced() { g_daemon->stop(true); }
void hTerm(int) { g_daemon->onTerm(); }
void hRefresh() { g_daemon->refresh(); }
void hStatus() { g_daemon->longStatus(); }
int hOther(short code, short, short, char* arg, int len) {
  return g_daemon->request(code, arg, len);
}

void serveRequest() {
  keb::SubsysHandlers h;
  h.normal_stop = hNormal;
  h.forced_stop = hForced;
  h.refresh = hRefresh;
  h.long_status = hStatus;
  h.other = hOther;
  g_chan.serve_one(h);
}
}  // namespace

namespace {

int daemonMain(const std::string& listArg);

}  // namespace

int main(int argc, char** argv) {
  bool build = false;
  std::string wyts, cluster, topo, list, check, prev;
  bool haveCheck = false;
  int c;
  while ((c = ::getopt(argc, argv, "bi:c:t:m:p:M:V:")) != -1) {
    switch (c) {
      case 'b':
        build = true;
        break;
      case 'i':
        wyts = optarg;
        break;
      case 'c':
        cluster = optarg;
        break;
      case 't':
        topo = optarg;
        break;
      case 'm':
        list = optarg;
        break;
      case 'p':
        prev = optarg;
        break;
      case 'M':
        break;  // the controller passes it; nothing here depends on it
      case 'V':
        check = optarg;
        haveCheck = true;
        break;
      default:
        return usage();
    }
  }
  if (optind != argc) return usage();
  if (haveCheck) {
    if (build) return usage();
    std::string why;
    if (checkTunable(check, why)) return 0;
    std::fprintf(stderr, "qkwyts: %s\n", why.c_str());
    return 1;
  }
  if (build) {
    if (wyts.empty() || cluster.empty() || topo.empty() || list.empty()) return usage();
    return buildMain(wyts, cluster, topo, list, prev);
  }
  return daemonMain(list);
}

namespace {

int daemonMain(const std::string& listArg) {
  static Daemon d;
  g_daemon = &d;
  if (d.prepare(listArg) != 0) return 1;
  keb::SubsysFault fault;
  if (keb::subsys_start(g_chan, hTerm, true, &fault) < 0) {
    std::fprintf(stderr, "qkwyts: the process controller's channel: %s\n", fault.text().c_str());
    return 1;
  }
  if (d.run() != 0) return 1;
  return d.loop();
}

}  // namespace
