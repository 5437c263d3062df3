// Credentials end to end in one process: two hosts with their own key pairs, trusted host lists
// and interface identities; credentials made on one are verified on the other, and every
// refusal the verifier makes is shown with its code.
#include "security/cas/daemon/hba.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_sys.h"
#include "platform/sec/cas/cas_field.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/has/has_cache.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"
#include "testing/temp_root.h"

namespace {

using Ids = std::vector<std::pair<std::string, uint32_t>>;

// Plays two hosts, A and B, in one process and passes credentials between them. A Host owns a key
// pair, a trusted host list and a fixed set of identities. Its activate() points the environment,
// the list cache and the identity hook at that host, so it must run before any daemon routine
// meant to act as that host. Credentials come from acquire(), which runs the daemon's own routine
// on A, or from Forge, which sets single fields so that verify() meets each refusal. The last
// tests call the request handlers over real Unix sockets.
int current_entry() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  int n = e->cu_msg_num;
  cu_rel_error_1(e);
  return n;
}

// Gives the resolver's official name, or the system's own name if the lookup fails. Version 1
// credentials carry this name. Only 255 bytes are offered to gethostname, so the zeroed last byte
// still ends a name that was cut off.
std::string canonical_hostname() {
  char h[256] = {};
  gethostname(h, 255);
  hostent* e = nullptr;
  if (cu_gethostbyname_1(h, &e) == 0 && e && e->h_name) return e->h_name;
  return h;
}

// The name before any lookup. It may differ from the canonical one, and version 2 name credentials
// carry this form.
std::string system_hostname() {
  char h[256] = {};
  gethostname(h, 255);
  return h;
}

// The hook has no argument for a context, so the active host's identities reach it through this
// pointer. It is valid only as long as that Host exists.
const Ids* g_ids = nullptr;
int ids_hook(uint32_t kinds, cas_hostidlist_t* list) {
  for (auto& [t, type] : *g_ids)
    if (kinds & type)
      if (int rc = hba__add_host_to_list(t.c_str(), type, list)) return rc;
  return 0;
}

struct Host {
  std::string pvt, pub, thl;
  Ids ids;
  // The public token is kept for the host's whole life, because trust() stores it in other hosts'
  // lists.
  sec_buffer_s* pubtok = nullptr;
  cas_buf_t pvtkey{};

  Host(const qk::testing::TempRoot& root, const std::string& name, Ids identities)
      : ids(std::move(identities)) {
    pvt = root("/" + name + "/qk_has.qkf");
    pub = root("/" + name + "/qk_has.pkf");
    thl = root("/" + name + "/qk_has.thl");
    // The list starts empty, so a host knows no other host until trust() is called.
    qk::testing::write_file(thl, "", 0444);
    sec_buffer_s* p = nullptr;
    EXPECT_EQ(sec_generate_rsa_localhost_token(0x2001, &p, &pubtok), 0);
    // The key store takes its file paths from the environment, so this must come before the keys
    // are stored.
    use_files();
    EXPECT_EQ(sec_store_localhost_keys(p, pubtok), 0);
    // Skips the 8 bytes in front of the key, since the routines that seal data take the bare blob.
    cas_buf_copy(&pvtkey, static_cast<uint8_t*>(p->value) + 8, size_t(p->length - 8));
    sec_release_host_token(&p);
  }
  ~Host() {
    sec_release_host_token(&pubtok);
    cas_buf_free(&pvtkey);
  }
  void use_files() const {
    setenv("QKSEC_TESTING_PVTK_FILE", pvt.c_str(), 1);
    setenv("QKSEC_TESTING_PUBK_FILE", pub.c_str(), 1);
    setenv("QKSEC_TESTING_THL_FILE", thl.c_str(), 1);
  }
  // This host lists `other`'s public key under `name`.
  void trust(const Host& other, const std::string& name) const {
    // Points the environment at this host's files and leaves it so. Call activate() afterwards,
    // both to choose the acting host and to have the cache see the new entry.
    use_files();
    ASSERT_EQ(sec_store_host_token(name.c_str(), other.pubtok), 0);
  }
  void forget(const std::string& name) const {
    use_files();
    sec_delete_host_token(name.c_str());
  }
  // Makes this the host the daemon's routines run on.
  void activate() const {
    use_files();
    // The cache belongs to the previous host's list, so it is destroyed and built again from this
    // one. The flag stays false in between, so a failed init is not followed by a second destroy
    // in TearDown.
    if (cas__hba_thl_cache_ready) sec_destroy_thl_cache(&cas__hba_thl_cache);
    cas__hba_thl_cache_ready = false;
    ASSERT_EQ(sec_init_thl_cache(&cas__hba_thl_cache), 0);
    cas__hba_thl_cache_ready = true;
    g_ids = &ids;
    hba__localhost_idlist_hook = ids_hook;
  }
};

