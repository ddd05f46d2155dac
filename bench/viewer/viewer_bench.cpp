// Figures of the viewer library, each beside a reference in the same run;
// the /0 figures are over whole recordings (index first), the /1 figures
// over fragmented ones as the media server writes them (a fragment a
// second):
//   DirStat/k        reference: readdir + stat of a captures directory
//                    holding 100 recordings of 10 s (ffmpeg-made);
//   HeaderReads/k    reference: readdir + stat + the header duration read
//                    (mp4Duration) of each of the 100;
//   ProbeOne/k       reference: one ffprobe of one of those recordings;
//   ListCold/k       the viewer listing (viewerRecordings) of the 100 with an
//                    empty duration cache and no duration index;
//   ListWarm         the same listing with every duration cached;
//   RouteWarm        "/api/viewer/recordings" answered as JSON, cached;
//   GrabShell/at     reference: the same ffmpeg seek-and-grab command line
//                    run through popen, at the start, middle and end of a
//                    10-minute 720p30 recording with a 1 s GOP;
//   ExtractStill/at  extractStill at those moments;
//   ProbeHourCold/k  reference: one ffprobe of a one-hour fragmented
//                    recording as the media server writes it (a fragment a
//                    second, no index at the end, 1, 5 or 12 MB of media a
//                    second for k = 0, 1, 2), its pages dropped from the
//                    cache first;
//   ListHourFirst/k  the first viewer listing of 100 such recordings: no
//                    duration index, an empty cache, every file's pages
//                    dropped first;
//   ListHourLater/k  a later listing by the same service (durations in
//                    memory);
//   ListHourCold/k   the listing after a restart: the duration index on
//                    disk, an empty cache, the pages of every file and of
//                    the index dropped first.
// Each listing reports bytes_per_rec (bytes its thread read through read
// calls, over the 100 recordings), cpu_ms_per_rec (its thread's CPU time
// over the 100) and vs_probe (its time over the cold ffprobe of one
// recording at the same fragment size); the ffprobe reports its own CPU
// time as cpu_ms.
// The cold listing is meant to stay within 10x of HeaderReads; later and
// cold listings after the first within 0.2x of one cold ffprobe.
// The one-hour recordings keep their media data as holes (sparse files):
// 100 of them take 360 GB to 4.3 TB of file length but a few hundred MB of
// disk, and one set is on disk at a time; they are removed at the end.
// Pages are dropped through /proc/sys/vm/drop_caches when this runs as
// root, and per file with posix_fadvise(POSIX_FADV_DONTNEED) always.
// The 10-minute recording is made once (about a minute) and kept in
// VIEWER_BENCH_CACHE (build/bench/viewer/cache) between runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app.h"
#include "base/process.h"
#include "clipbundle.h"
#include "mp4boxes_testing.h"
#include "mp4duration.h"
#include "viewerlibrary.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kRecordings = 100;
constexpr double kLongSeconds = 600;

void run(std::vector<std::string> argv) {
  base::RunSpec cmd;
  cmd.argv = std::move(argv);
  auto r = base::runProgram(cmd);
  if (!r || !r->success()) {
    fprintf(stderr, "%s failed: %s\n", cmd.argv[0].c_str(), r ? r->err.c_str() : r.error().message().c_str());
    std::abort();
  }
}

struct Root {
  fs::path path;
  Root() {
    char tmpl[] = "/tmp/viewer_bench.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A captures directory with 100 recordings of 10 s (one ffmpeg-made clip
// copied under 100 names, a minute apart), and a service App over it.
// fragmented: the clip is written as fragments, one a second.
struct Library {
  Root root;
  std::unique_ptr<control::App> app;
  explicit Library(bool fragmented) {
    auto cfg = base::Config::underRoot(root.path);
    fs::create_directories(cfg.capturesDir());
    fs::path clip = root.path / "clip.mp4";
    std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=30",
                                     "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p"};
    if (fragmented) argv.insert(argv.end(), {"-movflags", "frag_keyframe+empty_moov+default_base_moof"});
    argv.push_back(clip.string());
    run(argv);
    auto t0 = base::WallClock::to_time_t(base::WallClock::now()) - 24 * 3600;
    for (int i = 0; i < kRecordings; i++) {
      char name[64];
      snprintf(name, sizeof name, "dravel-20260101-%06d.mp4", i);
      fs::path p = cfg.capturesDir() / name;
      fs::copy_file(clip, p);
      time_t t = t0 + i * 60;
      struct timespec ts[2] = {{t, 0}, {t, 0}};
      if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) std::abort();
    }
    app = std::make_unique<control::App>(cfg, base::Logger([](std::string_view) {}));
  }
};

