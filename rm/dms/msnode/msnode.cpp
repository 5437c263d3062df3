/*
 * Lets a node be placed under management servers, with a small hardware-control class beside it.
 * Defining a server resource asks that server for its node id and key, stores the key under its
 * names, grants its root access, writes a row and hands qord the control points. The server then
 * calls SyncData on the resource to store domain data and learn this node's system data.
 * Undefining removes the row, sends the table again and withdraws the access. The rows in the
 * registry tree are the lasting state, from which the constructors rebuild the control points.
 */
#include "rm/dms/msnode/msnode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "platform/di/di.h"
#include "platform/rmf/base/cexception.h"
#include "platform/tr/trace_manager.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "rm/dms/common/acl_file.h"
#include "rm/dms/common/sd_sign.h"
#include "rm/dms/daemon/dmsrm.h"
#include "rm/shell/rm_cdb.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"

namespace msnode {

using namespace talm_rmf;

namespace {

// Null until msnode_main has made the component, so the code that traces tests it first.
talm_base::CTraceComponent* pTrace = nullptr;
// The position is the number given to isOn: 0 for errors, 1 for information.
tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};

// The attribute lets the compiler check the arguments against the format, as for printf.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  if (!pTrace || !pTrace->isOn(1)) return;
  va_list ap;
  va_start(ap, format);
  pTrace->recordVfmtString(uint32_t(-1), format, ap);
  va_end(ap);
}

constexpr const char* kClassTable = "/ZOV/ManagementServer/Class";
constexpr const char* kResourceTable = "/ZOV/ManagementServer/Resources";
constexpr const char* kManagerTypeText = "KVOR";
// The tags of the domain data a server sends and this node's answer carries.
enum : int32_t {
  kTagPrimaryNames = 8,
  kTagServerNames = 9,
  kTagClusterTM = 10,
  kTagClusterSNum = 11,
  kTagRouteNames = 1000,
};
// Ids of the managed-node attributes this node reports about itself.
enum : int32_t { kMnHostname = 2, kMnHWType = 4, kMnInstallOSName = 13, kMnKernel = 16 };
// How long the server gets to answer a request to be managed.
constexpr int kRequestTimeoutMs = 20000;
// Where the server frame leaves its name and key for the partitions it runs.
constexpr const char* kFrameKeyFile = "/var/qk/cfg/frame.key";

// The attribute tables below keep the address of this default, so it needs static storage.
const uint32_t DefVariety = 1;
const RMPersAttrDef persClassAttrs[1] = {{"Variety", QK_UINT32, nullptr, &DefVariety, 0, 0x20}};
// The position of a row is the attribute's id, so a new attribute belongs at the end.
// kPersResCount must grow with it.
const RMPersAttrDef persResAttrs[kPersResCount] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Hostname", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27},
    {"Variety", QK_UINT32, nullptr, &DefVariety, 0, 0x32},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a},
    {"ManagerType", QK_CHAR_PTR, nullptr, nullptr, 0, 0x32},
    {"MgmtSvrNodeID", QK_UINT64, nullptr, nullptr, 0, 0x32},
    {"MgmtSvrPrimaryNames", QK_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x32},
    {"MgmtSvrHostNamesList", QK_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x32},
    {"ClusterTM", QK_CHAR_PTR, nullptr, nullptr, 0, 0x32},
    {"ClusterSNum", QK_CHAR_PTR, nullptr, nullptr, 0, 0x32},
};
// The positions are the ids passed to reportDynAttributeValues: 0 after a definition, 1 after a
// removal. The type is QK_NONE, so these tell that something happened and carry no value.
const RMDynAttrDef dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 1},
};
// Unlike the class attribute of the same name this one has a value, the counter configChanged_.
const RMDynAttrDef dynResAttrs[1] = {{"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 1}};

const uint32_t DefPower = 127;
// HwCtrlRccp::defineResource compares with the positions in this table as plain numbers: 1 is
// Hostname, 3 NodeIDs and 4 PowerSetting. Moving a row means changing those numbers too.
const RMPersAttrDef hwResAttrs[5] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Hostname", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27},
    {"Variety", QK_UINT32, nullptr, &DefVariety, 0, 0x32},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a},
    {"PowerSetting", QK_UINT32, nullptr, &DefPower, 0, 0x0b},
};
// Has no source of its own: HwCtrlRcp answers it from the stored PowerSetting.
const RMDynAttrDef hwDynResAttrs[1] = {{"PowerStatus", QK_UINT32, nullptr, RM_VT_STATE, 1}};

// Takes the arrays by reference, so their lengths come from the types and need no separate count.
// The class attributes are the same for both classes and are filled in here.
template <size_t NP, size_t ND>
RMAttrTables tables(const RMPersAttrDef (&persRes)[NP], const RMDynAttrDef (&dynRes)[ND]) {
  RMAttrTables t;
  auto pers = [](const RMPersAttrDef& r) {
    RMAttrInfo a;
    a.name = r.name;
    a.type = r.dataType;
    a.properties = r.properties;
    return a;
  };
  auto dyn = [](const RMDynAttrDef& r) {
    RMAttrInfo a;
    a.name = r.name;
    a.type = r.dataType;
    a.variableType = r.variableType;
    return a;
  };
  for (const auto& r : persClassAttrs) t.persClass.push_back(pers(r));
  for (const auto& r : persRes) t.persRes.push_back(pers(r));
  for (const auto& r : dynClassAttrs) t.dynClass.push_back(dyn(r));
  for (const auto& r : dynRes) t.dynRes.push_back(dyn(r));
  return t;
}

// Releases the held error package at the end of the scope, thus after the response call that uses
// it, on each way out.
struct Release {
  cu_error_t* e;
  ~Release() { cu_rel_error_1(e); }
};

// Opens (making them when new) the class table and the resource table of a class.
template <size_t NP>
void openClassTables(RMRmcp* rmcp, const char* classPath, const char* resourcePath,
                     const RMPersAttrDef (&resAttrs)[NP], RMBaseTable** classTable,
                     RMCachedTable** resourceTable) {
  // The tree is mounted only while the tables are opened. The handler unmounts it before passing
  // the exception on, so a failed open does not leave it mounted.
  RMTree* tree = rmcp->getTree();
  tree->mountTree();
  try {
    *classTable = RMCreateClassTable(tree, classPath, persClassAttrs, 1, "Variety");
    *resourceTable = RMCreateResourceTable(tree, resourcePath, resAttrs, unsigned(NP),
                                           "ResourceHandle", nullptr, 1);
  } catch (...) {
    tree->unmountTree();
    throw;
  }
  tree->unmountTree();
}

