// Software updates: the update routes with the activity gate, the upload,
// the hand-over to the installer, and the installer mode against the
// stand-in service manager and a temporary program folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <sodium.h>

#include "base/files.h"
#include "base/process.h"
#include "base/testing.h"
#include "fakeprogram.h"
#include "httpd/httpd.h"
#include "sign.h"
#include "updatestandin.h"
#include "testsupport.h"
#include "update.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using testing::Service;
using testing::writeText;
namespace fs = std::filesystem;

// Reads the whole file in binary. A missing file gives an empty string instead of an exception, so
// an expected-content comparison simply fails.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs argv as given, with every other RunSpec field left at its default. A failure to start comes
// back as the Result's error, and a nonzero exit comes back as the RunResult.
base::Result<base::RunResult> runArgs(std::vector<std::string> argv) {
  base::RunSpec r;
  r.argv = std::move(argv);
  return base::runProgram(r);
}

// StandinSystemctl puts testing/update/systemctl first on PATH with its
// state in a temporary folder.
struct StandinSystemctl {
  // Holds the command's state: the command log, the behaviour flags and the path of the program
  // started for dravel-control.service.
  base::testing::TempDir dir;
  std::string oldPath;
  // Puts UPDATE_TESTING_DIR ahead of PATH so that runProgram finds its systemctl before any other.
  // DRAVEL_SYSTEMCTL_DIR points that command at this instance's temporary folder. Both settings
  // are process-wide, so each instance must end before the next one begins.
  StandinSystemctl() {
    // getenv may return null, so a missing PATH is saved as the empty string and is later restored
    // as an empty PATH.
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(UPDATE_TESTING_DIR) + ":" + oldPath).c_str(), 1);
    setenv("DRAVEL_SYSTEMCTL_DIR", dir.path.c_str(), 1);
  }
  // The stop runs first, while PATH still leads to the same systemctl. If PATH were restored
  // first, the stop would go to whatever systemctl the system has.
  ~StandinSystemctl() {
    // Whatever the test left running stops with it.
    (void)runArgs({"systemctl", "stop", "dravel-control.service"});
    // Puts back the PATH saved at construction, which undoes the prepend exactly.
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("DRAVEL_SYSTEMCTL_DIR");
  }
  // The commands systemctl received, one per line. Tests search it for strings such as "start
  // --no-block dravel-update.service", and for "stop" followed by "start" of the control unit.
  std::string log() const { return slurp(dir.path / "log"); }
  // Creates a flag file that changes the command's behaviour. "fail-start-<unit>" makes a start
  // fail, with the text as its error. "active-<unit>" makes the unit report the text as its state.
  // Removing the file switches the behaviour off again.
  void flag(const std::string& name, const std::string& text = "") { writeText(dir.path / name, text); }
  // Names the program that systemctl runs when asked to start dravel-control.service.
  void program(const fs::path& p) { writeText(dir.path / "program", p.string()); }
};

using base::testing::freePort;


// An owner's Service with a test key in slot 0 and the stand-in update
// service as its update source.
struct UpdateService {
  // A fresh key for each service. Its public half goes into key slot 0, so only packages that
  // updateFile signs with it pass verification.
  updatesign::KeyPair key = updatesign::generate();
  // The updater's clock: a hand-over's bound passes only when told.
  base::FakeClock clock;
  // Stays null unless withSource is set. Without it, updateBase points at an ".invalid" host, so
  // no check reaches a real update service.
  std::unique_ptr<updatesign::StandinService> source;
  std::unique_ptr<Service> svc;
  // The owner session. Every request sends it; POST requests also send the origin header.
  std::string cookie;
  // An Origin header that matches the service's own address and port. post() sends it with every
  // request.
  std::string origin;
  // before sees the device's files before the service starts.
  explicit UpdateService(bool withSource = false, std::string version = "1.0.17",
                         std::function<void(const base::Config&)> before = {}) {
    // Starts the update service that standin.py provides. Its base URL and CA file go into the
    // configuration below.
    if (withSource) source = std::make_unique<updatesign::StandinService>(std::string(UPDATE_TESTING_DIR) + "/standin.py");
    svc = std::make_unique<Service>("release", [&](base::Config& c) {
      c.build.version = version;
      // Slot 0 gets the test key and the second slot is left empty.
      c.build.updateKeys = {key.publicBase64(), ""};
      c.build.updateBase = source ? source->base() : "https://updates.invalid";
      if (source) c.updateCAFile = source->caFile();
    });
    // Runs after the configuration is built but before start(). Files written here are therefore
    // already in place when the service starts and runs its start-time recovery.
    if (before) before(svc->cfg());
    svc->start();
    cookie = svc->owner();
    origin = "Origin: http://127.0.0.1:" + std::to_string(svc->port()) + "\r\n";
    // The FakeClock makes the hand-over bound pass only when a test calls clock.advance.
    updates().setClock(clock);
    // Without this, the service's real status would drive the activity gate.
    idle();
  }
  SoftwareUpdater& updates() { return *svc->app->softwareUpdates; }
  void idle() {
    // An empty change leaves nothing in progress, so the gate lets installs through.
    setActivity([](Status&) {});
  }
  void setActivity(std::function<void(Status&)> f) {
    // The updater calls this function again for every question it asks, so a later setActivity
    // takes effect on the next request without a restart.
    updates().setStatus([f] {
      Status s;
      // Broadcast starts as an empty object and restream as an empty array: nothing live. The gate
      // cases set a broadcast state, or add a "live" entry to restream.
      s.broadcast = json::object();
      s.restream = json::array();
      f(s);
      return s;
    });
  }
  // The body is sent as given. Uploads pass a whole update file here.
  std::optional<testing::Answer> post(const std::string& path, const std::string& body = "") {
    return svc->req("POST", path, cookie + origin, body);
  }
  // The GET sends only the cookie. On a failed request it returns a null document, so the caller's
  // checks fail instead of the parse throwing.
  nlohmann::json view() {
    auto a = svc->req("GET", "/api/update", cookie);
    EXPECT_TRUE(a && a->status == 200);
    return a ? nlohmann::json::parse(a->body) : nlohmann::json();
  }
  // settled waits for the running action to end and answers its message.
  std::string settled() {
    nlohmann::json v;
    // Polls the view until "checking" reads false. A missing key counts as still checking, because
    // the default is true.
    bool done = base::testing::eventually([&] {
      v = view();
      return v.value("checking", true) == false;
    });
    EXPECT_TRUE(done) << "the update action did not end";
    // Gives "" when the finished action left no message.
    return v.value("message", "");
  }
  // Signs payload with this service's key, in a manifest with the given version and the notes
  // "Faster.". The default, version 1.0.18, is newer than the installed 1.0.17. The default
  // payload, "new program", is 11 bytes, which the size refusals below rely on.
  std::string updateFile(const std::string& version = "1.0.18", const std::string& payload = "new program") {
    return updatesign::updateFile(updatesign::signPayload(key, payload, updatesign::ManifestFields::of(version, "Faster.")),
                                  payload);
  }
};

}  // namespace

