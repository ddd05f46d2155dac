// "/api/flights": the flight logs as the flight log page reads them.
#include "flighthttp.h"

#include "authhttp.h"
#include "fileanswer.h"
#include "flightlog/flightlog.h"
#include "httpbody.h"

namespace control {

namespace {

// Answer for a 500 when a flight that Describe found cannot be read as samples.
const char* const kFlightUnreadable = "That flight could not be read.";

// Cuts the route prefix, then all leading and trailing slashes: "/api/flights/" gives "" and
// "/api/flights/x.ndjson/" gives "x.ndjson".
std::string flightId(std::string_view path) {
  constexpr std::string_view prefix = "/api/flights";
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

void hFlights(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "GET") {
    httpError(res, 405, "method not allowed");
    return;
  }
  const std::filesystem::path dir = app.cfg.flightsDir();
  const std::string id = flightId(req.path);
  // An empty id asks for the list of the directory's flights; a directory with none gives [].
  if (id.empty()) {
    json list = json::array();
    for (const auto& f : flightlog::List(dir)) list.push_back(f);
    writeJSON(res, list);
    return;
  }
  auto path = flightlog::Path(dir, id);
  // Describe decides whether the id names a flight before any samples are read.
  auto flight = flightlog::Describe(dir, id);
  if (!flight) {
    // Out of descriptors the flight is still there: a busy answer.
    if (flight.error().code() == base::kErrNoDescriptors) answerUnopened(res, flight.error());
    else httpError(res, 404, "404 page not found");
    return;
  }
  auto samples = flightlog::Read(*path);
  if (!samples) {
    if (samples.error().code() == base::kErrNoDescriptors) answerUnopened(res, samples.error());
    else httpError(res, 500, kFlightUnreadable);
    return;
  }
  // The silence the recorder writes after the last live second is not part
  // of the flight.
  auto& all = *samples;
  while (!all.empty() && !flightlog::isLive(all.back())) all.pop_back();
  // Judged on the trimmed samples before thinning: 5000 live samples give true, 10 give false.
  const bool thinned = all.size() > static_cast<size_t>(kFlightViewSamples);
  json view = json::object();
  view["flight"] = *flight;
  // Stats cover every trimmed sample, not only those shown, so a thinned flight still reports its
  // full count.
  view["stats"] = flightlog::Summarise(all);
  auto shown = flightlog::Thin(all, kFlightViewSamples);
  // A flight with no live sample is emptied by the trimming loop and answers samples null rather
  // than [].
  if (shown.empty()) {
    view["samples"] = nullptr;
  } else {
    json list = json::array();
    for (const auto& s : shown) list.push_back(s);
    view["samples"] = std::move(list);
  }
  view["thinned"] = thinned;
  writeJSON(res, view);
}

void registerFlightRoutes(App& app) {
  // The lambda holds app by reference, so app must outlive the routes; both forms reach hFlights,
  // which tells list from detail through flightId.
  auto h = [&app](httpd::Request& q, httpd::Response& s) { hFlights(app, q, s); };
  app.routes.handle("/api/flights", guardConfigured(app, h));
  app.routes.handle("/api/flights/", guardConfigured(app, h));
}

}  // namespace control
