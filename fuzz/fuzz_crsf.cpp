// The CRSF decoder: one UDP datagram from the radio's backpack, plain CRSF
// frames or frames inside MSP v2, then the snapshot the status document
// and the flight recorder take.
#include <cstddef>
#include <cstdint>

#include "telemetry/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static telemetry::Monitor monitor;
  monitor.consume(data, size);
  nlohmann::ordered_json j;
  to_json(j, monitor.Snapshot());
  (void)j.dump();
  return 0;
}
