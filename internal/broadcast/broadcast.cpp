#include "broadcast/broadcast.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/files.h"
#include "base/picture.h"
#include "restream/probes.h"

namespace broadcast {

namespace {

int clampInt(long long v, long long lo, long long hi) { return static_cast<int>(std::clamp(v, lo, hi)); }

// truncNumber truncates a JSON number towards zero, kept inside int.
int truncNumber(const json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return clampInt(static_cast<long long>(std::min<uint64_t>(v.get<uint64_t>(), INT32_MAX)), INT32_MIN, INT32_MAX);
    return clampInt(v.get<long long>(), INT32_MIN, INT32_MAX);
  }
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  return static_cast<int>(std::clamp(d, double(INT32_MIN), double(INT32_MAX)));
}

// Reader picks keys out of one section; the first key of the wrong type
// spoils the whole read.
struct Reader {
  bool bad = false;

  const json* section(const json& config, const char* name) {
    if (!config.is_object()) {
      bad = true;
      return nullptr;
    }
    auto it = config.find(name);
    if (it == config.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      bad = true;
      return nullptr;
    }
    return &*it;
  }
  const json* key(const json* sec, const char* name) {
    if (!sec) return nullptr;
    auto it = sec->find(name);
    if (it == sec->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void boolean(const json* sec, const char* name, bool& out) {
    if (auto v = key(sec, name)) {
      if (v->is_boolean()) out = v->get<bool>();
      else bad = true;
    }
  }
  void string(const json* sec, const char* name, std::string& out) {
    if (auto v = key(sec, name)) {
      if (v->is_string()) out = v->get<std::string>();
      else bad = true;
    }
  }
  // number reads a JSON number truncated to a whole one; false when absent.
  bool number(const json* sec, const char* name, int& out) {
    if (auto v = key(sec, name)) {
      if (v->is_number()) {
        out = truncNumber(*v);
        return true;
      }
      bad = true;
    }
    return false;
  }
  // integer reads a JSON integer (a fraction does not fit an integer).
  void integer(const json* sec, const char* name, int& out) {
    if (auto v = key(sec, name)) {
      if (v->is_number_integer()) out = truncNumber(*v);
      else bad = true;
    }
  }
};

// fmtFixed formats with a fixed number of decimals, never as "-0.000".
std::string fmtFixed(double v, int decimals) {
  auto s = fmt::format("{:.{}f}", v, decimals);
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// logoInputArgs: the uploaded logo is read only as the picture its first
// bytes show and only from its own file, so ffmpeg's own guessing can never
// pick a playlist or manifest reader that opens other files.
std::vector<std::string> logoInputArgs(const std::string& path) {
  const char* demuxer = "png_pipe";
  unsigned char h[12] = {};
  ssize_t n = -1;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    n = ::pread(fd, h, sizeof h, 0);
    ::close(fd);
  }
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) demuxer = "jpeg_pipe";
  else if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) demuxer = "webp_pipe";
  return {"-protocol_whitelist", "file,pipe", "-f", demuxer, "-i", path};
}

// logoProblem says why the logo cannot go into the encoder, or nothing
// when it can. ffmpeg decodes the logo whole, so only a picture whose
// header tells a size within the limits is used; a logo stored before
// uploads were sized may be larger, or not a picture at all.
std::string logoProblem(const std::string& path) {
  constexpr int64_t kLargestLogo = 5 << 20;  // the upload's own limit
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fmt::format("it cannot be read: {}", std::strerror(errno));
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return "it is not a regular file";
  if (st.st_size > kLargestLogo) return "it is larger than 5 MB";
  auto data = base::readFile(path);
  if (!data) return "it cannot be read: " + data.error().message();
  std::string_view d = *data;
  const char* ext = d.substr(0, 3) == "\xFF\xD8\xFF"                               ? "jpg"
                    : d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP" ? "webp"
                    : d.substr(0, 8) == "\x89PNG\r\n\x1a\n"                         ? "png"
                                                                                        : "";
  auto size = base::pictureSize(d, ext);
  if (!size) return "its picture size cannot be read";
  if (auto big = base::pictureTooLarge(*size)) return *big;
  return "";
}

}  // namespace

