/*
 * Reads the board's power and CPU-clock state and runs an adaptive CPU frequency guard. probe asks
 * vcgencmd get_throttled first and falls back to the hwmon rpi_volt alarm. Read and ReadNoWait
 * share one cached State that is reused for 3 s, and mu_, cv_ and probing_ let only one probe run
 * at a time; ReadNoWait hands its probe to a refresher thread started on first need. StartGuard
 * runs a Guard thread at most once, which steps scaling_max_freq down on supply dips and back up
 * after steady spells, saving each limit to the clockcap file for the next start.
 */
#include "power/power.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/process.h"

namespace power {

using namespace std::chrono_literals;

void to_json(json& j, const State& s) {
  j = json{{"supported", s.supported},
           {"capMHz", s.capMHz},
           {"hardwareMaxMHz", s.hardwareMaxMHz},
           {"guarded", s.guarded},
           {"underVoltageNow", s.underVoltageNow},
           {"freqCappedNow", s.freqCappedNow},
           {"throttledNow", s.throttledNow},
           {"underVoltageSinceBoot", s.underVoltageSinceBoot},
           {"freqCappedSinceBoot", s.freqCappedSinceBoot},
           {"throttledSinceBoot", s.throttledSinceBoot},
           {"healthy", s.healthy},
           {"raw", s.raw}};
}

Paths Paths::forConfig(const base::Config& cfg) {
  // The CPU and hwmon directories live under the sysfs root, and the saved limit lives under the
  // data directory.
  return Paths{cfg.sysRoot / "devices/system/cpu", cfg.sysRoot / "class/hwmon", cfg.dataDir / "clockcap"};
}

namespace {

// decimal reads a whole trimmed decimal number.
std::optional<long> decimal(std::string_view text) {
  // The whole trimmed text must be a number: "12x" and empty text give nullopt, and errno catches
  // values too large for long.
  std::string t = base::trimSpace(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(t.c_str(), &end, 10);
  if (errno != 0 || end == t.c_str() || *end != '\0') return std::nullopt;
  return v;
}

long readKHz(const fs::path& p) {
  auto text = base::readFile(p);
  // A missing or non-numeric file reads as 0, which callers treat as unknown.
  if (!text) return 0;
  return decimal(*text).value_or(0);
}

// Integer division truncates, so 1499999 kHz becomes 1499 MHz.
int toMHz(long kHz) { return static_cast<int>(kHz / 1000); }

// cpuDirs: the CPUs that the pattern "cpu[0-9]*" matches, in name order.
base::Result<std::vector<fs::path>> cpuDirs(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // A missing CPU directory gives an empty list rather than an error, so CapKHz then reports
    // zero CPUs changed.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::errorf("list {}: {}", root.string(), ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway through the listing ends it, keeping the CPUs already found.
    if (ec) break;
    std::string name = it->path().filename().string();
    // The name must be "cpu" followed by a digit, which skips entries such as cpufreq and cpuidle.
    // Only CPUs with a scaling_max_freq file are kept.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 || name[3] < '0' || name[3] > '9') continue;
    if (fs::exists(it->path() / "cpufreq/scaling_max_freq", ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// hwmonState: the kernel's voltage monitor "rpi_volt", when there is one
// with a readable alarm.
std::optional<State> hwmonState(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  // A listing error ends the loop quietly, leaving whatever monitors were found.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("hwmon", 0) == 0) dirs.push_back(it->path());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    if (base::readTrim(d / "name") != "rpi_volt") continue;
    auto alarm = base::readFile(d / "in0_lcrit_alarm");
    if (!alarm) return std::nullopt;  // the first such monitor decides
    bool on = base::trimSpace(*alarm) == "1";
    State s;
    s.supported = true;
    s.underVoltageNow = on;
    // This source has only the live alarm, so under-voltage and throttled are set together. The
    // since-boot and frequency-capped flags stay false, and no clock figures are filled in.
    s.throttledNow = on;
    s.healthy = !on;
    s.raw = "hwmon:rpi_volt";
    return s;
  }
  return std::nullopt;
}

}  // namespace

// Takes the text after the first '=', with an optional 0x prefix. At most 16 hex digits are
// allowed, so strtoull cannot overflow. For example, 0x50005 sets bits 0, 2, 16 and 18:
// under-voltage and throttled, both now and since boot. healthy requires v == 0, so any bit
// counts, even one not mapped to a flag.
std::optional<State> throttledState(std::string_view output) {
  std::string text = base::trimSpace(output);
  size_t eq = text.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string raw = text.substr(eq + 1);
  std::string hex = raw;
  if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  uint64_t v = std::strtoull(hex.c_str(), nullptr, 16);
  auto bit = [&](int b) { return ((v >> b) & 1u) != 0; };
  State s;
  s.supported = true;
  s.underVoltageNow = bit(0);
  s.freqCappedNow = bit(1);
  s.throttledNow = bit(2);
  s.underVoltageSinceBoot = bit(16);
  s.freqCappedSinceBoot = bit(17);
  s.throttledSinceBoot = bit(18);
  s.healthy = v == 0;
  s.raw = raw;
  return s;
}

// Lines are lower-cased before matching either spelling, and each matching line counts once.
int countUnderVoltage(std::string_view kernelLog) {
  int n = 0;
  std::istringstream in{std::string(kernelLog)};
  for (std::string line; std::getline(in, line);) {
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line.find("under-voltage") != std::string::npos || line.find("undervoltage") != std::string::npos) ++n;
  }
  return n;
}

// Only cpu0's steps are read, sorted ascending, with non-numeric words skipped. A missing file
// gives an empty list, and StartGuard treats fewer than two steps as no guard.
std::vector<long> readSteps(const Paths& p) {
  std::vector<long> out;
  auto text = base::readFile(p.cpuDir / "cpu0/cpufreq/scaling_available_frequencies");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string w; in >> w;)
    if (auto v = decimal(w)) out.push_back(*v);
  std::sort(out.begin(), out.end());
  return out;
}

long readClockcap(const fs::path& path) {
  auto text = base::readFile(path);
  if (!text) return 0;
  auto v = decimal(*text);
  // 0 means no saved limit; a positive value below kFloorKHz is raised to the floor.
  if (!v || *v <= 0) return 0;
  return std::max(*v, kFloorKHz);
}

void saveClockcap(const fs::path& path, long kHz) {
  // The value is written to a .tmp file and renamed over the old one, so a reader never sees a
  // half-written value. A failed write returns before the rename, leaving the old file.
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << kHz;
    if (!out) return;
  }
  std::error_code ec;
  // Permission and rename errors are ignored; the save is best effort.
  fs::permissions(tmp, fs::perms(0644), ec);
  fs::rename(tmp, path, ec);
}

Monitor::Options Monitor::optionsFor(const base::Config& cfg, const base::Clock& clock) {
  Options o;
  o.paths = Paths::forConfig(cfg);
  // Only a pointer to the clock is kept, so the Clock must outlive the Monitor.
  o.clock = &clock;
  return o;
}

Monitor::Monitor(Options o) : o_(std::move(o)) {}

Monitor::~Monitor() {
  {
    // stop_ is set under the lock before notifying, so the refresher and any Read waiting on cv_
    // see it and leave. guardStop_.stop() is called before the joins.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  guardStop_.stop();
  if (refresh_.joinable()) refresh_.join();
  if (guard_.joinable()) guard_.join();
}

std::pair<long, long> Monitor::CurrentCapKHz() {
  auto dirs = cpuDirs(o_.paths.cpuDir);
  // Returns the current limit and the hardware maximum of the first CPU in name order, or {0, 0}
  // when no CPU is found.
  if (!dirs || dirs->empty()) return {0, 0};
  const fs::path& cpu0 = dirs->front();
  return {readKHz(cpu0 / "cpufreq/scaling_max_freq"), readKHz(cpu0 / "cpufreq/cpuinfo_max_freq")};
}

// A kHz of 0 restores each CPU to its own cpuinfo_max_freq, and CPUs whose maximum cannot be read
// are skipped. The result counts successful writes, and only a failed listing is an error.
base::Result<int> Monitor::CapKHz(long kHz) {
  auto dirs = cpuDirs(o_.paths.cpuDir);
  if (!dirs) return dirs.error();
  int changed = 0;
  for (const auto& d : *dirs) {
    long v = kHz;
    if (v == 0) {
      v = readKHz(d / "cpufreq/cpuinfo_max_freq");
      if (v == 0) continue;
    }
    std::ofstream out(d / "cpufreq/scaling_max_freq", std::ios::trunc);
    out << v;
    out.flush();
    if (out) ++changed;
  }
  return changed;
}

State Monitor::probe() {
  auto [cap, hwMax] = CurrentCapKHz();
  if (base::findProgram("vcgencmd")) {
    // The reading runs with a time limit so a hung tool cannot stall probing.
    auto run = base::runProgram({{"vcgencmd", "get_throttled"}, o_.vcgencmdTimeout, {}, {}, {}});
    // A reading that timed out counts as no reading.
    if (run && run->success()) {
      if (auto s = throttledState(run->out)) {
        s->capMHz = toMHz(cap);
        s->hardwareMaxMHz = toMHz(hwMax);
        // guarded means the limit is below the hardware maximum. It is set only on the vcgencmd
        // path.
        s->guarded = cap > 0 && hwMax > 0 && hwMax > cap;
        return *s;
      }
    }
  }
  if (auto s = hwmonState(o_.paths.hwmonDir)) return *s;
  // When neither source answers, supported stays false.
  return State{};
}

int Monitor::underVoltageCount() {
  auto run = base::runProgram({{"dmesg"}, o_.dmesgTimeout, {}, {}, {}});
  // A failed dmesg counts as 0 warnings.
  if (!run || !run->success()) return 0;
  return countUnderVoltage(run->out);
}

State Monitor::finish(const State& s) {
  {
    // The result is stamped with the monotonic clock and probing_ is cleared under the lock, then
    // every waiter is woken.
    std::lock_guard lock(mu_);
    cached_ = s;
    at_ = o_.clock->mono();
    probing_ = false;
  }
  cv_.notify_all();
  return s;
}

State Monitor::Read() {
  std::unique_lock lock(mu_);
  // A reading under 3 s old is returned without probing.
  if (at_ && o_.clock->mono() - *at_ < 3s) return cached_;
  if (probing_) {
    // One reading at a time: take the one under way.
    cv_.wait(lock, [&] { return !probing_ || stop_; });
    // When stop_ wakes the wait, the last cached reading is returned as it stands.
    return cached_;
  }
  // probing_ is claimed before unlocking, so the slow probe runs without holding mu_ while other
  // callers wait on cv_.
  probing_ = true;
  lock.unlock();
  return finish(probe());
}

State Monitor::ReadNoWait() {
  std::lock_guard lock(mu_);
  // Never blocks: it returns the current cache (a default State before the first probe) and asks
  // for a background probe only when the cache is stale and no probe is under way.
  if ((!at_ || o_.clock->mono() - *at_ >= 3s) && !probing_) {
    probing_ = true;
    refreshWanted_ = true;
    // The refresher is created on first need and runs until the destructor stops it.
    if (!refresh_.joinable()) refresh_ = std::thread([this] { refresher(); });
    cv_.notify_all();
  }
  return cached_;
}

void Monitor::refresher() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return refreshWanted_ || stop_; });
      // On stop, probing_ is cleared and waiters are woken, so no Read stays blocked.
      if (stop_) {
        probing_ = false;
        cv_.notify_all();
        return;
      }
      refreshWanted_ = false;
    }
    finish(probe());
  }
}

