// The start-up of the audit log over damaged files: the check, the conversion and the rebuild
// must never read outside the file, and what preparation leaves must be a log that the next
// start finds consistent, whose records read back whole and take new records.
//
// Input: first byte even: the rest is the whole file. Odd: a sound log of records of every field
// type is written, then changed by the rest of the input read as (offset 16 bits, byte) triples,
// an old-format magic or a cut of the file when the first byte asks for them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rm/audit/log/audit_log.h"
#include "testing/temp_root.h"

namespace {

using namespace audit;

struct Owned {
  qk_data_type_t t;
  qk_value_t v{};
  ~Owned() { cu_free_value_1(t, &v); }
};

qk_structured_data_t* fieldDef(const char* name, qk_data_type_t type) {
  qk_structured_data_t* d = cu_new_sd_1(7);
  const qk_data_type_t shape[7] = {QK_CHAR_PTR, QK_UINT32,   QK_UINT32, QK_CHAR_PTR,
                                   QK_UINT32,   QK_CHAR_PTR, QK_UINT32};
  for (int k = 0; k < 7; ++k) d->elements[k].data_type = shape[k];
  d->elements[0].value.ptr_char = strdup(name);
  d->elements[1].value.val_uint32 = uint32_t(type);
  d->elements[3].value.ptr_char = strdup("");
  d->elements[5].value.ptr_char = strdup("");
  return d;
}

struct Log {
  std::unique_ptr<AuditLog> log;
  std::unique_ptr<Subsystem> a, b;
  std::vector<std::unique_ptr<Template>> templates;
  explicit Log(const std::string& path) : log(std::make_unique<AuditLog>(path)) {
    a = std::make_unique<Subsystem>("A", 0, "x.cat", 1, 1, 0, 2147483647u);
    b = std::make_unique<Subsystem>("B", 1, "x.cat", 1, 1, 0, 4096u);
    log->setSSIndexEntry(0, a.get());
    log->setSSIndexEntry(1, b.get());
    static const qk_data_type_t kTypes[] = {
        QK_CHAR_PTR,       QK_BINARY_PTR,       QK_RSRC_HANDLE_PTR,       QK_INT64_ARRAY,
        QK_CHAR_PTR_ARRAY, QK_BINARY_PTR_ARRAY, QK_RSRC_HANDLE_PTR_ARRAY, QK_INT32};
    Owned defs{QK_SD_PTR_ARRAY};
    defs.v.ptr_array = cu_new_array_1(QK_SD_PTR_ARRAY, 8);
    for (uint32_t i = 0; i < 8; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "F%u", i);
      defs.v.ptr_array->elements[i].ptr_sd = fieldDef(name, kTypes[i]);
    }
    templates.emplace_back(log->addTemplate(
        "A", 1, [&](Subsystem* s) { return new Template(s, 1, 1, "%1$s", 1, defs.v.ptr_array); }));
    templates.emplace_back(log->addTemplate(
        "B", 2, [&](Subsystem* s) { return new Template(s, 2, 1, "", 0, nullptr); }));
    Owned one{QK_SD_PTR_ARRAY};
    one.v.ptr_array = cu_new_array_1(QK_SD_PTR_ARRAY, 1);
    one.v.ptr_array->elements[0].ptr_sd = fieldDef("N", QK_UINT64);
    templates.emplace_back(log->addTemplate(
        "B", 3, [&](Subsystem* s) { return new Template(s, 3, 1, "", 0, one.v.ptr_array); }));
  }
};

