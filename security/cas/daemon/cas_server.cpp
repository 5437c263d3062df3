// The service registry, the Unix-domain server socket, the listener and the serving of one
// request on a worker.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_time.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/cas_errlog.h"
#include "security/cas/daemon/cas_trace.h"

int udsocket = -1;
std::string udsfilename;

namespace {

struct cas_registry_t {
  pthread_mutex_t lock;
  uint32_t capacity;
  uint32_t count;
  cas_service_t* entries;
};
cas_registry_t CAS_REGISTRY;

// The listener's wake-up: the shutdown writes a byte so the listener leaves its wait.
int g_wake[2] = {-1, -1};

const char* service_name(uint32_t s) {
  return s == CAS_SERVICE_CAS ? "CAS Service" : s == CAS_SERVICE_HBA ? "HBA Service" : "Unknown Service";
}
const char* request_name(uint32_t r) {
  switch (r) {
    case HBA_REQ_ACQAUTH:
      return "HBA AcqAuthent";
    case HBA_REQ_ACQUIRE:
      return "HBA Acquire";
    case HBA_REQ_AUTH:
      return "HBA Authent";
    case CAS_REQ_SETUP:
      return "CAS Setup";
    default:
      return "Unknown Request";
  }
}

}  // namespace

int cas__registry_init() {
  int rc = pthread_mutex_init(&CAS_REGISTRY.lock, nullptr);
  if (rc) {
    feb_ERRID_CTS_THRDI_ER(FEB_POS, "pthread_mutex_init", "pthread_mutex_t", &CAS_REGISTRY.lock,
                           sizeof CAS_REGISTRY.lock);
    return cas_err(CAS_ETHREAD, CASM_THREAD, "pthread_mutex_init", rc);
  }
  uint32_t n = uint32_t(cas_cfg.no_of_services);
  CAS_REGISTRY.entries = static_cast<cas_service_t*>(std::calloc(n ? n : 1, sizeof(cas_service_t)));
  if (!CAS_REGISTRY.entries) {
    feb_ERRID_CTS_QUE_ER(FEB_POS, "cas__registry_init", uint32_t(n * sizeof(cas_service_t)));
    pthread_mutex_destroy(&CAS_REGISTRY.lock);
    return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  }
  CAS_REGISTRY.capacity = n ? n : 1;
  CAS_REGISTRY.count = 0;
  return CAS_OK;
}

int cas__register_service(const cas_service_t* d) {
  if (!d) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, "cas__register_service", 1, 0);
  pthread_mutex_lock(&CAS_REGISTRY.lock);
  int rc = CAS_OK;
  if (CAS_REGISTRY.count == CAS_REGISTRY.capacity) {
    auto* e = static_cast<cas_service_t*>(
        std::realloc(CAS_REGISTRY.entries, (CAS_REGISTRY.capacity + 1) * sizeof(cas_service_t)));
    if (!e) {
      feb_ERRID_CTS_QUE_ER(FEB_POS, "cas__register_service",
                           uint32_t((CAS_REGISTRY.capacity + 1) * sizeof(cas_service_t)));
      rc = cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
    } else {
      CAS_REGISTRY.entries = e;
      CAS_REGISTRY.capacity++;
    }
  }
  if (rc == 0) {
    cas_service_t& e = CAS_REGISTRY.entries[CAS_REGISTRY.count];
    e = *d;
    e.pairs = nullptr;
    if (d->count) {
      e.pairs = static_cast<cas_reqpair_t*>(std::calloc(d->count, sizeof(cas_reqpair_t)));
      if (!e.pairs) {
        std::memset(&e, 0, sizeof e);
        rc = cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
      } else {
        std::memcpy(e.pairs, d->pairs, d->count * sizeof(cas_reqpair_t));
      }
    }
    if (rc == 0) CAS_REGISTRY.count++;
  }
  pthread_mutex_unlock(&CAS_REGISTRY.lock);
  return rc;
}

