// Client sessions to qord: the local one in management-domain scope and those to nodes.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_sys.h"
#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

// Looks up host names and addresses, opens and closes sessions, and uses sessions to fetch a
// node's data, remove a management server entry and register for configuration changes.
// syncNodeData and removeMgmtSvrInfo open their own session, pick a ZOV.ManagementServer resource
// with a selection string, act on its handle and end the session on success and failure alike. The
// event registration works on a session its caller supplies. All three take library errors from
// currentError and either hand them on or release them. Host lists, names and attribute arrays are
// heap copies that the caller frees.
int NodeQORIface::getNameAndIpAddrList(const char* host, HostIdList* list) {
  *list = HostIdList{};
  // The list is cleared before this test, so after a -1 return it is empty and can still go to
  // freeHostIdsContent.
  if (!host || !*host) return -1;
  std::vector<std::string> names{host};
  // Drops null and repeated names and stops at 32, the size of the hostNames array allocated
  // below.
  auto add = [&](const char* n) {
    if (!n || names.size() >= 32) return;
    for (auto& x : names)
      if (x == n) return;
    names.emplace_back(n);
  };
  // A dotted name also gives its first label: "n1.a.b" adds "n1" as the second entry, ahead of the
  // resolver's names.
  if (const char* dot = std::strchr(host, '.')) names.emplace_back(host, size_t(dot - host));
  struct hostent* he = nullptr;
  if (cu_gethostbyname_1(host, &he) != 0 || !he) return -1;
  add(he->h_name);
  for (char** a = he->h_aliases; a && *a; ++a) add(*a);
  list->hostNames = static_cast<char**>(std::calloc(32, sizeof(char*)));
  list->ipAddrs = static_cast<char**>(std::calloc(32, sizeof(char*)));
  for (auto& n : names) list->hostNames[list->numHostNames++] = strdup(n.c_str());
  // Only IPv4 results are turned into text; for another address family the names are still
  // returned, with no addresses.
  for (char** a = he->h_addr_list; he->h_addrtype == AF_INET && a && *a && list->numIpAddrs < 32;
       ++a) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, *a, buf, sizeof buf)) list->ipAddrs[list->numIpAddrs++] = strdup(buf);
  }
  return 0;
}

// Resets the struct after freeing, so a second call finds zero counts and null arrays and does
// nothing.
void NodeQORIface::freeHostIdsContent(HostIdList& l) {
  for (unsigned i = 0; i < l.numHostNames; ++i) std::free(l.hostNames[i]);
  for (unsigned i = 0; i < l.numIpAddrs; ++i) std::free(l.ipAddrs[i]);
  std::free(l.hostNames);
  std::free(l.ipAddrs);
  l = HostIdList{};
}

// Null asks for this machine. If the lookup fails, the name that went in is copied out unchanged,
// so the caller frees the result in either case.
char* NodeQORIface::getPrimaryHostname(const char* host) {
  char local[256] = {0};
  if (!host) {
    // One byte less than the zeroed buffer is offered, so the name stays terminated even when it
    // is cut short.
    gethostname(local, sizeof local - 1);
    host = local;
  }
  struct hostent* he = nullptr;
  if (cu_gethostbyname_1(host, &he) == 0 && he && he->h_name) return strdup(he->h_name);
  return strdup(host);
}

// A null contact selects the local daemon; anything else is taken as a host name. The scope is
// passed on as the session options.
int NodeQORIface::startSession(const char* contact, uint32_t scope, vk_session_t* session) {
  if (!contact) {
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    return vk_start_session_2(&c, 1, vk_session_opts_t(scope), session);
  }
  qk_contact_t c{QK_CONTACT_HOSTNAME, const_cast<char*>(contact)};
  return vk_start_session_2(&c, 1, vk_session_opts_t(scope), session);
}

void NodeQORIface::endSession(vk_session_t s) {
  if (s) vk_end_session_1(s);
}

// The caller owns the returned error and must pass it on or release it. The traced line number is
// that of this helper, so fn is what tells the callers apart.
static cu_error_t* currentError(const char* fn) {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  if (pTrace && pTrace->isOn(0)) pTrace->recordError(uint32_t(-1), fn, __LINE__, __FILE__, e);
  dmsrmlog_error(fn, e);
  return e;
}