// For each kind of build, the view shows the installed version and the detail sentence. Builds
// that cannot update refuse every POST route with that sentence and never start the installer.
TEST(UpdateRoutes, ViewAndRefusalsOfBuildsThatCannotUpdate) {
  struct Case {
    const char* what;
    std::string version;
    bool withKey;
    std::string installed, detail;
  } cases[] = {
      {"release", "1.0.17", true, "1.0.17", "This Vevaruri can receive software updates."},
      {"development build", "", true, "dev", kDevBuildSentence},
      {"no key", "1.0.17", false, "1.0.17", kNoKeySentence},
  };
  // Each case gets its own systemctl state and service, so the log searched at the end holds only
  // that case's commands.
  for (const auto& c : cases) {
    StandinSystemctl sc;
    Service svc("release", [&](base::Config& cfg) {
      // An empty release version is shown as "dev".
      cfg.build.version = c.version;
      // The generated key matches no package; only its presence matters here.
      if (c.withKey) cfg.build.updateKeys = {updatesign::generate().publicBase64(), ""};
      cfg.build.updateBase = "https://updates.invalid";
    });
    svc.start();
    std::string cookie = svc.owner();
    std::string origin = "Origin: http://127.0.0.1:" + std::to_string(svc.port()) + "\r\n";
    auto v = svc.req("GET", "/api/update", cookie);
    ASSERT_TRUE(v && v->status == 200) << c.what;
    auto j = nlohmann::json::parse(v->body);
    EXPECT_EQ(j["installed"], c.installed) << c.what;
    EXPECT_EQ(j["detail"], c.detail) << c.what;
    EXPECT_EQ(v->header("cache-control"), "no-store");
    // A release build with a key would act on these POSTs, so only the two refusing builds are
    // tried.
    if (std::string(c.what) == "release") continue;
    // Nothing reaches the update service, the package reader or Verify.
    for (const char* path : {"/api/update/check", "/api/update/install", "/api/update/upload"}) {
      // The body is not an update file. The 409 with the build's sentence, rather than a 400,
      // shows that the refusal comes before the body is read.
      auto a = svc.req("POST", path, cookie + origin, "not read");
      ASSERT_TRUE(a) << path;
      EXPECT_EQ(a->status, 409) << c.what << " " << path;
      EXPECT_EQ(a->body, c.detail + "\n") << c.what << " " << path;
    }
    // npos means the installer unit was never asked to start.
    EXPECT_EQ(sc.log().find("start --no-block dravel-update.service"), std::string::npos);
  }
  // Methods and the guard.
  StandinSystemctl sc;
  // The rest checks methods and the owner guard on a release build.
  UpdateService u;
  auto a = u.svc->req("DELETE", "/api/update", u.cookie + u.origin);
  EXPECT_EQ(a->status, 405);
  // A wrong method gets 405, and the Allow header lists what the route accepts: POST and PUT for
  // upload, only POST for check.
  a = u.svc->req("GET", "/api/update/upload", u.cookie);
  EXPECT_EQ(a->status, 405);
  EXPECT_EQ(a->header("allow"), "POST, PUT");
  a = u.svc->req("GET", "/api/update/check", u.cookie);
  EXPECT_EQ(a->header("allow"), "POST");
  // Without the owner cookie even the view is refused.
  EXPECT_EQ(u.svc->req("GET", "/api/update")->status, 401);
}

// Each kind of activity gives its own reason. While one is in progress, install and upload both
// answer 409 with that reason as the body.
TEST(UpdateRoutes, TheActivityGateHoldsAnInstallBack) {
  StandinSystemctl sc;
  UpdateService u;
  struct Case {
    std::function<void(Status&)> set;
    std::string reason;
  } cases[] = {
      {[](Status& s) { s.recording.active = true; },
       "A recording is in progress. The update will wait until it finishes — footage is never interrupted."},
      {[](Status& s) { s.broadcast = {{"state", "connecting"}}; },
       "You are broadcasting. The update will wait until the broadcast ends."},
      {[](Status& s) { s.restream = json::array({json{{"state", "idle"}}, json{{"state", "live"}}}); },
       "You are streaming to a destination. The update will wait until that stops."},
      {[](Status& s) { s.stream.online = true; },
       "The drone is connected and sending a picture. The update will wait until the flight ends."},
      {[](Status& s) { s.stream.readers = 1; }, "1 viewer(s) are watching. The update will wait until they have finished."},
  };
  for (const auto& c : cases) {
    u.setActivity(c.set);
    EXPECT_EQ(u.view()["reason"], c.reason);
    EXPECT_EQ(u.view()["canInstall"], false);
    for (const char* path : {"/api/update/install", "/api/update/upload"}) {
      // The body is a correctly signed, newer package, so the 409 can only come from the activity
      // gate.
      auto a = u.post(path, u.updateFile());
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 409) << path;
      EXPECT_EQ(a->body, c.reason + "\n") << path;
    }
  }
  // With nothing in progress the gate passes. No check has found anything, so install has no
  // envelope and refuses for that reason instead.
  u.idle();
  auto v = u.view();
  EXPECT_EQ(v["reason"], "Ready to install.");
  EXPECT_EQ(v["staged"], false);
  auto a = u.post("/api/update/install");
  EXPECT_EQ(a->status, 409);
  EXPECT_EQ(a->body, "There is no update to install. Check for updates first.\n");
}

