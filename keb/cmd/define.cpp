// Definition commands: subsystems, subservers, notify methods and extended methods.
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "keb/cmd/kebcmd.h"
#include "platform/keb/keb.h"
#include "platform/keb/kebdb.h"

namespace kebcmd {

using namespace keb;

namespace {

void begin(const char* prog) {
  std::setlocale(LC_ALL, "");
  keb_set_progname(prog);
}

int say(int code, const std::string& a1 = "") {
  keberr(KEB_CLASS_KEB, code, 1, a1.c_str(), nullptr, 0, nullptr);
  return 1;
}

int odm_fail() {
  keberr(KEB_CLASS_ODM, ovraerrno, 1, nullptr, nullptr, 0, nullptr);
  keb_ovra_terminate();
  return 1;
}

struct Db {
  bool ok = keb_ovra_init() == 0;
  ~Db() {
    if (ok) keb_ovra_terminate();
  }
};

// A record's fields as "name=value;..." for audit records.
std::string rec_text(const Class* c, const void* rec) {
  std::string s;
  auto b = ovra_pack(c, rec);
  for (int i = 0; i < c->nelem; ++i) {
    const ClassElem& e = c->elem[i];
    if (i) s += ";";
    s += e.elemname;
    s += "=";
    if (e.type == ODM_SHORT) {
      int16_t v;
      std::memcpy(&v, b.data() + e.offset, 2);
      s += std::to_string(v);
    } else if (e.type == ODM_LONG) {
      int32_t v;
      std::memcpy(&v, b.data() + e.offset, 4);
      s += std::to_string(v);
    } else {
      s += std::string(reinterpret_cast<const char*>(b.data() + e.offset),
                       strnlen(reinterpret_cast<const char*>(b.data() + e.offset), e.size));
    }
  }
  return s;
}

bool parse_short(const std::string& v, long lo, long hi, int16_t& out) {
  char* end = nullptr;
  long x = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || x < lo || x > hi) return false;
  out = int16_t(x);
  return true;
}

bool parse_long(const std::string& v, long lo, long hi, int32_t& out) {
  char* end = nullptr;
  long x = std::strtol(v.c_str(), &end, 0);
  if (v.empty() || *end || x < lo || x > hi) return false;
  out = int32_t(x);
  return true;
}

// The user id of a user name (or of a numeric id with an account). KEB_E_USER_UNKNOWN when none.
int name2uid(const std::string& v, int32_t& uid) {
  if (struct passwd* pw = ::getpwnam(v.c_str())) {
    uid = int32_t(pw->pw_uid);
    return 0;
  }
  int32_t n;
  if (parse_long(v, 0, 0x7fffffff, n) && ::getpwuid(uid_t(n))) {
    uid = n;
    return 0;
  }
  return KEB_E_USER_UNKNOWN;
}

// ---- the subsystem option table ----

struct SysOpts {
  KEBsubsys rec;              // new values
  std::map<char, int> given;  // option letter -> times given
  std::string key;            // kebchsys: the definition to change
  bool renamed = false;
};

// Parses the subsystem options into o (for kebchsys the first -s is the key). Returns 0,
// or a code already printed (usage printed by the caller).
int parse_sys(int argc, char** argv, const char* optstring, bool change, SysOpts& o,
              int usage_code) {
  std::string opts = std::string(":") + optstring;
  ::opterr = 0;
  ::optind = 1;
  int c;
  auto bad = [&](int code) {
    if (code) say(code);
    say(usage_code);
    return 1;
  };
  while ((c = ::getopt(argc, argv, opts.c_str())) != -1) {
    std::string v = ::optarg ? ::optarg : "";
    KEBsubsys& r = o.rec;
    if (c == '?' || c == ':') return bad(0);
    o.given[char(c)]++;
    auto text = [&](char* f, size_t n, int code) {
      if (v.size() > n) return bad(code);
      std::memset(f, 0, n + 1);
      std::memcpy(f, v.data(), v.size());
      return 0;
    };
    int rc = 0;
    switch (c) {
      case 's':
        if (change && o.key.empty() && o.given['s'] == 1) {
          if (v.empty() || v.size() > 29) return bad(KEB_E_SUBSYS_NAME_LEN);
          o.key = v;
          o.given['s'] = 0;
          continue;
        }
        if (v.empty()) return bad(KEB_E_SUBSYS_NAME_LEN);
        rc = text(r.subsysname, 29, KEB_E_SUBSYS_NAME_LEN);
        o.renamed = true;
        break;
      case 't':
        rc = text(r.synonym, 29, KEB_E_SUBSYS_NAME_LEN);
        break;
      case 'a':
        rc = text(r.cmdargs, 199, KEB_E_ARGS_LEN);
        break;
      case 'p':
        rc = text(r.path, 199, KEB_E_PATH_LEN);
        if (!rc && (v.empty() || v[0] != '/')) return bad(KEB_E_PATH_NOT_ABSOLUTE);
        break;
      case 'i':
        rc = text(r.standin, 199, KEB_E_STDIN_LEN);
        break;
      case 'o':
        rc = text(r.standout, 199, KEB_E_STDOUT_LEN);
        break;
      case 'e':
        rc = text(r.standerr, 199, KEB_E_STDERR_LEN);
        break;
      case 'G':
        rc = text(r.grpname, 29, KEB_E_GROUP_LEN);
        break;
      case 'u':
        if (name2uid(v, r.uid) != 0) {
          say(KEB_E_USER_UNKNOWN, v);
          return bad(0);
        }
        break;
      case 'w':
        if (!parse_short(v, 0, 32767, r.waittime)) return bad(KEB_E_BAD_NUMBER);
        break;
      case 'n':
        if (!parse_short(v, 1, 64, r.signorm)) return bad(KEB_E_BAD_NUMBER);
        break;
      case 'f':
        if (!parse_short(v, 1, 64, r.sigforce)) return bad(KEB_E_BAD_NUMBER);
        break;
      case 'E':
        if (!parse_short(v, 0, 39, r.priority)) return bad(KEB_E_PRIORITY);
        break;
      case 'I':
        if (!parse_long(v, -0x7fffffffL, 0x7fffffffL, r.svrkey)) return bad(KEB_E_BAD_NUMBER);
        break;
      case 'm':
        if (!parse_long(v, 1, 0x7fffffffL, r.svrmtype)) return bad(KEB_E_MSG_TYPE);
        break;
      case 'd':
      case 'D':
      case 'q':
      case 'Q':
      case 'R':
      case 'O':
      case 'S':
      case 'K':
        break;
      default:
        return bad(0);
    }
    if (rc) return rc;
  }
  if (::optind != argc) return bad(0);
  auto g = [&](char ch) { return o.given.count(ch) ? o.given[ch] : 0; };
  for (auto& kv : o.given)
    if (kv.second > 1) return bad(0);
  int contacts = (g('I') > 0) + (g('S') > 0) + (g('K') > 0);
  bool sig_all = g('S') && g('n') && g('f'), sig_none = !g('S') && !g('n') && !g('f');
  if ((g('R') && g('O')) || contacts > 1 || !(sig_all || sig_none) ||
      (g('I') > 0) != (g('m') > 0) || (g('d') && g('D')) || (g('q') && g('Q')))
    return bad(0);
  KEBsubsys& r = o.rec;
  if (g('O')) r.action = SUBSYS_ONCE;
  if (g('R')) r.action = SUBSYS_RESPAWN;
  if (g('I')) r.contact = CONTACT_MSGQ;
  if (g('S')) r.contact = CONTACT_SIGNAL;
  if (g('K')) r.contact = CONTACT_SOCKET;
  if (g('d')) r.display = 1;
  if (g('D')) r.display = 0;
  if (g('q')) r.multi = 1;
  if (g('Q')) r.multi = 0;
  return 0;
}

}  // namespace

