// The client library: connection, session set-up, framing and protection, command groups.
#include "platform/vk/vk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/sec/sec.h"
#include "platform/vk/vk_raw.h"
#include "platform/vk/vk_rec.h"
#include "platform/vk/vk_rsp_block.h"

namespace {

constexpr uint32_t kSessionMagic = 0x564B5353;  // "VKSS"
constexpr uint32_t kGroupMagic = 0x564B4752;    // "VKGR"
constexpr uint32_t kRspMagic = 0x564B5253;      // "VKRS"
constexpr uint32_t kMaxResponse = 64u << 20;
const char kServerPath[] = "/var/qk/IW/soc/vk/clsrv";

std::atomic<uint32_t> socket_counter{0};

// Sets the thread's current error with a default text and returns the code.
int fail(int code, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  cu_set_error_1(code, nullptr, nullptr, 0, 0, "%1$s", buf);
  return code;
}

}  // namespace

struct vk_session {
  uint32_t magic = kSessionMagic;
  std::recursive_mutex mu;
  int fd = -1;
  bool remote = false;
  std::string bound;  // the client socket's name, unlinked at the end
  sec_context_t ctx = nullptr;
  uint32_t version = 0;
  uint8_t header_version = qorp::kVersionImplicit;
  bool protect = false;
  uint32_t req_seq = 0;
  uint32_t rsp_seq = 0;
  uint32_t next_id = 0;
  int timeout_ms = 60000;
  bool broken = false;
  // The session-information command whose answer is still to be read (0: none). Its answer
  // is read before anything else that comes from the daemon.
  uint32_t info_pending = 0;
  // What has been read from the daemon and not taken yet (from `in_at` on): an answer is read
  // with what follows it in the same read, and the next read takes the rest from here.
  std::unique_ptr<uint8_t[]> in;
  size_t in_cap = 0, in_at = 0, in_end = 0;
  void* user = nullptr;
};

struct vk_cmd_grp {
  uint32_t magic = kGroupMagic;
  vk_session* s;
  uint32_t opts;
  struct item {
    vkrec::Bytes rec;
    vk_response_t** out;
    uint32_t* count;
    void (*on_done)(void* arg, vk_response_t* rsps, uint32_t count) = nullptr;
    void* arg = nullptr;
    uint32_t id = 0;
    std::vector<vkrec::Bytes> got;
    bool done = false;
  };
  std::vector<item> items;
};

namespace {

struct rsp_array_head {
  uint32_t magic;
  uint32_t count;
  uint64_t pad;
};
static_assert(sizeof(rsp_array_head) == 16);

char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

// An array of responses in one allocation behind a small head; record copies and texts are
// their own allocations.
vk_response_t* make_array(const std::vector<vkrec::Bytes>& recs) {
  size_t bytes = sizeof(rsp_array_head) + sizeof(vk_response_t) * (recs.empty() ? 1 : recs.size());
  auto* h = static_cast<rsp_array_head*>(std::calloc(1, bytes));
  if (!h) return nullptr;
  h->magic = kRspMagic;
  h->count = uint32_t(recs.size());
  auto* a = reinterpret_cast<vk_response_t*>(h + 1);
  for (size_t i = 0; i < recs.size(); ++i) {
    vkrec::Response r{recs[i].data(), uint32_t(recs[i].size())};
    vk_response_t& o = a[i];
    auto* copy = static_cast<uint8_t*>(std::malloc(recs[i].size()));
    if (copy) std::memcpy(copy, recs[i].data(), recs[i].size());
    o.vk_record = copy;
    o.vk_length = copy ? uint32_t(recs[i].size()) : 0;
    o.vk_code = r.code();
    o.vk_cmd_id = r.id();
    o.vk_complete = r.complete();
    o.vk_reg_id = r.u32(qorp::kRspRegId);
    o.vk_error.vk_errnum = int32_t(r.error());
    std::string msg;
    if (r.message(&msg) && !msg.empty()) o.vk_error.vk_error_msg = strdup(msg.c_str());
    o.vk_error.vk_ffdc_id = dup_or_null(r.str(qorp::kRspFfdc));
  }
  return a;
}

bool wait_fd(int fd, short events, int timeout_ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

size_t buffered(const vk_session* s) { return s->in_end - s->in_at; }

// Room for the next read after what the session's input holds.
int fill_space(vk_session* s) {
  constexpr size_t kChunk = 64 * 1024;
  size_t left = buffered(s);
  if (s->in_at > 0) {
    if (left) std::memmove(s->in.get(), s->in.get() + s->in_at, left);
    s->in_at = 0;
    s->in_end = left;
  }
  if (s->in_cap < left + kChunk) {
    size_t cap = left + kChunk;
    std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[cap]);
    if (!bigger) return VK_ENOMEM;
    if (left) std::memcpy(bigger.get(), s->in.get(), left);
    s->in = std::move(bigger);
    s->in_cap = cap;
  }
  return 0;
}

// Reads what the daemon has sent into the session's input, waiting up to timeout_ms for the
// first byte; with `ready` (the descriptor was just seen readable), one read without a wait,
// which finds nothing when another thread took the input first. 0, VK_ECONNLOST, VK_ETIMEDOUT.
int fill(vk_session* s, int timeout_ms, bool ready = false) {
  if (int rc = fill_space(s)) return rc;
  // The wait comes first: an answer waited for has not come yet when its wait starts.
  for (;;) {
    if (!ready && !wait_fd(s->fd, POLLIN, timeout_ms)) return VK_ETIMEDOUT;
    ssize_t r = ::recv(s->fd, s->in.get() + s->in_end, s->in_cap - s->in_end, MSG_DONTWAIT);
    if (r > 0) {
      s->in_end += size_t(r);
      return 0;
    }
    if (r == 0) return VK_ECONNLOST;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return VK_ECONNLOST;
    if (ready) return VK_ETIMEDOUT;
  }
}

int write_all(vk_session* s, std::vector<struct iovec> v) {
  size_t idx = 0;
  while (idx < v.size()) {
    struct msghdr m {};
    m.msg_iov = v.data() + idx;
    m.msg_iovlen = v.size() - idx;
    ssize_t w = sendmsg(s->fd, &m, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        wait_fd(s->fd, POLLOUT, s->timeout_ms);
        continue;
      }
      return VK_ECONNLOST;
    }
    size_t left = size_t(w);
    while (idx < v.size() && left >= v[idx].iov_len) left -= v[idx++].iov_len;
    if (idx < v.size()) {
      v[idx].iov_base = static_cast<uint8_t*>(v[idx].iov_base) + left;
      v[idx].iov_len -= left;
    }
  }
  return 0;
}

