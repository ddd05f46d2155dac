// Signed updates of dravel-control: the signed manifest and its keys, the
// version rules, verification of a payload, the staging directory, the
// client of the update service, install gating and the swap of the program
// file. Nothing here knows about HTTP routes, the status document or the
// service manager: callers pass plain values.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "release/release.h"

namespace update {

namespace fs = std::filesystem;

// Error codes, compared through wrapping (base::Error keeps the code).
inline constexpr int kErrNoKey = 2701;
inline constexpr int kErrBadSignature = 2702;
inline constexpr int kErrDigestMismatch = 2703;
inline constexpr int kErrNotNewer = 2704;
inline constexpr int kErrBadVersion = 2705;
inline constexpr int kErrNoSource = 2706;
inline constexpr int kErrOffline = 2707;
inline constexpr int kErrNoUpdate = 2708;
inline constexpr int kErrNotRelease = 2709;
inline constexpr int kErrRolledBack = 2710;
inline constexpr int kErrNoPrevious = 2711;
inline constexpr int kErrNotExist = 2712;  // a staged file that is not there
// A roll-back that did not bring the previous program back to life (the
// rename failed, or the restored program would not start).
inline constexpr int kErrRollbackFailed = 2713;
// The update service took the connection but never answered.
inline constexpr int kErrNoAnswer = 2714;

extern const char* const kNoKeyText;
extern const char* const kBadSignatureText;
extern const char* const kDigestMismatchText;
extern const char* const kNotNewerText;
extern const char* const kBadVersionText;
extern const char* const kNoSourceText;
extern const char* const kOfflineText;
extern const char* const kNoAnswerText;
extern const char* const kNoUpdateText;
extern const char* const kNotReleaseText;
extern const char* const kRolledBackText;
extern const char* const kNoPreviousText;

// The sentinel errors themselves.
base::Error sentinel(int code);

inline constexpr int64_t kMaxPackage = 268435456;  // bytes

// Keys are the two build-time signing-key slots: padded standard Base64 of
// a 32-byte Ed25519 public key each; blanks around it ignored; empty means
// no key.
struct Keys {
  std::array<std::string, 2> slot;
  // configured is false when both slots are empty after trimming.
  bool configured() const;
};

struct Manifest {
  std::string version;
  std::string buildDate;
  std::string sha256;
  int64_t size = 0;  // 0 or less: not compared
  int keyId = 0;
  std::string notes;

  // CheckPayload streams the payload through SHA-256 and compares digest
  // and size with the manifest.
  base::Result<void> CheckPayload(release::Reader& payload) const;
  // Describe: "Version 1.2, released 2026-09-01".
  std::string Describe() const;
};

// Digest checks a payload as it passes: feed it the bytes, then finish.
class Digest {
 public:
  Digest();
  void add(const char* data, size_t n);
  // check compares with the manifest (size when above 0, then the digest
  // in constant time); call once, after the last add.
  base::Result<void> check(const Manifest& m);
  int64_t count() const { return count_; }

 private:
  alignas(64) unsigned char state_[128];
  int64_t count_ = 0;
};

// InstalledVersion is the normalised release version of a build version
// ("v1.0.17" -> "1.0.17"), or "" when the build is not a release.
std::string InstalledVersion(std::string_view buildVersion);

base::Result<Manifest> VerifyManifest(const Keys& keys, std::string_view manifest, std::string_view signature,
                                      std::string_view installed);
base::Result<Manifest> Verify(const Keys& keys, std::string_view manifest, std::string_view signature,
                              release::Reader& payload, std::string_view installed);

// Staging. The staged package is "staged.pkg", "staged.sig" and
// "staged.json" ("staged.json" written last).
struct StagedPaths {
  fs::path pkg, sig, manifest;
};
StagedPaths stagedPaths(const fs::path& dir);
// writeStaged creates or truncates path with mode 0644, writes, syncs and
// closes it.
base::Result<void> writeStaged(const fs::path& path, std::string_view data);

base::Result<Manifest> Stage(const Keys& keys, const fs::path& dir, release::Container& c, std::string_view installed);
base::Result<Manifest> StagedManifest(const Keys& keys, const fs::path& dir, std::string_view installed);
base::Result<void> ClearStaged(const fs::path& dir);
// removeOrphan removes a "staged.pkg" that has no "staged.json" beside it
// (a staging that stopped half-way); answers whether it removed one.
bool removeOrphan(const fs::path& dir);

// File is an open file descriptor, closed with the object.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // close closes now and answers what close(2) answered.
  int close();

 private:
  int fd_ = -1;
};

// OpenedStage is a staged package verified from the descriptor it keeps
// open: the installer copies the program from that same descriptor.
struct OpenedStage {
  Manifest manifest;
  File pkg;
};
base::Result<OpenedStage> OpenStaged(const Keys& keys, const fs::path& dir, std::string_view installed);

// Version rules (exposed for tests).
base::Result<std::vector<long long>> parseVersion(std::string_view v);
base::Result<void> checkNewer(std::string_view candidate, std::string_view installed);
base::Result<std::string> trustedKey(const Keys& keys, int slot);

// The update service client.
struct Envelope {
  std::string Manifest;   // Base64 on the wire; the manifest bytes after Check
  std::string Signature;  // Base64 on the wire; the signature bytes after Check
  std::string Payload;    // path relative to the base address
};

struct HTTPOptions {
  std::string caFile;  // extra trusted CA bundle (tests); "" uses the system's
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds headerTimeout{20000};
};

struct Client {
  std::string BaseURL;      // "" means DefaultBase
  std::string DefaultBase;  // the build's default base address ("" means no update source)
  Keys keys;
  HTTPOptions HTTP;

  base::Result<std::pair<Manifest, Envelope>> Check(std::chrono::milliseconds deadline,
                                                    std::string_view installed) const;
  base::Result<Manifest> Download(std::chrono::milliseconds deadline, const Envelope& env, const fs::path& dir,
                                  std::string_view installed) const;

  base::Result<std::string> base() const;
};

bool isLoopback(std::string_view host);
base::Result<std::string> payloadURL(std::string_view base, std::string_view path);

// Install gating.
struct Activity {
  bool RecordingActive = false;
  bool Broadcasting = false;
  bool Restreaming = false;
  bool DroneOnline = false;
  int Viewers = 0;
};
std::pair<bool, std::string> Idle(const Activity& a);
std::pair<bool, std::string> CanInstall(const Activity& a);

// Runner is the service being replaced.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<void> Healthy() = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Stop() = 0;
};

struct ApplyOptions {
  // want: the bytes written to ".new" are hashed as they are written and
  // must match this manifest before anything is stopped.
  const Manifest* want = nullptr;
  // Told when the directory could not be synced after the new program was
  // renamed into place; the swap goes on to start and check it.
  std::function<void(const base::Error&)> syncFailed;
};

// Apply replaces the program at path with the payload, keeping the old one
// as path + ".prev", and rolls back when the new one does not start or is
// not healthy.
base::Result<void> Apply(const fs::path& program, release::Reader& payload, Runner& runner,
                         const ApplyOptions& opts = {});

// writeExecutable writes path through path + ".tmp" (mode 0755, synced,
// renamed); with digest set, every byte written passes through it.
base::Result<void> writeExecutable(const fs::path& path, release::Reader& from, Digest* digest = nullptr);

// syncDir syncs a directory; an invalid-argument or permission failure of
// the sync counts as success.
base::Result<void> syncDir(const fs::path& dir);

}  // namespace update
