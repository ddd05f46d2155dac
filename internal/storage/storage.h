// Storage levels: how full the recordings' file system is, the sentence
// the pilot reads about it, and the floor below which recording stops.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace storage {

// kMinFloor is the least storage floor: 1 GiB.
inline constexpr uint64_t kMinFloor = 1073741824ULL;

// Floor is the storage floor of a file system of total bytes: the larger
// of 2 % of the total (rounded down) and 1 GiB.
uint64_t Floor(uint64_t total);

// Level grades free bytes of total: "full" below the floor, then "low5",
// "low10", "low20" while the free share is at most 5, 10, 20 per cent,
// else "ok". A total of 0 (nothing known) is "ok".
std::string Level(uint64_t free, uint64_t total);

// Describe is the pilot's sentence for a level with the free space in GB;
// "" for "ok".
std::string Describe(const std::string& level, double freeGB);

// DescribeHeld is the sentence while the storage guard holds recording
// paused although free space is back above the floor: how much is free and
// from how much free space (in GB, rounded up to the tenth shown) recording
// resumes on its own.
std::string DescribeHeld(double freeGB, double resumeGB);

// DescribeResuming is the sentence once enough space is free again, until
// the storage guard has switched recording back on.
std::string DescribeResuming(double freeGB);

// DescribeStopping turns a "Not recording — ..." sentence into the one shown
// while a recording is still being written: "Recording is stopping — ...".
std::string DescribeStopping(const std::string& notRecording);

// The note shown instead of the first-boot note when the data partition
// exists but is not mounted where the data lives.
extern const char* const kPartitionAdriftNote;

// State is the status document's "storage" section.
struct State {
  double totalGB = 0;
  double freeGB = 0;
  double freePct = 0;
  std::string level;
  bool recordingPaused = false;
  double flightLogMB = 0;
  std::string detail;
  std::string setupNote;  // left out of the JSON when empty
};

// Measure fills the figures, level and sentence of free and total bytes.
State Measure(uint64_t free, uint64_t total);

// ToJSON writes the state with its keys in the section's order.
nlohmann::ordered_json ToJSON(const State& s);

}  // namespace storage
