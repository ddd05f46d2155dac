#include "auth/auth.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "auth/auth_testing.h"
#include "base/files.h"
#include "base/testing.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// SleepLog is a fake clock that also records every sleep it is asked for.
class SleepLog : public base::FakeClock {
 public:
  void sleepFor(base::Duration d) const override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    base::FakeClock::sleepFor(d);
  }
  // take answers the sleeps so far and forgets them.
  std::vector<base::Duration> take() {
    std::lock_guard lock(mu_);
    return std::exchange(sleeps_, {});
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<base::Duration> sleeps_;
};

class AuthStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/auth_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "auth.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<auth::Store> open(bool dev = false) {
    return auth::Store::Open(path_, auth::Options{&clock_, dev});
  }
  std::string fileText() { return base::readFile(path_).valueOr(""); }

  fs::path dir_, path_;
  SleepLog clock_;
};

constexpr const char* kPass = "correct horse";

TEST_F(AuthStore, HashTextFormAndFile) {
  auto s = open();
  ASSERT_TRUE(s->SetupRequired());
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());

  std::string text = fileText();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"admin\": {\n    \"name\": \"pilot\",\n    \"hash\": "), std::string::npos) << text;
  EXPECT_EQ(text.find("sessions"), std::string::npos);  // left out while empty

  auto j = nlohmann::json::parse(text);
  std::string hash = j["admin"]["hash"];
  std::regex form(R"(^\$argon2id\$v=19\$m=47104,t=1,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  EXPECT_TRUE(std::regex_match(hash, form)) << hash;

  // libargon2's own verifier reads our text, and we read its.
  EXPECT_EQ(argon2id_verify(hash.c_str(), kPass, strlen(kPass)), ARGON2_OK);
  EXPECT_TRUE(*auth::verifyPassword(hash, kPass));
  EXPECT_FALSE(*auth::verifyPassword(hash, "correct horsE"));

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "auth.json.tmp"));
}

