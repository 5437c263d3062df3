// The mechanism layer's configuration and buffers, the identity-mapping rules and map files,
// and qksidmck with a real module loaded from the configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "security/bin/idm/idm.h"
#include "security/bin/mal/mal.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::RunResult;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- configuration ----------------------------------------------------------------------------

TEST(SecConfig, RecordsAndRefusals) {
  struct Case {
    const char* text;
    int rc;
    uint32_t count;
  } cases[] = {
      {"# only a comment\n\n   \n", 0, 0},
      {"1 unix 0x00010001 /lib/unix.so i\n2 krb5 2 /lib/krb5.so\n", 0, 2},
      {"1 unix 010 /lib/unix.so\tIu\n", 0, 1},
      {"-1 unix 1 /lib/unix.so\n", 21, 0},          // not a letter or digit
      {"1 unix 0x1G /lib/unix.so\n", 21, 0},        // number not filling its field
      {"1 unix 1\n/lib/unix.so\n", 21, 0},          // a field never reaches the next line
      {"1 9nix 1 /lib/unix.so\n", 21, 0},           // mnemonic not a letter first
      {"1 unix 1 /a.so\n1 krb5 2 /b.so\n", 21, 0},  // same priority
      {"1 unix 1 /a.so\n2 unix 2 /b.so\n", 21, 0},  // same mnemonic
      {"1 unix 1 /a.so\n2 krb5 1 /b.so\n", 21, 0},  // same code
      {"1 unix 99999999999 /a.so\n", 21, 0},        // overflow
  };
  for (const Case& c : cases) {
    sec_config_rec_t* list = nullptr;
    uint32_t n = 99;
    EXPECT_EQ(sec__parse_config(c.text, std::strlen(c.text), &list, &n), c.rc) << c.text;
    EXPECT_EQ(n, c.count) << c.text;
    EXPECT_EQ(list == nullptr, c.count == 0);
    sec__free_config_recs(list);
  }
  sec_config_rec_t* list = nullptr;
  uint32_t n = 0;
  const char* t = "7 unix 0x10 /lib/u.so xiU\n";
  ASSERT_EQ(sec__parse_config(t, std::strlen(t), &list, &n), 0);
  EXPECT_EQ(list->priority, 7u);
  EXPECT_EQ(list->code, 16u);
  EXPECT_EQ(list->flags, 3u);
  EXPECT_STREQ(list->path, "/lib/u.so");
  sec__free_config_recs(list);
}

// ---- buffers ------------------------------------------------------------------------------------

