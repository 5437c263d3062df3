// The host method between two hosts with their own authentication daemons over a real TCP
// connection: the server learns the client as "<user>@<client host>" and both ends sign with
// the keys the exchange agreed; credentials that were changed, copied from an earlier exchange
// or made by a host the server does not trust are refused; without a daemon the method is
// neither offered nor served, and a local context never takes it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/sec/sec.h"
#include "security/cas/tests/sec/cas_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sectest::InRoot;

Bytes methods(std::vector<uint32_t> m) {
  qk::Writer w;
  w.be32(uint32_t(m.size()));
  for (uint32_t x : m) w.be32(x);
  return w.take();
}

std::vector<uint32_t> read_methods(const sec_buffer_t& b) {
  std::vector<uint32_t> out;
  if (b.length < 4) return out;
  uint32_t n = qk::get_be32(b.value);
  for (uint32_t i = 0; i < n && 4 + 4 * i + 4 <= b.length; ++i)
    out.push_back(qk::get_be32(b.value + 4 + 4 * i));
  return out;
}

Bytes take(sec_buffer_t* b) {
  Bytes out(b->value, b->value + b->length);
  sec_release_buffer(b);
  return out;
}

// A connected TCP pair over the loopback address.
struct TcpPair {
  int client = -1, server = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(l, 1), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TcpPair() {
    close(client);
    close(server);
  }
};

struct Service {
  sec_token_t token = nullptr;
  Service() {
    EXPECT_EQ(sec_start(SEC_START_SERVICE, &token), 0);
    EXPECT_EQ(sec_login_as_service(token, "qkqor"), 0);
  }
  ~Service() { sec_stop(token); }
};

// One host exchange on a new connection; each side's calls run under its own root, as they
// would on two hosts. `edit` may change the client's third token before the server takes it.
struct Exchange {
  sectest::HostPair& hosts;
  Service& svc;
  TcpPair tcp;
  sec_context_t client = nullptr, server = nullptr;
  Bytes step3;
  int client_rc = -1, server_rc = -1;

  Exchange(sectest::HostPair& h, Service& s) : hosts(h), svc(s) {}
  ~Exchange() {
    sec_end_context(client);
    sec_end_context(server);
  }

  int client_step(const Bytes& in, Bytes* out) {
    InRoot r(hosts.client.dir());
    sec_buffer_t b{};
    int rc = sec_client_continue(client, in.data(), uint32_t(in.size()), &b);
    *out = take(&b);
    return rc;
  }
  int server_step(const Bytes& in, Bytes* out) {
    InRoot r(hosts.server.dir());
    sec_buffer_t b{};
    int rc = sec_receive_token(server, in.data(), uint32_t(in.size()), &b);
    *out = take(&b);
    return rc;
  }

  // The server's result of the last token it took (0 when the exchange completed on both ends,
  // -1 when the client stopped). `edit4` may change the server's last token.
  int run(const std::function<void(Bytes&)>& edit = {},
          const std::function<void(Bytes&)>& edit4 = {}) {
    Bytes t1, t2, t3, t4, none;
    {
      InRoot r(hosts.client.dir());
      EXPECT_EQ(sec_client_setup(tcp.client, 1, &client), 0);
      sec_buffer_t b{};
      EXPECT_EQ(sec_client_initial_token(client, SEC_METHOD_HOST, &b), 0);
      t1 = take(&b);
    }
    EXPECT_EQ(sec_setup_socket(svc.token, tcp.server, SEC_CTX_REMOTE, &server), 0);
    if ((server_rc = server_step(t1, &t2)) != SEC_CONTINUE) return server_rc;
    if ((client_rc = client_step(t2, &t3)) != SEC_CONTINUE) return -1;
    step3 = t3;
    if (edit) edit(t3);
    if ((server_rc = server_step(t3, &t4)) != SEC_OK) return server_rc;
    if (edit4) edit4(t4);
    client_rc = client_step(t4, &none);
    return client_rc == SEC_OK ? SEC_OK : -1;
  }

  std::string identity(int* rc) {
    char *net = nullptr, *mapped = nullptr;
    *rc = sec_get_client_identity(server, &net, &mapped);
    std::string out = net ? net : "";
    // A remote identity maps to no local user here, except a trusted host's root user.
    if (out.rfind("root@", 0) == 0)
      EXPECT_STREQ(mapped, "any_root");
    else
      EXPECT_EQ(mapped, nullptr);
    sec_free_identity(net);
    sec_free_identity(mapped);
    return out;
  }
};