TEST(AuthHash, OtherParametersAndBrokenTexts) {
  // A hash made with other parameters (libargon2's encoder) keeps verifying.
  const char salt[] = "0123456789abcdef";
  char encoded[256];
  ASSERT_EQ(argon2id_hash_encoded(2, 64, 2, "secret-pw", 9, salt, 16, 24, encoded, sizeof encoded), ARGON2_OK);
  EXPECT_TRUE(*auth::verifyPassword(encoded, "secret-pw"));
  EXPECT_FALSE(*auth::verifyPassword(encoded, "secret-px"));

  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "unrecognised password hash"},
      {"$argon2i$v=19$m=64,t=1,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAA", "unrecognised password hash"},
      {"$argon2id$v=19$m=64,t=1,p=1$AAAAAAAAAAAAAAAAAAAAAA", "unrecognised password hash"},
      {"$argon2id$v=16$m=64,t=1,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAA", "unsupported argon2 version"},
      {"$argon2id$v=19$m=64,t=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAA",
       "unrecognised password hash parameters"},
      {"$argon2id$v=19$m=64,t=1,p=256$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAA",
       "unrecognised password hash parameters"},
      {"$argon2id$v=19$m=64,t=1,p=1$AAAA=AAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAA", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto r = auth::verifyPassword(c.text, "whatever");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST_F(AuthStore, PasswordLengthCountsCharacters) {
  const std::string seven = "ééééééé";  // 7 characters, 14 bytes
  const std::string eight = "éééééééé";
  EXPECT_EQ(auth::runeCount(seven), 7u);
  EXPECT_EQ(auth::runeCount("\xff\xfe"), 2u);  // invalid bytes count one each

  auto s = open();
  struct Case {
    std::string name, password, error;
  } refused[] = {
      {"pilot", seven, "password must be at least 8 characters"},
      {"pilot", "abcdefg", "password must be at least 8 characters"},
      {" \t\u00a0", eight, "username is required"},
  };
  for (const auto& c : refused) {
    auto r = s->CreateAdmin(c.name, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(s->SetupRequired());

  ASSERT_TRUE(s->CreateAdmin("  pilot \n", eight).ok());
  EXPECT_EQ(s->AdminName(), "pilot");
  auto change = s->ChangePassword(eight, seven);
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error().message(), "password must be at least 8 characters");

  EXPECT_TRUE(s->Login("pilot", eight, "10.0.0.1").ok());
  EXPECT_TRUE(s->Login("  pilot ", eight, "10.0.0.1").ok());
  auto wrongCase = s->Login("Pilot", eight, "10.0.0.1");
  ASSERT_FALSE(wrongCase.ok());
  EXPECT_EQ(wrongCase.error().message(), "invalid username or password");
}

TEST_F(AuthStore, SetupTwiceAndConcurrentSetup) {
  auto s = open();
  auto nc = s->Login("pilot", kPass, "10.0.0.1");
  ASSERT_FALSE(nc.ok());
  EXPECT_EQ(nc.error().message(), "not configured");
  EXPECT_TRUE(clock_.take().empty());

  // Two setups at once: exactly one wins.
  std::vector<base::Result<void>> results(2, base::ok());
  std::thread a([&] { results[0] = s->CreateAdmin("first", kPass); });
  std::thread b([&] { results[1] = s->CreateAdmin("second", kPass); });
  a.join();
  b.join();
  EXPECT_NE(results[0].ok(), results[1].ok());
  const auto& lost = results[0].ok() ? results[1] : results[0];
  EXPECT_EQ(lost.error().message(), "already configured");
  std::string winner = results[0].ok() ? "first" : "second";
  EXPECT_EQ(s->AdminName(), winner);

  auto again = s->CreateAdmin("third", kPass);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "already configured");
  EXPECT_EQ(auth::Store::Open(path_)->AdminName(), winner);
}

TEST_F(AuthStore, FailedWritesLeaveNothingHalfDone) {
  // A non-empty directory where the file goes makes every write fail.
  auto s = open();
  fs::create_directories(path_ / "inner");
  auto r = s->CreateAdmin("pilot", kPass);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_TRUE(s->SetupRequired());
  EXPECT_EQ(s->AdminName(), "");
  EXPECT_TRUE(fs::is_directory(path_));

  fs::remove_all(path_);
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  auto in = s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.1", "", {}});
  ASSERT_TRUE(in.ok());
  std::string stored = fileText();

  // A password change that cannot be stored changes nothing: the stored
  // password, every session and every remembered browser stay.
  fs::rename(path_, dir_ / "kept");
  fs::create_directories(path_ / "inner");
  ASSERT_FALSE(s->ChangePassword(kPass, "another password").ok());
  EXPECT_TRUE(s->Validate(in->session)) << "a refused password change ended a session";
  EXPECT_TRUE(s->KnownDevice(in->device)) << "a refused password change forgot a browser";
  fs::remove_all(path_);
  fs::rename(dir_ / "kept", path_);
  EXPECT_EQ(fileText(), stored);
  EXPECT_TRUE(s->Login("pilot", kPass, "10.0.0.1").ok());

  // A sign-out the drive cannot take ends the session at once but is
  // answered as failed: the file (what a restart, clean or not, reads)
  // still holds the session. Never a success that a restart undoes.
  fs::rename(path_, dir_ / "kept");
  fs::create_directories(path_ / "inner");
  auto out = s->Logout(in->session, in->device);
  ASSERT_FALSE(out.ok()) << "a sign-out that could not be saved was answered as done";
  EXPECT_TRUE(base::saveFailed(out.error())) << out.error().message();
  EXPECT_FALSE(s->Validate(in->session)) << "the signed-out session still let the browser in";
  EXPECT_FALSE(s->RememberedDevice(in->device));
  EXPECT_FALSE(s->Logout("", "").ok()) << "a sign-out still unsaved was answered as done when asked again";
  fs::remove_all(path_);
  fs::rename(dir_ / "kept", path_);
  EXPECT_TRUE(auth::Store::Open(path_, auth::Options{&clock_})->Validate(in->session));
  // Asked again once the drive takes it (the browser has dropped its
  // cookie), the sign-out is written, and holds across a restart.
  ASSERT_TRUE(s->Logout("", "").ok());
  auto reopened = auth::Store::Open(path_, auth::Options{&clock_});
  EXPECT_FALSE(reopened->Validate(in->session)) << "a sign-out answered as done came back after a restart";
  EXPECT_FALSE(reopened->RememberedDevice(in->device));
}

TEST_F(AuthStore, SignInsThatCannotBeSavedKeepTheBrowserBound) {
  // The store remembers as many browsers as it may; a new one makes room by
  // dropping the longest unused, for good, whether or not the drive takes
  // the change: sign-ins on a full drive still get in, and the remembered
  // browsers never outgrow their bound, in memory or in the file.
  auth::authFile f;
  f.admin = auth::user{"pilot", auth::hashPassword(kPass).valueOr("")};
  for (size_t i = 0; i < auth::kMaxDevices; i++) {
    auto t = clock_.now() - std::chrono::hours(i + 1);
    f.devices["device-" + std::to_string(i)] = auth::device{t, t};
  }
  ASSERT_TRUE(base::writeFileDurable(path_, auth::encodeFile(f)).ok());
  auto s = open();
  ASSERT_EQ(s->deviceCount(), auth::kMaxDevices);
  auto fileDevices = [&] { return nlohmann::json::parse(fileText())["devices"].size(); };

  fs::rename(path_, dir_ / "kept");
  fs::create_directories(path_ / "inner");
  std::string last;
  for (int i = 0; i < 10; i++) {
    clock_.advance(1s);
    auto in = s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.1", "", {}});
    ASSERT_TRUE(in.ok()) << "a full drive kept the owner out at sign-in " << i;
    EXPECT_TRUE(s->Validate(in->session));
    EXPECT_TRUE(s->KnownDevice(in->device));
    last = in->device;
  }
  EXPECT_EQ(s->deviceCount(), auth::kMaxDevices) << "remembered browsers outgrew their bound on a full drive";

  fs::remove_all(path_);
  fs::rename(dir_ / "kept", path_);
  EXPECT_EQ(fileDevices(), auth::kMaxDevices);
  ASSERT_TRUE(s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.2", last, {}}).ok());
  EXPECT_EQ(s->deviceCount(), auth::kMaxDevices);
  EXPECT_EQ(fileDevices(), auth::kMaxDevices) << "the saved store holds more browsers than it may";
  auto again = open();
  EXPECT_EQ(again->deviceCount(), auth::kMaxDevices);
  EXPECT_TRUE(again->KnownDevice(last)) << "a browser remembered on a full drive was not saved once room came back";
}

TEST_F(AuthStore, FileModeDurabilityAndReopen) {
  // An old file of the wrong mode that is not JSON: setup is required and
  // the new file replaces it with mode 0600.
  { std::ofstream(path_) << "{\"admin\": {\"name\": \"x\", \"ha"; }
  fs::permissions(path_, fs::perms(0644));
  { std::ofstream(dir_ / "auth.json.tmp") << "leftover"; }
  auto s = open();
  EXPECT_TRUE(s->SetupRequired());
  ASSERT_TRUE(s->CreateAdmin("pilot <&>", kPass).ok());
  auto id = s->Login("pilot <&>", kPass, "10.0.0.1");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 43u);
  EXPECT_TRUE(std::regex_match(*id, std::regex("^[A-Za-z0-9_-]{43}$")));

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "auth.json.tmp"));
  std::string text = fileText();
  EXPECT_NE(text.find("pilot \\u003c\\u0026\\u003e"), std::string::npos) << text;

  // Everything survives a restart.
  auto again = open();
  EXPECT_EQ(again->AdminName(), "pilot <&>");
  EXPECT_TRUE(again->Validate(*id));
  EXPECT_TRUE(again->Login("pilot <&>", kPass, "10.0.0.1").ok());
}

