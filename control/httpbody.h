// JSON answers and JSON request bodies, shared by every handler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "httpd/httpd.h"

namespace control {

using json = nlohmann::ordered_json;

// encodeJSON is the compact text of a value with "<", ">", "&" (and the
// line separators U+2028, U+2029) escaped as \u sequences.
std::string encodeJSON(const json& v);
std::string encodeJSON(const nlohmann::json& v);

// jnum writes a number as JSON writes it elsewhere in the system: whole
// values without a fraction ("5", not "5.0").
inline json jnum(double v) {
  if (v == static_cast<double>(static_cast<long long>(v)) && v > -9e15 && v < 9e15) return static_cast<long long>(v);
  return v;
}

// writeJSON answers v with "Content-Type" "application/json" and
// "Cache-Control" "no-store", then the JSON and one line feed.
void writeJSON(httpd::Response& res, const json& v);
void writeJSON(httpd::Response& res, const nlohmann::json& v);

using httpd::httpError;

extern const char* const kMoreThanOneValue;  // "more than one JSON value"
// A body whose arrays and objects nest deeper than base::kMaxJSONDepth.
extern const char* const kNestedTooDeeply;

// decodeJSONBody reads exactly one JSON value of at most limit bytes from
// the body. With fields, the value is a record: it must be an object (null
// reads as an empty one), keys are matched to the field names without
// regard to letter case (an exact match wins) and renamed to them, and with
// strict set a key that matches no field is an error.
base::Result<json> decodeJSONBody(httpd::Request& req, int64_t limit, bool strict,
                                  std::initializer_list<std::string_view> fields = {});

// decodeJSONText applies decodeJSONBody's rules to a body already read.
base::Result<json> decodeJSONText(std::string_view text, bool strict,
                                  std::initializer_list<std::string_view> fields = {});

// matchFields applies the record rules of decodeJSONBody to one object
// (for nested records).
base::Result<void> matchFields(json& obj, const std::vector<std::string_view>& fields, bool strict);

// optText and optNumber read an optional member of a decoded record: a
// missing or null member leaves out alone; false when the member is there
// with another type.
bool optText(const json& obj, const char* key, std::string& out);
bool optNumber(const json& obj, const char* key, double& out);

// parseOneJSON applies decodeJSONBody's rules to text already read.
base::Result<json> parseOneJSON(std::string_view text);

}  // namespace control
