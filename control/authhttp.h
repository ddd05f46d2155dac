// Owner checks and the route guards.
#pragma once

#include "app.h"
#include "httpd/httpd.h"

namespace control {

// authorized: the request carries the owner's session or the development
// credential.
bool authorized(App& app, const httpd::Request& req);
bool hostAllowed(App& app, const httpd::Request& req);
bool originAllowed(App& app, const httpd::Request& req);

// guard: Host, then Origin on changing methods, then the owner.
httpd::Handler guard(App& app, httpd::Handler next);
// guardConfigured: guard, then a refusal while the shared setup network runs.
httpd::Handler guardConfigured(App& app, httpd::Handler next);
// passGuardConfigured makes guardConfigured's checks inline (the split
// routes): true when the request may go on, otherwise it has been answered.
bool passGuardConfigured(App& app, httpd::Request& req, httpd::Response& res);

}  // namespace control
