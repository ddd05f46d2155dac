/*
 * Tests the rolling buffer from its pure rules up to a running recorder. The settings and rules
 * tests check, table by table, how config JSON is normalised, how a byte budget is planned, how
 * the feed address is checked, how the ffmpeg command line is built and how failures become notes.
 * The writer test drives rotate and sweep by hand over a temporary directory with a fake clock.
 * The RollBufferLive fixture builds a short clip once per suite and puts ROLLBUFFER_TESTDATA first
 * on PATH. It points ROLLBUFFER_FEED_CTL at a control directory whose files the tests create to
 * steer recorder runs and read to count them.
 */
#include "base/testing.h"
#include "rollbuffer/rollbuffer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rollbuffer::json;
using rollbuffer::Settings;

namespace {

using base::testing::TempDir;

// Creates or truncates the file. The temporary stream closes at the end of the statement, so the
// text is on disk before the next line runs.
void writeText(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// Lists direct entries only, subdirectories included. The result is sorted so comparisons do not
// depend on directory iteration order.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits of up to 30 s by default here.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = base::testing::kPatience) {
  return base::testing::eventually(f, limit);
}

// The probe reports every path as a memory drive with a total size of 0. A ram location is
// therefore accepted anywhere, and by the BudgetPlans table a total of 0 leaves the full need as
// the budget.
rollbuffer::Options memoryProbe() {
  rollbuffer::Options o;
  o.probe = [](const fs::path&) -> base::Result<rollbuffer::FsInfo> { return rollbuffer::FsInfo{true, 0}; };
  return o;
}

}  // namespace

// Locations are trimmed and lowercased. Anything but "card", including empty text and near misses
// such as "cards", falls back to "ram".
TEST(RollBufferSettings, ParseLocationAndLoader) {
  struct {
    const char* in;
    const char* want;
  } locs[] = {{"card", "card"}, {"  CARD \t", "card"}, {"Card", "card"}, {"ram", "ram"},
              {"", "ram"},      {"cards", "ram"},      {"c ard", "ram"},  {"sd", "ram"}};
  for (const auto& c : locs) EXPECT_EQ(rollbuffer::ParseLocation(c.in), c.want) << c.in;

  // Keys match regardless of case. A field of the wrong type drops both values to the defaults,
  // while a null enabled still keeps a valid location. A non-object buffer or root gives the
  // defaults.
  struct {
    const char* config;
    Settings want;
  } cases[] = {
      {R"({})", {false, "ram"}},
      {R"({"buffer":{"enabled":true}})", {true, "ram"}},
      {R"({"buffer":{"enabled":true,"location":" Card "}})", {true, "card"}},
      {R"({"buffer":{"enabled":true,"location":"usb"}})", {true, "ram"}},
      {R"({"buffer":{"Enabled":true,"LOCATION":"card"}})", {true, "card"}},
      {R"({"buffer":{"enabled":"yes","location":"card"}})", {false, "ram"}},
      {R"({"buffer":{"enabled":true,"location":7}})", {false, "ram"}},
      {R"({"buffer":{"enabled":null,"location":"card"}})", {false, "card"}},
      {R"({"buffer":[true]})", {false, "ram"}},
      {R"({"buffer":null})", {false, "ram"}},
      {R"([1,2])", {false, "ram"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rollbuffer::loadRollBuffer(json::parse(c.config)), c.want) << c.config;

  // A missing file and an unparsable file both give the defaults. Sections other than buffer are
  // ignored.
  TempDir d;
  EXPECT_EQ(rollbuffer::loadRollBuffer(d.path / "config.json"), (Settings{false, "ram"}));
  writeText(d.path / "config.json", "{not json");
  EXPECT_EQ(rollbuffer::loadRollBuffer(d.path / "config.json"), (Settings{false, "ram"}));
  writeText(d.path / "config.json", R"({"buffer":{"enabled":true,"location":"card"},"mqtt":{}})");
  EXPECT_EQ(rollbuffer::loadRollBuffer(d.path / "config.json"), (Settings{true, "card"}));
}

// The first choice is compared as dumped text, which pins the key order and the exact wording. The
// card text quotes the memory that needBytes(600s), 574,425,000 bytes, would take.
TEST(RollBufferSettings, ChoicesAndStatusJson) {
  auto answer = rollbuffer::ChoicesAnswer();
  ASSERT_EQ(answer.size(), 1u);
  const auto& choices = answer["choices"];
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].dump(),
            R"({"location":"ram","title":"In memory","consequence":"Kept in memory. Nothing is written to the card, )"
            R"(so the card does not wear at all — but if power is lost, anything still in the buffer that nobody )"
            R"(has saved is gone.","default":true})");
  EXPECT_EQ(choices[1]["location"], "card");
  EXPECT_EQ(choices[1]["default"], false);
  EXPECT_NE(choices[1]["consequence"].get<std::string>().find("This frees the 574 MB of memory"), std::string::npos);

  // The fields serialise in declaration order under camelCase keys.
  rollbuffer::Status s{true, "ram", "holding", "n", 598, 600, 1234, 574425000, 1, 2, "e"};
  EXPECT_EQ(json(s).dump(),
            R"({"enabled":true,"location":"ram","state":"holding","note":"n","heldSec":598,"targetSec":600,)"
            R"("bytes":1234,"budgetBytes":574425000,"gaps":1,"restarts":2,"lastErr":"e"})");

  // Under root /r, memory footage goes below run and card footage below data. A default Config
  // yields the local RTSP address.
  auto cfg = base::Config::underRoot("/r");
  EXPECT_EQ(rollbuffer::sourceFor(base::Config{}), "rtsp://127.0.0.1:8554/dravel");
  EXPECT_EQ(rollbuffer::dirsFor(cfg), (std::map<std::string, fs::path>{{"ram", "/r/run/rollbuffer"},
                                                                       {"card", "/r/data/rollbuffer"}}));

  // Never configured.
  rollbuffer::Supervisor sup("rtsp://127.0.0.1:8554/dravel", {}, base::Logger(nullptr));
  // With no Reconcile yet, the status is off, the location is ram and the note is fixed.
  auto off = sup.Status();
  EXPECT_EQ(off.state, "off");
  EXPECT_EQ(off.location, "ram");
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.note, "The rolling buffer is switched off, so nothing is being kept for viewer clips.");
}

