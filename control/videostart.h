// Start of the video stack (the capture unit, the configured outputs, the
// recording policy) and the re-application of the outputs afterwards.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "base/result.h"
#include "broadcast/broadcast.h"
#include "restream/restream.h"

namespace control {

// VideoStack: videoMu serialises the start and every re-application of the
// outputs; nothing is re-applied before the capture unit has started.
struct VideoStack {
  std::mutex videoMu;
  bool videoStarted = false;
  // How many times the outputs were re-applied (for the status of tests
  // and logs; never reset).
  long long outputsApplied = 0;
};

// systemctlUnits runs "systemctl VERB UNIT..." without a shell and without
// a time-out; a failure reads "systemctl VERB: <its output, trimmed>".
base::Result<void> systemctlUnits(const std::string& verb, const std::vector<std::string>& units);

// enableVideo starts the capture unit once, then re-applies the outputs and
// starts the recording policy.
base::Result<void> enableVideo(App& app);

// reconcileConfiguredVideoOutputs re-applies the broadcast and the restream
// destinations from the settings file once the video stack has started.
void reconcileConfiguredVideoOutputs(App& app);

inline constexpr const char* kNothingToBrand =
    "Nothing to brand with yet — add a logo, name bar or timecode on Overlays & Branding, or switch the broadcast "
    "version on in Video & Output. Until then this destination sends the plain pilot feed, untouched.";

struct BrandedAvailability {
  bool available = false;
  std::string note;
};

// brandedAvailability decides whether the branded feed can serve the
// destinations; for an enabled branded destination with something to show
// it switches the broadcast on (AutoStarted) in the settings to be applied,
// never in the file.
BrandedAvailability brandedAvailability(broadcast::Settings& s, const std::vector<restream::Target>& targets);

// feedSeen asks the media server whether its path (kPilotPath or
// "broadcast") has a publisher (not when it knows no such path) and how
// many bytes it received for it; none when it cannot be asked or its
// answer cannot be read.
std::optional<base::FeedSeen> feedSeen(const base::Config& cfg, const std::string& path);

// wireVideoStart fills the App's re-apply hook for the outputs.
void wireVideoStart(App& app);

}  // namespace control
