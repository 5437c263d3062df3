// Feeds arbitrary bytes to the trace file reader as a whole file image: header checks, the
// ring walk, the end test and the record output must never crash, hang or read outside it.
//
// The first input byte chooses how: bit 0 makes the header pass its checks and puts the
// record area and the write offset in range (so that the fuzzer spends its time on the ring), bit 1
// prints raw, bit 2 formats the records of component "_TST" through the templates below.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "platform/tr/tr_file.h"
#include "tools/trcfmt/trc_run.h"

namespace {

const char kTemplates[] =
    "0 \"plain\"\n"
    "1 \"%d %u %x %hd %hu %c %ld %lld %p\"\n"
    "2 \"%s|%-8s|%.3s|%*d|%.*f\"\n"
    "3 \"%2$s %1$d %3$r\"\n"
    "4 \"%hf %e %Lg %z\"\n"
    "5 \">>%s\"\n"
    "6 \"<<%s\"\n"
    "7 \"%r %s %llx\"\n"
    "8 \"%3$*1$.*2$d\"\n"
    "3:0 \"block0 %s\"\n"
    "3:1 \"block1 %d %d\"\n"
    "14 \"E%d %s %d %s %s %s\"\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  if ((mode & 1) && image.size() >= qk::tr::kHeaderSize) {
    uint8_t* h = image.data();
    h[qk::tr::kHdrFlags] &= 0xC0;
    h[qk::tr::kHdrPlatform] = qk::tr::kPlatformLinuxIntel;
    qk::put_h16(h + qk::tr::kHdrVersion, qk::get_h16(h + qk::tr::kHdrVersion) & 1);
    uint32_t n = uint32_t(image.size());
    qk::put_h32(h + qk::tr::kHdrFileSize, n);
    if (n >= qk::tr::kHeaderSize + qk::tr::kRecordHeader) {
      // A record area and a write offset where slots can be.
      uint32_t room = n - uint32_t(qk::tr::kRecordHeader) - uint32_t(qk::tr::kHeaderSize);
      uint32_t area = uint32_t(qk::tr::kHeaderSize) +
                      (qk::get_h32(h + qk::tr::kHdrAreaOffset) % 16) * 4 % (room + 1);
      uint32_t span = n - uint32_t(qk::tr::kRecordHeader) - area + 1;
      qk::put_h32(h + qk::tr::kHdrAreaOffset, area);
      qk::put_h32(h + qk::tr::kHdrWriteOffset,
                  area + qk::get_h32(h + qk::tr::kHdrWriteOffset) % span);
    }
  }
  trc::format_memory(image.data(), image.size(), (mode & 2) != 0,
                     (mode & 4) ? kTemplates : nullptr);
  return 0;
}
