#include "app.h"

namespace control {

httpd::Headers securityHeaderSet(const std::string& csp) {
  httpd::Headers h;
  h.set("Content-Security-Policy", csp);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Referrer-Policy", "no-referrer");
  h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
  return h;
}

httpd::Handler securityHeaders(httpd::Handler next, const std::string& csp) {
  auto set = securityHeaderSet(csp);
  return [next = std::move(next), set](httpd::Request& req, httpd::Response& res) {
    for (const auto& [k, v] : set.all()) res.headers().set(k, v);
    next(req, res);
  };
}

}  // namespace control
