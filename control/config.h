// The settings file "config.json": the settings route, one-key patches and
// the reading helper every section loader uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "base/result.h"
#include "httpbody.h"

namespace control {

// encodeConfig is the file's form: two-space indent, keys in byte order.
std::string encodeConfig(const json& v);

// readConfigObject answers the file's object for loaders: an empty object
// when the file is missing, unreadable, not JSON or not an object.
json readConfigObject(const base::Config& cfg);

// configSection answers one section of the file when it is an object.
std::optional<json> configSection(const base::Config& cfg, const std::string& section);

// patchConfigValue sets one key of one section under configMu.
base::Result<void> patchConfigValue(App& app, const std::string& section, const std::string& key, const json& value);

void hConfig(App& app, httpd::Request& req, httpd::Response& res);

// detectMediaKind tells an image or a video by its first bytes: kind
// ("image", "video" or "") and extension.
struct MediaKind {
  std::string kind, ext;
};
MediaKind detectMediaKind(std::string_view head);

// outsideInputArgs are the ffmpeg/ffprobe input options for a file that
// came from outside the device, placed before its "-i" (or its name, for
// ffprobe): the demuxer of the kind detectMediaKind found (an extension:
// "mp4", "mkv", "webm", "avi", "flv", "ts", "jpg", "png", "webp"), only
// the file and pipe protocols, and no external references, so the tool
// never guesses a manifest, playlist or sequence format that opens other
// files. Empty for an extension it does not know: such a file is not
// handed to the tools at all.
std::vector<std::string> outsideInputArgs(std::string_view ext);

void hLogo(App& app, httpd::Request& req, httpd::Response& res);

}  // namespace control
