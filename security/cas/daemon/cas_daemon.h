// The authentication daemon's frame: settings, thread descriptors, the request queue and worker
// pool, the service registry, the server socket, start-up and shutdown. Every routine returns
// 0 or a status of platform/sec/cas/cas_err.h and leaves an error package of "qkcas.cat".
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/qerb/qerb.h"
#include "platform/sec/cas/cas_err.h"
#include "platform/sec/cas/cas_types.h"
#include "platform/sec/cas/cas_xdata.h"
#include "security/has/has_cache.h"
#include "security/has/token_layout.h"

// ---- threads ------------------------------------------------------------------------------------

enum : uint32_t {
  CAS_T_REMOVED = 0,  // a worker taken out of the pool; its own end frees the descriptor
  CAS_T_IDLE = 1,
  CAS_T_RUNNING = 2,  // a fixed thread, or a busy worker
  CAS_T_ENDED = 4,
};

struct cas_thread_t {
  cas_thread_t* next;
  cas_thread_t* prev;
  uint32_t state;  // read and written under the pool lock
  pthread_t tid;
};

extern cas_thread_t main_thread, disp_thread, sig_thread, rseeder_thread;

// ---- settings (configuration file and trace environment) ------------------------------------------

struct cas_settings {
  int trace = 1;
  std::string tracefile;   // empty: not set
  std::string tracelevel;  // empty: not set
  uint32_t tracesize = 0xF5000;
  int rqueue_size = 128;
  int thpool_max = 10;
  int thpool_min = 1;
  long thread_stack_size = 0;
  int hba_using_ssh_keys = 0;
  std::string private_key;  // resolved paths of the key files and the trusted host list
  std::string public_key;
  std::string thl;
  uint32_t key_method = sec_layout::kMethodRsa1024;
  uint32_t hcred_ttl = 0;  // seconds; 0: credentials never expire
  uint32_t services[32] = {};
  int no_of_services = 0;
  std::string traceservices;
  std::string cfg_file;  // the configuration file read
  char stanza[32] = {};  // key or variable of the last configuration error
};
extern cas_settings cas_cfg;

// Default trace file and levels.
extern const char* const cas__default_tracefile;
extern const char* const cas__default_tracelevel;

// Puts every setting back to its default (services HBA and CAS).
void casd__cfg_defaults();
// Reads the environment and the configuration file into cas_cfg (defaults first). 0; 4 (an
// environment variable is empty or bad: 2651-132); 21 (file missing, empty, unreadable, a
// syntax error or a bad value: 2651-004); 23; 6.
int casd__read_cfg();
// The configuration file's path as the reader finds it ("" when QK_CAS_CONFIG is unset and
// neither default exists: the shipped one is then named).
std::string casd__cfg_path();
// Time-to-live text (upper-cased inside) to seconds. 0; 21 bad syntax.
int cas__convert_time_to_sec(const char* text, size_t length, uint32_t* seconds);
// Sets up the trace component from the settings; 0 or the trace library's code.
int cas__setup_trace();
// Registers the "_SEC" component once per process.
void cas__trace_register_qkcas();

// ---- requests, queue and pool ----------------------------------------------------------------------

struct cas_request_t {
  cas_request_t* next;
  cas_request_t* prev;
  uint32_t state;  // 1 waiting, 2 in progress, 0 free slot
  uint32_t seq;
  uint32_t queued_at;  // seconds
  uint64_t counter;    // counter reading at queuing (Perf tracing)
  int socket;
  int kind;  // 1: the Unix-domain server
  // The request frame the listener read whole before it queued the connection (owned).
  cas_buf_t frame;
};

struct cas_rqueue_t {
  pthread_mutex_t lock;
  pthread_cond_t req_avail, space_avail, wakeup, seeded_cv;
  int dispatchers;
  int seeded;
  uint32_t size, tail, head, seqctr, waiting, inprogress;
  cas_request_t* slots;
  cas_request_t* inprog;
};

