// The encoder's settings, arithmetic and argument lists, and its manager
// driven through a stand-in ffmpeg.
#include "base/testing.h"
#include "broadcast/broadcast.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using broadcast::Settings;

namespace {

using base::testing::TempDir;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = base::testing::kPatience) {
  return base::testing::eventually(f, limit);
}

// Builds settings with only the configured size, aspect and probed source size set; every other
// field keeps its zero default, so Enabled is false unless a test sets it.
Settings sized(int w, int h, std::string aspect = "", int sw = 0, int sh = 0) {
  Settings s;
  s.Width = w;
  s.Height = h;
  s.Aspect = std::move(aspect);
  s.SourceW = sw;
  s.SourceH = sh;
  return s;
}

using base::testing::VideoServer;

// The stand-in ffmpeg first on PATH; it notes each start in a log file.
struct StubFfmpeg {
  // The directory and the log path are initialised before the constructor body runs, so STUB_LOG
  // can point into the directory at once.
  TempDir dir;
  fs::path log = dir.path / "starts.log";
  // Keeps the PATH in force before construction so the destructor can put it back.
  std::string oldPath = getenv("PATH");
  // once: every start after the first waits silently.
  explicit StubFfmpeg(const char* mode, bool once = false) {
    // Prepends the test-data directory so the ffmpeg found there runs instead of any installed
    // one; STUB_LOG and STUB_MODE are read from the environment it inherits.
    setenv("PATH", (std::string(BROADCAST_TESTDATA) + ":" + oldPath).c_str(), 1);
    setenv("STUB_LOG", log.c_str(), 1);
    setenv("STUB_MODE", mode, 1);
    if (once) setenv("STUB_ONCE", "1", 1);
  }
  // Only PATH and STUB_ONCE are undone; STUB_LOG and STUB_MODE stay set until the next StubFfmpeg
  // overwrites them, which matters because STUB_ONCE would otherwise leak into a later test.
  ~StubFfmpeg() {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("STUB_ONCE");
  }
  // Each logged start is one line whose first space-separated field is a time in seconds; the
  // back-off test subtracts these values.
  std::vector<double> starts() const {
    std::vector<double> out;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) out.push_back(std::stod(line.substr(0, line.find(' '))));
    return out;
  }
};

}  // namespace

// Any of x, X, * or the UTF-8 multiplication sign separates the numbers, with spaces allowed; a
// missing, zero or non-numeric side gives 1920 x 1080. The last case expects the first x-separated
// digit pair to be found inside surrounding x's.
TEST(Broadcast, ParseRes) {
  struct Case {
    const char* text;
    int w, h;
  } cases[] = {
      {"1280 x 720", 1280, 720},     {"1920\xC3\x97" "1080", 1920, 1080}, {"640X360", 640, 360},
      {"800*600", 800, 600},         {"1280x", 1920, 1080},               {"1280", 1920, 1080},
      {"", 1920, 1080},              {"0x720", 1920, 1080},               {"abcx720", 1920, 1080},
      {"xx1024xx576x", 1024, 576},
  };
  for (const auto& c : cases) {
    auto [w, h] = broadcast::parseRes(c.text);
    EXPECT_EQ(w, c.w) << c.text;
    EXPECT_EQ(h, c.h) << c.text;
  }
}

// Worked canvases: "4:3" at height 1080 gives 1080 * 4 / 3 = 1440 wide; "Match" with a 1440 x 1080
// source keeps 4:3 at the configured height 720, so 960 x 720; an empty aspect shrinks 1920 x 1080
// to a 1280 x 720 source; 2560 x 1440 is capped to 1920 x 1080; 3000 x 1000 scales to width 1920,
// 1000 * 1920 / 3000 = 640 high; 641 x 361 rounds down to even 640 x 360.
TEST(Broadcast, CanvasAndBitrate) {
  struct Case {
    Settings s;
    int w, h;
  } canvases[] = {
      {sized(1920, 1080, "4:3"), 1440, 1080},
      {sized(1280, 720, "Match", 1440, 1080), 960, 720},
      {sized(1920, 1080, "", 1280, 720), 1280, 720},
      {sized(2560, 1440), 1920, 1080},
      {sized(0, 0), 1920, 1080},
      {sized(1080, 1080, "16:9"), 1920, 1080},
      {sized(3000, 1000), 1920, 640},
      {sized(641, 361), 640, 360},
  };
  for (const auto& c : canvases) {
    auto [w, h] = c.s.canvas();
    EXPECT_EQ(w, c.w) << c.s.Width << "x" << c.s.Height << " " << c.s.Aspect;
    EXPECT_EQ(h, c.h) << c.s.Width << "x" << c.s.Height << " " << c.s.Aspect;
  }

  // The recommended rate is 6 Mbit/s at 720p and 12 at 1080p. A configured rate above it is capped
  // back to it unless uncapped, and uncapped still stops at 30; a lower rate such as 4 is kept,
  // and 0 or a negative rate uses the recommended one.
  struct Rate {
    int w, h, bitrate;
    bool uncapped;
    int want;
  } rates[] = {
      {1280, 720, 0, false, 6}, {1280, 720, 20, false, 6}, {1280, 720, 20, true, 20}, {1280, 720, 50, true, 30},
      {1920, 1080, 0, false, 12}, {1920, 1080, 4, false, 4}, {1920, 1080, -3, true, 12},
  };
  for (const auto& r : rates) {
    auto s = sized(r.w, r.h);
    s.Bitrate = r.bitrate;
    s.Uncapped = r.uncapped;
    EXPECT_EQ(s.bitrate(), r.want) << r.w << "x" << r.h << " " << r.bitrate << " " << r.uncapped;
  }
}

