// The security library: method reconciliation, the local method's exchange over a real Unix
// socket (identity from the kernel, agreed keys), message signatures (tampering, replay,
// splicing), and what a remote or unauthenticated context gives.
#include "platform/sec/sec.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/qk/codec.h"

namespace {

std::vector<uint8_t> methods(std::vector<uint32_t> m) {
  qk::Writer w;
  w.be32(uint32_t(m.size()));
  for (uint32_t x : m) w.be32(x);
  return w.take();
}

std::vector<uint32_t> read_methods(const sec_buffer_t& b) {
  std::vector<uint32_t> out;
  if (b.length < 4) return out;
  uint32_t n = qk::get_be32(b.value);
  for (uint32_t i = 0; i < n; ++i) out.push_back(qk::get_be32(b.value + 4 + 4 * i));
  return out;
}

struct Service {
  sec_token_t token = nullptr;
  Service() {
    EXPECT_EQ(sec_start(SEC_START_SERVICE, &token), 0);
    EXPECT_EQ(sec_login_as_service(token, "qkqor"), 0);
  }
  ~Service() { sec_stop(token); }
};

TEST(Methods, ReconciliationKeepsTheClientsOrderOfServedMethods) {
  Service svc;
  struct {
    std::vector<uint32_t> offered;
    std::vector<uint32_t> got;
    int rc;
  } cases[] = {
      {{SEC_METHOD_LOCAL, SEC_METHOD_NONE}, {SEC_METHOD_LOCAL, SEC_METHOD_NONE}, 0},
      {{SEC_METHOD_NONE, SEC_METHOD_LOCAL}, {SEC_METHOD_NONE, SEC_METHOD_LOCAL}, 0},
      {{SEC_METHOD_HOST, SEC_METHOD_NONE}, {SEC_METHOD_NONE}, 0},
      {{SEC_METHOD_HOST}, {}, SEC_NO_METHOD},
      {{}, {}, SEC_NO_METHOD},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> in = methods(c.offered);
    sec_buffer_t out{};
    EXPECT_EQ(sec_reconcile_auth_methods(svc.token, in.data(), uint32_t(in.size()), &out), c.rc);
    EXPECT_EQ(read_methods(out), c.got);
    sec_release_buffer(&out);
  }
  // A list whose count runs past its bytes does not read.
  std::vector<uint8_t> bad = methods({SEC_METHOD_LOCAL});
  qk::put_be32(bad.data(), 5);
  sec_buffer_t out{};
  EXPECT_EQ(sec_reconcile_auth_methods(svc.token, bad.data(), uint32_t(bad.size()), &out),
            SEC_NO_METHOD);
}

// Both ends of a Unix socket pair, each with its context.
struct Pair {
  int fds[2] = {-1, -1};
  sec_context_t server = nullptr, client = nullptr;
  Service svc;
  explicit Pair(uint32_t type = SEC_CTX_LOCAL) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(sec_setup_socket(svc.token, fds[0], type, &server), 0);
    EXPECT_EQ(sec_client_setup(fds[1], type == SEC_CTX_REMOTE, &client), 0);
  }
  ~Pair() {
    sec_end_context(server);
    sec_end_context(client);
    close(fds[0]);
    close(fds[1]);
  }
  // Runs the exchange; the last server return code.
  int exchange(uint32_t method, int* rounds = nullptr) {
    sec_buffer_t tok{};
    if (sec_client_initial_token(client, method, &tok) != 0) return -1;
    // The client tells which of its tokens is its last: the one the server completes on (a
    // client sends what follows the exchange with that token, so a wrong "last" breaks it).
    bool last = sec_client_token_is_last(client) == 1;
    int n = 0, rc;
    for (;;) {
      sec_buffer_t out{};
      rc = sec_receive_token(server, tok.value, tok.length, &out);
      sec_release_buffer(&tok);
      ++n;
      if (rc == SEC_OK || rc == SEC_CONTINUE) {
        EXPECT_EQ(last, rc == SEC_OK) << "round " << n;
      }
      if (rc != SEC_OK && rc != SEC_CONTINUE) {
        sec_release_buffer(&out);
        break;
      }
      int crc = sec_client_continue(client, out.value, out.length, &tok);
      sec_release_buffer(&out);
      if (rc == SEC_OK) {
        EXPECT_EQ(crc, SEC_OK);
        break;
      }
      EXPECT_EQ(crc, SEC_CONTINUE);
      last = sec_client_token_is_last(client) == 1;
    }
    EXPECT_EQ(sec_client_token_is_last(client), 0);
    EXPECT_EQ(sec_client_token_is_last(server), 0);
    if (rounds) *rounds = n;
    return rc;
  }
};

std::string my_user() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : std::to_string(getuid());
}