// The port of the service "qor": /etc/services under the path root first, then the system's.
// Read with the C library's streams: the command that links this library then carries none of
// the C++ stream and locale machinery, which is most of its size and of its start.
int service_port() {
  if (FILE* f = std::fopen(qk::path("/etc/services").c_str(), "re")) {
    char* line = nullptr;
    size_t cap = 0;
    int found = -1;
    while (found < 0 && getline(&line, &cap, f) >= 0) {
      char* save = nullptr;
      const char* name = strtok_r(line, " \t\r\n", &save);
      const char* port = name ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
      if (!port || std::strcmp(name, "qor") != 0) continue;
      const char* slash = std::strchr(port, '/');
      if (!slash || std::strcmp(slash + 1, "tcp") != 0) continue;
      found = std::atoi(port);
    }
    std::free(line);
    std::fclose(f);
    if (found >= 0) return found;
  }
  struct servent se {};
  struct servent* res = nullptr;
  char buf[1024];
  if (getservbyname_r("qor", "tcp", &se, buf, sizeof buf, &res) == 0 && res)
    return ntohs(uint16_t(res->s_port));
  return -1;
}

int connect_local(vk_session* s) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(VK_ENOSESSION, "A socket could not be made: %s.", std::strerror(errno));
  // The client's own socket name lets the daemon clean up after clients that died.
  std::string name =
      qk::path("/tmp/.qk_vk_" + std::to_string(getpid()) + "_" + std::to_string(socket_counter++));
  struct sockaddr_un me {};
  me.sun_family = AF_UNIX;
  if (name.size() < sizeof me.sun_path) {
    std::memcpy(me.sun_path, name.c_str(), name.size() + 1);
    unlink(name.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) s->bound = name;
  }
  std::string path = qk::path(kServerPath);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    close(fd);
    return fail(VK_ENOSESSION, "The daemon's socket path %s is too long.", path.c_str());
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(fd);
    if (!s->bound.empty()) unlink(s->bound.c_str());
    s->bound.clear();
    return fail(VK_ENOSESSION, "The daemon's socket %s could not be reached: %s.", path.c_str(),
                std::strerror(err));
  }
  s->fd = fd;
  return 0;
}

int connect_remote(vk_session* s, const std::string& target) {
  std::string host = target;
  int port = -1;
  size_t colon = target.rfind(':');
  if (colon != std::string::npos) {
    host = target.substr(0, colon);
    port = std::atoi(target.c_str() + colon + 1);
  }
  if (port <= 0) port = service_port();
  if (port <= 0 || port > 65535) return fail(VK_ENOSESSION, "The service qor/tcp is not known.");
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return fail(VK_ENOSESSION, "The host %s is not known.", host.c_str());
  // The connect waits no longer than an answer would: a node that drops the connection
  // request must not hold the caller for the kernel's own retry time.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int rc = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
  int err = errno;
  freeaddrinfo(res);
  if (rc != 0 && fd >= 0 && err == EINPROGRESS) {
    if (!wait_fd(fd, POLLOUT, s->timeout_ms)) {
      err = ETIMEDOUT;
    } else {
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) rc = 0;
    }
  }
  if (rc == 0) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      rc = -1;
      err = errno;
    }
  }
  if (rc != 0) {
    if (fd >= 0) close(fd);
    return fail(VK_ENOSESSION, "The daemon on %s could not be reached: %s.", target.c_str(),
                std::strerror(err));
  }
  s->fd = fd;
  s->remote = true;
  return 0;
}

uint32_t next_seq_of(vk_session* s) {
  s->req_seq = s->req_seq == 0xFFFFFFFF ? 1 : s->req_seq + 1;
  return s->req_seq;
}

