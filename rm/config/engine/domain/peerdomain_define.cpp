// Defining and removing peer domains: the check of a define request, the node preparation (names,
// host keys, trusted host list), the harvest of every named node (this one in-process, the others
// through their qord in parallel), the first configuration version made here, installed here
// when this node is a member and placed on the others with InitConfig, and the undo of all of it
// on failure; removal of an offline domain.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/cu/cu_sys.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_types.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/commgroup/talmparams.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_thl.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/peerdomain_statechange.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/remote/cfd_harvest.h"
#include "rm/config/engine/remote/cfd_nodes.h"
#include "rm/config/engine/topology/cfd_topology.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"

namespace configrm {

using namespace talm_rmf;

// Filled by validateDefine and read by defineResource. After a successful check nodes[i] and
// numbers[i] belong together and both have the same length. The name is copied, but the values in
// given still point into the request, so they can be used only while the request lives.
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

// An id outside the table gives an empty string, so the result can go straight into an error
// message. defineResource also uses it as a column name, for ids that validateDefine has already
// checked.
const char* attrName(int id) {
  return id >= 0 && id < pd::kPersResCount ? pd::persResAttrs[id].name : "";
}

}  // namespace

void validatePort(unsigned* port, unsigned value, const char* attributeName, cu_error_t** error) {
  // Both limits are allowed: 1024 and 65000 pass, while 1023 and 65001 give the error and leave
  // *port at its earlier value, which for a define request is the default.
  if (value >= 1024 && value <= 65000) {
    *port = value;
    return;
  }
  *error = pkg_error(CFD_E_PORT_RANGE, CFDMSG_2632_014, "PeerDomainRccp::validatePort", __LINE__,
                     __FILE__, nullptr, attributeName ? attributeName : "");
}

void checkPortInUse(unsigned tsPort, unsigned gsPort, unsigned qorPort, cu_error_t** error) {
  *error = nullptr;
  const struct {
    unsigned port;
    const char* service;
  } ports[] = {{tsPort, "qkwyts"}, {gsPort, "qkwygs"}, {qorPort, "qor"}};
  // This asks the services database, not the sockets in use, and only for UDP. A port without an
  // entry passes, and the first conflict ends the search, so at most one port is reported.
  for (const auto& p : ports) {
    struct servent entry, *found = nullptr;
    char buf[1024];
    // The lookup takes the port in network byte order: on a little-endian machine 12347 (0x303B)
    // is passed as 0x3B30. A return of 0 with found still null means that there is no entry, so
    // found is tested before its name is read.
    if (getservbyport_r(int(htons(uint16_t(p.port))), "udp", &entry, buf, sizeof buf, &found) ==
            0 &&
        found && std::strcmp(found->s_name, p.service) != 0) {
      *error = pkg_error(CFD_E_PORT_IN_USE, CFDMSG_2632_011, "PeerDomainRccp::checkPortInUse",
                         __LINE__, __FILE__, nullptr, int(p.port));
      return;
    }
  }
}

// Returns null when the request is acceptable, else an error that the caller must release. It
// creates nothing, but req may be partly filled after an error and must not be used then. The
// search for an existing domain of the same name holds only as long as the caller keeps its locks.
cu_error_t* PeerDomainRccp::validateDefine(qk_structured_data_t* options,
                                           rm_attribute_value* values, unsigned n,
                                           DefineRequest& req) {
  const char* fn = "PeerDomainRccp::defineResource";
  bool seen[pd::kPersResCount] = {false};
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    // The range test comes first because id indexes both seen and persResAttrs below.
    if (id < 0 || id >= pd::kPersResCount) return commonError(RM_ERR_BAD_ATTR_CLASS, fn, __LINE__);
    // Refusing a repeated attribute also means that each one appears at most once in req.given,
    // and so gives at most one column when defineResource adds the row.
    if (seen[id])
      return pkg_error(RM_ERR_TWICE, CFDMSG_2632_002, fn, __LINE__, __FILE__, nullptr,
                       attrName(id));
    seen[id] = true;
    // The type is settled before the switch reads a member of the value union; a wrong type would
    // make it read, for example, an integer as a string pointer.
    if (v.rm_data_type != pd::persResAttrs[id].dataType)
      return commonError(RM_ERR_BAD_TYPE_COMMON, fn, __LINE__, attrName(id));
    if (pd::testBit(pd::PeerDomainInvAttrList, id))
      return pkg_error(RM_ERR_BAD_ATTR_CLASS, CFDMSG_2632_001, fn, __LINE__, __FILE__, nullptr,
                       attrName(id));
    switch (id) {
      case pd::kName: {
        const char* s = v.rm_value.ptr_char;
        // "IW" is refused only as the whole name, so "IWA" passes. A slash is refused anywhere,
        // since the name becomes a single path component under /var/qk.
        if (!s || !*s || std::strcmp(s, "IW") == 0 || std::strchr(s, '/'))
          return pkg_error(CFD_E_NAME_NOT_VALID, CFDMSG_2632_007, fn, __LINE__, __FILE__, nullptr);
        // The limit is in bytes and inclusive: a name of exactly kMaxNameLength bytes is accepted.
        if (std::strlen(s) > pd::kMaxNameLength)
          return pkg_error(CFD_E_NAME_TOO_LONG, CFDMSG_2632_008, fn, __LINE__, __FILE__, nullptr);
        // "." and ".." would make the name link /var/qk/. or /var/qk/.. : not a usable name.
        if (std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0)
          return pkg_error(CFD_E_NAME_NOT_VALID, CFDMSG_2632_007, fn, __LINE__, __FILE__, nullptr);
        if (findRcpByName(s))
          return pkg_error(CFD_E_DOMAIN_EXISTS, CFDMSG_2632_006, fn, __LINE__, __FILE__, nullptr,
                           s);
        req.name = s;
        break;
      }
      case pd::kTSPort:
      case pd::kGSPort:
      case pd::kQORPort: {
        cu_error_t* e = nullptr;
        // The attribute id selects which field is set. A port that the request does not give keeps
        // the default from DefineRequest.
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
    req.given.push_back(v);
  }
  // Can only run after all values have been seen. If several required attributes are missing, the
  // one with the lowest id is reported.
  for (int id = 0; id < pd::kPersResCount; ++id)
    if (pd::testBit(pd::PeerDomainReqdAttrList, id) && !seen[id])
      return pkg_error(RM_ERR_REQUIRED, CFDMSG_2632_005, fn, __LINE__, __FILE__, nullptr,
                       attrName(id));

  // Options are read by position: element 0 holds the node names and is required, element 1 the
  // node numbers, element 2 the force flag. Names are checked one by one, and an empty one refuses
  // the whole request.
  if (!options || options->count == 0 || options->elements[0].data_type != QK_CHAR_PTR_ARRAY ||
      !options->elements[0].value.ptr_array || options->elements[0].value.ptr_array->count == 0)
    return pkg_error(CFD_E_NAME_NOT_VALID, CFDMSG_2632_041, fn, __LINE__, __FILE__, nullptr);
  const qk_array_t* names = options->elements[0].value.ptr_array;
  for (uint32_t i = 0; i < names->count; ++i) {
    const char* s = names->elements[i].ptr_char;
    if (!s || !*s)
      return pkg_error(CFD_E_NAME_NOT_VALID, CFDMSG_2632_041, fn, __LINE__, __FILE__, nullptr);
    req.nodes.push_back(s);
  }
  // Force is third, so a caller that wants it must also pass element 1. A null or empty number
  // array there asks for the default numbering.
  if (options->count >= 3) {
    const qk_sd_element_t& f = options->elements[2];
    if (f.data_type != QK_UINT32 || f.value.val_uint32 > 1)
      return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_064, fn, __LINE__, __FILE__, nullptr);
    req.force = f.value.val_uint32;
  }
  if (options->count >= 2) {
    const qk_sd_element_t& e = options->elements[1];
    if (e.data_type != QK_UINT32_ARRAY)
      return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_065, fn, __LINE__, __FILE__, nullptr);
    const qk_array_t* nums = e.value.ptr_array;
    if (nums && nums->count > 0) {
      // Numbers are matched to names by position, so a shorter or longer list is refused rather
      // than filled up.
      if (nums->count != names->count)
        return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_065, fn, __LINE__, __FILE__, nullptr);
      std::set<unsigned> used;
      for (uint32_t i = 0; i < nums->count; ++i) {
        unsigned v = nums->elements[i].val_uint32;
        // The insert reports false in second when the number is already in the set: with 1, 2, 2
        // the third entry is refused.
        if (v > pd::kMaxNodeNumber || !used.insert(v).second)
          return pkg_error(CFD_E_ACTION_ARGS, CFDMSG_2632_066, fn, __LINE__, __FILE__, nullptr);
        req.numbers.push_back(v);
      }
    }
  }
  // Without given numbers the nodes are numbered from 1 in request order, so three names get 1, 2
  // and 3.
  if (req.numbers.empty())
    for (size_t i = 0; i < req.nodes.size(); ++i) req.numbers.push_back(unsigned(i + 1));
  return nullptr;
}

