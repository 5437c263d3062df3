/*
 * Keeps a versioned set of registry tables and files in step between nodes by packing edits or
 * whole images into one byte buffer and writing such a buffer back in two steps. Edits pile up in
 * queue_ as packed entries, and getUpdates puts a header in front of them; bldChanges instead
 * reads the live tables and files. applyUpdates decodes and checks a buffer and keeps a copy in
 * held_. commitUpdates needs those same bytes, decodes them again, writes them inside one registry
 * transaction and then moves files into place. Versions live in a registry table, with key 0 for
 * the committed one.
 */
#include "platform/rmf/core/rm_verupd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "platform/sr/sr.h"
#include "platform/sr/sr_internal.h"

namespace talm_rmf {

namespace {

// The codec writes the low byte first, so 0x56564b51 goes out as 51 4b 56 56 and reads "QKVV" in a
// dump; 0x43564b51 gives "QKVC" the same way.
constexpr uint32_t kVersionsMagic = 0x5656'4b51;  // "QKVV"
constexpr uint32_t kChangesMagic = 0x4356'4b51;   // "QKVC"
constexpr uint32_t kKindImages = 1, kKindChanges = 2;
enum : uint8_t { kFormTables = 0, kFormFile = 1, kFormNoFile = 2 };
// These numbers are part of the packed form, and their order matters: decode_changes reads a
// resource handle for ops up to kOpDelete and refuses anything outside kOpAdd to kOpFile.
enum : uint8_t { kOpAdd = 1, kOpChange = 2, kOpDelete = 3, kOpClass = 4, kOpFile = 5 };
constexpr const char* kVersionsTable = "/RMVerUpd/Versions";
// A table of no rows that is never replaced: the handle a commit's one transaction is held on.
constexpr const char* kCommitTable = "/RMVerUpd/Commit";
constexpr uint32_t kMaxItems = 1u << 20;  // bound on any count read from a packed form

[[noreturn]] void fail(const char* fn, int line, const char* call, int err) {
  throw RMOperError(fn, line, __FILE__, call, err);
}

void check_sr(int rc, const char* fn, const char* call) {
  if (rc != SR_OK) fail(fn, __LINE__, call, rc);
}

void put_text(qk::Writer& w, const std::string& s) {
  w.le32(uint32_t(s.size()));
  w.str(s);
}
bool get_text(qk::Reader& r, std::string& s) {
  uint32_t n;
  std::span<const uint8_t> v;
  if (!r.le32(n) || !r.view(n, v)) return false;
  // The view points into the packed buffer, so the bytes are copied out here and the string may
  // outlive that buffer.
  s.assign(reinterpret_cast<const char*>(v.data()), v.size());
  return true;
}

void put_handle(qk::Writer& w, const qk_resource_handle_t& h) {
  qk_value_t v;
  v.val_uint64 = 0;
  v.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(&h);
  sr::encode_value(w, QK_RSRC_HANDLE_PTR, v);
}

// A decoded value that frees itself.
struct Value {
  // QK_UNKNOWN means there is nothing to free. The type is set only once v holds a finished value,
  // since the destructor passes both to cu_free_value_1.
  qk_data_type_t type = QK_UNKNOWN;
  qk_value_t v{};
  Value() { v.val_uint64 = 0; }
  Value(const Value&) = delete;
  // The value may hold a pointer, which is copied as it is; resetting the source's type keeps the
  // same memory from being freed twice when vectors of values grow or are moved.
  Value(Value&& o) noexcept : type(o.type), v(o.v) { o.type = QK_UNKNOWN; }
  ~Value() {
    if (type != QK_UNKNOWN) cu_free_value_1(type, &v);
  }
};
bool get_value(qk::Reader& r, qk_data_type_t type, Value& out) {
  bool nomem = false;
  if (!sr::column_type_ok(type)) return false;
  if (!sr::decode_value(r, type, &out.v, &nomem)) {
    // Running out of memory is thrown rather than returned, so that it is not mistaken for a
    // damaged buffer, which is what false means to the callers.
    if (nomem) throw std::bad_alloc();
    return false;
  }
  out.type = type;
  return true;
}

void hand_out(std::vector<uint8_t>&& b, void** data, unsigned* length) {
  // The memory comes from malloc because the receiver releases it with free(). An empty buffer
  // still asks for one byte, as malloc(0) may return null and would look like a failure.
  void* p = std::malloc(b.empty() ? 1 : b.size());
  if (!p) throw std::bad_alloc();
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  *data = p;
  *length = unsigned(b.size());
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  // For an empty file this inserts nothing and sets the fail bit of s, which is not looked at: the
  // result is an empty string with true, so an empty file stays distinct from an absent one.
  s << f.rdbuf();
  *out = s.str();
  return true;
}

// Writes `content` beside `path` (flushed) and gives that file's name; rename it into place.
std::string stage_file(const std::string& path, const std::string& content) {
  const char* fn = "RMVerUpd::commitUpdates";
  // The temporary name lies in the same directory as the target, so the later rename stays within
  // one file system and replaces the target in one step. O_TRUNC below discards what an
  // interrupted commit may have left under this name.
  std::string tmp = path + ".verupd";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(fn, __LINE__, "open", errno);
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked for, so the loop goes on from what is done. With 10
    // bytes to write and 4 taken, the next call starts at offset 4 and asks for 6.
    ssize_t k = ::write(fd, content.data() + done, content.size() - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // errno is saved before close and unlink, which may overwrite it. A write that returns 0
      // need not set it, so EIO stands in for a zero code.
      int e = errno ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail(fn, __LINE__, "write", e);
    }
    done += size_t(k);
  }
  // A flush that fails is the commit's failure, never taken as written.
  if (::fdatasync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(fn, __LINE__, "fdatasync", e);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail(fn, __LINE__, "close", e);
  }
  return tmp;
}

// The entries of the directories of `paths` made durable: a file renamed into place or removed
// stays so after a crash, as the registry's commit does.
void sync_dirs(const std::vector<std::string>& paths) {
  const char* fn = "RMVerUpd::commitUpdates";
  std::vector<std::string> dirs;
  for (const std::string& p : paths) {
    // "/etc/a.conf" gives "/etc", while "/a.conf" gives an empty text, which the next line turns
    // into "/". Each directory is flushed once, however many of its files changed.
    std::string d = p.substr(0, p.rfind('/'));
    if (d.empty()) d = "/";
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  }
  for (const std::string& d : dirs) {
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) continue;  // a removal where there was nothing
    if (fd < 0) fail(fn, __LINE__, "open", errno);
    int rc = ::fsync(fd);
    int e = errno;
    ::close(fd);
    if (rc != 0) fail(fn, __LINE__, "fsync", e);
  }
}

