/*
 * Tests the WHEP proxy from its parsers up to a full service. It checks how session locations and
 * targets are parsed, and how offers, candidates, ends and OPTIONS are forwarded with credentials
 * stripped and the Location rewritten. It also covers the body cap at the server and in the
 * handler alone, the upstream time limit, and the viewers' per-address and shared caps against a
 * stalled media server. ProxyOnly serves the proxy route on its own so that these limits can be
 * tried without the rest of the service.
 */
#include "whep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "standin.h"
#include "testsupport.h"
#include "viewerhttp.h"
#include "base/testing.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

// Each location is resolved against the upstream path "/dravel/whep" with no query. Because that
// base has no trailing slash, its last segment is replaced: "whep/abc" becomes "/dravel/" +
// "whep/abc", and "../broadcast/whep/s1" climbs out of "/dravel/" to "/broadcast/whep/s1". The
// result then gets "/webrtc" in front.
TEST(WhepProxy, SessionLocationRewrite) {
  struct Case {
    std::string location;
    std::string want;  // "" when it is refused
  } cases[] = {
      {"/dravel/whep/abc", "/webrtc/dravel/whep/abc"},
      {"whep/abc", "/webrtc/dravel/whep/abc"},
      {"http://127.0.0.1:8889/dravel/whep/abc", "/webrtc/dravel/whep/abc"},
      {"//127.0.0.1:8889/dravel/whep/abc?x=1", "/webrtc/dravel/whep/abc?x=1"},
      {"./abc", "/webrtc/dravel/abc"},
      {"../broadcast/whep/s1", "/webrtc/broadcast/whep/s1"},
      {"/dravel/whep/a%20b", "/webrtc/dravel/whep/a%20b"},
      {"/dravel/whep/%zz", ""},
      {"http://127.0.0.1:port/x", ""},
      {"/dravel/whep/\x01", ""},
  };
  for (const auto& c : cases) {
    auto r = resolveSessionLocation(c.location, "/dravel/whep", "");
    // Refused cases are a malformed percent escape, a port that is not a number and a control
    // byte; any of them must fail rather than be passed on.
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.location;
    } else {
      ASSERT_TRUE(r.ok()) << c.location << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.location;
    }
  }
  // A target needs a scheme, a numeric port and a non-empty host; a bare "host:port" is refused.
  EXPECT_TRUE(parseProxyTarget("http://127.0.0.1:8889").ok());
  EXPECT_FALSE(parseProxyTarget("127.0.0.1:8889").ok());
  EXPECT_FALSE(parseProxyTarget("http://127.0.0.1:88x9").ok());
  EXPECT_FALSE(parseProxyTarget("http://").ok());
}

