#include "platform/sec/cas/cas_xdata.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/sec/cas/cas_err.h"

int cas__io_timeout_ms = 60000;

namespace {

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is readable (events POLLIN) or writable (POLLOUT) before the deadline.
// poll, not select: a descriptor number above FD_SETSIZE must not overrun a set.
int wait_ready(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, int(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return cas_err(CAS_ESOCKET, CASM_SOCKET, "select()", errno);
    }
    if (n == 0) return cas_err(CAS_ETIMEOUT, CASM_TIMEOUT);
    // A peer that closed its end is readable (recv then sees the end); errors and a descriptor
    // that is not ours are not.
    if ((p.revents & events) || ((events & POLLIN) && (p.revents & POLLHUP))) return CAS_OK;
    return cas_err(CAS_ESOCKET, CASM_FD_MISMATCH);
  }
}

int recv_exact(int fd, uint8_t* p, size_t n, int64_t deadline) {
  size_t got = 0;
  while (got < n) {
    if (int rc = wait_ready(fd, POLLIN, deadline)) return rc;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return cas_err(CAS_ESOCKET, CASM_SOCKET, "recv()", errno);
    }
    if (r == 0) return cas_err(CAS_ESOCKET, CASM_READ_INTR);
    got += size_t(r);
  }
  return CAS_OK;
}

int send_once(int fd, const uint8_t* p, size_t n) {
  ssize_t s;
  do s = send(fd, p, n, MSG_NOSIGNAL);
  while (s < 0 && errno == EINTR);
  if (s < 0) return cas_err(CAS_ESOCKET, CASM_SOCKET, "send()", errno);
  if (size_t(s) != n) return cas_err(CAS_ESOCKET, CASM_SHORT_SEND, int(n), int(s));
  return CAS_OK;
}

}  // namespace

extern "C" {

int cas__marshal_xdata(const cas_xdata_t* h, cas_buf_t* buf) {
  if (!h) return CAS_OK;
  if (!buf) return cas_err(CAS_EINVAL, CASM_BADARG, "cas__marshal_xdata()");
  buf->length = 0;
  buf->value = nullptr;
  if (h->datalen && !h->data) return cas_err(CAS_EINVAL, CASM_BADARG, "cas__marshal_xdata()");
  if (h->datalen > cas_wire::kMaxMessage - cas_wire::kHeaderSize)
    return cas_err(CAS_EINVAL, CASM_BADARG, "cas__marshal_xdata()");
  uint32_t n = cas_wire::kHeaderSize + h->datalen;
  auto* p = static_cast<uint8_t*>(std::calloc(1, n));
  if (!p) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  qk::put_be32(p + cas_wire::kOffMagic, h->magic);
  qk::put_be32(p + cas_wire::kOffVersion, h->version);
  qk::put_be32(p + cas_wire::kOffService, h->service);
  qk::put_be32(p + cas_wire::kOffRequest, h->request);
  qk::put_be32(p + cas_wire::kOffRc, h->rc);
  for (int i = 0; i < 3; ++i) qk::put_be32(p + cas_wire::kOffReserved + 4 * i, h->reserved[i]);
  qk::put_be32(p + cas_wire::kOffDataLen, h->datalen);
  if (h->datalen) std::memcpy(p + cas_wire::kHeaderSize, h->data, h->datalen);
  buf->value = p;
  buf->length = n;
  return CAS_OK;
}

int cas__unmarshal_xdata(const cas_buf_t* buf, cas_xdata_t* h) {
  if (!buf) return CAS_OK;
  if (!h || buf->length == 0 || !buf->value)
    return cas_err(CAS_EINVAL, CASM_BADARG, "cas__unmarshal_xdata()");
  qk::Reader r(buf->value, buf->length);
  uint32_t w[cas_wire::kHeaderWords];
  for (uint32_t& x : w) r.be32(x);
  // A data length beyond the bytes that follow would read past the message.
  if (!r.ok() || w[8] > r.left())
    return cas_err(CAS_EBUFFER, CASM_BAD_XDATA, "cas__unmarshal_xdata()");
  std::memset(h, 0, sizeof *h);
  h->magic = w[0];
  h->version = w[1];
  h->service = w[2];
  h->request = w[3];
  h->rc = w[4];
  h->reserved[0] = w[5];
  h->reserved[1] = w[6];
  h->reserved[2] = w[7];
  if (w[8]) {
    h->data = static_cast<uint8_t*>(std::malloc(w[8]));
    if (!h->data) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
    std::memcpy(h->data, r.cur(), w[8]);
    h->datalen = w[8];
  }
  return CAS_OK;
}

void cas__release_xdata(cas_xdata_t* h) {
  if (!h) return;
  cas__safe_free(h->data, h->datalen);
  std::memset(h, 0, sizeof *h);
}

int cas__send_data(int fd, const cas_buf_t* buf) {
  if (!buf || (buf->length && !buf->value))
    return cas_err(CAS_EINVAL, CASM_BADARG, "cas__send_data()");
  if (int rc = wait_ready(fd, POLLOUT, now_ms() + cas__io_timeout_ms)) return rc;
  uint8_t len[4];
  qk::put_be32(len, buf->length);
  if (int rc = send_once(fd, len, sizeof len)) return rc;
  if (buf->length == 0) return CAS_OK;
  return send_once(fd, buf->value, buf->length);
}

int cas__receive_data(int fd, cas_buf_t* buf) {
  if (!buf) return cas_err(CAS_EINVAL, CASM_BADARG, "cas__receive_data()");
  buf->length = 0;
  buf->value = nullptr;
  int64_t deadline = now_ms() + cas__io_timeout_ms;
  uint8_t len[4];
  if (int rc = recv_exact(fd, len, sizeof len, deadline)) return rc;
  uint32_t n = qk::get_be32(len);
  if (n == 0) return CAS_OK;
  if (n > cas_wire::kMaxMessage)
    return cas_err(CAS_EBUFFER, CASM_BAD_XDATA, "cas__receive_data()");
  auto* p = static_cast<uint8_t*>(std::malloc(n));
  if (!p) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  if (int rc = recv_exact(fd, p, n, deadline)) {
    cas__safe_free(p, n);
    return rc;
  }
  buf->value = p;
  buf->length = n;
  return CAS_OK;
}

}  // extern "C"
