/*
 * Table-driven tests of the segment-list helpers, from single lines through whole lists and a list
 * written by ffmpeg to placing segments in time, describing them and evicting them. A fixed wall
 * time T0 serves as the epoch, and seg builds Segments at whole-millisecond offsets from it. The
 * filesystem is touched only by the file reads and by Materialise over a temporary directory.
 */
#include "base/testing.h"
#include "rollbuffer/segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rollbuffer::Entry;
using rollbuffer::Segment;

namespace {

using base::testing::TempDir;

// A fixed, arbitrary time keeps the expected values constant from one run to the next.
const base::WallTime T0 = base::WallTime(std::chrono::seconds(1'780'000'000));

Segment seg(const std::string& name, double startSec, double durSec, int64_t bytes) {
  // Whole milliseconds, so the expected times below are exact.
  auto ms = [](double sec) { return std::chrono::milliseconds(static_cast<int64_t>(std::llround(sec * 1000))); };
  return Segment{name, T0 + ms(startSec), ms(durSec), bytes};
}

// A failed parse records a test failure and answers an empty list, so the caller's comparison
// fails too rather than dereferencing an error.
std::vector<Entry> parse(const std::string& text) {
  std::istringstream in(text);
  auto r = rollbuffer::ParseSegmentList(in);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::vector<Entry>{};
}

}  // namespace

// Only the base name of a path is kept. Huge but finite times pass here and are clamped later.
// Missing, extra or empty fields, non-numeric or non-finite times, a negative start, a
// non-increasing end, a backslash and the names "", "." and ".." are all refused.
TEST(SegmentList, ParseEntryTable) {
  struct Case {
    std::string line;
    std::optional<Entry> want;
  } cases[] = {
      {"buf00001.ts,0.000000,4.004000", Entry{"buf00001.ts", 0, 4.004}},
      {"  buf00002.ts , 4.5 , 8.5  ", Entry{"buf00002.ts", 4.5, 8.5}},
      {"/run/dravel/rollbuffer/buf00003.ts,1,2", Entry{"buf00003.ts", 1, 2}},
      {"dir/sub/,1,2", Entry{"sub", 1, 2}},
      {"buf.ts,0,1e300", Entry{"buf.ts", 0, 1e300}},
      {"buf.ts,1e308,1.7e308", Entry{"buf.ts", 1e308, 1.7e308}},
      {"buf.ts,4", std::nullopt},
      {"buf.ts,1,2,3", std::nullopt},
      {"buf.ts,4,4", std::nullopt},
      {"buf.ts,5,4", std::nullopt},
      {"buf.ts,-1,4", std::nullopt},
      {"buf.ts,nan,4", std::nullopt},
      {"buf.ts,0,inf", std::nullopt},
      {"buf.ts,0,1e400", std::nullopt},
      {"buf.ts,0,four", std::nullopt},
      {"buf.ts,0,4s", std::nullopt},
      {"buf.ts,,4", std::nullopt},
      {"a\\b.ts,0,4", std::nullopt},
      {",0,4", std::nullopt},
      {"..,0,4", std::nullopt},
      {".,0,4", std::nullopt},
      {"/,0,4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rollbuffer::parseEntry(c.line), c.want) << c.line;
}

TEST(SegmentList, ParseWholeList) {
  // Duplicate names keep the first position and the last times; CRLF and
  // junk lines are tolerated; no trailing line feed is fine.
  auto got = parse("a.ts,0,4\r\njunk\nb.ts,4,8\na.ts,8,12\n\nc.ts,12,16");
  // a.ts keeps position 0 with the times of its second row (8 to 12). "junk" and the blank line
  // are skipped, and c.ts has no line feed after it.
  EXPECT_EQ(got, (std::vector<Entry>{{"a.ts", 8, 12}, {"b.ts", 4, 8}, {"c.ts", 12, 16}}));
  EXPECT_TRUE(parse("").empty());

  // A line just inside the limit passes, a longer one fails the whole call.
  std::string ok(rollbuffer::kMaxListLine - 1, 'x');
  // 65,535 characters plus a line feed is exactly kMaxListLine. That line is junk, so only a.ts is
  // returned.
  EXPECT_EQ(parse("a.ts,0,4\n" + ok + "\n").size(), 1u);
  // 70,000 characters exceed the limit, so the whole call fails and b.ts is never returned.
  std::istringstream tooLong("a.ts,0,4\n" + std::string(70'000, 'x') + "\nb.ts,4,8\n");
  EXPECT_FALSE(rollbuffer::ParseSegmentList(tooLong).ok());

  // Only the first 399,996 lines are read; invalid lines count.
  std::string many;
  // 399,995 junk lines make in.ts the 399,996th line, the last one read, and out.ts falls past the
  // cap.
  for (int i = 0; i < rollbuffer::kMaxListLines - 1; ++i) many += "-\n";
  auto capped = parse(many + "in.ts,0,4\nout.ts,4,8\n");
  EXPECT_EQ(capped, (std::vector<Entry>{{"in.ts", 0, 4}}));
}

TEST(SegmentList, RealFfmpegList) {
  // Written by ffmpeg's segment muxer (csv list, +live) over a 40 s clip.
  std::ifstream f(fs::path(ROLLBUFFER_TESTDATA) / "index.csv");
  ASSERT_TRUE(f);
  auto r = rollbuffer::ParseSegmentList(f);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 10u);
  EXPECT_EQ(r->front(), (Entry{"buf00000.ts", 0, 4.2}));
  EXPECT_EQ((*r)[6], (Entry{"buf00006.ts", 25.2, 28}));
  EXPECT_EQ(r->back(), (Entry{"buf00009.ts", 36.4, 40}));
  // Each segment starts where the one before it ended, so the list has no holes.
  for (size_t i = 1; i < r->size(); ++i) EXPECT_DOUBLE_EQ((*r)[i].Start, (*r)[i - 1].End);
  auto epoch = rollbuffer::Anchor(*r, T0);
  ASSERT_TRUE(epoch);
  // The largest end is 40 s, so offset 0 lies 40 s before now.
  EXPECT_EQ(*epoch, T0 - 40s);
}

TEST(SegmentList, AnchorAndHugeTimes) {
  EXPECT_FALSE(rollbuffer::Anchor({}, T0));
  auto now = T0 + 12500ms;
  // The largest end is 12.5 s and now is T0 + 12.5 s, so offset 0 is T0.
  EXPECT_EQ(rollbuffer::Anchor({{"a", 4, 8}, {"b", 8, 12.5}}, now), T0);
  // Absurd times saturate instead of wrapping around.
  auto far = rollbuffer::Anchor({{"a", 0, 1e300}}, T0);
  ASSERT_TRUE(far);
  // Subtracting a duration clamped to its maximum still lands before T0 and does not wrap past it.
  EXPECT_LT(*far, T0);
  EXPECT_EQ(rollbuffer::secondsToDuration(1e300), base::Duration::max());
  EXPECT_EQ(rollbuffer::secondsToDuration(-1e300), base::Duration::min());
  // Truncated toward zero: 4.004 is a little under 4.004 s as a double.
  EXPECT_EQ(rollbuffer::secondsToDuration(4.004), 4004ms - 1ns);
  EXPECT_EQ(rollbuffer::secondsToDuration(-0.5), -500ms);
  // Adding an hour one second before the maximum time clamps to the maximum.
  EXPECT_EQ(rollbuffer::addSaturating(base::WallTime::max() - 1s, 1h), base::WallTime::max());
}

TEST(SegmentList, MaterialiseSkipsMissingEmptyAndOdd) {
  TempDir d;
  std::ofstream(d.path / "a.ts") << std::string(100, 'a');
  std::ofstream(d.path / "empty.ts");
  fs::create_directory(d.path / "dir.ts");
  std::ofstream(d.path / "c.ts") << std::string(7, 'c');
  std::vector<Entry> entries{{"a.ts", 0, 4}, {"missing.ts", 4, 8}, {"empty.ts", 8, 12}, {"dir.ts", 12, 16},
                             {"c.ts", 16, 20.25}};
  auto got = rollbuffer::Materialise(d.path, entries, T0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Segment{(d.path / "a.ts").string(), T0, 4s, 100}));
  // c.ts starts 16 s after the epoch and lasts 20.25 − 16 = 4.25 s. The missing, empty and
  // directory rows are gone.
  EXPECT_EQ(got[1], (Segment{(d.path / "c.ts").string(), T0 + 16s, 4250ms, 7}));
}

TEST(SegmentList, DescribeAndEvict) {
  EXPECT_FALSE(rollbuffer::Describe({}, 250ms).ok());
  EXPECT_EQ(rollbuffer::Describe({}, 250ms).error().message(), "the buffer is empty");

  // Given out of order; one hole longer than the tolerance, one shorter.
  auto span = rollbuffer::Describe({seg("c", 8.5, 4, 3), seg("a", 0, 4, 1), seg("b", 4.1, 4, 2)}, 250ms);
  ASSERT_TRUE(span.ok());
  EXPECT_EQ(span->From, T0);
  EXPECT_EQ(span->To, T0 + 12500ms);
  EXPECT_EQ(span->Bytes, 6);
  ASSERT_EQ(span->Gaps.size(), 1u);
  EXPECT_EQ(span->Gaps[0], (rollbuffer::Gap{T0 + 8100ms, T0 + 8500ms}));
  // An overlapping segment that ends earlier does not pull the end back.
  auto inner = rollbuffer::Describe({seg("a", 0, 10, 1), seg("b", 2, 3, 1)}, 0ms);
  EXPECT_EQ(inner->To, T0 + 10s);
  EXPECT_TRUE(inner->Gaps.empty());

  struct Case {
    std::vector<Segment> segs;
    int64_t budget;
    std::vector<std::string> want;
  } cases[] = {
      {{seg("e", 16, 4, 100), seg("a", 0, 4, 100), seg("c", 8, 4, 100), seg("b", 4, 4, 100), seg("d", 12, 4, 100)},
       250,
       {"a", "b", "c"}},
      {{seg("only", 0, 4, 1'000'000)}, 0, {}},
      {{seg("a", 0, 4, 10), seg("b", 4, 4, 10), seg("c", 8, 4, 10)}, 0, {"a", "b"}},
      {{seg("a", 0, 4, 10), seg("b", 4, 4, 10)}, 20, {}},
      {{}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : rollbuffer::Evict(c.segs, c.budget)) got.push_back(s.Path);
    EXPECT_EQ(got, c.want);
  }

  // Only the names a and b match, and the input order is kept rather than sorted.
  auto kept = rollbuffer::filterKept({seg("/d/b", 4, 4, 1), seg("/d/a", 0, 4, 1), seg("/d/c", 8, 4, 1)}, {"a", "b"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Path, "/d/b");
  EXPECT_EQ(kept[1].Path, "/d/a");
}