// One resource control point for every row of the class's resource table.
template <class Rcp>
void loadResources(RMRccp* c, RMCachedTable* table) {
  // Run from the class constructors, after the tables are open, to bring back the resources of an
  // earlier run.
  unsigned rows = table->select();
  for (unsigned r = 0; r < rows; ++r) {
    qk_value_t h{};
    table->getRowValuesV(r, 1, "ResourceHandle", &h);
    // The pointer is not kept here: closeClass finds the object again through the enumeration of
    // the class. A row without a handle is passed over.
    if (h.ptr_rsrc_handle) new Rcp(h.ptr_rsrc_handle, c);
    cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
  }
  table->freeSelection();
}

// The end of a class: its resource control points go, then its tables are closed.
void closeClass(RMRccp* c, RMBaseTable* classTable, RMCachedTable* resourceTable) {
  // The handles are collected first and the objects deleted afterwards, so the set is not changed
  // while it is being enumerated.
  std::vector<qk_resource_handle_t> handles;
  c->enumerateRcps(
      [](RMRcp* r, void* out) {
        static_cast<std::vector<qk_resource_handle_t>*>(out)->push_back(*r->getResourceHandle());
        return 1;
      },
      &handles);
  for (const auto& h : handles)
    if (RMRcp* r = c->findRcpByHandle(&h)) r->deleteRcp();
  // The class lets go of the table before the tree closes it, so it is not left with a pointer to
  // a closed table.
  c->setResourceTable(nullptr);
  if (RMTree* tree = c->getRmcp()->getTree()) {
    tree->closeTable(classTable);
    tree->closeTable(resourceTable);
  }
}

// Removes the rows and control points of the resources named, one result for each, and reports
// the class's ResourceUndefined and the resources' undefinition when any went. `noting(handle)`
// runs under the class lock before a row goes and gives what `gone(noted)` gets once it went.
// The handles that went.
template <class Noting, class Gone>
std::vector<qk_resource_handle_t> undefineRows(RMRccp* c, RMCachedTable* table,
                                               RMUndefineResourcesResponse* response,
                                               qk_resource_handle_t* handles, unsigned n,
                                               Noting noting, Gone gone) {
  // Holds just the handles whose rows were really removed. The notifications and the caller's
  // clean-up go by this list and not by the request.
  std::vector<qk_resource_handle_t> went;
  {
    // The inner block ends the lock before the response is completed and the notifications are
    // sent.
    lockRccp l(c);
    for (unsigned i = 0; i < n; ++i) {
      // An unknown handle gets its own error result and the loop goes on, so one bad entry does
      // not stop the others.
      RMRcp* rcp = c->findRcpByHandle(&handles[i]);
      if (!rcp) {
        Release e{dmsrm::pkg_common_error(RM_ERR_BAD_HANDLE, "undefineResources", nullptr)};
        response->addResult(&handles[i], e.e);
        continue;
      }
      // A failure is likewise kept to its own handle. It is not added to went, so no undefinition
      // is reported for it.
      try {
        // Must come before deleteRows, because what is noted is read from the row itself.
        auto noted = noting(handles[i]);
        table->deleteRows("ResourceHandle == $RH", &handles[i]);
        table->sync();
        response->addResult(&handles[i], nullptr);
        rcp->deleteRcp();
        went.push_back(handles[i]);
        gone(noted);
      } catch (const std::exception& ex) {
        Release e{RMMapExceptionToError(ex)};
        response->addResult(&handles[i], e.e);
      }
    }
  }
  response->done();
  if (went.empty()) return went;
  // 1 is the position of ResourceUndefined in dynClassAttrs.
  int undefined = 1;
  c->reportDynAttributeValues(&undefined, 1, nullptr);
  c->notifyResourcesUndefined(went.data(), unsigned(went.size()));
  return went;
}

// An error package carrying a text (the messages of the domain manager's catalog).
cu_error_t* textError(uint32_t id, const std::string& function, const std::string& text) {
  // The text becomes an argument of message 2655-049, beside the function's name. The caller
  // releases the package.
  cu_error_t* e = nullptr;
  cu_pkg_error_1(&e, int(id), nullptr, dmsrm::kCatalog, dmsrm::kMessageSet, DMSMSG_2655_049,
                 dmsrm::messageText(DMSMSG_2655_049), function.c_str(), text.c_str());
  return e;
}

std::string localHostname() {
  // Zeroed and one byte longer than gethostname is told, so a name that fills the buffer still
  // ends in a null byte. An empty result means failure.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Each string is a copy owned by the array, so the array is freed with cu_free_value_1 and not
// with free alone. Null when the array cannot be allocated.
qk_array_t* stringArray(const std::vector<std::string>& v) {
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(v.size()));
  for (size_t i = 0; a && i < v.size(); ++i) a->elements[i].ptr_char = strdup(v[i].c_str());
  return a;
}

// An element of another type or without an array gives an empty list, and null strings in it are
// dropped.
std::vector<std::string> strings(const qk_sd_element_t& e) {
  std::vector<std::string> out;
  if (e.data_type != QK_CHAR_PTR_ARRAY || !e.value.ptr_array) return out;
  for (uint32_t i = 0; i < e.value.ptr_array->count; ++i)
    if (e.value.ptr_array->elements[i].ptr_char)
      out.push_back(e.value.ptr_array->elements[i].ptr_char);
  return out;
}

// A host's names and addresses, its name first.
std::vector<std::string> identities(const char* host) {
  // The given name is put in before the lookup, so it is there even when the lookup finds nothing.
  std::vector<std::string> out{host};
  dmsrm::HostIdList list;
  dmsrm::NodeQORIface::getNameAndIpAddrList(host, &list);
  for (unsigned i = 0; i < list.numHostNames; ++i) out.push_back(list.hostNames[i]);
  for (unsigned i = 0; i < list.numIpAddrs; ++i) out.push_back(list.ipAddrs[i]);
  dmsrm::NodeQORIface::freeHostIdsContent(list);
  // Keeps the first of equal names and drops empty ones: host h with the names h and h.dom and one
  // address gives h, h.dom and the address.
  std::vector<std::string> unique;
  for (const std::string& n : out)
    if (!n.empty() && std::find(unique.begin(), unique.end(), n) == unique.end())
      unique.push_back(n);
  return unique;
}

// Gives "" for a null text and for another type, so callers need no test of their own.
std::string text(const qk_sd_element_t& e) {
  return e.data_type == QK_CHAR_PTR && e.value.ptr_char ? e.value.ptr_char : "";
}