// ---------------------------------------------------------------- settings

std::pair<int, int> parseRes(std::string_view text) {
  std::vector<std::string> pieces;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) pieces.push_back(cur);
    cur.clear();
  };
  const std::string_view times = "\xC3\x97";  // U+00D7 MULTIPLICATION SIGN
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, times.size()) == times) {
      flush();
      i += times.size();
    } else if (text[i] == 'x' || text[i] == 'X' || text[i] == '*') {
      flush();
      ++i;
    } else {
      cur += text[i++];
    }
  }
  flush();
  if (pieces.size() < 2) return {1920, 1080};
  auto num = [](const std::string& p) -> long long {
    auto t = base::trimSpace(p);
    if (t.empty()) return 0;
    long long v = 0;
    size_t i = 0;
    if (t[0] == '+' || t[0] == '-') i = 1;
    if (i == t.size()) return 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return 0;
      v = std::min<long long>(v * 10 + (t[i] - '0'), INT32_MAX);  // large enough to be cut down to the canvas
    }
    return t[0] == '-' ? -v : v;
  };
  long long w = num(pieces[0]), h = num(pieces[1]);
  if (w <= 0 || h <= 0) return {1920, 1080};
  return {static_cast<int>(w), static_cast<int>(h)};
}

Settings loadBroadcast(const json& config, const fs::path& logoPath, std::pair<int, int> source) {
  Settings s;
  Reader r;
  const json* output = r.section(config, "output");
  const json* branding = r.section(config, "branding");
  const json* visitor = r.section(config, "visitor");
  const json* picture = nullptr;
  if (visitor) {
    auto it = visitor->find("picture");
    if (it != visitor->end() && !it->is_null()) {
      if (it->is_object()) picture = &*it;
      else r.bad = true;
    }
  }

  r.boolean(output, "broadcast", s.Enabled);
  r.string(output, "aspect", s.Aspect);
  r.string(output, "fit", s.Fit);
  std::string res;
  r.string(output, "resolution", res);
  r.number(output, "bitrate", s.Bitrate);
  r.boolean(output, "uncappedBitrate", s.Uncapped);

  std::string corner, pilotId, name;
  int opacity = 0, size = 0;
  r.string(branding, "corner", corner);
  bool haveOpacity = r.number(branding, "opacity", opacity);
  r.number(branding, "size", size);
  r.boolean(branding, "lowerThird", s.Overlay.LowerThird);
  r.boolean(branding, "timecode", s.Overlay.Timecode);
  r.string(branding, "pilotId", pilotId);
  r.string(branding, "name", name);

  r.integer(picture, "brightness", s.Grade.Brightness);
  r.integer(picture, "contrast", s.Grade.Contrast);
  r.integer(picture, "saturation", s.Grade.Saturation);
  if (r.bad) return Settings{};

  std::tie(s.Width, s.Height) = parseRes(res);
  s.Overlay.Corner = corner.empty() ? "tl" : corner;
  s.Overlay.Opacity = haveOpacity ? opacity : 80;
  s.Overlay.Size = size <= 0 ? 12 : size;
  s.Overlay.LowerText = pilotId.empty() ? name : pilotId;
  s.Grade.Brightness = std::clamp(s.Grade.Brightness, -100, 100);
  s.Grade.Contrast = std::clamp(s.Grade.Contrast, -100, 100);
  s.Grade.Saturation = std::clamp(s.Grade.Saturation, -100, 100);
  std::error_code ec;
  auto st = fs::status(logoPath, ec);
  if (!logoPath.empty() && !ec && fs::exists(st) && !fs::is_directory(st)) s.Overlay.LogoPath = logoPath.string();
  s.SourceW = source.first;
  s.SourceH = source.second;
  return s;
}

