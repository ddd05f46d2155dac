/*
 * Builds the security headers every answer carries, and a gate that refuses a foreign Host with
 * 421. The gate makes no such refusal on the root pattern or on exempt patterns; matchedPattern
 * finds which pattern a path falls under.
 */
#include "app.h"
#include "authhttp.h"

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

// The headers are built once and set on each answer before the handler runs, so a handler that
// sets the same name afterwards wins.
httpd::Handler securityHeaders(httpd::Handler next, const std::string& csp) {
  auto set = securityHeaderSet(csp);
  return [next = std::move(next), set](httpd::Request& req, httpd::Response& res) {
    for (const auto& [k, v] : set.all()) res.headers().set(k, v);
    next(req, res);
  };
}

std::string matchedPattern(const httpd::Router& routes, const std::string& path) {
  if (routes.has(path)) return path;
  // The longest subtree ("/"-ended pattern) that holds the path.
  for (size_t end = path.size(); end > 0;) {
    // For "/webrtc/dravel/whep/x" the prefixes tried are "/webrtc/dravel/whep/",
    // "/webrtc/dravel/", then "/webrtc/", which the table holds.
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    std::string prefix = path.substr(0, slash + 1);
    // A prefix equals the path only when the path ends in "/", which the exact lookup above has
    // already checked.
    if (prefix != path && routes.has(prefix)) return prefix;
    end = slash;
  }
  return "/";
}

httpd::Gate hostCheck(App& app) {
  return [&app](httpd::Request& req, httpd::Response& res) {
    // A Host the Vevaruri answers to needs no look at the route table.
    if (hostAllowed(req.host, {})) return true;
    std::string pattern = matchedPattern(app.routes, req.path.empty() ? "/" : req.path);
    // A path that matches no pattern gets "/", so it is never refused here.
    if (pattern != "/" && !app.hostCheckExempt.count(pattern) && !hostAllowed(req)) {
      httpd::httpError(res, 421, "bad host");
      return false;
    }
    return true;
  };
}

}  // namespace control
