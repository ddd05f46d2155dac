/*
 * Exercises the update path from end to end: reading an update container, comparing versions,
 * checking manifest signatures against two key slots, checking payload digests, staging a package
 * into a directory, gating installs on current activity, and swapping the program with rollback.
 * The container is a TAR whose entries must come in a fixed order: a format marker, manifest.json,
 * manifest.sig, then payload. Most tests build a Fixture, whose generated key pair has its public
 * half in key slot 0. They then use the updatesign helpers to sign a manifest for a payload and
 * wrap it in such a TAR. Apply is driven through FakeRunner, which records each stop, start and
 * health call and fails a set number of them.
 */
#include "update/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "sign.h"

namespace fs = std::filesystem;
using update::Keys;

namespace {

// Each Fixture gets its own key pair from generate(), and only key slot 0 is filled, so manifests
// signed with keyId 0 verify and slot 1 stays empty.
struct Fixture {
  updatesign::KeyPair key = updatesign::generate();
  Keys keys;
  // Slot 0 holds the public key as base64 text, the form trustedKey decodes.
  Fixture() { keys.slot[0] = key.publicBase64(); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes the bytes and then sets the mode explicitly, so the result does not depend on the umask;
// the default mode is owner read and write only.
void put(const fs::path& p, const std::string& data, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << data;
  fs::permissions(p, perms);
}

}  // namespace

// The update file's layout, entry by entry, with the sentences people see.
TEST(Release, ReadsTheLayoutAndRefusesEverythingElse) {
  Fixture f;
  // Default manifest fields sign "program", so the manifest records version 1.0.18 and size 7.
  auto s = updatesign::signPayload(f.key, "program", {});
  // sig63 is one byte short of a 64-byte signature, which the reader reports as damage. sig65 is
  // one byte over and is refused by the entry size cap before its body is read.
  std::string sig63 = s.signature.substr(0, 63), sig65 = s.signature + "x";
  struct Case {
    const char* what;
    std::vector<updatesign::Entry> entries;
    // Each entry is a name and its data. An optional third value overrides the size written in the
    // header, and an optional fourth sets the TAR type flag, where 'x' is a PAX extended header
    // and 'L' a GNU long name. In the accepted PAX case the record "22 path=…\n" is exactly 22
    // bytes counting its own length field, and it renames the following entry "other" to the
    // marker.
    std::string want;  // "" means accepted
  } cases[] = {
      {"marker with LF", {{"dravel-update", "1\n"}, {"manifest.json", s.manifest}, {"manifest.sig", s.signature}, {"payload", "program"}}, ""},
      {"marker with blank CR LF", {{"dravel-update", "1 \r\n"}, {"manifest.json", s.manifest}, {"manifest.sig", s.signature}, {"payload", "program"}}, ""},
      {"marker with a leading blank", {{"dravel-update", " 1\n"}, {"manifest.json", s.manifest}},
       "release: this update file is format version \" 1\"; this program understands \"1\". Use a matching version of the tools"},
      {"marker two", {{"dravel-update", "2\n"}},
       "release: this update file is format version \"2\"; this program understands \"1\". Use a matching version of the tools"},
      {"no marker", {{"manifest.json", s.manifest}}, "release: this is not a Dravel update file"},
      {"out of order", {{"dravel-update", "1"}, {"manifest.sig", s.signature}, {"manifest.json", s.manifest}},
       "release: expected \"manifest.json\", found \"manifest.sig\" — the file is not in the order a Dravel update file uses"},
      {"dot-slash name", {{"dravel-update", "1"}, {"./manifest.json", s.manifest}},
       "release: expected \"manifest.json\", found \"./manifest.json\" — the file is not in the order a Dravel update file uses"},
      {"signature of 63 bytes", {{"dravel-update", "1"}, {"manifest.json", s.manifest}, {"manifest.sig", sig63}},
       "release: the signature in this file is 63 bytes, want 64 — the file is damaged"},
      {"signature of 65 bytes", {{"dravel-update", "1"}, {"manifest.json", s.manifest}, {"manifest.sig", sig65}},
       "release: manifest.sig is 65 bytes, which is far larger than any real one; refusing to read it"},
      {"oversize manifest header", {{"dravel-update", "1"}, {"manifest.json", s.manifest, int64_t{1} << 40}},
       "release: manifest.json is 1099511627776 bytes, which is far larger than any real one; refusing to read it"},
      {"oversize marker header", {{"dravel-update", "1", int64_t{1} << 40}}, "release: this is not a Dravel update file"},
      {"oversize PAX header", {{"pax", "", int64_t{1} << 40, 'x'}, {"dravel-update", "1"}},
       "release: this is not a Dravel update file"},
      {"oversize GNU long name", {{"././@LongLink", "", int64_t{1} << 40, 'L'}, {"dravel-update", "1"}},
       "release: this is not a Dravel update file"},
      {"PAX path names the marker", {{"pax", "22 path=dravel-update\n", std::nullopt, 'x'}, {"other", "1"},
                                     {"manifest.json", s.manifest}, {"manifest.sig", s.signature}, {"payload", "program"}},
       ""},
      {"no manifest", {{"dravel-update", "1"}}, "release: this file is missing manifest.json: EOF"},
      {"no payload", {{"dravel-update", "1"}, {"manifest.json", s.manifest}, {"manifest.sig", s.signature}},
       "release: this file has no payload: EOF"},
      {"wrong payload name", {{"dravel-update", "1"}, {"manifest.json", s.manifest}, {"manifest.sig", s.signature}, {"program", "x"}},
       "release: expected \"payload\" after the signature, found \"program\""},
  };
  for (const auto& c : cases) {
    // Each case is built as a fresh in-memory TAR and read from bytes, not from a file.
    std::string file = updatesign::tar(c.entries);
    auto r = release::Read(file);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->Manifest, s.manifest) << c.what;
      EXPECT_EQ(r->Signature, s.signature) << c.what;
      // 7 is the length of "program"; the size comes from the payload's TAR header.
      EXPECT_EQ(r->PayloadSize, 7) << c.what;
      // A 16-byte buffer is larger than the 7-byte payload, so a single read should return all of
      // it.
      char buf[16];
      auto n = r->Payload->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << c.what;
      EXPECT_EQ(std::string(buf, *n), "program") << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
  }
  // Not a TAR at all: a ZIP file, nothing, random bytes.
  for (std::string junk : {std::string("PK\x03\x04\x14\x00\x00\x00", 8) + std::string(600, 'z'), std::string(),
                           std::string(2000, '\x7f')}) {
    // Whatever the input, including an empty string, the error code must be kErrNotUpdateFile; the
    // message is printed only for diagnosis.
    auto r = release::Read(junk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), release::kErrNotUpdateFile) << r.error().message();
  }
}

