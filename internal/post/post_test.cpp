/*
 * Tests anchors and clip mapping on one anchor built by goodAnchor. It covers the order of
 * Anchor::validate's checks, the Store's keep-newest rule across Put, reopening and the file on
 * disk, and the JSON round trip of confirmedAt. It also covers MapClip's millisecond arithmetic
 * and each of its typed failures. Store tests write anchors.json in their own temporary directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"
#include "flightlog/flightlog.h"
#include "post/post.h"

namespace post {
namespace {

using namespace std::chrono;

// Builds a WallTime from Unix milliseconds, so card and recording times in the tests can be
// written as plain integers.
base::WallTime at(int64_t unixMs) { return base::WallTime(milliseconds(unixMs)); }

// This anchor passes validate, and each failure case changes it in one place.
Anchor goodAnchor() {
  Anchor a;
  a.cardId = "card-1";
  a.proxyRecording = "dravel-20260701-102030-000001.mp4";
  a.proxyOffsetMs = 60'000;
  a.cardFileStartUnixMs = 1'700'000'000'000;
  a.cardOffsetMs = 30'000;
  a.confirmedAt = at(1'780'000'000'123);
  a.method = "auto-flightlog";
  return a;
}

TEST(Anchor, ValidateChecksInOrder) {
  // change breaks the anchor and want is validate's exact message. The first case breaks both
  // cardId and method, to show that cardId is checked first.
  struct Case {
    std::function<void(Anchor&)> change;
    std::string want;
  } cases[] = {
      {[](Anchor& a) { a.cardId.clear(); a.method = "x"; }, "anchor has no card id"},
      {[](Anchor& a) { a.proxyRecording.clear(); }, "anchor has no proxy recording"},
      {[](Anchor& a) { a.method = "guess"; }, "anchor method \"guess\" is not \"osd-timer\" or \"manual\""},
      {[](Anchor& a) { a.confirmedAt = {}; }, "anchor has no confirmation time"},
      {[](Anchor& a) { a.cardOffsetMs = -1; }, "an offset into a recording cannot be negative (proxy 60000 ms, card -1 ms)"},
      {[](Anchor& a) { a.cardFileStartUnixMs = 0; }, "anchor has no card-file start time"},
  };
  // Every broken anchor starts from a fresh copy, so earlier cases do not leak into later ones.
  for (const auto& c : cases) {
    Anchor a = goodAnchor();
    c.change(a);
    auto v = a.validate();
    ASSERT_FALSE(v.ok()) << c.want;
    EXPECT_EQ(v.error().message(), c.want);
  }
  EXPECT_TRUE(goodAnchor().validate().ok());
}

TEST(AnchorStore, PutKeepsNewestAndSurvivesReopen) {
  base::testing::TempDir dir;
  auto path = dir.path / "anchors.json";
  auto s = Store::OpenStore(path);
  Anchor a = goodAnchor();
  // The store starts empty because the file does not exist yet.
  ASSERT_TRUE(s->Put(a).ok());
  // An older anchor for the same pair changes nothing and is no error.
  Anchor older = a;
  older.proxyOffsetMs = 1;
  older.confirmedAt = at(1'700'000'000'000);
  // Put returns ok for an older anchor on an existing pair but keeps the stored one, as the next
  // line checks through the stored offset.
  EXPECT_TRUE(s->Put(older).ok());
  EXPECT_EQ(s->Get(a.cardId, a.proxyRecording)->proxyOffsetMs, 60'000);
  // A newer one for another recording is listed first.
  Anchor b = a;
  b.proxyRecording = "dravel-20260701-112030-000001.mp4";
  b.confirmedAt = at(1'790'000'000'000);
  b.method = "manual";
  ASSERT_TRUE(s->Put(b).ok());
  // A refused anchor changes nothing.
  Anchor bad = a;
  bad.cardId.clear();
  // Put runs validate first and prefixes its message with "refusing to store anchor: ".
  auto r = s->Put(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refusing to store anchor: anchor has no card id");

  // Reopening reads the file back, showing that every accepted Put was saved. b has the newer
  // confirmedAt, so it is listed before a.
  auto again = Store::OpenStore(path);
  auto list = again->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].proxyRecording, b.proxyRecording);
  EXPECT_EQ(list[1].confirmedAt, a.confirmedAt);
  EXPECT_EQ(list[1].method, "auto-flightlog");
  // The file is a two-space-indented array, keys in their order, mode 0600.
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // rfind at position 0 is a prefix test: the file must begin with the array bracket and then an
  // object whose first key is cardId.
  EXPECT_EQ(text.rfind("[\n  {\n    \"cardId\": \"card-1\",\n    \"proxyRecording\"", 0), 0u) << text;
  // Masking with perms::all drops the type bits, so only the mode is compared with 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(AnchorStore, OpenKeepsLaterDuplicateUnlessOlderAndStartsEmptyOnJunk) {
  base::testing::TempDir dir;
  auto path = dir.path / "anchors.json";
  Anchor a = goodAnchor(), later = goodAnchor(), stale = goodAnchor();
  later.proxyOffsetMs = 2;
  later.confirmedAt = at(1'790'000'000'000);
  stale.proxyOffsetMs = 3;
  stale.confirmedAt = at(1'600'000'000'000);
  // Three entries for the same pair are written directly to the file, bypassing Put.
  json arr = json::array({toJSON(a), toJSON(later), toJSON(stale)});
  std::ofstream(path) << arr.dump();
  // The later entry replaces a, and the stale one is dropped because its confirmedAt is older, so
  // the offset read back is 2.
  EXPECT_EQ(Store::OpenStore(path)->Get(a.cardId, a.proxyRecording)->proxyOffsetMs, 2);

  // The junk covers an object instead of an array, a non-object element, text that is not JSON,
  // and a field of the wrong type. Each one must give an empty store, not an error.
  for (std::string junk : {"{}", "[1]", "not json", "[{\"cardId\":5}]"}) {
    std::ofstream(path, std::ios::trunc) << junk;
    EXPECT_TRUE(Store::OpenStore(path)->List().empty()) << junk;
  }
}

TEST(MapClip, ResolvesCutsAndNamesEveryFailure) {
  const int64_t S = 1'700'000'000'000;  // card file start
  const base::WallTime recStart = at(1'699'999'000'000);
  Anchor a = goodAnchor();
  a.cardFileStartUnixMs = S;
  a.cardOffsetMs = 30'000;
  a.proxyOffsetMs = 60'000;
  // Recording start + 60 s is card file start + 30 s.
  const int64_t recStartMs = 1'699'999'000'000;
  // delta works out to 970000 ms. A recording second t maps to card Unix time recStartMs + t·1000
  // + delta.
  const int64_t delta = (S + 30'000) - (recStartMs + 60'000);
  std::vector<CardFile> one = {{"DCIM/100MEDIA/A.MP4", S, 120'000}};
  std::vector<CardFile> two = {{"DCIM/B.MP4", S + 125'000, 60'000}, {"DCIM/A.MP4", S, 120'000}};

  // Mark 70 s maps to S + 40000 and mark 80 s to S + 50000, giving 40 s to 50 s into A.
  auto r = MapClip(a, "card-1", a.proxyRecording, 70, 80, recStart, one);
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.cuts.size(), 1u);
  EXPECT_EQ(r.cuts[0].File, "DCIM/100MEDIA/A.MP4");
  EXPECT_DOUBLE_EQ(r.cuts[0].InSec, 40);
  EXPECT_DOUBLE_EQ(r.cuts[0].OutSec, 50);

  // Past the end of A into B, across a 5 s gap.
  r = MapClip(a, "card-1", a.proxyRecording, 140, 160, recStart, two);
  ASSERT_TRUE(r.spansFiles);
  EXPECT_EQ(r.cuts.size(), 2u);
  EXPECT_EQ(r.spansFiles->Files, (std::vector<std::string>{"DCIM/A.MP4", "DCIM/B.MP4"}));
  EXPECT_EQ(r.spansFiles->UncoveredMs, 5'000);
  EXPECT_EQ(r.error->code(), kSpansFiles);
  EXPECT_EQ(r.error->message(),
            "this cut is not one contiguous range in one card file: it touches 2 file(s) and 5000 ms of it fall where "
            "the card was not recording");

  // Entirely inside the gap.
  r = MapClip(a, "card-1", a.proxyRecording, 151, 152, recStart, two);
  ASSERT_TRUE(r.outsideCard);
  EXPECT_EQ(r.outsideCard->CardInMs, recStartMs + 151'000 + delta);
  EXPECT_EQ(r.outsideCard->CardOutMs, recStartMs + 152'000 + delta);
  EXPECT_TRUE(r.cuts.empty());

  struct Case {
    std::string card, recording;
    double in, out;
    std::vector<CardFile> files;
    std::string want;
  } cases[] = {
      {"card-2", a.proxyRecording, 1, 2, one,
       "the anchor is for card \"card-1\", not card \"card-2\" — confirm an anchor on this card first"},
      {"card-1", "other.mp4", 1, 2, one,
       "the anchor was confirmed on recording \"dravel-20260701-102030-000001.mp4\", but these marks are on "
       "\"other.mp4\" — confirm an anchor for this recording"},
      {"card-1", a.proxyRecording, -1, 2, one, "mark-in -1 s is not a real position in a recording"},
      {"card-1", a.proxyRecording, NAN, 2, one, "mark-in NaN s is not a real position in a recording"},
      {"card-1", a.proxyRecording, 5, 5, one, "out point must be after in point"},
      {"card-1", a.proxyRecording, 5, 1e12, one, "out point must be after in point"},
      {"card-1", a.proxyRecording, 5, 6, {}, "no card files to resolve into"},
      {"card-1", a.proxyRecording, 10.0001, 10.0004, one, "the cut is shorter than a millisecond"},
  };
  // The messages are compared exactly. A NaN mark is written as "NaN", a huge out point gets the
  // same message as out equal to in, and the 0.3 ms cut is refused.
  for (const auto& c : cases) {
    auto m = MapClip(a, c.card, c.recording, c.in, c.out, recStart, c.files);
    ASSERT_TRUE(m.error) << c.want;
    EXPECT_EQ(m.error->message(), c.want);
  }
}

TEST(Anchor, ConfirmedAtKeepsFractionAndZone) {
  Anchor a = goodAnchor();
  auto v = toJSON(a);
  auto back = anchorFromJSON(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->confirmedAt, a.confirmedAt);
  // The serialised time keeps the .123 ms fraction and round-trips to an equal WallTime.
  EXPECT_NE(v["confirmedAt"].get<std::string>().find(".123"), std::string::npos) << v.dump();
}

}  // namespace
}  // namespace post
