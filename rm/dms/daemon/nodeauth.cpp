// ZOV.NodeAuthenticate: access-control actions, frame keys, and the node-management request.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/qk/path.h"
#include "rm/dms/common/acl_file.h"
#include "rm/dms/common/cmd_exec.h"
#include "rm/dms/common/hostnames.h"
#include "rm/dms/common/sd_sign.h"
#include "rm/dms/daemon/dmsrm.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"

namespace dmsrm {

using namespace talm_rmf;
using namespace KVOR_COMMON;

namespace {
// Tests presence and type together: a null input, a position past the end or another data type all
// give false, so optional trailing fields can be probed without a separate count check.
bool isArray(const qk_structured_data_t* in, unsigned pos) {
  return in && in->count > pos && in->elements[pos].data_type == QK_CHAR_PTR_ARRAY;
}
// The array returned still belongs to the input and must not be freed. Null stands for both a
// missing field and one of another type.
const qk_array_t* arrayAt(const qk_structured_data_t* in, unsigned pos) {
  return isArray(in, pos) ? in->elements[pos].value.ptr_array : nullptr;
}
// A null array and an array of zero length are treated alike, which is what lets callers fall back
// to the single host name.
bool nonEmpty(const qk_array_t* a) { return a && a->count > 0; }
// Takes over the error: it is released here once added to the response, so callers can build it
// inline and must not use it afterwards.
void answerError(RMActionResponse* r, int action, cu_error_t* e) {
  r->addError(action, e);
  cu_rel_error_1(e);
}
qk_array_t* emptyArray() { return cu_new_array_1(QK_CHAR_PTR_ARRAY, 0); }
}  // namespace

NodeAuthenticateRccp::NodeAuthenticateRccp(char* className, rm_object_type type, RMRmcp* rmcp)
    : DmsRccpBase(className, type, rmcp) {
  openTables("/ZOV/NodeAuthenticate/Class", nullptr, persClassAttrs, nullptr, 0);
  schedule_ = new RMSchedule();
  // Opening the file serves purely as a presence test. A file that exists but cannot be opened for
  // reading counts as absent too, and then no FRM list callback is registered.
  FILE* f = std::fopen(qk::path("/opt/tolma/bin/lstolma").c_str(), "r");
  onTOLMA_ = f != nullptr;
  if (f) std::fclose(f);
  dmsrminfo_trace(onTOLMA_ ? "We are running on the TOLMA" : "We are not running on the TOLMA");
  grantACLAccess();
  // Registered last because the callback receives this object and works on its keys and schedule,
  // which must be ready by then.
  if (onTOLMA_) PartitionStatus::registerForFRMList(&frmListCallbackPoll, this);
}

NodeAuthenticateRccp::~NodeAuthenticateRccp() {
  // The callback holds a pointer to this object, so it is unregistered before the schedule and the
  // keys it uses are torn down.
  if (onTOLMA_) PartitionStatus::registerForFRMList(nullptr, nullptr);
  delete schedule_;
  schedule_ = nullptr;
  closeTables();
  // The map holds bare buffers that own heap memory, so each must be released by hand; clearing
  // the map alone would leak them.
  for (auto& k : frmKeys) releaseBuffer(&k.second);
  frmKeys.clear();
}

// Refuses every request with a not-supported error and ignores the other arguments. The error is
// released after the response has been given it.
void NodeAuthenticateRccp::defineResource(RMDefineResourceResponse* r, qk_structured_data_t*,
                                          rm_attribute_value*, unsigned) {
  cu_error_t* e = pkg_common_error(RM_ERR_NOT_SUPPORTED, "defineResource", nullptr);
  r->respond(nullptr, e);
  cu_rel_error_1(e);
}

void NodeAuthenticateRccp::invokeClassAction(RMActionResponse* response, int action,
                                             qk_structured_data_t* input) {
  switch (action) {
    case 0:
      setACL(response, action, input);
      break;
    case 1:
      clearACL(response, action, input);
      break;
    case 2:
      reqNodeMgmt(response, action, input);
      break;
    case 3:
      retSupportedProtocols(response, action);
      break;
    default:
      answerError(response, action,
                  pkg_common_error(RM_ERR_NOT_SUPPORTED, "invokeClassAction", nullptr));
  }
  // Runs once for each action, whatever its outcome. The handlers just add results or errors and
  // must not complete the response themselves.
  response->done();
}

void NodeAuthenticateRccp::retSupportedProtocols(RMActionResponse* r, int action) {
  qk_structured_data_t* sd = cu_new_sd_1(2);
  sd->elements[0].data_type = sd->elements[1].data_type = QK_UINT64;
  sd->elements[0].value.val_uint64 = 1;
  sd->elements[1].value.val_uint64 = 15;
  r->addResult(action, sd);
  std::free(sd);
}

void NodeAuthenticateRccp::refreshConfig(RMSimpleResponse* response) {
  {
    // The push helpers take no lock of their own and walk frmKeys, so the caller holds
    // frmKeyMutex. The inner block ends before the response is sent, which keeps the lock off that
    // call.
    std::lock_guard<std::mutex> g(frmKeyMutex);
    if (pushKeysToFRMs()) enableSetKeyOnFRMScheduler();
  }
  // Answers without an error even when a push failed, since the retry operation has been set up to
  // deal with that.
  response->respond(nullptr);
}

// ---- access control -------------------------------------------------------------------------
void NodeAuthenticateRccp::grantACLAccess() {
  ACLFile acl(nullptr);
  StanzaEntry e[2];
  e[0].init("*", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ_WRITE,
            "Everyone has access to the class");
  e[1].init("UNAUTHENT", ACLFile::PERM_CLASS, ACLFile::LEVEL_READ_WRITE, nullptr);
  acl.AddOrUpdateEntries("ZOV.NodeAuthenticate", e, 2);
  refreshQorSerialised();
}

// Wraps one name in a temporary one-element array and hands it to the overload below. That
// overload takes aclMutex, which is not recursive, so this one must not lock it.
int NodeAuthenticateRccp::updateACLFile(const char* name, int remove) {
  if (!name || !*name) {
    dmsrminfo_trace("Empty or NULL hostname passed\n");
    return 1;
  }
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, 1);
  a->elements[0].ptr_char = const_cast<char*>(name);
  int rc = updateACLFile(a, remove);
  // Frees just the array; the name inside it is borrowed from the caller.
  std::free(a);
  return rc;
}

