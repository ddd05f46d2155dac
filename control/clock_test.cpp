/*
 * Drives the clock route on a running service with a fake clock, which the replaced setSystemClock
 * moves, plus one direct hClock call on an App that is not running. ClockService installs the
 * recording setter and fixes TZ to UTC, so the expected texts are exact; its destructor restores
 * the previous setter. Tests remove the browser marker before each post that should set the time,
 * because a marker left by an earlier set confirms the clock and makes later posts change nothing.
 */
#include "clock.h"

#include <sys/stat.h>

#include <mutex>

#include "testsupport.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

constexpr auto kDay = std::chrono::hours(24);
// This must equal the build date of the test service's configuration, as the refusal texts naming
// 2026-08-17 show.
const base::WallTime kBuild = base::WallClock::from_time_t(1786924800);  // 2026-08-17T00:00:00Z

// ScopedTZ fixes the local zone for one test.
struct ScopedTZ {
  // Empty when TZ was unset, so the destructor unsets it rather than leaving an empty zone.
  std::optional<std::string> saved;
  explicit ScopedTZ(const char* tz) {
    if (const char* v = getenv("TZ")) saved = v;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
};

// frac goes between the seconds and Z: ".500" turns ...T00:00:01Z into ...T00:00:01.500Z.
std::string utc(base::WallTime t, const char* frac = "") {
  time_t tt = base::WallClock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + frac + "Z";
}

std::string nowBody(const std::string& t) { return "{\"now\":\"" + t + "\"}"; }

// ClockService is the service on a fake clock whose system-clock setter
// only records (and moves the fake clock), or fails when told to.
struct ClockService {
  // Declared first, so TZ is UTC before the service is built and is restored only after everything
  // else is destroyed.
  ScopedTZ tz{"UTC0"};
  base::FakeClock clock;
  Service s;
  std::string cookie;
  std::mutex mu;
  std::vector<base::WallTime> sets;
  std::string failWith;
  // Taken before the constructor body replaces the setter, so the destructor can put the previous
  // one back.
  std::function<base::Result<void>(base::WallTime)> saved = setSystemClock;

  explicit ClockService(base::WallTime start, std::function<void(App&)> sources = {}) : clock(start) {
    // The replacement App keeps the first one's config but runs on the fake clock, so every
    // handler reads times the test controls.
    s.app = std::make_unique<App>(s.app->cfg, s.log.logger(), clock);
    setSystemClock = [this](base::WallTime t) -> base::Result<void> {
      std::lock_guard lock(mu);
      if (!failWith.empty()) return base::Error(failWith);
      sets.push_back(t);
      // Moving the fake clock makes the answer's state and the log's "now" show the posted time.
      clock.setWall(t);
      return base::ok();
    };
    if (sources) sources(*s.app);
    s.start();
    cookie = s.owner();
  }
  ~ClockService() { setSystemClock = saved; }

  std::optional<Answer> post(const std::string& body, const std::string& method = "POST") {
    return s.req(method, "/api/clock", cookie + "Content-Type: application/json\r\n", body);
  }
  json postJSON(const std::string& body) {
    auto a = post(body);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return a && a->status == 200 ? json::parse(a->body) : json();
  }
  size_t setCount() {
    std::lock_guard lock(mu);
    return sets.size();
  }
  std::filesystem::path marker() const { return s.cfg().runDir / "clock-set-from-browser"; }
};

}  // namespace

