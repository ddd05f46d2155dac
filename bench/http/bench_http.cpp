// The control service on a loopback port with a state directory of its
// own, for bench/http/run: it prints "port=<n> data=<state dir>" and serves
// until its standard input closes. A line "mem" on standard input answers
// one line of the C library's heap figures (bytes): "heap=<from the system>
// used=<in use> free=<free in the heap> peakused=<most in use seen>".
// BENCH_HTTP_LOG set: the service's log goes to standard error.
// BENCH_HTTP_MEDIA_API and BENCH_HTTP_WEBRTC set: the media server's control
// API and its WebRTC (WHEP) address, e.g. a stand-in's "http://127.0.0.1:<n>".
// BENCH_HTTP_LISTEN set: the address to listen on instead, e.g. "10.77.0.1:0".
//
//   bench_http [root]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app.h"

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    root = argv[1];
  } else {
    char tmpl[] = "/tmp/bench_http.XXXXXX";
    root = mkdtemp(tmpl);
  }
  auto cfg = base::Config::underRoot(root);
  cfg.listenAddr = "127.0.0.1:0";
  cfg.telemetryAddr = "127.0.0.1:0";
  if (const char* listen = std::getenv("BENCH_HTTP_LISTEN")) cfg.listenAddr = listen;
  if (const char* api = std::getenv("BENCH_HTTP_MEDIA_API")) cfg.mediaApiBase = api;
  if (const char* webrtc = std::getenv("BENCH_HTTP_WEBRTC")) cfg.webrtcTarget = webrtc;
  bool log = std::getenv("BENCH_HTTP_LOG") != nullptr;
  control::App app(cfg, base::Logger([log](std::string_view m) {
                     if (log) std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data());
                   }));
  if (auto s = app.startBackground(); !s) {
    std::fprintf(stderr, "bench_http: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("port=%d data=%s\n", app.port(), cfg.dataDir.c_str());
  std::fflush(stdout);
  // The most the heap held in use, sampled every 20 ms.
  std::atomic<size_t> peak{0};
  std::thread([&peak] {
    for (;;) {
      struct mallinfo2 m = ::mallinfo2();
      peak = std::max(peak.load(), m.uordblks + m.hblkhd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
  std::string line;
  char c;
  while (::read(0, &c, 1) > 0) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "mem") {
      struct mallinfo2 m = ::mallinfo2();
      std::printf("heap=%zu used=%zu free=%zu peakused=%zu\n", m.arena + m.hblkhd, m.uordblks + m.hblkhd, m.fordblks,
                  peak.exchange(m.uordblks + m.hblkhd));
      std::fflush(stdout);
    }
    line.clear();
  }
  std::_Exit(0);
}
