/*
 * Packs a Table into one flat byte image and reads such an image back. build_image collects the
 * four sections separately, lays them out behind the header and stores the checksum last.
 * parse_image proves size, length, checksum and type before it follows any offset, then copies
 * texts and addresses out, so the Table does not depend on the image afterwards. Both share
 * checksum and the field positions of di_layout.h.
 */
#include "platform/di/di_image.h"

#include <cstring>

#include "common/qk/codec.h"

namespace dtab {

// The word at offset 4 is left out, so the result is the same before and after the checksum is
// stored there. The total length must already be in place.
uint32_t checksum(const uint8_t* image, size_t len) {
  uint32_t sum = qk::get_h32(image + kTotalLen);
  for (size_t off = 8; off + 4 <= len; off += 4) sum ^= qk::get_h32(image + off);
  return sum;
}

namespace {

// Rounds up: 172 + 7 = 179 is cut to 176, and 176 stays 176.
size_t align8(size_t v) { return (v + 7) & ~size_t(7); }

// The sections grow side by side; offsets are relative to each section's start.
struct Sections {
  std::vector<uint8_t> nptrs, addrs, strings;
  // Equal texts are stored again, not shared. "n1" and then "n1.x" in an empty section get the
  // offsets 0 and 3 and leave 8 bytes.
  uint32_t str(const std::string& s) {
    uint32_t at = uint32_t(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    return at;
  }
  // The pointers of one list must lie side by side, because an entry records just the start and
  // the count; str touches the string section only.
  uint32_t name_list(const std::vector<std::string>& names) {
    uint32_t at = uint32_t(nptrs.size());
    for (const std::string& n : names) {
      uint8_t w[4];
      qk::put_h32(w, str(n));
      nptrs.insert(nptrs.end(), w, w + 4);
    }
    return at;
  }
  uint32_t addr_list(const std::vector<uint32_t>& a) {
    uint32_t at = uint32_t(addrs.size());
    for (uint32_t v : a) {
      uint8_t w[4];
      std::memcpy(w, &v, 4);  // already in network byte order
      addrs.insert(addrs.end(), w, w + 4);
    }
    return at;
  }
};

}  // namespace

std::vector<uint8_t> build_image(const Table& t) {
  size_t esize = entry_size(t.type);
  // Zero-filled, so fields not set below, such as link, status and flags, reach the file as 0.
  std::vector<uint8_t> ents(esize * t.entries.size(), 0);
  Sections s;
  for (size_t i = 0; i < t.entries.size(); ++i) {
    const Entry& e = t.entries[i];
    uint8_t* p = ents.data() + i * esize;
    switch (t.type) {
      case kTypeManagedNode:
        qk::put_h64(p + kMnNodeId, e.node_id);
        qk::put_h32(p + kMnEntType, kTypeManagedNode);
        qk::put_h16(p + kMnNumber, e.number);
        qk::put_h32(p + kMnKeyToken, s.str(e.key_token));
        qk::put_h32(p + kMnNames, s.name_list(e.names));
        qk::put_h32(p + kMnAddrs, s.addr_list(e.addrs));
        qk::put_h32(p + kMnEntSeq, e.seq);
        qk::put_h16(p + kMnNameCount, uint16_t(e.names.size()));
        qk::put_h16(p + kMnAddrCount, uint16_t(e.addrs.size()));
        break;
      case kTypeNodeGroup:
        qk::put_h32(p + kNgName, s.str(e.name));
        qk::put_h32(p + kNgNames, s.name_list(e.names));
        qk::put_h32(p + kNgEntSeq, e.seq);
        qk::put_h16(p + kNgNameCount, uint16_t(e.names.size()));
        break;
      case kTypeMgmtCtrlPt:
        qk::put_h64(p + kMcNodeId, e.node_id);
        qk::put_h32(p + kMcEntType, kTypeMgmtCtrlPt);
        qk::put_h16(p + kMcNumber, e.number);
        qk::put_h32(p + kMcKeyToken, s.str(e.key_token));
        qk::put_h32(p + kMcName, s.str(e.name));
        qk::put_h32(p + kMcAddrs, s.addr_list(e.addrs));
        qk::put_h32(p + kMcEntSeq, e.seq);
        qk::put_h16(p + kMcAddrCount, uint16_t(e.addrs.size()));
        break;
      case kTypeSharedRsrc:
        qk::put_h64(p + kSrNodeId, e.node_id);
        qk::put_h32(p + kSrEntType, kTypeSharedRsrc);
        qk::put_h16(p + kSrNumber, e.number);
        qk::put_h32(p + kSrNames, s.name_list(e.names));
        qk::put_h32(p + kSrEntSeq, e.seq);
        qk::put_h16(p + kSrNameCount, uint16_t(e.names.size()));
        break;
    }
  }
  // The string section is never empty, so that every string offset points inside it.
  if (s.strings.empty()) s.strings.push_back(0);
  // Three 36-byte peer-domain entries with the names n1, n1.x, n2 and n3 take 108 bytes, from 64
  // to 172. The name pointers then start at 176 and end at 192, the address section is empty at
  // 192, and the 14 string bytes from 192 end at 206, which rounds the total up to 208.
  size_t ent_off = kHdrSize;
  size_t nptr_off = align8(ent_off + ents.size());
  size_t addr_off = align8(nptr_off + s.nptrs.size());
  size_t str_off = align8(addr_off + s.addrs.size());
  size_t total = align8(str_off + s.strings.size());
  std::vector<uint8_t> img(total, 0);
  uint8_t* h = img.data();
  qk::put_h32(h + kTotalLen, uint32_t(total));
  qk::put_h32(h + kSeqNo, t.seq);
  qk::put_h32(h + kType, t.type);
  qk::put_h32(h + kFormat, kFormatVersion);
  qk::put_h32(h + kEntOff, uint32_t(ent_off));
  qk::put_h32(h + kEntLen, uint32_t(ents.size()));
  qk::put_h32(h + kCount, uint32_t(t.entries.size()));
  qk::put_h32(h + kNptrOff, uint32_t(nptr_off));
  qk::put_h32(h + kNptrLen, uint32_t(s.nptrs.size()));
  qk::put_h32(h + kAddrOff, uint32_t(addr_off));
  qk::put_h32(h + kAddrLen, uint32_t(s.addrs.size()));
  qk::put_h32(h + kStrOff, uint32_t(str_off));
  qk::put_h32(h + kStrLen, uint32_t(s.strings.size()));
  // An empty vector may give a null pointer, which memcpy must not get even for 0 bytes; the
  // string section has at least one byte.
  if (!ents.empty()) std::memcpy(h + ent_off, ents.data(), ents.size());
  if (!s.nptrs.empty()) std::memcpy(h + nptr_off, s.nptrs.data(), s.nptrs.size());
  if (!s.addrs.empty()) std::memcpy(h + addr_off, s.addrs.data(), s.addrs.size());
  std::memcpy(h + str_off, s.strings.data(), s.strings.size());
  // Comes last, since it covers the header words and sections written above.
  qk::put_h32(h + kChecksum, checksum(h, total));
  return img;
}

namespace {

struct Section {
  const uint8_t* p = nullptr;
  uint32_t len = 0;
};

bool section(const uint8_t* img, size_t n, size_t off_at, size_t len_at, Section* s) {
  uint32_t off = qk::get_h32(img + off_at), len = qk::get_h32(img + len_at);
  if (!qk::in_bounds(off, len, n)) return false;
  s->p = img + off;
  s->len = len;
  return true;
}

bool str_in(const Section& strs, uint32_t off, std::string* out) {
  return qk::cstr_at(strs.p, strs.len, off, *out);
}

// The count is widened to 64 bits before the multiplication, so the product cannot wrap. On
// failure out may hold the names read so far; parse_image drops that entry.
bool names_in(const Section& nptrs, const Section& strs, uint32_t off, uint32_t count,
              std::vector<std::string>* out) {
  if (!qk::in_bounds(off, uint64_t(count) * 4, nptrs.len)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string s;
    if (!str_in(strs, qk::get_h32(nptrs.p + off + 4 * i), &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

bool addrs_in(const Section& addrs, uint32_t off, uint32_t count, std::vector<uint32_t>* out) {
  if (!qk::in_bounds(off, uint64_t(count) * 4, addrs.len)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v;
    std::memcpy(&v, addrs.p + off + 4 * i, 4);
    out->push_back(v);
  }
  return true;
}

}  // namespace

// On failure out can be partly filled: once the type check has passed, its type and sequence
// number are replaced and its old entries are gone.
bool parse_image(const uint8_t* p, size_t n, uint32_t type, Table* out, std::string* why) {
  auto bad = [&](const char* w) {
    *why = w;
    return false;
  };
  // Comes first, because the reads below need a whole header and checksum works in 4-byte words.
  if (n < kHdrSize || n % 4) return bad("size");
  if (qk::get_h32(p + kTotalLen) != n) return bad("length");
  if (qk::get_h32(p + kChecksum) != checksum(p, n)) return bad("checksum");
  uint32_t t = qk::get_h32(p + kType);
  if (entry_size(t) == 0 || (type != 0 && t != type)) return bad("type");
  out->type = t;
  out->seq = qk::get_h32(p + kSeqNo);
  out->entries.clear();
  Section ents, nptrs, addrs, strs;
  if (!section(p, n, kEntOff, kEntLen, &ents)) return bad("entries section");
  // An empty table is accepted here without a look at the count or the other sections.
  if (ents.len == 0) return true;
  if (!section(p, n, kNptrOff, kNptrLen, &nptrs) || !section(p, n, kAddrOff, kAddrLen, &addrs) ||
      !section(p, n, kStrOff, kStrLen, &strs))
    return bad("section");
  uint32_t count = qk::get_h32(p + kCount);
  size_t esize = entry_size(t);
  // Keeps the entries read below inside their section; bytes left over after the last entry are
  // tolerated.
  if (uint64_t(count) * esize > ents.len) return bad("count");
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = ents.p + i * esize;
    Entry x;
    bool ok = true;
    // One of the four cases holds, as other types have entry size 0 and were refused above. The
    // type word inside an entry is not compared.
    switch (t) {
      case kTypeManagedNode:
        x.node_id = qk::get_h64(e + kMnNodeId);
        x.number = qk::get_h16(e + kMnNumber);
        x.seq = qk::get_h32(e + kMnEntSeq);
        ok = str_in(strs, qk::get_h32(e + kMnKeyToken), &x.key_token) &&
             names_in(nptrs, strs, qk::get_h32(e + kMnNames), qk::get_h16(e + kMnNameCount),
                      &x.names) &&
             addrs_in(addrs, qk::get_h32(e + kMnAddrs), qk::get_h16(e + kMnAddrCount), &x.addrs);
        break;
      case kTypeNodeGroup:
        x.seq = qk::get_h32(e + kNgEntSeq);
        ok = str_in(strs, qk::get_h32(e + kNgName), &x.name) &&
             names_in(nptrs, strs, qk::get_h32(e + kNgNames), qk::get_h16(e + kNgNameCount),
                      &x.names);
        break;
      case kTypeMgmtCtrlPt:
        x.node_id = qk::get_h64(e + kMcNodeId);
        x.number = qk::get_h16(e + kMcNumber);
        x.seq = qk::get_h32(e + kMcEntSeq);
        ok = str_in(strs, qk::get_h32(e + kMcKeyToken), &x.key_token) &&
             str_in(strs, qk::get_h32(e + kMcName), &x.name) &&
             addrs_in(addrs, qk::get_h32(e + kMcAddrs), qk::get_h16(e + kMcAddrCount), &x.addrs);
        break;
      case kTypeSharedRsrc:
        x.node_id = qk::get_h64(e + kSrNodeId);
        x.number = qk::get_h16(e + kSrNumber);
        x.seq = qk::get_h32(e + kSrEntSeq);
        ok = names_in(nptrs, strs, qk::get_h32(e + kSrNames), qk::get_h16(e + kSrNameCount),
                      &x.names);
        break;
    }
    if (!ok) return bad("entry reference");
    out->entries.push_back(std::move(x));
  }
  return true;
}

// parse_image leaves the node id of a group at 0, so comparing ids would make all groups equal.
bool same_key(uint32_t type, const Entry& a, const Entry& b) {
  return type == kTypeNodeGroup ? a.name == b.name : a.node_id == b.node_id;
}

}  // namespace dtab