// Upload refusals, a failed hand-over that keeps the package staged, a successful hand-over, and
// the refusals while that install is pending.
TEST(UpdateRoutes, UploadStagesHandsOverAndThenRefusesWhilePending) {
  StandinSystemctl sc;
  UpdateService u;
  // p.pkg is where an accepted upload's package is staged.
  auto p = update::stagedPaths(u.svc->cfg().updatesDir());

  // Not an update file; signed by someone else.
  std::string zip = std::string("PK\x03\x04", 4) + std::string(1000, '\0');
  // A body of 1004 bytes that is not an update file gets 400 and the plain sentence naming the
  // expected file.
  auto a = u.post("/api/update/upload", zip);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body,
            "That is not a Dravel update file. The one you want was produced by signing a release and its name ends "
            "in .dravelupdate.\n");
  std::string payload = "new program";
  // Well formed, but signed by a freshly generated key that is not in updateKeys. The refusal also
  // becomes the updater's last message, which the view shows.
  auto stranger = updatesign::updateFile(
      updatesign::signPayload(updatesign::generate(), payload, updatesign::ManifestFields::of("1.0.18")), payload);
  a = u.post("/api/update/upload", stranger);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, std::string(update::kBadSignatureText) + "\n");
  EXPECT_EQ(u.view()["message"], update::kBadSignatureText);
  // Version 1.0.17 equals the installed one, so it is refused as not newer.
  a = u.post("/api/update/upload", u.updateFile("1.0.17"));
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, std::string(update::kNotNewerText) + "\n");
  // None of the three refusals left a staged package.
  EXPECT_FALSE(fs::exists(p.pkg));

  // The installer unit cannot be started: the package stays staged.
  sc.flag("fail-start-dravel-update.service", "Unit dravel-update.service not found.");
  // The flag makes the installer start fail. The package had already passed its checks, so the
  // answer is 500, and the view still shows it staged with its summary and notes.
  a = u.post("/api/update/upload", u.updateFile());
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "This Vevaruri accepted the update but could not start the installer, so nothing has changed.\n");
  auto v = u.view();
  EXPECT_EQ(v["staged"], true);
  EXPECT_EQ(v["summary"], "Version 1.0.18, released 2026-09-01");
  EXPECT_EQ(v["notes"], "Faster.");
  // Clears the flag so that the next start succeeds.
  fs::remove(sc.dir.path / "fail-start-dravel-update.service");

  // A package of a few megabytes is read as it arrives.
  a = u.post("/api/update/upload", u.updateFile("1.0.18", std::string(5 << 20, 'p')));
  ASSERT_EQ(a->status, 200) << a->body;
  // 5 << 20 is 5,242,880 bytes. The staged file has exactly that size, so the payload arrived
  // whole.
  EXPECT_EQ(fs::file_size(p.pkg), 5u << 20);
  auto j = nlohmann::json::parse(a->body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["version"], "1.0.18");
  EXPECT_EQ(j["message"],
            "Version 1.0.18 is installing now - about half a minute, and your Wi-Fi stays up the whole time. This page "
            "will reconnect on its own when it is done.");
  // The hand-over is a non-blocking start of the installer unit.
  EXPECT_NE(sc.log().find("start --no-block dravel-update.service"), std::string::npos) << sc.log();
  EXPECT_NE(u.svc->log.lines().back().find("update upload: Version 1.0.18, released 2026-09-01 handed to "
                                           "dravel-update.service by an admin upload"),
            std::string::npos);

  // While the install runs nothing may replace what it installs, and the
  // view says so too.
  v = u.view();
  // From the hand-over until the installer ends, installRunning holds, and the view says so.
  EXPECT_EQ(v["canInstall"], false);
  EXPECT_EQ(v["reason"], kInstallPending);
  // A snapshot of the staged package, so the end can prove that the refused requests did not
  // replace it.
  std::string before = slurp(p.pkg);
  // Version 1.0.19 would be newer, yet all three routes, including check, are refused while the
  // install is pending.
  for (const char* path : {"/api/update/upload", "/api/update/install", "/api/update/check"}) {
    a = u.post(path, u.updateFile("1.0.19", "other program"));
    EXPECT_EQ(a->status, 409) << path;
    EXPECT_EQ(a->body, std::string(kInstallPending) + "\n") << path;
  }
  EXPECT_EQ(slurp(p.pkg), before);
}

// A present run marker, an active installer unit, or both, block upload and check. A marker with
// no installer gets its own reason.
TEST(UpdateRoutes, TheRunMarkerOrAnActiveInstallerRefusesActions) {
  struct Case {
    const char* what;
    bool marker;        // the installer's run marker is there
    const char* unit;   // the installer unit's state, nullptr: inactive
    std::string reason;
  } cases[] = {
      {"installer unit active", false, "active", kInstallPending},
      // A unit that runs its program once reads "activating" all along.
      {"installer unit activating", false, "activating", kInstallPending},
      {"installer unit running with its marker", true, "activating", kInstallPending},
      // The marker of a killed installer: nothing will finish, and only a
      // restart clears it.
      {"run marker with no installer", true, nullptr, kInstallStranded},
  };
  // Fresh systemctl state and a fresh service for every case, so no flag or marker carries over.
  for (const auto& c : cases) {
    StandinSystemctl sc;
    UpdateService u;
    // Writes the installer's run marker before any request is made.
    if (c.marker) writeText(u.svc->cfg().updateSupervisedPath(), "2026-12-13T09:00:00Z\n");
    // The flag's text becomes the unit state that systemctl reports.
    if (c.unit) sc.flag("active-dravel-update.service", c.unit);
    // A valid, newer package, so the refusal depends only on the marker and the unit.
    auto a = u.post("/api/update/upload", u.updateFile());
    EXPECT_EQ(a->status, 409) << c.what;
    EXPECT_EQ(a->body, c.reason + "\n") << c.what;
    a = u.post("/api/update/check");
    EXPECT_EQ(a->status, 409) << c.what;
    EXPECT_EQ(a->body, c.reason + "\n") << c.what;
    auto v = u.view();
    EXPECT_EQ(v["canInstall"], false) << c.what;
    EXPECT_EQ(v["reason"], c.reason) << c.what;
    // The marker is the start guard's; nothing here takes it away.
    EXPECT_EQ(fs::exists(u.svc->cfg().updateSupervisedPath()), c.marker) << c.what;
    // Asking about a running install never writes an outcome note either.
    EXPECT_FALSE(fs::exists(u.svc->cfg().updateHaltedPath())) << c.what;
  }
  // "update-pending" alone is no running install: the view and the
  // actions agree that one may start.
  StandinSystemctl sc;
  UpdateService u;
  // A pending record with STARTS=0, but no marker and no active unit.
  writeText(u.svc->cfg().updatePendingPath(), "VERSION=1.0.18\nSTARTS=0\n");
  auto v = u.view();
  EXPECT_EQ(v["canInstall"], true);
  EXPECT_EQ(v["reason"], "Ready to install.");
  // The 400 ("x" is not an update file) instead of a 409 shows that the gate let the upload
  // through to the package reader.
  EXPECT_EQ(u.post("/api/update/upload", "x")->status, 400);
}

namespace {
// RefusedStop is a service manager that will not stop the control service.
struct RefusedStop : update::Runner {
  // Health and start succeed. Only the stop fails, so the installer cannot reach the swap.
  base::Result<void> Healthy() override { return base::ok(); }
  base::Result<void> Start() override { return base::ok(); }
  // An installer given this runner ends without changing the program.
  base::Result<void> Stop() override { return base::Error("systemctl stop: Access denied"); }
};
}  // namespace

