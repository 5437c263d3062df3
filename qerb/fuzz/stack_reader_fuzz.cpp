// Damaged stack files must never crash the reader: the bytes are taken as a whole stack file
// and walked in every view, and as one record for the printers and the record decoder.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>

#include "platform/qerb/stack_format.h"
#include "qerb/core/msg.h"
#include "qerb/core/stack_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  qerb::set_report_streams(sink, sink);
  static qerb::Catalog cat;

  int fd = ::memfd_create("stack", 0);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  const char* eid = "7GDmd..EIF8f/6XL..1U.0....................";
  qerb::qb_dump_stack(0, nullptr, false, false, nullptr, false, fd, cat);
  qerb::qb_dump_stack(0, nullptr, true, false, nullptr, false, fd, cat);
  qerb::qb_dump_stack(0, nullptr, false, true, nullptr, false, fd, cat);
  qerb::qb_dump_stack(0, nullptr, false, false, eid, true, fd, cat);
  qerb::qb_dump_stack(0, nullptr, false, true, eid, false, fd, cat);
  qerb::walk_stack(
      0, nullptr, fd, false, cat,
      [](std::span<const uint8_t> rec) {
        qerb::StackRecord r;
        if (qerb::decode_record(rec, &r) == qerb::RecDecode::kOk) (void)qerb::record_description(r);
        return 0;
      },
      0);
  ::close(fd);

  std::span<const uint8_t> rec(data, size);
  qerb::qb_print_brief_stack_record(0, nullptr, nullptr, false, cat, rec);
  qerb::qb_print_full_stack_record(0, nullptr, nullptr, cat, rec);
  qerb::StackRecord r;
  if (qerb::decode_record(rec, &r) == qerb::RecDecode::kOk) (void)qerb::record_description(r);
  return 0;
}