TEST(SecBuffers, MechanismDataSealedDataAndClientIdentity) {
  uint8_t d[3] = {9, 8, 7};
  sec_buffer_s data{3, d}, out{}, back{};
  ASSERT_EQ(sec__wrap_mech_ccdb(&data, 0x01020304, 2, 0xA, 0xB, &out), 0);
  const std::vector<uint8_t> want = {0x82, 2, 1, 2, 3, 4, 0xA, 0xB, 9, 8, 7};
  ASSERT_EQ(out.length, int32_t(want.size()));
  EXPECT_EQ(std::memcmp(out.value, want.data(), want.size()), 0);
  uint32_t code = 0;
  uint8_t v = 0, a = 0, b = 0;
  ASSERT_EQ(sec__unwrap_mech_ccdb(&out, &code, &v, &a, &b, &back), 0);
  EXPECT_EQ(code, 0x01020304u);
  EXPECT_EQ(back.length, 3);
  sec__free_buffer(&back);
  sec__free_buffer(&out);

  // Header only, a version above 2, too short, the wrong tag.
  uint8_t six[6] = {0x82, 1, 0, 0, 0, 5};
  sec_buffer_s in{6, six};
  EXPECT_EQ(sec__unwrap_mech_ccdb(&in, &code, &v, &a, &b, &back), 0);
  EXPECT_EQ(back.length, 0);
  EXPECT_EQ(back.value, nullptr);
  six[1] = 3;
  EXPECT_EQ(sec__unwrap_mech_ccdb(&in, &code, &v, &a, &b, &back), 9);
  six[1] = 2;
  EXPECT_EQ(sec__unwrap_mech_ccdb(&in, &code, &v, &a, &b, &back), 7);
  six[0] = 0x86;
  EXPECT_EQ(sec__unwrap_mech_ccdb(&in, &code, &v, &a, &b, &back), 7);

  char g1[] = "staff", g2[] = "wheel";
  sec_group_t groups[2] = {{6, g1}, {6, g2}};
  char name[] = "alice@hosta", mapped[] = "alice";
  sec_privset_info_t id{name, mapped, 2, groups}, got{};
  ASSERT_EQ(sec__wrap_cid_buff(7, 1, 0x400000, &id, &out), 0);
  uint32_t flags = 0;
  ASSERT_EQ(sec__unwrap_cid_buff(&out, &code, &v, &flags, &got), 0);
  EXPECT_EQ(flags, 0x400200u);
  EXPECT_STREQ(got.name, "alice@hosta");
  EXPECT_STREQ(got.mapped, "alice");
  ASSERT_EQ(got.ngroups, 2u);
  EXPECT_STREQ(got.groups[1].name, "wheel");
  sec__free_privset_info(&got);
  // Every cut of the buffer short of its end is refused, never read past.
  for (int32_t len = 6; len < out.length; ++len) {
    sec_buffer_s cut{len, out.value};
    EXPECT_EQ(sec__unwrap_cid_buff(&cut, &code, &v, &flags, &got), 7) << len;
    EXPECT_EQ(got.name, nullptr);
  }
  // A group count far beyond what the buffer holds.
  auto* p = static_cast<uint8_t*>(out.value);
  size_t count_at = 10 + 2 + 12 + 2 + 6;
  p[count_at] = 0x7f;
  EXPECT_EQ(sec__unwrap_cid_buff(&out, &code, &v, &flags, &got), 7);
  sec__free_buffer(&out);
}

TEST(SecErrors, FirstErrorOfAThreadIsKeptAndGivenBack) {
  sec_buffer_s empty{};
  uint32_t code = 0;
  uint8_t v = 0, a = 0, b = 0;
  sec_buffer_s data{};
  ASSERT_EQ(sec__unwrap_mech_ccdb(&empty, &code, &v, &a, &b, &data), 7);
  sec_status_t first{}, second{}, back{};
  first.words[0] = 7;
  second.words[0] = 99;
  int marker = 0;
  sec__error_capture(&marker, &first);
  cu_clear_error_1();
  sec__error_capture(nullptr, &second);  // not kept: the thread has its error
  void* p = nullptr;
  ASSERT_EQ(sec__error_retrieve(&p, &back), 0);
  EXPECT_EQ(p, &marker);
  EXPECT_EQ(back.words[0], 7u);
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  EXPECT_EQ(e->cu_msg_num, 6);  // the saved package is current again
  cu_rel_error_1(e);
  // Retrieved once: nothing is left.
  back.words[0] = 5;
  sec__error_retrieve(&p, &back);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(back.words[0], 5u);
  sec__error_capture(&marker, &first);
  sec__error_clear(&back);
  EXPECT_EQ(back.words[0], 0u);
  sec__error_retrieve(&p, &back);
  EXPECT_EQ(p, nullptr);
}

// ---- rules --------------------------------------------------------------------------------------