// The expected strings show the mapping: brightness divides by 200 (50 gives 0.250, -100 gives
// -0.500), contrast and saturation are 1 + v / 100 (-100 gives 0, 100 gives 2), printed to three
// decimals.
TEST(Broadcast, GradeFilterAndPositions) {
  EXPECT_EQ((broadcast::Grade{}).filter(), "");
  EXPECT_EQ((broadcast::Grade{50, 0, -100}).filter(), "eq=brightness=0.250:contrast=1.000:saturation=0.000");
  EXPECT_EQ((broadcast::Grade{-100, -100, 100}).filter(), "eq=brightness=-0.500:contrast=0.000:saturation=2.000");
  broadcast::Overlay ov;
  ov.LowerThird = true;
  // A lower third counts only when it has text, so the flag alone does not make the overlay show
  // something.
  EXPECT_FALSE(ov.showsSomething());  // a name bar without text shows nothing
  ov.LowerText = "Ace";
  EXPECT_TRUE(ov.showsSomething());
  EXPECT_TRUE((broadcast::Overlay{"/logo.png", "tl", 80, 12, false, "", false}).showsSomething());
  // Corners place the logo m pixels in from the named edges; an unknown corner name falls back to
  // the top-left form.
  EXPECT_EQ(broadcast::overlayXY("tr", 12), "main_w-overlay_w-12:12");
  EXPECT_EQ(broadcast::overlayXY("bl", 12), "12:main_h-overlay_h-12");
  EXPECT_EQ(broadcast::overlayXY("middle", 12), "12:12");
}

// Only text matching a known failure gets a sentence; a decoder complaint like the h264 line maps
// to "", so the caller must choose its own words.
TEST(Broadcast, HumanErrors) {
  EXPECT_EQ(broadcast::humanError(""), "");
  EXPECT_EQ(broadcast::humanError("[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found"),
            "No picture is arriving from the goggles yet, so there is nothing to broadcast.");
  EXPECT_EQ(broadcast::humanError("rtsp://127.0.0.1:8554/dravel: Connection refused"),
            "The Vevaruri's own video server is not answering \u2014 it may still be starting up.");
  EXPECT_EQ(broadcast::humanError("Error initializing output stream 0:0 -- Error while opening encoder for output"),
            "The hardware encoder refused this picture size or bitrate. Try a smaller resolution.");
  EXPECT_EQ(broadcast::humanError("[h264 @ 0x55d0] decode_slice_header error"), "");
  // The user and password between the scheme and @ are masked, while an @ in the path or in plain
  // words after the address is left as it is.
  EXPECT_EQ(broadcast::hideSecrets("rtsp://user:pw@127.0.0.1:8554/dravel: 401 Unauthorized"),
            "rtsp://****@127.0.0.1:8554/dravel: 401 Unauthorized");
  EXPECT_EQ(broadcast::hideSecrets("rtsp://127.0.0.1:8554/a@b and x@y"), "rtsp://127.0.0.1:8554/a@b and x@y");
}

