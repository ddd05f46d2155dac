// Reading and summarising a one-hour flight log (3,600 samples written by
// the recorder), beside the reference of reading the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "flightlog/flightlog.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Built once per process by the static initialiser, so every benchmark reads the same file and
// making it is never timed.
fs::path hourLog() {
  static fs::path file = [] {
    char tmpl[] = "/tmp/flightlog_bench.XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    base::Logger quiet;
    flightlog::Recorder r(dir, quiet, flightlog::Recorder::Options{[](int) { return 0; }, {}});
    (void)r.Start();
    // The fake clock moves one second per step, so 3,600 steps give an hour of samples without
    // waiting an hour.
    base::FakeClock c;
    for (int s = 0; s < 3600; s++) {
      flightlog::Observation o;
      o.At = c.now();
      o.Mono = c.mono();
      // Offline for the first six seconds of every 300: at s = 303, s % 300 is 3, so StreamOnline
      // is false.
      o.StreamOnline = s % 300 > 5;
      o.BitrateMbps = 4 + (s % 7) * 0.1;
      o.Recording = "dravel-20260101-120000-x.mp4";
      o.Telemetry.online = true;
      o.Telemetry.have = {.battery = true, .gps = true, .baro = true, .attitude = true, .mode = true, .link = true};
      o.Telemetry.uplinkLq = 100 - s % 50;
      o.Telemetry.voltageV = 16.8 - s * 0.001;
      o.Telemetry.lat = 47.1 + s * 1e-5;
      r.step(o);
      c.advance(1s);
    }
    fs::path f;
    // Keeps the last entry the iterator yields; if the directory holds more than one, which one
    // wins depends on iteration order.
    for (const auto& e : fs::directory_iterator(dir)) f = e.path();
    return f;
  }();
  return file;
}

void BM_ReferenceReadBytes(benchmark::State& st) {
  for (auto _ : st) {
    // Reference: the file's bytes into a string with no parsing, the floor beneath BM_Read.
    std::ifstream in(hourLog());
    std::stringstream ss;
    ss << in.rdbuf();
    benchmark::DoNotOptimize(ss.str());
  }
}
BENCHMARK(BM_ReferenceReadBytes)->Unit(benchmark::kMillisecond);

void BM_Describe(benchmark::State& st) {
  // Describe takes directory and file name apart; after the first call hourLog only returns the
  // cached path.
  for (auto _ : st) benchmark::DoNotOptimize(flightlog::Describe(hourLog().parent_path(), hourLog().filename().string()));
}
BENCHMARK(BM_Describe)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(flightlog::Read(hourLog()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

void BM_ReadSummariseThin(benchmark::State& st) {
  for (auto _ : st) {
    auto s = flightlog::Read(hourLog());
    // Summarise and Thin both work on the one read result, so each iteration counts the read as
    // well.
    benchmark::DoNotOptimize(flightlog::Summarise(*s));
    benchmark::DoNotOptimize(flightlog::Thin(*s, 2000));
  }
}
BENCHMARK(BM_ReadSummariseThin)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