// Null with *error set is a failure; null with *error null and a count of 0 means the server
// returned no usable data.
rm_attribute_value* NodeQORIface::syncNodeData(const char* node, const char* server,
                                               qk_structured_data_t* input, unsigned* count,
                                               cu_error_t** error) {
  *error = nullptr;
  *count = 0;
  vk_session_t s = nullptr;
  if (startLocalSession(node, &s) != 0) {
    *error = currentError("NodeQORIface::syncNodeData");
    return nullptr;
  }
  std::string sel = "Hostname == " + quoted(server) + " && ManagerType == \"KVOR\"";
  dmsrminfo_trace("syncNodeData: Select Str %s", sel.c_str());
  vk_enum_rsrc_rsp_t* en = nullptr;
  uint32_t n = 0;
  if (vk_enumerate_resources_bp_1(s, &en, &n, "ZOV.ManagementServer", sel.c_str()) != 0) {
    *error = currentError("NodeQORIface::syncNodeData");
    endSession(s);
    return nullptr;
  }
  qk_resource_handle_t h{};
  bool found = false;
  // Stops at the first error or the first handle found. The handle is taken by value because the
  // response holding it is freed right after the loop.
  for (uint32_t i = 0; i < n && !found && !*error; ++i) {
    if (en[i].vk_error.vk_errnum != 0)
      *error = pkg_error(DMS_E_FAILED, DMSMSG_2655_049, "NodeQORIface::syncNodeData", nullptr,
                         "getNodeSystemData",
                         en[i].vk_error.vk_error_msg ? en[i].vk_error.vk_error_msg : "");
    else if (en[i].vk_rsrc_count > 0)
      h = en[i].vk_rsrc_hndls[0], found = true;
  }
  vk_free_response_1(en);
  if (!found && !*error)
    *error = pkg_error(DMS_E_FAILED, DMSMSG_2655_057, "NodeQORIface::syncNodeData", nullptr);
  if (*error) {
    endSession(s);
    return nullptr;
  }
  struct Got {
    vk_action_rsp_t* first = nullptr;
  } got;
  // The callback can run more than once. It keeps the first response for use after the call and
  // frees later ones at once, leaving one response to release below. Its state comes through arg,
  // since a lambda used as a C callback cannot capture.
  auto cb = [](vk_session_t, vk_action_rsp_t* r, void* arg) {
    auto* g = static_cast<Got*>(arg);
    if (!g->first)
      g->first = r;
    else
      vk_free_response_1(r);
  };
  if (vk_invoke_action_bc_1(s, cb, &got, &h, "SyncData", input) != 0) {
    vk_free_response_1(got.first);
    *error = currentError("NodeQORIface::getNodeSystemData");
    endSession(s);
    return nullptr;
  }
  endSession(s);
  if (!got.first) return nullptr;
  if (got.first->vk_error.vk_errnum != 0) {
    *error = pkg_error(DMS_E_FAILED, DMSMSG_2655_049, "NodeQORIface::getNodeSystemData", nullptr,
                       "getNodeSystemData",
                       got.first->vk_error.vk_error_msg ? got.first->vk_error.vk_error_msg : "");
    vk_free_response_1(got.first);
    return nullptr;
  }
  std::vector<rm_attribute_value> out;
  for (uint32_t k = 0; k < got.first->vk_sd_count; ++k) {
    const qk_structured_data_t* sd = got.first->vk_sds[k];
    if (!sd) continue;
    // Element 0 is skipped; then come pairs of attribute id and value. With a count of 6 the pairs
    // are (1,2) and (3,4), and element 5 is dropped for lack of a partner. Writing the test as i +
    // 1 < count also keeps a count of 0 from wrapping around.
    for (uint32_t i = 1; i + 1 < sd->count; i += 2) {
      int id = sd->elements[i].value.val_int32;
      // An id outside the managed node's attribute table is skipped together with its value.
      if (id < 0 || id >= mn::kCount) continue;
      const qk_sd_element_t& val = sd->elements[i + 1];
      rm_attribute_value a{id, val.data_type, {}};
      // Strings are duplicated because the response that owns them is freed before the return, and
      // a null string becomes an empty one. Other pointer types keep their data type but carry a
      // zeroed value.
      if (val.data_type == QK_CHAR_PTR)
        a.rm_value.ptr_char = strdup(val.value.ptr_char ? val.value.ptr_char : "");
      else if (!cu_dtc_is_pointer_1(val.data_type))
        a.rm_value = val.value;
      out.push_back(a);
    }
  }
  vk_free_response_1(got.first);
  if (out.empty()) return nullptr;
  // One block holds the entries, while each string value is a separate allocation; the caller has
  // to free both.
  auto* arr =
      static_cast<rm_attribute_value*>(std::malloc(out.size() * sizeof(rm_attribute_value)));
  std::memcpy(arr, out.data(), out.size() * sizeof(rm_attribute_value));
  *count = unsigned(out.size());
  return arr;
}