// A record of template 1 of A with values of every type, or of template 3 of B.
qk_structured_data_t* record(bool alpha, int64_t time, uint32_t k) {
  qk_structured_data_t* sd = cu_new_sd_1(alpha ? 12 : 5);
  sd->elements[0].data_type = QK_INT64;
  sd->elements[0].value.val_int64 = time;
  for (int i = 1; i < 4; ++i) sd->elements[i].data_type = QK_UINT32;
  sd->elements[2].value.val_uint32 = alpha ? 1 : 3;
  if (!alpha) {
    sd->elements[4].data_type = QK_UINT64;
    sd->elements[4].value.val_uint64 = k;
    return sd;
  }
  qk_sd_element_t* e = sd->elements + 4;
  e[0].data_type = QK_CHAR_PTR;
  e[0].value.ptr_char = strdup(std::string(k % 9, 't').c_str());
  e[1].data_type = QK_BINARY_PTR;
  e[1].value.ptr_binary = cu_new_binary_1("bytes", k % 6);
  e[2].data_type = QK_RSRC_HANDLE_PTR;
  e[3].data_type = QK_INT64_ARRAY;
  e[3].value.ptr_array = cu_new_array_1(QK_INT64_ARRAY, k % 4);
  e[4].data_type = QK_CHAR_PTR_ARRAY;
  e[4].value.ptr_array = cu_new_array_1(QK_CHAR_PTR_ARRAY, 2);
  e[4].value.ptr_array->elements[0].ptr_char = strdup("x");
  e[5].data_type = QK_BINARY_PTR_ARRAY;
  e[5].value.ptr_array = cu_new_array_1(QK_BINARY_PTR_ARRAY, 1);
  e[5].value.ptr_array->elements[0].ptr_binary = cu_new_binary_1("yz", 2);
  e[6].data_type = QK_RSRC_HANDLE_PTR_ARRAY;
  e[6].value.ptr_array = cu_new_array_1(QK_RSRC_HANDLE_PTR_ARRAY, k % 3);
  for (uint32_t i = 0; i < k % 3; ++i) {
    e[6].value.ptr_array->elements[i].ptr_rsrc_handle =
        static_cast<qk_resource_handle_t*>(calloc(1, sizeof(qk_resource_handle_t)));
  }
  e[7].data_type = QK_INT32;
  e[7].value.val_int32 = int32_t(k);
  return sd;
}

void addOne(Log& l, bool alpha, int64_t time, uint32_t k) {
  Owned r{QK_SD_PTR};
  r.v.ptr_sd = record(alpha, time, k);
  cu_rel_error_1(l.log->addRecord(alpha ? l.a.get() : l.b.get(), r.v.ptr_sd));
}

uint32_t readAll(Log& l, Subsystem* s, const char* match) {
  Owned in{QK_SD_PTR};
  in.v.ptr_sd = cu_new_sd_1(2);
  in.v.ptr_sd->elements[0].data_type = QK_CHAR_PTR;
  in.v.ptr_sd->elements[0].value.ptr_char = strdup(match);
  in.v.ptr_sd->elements[1].data_type = QK_UINT32;
  in.v.ptr_sd->elements[1].value.val_uint32 = 1;
  uint32_t n = 0;
  RecordSink sink{[&](const qk_structured_data_t*) { ++n; }, [] {}};
  cu_rel_error_1(l.log->getRecords(s, in.v.ptr_sd, 0, "C", sink));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& dir = qk::testing::process_temp_dir("qk-auditlog-fuzz");
  std::string path = dir + "/auditlog";
  unlink(path.c_str());
  unlink((path + ".bak").c_str());
  if (size == 0) return 0;
  uint8_t mode = data[0];
  ++data, --size;
  if (mode % 2 == 0) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    {
      Log l(path);
      l.log->prepareFile();
      for (uint32_t k = 0; k < 12; ++k) addOne(l, k % 3 != 2, int64_t((k * 7) % 5), k);
    }
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return 0;
    off_t end = lseek(fd, 0, SEEK_END);
    for (size_t i = 0; i + 3 <= size; i += 3) {
      off_t at = off_t(data[i] | (data[i + 1] << 8)) % (end ? end : 1);
      (void)!pwrite(fd, &data[i + 2], 1, at);
    }
    if (mode & 2) (void)!pwrite(fd, "AUDT", 4, 32);  // the older format's magic
    if (mode & 4) (void)!ftruncate(fd, off_t(mode) * 16 % (end ? end : 1));
    close(fd);
  }
  uint32_t kept = 0;
  try {
    Log l(path);
    l.log->prepareFile();
    kept = l.log->recordCount();
    if (readAll(l, nullptr, "") != kept) abort();
    readAll(l, l.a.get(), "F7 > 2 || F0 == 'ttt' || F4 |< {'x'}");
    addOne(l, true, 3, 5);
    addOne(l, false, 9, 1);
    Owned del{QK_SD_PTR};
    del.v.ptr_sd = cu_new_sd_1(1);
    del.v.ptr_sd->elements[0].data_type = QK_CHAR_PTR;
    del.v.ptr_sd->elements[0].value.ptr_char = strdup("Time == 4");
    uint32_t n = 0;
    cu_rel_error_1(l.log->deleteRecords(nullptr, del.v.ptr_sd, &n));
    kept = l.log->recordCount();
  } catch (const std::exception&) {
    return 0;  // a store that cannot be opened or rebuilt ends start-up
  }
  // Whatever the damage was, the log left behind starts without repair and holds what it held.
  Log again(path);
  if (again.log->prepareFile() != Prepared::kChecked) abort();
  if (again.log->recordCount() != kept || readAll(again, nullptr, "") != kept) abort();
  return 0;
}
