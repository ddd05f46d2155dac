#include "base/files.h"
#include "base/testing.h"
#include "viewer/viewer.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

using namespace viewer;
using namespace std::chrono_literals;

namespace {

using base::testing::TempDir;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct Fixture {
  TempDir dir;
  base::CapturedLog log;
  base::FakeClock clock;
  fs::path file() const { return dir.path / "viewer-access.json"; }
  std::unique_ptr<Policy> load() { return Load(file(), log.logger(), clock); }
};

}  // namespace

TEST(Parse, StatesCapabilitiesAndGrantNames) {
  EXPECT_EQ(ParseState(" Invited\n"), "invited");
  EXPECT_EQ(ParseState("OPEN"), "open");
  for (auto s : {"", "closed", "on", "open please"}) EXPECT_EQ(ParseState(s), "off") << s;
  EXPECT_EQ(ParseCapability("  Photo "), std::optional<std::string>("photo"));
  EXPECT_FALSE(ParseCapability("download"));
  Grant g{kWatch | kPhoto};
  EXPECT_TRUE(g.Has("watch"));
  EXPECT_TRUE(g.Has("photo"));
  EXPECT_FALSE(g.Has("request"));
  EXPECT_FALSE(g.Has("Watch"));  // names are exact here
  EXPECT_EQ(Grant::owner().bits, 31);
}

