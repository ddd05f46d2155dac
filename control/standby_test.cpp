// Standby media uploads through the real route, with fixtures made by
// ffmpeg at test time, and the HDMI side: monitors in the status document
// and "display.conf".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <tuple>

#include "base/files.h"
#include "base/picture.h"
#include "base/process.h"
#include "display/edidtesting.h"
#include "hdmi.h"
#include "outsidemedia_testing.h"
#include "standby.h"
#include "config.h"
#include "videotesting.h"

using namespace control;
using namespace control::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Fixtures are made once per test program, on first use.
struct Fixtures {
  TempRoot dir;
  std::map<std::string, std::string> made;

  // file makes name with ffmpeg from lavfi sources (args follow "-y").
  std::string file(const std::string& name, const std::vector<std::string>& args) {
    if (auto it = made.find(name); it != made.end()) return it->second;
    base::RunSpec run;
    run.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.argv.push_back((dir.path / name).string());
    run.timeout = 120s;
    auto r = base::runProgram(run);
    EXPECT_TRUE(r && r->success()) << name << ": " << (r ? r->err : r.error().message());
    auto data = base::readFile(dir.path / name);
    EXPECT_TRUE(data && !data->empty()) << name;
    return made[name] = data ? *data : "";
  }
};
Fixtures& fx() {
  static Fixtures f;
  return f;
}

std::vector<std::string> lavfi(const std::string& src, int frames) {
  return {"-f", "lavfi", "-i", src, "-frames:v", std::to_string(frames)};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<std::string> kX264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

std::string bigJpeg() { return fx().file("big.jpg", lavfi("testsrc2=s=3000x2000", 1)); }
std::string png1200() { return fx().file("p.png", lavfi("testsrc2=s=1200x800", 1)); }
// A plain grey 9999x10000 PNG: about 100 KB that decode to 100 megapixels.
std::string hugePng() {
  return fx().file("huge.png", lavfi("color=c=gray:s=9999x10000", 1) + std::vector<std::string>{"-pix_fmt", "gray"});
}
std::string webp() { return fx().file("w.webp", lavfi("testsrc2=s=2400x1000", 1) + std::vector<std::string>{"-c:v", "libwebp"}); }
std::string h264Portrait() {
  return fx().file("portrait.mp4", lavfi("testsrc2=s=1080x1920:r=60000/1001", 6) + kX264 +
                                       std::vector<std::string>{"-level", "4.2"});
}
// A sideways JPEG: red in the stored top-left corner, blue elsewhere,
// with an EXIF note "turn 90° clockwise" (orientation 6) after SOI.
std::string sidewaysJpeg() {
  std::string j = fx().file("side.jpg", lavfi("color=c=blue:s=64x32,drawbox=x=0:y=0:w=16:h=16:color=red:t=fill", 1));
  std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                     std::string("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12) + std::string(4, '\0');
  std::string body = std::string("Exif\0\0", 6) + tiff;
  size_t len = body.size() + 2;
  std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xff) + body;
  return j.substr(0, 2) + app1 + j.substr(2);
}

// probe answers ffprobe's view of a file's first video stream and stream count.
json probe(const fs::path& p) {
  base::RunSpec run;
  run.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height", "-of", "json",
              p.string()};
  auto r = base::runProgram(run);
  if (!r || !r->success()) return json::object();
  return json::parse(r->out, nullptr, false);
}

