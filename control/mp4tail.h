// The search for the last fragment of a fragmented MP4 file without a
// fragment index, from the file's end: part of the duration reader
// (mp4duration.h), beside its box reader (mp4box.h).
#pragma once

#include <cstdint>
#include <optional>

#include "mp4box.h"

namespace control::mp4 {

// lastFragmentFromTail answers the offset of the last fragment of f, whose
// first fragment is at first, firstSpan long with its media data (0 when
// unknown) and numbered firstNumber, as the file's tail proves it (see
// mp4Duration): the tail is read in pieces, each searched backwards for a
// fragment box whose boxes chain exactly to the end of the file, or whose
// media data the end of the file cuts short, and the one found is believed
// only where its sequence number puts it. nullopt when there is none, or
// more than one in the piece it was found in, or it is not where its
// number puts it, or the tail does not read, or the search spent
// kMaxTailSteps: the boxes are to be walked.
std::optional<uint64_t> lastFragmentFromTail(File& f, const Movie& m, uint64_t first, uint64_t firstSpan,
                                             std::optional<uint32_t> firstNumber);

}  // namespace control::mp4
