// qksidmck: shows how a network identifier of a security mechanism maps to a local user
// through the identity map files, or lists the configured mechanisms. Loads the mechanism's
// module, which registers its translator with the identity-mapping service this program
// carries (and exports to it). Exit: 0 mapped or denied, -i, -h; 4 usage; 6; 21; 22; 23; 31
// an identifier the mechanism refuses; 38 no mapping.
#include <dlfcn.h>
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/cu/cu_error.h"
#include "security/bin/common/cmd_msg.h"
#include "security/bin/idm/idm.h"
#include "security/bin/mal/mal.h"
#include "security/bin/qkidm_msgtbl.h"

namespace {

enum {
  M_USAGE = 1,
  M_MECHS = 2,
  M_BYPASSED = 3,
  M_MAPS = 4,
  M_NO_MAP = 5,
  M_NOT_FOUND = 6,
  M_CONFIG = 25,
  M_NOMEM = 26,
  M_INTERNAL = 27,
  M_NOLOAD = 28,
  M_TRANSLATOR_ARGS = 30,
  M_TRANSLATOR = 31,
  M_APPLY_ARGS = 33,
  M_MAPFILES = 34,
  M_REQUIRED = 35,
  M_BAD_DETAIL = 36,
  M_TWO_DETAILS = 37,
  M_TWO_MECHS = 38,
  M_NO_VALUE = 39,
  M_BAD_OPTION = 40,
  M_EXCLUSIVE = 41,
  M_NO_MODULE = 42,
  M_DLOPEN = 43,
  M_NO_INIT = 44,
  M_NO_IDMAP = 45,
  M_BAD_RULE = 46,
  M_BAD_ID = 47,
  M_DENIES = 48,
  M_MAPS_LOW = 49,
  M_DENIED_LOW = 50,
  M_NOT_CONFIGURED = 56,
  M_NO_ID = 57,
  M_EXTRA = 58,
};

const secbin::Catalog* cat;
int detail_level = 0;
sec_svc_token_t svc_tkn;
sec_mpm_entry_t* mpm_entry = nullptr;

int usage_error(int msg) {
  cat->print(stderr, msg);
  cat->print(stderr, M_USAGE);
  return SEC_S_BADARG;
}

void internal(const char* routine, int status, const char* caller) {
  cat->print(stderr, M_INTERNAL, {routine, std::to_string(status), caller});
}

void display_entry(const idm_entry_t* e) {
  if (e->deny)
    std::printf("\t !%s ", e->pattern);
  else
    std::printf("\t %s=%s ", e->pattern, e->name ? e->name : "");
  std::fflush(stdout);
}

}  // namespace

int qksidmck__setup_svctkn() {
  svc_tkn.magic = 0x73657276;
  pthread_mutex_init(&svc_tkn.mutex, nullptr);
  svc_tkn.flags = 1;
  svc_tkn.cleared = 0;
  svc_tkn.mech_data = nullptr;
  return 0;
}

int qksidmck__setup_mal(const char* mnemonic) {
  sec__qks_init();
  qksidmck__setup_svctkn();
  pthread_mutex_lock(&SEC_STATE.lock);
  int rc = sec__read_config();
  if (rc) {
    pthread_mutex_unlock(&SEC_STATE.lock);
    if (rc == SEC_S_MISSING) {
      cat->print(stderr, M_CONFIG);
      return SEC_S_MISSING;
    }
    if (rc == SEC_S_NOMEM) {
      cat->print(stderr, M_NOMEM);
      return SEC_S_NOMEM;
    }
    internal("sec__read_config", rc, "qksidmck__setup_mal");
    return SEC_S_INTERNAL;
  }
  if (!mnemonic) {
    pthread_mutex_unlock(&SEC_STATE.lock);
    return 0;
  }
  bool seen = false;
  rc = SEC_S_BADARG;
  for (sec_config_rec_t* r = SEC_STATE.recs; r; r = r->next) {
    if (std::strncmp(r->mnemonic, mnemonic, 32) != 0) continue;
    seen = true;
    int s = sec__reserve_mpm(r, &mpm_entry);
    if (s == 0) {
      rc = 0;
      break;
    }
    if (s == SEC_S_NOMEM) {
      cat->print(stderr, M_NOMEM);
      rc = SEC_S_NOMEM;
      break;
    }
    if (s == SEC_S_MISSING) {
      cat->print(stderr, M_CONFIG);
      rc = SEC_S_MISSING;
      break;
    }
    internal("sec__reserve_mpm", s, "qksidmck__setup_mal");
    rc = SEC_S_INTERNAL;
  }
  pthread_mutex_unlock(&SEC_STATE.lock);
  if (!seen) cat->print(stderr, M_NOT_CONFIGURED, {mnemonic});
  return rc;
}

