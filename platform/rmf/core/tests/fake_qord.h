// A stand-in for qord in the framework's tests: connects to a manager's socket the way the
// daemon does, sends command messages built with the protocol codec and collects the answers
// and notifications the manager sends.
#pragma once

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/pmsg/pmsg.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "platform/rmf/protocol/rmp_manager.h"

namespace fakeqord {

using Bytes = std::vector<uint8_t>;

// One message copied out of a stream. It owns its bytes, and msg() builds a fresh view of them on
// each call, so a view must not outlive its Message. flags() and trk() read fields of the response
// header and mean something only when kind() is a response. u32() does not check off against the
// size.
struct Message {
  Bytes bytes;
  rmp::Msg msg() const { return rmp::Msg(bytes.data(), uint32_t(bytes.size())); }
  uint32_t kind() const { return msg().kind(); }
  uint16_t code() const { return msg().code(); }
  uint16_t flags() const { return qk::get_h16(bytes.data() + rmp::kRspFlags); }
  uint32_t trk() const { return qk::get_h32(bytes.data() + rmp::kRspTrkIndex); }
  uint32_t u32(size_t off) const { return qk::get_h32(bytes.data() + off); }
};

class Qord {
 public:
  explicit Qord(std::string manager) : manager_(std::move(manager)) {}
  ~Qord() {
    close();
    // System V segments outlive the process that made them, so the segment is removed here.
    // Attachments that still exist stay usable until they are detached.
    if (shmid_ >= 0) shmctl(shmid_, IPC_RMID, nullptr);
  }

  // Connects (retrying while the manager is not listening yet) and sends the client id.
  bool connect(int timeout_ms = 5000) {
    std::string path = qk::path(rmp::socket_path(manager_));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each attempt gets a new socket. The deadline is tested before an attempt, so a timeout of
      // 0 makes none.
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // The client id is the first message on the connection, ahead of anything a test sends.
        send_msgs({rmp::ntf_client_id()});
        return true;
      }
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Makes a segment with its header page and names it to the manager.
  int give_segment(size_t size = 64 * 1024) {
    shmid_ = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
    if (shmid_ < 0) return -1;
    void* p = shmat(shmid_, nullptr, 0);
    long page = sysconf(_SC_PAGESIZE);
    // The header page is complete before the id is sent below, so the manager never attaches to a
    // segment without one. It fills exactly the first page.
    rmp::write_header_page(static_cast<uint8_t*>(p), size_t(page), rmp::shm_cluster_id(), manager_);
    shmdt(p);
    send_msgs({rmp::ntf_segment_id(shmid_)});
    return shmid_;
  }
  // A value in the segment (read-only attachment, as qord reads it).
  uint64_t shm_u64(uint32_t off) const {
    // Attaches anew for each read. off counts from the start of the segment, header page included,
    // which is how monitor answers give it.
    void* p = shmat(shmid_, nullptr, SHM_RDONLY);
    uint64_t v;
    std::memcpy(&v, static_cast<uint8_t*>(p) + off, 8);
    shmdt(p);
    return v;
  }

  void send_msgs(std::vector<Bytes> msgs) { send_streams({std::move(msgs)}); }
  // Streams of messages in one write, as qord writes those of several passes in a burst.
  void send_streams(std::vector<std::vector<Bytes>> streams) {
    // Each inner list becomes a stream with its own head, and all are joined in one buffer so that
    // they can leave in a single write.
    Bytes s;
    for (auto& msgs : streams) {
      rmp::StreamBuilder b;
      for (auto& m : msgs) b.add(std::move(m));
      Bytes one = b.take();
      s.insert(s.end(), one.begin(), one.end());
    }
    size_t done = 0;
    // A partial write goes on from where it stopped. A failed one ends the loop silently, and the
    // caller notices it by the answer that does not come.
    while (done < s.size()) {
      ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
      if (n <= 0) return;
      done += size_t(n);
    }
  }