// One ZOV.PeerNode row of a harvested node and its interfaces, queued into the update (the
// domain's first configuration, and nodes added later).
void addNodeToUpdate(RMVerUpd* upd, HarvestInfo* h) {
  const char* fn = "PeerNodeRccp::addNode";
  // The columns only point at their values: strings inside the harvested node, the arrays made
  // below, the handle in h. All of it has to stay in place until addResource has returned.
  RMColumn c[8] = {{"Name", QK_CHAR_PTR, {}},        {"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                   {"Variety", QK_UINT32, {}},       {"NodeList", QK_UINT32_ARRAY, {}},
                   {"NodeIDs", QK_UINT64_ARRAY, {}}, {"TALMVersion", QK_CHAR_PTR, {}},
                   {"PublicKey", QK_BINARY_PTR, {}}, {"NodeNames", QK_CHAR_PTR_ARRAY, {}}};
  c[0].value.ptr_char = const_cast<char*>(h->getName());
  c[1].value.ptr_rsrc_handle = &h->nodeHandle;
  c[2].value.val_uint32 = 1;
  // A node row describes a single node, so its number and its id are each stored as an array of
  // one element.
  qk_array_t* numbers = RMMakeArrayImm(QK_UINT32_ARRAY, uint64_t(h->nodeNumber));
  qk_array_t* ids = RMMakeArrayImm(QK_UINT64_ARRAY, h->getNodeId());
  std::vector<qk_value_t> nv;
  for (const std::string& n : h->getNodeNames()) {
    qk_value_t v{};
    v.ptr_char = const_cast<char*>(n.c_str());
    nv.push_back(v);
  }
  qk_array_t* names = RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(nv.size()), nv.data());
  qk_binary_t* key = cu_new_binary_1(h->nodeKey.data(), uint32_t(h->nodeKey.size()));
  // The name array holds strings of its own and goes through cu_free_value_1; the other three are
  // freed as single blocks. This runs on the success path too, so nothing made here outlives the
  // call.
  auto release = [&] {
    std::free(numbers);
    std::free(ids);
    qk_value_t v{};
    v.ptr_array = names;
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
    std::free(key);
  };
  // The four allocations are tested together, so that when one fails the others are released in
  // the same place.
  if (!numbers || !ids || !names || !key) {
    release();
    throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
  }
  c[3].value.ptr_array = numbers;
  c[4].value.ptr_array = ids;
  c[5].value.ptr_char = const_cast<char*>(h->version.c_str());
  c[6].value.ptr_binary = key;
  c[7].value.ptr_array = names;
  try {
    // 3 is the number of ZOV.PeerNode in domain_objects. The node's row is queued before the rows
    // of its interfaces.
    upd->addResource(3, &h->nodeHandle, c, 8, nullptr);
  } catch (...) {
    release();
    throw;
  }
  release();
  for (int i = 0; i < h->numNetIfs(); ++i) {
    NetIfInfo* n = h->getNetIfInfo(i);
    if (!n) continue;
    qk_array_t* nid = RMMakeArrayImm(QK_UINT64_ARRAY, n->nodeId);
    if (!nid) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    RMColumn r[13] = {{"ResourceHandle", QK_RSRC_HANDLE_PTR, {}},
                      {"Name", QK_CHAR_PTR, {}},
                      {"Variety", QK_UINT32, {}},
                      {"NodeIDs", QK_UINT64_ARRAY, {}},
                      {"DeviceName", QK_CHAR_PTR, {}},
                      {"IPAddress", QK_CHAR_PTR, {}},
                      {"SubnetMask", QK_CHAR_PTR, {}},
                      {"Subnet", QK_CHAR_PTR, {}},
                      {"CommGroup", QK_CHAR_PTR, {}},
                      {"HeartbeatActive", QK_UINT32, {}},
                      {"DstAddress", QK_CHAR_PTR, {}},
                      {"DeviceSubType", QK_UINT32, {}},
                      {"LogicalID", QK_INT32, {}}};
    // A missing text becomes an empty string, so these columns never carry a null pointer.
    auto txt = [](const char* s) { return const_cast<char*>(s ? s : ""); };
    r[0].value.ptr_rsrc_handle = &n->ResourceHandle;
    r[1].value.ptr_char = txt(n->Name);
    r[2].value.val_uint32 = n->Variety;
    r[3].value.ptr_array = nid;
    r[4].value.ptr_char = txt(n->DeviceName);
    r[5].value.ptr_char = txt(n->IPAddress);
    r[6].value.ptr_char = txt(n->SubnetMask);
    r[7].value.ptr_char = txt(n->Subnet);
    // The group name must be there by now. For a new domain formFirstGroups fills it, which is why
    // defineResource calls that before this function.
    r[8].value.ptr_char = txt(n->CommGroup);
    r[9].value.val_uint32 = n->HeartbeatActive;
    r[10].value.ptr_char = txt(n->DstAddress);
    r[11].value.val_uint32 = n->DeviceSubType;
    r[12].value.val_int32 = n->LogicalID;
    try {
      // 1 is the number of ZOV.NetworkInterface in domain_objects. If this throws, the node row
      // and earlier interface rows are still queued, so the caller must drop the update rather
      // than commit it.
      upd->addResource(1, &n->ResourceHandle, r, 13, nullptr);
    } catch (...) {
      std::free(nid);
      throw;
    }
    std::free(nid);
  }
}

