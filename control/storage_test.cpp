#include <future>
#include <mutex>

#include "base/testing.h"
#include "recordpolicy.h"
#include "standin.h"
#include "storageguard.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

constexpr unsigned long long GiB = 1073741824ULL;
constexpr unsigned long long kCard32 = 32'000'000'000ULL;

// Guarded is an App (not started) whose captures folder reports the sizes
// a test sets, with a fake media-server record flag.
struct Guarded {
  TempRoot root;
  base::CapturedLog log;
  std::unique_ptr<App> app;
  std::shared_ptr<StorageGuard> guard;

  std::mutex mu;
  FsBytes fs{20'000'000'000ULL, kCard32};
  int measured = 0;  // statfs calls
  bool flag = true;
  std::string failSet;  // the error of the next set calls while not empty
  std::vector<bool> sets;
  std::function<void(bool)> duringSet;  // runs inside set, before it succeeds

  Guarded() {
    app = std::make_unique<App>(base::Config::underRoot(root.path), log.logger());
    guard = std::make_shared<StorageGuard>(*app, [this](const std::filesystem::path&) {
      std::lock_guard lock(mu);
      ++measured;
      return fs;
    });
    hookStorageGuard(*app, guard);
    app->recordFlag.get = [this] {
      std::lock_guard lock(mu);
      return std::optional<bool>(flag);
    };
    app->recordFlag.set = [this](bool on) -> base::Result<void> {
      std::function<void(bool)> hook;
      {
        std::lock_guard lock(mu);
        sets.push_back(on);
        if (!failSet.empty()) return base::Error(failSet);
        hook = duringSet;
      }
      if (hook) hook(on);
      std::lock_guard lock(mu);
      flag = on;
      return base::ok();
    };
  }
  void setFree(unsigned long long free) {
    std::lock_guard lock(mu);
    fs.free = free;
  }
  // pilot changes the flag the way the record route does.
  void pilot(bool on) {
    {
      std::lock_guard lock(mu);
      flag = on;
    }
    app->recordFlag.notifyChanged(on, "record route");
  }
  size_t setCount() {
    std::lock_guard lock(mu);
    return sets.size();
  }
  void step() { guard->checkStorage(app->logf); }
  json state() { return storage::ToJSON(guard->storageState()); }
};

}  // namespace

