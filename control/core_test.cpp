/*
 * Tests the core of the service: reading and serving the brand file, choosing a program mode from
 * the arguments, the build identity of both binaries, failing to listen, removing temporary files
 * left by cut-short writes, and decoding JSON request bodies and encoding JSON answers. Parsers
 * are driven directly by tables of cases. Behaviour that needs the running service uses a started
 * Service from the test support.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "base/files.h"
#include "httpbody.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;

namespace {

// Runs a shell command and returns everything it printed to standard output, read in 256-byte
// chunks until end of file.
std::string runCapture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// Per the table: an empty file gives the default, and surrounding quotes are stripped. The last
// assignment wins and an empty value stays empty. The key must match in case. Spaces around the
// key and the value are trimmed, lines without '=' are skipped, and only the first '=' splits a
// line.
TEST(Brand, BrandFileLines) {
  struct Case {
    std::string file, want;
  } cases[] = {
      {"", "Dravel Vevaruri"},
      {"BRAND_NAME=\"Team Alpha\"\n", "Team Alpha"},
      {"BRAND_NAME='Solo'", "Solo"},
      {"BRAND_NAME=One\nBRAND_NAME=Two\n", "Two"},
      {"BRAND_NAME=\n", ""},
      {"brand_name=Lower\n", "Dravel Vevaruri"},
      {"  BRAND_NAME  =  Spaced Out  \nnoequals\nOTHER=x\n", "Spaced Out"},
      {"BRAND_NAME=a=b\n", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBrandFile(c.file, kDefaultBrand), c.want) << c.file;
}

TEST(Brand, ServedWithSecurityHeadersAndCleanPaths) {
  Service s;
  writeText(s.cfg().brandConfPath(), "BRAND_NAME=\"Team <Alpha>\"\n");
  s.start();
  // A query string does not change routing, so both targets get the same answer.
  for (std::string target : {"/api/brand", "/api/brand?x=1"}) {
    auto a = s.req("GET", target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"brand\":\"Team \\u003cAlpha\\u003e\"}\n");
    EXPECT_EQ(a->header("content-type"), "application/json");
    EXPECT_EQ(a->header("cache-control"), "no-store");
  }
  // A path with a doubled slash is not served; the answer is a redirect to the cleaned path.
  auto r = s.req("GET", "/api//brand");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("location"), "/api/brand");
  // Every answer carries the five headers, the server's own errors too.
  auto notFound = s.req("GET", "/no/such/route");
  // A malformed request line gets its answer from the server's own error path rather than from a
  // route, so the header check covers that path too.
  RawConn bad(s.port());
  bad.send("BROKEN\r\n\r\n");
  auto badAnswer = bad.read();
  ASSERT_TRUE(notFound && badAnswer);
  for (const auto* a : {&*r, &*notFound, &*badAnswer}) {
    EXPECT_EQ(a->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a->header("x-frame-options"), "DENY");
    EXPECT_EQ(a->header("referrer-policy"), "no-referrer");
    EXPECT_EQ(a->header("permissions-policy"), "camera=(), microphone=(), geolocation=(), payment=(), usb=()");
    // Only the start of the content security policy is fixed here; the script-src value after it
    // is not checked.
    EXPECT_EQ(a->header("content-security-policy").rfind("default-src 'self'; script-src ", 0), 0u);
  }
}

TEST(Brand, StartUpLineQuotesTheBrand) {
  Service s;
  writeText(s.cfg().brandConfPath(), "BRAND_NAME=\"Team \"A\" \\ B\"\n");
  s.start();
  // The quotes and the backslash inside the brand come out escaped within the quoted brand of the
  // start-up log line.
  EXPECT_TRUE(s.log.contains("dravel-control serving embedded SPA on 127.0.0.1:0 (brand=\"Team \\\"A\\\" \\\\ B\")"))
      << ::testing::PrintToString(s.log.lines());
}

// Only an argument count of exactly two picks a mode; an extra argument falls back to Serve.
TEST(Modes, OnlyASingleArgumentSelectsAMode) {
  const char* one[] = {"dravel-control", "-build-identity"};
  const char* two[] = {"dravel-control", "-build-identity", "x"};
  const char* upd[] = {"dravel-control", "-install-update"};
  const char* none[] = {"dravel-control"};
  EXPECT_EQ(programMode(2, one), Mode::BuildIdentity);
  EXPECT_EQ(programMode(3, two), Mode::Serve);
  EXPECT_EQ(programMode(2, upd), Mode::InstallUpdate);
  EXPECT_EQ(programMode(1, none), Mode::Serve);
}

TEST(Modes, BuildIdentityOfBothProfiles) {
  EXPECT_EQ(runCapture(std::string(DRAVEL_RELEASE_BIN) + " -build-identity"),
            "profile=release\nversion=1.0.17\nbuildDate=2026-08-17\n");
  EXPECT_EQ(runCapture(std::string(DRAVEL_DEVELOPMENT_BIN) + " -build-identity"),
            "profile=development\nversion=1.0.17\nbuildDate=2026-08-17\n");
}

// b is set to listen on a's port, so its start cannot bind and must report failure through the
// result.
TEST(Service, ListenFailureIsFatal) {
  Service a;
  a.start();
  Service b("release", [&](base::Config& c) { c.listenAddr = "127.0.0.1:" + std::to_string(a.port()); });
  auto s = b.app->start();
  EXPECT_FALSE(s.ok());
}

TEST(Service, StartRemovesLeftoversOfInterruptedWrites) {
  Service s;
  const auto& cfg = s.cfg();
  // Writes cut short by a power cut, in each folder the service writes its
  // state to, beside files that are not the writer's.
  std::string gone = std::to_string(std::stol(base::readTrim("/proc/sys/kernel/pid_max")) + 1);
  const std::filesystem::path leftovers[] = {
      cfg.dataDir / ("clips.json.tmp-" + gone + ".12.3fa9c1"),
      cfg.dataDir / ("ap.conf.tmp-" + gone + ".0.1"),
      cfg.brandingDir() / ("logo.png.tmp-" + gone + ".4.beef"),
  };
  // These are kept: a name without the pid part, a tag that is not a number, and a matching name
  // in the captures folder.
  const std::filesystem::path others[] = {
      cfg.dataDir / "notes.tmp",
      cfg.dataDir / "clips.json.tmp-mine",
      cfg.capturesDir() / ("flight.mp4.tmp-" + gone + ".1.ff"),
  };
  for (const auto& p : leftovers) writeText(p, "half");
  for (const auto& p : others) writeText(p, "kept");
  s.start();
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  // The log line for dataDir counts only its two leftovers; the one in the branding folder is not
  // part of that count.
  EXPECT_TRUE(s.log.contains("state: removed 2 leftover temporary files of interrupted writes in " +
                             cfg.dataDir.string()));
}

// Columns: the body, the size limit, whether unknown fields are rejected, whether decoding should
// succeed, and a piece of the expected error. The limit is inclusive: the 11-byte body passes with
// a limit of 11 and fails with 10.
TEST(JSONBody, DecodeCases) {
  struct Case {
    std::string body;
    int64_t limit;
    bool strict;
    bool ok;
    std::string errPart;
  } cases[] = {
      {"{}{}", 100, false, false, "more than one JSON value"},
      {"{} \n\t ", 100, false, true, ""},
      {"{\"On\":true}", 100, true, true, ""},
      {"{\"on\":true,\"extra\":1}", 100, true, false, "unknown field"},
      {"{\"on\":true,\"extra\":1}", 100, false, true, ""},
      {"{\"on\":true}", 10, false, false, "request body too large"},
      {"{\"on\":true}", 11, false, true, ""},
      {"{\"on\":true} x", 100, false, false, ""},
      {"", 100, false, false, "EOF"},
      {"{\"on\":", 100, false, false, ""},
      {"null", 100, false, true, ""},
      {"[1]", 100, false, false, "cannot unmarshal"},
      {"{\"a\":\"}{\"} {\"b\":1}", 100, false, false, "more than one JSON value"},
  };
  for (const auto& c : cases) {
    httpd::Request req;
    req.setBodyString(c.body);
    // The known fields are "on" and "a". Under strict decoding, "On" still counts as known because
    // it matches "on" in case only.
    auto r = decodeJSONBody(req, c.limit, c.strict, {"on", "a"});
    EXPECT_EQ(r.ok(), c.ok) << c.body << " " << (r.ok() ? "" : r.error().message());
    if (!c.ok && !c.errPart.empty() && !r.ok()) {
      EXPECT_NE(r.error().message().find(c.errPart), std::string::npos) << c.body << ": " << r.error().message();
    }
    // A body written with "On" is read back under "on", so the decoded key takes the known field's
    // spelling.
    if (c.ok && c.body.find("On") != std::string::npos) {
      EXPECT_EQ((*r)["on"], true);
    }
  }
  // The exact match wins over a case-folded one.
  httpd::Request req;
  req.setBodyString("{\"ON\":1,\"on\":2}");
  auto r = decodeJSONBody(req, 100, true, {"on"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["on"], 2);
}

TEST(JSONBody, WriteEscapesHTMLCharacters) {
  httpd::Response res;
  nlohmann::json m = {{"zeta", 1}, {"alpha", "<a href='x'>&</a>"}};
  writeJSON(res, m);
  EXPECT_EQ(res.body(), "{\"alpha\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"zeta\":1}\n");
}