// ---- table images ------------------------------------------------------------------------------
struct ColumnImage {
  std::string name;
  qk_data_type_t type;
  int32_t qualifier;
  Value def;
};
// A decoded table that owns all its values. Each row holds one value per entry of cols, in the
// same order, and write_table relies on that pairing.
struct TableImage {
  std::string path;
  std::vector<ColumnImage> cols;
  std::vector<std::vector<Value>> rows;
};

// Appends the image of table `path` of `tree`; false when the table does not exist.
bool put_table(qk::Writer& w, sr_tree_handle tree, const std::string& path) {
  const char* fn = "RMVerUpd::bldChanges";
  sr_table_handle t = 0;
  int rc = sr_open_table(tree, path.c_str(), SR_MODE_READ, &t);
  // Nothing has been written to w at this point, so a missing table leaves the buffer as it was
  // and bldChanges simply does not count it.
  if (rc == SR_ENOTABLE || rc == SR_ENOENT) return false;
  check_sr(rc, fn, "sr_open_table");
  sr_table_metadata_t* md = nullptr;
  rc = sr_get_table_metadata(t, 1, &md);
  if (rc != SR_OK) {
    sr_close_table(t);
    fail(fn, __LINE__, "sr_get_table_metadata", rc);
  }
  std::vector<const char*> names;
  std::vector<qk_data_type_t> types;
  put_text(w, path);
  // Column 0 is left out of the image, so the loop starts at 1 and the count is one less: a table
  // of 4 columns is written as 3, followed by their definitions.
  w.le32(md->column_count - 1);
  for (uint32_t c = 1; c < md->column_count; ++c) {
    const sr_column_definition_t& d = md->columns[c];
    put_text(w, d.name);
    w.le32(uint32_t(d.data_type));
    w.le32(uint32_t(d.qualifier));
    sr::encode_value(w, d.data_type, d.default_value);
    // The name pointers belong to md, so the metadata has to stay allocated until the last row has
    // been read with them.
    names.push_back(d.name);
    types.push_back(d.data_type);
  }
  w.le32(md->row_count);
  std::vector<qk_value_t> vals(names.size());
  for (uint32_t row = 0; row < md->row_count; ++row) {
    rc = sr_get_fields_by_index(t, row, names.data(), uint32_t(names.size()), vals.data(), nullptr);
    if (rc != SR_OK) {
      sr_free_table_metadata(md);
      sr_close_table(t);
      fail(fn, __LINE__, "sr_get_fields_by_index", rc);
    }
    for (size_t c = 0; c < names.size(); ++c) {
      sr::encode_value(w, types[c], vals[c]);
      // The value read for this row is released as soon as it is encoded; vals is then filled anew
      // for the next row.
      cu_free_value_1(types[c], &vals[c]);
    }
  }
  sr_free_table_metadata(md);
  sr_close_table(t);
  return true;
}