namespace {

// The first version's communication groups: every heartbeating interface with an address of
// its own joins the first group it fits, in the order the nodes were named; an interface no
// group takes starts a new automatic group CG<n>. Interfaces whose address another interface of
// the domain has too are marked shared and join no group. The groups are queued into the update
// and the interfaces get their group's name before they are queued themselves. A group that
// shares no node with an earlier one and proves to be on its network (the connectivity test:
// the nodes answer each other's pings, as on subnets of one wire) is folded into the earlier
// one. Throws 2632-057 when the groups would partition the domain.
CGInfo* formFirstGroups(RMVerUpd* upd, RMRmcp* rmcp, const std::vector<HarvestInfo*>& nodes) {
  const char* fn = "PeerDomainRccp::updateTopologyConfig";
  std::vector<NetIfInfo*> all;
  for (HarvestInfo* h : nodes)
    for (int i = 0; i < h->numNetIfs(); ++i)
      if (NetIfInfo* n = h->getNetIfInfo(i)) all.push_back(n);
  // Compares each pair once. With addresses X, Y, X the first and third interfaces are marked and
  // the second is not. Testing that the first address of the pair is not empty is enough, since
  // equal strings are then both non-empty.
  for (size_t a = 0; a < all.size(); ++a)
    for (size_t b = a + 1; b < all.size(); ++b)
      if (all[a]->IPAddress && all[b]->IPAddress && *all[a]->IPAddress &&
          std::strcmp(all[a]->IPAddress, all[b]->IPAddress) == 0) {
        // The flag is added to the word and an active bit stays set, so the grouping below has to
        // test the shared bit separately. The combined word is what addNodeToUpdate stores as
        // HeartbeatActive.
        all[a]->HeartbeatActive |= kHbShared;
        all[b]->HeartbeatActive |= kHbShared;
      }
  CGInfo* groups = nullptr;
  CGInfo** tail = &groups;
  std::vector<CGInfo*> made;
  try {
    for (NetIfInfo* n : all) {
      // Interfaces skipped here get no group name from this function, but addNodeToUpdate still
      // queues their rows.
      if (!(n->HeartbeatActive & kHbActive) || (n->HeartbeatActive & kHbShared) || !n->IPAddress ||
          !*n->IPAddress)
        continue;
      CGInfo* home = nullptr;
      // Stops at the first group whose match returns exactly 1, so an interface that would fit two
      // groups goes to the one made earlier.
      for (CGInfo* g = groups; g && !home; g = g->next)
        if (CommunicationGroupRccp::matchNetIfToCGList(g, n) == 1) home = g;
      if (!home) {
        // The name follows the number of groups made so far: the first is CG1, the second CG2.
        // Folding groups together happens only after this loop, so no number is given twice.
        std::string name = "CG" + std::to_string(made.size() + 1);
        home = CommunicationGroupRccp::allocCGInfo(name.c_str(), 1, nullptr, 4, 1, 1, 1, nullptr,
                                                   nullptr, 1);
        *tail = home;
        // tail points at the last next pointer, so groups are appended in the order they were
        // made. The search above depends on that order.
        tail = &home->next;
        made.push_back(home);
      }
      // The copy is made before the old name is freed; if it fails, the interface still holds a
      // valid string.
      char* copy = strdup(home->Name);
      if (!copy) throw RMOperError(fn, __LINE__, __FILE__, "strdup", 0);
      std::free(n->CommGroup);
      n->CommGroup = copy;
      CommunicationGroupRccp::addNetIfToCGList(groups, n);
    }
    // Runs once every interface is placed, so whole groups are compared. The head is passed by
    // address because the list can change. It has to come before the partition check, or groups
    // that are really one network would still be judged as separate.
    mergeConnectedNewGroups(&groups, made, [&](CGInfo* fresh, CGInfo* earlier) {
      return testGroupsConnected(fresh, earlier, all);
    });
    CommunicationGroupRccp::checkCGsForPartition(groups);
    // Without any heartbeating interface there is no group: nothing is queued and null is
    // returned.
    if (groups)
      CommunicationGroupRccp::updateCGInfo(groups, upd, rmcp,
                                           rmcp->getResourceClassId("ZOV.CommunicationGroup"));
  } catch (...) {
    // The groups belong to this function until it returns. After that the caller frees them, as
    // defineResource does through FreeGroups.
    CommunicationGroupRccp::freeCGInfo(groups);
    throw;
  }
  return groups;
}

// The tables of a new domain's classes in its configuration tree, so that the first version's
// rows have a place and its images carry the tables' definitions to the other nodes.
void createDomainTables(RMTree* tree) {
  // One mount covers all the tables, each of which is closed as soon as it is made. The mount is
  // given back on both paths, and defineResource mounts the tree again when it applies the first
  // version.
  tree->mountTree();
  try {
    tree->closeTable(PeerNodeRccp::makeClassTable(tree));
    tree->closeTable(PeerNodeRccp::makeResourceTable(tree));
    tree->closeTable(
        RMCreateClassTable(tree, "/ZOV/NetworkInterface/Class", ni::persClassAttrs, 1, "Variety"));
    tree->closeTable(RMCreateResourceTable(tree, "/ZOV/NetworkInterface/Resources",
                                           ni::persResAttrs, ni::kPersResCount, "ResourceHandle",
                                           nullptr, 0));
    tree->closeTable(RMCreateClassTable(tree, "/ZOV/TALMParameters/Class", tp::persClassAttrs,
                                        tp::kPersClassCount, "Variety"));
    tree->closeTable(RMCreateClassTable(tree, "/ZOV/CommunicationGroup/Class", cg::persClassAttrs,
                                        1, "Variety"));
    tree->closeTable(RMCreateResourceTable(tree, "/ZOV/CommunicationGroup/Resources",
                                           cg::persResAttrs, cg::kPersResCount, "ResourceHandle",
                                           nullptr, 1));
    tree->closeTable(RMCreateClassTable(tree, "/ZOV/TieBreaker/Class", tb::persClassAttrs,
                                        tb::kPersClassCount, "Variety"));
    tree->closeTable(RMCreateResourceTable(tree, "/ZOV/TieBreaker/Resources", tb::persResAttrs,
                                           tb::kPersResCount, "ResourceHandle", nullptr, 1));
  } catch (...) {
    tree->unmountTree();
    throw;
  }
  tree->unmountTree();
}

}  // namespace