// Covers defaults, clamping, rounding, fallbacks, the logo existence check and every way bad input
// switches the broadcast off.
TEST(Broadcast, LoadBroadcast) {
  TempDir dir;
  auto logo = dir.path / "logo.png";
  using json = broadcast::json;

  // An empty config still yields the default size 1920 x 1080 and logo defaults: corner tl,
  // opacity 80, size 12; no logo is used because the file does not exist yet.
  auto d = broadcast::loadBroadcast(json::object(), logo);
  EXPECT_FALSE(d.Enabled);
  EXPECT_EQ(d.Width, 1920);
  EXPECT_EQ(d.Height, 1080);
  EXPECT_EQ(d.Overlay.Corner, "tl");
  EXPECT_EQ(d.Overlay.Opacity, 80);
  EXPECT_EQ(d.Overlay.Size, 12);
  EXPECT_EQ(d.Overlay.LogoPath, "");

  { std::ofstream(logo) << "png"; }
  auto cfg = json::parse(R"({
    "output": {"broadcast": true, "aspect": "4:3", "fit": "Crop", "resolution": "1280 x 720", "bitrate": 7.9,
               "uncappedBitrate": true, "other": [1]},
    "branding": {"corner": "", "opacity": 0, "size": 0.5, "lowerThird": true, "timecode": true,
                 "pilotId": "", "name": "Sky Team"},
    "visitor": {"picture": {"brightness": 150, "contrast": -20, "saturation": -300}}
  })");
  // The third argument only records the probed source; it does not come from the config.
  auto s = broadcast::loadBroadcast(cfg, logo, {1280, 720});
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Aspect, "4:3");
  EXPECT_EQ(s.Fit, "Crop");
  EXPECT_EQ(s.Width, 1280);
  EXPECT_EQ(s.Height, 720);
  // A fractional bitrate is truncated, 7.9 becoming 7, not rounded.
  EXPECT_EQ(s.Bitrate, 7);
  EXPECT_TRUE(s.Uncapped);
  // An empty corner falls back to tl and a size of 0.5 to the default 12, while an opacity of 0 is
  // kept as given.
  EXPECT_EQ(s.Overlay.Corner, "tl");
  EXPECT_EQ(s.Overlay.Opacity, 0);
  EXPECT_EQ(s.Overlay.Size, 12);
  // pilotId is empty here, so the lower third takes the team name; the next check shows a
  // non-empty pilotId wins over the name.
  EXPECT_EQ(s.Overlay.LowerText, "Sky Team");
  EXPECT_EQ(s.Overlay.LogoPath, logo.string());
  // Out-of-range picture values are clamped to -100 ... 100: brightness 150 becomes 100 and
  // saturation -300 becomes -100.
  EXPECT_EQ(s.Grade, (broadcast::Grade{100, -20, -100}));
  EXPECT_EQ(s.SourceW, 1280);
  EXPECT_FALSE(s.AutoStarted);
  cfg["branding"]["pilotId"] = "ACE-1";
  EXPECT_EQ(broadcast::loadBroadcast(cfg, logo).Overlay.LowerText, "ACE-1");

  // A directory where the logo would be is no logo.
  fs::remove(logo);
  // The logo path now exists as a directory, which loadBroadcast must treat as no logo.
  fs::create_directory(logo);
  EXPECT_EQ(broadcast::loadBroadcast(cfg, logo).Overlay.LogoPath, "");

  // A key of the wrong type, or a file that is not JSON, switches it off.
  for (auto bad : {R"({"output": {"broadcast": "yes"}})", R"({"output": {"broadcast": true, "bitrate": "6"}})",
                   R"({"output": {"broadcast": true}, "visitor": {"picture": {"contrast": 1.5}}})",
                   R"({"output": {"broadcast": true}, "branding": []})"}) {
    // Each bad document has one wrong JSON type: a string for a bool or number, a float for an
    // integer contrast, or an array where an object belongs; any one gives the all-default
    // Settings, not a partial result.
    EXPECT_EQ(broadcast::loadBroadcast(json::parse(bad), logo), Settings{}) << bad;
  }
  (void)base::writeFileDurable(dir.path / "config.json", "{not json", 0644);
  // The path overload maps unparsable and missing files to the same switched-off settings, and
  // reads a valid file as the JSON overload would.
  EXPECT_EQ(broadcast::loadBroadcast(dir.path / "config.json", logo), Settings{});
  EXPECT_EQ(broadcast::loadBroadcast(dir.path / "missing.json", logo), Settings{});
  (void)base::writeFileDurable(dir.path / "config.json", R"({"output": {"broadcast": true}})", 0644);
  EXPECT_TRUE(broadcast::loadBroadcast(dir.path / "config.json", logo).Enabled);
}

