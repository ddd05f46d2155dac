// TEMPORARY: the owner checks and guards the viewer routes need, declared
// as the guard concern will provide them. Removed when that lands.
#pragma once

#include "app.h"
#include "httpd/httpd.h"

namespace control {

bool authorized(App& app, const httpd::Request& req);
bool hostAllowed(const httpd::Request& req);
bool originAllowed(const httpd::Request& req);
httpd::Handler guardConfigured(App& app, httpd::Handler next);

}  // namespace control
