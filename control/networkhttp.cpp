/*
 * Serves the Wi-Fi client routes. GET on /api/network answers networkView, PUT or POST joins a
 * network, DELETE leaves it, and /api/network/scan lists the networks in range. Every handler
 * works through app.netManager, which wireNetwork creates, so wireNetwork must run before any
 * request reaches these routes. A join is parsed, trimmed and checked by validateJoin before the
 * manager is asked to save it. After a join or leave, the access point channel is pinned to the
 * joined channel or set back to "auto", and a failure there is only logged.
 */
#include "networkhttp.h"

#include "apconfig.h"
#include "authhttp.h"
#include "base/files.h"
#include "netmgr/netmgr.h"

namespace control {

namespace {

// Body size limit passed to decodeJSONBody for a join request.
constexpr int64_t kJoinBodyLimit = 4096;

// Sent under "what" in every networkView answer; kNotThis goes under "notThis".
const char* const kWhat =
    "Put the Vevaruri on a Wi-Fi network you already have — your home network, a venue's, or a portable router. You "
    "would do this to open the console from a computer that stays on that network, and to give the Vevaruri the "
    "internet it needs for the clock, for updates, and for streaming out.";
const char* const kNotThis =
    "This is not the Vevaruri's own Wi-Fi. That one is further up this page: it is the network the Vevaruri makes for "
    "itself, it stays on the whole time, and it is always the way back in.";

// optionalField reads a member that may be left out or null; false when it
// has the wrong type.
template <class T, class Check>
bool optionalField(const json& body, const char* key, T& out, Check isType) {
  auto it = body.find(key);
  // A missing or null member counts as absent: out keeps its default and the call succeeds. So a
  // join without Channel reaches validateJoin with channel 0 and gets the pick-from-the-list
  // message.
  if (it == body.end() || it->is_null()) return true;
  // A wrong type, such as Channel 6.5 or "6", fails the whole body instead of being converted.
  if (!isType(*it)) return false;
  out = it->get<T>();
  return true;
}

}  // namespace

std::string validateJoin(const std::string& ssid, const std::string& password, long long channel) {
  // Lengths are in bytes, not characters: an SSID of 11 three-byte UTF-8 characters is 33 bytes
  // and is refused here.
  if (ssid.empty() || ssid.size() > 32) return "choose a network to join";
  if (!netmgr::validUTF8(ssid)) return "that network name is not something the Vevaruri can read";
  if (netmgr::hasControlChar(ssid) || netmgr::hasControlChar(password))
    return "the network name and password cannot contain line breaks or control characters";
  // An empty password skips the length check entirely; a non-empty one must be 8 to 63 bytes, so
  // "abc" is refused.
  if (!password.empty() && (password.size() < 8 || password.size() > 63))
    return "a Wi-Fi password is between 8 and 63 characters — check it and try again";
  // The range check comes before any cast to int, so a huge JSON integer such as 2^40 is refused
  // here rather than truncated.
  if (channel < 1 || channel > 14)
    return "look for networks again and pick one from the list — the Vevaruri needs to know which channel it is on";
  // Channels 12 to 14 are not allowed in most countries; pinned there, the
  // Vevaruri's own Wi-Fi would not start.
  if (!netmgr::channelAllowed(static_cast<int>(channel)))
    return "the Vevaruri only uses Wi-Fi channels 1 to 11, because those work everywhere in the world — pick a "
           "network on one of those";
  // The empty string means accepted; callers test why.empty().
  return "";
}

json networkView(App& app) {
  json v = json::object();
  // join is read from the manager's current snapshot, so the answer right after a join or leave
  // shows whatever the manager records at that moment.
  v["join"] = app.netManager->Snapshot().join;
  v["what"] = kWhat;
  v["notThis"] = kNotThis;
  v["trade"] = netmgr::kTrade;
  return v;
}

// PUT and POST both mean join; any method other than GET, PUT, POST or DELETE gets 405.
void hNetwork(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method == "GET") {
    writeJSON(res, networkView(app));
  } else if (req.method == "PUT" || req.method == "POST") {
    hNetworkJoin(app, req, res);
  } else if (req.method == "DELETE") {
    hNetworkLeave(app, req, res);
  } else {
    httpError(res, 405, "method not allowed");
  }
}

