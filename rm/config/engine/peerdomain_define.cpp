// Defining and removing peer domains on this node.
//
// What is built: the full check of a define request; the node list resolved; the originator's
// own node taken into the domain, with its directory tree, name link, domain list entry,
// nodedef.cfg, the resource row and the resource control point; removal of an offline domain
// with force. A node other than this one cannot be harvested yet (no sessions to other nodes'
// qord), so it is reported as not supported under its name, like any other per-node problem.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/cu/cu_sys.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/cfd_files.h"
#include "rm/config/engine/cfd_nodeinfo.h"
#include "rm/config/engine/configrm.h"

namespace configrm {

using namespace talm_rmf;

// The checked form of a define request, filled by validateDefine and read by defineResource.
// numbers runs parallel to nodes by index, and the values in given may point into the request, so
// this must not outlive it.
struct DefineRequest {
  unsigned tsPort = pd::tsPortDef, gsPort = pd::gsPortDef, qorPort = pd::qorPortDef;
  unsigned variety = pd::varietyDef;
  std::string name;
  std::vector<rm_attribute_value> given;  // the request's accepted values (not owned)
  std::vector<std::string> nodes;
  std::vector<unsigned> numbers;
  unsigned force = 0;
};

namespace {

// A node of the request that was resolved and found to be this one; other nodes become entries in
// the error list instead.
struct Target {
  std::string name;  // as given
  unsigned number = 0;
  bool local = false;
  uint64_t nodeId = 0;
};

// Gives an empty text for an id outside the table, so the result can be passed on as a message
// argument.
const char* attrName(int id) {
  return id >= 0 && id < pd::kPersResCount ? pd::persResAttrs[id].name : "";
}

// The addresses of this node's interfaces, as texts.
std::set<std::string> localAddresses() {
  std::set<std::string> out;
  struct ifaddrs* list = nullptr;
  // Without the interface list the set is empty, and defineResource can then recognize this node
  // only by its host name.
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, with a null pointer here.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (i->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    else if (i->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    // Other address families leave buf empty and are not listed.
    if (*buf) out.insert(buf);
  }
  freeifaddrs(list);
  return out;
}

// Resolves a node name to its addresses: an address text stands for itself; a name is looked up.
// False when the name cannot be resolved.
bool resolve(const std::string& name, std::vector<std::string>& addrs) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only the result of the parse
  // matters, not the bytes.
  unsigned char bin[16];
  if (inet_pton(AF_INET, name.c_str(), bin) == 1 || inet_pton(AF_INET6, name.c_str(), bin) == 1) {
    addrs.push_back(name);
    return true;
  }
  struct hostent* h = nullptr;
  if (cu_gethostbyname_1(name.c_str(), &h) != 0 || !h) return false;
  // The address list ends with a null pointer. A name may yield several addresses, and
  // defineResource needs just one of them to match.
  for (char** a = h->h_addr_list; a && *a; ++a) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (inet_ntop(h->h_addrtype, *a, buf, sizeof buf)) addrs.push_back(buf);
  }
  return true;
}

}  // namespace

// Writes *port only on success and *error only on failure, so the caller must set its error to
// null beforehand. Both limits, 1024 and 65000, are accepted.
void validatePort(unsigned* port, unsigned value, const char* attributeName, cu_error_t** error) {
  if (value >= 1024 && value <= 65000) {
    *port = value;
    return;
  }
  *error = pkg_error(8, 14, "PeerDomainRccp::validatePort", __LINE__, __FILE__, nullptr,
                     attributeName ? attributeName : "");
}

// Consults the services database and does not try to open the ports. A port conflicts when it is
// registered for udp under a name other than the expected one; an unregistered port passes. The
// first conflict found is the one reported.
void checkPortInUse(unsigned tsPort, unsigned gsPort, unsigned qorPort, cu_error_t** error) {
  *error = nullptr;
  const struct {
    unsigned port;
    const char* service;
  } ports[] = {{tsPort, "qkwyts"}, {gsPort, "qkwygs"}, {qorPort, "qor"}};
  for (const auto& p : ports) {
    struct servent entry, *found = nullptr;
    char buf[1024];
    // The lookup takes the port in network byte order. It can return 0 with found still null,
    // which means there is no entry.
    if (getservbyport_r(int(htons(uint16_t(p.port))), "udp", &entry, buf, sizeof buf, &found) ==
            0 &&
        found && std::strcmp(found->s_name, p.service) != 0) {
      *error = pkg_error(5, 11, "PeerDomainRccp::checkPortInUse", __LINE__, __FILE__, nullptr,
                         int(p.port));
      return;
    }
  }
}