TEST_F(AuthStore, ThrottleDelays) {
  auto s = open();
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  auto wrong = [&](std::string_view name, std::string_view addr) {
    auto r = s->Login(name, "wrong password", addr);
    EXPECT_FALSE(r.ok());
    auto sleeps = clock_.take();
    return sleeps.empty() ? base::Duration(0) : sleeps.at(0);
  };

  for (int i = 0; i < 5; i++) EXPECT_EQ(wrong("pilot", "10.0.0.1"), 0s) << "attempt " << i + 1;
  EXPECT_EQ(wrong("pilot", "10.0.0.1"), 2s);
  EXPECT_EQ(wrong("pilot", "10.0.0.1"), 4s);
  EXPECT_EQ(wrong("pilot", "10.0.0.1"), 8s);
  EXPECT_EQ(wrong("pilot", "10.0.0.1"), 8s);
  // The address alone carries the count, whatever name it tries.
  EXPECT_EQ(wrong("someone", "10.0.0.1"), 8s);
  // The name's count holds up an address only once it has failed itself:
  // a fresh address is not delayed by another address's guesses.
  EXPECT_EQ(wrong("pilot", "10.0.0.2"), 0s);
  EXPECT_EQ(wrong("pilot", "10.0.0.2"), 8s);
  // A fresh name from a fresh address waits for nothing.
  EXPECT_EQ(wrong("other", "10.0.0.3"), 0s);

  // The right password after the wait still succeeds and clears the count
  // for that name and address.
  auto ok = s->Login("pilot", kPass, "10.0.0.1");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(clock_.take(), std::vector<base::Duration>{8s});
  EXPECT_EQ(wrong("pilot", "10.0.0.1"), 0s);

  // Thirty minutes after the last failure the records are forgotten.
  for (int i = 0; i < 5; i++) wrong("x", "10.0.0.9");
  clock_.advance(31min);
  EXPECT_EQ(wrong("x", "10.0.0.9"), 0s);
}

