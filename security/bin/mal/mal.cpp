// The security mechanism layer: configuration, slots, modules, mechanism lists and buffers.
#include "security/bin/mal/mal.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "security/bin/qksec_msgtbl.h"
#include "security/has/has_file.h"

sec_state_t SEC_STATE;

namespace {

std::once_flag init_once;
pthread_key_t error_key;
bool sec__error_ok = false;

struct SavedError {
  void* pointer;
  sec_status_t status;
  cu_error_t* error;
};

void sec__error_cleanup(void* p) {
  auto* s = static_cast<SavedError*>(p);
  if (!s) return;
  if (s->error) cu_rel_error_1(s->error);
  std::memset(s, 0, sizeof *s);
  std::free(s);
}

int fail(int status, int msg, ...) {
  va_list ap;
  va_start(ap, msg);
  cu_tbl_vset_error_1(status, nullptr, &cu_msgset_qksec_msg, msg, ap);
  va_end(ap);
  return status;
}

int config_error() {
  return fail(SEC_S_MISSING, SECMSG_2650_019, SEC_STATE.config_path ? SEC_STATE.config_path : "");
}

char* dup(const std::string& s) { return strdup(s.c_str()); }

// A number filling its whole field: decimal, 0x hexadecimal or 0 octal, within 32 bits.
bool parse_number(const std::string& f, uint32_t* out) {
  if (f.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(f.c_str(), &end, 0);
  if (errno || !end || *end || f[0] == '-' || f[0] == '+' || v > UINT32_MAX) return false;
  *out = uint32_t(v);
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string> words(const char* text) {
  std::vector<std::string> w;
  for (const char* p = text; *p;) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (p > s) w.emplace_back(s, size_t(p - s));
  }
  return w;
}


}  // namespace

extern "C" {

void sec__qks_init() {
  std::call_once(init_once, [] {
    std::memset(static_cast<void*>(&SEC_STATE), 0, sizeof SEC_STATE);
    pthread_mutex_init(&SEC_STATE.lock, nullptr);
    for (auto& s : SEC_STATE.slots) sec__lock_init(&s.lock);
    sec__error_ok = pthread_key_create(&error_key, sec__error_cleanup) == 0;
    std::string p;
    if (const char* e = std::getenv("QK_SEC_CONFIG"))
      p = e;
    else if (access(qk::path("/var/qk/cfg/qksec.cfg").c_str(), F_OK) == 0)
      p = qk::path("/var/qk/cfg/qksec.cfg");
    else
      p = qk::path("/usr/sbin/talm/cfg/qksec.cfg");
    SEC_STATE.config_path = dup(p);
  });
}

void sec__free_config_recs(sec_config_rec_t* list) {
  while (list) {
    sec_config_rec_t* n = list->next;
    std::free(list->mnemonic);
    std::free(list->path);
    std::free(list);
    list = n;
  }
}

int sec__parse_config(const char* text, size_t length, sec_config_rec_t** list, uint32_t* count) {
  *list = nullptr;
  *count = 0;
  sec_config_rec_t* tail = nullptr;
  size_t i = 0;
  auto bad = [&](int status) {
    sec__free_config_recs(*list);
    *list = nullptr;
    *count = 0;
    return status;
  };
  while (i < length) {
    while (i < length && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= length) break;
    size_t eol = i;
    while (eol < length && text[eol] != '\n') ++eol;
    if (text[i] == '#') {
      i = eol;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) return bad(config_error());
    std::vector<std::string> fields;
    for (size_t p = i; p < eol;) {
      while (p < eol && blank(text[p])) ++p;
      size_t s = p;
      while (p < eol && !blank(text[p]) && text[p] != '\r') ++p;
      if (p > s) fields.emplace_back(text + s, p - s);
      if (p < eol && text[p] == '\r') ++p;
    }
    i = eol;
    uint32_t prio = 0, code = 0;
    if (fields.size() < 4 || fields.size() > 5 || !parse_number(fields[0], &prio) ||
        !std::isalpha(static_cast<unsigned char>(fields[1][0])) ||
        !parse_number(fields[2], &code) || fields[3].empty())
      return bad(config_error());
    uint32_t flags = 0;
    if (fields.size() == 5)
      for (char c : fields[4]) {
        if (c == 'i' || c == 'I') flags |= SEC_CFG_F_I;
        if (c == 'u' || c == 'U') flags |= SEC_CFG_F_U;
      }
    for (sec_config_rec_t* r = *list; r; r = r->next) {
      if (r->code == code || fields[1] == r->mnemonic)
        return bad(fail(SEC_S_MISSING, SECMSG_2650_085, fields[1].c_str(), int(code), r->mnemonic,
                        int(r->code)));
      if (r->priority == prio)
        return bad(fail(SEC_S_MISSING, SECMSG_2650_084, fields[1].c_str(), int(code), r->mnemonic,
                        int(r->code), int(prio)));
    }
    auto* rec = static_cast<sec_config_rec_t*>(std::calloc(1, sizeof(sec_config_rec_t)));
    if (!rec) return bad(fail(SEC_S_NOMEM, SECMSG_2650_004));
    rec->code = code;
    rec->priority = prio;
    rec->flags = flags;
    rec->mnemonic = dup(fields[1]);
    rec->path = dup(fields[3]);
    rec->prev = tail;
    if (!rec->mnemonic || !rec->path) {
      sec__free_config_recs(rec);
      return bad(fail(SEC_S_NOMEM, SECMSG_2650_004));
    }
    if (tail)
      tail->next = rec;
    else
      *list = rec;
    tail = rec;
    ++*count;
  }
  return 0;
}

int sec__read_config() {
  for (auto& s : SEC_STATE.slots)
    if (s.state != SEC_SLOT_FREE) s.state |= SEC_SLOT_STALE;
  struct stat st {};
  if (!SEC_STATE.config_path || stat(SEC_STATE.config_path, &st) != 0 || !S_ISREG(st.st_mode))
    return config_error();
  bool read_before = SEC_STATE.last_read != 0;
  if (!read_before || uint32_t(st.st_mtime) > SEC_STATE.last_read) {
    FILE* f = std::fopen(SEC_STATE.config_path, "re");
    if (!f) return config_error();
    std::string text(size_t(st.st_size), '\0');
    size_t n = text.empty() ? 0 : std::fread(text.data(), 1, text.size(), f);
    std::fclose(f);
    if (n != text.size()) return config_error();
    sec_config_rec_t* list = nullptr;
    uint32_t count = 0;
    if (int rc = sec__parse_config(text.data(), text.size(), &list, &count)) return rc;
    sec__free_config_recs(SEC_STATE.recs);
    SEC_STATE.recs = list;
    SEC_STATE.nrecs = count;
  }
  SEC_STATE.last_read = uint32_t(time(nullptr));
  return 0;
}

int sec__reserve_mpm(const sec_config_rec_t* rec, sec_mpm_entry_t** slot) {
  for (auto& s : SEC_STATE.slots) {
    if (s.state != SEC_SLOT_FREE && s.code == rec->code) {
      s.state &= ~SEC_SLOT_STALE;
      *slot = &s;
      return 0;
    }
  }
  for (auto& s : SEC_STATE.slots) {
    if (s.state != SEC_SLOT_FREE) continue;
    s.mnemonic = strdup(rec->mnemonic);
    s.path = strdup(rec->path);
    if (!s.mnemonic || !s.path) {
      std::free(s.mnemonic);
      std::free(s.path);
      s.mnemonic = s.path = nullptr;
      return fail(SEC_S_NOMEM, SECMSG_2650_004);
    }
    s.code = rec->code;
    s.state = SEC_SLOT_RESERVED;
    ++SEC_STATE.nslots;
    *slot = &s;
    return 0;
  }
  return config_error();
}

int sec__select_mpms(sec_mpm_entry_t*** slots) {
  auto* a = static_cast<sec_mpm_entry_t**>(std::calloc(SEC_MAX_MPMS + 1, sizeof(void*)));
  if (!a) return fail(SEC_S_NOMEM, SECMSG_2650_004);
  size_t n = 0;
  for (auto& s : SEC_STATE.slots)
    if (s.state != SEC_SLOT_FREE && !(s.state & SEC_SLOT_STALE)) a[n++] = &s;
  *slots = a;
  return 0;
}

int sec__read_reserve_select(sec_mpm_entry_t*** slots) {
  if (int rc = sec__read_config()) return rc;
  for (sec_config_rec_t* r = SEC_STATE.recs; r; r = r->next) {
    sec_mpm_entry_t* s = nullptr;
    if (int rc = sec__reserve_mpm(r, &s)) return rc;
  }
  return slots ? sec__select_mpms(slots) : 0;
}

sec_mpm_entry_t* sec__get_mpm_entry(uint32_t code) {
  pthread_mutex_lock(&SEC_STATE.lock);
  sec_mpm_entry_t* found = nullptr;
  for (auto& s : SEC_STATE.slots)
    if (s.state != SEC_SLOT_FREE && s.code == code) found = &s;
  pthread_mutex_unlock(&SEC_STATE.lock);
  return found;
}

int sec__load_mpm(sec_mpm_entry_t* slot) {
  if (slot->state & SEC_SLOT_LOADED) return 0;
  struct stat st {};
  if (stat(slot->path, &st) != 0 || st.st_size == 0)
    return fail(SEC_S_NOMODULE, SECMSG_2650_050, slot->path,
                st.st_size == 0 && errno == 0 ? 0 : errno);
  void* h = dlopen(slot->path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    return fail(SEC_S_NOMODULE, SECMSG_2650_051, slot->path, errno, e ? e : "<no error message>");
  }
  auto init = reinterpret_cast<void (*)()>(dlsym(h, "mpm_init"));
  if (!init) {
    dlclose(h);
    return fail(SEC_S_NOMODULE, SECMSG_2650_052, slot->path);
  }
  init();
  slot->handle = h;
  slot->state |= SEC_SLOT_LOADED;
  return 0;
}

int sec__check_mech_data(sec_svc_token_t* token, sec_mpm_entry_t* slot, sec_mech_data_t** node) {
  for (sec_mech_data_t* n = token->mech_data; n; n = n->next) {
    if (n->slot == slot) {
      *node = n;
      return 0;
    }
  }
  auto* n = static_cast<sec_mech_data_t*>(std::calloc(1, sizeof(sec_mech_data_t)));
  if (!n) return fail(SEC_S_NOMEM, SECMSG_2650_004);
  n->slot = slot;
  n->next = token->mech_data;
  token->mech_data = n;
  *node = n;
  return 0;
}

int sec__check_mech_data2(sec_svc_token_t* token, uint32_t code, sec_mech_data_t** node) {
  sec_mpm_entry_t* slot = sec__get_mpm_entry(code);
  if (!slot) return fail(SEC_S_NOMECH, SECMSG_2650_006, int(code));
  return sec__check_mech_data(token, slot, node);
}


int sec__translate_mech_mnemonics(int strict, const char* names, sec_buffer_s* out,
                                  uint32_t* count) {
  out->length = 0;
  out->value = nullptr;
  *count = 0;
  if (!names || !*names) return 0;
  qk::Writer w;
  w.u8(SEC_BUF_MECH_LIST);
  w.u8(SEC_MECH_LIST_VERSION);
  std::vector<uint32_t> codes;
  for (const std::string& n : words(names)) {
    if (n.size() > SEC_MAX_MNEMONIC) {
      *count = 0;
      return fail(SEC_S_NOMECH, SECMSG_2650_076, n.c_str());
    }
    uint32_t code = 0;
    bool found = n == "none";
    if (!found) {
      pthread_mutex_lock(&SEC_STATE.lock);
      for (auto& s : SEC_STATE.slots) {
        if (s.state != SEC_SLOT_FREE && s.mnemonic && n == s.mnemonic) {
          code = s.code;
          found = true;
          break;
        }
      }
      pthread_mutex_unlock(&SEC_STATE.lock);
    }
    if (!found) {
      if (strict) {
        *count = 0;
        return fail(SEC_S_NOMECH, SECMSG_2650_080, n.c_str());
      }
      continue;
    }
    bool dupl = false;
    for (uint32_t c : codes) dupl |= c == code;
    if (dupl) continue;
    codes.push_back(code);
    w.be32(code);
  }
  out->value = std::malloc(w.size());
  if (!out->value) return fail(SEC_S_NOMEM, SECMSG_2650_004);
  std::memcpy(out->value, w.data(), w.size());
  out->length = int32_t(w.size());
  *count = uint32_t(codes.size());
  return 0;
}

int sec__translate_mech_codes(const sec_buffer_s* list, uint32_t count, std::string* out) {
  out->clear();
  if (!list || !list->value || list->length < 2 || size_t(list->length) < 2 + size_t(count) * 4)
    return fail(SEC_S_BADBUF, SECMSG_2650_005);
  const auto* p = static_cast<const uint8_t*>(list->value);
  if (p[0] != SEC_BUF_MECH_LIST) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t code = qk::get_be32(p + 2 + i * 4);
    if (code == 0) {
      *out += "none ";
      continue;
    }
    sec_mpm_entry_t* s = sec__get_mpm_entry(code);
    if (s && s->mnemonic) *out += std::string(s->mnemonic) + " ";
  }
  if (!out->empty()) out->pop_back();
  return 0;
}

int sec__contains_mech_none(const char* names) {
  for (const std::string& n : words(names ? names : "")) {
    if (n.size() > SEC_MAX_MNEMONIC) {
      fail(SEC_S_NOMECH, SECMSG_2650_076, n.c_str());
      return 0;
    }
    if (n == "none") return 1;
  }
  return 0;
}

int sec__create_varval(const char* name, const char* value, const char** out) {
  static char buf[321];
  *out = nullptr;
  if (!name || !*name) return 0;
  if (std::strlen(name) > 64) return fail(SEC_S_MISSING, SECMSG_2650_074, name);
  if (value && std::strlen(value) > 256) return fail(SEC_S_MISSING, SECMSG_2650_075, name);
  std::snprintf(buf, sizeof buf, "%s=%s", name, value ? value : "");
  *out = buf;
  return 0;
}

int sec__create_empty_varval(const char* name, const char** out) {
  static char buf[66];
  *out = nullptr;
  if (!name || std::strlen(name) > 64)
    return fail(SEC_S_MISSING, SECMSG_2650_074, name ? name : "");
  std::snprintf(buf, sizeof buf, "%s=", name);
  *out = buf;
  return 0;
}

int sec__error_capture(void* pointer, const sec_status_t* status) {
  sec__qks_init();
  if (!sec__error_ok || pthread_getspecific(error_key)) return 0;
  auto* s = static_cast<SavedError*>(std::calloc(1, sizeof(SavedError)));
  if (!s) return 0;
  s->pointer = pointer;
  if (status) s->status = *status;
  cu_get_error_1(&s->error);
  if (pthread_setspecific(error_key, s) != 0) sec__error_cleanup(s);
  return 0;
}

int sec__error_retrieve(void** pointer, sec_status_t* status) {
  sec__qks_init();
  if (pointer) *pointer = nullptr;
  if (!sec__error_ok) {
    if (status) status->words[0] = 25;
    return 0;
  }
  auto* s = static_cast<SavedError*>(pthread_getspecific(error_key));
  if (!s) return 0;
  if (pointer) *pointer = s->pointer;
  if (status) *status = s->status;
  if (s->error) {
    cu_error_t* e = s->error;
    if (e->cu_error_id)
      cu_aset_error_1(e->cu_error_id, e->cu_qerb_id, e->cu_msg_cat, e->cu_msg_set, e->cu_msg_num,
                      e->cu_msg_default, e->cu_args, e->cu_arg_cnt);
    else
      cu_clear_error_1();
  }
  pthread_setspecific(error_key, nullptr);
  sec__error_cleanup(s);
  return 0;
}

void sec__error_clear(sec_status_t* status) {
  sec__qks_init();
  if (sec__error_ok) {
    auto* s = static_cast<SavedError*>(pthread_getspecific(error_key));
    pthread_setspecific(error_key, nullptr);
    sec__error_cleanup(s);
  }
  if (status) std::memset(status, 0, sizeof *status);
}

void sec__free_buffer(sec_buffer_s* b) {
  if (!b) return;
  if (b->value) {
    std::memset(b->value, 0, size_t(b->length > 0 ? b->length : 0));
    std::free(b->value);
  }
  b->value = nullptr;
  b->length = 0;
}

namespace {

int emit(const qk::Writer& w, sec_buffer_s* out) {
  out->value = std::malloc(w.size());
  if (!out->value) return fail(SEC_S_NOMEM, SECMSG_2650_004);
  std::memcpy(out->value, w.data(), w.size());
  out->length = int32_t(w.size());
  return 0;
}

int copy_rest(const uint8_t* p, size_t n, sec_buffer_s* data, int nomem_msg) {
  data->value = nullptr;
  data->length = 0;
  if (n == 0) return 0;
  data->value = std::malloc(n);
  if (!data->value) return fail(SEC_S_NOMEM, nomem_msg);
  std::memcpy(data->value, p, n);
  data->length = int32_t(n);
  return 0;
}

size_t data_len(const sec_buffer_s* d) {
  return d && d->value && d->length > 0 ? size_t(d->length) : 0;
}

}  // namespace

int sec__wrap_mech_ccdb(const sec_buffer_s* data, uint32_t code, uint8_t version, uint8_t v1,
                        uint8_t v2, sec_buffer_s* out) {
  if (version < 1 || version > 2) return fail(SEC_S_BUFVERSION, SECMSG_2650_007, int(version));
  qk::Writer w;
  w.u8(SEC_BUF_MECH_DATA);
  w.u8(version);
  w.be32(code);
  if (version == 2) {
    w.u8(v1);
    w.u8(v2);
  }
  w.bytes(data_len(data) ? data->value : nullptr, data_len(data));
  return emit(w, out);
}

int sec__unwrap_mech_ccdb(const sec_buffer_s* in, uint32_t* code, uint8_t* version, uint8_t* v1,
                          uint8_t* v2, sec_buffer_s* data) {
  if (!in || !in->value || in->length < 6) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  const auto* p = static_cast<const uint8_t*>(in->value);
  size_t n = size_t(in->length);
  if (p[0] != SEC_BUF_MECH_DATA) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  if (p[1] > 2) return fail(SEC_S_BUFVERSION, SECMSG_2650_007, int(p[1]));
  size_t head = p[1] == 2 ? 8 : 6;
  if (n < head) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  *version = p[1];
  *code = qk::get_be32(p + 2);
  *v1 = head == 8 ? p[6] : 0;
  *v2 = head == 8 ? p[7] : 0;
  return copy_rest(p + head, n - head, data, SECMSG_2650_004);
}

int sec__wrap_seal_buff(const sec_buffer_s* data, uint32_t code, uint8_t value, sec_buffer_s* out) {
  qk::Writer w;
  w.u8(SEC_BUF_SEALED);
  w.u8(value);
  w.be32(code);
  w.bytes(data_len(data) ? data->value : nullptr, data_len(data));
  return emit(w, out);
}

int sec__unwrap_seal_buff(const sec_buffer_s* in, uint32_t* code, uint8_t* value,
                          sec_buffer_s* data) {
  if (!in || !in->value || in->length < 6) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  const auto* p = static_cast<const uint8_t*>(in->value);
  if (p[0] != SEC_BUF_SEALED) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  *value = p[1];
  *code = qk::get_be32(p + 2);
  return copy_rest(p + 6, size_t(in->length) - 6, data, SECMSG_2650_032);
}

void sec__free_privset_info(sec_privset_info_t* id) {
  if (!id) return;
  std::free(id->name);
  std::free(id->mapped);
  for (uint32_t i = 0; i < id->ngroups && id->groups; ++i) std::free(id->groups[i].name);
  std::free(id->groups);
  std::memset(id, 0, sizeof *id);
}

namespace {

int to_utf8(const char* text, std::string* out) {
  size_t len = std::strlen(text) + 1, olen = 0;
  char* u = nullptr;
  int rc = sec__conv_str_to_utf8(text, &len, &u, &olen);
  if (rc == SEC_S_NOMEM) return fail(SEC_S_NOMEM, SECMSG_2650_032);
  if (rc == SEC_S_INTERNAL) return fail(SEC_S_INTERNAL, SECMSG_2650_077, "sec__convert_to_utf8");
  if (rc) return fail(SEC_S_CODESET, SECMSG_2650_079);
  // The converted text carries its terminating zero in its length.
  *out = std::string(u, olen && u[olen - 1] == 0 ? olen - 1 : olen);
  std::free(u);
  return 0;
}

int from_utf8(const uint8_t* p, size_t n, char** out) {
  size_t len = n, olen = 0;
  int rc = sec__conv_utf8_to_str(reinterpret_cast<const char*>(p), &len, out, &olen);
  if (rc == SEC_S_NOMEM) return fail(SEC_S_NOMEM, SECMSG_2650_032);
  if (rc == SEC_S_INTERNAL) return fail(SEC_S_INTERNAL, SECMSG_2650_077, "sec__convert_from_utf8");
  if (rc) return fail(SEC_S_CODESET, SECMSG_2650_079);
  return 0;
}

bool put_text(qk::Writer& w, const std::string& t) {
  if (t.size() + 1 > 0xFFFF) return false;
  w.be16(uint16_t(t.size() + 1));
  w.str(t);
  w.u8(0);
  return true;
}

}  // namespace

int sec__wrap_cid_buff(uint32_t code, uint8_t value, uint32_t flags, const sec_privset_info_t* id,
                       sec_buffer_s* out) {
  qk::Writer w;
  w.u8(SEC_BUF_CLIENT_ID);
  w.u8(value);
  w.be32(code);
  if (code != 0) {
    if (!id || !id->name) return fail(SEC_S_BADBUF, SECMSG_2650_005);
    flags |= SEC_CID_F_NAMED;
    w.be32(flags);
    std::string t;
    if (int rc = to_utf8(id->name, &t)) return rc;
    if (!put_text(w, t)) return fail(SEC_S_BADBUF, SECMSG_2650_005);
    if (flags & SEC_CID_F_MAPPED) {
      if (!id->mapped) {
        w.be16(0);
      } else {
        if (int rc = to_utf8(id->mapped, &t)) return rc;
        if (!put_text(w, t)) return fail(SEC_S_BADBUF, SECMSG_2650_005);
        w.be32(id->ngroups);
        for (uint32_t i = 0; i < id->ngroups; ++i) {
          if (int rc = to_utf8(id->groups[i].name ? id->groups[i].name : "", &t)) return rc;
          if (!put_text(w, t)) return fail(SEC_S_BADBUF, SECMSG_2650_005);
        }
      }
    }
  }
  return emit(w, out);
}

int sec__unwrap_cid_buff(const sec_buffer_s* in, uint32_t* code, uint8_t* value, uint32_t* flags,
                         sec_privset_info_t* id) {
  std::memset(id, 0, sizeof *id);
  if (!in || !in->value || in->length < 6) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  qk::Reader r(in->value, size_t(in->length));
  uint8_t tag = 0;
  r.u8(tag);
  r.u8(*value);
  r.be32(*code);
  if (tag != SEC_BUF_CLIENT_ID) return fail(SEC_S_BADBUF, SECMSG_2650_005);
  *flags = 0;
  if (*code == 0) return 0;
  auto text = [&](char** out, bool allow_empty) -> int {
    uint16_t n = 0;
    if (!r.be16(n)) return fail(SEC_S_BADBUF, SECMSG_2650_005);
    if (n == 0 && allow_empty) return 1;
    if (n < 2 || r.left() < n || r.cur()[n - 1] != 0) return fail(SEC_S_BADBUF, SECMSG_2650_005);
    int rc = from_utf8(r.cur(), n, out);
    r.skip(n);
    return rc;
  };
  int rc = r.be32(*flags) ? text(&id->name, false) : fail(SEC_S_BADBUF, SECMSG_2650_005);
  if (rc == 0 && (*flags & SEC_CID_F_MAPPED)) {
    rc = text(&id->mapped, true);
    if (rc == 1) return 0;
    uint32_t n = 0;
    if (rc == 0 && !r.be32(n)) rc = fail(SEC_S_BADBUF, SECMSG_2650_005);
    // Every group takes at least 4 bytes: a count beyond that is damage, not a size to allocate.
    if (rc == 0 && size_t(n) > r.left() / 4) rc = fail(SEC_S_BADBUF, SECMSG_2650_005);
    if (rc == 0 && n) {
      id->groups = static_cast<sec_group_t*>(std::calloc(n, sizeof(sec_group_t)));
      if (!id->groups) rc = fail(SEC_S_NOMEM, SECMSG_2650_032);
    }
    for (uint32_t i = 0; rc == 0 && i < n; ++i) {
      rc = text(&id->groups[i].name, false);
      if (rc == 0) {
        id->groups[i].length = uint32_t(std::strlen(id->groups[i].name) + 1);
        id->ngroups = i + 1;
      }
    }
  }
  if (rc) sec__free_privset_info(id);
  return rc;
}

}  // extern "C"