Settings loadBroadcast(const fs::path& configPath, const fs::path& logoPath, std::pair<int, int> source) {
  auto config = base::readJSONFile(configPath);
  if (!config) return Settings{};
  return loadBroadcast(*config, logoPath, source);
}

std::pair<int, int> Settings::canvas() const {
  long long w = Width, h = Height;
  if (w <= 0 || h <= 0) w = 1920, h = 1080;
  if (Aspect == "4:3") w = h * 4 / 3;
  else if (Aspect == "16:9") w = h * 16 / 9;
  else if (Aspect == "Match" && SourceW > 0 && SourceH > 0) w = static_cast<long long>(SourceW) * h / SourceH;
  if (SourceH > 0 && h > SourceH) {
    w = w * SourceH / h;
    h = SourceH;
  }
  if (h > 1080) {
    w = 1080 * w / h;
    h = 1080;
  }
  if (w > 1920) {
    h = h * 1920 / w;
    w = 1920;
  }
  w -= w % 2;
  h -= h % 2;
  return {static_cast<int>(w), static_cast<int>(h)};
}

int Settings::bitrate() const {
  auto [w, h] = canvas();
  int recommended = static_cast<long long>(w) * h <= 921'600 ? 6 : 12;
  if (Bitrate > 0) return Uncapped ? std::min(Bitrate, 30) : std::min(recommended, Bitrate);
  return recommended;
}

bool Settings::sameOutput(const Settings& applied) const {
  if (canvas() != applied.canvas() || bitrate() != applied.bitrate()) return false;
  auto strip = [](Settings s) {
    s.SourceW = s.SourceH = 0;
    s.Bitrate = 0;
    s.Uncapped = false;
    s.AutoStarted = false;
    return s;
  };
  return strip(*this) == strip(applied);
}

bool Overlay::showsSomething() const { return !LogoPath.empty() || (LowerThird && !LowerText.empty()) || Timecode; }

std::string Grade::filter() const {
  if (Brightness == 0 && Contrast == 0 && Saturation == 0) return "";
  double b = std::clamp(Brightness / 200.0, -1.0, 1.0);
  double c = std::max(0.0, 1 + Contrast / 100.0);
  double s = std::max(0.0, 1 + Saturation / 100.0);
  return "eq=brightness=" + fmtFixed(b, 3) + ":contrast=" + fmtFixed(c, 3) + ":saturation=" + fmtFixed(s, 3);
}

std::string reshape(int w, int h, const std::string& fit) {
  if (fit == "Crop") return fmt::format("scale={}:{}:force_original_aspect_ratio=increase,crop={}:{}", w, h, w, h);
  return fmt::format("scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=black", w,
                     h, w, h);
}

std::string overlayXY(const std::string& corner, int m) {
  if (corner == "tr") return fmt::format("main_w-overlay_w-{}:{}", m, m);
  if (corner == "br") return fmt::format("main_w-overlay_w-{}:main_h-overlay_h-{}", m, m);
  if (corner == "bl") return fmt::format("{}:main_h-overlay_h-{}", m, m);
  return fmt::format("{}:{}", m, m);
}

std::string humanError(std::string_view text) {
  auto has = [&](std::string_view n) { return text.find(n) != std::string_view::npos; };
  if (text.empty()) return "";
  if (has("404 Not Found")) return "No picture is arriving from the goggles yet, so there is nothing to broadcast.";
  if (has("Connection refused") || has("Connection reset"))
    return "The Vevaruri's own video server is not answering \u2014 it may still be starting up.";
  if (has("h264_v4l2m2m") || has("opening encoder"))
    return "The hardware encoder refused this picture size or bitrate. Try a smaller resolution.";
  return "";
}

std::string hideSecrets(std::string text) {
  for (size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    auto from = at + 3;
    auto end = text.find_first_of("/?# \t", from);
    auto user = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (user == std::string::npos || user < from) continue;
    text.replace(from, user - from, "****");
  }
  return text;
}

