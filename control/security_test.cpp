// What an attacker tries against the running service: deeply nested JSON,
// foreign Host names (DNS rebinding), parallel password and code guesses,
// odd names and symbolic links in file answers, a full disk at sign-in and
// a flood of log lines. Each runs against the real server on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "authhttp.h"
#include "base/testing.h"
#include "base/text.h"
#include "fileanswer.h"
#include "requestlog.h"
#include "testsupport.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawConn;
using testing::Service;
using testing::deviceCookieOf;
using testing::signIn;
using testing::writeText;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Conn is a raw connection from a chosen source address (loopback has
// every 127.x address), so that one test can be several clients. Requests
// ask the server to close, so the answer is everything until the close.
class Conn {
 public:
  Conn(int port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) throw std::runtime_error("bind failed");
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) throw std::runtime_error("connect failed");
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // read answers the status and the body; status 0 when nothing came.
  std::pair<int, std::string> read(std::chrono::milliseconds timeout) {
    std::string got;
    auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.size() < 12 || got.compare(0, 5, "HTTP/") != 0) return {0, ""};
    auto end = got.find("\r\n\r\n");
    return {std::stoi(got.substr(9, 3)), end == std::string::npos ? "" : got.substr(end + 4)};
  }

 private:
  int fd_ = -1;
};

std::string requestText(const std::string& method, const std::string& target, const std::string& host,
                        const std::string& headers = "", const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers;
  if (!body.empty() || method == "POST" || method == "PUT") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// ask sends one request with the given Host from the default address.
std::optional<Answer> ask(const Service& s, const std::string& method, const std::string& target,
                          const std::string& host, const std::string& headers = "", const std::string& body = "") {
  RawConn c(s.port());
  c.send(requestText(method, target, host, headers, body));
  return c.read(method == "HEAD", 30s);
}

std::string nested(int depth) {
  return "{\"a\":" + std::string(static_cast<size_t>(depth - 1), '[') + std::string(static_cast<size_t>(depth - 1), ']') +
         "}";
}

TEST(JSONDepth, LexicalBound) {
  EXPECT_TRUE(base::jsonDepthWithin(nested(64)));
  EXPECT_FALSE(base::jsonDepthWithin(nested(65)));
  // Brackets inside strings do not count; escaped quotes do not end them.
  EXPECT_TRUE(base::jsonDepthWithin("{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}"));
  EXPECT_TRUE(base::jsonDepthWithin("]]]]"));
}

TEST(Security, NestedBodiesAreRefusedAndTheServiceStaysUp) {
  Service s;
  s.start();
  auto cookie = s.owner();
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    const char* route;
    std::string body;
    int status;
  } cases[] = {
      {"/api/config", nested(3000), 400},
      {"/api/config", nested(100000), 400},
      {"/api/config", nested(65), 400},
      {"/api/config", nested(64), 200},
      {"/api/auth/login", "{\"name\":" + std::string(1000, '[') + std::string(1000, ']') + "}", 400},
      {"/api/viewer/unlock", "{\"code\":" + std::string(500, '[') + std::string(500, ']') + "}", 400},
  };
  for (const auto& c : cases) {
    auto a = s.req("POST", c.route, cookie + json, c.body);
    ASSERT_TRUE(a) << c.route << " with " << c.body.size() << " bytes: no answer (the service went down?)";
    EXPECT_EQ(a->status, c.status) << c.route << " " << c.body.size();
    if (c.status == 400) {
      EXPECT_EQ(a->body, "invalid json\n");
    }
    auto alive = s.req("GET", "/api/brand");
    ASSERT_TRUE(alive && alive->status == 200) << "service down after " << c.route;
  }

  // A settings file that nests too deeply (written before, or by hand)
  // reads as empty: a POST starts from nothing, the loaders use defaults.
  testing::writeText(s.cfg().configPath(), nested(200000));
  auto a = s.req("POST", "/api/config", cookie + json, "{\"visitor\":{\"message\":\"hi\"}}");
  ASSERT_TRUE(a) << "no answer to a POST over a deep file";
  EXPECT_EQ(a->status, 200) << a->body;
  auto got = s.req("GET", "/api/config", cookie);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "{\n  \"visitor\": {\n    \"message\": \"hi\"\n  }\n}");
}