void hNetworkJoin(App& app, httpd::Request& req, httpd::Response& res) {
  auto body = decodeJSONBody(req, kJoinBodyLimit, true, {"SSID", "Password", "Channel"});
  std::string ssid, password;
  long long channel = 0;
  // A decoding failure, a non-object body and a wrongly typed field all get the same 400 "invalid
  // json".
  if (!body || !body->is_object() ||
      !optionalField(*body, "SSID", ssid, [](const json& v) { return v.is_string(); }) ||
      !optionalField(*body, "Password", password, [](const json& v) { return v.is_string(); }) ||
      !optionalField(*body, "Channel", channel, [](const json& v) { return v.is_number_integer(); })) {
    httpError(res, 400, "invalid json");
    return;
  }
  // Trimming comes before validation, so "  home  " is checked and joined as "home", and an SSID
  // of only spaces becomes empty and is refused.
  ssid = base::trimSpace(ssid);
  if (auto why = validateJoin(ssid, password, channel); !why.empty()) {
    httpError(res, 400, why);
    return;
  }
  // A missing adapter is a 503 with the manager's own wording; other save failures take their
  // status from base::saveFailureStatus.
  if (auto j = app.netManager->JoinNetwork(ssid, password, static_cast<int>(channel)); !j) {
    if (j.error().code() == netmgr::kErrNoAdapter)
      httpError(res, 503, j.error().message());
    else
      httpError(res, base::saveFailureStatus(j.error()), "could not save that network: " + j.error().message());
    return;
  }
  // The join has already succeeded, so a failure to pin the channel is logged and the request
  // still answers with the view.
  if (auto p = pinAccessPointChannel(app, std::to_string(channel)); !p)
    app.logf("network: joined {} but could not pin the access point channel: {}", netmgr::quote(ssid),
             p.error().message());
  writeJSON(res, networkView(app));
}

void hNetworkLeave(App& app, httpd::Request&, httpd::Response& res) {
  // A failed leave is always 500, unlike join, which maps the error.
  if (auto l = app.netManager->LeaveNetwork(); !l) {
    httpError(res, 500, "could not leave that network: " + l.error().message());
    return;
  }
  // "auto" releases the pin that a join set; as with join, a failure here is only logged.
  if (auto p = pinAccessPointChannel(app, "auto"); !p)
    app.logf("network: left the network but could not release the access point channel: {}", p.error().message());
  writeJSON(res, networkView(app));
}

// Every scan failure is a 503; only the wording differs for a missing adapter.
void hNetworkScan(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "GET") {
    httpError(res, 405, "method not allowed");
    return;
  }
  auto scan = app.netManager->ScanNetworks();
  if (!scan) {
    if (scan.error().code() == netmgr::kErrNoAdapter)
      httpError(res, 503, scan.error().message());
    else
      httpError(res, 503, "the Vevaruri could not look for networks: " + scan.error().message());
    return;
  }
  writeJSON(res, json(*scan));
}

void wireNetwork(App& app) {
  netmgr::Manager::Options o;
  o.paths = netmgr::Paths::forConfig(app.cfg);
  o.logf = app.logf;
  o.clock = &app.clock;
  // The manager takes a pointer to app.clock, so the clock must outlive it.
  app.netManager = std::make_unique<netmgr::Manager>(std::move(o));
  // The section pairs a reader of the live snapshot with a default Status used as its initial
  // value; the lambda captures app by reference and dereferences netManager on each call.
  app.status.network = {[&app] { return json(app.netManager->Snapshot()); }, json(netmgr::Status{})};
}

void registerNetworkRoutes(App& app) {
  // h adapts a plain handler function to the two-argument form the router takes, capturing app by
  // reference and the function pointer by value.
  auto h = [&app](void (*fn)(App&, httpd::Request&, httpd::Response&)) {
    return [&app, fn](httpd::Request& q, httpd::Response& s) { fn(app, q, s); };
  };
  // Both routes are wrapped by guardConfigured, so its checks run before any of these handlers.
  app.routes.handle("/api/network", guardConfigured(app, h(hNetwork)));
  app.routes.handle("/api/network/scan", guardConfigured(app, h(hNetworkScan)));
}

}  // namespace control