TEST(Parse, CodeNormalisationAndLabels) {
  EXPECT_EQ(normalizeCode("abcd-efgh"), "ABCDEFGH");
  EXPECT_EQ(normalizeCode("io 01 x"), "X");  // I, O, 0 and 1 are not in the alphabet
  EXPECT_EQ(cleanLabel("  Client\x01 crew\x7f  "), "Client crew");
  // 59 ASCII bytes and a two-byte character: the cut keeps whole characters.
  std::string label(59, 'a');
  label += "é and more";
  EXPECT_EQ(cleanLabel(label), std::string(59, 'a'));
  EXPECT_EQ(cleanLabel(std::string(70, 'b')).size(), 60u);
  EXPECT_EQ(formatUTC(base::WallTime(std::chrono::seconds(1'780'000'000)) + 500ms), "2026-05-28T20:26:40Z");
}

TEST(Load, MissingFileStartsOpenAndIsWritten) {
  Fixture f;
  auto p = f.load();
  auto text = readAll(f.file());
  auto j = json::parse(text);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["capabilities"].dump(), R"({"library":"off","request":"off","telemetry":"open","watch":"open"})");
  EXPECT_NE(text.find("\n  \"capabilities\""), std::string::npos);  // two-space indentation
  struct stat st {};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto s = p->Settings();
  EXPECT_EQ(s["photo"], "off");
  EXPECT_EQ(s["watch"], "open");
  EXPECT_FALSE(p->ResumePending());
  EXPECT_EQ(p->Resolve("", "", "10.0.0.1").grant.bits, kWatch | kTelemetry);
}

TEST(Load, BrokenOrUnreadableFileSharesNothingAndWritesNothing) {
  struct Case {
    std::string name, content;
    bool directory;
  } cases[] = {
      {"broken json", "{\"version\":1,", false},
      {"version 2", R"({"version":2,"capabilities":{"watch":"open"}})", false},
      {"wrong layout", R"({"version":1,"capabilities":{"watch":"open"},"codes":{"x":1}})", false},
      {"unreadable", "", true},  // a directory: opening works, reading fails
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.directory) fs::create_directory(f.file());
    else writeAll(f.file(), c.content);
    auto p = f.load();
    for (const auto& [k, v] : p->Settings()) EXPECT_EQ(v, "off") << c.name << " " << k;
    EXPECT_FALSE(p->ResumePending()) << c.name;
    EXPECT_EQ(p->Resolve("", "", "10.0.0.1").grant.bits, 0) << c.name;
    if (c.directory) EXPECT_TRUE(fs::is_directory(f.file())) << c.name;
    else EXPECT_EQ(readAll(f.file()), c.content) << c.name;
    EXPECT_TRUE(f.log.contains("could not be read")) << c.name;
    EXPECT_TRUE(f.log.contains("so nothing is shared with viewers until you choose again in Console → Viewer"))
        << c.name;
  }
}

TEST(Load, FailedFirstSaveRunsFromMemory) {
  Fixture f;
  auto p = Load(f.dir.path / "missing-dir" / "viewer-access.json", f.log.logger(), f.clock);
  EXPECT_TRUE(f.log.contains("— running with the starting settings; a change takes effect only once it can be saved"));
  EXPECT_EQ(p->Settings()["watch"], "open");
  EXPECT_FALSE(p->Set("watch", "off").ok());
  EXPECT_EQ(p->Settings()["watch"], "open");  // refused, so nothing changed
  // Once the file can be written, the change is saved and in force.
  fs::create_directories(f.dir.path / "missing-dir");
  ASSERT_TRUE(p->Set("watch", "off").ok());
  EXPECT_EQ(p->Settings()["watch"], "off");
  EXPECT_TRUE(fs::exists(f.dir.path / "missing-dir" / "viewer-access.json"));
}

TEST(Grants, TableOfStatesCodesAndDevices) {
  Fixture f;
  auto p = f.load();
  ASSERT_TRUE(p->Set("watch", "invited").ok());
  ASSERT_TRUE(p->Set("telemetry", "open").ok());
  ASSERT_TRUE(p->Set("library", "invited").ok());
  ASSERT_TRUE(p->Set("photo", "off").ok());
  ASSERT_TRUE(p->Set("request", "invited").ok());
  auto a = p->MintCode("client", {"watch", "library", "photo"});
  auto b = p->MintCode("crew", {"request"});
  ASSERT_TRUE(a.ok() && b.ok());

  // A device that unlocked with code a.
  auto first = p->Resolve(a->secret, "", "10.0.0.2");
  ASSERT_FALSE(first.deviceId.empty());
  ASSERT_TRUE(p->RevokeCode(b->id).ok());

  struct Case {
    std::string name, code, device;
    uint8_t want;
    bool inForce;
  } cases[] = {
      {"no code, no device", "", "", kTelemetry, false},
      {"valid code", a->secret, "", kWatch | kTelemetry | kLibrary, true},  // photo is off for everyone
      {"valid code typed loosely", a->secret.substr(0, 4) + " - " + a->secret.substr(4), "",
       kWatch | kTelemetry | kLibrary, true},
      {"revoked code", b->secret, "", kTelemetry, false},
      {"unknown code", "ZZZZZZZZ", "", kTelemetry, false},
      {"guest device", "", first.deviceId, kWatch | kTelemetry | kLibrary, true},
      {"unknown device", "", "0123456789abcdef0123456789abcdef", kTelemetry, false},
  };
  for (const auto& c : cases) {
    auto r = p->Resolve(c.code, c.device, "10.0.0.3");
    EXPECT_EQ(r.grant.bits, c.want) << c.name;
    EXPECT_EQ(r.codeInForce, c.inForce) << c.name;
  }
  // The returning guest keeps its own id; an unknown cookie comes back as sent.
  EXPECT_EQ(p->Resolve("", first.deviceId, "x").deviceId, first.deviceId);
  EXPECT_EQ(p->Resolve("", "feed", "x").deviceId, "feed");
  // The same device typing the code again keeps its record.
  EXPECT_EQ(p->Resolve(a->secret, first.deviceId, "x").deviceId, first.deviceId);
  // The device of the first unlock and one for each code row without a cookie.
  EXPECT_EQ(p->Devices().size(), 3u);
}

TEST(Grants, EachCapabilityStateAlone) {
  for (auto cap : kCapabilities) {
    for (auto state : {"off", "open", "invited"}) {
      Fixture f;
      Policy p("", f.log.logger(), f.clock);
      ASSERT_TRUE(p.Set(cap, state).ok());
      auto code = p.MintCode("", {"watch", "telemetry", "library", "photo", "request"});
      ASSERT_TRUE(code.ok());
      uint8_t bit = bitOf(cap);
      uint8_t crowd = std::string(state) == "open" ? bit : 0;
      uint8_t holder = std::string(state) == "off" ? 0 : bit;
      EXPECT_EQ(p.Resolve("", "", "c").grant.bits, crowd) << cap << " " << state;
      EXPECT_EQ(p.Resolve(code->secret, "", "c").grant.bits, holder) << cap << " " << state;
    }
  }
}

TEST(Codes, MintLimitsAndDuplicates) {
  Fixture f;
  Policy p("", f.log.logger(), f.clock);
  auto c = p.MintCode(" Team ", {"watch", "Watch ", "photo"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->capabilities, (std::vector<std::string>{"watch", "photo"}));
  EXPECT_EQ(c->label, "Team");
  EXPECT_EQ(c->secret.size(), 8u);
  EXPECT_EQ(c->secret.find_first_not_of(kCodeAlphabet), std::string::npos);
  EXPECT_EQ(c->id.size(), 32u);
  EXPECT_EQ(c->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c->created, "2026-05-28T20:26:40Z");
  EXPECT_EQ(p.MintCode("", {}).error().message(), kNoCapabilitiesText);
  EXPECT_EQ(p.MintCode("", {"watch", "fly"}).error().message(), kNotCapabilityText);
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(p.MintCode("", {"watch"}).ok());
  auto over = p.MintCode("", {"watch"});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "that is as many codes as one Vevaruri holds — revoke one first");
  // Eight characters and one more alphabet character do not match.
  EXPECT_FALSE(p.Resolve(c->secret + "A", "", "c").codeInForce);
  EXPECT_TRUE(p.Resolve(c->secret, "", "c").codeInForce);
}

TEST(Codes, RevokeRemovesGuestsAndRemovingAGuestKeepsTheCode) {
  Fixture f;
  auto p = f.load();
  ASSERT_TRUE(p->Set("watch", "invited").ok());
  auto a = p->MintCode("a", {"watch"});
  auto b = p->MintCode("b", {"watch"});
  auto da = p->Resolve(a->secret, "", "1").deviceId;
  auto db = p->Resolve(b->secret, "", "2").deviceId;
  EXPECT_EQ(p->RevokeCode("nope").error().code(), kErrNoSuchCode);
  ASSERT_TRUE(p->RevokeCode(a->id).ok());
  ASSERT_EQ(p->Devices().size(), 1u);
  EXPECT_EQ(p->Devices()[0].id, db);
  EXPECT_EQ(p->Resolve("", da, "1").grant.bits, kTelemetry);  // telemetry is open to all
  ASSERT_TRUE(p->RevokeDevice(db).ok());
  EXPECT_EQ(p->RevokeDevice(db).error().code(), kErrNoSuchGuest);
  EXPECT_EQ(p->Resolve("", db, "2").grant.bits, kTelemetry);
  EXPECT_EQ(p->Resolve(b->secret, "", "2").grant.bits, kWatch | kTelemetry);  // the code still works
  // A failed save is the file system's error, not "no such code".
  fs::remove_all(f.dir.path);
  auto r = p->RevokeCode(b->id);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::saveFailed(r.error())) << r.error().code();
}

TEST(Devices, OldestDroppedAtTwoHundredAndSightingsFlushedOncePerMinute) {
  Fixture f;
  auto p = f.load();
  auto c = p->MintCode("", {"watch"});
  std::string firstId;
  for (int i = 0; i < 200; ++i) {
    auto id = p->Resolve(c->secret, "", "1").deviceId;
    if (i == 0) firstId = id;
  }
  ASSERT_EQ(p->Devices().size(), 200u);
  EXPECT_EQ(p->Devices().back().name, "Guest 200");
  // Past the bound each new guest still takes a name nobody in the list has.
  for (int i = 0; i < 30; ++i) p->Resolve(c->secret, "", "1");
  auto devs = p->Devices();
  ASSERT_EQ(devs.size(), 200u);
  EXPECT_NE(devs.front().id, firstId);
  EXPECT_EQ(devs.back().name, "Guest 230");
  auto distinct = [](const std::vector<Device>& ds) {
    std::set<std::string> names;
    for (const auto& d : ds) names.insert(d.name);
    return names.size() == ds.size();
  };
  EXPECT_TRUE(distinct(devs));
  ASSERT_TRUE(p->Flush().ok());
  // The numbering is kept with the list; a file from before it was kept
  // goes on from the highest number in its names.
  EXPECT_EQ(f.load()->Devices().back().name, "Guest 230");
  {
    auto old = json::parse(readAll(f.file()));
    old.erase("lastGuest");
    Fixture g;
    writeAll(g.file(), old.dump());
    auto q = g.load();
    q->Resume(true);
    q->Resolve(c->secret, "", "2");
    EXPECT_EQ(q->Devices().back().name, "Guest 231");
    EXPECT_TRUE(distinct(q->Devices()));
  }
  {
    // At the top of the numbering the next guests still get names of
    // their own, valid and distinct from the list's.
    auto top = json::parse(readAll(f.file()));
    top["lastGuest"] = std::numeric_limits<int32_t>::max();
    top["devices"][1]["name"] = "Guest 1";  // [0] makes room for the first new guest
    top["devices"][2]["name"] = "Guest 2147483647";
    Fixture g;
    writeAll(g.file(), top.dump());
    auto q = g.load();
    q->Resume(true);
    q->Resolve(c->secret, "", "3");
    q->Resolve(c->secret, "", "4");
    auto ds = q->Devices();
    EXPECT_EQ(ds[ds.size() - 2].name, "Guest 2");
    EXPECT_EQ(ds.back().name, "Guest 3");
    EXPECT_TRUE(distinct(ds));
    ASSERT_TRUE(q->Flush().ok());
    EXPECT_EQ(json::parse(readAll(g.file()))["lastGuest"], 3);
  }

  // A returning guest's last-seen time reaches the file at most once a minute.
  auto id = devs.back().id;
  f.clock.advance(10s);
  p->Resolve("", id, "1");
  ASSERT_TRUE(p->Flush().ok());
  auto onDisk = [&] {
    auto file = json::parse(readAll(f.file()));
    for (const auto& d : file["devices"])
      if (d["id"] == id) return d["last"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(onDisk(), "2026-05-28T20:26:40Z");
  f.clock.advance(60s);
  p->Resolve("", id, "1");
  ASSERT_TRUE(p->Flush().ok());
  EXPECT_EQ(onDisk(), "2026-05-28T20:27:50Z");

  // On a drive that takes nothing each new guest still gets in, in place of
  // the oldest: 50 more uses of the code leave at most 200 guests in memory,
  // in the file, once room is back and the list is saved, and loaded again.
  auto fileDevices = [&] { return json::parse(readAll(f.file()))["devices"].size(); };
  fs::rename(f.file(), f.dir.path / "kept");
  fs::create_directories(f.file() / "inner");
  std::string late;
  for (int i = 0; i < 50; ++i) {
    auto r = p->Resolve(c->secret, "", "1");
    EXPECT_TRUE(r.codeInForce) << "a full drive kept guest " << i << " out";
    late = r.deviceId;
    EXPECT_FALSE(p->Flush(true).ok());
  }
  EXPECT_EQ(p->Devices().size(), 200u) << "guests outgrew their bound on a full drive";
  EXPECT_EQ(p->UnsavedGuests(), 50u);
  EXPECT_EQ(p->Devices().back().id, late);
  fs::remove_all(f.file());
  fs::rename(f.dir.path / "kept", f.file());
  EXPECT_EQ(fileDevices(), 200u);
  f.clock.advance(kRetrySave);
  ASSERT_TRUE(p->Flush().ok());  // a failed save is tried again
  EXPECT_EQ(p->UnsavedGuests(), 0u);
  EXPECT_EQ(fileDevices(), 200u) << "the saved list outgrew its bound";
  auto file = json::parse(readAll(f.file()));
  bool saved = false;
  for (const auto& d : file["devices"]) saved = saved || d["id"] == late;
  EXPECT_TRUE(saved) << "the guest let in on a full drive was not saved once room came back";
  EXPECT_EQ(f.load()->Devices().size(), 200u);
}

// A grant never waits on the file: while a pilot's change or the writer
// is in the middle of a slow save, guests are resolved, seen and let in.
TEST(Devices, GrantsNeverWaitOnASave) {
  Fixture f;
  auto p = f.load();
  ASSERT_TRUE(p->Set("watch", "invited").ok());
  auto c = p->MintCode("", {"watch"});
  auto guest = p->Resolve(c->secret, "", "1").deviceId;
  std::mutex mu;
  std::condition_variable cv;
  bool inWrite = false, release = false;
  p->writeWith([&](const fs::path& path, std::string_view text) {
    std::unique_lock lock(mu);
    inWrite = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::writeFileDurable(path, text);
  });
  for (bool pilot : {true, false}) {
    SCOPED_TRACE(pilot ? "a pilot's change" : "the writer's flush");
    {
      std::lock_guard lock(mu);
      inWrite = release = false;
    }
    auto saving = std::async(std::launch::async, [&] {
      return pilot ? p->Set("telemetry", "open") : p->Flush(true);
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inWrite; })) << "awaited the save";
    }
    auto granted = std::async(std::launch::async, [&] {
      auto seen = p->Resolve("", guest, "1").grant;
      auto fresh = p->Resolve(c->secret, "", "2").grant;
      return seen.bits & fresh.bits;
    });
    EXPECT_EQ(granted.wait_for(60s), std::future_status::ready) << "a grant waited on the file";
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(saving.get().ok());
    EXPECT_TRUE(granted.get() & kWatch) << "the guests were not let in";
  }
  p->writeWith({});
}

// After a restart with an event set up, the pilot's choice holds at once
// even when nothing can be saved, and is written once there is room.
TEST(Devices, TheResumeChoiceNeedsNoSave) {
  for (bool carryOn : {true, false}) {
    SCOPED_TRACE(carryOn ? "carry on" : "start fresh");
    Fixture f;
    std::string secret, guest;
    {
      auto p = f.load();
      ASSERT_TRUE(p->Set("watch", "invited").ok());
      ASSERT_TRUE(p->Set("telemetry", "open").ok());
      secret = p->MintCode("a", {"watch"})->secret;
      guest = p->Resolve(secret, "", "1").deviceId;
      ASSERT_TRUE(p->Flush().ok());
    }
    auto p = f.load();
    ASSERT_TRUE(p->ResumePending());
    fs::rename(f.file(), f.dir.path / "kept");
    fs::create_directories(f.file() / "inner");  // saves fail from here on
    p->Resume(carryOn);
    EXPECT_FALSE(p->ResumePending());
    EXPECT_FALSE(p->Flush().ok());
    if (carryOn) {
      EXPECT_EQ(p->Resolve("", guest, "1").grant.bits, kWatch | kTelemetry) << "a saved guest was kept out";
      EXPECT_EQ(p->Resolve(secret, "", "2").grant.bits, kWatch | kTelemetry) << "the code does not work";
    } else {
      EXPECT_EQ(p->Resolve(secret, "", "2").grant.bits, kTelemetry);
      EXPECT_TRUE(p->Devices().empty());
    }
    fs::remove_all(f.file());
    fs::rename(f.dir.path / "kept", f.file());
    f.clock.advance(kRetrySave);
    ASSERT_TRUE(p->Flush().ok());
    EXPECT_EQ(f.load()->Codes().empty(), !carryOn) << "the choice was not saved once there was room";
  }
}

// A change whose save fails answers the file system's error and changes
// nothing: no capability, code, guest or pending resume moves.
TEST(Saves, ARefusedChangeChangesNothing) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(Policy&, const Code&, const std::string& guest)> change;
  } cases[] = {
      {"set", [](Policy& p, const Code&, const std::string&) { return p.Set("watch", "open"); }},
      {"mint",
       [](Policy& p, const Code&, const std::string&) -> base::Result<void> {
         if (auto c = p.MintCode("b", {"photo"}); !c) return c.error();
         return base::ok();
       }},
      {"revoke code", [](Policy& p, const Code& c, const std::string&) { return p.RevokeCode(c.id); }},
      {"remove guest", [](Policy& p, const Code&, const std::string& g) { return p.RevokeDevice(g); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::optional<Code> code;
    {
      auto first = f.load();
      ASSERT_TRUE(first->Set("watch", "invited").ok());
      auto minted = first->MintCode("a", {"watch"});
      ASSERT_TRUE(minted.ok());
      code = *minted;
    }
    // Loaded again with a code on record: the pilot has yet to choose.
    auto p = f.load();
    ASSERT_TRUE(p->ResumePending());
    p->Resume(true);
    std::string guest = p->Resolve(code->secret, "", "1").deviceId;
    ASSERT_FALSE(guest.empty());
    ASSERT_TRUE(p->Flush().ok());
    p = f.load();
    auto settings = p->Settings();
    auto codes = p->Codes();
    auto devices = p->Devices();

    fs::remove_all(f.dir.path);
    auto r = c.change(*p, *code, guest);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::saveFailed(r.error())) << r.error().message();
    EXPECT_TRUE(p->ResumePending());
    EXPECT_EQ(p->Settings(), settings);
    ASSERT_EQ(p->Codes().size(), codes.size());
    EXPECT_EQ(p->Codes()[0].id, codes[0].id);
    ASSERT_EQ(p->Devices().size(), devices.size());
    EXPECT_EQ(p->Devices()[0].id, devices[0].id);
  }
}

