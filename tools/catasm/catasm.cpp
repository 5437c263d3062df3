/*
 * Builds one database from many class-definition files by stamping ids into their sections and
 * copying the sections back to back. catasm_main reads the class id map, gathers candidate names,
 * sorts them, then passes each mapped input through cdbIsValid, lookupClass and
 * Assembler::processCdbMap: the first proves the bounds the other two rely on, and the second
 * writes the class id that the third copies into other sections. The Assembler holds pointers into
 * the mapped inputs, so the mappings stay alive until the output is written. A section order error
 * ends the run before the output is opened.
 */
#include "tools/catasm/catasm.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "qord/cdb/cdb_layout.h"
#include "tools/catasm/vkmmap.h"
#include "tools/catasm/vkstring.h"

// A replacement must return memory that std::free accepts, since CandRelease frees the list and
// its names with it, and must allocate when p is null.
void* (*catasm_realloc)(void* p, size_t n) = std::realloc;

namespace {

// Exit statuses.
enum : int {
  kExitOk = 0,
  kExitMapOpen = 1,
  kExitNoMap = 2,
  kExitMmap = 4,
  kExitMgrBeforeClass = 5,
  kExitVarBeforeClass = 6,
  kExitMapBeforeClass = 7,
  kExitMapBeforeMgr = 8,
  kExitTwoClasses = 9,
  kExitTwoMgrs = 10,
  kExitNoClasses = 11,
  kExitNoMgrs = 12,
  kExitNoMapDsect = 13,
  kExitTwoMaps = 14,
  kExitNoMemory = 15,
  kExitDiskFull = 16,
};

// Map lines longer than this are a syntax error of the map.
constexpr size_t kMaxMapLine = 1022;

void say(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
}

// ---- class id map ---------------------------------------------------------------------

// One map entry: a class name and its id text. Deleting an entry deletes the chain after it.
class ClassId {
 public:
  struct SyntaxError {};
  // Splits at blanks, tabs and line ends and keeps the first two words; "C.Two 12 anything after"
  // gives the name C.Two and the id text 12. Fewer than two words, as on an empty line, throw.
  explicit ClassId(const VKString& line) {
    std::vector<std::string> words;
    std::string cur;
    for (size_t i = 0; i < line.length(); ++i) {
      char c = line.at(i);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!cur.empty()) words.push_back(cur), cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) words.push_back(cur);
    if (words.size() < 2) throw SyntaxError{};
    name = words[0];
    id = words[1];
  }
  ~ClassId() {
    // Iteratively, so that a long map cannot exhaust the stack.
    ClassId* p = next;
    next = nullptr;
    while (p) {
      ClassId* n = p->next;
      // Cleared first so that the destructor run by this delete finds no chain and does not
      // recurse.
      p->next = nullptr;
      delete p;
      p = n;
    }
  }
  VKString name;
  VKString id;
  ClassId* next = nullptr;
};

// Reads the map; null when it is empty or has a syntax error.
ClassId* parseClassIdMap(FILE* in) {
  ClassId* head = nullptr;
  // Appending at the tail keeps the file order, which lookupClass needs: it takes the first entry
  // of a name, so a later line for the same class has no effect.
  ClassId* tail = nullptr;
  char* buf = nullptr;
  size_t cap = 0;
  bool bad = false;
  for (;;) {
    ssize_t n = ::getline(&buf, &cap, in);
    if (n <= 0) break;
    // A last line without its line end is not used.
    if (buf[n - 1] != '\n') break;
    // Tested before the comment check below, so a "#" line over the limit makes the map bad too.
    // The line end is not counted: 1022 characters pass, 1023 do not.
    if (size_t(n - 1) > kMaxMapLine) {
      bad = true;
      break;
    }
    if (buf[0] == '#') continue;
    try {
      ClassId* e = new ClassId(VKString(std::string(buf, size_t(n))));
      if (tail)
        tail->next = e;
      else
        head = e;
      tail = e;
    } catch (const ClassId::SyntaxError&) {
      bad = true;
      break;
    }
  }
  std::free(buf);
  if (bad) {
    delete head;
    return nullptr;
  }
  return head;
}

// ---- inputs ---------------------------------------------------------------------------

struct Candidate {
  char* name;
  int dir;
};