TEST(Release, ReadsFromAFileDescriptorAndReportsATruncatedPayload) {
  Fixture f;
  std::string payload(300000, 'p');
  // Only the first 200000 bytes of a 300000-byte payload's file are written, so the headers are
  // complete but the data stops partway through the payload.
  auto file = updatesign::updateFile(updatesign::signPayload(f.key, payload, {}), payload);
  base::testing::TempDir dir;
  put(dir.path / "u.dravelupdate", file.substr(0, 200000));
  int fd = ::open((dir.path / "u.dravelupdate").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Opening succeeds because only the headers are parsed at this point, and PayloadSize reports
  // the size the header claims, not what is on disk.
  auto r = release::ReadFd(fd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->PayloadSize, 300000);
  std::vector<char> buf(1 << 16);
  base::Result<size_t> n = size_t{0};
  int64_t total = 0;
  while ((n = r->Payload->read(buf.data(), buf.size())) && *n > 0) total += static_cast<int64_t>(*n);
  // A clean zero-length end here would mean the reader accepted a short payload as complete.
  EXPECT_FALSE(n.ok()) << "a payload cut short must fail, read " << total;
  ::close(fd);
}

TEST(Update, Versions) {
  struct Case {
    const char* candidate;
    const char* installed;
    int want;  // 0 passes
  } cases[] = {
      {"1.0.17", "1.0.17", update::kErrNotNewer},  {"1.0.17.0", "1.0.17", update::kErrNotNewer},
      {"1.0.18", "1.0.17", 0},                     {"1.1", "1.0.17", 0},
      {"1.0.9", "1.0.17", update::kErrNotNewer},   {"2", "1.9.9.9", 0},
      {"1.2.3.4.5", "1.0", update::kErrBadVersion}, {"1..2", "1.0", update::kErrBadVersion},
      {"1.a", "", update::kErrBadVersion},         {"1234567890", "", update::kErrBadVersion},
      {"", "", update::kErrBadVersion},            {" 01.+2 ", "1.1", 0},
      {"0.1", "", 0},                              {"0.1", "garbage", 0},
  };
  for (const auto& c : cases) {
    auto r = update::checkNewer(c.candidate, c.installed);
    // A passing case is written as 0, so one column holds both success and the expected error
    // code.
    EXPECT_EQ(r.ok() ? 0 : r.error().code(), c.want) << c.candidate << " vs " << c.installed;
  }
  // InstalledVersion trims blanks and drops one leading 'v'; anything that does not parse as a
  // version, like "dev-build", becomes an empty string.
  EXPECT_EQ(update::InstalledVersion("v1.0.17"), "1.0.17");
  EXPECT_EQ(update::InstalledVersion(" 1.0.17\n"), "1.0.17");
  EXPECT_EQ(update::InstalledVersion(""), "");
  EXPECT_EQ(update::InstalledVersion("dev-build"), "");
}

TEST(Update, SignaturesAndKeySlots) {
  Fixture f;
  auto other = updatesign::generate();
  auto good = updatesign::signPayload(f.key, "program", {});
  auto byOther = updatesign::signPayload(other, "program", {});
  updatesign::ManifestFields slot1;
  // keyId 1 selects slot 1, which the fixture leaves empty, giving kErrNoKey; keyId 2 is outside
  // the two slots.
  slot1.keyId = 1;
  auto inSlot1 = updatesign::signPayload(f.key, "program", slot1);
  slot1.keyId = 2;
  auto inSlot2 = updatesign::signPayload(f.key, "program", slot1);
  auto edited = good;
  // find("1.0.18") + 4 is the '1' of "18", so the signed manifest now says 1.0.98 while its
  // signature still covers the original bytes.
  edited.manifest[edited.manifest.find("1.0.18") + 4] = '9';
  // Version 1.0.17 equals the installed version used below, so this genuine manifest is refused as
  // not newer.
  auto older = updatesign::signPayload(f.key, "program", updatesign::ManifestFields::of("1.0.17"));

  // Copies of the fixture keys with slot 0 replaced by text that is not base64, and by base64 of a
  // 5-byte value.
  Keys badB64 = f.keys, short32 = f.keys;
  badB64.slot[0] = "not base64!";
  short32.slot[0] = updatesign::base64("short");

  struct Case {
    const char* what;
    const Keys* keys;
    updatesign::Signed s;
    std::string want;  // "" passes
    int code = 0;
  } cases[] = {
      {"good", &f.keys, good, ""},
      {"other key", &f.keys, byOther, update::kBadSignatureText, update::kErrBadSignature},
      {"edited manifest", &f.keys, edited, update::kBadSignatureText, update::kErrBadSignature},
      {"empty slot 1", &f.keys, inSlot1, update::kNoKeyText, update::kErrNoKey},
      {"slot 2", &f.keys, inSlot2, "update: unknown signing key slot 2"},
      {"short signature", &f.keys, {good.manifest, good.signature.substr(1)}, update::kBadSignatureText, update::kErrBadSignature},
      {"bad base64 key", &badB64, good, "update: signing key slot 0 is not valid base64: illegal base64 data"},
      {"short key", &short32, good, "update: signing key slot 0 is 5 bytes, want 32"},
      {"not newer", &f.keys, older, update::kNotNewerText, update::kErrNotNewer},
      {"not JSON", &f.keys, {"{", updatesign::sign(f.key, "{")}, "update: manifest is not readable: invalid JSON"},
  };
  for (const auto& c : cases) {
    // Every case is checked against installed version 1.0.17.
    auto r = update::VerifyManifest(*c.keys, c.s.manifest, c.s.signature, "1.0.17");
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_EQ(r->version, "1.0.18");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    if (c.code) {
      EXPECT_EQ(r.error().code(), c.code) << c.what;
    }
  }
  // Slot 1 filled: the same manifest passes.
  Keys both = f.keys;
  // The key is padded with blanks and a newline to show slot text is trimmed before decoding.
  both.slot[1] = "  " + f.key.publicBase64() + "\n";
  EXPECT_TRUE(update::VerifyManifest(both, inSlot1.manifest, inSlot1.signature, "1.0.17").ok());
  // A default Keys has both slots empty, so it counts as not configured.
  EXPECT_FALSE(Keys{}.configured());
  EXPECT_TRUE(both.configured());
}

TEST(Update, VerifyChecksThePayloadBeforeTheVersion) {
  Fixture f;
  // Wraps the payload string in a BufferReader so Verify reads it like a downloaded package.
  auto check = [&](const updatesign::Signed& s, const std::string& payload) {
    release::BufferReader r(payload);
    return update::Verify(f.keys, s.manifest, s.signature, r, "1.0.17");
  };
  auto good = updatesign::signPayload(f.key, "program", {});
  EXPECT_TRUE(check(good, "program").ok());
  // Same length, one byte different, so the size check passes and the digest comparison fails.
  EXPECT_EQ(check(good, "progrAm").error().code(), update::kErrDigestMismatch);
  // One extra byte makes 8 against the manifest's 7, and the size message comes before any digest
  // comparison.
  EXPECT_EQ(check(good, "program!").error().message(),
            "update: package is 8 bytes, the signed manifest says 7 — the download is incomplete");
  // A genuine but older package is refused for its version only after its
  // payload was read: a damaged one says so first.
  auto older = updatesign::signPayload(f.key, "program", updatesign::ManifestFields::of("1.0.1"));
  EXPECT_EQ(check(older, "program").error().code(), update::kErrNotNewer);
  EXPECT_EQ(check(older, "PROGRAM").error().code(), update::kErrDigestMismatch);
  // Size 0: any length whose digest matches.
  updatesign::ManifestFields m;
  // These fields leave size at 0, which skips the length check, so only the digest decides.
  m.sha256 = updatesign::sha256Hex("anything at all");
  std::string text = updatesign::manifestJSON(m);
  EXPECT_TRUE(check({text, updatesign::sign(f.key, text)}, "anything at all").ok());
  // A 3-character digest is refused as malformed before any payload byte is compared.
  m.sha256 = "abc";
  text = updatesign::manifestJSON(m);
  EXPECT_EQ(check({text, updatesign::sign(f.key, text)}, "x").error().message(), "update: manifest digest is malformed");
  update::Manifest d;
  // Describe trims the version before printing it; a manifest with no version prints "unknown" and
  // omits the date part.
  d.version = " 1.2 ";
  d.buildDate = "2026-09-01";
  EXPECT_EQ(d.Describe(), "Version 1.2, released 2026-09-01");
  EXPECT_EQ(update::Manifest{}.Describe(), "Version unknown");
}

TEST(Update, StageKeepsOnlyVerifiedPackages) {
  Fixture f;
  base::testing::TempDir tmp;
  fs::path dir = tmp.path / "updates";
  // stagedPaths names the pkg, manifest and sig files that Stage writes inside dir.
  auto p = update::stagedPaths(dir);
  // Reads the update file first, so a container error is returned without calling Stage.
  auto stage = [&](const std::string& file) -> base::Result<update::Manifest> {
    auto c = release::Read(file);
    if (!c) return c.error();
    return update::Stage(f.keys, dir, *c, "1.0.17");
  };
  std::string payload(100000, 'x');
  // ManifestFields::of sets the version and the release notes, which Stage hands back in the
  // Manifest.
  auto good = updatesign::signPayload(f.key, payload, updatesign::ManifestFields::of("1.0.18", "faster"));
  auto m = stage(updatesign::updateFile(good, payload));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->notes, "faster");
  EXPECT_EQ(slurp(p.pkg), payload);
  EXPECT_EQ(slurp(p.manifest), good.manifest);
  EXPECT_EQ(slurp(p.sig), good.signature);
  // The staged manifest is world-readable (0644), unlike files written with put.
  EXPECT_EQ(fs::status(p.manifest).permissions() & fs::perms::all, fs::perms(0644));
  // upload.part is the working file for the copy; after success it must be gone.
  EXPECT_FALSE(fs::exists(dir / "upload.part"));
  // StagedManifest re-checks the staged files with the same keys and installed version.
  ASSERT_TRUE(update::StagedManifest(f.keys, dir, "1.0.17").ok());

  // A failed upload leaves nothing staged, no part file.
  auto bad = updatesign::signPayload(updatesign::generate(), payload, {});
  auto r = stage(updatesign::updateFile(bad, payload));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), update::kErrBadSignature);
  // The good package staged just before is also gone after this failed Stage.
  for (const auto& q : {p.pkg, p.sig, p.manifest, dir / "upload.part"}) EXPECT_FALSE(fs::exists(q)) << q;
  // A missing staged package reads as not there.
  EXPECT_EQ(update::StagedManifest(f.keys, dir, "1.0.17").error().code(), update::kErrNotExist);

  // One byte of the staged manifest edited: refused by its signature.
  ASSERT_TRUE(stage(updatesign::updateFile(good, payload)).ok());
  std::string edited = good.manifest;
  edited[edited.find("faster")] = 'F';
  // put rewrites the manifest with mode 0600, and its signature no longer matches the edited byte.
  put(p.manifest, edited);
  EXPECT_EQ(update::StagedManifest(f.keys, dir, "1.0.17").error().code(), update::kErrBadSignature);
  EXPECT_TRUE(update::ClearStaged(dir).ok());
  // A second ClearStaged on an already cleared directory still succeeds.
  EXPECT_TRUE(update::ClearStaged(dir).ok());
  // An orphan package without its manifest goes at start.
  put(p.pkg, "half");
  // A package file with no manifest beside it is an orphan; removeOrphan deletes it and returns
  // true.
  EXPECT_TRUE(update::removeOrphan(dir));
  EXPECT_FALSE(fs::exists(p.pkg));
}