TEST(LocalMethod, TwoRoundsGiveTheKernelsIdentityAndKeys) {
  Pair p;
  int rounds = 0;
  ASSERT_EQ(p.exchange(SEC_METHOD_LOCAL, &rounds), SEC_OK);
  EXPECT_EQ(rounds, 2);
  char* net = nullptr;
  char* mapped = nullptr;
  ASSERT_EQ(sec_get_client_identity(p.server, &net, &mapped), 0);
  EXPECT_EQ(std::string(net), my_user() + "@LOCALHOST");
  EXPECT_EQ(std::string(mapped), my_user());
  sec_free_identity(net);
  sec_free_identity(mapped);
  uint32_t attr = 0;
  ASSERT_EQ(sec_get_ctx_attribute(p.server, int(SEC_ATTR_PROTECTION), &attr), 0);
  EXPECT_EQ(attr & SEC_ATTR_PROTECT_OK, SEC_ATTR_PROTECT_OK);
  // A token after the exchange is complete.
  sec_buffer_t out{};
  uint8_t junk[8] = {'Q', 'K', 'S', '1', 1, 1, 0, 0};
  EXPECT_EQ(sec_receive_token(p.server, junk, sizeof junk, &out), SEC_ALREADY);
}

// A key pair made ahead serves the one context set up next, that context agrees keys with its
// client, and the context after it makes a pair of its own; a client's pair made ahead serves
// its first token.
TEST(LocalMethod, KeyPairsMadeAheadServeOneExchange) {
  Service svc;
  EXPECT_EQ(sec_prepare_keys(nullptr), SEC_EINVAL);
  ASSERT_EQ(sec_prepare_keys(svc.token), 0);
  ASSERT_EQ(sec_prepare_keys(svc.token), 0);  // one waiting already: kept
  // The server's public key as its step-2 token carries it, and whether the exchange completes
  // with keys that sign and verify.
  auto run = [&](std::vector<uint8_t>* server_pub, bool client_ahead = false) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sec_context_t server = nullptr, client = nullptr;
    EXPECT_EQ(sec_setup_socket(svc.token, fds[0], SEC_CTX_LOCAL, &server), 0);
    EXPECT_EQ(sec_client_setup(fds[1], 0, &client), 0);
    EXPECT_EQ(sec_client_prepare_keys(server), SEC_EINVAL);
    if (client_ahead) {
      EXPECT_EQ(sec_client_prepare_keys(client), 0);
    }
    bool ok = false;
    sec_buffer_t t1{}, t2{}, t3{}, t4{}, t5{}, sig{};
    if (sec_client_initial_token(client, SEC_METHOD_LOCAL, &t1) == 0 &&
        sec_receive_token(server, t1.value, t1.length, &t2) == SEC_CONTINUE && t2.length >= 40 &&
        sec_client_continue(client, t2.value, t2.length, &t3) == SEC_CONTINUE &&
        sec_receive_token(server, t3.value, t3.length, &t4) == SEC_OK &&
        sec_client_continue(client, t4.value, t4.length, &t5) == SEC_OK) {
      server_pub->assign(t2.value + 8, t2.value + 40);
      struct iovec v = {const_cast<char*>("m"), 1};
      ok = sec_sign_message(server, &v, 1, &sig) == 0 &&
           sec_verify_message(client, &v, 1, sig.value, sig.length) == 0;
      // Once the exchange has started a client's pair is not made anew.
      EXPECT_EQ(sec_client_prepare_keys(client), SEC_EINVAL);
    }
    for (sec_buffer_t* b : {&t1, &t2, &t3, &t4, &t5, &sig}) sec_release_buffer(b);
    sec_end_context(server);
    sec_end_context(client);
    close(fds[0]);
    close(fds[1]);
    return ok;
  };
  std::vector<uint8_t> a, b, c;
  ASSERT_TRUE(run(&a));
  ASSERT_TRUE(run(&b));
  EXPECT_NE(a, b);
  ASSERT_EQ(sec_prepare_keys(svc.token), 0);
  ASSERT_TRUE(run(&c, true));
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
}