// Byte order: B.cdef sorts before x.cdef. Names are unique in the list, so the result does not
// depend on the order in which readdir returns them.
int fname_cmp(const void* a, const void* b) {
  return std::strcmp(static_cast<const Candidate*>(a)->name,
                     static_cast<const Candidate*>(b)->name);
}

// A manager is written once however many classes name it. section points into the mapping of the
// first input that named it, and those bytes are the ones written.
struct RsrcMgrDsect {
  const uint8_t* section;
  uint32_t length;
  VKString name;
  bool used = false;
};

// What one input adds to the output, as pointers into its mapping. count and bytes cover the
// class, its variable classes and its map but not the manager, which may be shared and is added in
// step 7.
struct ClassDsect {
  const uint8_t* section;
  uint32_t length;
  std::vector<std::pair<const uint8_t*, uint32_t>> var_classes;
  const uint8_t* cmmap = nullptr;
  uint32_t cmmap_length = 0;
  RsrcMgrDsect* rm = nullptr;
  VKString name;
  uint32_t count = 0;
  uint64_t bytes = 0;
};

struct Desc {
  uint32_t type, offset, length;
};

// Does no checks: i must be below the section count of a table that cdbIsValid found to lie within
// the file.
Desc desc_at(const uint8_t* p, uint32_t i) {
  const uint8_t* d = p + cdb::kHeaderSize + size_t(i) * cdb::kDsectSize;
  return {qk::get_le32(d + cdb::kDsType), qk::get_le32(d + cdb::kDsOffset),
          qk::get_le32(d + cdb::kDsLength)};
}

// The from < end test comes first because end - from is unsigned and would wrap to a huge length.
bool has_nul(const uint8_t* p, size_t from, size_t end) {
  return from < end && std::memchr(p + from, 0, end - from) != nullptr;
}

// The name lies at the sum of two fields, counted from the section start. cdbIsValid makes sure
// that the sum and the terminating NUL lie inside the section.
std::string class_name_of(const uint8_t* sec) {
  size_t off = size_t(qk::get_le32(sec + cdb::kClsNameOff)) + qk::get_le32(sec + cdb::kClsStrings);
  return reinterpret_cast<const char*>(sec + off);
}

// Rules 1 to 4 of an input, then the bounds of everything the assembler reads or writes.
bool cdbIsValid(const uint8_t* p, size_t size, const std::string& path) {
  const std::string head = "Skipping invalid input file (" + path + "):  ";
  if (size < cdb::kHeaderSize) {
    say(head + "filesize is less than sizeof(qor_cdb_header).");
    return false;
  }
  if (qk::get_le32(p + cdb::kHdrFormat) != cdb::kFormat) {
    say(head + "invalid cdb_hdr_format.");
    return false;
  }
  // A length within 4 bytes of the size would carry the checksum span past the end.
  uint64_t length = qk::get_le32(p + cdb::kHdrLength);
  // A file of 1000 bytes may state a length of at most 996. The sum is 64-bit, so a length near
  // 2^32 cannot wrap to a small one.
  if (length + 4 > size) {
    say(head + "cdb_hdr_length is greater than the actual file size.");
    return false;
  }
  if (cdb::input_checksum(p, size) != qk::get_le32(p + cdb::kHdrChecksum)) {
    say(head + "invalid checksum.");
    return false;
  }
  uint32_t count = qk::get_le32(p + cdb::kHdrDsectCount);
  if (!qk::in_bounds(cdb::kHeaderSize, uint64_t(count) * cdb::kDsectSize, size)) {
    say(head + "section table extends past the end of the file.");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Desc d = desc_at(p, i);
    // Other types pass without bounds checks, which holds only as long as lookupClass and
    // processCdbMap ignore them too.
    if (d.type < cdb::DSECT_RSRC_MGR || d.type > cdb::DSECT_CMMAP) continue;
    if (!qk::in_bounds(d.offset, d.length, size)) {
      say(head + "section " + std::to_string(i) + " extends past the end of the file.");
      return false;
    }
    const uint8_t* s = p + d.offset;
    bool ok = true;
    switch (d.type) {
      case cdb::DSECT_RSRC_MGR: {
        if (d.length < cdb::kRmHeadSize) {
          ok = false;
          break;
        }
        // The sum is 64-bit so that a large offset cannot wrap back into the section. The NUL must
        // lie inside it because processCdbMap reads the name as a C string.
        uint64_t off = uint64_t(cdb::kRmNameBase) + qk::get_le32(s + cdb::kRmNameOff);
        ok = off < d.length && has_nul(s, size_t(off), d.length);
        break;
      }
      case cdb::DSECT_CLASS: {
        if (d.length < cdb::kClsHeadSize) {
          ok = false;
          break;
        }
        uint64_t off =
            uint64_t(qk::get_le32(s + cdb::kClsNameOff)) + qk::get_le32(s + cdb::kClsStrings);
        ok = off < d.length && has_nul(s, size_t(off), d.length);
        break;
      }
      case cdb::DSECT_VAR_CLASS:
        // The head size is tested first, as the two fields read next lie in the head. The ids
        // follow the head and the area: with a head of 40, an area of 8 and 2 ids the section
        // needs 40 + 8 + 2 * 4 = 56 bytes.
        ok = d.length >= cdb::kVcHeadSize &&
             qk::in_bounds(uint64_t(cdb::kVcHeadSize) + qk::get_le32(s + cdb::kVcAreaSize),
                           uint64_t(qk::get_le32(s + cdb::kVcCount)) * 4, d.length);
        break;
      case cdb::DSECT_CMMAP:
        ok = d.length >= cdb::kCmRmId + 2;
        break;
    }
    if (!ok) {
      say(head + "section " + std::to_string(i) + " has a field outside the section.");
      return false;
    }
  }
  return true;
}

