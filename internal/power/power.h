// The power supply: the board firmware's throttling report (or the kernel's
// voltage monitor), the CPU frequency limit, and the guard that lowers the
// limit one step at a time when the supply dips and raises it again once
// the supply has stayed steady, remembering the last safe limit in
// "clockcap".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/log.h"
#include "base/result.h"

namespace power {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct State {
  bool supported = false;
  int capMHz = 0;
  int hardwareMaxMHz = 0;
  bool guarded = false;
  bool underVoltageNow = false;
  bool freqCappedNow = false;
  bool throttledNow = false;
  bool underVoltageSinceBoot = false;
  bool freqCappedSinceBoot = false;
  bool throttledSinceBoot = false;
  bool healthy = false;
  std::string raw;
  bool operator==(const State&) const = default;
};

void to_json(json& j, const State& s);

// The guard never sets a limit below this, and a saved limit below it
// reads as it (kHz).
inline constexpr long kFloorKHz = 1200000;
// The start-up limit after a dip since boot (kHz).
inline constexpr long kStartupKHz = 1500000;

struct Paths {
  fs::path cpuDir;    // "/sys/devices/system/cpu"
  fs::path hwmonDir;  // "/sys/class/hwmon"
  fs::path clockcap;  // dataDir/"clockcap"
  static Paths forConfig(const base::Config& cfg);
};

// throttledState reads the text of "vcgencmd get_throttled" ("throttled=0x50005");
// nullopt when it has no "=" or no hexadecimal number after it.
std::optional<State> throttledState(std::string_view output);
// countUnderVoltage counts the kernel log lines that report under-voltage.
int countUnderVoltage(std::string_view kernelLog);
// readSteps: cpu0's available frequencies, ascending (kHz).
std::vector<long> readSteps(const Paths& p);
// readClockcap: the saved limit (kHz), 0 when there is none.
long readClockcap(const fs::path& path);
void saveClockcap(const fs::path& path, long kHz);

// Monitor holds the supply reading (cached 3 s), the CPU limit files and the
// guard. The outside programs it runs have a time limit and never run
// under its lock: a reading that hangs holds up only its own caller.
class Monitor {
 public:
  struct Options {
    Paths paths;
    const base::Clock* clock = &base::systemClock();
    std::chrono::milliseconds vcgencmdTimeout{3000};
    std::chrono::milliseconds dmesgTimeout{5000};
    std::chrono::milliseconds guardTick{15000};
  };
  static Options optionsFor(const base::Config& cfg, const base::Clock& clock);

  explicit Monitor(Options o);
  ~Monitor();  // ends the guard and the background reading (tests)
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Read answers the cached state when it is less than 3 s old, else a
  // fresh reading; a caller that finds a reading under way waits for it.
  State Read();
  // ReadNoWait answers the cached state at once (the status loop); a stale
  // one starts a fresh reading in the background for the next call.
  State ReadNoWait();

  // CapKHz writes the limit into every CPU's "scaling_max_freq"; 0 gives
  // each CPU its own hardware maximum. Answers how many CPUs took it.
  base::Result<int> CapKHz(long kHz);
  // CurrentCapKHz: cpu0's (limit, hardware maximum), 0 where unreadable.
  std::pair<long, long> CurrentCapKHz();
  // underVoltageCount runs "dmesg" and counts its under-voltage lines; 0
  // when it fails.
  int underVoltageCount();

  // StartGuard starts the guard once; later calls do nothing.
  void StartGuard(base::Logger logf);

  // probe takes one reading without the cache (the guard's tests).
  State probe();

 private:
  State finish(const State& s);
  void refresher();

  Options o_;
  std::mutex mu_;
  std::condition_variable cv_;
  State cached_;
  std::optional<base::MonoTime> at_;
  bool probing_ = false;
  bool refreshWanted_ = false;
  bool stop_ = false;
  std::thread refresh_;

  std::once_flag guardOnce_;
  base::StopFlag guardStop_;
  std::thread guard_;
};

// Guard is the guard's decision logic; the loop calls begin once and tick
// every 15 s.
class Guard {
 public:
  Guard(Monitor& m, std::vector<long> steps, fs::path clockcap, base::Logger logf)
      : m_(m), steps_(std::move(steps)), clockcap_(std::move(clockcap)), logf_(std::move(logf)) {}
  void begin(base::MonoTime now);
  void tick(base::MonoTime now);

 private:
  // apply sets the limit on every CPU; true when at least one took it.
  bool apply(long kHz);
  long top() const { return steps_.back(); }

  Monitor& m_;
  std::vector<long> steps_;
  fs::path clockcap_;
  base::Logger logf_;
  int baseline_ = 0;
  base::MonoTime start_{}, lastChange_{};
};

}  // namespace power
