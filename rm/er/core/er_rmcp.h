// The daemon class and the manager control point of ZOV.ERrmd: the class factory of its three
// classes, the registry tree their tables live in, the reactions to the framework's
// asynchronous errors and connection changes, the code-set converters and the catalog look-ups
// from which the event record takes its texts.
#pragma once

#include <nl_types.h>

#include <mutex>

#include "platform/cu/cu_sys.h"
#include "platform/rmf/rmf.h"
#include "rm/er/core/er_event.h"

namespace errm {

class ERrmDaemon : public talm_rmf::RMDaemon {
 public:
  ERrmDaemon(const char* name, unsigned size, unsigned size2, const char* traceSpec,
             const char* detailTraceSpec)
      : talm_rmf::RMDaemon(name, size, size2, traceSpec, detailTraceSpec, 0) {}
};

class ERrmRmcp;

// One row of the class factory: a class name and the function that makes its control point.
struct ERClassRow {
  const char* className;
  talm_rmf::RMRccp* (*create)(char* className, talm_rmf::rm_object_type type, ERrmRmcp* rmcp);
};
extern const ERClassRow resourceClasses[];
extern const int numberOfClasses;

class ERrmRmcp : public talm_rmf::RMRmcp, public ERMsgSource {
 public:
  // `classList` and `rmId` are for tests (null, 0: the class database's); `autoConnect` 0 keeps
  // the framework's link to qord closed until initRMapi (tests that drive the classes
  // directly).
  ERrmRmcp(const char* daemonName, unsigned flag, const talm_rmf::RMClassEntry* classList = nullptr,
           unsigned rmId = 0, int autoConnect = 1);
  ~ERrmRmcp() override;

  // Ends the link and the framework's threads, removes the classes (the condition class first,
  // so that no event reaches an association class that is gone), then the tree. Idempotent.
  void cleanup();

  void connectionChanged(talm_rmf::rm_conn_changed state) override;
  talm_rmf::RMTree* getTree() override { return tree_; }
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;

  // 17 when the converter is missing, else the converter's status (0: *out is a new text).
  int convUtf8ToSys(const char* in, char** out);
  int convSysToUtf8(const char* in, char** out);
  // Catalog text of message `number` in the process locale (the compiled-in text when the
  // catalog cannot be had).
  void getSysMsg(int number, const char** text);
  // Catalog text in UTF-8, or null when the UTF-8 catalog cannot be opened.
  void getSysUtf8Msg(int number, const char** text);
  const char* utf8Msg(int number) override {
    const char* t = nullptr;
    getSysUtf8Msg(number, &t);
    return t;
  }

 private:
  talm_rmf::RMTree* tree_ = nullptr;
  cu_iconv_t* fromUtf8Conv_ = nullptr;
  cu_iconv_t* toUtf8Conv_ = nullptr;
  std::mutex catMu_;
  nl_catd sysCatalog_ = (nl_catd)-1;
  nl_catd utf8Catalog_ = (nl_catd)-1;
  bool cleaned_ = false;
};

// The daemon's main: returns the exit status.
int errm_main();

}  // namespace errm
