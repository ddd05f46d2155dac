// Restreams of the stand-in media server's pilot feed to loopback sinks
// (ffmpeg as an SRT listener, a UDP receiver, a TCP listener and an RTMP
// server), with the real ffmpeg.
#include "base/testing.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "restream/restream.h"
#include "standin.h"
#include "testreceiver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using restream::Target;
using restream::testing::Receiver;

namespace {

using base::testing::TempDir;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = base::testing::kPatience) {
  return base::testing::eventually(f, limit);
}

using base::testing::freePort;

bool hasProtocol(const std::string& name) {
  base::RunSpec runSpec;
  runSpec.argv = {"ffmpeg", "-hide_banner", "-protocols"};
  runSpec.timeout = 20s;
  auto r = base::runProgram(runSpec);
  if (!r.ok()) return false;
  auto out = r->out;
  auto outputs = out.find("Output:");
  return outputs != std::string::npos && out.find("\n  " + name + "\n", outputs) != std::string::npos;
}

// probe answers "codec[,sample_rate,channels]" per stream of a file.
std::string probe(const fs::path& file) {
  base::RunSpec runSpec;
  runSpec.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "csv=p=0",
               file.string()};
  runSpec.timeout = 30s;
  auto r = base::runProgram(runSpec);
  if (!r.ok()) return "";
  // MPEG-TS lists each stream once more under its program.
  std::vector<std::string> seen;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    line = base::trimSpace(line);
    if (!line.empty() && std::find(seen.begin(), seen.end(), line) == seen.end()) seen.push_back(line);
  }
  std::string out;
  for (const auto& l : seen) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// runnerPids lists the ffmpeg processes sending to address.
std::set<pid_t> runnerPids(const std::string& address) {
  std::set<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto read = base::readFile(it->path() / "cmdline");  // the process may be gone meanwhile
    if (!read.ok()) continue;
    const std::string& cmd = *read;
    std::vector<std::string> args;
    for (size_t p = 0; p < cmd.size();) {
      auto z = cmd.find('\0', p);
      args.push_back(cmd.substr(p, z - p));
      if (z == std::string::npos) break;
      p = z + 1;
    }
    if (std::find(args.begin(), args.end(), "-stats") != args.end() && !args.empty() && args.back() == address)
      out.insert(std::stoi(name));
  }
  return out;
}

// listening answers whether a socket of this machine is bound to the
// loopback port: a listening TCP socket (type SOCK_STREAM) or any UDP one.
bool listening(int port, int type) {
  const bool tcp = type == SOCK_STREAM;
  for (const char* table : tcp ? std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}
                               : std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (!tcp || state == "0A") return true;
    }
  }
  return false;
}

// target is an enabled, unbranded destination.
Target target(std::string id, std::string kind, std::string url, std::string key = "") {
  Target t;
  t.ID = id;
  t.Name = "Sink " + id;
  t.Kind = std::move(kind);
  t.URL = std::move(url);
  t.Key = std::move(key);
  t.Enabled = true;
  t.Branded = false;
  return t;
}

// startFeed starts the media stand-in with the pilot's feed and waits
// until the feed is ready.
std::unique_ptr<mediastandin::StandIn> startFeed(const TempDir& dir) {
  mediastandin::Options mo;
  mo.capturesDir = dir.path / "captures";
  mo.feed = true;
  auto media = mediastandin::StandIn::start(mo);
  if (!media.ok()) {
    ADD_FAILURE() << "the media stand-in did not start: " << media.error().message();
    return nullptr;
  }
  if (!(*media)->waitReady("dravel", true, base::testing::kPatience)) {
    ADD_FAILURE() << "the stand-in's feed was never ready";
    return nullptr;
  }
  return std::move(*media);
}

// Frozen is the stand-in's feed and a receiver that accepts and never
// reads, with a small receive buffer; options() restreams the feed.
struct Frozen {
  TempDir dir;
  std::unique_ptr<mediastandin::StandIn> media = startFeed(dir);
  base::testing::SilentListener receiver{4096};
  Target t = target("frozen", "mpegts", fmt::format("tcp://127.0.0.1:{}", receiver.port));
  restream::Manager::Options options() const {
    restream::Manager::Options o;
    o.pilotSource = media->rtspURL("dravel");
    return o;
  }
};

