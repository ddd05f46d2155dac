// App holds the process-wide objects of dravel-control. main builds one on
// the device's Config; tests build one on a temporary root.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/log.h"
#include "base/result.h"
#include "httpd/httpd.h"

namespace control {

inline constexpr const char* kDefaultBrand = "Dravel Vevaruri";

class App {
 public:
  explicit App(base::Config cfg, base::Logger logf = base::Logger(), const base::Clock& clock = base::systemClock());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // start runs the start-up steps, fills the route table and opens the
  // listener; the error is one of the fatal start-up failures.
  base::Result<void> start();
  // serve blocks on the server; run is start + serve with the exit status.
  base::Result<void> serve();
  int run();
  // startBackground serves on a thread of its own (tests).
  base::Result<void> startBackground();
  int port() const { return server_ ? server_->port() : 0; }

  // Process-wide state.
  base::Config cfg;
  base::Logger logf;
  const base::Clock& clock;
  std::string brandName = kDefaultBrand;
  httpd::Router routes;

  // Background tasks end when the App goes (tests); on the device the
  // process simply runs until it is stopped.
  base::StopFlag stopping;
  void spawn(std::function<void()> task);

 private:
  void registerRoutes();
  std::unique_ptr<httpd::Server> server_;
  std::vector<std::thread> tasks_;
};

// Start-up pieces of the brand (brand.cpp).
void loadBrand(App& app);
// parseBrandFile applies the brand file's BRAND_NAME lines to brand.
std::string parseBrandFile(const std::string& text, std::string brand);
void hBrand(App& app, httpd::Request& req, httpd::Response& res);

// Security headers (security.cpp).
httpd::Headers securityHeaderSet(const std::string& csp);
httpd::Handler securityHeaders(httpd::Handler next, const std::string& csp);
std::string contentSecurityPolicy();

enum class Mode { Serve, BuildIdentity, InstallUpdate };
// programMode reads the command line: only a single argument selects a mode.
Mode programMode(int argc, const char* const* argv);
std::string buildIdentityText(const base::BuildIdentity& b);

}  // namespace control
