// The access point's settings file "ap.conf" (KEY=VALUE lines), the
// owner's route "/api/ap" that shows and changes it, the suggested network
// name, and the answers to the operating systems' captive-portal probes.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/result.h"
#include "httpd/httpd.h"

namespace control {

class App;

struct accessPointConfig {
  std::string ssid;
  std::string psk;
  std::string channel = "auto";
  std::string country = "00";
  bool operator==(const accessPointConfig&) const = default;
};

// parseAccessPointConfig reads the text of "ap.conf"; missing keys keep
// their defaults.
accessPointConfig parseAccessPointConfig(std::string_view text);
// readAccessPointConfig reads the file; one that cannot be read gives the
// defaults. The settings last read or written are held in memory and
// answered again while the file's stamp (inode, size, times) stays the
// same, so a call costs one stat; a change by any writer is seen on the
// next call.
accessPointConfig readAccessPointConfig(const std::filesystem::path& path);
// formatAccessPointConfig is the whole file for the settings: the comment
// line and the four keys, each line ending in a line feed.
std::string formatAccessPointConfig(const accessPointConfig& c);
// writeAccessPointConfig replaces the file whole and durably (mode 0600),
// and the settings held in memory with it.
base::Result<void> writeAccessPointConfig(const std::filesystem::path& path, const accessPointConfig& c);
// pinAccessPointChannel sets the channel ("auto" or a channel number) and
// keeps the other settings; with no network name set, or the channel
// already as asked, the file is left alone. It holds app.apConfigMu, as
// every read-modify-write of the file does.
base::Result<void> pinAccessPointChannel(App& app, const std::string& channel);

// The two-letter codes the access point may be set to.
extern const std::array<std::string_view, 176> regulatoryCountries;
// knownCountry: one of regulatoryCountries, or "00".
bool knownCountry(std::string_view code);

// boardSerial: the board's serial number, cleaned (NULs and white space off
// both ends, lower case), from the device tree or else from cpuinfo.
base::Result<std::string> boardSerial(const base::Config& cfg);
// deviceTagFromSerial: four upper-case hexadecimal characters.
std::string deviceTagFromSerial(std::string_view serial);
// deviceTag: the tag of boardSerial, "" without a serial.
std::string deviceTag(const base::Config& cfg);
// suggestedAccessPointSSID: "Dravel Vevaruri " and the tag; without a tag
// "Dravel Vevaruri", and the line saying why is logged once.
std::string suggestedAccessPointSSID(App& app);
// interfaceIPv4: the first IPv4 address of an interface, "" when none.
std::string interfaceIPv4(const std::string& iface);

inline constexpr const char* kAPUnit = "dravel-ap.service";

// "/api/ap": POST or PUT change the settings, any other method reads them.
void hAccessPoint(App& app, httpd::Request& req, httpd::Response& res);
void hAccessPointSet(App& app, httpd::Request& req, httpd::Response& res);
// The captive-portal probes, answered for any method and any host.
void hConnectivityCheck(App& app, httpd::Request& req, httpd::Response& res);
inline constexpr std::array<const char*, 7> kConnectivityPaths = {
    "/generate_204", "/gen_204", "/ncsi.txt", "/connecttest.txt", "/hotspot-detect.html",
    "/library/test/success.html", "/success.txt"};
// registerAccessPointRoutes adds "/api/ap" and the captive-portal answers.
void registerAccessPointRoutes(App& app);

}  // namespace control
