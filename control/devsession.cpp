// "/api/dev/session": on development builds, automation on the device
// itself trades the development credential for an owner session.
#include "authhttp.h"
#include "devauth/devauth.h"
#include "httpbody.h"

namespace control {

namespace {
constexpr const char* kDevSessionPath = "/api/dev/session";
}

// The checks run in a fixed order: development build (else 404), POST (else 405), then the
// credential (else 401). Cache-Control no-store is set before the credential check, so both the
// 401 and a session answer carry it.
void hDevSession(App& app, httpd::Request& req, httpd::Response& res) {
  if (!devauth::DevelopmentBuild(app.cfg.build)) return httpError(res, 404, "404 page not found");
  if (req.method != "POST") return httpError(res, 405, "method not allowed");
  res.headers().set("Cache-Control", "no-store");
  if (!app.devCredential.Authorize(req.remoteAddr, req.header(devauth::kTokenHeader)))
    return httpError(res, 401, "authentication required");
  // When the store refuses to issue a session the answer is 403 with its message. Otherwise the
  // answer is the session cookie's name and the new id, for the client to set itself.
  auto id = app.accountStore->IssueSessionForDevelopmentOnly();
  if (!id) return httpError(res, 403, id.error().message());
  json out = json::object();
  out["cookie"] = kSessionCookie;
  out["session"] = *id;
  writeJSON(res, out);
}

void registerDevSession(App& app) {
  if (!devauth::DevelopmentBuild(app.cfg.build)) return;
  app.routes.handle(kDevSessionPath, [&app](httpd::Request& q, httpd::Response& s) { hDevSession(app, q, s); });
  app.logf("dev console session: available at {} (development build, loopback + automation credential only)",
           kDevSessionPath);
}

}  // namespace control
