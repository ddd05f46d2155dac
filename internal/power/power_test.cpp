#include "power/power.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/testing.h"

using namespace power;
using namespace std::chrono_literals;
using base::testing::TempDir;

namespace {

void writeText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

// Board is a fake sysfs with CPUs and a hardware monitor, a "clockcap" file
// and stand-in "vcgencmd" and "dmesg" first on PATH (for the test's life),
// answering from files the test writes.
struct Board {
  TempDir dir;
  std::string oldPath;
  base::FakeClock clock;
  std::vector<std::string> logged;
  std::unique_ptr<Monitor> mon;

  fs::path bin() const { return dir.path / "bin"; }
  Paths paths() const { return Paths{dir.path / "cpu", dir.path / "hwmon", dir.path / "data/clockcap"}; }

  explicit Board(bool withVcgencmd = true) {
    oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    fs::create_directories(bin());
    if (withVcgencmd) script("vcgencmd", "cat '" + (dir.path / "throttled").string() + "'");
    script("dmesg", "cat '" + (dir.path / "kernel.log").string() + "' 2>/dev/null");
    setenv("PATH", (bin().string() + ":" + oldPath).c_str(), 1);
    fs::create_directories(dir.path / "data");
    throttled("throttled=0x0");
    kernelLog("");
    Monitor::Options o;
    o.paths = paths();
    o.clock = &clock;
    mon = std::make_unique<Monitor>(o);
  }
  ~Board() {
    mon.reset();
    setenv("PATH", oldPath.c_str(), 1);
  }
  void script(const std::string& name, const std::string& body) {
    writeText(bin() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin() / name, fs::perms(0755));
  }
  void throttled(const std::string& text) { writeText(dir.path / "throttled", text + "\n"); }
  void kernelLog(const std::string& text) { writeText(dir.path / "kernel.log", text); }
  // cpus makes n CPUs with the steps, the hardware maximum and a limit.
  void cpus(int n, const std::string& steps, long hwMax, long limit) {
    for (int i = 0; i < n; ++i) {
      auto d = dir.path / "cpu" / ("cpu" + std::to_string(i)) / "cpufreq";
      writeText(d / "cpuinfo_max_freq", std::to_string(hwMax) + "\n");
      writeText(d / "scaling_max_freq", std::to_string(limit) + "\n");
      if (i == 0) writeText(d / "scaling_available_frequencies", steps + " \n");
    }
    fs::create_directories(dir.path / "cpu/cpufreq");  // not a CPU
    fs::create_directories(dir.path / "cpu/cpuidle");
  }
  long limit(int cpu = 0) const {
    return std::stol(base::readTrim(dir.path / "cpu" / ("cpu" + std::to_string(cpu)) / "cpufreq/scaling_max_freq"));
  }
  base::Logger logger() {
    return base::Logger([this](std::string_view m) { logged.emplace_back(m); });
  }
  // guard begins a guard with the board's steps.
  std::unique_ptr<Guard> guard() {
    auto g = std::make_unique<Guard>(*mon, readSteps(paths()), paths().clockcap, logger());
    g->begin(clock.mono());
    return g;
  }
  // tick advances the clock by one guard tick and runs it.
  void tick(Guard& g) {
    clock.advance(15s);
    g.tick(clock.mono());
  }
};

}  // namespace

