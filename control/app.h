// App holds the process-wide objects of dravel-control. main builds one on
// the device's Config; tests build one on a temporary root.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "base/log.h"
#include "base/result.h"
#include "auth/auth.h"
#include "broadcast/broadcast.h"
#include "clips/clips.h"
#include "restream/restream.h"
#include "devauth/devauth.h"
#include "flightlog/flightlog.h"
#include "rollbuffer/rollbuffer.h"
#include "telemetry/telemetry.h"
#include "httpd/httpd.h"
#include "mqttlink/mqttlink.h"
#include "power/power.h"
#include "reach/reach.h"
#include "diskspace.h"
#include "netmgr/netmgr.h"
#include "requestlog.h"
#include "status.h"
#include "viewer/viewer.h"

namespace control {

class MediaControl;  // recordpolicy.h
class DurationCache;  // viewerlibrary.h
std::shared_ptr<DurationCache> newDurationCache();
struct VideoStack;   // videostart.h
class SoftwareUpdater;  // update.h
struct Cards;           // cardwrite.h

inline constexpr const char* kDefaultBrand = "Dravel Vevaruri";

// Gate is a one-slot queue used as a try-lock: taking it never waits, a
// taken gate means busy, and the holder frees it when done.
class Gate {
 public:
  bool tryTake() { return !busy_.exchange(true); }
  void release() { busy_.store(false); }

 private:
  std::atomic<bool> busy_{false};
};

class App {
 public:
  explicit App(base::Config cfg, base::Logger logf = base::Logger(), const base::Clock& clock = base::systemClock());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // start runs the start-up steps, fills the route table and opens the
  // listener; the error is one of the fatal start-up failures.
  base::Result<void> start();
  // serve blocks on the server; run is start + serve with the exit status.
  base::Result<void> serve();
  // run also takes SIGTERM and SIGINT: stopServing, then an exit.
  int run();
  // stopServing is what a stop signal does: it writes what the stores hold
  // waiting in memory (the account store's sessions, the viewer access
  // settings' guests and sightings), saying so in the log, then closes the
  // server, so that serve returns.
  void stopServing(std::string_view why);
  // savePending writes what the stores hold waiting; false (and a log
  // line) when a write failed.
  bool savePending();
  // startBackground serves on a thread of its own (tests).
  base::Result<void> startBackground();
  int port() const { return server_ ? server_->port() : 0; }

  // A stop's deadline (run): it ends once the whole App has gone, so it is
  // declared first.
  struct StopDeadline {
    std::shared_ptr<base::StopFlag> ended = std::make_shared<base::StopFlag>();
    ~StopDeadline() { ended->stop(); }
  } stopDeadline;

  // Process-wide state.
  base::Config cfg;
  base::Logger logf;
  const base::Clock& clock;
  std::string brandName = kDefaultBrand;
  httpd::Router routes;
  // The status document and its sources.
  StatusHub status;
  // Number of logical processors seen at start.
  int cores = 0;

  // configMu serialises the settings route and patchConfigValue.
  std::mutex configMu;
  // What follows a settings write, in this order (each set by its
  // subsystem; unset ones do nothing).
  struct Reapply {
    std::function<void()> videoOutputs;  // reconcileConfiguredVideoOutputs
    std::function<void()> display;       // reconcileDisplay with a fresh detect
    std::function<void()> mqtt;          // the MQTT link with loadMqtt
    std::function<void()> rollBuffer;    // must not wait: it hands over to its own task
    // Given the file before and after; it compares and starts its own task.
    std::function<void(const std::string& before, const std::string& after)> recordingAutoStart;
  } reapply;
  // The media server's record flag and the storage guard meet here. The
  // media-server control fills get and set; the storage guard fills
  // allows; whoever changes the flag successfully calls flagChanged.
  struct RecordFlag {
    // mtxGetRecordState: the flag, or nullopt when the server cannot be asked.
    std::function<std::optional<bool>()> get;
    // mtxSetRecord.
    std::function<base::Result<void>(bool on)> set;
    // The owner's change (record route, MQTT; "by" names who): as set, but
    // the wish stands even when the server refuses it, and is applied when
    // the server answers again. Unset: set.
    std::function<base::Result<void>(bool on, const std::string& by)> want;
    // storageAllowsRecording: empty when allowed, else the sentence why not.
    std::function<std::string()> allows;
    // Told after every successful change made by the record route, the
    // recording policy or MQTT ("by" names who) -- the storage guard
    // listens so that its own pause never goes stale.
    std::vector<std::function<void(bool on, const std::string& by)>> changed;
    void notifyChanged(bool on, const std::string& by) const {
      for (const auto& f : changed) f(on, by);
    }
  } recordFlag;

  // Log lines caused by requests that need no sign-in go through here
  // (cut short, one a second per address and cause).
  RequestLog requestLog;

  // Route patterns that the process-wide Host check leaves alone: the
  // captive-portal answers (they answer any name) and the routes that check
  // Host themselves with their own refusal. The web app at "/" is never
  // checked. Filled before start (security.cpp).
  std::set<std::string> hostCheckExempt;

  // Standby media (standby.cpp): uploads and deletions one at a time; the
  // free-space reading of the branding folder (statfsBytes unless a test
  // replaces it).
  std::mutex standbyMu;
  std::function<FsBytes(const std::filesystem::path&)> standbyStatfs = statfsBytes;
  // Writes of "display.conf" (hdmi.cpp), from the status loop and the
  // settings route.
  std::mutex displayMu;