void to_json(json& j, const Status& s) {
  j = json::object();
  j["enabled"] = s.enabled;
  j["state"] = s.state;
  j["auto"] = s.autoStarted;
  j["width"] = s.width;
  j["height"] = s.height;
  j["bitrate"] = s.bitrate;
  j["restarts"] = s.restarts;
  j["lastErr"] = s.lastErr;
}

// ---------------------------------------------------------------- manager

struct Manager::Loop {
  uint64_t gen = 0;
  Settings settings;
  base::CancelFlag cancel;
  std::thread thread;
  std::atomic<bool> done{false};
};

Manager::Options Manager::optionsFor(const base::Config& cfg) {
  Options o;
  o.source = cfg.rtspBase + "/dravel";
  o.dest = cfg.rtspBase + "/broadcast";
  o.stateDir = cfg.brandingDir();
  o.fontBold = cfg.fontBold;
  o.fontMono = cfg.fontMono;
  o.askVideoServer = true;
  return o;
}

Manager::Manager(Encoder encoder, Options opts)
    : encoder_(std::move(encoder)), opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : base::systemClock()) {}

Manager::~Manager() {
  std::vector<std::shared_ptr<Loop>> loops;
  {
    std::lock_guard lock(mu_);
    loops.swap(loops_);
    cancel_.reset();
  }
  for (auto& l : loops) l->cancel.cancel();
  for (auto& l : loops)
    if (l->thread.joinable()) l->thread.join();
}

void Manager::writeLower(const std::string& text) const {
  std::error_code ec;
  if (!fs::is_directory(opts_.stateDir, ec)) {
    fs::create_directories(opts_.stateDir, ec);
    ::chmod(opts_.stateDir.c_str(), 0755);
  }
  auto path = opts_.stateDir / kLowerFile;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return;
    f << text;
  }
  ::chmod(path.c_str(), 0644);
}

std::vector<std::string> Manager::args(const Settings& s) const {
  auto [W, H] = s.canvas();
  const auto& ov = s.Overlay;
  bool logo = !ov.LogoPath.empty();
  if (logo) {
    // The broadcast goes on without a logo it must not decode.
    if (auto why = logoProblem(ov.LogoPath); !why.empty()) {
      opts_.logf("broadcast: the logo is left out \u2014 {}", why);
      logo = false;
    }
  }
  bool lower = ov.LowerThird && !ov.LowerText.empty();
  std::string grade = s.Grade.filter();
  std::string gradePart = grade.empty() ? "" : "," + grade;

  auto argv = base::ffmpegInputArgs(opts_.source);
  if (logo) {
    auto in = logoInputArgs(ov.LogoPath);
    argv.insert(argv.end(), in.begin(), in.end());
  }
  std::vector<std::string> out = {"-c:v", encoder_.name};
  out.insert(out.end(), encoder_.options.begin(), encoder_.options.end());
  out.insert(out.end(), {"-b:v", fmt::format("{}M", s.bitrate()), "-g", "60", "-f", "rtsp", "-rtsp_transport", "tcp",
                         opts_.dest});

  if (!logo && !lower && !ov.Timecode) {
    argv.insert(argv.end(), {"-vf", reshape(W, H, s.Fit) + gradePart + ",format=yuv420p"});
    argv.insert(argv.end(), out.begin(), out.end());
    return argv;
  }

  int m = std::clamp(W / 40, 12, 96);
  std::string g = "[0:v]" + reshape(W, H, s.Fit) + gradePart + "[bg]";
  std::string last = "[bg]";
  if (logo) {
    int lw = std::clamp(ov.Size, 2, 60) * W / 100;
    lw = std::min(std::max(lw, 16), W);
    double alpha = std::clamp(ov.Opacity, 0, 100) / 100.0;
    g += fmt::format(";[1:v]scale={}:-1:flags=lanczos,format=rgba,colorchannelmixer=aa={}[lg]", lw,
                     fmtFixed(alpha, 2));
    g += fmt::format(";{}[lg]overlay={}:eof_action=repeat[o]", "[bg]", overlayXY(ov.Corner, m));
    last = "[o]";
  }
  if (lower) {
    writeLower(ov.LowerText);
    // expansion=none: the pilot's text is drawn as written; a "%" in it
    // would otherwise start an expansion and nothing would be drawn.
    g += fmt::format(
        ";{}drawtext=fontfile={}:textfile={}:reload=1:expansion=none:fontcolor=white:fontsize={}:box=1:"
        "boxcolor=black@0.45:boxborderw=16:x={}:y=h-th-{}[lt]",
        last, opts_.fontBold.string(), (opts_.stateDir / kLowerFile).string(), std::clamp(H / 22, 14, 96), m, m);
    last = "[lt]";
  }
  if (ov.Timecode) {
    g += ";" + last + "drawtext=fontfile=" + opts_.fontMono.string() +
         ":text='%{pts\\:hms}':fontcolor=white:fontsize=" + std::to_string(std::clamp(H / 30, 12, 72)) +
         ":box=1:boxcolor=black@0.45:boxborderw=10:x=w-tw-" + std::to_string(m) + ":y=" + std::to_string(m) + "[tc]";
    last = "[tc]";
  }
  g += ";" + last + "format=yuv420p[v]";
  argv.insert(argv.end(), {"-filter_complex", g, "-map", "[v]"});
  argv.insert(argv.end(), out.begin(), out.end());
  return argv;
}