// A browser that signed in keeps a device cookie: the store keeps only a
// hash of it, its attempts are not delayed by the failures of the address
// it shares while its own failures count against it, an attempt whose
// client has gone is dropped before its check, and a password change voids
// every device.
TEST_F(AuthStore, DeviceCookies) {
  auto s = open();
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  auto in = s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.1", "", {}});
  ASSERT_TRUE(in.ok());
  std::string dev = in->device;
  ASSERT_EQ(dev.size(), 43u);
  EXPECT_TRUE(s->KnownDevice(dev));
  EXPECT_FALSE(s->KnownDevice("made-up"));
  EXPECT_FALSE(s->KnownDevice(""));
  EXPECT_EQ(fileText().find(dev), std::string::npos) << "the device cookie is stored in the clear";
  s = open();
  EXPECT_TRUE(s->KnownDevice(dev)) << "the device was not kept across a restart";

  for (int i = 0; i < 7; i++) EXPECT_FALSE(s->Login("pilot", "wrong password", "10.0.0.1").ok());
  clock_.take();
  auto again = s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.1", dev, {}});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(clock_.take().empty()) << "the known browser waited for its address's failures";
  EXPECT_EQ(again->device, dev) << "a known device got another cookie";

  for (int i = 0; i < 5; i++) EXPECT_FALSE(s->SignIn("pilot", "wrong password", {"10.0.0.7", dev, {}}).ok());
  clock_.take();
  EXPECT_FALSE(s->SignIn("pilot", "wrong password", {"10.0.0.8", dev, {}}).ok());
  EXPECT_EQ(clock_.take(), std::vector<base::Duration>{2s}) << "the device's own failures did not count";

  auto gone = s->SignIn("pilot", kPass, {"10.0.0.5", "", [] { return true; }});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), auth::kErrClientGone);

  // Signing out of a browser ends the door's trust in it, for good (on the
  // drive) until the owner signs in from it again; it stays known for the
  // throttle. Another browser stays remembered.
  auto other = s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.2", "", {}});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(s->RememberedDevice(dev));
  EXPECT_FALSE(s->RememberedDevice("made-up"));
  EXPECT_TRUE(s->Logout(again->session, dev).ok());
  EXPECT_FALSE(s->Validate(again->session));
  EXPECT_FALSE(s->RememberedDevice(dev)) << "a browser signed out of is still remembered";
  EXPECT_TRUE(s->KnownDevice(dev)) << "a browser signed out of is no longer known for the throttle";
  EXPECT_TRUE(s->RememberedDevice(other->device)) << "signing out of one browser forgot another";
  std::string signedOut = fileText();
  EXPECT_TRUE(s->Logout("", dev).ok());  // signed out of already: nothing changes
  EXPECT_EQ(fileText(), signedOut);
  s = open();
  EXPECT_FALSE(s->RememberedDevice(dev)) << "a restart brought back the trust in a browser signed out of";
  EXPECT_TRUE(s->KnownDevice(dev));
  auto back = s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.1", dev, {}});
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->device, dev);
  EXPECT_TRUE(s->RememberedDevice(dev)) << "signing in again did not bring the browser back";
  // A session ended without its browser's cookie leaves the browser remembered.
  EXPECT_TRUE(s->Logout(back->session).ok());
  EXPECT_TRUE(s->RememberedDevice(dev));

  ASSERT_TRUE(s->ChangePassword(kPass, "battery staple").ok());
  EXPECT_FALSE(s->KnownDevice(dev)) << "a password change kept the device";
  EXPECT_FALSE(s->RememberedDevice(other->device));
  EXPECT_EQ(s->deviceCount(), 0u);
}

