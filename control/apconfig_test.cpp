/*
 * Drives the access point settings through the running service and through the functions of
 * apconfig.h directly. It reads "/api/ap" with and without a file, checks each refusal of a save,
 * and watches both "ap.conf" on disk and the restarts asked of systemctl. APService starts a
 * service with an owner's session and a systemctl that logs its calls; save, conf and restarts
 * read back what a request left behind. Other tests race saves against pinAccessPointChannel,
 * rewrite the file by hand to prove the settings held in memory never hide a change, and send raw
 * HTTP to the captive-portal paths under foreign Host names.
 */
#include <sys/stat.h>

#include <thread>

#include "apconfig.h"
#include "authhttp.h"
#include "base/testing.h"
#include "base/files.h"
#include "httpbody.h"
#include "testsupport.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;

namespace {

// Header text that save appends after the session cookie; its CRLF ending lets it join the header
// block.
const std::string kJSON = "Content-Type: application/json\r\n";

// APService is a running service with an owner session and a stand-in
// systemctl that logs its calls.
struct APService : Service {
  StandInPrograms bin;
  std::string cookie;
  // The logging systemctl is put in place before start, and the owner's session is taken only once
  // the service runs.
  APService() {
    bin.systemctl();
    start();
    cookie = owner();
  }
  // POST by default; the tests pass "PUT" to check that it changes the settings the same way.
  std::optional<Answer> save(const std::string& body, const std::string& method = "POST") {
    return req(method, "/api/ap", cookie + kJSON, body);
  }
  // The file's text as it is now, or "" when it cannot be read, so a missing file compares as
  // empty.
  std::string conf() const { return base::readFile(cfg().apConfigPath()).valueOr(""); }
  // Counts the exact restart line of the unit in the call log. Each search resumes one past the
  // last hit, so two restart calls give 2; other systemctl calls are not counted.
  int restarts() const {
    std::string calls = bin.calls();
    int n = 0;
    for (size_t at = calls.find("systemctl restart dravel-ap.service\n"); at != std::string::npos;
         at = calls.find("systemctl restart dravel-ap.service\n", at + 1))
      ++n;
    return n;
  }
};

json body(const Answer& a) { return json::parse(a.body); }

// The object's keys in the order the json object iterates them; the first test's expected list is
// in that order.
std::vector<std::string> keys(const json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST(AccessPoint, ViewOfADeviceWithoutTheFile) {
  APService s;
  // With the file gone the route must answer the defaults, and the test root reports no serial, so
  // the suggested name has no tag.
  std::filesystem::remove(s.cfg().apConfigPath());
  for (int i = 0; i < 2; ++i) {
    auto a = s.req("GET", "/api/ap", s.cookie);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
    auto v = body(*a);
    EXPECT_EQ(keys(v), (std::vector<std::string>{"apAddress", "configured", "countries", "country", "password",
                                                 "running", "ssid", "suggestedSsid"}));
    EXPECT_EQ(v["configured"], false);
    EXPECT_EQ(v["ssid"], "");
    EXPECT_EQ(v["password"], "");
    EXPECT_EQ(v["country"], "00");
    EXPECT_EQ(v["countries"].size(), 176u);
    EXPECT_EQ(v["countries"][0], "AD");
    EXPECT_EQ(v["countries"][175], "ZW");
    EXPECT_EQ(v["running"], false);
    EXPECT_EQ(v["suggestedSsid"], "Dravel Vevaruri");
  }
  // Read twice, logged once.
  int lines = 0;
  // The serial warning is counted after two reads: suggestedAccessPointSSID logs it through
  // app.noSerialLogged, so it must appear exactly once.
  for (const auto& l : s.log.lines())
    lines += l == "access point: this board would not report its serial, so the suggested network name cannot be "
                  "made unique to it";
  EXPECT_EQ(lines, 1);
  // Any method but POST and PUT reads; strangers are refused.
  auto del = s.req("DELETE", "/api/ap", s.cookie);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  // No cookie: the read is refused with 401 even though DELETE was answered 200 for the owner.
  auto anon = s.req("GET", "/api/ap");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST(AccessPoint, ViewOfARunningAccessPoint) {
  APService s;
  // Lower-case "de" must come back as "DE"; no AP_CHANNEL, so the channel keeps its default.
  writeText(s.cfg().apConfigPath(), "AP_SSID=Field\nAP_PSK=secret123\nAP_COUNTRY=de\n");
  // An interface state of "up" is what makes the answer's running field true here.
  writeText(s.cfg().sysRoot / "class/net/ap0/operstate", "up\n");
  // The explicit length 17 keeps the trailing NUL that a plain literal would drop; boardSerial
  // strips it. The expected tag matches the first deviceTagFromSerial check below.
  writeText(s.cfg().procRoot / "device-tree/serial-number", std::string("10000000ABCDEF12\0", 17));
  auto a = s.req("GET", "/api/ap", s.cookie);
  ASSERT_TRUE(a && a->status == 200);
  auto v = body(*a);
  EXPECT_EQ(v["configured"], true);
  EXPECT_EQ(v["ssid"], "Field");
  EXPECT_EQ(v["password"], "secret123");
  EXPECT_EQ(v["country"], "DE");
  EXPECT_EQ(v["running"], true);
  EXPECT_EQ(v["suggestedSsid"], "Dravel Vevaruri 28A2");
}

TEST(AccessPoint, BoardSerial) {
  struct Case {
    std::string name, deviceTree, cpuinfo, want;
  };
  // Rules shown by the cases. The device tree wins when it holds anything after cleaning.
  // Otherwise the first non-blank "serial" line of cpuinfo counts, in any letter case, so "1"
  // after the DEADBEEF line is ignored. A "Serial Number" key is not taken, and an expected ""
  // means an error.
  const std::vector<Case> cases = {
      {"device tree, NULs and blanks cleaned", std::string("\0 10000000ABCDEF12 \n\0", 21), "", "10000000abcdef12"},
      {"an empty device tree entry falls to cpuinfo", std::string("\0\0", 2),
       "processor\t: 0\nSerial\t\t: 00000000DEADBEEF\n", "00000000deadbeef"},
      {"cpuinfo: any letter case, blank serials passed over", "",
       "Hardware : BCM2835\nSERIAL :   \nserial: 00000000DEADBEEF\nSerial : 1\n", "00000000deadbeef"},
      {"serial numbers only", "", "Serial Number : 42\nModel : Pi\n", ""},
      {"neither", "", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh root for each case, so no file of one case is seen by the next.
    TempRoot root;
    auto cfg = base::Config::underRoot(root.path);
    // An empty field means the file is not written at all.
    if (!c.deviceTree.empty()) writeText(cfg.procRoot / "device-tree/serial-number", c.deviceTree);
    if (!c.cpuinfo.empty()) writeText(cfg.procRoot / "cpuinfo", c.cpuinfo);
    auto s = boardSerial(cfg);
    EXPECT_EQ(s.ok(), !c.want.empty()) << c.name;
    if (s) {
      EXPECT_EQ(*s, c.want) << c.name;
    }
  }
  EXPECT_EQ(deviceTagFromSerial("10000000abcdef12"), "28A2");
  EXPECT_EQ(deviceTagFromSerial("00000000deadbeef"), "7077");
}

TEST(AccessPoint, SettingsValidation) {
  APService s;
  // The stored country DE lets cases without a country, or with a null one, be accepted.
  writeText(s.cfg().apConfigPath(), "AP_SSID=Field\nAP_PSK=secret123\nAP_COUNTRY=DE\n");
  const std::string name = "network name must be 1 to 32 characters";
  const std::string pass = "password must be at least 8 characters (Wi-Fi requires this)";
  const std::string avoid = "please avoid the characters + % & = — some devices cannot join networks that use them";
  const std::string control = "network name and password cannot contain line breaks or control characters";
  const std::string quote = "network name and password cannot begin or end with a double quote (\")";
  const std::string where = "choose the country where the Vevaruri is being used";
  const std::string db = "that country is not supported by this wireless database";
  struct Case {
    json req;
    int status;
    std::string answer;  // the refusal, or the stored SSID
  };
  auto r = [](const std::string& ssid, const std::string& pw) { return json{{"ssid", ssid}, {"password", pw}}; };
  // rc can set the country to any JSON value, so null and a number can be sent as well as strings.
  auto rc = [&](const std::string& ssid, const std::string& pw, const json& country) {
    json j = r(ssid, pw);
    j["country"] = country;
    return j;
  };
  // Rules shown by the cases. The network name is trimmed and must then be 1 to 32 characters, and
  // the password 8 to 63. + % & = are refused in either field. Control characters are refused,
  // including DEL and U+0085, but other non-ASCII characters are accepted. A double quote is
  // refused only at either end. "00", blank and unknown countries are refused, and " gb " is
  // trimmed. A wrong JSON type gives "invalid json", and upper-case keys are read.
  const std::vector<Case> cases = {
      {r(std::string(32, 'n'), "password1"), 200, std::string(32, 'n')},
      {r(std::string(33, 'n'), "password1"), 400, name},
      {r("  spaced name  ", "password1"), 200, "spaced name"},
      {r("   ", "password1"), 400, name},
      {json{{"password", "password1"}}, 400, name},
      {r("Field", "1234567"), 400, pass},
      {r("Field", "12345678"), 200, "Field"},
      {r("Field", std::string(63, 'p')), 200, "Field"},
      {r("Field", std::string(64, 'p')), 400, pass},
      {r("Field", "pass=word1"), 400, avoid},
      {r("Fi+eld", "password1"), 400, avoid},
      {r("Field%", "password1"), 400, avoid},
      {r("Fi&eld", "password1"), 400, avoid},
      {r("Fi\teld", "password1"), 400, control},
      {r("Field", "pass\nword1"), 400, control},
      {r("Field", "pass\x7fword1"), 400, control},
      {r("Field", "pass\xc2\x85word1"), 400, control},  // U+0085
      {r("Fi\xc3\xa9ld", "pass\xc2\xa0word1"), 200, "Fi\xc3\xa9ld"},  // é, no-break space
      {r("\"Field", "password1"), 400, quote},
      {r("Field\"", "password1"), 400, quote},
      {r("Field", "\"password1"), 400, quote},
      {r("Field", "password1\""), 400, quote},
      {r("Fi\"eld", "pass\"word1"), 200, "Fi\"eld"},
      {rc("Field", "password1", "00"), 400, where},
      {rc("Field", "password1", "  "), 400, where},
      {rc("Field", "password1", "XX"), 400, db},
      {rc("Field", "password1", " gb "), 200, "Field"},
      {rc("Field", "password1", nullptr), 200, "Field"},
      {rc("Field", "password1", 44), 400, "invalid json"},
      {json{{"ssid", 5}, {"password", "password1"}}, 400, "invalid json"},
      {json{{"ssid", "Field"}, {"password", "password1"}, {"channel", 6}}, 400, "invalid json"},
      {json{{"SSID", "Upper"}, {"PASSWORD", "password1"}}, 200, "Upper"},
  };
  // Each request twice: the second time a body is known from the first.
  for (const auto& c : cases) {
    // Each body twice: the second answer must equal the first, both for acceptance and for the
    // refusal sentence.
    for (int again = 0; again < 2; ++again) {
      auto a = s.save(c.req.dump());
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, c.status) << c.req.dump() << " -> " << a->body << (again ? " (again)" : "");
      if (c.status == 200) {
        EXPECT_EQ(body(*a)["ssid"], c.answer) << c.req.dump();
        // The stored name is read back from the file, so an answer alone cannot pass without the
        // write.
        EXPECT_EQ(readAccessPointConfig(s.cfg().apConfigPath()).ssid, c.answer) << c.req.dump();
      } else {
        // A refusal's body is its sentence followed by a line feed.
        EXPECT_EQ(a->body, c.answer + "\n") << c.req.dump();
      }
    }
  }
  // Not JSON, a second value after the object, an array, and an oversize body all give "invalid
  // json". The 5000-character name is refused as JSON, before the length rule's own sentence could
  // apply.
  const std::vector<std::string> bads = {"not json", "{\"ssid\":\"a\"} {}", "[]",
                                        "{\"ssid\":\"" + std::string(5000, 'a') + "\"}"};
  for (const auto& bad : bads) {
    auto a = s.save(bad);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400) << bad.substr(0, 40);
    EXPECT_EQ(a->body, "invalid json\n");
  }
}

TEST(AccessPoint, SavingWritesTheFileAndRestartsTheUnit) {
  APService s;
  // A hand-edited file with a pinned channel and a stale, world-readable
  // temporary file of an earlier crash.
  writeText(s.cfg().apConfigPath(), "AP_SSID=Old\nAP_PSK=oldsecret\nAP_CHANNEL=6\n");
  // A leftover temporary file, readable by anyone; after the save no file beginning "ap.conf" may
  // remain beside the real one.
  writeText(s.cfg().apConfigPath().string() + ".tmp", "AP_PSK=oldsecret\n");
  std::filesystem::permissions(s.cfg().apConfigPath().string() + ".tmp", std::filesystem::perms(0644));

  auto a = s.save(R"({"ssid":"Field","password":"secret123","country":"gb"})");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  // The country comes back upper-cased, and restarting is true because the settings changed.
  EXPECT_EQ(a->body, "{\"country\":\"GB\",\"ok\":true,\"restarting\":true,\"ssid\":\"Field\"}\n");
  // The saved file: the comment line, then the four keys, with the hand-pinned channel 6 kept.
  EXPECT_EQ(s.conf(),
            "# Dravel Vevaruri access point — edited from the console.\nAP_SSID=Field\nAP_PSK=secret123\n"
            "AP_CHANNEL=6\nAP_COUNTRY=GB\n");
  struct stat st {};
  ASSERT_EQ(stat(s.cfg().apConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(s.cfg().dataDir)) {
    // rfind from position 0 is a prefix test on the file name.
    if (e.path().filename().string().rfind("ap.conf", 0) != 0) continue;
    EXPECT_EQ(e.path().filename(), "ap.conf") << "left beside it: " << e.path();
  }
  // The restart follows the answer, so it is awaited rather than checked at once.
  ASSERT_TRUE(waitUntil([&] { return s.restarts() == 1; })) << "awaited one restart of the unit: " << s.bin.calls();

  // The same settings again (country left out): nothing changes, no
  // restart. PUT changes as POST does.
  struct stat saved {};
  ASSERT_EQ(stat(s.cfg().apConfigPath().c_str(), &saved), 0);
  // Unchanged settings are answered with restarting false. Since a write replaces the file whole,
  // an unchanged inode shows no write took place.
  for (int i = 0; i < 3; ++i) {
    auto same = s.save(R"({"ssid":"Field","password":"secret123"})", "PUT");
    ASSERT_TRUE(same && same->status == 200);
    EXPECT_EQ(same->body, "{\"country\":\"GB\",\"ok\":true,\"restarting\":false,\"ssid\":\"Field\"}\n");
  }
  ASSERT_EQ(stat(s.cfg().apConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, saved.st_ino) << "the unchanged settings were written again";
  // A change by hand between two saves of the same body is seen.
  writeText(s.cfg().apConfigPath(), "AP_SSID=Field\nAP_PSK=secret123\nAP_CHANNEL=6\nAP_COUNTRY=FR\n");
  auto back = s.save(R"({"ssid":"Field","password":"secret123"})", "PUT");
  ASSERT_TRUE(back && back->status == 200);
  EXPECT_EQ(back->body, "{\"country\":\"FR\",\"ok\":true,\"restarting\":false,\"ssid\":\"Field\"}\n");
  // Now the password changed by hand differs from the body, so the save rewrites it and restarts.
  writeText(s.cfg().apConfigPath(), "AP_SSID=Field\nAP_PSK=byhand123\nAP_CHANNEL=6\nAP_COUNTRY=GB\n");
  auto restored = s.save(R"({"ssid":"Field","password":"secret123"})", "PUT");
  ASSERT_TRUE(restored && restored->status == 200);
  EXPECT_EQ(body(*restored)["restarting"], true);
  EXPECT_EQ(readAccessPointConfig(s.cfg().apConfigPath()).psk, "secret123");
  ASSERT_TRUE(waitUntil([&] { return s.restarts() == 2; })) << "awaited the restart after the hand edit: "
                                                           << s.bin.calls();
  auto other = s.save(R"({"ssid":"Field","password":"secret456"})", "PUT");
  ASSERT_TRUE(other && other->status == 200);
  EXPECT_EQ(body(*other)["restarting"], true);
  EXPECT_EQ(body(*other)["country"], "GB");
  ASSERT_TRUE(waitUntil([&] { return s.restarts() >= 3; })) << "awaited the third restart: " << s.bin.calls();
  // After waiting for at least three restarts, exactly three must have happened.
  EXPECT_EQ(s.restarts(), 3) << s.bin.calls();

  // A failed restart is logged; the answer was already sent.
  s.bin.script("systemctl", "echo 'Unit dravel-ap.service not found.' >&2\nexit 5\n");
  auto third = s.save(R"({"ssid":"Field","password":"secret789"})");
  ASSERT_TRUE(third && third->status == 200);
  ASSERT_TRUE(waitUntil([&] {
    return s.log.contains("access point: could not restart after a Wi-Fi settings change: systemctl restart: Unit "
                          "dravel-ap.service not found.");
  })) << "awaited the restart failure line";
}

// threadCount is the number of this process's threads now.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A burst of changing saves restarts the access point once (twice at most,
// should the saves take longer than a restart may wait), with the last
// settings, on one worker: the threads stay near idle whatever the rate.
TEST(AccessPoint, ABurstOfChangesRestartsOnceWithTheLastSettings) {
  APService s;
  // The stand-in notes the network name the unit would start with.
  s.bin.script("systemctl", "[ \"$1\" = restart ] && grep AP_SSID= '" + s.cfg().apConfigPath().string() +
                                "' >> \"$DIR/started.log\"\nexit 0\n");
  auto started = [&] { return base::readFile(s.bin.dir.path / "started.log").valueOr(""); };
  // idle is the thread count before the burst; most keeps the highest count seen during it.
  size_t idle = threadCount(), most = idle;
  for (int i = 1; i <= 20; ++i) {
    // Every save names a new network, so each answer must promise a restart.
    auto a = s.save(R"({"ssid":"Field )" + std::to_string(i) + R"(","password":"secret123","country":"GB"})");
    ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    EXPECT_EQ(body(*a)["restarting"], true);
    most = std::max(most, threadCount());
  }
  ASSERT_TRUE(waitUntil([&] {
    // The last line of started.log must be the twentieth name: the final restart saw the last
    // settings.
    const std::string last = "AP_SSID=Field 20\n", log = started();
    return log.size() >= last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0;
  })) << "awaited a restart with the last settings: " << started();
  // Twenty changing saves may cause at most two restarts.
  EXPECT_LE(s.restarts(), 2) << started();
  EXPECT_LE(most, idle + 8) << "threads while the saves came";
  EXPECT_NE(s.conf().find("AP_SSID=Field 20\n"), std::string::npos) << s.conf();
}

TEST(AccessPoint, AFailedWriteAnswers500AndKeepsNothingHalfDone) {
  APService s;
  std::filesystem::remove(s.cfg().apConfigPath());
  // The settings path is made a directory with an entry inside, so the file cannot be replaced
  // there.
  std::filesystem::create_directories(s.cfg().apConfigPath() / "inner");
  auto a = s.save(R"({"ssid":"Field","password":"secret123","country":"DE"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  // The answer is 500 with the system's reason, and no restart is asked for.
  EXPECT_EQ(a->body, "could not save the access point settings: Is a directory\n");
  EXPECT_EQ(s.restarts(), 0);
}

TEST(AccessPoint, SavesAndChannelPinsNeverUndoEachOther) {
  APService s;
  writeText(s.cfg().apConfigPath(), "AP_SSID=Field\nAP_PSK=password0\nAP_COUNTRY=DE\n");
  // One task saves new passwords one after the other while another pins
  // the channel back and forth; each read-modify-write must see the
  // other's last change.
  std::atomic<bool> saving{true};
  // Written only by the pinner and read after join, which orders the two.
  std::string lastPin;
  std::thread pinner([&] {
    for (int i = 0; saving; ++i) {
      // The pinner alternates "11" and "6", so every pin is a real change of the file.
      lastPin = i % 2 ? "6" : "11";
      EXPECT_TRUE(pinAccessPointChannel(*s.app, lastPin));
    }
  });
  for (int i = 1; i <= 30; ++i) {
    auto a = s.save(R"({"ssid":"Field","password":"password)" + std::to_string(i) + "\"}");
    ASSERT_TRUE(a && a->status == 200);
  }
  saving = false;
  pinner.join();
  auto c = readAccessPointConfig(s.cfg().apConfigPath());
  // The final file holds both the last password and the last pin, so no read-modify-write wrote
  // back a stale copy of the other's field.
  EXPECT_EQ(c.psk, "password30");
  EXPECT_EQ(c.channel, lastPin);
}

// The setup state of the guarded routes follows the settings as the owner
// saves them, and a change of the file by any other hand as well.
TEST(AccessPoint, SetupStateFollowsTheFile) {
  APService s;
  // 200 counts as set up; 403 must carry kSetupSentence, meaning not set up.
  auto configured = [&] {
    auto a = s.req("GET", "/api/viewer/access", s.cookie);
    EXPECT_TRUE(a && (a->status == 200 || a->status == 403)) << (a ? a->body : "no answer");
    if (a && a->status == 403) {
      EXPECT_EQ(a->body, std::string(kSetupSentence) + "\n");
    }
    return a && a->status == 200;
  };
  EXPECT_TRUE(configured());
  std::filesystem::remove(s.cfg().apConfigPath());
  EXPECT_FALSE(configured()) << "still set up once the file was gone";
  auto a = s.save(R"({"ssid":"Field","password":"secret123","country":"DE"})");
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
  EXPECT_TRUE(configured()) << "not set up after the settings were saved";
  // A file whose network name is empty counts as not set up.
  writeText(s.cfg().apConfigPath(), "AP_SSID=\n");
  EXPECT_FALSE(configured()) << "still set up after the file lost its network name";
  // A network name alone, written by hand, is enough to count as set up.
  writeText(s.cfg().apConfigPath(), "AP_SSID=Hand\n");
  EXPECT_TRUE(configured()) << "not set up after the file was given a network name by hand";
}

// Settings held in memory never hide a change of the file, however soon it
// follows a read and whatever its size: the kernel's file times are
// coarse, so a quick rewrite in place can keep the very same stamp.
TEST(AccessPoint, ReadsSeeEveryRewrite) {
  TempRoot root;
  auto path = root.path / "ap.conf";
  // Alternating contents of the same size, each read at once after its write; both reads must see
  // it.
  for (int i = 0; i < 50; ++i) {
    std::string ssid = i % 2 ? "Odd" : "Eve";
    writeText(path, "AP_SSID=" + ssid + "\nAP_PSK=12345678\n");
    ASSERT_EQ(readAccessPointConfig(path).ssid, ssid) << "rewrite " << i;
    ASSERT_EQ(readAccessPointConfig(path).ssid, ssid) << "rewrite " << i << ", read again";
  }
  // Once the file has settled a read comes from memory; a later rewrite of
  // the same size is still seen.
  struct stat st {};
  ASSERT_TRUE(base::testing::eventually([&] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Waits until the change time is at least two whole seconds behind the clock, so the file
    // counts as settled and the next read may come from memory.
    return ::stat(path.c_str(), &st) == 0 && now.tv_sec > st.st_ctim.tv_sec + 1;
  })) << "the file's change time never fell behind the clock";
  // The last rewrite of the loop (i = 49, odd) left "Odd".
  EXPECT_EQ(readAccessPointConfig(path).ssid, "Odd");
  EXPECT_EQ(readAccessPointConfig(path).ssid, "Odd");
  // A rewrite of exactly the same size after settling must still be seen.
  writeText(path, "AP_SSID=Eve\nAP_PSK=12345678\n");
  EXPECT_EQ(readAccessPointConfig(path).ssid, "Eve");
  // A write followed by a read must give back the whole settings exactly.
  ASSERT_TRUE(writeAccessPointConfig(path, accessPointConfig{"Saved", "12345678", "6", "DE"}));
  EXPECT_EQ(readAccessPointConfig(path), (accessPointConfig{"Saved", "12345678", "6", "DE"}));
  std::filesystem::remove(path);
  // With the file removed, a read gives the defaults again.
  EXPECT_EQ(readAccessPointConfig(path), accessPointConfig{});
}

TEST(CaptivePortal, AnswersByteForByteToAnyHostAndMethod) {
  Service s;
  s.start();
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  // 204 answers have no body and no content type; the others must match their body byte for byte.
  const std::vector<Case> cases = {
      {"/generate_204", 204, "", ""},
      {"/gen_204", 204, "", ""},
      {"/ncsi.txt", 200, "text/plain", "Microsoft NCSI"},
      {"/connecttest.txt", 200, "text/plain", "Microsoft Connect Test"},
      {"/success.txt", 200, "text/plain", "success\n"},
      {"/hotspot-detect.html", 200, "text/html",
       "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
      {"/library/test/success.html", 200, "text/html",
       "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
  };
  // Every path, with GET and POST, under the loopback address and two foreign names, so the Host
  // check must leave these routes alone.
  for (const auto& c : cases)
    for (std::string method : {"GET", "POST"})
      for (std::string host : {"127.0.0.1", "captive.apple.com", "connectivitycheck.gstatic.com"}) {
        // A raw connection, so the request line and Host header go out exactly as written.
        RawConn conn(s.port());
        conn.send(method + " " + c.path + " HTTP/1.1\r\nHost: " + host +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        auto a = conn.read();
        ASSERT_TRUE(a) << c.path;
        EXPECT_EQ(a->status, c.status) << method << " " << host << c.path;
        EXPECT_EQ(a->body, c.body) << c.path;
        EXPECT_EQ(a->header("content-type"), c.type) << c.path;
        // The content length is checked only on 200 answers.
        if (c.status == 200) {
          EXPECT_EQ(a->header("content-length"), std::to_string(c.body.size())) << c.path;
        }
      }
}
