// Requests per second of GET /api/brand over keep-alive connections at 1,
// 16 and 64 concurrent clients, beside the same server layer answering an
// empty route (the reference); then the process CPU while 200 idle
// keep-alive connections stay open.
//
//   bench_http [seconds-per-point=3] [idle-seconds=30]
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app.h"
#include "httpd/testclient.h"

using namespace std::chrono;
using httpd::testing::RawConn;

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rps(int port, const std::string& path, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&] {
      RawConn c(port);
      while (!stop) {
        c.send(req);
        if (!c.read()) break;
        done++;
      }
    });
  std::this_thread::sleep_for(duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return done / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? atof(argv[1]) : 3;
  int idleSecs = argc > 2 ? atoi(argv[2]) : 30;
  char tmpl[] = "/tmp/bench_http.XXXXXX";
  auto cfg = base::Config::underRoot(mkdtemp(tmpl));
  cfg.listenAddr = "127.0.0.1:0";
  control::App app(cfg, base::Logger([](std::string_view) {}));
  if (!app.startBackground().ok()) return 1;

  httpd::Router bare;
  bare.handle("/empty", [](httpd::Request&, httpd::Response&) {});
  httpd::Server ref(bare.handler(), {});
  if (!ref.listen("127.0.0.1:0").ok()) return 1;
  ref.start();

  std::printf("%-8s %16s %16s %8s\n", "clients", "/api/brand rps", "reference rps", "ratio");
  for (int c : {1, 16, 64}) {
    double a = rps(app.port(), "/api/brand", c, secs);
    double r = rps(ref.port(), "/empty", c, secs);
    std::printf("%-8d %16.0f %16.0f %8.2f\n", c, a, r, a / r);
  }

  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawConn>(app.port()));
    idle.back()->send("GET /api/brand HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    idle.back()->read();
  }
  double c0 = cpuSeconds();
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(idleSecs));
  double wall = duration<double>(steady_clock::now() - t0).count();
  double used = cpuSeconds() - c0;
  std::printf("200 idle keep-alive connections for %.0f s: %.4f CPU s (%.3f%% of one core)\n", wall, used,
              100 * used / wall);
  ref.stop();
  return 0;
}
