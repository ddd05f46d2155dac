// The duration of an MP4 recording read from its own boxes, without a
// process: what ffprobe gives as the format's duration, for the kinds of
// file the device makes (a whole file with its index, a fragmented file as
// the media server writes it, and a fragmented file cut short).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace control {

// Mp4Reads counts what one mp4Duration call read from the file.
struct Mp4Reads {
  uint64_t reads = 0;  // positioned reads
  uint64_t bytes = 0;  // bytes asked of the file
  uint64_t steps = 0;  // box headers and sample entries looked at
};

// The longest duration a recording can have; a header saying more is not
// believed.
inline constexpr double kMaxRecordingSeconds = 7 * 24 * 3600;
// A walk over more top-level boxes than this is not over a recording (half
// a million fragments: days of a fragment a second).
inline constexpr int kMaxTopBoxes = 1'000'000;
// The box headers and sample entries the search for the last fragment from
// the end of a file may look at before it gives up and the boxes are
// walked: a real tail needs a handful, only a crafted one more.
inline constexpr uint64_t kMaxTailSteps = 1u << 20;
// The most of a file's tail the search for its last fragment reads.
inline constexpr uint64_t kMaxTailWindow = 32u << 20;

// Mp4TailBuffer is the memory the tail of a fragmented file without an
// index is read into. One kept across many calls (a listing) is made once
// and each of its pages is faulted in once; a call touches only the pages
// it reads into.
class Mp4TailBuffer {
 public:
  // bytes answers room for at least n bytes, the same while n fits.
  unsigned char* bytes(size_t n);

 private:
  std::unique_ptr<unsigned char[]> p_;
  size_t n_ = 0;
};

// mp4Duration answers the duration in seconds as ffprobe gives the format's:
//  - a file with fragments: from the earliest start of any track (its first
//    fragment's decode time plus its first sample's composition offset) to
//    the latest end (the last fragment's decode time plus its samples'
//    durations, each track in its own time scale), also when the media
//    data after the last fragment is cut short;
//  - any other: the movie header's duration.
// Only box headers are read on the way, plus the movie box's small boxes and
// the first and last fragment boxes whole; a fragmented file with a
// fragment index at its end ("mfra") is entered straight at its last
// fragment, one without an index at the last fragment its tail proves:
// the tail is read in pieces into tail (one made for the call when none is
// given), first around where the last fragment starts if it is as long as
// the first, then further below and above, a quarter more at a time, at
// most kMaxTailWindow, until a piece holds one fragment box whose boxes
// chain exactly to the end of the file, or whose media data the end of the
// file cuts short. That fragment is believed only where its sequence
// number puts it: the fragments before it, numbered on from the first,
// must average about the first one's length or its own (within four
// times); else, as when nothing is found, the boxes are walked. So the
// reads do not grow with the recording's length, and the bytes read are
// one piece when the last fragment is about as long as the first, and at
// most about twice the difference otherwise. The work on the tail grows
// with the bytes read at most, and stops at kMaxTailSteps; a damaged or
// crafted tail that reaches it is walked instead.
// Media data is otherwise never read. nullopt when the boxes give no
// answer: not an MP4, no video track, a movie or fragment box cut short or
// malformed, an edit list on a fragmented track, no duration recorded, a
// duration over kMaxRecordingSeconds, or more than kMaxTopBoxes boxes.
std::optional<double> mp4Duration(const std::filesystem::path& path, Mp4Reads* reads = nullptr,
                                  Mp4TailBuffer* tail = nullptr);

}  // namespace control
