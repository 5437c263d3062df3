#include "rm/er/core/er_rmcp.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/cu/cu_msg.h"
#include "platform/rmf/protocol/rmp_body.h"
#include "rm/er/core/er_assoc.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_cond.h"
#include "rm/er/core/er_response.h"
#include "rm/er/core/errm_msgtbl.h"
#include "rm/shell/rm_cdb.h"

namespace errm {

using namespace talm_rmf;

namespace {

RMRccp* initEventResponse(char* name, rm_object_type type, ERrmRmcp* rmcp) {
  return new EventResponseRccp(name, type, rmcp);
}
RMRccp* initAssociation(char* name, rm_object_type type, ERrmRmcp* rmcp) {
  return new AssociationRccp(name, type, rmcp);
}
RMRccp* initCondition(char* name, rm_object_type type, ERrmRmcp* rmcp) {
  return new ConditionRccp(name, type, rmcp);
}

int convert(cu_iconv_t* c, const char* in, char** out) {
  if (c == nullptr) return 17;
  *out = nullptr;
  int rc = cu_iconv_str_1(c, 0, in, nullptr, out, nullptr);
  erTrace("conversion result %d", rc);
  return rc;
}

}  // namespace

const ERClassRow resourceClasses[] = {
    {"ZOV.EventResponse", &initEventResponse},
    {"ZOV.Association", &initAssociation},
    {"ZOV.Condition", &initCondition},
};
const int numberOfClasses = int(sizeof resourceClasses / sizeof resourceClasses[0]);

ERrmRmcp::ERrmRmcp(const char* daemonName, unsigned flag, const RMClassEntry* classList,
                   unsigned rmId, int autoConnect)
    : RMRmcp(daemonName, flag, classList, rmId, autoConnect) {
  tree_ = new RMTree("/var/qk/IW/registry/local_tree");
  setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  int rc = cu_iconv_open_1(codeset, 0, &toUtf8Conv_);
  if (rc != 0) toUtf8Conv_ = nullptr;
  erTrace("toUtf8 converter: %d", rc);
  rc = cu_iconv_open_1(codeset, 1, &fromUtf8Conv_);
  if (rc != 0) fromUtf8Conv_ = nullptr;
  erTrace("fromUtf8 converter: %d", rc);
}

ERrmRmcp::~ERrmRmcp() {
  cleanup();
  cu_iconv_close_1(toUtf8Conv_);
  cu_iconv_close_1(fromUtf8Conv_);
  cu_catclose_1(sysCatalog_);
  cu_catclose_1(utf8Catalog_);
}

void ERrmRmcp::cleanup() {
  if (cleaned_) return;
  cleaned_ = true;
  // No request may start while the classes go; the condition class goes first: it ends the
  // sessions (and with them the event callbacks) and the command threads.
  cleanupCallbackThreads();
  if (RMRccp* c = findRccpByName(kConditionClass)) delete c;
  RMRmcp::cleanup();
  delete tree_;
  tree_ = nullptr;
}

RMRccp* ERrmRmcp::createRCCP(char* className, cu_error_t** error) {
  for (int i = 0; i < numberOfClasses; ++i) {
    if (className == nullptr || std::strcmp(resourceClasses[i].className, className) != 0) continue;
    try {
      return resourceClasses[i].create(className, RM_OBJECT_TYPE_DEFAULT, this);
    } catch (...) {
      ErrHolder why(RMMapCurrentExceptionToError());
      erTraceError("createRCCP", why.e);
      if (error) *error = erPkg(RM_ERR_FAILED, ERRM_INIT_FAILED, className);
      return nullptr;
    }
  }
  if (error) *error = erPkg(RM_ERR_BAD_CLASS, ERRM_UNKNOWN_CLASS, className ? className : "");
  return nullptr;
}

void ERrmRmcp::connectionChanged(rm_conn_changed state) {
  if (auto* c = dynamic_cast<ConditionRccp*>(findRccpByName(kConditionClass)))
    c->processConnectionChange(state);
  else
    erTrace("connectionChanged %d: no condition class", int(state));
}

void ERrmRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (pTrace && pTrace->isOn(0))
    pTrace->recordPrintf("asyncError level %d code 0x%x\n", level, code);
  if (uint32_t(code) & rmp::kClusterStatusBase) {
    if (auto* c = dynamic_cast<ConditionRccp*>(findRccpByName(kConditionClass)))
      c->processClusterCfg();
    else
      erTrace("asyncError: no condition class");
    return;
  }
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

int ERrmRmcp::convUtf8ToSys(const char* in, char** out) { return convert(fromUtf8Conv_, in, out); }
int ERrmRmcp::convSysToUtf8(const char* in, char** out) { return convert(toUtf8Conv_, in, out); }

void ERrmRmcp::getSysMsg(int number, const char** text) {
  std::lock_guard<std::mutex> g(catMu_);
  if (sysCatalog_ == (nl_catd)-1) sysCatalog_ = cu_catopen_1(nullptr, kCatalog, NL_CAT_LOCALE);
  *text = cu_catgets_1(sysCatalog_, 1, number, erDefaultText(number));
}

void ERrmRmcp::getSysUtf8Msg(int number, const char** text) {
  std::lock_guard<std::mutex> g(catMu_);
  *text = nullptr;
  if (utf8Catalog_ == (nl_catd)-1) {
    const char* locale = setlocale(LC_MESSAGES, nullptr);
    char* utf8 = nullptr;
    if (cu_get_utf8_locale_1(locale ? locale : "C", &utf8) == 0) {
      utf8Catalog_ = cu_catopen_1(utf8, kCatalog, 1);
      cu_rel_utf8_locale_1(utf8);
    }
  }
  if (utf8Catalog_ == (nl_catd)-1) return;
  *text = catgets(utf8Catalog_, cu_msgset_ERrm_set.set, number, erDefaultText(number));
}

// ---- main -------------------------------------------------------------------------------------

namespace {
tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;
}  // namespace

int errm_main() {
  ERrmDaemon* daemon = nullptr;
  ERrmRmcp* rmcp = nullptr;
  const char* name = "ZOV.ERRM";
  try {
    pTrace = talm_base::CTraceManager::newComponent("_ERD", traceCategories, numberOfCategories);
    if (pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    daemon =
        new ERrmDaemon(name, 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2,_ERD:Info=1", "*:*=255");
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    rmcp = new ERrmRmcp(name, 1);
    cu_error_t* ignored = nullptr;
    const char* steps[] = {"new ZOV.EventResponse", "new ZOV.Association", "new ZOV.Condition"};
    RMRccp* made[3] = {};
    for (int i = 0; i < numberOfClasses; ++i) {
      made[i] = rmcp->createRCCP(const_cast<char*>(resourceClasses[i].className), &ignored);
      cu_rel_error_1(ignored);
      ignored = nullptr;
      if (made[i] == nullptr) throw RMOperError("main", __LINE__, __FILE__, steps[i], 0);
    }
    static_cast<EventResponseRccp*>(made[0])->StartUp(static_cast<AssociationRccp*>(made[1]));
    pthread_t tid;
    rmcp->startCallbackThread(&tid, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file",
                 name, e.what());
    if (auto* ce = dynamic_cast<const talm_base::CException*>(&e))
      std::fprintf(stderr, "error code = %d\n", ce->getErrorCode());
    if (auto* ee = dynamic_cast<const talm_base::CErrorException*>(&e)) {
      char* text = nullptr;
      if (cu_get_errmsg_1(ee->getError(), &text) == 0 && text)
        std::fprintf(stderr, "  Message=%s\n", text);
      else
        std::fprintf(stderr, "  Message=\n");
      cu_rel_errmsg_1(text);
    }
    std::fflush(stderr);
    _exit(1);
  }
  erTrace("main: serving the process controller");
  int rc = daemon->handleKEB(0);
  delete rmcp;
  delete daemon;
  erTrace("main: request loop ended with %d", rc);
  return rc;
}

}  // namespace errm