namespace {
// The trusted host list exists once the authentication daemon has run on this node; before
// that there is no list to keep in step (the daemon makes it with this host alone).
bool thlPresent() {
  // The library allocates the name and it is freed here. The test is for existence only, not for
  // access rights, and a failure to get the name counts as no list.
  char* name = nullptr;
  if (sec__get_thl_filename(&name) != 0 || !name) return false;
  bool there = ::access(name, F_OK) == 0;
  std::free(name);
  return there;
}
}  // namespace

// The trusted host list follows the nodes of a domain configuration: each node under its first
// name and every interface address, with the node's host key.
void updDomainTHL(RMVerUpd* verUpd) {
  // A missing list is not an error: the function returns and the caller goes on with its
  // installation.
  if (!thlPresent()) return;
  // The flags select what each entry carries: key, interfaces and names. The names and the key are
  // tested for null in the loop, and interfaces with an empty address are passed over.
  NodeList* list = PeerNodeRccp::getNodeList(kNLPublicKey | kNLInterfaces | kNLNodeNames,
                                             verUpd->getTree(), nullptr);
  std::vector<THLNode> nodes;
  for (unsigned i = 0; i < list->count; ++i) {
    const NodeEntry& e = list->entries[i];
    THLNode n;
    if (e.publicKey) n.publicKey.assign(e.publicKey->data, e.publicKey->data + e.publicKey->length);
    for (uint32_t k = 0; e.nodeNames && k < e.nodeNames->count; ++k)
      if (e.nodeNames->elements[k].ptr_char) n.names.push_back(e.nodeNames->elements[k].ptr_char);
    for (const NetIfInfo* ni = e.interfaces; ni; ni = ni->next)
      if (ni->IPAddress && *ni->IPAddress) n.addresses.push_back(ni->IPAddress);
    nodes.push_back(std::move(n));
  }
  PeerNodeRccp::freeNodeList(list);
  updNodesTHL(nodes);
}

namespace {
// True when the target's addresses or name are this node's own.
bool targetIsThisNode(QORTargetInfo* t) {
  // If the interfaces cannot be read, the check goes on with a null list, and the comparison with
  // the host name below can still recognize this node.
  NetIfList* mine = nullptr;
  try {
    NetworkInterfaceRccp::getNetIfList(&mine, nullptr);
  } catch (...) {
    mine = nullptr;
  }
  t->checkIfTargetLocal(mine);
  NetworkInterfaceRccp::freeNetIfList(mine);
  // The zeroed buffer and the length of one less keep the host name terminated even if it is cut
  // off. The comparison that follows is for the exact name.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  if (!t->isLocal() && std::strcmp(t->getName(), host) == 0) t->setLocal(true);
  return t->isLocal();
}
}  // namespace

// Resolves each target's names, collects the host keys and enters them in the trusted host list,
// all before defineResource starts the harvest. The vector is changed in place: a name that does
// not resolve is removed and leaves an error behind. Without force, one error is enough to skip
// the key collection.
void PeerDomainRccp::prepTargets(QORTargetVector* targets, int force) {
  const char* fn = "PeerDomainRccp::prepTargets";
  QORTargetVector keys(0);
  keys.noHostAuth = true;
  // The index moves on only when the target is kept. If the second of three is removed, the third
  // takes index 1 and is looked at next.
  for (int i = 0; i < targets->numTargets();) {
    auto* t = static_cast<HarvestInfo*>(targets->getTargetByIndex(unsigned(i)));
    std::string given = t->getName();
    std::vector<std::string> names;
    unsigned char bin[16];
    // Zero means that the text is not an address and is treated as a host name. The 16-byte buffer
    // is large enough for either family.
    int family = inet_pton(AF_INET, given.c_str(), bin) == 1    ? AF_INET
                 : inet_pton(AF_INET6, given.c_str(), bin) == 1 ? AF_INET6
                                                                : 0;
    if (family) {
      struct hostent* h = nullptr;
      // The reverse lookup is optional: if it fails, the address is the node's only name. If it
      // succeeds, the host name comes first and the address second, an order the trusted host
      // entries below rely on.
      if (cu_gethostbyaddr_1(bin, family == AF_INET ? 4 : 16, family, &h) == 0 && h && h->h_name)
        names.push_back(h->h_name);
      names.push_back(given);
    } else {
      struct hostent* h = nullptr;
      // Unlike an address, a name that does not resolve cannot be used. The error goes to the
      // target vector, where force later decides whether the define continues.
      if (cu_gethostbyname_1(given.c_str(), &h) != 0 || !h || !h->h_name) {
        cu_error_t* e = pkg_error(CFD_E_RESOLVE, CFDMSG_2632_043, fn, __LINE__, __FILE__, nullptr,
                                  given.c_str());
        targets->addError(given.c_str(), e);
        cu_rel_error_1(e);
        targets->removeTargetByIndex(unsigned(i));
        continue;
      }
      names.push_back(h->h_name);
      // The name as it was typed is kept second when it differs from the resolved one.
      if (given != h->h_name) names.push_back(given);
    }
    // These pointers refer into names, which must not change between here and setNodeNames.
    std::vector<char*> ptrs;
    for (std::string& n : names) ptrs.push_back(n.data());
    t->setNodeNames(ptrs.data(), unsigned(ptrs.size()));
    // The key target carries the same name as the node target, because the two are matched again
    // by name after the parallel run.
    auto* k = new HarvestKey(given.c_str(), unsigned(i));
    try {
      k->addIpAddr(given.c_str(), kAddrPlain);
    } catch (...) {
      delete k;
      throw;
    }
    // This node's own key is read here; only the other nodes are asked.
    if (targetIsThisNode(k)) {
      // Inactive, but still added to keys, so that this node's own key reaches the trusted host
      // list with the others. If no token can be read the key stays empty, and the node is left
      // out of the entries below.
      k->setActive(false);
      sec_buffer_s* token = nullptr;
      if (sec_get_localhost_token(2, &token) == 0 && token) {
        const auto* kb = static_cast<const unsigned char*>(token->value);
        k->key.assign(kb, kb + token->length);
        sec_release_host_token(&token);
      }
    }
    keys.addTarget(k);
    ++i;
  }
  if ((targets->getErrorCount() == 0 || force) && keys.numTargets() > 0) {
    keys.doParallelOperation(nullptr);
    // Moved so that the next test, and the combined error that defineResource builds, also see the
    // keys that could not be fetched.
    keys.moveErrors(targets);
    if (targets->getErrorCount() == 0 || force) {
      std::vector<THLNode> nodes;
      for (int i = 0; i < keys.numTargets(); ++i) {
        auto* k = static_cast<HarvestKey*>(keys.getTargetByIndex(unsigned(i)));
        if (k->key.empty()) continue;
        QORTargetInfo* found = nullptr;
        // Matched by name rather than by index, since a parallel run can leave its targets in
        // another order.
        for (int j = 0; j < targets->numTargets() && !found; ++j)
          if (std::strcmp(targets->getTargetByIndex(unsigned(j))->getName(), k->getName()) == 0)
            found = targets->getTargetByIndex(unsigned(j));
        if (!found) continue;
        auto* t = static_cast<HarvestInfo*>(found);
        THLNode n;
        n.publicKey = k->key;
        const std::vector<std::string>& names = t->getNodeNames();
        if (!names.empty()) n.names.push_back(names[0]);
        // Further names are used only if they are addresses. A node given by address with a
        // reverse name has host name and address here, and the address is added; a second host
        // name is left out.
        for (size_t x = 1; x < names.size(); ++x) {
          unsigned char bin[16];
          if (inet_pton(AF_INET, names[x].c_str(), bin) == 1 ||
              inet_pton(AF_INET6, names[x].c_str(), bin) == 1)
            n.addresses.push_back(names[x]);
        }
        for (unsigned a = 0; a < k->getNumIpAddrs(); ++a)
          n.addresses.push_back(k->getIpAddr(int(a)));
        nodes.push_back(std::move(n));
      }
      // All nodes go to the list in one call, and only if the list already exists on this node.
      if (!nodes.empty() && thlPresent()) updNodesTHL(nodes);
    }
  }
}