int kebmksys_main(int argc, char** argv) {
  begin("kebmksys");
  SysOpts o;
  o.rec = defssys();
  if (parse_sys(argc, argv, "s:t:a:p:u:i:o:e:ROI:SKm:E:f:n:G:DdQqw:", false, o, KEB_USAGE_MKSYS))
    return 1;
  if (!o.given['s'] || !o.given['p'] || !o.given['u']) return say(KEB_USAGE_MKSYS);
  Db db;
  if (!db.ok) return odm_fail();
  int rc = kebmksys_add(o.rec);
  if (rc == -1) return odm_fail();
  if (rc != 0)
    return say(rc, rc == KEB_E_SYNONYM_IN_USE ? field(o.rec.synonym) : field(o.rec.subsysname));
  return say(KEB_OK_SUBSYSTEM_DEFINED, field(o.rec.subsysname)) - 1;
}

int kebchsys_main(int argc, char** argv) {
  begin("kebchsys");
  SysOpts o;
  if (parse_sys(argc, argv, "s:t:p:u:i:o:e:ROn:f:I:SKm:E:G:a:DdQqw:", true, o, KEB_USAGE_CHSYS))
    return 1;
  if (o.key.empty()) return say(KEB_USAGE_CHSYS);
  // Which fields the command line changes.
  std::map<std::string, bool> ch;
  const std::pair<char, const char*> fields[] = {
      {'s', "subsysname"}, {'t', "synonym"},  {'a', "cmdargs"},  {'p', "path"},
      {'u', "uid"},        {'i', "standin"},  {'o', "standout"}, {'e', "standerr"},
      {'R', "action"},     {'O', "action"},   {'q', "multi"},    {'Q', "multi"},
      {'I', "svrkey"},     {'m', "svrmtype"}, {'E', "priority"}, {'n', "signorm"},
      {'f', "sigforce"},   {'d', "display"},  {'D', "display"},  {'w', "waittime"},
      {'G', "grpname"},    {'S', "contact"},  {'K', "contact"}};
  for (auto& f : fields)
    if (o.given.count(f.first) && o.given[f.first]) ch[f.second] = true;
  if (o.given['I']) ch["contact"] = true;
  if (o.given['S']) {
    ch["svrkey"] = true;  // a signal subsystem has no queue key
    o.rec.svrkey = 0;
  }
  if (ch.empty()) return say(KEB_USAGE_CHSYS);
  Db db;
  if (!db.ok) return odm_fail();
  KEBsubsys old;
  int rc = ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", o.key), &old);
  if (rc < 0) return odm_fail();
  if (rc == 0) return say(KEB_E_NO_SUBSYSTEM, o.key);
  // A queue subsystem needs its message type.
  if (ch.count("contact") && o.rec.contact == CONTACT_MSGQ && !ch.count("svrmtype") &&
      old.svrmtype < 1)
    return say(KEB_E_MSG_TYPE);
  std::string newname = field(o.rec.subsysname);
  if (ch.count("subsysname") && newname != o.key) {
    rc = ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", newname), nullptr);
    if (rc < 0) return odm_fail();
    if (rc > 0) return say(KEB_E_NAME_IN_USE, newname);
  }
  std::string syn = field(o.rec.synonym);
  if (ch.count("synonym") && !syn.empty() && syn != field(old.synonym)) {
    rc = ovra_get_first(KEBsubsys_CLASS, ovra_crit("synonym", syn), nullptr);
    if (rc < 0) return odm_fail();
    if (rc > 0) return say(KEB_E_SYNONYM_IN_USE, syn);
  }
  KEBsubsys upd = old;
  auto nb = ovra_pack(KEBsubsys_CLASS, &o.rec);
  auto ub = ovra_pack(KEBsubsys_CLASS, &upd);
  for (int i = 0; i < KEBsubsys_CLASS->nelem; ++i) {
    const ClassElem& e = KEBsubsys_CLASS->elem[i];
    if (ch.count(e.elemname)) std::memcpy(ub.data() + e.offset, nb.data() + e.offset, e.size);
  }
  ovra_unpack(KEBsubsys_CLASS, ub.data(), &upd);
  if (ovra_change_obj(KEBsubsys_CLASS, &upd) < 0) return odm_fail();
  keb_ovra_auditlog("KEB_Kebchsys", 0, o.key.c_str(), "KEBsubsys", rec_text(KEBsubsys_CLASS, &upd),
                    rec_text(KEBsubsys_CLASS, &old));
  // A running master learns the change: the old definition goes, the new one comes.
  keb_tell_master(A_DROP_DEF, o.key);
  keb_tell_master(A_ADD_DEF, field(upd.subsysname));
  return say(KEB_OK_SUBSYSTEM_CHANGED, o.key) - 1;
}

