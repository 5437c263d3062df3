// A mechanism module for tests: identifiers and map entries of the form user@host. The
// identity's registry is the host, its one token the user; an entry's host part and user part
// are the rule's registry and token patterns. It registers itself as mechanism "unix" when
// loaded.
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/bin/idm/idm.h"
#include "security/has/has_types.h"

namespace {

bool split(const char* text, std::string* user, std::string* host) {
  const char* at = std::strchr(text, '@');
  if (!at || at == text || !at[1] || std::strchr(at + 1, '@')) return false;
  *user = std::string(text, size_t(at - text));
  *host = at + 1;
  return true;
}

char** one(const std::string& s) {
  auto** a = static_cast<char**>(std::calloc(1, sizeof(char*)));
  a[0] = strdup(s.c_str());
  return a;
}

int translate(const idm_entry_t* entry, const char* identifier, idm_rule_t* rule,
              idm_identity_t* id) {
  if (!identifier || !rule || !id) return SEC_S_BADARG;
  std::string user, host;
  if (!split(identifier, &user, &host)) return IDM_S_BAD_IDENTIFIER;
  if (entry) {
    std::string pu, ph;
    if (!split(entry->pattern, &pu, &ph)) return IDM_S_BAD_RULE;
    if (ph == "localhost") return IDM_S_HOST_UNRESOLVED;
    rule->rgy_type = strdup("unix");
    rule->rgy_pattern = strdup(ph.c_str());
    rule->ntokens = 1;
    rule->tokens = one(pu);
    if (!entry->deny) {
      rule->mapped = static_cast<idm_mapname_t*>(std::calloc(1, sizeof(idm_mapname_t)));
      rule->mapped->text = strdup(entry->name);
      rule->mapped->length = uint32_t(std::strlen(entry->name) + 1);
    }
  }
  id->rgy_type = strdup("unix");
  id->rgy = strdup(host.c_str());
  id->ntokens = 1;
  id->tokens = one(user);
  return 0;
}

void free_tokens(char** t, uint32_t n) {
  for (uint32_t i = 0; t && i < n; ++i) std::free(t[i]);
  std::free(t);
}

void cleanup(idm_rule_t* rule, idm_identity_t* id) {
  if (rule) {
    std::free(rule->rgy_type);
    std::free(rule->rgy_pattern);
    free_tokens(rule->tokens, rule->ntokens);
    if (rule->mapped) std::free(rule->mapped->text);
    std::free(rule->mapped);
    uint16_t state = rule->state;
    *rule = idm_rule_t{};
    rule->state = state;
  }
  if (id) {
    std::free(id->rgy_type);
    std::free(id->rgy);
    free_tokens(id->tokens, id->ntokens);
    *id = idm_identity_t{};
  }
}

}  // namespace

extern "C" void mpm_init() { idm__native_register_translator("unix", translate, cleanup); }
