// The viewer access policy: what someone who is not the owner may do with
// the Vevaruri. Five capabilities, each off, open or invited; access codes
// the pilot hands out; the guest devices that used them; the guess throttle;
// and the resume rule after a restart with an event still set up. The state
// lives in "viewer-access.json".
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/recent.h"
#include "base/result.h"

namespace viewer {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Capabilities in their fixed order (settings, grants, the resume check).
inline constexpr std::array<std::string_view, 5> kCapabilities = {"watch", "telemetry", "library", "photo",
                                                                   "request"};

// Grant bits. "request" is 8 and "photo" 16: the bits do not follow the list.
inline constexpr uint8_t kWatch = 1, kTelemetry = 2, kLibrary = 4, kRequest = 8, kPhoto = 16;
inline constexpr uint8_t kAllBits = kWatch | kTelemetry | kLibrary | kRequest | kPhoto;

// bitOf is the grant bit of an exactly spelled capability name; 0 otherwise.
uint8_t bitOf(std::string_view capability);

// Grant is the bit set of what a viewer may do; the owner holds all bits.
struct Grant {
  uint8_t bits = 0;
  // Has is true when name is one of the five capability names spelled
  // exactly and its bit is set.
  bool Has(std::string_view name) const;
  static Grant owner() { return Grant{kAllBits}; }
  bool operator==(const Grant&) const = default;
};

// States.
inline constexpr std::string_view kOff = "off", kOpen = "open", kInvited = "invited";

// ParseState trims and lower-cases; "open" or "invited", else "off".
std::string ParseState(std::string_view text);
// ParseCapability trims and lower-cases; ok only for one of the five names.
std::optional<std::string> ParseCapability(std::string_view text);

// The code alphabet: upper-case letters without I and O, then 2 to 9.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

inline constexpr size_t kMaxCodes = 64;
inline constexpr size_t kMaxDevices = 200;
inline constexpr size_t kMaxLabelBytes = 60;
// The throttle table holds at most this many client addresses.
inline constexpr size_t kMaxThrottleClients = 4096;

struct Code {
  std::string id;      // 32 lower-case hex digits
  std::string label;   // cleaned, at most 60 bytes
  std::string secret;  // 8 characters of the code alphabet
  std::vector<std::string> capabilities;
  std::string created;  // RFC 3339, UTC, whole seconds
};

struct Device {
  std::string id;  // the value of the viewer's device cookie
  std::string name;
  std::string codeId;
  std::string first, last;
};

json toJSON(const Code& c);
json toJSON(const Device& d);

// The file's contents.
struct Data {
  int version = 1;
  std::map<std::string, std::string> capabilities;  // name -> state text
  std::vector<Code> codes;
  std::vector<Device> devices;
  // The highest guest number ever given ("lastGuest"): a new guest takes
  // the next, so no two guests in the list share a name. A file without it
  // starts from the highest number its guests' names carry.
  int lastGuest = 0;
};

// encodeData is the file's text: two-space indentation, the capability map
// in ascending key order.
std::string encodeData(Data d);
// decodeData reads the file's text; an error when it is not the layout or
// its version is not 1.
base::Result<Data> decodeData(std::string_view text);

// Error codes callers tell apart.
enum ErrorCode : int {
  kErrSave = 0,  // unused: a failed save keeps the durable writer's code (base::saveFailed)
  kErrNotCapability = 1,
  kErrNoCapabilities,
  kErrTooManyCodes,
  kErrNoSuchCode,
  kErrNoSuchGuest,
  kErrRandom,
};

extern const char* const kNotCapabilityText;  // "that is not something viewers can be allowed to do"
extern const char* const kNoCapabilitiesText;  // "choose at least one thing the code should allow"
extern const char* const kTooManyCodesText;
extern const char* const kNoSuchCodeText;   // "no such code"
extern const char* const kNoSuchGuestText;  // "no such guest"

// Resolution is what a request's code, device and address come to.
struct Resolution {
  Grant grant;
  bool codeInForce = false;
  std::string codeId;
  std::string deviceId;  // to (re)set in the viewer's cookie; empty: none
  base::Duration wait{0};  // the guess penalty that was sat out
  bool left = false;       // the caller left during the wait: nothing was compared
};

// Turn is a typed code's place in its address's queue of guesses: whether
// it was given one, and how long from when it was taken.
struct Turn {
  std::string key;  // the address's throttle record
  bool given = false;
  base::Duration wait{0};
};

// Waiter sits out a guess penalty for Resolve; it answers true when the
// caller left before the time was up.
using Waiter = std::function<bool(base::Duration)>;

// An attempt whose turn would come more than this far ahead (a flood of
// parallel guesses from one address) is refused at once, uncompared.
inline constexpr std::chrono::seconds kMaxQueuedWait{30};

// Pilot-facing wording of one capability.
struct StateChoice {
  std::string state, title, consequence;
};
struct Control {
  std::string capability, title, what, why;
  bool live = true;
  std::string notYet, invariant;  // omitted when empty
  std::vector<StateChoice> states;  // off, open, invited
};
std::vector<Control> Controls();
json toJSON(const Control& c);

class Policy {
 public:
  // An empty path keeps the policy in memory only.
  Policy(fs::path path, base::Logger logf, const base::Clock& clock = base::systemClock());
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // The pilot's changes below (Set, MintCode, RevokeCode, RevokeDevice)
  // are saved before they take effect: one whose save fails answers the
  // file system's error and changes nothing. Everything else (the resume
  // choice, new guests, sightings) takes effect in memory at once and is
  // written by the next save that works (Flush). No file is ever written
  // while the policy's lock is held, so a grant never waits on the disk.
  bool ResumePending() const;
  // Resume carries on (true) or starts fresh (false), in memory at once; the
  // change waits for the next save that works.
  void Resume(bool carryOn);
  // Settings maps every capability to its effective state.
  std::map<std::string, std::string> Settings() const;
  base::Result<void> Set(std::string_view capability, std::string_view state);
  base::Result<Code> MintCode(std::string_view label, const std::vector<std::string>& capabilities);
  base::Result<void> RevokeCode(std::string_view id);
  std::vector<Code> Codes() const;
  std::vector<Device> Devices() const;
  base::Result<void> RevokeDevice(std::string_view id);
  // Resolve turns a request's code, device id and client address into a
  // grant. A typed code is an attempt: it is recorded as a failure at once,
  // then its penalty is sat out through wait (the policy's clock sleeps
  // when none is given), and only then is the code compared. The attempts
  // of one address take turns, each its penalty after the one before, so
  // parallel guesses go no faster than sequential ones; leaving early
  // skips the comparison, never the penalty.
  Resolution Resolve(std::string_view code, std::string_view deviceId, std::string_view client,
                     const Waiter& wait = {});
  // Resolve's two halves, for callers that wait without a thread. TakeTurn
  // records a typed code's attempt as a failure and gives it its turn (or
  // none, when the turn would come more than kMaxQueuedWait ahead); Redeem,
  // called once the turn's wait has passed, compares the code (a turn not
  // given never matches), notes the device and answers the grant. A caller
  // that leaves before its turn never redeems it.
  Turn TakeTurn(std::string_view client);
  Resolution Redeem(const Turn& turn, std::string_view code, std::string_view deviceId);

