// The reachability report in the status document.
#pragma once

namespace control {

class App;

// wireReach builds the reachability observer and hooks its status section
// (read at most every 2 s by the loop) and the device address.
void wireReach(App& app);

}  // namespace control