// Small pictures' headers, as the encoder reads them to size a logo.
std::string be32s(uint32_t v) {
  // Four bytes of v, most significant first, as the PNG header stores sizes; le32s is the same in
  // the reverse order, as WebP stores them.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string le32s(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Builds only enough header for the encoder to read a size from; the image data that follows is
// zero bytes.
std::string pngLogo(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32s(w) + be32s(h) + std::string("\x08\x06\0\0\0", 5) +
         std::string(4, '\0');
}
std::string jpegSOF(unsigned w, unsigned h) {
  return std::string("\xff\xc0\x00\x0b\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h & 0xff) +
         static_cast<char>(w >> 8) + static_cast<char>(w & 0xff) + std::string("\x01\x01\x11\x00", 4);
}
// The optional extra bytes go after the first frame header, which lets a test put in a second
// frame header with another size.
std::string jpegLogo(unsigned w, unsigned h, const std::string& more = "") {
  return std::string("\xff\xd8", 2) + jpegSOF(w, h) + more +
         std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10) + std::string(16, '\0') + "\xff\xd9";
}
std::string webpLogo(uint32_t w, uint32_t h, const std::string& before = "") {
  // The RIFF length written is 4 for "WEBP" plus the chunks, counted after the optional leading
  // chunks are added.
  std::string chunks = before + "VP8L" + le32s(13) + "\x2f" + le32s((w - 1) | ((h - 1) << 14)) + std::string(8, '\0') + '\0';
  return "RIFF" + le32s(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}

// A logo ffmpeg must not decode (larger than a picture may be, or telling
// no size it keeps to) is left out with a log line; the broadcast goes on
// with everything else.
TEST(Broadcast, LogoOverTheLimitIsLeftOut) {
  // Each case writes one logo file and checks both the argument list and the single log line that
  // explains a refusal.
  TempDir dir;
  base::CapturedLog log;
  // Options built under a temporary root, so the lower-third file and fonts paths come from that
  // directory and the fixed font defaults.
  auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
  opts.logf = log.logger();
  broadcast::Manager m(broadcast::Encoder::hardware(), opts);
  auto s = sized(1280, 720);
  // The timecode is on so a graph with drawtext remains even when the logo is dropped, which shows
  // the rest of the overlay survives.
  s.Overlay = {(dir.path / "logo.png").string(), "tl", 80, 12, false, "", true};
  const std::string animated =
      "VP8X" + le32s(10) + std::string("\x02\0\0\0\x3f\0\0\x2f\0\0", 10) + "ANIM" + le32s(6) + std::string(6, '\0');
  struct Case {
    const char* what;
    std::string logo;
    std::string why;  // "" when the logo is used
  };
  // Limits as the expected reasons state them: more than 16384 pixels on a side or more than 100
  // megapixels, a size that cannot be read unambiguously, or a file over 5 MB; 5 << 20 zero bytes
  // push the otherwise valid PNG past that size.
  for (const auto& c : std::vector<Case>{
           {"20000x20000 PNG", pngLogo(20000, 20000),
            "this picture is 20000×20000 (400 megapixels); the maximum is 16384 pixels on a side and 100 megapixels"},
           {"16000x16000 JPEG", jpegLogo(16000, 16000),
            "this picture is 16000×16000 (256 megapixels); the maximum is 16384 pixels on a side and 100 megapixels"},
           {"JPEG with two frame headers", jpegLogo(64, 48, jpegSOF(30000, 3000)), "its picture size cannot be read"},
           {"animated WebP", webpLogo(16000, 16000, animated), "its picture size cannot be read"},
           {"not a picture", "GIF89a", "its picture size cannot be read"},
           {"larger than an upload may be", pngLogo(64, 48) + std::string(5 << 20, '\0'), "it is larger than 5 MB"},
           {"64x48 PNG", pngLogo(64, 48), ""},
           {"64x48 JPEG", jpegLogo(64, 48), ""}}) {
    ASSERT_TRUE(base::writeFileDurable(s.Overlay.LogoPath, c.logo, 0644).ok());
    // Remembers the log length so exactly one new line can be required for a refused logo and none
    // for a used one.
    size_t before = log.lines().size();
    auto args = m.args(s);
    // A used logo appears as its own path argument after "-i"; absence of the path means it was
    // left out.
    bool used = std::find(args.begin(), args.end(), s.Overlay.LogoPath) != args.end();
    EXPECT_EQ(used, c.why.empty()) << c.what;
    auto lines = log.lines();
    if (c.why.empty()) {
      EXPECT_EQ(lines.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1) << c.what;
    EXPECT_EQ(lines.back(), "broadcast: the logo is left out \u2014 " + c.why) << c.what;
    // The rest of the picture stays: the timecode is still drawn.
    auto graph = std::find(args.begin(), args.end(), "-filter_complex");
    ASSERT_NE(graph, args.end()) << c.what;
    EXPECT_NE(graph[1].find("drawtext"), std::string::npos) << c.what;
    // "[1:v]" would be the logo input's stream; its absence shows the graph no longer refers to a
    // second input.
    EXPECT_EQ(graph[1].find("[1:v]"), std::string::npos) << c.what;
  }
}

// The release encoder's argument lists, written out whole.
TEST(Broadcast, ReleaseArgumentLists) {
  TempDir dir;
  auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
  opts.source = "rtsp://127.0.0.1:8554/dravel";
  opts.dest = "rtsp://127.0.0.1:8554/broadcast";
  broadcast::Manager m(broadcast::Encoder::hardware(), opts);
  // Every list starts the same way: no stdin, warnings only, progress stats for the manager to
  // watch, and the source over RTSP on TCP.
  const std::vector<std::string> head = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-stats",
                                         "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:8554/dravel"};
  // Every list ends the same way: the hardware encoder, the bitrate in megabits, a keyframe every
  // 60 frames, and RTSP output over TCP to dest.
  auto tail = [](const char* rate) {
    return std::vector<std::string>{"-c:v", "h264_v4l2m2m", "-b:v", rate, "-g", "60", "-f", "rtsp",
                                    "-rtsp_transport", "tcp", "rtsp://127.0.0.1:8554/broadcast"};
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b, const std::vector<std::string>& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };

  // Plain: no logo, a lower third without text, no timecode.
  auto plain = sized(1280, 720);
  // The lower-third flag without text adds no filter and writes no lower.txt, so a single -vf
  // chain is enough.
  plain.Overlay.LowerThird = true;
  EXPECT_EQ(m.args(plain),
            join(head,
                 {"-vf", "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2:"
                         "color=black,format=yuv420p"},
                 tail("6M")));
  EXPECT_FALSE(fs::exists(opts.stateDir / "lower.txt"));

  // Everything: grade, logo bottom right, lower third and timecode.
  auto full = sized(1920, 1080);
  full.Fit = "Crop";
  full.Grade = {50, 0, -100};
  // Opacity 150 is clamped, giving aa=1.00. Size 1 still gives a 38-pixel logo on the 1920 canvas,
  // and the margin there is 48. The lower-third font is 49, the timecode's 36.
  full.Overlay = {"/x/logo.png", "br", 150, 1, true, "Ace 100%", true};
  // The lower third is drawn from this file with reload=1 and expansion=none, so a text change
  // needs no restart and a % in the name is not expanded.
  auto lower = (opts.stateDir / "lower.txt").string();
  std::string graph =
      "[0:v]scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,"
      "eq=brightness=0.250:contrast=1.000:saturation=0.000[bg]"
      ";[1:v]scale=38:-1:flags=lanczos,format=rgba,colorchannelmixer=aa=1.00[lg]"
      ";[bg][lg]overlay=main_w-overlay_w-48:main_h-overlay_h-48:eof_action=repeat[o]"
      ";[o]drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:textfile=" +
      lower +
      ":reload=1:expansion=none:fontcolor=white:fontsize=49:box=1:boxcolor=black@0.45:boxborderw=16:x=48:y=h-th-48[lt]"
      ";[lt]drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:text='%{pts\\:hms}':"
      "fontcolor=white:fontsize=36:box=1:boxcolor=black@0.45:boxborderw=10:x=w-tw-48:y=48[tc]"
      ";[tc]format=yuv420p[v]";
  // The logo is read only as the picture its first bytes show, from its
  // file alone.
  full.Overlay.LogoPath = (dir.path / "logo.png").string();
  ASSERT_TRUE(base::writeFileDurable(full.Overlay.LogoPath, pngLogo(64, 48), 0644).ok());
  auto withLogo = head;
  // The logo's demuxer is chosen from its first bytes, not its name, and only file and pipe
  // protocols are allowed for that input.
  withLogo.insert(withLogo.end(), {"-protocol_whitelist", "file,pipe", "-f", "png_pipe", "-i", full.Overlay.LogoPath});
  EXPECT_EQ(m.args(full), join(withLogo, {"-filter_complex", graph, "-map", "[v]"}, tail("12M")));
  // The same path without an extension is read three times with different contents; the demuxer
  // follows the bytes each time.
  for (const auto& [magic, demuxer] : std::vector<std::pair<std::string, std::string>>{
           {jpegLogo(64, 48), "jpeg_pipe"}, {webpLogo(64, 48), "webp_pipe"}, {pngLogo(64, 48), "png_pipe"}}) {
    auto picture = full;
    picture.Overlay.LogoPath = (dir.path / "logo").string();
    ASSERT_TRUE(base::writeFileDurable(picture.Overlay.LogoPath, magic, 0644).ok());
    auto args = m.args(picture);
    auto at = std::find(args.begin(), args.end(), picture.Overlay.LogoPath);
    ASSERT_NE(at, args.end());
    // The five arguments before the path are its whitelist and demuxer, checked as a block so
    // their order is fixed.
    EXPECT_EQ(std::vector<std::string>(at - 5, at + 1),
              (std::vector<std::string>{"-protocol_whitelist", "file,pipe", "-f", demuxer, "-i", picture.Overlay.LogoPath}))
        << demuxer;
  }
  auto text = base::readFile(lower);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "Ace 100%");
  struct stat st {};
  ASSERT_EQ(::stat(lower.c_str(), &st), 0);
  // args writes lower.txt with mode 0644, the value checked here.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Timecode alone on a small canvas: the margin and sizes hit their floors.
  auto tc = sized(320, 240);
  tc.Overlay.Timecode = true;
  // On a 320 x 240 canvas the margin and the timecode font both come out at 12, the least they may
  // be, and a single drawtext feeds the final format step.
  EXPECT_EQ(m.args(tc),
            join(head,
                 {"-filter_complex",
                  "[0:v]scale=320:240:force_original_aspect_ratio=decrease,pad=320:240:(ow-iw)/2:(oh-ih)/2:"
                  "color=black[bg];[bg]drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf:"
                  "text='%{pts\\:hms}':fontcolor=white:fontsize=12:box=1:boxcolor=black@0.45:boxborderw=10:"
                  "x=w-tw-12:y=12[tc];[tc]format=yuv420p[v]",
                  "-map", "[v]"},
                 tail("6M")));

  // The development encoder only swaps the encoder and its tuning.
  broadcast::Manager dev(broadcast::Encoder::software(), opts);
  // The software encoder changes only what follows "-c:v": its name and tuning options, placed
  // before the same "-b:v".
  auto devArgs = dev.args(plain);
  auto it = std::find(devArgs.begin(), devArgs.end(), "-c:v");
  ASSERT_NE(it, devArgs.end());
  EXPECT_EQ(std::vector<std::string>(it, it + 8), (std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast",
                                                                            "-tune", "zerolatency", "-b:v", "6M"}));
}

