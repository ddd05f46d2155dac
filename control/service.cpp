// Start-up of dravel-control and its route table.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

#include <filesystem>

#include "apconfig.h"
#include "app.h"
#include "base/files.h"
#include "base/text.h"
#include "authhttp.h"
#include "cardwrite.h"
#include "clipbundle.h"
#include "clock.h"
#include "config.h"
#include "hdmi.h"
#include "httpbody.h"
#include "mqtt.h"
#include "networkhttp.h"
#include "powerhttp.h"
#include "qr.h"
#include "reachstatus.h"
#include "recordings.h"
#include "recordpolicy.h"
#include "spa/spa.h"
#include "standby.h"
#include "storageguard.h"
#include "update.h"
#include "videostart.h"
#include "viewerhttp.h"
#include "flighthttp.h"
#include "viewerlibrary.h"
#include "whep.h"

namespace control {

App::App(base::Config c, base::Logger l, const base::Clock& clk) : cfg(std::move(c)), logf(std::move(l)), clock(clk) {
  media = std::make_unique<MediaControl>();
  video = std::make_unique<VideoStack>();
  accountStore = auth::Store::Open(cfg.authPath(), auth::Options{&clock, devauth::DevelopmentBuild(cfg.build), logf});
  initClips(*this);
}

App::~App() {
  stopping.stop();
  if (server_) server_->stop();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

void App::spawn(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Reap the tasks that have ended, so short ones (a settings re-apply)
  // never pile up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back({std::thread([task = std::move(task), done] {
                      task();
                      *done = true;
                    }),
                    done});
}

Mode programMode(int argc, const char* const* argv) {
  if (argc == 2) {
    std::string_view a = argv[1];
    if (a == "-build-identity") return Mode::BuildIdentity;
    if (a == "-install-update") return Mode::InstallUpdate;
  }
  return Mode::Serve;
}

std::string buildIdentityText(const base::BuildIdentity& b) {
  return "profile=" + b.profile + "\nversion=" + b.version + "\nbuildDate=" + b.date + "\n";
}