// Adds or removes the ZOV.ManagedNode entries for a list of names, two identities per name:
// root@name and the bare name. Returns 0 on success and nonzero for an empty list or a failed ACL
// call. It takes aclMutex itself, so callers must not hold it.
int NodeAuthenticateRccp::updateACLFile(const qk_array_t* names, int remove) {
  std::lock_guard<std::mutex> g(aclMutex);
  if (!nonEmpty(names)) {
    dmsrminfo_trace("Empty or NULL hostname passed\n");
    return 1;
  }
  ACLFile acl(nullptr);
  int rc = 0;
  // Owns the text of the identities. Pointers into these strings are taken further down, so both
  // vectors are filled completely first and are not changed after that.
  std::vector<std::string> roots, plain;
  for (uint32_t i = 0; i < names->count; ++i) {
    const char* n = names->elements[i].ptr_char ? names->elements[i].ptr_char : "";
    roots.push_back(std::string("root@") + n);
    plain.push_back(n);
  }
  if (!remove) {
    // Two slots per name. For names a and b the entries are root@a (read/write), a (read), root@b
    // (read/write), b (read), at indexes 0 to 3.
    std::vector<StanzaEntry> e(2 * names->count);
    for (uint32_t i = 0; i < names->count; ++i) {
      std::string c1 = "grant root on " + plain[i] + " r/w access";
      std::string c2 = "everyone else on " + plain[i] + " has read-only access";
      e[2 * i].init(roots[i].c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ_WRITE, c1.c_str());
      e[2 * i + 1].init(plain[i].c_str(), ACLFile::PERM_BOTH, ACLFile::LEVEL_READ, c2.c_str());
    }
    rc = acl.AddOrUpdateEntries("ZOV.ManagedNode", e.data(), int(e.size()));
  } else {
    std::vector<const char*> ids;
    for (size_t i = 0; i < roots.size(); ++i)
      ids.push_back(roots[i].c_str()), ids.push_back(plain[i].c_str());
    rc = acl.DeleteEntries("ZOV.ManagedNode", ids.data(), int(ids.size()));
    // The OTHER stanza is cleared of the root@ identities alone, not of the bare names.
    std::vector<const char*> r;
    for (auto& x : roots) r.push_back(x.c_str());
    // Both deletions are attempted even if the first fails. Because the codes are OR-ed, a nonzero
    // result says that something failed but is not a usable error code by itself.
    rc |= acl.DeleteEntries("OTHER", r.data(), int(r.size()));
  }
  refreshQorSerialised();
  return rc;
}

// Checks the signature over n consecutive elements with the key kept for mtms. Returns 0 when it
// matches, 1 for a wrong signature type or a failed check and 3 when no key is known; the callers
// shown treat every nonzero value as a refusal.
int NodeAuthenticateRccp::verifyMessage(const char* mtms, const qk_sd_element_t* elements, int n,
                                        const qk_sd_element_t& signature) {
  if (signature.data_type != QK_BINARY_PTR) {
    dmsrminfo_trace("Message not authenticated. Signature type [%d] instead of Binary",
                    int(signature.data_type));
    return 1;
  }
  // Held until the check is finished, because the key obtained below points into the frmKeys entry
  // and would dangle if processFRMList removed that FRM meanwhile.
  std::lock_guard<std::mutex> g(frmKeyMutex);
  sec_buffer_s key{0, nullptr};
  if (getSecretKey(mtms, key) != 0) {
    dmsrminfo_trace("Unable to fetch secret key for MTMS [%s], aborting", mtms ? mtms : "");
    return 3;
  }
  sec_buffer_s sig;
  binary2sec(signature.value.ptr_binary, &sig);
  int rc = verifySD(elements, n, &key, &sig);
  if (rc != 0) dmsrminfo_trace("verifySD() error code of [%d], message not authenticated", rc);
  return rc == 0 ? 0 : 1;
}