int send_msg(vk_session* s, const uint8_t* msg, uint32_t len) {
  if (s->fd < 0 || s->broken) return fail(VK_EBADSESSION, "the session has failed");
  if (!s->protect) return write_all(s, {{const_cast<uint8_t*>(msg), len}});
  uint32_t hlen = qk::get_h32(msg + qorp::kHdrLen);
  if (hlen > len) return fail(VK_EINVAL, "message header longer than the message");
  sec_buffer_t s1{}, s2{};
  struct iovec h = {const_cast<uint8_t*>(msg), qorp::kHdrMin};
  struct iovec b = {const_cast<uint8_t*>(msg) + hlen, len - hlen};
  if (sec_sign_message(s->ctx, &h, 1, &s1) != 0 || sec_sign_message(s->ctx, &b, 1, &s2) != 0) {
    sec_release_buffer(&s1);
    sec_release_buffer(&s2);
    return fail(VK_EPROTO, "cannot sign the message");
  }
  uint8_t head1[4] = {qorp::kSigMarker, 0, 0, qorp::kSig1Tag};
  uint8_t head2[4] = {qorp::kSigMarker, 0, 0, qorp::kSig2Tag};
  qk::put_be16(head1 + 1, uint16_t(s1.length));
  qk::put_be16(head2 + 1, uint16_t(s2.length));
  int rc = write_all(s, {{head1, 4},
                         {s1.value, s1.length},
                         {head2, 4},
                         {s2.value, s2.length},
                         {const_cast<uint8_t*>(msg), len}});
  sec_release_buffer(&s1);
  sec_release_buffer(&s2);
  return rc;
}

int take_info_answer(vk_session* s);

int recv_msg(vk_session* s, std::vector<uint8_t>* out, int timeout_ms) {
  if (s->fd < 0 || s->broken) return fail(VK_EBADSESSION, "the session has failed");
  if (int rc = take_info_answer(s)) return rc;
  // Each frame is taken from the session's input, which reads what has arrived (up to 64 KiB
  // at a time) whenever it holds less than the next piece.
  auto take = [&](uint8_t* to, size_t n) -> int {
    while (buffered(s) < n)
      if (int rc = fill(s, timeout_ms)) return rc;
    std::memcpy(to, s->in.get() + s->in_at, n);
    s->in_at += n;
    return 0;
  };
  std::vector<uint8_t> sig1, sig2;
  int rc;
  if (s->protect) {
    uint8_t head[4];
    if ((rc = take(head, 4))) return rc;
    uint16_t l1 = qk::get_be16(head + 1);
    if (head[0] != qorp::kSigMarker || head[3] != qorp::kSig1Tag || l1 > qorp::kSigMax)
      return fail(VK_EPROTO, "bad signature block");
    sig1.resize(l1);
    if ((rc = take(sig1.data(), l1)) || (rc = take(head, 4))) return rc;
    uint16_t l2 = qk::get_be16(head + 1);
    if (head[0] != qorp::kSigMarker || head[3] != qorp::kSig2Tag || l2 > qorp::kSigMax)
      return fail(VK_EPROTO, "bad signature block");
    sig2.resize(l2);
    if ((rc = take(sig2.data(), l2))) return rc;
  }
  std::vector<uint8_t>& m = *out;
  m.resize(qorp::kHdrMin);
  if ((rc = take(m.data(), qorp::kHdrMin))) return rc;
  if (s->protect) {
    struct iovec h = {m.data(), qorp::kHdrMin};
    if (sec_verify_message(s->ctx, &h, 1, sig1.data(), uint32_t(sig1.size())) != 0)
      return fail(VK_EPROTO, "the daemon's message does not verify");
  }
  if ((m[qorp::kHdrOrder] & 3) != qorp::kOrderLittle || !qk::host_is_little())
    return fail(VK_EPROTO, "a message in another byte order");
  uint32_t total = qk::get_h32(m.data());
  if (total < qorp::kHdrMin || total > kMaxResponse) return fail(VK_EPROTO, "bad message length");
  m.resize(total);
  if ((rc = take(m.data() + qorp::kHdrMin, total - qorp::kHdrMin))) return rc;
  uint32_t hlen = qk::get_h32(m.data() + qorp::kHdrLen);
  if (s->protect) {
    if (hlen > total) return fail(VK_EPROTO, "bad header length");
    struct iovec b = {m.data() + hlen, total - hlen};
    if (sec_verify_message(s->ctx, &b, 1, sig2.data(), uint32_t(sig2.size())) != 0)
      return fail(VK_EPROTO, "the daemon's message does not verify");
  }
  uint32_t want = s->rsp_seq == 0xFFFFFFFF ? 1 : s->rsp_seq + 1;
  if (qk::get_h32(m.data() + qorp::kHdrSeq) != want)
    return fail(VK_EPROTO, "response out of sequence");
  s->rsp_seq = want;
  return 0;
}

// Sends set-up commands in one write, each in a message of its own; their answers are read in
// order by setup_answer. Commands whose contents do not depend on an earlier answer go together,
// so the client waits once for them, not once each.
int setup_send(vk_session* s, std::initializer_list<const vkrec::Bytes*> recs, uint32_t* ids) {
  std::vector<uint8_t> all;
  int rc = 0;
  for (const vkrec::Bytes* rec : recs) {
    vkrec::Bytes r = *rec;
    uint32_t id = ++s->next_id;
    *ids++ = id;
    qk::put_h32(r.data() + qorp::kCmdId, id);
    std::vector<uint8_t> msg = vk_raw::frame({r}, s->header_version, next_seq_of(s), 0);
    if (s->protect) {
      // Signed messages each carry their own signature blocks.
      if ((rc = send_msg(s, msg.data(), uint32_t(msg.size())))) break;
    } else {
      all.insert(all.end(), msg.begin(), msg.end());
    }
  }
  if (rc == 0 && !all.empty()) rc = send_msg(s, all.data(), uint32_t(all.size()));
  return rc == VK_ECONNLOST ? fail(VK_ENOSESSION, "The daemon closed the connection.") : rc;
}