TEST(Throttle, WaitsGrowAfterFiveFailuresAndResetOnSuccess) {
  Fixture f;
  Policy p("", f.log.logger(), f.clock);
  auto c = p.MintCode("", {"watch"});
  std::vector<base::Duration> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(p.Resolve("WRONGONE", "", "10.0.0.9").wait);
  std::vector<base::Duration> want = {0s, 0s, 0s, 0s, 0s, 2s, 4s, 8s, 8s};
  EXPECT_EQ(waits, want);
  // Another address is not held back; the right code waits out what stood
  // before it, then the count starts again.
  EXPECT_EQ(p.Resolve("WRONGONE", "", "10.0.0.10").wait, 0s);
  EXPECT_EQ(p.Resolve(c->secret, "", "10.0.0.9").wait, 8s);
  EXPECT_EQ(p.Resolve("WRONGONE", "", "10.0.0.9").wait, 0s);
  // Failures older than 30 minutes are forgotten.
  for (int i = 0; i < 6; ++i) p.Resolve("WRONGONE", "", "10.0.0.11");
  EXPECT_EQ(p.Resolve("WRONGONE", "", "10.0.0.11").wait, 4s);
  f.clock.advance(31min);
  EXPECT_EQ(p.Resolve("WRONGONE", "", "10.0.0.11").wait, 0s);
  // Wrong codes make no guest devices; only the right one did.
  EXPECT_EQ(p.Devices().size(), 1u);
}

