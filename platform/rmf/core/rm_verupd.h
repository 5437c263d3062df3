// The configuration update object: one versioned, replicated configuration made of registry
// tables of resource classes and of files, kept in its own registry tree.
//
// Each object carries a 64-bit version; the configuration as a whole has a committed version
// (the highest committed so far). Changes are queued (addResource ... replaceFile), packed
// (getUpdates) and sent to every member, which applies (applyUpdates: checks and holds them)
// and then commits (commitUpdates: writes them and raises the versions) or aborts them. A node
// that lacks versions receives whole images of the objects it lacks (bldChanges over its
// getVersions), applied and committed the same way.
//
// Packed forms (all little-endian, written through the codec):
//   versions:   u32 magic "QKVV", u32 n, n x {u32 object, u64 version}; object 0 is the
//               committed version of the whole configuration.
//   change set: u32 magic "QKVC", u32 kind (1 images, 2 queued changes), u64 base version
//               (kind 2: the committed version the changes follow), u64 new version, u32 n,
//               n entries. An image entry: u32 object, u64 version, u8 form (0 tables, 1 file
//               present, 2 file absent), then the tables (u32 count; per table its path, its
//               columns {name, u32 type, u32 qualifier, default}, u32 rows, each row's values)
//               or the file's bytes (u32 length, bytes). A change entry: u32 object, u8 op
//               (1 add, 2 change, 3 delete resource, 4 change class, 5 replace file), the
//               resource handle (ops 1-3), the values {name, u32 type, value} (ops 1, 2, 4) or
//               the file's bytes (op 5: u8 present, u32 length, bytes).
// Values use the registry's stored value form. Texts are u32 length + bytes.
//
// Not thread-safe by itself: its owner serialises the changes (one writer at a time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/rmf/core/rm_table.h"

namespace talm_rmf {

class RMRmcp;

// One object of a configuration: kind 0xFF a resource class (`object` its class name, such as
// "ZOV.PeerNode": the tables /ZOV/PeerNode/Class and /ZOV/PeerNode/Resources of the tree), kind
// 1 a file (`object` a path pattern in which "%1$s" is the configuration's id).
struct RMVerObject {
  uint32_t kind;
  uint32_t number;  // what callers name the object by (not 0)
  const void* object;
};
enum : uint32_t { RM_VEROBJ_CLASS = 0xFF, RM_VEROBJ_FILE = 1 };

class RMVerUpd {
 public:
  // `objects` (count entries; not copied: it must outlive the object) of the configuration
  // `id` (a domain id: the tree is /var/qk/<id>/registry/local_tree, made when missing).
  // `reserved` is null. Throws RMOperError (EINVAL) for a bad table or id, and what opening
  // the tree throws.
  RMVerUpd(const RMVerObject* objects, unsigned count, RMRmcp* rmcp, const char* id,
           void* reserved);
  virtual ~RMVerUpd();
  RMVerUpd(const RMVerUpd&) = delete;
  RMVerUpd& operator=(const RMVerUpd&) = delete;

  RMTree* getTree() { return tree_.get(); }
  RMRmcp* getRmcp() { return rmcp_; }
  const std::string& getId() const { return id_; }

  // The committed version (0 before anything was committed). Throws on registry failures.
  uint64_t getCommittedVersion();
  // The version of object `object` (0 when it was never committed).
  uint64_t getObjectVersion(unsigned object);
  // This node's versions in the packed form (new memory, free()); *length its size.
  void getVersions(void** data, unsigned* length);

  // ---- queued changes (kept until getUpdates / clearUpdates; the tree is not touched) -------
  // Values are copied; the handle is the row's "ResourceHandle". Object numbers that the
  // table lacks, or of the wrong kind, throw RMOperError (EINVAL). Return 0.
  int addResource(unsigned object, const qk_resource_handle_t* handle, const RMColumn* values,
                  unsigned n, void* options);
  int chgResource(unsigned object, const qk_resource_handle_t* handle, const RMColumn* values,
                  unsigned n, void* options);
  int delResource(unsigned object, const qk_resource_handle_t* handle, void* options);
  int chgClass(unsigned object, const RMColumn* values, unsigned n, void* options);
  // Takes the file's content now (a missing file replaces the object's file by none).
  int replaceFile(unsigned object, const char* path, void* options);
  // The queued changes as a change set following the committed version (new memory, free()).
  void getUpdates(void** data, unsigned* length);
  void clearUpdates();
  unsigned queuedChanges() const { return unsigned(queue_.size()); }

  // Images of every object whose version is above the one `versions` gives for it (null: of
  // every object), as a change set of kind 1 (new memory, free()). Throws on a damaged
  // `versions` (EINVAL) and on registry failures.
  void bldChanges(const void* versions, unsigned versionsLength, void** data, unsigned* length);
  // Checks a change set against this configuration and holds it for commitUpdates: a damaged
  // set, an object it lacks, or queued changes that do not follow the committed version throw
  // RMOperError (EINVAL; ESTALE for the version) and leave nothing held.
  void applyUpdates(const void* data, unsigned length);
  // Writes the held change set (which must be `data`) into the tables and files and raises the
  // versions, all of it or nothing: the tables and versions change in one registry
  // transaction, the files are put in place after it. Throws EINVAL when nothing matching was
  // applied; a failing write throws and leaves the tables, files and versions as they were.
  void commitUpdates(const void* data, unsigned length);
  // Drops the held change set.
  void abortUpdates(const void* data, unsigned length);

 private:
  struct Entry;
  const RMVerObject* object(unsigned number, uint32_t kind) const;
  std::string filePath(const RMVerObject* o) const;
  std::string basePath(const RMVerObject* o) const;
  void readVersions(std::map<uint32_t, uint64_t>* versions);
  void writeVersions(const std::map<uint32_t, uint64_t>& versions);
  void queueValues(uint8_t op, unsigned object, const qk_resource_handle_t* handle,
                   const RMColumn* values, unsigned n);

  const RMVerObject* objects_;
  unsigned count_;
  RMRmcp* rmcp_;
  std::string id_;
  std::unique_ptr<RMTree> tree_;
  std::vector<std::vector<uint8_t>> queue_;  // packed change entries, in order
  std::vector<uint8_t> held_;                // the applied change set awaiting commit
};

}  // namespace talm_rmf
