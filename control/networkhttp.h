// The Wi-Fi routes: the pilot's own network (show, join, leave) and the
// scan for networks around.
#pragma once

#include <string>

#include "app.h"
#include "httpbody.h"

namespace control {

// validateJoin answers the sentence that refuses a join request, or "".
std::string validateJoin(const std::string& ssid, const std::string& password, long long channel);
// networkView is the answer of "/api/network".
json networkView(App& app);

void hNetwork(App& app, httpd::Request& req, httpd::Response& res);
void hNetworkJoin(App& app, httpd::Request& req, httpd::Response& res);
void hNetworkLeave(App& app, httpd::Request& req, httpd::Response& res);
void hNetworkScan(App& app, httpd::Request& req, httpd::Response& res);

// wireNetwork builds the network manager and its status section
// (initialisation); registerNetworkRoutes adds the two routes.
void wireNetwork(App& app);
void registerNetworkRoutes(App& app);

}  // namespace control
