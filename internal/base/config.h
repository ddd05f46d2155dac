// Config: every path, address and build-time value the programs fix. main
// uses the device's defaults; tests build one under a temporary root.
#pragma once

#include <array>
#include <filesystem>
#include <string>

namespace base {

namespace fs = std::filesystem;

struct BuildIdentity {
  std::string profile = "release";  // "release" or "development"
  std::string version = "1.0.17";
  std::string date = "2026-08-17";  // form 2006-01-02
  bool development() const { return profile == "development"; }
  // Signed updates: the two signing-key slots (Base64 public keys, empty
  // means no key), the update service's base address ("" means no update
  // source) and whether this build installs updates.
  std::array<std::string, 2> updateKeys;
  std::string updateBase;
  bool installSupported = true;
};

struct Config {
  BuildIdentity build;

  // Roots. On the device: /var/lib/dravel, /run/dravel, /opt/dravel, /sys,
  // /proc, /dev.
  fs::path dataDir = "/var/lib/dravel";
  fs::path runDir = "/run/dravel";
  fs::path optDir = "/opt/dravel";
  fs::path sysRoot = "/sys";
  fs::path procRoot = "/proc";
  fs::path devRoot = "/dev";
  // Files of systemd-timesyncd.
  fs::path timesyncClockFile = "/var/lib/systemd/timesync/clock";
  fs::path timesyncSyncedFile = "/run/systemd/timesync/synchronized";
  // Fonts the broadcast overlay draws with.
  fs::path fontBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  fs::path fontMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

  // The HTTP server. ":80" listens on every address.
  std::string listenAddr = ":80";

  // The media server on loopback.
  std::string mediaApiBase = "http://127.0.0.1:9997";
  std::string rtspBase = "rtsp://127.0.0.1:8554";
  std::string webrtcTarget = "http://127.0.0.1:8889";

  // An extra CA bundle the update client trusts: set by tests for their
  // stand-in update service, never on the device.
  std::string updateCAFile;
  // The program file an install replaces.
  fs::path programPath() const { return optDir / "dravel-control"; }

  // UDP telemetry from the radio backpack.
  std::string telemetryAddr = ":14550";

  // State paths under dataDir.
  fs::path capturesDir() const { return dataDir / "captures"; }
  fs::path thumbsDir() const { return dataDir / "thumbs"; }
  fs::path configPath() const { return dataDir / "config.json"; }
  fs::path displayConfPath() const { return dataDir / "display.conf"; }
  fs::path brandingDir() const { return dataDir / "branding"; }
  fs::path logoPath() const { return brandingDir() / "logo.png"; }
  fs::path clipsPath() const { return dataDir / "clips.json"; }
  fs::path authPath() const { return dataDir / "auth.json"; }
  fs::path viewerAccessPath() const { return dataDir / "viewer-access.json"; }
  fs::path flightsDir() const { return dataDir / "flights"; }
  fs::path cardRollBufferDir() const { return dataDir / "rollbuffer"; }
  fs::path devTokenPath() const { return dataDir / "dev-token"; }
  fs::path apConfigPath() const { return dataDir / "ap.conf"; }
  fs::path lastStreamPath() const { return dataDir / "laststream"; }
  fs::path updatesDir() const { return dataDir / "updates"; }
  fs::path updatePendingPath() const { return dataDir / "update-pending"; }
  fs::path updateHaltedPath() const { return dataDir / "update-halted"; }
  fs::path anchorsPath() const { return dataDir / "anchors.json"; }
  // The Wi-Fi join intent and the access-point unit's halt note.
  fs::path networkIntentPath() const { return dataDir / "network.json"; }
  fs::path apHaltedPath() const { return dataDir / "ap-halted"; }
  // Volatile and fixed paths.
  fs::path ramRollBufferDir() const { return runDir / "rollbuffer"; }
  fs::path gogglesIdentPath() const { return runDir / "goggles.json"; }
  // The channel the access-point unit starts on.
  fs::path apChannelPath() const { return runDir / "ap-channel.env"; }
  fs::path brandConfPath() const { return optDir / "brand.conf"; }
  fs::path updateSupervisedPath() const { return runDir / "update-supervised"; }

  // underRoot lays every root below one folder (tests, local runs):
  // root/data, root/run, root/opt, root/sys, root/proc, root/dev and the
  // timesync files under root/timesync.
  static Config underRoot(const fs::path& root);
};

}  // namespace base
