/*
 * Computes the container's two XOR checksums. Both start from the length word, leave out the
 * checksum word itself, and fold in a run of words clamped to the buffer.
 */
#include "qord/cdb/cdb_layout.h"

#include "common/qk/codec.h"

namespace cdb {

namespace {
// XOR of `words` words starting at `from`, never past `size`.
uint32_t xor_words(const uint8_t* p, size_t size, size_t from, uint64_t words) {
  uint32_t sum = 0;
  if (from > size) return 0;
  uint64_t room = (size - from) / 4;
  if (words > room) words = room;
  for (uint64_t i = 0; i < words; ++i) sum ^= qk::get_le32(p + from + 4 * i);
  return sum;
}
}  // namespace

uint32_t input_checksum(const uint8_t* file, size_t size) {
  uint32_t length = qk::get_le32(file + kHdrLength);
  uint64_t words = length >= 4 ? (uint64_t(length) - 4) / 4 : 0;
  return length ^ xor_words(file, size, kHdrFormat, words);
}

uint32_t database_checksum(const uint8_t* file, size_t size) {
  uint32_t length = qk::get_le32(file + kHdrLength);
  uint32_t sum = length ^ qk::get_le32(file + kHdrFormat) ^ qk::get_le32(file + kHdrVersion);
  // A 100-byte file has length 96: (96 - 20) / 4 = 19 words, covering offsets 24 to 99.
  uint64_t words = length >= 20 ? (uint64_t(length) - 20) / 4 : 0;
  return sum ^ xor_words(file, size, kHdrDsectCount, words);
}

}  // namespace cdb
