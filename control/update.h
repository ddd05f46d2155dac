// Software updates inside dravel-control: the process-wide updater
// (softwareUpdates), the update routes, and the installer mode that the
// unit "dravel-update.service" runs.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/log.h"
#include "base/result.h"
#include "httpd/httpd.h"
#include "status.h"
#include "update/update.h"

namespace control {

class App;

inline constexpr const char* kInstallerUnit = "dravel-update.service";
inline constexpr const char* kControlUnit = "dravel-control.service";
inline constexpr std::chrono::milliseconds kCheckDeadline{20'000};
inline constexpr std::chrono::milliseconds kDownloadDeadline{30 * 60'000};
// The largest update package an upload may carry.
inline constexpr int64_t kUpdateUploadLimit = 269484032;

// The owner's sentences.
extern const char* const kNoKeySentence;
extern const char* const kNoSourceSentence;
extern const char* const kDevBuildSentence;
extern const char* const kAlreadyWorking;   // "This Vevaruri is already working on an update."
extern const char* const kInstallPending;   // an install is running
// The outcome of an install that ended without changing the program.
extern const char* const kNotFinishedNote;

// SoftwareUpdater is softwareUpdates: one action at a time (a check, a
// download-and-install or an upload), its last outcome and the release the
// last check found.
class SoftwareUpdater {
 public:
  struct Options {
    base::BuildIdentity build;
    std::filesystem::path dir;         // the staging directory
    std::filesystem::path dataDir;     // for "update-halted"
    std::filesystem::path runMarker;   // the installer's "update-supervised"
    update::Client client;
    std::function<Status()> status;    // the latest status document
    std::function<void(std::function<void()>)> spawn;  // runs a background task
    base::Logger logf;
    const base::Clock* clock = &base::systemClock();
    // startInstaller: systemctl start --no-block dravel-update.service.
    std::function<base::Result<void>()> startInstaller;
    // installerActive: whether the installer unit runs now.
    std::function<bool()> installerActive;
  };
  explicit SoftwareUpdater(Options o);

  const Options& options() const { return o_; }
  update::Keys keys() const { return update::Keys{o_.build.updateKeys}; }
  std::string installed() const { return update::InstalledVersion(o_.build.version); }

  std::pair<std::string, std::string> available() const;
  struct State {
    bool running = false;
    std::string checkedAt;
    std::string message;
    bool offline = false;
  };
  State state() const;
  bool start();                 // a check in the background
  bool startDownloadInstall();  // download and install in the background
  bool beginUpload();
  bool hasEnvelope() const;
  void finish(const std::string& message, bool offline);
  void finishCheckEmpty(const std::string& message, bool offline);
  void finishCheckFound(const update::Manifest& m, const update::Envelope& env, const std::string& message);
  Status liveStatus() const;
  // setStatus replaces where the latest status comes from (tests).
  void setStatus(std::function<Status()> f);
  update::Activity activity() const;
  // installRunning: an installer runs now. It does while its run marker is
  // there, while its unit is active, and from a hand-over by this process
  // until the installer has ended, whichever way it ended. The view and
  // every action ask this one question.
  bool installRunning();
  // handOver starts the installer for the staged package.
  base::Result<void> handOver();

  // The staged package as GET "/api/update" shows it, verified again only
  // when one of its files changed.
  struct StagedView {
    bool staged = false;
    std::string summary, notes, problem;
  };
  StagedView stagedView(const std::string& installed);

  void run();                                        // the check
  void runDownloadInstall(update::Envelope env);     // download and install

 private:
  Options o_;
  mutable std::mutex mu_;
  bool running_ = false;
  base::WallTime finished_{};
  std::string message_;
  bool offline_ = false;
  std::string availVersion_, availNotes_;
  std::optional<update::Envelope> availEnv_;

  std::mutex viewMu_;
  struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    bool operator==(const FileKey& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  static std::optional<FileKey> keyOf(const std::filesystem::path& p);
  // A hand-over lasts until the installer leaves a new outcome note, or
  // until it was seen running and is gone.
  struct HandOver {
    std::optional<FileKey> noteBefore;
    bool seen = false;
  };
  std::optional<HandOver> handOver_;

  std::optional<std::vector<std::optional<FileKey>>> viewKey_;
  std::string viewInstalled_;
  StagedView view_;
};

// Sentences and texts.
std::pair<bool, std::string> updateAvailability(const base::BuildIdentity& b);
std::pair<std::string, bool> checkFailureMessage(const base::Error& e);
std::pair<std::string, bool> downloadFailureMessage(const base::Error& e);
std::string uploadRefusal(const base::Error& e);
std::string ownerMessage(const base::Error& e);
std::string plainText(std::string_view text, size_t limit);
std::string lastInstallOutcome(const base::Config& cfg);
// activityOf reads what an install would interrupt from a status document.
update::Activity activityOf(const Status& s);

// wireSoftwareUpdates builds softwareUpdates (and removes a half-staged
// package); registerUpdateRoutes adds the five routes.
void wireSoftwareUpdates(App& app);
void registerUpdateRoutes(App& app);
void hUpdate(App& app, httpd::Request& req, httpd::Response& res);
void hUpdateCheck(App& app, httpd::Request& req, httpd::Response& res);
void hUpdateInstall(App& app, httpd::Request& req, httpd::Response& res);
void hUpdateUpload(App& app, httpd::Request& req, httpd::Response& res);
void hUpdateOutcomeDismiss(App& app, httpd::Request& req, httpd::Response& res);
// installRefusal is the first refusal the install and upload routes share
// (409), or "".
std::string installRefusal(App& app);

// writeUpdateOutcome leaves the owner's outcome note ("update-halted").
base::Result<void> writeUpdateOutcome(const base::Config& cfg, const std::string& note);
// recoverInterruptedInstall runs at start: unless an install is running
// (installRunning), it resolves a leftover "update-pending" with an outcome
// note and removes the program file an install left half-written; the
// partial files of an upload or a download are removed in any case.
void recoverInterruptedInstall(const base::Config& cfg, const base::Logger& logf, bool installRunning);

// The installer mode.
// serviceRunner stops and starts the control service around the swap and
// probes its status route.
struct serviceRunner : update::Runner {
  std::string unit;
  std::string healthURL;                       // "": localStatusURL
  std::chrono::milliseconds deadline{0};       // <= 0: 30 s
  std::function<base::Result<void>(const std::string& verb, const std::vector<std::string>& units)> run;
  std::string listenAddr = ":80";              // for localStatusURL
  std::filesystem::path cgroupFile = "/proc/self/cgroup";
  const base::Clock* clock = &base::systemClock();

  base::Result<void> Healthy() override;
  base::Result<void> Start() override;
  base::Result<void> Stop() override;
};
std::string localStatusURL(const std::string& listenAddr);
std::string unitFromCgroup(std::string_view text);
std::string currentUnit(const std::filesystem::path& cgroupFile = "/proc/self/cgroup");
base::Result<void> probeStatusEndpoint(const std::string& url);

struct InstallerOptions {
  // The runner for the control service; unset: a serviceRunner for
  // "dravel-control.service".
  update::Runner* runner = nullptr;
  // Where the lines go; each gets the prefix "update-install: ".
  base::Logger logf;
};
// runUpdateInstaller is "-install-update": 0 when installed, else 1.
int runUpdateInstaller(const base::Config& cfg, const InstallerOptions& opts = {});

}  // namespace control
