// The segment list ffmpeg writes for the rolling buffer ("index.csv") and
// the arithmetic on segments: parsing the list, fixing its relative times to
// the wall clock, finding the files on disk, describing what they cover and
// choosing what to delete to stay inside a byte budget. Pure apart from the
// file look-ups of Materialise; no state, no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace rollbuffer {

namespace fs = std::filesystem;

// Entry is one row of the list: a bare file name and its start and end in
// seconds from the start of the recorder run.
struct Entry {
  std::string Name;
  double Start = 0;
  double End = 0;
  bool operator==(const Entry&) const = default;
};

// Segment is one buffered file.
struct Segment {
  std::string Path;
  base::WallTime Start;
  base::Duration Duration{0};
  int64_t Bytes = 0;
  bool operator==(const Segment&) const = default;
};

struct Gap {
  base::WallTime From;
  base::WallTime To;
  bool operator==(const Gap&) const = default;
};

// Span is what a set of segments covers.
struct Span {
  base::WallTime From;
  base::WallTime To;
  std::vector<Gap> Gaps;
  int64_t Bytes = 0;
};

// The longest line of a segment list (with its line feed), and how many
// lines are read at most.
inline constexpr size_t kMaxListLine = 64 * 1024;
inline constexpr int kMaxListLines = 399'996;

// ParseSegmentList reads the whole list. Invalid lines are skipped; a later
// row of a name already seen replaces that row's times in place. A line
// longer than kMaxListLine or a read failure fails the whole call.
base::Result<std::vector<Entry>> ParseSegmentList(std::istream& in);

// parseEntry checks one line: three comma-separated fields, a bare name and
// two finite times with 0 <= start < end.
std::optional<Entry> parseEntry(std::string_view line);

// Anchor answers the wall-clock time of offset 0 such that the newest entry
// ends at now; none for an empty list.
std::optional<base::WallTime> Anchor(const std::vector<Entry>& entries, base::WallTime now);

// Materialise turns rows into existing, non-empty regular files of dir.
std::vector<Segment> Materialise(const fs::path& dir, const std::vector<Entry>& entries, base::WallTime epoch);

// sorted is a copy ordered by start, earliest first.
std::vector<Segment> sorted(std::vector<Segment> segs);

// Describe fails with "the buffer is empty" for no segments.
base::Result<Span> Describe(const std::vector<Segment>& segs, base::Duration tolerance);

// Evict chooses, oldest first, the segments to delete so the rest fit the
// budget; the newest segment is never chosen.
std::vector<Segment> Evict(const std::vector<Segment>& segs, int64_t budget);

// filterKept keeps, in order, the segments whose base name is in names.
std::vector<Segment> filterKept(const std::vector<Segment>& segs, const std::set<std::string>& names);

// secondsToDuration truncates toward zero to whole nanoseconds and
// saturates at the limits of a duration (no undefined conversions for
// absurd times in a damaged list).
base::Duration secondsToDuration(double sec);
// addSaturating moves a time by d without wrapping around.
base::WallTime addSaturating(base::WallTime t, base::Duration d);

}  // namespace rollbuffer
