#include "base/testing.h"
#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/files.h"
#include "base/netaddr.h"
#include "base/process.h"
#include "base/result.h"
#include "base/system.h"
#include "base/text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using base::testing::TempDir;

void writeText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

}  // namespace

// entries lists the names in a folder.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

TEST(Files, DurableWriteReplacesWithModeAndLeavesNoTemp) {
  TempDir d;
  auto p = d.path / "state.json";
  writeText(p, "old");
  fs::permissions(p, fs::perms(0644));
  ASSERT_TRUE(base::writeFileDurable(p, "new", 0600).ok());
  EXPECT_EQ(*base::readFile(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(d.path), std::vector<std::string>{"state.json"});
  // A wider mode is set exactly, whatever the umask.
  ASSERT_TRUE(base::writeFileDurable(d.path / "shown", "x", 0644).ok());
  EXPECT_EQ(modeOf(d.path / "shown"), 0644u);
}

TEST(Files, DurableWriteNeverReusesAStaleTemporaryFile) {
  TempDir d;
  auto p = d.path / "ap.conf";
  // A temporary file left behind by a crash, world-readable and holding an
  // old password; and one a writer of the same name could meet by chance.
  writeText(d.path / "ap.conf.tmp", "AP_PSK=old secret\n");
  fs::permissions(d.path / "ap.conf.tmp", fs::perms(0644));
  ASSERT_TRUE(base::writeFileDurable(p, "AP_PSK=new secret\n", 0600).ok());
  EXPECT_EQ(*base::readFile(p), "AP_PSK=new secret\n");
  EXPECT_EQ(modeOf(p), 0600u);
  // The leftover is gone, and nothing else is left beside the file.
  EXPECT_EQ(entries(d.path), std::vector<std::string>{"ap.conf"});
}

TEST(Files, DurableWritesOfOneFileFromManyThreadsNeverMix) {
  TempDir d;
  auto p = d.path / "shared";
  // Each writer writes a whole, different text; a shared temporary file
  // would let one writer's truncate or rename cut into another's.
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      std::string text(4096 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i)
        if (!base::writeFileDurable(p, text, 0600).ok()) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  std::string text = *base::readFile(p);
  ASSERT_GE(text.size(), 4096u);
  EXPECT_EQ(text, std::string(text.size(), text[0])) << "the file mixes two writes";
  EXPECT_EQ(entries(d.path), std::vector<std::string>{"shared"});
}

TEST(Files, DurableWriteFailuresLeaveNoTemp) {
  TempDir d;
  // Renaming a file over a non-empty directory fails: the temp must go.
  fs::create_directories(d.path / "target" / "inner");
  auto r = base::writeFileDurable(d.path / "target", "x");
  ASSERT_FALSE(r.ok());
  // The reason names no path; the caller says which file in words.
  EXPECT_EQ(r.error().message(), "Is a directory");
  EXPECT_EQ(base::saveFailureStatus(r.error()), 500);
  EXPECT_EQ(base::saveFailureStatus(base::Error("No space left on device", base::kErrNoSpace)), 507);
  EXPECT_EQ(entries(d.path), std::vector<std::string>{"target"});
  // A missing directory fails at create time.
  EXPECT_FALSE(base::writeFileDurable(d.path / "nope" / "f", "x").ok());
}

TEST(Files, LeftoversOfInterruptedDurableWritesAreRemoved) {
  TempDir d;
  // A process id that no process can have, one that runs (pid 1) and ours.
  long pidMax = std::stol(base::readTrim("/proc/sys/kernel/pid_max"));
  std::string gone = std::to_string(pidMax + 1), self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"clips.json.tmp-" + gone + ".3.a1b2c3", true},
      {"viewer-access.json.tmp-" + self + ".0.ff", true},
      {"config.json.tmp-1.7.1f", false},  // its writer still runs
      {"clips.json", false},
      {"clips.json.tmp", false},
      {"notes.tmp-" + gone + ".1", false},
      {"notes.tmp-" + gone + ".1.zz", false},
      {"notes.tmp-x" + gone + ".1.ff", false},
      {".tmp-" + gone + ".1.ff", false},
  };
  for (const auto& c : cases) writeText(d.path / c.name, "x");
  // Only regular files: a folder of that form stays.
  fs::create_directories(d.path / ("folder.tmp-" + gone + ".1.ff"));
  auto r = base::removeDurableLeftovers(d.path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 2);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(d.path / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(d.path / ("folder.tmp-" + gone + ".1.ff")));
  // A folder that does not exist holds nothing to remove.
  EXPECT_EQ(*base::removeDurableLeftovers(d.path / "nope"), 0);
}

