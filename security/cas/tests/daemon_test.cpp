// qkcasd's frame in one process: configuration syntax and values, the time-to-live syntax, the
// RSA block transform and DES key rules, host identity lists, the request queue's busy answer
// and the service registry.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/sec/cas/cas_field.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/hba.h"
#include "security/has/has_token.h"
#include "testing/temp_root.h"

namespace {

// Calls the daemon's routines directly inside the test process, without starting a daemon. Most
// tests walk a table of cases and compare return codes, results and the library's current error.
// The configuration, the request queue and the current error are shared global state. Each test
// therefore sets the defaults it relies on, puts back what it changed, and reads the current error
// straight after the call expected to fail.
int current_entry() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  int n = e->cu_msg_num;
  cu_rel_error_1(e);
  return n;
}

// Copies the text into a string before the message buffer is released. If no text can be had the
// result is empty, so a search for an expected word then fails.
std::string current_text() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  char* t = nullptr;
  std::string s;
  if (cu_get_errmsg_1(e, &t) == 0) s = t;
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
  return s;
}

// These variables take precedence over the file's trace settings. read_cfg clears them before and
// after a read, so neither the caller's shell nor an earlier case can change a result.
const char* const kTraceVars[] = {"QK_TR_FILENAME", "QK_TR_TRACELEVELS", "QK_TR_SIZE", "QK_TR_TRACE"};

// Reads a configuration text with the given trace environment.
int read_cfg(qk::testing::TempRoot& root, const std::string& text,
             std::vector<std::pair<const char*, const char*>> env = {}) {
  for (const char* v : kTraceVars) unsetenv(v);
  for (auto& [k, v] : env) setenv(k, v, 1);
  std::string path = root("/cfg/qkcasd.cfg");
  qk::testing::write_file(path, text);
  setenv("QK_CAS_CONFIG", path.c_str(), 1);
  // cas_cfg is global. Starting from the defaults keeps a key that is absent from this text from
  // showing the previous case's value.
  casd__cfg_defaults();
  int rc = casd__read_cfg();
  for (const char* v : kTraceVars) unsetenv(v);
  unsetenv("QK_CAS_CONFIG");
  return rc;
}

