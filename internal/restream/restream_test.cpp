// Destinations: loading, validation, argument lists, secrets, and the
// manager's runner table driven through a stand-in ffmpeg.
#include "base/testing.h"
#include "restream/restream.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "testreceiver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using restream::Target;

namespace {

using base::testing::TempDir;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = base::testing::kPatience) {
  return base::testing::eventually(f, limit);
}

using base::testing::VideoServer;

struct StubFfmpeg {
  TempDir dir;
  fs::path log = dir.path / "starts.log";
  std::string oldPath = getenv("PATH");
  explicit StubFfmpeg(const char* mode) {
    setenv("PATH", (std::string(RESTREAM_TESTDATA) + ":" + oldPath).c_str(), 1);
    setenv("STUB_LOG", log.c_str(), 1);
    setenv("STUB_MODE", mode, 1);
  }
  ~StubFfmpeg() { setenv("PATH", oldPath.c_str(), 1); }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }
};

Target target(std::string id, std::string kind, std::string url, std::string key = "", std::string name = "") {
  Target t;
  t.ID = std::move(id);
  t.Kind = std::move(kind);
  t.URL = std::move(url);
  t.Key = std::move(key);
  t.Name = name.empty() ? t.ID : std::move(name);
  t.Enabled = true;
  return t;
}

const restream::Status* find(const std::vector<restream::Status>& list, const std::string& id) {
  for (const auto& s : list)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

TEST(Restream, LoadDestinations) {
  using json = restream::json;
  auto cfg = json::parse(R"({"destinations": {"targets": [
      {"id": "a", "kind": "rtmp", "name": "Tube", "url": "rtmp://x/live", "key": "k", "enabled": true},
      {"id": "b", "kind": "srt", "url": " srt://y:9000 ", "enabled": false, "branded": false},
      {"ID": "c", "Kind": "mpegts", "branded": null}
  ]}})");
  auto ts = restream::loadDestinations(cfg);
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts[0].Name, "Tube");
  EXPECT_TRUE(ts[0].Enabled);
  EXPECT_TRUE(ts[0].Branded);  // absent: branded
  EXPECT_EQ(ts[1].URL, " srt://y:9000 ");
  EXPECT_FALSE(ts[1].Branded);
  EXPECT_EQ(ts[2].ID, "c");
  EXPECT_EQ(ts[2].Kind, "mpegts");
  EXPECT_TRUE(ts[2].Branded);

  for (auto bad : {R"({"destinations": {"targets": [{"id": 1}]}})", R"({"destinations": {"targets": {}}})",
                   R"({"destinations": []})", R"({"destinations": {"targets": [{"enabled": "yes"}]}})"})
    EXPECT_TRUE(restream::loadDestinations(json::parse(bad)).empty()) << bad;
  TempDir dir;
  EXPECT_TRUE(restream::loadDestinations(dir.path / "config.json").empty());
  (void)base::writeFileDurable(dir.path / "config.json", "{", 0644);
  EXPECT_TRUE(restream::loadDestinations(dir.path / "config.json").empty());
}

TEST(Restream, ValidationAndAddresses) {
  EXPECT_EQ(target("a", "rtmp", "rtmp://live.example.com/app//", "abc-123 ").full(),
            "rtmp://live.example.com/app/abc-123");
  EXPECT_EQ(target("a", "srt", "  srt://h:9000?mode=caller ", "ignored").full(), "srt://h:9000?mode=caller");

  auto blank = target("a", "rtmp", "   ", "k");
  EXPECT_FALSE(restream::wantsBranded({blank}));
  auto pilotOnly = target("b", "srt", "srt://h:1");
  pilotOnly.Branded = false;
  EXPECT_FALSE(restream::wantsBranded({blank, pilotOnly}));
  EXPECT_TRUE(restream::wantsBranded({blank, pilotOnly, target("c", "srt", "srt://h:1")}));

  struct Case {
    Target t;
    std::string want;
  } cases[] = {
      {target("a", "srt", "srt://127.0.0.1:9000"), ""},
      {target("a", "srt", "srt://:9000?mode=listener"), ""},
      {target("a", "rtmp", "RTMPS://live.example.com/app", "k"), ""},
      {target("a", "mpegts", "udp://239.0.0.1:1234?pkt_size=1316"), ""},
      {target("a", "mpegts", "tcp://[::1]:5000"), ""},
      {target("a", "srt", std::string(4097, 'a')), "destination address is too long"},
      {target("a", "rtmp", "rtmp://h/app", std::string(2049, 'k')), "destination address is too long"},
      {target("a", "srt", "   "), "destination URL is empty"},
      {target("a", "rtmp", "rtmp://h/app", "key\nmore"), "destination URL contains a control character"},
      {target("a", "srt", "127.0.0.1:9000"), "destination URL needs a protocol and host"},
      {target("a", "srt", "srt:/just/a/path"), "destination URL needs a protocol and host"},
      {target("a", "srt", "srt://bad host:9000"), "destination URL needs a protocol and host"},
      {target("a", "srt", "srt://h:port"), "destination URL needs a protocol and host"},
      {target("a", "rtmp", "rtmp://user:secret@h/app"), "put credentials in the stream-key field, not in the URL"},
      {target("a", "srt", "rtmp://h/app"), "SRT destination cannot use \"rtmp\""},
      {target("a", "rtmp", "srt://h:1"), "RTMP destination cannot use \"srt\""},
      {target("a", "mpegts", "srt://h:1"), "MPEGTS destination cannot use \"srt\""},
      {target("a", "hls", "http://h/x"), "unsupported destination type \"hls\""},
      {target("a", "SRT", "srt://h:1"), "unsupported destination type \"SRT\""},
  };
  for (const auto& c : cases) EXPECT_EQ(restream::validateTarget(c.t), c.want) << c.t.URL;
}