int qksidmck__list_mechs() {
  cat->print(stdout, M_MECHS);
  for (sec_config_rec_t* r = SEC_STATE.recs; r; r = r->next) std::printf("\t %s\n", r->mnemonic);
  return 0;
}

int qksidmck__sec_load_mpm(sec_mpm_entry_t* slot) {
  struct stat st {};
  int s = stat(slot->path, &st);
  if (s != 0 || st.st_size == 0) {
    cat->print(stderr, M_NO_MODULE, {slot->path, std::to_string(s)});
    return SEC_S_NOMODULE;
  }
  void* h = dlopen(slot->path, RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    const char* e = dlerror();
    cat->print(stderr, M_DLOPEN, {e ? e : " ", slot->path});
    return SEC_S_NOMODULE;
  }
  auto init = reinterpret_cast<void (*)()>(dlsym(h, "mpm_init"));
  if (!init) {
    const char* e = dlerror();
    dlclose(h);
    cat->print(stderr, M_NO_INIT, {e ? e : " ", slot->path});
    return SEC_S_NOMODULE;
  }
  init();
  slot->handle = h;
  slot->state |= SEC_SLOT_LOADED;
  return 0;
}

int qksidmck__load_mpm(const char* mnemonic) {
  pthread_mutex_lock(&svc_tkn.mutex);
  sec_mech_data_t* node = nullptr;
  int rc = sec__check_mech_data(&svc_tkn, mpm_entry, &node);
  if (rc == SEC_S_NOMEM)
    cat->print(stderr, M_NOMEM);
  else if (rc)
    internal("sec__check_mech_data", rc, "qksidmck__load_mpm");
  pthread_mutex_unlock(&svc_tkn.mutex);
  rc = qksidmck__sec_load_mpm(mpm_entry);
  if (rc == SEC_S_NOMODULE) {
    cat->print(stderr, M_NOLOAD, {mnemonic});
    return SEC_S_NOMODULE;
  }
  if (rc) {
    internal("sec__load_mpm", rc, "qksidmck__load_mpm");
    return SEC_S_INTERNAL;
  }
  return 0;
}

int qksidmck__display_map(const char* identifier, const idm_entry_t* e, const idm_mapping_t* m) {
  bool mapped = m->text != nullptr;
  if (detail_level <= 1) {
    if (mapped)
      cat->print(stdout, M_MAPS_LOW, {identifier, m->text});
    else if (e->deny)
      cat->print(stdout, M_DENIED_LOW, {identifier});
  } else {
    display_entry(e);
    if (mapped)
      cat->print(stdout, M_MAPS, {identifier, m->text});
    else if (e->deny)
      cat->print(stdout, M_DENIES, {identifier});
  }
  return 0;
}

