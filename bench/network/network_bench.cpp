// The QR route's drawing and the status pass with the access-point,
// reachability and power sections, each beside a reference in the same run:
//
//   build/bench/network/network_bench
//
// BM_QRSVG200 draws one 200-byte address (version 10, eight masks scored);
// BM_QROneMask200 builds the same symbol with one mask and no SVG, the floor
// of any encoder of it. BM_StatusPass/with is one status pass with the power
// and reachability sections wired as the service wires them;
// BM_StatusPass/without is the same pass with those two sections unset, as
// before they existed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "app.h"
#include "powerhttp.h"
#include "qr.h"
#include "reachstatus.h"
#include "status.h"

namespace {

std::string address200() {
  std::string a = "http://192.168.4.1/watch/";
  while (a.size() < 200) a += "abcdefghij";
  return a.substr(0, 200);
}

void BM_QRSVG200(benchmark::State& state) {
  const std::string a = address200();
  for (auto _ : state) benchmark::DoNotOptimize(control::qrSVG(a));
}
BENCHMARK(BM_QRSVG200);

void BM_QROneMask200(benchmark::State& state) {
  const std::string a = address200();
  for (auto _ : state) benchmark::DoNotOptimize(control::qrEncodeMask(a, 0));
}
BENCHMARK(BM_QROneMask200);

void BM_StatusPass(benchmark::State& state) {
  char tmpl[] = "/tmp/network_bench.XXXXXX";
  std::filesystem::path root = mkdtemp(tmpl);
  auto cfg = base::Config::underRoot(root);
  {
    control::App app(cfg, base::Logger([](std::string_view) {}));
    if (state.range(0)) {
      control::wirePower(app);
      control::wireReach(app);
    }
    control::GatherState st;
    for (auto _ : state) {
      // Every pass reads the sections afresh (no 2 s reach cache).
      st.reachAt.reset();
      benchmark::DoNotOptimize(control::gather(app, st, base::WallClock::now(), base::MonoClock::now()));
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_StatusPass)->ArgName("with")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
