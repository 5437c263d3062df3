// The static tables of ZOV.Sensor, its messages and text checks.
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "rm/sensor/cp/sensor_rm.h"
#include "rm/sensor/cp/sensorrm_msgtbl.h"

namespace sensor_rm {

using namespace talm_rmf;

talm_base::CTraceComponent* pTrace = nullptr;

void trace(int category, const char* format, ...) {
  if (pTrace == nullptr || !pTrace->isOn(category)) return;
  va_list ap;
  va_start(ap, format);
  pTrace->recordVfmtString(uint32_t(-1), format, ap);
  va_end(ap);
}

namespace {
const uint32_t DefVariety = 1;
const uint32_t DefErrorExitValue = 1;
}  // namespace

const RMPersAttrDef persClassAttrs[1] = {
    {"Variety", QK_UINT32, nullptr, &DefVariety, 0, 0x20},
};

const RMPersAttrDef persResAttrs[kPersResCount] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07},
    {"Variety", QK_UINT32, nullptr, &DefVariety, 0, 0x32},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a},
    {"Command", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27},
    {"UserName", QK_CHAR_PTR, nullptr, nullptr, 0, 0x2b},
    {"RefreshInterval", QK_UINT32, nullptr, nullptr, 0, 0x27},
    {"Description", QK_CHAR_PTR, nullptr, nullptr, 0, 0x2b},
    {"ErrorExitValue", QK_UINT32, nullptr, &DefErrorExitValue, 0, 0x2b},
};

const RMDynAttrDef dynClassAttrs[kDynClassCount] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 1},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 1},
};

const RMDynAttrDef dynResAttrs[kDynResCount] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 1},
    {"ExitValue", QK_UINT32, nullptr, RM_VT_STATE, 1},
    {"String", QK_CHAR_PTR, nullptr, RM_VT_STATE, 1},
    {"Int32", QK_INT32, nullptr, RM_VT_STATE, 1},
    {"Uint32", QK_UINT32, nullptr, RM_VT_STATE, 1},
    {"Int64", QK_INT64, nullptr, RM_VT_STATE, 1},
    {"Uint64", QK_UINT64, nullptr, RM_VT_STATE, 1},
    {"Float32", QK_FLOAT32, nullptr, RM_VT_STATE, 1},
    {"Float64", QK_FLOAT64, nullptr, RM_VT_STATE, 1},
    {"Quantum", QK_NONE, nullptr, RM_VT_QUANTUM, 1},
};

// Name, Command, RefreshInterval; ResourceHandle, Variety.
const uint8_t SensorReqdAttrList[2] = {0x52, 0x00};
const uint8_t SensorInvAttrList[2] = {0x05, 0x00};

cu_error_t* sensorMessage(uint32_t id, int number, const char* insert) {
  const char* text = number > 0 && number < cu_mesgcnt_SensorRM_set
                         ? cu_mesgtbl_SensorRM_set[number]
                         : cu_badid_SensorRM_set;
  cu_error_t* e = nullptr;
  if (std::strstr(text, "%1$s"))
    cu_pkg_error_1(&e, int(id), nullptr, cu_msgset_SensorRM_set.catalog, cu_msgset_SensorRM_set.set,
                   number, text, insert ? insert : "");
  else
    cu_pkg_error_1(&e, int(id), nullptr, cu_msgset_SensorRM_set.catalog, cu_msgset_SensorRM_set.set,
                   number, text);
  return e;
}

cu_error_t* sensorMessage(uint32_t id, int number, int insert) {
  const char* text = cu_mesgtbl_SensorRM_set[number];
  cu_error_t* e = nullptr;
  cu_pkg_error_1(&e, int(id), nullptr, cu_msgset_SensorRM_set.catalog, cu_msgset_SensorRM_set.set,
                 number, text, insert);
  return e;
}

cu_error_t* sensorError(uint32_t id, const char* attrName, void*) {
  switch (id) {
    case RM_ERR_BAD_ATTR:
      return sensorMessage(id, SENSORRM_BAD_ATTR);
    case RM_ERR_TWICE:
      return sensorMessage(id, SENSORRM_TWICE, attrName);
    case RM_ERR_READ_ONLY:
      return sensorMessage(id, SENSORRM_READ_ONLY, attrName);
    case RM_ERR_BAD_TYPE:
      return sensorMessage(id, SENSORRM_WRONG_TYPE, attrName);
    case RM_ERR_BAD_HANDLE:
      return sensorMessage(id, SENSORRM_NO_HANDLE);
    default:
      return nullptr;  // the framework's common message
  }
}

bool containsCtrlChars(const char* text) {
  for (const char* p = text; p && *p; ++p)
    if (std::iscntrl(static_cast<unsigned char>(*p))) return true;
  return false;
}

bool isBlank(const char* text) {
  for (const char* p = text; p && *p; ++p)
    if (std::isprint(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace sensor_rm