TEST(Restream, ArgumentLists) {
  const std::string src = "rtsp://127.0.0.1:8554/broadcast";
  std::vector<std::string> head = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-stats",
                                   "-rtsp_transport", "tcp", "-i", src};
  auto with = [&](std::vector<std::string> rest) {
    auto a = head;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  EXPECT_EQ(restream::ffmpegArgs(src, target("a", "mpegts", "udp://127.0.0.1:1234")),
            with({"-c:v", "copy", "-f", "mpegts", "udp://127.0.0.1:1234"}));
  EXPECT_EQ(restream::ffmpegArgs(src, target("a", "srt", "srt://127.0.0.1:9000")),
            with({"-c:v", "copy", "-f", "mpegts", "srt://127.0.0.1:9000"}));
  EXPECT_EQ(restream::ffmpegArgs(src, target("a", "rtmp", "rtmp://h/app/", "k")),
            with({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy",
                  "-c:a", "aac", "-b:a", "128k", "-shortest", "-f", "flv", "rtmp://h/app/k"}));
  EXPECT_FALSE(restream::ffmpegArgs(src, target("a", "srt", "rtmp://h/app")).has_value());
}

TEST(Restream, SecretsAreHidden) {
  auto rtmp = target("a", "rtmp", "rtmp://live.example.com/app", "live_abc123");
  EXPECT_EQ(rtmp.redacted(), "rtmp://live.example.com/app/****");
  EXPECT_EQ(restream::redact("rtmp://live.example.com/app/live_abc123: Input/output error", rtmp),
            "rtmp://live.example.com/app/****: Input/output error");
  auto srt = target("b", "srt", "srt://h:9000?mode=caller&passphrase=hunter2hunter2&streamid=%23!::r=live");
  EXPECT_EQ(srt.redacted(), "srt://h:9000?mode=caller&passphrase=****&streamid=****");
  EXPECT_EQ(restream::redact("streamid #!::r=live refused", srt), "streamid **** refused");
}

