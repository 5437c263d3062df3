// The daemon's system error-log records: one builder per template (template identifier, record
// type, fixed-width detail data of at most 100 bytes, text), written through the error-capture
// library with the resource "qkcasd" and the component "talm.core.sec". The result of writing
// a record never changes the daemon's course.
#pragma once

#include <cstdint>
#include <string>

// Template identifiers.
enum : uint32_t {
  ERRID_CASD_UP_IN = 0x532F32BF,
  ERRID_CASD_DN_IN = 0xCFFB2385,
  ERRID_CASD_TRACE_ER = 0x79BA186E,
  ERRID_CASD_ENV_VAR_ER = 0xD05219CB,
  ERRID_CASD_INT_ER = 0x1492448D,
  ERRID_ARG_INT_ER = 0x9989B3C6,
  ERRID_KEYF_QCREA_ER = 0xFAE1DEE9,
  ERRID_KEYF_PCREA_ER = 0x7A717E8E,
  ERRID_KEYF_QLCK_ER = 0xDDF09299,
  ERRID_KEYF_PLCK_ER = 0x2FF038FF,
  ERRID_KEYF_QSPC_ER = 0xCCCBC792,
  ERRID_KEYF_PSPC_ER = 0x3ECB6DF4,
  ERRID_KEYF_QDIR_ER = 0x90C248EC,
  ERRID_KEYF_PDIR_ER = 0x62C2E28A,
  ERRID_KEYF_ACC_ER = 0x579093BA,
  ERRID_KEYF_STAT_ER = 0xF413F2AA,
  ERRID_KEYF_CFG_ER = 0x579093BA,  // the same identifier as ERRID_KEYF_ACC_ER
  ERRID_THL_CREAT_ER = 0xB9331914,
  ERRID_THL_ACC_ER = 0xCCE04164,
  ERRID_THL_SPC_ER = 0xE1F010C4,
  ERRID_THL_DIR_ER = 0xBDF99FBA,
  ERRID_THL_KEY_ER = 0x514CF318,
  ERRID_THL_MEM_ER = 0x56A8DBC4,
  ERRID_HID_MEM_ERR = 0xE7878D86,
  ERRID_I18N_MEM_ERR = 0x533FE735,
  ERRID_CTS_ENV_ER = 0x2655A6AB,
  ERRID_CTS_DCFG_ER = 0xC12A41C7,
  ERRID_CTS_THRDI_ER = 0x816334E0,
  ERRID_CTS_QUE_ER = 0x3E408659,
  ERRID_CTS_THRD_ER = 0x1397BFCD,
  ERRID_CTS_USVR_ER = 0xA10C52D4,
  ERRID_CAS_FAILURE = 0x82C05000,  // the generic failure record
};

// The records whose only detail is a path of 60 bytes.
enum cas_feb_path {
  FEB_KEYF_QCREA,
  FEB_KEYF_PCREA,
  FEB_KEYF_QLCK,
  FEB_KEYF_PLCK,
  FEB_KEYF_QSPC,
  FEB_KEYF_PSPC,
  FEB_KEYF_QDIR,
  FEB_KEYF_PDIR,
  FEB_KEYF_ACC,
  FEB_KEYF_CFG,
  FEB_THL_CREAT,
  FEB_THL_ACC,
  FEB_THL_SPC,
  FEB_THL_DIR,
  FEB_CTS_USVR,
};

#define FEB_POS __FILE__, __LINE__

void feb_ERRID_CASD_UP_IN(const char* file, int line);
void feb_ERRID_CASD_DN_IN(const char* file, int line);
void feb_ERRID_CASD_TRACE_ER(const char* file, int line);
void feb_ERRID_CASD_ENV_VAR_ER(const char* file, int line);
// Failing routine and code from the current error package when it reports incorrect
// parameters (2651-101, 2651-119), else zero; then the caller.
void feb_ERRID_CASD_INT_ER(const char* file, int line, const char* caller);
void feb_ERRID_CASD_INT_ER_full(const char* file, int line, const char* routine, int code,
                                const char* caller);
void feb_ERRID_ARG_INT_ER(const char* file, int line, const char* caller);
void feb_path_record(cas_feb_path which, const char* file, int line, const std::string& path);
void feb_ERRID_KEYF_STAT_ER(const char* file, int line, const std::string& path,
                            const char* routine, int code);
void feb_ERRID_THL_KEY_ER(const char* file, int line, const std::string& thl,
                          const std::string& pubkey);
void feb_ERRID_THL_MEM_ER(const char* file, int line);
void feb_ERRID_HID_MEM_ERR(const char* file, int line, const char* routine);
void feb_ERRID_I18N_MEM_ERR(const char* file, int line, const char* routine);
void feb_ERRID_CTS_ENV_ER(const char* file, int line, const char* routine);
// The configuration file's path, or "NULL" when it does not exist.
void feb_ERRID_CTS_DCFG_ER(const char* file, int line);
void feb_ERRID_CTS_THRDI_ER(const char* file, int line, const char* call, const char* type,
                            const void* object, size_t object_size);
void feb_ERRID_CTS_QUE_ER(const char* file, int line, const char* routine, uint32_t size);
void feb_ERRID_CTS_THRD_ER(const char* file, int line, const char* call, int rc,
                           const char* routine);
// The generic failure record: "TALM QkSec Daemon Failure - %s" with the text (cut at 99
// characters and at its first newline).
void cas__log_failure(const char* file, int line, const std::string& text);