  // Flush writes what is waiting in memory: at once after a new guest, a
  // resume choice or a failed save (a failed one is tried again after
  // kRetrySave), and a guest's last-seen time at most once a minute. With
  // force, whatever is waiting is written now. Answers the save's error.
  base::Result<void> Flush(bool force = false);
  // StartWriter gives the policy a thread of its own that calls Flush as
  // soon as something is due and every second, so that nobody who asks for
  // a grant writes the file. The policy's end stops it after a last flush.
  void StartWriter();
  ~Policy();
  // Unsaved is how many guests are in memory only: let in, or seen, since
  // the last save that worked, while saves fail.
  size_t UnsavedGuests() const;
  // SavesFailForLackOfSpace: the last save failed because the drive is
  // full (not read-only, not failing): only then may the page say so.
  bool SavesFailForLackOfSpace() const;

  // For tests.
  size_t throttleSize() const;
  // writeWith replaces the durable write of the file (tests hold a write
  // in the middle to show that nobody else waits on it).
  using FileWriter = std::function<base::Result<void>(const fs::path&, std::string_view)>;
  void writeWith(FileWriter w);

 private:
  friend std::unique_ptr<Policy> Load(const fs::path&, base::Logger, const base::Clock&);
  struct Attempt {
    int failures = 0;
    base::MonoTime last;
    base::MonoTime next{};  // the time the latest turn was given for
  };