int kebrmsys_main(int argc, char** argv) {
  begin("kebrmsys");
  ::opterr = 0;
  std::string name;
  int c, n = 0;
  while ((c = ::getopt(argc, argv, ":s:")) != -1) {
    if (c != 's') return say(KEB_USAGE_RMSYS);
    name = ::optarg;
    ++n;
  }
  if (n != 1 || ::optind != argc || name.empty()) return say(KEB_USAGE_RMSYS);
  if (name.size() > 29) {
    say(KEB_E_SUBSYS_NAME_LEN);
    return say(KEB_USAGE_RMSYS);
  }
  Db db;
  if (!db.ok) return odm_fail();
  int rc = kebrmsys_remove(name);
  if (rc < 0) return odm_fail();
  if (rc == 0) return say(KEB_E_NO_MATCH, name);
  return say(KEB_OK_SUBSYSTEM_REMOVED, name) - 1;
}

namespace {

struct Rows {
  std::map<char, std::string> v;
  std::map<char, int> n;
  std::vector<std::string> key_t;  // kebchsrv: all -t values in order
};

// Parses simple text options; false on a usage error (printed).
bool simple_opts(int argc, char** argv, const char* optstring, Rows& r, int usage_code) {
  std::string opts = std::string(":") + optstring;
  ::opterr = 0;
  ::optind = 1;
  int c;
  while ((c = ::getopt(argc, argv, opts.c_str())) != -1) {
    if (c == '?' || c == ':') {
      say(usage_code);
      return false;
    }
    r.v[char(c)] = ::optarg ? ::optarg : "";
    r.n[char(c)]++;
    if (c == 't') r.key_t.push_back(::optarg);
  }
  if (::optind != argc) {
    say(usage_code);
    return false;
  }
  return true;
}

bool text_ok(const std::string& v, size_t max, int code, int usage_code) {
  if (v.empty() || v.size() > max) {
    say(code);
    say(usage_code);
    return false;
  }
  return true;
}

bool parse_code(const std::string& v, int16_t& net) {
  int16_t host;
  if (!parse_short(v, -32768, 32767, host)) return false;
  net = int16_t(htons(uint16_t(host)));
  return true;
}

bool forbidden_code(int16_t net) { return net == 16 || net == 17; }

}  // namespace