// Finds the class of the input in the map and stamps its id. True when the input has no
// class or its class is listed.
bool lookupClass(uint8_t* p, const ClassId* map, uint16_t* max_class_id) {
  uint32_t count = qk::get_le32(p + cdb::kHdrDsectCount);
  for (uint32_t i = 0; i < count; ++i) {
    Desc d = desc_at(p, i);
    if (d.type != cdb::DSECT_CLASS) continue;
    uint8_t* s = p + d.offset;
    std::string name = class_name_of(s);
    for (const ClassId* e = map; e; e = e->next) {
      if (!(e->name == name.c_str())) continue;
      // Only the low 16 bits of the id are kept: 70000 becomes 70000 - 65536 = 4464, and that
      // value also counts for the maximum.
      uint16_t id = uint16_t(e->id.asInt());
      qk::put_le16(s + cdb::kClsId, id);
      if (id > *max_class_id) *max_class_id = id;
      return true;
    }
    return false;
  }
  return true;
}

// Collects the sections of accepted inputs over repeated processCdbMap calls and keeps the
// managers unique by name. Its pointers are valid only while the inputs stay mapped.
class Assembler {
 public:
  std::vector<std::unique_ptr<RsrcMgrDsect>> managers;
  std::vector<std::unique_ptr<ClassDsect>> classes;
  uint16_t rm_counter = 0;

