#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

// currentObject reads the file for a writer: a missing file or one that is
// not a JSON object counts as empty; any other read failure is an error,
// so that one I/O error never rewrites the file with the posted part only.
base::Result<json> currentObject(const base::Config& cfg, std::string* before) {
  auto text = base::readFileIfExists(cfg.configPath());
  if (!text) return text.error();
  if (!text->has_value()) return json::object();
  if (before) *before = **text;
  if (!base::jsonDepthWithin(**text)) return json::object();
  json v = json::parse(**text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return json::object();
  return v;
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
  auto cur = currentObject(app.cfg, nullptr);
  if (!cur) return cur.error().wrap("config: could not read the settings");
  json obj = std::move(*cur);
  json sec = obj.contains(section) && obj[section].is_object() ? obj[section] : json::object();
  sec[key] = value;
  obj[section] = sec;
  return base::writeFileDurable(app.cfg.configPath(), encodeConfig(obj), 0600);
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
  std::string before;
  json next;
  if (req.method == "POST") {
    auto cur = currentObject(app.cfg, &before);
    if (!cur) {
      httpError(res, 500, cur.error().message());
      return;
    }
    next = std::move(*cur);
    for (auto& [k, v] : body->items()) next[k] = v;
  } else {
    auto text = base::readFileIfExists(app.cfg.configPath());
    if (text && text->has_value()) before = **text;
    next = std::move(*body);
  }
  std::string after = encodeConfig(next);
  if (auto w = base::writeFileDurable(app.cfg.configPath(), after, 0600); !w) {
    httpError(res, base::saveFailureStatus(w.error()), "could not save the settings: " + w.error().message());
    return;
  }
  auto& r = app.reapply;
  if (r.videoOutputs) r.videoOutputs();
  if (r.display) r.display();
  if (r.mqtt) r.mqtt();
  if (r.rollBuffer) r.rollBuffer();
  if (r.recordingAutoStart) r.recordingAutoStart(before, after);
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