// Differences that leave the encoded picture unchanged must compare equal here even though
// operator== would call the settings different.
TEST(Broadcast, SameOutput) {
  auto a = sized(1280, 720);
  auto b = a;
  b.SourceW = 1920;
  b.SourceH = 1080;
  b.AutoStarted = true;
  // Without Uncapped the configured 20 is capped to 6, so the rate in use is unchanged and only
  // the uncapped case below differs.
  b.Bitrate = 20;  // capped back to the recommended 6
  EXPECT_TRUE(b.sameOutput(a));
  b.Uncapped = true;  // now 20
  EXPECT_FALSE(b.sameOutput(a));
  auto c = a;
  c.Overlay.Corner = "br";
  EXPECT_FALSE(c.sameOutput(a));
  auto d = a;
  // A 1920 x 480 source is smaller than the configured 1280 x 720, so the canvas shrinks and the
  // output differs.
  d.SourceH = 480;  // the canvas shrinks to the source
  EXPECT_FALSE(d.sameOutput(a));
}

// Walks the manager through a first start, a reconcile that must not restart, one that must, and
// switching off.
TEST(Broadcast, ManagerStatesRestartsAndLog) {
  StubFfmpeg stub("run");
  TempDir dir;
  base::CapturedLog log;
  auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
  opts.logf = log.logger();
  broadcast::Manager m(broadcast::Encoder::hardware(), opts);
  // Before any Reconcile the state is the empty string, not "idle".
  EXPECT_EQ(m.Status().state, "");

  auto s = broadcast::loadBroadcast(broadcast::json::parse(R"({"output": {"broadcast": true, "resolution": "1280×720"}})"), "");
  m.Reconcile(s);
  ASSERT_TRUE(eventually([&] { return m.Status().state == "live"; }));
  auto st = m.Status();
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.autoStarted);
  EXPECT_EQ(st.width, 1280);
  EXPECT_EQ(st.bitrate, 6);
  EXPECT_EQ(stub.starts().size(), 1u);
  EXPECT_TRUE(log.contains("broadcast: live"));

  // The resolution written with an x, the auto-start mark and the source
  // size restart nothing.
  s.Width = 1280;
  // Parsed from "1280x720" rather than "1280×720", yet the same size, so with only the auto-start
  // mark and source size changed there is no new start.
  auto same = broadcast::loadBroadcast(broadcast::json::parse(R"({"output": {"broadcast": true, "resolution": "1280x720"}})"), "");
  same.AutoStarted = true;
  same.SourceW = 1280;
  same.SourceH = 720;
  m.Reconcile(same);
  EXPECT_TRUE(m.Status().autoStarted);
  // Gives any unintended restart time to reach the start log before the count is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stub.starts().size(), 1u);
  EXPECT_EQ(m.Status().state, "live");

  // A corner change restarts the encoder with restarts 0.
  same.Overlay.Corner = "br";
  m.Reconcile(same);
  // Reconcile sets "connecting" before returning when the output changes, so the state is checked
  // without waiting.
  EXPECT_EQ(m.Status().state, "connecting");
  ASSERT_TRUE(eventually([&] { return stub.starts().size() == 2 && m.Status().state == "live"; }));
  // A restart caused by new settings is not counted; restarts counts only runs that ended by
  // themselves.
  EXPECT_EQ(m.Status().restarts, 0);

  // Off: idle at once.
  same.Enabled = false;
  m.Reconcile(same);
  // Switching off reports "idle" at once, since Reconcile never waits for the cancelled encoder;
  // the canvas width stays from the last settings.
  EXPECT_EQ(m.Status().state, "idle");
  EXPECT_FALSE(m.Status().enabled);
  EXPECT_EQ(m.Status().width, 1280);
}