// The server's root as this node's qord knows it: by node id from the peer messaging, by host
// name or address from a client session authenticated between the hosts.
std::vector<std::string> serverIdentities(uint64_t id, const std::vector<std::string>& names) {
  // The id is padded to 16 digits, so 0x2a becomes root@0x000000000000002a. The same id thus gives
  // the same text when access is granted and when it is withdrawn.
  char n[40];
  std::snprintf(n, sizeof n, "root@0x%016llx", static_cast<unsigned long long>(id));
  std::vector<std::string> out{n};
  for (const std::string& name : names) out.push_back("root@" + name);
  return out;
}

// The server's root may do on this node what this node's root does: it runs SyncData and
// removes its resource here. Withdrawn when the server's resource goes.
int allowServer(const std::vector<std::string>& who, const std::string& server) {
  // Gives 0 on success. qord is told to read the access-control file again only after it was
  // written.
  ACLFile acl(nullptr);
  std::vector<StanzaEntry> e(who.size());
  // Must live until AddOrUpdateEntries returns, since the first entry is given its characters. The
  // other entries carry no remark, so the server is named once for the whole group.
  std::string why = "Management server " + server;
  for (size_t i = 0; i < who.size(); ++i)
    e[i].init(who[i].c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ_WRITE,
              i ? nullptr : why.c_str());
  int rc = acl.AddOrUpdateEntries("DEFAULT", e.data(), int(e.size()));
  if (rc == 0) dmsrm::refreshQorSerialised();
  return rc;
}

void disallowServer(const std::vector<std::string>& who) {
  // Borrows the characters of who, which outlives the call.
  std::vector<const char*> ids;
  for (const std::string& w : who) ids.push_back(w.c_str());
  ACLFile acl(nullptr);
  if (acl.DeleteEntries("DEFAULT", ids.data(), int(ids.size())) == 0) dmsrm::refreshQorSerialised();
}

// The key of the server frame this node runs in, as the frame handed it to its partitions: one
// line "<frame name> <key as hexadecimal text>" in a file only root may read. A node outside a
// frame has no such file and asks unsigned.
struct FrameKey {
  std::string frame;
  std::vector<uint8_t> key;
  ~FrameKey() { std::fill(key.begin(), key.end(), 0); }
};

// 0 no file (*k left empty), 1 a usable key in *k, -1 a file that cannot be used (*why says why).
int readFrameKey(FrameKey* k, std::string* why) {
  const std::string file = qk::path(kFrameKeyFile);
  // With O_NOFOLLOW a symbolic link in the last place of the path makes the open fail. That is an
  // unusable file (-1), not a missing one.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Just a missing file means "not in a frame". Another failure, such as a refused access, must
    // not turn into an unsigned request.
    if (errno == ENOENT) return 0;
    *why = file + " cannot be read: " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  std::string body;
  char buf[512];
  // Checked on the open descriptor, so the file judged is the one that is read. It must be a
  // regular file of the effective user with no bits for group or others: 0600 passes, 0640 fails
  // because 0640 & 077 is 040.
  bool safe = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0;
  // Stops at the end of the file, on a read error or once 4096 bytes are held, so an oversized
  // file cannot fill the memory.
  for (ssize_t n; safe && (n = read(fd, buf, sizeof buf)) > 0 && body.size() < 4096;)
    body.append(buf, size_t(n));
  close(fd);
  // A secret others may read or change is no proof of being in the frame.
  if (!safe) {
    *why = file + " must be a file of this node's root that no other user may read or write";
    return -1;
  }
  // Splits at the first blank. From "fr1 0A1B" and a newline come the frame fr1 and, with the line
  // end taken off, the digits 0A1B: a key of the two bytes 0x0A and 0x1B.
  size_t sp = body.find(' ');
  std::string hex = sp == std::string::npos ? "" : body.substr(sp + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  // Two digits make one byte, so an odd count is refused, as is an empty text. This has to hold
  // before the conversion, as the key's length is taken as half the digits.
  bool digits = !hex.empty() && hex.size() % 2 == 0 &&
                hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  // A blank in first place means an empty frame name. Without a blank hex is empty as well.
  if (sp == 0 || sp == std::string::npos || !digits) {
    *why = file + " does not hold a frame name and a key";
    return -1;
  }
  k->frame = body.substr(0, sp);
  // The converter gives an array that is ours to delete[]. The bytes are copied into k first and
  // then overwritten.
  unsigned char* bytes = KVOR_COMMON::SecBufferConvert::convertASCIIToKey(hex.c_str());
  k->key.assign(bytes, bytes + hex.size() / 2);
  std::fill(bytes, bytes + hex.size(), 0);
  delete[] bytes;
  std::fill(hex.begin(), hex.end(), '0');
  std::fill(body.begin(), body.end(), '0');
  return 1;
}

}  // namespace

// ---- the request to be managed ---------------------------------------------------------------