struct StandbyService : Service {
  StandInPrograms bin;
  std::string cookie;
  explicit StandbyService(FsBytes space = {200ull << 30, 400ull << 30}) {
    bin.script("systemctl", "case \"$1\" in is-active) echo inactive; exit 3;; try-restart) [ -f \"$DIR/fail\" ] && exit 1;; esac\nexit 0\n");
    app->standbyStatfs = [space](const fs::path&) { return space; };
    start();
    cookie = owner();
  }
  fs::path branding() const { return cfg().brandingDir(); }
  std::optional<Answer> put(const std::string& body, const std::string& method = "PUT") {
    return req(method, "/api/standby/media", cookie + "Content-Type: application/octet-stream\r\n", body);
  }
  int refreshes() const {
    int n = 0;
    std::string calls = bin.calls();
    for (size_t p = 0; (p = calls.find("systemctl try-restart dravel-hdmi.service", p)) != std::string::npos; p++) n++;
    return n;
  }
  // files lists the branding folder, hidden temporary files included.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(branding(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Files = std::vector<std::string>;

TEST(Standby, PicturesAreFittedAndReencoded) {
  StandbyService s;
  struct Case {
    const char* what;
    std::string body;
    std::string file, codec;
    int width, height;
  };
  for (const auto& c : std::vector<Case>{{"3000x2000 JPEG", bigJpeg(), "standby.jpg", "mjpeg", 1920, 1280},
                                         {"1200x800 PNG", png1200(), "standby.png", "png", 1200, 800},
                                         {"WebP", webp(), "standby.png", "png", 1920, 800}}) {
    int before = s.refreshes();
    auto a = s.put(c.body);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, 200) << c.what << ": " << a->body;
    EXPECT_EQ(a->body, "{\"ok\":true}\n") << c.what;
    EXPECT_EQ(s.files(), Files{c.file}) << c.what;
    auto p = probe(s.branding() / c.file)["streams"][0];
    EXPECT_EQ(p["codec_name"], c.codec) << c.what;
    // Even sides, so an odd one may lose a pixel to rounding.
    EXPECT_NEAR(p.value("width", 0), c.width, 2) << c.what;
    EXPECT_NEAR(p.value("height", 0), c.height, 2) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat((s.branding() / c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.what;
    EXPECT_EQ(s.refreshes(), before + 1) << c.what << ": the HDMI unit was not refreshed";
  }
  // The stored picture is served back by anyone, with ranges.
  auto g = s.req("GET", "/api/standby/media");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->header("content-type"), "image/png");
  EXPECT_EQ(g->header("cache-control"), "no-store");
  EXPECT_EQ(g->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(g->body, *base::readFile(s.branding() / "standby.png"));
  auto r = s.req("GET", "/api/standby/media", "Range: bytes=0-7\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "\x89PNG\r\n\x1a\n");
  auto h = s.req("HEAD", "/api/standby/media");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("content-length"), std::to_string(g->body.size()));
  auto lm = g->header("last-modified");
  auto nm = s.req("GET", "/api/standby/media", "If-Modified-Since: " + lm + "\r\n");
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->status, 304);
}

TEST(Standby, SidewaysJpegIsStoredUpright) {
  StandbyService s;
  EXPECT_EQ(jpegOrientation(sidewaysJpeg()), 6);
  auto a = s.put(sidewaysJpeg());
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
  auto stored = s.branding() / "standby.jpg";
  auto p = probe(stored)["streams"][0];
  EXPECT_EQ(p["width"], 32);
  EXPECT_EQ(p["height"], 64);
  // Turned clockwise, the red corner is now at the top right.
  base::RunSpec raw;
  raw.argv = {"ffmpeg", "-v", "error", "-i", stored.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
  auto px = base::runProgram(raw);
  ASSERT_TRUE(px && px->success() && px->out.size() == 32 * 64 * 3);
  auto at = [&](int x, int y) {
    auto i = static_cast<size_t>((y * 32 + x) * 3);
    return std::array<int, 3>{static_cast<unsigned char>(px->out[i]), static_cast<unsigned char>(px->out[i + 1]),
                              static_cast<unsigned char>(px->out[i + 2])};
  };
  auto topRight = at(29, 2), topLeft = at(2, 2);
  EXPECT_GT(topRight[0], 180);
  EXPECT_LT(topRight[2], 80);
  EXPECT_LT(topLeft[0], 80);
  EXPECT_GT(topLeft[2], 180);
}

TEST(Standby, VideosAreCheckedAndRemuxed) {
  StandbyService s;
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
    Files files;  // after the request
  };
  auto hevc = fx().file("hevc.mp4", lavfi("testsrc2=s=128x72", 3) +
                                        std::vector<std::string>{"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"});
  auto uhd = fx().file("uhd.mp4", lavfi("testsrc2=s=3840x2160", 2) + kX264);
  auto vp9 = fx().file("vp9.mkv", lavfi("testsrc2=s=160x90", 3) +
                                      std::vector<std::string>{"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"});
  auto ts = fx().file("a.ts", {"-f", "lavfi", "-i", "testsrc2=s=320x180", "-f", "lavfi", "-i", "sine=duration=1",
                               "-frames:v", "5", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                               "-c:a", "aac", "-f", "mpegts"});
  Files mp4{"standby-poster.jpg", "standby.mp4"};
  for (const auto& c : std::vector<Case>{
           {"HEVC", hevc, 415, "this video uses HEVC; export it as H.264, VP8 or VP9 and try again\n", {}},
           {"3840x2160", uhd, 422, "this video is 3840×2160; the reliable maximum is 1920×1080 or 1080×1920\n", {}},
           {"1080x1920 59.94 fps level 4.2", h264Portrait(), 200, "{\"ok\":true}\n", mp4},
           {"VP9 in MKV", vp9, 200, "{\"ok\":true}\n", {"standby-poster.jpg", "standby.webm"}},
           {"TS with audio", ts, 200, "{\"ok\":true}\n", mp4},
           {"not a video after all", std::string(12, '\0').replace(4, 4, "ftyp") + "garbage", 422,
            "couldn't read that video — try exporting it again as an H.264 MP4\n", mp4},
           {"unknown bytes", "hello there, this is text", 415,
            "unsupported file — use PNG, JPEG or WebP, or H.264/VP8/VP9 video in MP4, MOV, M4V, WebM, MKV, TS, MTS, M2TS, "
            "AVI or FLV\n",
            mp4}}) {
    int before = s.refreshes();
    auto a = s.put(c.body, "POST");
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->body, c.answer) << c.what;
    // No temporary file outlives the request, and a refusal keeps what was there.
    EXPECT_EQ(s.files(), c.files) << c.what;
    EXPECT_EQ(s.refreshes(), before + (c.status == 200 ? 1 : 0)) << c.what;
  }
  // The remuxed video keeps only its picture, index first.
  auto p = probe(s.branding() / "standby.mp4");
  ASSERT_EQ(p["streams"].size(), 1u);
  EXPECT_EQ(p["streams"][0]["codec_type"], "video");
  auto head = base::readFile(s.branding() / "standby.mp4")->substr(0, 4096);
  EXPECT_NE(head.find("moov"), std::string::npos) << "the index is not at the front";
  auto poster = probe(s.branding() / "standby-poster.jpg")["streams"][0];
  EXPECT_LE(poster["width"].get<int>(), 960);
  auto g = s.req("GET", "/api/standby/media");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->header("content-type"), "video/mp4");
  auto pg = s.req("GET", "/api/standby/poster");
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->status, 200);
  EXPECT_EQ(pg->header("content-type"), "image/jpeg");
  EXPECT_EQ(pg->header("cache-control"), "no-store");

  // A picture replaces the video and its poster.
  auto a = s.put(png1200());
  ASSERT_TRUE(a && a->status == 200);
  EXPECT_EQ(s.files(), Files{"standby.png"});
  auto none = s.req("GET", "/api/standby/poster");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "404 page not found\n");
}