// Reads back what put_table wrote. The columns have to come first, because the row values carry no
// type of their own and are decoded with the types in t.cols. On false t may be half filled; its
// values free themselves when the caller drops it.
bool get_table(qk::Reader& r, TableImage& t) {
  uint32_t nc, nr;
  if (!get_text(r, t.path) || t.path.empty() || t.path[0] != '/' || !r.le32(nc) || nc > kMaxItems)
    return false;
  for (uint32_t c = 0; c < nc; ++c) {
    ColumnImage col;
    uint32_t type, qual;
    if (!get_text(r, col.name) || !r.le32(type) || !r.le32(qual)) return false;
    col.type = qk_data_type_t(type);
    col.qualifier = int32_t(qual);
    if (!get_value(r, col.type, col.def)) return false;
    t.cols.push_back(std::move(col));
  }
  // With no columns a row takes no bytes, so the end of the buffer would not stop the loop below;
  // the bound on nr does.
  if (!r.le32(nr) || nr > kMaxItems) return false;
  for (uint32_t row = 0; row < nr; ++row) {
    std::vector<Value> vals(nc);
    for (uint32_t c = 0; c < nc; ++c)
      if (!get_value(r, t.cols[c].type, vals[c])) return false;
    t.rows.push_back(std::move(vals));
  }
  return true;
}

// Replaces table t.path of `tree` by the image.
void write_table(sr_tree_handle tree, const TableImage& t) {
  const char* fn = "RMVerUpd::commitUpdates";
  // The old table is dropped and made anew rather than edited, so no row or column of it survives.
  // A table that does not exist yet is the normal case for a first image, so those two codes pass.
  int rc = sr_delete_table(tree, t.path.c_str());
  if (rc != SR_OK && rc != SR_ENOTABLE && rc != SR_ENOENT)
    fail(fn, __LINE__, "sr_delete_table", rc);
  std::string dir = t.path.substr(0, t.path.rfind('/'));
  if (!dir.empty())
    check_sr(sr_create_directory(tree, dir.c_str(), 1, 1), fn, "sr_create_directory");
  std::vector<sr_column_definition_t> defs(t.cols.size());
  for (size_t c = 0; c < t.cols.size(); ++c) {
    defs[c] = {};
    // The definitions borrow the names and default values from t, which therefore has to stay
    // unchanged until the table has been created.
    defs[c].name = const_cast<char*>(t.cols[c].name.c_str());
    defs[c].data_type = t.cols[c].type;
    defs[c].qualifier = t.cols[c].qualifier;
    defs[c].default_value = t.cols[c].def.v;
  }
  sr_table_handle h = 0;
  check_sr(sr_create_table(tree, t.path.c_str(), defs.data(), uint32_t(defs.size()), &h), fn,
           "sr_create_table");
  std::vector<const char*> names;
  std::vector<qk_data_type_t> types;
  for (const ColumnImage& c : t.cols) {
    names.push_back(c.name.c_str());
    types.push_back(c.type);
  }
  for (const std::vector<Value>& row : t.rows) {
    std::vector<const qk_value_t*> vp;
    for (const Value& v : row) vp.push_back(&v.v);
    rc = sr_add_row(h, names.data(), vp.data(), types.data(), uint32_t(names.size()));
    if (rc != SR_OK) {
      sr_close_table(h);
      fail(fn, __LINE__, "sr_add_row", rc);
    }
  }
  sr_close_table(h);
}

// ---- decoded change sets -----------------------------------------------------------------------
struct Change {
  uint32_t object = 0;
  uint8_t op = 0;
  uint64_t version = 0;  // images
  uint8_t form = 0;      // images
  std::vector<TableImage> tables;
  // These two are filled for file entries only. An empty file text with filePresent set means an
  // empty file, and with it unset that the file is to be removed.
  bool filePresent = false;
  std::string file;
  qk_resource_handle_t handle{};
  // names[i] belongs to values[i]; both stay empty for deletions and file entries.
  std::vector<std::string> names;
  std::vector<Value> values;
};
struct ChangeSet {
  uint32_t kind = 0;
  uint64_t base = 0, version = 0;
  std::vector<Change> changes;
};