TEST(Restream, ReconcilePlansRunners) {
  StubFfmpeg stub("run");
  base::FakeClock clock;
  std::atomic<bool> brandedLive{false};
  restream::Manager::Options o;
  o.clock = &clock;
  o.brandedLive = [&] { return brandedLive.load(); };
  // The clock jumps ahead below while the stub keeps printing progress:
  // no stall or pace rule may fire on the jump.
  o.stallAfter = o.stopAfter = o.slowFor = std::chrono::hours(24);
  restream::Manager m(o);
  EXPECT_TRUE(m.Status().empty());

  auto pilot = target("p", "mpegts", "udp://127.0.0.1:9", "", "Zed");
  pilot.Branded = false;
  auto branded = target("b", "srt", "srt://127.0.0.1:9", "", "Alpha");
  auto bad = target("x", "srt", "rtmp://h/app", "", "Mid");
  auto first = target("d", "mpegts", "udp://127.0.0.1:1", "", "Dup 1");
  auto second = target("d", "mpegts", "udp://127.0.0.1:2", "", "Dup 2");
  auto off = target("o", "mpegts", "udp://127.0.0.1:3");
  off.Enabled = false;
  const std::string note = "Nothing to brand with yet.";

  // Branded feed not available: the branded destination carries the pilot
  // feed with the caller's note.
  m.Reconcile({pilot, branded, bad, first, second, off}, false, note);
  auto st = m.Status();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].name, "Alpha");
  EXPECT_EQ(st[1].name, "Dup 2");
  EXPECT_EQ(st[2].name, "Mid");
  EXPECT_EQ(st[3].name, "Zed");
  EXPECT_EQ(st[0].source, "pilot");
  EXPECT_EQ(st[0].note, note);
  EXPECT_EQ(st[3].note, "");
  EXPECT_EQ(st[2].state, "error");
  EXPECT_EQ(st[2].lastErr, "SRT destination cannot use \"rtmp\"");
  ASSERT_TRUE(eventually([&] {
    auto s = m.Status();
    return s[0].state == "live" && s[1].state == "live" && s[3].state == "live";
  }));
  auto starts = stub.starts();
  EXPECT_EQ(starts.size(), 3u);  // the invalid one starts nothing
  for (const auto& line : starts) EXPECT_EQ(line.find("udp://127.0.0.1:1"), std::string::npos) << line;

  // A new note alone keeps every runner; renaming one replaces it.
  clock.advance(30s);
  m.Reconcile({pilot, branded, bad, first, second, off}, false, "Another note.");
  st = m.Status();
  EXPECT_EQ(find(st, "b")->note, "Another note.");
  EXPECT_EQ(find(st, "b")->sinceSec, 30);
  auto renamed = pilot;
  renamed.Name = "Zulu";
  m.Reconcile({renamed, branded, bad, second}, false, "Another note.");
  st = m.Status();
  EXPECT_EQ(find(st, "p")->sinceSec, 0);
  EXPECT_EQ(find(st, "p")->name, "Zulu");
  EXPECT_EQ(find(st, "d")->sinceSec, 30);
  ASSERT_TRUE(eventually([&] { return stub.starts().size() == 4; }));

  // Branded feed available but not live yet: that destination waits.
  m.Reconcile({renamed, branded}, true, "");
  st = m.Status();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(find(st, "b")->source, "branded");
  ASSERT_TRUE(eventually([&] { return find(m.Status(), "b")->state == "waiting"; }));
  EXPECT_EQ(find(m.Status(), "b")->note, restream::kWaitingNote);
  brandedLive = true;
  ASSERT_TRUE(eventually([&] { return find(m.Status(), "b")->state == "live"; }));
  EXPECT_NE(stub.starts().back().find("rtsp://127.0.0.1:8554/broadcast"), std::string::npos);

  m.Reconcile({}, true, "");
  EXPECT_TRUE(m.Status().empty());
}