// Runs the whole service with FakeMedia as the WebRTC target and the owner's cookie on every
// request.
TEST(WhepProxy, ForwardsAdmittedRequestsAndRewritesTheSession) {
  StandInPrograms bin;
  bin.systemctl();
  FakeMedia media;
  Service s("release", [&](base::Config& c) {
    c.mediaApiBase = "http://127.0.0.1:9";
    c.webrtcTarget = media.base();
  });
  s.start();
  auto cookie = s.owner();
  const std::string sdp = "Content-Type: application/sdp\r\n";

  // No credential of the owner's or a viewer's reaches the media server.
  struct Case {
    std::string location, want;
  } cases[] = {
      {"/dravel/whep/abc", "/webrtc/dravel/whep/abc"},
      {"whep/abc", "/webrtc/dravel/whep/abc"},
      {"http://127.0.0.1:8889/dravel/whep/abc", "/webrtc/dravel/whep/abc"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(media.mu);
      media.location = c.location;
    }
    // Besides the owner's cookie, the request carries a bearer token, a viewer code and an
    // unrelated header; only the unrelated header and Content-Type may arrive upstream.
    auto a = s.req("POST", "/webrtc/dravel/whep?token=1", cookie + sdp +
                   "Authorization: Bearer secret\r\nX-Dravel-Viewer-Code: 1234\r\nX-Other: kept\r\n",
                   "v=0 offer");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201) << a->body;
    EXPECT_EQ(a->header("location"), c.want) << c.location;
    EXPECT_EQ(a->body, "v=0 answer");
    EXPECT_EQ(a->header("content-type"), "application/sdp");
    // Both Link headers of the media server's answer pass through next to the service's own
    // security headers.
    EXPECT_EQ(a->headers.count("link"), 2u);
    EXPECT_EQ(a->header("x-frame-options"), "DENY");  // our own headers stay
  }
  auto seen = media.requests();
  // One upstream request per case; the last one is checked in detail.
  ASSERT_EQ(seen.size(), 3u);
  const auto& up = seen.back();
  EXPECT_EQ(up.method, "POST");
  EXPECT_EQ(up.path, "/dravel/whep");
  EXPECT_EQ(up.query, "token=1");
  EXPECT_EQ(up.body, "v=0 offer");
  EXPECT_EQ(up.headers.get("Content-Type"), "application/sdp");
  EXPECT_EQ(up.headers.get("X-Other"), "kept");
  EXPECT_EQ(up.headers.get("Host"), media.base().substr(7));
  EXPECT_EQ(up.headers.get("X-Forwarded-For"), "127.0.0.1");
  for (const char* h : {"Cookie", "Authorization", "X-Dravel-Viewer-Code"}) EXPECT_FALSE(up.headers.has(h)) << h;

  // The session address comes back through the proxy.
  auto patch = s.req("PATCH", "/webrtc/dravel/whep/abc", cookie + "Content-Type: application/trickle-ice-sdpfrag\r\n",
                     "a=candidate");
  // A status of 201 for PATCH, DELETE and OPTIONS alike, together with the request counts below,
  // shows that each was forwarded rather than answered locally.
  EXPECT_EQ(patch->status, 201);
  auto del = s.req("DELETE", "/webrtc/broadcast/whep/abc", cookie);
  EXPECT_EQ(del->status, 201);
  auto opt = s.req("OPTIONS", "/webrtc/dravel/whep", cookie);
  EXPECT_EQ(opt->status, 201);
  seen = media.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[3].method + " " + seen[3].path + " " + seen[3].body, "PATCH /dravel/whep/abc a=candidate");
  EXPECT_EQ(seen[4].method + " " + seen[4].path, "DELETE /broadcast/whep/abc");
  EXPECT_EQ(seen[5].method + " " + seen[5].path, "OPTIONS /dravel/whep");

  // These are answered by the proxy itself: methods other than POST, PATCH, DELETE and OPTIONS get
  // 405, and paths outside the whep endpoints get 404. The unchanged count of 6 afterwards shows
  // none went upstream.
  struct Refusal {
    std::string method, target;
    int status;
    std::string body;
  } refusals[] = {
      {"GET", "/webrtc/dravel/whep", 405, "method not allowed\n"},
      {"PUT", "/webrtc/broadcast/whep", 405, "method not allowed\n"},
      {"POST", "/webrtc/other/whep", 404, "404 page not found\n"},
      {"POST", "/webrtc/dravel/whepx", 404, "404 page not found\n"},
      {"GET", "/webrtc/dravel", 404, "404 page not found\n"},
  };
  for (const auto& r : refusals) {
    auto a = s.req(r.method, r.target, cookie);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(a->body, r.body) << r.method << " " << r.target;
  }
  EXPECT_EQ(media.requests().size(), 6u);

  // A session address that cannot be read: the one sentence.
  {
    std::lock_guard lock(media.mu);
    media.location = "/dravel/whep/%zz";
  }
  // An unreadable session location turns a successful upstream answer into kPreviewUnavailable
  // with 502 and one log line.
  auto bad = s.req("POST", "/webrtc/dravel/whep", cookie + sdp, "v=0 offer");
  EXPECT_EQ(bad->status, 502);
  EXPECT_EQ(bad->body, "live preview is temporarily unavailable\n");
  EXPECT_TRUE(s.log.contains("webrtc signaling: invalid WHEP session location: "));

  media.stop();
  // A stopped media server gives the same sentence to the client.
  auto down = s.req("POST", "/webrtc/dravel/whep", cookie + sdp, "v=0 offer");
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, "live preview is temporarily unavailable\n");
  int lines = 0;
  // Exactly two "webrtc signaling: " lines are expected, one for each failure above.
  for (const auto& l : s.log.lines()) lines += l.rfind("webrtc signaling: ", 0) == 0;
  EXPECT_EQ(lines, 2);
}

namespace {

// openToViewers gives the App the viewer policy's defaults.
void openToViewers(App& app) {
  std::filesystem::create_directories(app.cfg.dataDir);
  loadViewerPolicy(app);
}

// ProxyOnly serves the proxy's route alone, on a loopback port, for an App
// with the viewer policy's defaults (watching open to anyone). Its
// connections count as the owner's to the server (the owner's body caps),
// while the proxy sees viewers.
struct ProxyOnly {
  TempRoot root;
  base::CapturedLog log;
  App app;
  std::unique_ptr<httpd::Server> server;
  explicit ProxyOnly(const std::string& target, std::chrono::milliseconds limit = kWhepUpstreamLimit)
      : app(base::Config::underRoot(root.path), log.logger()) {
    openToViewers(app);
    auto t = parseProxyTarget(target);
    EXPECT_TRUE(t.ok());
    httpd::ServerOptions o;
    // Every connection counts as the owner's to the server, so the server's own body cap does not
    // stop a 1 MiB body before the handler sees it.
    o.isOwner = [](const httpd::Request&) { return true; };
    server = std::make_unique<httpd::Server>(whepProxy(app, *t, limit), o);
    EXPECT_TRUE(server->listen("127.0.0.1:0").ok());
    server->start();
  }
  ~ProxyOnly() { server->stop(); }
  std::optional<Answer> post(const std::string& target, const std::string& body) const {
    return httpd::testing::request(server->port(), "POST", target, "Content-Type: application/sdp\r\n", body);
  }
};

}  // namespace

