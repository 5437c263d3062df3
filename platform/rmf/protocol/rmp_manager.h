// The resource-manager end of the manager protocol: the lock that says the manager runs, the
// manager's own socket on which qord connects, the announcement on qord's server socket, the
// answer to qord's first notification (the shared-memory request), the attach of the segment
// qord makes, and the dispatch of every command record of qord's command messages to one
// handler per command code.
//
//   struct MyRm : rmp::Handler { void get_attributes(rmp::Endpoint&, const rmp::Request&) override;
//   }; MyRm h; rmp::Endpoint ep({"ZOV.TestRM", rm_id, /*wants_segment=*/true}, h); if (ep.open() !=
//   0) ...;          // lock + listen ep.announce();                    // qord may not run yet: it
//   connects when it starts ep.run();                         // until ep.stop()
//
// Threads: run() is the endpoint's loop; handlers are called on it. send() and after() may be
// called from any thread. Connections are accepted only from root (the peer's credentials).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rmf/protocol/rmp_codec.h"

namespace rmp {

// The default handlers answer an operation a class does not offer with kErrNotSupported
// (rmp_layout.h).

struct ManagerConfig {
  std::string name;            // the manager's name, as in the class database
  uint16_t rm_id = 0;          // its id in the class database (announced)
  bool wants_segment = false;  // ask qord for a shared-memory segment
};

// One command record for one of its targets (or for none when the message has no targets).
class Request {
 public:
  Request(const CommandMessage& m, const CommandRecord& r, const Target* t)
      : msg_(&m), rec_(&r), target_(t) {}
  const CommandMessage& message() const { return *msg_; }
  uint16_t code() const { return rec_->code; }
  uint32_t cmd_index() const { return rec_->index; }
  const Target* target() const { return target_; }
  uint16_t class_id() const { return target_ ? target_->class_id : 0; }
  // The record as a bounded view (its length word first).
  Msg record() const { return Msg(rec_->p, rec_->len); }
  // The header of a response to this request for this target.
  RspHead head(bool last, uint16_t code = 0) const;

  // Body decoders; each fails on a breach of the record's length.
  // u32 count at count_off, then count u32 words from first.
  bool ids(size_t count_off, size_t first, std::vector<uint32_t>& out) const;
  // u32 count at count_off, then count handles from first, `stride` bytes apart.
  bool handles(size_t count_off, size_t first, size_t stride,
               std::vector<qk_resource_handle_t>& out) const;
  // The NUL-terminated text at off.
  bool text(size_t off, std::string_view& out) const;
  // Value records: count at count_off, records from first; pointer values point into the data
  // block named at kRecDataOff / kRecDataLen. Values are new (free with cu_free_value_1).
  struct Value {
    uint32_t id;
    qk_data_type_t type;
    qk_value_t value;
  };
  bool values(size_t count_off, size_t first, std::vector<Value>& out) const;
  // The record's data block (all-ones offset: empty).
  bool data_block(std::span<const uint8_t>& out) const;

 private:
  const CommandMessage* msg_;
  const CommandRecord* rec_;
  const Target* target_;
};

class Endpoint;

// Handlers of one manager. Every command handler answers through ep.send() with a response
// built from req.head(); the last response for a target carries kRspLast. The defaults answer
// every target with kErrNotSupported (bind class: every class bound).
class Handler {
 public:
  virtual ~Handler() = default;
  // qord's client-id notification arrived on a new connection.
  virtual void connected(Endpoint&) {}
  // The connection ended (qord closed it, ended, or broke the stream).
  virtual void disconnected(Endpoint&) {}
  // qord named a segment (0x1002) and it was attached read-write at `base`.
  virtual void segment(Endpoint&, int /*shmid*/, uint8_t* /*base*/, size_t /*size*/) {}
  // 0x1003 from qord: kind 1 (stream error, value the code) or 2 (cluster status).
  virtual void error_notice(Endpoint&, uint32_t /*kind*/, uint32_t /*value*/) {}
  virtual void recovery_done(Endpoint&, uint16_t /*class_id*/) {}
  // Every message of every stream from qord, before it is acted on (a complete stream of
  // `count` messages starts with index 0).
  virtual void received(Endpoint&, const Msg&, uint32_t /*index*/, uint32_t /*count*/) {}
  // Bytes were read from the connection: the streams acted on until the next call were all
  // received before the first of them was acted on.
  virtual void input_read(Endpoint&) {}
  // A stream from qord that could not be decoded (the connection is closed after this).
  virtual void bad_stream(Endpoint&, const std::string& /*why*/) {}

