// Standby media and picture settings.
#include "standby.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "authhttp.h"
#include "base/files.h"
#include "base/process.h"
#include "config.h"
#include "fileanswer.h"
#include "httpd/file.h"

namespace control {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The nine names a textPosition value must match exactly; loadStandby keeps "bottom" for anything
// else.
const std::array<std::string_view, 9> standbyTextPositions = {
    "top-left", "top", "top-right", "left", "center", "right", "bottom-left", "bottom", "bottom-right"};

namespace {

// The standby media's extensions in the order they are looked for.
constexpr std::array<std::pair<const char*, const char*>, 5> kStandbyKinds = {{
    {"jpg", "image"}, {"png", "image"}, {"webp", "image"}, {"mp4", "video"}, {"webm", "video"}}};

// The image limit applies only once the first bytes show a picture; until then the body is bounded
// by the video limit.
constexpr int64_t kImageLimit = 12582912;   // 12 MiB
constexpr int64_t kVideoLimit = 1073741824;  // 1 GiB
constexpr const char* kPosterName = "standby-poster.jpg";
// Restarted by refreshStandbyOutputs after the media changes.
constexpr const char* kHdmiUnit = "dravel-hdmi.service";

// Time limits of the outside programs an upload runs.
constexpr auto kProbeLimit = 30s;
constexpr auto kPictureLimit = 60s;
constexpr auto kRemuxLimit = 10min;
constexpr auto kPosterLimit = 60s;
constexpr auto kRefreshLimit = 30s;

const char* const kPictureTooLarge = "that picture is too large — the maximum is 12 MB";
const char* const kVideoTooLarge = "that video is too large — the maximum is 1 GB";
const char* const kUnsupported =
    "unsupported file — use PNG, JPEG or WebP, or H.264/VP8/VP9 video in MP4, MOV, M4V, WebM, MKV, TS, MTS, M2TS, AVI "
    "or FLV";
const char* const kNotEnoughSpace =
    "there is not enough free storage to safely prepare that splash — offload or delete recordings, then try again";
const char* const kUnreadableVideo = "couldn't read that video — try exporting it again as an H.264 MP4";
const char* const kNotPrepared = "the video could not be prepared for reliable playback";
const char* const kNotSaved = "the upload could not be saved";
const char* const kNotInstalled = "the splash could not be installed";
const char* const kUnreadablePicture =
    "couldn't read that picture's size — save it again as PNG, JPEG or WebP and try again";

// For example, ext "mp4" gives brandingDir/standby.mp4.
fs::path standbyPath(const base::Config& cfg, std::string_view ext) {
  return cfg.brandingDir() / (std::string("standby.") + std::string(ext));
}

// openStandbyFile opens a file for reading without following a symbolic
// link and only when it is a regular file (openRegular).
base::Result<int> openStandbyFile(const fs::path& p, struct stat& st) {
  // fstat runs only on success. On failure st keeps the caller's zeroed value and the error is
  // passed back unchanged.
  auto fd = openRegular(p);
  if (fd) ::fstat(*fd, &st);
  return fd;
}

// The first regular file found in kStandbyKinds order decides the kind. lstat means a symbolic
// link named standby.jpg does not count. The result is empty when no file exists.
std::string standbyMediaType(const App& app) {
  for (const auto& [ext, kind] : kStandbyKinds) {
    struct stat st {};
    if (::lstat(standbyPath(app.cfg, ext).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return kind;
  }
  return "";
}

}  // namespace

// The text position starts as "bottom". A missing section, a missing key, a non-string value or an
// unknown name all leave it there.
Standby loadStandby(const App& app) {
  Standby s{standbyMediaType(app), "bottom"};
  auto sec = configSection(app.cfg, "standby");
  if (!sec) return s;
  auto it = sec->find("textPosition");
  if (it == sec->end() || !it->is_string()) return s;
  auto pos = it->get<std::string>();
  if (std::find(standbyTextPositions.begin(), standbyTextPositions.end(), pos) != standbyTextPositions.end())
    s.textPosition = pos;
  return s;
}

// Each of the three fields is read on its own, and an absent or null value keeps its default. An
// unsigned number is first capped at 1000 so the int64 cast cannot wrap. Every value is then
// clamped to -100..100, so 250 gives 100 and -300 gives -100.
Picture loadPicture(const App& app) {
  Picture p;
  auto visitor = configSection(app.cfg, "visitor");
  if (!visitor) return p;
  auto pic = visitor->find("picture");
  if (pic == visitor->end() || !pic->is_object()) return p;
  for (auto [key, field] : {std::pair{"brightness", &p.brightness}, std::pair{"contrast", &p.contrast},
                            std::pair{"saturation", &p.saturation}}) {
    auto v = pic->find(key);
    if (v == pic->end() || v->is_null()) continue;
    // A value of the wrong kind makes the whole section unreadable.
    if (!v->is_number_integer() && !v->is_number_unsigned()) return Picture{};
    int64_t n = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), 1000))
                                        : v->get<int64_t>();
    *field = static_cast<int>(std::clamp<int64_t>(n, -100, 100));
  }
  return p;
}

