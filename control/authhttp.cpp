// Guards and sign-in routes of the owner's console.
#include "authhttp.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "apconfig.h"
#include "devauth/devauth.h"
#include "base/files.h"
#include "httpbody.h"

namespace control {

const char* const kSetupSentence =
    "Finish setting up this Vevaruri first — it is still using the temporary setup network that every new unit "
    "shares. Open the console and choose your own Wi-Fi name and password.";

namespace {

constexpr int64_t kSignInBodyLimit = 8192;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool parsesAsIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// clientKey is the host part of the remote address, or the whole address
// when it does not split.
std::string clientKey(const httpd::Request& req) { return devauth::hostPart(req.remoteAddr); }

void unauthorized(httpd::Response& res, std::string_view text) {
  res.headers().set("Cache-Control", "no-store");
  httpError(res, 401, text);
}

void writeOK(httpd::Response& res) { writeJSON(res, json{{"ok", true}}); }

}  // namespace

std::string sessionID(const httpd::Request& req) { return req.cookie(kSessionCookie).value_or(""); }

bool isAdmin(App& app, const httpd::Request& req) { return app.accountStore->Validate(sessionID(req)); }

bool authorized(App& app, const httpd::Request& req) {
  return isAdmin(app, req) || app.devCredential.Authorize(req.remoteAddr, req.header(devauth::kTokenHeader));
}

std::string machineHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool hostAllowed(std::string_view hostHeader, std::string_view machineHost) {
  std::string host(hostHeader);
  if (auto hp = devauth::splitHostPort(host)) host = hp->host;
  // A bracketed IPv6 literal without a port counts as the literal.
  else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = lower(std::move(host));
  if (host.empty() || host == "localhost" || host.ends_with(".local")) return true;
  if (parsesAsIP(host)) return true;
  return !machineHost.empty() && host == lower(std::string(machineHost));
}

// The machine's name is looked up only for a Host that is not local or an
// address.
bool hostAllowed(const httpd::Request& req) {
  return hostAllowed(req.host, {}) || hostAllowed(req.host, machineHostName());
}

bool originAllowed(std::string_view origin, std::string_view hostHeader) {
  if (origin.empty()) return true;
  std::string_view o = origin;
  if (o.starts_with("https://")) o.remove_prefix(8);
  if (o.starts_with("http://")) o.remove_prefix(7);
  std::string oh(o);
  if (auto hp = devauth::splitHostPort(oh)) oh = hp->host;
  std::string host(hostHeader);
  if (auto hp = devauth::splitHostPort(host)) host = hp->host;
  return lower(oh) == lower(host);
}

bool originAllowed(const httpd::Request& req) { return originAllowed(req.header("Origin"), req.host); }

bool mutating(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool setupComplete(App& app) { return !readAccessPointConfig(app.cfg.apConfigPath()).ssid.empty(); }

bool guardChecks(App& app, httpd::Request& req, httpd::Response& res) {
  if (!hostAllowed(req)) {
    httpError(res, 421, "bad host");
    return false;
  }
  if (mutating(req.method) && !originAllowed(req)) {
    httpError(res, 403, "bad origin");
    return false;
  }
  if (!authorized(app, req)) {
    unauthorized(res, "authentication required");
    return false;
  }
  return true;
}

bool guardConfiguredChecks(App& app, httpd::Request& req, httpd::Response& res) {
  if (!guardChecks(app, req, res)) return false;
  if (!setupComplete(app)) {
    res.headers().set("Cache-Control", "no-store");
    httpError(res, 403, kSetupSentence);
    return false;
  }
  return true;
}

httpd::Route guard(App& app, httpd::Route next) {
  return next.gatedBy([&app](httpd::Request& req, httpd::Response& res) { return guardChecks(app, req, res); });
}

httpd::Route guardConfigured(App& app, httpd::Route next) {
  return next.gatedBy(
      [&app](httpd::Request& req, httpd::Response& res) { return guardConfiguredChecks(app, req, res); });
}

bool rememberedBrowser(App& app, const httpd::Request& req) {
  if (req.path != "/api/auth/login") return false;  // its sign-in only
  auto device = req.cookie(kDeviceCookie);
  return device && !device->empty() && app.accountStore->RememberedDevice(*device);
}

httpd::Route ownerUpload(App& app, httpd::Route next, int64_t cap) {
  next.gatedBy([&app](httpd::Request& req, httpd::Response& res) {
    return req.method == "GET" || req.method == "HEAD" || guardConfiguredChecks(app, req, res);
  });
  return next.streamsOwnerBodyUpTo(cap);
}

void setSessionCookie(httpd::Response& res, const std::string& id) {
  httpd::Cookie c;
  c.name = kSessionCookie;
  c.value = id;
  c.path = "/";
  c.httpOnly = true;
  c.sameSite = "Strict";
  res.setCookie(c);
}

void clearSessionCookie(httpd::Response& res) {
  httpd::Cookie c;
  c.name = kSessionCookie;
  c.path = "/";
  c.maxAge = -1;  // Max-Age=0: the browser drops it at once
  c.httpOnly = true;
  c.sameSite = "Strict";
  res.setCookie(c);
}

void hAuthStatus(App& app, httpd::Request& req, httpd::Response& res) {
  bool authenticated = authorized(app, req);
  json out = json::object();
  out["authenticated"] = authenticated;
  out["name"] = authenticated ? app.accountStore->AdminName() : "";
  out["setupRequired"] = app.accountStore->SetupRequired();
  writeJSON(res, out);
}

namespace {

// signInChecks: POST only, and the request must come from the Vevaruri's
// own pages (Host and Origin, whatever the method).
bool signInChecks(httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") {
    httpError(res, 405, "method not allowed");
    return false;
  }
  if (!hostAllowed(req) || !originAllowed(req)) {
    httpError(res, 403, "bad request origin");
    return false;
  }
  return true;
}

}  // namespace

httpd::Route signInRoute(httpd::Route next) {
  next.gatedBy(signInChecks);
  return next.takesBody(kSignInBodyLimit);
}

namespace {

struct SignIn {
  std::string name, password;
};

std::optional<SignIn> readSignIn(httpd::Request& req) {
  auto body = decodeJSONBody(req, kSignInBodyLimit, true, {"name", "password"});
  SignIn in;
  if (!body || !optText(*body, "name", in.name) || !optText(*body, "password", in.password))
    return std::nullopt;
  return in;
}

// signInAttempt is what the account store needs to know of a sign-in
// besides the name and password (whether its client has gone comes with
// the answer's Reply).
auth::Attempt signInAttempt(const httpd::Request& req) {
  auth::Attempt a;
  a.clientKey = clientKey(req);
  a.device = req.cookie(kDeviceCookie).value_or("");
  return a;
}

// setDeviceCookie remembers this browser as one the owner signed in from:
// its later sign-ins go ahead of a flood of others'.
void setDeviceCookie(httpd::Response& res, const std::string& value) {
  if (value.empty()) return;
  httpd::Cookie c;
  c.name = kDeviceCookie;
  c.value = value;
  c.path = "/api/auth/";
  c.maxAge = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(auth::kDeviceIdleLimit).count());
  c.httpOnly = true;
  c.sameSite = "Strict";
  res.setCookie(c);
}

void signedIn(httpd::Response& res, const auth::SignedIn& in) {
  setSessionCookie(res, in.session);
  setDeviceCookie(res, in.device);
  writeOK(res);
}

// signInLater queues the attempt with the account store; the answer leaves
// when its check is done, and no thread waits for it meanwhile.
// A refusal is answered with failStatus.
httpd::Later signInLater(App& app, httpd::Request& req, const SignIn& in, int failStatus) {
  return httpd::Later([&app, in, attempt = signInAttempt(req), failStatus](httpd::Reply reply) mutable {
    attempt.clientGone = reply.watch();
    // The store's callback must be copyable: it holds the one Reply
    // through a shared pointer.
    auto held = std::make_shared<httpd::Reply>(std::move(reply));
    auto answer = [held, failStatus](base::Result<auth::SignedIn> r) {
      if (!r && r.error().code() == auth::kErrClientGone) return;  // nobody to answer
      std::move(*held).send([r = std::move(r), failStatus](httpd::Response& res) {
        if (r) return signedIn(res, *r);
        if (failStatus == 401) return unauthorized(res, r.error().message());
        httpError(res, failStatus, r.error().message());
      });
    };
    app.accountStore->SignInLater(std::move(in.name), std::move(in.password), std::move(attempt), std::move(answer));
  });
}

}  // namespace

