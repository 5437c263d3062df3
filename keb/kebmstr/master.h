// kebmstr: the process controller's master daemon. One thread, one loop: requests on the
// datagram socket /dev/KEB, child deaths and the end signal through a signalfd, cancel
// deadlines as the loop's time-out. Nothing runs in a signal handler.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/keb/keb_packets.h"
#include "platform/keb/keb_secure.h"
#include "platform/keb/kebdb.h"

namespace kebm {

// One definition in the subsystem table.
struct ValidSubsys {
  keb::KEBsubsys subsys;
  int16_t forked = 0;    // instances now running
  bool deleted = false;  // dropped while instances still ran
  std::string name() const { return keb::field(subsys.subsysname); }
  std::string group() const { return keb::field(subsys.grpname); }
};

// One running instance.
struct ActiveEntry {
  pid_t pid = 0;
  int16_t recount = 0;
  int16_t state = keb::S_ACTIVE;
  uint32_t starttime = 0;  // clock ticks since boot, from /proc
  int32_t stoptime = 0;    // first restart of the current window (wall clock), 0 none
  int32_t warntime = 0;    // when the cancel's SIGTERM went out
  std::string env, parm;   // strings of the first start, kept for respawns
  ValidSubsys* subsys = nullptr;
  int16_t action = keb::SUBSYS_RESPAWN;  // or SUBSYS_ONCE
  std::string sockpath;       // contact 3: the instance's socket
  bool process_file = false;  // its process file stays until an active list holds it
  int pidfd = -1;             // a taken-back instance: tells of its end (not our child)
};

// How a request reached the master.
enum : int { REQ_UNIX = 0, REQ_UDP = 1, REQ_TCP = 3 };

// The requester of the request being served.
struct Requester {
  keb::RetAddr retaddr;  // where replies go (for TCP: the tunnel, for the subsystem's replies)
  int16_t dversion = keb::DVERSION;
  int requid = 0;             // 0: unrestricted
  bool trusted_root = false;  // TCP: the root user of a host the trusted host list holds
  bool secured = false;       // TCP: came over the secure channel
  int kind = REQ_UNIX;        // REQ_UNIX datagram, REQ_UDP or REQ_TCP
  sockaddr_in peer{};         // UDP / TCP peer
  int conn = -1;              // TCP connection
  int tunnel = -1;            // TCP: the socket the subsystem's replies arrive on
  std::string tunnel_path;
  // Unix datagram: the sending process's ids as the kernel recorded them (SO_PASSCRED). The
  // return address is a name the sender chose in its own mount namespace, so it proves
  // nothing about who sent; these do.
  bool cred_known = false;
  uid_t cred_uid = uid_t(-1);
  gid_t cred_gid = gid_t(-1);
};

// A TCP connection whose request has not all arrived yet.
struct TcpPending {
  int conn = -1;
  sockaddr_in peer{};
  int32_t deadline = 0;                       // now() seconds
  std::shared_ptr<keb::SecServerAccept> sec;  // a secure-channel exchange under way
  bool spoke = false;                         // some of its request has arrived
  int64_t accepted_ms = 0;                    // monotonic
  // How far its request has come: 0 nothing sent, 1 part of a frame, 2 an exchange under way,
  // 3 the requester has proved who it is.
  int progress() const { return sec ? (sec->proved() ? 3 : 2) : spoke ? 1 : 0; }
};
// The source a pending connection is counted against: its address, every loopback address
// being one source (this host's own users can send from any of them).
uint32_t tcp_source(const sockaddr_in& peer);

// True when `pass` is the account's password as the system's account database verifies it.
bool password_matches(const std::string& user, const std::string& pass);

// The account a subsystem runs as.
struct Account {
  std::string user, home;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
bool lookup_account(uid_t uid, Account& a);

struct Options {
  bool remote_udp = false;  // -r
  bool remote_tcp = false;  // -R
  bool no_state = false;    // -B
  bool ext_only = false;    // -x
};

class Master {
 public:
  explicit Master(const Options& o) : opt_(o) {}
  // Start-up and the loop; returns the exit status.
  int run();

  // ---- tables (public for the pieces below) ----
  Options opt_;
  std::list<std::unique_ptr<ValidSubsys>> table_;
  std::list<std::unique_ptr<ActiveEntry>> active_;
  int sock_ = -1;  // /dev/KEB
  int udp_ = -1;   // -r
  int tcp_ = -1;   // -R
  bool request_child_ = false;
  bool relayed_ = false;  // a child took over the current TCP request's answers
  int thl_watch_ = -1;    // inotify: the trusted host list's directory (see open_inet)
  int thl_wd_ = -1;
  bool tcp_any_ = false;       // the TCP socket listens on every address, not the loopback
  int32_t tcp_rebind_at_ = 0;  // every address was refused: tried again then (now()), 0 not
  uint32_t tunnel_seq_ = 0;
  uint64_t dropped_replies_ = 0;        // replies lost to requesters that did not read
  std::deque<TcpPending> tcp_pending_;  // oldest first
  int sigfd_ = -1;
  bool write_retry_ = false;
  pid_t kebd_pid_ = 0;
  int kebd_restarts_ = 0;
  bool ending_ = false;
  std::deque<std::pair<pid_t, int>> deaths_;  // posted death notices, handled in order

