// Compressed run of the rolling buffer: ten minutes of feed in about one.
// The feed is read at ten times real speed and the buffer runs on a clock
// scaled the same way (anchoring, sweeps, back-off). Three runs:
//   full       the real filesystem probe of a memory drive (full budget)
//   small      a replaced probe that offers a 100 MB drive (90 MB budget)
//   small-old  the same small budget with a segment list as long as the
//              name cycle (151 rows, 151 names), to show what it costs
// and one reference: a bare stream copy of the same content to nothing.
// Figures: held seconds against the 600 s target, bytes against the budget,
// ffmpeg CPU per content minute against the reference, the process's RSS,
// and how often the newest segment named in the list was missing.
//
// The small-budget runs last twice as long: ffmpeg reuses its 151 file
// names only after 604 s of content, and what the list length costs shows
// from then on.
//
// Usage: rollbuffer_bench [content-seconds (600)] [speed (10)] [runs: all|full|small|small-old]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/process.h"
#include "rollbuffer/rollbuffer.h"
#ifdef ROLLBUFFER_BENCH_STANDIN
#include "standin.h"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class ScaledClock : public base::Clock {
 public:
  explicit ScaledClock(double speed) : speed_(speed), wall0_(base::WallClock::now()), mono0_(base::MonoClock::now()) {}
  base::WallTime now() const override {
    auto real = base::MonoClock::now() - mono0_;
    return wall0_ + std::chrono::duration_cast<base::WallClock::duration>(real * speed_);
  }

 private:
  double speed_;
  base::WallTime wall0_;
  base::MonoTime mono0_;
};

double childCpuSec() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long procStatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

int64_t dirBytes(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) total += static_cast<int64_t>(it->file_size(sec));
  }
  return total;
}

struct Figures {
  std::string name;
  double contentSec = 0, realSec = 0;
  rollbuffer::Status last;
  int64_t peakDirBytes = 0;
  int64_t maxHeld = 0;
  int samples = 0, listed = 0, newestMissing = 0;
  double cpuSec = 0;
  long rssKb = 0;
};

// Feed is where the buffer reads from: the stand-in ffmpeg on PATH reading
// the clip itself, or, with the stand-in media server built in, an RTSP
// path that a publisher feeds with the clip.
struct Feed {
  std::string source = "rtsp://127.0.0.1:8554/dravel";
  std::function<void()> start = [] {};
  std::function<void()> stop = [] {};
};

Figures runBuffer(const std::string& name, const fs::path& dir, double contentSec, double speed,
                  std::optional<int64_t> fakeTotal, rollbuffer::geometry geom, Feed& feed) {
  Figures fig;
  fig.name = name;
  fig.contentSec = contentSec;
  fs::remove_all(dir);
  ScaledClock clock(speed);
  rollbuffer::Options opts;
  opts.clock = &clock;
  opts.speed = speed;
  opts.geom = geom;
  if (fakeTotal)
    opts.probe = [t = *fakeTotal](const fs::path&) -> base::Result<rollbuffer::FsInfo> {
      return rollbuffer::FsInfo{true, t};
    };
  feed.start();
  double cpu0 = childCpuSec();
  auto t0 = std::chrono::steady_clock::now();
  {
    rollbuffer::Supervisor sup(feed.source, {{"ram", dir}}, base::Logger(nullptr), opts);
    sup.Reconcile({true, "ram"});
    auto end = t0 + std::chrono::duration<double>(contentSec / speed);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      ++fig.samples;
      fig.peakDirBytes = std::max(fig.peakDirBytes, dirBytes(dir));
      auto st = sup.Status();
      fig.maxHeld = std::max(fig.maxHeld, st.heldSec);
      std::ifstream f(dir / "index.csv");
      if (!f) continue;
      auto entries = rollbuffer::ParseSegmentList(f);
      if (!entries || entries->empty()) continue;
      const rollbuffer::Entry* newest = &entries->front();
      for (const auto& e : *entries)
        if (e.End > newest->End) newest = &e;
      ++fig.listed;
      std::error_code ec;
      auto size = fs::file_size(dir / newest->Name, ec);
      if (ec || size == 0) ++fig.newestMissing;
    }
    fig.last = sup.Status();
    fig.rssKb = procStatusKb("VmHWM:");
  }  // stops the writer and reaps its ffmpeg
  fig.realSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fig.cpuSec = childCpuSec() - cpu0;
  feed.stop();
  fs::remove_all(dir);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  double contentSec = argc > 1 ? std::atof(argv[1]) : 600;
  double speed = argc > 2 ? std::atof(argv[2]) : 10;
  std::string which = argc > 3 ? argv[3] : "all";

  char tmpl[] = "/tmp/rollbuffer_bench.XXXXXX";
  fs::path ctl = mkdtemp(tmpl);
  fs::path shm = "/dev/shm";
  fs::path dir = (fs::exists(shm) ? shm : ctl) / ("rollbuffer_bench." + std::to_string(getpid()));

  // A 30 s 720p clip at about the rate the budget assumes (6.66 Mbit/s),
  // video only as the goggles send it, a key frame every second; it is
  // played in a loop.
  std::cerr << "making the feed clip...\n";
  base::RunSpec clip;
  clip.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               "testsrc2=size=1280x720:rate=30", "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M", "-maxrate", "6.5M",
               "-bufsize", "6M", "-g", "30", "-pix_fmt", "yuv420p", "-f", "mpegts", (ctl / "clip.ts").string()};
  auto made = base::runProgram(clip);
  if (!made || !made->success()) {
    std::cerr << "could not make the clip: " << (made ? made->err : made.error().message()) << "\n";
    return 1;
  }
  Feed feed;