// However the installer ends without swapping, the hand-over ends: the note is set, installs are
// allowed again, and the old program stays.
TEST(UpdateRoutes, AnInstallerThatEndsWithoutTheSwapEndsTheHandOver) {
  struct Case {
    const char* what;
    // ends runs or stops the installer after the hand-over.
    std::function<void(UpdateService&, StandinSystemctl&)> ends;
    std::string note;
  } cases[] = {
      {"the stop is refused",
       [](UpdateService& u, StandinSystemctl&) {
         // Runs the installer inside this process with the refusing runner. Exit code 1 means not
         // installed.
         RefusedStop r;
         base::CapturedLog log;
         EXPECT_EQ(runUpdateInstaller(u.svc->cfg(), {&r, log.logger()}), 1);
       },
       std::string(kNotFinishedNote) + "\n"},
      {"the staged package is refused",
       [](UpdateService& u, StandinSystemctl&) {
         // "evil program" is 12 bytes, while the manifest signed for "new program" says 11. The
         // installer refuses before it stops anything.
         writeText(u.svc->cfg().updatesDir() / "staged.pkg", "evil program");
         RefusedStop r;
         base::CapturedLog log;
         EXPECT_EQ(runUpdateInstaller(u.svc->cfg(), {&r, log.logger()}), 1);
       },
       "The update did not start: the package to install did not pass its checks. Package is 12 bytes, the signed "
       "manifest says 11 — the download is incomplete. The Vevaruri is still running the software it had before, "
       "and nothing has changed. You can try again from Settings.\n"},
      {"the installer is killed",
       [](UpdateService& u, StandinSystemctl& sc) {
         // An empty state text still makes the unit count as running, so the hand-over sees its
         // installer. Removing the flag afterwards makes the installer vanish without leaving a
         // note.
         sc.flag("active-dravel-update.service");
         EXPECT_EQ(u.view()["reason"], kInstallPending);
         fs::remove(sc.dir.path / "active-dravel-update.service");
       },
       std::string(kNotFinishedNote) + "\n"},
  };
  for (const auto& c : cases) {
    StandinSystemctl sc;
    UpdateService u;
    // The old program's text, checked at the end to prove that nothing was swapped.
    writeText(u.svc->cfg().programPath(), "old program");
    // An earlier outcome, not yet dismissed.
    writeText(u.svc->cfg().updateHaltedPath(), "Updated successfully.\n");
    // The earlier note is already there before the hand-over. Only a note that differs from it in
    // file identity, size or time ends the hand-over. The exact note compared below shows it was
    // replaced.
    auto a = u.post("/api/update/upload", u.updateFile());
    ASSERT_EQ(a->status, 200) << c.what << ": " << a->body;
    // The hand-over has begun, and a check is refused for as long as it lasts.
    EXPECT_EQ(u.view()["reason"], kInstallPending) << c.what;
    EXPECT_EQ(u.post("/api/update/check")->status, 409) << c.what;

    // Ends the installer in the way each case describes.
    c.ends(u, sc);

    // The next look at the updates finds the installer gone.
    auto v = u.view();
    // In the first two cases the installer wrote this note itself. In the third the updater writes
    // kNotFinishedNote on finding the seen unit gone.
    EXPECT_EQ(slurp(u.svc->cfg().updateHaltedPath()), c.note) << c.what;
    EXPECT_EQ(v["canInstall"], true) << c.what;
    EXPECT_EQ(v["reason"], "Ready to install.") << c.what;
    EXPECT_EQ(v["outcome"], base::trimSpace(c.note)) << c.what;
    // The "installing now" message does not outlive the hand-over.
    EXPECT_FALSE(v.contains("message")) << c.what << ": " << v.dump();
    EXPECT_EQ(slurp(u.svc->cfg().programPath()), "old program") << c.what;
    // The owner can try again at once.
    EXPECT_EQ(u.post("/api/update/check")->status, 202) << c.what;
    // Waits for the check to end. Otherwise the upload below would be refused, because another
    // action is running.
    u.settled();
    a = u.post("/api/update/upload", u.updateFile());
    EXPECT_EQ(a->status, 200) << c.what << ": " << a->body;
  }
}

// A hand-over whose installer never runs ends once kHandOverBound has passed. One that was seen
// and then killed ends at once. Either way a single note is written.
TEST(UpdateRoutes, AHandOverWhoseInstallerNeverRunsEndsAfterItsBound) {
  struct Case {
    const char* what;
    // during runs right after the hand-over.
    std::function<void(UpdateService&, StandinSystemctl&)> during;
    bool waitsForBound;  // the hand-over ends only once its bound has passed
    std::string reasonAfter;
    std::string logged;
  } cases[] = {
      // systemctl took the job, but the unit never ran (a condition not
      // met, or its program failed before its first step).
      {"the unit never runs", [](UpdateService&, StandinSystemctl&) {}, true, "Ready to install.",
       "update install: dravel-update.service did not run within 90s of the hand-over; nothing was installed"},
      // It ran long enough to leave its marker, then was killed: the
      // marker stays for the start guard, and the page says what clears it.
      {"the installer is killed after marking",
       [](UpdateService& u, StandinSystemctl& sc) {
         // Acts like an installer that got far enough to leave its run marker, then is killed. The
         // marker stays, so the reason becomes kInstallStranded.
         sc.flag("active-dravel-update.service", "activating");
         writeText(u.svc->cfg().updateSupervisedPath(), "2026-12-13T09:00:00Z\n");
         EXPECT_EQ(u.view()["reason"], kInstallPending);
         // Removing the flag leaves the unit inactive while the marker remains.
         fs::remove(sc.dir.path / "active-dravel-update.service");
       },
       false, kInstallStranded, "update install: dravel-update.service ended without finishing the install"},
  };
  for (const auto& c : cases) {
    StandinSystemctl sc;
    UpdateService u;
    writeText(u.svc->cfg().programPath(), "old program");
    auto a = u.post("/api/update/upload", u.updateFile());
    ASSERT_EQ(a->status, 200) << c.what << ": " << a->body;
    c.during(u, sc);
    // Only an installer that was never seen running depends on the bound.
    if (c.waitsForBound) {
      // Just short of the bound the installer may still be on its way.
      u.clock.advance(kHandOverBound - 1s);
      // At kHandOverBound minus 1 s the install still counts as pending, and the message still
      // says it is installing.
      auto v = u.view();
      EXPECT_EQ(v["reason"], kInstallPending) << c.what;
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(v.value("message", "").rfind("Version 1.0.18 is installing now", 0), 0u) << c.what;
      EXPECT_FALSE(v.contains("outcome")) << c.what;
      // One more second brings the elapsed time to exactly kHandOverBound, and the next view ends
      // the hand-over.
      u.clock.advance(1s);
    }
    auto v = u.view();
    // The view that noticed the end wrote kNotFinishedNote.
    EXPECT_EQ(slurp(u.svc->cfg().updateHaltedPath()), std::string(kNotFinishedNote) + "\n") << c.what;
    EXPECT_EQ(v["outcome"], kNotFinishedNote) << c.what;
    EXPECT_FALSE(v.contains("message")) << c.what << ": " << v.dump();
    EXPECT_EQ(v["reason"], c.reasonAfter) << c.what;
    // Installs are allowed again only when the reason is "Ready to install."; a stranded marker
    // keeps them blocked.
    EXPECT_EQ(v["canInstall"], c.reasonAfter == "Ready to install.") << c.what;
    // The log line names the way the hand-over ended.
    EXPECT_TRUE(u.svc->log.contains(c.logged)) << c.what << ": " << ::testing::PrintToString(u.svc->log.lines());
    EXPECT_EQ(slurp(u.svc->cfg().programPath()), "old program") << c.what;
    // The note is written once.
    fs::remove(u.svc->cfg().updateHaltedPath());
    u.view();
    EXPECT_FALSE(fs::exists(u.svc->cfg().updateHaltedPath())) << c.what;
  }
  // An installer that is slow to start but runs is no installer that
  // never ran, however long it takes.
  StandinSystemctl sc;
  UpdateService u;
  // Upload, then mark the unit as activating, so the installer has been seen running.
  ASSERT_EQ(u.post("/api/update/upload", u.updateFile())->status, 200);
  sc.flag("active-dravel-update.service", "activating");
  // Three times the bound passes, and the install is still pending. The bound only applies to an
  // installer that was never seen.
  u.clock.advance(kHandOverBound * 3);
  EXPECT_EQ(u.view()["reason"], kInstallPending);
  EXPECT_FALSE(fs::exists(u.svc->cfg().updateHaltedPath()));
}