  // saveLocked writes data_ with mu_ held: only while loading, before
  // anyone else can see the policy.
  base::Result<void> saveLocked();
  base::Result<void> writeText(const std::string& text);
  // change applies a pilot's change to a copy, saves the copy and only then
  // applies it to what is in force (mu_ is not held across the write).
  base::Result<void> change(const std::function<base::Result<void>(Data&, bool& pending)>& apply);
  // dirtyLocked notes a change waiting in memory; urgent ones are written
  // at once by the writer, sightings at most once a minute.
  void dirtyLocked(bool urgent);
  std::string stateLocked(std::string_view capability) const;
  const Code* matchCodeLocked(std::string_view typed) const;
  bool codeCarriesLocked(std::string_view codeId, std::string_view capability) const;
  std::string noteDeviceLocked(std::string_view deviceId, const std::string& codeId);
  std::optional<std::string> deviceCodeLocked(std::string_view deviceId);
  void markSeenLocked();
  base::Duration penaltyLocked(const std::string& key) const;
  void noteFailureLocked(const std::string& key);
  void grantLocked(Resolution& r) const;
  std::string nowText() const;

  fs::path path_;
  base::Logger logf_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  Data data_;
  bool resumePending_ = false;
  // By address, in the order of their last failures.
  base::RecentTable<Attempt> throttle_;
  std::optional<base::MonoTime> lastFlush_;
  // Changes in memory (gen_) and the last of them in the file (savedGen_);
  // the ids of guests not in the file yet.
  uint64_t gen_ = 0, savedGen_ = 0;
  bool urgent_ = false;
  std::optional<base::MonoTime> retryAt_;
  bool failing_ = false;
  bool noSpace_ = false;  // the failing save's reason was a full drive
  std::vector<std::pair<std::string, uint64_t>> unsaved_;  // id, gen_ once added
  void savedUpToLocked(uint64_t gen);
  // saveMu_ orders writes of the file; taken before mu_, never under it.
  std::mutex saveMu_;
  // The writer thread.
  std::mutex wmu_;
  std::condition_variable wcv_;
  bool wake_ = false, stop_ = false;
  std::thread writer_;
  FileWriter write_;
};

// A failed save is tried again after this long.
inline constexpr std::chrono::seconds kRetrySave{5};

// Load reads the policy file. It never fails:
//  - the file does not exist: the starting settings (watch and telemetry
//    open), saved at once;
//  - the file cannot be read, is not the layout, or its version is not 1:
//    nothing is shared (every capability off), nothing is written;
//  - otherwise the file's data, with a resume pending when it holds codes or
//    invited capabilities.
std::unique_ptr<Policy> Load(const fs::path& path, base::Logger logf, const base::Clock& clock = base::systemClock());

// Helpers, exposed for tests.
std::string normalizeCode(std::string_view typed);
std::string cleanLabel(std::string_view label);
std::string formatUTC(base::WallTime t);

}  // namespace viewer