void Manager::reapLocked() {
  for (auto it = loops_.begin(); it != loops_.end();) {
    if ((*it)->done.load() && *it != cancel_) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = loops_.erase(it);
    } else {
      ++it;
    }
  }
}

void Manager::Reconcile(const Settings& s) {
  std::lock_guard lock(mu_);
  reapLocked();
  bool running = cancel_ != nullptr;
  if (reconciled_ && s.sameOutput(cur_) && running == s.Enabled) {
    cur_ = s;
    return;
  }
  reconciled_ = true;
  if (cancel_) {
    cancel_->cancel.cancel();
    cancel_.reset();
  }
  ++gen_;  // a cancelled loop no longer touches the state
  cur_ = s;
  restarts_ = 0;
  lastErr_.clear();
  progressAt_ = {};
  feedSilent_ = false;
  if (!s.Enabled) {
    state_ = "idle";
    return;
  }
  state_ = "connecting";
  auto loop = std::make_shared<Loop>();
  loop->gen = gen_;
  loop->settings = s;
  cancel_ = loop;
  loops_.push_back(loop);
  loop->thread = std::thread([this, loop] {
    run(loop);
    loop->done = true;
  });
}

broadcast::Status Manager::Status() const {
  std::lock_guard lock(mu_);
  broadcast::Status st;
  auto [w, h] = cur_.canvas();
  st.enabled = cur_.Enabled;
  st.state = state_;
  st.autoStarted = cur_.Enabled && cur_.AutoStarted;
  st.width = w;
  st.height = h;
  st.bitrate = cur_.bitrate();
  st.restarts = restarts_;
  st.lastErr = lastErr_;
  if (state_ == "live" && clock_.mono() - progressAt_ > opts_.stallAfter) {
    st.state = "error";
    st.lastErr = feedSilent_ ? base::kPilotFeedWords.silent : kStoppedProducing;
  }
  return st;
}

void Manager::log(const std::string& state, const std::string& detail) const {
  if (detail.empty()) opts_.logf("broadcast: {}", state);
  else opts_.logf("broadcast: {} \u2014 {}", state, detail);
}

void Manager::set(uint64_t gen, const std::string& state, const std::string& errText) {
  std::string logErr;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    bool changed = state != state_;
    state_ = state;
    // The last reason stays beside "connecting" and "waiting" until the
    // encoder makes progress or the settings change.
    if (!errText.empty()) lastErr_ = errText;
    if (!changed) return;
    logErr = lastErr_;
  }
  log(state, logErr);
}