// The answer of set-up command `id` in the message `in`: 0, or the refusal it carries.
int check_setup_answer(const std::vector<uint8_t>& in, uint32_t id, vkrec::Bytes* answer) {
  std::vector<vkrec::Response> rs;
  std::string why;
  if (!vkrec::split_message(in.data(), uint32_t(in.size()), &rs, &why) || rs.size() != 1 ||
      rs[0].id() != id)
    return fail(VK_EPROTO, "bad set-up answer: %s", why.c_str());
  answer->assign(rs[0].p, rs[0].p + rs[0].len);
  uint32_t err = rs[0].error();
  if (err == 0) return 0;
  std::string text;
  rs[0].message(&text);
  int code = err == qorp::kErrNoVersion    ? VK_ENOVERSION
             : err == qorp::kErrScope      ? VK_ESCOPE
             : err == qorp::kErrAuthFailed ? VK_EAUTHENT
                                           : VK_ENOSESSION;
  return fail(code, "session set-up refused (0x%x) %s", err, text.c_str());
}

int setup_answer(vk_session* s, uint32_t id, vkrec::Bytes* answer) {
  std::vector<uint8_t> in;
  int rc = recv_msg(s, &in, s->timeout_ms);
  if (rc == VK_ECONNLOST) return fail(VK_ENOSESSION, "The daemon closed the connection.");
  if (rc == VK_ETIMEDOUT) return fail(VK_ETIMEDOUT, "no answer from the daemon");
  if (rc) return rc;
  return check_setup_answer(in, id, answer);
}

// Reads the answer of a session-information command sent without waiting for it. A session
// whose set-up it refuses has failed.
int take_info_answer(vk_session* s) {
  uint32_t id = s->info_pending;
  if (id == 0) return 0;
  s->info_pending = 0;
  // A connection lost or an answer missing is the caller's, as for the answer it waits for.
  std::vector<uint8_t> in;
  int rc = recv_msg(s, &in, s->timeout_ms);
  vkrec::Bytes a;
  if (rc == 0) rc = check_setup_answer(in, id, &a);
  if (rc) s->broken = true;
  return rc;
}

// Whether every daemon serves the scope: a request that falls back to the node's own scope, or
// names no scope, is never refused.
bool scope_always_served(vk_session_opts_t opts) {
  switch (uint32_t(opts) & qorp::kScopeMask) {
    case qorp::kScopeSr:
    case qorp::kScopeDm:
    case qorp::kScopeSrDm:
    case qorp::kScopeDmSr:
      return false;
    default:
      return true;
  }
}

// One set-up command and its one answer.
int setup_step(vk_session* s, const vkrec::Bytes& rec, vkrec::Bytes* answer) {
  uint32_t id = 0;
  int rc = setup_send(s, {&rec}, &id);
  return rc ? rc : setup_answer(s, id, answer);
}

// The data of a session answer (words 56 and 60).
vkrec::Bytes session_data(const vkrec::Bytes& a) {
  vkrec::Response r{a.data(), uint32_t(a.size())};
  uint32_t off = r.u32(qorp::kSessWord56), len = r.u32(qorp::kSessWord60);
  if (off == 0xFFFFFFFF || len == 0 || !qk::in_bounds(off, len, a.size())) return {};
  return vkrec::Bytes(a.begin() + off, a.begin() + off + len);
}

// The token exchange. `then` (may be null) is the set-up command that follows a completed
// exchange: it goes in the same write as the client's last token, so the daemon answers both
// without waiting for the client again, and its answer is read into *then_answer (*then_sent
// says whether it went). A failed exchange ends the session whatever was sent with it.
// The client's first token for `method`, in an authentication record.
int first_token(vk_session* s, uint32_t method, vkrec::Bytes* rec) {
  sec_buffer_t t{};
  if (sec_client_initial_token(s->ctx, method, &t) != 0) return fail(VK_EAUTHENT, "no token");
  vkrec::Bytes token(t.value, t.value + t.length);
  sec_release_buffer(&t);
  *rec = vkrec::authenticate(&token);
  return 0;
}

// `sent` is the id of a first token already sent (0: none; it is made and sent here).
int authenticate(vk_session* s, uint32_t method, uint32_t sent, const vkrec::Bytes* then,
                 vkrec::Bytes* then_answer, bool* then_sent) {
  *then_sent = false;
  vkrec::Bytes rec;
  if (sent == 0) {
    if (int rc = first_token(s, method, &rec)) return rc;
  }
  for (int round = 0; round < 8; ++round) {
    vkrec::Bytes a;
    bool already = round == 0 && sent != 0;
    bool with_then = !already && then != nullptr && sec_client_token_is_last(s->ctx) == 1;
    uint32_t ids[2] = {sent, 0};
    int rc = already     ? 0
             : with_then ? setup_send(s, {&rec, then}, ids)
                         : setup_send(s, {&rec}, ids);
    if (rc == 0) rc = setup_answer(s, ids[0], &a);
    if (rc) return rc;
    vkrec::Response r{a.data(), uint32_t(a.size())};
    vkrec::Bytes in = session_data(a);
    sec_buffer_t out{};
    int crc = sec_client_continue(s->ctx, in.data(), uint32_t(in.size()), &out);
    vkrec::Bytes token(out.value, out.value + out.length);
    sec_release_buffer(&out);
    rec = vkrec::authenticate(&token);
    bool final_answer = r.complete() & qorp::kCompleteFinal;
    if (crc == SEC_OK && final_answer) {
      if (!with_then) return 0;
      *then_sent = true;
      return setup_answer(s, ids[1], then_answer);
    }
    if (crc != SEC_CONTINUE || final_answer || with_then)
      return fail(VK_EAUTHENT, "authentication failed");
  }
  return fail(VK_EAUTHENT, "authentication does not end");
}

