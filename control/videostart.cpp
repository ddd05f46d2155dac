/*
 * Starts the capture service once, then keeps the broadcast and restream outputs matching the
 * saved configuration. wireVideoStart must run first, because it creates the video stack and hooks
 * reapply.videoOutputs. enableVideo and reconcileConfiguredVideoOutputs both hold videoMu and call
 * applyOutputs, which reconciles the broadcast before the restream. systemctlUnits turns a failed
 * systemctl run into an error carrying its output or exit reason. feedSeen asks the media server
 * whether a path is ready.
 */
#include "videostart.h"

#include "base/files.h"
#include "base/process.h"
#include "httpclient/httpclient.h"
#include "recordpolicy.h"

namespace control {

namespace {

// applyOutputs is the body of a re-application; the caller holds videoMu.
void applyOutputs(App& app) {
  // The counter goes up even when the managers are absent and nothing is reconciled.
  ++app.video->outputsApplied;
  if (!app.broadcastManager || !app.restreamManager) return;
  auto targets = restream::loadDestinations(app.cfg.configPath());
  auto settings = broadcast::loadBroadcast(app.cfg.configPath(), app.cfg.logoPath(), liveSourceDims(app));
  auto branded = brandedAvailability(settings, targets);
  // The broadcast always first: the branded destinations read its feed.
  app.broadcastManager->Reconcile(settings);
  app.restreamManager->Reconcile(targets, branded.available, branded.note);
}

}  // namespace

std::optional<base::FeedSeen> feedSeen(const base::Config& cfg, const std::string& path) {
  auto r = httpclient::get(mtxURL(cfg, "paths/get/" + path), std::chrono::milliseconds(1500), 1 << 20);
  if (!r) return std::nullopt;
  // A 404 means the path is unknown, which yields an empty FeedSeen. Other failures yield nullopt,
  // so callers can tell "not seen" from "could not ask".
  if (r->status == 404) return base::FeedSeen{};
  if (r->status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto ready = j.find("ready");
  if (ready == j.end() || !ready->is_boolean()) return std::nullopt;
  base::FeedSeen seen{ready->get<bool>(), 0};
  // bytesReceived is read only when it is an unsigned number; otherwise it stays 0.
  if (auto got = j.find("bytesReceived"); got != j.end() && got->is_number_unsigned())
    seen.received = got->get<uint64_t>();
  return seen;
}

// This may change the settings. When a destination wants branding and the overlay shows something,
// it turns the broadcast on and marks it AutoStarted.
BrandedAvailability brandedAvailability(broadcast::Settings& s, const std::vector<restream::Target>& targets) {
  if (s.Enabled) return {true, ""};
  if (restream::wantsBranded(targets) && s.Overlay.showsSomething()) {
    s.Enabled = true;
    s.AutoStarted = true;
    return {true, ""};
  }
  return {false, kNothingToBrand};
}

base::Result<void> systemctlUnits(const std::string& verb, const std::vector<std::string>& units) {
  base::RunSpec runSpec;
  runSpec.argv = {"systemctl", verb};
  runSpec.argv.insert(runSpec.argv.end(), units.begin(), units.end());
  auto run = base::runProgram(runSpec);
  if (!run) return base::errorf("systemctl {}: {}", verb, run.error().message());
  if (run->success()) return base::ok();
  std::string out = base::trimSpace(run->out + run->err);
  if (out.empty()) {
    // When the run printed nothing, the error names the cause instead: a timeout, the signal
    // number or the exit status.
    out = run->timedOut ? "timed out"
          : run->signal ? "signal " + std::to_string(run->signal)
                        : "exit status " + std::to_string(run->exitCode);
  }
  return base::errorf("systemctl {}: {}", verb, out);
}

base::Result<void> enableVideo(App& app) {
  auto& v = *app.video;
  std::lock_guard lock(v.videoMu);
  // A repeat call does not restart capture; it only reapplies the outputs.
  if (v.videoStarted) {
    applyOutputs(app);
    return base::ok();
  }
  if (auto r = systemctlUnits("start", {"dravel-capture.service"}); !r) return r;
  // The flag is set only after the start succeeds, so a failed start is tried again on the next
  // call.
  v.videoStarted = true;
  applyOutputs(app);
  startRecordingPolicy(app);
  return base::ok();
}

void reconcileConfiguredVideoOutputs(App& app) {
  auto& v = *app.video;
  std::lock_guard lock(v.videoMu);
  // Outputs are left alone until video has been started.
  if (!v.videoStarted) return;
  applyOutputs(app);
}

void wireVideoStart(App& app) {
  if (!app.video) app.video = std::make_unique<VideoStack>();
  app.reapply.videoOutputs = [&app] { reconcileConfiguredVideoOutputs(app); };
}

}  // namespace control
