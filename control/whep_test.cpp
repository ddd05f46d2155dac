#include "whep.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testsupport.h"
#include "base/testing.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;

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
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.location;
    } else {
      ASSERT_TRUE(r.ok()) << c.location << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.location;
    }
  }
  EXPECT_TRUE(parseProxyTarget("http://127.0.0.1:8889").ok());
  EXPECT_FALSE(parseProxyTarget("127.0.0.1:8889").ok());
  EXPECT_FALSE(parseProxyTarget("http://127.0.0.1:88x9").ok());
  EXPECT_FALSE(parseProxyTarget("http://").ok());
}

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
    auto a = s.req("POST", "/webrtc/dravel/whep?token=1", cookie + sdp +
                   "Authorization: Bearer secret\r\nX-Dravel-Viewer-Code: 1234\r\nX-Other: kept\r\n",
                   "v=0 offer");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 201) << a->body;
    EXPECT_EQ(a->header("location"), c.want) << c.location;
    EXPECT_EQ(a->body, "v=0 answer");
    EXPECT_EQ(a->header("content-type"), "application/sdp");
    EXPECT_EQ(a->headers.count("link"), 2u);
    EXPECT_EQ(a->header("x-frame-options"), "DENY");  // our own headers stay
  }
  auto seen = media.requests();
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
  auto bad = s.req("POST", "/webrtc/dravel/whep", cookie + sdp, "v=0 offer");
  EXPECT_EQ(bad->status, 502);
  EXPECT_EQ(bad->body, "live preview is temporarily unavailable\n");
  EXPECT_TRUE(s.log.contains("webrtc signaling: invalid WHEP session location: "));

  media.stop();
  auto down = s.req("POST", "/webrtc/dravel/whep", cookie + sdp, "v=0 offer");
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, "live preview is temporarily unavailable\n");
  int lines = 0;
  for (const auto& l : s.log.lines()) lines += l.rfind("webrtc signaling: ", 0) == 0;
  EXPECT_EQ(lines, 2);
}

TEST(WhepProxy, BodyOverOneMebibyteIsNotForwarded) {
  FakeMedia media;
  TempRoot root;
  base::CapturedLog log;
  App app(base::Config::underRoot(root.path), log.logger());
  auto target = parseProxyTarget(media.base());
  ASSERT_TRUE(target.ok());
  auto h = whepProxy(app, *target);
  for (size_t size : {size_t(1) << 20, (size_t(2) << 20)}) {
    httpd::Request req;
    req.method = "POST";
    req.path = "/dravel/whep";  // reached without the prefix: admitted the same way
    req.setBodyString(std::string(size, 'o'));
    httpd::Response res;
    h(req, res);
    if (size == size_t(1) << 20) {
      EXPECT_EQ(res.statusCode(), 201);
    } else {
      EXPECT_EQ(res.statusCode(), 502);
      EXPECT_EQ(res.body(), "live preview is temporarily unavailable\n");
    }
  }
  EXPECT_EQ(media.requests().size(), 1u);
  EXPECT_EQ(media.requests()[0].body.size(), size_t(1) << 20);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(WhepProxy, SilentMediaServerIsGivenUpOnAtTheLimit) {
  base::testing::SilentListener silent;
  ASSERT_NE(silent.port, 0);
  TempRoot root;
  base::CapturedLog log;
  App app(base::Config::underRoot(root.path), log.logger());
  auto target = parseProxyTarget("http://127.0.0.1:" + std::to_string(silent.port));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(kWhepUpstreamLimit, 30s);
  auto h = whepProxy(app, *target, 500ms);
  httpd::Request req;
  req.method = "POST";
  req.path = "/webrtc/dravel/whep";
  req.setBodyString("v=0 offer");
  httpd::Response res;
  h(req, res);
  EXPECT_EQ(res.statusCode(), 502);
  EXPECT_EQ(res.body(), "live preview is temporarily unavailable\n");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("webrtc signaling: ", 0), 0u) << log.lines()[0];
}

TEST(WhepProxy, InvalidTargetIsFatalAtStart) {
  StandInPrograms bin;
  bin.systemctl();
  Service s("release", [](base::Config& c) { c.webrtcTarget = "127.0.0.1:8889"; });
  auto r = s.app->startBackground();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("webrtc proxy target: ", 0), 0u) << r.error().message();
}