// Parses either kind of change set without looking at the configuration; whether the objects exist
// and fit is left to applyUpdates. On false cs may be partly filled and must not be used.
bool decode_changes(const void* data, unsigned length, ChangeSet& cs) {
  if (data == nullptr) return false;
  qk::Reader r(data, length);
  uint32_t magic, n;
  if (!r.le32(magic) || magic != kChangesMagic || !r.le32(cs.kind) ||
      (cs.kind != kKindImages && cs.kind != kKindChanges) || !r.le64(cs.base) ||
      !r.le64(cs.version) || !r.le32(n) || n > kMaxItems)
    return false;
  for (uint32_t i = 0; i < n; ++i) {
    Change c;
    if (!r.le32(c.object)) return false;
    if (cs.kind == kKindImages) {
      if (!r.le64(c.version) || !r.u8(c.form)) return false;
      if (c.form == kFormTables) {
        uint32_t nt;
        if (!r.le32(nt) || nt > 16) return false;
        for (uint32_t k = 0; k < nt; ++k) {
          TableImage t;
          if (!get_table(r, t)) return false;
          c.tables.push_back(std::move(t));
        }
      } else if (c.form == kFormFile) {
        // For images the form alone tells presence, and an absent file has no bytes after it. A
        // queued file entry differs: it has a flag and then a length even when absent.
        c.filePresent = true;
        if (!get_text(r, c.file)) return false;
      } else if (c.form != kFormNoFile) {
        return false;
      }
    } else {
      if (!r.u8(c.op) || c.op < kOpAdd || c.op > kOpFile) return false;
      if (c.op <= kOpDelete) {
        Value h;
        if (!get_value(r, QK_RSRC_HANDLE_PTR, h) || h.v.ptr_rsrc_handle == nullptr) return false;
        // The handle is copied by value because h frees the decoded one at the end of this block.
        c.handle = *h.v.ptr_rsrc_handle;
      }
      if (c.op == kOpAdd || c.op == kOpChange || c.op == kOpClass) {
        uint32_t nv;
        if (!r.le32(nv) || nv > 4096) return false;
        for (uint32_t k = 0; k < nv; ++k) {
          std::string name;
          uint32_t type;
          Value v;
          if (!get_text(r, name) || name.empty() || !r.le32(type) ||
              !get_value(r, qk_data_type_t(type), v))
            return false;
          c.names.push_back(std::move(name));
          c.values.push_back(std::move(v));
        }
      }
      if (c.op == kOpFile) {
        uint8_t present;
        if (!r.u8(present) || present > 1 || !get_text(r, c.file)) return false;
        c.filePresent = present == 1;
      }
    }
    cs.changes.push_back(std::move(c));
  }
  // Bytes left over after the last entry make the whole set invalid, so a wrong count cannot pass
  // unnoticed.
  return r.left() == 0;
}

}  // namespace

RMVerUpd::RMVerUpd(const RMVerObject* objects, unsigned count, RMRmcp* rmcp, const char* id, void*)
    : objects_(objects), count_(count), rmcp_(rmcp), id_(id ? id : "") {
  const char* fn = "RMVerUpd::RMVerUpd";
  // The id names a directory: nothing that could leave /var/qk.
  if (id_.empty() || id_ == "." || id_ == ".." || id_.find('/') != std::string::npos ||
      (count && objects == nullptr))
    fail(fn, __LINE__, "id", EINVAL);
  for (unsigned i = 0; i < count_; ++i) {
    const RMVerObject& o = objects_[i];
    // Number 0 is refused because the versions table uses that key for the committed version of
    // the whole configuration.
    if (o.number == 0 || o.object == nullptr ||
        (o.kind != RM_VEROBJ_CLASS && o.kind != RM_VEROBJ_FILE))
      fail(fn, __LINE__, "objects", EINVAL);
    // A number may occur once only: object() returns the first match, and the versions are keyed
    // by number, so a second entry could not be told apart.
    for (unsigned k = 0; k < i; ++k)
      if (objects_[k].number == o.number) fail(fn, __LINE__, "objects", EINVAL);
  }
  tree_.reset(new RMTree(("/var/qk/" + id_ + "/registry/local_tree").c_str()));
}

RMVerUpd::~RMVerUpd() { clearUpdates(); }

// Kind 0 matches either kind; it is free for this because the constructor admits only the class
// and file kinds. Returns null for an unknown number.
const RMVerObject* RMVerUpd::object(unsigned number, uint32_t kind) const {
  for (unsigned i = 0; i < count_; ++i)
    if (objects_[i].number == number && (kind == 0 || objects_[i].kind == kind))
      return &objects_[i];
  return nullptr;
}