// Verifies the request, prepares the signed answer, then changes the ACL and finally the stored
// host tokens. Building the answer first means that a failure to fetch the token or to sign leaves
// the ACL untouched.
int NodeAuthenticateRccp::setACL(RMActionResponse* r, int action, qk_structured_data_t* in) {
  const char* fn = "NodeAuthenticateRccp::setACL";
  if (!in || in->count < 5 || in->elements[2].data_type != QK_CHAR_PTR ||
      in->elements[4].data_type != QK_CHAR_PTR || in->elements[3].data_type != QK_BINARY_PTR) {
    answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_200, fn, nullptr));
    return 1;
  }
  const char* mtms = in->elements[2].value.ptr_char;
  const char* host = in->elements[4].value.ptr_char;
  dmsrminfo_trace("Processing request from node [%s]", host ? host : "");
  // Element 0 is the signature and covers the four elements 1 to 4, including the host name and
  // the node's key.
  if (verifyMessage(mtms, &in->elements[1], 4, in->elements[0]) != 0) {
    answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_201, fn, nullptr));
    return 1;
  }
  const qk_array_t* names5 = arrayAt(in, 5);
  const qk_array_t* names6 = arrayAt(in, 6);
  // Depends on the presence of an array, not on its contents: an empty array at position 5 still
  // yields the four-element answer, while the ACL update falls back to host.
  bool extended = isArray(in, 5) || isArray(in, 6);
  qk_structured_data_t* out = cu_new_sd_1(extended ? 4 : 2);
  if (!out) {
    answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_204, fn, nullptr));
    return 1;
  }
  sec_buffer_s* token = nullptr;
  sec_buffer_s key{0, nullptr}, sig{0, nullptr};
  qk_binary_t *tokBin = nullptr, *sigBin = nullptr;
  qk_array_t *primary = nullptr, *route = nullptr;
  int result = 1;
  // Shared by all exits from here on. The answer's elements point at tokBin, sigBin, primary and
  // route, so this may run only once the answer is no longer needed. Everything starts as null, so
  // it can be called at any stage.
  auto cleanup = [&] {
    if (token) sec_release_host_token(&token);
    releaseBuffer(&key);
    releaseBuffer(&sig);
    std::free(tokBin);
    std::free(sigBin);
    std::free(primary);
    std::free(route);
    std::free(out);
  };
  {
    // Kept to a short scope so that thlMutex is not held while the key or ACL mutex is taken.
    std::lock_guard<std::mutex> g(thlMutex);
    if (sec_get_localhost_token(2, &token) != 0) {
      dmsrminfo_trace("sec_get_localhost_token() failed, rolling back");
      token = nullptr;
      cleanup();
      return 1;
    }
  }
  {
    std::lock_guard<std::mutex> g(frmKeyMutex);
    sec_buffer_s k{0, nullptr};
    if (getSecretKey(mtms, k) != 0) {
      dmsrminfo_trace("setACL() unable to locate MTMS [%s]", mtms ? mtms : "");
      cleanup();
      answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_201, fn, nullptr));
      return 1;
    }
    // A private copy is made because getSecretKey lends the map's own buffer. The signing below
    // happens after frmKeyMutex is released, when the map entry may already be gone.
    key.value = std::malloc(size_t(k.length));
    key.length = k.length;
    std::memcpy(key.value, k.value, size_t(k.length));
  }
  if (sec2binary(token, tokBin) != 0) {
    cleanup();
    return 1;
  }
  out->elements[0].data_type = QK_BINARY_PTR;
  out->elements[0].value.ptr_binary = tokBin;
  // Signs element 0, the local token, so that element must be filled in first; the signature
  // itself goes into element 1. A signature of zero length counts as failure.
  if (signSD(&out->elements[0], 1, &key, &sig) != 0 || sec2binary(&sig, sigBin) != 0 ||
      sig.length == 0) {
    dmsrminfo_trace("signSD() failed, rolling back");
    cleanup();
    return 1;
  }
  out->elements[1].data_type = QK_BINARY_PTR;
  out->elements[1].value.ptr_binary = sigBin;
  if (extended) {
    int rc = fetchLocalHostPrimaryHostnames(&primary, 0);
    // Failing to collect names does not fail the request. The error is traced and an empty array
    // takes the place of the missing one, so the answer keeps its four elements.
    if (rc != 0) dmsrminfo_trace("setACL::fetchLocalHostPrimaryHostnames rc=%d", rc);
    rc = fetchConnectivityNames(host, &route, 1);
    if (rc != 0) dmsrminfo_trace("setACL::fetchConnectivityNames rc=%d", rc);
    if (!primary) primary = emptyArray();
    if (!route) route = emptyArray();
    out->elements[2].data_type = out->elements[3].data_type = QK_CHAR_PTR_ARRAY;
    out->elements[2].value.ptr_array = primary;
    out->elements[3].value.ptr_array = route;
  }
  // The names at position 5 replace host in the ACL rather than adding to it.
  int aclRc = nonEmpty(names5) ? updateACLFile(names5, 0) : updateACLFile(host, 0);
  if (aclRc != 0) {
    dmsrminfo_trace("_updateACL() failed, rolling back");
    cleanup();
    answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_202, fn, nullptr));
    return 1;
  }
  sec_buffer_s nodeKey;
  binary2sec(in->elements[3].value.ptr_binary, &nodeKey);
  bool stored = true;
  {
    std::lock_guard<std::mutex> g(thlMutex);
    std::vector<const char*> names;
    if (nonEmpty(names5))
      for (uint32_t i = 0; i < names5->count; ++i) names.push_back(names5->elements[i].ptr_char);
    // Host is stored when the array at position 6 is empty or missing, even if position 5 supplied
    // names. With names a at 5 and none at 6, the key is stored under a and host.
    if (nonEmpty(names6))
      for (uint32_t i = 0; i < names6->count; ++i) names.push_back(names6->elements[i].ptr_char);
    else
      names.push_back(host);
    for (const char* n : names) {
      int rc = sec_store_host_token(n, &nodeKey);
      if (rc != 0) {
        dmsrminfo_trace("sec_store_host_token failed with rc [%d], rolling back", rc);
        stored = false;
        break;
      }
    }
  }
  // The ACL entries were written before the keys, so a failed store takes them out again, using
  // the same choice of names as when they were added.
  if (!stored) {
    if (nonEmpty(names5))
      updateACLFile(names5, 1);
    else
      updateACLFile(host, 1);
  } else {
    // Must come before cleanup, which frees the answer and all that its elements point to.
    r->addResult(action, out);
    result = 0;
  }
  cleanup();
  return result;
}

