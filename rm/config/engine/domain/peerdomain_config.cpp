// A domain's replicated configuration on this node: the update object a domain resource hands
// out, and the InitConfig and GetConfigDeltas class actions that install and serve it.
#include "rm/config/engine/domain/peerdomain_config.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/pd_action.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_addrbook.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/engine/files/cfd_nodeinfo.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;
using pd::answerError;
using pd::answerMapped;
using pd::elementIs;

// The numbers in the second column are what other calls use to name an object: addResource(3, ...)
// queues a PeerNode row, addResource(1, ...) an interface row and replaceFile(7, ...) the tuning
// file. They are not positions in the table, which run from 0 to 6, and 5 is not used. Renumbering
// an entry would redirect those calls.
const RMVerObject domain_objects[kDomainObjectCount] = {
    {RM_VEROBJ_CLASS, 1, "ZOV.NetworkInterface"},
    {RM_VEROBJ_CLASS, 2, "ZOV.TALMParameters"},
    {RM_VEROBJ_CLASS, 3, "ZOV.PeerNode"},
    {RM_VEROBJ_CLASS, 4, "ZOV.CommunicationGroup"},
    {RM_VEROBJ_FILE, 6, "/var/qk/%1$s/cfg/machine.lst"},
    {RM_VEROBJ_FILE, 7, "/var/qk/%1$s/cfg/talm.params"},
    {RM_VEROBJ_CLASS, 8, "ZOV.TieBreaker"},
};

// The id comes from the resource handle, not from the domain's name. With no rmcp given, as in
// PeerDomainRcp::getVerUpd, the daemon's own is used; setupDomainLocal passes that of its class.
RMVerUpd* newDomainVerUpd(const qk_resource_handle_t* handle, RMRmcp* rmcp) {
  std::string id = domainIdOf(handle);
  return new RMVerUpd(domain_objects, kDomainObjectCount, rmcp ? rmcp : daemonRmcp(), id.c_str(),
                      nullptr);
}

// Hands out one shared update object, made on first use and counted in verUpdUses_. Each call that
// returns has mounted the tree once and must be matched by one relVerUpd. A call that throws has
// counted nothing, so its caller must not release.
RMVerUpd* PeerDomainRcp::getVerUpd() {
  lockRcp l(this);
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(0x167, uint32_t(verUpdUses_));
  bool made = false;
  if (verUpd_ == nullptr) {
    try {
      verUpd_ = newDomainVerUpd(getResourceHandle());
    } catch (...) {
      if (pTrace && pTrace->isOn(1)) pTrace->recordId(0x169);
      throw;
    }
    made = true;
  }
  try {
    verUpd_->getTree()->mountTree();
  } catch (...) {
    // An object that was there before this call still serves earlier users, so a failed mount
    // deletes only one made just now. This keeps the rule that verUpd_ is set between calls only
    // while the count is above zero.
    if (made) {
      delete verUpd_;
      verUpd_ = nullptr;
    }
    throw;
  }
  // Counted after the mount has succeeded, so the count equals the number of mounts that relVerUpd
  // has to undo.
  ++verUpdUses_;
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0x168);
  return verUpd_;
}

void PeerDomainRcp::relVerUpd() {
  lockRcp l(this);
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues32(0x16a, uint32_t(verUpdUses_));
  // A release without a matching use does nothing; past this test verUpd_ is known to be set.
  if (verUpdUses_ == 0) return;
  verUpd_->getTree()->unmountTree();
  // With two users the first release takes the count from 2 to 1 and keeps the object. The second
  // takes it to 0 and deletes it, so the next getVerUpd builds a new one.
  if (--verUpdUses_ == 0) {
    delete verUpd_;
    verUpd_ = nullptr;
  }
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0x16b);
}

// Takes a use of its own and gives it back on both paths, so it works whether or not another
// caller holds the object. The result has all 64 bits, while genSecNodeFile keeps only the low 32.
uint64_t PeerDomainRcp::getConfigVersion() {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(0xfc);
  RMVerUpd* u = getVerUpd();
  uint64_t version = 0;
  try {
    version = u->getCommittedVersion();
  } catch (...) {
    relVerUpd();
    throw;
  }
  relVerUpd();
  if (pTrace && pTrace->isOn(1)) pTrace->recordValues64(0xfd, version);
  return version;
}

void PeerDomainRccp::setupDomainLocal(unsigned local, const char* name,
                                      const qk_resource_handle_t* handle, unsigned nodeNumber,
                                      RMVerUpd** verUpd) {
  *verUpd = nullptr;
  // The update object is made only once the local setup has succeeded. If either step throws,
  // *verUpd is still null and the caller can delete it without a test.
  setupDomainLocal(local, name, handle, nodeNumber);
  *verUpd = newDomainVerUpd(handle, getRmcp());
}