struct cas_thpool_t {
  pthread_mutex_t lock;
  pthread_cond_t ended_cv;
  uint32_t max, min, workers, ended, idle;
  cas_thread_t* busy;
  cas_thread_t* idlel;
};

extern cas_rqueue_t CAS_RQUEUE;
extern cas_thpool_t CAS_THPOOL;
// Set (under the queue lock) when the shutdown begins; every long-lived thread leaves its loop.
extern std::atomic<bool> cas__stopping;
// How long the listener waits for a free slot (30 s) and the dispatcher's periods; tests of the
// queue may shorten the first.
extern int cas__queue_wait_ms;

int cas__request_queue_init();
int cas__queue_request(int socket, int kind);
// The same with the request's frame already read (taken over, also on failure).
int cas__queue_request_frame(int socket, int kind, cas_buf_t* frame);
// How long the listener waits for a new connection's whole request before it closes it.
extern int cas__first_read_ms;
int cas__dequeue_request(cas_request_t** request);
void cas__cleanup_request(cas_request_t* request);
int cas__start_dispatcher_thread();
int cas__thread_pool_init();
int cas__start_worker_threads();
// Counts of the pool (under its lock), for tests and the trace.
void cas__pool_counts(uint32_t* workers, uint32_t* idle);
// Wakes every thread that waits on a queue condition (shutdown).
void cas__queue_wake_all();
// Ends requests waiting in the queue (closes their sockets) and shuts down those in progress;
// queue lock held.
void cas__queue_drop_requests();
void cas__thread_cleanup(cas_thread_t* desc);

// ---- random generator ---------------------------------------------------------------------------

int cas__start_randseeder_thread();
void cas__random_generator(uint32_t n, uint8_t* buffer);

// ---- registry and server --------------------------------------------------------------------------

// A handler: the request record (the client's socket is in it), the request data, the reply
// data to fill (new buffer) and the reply header (its return code above all).
typedef void (*cas_handler_t)(cas_request_t* request, const cas_buf_t* in, cas_buf_t* out,
                              cas_xdata_t* reply);
struct cas_reqpair_t {
  uint32_t request;
  cas_handler_t handler;
};
struct cas_service_t {
  uint32_t service;
  uint32_t reserved;
  uint32_t count;
  cas_reqpair_t* pairs;
};

int cas__registry_init();
int cas__register_service(const cas_service_t* descriptor);
// 0 and the handler, 100 (2651-013) or 101 (2651-012); the result is also stored in the
// header's return code.
int cas__select_service_handler(cas_xdata_t* header, cas_handler_t* handler);
int cas__register_services();
int cas__register_cas();
int cas__register_hba();
int cas__make_unix_server();
// Returns when the shutdown stops it.
void cas__listen_for_requests();
// Makes the listener leave its wait (shutdown).
void cas__wake_listener();
// Serves one request on a worker: receive, dispatch, reply.
void cas__serve_request(cas_request_t* request);
extern int udsocket;
extern std::string udsfilename;

// ---- frame ------------------------------------------------------------------------------------------

// The daemon's main program; never returns normally.
int cas_main(int argc, char** argv);
int cas__create_directory(const char* path, mode_t mode);
int cas__check_socket_directories();
// Makes `path` a directory of the daemon's user and group 0 with exactly `mode`: created when
// missing (a non-directory of that name is removed first), its owner and mode repaired when
// not. 0 or 105.
int cas__secure_directory(const char* path, mode_t mode);
int cas__check_current_directory();
void cas__clean_client_udsockets();

// ---- host key files and trusted host list ---------------------------------------------------------

extern sec_thlcache_s cas__hba_thl_cache;
extern std::atomic<bool> cas__hba_thl_cache_ready;
int cas__setup_has();

// ---- error-log records ----------------------------------------------------------------------------

// The daemon's version text in its records.
extern const char* const cas__version;