  // The format of the last logo upload in this process ("png", "jpg", "webp").
  std::mutex logoMu;
  std::string logoType;
  std::unique_ptr<auth::Store> accountStore;  // opened by the constructor
  devauth::Credential devCredential;
  std::unique_ptr<telemetry::Monitor> telemetryMonitor;
  std::unique_ptr<flightlog::Recorder> flightRecorder;
  std::unique_ptr<rollbuffer::Supervisor> rollBuffer;
  // The video pipeline: the feed's notes, the live probe and its worker,
  // and the video stack's start state. Declared after what the worker's
  // jobs use and before the managers, whose loops read the feed notes.
  std::unique_ptr<MediaControl> media;
  std::unique_ptr<VideoStack> video;
  // The broadcast encoder's source-live test (pilotFeedLive, filled by the
  // media-server control; unset counts as live). Declared before the
  // managers, which call it from their loops.
  std::function<bool()> broadcastFeedLive;
  // The branded encoder and the restream runners, built by the
  // initialisation; the video-stack reconcile drives both under videoMu,
  // the broadcast first.
  std::unique_ptr<broadcast::Manager> broadcastManager;
  std::unique_ptr<restream::Manager> restreamManager;
  // The Wi-Fi network manager, built by the initialisation and started by
  // start-up step 11.
  std::unique_ptr<netmgr::Manager> netManager;

  // The access point's settings, the reachability report and the power
  // supply (apconfig.cpp, powerhttp.cpp): every read-modify-write of
  // "ap.conf" holds apConfigMu.
  std::mutex apConfigMu;
  std::once_flag noSerialLogged;
  std::unique_ptr<reach::Observer> reachObserver;
  std::unique_ptr<power::Monitor> powerMonitor;

  // Background tasks end when the App goes (tests); on the device the
  // process simply runs until it is stopped.
  base::StopFlag stopping;
  void spawn(std::function<void()> task);

  // Software updates (softwareUpdates), built by the initialisation.
  std::unique_ptr<SoftwareUpdater> softwareUpdates;

  // The viewer access policy, loaded by start-up step 6.
  std::unique_ptr<viewer::Policy> viewerPolicy;

  // Clip requests (clipbundle.cpp): the store, opened by the
  // initialisation; the file probe (ffprobe unless a test replaces it); and
  // card correlation's deliverableFor, unset until card correlation fills
  // it (the cut list's deliverable columns stay empty until then).
  std::unique_ptr<clips::Store> clipStore;
  clips::VideoProbe probeVideo;
  clips::DeliverableFunc deliverableFor;

  // The MQTT link (mqtt.cpp). Declared after everything its commands use,
  // so it goes first.
  std::unique_ptr<mqttlink::Manager> mqttLink;

  // Removable cards (cardwrite.cpp, correlate.cpp): the card tools, the
  // card lock and anchorStore, built by the initialisation.
  std::unique_ptr<Cards> cards;

  // At most one thumbnail and one live snapshot at a time.
  Gate thumbGate, snapshotGate;
  // How long a live snapshot's one-frame grab may run before it is ended
  // and answered as no picture. Harnesses that run the service beside many
  // others on one machine raise it before start.
  std::chrono::milliseconds snapshotLimit = std::chrono::seconds(8);
  // The viewer library (viewerlibrary.cpp): one still at a time, one
  // listing that measures durations for someone other than the owner, and
  // the durations of the recordings.
  Gate stillGate, durationGate;
  std::shared_ptr<DurationCache> durationCache = newDurationCache();
  // Viewer clip requests: the count of waiting ones and the addition.
  std::mutex viewerClipMu;
  // The thumbnail pre-generator and the finaliser run from start-up;
  // tests that drive them by hand switch them off before start.
  bool mediaTasks = true;

 private:
  void registerRoutes();
  std::unique_ptr<httpd::Server> server_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

// Start-up pieces of the brand (brand.cpp).
void loadBrand(App& app);
// parseBrandFile applies the brand file's BRAND_NAME lines to brand.
std::string parseBrandFile(const std::string& text, std::string brand);
void hBrand(App& app, httpd::Request& req, httpd::Response& res);

// Security headers (security.cpp).
httpd::Headers securityHeaderSet(const std::string& csp);
httpd::Handler securityHeaders(httpd::Handler next, const std::string& csp);
// hostCheck is the gate that refuses a Host the Vevaruri does not answer to
// (421 "bad host") on every route but the web app's files and
// app.hostCheckExempt, on the header, before the route's own gates (DNS
// rebinding).
httpd::Gate hostCheck(App& app);
// matchedPattern is the route pattern a clean path reaches ("/" for the web
// app and anything else nothing takes).
std::string matchedPattern(const httpd::Router& routes, const std::string& path);

// "/api/buffer" (buffer.cpp).
void hBuffer(App& app, httpd::Request& req, httpd::Response& res);

// The development-only telemetry fault injection (devfaults.cpp).
void registerDevFaults(App& app);

// holdStopSignals holds SIGTERM and SIGINT in the calling thread and every
// thread it starts afterwards: main calls it before the App is built, so
// that App::run's own thread takes them.
void holdStopSignals();

enum class Mode { Serve, BuildIdentity, InstallUpdate };
// programMode reads the command line: only a single argument selects a mode.
Mode programMode(int argc, const char* const* argv);
std::string buildIdentityText(const base::BuildIdentity& b);

}  // namespace control
