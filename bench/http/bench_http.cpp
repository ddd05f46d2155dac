// The control service on a loopback port with a state directory of its
// own, for bench/http/run: it prints "port=<n> data=<state dir>" and serves
// until its standard input closes.
//
//   bench_http [root]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  control::App app(cfg, base::Logger([](std::string_view) {}));
  if (auto s = app.startBackground(); !s) {
    std::fprintf(stderr, "bench_http: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("port=%d data=%s\n", app.port(), cfg.dataDir.c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}
