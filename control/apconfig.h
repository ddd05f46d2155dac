// The access point's settings file "ap.conf" (KEY=VALUE lines).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace control {

struct accessPointConfig {
  std::string ssid;
  std::string psk;
  std::string channel = "auto";
  std::string country = "00";
};

// parseAccessPointConfig reads the text of "ap.conf"; missing keys keep
// their defaults.
accessPointConfig parseAccessPointConfig(std::string_view text);
// readAccessPointConfig reads the file; one that cannot be read gives the
// defaults.
accessPointConfig readAccessPointConfig(const std::filesystem::path& path);
// formatAccessPointConfig is the whole file for the settings: the comment
// line and the four keys, each line ending in a line feed.
std::string formatAccessPointConfig(const accessPointConfig& c);
// writeAccessPointConfig replaces the file whole and durably (mode 0600).
base::Result<void> writeAccessPointConfig(const std::filesystem::path& path, const accessPointConfig& c);
// pinAccessPointChannel sets the channel ("auto" or a channel number) and
// keeps the other settings; with no network name set, or the channel
// already as asked, the file is left alone.
base::Result<void> pinAccessPointChannel(const std::filesystem::path& path, const std::string& channel);

}  // namespace control