// What setup answers when the daemon did not take the steps sent ahead of its answers.
constexpr int kSetupAgain = -1;

// `pipelined`: a local session may send the steps that do not depend on the daemon's answers
// ahead of them (see below).
int setup(vk_session* s, vk_session_opts_t opts, const vk_session_params_t* p, bool pipelined) {
  std::vector<uint32_t> versions = {19, 18, 17};
  bool want_protect = true;
  if (p) {
    if (p->version_count == 0 || p->versions)
      versions.assign(p->versions, p->versions + p->version_count);
    want_protect = p->protection != 0;
    if (p->timeout_ms > 0) s->timeout_ms = p->timeout_ms;
  }
  if (sec_client_setup(s->fd, s->remote, &s->ctx) != 0)
    return fail(VK_ENOSESSION, "The security of the session could not be set up.");
  // The context knows what it can offer: the local method on a Unix socket, host-based
  // authentication over TCP where this node's authentication daemon runs, else none.
  vkrec::Bytes methods;
  sec_buffer_t b{};
  sec_client_context_methods(s->ctx, &b);
  methods.assign(b.value, b.value + b.length);
  sec_release_buffer(&b);
  // A client that holds no key of the node yet (or is told so by QK_SEC_MECH=none) offers no
  // authentication at all rather than a host-based one the node would refuse.
  const char* mech = std::getenv("QK_SEC_MECH");
  if ((p && p->no_host_auth) || (mech && std::strcmp(mech, "none") == 0)) {
    methods.assign(8, 0);
    qk::put_be32(methods.data(), 1);
    qk::put_be32(methods.data() + 4, SEC_METHOD_NONE);
  }
  pipelined = pipelined && !s->remote && methods.size() >= 8 && qk::get_be32(methods.data()) >= 1 &&
              qk::get_be32(methods.data() + 4) == SEC_METHOD_LOCAL;
  vkrec::Bytes locale = vkrec::locale_block();
  vkrec::SessionInfo info{int32_t(getpid()), uint32_t(time(nullptr)),
                          program_invocation_short_name ? program_invocation_short_name : "", opts};
  vkrec::Bytes a;
  int rc;
  if (versions.empty()) {
    s->header_version = qorp::kVersionImplicit;
    if ((rc = setup_step(s, vkrec::start_session(false, locale, &methods, info), &a))) return rc;
    s->version = qorp::kVersionImplicit;
    vkrec::Bytes reconciled = session_data(a);
    uint32_t m = sec_first_method(reconciled.data(), uint32_t(reconciled.size()));
    if (!m) return fail(VK_EAUTHENT, "no common authentication method");
    bool sent = false;
    return authenticate(s, m, 0, nullptr, nullptr, &sent);
  }
  uint32_t highest = 0;
  for (uint32_t v : versions)
    if (v > highest && v <= qorp::kVersionHighest) highest = v;
  s->header_version = uint8_t(highest ? highest : qorp::kVersionHighest);
  // The start and the version list go together: the list does not depend on the start's
  // answer, and both messages carry the header version chosen above.
  vkrec::Bytes start = vkrec::start_session(true, locale, nullptr, info);
  vkrec::Bytes offer = vkrec::version(locale, versions);
  uint32_t ids[4] = {};
  // A local client whose first method is the local one also sends the method list and its first
  // token before the answers, in the header version it offered first: its own node's daemon
  // agrees to that version and picks that method. A daemon that agrees otherwise has refused or
  // misread them, and the set-up starts again one step at a time (kSetupAgain). The list goes
  // in the first write, so that the daemon's security thread reconciles it while this client
  // makes the key pair of its token.
  vkrec::Bytes listed = vkrec::methods(methods), token;
  if ((rc = pipelined ? setup_send(s, {&start, &offer, &listed}, ids)
                      : setup_send(s, {&start, &offer}, ids)))
    return rc;
  // While the daemon answers: the key pair of the first authentication token. Failing here
  // leaves the token to make its own.
  (void)sec_client_prepare_keys(s->ctx);
  // A daemon that refuses the start or the version may have closed before the token arrives:
  // its answers, read first, tell why.
  if (pipelined && (rc = first_token(s, SEC_METHOD_LOCAL, &token))) return rc;
  int sent = pipelined ? setup_send(s, {&token}, ids + 3) : 0;
  if ((rc = setup_answer(s, ids[0], &a))) return rc;
  if ((rc = setup_answer(s, ids[1], &a))) return rc;
  if (sent) return sent;
  s->version = vkrec::Response{a.data(), uint32_t(a.size())}.u32(qorp::kSessWord60);
  if (s->version < 17 || s->version > qorp::kVersionHighest)
    return fail(VK_EPROTO, "the daemon agreed to version %u", s->version);
  if (pipelined && s->version != s->header_version) return kSetupAgain;
  s->header_version = uint8_t(s->version);
  if (pipelined) {
    rc = setup_answer(s, ids[2], &a);
  } else {
    rc = setup_step(s, listed, &a);
  }
  if (rc) return rc;
  vkrec::Bytes reconciled = session_data(a);
  uint32_t m = sec_first_method(reconciled.data(), uint32_t(reconciled.size()));
  if (!m) return fail(VK_EAUTHENT, "no common authentication method");
  if (pipelined && m != SEC_METHOD_LOCAL) return kSetupAgain;
  // The protection request follows the last token in the same write.
  bool protection = s->version >= qorp::kVersionProtection;
  vkrec::Bytes protect = vkrec::protect(want_protect);
  bool protect_sent = false;
  if ((rc = authenticate(s, m, pipelined ? ids[3] : 0, protection ? &protect : nullptr, &a,
                         &protect_sent)))
    return rc;
  if (protection) {
    if (!protect_sent && (rc = setup_step(s, protect, &a))) return rc;
    // From the next message on both directions are signed.
    s->protect = vkrec::Response{a.data(), uint32_t(a.size())}.u32(qorp::kSessWord56) == 1;
  }
  vkrec::Bytes described = vkrec::session_info(info);
  // A local session in a scope that is never refused does not wait for this last answer: the
  // first command follows at once, and the answer is read before that command's.
  if (pipelined && scope_always_served(opts)) {
    uint32_t id = 0;
    if ((rc = setup_send(s, {&described}, &id))) return rc;
    s->info_pending = id;
    return 0;
  }
  return setup_step(s, described, &a);
}