  virtual void validate_handles(Endpoint&, const Request&);   // 0x4001
  virtual void bind_classes(Endpoint&, const Request&);       // 0x4002
  virtual void enumerate(Endpoint&, const Request&);          // 0x4006, 0x4007
  virtual void bind_resources(Endpoint&, const Request&);     // 0x400b
  virtual void unbind_resources(Endpoint&, const Request&);   // 0x400c
  virtual void define_resource(Endpoint&, const Request&);    // 0x400d
  virtual void undefine_resource(Endpoint&, const Request&);  // 0x400e
  virtual void refresh_config(Endpoint&, const Request&);     // 0x400f
  virtual void invoke_action(Endpoint&, const Request&);      // 0x4011
  virtual void get_attributes(Endpoint&, const Request&);     // 0x4013
  virtual void set_attributes(Endpoint&, const Request&);     // 0x4014
  virtual void online(Endpoint&, const Request&);             // 0x4015
  virtual void offline(Endpoint&, const Request&);            // 0x4016
  virtual void reset(Endpoint&, const Request&);              // 0x4017
  virtual void notify_on(Endpoint&, const Request&);          // 0x401e
  virtual void notify_off(Endpoint&, const Request&);         // 0x401f
  virtual void monitor_on(Endpoint&, const Request&);         // 0x4020
  virtual void monitor_off(Endpoint&, const Request&);        // 0x4021
  virtual void match_on(Endpoint&, const Request&);           // 0x4023
  virtual void match_off(Endpoint&, const Request&);          // 0x4024
  // Any other code.
  virtual void unknown(Endpoint&, const Request&);

  // The answer of the defaults: the response layout of the request's code with the error
  // on every entry (an empty list where the layout has entries).
  static std::vector<uint8_t> refuse(const Request& req, const ErrorRec& err);
};

// Calls the handler of the request's code.
void dispatch(Handler& h, Endpoint& ep, const Request& req);

class Endpoint {
 public:
  Endpoint(ManagerConfig cfg, Handler& h);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const ManagerConfig& config() const { return cfg_; }

  // Takes the manager's lock (write lock on the first 4 bytes of /var/qk/IW/lck/vk/RM<name>)
  // and opens /var/qk/IW/soc/vk/RM<name>.0 (mode 0600). Makes the two directories (0755) when
  // missing, and refuses directories that are not root's or are writable by others.
  // 0, EBUSY when another process holds the lock, EPERM for unsafe directories, else errno.
  int open();
  // Sends the announcement (0x2001 with the manager id) on /var/qk/IW/soc/vk/rmsrv and closes.
  // 0, or errno (ENOENT / ECONNREFUSED when qord does not run).
  int announce();
  // After a connection ends, announce again every `interval_ms` up to `tries` times, until
  // qord connects (default: 10 tries, 500 ms apart). 0 tries: never.
  void set_reannounce(int tries, int interval_ms);

  // The loop: accepts qord's connections, reads its streams, calls the handlers, writes the
  // queued messages (one stream per pass). Returns when stop() is called.
  void run();
  void stop();

  // Queues one complete message for qord (dropped when no connection). Thread-safe: from another
  // thread than the loop's, it is written at once when the loop is not writing, after whatever
  // was queued before it.
  void send(std::vector<uint8_t> msg);
  // Queues bytes to write as they are, outside any stream (tests of qord's parser).
  void send_raw(std::vector<uint8_t> bytes);
  // Waits until every message queued before the call was written to the connection (handed to
  // the kernel: qord reads it even if it is told to stop right after), for at most timeout_ms.
  // True when they were; false on the time-out, when the connection ended first (what was
  // queued is dropped with it), and on the loop's own thread, which writes only between waits.
  bool wait_written(int timeout_ms);
  // Runs fn on the loop after delay_ms. Thread-safe.
  void after(int delay_ms, std::function<void()> fn);

  bool connected() const;
  // The attached segment (null when none), its id (-1) and size.
  uint8_t* segment_base() const { return seg_base_; }
  int segment_id() const { return seg_id_; }
  size_t segment_size() const { return seg_size_; }
  // Asks qord for a new segment on the next connection (after 0x2009, say).
  void drop_segment();

  // Descriptors used by the loop (tests).
  int listen_fd() const { return listen_fd_; }

 private:
  struct Impl;
  void on_readable();
  void on_stream(std::span<const uint8_t> s);
  void wake();
  void close_conn();
  void flush();
  enum class WriteOut { kDone, kBlocked, kFailed };
  WriteOut write_out();
  void attach_segment(int shmid);

  ManagerConfig cfg_;
  Handler& h_;
  std::unique_ptr<Impl> impl_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint8_t* seg_base_ = nullptr;
  int seg_id_ = -1;
  size_t seg_size_ = 0;
};

// The daemon's cluster id as the header page carries it: the id of the current cluster of the
// common utilities, "IW" outside one.
std::string shm_cluster_id();

// Checks a segment's header page (at least one page). True when intact for this manager.
bool check_header_page(const uint8_t* page, size_t page_size, std::string_view cluster,
                       std::string_view manager);
// Writes the header page the daemon writes into a new segment.
void write_header_page(uint8_t* page, size_t page_size, std::string_view cluster,
                       std::string_view manager);

}  // namespace rmp