// A run that fails is told in the service's words, by what is known of its
// end: a signal, the end ffmpeg's last line names, a clean end (the input
// ended), or the media server's word on the feed's publisher; the feed is
// named only while the video server serving it takes connections (ffmpeg
// saying its connection was refused, or the server asked and refusing,
// tells the server's end); ffmpeg's own line goes to the log, the key
// hidden.
TEST(Restream, FailuresCountRestartsWithoutShowingTheKey) {
  struct Case {
    const char* mode;
    std::optional<bool> published;  // the media server's answer; none: it cannot be asked
    std::string lastErr;
    std::string logged;
    std::optional<bool> serverUp = std::nullopt;  // the video server, asked; none: not asked
  } cases[] = {
      {"refused", true, restream::kVideoServerErr, "rtsp://127.0.0.1:8554/dravel: Connection refused"},
      {"ends", true, restream::kVideoServerErr, "(exit status 0): nothing said", false},
      {"ends", true, restream::kPilotRestartedErr, "(exit status 0): nothing said", true},
      {"blip", false, restream::kVideoServerErr, "(exit status 1): nothing said", false},
      {"fail", true, restream::kPilotMissingErr, "[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found", true},
      {"echo-fail", true, restream::kDestinationRefusedErr, "rtmp://127.0.0.1:9/app/****: Connection refused"},
      {"fail", true, restream::kPilotMissingErr, "[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found"},
      {"blip", true, restream::kRunEndedErr, "(exit status 1): nothing said"},
      {"blip", std::nullopt, restream::kRunEndedErr, "(exit status 1): nothing said"},
      {"blip", false, restream::kPilotRestartedErr, "(exit status 1): nothing said"},
      {"ends", true, restream::kPilotRestartedErr, "(exit status 0): nothing said"},
      {"killed", false, restream::kRunEndedErr, "(signal: killed): [rtsp @ 0x1] RTP: missed 3 packets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, published {}, video server {}", c.mode,
                             c.published ? *c.published ? "yes" : "no" : "unknown",
                             c.serverUp ? *c.serverUp ? "up" : "gone" : "not asked"));
    StubFfmpeg stub(c.mode);
    base::CapturedLog log;
    restream::Manager::Options o;
    o.logf = log.logger();
    o.feedPublished = [&c](bool) { return c.published; };
    std::optional<VideoServer> server;
    if (c.serverUp) {
      server.emplace(*c.serverUp);
      ASSERT_GT(server->port, 0);
      o.pilotSource = fmt::format("rtsp://127.0.0.1:{}/dravel", server->port);
      o.askVideoServer = true;
    }
    restream::Manager m(o);
    auto t = target("a", "rtmp", "rtmp://127.0.0.1:9/app", "sk_live_0123456789");
    t.Branded = false;
    m.Reconcile({t}, false, "");
    // Sampled when it is true: a failed run reads "error" until the next
    // run shows progress, which on a busy machine may come before a later
    // look.
    restream::Status st;
    ASSERT_TRUE(eventually([&] {
      st = m.Status()[0];
      return st.restarts >= 2 && st.state == "error";
    })) << "awaited a second failed run read as \"error\"; last read " << st.state << " (" << st.lastErr << "), "
        << st.restarts << " restarts";
    EXPECT_EQ(st.lastErr, c.lastErr);
    restream::json j = st;
    EXPECT_EQ(j.dump(),
              R"({"id":"a","name":"a","kind":"rtmp","state":"error","source":"pilot","note":"","sinceSec":)" +
                  std::to_string(st.sinceSec) + R"(,"restarts":)" + std::to_string(st.restarts) + R"(,"lastErr":)" +
                  restream::json(c.lastErr).dump() + "}");
    EXPECT_TRUE(log.contains(c.logged)) << fmt::format("log:\n{}", fmt::join(log.lines(), "\n"));
    for (const auto& l : log.lines()) EXPECT_EQ(l.find("sk_live"), std::string::npos) << l;
  }
}

