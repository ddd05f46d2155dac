// The HTTP face of the viewer access policy: a request's grant, the two
// wrappers every viewer-facing route sits behind, the device cookie, the
// unlock route, the owner's access routes, and the visitor section of the
// status document.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "base/clock.h"
#include "httpbody.h"
#include "httpd/httpd.h"
#include "standby.h"
#include "viewer/viewer.h"

namespace control {

inline constexpr const char* kViewerCookie = "dravel_vid";
inline constexpr const char* kViewerCodeHeader = "X-Dravel-Viewer-Code";
inline constexpr int kViewerCookieMaxAge = 30 * 24 * 3600;

extern const char* const kNotSharingLive;     // "The pilot is not sharing the live picture right now."
extern const char* const kNotSharingLibrary;  // "The pilot is not sharing past flights right now."
extern const char* const kNotTakingClips;     // "The pilot is not taking clip requests right now."
extern const char* const kDefaultVisitorMessage;

// loadViewerPolicy is start-up step 6: the policy and its resume note.
void loadViewerPolicy(App& app);

// viewerGrant: the owner holds every bit; anyone else gets what the code
// header, the device cookie and the client address resolve to, after the
// guess penalty is sat out; the device cookie is renewed.
viewer::Grant viewerGrant(App& app, httpd::Request& req, httpd::Response& res);
// viewerGrantOf reads the cookie only: it never waits and never sets a
// cookie (the event stream, snapshots, the viewer library).
viewer::Grant viewerGrantOf(App& app, const httpd::Request& req);

// requireWatch and requireCapability: a request without a code is decided
// on its header (the device cookie and the address); one with a code is a
// guess, resolved once, with the handler, after its body is in.
httpd::Route requireWatch(App& app, httpd::Route next);
httpd::Route requireCapability(App& app, std::string capability, std::string refusal, httpd::Route next);

// A handler that answers later from what it took of its request, for
// requireWatchLater: take runs on the request (its body in) and answers
// what sends the answer through the request's Reply once the viewer's
// grant is known; decorate, when set, adds the viewer's device cookie to
// that answer.
using Decorate = std::function<void(httpd::Response&)>;
using Answerer = std::function<void(httpd::Reply, Decorate decorate)>;
using TakeRequest = std::function<Answerer(httpd::Request& req, bool owner)>;
// requireWatchLater is requireWatch for such a handler: the route gives the
// gates and caps, take the handler. Nothing the handler does waits on a
// thread: a guess's penalty and the handler's own wait are both held as
// data, and the answer leaves through the one Reply.
httpd::Route requireWatchLater(App& app, httpd::Route route, TakeRequest take);

void setViewerCookie(httpd::Response& res, const std::string& deviceId);

// The access model every owner route answers with.
json buildAccessModel(App& app);

// hViewerUnlock answers once the guess penalty is sat out (see Later).
httpd::Later hViewerUnlock(App& app, httpd::Request& req, httpd::Response& res);
// unlockRoute: the unlock route's own checks (POST only, the Vevaruri's own
// pages) as its gate, and its small body.
httpd::Route unlockRoute(httpd::Route next);
void hViewerAccess(App& app, httpd::Request& req, httpd::Response& res);
void hViewerCodes(App& app, httpd::Request& req, httpd::Response& res);
void hViewerGuests(App& app, httpd::Request& req, httpd::Response& res);
void hViewerResume(App& app, httpd::Request& req, httpd::Response& res);
// registerViewerRoutes adds the unlock route and the owner's routes.
void registerViewerRoutes(App& app);

// The visitor section of the status document.
struct Visitor {
  std::string message;
  std::string lastLiveAt;  // RFC 3339 in the time's own zone; "" when unknown
  int64_t offlineSec = 0;
  Standby standby;
  Picture picture;
};
json toJSON(const Visitor& v);

// visitorState builds the section for one status pass: lastLive is the time
// the pilot feed was last live (none when unknown).
Visitor visitorState(App& app, bool online, base::WallTime now, std::optional<base::WallTime> lastLive);

// hookViewerStatus plugs the grants, the visitor section and the accent
// into the status document (initialisation).
void hookViewerStatus(App& app);

std::string loadVisitorMessage(const App& app);
std::string loadAccent(const App& app);

// mqttSetVisitorMessage stores the waiting message exactly as received (the
// MQTT visitor-message command).
base::Result<void> mqttSetVisitorMessage(App& app, std::string_view text);

// formatLocalRFC3339 writes "2006-01-02T15:04:05Z07:00" in local time.
std::string formatLocalRFC3339(base::WallTime t);

}  // namespace control
