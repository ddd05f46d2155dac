/*
 * Tests the handler, the file server, FileTree and the policy, first against a six-file tree held
 * in memory and then against the embedded build. The in-memory cases call the handler directly
 * through call, with no server or socket involved. The last test starts a real server on a
 * loopback port, wrapped the way the serving program wraps it, and checks the headers over HTTP.
 * The embedded-build tests need the web app compiled in and python3 at /usr/bin.
 */
#include "spa/spa.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "app.h"
#include "base/process.h"
#include "httpd/testclient.h"

namespace {

using spa::EmbeddedFile;

// The boot page carries one external script, which gets no hash, and one inline script, whose hash
// is the only one in this tree's policy.
constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"en\"><head><script defer src=\"/reader.js\"></script></head>"
    "<body><div style=\"display: contents\"><script>console.log(1)</script></div></body></html>\n";

// The files are listed out of path order; FileTree sorts them, which is why entries("") begins
// with "_app/".
const std::array<EmbeddedFile, 6> kFiles = {{
    {"index.html", kIndex},
    {"reader.js", "window.MediaMTXWebRTCReader = function () {};\n"},
    {"robots.txt", "# allow crawling everything by default\nUser-agent: *\nDisallow:\n"},
    {"_app/version.json", "{\"version\":\"1\"}"},
    {"_app/immutable/entry/app.Ab12.js", "export const app = 1;\n"},
    {"_app/immutable/assets/0.Cd34.css", ":root{--bg:#0a0614}"},
}};

struct Answer {
  int status;
  httpd::Headers headers;
  std::string body;
};

// call fills in a Request by hand, with target joining path and query as they would arrive, and
// reads status, headers and body straight from the Response.
Answer call(const httpd::Handler& h, const std::string& method, const std::string& path,
            const std::string& query = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpd::Request req;
  req.method = method;
  req.path = path;
  req.rawQuery = query;
  req.target = path + (query.empty() ? "" : "?" + query);
  for (auto& [k, v] : headers) req.headers.set(k, v);
  httpd::Response res;
  h(req, res);
  return {res.statusCode(), res.headers(), res.body()};
}

httpd::Handler testHandler() {
  auto h = spa::Handler(spa::FileTree(kFiles));
  // This is EXPECT rather than ASSERT because the helper returns a value; a failure still marks
  // the test as failed.
  EXPECT_TRUE(h.ok());
  return h.value();
}

TEST(SpaHandler, EveryOtherAddressGetsTheBootPage) {
  auto h = testHandler();
  // Each of these resolves to the root or to no file or directory: "/../etc/passwd" cleans to
  // "etc/passwd", "/reader.js/extra" lies below a file, and "//" cleans to the root.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"},
           {"GET", "/console/flight/"},
           {"GET", "/embed"},
           {"GET", "/no/such/page"},
           {"POST", "/no/such/page"},
           {"DELETE", "/console"},
           {"GET", "/../etc/passwd"},
           {"GET", "/reader.js/extra"},
           {"GET", "//"},
       }) {
    // Only "/embed" gets a query, to show that a query does not change the answer.
    auto a = call(h, method, path, path == "/embed" ? "src=broadcast" : "");
    EXPECT_EQ(a.status, 200) << method << " " << path;
    EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(a.headers.get("Cache-Control"), "no-store") << path;
    EXPECT_EQ(a.body, kIndex) << path;
  }
}

TEST(SpaHandler, FilesOfTheTreeAreServedAsFiles) {
  auto h = testHandler();
  struct Case {
    std::string path, type;
  };
  for (const auto& c : std::vector<Case>{
           {"/reader.js", "text/javascript; charset=utf-8"},
           {"/robots.txt", "text/plain; charset=utf-8"},
           {"/_app/version.json", "application/json"},
           {"/_app/immutable/entry/app.Ab12.js", "text/javascript; charset=utf-8"},
           {"/_app/immutable/assets/0.Cd34.css", "text/css; charset=utf-8"},
       }) {
    auto a = call(h, "GET", c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.headers.get("Content-Type"), c.type) << c.path;
    // Files get no Cache-Control, unlike the no-store boot page.
    EXPECT_FALSE(a.headers.has("Cache-Control")) << c.path;
    // The expected body comes from a FileTree lookup with the leading "/" removed.
    EXPECT_EQ(a.body, spa::FileTree(kFiles).file(c.path.substr(1)).value()) << c.path;
  }
  // any method reads a file, as a static file server does
  EXPECT_EQ(call(h, "POST", "/robots.txt").body, std::string(kFiles[2].data));
}

