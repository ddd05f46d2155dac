// The duration of an MP4 recording read from its own boxes, without a
// process: what ffprobe gives as the format's duration, for the kinds of
// file the device makes (a whole file with its index, a fragmented file as
// the media server writes it, and a fragmented file cut short).
#pragma once

#include <filesystem>
#include <optional>

namespace control {

// mp4Duration answers the duration in seconds:
//  - a file with fragments: the end of the last movie fragment (its tfdt
//    decode time plus its samples' durations, each track in its own time
//    scale; the longest track wins), also when the media data after it is
//    cut short;
//  - any other: the movie header's duration.
// Only box headers and the small boxes in moov and moof are read, never
// the media data. nullopt when the boxes give no answer: not an MP4, no
// video track, a movie or fragment box cut short or malformed, no duration
// recorded.
std::optional<double> mp4Duration(const std::filesystem::path& path);

}  // namespace control