// Start-time recovery, by pending version and installer state. Partial uploads and downloads
// always go. Half-written program files and the pending record go only when no install runs.
TEST(UpdateRoutes, AStartResolvesAnInterruptedInstall) {
  const std::string notFinished =
      "The update to version 1.0.18 did not finish. This Vevaruri is running version 1.0.17. Your recordings, "
      "settings and Wi-Fi are untouched. You can try again from Settings.";
  // running: marker and active unit. stranded: marker with an inactive unit. none: neither.
  enum Installer { none, running, stranded };
  struct Case {
    const char* what;
    std::string pending;  // the version "update-pending" names
    Installer installer;
    bool pendingStays, halvesStay;
    std::string outcome;  // "": none
    std::string reason;
    std::string logged;
  } cases[] = {
      // The swap never happened: the old program is back.
      {"another version, no installer", "1.0.18", none, false, false, notFinished, "Ready to install.",
       "update install: the install of 1.0.18 did not finish; 1.0.17 is running"},
      // The swap was done and this is the new program on trial: the
      // marker is the start guard's record, and nothing failed.
      {"the running version, no installer", "1.0.17", none, true, false, "", "Ready to install.",
       "update install: version 1.0.17 is on trial; its pending marker stays for the start guard"},
      // The new program started by the installer, which is still probing it.
      {"another version, installer running", "1.0.18", running, true, true, "", kInstallPending, ""},
      {"the running version, installer running", "1.0.17", running, true, true, "", kInstallPending, ""},
      // A killed installer's marker: no install runs, so its leftovers go.
      {"another version, marker with no installer", "1.0.18", stranded, false, false, notFinished, kInstallStranded,
       "update install: the install of 1.0.18 did not finish; 1.0.17 is running"},
      {"the running version, marker with no installer", "1.0.17", stranded, true, false, "", kInstallStranded,
       "update install: version 1.0.17 is on trial; its pending marker stays for the start guard"},
  };
  for (const auto& c : cases) {
    StandinSystemctl sc;
    // Set before the service starts, so start-time recovery already finds the installer active.
    if (c.installer == running) sc.flag("active-dravel-update.service", "activating");
    std::vector<fs::path> halves;
    // STARTS=2 tells this record apart from the STARTS=0 one the installer writes. The exact text
    // is compared when the record stays.
    std::string pending = "VERSION=" + c.pending + "\nSTARTS=2\n";
    // Everything in this function is written before start, so recovery is what removes or keeps
    // each file.
    UpdateService u(false, "1.0.17", [&](const base::Config& cfg) {
      writeText(cfg.updatePendingPath(), pending);
      // Half-written program files that sit beside the program, which an install in progress would
      // still own.
      for (const char* half : {".new.tmp", ".prev.tmp"}) {
        halves.push_back(cfg.programPath().string() + half);
        writeText(halves.back(), "half a program");
      }
      // Partial upload and download files, which no running installer uses.
      writeText(cfg.updatesDir() / "upload.part", "half an upload");
      writeText(cfg.updatesDir() / "download.part", "half a download");
      // Both running and stranded have the run marker. Only the unit flag tells them apart.
      if (c.installer != none) writeText(cfg.updateSupervisedPath(), "2026-12-13T09:00:00Z\n");
    });
    const auto& cfg = u.svc->cfg();
    // An upload or a download never outlives the process that ran it.
    for (const char* part : {"upload.part", "download.part"}) {
      // Partial files are removed and logged in every case.
      EXPECT_FALSE(fs::exists(cfg.updatesDir() / part)) << c.what << " " << part;
      EXPECT_TRUE(u.svc->log.contains("removed " + (cfg.updatesDir() / part).string() + " left by an interrupted"))
          << c.what << " " << part;
    }
    // Half-written program files stay only while an installer runs, and their removal is logged
    // otherwise.
    for (const auto& half : halves) {
      EXPECT_EQ(fs::exists(half), c.halvesStay) << c.what << " " << half;
      EXPECT_EQ(u.svc->log.contains("update install: removed " + half.string() + " left by an interrupted install"),
                !c.halvesStay)
          << c.what << " " << half;
    }
    // The record stays when its version is the one running (on trial) or an installer runs.
    // Otherwise it is resolved into the notFinished note.
    if (c.pendingStays) {
      EXPECT_EQ(slurp(cfg.updatePendingPath()), pending) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(cfg.updatePendingPath())) << c.what;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(u.svc->log.contains(c.logged)) << c.what << ": " << ::testing::PrintToString(u.svc->log.lines());
    }
    auto v = u.view();
    if (c.outcome.empty()) {
      EXPECT_FALSE(v.contains("outcome")) << c.what << ": " << v.dump();
    } else {
      EXPECT_EQ(v["outcome"], c.outcome) << c.what;
    }
    EXPECT_EQ(v["reason"], c.reason) << c.what;
    // When installs are allowed, an upload succeeds, so recovery left nothing blocking.
    if (c.reason == "Ready to install.") {
      EXPECT_EQ(u.post("/api/update/upload", u.updateFile())->status, 200) << c.what;
    }
  }
}

// A check against the update service finds 1.0.18, then install downloads it and hands over.
TEST(UpdateRoutes, CheckThenDownloadAndInstallFromTheUpdateService) {
  StandinSystemctl sc;
  UpdateService u(true);
  std::string notes(2000, 'n');
  // Notes of 2000 'n' with a tab, a CR and an LF at 10 to 12. The view drops the tab and CR and
  // keeps the LF, which then sits at index 10.
  notes[10] = '\t';
  notes[11] = '\r';
  notes[12] = '\n';
  u.source->publish(u.key, "new program", updatesign::ManifestFields::of("1.0.18", notes));

  ASSERT_EQ(u.post("/api/update/check")->status, 202);
  EXPECT_EQ(u.settled(),
            "Version 1.0.18 is available. Read what has changed below, then download and install when nobody is "
            "flying.");
  auto v = u.view();
  EXPECT_EQ(v["availableVersion"], "1.0.18");
  std::string shown = v["availableNotes"];
  // Notes are cut to about 600 bytes, with a few bytes of room.
  EXPECT_GE(shown.size(), 600u);
  EXPECT_LE(shown.size(), 603u);
  EXPECT_EQ(shown.find_first_of("\t\r"), std::string::npos);
  EXPECT_EQ(shown.substr(10, 1), "\n");
  EXPECT_FALSE(v.contains("offline"));

  // Accepted (202), with the download and hand-over running in the background.
  ASSERT_EQ(u.post("/api/update/install")->status, 202);
  EXPECT_EQ(u.settled(),
            "Version 1.0.18 is installing now — about half a minute, and your Wi-Fi stays up the whole time. This page "
            "will reconnect on its own when it is done.");
  // The background action ends with the same non-blocking start of the installer unit.
  EXPECT_NE(sc.log().find("start --no-block dravel-update.service"), std::string::npos);
  EXPECT_EQ(u.view()["staged"], true);
  // A second install meets the pending one.
  EXPECT_EQ(u.post("/api/update/install")->body, std::string(kInstallPending) + "\n");
}

