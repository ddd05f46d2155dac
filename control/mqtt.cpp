/*
 * Connects the service's MQTT link to the App. loadMqtt turns the "mqtt" config section into link
 * settings, and three action functions carry out the link's commands against the record flag, the
 * stored config and the telemetry monitor. wireMqtt builds the Manager around those actions and
 * hooks it into the status section, the after-store publishing and the settings re-apply. wireMqtt
 * must run before startMqtt or any hook fires, because each of them dereferences app.mqttLink,
 * which only wireMqtt creates. Every lambda captures app by reference, so the App has to outlive
 * the link.
 */
#include "mqtt.h"

#include <unistd.h>

#include "base/files.h"
#include "config.h"
#include "recordpolicy.h"
#include "videostart.h"
#include "viewerhttp.h"

namespace control {

// Starts from a default Settings and overwrites only keys that are present with the expected JSON
// type. A missing or unparsable file, a non-object "mqtt", or a wrongly typed key such as
// "enabled":"yes" keeps the defaults; the tests expect readOnly to default to true.
mqttlink::Settings loadMqtt(const App& app) {
  mqttlink::Settings s;
  auto all = base::readJSONFile(app.cfg.configPath());
  if (!all || !all->is_object()) return s;
  auto sec = all->find("mqtt");
  if (sec == all->end() || !sec->is_object()) return s;
  // The type checks let a wrongly typed value fall back to its default rather than throw from
  // get<>.
  auto flag = [&](const char* k, bool& out) {
    if (auto it = sec->find(k); it != sec->end() && it->is_boolean()) out = it->get<bool>();
  };
  auto text = [&](const char* k, std::string& out) {
    if (auto it = sec->find(k); it != sec->end() && it->is_string()) out = it->get<std::string>();
  };
  flag("enabled", s.Enabled);
  text("broker", s.Broker);
  text("username", s.Username);
  text("password", s.Password);
  text("prefix", s.Prefix);
  flag("readOnly", s.ReadOnly);
  return s;
}

// Only switching on consults allows; a non-empty string from it is the refusal, returned as the
// error. After that the first hook present is used: want, tagged "mqtt", then set, then a direct
// mtxSetRecord.
base::Result<void> mqttSetRecording(App& app, bool on) {
  if (on && app.recordFlag.allows)
    if (auto why = app.recordFlag.allows(); !why.empty()) return base::Error(why);
  auto r = app.recordFlag.want ? app.recordFlag.want(on, "mqtt")
           : app.recordFlag.set  ? app.recordFlag.set(on)
                                 : mtxSetRecord(app.cfg, on);
  // On failure this returns before the cache reset and the change notice, so a failed switch
  // leaves both untouched (the test checks takeRecordFlagReset stays false).
  if (!r) return r;
  app.status.resetRecordFlagCache();
  app.recordFlag.notifyChanged(on, "mqtt");
  return base::ok();
}

base::Result<void> mqttSetBroadcast(App& app, bool on) {
  // If storing the value fails, the outputs are not reconciled.
  if (auto r = patchConfigValue(app, "output", "broadcast", json(on)); !r) return r;
  reconcileConfiguredVideoOutputs(app);
  return base::ok();
}

json mqttTelemetrySnapshot(App& app) { return json(app.telemetryMonitor->Snapshot()); }

void wireMqtt(App& app) {
  mqttlink::Manager::Options o;
  // The zeroed buffer and size minus one keep a NUL terminator even if the name is cut short. On
  // failure deviceID keeps its default.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) o.deviceID = host;
  o.acts.SetRecording = [&app](bool on) { return mqttSetRecording(app, on); };
  o.acts.SetBroadcast = [&app](bool on) { return mqttSetBroadcast(app, on); };
  o.acts.SetVisitorMessage = [&app](const std::string& t) { return mqttSetVisitorMessage(app, t); };
  o.telemetry = [&app] { return mqttTelemetrySnapshot(app); };
  o.logf = app.logf;
  o.clock = &app.clock;
  app.mqttLink = std::make_unique<mqttlink::Manager>(std::move(o));
  mqttlink::Status off;
  off.state = "off";
  // A getter for the link's live status, paired with a fixed Status whose state is "off".
  app.status.mqtt = {[&app] { return json(app.mqttLink->Status()); }, json(off)};
  // Runs after every stored status pass, so each pass republishes online, recording-enabled and
  // recording-active.
  app.status.afterStore.push_back([&app](const Status& s) {
    app.mqttLink->PublishStatus(s.stream.online, s.recording.enabled, s.recording.active);
  });
  // The same reconcile as startMqtt, re-reading config so a saved mqtt section takes effect
  // without a restart.
  app.reapply.mqtt = [&app] { app.mqttLink->Reconcile(loadMqtt(app)); };
}

void startMqtt(App& app) { app.mqttLink->Reconcile(loadMqtt(app)); }

}  // namespace control