// The owner's check and the remembered-browser check answer from memory
// while the file is being written, whatever write it is (a last use the
// saving thread writes, a sign-out's, a sign-in's, a password change's):
// each write is held as behind a slow drive, and both checks answer,
// refreshing the owner's last use too, while it is still held. Writes land
// in the order of their copies: a sign-out that waited for its turn behind
// the saving thread's write is what the file holds after both.
TEST_F(AuthStore, ChecksNeverWaitForAWrite) {
  auth::testing::HeldWrites drive;
  auth::Options opts{&clock_};
  opts.write = drive.writer();
  auto s = auth::Store::Open(path_, opts);
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  auto owner = s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.1", "", {}});
  ASSERT_TRUE(owner.ok());
  std::vector<std::string> spare;
  for (int i = 0; i < 3; i++) {
    auto id = s->Login("pilot", kPass, "10.0.0.2");
    ASSERT_TRUE(id.ok());
    spare.push_back(*id);
  }
  std::atomic<int> succeeded{0};
  struct Case {
    const char* name;
    std::function<void()> write;  // run on a thread of its own
  } cases[] = {
      {"the saving thread's write of a last use", [&] { clock_.advance(61s), s->Validate(spare[0]); }},
      {"a sign-out's write", [&] { EXPECT_TRUE(s->Logout(spare[1]).ok()); }},
      {"a sign-in's write", [&] { succeeded += s->SignIn("pilot", kPass, auth::Attempt{"10.0.0.3", "", {}}).ok(); }},
      {"a password change's write", [&] { succeeded += s->ChangePassword(kPass, "battery staple").ok(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive.hold();
    std::thread writing(c.write);
    EXPECT_TRUE(drive.awaitWrite(base::testing::kPatience)) << "no write began";
    clock_.advance(61s);
    EXPECT_TRUE(s->Validate(owner->session));
    EXPECT_TRUE(s->RememberedDevice(owner->device));
    EXPECT_TRUE(drive.stillHeld()) << "a check waited for the write";
    std::thread signingOut;
    if (&c == &cases[0]) {
      // A sign-out now changes memory, then waits for its write's turn.
      signingOut = std::thread([&] { EXPECT_TRUE(s->Logout(spare[2]).ok()); });
      EXPECT_TRUE(base::testing::eventually([&] { return s->sessionCount() == spare.size(); }))
          << "the sign-out never ended its session";
    }
    drive.letGo();
    writing.join();
    if (signingOut.joinable()) {
      signingOut.join();
      EXPECT_EQ(fileText().find(spare[2]), std::string::npos) << "an older copy was written over a sign-out";
    }
  }
  EXPECT_EQ(succeeded, 2) << "the sign-in or the password change failed";
  EXPECT_FALSE(s->Validate(owner->session)) << "the password change did not end the session";
}

TEST_F(AuthStore, ThrottleFailuresFarApartAndSameKey) {
  auto s = open();
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  for (int i = 0; i < 7; i++) {
    EXPECT_FALSE(s->Login("pilot", "wrong password", "10.0.0.1").ok());
    clock_.advance(31min);
  }
  EXPECT_TRUE(clock_.take().empty());

  // When the name and the address are the same text, one record counts
  // twice: after three failures it holds six, so the fourth attempt waits.
  for (int i = 0; i < 3; i++) EXPECT_FALSE(s->Login("k", "wrong password", "k").ok());
  EXPECT_TRUE(clock_.take().empty());
  EXPECT_FALSE(s->Login("k", "wrong password", "k").ok());
  EXPECT_EQ(clock_.take(), std::vector<base::Duration>{4s});  // 6 failures recorded
}

// The throttle's upkeep per failure does not grow with its table: a
// failure of a new name in a table full of recent names (each making room
// by dropping the oldest) costs a few times what one among 16 costs
// (lookups in a table that no longer fits the cache), where walking the
// table costs hundreds of times as much. The attempts come from one
// address whose turns are all given out, so each is refused at once and
// only counted.
TEST_F(AuthStore, ThrottleUpkeepDoesNotGrowWithTheTable) {
  std::atomic<bool> gone{false};
  std::atomic<int> tooMany{0};
  auto s = auth::Store::Open(path_);  // the real clock: turns are real times
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  auto attempt = [&](const std::string& name) {
    s->SignInLater(name, "wrong password", {"10.0.0.1", "", [&] { return gone.load(); }},
                   [&](base::Result<auth::SignedIn> r) {
                     if (!r.ok() && r.error().code() == auth::kErrTooManyAttempts) tooMany++;
                   });
  };
  // Five free checks, then turns 2 to 30 s ahead: the address has no more.
  for (int i = 0; i < 10; i++) attempt("pilot");
  ASSERT_EQ(tooMany.load(), 0);
  constexpr int kAttempts = 2000;
  auto few = base::testing::fastestOf(5, [&] {
    for (int i = 0; i < kAttempts; i++) attempt("few" + std::to_string(i % 16));
  });
  for (int i = 0; i < 10000; i++) attempt("fill" + std::to_string(i));
  int next = 0;
  auto many = base::testing::fastestOf(5, [&] {
    for (int i = 0; i < kAttempts; i++) attempt("new" + std::to_string(next++));
  });
  ASSERT_EQ(tooMany.load(), 10 * kAttempts + 10000) << "some attempts were given turns: the figures are void";
  EXPECT_EQ(s->throttleSize(), auth::kMaxThrottleRecords);
  auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  EXPECT_LT(many, 50 * few) << kAttempts << " failures among 10,000 names took " << us(many) << " µs, among 16 "
                            << us(few) << " µs";
  gone = true;
}

// A flood of new names fills the throttle up to its cap and no further,
// pushing out the records whose last failures are oldest, but not the
// count on the owner's name: after the flood an address that has failed
// once still waits for the failures counted on it, under any spelling.
TEST_F(AuthStore, AFloodOfNamesKeepsTheCapAndTheCountOnTheOwnersName) {
  auto s = open();
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0, answered = 0;
  // An attempt whose client leaves once it is queued: counted, never checked.
  auto guess = [&](const std::string& name, const std::string& from) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    sent++;
    s->SignInLater(name, "guess", {from, "", [asked] { return (*asked)++ > 0; }}, [&](base::Result<auth::SignedIn>) {
      std::lock_guard l(mu);
      answered++;
      cv.notify_all();
    });
  };
  auto settled = [&] {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return answered == sent; });
  };
  const std::vector<std::string> spellings = {"pilot", " pilot", "pilot ", "\tpilot", "pilot\n"};
  for (size_t i = 0; i < spellings.size(); i++) guess(spellings[i], "10.0.0." + std::to_string(i + 1));
  ASSERT_TRUE(settled()) << answered << " of " << sent << " guesses answered";
  clock_.advance(1s);
  // A few at a time, so that none is refused for a busy queue (uncounted).
  for (size_t i = 0; i < 2 * auth::kMaxThrottleRecords; i++) {
    guess("flood" + std::to_string(i), "10.9.9.9");
    if (i % 16 == 15) {
      ASSERT_TRUE(settled()) << answered << " of " << sent << " guesses answered";
    }
  }
  ASSERT_TRUE(settled()) << answered << " of " << sent << " guesses answered";
  EXPECT_EQ(s->throttleSize(), auth::kMaxThrottleRecords);

  EXPECT_FALSE(s->Login("pilot", "wrong password", "10.0.0.1").ok());
  clock_.take();
  EXPECT_FALSE(s->Login("pilot  ", "wrong password", "10.0.0.1").ok());
  EXPECT_EQ(clock_.take(), std::vector<base::Duration>{4s}) << "the count on the owner's name was lost";
}