TEST(Security, HostCheckedOnEveryRoute) {
  Service s;
  s.start();
  auto cookie = s.owner();
  testing::writeText(s.cfg().logoPath(), "\x89PNG\r\n\x1a\nlogo");
  EXPECT_EQ(hostAllowed("[::1]", ""), true);
  EXPECT_EQ(hostAllowed("[::1]:80", ""), true);
  EXPECT_EQ(hostAllowed("[fe80::1]", ""), true);
  EXPECT_EQ(hostAllowed("[attacker.example]", ""), false);

  struct Case {
    const char* method;
    const char* target;
    const char* host;
    bool withCookie;
    int status;
  } cases[] = {
      // Open routes answer a foreign name no more.
      {"GET", "/api/status", "attacker.example", false, 421},
      {"GET", "/api/events", "attacker.example", false, 421},
      {"POST", "/webrtc/dravel/whep", "attacker.example", false, 421},
      {"GET", "/api/snapshot.jpg", "attacker.example", false, 421},
      {"GET", "/api/brand", "attacker.example", false, 421},
      {"GET", "/api/auth/status", "attacker.example", false, 421},
      {"GET", "/api/auth/logout", "attacker.example", false, 421},
      {"GET", "/api/branding/logo", "attacker.example", false, 421},
      {"GET", "/api/status", "attacker.example:80", false, 421},
      // Guarded routes as before, the owner's session included.
      {"GET", "/api/config", "attacker.example", true, 421},
      // The sign-in routes keep their own refusal.
      {"POST", "/api/auth/login", "attacker.example", false, 403},
      {"POST", "/api/viewer/unlock", "attacker.example", false, 403},
      // The web app's own files answer any name.
      {"GET", "/", "attacker.example", false, 200},
      {"GET", "/console", "attacker.example", false, 200},
      // Names the Vevaruri answers to.
      {"GET", "/api/status", "[::1]", false, 200},
      {"GET", "/api/status", "[::1]:8080", false, 200},
      {"GET", "/api/config", "[::1]", true, 200},
      {"GET", "/api/brand", "Vevaruri.LOCAL.", false, 200},
      {"GET", "/api/branding/logo", "localhost", false, 200},
  };
  for (const auto& c : cases) {
    auto a = ask(s, c.method, c.target, c.host, c.withCookie ? cookie : "");
    ASSERT_TRUE(a) << c.method << " " << c.target << " Host " << c.host << ": no answer";
    EXPECT_EQ(a->status, c.status) << c.method << " " << c.target << " Host " << c.host << ": " << a->body;
    if (c.status == 421) {
      EXPECT_EQ(a->body, "bad host\n") << c.target;
    }
  }
}

TEST(MatchedPattern, FollowsTheRouteTable) {
  httpd::Router r;
  auto h = [](httpd::Request&, httpd::Response&) {};
  for (auto p : {"/", "/api/status", "/webrtc/", "/api/recordings/dl/", "/api/viewer/codes", "/api/viewer/codes/"})
    r.handle(p, h);
  EXPECT_EQ(matchedPattern(r, "/api/status"), "/api/status");
  EXPECT_EQ(matchedPattern(r, "/webrtc/dravel/whep/x"), "/webrtc/");
  EXPECT_EQ(matchedPattern(r, "/api/recordings/dl/a.mp4"), "/api/recordings/dl/");
  EXPECT_EQ(matchedPattern(r, "/api/viewer/codes"), "/api/viewer/codes");
  EXPECT_EQ(matchedPattern(r, "/api/viewer/codes/abc"), "/api/viewer/codes/");
  EXPECT_EQ(matchedPattern(r, "/api/statusx"), "/");
  EXPECT_EQ(matchedPattern(r, "/console/x"), "/");
}