TEST(Files, MissingIsNotBroken) {
  TempDir d;
  auto missing = base::readFileIfExists(d.path / "absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A directory cannot be read as a file: an error, not "missing".
  EXPECT_FALSE(base::readFileIfExists(d.path).ok());
  // Nor a named pipe, which is refused at once: nobody ever writes into
  // this one, so a reader that waited for a writer would hang here.
  ASSERT_EQ(::mkfifo((d.path / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(base::readFileIfExists(d.path / "pipe").ok());
  EXPECT_FALSE(base::readFileStamped(d.path / "pipe").ok());
  EXPECT_FALSE(base::readFile(d.path / "pipe").ok());
  writeText(d.path / "t", "  hello \n");
  EXPECT_EQ(base::readTrim(d.path / "t"), "hello");
  EXPECT_EQ(base::readTrim(d.path / "absent"), "");
}

TEST(Process, CapturesOutputAndStatus) {
  auto r = base::runProgram({{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, {}, {}, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  auto cat = base::runProgram({{"cat"}, {}, "piped input", {}, {}});
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->out, "piped input");
}

TEST(Process, AProgramThatLeavesItsInputUnreadEndsOnlyItself) {
  // More than a pipe holds, to a program that never reads it: the run ends
  // with the program's status and this process goes on.
  auto r = base::runProgram({{"sh", "-c", "exit 4"}, 20s, std::string(4 << 20, 'x'), {}, {}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exitCode, 4);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  TempDir d;
  auto marker = d.path / "grandchild-alive";
  auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker after 4 s unless the group dies.
  auto r = base::runProgram(
      {{"sh", "-c", "(sleep 4; touch " + marker.string() + ") & sleep 30"}, 300ms, {}, {}, {}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_LT(took, 4s);
  std::this_thread::sleep_until(start + 4500ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Process, CancelledRunIsKilled) {
  std::atomic<bool> gone{false};
  base::RunSpec run;
  run.argv = {"sh", "-c", "echo started; sleep 30"};
  run.timeout = 20s;

  std::thread leave([&] {
    std::this_thread::sleep_for(200ms);
    gone = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto r = base::runProgram(run, [&] { return gone.load(); });
  leave.join();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timedOut);
  EXPECT_FALSE(r->success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the program ran to its end";
}

TEST(Process, UnknownProgramIsAnError) {
  auto r = base::runProgram({{"no-such-program-dravel"}, {}, {}, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("executable file not found"), std::string::npos);
}

TEST(System, SystemctlActiveUsesTheProgramOnPath) {
  TempDir d;
  writeText(d.path / "bin" / "systemctl",
            "#!/bin/sh\ncase \"$2\" in good) echo active;; slow) sleep 60; echo active;; *) echo inactive; exit 3;; esac\n");
  fs::permissions(d.path / "bin" / "systemctl", fs::perms::owner_all);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (d.path / "bin").string().append(":").append(oldPath).c_str(), 1);
  // A limit a loaded machine's shell keeps; the slow one runs far longer.
  auto m = base::systemctlActive({"good", "bad", "slow"}, 5s);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_TRUE(m["good"]);
  EXPECT_FALSE(m["bad"]);
  EXPECT_FALSE(m["slow"]);
}

TEST(System, ProcAndSysReaders) {
  TempDir d;
  auto cfg = base::Config::underRoot(d.path);
  EXPECT_EQ(base::cpuTemp(cfg), 0);
  EXPECT_EQ(base::uptimeSec(cfg), 0);
  writeText(cfg.sysRoot / "class/thermal/thermal_zone0/temp", "48312\n");
  writeText(cfg.procRoot / "uptime", "12345.67 4000.00\n");
  EXPECT_DOUBLE_EQ(base::cpuTemp(cfg), 48.312);
  EXPECT_EQ(base::uptimeSec(cfg), 12345);
  writeText(cfg.sysRoot / "class/thermal/thermal_zone0/temp", "hot");
  EXPECT_EQ(base::cpuTemp(cfg), 0);
}

TEST(Text, ToValidUTF8ReplacesOnlyTheOddBytes) {
  std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"Ünïcödé ✓ 🚁", "Ünïcödé ✓ 🚁"},
      {"CAM\xc9RA", "CAM\uFFFDRA"},               // a Latin-1 byte
      {"a\xe2\x82", "a\uFFFD\uFFFD"},            // cut short
      {"\xc0\xaf", "\uFFFD\uFFFD"},              // overlong
      {"\xed\xa0\x80x", "\uFFFD\uFFFD\uFFFDx"},  // a surrogate
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::toValidUTF8(in), want) << base::quoteText(in);
}

TEST(Text, QuoteTextKeepsPrintableUTF8) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain.mp4", "\"plain.mp4\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tline\n\x01\x7f", "\"tab\\tline\\n\\x01\\x7f\""},
      {"Zo\xC3\xAB \xE2\x80\x94", "\"Zo\xC3\xAB \xE2\x80\x94\""},          // printable UTF-8 kept
      {"\xC2\x85\xE2\x80\xA8", "\"\\u0085\\u2028\""},                // C1 control, line separator
      {"bad\xFF\xC3", "\"bad\\xff\\xc3\""},                            // stray bytes
  };
  for (const auto& c : cases) EXPECT_EQ(base::quoteText(c.in), c.out) << c.in;
}

TEST(Text, QuoteTextEscapesAsPercentQ) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Dravel Vevaruri", R"("Dravel Vevaruri")"},
      {"", R"("")"},
      {R"(Team "Alpha")", R"("Team \"Alpha\"")"},
      {R"(C:\fpv)", R"("C:\\fpv")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"Ärø 🚁", "\"Ärø 🚁\""},
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("\u00a0\u2028\ufeff")"},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(base::quoteText(c.in), c.want) << c.in;
}

TEST(NetAddr, FormsOfAClientAddress) {
  // The board's own network: 2001:db8:5:6::/64.
  base::useOwnPrefixes([] {
    base::Prefix6 p;
    inet_pton(AF_INET6, "2001:db8:5:6::", &p.addr);
    p.bits = 64;
    return std::vector<base::Prefix6>{p};
  });
  struct Case {
    const char* addr;
    const char* host;
    const char* share;
  } cases[] = {
      {"192.0.2.7:51000", "192.0.2.7", "192.0.2.7"},
      {"10.0.0.7:80", "10.0.0.7", "10.0.0.7"},
      {"[2001:db8:1:2:aa:bb:cc:dd]:443", "2001:db8:1:2:aa:bb:cc:dd", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:80", "2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.9]:80", "::ffff:192.0.2.9", "192.0.2.9"},
      // Neighbours: each address a share of its own.
      {"[fe80::1]:80", "fe80::1", "fe80::1"},
      {"[fe80::aa:2]:80", "fe80::aa:2", "fe80::aa:2"},
      {"[FE80:0::0:3]:80", "FE80:0::0:3", "fe80::3"},
      {"[::1]:80", "::1", "::1"},
      {"[2001:db8:5:6::9]:80", "2001:db8:5:6::9", "2001:db8:5:6::9"},
      {"[2001:db8:5:6:1:2:3:4]:80", "2001:db8:5:6:1:2:3:4", "2001:db8:5:6:1:2:3:4"},
      {"[2001:db8:5:7::9]:80", "2001:db8:5:7::9", "2001:db8:5:7::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::hostOf(c.addr), c.host) << c.addr;
    EXPECT_EQ(base::shareKey(base::hostOf(c.addr)), c.share) << c.addr;
  }
  base::useOwnPrefixes(nullptr);
  sockaddr_storage ss{};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  a6->sin6_family = AF_INET6;
  a6->sin6_port = htons(14550);
  inet_pton(AF_INET6, "::ffff:10.0.0.2", &a6->sin6_addr);
  EXPECT_EQ(base::addrText(ss), "10.0.0.2:14550");
  inet_pton(AF_INET6, "fe80::1", &a6->sin6_addr);
  EXPECT_EQ(base::addrText(ss), "[fe80::1]:14550");
}