// Returns the first problem found, which the caller must release, or null when the request is
// valid. After an error req may be partly filled and must not be used. In options, element 0 holds
// the node names, element 1 the optional node numbers and element 2 the optional force flag.
cu_error_t* PeerDomainRccp::validateDefine(qk_structured_data_t* options,
                                           rm_attribute_value* values, unsigned n,
                                           DefineRequest& req) {
  const char* fn = "PeerDomainRccp::defineResource";
  bool seen[pd::kPersResCount] = {false};
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    // This range check has to come first, because id indexes seen and the attribute table below.
    if (id < 0 || id >= pd::kPersResCount) return commonError(0x10006, fn, __LINE__);
    if (seen[id]) return pkg_error(0x18004, 2, fn, __LINE__, __FILE__, nullptr, attrName(id));
    seen[id] = true;
    // The type must be confirmed before the switch reads a member of the value union, such as the
    // name pointer.
    if (v.rm_data_type != pd::persResAttrs[id].dataType)
      return commonError(0x10014, fn, __LINE__, attrName(id));
    if (pd::testBit(pd::PeerDomainInvAttrList, id))
      return pkg_error(0x10006, 1, fn, __LINE__, __FILE__, nullptr, attrName(id));
    switch (id) {
      case pd::kName: {
        const char* s = v.rm_value.ptr_char;
        // The name becomes part of a path, so a slash in it is refused along with an empty name.
        if (!s || !*s || std::strcmp(s, "IW") == 0 || std::strchr(s, '/'))
          return pkg_error(2, 7, fn, __LINE__, __FILE__, nullptr);
        if (std::strlen(s) > pd::kMaxNameLength)
          return pkg_error(3, 8, fn, __LINE__, __FILE__, nullptr);
        // "." and ".." would make the name link /var/qk/. or /var/qk/.. : not a usable name.
        if (std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0)
          return pkg_error(2, 7, fn, __LINE__, __FILE__, nullptr);
        if (findRcpByName(s)) return pkg_error(1, 6, fn, __LINE__, __FILE__, nullptr, s);
        req.name = s;
        break;
      }
      case pd::kTSPort:
      case pd::kGSPort:
      case pd::kQORPort: {
        cu_error_t* e = nullptr;
        validatePort(id == pd::kTSPort   ? &req.tsPort
                     : id == pd::kGSPort ? &req.gsPort
                                         : &req.qorPort,
                     v.rm_value.val_uint32, attrName(id), &e);
        if (e) return e;
        break;
      }
      default:
        break;
    }
    // Name and ports are kept here as well, because defineResource turns this list into columns of
    // the resource row.
    req.given.push_back(v);
  }
  for (int id = 0; id < pd::kPersResCount; ++id)
    if (pd::testBit(pd::PeerDomainReqdAttrList, id) && !seen[id])
      return pkg_error(0x18006, 5, fn, __LINE__, __FILE__, nullptr, attrName(id));

  if (!options || options->count == 0 || options->elements[0].data_type != QK_CHAR_PTR_ARRAY ||
      !options->elements[0].value.ptr_array || options->elements[0].value.ptr_array->count == 0)
    return pkg_error(2, 41, fn, __LINE__, __FILE__, nullptr);
  const qk_array_t* names = options->elements[0].value.ptr_array;
  for (uint32_t i = 0; i < names->count; ++i) {
    const char* s = names->elements[i].ptr_char;
    if (!s || !*s) return pkg_error(2, 41, fn, __LINE__, __FILE__, nullptr);
    req.nodes.push_back(s);
  }
  if (options->count >= 3) {
    const qk_sd_element_t& f = options->elements[2];
    if (f.data_type != QK_UINT32 || f.value.val_uint32 > 1)
      return pkg_error(30, 64, fn, __LINE__, __FILE__, nullptr);
    req.force = f.value.val_uint32;
  }
  if (options->count >= 2) {
    const qk_sd_element_t& e = options->elements[1];
    if (e.data_type != QK_UINT32_ARRAY) return pkg_error(30, 65, fn, __LINE__, __FILE__, nullptr);
    const qk_array_t* nums = e.value.ptr_array;
    // A null or empty number array counts as not given and leads to the default numbering below.
    if (nums && nums->count > 0) {
      if (nums->count != names->count) return pkg_error(30, 65, fn, __LINE__, __FILE__, nullptr);
      std::set<unsigned> used;
      for (uint32_t i = 0; i < nums->count; ++i) {
        unsigned v = nums->elements[i].val_uint32;
        // insert reports false for a number already present, so 1, 2, 1 fails at the third entry.
        if (v > pd::kMaxNodeNumber || !used.insert(v).second)
          return pkg_error(30, 66, fn, __LINE__, __FILE__, nullptr);
        req.numbers.push_back(v);
      }
    }
  }
  // Without given numbers the nodes are numbered from 1 in the order of their names: three names
  // get 1, 2 and 3.
  if (req.numbers.empty())
    for (size_t i = 0; i < req.nodes.size(); ++i) req.numbers.push_back(unsigned(i + 1));
  return nullptr;
}

