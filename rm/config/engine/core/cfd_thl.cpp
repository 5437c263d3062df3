/*
 * Merges host tokens into the trusted host list file. updNodesTHL turns domain nodes into a
 * library list and hands it to updateTHL, which turns the result code of sec_upd_thl_from_list
 * into an exception. That function encodes the new records first, then copies the old file to a
 * temporary one under a write lock, swapping in the new records, and renames the result into
 * place. Buffers that hold records are wiped before they are released.
 */
#include "rm/config/engine/core/cfd_thl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/rmf/core/rm_error.h"
#include "security/has/has_file.h"
#include "security/has/thl_entry.h"
#include "security/has/thl_layout.h"

namespace configrm {

namespace {

using namespace thl_layout;

struct Pending {
  std::string name;
  std::vector<uint8_t> record;
};

// explicit_bzero is used because a plain memset on a buffer about to be freed may be optimised
// away.
void wipe(std::vector<uint8_t>& b) {
  if (!b.empty()) explicit_bzero(b.data(), b.size());
}

// Reads exactly n bytes: 1 done, 0 the file ended first, -1 error (errno).
int readFull(int fd, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    got += size_t(r);
  }
  return 1;
}

}  // namespace

qk_int32_t sec_upd_thl_from_list(sec_thlist_s* list) {
  const char* fn = "sec_upd_thl_from_list";
  if (!list) return SEC_S_BADARG;
  char* name = nullptr;
  qk_int32_t rc = sec__get_thl_filename(&name);
  if (rc) return rc;
  std::string file = name, tmp = file + ".tmp";
  std::free(name);

  // Records of the list, the most recently pushed first.
  std::vector<Pending> pending;
  for (sec_thlist_s* n = list; n; n = n->stl_next) {
    if (!n->stl_hostname) continue;
    sec_thl_entry_s* e = nullptr;
    // All records are built before the file is touched, so a failure here leaves the list file and
    // its mode as they were.
    rc = sec__create_thl_entry(n->stl_hostname, n->stl_id, &e);
    if (rc) {
      for (Pending& p : pending) wipe(p.record);
      return rc;
    }
    pending.insert(pending.begin(), Pending{n->stl_hostname, encode_entry(e)});
    sec__safe_free(e, sec__thl_entry_size(e));
  }

  // -1 marks a descriptor as not opened, which lets the cleanup at the end serve every failure
  // from here on.
  int fd = -1, tfd = -1;
  bool renamed = false;
  // The file normally rests at mode 0444, so it is made writable before the open; the mode is put
  // back at the end whether or not the rewrite succeeded.
  rc = sec__change_file_perms(file.c_str(), 0644);
  if (!rc) rc = sec__open_file(file.c_str(), 1, &fd);
  if (!rc) rc = sec__writelock_file(fd, fn);
  if (!rc) {
    // Opened only after the lock is held: the name is the same for each run, and O_TRUNC would
    // empty a copy still being written.
    tfd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
    if (tfd < 0) rc = 37;
  }
  while (!rc) {
    uint8_t word[4];
    int r = readFull(fd, word, 4);
    if (r < 0) {
      rc = 37;
      break;
    }
    if (r == 0) break;
    // The size counts the whole record including these four bytes, which is why only recsize - 4
    // bytes are read after it.
    uint32_t recsize = qk::get_be32(word);
    if (recsize < kHeader + 1) break;  // a damaged slot ends what can be read
    std::vector<uint8_t> rec(recsize);
    std::memcpy(rec.data(), word, 4);
    r = readFull(fd, rec.data() + 4, recsize - 4);
    if (r < 0) {
      rc = 37;
      break;
    }
    if (r == 0) break;
    const Header h = decode_header(rec.data());
    const uint32_t namelen = h.namelen;
    if (!present(h.length, h.active)) {
      wipe(rec);
      continue;  // deleted or struck out: the rewrite compacts the list
    }
    std::string recName;
    // The size check above guarantees at least kHeader + 1 bytes, so the subtraction cannot wrap.
    // A name length that does not fit leaves recName empty, and the record is then compared under
    // an empty name.
    if (namelen <= recsize - kHeader - 1)
      recName.assign(reinterpret_cast<const char*>(rec.data() + kNameOff), namelen);
    const std::vector<uint8_t>* out = &rec;
    size_t match = pending.size();
    for (size_t i = 0; i < pending.size(); ++i)
      if (pending[i].name == recName) {
        match = i;
        break;
      }
    if (match < pending.size()) out = &pending[match].record;
    // `out` may point into `pending`, so the write has to come before the wipe and erase below.
    // Erasing the entry keeps it from being appended a second time after the loop.
    rc = sec__write_to_file(tmp.c_str(), tfd, out->data(), qk_uint32_t(out->size()), fn);
    wipe(rec);
    if (match < pending.size()) {
      wipe(pending[match].record);
      pending.erase(pending.begin() + long(match));
    }
  }
  // What is still pending matched no record in the file, so these hosts are new and go at the end.
  for (size_t i = 0; !rc && i < pending.size(); ++i)
    rc = sec__write_to_file(tmp.c_str(), tfd, pending[i].record.data(),
                            qk_uint32_t(pending[i].record.size()), fn);
  // The data must reach the disk before the rename; otherwise a crash could leave the real name on
  // an incomplete file. The rename itself replaces the file in one step, so a reader opening it
  // finds either the old list or the new one.
  if (!rc && ::fdatasync(tfd) != 0) rc = 37;
  if (!rc) {
    if (::rename(tmp.c_str(), file.c_str()) != 0)
      rc = 37;
    else
      renamed = true;
  }
  if (tfd >= 0) ::close(tfd);
  // The lock is given up only after the rename, so it covers the whole read and replacement.
  if (fd >= 0) {
    sec__unlock_file(fd, fn);
    sec__close_file(&fd);
  }
  ::chmod(file.c_str(), 0444);
  if (!renamed) ::unlink(tmp.c_str());
  for (Pending& p : pending) wipe(p.record);
  return rc;
}

void updateTHL(sec_thlist_s* list) {
  qk_int32_t rc = sec_upd_thl_from_list(list);
  if (rc != 0)
    throw talm_rmf::RMOperError("updateTHL", __LINE__, __FILE__, "sec_upd_thl_from_list", rc);
}

void updNodesTHL(const std::vector<THLNode>& nodes) {
  sec_thlist_s* list = nullptr;
  try {
    for (const THLNode& n : nodes) {
      if (n.publicKey.empty()) continue;
      sec_buffer_s token{qk_int32_t(n.publicKey.size()),
                         const_cast<unsigned char*>(n.publicKey.data())};
      auto add = [&](const std::string& host) {
        qk_int32_t rc = sec_add_host_token_to_list(host.c_str(), &token, &list);
        if (rc != 0)
          throw talm_rmf::RMOperError("updDomainTHL", __LINE__, __FILE__,
                                      "sec_add_host_token_to_list", rc);
      };
      if (!n.names.empty() && !n.names[0].empty()) add(n.names[0]);
      for (const std::string& a : n.addresses) add(a);
    }
    if (list) updateTHL(list);
  } catch (...) {
    // The list belongs to this function, so it is released on the error path as well as after a
    // normal run.
    sec_release_thl_list(list);
    throw;
  }
  sec_release_thl_list(list);
}

}  // namespace configrm