struct Sink {
  std::string name;
  Target target;
  std::vector<std::string> argv;
  fs::path file;
  std::string want;  // what ffprobe reads from the file
  int port = 0;      // where it listens
  int type = SOCK_STREAM;
  base::Child proc;
};

}  // namespace

TEST(RestreamStandIn, SinksGoLiveKeepRunnersOnANoteAndLeaveLiveWithTheSource) {
  TempDir dir;
  auto media = startFeed(dir);
  ASSERT_TRUE(media);

  const std::string quiet[] = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  auto sinkArgs = [&](std::vector<std::string> in, const fs::path& out, const char* format) {
    std::vector<std::string> a(std::begin(quiet), std::end(quiet));
    a.insert(a.end(), in.begin(), in.end());
    a.insert(a.end(), {"-c", "copy", "-f", format, out.string()});
    return a;
  };

  std::vector<Sink> sinks;
  if (hasProtocol("srt")) {
    int p = freePort(SOCK_DGRAM);
    auto f = dir.path / "srt.ts";
    sinks.push_back({"srt", target("srt", "srt", fmt::format("srt://127.0.0.1:{}", p)),
                     sinkArgs({"-i", fmt::format("srt://127.0.0.1:{}?mode=listener", p)}, f, "mpegts"), f, "h264", p, SOCK_DGRAM, {}});
  } else {
    std::cerr << "ffmpeg has no SRT output here: the SRT case is skipped\n";
  }
  {
    int p = freePort(SOCK_DGRAM);
    auto f = dir.path / "udp.ts";
    sinks.push_back({"udp", target("udp", "mpegts", fmt::format("udp://127.0.0.1:{}", p)),
                     sinkArgs({"-i", fmt::format("udp://127.0.0.1:{}", p)}, f, "mpegts"), f, "h264", p, SOCK_DGRAM, {}});
  }
  {
    int p = freePort(SOCK_STREAM);
    auto f = dir.path / "tcp.ts";
    sinks.push_back({"tcp", target("tcp", "mpegts", fmt::format("tcp://127.0.0.1:{}", p)),
                     sinkArgs({"-i", fmt::format("tcp://127.0.0.1:{}?listen=1", p)}, f, "mpegts"), f, "h264", p, SOCK_STREAM,
                     {}});
  }
  if (hasProtocol("rtmp")) {
    int p = freePort(SOCK_STREAM);
    auto f = dir.path / "rtmp.flv";
    sinks.push_back({"rtmp", target("rtmp", "rtmp", fmt::format("rtmp://127.0.0.1:{}/live/", p), "sk_test_42"),
                     sinkArgs({"-listen", "1", "-i", fmt::format("rtmp://127.0.0.1:{}/live/sk_test_42", p)}, f, "flv"),
                     f, "h264\naac,44100,2", p, SOCK_STREAM, {}});
  } else {
    std::cerr << "ffmpeg has no RTMP output here: the RTMP case is skipped\n";
  }
  std::vector<Target> targets;
  for (auto& s : sinks) {
    base::Child::Options co;
    co.pipeStderr = false;
    auto c = base::Child::start(s.argv, co);
    ASSERT_TRUE(c.ok()) << c.error().message();
    s.proc = std::move(*c);
    targets.push_back(s.target);
  }
  // The runners start once every sink listens: a runner that met a sink
  // still starting would fail and be started again, and this test counts
  // restarts.
  for (auto& s : sinks)
    ASSERT_TRUE(eventually([&] { return listening(s.port, s.type); })) << s.name << ": the sink never listened";
  // An SRT destination with an RTMP address never starts.
  targets.push_back(target("wrong", "srt", "rtmp://127.0.0.1:1935/live"));

  restream::Manager::Options o;
  o.pilotSource = media->rtspURL("dravel");
  o.brandedSource = media->rtspURL("broadcast");
  restream::Manager m(o);
  m.Reconcile(targets, false, "");
  auto state = [&](const std::string& id) {
    for (const auto& s : m.Status())
      if (s.id == id) return s;
    return restream::Status{};
  };
  EXPECT_EQ(state("wrong").state, "error");
  EXPECT_EQ(state("wrong").lastErr, "SRT destination cannot use \"rtmp\"");

  for (auto& s : sinks) {
    EXPECT_TRUE(eventually([&] { return state(s.name).state == "live"; }))
        << s.name << ": " << state(s.name).state << " " << state(s.name).lastErr;
    EXPECT_EQ(state(s.name).source, "pilot");
  }
  for (auto& s : sinks) {
    std::string got;
    EXPECT_TRUE(eventually([&] { return (got = probe(s.file)) == s.want; })) << s.name << " probed: " << got;
  }

  // A new note alone: the same processes keep sending.
  std::map<std::string, std::set<pid_t>> pids;
  for (auto& s : sinks) {
    pids[s.name] = runnerPids(s.target.full());
    EXPECT_EQ(pids[s.name].size(), 1u) << s.name;
  }
  m.Reconcile(targets, false, "A note that changes nothing.");
  std::this_thread::sleep_for(1s);
  for (auto& s : sinks) {
    EXPECT_EQ(runnerPids(s.target.full()), pids[s.name]) << s.name;
    EXPECT_EQ(state(s.name).state, "live") << s.name;
    EXPECT_EQ(state(s.name).restarts, 0) << s.name << ": " << state(s.name).lastErr;
  }

  // The source goes away: every runner leaves "live".
  ASSERT_TRUE(media->stopFeed().ok());
  for (auto& s : sinks)
    EXPECT_TRUE(eventually([&] { return state(s.name).state != "live"; })) << s.name << " still live";
  for (const auto& st : m.Status()) EXPECT_EQ(st.lastErr.find("sk_test_42"), std::string::npos) << st.lastErr;
}

