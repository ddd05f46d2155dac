// Reading "config.json" for the settings loaders: each call opens and parses
// the file afresh, without the settings lock (the file is replaced whole,
// so a reader sees it before or after a change, never half-written).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "httpbody.h"

namespace control::confread {

// file answers the parsed settings object; nullopt when the file cannot be
// read, is not JSON or is not an object.
std::optional<json> file(const std::filesystem::path& path);

// member finds key in an object: an exact match first, else one that
// differs only in letter case; null when absent or obj is not an object.
const json* member(const json& obj, std::string_view key);

// text answers section.key when it is text; nullopt when the section or key
// is missing or of another kind.
std::optional<std::string> text(const json& cfg, std::string_view section, std::string_view key);

}  // namespace control::confread