// Installs here a configuration that another node built in defineResource. Bad arguments and a
// domain already known are answered before anything is created; later failures are caught,
// answered through rsp and undone.
void PeerDomainRccp::initConfigAction(int actionId, qk_structured_data_t* in,
                                      RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::initConfigAction";
  static const qk_data_type_t kTypes[9] = {QK_CHAR_PTR, QK_RSRC_HANDLE_PTR, QK_UINT32,
                                           QK_CHAR_PTR, QK_UINT32,          QK_UINT32,
                                           QK_UINT32,   QK_UINT32,          QK_BINARY_PTR};
  // The count is tested before the loop indexes nine elements, and the loop stops at the first
  // wrong type. The version in element 3 may be null: it is not among the values required below
  // and is stored as an empty string.
  bool ok = in && in->count == 9;
  for (unsigned i = 0; ok && i < 9; ++i) ok = elementIs(in, i, kTypes[i]);
  // A name, handle or configuration that is absent cannot make a domain.
  ok = ok && in->elements[0].value.ptr_char && *in->elements[0].value.ptr_char &&
       in->elements[1].value.ptr_rsrc_handle && in->elements[8].value.ptr_binary;
  if (!ok)
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010, fn, __LINE__, __FILE__, nullptr));
  const char* name = in->elements[0].value.ptr_char;
  qk_resource_handle_t handle = *in->elements[1].value.ptr_rsrc_handle;
  unsigned nodeNumber = in->elements[2].value.val_uint32;
  const char* version = in->elements[3].value.ptr_char;
  unsigned mixed = in->elements[4].value.val_uint32;
  unsigned tsPort = in->elements[5].value.val_uint32, gsPort = in->elements[6].value.val_uint32,
           qorPort = in->elements[7].value.val_uint32;
  const qk_binary_t* config = in->elements[8].value.ptr_binary;
  if (findRcpByName(name))
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_DOMAIN_EXISTS, CFDMSG_2632_006, fn, __LINE__, __FILE__, nullptr, name));
  // The same domain under another name would share its directory tree.
  if (findRcpByHandle(&handle))
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_DOMAIN_EXISTS, CFDMSG_2632_006, fn, __LINE__, __FILE__, nullptr, name));

  // These three record how far the installation got, and the handler below undoes only what they
  // show as done.
  RMVerUpd* update = nullptr;
  PeerDomainRcp* rcp = nullptr;
  bool rowAdded = false;
  try {
    setupDomainLocal(1, name, &handle, nodeNumber, &update);
    RMTree* tree = update->getTree();
    tree->mountTree();
    try {
      // Both calls get the same image, and both run with the tree mounted. The inner handler gives
      // the mount back before the outer one deletes the update object.
      update->applyUpdates(config->data, config->length);
      update->commitUpdates(config->data, config->length);
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    try {
      // Must run before the unmount, because updDomainTHL reads the nodes from this tree and
      // leaves the mounting to its caller.
      updDomainTHL(update);
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
    rcp = new PeerDomainRcp(&handle, name, this, tsPort, gsPort, qorPort, version, mixed, 1);
    qk_value_t nv{}, hv{}, vv{}, mv{}, tv{}, gv{}, qv{};
    nv.ptr_char = const_cast<char*>(name);
    hv.ptr_rsrc_handle = &handle;
    vv.ptr_char = const_cast<char*>(version ? version : "");
    mv.val_uint32 = mixed;
    tv.val_uint32 = tsPort;
    gv.val_uint32 = gsPort;
    qv.val_uint32 = qorPort;
    RMColumn cols[] = {{"Name", QK_CHAR_PTR, nv},
                       {"ResourceHandle", QK_RSRC_HANDLE_PTR, hv},
                       {"TALMActiveVersion", QK_CHAR_PTR, vv},
                       {"MixedVersions", QK_UINT32, mv},
                       {"TSPort", QK_UINT32, tv},
                       {"GSPort", QK_UINT32, gv},
                       {"QORPort", QK_UINT32, qv}};
    resourceTable_->addRow(cols, 7);
    rowAdded = true;
    // Needs the new control object to exist, since it finds the domains by walking the control
    // objects of the class. It reads this domain through getVerUpd, with a mount of its own.
    genSecNodeFile(this);
    enableAutoStart();
    int id = pd::kResourceDefined;
    reportDynAttributeValues(&id, 1, nullptr);
  } catch (...) {
    // No exception is passed in, so this has to be called inside the handler, while the exception
    // is still current.
    answerMapped(rsp, actionId);
    if (rowAdded) {
      try {
        resourceTable_->deleteRows("ResourceHandle == $RH", &handle);
      } catch (...) {
      }
    }
    // The control object goes before the identity file is written again below; otherwise the
    // failed domain would be listed once more.
    if (rcp) rcp->deleteRcp();
    // The update object's tree lives inside the domain tree that goes now.
    delete update;
    update = nullptr;
    cleanupDomainLocal(1, name, &handle);
    try {
      genSecNodeFile(this);
    } catch (...) {
    }
  }
  delete update;
}

// Builds the changes between the configuration image the caller sends and the one held here.
// defineResource calls the same bldChanges with a null image of length 0 to get the complete first
// version.
void PeerDomainRccp::getConfigDeltasAction(int actionId, qk_structured_data_t* in,
                                           RMActionResponse* rsp) {
  const char* fn = "PeerDomainRccp::getConfigDeltasAction";
  if (!in || in->count != 3 || !elementIs(in, 0, QK_CHAR_PTR) ||
      !elementIs(in, 1, QK_RSRC_HANDLE_PTR) || !elementIs(in, 2, QK_BINARY_PTR) ||
      !in->elements[1].value.ptr_rsrc_handle || !in->elements[2].value.ptr_binary)
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010, fn, __LINE__, __FILE__, nullptr));
  auto* d = static_cast<PeerDomainRcp*>(findRcpByHandle(in->elements[1].value.ptr_rsrc_handle));
  if (!d)
    return answerError(
        rsp, actionId,
        pkg_error(CFD_E_NOT_ONLINE, CFDMSG_2632_023, fn, __LINE__, __FILE__, nullptr));
  const qk_binary_t* have = in->elements[2].value.ptr_binary;
  bool taken = false;
  void* data = nullptr;
  try {
    RMVerUpd* u = d->getVerUpd();
    // Set only after getVerUpd has returned, so that the release at the end never gives back a use
    // that was not taken.
    taken = true;
    unsigned length = 0;
    u->bldChanges(have->data, have->length, &data, &length);
    qk_binary_t* bin = cu_new_binary_1(data, length);
    std::free(data);
    // Cleared because the handler frees data again; freeing null does nothing.
    data = nullptr;
    if (!bin) throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    qk_structured_data_t* out = cu_new_sd_1(1);
    if (!out) {
      std::free(bin);
      throw RMOperError(fn, __LINE__, __FILE__, "malloc", ENOMEM);
    }
    out->elements[0].data_type = QK_BINARY_PTR;
    out->elements[0].value.ptr_binary = bin;
    try {
      // The response does not take over out or bin: both are freed here whether the call returns
      // or throws.
      rsp->addResult(actionId, out);
    } catch (...) {
      std::free(bin);
      std::free(out);
      throw;
    }
    std::free(bin);
    std::free(out);
  } catch (...) {
    std::free(data);
    answerMapped(rsp, actionId);
  }
  if (taken) d->relVerUpd();
}

