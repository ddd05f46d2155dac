// Decoded CRSF datagrams per second, against a reference that only copies
// the same bytes into the receive buffer and runs the CRC over them.
//
//   build/bench/telemetry/telemetry_bench
//
// BM_Consume/... items_per_second is the decoder's rate; BM_CopyAndCrc is the
// floor any decoder of these bytes pays. Compare the two in one run.
// BM_ConsumeNewPortEach is the decoder fed by a forwarder that sends each
// datagram from a new port of one address (the radio moves every time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "telemetry/telemetry.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t type, Bytes payload) {
  Bytes f;
  f.push_back(0xC8);
  f.push_back(static_cast<uint8_t>(payload.size() + 2));
  f.push_back(type);
  for (uint8_t b : payload) f.push_back(b);
  f.push_back(telemetry::crc8(f.data() + 2, f.size() - 2));
  return f;
}

Bytes msp(const Bytes& inner) {
  Bytes m{'$', 'X', '<', 0, 0x11, 0x10, static_cast<uint8_t>(inner.size()), 0};
  for (uint8_t b : inner) m.push_back(b);
  m.push_back(0);
  return m;
}

// One datagram per telemetry frame, as the backpack sends them, in the mix
// a flight produces: link and attitude most often.
std::vector<Bytes> datagrams() {
  Bytes link = frame(0x14, {0xBA, 0, 100, 0xFB, 0, 0, 3, 0xB0, 95, 0});
  Bytes att = frame(0x1E, {0x03, 0xE8, 0xF8, 0x30, 0x3D, 0x5C});
  Bytes bat = frame(0x08, {0, 168, 0, 125, 0x01, 0x23, 0x45, 87});
  Bytes gps = frame(0x02, {0xEB, 0xD0, 0x0E, 0x00, 0x5A, 0x20, 0x39, 0x48, 0x01, 0x68, 0x30, 0x39, 0x04, 0x4C, 12});
  Bytes baro = frame(0x09, {0x27, 0x74, 20});
  Bytes mode = frame(0x21, {'A', 'C', 'R', 'O', 0});
  return {link, att, msp(link), att, bat, gps, baro, mode};
}

void BM_Consume(benchmark::State& state) {
  telemetry::Monitor m;
  auto ds = datagrams();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes& d = ds[i];
    m.consume(d.data(), d.size());
    bytes += d.size();
    if (++i == ds.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  benchmark::DoNotOptimize(m.Snapshot().txPowerMw);
}
BENCHMARK(BM_Consume);

void BM_ConsumeNewPortEach(benchmark::State& state) {
  telemetry::Monitor m;
  auto ds = datagrams();
  std::vector<std::string> senders;
  for (int p = 0; p < 1000; p++) senders.push_back("192.168.4.2:" + std::to_string(40000 + p));
  size_t i = 0, k = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes& d = ds[i];
    m.consume(d.data(), d.size(), senders[k]);
    bytes += d.size();
    if (++i == ds.size()) i = 0;
    if (++k == senders.size()) k = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  benchmark::DoNotOptimize(m.Snapshot().txPowerMw);
}
BENCHMARK(BM_ConsumeNewPortEach);

void BM_CopyAndCrc(benchmark::State& state) {
  auto ds = datagrams();
  uint8_t buf[2048];
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const Bytes& d = ds[i];
    std::memcpy(buf, d.data(), d.size());
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(telemetry::crc8(buf, d.size()));
    bytes += d.size();
    if (++i == ds.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CopyAndCrc);

}  // namespace

BENCHMARK_MAIN();