int kebmksrv_main(int argc, char** argv) {
  begin("kebmksrv");
  Rows r;
  if (!simple_opts(argc, argv, "t:s:c:", r, KEB_USAGE_MKSRV)) return 1;
  if (r.n.size() != 3 || r.n['t'] != 1 || r.n['s'] != 1 || r.n['c'] != 1)
    return say(KEB_USAGE_MKSRV);
  if (!text_ok(r.v['t'], 29, KEB_E_SUBSERVER_TYPE_LEN, KEB_USAGE_MKSRV) ||
      !text_ok(r.v['s'], 29, KEB_E_SUBSYS_NAME_LEN, KEB_USAGE_MKSRV))
    return 1;
  KEBsubsvr s;
  set_field(s.sub_type, r.v['t']);
  set_field(s.subsysname, r.v['s']);
  if (!parse_code(r.v['c'], s.sub_code)) {
    say(KEB_E_BAD_NUMBER);
    return say(KEB_USAGE_MKSRV);
  }
  if (forbidden_code(s.sub_code)) return say(KEB_E_SUBSERVER_CODE, r.v['c']);
  Db db;
  if (!db.ok) return odm_fail();
  KEBsubsys sys;
  int rc = ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", r.v['s']), &sys);
  if (rc < 0) return odm_fail();
  if (rc == 0) return say(KEB_E_NO_SUBSYSTEM, r.v['s']);
  if (sys.contact == CONTACT_SIGNAL) return say(KEB_E_SIGNAL_CONTACT, r.v['s']);
  rc = ovra_get_first(KEBsubsvr_CLASS, ovra_crit("sub_type", r.v['t']), nullptr);
  if (rc < 0) return odm_fail();
  if (rc > 0) return say(KEB_E_SUBSERVER_EXISTS, r.v['t']);
  rc = ovra_get_first(
      KEBsubsvr_CLASS,
      ovra_crit("subsysname", r.v['s']) + " and " + ovra_crit("sub_code", long(s.sub_code)),
      nullptr);
  if (rc < 0) return odm_fail();
  if (rc > 0) return say(KEB_E_SUBSERVER_CODE, r.v['c']);
  if (ovra_add_obj(KEBsubsvr_CLASS, &s) < 0) return odm_fail();
  keb_ovra_auditlog("KEB_Kebmksrv", 0, r.v['s'].c_str(), "KEBsubsvr", rec_text(KEBsubsvr_CLASS, &s),
                    "");
  return say(KEB_OK_SUBSERVER_DEFINED, r.v['t']) - 1;
}

