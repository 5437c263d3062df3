// The framework's shared types: the records that pass between the framework and the control
// points, the static attribute-table rows of a class, the class definition record, and the
// operation codes a class uses to choose the node that carries out a request.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"

namespace talm_rmf {

// Kinds of class control point (the constructors' type argument; managers pass 0).
enum rm_object_type : int32_t { RM_OBJECT_TYPE_DEFAULT = 0 };

// Levels of the manager control point's asyncError.
enum rm_async_error_level : int32_t {
  RM_ASYNC_ERROR_SEVERE = 1,   // the framework cannot go on: the daemon must end
  RM_ASYNC_ERROR_NOTIFY = 2,   // a notice from qord: rmp::kClusterStatusBase | the mode bits
  RM_ASYNC_ERROR_WARNING = 3,  // qord refused a stream of ours: code its result
};

// connectionChanged's argument: the link to qord was lost, came up, or (per class) qord has
// handed over everything it sets up again after the link came up (its recovery is complete).
enum rm_conn_changed : int32_t {
  RM_CONNECTION_LOST = 0,
  RM_CONNECTION_UP = 1,
  RM_CONNECTION_RESTORED = 2,
};

// Options of a match-set registration (startMonitoringMatchSet): the command's mode word.
enum rm_match_set_monitor_opts : uint32_t { RM_MATCH_SET_MODE_2 = 2, RM_MATCH_SET_MODE_3 = 3 };

// Operation codes of getTargetNodeId. The configuration-changing ones are class codes 4, 5, 8,
// 9, 14, 16 and resource codes 1, 2, 9.
enum RMClassOps : int32_t {
  RM_CLASS_OP_ENUMERATE = 0,
  RM_CLASS_OP_ENUMERATE_SELECT = 1,
  RM_CLASS_OP_VALIDATE_HANDLES = 2,
  RM_CLASS_OP_REFRESH = 3,
  RM_CLASS_OP_DEFINE = 4,
  RM_CLASS_OP_UNDEFINE = 5,
  RM_CLASS_OP_GET_ATTRS = 6,
  RM_CLASS_OP_ENABLE_NOTIFY = 7,
  RM_CLASS_OP_SET_ATTRS = 8,
  RM_CLASS_OP_INVOKE_ACTION = 9,
  RM_CLASS_OP_DISABLE_NOTIFY = 10,
  RM_CLASS_OP_START_MONITOR = 11,
  RM_CLASS_OP_STOP_MONITOR = 12,
  RM_CLASS_OP_GET_ACL = 13,
  RM_CLASS_OP_SET_ACL = 14,
  RM_CLASS_OP_GET_NEW_RSRC_ACL = 15,
  RM_CLASS_OP_SET_NEW_RSRC_ACL = 16,
  RM_CLASS_OP_START_MATCH_SET = 17,
  RM_CLASS_OP_STOP_MATCH_SET = 18,
};
enum RMResourceOps : int32_t {
  RM_RSRC_OP_GET_ATTRS = 0,
  RM_RSRC_OP_SET_ATTRS = 1,
  RM_RSRC_OP_INVOKE_ACTION = 2,
  RM_RSRC_OP_ONLINE = 3,
  RM_RSRC_OP_OFFLINE = 4,
  RM_RSRC_OP_RESET = 5,
  RM_RSRC_OP_ENABLE_NOTIFY = 6,
  RM_RSRC_OP_DISABLE_NOTIFY = 7,
  RM_RSRC_OP_GET_ACL = 8,
  RM_RSRC_OP_SET_ACL = 9,
  RM_RSRC_OP_START_MONITOR = 10,
  RM_RSRC_OP_STOP_MONITOR = 11,
};

// One attribute value. Pointer values belong to whoever made the record; the framework and
// the responses copy what they keep.
struct rm_attribute_value {
  int32_t rm_attribute_id;
  qk_data_type_t rm_data_type;
  qk_value_t rm_value;
};
// One attribute to monitor and the client's reporting interval in seconds (0: none given).
struct rm_monitoring_data {
  int32_t rm_attribute_id;
  uint32_t rm_reporting_interval;
};

// ---- static attribute tables --------------------------------------------------------------
// Structured-data descriptor: the element count, then per element its data type and name.
struct RMSdElement {
  qk_data_type_t dataType;
  const char* name;
};
struct RMSdDef {
  uint32_t count;
  const RMSdElement* elements;
};

// Default values: for the scalar types `defaultValue` points at the value (a 4-byte word for
// the 32-bit types, 8 bytes for the 64-bit ones); for the pointer types it IS the value (a
// char*, qk_binary_t*, qk_array_t*, qk_structured_data_t*, qk_resource_handle_t*). Null: none.
// Property bits of an attribute row: RM_PROP_READ_ONLY marks a read-only attribute; the others
// pass to the framework as given (the class database's builder maps each onto its own bit).
enum : uint32_t {
  RM_PROP_PUBLIC = 0x01,
  RM_PROP_SELECTABLE = 0x02,
  RM_PROP_REQD_FOR_DEFINE = 0x04,
  RM_PROP_OPTION_FOR_DEFINE = 0x08,
  RM_PROP_INVAL_FOR_DEFINE = 0x10,
  RM_PROP_READ_ONLY = 0x20,
  RM_PROP_ALL = 0x3F,
};

// Persistent attribute rows in their three forms.
struct RMPersAttrDefs {  // 8 words
  const char* name;
  qk_data_type_t dataType;
  const RMSdDef* sdDef;
  const void* defaultValue;
  uint32_t useDefault;
  uint32_t properties;
  uint32_t varieties;
  uint32_t reserved;
};
struct RMPersAttrDef {  // 6 words
  const char* name;
  qk_data_type_t dataType;
  const RMSdDef* sdDef;
  const void* defaultValue;
  uint32_t useDefault;
  uint32_t properties;
};
struct RMPersAttrDefn {  // 5 words
  const char* name;
  qk_data_type_t dataType;
  const void* defaultValue;
  uint32_t useDefault;
  uint32_t properties;
};

// Variable types of dynamic attributes.
enum : uint32_t { RM_VT_COUNTER = 0, RM_VT_QUANTITY = 1, RM_VT_STATE = 2, RM_VT_QUANTUM = 3 };

// Dynamic attribute rows in their three forms.
struct RMDynAttrDefs {  // 7 words
  const char* name;
  qk_data_type_t dataType;
  const RMSdDef* sdDef;
  uint32_t variableType;
  uint32_t flags;
  uint32_t varieties;
  uint32_t reserved;
};
struct RMDynAttrDef {  // 5 words
  const char* name;
  qk_data_type_t dataType;
  const RMSdDef* sdDef;
  uint32_t variableType;
  uint32_t flags;
};
struct RMDynAttrDefn {  // 4 words
  const char* name;
  qk_data_type_t dataType;
  uint32_t variableType;
  uint32_t flags;
};
// Action rows.
struct RMActionDefs {  // 6 words
  const char* name;
  const RMSdDef* input;
  const RMSdDef* output;
  uint32_t flags;
  uint32_t varieties;
  uint32_t reserved;
};

// The class definition record: a class whose registry tables, flags and attribute operations
// the framework keeps (RMRccp's RMClassDef constructor). Bit lists are one bit per resource
// attribute id (bit n%8 of byte n/8).
struct RMClassDef {
  const char* className;
  uint32_t classFlags;
  const uint8_t* invalidForDefine;
  const uint8_t* requiredForDefine;
  const uint8_t* requiredForRcp;
  const RMPersAttrDefs* persClassAttrs;
  uint32_t persClassAttrCount;
  const RMPersAttrDefs* persResAttrs;
  uint32_t persResAttrCount;
  const RMDynAttrDefs* dynClassAttrs;
  uint32_t dynClassAttrCount;
  const RMDynAttrDefs* dynResAttrs;
  uint32_t dynResAttrCount;
  const RMActionDefs* classActions;
  uint32_t classActionCount;
  const RMActionDefs* resActions;
  uint32_t resActionCount;
};

// A new array of `count` elements of the array type `type` copied from `elements` (the
// element values, as qk_value_t). Throws RMOperError ("malloc") when out of memory; free with
// cu_free_value_1.
qk_array_t* RMMakeArrayImm(qk_data_type_t type, uint32_t count, const qk_value_t* elements);
// One-element form for the common case of a node-id list.
qk_array_t* RMMakeArrayImm(qk_data_type_t type, uint64_t element);

// True when bit `id` is set in a bit list.
inline bool RMTestBit(const uint8_t* bits, int id) {
  return bits != nullptr && id >= 0 && (bits[id / 8] >> (id % 8)) & 1;
}

}  // namespace talm_rmf