int requestNodeManagement(const char* server, uint64_t nodeId, ServerAnswer* answer,
                          std::string* error) {
  // Gives 0 with *answer filled, or -1 with the reason in *error. A request is built, sent in one
  // session and its answer checked. The caller stores the key and the access rights, so nothing
  // lasting is changed here.
  std::string self = localHostname();
  sec_buffer_s* token = nullptr;
  if (self.empty() || sec_get_localhost_token(2, &token) != 0 || !token) {
    *error = "this node's host name or public key cannot be read";
    return -1;
  }
  // The token is copied into a binary of its own, so it can be released at once, before the result
  // of the copy is looked at.
  qk_binary_t* key = nullptr;
  int krc = KVOR_COMMON::sec2binary(token, key);
  sec_release_host_token(&token);
  if (krc != 0 || !key) {
    *error = "this node's public key cannot be copied";
    return -1;
  }
  // Has to live to the end of the function: the request borrows its name, and its key is used
  // twice, to sign the request and to check the answer.
  FrameKey frame;
  int framed = readFrameKey(&frame, error);
  // A frame file that cannot be used ends the request. Falling back to an unsigned one would hide
  // the broken set-up.
  if (framed < 0) {
    std::free(key);
    return -1;
  }
  // ParameterVersion 1 (unsigned, extended answer) off a frame; in a frame 0x201, the node's
  // name, id, frame and key signed with the frame's key, which the server holds too. This
  // node's names (tag 1001) are the key's names on the server besides its host name.
  qk_structured_data_t* in = cu_new_sd_1(8);
  // Element 1 is the place of the signature. It holds an empty binary in an unsigned request and
  // is replaced below once there is a digest.
  qk_binary_t* none = cu_new_binary_1(nullptr, 0);
  in->elements[0].data_type = QK_UINT32;
  in->elements[0].value.val_uint32 =
      framed ? dmsrm::DMS_PV_SIGNED_EXTENDED : dmsrm::DMS_PV_EXTENDED;
  in->elements[1].data_type = QK_BINARY_PTR;
  in->elements[1].value.ptr_binary = none;
  in->elements[2].data_type = QK_CHAR_PTR;
  in->elements[2].value.ptr_char = const_cast<char*>(self.c_str());
  in->elements[3].data_type = QK_UINT64;
  in->elements[3].value.val_uint64 = nodeId;
  in->elements[4].data_type = QK_CHAR_PTR;
  in->elements[4].value.ptr_char = const_cast<char*>(frame.frame.c_str());
  in->elements[5].data_type = QK_BINARY_PTR;
  in->elements[5].value.ptr_binary = key;
  sec_buffer_s frameKey{qk_int32_t(frame.key.size()), frame.key.data()};
  // The signature covers the four elements from 2 on (name, node id, frame, key), so these must
  // have their final values before this point.
  if (framed) {
    sec_buffer_s sig{0, nullptr};
    qk_binary_t* digest = nullptr;
    bool signedOk = KVOR_COMMON::signSD(&in->elements[2], 4, &frameKey, &sig) == 0 &&
                    KVOR_COMMON::sec2binary(&sig, digest) == 0 && digest;
    KVOR_COMMON::releaseBuffer(&sig);
    // Frees piece by piece because the names array and freeInput do not exist yet.
    if (!signedOk) {
      std::free(digest);
      std::free(none);
      std::free(key);
      std::free(in);
      *error = "the request cannot be signed with the frame's key";
      return -1;
    }
    // From here none owns the digest, so freeInput releases the right buffer in both cases.
    std::free(none);
    none = digest;
    in->elements[1].value.ptr_binary = none;
  }
  // Authentication between hosts knows a host by a name or by the address it comes from.
  qk_array_t* names = stringArray(identities(self.c_str()));
  in->elements[6].data_type = QK_INT32;
  in->elements[6].value.val_int32 = 1001;
  in->elements[7].data_type = QK_CHAR_PTR_ARRAY;
  in->elements[7].value.ptr_array = names;
  // The elements are freed one by one because 2 and 4 point into self and frame, which are not
  // ours to free. Each way out below this point has to call it once.
  auto freeInput = [&] {
    std::free(none);
    std::free(key);
    qk_value_t v{};
    v.ptr_array = names;
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
    std::free(in);
  };
  // Node id 0 counts as "no id", here and in the server's answer. It is refused before a session
  // is opened.
  if (in->elements[3].value.val_uint64 == 0) {
    freeInput();
    *error = "this node has no node id";
    return -1;
  }

  // The protocol versions this side accepts, newest first. version_count has to match the length.
  static const uint32_t versions[] = {19, 18, 17};
  vk_session_params_t p{};
  p.versions = versions;
  p.version_count = 3;
  p.protection = 1;
  p.timeout_ms = kRequestTimeoutMs;
  // The session is opened without host authentication: the request is what brings the two hosts
  // each other's keys, so they need not have them yet.
  p.no_host_auth = 1;
  qk_contact_t c{QK_CONTACT_HOSTNAME, const_cast<char*>(server)};
  vk_session_t s = nullptr;
  if (vk_start_session_ext_1(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &p, &s) != 0) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    *error = std::string("no session with ") + server + ": " + cu_errmsg_text(e);
    cu_rel_error_1(e);
    freeInput();
    return -1;
  }
  // The callback owns each response it is given. It keeps the first for the checks below and frees
  // further ones at once, so none is lost if more than one arrives.
  struct Got {
    vk_class_action_rsp_2_t* first = nullptr;
  } got;
  auto cb = [](vk_session_t, vk_class_action_rsp_2_t* r, void* arg) {
    auto* g = static_cast<Got*>(arg);
    if (!g->first)
      g->first = r;
    else
      vk_free_response_1(r);
  };
  int rc = vk_invoke_class_action_bc_2(s, cb, &got, "ZOV.NodeAuthenticate", "RequestNodeManagement",
                                       nullptr, 0, in);
  // Not before the call has returned, since the request still points into this data until then.
  freeInput();
  int result = -1;
  // The tests go from the outside in: the call, the presence of an answer, the server's own error,
  // then the shape. Each step relies on the one before, so got.first is not read until it is known
  // to be set.
  if (rc != 0) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    *error = cu_errmsg_text(e);
    cu_rel_error_1(e);
  } else if (!got.first) {
    *error = std::string(server) + " gave no answer";
  } else if (got.first->vk_error.vk_errnum != 0) {
    *error = got.first->vk_error.vk_error_msg ? got.first->vk_error.vk_error_msg : "refused";
  } else if (got.first->vk_sd_count < 1 || !got.first->vk_sds[0] ||
             got.first->vk_sds[0]->count < 7) {
    *error = std::string(server) + " answered without its key";
  } else {
    // At least 7 elements were required above: the signature, the node id, the key and two pairs
    // of tag and value.
    const qk_structured_data_t* a = got.first->vk_sds[0];
    const qk_sd_element_t* e = a->elements;
    // A signed request is answered signed: the server's id and key under the frame's key, so
    // that a host that does not hold it cannot pass for the server.
    sec_buffer_s sig{0, nullptr};
    if (framed && e[0].data_type == QK_BINARY_PTR && e[0].value.ptr_binary)
      KVOR_COMMON::binary2sec(e[0].value.ptr_binary, &sig);
    // In a frame the signature in element 0 must fit elements 1 and 2, the id and the key. A
    // missing signature leaves the length at 0 and counts as unsigned.
    bool answerSigned =
        !framed || (sig.length > 0 && KVOR_COMMON::verifySD(&e[1], 2, &frameKey, &sig) == 0);
    if (!answerSigned) {
      *error = std::string("the answer of ") + server + " is not signed with the frame's key";
    } else if (e[1].data_type == QK_UINT64 && e[2].data_type == QK_BINARY_PTR &&
               e[2].value.ptr_binary && e[2].value.ptr_binary->length > 0) {
      answer->nodeId = e[1].value.val_uint64;
      answer->publicKey.assign(e[2].value.ptr_binary->data,
                               e[2].value.ptr_binary->data + e[2].value.ptr_binary->length);
      // The pairs start at 3, so an answer of 7 elements gives i = 3 and 5. The test of i + 1
      // leaves out a last tag without a value, and unknown tags are passed over.
      for (uint32_t i = 3; i + 1 < a->count; i += 2) {
        int32_t tag = e[i].value.val_int32;
        if (tag == kTagClusterTM) answer->clusterTM = text(e[i + 1]);
        if (tag == kTagClusterSNum) answer->clusterSNum = text(e[i + 1]);
        if (tag == kTagServerNames) answer->primaryNames = strings(e[i + 1]);
        if (tag == kTagRouteNames) answer->routeNames = strings(e[i + 1]);
      }
      // The answer is already filled when the id proves to be 0, so the caller must go by the
      // result and not by the fields.
      result = answer->nodeId != 0 ? 0 : -1;
      if (result != 0) *error = std::string(server) + " answered without its node id";
    } else {
      *error = std::string(server) + " answered without its key";
    }
  }
  // Possible only now: the fields of *answer are copies, while a and e point into this response.
  vk_free_response_1(got.first);
  vk_end_session_1(s);
  return result;
}