TEST(RollBufferRules, BudgetPlans) {
  // 574,425,000 bytes for 600 s is 957,375 bytes per second, and no time needs no bytes.
  EXPECT_EQ(rollbuffer::needBytes(600s), 574'425'000);
  EXPECT_EQ(rollbuffer::needBytes(0s), 0);
  const fs::path dir = "/run/dravel/rollbuffer";
  // Where the drive is smaller than the need, every budget in the table is 90% of its total. For
  // example, 400,000,000 gives 360,000,000, which at 957,375 bytes per second holds about 376 s,
  // reported as "about 6 minutes". 27,000,000 holds about 28 s, hence "less than a minute". A
  // total of 0 or below gives the full need. A card location ignores the memory flag, and a total
  // of 1 leaves no room at all.
  struct Case {
    std::string loc;
    rollbuffer::FsInfo fs;
    int64_t budget;
    std::string text;  // shortfall, or the failure when budget is -1
  } cases[] = {
      {"ram", {true, 400'000'000}, 360'000'000, "There is only room for about 6 minutes of buffer here, not 10."},
      {"ram", {true, 0}, 574'425'000, ""},
      {"ram", {true, -5}, 574'425'000, ""},
      {"ram", {true, 8'000'000'000}, 574'425'000, ""},
      {"ram", {true, 30'000'000}, 27'000'000, "There is room for less than a minute of buffer here, not 10 minutes."},
      {"ram", {true, 74'000'000}, 66'600'000, "There is only room for about 1 minute of buffer here, not 10."},
      {"ram", {true, 120'000'000}, 108'000'000, "There is only room for about 2 minutes of buffer here, not 10."},
      // 592 s of 600: just short of the target, never "about 10 ..., not 10".
      {"ram", {true, 630'000'000}, 567'000'000, "There is only room for about 9 minutes of buffer here, not 10."},
      {"ram", {true, 1}, -1, "there is no room left on /run/dravel/rollbuffer for a rolling buffer"},
      {"card", {false, 64'000'000'000}, 574'425'000, ""},
      {"ram", {false, 64'000'000'000}, -1,
       "the buffer is set to keep footage in memory, but /run/dravel/rollbuffer is not a memory drive right now — "
       "nothing is being buffered, because writing there would wear the memory card instead"},
  };
  // Failure rows compare the error message. Other rows compare the budget and shortfall, and print
  // the drive total to identify a failing row.
  for (const auto& c : cases) {
    auto b = rollbuffer::planBudget(dir, c.loc, c.fs, 600s);
    if (c.budget < 0) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.text);
    } else {
      ASSERT_TRUE(b.ok()) << b.error().message();
      EXPECT_EQ(b->bytes, c.budget) << c.fs.totalBytes;
      EXPECT_EQ(b->shortfall, c.text);
    }
  }
}

// The scheme is matched regardless of case: RTSPS passes, and File is reported as "file".
// Credentials and a bracketed IPv6 host are accepted. A newline gets its own message before any
// URL check, and an empty host, a missing scheme, a non-numeric port or a space in the host are
// rejected.
TEST(RollBufferRules, SourceArgsAndExplain) {
  struct {
    const char* src;
    const char* err;
  } srcs[] = {
      {"rtsp://127.0.0.1:8554/dravel", ""},
      {"RTSPS://user:pw@[::1]:322/x", ""},
      {"", "no pilot feed address to record from"},
      {"rtsp://127.0.0.1:8554/dr\navel", "the pilot feed address contains a control character"},
      {"rtsp:///dravel", "the pilot feed address is not a usable URL"},
      {"127.0.0.1:8554/dravel", "the pilot feed address is not a usable URL"},
      {"rtsp://127.0.0.1:85x4/dravel", "the pilot feed address is not a usable URL"},
      {"rtsp://bad host/dravel", "the pilot feed address is not a usable URL"},
      {"http://127.0.0.1/dravel", "the rolling buffer reads RTSP, not \"http\""},
      {"File://x/etc/passwd", "the rolling buffer reads RTSP, not \"file\""},
  };
  for (const auto& c : srcs) {
    auto r = rollbuffer::validateSource(c.src);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.src;
  }

  // Default geometry gives 4 s segments, 151 wrapping file names and a list of 150 rows, all
  // inside the given directory. The whole argument vector is pinned, order included.
  auto args = rollbuffer::ffmpegArgs("rtsp://127.0.0.1:8554/dravel", "/run/dravel/rollbuffer", rollbuffer::geometry{});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (std::vector<std::string>{
                       "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-stats", "-rtsp_transport",
                       "tcp", "-i", "rtsp://127.0.0.1:8554/dravel", "-y", "-c", "copy", "-f", "segment",
                       "-segment_time", "4", "-segment_format", "mpegts", "-segment_wrap", "151", "-segment_list",
                       "/run/dravel/rollbuffer/index.csv", "-segment_list_type", "csv", "-segment_list_size", "150",
                       "-segment_list_flags", "+live", "/run/dravel/rollbuffer/buf%05d.ts"}));
  auto noDir = rollbuffer::ffmpegArgs("rtsp://127.0.0.1:8554/dravel", "", rollbuffer::geometry{});
  EXPECT_EQ(noDir.error().message(), "no directory to hold the buffer in");
  // Index 16 is the value following -segment_time, so a 500 ms segment length is written as "0.5".
  rollbuffer::geometry half{11, 10, 500ms};
  EXPECT_EQ((*rollbuffer::ffmpegArgs("rtsp://h/p", "/d", half))[16], "0.5");

  // Only "No space left on device" gives the out-of-room note. Connection refused, invalid input
  // or an empty line together with an exit error all mean the feed is not there yet. Any other
  // line is appended to the restart note. An empty line with no exit error gives the bare restart
  // note.
  const std::optional<std::string> none, exit1 = "exit status 1";
  struct {
    const char* line;
    std::optional<std::string> err;
    const char* want;
  } notes[] = {
      {"av_interleaved_write_frame(): No space left on device", exit1,
       "The buffer ran out of room and stopped. It will start again on its own."},
      {"rtsp://127.0.0.1:8554/dravel: Connection refused", exit1,
       "Waiting for the live feed before buffering can start."},
      {"Invalid data found when processing input", none, "Waiting for the live feed before buffering can start."},
      {"Conversion failed!", exit1, "The rolling buffer stopped and is restarting: Conversion failed!"},
      {"", exit1, "Waiting for the live feed before buffering can start."},
      {"", none, "The rolling buffer stopped and is restarting."},
  };
  for (const auto& n : notes) EXPECT_EQ(rollbuffer::explain(n.line, n.err), n.want) << n.line;
}

TEST(RollBufferWriter, RotateCarriesEvictsAndClears) {
  TempDir d;
  writeText(d.path / "buf00007.ts", "old");
  writeText(d.path / "index.csv", "buf00007.ts,0,4\n");
  writeText(d.path / "notes.txt", "unrelated");
  fs::create_directory(d.path / "keepdir");
  // With a fake clock, the gap found after the pause depends only on clock.advance and not on real
  // time.
  base::FakeClock clock;
  rollbuffer::Options opts;
  opts.clock = &clock;
  auto w = rollbuffer::Writer::newWriter("rtsp://h/p", d.path, "ram", base::Logger(nullptr), opts);
  // The first pass empties the directory of every file.
  w->rotate(1, 1'000'000);
  // Subdirectories survive the first pass, while unrelated files such as notes.txt do not.
  EXPECT_EQ(names(d.path), (std::vector<std::string>{"keepdir"}));

  // A run writes three segments; the sweep picks them up.
  for (int i = 0; i < 3; ++i) writeText(d.path / fmt::format("buf0000{}.ts", i), std::string(100, 'x'));
  writeText(d.path / "index.csv", "buf00000.ts,0,4\nbuf00001.ts,4,8\nbuf00002.ts,8,12\n");
  w->sweep();
  auto st = w->Status();
  // 12 s is the end of the last row (0 to 12 s), and 300 bytes is three files of 100 bytes.
  EXPECT_EQ(st.heldSec, 12);
  EXPECT_EQ(st.bytes, 300);
  EXPECT_EQ(st.budgetBytes, 1'000'000);

  // The next pass moves them to carry names and drops the old list.
  w->rotate(2, 1'000'000);
  // Each file gets the prefix carry-<pass>-, index.csv is removed and the bytes are still counted.
  EXPECT_EQ(names(d.path), (std::vector<std::string>{"carry-2-buf00000.ts", "carry-2-buf00001.ts",
                                                     "carry-2-buf00002.ts", "keepdir"}));
  EXPECT_EQ(w->Status().bytes, 300);

  // A tighter budget evicts the oldest carry files, never the newest.
  w->rotate(3, 150);
  // The 300 bytes exceed 150, so buf00000 goes and leaves 200, then buf00001 goes and leaves 100.
  // buf00002 stays even though it is the last, leaving 100 bytes and 4 s.
  EXPECT_EQ(names(d.path), (std::vector<std::string>{"carry-2-buf00002.ts", "keepdir"}));
  st = w->Status();
  EXPECT_EQ(st.bytes, 100);
  EXPECT_EQ(st.heldSec, 4);

  // A new run after a pause: one gap between the carried footage and it.
  clock.advance(30s);
  // The new run starts again at offset 0 under the name buf00000. 150 bytes is the carried 100
  // plus the new 50.
  writeText(d.path / "buf00000.ts", std::string(50, 'y'));
  writeText(d.path / "index.csv", "buf00000.ts,0,4\n");
  w->sweep();
  st = w->Status();
  EXPECT_EQ(st.gaps, 1);
  EXPECT_EQ(st.bytes, 150);
}

// Supervisor runs against real ffmpeg through a stand-in on PATH that
// replaces the RTSP source with a local clip (see testdata/ffmpeg).
class RollBufferLive : public ::testing::Test {
 protected:
  // The clip is 6 s of a 160x120 test pattern at 25 fps with a keyframe every 10 frames. It is
  // built before PATH changes, so this run uses the ffmpeg found on the unchanged PATH. ctl_ lives
  // on the heap for the whole suite.
  static void SetUpTestSuite() {
    ctl_ = new TempDir();
    base::RunSpec runSpec;
    runSpec.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=25", "-t", "6", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-f", "mpegts",
                                   (ctl_->path / "clip.ts").string()};
    auto clip = base::runProgram(runSpec);
    ASSERT_TRUE(clip.ok() && clip->success()) << (clip.ok() ? clip->err : clip.error().message());
    // These environment changes are process-wide and are not undone in TearDownTestSuite, so every
    // later Supervisor in the process finds the ffmpeg in the test data directory first.
    std::string path = std::string(ROLLBUFFER_TESTDATA) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    setenv("ROLLBUFFER_FEED_CTL", ctl_->path.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ctl_;
    ctl_ = nullptr;
  }
  // Removing the flags keeps a "down" or "full" left by an earlier test from leaking, and resets
  // the start count to zero.
  void SetUp() override {
    fs::remove(ctl_->path / "starts");
    fs::remove(ctl_->path / "down");
    fs::remove(ctl_->path / "full");
  }
  // Counts one start per line of the control file, or 0 when it does not exist yet.
  static int starts() {
    std::ifstream f(ctl_->path / "starts");
    int n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
  }
  // Answers the last integer read before the end or a non-numeric token, or 0 when there is none.
  static pid_t lastPid() {
    std::ifstream f(ctl_->path / "starts");
    pid_t pid = 0, p;
    while (f >> p) pid = p;
    return pid;
  }
  // One-second segments let footage build up within seconds, and the memory probe accepts the
  // temporary directories as ram.
  static rollbuffer::Options fast() {
    auto o = memoryProbe();
    o.geom = rollbuffer::geometry{11, 10, 1s};
    return o;
  }
  static inline TempDir* ctl_ = nullptr;
};

TEST_F(RollBufferLive, HoldsSurvivesFeedLossAndIgnoresRepeatedSettings) {
  TempDir ram, card;
  base::CapturedLog log;
  rollbuffer::Supervisor sup("rtsp://127.0.0.1:8554/dravel", {{"ram", ram.path / "rb"}, {"card", card.path / "rb"}},
                             log.logger(), fast());
  sup.Reconcile({true, "ram"});
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "holding"; })) << sup.Status().note;
  EXPECT_EQ(sup.Status().note, "Recording the last few minutes in memory.");
  // The buffer directory is created with owner-only permissions (0700).
  EXPECT_EQ(fs::status(ram.path / "rb").permissions() & fs::perms::all, fs::perms::owner_all);
  // At least two one-second segments must be listed before heldSec reaches 2.
  ASSERT_TRUE(eventually([&] { return sup.Status().heldSec >= 2; }));
  EXPECT_TRUE(fs::exists(ram.path / "rb" / "index.csv"));
  EXPECT_TRUE(fs::exists(ram.path / "rb" / "buf00000.ts"));
  EXPECT_EQ(sup.Status().restarts, 0);

  // The same settings again, spelled differently: the recorder is untouched.
  int before = starts();
  pid_t pid = lastPid();
  // " RAM " normalises to ram. Unchanged settings must neither add a line to starts nor end the
  // running process, and kill with signal 0 only tests that it still exists.
  sup.Reconcile({true, " RAM "});
  sup.Reconcile({true, "ram"});
  // The pause gives a wrongly triggered restart time to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(), before);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(sup.Status().state, "holding");

  // The feed goes away: the run ends, and reconnecting is refused.
  writeText(ctl_->path / "down", "");
  ::kill(pid, SIGTERM);
  // At least two restarts: the killed run, then at least one reconnect refused while "down"
  // exists.
  ASSERT_TRUE(eventually([&] { return sup.Status().restarts >= 2; }));
  auto st = sup.Status();
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.note, "Waiting for the live feed before buffering can start.");
  EXPECT_EQ(st.lastErr, "rtsp://127.0.0.1:8554/dravel: Connection refused");
  EXPECT_GT(st.heldSec, 0) << "the first run's footage stays in the buffer";

  // The feed comes back: holding again, the first run's files carried over
  // under the name of the pass that followed it, with one hole between.
  fs::remove(ctl_->path / "down");
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "holding"; }));
  ASSERT_TRUE(eventually([&] { return sup.Status().gaps == 1 && fs::exists(ram.path / "rb" / "buf00001.ts"); }));
  bool carried = false;
  // rfind(..., 0) == 0 is a prefix test on each file name.
  for (const auto& n : names(ram.path / "rb")) carried |= n.rfind("carry-2-buf", 0) == 0;
  EXPECT_TRUE(carried);
  st = sup.Status();
  EXPECT_EQ(st.gaps, 1);
  EXPECT_GE(st.restarts, 2);
  EXPECT_EQ(st.lastErr, "rtsp://127.0.0.1:8554/dravel: Connection refused") << "kept until replaced";
  // The log carries the chosen location's consequence text after the "rolling buffer: " prefix.
  EXPECT_TRUE(log.contains("rolling buffer: Kept in memory."));

  // Switching to the card releases memory: only the buffer's own files go.
  writeText(ram.path / "rb" / "keep.txt", "mine");
  // A cut-short .tmp copy of the list counts as the buffer's own file and must go as well.
  writeText(ram.path / "rb" / "index.csv.tmp", "buf00001.ts,0,4\n");  // a list write cut short
  sup.Reconcile({true, "card"});
  // This is checked right after Reconcile returns, without waiting, so the old directory is
  // already cleared by then.
  EXPECT_EQ(names(ram.path / "rb"), (std::vector<std::string>{"keep.txt"}));
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "holding"; }));
  EXPECT_EQ(sup.Status().location, "card");
  EXPECT_EQ(sup.Status().note, "Recording the last few minutes onto the memory card.");
  ASSERT_TRUE(eventually([&] { return fs::exists(card.path / "rb" / "index.csv"); }));

  // Off, twice: logged each time, the recorder stopped, the files kept.
  pid = lastPid();
  sup.Reconcile({false, "card"});
  sup.Reconcile({false, "card"});
  int offs = 0;
  // Lines are compared whole, so each Reconcile to off must log its own exact line.
  for (const auto& l : log.lines()) offs += l == "rolling buffer: switched off";
  EXPECT_EQ(offs, 2);
  EXPECT_EQ(sup.Status().state, "off");
  EXPECT_EQ(sup.Status().location, "card");
  // The recorder started last has exited once kill with signal 0 fails.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(fs::exists(card.path / "rb" / "index.csv"));
}

