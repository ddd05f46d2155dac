#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "authhttp.h"
#include "base/files.h"
#include "base/picture.h"
#include "base/process.h"
#include "base/text.h"
#include "fileanswer.h"
#include "httpd/file.h"
#include "standby.h"

namespace control {

namespace {

// sortKeys rebuilds objects with their keys in byte order.
nlohmann::json sortKeys(const json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, x] : v.items()) out[k] = sortKeys(x);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : v) out.push_back(sortKeys(x));
    return out;
  }
  return nlohmann::json(v);
}

// ConfigSeen is the settings file as a settings request or a patch last
// read or wrote it: its stamp, its text and the object it holds (empty
// when it holds none), and whether the running system was last made to
// follow exactly this text (a save's re-apply steps ran after it was
// written). Used only under configMu.
struct ConfigSeen {
  bool known = false;
  base::FileStamp stamp;
  bool settled = false;
  std::string text;
  json object = json::object();
  bool followed = false;
};

ConfigSeen& configSeen(const std::string& path) {
  static std::mutex mu;
  static std::unordered_map<std::string, ConfigSeen> byPath;
  std::lock_guard lock(mu);
  return byPath[path];
}

json objectOf(const std::string& text) {
  if (!base::jsonDepthWithin(text)) return json::object();
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
}

// currentFile reads the file for a writer, from memory while its stamp says
// it is the one seen last: a missing file or one that is not a JSON object
// holds an empty object; any other read failure is an error, so that one
// I/O error never rewrites the file with the posted part only.
base::Result<ConfigSeen*> currentFile(const base::Config& cfg) {
  auto path = cfg.configPath();
  ConfigSeen& seen = configSeen(path.native());
  if (auto stamp = base::stampOf(path); stamp && seen.known && seen.settled && seen.stamp == *stamp) return &seen;
  auto file = base::readFileStamped(path);
  if (!file || !*file) {
    seen = ConfigSeen{};
    if (!file) return file.error();
    return &seen;
  }
  auto& [text, stamp] = **file;
  if (!seen.known || seen.text != text) {
    seen.object = objectOf(text);
    seen.text = std::move(text);
    seen.followed = false;
  }
  seen.known = true;
  seen.stamp = stamp;
  seen.settled = stamp.settled();
  return &seen;
}

// wrote notes what was just written (followed: the re-apply steps ran on it).
void wrote(ConfigSeen& seen, const std::filesystem::path& path, std::string text, json object, bool followed) {
  auto stamp = base::stampOf(path);
  if (!stamp) {
    seen = ConfigSeen{};
    return;
  }
  seen.known = true;
  seen.stamp = *stamp;
  seen.settled = stamp->settled();
  seen.text = std::move(text);
  seen.object = std::move(object);
  seen.followed = followed;
}