// Every run fails, so the back-off is measured from the logged start times: about 1 s before the
// second start and at least about 2 s before the third.
TEST(Broadcast, FailingRunsBackOffAndSaySoPlainly) {
  StubFfmpeg stub("fail");
  TempDir dir;
  base::CapturedLog log;
  auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
  opts.logf = log.logger();
  broadcast::Manager m(broadcast::Encoder::hardware(), opts);
  auto s = sized(1280, 720);
  s.Enabled = true;
  m.Reconcile(s);
  // The third run has started and failed too: between runs the state is
  // "error" (while a run starts it reads "connecting").
  ASSERT_TRUE(eventually([&] { return stub.starts().size() >= 3 && m.Status().state == "error"; }))
      << "awaited three failed runs; state " << m.Status().state;
  auto st = m.Status();
  EXPECT_EQ(st.lastErr, "No picture is arriving from the goggles yet, so there is nothing to broadcast.");
  // Three failed starts give at least two counted restarts, the first start not being a restart.
  EXPECT_GE(st.restarts, 2);
  auto t = stub.starts();
  EXPECT_GE(t[1] - t[0], 0.9);
  EXPECT_LT(t[1] - t[0], 1.9);
  EXPECT_GE(t[2] - t[1], 1.9);
  // The raw ffmpeg line goes only to the log under "exited"; the status and the "error" line carry
  // the human sentence.
  EXPECT_TRUE(log.contains("broadcast: exited \u2014 [rtsp @ 0x1] method DESCRIBE failed: 404 Not Found"));
  EXPECT_TRUE(log.contains("broadcast: error \u2014 No picture is arriving"));
}

