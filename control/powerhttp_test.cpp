#include "powerhttp.h"

#include <algorithm>

#include "app.h"
#include "testsupport.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

// Header line appended after the owner's cookie headers on requests that carry a JSON body.
const std::string kJSON = "Content-Type: application/json\r\n";

}  // namespace

TEST(SystemPower, PowersOffTwoSecondsAfterTheAnswer) {
  StandInPrograms bin;
  bin.systemctl();
  Service s;
  s.start();
  std::string owner = s.owner();
  auto a = s.req("POST", "/api/system/power", owner + kJSON, R"({"action":"off"})");
  auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  // The body must match byte for byte, including the trailing newline that writeJSON adds.
  EXPECT_EQ(a->body, std::string("{\"message\":\"") + kPoweringOff + "\",\"ok\":true}\n");
  ASSERT_TRUE(waitUntil([&] { return bin.calls().find("systemctl poweroff --no-block\n") != std::string::npos; }))
      << "awaited systemctl poweroff: " << bin.calls();
  // 1900 ms rather than 2 s leaves a margin for clock granularity while still proving that the
  // call waited.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 1900ms);
}

TEST(SystemPower, RefusalsAndAFailedPowerOff) {
  StandInPrograms bin;
  bin.script("systemctl", "case \"$1\" in is-active) echo inactive; exit 3;; poweroff) echo 'Access denied' >&2; "
                          "exit 1;; esac\nexit 0\n");
  Service s;
  s.start();
  // Without the owner cookie the request is refused with 401 before any method or body check.
  auto anon = s.req("POST", "/api/system/power", kJSON, R"({"action":"off"})");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  std::string owner = s.owner();
  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  };
  // Method checks come before the body. The action is case sensitive, an empty object leaves
  // action empty and gets the not-supported message, and an extra key, a numeric action or
  // non-JSON text all count as invalid json.
  const std::vector<Case> cases = {
      {"GET", "", 405, "method not allowed"},
      {"PUT", R"({"action":"off"})", 405, "method not allowed"},
      {"POST", R"({"action":"OFF"})", 400, "the only supported action is \"off\""},
      {"POST", R"({"action":"reboot"})", 400, "the only supported action is \"off\""},
      {"POST", R"({})", 400, "the only supported action is \"off\""},
      {"POST", R"({"action":"off","now":true})", 400, "invalid json"},
      {"POST", R"({"action":1})", 400, "invalid json"},
      {"POST", "off", 400, "invalid json"},
  };
  for (const auto& c : cases) {
    auto a = s.req(c.method, "/api/system/power", owner + (c.body.empty() ? "" : kJSON), c.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(a->body, c.answer + "\n") << c.method << " " << c.body;
  }
  // None of the refused requests may have reached systemctl poweroff.
  EXPECT_EQ(bin.calls().find("poweroff"), std::string::npos);
  auto a = s.req("POST", "/api/system/power", owner + kJSON, R"({"ACTION":"off"})");
  ASSERT_TRUE(a && a->status == 200);
  ASSERT_TRUE(waitUntil([&] { return s.log.contains("power: poweroff failed: systemctl poweroff: Access denied"); }))
      << "awaited the failure line";
}

TEST(PowerStatus, TheSupplyInTheStatusDocument) {
  StandInPrograms bin;
  bin.systemctl();
  bin.script("vcgencmd", "echo throttled=0x50005\n");
  Service s;
  // The cpufreq files hold kHz, so 1500000 and 1800000 must appear as capMHz 1500 and
  // hardwareMaxMHz 1800.
  writeText(s.cfg().sysRoot / "devices/system/cpu/cpu0/cpufreq/scaling_max_freq", "1500000\n");
  writeText(s.cfg().sysRoot / "devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800000\n");
  s.start();
  std::string owner = s.owner();
  json power;
  ASSERT_TRUE(waitUntil([&] {
    auto a = s.req("GET", "/api/status", owner);
    if (!a || a->status != 200) return false;
    power = json::parse(a->body)["power"];
    // The loop retries until a pass has stored a supported reading, because the first status
    // passes may run before the monitor has read anything.
    return power["supported"] == true;
  })) << "awaited a supported supply in the status: " << power.dump();
  EXPECT_EQ(power.dump(),
            R"({"supported":true,"capMHz":1500,"hardwareMaxMHz":1800,"guarded":true,"underVoltageNow":true,)"
            R"("freqCappedNow":false,"throttledNow":true,"underVoltageSinceBoot":true,"freqCappedSinceBoot":false,)"
            R"("throttledSinceBoot":true,"healthy":false,"raw":"0x50005"})");
  // No steps on this board: the guard stays off and says so.
  EXPECT_TRUE(s.log.contains("power: this board exposes no CPU frequency steps; adaptive guard disabled"));
  // Viewers get the empty section.
  auto anon = s.req("GET", "/api/status");
  ASSERT_TRUE(anon && anon->status == 200);
  EXPECT_EQ(json::parse(anon->body)["power"]["supported"], false);
  // An unauthenticated viewer gets an unsupported power section and an empty reach section.
  EXPECT_EQ(json::parse(anon->body)["reach"].dump(), R"({"addresses":null,"ports":null,"detail":""})");
}

TEST(PowerStatus, AHungFirmwareToolLeavesTheStatusLoopAtItsPace) {
  StandInPrograms bin;
  bin.systemctl();
  bin.script("vcgencmd", "exec sleep 30\n");
  Service s;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> passes;
  // Hooked before start so the very first pass is timed too.
  s.app->status.afterStore.push_back([&](const Status&) {
    std::lock_guard lock(mu);
    passes.push_back(std::chrono::steady_clock::now());
  });
  s.start();
  // Eight passes span readings that each hang until their 3 s limit. A
  // loop that waited for them would take that long between most passes; at
  // its own pace (one a second, later on a busy machine) most come sooner.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return passes.size() >= 8;
  })) << "awaited eight status passes";
  std::lock_guard lock(mu);
  std::vector<std::chrono::steady_clock::duration> gaps;
  for (size_t i = 1; i < passes.size(); ++i) gaps.push_back(passes[i] - passes[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  // The median gap is used, so one slow pass on a busy machine cannot fail the test; with eight
  // passes there are seven gaps and the fourth smallest is taken.
  EXPECT_LT(gaps[gaps.size() / 2], 3000ms) << "the status passes waited for the hung readings";
  // No reading ever completes, so the section stays at its unsupported default.
  EXPECT_FALSE(s.app->status.get().power["supported"]);
}
