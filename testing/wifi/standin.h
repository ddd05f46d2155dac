// The Wi-Fi stand-in for tests: a folder with "iw", "nmcli", "systemctl"
// and "journalctl" (all the one program wifi-standin) first on PATH, the
// state they play from, and the argument lists they were called with.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.h"

namespace wifitest {

// The password of the secured network "Home" in fieldState.
inline constexpr const char* kHomePassword = "correct-pass";

// fieldState: a radio with the station interface "wlan0", the Vevaruri's
// own access point "Test Field" up on channel 6 with nobody on it, and two
// networks around: "Home" (channel 6, secured) and "Cafe" (channel 11,
// open). operstate is the access point's operstate file, channelFile the
// "ap-channel.env" the unit reads.
inline nlohmann::json fieldState(const std::string& operstate, const std::string& channelFile) {
  using nlohmann::json;
  return {
      {"interfaces", {"wlan0"}},
      {"operstate", operstate},
      {"channelFile", channelFile},
      {"ap", {{"ssid", "Test Field"}, {"channel", 6}, {"running", true}, {"stations", 0}}},
      {"networks",
       {{{"ssid", "Home"}, {"freq", 2437}, {"signal", -50}, {"secured", true}, {"password", kHomePassword}},
        {{"ssid", "Cafe"}, {"freq", 2462}, {"signal", -60}, {"secured", false}}}},
      {"profiles", json::object()},
      {"station", nullptr},
  };
}

class StandIn {
 public:
  // program is the path of the built wifi-standin (testing/wifi).
  explicit StandIn(const std::string& program) {
    for (const char* tool : {"iw", "nmcli", "systemctl", "journalctl"})
      std::filesystem::create_symlink(program, dir.path / tool);
    const char* p = getenv("PATH");
    oldPath_ = p ? p : "/usr/bin:/bin";
    setenv("PATH", (dir.path.string() + ":" + oldPath_).c_str(), 1);
    state = nlohmann::json::object();
  }
  ~StandIn() { setenv("PATH", oldPath_.c_str(), 1); }

 private:
  struct Locked {
    int fd;
    explicit Locked(const std::filesystem::path& dir)
        : fd(::open((dir / "calls.lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~Locked() {
      if (fd >= 0) ::close(fd);
    }
  };
  void store() const {
    auto tmp = dir.path / "state.json.tmp";
    std::ofstream(tmp) << state.dump(1);
    std::filesystem::rename(tmp, dir.path / "state.json");
  }
  nlohmann::json load() {
    std::ifstream f(dir.path / "state.json");
    state = nlohmann::json::parse(f);
    return state;
  }

 public:
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The state the tools play from; write() hands it to them, read() takes
  // back what they changed.
  nlohmann::json state;
  // Both take the lock the tools hold for a call, and the state file is
  // replaced whole, so a service calling the tools meanwhile never sees
  // half a file.
  void write() const {
    Locked held(dir.path);
    store();
  }
  nlohmann::json read() {
    Locked held(dir.path);
    return load();
  }
  // update: read, change and write back as one step, so no tool call in
  // between is lost or loses this change.
  template <class F>
  void update(F&& change) {
    Locked held(dir.path);
    load();
    change(state);
    store();
  }

  // calls: every argument list so far, the program name first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream f(dir.path / "calls.log");
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  // callsOf: the argument lists of one program.
  std::vector<std::vector<std::string>> callsOf(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls())
      if (!c.empty() && c[0] == tool) out.push_back(c);
    return out;
  }
  void clearCalls() const { std::ofstream(dir.path / "calls.log", std::ios::trunc); }

  base::testing::TempDir dir;

 private:
  std::string oldPath_;
};

}  // namespace wifitest