TEST(RestreamStandIn, ReceiverThatStopsReadingIsReportedAndTheRunnerRestarted) {
  Frozen f;
  ASSERT_TRUE(f.media);
  ASSERT_GT(f.receiver.port, 0);
  const auto& t = f.t;
  auto o = f.options();
  // Shortened limits; the kernel's buffers take the first seconds of the
  // feed before ffmpeg blocks. A run is stopped that long after it started
  // when it has made no progress yet: on a crowded machine opening the feed
  // alone takes many seconds, so the stop stays well beyond that.
  o.stallAfter = 3s;
  o.stopAfter = 20s;
  restream::Manager m(o);
  m.Reconcile({t}, false, "");
  auto state = [&] { return m.Status().at(0); };

  ASSERT_TRUE(eventually([&] { return state().state == "live"; }))
      << "awaited live, got " << state().state << " " << state().lastErr;
  ASSERT_TRUE(eventually([&] { return state().state == "error"; }))
      << "awaited error once the receiver's queue is full, got " << state().state;
  EXPECT_EQ(state().lastErr, restream::kNotTakingErr);
  ASSERT_TRUE(eventually([&] { return state().restarts >= 1; })) << "the stalled ffmpeg was never stopped";
  EXPECT_EQ(state().lastErr, restream::kNotTakingErr);
  // The stopped ffmpeg is gone: at most the restarted one sends.
  EXPECT_LE(runnerPids(t.full()).size(), 1u);
}