// The server answers the first token before it works out the key agreement: a daemon completes
// it once the answer has gone, or the client's proof does; either way both ends hold the same
// keys. A peer key that gives no secret is refused at the proof.
TEST(LocalMethod, KeyAgreementAfterTheFirstAnswerOrAtTheProof) {
  EXPECT_EQ(sec_complete_exchange(nullptr), SEC_EINVAL);
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "completed after the answer" : "completed at the proof");
    Pair p;
    sec_buffer_t t1{}, t2{}, t3{}, t4{}, t5{}, s1{}, s2{};
    ASSERT_EQ(sec_client_initial_token(p.client, SEC_METHOD_LOCAL, &t1), 0);
    ASSERT_EQ(sec_receive_token(p.server, t1.value, t1.length, &t2), SEC_CONTINUE);
    if (early) {
      EXPECT_EQ(sec_complete_exchange(p.server), 0);
      EXPECT_EQ(sec_complete_exchange(p.server), 0);  // once is enough
    }
    ASSERT_EQ(sec_client_continue(p.client, t2.value, t2.length, &t3), SEC_CONTINUE);
    ASSERT_EQ(sec_receive_token(p.server, t3.value, t3.length, &t4), SEC_OK);
    ASSERT_EQ(sec_client_continue(p.client, t4.value, t4.length, &t5), SEC_OK);
    struct iovec v = {const_cast<char*>("m"), 1};
    EXPECT_EQ(sec_sign_message(p.server, &v, 1, &s1), 0);
    EXPECT_EQ(sec_verify_message(p.client, &v, 1, s1.value, s1.length), 0);
    EXPECT_EQ(sec_sign_message(p.client, &v, 1, &s2), 0);
    EXPECT_EQ(sec_verify_message(p.server, &v, 1, s2.value, s2.length), 0);
    for (sec_buffer_t* b : {&t1, &t2, &t3, &t4, &t5, &s1, &s2}) sec_release_buffer(b);
  }
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "small-order key, completed after the answer" : "small-order key");
    Pair p;
    // Step 1 with the all-zero point, then a proof of the right length.
    std::vector<uint8_t> first = {'Q', 'K', 'S', '1', uint8_t(SEC_METHOD_LOCAL), 1, 0, 32};
    first.resize(first.size() + 32, 0);
    std::vector<uint8_t> proof = {'Q', 'K', 'S', '1', uint8_t(SEC_METHOD_LOCAL), 3, 0, 32};
    proof.resize(proof.size() + 32, 0x5a);
    sec_buffer_t out{};
    ASSERT_EQ(sec_receive_token(p.server, first.data(), uint32_t(first.size()), &out),
              SEC_CONTINUE);
    sec_release_buffer(&out);
    if (early) {
      EXPECT_EQ(sec_complete_exchange(p.server), SEC_NOT_AUTHENTICATED);
    }
    EXPECT_EQ(sec_receive_token(p.server, proof.data(), uint32_t(proof.size()), &out),
              SEC_NOT_AUTHENTICATED);
    sec_release_buffer(&out);
  }
}

// A user name looked up ahead is the one the identity carries, and only for the peer the kernel
// named, on a local serving context whose exchange is not complete.
TEST(LocalMethod, APeerNameLookedUpAheadIsTakenOnlyForThatPeer) {
  Pair p;
  uid_t uid = 99999;
  ASSERT_EQ(sec_local_peer(p.server, &uid), 0);
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(sec_local_peer(p.client, &uid), SEC_EINVAL);
  char* looked = sec_user_name(uid);
  ASSERT_NE(looked, nullptr);
  EXPECT_EQ(std::string(looked), my_user());
  sec_free_identity(looked);
  EXPECT_EQ(sec_name_local_peer(p.server, uid + 1, "intruder"), SEC_EINVAL);
  EXPECT_EQ(sec_name_local_peer(p.client, uid, "intruder"), SEC_EINVAL);
  ASSERT_EQ(sec_name_local_peer(p.server, uid, "named-ahead"), 0);
  ASSERT_EQ(p.exchange(SEC_METHOD_LOCAL), SEC_OK);
  char* net = nullptr;
  char* mapped = nullptr;
  ASSERT_EQ(sec_get_client_identity(p.server, &net, &mapped), 0);
  EXPECT_EQ(std::string(net), "named-ahead@LOCALHOST");
  EXPECT_EQ(std::string(mapped), "named-ahead");
  sec_free_identity(net);
  sec_free_identity(mapped);
  EXPECT_EQ(sec_name_local_peer(p.server, uid, "too-late"), SEC_EINVAL);
  // Over TCP there is no local peer to name.
  Pair tcp(SEC_CTX_REMOTE);
  EXPECT_EQ(sec_local_peer(tcp.server, &uid), SEC_EINVAL);
  EXPECT_EQ(sec_name_local_peer(tcp.server, getuid(), "x"), SEC_EINVAL);
}