// ---- resource control point ------------------------------------------------------------------

void MSNodeRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* r) {
  // Reports the counter when its id is asked for and it is being monitored. With a response the
  // value goes there, without one it goes out as a notification. The first match ends the loop, so
  // an id given twice is reported once.
  for (unsigned i = 0; i < n; ++i)
    if (ids[i] == 0 && testMonitoringFlag(0)) {
      rm_attribute_value v{0, QK_UINT32, {}};
      v.rm_value.val_uint32 = configChanged_;
      if (r)
        r->addValues(&v, 1);
      else
        notifyDynamicResourceAttrsModified(&v, 1);
      return;
    }
}

void MSNodeRcp::configChanged() {
  // Counting up gives each change a value different from the last, so an observer of the state can
  // tell them apart.
  ++configChanged_;
  int id = 0;
  reportDynAttributeValues(&id, 1, nullptr);
}

void MSNodeRcp::invokeAction(RMActionResponse* response, int action, qk_structured_data_t* input) {
  // 0 is SyncData, the one action of this class. Other numbers get an error, and the response is
  // completed in either case.
  if (action == 0) {
    syncData(response, input);
  } else {
    Release e{dmsrm::pkg_common_error(RM_ERR_NOT_SUPPORTED, "invokeAction", nullptr)};
    response->addError(action, e.e);
  }
  response->done();
}

// The server's domain data in, this node's system data out: element 0 a flag, then pairs of a
// tag and its value. A request of another shape changes nothing and is refused.
void MSNodeRcp::syncData(RMActionResponse* response, qk_structured_data_t* in) {
  lockRcp l(this);
  // The flag and whole pairs make an odd count: 1, 3 and 5 pass, while 4 leaves a tag without a
  // value and is refused.
  if (!in || in->count < 1 || in->elements[0].data_type != QK_UINT32 || (in->count - 1) % 2 != 0) {
    Release e{dmsrm::pkg_error(dmsrm::DMS_E_ACTION_INPUT, DMSMSG_2655_050, "MSNodeRcp::syncData",
                               nullptr)};
    response->addError(0, e.e);
    return;
  }
  auto* c = static_cast<MSNodeRccp*>(getRccp());
  // The pairs are gathered first and written in one step after the loop, so a wrong type in a
  // later pair leaves the row untouched.
  std::vector<RMColumn> cols;
  std::vector<qk_array_t*> arrays;
  for (uint32_t i = 1; i + 1 < in->count; i += 2) {
    int32_t tag = in->elements[i].value.val_int32;
    const qk_sd_element_t& v = in->elements[i + 1];
    const char* column = tag == kTagClusterTM      ? "ClusterTM"
                         : tag == kTagClusterSNum  ? "ClusterSNum"
                         : tag == kTagPrimaryNames ? "MgmtSvrPrimaryNames"
                         : tag == kTagRouteNames   ? "MgmtSvrHostNamesList"
                                                   : nullptr;
    // A tag without a column here, such as kTagServerNames, is passed over and is no error.
    if (!column) continue;
    qk_data_type_t want =
        tag == kTagClusterTM || tag == kTagClusterSNum ? QK_CHAR_PTR : QK_CHAR_PTR_ARRAY;
    if (v.data_type != want) {
      Release e{dmsrm::pkg_error(dmsrm::DMS_E_ACTION_INPUT, DMSMSG_2655_050, "MSNodeRcp::syncData",
                                 nullptr)};
      response->addError(0, e.e);
      return;
    }
    qk_value_t x = v.value;
    // A null text is stored as "" and a null list as an empty array, so the columns are written
    // with a value. Such arrays are made here and noted in arrays to be freed after the write.
    if (want == QK_CHAR_PTR && !x.ptr_char) x.ptr_char = const_cast<char*>("");
    if (want == QK_CHAR_PTR_ARRAY && !x.ptr_array) {
      arrays.push_back(cu_new_array_1(QK_CHAR_PTR_ARRAY, 0));
      x.ptr_array = arrays.back();
    }
    cols.push_back({column, want, x});
  }
  try {
    if (!cols.empty()) {
      // One call for all columns of this resource's row, followed by sync. An exception from
      // either ends the action before this node's data is returned.
      c->table()->setValuesByKey(getResourceHandle(), cols.data(), unsigned(cols.size()));
      c->table()->sync();
    }
  } catch (const std::exception& ex) {
    for (qk_array_t* a : arrays) std::free(a);
    Release e{RMMapExceptionToError(ex)};
    response->addError(0, e.e);
    return;
  }
  for (qk_array_t* a : arrays) std::free(a);

  utsname u{};
  uname(&u);
  std::string self = localHostname();
  // The pointers borrow from self and u, so both have to outlive addResult.
  const std::pair<int32_t, const char*> mine[] = {{kMnHostname, self.c_str()},
                                                  {kMnHWType, u.machine},
                                                  {kMnInstallOSName, u.sysname},
                                                  {kMnKernel, u.release}};
  // The flag and four pairs make 9 elements. A further entry in mine needs this number raised,
  // because the loop below does not check it.
  qk_structured_data_t* out = cu_new_sd_1(1 + 2 * 4);
  out->elements[0].data_type = QK_UINT32;
  out->elements[0].value.val_uint32 = 0;
  uint32_t k = 1;
  for (const auto& m : mine) {
    out->elements[k].data_type = QK_INT32;
    out->elements[k++].value.val_int32 = m.first;
    out->elements[k].data_type = QK_CHAR_PTR;
    out->elements[k++].value.ptr_char = const_cast<char*>(m.second);
  }
  response->addResult(0, out);
  // Frees the block alone: its strings belong to self and u.
  std::free(out);
  trace("syncData: %u values from the server stored", unsigned(cols.size()));
  // A request with just the flag, or with unknown tags alone, stores nothing and so reports no
  // change.
  if (!cols.empty()) configChanged();
}

