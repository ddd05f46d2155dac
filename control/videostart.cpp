#include "videostart.h"

#include "base/files.h"
#include "base/process.h"
#include "recordpolicy.h"

namespace control {

namespace {

// applyOutputs is the body of a re-application; the caller holds videoMu.
void applyOutputs(App& app) {
  // The broadcast settings and the destinations are loaded and handed to
  // the broadcast encoder and then to the restream manager here once those
  // managers are part of the program; until then there is nothing to apply.
  ++app.video->outputsApplied;
}

}  // namespace

base::Result<void> systemctlUnits(const std::string& verb, const std::vector<std::string>& units) {
  base::RunSpec spec;
  spec.argv = {"systemctl", verb};
  spec.argv.insert(spec.argv.end(), units.begin(), units.end());
  auto run = base::runProgram(spec);
  if (!run) return base::errorf("systemctl {}: {}", verb, run.error().message());
  if (run->success()) return base::ok();
  std::string out = base::trimSpace(run->out + run->err);
  if (out.empty()) {
    out = run->timedOut ? "timed out"
          : run->signal ? "signal " + std::to_string(run->signal)
                        : "exit status " + std::to_string(run->exitCode);
  }
  return base::errorf("systemctl {}: {}", verb, out);
}

base::Result<void> enableVideo(App& app) {
  auto& v = *app.video;
  std::lock_guard lock(v.videoMu);
  if (v.videoStarted) {
    applyOutputs(app);
    return base::ok();
  }
  if (auto r = systemctlUnits("start", {"dravel-capture.service"}); !r) return r;
  v.videoStarted = true;
  applyOutputs(app);
  startRecordingPolicy(app);
  return base::ok();
}

void reconcileConfiguredVideoOutputs(App& app) {
  auto& v = *app.video;
  std::lock_guard lock(v.videoMu);
  if (!v.videoStarted) return;
  applyOutputs(app);
}

void wireVideoStart(App& app) {
  if (!app.video) app.video = std::make_unique<VideoStack>();
  app.reapply.videoOutputs = [&app] { reconcileConfiguredVideoOutputs(app); };
}

}  // namespace control