// Password checks take their memory only a few at a time: sign-ins beyond
// the slots wait their turn in the queue (no thread each), other callers
// wait for a slot, and every one of them ends.
TEST_F(AuthStore, PasswordChecksRunAtMostTheSlotsAtOnce) {
  const char salt[] = "0123456789abcdef";
  char hash[160];
  ASSERT_EQ(argon2id_hash_encoded(1, 64, 1, kPass, strlen(kPass), salt, 16, 32, hash, sizeof hash), ARGON2_OK);
  std::ofstream(path_) << R"({"admin": {"name": "pilot", "hash": ")" << hash << R"("}})";
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool open = false;
  auto s = auth::Store::Open(path_);
  ASSERT_FALSE(s->SetupRequired());
  auth::setDerivationProbe([&] {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.wait(lock, [&] { return open; });
    inside--;
  });
  constexpr int kSignIns = 8, kOthers = 4;
  std::atomic<int> answered{0}, signedIn{0}, othersDone{0};
  for (int i = 0; i < kSignIns; i++)
    s->SignInLater("pilot", i % 2 ? kPass : "wrong password", {"10.3.0." + std::to_string(i), "", [] { return false; }},
                   [&](base::Result<auth::SignedIn> r) {
                     if (r.ok()) signedIn++;
                     answered++;
                   });
  std::vector<std::thread> others;
  for (int i = 0; i < kOthers; i++)
    others.emplace_back([&] {
      if (auth::verifyPassword(hash, "wrong password").ok()) othersDone++;
    });
  // Every check has come: the slots are full, the checking threads beyond
  // them and the other callers wait for a slot, the rest of the sign-ins
  // wait in the queue, unanswered.
  auto waiting = [&] {
    std::lock_guard lock(mu);
    return inside == auth::kDerivationSlots && auth::derivationsWaiting() == kOthers && answered == 0;
  };
  EXPECT_TRUE(base::testing::eventually(waiting))
      << "inside " << inside << ", waiting for a slot " << auth::derivationsWaiting() << ", answered " << answered;
  {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  EXPECT_TRUE(base::testing::eventually([&] { return answered == kSignIns && othersDone == kOthers; }))
      << answered << " of " << kSignIns << " sign-ins answered, " << othersDone << " of " << kOthers << " other checks";
  for (auto& t : others) t.join();
  EXPECT_EQ(signedIn, kSignIns / 2);
  std::lock_guard lock(mu);
  EXPECT_EQ(most, auth::kDerivationSlots) << "password checks at once";
  auth::setDerivationProbe(nullptr);
}

// Just after start no password check has been timed yet: the bound on
// waiting checks holds all the same, counting kAssumedCheck a check, so a
// flood from many addresses at once queues no more than that allows and the
// rest are refused at once.
TEST_F(AuthStore, WaitingChecksAreBoundedFromTheFirstAttempt) {
  // The owner's hash takes 40 passes to check: no check ends (and is timed)
  // while the flood comes in.
  std::ofstream(path_) << R"({"admin": {"name": "pilot", "hash": "$argon2id$v=19$m=47104,t=40,p=1$)"
                       << std::string(22, 'A') << "$" << std::string(43, 'A') << R"("}})";
  std::atomic<bool> gone{false};
  std::atomic<int> busy{0}, answered{0};
  auto s = auth::Store::Open(path_);
  ASSERT_FALSE(s->SetupRequired());
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; i++) {
    std::string from = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    s->SignInLater("pilot", "guess", {from, "", [&] { return gone.load(); }}, [&](base::Result<auth::SignedIn> r) {
      if (!r.ok() && r.error().code() == auth::kErrBusy) busy++;
      answered++;
    });
  }
  int queued = kFlood - busy.load();
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, auth::kMaxQueuedWait * auth::kDerivationSlots / auth::kAssumedCheck)
      << "attempts queued before any check had been timed";
  gone = true;
  EXPECT_TRUE(base::testing::eventually([&] { return answered.load() == kFlood; }))
      << "the abandoned attempts were not all answered: " << answered.load() << " of " << kFlood;
}

