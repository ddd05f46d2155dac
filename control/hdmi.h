// The control service's side of the HDMI output: the monitors in the
// status document and "display.conf" for the HDMI output service.
#pragma once

#include <string>
#include <vector>

#include "app.h"
#include "display/display.h"

namespace control {

// The aspect modes a monitor preset may hold.
extern const std::vector<std::string> displayAspects;

// loadDisplayAspect answers the preset aspect of a monitor fingerprint:
// "fit", "fill" or "crop"; "fit" when there is none or it is unreadable.
std::string loadDisplayAspect(const base::Config& cfg, const std::string& fingerprint);

// reconcileDisplay writes "ASPECT=<aspect>" for the first connected
// monitor into "display.conf", only when the content changes; with no
// monitor the file is left as it is.
void reconcileDisplay(App& app, const std::vector<display::Output>& outputs);

// hookDisplay plugs the connectors into the status document (with the
// reconcile after each pass) and into the settings re-apply.
void hookDisplay(App& app);

}  // namespace control