  // Takes the sections of one input. Returns 0 or the exit status of an order error.
  int processCdbMap(uint8_t* p) {
    uint32_t count = qk::get_le32(p + cdb::kHdrDsectCount);
    std::unique_ptr<ClassDsect> cls;
    // Held here until the whole input is accepted. Moving it into managers later does not move the
    // object, so the rm pointers stay valid.
    std::unique_ptr<RsrcMgrDsect> new_rm;
    RsrcMgrDsect* rm = nullptr;
    bool had_rm = false;
    for (uint32_t i = 0; i < count; ++i) {
      Desc d = desc_at(p, i);
      uint8_t* s = p + d.offset;
      switch (d.type) {
        case cdb::DSECT_CLASS:
          if (cls) {
            say("Invalid input CDB (found multiple class dsects).  Exiting....");
            return kExitTwoClasses;
          }
          cls = std::make_unique<ClassDsect>();
          cls->section = s;
          cls->length = d.length;
          cls->name = class_name_of(s).c_str();
          cls->count = 1;
          cls->bytes = d.length;
          break;
        case cdb::DSECT_RSRC_MGR: {
          if (had_rm) {
            say("Invalid input CDB (found multiple resource manager dsects).  Exiting....");
            return kExitTwoMgrs;
          }
          if (!cls) {
            say("Invalid input CDB (found RSRC_MGR dsect before CLASS dsect).  Exiting....");
            return kExitMgrBeforeClass;
          }
          had_rm = true;
          // The id is stamped before the name is looked up, and the counter is taken back if the
          // manager is already listed. With managers A, B, A the third gets 2 in its own section,
          // which is not written out, and the next new manager is 2 again.
          qk::put_le16(s + cdb::kRmId, rm_counter);
          ++rm_counter;
          std::string name = reinterpret_cast<const char*>(s + cdb::kRmNameBase +
                                                           qk::get_le32(s + cdb::kRmNameOff));
          RsrcMgrDsect* listed = nullptr;
          for (auto& m : managers)
            if (m->name == name.c_str()) listed = m.get();
          if (listed) {
            --rm_counter;
            rm = listed;
          } else {
            new_rm = std::make_unique<RsrcMgrDsect>();
            new_rm->section = s;
            new_rm->length = d.length;
            new_rm->name = name.c_str();
            rm = new_rm.get();
          }
          cls->rm = rm;
          break;
        }
        case cdb::DSECT_VAR_CLASS: {
          if (!cls) {
            say("Invalid input CDB (found VAR_CLASS dsect before CLASS dsect).  Exiting....");
            return kExitVarBeforeClass;
          }
          uint16_t class_id = qk::get_le16(cls->section + cdb::kClsId);
          uint32_t n = qk::get_le32(s + cdb::kVcCount);
          uint8_t* ids = s + cdb::kVcHeadSize + qk::get_le32(s + cdb::kVcAreaSize);
          for (uint32_t k = 0; k < n; ++k) {
            // The upper half of each id is replaced by the class id: class 12 and 0x7777800a give
            // 0x000c800a. lookupClass must have stamped the class before.
            uint32_t v = qk::get_le32(ids + 4 * k);
            qk::put_le32(ids + 4 * k, (uint32_t(class_id) << 16) | (v & 0xFFFF));
          }
          cls->var_classes.push_back({s, d.length});
          cls->count += 1;
          cls->bytes += d.length;
          break;
        }
        case cdb::DSECT_CMMAP:
          if (cls && cls->cmmap) {
            say("Invalid input CDB (found duplicate CMMAP dsects).  Exiting....");
            return kExitTwoMaps;
          }
          if (!cls) {
            say("Invalid input CDB (found CMMAP dsect before CLASS dsect).  Exiting....");
            return kExitMapBeforeClass;
          }
          if (!rm) {
            say("Invalid input CDB (found CMMAP dsect before RSRC_MGR dsect).  Exiting....");
            return kExitMapBeforeMgr;
          }
          // Both ids come from sections seen earlier, hence the order class, manager, map. For a
          // shared manager the id is read from the first input's section, not from this one.
          qk::put_le16(s + cdb::kCmClassId, qk::get_le16(cls->section + cdb::kClsId));
          qk::put_le16(s + cdb::kCmRmId, qk::get_le16(rm->section + cdb::kRmId));
          rm->used = true;
          cls->cmmap = s;
          cls->cmmap_length = d.length;
          cls->count += 1;
          cls->bytes += d.length;
          break;
        default:
          break;
      }
    }
    if (!cls || !cls->cmmap) {
      say("Invalid input CDB (missing CMMAP dsect).  Exiting....");
      return kExitNoMapDsect;
    }
    classes.push_back(std::move(cls));
    if (new_rm) managers.push_back(std::move(new_rm));
    return 0;
  }
};

// Splits the input directory list at ":"; empty pieces name no directory.
std::vector<std::string> input_dirs(const char* list) {
  std::vector<std::string> out;
  std::string s = list;
  size_t start = 0;
  // After the last piece start is one past the end, which stops the loop. The list ":d1/::d2:"
  // yields d1 and d2.
  while (start <= s.size()) {
    size_t colon = s.find(':', start);
    if (colon == std::string::npos) colon = s.size();
    std::string piece = s.substr(start, colon - start);
    if (!piece.empty()) {
      if (piece.back() == '/') piece.pop_back();
      out.push_back(piece);
    }
    start = colon + 1;
  }
  return out;
}

}  // namespace