std::string RMVerUpd::filePath(const RMVerObject* o) const {
  std::string p = static_cast<const char*>(o->object);
  for (size_t at; (at = p.find("%1$s")) != std::string::npos;) p.replace(at, 4, id_);
  return qk::path(p);
}

std::string RMVerUpd::basePath(const RMVerObject* o) const {
  std::string name = static_cast<const char*>(o->object);
  // Only the part after the first dot counts: "ZOV.PeerNode" and "PeerNode" both give
  // "/ZOV/PeerNode". The callers append "/Class" or "/Resources".
  size_t dot = name.find('.');
  return "/ZOV/" + (dot == std::string::npos ? name : name.substr(dot + 1));
}

void RMVerUpd::readVersions(std::map<uint32_t, uint64_t>* versions) {
  const char* fn = "RMVerUpd::getVersions";
  versions->clear();
  sr_table_handle t = 0;
  int rc = sr_open_table(tree_->handle(), kVersionsTable, SR_MODE_READ, &t);
  // Before the first commit there is no versions table. The map stays empty then, and the callers
  // take a missing entry as version 0.
  if (rc == SR_ENOTABLE || rc == SR_ENOENT) return;
  check_sr(rc, fn, "sr_open_table");
  sr_table_metadata_t* md = nullptr;
  rc = sr_get_table_metadata(t, 1, &md);
  uint32_t rows = rc == SR_OK ? md->row_count : 0;
  if (md) sr_free_table_metadata(md);
  const char* names[] = {"Object", "Version"};
  // A failed read ends the loop with rc kept, so the table is closed before check_sr throws.
  for (uint32_t row = 0; rc == SR_OK && row < rows; ++row) {
    qk_value_t v[2];
    rc = sr_get_fields_by_index(t, row, names, 2, v, nullptr);
    if (rc == SR_OK) (*versions)[v[0].val_uint32] = v[1].val_uint64;
  }
  sr_close_table(t);
  check_sr(rc, fn, "sr_get_fields_by_index");
}

// Rebuilds the whole table from the map, so callers first read all versions and then change some
// of them; an entry missing from the map is lost. The map's unique keys also satisfy the key
// column. commitUpdates calls this inside its transaction, so the versions change together with
// the tables.
void RMVerUpd::writeVersions(const std::map<uint32_t, uint64_t>& versions) {
  TableImage t;
  t.path = kVersionsTable;
  t.cols.push_back({"Object", QK_UINT32, SR_QUAL_PK, {}});
  t.cols.push_back({"Version", QK_UINT64, SR_QUAL_ST, {}});
  for (auto& c : t.cols) {
    c.def.type = c.type;
    c.def.v.val_uint64 = 0;
  }
  for (auto [obj, ver] : versions) {
    std::vector<Value> row(2);
    row[0].type = QK_UINT32;
    row[0].v.val_uint32 = obj;
    row[1].type = QK_UINT64;
    row[1].v.val_uint64 = ver;
    t.rows.push_back(std::move(row));
  }
  write_table(tree_->handle(), t);
}

uint64_t RMVerUpd::getCommittedVersion() {
  std::map<uint32_t, uint64_t> v;
  readVersions(&v);
  auto it = v.find(0);
  return it == v.end() ? 0 : it->second;
}

void RMVerUpd::getVersions(void** data, unsigned* length) {
  std::map<uint32_t, uint64_t> v;
  readVersions(&v);
  // emplace adds the entry only when key 0 is absent, so a new node still reports the committed
  // version: one entry of 0, which makes 4 + 4 + 12 = 20 bytes.
  v.emplace(0, 0);
  qk::Writer w;
  w.le32(kVersionsMagic);
  w.le32(uint32_t(v.size()));
  for (auto [obj, ver] : v) {
    w.le32(obj);
    w.le64(ver);
  }
  hand_out(w.take(), data, length);
}

// Checks and packs one edit in the layout decode_changes reads for queued changes. The entry joins
// the queue at the very end, so a refused value leaves the queue as it was. Class changes carry no
// handle and deletions no value count.
void RMVerUpd::queueValues(uint8_t op, unsigned obj, const qk_resource_handle_t* handle,
                           const RMColumn* values, unsigned n) {
  const char* fn = "RMVerUpd::queue";
  if (object(obj, RM_VEROBJ_CLASS) == nullptr || (op != kOpClass && handle == nullptr) ||
      (n && values == nullptr))
    fail(fn, __LINE__, "object", EINVAL);
  qk::Writer w;
  w.le32(obj);
  w.u8(op);
  if (op != kOpClass) put_handle(w, *handle);
  if (op != kOpDelete) {
    w.le32(n);
    for (unsigned i = 0; i < n; ++i) {
      if (values[i].name == nullptr || !*values[i].name || !sr::column_type_ok(values[i].type) ||
          sr::check_value(values[i].type, values[i].value) != 0)
        fail(fn, __LINE__, "values", EINVAL);
      put_text(w, values[i].name);
      w.le32(uint32_t(values[i].type));
      sr::encode_value(w, values[i].type, values[i].value);
    }
  }
  queue_.push_back(w.take());
}