hba_user_t user(const char* name) {
  hba_user_t u{};
  cas_buf_text(&u.name, name);
  return u;
}

// Both names are null in authenticate requests, which carry credentials instead. The caller
// releases the result.
hba_request_t request(const char* tuser, const char* thost, uint32_t flags) {
  hba_request_t q{};
  q.magic = HBA_REQUEST_MAGIC;
  q.version = 1;
  q.flags = flags;
  cas_buf_text(&q.tuser, tuser);
  cas_buf_text(&q.thost, thost);
  return q;
}

// Built on the heap because the credential structures hold their lists by pointer. With no texts
// the result is a list of zero entries, not a null pointer.
cas_hostidlist_t* list_of(std::vector<std::string> texts, uint32_t type) {
  auto* l = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
  for (auto& t : texts) hba__add_host_to_list(t.c_str(), type, l);
  return l;
}

// Credentials made by hand: every field chosen by the test, sealed with `key`.
struct Forge {
  // The defaults describe good version 2 credentials from A for root on B, so a test case changes
  // only the field it is about.
  uint32_t version = 2, idtype = 2;
  // The first list travels in the clear and the second inside the sealed data. The verifier needs
  // the first to find a key and then requires the two to agree.
  std::vector<std::string> creds_ids{"10.0.0.1", "127.0.0.1"}, enc_ids{"10.0.0.1", "127.0.0.1"};
  std::string v1_creds_host, v1_enc_host;
  std::string user = "root", target = "root@10.0.0.2";
  uint32_t timestamp = uint32_t(time(nullptr));
  uint32_t enc_version = 0;  // 0: as the credentials
  uint32_t creds_magic = HBA_CREDS_MAGIC;
  uint32_t enc_magic = HBA_ENCDATA_MAGIC;
  int flip = -1;  // a byte of the sealed data to change
  // Not owned, and it must be set before make() is called.
  const cas_buf_t* key = nullptr;

  // Builds the inner data, seals it, wraps it in the outer credentials and returns the marshalled
  // bytes, which the caller frees.
  cas_buf_t make() const {
    hba_encdata_t e{};
    e.magic = enc_magic;
    e.version = enc_version ? enc_version : version;
    e.timestamp = timestamp;
    cas_buf_text(&e.user, user.c_str());
    hba_creds_t c{};
    c.magic = creds_magic;
    c.version = version;
    c.idtype = version == 1 ? 0 : idtype;
    // The shape follows the inner version, not the outer one. Setting enc_version to 1 thus puts
    // plain texts inside version 2 credentials.
    if (e.version == 1) {
      cas_buf_text(&e.host.text, v1_enc_host.c_str());
      cas_buf_text(&e.target.text, target.c_str());
    } else {
      e.host.list = list_of(enc_ids, idtype);
      e.target.list = list_of({target}, 2);
    }
    if (version == 1)
      cas_buf_text(&c.host.text, v1_creds_host.c_str());
    else
      c.host.list = list_of(creds_ids, idtype);
    cas_buf_t sealed{};
    EXPECT_EQ(hba_marshal_encdata(&e, &sealed), 0);
    EXPECT_EQ(hba__crypt_encdata(key, &sealed), 0);
    // Changed after sealing, so the damage is in the encrypted bytes. The remainder keeps the
    // offset inside the buffer, and an exclusive or with 0x5A always alters the byte.
    if (flip >= 0) sealed.value[flip % sealed.length] ^= 0x5A;
    // The buffer now belongs to c and goes with hba_release_creds, so it must not be freed on its
    // own.
    c.encdata = sealed;
    cas_buf_t out{};
    EXPECT_EQ(hba_marshal_creds(&c, &out), 0);
    hba_release_creds(&c);
    hba_release_encdata(&e);
    return out;
  }
};