TEST(Throttle, GuessesTakeTurnsAndLeavingSkipsOnlyTheComparison) {
  Fixture f;
  Policy p("", f.log.logger(), f.clock);
  auto c = p.MintCode("", {"watch"});
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 5; ++i) p.Resolve("WRONGONE", "", "10.0.0.9");
  // Callers that leave at once (the clock does not move): each guess still
  // takes its turn after the one before, 2 s, then 4, 8, 8 and 8 s later.
  std::vector<base::Duration> waits;
  auto leave = [&](base::Duration d) {
    waits.push_back(d);
    return true;
  };
  for (int i = 0; i < 5; ++i) {
    auto r = p.Resolve(c->secret, "", "10.0.0.9", leave);
    EXPECT_TRUE(r.left);
    EXPECT_FALSE(r.codeInForce) << "a guess whose caller left was compared";
  }
  std::vector<base::Duration> want = {2s, 6s, 14s, 22s, 30s};
  EXPECT_EQ(waits, want);
  EXPECT_EQ(p.Devices().size(), 0u);
  // A turn more than 30 s ahead is not given: the guess is refused
  // uncompared, the right code included.
  auto refused = p.Resolve(c->secret, "", "10.0.0.9", leave);
  EXPECT_FALSE(refused.left);
  EXPECT_FALSE(refused.codeInForce);
  EXPECT_EQ(waits.size(), 5u);
  // Once the turns have passed, the right code works again after its wait.
  f.clock.advance(40s);
  auto ok = p.Resolve(c->secret, "", "10.0.0.9");
  EXPECT_TRUE(ok.codeInForce);
  EXPECT_EQ(ok.wait, 8s);
}