int RMVerUpd::addResource(unsigned obj, const qk_resource_handle_t* handle, const RMColumn* values,
                          unsigned n, void*) {
  queueValues(kOpAdd, obj, handle, values, n);
  return 0;
}
int RMVerUpd::chgResource(unsigned obj, const qk_resource_handle_t* handle, const RMColumn* values,
                          unsigned n, void*) {
  queueValues(kOpChange, obj, handle, values, n);
  return 0;
}
int RMVerUpd::delResource(unsigned obj, const qk_resource_handle_t* handle, void*) {
  queueValues(kOpDelete, obj, handle, nullptr, 0);
  return 0;
}
int RMVerUpd::chgClass(unsigned obj, const RMColumn* values, unsigned n, void*) {
  queueValues(kOpClass, obj, nullptr, values, n);
  return 0;
}
int RMVerUpd::replaceFile(unsigned obj, const char* path, void*) {
  if (object(obj, RM_VEROBJ_FILE) == nullptr || path == nullptr)
    fail("RMVerUpd::replaceFile", __LINE__, "object", EINVAL);
  std::string content;
  bool present = read_file(path, &content);
  qk::Writer w;
  w.le32(obj);
  w.u8(kOpFile);
  w.u8(present ? 1 : 0);
  // The content is written even when the file is absent, as a length of 0, because the decoder
  // expects the length after the flag in both cases.
  put_text(w, content);
  queue_.push_back(w.take());
  return 0;
}

void RMVerUpd::getUpdates(void** data, unsigned* length) {
  uint64_t base = getCommittedVersion();
  qk::Writer w;
  w.le32(kChangesMagic);
  w.le32(kKindChanges);
  w.le64(base);
  // With 7 committed the set says base 7 and new version 8. If two sets are built on 7 and one is
  // committed, the other no longer matches and applyUpdates refuses it with ESTALE. The queue is
  // kept until clearUpdates.
  w.le64(base + 1);
  w.le32(uint32_t(queue_.size()));
  for (const auto& e : queue_) w.bytes(e.data(), e.size());
  hand_out(w.take(), data, length);
}

void RMVerUpd::clearUpdates() { queue_.clear(); }

void RMVerUpd::bldChanges(const void* versions, unsigned versionsLength, void** data,
                          unsigned* length) {
  const char* fn = "RMVerUpd::bldChanges";
  std::map<uint32_t, uint64_t> theirs;
  bool all = versions == nullptr;
  if (!all) {
    qk::Reader r(versions, versionsLength);
    uint32_t magic, n;
    if (!r.le32(magic) || magic != kVersionsMagic || !r.le32(n) || n > kMaxItems)
      fail(fn, __LINE__, "versions", EINVAL);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t obj;
      uint64_t ver;
      if (!r.le32(obj) || !r.le64(ver)) fail(fn, __LINE__, "versions", EINVAL);
      theirs[obj] = ver;
    }
    if (r.left() != 0) fail(fn, __LINE__, "versions", EINVAL);
  }
  std::map<uint32_t, uint64_t> mine;
  readVersions(&mine);
  uint64_t committed = mine.count(0) ? mine[0] : 0;
  std::vector<const RMVerObject*> send;
  for (unsigned i = 0; i < count_; ++i) {
    const RMVerObject& o = objects_[i];
    uint64_t my = mine.count(o.number) ? mine[o.number] : 0;
    auto it = theirs.find(o.number);
    // An object goes out when the receiver's list lacks it, even at version 0 here, or when ours
    // is higher: 6 against 5 is sent, 5 against 5 is not. The receiver's entry for 0 plays no
    // part, as no object has that number.
    if (all || it == theirs.end() || my > it->second) send.push_back(&o);
  }
  qk::Writer w;
  w.le32(kChangesMagic);
  w.le32(kKindImages);
  // Images replace objects whole and follow no earlier version, so the base is 0 and applyUpdates
  // does not compare it.
  w.le64(0);
  w.le64(committed);
  w.le32(uint32_t(send.size()));
  for (const RMVerObject* o : send) {
    w.le32(o->number);
    w.le64(mine.count(o->number) ? mine[o->number] : 0);
    if (o->kind == RM_VEROBJ_FILE) {
      std::string content;
      bool present = read_file(filePath(o), &content);
      w.u8(present ? kFormFile : kFormNoFile);
      if (present) put_text(w, content);
      continue;
    }
    w.u8(kFormTables);
    // How many of the two tables exist is known only after trying them, so a 0 is written here and
    // overwritten with the real count after the loop.
    size_t countAt = w.size();
    w.le32(0);
    uint32_t n = 0;
    for (const char* sub : {"/Class", "/Resources"})
      if (put_table(w, tree_->handle(), basePath(o) + sub)) ++n;
    qk::put_le32(w.at(countAt), n);
  }
  hand_out(w.take(), data, length);
}