// A found release is forgotten when nothing newer appears. A bad signature, a concurrent action
// and an unreachable service each have their own message.
TEST(UpdateRoutes, CheckOutcomes) {
  StandinSystemctl sc;
  UpdateService u(true);
  u.source->publish(u.key, "new program", updatesign::ManifestFields::of("1.0.18"));
  ASSERT_EQ(u.post("/api/update/check")->status, 202);
  u.settled();
  ASSERT_EQ(u.view()["availableVersion"], "1.0.18");
  // Nothing newer: the version found before is forgotten.
  u.source->setMode("nocontent");
  // The update service now answers with no content, so the earlier availableVersion is forgotten.
  ASSERT_EQ(u.post("/api/update/check")->status, 202);
  EXPECT_EQ(u.settled(), "This Vevaruri is up to date. There is nothing newer to install.");
  EXPECT_FALSE(u.view().contains("availableVersion"));
  // The update service now offers something that fails the signature check.
  u.source->setMode("badsig");
  ASSERT_EQ(u.post("/api/update/check")->status, 202);
  EXPECT_EQ(u.settled().rfind("What this Vevaruri was offered was not signed by Dravel", 0), 0u);
  // A second check while one runs.
  u.source->setMode("slow 3");
  // Slow mode keeps this check running long enough for the next two requests to meet it.
  ASSERT_EQ(u.post("/api/update/check")->status, 202);
  auto a = u.post("/api/update/check");
  EXPECT_EQ(a->status, 409);
  EXPECT_EQ(a->body, "This Vevaruri is already checking.\n");
  a = u.post("/api/update/upload", u.updateFile());
  EXPECT_EQ(a->body, std::string(kAlreadyWorking) + "\n");
  u.settled();
  // Offline: the stand-in is gone.
  u.source.reset();
  // The service is gone, so the check fails as offline, which the view reports.
  ASSERT_EQ(u.post("/api/update/check")->status, 202);
  EXPECT_EQ(u.settled().rfind("This Vevaruri could not reach the internet", 0), 0u);
  EXPECT_EQ(u.view()["offline"], true);
}

// A package found staged at start is removed.
TEST(UpdateRoutes, AHalfStagedPackageIsRemovedAtStart) {
  StandinSystemctl sc;
  Service svc;
  // Writes the staged files before start, so the start-time cleanup has them to find.
  auto p = update::stagedPaths(svc.cfg().updatesDir());
  writeText(p.pkg, "half");
  writeText(p.sig, "sig");
  svc.start();
  // Only the package's absence is checked.
  EXPECT_FALSE(fs::exists(p.pkg));
}

// The outcome note is shown with control bytes dropped and its trailing newline trimmed.
// Dismissing removes it, and dismissing again is still 204.
TEST(UpdateRoutes, OutcomeNoteIsShownUntilDismissed) {
  StandinSystemctl sc;
  UpdateService u;
  // Holds a \x01 byte and a blank line. The byte is dropped and the blank line kept.
  writeText(u.svc->cfg().updateHaltedPath(), "Updated successfully.\x01\n\nThis Vevaruri was running 1.0.16.\n");
  EXPECT_EQ(u.view()["outcome"], "Updated successfully.\n\nThis Vevaruri was running 1.0.16.");
  EXPECT_EQ(u.post("/api/update/outcome/dismiss")->status, 204);
  EXPECT_FALSE(u.view().contains("outcome"));
  // With no note left, dismiss still answers 204.
  EXPECT_EQ(u.post("/api/update/outcome/dismiss")->status, 204);
}

TEST(UpdateTexts, PlainTextAndOwnerMessage) {
  // Leading and trailing spaces are trimmed, while the inner spaces around d stay. Tab, CR and
  // \x7f go, and so does the two-byte sequence after \x7f. The lone \xff becomes the three bytes
  // shown.
  EXPECT_EQ(plainText("  a\tb\r\nc\x7f\xc2\x85 d \xff ", 100), "ab\nc d \xEF\xBF\xBD");
  // With a limit of 11, all 12 bytes stay, so the two-byte last character is not split.
  EXPECT_EQ(plainText(std::string(10, 'x') + "é", 11), std::string(10, 'x') + "é");
  // A plain ASCII string is cut to exactly the limit.
  EXPECT_EQ(plainText(std::string(10, 'x'), 4), "xxxx");
  EXPECT_EQ(ownerMessage(base::Error(update::kBadSignatureText)),
            "Signature does not match — this package was not published by us, or has been altered");
  // With nothing left after the prefix, a fixed sentence is used.
  EXPECT_EQ(ownerMessage(base::Error("update:  ")), "A staged update could not be read.");
  // A service that was reached but never answered is not "offline".
  auto silent = checkFailureMessage(update::sentinel(update::kErrNoAnswer));
  EXPECT_EQ(silent.first,
            "This Vevaruri reached the update service, but the service never answered, so it could not check. Nothing "
            "was downloaded, and nothing has changed. Try again in a few minutes.");
  EXPECT_FALSE(silent.second);
}

// unitFromCgroup, localStatusURL and probeStatusEndpoint, then a runner's health deadline.
TEST(UpdateRunner, CgroupStatusURLAndProbe) {
  struct Case {
    const char* text;
    const char* unit;
  } cases[] = {
      {"0::/system.slice/dravel-update.service\n", "dravel-update.service"},
      {"0::/user.slice/session-2.scope\n", ""},
      {"12:pids:/system.slice/a.service/sub\n0::/system.slice/dravel-control.service\n", "a.service"},
      {"", ""},
  };
  // The first line that names a ".service" wins, even with a sub-path after it. A session scope or
  // empty text gives "".
  for (const auto& c : cases) EXPECT_EQ(unitFromCgroup(c.text), c.unit) << c.text;
  EXPECT_EQ(localStatusURL(":80"), "http://127.0.0.1:80/api/status");
  EXPECT_EQ(localStatusURL("127.0.0.1:8080"), "http://127.0.0.1:8080/api/status");
  // An address it cannot read falls back to port 80 on 127.0.0.1.
  EXPECT_EQ(localStatusURL("nonsense"), "http://127.0.0.1:80/api/status");

  // /ok has a non-empty time. /empty's time is blank. /junk is not JSON. Every other path answers
  // 500.
  httpd::Server server(
      [](httpd::Request& q, httpd::Response& s) {
        if (q.path == "/ok") return s.write("{\"time\":\"12:00:00\",\"other\":1}");
        if (q.path == "/empty") return s.write("{\"time\":\"  \"}");
        if (q.path == "/junk") return s.write("<html>");
        httpd::httpError(s, 500, "no");
      },
      httpd::ServerOptions{});
  // Port 0 lets the system choose a port, which server.port() then reports.
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  server.start();
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(probeStatusEndpoint(base + "/ok").ok());
  EXPECT_EQ(probeStatusEndpoint(base + "/empty").error().message(), "answered, but has not produced a status snapshot");
  EXPECT_EQ(probeStatusEndpoint(base + "/junk").error().message().rfind("did not return readable status: ", 0), 0u);
  EXPECT_EQ(probeStatusEndpoint(base + "/fail").error().message(), "answered 500");

  base::FakeClock clock;
  serviceRunner r;
  r.healthURL = base + "/empty";
  r.clock = &clock;
  // A deadline left at 0 means a 30 s window, as the message shows. The URL and the probe's last
  // error are appended.
  auto h = r.Healthy();
  EXPECT_EQ(h.error().message(), "the service did not answer on " + base +
                                     "/empty within 30s: answered, but has not produced a status snapshot");
  server.stop();
}

