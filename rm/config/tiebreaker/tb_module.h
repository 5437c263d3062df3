// Tie-breaker device modules: the six operations a tie-breaker resource calls, the three built-in
// modules ("SCSI" reserves a shared disk with RESERVE(10) / RELEASE(10) through the SCSI generic
// driver, "Operator" leaves the decision to an administrator, "Fail" always refuses), the SCSI
// module's instance record and its device-information parser.
//
// Failing operations set the calling thread's current error (cu_get_error_1) and return a
// negative code. The modules keep no state outside an instance; each instance is used by one
// resource at a time.
#pragma once

#include <scsi/sg.h>

namespace configrm {

// Results of tb_reserve.
constexpr int kTbGranted = 1, kTbDenied = 2, kTbPending = 3;

struct tb_module {
  // 0 and *instance stored, or a negative code with the current error set.
  int (*tb_init)(void** instance, const char* deviceInfo, const char* reprobeData,
                 const char* nodeInfo);
  int (*tb_term)(void* instance);  // 0, or -1 when the device could not be closed
  int (*tb_chg)(void* instance, const char* deviceInfo, const char* reprobeData,
                const char* nodeInfo);   // 0, or -1 with the current error set
  int (*tb_reserve)(void* instance);     // kTbGranted, kTbDenied, kTbPending, -1 error
  int (*tb_release)(void* instance);     // 0 released, else not released
  int (*tb_reserve_hb)(void* instance);  // 0 still held, else lost
};

extern const tb_module tb_scsi, tb_operator, tb_fail;

struct tb_predefined_type {
  const char* typeName;
  const tb_module* module;
  const char* path;
};
// {"SCSI", tb_scsi}, {"Operator", tb_operator}, {"Fail", tb_fail}, in that order.
extern const tb_predefined_type predefinedTypes[];
constexpr unsigned numPredefinedTypes = 3;

// Sets the thread's current error: catalog "ZOV.ConfigRM.cat", set 1, the message's default
// text and the printf-style inserts. Returns `code`.
int tb_set_error(int code, int messageNumber, ...);

// ---- tokenizer --------------------------------------------------------------------------------
struct tb_token {
  char* text;  // own copy of the input (null for a null input)
  char* cur;
  char* delims;  // own copy
};
void init_token(tb_token* t, const char* text, const char* delims);
// Skips characters of `skip`, copies up to the next delimiter (at most `maximum` characters, the
// rest skipped) into buffer (maximum + 1 bytes), steps over one delimiter. False at the end.
bool get_token(tb_token* t, char* buffer, unsigned maximum, const char* skip);
void deinit_token(tb_token* t);

// ---- the SCSI module ----------------------------------------------------------------------------
// The SCSI generic driver as the SCSI module reaches it: a device is opened, asked its address
// (SG_GET_SCSI_ID), sent commands (SG_IO) and closed. The module goes through `tb_sg`, which
// is the system's calls; a test points it at a stand-in device and back.
struct tb_sg_ops {
  int (*open)(const char* path, int flags);     // a descriptor, or -1 with errno
  int (*get_scsi_id)(int fd, sg_scsi_id* out);  // 0, or -1 with errno
  int (*io)(int fd, sg_io_hdr_t* hdr);          // 0, or -1 with errno
  int (*close)(int fd);                         // 0, or -1 with errno
};
extern const tb_sg_ops tb_sg_system;
extern const tb_sg_ops* tb_sg;

struct scsi_track {
  int fd;                      // -1 while closed
  char sgName[4096];           // "/dev/sgN" (an installed path), empty while no device matches
  int reserved;                // 1 after a granted reserve
  int host, channel, id, lun;  // -1 while not given
};

// The SCSI address in "DeviceInfo NodeInfo" (tokens KEY=VALUE separated by commas or blanks;
// HOST / ADAPTER, CHAN... / BUS, ID, LUN without regard to case; later tokens win; a value that
// does not parse leaves the field). Fields not given are left as they are.
void parse_scsi_info(const char* deviceInfo, const char* nodeInfo, int* host, int* channel, int* id,
                     int* lun);
// The first /dev/sg0 .. /dev/sg127 with that address: its number, with its path in `path`
// (4096 bytes); -2 when none matches (no such file).
int find_scsi_sg_name(char* path, int host, int channel, int id, int lun);
// One RESERVE(10) (0x56) or RELEASE(10) (0x57) of the whole unit, 60 s time-out: errno when the
// ioctl fails; 0 with hdr->masked_status to read; -1 (masked_status 0xff) when the host adapter
// or driver reported an error.
int do_scsi_reserve_release(int fd, sg_io_hdr_t* hdr, unsigned char opcode);

int scsi_init(void** instance, const char* deviceInfo, const char* reprobeData,
              const char* nodeInfo);
int scsi_term(void* instance);
int scsi_chg(void* instance, const char* deviceInfo, const char* reprobeData, const char* nodeInfo);
int scsi_reserve(void* instance);
int scsi_release(void* instance);
int scsi_reserve_hb(void* instance);

}  // namespace configrm