// A check function runs after its case's read and looks at cas_cfg; nullptr means only the return
// code matters. A bad line or an empty file gives 21.
TEST(CasConfig, KeysValuesAndTheirDefaults) {
  qk::testing::TempRoot root;
  struct Case {
    const char* name;
    std::string text;
    int rc;
    std::function<void()> check;
  } cases[] = {
      {"comments and blank lines only", "# nothing\n\n   \n\t# more\n", 0,
       [] {
         EXPECT_EQ(cas_cfg.rqueue_size, 128);
         EXPECT_EQ(cas_cfg.thpool_max, 10);
         EXPECT_EQ(cas_cfg.thpool_min, 1);
         EXPECT_EQ(cas_cfg.tracefile, cas__default_tracefile);
         EXPECT_EQ(cas_cfg.tracelevel, cas__default_tracelevel);
         EXPECT_EQ(cas_cfg.key_method, 0x2002u);
         EXPECT_EQ(cas_cfg.no_of_services, 2);
       }},
      {"lower case without blanks", "rqueuesize=16", 0, [] { EXPECT_EQ(cas_cfg.rqueue_size, 16); }},
      {"first key name that begins the line wins", "Tracesize2 = 5\nTRACED = OFF\n", 0,
       [] {
         // Key names match as prefixes of the line, in either case. Tracesize2 begins with
         // TRACESIZE, so 5 lands in tracesize, and TRACED begins with TRACE, so OFF clears trace.
         // TRACE also begins the first line, so the longer name has to be tried before it.
         EXPECT_EQ(cas_cfg.tracesize, 5u);
         EXPECT_EQ(cas_cfg.trace, 0);
       }},
      {"key without =", "MAXTHREADS 5\n", 21, [] { EXPECT_EQ(current_entry(), CASM_CFG); }},
      {"services hba only", "SERVICES = hba\n", 0,
       [] {
         // The default is two services, so a count of 1 shows that the key replaces the default
         // list instead of adding to it.
         ASSERT_EQ(cas_cfg.no_of_services, 1);
         EXPECT_EQ(cas_cfg.services[0], uint32_t(CAS_SERVICE_HBA));
       }},
      {"an unknown service", "SERVICES = HBA KERB\n", 21, nullptr},
      {"time-to-live with units", "HBA_CRED_TIMETOLIVE = 1m 30s\n", 0,
       [] { EXPECT_EQ(cas_cfg.hcred_ttl, 90u); }},
      {"bad time-to-live keeps reading, fails", "HBA_CRED_TIMETOLIVE = 10x\nRQUEUESIZE = 7\n", 21,
       [] {
         // The bad value leaves 0 behind, yet the RQUEUESIZE line after it is still applied. The
         // failure is remembered and returned once the file has been read.
         EXPECT_EQ(cas_cfg.hcred_ttl, 0u);
         EXPECT_EQ(cas_cfg.rqueue_size, 7);
       }},
      {"first TRACEFILE counts, last of other keys", "TRACEFILE = /a/b\nTRACEFILE = /c/d\nMAXTHREADS=3\nMAXTHREADS=4\n",
       0,
       [] {
         // A repeated TRACEFILE keeps the first path, while a repeated MAXTHREADS ends with the
         // last number, 4.
         EXPECT_EQ(cas_cfg.tracefile, "/a/b");
         EXPECT_EQ(cas_cfg.thpool_max, 4);
       }},
      {"value of blanks is absent", "TRACELEVELS =   \t \n", 0,
       [] { EXPECT_EQ(cas_cfg.tracelevel, cas__default_tracelevel); }},
      {"trace off zeroes the levels", "TRACE = FALSE\nTRACELEVELS = _SEC:Info=8\n", 0,
       [] { EXPECT_EQ(cas_cfg.tracelevel, "_SEC:Info=0,_SEC:Errors=0,_SEC:Perf=0,_SEC:API=0"); }},
      {"bad TRACE value", "TRACE = maybe\n", 21, nullptr},
      {"key methods", "HBA_KEYGEN_METHOD = rsa512\n", 0, [] { EXPECT_EQ(cas_cfg.key_method, 0x2001u); }},
      {"bad key method", "HBA_KEYGEN_METHOD = DSA\n", 21, nullptr},
      {"ssh key option", "HBA_USING_SSH_KEYS = true\n", 0, [] { EXPECT_EQ(cas_cfg.hba_using_ssh_keys, 1); }},
      {"a queue of no slots is one slot", "RQUEUESIZE = 0\n", 0, [] { EXPECT_EQ(cas_cfg.rqueue_size, 1); }},
      {"an unknown line is not fatal", "NOSUCHKEY = 1\nMINTHREADS = 2\n", 0,
       [] { EXPECT_EQ(cas_cfg.thpool_min, 2); }},
      {"key file path exported to the library", "HBA_THLFILE = /etc/x.thl\n", 0,
       [] { EXPECT_STREQ(std::getenv("QKSEC_TESTING_THL_FILE"), cas_cfg.thl.c_str()); }},
      {"empty file", "", 21, nullptr},
  };
  for (auto& c : cases) {
    // The read must come first because the check looks at what it left in cas_cfg. HasFailure
    // covers the whole test so far, so the first case named is the one that failed.
    EXPECT_EQ(read_cfg(root, c.text), c.rc) << c.name;
    if (c.check) c.check();
    if (HasFailure()) ADD_FAILURE() << "case: " << c.name;
  }
  // Reading a configuration exports key file paths through the environment. They are removed so
  // that later tests do not pick them up.
  unsetenv("QKSEC_TESTING_THL_FILE");
  unsetenv("QKSEC_TESTING_PVTK_FILE");
  unsetenv("QKSEC_TESTING_PUBK_FILE");
}