TEST(Standby, SizeLimitsAndShortBodies) {
  StandbyService s;
  auto png = png1200();
  // A 20 MB picture is refused by its declared length, before the body is
  // stored. (The server reads up to 256 KiB of an unread body before it
  // answers and closes, so a little more than that is sent.)
  std::string part = png + std::string(300 * 1024, 'x');
  RawConn c(s.port());
  c.send("PUT /api/standby/media HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.cookie + "Content-Length: 20000000\r\n\r\n" +
         part);
  auto a = c.read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, "that picture is too large — the maximum is 12 MB\n");
  EXPECT_EQ(s.files(), Files{});

  // Without a declared length the count decides.
  RawConn ch(s.port());
  std::string big = png + std::string(12582913 - png.size(), 'x');
  std::string req = "PUT /api/standby/media HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.cookie + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t off = 0; off < big.size(); off += 1 << 20) {
    size_t n = std::min<size_t>(1 << 20, big.size() - off);
    char len[32];
    snprintf(len, sizeof len, "%zx\r\n", n);
    req += len + big.substr(off, n) + "\r\n";
  }
  ch.send(req + "0\r\n\r\n");
  auto b = ch.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 413);
  EXPECT_EQ(b->body, "that picture is too large — the maximum is 12 MB\n");
  EXPECT_EQ(s.files(), Files{});

  struct Case {
    const char* what;
    std::string head;
    int status;
    std::string answer;
  };
  for (const auto& k : std::vector<Case>{
           {"declared beyond 1 GiB", "Content-Length: 1073741825\r\n", 413, "that video is too large — the maximum is 1 GB\n"},
           {"empty body", "Content-Length: 0\r\n", 400, "no file was sent\n"}}) {
    RawConn r(s.port());
    r.send("POST /api/standby/media HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.cookie + k.head + "\r\n" +
           (k.status == 413 ? part : ""));
    auto x = r.read();
    ASSERT_TRUE(x) << k.what;
    EXPECT_EQ(x->status, k.status) << k.what;
    EXPECT_EQ(x->body, k.answer) << k.what;
  }

  // A body that ends after 100 bytes of a PNG is taken as a picture as it is.
  auto d = s.put(png.substr(0, 100));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200) << d->body;
  EXPECT_EQ(*base::readFile(s.branding() / "standby.png"), png.substr(0, 100));

  // A client that stops sending leaves nothing behind.
  {
    RawConn r(s.port());
    r.send("PUT /api/standby/media HTTP/1.1\r\nHost: 127.0.0.1\r\n" + s.cookie + "Content-Length: 100000\r\n\r\n" +
           png.substr(0, 2000));
  }
  EXPECT_TRUE(waitUntil([&] { return s.files() == Files{"standby.png"}; }))
      << "the interrupted upload's file was left behind";
}