struct Verified {
  int rc = -1;
  uint32_t version = 0;
  std::string authid, thost;
  std::vector<uint8_t> key;
};

// Verifies as whichever host was activated last. client is the local user presenting the
// credentials. Everything wanted from the reply is copied before the reply is released.
Verified verify(const cas_buf_t& creds, const char* client = "root", uint32_t flags = 0) {
  hba_request_t q{};
  q.magic = HBA_REQUEST_MAGIC;
  q.version = 1;
  q.flags = flags;
  cas_buf_copy(&q.creds, creds.value, creds.length);
  hba_user_t u = user(client);
  hba_reply_t r{};
  char thost[1024] = {};
  Verified v;
  v.rc = hba__verify_creds(&q, &u, thost, &v.version, &r);
  // A refusal leaves no identity in the reply, so authid stays empty and tables can expect "" for
  // it.
  if (cas_buf_str(&r.authid)) v.authid = cas_buf_str(&r.authid);
  v.thost = thost;
  if (r.skey.value) v.key.assign(r.skey.value, r.skey.value + r.skey.length);
  hba_release_reply(&r);
  hba_release_request(&q);
  hba__user_delete(&u);
  return v;
}

class HbaTest : public ::testing::Test {
 protected:
  // Declared before the hosts because members are initialised in this order and both hosts create
  // their files under it.
  qk::testing::TempRoot root;
  // The loopback entries come after the others, as in the daemon's own identity list.
  Host a{root, "a", {{"10.0.0.1", 2}, {"hosta", 1}, {"localhost", 1}, {"127.0.0.1", 2}}};
  Host b{root, "b", {{"10.0.0.2", 2}, {"hostb", 1}, {"localhost", 1}, {"127.0.0.1", 2}}};

  void SetUp() override {
    casd__cfg_defaults();
    // A knows B by its address and name (session keys for B); B knows A by its address and
    // by the name its version-1 credentials carry.
    a.trust(b, "10.0.0.2");
    a.trust(b, "hostb");
    b.trust(a, "10.0.0.1");
    b.trust(a, canonical_hostname());
  }
  void TearDown() override {
    // The hook reads identities owned by a and b, which are about to be destroyed.
    hba__localhost_idlist_hook = nullptr;
    if (cas__hba_thl_cache_ready) sec_destroy_thl_cache(&cas__hba_thl_cache);
    cas__hba_thl_cache_ready = false;
    for (const char* v :
         {"QKSEC_TESTING_PVTK_FILE", "QKSEC_TESTING_PUBK_FILE", "QKSEC_TESTING_THL_FILE"})
      unsetenv(v);
    // The time-to-live is global and would otherwise carry over into the next test.
    cas_cfg.hcred_ttl = 0;
  }

  // Credentials from A for `tuser`@`thost`; the session key A put in the reply.
  cas_buf_t acquire(const char* tuser, const char* thost, uint32_t flags,
                    std::vector<uint8_t>* key = nullptr) {
    // A stays active after the return, so a test must activate B before it verifies.
    a.activate();
    hba_request_t q = request(tuser, thost, flags);
    hba_user_t u = user("root");
    hba_reply_t r{};
    EXPECT_EQ(hba__get_creds(&q, &u, &a.pvtkey, nullptr, &r), 0);
    // Takes the credentials out of the reply and clears the field, so that releasing the reply
    // does not free them. The caller now owns them.
    cas_buf_t creds = r.creds;
    r.creds = {};
    if (key) key->assign(r.skey.value, r.skey.value + r.skey.length);
    hba_release_reply(&r);
    hba_release_request(&q);
    hba__user_delete(&u);
    return creds;
  }
};