void RMVerUpd::applyUpdates(const void* data, unsigned length) {
  const char* fn = "RMVerUpd::applyUpdates";
  // An earlier held set is dropped before any check, and held_ is filled only as the last step, so
  // a refusal leaves nothing to commit.
  held_.clear();
  ChangeSet cs;
  if (!decode_changes(data, length, cs)) fail(fn, __LINE__, "change set", EINVAL);
  for (const Change& c : cs.changes) {
    const RMVerObject* o = object(c.object, 0);
    if (o == nullptr) fail(fn, __LINE__, "object", EINVAL);
    bool file = cs.kind == kKindImages ? c.form != kFormTables : c.op == kOpFile;
    // An entry must fit the object's kind, tables for a class and content for a file.
    // commitUpdates relies on this and on the lookup above: it uses the object without checking it
    // again.
    if ((o->kind == RM_VEROBJ_FILE) != file) fail(fn, __LINE__, "object", EINVAL);
    if (!file && cs.kind == kKindImages)
      for (const TableImage& t : c.tables) {
        // An image may name only the two tables of its own object, so an entry for one class
        // cannot replace the tables of another.
        if (t.path != basePath(o) + "/Class" && t.path != basePath(o) + "/Resources")
          fail(fn, __LINE__, "table", EINVAL);
        // A table the registry would refuse is refused here, before commitUpdates has
        // replaced anything: one key column, ordinary or key qualifiers, user column names.
        int keys = 0;
        for (const ColumnImage& col : t.cols) {
          if (col.qualifier == SR_QUAL_PK) ++keys;
          if ((col.qualifier != SR_QUAL_ST && col.qualifier != SR_QUAL_PK) || col.name.empty() ||
              col.name.compare(0, 2, "__") == 0)
            fail(fn, __LINE__, "table", EINVAL);
        }
        if (keys != 1) fail(fn, __LINE__, "table", EINVAL);
      }
  }
  if (cs.kind == kKindChanges && cs.base != getCommittedVersion())
    fail(fn, __LINE__, "version", ESTALE);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  held_.assign(p, p + length);
}