  // One command record for a class (index 0) or a resource (index > 0) target.
  uint32_t command(uint16_t class_id, uint32_t rsrc_index, Bytes record) {
    // The result is the tracking index to hand to response().
    uint32_t trk = 0;
    send_msgs({command_message(class_id, rsrc_index, std::move(record), &trk)});
    return trk;
  }
  // The message of such a command, not sent; its tracking index through *trk.
  Bytes command_message(uint16_t class_id, uint32_t rsrc_index, Bytes record, uint32_t* trk) {
    rmp::Target t;
    // Index 0 selects the class, so 0 can never name a resource here.
    t.kind = rsrc_index ? rmp::kTgtResource : rmp::kTgtClass;
    t.class_id = class_id;
    t.rsrc_index = rsrc_index;
    *trk = ++trk_;
    std::vector<Bytes> recs{std::move(record)};
    return rmp::build_command(*trk, locale(), std::span<const rmp::Target>(&t, 1), recs);
  }
  // Manager commands all carry tracking index 0, so their answer is fetched with response(0), and
  // two of them in flight could not be told apart.
  uint32_t manager_command(Bytes record) {
    rmp::Target t;
    t.kind = rmp::kTgtManager;
    std::vector<Bytes> recs{std::move(record)};
    send_msgs({rmp::build_command(0, locale(), std::span<const rmp::Target>(&t, 1), recs)});
    return 0;
  }

  // Reads messages until pred finds one (returned) or the time is up (empty message).
  template <class P>
  Message wait_for(P pred, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // The inbox is searched before the socket is read, so a message that came in during an
      // earlier wait is still found. After each stream the search starts over from the oldest
      // message: pred can see the same message several times and must allow for it. Messages it
      // rejects stay in order for later calls.
      for (size_t i = 0; i < inbox_.size(); ++i)
        if (pred(inbox_[i])) {
          Message m = std::move(inbox_[i]);
          inbox_.erase(inbox_.begin() + ptrdiff_t(i));
          return m;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // An empty message can also come before the time is up, when the connection ends or a stream
      // is malformed.
      if (left <= 0 || !read_stream(int(left))) return Message{};
    }
  }
  Message response(uint32_t trk, int timeout_ms = 5000) {
    return wait_for(
        [&](const Message& m) {
          // kind() is tested first because the other two fields exist only in responses. A part
          // without kRspLast is not returned and stays in the inbox.
          return m.kind() == rmp::kKindResponse && m.trk() == trk && (m.flags() & rmp::kRspLast);
        },
        timeout_ms);
  }
  Message notification(uint16_t code, int timeout_ms = 5000) {
    return wait_for(
        [&](const Message& m) { return m.kind() == rmp::kKindNotify && m.code() == code; },
        timeout_ms);
  }
  // Reads whatever arrives within ms and counts the notifications of a code.
  int count_notifications(uint16_t code, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      // Reads for the whole of ms even if a match came early, since a test for zero notifications
      // needs the full quiet period.
      if (left <= 0 || !read_stream(int(left))) break;
    }
    int n = 0;
    // Matches that were in the inbox before the call count too. They are removed, so the next
    // count starts from none; everything else is kept.
    for (auto it = inbox_.begin(); it != inbox_.end();)
      if (it->kind() == rmp::kKindNotify && it->code() == code) {
        ++n;
        it = inbox_.erase(it);
      } else {
        ++it;
      }
    return n;
  }

  std::vector<Message>& inbox() { return inbox_; }

  template <class P>
  static bool wait_until(P pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look after the deadline catches a condition that came true during the final sleep,
    // and gives ms = 0 one test.
    return pred();
  }

 private:
  std::span<const uint8_t> locale() {
    // Built on first use and kept. If the locale cannot be had, the span is empty and the next
    // command tries again. The span points into locale_, so it must not outlive this object.
    if (locale_.empty()) {
      cu_locale_info_t* li = nullptr;
      if (cu_get_locale_info_1(&li) == 0 && li) {
        uint32_t size = 0;
        if (qk_pmsg_size_locale_info_1(li, &size) == 0) {
          locale_.resize(size);
          qk_pmsg_build_locale_info_1(li, locale_.data(), size);
        }
        cu_rel_locale_info_1(li);
      }
    }
    return locale_;
  }