TEST(Restream, ProgressTime) {
  struct Case {
    const char* line;
    std::optional<double> want;
  } cases[] = {
      {"frame=   61 fps= 30 q=-0.0 size=N/A time=00:00:02.03 bitrate=N/A speed=1.01x", 2.03},
      {"frame=    9 fps=0.0 q=-1.0 Lsize=   1kB time=01:02:03.50 bitrate=   1.0kbits/s speed=   1x", 3723.5},
      {"size=N/A time=-00:00:00.02 bitrate=N/A", -0.02},
      {"frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A speed=N/A", std::nullopt},
      {"[tcp @ 0x1] Connection refused", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = restream::progressTime(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.line;
    }
  }
}

// The pace judgement over checks every half second, with the service's
// rules (0.9 over 30 s, a drop after 1 s, a pause after 2 s). Each case
// says, for the check at second t, the output position, whether the send
// queue was full, how long ffmpeg waited for a CPU since the check before
// and, where the bytes are seen, how far into the stream the destination
// had acknowledged.
TEST(Restream, PaceJudgesOnlyWhatTheDestinationHoldsUp) {
  struct At {
    double position;
    std::optional<bool> held;
    double cpuWait = 0;
    std::optional<double> taken = std::nullopt;
  };
  // The source delivers all but the 1.5 s from 6.2 s into every 10 s; what
  // it dropped is lost and its timestamps go on where they were.
  auto dropping = [](double t) {
    double k = std::floor(t / 10), into = t - 10 * k;
    return 8.5 * k + std::min(into, 6.2) + std::max(0.0, into - 7.7);
  };
  struct Case {
    const char* name;
    std::function<At(double)> at;
    double seconds;
    bool everSlow;          // judged too slow at some check
    bool datagram = false;  // the destination exerts no back-pressure (UDP)
  } cases[] = {
      {"full pace", [](double t) { return At{t, false}; }, 60, false},
      {"a quarter, queue full", [](double t) { return At{t / 4, true}; }, 60, true},
      {"a quarter, queue unseen", [](double t) { return At{t / 4, std::nullopt}; }, 60, true},
      {"half, queue full", [](double t) { return At{t / 2, true}; }, 60, true},
      {"0.95, queue full", [](double t) { return At{t * 0.95, true}; }, 120, false},
      // The output moves at a quarter but never waits for the destination:
      // the source or the machine is slow, not the destination.
      {"a quarter, queue empty", [](double t) { return At{t / 4, false}; }, 60, false},
      {"source silent 5 s after 30 s, continuous",
       [](double t) { return At{t < 30 ? t : t < 35 ? 30 : t - 5, false}; }, 90, false},
      {"source silent 5 s after 30 s, continuous, queue unseen",
       [](double t) { return At{t < 30 ? t : t < 35 ? 30 : t - 5, std::nullopt}; }, 90, false},
      {"source silent 5 s after 30 s, jumped", [](double t) { return At{t < 30 || t >= 35 ? t : 30, std::nullopt}; },
       90, false},
      {"source silent 3 s every 10 s, queue unseen",
       [](double t) {
         double k = std::floor(t / 10);
         return At{std::min(t, 10 * k + 7) - 3 * k, std::nullopt};
       },
       120, false},
      // Short silences are part of the flow: a destination taking a quarter
      // in bursts is still slow.
      {"a quarter in bursts a second apart, queue unseen",
       [](double t) { return At{std::floor(t) / 4, std::nullopt}; }, 60, true},
      // The destination stopped reading: its queue stays full and the
      // position stands.
      {"destination frozen after 30 s", [](double t) { return At{std::min(t, 30.0), t >= 30}; }, 60, true},
      // ffmpeg waited for a CPU a third of the time and kept two thirds of
      // the pace: the machine is too busy, not the destination slow.
      {"starved of CPU, queue unseen", [](double t) { return At{t * 2 / 3, std::nullopt, 1.0 / 6}; }, 60, false},
      // A span's credit is at most what it fell short of: a quarter with a
      // second's wait every other check is still a quarter.
      {"a quarter, queue unseen, a second of CPU waits every other check",
       [](double t) { return At{t / 4, std::nullopt, std::fmod(t, 1.0) == 0 ? 1.0 : 0}; }, 60, true},
      // A source that drops what it should deliver now and then, without
      // catching up, is not a slow destination.
      {"full rate, queue unseen, 1.5 s dropped every 10 s", [&](double t) { return At{dropping(t), std::nullopt}; },
       120, false},
      {"full rate, bytes seen, 1.5 s dropped every 10 s",
       [&](double t) { return At{dropping(t), false, 0, dropping(t)}; }, 120, false},
      // ... nor does a source that pauses now and then let a slow one off.
      {"a quarter, queue unseen, the source pausing 2 s every 12 s",
       [](double t) {
         double k = std::floor(t / 12);
         return At{(10 * k + std::min(t - 12 * k, 10.0)) / 4, std::nullopt};
       },
       90, true},
      // A fresh connection's kernel buffer takes the stream at full pace
      // while the destination acknowledges only part of it.
      {"half taken, the queue filling", [](double t) { return At{t, false, 0, t / 2}; }, 60, true},
      {"a quarter taken, the queue filling, CPU waits as long as the check",
       [](double t) { return At{t, false, 0.5, t / 4}; }, 60, true},
      {"0.95 taken, the queue filling", [](double t) { return At{t, false, 0, t * 0.95}; }, 120, false},
      // A destination that holds the output back 3 s of every 15 s, then
      // takes the backlog within one check, took the whole stream.
      {"full rate, held 3 s every 15 s, the backlog taken at once",
       [](double t) {
         double k = std::floor(t / 15), into = t - 15 * k;
         bool holding = into >= 10 && into < 13;
         return At{holding ? 15 * k + 10 : t, holding};
       },
       120, false},
      {"full rate, bytes seen, held 3 s every 15 s, the backlog taken at once",
       [](double t) {
         double k = std::floor(t / 15), into = t - 15 * k;
         bool holding = into >= 10 && into < 13;
         double p = holding ? 15 * k + 10 : t;
         return At{p, holding, 0, p};
       },
       120, false},
      // ffmpeg never waits for a UDP destination: its pace is the source's.
      {"a quarter to a UDP destination", [](double t) { return At{t / 4, std::nullopt}; }, 60, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restream::Pace pace({0.9, 30s, 2s, 1s, !c.datagram});
    const base::MonoTime t0{};
    bool slow = false;
    double slowAt = 0;
    for (double t = 0; t <= c.seconds; t += 0.5) {
      auto a = c.at(t);
      constexpr double kBytesPerSecond = 100000;
      std::optional<restream::Sent> sent;
      if (a.taken)
        sent = restream::Sent{static_cast<uint64_t>(a.position * kBytesPerSecond),
                              static_cast<uint64_t>(*a.taken * kBytesPerSecond)};
      pace.check(t0 + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t)), a.position, a.held,
                 std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(a.cpuWait)), sent);
      if (!slow && pace.tooSlow()) slowAt = t;
      slow = slow || pace.tooSlow();
    }
    EXPECT_EQ(slow, c.everSlow) << "judged too slow at " << slowAt << " s";
    if (c.everSlow) {
      EXPECT_LE(slowAt, 45) << "judged too slow only at " << slowAt << " s";
    }
  }
}