int catasm_main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    std::printf(
        "Usage: catasm [ClassIdMapFile]\n"
        "  Builds the class database from the class-definition files of the directories in\n"
        "  QOR_CATASM_INPUT_DIRECTORY into "
        "QOR_CATASM_OUTPUT_DIRECTORY/QOR_CATASM_OUTPUT_FILENAME;\n"
        "  the class id map is read from the file named, or from standard input.\n");
    return 0;
  }
  // 1. Input directories.
  const char* env_in = std::getenv("QOR_CATASM_INPUT_DIRECTORY");
  std::vector<std::string> dirs;
  try {
    dirs = input_dirs(env_in ? env_in : qk::path("/usr/sbin/talm/cfg/rmdefs").c_str());
  } catch (const std::bad_alloc&) {
    return kExitNoMemory;
  }
  size_t ndirs = dirs.size();

  // 2. Output path.
  const char* out_dir = std::getenv("QOR_CATASM_OUTPUT_DIRECTORY");
  const char* out_name = std::getenv("QOR_CATASM_OUTPUT_FILENAME");
  std::string out_path =
      std::string(out_dir ? out_dir : ".") + "/" + (out_name ? out_name : "assembled.cdb");

  // 3. Class id map.
  FILE* map_in = stdin;
  if (argc > 1) {
    map_in = std::fopen(argv[1], "r");
    if (!map_in) {
      say(std::string("Could not open class id map file (") + argv[1] + ").  Exiting....");
      return kExitMapOpen;
    }
  }
  std::unique_ptr<ClassId> map(parseClassIdMap(map_in));
  if (map_in != stdin) std::fclose(map_in);
  if (!map) {
    say("No class id map.  Exiting....");
    return kExitNoMap;
  }

  // 4. Candidates: every name whose only ".cdef" is at its end, first directory wins.
  Candidate* cands = nullptr;
  size_t ncands = 0, cap = 0;
  // Holds the addresses of cands and ncands, not their values, because the list moves as it grows;
  // a return below then frees what was filled so far.
  struct CandRelease {
    Candidate** c;
    size_t* n;
    ~CandRelease() {
      for (size_t i = 0; i < *n; ++i) std::free((*c)[i].name);
      std::free(*c);
    }
  } cand_release{&cands, &ncands};
  for (size_t di = 0; di < ndirs; ++di) {
    DIR* d = ::opendir(dirs[di].c_str());
    if (!d) continue;
    while (struct dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      size_t len = std::strlen(name);
      // strstr finds the first ".cdef", so y.cdef.cdef fails: the match ends at 6 while the name
      // ends at 11.
      const char* at = std::strstr(name, ".cdef");
      if (!at || at + 5 != name + len) continue;
      bool seen = false;
      // A name found in an earlier directory hides later ones even if that file turns out to be
      // invalid or not a regular file, as files are examined only in step 5.
      for (size_t k = 0; k < ncands && !seen; ++k) seen = std::strcmp(cands[k].name, name) == 0;
      if (seen) continue;
      if (ncands == cap) {
        void* grown = catasm_realloc(cands, (cap + 1024) * sizeof(Candidate));
        if (!grown) {
          ::closedir(d);
          return kExitNoMemory;
        }
        cands = static_cast<Candidate*>(grown);
        cap += 1024;
      }
      char* copy = static_cast<char*>(catasm_realloc(nullptr, len + 1));
      if (!copy) {
        ::closedir(d);
        return kExitNoMemory;
      }
      std::memcpy(copy, name, len + 1);
      cands[ncands++] = Candidate{copy, int(di)};
    }
    ::closedir(d);
  }
  if (ncands) std::qsort(cands, ncands, sizeof(Candidate), fname_cmp);

  // 5. Inputs in name order.
  std::vector<std::unique_ptr<VKMmap>> inputs;
  const uint8_t* first = nullptr;
  uint16_t max_class_id = 0;
  Assembler as;
  for (size_t k = 0; k < ncands; ++k) {
    std::string path = dirs[cands[k].dir] + "/" + cands[k].name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::unique_ptr<VKMmap> m;
    try {
      m = std::make_unique<VKMmap>(path.c_str(), VKMmap::kPrivate, 0);
    } catch (const VKMmap::Exception&) {
      say("Could not mmap file(" + path + ").  Exiting....");
      return kExitMmap;
    }
    size_t size = size_t(st.st_size) < m->totalBytes() ? size_t(st.st_size) : m->totalBytes();
    if (!cdbIsValid(m->base(), size, path)) continue;
    if (!lookupClass(m->base(), map.get(), &max_class_id)) {
      say("Skipping cdb(" + path + "):  not defined in class id map.");
      continue;
    }
    if (!first) first = m->base();
    int rc = as.processCdbMap(m->base());
    if (rc != 0) return rc;
    inputs.push_back(std::move(m));
  }

  // 6. Completeness.
  if (as.classes.empty()) {
    say("No input class dsects found.  Exiting....");
    return kExitNoClasses;
  }
  if (as.managers.empty()) {
    say("No input resource manager dsects found.  Exiting....");
    return kExitNoMgrs;
  }

  // 7. Size.
  uint64_t sections = as.managers.size();
  // Kept in 64 bits until it is known to fit the file's 32-bit offsets. Two managers and three
  // classes, one of them with a variable class, make 2 + 2 + 3 + 2 = 9 sections, so the data
  // starts at 80 + 9 * 16 = 224.
  uint64_t total = cdb::kHeaderSize;
  for (const auto& c : as.classes) {
    sections += c->count;
    total += c->bytes;
  }
  for (const auto& m : as.managers) total += m->length;
  total += cdb::kDsectSize * sections;
  if (total > UINT32_MAX) {
    say("Could not mmap file(" + out_path + ").  Exiting....");
    return kExitMmap;
  }

  // 8. Output, backed by the file before anything is stored into it.
  std::unique_ptr<VKMmap> out;
  try {
    out = std::make_unique<VKMmap>(out_path.c_str(), VKMmap::kShared, size_t(total));
    ptrdiff_t delta = 0;
    // Storing into mapped pages past the end of the file would raise SIGBUS, so the growth must
    // succeed first. A full disk or quota is told apart by errno.
    if (out->totalBytes() < total && out->increaseActualBytes(&delta, size_t(total)) != 0)
      throw VKMmap::Exception{errno == ENOSPC || errno == EDQUOT ? VKMmap::Exception::kNoSpace
                                                                 : VKMmap::Exception::kWriteFailed,
                              errno};
  } catch (const VKMmap::Exception& x) {
    say("Could not mmap file(" + out_path + ").  Exiting....");
    return x.code == VKMmap::Exception::kNoSpace ? kExitDiskFull : kExitMmap;
  }
  uint8_t* o = out->base();
  // Header fields not set below, such as the producer bytes, keep the first input's values.
  std::memcpy(o, first, cdb::kHeaderSize);
  qk::put_le32(o + cdb::kHdrDsectCount, uint32_t(sections));
  qk::put_le32(o + cdb::kHdrLength, uint32_t(total - 4));

  // 9. Sections: managers, then each class with its variable classes and its map.
  size_t desc = cdb::kHeaderSize;
  size_t data = cdb::kHeaderSize + cdb::kDsectSize * size_t(sections);
  // Writes one table entry and its bytes and moves both cursors on. The calls below must match
  // what step 7 counted; then desc ends where the data began and data ends at total.
  auto put = [&](uint32_t type, const uint8_t* src, uint32_t len) {
    qk::put_le32(o + desc + cdb::kDsType, type);
    qk::put_le32(o + desc + cdb::kDsOffset, uint32_t(data));
    qk::put_le32(o + desc + cdb::kDsLength, len);
    qk::put_le32(o + desc + cdb::kDsReserved, 0);
    std::memcpy(o + data, src, len);
    desc += cdb::kDsectSize;
    data += len;
  };
  for (const auto& m : as.managers) put(cdb::DSECT_RSRC_MGR, m->section, m->length);
  for (const auto& c : as.classes) {
    put(cdb::DSECT_CLASS, c->section, c->length);
    for (const auto& v : c->var_classes) put(cdb::DSECT_VAR_CLASS, v.first, v.second);
    put(cdb::DSECT_CMMAP, c->cmmap, c->cmmap_length);
  }

  // 10. Header completion and the checksum over the final bytes.
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  qk::put_le32(o + cdb::kHdrTimeSec, uint32_t(tv.tv_sec));
  qk::put_le32(o + cdb::kHdrTimeUsec, uint32_t(tv.tv_usec));
  qk::put_le32(o + cdb::kHdrVersion, 0);
  qk::put_le16(o + cdb::kHdrMaxRmId, as.rm_counter ? uint16_t(as.rm_counter - 1) : 0);
  qk::put_le16(o + cdb::kHdrMaxClassId, max_class_id);
  // Computed last, because it covers the counts and ids stored above.
  qk::put_le32(o + cdb::kHdrChecksum, cdb::database_checksum(o, size_t(total)));

  // 11. Flush, cut to the exact size.
  out.reset();
  VKMmap::TruncateTo(out_path.c_str(), size_t(total));
  return kExitOk;
}
