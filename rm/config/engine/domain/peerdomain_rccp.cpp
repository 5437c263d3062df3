// The class control point of ZOV.PeerDomain: its tables, its resources after a restart, the
// framework's enumerate and validate calls, and the local set-up and clean-up of a domain.
#include "rm/config/engine/domain/peerdomain_rccp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_command.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/peerdomain_statechange.h"
#include "rm/config/engine/files/cfd_acl.h"
#include "rm/config/engine/files/cfd_cdb.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using namespace talm_rmf;

namespace {
// The text goes through "%s", so a percent sign in it is not read as a format. Without a daemon
// object the call does nothing.
void setStatus(const char* text) {
  if (RMDaemon* d = daemonObject()) d->setStatusString("%s", text);
}
}  // namespace

// The two domain ids read from files choose the start. With IW id X: default X and current X is a
// stand-alone start; default X and current D takes the node offline in the background; default D
// hands the domain with that id to recoverDomain, whatever the current id is.
PeerDomainRccp::PeerDomainRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : RMRccp(className, type, rmcp) {
  setAttributeTables(pd::persClassAttrs, 2, pd::persResAttrs, pd::kPersResCount, pd::dynClassAttrs,
                     3, pd::dynResAttrs, 3);
  setErrorMaker(&configrm::familyError, nullptr);
  RMTree* tree = domainUp().getIWTree(rmcp);
  char* defId = nullptr;
  char* curId = nullptr;
  try {
    // Tested inside the try, so that a missing tree also takes the clean-up path below, which
    // closes tables only when there is a tree.
    if (!tree)
      throw RMOperError("PeerDomainRccp::PeerDomainRccp", __LINE__, __FILE__, "getIWTree", ENOENT);
    findIWDomainId(iwDomainId_);
    stateChangeThread_ = new StateChangeThread(this);
    // The tree is mounted only while the two tables are created. Both the normal and the failing
    // path unmount it.
    tree->mountTree();
    try {
      classTable_ =
          RMCreateClassTable(tree, "/ZOV/PeerDomain/Class", pd::persClassAttrs, 2, "Variety");
      resourceTable_ = RMCreateResourceTable(tree, "/ZOV/PeerDomain/Resources", pd::persResAttrs,
                                             pd::kPersResCount, "ResourceHandle", nullptr, 1);
      setResourceTable(resourceTable_);
    } catch (...) {
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
    // The rows come first: cleanupDomainDefn decides by findRcpByName which list entries still
    // have a resource, so before this call every entry would look orphaned.
    readRows();
    monitoredDynClassAttrs_ = 0;
    notifiedPersClassAttrs_ = 0;
    if (!ConfigRMDebug) cleanupDomainDefn(nullptr);
    // Both strings belong to this constructor and are released with std::free on either way out.
    // They start null, which free accepts, in case an earlier step throws.
    readDomainFile(kDefDomainFile, &defId);
    readDomainFile(kCurDomainFile, &curId);
    if (std::strcmp(defId, iwDomainId_) == 0) {
      if (std::strcmp(curId, defId) == 0) {
        // The node was last outside any domain: group and topology services left running
        // (the daemon ended in the middle of an offline, say) are stopped, qord's class
        // database is assembled afresh (a failure leaves the old one) and qord runs.
        disableOnlineAutoStart();
        // Runs a step up to three times without a pause and logs each failure. Failing twice and
        // then succeeding is a success; the third failure is rethrown and makes the constructor
        // fail.
        auto tries = [](const char* what, auto step) {
          for (int attempt = 1;; ++attempt) {
            try {
              step();
              return;
            } catch (const std::exception& e) {
              if (pTrace && pTrace->isOn(0))
                pTrace->recordPrintf("stand-alone start, %s: %s\n", what, e.what());
              if (attempt == 3) throw;
            }
          }
        };
        // Without a process controller on the node none of them runs as a subsystem.
        bool controller = processControllerRunning();
        if (controller) {
          tries("stop qkwygs", [] { stopSubsystems({"qkwygs"}); });
          tries("stop qkwyts", [] { stopSubsystems({"qkwyts"}); });
        }
        // Unlike the steps run through tries, a failed rebuild is only logged and the start goes
        // on. It comes before qkqor is started, so that qkqor finds the new database if there is
        // one.
        try {
          rebuildQORcdb(defId);
        } catch (const std::exception& e) {
          if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("rebuildQORcdb: %s\n", e.what());
        }
        if (controller) {
          std::vector<PeerDomainRcp*> all = domains();
          // Null when the class has no domain; the start is requested all the same.
          PeerDomainRcp* last = all.empty() ? nullptr : all.back();
          tries("start qkqor", [last] { startSubsystems(last, {"qkqor"}); });
        }
      } else {
        // The node was online in a domain when the daemon ended: it is taken offline in the
        // background.
        if (StateChangeThread* t = setStateChange()) {
          t->setTarget(kOpOffline, nullptr);
          int rc = t->start(nullptr);
          if (rc != 0) {
            // The claim made by setStateChange is given back because no thread runs that could do
            // so; otherwise the state change would stay claimed.
            clearStateChange();
            throw RMOperError("PeerDomainRccp::PeerDomainRccp", __LINE__, __FILE__, "start", rc);
          }
        }
      }
      // Set as soon as the background thread has been started, without waiting for the offline to
      // finish.
      setStatus("Offline");
    } else {
      // The node comes up in a domain: the domain resource of the default id is brought back.
      for (PeerDomainRcp* d : domains())
        if (d->domainId() == defId) {
          recoverDomain(d, curId);
          break;
        }
    }
  } catch (...) {
    std::free(defId);
    std::free(curId);
    // The thread may already be running with a pointer to this object, so it is joined before it
    // and the tables go away.
    if (stateChangeThread_) stateChangeThread_->join();
    delete stateChangeThread_;
    stateChangeThread_ = nullptr;
    // The base class is detached from the table before the table is closed, here and in the
    // destructor.
    setResourceTable(nullptr);
    if (tree) {
      tree->closeTable(classTable_);
      tree->closeTable(resourceTable_);
    }
    classTable_ = nullptr;
    resourceTable_ = nullptr;
    throw;
  }
  std::free(defId);
  std::free(curId);
  // Published last, so a constructor that throws never leaves the global pointing at a dead
  // object. Until then testGroupsConnected answers 0.
  pPeerDomainRccp = this;
}

PeerDomainRccp::~PeerDomainRccp() {
  // A state change in progress finishes first: its thread works on this object.
  if (stateChangeThread_) stateChangeThread_->join();
  delete stateChangeThread_;
  // Cleared only if it still names this object, so that another instance's pointer survives.
  if (pPeerDomainRccp == this) pPeerDomainRccp = nullptr;
  setResourceTable(nullptr);
  if (RMTree* tree = domainUp().getIWTree(getRmcp())) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  classTable_ = nullptr;
  resourceTable_ = nullptr;
}

// Makes a control point from each stored row, then sets the autostart marker by whether the table
// had rows. The selection is freed on both ways out.
void PeerDomainRccp::readRows() {
  unsigned rows = resourceTable_->select();
  // Counts rows, not objects made: a row skipped for its missing handle still enables autostart.
  bool any = rows > 0;
  try {
    for (unsigned r = 0; r < rows; ++r) {
      // Zeroed so that a value left unset reads as null or 0, for which the constructor call below
      // has fallbacks: a null name becomes "" and variety 0 becomes 1.
      qk_value_t h{}, name{}, variety{}, ts{}, gs{}, qor{}, ver{}, mixed{};
      // The 8 is the number of name and value pairs that follow. The argument list is variadic, so
      // the compiler does not check the count; change both together.
      resourceTable_->getRowValuesV(r, 8, "ResourceHandle", &h, "Name", &name, "Variety", &variety,
                                    "TSPort", &ts, "GSPort", &gs, "QORPort", &qor,
                                    "TALMActiveVersion", &ver, "MixedVersions", &mixed);
      try {
        if (h.ptr_rsrc_handle)
          new PeerDomainRcp(h.ptr_rsrc_handle, name.ptr_char ? name.ptr_char : "", this,
                            ts.val_uint32, gs.val_uint32, qor.val_uint32, ver.ptr_char,
                            mixed.val_uint32, variety.val_uint32 ? variety.val_uint32 : 1);
      } catch (...) {
        // Only the handle and the two strings are pointers to release; the numbers lie in the
        // values themselves. The same three are freed after a success.
        cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
        cu_free_value_1(QK_CHAR_PTR, &name);
        cu_free_value_1(QK_CHAR_PTR, &ver);
        throw;
      }
      cu_free_value_1(QK_RSRC_HANDLE_PTR, &h);
      cu_free_value_1(QK_CHAR_PTR, &name);
      cu_free_value_1(QK_CHAR_PTR, &ver);
    }
  } catch (...) {
    resourceTable_->freeSelection();
    throw;
  }
  if (any)
    enableAutoStart();
  else
    disableAutoStart();
  resourceTable_->freeSelection();
}

// ---- look-ups -------------------------------------------------------------------------------
PeerDomainRcp* PeerDomainRccp::findRcpByName(const char* name) {
  struct Arg {
    const char* name;
    PeerDomainRcp* found;
  } arg{name ? name : "", nullptr};
  enumerateRcps(
      [](RMRcp* r, void* a) {
        auto* x = static_cast<Arg*>(a);
        auto* d = static_cast<PeerDomainRcp*>(r);
        if (std::strcmp(d->getName(), x->name) != 0) return 1;
        x->found = d;
        return 0;
      },
      &arg);
  return arg.found;
}

PeerDomainRcp* PeerDomainRccp::findOnlineRcp() {
  PeerDomainRcp* found = nullptr;
  enumerateRcps(
      [](RMRcp* r, void* a) {
        auto* d = static_cast<PeerDomainRcp*>(r);
        // Only the two offline states are passed over, so a domain still on its way up or down is
        // returned as well.
        if (d->getOpState() == kOpOffline || d->getOpState() == kOpFailedOffline) return 1;
        *static_cast<PeerDomainRcp**>(a) = d;
        return 0;
      },
      &found);
  return found;
}

void PeerDomainRccp::cleanupDomainDefn(const char* id) {
  // The qualifier is needed: the member of the same name would otherwise hide the free function.
  // The callback tells it whether a listed name still has a resource here.
  configrm::cleanupDomainDefn(
      id, [this](const std::string& name) { return findRcpByName(name.c_str()) != nullptr; });
}

// ---- enumerate and validate -------------------------------------------------------------------
void PeerDomainRccp::enumerateResources(RMEnumResourcesResponse* rsp) {
  // No error from reading the rows is thrown to the caller: the response ends with done, or with
  // the exception mapped to an error.
  try {
    addRowHandles(resourceTable_, rsp);
    rsp->done();
  } catch (...) {
    cu_error_t* e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
    rsp->setError(e);
    cu_rel_error_1(e);
  }
}

void PeerDomainRccp::enumerateSelectResources(RMEnumResourcesResponse* rsp, char* selection) {
  RMTree* tree = domainUp().getIWTree(getRmcp());
  // Stays null when openView throws, for example over the selection, so the handler knows there is
  // no view to close.
  RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"ResourceHandle"};
    view = resourceTable_->openView(cols, 1, selection);
    addRowHandles(view, rsp);
    tree->closeTable(view);
    rsp->done();
  } catch (...) {
    if (view) tree->closeTable(view);
    cu_error_t* e = RMMapCurrentExceptionToError();
    CFDMapError(-1, &e);
    rsp->setError(e);
    cu_rel_error_1(e);
  }
}