TEST(Update, StageRefusesOversizePackages) {
  Fixture f;
  base::testing::TempDir tmp;
  fs::path dir = tmp.path / "updates";
  auto s = updatesign::signPayload(f.key, "x", {});
  // The previous staged package stays when a claim is refused up front.
  ASSERT_TRUE(fs::create_directories(dir));
  // The name staged.pkg is written by hand to stand for a package staged earlier.
  put(dir / "staged.pkg", "previous");
  // The payload header claims kMaxPackage + 1 bytes but no data follows. Read succeeds on headers
  // alone, so Stage must refuse the claim itself.
  std::string claim = updatesign::tar({{"dravel-update", "1"}, {"manifest.json", s.manifest}, {"manifest.sig", s.signature},
                                       {"payload", "", update::kMaxPackage + 1}});
  auto c = release::Read(claim);
  ASSERT_TRUE(c.ok());
  auto r = update::Stage(f.keys, dir, *c, "1.0.17");
  // 268435457 is kMaxPackage + 1, and kMaxPackage is 268435456, that is 256 MiB.
  EXPECT_EQ(r.error().message(), "update: that package claims 268435457 bytes; a Vevaruri refuses anything over 268435456");
  // A claim refused before copying leaves the earlier staged package in place.
  EXPECT_EQ(slurp(dir / "staged.pkg"), "previous");

  // A payload that says less than it holds is refused after the copy.
  struct Endless : release::Reader {
    int64_t left = update::kMaxPackage + 1;
    base::Result<size_t> read(char* buf, size_t n) override {
      size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
      std::memset(buf, 'x', k);
      left -= static_cast<int64_t>(k);
      return k;
    }
  };
  release::Container big;
  big.Manifest = s.manifest;
  big.Signature = s.signature;
  big.Payload = std::make_unique<Endless>();
  // A claimed size of 1 passes the check before copying, so only counting bytes during the copy
  // can catch the oversize payload.
  big.PayloadSize = 1;
  r = update::Stage(f.keys, dir, big, "1.0.17");
  EXPECT_EQ(r.error().message(), "update: that package is larger than 268435456 bytes; refusing it");
  // Once the copy has started and fails, both the part file and the earlier staged.pkg are gone.
  EXPECT_FALSE(fs::exists(dir / "upload.part"));
  EXPECT_FALSE(fs::exists(dir / "staged.pkg"));
}

