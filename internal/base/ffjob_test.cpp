/*
 * Tests how a child program's standard error is cut into lines, how a job reports progress,
 * ordinary lines and its end, how cancelling kills a job's whole process group, and how the
 * backoff and cancellable sleep behave. It also tests which end, input or output, a failure line
 * names. Fake programs are shell scripts written into a temporary directory and started as jobs.
 * The tests check each job's outcome through the end value that run returns and through a
 * recording observer.
 */
#include "base/testing.h"
#include "base/ffjob.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using base::testing::TempDir;

// Writes an executable shell script to stand in for the real program; owner_all gives the owner
// read, write and execute, so start can run it.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Feeds every chunk through one splitter in order, then calls finish so that a last line with no
// line end is still delivered.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  base::FfLineSplitter s;
  std::vector<std::string> out;
  auto sink = [&](std::string_view l) { out.emplace_back(l); };
  for (const auto& c : chunks) s.feed(c, sink);
  s.finish(sink);
  return out;
}

// Keeps every progress line and ordinary line the job reports, in the order they come.
struct Recorder : base::FfJobObserver {
  std::vector<std::string> progress, lines;
  void onProgress(std::string_view l) override { progress.emplace_back(l); }
  void onLine(std::string_view l) override { lines.emplace_back(l); }
};

}  // namespace

// CR, LF and CRLF each end a line, blanks around a line are trimmed and empty lines are dropped:
// "a\nb\r\nc\rd" gives a, b, c, and then d only when finish runs.
TEST(FfLineSplitter, SplitsAtCrOrLfTrimsAndSkipsEmpty) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
      {{"  frame=  1 fps=0\r", "frame=  2\r\n\n\n  last words \n"}, {"frame=  1 fps=0", "frame=  2", "last words"}},
      {{"par", "tial li", "ne\r"}, {"partial line"}},
      {{"\r\n\r\n \t \n"}, {}},
      {{""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.want);
}

// A line kFfLineMax+5000 long, split across chunks at 40000, yields a single line of exactly
// kFfLineMax; the other 5000 bytes make no line of their own, and "after" still comes through.
TEST(FfLineSplitter, CutsOverlongLineAndCarriesOn) {
  std::string huge(base::kFfLineMax + 5000, 'x');
  auto got = split({"before\n", huge.substr(0, 40000), huge.substr(40000) + "\nafter\n"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "before");
  EXPECT_EQ(got[1].size(), base::kFfLineMax);
  EXPECT_EQ(got[2], "after");
}

// The script prints one plain line, two CR-ended progress pieces and a failure line, all to
// standard error, then exits with status 1.
TEST(FfJob, ProgressAndLastLineAndExitText) {
  TempDir d;
  auto p = script(d.path, "fake", R"(printf 'Input #0\nframe=   10 fps=25\rsize=1kB bitrate=  8kbits/s\rrtsp://x: Connection refused\n' >&2
exit 1
)");
  auto job = base::FfJob::start({p.string()});
  ASSERT_TRUE(job.ok()) << job.error().message();
  Recorder rec;
  auto end = job->run(nullptr, &rec);
  EXPECT_TRUE(end.progressed);
  EXPECT_FALSE(end.cancelled);
  EXPECT_EQ(end.lastLine, "rtsp://x: Connection refused");
  // A non-zero exit is described as text; failureText prefers the last line over that text.
  EXPECT_EQ(end.exitError, "exit status 1");
  EXPECT_EQ(end.failureText(), "rtsp://x: Connection refused");
  // The "frame=" and "size=" pieces count as progress only; ordinary lines hold just the other
  // two.
  EXPECT_EQ(rec.progress.size(), 2u);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"Input #0", "rtsp://x: Connection refused"}));

  // A clean exit leaves exitError empty, gives an empty failureText and reports no progress.
  auto clean = base::FfJob::start({script(d.path, "ok", "exit 0\n").string()});
  ASSERT_TRUE(clean.ok());
  auto e2 = clean->run(nullptr, nullptr);
  EXPECT_FALSE(e2.exitError.has_value());
  EXPECT_EQ(e2.failureText(), "");
  EXPECT_FALSE(e2.progressed);

  // A program that cannot be found fails at start, before any run.
  EXPECT_FALSE(base::FfJob::start({"no-such-program-here"}).ok());
}

