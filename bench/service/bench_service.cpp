// Service-level figures of dravel-control, each beside a reference taken in
// the same run:
//   gather     one status pass with N recordings in the captures directory,
//              beside a bare scan of the same directory;
//   events     CPU per client-second and RSS growth per client with 200
//              event-stream clients open, beside the idle service;
//   telemetry  the service's CPU while 200 CRSF datagrams a second arrive,
//              beside the idle service;
//   offline    how long after a radio's last datagram the status reads the
//              link offline, over several stops, beside the link's time-out;
//   churn      the service's RSS and the allocator's bytes in use, once a
//              minute, while a child process opens and closes connections
//              from many loopback addresses (status, events, snapshot,
//              unlock guesses, guest cookies, the web app, half headers),
//              and after malloc_trim: growth that is in use is held by the
//              service, growth that trim returns is the allocator's.
//
//   bench_service [gather|events|telemetry|offline|churn|all] [seconds=60] [leave]
// ("offline" takes a number of stops instead of seconds; "leave" ends churn
// without tearing the service down, for a heap profiler's list of what was
// still held.)
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <random>
#include <memory>
#include <thread>

#include "app.h"
#include "httpd/testclient.h"
#include "status.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Svc {
  fs::path root;
  std::unique_ptr<control::App> app;
  Svc() {
    char tmpl[] = "/tmp/bench_service.XXXXXX";
    root = mkdtemp(tmpl);
    auto cfg = base::Config::underRoot(root);
    cfg.listenAddr = "127.0.0.1:0";
    cfg.telemetryAddr = "127.0.0.1:0";
    app = std::make_unique<control::App>(cfg, base::Logger([](std::string_view) {}));
  }
  ~Svc() {
    app.reset();
    fs::remove_all(root);
  }
};

// idleCPU measures the service's CPU over secs with nothing happening.
double idleCPU(double secs) {
  double c0 = cpuSeconds();
  std::this_thread::sleep_for(duration<double>(secs));
  return cpuSeconds() - c0;
}

void benchGather(int n) {
  Svc s;
  fs::create_directories(s.app->cfg.capturesDir());
  for (int i = 0; i < n; ++i) {
    char name[64];
    snprintf(name, sizeof name, "2026-12-12_10-%02d-%02d-%03d.mp4", i / 60 % 60, i % 60, i);
    std::ofstream(s.app->cfg.capturesDir() / name) << std::string(1000, 'x');
  }
  control::GatherState st;
  const int reps = 200;
  auto t0 = steady_clock::now();
  for (int i = 0; i < reps; ++i) (void)control::gather(*s.app, st, system_clock::now(), steady_clock::now());
  double perPass = duration<double>(steady_clock::now() - t0).count() / reps;
  t0 = steady_clock::now();
  long found = 0;
  for (int i = 0; i < reps; ++i) {
    DIR* d = opendir(s.app->cfg.capturesDir().c_str());
    while (dirent* e = readdir(d)) found += e->d_name[0] != '.';
    closedir(d);
  }
  double perScan = duration<double>(steady_clock::now() - t0).count() / reps;
  std::printf("gather with %d recordings: %.3f ms a pass; bare directory scan %.3f ms (ratio %.1f)\n", n,
              perPass * 1e3, perScan * 1e3, perPass / perScan);
}

void benchEvents(int clients, double secs) {
  Svc s;
  if (!s.app->startBackground().ok()) return;
  std::this_thread::sleep_for(2s);
  double idle = idleCPU(secs);
  long rss0 = rssKB();
  std::vector<std::unique_ptr<httpd::testing::RawConn>> conns;
  std::vector<std::thread> readers;
  std::atomic<bool> stop{false};
  std::atomic<long> bytes{0};
  for (int i = 0; i < clients; ++i) {
    conns.push_back(std::make_unique<httpd::testing::RawConn>(s.app->port()));
    conns.back()->send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!stop)
        for (size_t i = t; i < conns.size(); i += 4) bytes += conns[i]->readSome(5ms).size();
    });
  std::this_thread::sleep_for(2s);
  long rss1 = rssKB();
  double c0 = cpuSeconds();
  std::this_thread::sleep_for(duration<double>(secs));
  double used = cpuSeconds() - c0;
  stop = true;
  for (auto& r : readers) r.join();
  // The readers run in this process too: their share is included, so the
  // figure is an upper bound for the service.
  std::printf("events: %d clients for %.0f s: %.4f CPU s (%.2f ms per client-second, readers included); "
              "idle service %.4f CPU s; RSS +%ld KiB (%.1f KiB per client); %.1f MB delivered\n",
              clients, secs, used, 1e3 * used / (clients * secs), idle, rss1 - rss0,
              double(rss1 - rss0) / clients, bytes / 1e6);
}

void benchTelemetry(double secs) {
  Svc s;
  if (!s.app->startBackground().ok()) return;
  std::this_thread::sleep_for(2s);
  double idle = idleCPU(secs);
  int port = s.app->telemetryMonitor->Port();
  std::string f = {'\xC8', 10, 0x08, 0, (char)168, 0, (char)123, 0, 0x04, (char)0xD2, 56};
  f.push_back(static_cast<char>(telemetry::crc8(reinterpret_cast<const uint8_t*>(f.data()) + 2, f.size() - 2)));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  double c0 = cpuSeconds();
  auto t0 = steady_clock::now();
  long sent = 0;
  while (steady_clock::now() - t0 < duration<double>(secs)) {
    sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sent++;
    std::this_thread::sleep_until(t0 + microseconds(5000 * sent));
  }
  double used = cpuSeconds() - c0;
  close(fd);
  std::printf("telemetry: %ld datagrams in %.0f s (%.0f/s): %.4f CPU s (%.3f%% of a core, sender included); "
              "idle service %.4f CPU s (%.3f%%); received %llu\n",
              sent, secs, sent / secs, used, 100 * used / secs, idle, 100 * idle / secs,
              (unsigned long long)s.app->telemetryMonitor->Datagrams());
}

