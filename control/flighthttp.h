// The owner's flight log API: the list of flights and one flight with its
// statistics, notable moments and (thinned) samples.
#pragma once

#include "app.h"
#include "httpd/httpd.h"

namespace control {

inline constexpr int kFlightViewSamples = 2000;

// hFlights answers "/api/flights" (the list) and "/api/flights/<id>".
void hFlights(App& app, httpd::Request& req, httpd::Response& res);
// registerFlightRoutes adds both routes behind guardConfigured.
void registerFlightRoutes(App& app);

}  // namespace control