Library& library(int fragmented = 0) {
  static Library plain(false), frag(true);
  return fragmented ? frag : plain;
}

void DirStat(benchmark::State& state) {
  auto dir = library(static_cast<int>(state.range(0))).app->cfg.capturesDir();
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) n++;
    }
    ::closedir(d);
    if (n != kRecordings) state.SkipWithError("wrong count");
  }
}
BENCHMARK(DirStat)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void HeaderReads(benchmark::State& state) {
  auto dir = library(static_cast<int>(state.range(0))).app->cfg.capturesDir();
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      auto s = control::mp4Duration(dir / e->d_name);
      if (s && *s > 9.9) n++;
    }
    ::closedir(d);
    if (n != kRecordings) state.SkipWithError("wrong durations");
  }
}
BENCHMARK(HeaderReads)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void ProbeOne(benchmark::State& state) {
  fs::path one = library(static_cast<int>(state.range(0))).app->cfg.capturesDir() / "dravel-20260101-000000.mp4";
  for (auto _ : state) {
    auto info = control::ffprobeVideoWithin(one, 15s);
    if (!info) state.SkipWithError("no probe");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(ProbeOne)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void checkList(benchmark::State& state, const std::vector<control::ViewerRecording>& list) {
  if (list.size() != kRecordings || list.front().seconds < 9.9 || list.back().seconds < 9.9)
    state.SkipWithError("wrong listing");
}

// forget makes the service start without durations: no index, an empty
// cache.
void forget(control::App& app) {
  fs::remove(app.cfg.dataDir / control::kDurationIndexName);
  app.durationCache = control::newDurationCache();
}

void ListCold(benchmark::State& state) {
  auto& app = *library(static_cast<int>(state.range(0))).app;
  for (auto _ : state) {
    state.PauseTiming();
    forget(app);
    state.ResumeTiming();
    auto list = control::viewerRecordings(app, false);
    checkList(state, list);
  }
}
BENCHMARK(ListCold)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ListWarm(benchmark::State& state) {
  auto& app = *library().app;
  forget(app);
  (void)control::viewerRecordings(app, false);
  for (auto _ : state) {
    auto list = control::viewerRecordings(app, false);
    checkList(state, list);
  }
}
BENCHMARK(ListWarm)->Unit(benchmark::kMicrosecond);

void RouteWarm(benchmark::State& state) {
  auto& app = *library().app;
  forget(app);
  (void)control::viewerRecordings(app, false);
  size_t bytes = 0;
  for (auto _ : state) {
    httpd::Request req;
    req.method = "GET";
    req.path = "/api/viewer/recordings";
    httpd::Response res;
    control::hViewerRecordings(app, req, res);
    bytes = res.body().size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(RouteWarm)->Unit(benchmark::kMicrosecond);

// The 10-minute 720p30 recording with a keyframe every 30 frames, made once
// through a part file so an interrupted run leaves nothing half-written.
fs::path longRecording() {
  static fs::path path = [] {
    fs::path dir = VIEWER_BENCH_CACHE;
    fs::path p = dir / "long-720p30-gop30.mp4";
    if (fs::exists(p)) return p;
    fs::create_directories(dir);
    fs::path part = dir / "long-720p30-gop30.part.mp4";
    fprintf(stderr, "making %s (once)\n", p.c_str());
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30", "-t",
         std::to_string(static_cast<int>(kLongSeconds)), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
         "-keyint_min", "30", "-sc_threshold", "0", "-b:v", "4M", "-pix_fmt", "yuv420p", part.string()});
    fs::rename(part, p);
    return p;
  }();
  return path;
}

// The moments: the start, the middle and one second before the end.
double moment(int which) { return which == 0 ? 0 : which == 1 ? kLongSeconds / 2 : kLongSeconds - 1; }

void GrabShell(benchmark::State& state) {
  char cmd[1024];
  snprintf(cmd, sizeof cmd,
           "ffmpeg -y -loglevel error -ss %.3f -i '%s' -frames:v 1 -q:v 2 -f image2pipe -vcodec mjpeg pipe:1",
           moment(static_cast<int>(state.range(0))), longRecording().c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    FILE* f = ::popen(cmd, "r");
    char buf[65536];
    bytes = 0;
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes += n;
    if (::pclose(f) != 0 || bytes == 0) state.SkipWithError("no frame");
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(GrabShell)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void ExtractStill(benchmark::State& state) {
  double t = moment(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = control::extractStill([] { return false; }, longRecording(), t);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().message().c_str());
      break;
    }
    bytes = jpeg->size();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ExtractStill)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The one-hour recording: 10 s of a small still picture, looped by ffmpeg
// (stream copy) into one hour of fragments, one a second, without an
// index; then every media data box is grown to 1, 5 or 12 MB with a hole
// after its samples (writeSpread), so fragment headers lie as far apart as
// in a real recording at 8, 40 or 96 Mbit/s.

// The media bytes a fragment of each fixture, by benchmark argument.
constexpr uint32_t kMediaPerSecond[] = {1'000'000, 5'000'000, 12'000'000};

std::string readAll(const fs::path& p) {
  std::string out;
  FILE* f = ::fopen(p.c_str(), "rb");
  if (!f) std::abort();
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::fclose(f);
  return out;
}

void dropPages(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// dropAllPages drops the whole page cache when this may (as root).
bool dropAllPages() {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return ok;
}

// bytesReadHere is what this thread has read through read calls so far.
uint64_t bytesReadHere() {
  FILE* f = ::fopen("/proc/thread-self/io", "r");
  if (!f) return 0;
  char key[64];
  unsigned long long v = 0, rchar = 0;
  while (fscanf(f, "%63s %llu", key, &v) == 2)
    if (std::string(key) == "rchar:") rchar = v;
  ::fclose(f);
  return rchar;
}

// cpuSecondsHere is the CPU time this thread has used so far.
double cpuSecondsHere() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// childCpuSeconds is the CPU time of the child processes waited for so far.
double childCpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct HourLibrary {
  Root root;
  std::unique_ptr<control::App> app;
  std::vector<fs::path> files;
  explicit HourLibrary(uint32_t mediaPerSecond) {
    auto cfg = base::Config::underRoot(root.path);
    fs::create_directories(cfg.capturesDir());
    fs::path clip = root.path / "clip.mp4", hour = root.path / "hour.mp4";
    run({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=gray:s=160x90:r=30", "-t", "10", "-c:v",
         "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", clip.string()});
    run({"ffmpeg", "-y", "-loglevel", "error", "-stream_loop", "359", "-i", clip.string(), "-c", "copy", "-movflags",
         "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", hour.string()});
    const std::string data = readAll(hour);
    auto t0 = base::WallClock::to_time_t(base::WallClock::now()) - 200 * 3600;
    for (int i = 0; i < kRecordings; i++) {
      char name[64];
      snprintf(name, sizeof name, "dravel-20260101-%06d.mp4", i);
      fs::path p = cfg.capturesDir() / name;
      if (!control::testing::writeSpread(data, p, mediaPerSecond)) std::abort();
      time_t t = t0 + i * 3600;
      struct timespec ts[2] = {{t, 0}, {t, 0}};
      if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) std::abort();
      files.push_back(p);
    }
    app = std::make_unique<control::App>(cfg, base::Logger([](std::string_view) {}));
  }
  void dropAll() {
    dropAllPages();
    for (const auto& f : files) dropPages(f);
    dropPages(app->cfg.dataDir / control::kDurationIndexName);
  }
};

// One fixture at a time: the one asked for is made, any other removed, so
// the disk holds a single set of 100 recordings; the last is removed when
// the program ends.
std::unique_ptr<HourLibrary> hourLib;
HourLibrary& hourLibrary(int which) {
  static int made = -1;
  if (made != which) {
    hourLib.reset();
    hourLib = std::make_unique<HourLibrary>(kMediaPerSecond[which]);
    made = which;
  }
  return *hourLib;
}

// The cold ffprobe's time at each fragment size, the reference of the
// listings after it.
double probeSeconds[3] = {0, 0, 0};

void ProbeHourCold(benchmark::State& state) {
  auto& lib = hourLibrary(static_cast<int>(state.range(0)));
  double seconds = 0, took = 0, cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    lib.dropAll();
    const double cpu0 = childCpuSeconds();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto info = control::ffprobeVideoWithin(lib.files.front(), 120s);
    took += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += childCpuSeconds() - cpu0;
    if (!info) state.SkipWithError("no probe");
    else seconds = info->DurationMs / 1000;
  }
  probeSeconds[state.range(0)] = took / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
  state.counters["seconds"] = seconds;
  state.counters["fragment_MB"] = kMediaPerSecond[state.range(0)] / 1e6;
}

// How a listing of the hour library is prepared before it is timed.
enum class Before { Nothing, Measured, Restart };

void listHour(benchmark::State& state, Before before) {
  const int which = static_cast<int>(state.range(0));
  auto& lib = hourLibrary(which);
  auto& app = *lib.app;
  if (before != Before::Nothing) {
    forget(app);
    (void)control::viewerRecordings(app, false);
  }
  double seconds = 0, took = 0, cpu = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (before == Before::Nothing) forget(app);
    if (before == Before::Restart) app.durationCache = control::newDurationCache();
    if (before != Before::Measured) lib.dropAll();
    const uint64_t read0 = bytesReadHere();
    const double cpu0 = cpuSecondsHere();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto list = control::viewerRecordings(app, false);
    took += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpuSecondsHere() - cpu0;
    bytes += bytesReadHere() - read0;
    if (list.size() != kRecordings || list.front().seconds < 3599 || list.back().seconds < 3599)
      state.SkipWithError("wrong listing");
    else seconds = list.front().seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["seconds"] = seconds;
  state.counters["fragment_MB"] = kMediaPerSecond[which] / 1e6;
  state.counters["bytes_per_rec"] = static_cast<double>(bytes) / n / kRecordings;
  state.counters["cpu_ms_per_rec"] = cpu * 1e3 / n / kRecordings;
  if (probeSeconds[which] > 0) state.counters["vs_probe"] = took / n / probeSeconds[which];
}

void ListHourFirst(benchmark::State& state) { listHour(state, Before::Nothing); }
void ListHourLater(benchmark::State& state) { listHour(state, Before::Measured); }
void ListHourCold(benchmark::State& state) { listHour(state, Before::Restart); }

// Each fixture's cold ffprobe and its listings side by side, one fixture
// after the other.
void HourCold(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); }
BENCHMARK(ProbeHourCold)->Apply(HourCold)->Arg(0);
BENCHMARK(ListHourFirst)->Apply(HourCold)->Arg(0);
BENCHMARK(ListHourLater)->Apply(HourCold)->Arg(0);
BENCHMARK(ListHourCold)->Apply(HourCold)->Arg(0);
BENCHMARK(ProbeHourCold)->Apply(HourCold)->Arg(1);
BENCHMARK(ListHourFirst)->Apply(HourCold)->Arg(1);
BENCHMARK(ListHourLater)->Apply(HourCold)->Arg(1);
BENCHMARK(ListHourCold)->Apply(HourCold)->Arg(1);
BENCHMARK(ProbeHourCold)->Apply(HourCold)->Arg(2);
BENCHMARK(ListHourFirst)->Apply(HourCold)->Arg(2);
BENCHMARK(ListHourLater)->Apply(HourCold)->Arg(2);
BENCHMARK(ListHourCold)->Apply(HourCold)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  hourLib.reset();  // the one-hour recordings go with their directory
  return 0;
}
