/*
 * Tests the development credential end to end. Each fixture test gets a fresh mkdtemp directory,
 * removed in TearDown, and drives Load with build profiles and a captured log. It then checks the
 * token file, its mode and the exact log lines. The DevAuthorize tests call Authorize and
 * splitHostPort directly against tables of addresses and headers.
 */
#include "devauth/devauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/files.h"

namespace {

namespace fs = std::filesystem;

class DevCredential : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/devauth_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "dev-token";
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::BuildIdentity build(std::string profile) {
    base::BuildIdentity b;
    b.profile = std::move(profile);
    return b;
  }

  fs::path dir_, path_;
  base::CapturedLog log_;
};

TEST_F(DevCredential, ReleaseBuildDeletesTheToken) {
  { std::ofstream(path_) << std::string(64, 'a') << "\n"; }
  auto c = devauth::Load(path_, build("release"), log_.logger());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(c.token().empty());
  // The loaded token is empty, so even the exact header is refused.
  EXPECT_FALSE(c.Authorize("127.0.0.1:4000", std::string(64, 'a')));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0],
            "dev automation credential: this is not a development build — removed the token file that was on this "
            "device");

  // Nothing to remove: nothing is logged.
  devauth::Load(path_, build("release"), log_.logger());
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(DevCredential, DevelopmentBuildMintsThenLoads) {
  // Surrounding whitespace and case are ignored, but the comparison is whole, so "develop" fails.
  EXPECT_TRUE(devauth::DevelopmentBuild(build(" Development\n")));
  EXPECT_FALSE(devauth::DevelopmentBuild(build("release")));
  EXPECT_FALSE(devauth::DevelopmentBuild(build("develop")));

  auto minted = devauth::Load(path_, build("development"), log_.logger());
  // Minted tokens are lower case because sodium_bin2hex writes lower-case hex.
  ASSERT_TRUE(std::regex_match(minted.token(), std::regex("^[0-9a-f]{64}$"))) << minted.token();
  EXPECT_EQ(base::readFile(path_).valueOr(""), minted.token() + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared; mint's chmod sets them regardless of the umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file was renamed over the token file.
  EXPECT_FALSE(fs::exists(dir_ / "dev-token.tmp"));
  EXPECT_TRUE(log_.contains(
      "dev automation credential: minted a new token (development build; read it as root on the device)"));

  // A second Load reads the existing file instead of minting, so the token is unchanged.
  auto loaded = devauth::Load(path_, build("development"), log_.logger());
  EXPECT_EQ(loaded.token(), minted.token());
  EXPECT_TRUE(log_.contains("dev automation credential: ready (development build; read it as root on the device)"));

  // An upper-case token is kept in lower case; a broken one is replaced.
  std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  { std::ofstream(path_) << "  " << upper << "\n\n"; }
  // The leading blanks and the extra line feed are trimmed before the 64-digit check.
  EXPECT_EQ(devauth::Load(path_, build("development"), log_.logger()).token(),
            "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  { std::ofstream(path_) << std::string(63, 'a') << "g\n"; }
  // 63 'a' plus 'g' is 64 characters but not all hex, so validToken fails and a new token is
  // minted and written.
  auto replaced = devauth::Load(path_, build("development"), log_.logger());
  EXPECT_EQ(replaced.token().size(), 64u);
  EXPECT_NE(replaced.token(), std::string(63, 'a') + "g");
  EXPECT_EQ(base::readFile(path_).valueOr(""), replaced.token() + "\n");
}

TEST_F(DevCredential, MintFailureGrantsNothing) {
  // The parent directory does not exist, so mint's open fails and Load logs a single unavailable
  // line.
  auto c = devauth::Load(dir_ / "missing-dir" / "dev-token", build("development"), log_.logger());
  EXPECT_TRUE(c.token().empty());
  // An empty header against an empty token is still refused by the empty-token check.
  EXPECT_FALSE(c.Authorize("127.0.0.1:1", ""));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.lines()[0].starts_with("dev automation credential: unavailable — ")) << log_.lines()[0];
}

TEST(DevAuthorize, LoopbackAndHeader) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  devauth::Credential c(token);
  // The cases cover bracketed, bare and IPv4-mapped loopback forms, whitespace around the header,
  // non-loopback or unparsable peers, and headers that differ in case or length.
  struct Case {
    std::string remote, header;
    bool want;
  } cases[] = {
      {"127.0.0.1:5555", token, true},
      {"127.8.9.10:1", token, true},
      {"[::1]:80", token, true},
      {"::1", token, true},
      {"127.0.0.1", token, true},
      {"[::ffff:127.0.0.1]:9", token, true},
      {"127.0.0.1:5555", " \t" + token + "\r\n", true},
      {"192.168.4.20:5555", token, false},
      {"10.0.0.200:1", token, false},
      {"[fe80::1]:80", token, false},
      {"localhost:80", token, false},
      {"", token, false},
      {"127.0.0.1:5555", "", false},
      {"127.0.0.1:5555", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", false},
      {"127.0.0.1:5555", token.substr(0, 63), false},
      {"127.0.0.1:5555", token + "0", false},
  };
  // Both values are streamed on failure so that a broken case can be identified.
  for (const auto& k : cases) EXPECT_EQ(c.Authorize(k.remote, k.header), k.want) << k.remote << " " << k.header;
  EXPECT_FALSE(devauth::Credential().Authorize("127.0.0.1:1", ""));
}

TEST(DevAuthorize, SplitHostPort) {
  // "host:" splits with an empty port. "[::1]" and "::1" lack a port separator after the host, and
  // stray brackets anywhere are refused.
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:8080", true, "::1", "8080"},
      {"host:", true, "host", ""},
      {"Vevaruri.local:80", true, "Vevaruri.local", "80"},
      {"host", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"a[b:80", false, "", ""},
      {"a]b:80", false, "", ""},
  };
  for (const auto& k : cases) {
    auto hp = devauth::splitHostPort(k.in);
    ASSERT_EQ(hp.has_value(), k.ok) << k.in;
    if (hp) {
      EXPECT_EQ(hp->host, k.host) << k.in;
      EXPECT_EQ(hp->port, k.port) << k.in;
    }
  }
  // "[::1]" does not split, so hostPart returns it unchanged, brackets included.
  EXPECT_EQ(devauth::hostPart("[::1]"), "[::1]");
  EXPECT_EQ(devauth::hostPart("10.1.2.3:9"), "10.1.2.3");
}

}  // namespace
