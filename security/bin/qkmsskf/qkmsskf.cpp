// qkmsskf: shows and edits a typed key file: adds a key version from hexadecimal text,
// deletes a version other than the active one, lists the file or one version. Exit status:
// 0; MSS_S_BADARG usage or invalid input; SEC_S_ODDHEX a key value of odd length; else the
// library's status.
#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sec/mss/mss.h"
#include "security/bin/common/cmd_msg.h"
#include "security/bin/qkmss_msgtbl.h"
#include "security/has/has_types.h"

namespace {

using secbin::Catalog;

enum {
  M_USAGE = 1,
  M_TYPE_NAME = 2,
  M_TYPE_LINES = 3,
  M_TYPE_UNKNOWN = 4,
  M_VERSION = 5,
  M_LENGTH = 6,
  M_RULE = 7,
  M_KEY_RULE = 8,
  M_PATH = 9,
  M_COUNT = 10,
  M_ACTIVE = 11,
  M_VALUE = 12,
  M_REQUIRED = 55,
  M_REPEATED = 56,
  M_INVALID = 57,
  M_CONFLICT = 58,
  M_BAD_TYPE = 59,
  M_BAD_VERSION = 60,
  M_BAD_VALUE = 61,
  M_LONG_VALUE = 62,
  M_UNEXPECTED = 63,
  M_NOSPACE = 64,
  M_LOCK = 65,
  M_DAMAGED = 66,
  M_NOPERM = 67,
  M_NOKEYS = 68,
  M_ALLOC = 69,
  M_PRESENT = 70,
  M_OTHER_TYPE = 71,
  M_ACTIVE_KEY = 72,
  M_NOMEM = 73,
  M_NOT_FOUND = 74,
};

struct KeyType {
  const char* name;
  uint32_t code;
  const char* digest;
  const char* cipher;
};
constexpr KeyType kTypes[] = {
    {"des_cbc", 0x10101, "CBC", "DES"},
    {"des_md5", 0x10202, "MD5", "DES"},
    {"3des_md5", 0x20203, "MD5", "3DES"},
    {"aes256_md5", 0x30204, "MD5", "AES 256-bit"},
    {"rsa512_sha", 0x40305, "SHA", "RSA 512-bit"},
    {"rsa1024_sha", 0x50306, "SHA", "RSA 1024-bit"},
};

const Catalog* cat;

void drop_value(sec_key_s* k) {
  if (k->value) {
    std::memset(k->value, 0, size_t(k->length > 0 ? k->length : 0));
    std::free(k->value);
  }
  k->value = nullptr;
}

std::string dir_of(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

}  // namespace

int qkmsskf_verify_type(const char* name, uint32_t* code) {
  std::string t;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!std::isalnum(c) && c != '_') return MSS_S_BADARG;
    t += char(std::tolower(c));
  }
  for (const KeyType& k : kTypes) {
    if (t == k.name) {
      *code = k.code;
      return 0;
    }
  }
  return MSS_S_BADARG;
}

int qkmsskf_convert_version(const char* text, int32_t* version) {
  if (!*text) return MSS_S_BADARG;
  long long v = 0;
  for (const char* p = text; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return MSS_S_BADARG;
    v = v * 10 + (*p - '0');
    // A version must fit the file's signed 32-bit field.
    if (v > INT32_MAX) return MSS_S_BADARG;
  }
  *version = int32_t(v);
  return 0;
}

