// Figures of the standby upload, each beside a reference in the same run:
//   optimiser   optimizePicture on a 12 MB JPEG and a 12 MB PNG: wall time,
//               peak RSS of this process and of its ffmpeg; reference: the
//               same ffmpeg reading the file itself (no pipe, nothing held).
//   upload      a 1 GB H.264 video PUT to "/api/standby/media" of an App in
//               this process: its RSS sampled every 20 ms while the body
//               streams in and the video is prepared (peak minus before).
//   remux       the standby remux command line on that video against a plain
//               `ffmpeg -i in -c copy out.mp4` of the same file.
// BENCH_VIDEO_MB sets the video size (default 1024). Each optimiser case
// runs in a fresh copy of this program so that its peak figures are its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/process.h"
#include "standby.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

bool ffmpeg(std::vector<std::string> args) {
  base::RunSpec run;
  run.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  auto r = base::runProgram(run);
  if (!r || !r->success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r ? r->err.c_str() : r.error().message().c_str());
    return false;
  }
  return true;
}

// One optimiser case, run as its own process: "optimise <file> <ext>" or
// "reference <file> <ext>".
int childCase(const std::string& mode, const std::string& file, const std::string& ext) {
  auto t0 = Clock::now();
  size_t out = 0;
  if (mode == "optimise") {
    auto data = base::readFile(file);
    if (!data) return 1;
    auto pic = control::optimizePicture(*data, ext);
    out = pic.data.size();
  } else {
    std::string o = file + ".ref." + (ext == "jpg" ? "jpg" : "png");
    std::vector<std::string> a = {"-i", file, "-vf", "scale=1920:-2"};
    if (ext == "jpg") a.insert(a.end(), {"-q:v", "3"});
    a.insert(a.end(), {"-f", "image2pipe", "-vcodec", ext == "jpg" ? "mjpeg" : "png", o});
    if (!ffmpeg(a)) return 1;
    out = fs::file_size(o);
  }
  double secs = secondsSince(t0);
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  std::printf("%.3f %ld %ld %zu\n", secs, self.ru_maxrss, kids.ru_maxrss, out);
  return 0;
}