// ---- Pictures ---------------------------------------------------------

OptimizedPicture optimizePicture(const std::string& data, const std::string& ext) {
  std::vector<std::string> filters;
  auto size = pictureSize(data, ext);
  // A camera's JPEG may be stored sideways with an EXIF note on how to
  // turn it; the re-encode drops that note, so the turn is done here.
  int orient = ext == "jpg" ? jpegOrientation(data) : 1;
  // Indexed by the EXIF orientation value 1 to 8. Values 5 to 8 include a transpose, which swaps
  // width and height; that is why the size is swapped below.
  static const char* const kTurn[9] = {"",           "",           "hflip",      "hflip,vflip", "vflip",
                                       "transpose=0", "transpose=1", "transpose=3", "transpose=2"};
  if (orient > 1) filters.push_back(kTurn[orient]);
  if (size && orient >= 5) std::swap(size->width, size->height);
  // Without a readable size, the picture is fitted into a 1920 by 1920 box with its aspect ratio
  // kept.
  if (!size) {
    filters.push_back(fmt::format("scale=w={}:h={}:force_original_aspect_ratio=decrease", 1920, 1920));
  } else {
    // For example, 4000×3000 gets scale=1920:-2, giving 1920×1440. The -2 keeps the other side
    // even, and the following min() step then changes nothing.
    if (std::max(size->width, size->height) > 1920) {
      if (size->width >= size->height) filters.push_back(fmt::format("scale={}:-2", 1920));
      else filters.push_back(fmt::format("scale=-2:{}", 1920));
    }
    // Whatever the header said, what comes out is never more than 1920 on
    // a side; this step only ever shrinks.
    filters.push_back(
        fmt::format("scale=w='min(iw,{0})':h='min(ih,{0})':force_original_aspect_ratio=decrease", 1920));
  }
  base::RunSpec run;
  run.argv = {"ffmpeg", "-y", "-loglevel", "error"};
  // The turn above is the only one: a newer ffmpeg would turn the
  // picture by its EXIF note a second time.
  if (orient > 1) run.argv.push_back("-noautorotate");
  // The picture is read only as its own kind, and the decoder refuses a
  // frame larger than the limit whatever the header said. The decoder
  // counts its rows padded to 64 pixels, so a picture the header check
  // took (up to kMaxPicturePixels) gets that padding on top.
  auto input = outsideInputArgs(ext);
  // A kind with no input arguments is returned unchanged, just as when ffmpeg fails.
  if (input.empty()) return {data, ext};
  run.argv.insert(run.argv.end(), {"-max_pixels", std::to_string(kMaxPicturePixels + 64 * kMaxPictureSide)});
  run.argv.insert(run.argv.end(), input.begin(), input.end());
  for (const char* a : {"-i", "pipe:0"}) run.argv.push_back(a);
  if (!filters.empty()) {
    std::string vf;
    for (const auto& f : filters) vf += (vf.empty() ? "" : ",") + f;
    run.argv.push_back("-vf");
    run.argv.push_back(vf);
  }
  // Quality 3 applies only to JPEG output. WebP and PNG input are both re-encoded as PNG.
  if (ext == "jpg") {
    run.argv.push_back("-q:v");
    run.argv.push_back("3");
  }
  for (const char* a : {"-f", "image2pipe", "-vcodec"}) run.argv.push_back(a);
  run.argv.push_back(ext == "jpg" ? "mjpeg" : "png");
  for (const char* a : {"-frames:v", "1", "pipe:1"}) run.argv.push_back(a);
  // Only the first picture of a JPEG: one appended after its end (as some
  // cameras do) is neither sized nor decoded.
  run.input = ext == "jpg" ? data.substr(0, base::jpegPictureEnd(data)) : data;
  run.timeout = kPictureLimit;
  // The runner writes the picture while it reads the output, so neither
  // side waits on a full pipe.
  auto r = base::runProgram(run);
  if (!r || !r->success() || r->out.empty()) return {data, ext};
  // Any failure or empty output keeps the original bytes and extension, so the caller always has a
  // picture to install.
  return {std::move(r->out), ext == "jpg" ? "jpg" : "png"};
}