// A receiver that accepts and never reads, for long enough to see three
// stops: after the first stop the destination never reads "live" (each new
// connection makes progress only while the system's buffers fill), and the
// wait from a stop to the next start grows. Once the receiver reads again
// the destination goes "live", and the connections of the stopped runs
// bring it nothing of what they had queued.
TEST(RestreamStandIn, FrozenReceiverStaysInErrorUntilItReadsAgain) {
  using Clock = std::chrono::steady_clock;
  Frozen f;
  ASSERT_TRUE(f.media);
  ASSERT_GT(f.receiver.port, 0);
  const auto& t = f.t;
  auto& receiver = f.receiver;
  auto o = f.options();
  // The buffers take about 10 s of the stand-in's feed; the windows are
  // shortened, the settling one still well beyond that. The stop also
  // counts from a run's start, and on a crowded machine opening the feed
  // alone takes many seconds: a run stopped before it connects never
  // reaches the receiver.
  o.stallAfter = 2s;
  o.stopAfter = 20s;
  o.settleAfter = 20s;
  restream::Manager m(o);
  m.Reconcile({t}, false, "");

  struct Stop {
    Clock::time_point at;
    std::optional<Clock::time_point> nextStart;
  };
  std::vector<Stop> stops;
  std::set<pid_t> runs;
  std::string liveAfterStop;  // what the status said when it read "live" after a stop
  auto watch = [&] {
    auto st = m.Status().at(0);
    auto now = Clock::now();
    while (static_cast<int>(stops.size()) < st.restarts) stops.push_back({now, std::nullopt});
    if (!stops.empty() && st.state == "live" && liveAfterStop.empty())
      liveAfterStop = fmt::format("live after {} stops", stops.size());
    for (pid_t p : runnerPids(t.full()))
      if (runs.insert(p).second && !stops.empty() && !stops.back().nextStart) stops.back().nextStart = now;
  };
  ASSERT_TRUE(eventually(
      [&] {
        watch();
        return stops.size() >= 3 && stops[2].nextStart;
      },
      5min))
      << "awaited three stops and a start after the third; saw " << stops.size() << " stops";
  EXPECT_EQ(liveAfterStop, "");
  std::vector<double> waits;
  for (const auto& s : stops) waits.push_back(std::chrono::duration<double>(*s.nextStart - s.at).count());
  EXPECT_GT(waits[1], waits[0] + 0.5) << waits[0] << " s, then " << waits[1] << " s";
  EXPECT_GT(waits[2], waits[1] + 0.5) << waits[1] << " s, then " << waits[2] << " s";

  // The receiver reads again: every connection waiting on it, old and new.
  struct Conn {
    int fd;
    size_t bytes = 0;
    bool ended = false;
  };
  std::mutex mu;
  std::vector<Conn> conns;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (!done) {
      std::vector<pollfd> fds{{receiver.fd, POLLIN, 0}};
      {
        std::lock_guard lock(mu);
        for (const auto& c : conns)
          if (!c.ended) fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::lock_guard lock(mu);
      if (fds[0].revents & POLLIN) {
        int fd = ::accept(receiver.fd, nullptr, nullptr);
        if (fd >= 0) conns.push_back({fd});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        for (auto& c : conns) {
          if (c.fd != fds[i].fd) continue;
          auto n = ::read(c.fd, buf.data(), buf.size());
          if (n > 0) c.bytes += static_cast<size_t>(n);
          else c.ended = true;
        }
      }
    }
    for (auto& c : conns) ::close(c.fd);
  });
  EXPECT_TRUE(eventually([&] {
    watch();
    return m.Status().at(0).state == "live";
  })) << "awaited live once the receiver reads; got " << m.Status().at(0).state;
  // The stopped runs' connections end with at most what had already
  // reached the receiver's own small buffer. Once live no run connects
  // again, so when nothing waits to be accepted every connection but the
  // live run's is a stopped run's. (On a crowded machine a run may be
  // stopped while it still opens the feed, before it connects at all.)
  std::string ended;
  size_t accepted = 0, waiting = 0;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    ended.clear();
    size_t n = 0;
    for (const auto& c : conns)
      if (c.ended) {
        ++n;
        ended += fmt::format(" {}", c.bytes);
      }
    accepted = conns.size();
    tcp_info info{};
    socklen_t len = sizeof info;
    waiting = ::getsockopt(receiver.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_unacked : 1;
    return waiting == 0 && accepted >= 2 && n == accepted - 1;
  })) << "awaited every connection but the live run's to end; accepted " << accepted << ", " << waiting
      << " waiting, ended:" << ended;
  done = true;
  reader.join();
  for (const auto& c : conns)
    if (c.ended) {
      EXPECT_LT(c.bytes, 64u * 1024) << "a stopped connection delivered its queue; ended:" << ended;
    }
}

namespace {

// feedBytesPerSecond measures the stand-in's pilot feed as a runner sends
// it to an MPEG-TS destination (the picture copied): bytes per second of
// the stream.
double feedBytesPerSecond(const std::string& source, const fs::path& file) {
  constexpr int kSeconds = 4;
  base::RunSpec job;
  job.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", source,
               "-t", std::to_string(kSeconds), "-c:v", "copy", "-f", "mpegts", file.string()};
  job.timeout = 60s;
  auto r = base::runProgram(job);
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!r.ok() || ec) return 0;
  return static_cast<double>(size) / kSeconds;
}