// loginText is a sign-in request with the owner's name and the password.
std::string loginText(const std::string& password) {
  return requestText("POST", "/api/auth/login", "127.0.0.1", "Content-Type: application/json\r\n",
                     "{\"name\":\"pilot\",\"password\":\"" + password + "\"}");
}

// login sends a sign-in from the given source address and answers the
// status (0 when none came within a minute).
int login(const Service& s, const char* from, const std::string& password) {
  Conn c(s.port(), from);
  c.send(loginText(password));
  return c.read(60s).first;
}

// Parallel guesses from one address take the turns sequential ones would:
// after seven wrong passwords answered one by one, three more sent at once
// are checked 8, 16 and 24 s later. The owner, signing in from a
// remembered browser at another address right after them, waits for none
// of those turns. Both the owner's answer and the guesser's last one end in
// a password check, which on a busy machine can take many seconds; so the
// owner's answer is held against the last guess's, not against a fixed
// time: it comes more than half the guesser's schedule earlier, where a
// queue that held the owner behind the guesser would answer the two
// together. (Three guesses waiting stay well within the bound on waiting
// checks, however slow a check is.)
TEST(Security, ParallelPasswordGuessesWaitLikeSequentialOnesAndSpareOtherAddresses) {
  Service s;
  s.start();
  s.owner();
  auto [first, firstTook] = signIn(s, "127.0.0.4", "", "correct horse");
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  std::string device = deviceCookieOf(*first);
  ASSERT_FALSE(device.empty()) << "a sign-in set no device cookie";
  for (int i = 0; i < 7; i++) ASSERT_EQ(login(s, "127.0.0.3", "wrong password"), 401) << "guess " << i + 1;
  constexpr auto kLastTurn = 24s;
  auto sent = Clock::now();
  std::vector<std::unique_ptr<Conn>> guesses;
  for (int i = 0; i < 3; i++) {
    guesses.push_back(std::make_unique<Conn>(s.port(), "127.0.0.3"));
    guesses.back()->send(loginText("wrong password"));
  }
  auto [owner, ownerTook] = signIn(s, "127.0.0.4", "Cookie: " + device + "\r\n", "correct horse");
  auto ownerAt = Clock::now() - sent;
  EXPECT_TRUE(owner && owner->status == 200) << (owner ? owner->body : "no answer");
  for (auto& g : guesses) {
    auto [status, body] = g->read(base::testing::kPatience + kLastTurn);
    EXPECT_EQ(status, 401);
    EXPECT_EQ(body, "invalid username or password\n") << "a guess was refused instead of checked in its turn";
  }
  auto lastAt = Clock::now() - sent;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(lastAt, kLastTurn) << "three parallel guesses were answered within " << ms(lastAt) << " ms";
  EXPECT_LT(ownerAt, lastAt - kLastTurn / 2)
      << "the owner was answered " << ms(ownerAt) << " ms after the parallel guesses were sent, the last guess "
      << ms(lastAt) << " ms after";
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) n++;
  return n;
}

