// The reachability report in the status document.
#pragma once

#include <string>

namespace control {

class App;

// backpackAddress: an address of the radio backpack's link, which the
// report leaves out: inside the backpack's network and on the station
// interface while the network manager has it joined to the backpack.
// Elsewhere such an address belongs to an ordinary network that reaches
// the Vevaruri.
bool backpackAddress(App& app, const std::string& iface, const std::string& ip);

// wireReach builds the reachability observer and hooks its status section
// (read at most every 2 s by the loop) and the device address.
void wireReach(App& app);

}  // namespace control
