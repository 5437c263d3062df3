// ZOV.SensorRMd: the sensor resource manager (class ZOV.Sensor). Started by qord through the
// process controller; takes no arguments.
#include "rm/sensor/shell/sensor_shell.h"

int main() { return sensor_rm::sensorrm_main(); }
