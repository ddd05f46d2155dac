#include "base/testing.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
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

TEST(Files, DurableWriteReplacesWithModeAndLeavesNoTemp) {
  TempDir d;
  auto p = d.path / "state.json";
  writeText(p, "old");
  ASSERT_TRUE(base::writeFileDurable(p, "new", 0600).ok());
  EXPECT_EQ(*base::readFile(p), "new");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(d.path / "state.json.tmp"));
}

TEST(Files, DurableWriteFailuresLeaveNoTemp) {
  TempDir d;
  // Renaming a file over a non-empty directory fails: the temp must go.
  fs::create_directories(d.path / "target" / "inner");
  auto r = base::writeFileDurable(d.path / "target", "x");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(d.path / "target.tmp"));
  // A missing directory fails at create time.
  EXPECT_FALSE(base::writeFileDurable(d.path / "nope" / "f", "x").ok());
}

TEST(Files, MissingIsNotBroken) {
  TempDir d;
  auto missing = base::readFileIfExists(d.path / "absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A directory cannot be read as a file: an error, not "missing".
  EXPECT_FALSE(base::readFileIfExists(d.path).ok());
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

TEST(Process, TimeoutKillsTheWholeGroup) {
  TempDir d;
  auto marker = d.path / "grandchild-alive";
  auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker after 2 s unless the group dies.
  auto r = base::runProgram(
      {{"sh", "-c", "(sleep 2; touch " + marker.string() + ") & sleep 30"}, 300ms, {}, {}, {}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_LT(took, 2s);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(Process, UnknownProgramIsAnError) {
  auto r = base::runProgram({{"no-such-program-dravel"}, {}, {}, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("executable file not found"), std::string::npos);
}

TEST(System, SystemctlActiveUsesTheProgramOnPath) {
  TempDir d;
  writeText(d.path / "bin" / "systemctl",
            "#!/bin/sh\ncase \"$2\" in good) echo active;; slow) sleep 5; echo active;; *) echo inactive; exit 3;; esac\n");
  fs::permissions(d.path / "bin" / "systemctl", fs::perms::owner_all);
  std::string oldPath = getenv("PATH");
  setenv("PATH", (d.path / "bin").string().append(":").append(oldPath).c_str(), 1);
  auto m = base::systemctlActive({"good", "bad", "slow"}, 500ms);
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
