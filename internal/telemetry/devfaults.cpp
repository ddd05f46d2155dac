// Development fault injection: hide telemetry groups so that the console's
// handling of missing data can be tried out. Development builds only.
#include <fmt/format.h>

#include <cctype>
#include <sstream>

#include "base/text.h"
#include "telemetry/telemetry.h"

namespace telemetry {

namespace {

using json = nlohmann::json;

// Names a value's kind for error messages; every numeric type, and any kind not listed, reports as
// "number".
const char* jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Compares byte by byte through tolower on unsigned char, so bytes above 127 never reach tolower
// as negative values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// matchKey finds the field a JSON key belongs to: an exact match first, then
// one that differs only in letter case; -1 when none does.
int matchKey(std::string_view key, std::initializer_list<std::string_view> fields) {
  int i = 0;
  for (auto f : fields) {
    if (f == key) return i;
    i++;
  }
  // The case-insensitive pass runs only after no exact match was found, so an exact field name
  // always wins over a case variant.
  i = 0;
  for (auto f : fields) {
    if (equalFold(f, key)) return i;
    i++;
  }
  return -1;
}

base::Result<Have> decodeHave(const json& v) {
  Have h;
  if (!v.is_object())
    return base::errorf("json: cannot unmarshal {} into field devFaultsRequest.suppress of type telemetry.Have",
                        jsonKind(v));
  // The slot order must match the field-name list below, because matchKey returns the index into
  // that list.
  bool* slots[] = {&h.battery, &h.gps, &h.baro, &h.attitude, &h.mode, &h.link};
  for (const auto& [key, val] : v.items()) {
    int k = matchKey(key, {"battery", "gps", "baro", "attitude", "mode", "link"});
    if (k < 0) return base::errorf("json: unknown field \"{}\"", key);
    // A null value leaves its flag at the default false.
    if (val.is_null()) continue;
    if (!val.is_boolean())
      return base::errorf("json: cannot unmarshal {} into field devFaultsRequest.suppress.{} of type bool",
                          jsonKind(val), key);
    *slots[k] = val.get<bool>();
  }
  return h;
}

std::string haveText(const Have& h) {
  return fmt::format("{{Battery:{} GPS:{} Baro:{} Attitude:{} Mode:{} Link:{}}}", h.battery, h.gps, h.baro,
                     h.attitude, h.mode, h.link);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const devFaultsResponse& r) {
  j = nlohmann::ordered_json::object();
  j["suppress"] = r.suppress;
  j["telemetry"] = r.telemetry;
}

base::Result<devFaultsRequest> decodeDevFaultsRequest(std::string_view body) {
  // Nesting depth is checked before the parser sees the body.
  if (!base::jsonDepthWithin(body)) return base::Error("json: nested too deeply");
  std::istringstream in{std::string(body)};
  in >> std::ws;
  // An empty or whitespace-only body fails with "EOF".
  if (in.peek() == std::char_traits<char>::eof()) return base::Error("EOF");
  json v;
  try {
    in >> v;
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
  in >> std::ws;
  // Anything but whitespace after the first value is rejected, so "{} {}" fails.
  if (in.peek() != std::char_traits<char>::eof()) return base::Error("more than one JSON value");
  devFaultsRequest req;
  // A top-level null decodes to a request without suppress, which devFaults then answers with 400.
  if (v.is_null()) return req;
  if (!v.is_object())
    return base::errorf("json: cannot unmarshal {} into value of type devFaultsRequest", jsonKind(v));
  for (const auto& [key, val] : v.items()) {
    if (matchKey(key, {"suppress"}) < 0) return base::errorf("json: unknown field \"{}\"", key);
    // "suppress": null clears any value set earlier in the same object.
    if (val.is_null()) {
      req.suppress.reset();
      continue;
    }
    auto h = decodeHave(val);
    if (!h) return h.error();
    req.suppress = *h;
  }
  return req;
}

// GET and a successful POST both answer with the current suppressed groups and a telemetry
// snapshot. A POST first enforces the body limit, decoding and the presence of suppress, each
// failure giving a 400; any other method gets 405 along with the allowed methods.
DevFaultsAnswer devFaults(Monitor& m, std::string_view method, std::string_view body, const base::Logger& logf) {
  auto answer = [&m] {
    DevFaultsAnswer a;
    a.json = true;
    a.value = devFaultsResponse{m.Suppressed(), m.Snapshot()};
    return a;
  };
  if (method == "GET") return answer();
  if (method == "POST") {
    if (body.size() > devFaultsBodyLimit)
      return {400, false, {}, "bad request body: http: request body too large", ""};
    auto req = decodeDevFaultsRequest(body);
    if (!req) return {400, false, {}, "bad request body: " + req.error().message(), ""};
    if (!req->suppress)
      return {400, false, {}, R"(body must contain "suppress", e.g. {"suppress":{"attitude":true}})", ""};
    const Have& set = *req->suppress;
    // The set replaces the whole previous one, so a group left out of the body is reported again.
    m.Suppress(set);
    // The log line warns while at least one group is hidden and notes the return to normal when
    // none is.
    if (set.any())
      logf(
          "telemetry fault injection ACTIVE: suppressing {} — telemetry is now DELIBERATELY WRONG; a restart clears "
          "it",
          haveText(set));
    else
      logf("telemetry fault injection cleared: all groups reporting normally again");
    return answer();
  }
  return {405, false, {}, "method not allowed", "GET, POST"};
}

std::string devFaultsAnnounce(std::string_view route) {
  return fmt::format(
      "telemetry fault injection: available at {} (development build, loopback + automation credential only)", route);
}

}  // namespace telemetry