TEST(Power, ThrottlingReport) {
  struct Case {
    std::string out;
    bool ok;
    State want;
  };
  State bits;
  bits.supported = true;
  bits.underVoltageNow = bits.throttledNow = bits.underVoltageSinceBoot = bits.throttledSinceBoot = true;
  bits.raw = "0x50005";
  State zero;
  zero.supported = zero.healthy = true;
  zero.raw = "0x0";
  State capped;
  capped.supported = true;
  capped.freqCappedNow = capped.freqCappedSinceBoot = true;
  capped.raw = "20002";
  const std::vector<Case> cases = {
      {"throttled=0x50005\n", true, bits},
      {"throttled=0x0", true, zero},
      {"  throttled=20002  ", true, capped},
      {"throttled", false, {}},
      {"throttled=0xZZ", false, {}},
      {"throttled=", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto s = throttledState(c.out);
    ASSERT_EQ(s.has_value(), c.ok) << c.out;
    if (c.ok) {
      EXPECT_EQ(*s, c.want) << c.out;
    }
  }
  EXPECT_EQ(json(bits).dump(),
            R"({"supported":true,"capMHz":0,"hardwareMaxMHz":0,"guarded":false,"underVoltageNow":true,)"
            R"("freqCappedNow":false,"throttledNow":true,"underVoltageSinceBoot":true,"freqCappedSinceBoot":false,)"
            R"("throttledSinceBoot":true,"healthy":false,"raw":"0x50005"})");
}

TEST(Power, ReadingFromTheFirmwareWithTheLimit) {
  Board b;
  b.cpus(4, "600000 1500000 1800000", 1800000, 1500000);
  b.throttled("throttled=0x50005");
  State s = b.mon->Read();
  EXPECT_TRUE(s.supported);
  EXPECT_TRUE(s.underVoltageNow);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.raw, "0x50005");
  EXPECT_EQ(s.capMHz, 1500);
  EXPECT_EQ(s.hardwareMaxMHz, 1800);
  EXPECT_TRUE(s.guarded);
  // Cached for 3 s.
  b.throttled("throttled=0x0");
  b.clock.advance(2900ms);
  EXPECT_EQ(b.mon->Read().raw, "0x50005");
  b.clock.advance(100ms);
  EXPECT_EQ(b.mon->Read().raw, "0x0");
  EXPECT_TRUE(b.mon->Read().healthy);
}

TEST(Power, VoltageMonitorFallbackAndNothing) {
  Board b(false);
  EXPECT_EQ(b.mon->Read(), State{});  // neither vcgencmd nor a monitor
  EXPECT_FALSE(json(b.mon->Read())["supported"]);
  // Another monitor first, then rpi_volt with its alarm.
  writeText(b.dir.path / "hwmon/hwmon0/name", "cpu_thermal\n");
  writeText(b.dir.path / "hwmon/hwmon1/name", "rpi_volt\n");
  writeText(b.dir.path / "hwmon/hwmon1/in0_lcrit_alarm", "1\n");
  b.cpus(1, "600000 1500000", 1500000, 600000);
  b.clock.advance(3s);
  State s = b.mon->Read();
  EXPECT_TRUE(s.supported);
  EXPECT_TRUE(s.underVoltageNow);
  EXPECT_TRUE(s.throttledNow);
  EXPECT_FALSE(s.healthy);
  EXPECT_EQ(s.raw, "hwmon:rpi_volt");
  EXPECT_EQ(s.capMHz, 0);  // the limit is not reported from the monitor
  writeText(b.dir.path / "hwmon/hwmon1/in0_lcrit_alarm", "0\n");
  b.clock.advance(3s);
  EXPECT_TRUE(b.mon->Read().healthy);
  // The first rpi_volt without a readable alarm ends the search.
  fs::remove(b.dir.path / "hwmon/hwmon1/in0_lcrit_alarm");
  writeText(b.dir.path / "hwmon/hwmon2/name", "rpi_volt\n");
  writeText(b.dir.path / "hwmon/hwmon2/in0_lcrit_alarm", "0\n");
  b.clock.advance(3s);
  EXPECT_FALSE(b.mon->Read().supported);
  // A firmware that answers nonsense falls back too.
  b.script("vcgencmd", "echo nonsense");
  writeText(b.dir.path / "hwmon/hwmon1/in0_lcrit_alarm", "0\n");
  b.clock.advance(3s);
  EXPECT_EQ(b.mon->Read().raw, "hwmon:rpi_volt");
}