// Without the no-resolve flag the credentials are version 1 and name the source by its canonical
// name. B finds A's key under that name and recovers the same session key that A received.
TEST_F(HbaTest, VersionOneCredentialsVerifyOnTheTargetWithTheSessionKey) {
  std::vector<uint8_t> key;
  cas_buf_t creds = acquire("root", "hostb", 0, &key);
  ASSERT_EQ(key.size(), 8u);
  hba_creds_t c{};
  ASSERT_EQ(hba_unmarshal_creds(&creds, &c), 0);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.idtype, 0u);
  EXPECT_STREQ(cas_buf_str(&c.host.text), canonical_hostname().c_str());
  hba_release_creds(&c);
  b.activate();
  Verified v = verify(creds);
  EXPECT_EQ(v.rc, 0);
  EXPECT_EQ(v.version, 1u);
  EXPECT_EQ(v.authid, "root@" + canonical_hostname());
  EXPECT_EQ(v.thost, "hostb");
  EXPECT_EQ(v.key, key);
  // The verifier recovers no key for a request that asks for none.
  EXPECT_TRUE(verify(creds, "root", SEC_F_NO_SESSION_KEY).key.empty());
  cas_buf_free(&creds);
}

TEST_F(HbaTest, VersionTwoAddressCredentialsListTheInterfacesAndVerify) {
  std::vector<uint8_t> key;
  cas_buf_t creds = acquire("root", "10.0.0.2", SEC_F_NO_RESOLVE, &key);
  hba_creds_t c{};
  ASSERT_EQ(hba_unmarshal_creds(&creds, &c), 0);
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(c.idtype, 2u);
  ASSERT_NE(c.host.list, nullptr);
  // Only addresses are listed for an address target, so two of A's four identities remain.
  ASSERT_EQ(c.host.list->count, 2u);
  EXPECT_STREQ(c.host.list->entries[0].text, "10.0.0.1");
  EXPECT_STREQ(c.host.list->entries[1].text, "127.0.0.1");
  hba_release_creds(&c);
  b.activate();
  Verified v = verify(creds);
  EXPECT_EQ(v.rc, 0);
  // B tries the identities in order, and the first one it trusts names the client.
  EXPECT_EQ(v.authid, "root@10.0.0.1");
  EXPECT_EQ(v.key, key);
  cas_buf_free(&creds);
}

TEST_F(HbaTest, VersionTwoNameCredentialsCarryTheUnresolvedHostName) {
  // The target is named by the system's host name, which is what the other side's own
  // unresolved identity is.
  std::string me = system_hostname();
  // Both entries use one name for different reasons: A looks up B's key to protect the session
  // key, and B looks up A's key to open the credentials.
  a.trust(b, me);
  b.trust(a, me);
  cas_buf_t creds = acquire("root", me.c_str(), SEC_F_NO_RESOLVE);
  hba_creds_t c{};
  ASSERT_EQ(hba_unmarshal_creds(&creds, &c), 0);
  EXPECT_EQ(c.idtype, 1u);
  // The single entry is the system's host name, not the hosta and localhost that the identity hook
  // would supply.
  ASSERT_EQ(c.host.list->count, 1u);
  EXPECT_STREQ(c.host.list->entries[0].text, me.c_str());
  hba_release_creds(&c);
  b.activate();
  EXPECT_EQ(verify(creds).rc, 0);
  cas_buf_free(&creds);
}

TEST_F(HbaTest, AcquireWithoutATrustedTargetOrWithoutKeyGivesNoSessionKey) {
  // The first target is not in A's list, so there is no public key to protect a session key with.
  // The second is listed, but the flag asks for no key. Acquiring succeeds in both cases.
  struct Case {
    const char* thost;
    uint32_t flags;
  } cases[] = {{"10.9.9.9", SEC_F_NO_RESOLVE},
               {"10.0.0.2", SEC_F_NO_RESOLVE | SEC_F_NO_SESSION_KEY}};
  for (auto& c : cases) {
    std::vector<uint8_t> key;
    cas_buf_t creds = acquire("root", c.thost, c.flags, &key);
    EXPECT_TRUE(key.empty()) << c.thost;
    EXPECT_GT(creds.length, 0u);
    // B can still read them when it trusts A; the target decides whether they are for it.
    b.activate();
    Verified v = verify(creds);
    EXPECT_TRUE(v.key.empty());
    EXPECT_EQ(v.rc, std::string(c.thost) == "10.0.0.2" ? 0 : 31) << c.thost;
    cas_buf_free(&creds);
  }
}