TEST(Clock, PlausibleWindowAndSettingOnce) {
  // Forty days past the build is 2026-09-26, the "was" time in the log checked at the end.
  ClockService c(kBuild + 40 * kDay);
  // Bodies that cannot be read, times that cannot be understood, methods
  // the route does not take.
  struct Bad {
    std::string body;
    int status;
    std::string text;
  } bad[] = {
      {"", 400, "that request could not be read\n"},
      {"{\"now\":5}", 400, "that request could not be read\n"},
      {"[1]", 400, "that request could not be read\n"},
      {"{\"now\":\"tomorrow\"}", 400, "that is not a time this device understands\n"},
      {"{\"now\":\"2026-09-01 10:00:00\"}", 400, "that is not a time this device understands\n"},
      {"{\"NOW\":\"2026-07-01T10:00:00+02:00\"}", 422,
       "that time (2026-07-01T10:00:00+02:00) is before this software was built (2026-08-17)\n"},
  };
  // "NOW" is read because keys match without regard to case, and its refusal quotes the time at
  // the +02:00 it was sent with.
  for (const auto& b : bad) {
    auto a = c.post(b.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, b.status) << b.body;
    EXPECT_EQ(a->body, b.text) << b.body;
  }
  auto del = c.post("", "DELETE");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  auto anon = c.s.req("GET", "/api/clock");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);

  // The boundary cases show both ends are inclusive: the build instant and exactly 3650 days later
  // are set, while one day outside either end never reaches the setter.
  struct Case {
    base::WallTime at;
    int status;
    std::string refusal;
  } cases[] = {
      {kBuild - kDay, 422, "that time (2026-08-16T00:00:00Z) is before this software was built (2026-08-17)\n"},
      {kBuild + 3651 * kDay, 422, "that time (2036-08-15T00:00:00Z) is implausibly far in the future\n"},
      {kBuild, 200, ""},
      // Last: sessions do not outlive a ten-year jump of the clock.
      {kBuild + 3650 * kDay, 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(utc(k.at));
    // With no marker and no network-time file, the clock is stale again, so each case reaches the
    // setter.
    std::filesystem::remove(c.marker());
    size_t before = c.setCount();
    auto a = c.post(nowBody(utc(k.at)));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, k.status) << a->body;
    if (k.status != 200) {
      EXPECT_EQ(a->body, k.refusal);
      EXPECT_EQ(c.setCount(), before);
      continue;
    }
    ASSERT_EQ(c.setCount(), before + 1);
    EXPECT_EQ(c.sets.back(), k.at);
    EXPECT_EQ(a->body, "{\"ok\":true,\"changed\":true,\"clock\":{\"now\":\"" + utc(k.at) +
                           "\",\"synced\":true,\"source\":\"browser\",\"stale\":false,\"impossible\":false}}\n");
    // The time-sync clock file carries the time over a reboot.
    struct stat st {};
    ASSERT_EQ(::stat(c.s.cfg().timesyncClockFile.c_str(), &st), 0);
    // persistClock stamped the file's modification time with exactly the set time.
    EXPECT_EQ(st.st_mtim.tv_sec, base::WallClock::to_time_t(k.at));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    if (k.at != kBuild) continue;
    // Once set, the browser source confirms the clock until the next boot.
    auto again = c.postJSON(nowBody(utc(k.at + 3 * kDay)));
    EXPECT_EQ(again["changed"], false);
    EXPECT_EQ(again["reason"], "the clock is already confirmed");
    EXPECT_EQ(c.setCount(), before + 1);
  }
  EXPECT_TRUE(c.s.log.contains("clock: set from the admin's browser (was 2026-09-26T00:00:00Z, now 2026-08-17T00:00:00Z)"));

}

TEST(Clock, AlreadyCorrectWithinTwoSeconds) {
  ClockService c(kBuild + 10 * kDay);
  struct Case {
    std::chrono::milliseconds off;
    bool changed;
  } cases[] = {{1500ms, false}, {-1500ms, false}, {2000ms, true}, {-2000ms, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.off.count());
    std::filesystem::remove(c.marker());
    // The fake clock sits on a whole second, so floor(want) plus ".500" rebuilds want exactly:
    // +1500 ms floors to +1 s, and -1500 ms floors to -2 s.
    base::WallTime want = c.clock.now() + k.off;
    auto frac = k.off.count() % 1000 == 0 ? "" : ".500";
    auto body = c.postJSON(nowBody(utc(std::chrono::floor<std::chrono::seconds>(want), frac)));
    // ±2000 ms lands exactly on the bound, outside the strict window, so those two are set.
    EXPECT_EQ(body["changed"], k.changed);
    if (k.changed) {
      EXPECT_EQ(c.sets.back(), want);
    } else {
      EXPECT_EQ(body["reason"], "the clock is already correct");
    }
  }
  EXPECT_EQ(c.setCount(), 2u);
}