TEST(Throttle, TableIsBoundedUnderAFloodOfAddresses) {
  Fixture f;
  Policy p("", f.log.logger(), f.clock);
  for (int i = 0; i < 6; ++i) p.Resolve("WRONGONE", "", "attacker");
  for (size_t i = 0; i < kMaxThrottleClients + 500; ++i) {
    f.clock.advance(1ms);
    p.Resolve("WRONGONE", "", "addr" + std::to_string(i));
  }
  EXPECT_LE(p.throttleSize(), kMaxThrottleClients);
  // Long client keys are cut to 64 bytes, so they share one record.
  std::string longA(80, 'a'), longB = std::string(64, 'a') + "zzzz";
  for (int i = 0; i < 5; ++i) p.Resolve("WRONGONE", "", longA);
  EXPECT_EQ(p.Resolve("WRONGONE", "", longB).wait, 2s);
}

// A guess from a new address into a full table makes room by dropping the
// address whose last failure is oldest, at a few times the cost of a guess
// into a table of a few addresses (lookups in a table that no longer fits
// the cache, more so while other programs crowd it), where walking the
// whole table costs thousands of times as much.
TEST(Throttle, UpkeepPerGuessDoesNotGrowWithTheTable) {
  Fixture f;
  Policy p("", f.log.logger(), f.clock);
  constexpr int kGuesses = 4096;
  auto few = base::testing::fastestOf(5, [&] {
    for (int i = 0; i < kGuesses; ++i) p.TakeTurn("few" + std::to_string(i % 16));
  });
  for (size_t i = 0; i < kMaxThrottleClients; ++i) p.TakeTurn("fill" + std::to_string(i));
  ASSERT_EQ(p.throttleSize(), kMaxThrottleClients);
  // The oldest go first: an address that failed after the table filled up
  // outlasts every address of the fill.
  f.clock.advance(1s);
  for (int i = 0; i < 5; ++i) p.TakeTurn("recent");
  f.clock.advance(1s);
  int next = 0;
  while (next < int(kMaxThrottleClients) - 1) p.TakeTurn("new" + std::to_string(next++));
  EXPECT_EQ(p.TakeTurn("recent").wait, 2s) << "a recent address made room before the oldest";
  auto full = base::testing::fastestOf(5, [&] {
    for (int i = 0; i < kGuesses; ++i) p.TakeTurn("new" + std::to_string(next++));
  });
  EXPECT_EQ(p.throttleSize(), kMaxThrottleClients);
  auto us = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  EXPECT_LT(full, 50 * few) << kGuesses << " guesses from new addresses into a full table took " << us(full)
                            << " µs, from 16 addresses " << us(few) << " µs";
}

