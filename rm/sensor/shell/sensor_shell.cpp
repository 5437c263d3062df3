#include "rm/sensor/shell/sensor_shell.h"

#include <unistd.h>

#include "platform/rmf/base/cexception.h"
#include "platform/tr/trace_manager.h"
#include "rm/sensor/cp/sensor_rm.h"
#include "rm/sensor/cp/sensorrm_msgtbl.h"
#include "rm/shell/rm_cdb.h"
#include "rm/shell/rm_shell.h"

namespace sensor_rm {

using namespace talm_rmf;

namespace {

RMRccp* initSensorRow(char* n, rm_object_type t, SensorRMRmcp* m) { return initSensor(n, t, m); }

tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;

}  // namespace

const ClassRow resourceClasses[] = {
    {"ZOV.Sensor", &initSensorRow},
};
const int numberOfClasses = int(sizeof resourceClasses / sizeof resourceClasses[0]);

SensorRMRmcp::SensorRMRmcp(const char* rmName, unsigned flag, const RMClassEntry* classList,
                           unsigned rmId)
    : RMRmcp(rmName, flag, classList, rmId, 1) {
  tree_ = new RMTree("/var/qk/IW/registry/local_tree");
}

SensorRMRmcp::~SensorRMRmcp() { cleanup(); }

void SensorRMRmcp::cleanup() {
  RMRmcp::cleanup();
  if (cleaned_) return;
  cleaned_ = true;
  delete tree_;
  tree_ = nullptr;
}

RMRccp* SensorRMRmcp::createRCCP(char* className, cu_error_t** error) {
  const ClassRow* row = rm_shell::findClassRow(resourceClasses, numberOfClasses, className);
  if (row == nullptr) {
    if (error)
      *error = sensorMessage(RM_ERR_BAD_CLASS, SENSORRM_UNKNOWN_CLASS, className ? className : "");
    return nullptr;
  }
  try {
    return row->init(className, RM_OBJECT_TYPE_DEFAULT, this);
  } catch (...) {
    cu_error_t* why = RMMapCurrentExceptionToError();
    if (pTrace && pTrace->isOn(0))
      pTrace->recordError(uint32_t(-1), "createRCCP", __LINE__, __FILE__, why);
    cu_rel_error_1(why);
    if (error) *error = sensorMessage(RM_ERR_FAILED, SENSORRM_INIT_FAILED, className);
    return nullptr;
  }
}

void SensorRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (pTrace && pTrace->isOn(0)) pTrace->recordValues32(10, uint32_t(code));
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

int sensorrm_main() {
  SensorRMDaemon* daemon = nullptr;
  SensorRMRmcp* rmcp = nullptr;
  const char* name = "ZOV.SensorRM";
  try {
    pTrace = talm_base::CTraceManager::newComponent("_SSD", traceCategories, numberOfCategories);
    if (pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    daemon = new SensorRMDaemon(name, 262144, 5242880, "*:Errors=255,_RMF:Info=2,_SSD:Info=1",
                                "*:*=255");
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    rmcp = new SensorRMRmcp(name, 1);
    pthread_t tid;
    rmcp->start(&tid);
  } catch (const std::exception& e) {
    rm_shell::reportStartFailure(name, e);
    delete rmcp;
    delete daemon;
    return 1;
  }
  int rc = daemon->handleKEB(0);
  delete rmcp;
  delete daemon;
  return rc;
}

}  // namespace sensor_rm