TEST(Standby, FreeSpaceRule) {
  auto png = png1200();
  auto n = static_cast<unsigned long long>(png.size());
  struct Case {
    const char* what;
    FsBytes space;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"just below need + 2 % of 100 GiB", {(2ull << 30) + n - 1, 100ull << 30}, 507},
           {"exactly need + reserve", {(2ull << 30) + n, 100ull << 30}, 200},
           {"small disk: reserve is 1 GiB", {(1ull << 30) + n - 1, 10ull << 30}, 507},
           {"size unknown: no rule", {0, 0}, 200}}) {
    StandbyService s(c.space);
    auto a = s.put(png);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what << ": " << a->body;
    if (c.status == 507) {
      EXPECT_EQ(a->body,
                "there is not enough free storage to safely prepare that splash — offload or delete recordings, then "
                "try again\n");
      EXPECT_EQ(s.files(), Files{});
    }
  }
  // A video needs 16 MiB + twice its length on top of the reserve.
  auto mp4 = h264Portrait();
  auto m = static_cast<unsigned long long>(mp4.size());
  StandbyService tight({(1ull << 30) + (16ull << 20) + 2 * m - 1, 10ull << 30});
  auto v = tight.put(mp4);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 507);
}

TEST(Standby, DeleteGuardsAndRefresh) {
  StandbyService s;
  // Changes need the owner; reading is open.
  auto anon = s.req("DELETE", "/api/standby/media");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  auto anonPut = s.req("PUT", "/api/standby/media", "", png1200());
  ASSERT_TRUE(anonPut);
  EXPECT_EQ(anonPut->status, 401);
  auto none = s.req("GET", "/api/standby/media");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "404 page not found\n");

  ASSERT_EQ(s.put(h264Portrait())->status, 200);
  int before = s.refreshes();
  for (int i = 0; i < 2; i++) {
    auto d = s.req("DELETE", "/api/standby/media", s.cookie);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->body, "{\"ok\":true}\n");
    EXPECT_EQ(s.files(), Files{});
    EXPECT_EQ(s.refreshes(), before + i + 1);
  }
  auto other = s.req("PATCH", "/api/standby/media", s.cookie);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 405);
  auto posterPost = s.req("POST", "/api/standby/poster", s.cookie);
  ASSERT_TRUE(posterPost);
  EXPECT_EQ(posterPost->status, 405);

  // A failed refresh is logged and does not fail the change.
  s.bin.file("fail", "");
  auto d = s.req("DELETE", "/api/standby/media", s.cookie);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200);
  EXPECT_TRUE(s.log.contains("standby: media changed, but HDMI refresh failed: exit status 1"));
}

TEST(Standby, LinksAndFoldersAreNotServed) {
  StandbyService s;
  fs::create_directories(s.branding() / "standby-poster.jpg");
  writeText(s.cfg().dataDir / "secret", "private");
  fs::create_symlink(s.cfg().dataDir / "secret", s.branding() / "standby.jpg");
  for (const char* route : {"/api/standby/media", "/api/standby/poster"}) {
    auto a = s.req("GET", route);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404) << route;
  }
  EXPECT_EQ(loadStandby(*s.app).mediaType, "");
}

// A small file that passes the transport-stream rule of the kind check but
// is a manifest naming a private recording: read as what it claims to be,
// it is no video, so it is refused and the recording is never opened.
TEST(Standby, ManifestPosingAsVideoIsRefusedAndOpensNothing) {
  StandbyService s;
  fs::create_directories(s.cfg().capturesDir());
  auto recording = s.cfg().capturesDir() / "dravel-20260701-102030-000001.mp4";
  writeText(recording, fx().file("private.mp4", lavfi("testsrc2=s=320x180", 10) + kX264));
  auto before = s.put(png1200());
  ASSERT_TRUE(before && before->status == 200);
  auto installed = *base::readFile(s.branding() / "standby.png");

  std::string manifest = manifestPointingAt(recording, "ts");
  ASSERT_LT(manifest.size(), 1024u);
  EXPECT_EQ(detectMediaKind(manifest).ext, "ts");
  auto loose = fx().dir.path / "manifest.ts";
  writeText(loose, manifest);
  ASSERT_TRUE(plainProbeFollows(loose, recording)) << "the fixture would not have leaked the recording";

  OpenWatch watch(recording);
  int refreshes = s.refreshes();
  auto a = s.put(manifest);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 422);
  EXPECT_EQ(a->body, "couldn't read that video — try exporting it again as an H.264 MP4\n");
  EXPECT_FALSE(watch.opened()) << "the upload's tools opened the private recording";
  EXPECT_EQ(s.files(), Files{"standby.png"});
  EXPECT_EQ(*base::readFile(s.branding() / "standby.png"), installed);
  EXPECT_EQ(s.refreshes(), refreshes);
}

