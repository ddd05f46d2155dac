// The client against the stand-in update service (HTTPS on loopback with a
// test CA made at test time).
#include <gtest/gtest.h>

#include "update/update.h"
#include "base/testing.h"

#include <fstream>

#include "updatestandin.h"

// Tests update::Client against a local HTTPS service from updatesign::StandinService, which serves
// with a CA file made at test time. The first test needs no network: base() cuts blanks and a
// trailing slash, accepts http only for the loopback hosts shown, and refuses other schemes and
// unusable URLs. payloadURL resolves a package path under the base and refuses any path that would
// leave it. ClientFixture points a Client at the service, gives it the service's CA file, and puts
// the public half of a freshly generated key in slot 0, so releases that the tests publish with
// that key verify. The other tests publish releases, switch the service into misbehaving modes,
// and check the error codes that Check and Download return.
TEST(UpdateClient, BaseAndPayloadAddresses) {
  struct Case {
    const char* base;
    const char* want;
  } bases[] = {
      {"https://updates.example/dravel/", "https://updates.example/dravel"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"http://updates.example", "update: refusing to fetch updates over http — the address must be https"},
      {"ftp://10.0.0.1", "update: refusing to fetch updates over ftp — the address must be https"},
      {"updates.example", "update: the update address for this build is not a usable URL"},
      {"https://", "update: the update address for this build is not a usable URL"},
      {"", update::kNoSourceText},
  };
  for (const auto& c : bases) {
    update::Client cl;
    cl.BaseURL = c.base;
    auto b = cl.base();
    // Errors are compared by their message, so one table holds both accepted addresses and
    // refusals. The empty base falls back to DefaultBase, which is empty here, so it reports
    // kNoSourceText.
    EXPECT_EQ(b.ok() ? *b : b.error().message(), c.want) << c.base;
  }
  update::Client fallback;
  fallback.DefaultBase = " https://d.example/ ";
  EXPECT_EQ(*fallback.base(), "https://d.example");

  struct PCase {
    const char* path;
    const char* want;
  } paths[] = {
      {"pkg/dravel-control-1.0.18", "https://u.example/r/pkg/dravel-control-1.0.18"},
      {"../../../etc/passwd", "https://u.example/r/etc/passwd"},
      {"./a/../b?x=1#f", "https://u.example/r/b"},
      {"a b", "https://u.example/r/a%20b"},
      {"https://evil.example/p", "update: the update service offered a package from somewhere else; refusing it"},
      {"//evil.example/p", "update: the update service offered a package from somewhere else; refusing it"},
      {"javascript:x", "update: the update service offered a package from somewhere else; refusing it"},
      {"%zz", "update: the update service offered a package from somewhere else; refusing it"},
      {"  ", "update: the update service did not say where the package is"},
  };
  // Paths are resolved as relative references under "/r": ".." cannot climb above it, the query
  // and fragment are dropped and a space becomes %20. An absolute or scheme-relative address, a
  // non-http scheme or an undecodable escape is refused, and a blank path is reported as missing.
  for (const auto& c : paths) {
    auto u = update::payloadURL("https://u.example/r", c.path);
    EXPECT_EQ(u.ok() ? *u : u.error().message(), c.want) << c.path;
  }
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Members are built in declaration order, so the service and the key exist before the constructor
// body reads them; dir is only a path inside tmp and is not created here.
struct ClientFixture {
  updatesign::StandinService service{UPDATE_STANDIN};
  updatesign::KeyPair key = updatesign::generate();
  update::Client client;
  base::testing::TempDir tmp;
  fs::path dir = tmp.path / "updates";
  ClientFixture() {
    client.BaseURL = service.base();
    client.HTTP.caFile = service.caFile();
    client.keys.slot[0] = key.publicBase64();
  }
};

// Success maps to 0, so an unexpected success fails the comparison instead of reading an error
// that is not there.
int codeOf(const base::Result<std::pair<update::Manifest, update::Envelope>>& r) {
  return r.ok() ? 0 : r.error().code();
}

}  // namespace

