/*
 * Exercises the console's owner guards and sign-in routes. Pure table tests cover the Host, Origin
 * and method checks and the access-point file parser. Other tests start a Service and send raw
 * HTTP/1.1 requests, then check status codes, bodies and the Cache-Control and Set-Cookie headers.
 * Later tests cover the development-session route in both build kinds, the device cookie's trust
 * after sign-out, an owner check that must not wait on a held account-file write, and a password
 * change refused by a full drive. Most route tests depend on order: the owner account exists only
 * after setup (signedIn or s.owner()).
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <regex>
#include <thread>

#include "apconfig.h"
#include "auth/auth_testing.h"
#include "authhttp.h"
#include "base/files.h"
#include "httpbody.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;

namespace {

// Some sign-in calls pass "" instead and still reach the account store, so the sign-in body is
// parsed without this header.
const std::string kJSONHeader = "Content-Type: application/json\r\n";

// call sends one request with the Host header given and any other headers
// ("Name: value\r\n" lines).
std::optional<Answer> call(const Service& s, const std::string& method, const std::string& target,
                           const std::string& host = "127.0.0.1", const std::string& headers = "",
                           const std::string& body = "") {
  // Connection: close ends the exchange after one answer. Each extra header line must end in \r\n
  // because it is joined straight before Content-Length.
  RawConn c(s.port());
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers;
  // Content-Length is always sent, as 0 for an empty body. The read flag is set for HEAD, whose
  // answer carries no body.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  c.send(req);
  return c.read(method == "HEAD");
}

// Carries only the session cookie. Tests that also need the device cookie build their own Cookie
// line.
std::string cookieHeader(const std::string& id) { return "Cookie: dravel_sid=" + id + "\r\n"; }

// sessionOf reads the session id out of a Set-Cookie answer.
std::string sessionOf(const Answer& a) {
  std::smatch m;
  std::string v = a.header("set-cookie");
  // regex_match must cover the whole header value, so any other attribute (a Max-Age, for
  // instance) or an id that is not exactly 43 letters, digits, '_' or '-' yields "". Callers read
  // "" as "no session was issued".
  if (!std::regex_match(v, m, std::regex("^dravel_sid=([A-Za-z0-9_-]{43}); Path=/; HttpOnly; SameSite=Strict$")))
    return "";
  return m[1];
}

// What clearSessionCookie writes: an empty value, and maxAge -1 rendered as Max-Age=0.
constexpr const char* kCleared = "dravel_sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";

// Reused for setup and for later sign-ins with the same account. Its password clears the store's
// minimum of 8 characters shown in the refusal table below.
const std::string kSetupBody = "{\"name\":\"pilot\",\"password\":\"correct horse\"}";

// signedIn sets the owner up and answers the session id.
std::string signedIn(const Service& s) {
  // Only works once per Service: a second setup is answered 409, and this helper then records a
  // non-fatal failure and returns "".
  auto a = call(s, "POST", "/api/auth/setup", "127.0.0.1", kJSONHeader, kSetupBody);
  EXPECT_TRUE(a && a->status == 200);
  return a ? sessionOf(*a) : "";
}

// The body {"reached":true} shows that every gate in front of the handler let the request through.
void okHandler(httpd::Request&, httpd::Response& res) { writeJSON(res, json{{"reached", true}}); }

}  // namespace

TEST(AuthChecks, HostTable) {
  // Passed in directly, so the machine-name rule is tested without calling gethostname.
  const std::string machine = "Vevaruri-Box";
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"", true},
      {"Vevaruri.LOCAL.", true},
      {"vevaruri.local:8080", true},
      {"localhost", true},
      {"LOCALHOST:80", true},
      {"192.168.4.1:80", true},
      {"192.168.4.1", true},
      {"[fe80::1]:8080", true},
      {"[::1]:80", true},
      {"::1", true},
      {"[::1]", true},
      {"[fe80::1]", true},
      {"[evil.example]", false},
      {"vevaruri-box", true},
      {"VEVARURI-BOX.:80", true},
      {"evil.example", false},
      {"vevaruri.local.evil.example", false},
      {"local", false},
      {"192.168.4.256", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, machine), c.want) << "\"" << c.host << "\"";
  // With no machine name known, a plain name matches nothing.
  EXPECT_FALSE(hostAllowed("box", ""));
}

TEST(AuthChecks, OriginTableAndMethods) {
  struct Case {
    std::string origin, host;
    bool want;
  } cases[] = {
      {"", "anything", true},
      {"null", "127.0.0.1", false},
      {"https://VEVARURI.local:8443", "vevaruri.local", true},
      {"http://192.168.4.1", "192.168.4.1:80", true},
      {"http://[fe80::1]:80", "[fe80::1]:8080", true},
      {"http://evil.example", "vevaruri.local", false},
      {"http://vevaruri.local.", "vevaruri.local", false},  // no dot removal here
      {"https://http://vevaruri.local", "vevaruri.local", true},
      {"vevaruri.local", "vevaruri.local", true},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host), c.want) << c.origin << " / " << c.host;

  for (std::string m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(mutating(m)) << m;
  // Methods are compared exactly, so lowercase "get" and any unlisted method count as mutating and
  // face the Origin check.
  for (std::string m : {"POST", "PUT", "PATCH", "DELETE", "get", "PROPFIND"}) EXPECT_TRUE(mutating(m)) << m;
}

TEST(AuthChecks, AccessPointFile) {
  // Shows the parser's rules: comment, blank and '='-less lines are skipped, keys are trimmed, a
  // later AP_SSID wins, quotes are removed, PSK spaces are kept, the country is uppercased, and
  // the channel defaults to "auto".
  auto d = parseAccessPointConfig(
      "# comment\n  # indented comment\n\nAP_SSID=\"My Net\"\r\nAP_PSK= pass word \nnoequals\n"
      " AP_COUNTRY =gb\nOTHER=1\nAP_SSID=Later\n");
  EXPECT_EQ(d.ssid, "Later");
  EXPECT_EQ(d.psk, " pass word ");
  EXPECT_EQ(d.channel, "auto");
  EXPECT_EQ(d.country, "GB");
  auto q = parseAccessPointConfig("AP_SSID=\"Quoted\"\nAP_CHANNEL=6\n");
  EXPECT_EQ(q.ssid, "Quoted");
  EXPECT_EQ(q.channel, "6");
  // A missing file gives an empty SSID, so setupComplete is false, and the country "00".
  auto none = readAccessPointConfig("/nonexistent/ap.conf");
  EXPECT_EQ(none.ssid, "");
  EXPECT_EQ(none.country, "00");
}

TEST(AuthGuards, Answers) {
  Service s;
  s.app->routes.handle("/test/guarded", guard(*s.app, okHandler));
  s.app->routes.handle("/test/configured", guardConfigured(*s.app, okHandler));
  s.start();

  // Host is checked first. A 421 or 403 from the Host or Origin check carries no no-store; only
  // the 401 path adds it.
  auto badHost = call(s, "GET", "/test/guarded", "evil.example");
  ASSERT_TRUE(badHost);
  EXPECT_EQ(badHost->status, 421);
  EXPECT_EQ(badHost->body, "bad host\n");
  EXPECT_EQ(badHost->header("cache-control"), "");
  EXPECT_EQ(badHost->header("content-type"), "text/plain; charset=utf-8");

  // A bracketed IPv6 address without a port passes the Host check (and
  // meets the session check).
  auto bracketed = call(s, "GET", "/test/guarded", "[::1]");
  ASSERT_TRUE(bracketed);
  EXPECT_EQ(bracketed->status, 401);

  // POST is mutating, so Origin "null" is refused.
  auto badOrigin = call(s, "POST", "/test/guarded", "127.0.0.1", "Origin: null\r\n");
  ASSERT_TRUE(badOrigin);
  EXPECT_EQ(badOrigin->status, 403);
  EXPECT_EQ(badOrigin->body, "bad origin\n");
  EXPECT_EQ(badOrigin->header("cache-control"), "");

  // A GET with the same Origin passes the Origin check and stops at the session.
  for (std::string target : {"/test/guarded", "/test/configured"}) {
    // Both routes stop at 401, not at the setup refusal: guardConfiguredChecks runs the session
    // check before setupComplete. The Host passes once its trailing dot is dropped and it is
    // lowered.
    auto noSession = call(s, "GET", target, "Vevaruri.LOCAL.", "Origin: null\r\n");
    ASSERT_TRUE(noSession);
    EXPECT_EQ(noSession->status, 401) << target;
    EXPECT_EQ(noSession->body, "authentication required\n");
    EXPECT_EQ(noSession->header("cache-control"), "no-store");
  }

  std::string id = signedIn(s);
  ASSERT_FALSE(id.empty());
  // Origin and Host agree once the ":80" port is dropped.
  auto guarded = call(s, "POST", "/test/guarded", "127.0.0.1:80", "Origin: http://127.0.0.1\r\n" + cookieHeader(id));
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 200);

  // Until "ap.conf" names a network, the configured routes refuse.
  auto notSetUp = call(s, "GET", "/test/configured", "127.0.0.1", cookieHeader(id));
  ASSERT_TRUE(notSetUp);
  EXPECT_EQ(notSetUp->status, 403);
  EXPECT_EQ(notSetUp->body, std::string(kSetupSentence) + "\n");
  EXPECT_EQ(notSetUp->header("cache-control"), "no-store");

  // setupComplete needs only a non-empty AP_SSID.
  writeText(s.cfg().apConfigPath(), "AP_SSID=My Net\nAP_PSK=12345678\n");
  auto setUp = call(s, "GET", "/test/configured", "127.0.0.1", cookieHeader(id));
  ASSERT_TRUE(setUp);
  EXPECT_EQ(setUp->status, 200);
  EXPECT_EQ(setUp->body, "{\"reached\":true}\n");

  // The file is read on every request.
  writeText(s.cfg().apConfigPath(), "AP_SSID=\n");
  auto again = call(s, "GET", "/test/configured", "127.0.0.1", cookieHeader(id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
}

TEST(AuthRoutes, SetupLoginPasswordLogout) {
  Service s;
  s.start();

  // Before setup: not signed in, empty name, setup required.
  auto status = call(s, "GET", "/api/auth/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"authenticated\":false,\"name\":\"\",\"setupRequired\":true}\n");

  // With no account yet, login reaches the store and is refused through unauthorized, hence the
  // no-store header.
  auto notConfigured = call(s, "POST", "/api/auth/login", "127.0.0.1", kJSONHeader, kSetupBody);
  ASSERT_TRUE(notConfigured);
  EXPECT_EQ(notConfigured->status, 401);
  EXPECT_EQ(notConfigured->body, "not configured\n");
  EXPECT_EQ(notConfigured->header("cache-control"), "no-store");

  struct Refusal {
    std::string method, host, headers, body;
    int status;
    std::string text;
  } refusals[] = {
      {"GET", "127.0.0.1", "", "", 405, "method not allowed\n"},
      {"POST", "evil.example", "", kSetupBody, 403, "bad request origin\n"},
      {"POST", "127.0.0.1", "Origin: http://evil.example\r\n", kSetupBody, 403, "bad request origin\n"},
      {"POST", "127.0.0.1", "", "{\"name\":\"pilot\",\"password\":\"correct horse\",\"admin\":true}", 400,
       "invalid json\n"},
      {"POST", "127.0.0.1", "", "{\"name\":\"pilot\",\"password\":12345678}", 400, "invalid json\n"},
      {"POST", "127.0.0.1", "", "{\"name\":\"pilot\",\"password\":\"" + std::string(8200, 'x') + "\"}", 413,
       std::string(httpd::kBodyTooLarge) + "\n"},
      {"POST", "127.0.0.1", "", "{\"name\":\"pilot\",\"password\":\"ééééééé\"}", 400,
       "password must be at least 8 characters\n"},
      {"POST", "127.0.0.1", "", "{\"name\":\"  \",\"password\":\"correct horse\"}", 400, "username is required\n"},
  };
  // Gate order: the method is checked before any body (405), then Host and Origin share one 403
  // text. Then the body: an unlisted key ("admin") or a non-text password is invalid JSON, and
  // over 8192 bytes is 413. "ééééééé" is seven characters in fourteen bytes and is still too
  // short, so length is counted in characters. A blank name is refused. No case succeeds, so setup
  // stays open.
  for (const auto& r : refusals) {
    auto a = call(s, r.method, "/api/auth/setup", r.host, r.headers, r.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status) << r.body.substr(0, 80);
    EXPECT_EQ(a->body, r.text);
  }

  // Setup signs the owner in at once, with keys in any letter case.
  auto setup = call(s, "POST", "/api/auth/setup", "vevaruri.local", "Origin: http://vevaruri.local\r\n",
                    "{\"NAME\":\" pilot \",\"Password\":\"correct horse\"}");
  ASSERT_TRUE(setup);
  // The name " pilot " is trimmed, as the status check below shows.
  EXPECT_EQ(setup->status, 200);
  EXPECT_EQ(setup->body, "{\"ok\":true}\n");
  EXPECT_EQ(setup->header("cache-control"), "no-store");
  std::string first = sessionOf(*setup);
  ASSERT_FALSE(first.empty()) << setup->header("set-cookie");
  // The account file written by setup is readable by its owner only.
  struct stat st {};
  ASSERT_EQ(stat(s.cfg().authPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto owner = call(s, "GET", "/api/auth/status", "127.0.0.1", cookieHeader(first));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->body, "{\"authenticated\":true,\"name\":\"pilot\",\"setupRequired\":false}\n");

  // A second setup is refused before the body is read.
  auto twice = call(s, "POST", "/api/auth/setup", "127.0.0.1", "", "not json at all");
  ASSERT_TRUE(twice);
  // hAuthSetup checks SetupRequired before readSignIn, so the non-JSON body is never parsed.
  EXPECT_EQ(twice->status, 409);
  EXPECT_EQ(twice->body, "already configured\n");

  auto wrong = call(s, "POST", "/api/auth/login", "127.0.0.1", "",
                    "{\"name\":\"pilot\",\"password\":\"wrong password\"}");
  // A refusal sets no cookie and is marked no-store.
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->body, "invalid username or password\n");
  EXPECT_EQ(wrong->header("cache-control"), "no-store");
  EXPECT_EQ(wrong->header("set-cookie"), "");

  auto login = call(s, "POST", "/api/auth/login", "127.0.0.1", "", kSetupBody);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  std::string second = sessionOf(*login);
  ASSERT_FALSE(second.empty());
  // Each sign-in issues a new session; setup's stays valid alongside it.
  EXPECT_NE(second, first);

  // The password route needs a session.
  const std::string change = "{\"current\":\"correct horse\",\"next\":\"battery staple\"}";
  // The password route is guarded: with no cookie it is 401.
  auto anonymous = call(s, "POST", "/api/auth/password", "127.0.0.1", "", change);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->header("cache-control"), "no-store");

  auto badCurrent = call(s, "POST", "/api/auth/password", "127.0.0.1", cookieHeader(first),
                         "{\"current\":\"nope nope\",\"next\":\"battery staple\"}");
  ASSERT_TRUE(badCurrent);
  // A wrong current password is not a save failure, so it is answered 400 with the store's
  // message.
  EXPECT_EQ(badCurrent->status, 400);
  EXPECT_EQ(badCurrent->body, "current password is incorrect\n");

  auto changed = call(s, "POST", "/api/auth/password", "127.0.0.1", cookieHeader(first), change);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "{\"ok\":true}\n");
  EXPECT_EQ(changed->header("set-cookie"), kCleared);
  // ChangePassword ends every session, not only the caller's, so both earlier ids now read as
  // signed out.
  for (const auto& old : {first, second}) {
    auto a = call(s, "GET", "/api/auth/status", "127.0.0.1", cookieHeader(old));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "{\"authenticated\":false,\"name\":\"\",\"setupRequired\":false}\n");
  }

  auto third = call(s, "POST", "/api/auth/login", "127.0.0.1", "",
                    "{\"name\":\"pilot\",\"password\":\"battery staple\"}");
  ASSERT_TRUE(third);
  std::string id = sessionOf(*third);
  ASSERT_FALSE(id.empty());
  // Like every route, logout answers only the Vevaruri's own names.
  auto foreign = call(s, "GET", "/api/auth/logout", "evil.example", cookieHeader(id));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 421);
  // Logout also answers GET; its Set-Cookie clears the session cookie.
  auto logout = call(s, "GET", "/api/auth/logout", "127.0.0.1", cookieHeader(id));
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 200);
  EXPECT_EQ(logout->header("set-cookie"), kCleared);
  auto after = call(s, "GET", "/api/auth/status", "127.0.0.1", cookieHeader(id));
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("\"authenticated\":false"), std::string::npos);

  // With no cookies the session id is "" and Logout still succeeds; the clearing cookie is sent
  // anyway.
  auto bare = call(s, "POST", "/api/auth/logout");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "{\"ok\":true}\n");
  EXPECT_EQ(bare->header("set-cookie"), kCleared);

  // A sign-out the drive cannot take is answered as failed, with the
  // reason: what a restart reads still holds the session. Asked again once
  // the drive takes it, it is done for good.
  auto fourth = call(s, "POST", "/api/auth/login", "127.0.0.1", "",
                     "{\"name\":\"pilot\",\"password\":\"battery staple\"}");
  ASSERT_TRUE(fourth);
  std::string kept = sessionOf(*fourth);
  auto path = s.cfg().authPath();
  // A directory now stands where the account file was, so the store's write fails with "Is a
  // directory".
  std::filesystem::rename(path, path.string() + ".kept");
  std::filesystem::create_directories(path / "inner");
  auto refused = call(s, "POST", "/api/auth/logout", "127.0.0.1", cookieHeader(kept));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body.rfind("could not save the sign-out: Is a directory — ", 0), 0u) << refused->body;
  // The cookie is cleared and the session ends in memory, even though the write failed.
  EXPECT_EQ(refused->header("set-cookie"), kCleared);
  auto cut = call(s, "GET", "/api/auth/status", "127.0.0.1", cookieHeader(kept));
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->body.find("\"authenticated\":false"), std::string::npos) << "the session outlived its sign-out";
  std::filesystem::remove_all(path);
  std::filesystem::rename(path.string() + ".kept", path);
  // A store reopened from the restored file still holds the session: what a restart would bring
  // back.
  EXPECT_TRUE(auth::Store::Open(path)->Validate(kept));
  // A bare sign-out writes the pending change now that the file can be saved.
  auto again = call(s, "POST", "/api/auth/logout");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_FALSE(auth::Store::Open(path)->Validate(kept)) << "a sign-out answered as done came back after a restart";
}

TEST(DevSession, ReleaseBuild) {
  Service s("release");
  // A token left over from earlier must not survive a start in a release build.
  writeText(s.cfg().devTokenPath(), std::string(64, 'a') + "\n");
  s.start();
  EXPECT_FALSE(std::filesystem::exists(s.cfg().devTokenPath()));
  EXPECT_TRUE(s.log.contains("dev automation credential: this is not a development build"));
  EXPECT_FALSE(s.app->routes.has("/api/dev/session"));
  EXPECT_FALSE(s.log.contains("dev console session"));

  auto a = call(s, "POST", "/api/dev/session", "127.0.0.1", "X-Dravel-Dev-Token: " + std::string(64, 'a') + "\r\n");
  ASSERT_TRUE(a);
  // Nothing answers there but the web app's boot page: no session.
  EXPECT_TRUE(a->header("set-cookie").empty());
  EXPECT_EQ(a->header("content-type"), "text/html; charset=utf-8");

  // The handler refuses on its own too.
  httpd::Request req;
  req.method = "POST";
  req.remoteAddr = "127.0.0.1:4000";
  httpd::Response res;
  hDevSession(*s.app, req, res);
  EXPECT_EQ(res.statusCode(), 404);
}

TEST(DevSession, DevelopmentBuild) {
  Service s("development");
  s.start();
  // A development start writes a fresh 64-character token.
  std::string token = base::readTrim(s.cfg().devTokenPath());
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(s.app->routes.has("/api/dev/session"));
  EXPECT_TRUE(s.log.contains(
      "dev console session: available at /api/dev/session (development build, loopback + automation credential "
      "only)"));
  const std::string tokenHeader = "X-Dravel-Dev-Token: " + token + "\r\n";

  // A valid token still gets 403 until an owner account exists.
  auto noOwner = call(s, "POST", "/api/dev/session", "127.0.0.1", tokenHeader);
  ASSERT_TRUE(noOwner);
  EXPECT_EQ(noOwner->status, 403);
  EXPECT_EQ(noOwner->body, "no owner account exists on this device yet\n");
  EXPECT_EQ(noOwner->header("cache-control"), "no-store");

  ASSERT_FALSE(signedIn(s).empty());
  auto wrongMethod = call(s, "GET", "/api/dev/session", "127.0.0.1", tokenHeader);
  ASSERT_TRUE(wrongMethod);
  EXPECT_EQ(wrongMethod->status, 405);
  // A wrong token is a 401 marked no-store.
  auto wrongToken = call(s, "POST", "/api/dev/session", "127.0.0.1", "X-Dravel-Dev-Token: " + std::string(64, '0') + "\r\n");
  ASSERT_TRUE(wrongToken);
  EXPECT_EQ(wrongToken->status, 401);
  EXPECT_EQ(wrongToken->header("cache-control"), "no-store");

  // No Origin check on this route; the Host check of every route applies.
  auto foreign = call(s, "POST", "/api/dev/session", "evil.example", tokenHeader);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 421);
  // Origin "null" does not stop this route.
  auto issued = call(s, "POST", "/api/dev/session", "127.0.0.1", tokenHeader + "Origin: null\r\n");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->status, 200);
  EXPECT_EQ(issued->header("cache-control"), "no-store");
  auto body = nlohmann::json::parse(issued->body);
  EXPECT_EQ(body["cookie"], "dravel_sid");
  std::string id = body["session"];
  auto owner = call(s, "GET", "/api/auth/status", "127.0.0.1", cookieHeader(id));
  ASSERT_TRUE(owner);
  EXPECT_NE(owner->body.find("\"authenticated\":true"), std::string::npos);

  // The token from loopback acts as the owner; from another address it does not.
  auto viaToken = call(s, "GET", "/api/auth/status", "127.0.0.1", tokenHeader);
  ASSERT_TRUE(viaToken);
  EXPECT_EQ(viaToken->body, "{\"authenticated\":true,\"name\":\"pilot\",\"setupRequired\":false}\n");
  // Authorize checks the remote address, so the right token from a non-loopback address is
  // refused.
  for (auto [remote, want] : {std::pair{"127.0.0.1:4000", true}, {"[::1]:4000", true},
                              {"192.168.4.20:4000", false}, {"10.0.0.200:4000", false}}) {
    httpd::Request req;
    req.method = "GET";
    req.remoteAddr = remote;
    req.headers.set("X-Dravel-Dev-Token", token);
    EXPECT_EQ(authorized(*s.app, req), want) << remote;
  }
}

namespace {

// FullDataDir mounts a small file system of its own over the service's data
// folder (it needs the right to mount: tests skip without it), so that the
// drive can be filled for real.
struct FullDataDir {
  std::filesystem::path dir;
  bool mounted = false;
  std::string why;  // why it could not be mounted
  explicit FullDataDir(std::filesystem::path d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    // A 4 MiB tmpfs fills quickly. On failure errno is kept in why so the test can report it when
    // it skips.
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") == 0;
    if (!mounted) why = std::strerror(errno);
  }
  ~FullDataDir() {
    // MNT_DETACH lets the unmount go ahead even if files under it are still open.
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
  }
  // fill writes to a file of its own until the drive takes nothing more.
  bool fill() {
    int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(64 * 1024, 'x');
    // Writes 64 KiB blocks until one fails. errno is read right after that failure, before the
    // next loop can change it.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    bool full = errno == ENOSPC;
    // Single bytes then use up what is left after the last full block no longer fits.
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    return full;
  }
  // Removing the filler frees the space again.
  void empty() { std::filesystem::remove(dir / "filler"); }
};

}  // namespace

// Signing out of a browser ends the door's trust in it: its device cookie
// alone no longer makes it a remembered browser, until the owner signs in
// from it again; it stays known for the throttle. A sign-out without the
// device cookie leaves the browser remembered.
TEST(AuthRoutes, SignOutEndsTheDoorsTrustInTheBrowser) {
  Service s;
  s.start();
  auto setup = call(s, "POST", "/api/auth/setup", "127.0.0.1", kJSONHeader, kSetupBody);
  ASSERT_TRUE(setup && setup->status == 200);
  // deviceCookieOf gives "name=value"; value is the part after '='.
  std::string device = deviceCookieOf(*setup);
  ASSERT_FALSE(device.empty()) << "setup set no device cookie";
  std::string value = device.substr(device.find('=') + 1);
  // Asks rememberedBrowser directly with a hand-built request, carrying only the device cookie.
  auto remembered = [&](const std::string& path) {
    httpd::Request req;
    req.method = "POST";
    req.path = path;
    req.remoteAddr = "127.0.0.1:4000";
    req.headers.set("Cookie", device);
    return rememberedBrowser(*s.app, req);
  };
  // Only the login path counts, even with the same cookie.
  EXPECT_TRUE(remembered("/api/auth/login"));
  EXPECT_FALSE(remembered("/api/config")) << "the device cookie counts beyond the sign-in routes";
  EXPECT_FALSE(remembered("/api/auth/status")) << "the device cookie counts beyond the sign-in";

  // A sign-out with only the session cookie leaves the browser remembered.
  auto sessionOnly = call(s, "POST", "/api/auth/logout", "127.0.0.1", cookieHeader(sessionOf(*setup)));
  ASSERT_TRUE(sessionOnly && sessionOnly->status == 200);
  EXPECT_TRUE(remembered("/api/auth/login")) << "a sign-out elsewhere ended this browser's trust";

  auto login = call(s, "POST", "/api/auth/login", "127.0.0.1", kJSONHeader + "Cookie: " + device + "\r\n", kSetupBody);
  ASSERT_TRUE(login && login->status == 200);
  // Sending both cookies ends the trust, but the device stays known to the throttle.
  auto out = call(s, "POST", "/api/auth/logout", "127.0.0.1",
                  "Cookie: dravel_sid=" + sessionOf(*login) + "; " + device + "\r\n");
  ASSERT_TRUE(out && out->status == 200);
  EXPECT_FALSE(remembered("/api/auth/login")) << "the browser signed out of is still remembered at the door";
  EXPECT_TRUE(s.app->accountStore->KnownDevice(value)) << "the browser is no longer known for the throttle";

  // A new sign-in from that browser restores its trust.
  auto again = call(s, "POST", "/api/auth/login", "127.0.0.1", kJSONHeader + "Cookie: " + device + "\r\n", kSetupBody);
  ASSERT_TRUE(again && again->status == 200);
  EXPECT_TRUE(remembered("/api/auth/login")) << "signing in again did not bring the browser's trust back";
}

// The owner's check at the door answers from memory while the account file
// is being written: with a sign-out's write held as behind a slow drive,
// the owner's newcomers (whose session the accepting thread and the loops
// look at) and a stranger's newcomer right behind them are all answered
// while the write is still held, and the stranger about as fast as with no
// write under way (the best of three rounds each, alternated).
TEST(AuthRoutes, TheOwnerCheckAtTheDoorNeverWaitsForAWrite) {
  using Clock = std::chrono::steady_clock;
  auth::testing::HeldWrites drive;
  Service s;
  auth::Options opts{&s.app->clock, false, s.app->logf};
  // The held writer replaces the store's writes, so a test can pause one mid-way.
  opts.write = drive.writer();
  // The store is reopened with this writer before start, so the server uses it.
  s.app->accountStore = auth::Store::Open(s.cfg().authPath(), opts);
  s.start();
  std::string cookie = s.owner();
  std::vector<std::string> spare;
  // One spare session per held round, each ended by a sign-out on its own thread.
  for (int i = 0; i < 3; i++) {
    auto id = s.app->accountStore->Login("pilot", "correct horse", "10.9.9.9");
    ASSERT_TRUE(id.ok());
    spare.push_back(*id);
  }

  auto round = [&](bool duringWrite, Clock::duration& took) {
    std::thread signingOut;
    if (duringWrite) {
      drive.hold();
      signingOut = std::thread([&, id = spare.back()] { EXPECT_TRUE(s.app->accountStore->Logout(id).ok()); });
      spare.pop_back();
      // Requests are sent only once the write has really begun. On timeout the write is released
      // and the thread joined, so none is left running.
      if (!drive.awaitWrite(base::testing::kPatience)) {
        ADD_FAILURE() << "the sign-out's write never began";
        drive.letGo();
        signingOut.join();
        return;
      }
    }
    std::vector<std::unique_ptr<RawConn>> owners;
    for (int i = 0; i < 8; i++) {
      owners.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1", "127.0.21.1"));
      // s.owner() returns a whole Cookie line; the extra \r\n ends the headers.
      owners.back()->send("GET /api/auth/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + cookie + "\r\n");
    }
    auto start = Clock::now();
    // The stranger connects from another loopback address, timed from connect to answer.
    RawConn stranger(s.port(), "127.0.0.1", "127.0.21.2");
    stranger.send("GET /api/brand HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto a = stranger.read(false, base::testing::kPatience);
    took = Clock::now() - start;
    EXPECT_TRUE(a && a->status == 200) << "the stranger: " << (a ? a->body : "no answer");
    for (auto& o : owners) {
      auto oa = o->read(false, base::testing::kPatience);
      EXPECT_TRUE(oa && oa->body.find("\"authenticated\":true") != std::string::npos)
          << "the owner: " << (oa ? oa->body : "no answer");
    }
    if (duringWrite) {
      // stillHeld proves every answer came while the write was paused.
      EXPECT_TRUE(drive.stillHeld()) << "the answers waited for the sign-out's write";
      drive.letGo();
      signingOut.join();
    }
  };
  auto best = [](std::vector<Clock::duration>& v) { return *std::min_element(v.begin(), v.end()); };
  std::vector<Clock::duration> quiet, writing;
  // Quiet and held rounds alternate, three of each. Their best times are compared with 100 ms
  // slack.
  for (int i = 0; i < 3; i++) {
    Clock::duration took{};
    round(false, took);
    quiet.push_back(took);
    round(true, took);
    writing.push_back(took);
    // Stops if a round failed fatally, since later rounds would run on broken state.
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LE(best(writing), best(quiet) + std::chrono::milliseconds(100))
      << "the stranger behind the owner took " << ms(best(writing)) << " ms during a write, " << ms(best(quiet))
      << " ms without one";
}

// A password change the full drive refuses changes nothing: the owner's
// session goes on, the old password still signs in, the new one does not.
TEST(AuthRoutes, PasswordChangeRefusedByAFullDriveKeepsTheSessions) {
  std::unique_ptr<FullDataDir> drive;
  // The tmpfs is mounted over dataDir in the config callback, before the service uses the folder.
  Service s("release", [&](base::Config& cfg) { drive = std::make_unique<FullDataDir>(cfg.dataDir); });
  // Unmounted before the service goes, so that its temporary root is
  // removed whole.
  struct Unmount {
    std::unique_ptr<FullDataDir>& d;
    ~Unmount() { d.reset(); }
  } unmount{drive};
  // Mounting needs privileges; without them the test skips.
  if (!drive->mounted) GTEST_SKIP() << "cannot mount a file system here: " << drive->why;
  s.start();
  std::string cookie = s.owner();
  auto config = [&](const std::string& headers) {
    auto a = s.req("GET", "/api/config", headers);
    return a ? a->status : 0;
  };
  // /api/config needs a session, so it serves as a probe for whether the cookie still works.
  ASSERT_EQ(config(""), 401);
  ASSERT_EQ(config(cookie), 200);

  ASSERT_TRUE(drive->fill()) << "the drive never said it was full";
  auto refused = s.req("POST", "/api/auth/password", cookie + kJSONHeader,
                       "{\"current\":\"correct horse\",\"next\":\"battery staple\"}");
  ASSERT_TRUE(refused);
  // The full drive's save failure maps to 507.
  EXPECT_EQ(refused->status, 507) << refused->body;
  // The handler returns before clearSessionCookie, so the browser keeps its session.
  EXPECT_EQ(refused->header("set-cookie"), "");
  EXPECT_EQ(config(cookie), 200) << "the refused change ended the owner's session";

  // Space is freed first, so the sign-ins below are not refused for lack of room.
  drive->empty();
  auto signIn = [&](const std::string& password) {
    auto a = s.req("POST", "/api/auth/login", kJSONHeader, signInBody(password));
    return a ? a->status : 0;
  };
  // The refused change left the old password in force.
  EXPECT_EQ(signIn("battery staple"), 401);
  EXPECT_EQ(signIn("correct horse"), 200);
}