// Every "error" is told in the service's words, never as ffmpeg's line,
// which goes to the log: a run killed by a signal, or failing with nothing
// said of either end, stopped for a reason of its own unless the media
// server says the pilot feed has no publisher; and the feed is named only
// while the video server serving it takes connections. The reason stays
// beside "connecting" while the next run starts.
TEST(Broadcast, RunEndsAreToldInTheServicesWords) {
  // The sentence for a video server that refuses connections, taken from humanError so the case
  // table needs no copy of it.
  const std::string serverGone = broadcast::humanError("Connection refused");
  struct Case {
    const char* mode;
    std::optional<bool> published;
    std::string lastErr;
    bool serverUp = true;  // the video server at the source's address takes connections
  } cases[] = {
      {"killed", false, broadcast::kEncoderStopped},
      {"killed", false, broadcast::kEncoderStopped, false},
      {"garble", true, broadcast::kEncoderStopped},
      {"garble", std::nullopt, broadcast::kEncoderStopped},
      {"garble", false, base::kPilotFeedWords.ended},
      {"garble", false, serverGone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, published {}, server {}", c.mode,
                             c.published ? *c.published ? "yes" : "no" : "unknown", c.serverUp ? "up" : "gone"));
    // With once set, only the first start follows the mode; later starts wait silently, so the
    // second run stays "connecting" for the check below.
    StubFfmpeg stub(c.mode, true);
    TempDir dir;
    base::CapturedLog log;
    // A listener at the source's address that either takes or refuses connections, deciding
    // whether the feed or the server is blamed.
    VideoServer server(c.serverUp);
    ASSERT_GT(server.port, 0);
    auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
    opts.source = fmt::format("rtsp://127.0.0.1:{}/dravel", server.port);
    opts.logf = log.logger();
    // An unset published value stands for a media server that cannot be asked, so the manager
    // knows nothing of the publisher.
    opts.sourceSeen = [&c]() -> std::optional<base::FeedSeen> {
      if (!c.published) return std::nullopt;
      return base::FeedSeen{*c.published, 0};
    };
    broadcast::Manager m(broadcast::Encoder::hardware(), opts);
    auto s = sized(1280, 720);
    s.Enabled = true;
    m.Reconcile(s);
    // Waits for the first failed run's error line, which is logged before the next start.
    ASSERT_TRUE(eventually([&] { return log.contains("broadcast: error \u2014 "); })) << "awaited a failed run";
    EXPECT_TRUE(log.contains("broadcast: error \u2014 " + c.lastErr));
    EXPECT_TRUE(log.contains("broadcast: exited \u2014 [h264 @ 0x55d0] decode_slice_header error"));
    // The next run is starting (and stays so): its reason is still shown.
    ASSERT_TRUE(eventually([&] { return stub.starts().size() == 2 && m.Status().state == "connecting"; }))
        << "awaited the second run connecting; state " << m.Status().state;
    EXPECT_EQ(m.Status().lastErr, c.lastErr);
  }
}

TEST(Broadcast, WaitsForTheFeedAndReportsAStall) {
  StubFfmpeg stub("once");
  TempDir dir;
  base::FakeClock clock;
  // The feed starts absent, so the manager must wait without starting ffmpeg until it turns true.
  std::atomic<bool> feed{false};
  auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
  opts.clock = &clock;
  opts.sourceLive = [&] { return feed.load(); };
  broadcast::Manager m(broadcast::Encoder::hardware(), opts);
  auto s = sized(1280, 720);
  s.Enabled = true;
  m.Reconcile(s);
  ASSERT_TRUE(eventually([&] { return m.Status().state == "waiting"; }));
  // Gives a wrongly started ffmpeg time to log before checking that none ran.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(stub.starts().empty());
  feed = true;
  ASSERT_TRUE(eventually([&] { return m.Status().state == "live"; }));
  // The fake clock passes 11 s at once, beyond the 10 s stallAfter, so the status reads "error"
  // without a real wait; no restart is due until 30 s.
  clock.advance(11s);
  auto st = m.Status();
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.lastErr, broadcast::kStoppedProducing);
}

