/*
 * Handles the owner's power-off request and wires the power monitor into the status document.
 * hSystemPower accepts only POST with action "off" and answers at once. A spawned task then waits
 * 2 s and runs systemctl poweroff, unless the app starts stopping first.
 */
#include "powerhttp.h"

#include "app.h"
#include "httpbody.h"
#include "videostart.h"

namespace control {

using namespace std::chrono_literals;

void hSystemPower(App& app, httpd::Request& req, httpd::Response& res) {
  if (req.method != "POST") {
    httpError(res, 405, "method not allowed");
    return;
  }
  auto body = decodeJSONBody(req, 4096, true, {"action"});
  std::string action;
  if (!body || !optText(*body, "action", action)) {
    httpError(res, 400, "invalid json");
    return;
  }
  if (action != "off") {
    httpError(res, 400, "the only supported action is \"off\"");
    return;
  }
  json answer;
  answer["message"] = kPoweringOff;
  answer["ok"] = true;
  // The answer is written before the task is spawned, so the client receives it although the
  // machine goes down shortly after.
  writeJSON(res, answer);
  app.spawn([&app] {
    // A stop signalled within the wait cancels the poweroff; a failed poweroff can only be logged,
    // since the answer has already gone.
    if (app.stopping.waitFor(2s)) return;
    if (auto r = systemctlUnits("poweroff", {"--no-block"}); !r) app.logf("power: poweroff failed: {}", r.error().message());
  });
}

void wirePower(App& app) {
  app.powerMonitor = std::make_unique<power::Monitor>(power::Monitor::optionsFor(app.cfg, app.clock));
  // The status loop never waits for a reading: a stale one is refreshed in
  // the background for the next pass.
  app.status.power = {[&app] { return json(app.powerMonitor->ReadNoWait()); }, json(power::State{})};
}

}  // namespace control