// The sign-in routes' own checks are their gates (see signInRoute).
httpd::Later hAuthSetup(App& app, httpd::Request& req, httpd::Response& res) {
  if (!app.accountStore->SetupRequired()) {
    httpError(res, 409, "already configured");
    return {};
  }
  auto in = readSignIn(req);
  if (!in) {
    httpError(res, 400, "invalid json");
    return {};
  }
  if (auto c = app.accountStore->CreateAdmin(in->name, in->password); !c) {
    if (base::saveFailed(c.error()))
      httpError(res, base::saveFailureStatus(c.error()), "could not save the account: " + c.error().message());
    else
      httpError(res, 400, c.error().message());
    return {};
  }
  return signInLater(app, req, *in, 500);
}

httpd::Later hAuthLogin(App& app, httpd::Request& req, httpd::Response& res) {
  auto in = readSignIn(req);
  if (!in) {
    httpError(res, 400, "invalid json");
    return {};
  }
  return signInLater(app, req, *in, 401);
}

// Signing out of a browser also ends the door's trust in it (its device
// cookie stays known for the throttle only). The session ends at once; a
// sign-out the drive could not take is answered as failed, with the reason,
// since a restart would bring the session back: signing out again (with or
// without the cookie) writes it once the drive takes it.
void hAuthLogout(App& app, httpd::Request& req, httpd::Response& res) {
  auto out = app.accountStore->Logout(sessionID(req), req.cookie(kDeviceCookie).value_or(""));
  clearSessionCookie(res);
  if (!out) {
    res.headers().set("Cache-Control", "no-store");
    return httpError(res, base::saveFailureStatus(out.error()),
                     "could not save the sign-out: " + out.error().message() +
                         " — this browser is signed out only until the Vevaruri restarts; sign in and out again to make "
                         "it last");
  }
  writeOK(res);
}

void hAuthPassword(App& app, httpd::Request& req, httpd::Response& res) {
  auto body = decodeJSONBody(req, kSignInBodyLimit, true, {"current", "next"});
  std::string current, next;
  if (!body || !optText(*body, "current", current) || !optText(*body, "next", next))
    return httpError(res, 400, "invalid json");
  if (auto c = app.accountStore->ChangePassword(current, next); !c) {
    if (base::saveFailed(c.error()))
      return httpError(res, base::saveFailureStatus(c.error()), "could not save the new password: " + c.error().message());
    return httpError(res, 400, c.error().message());
  }
  // Every session has ended, this one too: the browser signs in again.
  clearSessionCookie(res);
  writeOK(res);
}

}  // namespace control