// The codes tell the refusals apart: 9 a wrong magic, 12 sealed data that does not open properly,
// 13 a malformed or inconsistent part, 16 no trusted source, 31 credentials meant for another user
// or host, 33 a time stamp out of range.
TEST_F(HbaTest, VerifierRefusals) {
  std::string canon = canonical_hostname();
  struct Case {
    const char* name;
    std::function<void(Forge&)> change;
    int rc;
    std::string authid;
    // Cases that do not set a time-to-live run with 0.
    uint32_t ttl = 0;
    const char* client = "root";
  } cases[] = {
      {"good", [](Forge&) {}, 0, "root@10.0.0.1"},
      // Time stamps are taken when the credentials are made, with a margin for a slow run.
      {"older than the time-to-live", [](Forge& f) { f.timestamp = uint32_t(time(nullptr)) - 310; },
       33, "", 300},
      {"newer than the time-to-live", [](Forge& f) { f.timestamp = uint32_t(time(nullptr)) + 310; },
       33, "", 300},
      {"just within the time-to-live",
       [](Forge& f) { f.timestamp = uint32_t(time(nullptr)) - 290; }, 0, "root@10.0.0.1", 300},
      {"another target user", [](Forge& f) { f.target = "alice@10.0.0.2"; }, 31, ""},
      {"another target host", [](Forge& f) { f.target = "root@10.0.0.9"; }, 31, ""},
      {"target user in capitals", [](Forge& f) { f.target = "ROOT@10.0.0.2"; }, 0, "root@10.0.0.1"},
      {"target without a user", [](Forge& f) { f.target = "@10.0.0.2"; }, 13, ""},
      {"tampered sealed data", [](Forge& f) { f.flip = 5; }, 12, ""},
      {"credentials of another magic", [](Forge& f) { f.creds_magic = 0x1234; }, 9, ""},
      // Its target is then not in the form the credentials' version reads.
      {"encrypted data of another version",
       [](Forge& f) {
         f.enc_version = 1;
         f.v1_enc_host = "x";
       },
       13, ""},
      {"encrypted data of another magic", [](Forge& f) { f.enc_magic = 0x1234; }, 9, ""},
      {"no identities", [](Forge& f) { f.creds_ids.clear(); }, 13, ""},
      {"only untrusted identities", [](Forge& f) { f.creds_ids = f.enc_ids = {"10.8.8.8"}; }, 16,
       ""},
      {"first untrusted, second good",
       [](Forge& f) {
         f.creds_ids = f.enc_ids = {"10.8.8.8", "10.0.0.1"};
       },
       0, "root@10.0.0.1"},
      {"lists that disagree", [](Forge& f) { f.enc_ids = {"10.0.0.1"}; }, 13, ""},
      {"other user's target with another untrusted identity",
       [](Forge& f) {
         // The first identity is trusted and its target is refused with 31. The untrusted second
         // one must not turn that answer into 16.
         f.creds_ids = f.enc_ids = {"10.0.0.1", "10.8.8.8"};
         f.target = "alice@10.0.0.2";
       },
       31, ""},
      {"loopback target from the loopback identity", [](Forge& f) { f.target = "root@127.0.0.1"; },
       0, "root@127.0.0.1"},
      {"loopback target from another identity",
       [](Forge& f) {
         f.creds_ids = f.enc_ids = {"10.0.0.1"};
         f.target = "root@127.0.0.1";
       },
       31, ""},
      {"version 1",
       [&](Forge& f) {
         f.version = 1;
         f.v1_creds_host = f.v1_enc_host = canon;
         f.target = "root@hostb";
       },
       0, "root@" + canon},
      {"version 1 without time stamp",
       [&](Forge& f) {
         f.version = 1;
         f.v1_creds_host = f.v1_enc_host = canon;
         f.target = "root@hostb";
         // Against a time-to-live of 300 a stamp of 0 would be far too old. It passes because in
         // version 1 zero means that there is no stamp.
         f.timestamp = 0;
       },
       0, "root@" + canon, 300},
      {"version 1 names in another case",
       [&](Forge& f) {
         f.version = 1;
         f.v1_creds_host = canon;
         // The clear and the sealed name are compared exactly in version 1. The answer is 13, not
         // 16, so A's key was still found under the name in capitals.
         for (char& ch : f.v1_creds_host) ch = char(std::toupper(ch));
         f.v1_enc_host = canon;
         f.target = "root@hostb";
       },
       13, ""},
      {"version 1 untrusted source",
       [](Forge& f) {
         f.version = 1;
         f.v1_creds_host = f.v1_enc_host = "nowhere";
         f.target = "root@hostb";
       },
       16, ""},
      {"version 1 loopback target from another source",
       [&](Forge& f) {
         f.version = 1;
         f.v1_creds_host = f.v1_enc_host = canon;
         f.target = "root@localhost";
       },
       31, ""},
  };
  // For the loopback cases B lists A under the loopback address too.
  b.trust(a, "127.0.0.1");
  // Comes after the last trust() so that the rebuilt cache includes the loopback entry.
  b.activate();
  for (auto& c : cases) {
    // A new Forge for each case, so changes do not add up and the default time stamp is current.
    Forge f;
    f.key = &a.pvtkey;
    c.change(f);
    cas_buf_t creds = f.make();
    cas_cfg.hcred_ttl = c.ttl;
    Verified v = verify(creds, c.client);
    EXPECT_EQ(v.rc, c.rc) << c.name;
    EXPECT_EQ(v.authid, c.authid) << c.name;
    if (c.rc == 16 && f.version == 1) {
      EXPECT_EQ(current_entry(), CASM_NOT_TRUSTED) << c.name;
    }
    if (c.rc == 33) {
      EXPECT_EQ(current_entry(), CASM_EXPIRED) << c.name;
    }
    cas_buf_free(&creds);
  }
  cas_cfg.hcred_ttl = 0;
}

