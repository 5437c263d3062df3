// Inner parts of the trace library, shared by its sources and its tests.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tr/tr.h"
#include "platform/tr/tr_file.h"

namespace qk::tr {

// ---- level specifications -------------------------------------------------------------------

// One item of a specification. level -1: the category's default level.
struct Rule {
  std::string component;  // an id or "*"
  std::string category;   // a name or "*"
  int level = -1;
};

// Parses a whole specification into rules (appended to `out` only on success). TR_OK or
// TR_ESPEC.
int parse_spec(std::string_view spec, std::vector<Rule>& out);

// True when a valid component id: 1 to 4 characters, none of ":,=*" nor blanks or controls.
bool valid_component_id(std::string_view id);

// ---- the ring file -----------------------------------------------------------------------------

// The ring's lock. Its holders run for well under a microsecond, so waiters spin a little
// before they give the processor away; many tracing threads then do not queue up in the
// kernel behind each other.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (spins++ < 200) {
          __builtin_ia32_pause();
        } else {
          sched_yield();
        }
      }
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// The process's trace file. Every call takes the ring's own lock.
class Ring {
 public:
  Ring();
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The file and size for the next record (resolved path). A change takes effect at the
  // next append. The file is made again when it goes, but never a node root that went:
  // `root` (the process's root when the path was resolved, "" for none) is the node, and a
  // node whose root was removed has ended.
  void configure(const std::string& path, uint32_t size, const std::string& root = {});
  // Writes one encoded record: `rec` holds `len` bytes (a multiple of 4, at least the record
  // header) whose length, sequence and time fields the ring fills in. Returns TR_OK (also
  // when the record had to be dropped for a reader) or TR_EFILE.
  int append(uint8_t* rec, uint32_t len);
  // Unmaps the file (the next append opens it again).
  void close();

  // Records dropped because a reader held the ring, since the ring was made.
  uint64_t dropped() const;
  // Records dropped because no trace file could be made or kept (a full file system), since
  // the ring was made. The file is tried again a moment later.
  uint64_t unfiled() const;

  // fork: the prepare handler takes the lock, parent and child release it. The header goes
  // on naming the parent: a child that only runs up to an exec must not make the parent's
  // trace read as its own. A child names itself at its first record once its parent has gone
  // (a daemon that went to the background goes on in the child).
  void fork_prepare();
  void fork_parent();
  void fork_child();

  // Test hooks: how long a reader may hold the ring before the writer goes on without it.
  void set_reader_patience_ms(int ms);
  // How often the writer looks whether the file at its path is still the one it maps.
  void set_recheck_ms(int ms);

 private:
  struct Region {
    bool ok = false;       // writable
    bool corrupt = false;  // a slot header is not valid
    uint32_t end = 0;      // end of the last slot touched
  };
  bool ensure_open_locked();
  bool adopt_existing_locked(const std::string& path, uint32_t size);
  bool create_new_locked(const std::string& path, uint32_t size);
  static bool reserve_blocks(int fd, uint32_t size);
  void reset_ring_locked();
  void write_header_identity_locked();
  int append_locked(uint8_t* rec, uint32_t len);
  bool place_locked(uint8_t* rec, uint32_t len, bool honor_reader, uint32_t rsw);
  Region check_region_locked(uint32_t from, uint32_t to, bool honor, uint32_t rsw) const;
  bool slot_unread_locked(uint32_t off, const SlotHeader& h, uint32_t rsw) const;
  void write_filler_locked(uint32_t off, uint32_t len);
  bool reader_alive_locked(int64_t now);
  void unmap_locked();
  void start_record_locked();

  mutable SpinLock mu_;
  std::string want_path_;
  std::string want_root_;
  uint32_t want_size_ = 0;
  std::string path_;  // path of the mapping
  uint8_t* map_ = nullptr;
  uint32_t size_ = 0;
  uint32_t area_ = 0;
  uint32_t w_ = 0;          // write offset (also in the header)
  uint64_t ino_ = 0;        // the file mapped
  int64_t checked_at_ = 0;  // wall-clock ns of the last look at the path
  pid_t forked_from_ = 0;   // in a forked child: the parent the header still names
  pid_t forking_pid_ = 0;   // the pid of the process that forks, taken before the fork
  uint32_t next_seq_ = 0;
  uint64_t dropped_total_ = 0;
  uint64_t dropped_pending_ = 0;
  uint64_t unfiled_ = 0;
  uint64_t unfiled_pending_ = 0;  // not yet told in the ring
  int64_t retry_after_ns_ = 0;  // a file that could not be made is tried again after this
  // Reader handshake state.
  bool frozen_ = false;
  int64_t frozen_since_ = 0;
  bool blocked_ = false;
  uint32_t blocked_rsw_ = 0;
  int64_t blocked_since_ = 0;
  int64_t alive_checked_at_ = 0;
  bool alive_cached_ = false;
  int64_t patience_ns_ = 1000000000;
  int64_t recheck_ns_ = 1000000000;
};

// ---- the library ------------------------------------------------------------------------------

struct Category {
  int index;
  std::string name;
  int default_level;
};

struct Component {
  std::string id;
  uint8_t* levels = nullptr;
  std::vector<Category> categories;
};

class Library {
 public:
  Library();  // reads the environment

  int register_component(const char* id, uint8_t* levels, const tr_category_t* cats, int n);
  int unregister_component(const char* id);
  int set_levels(const char* spec);
  int get_level(const char* id, const char* category);
  int set_filename(const char* path);
  std::string filename();
  int set_size(uint32_t bytes);
  uint32_t size() const;
  bool on() const { return on_; }
  // Largest record the ring takes (a quarter of the record area, at most 1 MiB).
  uint32_t max_record() const;
  Ring& ring() { return ring_; }

 private:
  void recompute_locked(Component& c);
  void recompute_all_locked();
  void push_rules_locked(std::vector<Rule>& list, const std::vector<Rule>& add);
  std::string effective_path_locked() const;
  uint32_t effective_size_locked() const;
  void configure_ring_locked();

  mutable std::mutex mu_;
  std::vector<Component> components_;
  std::vector<Rule> code_rules_;
  std::vector<Rule> env_rules_;
  bool on_ = true;
  std::string code_path_;  // resolved
  std::string env_path_;   // resolved
  uint32_t code_size_ = 0;
  uint32_t env_size_ = 0;
  std::atomic<uint32_t> size_in_use_{0};
  Ring ring_;
};

// The process's library (made at the first call; reads the environment then).
Library& library();

// Forgets every component, rule and setting, unmaps the file and reads the environment again.
// Only for tests; no other thread may use the library meanwhile.
void reset_for_tests();

// Default file when neither the code nor the environment names one, and default size.
inline constexpr uint32_t kDefaultSize = 0x100000;
inline constexpr uint32_t kMinSize = 4096;
inline constexpr uint32_t kMaxSize = 1u << 30;

// The calling thread's id as the records carry it.
uint32_t thread_id();

}  // namespace qk::tr
