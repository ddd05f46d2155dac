// The owner account: one owner (name and Argon2id password hash), the
// owner's browser sessions, and a throttle on wrong passwords. Everything is
// kept in one JSON file ("auth.json") written durably with mode 0600.
//
// The owner's check (Validate) and the remembered-browser check run where
// nothing may wait (the server's accepting thread, its loops): they answer
// from memory, and the store's lock is never held across a file write. A
// sign-in, sign-out or password change is on the drive before it returns;
// what Validate changes (a session's last use, an expired session) is
// written soon after by the store's own saving thread. Writes are made one
// at a time, each of a copy taken when its turn came, so an older copy
// never lands over a newer one.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/recent.h"
#include "base/result.h"

namespace auth {

namespace fs = std::filesystem;

// Limits of the account store.
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr std::chrono::hours kSessionIdleLimit{12};
inline constexpr std::chrono::hours kSessionAgeLimit{30 * 24};
inline constexpr std::chrono::seconds kLastSeenRefresh{60};
inline constexpr std::chrono::minutes kThrottleWindow{30};
inline constexpr int kFailuresBeforeDelay = 5;
inline constexpr std::chrono::seconds kBaseDelay{2};
inline constexpr std::chrono::seconds kMaxDelay{8};
inline constexpr size_t kThrottleKeyBytes = 64;
// The throttle keeps at most this many records of names and addresses;
// the owner's own name has a record besides them (see SignIn).
inline constexpr size_t kMaxThrottleRecords = 4096;
inline constexpr int kDerivationSlots = 2;
// An attempt whose turn would come more than this far ahead (a flood of
// parallel attempts from one address) is refused at once, unchecked.
inline constexpr std::chrono::seconds kMaxQueuedWait{30};
// How long a password check counts as taking until the first one has been
// timed (about what one takes on a slow board), so that the bound on
// waiting checks holds from the first attempt after start.
inline constexpr std::chrono::milliseconds kAssumedCheck{500};
// A browser that signed in as the owner keeps a device cookie this long
// after its last sign-in; the store remembers at most this many devices.
inline constexpr std::chrono::hours kDeviceIdleLimit{180 * 24};
inline constexpr size_t kMaxDevices = 32;

// Argon2id parameters of new hashes.
inline constexpr uint32_t kArgonVersion = 19;
inline constexpr uint32_t kArgonMemoryKiB = 47104;
inline constexpr uint32_t kArgonTime = 1;
inline constexpr uint32_t kArgonParallelism = 1;
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;

// Text helpers, shared with the sign-in routes.

// runeCount counts Unicode code points; every byte of an invalid UTF-8
// sequence counts as one.
size_t runeCount(std::string_view s);
// trimSpace removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

// hashPassword makes the text "$argon2id$v=19$m=47104,t=1,p=1$<salt>$<key>"
// with a fresh 16-byte salt (unpadded standard Base64 for salt and key).
base::Result<std::string> hashPassword(std::string_view password);
// verifyPassword checks a password against a stored hash text; the
// parameters are read from the text, so older parameter sets keep working.
base::Result<bool> verifyPassword(std::string_view stored, std::string_view password);

// Every Argon2id derivation of the process (a sign-in's check, a new or
// changed password) takes a slot, kDerivationSlots of them: a derivation
// holds about 46 MiB while it runs, so at most that many times it at once.
// derivationsWaiting counts derivations waiting for a slot now (callers
// blocked outside the sign-in queue); setDerivationProbe sets what each
// derivation calls while it holds its slot (tests; set it while none
// runs, null for nothing).
int derivationsWaiting();
void setDerivationProbe(std::function<void()> probe);

// randomID is 32 random bytes in unpadded URL-safe Base64 (43 characters).
base::Result<std::string> randomID();

// Times in the file: RFC 3339 with fractional seconds and the zone offset.
std::string formatTime(base::WallTime t);
std::optional<base::WallTime> parseTime(std::string_view s);

struct user {
  std::string name;
  std::string hash;
};

struct session {
  base::WallTime created;
  base::WallTime lastSeen;
};

// A browser that has signed in as the owner. The store keeps only the
// SHA-256 of its cookie value (unpadded URL-safe Base64). Signed out, it
// stays known for the throttle but is no longer remembered at the door,
// until the owner signs in from it again.
struct device {
  base::WallTime created;
  base::WallTime lastSeen;
  bool signedOut = false;  // "signedOut": true in the file; absent when false
};

struct authFile {
  std::optional<user> admin;
  std::map<std::string, session> sessions;  // written in byte order of the id
  std::map<std::string, device> devices;    // by the hash of the cookie value
};

struct throttle {
  int failures = 0;
  base::MonoTime last;
};

struct Options {
  // The clock gives the wall time of sessions, the monotonic time of the
  // throttle, and sleeps the throttle's delays.
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  // Only development builds may issue a session without a password.
  bool developmentBuild = false;
  // Where a session that could not be saved is reported (it is kept in
  // memory, so a full disk does not lock the owner out).
  base::Logger logf = base::Logger(nullptr);
  // How the file is written; null: base::writeFileDurable with mode 0600.
  // (Tests slow it down or make it fail.)
  std::function<base::Result<void>(const fs::path&, std::string_view)> write = nullptr;
  // How long the saving thread waits before it tries again after a failed
  // write of changes no caller waits for.
  std::chrono::milliseconds retrySave{std::chrono::seconds(30)};
};

// Error code of Login when the address has too many attempts waiting.
inline constexpr int kErrTooManyAttempts = 1;
extern const char* const kTooManyAttemptsText;
// Error code of Login when the client left before its password was checked.
inline constexpr int kErrClientGone = 2;
// Error code of Login when the queue of password checks, counting every
// attempt already waiting, is longer than it can clear in kMaxQueuedWait
// (the device is busy; the address was not the cause).
inline constexpr int kErrBusy = 3;
extern const char* const kBusyText;

// Attempt is one sign-in as the routes see it.
struct Attempt {
  std::string clientKey;
  // The value of the browser's device cookie; "" when it has none.
  std::string device;
  // Answers true once the client has left; an attempt whose client has
  // gone is dropped before its password check. May be empty.
  std::function<bool()> clientGone;
};

struct SignedIn {
  std::string session;
  // The device cookie's value to set (new, or the one sent, renewed).
  std::string device;
};

class Store {
 public:
  // Open never fails: a missing, unreadable or malformed file leaves the
  // store empty (setup required). Expired sessions are dropped from memory.
  static std::unique_ptr<Store> Open(const fs::path& path, Options opts = {});
  // Attempts still waiting are answered with an error.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool SetupRequired();
  std::string AdminName();

