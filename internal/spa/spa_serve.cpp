// spa_serve: the embedded web app behind the control service's security
// headers on a loopback port, for the browser checks of the pages. It
// prints the port on the first line of its output and serves until its
// standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app.h"
#include "spa/spa.h"

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  auto h = spa::spaHandler();
  if (!h) {
    std::fprintf(stderr, "embed: build the web app first: %s\n", h.error().message().c_str());
    return 1;
  }
  std::string csp = spa::contentSecurityPolicy();
  httpd::Router routes;
  routes.handle("/", h.value());
  httpd::ServerOptions opts;
  opts.defaultHeaders = control::securityHeaderSet(csp);
  httpd::Server server(control::securityHeaders(routes.handler(), csp), opts);
  if (auto l = server.listen("127.0.0.1:0"); !l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  server.start();
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.stop();
  return 0;
}