TEST(Update, Gating) {
  struct Case {
    // The cases show the priority of reasons: a recording outranks viewers, and broadcasting
    // outranks a connected drone.
    update::Activity a;
    bool idle;
    std::string reason;
  } cases[] = {
      {{}, true, "Ready to install."},
      {{.RecordingActive = true, .Viewers = 2}, false,
       "A recording is in progress. The update will wait until it finishes — footage is never interrupted."},
      {{.Broadcasting = true, .DroneOnline = true}, false, "You are broadcasting. The update will wait until the broadcast ends."},
      {{.Restreaming = true}, false, "You are streaming to a destination. The update will wait until that stops."},
      {{.DroneOnline = true}, false, "The drone is connected and sending a picture. The update will wait until the flight ends."},
      {{.Viewers = 2}, false, "2 viewer(s) are watching. The update will wait until they have finished."},
  };
  for (const auto& c : cases) {
    auto [ok, why] = update::CanInstall(c.a);
    EXPECT_EQ(ok, c.idle);
    EXPECT_EQ(why, c.reason);
    // Idle must agree with CanInstall on whether installing may proceed.
    EXPECT_EQ(update::Idle(c.a).first, c.idle);
  }
  // Idle's reason is only the first sentence of CanInstall's reason, without the "will wait" part.
  EXPECT_EQ(update::Idle({.Viewers = 2}).second, "2 viewer(s) are watching.");
}