TEST_F(AuthStore, SessionIdleAndAgeLimits) {
  auto s = open();
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  EXPECT_FALSE(s->Validate(""));
  EXPECT_FALSE(s->Validate("no-such-session"));

  // Idle: refused 12 h and 1 s after the last use, and removed from the file.
  auto idle = s->Login("pilot", kPass, "10.0.0.1");
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(s->Validate(*idle));
  clock_.advance(12h);
  EXPECT_TRUE(s->Validate(*idle));  // exactly 12 h is not more than 12 h
  clock_.advance(12h + 1s);
  EXPECT_NE(fileText().find(*idle), std::string::npos);
  EXPECT_FALSE(s->Validate(*idle));
  ASSERT_TRUE(s->Flush().ok());
  EXPECT_EQ(fileText().find(*idle), std::string::npos);

  // Last use is written at most once a minute.
  auto used = s->Login("pilot", kPass, "10.0.0.1");
  ASSERT_TRUE(used.ok());
  std::string before = fileText();
  clock_.advance(30s);
  EXPECT_TRUE(s->Validate(*used));
  ASSERT_TRUE(s->Flush().ok());
  EXPECT_EQ(fileText(), before);
  clock_.advance(31s);
  EXPECT_TRUE(s->Validate(*used));
  ASSERT_TRUE(s->Flush().ok());
  EXPECT_NE(fileText(), before);
  // Written without Flush too, by the store's own saving thread.
  clock_.advance(61s);
  before = fileText();
  EXPECT_TRUE(s->Validate(*used));
  EXPECT_TRUE(base::testing::eventually([&] { return fileText() != before; }))
      << "the refreshed last use was never written";

  // Age: used every few hours, still refused 30 days after creation.
  auto aged = s->Login("pilot", kPass, "10.0.0.1");
  ASSERT_TRUE(aged.ok());
  for (int i = 0; i < 30 * 4; i++) {
    clock_.advance(6h);
    ASSERT_TRUE(s->Validate(*aged)) << "after " << (i + 1) * 6 << " h";
  }
  clock_.advance(1s);
  EXPECT_FALSE(s->Validate(*aged));

  // Expired sessions in the file are dropped when it is opened.
  auto fresh = s->Login("pilot", kPass, "10.0.0.1");
  ASSERT_TRUE(fresh.ok());
  clock_.advance(13h);
  EXPECT_EQ(open()->sessionCount(), 0u);
}

