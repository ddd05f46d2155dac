// The owner's guards and sign-in routes: Host and Origin checks, the
// session cookie "dravel_sid", and the wrappers every console route sits
// behind.
#pragma once

#include <string>
#include <string_view>

#include "app.h"
#include "httpd/httpd.h"

namespace control {

inline constexpr const char* kSessionCookie = "dravel_sid";
// The browsers the owner signed in from keep this cookie (see auth::SignIn).
inline constexpr const char* kDeviceCookie = "dravel_device";
extern const char* const kSetupSentence;

// Request tests.
std::string sessionID(const httpd::Request& req);
// isAdmin and authorized answer from memory, never waiting on a write: the
// server asks them on its accepting thread and its loops.
bool isAdmin(App& app, const httpd::Request& req);
bool authorized(App& app, const httpd::Request& req);
// hostAllowed checks a Host header against the names the Vevaruri answers
// to; machineHost is the machine's host name ("" when unknown).
bool hostAllowed(std::string_view host, std::string_view machineHost);
bool hostAllowed(const httpd::Request& req);
// originAllowed: no Origin, or an Origin whose host is the Host's host
// (letter case and ports ignored).
bool originAllowed(std::string_view origin, std::string_view host);
bool originAllowed(const httpd::Request& req);
bool mutating(std::string_view method);
bool setupComplete(App& app);
// machineHostName is the host name, "" when it cannot be read.
std::string machineHostName();

// guardChecks and guardConfiguredChecks answer the refusal and return false
// when the request may not pass (for handlers that guard only some
// methods inline).
bool guardChecks(App& app, httpd::Request& req, httpd::Response& res);
bool guardConfiguredChecks(App& app, httpd::Request& req, httpd::Response& res);

// rememberedBrowser: the sign-in (/api/auth/login) of a browser the owner
// signed in from before and has not signed out of since. From memory: it
// runs on the server's accepting thread.
bool rememberedBrowser(App& app, const httpd::Request& req);

// Wrappers: the checks are the route's gates, decided on the header.
httpd::Route guard(App& app, httpd::Route next);
httpd::Route guardConfigured(App& app, httpd::Route next);
// ownerUpload: GET and HEAD for anyone, every other method behind
// guardConfigured; the owner's body (up to cap) streams to the handler.
httpd::Route ownerUpload(App& app, httpd::Route next, int64_t cap);
// signInRoute: the sign-in routes' own checks (POST only, the Vevaruri's own
// pages) as the route's gate, and their small body.
httpd::Route signInRoute(httpd::Route next);

// Session cookie.
void setSessionCookie(httpd::Response& res, const std::string& id);
void clearSessionCookie(httpd::Response& res);

// Sign-in routes.
void hAuthStatus(App& app, httpd::Request& req, httpd::Response& res);
// Setup and sign-in answer once the password check is done (see Later).
httpd::Later hAuthSetup(App& app, httpd::Request& req, httpd::Response& res);
httpd::Later hAuthLogin(App& app, httpd::Request& req, httpd::Response& res);
void hAuthLogout(App& app, httpd::Request& req, httpd::Response& res);
void hAuthPassword(App& app, httpd::Request& req, httpd::Response& res);

// Development session route (development builds only).
void hDevSession(App& app, httpd::Request& req, httpd::Response& res);
void registerDevSession(App& app);

}  // namespace control