void Monitor::StartGuard(base::Logger logf) {
  // call_once makes any later StartGuard do nothing, even when the first call found no steps and
  // started no thread.
  std::call_once(guardOnce_, [&] {
    auto steps = readSteps(o_.paths);
    if (steps.size() < 2) {
      logf("power: this board exposes no CPU frequency steps; adaptive guard disabled");
      return;
    }
    // The steps and the logger move into the thread, and the Guard lives only on that thread.
    guard_ = std::thread([this, steps = std::move(steps), logf = std::move(logf)]() mutable {
      Guard g(*this, std::move(steps), o_.paths.clockcap, std::move(logf));
      g.begin(o_.clock->mono());
      while (!guardStop_.waitFor(o_.guardTick)) g.tick(o_.clock->mono());
    });
  });
}

bool Guard::apply(long kHz) {
  auto n = m_.CapKHz(kHz);
  // Succeeds only when at least one CPU took the new limit.
  return n && *n > 0;
}

void Guard::begin(base::MonoTime now) {
  State s = m_.Read();
  long saved = readClockcap(clockcap_);
  // A saved limit below top() is restored first. Otherwise a dip since boot, with top() above
  // kStartupKHz, starts at kStartupKHz and saves it; otherwise the CPU runs at full speed.
  if (saved > 0 && saved < top()) {
    if (apply(saved)) logf_("power: restoring the CPU limit of {} MHz proven stable on this device", toMHz(saved));
  } else if (s.supported && (s.underVoltageSinceBoot || s.throttledSinceBoot) && top() > kStartupKHz) {
    if (apply(kStartupKHz)) {
      saveClockcap(clockcap_, kStartupKHz);
      logf_("power: the supply dipped during start-up ({}) — limiting CPU to {} MHz; it will climb back "
            "automatically if the supply proves steady",
            s.raw, toMHz(kStartupKHz));
    }
  } else {
    logf_("power: supply healthy at start-up ({}) — running at full speed", s.raw);
  }
  // The dmesg count at start becomes the baseline, so earlier warnings are not taken as new dips.
  baseline_ = m_.underVoltageCount();
  start_ = now;
  lastChange_ = now;
}