TEST_F(AuthStore, PasswordChangeEndsEverySessionAndLogout) {
  auto s = open();
  ASSERT_TRUE(s->CreateAdmin("pilot", kPass).ok());
  auto one = s->Login("pilot", kPass, "10.0.0.1");
  auto two = s->Login("pilot", kPass, "10.0.0.2");
  ASSERT_TRUE(one.ok() && two.ok());

  auto bad = s->ChangePassword("not the password", "new password 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "current password is incorrect");
  EXPECT_TRUE(s->Validate(*one));

  ASSERT_TRUE(s->ChangePassword(kPass, "new password 1").ok());
  EXPECT_FALSE(s->Validate(*one));
  EXPECT_FALSE(s->Validate(*two));
  EXPECT_EQ(fileText().find("sessions"), std::string::npos);
  EXPECT_FALSE(s->Login("pilot", kPass, "10.0.0.1").ok());

  auto reopened = open();
  auto three = reopened->Login("pilot", "new password 1", "10.0.0.1");
  ASSERT_TRUE(three.ok());
  EXPECT_TRUE(reopened->Validate(*three));
  EXPECT_TRUE(reopened->Logout(*three).ok());
  EXPECT_TRUE(reopened->Logout("unknown").ok());
  EXPECT_FALSE(reopened->Validate(*three));
  EXPECT_FALSE(open()->Validate(*three));

  auto none = auth::Store::Open(dir_ / "missing.json", auth::Options{&clock_});
  auto nc = none->ChangePassword(kPass, "new password 1");
  ASSERT_FALSE(nc.ok());
  EXPECT_EQ(nc.error().message(), "not configured");
}

TEST_F(AuthStore, DevelopmentSession) {
  auto release = open(false);
  auto r = release->IssueSessionForDevelopmentOnly();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not a development build");

  auto dev = open(true);
  auto none = dev->IssueSessionForDevelopmentOnly();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no owner account exists on this device yet");
  ASSERT_TRUE(dev->CreateAdmin("pilot", kPass).ok());
  auto id = dev->IssueSessionForDevelopmentOnly();
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(dev->Validate(*id));
}

TEST(AuthFile, TimesAndDecoding) {
  auto t = auth::parseTime("2026-01-02T03:04:05.123456789+02:00");
  ASSERT_TRUE(t);
  auto u = auth::parseTime("2026-01-02T01:04:05.123456789Z");
  ASSERT_TRUE(u);
  EXPECT_EQ(*t, *u);
  for (const char* bad : {"2026-01-02 03:04:05Z", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05",
                          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+0200"})
    EXPECT_FALSE(auth::parseTime(bad)) << bad;

  base::WallTime now = base::WallClock::now();
  std::string text = auth::formatTime(now);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$)")))
      << text;
  EXPECT_EQ(auth::parseTime(text), now);

  for (const char* bad : {"[]", "{\"admin\": 3}", "{\"sessions\": {\"a\": {\"created\": \"yesterday\"}}}", "nul"})
    EXPECT_FALSE(auth::decodeFile(bad)) << bad;
  auto f = auth::decodeFile("{\"admin\": null}");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->admin);

  // A browser signed out of is marked so; a file from before the mark was
  // kept still loads its browsers (remembered), and a malformed mark drops
  // only its browser.
  auth::authFile devices;
  devices.devices["in"] = auth::device{now, now};
  devices.devices["out"] = auth::device{now, now, true};
  std::string written = auth::encodeFile(devices);
  EXPECT_EQ(written.find("signedOut"), written.rfind("signedOut")) << written;
  auto read = auth::decodeFile(written);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->devices.at("in").signedOut);
  EXPECT_TRUE(read->devices.at("out").signedOut);
  std::string when = auth::formatTime(now);
  auto older = auth::decodeFile("{\"devices\": {\"a\": {\"created\": \"" + when + "\", \"lastSeen\": \"" + when +
                                "\"}, \"b\": {\"created\": \"" + when + "\", \"lastSeen\": \"" + when +
                                "\", \"signedOut\": \"yes\"}}}");
  ASSERT_TRUE(older);
  ASSERT_EQ(older->devices.size(), 1u);
  EXPECT_FALSE(older->devices.at("a").signedOut);
}

}  // namespace