TEST(IdmRules, PatternsAndRuleChecks) {
  struct P {
    const char* pattern;
    const char* value;
    bool match;
  } patterns[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"*", "anything", true},
      {"ab*", "abc", true},
      {"ab*", "ba", false},
      {"*.example.com", "h.example.com", true},
      {"*.example.com", "h.example.com.evil", false},
      {"ab*ab", "aba", false},
      {"ab*ab", "abab", true},
      {"ab*ab", "abXab", true},
      {"Abc", "abc", false},
  };
  for (const P& c : patterns)
    EXPECT_EQ(idm__pattern_match(c.pattern, c.value) != 0, c.match) << c.pattern << " " << c.value;

  char type[] = "unix", rgy[] = "*", star[] = "*", plain[] = "bob", s2[] = "a*";
  char nm_star[] = "*";
  idm_mapname_t mapped{2, nm_star};
  struct R {
    std::vector<char*> tokens;
    idm_mapname_t* mapped;
    int rc;
    uint16_t index;
  } rules[] = {
      {{star, plain}, &mapped, 0, 1},  // the one exact star decides
      {{s2, plain}, &mapped, 0, 1},    // else the one pattern with a star
      {{star, star}, &mapped, 38, 0},  // two candidates: ambiguous
      {{s2, s2}, &mapped, 38, 0},       {{plain}, &mapped, 0, 1},  // a single token
      {{plain, plain}, &mapped, 38, 0},  // several tokens, none with a star
      {{plain}, nullptr, 0, 0},          // a denial
  };
  for (R& c : rules) {
    idm_rule_t r{};
    r.rgy_type = type;
    r.rgy_pattern = rgy;
    r.ntokens = uint32_t(c.tokens.size());
    r.tokens = c.tokens.data();
    r.mapped = c.mapped;
    EXPECT_EQ(idm__native_check_rule(&r), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(r.token_index, c.index);
    } else {
      EXPECT_EQ(r.state & IDM_R_AMBIGUOUS, IDM_R_AMBIGUOUS);
      // A faulty rule stays faulty.
      EXPECT_EQ(idm__native_check_rule(&r), 38);
    }
  }

  // Matching maps to the chosen token.
  char t0[] = "*", t1[] = "hosta";
  char* rt[] = {t0};
  char* it[] = {t1};
  char hosts[] = "*.lab", host[] = "n1.lab";
  idm_rule_t r{0, 0, type, hosts, 1, rt, &mapped};
  idm_identity_t id{type, host, 1, it};
  idm_mapping_t m{};
  ASSERT_EQ(idm__native_apply_rule(&r, &id, &m), 0);
  EXPECT_STREQ(m.text, "hosta");
  EXPECT_EQ(m.length, 6u);
  idm__release_buffer(&m);
  char other[] = "n1.labx";
  id.rgy = other;
  EXPECT_EQ(idm__native_apply_rule(&r, &id, &m), 38);
}

// ---- map files and the command ------------------------------------------------------------------

class Idmap : public ::testing::Test {
 protected:
  qk::testing::TempRoot root;
  std::string cfg = root("/var/qk/cfg/qksec.cfg");
  std::string local = root("/var/qk/cfg/qksec_map.local");
  std::string global = root("/var/qk/cfg/qksec_map.global");
  std::string shipped = root("/usr/sbin/talm/cfg/qksec_map.global");

  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    std::string mod = qk::testing::program("qk_testmech.so");
    ASSERT_TRUE(qk::testing::write_file(cfg, "# mechanisms\n2 unix 0x00010001 " + mod +
                                                 " i\n1 gone 0x00020002 " + root("/lib/none.so") +
                                                 "\n"));
  }
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "qksidmck");
    return qk::testing::run_program(args, 30000, {"LANG=C", "LC_MESSAGES=C"});
  }
};