void PeerDomainRccp::validateResourceHandles(RMValidateResourceHandlesResponse* rsp,
                                             qk_resource_handle_t* handles, unsigned n) {
  // Each handle gets its own result, in order, and a bad one does not stop the loop. Three handles
  // with the second unknown give null, RM_ERR_BAD_HANDLE, null. With n 0 only done is sent.
  for (unsigned i = 0; i < n; ++i) {
    cu_error_t* e =
        findRcpByHandle(&handles[i])
            ? nullptr
            : commonError(RM_ERR_BAD_HANDLE, "PeerDomainRccp::validateResourceHandles", __LINE__);
    rsp->addResult(&handles[i], e);
    cu_rel_error_1(e);
  }
  rsp->done();
}

// There is nothing to reread, so the request is answered at once without an error.
void PeerDomainRccp::refreshConfig(RMSimpleResponse* rsp) { rsp->respond(nullptr); }

// ---- local set-up and clean-up ----------------------------------------------------------------
void PeerDomainRccp::setupDomainLocal(unsigned local, const char* name,
                                      const qk_resource_handle_t* handle, unsigned nodeNumber) {
  const char* fn = "PeerDomainRccp::setupDomainLocal";
  std::string id = domainIdOf(handle);
  std::string base = domainDir(id);
  // Runs whatever `local` is; with `local` 0 only these directories and the final flush are done.
  for (const char* sub : subdirs) mkdir_replace(base + sub, 0775, 1);
  if (local) {
    // The result of unlink is not checked: a missing link is fine, while a directory of that name
    // stays and makes symlink fail with EEXIST.
    std::string link = qk::path(std::string(kBaseDir) + name);
    ::unlink(link.c_str());
    // A relative target: /var/qk/<name> reaches /var/qk/<id> on the node and under a node root.
    if (::symlink(id.c_str(), link.c_str()) != 0)
      throw RMOperError(fn, __LINE__, __FILE__, "symlink", errno);
    updateACLFile();
    addDomainDefn(name, id.c_str());
    std::string path = base + kNodeDefFile;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw RMOperError(fn, __LINE__, __FILE__, "open(nodedef.cfg)", errno);
    char rec[4200];
    // Node 3 of domain "prod" with id "ab12" gives "3 -------- -------- ab12 prod 3": the node
    // number opens and closes the record.
    int len = std::snprintf(rec, sizeof rec, "%d -------- -------- %s %s %d\n", int(nodeNumber),
                            id.c_str(), name, int(nodeNumber));
    // snprintf returns the length the whole record needs, so a value of 4200 or more means it was
    // cut. A short write also counts as a failure.
    if (len < 0 || size_t(len) >= sizeof rec || ::write(fd, rec, size_t(len)) != len) {
      // Saved before close, which may change errno. EIO stands in for 0, since a short write sets
      // no errno.
      int err = errno ? errno : EIO;
      ::close(fd);
      throw RMOperError(fn, __LINE__, __FILE__, "write(nodedef.cfg)", err);
    }
    ::fdatasync(fd);
    ::close(fd);
  }
  // Flush the file system that holds the domain's files (not every file system of the node).
  int dfd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The flush is best effort: if the directory cannot be opened it is skipped and the set-up still
  // succeeds.
  if (dfd >= 0) {
    ::syncfs(dfd);
    ::close(dfd);
  }
}