// ---- class control point ---------------------------------------------------------------------

MSNodeRccp::MSNodeRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  // The order counts: attributes and error maker first, then the tables, then the control points,
  // which are made from the rows of the open resource table.
  setAttributeTables(tables(persResAttrs, dynResAttrs));
  setErrorMaker(&dmsrm::familyError, nullptr);
  openClassTables(rmcp, kClassTable, kResourceTable, persResAttrs, &classTable_, &resourceTable_);
  setResourceTable(resourceTable_);
  loadResources<MSNodeRcp>(this, resourceTable_);
  // qord reads the table again at its start; a table handed over now covers a qord that runs.
  sendControlPoints();
}

MSNodeRccp::~MSNodeRccp() { closeClass(this, classTable_, resourceTable_); }

void MSNodeRccp::refreshConfig(RMSimpleResponse* response) {
  sendControlPoints();
  response->respond(nullptr);
}

// Builds the complete table from the rows, so a server whose row is gone drops out without a
// message of its own. Run at the start, after each definition or removal and on refreshConfig.
// Gives 0 or the first error.
int MSNodeRccp::sendControlPoints() {
  lockRccp l(this);
  di_table_t t = nullptr;
  int rc = di_init_table_1(DI_TABLE_COMPLETE, &t);
  if (rc == 0) rc = di_mcp_null_table_1(t);
  // After an earlier error rows stays 0, so the loop is skipped and no selection has to be freed.
  unsigned rows = rc == 0 ? resourceTable_->select() : 0;
  for (unsigned r = 0; r < rows && rc == 0; ++r) {
    qk_value_t host{}, id{};
    resourceTable_->getRowValuesV(r, 2, "Hostname", &host, "MgmtSvrNodeID", &id);
    // A row without a host name or with node id 0 cannot make an entry. A host without an address
    // is traced and left out, and the others are still sent.
    if (host.ptr_char && id.val_uint64 != 0) {
      dmsrm::HostIdList list;
      dmsrm::NodeQORIface::getNameAndIpAddrList(host.ptr_char, &list);
      if (list.numIpAddrs > 0)
        rc = di_mcp_table_entry_1(t, id.val_uint64, host.ptr_char, list.ipAddrs, list.numIpAddrs);
      else
        trace("sendControlPoints: %s has no address", host.ptr_char);
      dmsrm::NodeQORIface::freeHostIdsContent(list);
    }
    cu_free_value_1(QK_CHAR_PTR, &host);
  }
  if (rows) resourceTable_->freeSelection();
  if (rc == 0) {
    // The mutex is shared with the domain manager's code and is held just for the hand-over, not
    // while addresses are looked up.
    std::lock_guard<std::mutex> g(dmsrm::kebRequestMutex());
    rc = di_refresh_table_1(t);
  }
  // No failure: a qord that is not running reads the table at its own start.
  if (rc == DI_QORD_DOWN) rc = 0;
  if (rc != 0) trace("sendControlPoints: rc %d", rc);
  di_free_table_1(t);
  return rc;
}

// The steps go from cheap to lasting: check the input, ask the server, store its key, grant the
// access, then write the row. Each step runs only while error is null, so the first failure
// decides the answer.
void MSNodeRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                rm_attribute_value* values, unsigned n) {
  std::string server;
  cu_error_t* error = nullptr;
  for (unsigned i = 0; i < n && !error; ++i) {
    const rm_attribute_value& v = values[i];
    // A host name of the wrong type or a null one falls through to the second test and is refused
    // as a bad attribute. NodeIDs is accepted but not used, since the row gets this node's own id.
    if (v.rm_attribute_id == kHostname && v.rm_data_type == QK_CHAR_PTR && v.rm_value.ptr_char)
      server = v.rm_value.ptr_char;
    else if (v.rm_attribute_id != kNodeIDs)
      error = dmsrm::pkg_common_error(RM_ERR_BAD_ATTR, "defineResource", nullptr);
  }
  // Blanks and quotes are refused before the name goes into a selection and into access-control
  // identities.
  if (!error && (server.empty() || server.find_first_of(" \t\n\"'") != std::string::npos))
    error = dmsrm::pkg_error(dmsrm::DMS_E_ACTION_INPUT, DMSMSG_2655_050,
                             "MSNodeRccp::defineResource", nullptr);
  if (!error) {
    std::string sel = "Hostname == " + dmsrm::quoted(server.c_str());
    // The count of selected rows is all that is needed, so the selection is freed at once. One
    // server may have one resource here.
    unsigned rows = resourceTable_->select(sel.c_str());
    resourceTable_->freeSelection();
    if (rows)
      error =
          textError(dmsrm::DMS_E_FAILED, "defineResource", server + " already manages this node");
  }
  ServerAnswer a;
  std::string why;
  // May wait for the server up to kRequestTimeoutMs, which is why this method takes the class lock
  // only later.
  if (!error && requestNodeManagement(server.c_str(), getRmcp()->getNodeId(), &a, &why) != 0)
    error = textError(dmsrm::DMS_E_FAILED, "RequestNodeManagement", why);
  if (!error) {
    // The server's key under its names and addresses, as the host authentication looks it up.
    sec_buffer_s key{qk_int32_t(a.publicKey.size()), a.publicKey.data()};
    // Starts with what this node can look up and adds the names the server gave for itself, each
    // once. An unreachable name in this list does no harm; it is just one more entry.
    std::vector<std::string> names = identities(server.c_str());
    for (const auto* list : {&a.primaryNames, &a.routeNames})
      for (const std::string& n : *list)
        if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end())
          names.push_back(n);
    // The first name that cannot be stored ends the definition, so a resource does not come about
    // with a part of its names.
    for (const std::string& n : names) {
      int rc = sec_store_host_token(n.c_str(), &key);
      if (rc != 0) {
        error = textError(dmsrm::DMS_E_FAILED, "sec_store_host_token",
                          "the key of " + n + " cannot be stored (" + std::to_string(rc) + ")");
        break;
      }
    }
  }
  if (!error && allowServer(serverIdentities(a.nodeId, identities(server.c_str())), server) != 0)
    error = textError(dmsrm::DMS_E_FAILED, "defineResource",
                      "the access of " + server + " cannot be written to the access-control file");
  if (error) {
    response->respond(nullptr, error);
    cu_rel_error_1(error);
    return;
  }
  qk_array_t* primary = stringArray(a.primaryNames);
  qk_array_t* route = stringArray(a.routeNames);
  qk_array_t* nodes = RMMakeArrayImm(QK_UINT64_ARRAY, getRmcp()->getNodeId());
  // The columns below borrow these arrays, so they are freed after the row is written or the write
  // has failed. Both ways out call this.
  auto freeArrays = [&] {
    for (qk_array_t* x : {primary, route}) {
      qk_value_t v{};
      v.ptr_array = x;
      cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
    }
    qk_value_t v{};
    v.ptr_array = nodes;
    cu_free_value_1(QK_UINT64_ARRAY, &v);
  };
  MSNodeRcp* rcp = nullptr;
  try {
    // Held from making the handle to the report. It ends with the try block, so sendControlPoints
    // below takes the lock anew.
    lockRccp l(this);
    qk_resource_handle_t h;
    int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &h);
    if (rc != 0)
      throw RMOperError("MSNodeRccp::defineResource", __LINE__, __FILE__, "makeResourceHandles",
                        rc);
    qk_value_t vh{}, vs{}, vt{}, vid{}, vp{}, vr{}, vtm{}, vsn{}, vn{};
    vh.ptr_rsrc_handle = &h;
    vs.ptr_char = const_cast<char*>(server.c_str());
    vt.ptr_char = const_cast<char*>(kManagerTypeText);
    vid.val_uint64 = a.nodeId;
    vp.ptr_array = primary;
    vr.ptr_array = route;
    vtm.ptr_char = const_cast<char*>(a.clusterTM.c_str());
    vsn.ptr_char = const_cast<char*>(a.clusterSNum.c_str());
    vn.ptr_array = nodes;
    RMColumn cols[] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, vh},
                       {"Hostname", QK_CHAR_PTR, vs},
                       {"NodeIDs", QK_UINT64_ARRAY, vn},
                       {"ManagerType", QK_CHAR_PTR, vt},
                       {"MgmtSvrNodeID", QK_UINT64, vid},
                       {"MgmtSvrPrimaryNames", QK_CHAR_PTR_ARRAY, vp},
                       {"MgmtSvrHostNamesList", QK_CHAR_PTR_ARRAY, vr},
                       {"ClusterTM", QK_CHAR_PTR, vtm},
                       {"ClusterSNum", QK_CHAR_PTR, vsn}};
    // Made before the row is written, so the handler has to delete it if addRow or sync fails.
    // Otherwise a resource without a row would remain.
    rcp = new MSNodeRcp(&h, this);
    resourceTable_->addRow(cols, unsigned(sizeof cols / sizeof cols[0]));
    resourceTable_->sync();
    response->respond(&h, nullptr);
    // 0 is the position of ResourceDefined in dynClassAttrs.
    int defined = 0;
    reportDynAttributeValues(&defined, 1, nullptr);
  } catch (const std::exception& ex) {
    if (rcp) rcp->deleteRcp();
    Release e{RMMapExceptionToError(ex)};
    response->respond(nullptr, e.e);
    freeArrays();
    return;
  }
  freeArrays();
  trace("defineResource: managed by %s (node id 0x%016llx)", server.c_str(),
        static_cast<unsigned long long>(a.nodeId));
  sendControlPoints();
}