  // master.cpp
  void serve(Requester& req, uint8_t* buf, size_t n);
  int open_inet(bool tcp);
  void close_inet(bool tcp);
  int bind_inet(bool tcp, bool any);
  void watch_trusted_hosts();
  // The trusted host list's directory changed (or a retry is due): the TCP socket moves from
  // the loopback to every address once the list exists.
  void trusted_hosts_changed();
  static constexpr size_t kTcpPendingMax = 32;
  // Places one source may hold: a flood from one host takes its own places, not another's.
  static constexpr size_t kTcpPendingPerSource = 8;
  // How long a new connection counts as arriving, though nothing of it has come yet: a
  // requester writes its first frame right after it connects.
  static constexpr int64_t kTcpArrivingMs = 500;
  // The pending connection that gives way to a new one from `source` (an index into
  // tcp_pending_), -1 when there is room, kTcpRefuseNew when the new one is to be closed
  // instead (every place it could take holds a requester that has proved itself).
  static constexpr int kTcpRefuseNew = -2;
  // What the choice looks at of each pending connection, oldest first.
  struct PendingPlace {
    uint32_t source = 0;  // tcp_source()
    int progress = 0;     // TcpPending::progress()
    int64_t accepted_ms = 0;
  };
  static int tcp_pending_victim(const std::vector<PendingPlace>& places, uint32_t source,
                                int64_t now_ms);
  static constexpr int32_t kTcpRequestSeconds = 10;
  void accept_tcp();
  void poll_tcp_pending(const std::vector<int>& ready);
  static int tcp_request_state(int conn, bool* spoke = nullptr);
  // Takes the connection's next frame; true when it is to wait for another (an exchange under
  // way), false when it was served or closed.
  bool serve_tcp(TcpPending& pending);
  // Serves one TCP request whose packet is `pkt`, and closes the connection.
  void serve_request(Requester& req, std::vector<uint8_t>& pkt);
  bool open_tunnel(Requester& r, const std::string& path);
  void close_tunnel(Requester& r);
  // Relays the subsystem's replies from the tunnel to the TCP connection until a last one;
  // the result of the last send.
  int relay(const Requester& r);
  void reply(const Requester& r, const std::vector<uint8_t>& pkt);
  // Sends one reply datagram without waiting (see master.cpp). Byte count or negative.
  int send_unix_reply(const sockaddr_un& to, const std::vector<uint8_t>& pkt);
  void reply_code(const Requester& r, int16_t code) { reply(r, keb::encode_code(code)); }
  void post_death(pid_t pid, int status) { deaths_.emplace_back(pid, status); }
  ValidSubsys* find_def(const std::string& name);  // first not deleted
  void load_table();
  void add_def(const std::string& name);
  void drop_def(const std::string& name);

  // start.cpp
  void do_start(const Requester& r, const keb::StartReq& q);
  int start_one(ValidSubsys* def, const Requester& r, const std::string& args,
                const std::string& env, int16_t rstrt);
  // The audit and trace records of a successful start.
  void note_started(const std::string& name, int pid);
  // Starts the program of `e` (a new start or a respawn). The new pid, or a negative code.
  int spawn(ActiveEntry& e);

  // stop.cpp
  void do_stop(const Requester& r, const keb::StopStat& q);
  // `sent`: the stop went to the subsystem, which answers the requester itself.
  int stop_one(ActiveEntry& e, const Requester& r, const keb::StopStat& q, bool* sent = nullptr);
  // In a child that serves one TCP requester (connection `conn`, tunnel `tunnel`): the
  // master's other descriptors closed, signals back to normal, a 60-second limit.
  void become_request_child(int conn, int tunnel);
  void handle_death(pid_t pid, int status);
  void remove_entry(ActiveEntry* e);
  void run_notify(const std::string& name, const std::string& group);
  void cancel_timer();
  int next_deadline_ms();
  void reap_children();
  void end_master();

  // status.cpp
  void do_status(const Requester& r, const keb::StopStat& q);
  void do_request(const Requester& r, const keb::SndReq& q);
  bool run_methods(const Requester& r, const keb::SndReq& q, const keb::SubReq& inner);
  int forward(const Requester& r, ActiveEntry& e, const keb::SndReq& q);
  int send_to_instance(ActiveEntry& e, const std::vector<uint8_t>& pkt);

  // state.cpp
  int write_active_list();
  void remove_process_file(const ActiveEntry& e);
  // The active list has changed: it is written again (unless -B).
  void list_changed();
  int write_watch_list();
  void readopt();
  void watch_adopted(ActiveEntry& e);
  void start_kebd();
  void write_list_or_flag();

  int master_socket_fds(std::vector<int>& out) const;
};

// State-file records (text), shared with the tests.
std::string format_record(const ActiveEntry& e, const keb::KEBsubsys& def, bool with_start);
// The record after its pid (what a starting child completes with its pid and start time).
std::string format_record_tail(const ActiveEntry& e, const keb::KEBsubsys& def);
// Parses records from `text` one after another; `pos` advances. 1 read, 0 end of text before
// a record, -1 a broken record.
int parse_record(const std::string& text, size_t& pos, ActiveEntry& e, keb::KEBsubsys& def,
                 bool& had_start);

// Helpers.
std::string state_dir();  // /var/adm/KEB
std::string process_file(const std::string& name, pid_t pid);
int32_t now();
int64_t mono_ms();  // a monotonic clock
bool same_def(const keb::KEBsubsys& a, const keb::KEBsubsys& b);
// Removes a directory tree without following links. 0 or -1.
int remove_tree(const std::string& dir);

}  // namespace kebm
