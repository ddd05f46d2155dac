/*
 * Turns values into the JSON text that handlers answer with, and turns request bodies into exactly
 * one JSON value, optionally reshaped as a record. Bodies go decodeJSONBody, decodeJSONText, then
 * parseOneJSON, which cuts the text at the first value's end and parses each piece with
 * parseStrict; matchFields then renames or rejects keys. Answers go writeJSON, encodeJSON, then
 * escapeHTML, so escaping runs on the finished text.
 */
#include "httpbody.h"

#include "base/text.h"
#include "httpd/httpd.h"

namespace control {

const char* const kMoreThanOneValue = "more than one JSON value";
const char* const kNestedTooDeeply = "json: nested too deeply";

namespace {

std::string escapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

using base::jsonSpace;

base::Result<json> parseStrict(std::string_view t) {
  // The non-throwing parse marks bad input as discarded; only then is the text parsed again with
  // exceptions, for the message.
  json v = json::parse(t.begin(), t.end(), nullptr, false);
  if (v.is_discarded()) {
    // Say why, in the parser's words.
    try {
      json discard = json::parse(t.begin(), t.end());
      (void)discard;
    } catch (const json::exception& e) {
      return base::Error(e.what());
    }
    return base::Error("invalid json");
  }
  return v;
}

}  // namespace

std::string encodeJSON(const json& v) {
  // Compact output, non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of thrown.
  return escapeHTML(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string encodeJSON(const nlohmann::json& v) {
  return escapeHTML(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeJSON(httpd::Response& res, const json& v) {
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write(encodeJSON(v));
  res.write("\n");
}

void writeJSON(httpd::Response& res, const nlohmann::json& v) {
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write(encodeJSON(v));
  res.write("\n");
}

base::Result<json> parseOneJSON(std::string_view text) {
  // Refused before the parser builds anything that later code would copy,
  // compare or write out level by level.
  if (!base::jsonDepthWithin(text)) return base::Error(kNestedTooDeeply);
  // npos means no complete first value; text of only whitespace is an empty body and reports
  // "EOF".
  size_t end = base::jsonValueEnd(text, 0);
  if (end == std::string_view::npos) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Error("EOF");
    return parseStrict(text).ok() ? base::Error("unexpected EOF") : parseStrict(text).error();
  }
  auto first = parseStrict(text.substr(0, end));
  if (!first) return first.error();
  size_t rest = end;
  while (rest < text.size() && jsonSpace(text[rest])) ++rest;
  if (rest == text.size()) return first;
  // Something follows: a complete second value, or plain garbage.
  size_t end2 = base::jsonValueEnd(text, rest);
  if (end2 != std::string_view::npos && parseStrict(text.substr(rest, end2 - rest)).ok())
    return base::Error(kMoreThanOneValue);
  auto second = parseStrict(text.substr(rest));
  return second.ok() ? base::Error(kMoreThanOneValue) : second.error();
}

// Each key takes an exact field's spelling, else the first equalFold match; later keys landing on
// the same field overwrite, so {"Name":1,"name":2} with field "name" gives {"name":2}.
base::Result<void> matchFields(json& obj, const std::vector<std::string_view>& fields, bool strict) {
  json out = json::object();
  for (auto& [key, value] : obj.items()) {
    std::string_view target;
    for (auto f : fields)
      if (f == key) target = f;
    if (target.empty())
      for (auto f : fields)
        if (httpd::equalFold(f, key)) {
          target = f;
          break;
        }
    if (target.empty()) {
      if (strict) return base::errorf("json: unknown field \"{}\"", key);
      continue;
    }
    out[std::string(target)] = std::move(value);
  }
  // Values were moved out of obj during the loop, so obj is replaced whole.
  obj = std::move(out);
  return base::ok();
}

base::Result<json> decodeJSONBody(httpd::Request& req, int64_t limit, bool strict,
                                  std::initializer_list<std::string_view> fields) {
  auto body = req.readAll(limit);
  if (!body) return body.error();
  return decodeJSONText(*body, strict, fields);
}

base::Result<json> decodeJSONText(std::string_view text, bool strict, std::initializer_list<std::string_view> fields) {
  auto v = parseOneJSON(text);
  if (!v) return v.error();
  // Without fields any value, null included, is returned as parsed; null becomes an empty record
  // only when fields are given.
  if (fields.size() == 0) return v;
  if (v->is_null()) return json::object();
  if (!v->is_object()) return base::errorf("json: cannot unmarshal {} into a record", v->type_name());
  if (auto m = matchFields(*v, std::vector<std::string_view>(fields), strict); !m) return m.error();
  return v;
}

bool optText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool optNumber(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

}  // namespace control
