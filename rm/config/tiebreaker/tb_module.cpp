// The tie-breaker device modules.
#include "rm/config/tiebreaker/tb_module.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_error.h"
#include "rm/config/engine/core/cfd_error.h"

namespace configrm {

// Supplies the operation tables through which a tie-breaker is reserved and released, with the
// error helper and tokenizer that back them. The SCSI path turns device text into an address,
// probes the sg devices for it, and keeps the match and an open descriptor in a scsi_track until
// scsi_term frees it. scsi_init has to run first, because the other SCSI operations take the
// instance it stores; the Operator and Fail tables give fixed answers and ignore the instance.
// Device access goes through the tb_sg pointer, so replacing it redirects probes and commands
// alike.
int tb_set_error(int code, int messageNumber, ...) {
  va_list ap;
  va_start(ap, messageNumber);
  int rc = cu_vset_error_1(code, nullptr, kCatalog, kMessageSet, messageNumber,
                           messageText(messageNumber), ap);
  va_end(ap);
  return rc;
}

// ---- tokenizer --------------------------------------------------------------------------------
void init_token(tb_token* t, const char* text, const char* delims) {
  t->text = text ? strdup(text) : nullptr;
  t->cur = t->text;
  t->delims = delims ? strdup(delims) : nullptr;
}

// A field longer than maximum is cut but still consumed whole: with maximum 3 and delimiter ",",
// "abcdef,g" gives "abc" and then "g". Two delimiters in a row give an empty buffer with a true
// result, so an empty field does not mean the end.
bool get_token(tb_token* t, char* buffer, unsigned maximum, const char* skip) {
  buffer[0] = '\0';
  if (!t->cur || !*t->cur) return false;
  char* p = t->cur;
  while (*p && skip && std::strchr(skip, *p)) ++p;
  unsigned n = 0;
  while (*p && !(t->delims && std::strchr(t->delims, *p))) {
    if (n < maximum) buffer[n++] = *p;
    ++p;
  }
  buffer[n] = '\0';
  if (*p) ++p;
  bool moved = p != t->cur;
  t->cur = p;
  return moved;
}

void deinit_token(tb_token* t) {
  std::free(t->text);
  std::free(t->delims);
  *t = {nullptr, nullptr, nullptr};
}

// ---- Operator and Fail --------------------------------------------------------------------------
namespace {
int op_reserve(void*) { return kTbPending; }
int op_release(void*) { return 0; }
int fail_reserve(void*) { return kTbDenied; }
int fail_release(void*) { return 0; }
}  // namespace

const tb_module tb_scsi = {&scsi_init,    &scsi_term,    &scsi_chg,
                           &scsi_reserve, &scsi_release, &scsi_reserve_hb};
// A null slot is an operation the module does not have, so a caller has to test the pointer before
// calling through it.
const tb_module tb_operator = {nullptr, nullptr, nullptr, &op_reserve, &op_release, nullptr};
const tb_module tb_fail = {nullptr, nullptr, nullptr, &fail_reserve, &fail_release, nullptr};
const tb_predefined_type predefinedTypes[numPredefinedTypes] = {
    {"SCSI", &tb_scsi, nullptr}, {"Operator", &tb_operator, nullptr}, {"Fail", &tb_fail, nullptr}};

// ---- SCSI ---------------------------------------------------------------------------------------

// The masked status (status byte >> 1) of RESERVATION CONFLICT.
constexpr unsigned char kReservationConflict = 0x0c;

void parse_scsi_info(const char* deviceInfo, const char* nodeInfo, int* host, int* channel, int* id,
                     int* lun) {
  // The node's text comes last, so it overrides single fields of the device text: "HOST=0 ID=4"
  // with node text "HOST=1" gives host 1 and id 4.
  std::string joined = std::string(deviceInfo ? deviceInfo : "") + " " + (nodeInfo ? nodeInfo : "");
  tb_token t;
  init_token(&t, joined.c_str(), ", ");
  char tok[101];
  while (get_token(&t, tok, 100, " ")) {
    char* eq = std::strchr(tok, '=');
    if (!tok[0] || !eq) continue;
    *eq = '\0';
    const char* key = tok;
    int* field = nullptr;
    if (strcasecmp(key, "HOST") == 0 || strcasecmp(key, "ADAPTER") == 0)
      field = host;
    else if (strncasecmp(key, "CHAN", 4) == 0 || strcasecmp(key, "BUS") == 0)
      field = channel;
    else if (strcasecmp(key, "ID") == 0)
      field = id;
    else if (strcasecmp(key, "LUN") == 0)
      field = lun;
    int v;
    if (field && std::sscanf(eq + 1, "%d", &v) == 1) *field = v;
  }
  deinit_token(&t);
}

// Lambdas are needed because open and ioctl are variadic and do not match these pointer types.
const tb_sg_ops tb_sg_system = {
    [](const char* path, int flags) { return ::open(path, flags); },
    [](int fd, sg_scsi_id* out) { return ::ioctl(fd, SG_GET_SCSI_ID, out); },
    [](int fd, sg_io_hdr_t* hdr) { return ::ioctl(fd, SG_IO, hdr); },
    [](int fd) { return ::close(fd); },
};
const tb_sg_ops* tb_sg = &tb_sg_system;

namespace {
// The SCSI address of one generic device; false when it cannot be opened or does not answer.
bool find_scsi_id_info(const char* path, sg_scsi_id* out) {
  // O_NONBLOCK keeps the probe from waiting on a device that another process has opened
  // exclusively.
  int fd = tb_sg->open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  std::memset(out, 0, sizeof *out);
  bool ok = tb_sg->get_scsi_id(fd, out) == 0;
  tb_sg->close(fd);
  return ok;
}

int open_scsi_device(scsi_track* t, int* err) {
  if (t->fd >= 0) return t->fd;
  // Opened read-write because the sg driver lets a read-only descriptor send only a limited set of
  // commands.
  t->fd = tb_sg->open(t->sgName, O_RDWR);
  if (t->fd < 0 && err) *err = errno;
  return t->fd;
}

int close_scsi_device(scsi_track* t) {
  if (t->fd < 0) return 0;
  if (tb_sg->close(t->fd) != 0) return -1;
  t->fd = -1;
  return 0;
}

const char* orEmpty(const char* s) { return s ? s : ""; }
}  // namespace

// Device 0 is a valid match, so callers test for a negative result and not for zero. path is
// written only on a match, and numbers that cannot be opened are passed over, so gaps in the
// numbering do not end the search.
int find_scsi_sg_name(char* path, int host, int channel, int id, int lun) {
  for (int n = 0; n < 128; ++n) {
    char dev[32];
    std::snprintf(dev, sizeof dev, "/dev/sg%d", n);
    std::string p = qk::path(dev);
    sg_scsi_id sid;
    if (!find_scsi_id_info(p.c_str(), &sid)) continue;
    if (sid.host_no == host && sid.channel == channel && sid.scsi_id == id && sid.lun == lun) {
      std::snprintf(path, 4096, "%s", p.c_str());
      return n;
    }
  }
  return -ENOENT;
}

int do_scsi_reserve_release(int fd, sg_io_hdr_t* hdr, unsigned char opcode) {
  unsigned char cdb[10] = {opcode};
  std::memset(hdr, 0, sizeof *hdr);
  hdr->interface_id = 'S';
  hdr->dxfer_direction = SG_DXFER_NONE;
  hdr->cmd_len = sizeof cdb;
  // No sense buffer is supplied, so callers have just the status fields to go by. cdb lives only
  // for this call, which makes hdr->cmdp meaningless to them.
  hdr->mx_sb_len = 0;
  hdr->cmdp = cdb;
  hdr->timeout = 60000;
  if (tb_sg->io(fd, hdr) < 0) return errno;
  // A device status other than 0 is left for the caller to read. With status 0, an adapter or
  // driver error means the command may never have reached the device, so it must not pass for
  // success.
  if (hdr->masked_status == 0 && (hdr->host_status != 0 || hdr->driver_status != 0)) {
    hdr->masked_status = 0xff;
    return -1;
  }
  return 0;
}

int scsi_reserve(void* instance) {
  auto* t = static_cast<scsi_track*>(instance);
  if (!t) return -1;  // no instance: nothing to reserve, no command sent
  if (!t->sgName[0] && find_scsi_sg_name(t->sgName, t->host, t->channel, t->id, t->lun) < 0) {
    t->sgName[0] = '\0';
    t->reserved = 0;
    return kTbDenied;
  }
  if (open_scsi_device(t, nullptr) < 0) {
    t->reserved = 0;
    return kTbDenied;
  }
  sg_io_hdr_t hdr;
  // A command that failed on the way says nothing about who holds the disk, so the answer is
  // pending and t->reserved keeps its former value.
  if (do_scsi_reserve_release(t->fd, &hdr, 0x56) != 0) return kTbPending;
  if (hdr.masked_status == kReservationConflict) {  // another node holds it
    t->reserved = 0;
    return kTbDenied;
  }
  if (hdr.masked_status == 0) {
    t->reserved = 1;
    return kTbGranted;
  }
  return kTbPending;
}

int scsi_release(void* instance) {
  auto* t = static_cast<scsi_track*>(instance);
  if (!t) return 0;
  // Starting at ENOENT makes an instance without a device path count as released. An open that
  // fails with ENOENT also returns 0, while another errno, such as EACCES, is returned as it is.
  int err = ENOENT;
  if (!t->sgName[0] || open_scsi_device(t, &err) < 0) {
    t->reserved = 0;
    return err == ENOENT ? 0 : err;
  }
  sg_io_hdr_t hdr;
  if (do_scsi_reserve_release(t->fd, &hdr, 0x57) != 0) return -1;
  t->reserved = 0;
  return 0;
}

int scsi_reserve_hb(void* instance) { return scsi_reserve(instance) == kTbGranted ? 0 : -1; }

int scsi_init(void** instance, const char* deviceInfo, const char*, const char* nodeInfo) {
  if (!deviceInfo && !nodeInfo) return tb_set_error(-1, CFDMSG_2632_106, "", "");
  auto* t = static_cast<scsi_track*>(std::calloc(1, sizeof(scsi_track)));
  if (!t) return tb_set_error(-2, CFDMSG_2632_107);
  t->fd = -1;
  t->host = t->channel = t->id = t->lun = -1;
  parse_scsi_info(deviceInfo, nodeInfo, &t->host, &t->channel, &t->id, &t->lun);
  // The fields start at -1, so one still negative was not given or did not parse: "HOST=0 ID=4"
  // leaves channel and lun at -1 and is refused.
  if (t->host < 0 || t->channel < 0 || t->id < 0 || t->lun < 0) {
    std::free(t);
    return tb_set_error(-1, CFDMSG_2632_106, orEmpty(deviceInfo), orEmpty(nodeInfo));
  }
  if (find_scsi_sg_name(t->sgName, t->host, t->channel, t->id, t->lun) < 0) {
    // A missing device does not fail the init. The empty name makes scsi_reserve search again, so
    // a disk that appears later is still found.
    t->sgName[0] = '\0';
  } else {
    // A reservation this node may still hold from an earlier life is dropped.
    scsi_release(t);
    close_scsi_device(t);
  }
  *instance = t;
  return 0;
}

int scsi_term(void* instance) {
  auto* t = static_cast<scsi_track*>(instance);
  if (!t) return 0;
  if (t->fd >= 0) scsi_release(t);
  // The record is freed only after a successful close, so after -1 the caller's pointer is still
  // valid.
  if (close_scsi_device(t) != 0) return -1;
  std::free(t);
  return 0;
}

int scsi_chg(void* instance, const char* deviceInfo, const char*, const char* nodeInfo) {
  auto* t = static_cast<scsi_track*>(instance);
  if (!deviceInfo && !nodeInfo) return tb_set_error(-1, CFDMSG_2632_106, "", "");
  // Parsing starts from -1 and not from the current address, so the new text must be complete;
  // "HOST=1" alone is refused and not merged with the old channel, id and lun.
  int host = -1, channel = -1, id = -1, lun = -1;
  parse_scsi_info(deviceInfo, nodeInfo, &host, &channel, &id, &lun);
  if (!t) return tb_set_error(-1, CFDMSG_2632_106, orEmpty(deviceInfo), orEmpty(nodeInfo));
  if (host == t->host && channel == t->channel && id == t->id && lun == t->lun) return 0;
  if (host < 0 || channel < 0 || id < 0 || lun < 0)
    return tb_set_error(-1, CFDMSG_2632_106, orEmpty(deviceInfo), orEmpty(nodeInfo));
  char path[4096];
  // The search fills a local buffer, so when no device matches the instance keeps its old path,
  // address and reservation.
  if (find_scsi_sg_name(path, host, channel, id, lun) < 0)
    return tb_set_error(-1, CFDMSG_2632_108, "sg", 2);
  int wasReserved = t->reserved;
  if (t->fd >= 0) {
    if (wasReserved) scsi_release(t);
    close_scsi_device(t);
  }
  std::snprintf(t->sgName, sizeof t->sgName, "%s", path);
  t->host = host;
  t->channel = channel;
  t->id = id;
  t->lun = lun;
  // scsi_release cleared the flag, so it is put back before the new device is reserved.
  // scsi_reserve then sets it to 0 on a denial and leaves it alone on a pending answer.
  t->reserved = wasReserved;
  if (wasReserved) scsi_reserve(t);
  return 0;
}

}  // namespace configrm