TEST(SpaHandler, StaticFileServerRedirectsListingsAndRanges) {
  auto h = testHandler();
  auto a = call(h, "GET", "/index.html");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers.get("Location"), "./");
  // Cleaning gives "index.html", which is a file, so fileServer runs, and its raw-URL check sees
  // "/index.html" at the end.
  a = call(h, "GET", "/_app/../index.html");  // cleaned, still the index page's redirect
  EXPECT_EQ(a.status, 301);
  a = call(h, "GET", "/_app", "x=1");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.headers.get("Location"), "_app/?x=1");
  a = call(h, "GET", "/reader.js/");
  EXPECT_EQ(a.status, 301);
  // A file requested with a final "/" goes up one level to its bare name.
  EXPECT_EQ(a.headers.get("Location"), "../reader.js");

  a = call(h, "GET", "/_app/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The listing is sorted, with "immutable/" marked as a directory and placed before
  // "version.json".
  EXPECT_NE(a.body.find("<a href=\"immutable/\">immutable/</a>\n<a href=\"version.json\">version.json</a>"),
            std::string::npos)
      << a.body;

  a = call(h, "GET", "/reader.js", "", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "window");
  EXPECT_EQ(a.headers.get("Content-Range"), "bytes 0-5/" + std::to_string(kFiles[1].data.size()));
  // A suffix range: the last three bytes of the file.
  a = call(h, "GET", "/reader.js", "", {{"Range", "bytes=-3"}});
  EXPECT_EQ(a.body, "};\n");
  a = call(h, "GET", "/reader.js", "", {{"Range", "bytes=9999-"}});
  // A start past the end cannot be satisfied, so the answer is 416 with the total length in
  // Content-Range.
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.headers.get("Content-Range"), "bytes */" + std::to_string(kFiles[1].data.size()));
  // If-Range never holds for files without a modification time
  a = call(h, "GET", "/reader.js", "", {{"Range", "bytes=0-5"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, std::string(kFiles[1].data));
}

TEST(SpaHandler, RefusesATreeWithoutIndexPage) {
  // The empty tree and the six files minus index.html (the first element) both fail the same way.
  for (auto tree : {spa::FileTree(), spa::FileTree(std::span(kFiles).subspan(1))}) {
    auto h = spa::Handler(tree);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().message(),
              "index.html is missing from the embedded build — build the web app before compiling");
  }
}

TEST(FileTree, DirectoriesAndSubtrees) {
  spa::FileTree t(kFiles);
  EXPECT_TRUE(t.isDir(""));
  EXPECT_TRUE(t.isDir("_app/immutable"));
  // A bare prefix of a directory name is not a directory.
  EXPECT_FALSE(t.isDir("_ap"));
  // A file is never a directory.
  EXPECT_FALSE(t.isDir("reader.js"));
  EXPECT_EQ(t.entries(""), (std::vector<std::string>{"_app/", "index.html", "reader.js", "robots.txt"}));
  auto sub = t.sub("_app");
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(sub->file("version.json").has_value());
  EXPECT_FALSE(t.sub("nope").ok());
}

TEST(InlineScriptHashes, HashesInlineScriptsInOrder) {
  std::string page =
      "<p><script>console.log(1)</script><SCRIPT type=module SRC=\"/x.js\"></script>"
      "<script type=\"module\">\n\tlet a = 2;\n</script><script Src='y'>z</script>";
  // Only two hashes come out; the elements whose tags carry SRC= and Src= add none.
  EXPECT_EQ(spa::InlineScriptHashes(page),
            (std::vector<std::string>{"'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='",
                                      "'sha256-ncFKlzex+vjsO0Sl9kJtAJdQ/slS6c5haMv3BtMe+Dc='"}));
  // one changed byte changes the hash
  EXPECT_EQ(spa::InlineScriptHashes("<script>console.log(2)</script>"),
            std::vector<std::string>{"'sha256-8q5r0Gb3oV+3DObfp/Z4GOXgHcQVy/ejxH8MgPcPxTI='"});
  // unterminated pieces end the scan quietly
  EXPECT_EQ(spa::InlineScriptHashes("<script>console.log(1)</script><script>open"),
            std::vector<std::string>{"'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='"});
  // A tag with no ">", or with no closing "</script>", yields nothing.
  EXPECT_TRUE(spa::InlineScriptHashes("<script").empty());
  EXPECT_TRUE(spa::InlineScriptHashes("<script>x").empty());
}

TEST(ContentSecurityPolicy, DirectivesInOrder) {
  EXPECT_EQ(spa::contentSecurityPolicy(spa::FileTree(kFiles)),
            "default-src 'self'; script-src 'self' 'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob:; "
            "connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
            "form-action 'self'");
  // Forty-nine characters cover the policy up to "style-src "; with no index.html, script-src is
  // 'self' alone.
  EXPECT_EQ(spa::contentSecurityPolicy(spa::FileTree()).substr(0, 49),
            "default-src 'self'; script-src 'self'; style-src ");
}