// sendQueue is what the sending side of a loopback connection to `toPort`
// from `fromPort` holds unsent or unacknowledged; -1 when not found.
long sendQueue(int fromPort, int toPort) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1), nullptr, 16); };
    if (port(local) != fromPort || port(remote) != toPort) continue;
    return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

}  // namespace

// A receiver that takes a quarter of the stream: its destination reads
// "live" at most for the first window of the first run (the system's
// buffers take the stream at full pace for a while) and never again, for
// a minute of watching.
TEST(RestreamStandIn, ReceiverTakingAQuarterIsNeverLiveAfterTheFirstWindow) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  auto media = startFeed(dir);
  ASSERT_TRUE(media);
  const double feed = feedBytesPerSecond(media->rtspURL("dravel"), dir.path / "measure.ts");
  ASSERT_GT(feed, 0) << "could not measure the feed";
  Receiver receiver;
  ASSERT_GT(receiver.port(), 0);
  receiver.rate = feed / 4;

  restream::Manager::Options o;  // the windows as they are in service
  o.pilotSource = media->rtspURL("dravel");
  restream::Manager m(o);
  m.Reconcile({target("slow", "mpegts", fmt::format("tcp://127.0.0.1:{}", receiver.port()))}, false, "");
  auto state = [&] { return m.Status().at(0); };
  ASSERT_TRUE(eventually([&] { return state().state == "live"; }))
      << "awaited live, got " << state().state << " " << state().lastErr;
  const auto firstLive = Clock::now();

  // The window is 30 s from the run's first progress; the margin covers
  // the runner's half-second check and this loop's own on a busy machine.
  double lastLive = 0;
  bool sawTooSlow = false;
  for (auto now = Clock::now(); now - firstLive < 60s; now = Clock::now()) {
    auto s = state();
    if (s.state == "live") lastLive = std::chrono::duration<double>(now - firstLive).count();
    sawTooSlow = sawTooSlow || (s.state == "error" && s.lastErr == restream::kTooSlowErr);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(lastLive, 34.0) << "still live " << lastLive << " s after it first went live";
  EXPECT_TRUE(sawTooSlow) << "never read as too slow; last: " << state().state << " " << state().lastErr;
  EXPECT_GE(state().restarts, 1);
}

// The owner's stop ends a healthy destination's connection cleanly: what
// was queued for it still arrives, then the end of the stream (not a
// reset).
TEST(RestreamStandIn, OwnersStopEndsTheConnectionCleanly) {
  TempDir dir;
  auto media = startFeed(dir);
  ASSERT_TRUE(media);
  Receiver receiver;
  ASSERT_GT(receiver.port(), 0);
  restream::Manager::Options o;
  o.pilotSource = media->rtspURL("dravel");
  restream::Manager m(o);
  m.Reconcile({target("fine", "mpegts", fmt::format("tcp://127.0.0.1:{}", receiver.port()))}, false, "");
  ASSERT_TRUE(eventually([&] { return m.Status().at(0).state == "live"; }))
      << "awaited live, got " << m.Status().at(0).state << " " << m.Status().at(0).lastErr;
  ASSERT_TRUE(eventually([&] {
    auto c = receiver.snapshot();
    return c.size() == 1 && c[0].bytes > 0;
  })) << "awaited the stream at the receiver";

  // The receiver holds back for a moment, so the stop finds data queued.
  receiver.paused = true;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(receiver.snapshot()[0].fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  const int fromPort = ntohs(peer.sin_port);
  ASSERT_TRUE(eventually([&] { return sendQueue(fromPort, receiver.port()) > 0; }))
      << "awaited data queued at the sender";
  m.Reconcile({}, false, "");
  receiver.paused = false;
  ASSERT_TRUE(eventually([&] { return receiver.snapshot()[0].end >= 0; })) << "awaited the end of the connection";
  auto c = receiver.snapshot()[0];
  EXPECT_EQ(c.end, 0) << "ended with " << std::strerror(c.end) << " after " << c.bytes << " bytes";
}

namespace {

// ProcStat is what /proc/<pid>/stat tells of a process: its one-letter
// state ("T" when stopped) and its parent.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
};
ProcStat procStat(pid_t pid) {
  ProcStat out;
  auto stat = base::readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat.ok() || stat->rfind(')') == std::string::npos) return out;
  // "pid (comm) state ppid ...": the fields after the last ")"
  std::istringstream rest(stat->substr(stat->rfind(')') + 1));
  rest >> out.state >> out.ppid;
  return out;
}