void MSNodeRccp::undefineResources(RMUndefineResourcesResponse* response, qk_structured_data_t*,
                                   qk_resource_handle_t* handles, unsigned n) {
  // The servers of the resources that went lose the access they were given on this node.
  std::vector<std::pair<uint64_t, std::string>> servers;
  // Runs while the row still exists. The host name is copied into the pair, so the value can be
  // freed here.
  auto noting = [this](const qk_resource_handle_t& h) {
    qk_value_t key{}, id{}, host{};
    key.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(&h);
    resourceTable_->getValuesByKeyV(key, QK_RSRC_HANDLE_PTR, 2, "MgmtSvrNodeID", &id, "Hostname",
                                    &host);
    std::pair<uint64_t, std::string> server{id.val_uint64, host.ptr_char ? host.ptr_char : ""};
    cu_free_value_1(QK_CHAR_PTR, &host);
    return server;
  };
  auto gone = [&servers](const std::pair<uint64_t, std::string>& server) {
    // Node id 0 is no identity that could have been granted access, so there is nothing to
    // withdraw.
    if (server.first) servers.push_back(server);
  };
  // Without a removed row neither qord's table nor the access-control file needs a change.
  if (undefineRows(this, resourceTable_, response, handles, n, noting, gone).empty()) return;
  sendControlPoints();
  for (const auto& sv : servers)
    disallowServer(serverIdentities(sv.first, identities(sv.second.c_str())));
}

// ---- hardware-control stand-in -----------------------------------------------------------------

HwCtrlRccp::HwCtrlRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  setAttributeTables(tables(hwResAttrs, hwDynResAttrs));
  setErrorMaker(&dmsrm::familyError, nullptr);
  // The same table helpers as for the management servers, with paths of its own, so the rows of
  // the two classes do not mix.
  openClassTables(rmcp, "/ZOV/NodeHwCtrl/Class", "/ZOV/NodeHwCtrl/Resources", hwResAttrs,
                  &classTable_, &resourceTable_);
  setResourceTable(resourceTable_);
  loadResources<HwCtrlRcp>(this, resourceTable_);
}

HwCtrlRccp::~HwCtrlRccp() { closeClass(this, classTable_, resourceTable_); }

void HwCtrlRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                rm_attribute_value* values, unsigned n) {
  std::string host;
  // Used when the request gives no PowerSetting: a definition with just a host name stores 127.
  uint32_t power = DefPower;
  cu_error_t* error = nullptr;
  for (unsigned i = 0; i < n && !error; ++i) {
    const rm_attribute_value& v = values[i];
    // The numbers are positions in hwResAttrs. A Hostname or PowerSetting of the wrong type falls
    // through and is refused as a bad attribute, while NodeIDs (3) is accepted and ignored.
    if (v.rm_attribute_id == 1 && v.rm_data_type == QK_CHAR_PTR && v.rm_value.ptr_char)
      host = v.rm_value.ptr_char;
    else if (v.rm_attribute_id == 4 && v.rm_data_type == QK_UINT32)
      power = v.rm_value.val_uint32;
    else if (v.rm_attribute_id != 3)
      error = dmsrm::pkg_common_error(RM_ERR_BAD_ATTR, "defineResource", nullptr);
  }
  if (!error && host.empty())
    error = dmsrm::pkg_error(dmsrm::DMS_E_ACTION_INPUT, DMSMSG_2655_050,
                             "HwCtrlRccp::defineResource", nullptr);
  if (error) {
    response->respond(nullptr, error);
    cu_rel_error_1(error);
    return;
  }
  qk_array_t* nodes = RMMakeArrayImm(QK_UINT64_ARRAY, getRmcp()->getNodeId());
  HwCtrlRcp* rcp = nullptr;
  try {
    lockRccp l(this);
    qk_resource_handle_t h;
    int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &h);
    if (rc != 0)
      throw RMOperError("HwCtrlRccp::defineResource", __LINE__, __FILE__, "makeResourceHandles",
                        rc);
    qk_value_t vh{}, vs{}, vp{}, vn{};
    vh.ptr_rsrc_handle = &h;
    vs.ptr_char = const_cast<char*>(host.c_str());
    vp.val_uint32 = power;
    vn.ptr_array = nodes;
    RMColumn cols[] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, vh},
                       {"Hostname", QK_CHAR_PTR, vs},
                       {"NodeIDs", QK_UINT64_ARRAY, vn},
                       {"PowerSetting", QK_UINT32, vp}};
    // As with the servers, the control point comes before the row, and the handler deletes it if
    // the row cannot be written.
    rcp = new HwCtrlRcp(&h, this);
    resourceTable_->addRow(cols, 4);
    resourceTable_->sync();
    response->respond(&h, nullptr);
    int defined = 0;
    reportDynAttributeValues(&defined, 1, nullptr);
  } catch (const std::exception& ex) {
    if (rcp) rcp->deleteRcp();
    Release e{RMMapExceptionToError(ex)};
    response->respond(nullptr, e.e);
  }
  // The handler does not return, so this frees the array after success and after failure alike.
  qk_value_t v{};
  v.ptr_array = nodes;
  cu_free_value_1(QK_UINT64_ARRAY, &v);
}

void HwCtrlRccp::undefineResources(RMUndefineResourcesResponse* response, qk_structured_data_t*,
                                   qk_resource_handle_t* handles, unsigned n) {
  // Nothing outside the row depends on these resources, so nothing is noted and nothing follows a
  // removal.
  undefineRows(
      this, resourceTable_, response, handles, n, [](const qk_resource_handle_t&) { return 0; },
      [](int) {});
}

void HwCtrlRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                   unsigned n) {
  // The base class goes first, because the report reads PowerSetting from the table again and
  // would otherwise send the old value.
  RMRcp::setAttributeValues(response, values, n);
  int id = 0;
  reportDynAttributeValues(&id, 1, nullptr);
}

// PowerStatus repeats the stored PowerSetting: a resource set to 127 reports 127. The row is read
// just when the attribute is monitored.
void HwCtrlRcp::reportDynAttributeValues(int* ids, unsigned n, RMAttributeValueResponse* r) {
  for (unsigned i = 0; i < n; ++i)
    if (ids[i] == 0 && testMonitoringFlag(0)) {
      auto* c = static_cast<HwCtrlRccp*>(getRccp());
      qk_value_t key{}, power{};
      key.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(getResourceHandle());
      try {
        c->table()->getValuesByKeyV(key, QK_RSRC_HANDLE_PTR, 1, "PowerSetting", &power);
      } catch (const std::exception&) {
        // A row that cannot be read does not fail the report; the default stands in for its value.
        power.val_uint32 = DefPower;
      }
      rm_attribute_value v{0, QK_UINT32, {}};
      v.rm_value.val_uint32 = power.val_uint32;
      if (r)
        r->addValues(&v, 1);
      else
        notifyDynamicResourceAttrsModified(&v, 1);
      return;
    }
}

// ---- manager control point and daemon --------------------------------------------------------

MSNodeRmcp::MSNodeRmcp(const char* name, unsigned flag) : RMRmcp(name, flag, nullptr, 0, 1) {
  tree_ = new RMTree("/var/qk/IW/registry/local_tree");
}

MSNodeRmcp::~MSNodeRmcp() {
  // Comes before the tree is deleted, because closing a class closes its tables through that tree.
  cleanup();
  delete tree_;
}

RMRccp* MSNodeRmcp::createRCCP(char* className, cu_error_t** error) {
  // A null name matches neither class and so ends in the bad-class error.
  bool server = className && std::strcmp(className, "ZOV.ManagementServer") == 0;
  bool hw = className && std::strcmp(className, "ZOV.NodeHwCtrl") == 0;
  if (!server && !hw) {
    if (error) *error = dmsrm::pkg_common_error(RM_ERR_BAD_CLASS, "createRCCP", nullptr);
    return nullptr;
  }
  try {
    if (hw) return new HwCtrlRccp(className, RM_OBJECT_TYPE_DEFAULT, this);
    return new MSNodeRccp(className, RM_OBJECT_TYPE_DEFAULT, this);
  } catch (...) {
    // The full reason goes to the log, while the caller gets a general failure. No exception
    // leaves this method.
    Release why{RMMapCurrentExceptionToError()};
    dmsrm::dmsrmlog_error("MSNodeRmcp::createRCCP", why.e);
    if (error) *error = dmsrm::pkg_common_error(RM_ERR_FAILED, "createRCCP", nullptr);
    return nullptr;
  }
}

void MSNodeRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (pTrace && pTrace->isOn(0)) pTrace->recordValues32(10, uint32_t(code));
  // A severe error ends the process at once, without destructors. Lesser ones are just traced.
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

// Gives 1 when the start fails, otherwise the result of the daemon's event loop. Both pointers
// start as null, so the handler can delete whatever had been made by then.
int msnode_main() {
  const char* name = "ZOV.MSNodeRM";
  RMDaemon* daemon = nullptr;
  MSNodeRmcp* rmcp = nullptr;
  try {
    // Made first, since the trace calls of the later steps use it. A null result is turned into an
    // exception so that the one handler below covers it.
    pTrace = talm_base::CTraceManager::newComponent("_MSN", traceCategories, 2);
    if (!pTrace) throw RMNoTrace("main", __LINE__, __FILE__);
    daemon =
        new RMDaemon(name, 262144, 1048576, "*:Errors=255,_RMF:Info=2,_MSN:Info=1", "*:*=255", 0);
    // Set before the manager is constructed and started, so the class definitions can be read when
    // it needs them.
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    rmcp = new MSNodeRmcp(name, 1);
    pthread_t tid;
    rmcp->start(&tid);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file\n",
                 name, e.what());
    delete rmcp;
    delete daemon;
    return 1;
  }
  // Keeps the main thread until the daemon ends. The manager is deleted before the daemon, in the
  // reverse order of their making.
  int rc = daemon->handleKEB(0);
  delete rmcp;
  delete daemon;
  return rc;
}

}  // namespace msnode