// A pause of the source is set aside: its time and the jump the position
// makes when the source returns are not judged, but what was judged before
// it stays, so a slow destination is not let off by a source that pauses.
TEST(Restream, PaceSetsAPauseAndItsJumpAside) {
  restream::Pace pace({0.9, 30s, 2s});
  const base::MonoTime t0{};
  auto at = [&](double t) { return t0 + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(t)); };
  for (double t = 0; t <= 20; t += 0.5) pace.check(at(t), t / 4, true);
  EXPECT_TRUE(pace.behind());
  EXPECT_NEAR(pace.rate().value(), 0.25, 1e-9);
  EXPECT_EQ(pace.judged(), 20s);
  for (double t = 20.5; t <= 25; t += 0.5) pace.check(at(t), 5, false);  // silent, the queue drained
  EXPECT_EQ(pace.judged(), 20s);
  EXPECT_TRUE(pace.behind());
  pace.check(at(25.5), 60, false);  // the source's timestamps ran on
  EXPECT_EQ(pace.judged(), 20s);
  for (double t = 26; t <= 36; t += 0.5) pace.check(at(t), 60 + (t - 25.5), false);
  EXPECT_EQ(pace.judged(), 30s);
  // 19.5 s at a quarter and 10.5 s at full pace.
  EXPECT_NEAR(pace.rate().value(), (19.5 / 4 + 10.5) / 30, 1e-9);
  EXPECT_TRUE(pace.tooSlow());
}

// A destination that takes the stream at a quarter of the pace it is made
// reads "error" once the pace has stayed low for the window; its run is
// stopped and started again, and the next run stays on probation (never
// "live") while its pace stays low, however long it has made progress.
TEST(Restream, SlowDestinationReadsAsErrorAndStaysOnProbation) {
  StubFfmpeg stub("pace");
  setenv("STUB_PACE", "25", 1);
  restream::Manager::Options o;  // the system clock: the stub's positions follow it
  o.slowFor = 3s;
  o.settleAfter = 1s;
  restream::Manager m(o);
  auto t = target("a", "mpegts", "tcp://127.0.0.1:9");
  t.Branded = false;
  m.Reconcile({t}, false, "");
  auto state = [&] { return m.Status().at(0); };
  ASSERT_TRUE(eventually([&] { return state().state == "live"; })) << "awaited live, got " << state().state;

  std::set<std::string> afterStop;
  ASSERT_TRUE(eventually([&] {
    auto s = state();
    if (s.restarts >= 1) afterStop.insert(s.state);
    return s.restarts >= 2;
  })) << "awaited two stops, saw " << state().restarts;
  EXPECT_EQ(afterStop.count("live"), 0u);
  EXPECT_EQ(state().lastErr, restream::kTooSlowErr);
  EXPECT_EQ(state().state, "error");
}