void RMVerUpd::commitUpdates(const void* data, unsigned length) {
  const char* fn = "RMVerUpd::commitUpdates";
  // An empty held_ means nothing was applied: an accepted set has at least its 28-byte header. The
  // byte comparison ties the commit to exactly what was checked.
  if (data == nullptr || held_.empty() || length != held_.size() ||
      std::memcmp(data, held_.data(), length) != 0)
    fail(fn, __LINE__, "applyUpdates", EINVAL);
  ChangeSet cs;
  if (!decode_changes(held_.data(), unsigned(held_.size()), cs))
    fail(fn, __LINE__, "change set", EINVAL);
  std::map<uint32_t, uint64_t> versions;
  readVersions(&versions);
  // Every table and the versions change in one registry transaction, and the files are put in
  // place only once it is in: a change set that fails half-way (a row the registry refuses, a
  // full disk) leaves the configuration as it was.
  sr_table_handle anchor = 0;
  int rc = sr_open_table(tree_->handle(), kCommitTable, SR_MODE_CHANGE, &anchor);
  // The first commit creates the table. This comes ahead of the transaction because
  // sr_begin_changes needs the open handle, so the table remains even if the commit is then
  // aborted.
  if (rc == SR_ENOTABLE || rc == SR_ENOENT) {
    check_sr(sr_create_directory(tree_->handle(), "/RMVerUpd", 1, 1), fn, "sr_create_directory");
    sr_column_definition_t col{};
    col.name = const_cast<char*>("Serial");
    col.data_type = QK_UINT32;
    col.qualifier = SR_QUAL_PK;
    rc = sr_create_table(tree_->handle(), kCommitTable, &col, 1, &anchor);
  }
  check_sr(rc, fn, "sr_open_table");
  rc = sr_begin_changes(anchor);
  if (rc != SR_OK) {
    sr_close_table(anchor);
    fail(fn, __LINE__, "sr_begin_changes", rc);
  }
  std::vector<std::pair<std::string, std::string>> staged;  // written beside, final path
  std::vector<std::string> removed;
  // New content is written to disk now, so a full disk shows up while the registry can still be
  // rolled back. Removals are only noted, since an unlinked file could not be restored.
  auto file = [&](const RMVerObject* o, const Change& c) {
    std::string path = filePath(o);
    if (c.filePresent)
      staged.emplace_back(stage_file(path, c.file), path);
    else
      removed.push_back(path);
  };
  try {
    for (const Change& c : cs.changes) {
      const RMVerObject* o = object(c.object, 0);
      if (cs.kind == kKindImages) {
        if (o->kind == RM_VEROBJ_FILE) {
          file(o, c);
        } else {
          // An image holds only the tables the sender has: the others go.
          for (const char* sub : {"/Class", "/Resources"}) {
            std::string path = basePath(o) + sub;
            bool sent = false;
            for (const TableImage& t : c.tables) sent |= t.path == path;
            if (!sent) sr_delete_table(tree_->handle(), path.c_str());
          }
          for (const TableImage& t : c.tables) write_table(tree_->handle(), t);
        }
        // Each object of an image set takes the version the sender had for it, unlike queued
        // changes, which give the set's new version to the objects they touch.
        versions[c.object] = c.version;
        continue;
      }
      if (c.op == kOpFile) {
        file(o, c);
      } else {
        std::vector<RMColumn> cols;
        // The columns point at names and values owned by c, which outlives their use here.
        for (size_t i = 0; i < c.names.size(); ++i)
          cols.push_back({c.names[i].c_str(), c.values[i].type, c.values[i].v});
        std::string path = basePath(o) + (c.op == kOpClass ? "/Class" : "/Resources");
        RMBaseTable* t = tree_->openServerTable(path.c_str(), SR_MODE_CHANGE);
        try {
          if (c.op == kOpAdd) {
            qk_value_t hv;
            hv.val_uint64 = 0;
            hv.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(&c.handle);
            bool hasHandle = false;
            // The new row needs its handle for later changes and deletions to find it. It is added
            // from the entry unless the caller already passed a "ResourceHandle" value, which
            // would otherwise appear twice.
            for (const RMColumn& col : cols)
              hasHandle |= std::strcmp(col.name, "ResourceHandle") == 0;
            if (!hasHandle) cols.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
            t->addRow(cols.data(), unsigned(cols.size()));
          } else if (c.op == kOpChange) {
            t->setValuesByKey(&c.handle, cols.data(), unsigned(cols.size()));
          } else if (c.op == kOpDelete) {
            t->deleteRows("ResourceHandle == $RH", &c.handle);
          } else {
            t->setRowValues(0, cols.data(), unsigned(cols.size()));
          }
        } catch (...) {
          // The table is closed before the exception goes on to the outer handler, which aborts
          // the transaction.
          tree_->closeTable(t);
          throw;
        }
        tree_->closeTable(t);
      }
      versions[c.object] = cs.version;
    }
    uint64_t& committed = versions[0];
    // The committed version only rises: with 9 here, an image set of version 7 leaves it at 9 and
    // one of 12 makes it 12.
    if (cs.version > committed) committed = cs.version;
    writeVersions(versions);
    rc = sr_commit_changes(anchor);
    if (rc != SR_OK) fail(fn, __LINE__, "sr_commit_changes", rc);
  } catch (...) {
    sr_abort_changes(anchor);
    sr_close_table(anchor);
    // Staged files are still under their temporary names, so removing them leaves the real files
    // untouched. A file whose staging failed is not in this list, as stage_file removes its own.
    for (auto& [tmp, path] : staged) ::unlink(tmp.c_str());
    throw;
  }
  sr_close_table(anchor);
  for (auto& [tmp, path] : staged)
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      fail(fn, __LINE__, "rename", e);
    }
  std::vector<std::string> touched = removed;
  for (const std::string& path : removed) ::unlink(path.c_str());
  for (auto& [tmp, path] : staged) touched.push_back(path);
  // The set is dropped before the directories are flushed: if that flush throws, the tables and
  // files are already written and the same set cannot be committed a second time.
  held_.clear();
  sync_dirs(touched);
}

uint64_t RMVerUpd::getObjectVersion(unsigned object) {
  std::map<uint32_t, uint64_t> v;
  readVersions(&v);
  auto it = v.find(object);
  return it == v.end() ? 0 : it->second;
}

// The arguments are ignored: whatever is held is dropped. Queued edits stay in queue_, which only
// clearUpdates empties.
void RMVerUpd::abortUpdates(const void*, unsigned) { held_.clear(); }

}  // namespace talm_rmf