int cas__select_service_handler(cas_xdata_t* h, cas_handler_t* handler) {
  *handler = nullptr;
  pthread_mutex_lock(&CAS_REGISTRY.lock);
  int rc = -1;
  for (uint32_t i = 0; i < CAS_REGISTRY.count && rc == -1; ++i) {
    const cas_service_t& e = CAS_REGISTRY.entries[i];
    if (e.service != h->service) continue;
    rc = CAS_ENOREQUEST;
    for (uint32_t k = 0; k < e.count; ++k)
      if (e.pairs[k].request == h->request) {
        *handler = e.pairs[k].handler;
        rc = CAS_OK;
        break;
      }
  }
  pthread_mutex_unlock(&CAS_REGISTRY.lock);
  if (rc == -1)
    rc = cas_err(CAS_ENOSERVICE, CASM_NO_SERVICE, int(h->service));
  else if (rc == CAS_ENOREQUEST)
    rc = cas_err(CAS_ENOREQUEST, CASM_NO_REQUEST, int(h->request), int(h->service));
  h->rc = uint32_t(rc);
  return rc;
}

int cas__register_cas() { return CAS_OK; }

int cas__register_services() {
  for (int i = 0; i < cas_cfg.no_of_services; ++i) {
    uint32_t s = cas_cfg.services[i];
    int rc = s == CAS_SERVICE_CAS ? cas__register_cas() : s == CAS_SERVICE_HBA ? cas__register_hba() : 0;
    if (rc) return rc;
  }
  return CAS_OK;
}

int cas__make_unix_server() {
  udsfilename = qk::path("/var/qk/IW/soc/qkcas/server/.tolvenmarsk");
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return cas_err(CAS_ESOCKET, CASM_SOCKET, "socket()", errno);
  auto fail = [&](int rc) {
    close(s);
    udsocket = -1;
    return rc;
  };
  // The socket is made ready under a name of its own and then renamed into place, so that the
  // server's name never stands for a socket that does not yet listen: a client that finds the
  // file can connect at once, and a file left by an earlier run is replaced in one step.
  std::string staging = udsfilename + ".new";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (staging.size() >= sizeof a.sun_path) {
    feb_path_record(FEB_CTS_USVR, FEB_POS, udsfilename);
    return fail(cas_err(CAS_ESOCKET, CASM_SOCKET, "bind()", ENAMETOOLONG));
  }
  std::memcpy(a.sun_path, staging.c_str(), staging.size() + 1);
  socklen_t alen = socklen_t(offsetof(sockaddr_un, sun_path) + staging.size());
  unlink(staging.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&a), alen) != 0) {
    int e = errno;
    feb_path_record(FEB_CTS_USVR, FEB_POS, udsfilename);
    return fail(cas_err(CAS_ESOCKET, CASM_SOCKET, "bind()", e));
  }
  auto fail_staged = [&](int rc) {
    unlink(staging.c_str());
    return fail(rc);
  };
  if (chmod(staging.c_str(), 0666) != 0) {
    int e = errno;
    feb_path_record(FEB_CTS_USVR, FEB_POS, udsfilename);
    return fail_staged(cas_err(CAS_EDIR, CASM_CHMOD, udsfilename.c_str(), e));
  }
  if (listen(s, 128) != 0) {
    int e = errno;
    feb_path_record(FEB_CTS_USVR, FEB_POS, udsfilename);
    return fail_staged(cas_err(CAS_ESOCKET, CASM_SOCKET, "listen()", e));
  }
  if (rename(staging.c_str(), udsfilename.c_str()) != 0) {
    int e = errno;
    feb_path_record(FEB_CTS_USVR, FEB_POS, udsfilename);
    return fail_staged(cas_err(CAS_ESOCKET, CASM_SOCKET, "bind()", e));
  }
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    return fail(cas_err(CAS_ESOCKET, CASM_SOCKET, "pipe()", e));
  }
  udsocket = s;
  return CAS_OK;
}

