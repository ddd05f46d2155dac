/*
 * Tests the QR encoder, its SVG drawing and the "/api/qr" route: which addresses may be drawn, the
 * version picked at each capacity edge and the side 4 × version + 17, the version information from
 * version 7 on, the mask chosen by lowest penalty, the penalty rules on a hand-drawn grid, the
 * exact SVG shape, and a read-back of every version by the zbarimg decoder. The route test runs a
 * whole service to check the owner's guard, the answer headers and the refusal text.
 */
#include <regex>

#include "base/files.h"
#include "base/process.h"
#include "qr.h"
#include "testsupport.h"

using namespace control;
using namespace control::testing;

namespace {

// decodeSVG renders the SVG's path (4 pixels a module) into a PGM file and
// answers what zbarimg reads from it.
std::string decodeSVG(const std::string& svg, const std::filesystem::path& dir) {
  std::smatch m;
  // The viewBox side counts modules including the quiet zone; the symbol is square, so only the
  // first number is used.
  if (!std::regex_search(svg, m, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re"))) return "no viewBox";
  const int s = std::stoi(m[1]);
  const int scale = 4;
  const int px = s * scale;
  // 0xff starts every pixel white; each dark module then paints a scale × scale black block, so a
  // 49-module viewBox gives a 196 × 196 image.
  std::string pixels(static_cast<size_t>(px * px), '\xff');
  // Only the one-module square commands that qrSVG writes are matched; any other path shape is not
  // painted.
  static const std::regex cmd(R"(M(\d+) (\d+)h1v1h-1z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cmd); it != std::sregex_iterator(); ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
    for (int dy = 0; dy < scale; ++dy)
      for (int dx = 0; dx < scale; ++dx) pixels[static_cast<size_t>((y * scale + dy) * px + x * scale + dx)] = 0;
  }
  auto file = dir / "code.pgm";
  // Binary greyscale PGM: a "P5" header with width, height and maximum 255, then one byte per
  // pixel in row-major order, which is the layout of pixels.
  writeText(file, "P5\n" + std::to_string(px) + " " + std::to_string(px) + "\n255\n" + pixels);
  // All symbologies are disabled and only QR enabled, and --raw prints the data alone; the run is
  // limited to 20 s.
  auto r = base::runProgram({{"zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", file.string()},
                             std::chrono::milliseconds(20000), {}, {}, {}});
  if (!r) return "zbarimg did not run: " + r.error().message();
  if (!r->success()) return "zbarimg failed: " + r->err;
  std::string out = r->out;
  // zbarimg ends its output with a newline, which the comparison must not see.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// address builds an address of exactly len bytes.
std::string address(size_t len) {
  std::string a = "http://192.168.4.1/v/";
  std::string fill = "abcdefghijklmnopqrstuvwxyz0123456789-.";
  for (size_t i = 0; a.size() < len; ++i) a += fill[i % fill.size()];
  return a.substr(0, len);
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Searching again from at + 1 counts overlapping occurrences too.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(QR, ShareableAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://192.168.4.1/", true},
      {"http://192.168.4.1", true},
      {"http://dravel.local:8080/embed", true},
      {"https://vevaruri-1a2b.local:65535/watch/now", true},
      {"https://host:123456/", false},           // six-digit port
      {"http://host:/", false},                  // empty port
      {"http://host:80:81/", false},             // second colon
      {"http://host:8a/", false},
      {"HTTP://192.168.4.1/", false},            // scheme in capitals
      {"ftp://192.168.4.1/", false},
      {"http://[fe80::1]/", false},              // IPv6 literal
      {"http://192.168.4.1/?code=1", false},     // query
      {"http://192.168.4.1/#top", false},
      {"http://192.168.4.1/a%20b", false},       // escape
      {"http://192.168.4.1/a\\b", false},
      {"http:///path", false},                   // no host
      {"http://h\xc3\xa9.local/", false},        // non-ASCII name
      {"http://user@host/", false},
      {"", false},
      {address(128), true},
      {address(129), false},
  };
  for (const auto& c : cases) EXPECT_EQ(shareableAddress(c.url), c.ok) << c.url;
}

TEST(QR, VersionsAtTheCapacityEdges) {
  // Each pair of neighbours is the last length of one version and the first of the next; 128 sits
  // inside version 8.
  const std::vector<std::pair<size_t, int>> edges = {{1, 1},   {14, 1},  {15, 2},  {26, 2},  {27, 3},
                                                     {42, 3},  {43, 4},  {62, 4},  {63, 5},  {84, 5},
                                                     {85, 6},  {106, 6}, {107, 7}, {122, 7}, {123, 8},
                                                     {128, 8}, {152, 8}, {153, 9}, {180, 9}, {181, 10},
                                                     {213, 10}};
  for (auto [len, version] : edges) {
    auto v = pickVersion(len);
    ASSERT_TRUE(v.ok()) << len;
    EXPECT_EQ(*v, version) << len << " bytes";
    auto m = qrEncode(std::string(len, 'a'));
    ASSERT_TRUE(m.ok());
    // The side follows the version, e.g. version 10 gives 57 modules.
    EXPECT_EQ(m->n, 4 * version + 17) << len << " bytes";
  }
  auto tooLong = qrEncode(std::string(214, 'a'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), "qr: 214 bytes is too long for version 10 at level M");
  auto svg = qrSVG(std::string(214, 'a'));
  ASSERT_FALSE(svg.ok());
  // qrSVG hands the encoder's error on unchanged.
  EXPECT_EQ(svg.error().message(), tooLong.error().message());
}

TEST(QR, VersionInformationInBothAreas) {
  // Version 7's 18-bit version information is 000111110010010100.
  const int bits = 0x07C94;
  // 107 bytes is the first length of version 7, whose side is 45.
  auto m = qrEncode(address(107));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->n, 45);
  for (int i = 0; i < 18; ++i) {
    bool want = ((bits >> i) & 1) != 0;
    // Bit i sits at row i / 3, column n - 11 + i % 3 in the top-right area and transposed in the
    // bottom-left; bit 7 lands at row 2, column 35.
    EXPECT_EQ(m->dark(i / 3, m->n - 11 + i % 3), want) << "top-right area, bit " << i;
    EXPECT_EQ(m->dark(m->n - 11 + i % 3, i / 3), want) << "bottom-left area, bit " << i;
  }
  // Version 6 has none: the area is ordinary data there.
  auto six = qrEncode(address(106));
  ASSERT_TRUE(six.ok());
  // Version 6 is 41 modules wide, so module (0, 30) is left to data.
  EXPECT_FALSE(six->function(0, six->n - 11));
}

TEST(QR, TheLowestPenaltyWinsAndTiesKeepTheLowerMask) {
  // These lengths fall in versions 1, 2, 4, 6 and 8.
  for (size_t len : {5u, 20u, 60u, 106u, 150u}) {
    std::string text = address(len);
    auto chosen = qrEncode(text);
    ASSERT_TRUE(chosen.ok());
    int best = -1, bestScore = 0;
    for (int mask = 0; mask < 8; ++mask) {
      auto m = qrEncodeMask(text, mask);
      ASSERT_TRUE(m.ok());
      // The format information must read back as the mask that was asked for.
      ASSERT_EQ(qrMaskOf(*m), mask);
      int score = m->penalty();
      // Only a strictly lower score replaces the best, so a tie keeps the lower mask, as qrEncode
      // must.
      if (best < 0 || score < bestScore) best = mask, bestScore = score;
    }
    EXPECT_EQ(qrMaskOf(*chosen), best) << len << " bytes";
    EXPECT_EQ(chosen->penalty(), bestScore);
  }
}

TEST(QR, PenaltyRules) {
  // A symbol-sized grid drawn by hand: one colour everywhere scores the
  // runs (N1), the 2 × 2 blocks (N2) and the balance (N4).
  matrix m;
  m.n = 21;
  m.mod.assign(21 * 21, false);
  m.used.assign(21 * 21, false);
  // A 21-module run scores 3 + (21 - 5) = 19, in 21 rows and 21 columns; each of the 20 × 20
  // blocks scores 3; all light is 50 per cent off balance, 10 points per 5 per cent.
  int n1 = 2 * 21 * (3 + 16), n2 = 3 * 20 * 20, n4 = 10 * (50 / 5);
  EXPECT_EQ(m.penalty(), n1 + n2 + n4);
  // The finder-like run 1011101 and four light modules at the start of
  // the first row: +40 (N3); the row's runs lose 7, the five columns lose
  // one each, seven 2 × 2 blocks break (-21), and the balance moves from 0
  // to 1 per cent (-10).
  for (int c : {0, 2, 3, 4, 6}) m.set(0, c, true);
  EXPECT_EQ(m.penalty(), n1 + n2 + n4 + 40 - 7 - 5 - 21 - 10);
}

TEST(QR, SVGShapeAndOneCommandPerDarkModule) {
  // Version 6 is 41 modules, plus a four-module quiet zone on each side: 49.
  auto m = qrEncode(address(106));
  ASSERT_TRUE(m.ok());
  auto svg = qrSVG(address(106));
  ASSERT_TRUE(svg.ok());
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 49 49\" shape-rendering=\"crispEdges\" role=\"img\" "
      "aria-label=\"QR code\"><rect width=\"49\" height=\"49\" fill=\"#fff\"/><path fill=\"#000\" d=\"M4 4h1v1h-1z";
  EXPECT_EQ(svg->substr(0, head.size()), head);
  EXPECT_EQ(svg->substr(svg->size() - 9), "\"/></svg>");
  EXPECT_EQ(count(*svg, "<rect"), 1u);
  EXPECT_EQ(count(*svg, "<path"), 1u);
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  size_t dark = 0;
  for (bool d : m->mod) dark += d ? 1 : 0;
  // Each dark module is drawn by exactly one square command.
  EXPECT_EQ(count(*svg, "h1v1h-1z"), dark);
}

TEST(QR, ZbarReadsBackEveryVersion) {
  TempRoot dir;
  // Lengths in every version from 1 to 10, and the capacity edges.
  for (size_t len : {1u, 14u, 20u, 42u, 50u, 84u, 100u, 106u, 107u, 122u, 128u, 152u, 170u, 200u, 213u}) {
    std::string text = address(len);
    auto svg = qrSVG(text);
    ASSERT_TRUE(svg.ok()) << len;
    EXPECT_EQ(decodeSVG(*svg, dir.path), text) << len << " bytes";
  }
}

TEST(QRRoute, DrawsOnlyShareableAddressesForTheOwner) {
  Service s;
  s.start();
  // Behind the owner's guard.
  auto anon = s.req("GET", "/api/qr?url=http%3A%2F%2F192.168.4.1%2F");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  std::string owner = s.owner();
  for (std::string method : {"GET", "POST", "DELETE"}) {
    // With two url parameters the body matches the first one's drawing, and every method gets the
    // same answer.
    auto a = s.req(method, "/api/qr?url=http%3A%2F%2F192.168.4.1%2F&url=http://other/", owner);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << method;
    EXPECT_EQ(a->header("content-type"), "image/svg+xml");
    EXPECT_EQ(a->header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a->header("cache-control"), "no-store");
    EXPECT_EQ(a->body, *qrSVG("http://192.168.4.1/"));
  }
  // A missing value, an empty one, a query and a scheme in capitals are all refused with 400 and
  // kNotShareable.
  for (std::string bad : {"", "?url=", "?url=http%3A%2F%2Fx%2F%3Fa%3D1", "?url=HTTP%3A%2F%2Fx%2F"}) {
    auto a = s.req("GET", "/api/qr" + bad, owner);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 400) << bad;
    EXPECT_EQ(a->body, "not an address this device shares\n");
  }
}