// Counterpart of setACL. Its host name sits at position 3 and its optional arrays at 4 and 5, one
// place earlier than there, because this request carries no node key.
int NodeAuthenticateRccp::clearACL(RMActionResponse* r, int action, qk_structured_data_t* in) {
  const char* fn = "NodeAuthenticateRccp::clearACL";
  if (!in || in->count < 4 || in->elements[2].data_type != QK_CHAR_PTR ||
      in->elements[3].data_type != QK_CHAR_PTR) {
    answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_200, fn, nullptr));
    return 1;
  }
  const char* mtms = in->elements[2].value.ptr_char;
  const char* host = in->elements[3].value.ptr_char;
  dmsrminfo_trace("processing request from node [%s]", host ? host : "");
  if (verifyMessage(mtms, &in->elements[1], 3, in->elements[0]) != 0) {
    answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_201, fn, nullptr));
    return 1;
  }
  const qk_array_t* names4 = arrayAt(in, 4);
  const qk_array_t* names5 = arrayAt(in, 5);
  bool failed = false;
  int result = 0;
  // Without a name list, an ACL failure ends the request before any token is deleted. With a list,
  // failures are remembered and the work goes on, so one bad name does not keep the others from
  // being removed.
  if (!nonEmpty(names4)) {
    int rc = updateACLFile(host, 1);
    if (rc != 0) {
      dmsrminfo_trace("_updateACL() failed with code %d", rc);
      answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_202, fn, nullptr));
      return 1;
    }
  } else {
    int rc = updateACLFile(names4, 1);
    if (rc != 0) dmsrminfo_trace("_updateACL() failed with code %d", rc), failed = true;
    // Taken after the ACL update and dropped at the end of this branch. The next block locks the
    // same non-recursive mutex again, so the two scopes must stay separate.
    std::lock_guard<std::mutex> g(thlMutex);
    for (uint32_t i = 0; i < names4->count; ++i)
      if ((rc = sec_delete_host_token(names4->elements[i].ptr_char)) != 0)
        dmsrminfo_trace("**** sec_delete_host_token() failed with code %d", rc), failed = true;
  }
  {
    std::lock_guard<std::mutex> g(thlMutex);
    int rc;
    if (nonEmpty(names5)) {
      for (uint32_t i = 0; i < names5->count; ++i)
        if ((rc = sec_delete_host_token(names5->elements[i].ptr_char)) != 0) failed = true;
    } else if ((rc = sec_delete_host_token(host)) != 0) {
      failed = true;
      result = 1;
    }
  }
  // However many deletions failed, a single error is added. The return value turns to 1 here just
  // for a failed deletion of host; failures on listed names are visible through the error.
  if (failed) answerError(r, action, pkg_error(RM_ERR_BAD_ATTR, DMSMSG_2655_202, fn, nullptr));
  return result;
}

