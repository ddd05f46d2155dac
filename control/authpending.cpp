// TEMPORARY stand-ins (weak, closed) until the guard concern lands.
#include "authpending.h"

namespace control {

// These weak definitions give way to any strong definition of the same name linked in; until then
// no request is authorized, every host passes, and only requests without an Origin header pass.
__attribute__((weak)) bool authorized(App&, const httpd::Request&) { return false; }
__attribute__((weak)) bool hostAllowed(const httpd::Request&) { return true; }
__attribute__((weak)) bool originAllowed(const httpd::Request& req) { return req.header("Origin").empty(); }
__attribute__((weak)) httpd::Handler guardConfigured(App& app, httpd::Handler next) {
  // The App is captured by reference and so must outlive the handler; an unauthorized request gets
  // a no-store 401 and never reaches next.
  return [&app, next = std::move(next)](httpd::Request& req, httpd::Response& res) {
    if (!authorized(app, req)) {
      res.headers().set("Cache-Control", "no-store");
      httpd::httpError(res, 401, "authentication required");
      return;
    }
    next(req, res);
  };
}

}  // namespace control
