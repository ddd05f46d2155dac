// Clip requests: one stretch of one recording that a viewer or the pilot
// asked for, the store over "clips.json", the cut list and bundle index
// (CSV), and the GyroFlow project writer.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace clips {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Clip is one request, as stored and as sent over HTTP (keys in this order).
struct Clip {
  std::string id;      // "c" + creation instant in ns since 1970, base 36
  std::string file;    // recording file name in the captures directory
  double inSec = 0;    // in point, seconds from the start of the recording
  double outSec = 0;   // out point
  std::string note;
  std::string requester;
  std::string contact;
  std::string status;   // "pending", "approved", "rejected" or "done"
  std::string created;  // RFC 3339, local zone, whole seconds
  std::string source;   // "pilot" or "viewer"
};
json toJSON(const Clip& c);
// clipFromJSON reads a record leniently: a missing key or a value of the
// wrong type leaves that field empty. bad is set when a value had the wrong
// type.
Clip clipFromJSON(const json& v, bool* bad = nullptr);

// outstanding: neither "done" nor "rejected".
bool outstanding(const Clip& c);
// validStatus: one of the four statuses.
bool validStatus(std::string_view s);

// Patch holds the fields a PATCH may change.
struct Patch {
  std::string status;
  std::string note;
};

// Deliverable is the cut of the drone's card footage that matches a request.
struct Deliverable {
  std::string Card;  // card id
  std::string File;  // card file, relative path
  double InSec = 0;
  double OutSec = 0;
};

// DeliverableOrReason is what card correlation says of one request: the
// deliverable, or why there is none ("no-card-yet", "not-recorded",
// "unknown").
struct DeliverableOrReason {
  std::optional<Deliverable> deliverable;
  std::string reason;
};
// DeliverableFunc maps a request to its deliverable (deliverableFor of card
// correlation). An empty function gives every row no deliverable and an
// empty reason.
using DeliverableFunc = std::function<DeliverableOrReason(const Clip&)>;

// IndexEntry is one row of a bundle index.
struct IndexEntry {
  Clip clip;
  std::string Project;  // GyroFlow project file name; empty when none
  bool OnBox = false;   // the recording is on the Vevaruri
  std::optional<clips::Deliverable> Deliverable;
  std::string UnmappedReason;
};

// Errors of Store::Add (the text is the message the route answers).
extern const char* const kFileRequired;        // "file is required"
extern const char* const kOutAfterIn;          // "out point must be after in point"
extern const char* const kPointsNotNumbers;    // in/out not finite
extern const char* const kOutTooLate;          // out beyond kMaxOutSec
inline constexpr double kMaxOutSec = 86400;

struct Options {
  const base::Clock* clock = nullptr;  // the system clock when unset
};

// Store holds every request in insertion order and owns "clips.json". One
// mutex covers each operation including its file write; List and
// Outstanding return copies.
class Store {
 public:
  // List answers every request, newest first (by created, compared as
  // text; equal times newest-inserted first).
  std::vector<Clip> List() const;
  // Outstanding is List without "done" and "rejected" requests.
  std::vector<Clip> Outstanding() const;
  // Add stores a new request: id, status "pending", created and source
  // ("pilot" unless source is exactly "pilot" or "viewer") are set here;
  // file, points, note, requester and contact are kept. A negative in point
  // is raised to 0; the points must be finite with in < out <= 86400. A
  // request whose save fails is not kept.
  base::Result<Clip> Add(Clip request, std::string_view source);
  // Update applies a patch to the first request with the id: a valid status
  // replaces the status, a non-empty note the note. nullopt when there is
  // no such request; an error (and no change) when the save fails.
  base::Result<std::optional<Clip>> Update(std::string_view id, const Patch& patch);
  // Delete removes the first request with the id; false when there is none;
  // an error (and no change) when the save fails.
  base::Result<bool> Delete(std::string_view id);
  // ClearResolved removes every "done" and "rejected" request and answers
  // how many went; nothing is written when none did.
  base::Result<int> ClearResolved();
  // CSV is the cut list of the outstanding requests.
  std::string CSV(const DeliverableFunc& deliverableFor = {}) const;

  const fs::path& path() const { return path_; }

 private:
  friend std::unique_ptr<Store> Open(fs::path path, Options opts);
  Store(fs::path path, Options opts) : path_(std::move(path)), opts_(opts) {}
  base::Result<void> saveLocked(bool asNull);
  std::string newIdLocked();

  fs::path path_;
  Options opts_;
  mutable std::mutex mu_;
  std::vector<Clip> clips_;
  long long lastIdNs_ = 0;
  // The file on disk could not be read or parsed: it is moved aside as
  // "clips.json.bad" before the first write.
  bool keepBad_ = false;
};

// Open loads the store. It never fails: a missing, unreadable or
// unparsable file gives an empty store, and a value of the wrong type in a
// record leaves that field empty. A file that exists but cannot be read or
// parsed is kept as "clips.json.bad" when the store first writes.
std::unique_ptr<Store> Open(fs::path path, Options opts = {});

// Cut lists.

// tc writes seconds as "HH:MM:SS.mmm" (milliseconds truncated; negative
// counts as 0; hours may have more digits).
std::string tc(double seconds);
// threeDecimals writes a number in fixed notation with three decimals.
std::string threeDecimals(double v);
// guard puts "'" before text that a spreadsheet would run as a formula
// (first byte "=", "+", "-", "@", tab or carriage return).
std::string guard(std::string_view text);
// csvRow appends one row in the standard CSV form (comma separated, line
// feed at the end, quoted when needed).
void csvRow(std::string& out, const std::vector<std::string>& fields);
// CutListCSV writes the cut list of the given requests in their order.
std::string CutListCSV(const std::vector<Clip>& requests, const DeliverableFunc& deliverableFor);
// IndexCSV writes a bundle index, rows in the given order.
std::string IndexCSV(const std::vector<IndexEntry>& entries);

// GyroFlow projects.

// VideoInfo is what a file probe tells of a video.
struct VideoInfo {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t NumFrames = 0;
  double FPS = 0;
  double DurationMs = 0;
};
// VideoProbe answers the video information of a file, or nullopt.
using VideoProbe = std::function<std::optional<VideoInfo>(const fs::path&)>;

// gfFloat writes a finite number as its shortest decimal form without an
// exponent, with ".0" added when it has no "." (1 is "1.0", 1e-05 is
// "0.00001").
std::string gfFloat(double v);
// fileURL is the "file:///" URL of a path on the editor's computer.
std::string fileURL(std::string_view path);
// Project writes a GyroFlow project (format version 3) for one clip of
// the video at videoPath. Errors: "no video path for the project",
// "out point must be after in point".
base::Result<std::string> Project(const std::string& videoPath, double inSec, double outSec,
                                  const std::optional<VideoInfo>& info);

}  // namespace clips
