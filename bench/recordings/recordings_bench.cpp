// Figures of the recordings code, each beside a reference in the same run:
//   DirScan        reference: a bare scan (readdir + stat) of a captures
//                  directory holding 2,000 recordings;
//   ListRoute      the recordings route answering that directory as JSON;
//   StatusPass     one status pass (gather) with those 2,000 recordings,
//                  and StatusPassEmpty with none;
//   CopyFile       reference: a plain read/write copy of a fragmented
//                  recording, in seconds per GB;
//   Finalize       the finaliser's faststart rewrite of the same recording,
//                  in seconds per GB.
// BENCH_FINALIZE_MB sets the size of that recording (default 256).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app.h"
#include "base/process.h"
#include "recordings.h"
#include "status.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both the number of files made and the count DirScan must find.
constexpr int kRecordings = 2000;

struct Root {
  fs::path path;
  Root() {
    char tmpl[] = "/tmp/recordings_bench.XXXXXX";
    // mkdtemp fills in the XXXXXX in the buffer; the destructor removes the tree, with errors held
    // in ec rather than thrown.
    path = mkdtemp(tmpl);
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::unique_ptr<control::App> makeApp(const fs::path& root, int recordings) {
  auto cfg = base::Config::underRoot(root);
  fs::create_directories(cfg.capturesDir());
  // Times start thirty days back; i * 60 spaces them one minute apart, so i = 1999 lands 1,999
  // minutes later.
  auto t0 = base::WallClock::now() - std::chrono::hours(24 * 30);
  for (int i = 0; i < recordings; i++) {
    char name[64];
    // %06d makes each name unique by index, 000000 to 001999.
    snprintf(name, sizeof name, "dravel-20261212-%06d-000000.mp4", i);
    fs::path p = cfg.capturesDir() / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ftruncate sets a size without writing data, 1,000,000 + i bytes so every size differs; a
    // failure aborts.
    if (::ftruncate(fd, 1'000'000 + i) != 0) std::abort();
    auto t = base::WallClock::to_time_t(t0) + i * 60;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ::futimens(fd, ts);
    ::close(fd);
  }
  auto app = std::make_unique<control::App>(cfg, base::Logger([](std::string_view) {}));
  control::hookRecordingStatus(*app);
  return app;
}

struct Captures {
  Root root;
  std::unique_ptr<control::App> app;
  // root is declared before app, so it is built first and root.path exists when makeApp runs.
  explicit Captures(int n) : app(makeApp(root.path, n)) {}
};

// Function-local statics: each directory is made on first use, shared by every benchmark after it
// and removed at exit.
Captures& full() {
  static Captures c(kRecordings);
  return c;
}
Captures& none() {
  static Captures c(0);
  return c;
}

void DirScan(benchmark::State& state) {
  auto dir = full().app->cfg.capturesDir();
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    long long n = 0, total = 0;
    // readdir also yields "." and ".."; S_ISREG drops them, and fstatat against dirfd stats each
    // name without building a path.
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
        n++;
        total += st.st_size;
      }
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
    // Checked every iteration: exactly kRecordings regular files must be seen.
    if (n != kRecordings) state.SkipWithError("wrong count");
  }
}
BENCHMARK(DirScan)->Unit(benchmark::kMicrosecond);

void ListRoute(benchmark::State& state) {
  auto& app = *full().app;
  size_t bytes = 0;
  for (auto _ : state) {
    httpd::Request req;
    req.method = "GET";
    req.path = "/api/recordings";
    httpd::Response res;
    // The handler is called directly with no socket, so the figure is the route's own work.
    control::hRecordings(app, req, res);
    bytes = res.body().size();
    benchmark::DoNotOptimize(bytes);
  }
  // Reports the size of the last answer.
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ListRoute)->Unit(benchmark::kMicrosecond);

