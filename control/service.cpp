// Start-up of dravel-control and its route table.
#include <signal.h>

#include <filesystem>

#include "app.h"
#include "httpbody.h"

namespace control {

App::App(base::Config c, base::Logger l, const base::Clock& clk) : cfg(std::move(c)), logf(std::move(l)), clock(clk) {}

App::~App() {
  stopping.stop();
  if (server_) server_->stop();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

void App::spawn(std::function<void()> task) { tasks_.emplace_back(std::move(task)); }

Mode programMode(int argc, const char* const* argv) {
  if (argc == 2) {
    std::string_view a = argv[1];
    if (a == "-build-identity") return Mode::BuildIdentity;
    if (a == "-install-update") return Mode::InstallUpdate;
  }
  return Mode::Serve;
}

std::string buildIdentityText(const base::BuildIdentity& b) {
  return "profile=" + b.profile + "\nversion=" + b.version + "\nbuildDate=" + b.date + "\n";
}

base::Result<void> App::start() {
  std::error_code ec;
  std::filesystem::create_directories(cfg.dataDir, ec);
  std::filesystem::create_directories(cfg.runDir, ec);

  // Start-up steps, in order.
  loadBrand(*this);

  registerRoutes();
  logf("dravel-control serving embedded SPA on {} (brand=\"{}\")", cfg.listenAddr, brandName);

  httpd::ServerOptions opts;
  std::string csp = contentSecurityPolicy();
  opts.defaultHeaders = securityHeaderSet(csp);
  opts.log = [this](std::string_view m) { logf.line(m); };
  server_ = std::make_unique<httpd::Server>(securityHeaders(routes.handler(), csp), opts);
  if (auto l = server_->listen(cfg.listenAddr); !l) return l.error();
  return base::ok();
}

base::Result<void> App::serve() {
  if (!server_) return base::Error("http: server not started");
  return server_->serve();
}

base::Result<void> App::startBackground() {
  if (auto s = start(); !s) return s;
  server_->start();
  return base::ok();
}

int App::run() {
  ::signal(SIGPIPE, SIG_IGN);
  auto s = start();
  if (s) s = serve();
  if (!s) {
    logf.line(s.error().message());
    return 1;
  }
  return 0;
}

void App::registerRoutes() {
  auto h = [this](void (*fn)(App&, httpd::Request&, httpd::Response&)) {
    return [this, fn](httpd::Request& q, httpd::Response& s) { fn(*this, q, s); };
  };
  routes.handle("/api/brand", h(hBrand));
}

}  // namespace control