TEST(Resume, AfterARestartCodesWaitForThePilot) {
  Fixture f;
  std::string secret;
  {
    auto p = f.load();
    ASSERT_TRUE(p->Set("watch", "invited").ok());
    ASSERT_TRUE(p->Set("telemetry", "open").ok());
    auto c = p->MintCode("client", {"watch"});
    secret = c->secret;
    p->Resolve(secret, "", "1");
    EXPECT_FALSE(p->ResumePending());
  }
  for (bool carryOn : {true, false}) {
    auto saved = readAll(f.file());
    auto p = f.load();
    ASSERT_TRUE(p->ResumePending());
    EXPECT_EQ(p->Settings()["watch"], "off");  // invited reads as off meanwhile
    EXPECT_EQ(p->Resolve(secret, "", "1").grant.bits, kTelemetry);
    p->Resume(carryOn);
    EXPECT_FALSE(p->ResumePending());
    ASSERT_TRUE(p->Flush().ok());  // as the writer does at once
    if (carryOn) {
      EXPECT_EQ(p->Resolve(secret, "", "1").grant.bits, kWatch | kTelemetry);
      writeAll(f.file(), saved);  // the next round restarts from the same file
    } else {
      EXPECT_TRUE(p->Codes().empty());
      EXPECT_TRUE(p->Devices().empty());
      EXPECT_EQ(p->Settings()["watch"], "off");
      EXPECT_EQ(p->Settings()["telemetry"], "open");
      EXPECT_FALSE(f.load()->ResumePending());
    }
  }
  // A file with one code and no invited capability is pending as well.
  {
    Fixture g;
    ASSERT_TRUE(g.load()->MintCode("", {"telemetry"}).ok());
    auto p = g.load();
    EXPECT_TRUE(p->ResumePending());
    EXPECT_EQ(p->Resolve("", "", "1").grant.bits, kWatch | kTelemetry);  // open stays open
  }
}