int kebchsrv_main(int argc, char** argv) {
  begin("kebchsrv");
  Rows r;
  if (!simple_opts(argc, argv, "t:s:c:", r, KEB_USAGE_CHSRV)) return 1;
  if (r.key_t.empty() || r.key_t.size() > 2 || r.n['s'] > 1 || r.n['c'] > 1)
    return say(KEB_USAGE_CHSRV);
  std::string key = r.key_t[0];
  bool new_type = r.key_t.size() == 2, new_sys = r.n['s'] == 1, new_code = r.n['c'] == 1;
  if (!new_type && !new_sys && !new_code) return say(KEB_USAGE_CHSRV);
  if (!text_ok(key, 29, KEB_E_SUBSERVER_TYPE_LEN, KEB_USAGE_CHSRV)) return 1;
  if (new_type && !text_ok(r.key_t[1], 29, KEB_E_SUBSERVER_TYPE_LEN, KEB_USAGE_CHSRV)) return 1;
  if (new_sys && !text_ok(r.v['s'], 29, KEB_E_SUBSYS_NAME_LEN, KEB_USAGE_CHSRV)) return 1;
  int16_t code = 0;
  if (new_code && !parse_code(r.v['c'], code)) {
    say(KEB_E_BAD_NUMBER);
    return say(KEB_USAGE_CHSRV);
  }
  Db db;
  if (!db.ok) return odm_fail();
  KEBsubsvr old;
  int rc = ovra_get_first(KEBsubsvr_CLASS, ovra_crit("sub_type", key), &old);
  if (rc < 0) return odm_fail();
  if (rc == 0) return say(KEB_E_NO_SUBSERVER_TYPE, key);
  KEBsubsvr upd = old;
  bool pair_changed = false;
  if (new_sys && r.v['s'] != field(old.subsysname)) {
    KEBsubsys sys;
    rc = ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", r.v['s']), &sys);
    if (rc < 0) return odm_fail();
    if (rc == 0) return say(KEB_E_NO_SUBSYSTEM, r.v['s']);
    if (sys.contact == CONTACT_SIGNAL) return say(KEB_E_SIGNAL_CONTACT, r.v['s']);
    set_field(upd.subsysname, r.v['s']);
    pair_changed = true;
  }
  if (new_code && code != old.sub_code) {
    if (forbidden_code(code)) return say(KEB_E_SUBSERVER_CODE, r.v['c']);
    upd.sub_code = code;
    pair_changed = true;
  }
  if (pair_changed) {
    std::vector<KEBsubsvr> same;
    rc = ovra_get_all(KEBsubsvr_CLASS,
                      ovra_crit("subsysname", field(upd.subsysname)) + " and " +
                          ovra_crit("sub_code", long(upd.sub_code)),
                      same);
    if (rc < 0) return odm_fail();
    for (auto& s : same)
      if (s.hdr._id != old.hdr._id) return say(KEB_E_SUBSERVER_CODE, r.v['c']);
  }
  if (new_type && r.key_t[1] != key) {
    rc = ovra_get_first(KEBsubsvr_CLASS, ovra_crit("sub_type", r.key_t[1]), nullptr);
    if (rc < 0) return odm_fail();
    if (rc > 0) return say(KEB_E_SUBSERVER_EXISTS, r.key_t[1]);
    set_field(upd.sub_type, r.key_t[1]);
  }
  if (ovra_change_obj(KEBsubsvr_CLASS, &upd) < 0) return odm_fail();
  keb_ovra_auditlog("KEB_Kebchsrv", 0, field(upd.subsysname).c_str(), "KEBsubsvr",
                    rec_text(KEBsubsvr_CLASS, &upd), rec_text(KEBsubsvr_CLASS, &old));
  return say(KEB_OK_SUBSERVER_CHANGED, key) - 1;
}

