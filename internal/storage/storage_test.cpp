/*
 * Checks the storage floor, the exact boundaries between levels, the pilot's sentences and the
 * JSON of the storage section. The level cases sit one byte either side of each threshold on a 32
 * GB card, with a 256 GB card for the 2 % floor.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>

using namespace storage;

namespace {
constexpr uint64_t GiB = 1073741824ULL;
}

TEST(StorageLevel, FloorAndLevels) {
  const uint64_t card32 = 32'000'000'000ULL, card256 = 256'000'000'000ULL;
  // A 32 GB card keeps the 1 GiB floor; a 256 GB card's 2 % is larger.
  EXPECT_EQ(Floor(card32), GiB);
  EXPECT_EQ(Floor(card256), 5'120'000'000ULL);
  // (256e9 + 49) / 50 leaves 49 / 50 as a remainder that integer division drops.
  EXPECT_EQ(Floor(card256 + 49), 5'120'000'000ULL);  // rounded down
  EXPECT_EQ(Floor(0), GiB);

  struct Case {
    uint64_t free, total;
    const char* level;
  } cases[] = {
      {GiB - 1, card32, "full"},
      {GiB, card32, "low5"},  // exactly at the floor is not full
      {1'600'000'000ULL, card32, "low5"},  // exactly 5 %
      {1'600'000'001ULL, card32, "low10"},
      {3'200'000'000ULL, card32, "low10"},  // exactly 10 %
      {6'400'000'000ULL, card32, "low20"},  // exactly 20 %
      {6'400'000'001ULL, card32, "ok"},
      {5'119'999'999ULL, card256, "full"},
      {5'120'000'000ULL, card256, "low5"},
      {0, 0, "ok"},  // nothing known
      {100, 0, "ok"},
  };
  // The streamed free and total bytes identify which case failed.
  for (const auto& c : cases) EXPECT_EQ(Level(c.free, c.total), c.level) << c.free << " of " << c.total;
}

TEST(StorageLevel, SentencesAndJSON) {
  // 1.25 is expected as "1.2", which pins the one-decimal rounding {:.1f} gives for it; 2.15 below
  // shows as "2.1" in the same way.
  EXPECT_EQ(Describe("low5", 1.25), "Storage almost full — 1.2 GB left. Recording stops when it runs out. Offload footage now.");
  EXPECT_EQ(Describe("low10", 3.0), "Storage is getting full — 3.0 GB left. Plan to offload footage soon.");
  EXPECT_EQ(Describe("low20", 6.44), "Storage is filling up — 6.4 GB left.");
  EXPECT_EQ(Describe("ok", 20), "");
  EXPECT_NE(Describe("full", 0.5).find("Not recording — storage is full."), std::string::npos);
  EXPECT_EQ(DescribeResuming(2.15), "Recording is resuming — 2.1 GB is free.");
  // The "full" sentence keeps its remainder after "Not recording — " and gains the stopping
  // prefix.
  EXPECT_EQ(DescribeStopping(Describe("full", 0.5)).rfind("Recording is stopping — storage is full. Download", 0), 0u);
  EXPECT_EQ(DescribeStopping("Storage is filling up — 6.4 GB left."), "Storage is filling up — 6.4 GB left.");

  // 8e9 of 32e9 bytes is 25 %, which is above every threshold, so the level is "ok" and the detail
  // is empty; the whole figures come out without a fraction.
  State s = Measure(8'000'000'000ULL, 32'000'000'000ULL);
  s.flightLogMB = 1.5;
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"totalGB":32,"freeGB":8,"freePct":25,"level":"ok","recordingPaused":false,"flightLogMB":1.5,"detail":""})");
  // setupNote joins the JSON, as its last key, only once it is non-empty.
  s.setupNote = "Welcome";
  s.recordingPaused = true;
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"totalGB":32,"freeGB":8,"freePct":25,"level":"ok","recordingPaused":true,"flightLogMB":1.5,"detail":"","setupNote":"Welcome"})");
}