TEST(CasConfig, TraceEnvironmentWinsAndIsChecked) {
  qk::testing::TempRoot root;
  EXPECT_EQ(read_cfg(root, "TRACE = ON\n", {{"QK_TR_TRACE", "off"}}), 0);
  // The file says ON and the environment says off. The environment wins, and it also zeroes every
  // trace level, as TRACE = FALSE in the file does.
  EXPECT_EQ(cas_cfg.trace, 0);
  EXPECT_EQ(cas_cfg.tracelevel, "_SEC:Info=0,_SEC:Errors=0,_SEC:Perf=0,_SEC:API=0");
  EXPECT_EQ(read_cfg(root, "TRACEFILE = /x/y\n", {{"QK_TR_FILENAME", "/e/f"}}), 0);
  EXPECT_EQ(cas_cfg.tracefile, "/e/f");
  struct Case {
    const char* var;
    const char* value;
  } bad[] = {{"QK_TR_SIZE", ""}, {"QK_TR_FILENAME", ""}, {"QK_TR_TRACELEVELS", ""}, {"QK_TR_TRACE", "yes"}};
  for (auto& c : bad) {
    // A variable set to an empty string is still set, so it is refused instead of being taken as
    // absent. The code is 4, which tells a bad environment from a bad file (21).
    EXPECT_EQ(read_cfg(root, "TRACE = ON\n", {{c.var, c.value}}), 4) << c.var;
    EXPECT_EQ(current_entry(), CASM_ENV_VAR);
    EXPECT_NE(current_text().find(c.var), std::string::npos) << current_text();
  }
  unsetenv("QKSEC_TESTING_THL_FILE");
  unsetenv("QKSEC_TESTING_PVTK_FILE");
  unsetenv("QKSEC_TESTING_PUBK_FILE");
}

// Minutes and seconds may come in either order but only once each, and a number without a unit
// counts as seconds: 1M30 is 60 + 30 = 90. Results too large are capped at 2147483647: 99999999M
// would be 5999999940 seconds.
TEST(CasConfig, TimeToLiveSyntax) {
  struct Case {
    const char* text;
    int rc;
    uint32_t seconds;
  } cases[] = {
      {"90", 0, 90},          {"5M", 0, 300},         {"2m 30s", 0, 150},  {"1M30", 0, 90},
      {"30S 2M", 0, 150},     {"1M 2M", 21, 0},       {"5H", 21, 0},       {"1 2", 21, 0},
      {"M", 21, 0},           {"99999999M", 0, 2147483647u}, {"2147483647S 5M", 0, 2147483647u},
      {"0", 0, 0},
  };
  for (auto& c : cases) {
    // 77 appears in no case, so the text "0" passes only if the converter really stores a zero.
    uint32_t s = 77;
    EXPECT_EQ(cas__convert_time_to_sec(c.text, std::strlen(c.text), &s), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(s, c.seconds) << c.text;
    }
  }
  // Eighty digits are refused outright, where 99999999M is capped: the length of the text has a
  // limit of its own.
  std::string longer(80, '1');
  uint32_t s = 0;
  EXPECT_EQ(cas__convert_time_to_sec(longer.c_str(), longer.size(), &s), 21);
}

// ---- cryptography -----------------------------------------------------------------------------

