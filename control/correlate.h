// Card footage correlation: the inventory of a card's videos
// ("card-files.json"), automatic anchors from the flight log's airborne
// span, and the card-file cut of a clip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/clock.h"
#include "clips/clips.h"
#include "post/post.h"

namespace control {

namespace fs = std::filesystem;

// cardVideo is one entry of a card inventory.
struct cardVideo {
  std::string rel;  // path relative to the card root
  int64_t startUnixMs = 0;
  int64_t durationMs = 0;
};
using CardInventories = std::map<std::string, std::vector<cardVideo>>;

// CardProbe answers a card video's length in milliseconds, or nullopt when
// it cannot be probed.
using CardProbe = std::function<std::optional<double>(const fs::path&)>;
// ffprobeCardVideo probes with the file probe's ffprobe, at most 20 s a
// file, and answers the length; the file is read only as the video kind its
// first bytes show (nullopt for any other file).
std::optional<double> ffprobeCardVideo(const fs::path& path);

// djiClipStart reads the start of a file named "DJI_<14 digits>_..." (UTC);
// nullopt when the name does not match or the digits are not a time.
std::optional<int64_t> djiClipStart(std::string_view name);

// inventoryCardVideos lists the usable videos under the card's "DCIM",
// sorted by rel.
std::vector<cardVideo> inventoryCardVideos(const fs::path& mountPoint, const CardProbe& probe);

// loadCardInventories never fails: a missing or unreadable file gives an
// empty map, a partly readable one (a torn write) the cards that read.
CardInventories loadCardInventories(const fs::path& path);
// parseCardInventories reads as many whole cards as the text holds.
CardInventories parseCardInventories(std::string_view text);
// saveCardInventory replaces one card's inventory and keeps the others.
void saveCardInventory(App& app, const std::string& cardId, const std::vector<cardVideo>& list);

// AirborneWindow: the recording's start and the airborne span in
// milliseconds into the recording.
struct AirborneWindow {
  base::WallTime recordingStart;
  int64_t startMs = 0;
  int64_t endMs = 0;
};
std::optional<AirborneWindow> airborneWindow(const fs::path& flightsDir, const std::string& recording);

void establishAutoAnchor(App& app, const std::string& cardId, const std::vector<cardVideo>& inventory,
                         const std::string& recording);

// correlateCard inventories the card and refreshes the automatic anchors of
// the given recordings (those of the outstanding requests, in request
// order; duplicates and empty names are skipped).
void correlateCard(App& app, const std::string& cardId, const fs::path& mountPoint,
                   const std::vector<std::string>& recordings);

// CardDeliverable is a clip's card-file cut, or the reason there is none:
// "no-card-yet", "not-recorded" or "unknown".
struct CardDeliverable {
  std::optional<std::string> card;
  post::CardCut cut;
  std::string reason;
};
CardDeliverable deliverableOf(App& app, const std::string& recording, double inSec, double outSec);
// deliverableFor is deliverableOf for one clip request, in the form the cut
// list and the bundle take (App::deliverableFor).
clips::DeliverableOrReason deliverableFor(App& app, const clips::Clip& c);

}  // namespace control