namespace {

// FakeRunner records the calls and fails the ones it is told to.
struct FakeRunner : update::Runner {
  std::vector<std::string> calls;
  int failStop = 0, failStart = 0, failHealthy = 0;  // how many calls of each fail (from the first)
  // Records every call, then fails while the counter for that step is above zero, counting it
  // down, so failStart = 2 fails the first two starts.
  base::Result<void> step(const char* name, int& fail) {
    calls.push_back(name);
    if (fail > 0) {
      --fail;
      return base::Error(std::string(name) + " failed");
    }
    return base::ok();
  }
  base::Result<void> Healthy() override { return step("healthy", failHealthy); }
  base::Result<void> Start() override { return step("start", failStart); }
  base::Result<void> Stop() override { return step("stop", failStop); }
};

struct Swap {
  base::testing::TempDir tmp;
  // Apply uses the ".new" and ".prev" names next to the program; the tests check for these exact
  // paths.
  fs::path program = tmp.path / "dravel-control";
  fs::path next = tmp.path / "dravel-control.new";
  fs::path prev = tmp.path / "dravel-control.prev";
  // The program starts executable (0755) so the tests can check that both the swapped-in and the
  // kept copy keep that mode.
  Swap() { put(program, "old program", fs::perms(0755)); }
  // With no want manifest, Apply does not compare the payload with a digest.
  base::Result<void> apply(FakeRunner& r, const std::string& payload = "new program",
                           const update::Manifest* want = nullptr) {
    release::BufferReader in(payload);
    update::ApplyOptions o;
    o.want = want;
    return update::Apply(program, in, r, o);
  }
};

}  // namespace