void cas__wake_listener() {
  if (g_wake[1] >= 0) {
    char c = 1;
    ssize_t n = write(g_wake[1], &c, 1);
    (void)n;
  }
}

namespace {

// A connection whose request has not arrived whole yet. The listener reads requests itself, so
// that a client that sends nothing, or only part of its request, holds no worker: only a place
// here, until its time runs out or its user opens too many such connections.
struct Incoming {
  int fd;
  uid_t uid;
  int64_t deadline;  // monotonic ms
  uint8_t head[4];
  uint32_t have_head;
  cas_buf_t body;
  uint32_t have_body;
};

// Places per user (the oldest of the user's own goes when a further one comes), and in all.
// Root is held only to the places in all: its connections are the node's own daemons and the
// administrator's commands, many of which may be between their connect and their request at
// once on a busy node, and a limit meant for users who hold places with silent connections
// would drop their requests.
constexpr size_t kIncomingPerUser = 16;
constexpr size_t kIncomingMax = 1024;

int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void drop_incoming(Incoming& in) {
  close(in.fd);
  cas__safe_free(in.body.value, in.body.length);
  in.body = cas_buf_t{};
}

// Reads what has arrived: 1 when the request is whole, 0 when more is wanted, -1 when the
// connection is to be closed (ended, failed, or a length beyond the protocol's).
int read_incoming(Incoming& in) {
  for (;;) {
    uint8_t* to;
    size_t want;
    if (in.have_head < sizeof in.head) {
      to = in.head + in.have_head;
      want = sizeof in.head - in.have_head;
    } else {
      if (in.have_body == in.body.length) return 1;
      to = in.body.value + in.have_body;
      want = in.body.length - in.have_body;
    }
    ssize_t n = recv(in.fd, to, want, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (n == 0) return -1;
    if (in.have_head < sizeof in.head) {
      in.have_head += uint32_t(n);
      if (in.have_head < sizeof in.head) continue;
      uint32_t len = qk::get_be32(in.head);
      if (len > cas_wire::kMaxMessage) return -1;
      if (len == 0) return -1;  // no request in it: nothing to serve
      in.body.value = static_cast<uint8_t*>(std::malloc(len));
      if (!in.body.value) return -1;
      in.body.length = len;
    } else {
      in.have_body += uint32_t(n);
    }
  }
}

}  // namespace

int cas__first_read_ms = 10000;

void cas__listen_for_requests() {
  std::vector<Incoming> incoming;
  std::vector<pollfd> p;
  auto hand_over = [](Incoming& in) {
    int fd = in.fd;
    // The worker reads and writes with waits of its own.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    cas_buf_t frame = in.body;
    in.body = cas_buf_t{};
    if (int rc = cas__queue_request_frame(fd, 1, &frame)) {
      cas__trace_error_pkg(rc, "cas__listen_for_requests");
      cu_clear_error_1();
      close(fd);
    }
  };
  for (;;) {
    cu_clear_error_1();
    if (cas__stopping) break;
    int ls = udsocket;
    if (ls < 0) break;
    int64_t now = mono_ms();
    // Those whose time is up go first.
    for (size_t i = 0; i < incoming.size();) {
      if (incoming[i].deadline <= now) {
        drop_incoming(incoming[i]);
        incoming.erase(incoming.begin() + long(i));
      } else {
        ++i;
      }
    }
    int wait = -1;
    for (const Incoming& in : incoming)
      if (wait < 0 || in.deadline - now < wait) wait = int(in.deadline - now);
    p.assign({{ls, POLLIN, 0}, {g_wake[0], POLLIN, 0}});
    for (const Incoming& in : incoming) p.push_back({in.fd, POLLIN, 0});
    int n = poll(p.data(), nfds_t(p.size()), wait);
    if (n < 0) {
      if (errno != EINTR && cas_tr_err())
        tr_record_values_32_1(kCasTrace, CTP_SELECT_FAILED, uint32_t(errno));
      continue;
    }
    if (cas__stopping || (p[1].revents & POLLIN)) break;
    // Requests that have come whole go to the queue; connections that ended or failed go.
    for (size_t i = incoming.size(); i-- > 0;) {
      if (!p[2 + i].revents) continue;
      int r = (p[2 + i].revents & POLLNVAL) ? -1 : read_incoming(incoming[i]);
      if (r == 0) continue;
      if (r > 0)
        hand_over(incoming[i]);
      else
        drop_incoming(incoming[i]);
      incoming.erase(incoming.begin() + long(i));
    }
    if (p[0].revents & (POLLERR | POLLNVAL)) {
      if (cas_tr_err()) tr_record_id_1(kCasTrace, CTP_SOCKET_EXCEPTION);
      if (p[0].revents & POLLNVAL) break;
      continue;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (cas_tr_err()) tr_record_values_32_1(kCasTrace, CTP_ACCEPT_FAILED, uint32_t(errno));
      continue;
    }
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred) {
      close(c);
      continue;
    }
    Incoming in{c, cred.uid, mono_ms() + cas__first_read_ms, {}, 0, {}, 0};
    // A client writes its request as soon as it is connected: most are whole already.
    int r = read_incoming(in);
    if (r > 0) {
      hand_over(in);
      continue;
    }
    if (r < 0) {
      drop_incoming(in);
      continue;
    }
    size_t mine = 0, oldest = incoming.size();
    for (size_t i = 0; i < incoming.size(); ++i)
      if (incoming[i].uid == in.uid && mine++ == 0) oldest = i;
    if (in.uid != 0 && mine >= kIncomingPerUser) {
      drop_incoming(incoming[oldest]);
      incoming.erase(incoming.begin() + long(oldest));
    } else if (incoming.size() >= kIncomingMax) {
      drop_incoming(in);
      continue;
    }
    incoming.push_back(in);
  }
  for (Incoming& in : incoming) drop_incoming(in);
}

