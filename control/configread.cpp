/*
 * Each call to file opens and parses the settings file afresh. member looks a key up exactly and
 * then by letter case alone, and text uses member for both the section and the key, so either may
 * differ from the file in letter case.
 */
#include "configread.h"

#include "base/files.h"

namespace control::confread {

std::optional<json> file(const std::filesystem::path& path) {
  auto raw = base::readFile(path);
  if (!raw) return std::nullopt;
  // The parse runs with exceptions off, so text that is not JSON gives a discarded value, which
  // becomes nullopt instead of a throw.
  json v = json::parse(raw->begin(), raw->end(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // The exact lookup comes first, so when the object holds both "on" and "ON", a search for "on"
  // always finds "on".
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (httpd::equalFold(it.key(), key)) return &*it;
  return nullptr;
}

std::optional<std::string> text(const json& cfg, std::string_view section, std::string_view key) {
  const json* s = member(cfg, section);
  if (!s) return std::nullopt;
  const json* v = member(*s, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace control::confread
