// The development-only telemetry fault injection route.
#include "app.h"
#include "authhttp.h"
#include "httpbody.h"

namespace control {

// hDevFaults answers 404 on any build that is not a development build, so the route looks absent
// there, then 401 unless the development credential accepts the remote address and token header.
// Only a POST has its body read, up to telemetry::devFaultsBodyLimit; other methods reach
// devFaults with an empty body.
void hDevFaults(App& app, httpd::Request& req, httpd::Response& res) {
  if (!app.cfg.build.development()) {
    httpError(res, 404, "404 page not found");
    return;
  }
  if (!app.devCredential.Authorize(req.remoteAddr, req.header("X-Dravel-Dev-Token"))) {
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 401, "authentication required");
    return;
  }
  std::string body;
  if (req.method == "POST") {
    auto b = req.readAll(telemetry::devFaultsBodyLimit);
    if (!b) {
      httpError(res, 400, "bad request body: " + b.error().message());
      return;
    }
    body = std::move(*b);
  }
  auto a = telemetry::devFaults(*app.telemetryMonitor, req.method, body, app.logf);
  // Allow is copied whenever devFaults names one, before either the JSON or the text answer is
  // written.
  if (!a.allow.empty()) res.headers().set("Allow", a.allow);
  if (a.json) {
    res.status(a.status);
    writeJSON(res, a.value);
    return;
  }
  httpError(res, a.status, a.text);
}

// The route is added and announced only on development builds, so no other build serves it.
void registerDevFaults(App& app) {
  if (!app.cfg.build.development()) return;
  const char* route = "/api/dev/telemetry-faults";
  app.routes.handle(route, [&app](httpd::Request& q, httpd::Response& s) { hDevFaults(app, q, s); });
  app.logf.line(telemetry::devFaultsAnnounce(route));
}

}  // namespace control