// Validates the request, reduces its node list to this node, creates the local parts of the domain
// and responds with the new handle. Failures inside the try block end in the catch block, which
// undoes the parts created so far and responds with a zero handle and the error.
void PeerDomainRccp::defineResource(RMDefineResourceResponse* rsp, qk_structured_data_t* options,
                                    rm_attribute_value* values, unsigned n) {
  const char* fn = "PeerDomainRccp::defineResource";
  auto* cm = static_cast<ConfigRMRmcp*>(getRmcp());
  // Taken before validation and held until return, so the check for an existing name and the
  // creation of the domain happen under the same lock.
  cm->wrlock();
  // Releases the lock on each way out. It is declared before classLock, so the class lock is
  // destroyed first.
  struct Unlock {
    ConfigRMRmcp* m;
    ~Unlock() { m->rwunlock(); }
  } unlock{cm};
  lockRccp classLock(this);

  DefineRequest req;
  if (cu_error_t* e = validateDefine(options, values, n, req)) {
    qk_resource_handle_t zero{};
    rsp->respond(&zero, e);
    cu_rel_error_1(e);
    return;
  }

  qk_resource_handle_t handle{};
  // setUp, rcp and nodeFileWritten record how far the creation got; the catch block undoes only
  // what they show.
  bool setUp = false;
  PeerDomainRcp* rcp = nullptr;
  bool local = false;
  bool nodeFileWritten = false;
  try {
    int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 0, &handle);
    if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "makeResourceHandles", rc);

    // Resolve the nodes and find this node among them.
    RMErrorList errors;
    std::set<std::string> mine = localAddresses();
    // The zeroed buffer and the size passed as one less keep the host name terminated even if it
    // is cut short.
    char host[256] = {0};
    ::gethostname(host, sizeof host - 1);
    std::vector<Target> targets;
    for (size_t i = 0; i < req.nodes.size(); ++i) {
      Target t;
      t.name = req.nodes[i];
      t.number = req.numbers[i];
      std::vector<std::string> addrs;
      // Problems of single nodes are collected rather than thrown, so that a forced request can go
      // on without those nodes.
      if (!resolve(t.name, addrs)) {
        cu_error_t* e = pkg_error(23, 43, fn, __LINE__, __FILE__, nullptr, t.name.c_str());
        errors.addError(t.name.c_str(), e);
        cu_rel_error_1(e);
        continue;
      }
      // The node is this one when the name equals the host name exactly, or when one of its
      // addresses is on a local interface.
      t.local = t.name == host;
      for (const std::string& a : addrs) t.local = t.local || mine.count(a) > 0;
      if (!t.local) {
        cu_error_t* e = commonError(0x1000e, fn, __LINE__);
        errors.addError(t.name.c_str(), e);
        cu_rel_error_1(e);
        continue;
      }
      t.nodeId = getRmcp()->getNodeId();
      targets.push_back(t);
    }
    // Two names of one node: the one with the higher number leaves (the later one when equal).
    for (size_t i = 0; i < targets.size(); ++i) {
      // The targets kept so far are this same node and share one node id, so the loops leave at
      // most one. For example, a with number 3 and b with number 1: a leaves, b moves to place 0,
      // and the comparison starts again behind it.
      for (size_t j = i + 1; j < targets.size();) {
        if (targets[j].nodeId != targets[i].nodeId) {
          ++j;
          continue;
        }
        bool earlierLeaves = targets[i].number > targets[j].number;
        size_t gone = earlierLeaves ? i : j, stays = earlierLeaves ? j : i;
        cu_error_t* e =
            pkg_error(31, 67, fn, __LINE__, __FILE__, nullptr, targets[stays].name.c_str());
        errors.addError(targets[gone].name.c_str(), e);
        cu_rel_error_1(e);
        // erase moves the later targets down by one. When the later of the two leaves, j already
        // stands at the next target and must not be advanced.
        targets.erase(targets.begin() + long(gone));
        if (earlierLeaves) {
          j = i + 1;  // the target now at place i is compared afresh
          continue;
        }
      }
    }
    // Without force a single node problem fails the whole request; with force it fails only when
    // no target is left.
    if (errors.getErrorCount() > 0 && (req.force == 0 || targets.empty())) {
      cu_error_t* head = pkg_error(21, 44, fn, __LINE__, __FILE__, nullptr);
      cu_error_t* all = errors.getCompositeError(head, 21, nullptr, rsp->getClientLocale());
      cu_rel_error_1(head);
      CFDException(fn, __LINE__, __FILE__, all);
    }
    local = !targets.empty();
    unsigned localNumber = local ? targets[0].number : 0;
    const char* version = cu_get_version_1();

    if (local) {
      // setUp is set only once this call has returned, so the catch block cleans up a completed
      // setup and not one that threw.
      setupDomainLocal(1, req.name.c_str(), &handle, localNumber);
      setUp = true;
      rcp = new PeerDomainRcp(&handle, req.name.c_str(), this, req.tsPort, req.gsPort, req.qorPort,
                              version, 0, req.variety);
      // Set before the call, so that a write that fails partway is also followed by a new one in
      // the catch block.
      nodeFileWritten = true;
      genSecNodeFile(this);
      std::vector<RMColumn> cols;
      qk_value_t hv{}, vv{}, mv{}, varv{};
      // The column values point at the local handle and the version text, so these must stay valid
      // until addRow returns.
      hv.ptr_rsrc_handle = &handle;
      cols.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
      for (const rm_attribute_value& v : req.given)
        cols.push_back({attrName(v.rm_attribute_id), v.rm_data_type, v.rm_value});
      vv.ptr_char = const_cast<char*>(version);
      cols.push_back({"TALMActiveVersion", QK_CHAR_PTR, vv});
      mv.val_uint32 = 0;
      cols.push_back({"MixedVersions", QK_UINT32, mv});
      varv.val_uint32 = 1;
      cols.push_back({"Variety", QK_UINT32, varv});
      resourceTable_->addRow(cols.data(), unsigned(cols.size()));
      enableAutoStart();
    }

    cu_error_t* warning = nullptr;
    // Reached with errors only in a forced request. The nodes left out are then reported as a
    // warning beside the valid handle.
    if (errors.getErrorCount() > 0) {
      cu_error_t* head = pkg_error(0x200, 59, fn, __LINE__, __FILE__, nullptr);
      warning = errors.getCompositeError(head, 0x200, nullptr, rsp->getClientLocale());
      cu_rel_error_1(head);
    }
    rsp->respond(&handle, warning);
    cu_rel_error_1(warning);
    if (local) {
      int id = pd::kResourceDefined;
      reportDynAttributeValues(&id, 1, nullptr);
    }
  } catch (...) {
    // The domain object goes before genSecNodeFile runs again, so that the file is not written
    // while the failed domain is still in place.
    if (rcp) rcp->deleteRcp();
    if (nodeFileWritten) {
      // A second failure is swallowed here: if it escaped, the cleanup below and the response to
      // the client would be skipped.
      try {
        genSecNodeFile(this);
      } catch (...) {
      }
    }
    // With ConfigRMDebug set, the result of setupDomainLocal is left in place after a failure.
    if (setUp && !ConfigRMDebug) {
      cleanupDomainLocal(1, req.name.c_str(), &handle);
      cleanupDomainLocal(0, req.name.c_str(), &handle);
    }
    // The inner handler has ended by now, so the current exception is again the one that stopped
    // the define.
    cu_error_t* e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
    qk_resource_handle_t zero{};
    rsp->respond(&zero, e);
    cu_rel_error_1(e);
  }
}