// The cap is inclusive: exactly 1<<20 bytes, equal to kWhepMaxBody, is forwarded whole and logs
// nothing.
TEST(WhepProxy, BodyOverOneMebibyteIsNotForwarded) {
  FakeMedia media;
  {
    ProxyOnly p(media.base());
    auto a = p.post("/dravel/whep", std::string(size_t(1) << 20, 'o'));  // without the prefix: admitted the same way
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201) << a->body;
    EXPECT_TRUE(p.log.lines().empty());
  }
  ASSERT_EQ(media.requests().size(), 1u);
  EXPECT_EQ(media.requests()[0].body.size(), size_t(1) << 20);

  // The handler's own cap, where no server capped the body first.
  TempRoot root;
  base::CapturedLog log;
  App app(base::Config::underRoot(root.path), log.logger());
  openToViewers(app);
  httpd::Router routes;
  routes.handle("/", whepProxy(app, *parseProxyTarget(media.base())));
  httpd::Request req;
  req.method = "POST";
  req.path = "/dravel/whep";
  req.setBodyString(std::string(size_t(2) << 20, 'o'));
  httpd::Response res;
  routes.serve(req, res);  // answered before any exchange begins
  EXPECT_EQ(res.statusCode(), 502);
  EXPECT_EQ(res.body(), "live preview is temporarily unavailable\n");
  EXPECT_EQ(media.requests().size(), 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// SilentListener takes connections but never answers. With the limit cut to 500ms, the exchange
// ends in 502 and one log line instead of hanging.
TEST(WhepProxy, SilentMediaServerIsGivenUpOnAtTheLimit) {
  base::testing::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  EXPECT_EQ(kWhepUpstreamLimit, 30s);
  ProxyOnly p("http://127.0.0.1:" + std::to_string(silent.port), 500ms);
  auto a = p.post("/webrtc/dravel/whep", "v=0 offer");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 502);
  EXPECT_EQ(a->body, "live preview is temporarily unavailable\n");
  auto lines = p.log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("webrtc signaling: ", 0), 0u) << lines[0];
}