// identical: two values that the settings file writes the same way: the
// same kinds (a whole number is no fraction, 0.0 no -0.0), members compared
// by name whatever their order.
bool identical(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !identical(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (!identical(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

}  // namespace

std::string encodeConfig(const json& v) {
  return sortKeys(v).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

json readConfigObject(const base::Config& cfg) {
  auto v = base::readJSONFile(cfg.configPath());
  if (!v || !v->is_object()) return json::object();
  return *v;
}

std::optional<json> configSection(const base::Config& cfg, const std::string& section) {
  json all = readConfigObject(cfg);
  auto it = all.find(section);
  if (it == all.end() || !it->is_object()) return std::nullopt;
  return *it;
}

base::Result<void> patchConfigValue(App& app, const std::string& section, const std::string& key, const json& value) {
  std::lock_guard lock(app.configMu);
  auto cur = currentFile(app.cfg);
  if (!cur) return cur.error().wrap("config: could not read the settings");
  ConfigSeen& seen = **cur;
  json obj = seen.object;
  json sec = obj.contains(section) && obj[section].is_object() ? obj[section] : json::object();
  sec[key] = value;
  obj[section] = sec;
  std::string text = encodeConfig(obj);
  auto w = base::writeFileDurable(app.cfg.configPath(), text, 0600);
  // The callers re-apply only what they changed.
  if (w) wrote(seen, app.cfg.configPath(), std::move(text), std::move(obj), false);
  else seen = ConfigSeen{};
  return w;
}

void hConfig(App& app, httpd::Request& req, httpd::Response& res) {
  std::lock_guard lock(app.configMu);
  if (req.method == "GET") {
    auto text = base::readFile(app.cfg.configPath());
    res.headers().set("Content-Type", "application/json");
    res.headers().set("Cache-Control", "no-store");
    res.write(text ? *text : std::string("{}"));
    return;
  }
  if (req.method != "POST" && req.method != "PUT") {
    httpError(res, 405, "method not allowed");
    return;
  }
  auto body = decodeJSONBody(req, 1048576, false);
  if (!body || !body->is_object()) {
    httpError(res, 400, "invalid json");
    return;
  }
  bool post = req.method == "POST";
  // PUT replaces the file whatever it held: one that cannot be read only
  // gives no before-image.
  ConfigSeen unread;
  auto cur = currentFile(app.cfg);
  if (!cur && post) {
    httpError(res, 500, cur.error().message());
    return;
  }
  ConfigSeen& seen = cur ? **cur : unread;
  // Values already in force (the file holds them, written by a save whose
  // re-apply steps followed it): nothing to write or re-apply.
  auto unchanged = [&] {
    res.headers().set("Content-Type", "application/json");
    res.headers().set("Cache-Control", "no-store");
    res.write("{\"ok\":true}\n");
  };
  if (post && seen.followed) {
    bool same = true;
    for (auto it = body->begin(); same && it != body->end(); ++it) {
      auto had = seen.object.find(it.key());
      same = had != seen.object.end() && identical(*it, *had);
    }
    if (same) return unchanged();
  }
  std::string before = seen.text;
  json next;
  if (post) {
    next = seen.object;
    for (auto& [k, v] : body->items()) next[k] = std::move(v);
  } else {
    next = std::move(*body);
  }
  std::string after = encodeConfig(next);
  if (seen.followed && after == before) return unchanged();
  if (auto w = base::writeFileDurable(app.cfg.configPath(), after, 0600); !w) {
    seen = ConfigSeen{};
    httpError(res, base::saveFailureStatus(w.error()), "could not save the settings: " + w.error().message());
    return;
  }
  auto& r = app.reapply;
  if (r.videoOutputs) r.videoOutputs();
  if (r.display) r.display();
  if (r.mqtt) r.mqtt();
  if (r.rollBuffer) r.rollBuffer();
  if (r.recordingAutoStart) r.recordingAutoStart(before, after);
  wrote(seen, app.cfg.configPath(), after, std::move(next), true);
  writeJSON(res, json{{"ok", true}});
}

MediaKind detectMediaKind(std::string_view b) {
  auto at = [&](size_t off, std::string_view s) { return b.size() >= off + s.size() && b.substr(off, s.size()) == s; };
  if (b.size() >= 8 && at(0, "\x89PNG\r\n\x1a\n")) return {"image", "png"};
  if (b.size() >= 3 && at(0, "\xFF\xD8\xFF")) return {"image", "jpg"};
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return {"image", "webp"};
  if (b.size() >= 12 && at(4, "ftyp")) return {"video", "mp4"};
  if (b.size() >= 4 && at(0, "\x1A\x45\xDF\xA3")) return {"video", "mkv"};
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "AVI ")) return {"video", "avi"};
  if (b.size() >= 3 && at(0, "FLV")) return {"video", "flv"};
  if (b.size() >= 377 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) return {"video", "ts"};
  if (b.size() >= 389 && b[4] == 0x47 && b[196] == 0x47 && b[388] == 0x47) return {"video", "ts"};
  return {};
}

std::vector<std::string> outsideInputArgs(std::string_view ext) {
  static const std::pair<std::string_view, const char*> kDemuxers[] = {
      {"mp4", "mov"},  {"mkv", "matroska"}, {"webm", "matroska"},  {"avi", "avi"},        {"flv", "flv"},
      {"ts", "mpegts"}, {"jpg", "jpeg_pipe"}, {"png", "png_pipe"}, {"webp", "webp_pipe"}};
  for (const auto& [e, demuxer] : kDemuxers) {
    if (e != ext) continue;
    std::vector<std::string> args = {"-f", demuxer, "-protocol_whitelist", "file,pipe"};
    // QuickTime's data references may point at other files; they stay off.
    if (e == "mp4") args.insert(args.end(), {"-enable_drefs", "0", "-use_absolute_path", "0"});
    return args;
  }
  return {};
}

// A logo is drawn into the broadcast picture, which is at most 1920
// pixels wide, and shown on every viewer's page: one larger than that on a
// side is fitted into 1920 by 1920 before it is stored.
constexpr int kMaxLogoSide = 1920;
const char* const kLogoNotFitted =
    "couldn't scale that logo down to 1920 pixels — save it again at most 1920 pixels on a side and try again";

const char* const kLogoUnreadable =
    "couldn't read that logo's picture — save it again as PNG, JPEG or WebP and try again";

// logoDecodes: ffmpeg decodes the picture's first frame, read only as its
// own kind and held to the picture limits, without an error.
bool logoDecodes(const std::string& data, const std::string& ext) {
  auto input = outsideInputArgs(ext);
  if (input.empty()) return false;
  base::RunSpec run;
  run.argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-xerror", "-max_pixels",
              std::to_string(base::kMaxPicturePixels + 64 * base::kMaxPictureSide)};
  run.argv.insert(run.argv.end(), input.begin(), input.end());
  // One line per decoded frame after the "#" header lines.
  for (const char* a : {"-i", "pipe:0", "-frames:v", "1", "-f", "framecrc", "pipe:1"}) run.argv.push_back(a);
  run.input = ext == "jpg" ? data.substr(0, base::jpegPictureEnd(data)) : data;
  run.timeout = std::chrono::seconds(60);
  auto r = base::runProgram(run);
  if (!r || !r->success()) return false;
  for (std::string_view out = r->out; !out.empty();) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (!line.empty() && line[0] != '#') return true;
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return false;
}

void hLogo(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method == "GET") {
    // Only the regular file itself: a symbolic link under the logo's name
    // is not served.
    auto fd = openRegular(app.cfg.logoPath());
    if (!fd) {
      // Out of descriptors the logo is still there: a busy answer.
      if (fd.error().code() == base::kErrNoDescriptors) answerUnopened(res, fd.error());
      else httpError(res, 404, "404 page not found");
      return;
    }
    // The type comes from the file's own first bytes, so a JPEG logo stays
    // image/jpeg after a restart too.
    char head[16];
    ssize_t n = ::pread(*fd, head, sizeof head, 0);
    std::string type = detectMediaKind(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0)).ext;
    res.headers().set("X-Content-Type-Options", "nosniff");
    res.headers().set("Cache-Control", "no-store");
    const char* ct = type == "jpg" ? "image/jpeg" : type == "webp" ? "image/webp" : "image/png";
    struct stat st {};
    ::fstat(*fd, &st);
    httpd::serveContent(req, res, *fd, st.st_size, base::WallTime(std::chrono::seconds(st.st_mtim.tv_sec)), ct);
    return;
  }
  if (!guardConfiguredChecks(app, req, res)) return;
  if (req.method == "POST" || req.method == "PUT") {
    auto body = req.readAll(5242880);
    if (!body) {
      if (req.bodyTooLarge()) httpError(res, 413, "that logo is too large — the maximum is 5 MB");
      else httpError(res, 400, "bad upload");
      return;
    }
    if (body->empty()) {
      httpError(res, 400, "bad upload");
      return;
    }
    auto kind = detectMediaKind(std::string_view(*body).substr(0, 512));
    if (kind.kind != "image") {
      httpError(res, 400, "that file is not a PNG, JPEG or WEBP image");
      return;
    }
    // Sized from its header before anything decodes it, as a standby
    // picture is: the broadcast and every browser would decode it.
    if (auto refused = checkPictureHeader(*body, kind.ext)) {
      httpError(res, refused->status, refused->sentence);
      return;
    }
    std::string ext = kind.ext;
    if (auto size = pictureSize(*body, kind.ext); size && std::max(size->width, size->height) > kMaxLogoSide) {
      // Larger than the broadcast frame: fitted into it as a standby
      // picture is, and only what comes out fitted is kept.
      auto pic = optimizePicture(*body, kind.ext);
      auto made = pictureSize(pic.data, pic.ext);
      if (pic.data == *body || !made || std::max(made->width, made->height) > kMaxLogoSide) {
        httpError(res, 422, kLogoNotFitted);
        return;
      }
      *body = std::move(pic.data);
      ext = pic.ext;
    } else if (!logoDecodes(*body, kind.ext)) {
      // Within the frame it is stored as it came: it must decode first, as
      // the fitted one did.
      httpError(res, 422, kLogoUnreadable);
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(app.cfg.brandingDir(), ec);
    if (ec) {
      httpError(res, 500, ec.message());
      return;
    }
    {
      // One upload at a time: they share the temporary file.
      std::lock_guard lock(app.logoMu);
      if (auto w = base::writeFileDurable(app.cfg.logoPath(), *body, 0644); !w) {
        httpError(res, base::saveFailureStatus(w.error()), "could not save the logo: " + w.error().message());
        return;
      }
      app.logoType = ext;
    }
    if (app.reapply.videoOutputs) app.reapply.videoOutputs();
    writeJSON(res, json{{"ok", true}});
    return;
  }
  if (req.method == "DELETE") {
    std::error_code ec;
    std::filesystem::remove(app.cfg.logoPath(), ec);
    if (app.reapply.videoOutputs) app.reapply.videoOutputs();
    writeJSON(res, json{{"ok", true}});
    return;
  }
  httpError(res, 405, "method not allowed");
}

}  // namespace control