// Runners sending a made-up stream (200 kB a second) to receivers, with
// the windows as they are in service, the source passed through a
// connection as the media server's is: a source that goes silent for 5 s
// after 30 s, its timestamps continuous or jumped, or that drops 1.5 s of
// every 10 s without catching up, leaves its destination "live" without a
// restart, whether the send queue can be seen (TCP) or not (UDP); one
// silent for 12 s, its publisher still there, is told as the feed's, never
// the destination's, and restarts nothing; a
// receiver taking a quarter or half of the stream reads "error" with the
// slow sentence within 60 s and, watched a minute past its first stop, is
// never "live" again (each new connection's kernel buffer first takes the
// stream at full pace); one taking 0.95 of it stays "live".
TEST(Restream, RunnersJudgeTheDestinationNotTheSource) {
  using Clock = std::chrono::steady_clock;
  using restream::testing::Receiver;
  constexpr double kRate = 200000;
  StubFfmpeg stub("send");
  struct Case {
    const char* name;
    const char* scheme;
    double share;  // of the stream the receiver takes a second; 0: all it is sent
    const char* source;
    bool slow;
    bool stalls = false;  // sends nothing for longer than the stall time
  } cases[] = {
      {"source silent 5 s after 30 s", "tcp", 0, "pauseAfter=30&pauseFor=5", false},
      {"source silent 5 s after 30 s, timestamps jumped", "tcp", 0, "pauseAfter=30&pauseFor=5&jump=1", false},
      {"source silent 5 s after 30 s, over UDP", "udp", 0, "pauseAfter=30&pauseFor=5", false},
      {"source dropping 1.5 s every 10 s", "tcp", 0, "dropEvery=10&dropFor=1.5", false},
      {"source dropping 1.5 s every 10 s, over UDP", "udp", 0, "dropEvery=10&dropFor=1.5", false},
      {"source silent 12 s after 30 s", "tcp", 0, "pauseAfter=30&pauseFor=12", false, true},
      {"source silent 12 s after 30 s, over UDP", "udp", 0, "pauseAfter=30&pauseFor=12", false, true},
      {"receiver taking a quarter", "tcp", 0.25, "", true},
      {"receiver taking half", "tcp", 0.5, "", true},
      {"receiver taking 0.95", "tcp", 0.95, "", false},
  };
  struct Row {
    Case c;
    std::unique_ptr<Receiver> receiver;
    std::optional<Clock::time_point> live;       // first seen live
    std::optional<double> slowAfter;             // seconds from live to the slow sentence
    std::string leftLive;                        // what it read when it left "live"
    std::optional<Clock::time_point> firstStop;  // first seen restarted
    std::string liveAfterStop;                   // what it read when it was live again after it
    std::set<std::string> said;                  // every error text it showed
  };
  std::vector<Row> rows;
  std::vector<Target> targets;
  for (const auto& c : cases) {
    Row row{c, std::make_unique<Receiver>(), {}, {}, {}, {}, {}, {}};
    ASSERT_GT(row.receiver->port(), 0);
    row.receiver->rate = c.share * kRate;
    auto t = target(c.name, "mpegts", fmt::format("{}://127.0.0.1:{}?rate={}&{}", c.scheme, row.receiver->port(), kRate, c.source));
    t.Branded = false;
    targets.push_back(t);
    rows.push_back(std::move(row));
  }
  restream::testing::Echo source;
  ASSERT_GT(source.port(), 0);
  restream::Manager::Options o;
  o.pilotSource = fmt::format("tcp://127.0.0.1:{}", source.port());
  o.feedPublished = [](bool) { return true; };  // the publisher stays through every silence
  restream::Manager m(o);
  m.Reconcile(targets, false, "");

  auto watch = [&] {
    auto list = m.Status();
    auto now = Clock::now();
    for (auto& row : rows) {
      const auto* s = find(list, row.c.name);
      if (!s) continue;
      if (!row.live && s->state == "live") row.live = now;
      if (!s->lastErr.empty()) row.said.insert(s->lastErr);
      if (row.live && !row.slowAfter && s->lastErr == restream::kTooSlowErr)
        row.slowAfter = std::chrono::duration<double>(now - *row.live).count();
      if (row.live && row.leftLive.empty() && (s->state != "live" || s->restarts > 0))
        row.leftLive = fmt::format("{} ({}), {} restarts", s->state, s->lastErr, s->restarts);
      if (!row.firstStop && s->restarts > 0) row.firstStop = now;
      if (row.firstStop && row.liveAfterStop.empty() && s->state == "live")
        row.liveAfterStop = fmt::format("live {:.0f} s after the first stop, {} restarts",
                                        std::chrono::duration<double>(now - *row.firstStop).count(), s->restarts);
    }
  };
  // Watched until every slow row was found slow and watched for 60 s past
  // its first stop, and every other row has been live for 75 s (the
  // pause ends 35 s after the start; the drops go on throughout).
  auto settled = [&] {
    for (const auto& row : rows) {
      if (!row.live) return false;
      if (row.c.slow ? !row.slowAfter || !row.firstStop || Clock::now() - *row.firstStop < 60s
                     : Clock::now() - *row.live < 75s)
        return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(
      [&] {
        watch();
        return settled();
      },
      240s))
      << "awaited every row live, the slow ones read as slow and watched past their first stop, and 75 s of "
         "watching";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.c.name);
    EXPECT_TRUE(row.live) << "never live";
    if (row.c.slow) {
      ASSERT_TRUE(row.slowAfter) << "never read as too slow";
      EXPECT_LE(*row.slowAfter, 60) << "read as too slow only " << *row.slowAfter << " s after it went live";
      EXPECT_EQ(row.liveAfterStop, "");
    } else if (row.c.stalls) {
      // Told as the feed's while it is silent, live again once it is back.
      // The list is held while its element is read.
      const auto list = m.Status();
      const auto* s = find(list, row.c.name);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->state, "live") << s->lastErr;
      EXPECT_EQ(s->restarts, 0) << s->lastErr;
      EXPECT_EQ(row.said, std::set<std::string>{restream::kPilotSilentErr})
          << fmt::format("said: {}", fmt::join(row.said, " | "));
    } else {
      EXPECT_EQ(row.leftLive, "") << "left live";
      EXPECT_FALSE(row.slowAfter) << "read as too slow " << row.slowAfter.value_or(0) << " s after it went live";
    }
  }
}