// Returns nothing when the header gives a size within the limits. Otherwise it returns a 422 with
// either the unreadable sentence or the one from pictureTooLarge.
std::optional<standbyUploadError> checkPictureHeader(std::string_view data, std::string_view ext) {
  auto size = pictureSize(data, ext);
  if (!size) return standbyUploadError{422, kUnreadablePicture};
  if (auto big = pictureTooLarge(*size)) return standbyUploadError{422, *big};
  return std::nullopt;
}

// ---- Upload -----------------------------------------------------------

namespace {

using UploadStep = std::optional<standbyUploadError>;

standbyUploadError refuse(int status, std::string sentence) { return standbyUploadError{status, std::move(sentence)}; }

// TempFiles removes the temporary files of one request when it ends,
// whatever the outcome (a renamed file is no longer there to remove).
struct TempFiles {
  std::vector<fs::path> paths;
  ~TempFiles() {
    for (const auto& p : paths) ::unlink(p.c_str());
  }
};

// makeTemp creates an empty private file from a pattern ending in
// "XXXXXX" and the suffix.
std::optional<fs::path> makeTemp(const fs::path& dir, const std::string& prefix, const std::string& suffix,
                                 TempFiles& temps, int* fdOut = nullptr) {
  // For example, prefix ".standby-upload-" with an empty suffix gives ".standby-upload-XXXXXX".
  // mkostemps fills in the six X's and leaves the suffix's characters at the end untouched.
  std::string tmpl = (dir / (prefix + "XXXXXX" + suffix)).string();
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The path is recorded before fchmod, so a failed chmod still leaves the file for TempFiles to
  // remove.
  temps.paths.push_back(tmpl);
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // When fdOut is given, the caller owns and must close the descriptor.
  if (fdOut) *fdOut = fd;
  else ::close(fd);
  return fs::path(tmpl);
}

// Loops over short writes and retries on EINTR. A write of zero bytes counts as failure so the
// loop cannot spin.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns 0 for a missing file, so callers treat missing and empty alike.
int64_t fileSize(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

struct Received {
  fs::path file;
  std::string kind, ext;
};

// receive streams the body into a private file in the branding folder.
UploadStep receive(App& app, httpd::Request& req, TempFiles& temps, Received& out) {
  // Only a declared length of 0 is refused here. A negative, undeclared length passes these checks
  // and is bounded by limitBody and the read loop below.
  if (req.contentLength == 0) return refuse(400, "no file was sent");
  if (req.contentLength > kVideoLimit) return refuse(413, kVideoTooLarge);
  // One byte past the limit is allowed through so that the loop below can tell an oversized body
  // from one exactly at the limit.
  req.limitBody(kVideoLimit + 1);

  // Up to 512 bytes are read first so the kind can be sniffed before anything touches the disk. A
  // shorter body simply ends the loop early.
  std::string head(512, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = req.readBody(head.data() + got, head.size() - got);
    if (!n) return refuse(400, "the upload could not be read");
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (head.empty()) return refuse(400, "no file was sent");

  auto kind = detectMediaKind(head);
  if (kind.kind.empty()) return refuse(415, kUnsupported);
  bool image = kind.kind == "image";
  int64_t limit = image ? kImageLimit : kVideoLimit;
  const char* tooLarge = image ? kPictureTooLarge : kVideoTooLarge;
  // A declared length is checked against the limit for its kind; an undeclared one is checked
  // while streaming.
  if (req.contentLength > limit) return refuse(413, tooLarge);

  // standbyStatfs replaces the real statfs when set. A total of 0 skips the space check.
  FsBytes fsb = app.standbyStatfs ? app.standbyStatfs(app.cfg.brandingDir()) : statfsBytes(app.cfg.brandingDir());
  if (fsb.total != 0) {
    unsigned long long declared = req.contentLength >= 0 ? static_cast<unsigned long long>(req.contentLength)
                                                         : static_cast<unsigned long long>(limit);
    // For example, a declared 100 MiB video needs 16 MiB plus 200 MiB, covering the upload and its
    // remuxed copy. The reserve is the larger of 2% of the filesystem or 1 GiB; on a 100 GiB disk
    // that is 2 GiB, so 2 GiB plus 216 MiB must be free.
    unsigned long long need = image ? declared : 16ull * 1048576 + 2 * declared;
    unsigned long long reserve = std::max<unsigned long long>(fsb.total / 50, 1ull << 30);
    if (fsb.free < need + reserve) return refuse(507, kNotEnoughSpace);
  }

  int fd = -1;
  auto file = makeTemp(app.cfg.brandingDir(), ".standby-upload-", "", temps, &fd);
  if (!file) return refuse(500, kNotSaved);
  // Closes the descriptor on every early return. The success path sets fd to -1 after its own
  // checked close, so nothing is closed twice.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (!writeAll(fd, head.data(), head.size())) return refuse(500, kNotSaved);
  int64_t total = static_cast<int64_t>(head.size());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    // Never asks for more than limit+1-total bytes. With the 12 MiB image limit and 12 MiB already
    // written, want is 1, so one extra byte is enough to trip the check below.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - total));
    if (want == 0) break;
    auto n = req.readBody(buf.data(), want);
    if (!n) {
      // bodyTooLarge separates hitting the server's own cap from a dropped connection.
      if (req.bodyTooLarge()) return refuse(413, tooLarge);
      return refuse(400, "the upload was interrupted before it finished");
    }
    if (*n == 0) break;
    if (!writeAll(fd, buf.data(), *n)) return refuse(500, kNotSaved);
    total += static_cast<int64_t>(*n);
  }
  if (total > limit) return refuse(413, tooLarge);
  // fsync and the checked close make sure the bytes are on disk before the file can be renamed
  // into place.
  if (::fsync(fd) != 0) return refuse(500, kNotSaved);
  int c = ::close(fd);
  fd = -1;
  if (c != 0) return refuse(500, kNotSaved);
  out = {*file, kind.kind, kind.ext};
  return std::nullopt;
}

struct Install {
  fs::path file;
  std::string ext;
  std::optional<fs::path> poster;
};

UploadStep preparePicture(Received& in, Install& out) {
  // The whole picture is read into memory, which the 12 MiB image limit bounds.
  auto data = base::readFile(in.file);
  if (!data) return refuse(500, "the uploaded picture could not be processed");
  if (auto e = checkPictureHeader(*data, in.ext)) return e;
  auto pic = optimizePicture(*data, in.ext);
  // The file is rewritten only when the optimiser produced different bytes; otherwise the upload
  // stays as received.
  if (pic.data != *data) {
    // What the optimiser made is sized before it is kept: a picture that
    // decoded larger than its header said is not installed.
    auto made = pictureSize(pic.data, pic.ext);
    if (!made || std::max(made->width, made->height) > 1920) return refuse(422, kUnreadablePicture);
    // O_NOFOLLOW refuses to write through a link at that path. O_TRUNC rewrites the same path, so
    // TempFiles still owns it.
    int fd = ::open(in.file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 && writeAll(fd, pic.data.data(), pic.data.size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) return refuse(500, "the optimized picture could not be saved");
  }
  out = {in.file, pic.ext, std::nullopt};
  return std::nullopt;
}

struct Probe {
  std::string codec, pixFmt;
  int width = 0, height = 0, level = 0;
  double fps = 0;
};

// For example, "30000/1001" gives about 29.97. A missing slash, an empty or non-numeric part,
// trailing characters, or a zero denominator all give 0, which checkVideo refuses.
double parseRate(const std::string& s) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return 0;
  auto num = [](const std::string& t, double& v) {
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtod(t.c_str(), &end);
    return errno == 0 && end == t.c_str() + t.size();
  };
  double n, d;
  if (!num(s.substr(0, slash), n) || !num(s.substr(slash + 1), d) || d == 0) return 0;
  return n / d;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

UploadStep probeVideo(const fs::path& file, const std::string& ext, Probe& p) {
  // Read only as the kind its first bytes showed: a file that is not that
  // kind is unreadable, whatever else ffprobe could have made of it.
  auto input = outsideInputArgs(ext);
  if (input.empty()) return refuse(422, kUnreadableVideo);
  base::RunSpec run;
  run.argv = {"ffprobe", "-v", "error"};
  run.argv.insert(run.argv.end(), input.begin(), input.end());
  // Only the first video stream's fields are asked for, as JSON on stdout.
  run.argv.insert(run.argv.end(), {"-select_streams", "v:0", "-show_entries",
                                   "stream=codec_name,width,height,pix_fmt,avg_frame_rate,level", "-of", "json",
                                   file.string()});
  run.timeout = kProbeLimit;
  auto r = base::runProgram(run);
  if (!r || !r->success()) return refuse(422, kUnreadableVideo);
  auto doc = nlohmann::json::parse(r->out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array() ||
      doc["streams"].empty() || !doc["streams"][0].is_object())
    return refuse(422, kUnreadableVideo);
  const auto& s = doc["streams"][0];
  // Missing or wrongly typed fields become "" or 0, which checkVideo then refuses. Integers are
  // clamped to ±1000000 so the int cast cannot overflow.
  auto str = [&](const char* k) { return s.contains(k) && s[k].is_string() ? s[k].get<std::string>() : ""; };
  auto num = [&](const char* k) {
    return s.contains(k) && s[k].is_number_integer() ? static_cast<int>(std::clamp<int64_t>(
                                                           s[k].get<int64_t>(), -1000000, 1000000))
                                                     : 0;
  };
  p.codec = lower(str("codec_name"));
  p.pixFmt = lower(str("pix_fmt"));
  p.width = num("width");
  p.height = num("height");
  p.level = num("level");
  p.fps = parseRate(str("avg_frame_rate"));
  return std::nullopt;
}

// The checks run in order and the first failure decides the answer. Each side must be at most 1920
// and the area at most 1920×1080, so 1080×1920 passes but 1920×1200 fails. The 60.5 bound lets
// 59.94 and 60 fps through. A level of 51 reads as 5.1, as the refusal sentence says.
UploadStep checkVideo(const Probe& p) {
  if (p.codec != "h264" && p.codec != "vp8" && p.codec != "vp9")
    return refuse(415, fmt::format("this video uses {}; export it as H.264, VP8 or VP9 and try again", upper(p.codec)));
  if (p.width <= 0 || p.height <= 0 || p.width > 1920 || p.height > 1920 ||
      static_cast<int64_t>(p.width) * p.height > 2073600)
    return refuse(422, fmt::format("this video is {}×{}; the reliable maximum is 1920×1080 or 1080×1920", p.width,
                                   p.height));
  if (!(p.fps > 0 && p.fps <= 60.5))
    return refuse(422, fmt::format("this video is {:.1f} fps; the reliable maximum is 60 fps", p.fps));
  if (p.pixFmt != "yuv420p" && p.pixFmt != "yuvj420p")
    return refuse(422, fmt::format("this video uses {} colour; export it as standard 8-bit 4:2:0 video", p.pixFmt));
  if (p.codec == "h264" && p.level > 51)
    return refuse(415, "this H.264 video uses a level above 5.1; export it as H.264 level 5.1 or lower");
  return std::nullopt;
}

}  // namespace

// Copies the first video stream without re-encoding, drops audio and metadata, and shifts
// timestamps to start at zero. MP4 gets faststart so its index sits at the front. Any container
// other than "mp4" is written as WebM.
std::vector<std::string> standbyRemuxArgs(const std::string& in, const std::string& inKind, const std::string& out,
                                          const std::string& container) {
  std::vector<std::string> argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  auto input = outsideInputArgs(inKind);
  argv.insert(argv.end(), input.begin(), input.end());
  argv.insert(argv.end(), {"-i", in, "-map", "0:v:0", "-c:v", "copy", "-an", "-map_metadata", "-1",
                           "-avoid_negative_ts", "make_zero"});
  if (container == "mp4") {
    for (const char* a : {"-movflags", "+faststart", "-f", "mp4"}) argv.push_back(a);
  } else {
    for (const char* a : {"-f", "webm"}) argv.push_back(a);
  }
  argv.push_back(out);
  return argv;
}

namespace {

UploadStep prepareVideo(App& app, Received& in, TempFiles& temps, Install& out) {
  Probe p;
  if (auto e = probeVideo(in.file, in.ext, p)) return e;
  if (auto e = checkVideo(p)) return e;
  // H.264 goes into MP4; VP8 and VP9 go into WebM, matching standbyRemuxArgs.
  std::string container = p.codec == "h264" ? "mp4" : "webm";
  auto dir = app.cfg.brandingDir();
  auto norm = makeTemp(dir, ".standby-normalized-", "." + container, temps);
  if (!norm) return refuse(500, "the upload could not be processed");
  base::RunSpec run;
  run.argv = standbyRemuxArgs(in.file.string(), in.ext, norm->string(), container);
  run.timeout = kRemuxLimit;
  auto r = base::runProgram(run);
  if (!r || !r->success() || fileSize(*norm) == 0) {
    ::unlink(norm->c_str());
    return refuse(422, kNotPrepared);
  }
  // The original upload is removed once the normalized copy exists; the later TempFiles unlink of
  // it then finds nothing.
  if (::chmod(norm->c_str(), 0600) != 0) return refuse(500, "the upload could not be processed");
  ::unlink(in.file.c_str());

  // The poster is a nicety: without one the video is still installed.
  std::optional<fs::path> poster = makeTemp(dir, ".standby-poster-", ".jpg", temps);
  if (poster) {
    base::RunSpec pr;
    pr.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
    auto input = outsideInputArgs(container);
    pr.argv.insert(pr.argv.end(), input.begin(), input.end());
    // The poster is the first frame fitted into a 960 box and written as a JPEG at quality 5.
    pr.argv.insert(pr.argv.end(), {"-i", norm->string(), "-map", "0:v:0", "-frames:v", "1", "-vf",
                                   "scale=w=960:h=960:force_original_aspect_ratio=decrease", "-an", "-q:v", "5",
                                   poster->string()});
    pr.timeout = kPosterLimit;
    auto q = base::runProgram(pr);
    if (!q || !q->success() || fileSize(*poster) == 0) {
      ::unlink(poster->c_str());
      poster.reset();
    }
  }
  out = {*norm, container, poster};
  return std::nullopt;
}

UploadStep install(App& app, const Install& in) {
  auto dir = app.cfg.brandingDir();
  // The mode is set to 0644 before the rename so the installed file is readable. The rename
  // replaces standby.<ext> in one step inside the branding folder.
  if (::chmod(in.file.c_str(), 0644) != 0 || ::rename(in.file.c_str(), standbyPath(app.cfg, in.ext).c_str()) != 0)
    return refuse(500, kNotInstalled);
  // Other kinds are removed after the new file is in place, so standbyMediaType finds only the new
  // one. The old poster is always removed; a new one replaces it only if it was made. Failures
  // from this point on are ignored.
  for (const auto& [ext, kind] : kStandbyKinds)
    if (in.ext != ext) ::unlink(standbyPath(app.cfg, ext).c_str());
  ::unlink((dir / kPosterName).c_str());
  if (in.poster && ::chmod(in.poster->c_str(), 0644) == 0) (void)::rename(in.poster->c_str(), (dir / kPosterName).c_str());
  (void)base::syncDir(dir);
  return std::nullopt;
}

void upload(App& app, httpd::Request& req, httpd::Response& res) {
  // The lock serializes uploads and removals, and covers temporary file cleanup too.
  UploadStep err;
  {
    std::lock_guard lock(app.standbyMu);
    TempFiles temps;
    try {
      std::error_code ec;
      // The branding folder is created when missing and given mode 0755; an existing folder keeps
      // its mode.
      bool made = !fs::exists(app.cfg.brandingDir(), ec) && fs::create_directories(app.cfg.brandingDir(), ec);
      if (made && !ec && ::chmod(app.cfg.brandingDir().c_str(), 0755) != 0) ec = std::make_error_code(std::errc::io_error);
      if (ec || !fs::is_directory(app.cfg.brandingDir(), ec)) {
        err = refuse(500, "the splash folder could not be prepared");
      } else {
        Received got;
        Install ready;
        err = receive(app, req, temps, got);
        // Each step runs only when the one before it succeeded.
        if (!err) err = got.kind == "image" ? preparePicture(got, ready) : prepareVideo(app, got, temps, ready);
        if (!err) err = install(app, ready);
      }
    } catch (const std::exception&) {
      err = refuse(500, "the upload could not be processed");
    }
  }  // temporary files are gone before the answer
  if (err) {
    httpError(res, err->status, err->sentence);
    return;
  }
  // The HDMI refresh runs after the lock is released; its failure is only logged and the upload
  // still answers ok.
  refreshStandbyOutputs(app);
  writeJSON(res, json{{"ok", true}});
}

// Removes every kind and the poster, and ignores files that are already absent.
void removeStandby(App& app) {
  {
    std::lock_guard lock(app.standbyMu);
    for (const auto& [ext, kind] : kStandbyKinds) ::unlink(standbyPath(app.cfg, ext).c_str());
    ::unlink((app.cfg.brandingDir() / kPosterName).c_str());
  }
  refreshStandbyOutputs(app);
}

const char* contentTypeOf(std::string_view ext) {
  if (ext == "jpg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "mp4") return "video/mp4";
  if (ext == "webm") return "video/webm";
  return "application/octet-stream";
}

// serveStandbyFile answers an opened standby file with the route's headers.
void serveStandbyFile(httpd::Request& req, httpd::Response& res, int fd, const struct stat& st,
                      std::string_view contentType) {
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.headers().set("Cache-Control", "no-store");
  // The file's modification time, in whole seconds, is passed on as its last-modified time.
  httpd::serveContent(req, res, fd, st.st_size, base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec)), contentType);
}

}  // namespace

// try-restart restarts the unit only if it is running. A runner error, a timeout, a signal or a
// non-zero exit is logged, and never reported to the caller.
void refreshStandbyOutputs(App& app) {
  base::RunSpec run;
  run.argv = {"systemctl", "try-restart", kHdmiUnit};
  run.timeout = kRefreshLimit;
  auto r = base::runProgram(run);
  std::string why;
  if (!r) why = r.error().message();
  else if (r->timedOut) why = fmt::format("no answer within {} s", kRefreshLimit.count());
  else if (r->exitCode != 0) why = r->signal ? fmt::format("signal {}", r->signal) : fmt::format("exit status {}", r->exitCode);
  if (!why.empty()) app.logf("standby: media changed, but HDMI refresh failed: {}", why);
}

void hStandbyMedia(App& app, httpd::Request& req, httpd::Response& res) {
  // GET and HEAD skip guardConfiguredChecks. They serve the first kind that opens, in
  // kStandbyKinds order. Running out of descriptors is answered by answerUnopened instead of
  // falling through to 404.
  if (req.method == "GET" || req.method == "HEAD") {
    for (const auto& [ext, kind] : kStandbyKinds) {
      struct stat st {};
      auto fd = openStandbyFile(standbyPath(app.cfg, ext), st);
      if (!fd && fd.error().code() == base::kErrNoDescriptors) return answerUnopened(res, fd.error());
      if (!fd) continue;
      serveStandbyFile(req, res, *fd, st, contentTypeOf(ext));
      return;
    }
    httpError(res, 404, "404 page not found");
    return;
  }
  if (!guardConfiguredChecks(app, req, res)) return;
  if (req.method == "PUT" || req.method == "POST") {
    upload(app, req, res);
    return;
  }
  if (req.method == "DELETE") {
    removeStandby(app);
    writeJSON(res, json{{"ok", true}});
    return;
  }
  httpError(res, 405, "method not allowed");
}

void hStandbyPoster(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    httpError(res, 405, "method not allowed");
    return;
  }
  struct stat st {};
  auto fd = openStandbyFile(app.cfg.brandingDir() / kPosterName, st);
  if (!fd && fd.error().code() == base::kErrNoDescriptors) return answerUnopened(res, fd.error());
  if (!fd) {
    httpError(res, 404, "404 page not found");
    return;
  }
  serveStandbyFile(req, res, *fd, st, "image/jpeg");
}

// The body cap of kVideoLimit+1 matches receive's limitBody, so the extra byte that marks an
// oversized upload can arrive.
void registerStandbyRoutes(App& app) {
  // The owner's file streams to its handler as it comes.
  app.routes.handle("/api/standby/media",
                    ownerUpload(app, [&app](httpd::Request& q, httpd::Response& s) { hStandbyMedia(app, q, s); },
                                kVideoLimit + 1));
  app.routes.handle("/api/standby/poster", [&app](httpd::Request& q, httpd::Response& s) { hStandbyPoster(app, q, s); });
}

}  // namespace control