void Manager::progress(uint64_t gen) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    bool was = state_ == "live";
    state_ = "live";
    lastErr_.clear();
    progressAt_ = clock_.mono();
    feedSilent_ = false;
    if (was) return;
  }
  log("live", "");
}

bool Manager::current(uint64_t gen) const {
  std::lock_guard lock(mu_);
  return gen == gen_;
}

std::string Manager::endedErr(const base::FfJobEnd& end) const {
  auto side = base::ffEnd(end, opts_.source, opts_.dest);
  if (side == base::FfEnd::Killed) return kEncoderStopped;
  if (auto said = humanError(end.failureText()); !said.empty()) return said;
  switch (side) {
    case base::FfEnd::Output:
      return kNotPublished;
    case base::FfEnd::Unknown:
      // The feed is named only when the media server says it is gone.
      if (auto seen = opts_.sourceSeen ? opts_.sourceSeen() : std::nullopt; !seen || seen->published)
        return kEncoderStopped;
      break;
    default:
      break;
  }
  return feedEndedErr(end.progressed);
}

std::string Manager::feedEndedErr(bool progressed) const {
  // The feed is named only while the video server that serves it answers.
  if (opts_.askVideoServer && base::sourceServerRefuses(opts_.source)) return humanError("Connection refused");
  return progressed ? base::kPilotFeedWords.ended : base::kPilotFeedWords.missing;
}

void Manager::feedSilent(uint64_t gen, bool silent) {
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || feedSilent_ == silent) return;
    feedSilent_ = silent;
  }
  if (silent) log("feed silent", base::kPilotFeedWords.silent);
}

void Manager::countRestart(uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen == gen_) ++restarts_;
}

namespace {
// ProgressObserver passes progress on and stops an encoder that has made
// none for stopAfter (since its start or its last progress line): a hung
// encoder is restarted, not only reported. An encoder is not to blame
// while the feed sends nothing: while the media server receives nothing
// for it with its publisher still there, or while the encoder's own
// connection to the feed receives nothing (seen without the media
// server's word, which a hung API does not give), it waits for the feed.
struct ProgressObserver : base::FfJobObserver {
  std::function<void()> onProgressFn;
  std::function<std::optional<base::FeedSeen>()> feedSeen;  // may be unset
  std::function<void(bool)> onFeedSilent;
  restream::SentConnections* sent = nullptr;  // the encoder's connections; may be unset
  const base::Clock* clock = nullptr;
  base::Duration stallAfter{}, stopAfter{};
  base::MonoTime lastProgress{};
  bool progressed = false;
  bool stopped = false;
  // What the media server last told of the feed since the encoder went
  // quiet, when it was asked, and when the bytes it received last moved.
  std::optional<base::FeedSeen> lastSeen;
  base::MonoTime askedAt{}, movedAt{};
  bool serverSaysNothing = false;  // nothing received for half the stall time, the publisher there
  // What the encoder's connection to the feed last showed, and when it last
  // received something (or held something unread).
  std::optional<restream::SentConnections::Source> lastSource;
  base::MonoTime sourceMovedAt{};
  bool silent = false;  // either of the two
  // Once the feed moves again the encoder has its whole time again to
  // make progress, and the silence is still told until it has had the
  // stall time for it (progress ends it at once).
  base::MonoTime blameFrom{};
  bool toldSilent = false;
  void onProgress(std::string_view) override {
    lastProgress = clock->mono();
    progressed = true;
    lastSeen.reset();
    serverSaysNothing = false;
    sourceMovedAt = lastProgress;
    silent = toldSilent = false;
    onProgressFn();
  }
  // watchSource looks at the encoder's own connection to the feed.
  void watchSource(base::MonoTime now) {
    if (!sent) return;
    sent->collect();
    auto src = sent->source();
    if (!src) return;
    if (!lastSource || src->received < lastSource->received ||
        src->received - lastSource->received >= base::kFeedNothing || src->unread >= base::kFeedNothing)
      sourceMovedAt = now;
    lastSource = src;
  }
  base::Duration tickEvery() const override { return std::chrono::milliseconds(500); }
  // watchFeed asks the media server about once a second while the encoder
  // is quiet; a failed ask leaves what was seen as it was.
  void watchFeed(base::MonoTime now) {
    using std::chrono::seconds;
    if (!feedSeen || now - lastProgress < seconds(1) || (lastSeen && now - askedAt < seconds(1))) return;
    askedAt = now;
    auto seen = feedSeen();
    if (!seen) return;
    if (!lastSeen || seen->received < lastSeen->received || seen->received - lastSeen->received >= base::kFeedNothing)
      movedAt = now;
    lastSeen = seen;
    serverSaysNothing = seen->published && now - movedAt >= stallAfter / 2;
  }
  bool onTick() override {
    auto now = clock->mono();
    watchSource(now);
    watchFeed(now);
    bool nothing = serverSaysNothing || (lastSource && now - lastProgress >= stallAfter / 2 &&
                                         now - sourceMovedAt >= stallAfter / 2);
    if (nothing && !silent) {
      silent = true;
      if (!toldSilent) onFeedSilent(true);
      toldSilent = true;
    } else if (!nothing && silent) {
      silent = false;
      blameFrom = now;
    }
    if (toldSilent && !silent && now - blameFrom >= stallAfter) {
      toldSilent = false;
      onFeedSilent(false);
    }
    if (silent || now - std::max(lastProgress, blameFrom) < stopAfter) return true;
    stopped = true;
    return false;
  }
  // feedGone: the media server last said the feed has no publisher.
  bool feedGone() const { return lastSeen && !lastSeen->published; }
};
}  // namespace