  // CreateAdmin sets up the owner. Errors: "username is required",
  // "password must be at least 8 characters", "already configured", or a
  // hashing or file-write failure (which leaves no owner behind).
  base::Result<void> CreateAdmin(std::string_view name, std::string_view password);

  // Login answers a new session id. Errors: "not configured",
  // "invalid username or password", kTooManyAttemptsText, or a
  // session-creation failure. Repeated failures for the name or the client
  // key delay later attempts. An attempt counts as a failure from the moment
  // it starts until it succeeds; the attempts of one address are checked
  // one at a time and each waits its delay after the one before, so
  // parallel guesses go no faster than sequential ones. The name's count
  // delays only addresses that have failed themselves, so a flood from one
  // address never holds up another's sign-in. The records of names and
  // addresses are kMaxThrottleRecords at most, the one whose last failure
  // is oldest making room; every spelling of the owner's own name (white
  // space around it) counts against one record kept apart from them, so a
  // flood of other names never clears the count on the owner's name.
  base::Result<std::string> Login(std::string_view name, std::string_view password,
                                  std::string_view clientKey);
  // SignIn is Login with the rest of what the routes know. Password checks
  // take turns across the whole process; an attempt from a browser with a
  // known device cookie goes ahead of those without one, and its throttle
  // is its own (its failures count against the device, not its address).
  // An attempt without one that finds more checks waiting than can be
  // cleared in kMaxQueuedWait is refused at once (kErrTooManyAttempts). A
  // success answers the device cookie to keep.
  base::Result<SignedIn> SignIn(std::string_view name, std::string_view password, const Attempt& attempt);
  // SignInLater is SignIn with no thread waiting: the attempt waits for
  // its turn (its address's delay, a free check) as data, the checks run
  // on the store's own kDerivationSlots threads, and done is called once
  // with the outcome, on one of them (or on the caller's thread when the
  // attempt is refused or dropped before it queues). An attempt whose
  // client has gone is dropped when its turn comes (kErrClientGone).
  void SignInLater(std::string name, std::string password, Attempt attempt,
                   std::function<void(base::Result<SignedIn>)> done);
  // KnownDevice answers whether a device cookie value is one the store
  // holds (and has not expired): its sign-ins are throttled on their own.
  bool KnownDevice(std::string_view value);
  // RememberedDevice answers whether a device cookie value is a known
  // browser the owner has not signed out of since signing in from it. From
  // memory, never waiting on a write.
  bool RememberedDevice(std::string_view value);

  // Validate answers whether the id names a live session, dropping it when
  // expired and refreshing its last use at most once a minute. It answers
  // from memory and never waits on a write: the change is saved later.
  bool Validate(std::string_view id);

  // Logout ends the session, and the door's trust in the browser whose
  // device cookie value is given ("" for none), in memory at once; it
  // answers ok only once the file holds no session or trust that memory has
  // ended (unknown ids and devices change nothing, but a sign-out whose
  // write failed before is written now). A failed write is answered as the
  // writer's error (base::saveFailed): a restart would bring the session
  // back, so the owner is told to try again; the saving thread tries too.
  base::Result<void> Logout(std::string_view id, std::string_view deviceValue = "");