  bool read_exact(uint8_t* p, size_t n, int timeout_ms) {
    size_t done = 0;
    while (done < n) {
      pollfd pf{fd_, POLLIN, 0};
      // The timeout applies to each wait for more bytes, not to the whole read, so data that
      // trickles in can take longer than timeout_ms in total.
      if (poll(&pf, 1, timeout_ms) <= 0) return false;
      ssize_t r = ::read(fd_, p + done, n - done);
      if (r <= 0) return false;
      done += size_t(r);
    }
    return true;
  }
  bool read_stream(int timeout_ms) {
    if (fd_ < 0) return false;
    uint8_t h[16];
    if (!read_exact(h, 16, timeout_ms)) return false;
    uint32_t total = qk::get_h32(h);
    // Checked before the buffer is made. The total includes the 16 bytes already read, so a total
    // of 40 leaves 24 to read, while one below 16 would wrap around in the subtraction below.
    if (total < 16 || total > rmp::kMaxStream) return false;
    Bytes s(total);
    std::memcpy(s.data(), h, 16);
    // Once the head is in, the rest gets its own 5 seconds, however little the caller has left.
    // Giving up halfway would make the next read take body bytes for a head.
    if (!read_exact(s.data() + 16, total - 16, 5000)) return false;
    rmp::StreamHead hd;
    if (!rmp::stream_head(s.data(), total, hd)) return false;
    for (uint32_t i = 0; i < hd.count; ++i) {
      rmp::Msg m;
      if (rmp::stream_message(s.data(), hd, i, rmp::kFromManager, m) != rmp::kStreamOk)
        return false;
      // Copied, because the view points into s, which ends with this call. Messages queued before
      // a bad one in the same stream stay in the inbox.
      inbox_.push_back(Message{Bytes(m.data(), m.data() + m.size())});
    }
    return true;
  }

  std::string manager_;
  int fd_ = -1;
  int shmid_ = -1;
  // The last tracking index given out. It is raised before use, so the first command carries 101,
  // clear of the 0 of manager commands.
  uint32_t trk_ = 100;
  Bytes locale_;
  // Messages read but not yet claimed by a wait or a count, oldest first.
  std::vector<Message> inbox_;
};

// ---- records the daemon's formatter builds ----------------------------------------------------

// A record with value records (define 0x400d, set 0x4014) and their data block.
struct Val {
  uint32_t id;
  qk_data_type_t type;
  qk_value_t value;
};
// Lays out the fixed part, the value records, padding to 8, the data block and padding to 8 again.
// The header fields are filled in last, when the sizes are known.
inline Bytes values_record(uint16_t code, const std::vector<Val>& vals) {
  size_t count_at = code == rmp::kCmdDefine ? rmp::kDefCount : rmp::kSetCount;
  size_t first = code == rmp::kCmdDefine ? rmp::kDefValues : rmp::kSetValues;
  rmp::ValueRegion region;
  Bytes recs(rmp::kValueSize * vals.size());
  for (size_t i = 0; i < vals.size(); ++i) {
    uint8_t slot[8] = {};
    region.add(vals[i].type, vals[i].value, slot);
    rmp::put_value_rec(recs.data() + rmp::kValueSize * i, vals[i].id, uint32_t(vals[i].type), slot);
  }
  qk::Writer w;
  w.zeros(first);
  w.bytes(recs.data(), recs.size());
  w.align(8);
  // Taken after the padding: records that end at byte 52 put the data at 56. The offset counts
  // from the start of the record.
  uint32_t data_off = uint32_t(w.size());
  w.bytes(region.bytes().data(), region.size());
  w.align(8);
  qk::put_h32(w.at(rmp::kRecLength), uint32_t(w.size()));
  qk::put_h16(w.at(rmp::kRecCode), code);
  // Without data the offset is kNone, not the place where data would have begun.
  qk::put_h32(w.at(rmp::kRecDataOff), region.size() ? data_off : rmp::kNone);
  qk::put_h32(w.at(rmp::kRecDataLen), uint32_t(region.size()));
  qk::put_h32(w.at(count_at), uint32_t(vals.size()));
  if (code == rmp::kCmdDefine) qk::put_h32(w.at(rmp::kDefType), 11);
  return w.take();
}

// The single handle lies in the fixed part, so the record has no data block and its data offset is
// kNone.
inline Bytes undefine_record(const qk_resource_handle_t& h) {
  qk::Writer w;
  w.zeros(rmp::kUndefData);
  qk::put_h32(w.at(rmp::kRecLength), uint32_t(w.size()));
  qk::put_h16(w.at(rmp::kRecCode), rmp::kCmdUndefine);
  qk::put_h32(w.at(rmp::kRecDataOff), rmp::kNone);
  qk::put_h32(w.at(rmp::kUndefType), 11);
  qk::put_h32(w.at(rmp::kUndefCount), 1);
  rmp::put_handle(w.at(rmp::kUndefHandle), h);
  return w.take();
}