void optimiserFigures(const std::string& self, const fs::path& dir) {
  // Noise barely compresses, so these pictures are large for their size.
  auto jpg = dir / "big.jpg", png = dir / "big.png";
  ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=3900x2800,geq=random(1)*255:random(2)*255:random(3)*255", "-frames:v", "1",
          "-q:v", "2", jpg.string()});
  ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=3200x2500,geq=r=random(1)*255:g=random(2)*255:b=random(3)*255", "-frames:v", "1",
          "-pix_fmt", "rgb24", png.string()});
  for (auto [file, ext] : {std::pair{jpg, "jpg"}, std::pair{png, "png"}}) {
    std::printf("optimiser %s: %.1f MB\n", ext, fs::file_size(file) / 1e6);
    for (const char* mode : {"optimise", "reference"}) {
      base::RunSpec run;
      run.argv = {self, mode, file.string(), ext};
      auto r = base::runProgram(run);
      double secs = 0;
      long selfKB = 0, kidKB = 0;
      size_t out = 0;
      if (!r || !r->success() || std::sscanf(r->out.c_str(), "%lf %ld %ld %zu", &secs, &selfKB, &kidKB, &out) != 4) {
        std::printf("  %-9s failed\n", mode);
        continue;
      }
      std::printf("  %-9s %6.2f s  peak RSS: this process %6.1f MB, ffmpeg %6.1f MB  (output %.1f MB)\n", mode, secs,
                  selfKB / 1024.0, kidKB / 1024.0, out / 1e6);
    }
  }
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// request sends head and then the file (when given) and answers the reply.
std::string request(int port, const std::string& head, const fs::path& file = {}) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  auto sendAll = [&](const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  sendAll(head.data(), head.size());
  if (!file.empty()) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(in, buf.data(), buf.size())) > 0)
      if (!sendAll(buf.data(), static_cast<size_t>(n))) break;
    ::close(in);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char b[4096];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) out.append(b, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

void videoFigures(const fs::path& dir) {
  long mb = std::getenv("BENCH_VIDEO_MB") ? std::atol(std::getenv("BENCH_VIDEO_MB")) : 1024;
  auto clip = dir / "clip.mp4", big = dir / "big.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30,noise=alls=40:allf=t", "-t", "4", "-c:v", "libx264", "-preset",
          "ultrafast", "-qp", "8", "-pix_fmt", "yuv420p", clip.string()});
  auto clipBytes = fs::file_size(clip);
  long loops = std::max<long>(1, static_cast<long>((mb << 20) / clipBytes)) - 1;
  ffmpeg({"-stream_loop", std::to_string(loops), "-i", clip.string(), "-c", "copy", big.string()});
  auto size = fs::file_size(big);
  std::printf("video: %.0f MB H.264 1920x1080\n", size / 1e6);

  auto cfg = base::Config::underRoot(dir / "root");
  cfg.listenAddr = "127.0.0.1:0";
  cfg.telemetryAddr = "127.0.0.1:0";
  cfg.build.profile = "release";
  base::CapturedLog log;
  auto app = std::make_unique<control::App>(cfg, log.logger());
  app->mediaTasks = false;
  if (auto s = app->startBackground(); !s) {
    std::printf("upload: could not start: %s\n", s.error().message().c_str());
    return;
  }
  fs::create_directories(cfg.dataDir);
  std::ofstream(cfg.apConfigPath()) << "AP_SSID=Bench\nAP_PSK=12345678\n";
  std::string body = R"({"name":"pilot","password":"correct horse"})";
  auto setup = request(app->port(), "POST /api/auth/setup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  auto c = setup.find("dravel_sid=");
  std::string cookie = c == std::string::npos ? "" : setup.substr(c, setup.find(';', c) - c);

  std::atomic<bool> done{false};
  long before = rssKB(), peak = before;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, rssKB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto t0 = Clock::now();
  auto answer = request(app->port(),
                        "PUT /api/standby/media HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                            "\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n",
                        big);
  double upSecs = secondsSince(t0);
  done = true;
  sampler.join();
  std::printf("upload: %s", answer.substr(0, answer.find("\r\n")).c_str());
  std::printf(" in %.2f s; RSS before %.1f MB, peak %.1f MB, growth %.1f MB\n", upSecs, before / 1024.0, peak / 1024.0,
              (peak - before) / 1024.0);
  app.reset();

  // Each command twice, in turns, so that both read a warm page cache;
  // the faster run of each counts.
  auto ours = dir / "ours.mp4", plain = dir / "plain.mp4";
  double oursSecs = 1e9, plainSecs = 1e9;
  bool ok = true;
  for (int i = 0; i < 2; i++) {
    auto t0 = Clock::now();
    ok = ffmpeg({"-i", big.string(), "-c", "copy", plain.string()}) && ok;
    plainSecs = std::min(plainSecs, secondsSince(t0));
    t0 = Clock::now();
    base::RunSpec run;
    run.argv = control::standbyRemuxArgs(big.string(), "mp4", ours.string(), "mp4");
    auto r = base::runProgram(run);
    ok = ok && r && r->success();
    oursSecs = std::min(oursSecs, secondsSince(t0));
  }
  std::printf("remux: standby command %.2f s, plain -c copy %.2f s, ratio %.2f%s\n", oursSecs, plainSecs,
              oursSecs / plainSecs, ok ? "" : " (a run failed)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) return childCase(argv[1], argv[2], argv[3]);
  char tmpl[] = "/tmp/standby_bench.XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  optimiserFigures(fs::canonical("/proc/self/exe").string(), dir);
  videoFigures(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