namespace {

// Installer is a temporary root with an old program in place, a package
// staged from it and the stand-in service manager running the program.
struct Installer {
  // Members initialise in declaration order. systemctl's PATH is set before the constructor starts
  // the program, cfg needs root, and oldProgram needs port.
  StandinSystemctl sc;
  base::testing::TempDir root;
  // Every path of the install lives under the temporary root.
  base::Config cfg = base::Config::underRoot(root.path);
  updatesign::KeyPair key = updatesign::generate();
  int port = freePort();
  base::CapturedLog log;
  // A program that serves status on port and identifies itself as "old".
  std::string oldProgram = updatesign::statusServer(port, "old");
  Installer() {
    cfg.build.updateKeys = {key.publicBase64(), ""};
    cfg.listenAddr = "127.0.0.1:" + std::to_string(port);
    writeText(cfg.programPath(), oldProgram);
    // Makes the program executable, so systemctl can run it.
    fs::permissions(cfg.programPath(), fs::perms(0755));
    // Names this program as what dravel-control.service starts.
    sc.program(cfg.programPath());
    (void)runArgs({"systemctl", "start", "dravel-control.service"});
  }
  // Builds a signed 1.0.18 file, reads it back, and stages it as if 1.0.17 were installed. A
  // failed ASSERT here returns only from stage, not from the test.
  void stage(const std::string& payload, const std::string& notes = "Faster.") {
    auto file = updatesign::updateFile(updatesign::signPayload(key, payload, updatesign::ManifestFields::of("1.0.18", notes)), payload);
    auto c = release::Read(file);
    ASSERT_TRUE(c.ok());
    auto m = update::Stage(update::Keys{cfg.build.updateKeys}, cfg.updatesDir(), *c, "1.0.17");
    ASSERT_TRUE(m.ok()) << m.error().message();
  }
  // A runner for the control unit whose health check waits only window. An empty healthURL means
  // localStatusURL(listenAddr).
  serviceRunner runner(std::chrono::milliseconds window) {
    serviceRunner r;
    r.unit = kControlUnit;
    r.listenAddr = cfg.listenAddr;
    r.deadline = window;
    return r;
  }
  // With r null, the installer builds its own runner.
  int run(update::Runner* r = nullptr) {
    InstallerOptions o;
    o.runner = r;
    o.logf = log.logger();
    return runUpdateInstaller(cfg, o);
  }
  std::string note() const { return slurp(cfg.updateHaltedPath()); }
  // Each installer log line carries this prefix.
  bool logged(const std::string& s) const { return log.contains("update-install: " + s); }
};

}  // namespace

// A healthy new program replaces the old one. The old one is kept as ".prev", the markers and the
// package are cleared, and the service is stopped and then started.
TEST(UpdateInstaller, InstallsAHealthyProgram) {
  Installer in;
  std::string next = updatesign::statusServer(in.port, "new");
  // The padded notes appear trimmed in the note's "What changed" line.
  in.stage(next, "  Faster start.  ");
  ASSERT_EQ(in.run(), 0) << ::testing::PrintToString(in.log.lines());
  EXPECT_EQ(slurp(in.cfg.programPath()), next);
  // The previous program stays beside the new one.
  EXPECT_EQ(slurp(in.cfg.programPath().string() + ".prev"), in.oldProgram);
  EXPECT_FALSE(fs::exists(in.cfg.programPath().string() + ".new"));
  EXPECT_EQ(in.note(), "Updated successfully.\n\nThis Vevaruri was running 1.0.17 and is now running 1.0.18.\n\nWhat "
                       "changed: Faster start.\n");
  // Pending record, run marker and staged package are all gone after success.
  for (const auto& p : {in.cfg.updatePendingPath(), in.cfg.updateSupervisedPath(), in.cfg.updatesDir() / "staged.pkg"})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(in.logged("installing Version 1.0.18, released 2026-09-01"));
  EXPECT_TRUE(in.logged("version 1.0.18 is installed and serving"));
  // Stop comes directly before start in the command log.
  EXPECT_NE(in.sc.log().find("stop dravel-control.service\nstart dravel-control.service\n"), std::string::npos)
      << in.sc.log();
}

// A new program that never becomes healthy within 1.5 s is rolled back, and the old program serves
// again.
TEST(UpdateInstaller, RollsBackAProgramThatDoesNotWork) {
  Installer in;
  in.stage(updatesign::brokenProgram());
  auto r = in.runner(1500ms);
  // Exit code 1: the install did not stay.
  ASSERT_EQ(in.run(&r), 1);
  EXPECT_EQ(slurp(in.cfg.programPath()), in.oldProgram);
  EXPECT_EQ(in.note().rfind("The Vevaruri went back to the software it had before.\n\nVersion 1.0.18 was installed", 0), 0u)
      << in.note();
  EXPECT_FALSE(fs::exists(in.cfg.updatePendingPath()));
  EXPECT_FALSE(fs::exists(in.cfg.updateSupervisedPath()));
  // The package stays staged after a rollback.
  EXPECT_TRUE(fs::exists(in.cfg.updatesDir() / "staged.pkg"));
  // The old program runs again.
  EXPECT_TRUE(base::testing::eventually([&] { return probeStatusEndpoint(localStatusURL(in.cfg.listenAddr)).ok(); }));
}

TEST(UpdateInstaller, TellsTheTruthWhenThePreviousProgramCannotComeBack) {
  Installer in;
  in.stage(updatesign::brokenProgram());
  // The new program does not start, and ".prev" is gone by then.
  struct Vanishing : update::Runner {
    fs::path prev;
    base::Result<void> Healthy() override { return base::ok(); }
    base::Result<void> Stop() override { return base::ok(); }
    // Removes ".prev" and then fails, so there is nothing to roll back to.
    base::Result<void> Start() override {
      fs::remove(prev);
      return base::Error("systemctl start: failed");
    }
  } r;
  r.prev = in.cfg.programPath().string() + ".prev";
  // Ends with 1 and a note that does not claim the device is fine. The pending record stays for
  // the start guard.
  ASSERT_EQ(in.run(&r), 1);
  EXPECT_EQ(in.note().rfind("The update did not finish, and the Vevaruri may not be working properly.", 0), 0u)
      << in.note();
  // The start guard still knows an install was attempted.
  EXPECT_EQ(slurp(in.cfg.updatePendingPath()), "VERSION=1.0.18\nSTARTS=0\n");
  // The run marker is gone even so.
  EXPECT_FALSE(fs::exists(in.cfg.updateSupervisedPath()));
}