// The script backgrounds a long sleep, writes its pid, prints one progress line and waits for it.
TEST(FfJob, CancelKillsTheWholeGroupAndReaps) {
  TempDir d;
  auto pidFile = d.path / "grandchild";
  // The job starts a grandchild that would outlive a kill of the job alone.
  auto p = script(d.path, "fake", "sleep 300 &\necho $! > " + pidFile.string() +
                                      "\necho 'frame=1' >&2\nwait\n");
  auto job = base::FfJob::start({p.string()});
  ASSERT_TRUE(job.ok());
  base::CancelFlag cancel;
  // Waits up to 200 × 20 ms = 4 s for the pid file, then 50 ms more, so that the cancel arrives
  // while run is under way.
  std::thread t([&] {
    for (int i = 0; i < 200 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto end = job->run(&cancel, nullptr);
  t.join();
  EXPECT_TRUE(end.cancelled);
  EXPECT_EQ(end.exitError, "signal: killed");
  // Far below the 300 s sleep, so run did not wait for the grandchild to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  pid_t grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // Polls for up to 100 × 20 ms = 2 s: the grandchild is gone once its stat file reads empty or
  // its state after the ")" of the command name is Z.
  for (int i = 0; i < 100 && !gone; ++i) {
    // The grandchild is reparented and reaped by init once killed.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string s;
    std::getline(stat, s);
    gone = s.empty() || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

// The wait doubles from 1 s and is capped at 15 s: 1, 2, 4, 8, then 16 is cut to 15; reset goes
// back to 1 s.
TEST(FfJob, BackoffAndCancellableWait) {
  base::Backoff b;
  std::vector<long> seen;
  for (int i = 0; i < 6; ++i) {
    seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.current()).count());
    b.grow();
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 15, 15}));
  b.reset();
  EXPECT_EQ(b.current(), 1s);

  base::CancelFlag c;
  // true when the whole sleep passed uncancelled; false below when the cancel arrives after about
  // 30 ms of a 60 s sleep.
  EXPECT_TRUE(base::sleepCancellable(c, 1ms));
  std::thread t([&] { std::this_thread::sleep_for(30ms); c.cancel(); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(base::sleepCancellable(c, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  t.join();
  EXPECT_TRUE(c.cancelled());
}

// The end a failure line names, and what is known of a job's end. The
// broadcast reads and publishes on the same media server: an origin alone
// names neither end there.
TEST(FfJob, LineSideAndEnd) {
  // branded shares host and port with pilot, so a line that names only that origin cannot tell the
  // two ends apart.
  const std::string pilot = "rtsp://127.0.0.1:8554/dravel", sink = "rtmp://live.example.com/app/key";
  const std::string branded = "rtsp://127.0.0.1:8554/broadcast";
  struct Case {
    std::string line, input, output;
    base::FfSide want;
  } cases[] = {
      {"rtmp://live.example.com/app/key: Connection refused", pilot, sink, base::FfSide::Output},
      {"[tcp @ 0x1] Connection to rtmp://live.example.com:1935 failed", pilot, "rtmp://live.example.com:1935/app/k",
       base::FfSide::Output},
      {"rtsp://127.0.0.1:8554/dravel: Invalid data found when processing input", pilot, sink, base::FfSide::Input},
      {"av_interleaved_write_frame(): Broken pipe", pilot, sink, base::FfSide::Output},
      {"[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found", pilot, sink, base::FfSide::Input},
      {"[h264 @ 0x55] decode_slice_header error", pilot, sink, base::FfSide::Unknown},
      {"", pilot, sink, base::FfSide::Unknown},
      {"rtsp://127.0.0.1:8554/dravel: Invalid data found when processing input", pilot, branded, base::FfSide::Input},
      {"rtsp://127.0.0.1:8554/broadcast: Connection timed out", pilot, branded, base::FfSide::Output},
      {"[tcp @ 0x1] Connection to rtsp://127.0.0.1:8554 failed: Connection timed out", pilot, branded,
       base::FfSide::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ffLineSide(c.line, c.input, c.output), c.want) << c.line;

  // Builds an end the way a job would: exitError is set for anything other than exit status 0.
  auto ended = [](int waitStatus, std::string line) {
    base::FfJobEnd e;
    e.waitStatus = waitStatus;
    e.lastLine = std::move(line);
    if (!(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)) e.exitError = base::describeWaitStatus(waitStatus);
    return e;
  };
  // SIGKILL in the low bits means killed by that signal; 1 << 8 is exit status 1, since
  // WEXITSTATUS reads bits 8 to 15; 0 is a clean exit.
  const int killed = SIGKILL, failed = 1 << 8, clean = 0;
  struct End {
    base::FfJobEnd end;
    base::FfEnd want;
  } ends[] = {
      {ended(killed, "[rtsp @ 0x1] RTP: missed 3 packets"), base::FfEnd::Killed},
      {ended(killed, "rtmp://live.example.com/app/key: Broken pipe"), base::FfEnd::Killed},
      {ended(failed, "rtmp://live.example.com/app/key: Connection refused"), base::FfEnd::Output},
      {ended(failed, "[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found"), base::FfEnd::Input},
      {ended(failed, ""), base::FfEnd::Unknown},
      {ended(failed, "[h264 @ 0x55] decode_slice_header error"), base::FfEnd::Unknown},
      {ended(clean, ""), base::FfEnd::Input},
  };
  // A kill wins over any line; a clean exit counts as Input; a failure whose line names no end is
  // Unknown.
  for (const auto& e : ends)
    EXPECT_EQ(base::ffEnd(e.end, pilot, sink), e.want) << e.end.lastLine << " " << e.end.exitError.value_or("clean");
}
