/*
 * Grades how full the recordings' file system is and turns that grade into the pilot's sentence
 * and the status document's "storage" section. Measure converts the byte counts to GB and a
 * percentage, takes the grade from Level and the sentence from Describe, and ToJSON writes the
 * result through num so that whole figures carry no fraction. DescribeHeld, DescribeResuming and
 * DescribeStopping give the sentences for the moments around a pause in recording.
 */
#include "storage/storage.h"

#include <fmt/format.h>

#include <cmath>

namespace storage {

const char* const kPartitionAdriftNote =
    "This Vevaruri's storage partition exists but is not in use — recordings are landing on the small system "
    "area. Restart the Vevaruri; if this message stays, contact support.";

namespace {

// A number as the rest of the status document writes it: whole values
// without a fraction.
nlohmann::ordered_json num(double v) {
  // Whole values inside ±9e15 become integers, so 32.0 is written as 32 while 1.5 stays 1.5;
  // larger magnitudes stay doubles.
  if (v == static_cast<double>(static_cast<long long>(v)) && v > -9e15 && v < 9e15) return static_cast<long long>(v);
  return v;
}

// atMostPct: 100 × free ÷ total ≤ pct, compared exactly.
bool atMostPct(uint64_t free, uint64_t total, unsigned pct) {
  // The products are taken in 128 bits so that free × 100 cannot overflow. For example, 1.6e9 free
  // of 32e9 at 5 % gives 160e9 ≤ 160e9, so exactly 5 % counts as within it.
  return static_cast<unsigned __int128>(free) * 100 <= static_cast<unsigned __int128>(total) * pct;
}

}  // namespace

uint64_t Floor(uint64_t total) {
  // The share is 256e9 / 50 = 5.12e9 for a 256 GB card, which beats 1 GiB, while 32e9 / 50 = 640e6
  // loses to it.
  uint64_t share = total / 50;
  return share > kMinFloor ? share : kMinFloor;
}

std::string Level(uint64_t free, uint64_t total) {
  // A total of 0 returns before any check, because Floor(0) is still 1 GiB and every free value
  // would otherwise read as "full".
  if (total == 0) return "ok";
  // The grades are tried from most to least severe and the first match wins. Free space exactly at
  // the floor is not "full".
  if (free < Floor(total)) return "full";
  if (atMostPct(free, total, 5)) return "low5";
  if (atMostPct(free, total, 10)) return "low10";
  if (atMostPct(free, total, 20)) return "low20";
  return "ok";
}

std::string Describe(const std::string& level, double freeGB) {
  if (level == "full")
    return "Not recording — storage is full. Download the footage you need, then delete recordings to free space; "
           "recording resumes on its own.";
  if (level == "low5")
    return fmt::format("Storage almost full — {:.1f} GB left. Recording stops when it runs out. Offload footage now.",
                       freeGB);
  if (level == "low10") return fmt::format("Storage is getting full — {:.1f} GB left. Plan to offload footage soon.", freeGB);
  if (level == "low20") return fmt::format("Storage is filling up — {:.1f} GB left.", freeGB);
  return "";
}

std::string DescribeHeld(double freeGB, double resumeGB) {
  // The figure shown is never below the real line, so "once X GB is free"
  // holds when the pilot reads X GB free.
  double shown = std::ceil(resumeGB * 10 - 1e-9) / 10;
  return fmt::format(
      "Not recording — {:.1f} GB is free; recording resumes on its own once {:.1f} GB is free. Download the footage "
      "you need, then delete recordings to free space.",
      freeGB, shown);
}

std::string DescribeResuming(double freeGB) {
  return fmt::format("Recording is resuming — {:.1f} GB is free.", freeGB);
}

std::string DescribeStopping(const std::string& notRecording) {
  static constexpr std::string_view kNot = "Not recording — ";
  // rfind at position 0 is a prefix test; a sentence without the prefix is returned unchanged.
  if (notRecording.rfind(kNot, 0) != 0) return notRecording;
  return "Recording is stopping — " + notRecording.substr(kNot.size());
}

State Measure(uint64_t free, uint64_t total) {
  State s;
  // Divides by 1e9 (decimal GB, not GiB), so 32e9 bytes shows as 32.
  s.totalGB = static_cast<double>(total) / 1e9;
  s.freeGB = static_cast<double>(free) / 1e9;
  // A total of 0 gives 0 % rather than a division by zero.
  s.freePct = total == 0 ? 0 : 100.0 * static_cast<double>(free) / static_cast<double>(total);
  s.level = Level(free, total);
  s.detail = Describe(s.level, s.freeGB);
  return s;
}

nlohmann::ordered_json ToJSON(const State& s) {
  nlohmann::ordered_json j;
  j["totalGB"] = num(s.totalGB);
  j["freeGB"] = num(s.freeGB);
  j["freePct"] = num(s.freePct);
  j["level"] = s.level;
  j["recordingPaused"] = s.recordingPaused;
  j["flightLogMB"] = num(s.flightLogMB);
  j["detail"] = s.detail;
  // Every other key is always written in this fixed order; setupNote appears, last, only when it
  // is set.
  if (!s.setupNote.empty()) j["setupNote"] = s.setupNote;
  return j;
}

}  // namespace storage