base::Result<void> App::start() {
  std::error_code ec;
  std::filesystem::create_directories(cfg.dataDir, ec);
  std::filesystem::create_directories(cfg.runDir, ec);
  // Writes that a power cut interrupted leave their temporary files behind;
  // nothing here writes before this.
  for (const auto& dir : {cfg.dataDir, cfg.brandingDir()}) {
    auto left = base::removeDurableLeftovers(dir);
    if (!left) logf("state: leftovers of interrupted writes not removed: {}", left.error().message());
    else if (*left > 0) logf("state: removed {} leftover temporary files of interrupted writes in {}", *left, dir.string());
  }

  // Initialisation: the process-wide objects are built and hook their
  // status sections, re-apply steps and checks into the App before any
  // start-up step runs.
  cores = static_cast<int>(std::thread::hardware_concurrency());
  status.authorized = [this](const httpd::Request& r) { return authorized(*this, r); };
  telemetry::Monitor::Options tele;
  tele.clock = &clock;
  tele.logf = logf;
  telemetryMonitor = std::make_unique<telemetry::Monitor>(tele);
  status.telemetry = {[this] { return json(telemetryMonitor->Snapshot()); }, json(telemetry::Telemetry{})};
  status.nextChange = [this] { return telemetryMonitor->OfflineAt(); };
  wireRecordPolicy(*this);  // media-server calls, feed notes and live probe before the flight recorder's turn
  wireVideoStart(*this);
  flightRecorder = std::make_unique<flightlog::Recorder>(cfg.flightsDir(), logf);
  status.beforeStore.push_back([this](const Status& s) {
    // The flight recorder gets one observation a pass and never holds the
    // loop up: a full queue counts a dropped sample.
    flightlog::Observation o;
    o.At = clock.now();
    o.Mono = clock.mono();
    o.StreamOnline = s.stream.online;
    o.BitrateMbps = s.stream.bitrateMbps;
    if (s.recording.active) o.Recording = s.recording.file;
    o.Telemetry = telemetryMonitor->Snapshot();
    flightRecorder->Observe(std::move(o));
  });
  hookRecordingStatus(*this);
  rollBuffer = std::make_unique<rollbuffer::Supervisor>(rollbuffer::sourceFor(cfg), rollbuffer::dirsFor(cfg), logf);
  status.buffer = {[this] { return json(rollBuffer->Status()); }, json(rollbuffer::Status{})};
  // Quick saves apply in the order they were made, on the buffer's own task.
  reapply.rollBuffer = [this] { rollBuffer->ReconcileInBackground(rollbuffer::loadRollBuffer(cfg.configPath())); };
  {
    // Release builds use the hardware encoder; a development build may run
    // on a machine without one.
    auto encoder = cfg.build.development() ? broadcast::Encoder::software() : broadcast::Encoder::hardware();
    auto bo = broadcast::Manager::optionsFor(cfg);
    bo.sourceLive = [this] { return broadcastFeedLive ? broadcastFeedLive() : true; };
    bo.sourceSeen = [this] { return feedSeen(cfg, kPilotPath); };
    bo.logf = logf;
    bo.clock = &clock;
    broadcastManager = std::make_unique<broadcast::Manager>(encoder, bo);
    auto ro = restream::Manager::optionsFor(cfg);
    ro.brandedLive = [this] { return broadcastManager->Status().state == "live"; };  // brandedFeedLive
    ro.clock = &clock;
    ro.feedPublished = [this](bool branded) -> std::optional<bool> {
      auto seen = feedSeen(cfg, branded ? "broadcast" : kPilotPath);
      if (!seen) return std::nullopt;
      return seen->published;
    };
    ro.logf = logf;
    restreamManager = std::make_unique<restream::Manager>(ro);
    status.broadcast = {[this] { return json(broadcastManager->Status()); }, json(broadcast::Status{})};
    // An empty list, not null, when there are no runners.
    status.restream = {[this] { return json(restreamManager->Status()); }, json::array()};
  }
  auto storageGuard = std::make_shared<StorageGuard>(*this);
  hookStorageGuard(*this, storageGuard);
  hookClock(*this);
  hookDisplay(*this);
  wireNetwork(*this);
  wirePower(*this);
  wireReach(*this);  // after the network manager, whose station it asks
  wireMqtt(*this);  // its status after the display's
  status.set(status.emptyStatus());
  hookViewerStatus(*this);
  wireSoftwareUpdates(*this);
  initCards(*this);

  // Start-up steps, in order.
  loadBrand(*this);
  initLastLive(*this);
  if (auto v = enableVideo(*this); !v) logf("video: the capture service did not start: {}", v.error().message());
  devCredential = devauth::Load(cfg.devTokenPath(), cfg.build, logf);
  loadViewerPolicy(*this);  // step 6
  powerMonitor->StartGuard(logf);
  startStorageGuard(*this, storageGuard, logf);  // step 8
  (void)flightlog::StartRecorder(*flightRecorder, cfg.flightsDir(), logf);
  startMediaTasks(*this);  // thumbPregen, then finalizeSweeper
  netManager->Start();
  startStatusLoop(*this);
  (void)telemetry::Listen(*telemetryMonitor, cfg.telemetryAddr, logf);
  startMqtt(*this);  // step 14
  rollBuffer->Reconcile(rollbuffer::loadRollBuffer(cfg.configPath()));
  unmountStaleCardMounts(*this);  // mounts a crash left under the card mount root

  if (auto t = parseProxyTarget(cfg.webrtcTarget); !t) return t.error().wrap("webrtc proxy target");
  registerRoutes();
  // Last, the web app at "/": without its boot page there is nothing to serve.
  auto spa = spa::spaHandler();
  if (!spa) return spa.error().wrap("embed: build the web app first");
  routes.handle("/", *spa);
  logf("dravel-control serving embedded SPA on {} (brand={})", cfg.listenAddr, base::quoteText(brandName));

  httpd::ServerOptions opts;
  std::string csp = spa::contentSecurityPolicy();
  // The server sets them on every answer, its own error answers too.
  opts.defaultHeaders = securityHeaderSet(csp);
  opts.log = [this](std::string_view m) { logf.line(m); };
  opts.isOwner = [this](const httpd::Request& req) { return authorized(*this, req); };
  opts.isRemembered = [this](const httpd::Request& req) { return rememberedBrowser(*this, req); };
  routes.gate(hostCheck(*this));
  server_ = std::make_unique<httpd::Server>(routes, opts);
  if (auto l = server_->listen(cfg.listenAddr); !l) return l.error();
  return base::ok();
}

base::Result<void> App::serve() {
  if (!server_) return base::Error("http: server not started");
  return server_->serve();
}

base::Result<void> App::startBackground() {
  if (auto s = start(); !s) return s;
  server_->start();
  return base::ok();
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// How long a stopping service may take, from the signal, before it leaves
// without finishing its teardown (what was waiting to be saved is written
// first, in the first moments).
constexpr auto kStopGrace = std::chrono::seconds(10);

}  // namespace

void holdStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool App::savePending() {
  bool saved = true;
  if (accountStore) {
    if (auto f = accountStore->Flush(); !f) {
      logf("stopping: the sessions could not be saved: {}", f.error().message());
      saved = false;
    }
  }
  if (viewerPolicy) {
    if (auto f = viewerPolicy->Flush(true); !f) {
      logf("stopping: {}", f.error().message());
      saved = false;
    }
  }
  return saved;
}

void App::stopServing(std::string_view why) {
  logf("stopping ({}): writing what is waiting to be saved", why);
  if (savePending()) logf("stopping: the sessions and the viewer access settings are saved");
  if (server_) server_->stop();
  // What came in while the connections closed.
  (void)savePending();
}

int App::run() {
  ::signal(SIGPIPE, SIG_IGN);
  // Threads started from here on are born with the stop signals held (main
  // holds them before the App is built); one thread takes them.
  holdStopSignals();
  auto s = start();
  if (!s) {
    logf.line(s.error().message());
    return 1;
  }
  std::atomic<bool> signalled{false}, served{false};
  std::thread stopper([this, &signalled, &served] {
    sigset_t set = stopSignals();
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || served) return;
    signalled = true;
    // A teardown that hangs (a connection, a child program) does not keep
    // the service from stopping.
    std::thread([l = logf, ended = stopDeadline.ended] {
      if (ended->waitFor(kStopGrace)) return;
      l("stopping: the teardown took longer than {} s; leaving without it", kStopGrace.count());
      std::_Exit(0);
    }).detach();
    stopServing(sig == SIGTERM ? "SIGTERM" : "SIGINT");
  });
  s = serve();
  served = true;
  // Serving ended without a signal (an accept failure): the stopper is
  // woken to leave.
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (!s) {
    logf.line(s.error().message());
    return 1;
  }
  return 0;
}

namespace {
// The largest bodies the configuration and the logo take (their handlers
// read them whole).
constexpr int64_t kConfigBodyLimit = 1048576;
constexpr int64_t kLogoBodyLimit = 5242880;
}  // namespace

void App::registerRoutes() {
  auto h = [this](auto fn) { return [this, fn](httpd::Request& q, httpd::Response& s) { return fn(*this, q, s); }; };
  auto gc = [this](httpd::Route next) { return guardConfigured(*this, std::move(next)); };
  routes.handle("/webrtc/", whepProxy(*this, *parseProxyTarget(cfg.webrtcTarget)));
  routes.handle("/api/status", h(hStatus));
  routes.handle("/api/events", h(hEvents));
  routes.handle("/api/brand", h(hBrand));
  routes.handle("/api/clock", gc(h(hClock)));
  routes.handle("/api/config", gc(httpd::Route(h(hConfig)).takesBody(kConfigBodyLimit)));
  routes.handle("/api/record", gc(h(hRecord)));
  routes.handle("/api/buffer", gc(h(hBuffer)));
  routes.handle("/api/branding/logo", ownerUpload(*this, h(hLogo), kLogoBodyLimit));
  routes.handle("/api/auth/status", h(hAuthStatus));
  routes.handle("/api/auth/setup", signInRoute(h(hAuthSetup)));
  routes.handle("/api/auth/login", signInRoute(h(hAuthLogin)));
  routes.handle("/api/auth/logout", h(hAuthLogout));
  routes.handle("/api/auth/password", guard(*this, h(hAuthPassword)));
  registerViewerRoutes(*this);
  registerStandbyRoutes(*this);
  registerNetworkRoutes(*this);
  registerFlightRoutes(*this);
  registerViewerLibraryRoutes(*this);
  routes.handle("/api/snapshot.jpg", requireWatch(*this, h(hSnapshot)));
  routes.handle("/api/recordings", gc(h(hRecordings)));
  routes.handle(kDownloadPrefix, gc(h(hDownload)));
  routes.handle(kThumbPrefix, gc(h(hRecordingThumb)));
  registerUpdateRoutes(*this);
  registerCardRoutes(*this);
  registerClipRoutes(*this);
  registerDevFaults(*this);
  registerDevSession(*this);
  // The sign-in routes and the viewer unlock check Host themselves and
  // answer with their own refusal.
  hostCheckExempt.insert({"/api/auth/setup", "/api/auth/login", "/api/viewer/unlock"});
  routes.handle("/api/qr", gc(h(hQR)));
  routes.handle("/api/system/power", gc(h(hSystemPower)));
  registerAccessPointRoutes(*this);
}

}  // namespace control