// Back to a session without connection or context, as before its first connect.
void reset(vk_session* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  if (!s->bound.empty()) unlink(s->bound.c_str());
  s->bound.clear();
  sec_end_context(s->ctx);
  s->ctx = nullptr;
  s->version = 0;
  s->header_version = qorp::kVersionImplicit;
  s->protect = false;
  s->req_seq = s->rsp_seq = s->next_id = 0;
  s->broken = false;
  s->info_pending = 0;
  s->in_at = s->in_end = 0;
}

void release(vk_session* s) {
  if (vk_session_end_hook) vk_session_end_hook(s);
  if (s->fd >= 0) close(s->fd);
  if (!s->bound.empty()) unlink(s->bound.c_str());
  sec_end_context(s->ctx);
  s->magic = 0;
  delete s;
}

bool valid(vk_session* s) { return s && s->magic == kSessionMagic; }

}  // namespace

// ---- raw transport ------------------------------------------------------------------------------

namespace vk_raw {

int fd(vk_session_t s) { return valid(s) ? s->fd : -1; }

bool has_input(vk_session_t s) { return valid(s) && buffered(s) > 0; }

uint32_t next_seq(vk_session_t s, bool take) {
  if (!valid(s)) return 0;
  std::lock_guard<std::recursive_mutex> g(s->mu);
  uint32_t n = s->req_seq == 0xFFFFFFFF ? 1 : s->req_seq + 1;
  if (take) s->req_seq = n;
  return n;
}

int send(vk_session_t s, const uint8_t* msg, uint32_t len) {
  if (!valid(s)) return VK_EBADSESSION;
  std::lock_guard<std::recursive_mutex> g(s->mu);
  return send_msg(s, msg, len);
}

int recv(vk_session_t s, std::vector<uint8_t>* msg, int timeout_ms) {
  if (!valid(s)) return VK_EBADSESSION;
  std::lock_guard<std::recursive_mutex> g(s->mu);
  return recv_msg(s, msg, timeout_ms);
}

bool closed_by_peer(vk_session_t s, int timeout_ms) {
  if (!valid(s) || s->fd < 0) return true;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       until - std::chrono::steady_clock::now())
                       .count());
    if (left < 0) return false;
    if (!wait_fd(s->fd, POLLIN, left)) return false;
    char buf[4096];
    ssize_t r = read(s->fd, buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

std::vector<uint8_t> frame(const std::vector<std::vector<uint8_t>>& records, uint8_t version,
                           uint32_t seq, uint16_t flags) {
  uint32_t n = uint32_t(records.size());
  uint32_t hlen = qorp::rsp_hdr_len(n ? n : 1);
  std::vector<uint8_t> m(hlen, 0);
  m[qorp::kHdrVersion] = version;
  m[qorp::kHdrOrder] = qorp::kOrderLittle;
  m[qorp::kHdrByte6] = 1;
  qk::put_h32(m.data() + qorp::kHdrMagic, qorp::kMagic);
  qk::put_h16(m.data() + qorp::kHdrMark, qorp::kReqMark);
  qk::put_h16(m.data() + qorp::kHdrFlags, flags);
  qk::put_h32(m.data() + qorp::kHdrSeq, seq);
  qk::put_h32(m.data() + qorp::kHdrLen, hlen);
  qk::put_h32(m.data() + qorp::kHdrCount, n);
  for (uint32_t i = 0; i < n; ++i) {
    qk::put_h32(m.data() + qorp::kHdrOffsets + 4 * i, uint32_t(m.size()));
    m.insert(m.end(), records[i].begin(), records[i].end());
  }
  qk::put_h32(m.data(), uint32_t(m.size()));
  return m;
}

}  // namespace vk_raw

// ---- sessions -----------------------------------------------------------------------------------