// A port conflict comes back in *error and counts against this node alone, so force can pass over
// it. Other failures are thrown and end the define. The harvested mark is set last, so a
// half-filled result is never taken for a complete one.
void PeerDomainRccp::harvestLocalNode(unsigned tsPort, unsigned gsPort, unsigned qorPort,
                                      HarvestInfo* info, cu_error_t** error) {
  const char* fn = "PeerDomainRccp::harvestLocalNode";
  checkPortInUse(tsPort, gsPort, qorPort, error);
  if (*error) return;
  info->setNodeId(getRmcp()->getNodeId());
  uint16_t nodeClass = getRmcp()->getResourceClassId("ZOV.PeerNode");
  // This makes the handle of the node's own ZOV.PeerNode resource, which addNodeToUpdate later
  // stores with the row. It is separate from the domain's handle.
  int rc = getRmcp()->makeResourceHandles(nodeClass, 0, 1, 1, &info->nodeHandle);
  if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "makeResourceHandles", rc);
  info->version = cu_get_version_1();
  // A node without host keys is still a member; the others then hold no key of it.
  sec_buffer_s* token = nullptr;
  rc = sec_get_localhost_token(2, &token);
  if (rc == 0 && token) {
    const auto* kb = static_cast<const unsigned char*>(token->value);
    info->nodeKey.assign(kb, kb + token->length);
    sec_release_host_token(&token);
  } else if (pTrace && pTrace->isOn(0)) {
    pTrace->recordPrintf("harvestLocalNode: no host key (%d)\n", rc);
  }
  // The interfaces take the same form as those from other nodes, so the grouping and the rows do
  // not need to know where a node was harvested.
  forEachHarvestInterface(fn, [&](const NetIfList& e, const qk_resource_handle_t& h) {
    info->addNetworkInterface(e.name, netIfVariety(&e), e.address, e.netmask,
                              getRmcp()->getNodeId(), &h, e.dstAddress, e.deviceName, 0,
                              e.adapterType, e.adapterId, e.adapterNetworkId);
  });
  info->harvested = 1;
}

// Returns no result of its own: success shows in each target's harvested mark, failures in the
// vector's error list. op only borrows the caller's pointers, which have to stay valid for the
// call.
void PeerDomainRccp::harvestRemoteNodes(const char* name, const qk_resource_handle_t* handle,
                                        unsigned tsPort, unsigned gsPort, unsigned qorPort,
                                        QORTargetVector* targets) {
  HarvestOpData op;
  op.operation = HarvestOpData::kHarvest;
  op.domainName = name;
  op.domainHandle = handle;
  op.tsPort = tsPort;
  op.gsPort = gsPort;
  op.qorPort = qorPort;
  targets->doParallelOperation(&op);
}

// All targets get the same packed image, which the caller keeps alive during the call. A node that
// accepted it has configured set, and removeConfigRemoteNodes relies on that mark.
void PeerDomainRccp::initConfigRemoteNodes(const char* name, const qk_resource_handle_t* handle,
                                           const char* version, unsigned mixed, unsigned tsPort,
                                           unsigned gsPort, unsigned qorPort,
                                           const qk_binary_t* config, QORTargetVector* targets) {
  HarvestOpData op;
  op.operation = HarvestOpData::kInitConfig;
  op.domainName = name;
  op.domainHandle = handle;
  op.version = version;
  op.mixedVersions = mixed;
  op.tsPort = tsPort;
  op.gsPort = gsPort;
  op.qorPort = qorPort;
  op.configData = config;
  targets->doParallelOperation(&op);
}

void PeerDomainRccp::removeConfigRemoteNodes(const char* name, const qk_resource_handle_t* handle,
                                             QORTargetVector* targets) {
  // A node that never took the configuration has nothing to remove, so it is left out of the run.
  // This switches targets off for good, which suits the undo, the only place it is called from
  // here.
  for (int i = 0; i < targets->numTargets(); ++i) {
    auto* h = static_cast<HarvestInfo*>(targets->getTargetByIndex(unsigned(i)));
    if (!h->configured) h->setActive(false);
  }
  HarvestOpData op;
  op.operation = HarvestOpData::kRemoveConfig;
  op.domainName = name;
  op.domainHandle = handle;
  targets->doParallelOperation(&op);
}