// 2,048 requests from 8 addresses that send their header and one byte of
// the body they announce: the refusals leave at once, before their
// bodies, the sign-ins whose bodies never come hold no thread, and the
// owner is answered about as fast as with nothing held.
TEST(Security, HeldBodiesHoldNoThreadAndDoNotLockTheOwnerOut) {
  httpd::raiseOpenFileLimit();
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 6000) GTEST_SKIP() << "needs 6000 open files, the limit is " << rl.rlim_cur;
  Service s;
  s.start();
  std::string cookie = s.owner();
  auto ownerAsks = [&] {
    auto start = Clock::now();
    auto a = s.req("GET", "/api/recordings", cookie);
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
    return Clock::now() - start;
  };
  ownerAsks();
  auto baseline = ownerAsks();
  size_t before = threadCount();

  std::vector<std::unique_ptr<RawConn>> refused, held;
  for (int from = 1; from <= 8; from++) {
    std::string addr = "127.0.4." + std::to_string(from);
    for (int i = 0; i < 256; i++) {
      auto c = std::make_unique<RawConn>(s.port(), "127.0.0.1", addr.c_str());
      if (i % 2 == 0) {
        c->send("POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 100000\r\n\r\n{");
        refused.push_back(std::move(c));
      } else {
        c->send("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 2000\r\n\r\n{");
        held.push_back(std::move(c));
      }
    }
  }
  // Every refusal arrives though its body never does.
  for (auto& c : refused) {
    auto a = c->read(false, 60s);
    ASSERT_TRUE(a) << "a refusal waited for its body";
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->header("connection"), "close");
  }
  auto took = ownerAsks();
  size_t during = threadCount();
  EXPECT_LE(during, before + 100) << "threads while 2,048 bodies were held: " << during << ", " << before
                                  << " before";
  EXPECT_LT(took, baseline + 1s) << "the owner waited "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                 << " ms while bodies were held, "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count()
                                 << " ms with nothing held";
}

// 200 sign-ins from 200 addresses whose clients leave right after sending
// are dropped before their password checks; a browser that signed in as
// the owner before is answered at once, and one without its cookie waits
// its turn or is refused at once.
TEST(Security, AbandonedSignInsAreDroppedAndKnownBrowsersGoFirst) {
  Service s;
  s.start();
  s.owner();
  auto [first, baseline] = signIn(s, "127.0.0.9", "", "correct horse", 120s);
  ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no answer");
  std::string device = deviceCookieOf(*first);
  ASSERT_FALSE(device.empty()) << "a sign-in set no device cookie";
  for (int i = 1; i <= 200; i++) {
    Conn c(s.port(), ("127.0.5." + std::to_string(i)).c_str());
    c.send(requestText("POST", "/api/auth/login", "127.0.0.1", "Content-Type: application/json\r\n",
                       "{\"name\":\"pilot\",\"password\":\"guess " + std::to_string(i) + "\"}"));
  }
  auto [known, knownTook] = signIn(s, "127.0.0.9", "Cookie: " + device + "\r\n", "correct horse", 120s);
  ASSERT_TRUE(known) << "no answer to the known browser";
  EXPECT_EQ(known->status, 200) << known->body;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // At most the checks already running and its own; the margin is for a
  // busy machine (200 checks in turn would take 100 times the baseline).
  EXPECT_LT(knownTook, 4 * baseline + 5s) << "the known browser waited " << ms(knownTook) << " ms, a sign-in with "
                                          << "nothing queued took " << ms(baseline) << " ms";
  EXPECT_EQ(deviceCookieOf(*known), device) << "the device cookie was not renewed";

  auto [other, otherTook] = signIn(s, "127.0.0.10", "", "correct horse", 120s);
  ASSERT_TRUE(other) << "no answer to a browser without the device cookie";
  if (other->status == 401) {
    EXPECT_NE(other->body.find("too many sign-in attempts"), std::string::npos) << other->body;
  } else {
    EXPECT_EQ(other->status, 200) << other->body;
  }
  // 200 password checks two at a time would take 100 times the baseline.
  EXPECT_LT(otherTook, 10 * baseline + 5s) << "the sign-in without the cookie waited " << ms(otherTook)
                                           << " ms; abandoned attempts were checked";
}