void cas__serve_request(cas_request_t* r) {
  cas_buf_t in{}, out{}, data{};
  cas_xdata_t req{}, rep{};
  int got;
  if (r->frame.value) {
    // Read whole by the listener.
    in = r->frame;
    r->frame = cas_buf_t{};
    got = CAS_OK;
  } else {
    got = cas__receive_data(r->socket, &in);
  }
  if (got == 0 && cas__unmarshal_xdata(&in, &req) == 0 && in.value) {
    if (cas_tr_info())
      tr_record_strings_1(kCasTrace, CTP_REQUEST, std::to_string(req.version),
                          service_name(req.service), std::to_string(req.service),
                          request_name(req.request), std::to_string(req.request));
    rep.magic = req.magic;
    rep.version = req.version;
    rep.service = req.service;
    rep.request = req.request;
    rep.rc = req.rc;
    std::memcpy(rep.reserved, req.reserved, sizeof rep.reserved);
    cas_handler_t handler = nullptr;
    if (cas__select_service_handler(&rep, &handler) == 0 && handler) {
      uint32_t l0 = 0, h0 = 0, l1 = 0, h1 = 0;
      cu_get_ctr_1(&l0, &h0);
      cas_buf_t reqdata{req.datalen, req.data};
      handler(r, &reqdata, &data, &rep);
      cu_get_ctr_1(&l1, &h1);
      if (cas_tr_at(CAS_TR_PERF, {1}))
        tr_record_values_64_1(kCasTrace, CTP_HANDLER_TIME,
                              ((uint64_t(h1) << 32) | l1) - ((uint64_t(h0) << 32) | l0));
    }
    rep.datalen = data.length;
    rep.data = data.value;
    if (cas__marshal_xdata(&rep, &out) == 0) cas__send_data(r->socket, &out);
  }
  cas_buf_free(&in);
  cas_buf_free(&out);
  cas_buf_free(&data);
  rep.data = nullptr;
  rep.datalen = 0;
  cas__release_xdata(&req);
  cu_clear_error_1();
}