// ---- frame keys -----------------------------------------------------------------------------
int NodeAuthenticateRccp::getSecretKey(const char* frm, sec_buffer_s& key) {
  auto it = frm ? frmKeys.find(frm) : frmKeys.end();
  if (it == frmKeys.end()) {
    key = {0, nullptr};
    return 1;
  }
  key = it->second;
  return 0;
}

// Pushes one key to one FRM as text and records the outcome, which decides whether the retry picks
// it up again. If the conversion fails it returns 1 without recording anything.
int NodeAuthenticateRccp::sendKey(const char* frm, const sec_buffer_s& key) {
  char* text = SecBufferConvert::convertKeyToASCII(key.value, key.length);
  if (!text) return 1;
  dmsrminfo_trace("Pushing a key to FRM %s", frm);
  int rc = PartitionStatus::setKeyOnFRM(frm, text, key.length);
  std::memset(text, 0, std::strlen(text));
  delete[] text;
  if (rc == 0) {
    setCSPKeySuccess(frm);
    dmsrminfo_trace("Push key to frm was successful");
  } else {
    setCSPKeyFailure(frm);
    dmsrminfo_trace("Push failed with return code [%d]", rc);
  }
  return rc;
}

// Sends every key, including those already delivered, and carries on after a failure so that one
// unreachable FRM does not hold up the rest. The caller must hold frmKeyMutex.
int NodeAuthenticateRccp::pushKeysToFRMs() {
  bool failed = false;
  for (auto& k : frmKeys)
    if (sendKey(k.first.c_str(), k.second) != 0) failed = true;
  dmsrminfo_trace(failed ? "In pushKeysToFRM, at least one push failed"
                         : "In pushKeysToFRM, all pushes succeeded");
  return failed ? 1 : 0;
}

// The schedule takes a plain function and an argument, so this passes the call on to the object
// given as the argument.
static void tryToSetKeyOnFRMFunc(void* arg) {
  if (arg) static_cast<NodeAuthenticateRccp*>(arg)->tryToSetKeyOnFRM();
}

void NodeAuthenticateRccp::enableSetKeyOnFRMScheduler() {
  // A handle that is set means the retry is already in place, so repeated failures do not add a
  // second operation.
  if (setKeyOpHandle) return;
  setKeyOpHandle = schedule_->addOperation("pushKeyOnFRMTry", &tryToSetKeyOnFRMFunc, this, 60000u);
}

void NodeAuthenticateRccp::disableSetKeyOnFRMScheduler() {
  for (auto& s : frmKeyStatus)
    if (s.second != 1) return;
  void* h = setKeyOpHandle;
  // Cleared before the removal, so a later failed push finds no handle and can schedule a new
  // retry.
  setKeyOpHandle = nullptr;
  // The retry may be this very operation: the schedule ends its chain without waiting when it is
  // removed from its own run.
  if (h) schedule_->removeOperation(h);
}

// Body of the scheduled retry. Unlike pushKeysToFRMs it sends just the keys whose status is 0. It
// takes frmKeyMutex itself, so it must not be called with that lock held.
void NodeAuthenticateRccp::tryToSetKeyOnFRM() {
  std::lock_guard<std::mutex> g(frmKeyMutex);
  if (frmKeys.empty()) return;
  bool failed = false;
  for (auto& s : frmKeyStatus) {
    if (s.second != 0) continue;
    auto k = frmKeys.find(s.first);
    // A status entry without a matching key counts as a failure and so keeps the retry alive.
    if (k == frmKeys.end() || sendKey(s.first.c_str(), k->second) != 0) failed = true;
  }
  if (failed) {
    dmsrminfo_trace("In tryToSetKeyOnFRM, not all keys have been pushed still");
  } else {
    dmsrminfo_trace("tryToSetKeyOnFRM: Keys have been pushed, disable scheduler");
    disableSetKeyOnFRMScheduler();
  }
}

// Brings frmKeys in line with the given list: new names get a fresh key, vanished ones lose key
// and status, and existing ones keep the key they have. Then all keys are pushed.
void NodeAuthenticateRccp::processFRMList(strent* list) {
  std::lock_guard<std::mutex> g(frmKeyMutex);
  // Changes are collected first and applied afterwards, since erasing from the map while looping
  // over it would invalidate the iterator.
  std::vector<std::string> removed, added;
  for (auto& k : frmKeys)
    if (!checkstrinlist(k.first.c_str(), list)) removed.push_back(k.first);
  for (strent* e = list; e; e = e->next)
    if (e->str && !frmKeys.count(e->str)) added.push_back(e->str);
  for (auto& n : added) {
    dmsrminfo_trace("New FRM is [%s]", n.c_str());
    // Catches a name that appears twice in the list. For a list A, A and an empty map, both land
    // in added; the second is skipped here, as a second key would overwrite the first and leak its
    // buffer.
    if (frmKeys.count(n)) continue;
    sec_buffer_s key{0, nullptr};
    int rc = generateKey(&key);
    // On failure nothing is stored, so the name still counts as new the next time a list
    // containing it arrives.
    if (rc == 0)
      frmKeys[n] = key;
    else
      dmsrminfo_trace("Key Gen failed: sec_generate_key() rc [%d]", rc);
  }
  for (auto& n : removed) {
    dmsrminfo_trace("Deleted FRM is [%s]", n.c_str());
    // The buffer is released before the erase, since erasing drops the last pointer to it.
    releaseBuffer(&frmKeys[n]);
    frmKeys.erase(n);
    frmKeyStatus.erase(n);
  }
  if (pushKeysToFRMs()) enableSetKeyOnFRMScheduler();
}