TEST_F(Idmap, MapFilesOrderSyntaxAndChanges) {
  ASSERT_TRUE(qk::testing::write_file(local,
                                      "unix:!mallory@*\n"
                                      "unix :eve@* = eve\n"  // blank before the colon: not an entry
                                      "other:x@y=z\n"
                                      "unix:bob@hostb=   robert  trailing words\n"
                                      "unix:!x=y\n"  // a denial with "=": ignored
                                      "unix:nameless@h=\n"));
  ASSERT_TRUE(qk::testing::write_file(shipped, "unix:mallory@*=mal # comment\nunix:*@*=guest\n"));
  // Files older than the read: a file changed within the second of its read is read again.
  struct utimbuf old {
    time(nullptr) - 100, time(nullptr) - 100
  };
  utime(local.c_str(), &old);
  utime(shipped.c_str(), &old);
  idm_cachef_t* cache = nullptr;
  uint32_t n = 0;
  idm_entry_t* e = nullptr;
  ASSERT_EQ(idm__native_read_mapfiles("unix", &cache, &n, &e), 0);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(e[0].deny, 1u);
  EXPECT_STREQ(e[0].pattern, "mallory@*");
  EXPECT_STREQ(e[1].pattern, "bob@hostb");
  EXPECT_STREQ(e[1].name, "robert");
  EXPECT_STREQ(e[2].name, "mal");
  EXPECT_STREQ(e[3].pattern, "*@*");
  // Nothing changed: the old list stays.
  EXPECT_EQ(idm__native_read_mapfiles("unix", &cache, &n, &e), 1);
  // A global file under /var/qk/cfg takes the place of the shipped one.
  ASSERT_TRUE(qk::testing::write_file(global, "unix:carol@*=carol\n"));
  ASSERT_EQ(idm__native_read_mapfiles("unix", &cache, &n, &e), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(e[2].name, "carol");
  // A change within the second of the read is noticed: the time stamps are kept equal.
  ASSERT_TRUE(qk::testing::write_file(global, "unix:dave@*=dave\n"));
  struct utimbuf same {
    time_t(cache->rtime[1]), time_t(cache->rtime[1])
  };
  cache->mtime[1] = cache->rtime[1];
  utime(global.c_str(), &same);
  ASSERT_EQ(idm__native_read_mapfiles("unix", &cache, &n, &e), 0);
  EXPECT_STREQ(e[2].name, "dave");
  idm__native_release_entry_list(n, e);
  idm__native_release_cachef(cache);
}

// A translator of user@host identifiers for the service tests; counts its translations.
int translations = 0;
char** one_token(const std::string& s) {
  auto** a = static_cast<char**>(std::calloc(1, sizeof(char*)));
  a[0] = strdup(s.c_str());
  return a;
}
bool split_at(const char* t, std::string* u, std::string* h) {
  const char* at = std::strchr(t, '@');
  if (!at || at == t || !at[1]) return false;
  *u = std::string(t, size_t(at - t));
  *h = at + 1;
  return true;
}
int test_translate(const idm_entry_t* e, const char* ident, idm_rule_t* r, idm_identity_t* id) {
  ++translations;
  std::string u, h;
  if (!split_at(ident, &u, &h)) return 31;
  if (e) {
    std::string pu, ph;
    if (!split_at(e->pattern, &pu, &ph)) return 39;
    r->rgy_type = strdup("unix");
    r->rgy_pattern = strdup(ph.c_str());
    r->ntokens = 1;
    r->tokens = one_token(pu);
    if (!e->deny) {
      r->mapped = static_cast<idm_mapname_t*>(std::calloc(1, sizeof(idm_mapname_t)));
      r->mapped->text = strdup(e->name);
      r->mapped->length = uint32_t(std::strlen(e->name) + 1);
    }
  }
  id->rgy_type = strdup("unix");
  id->rgy = strdup(h.c_str());
  id->ntokens = 1;
  id->tokens = one_token(u);
  return 0;
}
void test_cleanup(idm_rule_t* r, idm_identity_t* id) {
  if (r) {
    std::free(r->rgy_type);
    std::free(r->rgy_pattern);
    for (uint32_t i = 0; r->tokens && i < r->ntokens; ++i) std::free(r->tokens[i]);
    std::free(r->tokens);
    if (r->mapped) std::free(r->mapped->text);
    std::free(r->mapped);
    uint16_t st = r->state;
    *r = idm_rule_t{};
    r->state = st;
  }
  if (id) {
    std::free(id->rgy_type);
    std::free(id->rgy);
    for (uint32_t i = 0; id->tokens && i < id->ntokens; ++i) std::free(id->tokens[i]);
    std::free(id->tokens);
    *id = idm_identity_t{};
  }
}

TEST_F(Idmap, ServiceMapsWithCachedRulesAndRereadsChangedFiles) {
  ASSERT_TRUE(qk::testing::write_file(local, "svc:!mallory@*\nsvc:junk=x\nsvc:*@*.lab=*\n"));
  struct utimbuf old {
    time(nullptr) - 100, time(nullptr) - 100
  };
  utime(local.c_str(), &old);
  idm_mapping_t m{};
  EXPECT_EQ(idm__native_map_identity("svc", "bob@n1.lab", &m), 22);  // nothing registered
  ASSERT_EQ(idm__native_register_translator("svc", test_translate, test_cleanup), 0);
  ASSERT_EQ(idm__native_map_identity("svc", "bob@n1.lab", &m), 0);
  EXPECT_STREQ(m.text, "bob");
  idm__release_buffer(&m);
  // A denial answers 0 without a name; an invalid identifier 31; no match the last status.
  EXPECT_EQ(idm__native_map_identity("svc", "mallory@n1.lab", &m), 0);
  EXPECT_EQ(m.text, nullptr);
  EXPECT_EQ(idm__native_map_identity("svc", "nohost", &m), 31);
  EXPECT_EQ(idm__native_map_identity("svc", "bob@n1.labs", &m), 0);
  EXPECT_EQ(m.text, nullptr);
  // The faulty entry's rule is cached as faulty: later calls skip it without translating it.
  translations = 0;
  ASSERT_EQ(idm__native_map_identity("svc", "carl@n2.lab", &m), 0);
  EXPECT_STREQ(m.text, "carl");
  EXPECT_EQ(translations, 2);  // the denial's and the match's identities only
  idm__release_buffer(&m);
  // A changed file replaces the entries and their cached rules.
  ASSERT_TRUE(qk::testing::write_file(local, "svc:bob@*=robert\n"));
  ASSERT_EQ(idm__native_map_identity("svc", "bob@n1.lab", &m), 0);
  EXPECT_STREQ(m.text, "robert");
  idm__release_buffer(&m);
}

TEST_F(Idmap, CommandMapsDeniesAndExplains) {
  ASSERT_TRUE(
      qk::testing::write_file(local, "unix:!mallory@*\nunix:broken=x\nunix:bob@hostb=robert\n"));
  ASSERT_TRUE(qk::testing::write_file(global, "unix:mallory@*=mal\nunix:*@*.lab=*\n"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-m", "unix", "bob@hostb"}, 0, "qksidmck: bob@hostb maps to robert\n"},
      // The local denial wins over the global affirmative entry.
      {{"-m", "unix", "mallory@hostb"},
       0,
       "qksidmck: Mapping explicitly denied for mallory@hostb\n"},
      {{"-d", "medium", "-m", "unix", "mallory@x"},
       0,
       "\t !mallory@* denies a mapping for mallory@x\n"},
      // A star as the mapped name takes the identity's token.
      {{"-m", "unix", "carl@n1.lab"}, 0, "qksidmck: carl@n1.lab maps to carl\n"},
      {{"-m", "unix", "carl@n1.labs"},
       38,
       "qksidmck: No mapping found for security network identifier carl@n1.labs\n"},
      {{"-m", "unix", "nohost"}, 31, "\t nohost is an invalid network identifier\n"},
      // High detail explains every entry before the match.
      {{"-d", "h", "-m", "unix", "carl@n1.lab"},
       0,
       "\t !mallory@* did not yield a map\n\t broken=x is an invalid rule\n"
       "\t bob@hostb=robert did not yield a map\n\t mallory@*=mal did not yield a map\n"
       "\t *@*.lab=* maps carl@n1.lab to carl\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST_F(Idmap, CommandLineConfigurationAndModuleErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
    const char* out;
  } cases[] = {
      {{}, 4, "2650-678", ""},
      {{"-d", "l", "-d", "h", "-m", "unix", "a@b"}, 4, "2650-680", ""},
      {{"-d", "x", "-m", "unix", "a@b"}, 4, "2650-679", ""},
      {{"-i", "-m", "unix"}, 4, "2650-684", ""},
      {{"-m", "unix"}, 4, "2650-696", ""},
      {{"-m", "unix", "a@b", "c@d"}, 4, "2650-697", ""},
      {{"-m", "krb9", "a@b"}, 4, "2650-695", ""},
      {{"-m", "gone", "a@b"}, 22, "2650-685", ""},
      {{"-i"}, 0, "", "system:\n\t unix\n\t gone\n"},
      {{"-h"}, 0, "", "Usage: qksidmck"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_TRUE(has(r.err, c.err)) << line << r.err;
    EXPECT_TRUE(has(r.out, c.out)) << line << r.out;
  }
  // No map file at all, and a configuration that is not valid.
  RunResult r = run({"-m", "unix", "a@b"});
  EXPECT_EQ(r.status, 23) << r.err;
  ASSERT_TRUE(qk::testing::write_file(cfg, "1 unix 1 /a.so\n1 krb5 2 /b.so\n"));
  r = run({"-i"});
  EXPECT_EQ(r.status, 21);
  EXPECT_TRUE(has(r.err, "2650-668")) << r.err;
}

}  // namespace