TEST(Clock, RefusedWhileRecordingMayRun) {
  // The handler reads the stored status document; here it is set by hand on
  // a service that is not running, so no status pass replaces it.
  ScopedTZ tz("UTC0");
  TempRoot root;
  base::FakeClock clock(kBuild + 10 * kDay);
  App app(base::Config::underRoot(root.path), base::Logger(), clock);
  size_t sets = 0;
  auto saved = setSystemClock;
  setSystemClock = [&](base::WallTime) -> base::Result<void> {
    sets++;
    return base::ok();
  };
  struct Case {
    bool active, online, enabled;
    int status;
    std::string answer;
  } cases[] = {
      {true, true, true, 409,
       "the clock cannot be changed while recording — stop the recording, set the time, then start again\n"},
      {false, true, true, 409,
       "recording is armed and the feed is live, so a file could start at any moment — turn recording off, set the "
       "time, then turn it back on\n"},
      {false, false, true, 200, ""},  // armed, but no feed: nothing can start
      {false, true, false, 200, ""},  // live, but not armed
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.active) + std::to_string(k.online) + std::to_string(k.enabled));
    Status st = app.status.emptyStatus();
    st.recording.active = k.active;
    st.stream.online = k.online;
    st.recording.enabled = k.enabled;
    app.status.set(st);
    std::filesystem::remove(app.cfg.runDir / "clock-set-from-browser");
    httpd::Request req;
    req.method = "POST";
    // Twenty days past the build against a clock at ten is far outside two seconds, and this
    // setter never moves the clock, so every case sees the same gap.
    req.setBodyString(nowBody(utc(kBuild + 20 * kDay)));
    httpd::Response res;
    size_t before = sets;
    hClock(app, req, res);
    EXPECT_EQ(res.statusCode(), k.status);
    if (k.status == 409) {
      EXPECT_EQ(res.body(), k.answer);
      EXPECT_EQ(sets, before);
    } else {
      EXPECT_EQ(sets, before + 1);
    }
  }
  setSystemClock = saved;
}

TEST(Clock, SystemRefusesTheNewTime) {
  ClockService c(kBuild + 10 * kDay);
  c.failWith = "operation not permitted";
  auto a = c.post(nowBody(utc(kBuild + 20 * kDay)));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "the device refused to change its clock\n");
  EXPECT_TRUE(c.s.log.contains("clock: could not set the system time: operation not permitted"));
  // The marker and the time-sync file are made only after a successful set, so neither exists.
  EXPECT_FALSE(std::filesystem::exists(c.marker()));
  EXPECT_FALSE(std::filesystem::exists(c.s.cfg().timesyncClockFile));
}

TEST(Clock, StateFieldsInAFixedZone) {
  ClockService c(base::WallClock::from_time_t(86400 + 3600));  // 1970-01-02T01:00:00Z
  // Declared after c, so it is undone first and c's UTC zone is back before c is destroyed.
  ScopedTZ tz("XYZ-2");  // two hours east of UTC
  App& app = *c.s.app;
  // No source file exists yet, so the clock is unsynced and stale, printed at the zone's +02:00.
  EXPECT_EQ(toJSON(clockState(app, kBuild + kDay)).dump(),
            R"({"now":"2026-08-18T02:00:00+02:00","synced":false,"source":"","stale":true,"impossible":false})");

  // Network time before the build date: synchronised, but impossible.
  writeText(c.s.cfg().timesyncSyncedFile, "");
  // Synced by network time but reading 1970, before the build, so impossible keeps it stale and a
  // browser post is still taken.
  auto a = c.s.req("GET", "/api/clock", c.cookie);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body,
            "{\"now\":\"1970-01-02T03:00:00+02:00\",\"synced\":true,\"source\":\"ntp\",\"stale\":true,\"impossible\":true}\n");
  // A browser time after the build date is then taken, and the browser
  // marker wins over network time.
  auto set = c.postJSON(nowBody("2026-08-20T12:00:00.250+02:00"));
  EXPECT_EQ(set["changed"], true);
  EXPECT_EQ(set["clock"]["now"], "2026-08-20T12:00:00+02:00");
  EXPECT_EQ(set["clock"]["source"], "browser");
  EXPECT_EQ(set["clock"]["stale"], false);
  EXPECT_TRUE(c.s.log.contains("(was 1970-01-02T03:00:00+02:00, now 2026-08-20T12:00:00+02:00)"));

  // The status document carries the same section.
  for (int i = 0; i < 100; i++) {
    if (app.status.get().clock.value("source", "") == "browser") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(app.status.get().clock["source"], "browser");
}
