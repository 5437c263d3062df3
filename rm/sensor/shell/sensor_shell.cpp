/*
 * Supplies what the shared daemon shell needs from this manager: the table createRCCP searches by
 * class name, and the errors it hands back when no row matches or a row's init throws.
 */
#include "rm/sensor/shell/sensor_shell.h"

#include "rm/sensor/cp/sensor_rm.h"
#include "rm/sensor/cp/sensorrm_msgtbl.h"

namespace sensor_rm {

using namespace talm_rmf;

namespace {

RMRccp* initSensorRow(char* n, rm_object_type t, SensorRMRmcp* m) { return initSensor(n, t, m); }

}  // namespace

const ClassRow resourceClasses[] = {
    {"ZOV.Sensor", &initSensorRow},
};
const int numberOfClasses = int(sizeof resourceClasses / sizeof resourceClasses[0]);

// Returned by reference because daemonMain assigns the newly created trace component through it.
talm_base::CTraceComponent*& SensorRMShell::trace() { return pTrace; }

cu_error_t* SensorRMShell::unknownClass(const char* className) {
  return sensorMessage(RM_ERR_BAD_CLASS, SENSORRM_UNKNOWN_CLASS, className);
}

cu_error_t* SensorRMShell::initFailed(const char* className) {
  return sensorMessage(RM_ERR_FAILED, SENSORRM_INIT_FAILED, className);
}

int sensorrm_main() { return rm_shell::daemonMain<SensorRMShell>(); }

}  // namespace sensor_rm