TEST(UpdateClient, ChecksDownloadsAndStagesANewerRelease) {
  ClientFixture f;
  // 3 << 20 gives a payload of 3,145,728 bytes.
  std::string payload(3 << 20, 'n');
  auto s = f.service.publish(f.key, payload, updatesign::ManifestFields::of("1.0.18", "Better pictures."));
  // "1.0.18" is newer than the installed "1.0.17", so Check succeeds; the envelope's manifest and
  // signature come back decoded to exactly the bytes that were published.
  auto r = f.client.Check(20s, "1.0.17");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->first.version, "1.0.18");
  EXPECT_EQ(r->second.Manifest, s.manifest);
  EXPECT_EQ(r->second.Signature, s.signature);
  EXPECT_EQ(r->second.Payload, "pkg/dravel-control");

  auto m = f.client.Download(30min, r->second, f.dir, "1.0.17");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->notes, "Better pictures.");
  // StagedManifest verifies the staged files again from disk, independent of what Download
  // returned; the request log shows one fetch of the manifest and one of the package.
  auto staged = update::StagedManifest(f.client.keys, f.dir, "1.0.17");
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_FALSE(fs::exists(f.dir / "download.part"));
  EXPECT_EQ(f.service.requests(), "/latest.json\n/pkg/dravel-control\n");

  // The package changes on the service after the check: thrown away, and
  // nothing stays staged.
  std::ofstream(f.service.site() / "pkg/dravel-control", std::ios::binary) << std::string(3 << 20, 'N');
  // The same envelope now meets different bytes of the same length, so only the digest can catch
  // the change; the package staged by the first Download is gone as well.
  auto bad = f.client.Download(30min, r->second, f.dir, "1.0.17");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), update::kErrDigestMismatch);
  EXPECT_FALSE(fs::exists(f.dir / "staged.pkg"));
  EXPECT_FALSE(fs::exists(f.dir / "download.part"));
}

TEST(UpdateClient, NothingNewerAndRefusals) {
  ClientFixture f;
  // Only a strictly newer version is an update. 1.0.9 counts as older than 1.0.17, so versions are
  // compared by number in each part, not as text.
  f.service.publish(f.key, "program", updatesign::ManifestFields::of("1.0.17"));
  EXPECT_EQ(codeOf(f.client.Check(20s, "1.0.17")), update::kErrNoUpdate) << "same version";
  f.service.publish(f.key, "program", updatesign::ManifestFields::of("1.0.9"));
  EXPECT_EQ(codeOf(f.client.Check(20s, "1.0.17")), update::kErrNoUpdate) << "older version";
  // An empty installed version is a build that is not a release, and it gets kErrNotRelease rather
  // than a no-update answer.
  EXPECT_EQ(codeOf(f.client.Check(20s, "")), update::kErrNotRelease);

  f.service.publish(f.key, "program", updatesign::ManifestFields::of("1.0.18"));
  f.service.setMode("nocontent");
  // A 204 answer is read as nothing to install, not as an error.
  EXPECT_EQ(codeOf(f.client.Check(20s, "1.0.17")), update::kErrNoUpdate) << "204";
  f.service.setMode("badsig");
  // In "badsig" mode the signature does not verify against the key in slot 0.
  EXPECT_EQ(codeOf(f.client.Check(20s, "1.0.17")), update::kErrBadSignature);
  f.service.setMode("error");
  auto e = f.client.Check(20s, "1.0.17");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "update: the update service answered 500");
  // A redirect to plain http is not followed (and is no sign of being
  // offline).
  f.service.setMode("redirect");
  e = f.client.Check(20s, "1.0.17");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().code(), update::kErrOffline) << e.error().message();
  EXPECT_EQ(f.service.requests().find("redirect"), std::string::npos);
  // A service whose certificate the build does not trust is refused.
  f.service.setMode("");
  // This copy has no extra CA, so the test CA's certificate is not trusted; a refused certificate
  // must not be reported as offline.
  update::Client untrusting = f.client;
  untrusting.HTTP.caFile = "";
  e = untrusting.Check(20s, "1.0.17");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().code(), update::kErrOffline) << e.error().message();
}

TEST(UpdateClient, NetworkTroubleReadsAsOffline) {
  ClientFixture f;
  f.service.publish(f.key, "program", updatesign::ManifestFields::of("1.0.18"));
  // A service that took the connection and says nothing is not "offline".
  f.service.setMode("slow 5");
  update::Client slow = f.client;
  // The "slow 5" mode answers later than the 300 ms header timeout, so the request ends as
  // kErrNoAnswer; the rfind at position 0 checks that the message starts with kNoAnswerText.
  slow.HTTP.headerTimeout = 300ms;
  auto r = slow.Check(20s, "1.0.17");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), update::kErrNoAnswer) << r.error().message();
  EXPECT_EQ(r.error().message().rfind(update::kNoAnswerText, 0), 0u) << r.error().message();
  // ... nor one that never finishes the TLS handshake.
  base::testing::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  update::Client mute = f.client;
  mute.BaseURL = "https://127.0.0.1:" + std::to_string(silent.port);
  mute.HTTP.dialTimeout = 300ms;
  r = mute.Check(20s, "1.0.17");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), update::kErrNoAnswer) << r.error().message();

  update::Client refused = f.client;
  // Port 1 on loopback has nothing listening, so the connection is refused; only this case is
  // expected to read as kErrOffline.
  refused.BaseURL = "https://127.0.0.1:1";
  r = refused.Check(20s, "1.0.17");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), update::kErrOffline) << r.error().message();
  EXPECT_EQ(r.error().message().rfind(update::kOfflineText, 0), 0u) << r.error().message();
}
