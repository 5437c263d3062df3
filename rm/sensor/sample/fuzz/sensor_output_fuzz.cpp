// Arbitrary command output through the parser and the update of a sensor's values: never a
// crash, and a parse that fails leaves nothing of itself behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rm/sensor/sample/sensor_sample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  sensor_rm::Parsed p;
  if (!sensor_rm::parseSensorOutput(text, size, p) && (p.bits != 0 || p.count != 0)) std::abort();
  sensor_rm::SensorValues v;
  uint16_t changed = 0;
  sensor_rm::updateValues(v, text, size, 0, changed);
  sensor_rm::OutputBuffer b(1000);
  b.append(text, uint32_t(size));
  if (b.length() > 1000 || b.data()[b.length()] != 0) std::abort();
  return 0;
}
