#include "apconfig.h"

#include "base/files.h"

namespace control {

accessPointConfig parseAccessPointConfig(std::string_view text) {
  accessPointConfig c;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = base::trimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = base::trimSpace(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (key == "AP_SSID") {
      c.ssid = value;
    } else if (key == "AP_PSK") {
      c.psk = value;
    } else if (key == "AP_CHANNEL") {
      c.channel = value;
    } else if (key == "AP_COUNTRY") {
      c.country = value;
      for (char& ch : c.country)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return c;
}

accessPointConfig readAccessPointConfig(const std::filesystem::path& path) {
  auto text = base::readFile(path);
  if (!text) return accessPointConfig{};
  return parseAccessPointConfig(*text);
}

std::string formatAccessPointConfig(const accessPointConfig& c) {
  return "# Dravel Vevaruri access point — edited from the console.\nAP_SSID=" + c.ssid + "\nAP_PSK=" + c.psk +
         "\nAP_CHANNEL=" + c.channel + "\nAP_COUNTRY=" + c.country + "\n";
}

base::Result<void> writeAccessPointConfig(const std::filesystem::path& path, const accessPointConfig& c) {
  return base::writeFileDurable(path, formatAccessPointConfig(c), 0600);
}

base::Result<void> pinAccessPointChannel(const std::filesystem::path& path, const std::string& channel) {
  accessPointConfig c = readAccessPointConfig(path);
  if (c.ssid.empty() || c.channel == channel) return base::ok();
  c.channel = channel;
  return writeAccessPointConfig(path, c);
}

}  // namespace control
