/*
 * Reads the host's public token, compares it with a stored copy and packs it into the two values
 * to publish. readLocalKey takes bytes and texts from one token, keyUnchanged decides whether
 * publishing is needed, and the KeyValues or EmptyKeyValues object then owns the structure and the
 * binary until it is destroyed. A caller must be done with both pointers before that.
 */
#include "rm/host/hostpublic/hostpublic_key.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "rm/host/program/program_trace.h"
#include "security/has/has_token.h"

namespace hr_hostpublic {

LocalKey readLocalKey() {
  LocalKey key;
  sec_buffer_s* token = nullptr;
  int r = sec_get_localhost_token(SEC_TOKEN_PUBLIC, &token);
  if (r == 21) return key;
  if (r != 0) hr_trace::operError("HostPublicRcp::updateKey", "sec_get_localhost_token", r);
  // Set up only after the result checks, so just a token that was obtained is released, also when
  // printing it fails.
  struct Release {
    sec_buffer_s*& t;
    ~Release() { sec_release_host_token(&t); }
  } release{token};
  const auto* bytes = static_cast<const uint8_t*>(token->value);
  key.token.assign(bytes, bytes + token->length);
  // The text form of this very token, so that both attributes always show one key even when
  // the file is replaced while it is read.
  char* hex = nullptr;
  char* method = nullptr;
  r = sec_print_host_token(token, &hex, &method);
  if (r != 0) hr_trace::operError("HostPublicRcp::updateKey", "sec_print_localhost_token", r);
  key.hex = hex;
  key.type = method;
  free(hex);
  free(method);
  return key;
}

bool keyUnchanged(const qk_binary_t* stored, const LocalKey& key) {
  if (!stored || stored->length != key.token.size()) return false;
  // An empty vector's data() may be null, which memcmp must not get even for zero bytes.
  return key.token.empty() || memcmp(stored->data, key.token.data(), key.token.size()) == 0;
}

namespace {

qk_structured_data_t* twoTexts(const char* type, const char* value) {
  qk_structured_data_t* sd = cu_new_sd_1(2);
  if (!sd) throw std::bad_alloc();
  // Both elements get their type first, so a failed strdup frees a structure with two typed
  // elements.
  for (int i = 0; i < 2; i++) sd->elements[i].data_type = QK_CHAR_PTR;
  const char* texts[2] = {type, value};
  for (int i = 0; i < 2; i++) {
    if (!texts[i]) continue;
    sd->elements[i].value.ptr_char = strdup(texts[i]);
    if (!sd->elements[i].value.ptr_char) {
      qk_value_t v;
      v.ptr_sd = sd;
      cu_free_value_1(QK_SD_PTR, &v);
      throw std::bad_alloc();
    }
  }
  return sd;
}

void freeBoth(qk_structured_data_t*& sd, qk_binary_t*& bin) {
  qk_value_t v;
  v.ptr_sd = sd;
  cu_free_value_1(QK_SD_PTR, &v);
  v.ptr_binary = bin;
  cu_free_value_1(QK_BINARY_PTR, &v);
  sd = nullptr;
  bin = nullptr;
}

}  // namespace

KeyValues::KeyValues(const LocalKey& key) {
  binary = cu_new_binary_1(key.token.data(), uint32_t(key.token.size()));
  if (!binary) throw std::bad_alloc();
  try {
    // No token gives null texts, while EmptyKeyValues has empty strings; the binary has length 0
    // in both.
    publicKey = key.token.empty() ? twoTexts(nullptr, nullptr)
                                  : twoTexts(key.type.c_str(), key.hex.c_str());
  } catch (...) {
    // The destructor does not run for a constructor that throws.
    freeBoth(publicKey, binary);
    throw;
  }
}

KeyValues::~KeyValues() { freeBoth(publicKey, binary); }

EmptyKeyValues::EmptyKeyValues() {
  binary = cu_new_binary_1(nullptr, 0);
  if (!binary) throw std::bad_alloc();
  try {
    publicKey = twoTexts("", "");
  } catch (...) {
    freeBoth(publicKey, binary);
    throw;
  }
}

EmptyKeyValues::~EmptyKeyValues() { freeBoth(publicKey, binary); }

}  // namespace hr_hostpublic