TEST(Update, ApplySwapsAndRollsBack) {
  {
    Swap s;
    FakeRunner r;
    ASSERT_TRUE(s.apply(r).ok());
    EXPECT_EQ(slurp(s.program), "new program");
    EXPECT_EQ(slurp(s.prev), "old program");
    EXPECT_EQ(fs::status(s.program).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(s.prev).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(s.next));
    // A successful swap calls stop, then start, then healthy, each exactly once.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"stop", "start", "healthy"}));
  }
  {  // Stop fails: nothing changed, ".new" gone, ".prev" a copy.
    Swap s;
    FakeRunner r;
    r.failStop = 1;
    auto e = s.apply(r);
    EXPECT_EQ(e.error().message(), "update: could not stop the service: stop failed");
    EXPECT_EQ(slurp(s.program), "old program");
    EXPECT_FALSE(fs::exists(s.next));
    // The ".prev" copy exists even though stop failed, so it is written before the service is
    // stopped.
    EXPECT_EQ(slurp(s.prev), "old program");
  }
  {  // Not healthy: the old program is back and started.
    Swap s;
    FakeRunner r;
    r.failHealthy = 1;
    auto e = s.apply(r);
    EXPECT_EQ(e.error().code(), update::kErrRolledBack);
    EXPECT_EQ(e.error().message(), std::string(update::kRolledBackText) +
                                       ": the new version started but was not working: healthy failed");
    EXPECT_EQ(slurp(s.program), "old program");
    // After a failed health check, the second stop and start are the rollback to the old program.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"stop", "start", "healthy", "stop", "start"}));
  }
  {  // The new program does not start and the old one will not either.
    Swap s;
    FakeRunner r;
    // Both the new program's start and the rollback's start fail, giving kErrRollbackFailed with
    // both reasons in the message.
    r.failStart = 2;
    auto e = s.apply(r);
    EXPECT_EQ(e.error().code(), update::kErrRollbackFailed);
    EXPECT_EQ(e.error().message(),
              "update: the new version would not start: start failed — the previous version was restored but would "
              "not start: start failed");
  }
  {  // No ".prev" to go back to (it vanished after the copy).
    Swap s;
    // Start deletes ".prev" and then fails, so the rollback has nothing to restore. It bypasses
    // step, so no calls are recorded.
    struct Vanishing : FakeRunner {
      fs::path prev;
      base::Result<void> Start() override {
        fs::remove(prev);
        return base::Error("start failed");
      }
    } r;
    r.prev = s.prev;
    auto e = s.apply(r);
    EXPECT_EQ(e.error().code(), update::kErrNoPrevious);
    EXPECT_NE(e.error().message().find("the new version would not start: start failed"), std::string::npos)
        << e.error().message();
  }
  {  // Bytes that do not match the manifest never reach the program path.
    Swap s;
    FakeRunner r;
    update::Manifest want;
    want.sha256 = updatesign::sha256Hex("new program");
    // 11 is the length of "new program", so the size check passes and only the one-byte digest
    // difference decides.
    want.size = 11;
    auto e = s.apply(r, "new progrAm", &want);
    EXPECT_EQ(e.error().code(), update::kErrDigestMismatch);
    // No runner call means the service was never stopped for a payload that failed its digest.
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(slurp(s.program), "old program");
    EXPECT_FALSE(fs::exists(s.next));
    // The same Swap then succeeds, so the refused attempt left nothing behind that blocks a later
    // one.
    ASSERT_TRUE(s.apply(r, "new program", &want).ok());
  }
}