int NodeQORIface::removeMgmtSvrInfo(const char* node, const char* server) {
  if (!node || !*node) return -1;
  std::string name;
  // Without a server name the entry to remove is the one for this machine, under its primary host
  // name.
  if (server && *server) {
    name = server;
  } else {
    char* p = getPrimaryHostname(nullptr);
    name = p ? p : "";
    std::free(p);
  }
  if (name.empty()) return -1;
  std::string sel = "Hostname==" + quoted(name.c_str());
  vk_session_t s = nullptr;
  if (startLocalSession(node, &s) != 0) {
    cu_rel_error_1(currentError("NodeQORIface::removeMgmtSvrInfo"));
    return -1;
  }
  vk_enum_rsrc_rsp_t* en = nullptr;
  uint32_t n = 0;
  int result = 0;
  if (vk_enumerate_resources_bp_1(s, &en, &n, "ZOV.ManagementServer", sel.c_str()) != 0) {
    cu_rel_error_1(currentError("NodeQORIface::removeMgmtSvrInfo"));
    endSession(s);
    return -1;
  }
  qk_resource_handle_t h{};
  bool found = false;
  for (uint32_t i = 0; i < n; ++i) {
    // An error in the enumeration blocks the removal even if a handle was found. With no error and
    // no match there is nothing to remove, and the result is 0.
    if (en[i].vk_error.vk_errnum != 0) result = -1;
    if (!found && en[i].vk_rsrc_count > 0) h = en[i].vk_rsrc_hndls[0], found = true;
  }
  vk_free_response_1(en);
  if (found && result == 0) {
    vk_cmd_grp_t g = nullptr;
    vk_undefine_rsrc_rsp_t* slot = nullptr;
    qk_structured_data_t* opts = cu_new_sd_1(1);
    opts->elements[0].data_type = QK_UINT32;
    opts->elements[0].value.val_uint32 = 1;
    // Each step runs only if the one before it returned 0, and slot is looked at only after the
    // wait has succeeded.
    if (vk_start_cmd_grp_1(s, 0, &g) != 0 || vk_undefine_resource_ap_1(g, &slot, &h, opts) != 0 ||
        vk_send_cmd_grp_wait_1(g) != 0) {
      cu_rel_error_1(currentError("NodeQORIface::removeMgmtSvrInfo"));
      result = -1;
    } else if (!slot || slot[0].vk_error.vk_errnum != 0) {
      // A missing response counts as a failure, just like one that carries an error.
      result = -1;
    }
    vk_free_response_1(slot);
    std::free(opts);
  }
  endSession(s);
  return result;
}

int NodeQORIface::regForMgmtSvrConfigChngEvnt(vk_session_t s, vk_event_cb_2_t cb, void* arg,
                                              uint32_t* regId) {
  vk_reg_event_rsp_t* rsp = nullptr;
  const char* attrs[] = {"Hostname"};
  int rc = vk_reg_event_select_bp_2(s, &rsp, VK_REG_OPTS_IMMED_EVAL, "ZOV.ManagementServer",
                                    nullptr, attrs, 1, "ConfigChanged", nullptr, cb, arg);
  // *regId is written only when both the call and the response report no error.
  if (rc == 0 && rsp && rsp[0].vk_error.vk_errnum == 0) {
    *regId = rsp[0].vk_reg_id;
  } else if (rc == 0 && rsp) {
    cu_rel_error_1(pkg_error(DMS_E_FAILED, DMSMSG_2655_049,
                             "NodeQORIface::regForMgmtSvrConfigChngEvnt", nullptr,
                             "regForMgmtSvrConfigChngEvnt",
                             rsp[0].vk_error.vk_error_msg ? rsp[0].vk_error.vk_error_msg : ""));
  } else if (rc != 0) {
    cu_rel_error_1(currentError("NodeQORIface::regForMgmtSvrConfigChngEvnt"));
  }
  vk_free_response_1(rsp);
  return rc;
}

}  // namespace dmsrm
