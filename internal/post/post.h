// Post-production on the drone's own card footage: anchors that tie a
// Vevaruri recording to a card file ("anchors.json"), and the mapping of a
// clip request onto the card's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace post {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Anchor states that recording start + proxyOffsetMs (Vevaruri clock) is
// the same moment as cardFileStartUnixMs + cardOffsetMs (card clock).
struct Anchor {
  std::string cardId;
  std::string proxyRecording;
  int64_t proxyOffsetMs = 0;
  int64_t cardFileStartUnixMs = 0;
  int64_t cardOffsetMs = 0;
  base::WallTime confirmedAt{};  // zero: unset
  std::string method;            // "manual", "osd-timer" or "auto-flightlog"

  // validate checks the fields in a fixed order and answers the first fault.
  base::Result<void> validate() const;
};
json toJSON(const Anchor& a);
// anchorFromJSON reads one element of "anchors.json"; nullopt when it is
// not an object of the right field types.
std::optional<Anchor> anchorFromJSON(const json& v);
// rfc3339Nano writes t in local time with the fraction's trailing zeros
// dropped ("2006-01-02T15:04:05.999999999Z07:00").
std::string rfc3339Nano(base::WallTime t);

// Store holds at most one anchor per (cardId, proxyRecording) and owns
// "anchors.json". Put, Get and List are serialised by one mutex.
class Store {
 public:
  // OpenStore never fails: a missing or unreadable file starts empty.
  static std::unique_ptr<Store> OpenStore(const fs::path& path);

  base::Result<void> Put(const Anchor& a);
  std::optional<Anchor> Get(std::string_view cardId, std::string_view recording) const;
  // List answers a copy, newest confirmedAt first, ties in stored order.
  std::vector<Anchor> List() const;

 private:
  explicit Store(fs::path path) : path_(std::move(path)) {}
  base::Result<void> saveLocked() const;
  fs::path path_;
  mutable std::mutex mu_;
  std::vector<Anchor> anchors_;
};

// CardFile is one card video as MapClip sees it.
struct CardFile {
  std::string Name;  // path relative to the card root
  int64_t StartUnixMs = 0;
  int64_t DurationMs = 0;
};

// CardCut is a stretch of one card file, in seconds into it.
struct CardCut {
  std::string File;
  double InSec = 0;
  double OutSec = 0;
};

// The typed failures of MapClip. The Error's code tells them apart; the
// record with the figures travels beside it in MapResult.
enum MapErrorCode {
  kWrongCard = 2401,
  kWrongRecording,
  kOutsideCard,
  kSpansFiles,
};
struct WrongCardError {
  std::string AnchorCardID, CardID;
};
struct WrongRecordingError {
  std::string AnchorRecording, Recording;
};
struct OutsideCardError {
  int64_t CardInMs = 0, CardOutMs = 0;
};
struct SpansFilesError {
  std::vector<std::string> Files;
  int64_t UncoveredMs = 0;
};
std::string message(const WrongCardError& e);
std::string message(const WrongRecordingError& e);
std::string message(const OutsideCardError& e);
std::string message(const SpansFilesError& e);

// MapResult is what MapClip answers: the cuts (possibly several beside a
// spans-files error) and the error, if any, with its typed record.
struct MapResult {
  std::vector<CardCut> cuts;
  std::optional<base::Error> error;
  std::optional<WrongCardError> wrongCard;
  std::optional<WrongRecordingError> wrongRecording;
  std::optional<OutsideCardError> outsideCard;
  std::optional<SpansFilesError> spansFiles;
};

// MapClip maps a clip of a recording (in and out seconds) onto the card's
// files through the anchor.
MapResult MapClip(const Anchor& a, std::string_view cardId, std::string_view recording, double inSec,
                  double outSec, base::WallTime recordingStart, const std::vector<CardFile>& files);

}  // namespace post
