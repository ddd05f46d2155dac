// The MQTT link's root pieces: the settings loader, the three actions its
// commands run, and the wiring of mqttLink into the status loop and the
// settings route.
#pragma once

#include "app.h"
#include "base/result.h"
#include "httpbody.h"
#include "mqttlink/mqttlink.h"

namespace control {

// loadMqtt reads the "mqtt" section of "config.json"; every key takes its
// default when the file cannot be read or is not JSON, "readOnly" is true
// unless set.
mqttlink::Settings loadMqtt(const App& app);

// mqttSetRecording switches the media server's record flag (the storage
// floor permitting).
base::Result<void> mqttSetRecording(App& app, bool on);
// mqttSetBroadcast stores output.broadcast and re-applies the outputs.
base::Result<void> mqttSetBroadcast(App& app, bool on);
// mqttTelemetrySnapshot is the telemetry section as the link publishes it.
json mqttTelemetrySnapshot(App& app);

// wireMqtt builds mqttLink and hooks its status section, its status
// publishing after each pass and its re-apply after a settings save.
void wireMqtt(App& app);
// startMqtt is the start-up step: the link with the stored settings.
void startMqtt(App& app);

}  // namespace control
