// Restreams of the stand-in media server's pilot feed to loopback sinks
// (ffmpeg as an SRT listener, a UDP receiver, a TCP listener and an RTMP
// server), with the real ffmpeg.
#include "base/testing.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "restream/restream.h"
#include "standin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using restream::Target;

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
    std::ifstream f(it->path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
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
  TempDir dir;
  auto media = startFeed(dir);
  ASSERT_TRUE(media);

  // A receiver that never reads, with a small receive buffer.
  base::testing::SilentListener receiver(4096);
  ASSERT_GT(receiver.port, 0);
  Target t = target("frozen", "mpegts", fmt::format("tcp://127.0.0.1:{}", receiver.port));

  restream::Manager::Options o;
  o.pilotSource = media->rtspURL("dravel");
  // Shortened limits; the kernel's buffers take the first seconds of the
  // feed before ffmpeg blocks.
  o.stallAfter = 3s;
  o.stopAfter = 8s;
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