TEST(CasDes, ParityAndWeakKeys) {
  // Parity fixing changes the low bit where a byte has an even number of one bits. 0x12 has two
  // and becomes 0x13; 0x34 has three and stays.
  struct Case {
    uint8_t in[8];
    uint8_t fixed[8];
    bool weak;
  } cases[] = {
      {{1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, true},
      {{0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, true},
      {{0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01}, true},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}, false},
  };
  for (auto& c : cases) {
    uint8_t k[8];
    std::memcpy(k, c.in, 8);
    cas__des_fix_key_parity(k);
    EXPECT_EQ(0, std::memcmp(k, c.fixed, 8));
    EXPECT_EQ(cas__des_check_key_parity(k), 1);
    EXPECT_EQ(cas__des_is_weak_key(k), c.weak ? 1 : 0);
  }
  // 0x12 is the only byte with even parity here, so one wrong byte is enough to fail the whole
  // key.
  uint8_t even[8] = {0x12, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(cas__des_check_key_parity(even), 0);
  // One generated key would prove little, so 64 are made and each must pass both the parity and
  // the weak-key rule.
  for (int i = 0; i < 64; ++i) {
    hba_skey_t k{};
    ASSERT_EQ(hba__skey_create_new(&k), 0);
    EXPECT_EQ(k.type, HBA_SKEY_TYPE_DES);
    ASSERT_EQ(k.length, 8u);
    EXPECT_EQ(cas__des_check_key_parity(k.value), 1);
    EXPECT_EQ(cas__des_is_weak_key(k.value), 0);
    cas__safe_free(k.value, 8);
  }
}

// Owns the bare private and public key blobs that the block routines take.
struct KeyPair {
  cas_buf_t pvt{}, pub{};
  explicit KeyPair(uint32_t method) {
    sec_buffer_s *p = nullptr, *u = nullptr;
    EXPECT_EQ(sec_generate_rsa_localhost_token(method, &p, &u), 0);
    // A token carries 8 bytes in front of the key blob. They are skipped here, and the tokens can
    // be released because the buffers hold copies.
    cas_buf_copy(&pvt, static_cast<uint8_t*>(p->value) + 8, size_t(p->length - 8));
    cas_buf_copy(&pub, static_cast<uint8_t*>(u->value) + 8, size_t(u->length - 8));
    sec_release_host_token(&p);
    sec_release_host_token(&u);
  }
  ~KeyPair() {
    cas_buf_free(&pvt);
    cas_buf_free(&pub);
  }
};

TEST(CasRsa, BlocksAndRoundTrips) {
  KeyPair k512(0x2001), k1024(0x2002);
  struct Case {
    // Held by pointer, because a copied KeyPair would free the same buffers a second time in its
    // destructor.
    KeyPair* k;
    uint32_t n;
    uint32_t len;
    uint32_t blocks;
  } cases[] = {
      {&k512, 64, 62, 1}, {&k512, 64, 63, 2}, {&k512, 64, 1, 1},
      {&k1024, 128, 126, 1}, {&k1024, 128, 127, 2}, {&k1024, 128, 300, 3},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> plain(c.len);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so blocks that were
    // swapped or repeated would show in the comparison.
    for (uint32_t i = 0; i < c.len; ++i) plain[i] = uint8_t(i * 31 + 7);
    cas_buf_t d{};
    cas_buf_copy(&d, plain.data(), plain.size());
    ASSERT_EQ(hba__crypt_encdata(&c.k->pvt, &d), 0);
    // Each block carries two bytes less than the modulus: 62 of 64, or 126 of 128. So 300 bytes
    // split into 126 + 126 + 48 and give three blocks, 384 bytes.
    EXPECT_EQ(d.length, c.n * c.blocks) << c.len;
    ASSERT_EQ(hba__crypt_decdata(&c.k->pub, &d), 0);
    // Payload first, the encryptor's zero fill, then two zero bytes per block.
    ASSERT_EQ(d.length, c.n * c.blocks);
    EXPECT_EQ(0, std::memcmp(d.value, plain.data(), c.len));
    // Decryption keeps the full block length, so the payload's own length must be known from
    // elsewhere. For 63 bytes under the 512-bit key, bytes 63 to 127 must all be zero.
    for (uint32_t i = c.len; i < d.length; ++i) ASSERT_EQ(d.value[i], 0) << i;
    cas_buf_free(&d);
  }
  std::vector<uint8_t> odd(130, 1);
  cas_buf_t d{};
  cas_buf_copy(&d, odd.data(), odd.size());
  // 130 is not a multiple of the 128-byte modulus, so the data cannot be whole blocks. The message
  // gives the length that was refused.
  EXPECT_EQ(hba__crypt_decdata(&k1024.pub, &d), 29);
  EXPECT_EQ(current_entry(), CASM_CIPHER_LEN);
  EXPECT_NE(current_text().find("(130)"), std::string::npos) << current_text();
  // A blob whose header names no modulus.
  cas_buf_t zero{};
  cas_buf_copy(&zero, k512.pub.value, k512.pub.length);
  // Bytes 1 and 2 of the blob take part in the modulus length. With both cleared, encryption and
  // decryption each stop with 29.
  zero.value[1] = zero.value[2] = 0;
  EXPECT_EQ(hba__crypt_encdata(&zero, &d), 29);
  EXPECT_NE(current_text().find("VULT_rsaModulusLength"), std::string::npos);
  EXPECT_EQ(hba__crypt_decdata(&zero, &d), 29);
  EXPECT_NE(current_text().find("VULT_rsaModuluaLength"), std::string::npos);
  cas_buf_free(&zero);
  cas_buf_free(&d);
}

TEST(CasRsa, DecryptionWithAnotherKeyDoesNotGiveThePlaintext) {
  KeyPair a(0x2001), b(0x2001);
  uint8_t secret[16] = "0123456789abcde";
  cas_buf_t d{};
  cas_buf_copy(&d, secret, sizeof secret);
  ASSERT_EQ(hba__crypt_encdata(&a.pvt, &d), 0);
  // The block transform does not notice a wrong key: it returns 0 and yields other bytes. Callers
  // have to check the decrypted contents themselves.
  ASSERT_EQ(hba__crypt_decdata(&b.pub, &d), 0);
  EXPECT_NE(0, std::memcmp(d.value, secret, sizeof secret));
  cas_buf_free(&d);
}

// ---- host identity lists ----------------------------------------------------------------------

TEST(CasHostList, FindAddRemove) {
  // An all-zero structure is a valid empty list. Type 1 entries are host names and type 2 entries
  // are addresses.
  cas_hostidlist_t l{};
  ASSERT_EQ(hba__add_host_to_list("localhost", 1, &l), 0);
  ASSERT_EQ(hba__add_host_to_list("10.0.0.1", 2, &l), 0);
  struct Find {
    const char* text;
    uint32_t type;
    int rc;
  } finds[] = {{"LOCALHOST", 1, 0}, {"localhost", 2, 16}, {"10.0.0.1", 2, 0}, {"10.0.0.2", 2, 16}};
  // Names match without regard to case, but the type must match too: localhost looked up as an
  // address gives 16, not found.
  for (auto& f : finds) EXPECT_EQ(hba__find_host_in_list(f.text, f.type, &l), f.rc) << f.text;
  // The length counts the closing zero byte: 8 characters plus 1.
  EXPECT_EQ(l.entries[1].length, 9u);
  EXPECT_EQ(hba__find_host_in_list("x", 5, &l), 23);
  EXPECT_EQ(hba__del_host_from_list("localhost", 1, &l), 0);
  // Removing the first entry moves the later one down to index 0, so an index is not valid across
  // a removal. Removing the last entry also resets the array pointer to null.
  ASSERT_EQ(l.count, 1u);
  EXPECT_STREQ(l.entries[0].text, "10.0.0.1");
  EXPECT_EQ(hba__del_host_from_list("10.0.0.1", 2, &l), 0);
  EXPECT_EQ(l.count, 0u);
  EXPECT_EQ(l.entries, nullptr);
  EXPECT_EQ(hba__del_host_from_list("10.0.0.1", 2, &l), 16);
  // A count of zero must go with a null array. This list breaks that rule and is refused with 23,
  // before its stack entry could be treated as list memory.
  cas_hostid_t stray{1, 2, nullptr};
  cas_hostidlist_t bad{0, &stray};
  EXPECT_EQ(hba__add_host_to_list("a", 1, &bad), 23);
  EXPECT_EQ(current_entry(), CASM_DAEMON_BADPARM);
}

// Once a loopback entry appears, only loopback entries may follow. The order matters because a
// verifier tries identities from the front, and a loopback address tells another host nothing
// about the sender.
TEST(CasHostList, LocalIdentitiesPutLoopbackLast) {
  for (uint32_t kinds : {1u, 2u, 3u}) {
    cas_hostidlist_t l{};
    ASSERT_EQ(hba__get_localhost_idlist(kinds, &l), 0);
    bool saw_lo = false;
    for (uint32_t i = 0; i < l.count; ++i) {
      bool lo = hba__is_loopback(l.entries[i].text, l.entries[i].type) ||
                std::strcmp(l.entries[i].text, "localhost") == 0;
      if (saw_lo) {
        EXPECT_TRUE(lo) << l.entries[i].text;
      }
      saw_lo = saw_lo || lo;
      // 3 asks for both kinds and is never an entry's own type, so types are compared only when a
      // single kind was asked for.
      if (kinds != 3) {
        EXPECT_EQ(l.entries[i].type, kinds);
      }
    }
    if (kinds & 2) {
      EXPECT_EQ(hba__find_host_in_list("127.0.0.1", 2, &l), 0);
    }
    cas__release_hostidlist(&l, 0);
  }
}

TEST(CasCreds, TargetAddressForms) {
  struct Case {
    const char* t;
    bool addr;
  } cases[] = {{"10.1.2.3", true},  {"root@10.1.2.3", true}, {"0.0.0.0", false},
               {"::1", true},       {"fd00::2", true},       {"node1", false},
               {"10.1.2", false},   {"", false}};
  for (auto& c : cases) EXPECT_EQ(hba__get_creds_isaddr(c.t), c.addr) << c.t;
  EXPECT_EQ(hba__get_creds_isresolve(SEC_F_NO_RESOLVE | 1), 2);
  EXPECT_EQ(hba__get_creds_isresolve(SEC_F_NO_SESSION_KEY), 1);
}

// ---- queue and registry -----------------------------------------------------------------------

TEST(CasQueue, FullQueueAnswersServerBusy) {
  casd__cfg_defaults();
  // With a single slot the second request finds the queue full. The size has to be set before the
  // queue is initialised.
  cas_cfg.rqueue_size = 1;
  ASSERT_EQ(cas__request_queue_init(), 0);
  int saved = cas__queue_wait_ms;
  // Shortens the wait for a free slot so the refusal comes quickly. The variable is global and is
  // put back below.
  cas__queue_wait_ms = 100;
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  EXPECT_EQ(cas__queue_request(a[0], 1), 0);
  EXPECT_EQ(CAS_RQUEUE.waiting, 1u);
  EXPECT_EQ(cas__queue_request(b[0], 1), 102);
  EXPECT_EQ(current_entry(), CASM_TIMEOUT);
  cas_buf_t in{};
  ASSERT_EQ(cas__receive_data(b[1], &in), 0);
  cas_xdata_t h{};
  ASSERT_EQ(cas__unmarshal_xdata(&in, &h), 0);
  EXPECT_EQ(h.magic, cas_wire::kMagic);
  EXPECT_EQ(h.version, 1u);
  // The caller got 102, while the waiting client reads 109 in a header without data, so a refused
  // client is not left hanging.
  EXPECT_EQ(h.rc, 109u);
  EXPECT_EQ(h.service, 0u);
  EXPECT_EQ(h.datalen, 0u);
  cas_buf_free(&in);
  cas_request_t* r = nullptr;
  // The queue lock is held by the caller across both the dequeue and the cleanup.
  pthread_mutex_lock(&CAS_RQUEUE.lock);
  ASSERT_EQ(cas__dequeue_request(&r), 0);
  EXPECT_EQ(r->seq, 1u);
  EXPECT_EQ(r->socket, a[0]);
  EXPECT_EQ(CAS_RQUEUE.waiting, 0u);
  cas__cleanup_request(r);
  pthread_mutex_unlock(&CAS_RQUEUE.lock);
  cas__queue_wait_ms = saved;
  // a[0] is not closed here because it went with the request that was cleaned up. The refused b[0]
  // still belongs to the caller.
  close(a[1]);
  close(b[0]);
  close(b[1]);
  std::free(CAS_RQUEUE.slots);
  CAS_RQUEUE.slots = nullptr;
}

TEST(CasRegistry, SelectsHandlersAndRefusesOthers) {
  casd__cfg_defaults();
  ASSERT_EQ(cas__registry_init(), 0);
  ASSERT_EQ(cas__register_services(), 0);
  struct Case {
    uint32_t service, request;
    int rc;
    int entry;
  } cases[] = {
      {CAS_SERVICE_HBA, HBA_REQ_ACQUIRE, 0, 0},
      {CAS_SERVICE_HBA, HBA_REQ_AUTH, 0, 0},
      {CAS_SERVICE_HBA, HBA_REQ_ACQAUTH, 0, 0},
      {CAS_SERVICE_HBA, 0x78787878, 101, CASM_NO_REQUEST},
      {CAS_SERVICE_CAS, CAS_REQ_SETUP, 100, CASM_NO_SERVICE},
      {0, 0, 100, CASM_NO_SERVICE},
  };
  // The service is looked up before the request: an unknown service gives 100, an unknown request
  // of a known service 101. The code is also stored in the header, and the handler pointer stays
  // null on failure.
  for (auto& c : cases) {
    cas_xdata_t h{};
    h.service = c.service;
    h.request = c.request;
    cas_handler_t fn = nullptr;
    EXPECT_EQ(cas__select_service_handler(&h, &fn), c.rc);
    EXPECT_EQ(h.rc, uint32_t(c.rc));
    EXPECT_EQ(fn != nullptr, c.rc == 0);
    if (c.rc) {
      EXPECT_EQ(current_entry(), c.entry);
    }
  }
  cas_xdata_t h{};
  h.service = CAS_SERVICE_HBA;
  h.request = 0x78787878;
  cas_handler_t fn = nullptr;
  cas__select_service_handler(&h, &fn);
  EXPECT_NE(current_text().find("Request 0x78787878 not supported by service 0x68626173"),
            std::string::npos)
      << current_text();
}

}  // namespace