// An ffmpeg that stops making progress with neither end seen holding it up
// (the stand-in has no connections) is not blamed on the destination: after
// 10 s a run that was sending reads "error" saying only that nothing went
// out, one that never sent still reads "connecting"; after 30 s either is
// stopped, so the back-off starts it again, as "connecting" (no probation:
// the destination was not at fault).
TEST(Restream, StalledRunnerReadsAsErrorAndIsRestarted) {
  for (const char* mode : {"once", "silent"}) {
    SCOPED_TRACE(mode);
    StubFfmpeg stub(mode);
    base::FakeClock clock;
    restream::Manager::Options o;
    o.clock = &clock;
    restream::Manager m(o);
    auto t = target("a", "mpegts", "tcp://127.0.0.1:9");
    t.Branded = false;
    m.Reconcile({t}, false, "");
    auto state = [&] { return m.Status().at(0); };
    const bool sent = std::string(mode) == "once";
    const std::string firstState = sent ? "live" : "connecting";
    ASSERT_TRUE(eventually([&] { return stub.starts().size() == 1 && state().state == firstState; }))
        << state().state;

    clock.advance(11s);
    const std::string stalled = sent ? "error" : "connecting";
    ASSERT_TRUE(eventually([&] { return state().state == stalled && state().lastErr == (sent ? restream::kRunSilentErr : ""); }))
        << "awaited " << stalled << " after 11 s, got " << state().state << " " << state().lastErr;
    EXPECT_EQ(state().restarts, 0);
    EXPECT_EQ(stub.starts().size(), 1u);

    clock.advance(20s);
    ASSERT_TRUE(eventually([&] { return stub.starts().size() == 2; })) << "awaited a second start after 31 s";
    EXPECT_EQ(state().restarts, 1);
    EXPECT_EQ(state().lastErr, restream::kRunStalledErr);
    ASSERT_TRUE(eventually([&] { return state().state == firstState; })) << state().state;
  }
}

// Where the system refuses this program ffmpeg's descriptors (here the
// manager's thread gave up the right to trace other processes), that is
// logged once, however many runs meet it.
TEST(Restream, RefusedSocketCopiesAreLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving up the right to trace a child needs root here";
  StubFfmpeg stub("blip");
  base::CapturedLog log;
  const std::string kLine = "restream: the system refuses this program copies of ffmpeg's connections";
  auto count = [&] {
    int n = 0;
    for (const auto& l : log.lines()) n += l.rfind(kLine, 0) == 0;
    return n;
  };
  // Capabilities belong to a thread; the runners' threads inherit them from
  // the one that starts them.
  std::thread manager([&] {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &head, caps), 0);
    caps[0].effective &= ~(1u << CAP_SYS_PTRACE);
    caps[0].permitted &= ~(1u << CAP_SYS_PTRACE);
    ASSERT_EQ(::syscall(SYS_capset, &head, caps), 0);

    restream::Manager::Options o;
    o.logf = log.logger();
    restream::Manager m(o);
    auto t = target("a", "mpegts", "tcp://127.0.0.1:9");
    t.Branded = false;
    m.Reconcile({t}, false, "");
    // Each run makes progress (when its descriptors are looked at) and
    // ends; the second run's "live" comes after its look.
    ASSERT_TRUE(eventually([&] {
      auto s = m.Status().at(0);
      return s.restarts >= 1 && s.state == "live";
    })) << "awaited a second run making progress";
  });
  manager.join();
  EXPECT_EQ(count(), 1) << "log:\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
}