inline Bytes validate_record(const std::vector<qk_resource_handle_t>& hs) {
  qk::Writer w;
  w.zeros(rmp::kValHandles + rmp::kHandleSize * hs.size());
  w.align(8);
  // Set after the alignment, so the length includes the padding while the count below gives the
  // real number of handles.
  qk::put_h32(w.at(rmp::kRecLength), uint32_t(w.size()));
  qk::put_h16(w.at(rmp::kRecCode), rmp::kCmdValidate);
  qk::put_h32(w.at(rmp::kValCount), uint32_t(hs.size()));
  for (size_t i = 0; i < hs.size(); ++i)
    rmp::put_handle(w.at(rmp::kValHandles + rmp::kHandleSize * i), hs[i]);
  return w.take();
}

// ---- reading answers ---------------------------------------------------------------------------

// The error code of entry i of a response with entries {.., error offset at err_at} of `size`
// bytes from `first` (0 when none).
inline uint32_t entry_error(const Message& m, size_t first, size_t size, size_t err_at, size_t i) {
  uint32_t code = 0;
  // The entry holds the offset of an error, not its code. With first 24, size 16, err_at 8 and i
  // 2, the offset is read at 24 + 32 + 8 = 64.
  rmp::error_code_at(m.msg(), m.u32(first + size * i + err_at), code);
  return code;
}

// A value entry of a 0x4013 / 0x401e / 0x4020 answer.
struct Entry {
  // value stays zeroed when error is not 0. Strings and other pointer values are for the caller to
  // release with cu_free_value_1. shm_off and flags are filled from monitor answers only.
  uint32_t id, type, error;
  qk_value_t value;
  uint32_t shm_off = 0;
  uint16_t flags = 0;
};
inline std::vector<Entry> value_entries(const Message& m) {
  std::vector<Entry> out;
  // Monitor answers have an entry layout of their own. The other two kinds share one entry layout
  // and differ in where the count and the data offset stand.
  bool mon = m.code() == rmp::kCmdMonitorOn;
  bool get = m.code() == rmp::kCmdGetPattr;
  size_t count_at = mon ? rmp::kMonRspCount : get ? rmp::kGetRspCount : rmp::kPnRspCount;
  size_t first = mon ? rmp::kMonRspEntries : rmp::kGetRspEntries;
  size_t size = mon ? rmp::kMonRspEntrySize : rmp::kGetRspEntrySize;
  size_t vat = mon ? rmp::kMonRspValue : 0;
  size_t eat = mon ? rmp::kMonRspErr : rmp::kGetRspErr;
  uint32_t data = m.u32(mon ? rmp::kMonRspData : get ? rmp::kGetRspData : rmp::kPnRspData);
  uint32_t n = m.u32(count_at);
  for (uint32_t i = 0; i < n; ++i) {
    Entry e{};
    size_t at = first + size * i;
    rmp::ValueView vv;
    rmp::get_value_rec(m.msg(), at + vat, vv);
    e.id = vv.id;
    e.type = vv.type;
    e.error = entry_error(m, first, size, eat, i);
    // An entry with an error has no value to parse. The length passed is all that follows data up
    // to the end of the message.
    if (e.error == 0) rmp::parse_value(m.msg(), vv, data, uint32_t(m.bytes.size()) - data, e.value);
    if (mon) {
      e.shm_off = m.u32(at + rmp::kMonRspShmOff);
      e.flags = qk::get_h16(m.bytes.data() + at + rmp::kMonRspFlags);
    }
    out.push_back(e);
  }
  return out;
}

// The {id, error} entries of a 0x4014 / 0x401f / 0x4021 answer.
inline std::vector<std::pair<uint32_t, uint32_t>> id_entries(const Message& m) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  uint32_t n = m.u32(rmp::kIdRspCount);
  for (uint32_t i = 0; i < n; ++i)
    out.push_back({m.u32(rmp::kIdRspEntries + rmp::kIdRspEntrySize * i),
                   entry_error(m, rmp::kIdRspEntries, rmp::kIdRspEntrySize, rmp::kIdRspErr, i)});
  return out;
}

// The values of a 0x2004 / 0x2005 notification.
inline std::vector<Entry> notified_values(const Message& m) {
  std::vector<Entry> out;
  uint32_t data = m.u32(rmp::kAttrNtfData);
  uint32_t n = m.u32(rmp::kAttrNtfCount);
  for (uint32_t i = 0; i < n; ++i) {
    Entry e{};
    rmp::ValueView vv;
    rmp::get_value_rec(m.msg(), rmp::kAttrNtfValues + rmp::kValueSize * i, vv);
    e.id = vv.id;
    e.type = vv.type;
    rmp::parse_value(m.msg(), vv, data, uint32_t(m.bytes.size()) - data, e.value);
    out.push_back(e);
  }
  return out;
}

}  // namespace fakeqord