// ---- handlers on a real connection ------------------------------------------------------------

struct Conn {
  // Closes both ends and removes the client's socket file, also when a failed assertion leaves the
  // test early. -1 marks an end that was never opened.
  int server = -1, client = -1;
  std::string path;
  ~Conn() {
    if (server >= 0) close(server);
    if (client >= 0) close(client);
    if (!path.empty()) unlink(path.c_str());
  }
};

// A bound client connected to a listening socket; server is the accepted end.
bool connect_bound(const std::string& dir, Conn* c, bool bind_client = true) {
  std::string lpath = dir + "/l";
  // bind fails if the path exists, so a file left by an earlier connection is removed first.
  unlink(lpath.c_str());
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, lpath.c_str());
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return false;
  c->client = socket(AF_UNIX, SOCK_STREAM, 0);
  // The acquire handler refuses a peer whose socket has no path, with 10. Clients are therefore
  // bound unless a case is about that refusal.
  if (bind_client) {
    c->path = dir + "/c";
    // Connections in one directory share this name, and a new one takes it over from the last. Run
    // the handler for one connection before making the next.
    unlink(c->path.c_str());
    sockaddr_un m{};
    m.sun_family = AF_UNIX;
    std::strcpy(m.sun_path, c->path.c_str());
    if (bind(c->client, reinterpret_cast<sockaddr*>(&m), sizeof m) != 0) return false;
  }
  // The listen queue holds the connection until accept, so one thread can do both ends without
  // blocking.
  if (connect(c->client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  c->server = accept(l, nullptr, nullptr);
  close(l);
  unlink(lpath.c_str());
  return c->server >= 0;
}

// Holds the header's code and the parsed reply, and releases the reply when it goes out of scope.
// parse stays -1 until a reply has been read.
struct Answer {
  uint32_t hdr_rc = 0;
  hba_reply_t reply{};
  int parse = -1;
  ~Answer() { hba_release_reply(&reply); }
};

void call(cas_handler_t h, int sock, const hba_request_t& q, Answer* ans) {
  cas_buf_t in{};
  // A failure here leaves only this function. The caller notices because parse is still -1.
  ASSERT_EQ(hba_marshal_request(&q, &in), 0);
  cas_request_t ctx{};
  ctx.socket = sock;
  cas_buf_t out{};
  cas_xdata_t hdr{};
  // Runs the handler on marshalled bytes, as it would get them from a client. Only the socket is
  // filled in the context.
  h(&ctx, &in, &out, &hdr);
  ans->hdr_rc = hdr.rc;
  ans->parse = hba_unmarshal_reply(&out, &ans->reply);
  cas_buf_free(&in);
  cas_buf_free(&out);
}

TEST_F(HbaTest, HandlersAnswerWithRepliesAndErrorPackages) {
  std::string dir = root("/sock");
  // The file itself is never used; writing it provides the directory that the sockets are bound
  // in.
  qk::testing::write_file(dir + "/x", "");
  // Acquire over a real connection.
  {
    a.activate();
    Conn c;
    ASSERT_TRUE(connect_bound(dir, &c));
    hba_request_t q = request("root", "10.0.0.2", SEC_F_NO_RESOLVE);
    Answer ans;
    call(hba_acquire_creds, c.server, q, &ans);
    ASSERT_EQ(ans.parse, 0);
    EXPECT_EQ(ans.hdr_rc, 0u);
    EXPECT_EQ(ans.reply.rc, 0);
    EXPECT_EQ(ans.reply.error, nullptr);
    EXPECT_EQ(ans.reply.skey.length, 8u);
    EXPECT_GT(ans.reply.creds.length, 0u);
    // The peer authenticates them and gets the same key; "acqa" also returns mutual
    // credentials naming B as A addressed it.
    b.activate();
    Conn c2;
    ASSERT_TRUE(connect_bound(dir, &c2));
    hba_request_t aq = request(nullptr, nullptr, 0);
    cas_buf_copy(&aq.creds, ans.reply.creds.value, ans.reply.creds.length);
    Answer auth;
    call(hba_authenticate, c2.server, aq, &auth);
    ASSERT_EQ(auth.parse, 0);
    EXPECT_EQ(auth.reply.rc, 0);
    EXPECT_STREQ(cas_buf_str(&auth.reply.authid), "root@10.0.0.1");
    ASSERT_EQ(auth.reply.skey.length, 8u);
    EXPECT_EQ(0, std::memcmp(auth.reply.skey.value, ans.reply.skey.value, 8));
    // Plain authentication returns no credentials of its own, unlike the mutual call that follows.
    EXPECT_EQ(auth.reply.creds.length, 0u);
    Conn c3;
    ASSERT_TRUE(connect_bound(dir, &c3));
    Answer mutual;
    call(hba_authenticate_acquire, c3.server, aq, &mutual);
    ASSERT_EQ(mutual.parse, 0);
    EXPECT_EQ(mutual.reply.rc, 0);
    EXPECT_STREQ(cas_buf_str(&mutual.reply.authid), "root@10.0.0.1");
    hba_creds_t mc{};
    ASSERT_EQ(hba_unmarshal_creds(&mutual.reply.creds, &mc), 0);
    EXPECT_EQ(mc.version, 2u);
    EXPECT_EQ(mc.idtype, 2u);
    ASSERT_EQ(mc.host.list->count, 1u);
    EXPECT_STREQ(mc.host.list->entries[0].text, "10.0.0.2");
    hba_release_creds(&mc);
    // A verifies the mutual credentials: made by B for root on A, without a session key.
    a.activate();
    Verified v = verify(mutual.reply.creds);
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.authid, "root@10.0.0.2");
    EXPECT_TRUE(v.key.empty());
    hba_release_request(&aq);
    hba_release_request(&q);
  }
  struct Case {
    const char* name;
    cas_handler_t handler;
    std::function<void(hba_request_t&)> change;
    bool bind_client;
    int rc;
    // 0 means that the message number is not checked.
    int entry;
  } cases[] = {
      {"acquire from an unbound client", hba_acquire_creds, [](hba_request_t&) {}, false, 10,
       CASM_SOCKET},
      {"acquire with another magic", hba_acquire_creds, [](hba_request_t& q) { q.magic = 1; }, true,
       23, CASM_DAEMON_INTERNAL},
      {"authenticate without credentials", hba_authenticate, [](hba_request_t&) {}, true, 23,
       CASM_BAD_CREDS},
      {"authenticate credentials of length 1", hba_authenticate,
       [](hba_request_t& q) { cas_buf_copy(&q.creds, "x", 1); }, true, 23, 0},
      {"mutual without credentials", hba_authenticate_acquire, [](hba_request_t&) {}, true, 23,
       CASM_BAD_CREDS},
  };
  a.activate();
  // Each refusal must carry the same code in header and reply, an error package, and neither
  // credentials nor a session key.
  for (auto& c : cases) {
    Conn conn;
    ASSERT_TRUE(connect_bound(dir, &conn, c.bind_client)) << c.name;
    hba_request_t q = request("root", "10.0.0.2", SEC_F_NO_RESOLVE);
    c.change(q);
    Answer ans;
    call(c.handler, conn.server, q, &ans);
    ASSERT_EQ(ans.parse, 0) << c.name;
    EXPECT_EQ(ans.reply.rc, c.rc) << c.name;
    EXPECT_EQ(ans.hdr_rc, uint32_t(c.rc)) << c.name;
    EXPECT_EQ(ans.reply.creds.length, 0u) << c.name;
    EXPECT_EQ(ans.reply.skey.value, nullptr) << c.name;
    ASSERT_NE(ans.reply.error, nullptr) << c.name;
    if (c.entry) {
      EXPECT_EQ(ans.reply.error->cu_msg_num, c.entry) << c.name;
    }
    hba_release_request(&q);
  }
}