TEST(Power, AHungFirmwareToolNeverHoldsUpTheStatusReading) {
  Board b;
  b.cpus(1, "600000 1500000", 1500000, 1500000);
  b.script("vcgencmd", "exec sleep 30");
  Monitor::Options o;
  o.paths = b.paths();
  o.clock = &b.clock;
  o.vcgencmdTimeout = 5s;
  Monitor mon(o);
  // The first call finds nothing cached and starts the reading behind it;
  // both calls are back before the reading's time limit.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(mon.ReadNoWait(), State{});
  EXPECT_EQ(mon.ReadNoWait(), State{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, o.vcgencmdTimeout) << "ReadNoWait waited for the reading";
  // A blocking reader waits for that same reading, which ends at its time
  // limit and counts as no reading.
  State s = mon.Read();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, o.vcgencmdTimeout - 100ms);
  EXPECT_FALSE(s.supported);
}

TEST(Power, UnderVoltageLines) {
  EXPECT_EQ(countUnderVoltage("[ 1.0] hwmon hwmon1: Undervoltage detected!\n"
                              "[ 2.0] Under-voltage detected! (0x00050005)\n"
                              "[ 3.0] Voltage normalised (0x00000000)\n"
                              "[ 4.0] UNDER-VOLTAGE\n"),
            3);
  Board b;
  b.kernelLog("[ 1.0] Under-voltage detected!\n[ 2.0] something else\n");
  EXPECT_EQ(b.mon->underVoltageCount(), 1);
  b.script("dmesg", "exit 1");
  EXPECT_EQ(b.mon->underVoltageCount(), 0);
}

TEST(Power, SavedLimit) {
  TempDir d;
  auto p = d.path / "clockcap";
  const std::vector<std::pair<std::string, long>> cases = {
      {"1500000", 1500000}, {" 1500000\n", 1500000}, {"1000000", 1200000}, {"0", 0},
      {"-5", 0},            {"fast", 0},             {"", 0},
  };
  for (const auto& [text, want] : cases) {
    writeText(p, text);
    EXPECT_EQ(readClockcap(p), want) << text;
  }
  fs::remove(p);
  EXPECT_EQ(readClockcap(p), 0);
  saveClockcap(p, 1800000);
  EXPECT_EQ(base::readFile(p).valueOr(""), "1800000");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(d.path / "clockcap.tmp"));
}

TEST(Power, LimitFiles) {
  Board b;
  EXPECT_EQ(*b.mon->CapKHz(1500000), 0);  // no CPU at all
  EXPECT_EQ(b.mon->CurrentCapKHz(), (std::pair<long, long>{0, 0}));
  b.cpus(4, "600000 1500000 1800000", 1800000, 1800000);
  EXPECT_EQ(*b.mon->CapKHz(1500000), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.limit(i), 1500000);
  EXPECT_EQ(b.mon->CurrentCapKHz(), (std::pair<long, long>{1500000, 1800000}));
  // 0 lifts the limit to each CPU's own maximum; a CPU without one is
  // passed over.
  writeText(b.dir.path / "cpu/cpu1/cpufreq/cpuinfo_max_freq", "1700000");
  fs::remove(b.dir.path / "cpu/cpu3/cpufreq/cpuinfo_max_freq");
  EXPECT_EQ(*b.mon->CapKHz(0), 3);
  EXPECT_EQ(b.limit(0), 1800000);
  EXPECT_EQ(b.limit(1), 1700000);
  EXPECT_EQ(b.limit(3), 1500000);
}