// Paused stops a process until it goes out of scope.
struct Paused {
  pid_t pid;
  explicit Paused(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~Paused() { ::kill(pid, SIGCONT); }
};

}  // namespace

// A pause of the source is not the destination's fault: with a receiver
// taking the stream at full speed, a run live for a whole window of the
// pace rule meets a 5 s pause of the pilot feed's publisher (the media
// server's connections stay open), then one of the media server itself.
// The destination never reads as slow, its ffmpeg is never restarted, and
// it reads "live" within 15 s of the source's return; then it is watched
// for another whole window. Last the feed's publisher is replaced.
TEST(RestreamStandIn, PausedSourceLeavesAFullRateDestinationLive) {
  using Clock = std::chrono::steady_clock;
  TempDir dir;
  auto media = startFeed(dir);
  ASSERT_TRUE(media);
  Receiver receiver;
  ASSERT_GT(receiver.port(), 0);
  restream::Manager::Options o;  // the windows as they are in service
  o.pilotSource = media->rtspURL("dravel");
  restream::Manager m(o);
  const auto t = target("full", "mpegts", fmt::format("tcp://127.0.0.1:{}", receiver.port()));
  m.Reconcile({t}, false, "");
  auto state = [&] { return m.Status().at(0); };
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(o.slowFor).count();

  std::set<std::string> seen;  // every state and error the status showed
  auto look = [&] {
    auto s = state();
    seen.insert(s.state + ": " + s.lastErr);
    return s;
  };
  ASSERT_TRUE(eventually([&] { return look().state == "live"; }))
      << "awaited live, got " << state().state << " " << state().lastErr;
  const auto runs = runnerPids(t.full());
  ASSERT_EQ(runs.size(), 1u);
  seen.clear();

  // The destination must read live within 15 s of `from`: the status is
  // sampled (through observe) until it does, or a generous limit passes.
  auto liveAgain = [&](Clock::time_point from, const std::function<restream::Status()>& observe, const char* after) {
    std::optional<double> liveAfter;
    EXPECT_TRUE(eventually([&] {
      if (observe().state != "live") return false;
      liveAfter = std::chrono::duration<double>(Clock::now() - from).count();
      return true;
    })) << "never live again: " << state().state << " " << state().lastErr;
    if (liveAfter) {
      EXPECT_LE(*liveAfter, 15.0) << "live only " << *liveAfter << " s after " << after;
    }
  };

  struct Case {
    const char* name;
    std::function<pid_t()> process;
  } cases[] = {
      {"pilot feed", [&] { return media->feedPublisher(); }},
      {"media server", [&] { return media->pid(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A whole window of the pace rule is behind the run.
    ASSERT_TRUE(eventually([&] { return look().sinceSec > window; }, 5min))
        << "awaited " << window << " s live, got " << state().state << " " << state().lastErr;
    const pid_t pid = c.process();
    ASSERT_GT(pid, 0) << "no process to pause";
    Clock::time_point back;
    {
      Paused paused(pid);
      ASSERT_TRUE(eventually([&] { return procStat(pid).state == 'T'; })) << "awaited the process stopped";
      const auto from = Clock::now();
      while (Clock::now() - from < 5s) {  // the pause itself
        look();
        std::this_thread::sleep_for(100ms);
      }
      back = Clock::now();
    }
    liveAgain(back, look, "the source returned");
    // Another whole window after the return, or until it leaves live.
    const auto since = state().sinceSec;
    EXPECT_TRUE(eventually(
        [&] {
          auto s = look();
          return s.state != "live" || s.sinceSec > since + window + 2;
        },
        5min))
        << "awaited another " << window << " s live";
    EXPECT_EQ(state().state, "live") << state().lastErr;
    EXPECT_EQ(state().restarts, 0) << state().lastErr;
    EXPECT_EQ(runnerPids(t.full()), runs) << "its ffmpeg was restarted";
  }
  for (const auto& s : seen) EXPECT_EQ(s, "live: ") << "the status showed more than live";

  // A new publisher takes the feed over: the one publishing is gone and the
  // stand-in starts another, its timestamps from 0. Every status that is not
  // "live" tells it in the service's words (never none, never ffmpeg's), and
  // the destination is live again within 15 s.
  const std::set<std::string> words{restream::kPilotRestartedErr, restream::kPilotMissingErr};
  std::set<std::string> told;  // what a status that was not live said
  auto tell = [&] {
    auto s = look();
    if (s.state != "live") told.insert(s.state + ": " + s.lastErr);
    return s;
  };
  const pid_t publisher = media->feedPublisher();
  ASSERT_GT(publisher, 0) << "no publisher to replace";
  ASSERT_EQ(::kill(publisher, SIGKILL), 0);
  const auto left = Clock::now();
  EXPECT_TRUE(eventually([&] { return tell().state != "live"; })) << "awaited the run to end with its source";
  liveAgain(left, tell, "the publisher left");
  for (const auto& s : told) EXPECT_TRUE(words.count(s.substr(s.find(": ") + 2))) << "the status said " << s;
}

// The media server killed under a live run: the run's end and the refused
// starts after it are told as the board's own video server's, never as the
// pilot feed's (its publisher is not known to have gone); once the server
// is back on its ports with the feed, the destination is live again.
TEST(RestreamStandIn, KilledMediaServerIsToldAsTheVideoServersNotTheFeeds) {
  TempDir dir;
  auto media = startFeed(dir);
  ASSERT_TRUE(media);
  const int apiPort = media->apiPort(), rtspPort = media->rtspPort();
  // A UDP destination never holds the run back: only the source ends it.
  int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto t = target("udp", "mpegts", fmt::format("udp://127.0.0.1:{}", ntohs(a.sin_port)));

  restream::Manager::Options o;
  o.pilotSource = media->rtspURL("dravel");
  o.askVideoServer = true;
  std::mutex mu;  // over media, which the runner's questions read
  o.feedPublished = [&](bool) -> std::optional<bool> {
    std::lock_guard lock(mu);
    if (!media) return std::nullopt;
    auto p = media->api("GET", "/v3/paths/get/dravel", "", 1500ms);
    if (!p.ok() || p->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(p->body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j.value("ready", false);
  };
  restream::Manager m(o);
  m.Reconcile({t}, false, "");
  ASSERT_TRUE(eventually([&] { return m.Status().at(0).state == "live"; })) << m.Status().at(0).lastErr;

  std::set<std::string> said;  // every error text the status showed
  auto watch = [&] {
    auto st = m.Status().at(0);
    if (!st.lastErr.empty()) said.insert(st.lastErr);
    return st;
  };
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(::kill(media->pid(), SIGKILL), 0);
    media.reset();  // reaps it and ends what it left
  }
  // The run the kill ended, and one refused after it.
  ASSERT_TRUE(eventually([&] { return watch().restarts >= 2; })) << "awaited two ended runs";
  // (Once the server is back, the feed may be missing for a moment.)
  const auto whileDown = said;
  {
    mediastandin::Options mo;
    mo.capturesDir = dir.path / "captures";
    mo.feed = true;
    mo.apiPort = apiPort;
    mo.rtspPort = rtspPort;
    auto again = mediastandin::StandIn::start(mo);
    ASSERT_TRUE(again.ok()) << again.error().message();
    std::lock_guard lock(mu);
    media = std::move(*again);
  }
  ASSERT_TRUE(eventually([&] { return watch().state == "live"; }))
      << "awaited live once the server was back; " << m.Status().at(0).lastErr;
  EXPECT_EQ(whileDown, std::set<std::string>{restream::kVideoServerErr})
      << fmt::format("said: {}", fmt::join(whileDown, " | "));
  ::close(sink);
}
