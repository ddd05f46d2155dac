/*
 * Tests the viewer access routes end to end through ViewerService, a Service with two extra routes
 * placed behind the requireWatch and requireCapability wrappers. The owner mints codes and sets
 * each capability to open, invited or off through the /api/viewer routes. A guest unlocks with a
 * code, either in a JSON body or in the viewer code header, and gets a device cookie that later
 * requests carry instead of the code. The tests cover the status and text of each answer, the
 * wrong-code penalty per address (timed on a FakeClock where one is given), revocation, failed
 * saves, the note after a restart, the visitor state loaders, the public status cut and the flush
 * on stop.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "authhttp.h"
#include "base/files.h"
#include "config.h"
#include "httpbody.h"
#include "base/testing.h"
#include "testsupport.h"
#include "viewerhttp.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

namespace {

// Header line for requests with a JSON body; asOwner appends it only when a body is given.
const std::string kJSON = "Content-Type: application/json\r\n";

// Sends a device id back as the viewer cookie, the way a browser would after an unlock.
std::string viewerCookie(const std::string& id) { return "Cookie: dravel_vid=" + id + "\r\n"; }

// deviceOf reads the device id out of a Set-Cookie answer; "" when none.
std::string deviceOf(const Answer& a) {
  std::smatch m;
  std::string v = a.header("set-cookie");
  // The match is anchored, so it also pins the cookie's attributes: a 32-hex-digit id, Path=/,
  // Max-Age 2592000 s (30 days), HttpOnly and SameSite=Lax. A cookie in any other form reads as no
  // device.
  if (!std::regex_match(v, m, std::regex("^dravel_vid=([0-9a-f]{32}); Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax$")))
    return "";
  return m[1];
}

// Parses the answer body as JSON; a body that is not JSON throws, which fails the test.
json model(const Answer& a) { return json::parse(a.body); }

void okHandler(httpd::Request&, httpd::Response& res) { writeJSON(res, json{{"reached", true}}); }

// A service with the viewer routes and two test routes behind the wrappers.
struct ViewerService : Service {
  // With a clock given, the App is rebuilt on that clock from the Service's own config and logger
  // before start, so throttling waits move the fake clock.
  explicit ViewerService(const base::Clock* clock = nullptr) {
    if (clock) app = std::make_unique<App>(app->cfg, log.logger(), *clock);
  }
  std::string ownerCookie;
  // The test routes are registered on the running App after start(). With signIn false,
  // ownerCookie stays empty and requests go out as a stranger.
  void begin(bool signIn = true) {
    start();
    app->routes.handle("/test/watch", requireWatch(*app, okHandler));
    app->routes.handle("/test/library", requireCapability(*app, "library", kNotSharingLibrary, okHandler));
    if (signIn) ownerCookie = owner();
  }
  std::optional<Answer> asOwner(const std::string& method, const std::string& target, const std::string& body = "") {
    return req(method, target, ownerCookie + (body.empty() ? "" : kJSON), body);
  }
  // Returns the last entry of the answer's codes list, taken to be the code just minted; a failed
  // mint is reported but still parsed.
  json mint(const std::string& caps) {
    auto a = asOwner("POST", "/api/viewer/codes", R"({"label":"client","capabilities":)" + caps + "}");
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "");
    return model(*a)["codes"].back();
  }
  void set(const std::string& cap, const std::string& state) {
    auto a = asOwner("POST", "/api/viewer/access", R"({"capability":")" + cap + R"(","state":")" + state + "\"}");
    ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "");
  }
};

}  // namespace

// Each owner route answers 401 with the same text to a session cookie the service does not
// recognise.
TEST(ViewerRoutes, OwnerRoutesRefuseStrangers) {
  ViewerService s;
  s.begin(false);
  for (auto [method, target] :
       {std::pair{"GET", "/api/viewer/access"}, std::pair{"POST", "/api/viewer/codes"},
        std::pair{"DELETE", "/api/viewer/codes/x"}, std::pair{"DELETE", "/api/viewer/guests/x"},
        std::pair{"POST", "/api/viewer/resume"}}) {
    auto a = s.req(method, target, "Cookie: dravel_sid=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401) << target;
    EXPECT_EQ(a->body, "authentication required\n");
  }
  // The unlock route is open.
  EXPECT_EQ(s.req("POST", "/api/viewer/unlock", kJSON, R"({"code":"ABCDEFGH"})")->status, 403);
}

// A fresh model has no codes, no guests and no resume entry. It has five controls, with photo
// fourth, and defaults where watch and telemetry are open and the rest are off. The settings are
// compared as dumped text, so the expected keys are listed alphabetically.
TEST(ViewerRoutes, OwnerRoutesAnswerTheModel) {
  ViewerService s;
  s.begin();
  auto a = s.asOwner("GET", "/api/viewer/access");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("cache-control"), "no-store");
  auto m = model(*a);
  EXPECT_EQ(m["codes"], json::array());
  EXPECT_EQ(m["guests"], json::array());
  EXPECT_FALSE(m.contains("resume"));
  EXPECT_EQ(m["controls"].size(), 5u);
  EXPECT_EQ(m["controls"][3]["capability"], "photo");
  EXPECT_EQ(m["settings"].dump(),
            R"({"library":"off","photo":"off","request":"off","telemetry":"open","watch":"open"})");
  EXPECT_EQ(m["text"]["codesWhen"],
            "Codes only matter for the things you have set to Invited. Anything set to Open is open to everyone with "
            "or without a code.");

  // Capability names and states are read loosely; unknown states mean off.
  a = s.asOwner("PUT", "/api/viewer/access", R"({"Capability":"  Photo ","STATE":"INVITED"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(model(*a)["settings"]["photo"], "invited");
  a = s.asOwner("POST", "/api/viewer/access", R"({"capability":"photo","state":"sometimes"})");
  EXPECT_EQ(model(*a)["settings"]["photo"], "off");

  // Each refusal's body is its text plus a newline. Unknown fields and wrong types fail as invalid
  // json. An empty id is 405 for codes but 400 for guests, and GET on a single code or guest is
  // 405.
  struct Refusal {
    std::string method, target, body;
    int status;
    std::string text;
  } refusals[] = {
      {"POST", "/api/viewer/access", R"({"capability":"download","state":"open"})", 400,
       "that is not something viewers can be allowed to do"},
      {"POST", "/api/viewer/access", R"({"capability":"watch","extra":1})", 400, "invalid json"},
      {"DELETE", "/api/viewer/access", "", 405, "method not allowed"},
      {"POST", "/api/viewer/codes", R"({"label":"x","capabilities":[]})", 400,
       "choose at least one thing the code should allow"},
      {"POST", "/api/viewer/codes", R"({"label":"x","capabilities":["watch","fly"]})", 400,
       "that is not something viewers can be allowed to do"},
      {"POST", "/api/viewer/codes", R"({"label":"x","capabilities":"watch"})", 400, "invalid json"},
      {"DELETE", "/api/viewer/codes", "", 405, "method not allowed"},
      {"DELETE", "/api/viewer/codes/", "", 405, "method not allowed"},
      {"DELETE", "/api/viewer/codes/0123", "", 404, "no such code"},
      {"GET", "/api/viewer/codes/0123", "", 405, "method not allowed"},
      {"DELETE", "/api/viewer/guests/", "", 400, "which guest?"},
      {"DELETE", "/api/viewer/guests/0123", "", 404, "no such guest"},
      {"GET", "/api/viewer/guests/0123", "", 405, "method not allowed"},
      {"POST", "/api/viewer/resume", R"({"carryOn":"yes"})", 400, "invalid json"},
      {"GET", "/api/viewer/resume", "", 405, "method not allowed"},
  };
  for (const auto& r : refusals) {
    auto x = s.asOwner(r.method, r.target, r.body);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, r.status) << r.method << " " << r.target << " " << r.body;
    EXPECT_EQ(x->body, r.text + "\n") << r.method << " " << r.target;
  }

  // "Watch " trims to a duplicate of "watch" and is dropped, and the first-seen order is kept.
  // Each code is 8 characters long.
  auto code = s.mint(R"(["watch","Watch ","library"])");
  EXPECT_EQ(code["capabilities"], json::parse(R"(["watch","library"])"));
  EXPECT_EQ(code["label"], "client");
  EXPECT_EQ(code["guests"], 0);
  EXPECT_EQ(code["code"].get<std::string>().size(), 8u);
  // One guest unlocks; the model counts it against its code.
  auto u = s.req("POST", "/api/viewer/unlock", kJSON, R"({"code":")" + code["code"].get<std::string>() + "\"}");
  ASSERT_TRUE(u && u->status == 200);
  auto m2 = model(*s.asOwner("GET", "/api/viewer/access"));
  EXPECT_EQ(m2["codes"][0]["guests"], 1);
  ASSERT_EQ(m2["guests"].size(), 1u);
  // Guests are named by number, starting at "Guest 1", and are tied to their code through codeId.
  EXPECT_EQ(m2["guests"][0]["name"], "Guest 1");
  EXPECT_EQ(m2["guests"][0]["codeId"], code["id"]);
  // Removing the guest leaves its code in place; removing the code afterwards empties the codes
  // list.
  auto g = s.asOwner("DELETE", "/api/viewer/guests/" + m2["guests"][0]["id"].get<std::string>());
  ASSERT_TRUE(g && g->status == 200);
  EXPECT_EQ(model(*g)["guests"], json::array());
  EXPECT_EQ(model(*g)["codes"].size(), 1u);
  auto d = s.asOwner("DELETE", "/api/viewer/codes/" + code["id"].get<std::string>());
  ASSERT_TRUE(d && d->status == 200);
  EXPECT_EQ(model(*d)["codes"], json::array());
}

TEST(ViewerRoutes, AFailedSaveWhenRevokingAnswers500) {
  ViewerService s;
  s.begin();
  auto code = s.mint(R"(["watch"])");
  // The durable writer cannot put its file in place: a non-empty
  // directory stands at the file's name.
  std::filesystem::remove(s.cfg().viewerAccessPath());
  std::filesystem::create_directories(s.cfg().viewerAccessPath() / "inner");
  auto a = s.asOwner("DELETE", "/api/viewer/codes/" + code["id"].get<std::string>());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(a->body, "could not save the viewer access settings: Is a directory\n");
  // Carrying on needs no save: it holds at once.
  auto r = s.asOwner("POST", "/api/viewer/resume", R"({"carryOn":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // A guest let in meanwhile is in, and the page says plainly that a
  // restart before there is room forgets them.
  auto in = s.req("GET", "/test/watch", "X-Dravel-Viewer-Code: " + code["code"].get<std::string>() + "\r\n");
  ASSERT_TRUE(in && in->status == 200);
  json unsaved;
  // Polled with eventually, because the note does not have to be present as soon as the guest's
  // answer arrives.
  EXPECT_TRUE(base::testing::eventually([&] {
    unsaved = model(*s.asOwner("GET", "/api/viewer/access")).value("unsaved", json());
    return unsaved.is_object();
  })) << "awaited the note of a guest not saved";
  EXPECT_EQ(unsaved["guests"], 1);
  EXPECT_EQ(unsaved["text"],
            "The last guest let in could not be saved. If the Vevaruri restarts before a save works, that guest is "
            "forgotten and has to type their code again.");
  // The note names the drive only when it is full: a card turned read-only
  // or failing is as likely.
  struct Case {
    const char* name;
    int err;
    bool full;
  } cases[] = {{"read-only", EROFS, false}, {"failing", EIO, false}, {"full", ENOSPC, true}, {"over quota", EDQUOT, true}};
  // writeWith swaps in a writer that fails with the errno text and error kind of the case, and
  // each Flush(true) must then fail. The note mentions "full" only for kErrNoSpace (ENOSPC,
  // EDQUOT), with "is not saved yet"; the other cases read "could not be saved".
  for (const auto& c : cases) {
    s.app->viewerPolicy->writeWith([&c](const std::filesystem::path&, std::string_view) -> base::Result<void> {
      return base::Error(std::strerror(c.err), c.full ? base::kErrNoSpace : base::kErrWrite);
    });
    ASSERT_FALSE(s.app->viewerPolicy->Flush(true).ok()) << c.name;
    auto note = model(*s.asOwner("GET", "/api/viewer/access")).value("unsaved", json());
    ASSERT_TRUE(note.is_object()) << c.name;
    std::string text = note["text"];
    EXPECT_EQ(text.find("full") != std::string::npos, c.full) << c.name << ": " << text;
    EXPECT_EQ(text.find(c.full ? "is not saved yet" : "could not be saved") != std::string::npos, true) << text;
  }
  // With the injected writer cleared, the directory still blocks the save, so minting answers 500
  // rather than a client error.
  s.app->viewerPolicy->writeWith({});
  // Minting a code is no client error either when the save fails.
  auto m = s.asOwner("POST", "/api/viewer/codes", R"({"label":"client","capabilities":["watch"]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 500) << m->body;
}

// Watch is set to invited, so the unlock actually grants something. A success answers {"ok":true}
// with no-store, and deviceOf checks the cookie's form.
TEST(ViewerUnlock, CookieAttributesAndRefusals) {
  ViewerService s;
  s.begin();
  s.set("watch", "invited");
  auto code = s.mint(R"(["watch"])")["code"].get<std::string>();

  auto ok = s.req("POST", "/api/viewer/unlock", kJSON, R"({"code":")" + code + "\"}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"ok\":true}\n");
  EXPECT_EQ(ok->header("cache-control"), "no-store");
  std::string device = deviceOf(*ok);
  ASSERT_FALSE(device.empty()) << ok->header("set-cookie");

  // An empty code with a known cookie renews it; a wrong code does not look
  // at the cookie at all.
  auto renew = s.req("POST", "/api/viewer/unlock", kJSON + viewerCookie(device), R"({"code":""})");
  ASSERT_TRUE(renew);
  EXPECT_EQ(renew->status, 200);
  EXPECT_EQ(deviceOf(*renew), device);
  auto wrong = s.req("POST", "/api/viewer/unlock", kJSON + viewerCookie(device), R"({"code":"WRONGONE"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(wrong->body, "That code was not recognised.\n");
  EXPECT_EQ(wrong->header("cache-control"), "no-store");
  // A refused unlock sets no cookie.
  EXPECT_EQ(wrong->header("set-cookie"), "");

  // Only a foreign origin is refused as a bad origin; a loopback origin passes on to the code
  // check. A code of 1100 characters pushes the body past the limit, so it answers 413 with
  // httpd's text. An empty body is invalid json.
  struct Refusal {
    std::string method, headers, body;
    int status;
    std::string text;
  } refusals[] = {
      {"GET", "", "", 405, "method not allowed"},
      {"POST", "Origin: http://evil.example\r\n" + kJSON, R"({"code":"x"})", 403, "bad request origin"},
      {"POST", "Origin: http://127.0.0.1:8080\r\n" + kJSON, R"({"code":"x"})", 403, "That code was not recognised."},
      {"POST", kJSON, R"({"code":"x","more":1})", 400, "invalid json"},
      {"POST", kJSON, R"({"code":5})", 400, "invalid json"},
      {"POST", kJSON, "{\"code\":\"" + std::string(1100, 'A') + "\"}", 413, httpd::kBodyTooLarge},
      {"POST", kJSON, "", 400, "invalid json"},
  };
  for (const auto& r : refusals) {
    auto a = s.req(r.method, "/api/viewer/unlock", r.headers, r.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status) << r.body.substr(0, 40);
    EXPECT_EQ(a->body, r.text + "\n");
  }
}

// Each attempt's wait is read as the fake monotonic time that passed during it. The first five
// wrong codes pass without a wait; from the sixth on the wait doubles each time: 2 s, 4 s, 8 s.
TEST(ViewerUnlock, WrongCodesAreThrottledPerAddress) {
  base::FakeClock clock;
  ViewerService s(&clock);
  s.begin();
  auto code = s.mint(R"(["watch"])")["code"].get<std::string>();
  std::vector<std::chrono::seconds> waited;
  auto attempt = [&](const std::string& typed, const std::string& path = "/api/viewer/unlock") {
    auto before = clock.mono();
    auto a = s.req("POST", path, kJSON, R"({"code":")" + typed + "\"}");
    EXPECT_TRUE(a);
    waited.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.mono() - before));
    return a ? a->status : 0;
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(attempt("WRONGONE"), 403);
  std::vector<std::chrono::seconds> want = {0s, 0s, 0s, 0s, 0s, 2s, 4s, 8s};
  EXPECT_EQ(waited, want);
  // The right code still sits out the penalty that stood, then clears it.
  waited.clear();
  EXPECT_EQ(attempt(code), 200);
  EXPECT_EQ(attempt("WRONGONE"), 403);
  // The right code waits 8 s, like the last wrong one, and then clears the count, so the next
  // wrong code waits 0 s.
  EXPECT_EQ(waited, (std::vector<std::chrono::seconds>{8s, 0s}));

  // The code header on a wrapped route counts the same way (one failure
  // stands already).
  for (int i = 0; i < 4; ++i) s.req("GET", "/test/watch", "X-Dravel-Viewer-Code: WRONGONE\r\n");
  auto before = clock.mono();
  auto a = s.req("GET", "/test/watch", "X-Dravel-Viewer-Code: WRONGONE\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);  // watch is open to everyone here
  EXPECT_EQ(clock.mono() - before, 2s);
}

// With watch invited and no code, the watch route answers 403 with its not-sharing text. Library
// is at its default of off and answers with its own text.
TEST(ViewerGrants, WrappersFollowCodesCookiesAndRevocation) {
  ViewerService s;
  s.begin();
  s.set("watch", "invited");
  s.set("telemetry", "off");
  auto refused = s.req("GET", "/test/watch");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "The pilot is not sharing the live picture right now.\n");
  EXPECT_EQ(refused->header("cache-control"), "no-store");
  auto lib = s.req("GET", "/test/library");
  EXPECT_EQ(lib->body, "The pilot is not sharing past flights right now.\n");

  auto code = s.mint(R"(["watch"])");
  std::string secret = code["code"];
  // The header makes a guest and sets the cookie on that answer.
  auto first = s.req("GET", "/test/watch", "X-Dravel-Viewer-Code: " + secret + "\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  std::string device = deviceOf(*first);
  ASSERT_FALSE(device.empty());
  // Header and cookie refresh the same device; the cookie alone keeps working.
  auto again = s.req("GET", "/test/watch", "X-Dravel-Viewer-Code: " + secret + "\r\n" + viewerCookie(device));
  EXPECT_EQ(deviceOf(*again), device);
  auto byCookie = s.req("GET", "/test/watch", viewerCookie(device));
  EXPECT_EQ(byCookie->status, 200);
  EXPECT_EQ(model(*s.asOwner("GET", "/api/viewer/access"))["guests"].size(), 1u);

  // viewerGrantOf reads the cookie only.
  httpd::Request q;
  // A bare Request with only a remote address and headers is enough for viewerGrantOf. The code
  // header alone grants no bits; the cookie grants kWatch.
  q.remoteAddr = "10.0.0.5:1234";
  q.headers.set("X-Dravel-Viewer-Code", secret);
  EXPECT_EQ(viewerGrantOf(*s.app, q).bits, 0);
  q.headers.set("Cookie", "dravel_vid=" + device);
  EXPECT_EQ(viewerGrantOf(*s.app, q).bits, viewer::kWatch);

  // Revoking the code also revokes the device it let in: the cookie is refused and the grant drops
  // to 0.
  ASSERT_EQ(s.asOwner("DELETE", "/api/viewer/codes/" + code["id"].get<std::string>())->status, 200);
  auto after = s.req("GET", "/test/watch", viewerCookie(device));
  EXPECT_EQ(after->status, 403);
  EXPECT_EQ(viewerGrantOf(*s.app, q).bits, 0);
}

// The first service sets watch to invited and mints a code, then its access file is kept. The
// second service starts from that file, logs the note, turns watch off and refuses the code until
// the owner resumes. Resuming with CarryOn (key case forgiven) lets the same code in again.
TEST(ViewerResume, NoteAfterARestartWithAnEventSetUp) {
  std::string secret;
  TempRoot keep;
  // Copies the access file into a folder that outlives the first service's scope.
  auto copyState = [&](const Service& from) {
    std::filesystem::copy_file(from.cfg().viewerAccessPath(), keep.path / "viewer-access.json");
  };
  {
    ViewerService s;
    s.begin();
    s.set("watch", "invited");
    secret = s.mint(R"(["watch"])")["code"];
    EXPECT_FALSE(s.log.contains("an event was still set up"));
    copyState(s);
  }
  ViewerService s;
  // The data directory is made by hand because the copied file has to be in place before begin().
  std::filesystem::create_directories(s.cfg().dataDir);
  std::filesystem::copy_file(keep.path / "viewer-access.json", s.cfg().viewerAccessPath());
  s.begin();
  EXPECT_TRUE(s.log.contains("viewer access: an event was still set up when this Vevaruri restarted — codes stay "
                             "inactive until the pilot chooses in Console → Viewer"));
  auto m = model(*s.asOwner("GET", "/api/viewer/access"));
  ASSERT_TRUE(m.contains("resume"));
  EXPECT_EQ(m["settings"]["watch"], "off");
  EXPECT_EQ(m["resume"]["startFresh"],
            "Start fresh — every code is thrown away and everything you had opened to code-holders closes. Anything "
            "you had left open to everyone stays open.");
  auto unlock = [&] { return s.req("GET", "/test/watch", "X-Dravel-Viewer-Code: " + secret + "\r\n")->status; };
  EXPECT_EQ(unlock(), 403);
  auto r = s.asOwner("POST", "/api/viewer/resume", R"({"CarryOn":true})");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_FALSE(model(*r).contains("resume"));
  EXPECT_EQ(unlock(), 200);
}

// Each loader reads the settings file anew, so rewriting the file between calls changes the result
// without a restart.
TEST(VisitorState, LoadersReadTheSettingsFileAfresh) {
  Service s;
  auto cfgPath = s.cfg().configPath();
  App& app = *s.app;
  // No file: every default.
  auto v = visitorState(app, false, base::WallClock::now(), std::nullopt);
  EXPECT_EQ(toJSON(v).dump(),
            R"({"message":"Waiting for the flight to start…","lastLiveAt":"","offlineSec":0,)"
            R"("standby":{"mediaType":"","textPosition":"bottom"},"picture":{"brightness":0,"contrast":0,"saturation":0}})");
  EXPECT_EQ(loadAccent(app), "");

  // After trimming, only # followed by three or six hex digits passes. Four digits, a missing # or
  // non-hex characters give "".
  struct AccentCase {
    std::string accent, want;
  } accents[] = {{" #abc ", "#abc"}, {"#A1b2C3", "#A1b2C3"}, {"#abcd", ""}, {"a1b2c3", ""}, {"#ggg", ""}};
  for (const auto& c : accents) {
    writeText(cfgPath, json{{"branding", {{"accent", c.accent}}}}.dump());
    EXPECT_EQ(loadAccent(app), c.want) << c.accent;
  }
  // A message of only spaces falls back to the default text.
  writeText(cfgPath, R"({"visitor":{"message":"   "}})");
  EXPECT_EQ(loadVisitorMessage(app), "Waiting for the flight to start…");
  // Brightness 250 is clamped to 100, contrast -7 is kept, and saturation left unset stays 0.
  writeText(cfgPath, R"({"visitor":{"message":"  Back at 3  ","picture":{"brightness":250,"contrast":-7}},)"
                     R"("standby":{"textPosition":"top-right"}})");
  EXPECT_EQ(loadVisitorMessage(app), "Back at 3");
  auto p = loadPicture(app);
  EXPECT_EQ(p.brightness, 100);
  EXPECT_EQ(p.contrast, -7);
  EXPECT_EQ(p.saturation, 0);
  EXPECT_EQ(loadStandby(app).textPosition, "top-right");
  // An unknown text position falls back to bottom, and a brightness that is not a number falls
  // back to 0.
  writeText(cfgPath, R"({"standby":{"textPosition":"middle"},"visitor":{"picture":{"brightness":"high"}}})");
  EXPECT_EQ(loadStandby(app).textPosition, "bottom");
  EXPECT_EQ(loadPicture(app).brightness, 0);
  // A file that does not parse gives the defaults, not an error.
  writeText(cfgPath, "{broken");
  EXPECT_EQ(loadVisitorMessage(app), "Waiting for the flight to start…");

  // Standby media kind from the branding folder.
  writeText(s.cfg().brandingDir() / "standby.mp4", "x");
  EXPECT_EQ(loadStandby(app).mediaType, "video");
  writeText(s.cfg().brandingDir() / "standby.png", "x");
  EXPECT_EQ(loadStandby(app).mediaType, "image");

  // Offline seconds count from the last live time; online they are 0.
  auto now = base::WallClock::now();
  // 90.5 s offline reports 90, so the seconds are truncated.
  auto last = now - 90500ms;
  auto off = visitorState(app, false, now, last);
  EXPECT_EQ(off.offlineSec, 90);
  EXPECT_EQ(off.lastLiveAt, formatLocalRFC3339(last));
  EXPECT_EQ(visitorState(app, true, now, now).offlineSec, 0);
  // lastLiveAt is RFC 3339 local time, ending in Z or a numeric offset.
  EXPECT_TRUE(std::regex_match(off.lastLiveAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// The public status shows a viewer only what the settings allow. With watch off, the message
// becomes kNotSharingLive, there is no can object and the device host is blank, while the accent
// and the standby still come through.
TEST(ViewerStatus, PublicCutAndCanBitsAsAViewerSeesThem) {
  ViewerService s;
  writeText(s.cfg().configPath(), R"({"visitor":{"message":"Back at 3"},"branding":{"accent":"#0af"}})");
  s.begin();
  // An answer given before the status loop's first pass has an empty time, so this polls until
  // time is filled in.
  auto status = [&](const std::string& headers = "") {
    json j;
    // the first pass of the status loop
    if (base::testing::eventually([&] {
          auto a = s.req("GET", "/api/status", headers);
          if (!a || a->status != 200) return false;
          j = json::parse(a->body);
          return !j["time"].get<std::string>().empty();
        }))
      return j;
    ADD_FAILURE() << "no status";
    return json();
  };
  s.set("watch", "off");
  auto none = status();
  EXPECT_EQ(none["visitor"]["message"], kNotSharingLive);
  EXPECT_EQ(none["visitor"]["standby"]["textPosition"], "bottom");
  EXPECT_EQ(none["accent"], "#0af");
  EXPECT_FALSE(none.contains("can"));
  EXPECT_EQ(none["device"]["host"], "");

  s.set("watch", "open");
  s.set("telemetry", "off");
  s.set("library", "invited");
  auto crowd = status();
  EXPECT_EQ(crowd["visitor"]["message"], "Back at 3");
  EXPECT_TRUE(crowd["stream"].is_object());
  // can lists only library, photo and request. Library is invited, so without a code it reads
  // false.
  EXPECT_EQ(crowd["can"].dump(), R"({"library":false,"photo":false,"request":false})");

  // A code holder, by the header once and by the cookie after.
  auto code = s.mint(R"(["library"])")["code"].get<std::string>();
  auto first = s.req("GET", "/api/status", "X-Dravel-Viewer-Code: " + code + "\r\n");
  ASSERT_TRUE(first);
  std::string device = deviceOf(*first);
  ASSERT_FALSE(device.empty());
  auto holder = status(viewerCookie(device));
  EXPECT_EQ(holder["can"].dump(), R"({"library":true,"photo":false,"request":false})");

  // The event stream reads the cookie only.
  RawConn c(s.port());
  c.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + viewerCookie(device) + "\r\n");
  std::string got;
  // Reads the stream until the first event's closing blank line.
  base::testing::eventually([&] { return (got += c.readSome(200ms)).find("}\n\n") != std::string::npos; },
                            base::testing::kPatience, 0ms);
  // Looks for the data line only after the end of the headers; the offset 6 skips "data: ", and
  // the event runs to the blank line.
  auto data = got.find("data: ", got.find("\r\n\r\n"));
  ASSERT_NE(data, std::string::npos) << got;
  auto eventText = got.substr(data + 6, got.find("\n\n", data) - data - 6);
  auto event = json::parse(eventText, nullptr, false);
  ASSERT_FALSE(event.is_discarded()) << got;
  EXPECT_EQ(event["can"]["library"], true);
  // The event stream sets no cookie.
  EXPECT_EQ(got.find("Set-Cookie"), std::string::npos);
}

// The MQTT path stores the text as received, padding included; the trimming happens only when
// loadVisitorMessage reads it.
TEST(VisitorState, MqttMessageIsStoredAsReceived) {
  Service s;
  std::filesystem::create_directories(s.cfg().dataDir);
  ASSERT_TRUE(mqttSetVisitorMessage(*s.app, "  Landing soon ").ok());
  EXPECT_EQ(configSection(s.cfg(), "visitor")->at("message"), "  Landing soon ");
  EXPECT_EQ(loadVisitorMessage(*s.app), "Landing soon");
}

// After the free wrong guesses, the right code still opens once its turn
// comes (the penalty sat out with no thread waiting): on the unlock route,
// and on a wrapped route whose handler then gets the body it was sent.
TEST(ViewerGrants, ARightCodeAfterAPenaltyIsGrantedAtItsTurn) {
  // The echo handler reads the whole body, so the wrapped case shows that the body survives the
  // penalty wait and the code check.
  auto echo = [](httpd::Request& req, httpd::Response& res) {
    auto body = req.readAll(httpd::kSmallBody);
    if (!body) return httpError(res, 400, body.error().message());
    res.write(*body);
  };
  struct Case {
    std::string name, target;
    bool inHeader;
    std::string body, reply;
  } cases[] = {
      {"unlock", "/api/viewer/unlock", false, "", "{\"ok\":true}\n"},
      {"wrapped", "/test/echo", true, "an offer of some length", "an offer of some length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerService s;
    s.begin();
    s.app->routes.handle("/test/echo", requireWatch(*s.app, httpd::Route(echo)));
    s.set("watch", "invited");
    auto code = s.mint(R"(["watch"])")["code"].get<std::string>();
    auto attempt = [&](const std::string& typed) {
      if (c.inHeader) return s.req("POST", c.target, "X-Dravel-Viewer-Code: " + typed + "\r\n", c.body);
      return s.req("POST", c.target, kJSON, R"({"code":")" + typed + "\"}");
    };
    // Five free wrong guesses leave a 2 s penalty for the sixth request, which carries the right
    // code.
    for (int i = 0; i < 5; ++i) {
      auto a = attempt("WRONGONE");
      ASSERT_TRUE(a) << "no answer to wrong guess " << i;
      EXPECT_EQ(a->status, 403) << a->body;
    }
    auto start = std::chrono::steady_clock::now();
    auto a = attempt(code);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(a) << "no answer to the right code";
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(a->body, c.reply);
    EXPECT_NE(deviceOf(*a), "") << "no device cookie: " << a->header("set-cookie");
    // Measured on the real steady clock, since this ViewerService has no fake clock.
    EXPECT_GE(took, 2s) << "the right code did not sit out the penalty that stood";
    auto access = s.asOwner("GET", "/api/viewer/access");
    ASSERT_TRUE(access && access->status == 200);
    // Exactly one guest, so the right code was accepted once.
    EXPECT_EQ(model(*access)["guests"].size(), 1u) << access->body;
  }
}

// A right code whose client leaves before its turn is never compared: it
// records no guest and clears no penalty, so the next right code from the
// address still sits one out.
TEST(ViewerUnlock, ACodeWhoseClientLeavesIsNeverCompared) {
  ViewerService s;
  s.begin();
  auto code = s.mint(R"(["watch"])")["code"].get<std::string>();
  std::string right = R"({"code":")" + code + "\"}";
  // Five wrong guesses leave a 2 s penalty for the next try from this address.
  for (int i = 0; i < 5; ++i) {
    auto a = s.req("POST", "/api/viewer/unlock", kJSON, R"({"code":"WRONGONE"})");
    ASSERT_TRUE(a) << "no answer to wrong guess " << i;
    EXPECT_EQ(a->status, 403) << a->body;
  }
  {
    // Sends a complete right-code request on a raw connection, which closes at the end of the
    // scope, before its turn comes.
    RawConn c(s.port());
    c.send("POST /api/viewer/unlock HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kJSON +
           "Content-Length: " + std::to_string(right.size()) + "\r\n\r\n" + right);
  }  // gone before its turn
  auto start = std::chrono::steady_clock::now();
  auto a = s.req("POST", "/api/viewer/unlock", kJSON, right);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(a) << "no answer to the right code";
  EXPECT_EQ(a->status, 200) << a->body;
  // Had the abandoned request been compared, it would have cleared the penalty and this one would
  // have answered at once.
  EXPECT_GE(took, 2s) << "the penalty was cleared by a code whose client had left";
  auto access = s.asOwner("GET", "/api/viewer/access");
  ASSERT_TRUE(access && access->status == 200);
  // One guest, from this request only; the abandoned one recorded none.
  EXPECT_EQ(model(*access)["guests"].size(), 1u) << access->body;
}

// A stop (what SIGTERM and SIGINT do) writes what waits in memory before the
// service goes, and says so: a guest's sighting, which is otherwise written
// at most once a minute, is in the file after it.
TEST(ServiceStop, WritesWhatWaitsToBeSavedAndSaysSo) {
  base::FakeClock clock;
  ViewerService s(&clock);
  s.begin();
  s.set("watch", "invited");
  auto code = s.mint(R"(["watch"])")["code"].get<std::string>();
  auto first = s.req("GET", "/test/watch", "X-Dravel-Viewer-Code: " + code + "\r\n");
  ASSERT_TRUE(first && first->status == 200);
  std::string device = deviceOf(*first);
  ASSERT_FALSE(device.empty());
  auto lastInFile = [&] {
    auto text = base::readFile(s.cfg().viewerAccessPath());
    if (!text) return std::string();
    auto file = json::parse(*text);
    for (const auto& d : file["devices"])
      if (d["id"] == device) return d["last"].get<std::string>();
    return std::string();
  };
  // The new guest reaches the file on its own soon after the unlock, so the test waits for it
  // before going on.
  ASSERT_TRUE(base::testing::eventually([&] { return !lastInFile().empty(); }))
      << "awaited the new guest in the file: " << base::readFile(s.cfg().viewerAccessPath()).valueOr("(none)");

  // Thirty seconds on the fake clock give a sighting time that differs from the saved one but
  // falls within the minute it would otherwise wait in memory.
  clock.advance(30s);
  auto seen = s.req("GET", "/test/watch", viewerCookie(device));
  ASSERT_TRUE(seen && seen->status == 200);
  std::string sighting = viewer::formatUTC(clock.now());
  ASSERT_NE(lastInFile(), sighting) << "the sighting was written before the stop: this case tests nothing";

  // The signal name only appears in the log line. The stop writes the sessions and the access
  // file, then stops listening.
  s.app->stopServing("SIGTERM");
  EXPECT_EQ(lastInFile(), sighting) << "a sighting just before the stop was lost";
  EXPECT_TRUE(s.log.contains("stopping (SIGTERM): writing what is waiting to be saved"));
  EXPECT_TRUE(s.log.contains("stopping: the sessions and the viewer access settings are saved"));
  bool answered = false;
  // A refused connection may come back from req as an exception; either way, no answer means the
  // server has stopped.
  try {
    answered = s.req("GET", "/api/viewer/access").has_value();
  } catch (const std::exception&) {
    // refused: nothing listens any more
  }
  EXPECT_FALSE(answered) << "the server still answers after the stop";
}