int qkmsskf_hex_to_binary(const char* text, size_t room, std::vector<uint8_t>* out) {
  out->clear();
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t n = std::strlen(text);
  for (size_t i = 0; i + 1 < n; i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return MSS_S_BADARG;
    if (out->size() >= room) return MSS_S_NOMEM;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return 0;
}

void qkmsskf_display_binary(const void* bytes, int32_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (int32_t i = 0; i < length; ++i) std::printf("%02x", p[i]);
  std::printf("\n");
}

void qkmsskf_display_type(uint32_t code) {
  for (const KeyType& k : kTypes) {
    if (k.code == code) {
      cat->print(stdout, M_TYPE_NAME, {k.name});
      cat->print(stdout, M_TYPE_LINES, {k.digest, k.cipher});
      return;
    }
  }
  cat->print(stdout, M_TYPE_UNKNOWN);
}

void qkmsskf_display_key(const sec_key_s* key) {
  qkmsskf_display_type(key->type);
  cat->print(stdout, M_VERSION, {std::to_string(key->version)});
  cat->print(stdout, M_LENGTH, {std::to_string(key->length)});
  cat->print(stdout, M_VALUE);
  qkmsskf_display_binary(key->value, key->length);
  std::fflush(stdout);
}

void qkmsskf_display_hdr(const std::string& path, const sec_key_s* first, int count) {
  cat->print(stdout, M_PATH, {path});
  qkmsskf_display_type(first->type);
  cat->print(stdout, M_COUNT, {std::to_string(count)});
  cat->print(stdout, M_ACTIVE, {std::to_string(first->version)});
}

// The messages of a failed read, shared by the listing and the delete.
int read_failure(int rc, const std::string& path, const char* routine, const char* caller,
                 int32_t version) {
  switch (rc) {
    case MSS_S_NOMEM:
      cat->print(stderr, M_NOMEM);
      break;
    case MSS_S_VERSION:
      if (version >= 0) {
        cat->print(stderr, M_NOT_FOUND, {path, std::to_string(version)});
        break;
      }
      [[fallthrough]];
    case MSS_S_BADARG:
    case MSS_S_INTERNAL:
      cat->print(stderr, M_UNEXPECTED, {routine, std::to_string(rc), caller});
      rc = MSS_S_INTERNAL;
      break;
    case MSS_S_CORRUPT:
      cat->print(stderr, M_DAMAGED, {path});
      break;
    case MSS_S_LOCKED:
      cat->print(stderr, M_LOCK);
      break;
    case MSS_S_NOPERM:
      cat->print(stderr, M_NOPERM, {path});
      break;
    case MSS_S_NOSPACE:
      cat->print(stderr, M_NOKEYS, {path});
      break;
    default:
      break;
  }
  return rc;
}

int qkmsskf_display_file(const std::string& path, const char* version_text) {
  int32_t version = -1;
  if (version_text && qkmsskf_convert_version(version_text, &version)) {
    cat->print(stderr, M_BAD_VERSION);
    return MSS_S_BADARG;
  }
  const char* fn = "qkmsskf_display_file";
  if (version >= 0) {
    sec_key_s key{};
    int rc = sec_read_typed_key(path.c_str(), version, &key);
    if (rc) return read_failure(rc, path, "sec_read_typed_key", fn, version);
    qkmsskf_display_key(&key);
    drop_value(&key);
    return 0;
  }
  qk_int32_t size = 0;
  sec_key_s* first = nullptr;
  int rc = sec_read_typed_keyfile(path.c_str(), nullptr, &size, &first);
  if (rc) return read_failure(rc, path, "sec_read_typed_keyfile", fn, -1);
  void* buffer = std::calloc(1, size_t(size > 0 ? size : 1));
  if (!buffer) {
    cat->print(stderr, M_NOMEM);
    return MSS_S_NOMEM;
  }
  rc = sec_read_typed_keyfile(path.c_str(), buffer, &size, &first);
  if (rc) {
    std::free(buffer);
    return read_failure(rc, path, "sec_read_typed_keyfile", fn, -1);
  }
  cat->print(stdout, M_RULE);
  qkmsskf_display_hdr(path, first, size);
  for (int i = 0; i < size; ++i) {
    cat->print(stdout, M_KEY_RULE);
    qkmsskf_display_key(&first[i]);
    drop_value(&first[i]);
  }
  cat->print(stdout, M_RULE);
  std::free(buffer);
  return 0;
}

int qkmsskf_add_key(const std::string& path, const std::string& type_name, const char* version_text,
                    const std::string& value_text) {
  uint32_t code = 0;
  if (qkmsskf_verify_type(type_name.c_str(), &code)) {
    cat->print(stderr, M_BAD_TYPE);
    return MSS_S_BADARG;
  }
  int32_t version = -1;
  if (version_text && qkmsskf_convert_version(version_text, &version)) {
    cat->print(stderr, M_BAD_VERSION);
    return MSS_S_BADARG;
  }
  if (value_text.size() % 2) {
    cat->print(stderr, M_BAD_VALUE);
    return SEC_S_ODDHEX;
  }
  std::vector<uint8_t> bytes;
  int rc = qkmsskf_hex_to_binary(value_text.c_str(), 1024, &bytes);
  if (rc == MSS_S_BADARG) {
    cat->print(stderr, M_BAD_VALUE);
    return MSS_S_BADARG;
  }
  if (rc == MSS_S_NOMEM) {
    cat->print(stderr, M_LONG_VALUE);
    return MSS_S_BADARG;
  }
  sec_key_s key{code, version, int32_t(bytes.size()), bytes.data(), nullptr};
  rc = sec_write_typed_key(path.c_str(), &key);
  std::fill(bytes.begin(), bytes.end(), 0);
  switch (rc) {
    case 0:
      break;
    case MSS_S_BADARG:
    case MSS_S_INTERNAL:
      cat->print(stderr, M_UNEXPECTED,
                 {"sec_write_typed_key", std::to_string(rc), "qkmsskf_add_key"});
      break;
    case MSS_S_VERSION:
      cat->print(stderr, M_PRESENT, {path, std::to_string(version)});
      break;
    case MSS_S_CORRUPT:
      cat->print(stderr, M_DAMAGED, {path});
      break;
    case MSS_S_TYPE:
      cat->print(stderr, M_OTHER_TYPE, {path, type_name});
      break;
    case MSS_S_LOCKED:
      cat->print(stderr, M_LOCK);
      break;
    case MSS_S_NOPERM:
      cat->print(stderr, M_NOPERM, {path});
      break;
    case MSS_S_NOSPACE:
      cat->print(stderr, M_NOSPACE, {dir_of(path)});
      break;
    default:
      break;
  }
  return rc;
}

int qkmsskf_del_key(const std::string& path, const std::string& type_name,
                    const std::string& version_text) {
  int32_t version = -1;
  if (qkmsskf_convert_version(version_text.c_str(), &version)) {
    cat->print(stderr, M_BAD_VERSION);
    return MSS_S_BADARG;
  }
  uint32_t code = 0;
  if (!type_name.empty() && qkmsskf_verify_type(type_name.c_str(), &code)) {
    cat->print(stderr, M_BAD_TYPE);
    return MSS_S_BADARG;
  }
  const char* fn = "qkmsskf_del_key";
  sec_key_s active{};
  int rc = sec_read_typed_key(path.c_str(), -1, &active);
  if (rc) {
    if (rc == MSS_S_VERSION) rc = MSS_S_INTERNAL;
    return read_failure(rc, path, "sec_read_typed_key", fn, -1);
  }
  uint32_t type = active.type;
  int32_t active_version = active.version;
  drop_value(&active);
  if (!type_name.empty() && code != type) {
    cat->print(stderr, M_OTHER_TYPE, {path, type_name});
    return MSS_S_BADARG;
  }
  if (version == active_version) {
    cat->print(stderr, M_ACTIVE_KEY, {path, std::to_string(version)});
    return MSS_S_VERSION;
  }
  rc = sec_delete_typed_key(path.c_str(), 1, type, version);
  switch (rc) {
    case 0:
      break;
    case MSS_S_BADARG:
    case MSS_S_INTERNAL:
      cat->print(stderr, M_UNEXPECTED, {"sec_delete_typed_key", std::to_string(rc), fn});
      rc = MSS_S_INTERNAL;
      break;
    case MSS_S_NOMEM:
      cat->print(stderr, M_ALLOC, {"sec_delete_typed_key", std::to_string(rc), fn});
      break;
    case MSS_S_VERSION:
      cat->print(stderr, M_NOT_FOUND, {path, std::to_string(version)});
      break;
    case MSS_S_CORRUPT:
      cat->print(stderr, M_DAMAGED, {path});
      break;
    case MSS_S_LOCKED:
      cat->print(stderr, M_LOCK);
      break;
    case MSS_S_NOPERM:
      cat->print(stderr, M_NOPERM, {path});
      break;
    case MSS_S_NOSPACE:
      cat->print(stderr, M_NOKEYS, {path});
      break;
    default:
      break;
  }
  return rc;
}

int main(int argc, char** argv) {
  Catalog catalog("qkmss.cat", &cu_msgset_qkmss_msg);
  cat = &catalog;
  auto finish = [&](int status) {
    if (status == MSS_S_BADARG) cat->print(stderr, M_USAGE);
    return status;
  };
  if (argc < 2) {
    cat->print(stderr, M_REQUIRED);
    return finish(4);
  }
  int a = 0, d = 0, l = 0, nf = 0, nk = 0, nt = 0, nv = 0, status = 0;
  std::string file, type, version, value;
  auto repeated = [&](int* count, const char* opt) {
    if (++*count > 1) {
      cat->print(stderr, M_REPEATED, {opt});
      status = 4;
      return true;
    }
    return false;
  };
  int c;
  while (status == 0 && (c = getopt(argc, argv, "adf:hk:lt:v:")) != -1) {
    switch (c) {
      case 'a':
        repeated(&a, "-a");
        break;
      case 'd':
        repeated(&d, "-d");
        break;
      case 'l':
        repeated(&l, "-l");
        break;
      case 'h':
        cat->print(stderr, M_USAGE);
        break;
      case 'f':
        if (!repeated(&nf, "-f")) file = secbin::cut_value(optarg);
        break;
      case 't':
        if (!repeated(&nt, "-t")) type = secbin::cut_value(optarg);
        break;
      case 'v':
        if (!repeated(&nv, "-v")) version = secbin::cut_value(optarg);
        break;
      case 'k':
        if (repeated(&nk, "-k")) break;
        if (std::strlen(optarg) >= 1024) {
          cat->print(stderr, M_LONG_VALUE);
          status = 4;
        } else {
          value = optarg;
        }
        break;
      default:
        cat->print(stderr, M_INVALID);
        status = 4;
    }
  }
  if (status) return finish(status);
  if (a && d) {
    cat->print(stderr, M_CONFLICT, {"-a", "-d"});
    return finish(4);
  }
  if ((a && (!nf || !nt || !nk)) || (d && (!nf || !nv)) || (l && !nf)) {
    cat->print(stderr, M_REQUIRED);
    return finish(4);
  }
  const char* vtext = nv ? version.c_str() : nullptr;
  if (a) status = qkmsskf_add_key(file, type, vtext, value);
  if (d) status = qkmsskf_del_key(file, type, version);
  if (status == 0 && l) status = qkmsskf_display_file(file, (a || d) ? nullptr : vtext);
  // The value text held key bytes.
  std::fill(value.begin(), value.end(), '\0');
  return finish(status);
}
