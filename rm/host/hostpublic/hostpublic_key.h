// The local host's public key as ZOV.HostPublic publishes it: the public host token
// (PublicKeyBinary) and its text form {Type, Value} (PublicKey).
//
//   hr_hostpublic::LocalKey key = hr_hostpublic::readLocalKey();   // throws on a failure
//   if (!hr_hostpublic::keyUnchanged(storedBinary, key)) {
//     hr_hostpublic::KeyValues v(key);                            // the two new values
//     ... publish v.publicKey (QK_SD_PTR) and v.binary (QK_BINARY_PTR) ...
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"

namespace hr_hostpublic {

struct LocalKey {
  std::vector<uint8_t> token;  // magic, method (both most significant byte first), key bytes;
                               // empty when there is no usable key file
  std::string type;            // "rsa512", "rsa1024", "?"; "" when empty
  std::string hex;             // the key bytes in lower-case hexadecimal; "" when empty
};

// Reads the public key file (sec_get_localhost_token, kind 2) and renders the same token
// with the host-identity library (sec_print_host_token). A missing or short file (result 21)
// gives an empty key; any other failure throws the framework's exception naming the call and
// its result.
LocalKey readLocalKey();

// True when the stored PublicKeyBinary exists and holds exactly the token's bytes.
bool keyUnchanged(const qk_binary_t* stored, const LocalKey& key);

// The two values to publish, owned by this object: PublicKey (structured data of two
// QK_CHAR_PTR texts, both null for an empty key) and PublicKeyBinary (a copy of the token).
// Throws std::bad_alloc when out of memory.
struct KeyValues {
  explicit KeyValues(const LocalKey& key);
  ~KeyValues();
  KeyValues(const KeyValues&) = delete;
  KeyValues& operator=(const KeyValues&) = delete;
  qk_structured_data_t* publicKey = nullptr;
  qk_binary_t* binary = nullptr;
};

// The values a new resource starts with: an empty binary and two empty texts (owned).
struct EmptyKeyValues {
  EmptyKeyValues();
  ~EmptyKeyValues();
  EmptyKeyValues(const EmptyKeyValues&) = delete;
  EmptyKeyValues& operator=(const EmptyKeyValues&) = delete;
  qk_structured_data_t* publicKey = nullptr;
  qk_binary_t* binary = nullptr;
};

}  // namespace hr_hostpublic