class HostMethod : public ::testing::Test {
 protected:
  sectest::HostPair hosts;
  Service svc;
  void SetUp() override { ASSERT_TRUE(hosts.start()); }
};

TEST_F(HostMethod, RemoteClientIsNamedByItsHostAndBothEndsSign) {
  {
    // Offered over TCP only, and served by a host whose daemon runs.
    InRoot r(hosts.client.dir());
    TcpPair tcp;
    int unix_fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_fds), 0);
    sec_context_t remote = nullptr, local = nullptr;
    ASSERT_EQ(sec_client_setup(tcp.client, 1, &remote), 0);
    ASSERT_EQ(sec_client_setup(unix_fds[0], 0, &local), 0);
    sec_buffer_t b{};
    ASSERT_EQ(sec_client_context_methods(remote, &b), 0);
    EXPECT_EQ(read_methods(b), (std::vector<uint32_t>{SEC_METHOD_HOST, SEC_METHOD_NONE}));
    sec_release_buffer(&b);
    ASSERT_EQ(sec_client_context_methods(local, &b), 0);
    EXPECT_EQ(read_methods(b), (std::vector<uint32_t>{SEC_METHOD_LOCAL, SEC_METHOD_NONE}));
    sec_release_buffer(&b);
    sec_end_context(remote);
    sec_end_context(local);
    close(unix_fds[0]);
    close(unix_fds[1]);
  }
  {
    InRoot r(hosts.server.dir());
    Bytes offered = methods({SEC_METHOD_HOST, SEC_METHOD_NONE});
    sec_buffer_t out{};
    ASSERT_EQ(sec_reconcile_auth_methods(svc.token, offered.data(), uint32_t(offered.size()), &out),
              0);
    EXPECT_EQ(read_methods(out), (std::vector<uint32_t>{SEC_METHOD_HOST, SEC_METHOD_NONE}));
    EXPECT_EQ(sec_first_method(out.value, out.length), SEC_METHOD_HOST);
    sec_release_buffer(&out);
  }

  Exchange x(hosts, svc);
  ASSERT_EQ(x.run(), SEC_OK) << "client " << x.client_rc;
  int rc = -1;
  EXPECT_EQ(x.identity(&rc), "root@127.0.0.1");
  EXPECT_EQ(rc, 0);
  // Another token after completion is counted as for a finished exchange.
  Bytes again;
  EXPECT_EQ(x.server_step(x.step3, &again), SEC_ALREADY);

  for (sec_context_t c : {x.client, x.server}) {
    uint32_t attr = 0;
    ASSERT_EQ(sec_get_ctx_attribute(c, SEC_ATTR_PROTECTION, &attr), 0);
    EXPECT_EQ(attr & SEC_ATTR_PROTECT_OK, SEC_ATTR_PROTECT_OK);
  }
  // Each direction's signatures verify at the other end, and only for the bytes signed.
  struct {
    sec_context_t from, to;
  } dirs[] = {{x.client, x.server}, {x.server, x.client}};
  for (auto& d : dirs) {
    char head[] = "header-32-bytes-of-a-message....";
    char body[] = "elements";
    struct iovec h {
      head, 32
    }, e{body, sizeof body};
    sec_buffer_t s1{}, s2{};
    ASSERT_EQ(sec_sign_message(d.from, &h, 1, &s1), 0);
    ASSERT_EQ(sec_sign_message(d.from, &e, 1, &s2), 0);
    EXPECT_EQ(sec_verify_message(d.to, &h, 1, s1.value, s1.length), 0);
    body[0] ^= 1;
    EXPECT_EQ(sec_verify_message(d.to, &e, 1, s2.value, s2.length), SEC_EVERIFY);
    sec_release_buffer(&s1);
    sec_release_buffer(&s2);
  }
}