namespace {

uint32_t crc32(std::string_view d) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : d) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}
std::string be32s(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32s(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string pngChunk(const std::string& type, const std::string& data) {
  return be32s(static_cast<uint32_t>(data.size())) + type + data + be32s(crc32(type + data));
}
// pngHeader is a PNG that declares w by h (1-bit grey) with a little
// picture data after it (or the given data); only the header matters here.
std::string pngHeader(uint32_t w, uint32_t h,
                      const std::string& data = std::string("\x78\x9c\x63\x00\x00\x00\x02\x00\x01", 9)) {
  return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", be32s(w) + be32s(h) + std::string("\x01\0\0\0\0", 5)) +
         pngChunk("IDAT", data) + pngChunk("IEND", "");
}
std::string jpegSOF(unsigned w, unsigned h) {
  return std::string("\xff\xc0\x00\x0b\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h & 0xff) +
         static_cast<char>(w >> 8) + static_cast<char>(w & 0xff) + std::string("\x01\x01\x11\x00", 4);
}
// jpegFrames is a JPEG whose header segments (frame headers among them)
// come before one scan of a little picture data.
std::string jpegFrames(const std::string& segments) {
  return std::string("\xff\xd8", 2) + segments + std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10) +
         std::string(64, '\0') + "\xff\xd9";
}
std::string jpegHeader(unsigned w, unsigned h) { return jpegFrames(jpegSOF(w, h)); }
std::string riff(const std::string& chunks) { return "RIFF" + le32s(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + chunks; }
std::string webpChunk(const std::string& fourcc, const std::string& data) {
  return fourcc + le32s(static_cast<uint32_t>(data.size())) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}
std::string vp8l(uint32_t w, uint32_t h) {
  return webpChunk("VP8L", "\x2f" + le32s((w - 1) | ((h - 1) << 14)) + std::string(8, '\0'));
}
std::string vp8x(uint32_t w, uint32_t h, char flags = 0) {
  std::string c = flags + std::string(3, '\0') + le32s(w - 1).substr(0, 3) + le32s(h - 1).substr(0, 3);
  return webpChunk("VP8X", c);
}
// strayByteJpeg: a 640 by 480 JPEG with one stray byte after its first
// segment, which decoders pass over.
std::string strayByteJpeg() {
  std::string j = fx().file("stray.jpg", lavfi("testsrc2=s=640x480", 1));
  size_t after = 4 + ((static_cast<unsigned char>(j[4]) << 8) | static_cast<unsigned char>(j[5]));
  return j.substr(0, after) + '\x42' + j.substr(after);
}
// animatedWebp: a 64 by 48 canvas whose one frame is a 16000 by 16000
// lossless picture.
std::string animatedWebp() {
  std::string frame = std::string(6, '\0') + le32s(16000 - 1).substr(0, 3) + le32s(16000 - 1).substr(0, 3) +
                      std::string(4, '\0') + vp8l(16000, 16000);
  return riff(vp8x(64, 48, 0x02) + webpChunk("ANIM", std::string(6, '\0')) + webpChunk("ANMF", frame));
}

}  // namespace

// Picture sizes come from the header; what is too large is refused before
// anything decodes it, and only a picture within the limit may fall back
// to its own bytes when the optimiser fails.
TEST(Standby, PictureSizeIsCheckedBeforeAnythingDecodes) {
  // Real encoders' headers: JPEG, PNG and the three WebP forms (lossy,
  // lossless, extended with alpha).
  auto lossless = fx().file("l.webp", lavfi("testsrc2=s=300x200", 1) + std::vector<std::string>{"-c:v", "libwebp", "-lossless", "1"});
  auto alpha = fx().file("a.webp", lavfi("testsrc2=s=320x240,format=yuva420p", 1) + std::vector<std::string>{"-c:v", "libwebp"});
  for (const auto& [what, data, ext, w, h] : std::vector<std::tuple<const char*, std::string, const char*, int, int>>{
           {"jpeg", bigJpeg(), "jpg", 3000, 2000},
           {"jpeg with a stray byte between segments", strayByteJpeg(), "jpg", 640, 480},
           {"png", png1200(), "png", 1200, 800},
           {"lossy webp", webp(), "webp", 2400, 1000},
           {"lossless webp", lossless, "webp", 300, 200},
           {"webp with alpha", alpha, "webp", 320, 240}}) {
    auto got = pictureSize(data, ext);
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->width, w) << what;
    EXPECT_EQ(got->height, h) << what;
  }

  StandbyService s;
  // The optimiser's ffmpeg stand-in notes each run and fails, as it would
  // on a picture it cannot handle.
  s.bin.script("ffmpeg", "exit 1\n");
  auto runs = [&] {
    std::istringstream calls(s.bin.calls());
    int n = 0;
    for (std::string line; std::getline(calls, line);) n += line.rfind("ffmpeg ", 0) == 0;
    return n;
  };
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string limit = "; the maximum is 16384 pixels on a side and 100 megapixels\n";
  const std::string kUnreadable =
      "couldn't read that picture's size — save it again as PNG, JPEG or WebP and try again\n";
  for (const auto& c : std::vector<Case>{
           {"20000x20000 PNG", pngHeader(20000, 20000), 422, "this picture is 20000×20000 (400 megapixels)" + limit},
           {"20000x20000 JPEG", jpegHeader(20000, 20000), 422, "this picture is 20000×20000 (400 megapixels)" + limit},
           {"16385 wide PNG", pngHeader(16385, 10), 422, "this picture is 16385×10 (0.2 megapixels)" + limit},
           {"108 megapixel PNG", pngHeader(12000, 9000), 422, "this picture is 12000×9000 (108 megapixels)" + limit},
           {"lossless WebP of 16384x16384", riff(vp8l(16384, 16384)), 422,
            "this picture is 16384×16384 (268.4 megapixels)" + limit},
           {"WebP canvas larger than its picture", riff(vp8x(20000, 100) + vp8l(100, 100)), 422,
            "this picture is 20000×100 (2 megapixels)" + limit},
           {"JPEG without a size", std::string("\xff\xd8\xff\xe0\x00\x04\x00\x00\x12\x34", 10) + std::string(64, 'x'), 422,
            kUnreadable},
           // A decoder takes the last frame header; the first told too little.
           {"JPEG with a small and a large frame header", jpegFrames(jpegSOF(64, 48) + jpegSOF(30000, 3000)), 422,
            kUnreadable},
           {"JPEG with a second frame header after its scan",
            jpegHeader(64, 48).insert(jpegHeader(64, 48).size() - 2, jpegSOF(30000, 3000)), 422, kUnreadable},
           {"animated WebP", animatedWebp(), 422, kUnreadable},
           {"WebP without a picture", riff(vp8x(64, 48)), 422, kUnreadable},
           // The megapixel figure never equals the limit it exceeds.
           {"10001x10000 PNG", pngHeader(10001, 10000), 422,
            "this picture is 10001×10000 (more than 100 megapixels)" + limit},
           {"10010x10000 PNG", pngHeader(10010, 10000), 422, "this picture is 10010×10000 (100.1 megapixels)" + limit}}) {
    int before = runs();
    auto a = s.put(c.body);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_EQ(a->body, c.answer) << c.what;
    EXPECT_EQ(runs(), before) << c.what << ": the optimiser ran";
    EXPECT_EQ(s.files(), Files{}) << c.what;
  }

  // A 48 megapixel photo is welcome: when the optimiser fails it is kept as
  // it came.
  auto photo = pngHeader(8000, 6000);
  int before = runs();
  auto a = s.put(photo);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(runs(), before + 1);
  EXPECT_EQ(s.files(), Files{"standby.png"});
  EXPECT_EQ(*base::readFile(s.branding() / "standby.png"), photo);
}

// What decoders read is what is taken: a JPEG with a stray byte between
// segments, and only the first of two pictures in one file; and what the
// optimiser puts out is sized before it is installed.
TEST(Standby, PicturesAreTakenAsDecodersReadThem) {
  StandbyService s;
  auto small = fx().file("small.jpg", lavfi("testsrc2=s=64x48", 1));
  struct Case {
    const char* what;
    std::string body;
    int width, height;
  };
  for (const auto& c : std::vector<Case>{{"stray byte between segments", strayByteJpeg(), 640, 480},
                                         {"a large picture after the first", small + bigJpeg(), 64, 48}}) {
    auto a = s.put(c.body);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, 200) << c.what << ": " << a->body;
    ASSERT_EQ(s.files(), Files{"standby.jpg"}) << c.what;
    auto stored = *base::readFile(s.branding() / "standby.jpg");
    EXPECT_EQ(base::jpegPictureEnd(stored), stored.size()) << c.what << ": more than one picture was stored";
    auto p = probe(s.branding() / "standby.jpg")["streams"][0];
    EXPECT_EQ(p["width"], c.width) << c.what;
    EXPECT_EQ(p["height"], c.height) << c.what;
  }

  // An optimiser whose picture comes out larger than 1920 on a side (the
  // header said less) installs nothing; the stored picture stays.
  auto before = *base::readFile(s.branding() / "standby.jpg");
  auto upload = png1200();  // made by the real ffmpeg, before the stand-in
  s.bin.file("out.png", pngHeader(4000, 10));
  s.bin.script("ffmpeg", "cat >/dev/null\ncat \"$DIR/out.png\"\n");  // reads the picture as ffmpeg does
  auto a = s.put(upload);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 422);
  EXPECT_EQ(a->body, "couldn't read that picture's size — save it again as PNG, JPEG or WebP and try again\n");
  EXPECT_EQ(s.files(), Files{"standby.jpg"});
  EXPECT_EQ(*base::readFile(s.branding() / "standby.jpg"), before);
}