TEST_F(RollBufferLive, RefusesRamOffAMemoryDrive) {
  // The build tree lies on a disk, not a memory drive.
  TempDir onDisk(fs::path(ROLLBUFFER_BINARY_DIR));
  // The real probe is used because this Supervisor gets no Options.
  auto probe = rollbuffer::probeFilesystemImpl(onDisk.path);
  ASSERT_TRUE(probe.ok());
  if (probe->memory) GTEST_SKIP() << "the build tree is on a memory drive";
  rollbuffer::Supervisor sup("rtsp://127.0.0.1:8554/dravel", {{"ram", onDisk.path / "rb"}}, base::Logger(nullptr));
  sup.Reconcile({true, "ram"});
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "unavailable"; }));
  auto want = "the buffer is set to keep footage in memory, but " + (onDisk.path / "rb").string() +
              " is not a memory drive right now — nothing is being buffered, because writing there would wear the "
              "memory card instead";
  EXPECT_EQ(sup.Status().note, want);
  EXPECT_EQ(sup.Status().lastErr, want);
  // Refusing the location means no recorder is ever launched, so no line reaches starts.
  EXPECT_EQ(starts(), 0) << "no ffmpeg runs";
}

TEST_F(RollBufferLive, QuickSavesEndInTheLaterState) {
  TempDir ram, card;
  rollbuffer::Supervisor sup("rtsp://127.0.0.1:8554/dravel", {{"ram", ram.path / "rb"}, {"card", card.path / "rb"}},
                             base::Logger(nullptr), fast());
  // Saves made in quick succession, each handed over right after its write.
  for (int i = 0; i < 6; ++i) sup.ReconcileInBackground(i % 2 ? Settings{false, "ram"} : Settings{true, "ram"});
  // ReconcileInBackground returns at once, so the seven saves may be applied out of the order they
  // were made.
  sup.ReconcileInBackground({true, "card"});
  ASSERT_TRUE(eventually([&] { return sup.Status().location == "card" && sup.Status().enabled; }));
  // Holding for 500 ms checks that no earlier queued save lands after the last one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sup.Status().location, "card");
  EXPECT_TRUE(sup.Status().enabled);
}