int qksidmck__apply_rules(const char* mnemonic, const char* identifier, uint32_t count,
                          idm_entry_t* entries) {
  idm_translator_t tr = nullptr;
  idm_cleanup_t cl = nullptr;
  if (int rc = _sec_idm_get_translator(mnemonic, &tr, &cl)) {
    internal("_sec_idm_get_translator", rc, "qksidmck__apply_rules");
    return SEC_S_INTERNAL;
  }
  if (!tr || !cl) {
    cat->print(stderr, M_NO_IDMAP);
    return IDM_S_NO_MAP;
  }
  for (uint32_t i = 0; i < count; ++i) {
    idm_entry_t* e = &entries[i];
    idm_rule_t rule{};
    idm_identity_t id{};
    int rc = tr(e, identifier, &rule, &id);
    if (rc != 0) {
      cl(&rule, &id);
      switch (rc) {
        case IDM_S_BAD_IDENTIFIER:
          std::printf("\t %s ", identifier);
          cat->print(stdout, M_BAD_ID);
          return IDM_S_BAD_IDENTIFIER;
        case IDM_S_HOST_UNRESOLVED:
          if (detail_level == 3) {
            display_entry(e);
            cat->print(stdout, M_BYPASSED);
          }
          continue;
        case IDM_S_NO_MAP:
          if (detail_level == 3) {
            display_entry(e);
            cat->print(stdout, M_NO_MAP);
          }
          continue;
        case IDM_S_BAD_RULE:
          if (detail_level >= 2) {
            display_entry(e);
            cat->print(stdout, M_BAD_RULE);
          }
          continue;
        case SEC_S_BADARG:
          cat->print(stderr, M_TRANSLATOR_ARGS);
          return SEC_S_INTERNAL;
        case SEC_S_NOMEM:
          cat->print(stderr, M_NOMEM);
          return SEC_S_NOMEM;
        default:
          cat->print(stderr, M_TRANSLATOR, {std::to_string(rc)});
          return SEC_S_INTERNAL;
      }
    }
    idm_mapping_t m{};
    rc = idm__native_apply_rule(&rule, &id, &m);
    cu_clear_error_1();
    cl(&rule, &id);
    if (rc == 0) {
      qksidmck__display_map(identifier, e, &m);
      idm__release_buffer(&m);
      return 0;
    }
    if (rc == IDM_S_NO_MAP) {
      if (detail_level == 3) {
        display_entry(e);
        cat->print(stdout, M_NO_MAP);
      }
      continue;
    }
    if (rc == SEC_S_BADARG) {
      cat->print(stderr, M_APPLY_ARGS);
      return SEC_S_INTERNAL;
    }
    cat->print(stderr, M_NOMEM);
    return SEC_S_NOMEM;
  }
  cat->print(stdout, M_NOT_FOUND, {identifier});
  return IDM_S_NO_MAP;
}

int qksidmck__find_idmap(const char* mnemonic, const char* identifier) {
  idm_cachef_t* cache = nullptr;
  uint32_t count = 0;
  idm_entry_t* entries = nullptr;
  int rc = idm__native_read_mapfiles(mnemonic, &cache, &count, &entries);
  if (rc == 0) {
    rc = qksidmck__apply_rules(mnemonic, identifier, count, entries);
  } else if (rc == IDM_S_FILE) {
    cat->print(stderr, M_MAPFILES);
    rc = SEC_S_MISSING;
  } else {
    internal("idm__native_read_mapfiles", rc, "qksidmck__find_idmap");
    rc = SEC_S_INTERNAL;
  }
  idm__native_release_entry_list(count, entries);
  idm__native_release_cachef(cache);
  return rc;
}

int main(int argc, char** argv) {
  secbin::Catalog catalog("qkidm.cat", &cu_msgset_qkidm_msg);
  cat = &catalog;
  if (argc < 2) return usage_error(M_REQUIRED);
  int list = 0;
  std::string mnemonic;
  bool have_m = false;
  int c;
  while ((c = getopt(argc, argv, "d:him:")) != -1) {
    switch (c) {
      case 'd':
        if (detail_level) return usage_error(M_TWO_DETAILS);
        switch (optarg[0]) {
          case 'l':
            detail_level = 1;
            break;
          case 'm':
            detail_level = 2;
            break;
          case 'h':
            detail_level = 3;
            break;
          case '-':
            return usage_error(M_NO_VALUE);
          default:
            cat->print(stderr, M_BAD_DETAIL, {std::string(1, optarg[0])});
            cat->print(stderr, M_USAGE);
            return SEC_S_BADARG;
        }
        break;
      case 'm':
        if (have_m) return usage_error(M_TWO_MECHS);
        if (optarg[0] == '-') return usage_error(M_REQUIRED);
        mnemonic = std::string(optarg).substr(0, 32);
        have_m = true;
        break;
      case 'i':
        ++list;
        break;
      case 'h':
        cat->print(stdout, M_USAGE);
        return 0;
      default:
        cat->print(stderr, M_BAD_OPTION);
        return SEC_S_BADARG;
    }
  }
  if (!list && !have_m) return usage_error(M_REQUIRED);
  std::string identifier;
  if (!list) {
    if (argc - optind > 1) return usage_error(M_EXTRA);
    if (argc - optind < 1 || !*argv[optind]) return usage_error(M_NO_ID);
    identifier = argv[optind];
  }
  if (list && have_m) return usage_error(M_EXCLUSIVE);
  if (!detail_level) detail_level = 1;

  int rc = qksidmck__setup_mal(list ? nullptr : mnemonic.c_str());
  if (rc) return rc;
  if (list) return qksidmck__list_mechs();
  if ((rc = qksidmck__load_mpm(mnemonic.c_str()))) return rc;
  return qksidmck__find_idmap(mnemonic.c_str(), identifier.c_str());
}