// The logo is sized the way a standby picture is: what is too large, tells
// no size or does not decode is refused before it is stored, and the
// broadcast is not asked to take it up.
TEST(Standby, LogoIsSizedBeforeItIsTaken) {
  StandbyService s;
  int reapplied = 0;
  s.app->reapply.videoOutputs = [&] { reapplied++; };
  auto logo = [&](const std::string& body) {
    return s.req("POST", "/api/branding/logo", s.cookie + "Content-Type: image/png\r\n", body);
  };
  const std::string limit = "; the maximum is 16384 pixels on a side and 100 megapixels\n";
  const std::string unreadable =
      "couldn't read that picture's size — save it again as PNG, JPEG or WebP and try again\n";
  const std::string unreadablePixels =
      "couldn't read that logo's picture — save it again as PNG, JPEG or WebP and try again\n";
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {"20000x20000 PNG", pngHeader(20000, 20000), "this picture is 20000×20000 (400 megapixels)" + limit},
           {"16000x16000 JPEG", jpegHeader(16000, 16000), "this picture is 16000×16000 (256 megapixels)" + limit},
           {"JPEG with two frame headers", jpegFrames(jpegSOF(64, 48) + jpegSOF(30000, 3000)), unreadable},
           {"animated WebP", animatedWebp(), unreadable},
           {"PNG without a header", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'), unreadable},
           {"1000x100 PNG without its pixels", pngHeader(1000, 100), unreadablePixels},
           // A zlib header, then a block of a kind that does not exist.
           {"64x64 PNG with garbage for its pixels", pngHeader(64, 64, "\x78\x9c" + std::string(256, '\xff')),
            unreadablePixels}}) {
    auto a = logo(c.body);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, 422) << c.what;
    EXPECT_EQ(a->body, c.answer) << c.what;
    EXPECT_FALSE(fs::exists(s.cfg().logoPath())) << c.what;
    EXPECT_EQ(reapplied, 0) << c.what << ": the broadcast was asked to take it up";
  }
  auto a = logo(png1200());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(*base::readFile(s.cfg().logoPath()), png1200());
  EXPECT_EQ(reapplied, 1);

  // A logo larger than the broadcast picture on a side is fitted into 1920
  // by 1920, as a standby picture is, before it is stored and served.
  struct Fitted {
    const char* what;
    std::string body;
    const char* codec;
    int width, height;
    const char* type;
  };
  for (const auto& c : std::vector<Fitted>{
           {"9999x10000 PNG", hugePng(), "png", 1920, 1920, "image/png"},
           {"3000x2000 JPEG", bigJpeg(), "mjpeg", 1920, 1280, "image/jpeg"},
           {"2400x1000 WebP", webp(), "png", 1920, 800, "image/png"}}) {
    auto up = logo(c.body);
    ASSERT_TRUE(up) << c.what;
    EXPECT_EQ(up->status, 200) << c.what << ": " << up->body;
    auto p = probe(s.cfg().logoPath())["streams"][0];
    EXPECT_EQ(p["codec_name"], c.codec) << c.what;
    // Even sides, so an odd one may lose a pixel to rounding.
    EXPECT_NEAR(p.value("width", 0), c.width, 2) << c.what;
    EXPECT_NEAR(p.value("height", 0), c.height, 2) << c.what;
    auto got = s.req("GET", "/api/branding/logo");
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->header("content-type"), c.type) << c.what;
  }
  EXPECT_EQ(reapplied, 4);

  // One that cannot be fitted (its header promises a picture that is not
  // there) is refused, and the stored logo stays.
  auto before = *base::readFile(s.cfg().logoPath());
  a = logo(pngHeader(4000, 10));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 422);
  EXPECT_EQ(a->body,
            "couldn't scale that logo down to 1920 pixels — save it again at most 1920 pixels on a side and try "
            "again\n");
  EXPECT_EQ(*base::readFile(s.cfg().logoPath()), before);
  EXPECT_EQ(reapplied, 4);
}