TEST(Storage, LevelsAndRecordingCheckFromTheFileSystem) {
  Guarded g;
  struct Case {
    unsigned long long free, total;
    const char* level;
    bool allowed;
  } cases[] = {
      {GiB - 1, kCard32, "full", false},
      {GiB, kCard32, "low5", true},                 // exactly at the 1 GiB floor
      {1'600'000'000ULL, kCard32, "low5", true},    // exactly 5 %
      {6'400'000'000ULL, kCard32, "low20", true},   // exactly 20 %
      {5'119'999'999ULL, 256'000'000'000ULL, "full", false},  // 2 % floor of a large card
      {5'120'000'000ULL, 256'000'000'000ULL, "low5", true},
      {0, 0, "ok", true},  // statistics that cannot be read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " of " + std::to_string(c.total));
    {
      std::lock_guard lock(g.mu);
      g.fs = {c.free, c.total};
    }
    EXPECT_EQ(g.state()["level"], c.level);
    std::string why = g.app->recordFlag.allows();
    EXPECT_EQ(why.empty(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(why, g.state()["detail"]);
    }
  }
  {
    std::lock_guard lock(g.mu);
    g.fs = {8'000'000'000ULL, kCard32};
  }
  EXPECT_EQ(g.state().dump(),
            R"({"totalGB":32,"freeGB":8,"freePct":25,"level":"ok","recordingPaused":false,"flightLogMB":0,"detail":""})");
  writeText(g.app->cfg.dataDir / "firstboot", "\n  Welcome aboard.  \n");
  EXPECT_EQ(g.state()["setupNote"], "Welcome aboard.");
}

TEST(Storage, DataPartitionAdrift) {
  TempRoot t;
  auto label = t.path / "dev/disk/by-label/deveveruza";
  auto data = t.path / "data";
  std::filesystem::create_directories(data);
  EXPECT_FALSE(dataPartitionAdrift(label, t.path, data));  // no partition
  writeText(label, "");
  EXPECT_TRUE(dataPartitionAdrift(label, t.path, data));  // same device as the root
  EXPECT_FALSE(dataPartitionAdrift(label, "/proc", data));  // mounted elsewhere
  EXPECT_FALSE(dataPartitionAdrift(label, t.path, t.path / "missing"));
}

TEST(Storage, GuardPausesAtTheFloorAndResumesAboveTwiceIt) {
  Guarded g;
  // Above the floor nothing happens.
  g.step();
  EXPECT_EQ(g.setCount(), 0u);

  g.setFree(GiB - 1);
  g.step();
  ASSERT_EQ(g.sets, std::vector<bool>{false});
  EXPECT_FALSE(g.flag);
  EXPECT_EQ(g.state()["recordingPaused"], true);
  EXPECT_TRUE(g.app->status.takeRecordFlagReset());
  EXPECT_TRUE(g.log.contains(
      "storage: recording paused — 1.1 GB free is below the safety floor; waiting for footage to be offloaded"));

  // Between the floor and twice the floor the pause holds; exactly twice
  // the floor is not yet enough.
  for (auto free : {GiB - 1, GiB + 1, 2 * GiB}) {
    g.setFree(free);
    g.step();
  }
  EXPECT_EQ(g.setCount(), 1u);

  g.setFree(2 * GiB + 1);
  g.step();
  EXPECT_EQ(g.sets, (std::vector<bool>{false, true}));
  EXPECT_TRUE(g.flag);
  EXPECT_EQ(g.state()["recordingPaused"], false);
  EXPECT_TRUE(g.app->status.takeRecordFlagReset());
  EXPECT_TRUE(g.log.contains("storage: recording resumed — 2.1 GB free"));

  // Recording the pilot switched off while space is low is left alone and
  // never switched on.
  g.pilot(false);
  for (auto free : {GiB - 1, 3 * GiB}) {
    g.setFree(free);
    g.step();
  }
  EXPECT_EQ(g.setCount(), 2u);
  EXPECT_FALSE(g.flag);
}

// The guard resumes where the drive can get to: above twice the floor, or
// on a drive too small for that the floor plus half the space above it. A
// drive no larger than the floor never resumes, and its sentence does not
// promise it.
TEST(Storage, GuardResumesWhereTheDriveCanReach) {
  struct Case {
    const char* name;
    unsigned long long total;
    unsigned long long resumeAbove;  // 0: never
    // GB free and GB to resume from, as the sentence shows them while the
    // pause holds at the resume line itself.
    const char *heldFree = "", *heldResume = "";
  };
  const Case cases[] = {
      {"32 GB card", kCard32, 2 * GiB, "2.1", "2.2"},
      {"just over twice the floor", 2 * GiB + 2, 2 * GiB, "2.1", "2.2"},
      {"exactly twice the floor", 2 * GiB, GiB + GiB / 2, "1.6", "1.7"},
      {"1.5 GiB drive", GiB + GiB / 2, GiB + GiB / 4, "1.3", "1.4"},
      {"one byte over the floor", GiB + 1, GiB, "1.1", "1.1"},
      {"the floor", GiB, 0},
      {"900 MB drive", 900'000'000ULL, 0},
  };
  auto held = [](const std::string& freeGB, const std::string& resumeGB) {
    return "Not recording — " + freeGB + " GB is free; recording resumes on its own once " + resumeGB +
           " GB is free. Download the footage you need, then delete recordings to free space.";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resumeAbove(c.total), c.resumeAbove);
    Guarded g;
    {
      std::lock_guard lock(g.mu);
      g.fs = FsBytes{std::min(c.total, GiB) - 1, c.total};
    }
    g.step();
    ASSERT_EQ(g.sets, std::vector<bool>{false});
    if (c.resumeAbove == 0) {
      EXPECT_EQ(g.state()["detail"], kTooSmallNote);
      EXPECT_EQ(g.guard->storageAllowsRecording(), kTooSmallNote);
      g.setFree(c.total);
      g.step();
      EXPECT_EQ(g.setCount(), 1u);
      EXPECT_EQ(g.state()["recordingPaused"], true);
      continue;
    }
    EXPECT_NE(g.state()["detail"].get<std::string>().find("recording resumes on its own"), std::string::npos);
    g.setFree(c.resumeAbove);
    g.step();
    EXPECT_EQ(g.setCount(), 1u) << "resumed at the threshold itself";
    // Above the floor, recording is still held: the status says so and
    // from when it resumes.
    EXPECT_EQ(g.state()["level"], "full");
    EXPECT_EQ(g.state()["detail"], held(c.heldFree, c.heldResume));
    g.setFree(c.resumeAbove + 1);
    g.step();
    EXPECT_EQ(g.sets, (std::vector<bool>{false, true}));
    EXPECT_EQ(g.state()["recordingPaused"], false);
    const double freeGB = static_cast<double>(c.resumeAbove + 1) / 1e9;
    // Until a recording is being written again, the status says why none is.
    EXPECT_EQ(g.state()["detail"], storage::DescribeResuming(freeGB));
    g.guard->noteRecordingActive(true);
    EXPECT_EQ(g.state()["detail"], storage::Describe(storage::Level(c.resumeAbove + 1, c.total), freeGB));
  }
}

TEST(Storage, GuardRetriesFailedChanges) {
  Guarded g;
  g.failSet = "mediamtx returned 500";
  g.setFree(GiB - 1);
  g.step();
  EXPECT_TRUE(g.log.contains("storage: disk is at the floor but recording could not be paused: mediamtx returned 500"));
  EXPECT_EQ(g.state()["recordingPaused"], false);
  g.failSet.clear();
  g.step();
  EXPECT_EQ(g.state()["recordingPaused"], true);

  g.failSet = "mediamtx returned 500";
  g.setFree(10 * GiB);
  g.step();
  EXPECT_TRUE(g.log.contains("storage: space was freed but recording could not resume: mediamtx returned 500"));
  EXPECT_EQ(g.state()["recordingPaused"], true);
  EXPECT_FALSE(g.flag);
  g.failSet.clear();
  g.step();
  EXPECT_EQ(g.state()["recordingPaused"], false);
  EXPECT_TRUE(g.flag);
  EXPECT_EQ(g.sets, (std::vector<bool>{false, false, true, true}));

  // Without a media-server control the guard touches nothing.
  Guarded bare;
  bare.app->recordFlag.get = nullptr;
  bare.app->recordFlag.set = nullptr;
  bare.setFree(GiB - 1);
  bare.step();
  EXPECT_EQ(bare.state()["recordingPaused"], false);
}

// The status pass that first measures "full", or the space freed, has the
// guard act at once; the sentence never says "Not recording" while a
// recording is still being written, nor nothing while the pause ends.
TEST(Storage, StatusPassWakesTheGuard) {
  Guarded g;
  // A period no test outlasts: only a status pass brings a second step.
  startStorageGuard(*g.app, g.guard, g.app->logf, 24h);
  ASSERT_TRUE(base::testing::eventually([&] {
    std::lock_guard lock(g.mu);
    return g.measured > 0;
  })) << "awaited the guard's first step";

  g.guard->noteRecordingActive(true);
  g.setFree(GiB - 1);
  EXPECT_EQ(g.state()["detail"],
            "Recording is stopping — storage is full. Download the footage you need, then delete recordings to free "
            "space; recording resumes on its own.");
  ASSERT_TRUE(base::testing::eventually([&] { return g.setCount() == 1; })) << "awaited the guard's pause";
  g.guard->noteRecordingActive(false);
  EXPECT_EQ(g.state()["detail"], storage::Describe("full", 0));

  g.setFree(2 * GiB + 1);
  auto freed = g.state();
  EXPECT_EQ(freed["recordingPaused"], true);
  EXPECT_EQ(freed["detail"], "Recording is resuming — 2.1 GB is free.");
  ASSERT_TRUE(base::testing::eventually([&] { return g.setCount() == 2; })) << "awaited the guard's resume";
  EXPECT_EQ(g.sets, (std::vector<bool>{false, true}));
  EXPECT_EQ(g.state()["recordingPaused"], false);
  // Switched on again, nothing is written until the media server begins a
  // file: the status keeps saying why until a pass sees one being written.
  EXPECT_EQ(g.state()["detail"], "Recording is resuming — 2.1 GB is free.");
  g.guard->noteRecordingActive(false);
  EXPECT_EQ(g.state()["detail"], "Recording is resuming — 2.1 GB is free.");
  g.guard->noteRecordingActive(true);
  auto writing = g.state();
  EXPECT_EQ(writing["detail"], storage::Describe(writing["level"].get<std::string>(), (2 * GiB + 1) / 1e9));
  g.app.reset();  // ends the guard's loop while the fakes it calls are still there
}

TEST(Storage, ChangesByOthersEndThePause) {
  // The pilot switches recording back on after freeing a little space: the
  // guard's pause is over, so it pauses again when space runs out again.
  Guarded g;
  g.setFree(GiB - 1);
  g.step();
  ASSERT_EQ(g.state()["recordingPaused"], true);
  g.setFree(GiB + 100'000'000ULL);
  g.pilot(true);
  EXPECT_EQ(g.state()["recordingPaused"], false);
  g.setFree(GiB - 1);
  g.step();
  EXPECT_EQ(g.sets, (std::vector<bool>{false, false}));
  EXPECT_EQ(g.state()["recordingPaused"], true);

  // The pilot's own "off" during a pause is never undone.
  g.pilot(false);
  g.setFree(10 * GiB);
  g.step();
  EXPECT_EQ(g.setCount(), 2u);
  EXPECT_FALSE(g.flag);

  // A change by the pilot that lands while the guard is switching the flag
  // off leaves no pause behind.
  g.pilot(true);
  g.setFree(GiB - 1);
  g.duringSet = [&g](bool) { g.app->recordFlag.notifyChanged(false, "record route"); };
  g.step();
  EXPECT_EQ(g.setCount(), 3u);
  EXPECT_EQ(g.state()["recordingPaused"], false);
}

TEST(Storage, StatusNeverWaitsOnTheMediaServer) {
  Guarded g;
  std::promise<void> entered, release;
  auto releasedF = release.get_future().share();
  g.duringSet = [&](bool) {
    entered.set_value();
    releasedF.wait();
  };
  g.setFree(GiB - 1);
  auto step = std::async(std::launch::async, [&] { g.step(); });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  // The guard is inside a media-server call; the status section answers.
  auto state = std::async(std::launch::async, [&] { return g.state(); });
  EXPECT_EQ(state.wait_for(60s), std::future_status::ready);
  release.set_value();
  step.get();
  EXPECT_EQ(state.get()["level"], "full");
  EXPECT_EQ(g.state()["recordingPaused"], true);
}

TEST(Storage, ServiceReportsStorageAndRunsTheGuard) {
  Service s;
  std::filesystem::create_directories(s.cfg().capturesDir());
  s.start();
  std::string cookie = s.owner();
  json storageSection;
  ASSERT_TRUE(base::testing::eventually([&] {
    auto a = s.req("GET", "/api/status", cookie);
    if (!a) return false;
    storageSection = json::parse(a->body)["storage"];
    return !storageSection["level"].get<std::string>().empty();
  })) << "the guard made no pass";
  // The temporary folder's real file system.
  EXPECT_GT(storageSection["totalGB"].get<double>(), 0);
  EXPECT_EQ(storageSection["recordingPaused"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : storageSection.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"totalGB", "freeGB", "freePct", "level", "recordingPaused", "flightLogMB",
                                            "detail"}));
  EXPECT_TRUE(s.app->recordFlag.allows);
  // The guard's loop ends with the service, not at the end of its 15 s
  // pause.
  auto t0 = std::chrono::steady_clock::now();
  s.app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 14s);
}

TEST(Storage, GuardAgainstTheStandInMediaServer) {
  // The guard and the record route with the real media-server client,
  // against the stand-in media server.
  Guarded g;
  mediastandin::Options opts;
  opts.capturesDir = g.app->cfg.capturesDir();
  auto started = mediastandin::StandIn::start(opts);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& server = **started;
  g.app->cfg.mediaApiBase = server.apiBase();
  g.app->recordFlag.get = [&]() -> std::optional<bool> {
    auto st = mtxGetRecordState(g.app->cfg);
    return st.ok ? std::optional<bool>(st.record) : std::nullopt;
  };
  g.app->recordFlag.set = [&](bool on) { return mtxSetRecord(g.app->cfg, on); };
  auto flagOn = [&] { return mtxGetRecordState(g.app->cfg).record; };
  auto record = [&](bool on) {
    httpd::Request req;
    req.method = "POST";
    req.setBodyString(on ? R"({"on":true})" : R"({"on":false})");
    httpd::Response res;
    hRecord(*g.app, req, res);
    return std::make_pair(res.statusCode(), res.body());
  };

  ASSERT_EQ(record(true).first, 200);
  g.setFree(GiB - 1);
  // The record route refuses to switch on below the floor.
  auto refused = record(true);
  EXPECT_EQ(refused.first, 409);
  EXPECT_EQ(refused.second, g.state()["detail"].get<std::string>() + "\n");
  g.step();
  EXPECT_FALSE(flagOn());
  EXPECT_EQ(g.state()["recordingPaused"], true);
  EXPECT_TRUE(g.log.contains("storage: recording paused — 1.1 GB free"));

  // A refused resume keeps the pause and is tried again.
  ASSERT_TRUE(server.setFault(mediastandin::Route::ConfigPatch, mediastandin::Fault::Fail, 500).ok());
  g.setFree(2 * GiB + 1);
  g.step();
  EXPECT_TRUE(g.log.contains("storage: space was freed but recording could not resume: mediamtx returned 500"));
  EXPECT_EQ(g.state()["recordingPaused"], true);
  ASSERT_TRUE(server.clearFaults().ok());
  g.step();
  EXPECT_TRUE(flagOn());
  EXPECT_EQ(g.state()["recordingPaused"], false);
  EXPECT_TRUE(g.log.contains("storage: recording resumed — 2.1 GB free"));

  // Paused again, the pilot switches recording off through the route: the
  // guard never switches it back on.
  g.setFree(GiB - 1);
  g.step();
  ASSERT_EQ(g.state()["recordingPaused"], true);
  EXPECT_EQ(record(false).first, 200);
  EXPECT_EQ(g.state()["recordingPaused"], false);
  g.setFree(10 * GiB);
  g.step();
  EXPECT_FALSE(flagOn());
}