// A stall is the encoder's unless the media server receives nothing for
// the pilot feed: then the feed is named, and while its publisher stays
// the encoder is not restarted for it (a new one would wait the same).
TEST(Broadcast, StallIsTheFeedsWhenTheFeedDeliversNothing) {
  struct Case {
    const char* name;
    bool delivering;
    std::string lastErr;
  } cases[] = {
      {"feed delivering", true, broadcast::kStoppedProducing},
      {"feed silent, its publisher kept", false, base::kPilotFeedWords.silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubFfmpeg stub("once");
    TempDir dir;
    base::FakeClock clock;
    base::CapturedLog log;
    std::atomic<int> asked{0};
    // The byte count starts non-zero; when delivering, each ask adds 200000, so consecutive
    // answers differ and the feed counts as sending.
    std::atomic<uint64_t> received{1'000'000};
    auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
    opts.clock = &clock;
    opts.logf = log.logger();
    opts.sourceSeen = [&] {
      if (c.delivering) received += 200'000;
      ++asked;
      return std::optional<base::FeedSeen>(base::FeedSeen{true, received});
    };
    broadcast::Manager m(broadcast::Encoder::hardware(), opts);
    auto s = sized(1280, 720);
    s.Enabled = true;
    m.Reconcile(s);
    ASSERT_TRUE(eventually([&] { return m.Status().state == "live"; }));
    // The encoder quiet from here; the media server is asked as time goes.
    auto passes = [&](std::chrono::seconds d) {
      int before = asked;
      clock.advance(d);
      return eventually([&] { return asked > before; });
    };
    // The clock goes to 2, 8, 12, 31 and 32 s in all: 12 s is past the 10 s stall limit, 31 s past
    // the 30 s stop limit.
    ASSERT_TRUE(passes(2s)) << "awaited the feed asked after 2 s";
    ASSERT_TRUE(passes(6s)) << "awaited the feed asked after 8 s";
    ASSERT_TRUE(passes(4s)) << "awaited the feed asked after 12 s";
    auto st = m.Status();
    // At 12 s a delivering feed makes the stall the encoder's; a silent feed with its publisher
    // present names the feed instead.
    EXPECT_EQ(st.state, "error");
    EXPECT_EQ(st.lastErr, c.lastErr);
    ASSERT_TRUE(passes(19s)) << "awaited the feed asked after 31 s";
    // With the feed delivering, the stalled run is stopped after 31 s and a second start follows
    // after the back-off, its end logged with kStoppedProducing.
    if (c.delivering) {
      ASSERT_TRUE(eventually([&] { return stub.starts().size() == 2; })) << "awaited a second start after 31 s";
      EXPECT_TRUE(log.contains(std::string("broadcast: exited \u2014 ") + broadcast::kStoppedProducing));
      continue;
    }
    // A tick after the one at 31 s: the run was not stopped there.
    ASSERT_TRUE(passes(1s)) << "awaited the feed asked after 32 s";
    EXPECT_EQ(stub.starts().size(), 1u);
    st = m.Status();
    EXPECT_EQ(st.restarts, 0);
    EXPECT_EQ(st.lastErr, base::kPilotFeedWords.silent);
    EXPECT_FALSE(log.contains(broadcast::kStoppedProducing));
  }
}

// A hung encoder (no progress for 30 s since its start or its last
// progress line) is stopped and started again after the back-off.
TEST(Broadcast, HungEncoderIsRestarted) {
  // Both modes must be restarted after 30 s without progress, whether the run first reported
  // progress or never did.
  for (const char* mode : {"once", "silent"}) {
    SCOPED_TRACE(mode);
    StubFfmpeg stub(mode);
    TempDir dir;
    base::FakeClock clock;
    base::CapturedLog log;
    auto opts = broadcast::Manager::optionsFor(base::Config::underRoot(dir.path));
    opts.clock = &clock;
    opts.logf = log.logger();
    broadcast::Manager m(broadcast::Encoder::hardware(), opts);
    auto s = sized(1280, 720);
    s.Enabled = true;
    m.Reconcile(s);
    // A run with a progress line reads "live"; one with none stays "connecting".
    const std::string first = std::string(mode) == "once" ? "live" : "connecting";
    ASSERT_TRUE(eventually([&] { return stub.starts().size() == 1 && m.Status().state == first; }))
        << "awaited " << first << ", got " << m.Status().state;
    // 11 s is past the stall limit but short of the stop limit, so no second start yet.
    clock.advance(11s);
    EXPECT_EQ(stub.starts().size(), 1u);
    // 20 s more makes 31 s without progress, past the 30 s stop limit, so the run is stopped and
    // restarted once.
    clock.advance(20s);
    ASSERT_TRUE(eventually([&] { return stub.starts().size() == 2; })) << "awaited a second start after 31 s";
    EXPECT_EQ(m.Status().restarts, 1);
    EXPECT_TRUE(log.contains(std::string("broadcast: exited \u2014 ") + broadcast::kStoppedProducing));
  }
}
