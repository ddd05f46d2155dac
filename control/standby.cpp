// Standby media and picture settings.
#include "standby.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "config.h"

namespace control {

const std::array<std::string_view, 9> standbyTextPositions = {
    "top-left", "top", "top-right", "left", "center", "right", "bottom-left", "bottom", "bottom-right"};

namespace {

// The standby media's extensions in the order they are looked for.
constexpr std::array<std::pair<const char*, const char*>, 5> kStandbyKinds = {{
    {"jpg", "image"}, {"png", "image"}, {"webp", "image"}, {"mp4", "video"}, {"webm", "video"}}};

std::string standbyMediaType(const App& app) {
  for (const auto& [ext, kind] : kStandbyKinds) {
    struct stat st {};
    auto p = app.cfg.brandingDir() / (std::string("standby.") + ext);
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return kind;
  }
  return "";
}

}  // namespace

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

}  // namespace control
