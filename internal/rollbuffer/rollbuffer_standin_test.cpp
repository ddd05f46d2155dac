// The rolling buffer against the stand-in media server and its synthetic
// pilot feed, over RTSP on loopback, with the real ffmpeg.
#include "base/testing.h"
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "rollbuffer/rollbuffer.h"
#include "standin.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using base::testing::TempDir;

// Waits of up to 60 s by default here.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return base::testing::eventually(f, limit);
}

// recorderPids lists the processes whose arguments name dir's segment list.
std::vector<pid_t> recorderPids(const fs::path& dir) {
  std::vector<pid_t> out;
  // A process counts as this directory's recorder when the segment list's full path appears
  // anywhere in its arguments.
  auto needle = (dir / "index.csv").string();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // Only all-digit entries under /proc are processes; the others, such as "self", are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(it->path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    // The arguments in cmdline are separated by NUL bytes, so they become spaces before the
    // search. A process that exits mid-scan yields an empty string and is simply not matched.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// When the RAM root is not really a memory filesystem (for example /tmp on a disk), the probe is
// replaced by one that reports a memory drive with zero total bytes, so the buffer still accepts
// the "ram" location.
rollbuffer::Options memoryOptions(const fs::path& ramRoot) {
  rollbuffer::Options o;
  auto probe = rollbuffer::probeFilesystemImpl(ramRoot);
  if (!probe.ok() || !probe->memory)
    o.probe = [](const fs::path&) -> base::Result<rollbuffer::FsInfo> { return rollbuffer::FsInfo{true, 0}; };
  return o;
}

// A file whose name starts with "carry-" holds footage carried over from an earlier run; rfind at
// position 0 is a prefix test.
bool hasCarry(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("carry-", 0) == 0) return true;
  return false;
}

}  // namespace

TEST(RollBufferStandIn, HoldsSurvivesTheFeedAndKeepsItsRecorder) {
  TempDir captures;
  mediastandin::Options mo;
  mo.capturesDir = captures.path / "captures";
  mo.feed = true;
  auto media = mediastandin::StandIn::start(mo);
  ASSERT_TRUE(media.ok()) << media.error().message();
  ASSERT_TRUE((*media)->waitReady("dravel", true, 30s));

  // /dev/shm is used when present; otherwise /tmp, which memoryOptions makes pass as memory.
  TempDir ram(fs::exists("/dev/shm") ? "/dev/shm" : "/tmp"), card;
  auto dir = ram.path / "rb";
  base::CapturedLog log;
  rollbuffer::Supervisor sup((*media)->rtspURL("dravel"), {{"ram", dir}, {"card", card.path / "rb"}}, log.logger(),
                             memoryOptions(ram.path));
  sup.Reconcile({true, "ram"});
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "holding"; })) << sup.Status().note;
  // A first whole segment lands in the list.
  ASSERT_TRUE(eventually([&] { return sup.Status().heldSec >= 4; })) << sup.Status().note;
  EXPECT_TRUE(fs::exists(dir / "index.csv"));
  EXPECT_TRUE(fs::exists(dir / "buf00000.ts"));
  // The target of 600 s at 6,660,000 bit/s is 832,500 B/s × 600 = 499,500,000 bytes, and with the
  // 1.15 margin that gives 574,425,000.
  EXPECT_EQ(sup.Status().budgetBytes, 574'425'000);

  // The same settings posted again leave the recorder running as it is.
  auto pids = recorderPids(dir);
  ASSERT_EQ(pids.size(), 1u);
  sup.Reconcile({true, "ram"});
  // " Ram" trims and lower-cases to "ram", so both calls repeat the running settings and must keep
  // the same process.
  sup.Reconcile({true, " Ram"});
  // The pause gives any unwanted restart time to appear in the process list.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorderPids(dir), pids);
  EXPECT_EQ(sup.Status().restarts, 0);

  // The feed stops: the run ends and the buffer waits for it.
  ASSERT_TRUE((*media)->stopFeed().ok());
  ASSERT_TRUE(eventually([&] { return sup.Status().restarts >= 1; }));
  auto st = sup.Status();
  EXPECT_NE(st.state, "holding");
  EXPECT_FALSE(st.note.empty());
  // Footage from the ended run still counts as held.
  EXPECT_GT(st.heldSec, 0);

  // It starts again: holding, the first run carried over, one gap.
  ASSERT_TRUE((*media)->startFeed().ok());
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "holding"; }, 90s)) << sup.Status().note;
  // Reconnecting records one gap, and the first run's files are kept as carry files.
  ASSERT_TRUE(eventually([&] { return sup.Status().gaps == 1 && hasCarry(dir); }, 60s));
  st = sup.Status();
  EXPECT_EQ(st.state, "holding");
  EXPECT_GE(st.restarts, 1);

  sup.Reconcile({false, "ram"});
  // Reconcile applies the settings before it returns, so the state reads "off" at once. The
  // recorder process may take a moment longer to exit.
  EXPECT_EQ(sup.Status().state, "off");
  EXPECT_TRUE(eventually([&] { return recorderPids(dir).empty(); }));
}

TEST(RollBufferStandIn, RefusesRamOnADisk) {
  // The temporary directory sits in the build tree, on a real disk unless the probe says
  // otherwise.
  TempDir onDisk(fs::path(ROLLBUFFER_BINARY_DIR));
  auto probe = rollbuffer::probeFilesystemImpl(onDisk.path);
  ASSERT_TRUE(probe.ok());
  if (probe->memory) GTEST_SKIP() << "the build tree is on a memory drive";
  TempDir captures;
  mediastandin::Options mo;
  mo.capturesDir = captures.path / "captures";
  mo.feed = true;
  auto media = mediastandin::StandIn::start(mo);
  ASSERT_TRUE(media.ok()) << media.error().message();
  auto dir = onDisk.path / "rb";
  // Default options keep the real filesystem probe.
  rollbuffer::Supervisor sup((*media)->rtspURL("dravel"), {{"ram", dir}}, base::Logger(nullptr));
  sup.Reconcile({true, "ram"});
  ASSERT_TRUE(eventually([&] { return sup.Status().state == "unavailable"; }));
  EXPECT_EQ(sup.Status().note, "the buffer is set to keep footage in memory, but " + dir.string() +
                                   " is not a memory drive right now — nothing is being buffered, because writing "
                                   "there would wear the memory card instead");
  std::this_thread::sleep_for(500ms);
  // After the pause, no recorder may have started for the refused directory.
  EXPECT_TRUE(recorderPids(dir).empty());
}