// The peer's user id has to map to an account name before credentials are made for it. The test
// must run as root, because the child takes on a user id that has no account.
TEST_F(HbaTest, ClientWithoutAnAccountGetsNoCredentials) {
  a.activate();
  // The test root is private to root; the unprivileged client needs a directory it can reach.
  char tmpl[] = "/tmp/cas_hba_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // mkdtemp makes the directory private to its owner. The child needs write access to create its
  // own socket file in it.
  chmod(dir.c_str(), 01777);
  std::string lpath = dir + "/l";
  std::string cpath = dir + "/nobody";
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, lpath.c_str());
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // On Linux, connecting to a Unix socket needs write permission on its file.
  chmod(lpath.c_str(), 0777);
  // Listening before the fork means the child cannot try to connect too early.
  ASSERT_EQ(listen(l, 1), 0);
  pid_t pid = fork();
  // The group is changed first, because after giving up root the child could no longer change it.
  // Each step that can fail has its own exit code.
  if (pid == 0) {
    // A user id without a password entry, bound to its own socket file.
    if (setgid(54321) != 0 || setuid(54321) != 0) _exit(2);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::strcpy(me.sun_path, cpath.c_str());
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) _exit(3);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(4);
    char ch;
    // Blocks until the parent closes its end, so the client and its socket file still exist while
    // the handler examines them.
    ssize_t n = read(s, &ch, 1);
    (void)n;
    _exit(0);
  }
  // A child that fails before connecting must not leave the test waiting for ever.
  pollfd pf{l, POLLIN, 0};
  int ready = poll(&pf, 1, 5000);
  int srv = ready == 1 ? accept(l, nullptr, nullptr) : -1;
  Answer ans;
  hba_request_t q = request("root", "10.0.0.2", SEC_F_NO_RESOLVE);
  if (srv >= 0) {
    call(hba_acquire_creds, srv, q, &ans);
    close(srv);
  }
  close(l);
  int st = 0;
  // A child that was never accepted may be waiting in read, and waitpid would then never return.
  if (srv < 0) kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  unlink(cpath.c_str());
  unlink(lpath.c_str());
  rmdir(dir.c_str());
  // Checked only after the clean-up, since a failed ASSERT returns at once and would leave the
  // directory behind. st is the raw wait status: exit code 3 shows as 768.
  ASSERT_GE(srv, 0) << "client exit status " << st;
  EXPECT_EQ(ans.reply.rc, 15);
  ASSERT_NE(ans.reply.error, nullptr);
  EXPECT_EQ(ans.reply.error->cu_msg_num, CASM_NO_IDENTITY);
  hba_release_request(&q);
}

}  // namespace
