#include "hdmi.h"

#include <algorithm>

#include "base/files.h"
#include "config.h"

namespace control {

const std::vector<std::string> displayAspects = {"fit", "fill", "crop"};

std::string loadDisplayAspect(const base::Config& cfg, const std::string& fingerprint) {
  auto sec = configSection(cfg, "display");
  if (!sec) return "fit";
  auto presets = sec->find("presets");
  if (presets == sec->end() || !presets->is_object()) return "fit";
  auto p = presets->find(fingerprint);
  if (p == presets->end() || !p->is_object()) return "fit";
  auto a = p->find("aspect");
  if (a == p->end() || !a->is_string()) return "fit";
  auto aspect = a->get<std::string>();
  if (std::find(displayAspects.begin(), displayAspects.end(), aspect) == displayAspects.end()) return "fit";
  return aspect;
}

void reconcileDisplay(App& app, const std::vector<display::Output>& outputs) {
  auto first = std::find_if(outputs.begin(), outputs.end(), [](const display::Output& o) { return o.connected; });
  if (first == outputs.end()) return;
  // One writer at a time: the status loop and a settings save each read
  // the settings and write under this lock, so the later reader always
  // writes last and an old aspect never comes back.
  std::lock_guard lock(app.displayMu);
  std::string content = "ASPECT=" + loadDisplayAspect(app.cfg, first->fingerprint) + "\n";
  if (auto cur = base::readFile(app.cfg.displayConfPath()); cur && *cur == content) return;
  // A failed write keeps the old file; the next pass tries again.
  (void)base::writeFileDurable(app.cfg.displayConfPath(), content, 0644);
}

namespace {

std::vector<display::Output> outputsOf(const json& list) {
  std::vector<display::Output> out;
  if (!list.is_array()) return out;
  for (const auto& j : list) out.push_back(j.get<display::Output>());
  return out;
}

}  // namespace

void hookDisplay(App& app) {
  auto drm = app.cfg.sysRoot / "class/drm";
  app.status.displays = {[drm] { return json(display::Detect(drm)); }, json::array()};
  app.status.afterStore.push_back([&app](const Status& s) { reconcileDisplay(app, outputsOf(s.displays)); });
  app.reapply.display = [&app, drm] { reconcileDisplay(app, display::Detect(drm)); };
}

}  // namespace control