TEST(Security, FullDiskKeepsTheNewSessionInMemory) {
  Service s;
  s.start();
  s.owner();
  // Every save of the account file now fails, as on a full disk: a
  // non-empty folder stands where the file is renamed to.
  fs::remove(s.cfg().authPath());
  fs::create_directories(s.cfg().authPath() / "keep");
  auto a = s.req("POST", "/api/auth/login", "Content-Type: application/json\r\n",
                 "{\"name\":\"pilot\",\"password\":\"correct horse\"}");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  std::string v = a->header("set-cookie");
  std::string cookie = "Cookie: " + v.substr(0, v.find(';')) + "\r\n";
  auto cfg = s.req("GET", "/api/config", cookie);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->status, 200) << "the unsaved session does not open the console";
  EXPECT_TRUE(s.log.contains("auth: could not save the new session")) << "the failure is not logged";
}

// unlock sends a code to the unlock route from an address; leave closes
// the connection without waiting for the answer.
int unlock(const Service& s, const char* from, const std::string& code, bool leave = false) {
  Conn c(s.port(), from);
  c.send(requestText("POST", "/api/viewer/unlock", "127.0.0.1", "Content-Type: application/json\r\n",
                     "{\"code\":\"" + code + "\"}"));
  if (leave) return 0;
  return c.read(60s).first;
}

TEST(Security, CodeGuessesAreDelayedBeforeTheyAreCompared) {
  Service s;
  s.start();
  auto cookie = s.owner();
  auto minted = s.req("POST", "/api/viewer/codes", cookie + "Content-Type: application/json\r\n",
                      "{\"label\":\"crew\",\"capabilities\":[\"watch\"]}");
  ASSERT_TRUE(minted && minted->status == 200);
  auto model = json::parse(minted->body);
  std::string secret = model["codes"][0]["code"];

  for (int i = 0; i < 5; i++) EXPECT_EQ(unlock(s, "127.0.0.5", "WRONGONE"), 403);
  auto start = Clock::now();
  // The right code, sent and abandoned: its turn is 2 s away, and the
  // client leaves before it. It is never compared, so no guest appears.
  unlock(s, "127.0.0.5", secret, true);
  std::this_thread::sleep_for(100ms);
  // The next guess waits its own 4 s after that turn.
  EXPECT_EQ(unlock(s, "127.0.0.5", "WRONGTWO"), 403);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 5900ms) << "the guess after an abandoned one was answered after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  auto access = s.req("GET", "/api/viewer/access", cookie);
  ASSERT_TRUE(access);
  EXPECT_EQ(json::parse(access->body)["guests"].size(), 0u) << "an abandoned guess was compared: " << access->body;
}

TEST(Security, OddNamesAndSymbolicLinksAreNotServed) {
  Service s;
  s.start();
  auto cookie = s.owner();
  auto captures = s.cfg().capturesDir();
  testing::writeText(captures / "notes.txt", "private notes");
  testing::writeText(captures / "real.mp4", "not really a video");
  fs::create_symlink(s.cfg().authPath(), captures / "link.mp4");
  fs::create_directories(s.cfg().brandingDir());
  fs::create_symlink(s.cfg().authPath(), s.cfg().logoPath());

  std::string longName = std::string(300, 'a') + ".mp4";
  for (const char* method : {"GET", "DELETE"}) {
    for (const std::string& target : std::vector<std::string>{"/api/recordings/dl/notes.txt%00.mp4", "/api/recordings/dl/a%01b.mp4",
                               "/api/recordings/dl/" + longName, "/api/recordings/dl/link.mp4",
                               "/api/recordings/thumb/link.mp4", "/api/recordings/thumb/" + longName}) {
      if (std::string(method) == "DELETE" && target.find("/dl/link.mp4") != std::string::npos) continue;
      auto a = s.req(method, target, cookie);
      ASSERT_TRUE(a) << method << " " << target;
      EXPECT_EQ(a->status, 404) << method << " " << target << ": " << a->body;
      EXPECT_EQ(a->body.find("private notes"), std::string::npos);
      EXPECT_EQ(a->body.find("argon2id"), std::string::npos) << "the account file was served";
    }
  }
  EXPECT_TRUE(fs::exists(captures / "notes.txt")) << "a NUL in the name deleted another file";

  auto real = s.req("GET", "/api/recordings/dl/real.mp4", cookie);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 200);
  auto list = s.req("GET", "/api/recordings", cookie);
  ASSERT_TRUE(list);
  auto names = json::parse(list->body);
  ASSERT_EQ(names.size(), 1u) << list->body;
  EXPECT_EQ(names[0]["name"], "real.mp4");

  // The open logo route does not follow a link to the account file.
  auto logo = s.req("GET", "/api/branding/logo");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 404);
  EXPECT_EQ(logo->body.find("argon2id"), std::string::npos);
}

