// Long-lived ffmpeg jobs: the rolling-buffer writer, the broadcast encoder
// and the restream runners all run one ffmpeg with a fixed argument list in
// its own process group, read its standard error as lines, tell progress
// lines from the rest, and remember the last other line as the failure text.
// Each owner applies its own restart rules on top (see Backoff).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/result.h"

namespace base {

// The longest standard-error line kept whole; the rest of a longer line is
// dropped up to its end.
inline constexpr size_t kFfLineMax = 64 * 1024;

// isFfProgressLine: a line with "frame=" or "bitrate=" is ffmpeg's -stats
// progress.
bool isFfProgressLine(std::string_view line);

// FfSide is the end of a job that one of ffmpeg's lines speaks of.
enum class FfSide { Unknown, Input, Output };
// ffLineSide tells which end a failure line names: the output's or the
// input's address (whole, or its "scheme://host:port"), or words only one
// end gives (a closed or refused output connection; an RTSP exchange or
// input data that does not decode).
FfSide ffLineSide(std::string_view line, std::string_view input, std::string_view output);

// What the pilot is told of a feed that a job reads, the same from the
// broadcast encoder and the restreams: it ended under a run that was
// sending (its publisher left or another took over), it could not be
// opened, or it delivers nothing while its publisher is still there.
struct FeedWords {
  const char* ended;
  const char* missing;
  const char* silent;
};
inline constexpr FeedWords kPilotFeedWords{"The pilot feed stopped or restarted \u2014 reconnecting\u2026",
                                           "The pilot feed is not available \u2014 retrying\u2026",
                                           "The pilot feed has stopped sending \u2014 waiting for it\u2026"};
inline constexpr FeedWords kBrandedFeedWords{
    "The branded broadcast feed stopped or restarted \u2014 reconnecting\u2026",
    "The branded broadcast feed is not available \u2014 retrying\u2026",
    "The branded broadcast feed has stopped sending \u2014 waiting for it\u2026"};

// The board's own video server, which serves every feed a job reads, is
// told apart from the feed: sourceServerRefuses answers true only when the
// server at address (an "rtsp://host:port/..." with a numeric host; port
// 554 when it names none) refuses a connection now, and false when it
// takes one, does not answer within wait, or the address names no such
// server (then nothing is known). saysRefused: a line of ffmpeg's says a
// connection was refused.
bool sourceServerRefuses(std::string_view address, Duration wait = std::chrono::seconds(1));
bool saysRefused(std::string_view line);

// What the media server tells of a feed's path: whether it has its
// publisher, and the bytes it has received for it in all.
struct FeedSeen {
  bool published = false;
  uint64_t received = 0;
};
// Below this many bytes a check's worth of a feed is nothing (keep-alives
// and their answers).
inline constexpr uint64_t kFeedNothing = 2048;

// ffmpegInputArgs is the common start of every long-lived job's argument
// list: "ffmpeg", quiet but with -stats progress, reading source over RTSP
// on TCP.
std::vector<std::string> ffmpegInputArgs(const std::string& source);

// FfLineSplitter cuts a byte stream into lines at every CR or LF, trims
// white space and skips empty lines.
class FfLineSplitter {
 public:
  using Sink = std::function<void(std::string_view)>;
  void feed(std::string_view bytes, const Sink& sink);
  // finish hands over an unterminated last line.
  void finish(const Sink& sink);

 private:
  void emit(const Sink& sink);
  std::string buf_;
  bool overflow_ = false;  // dropping the tail of an over-long line
};

// CancelFlag ends a job and every wait of its owner. It can be waited on
// with a time limit, and its descriptor polled next to a pipe.
class CancelFlag {
 public:
  CancelFlag();
  ~CancelFlag();
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  void cancel();
  bool cancelled() const;
  // waitFor answers true when cancelled (at once or during the wait).
  bool waitFor(Duration d) const;
  // fd becomes readable once cancelled.
  int fd() const { return fd_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  int fd_ = -1;
};

// sleepCancellable waits d; false when cancelled first.
inline bool sleepCancellable(const CancelFlag& cancel, Duration d) { return !cancel.waitFor(d); }

// Backoff between restarts of a failed job: starts at 1 s and doubles up to
// 15 s. When to reset is the owner's rule.
class Backoff {
 public:
  explicit Backoff(Duration first = std::chrono::seconds(1), Duration max = std::chrono::seconds(15))
      : first_(first), max_(max), cur_(first) {}
  Duration current() const { return cur_; }
  // grow doubles the wait, at most to the maximum.
  void grow() { cur_ = cur_ * 2 > max_ ? max_ : cur_ * 2; }
  void reset() { cur_ = first_; }

 private:
  Duration first_, max_, cur_;
};

// FfJobObserver receives the lines of a job as they arrive, on the thread
// that reads them.
class FfJobObserver {
 public:
  virtual ~FfJobObserver() = default;
  virtual void onProgress(std::string_view /*line*/) {}
  virtual void onLine(std::string_view /*line*/) {}
  // tickEvery is how often onTick is called while the job runs; zero (the
  // default) never calls it.
  virtual Duration tickEvery() const { return Duration::zero(); }
  // onTick answers false to stop the job: its process group is killed and
  // the job ends as if it had exited (not as cancelled).
  virtual bool onTick() { return true; }
};

// How a job ended.
struct FfJobEnd {
  std::string lastLine;                 // last line that was not progress
  bool progressed = false;              // at least one progress line
  bool cancelled = false;               // ended because its owner cancelled
  int waitStatus = 0;                   // as waitpid gives it
  std::optional<std::string> exitError; // "exit status 1", "signal: killed"; none on a clean exit
  // failureText is the last line, else the exit error, else "".
  std::string failureText() const;
};

// FfEnd is what is known of why a job ended by itself.
enum class FfEnd {
  Killed,   // a signal ended it (killed by hand or for want of memory, or it crashed): the run's own end
  Input,    // its last line names the input, or it ended cleanly, which a live copy does only when its input ends
  Output,   // its last line names the output
  Unknown,  // an exit status with no line that names either end
};
// ffEnd tells it from how the job ended and its last line; input and
// output are the job's addresses (see ffLineSide).
FfEnd ffEnd(const FfJobEnd& end, std::string_view input, std::string_view output);

class FfJob {
 public:
  // start runs argv (argv[0] found on PATH) in its own process group with
  // standard error piped; standard input and output go to /dev/null.
  static Result<FfJob> start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

  FfJob() = default;
  FfJob(FfJob&&) noexcept = default;
  FfJob& operator=(FfJob&&) noexcept = default;

  pid_t pid() const { return child_.pid(); }

  // readLines reads standard error until it ends or cancel fires; on cancel
  // the process group is killed. Lines go to the observer (may be null).
  // Answers true when it ended by cancel.
  bool readLines(const CancelFlag* cancel, FfJobObserver* observer);
  // finish reaps the process and reports how the job ended.
  FfJobEnd finish();
  // run is readLines then finish.
  FfJobEnd run(const CancelFlag* cancel, FfJobObserver* observer);
  // stop kills the process group and reaps.
  void stop() { child_.stop(); }

  const std::string& lastLine() const { return lastLine_; }
  bool progressed() const { return progressed_; }

 private:
  Child child_;
  std::string lastLine_;
  bool progressed_ = false;
  bool cancelled_ = false;
};

}  // namespace base