extern "C" {

int vk_start_session_ext_1(const qk_contact_t* contacts, uint32_t count, vk_session_opts_t opts,
                           const vk_session_params_t* params, vk_session_t* session) {
  if (!session) return fail(VK_EINVAL, "no place for the session");
  *session = nullptr;
  std::string target;
  if (contacts && count > 0) {
    const qk_contact_t& c = contacts[0];
    switch (c.qk_type) {
      case QK_CONTACT_ENV_VAR: {
        const char* e = std::getenv("QK_CONTACT");
        if (e && e[0]) target = e;
        break;
      }
      case QK_CONTACT_HOSTNAME:
      case QK_CONTACT_IPADDR:
        if (!c.qk_name || !c.qk_name[0]) return fail(VK_EINVAL, "contact without a name");
        target = c.qk_name;
        break;
      default:
        break;
    }
  }
  auto* s = new (std::nothrow) vk_session;
  if (!s) return fail(VK_ENOMEM, "no memory");
  if (params && params->timeout_ms > 0) s->timeout_ms = params->timeout_ms;
  int rc = target.empty() ? connect_local(s) : connect_remote(s, target);
  if (rc == 0) rc = setup(s, opts, params, true);
  if (rc == kSetupAgain) {
    // On a new connection, each step after the answer it follows.
    reset(s);
    rc = connect_local(s);
    if (rc == 0) rc = setup(s, opts, params, false);
  }
  if (rc != 0) {
    release(s);
    return rc;
  }
  *session = s;
  return 0;
}

int vk_start_session_2(const qk_contact_t* contacts, uint32_t count, vk_session_opts_t opts,
                       vk_session_t* session) {
  return vk_start_session_ext_1(contacts, count, opts, nullptr, session);
}

int vk_start_session_1(vk_session_opts_t opts, vk_session_t* session) {
  return vk_start_session_ext_1(nullptr, 0, opts, nullptr, session);
}

int vk_end_session_1(vk_session_t s) {
  if (!valid(s)) return fail(VK_EBADSESSION, "not a session");
  { std::lock_guard<std::recursive_mutex> g(s->mu); }
  release(s);
  return 0;
}

int vk_get_session_version_1(vk_session_t s, uint32_t* version) {
  if (!valid(s) || !version) return fail(VK_EBADSESSION, "not a session");
  *version = s->version;
  return 0;
}

int vk_get_session_protected_1(vk_session_t s, int* p) {
  if (!valid(s) || !p) return fail(VK_EBADSESSION, "not a session");
  *p = s->protect ? 1 : 0;
  return 0;
}

void (*vk_event_hook)(vk_session_t session, const uint8_t* record, uint32_t length);
void (*vk_session_end_hook)(vk_session_t session);

void* vk_get_session_user_1(vk_session_t s) { return valid(s) ? s->user : nullptr; }

int vk_set_session_user_1(vk_session_t s, void* user) {
  if (!valid(s)) return fail(VK_EBADSESSION, "not a session");
  s->user = user;
  return 0;
}

namespace {

// vk_wait_events_1; `ready`: the caller has just seen the descriptor readable, so the first read
// needs no wait of its own.
int wait_events(vk_session_t s, int timeout_ms, bool ready) {
  if (!valid(s)) return fail(VK_EBADSESSION, "not a session");
  std::lock_guard<std::recursive_mutex> g(s->mu);
  if (s->fd < 0 || s->broken) return fail(VK_EBADSESSION, "the session has failed");
  // What made the descriptor readable may be the answer of the session information alone.
  if (int rc = take_info_answer(s)) return rc;
  if (buffered(s) == 0) {
    if (!ready) {
      if (!wait_fd(s->fd, POLLIN, timeout_ms)) return 0;
    } else if (int rc = fill(s, 0, true)) {
      if (rc == VK_ETIMEDOUT) return 0;
      s->broken = true;
      return fail(VK_ECONNLOST, "the daemon closed the connection");
    }
  }
  std::vector<uint8_t> in;
  int rc = recv_msg(s, &in, s->timeout_ms);
  if (rc == VK_ECONNLOST) {
    s->broken = true;
    return fail(VK_ECONNLOST, "the daemon closed the connection");
  }
  if (rc) return rc;
  std::vector<vkrec::Response> rs;
  std::string why;
  if (!vkrec::split_message(in.data(), uint32_t(in.size()), &rs, &why)) {
    s->broken = true;
    return fail(VK_EPROTO, "bad response message: %s", why.c_str());
  }
  for (const vkrec::Response& r : rs)
    if ((r.code() & qorp::kCodeEvent) && vk_event_hook) vk_event_hook(s, r.p, r.len);
  return 0;
}

}  // namespace

int vk_wait_events_1(vk_session_t s, int timeout_ms) { return wait_events(s, timeout_ms, false); }

int vk_free_response_1(void* responses) {
  if (!responses) return 0;
  // The typed responses of the library's calls carry their own head (vk_rsp_block.h).
  if (vk_rsp_block_free(responses)) return 0;
  auto* h = reinterpret_cast<rsp_array_head*>(static_cast<uint8_t*>(responses) - 16);
  if (h->magic != kRspMagic) return fail(VK_EINVAL, "not a response array");
  auto* a = static_cast<vk_response_t*>(responses);
  for (uint32_t i = 0; i < h->count; ++i) {
    std::free(a[i].vk_error.vk_error_msg);
    std::free(a[i].vk_error.vk_ffdc_id);
    std::free(const_cast<uint8_t*>(a[i].vk_record));
  }
  h->magic = 0;
  std::free(h);
  return 0;
}

// ---- command groups -----------------------------------------------------------------------------

int vk_start_cmd_grp_1(vk_session_t s, vk_cmd_grp_opts_t opts, vk_cmd_grp_t* group) {
  if (!valid(s) || !group) return fail(VK_EBADSESSION, "not a session");
  auto* g = new (std::nothrow) vk_cmd_grp;
  if (!g) return fail(VK_ENOMEM, "no memory");
  g->s = s;
  g->opts = opts;
  *group = g;
  return 0;
}

int vk_add_cmd_1(vk_cmd_grp_t g, const void* record, uint32_t length, vk_response_t** responses,
                 uint32_t* count) {
  if (!g || g->magic != kGroupMagic) return fail(VK_EINVAL, "not a command group");
  if (!record || length < 12 || qk::get_h32(static_cast<const uint8_t*>(record)) != length)
    return fail(VK_EINVAL, "not a command record");
  vk_cmd_grp::item it;
  it.rec.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
  it.out = responses;
  it.count = count;
  if (responses) *responses = nullptr;
  if (count) *count = 0;
  g->items.push_back(std::move(it));
  return 0;
}

int vk_add_cmd_2(vk_cmd_grp_t g, const void* record, uint32_t length,
                 void (*done)(void* arg, vk_response_t* rsps, uint32_t count), void* arg) {
  if (int rc = vk_add_cmd_1(g, record, length, nullptr, nullptr)) return rc;
  g->items.back().on_done = done;
  g->items.back().arg = arg;
  return 0;
}

int vk_cancel_cmd_grp_1(vk_cmd_grp_t g) {
  if (!g || g->magic != kGroupMagic) return fail(VK_EINVAL, "not a command group");
  for (auto& it : g->items)
    if (it.on_done) it.on_done(it.arg, nullptr, 0);
  g->magic = 0;
  delete g;
  return 0;
}

int vk_send_cmd_grp_wait_1(vk_cmd_grp_t g) {
  if (!g || g->magic != kGroupMagic) return fail(VK_EINVAL, "not a command group");
  vk_session* s = g->s;
  int rc = 0;
  if (!valid(s)) {
    rc = fail(VK_EBADSESSION, "not a session");
  } else if (g->items.empty()) {
    rc = fail(VK_EINVAL, "an empty command group");
  } else {
    std::lock_guard<std::recursive_mutex> lock(s->mu);
    std::vector<vkrec::Bytes> recs;
    for (auto& it : g->items) {
      it.id = ++s->next_id;
      if (it.id == 0) it.id = ++s->next_id;
      qk::put_h32(it.rec.data() + qorp::kCmdId, it.id);
      recs.push_back(it.rec);
    }
    uint16_t flags = (g->opts & VK_CMD_GRP_OPTS_ORDERED) ? qorp::kGroupOrdered : 0;
    std::vector<uint8_t> msg = vk_raw::frame(recs, s->header_version, next_seq_of(s), flags);
    rc = send_msg(s, msg.data(), uint32_t(msg.size()));
    size_t left = g->items.size();
    while (rc == 0 && left > 0) {
      std::vector<uint8_t> in;
      rc = recv_msg(s, &in, s->timeout_ms);
      // The request went out: the daemon may have carried it out before the connection or
      // the wait ended, so the caller must not take it as undone.
      if (rc == VK_ECONNLOST) {
        rc = fail(VK_ECONNLOST,
                  "the daemon closed the connection before it answered; whether the request was "
                  "carried out is not known");
        break;
      }
      if (rc == VK_ETIMEDOUT) {
        rc = fail(VK_ETIMEDOUT,
                  "no answer from the daemon in time; whether the request was carried out is not "
                  "known");
        break;
      }
      if (rc) break;
      std::vector<vkrec::Response> rs;
      std::string why;
      if (!vkrec::split_message(in.data(), uint32_t(in.size()), &rs, &why)) {
        rc = fail(VK_EPROTO, "bad response message: %s", why.c_str());
        break;
      }
      for (const vkrec::Response& r : rs) {
        if (r.code() & qorp::kCodeEvent) {
          if (vk_event_hook) vk_event_hook(s, r.p, r.len);
          continue;
        }
        for (auto& it : g->items) {
          if (it.id != r.id() || it.done) continue;
          it.got.emplace_back(r.p, r.p + r.len);
          if (r.complete() & qorp::kCompleteFinal) {
            it.done = true;
            left--;
          }
          break;
        }
      }
    }
    if (rc == VK_ECONNLOST || rc == VK_EPROTO) s->broken = true;
    for (auto& it : g->items) {
      if (it.out) *it.out = it.got.empty() ? nullptr : make_array(it.got);
      if (it.count) *it.count = uint32_t(it.got.size());
    }
  }
  // Completion callbacks, each once, with its command's responses (none when the group failed).
  for (auto& it : g->items) {
    if (!it.on_done) continue;
    vk_response_t* a = it.got.empty() ? nullptr : make_array(it.got);
    it.on_done(it.arg, a, a ? uint32_t(it.got.size()) : 0);
  }
  g->magic = 0;
  delete g;
  return rc;
}

}  // extern "C"

int vk_raw::take_events(vk_session_t s) { return wait_events(s, 0, true); }