TEST(FileAnswer, PlainNames) {
  EXPECT_TRUE(plainName("a.mp4"));
  EXPECT_TRUE(plainName(std::string(255, 'a')));
  EXPECT_FALSE(plainName(std::string(256, 'a')));
  EXPECT_FALSE(plainName(""));
  EXPECT_FALSE(plainName(std::string("a\0b.mp4", 7)));
  EXPECT_FALSE(plainName("a\nb.mp4"));
  EXPECT_FALSE(plainName("a\x7f" "b.mp4"));
  EXPECT_TRUE(plainName("flug \xc3\xbc.mp4"));
}

// SpentDescriptors takes every descriptor the process may still open (the
// soft limit lowered to just above those open, the rest filled) until it
// is destroyed.
class SpentDescriptors {
 public:
  SpentDescriptors() {
    getrlimit(RLIMIT_NOFILE, &was_);
    long top = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) top = std::max(top, std::stol(e.path().filename()));
    rlimit low = was_;
    low.rlim_cur = std::min<rlim_t>(was_.rlim_cur, static_cast<rlim_t>(top) + 64);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
    err_ = errno;
  }
  ~SpentDescriptors() {
    for (int fd : held_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &was_);
  }
  int err() const { return err_; }

 private:
  rlimit was_{};
  std::vector<int> held_;
  int err_ = 0;
};

