// Figures of the clip request store, each beside a reference in the same
// run:
//   DurableWrite/N  reference: one durable write of a clips.json holding N
//                   requests (what every change costs at the least);
//   Add/N           Store::Add with N requests already stored;
//   ListJSON/500    reference: the request list as JSON, 500 outstanding;
//   ExportCSV/500   the cut list of 500 outstanding requests (Store::CSV);
//   ExportRoute/500 GET "/api/clips/export.csv" of a running service over
//                   loopback HTTP, 500 outstanding.
// BENCH_DIR chooses the folder the files are written in (default /var/tmp,
// a disk rather than memory, so the syncs cost what they cost).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app.h"
#include "base/files.h"
#include "clips/clips.h"
#include "httpd/testclient.h"

namespace fs = std::filesystem;

namespace {

struct Root {
  fs::path path;
  Root() {
    const char* base = getenv("BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/clips_bench.XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

clips::Clip sample(int i) {
  clips::Clip c;
  c.file = "2026-07-25_14-" + std::to_string(10 + i % 40) + "-00.mp4";
  c.inSec = 10 + i % 300;
  c.outSec = c.inSec + 7.25;
  c.requester = "Viewer " + std::to_string(i);
  c.contact = "viewer" + std::to_string(i) + "@example.org";
  c.note = "the bit where it dives, please, from the left";
  return c;
}

// filled writes n stored requests in one go and opens the store on them.
std::unique_ptr<clips::Store> filled(const fs::path& path, int n) {
  clips::json arr = clips::json::array();
  for (int i = 0; i < n; i++) {
    clips::Clip c = sample(i);
    c.id = "cbench" + std::to_string(i);
    c.status = "pending";
    c.created = "2026-07-25T14:" + std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50) + "+02:00";
    c.source = i % 2 ? "viewer" : "pilot";
    arr.push_back(clips::toJSON(c));
  }
  (void)base::writeFileDurable(path, arr.dump(2));
  return clips::Open(path);
}

void DurableWrite(benchmark::State& state) {
  Root root;
  auto s = filled(root.path / "clips.json", static_cast<int>(state.range(0)));
  std::string text = *base::readFile(root.path / "clips.json");
  for (auto _ : state) {
    auto w = base::writeFileDurable(root.path / "copy.json", text);
    if (!w) state.SkipWithError(w.error().message().c_str());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void Add(benchmark::State& state) {
  Root root;
  auto s = filled(root.path / "clips.json", static_cast<int>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    auto a = s->Add(sample(i++), "viewer");
    state.PauseTiming();
    if (!a) state.SkipWithError(a.error().message().c_str());
    else (void)s->Delete(a->id);  // back to N stored, untimed
    state.ResumeTiming();
  }
}

void ListJSON(benchmark::State& state) {
  Root root;
  auto s = filled(root.path / "clips.json", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    clips::json arr = clips::json::array();
    for (const auto& c : s->Outstanding()) arr.push_back(clips::toJSON(c));
    benchmark::DoNotOptimize(arr.dump());
  }
}

void ExportCSV(benchmark::State& state) {
  Root root;
  auto s = filled(root.path / "clips.json", static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s->CSV());
}

void ExportRoute(benchmark::State& state) {
  Root root;
  auto cfg = base::Config::underRoot(root.path);
  cfg.listenAddr = "127.0.0.1:0";
  cfg.telemetryAddr = "127.0.0.1:0";
  {
    auto s = filled(cfg.clipsPath(), static_cast<int>(state.range(0)));
  }
  base::CapturedLog log;
  auto app = std::make_unique<control::App>(cfg, log.logger());
  app->mediaTasks = false;
  if (auto st = app->startBackground(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  // The owner's session.
  std::ofstream(app->cfg.apConfigPath()) << "AP_SSID=Bench\nAP_PSK=12345678\n";
  auto setup = httpd::testing::request(app->port(), "POST", "/api/auth/setup", "Content-Type: application/json\r\n",
                                       "{\"name\":\"pilot\",\"password\":\"correct horse\"}");
  std::string cookie = setup ? setup->header("set-cookie") : "";
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  for (auto _ : state) {
    auto a = httpd::testing::request(app->port(), "GET", "/api/clips/export.csv", cookie);
    if (!a || a->status != 200) state.SkipWithError("export.csv did not answer 200");
  }
}

}  // namespace

BENCHMARK(DurableWrite)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(Add)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListJSON)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportCSV)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(ExportRoute)->Arg(500)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