void Guard::tick(base::MonoTime now) {
  State s = m_.Read();
  if (!s.supported) return;
  long cap = m_.CurrentCapKHz().first;
  if (cap == 0) return;
  int count = m_.underVoltageCount();
  // For the first 120 s after begin, only the baseline and lastChange_ are refreshed. Start-up
  // dips are not acted on, and the 90 s steady period is counted from after this window.
  if (now - start_ < 120s) {
    lastChange_ = now;
    baseline_ = count;
    return;
  }
  // A dip is a live flag or any dmesg warning added since the last tick.
  bool dip = s.underVoltageNow || s.throttledNow || count > baseline_;
  if (dip) {
    // The highest step below the current limit.
    auto it = std::lower_bound(steps_.begin(), steps_.end(), cap);
    if (it != steps_.begin()) {
      long next = *std::prev(it);
      if (next >= kFloorKHz && apply(next)) {
        saveClockcap(clockcap_, next);
        logf_("power: supply dipped — reducing CPU from {} to {} MHz to stay stable", toMHz(cap), toMHz(next));
      }
    }
    // Every dip restarts the steady period, even when no lower step was applied.
    lastChange_ = now;
  } else if (cap < top() && now - lastChange_ >= 90s) {
    // upper_bound gives the first step above cap; for example, a cap of 1000000 rises to 1500000.
    long next = *std::upper_bound(steps_.begin(), steps_.end(), cap);
    if (apply(next)) {
      saveClockcap(clockcap_, next);
      lastChange_ = now;
      logf_("power: supply has been steady — raising CPU from {} to {} MHz", toMHz(cap), toMHz(next));
    }
  }
  // The baseline moves to this count, so each warning line is taken as a dip only once.
  baseline_ = count;
}

}  // namespace power