// On a full drive every run prints progress and then fails to write (the
// segmenter reports each segment it could not finish and carries on): each
// such run is stopped and counts as failed, so the waits between runs grow,
// and the status says that nothing is kept until a run keeps a segment
// again.
TEST_F(RollBufferLive, FullDriveBacksOffAndSaysNothingIsKept) {
  TempDir ram;
  base::CapturedLog log;
  rollbuffer::Supervisor sup("rtsp://127.0.0.1:8554/dravel", {{"ram", ram.path / "rb"}}, log.logger(), fast());
  // "full" is set before Reconcile so the very first run already fails.
  writeText(ctl_->path / "full", "");
  sup.Reconcile({true, "ram"});

  // The time each run starts, and every state shown once the first run
  // has failed (until then the buffer cannot know).
  std::vector<std::chrono::steady_clock::time_point> startedAt;
  std::set<std::string> seen;
  // Each new line in starts is timestamped when the poll sees it, so the start times are only as
  // precise as the polling interval.
  ASSERT_TRUE(eventually([&] {
    while (static_cast<int>(startedAt.size()) < starts()) startedAt.push_back(std::chrono::steady_clock::now());
    auto st = sup.Status();
    // States are collected only once a run has failed, because before that the buffer cannot yet
    // know that nothing is kept.
    if (st.restarts >= 1) seen.insert(st.state + ": " + st.note);
    return startedAt.size() >= 4;
  })) << "awaited four runs; " << starts() << " so far";
  ASSERT_TRUE(eventually([&] { return sup.Status().restarts >= 3; }));
  auto st = sup.Status();
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.note, rollbuffer::kCannotKeepNote);
  EXPECT_NE(st.lastErr.find("Failure occurred when ending segment"), std::string::npos) << st.lastErr;
  for (const auto& s : seen) EXPECT_EQ(s.find("holding"), std::string::npos) << s;
  // The waits grow 1 s, 2 s, 4 s: the third gap between starts is longer
  // than the first by more than a second (the runs themselves take about
  // as long each time).
  auto gap = [&](size_t i) { return startedAt[i + 1] - startedAt[i]; };
  // With waits of 1, 2 and 4 s and runs of about equal length, gap 2 exceeds gap 0 by about 3 s,
  // which leaves a margin over the 1 s checked.
  EXPECT_GT(gap(2), gap(0) + 1s);

  // Room again: the next run keeps footage and says so.
  fs::remove(ctl_->path / "full");
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "holding"; })) << sup.Status().note;
  EXPECT_EQ(sup.Status().note, "Recording the last few minutes in memory.");
}