// ---- HDMI -------------------------------------------------------------

struct DisplayService : Service {
  fs::path drm;
  std::string cookie;
  DisplayService() { drm = cfg().sysRoot / "class/drm"; }
  void begin() {
    start();
    cookie = owner();
  }
  json status() {
    auto a = req("GET", "/api/status", cookie);
    EXPECT_TRUE(a && a->status == 200);
    // Parsing checks the document is valid JSON (and UTF-8) as sent.
    return a ? json::parse(a->body) : json();
  }
  // waitPasses waits until the status loop has stored n more snapshots.
  void waitPasses(int n) {
    for (int i = 0; i < n; i++) {
      auto t = status()["time"];
      ASSERT_TRUE(waitUntil([&] { return status()["time"] != t; })) << "the status loop made no pass";
    }
  }
  std::string conf() const {
    auto t = base::readFile(cfg().displayConfPath());
    return t ? *t : "";
  }
};

TEST(Hdmi, StatusListsConnectorsAndConfFollowsPresets) {
  DisplayService s;
  std::string edid = display::testing::makeEDID(0x10, 0xAC, "DELL U2419H");
  auto fp = display::parseEDID(edid).fingerprint;
  display::testing::writeConnector(s.drm, "card1-HDMI-A-2", "disconnected\n", "", "");
  display::testing::writeConnector(s.drm, "card1-HDMI-A-1", "connected\n", "1920x1080\n3840x2160\n1920x1080i\n", edid);
  s.begin();
  ASSERT_TRUE(waitUntil([&] { return s.status()["displays"].size() == 2; })) << "no displays in the status";
  auto d = s.status()["displays"];
  EXPECT_EQ(d[0].dump(), R"({"connector":"HDMI-A-1","connected":true,"name":"DELL U2419H","fingerprint":")" + fp +
                             R"(","native":"1920x1080","modes":["3840x2160","1920x1080"]})");
  EXPECT_EQ(d[1].dump(), R"({"connector":"HDMI-A-2","connected":false,"name":"","fingerprint":"","native":"","modes":[]})");
  ASSERT_TRUE(waitUntil([&] { return s.conf() == "ASPECT=fit\n"; })) << "display.conf was not written";

  // Idle passes write nothing.
  struct stat before {};
  ASSERT_EQ(::stat(s.cfg().displayConfPath().c_str(), &before), 0);
  s.waitPasses(2);
  struct stat after {};
  ASSERT_EQ(::stat(s.cfg().displayConfPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A saved preset lands in the file; only the exact words count.
  for (auto [aspect, want] : std::vector<std::pair<std::string, std::string>>{
           {"crop", "crop"}, {"Fill", "fit"}, {"fill", "fill"}}) {
    auto a = s.req("POST", "/api/config", s.cookie + "Content-Type: application/json\r\n",
                   R"({"display":{"presets":{")" + fp + R"(":{"aspect":")" + aspect + R"(","name":"Desk"}}}})");
    ASSERT_TRUE(a && a->status == 200);
    EXPECT_TRUE(waitUntil([&] { return s.conf() == "ASPECT=" + want + "\n"; }))
        << "display.conf holds " << s.conf() << " after preset " << aspect;
  }
  struct stat st {};
  ASSERT_EQ(::stat(s.cfg().displayConfPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // With the monitor gone the file keeps its last content.
  display::testing::writeConnector(s.drm, "card1-HDMI-A-1", "disconnected\n", "", "");
  ASSERT_TRUE(waitUntil([&] { return !s.status()["displays"][0]["connected"].get<bool>(); }));
  writeText(s.cfg().configPath(), "{}");
  s.waitPasses(2);
  EXPECT_EQ(s.conf(), "ASPECT=fill\n");
}

TEST(Hdmi, RawEdidNameStillGivesValidJson) {
  DisplayService s;
  std::string edid = display::testing::makeEDID(0x10, 0xAC, "");
  edid[75] = '\xfc';
  edid.replace(77, 13, std::string("Mon\xff\xfe\x80\x01itor\xc3\x28!", 13));
  display::testing::writeConnector(s.drm, "card0-HDMI-A-1", "connected", "1280x720\n", edid);
  s.begin();
  ASSERT_TRUE(waitUntil([&] {
    auto a = s.req("GET", "/api/status", s.cookie);
    auto j = json::parse(a ? a->body : "", nullptr, false);
    return !j.is_discarded() && j["displays"].size() == 1 && j["displays"][0]["name"] == "Monitor(";
  })) << "the status document did not carry the cleaned name";
}

TEST(Hdmi, LoadDisplayAspect) {
  TempRoot root;
  auto cfg = base::Config::underRoot(root.path);
  struct Case {
    const char* what;
    std::string file, fp, want;
  };
  for (const auto& c : std::vector<Case>{
           {"no file", "", "DEL-1", "fit"},
           {"not JSON", "{", "DEL-1", "fit"},
           {"preset", R"({"display":{"presets":{"DEL-1":{"aspect":"crop"}}}})", "DEL-1", "crop"},
           {"other monitor", R"({"display":{"presets":{"DEL-1":{"aspect":"crop"}}}})", "DEL-2", "fit"},
           {"capital letter", R"({"display":{"presets":{"DEL-1":{"aspect":"Fill"}}}})", "DEL-1", "fit"},
           {"no fingerprint", R"({"display":{"presets":{"":{"aspect":"fill"}}}})", "", "fill"},
           {"presets not an object", R"({"display":{"presets":[1]}})", "DEL-1", "fit"}}) {
    if (c.file.empty()) std::filesystem::remove(cfg.configPath());
    else writeText(cfg.configPath(), c.file);
    EXPECT_EQ(loadDisplayAspect(cfg, c.fp), c.want) << c.what;
  }
}

}  // namespace