void Manager::run(std::shared_ptr<Loop> loop) {
  const auto& cancel = loop->cancel;
  base::Backoff backoff;
  while (!cancel.cancelled()) {
    if (opts_.sourceLive && !opts_.sourceLive()) {
      set(loop->gen, "waiting", "");
      if (cancel.waitFor(std::chrono::seconds(1))) return;
      continue;
    }
    set(loop->gen, "connecting", "");
    auto started = clock_.mono();
    auto job = base::FfJob::start(args(loop->settings));
    if (!job) {
      if (current(loop->gen)) log("could not start", hideSecrets(job.error().message()));
      auto said = humanError(job.error().message());
      set(loop->gen, "error", said.empty() ? kCouldNotStart : said);
      if (cancel.waitFor(backoff.current())) return;
      backoff.grow();
      continue;
    }
    restream::SentConnections sent(job->pid(), restream::sourcePeer(opts_.source), nullptr);
    ProgressObserver obs;
    obs.sent = &sent;
    obs.onProgressFn = [&] { progress(loop->gen); };
    obs.feedSeen = opts_.sourceSeen;
    obs.onFeedSilent = [&](bool silent) { feedSilent(loop->gen, silent); };
    obs.clock = &clock_;
    obs.stallAfter = opts_.stallAfter;
    obs.stopAfter = opts_.stopAfter;
    obs.lastProgress = started;
    auto end = job->run(&cancel, &obs);
    sent.release(false);
    if (end.cancelled || cancel.cancelled()) return;
    countRestart(loop->gen);
    // ffmpeg's own words go to the log; the status tells the end in the
    // service's.
    std::string detail = obs.stopped ? kStoppedProducing : hideSecrets(end.failureText());
    if (!detail.empty() && current(loop->gen)) log("exited", detail);
    std::string why = !obs.stopped       ? endedErr(end)
                      : !obs.feedGone() ? kStoppedProducing
                                        : feedEndedErr(obs.progressed);
    set(loop->gen, "error", why);
    if (!obs.stopped && clock_.mono() - started >= std::chrono::seconds(10)) backoff.reset();
    if (cancel.waitFor(backoff.current())) return;
    backoff.grow();
  }
}

}  // namespace broadcast