// The order is check, names and keys, harvest, first version, commit, the other nodes, then this
// node. The control object and table row are made here only after the other nodes have answered.
// Exceptions in the main part end in one handler, which uses the flags declared below to undo what
// was done.
void PeerDomainRccp::defineResource(RMDefineResourceResponse* rsp, qk_structured_data_t* options,
                                    rm_attribute_value* values, unsigned n) {
  const char* fn = "PeerDomainRccp::defineResource";
  RMRmcp* cm = getRmcp();
  // The domain lock is taken before the class lock, and since destructors run in reverse order it
  // is released after it. Both are held through the harvest and the remote calls.
  domainUp().wrlock(cm);
  struct Unlock {
    RMRmcp* m;
    ~Unlock() { domainUp().rwunlock(m); }
  } unlock{cm};
  lockRccp classLock(this);

  DefineRequest req;
  if (cu_error_t* e = validateDefine(options, values, n, req)) {
    qk_resource_handle_t zero{};
    rsp->respond(&zero, e);
    cu_rel_error_1(e);
    return;
  }

  // Read by the handler at the end: setUp for the local directories, rcp for the control object,
  // nodeFileWritten for the identity file, and local to tell a member from a node that only issues
  // the define.
  qk_resource_handle_t handle{};
  bool setUp = false;
  PeerDomainRcp* rcp = nullptr;
  bool local = false;
  bool nodeFileWritten = false;
  RMVerUpd* verUpd = nullptr;
  QORTargetVector targets(unsigned(req.nodes.size()));
  std::string lowest;
  try {
    int rc = makeResourceHandles(getRmcp()->getNodeNumber(), 1, 0, &handle);
    if (rc != 0) throw RMOperError(fn, __LINE__, __FILE__, "makeResourceHandles", rc);

    // Targets, their names and keys.
    for (size_t i = 0; i < req.nodes.size(); ++i) {
      // Owned here until addTarget takes it. A failed address costs only this node: its error is
      // recorded, the object is deleted and the loop goes on.
      auto* h = new HarvestInfo(req.nodes[i].c_str());
      h->nodeNumber = req.numbers[i];
      try {
        h->addIpAddr(req.nodes[i].c_str(), kAddrPlain);
      } catch (...) {
        cu_error_t* e = RMMapCurrentExceptionToError();
        targets.addError(req.nodes[i].c_str(), e);
        cu_rel_error_1(e);
        delete h;
        continue;
      }
      targets.addTarget(h);
    }
    prepTargets(&targets, int(req.force));

    // This node is harvested in-process: its own qord would queue a Harvest of this class
    // behind the define that waits for it.
    for (int i = 0; i < targets.numTargets(); ++i) {
      auto* h = static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)));
      if (!targetIsThisNode(h)) continue;
      cu_error_t* e = nullptr;
      harvestLocalNode(req.tsPort, req.gsPort, req.qorPort, h, &e);
      if (e) {
        // The conflict is recorded under this node's name, and with harvested at 0 the loop below
        // drops the node. It is still set inactive, so the remote harvest does not ask this node's
        // own daemon.
        targets.addError(h->getName(), e);
        cu_rel_error_1(e);
        h->harvested = 0;
      }
      h->setActive(false);
    }
    harvestRemoteNodes(req.name.c_str(), &handle, req.tsPort, req.gsPort, req.qorPort, &targets);
    // The parallel run leaves the targets in the order they finished: back to request order,
    // which the node numbers and the duplicate rules follow.
    {
      std::vector<QORTargetInfo*> all;
      while (targets.numTargets() > 0) all.push_back(targets.releaseTargetByIndex(0));
      // If A, B, C were asked and finished as C, A, B, they go back as A, B, C. Each pointer is
      // cleared once it is placed, so a name given twice does not add the same object twice, and
      // the last loop deletes only what was not placed.
      for (const std::string& nm : req.nodes)
        for (auto& t : all)
          if (t && nm == t->getName()) {
            targets.addTarget(t);
            t = nullptr;
          }
      for (QORTargetInfo* t : all) delete t;
    }

    // The harvested nodes: local member, lowest version, duplicates.
    unsigned localNumber = 0, mixed = 0, highest = 0;
    for (int i = 0; i < targets.numTargets();) {
      auto* t = static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)));
      if (!t->harvested) {
        targets.removeTargetByIndex(unsigned(i));
        continue;
      }
      // This node is recognized by its node id, so it counts as a member even if the earlier check
      // by address and name did not find it.
      if (t->getNodeId() == getRmcp()->getNodeId()) {
        local = true;
        localNumber = t->nodeNumber;
        t->setActive(false);
      }
      if (lowest.empty()) {
        lowest = t->version;
      } else if (t->version != lowest) {
        mixed = 1;
        // Versions are compared as numbers, since as text "3.10" would sort before "3.9". With
        // 3.9, 3.10 and 3.9 mixed becomes 1 and lowest stays 3.9, which becomes the domain's
        // active version.
        if (cvtVersionToNumeric(t->version.c_str()) < cvtVersionToNumeric(lowest.c_str()))
          lowest = t->version;
      }
      // Copied first because the call below may remove this very target, after which t must not be
      // used. When it reports a duplicate, the index stays where it is and the target now in that
      // place is examined.
      uint64_t nodeId = t->getNodeId();
      unsigned number = t->nodeNumber;
      if (HarvestInfo* stays = dropDuplicateTargets(targets, unsigned(i), fn)) {
        // The local node's copy left: its number is the one that stays.
        if (nodeId == getRmcp()->getNodeId() && local && localNumber == number)
          localNumber = stays->nodeNumber;
        continue;
      }
      ++i;
    }
    // Taken after the duplicates are gone, so a dropped number does not count. Nodes 1, 2 and 7
    // give 7, which is stored as both the highest allocated and the last assigned number.
    for (int i = 0; i < targets.numTargets(); ++i) {
      auto* t = static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)));
      if (t->nodeNumber > highest) highest = t->nodeNumber;
    }
    // With one of three nodes out of reach, the define fails without force and goes on with two
    // when force is set. Force does not help when no node is left.
    if (targets.getErrorCount() > 0 && (req.force == 0 || targets.numTargets() == 0)) {
      cu_error_t* head =
          pkg_error(CFD_E_CREATE_DOMAIN, CFDMSG_2632_044, fn, __LINE__, __FILE__, nullptr);
      cu_error_t* all = targets.getCompositeError(head, CFD_E_CREATE_DOMAIN, nullptr, rsp->getClientLocale());
      cu_rel_error_1(head);
      CFDException(fn, __LINE__, __FILE__, all);
    }
    if (lowest.empty()) lowest = cu_get_version_1();

    // The first configuration version.
    setupDomainLocal(local ? 1 : 0, req.name.c_str(), &handle, localNumber, &verUpd);
    setUp = true;
    createDomainTables(verUpd->getTree());
    std::vector<HarvestInfo*> members;
    for (int i = 0; i < targets.numTargets(); ++i)
      members.push_back(static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i))));
    // Has to come before addNodeToUpdate, because it writes the group name and the shared mark
    // into the interfaces whose rows are queued there.
    CGInfo* groups = formFirstGroups(verUpd, getRmcp(), members);
    // The groups are needed again for the machine list below, so they are kept until the end of
    // the block and freed on an exception too.
    struct FreeGroups {
      CGInfo* g;
      ~FreeGroups() { CommunicationGroupRccp::freeCGInfo(g); }
    } freeGroups{groups};
    for (HarvestInfo* h : members) addNodeToUpdate(verUpd, h);
    // Gets the lowest version among the nodes, not the version of this one.
    TieBreakerRccp::createPredefined(verUpd, cvtVersionToNumeric(lowest.c_str()));
    {
      // The same values feed the parameter file and the machine list, so the two agree in the
      // first version.
      TALMParamsInfo tuning{-1, -1, 0, -1, -1};
      std::string path = writeTALMParamsFile(tuning, &handle);
      if (path.empty()) throw RMOperError(fn, __LINE__, __FILE__, "talmparams.new", EIO);
      // The file is read now, under the node's root; the work file goes once it is queued.
      std::string rooted = qk::path(path);
      try {
        verUpd->replaceFile(7, rooted.c_str(), nullptr);
      } catch (...) {
        std::remove(rooted.c_str());
        throw;
      }
      std::remove(rooted.c_str());
      RMColumn numbers[2] = {{"MaxNodeNumAllocated", QK_UINT32, {}},
                             {"LastNodeNumAssigned", QK_UINT32, {}}};
      numbers[0].value.val_uint32 = highest;
      numbers[1].value.val_uint32 = highest;
      verUpd->chgClass(3, numbers, 2, nullptr);
      // The machine list of topology services goes with the first version to every node.
      std::map<uint64_t, int> numberOf;
      // Lets the machine list turn node ids into node numbers; an id that is not in the domain
      // gives -1.
      for (HarvestInfo* h : members) numberOf[h->getNodeId()] = int(h->nodeNumber);
      queueMachineList(
          verUpd, domainIdOf(&handle), req.name, 1, int(req.tsPort),
          TopologyTuning{tuning.TSLogSize, tuning.TSFixedPriority, int(tuning.TSPinnedRegions)},
          topologyGroups(groups, [&](uint64_t id) {
            auto it = numberOf.find(id);
            return it == numberOf.end() ? -1 : it->second;
          }));
    }
    // The version is committed here (in a tree of its own when this node is no member), and
    // the other nodes get its images, which carry the tables with the rows.
    void* data = nullptr;
    unsigned length = 0;
    verUpd->getUpdates(&data, &length);
    qk_binary_t* packed = nullptr;
    {
      RMTree* tree = verUpd->getTree();
      tree->mountTree();
      try {
        verUpd->applyUpdates(data, length);
        verUpd->commitUpdates(data, length);
        std::free(data);
        // The variable is used again for the next result. Without this reset, a throw from
        // bldChanges could make the handler free the old block a second time.
        data = nullptr;
        // A null base asks for the whole configuration and not a difference, since the other nodes
        // have nothing to build on yet.
        verUpd->bldChanges(nullptr, 0, &data, &length);
      } catch (...) {
        std::free(data);
        tree->unmountTree();
        throw;
      }
      tree->unmountTree();
      packed = cu_new_binary_1(data, length);
      std::free(data);
    }
    if (!packed) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    struct FreePacked {
      qk_binary_t* p;
      ~FreePacked() { std::free(p); }
    } freePacked{packed};
    // This node already holds the committed version, so it leaves the target list. In a domain of
    // only this node the list is then empty, and no InitConfig is sent.
    if (local) {
      for (int i = 0; i < targets.numTargets(); ++i)
        if (targets.getTargetByIndex(unsigned(i))->getNodeId() == getRmcp()->getNodeId()) {
          targets.removeTargetByIndex(unsigned(i));
          break;
        }
    }
    // Harvest errors that force let through are already in the vector. If there was one before, a
    // count of 1 afterwards means every InitConfig worked, and 2 means that one failed.
    unsigned errorsBefore = targets.getErrorCount();
    if (targets.numTargets() > 0) {
      initConfigRemoteNodes(req.name.c_str(), &handle, lowest.c_str(), mixed, req.tsPort,
                            req.gsPort, req.qorPort, packed, &targets);
      // Counts nodes that hold the configuration; only zero matters. A local member already counts
      // as one, so with force set the define then succeeds even if no other node accepted.
      unsigned configured = local ? 1 : 0;
      if (!local)
        for (int i = 0; i < targets.numTargets(); ++i)
          if (static_cast<HarvestInfo*>(targets.getTargetByIndex(unsigned(i)))->configured)
            ++configured;
      if (targets.getErrorCount() > errorsBefore && (req.force == 0 || configured == 0)) {
        cu_error_t* head =
            pkg_error(CFD_E_CREATE_DOMAIN, CFDMSG_2632_045, fn, __LINE__, __FILE__, nullptr);
        cu_error_t* all = targets.getCompositeError(head, CFD_E_CREATE_DOMAIN, nullptr, rsp->getClientLocale());
        cu_rel_error_1(head);
        CFDException(fn, __LINE__, __FILE__, all);
      }
    }
    verUpd->clearUpdates();

    if (local) {
      rcp = new PeerDomainRcp(&handle, req.name.c_str(), this, req.tsPort, req.gsPort, req.qorPort,
                              lowest.c_str(), mixed, req.variety);
      // Set before the file is written, so that the handler rewrites it without this domain even
      // when the write itself fails partway.
      nodeFileWritten = true;
      verUpd->getTree()->mountTree();
      try {
        updDomainTHL(verUpd);
      } catch (...) {
        verUpd->getTree()->unmountTree();
        throw;
      }
      verUpd->getTree()->unmountTree();
      genSecNodeFile(this);
      std::vector<RMColumn> cols;
      qk_value_t hv{}, vv{}, mv{}, varv{};
      hv.ptr_rsrc_handle = &handle;
      cols.push_back({"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
      // The attributes the caller gave become columns under their own names, and the values worked
      // out here are added after them.
      for (const rm_attribute_value& v : req.given)
        cols.push_back({attrName(v.rm_attribute_id), v.rm_data_type, v.rm_value});
      vv.ptr_char = const_cast<char*>(lowest.c_str());
      cols.push_back({"TALMActiveVersion", QK_CHAR_PTR, vv});
      mv.val_uint32 = mixed;
      cols.push_back({"MixedVersions", QK_UINT32, mv});
      varv.val_uint32 = 1;
      cols.push_back({"Variety", QK_UINT32, varv});
      resourceTable_->addRow(cols.data(), unsigned(cols.size()));
      enableAutoStart();
    }

    cu_error_t* warning = nullptr;
    // Errors that are left at this point were let through by force. The define still succeeds, and
    // the answer carries them as a warning; without errors the warning is null.
    if (targets.getErrorCount() > 0) {
      cu_error_t* head = pkg_error(CFD_E_HARVEST, CFDMSG_2632_059, fn, __LINE__, __FILE__, nullptr);
      warning = targets.getCompositeError(head, 0x200, nullptr, rsp->getClientLocale());
      cu_rel_error_1(head);
    }
    rsp->respond(&handle, warning);
    cu_rel_error_1(warning);
    if (local) {
      int id = pd::kResourceDefined;
      reportDynAttributeValues(&id, 1, nullptr);
    }
    delete verUpd;
    verUpd = nullptr;
    // A node that is no member needed the directory tree only to build the version. It goes after
    // the update object that used it has been deleted.
    if (!local) cleanupDomainLocal(0, req.name.c_str(), &handle);
  } catch (...) {
    // With ConfigRMDebug set, the remote configurations and the local directories are left in
    // place, while the control object and the identity file are still undone. A failure inside the
    // undo is swallowed so that the remaining steps run.
    if (targets.numTargets() > 0 && !ConfigRMDebug) {
      try {
        removeConfigRemoteNodes(req.name.c_str(), &handle, &targets);
      } catch (...) {
      }
    }
    // The update object goes before the directory its tree lives in, and the control object before
    // the identity file is rewritten from those that remain.
    delete verUpd;
    if (rcp) rcp->deleteRcp();
    if (nodeFileWritten) {
      try {
        genSecNodeFile(this);
      } catch (...) {
      }
    }
    if (setUp && !ConfigRMDebug) cleanupDomainLocal(local ? 1 : 0, req.name.c_str(), &handle);
    // The inner handlers have ended by now, so the current exception is again the one that stopped
    // the define, not one from the undo.
    cu_error_t* e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
    qk_resource_handle_t zero{};
    rsp->respond(&zero, e);
    cu_rel_error_1(e);
  }
}