// The policy of the carried build equals one computed here by a separate
// tool from the build's own index.html.
TEST(ContentSecurityPolicy, EmbeddedBuildMatchesAnIndependentHash) {
  // Reads the real embedded boot page; without the web app compiled in, the test stops here.
  auto page = spa::embeddedTree().file("index.html");
  ASSERT_TRUE(page.has_value()) << "the web app was not embedded";
  // The script mirrors InlineScriptHashes: a non-greedy regex that spans lines, a case-insensitive
  // src= test, and the hashes printed joined by spaces.
  const char* script =
      "import base64, hashlib, re, sys\n"
      "page = sys.stdin.buffer.read()\n"
      "out = []\n"
      "for m in re.finditer(rb'<script([^>]*)>(.*?)</script>', page, re.S):\n"
      "    if b'src=' in m.group(1).lower():\n"
      "        continue\n"
      "    out.append(\"'sha256-\" + base64.b64encode(hashlib.sha256(m.group(2)).digest()).decode() + \"'\")\n"
      "print(' '.join(out), end='')\n";
  base::RunSpec runSpec;
  runSpec.argv = {"/usr/bin/python3", "-c", script};
  runSpec.input = std::string(*page);
  runSpec.timeout = std::chrono::seconds(30);
  auto r = base::runProgram(runSpec);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->success()) << r->err;
  ASSERT_NE(r->out.find("'sha256-"), std::string::npos);
  // No space in the output means exactly one hash, so the policy must contain "'self' <hash>;
  // style-src".
  EXPECT_EQ(r->out.find(' '), std::string::npos) << "the boot page should hold exactly one inline script";
  std::string policy = spa::contentSecurityPolicy();
  EXPECT_NE(policy.find("script-src 'self' " + r->out + "; style-src"), std::string::npos) << policy;
  EXPECT_TRUE(spa::spaHandler().ok());
}

// Served behind the control service's header wrapper, every answer of the
// handler (boot page, files, redirects, listings, refusals) carries the five
// security headers.
TEST(SpaHandler, EveryAnswerCarriesTheSecurityHeaders) {
  // The setup matches the serving program: the policy is set both as default headers and through
  // the header wrapper.
  std::string csp = spa::contentSecurityPolicy();
  httpd::Router routes;
  auto h = spa::spaHandler();
  ASSERT_TRUE(h.ok()) << h.error().message();
  routes.handle("/", h.value());
  httpd::ServerOptions opts;
  opts.defaultHeaders = control::securityHeaderSet(csp);
  httpd::Server server(control::securityHeaders(routes.handler(), csp), opts);
  // Port 0 lets the system pick a free port, which is read back through server.port().
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  server.start();

  struct Req {
    std::string method, target, headers;
  };
  for (const auto& r : std::vector<Req>{{"GET", "/", ""},
                                        {"GET", "/console/system/", ""},
                                        {"POST", "/embed?src=broadcast", ""},
                                        {"GET", "/reader.js", ""},
                                        {"HEAD", "/robots.txt", ""},
                                        {"GET", "/index.html", ""},
                                        {"GET", "/_app", ""},
                                        {"GET", "/_app/", ""},
                                        {"GET", "/a//b", ""},
                                        {"GET", "/reader.js", "Range: bytes=99999999-\r\n"}}) {
    // The last request asks for a range past the end; that refusal must still carry the headers.
    auto a = httpd::testing::request(server.port(), r.method, r.target, r.headers);
    ASSERT_TRUE(a.has_value()) << r.target;
    EXPECT_EQ(a->header("content-security-policy"), csp) << r.target;
    EXPECT_EQ(a->header("x-content-type-options"), "nosniff") << r.target;
    EXPECT_EQ(a->header("x-frame-options"), "DENY") << r.target;
    EXPECT_EQ(a->header("referrer-policy"), "no-referrer") << r.target;
    EXPECT_EQ(a->header("permissions-policy"), "camera=(), microphone=(), geolocation=(), payment=(), usb=()")
        << r.target;
  }
  // HEAD answers with the file's status and an empty body.
  auto head = httpd::testing::request(server.port(), "HEAD", "/robots.txt");
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto boot = httpd::testing::request(server.port(), "GET", "/console/flight/");
  // An app route over the real server answers with the embedded index.html.
  EXPECT_EQ(boot->body, *spa::embeddedTree().file("index.html"));
  server.stop();
}

}  // namespace
