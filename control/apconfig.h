// The access point's settings file "ap.conf" (KEY=VALUE lines).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace control