void statusPass(benchmark::State& state, control::App& app) {
  control::GatherState st;
  // The first pass fills the slow caches (service states); the timed
  // passes read them as the loop does between refreshes.
  (void)control::gather(app, st, base::WallClock::now(), base::MonoClock::now());
  // The monotonic time stays fixed across timed passes while the wall time moves, so no timed pass
  // crosses a refresh.
  auto mono = base::MonoClock::now();
  for (auto _ : state) {
    auto s = control::gather(app, st, base::WallClock::now(), mono);
    benchmark::DoNotOptimize(s);
  }
}
void StatusPass(benchmark::State& state) { statusPass(state, *full().app); }
void StatusPassEmpty(benchmark::State& state) { statusPass(state, *none().app); }
BENCHMARK(StatusPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(StatusPassEmpty)->Unit(benchmark::kMicrosecond);

// A fragmented recording of about BENCH_FINALIZE_MB megabytes, made once.
struct BigRecording {
  Root root;
  fs::path path;
  BigRecording() {
    // atol gives 0 for a non-number; the max below then still makes one loop.
    long mb = std::getenv("BENCH_FINALIZE_MB") ? std::atol(std::getenv("BENCH_FINALIZE_MB")) : 256;
    fs::path clip = root.path / "clip.mp4";
    path = root.path / "source.mp4";
    // Ten seconds of noise at 20 Mbit/s (about 25 MB), looped to the size.
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "nullsrc=s=1280x720:r=30,geq=random(1)*255:128:128",
         "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "20M", "-g", "30", "-pix_fmt", "yuv420p",
         clip.string()});
    // loops is the wanted MB over the clip's whole MB: 256 MB over a 25 MB clip gives 10, and
    // -stream_loop takes loops - 1 extra plays.
    long loops = std::max(1L, mb / static_cast<long>(fs::file_size(clip) / 1'000'000));
    run({"ffmpeg", "-y", "-loglevel", "error", "-stream_loop", std::to_string(loops - 1), "-i", clip.string(), "-c",
         "copy", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", path.string()});
    // The fragment flags above must yield a fragmented file; otherwise the process aborts.
    if (!control::isFragmented(path)) std::abort();
  }
  // Any launch failure or unsuccessful exit aborts, printing ffmpeg's error text or the launch
  // error.
  static void run(std::vector<std::string> argv) {
    base::RunSpec runSpec;
    runSpec.argv = std::move(argv);
    auto r = base::runProgram(runSpec);
    if (!r || !r->success()) {
      fprintf(stderr, "ffmpeg failed: %s\n", r ? r->err.c_str() : r.error().message().c_str());
      std::abort();
    }
  }
};

BigRecording& big() {
  static BigRecording b;
  return b;
}

void copyPlain(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // 1 MiB reads until end of file or a read error; a short write aborts, and fsync makes the copy
  // include flushing to disk.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    if (::write(out, buf.data(), static_cast<size_t>(n)) != n) std::abort();
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
}

// E.g. 0.5 s over 256,000,000 bytes gives 1.953 s per GB.
void secondsPerGB(benchmark::State& state, double seconds, double bytes) {
  state.counters["s_per_GB"] = seconds / (bytes / 1e9);
  state.counters["MB"] = bytes / 1e6;
}

void CopyFile(benchmark::State& state) {
  auto& b = big();
  fs::path dst = b.root.path / "copy.mp4";
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    copyPlain(b.path, dst);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Mean seconds per iteration over the source file's size.
  secondsPerGB(state, secs / static_cast<double>(state.iterations()), static_cast<double>(fs::file_size(b.path)));
}
// Fixed at three iterations, each copying the whole recording.
BENCHMARK(CopyFile)->Iterations(3)->Unit(benchmark::kMillisecond);

void Finalize(benchmark::State& state) {
  auto& b = big();
  fs::path dir = b.root.path / "captures";
  fs::create_directories(dir);
  double secs = 0;
  for (auto _ : state) {
    // The copy is untimed, so every pass starts again from the fragmented source.
    state.PauseTiming();
    copyPlain(b.path, dir / "rec.mp4");
    state.ResumeTiming();
    control::FinalizeOptions o;
    o.dir = dir;
    o.logf = base::Logger([](std::string_view) {});
    // now is an hour past real time, later than the copy's own timestamps.
    o.now = base::WallClock::now() + 1h;
    // Reports 2^50 bytes in both fields, so free space never limits the pass.
    o.freeSpace = [](const fs::path&) { return std::optional<control::FsBytes>(control::FsBytes{1ull << 50, 1ull << 50}); };
    // Only finalizePass is timed here; this stopwatch feeds secondsPerGB.
    auto t0 = std::chrono::steady_clock::now();
    auto done = control::finalizePass(o);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Exactly one file must come back finalised.
    if (done.size() != 1) state.SkipWithError("not finalised");
  }
  secondsPerGB(state, secs / static_cast<double>(state.iterations()), static_cast<double>(fs::file_size(b.path)));
}
BENCHMARK(Finalize)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