int kebrmsrv_main(int argc, char** argv) {
  begin("kebrmsrv");
  Rows r;
  if (!simple_opts(argc, argv, "t:", r, KEB_USAGE_RMSRV)) return 1;
  if (r.n['t'] != 1) return say(KEB_USAGE_RMSRV);
  if (!text_ok(r.v['t'], 29, KEB_E_SUBSERVER_TYPE_LEN, KEB_USAGE_RMSRV)) return 1;
  Db db;
  if (!db.ok) return odm_fail();
  int rc = ovra_rm_obj(KEBsubsvr_CLASS, ovra_crit("sub_type", r.v['t']));
  if (rc < 0) return odm_fail();
  if (rc == 0) return say(KEB_E_NO_MATCH, r.v['t']);
  say(KEB_OK_SUBSERVER_REMOVED, r.v['t']);
  keb_auditlog("KEB_Kebrmsrv", 0, r.v['t'].c_str(), int(r.v['t'].size()));
  return 0;
}

int kebmknotify_main(int argc, char** argv) {
  begin("kebmknotify");
  Rows r;
  if (!simple_opts(argc, argv, "n:m:", r, KEB_USAGE_MKNOTIFY)) return 1;
  if (r.n.size() != 2 || r.n['n'] != 1 || r.n['m'] != 1) return say(KEB_USAGE_MKNOTIFY);
  if (!text_ok(r.v['n'], 29, KEB_E_NOTIFY_NAME_LEN, KEB_USAGE_MKNOTIFY) ||
      !text_ok(r.v['m'], 255, KEB_E_NOTIFY_METHOD_LEN, KEB_USAGE_MKNOTIFY))
    return 1;
  std::vector<std::string> words;
  keb_split_words(r.v['m'], words);
  if (words.empty() || words[0][0] != '/') return say(KEB_E_METHOD_NOT_ABSOLUTE);
  Db db;
  if (!db.ok) return odm_fail();
  int rc = ovra_get_first(KEBnotify_CLASS, ovra_crit("notifyname", r.v['n']), nullptr);
  if (rc < 0) return odm_fail();
  if (rc > 0) return say(KEB_E_NOTIFY_EXISTS, r.v['n']);
  int a = ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", r.v['n']), nullptr);
  int b = a > 0 ? 0 : ovra_get_first(KEBsubsys_CLASS, ovra_crit("grpname", r.v['n']), nullptr);
  if (a < 0 || b < 0) return odm_fail();
  if (a == 0 && b == 0) return say(KEB_E_NOT_SUBSYS_OR_GROUP, r.v['n']);
  KEBnotify n;
  set_field(n.notifyname, r.v['n']);
  set_field(n.notifymethod, r.v['m']);
  if (ovra_add_obj(KEBnotify_CLASS, &n) < 0) return odm_fail();
  return say(KEB_OK_NOTIFY_DEFINED, r.v['n']) - 1;
}