TEST(LocalMethod, RefusedOnTcpAndWithAForgedConfirmation) {
  {
    Pair p(SEC_CTX_REMOTE);
    // The client side refuses to offer it over TCP; a token that claims it anyway gets nothing.
    sec_buffer_t tok{};
    EXPECT_EQ(sec_client_initial_token(p.client, SEC_METHOD_LOCAL, &tok), SEC_EINVAL);
    std::vector<uint8_t> forged = {'Q', 'K', 'S', '1', SEC_METHOD_LOCAL, 1, 0, 32};
    forged.resize(8 + 32, 7);
    sec_buffer_t out{};
    EXPECT_EQ(sec_receive_token(p.server, forged.data(), uint32_t(forged.size()), &out),
              SEC_NOT_AUTHENTICATED);
  }
  {
    Pair p;
    sec_buffer_t tok{};
    ASSERT_EQ(sec_client_initial_token(p.client, SEC_METHOD_LOCAL, &tok), 0);
    sec_buffer_t out{};
    ASSERT_EQ(sec_receive_token(p.server, tok.value, tok.length, &out), SEC_CONTINUE);
    sec_release_buffer(&tok);
    sec_release_buffer(&out);
    std::vector<uint8_t> wrong = {'Q', 'K', 'S', '1', SEC_METHOD_LOCAL, 3, 0, 32};
    wrong.resize(8 + 32, 0);
    EXPECT_EQ(sec_receive_token(p.server, wrong.data(), uint32_t(wrong.size()), &out),
              SEC_NOT_AUTHENTICATED);
    char* net = nullptr;
    char* mapped = nullptr;
    EXPECT_EQ(sec_get_client_identity(p.server, &net, &mapped), SEC_NOT_AUTHENTICATED);
  }
}

TEST(NoneMethod, CompletesAtOnceWithoutIdentityOrKeys) {
  Pair p(SEC_CTX_REMOTE);
  int rounds = 0;
  ASSERT_EQ(p.exchange(SEC_METHOD_NONE, &rounds), SEC_OK);
  EXPECT_EQ(rounds, 1);
  char* net = nullptr;
  char* mapped = nullptr;
  EXPECT_EQ(sec_get_client_identity(p.server, &net, &mapped), SEC_NOT_AUTHENTICATED);
  EXPECT_EQ(net, nullptr);
  uint32_t attr = 1;
  EXPECT_EQ(sec_get_ctx_attribute(p.server, int(SEC_ATTR_PROTECTION), &attr), 0);
  EXPECT_EQ(attr, 0u);
  sec_buffer_t sig{};
  struct iovec v = {const_cast<char*>("x"), 1};
  EXPECT_EQ(sec_sign_message(p.server, &v, 1, &sig), SEC_EINVAL);
}

TEST(Signatures, VerifyOnlyWhatWasSignedInOrder) {
  Pair p;
  ASSERT_EQ(p.exchange(SEC_METHOD_LOCAL), SEC_OK);
  auto sign = [](sec_context_t c, std::string data) {
    struct iovec v = {data.data(), data.size()};
    sec_buffer_t s{};
    EXPECT_EQ(sec_sign_message(c, &v, 1, &s), 0);
    std::vector<uint8_t> out(s.value, s.value + s.length);
    sec_release_buffer(&s);
    return out;
  };
  auto verify = [](sec_context_t c, std::string data, const std::vector<uint8_t>& sig) {
    struct iovec v = {data.data(), data.size()};
    return sec_verify_message(c, &v, 1, sig.data(), uint32_t(sig.size()));
  };
  // Client to server: two messages, each a header half and a body half.
  auto h1 = sign(p.client, "header-1"), b1 = sign(p.client, "body-1");
  auto h2 = sign(p.client, "header-2"), b2 = sign(p.client, "body-2");
  EXPECT_EQ(h1.size(), 32u);
  EXPECT_EQ(verify(p.server, "header-1", h1), 0);
  EXPECT_EQ(verify(p.server, "body-1", b1), 0);
  // A replay of the first message, or the second's body under another header, fails.
  EXPECT_EQ(verify(p.server, "header-1", h1), SEC_EVERIFY);
  EXPECT_EQ(verify(p.server, "header-2", h2), 0);
  EXPECT_EQ(verify(p.server, "body-2-tampered", b2), SEC_EVERIFY);
  // The server's own signatures use the other direction's key.
  auto sh = sign(p.server, "reply");
  EXPECT_EQ(verify(p.server, "reply", sh), SEC_EVERIFY);
  EXPECT_EQ(verify(p.client, "reply", sh), 0);
  // Gathered pieces sign like their concatenation.
  Pair q;
  ASSERT_EQ(q.exchange(SEC_METHOD_LOCAL), SEC_OK);
  struct iovec parts[2] = {{const_cast<char*>("head"), 4}, {const_cast<char*>("er"), 2}};
  sec_buffer_t s{};
  ASSERT_EQ(sec_sign_message(q.client, parts, 2, &s), 0);
  std::vector<uint8_t> gathered(s.value, s.value + s.length);
  sec_release_buffer(&s);
  EXPECT_EQ(verify(q.server, "header", gathered), 0);
}

}  // namespace