TEST(PowerGuard, DipsStepDownToTheFloorOnly) {
  Board b;
  b.cpus(2, "600000 1000000 1500000 1800000", 1800000, 1800000);
  auto g = b.guard();
  EXPECT_EQ(b.logged.back(), "power: supply healthy at start-up (0x0) — running at full speed");
  // Settling: no change for 120 s even under a dip.
  b.throttled("throttled=0x50005");
  for (int i = 0; i < 7; ++i) b.tick(*g);  // 105 s
  EXPECT_EQ(b.limit(), 1800000);
  b.tick(*g);  // 120 s: settled, dipping
  EXPECT_EQ(b.limit(), 1500000);
  EXPECT_EQ(b.limit(1), 1500000);
  EXPECT_EQ(readClockcap(b.paths().clockcap), 1500000);
  EXPECT_EQ(b.logged.back(), "power: supply dipped — reducing CPU from 1800 to 1500 MHz to stay stable");
  // The next step down (1000000) is below the floor.
  b.tick(*g);
  EXPECT_EQ(b.limit(), 1500000);
}

TEST(PowerGuard, ClimbsOneStepPerNinetyQuietSeconds) {
  Board b;
  b.cpus(1, "1200000 1500000 1800000", 1800000, 1800000);
  auto g = b.guard();
  for (int i = 0; i < 8; ++i) b.tick(*g);  // settled at 120 s
  // A new under-voltage line in the kernel log is a dip too.
  b.kernelLog("Under-voltage detected!\n");
  b.tick(*g);
  EXPECT_EQ(b.limit(), 1500000);
  // Quiet from now on: no raise before 90 s have passed since the dip.
  for (int i = 0; i < 5; ++i) b.tick(*g);  // 75 s
  EXPECT_EQ(b.limit(), 1500000);
  b.tick(*g);  // 90 s
  EXPECT_EQ(b.limit(), 1800000);
  EXPECT_EQ(b.logged.back(), "power: supply has been steady — raising CPU from 1500 to 1800 MHz");
  EXPECT_EQ(readClockcap(b.paths().clockcap), 1800000);
}

TEST(PowerGuard, StartUpDecisions) {
  struct Case {
    std::string name, steps, clockcap, throttled;
    long limitAfter;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a saved limit below the floor reads as the floor", "1200000 1500000 1800000", "1000000", "throttled=0x0",
       1200000, "power: restoring the CPU limit of 1200 MHz proven stable on this device"},
      {"a saved limit at the top is ignored", "1200000 1500000 1800000", "1800000", "throttled=0x50000", 1500000,
       "power: the supply dipped during start-up (0x50000) — limiting CPU to 1500 MHz; it will climb back "
       "automatically if the supply proves steady"},
      {"a dip since boot with a top of exactly 1500000", "600000 1000000 1500000", "", "throttled=0x50000", 1500000,
       "power: supply healthy at start-up (0x50000) — running at full speed"},
  };
  for (const auto& c : cases) {
    Board b;
    long top = std::stol(c.steps.substr(c.steps.rfind(' ') + 1));
    b.cpus(1, c.steps, top, top);
    if (!c.clockcap.empty()) writeText(b.paths().clockcap, c.clockcap);
    b.throttled(c.throttled);
    auto g = b.guard();
    EXPECT_EQ(b.limit(), c.limitAfter) << c.name;
    ASSERT_FALSE(b.logged.empty()) << c.name;
    EXPECT_EQ(b.logged.back(), c.line) << c.name;
  }
}

TEST(PowerGuard, BoardsWithoutStepsAndUnsupportedSupplies) {
  {
    Board b;
    b.cpus(1, "1500000", 1500000, 1500000);
    b.mon->StartGuard(b.logger());
    b.mon->StartGuard(b.logger());  // once only
    EXPECT_EQ(b.logged,
              std::vector<std::string>{"power: this board exposes no CPU frequency steps; adaptive guard disabled"});
  }
  // An unsupported supply skips every tick.
  Board none(false);
  none.cpus(1, "1200000 1500000", 1500000, 1200000);
  auto g = none.guard();
  EXPECT_EQ(none.logged.back(), "power: supply healthy at start-up () — running at full speed");
  for (int i = 0; i < 20; ++i) none.tick(*g);
  EXPECT_EQ(none.limit(), 1200000);
}