TEST_F(HostMethod, ChangedCopiedAndUntrustedCredentialsAreRefused) {
  // A good exchange first, whose third token a listener could have copied.
  Bytes copied;
  {
    Exchange x(hosts, svc);
    ASSERT_EQ(x.run(), SEC_OK);
    copied = x.step3;
  }
  // The third token: head (8), credentials length (2), credentials, proof (32).
  auto creds_len = [](const Bytes& t) { return size_t(qk::get_be16(t.data() + 8)); };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::function<void()> before, after;
  } cases[] = {
      // The last bytes of the credentials are the sealed data (then the end label).
      {"a changed sealed byte", [&](Bytes& t) { t[10 + creds_len(t) - 20] ^= 0x10; }, {}, {}},
      {"a changed proof", [](Bytes& t) { t.back() ^= 1; }, {}, {}},
      {"credentials and proof of an earlier exchange", [&](Bytes& t) { t = copied; }, {}, {}},
      {"a client host the server does not trust",
       {},
       [&] { ASSERT_TRUE(hosts.server.forget("127.0.0.1")); },
       [&] { ASSERT_TRUE(hosts.server.trust(hosts.client, "127.0.0.1")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    Exchange x(hosts, svc);
    EXPECT_EQ(x.run(c.edit), SEC_NOT_AUTHENTICATED);
    int rc = -1;
    EXPECT_EQ(x.identity(&rc), "");
    EXPECT_EQ(rc, SEC_NOT_AUTHENTICATED);
    uint32_t attr = 1;
    ASSERT_EQ(sec_get_ctx_attribute(x.server, SEC_ATTR_PROTECTION, &attr), 0);
    EXPECT_EQ(attr, 0u);
    // The refusal is final for the connection: the good token does not help afterwards.
    Bytes out;
    EXPECT_EQ(x.server_step(x.step3, &out), SEC_NOT_AUTHENTICATED);
    if (c.after) c.after();
  }
  // The client checks the server too: only the host its list names could open the session key
  // and prove it.
  {
    Exchange x(hosts, svc);
    EXPECT_EQ(x.run({}, [](Bytes& t) { t.back() ^= 1; }), -1);
    EXPECT_EQ(x.client_rc, SEC_NOT_AUTHENTICATED);
    uint32_t attr = 1;
    ASSERT_EQ(sec_get_ctx_attribute(x.client, SEC_ATTR_PROTECTION, &attr), 0);
    EXPECT_EQ(attr, 0u);
  }
  // The client refuses to go on when its own host does not trust the server's: it has no
  // session key to prove anything with.
  ASSERT_TRUE(hosts.client.forget("127.0.0.1"));
  Exchange x(hosts, svc);
  EXPECT_EQ(x.run(), -1);
  EXPECT_EQ(x.client_rc, SEC_NOT_AUTHENTICATED);
}

TEST_F(HostMethod, WithoutADaemonOrOnAUnixSocketTheMethodIsNotUsed) {
  hosts.server.stop();
  {
    InRoot r(hosts.server.dir());
    Bytes offered = methods({SEC_METHOD_HOST, SEC_METHOD_NONE});
    sec_buffer_t out{};
    ASSERT_EQ(sec_reconcile_auth_methods(svc.token, offered.data(), uint32_t(offered.size()), &out),
              0);
    EXPECT_EQ(read_methods(out), std::vector<uint32_t>{SEC_METHOD_NONE});
    sec_release_buffer(&out);
  }
  hosts.client.stop();
  {
    InRoot r(hosts.client.dir());
    TcpPair tcp;
    sec_context_t remote = nullptr;
    ASSERT_EQ(sec_client_setup(tcp.client, 1, &remote), 0);
    sec_buffer_t b{};
    ASSERT_EQ(sec_client_context_methods(remote, &b), 0);
    EXPECT_EQ(read_methods(b), std::vector<uint32_t>{SEC_METHOD_NONE});
    sec_release_buffer(&b);
    sec_end_context(remote);
  }
  // A Unix-socket context takes only the local method, on either side.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  sec_context_t client = nullptr, server = nullptr;
  ASSERT_EQ(sec_client_setup(fds[0], 0, &client), 0);
  sec_buffer_t t{};
  EXPECT_EQ(sec_client_initial_token(client, SEC_METHOD_HOST, &t), SEC_EINVAL);
  ASSERT_EQ(sec_setup_socket(svc.token, fds[1], SEC_CTX_LOCAL, &server), 0);
  Bytes step1 = {'Q', 'K', 'S', '1', SEC_METHOD_HOST, 1, 0, 32};
  step1.resize(8 + 32, 7);
  sec_buffer_t out{};
  EXPECT_EQ(sec_receive_token(server, step1.data(), uint32_t(step1.size()), &out),
            SEC_NOT_AUTHENTICATED);
  EXPECT_EQ(out.length, 0u);
  sec_end_context(client);
  sec_end_context(server);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