int kebrmnotify_main(int argc, char** argv) {
  begin("kebrmnotify");
  Rows r;
  if (!simple_opts(argc, argv, "n:", r, KEB_USAGE_RMNOTIFY)) return 1;
  if (r.n['n'] != 1) return say(KEB_USAGE_RMNOTIFY);
  if (!text_ok(r.v['n'], 29, KEB_E_NOTIFY_NAME_LEN, KEB_USAGE_RMNOTIFY)) return 1;
  Db db;
  if (!db.ok) return odm_fail();
  int rc = ovra_rm_obj(KEBnotify_CLASS, ovra_crit("notifyname", r.v['n']));
  if (rc < 0) return odm_fail();
  if (rc == 0) return say(KEB_E_NO_MATCH, r.v['n']);
  return say(KEB_OK_NOTIFY_REMOVED, r.v['n']) - 1;
}

// ---- method commands: their own options, messages on standard error ----

namespace {

void meth_msg(int code) {
  const char* t = nullptr;
  keb_err_msg(code, &t);
  std::fprintf(stderr, "%s: %s\n", keb_progname().c_str(), t);
}

int meth_usage(int err, int usage_code) {
  if (err) meth_msg(err);
  const char* t = nullptr;
  keb_err_msg(usage_code, &t);
  std::fprintf(stderr, "%s\n", t);
  return 1;
}

struct MethArgs {
  std::string s, m, u, a;
  long action = -1;
  bool has_s = false, has_A = false, has_m = false, has_u = false, has_a = false;
};

// Returns -1 when the options are fine, else the exit status (usage printed).
int meth_opts(int argc, char** argv, const char* optstring, bool range, int usage_code,
              MethArgs& o) {
  ::opterr = 0;
  ::optind = 1;
  int c;
  while ((c = ::getopt(argc, argv, optstring)) != -1) {
    std::string v = ::optarg ? ::optarg : "";
    switch (c) {
      case 's':
        if (o.has_s) return meth_usage(0, usage_code);
        if (v.size() >= 30) return meth_usage(KEB_E_METHOD_SUBSYS_LEN, usage_code);
        o.s = v;
        o.has_s = true;
        break;
      case 'A': {
        if (o.has_A) return meth_usage(0, usage_code);
        char* end = nullptr;
        long x = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || (range && (x < 1 || x > 6)) ||
            (!range && (x < -2147483647L || x > 2147483647L)))
          return meth_usage(KEB_E_METHOD_ACTION_RANGE, usage_code);
        o.action = x;
        o.has_A = true;
        break;
      }
      case 'm':
        if (o.has_m) return meth_usage(0, usage_code);
        if (v.size() >= 200) return meth_usage(KEB_E_METHOD_LEN, usage_code);
        o.m = v;
        o.has_m = true;
        break;
      case 'a':
        if (o.a.size() + v.size() > 8190) return meth_usage(KEB_E_METHOD_ARGS_LEN, usage_code);
        o.a += v;
        o.has_a = true;
        break;
      case 'u':
        if (o.has_u) return meth_usage(0, usage_code);
        if (v.size() >= 30) return meth_usage(KEB_E_METHOD_USER_LEN, usage_code);
        o.u = v;
        o.has_u = true;
        break;
      default:
        return meth_usage(KEB_E_BAD_OPTION, usage_code);
    }
  }
  if (::optind != argc) return meth_usage(KEB_E_BAD_OPTION, usage_code);
  return -1;
}

std::string meth_crit(const MethArgs& o) {
  return ovra_crit("subsysname", o.s) + " and " + ovra_crit("action", o.action);
}

int db_text(int status) {
  const char* t = nullptr;
  ovra_err_msg(ovraerrno, &t);
  std::fprintf(stderr, "%s: %s\n", keb_progname().c_str(), t);
  return status;
}