// Reads all domains first and writes afterwards. Each domain's update object is held only while
// its own nodes are read.
void genSecNodeFile(PeerDomainRccp* rccp) {
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(410);
  std::vector<NodeInfoDomain> domains;
  std::vector<std::pair<std::string, std::vector<qk::prm::NodeLine>>> books;
  std::vector<PeerDomainRcp*> rcps;
  rccp->enumerateRcps(
      [](talm_rmf::RMRcp* r, void* arg) {
        static_cast<std::vector<PeerDomainRcp*>*>(arg)->push_back(static_cast<PeerDomainRcp*>(r));
        return 1;
      },
      &rcps);
  try {
    for (PeerDomainRcp* r : rcps) {
      NodeInfoDomain d;
      d.name = r->getName();
      // A domain whose configuration cannot be read is listed without nodes rather than
      // leaving every other domain's nodes out of the file.
      talm_rmf::RMVerUpd* u = nullptr;
      try {
        u = r->getVerUpd();
      } catch (...) {
        domains.push_back(std::move(d));
        continue;
      }
      NodeList* list = nullptr;
      try {
        // Only the low half of the version is kept: 0x0000000500000003 is listed as 3.
        d.version = u->getCommittedVersion() & 0xFFFFFFFFull;
        list = PeerNodeRccp::getNodeList(kNLNodeNumber | kNLInterfaces | kNLNodeNames, u->getTree(),
                                         nullptr);
        books.emplace_back(r->domainId(), addressBookOf(list, r->getQORPort()));
        for (unsigned i = 0; i < list->count; ++i) {
          const NodeEntry& e = list->entries[i];
          NodeInfoNode n;
          n.nodeId = e.nodeId;
          for (uint32_t k = 0; e.nodeNames && k < e.nodeNames->count; ++k)
            if (e.nodeNames->elements[k].ptr_char)
              n.names.push_back(e.nodeNames->elements[k].ptr_char);
          for (const NetIfInfo* ni = e.interfaces; ni; ni = ni->next)
            if (ni->IPAddress) n.addresses.push_back(ni->IPAddress);
          d.nodes.push_back(std::move(n));
        }
      } catch (...) {
        // A failure partway through drops the nodes gathered so far, so no partial node list is
        // written for the domain.
        d.nodes.clear();
      }
      PeerNodeRccp::freeNodeList(list);
      r->relVerUpd();
      domains.push_back(std::move(d));
    }
    // The identity file comes first; if writing it throws, no address book is touched.
    writeSecNodeFile(formatSecNodeFile(domains, rccp->getRmcp()->getNodeId()));
    // The peer address books follow the same nodes and interfaces.
    for (const auto& [id, book] : books) writeAddressBook(id, book);
  } catch (...) {
    if (pTrace && pTrace->isOn(1)) pTrace->recordId(412);
    throw;
  }
  if (pTrace && pTrace->isOn(1)) pTrace->recordId(411);
}

}  // namespace configrm