// Handles the domains one by one, each with its own result, so a failure for one does not stop the
// rest. The node file and the notifications follow once, after the loop, for the domains removed.
void PeerDomainRccp::undefineResources(RMUndefineResourcesResponse* rsp,
                                       qk_structured_data_t* options, qk_resource_handle_t* handles,
                                       unsigned n) {
  const char* fn = "PeerDomainRccp::undefineResources";
  auto* cm = static_cast<ConfigRMRmcp*>(getRmcp());
  cm->wrlock();
  struct Unlock {
    ConfigRMRmcp* m;
    ~Unlock() { m->rwunlock(); }
  } unlock{cm};
  // Only a single unsigned element with value 1 counts as force; other options are treated as no
  // force and raise no error.
  unsigned force = options && options->count == 1 && options->elements[0].data_type == QK_UINT32 &&
                           options->elements[0].value.val_uint32 == 1
                       ? 1
                       : 0;
  std::vector<qk_resource_handle_t> removed;
  for (unsigned i = 0; i < n; ++i) {
    try {
      auto* d = static_cast<PeerDomainRcp*>(findRcpByHandle(&handles[i]));
      if (!d) {
        cu_error_t* e = commonError(0x10008, fn, __LINE__);
        rsp->addResult(&handles[i], e);
        cu_rel_error_1(e);
        continue;
      }
      unsigned state = d->getOpState();
      // The exception thrown in this branch is caught within the same pass of the loop and becomes
      // the result for this handle alone.
      if (state == kOpOnline) {
        // The removal of an online domain is asked of its members through group services,
        // which this daemon does not run yet.
        throw RMOperError(fn, __LINE__, __FILE__, "send_message", ENOSYS);
      } else if (state == kOpOffline && force) {
        // A copy of the name, so that the cleanup does not depend on text held by the domain
        // object.
        std::string name = d->getName();
        cleanupDomainLocal(1, name.c_str(), &handles[i]);
        resourceTable_->deleteRows("ResourceHandle == $RH", &handles[i]);
        rsp->addResult(&handles[i], nullptr);
        // Comes after the steps that can still fail on files or the table; d must not be used from
        // here on, which is why the next line takes the handle from the request.
        d->deleteRcp();
        removed.push_back(handles[i]);
      } else {
        // An offline domain gets here only when force is missing, message 33; a state that is
        // neither online nor offline gives message 39.
        cu_error_t* e = pkg_error(19, state == kOpOffline ? 33 : 39, fn, __LINE__, __FILE__,
                                  nullptr, d->getName());
        rsp->addResult(&handles[i], e);
        cu_rel_error_1(e);
      }
    } catch (...) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      CFDMapError(-1, &e);
      rsp->addResult(&handles[i], e);
      cu_rel_error_1(e);
    }
  }
  rsp->done();
  if (!removed.empty()) {
    // The results have already been sent, so a failure to write the file can only be traced, and
    // the notifications below still go out.
    try {
      genSecNodeFile(this);
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("genSecNodeFile: %s\n", e.what());
    }
    int id = pd::kResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
    notifyResourcesUndefined(removed.data(), unsigned(removed.size()));
  }
}

}  // namespace configrm