  // Flush writes what is changed in memory and not yet on the drive, and
  // returns once it is (or the write failed).
  base::Result<void> Flush();

  // ChangePassword replaces the owner's password and ends every session
  // and remembered browser. Errors: "password must be at least 8
  // characters", "not configured", "current password is incorrect", or a
  // hashing or write failure (which changes nothing: the old password,
  // every session and every remembered browser stay).
  base::Result<void> ChangePassword(std::string_view current, std::string_view next);

  // IssueSessionForDevelopmentOnly opens a session without a password, on
  // development builds only.
  base::Result<std::string> IssueSessionForDevelopmentOnly();

  // sessionCount, deviceCount and throttleSize (the records of names and
  // addresses) are for tests and diagnostics.
  size_t sessionCount();
  size_t deviceCount();
  size_t throttleSize();

 private:
  Store(fs::path path, Options opts);

  void load();
  // write puts one copy of the data on the drive (saveMu_ held, mu_ not).
  base::Result<void> write(const authFile& f);
  // persist writes the data as it is now, when it holds changes not yet
  // written; a failed write leaves them marked for the saving thread.
  base::Result<void> persist();
  void changedLocked();
  void saveLoop();
  void pruneLocked();
  bool expiredLocked(const session& s, base::WallTime now) const;
  struct pending;
  std::chrono::nanoseconds penaltyOfLocked(const throttle* t, base::MonoTime now) const;
  const throttle* nameRecordLocked(const pending& p) const;
  std::chrono::nanoseconds penaltyForLocked(const pending& p) const;
  void countFailureLocked(const std::string& key, base::MonoTime now);
  void noteFailureLocked(const pending& p);
  base::Result<std::string> newSessionLocked();
  void saveSession();
  bool knownDeviceLocked(const std::string& hash, base::WallTime now) const;
  std::string keepDeviceLocked(const std::string& hash, base::WallTime now);
  // The password checks' queue (see SignIn).
  struct lane;
  void checkLoop();
  void runCheck(pending& p);
  void dropAttempt(pending& p, base::Error why);
  void releaseLane(pending& p);

  const base::Clock& clock() const { return *opts_.clock; }

  fs::path path_;
  Options opts_;
  // Guards data_ and the rest below; never held across a file write.
  std::mutex mu_;
  authFile data_;
  // Writes take turns on saveMu_, each copying data_ once its turn has
  // come; dirty_ (under mu_) marks changes not yet written.
  std::mutex saveMu_;
  bool dirty_ = false;
  // Changes made in memory (counted by changedLocked), the count that the
  // last successful write of the saving path held, and the count at the
  // last sign-out (all under mu_): a sign-out is done once written_ has
  // reached it.
  uint64_t changes_ = 0, written_ = 0, signOutAt_ = 0;
  bool stopSaving_ = false;  // under mu_
  std::condition_variable saveCv_;
  std::thread saver_;
  // By name and by address (or remembered browser), in the order of their
  // last failures; at most kMaxThrottleRecords, the oldest making room.
  base::RecentTable<throttle> throttle_;
  // Every spelling of the owner's own name (white space around it) counts
  // against this one record, which no flood of other names can push out.
  throttle ownerName_;
  // One lane per client key while it has attempts under way: its attempts
  // take turns at the password check, each at its own time.
  struct lane {
    base::MonoTime next{};  // the time the latest turn was given for (under mu_)
    int users = 0;          // attempts holding the lane (under mu_)
    bool checking = false;  // one Argon2id check at a time per lane (under checks_.mu)
  };
  std::map<std::string, std::shared_ptr<lane>> lanes_;
  // An attempt waiting for its turn.
  struct pending {
    std::string name, password, nameKey, laneKey, hash;
    Attempt attempt;
    bool known = false;
    bool ownerName = false;  // the name is the owner's (trimmed)
    base::MonoTime at;  // its address's turn
    std::shared_ptr<lane> turn;
    user owner;
    std::function<void(base::Result<SignedIn>)> done;
  };
  // Password checks: at most kDerivationSlots at once (one thread each),
  // in turn; the attempts of known devices before the others.
  struct checkQueue {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::list<pending> waiting;  // in the order they came
    // The running mean of a check's time; until one has ended (just after
    // start, when a flood may already be waiting) kAssumedCheck.
    std::chrono::nanoseconds perCheck{kAssumedCheck};
    bool timed = false;
    std::vector<std::thread> threads;
    bool stopping = false;
    bool clockWait = false;  // a thread is taking a replaced clock's wait
  } checks_;
};

// encodeFile is the file's text: two-space indentation, no final line feed.
std::string encodeFile(const authFile& f);
// decodeFile reads the file's text; nullopt when it is not of that form.
std::optional<authFile> decodeFile(std::string_view text);

}  // namespace auth