void NodeAuthenticateRccp::frmListCallbackPoll(void* arg, strent* list) {
  dmsrminfo_trace("Entering frmListCallback");
  static_cast<NodeAuthenticateRccp*>(arg)->processFRMList(list);
}

void NodeAuthenticateRccp::addFRMForTest(const char* frm) {
  std::lock_guard<std::mutex> g(frmKeyMutex);
  sec_buffer_s key{0, nullptr};
  // An existing key is kept. No push is made here; the key just becomes available to getSecretKey.
  if (!frmKeys.count(frm) && generateKey(&key) == 0) frmKeys[frm] = key;
}

// ---- node-management request ------------------------------------------------------------------
int NodeAuthenticateRccp::checkIfCanManage(qk_structured_data_t* in, cu_error_t** error) {
  uint32_t version = in->elements[0].value.val_uint32;
  if (version == DMS_PV_PLAIN || version == DMS_PV_EXTENDED) {
    auto* m = static_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("ZOV.ManagedNode"));
    auto* d = static_cast<DmsCtrlRccp*>(getRmcp()->findRccpByName("ZOV.DmsCtrl"));
    if (!m) return 127;
    int allow =
        m->isAllowMngReq(in->elements[2].value.ptr_char, in->elements[3].value.val_uint64, error);
    // The flag turns a refusal into an acceptance. With allow 0 the result is 1 if it is set and 0
    // if not; with allow 1 it is 2 or 0; allow 2 gives 2 regardless.
    bool add = d && d->cachedAddUnrecognizedNodes.val_uint32 != 0;
    switch (allow) {
      case 2:
        return 2;
      case 1:
        return add ? 2 : 0;
      case 0:
        return add ? 1 : 0;
      default:
        return 127;
    }
  }
  if (version == DMS_PV_SIGNED || version == DMS_PV_SIGNED_EXTENDED) {
    // Signed versions are decided by the signature alone. The key is borrowed from frmKeys, so the
    // lock covers the check as well.
    std::lock_guard<std::mutex> g(frmKeyMutex);
    sec_buffer_s key{0, nullptr};
    if (getSecretKey(in->elements[4].value.ptr_char, key) != 0) {
      *error = pkg_error(DMS_E_FAILED, DMSMSG_2655_046, "verifySignature", nullptr);
      return 127;
    }
    sec_buffer_s sig;
    binary2sec(in->elements[1].value.ptr_binary, &sig);
    // The signature in element 1 covers the four elements 2 to 5: host name, node id, the name the
    // key is looked up by, and the node's key.
    return verifySD(&in->elements[2], 4, &key, &sig) == 0 ? 1 : 0;
  }
  // An unknown protocol version is refused.
  return 0;
}