// Refusals that come before anything is stopped or swapped. Each leaves the old program, no
// pending record and no stop in the log.
TEST(UpdateInstaller, RefusesBeforeTouchingAnything) {
  const std::string unchanged =
      " The Vevaruri is still running the software it had before, and nothing has changed. You can try again from "
      "Settings.\n";
  struct Case {
    const char* what;
    std::function<void(Installer&)> prepare;
    std::string logged;
    std::string note;  // "": none
  } cases[] = {
      {"nothing staged", [](Installer&) {}, "nothing is staged — there is nothing to install",
       "The update did not start: the package to install was no longer on this Vevaruri." + unchanged},
      // A development build is never handed a package.
      {"development build", [](Installer& in) { in.cfg.build.version = ""; },
       "this build carries no release version, so it cannot judge whether a package is newer — refusing", ""},
      {"package replaced after the hand-over",
       [](Installer& in) {
         // Stages an 11-byte "new program".
         in.stage("new program");
         // Replaces it with 12 bytes, so the size check fails.
         writeText(in.cfg.updatesDir() / "staged.pkg", "evil program");
       },
       "the staged package was refused: update: package is 12 bytes, the signed manifest says 11 — the download is "
       "incomplete",
       "The update did not start: the package to install did not pass its checks. Package is 12 bytes, the signed "
       "manifest says 11 — the download is incomplete." + unchanged},
      {"package altered in place",
       [](Installer& in) {
         in.stage("new program");
         // Overwriting the first byte keeps the 11 bytes. The size check passes, and the digest
         // check catches the change.
         std::fstream f(in.cfg.updatesDir() / "staged.pkg", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f << "N";
       },
       std::string("the staged package was refused: ") + update::kDigestMismatchText,
       "The update did not start: the package to install did not pass its checks. " +
           ownerMessage(base::Error(update::kDigestMismatchText)) + "." + unchanged},
  };
  for (const auto& c : cases) {
    Installer in;
    c.prepare(in);
    EXPECT_EQ(in.run(), 1) << c.what;
    EXPECT_TRUE(in.logged(c.logged)) << c.what << ": " << ::testing::PrintToString(in.log.lines());
    EXPECT_EQ(slurp(in.cfg.programPath()), in.oldProgram) << c.what;
    // An empty expected note means none may be written, as for the development build.
    if (c.note.empty())
      EXPECT_FALSE(fs::exists(in.cfg.updateHaltedPath())) << c.what;
    else
      EXPECT_EQ(in.note(), c.note) << c.what;
    EXPECT_FALSE(fs::exists(in.cfg.updatePendingPath())) << c.what;
    // npos: the control service was never stopped.
    EXPECT_EQ(in.sc.log().find("stop"), std::string::npos) << c.what;
  }
}

// An installer that runs inside dravel-control.service refuses to stop it. Nothing is swapped.
TEST(UpdateInstaller, RefusesToStopTheServiceItRunsIn) {
  Installer in;
  in.stage(updatesign::statusServer(in.port, "new"));
  auto r = in.runner(1500ms);
  r.cgroupFile = in.root.path / "cgroup";
  // This cgroup text makes the runner treat dravel-control.service as the unit it runs in.
  writeText(r.cgroupFile, "0::/system.slice/dravel-control.service\n");
  ASSERT_EQ(in.run(&r), 1);
  EXPECT_EQ(in.note(),
            "The update did not finish, and the Vevaruri is still running the software it had before. Nothing was "
            "lost and nothing has changed. You can try again from Settings.\n");
  EXPECT_TRUE(in.logged(
      "the update did not complete: update: could not stop the service: update: refusing to stop the service this "
      "process is running in — an update must be applied from outside it (dravel-control.service)"));
  // The refusal comes before the new program is put in place.
  EXPECT_FALSE(fs::exists(in.cfg.programPath().string() + ".new"));
  EXPECT_EQ(slurp(in.cfg.programPath()), in.oldProgram);
}

// The program itself, in its installer mode, against the stand-ins: a
// test build that carries the test key in slot 0 and keeps its state
// under the build folder.
TEST(UpdateInstaller, ProgramModeInstallsAgainstTheStandIns) {
  // The built program's installer mode, run as a separate process.
  StandinSystemctl sc;
  fs::path root = DRAVEL_TESTKEY_ROOT;
  // Starts from an empty state folder so that nothing earlier interferes.
  fs::remove_all(root);
  auto cfg = base::Config::underRoot(root);
  std::string oldProgram = updatesign::statusServer(DRAVEL_TESTKEY_PORT, "old");
  std::string next = updatesign::statusServer(DRAVEL_TESTKEY_PORT, "new");
  writeText(cfg.programPath(), oldProgram);
  fs::permissions(cfg.programPath(), fs::perms(0755));
  sc.program(cfg.programPath());

  // The test key's seed as base64 text.
  auto seedText = base::trimSpace(slurp(std::string(UPDATE_TESTING_DIR) + "/test-key"));
  // sodium_base642bin writes at most 32 bytes here and returns 0 on success, with len set to the
  // decoded size.
  std::string seed(32, '\0');
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(seed.data()), seed.size(), seedText.data(),
                              seedText.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // The key pair the test build carries in slot 0.
  auto key = updatesign::fromSeed(seed);
  auto file = updatesign::updateFile(updatesign::signPayload(key, next, updatesign::ManifestFields::of("1.0.18")), next);
  auto c = release::Read(file);
  ASSERT_TRUE(c.ok());
  // Stages with that key, as if 1.0.17 were installed.
  ASSERT_TRUE(update::Stage(update::Keys{{key.publicBase64(), ""}}, cfg.updatesDir(), *c, "1.0.17").ok());

  // The installer mode runs as its own process and writes its log to stderr, which is read below.
  auto run = runArgs({DRAVEL_TESTKEY_BIN, "-install-update"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitCode, 0) << run->err;
  EXPECT_NE(run->err.find("update-install: version 1.0.18 is installed and serving"), std::string::npos) << run->err;
  EXPECT_EQ(slurp(cfg.programPath()), next);
  EXPECT_EQ(slurp(cfg.updateHaltedPath()).rfind("Updated successfully.", 0), 0u);
  // The release program carries no key: it refuses the same package.
  run = runArgs({DRAVEL_RELEASE_BIN, "-install-update"});
  ASSERT_TRUE(run.ok());
  // Without the key, the release program refuses the same package and exits 1.
  EXPECT_EQ(run->exitCode, 1);
  // Removes the state folder shared with the build.
  fs::remove_all(root);
}

}  // namespace control