std::string batteryFrame() {
  std::string f = {'\xC8', 10, 0x08, 0, (char)168, 0, (char)123, 0, 0x04, (char)0xD2, 56};
  f.push_back(static_cast<char>(telemetry::crc8(reinterpret_cast<const uint8_t*>(f.data()) + 2, f.size() - 2)));
  return f;
}

// statusOnline asks the status route whether the link reads online.
std::optional<bool> statusOnline(int port) {
  try {
    httpd::testing::RawConn c(port);
    c.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto a = c.read();
    if (!a || a->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(a->body, nullptr, false);
    if (!j.is_object() || !j.contains("telemetry")) return std::nullopt;
    return j["telemetry"].value("online", false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void benchOffline(int stops) {
  Svc s;
  if (!s.app->startBackground().ok()) return;
  int port = s.app->telemetryMonitor->Port();
  const std::string f = batteryFrame();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::vector<double> delays;
  for (int i = 0; i < stops; ++i) {
    // Ten datagrams a second for 2 s (plus a varying part of a second, so
    // the stops fall at every phase of the status loop), then silence.
    auto until = steady_clock::now() + 2s + milliseconds(137 * i % 1000);
    steady_clock::time_point last;
    while (steady_clock::now() < until) {
      sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      last = steady_clock::now();
      std::this_thread::sleep_for(100ms);
    }
    for (;;) {
      auto on = statusOnline(s.app->port());
      if (on && !*on) break;
      std::this_thread::sleep_for(10ms);
      if (steady_clock::now() - last > 30s) break;
    }
    delays.push_back(duration<double>(steady_clock::now() - last).count());
  }
  close(fd);
  std::sort(delays.begin(), delays.end());
  std::printf("offline: %d stops: status read offline %.2f s (fastest) to %.2f s (slowest) after the last datagram; "
              "median %.2f s; the link's time-out %.1f s\n",
              stops, delays.front(), delays.back(), delays[delays.size() / 2],
              duration<double>(telemetry::kFreshFor).count());
}

// churnClient opens and closes connections for secs from many loopback
// addresses, as phones coming and going do; it runs in a child process so
// that its own memory is not counted.
void churnClient(int port, double secs) {
  std::mt19937 rng(42);
  auto until = steady_clock::now() + duration<double>(secs);
  const std::vector<std::string> asks = {
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/viewer/recordings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: dravel_vid=",
      "POST /api/viewer/unlock HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n",
      "GET /api/status HTTP/1.1\r\nHost: 127.0",
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      std::mt19937 r(static_cast<unsigned>(t));
      while (steady_clock::now() < until) {
        char from[32];
        unsigned a = 1 + r() % 200, b = r() % 256, c = 1 + r() % 250;
        std::snprintf(from, sizeof from, "127.%u.%u.%u", a, b, c);
        try {
          httpd::testing::RawConn c(port, "127.0.0.1", from);
          size_t k = r() % asks.size();
          std::string ask = asks[k];
          if (k == 5) ask += fmt::format("{:032x}\r\n\r\n", r());
          if (k == 6) ask += fmt::format("{{\"code\":\"{:08X}\"}}", r() % 0xFFFFFFF);
          c.send(ask);
          if (k == 1) (void)c.readSome(50ms);
          else if (k != 7) (void)c.read(false, 2000ms);
        } catch (const std::exception&) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  for (auto& t : ts) t.join();
  (void)rng;
}

// With leave, the process ends without tearing the service down, so that a
// heap profiler reports what it held at the end as not freed.
void benchChurn(double secs, bool leave) {
  Svc s;
  if (!s.app->startBackground().ok()) return;
  std::this_thread::sleep_for(2s);
  int port = s.app->port();
  pid_t child = fork();
  if (child == 0) {
    churnClient(port, secs);
    _exit(0);
  }
  auto inUse = [] {
    struct mallinfo2 m = mallinfo2();
    return (m.uordblks + m.hblkhd) / 1024;
  };
  auto t0 = steady_clock::now();
  std::printf("churn: minute  RSS KiB  in use KiB\n");
  for (int minute = 0;; ++minute) {
    std::printf("churn: %6d  %7ld  %10zu\n", minute, rssKB(), inUse());
    std::fflush(stdout);
    if (steady_clock::now() - t0 >= duration<double>(secs)) break;
    std::this_thread::sleep_until(t0 + minutes(minute + 1));
  }
  int st = 0;
  waitpid(child, &st, 0);
  std::this_thread::sleep_for(5s);
  std::printf("churn: after   %7ld  %10zu  (the client gone)\n", rssKB(), inUse());
  malloc_trim(0);
  std::printf("churn: trimmed %7ld  %10zu  (after malloc_trim)\n", rssKB(), inUse());
  if (leave) {
    std::fflush(stdout);
    _exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "all";
  double secs = argc > 2 ? atof(argv[2]) : 60;
  if (what == "gather" || what == "all") {
    benchGather(500);
    benchGather(2000);
  }
  if (what == "events" || what == "all") benchEvents(200, secs);
  if (what == "telemetry" || what == "all") benchTelemetry(secs);
  if (what == "offline" || what == "all") benchOffline(argc > 2 ? atoi(argv[2]) : 12);
  if (what == "churn" || what == "all") benchChurn(secs, argc > 3 && std::string(argv[3]) == "leave");
  return 0;
}