// Each handle gets a result of its own, and a failure with one does not stop the rest. An online
// domain is only scheduled here and goes offline after the answers; an offline one is dropped at
// once, but only with force.
void PeerDomainRccp::undefineResources(RMUndefineResourcesResponse* rsp,
                                       qk_structured_data_t* options, qk_resource_handle_t* handles,
                                       unsigned n) {
  const char* fn = "PeerDomainRccp::undefineResources";
  RMRmcp* cm = getRmcp();
  domainUp().wrlock(cm);
  struct Unlock {
    RMRmcp* m;
    ~Unlock() { domainUp().rwunlock(m); }
  } unlock{cm};
  // Force needs exactly one option, an unsigned integer of value 1. Anything else counts as no
  // force and is not reported as an error.
  unsigned force = options && options->count == 1 && options->elements[0].data_type == QK_UINT32 &&
                           options->elements[0].value.val_uint32 == 1
                       ? 1
                       : 0;
  // Handles of the domains dropped directly in the loop. They lead to one rewrite of the identity
  // file and one notification for the whole request; deferred domains are not among them.
  std::vector<qk_resource_handle_t> removed;
  // Domains this node takes offline and drops once every answer is given (its own removal
  // stops qord, which carries the answers).
  struct Deferred {
    PeerDomainRcp* domain;
    int remove;
    std::unique_ptr<QORTargetVector> outside;  // nodes outside the group to remove it from
    StateChangeThread* claimed = nullptr;      // the offline claimed already, to start
  };
  std::vector<Deferred> deferred;
  for (unsigned i = 0; i < n; ++i) {
    try {
      auto* d = static_cast<PeerDomainRcp*>(findRcpByHandle(&handles[i]));
      if (!d) {
        cu_error_t* e = commonError(RM_ERR_BAD_HANDLE, fn, __LINE__);
        rsp->addResult(&handles[i], e);
        cu_rel_error_1(e);
        continue;
      }
      unsigned state = d->getOpState();
      if (state == kOpOnline) {
        // The removal goes to every online member of the domain as one group message; each
        // member goes offline and then drops the domain. Without a group connection this node
        // is the only member. The answer comes before the removal is done.
        RMRmcp* m = daemonRmcp();
        const DomainUpPort& up = domainUp();
        if (m && up.groupMember(m)) {
          // Takes and discards whatever an earlier message left behind, so that what is picked up
          // after the send belongs to this domain.
          up.takeDeferredOffline(m);
          delete up.takeDeferredTargets(m);
          auto takeDeferred = [&] {
            std::unique_ptr<QORTargetVector> outside(up.takeDeferredTargets(m));
            // A negative value means that no offline was recorded for this node; the vector taken
            // just before is then freed by its unique_ptr.
            if (int later = up.takeDeferredOffline(m); later >= 0)
              deferred.push_back({d, later, std::move(outside)});
          };
          try {
            up.sendGroupMessage(m, force ? RemoveDomainRequest_Force : RemoveDomainRequest, 0,
                                nullptr);
          } catch (...) {
            // An offline that was already recorded when the send threw is still carried out later,
            // while the handle is answered with the error.
            takeDeferred();
            throw;
          }
          takeDeferred();
        } else {
          // The offline is claimed now but started only after the answers. There is no group here,
          // and so no list of nodes outside it.
          deferred.push_back({d, 1, nullptr, d->claimOffline(1)});
        }
        rsp->addResult(&handles[i], nullptr);
      } else if (state == kOpOffline && force) {
        // Only this node's definition goes: the domain's other nodes are not asked.
        std::string name = d->getName();
        // Directory, table row and answer come first and the control object last; d must not be
        // used after that.
        cleanupDomainLocal(1, name.c_str(), &handles[i]);
        resourceTable_->deleteRows("ResourceHandle == $RH", &handles[i]);
        rsp->addResult(&handles[i], nullptr);
        d->deleteRcp();
        removed.push_back(handles[i]);
      } else {
        // Two cases end here: an offline domain without force gets message 033, and a domain that
        // is neither online nor offline gets 039 even with force.
        cu_error_t* e =
            pkg_error(CFD_E_REMOVE_DOMAIN, state == kOpOffline ? CFDMSG_2632_033 : CFDMSG_2632_039,
                      fn, __LINE__, __FILE__, nullptr, d->getName());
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
  // Has to come before the loop below, which can take this node offline and stop the daemon that
  // carries the answers.
  rsp->done();
  for (Deferred& later : deferred) {
    try {
      // A claimed offline only has to be started. Otherwise offlineNode begins it, and release()
      // hands over ownership of the outside targets.
      if (later.claimed)
        later.domain->startOffline(later.claimed);
      else
        later.domain->offlineNode(unsigned(later.remove), later.outside.release());
    } catch (const std::exception& e) {
      // The answers have already been sent, so a failure can only be traced, and the next domain
      // is still handled.
      if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("remove online: %s\n", e.what());
    }
  }
  if (!removed.empty()) {
    // A failed rewrite is traced and does not hold back the attribute report and the notification,
    // because the domains are already gone.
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