#ifdef ROLLBUFFER_BENCH_STANDIN
  // The clip is published to the stand-in media server at the run's speed;
  // the buffer reads it over RTSP as it does on the device.
  mediastandin::Options mo;
  mo.capturesDir = ctl / "captures";
  auto media = mediastandin::StandIn::start(mo);
  if (!media) {
    std::cerr << "could not start the stand-in media server: " << media.error().message() << "\n";
    return 1;
  }
  feed.source = (*media)->rtspURL("dravel");
  std::optional<base::Child> publisher;
  feed.start = [&] {
    auto p = base::Child::start({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-readrate",
                                 fmt::format("{}", speed), "-stream_loop", "-1", "-i", (ctl / "clip.ts").string(),
                                 "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp", feed.source},
                                base::Child::Options{false, false, false, std::nullopt, {}});
    if (!p) {
      std::cerr << "could not start the publisher: " << p.error().message() << "\n";
      std::exit(1);
    }
    publisher.emplace(std::move(*p));
    if (!(*media)->waitReady("dravel", true, 30s)) {
      std::cerr << "the publisher did not come up\n";
      std::exit(1);
    }
  };
  feed.stop = [&] { publisher.reset(); };
  fmt::print("feed: clip published to the stand-in media server at {}x, read over RTSP\n", speed);
#else
  std::ofstream(ctl / "rate") << speed;
  std::string path = std::string(ROLLBUFFER_STANDIN_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  setenv("ROLLBUFFER_FEED_CTL", ctl.c_str(), 1);
  fmt::print("feed: clip read by the recorder itself at {}x (no stand-in media server in this build)\n", speed);
#endif

  // Reference: the same content copied to nothing by one ffmpeg, unthrottled.
  double cpu0 = childCpuSec();
  base::RunSpec ref;
  ref.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-stream_loop", "-1",
              "-i", (ctl / "clip.ts").string(), "-t", fmt::format("{}", contentSec), "-c", "copy", "-f", "null", "-"};
  auto refRun = base::runProgram(ref);
  double refCpu = childCpuSec() - cpu0;
  if (!refRun || !refRun->success()) {
    std::cerr << "reference run failed\n";
    return 1;
  }
  double contentMin = contentSec / 60;
  fmt::print("reference: stream copy to null, {:.3f} s CPU per content minute\n\n", refCpu / contentMin);

  std::vector<Figures> all;
  if (which == "all" || which == "full") all.push_back(runBuffer("full", dir, contentSec, speed, std::nullopt, {}, feed));
  if (which == "all" || which == "small")
    all.push_back(runBuffer("small", dir, 2 * contentSec, speed, 100'000'000, {}, feed));
  if (which == "all" || which == "small-old")
    all.push_back(runBuffer("small-old", dir, 2 * contentSec, speed, 100'000'000, rollbuffer::geometry{151, 151, 4s}, feed));

  for (const auto& f : all) {
    double cpuPerMin = f.cpuSec / (f.contentSec / 60);
    fmt::print("run {}: {:.0f} s of content in {:.1f} s\n", f.name, f.contentSec, f.realSec);
    fmt::print("  state {} ({}), restarts {}, gaps {}\n", f.last.state, f.last.note, f.last.restarts, f.last.gaps);
    fmt::print("  held {} s (max {} s) = {:.3f} of the {} s target\n", f.last.heldSec, f.maxHeld,
               double(f.last.heldSec) / f.last.targetSec, f.last.targetSec);
    fmt::print("  bytes {} of budget {} = {:.3f}; peak on disk {} = {:.3f} of budget\n", f.last.bytes,
               f.last.budgetBytes, double(f.last.bytes) / f.last.budgetBytes, f.peakDirBytes,
               double(f.peakDirBytes) / f.last.budgetBytes);
    fmt::print("  ffmpeg CPU {:.3f} s per content minute = {:.2f} x reference\n", cpuPerMin,
               refCpu > 0 ? cpuPerMin / (refCpu / contentMin) : 0.0);
    fmt::print("  process peak RSS {} KiB\n", f.rssKb);
    fmt::print("  newest listed segment missing in {} of {} samples\n\n", f.newestMissing, f.listed);
  }
  fs::remove_all(ctl);
  return 0;
}