// Out of descriptors, a file that is there is answered busy, never as
// missing: every route that opens a file for its answer (a flight log's
// view too), and the thumbnails and stills that ffmpeg cannot be started
// to make.
TEST(FileAnswer, OutOfDescriptorsIsBusyNotMissing) {
  Service s;
  s.start();
  const std::string cookie = s.owner();
  const auto& cfg = s.cfg();
  for (const auto& d : {cfg.brandingDir(), cfg.capturesDir(), cfg.thumbsDir(), cfg.flightsDir()})
    fs::create_directories(d);
  writeText(cfg.logoPath(), "\x89PNG\r\n\x1a\nlogo");
  writeText(cfg.brandingDir() / "standby.jpg", "\xFF\xD8\xFFsplash");
  writeText(cfg.brandingDir() / "standby-poster.jpg", "\xFF\xD8\xFFposter");
  writeText(cfg.capturesDir() / "flight.mp4", "recording");
  writeText(cfg.thumbsDir() / "flight.mp4.jpg", "\xFF\xD8\xFFthumb");
  writeText(cfg.capturesDir() / "unseen.mp4", "a recording with no thumbnail yet");
  writeText(cfg.flightsDir() / "flight-20260701-140000.ndjson",
            "{\"at\":\"2026-07-01T14:00:00.000+02:00\",\"tMs\":0}\n"
            "{\"at\":\"2026-07-01T14:00:01.000+02:00\",\"tMs\":1000}\n");
  const std::string busy = "the server is busy; try again in a moment\n";
  struct Case {
    std::string target, body;
    bool served;  // the file is there to be served once descriptors are back
  } cases[] = {
      {"/api/branding/logo", busy, true},
      {"/api/standby/media", busy, true},
      {"/api/standby/poster", busy, true},
      {"/api/recordings/dl/flight.mp4", busy, true},
      {"/api/recordings/thumb/flight.mp4", busy, true},
      {"/api/viewer/thumb/flight.mp4", busy, true},
      {"/api/flights/flight-20260701-140000.ndjson", busy, true},
      {"/api/recordings/thumb/unseen.mp4", "could not generate thumbnail\n", false},
      {"/api/viewer/thumb/unseen.mp4", "still getting that picture\n", false},
      {"/api/viewer/still/flight.mp4?t=1", "Busy getting another picture — try that again in a moment.\n", false},
  };
  auto get = [&](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n";
  };
  // Each case's connection is answered once before the descriptors run
  // out, so no new connection is needed (and the access point's settings,
  // which the owner's routes check, have been read).
  std::vector<std::unique_ptr<RawConn>> conns;
  for (const auto& c : cases) {
    conns.push_back(std::make_unique<RawConn>(s.port()));
    conns.back()->send(get("/api/recordings"));
    auto a = conns.back()->read();
    ASSERT_TRUE(a && a->status == 200) << "no answer to the list on the connection for " << c.target;
  }
  std::vector<std::optional<Answer>> spentAnswers;
  {
    SpentDescriptors spent;
    ASSERT_EQ(spent.err(), EMFILE);
    for (size_t i = 0; i < conns.size(); ++i) {
      conns[i]->send(get(cases[i].target));
      spentAnswers.push_back(conns[i]->read());
    }
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    const auto& c = cases[i];
    const auto& a = spentAnswers[i];
    ASSERT_TRUE(a) << "no answer to " << c.target << " out of descriptors";
    EXPECT_EQ(a->status, 503) << c.target << ": " << a->body;
    EXPECT_EQ(a->header("retry-after"), "1") << c.target;
    EXPECT_EQ(a->body, c.body) << c.target;
    if (!c.served) continue;
    conns[i]->send(get(c.target));
    auto back = conns[i]->read();
    ASSERT_TRUE(back) << "no answer to " << c.target << " with descriptors back";
    EXPECT_EQ(back->status, 200) << c.target << ": " << back->body;
  }
}

TEST(Security, FailedWhepRequestsLogShortLinesAtMostOnceASecond) {
  Service s("release", [](base::Config& c) { c.webrtcTarget = "http://127.0.0.1:1"; });
  s.start();
  std::string query(5000, 'q');
  for (int i = 0; i < 5; i++) {
    auto a = s.req("POST", "/webrtc/dravel/whep?" + query, "Content-Type: application/sdp\r\n", "v=0");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 502);
  }
  int lines = 0;
  for (const auto& l : s.log.lines()) {
    if (l.find("webrtc signaling") == std::string::npos) continue;
    lines++;
    EXPECT_LE(l.size(), kRequestLogLineBytes) << l.size() << " bytes: " << l.substr(0, 300);
  }
  // Five failures within a second from one address: one line. (A slow
  // machine may cross one second boundary.)
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 2);
}

TEST(RequestLog, RationsPerAddressAndCause) {
  base::FakeClock clock;
  RequestLog rl(clock);
  EXPECT_TRUE(rl.allow("10.0.0.1", "webrtc"));
  EXPECT_FALSE(rl.allow("10.0.0.1", "webrtc"));
  EXPECT_TRUE(rl.allow("10.0.0.2", "webrtc"));
  EXPECT_TRUE(rl.allow("10.0.0.1", "other"));
  clock.advance(1s);
  EXPECT_TRUE(rl.allow("10.0.0.1", "webrtc"));

  EXPECT_EQ(cutLogLine("a\r\nb"), "a??b");
  std::string cut = cutLogLine(std::string(199, 'x') + "\xc3\xbc" + std::string(50, 'y'));
  EXPECT_LE(cut.size(), kRequestLogLineBytes);
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_EQ(cutLogLine(std::string(200, 'z')), std::string(200, 'z'));
}

}  // namespace
}  // namespace control
