// The pace rule of a restream run: whether its destination takes the
// stream as fast as the source delivers it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace restream {

// progressTime reads the output position ("time=HH:MM:SS.ss") of an ffmpeg
// progress line in seconds; none when the line has none ("time=N/A").
std::optional<double> progressTime(std::string_view line);

// Sent is what the connections to a destination show of the bytes ffmpeg
// handed them: how many it wrote and how many the destination has
// acknowledged (taken). Both only grow.
struct Sent {
  uint64_t written = 0;
  uint64_t acked = 0;
};

// Pace judges whether a run's destination takes the stream as fast as the
// source delivers it. It is told, at every check of the run, the newest
// output position, whether the destination held the output back (the send
// queue to it was full, so ffmpeg had to wait for it; none where that
// cannot be seen), how long ffmpeg waited for a CPU since the last check
// and, where the connection can be seen, the bytes written to the
// destination and acknowledged by it.
//
// Only time in which the source delivered is judged. A check that finds
// the position moved on, or the destination holding the output back, is
// judged. A span without either (ffmpeg silent or its position frozen) is
// quiet: shorter than dropAfter it is part of the flow (the output comes in
// bursts) and judged; from dropAfter on the source dropped what it should
// have delivered, and unless the output then catches up (so it was a burst
// after all) that time is not held against the destination, though it
// still fills the window; once a quiet span reaches pauseAfter the source
// paused: that time is not judged at all, nor the jump the position makes
// when the source returns, but what was judged before it stays. A move far
// beyond the time that passed is such a jump only when the destination held
// nothing back before it; after spans it held up it is the backlog the
// destination took, judged with them.
//
// What the destination took: where the bytes are seen, the output's advance
// scaled by the share of the written bytes the destination acknowledged,
// so a kernel buffer filling up on a fresh connection counts as nothing
// taken; elsewhere the output's advance. Time ffmpeg spent waiting for a
// CPU while the destination did not hold it back counts as if the output
// had kept pace (a machine too busy for ffmpeg is not the destination's
// fault), but never more than what the span fell short of.
//
// The destination is behind when, over the window, what it took (with the
// CPU credit) is less than slowBelow times the judged time, and where it
// can be seen, at least half of that shortfall is its own: bytes written
// and not acknowledged, or time the output was held back. Without
// back-pressure (UDP: ffmpeg never waits for the destination) a
// destination is never judged.
//
// ffmpeg's own "speed=" is averaged since the run began, so after an hour
// of good sending it takes minutes to show a destination that fell to a
// quarter; the judgement looks at the last `window` of judged time only.
class Pace {
 public:
  struct Rules {
    double slowBelow = 0.9;
    base::Duration window = std::chrono::seconds(30);
    base::Duration pauseAfter = std::chrono::seconds(2);
    base::Duration dropAfter = std::chrono::seconds(1);
    bool backPressure = true;  // the destination can hold the output back
  };
  Pace() = default;
  explicit Pace(Rules rules) : rules_(rules) {}

  void check(base::MonoTime at, std::optional<double> position, std::optional<bool> held,
             base::Duration cpuWait = base::Duration::zero(), std::optional<Sent> sent = std::nullopt);

  // behind: see above, over what is judged (up to the window).
  bool behind() const;
  // tooSlow: behind over a whole window.
  bool tooSlow() const { return judged_ >= rules_.window && behind(); }
  // judged is how much time the window holds.
  base::Duration judged() const { return judged_; }
  // keepsPace: the destination was seen to take the stream over at least
  // `over` of judged time and is not behind. Where the bytes it took can be
  // seen, only time in which they were seen counts. Without back-pressure
  // there is nothing to see: always true.
  bool keepsPace(base::Duration over) const;
  // rate is what the destination took (with the CPU credit) per judged
  // second that is held against it; none when nothing is judged.
  std::optional<double> rate() const;

 private:
  struct Span {
    base::Duration length{};
    double advance = 0;
    base::Duration cpuWait{};
    std::optional<bool> held;
    std::optional<Sent> bytes;  // written and acknowledged during the span
    base::Duration excused{};   // of its length, not held against the destination
  };
  struct Totals {
    base::Duration judged{}, excused{}, credit{}, heldShort{}, withBytes{};
    double advance = 0, advanceWithBytes = 0, queued = 0;  // seconds of the stream
    uint64_t written = 0, acked = 0;
  };
  Totals totals() const;
  void count(const Span& s);

  Rules rules_;
  std::optional<base::MonoTime> last_;
  std::optional<double> position_;
  std::optional<Sent> sent_;
  bool resume_ = false;     // the next move of the position ends a pause
  base::Duration heldBack_{};  // output the destination held back and has not taken yet
  std::deque<Span> quiet_;  // a span without progress, not judged yet
  base::Duration quietFor_{};
  std::deque<Span> spans_;  // the judged window
  base::Duration judged_{};
};

}  // namespace restream
