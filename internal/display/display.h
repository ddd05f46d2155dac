// The board's HDMI connectors as sysfs shows them: whether a monitor is
// there, its name and fingerprint from the EDID, and its modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace display {

// Output is one HDMI connector (one element of the status section
// "displays").
struct Output {
  std::string connector;    // without the card prefix, e.g. "HDMI-A-1"
  bool connected = false;
  std::string name;         // the monitor's own name from its EDID
  std::string fingerprint;  // maker letters, "-", 12 hex digits
  std::string native;       // the first mode the connector lists
  std::vector<std::string> modes;  // distinct, largest area first
};

void to_json(nlohmann::ordered_json& j, const Output& o);
void from_json(const nlohmann::ordered_json& j, Output& o);

// Detect lists the connectors matching "card*-HDMI-*" under
// drmDir (normally "/sys/class/drm"), sorted by connector name.
std::vector<Output> Detect(const std::filesystem::path& drmDir);

struct Modes {
  std::string native;
  std::vector<std::string> modes;
};
// readModes reads a connector's "modes" file: plain "WxH" lines only,
// repeats skipped, native the first in file order, the list largest first.
Modes readModes(const std::filesystem::path& path);
// area is width × height of a "WxH" mode, 0 for other text.
int64_t area(std::string_view mode);

struct Edid {
  std::string name, fingerprint;
};
// parseEDID reads the monitor name and fingerprint from raw EDID bytes;
// both are empty without a valid 128-byte base block.
Edid parseEDID(std::string_view edid);

// printableText keeps the valid UTF-8 characters of s that are not
// control characters, so that any byte string can go into JSON.
std::string printableText(std::string_view s);

}  // namespace display
