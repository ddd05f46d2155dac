// Until the owner account is in place nobody is the owner: every guarded
// route refuses.
#include "authhttp.h"

namespace control {

bool authorized(App&, const httpd::Request&) { return false; }
bool hostAllowed(App&, const httpd::Request&) { return true; }
bool originAllowed(App&, const httpd::Request&) { return true; }

bool passGuardConfigured(App& app, httpd::Request& req, httpd::Response& res) {
  if (!authorized(app, req)) {
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 401, "authentication required");
    return false;
  }
  return true;
}

httpd::Handler guard(App& app, httpd::Handler next) {
  return [&app, next = std::move(next)](httpd::Request& req, httpd::Response& res) {
    if (passGuardConfigured(app, req, res)) next(req, res);
  };
}

httpd::Handler guardConfigured(App& app, httpd::Handler next) { return guard(app, std::move(next)); }

}  // namespace control
