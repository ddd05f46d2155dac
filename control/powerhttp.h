// The owner's power-off route and the wiring of the power supply's status
// section and guard.
#pragma once

#include "httpd/httpd.h"

namespace control {

class App;

inline constexpr const char* kPoweringOff =
    "Powering off. Give it ten seconds, then unplug. The red light stays on while power is connected - that is "
    "normal; it is the green light that stops.";

// "/api/system/power": POST {"action": "off"} answers at once and powers off
// 2 s later through systemctl.
void hSystemPower(App& app, httpd::Request& req, httpd::Response& res);

// wirePower builds the power monitor and hooks its status section.
void wirePower(App& app);

}  // namespace control