TEST(WhepProxy, StalledMediaServerHoldsNoThreadAndViewersAreCapped) {
  StandInPrograms bin;
  bin.systemctl();
  TempRoot mediaRoot;
  mediastandin::Options o;
  o.capturesDir = mediaRoot.path / "captures";
  o.whep = true;
  auto started = mediastandin::StandIn::start(o);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& media = **started;
  Service s("release", [&](base::Config& c) {
    c.mediaApiBase = media.apiBase();
    c.webrtcTarget = media.whepBase();
  });
  s.start();
  const std::string cookie = s.owner();
  // Counts the process's threads through /proc/self/task, which is Linux-only.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // The owner's new connection, timed.
  auto ownerCall = [&] {
    auto t0 = std::chrono::steady_clock::now();
    auto a = s.req("GET", "/api/auth/status", cookie);
    EXPECT_TRUE(a && a->status == 200) << "the owner's request was not answered";
    return std::chrono::steady_clock::now() - t0;
  };
  std::chrono::steady_clock::duration baseline{0};
  // The slowest of three owner round trips becomes the baseline against which later latency is
  // judged.
  for (int i = 0; i < 3; ++i) baseline = std::max(baseline, ownerCall());
  const size_t idleThreads = threads();
  ASSERT_TRUE(media.setFault(mediastandin::Route::Whep, mediastandin::Fault::Stall).ok());
  auto offersSeen = [&] {
    auto r = media.requests();
    int n = 0;
    if (r.ok())
      for (const auto& x : *r) n += x["method"] == "POST" && x["path"] == "/dravel/whep";
    return n;
  };

  // 80 offers from one address (another loopback address is another
  // device): 4 wait on the media server, the 5th is refused at once.
  constexpr int kOffers = 80;
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  std::vector<std::unique_ptr<RawConn>> viewers;
  auto sendOffer = [&](const std::string& from) {
    // Each RawConn connects from the given loopback source address, so each address counts as a
    // separate device.
    auto c = std::make_unique<RawConn>(s.port(), "127.0.0.1", from.c_str());
    c->send("POST /webrtc/dravel/whep HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n"
            "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer);
    viewers.push_back(std::move(c));
    return viewers.back().get();
  };
  auto refused = [&](RawConn* c, const std::string& which) {
    auto a = c->read();
    ASSERT_TRUE(a) << "no answer to " << which;
    EXPECT_EQ(a->status, 503) << which << ": " << a->body;
    EXPECT_EQ(a->body, std::string(kWhepBusy) + "\n") << which;
    EXPECT_EQ(a->header("retry-after"), kWhepRetryAfter) << which;
  };
  for (int i = 0; i < kWhepPerAddress; ++i) sendOffer("127.0.0.2");
  ASSERT_TRUE(base::testing::eventually([&] { return offersSeen() == kWhepPerAddress; }))
      << "the media server saw " << offersSeen() << " offers, not " << kWhepPerAddress;
  auto t0 = std::chrono::steady_clock::now();
  // A refusal must come back within a second of the baseline, without waiting on the media server.
  refused(sendOffer("127.0.0.2"), "the 5th offer");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, baseline + 1s);
  while (viewers.size() < size_t(kOffers)) sendOffer("127.0.0.2");
  for (size_t i = kWhepPerAddress + 1; i < viewers.size(); ++i) refused(viewers[i].get(), "offer " + std::to_string(i + 1));

  // The places are shared. Eight addresses sending 4 offers each hold the
  // shared places and one each of the kept ones; a 9th address is
  // admitted, and so is every new address until all places are taken.
  struct Neighbour {
    int addresses, offers, held;  // offers sent from each address, and how many of them wait
  } neighbours[] = {
      {3, kWhepPerAddress, kWhepPerAddress},  // with 127.0.0.2: the shared places, 4 each
      {4, kWhepPerAddress, 1},                // the rest of the eight: one kept place each
      {1, 1, 1},                              // the 9th address
      {kWhepKeptForNewAddresses - 5, 1, 1},   // new addresses until every place is taken
      {1, 1, 0},                              // none left
  };
  int held = kWhepPerAddress, host = 3;
  for (const auto& n : neighbours) {
    for (int a = 0; a < n.addresses; ++a, ++host) {
      const std::string from = "127.0.0." + std::to_string(host);
      for (int i = 0; i < n.offers; ++i) {
        const std::string which = "offer " + std::to_string(i + 1) + " from " + from;
        RawConn* c = sendOffer(from);
        if (i >= n.held) {
          refused(c, which);
          continue;
        }
        ++held;
        // Each admitted offer must reach the media server before the next is sent, so places are
        // taken in a fixed order.
        ASSERT_TRUE(base::testing::eventually([&] { return offersSeen() == held; }))
            << which << " did not reach the media server; it saw " << offersSeen() << ", not " << held;
      }
    }
  }
  ASSERT_EQ(held, kWhepViewersTotal);

  EXPECT_LT(ownerCall(), baseline + 1s);
  // With 32 exchanges stalled, the owner stays fast and the thread count grows by at most 10, so
  // no request holds a thread.
  EXPECT_LE(threads(), idleThreads + 10);
  // The owner's own offer is outside the viewers' caps: it reaches the
  // (stalled) media server while every viewer's place is taken.
  RawConn owner(s.port());
  owner.send("POST /webrtc/dravel/whep HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\n" + cookie +
             "Content-Length: " + std::to_string(offer.size()) + "\r\n\r\n" + offer);
  EXPECT_TRUE(base::testing::eventually([&] { return offersSeen() == kWhepViewersTotal + 1; }))
      << "the owner's offer did not reach the media server; it saw " << offersSeen();

  // Once the media server answers, the waiting offers get its answers
  // (no feed is published: the stand-in answers 404).
  ASSERT_TRUE(media.clearFaults().ok());
  auto first = viewers[0]->read();
  ASSERT_TRUE(first) << "no answer to a held offer";
  EXPECT_EQ(first->status, 404) << first->body;
  EXPECT_NE(first->body.find("no stream is available"), std::string::npos) << first->body;
}

// A target without a scheme fails startBackground with an error prefixed "webrtc proxy target: ".
TEST(WhepProxy, InvalidTargetIsFatalAtStart) {
  StandInPrograms bin;
  bin.systemctl();
  Service s("release", [](base::Config& c) { c.webrtcTarget = "127.0.0.1:8889"; });
  auto r = s.app->startBackground();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("webrtc proxy target: ", 0), 0u) << r.error().message();
}