bool absolute_method(const std::string& m) {
  std::vector<std::string> w;
  keb_split_words(m, w);
  return !w.empty() && !w[0].empty() && w[0][0] == '/';
}

}  // namespace

int kebmkmeth_main(int argc, char** argv) {
  begin("kebmkmeth");
  MethArgs o;
  int rc = meth_opts(argc, argv, ":s:A:m:a:u:", true, KEB_USAGE_MKMETH, o);
  if (rc >= 0) return rc;
  if (!o.has_s || !o.has_A || !o.has_m || !o.has_u) return meth_usage(0, KEB_USAGE_MKMETH);
  if (o.s.empty()) return meth_msg(KEB_E_METHOD_SUBSYS_EMPTY), 1;
  if (o.action == 0) return meth_msg(KEB_E_METHOD_ACTION_ZERO), 1;
  if (o.m.empty()) return meth_msg(KEB_E_METHOD_EMPTY), 1;
  if (!absolute_method(o.m)) return meth_msg(KEB_E_METHOD_NOT_ABSOLUTE), 1;
  Db db;
  if (!db.ok) return 2;
  int n = ovra_get_first(KEBextmeth_CLASS, meth_crit(o), nullptr);
  if (n < 0) return db_text(4);
  if (n > 0) return meth_msg(KEB_E_METHOD_EXISTS), 3;
  KEBextmeth m;
  m.action = int32_t(o.action);
  set_field(m.subsysname, o.s);
  set_field(m.method, o.m);
  set_field(m.methargs, o.a);
  set_field(m.user, o.u);
  if (ovra_add_obj(KEBextmeth_CLASS, &m) < 0) return db_text(4);
  keb_ovra_auditlog("KEB_Kebmkmeth", 0, meth_crit(o).c_str(), "KEBextmeth",
                    rec_text(KEBextmeth_CLASS, &m), "");
  return 0;
}

int kebchmeth_main(int argc, char** argv) {
  begin("kebchmeth");
  MethArgs o;
  int rc = meth_opts(argc, argv, ":s:A:m:a:u:", true, KEB_USAGE_CHMETH, o);
  if (rc >= 0) return rc;
  if (!o.has_s || !o.has_A) return meth_usage(0, KEB_USAGE_CHMETH);
  if (o.has_m && !absolute_method(o.m)) return meth_msg(KEB_E_METHOD_NOT_ABSOLUTE), 1;
  Db db;
  if (!db.ok) return 2;
  KEBextmeth m;
  int n = ovra_get_first(KEBextmeth_CLASS, meth_crit(o), &m);
  if (n < 0) return db_text(4);
  if (n == 0) return meth_msg(KEB_E_NO_METHOD), 3;
  KEBextmeth old = m;
  if (o.has_m) set_field(m.method, o.m);
  if (o.has_a) set_field(m.methargs, o.a);
  if (o.has_u) set_field(m.user, o.u);
  if (ovra_change_obj(KEBextmeth_CLASS, &m) < 0) return db_text(4);
  keb_ovra_auditlog("KEB_Kebchmeth", 0, meth_crit(o).c_str(), "KEBextmeth",
                    rec_text(KEBextmeth_CLASS, &old), rec_text(KEBextmeth_CLASS, &m));
  return 0;
}

int kebrmmeth_main(int argc, char** argv) {
  begin("kebrmmeth");
  MethArgs o;
  int rc = meth_opts(argc, argv, ":s:A:", false, KEB_USAGE_RMMETH, o);
  if (rc >= 0) return rc;
  if (!o.has_s || !o.has_A) return meth_usage(0, KEB_USAGE_RMMETH);
  Db db;
  if (!db.ok) return 2;
  if (ovra_rm_obj(KEBextmeth_CLASS, meth_crit(o)) < 0) return db_text(3);
  keb_ovra_auditlog("KEB_Kebrmmeth", 0, meth_crit(o).c_str(), "KEBextmeth", "", "");
  return 0;
}

}  // namespace kebcmd