// Handles a node's request to be managed: validates it, asks checkIfCanManage, exchanges keys,
// builds the answer and creates or updates the node's resource. The answer is added only after
// that last step succeeds.
void NodeAuthenticateRccp::reqNodeMgmt(RMActionResponse* r, int action, qk_structured_data_t* in) {
  const char* fn = "NodeAuthenticateRccp::reqNodeMgmt";
  static const qk_data_type_t types[6] = {QK_UINT32, QK_BINARY_PTR, QK_CHAR_PTR,
                                          QK_UINT64, QK_CHAR_PTR,   QK_BINARY_PTR};
  if (!in || in->count < 6) {
    answerError(
        r, action,
        pkg_error(DMS_E_ACTION_INPUT, DMSMSG_2655_028, fn, nullptr, "RequestNodeManagement"));
    return;
  }
  // The first six elements are fixed in type and order, and everything below reads them without
  // checking again.
  for (int i = 0; i < 6; ++i)
    if (in->elements[i].data_type != types[i]) {
      answerError(
          r, action,
          pkg_error(DMS_E_ACTION_INPUT, DMSMSG_2655_029, fn, nullptr, "RequestNodeManagement"));
      return;
    }
  uint32_t version = in->elements[0].value.val_uint32;
  const char* host = in->elements[2].value.ptr_char;
  uint64_t nodeId = in->elements[3].value.val_uint64;
  const char* mtms = in->elements[4].value.ptr_char;
  // Tagged pairs count only when they come in whole pairs.
  bool pairs = in->count > 6 && (in->count - 6) % 2 == 0;
  // With 10 elements there are two pairs, at 6/7 and 8/9; with 9 none is read. If a tag is
  // repeated, the last array wins here, whereas the attribute loop further down keeps the first.
  const qk_array_t *n1001 = nullptr, *n1000 = nullptr;
  if (pairs)
    for (uint32_t i = 6; i + 1 < in->count; i += 2) {
      int tag = in->elements[i].value.val_int32;
      if (in->elements[i + 1].data_type != QK_CHAR_PTR_ARRAY) continue;
      if (tag == 1001) n1001 = in->elements[i + 1].value.ptr_array;
      if (tag == 1000) n1000 = in->elements[i + 1].value.ptr_array;
    }
  if (!host || !*host || nodeId == 0) {
    answerError(r, action, pkg_error(DMS_E_ACTION_INPUT, DMSMSG_2655_050, fn, nullptr));
    return;
  }
  cu_error_t* e = nullptr;
  int can = checkIfCanManage(in, &e);
  if (can == 127) {
    dmsrmlog_error(fn, e);
    cu_rel_error_1(e);
    answerError(r, action, pkg_error(DMS_E_FAILED, DMSMSG_2655_038, fn, nullptr));
    return;
  }
  cu_rel_error_1(e);
  e = nullptr;
  if (can == 0) {
    answerError(r, action, pkg_error(DMS_E_FAILED, DMSMSG_2655_043, fn, nullptr, host));
    return;
  }
  sec_buffer_s nodeKey;
  binary2sec(in->elements[5].value.ptr_binary, &nodeKey);
  sec_buffer_s* token = nullptr;
  {
    std::lock_guard<std::mutex> g(thlMutex);
    std::vector<const char*> names;
    for (const qk_array_t* a : {n1001, n1000})
      if (a)
        for (uint32_t i = 0; i < a->count; ++i) names.push_back(a->elements[i].ptr_char);
    // Host is stored in addition to any listed names, and after them.
    names.push_back(host);
    for (const char* n : names) {
      int rc = sec_store_host_token(n, &nodeKey);
      if (rc != 0) {
        dmsrminfo_trace("sec_store_host_token failed with rc [%d]", rc);
        answerError(r, action, pkg_error(DMS_E_FAILED, DMSMSG_2655_040, fn, nullptr, n ? n : ""));
        return;
      }
    }
    int rc = sec_get_localhost_token(2, &token);
    if (rc != 0) {
      dmsrminfo_trace("sec_get_localhost_token failed with rc [%d]", rc);
      answerError(r, action, pkg_error(DMS_E_FAILED, DMSMSG_2655_041, fn, nullptr));
      return;
    }
  }
  bool extended = version == DMS_PV_EXTENDED || version == DMS_PV_SIGNED_EXTENDED;
  auto* dc = static_cast<DmsCtrlRccp*>(getRmcp()->findRccpByName("ZOV.DmsCtrl"));
  // Three leading elements (signature, node id, token) are followed by tag and value pairs: two
  // pairs make 7 elements, and the extended versions add two more to make 11.
  qk_structured_data_t* ans = cu_new_sd_1(extended ? 11 : 7);
  qk_binary_t *keyBin = nullptr, *digest = nullptr;
  qk_array_t *primary = nullptr, *route = nullptr;
  // Without the control class an allocated empty string is used, so that freeAll can free both
  // texts in either case.
  char* tm = dc ? dc->getClusterTM() : strdup("");
  char* sn = dc ? dc->getClusterSNum() : strdup("");
  // The answer's elements point at these buffers, so this must not run before the answer has been
  // handed to addResult or given up.
  auto freeAll = [&] {
    sec_release_host_token(&token);
    std::free(keyBin);
    std::free(digest);
    std::free(primary);
    std::free(route);
    std::free(tm);
    std::free(sn);
    std::free(ans);
  };
  // Sets an element's type and returns its value for assignment, so the two are written together.
  auto set = [&](int i, qk_data_type_t t) -> qk_value_t& {
    ans->elements[i].data_type = t;
    return ans->elements[i].value;
  };
  set(1, QK_UINT64).val_uint64 = getRmcp()->getNodeId();
  set(3, QK_INT32).val_int32 = 10;
  set(4, QK_CHAR_PTR).ptr_char = tm;
  set(5, QK_INT32).val_int32 = 11;
  set(6, QK_CHAR_PTR).ptr_char = sn;
  if (extended) {
    int rc = fetchLocalHostPrimaryHostnames(&primary, 0);
    if (rc != 0) dmsrminfo_trace("reqNodeMgmt::fetchLocalHostPrimaryHostnames rc=%d", rc);
    rc = fetchConnectivityNames(host, &route, 1);
    if (rc != 0) dmsrminfo_trace("reqNodeMgmt::fetchConnectivityNames rc=%d", rc);
    if (!primary) primary = emptyArray();
    if (!route) route = emptyArray();
    set(7, QK_INT32).val_int32 = 9;
    set(8, QK_CHAR_PTR_ARRAY).ptr_array = primary;
    set(9, QK_INT32).val_int32 = 1000;
    set(10, QK_CHAR_PTR_ARRAY).ptr_array = route;
  }
  // The token has to be in element 2 before the signing step, which covers it.
  if (sec2binary(token, keyBin) != 0) {
    freeAll();
    answerError(r, action, pkg_error(DMS_E_FAILED, DMSMSG_2655_042, fn, nullptr));
    return;
  }
  set(2, QK_BINARY_PTR).ptr_binary = keyBin;
  if (version == DMS_PV_SIGNED || version == DMS_PV_SIGNED_EXTENDED) {
    std::lock_guard<std::mutex> g(frmKeyMutex);
    sec_buffer_s key{0, nullptr}, sig{0, nullptr};
    // Signs elements 1 and 2, the node id and the token; the tagged pairs after them are not part
    // of the signed range.
    bool ok = getSecretKey(mtms, key) == 0 && signSD(&ans->elements[1], 2, &key, &sig) == 0 &&
              sec2binary(&sig, digest) == 0;
    // The signature buffer belongs to this block and is released on both outcomes. The key is
    // borrowed from frmKeys and must be left alone.
    releaseBuffer(&sig);
    if (!ok) {
      cu_rel_error_1(pkg_error(DMS_E_FAILED, DMSMSG_2655_045, "createSignature", nullptr));
      freeAll();
      answerError(r, action, pkg_error(DMS_E_FAILED, DMSMSG_2655_042, fn, nullptr));
      return;
    }
  } else {
    // The unsigned versions keep the same layout, so element 0 is made from an empty buffer
    // instead of a signature.
    sec_buffer_s none{0, nullptr};
    sec2binary(&none, digest);
  }
  set(0, QK_BINARY_PTR).ptr_binary = digest;
  // The node's data: Hostname and UniversalId, then the tagged attribute pairs.
  std::vector<rm_attribute_value> attrs;
  bool used[mn::kCount] = {};
  rm_attribute_value a{mn::kHostname, QK_CHAR_PTR, {}};
  a.rm_value.ptr_char = const_cast<char*>(host);
  attrs.push_back(a);
  a = {mn::kUniversalId, QK_UINT64, {}};
  a.rm_value.val_uint64 = nodeId;
  attrs.push_back(a);
  // Marking both as used keeps a tagged pair from overriding the host name and node id taken from
  // the fixed elements.
  used[mn::kHostname] = used[mn::kUniversalId] = true;
  if (pairs)
    for (uint32_t i = 6; i + 1 < in->count; i += 2) {
      int tag = in->elements[i].value.val_int32;
      // Tags outside the attribute range are ignored, which also keeps the index into used within
      // bounds. Of repeated tags the first one counts.
      if (tag < 0 || tag >= mn::kCount || used[tag]) continue;
      const qk_sd_element_t& v = in->elements[i + 1];
      used[tag] = true;
      // A non-null pointer value other than a string is not passed on. Its tag has been marked by
      // then, so a later pair with the same tag is dropped as well.
      if (cu_dtc_is_pointer_1(v.data_type) && v.data_type != QK_CHAR_PTR && v.value.ptr_char)
        continue;
      attrs.push_back({tag, v.data_type, v.value});
    }
  auto* m = static_cast<ManagedNodeRccp*>(getRmcp()->findRccpByName("ZOV.ManagedNode"));
  bool succ = false;
  if (m) {
    m->createOrUpdateResourceRetNodeId(host, nodeId, attrs.data(), unsigned(attrs.size()), &e);
    if (!e) {
      r->addResult(action, ans);
      succ = true;
    } else {
      dmsrmlog_error(fn, e);
      cu_rel_error_1(e);
      answerError(r, action, pkg_error(DMS_E_FAILED, DMSMSG_2655_044, fn, nullptr));
    }
  }
  freeAll();
  dmsrminfo_trace("reqNodeMgmt: succ value is %d", succ ? 1 : 0);
  // Done after failure as well as success.
  if (m) m->resetAllowManageReqAttr(host);
  if (!succ) return;
  m->reqNodeMgmtSuccCB(host);
  if ((version == DMS_PV_PLAIN || version == DMS_PV_EXTENDED) && dc &&
      dc->isRemoteShellSetupRequired() == 1) {
    // The thread is detached and can outlive this call, while host points into the request's
    // input, so the thread works on its own copy of the name.
    std::string h = host;
    dmsrminfo_trace("Invoking thread to gather ssh key for %s", h.c_str());
    std::thread([h] {
      CmdExec c;
      const char* args[] = {"-n", h.c_str()};
      c.Execute(qk::path("/opt/kvor/kvorbin/remoteshell.expect").c_str(), args, 2, nullptr,
                nullptr);
    }).detach();
  }
}

}  // namespace dmsrm
