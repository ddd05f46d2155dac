// Removable cards: the block-device listing, which of its nodes are cards
// to offer, one entry per physical device, the outside tools behind
// replaceable function values, and the one walker of a card's "DCIM" tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace post {

namespace fs = std::filesystem;

// lsblkDev is one node of the block-device tool's JSON output.
struct lsblkDev {
  std::string name;
  int64_t size = 0;
  bool rm = false;
  std::string type, fstype, label, uuid, mountpoint;
  std::vector<lsblkDev> children;
};
// parseLsblk reads the tool's output (the member "blockdevices"); size and
// rm are also taken in the older string forms ("31914983424", "1"). Bytes
// that are not UTF-8 (a label written by another system) become U+FFFD.
base::Result<std::vector<lsblkDev>> parseLsblk(std::string_view text);

// removableCard is one card offered to the pilot (JSON keys in this order).
struct removableCard {
  std::string id;      // kernel name
  std::string device;  // "/dev/" + name
  std::string fstype;  // "exfat" or "vfat"
  std::string label;
  std::string uuid;
  double sizeGB = 0;
  double freeGB = 0;
  std::vector<std::string> sample;  // null in JSON when empty
};
nlohmann::ordered_json toJSON(const removableCard& c);

// cardCandidates: removable (itself or an ancestor), unmounted FAT or exFAT
// partitions, and whole disks formatted without a partition table; sorted
// by id.
std::vector<removableCard> cardCandidates(const std::vector<lsblkDev>& devs);

// The time limits of the outside tools.
inline constexpr std::chrono::seconds kListTimeout{10};
inline constexpr std::chrono::seconds kMountTimeout{30};
inline constexpr std::chrono::seconds kUnmountTimeout{60};
inline constexpr std::chrono::seconds kDfTimeout{10};

// CardTools are the outside tools as replaceable function values.
struct CardTools {
  std::function<base::Result<std::string>()> listBlockDevices;
  std::function<base::Result<void>(const std::string& device, const fs::path& mountPoint, const std::string& fstype,
                                   bool readOnly)>
      mountCard;
  std::function<base::Result<void>(const fs::path& mountPoint)> unmountCard;
  std::function<base::Result<int64_t>(const fs::path& mountPoint)> freeBytes;
  std::function<std::string(const std::string& kernelName)> usbDevicePath;
  std::function<std::string(const std::string& usbPath)> usbProductName;
};
// systemCardTools runs lsblk, mount, umount and df from PATH with their
// fixed argument lists and time limits; sysfs is read under sysRoot.
CardTools systemCardTools(const fs::path& sysRoot);

// The sysfs readers behind usbDevicePath and usbProductName.
std::string usbDevicePathIn(const fs::path& sysRoot, const std::string& kernelName);
std::string usbProductNameAt(const std::string& usbPath);
// parseDfAvail reads the last field of df's output as the free bytes.
base::Result<int64_t> parseDfAvail(std::string_view out);

// productLabel cuts a serial-like tail off a reader's product name.
std::string productLabel(std::string_view product);

// groupOneDevicePerEntry keeps one card per physical device.
std::vector<removableCard> groupOneDevicePerEntry(const std::vector<removableCard>& cards,
                                                  const std::function<std::string(const std::string&)>& usbDevicePath,
                                                  const std::function<std::string(const std::string&)>& usbProductName);

// walkDCIM visits the regular files under mountPoint/"DCIM" depth first in
// lexical order (entries that cannot be read are skipped); visit gets the
// file's path and answers false to stop. A symbolic link is never followed,
// "DCIM" itself included, so the walk stays on the card; a directory seen
// before (a corrupt filesystem can loop) or deeper than kMaxDCIMDepth is not
// entered.
inline constexpr int kMaxDCIMDepth = 16;
void walkDCIM(const fs::path& mountPoint, const std::function<bool(const fs::path&)>& visit);
// isCardVideo: the lower-cased name ends ".mp4" or ".mov".
bool isCardVideo(std::string_view name);
// footageSample: up to 4 base names of card videos in walk order.
std::vector<std::string> footageSample(const fs::path& mountPoint);

}  // namespace post