void PeerDomainRccp::cleanupDomainLocal(unsigned defined, const char* name,
                                        const qk_resource_handle_t* handle) {
  try {
    std::string id = domainIdOf(handle);
    // A tree kept open on the removed store would serve its old tables once the domain is
    // set up here again.
    domainUp().forgetDomainTree(getRmcp(), id);
    if (defined) {
      cleanupDomainDefn(id.c_str());
    } else {
      remove_tree(domainDir(id));
      std::string n = name ? name : "";
      // The name becomes part of a path to be unlinked, so it is checked first. The tree, found by
      // id, is removed whatever the name is.
      if (isSafePathPart(n)) {
        std::string link = qk::path(std::string(kBaseDir) + n);
        struct stat st;
        // lstat looks at the entry itself and not at its target, so a real file or directory of
        // that name is left alone.
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
      }
    }
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("cleanupDomainLocal: %s\n", e.what());
  } catch (...) {
  }
}

int testGroupsConnected(CGInfo* made, CGInfo* earlier, const std::vector<NetIfInfo*>& interfaces) {
  if (!pPeerDomainRccp) return 0;
  // The test looks for the addresses of the nodes it asks in one linked list: a shallow chain of
  // copies leaves the caller's records and their links as they are.
  std::vector<NetIfInfo> chain;
  chain.reserve(interfaces.size());
  for (const NetIfInfo* n : interfaces)
    if (n) chain.push_back(*n);
  // Linked in a second pass, when the vector no longer grows and element addresses are final.
  // Input {A, null, B} gives A -> B -> null. The links are valid only until this function returns.
  for (size_t i = 0; i < chain.size(); ++i)
    chain[i].next = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
  return pPeerDomainRccp->doCGConnectivityTest(made, earlier, chain.empty() ? nullptr : &chain[0]);
}

}  // namespace configrm
